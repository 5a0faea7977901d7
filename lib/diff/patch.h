// The patch side of the diff library: the single-file unified-diff parser and
// hunk application, the multi-file patch engine (unified, context, normal and
// ed patches), path stripping, reversal, rejects, conflict blocks and the one
// whole-file replacement every patch writer goes through. Everything comes
// from the caller's arena; the caller's texts are never modified in place.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "diff/diff.h"

// ---- Single-file unified diffs ----------------------------------------------

// Parses one file's unified diff: labels from the first "--- "/"+++ " lines
// (an "a/" or "b/" dropped), hunks with 0-based starts, a CR before each LF
// dropped. 0, -1021, -1022, -1023 (syntax or a count that does not match the
// header) or -12.
int morvek_patch_parse_unified(const char *text, morvek_arena_t *arena, morvek_diff_result_t *out);

// Applies one hunk: exact matching, the place nearest to the hunk's old start
// first (below before above at an equal distance). 0, -1020 (not found),
// -1021, -1022 or -12; the output is a new NUL-terminated arena text.
int morvek_patch_apply_hunk(const char *text, size_t length, const morvek_diff_hunk_t *hunk, morvek_arena_t *arena,
                            char **out_text, size_t *out_length);
// The same; with ignore_blanks spaces and tabs at both ends of a line are
// ignored when lines are compared.
int morvek_patch_apply_hunk_ex(const char *text, size_t length, const morvek_diff_hunk_t *hunk, int ignore_blanks,
                               morvek_arena_t *arena, char **out_text, size_t *out_length);
// True when the hunk's context and delete lines match the text lines from
// byte `position` on; *matched gets the number of compared lines.
bool morvek_patch_match_at(const char *text, size_t length, const morvek_diff_hunk_t *hunk, size_t position,
                           int32_t *matched, int ignore_blanks);
// Start of line n (0-based; LF, CRLF and a lone CR end lines); NULL when n is
// negative or the text has fewer than n terminators.
const char *morvek_diff_line_start(const char *text, size_t length, int32_t n);
// Every hunk of a result, last first, exact matching.
int morvek_patch_apply_result(const char *text, size_t length, const morvek_diff_result_t *result,
                              morvek_arena_t *arena, char **out_text, size_t *out_length);

// ---- Multi-file patches -----------------------------------------------------

enum {
  MORVEK_PATCH_FMT_UNKNOWN = 0,
  MORVEK_PATCH_FMT_UNIFIED = 1,
  MORVEK_PATCH_FMT_CONTEXT = 2,
  MORVEK_PATCH_FMT_NORMAL = 3,
  MORVEK_PATCH_FMT_ED = 4
};

// One file's section.
struct morvek_patch_file_t {
  char *old_name;              // NULL for normal and ed patches
  char *new_name;
  morvek_diff_hunk_t *hunks;   // in patch order
  int32_t hunk_count;
  bool creates_file;           // old name is /dev/null
  bool deletes_file;           // new name is /dev/null
  int32_t format;              // MORVEK_PATCH_FMT_* it was parsed from (ed hunks apply by position)
};

struct morvek_patch_set_t {
  morvek_patch_file_t *files;
  int32_t count;
};

int morvek_patch_detect_format(const char *text);
// 0, -1021, -1022, -1023 (malformed or format above 4) or -12.
int morvek_patch_parse_multi(const char *text, int format, morvek_arena_t *arena, morvek_patch_set_t *out);
// Pointer into the name after `count` leading components (a negative count:
// the last component). NULL stays NULL.
const char *morvek_patch_strip_path(const char *name, int count);
void morvek_patch_reverse_hunk(morvek_diff_hunk_t *hunk);
void morvek_patch_reverse_file(morvek_patch_file_t *file);

// Applies one file's hunks, last first, with fuzz, blank-insensitive
// matching, conflict blocks (merge) or reject collection. The text is kept as
// a table of lines with a gap at the working place, so a patch of many hunks
// costs one pass over the file; the result is byte for byte what applying the
// hunks one by one with morvek_patch_apply_hunk_ex gives. Ed hunks apply by
// position, highest old start first. 0 all applied or merged; 1 some failed;
// -1020 all failed; -1021, -1022, -12.
int morvek_patch_apply_file(const char *text, size_t length, const morvek_patch_file_t *file, int fuzz,
                            int ignore_blanks, int merge, const char *merge_label, morvek_arena_t *arena,
                            char **out_text, size_t *out_length, morvek_diff_result_t *rejects);
// The reference: the same outcome through one morvek_patch_apply_hunk_ex call
// (and one new text) per hunk attempt. For differential tests.
int morvek_patch_apply_file_slow(const char *text, size_t length, const morvek_patch_file_t *file, int fuzz,
                                 int ignore_blanks, int merge, const char *merge_label, morvek_arena_t *arena,
                                 char **out_text, size_t *out_length, morvek_diff_result_t *rejects);
int morvek_patch_merge_hunk(const char *text, size_t length, const morvek_diff_hunk_t *hunk, const char *first_label,
                            const char *second_label, morvek_arena_t *arena, char **out_text, size_t *out_length);
// Reject text in unified form; NULL without rejects.
char *morvek_patch_reject_text(const morvek_patch_file_t *file, const morvek_diff_result_t *rejects,
                               morvek_arena_t *arena);

// printf-style append to a growable arena buffer. 0 or -1.
int morvek_patch_buf_printf(char **buffer, size_t *length, size_t *capacity, morvek_arena_t *arena, const char *fmt,
                            ...) __attribute__((format(printf, 5, 6)));

// ---- Writing ----------------------------------------------------------------

enum {
  MORVEK_PATCH_REPLACE_KEEP_MODE = 1,  // an existing target keeps its permission bits
  MORVEK_PATCH_REPLACE_NOREPLACE = 2,  // the target must not exist (checked by the rename itself)
  MORVEK_PATCH_REPLACE_MKDIRS = 4,     // missing parent folders are made (0777 before the umask)
};

// Makes `data` the whole content of `path` through a temporary sibling
// ("%s.morvek-tmp", created exclusively, never following a link) and one
// rename; the target is never opened for writing. `new_mode` is the mode of a
// new file (or of every file without KEEP_MODE), before the umask. 0 or a
// negative errno: -36 name too long, -5 a write without progress, -17 with
// NOREPLACE when the target exists. On failure the temporary is gone and
// *stage (may be NULL) says what failed: 0 making folders, 1 the temporary,
// 2 writing, 3 the rename.
int morvek_patch_replace_file(const char *path, const char *data, size_t length, mode_t new_mode, unsigned flags,
                              int *stage);
// The engine's plain writer: new files 0644 before the umask, the old mode
// otherwise kept.
int morvek_patch_write_file(const char *path, const char *data, size_t length);
// Patches one file with the first section whose stripped name is `path`
// (fuzz 2, exact). 0 or a negative code; *message (may be NULL) says what
// happened.
int morvek_patch_apply_to_path(const char *path, const char *patch_text, int strip, morvek_arena_t *arena,
                               const char **message);
