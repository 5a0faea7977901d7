// Images of a page: image XObjects named in its resources, their soft masks
// and the inline images of its content. Each can be described, or written to
// a new private temporary file, decoded to PNG or (on request, for JPEG-coded
// images) as the JPEG bytes the document holds. Callers move or report the
// file; nothing here keeps state between calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

struct morvek_pdf_doc_t;

struct morvek_pdf_image_info_t {
  int64_t width;  // -1 when the dictionary lacks it
  int64_t height;
  char kind[16];  // "inline", "smask", "gray", "rgb", "cmyk", "indexed", "icc", or "" for another colour space
};

// Entries of the page's image list; 0 for a NULL doc, a page out of range or
// any failure.
size_t morvek_pdf_page_image_count(morvek_pdf_doc_t *doc, size_t page);
// Facts of one entry. -22 for a NULL info (untouched), else info is reset
// first; -22 for a NULL doc or an index out of range; the reader's fetch
// codes; inline images: -1153 no content, -1152 not found again.
int morvek_pdf_image_info(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_pdf_image_info_t *info);
// Writes the image decoded to PNG into a new temporary file; *path its name
// in the arena. 0, or a code (no file remains then).
int morvek_pdf_extract_image(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena, char **path);
// As above, but a JPEG-coded image is written as its JPEG bytes, to a name
// ending in ".jpg".
int morvek_pdf_extract_image_raw(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena,
                                 char **path);
