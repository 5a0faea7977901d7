// 7z archives: a reader of the (possibly compressed) header and an extractor
// for folders of one coder (Copy, LZMA, LZMA2, Deflate, BZip2, Zstandard).
// Filters, coder chains, encryption and multi-volume archives are refused.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "archive/archive.h"
#include "runtime/core/arena.h"

struct morvek_7z_entry_t {
  char *name;  // UTF-8, NUL-terminated ("" when the archive names none)
  uint64_t size;
  uint32_t crc32;  // 0: none
  uint32_t pad;
  int64_t mtime;  // seconds since 1970, 0 when absent
  bool is_dir;
  int32_t folder;   // -1: no data stream
  uint64_t offset;  // inside the folder's unpacked data
};

struct morvek_7z_db_t;

struct morvek_7z_reader_t {
  FILE *stream;
  char path[4096];
  uint32_t count;
  morvek_7z_entry_t *entries;
  morvek_7z_db_t *db;
  int32_t open;
};

// 0 or a code: -22; -12 (also a header of 0 bytes or above 256 MiB); -errno;
// -4; -1001 bad signature or structure; -1002 truncated; -1003 unsupported
// coder, coder layout or external data; -1005 counts over their caps; -1006
// seek failure; -1007 header CRC mismatch; decoder codes of an encoded
// header. *reader is NULL on failure.
int morvek_7z_open(const char *path, morvek_arena_t *arena, morvek_7z_reader_t **reader);
void morvek_7z_close(morvek_7z_reader_t *reader);
// NULL when the reader or the count pointer is missing.
const morvek_7z_entry_t *morvek_7z_list(const morvek_7z_reader_t *reader, uint32_t *count);
// Every file under dest (made when missing, one level; the missing folders of
// a member are made). Caps are checked before anything is written: more
// files than max_entries (> 0) and a total size or folder above
// max_total_bytes are -1005. A file's CRC-32 is checked before it is created,
// so a bad one leaves no file (and an existing one, with overwrite, intact).
int morvek_7z_extract_all(morvek_7z_reader_t *reader, const char *dest, int overwrite, int max_entries,
                          uint64_t max_total_bytes);
