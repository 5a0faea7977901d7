// File-type service: the MIME type of a file from its first bytes or its
// extension, the extension of a MIME type and the coarse category that decides
// how an attachment is sent. Answers are static strings; nothing allocates.
#pragma once
#include <stddef.h>

typedef enum {
  MORVEK_MIME_IMAGE = 0,
  MORVEK_MIME_DOCUMENT = 1,
  MORVEK_MIME_AUDIO = 2,
  MORVEK_MIME_VIDEO = 3,
  MORVEK_MIME_TEXT = 4,
  MORVEK_MIME_OTHER = 5
} morvek_mime_category_t;

// MIME type recognised from the first bytes, or NULL (NULL bytes, length 0,
// or no known signature).
const char *morvek_mime_sniff(const void *bytes, size_t len);
// MIME type of the path's extension (from its last "."; compared without
// regard to case, whole), or NULL.
const char *morvek_mime_from_extension(const char *path);
// MIME type from the file's first 12 bytes (a symbolic link in the last
// component is not followed), else from the extension; NULL for a NULL or
// empty path or an unknown type.
const char *morvek_mime_detect_file(const char *path);
// Extension (with its dot) of the first table row with exactly this type, or NULL.
const char *morvek_mime_extension_for(const char *mime);
// Category of a MIME type; NULL or "" is MORVEK_MIME_OTHER.
morvek_mime_category_t morvek_mime_category(const char *mime);
