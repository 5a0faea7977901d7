// ZIP archives: a reader of the central directory with an extractor for
// stored, DEFLATE, bzip2, LZMA and Zstandard members (no ZIP64, encryption or
// multi-disk archives), and a writer of stored members that builds the new
// archive beside its target and renames it into place only when finished.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "archive/archive.h"
#include "archive/tar.h"  // morvek_tar_walk_t, shared by both tree walks
#include "runtime/core/arena.h"
#include "runtime/platform/atomic_file.h"

// ---- Reader -------------------------------------------------------------------

struct morvek_zip_entry_t {
  char *name;  // bytes as stored, NUL-terminated, in the caller's arena
  uint32_t method;
  uint32_t crc32;
  uint64_t compressed_size;
  uint64_t uncompressed_size;
  uint32_t dos_time, dos_date;
  bool is_dir;  // trailing '/' or '\', or the MS-DOS folder attribute
  uint32_t local_header_offset;
};

struct morvek_zip_reader_t {
  FILE *stream;
  char path[4096];
  int64_t cd_offset;
  uint32_t cd_size;
  uint32_t count;
  morvek_zip_entry_t *entries;  // NULL for an empty archive
  int32_t open;
};

// 0; -22; -12; -errno of the open; -1001 no end record or a file too short;
// -1002 a malformed central directory. *reader is NULL on failure.
int morvek_zip_open(const char *path, morvek_arena_t *arena, morvek_zip_reader_t **reader);
void morvek_zip_close(morvek_zip_reader_t *reader);
// NULL when the reader or the count pointer is missing.
const morvek_zip_entry_t *morvek_zip_list(const morvek_zip_reader_t *reader, uint32_t *count);
// Every member in central-directory order under dest (made when missing, one
// level). Each member is checked and written through descriptors; missing
// folders of a member are made. max_entries <= 0 refuses any member;
// max_total_bytes 0 means no byte cap. 0 or the first failure (the failed
// member leaves no file; earlier members stay).
int morvek_zip_extract_all(morvek_zip_reader_t *reader, const char *dest, int overwrite, int max_entries,
                           uint64_t max_total_bytes);
int morvek_zip_extract(morvek_zip_reader_t *reader, const char *dest, int overwrite, int max_entries);

// ---- Writer -------------------------------------------------------------------

struct morvek_zip_writer_entry_t {
  const char *name;
  uint32_t method;
  uint32_t crc32;
  uint32_t compressed_size;
  uint32_t uncompressed_size;
  uint16_t dos_time, dos_date;
  uint32_t local_header_offset;
  uint8_t is_dir;
};

struct morvek_zip_writer_t {
  morvek_atomic_file_t out;  // the archive being written, renamed over the target at finish
  char path[4096];
  uint32_t count;
  int32_t capacity;
  int64_t end_offset;
  int32_t open;
  int32_t finished;
  morvek_zip_writer_entry_t *table;  // heap, `capacity` records
  morvek_arena_t *names;             // the entries' names
  // Files the tree walk must not take in: the target and the temporary.
  dev_t own_dev[2];
  ino_t own_ino[2];
  int32_t own_count;
};

enum { MORVEK_ZIP_MAX_ENTRIES = 65535 };

// Clears the writer and starts the temporary archive (exclusive, mode 0600
// until finish). 0; -22; -12; the atomic writer's codes.
int morvek_zip_writer_open(morvek_zip_writer_t *writer, const char *path);
// One regular file, stored. -22 bad arguments or a name over 65535 bytes; -1
// after finish; -4 interrupted; -12/-75 table growth; -1005 a 65536th entry;
// -1006 offsets or sizes at 4 GiB or a write failure; -errno of the source.
int morvek_zip_writer_add_file(morvek_zip_writer_t *writer, const char *name, const char *source);
// A folder entry; the caller supplies the trailing '/'.
int morvek_zip_writer_add_dir(morvek_zip_writer_t *writer, const char *name);
// Central directory and end record, mode 0666 less the umask, then the
// rename over the target. 0 (also when already finished) or a code; the
// temporary is gone after a failure.
int morvek_zip_writer_finish(morvek_zip_writer_t *writer);
// Drops an unfinished archive: temporary removed, target untouched.
void morvek_zip_writer_abort(morvek_zip_writer_t *writer);
// True when (dev, ino) is the target or the writer's temporary.
int morvek_zip_writer_is_own(const morvek_zip_writer_t *writer, dev_t dev, ino_t ino);

// DOS time and date of a time value (UTC), clamped to 1980-01-01 00:00:00 ..
// 2107-12-31 23:59:58.
void morvek_zip_dos_time(int64_t t, uint16_t *dos_time, uint16_t *dos_date);

// A folder and everything below it: an entry prefix + "/" first, then each
// child (regular files and folders; links and other kinds skipped; the
// writer's own files skipped), depth first in listing order. The walk's
// filter may skip paths. -22 not a folder; -36 a name over 4095 bytes; -4;
// -errno of a failed lstat; the writer's codes.
int morvek_archive_zip_add_tree(morvek_zip_writer_t *writer, const char *dir, const char *prefix);
int morvek_archive_zip_add_tree_ex(morvek_zip_writer_t *writer, const char *dir, const char *prefix,
                                   const morvek_tar_walk_t *walk);
