// The file applet's detector: for one path, a description, a MIME type and an
// encoding, from the file's kind, a fixed set of signatures, ELF and Mach-O
// headers, "#!" lines and the MIME sniffer. It reads at most 512 bytes and
// never reads a device or a pipe.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

struct morvek_file_opts_t {
  int brief, mime, mime_type, mime_encoding, dereference, uncompress, special_files, no_pad, print0, keep_going, raw;
  const char *separator;
  const char **names;
  size_t count, cap;
};

// 0 with the three answers (each may be NULL) or the negated errno after a
// message on stderr.
int morvek_file_detect(const char *path, const morvek_file_opts_t *opts, morvek_arena_t *arena,
                       const char **description, const char **mime, const char **encoding);
// Adds the names listed in a file ("-": standard input), one a line (empty
// lines skipped) to opts' list. 0, or the negated errno when it cannot be opened.
int morvek_file_read_list(morvek_file_opts_t *opts, const char *path, morvek_arena_t *arena);
// "us-ascii", "utf-8", "utf-16le", "utf-16be", "utf-32le" or "utf-32be".
const char *morvek_file_charset(const unsigned char *bytes, size_t len);
