// The diff engine: splits texts into line sets, finds the shortest edit
// script between two of them (Myers), groups it into hunks and renders those
// as unified, context, normal, ed, RCS, #ifdef or format-driven text.
// It allocates only from the caller's arena, never frees, and never writes to
// the caller's texts (line sets point into them).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

// Engine codes, shared with the patch parser and the patch engine.
enum {
  MORVEK_ERR_DIFF_NO_MATCH = -1020,   // a hunk's old lines were not found
  MORVEK_ERR_DIFF_INVALID = -1021,    // missing argument
  MORVEK_ERR_DIFF_CANCELLED = -1022,  // interrupt flag raised
  MORVEK_ERR_DIFF_MALFORMED = -1023   // malformed patch
};

// Most lines a side may have; one more is refused before any work.
#define MORVEK_DIFF_MAX_LINES 100000

// Kinds of hunk lines.
enum {
  MORVEK_DIFF_LINE_CONTEXT = 0,
  MORVEK_DIFF_LINE_DELETE = 1,
  MORVEK_DIFF_LINE_INSERT = 2
};

// Splitter modes. The default ends a line at LF, CRLF or a lone CR. LF-only
// keeps every CR as part of its line, so line endings are compared and
// printed back as they are (the diff applet's mode).
enum {
  MORVEK_DIFF_SPLIT_DEFAULT = 0,
  MORVEK_DIFF_SPLIT_LF_ONLY = 1
};

// One text split into lines.
struct morvek_diff_lines_t {
  const char **starts;     // start of each line inside the caller's text
  int32_t *lengths;        // length of each line without its terminator
  int32_t count;           // number of lines
  bool last_has_newline;   // the final line ended with a terminator
};

// One line of a hunk.
struct morvek_diff_line_t {
  uint32_t kind;           // MORVEK_DIFF_LINE_*
  char *text;              // NUL-terminated arena copy, no terminator
  size_t length;
  bool no_newline;         // last line of its file, without terminator
};

// One hunk; starts are 0-based.
struct morvek_diff_hunk_t {
  int32_t old_start;
  int32_t old_count;
  int32_t new_start;
  int32_t new_count;
  morvek_diff_line_t *lines;  // in edit order
  int32_t line_count;
};

// A whole diff. Engine results hold only delete and insert lines, hunks in
// ascending order and separated by at least one common line; parsed patches
// also carry context lines and no-newline flags.
struct morvek_diff_result_t {
  const char *old_label;   // borrowed
  const char *new_label;
  morvek_diff_hunk_t *hunks;
  int32_t hunk_count;
  bool identical;          // set only by the quick equality pass
  int64_t old_mtime;       // seconds since the epoch, 0 = none
  int64_t new_mtime;
  bool old_absent;         // the side is a file that does not exist (diff -N):
  bool new_absent;         // its header carries the epoch as its time stamp
};

// Non-zero when old line `oi` and new line `ni` are to be treated as equal.
typedef int (*morvek_diff_line_cmp_fn)(const morvek_diff_lines_t *old_lines, int32_t oi,
                                       const morvek_diff_lines_t *new_lines, int32_t ni, void *user);

// White-space and case switches (-i -w -b -Z -E --strip-trailing-cr).
struct morvek_diff_norm_opts_t {
  uint8_t ignore_case;
  uint8_t ignore_all_space;
  uint8_t ignore_space_change;
  uint8_t ignore_trailing_space;
  uint8_t ignore_tab_expansion;
  uint8_t strip_trailing_cr;
};

// User data of morvek_diff_cmp_normalized: normalised texts of both sides.
// With ignore_missing_newline set, two last lines may differ in their newline
// flag (ignoring all white space counts the final newline as white space).
struct morvek_diff_norm_lines_t {
  const char **old_texts;
  int32_t *old_lengths;
  const char **new_texts;
  int32_t *new_lengths;
  uint8_t ignore_missing_newline;
};

// Non-zero when a changed line may be ignored (-I); kind is the line's kind.
typedef int (*morvek_diff_ignore_fn)(const char *text, size_t length, void *user, uint32_t kind);

// Hunk filter: flags non-zero drops change sets made only of blank lines (-B).
struct morvek_diff_filter_opts_t {
  uint32_t flags;
  morvek_diff_ignore_fn ignore;
  void *ignore_user;
};

// Options of the unified and context writers (NULL means all zero).
struct morvek_diff_render_opts_t {
  int32_t tab_size;            // > 0 expands tabs in printed line texts
  uint8_t minimal;             // accepted, read by no writer
  uint8_t show_function;       // -p: function heading on unified hunks
  uint8_t show_function_line;  // -F: same effect
};

// --- Engine -----------------------------------------------------------------

// Splits a NUL-terminated text (default mode). 0, or -1 on a missing argument,
// exhausted arena or interrupt.
int morvek_diff_split_lines(const char *text, morvek_arena_t *arena, morvek_diff_lines_t *out);
// Splits `length` bytes (NUL bytes are ordinary) in the given mode.
int morvek_diff_split_lines_ex(const char *text, size_t length, int mode, morvek_arena_t *arena,
                               morvek_diff_lines_t *out);

// Shortest edit script between two line sets, grouped into hunks. The
// comparator (NULL: byte equality, last lines also by their newline flag)
// decides which lines are equal. 0, or -1 on a missing argument, more than
// MORVEK_DIFF_MAX_LINES lines on a side, exhausted memory or an interrupt
// (the result is then incomplete).
int morvek_diff_compute_ex(const morvek_diff_lines_t *old_lines, const morvek_diff_lines_t *new_lines,
                           morvek_arena_t *arena, morvek_diff_result_t *out, morvek_diff_line_cmp_fn cmp,
                           void *user);
int morvek_diff_compute(const morvek_diff_lines_t *old_lines, const morvek_diff_lines_t *new_lines,
                        morvek_arena_t *arena, morvek_diff_result_t *out);

// Normalises one line into dst (NUL-terminated). New length, or -1 when it
// does not fit. NULL options: plain copy.
int morvek_diff_normalize_line(const char *src, size_t length, char *dst, size_t capacity,
                               const morvek_diff_norm_opts_t *opts);
// Normalises every line of a set into the arena. 0 or -1.
int morvek_diff_normalize_lines(const morvek_diff_lines_t *lines, morvek_arena_t *arena,
                                const morvek_diff_norm_opts_t *opts, const char ***out_texts,
                                int32_t **out_lengths);
// Comparator over normalised texts; user data is a morvek_diff_norm_lines_t.
int morvek_diff_cmp_normalized(const morvek_diff_lines_t *old_lines, int32_t oi,
                               const morvek_diff_lines_t *new_lines, int32_t ni, void *user);

// Drops hunks whose changed lines are all blank (-B) or all ignorable (-I).
// 0 or -1. Kept hunk records are copied; their lines are shared.
int morvek_diff_filter_hunks(const morvek_diff_result_t *in, morvek_arena_t *arena,
                             const morvek_diff_filter_opts_t *opts, morvek_diff_result_t *out);

// Whole regular file, NUL-terminated, in the arena; NULL with errno on failure.
char *morvek_diff_read_file(const char *path, morvek_arena_t *arena, size_t *out_length);

// Unified diff of two texts; "" when identical, NULL on failure. A negative
// context means 3. A NULL label leaves its header line out.
char *morvek_diff_make_unified(const char *old_text, const char *new_text, const char *old_label,
                               const char *new_label, int context, morvek_arena_t *arena);
// Normal-format diff of two texts; "" when identical, NULL on failure.
char *morvek_diff_make_normal(const char *old_text, const char *new_text, morvek_arena_t *arena);
// Unified diff of two files labelled with their paths and modification
// times; NULL when identical, unreadable or on failure.
char *morvek_diff_files_unified(const char *old_path, const char *new_path, int context,
                                morvek_arena_t *arena);

// --- Writers ----------------------------------------------------------------
// Each returns a NUL-terminated arena text, "" for an identical result, or
// NULL on exhausted memory or an interrupt. The unified and context writers
// join hunks whose context would touch or overlap into one hunk.

char *morvek_diff_render_unified(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                                 const morvek_diff_lines_t *new_lines, int context,
                                 const morvek_diff_render_opts_t *opts, morvek_arena_t *arena);
char *morvek_diff_render_unified_simple(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                                        const morvek_diff_lines_t *new_lines, int context,
                                        morvek_arena_t *arena);
char *morvek_diff_render_context(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                                 const morvek_diff_lines_t *new_lines, int context,
                                 const morvek_diff_render_opts_t *opts, morvek_arena_t *arena);
char *morvek_diff_render_context_simple(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                                        const morvek_diff_lines_t *new_lines, int context,
                                        morvek_arena_t *arena);
char *morvek_diff_render_normal(const morvek_diff_result_t *r, morvek_arena_t *arena);
char *morvek_diff_render_ed(const morvek_diff_result_t *r, morvek_arena_t *arena);
char *morvek_diff_render_rcs(const morvek_diff_result_t *r, morvek_arena_t *arena);
char *morvek_diff_render_ifdef(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                               const char *macro, morvek_arena_t *arena);
// Group and line formats; NULL formats are unset. The unchanged group format
// is accepted and not read: unchanged lines use the unchanged line format.
char *morvek_diff_render_formats(const morvek_diff_result_t *r, const morvek_diff_lines_t *old_lines,
                                 const morvek_diff_lines_t *new_lines, const char *old_group,
                                 const char *new_group, const char *changed_group,
                                 const char *unchanged_group, const char *line_fmt,
                                 const char *old_line_fmt, const char *new_line_fmt,
                                 const char *unchanged_line_fmt, morvek_arena_t *arena);

// Length of a text returned by one of the writers above (it holds NUL bytes
// when the compared lines did). Only for writer results.
size_t morvek_diff_rendered_length(const char *text);

// True when a NUL byte occurs in the first 8192 bytes.
bool morvek_diff_is_binary(const void *data, size_t length);

// Growable output buffer shared by the writers (4096 bytes first, doubling,
// always NUL-terminated). Appends return 0, or -1 when memory runs out.
struct morvek_diff_buf_t {
  morvek_arena_t *arena;
  char *data;
  size_t length;
  size_t capacity;
  bool failed;
};
int morvek_diff_buf_append(morvek_diff_buf_t *buf, const char *bytes, size_t n);
// Appends a line text with tabs expanded to tab_size (no expansion when <= 0).
int morvek_diff_append_expanded(morvek_diff_buf_t *buf, const char *text, size_t n, int tab_size);
// Expands one line with a line format, copied as written: "%l" the text
// without its newline, "%L" with it (none when no_newline says the line has
// none), "%%" a percent. A NULL format writes the text and "\n" (none when
// the line's record says so).
int morvek_diff_expand_line_format(morvek_diff_buf_t *buf, const char *fmt, const morvek_diff_line_t *line,
                                   bool no_newline);
// Expands every line of the hunk of one kind with a line format; the line
// sets (either may be NULL) tell which line is the last of a side without a
// final newline.
int morvek_diff_expand_hunk_lines(morvek_diff_buf_t *buf, const morvek_diff_hunk_t *h, uint32_t kind,
                                  const char *fmt, const morvek_diff_lines_t *a, const morvek_diff_lines_t *bn);
