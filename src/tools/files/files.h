// The file tools: the safe open that every reading tool shares, the
// registrars of the file-tool families, the directory lister behind list_dir
// and read_file, and the growable text buffer the tools build answers in.
// Internal to src/tools: other areas reach these tools through the registry.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// Opens `path` read-only, close-on-exec, without following a final symbolic
// link, as a stdio stream of mode "rb". NULL with errno (EINVAL for NULL).
FILE *morvek_tools_open_read(const char *path);

// Registrars; each returns its count or the first non-zero registry result.
int morvek_tool_read_register(void);    // read_file, hex_dump
int morvek_tool_edit_register(void);    // write_file, edit_file, multi_edit, edit_files
int morvek_tool_search_register(void);  // list_dir, search_files, glob, tree
int morvek_tool_patch_register(void);   // apply_context_patch, apply_unified_diff
int morvek_tool_fsops_register(void);   // mkdir, delete_file, move_file, copy_file, chmod, symlink

// Growable text {data, length, capacity}: first allocation 4096 bytes,
// doubling, a NUL always after the data. Once an append fails the buffer is
// marked failed and later appends do nothing.
struct morvek_hexdump_buf_t {
  char *data;
  size_t length, capacity;
  bool failed;
};
// printf-style append; 0, or -1 when memory runs out.
int morvek_hexdump_appendf(morvek_hexdump_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int morvek_hexdump_append(morvek_hexdump_buf_t *b, const char *text, size_t len);
// The text copied into the arena (NULL when the buffer failed or the arena
// is exhausted); the buffer is released either way.
const char *morvek_hexdump_finish(morvek_hexdump_buf_t *b, morvek_arena_t *arena);
void morvek_hexdump_release(morvek_hexdump_buf_t *b);
// Offset column ("%08zx  ", "%010zu  " or "%011zo  " for base 16, 10, 8)
// and the ASCII gutter " |...|" of a row.
int morvek_hexdump_offset(morvek_hexdump_buf_t *b, size_t offset, int base);
int morvek_hexdump_gutter(morvek_hexdump_buf_t *b, const unsigned char *row, size_t n);

// (device, inode) pairs of the folders a walk has entered.
struct morvek_dirlist_seen_t {
  dev_t dev;
  ino_t ino;
};
enum { MORVEK_DIRLIST_SEEN_MAX = 256, MORVEK_DIRLIST_MAX_ENTRIES = 1000 };
// Lists `dir` at `depth` (indent 2 x depth) and its folders down to
// `max_depth`: "[d] ", "[f] " and "[l] " lines, at most 1000 entries per
// call counted in *count, then "[N more entries]" for what was left out.
void morvek_dirlist_walk(const char *dir, int depth, int max_depth, morvek_hexdump_buf_t *out, int *count,
                         morvek_dirlist_seen_t *seen, size_t *seen_count);

// A JSON number (integer or floating point) truncated toward zero into an
// int, saturating; `def` for any other node and for NULL.
int32_t morvek_files_arg_int(const morvek_json_value_t *v, int32_t def);

// The search_files record, registered by morvek_tool_search_register.
extern const morvek_tool_def_t morvek_search_files_tool;
