// Internal to src/tools: the edit text matcher (match modes, normalisations,
// location windows), the edit diagnostics, the edit approval prompts with
// their diff previews, and the shared write path of the content tools.
// The finder and the replacer share one scan, so what the finder reports is
// exactly what the replacer changes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// ---- Matcher ------------------------------------------------------------------------

enum {
  MORVEK_EDIT_EXACT = 0,
  MORVEK_EDIT_FUZZY = 1,
  MORVEK_EDIT_REGEX = 2,
  MORVEK_EDIT_LINE_ANCHOR = 3
};
enum {
  MORVEK_EDIT_FUZZY_NEEDLE_MAX = 512,
  MORVEK_EDIT_FUZZY_REGION_MAX = 16384,
  MORVEK_EDIT_FUZZY_THRESHOLD = 85
};
typedef int morvek_edit_mode_t;

struct morvek_edit_match_options_t {
  bool case_sensitive;
  bool ignore_whitespace;
  bool ignore_indent;
  bool normalize_unicode;
  bool normalize_crlf;
  bool normalize_escape;
  int fuzzy_threshold;
  const char *regex_flags;  // borrowed from the arguments
};

struct morvek_edit_location_t {
  int line_start, line_end;  // 1-based, inclusive; 0 none
  const char *after_marker, *before_marker;
  int nth_occurrence;        // 1-based; 0 none
};

struct morvek_edit_match_t {
  bool found;
  size_t start;   // byte offset in the whole (original) text
  size_t length;  // bytes of the original text the match covers
  int count;
  const char *error;
  int similarity;  // fuzzy mode only
};

// Heap text owned by the caller: first allocation 4096 bytes, doubling, a NUL
// after the data. Release with morvek_edit_buf_free.
struct morvek_edit_buf_t {
  char *data;
  size_t length, capacity;
};
void morvek_edit_buf_free(morvek_edit_buf_t *b);

// 0..3, or -1 for an unknown name; NULL is exact.
int morvek_edit_parse_mode(const char *name);
morvek_edit_match_options_t *morvek_edit_parse_options(const morvek_json_value_t *args,
                                                       morvek_edit_match_options_t *opts);
morvek_edit_location_t *morvek_edit_parse_location(const morvek_json_value_t *args, morvek_edit_location_t *loc);
// 0; -22 bad numbers, -2 a marker missing from the text; *msg in the arena.
int morvek_edit_check_location(const morvek_edit_location_t *loc, const char *text, morvek_arena_t *arena,
                               const char **msg);
void morvek_edit_location_window(const morvek_edit_location_t *loc, const char *text, size_t len, size_t *offset,
                                 size_t *length);
// 0 with *m filled (found or not), or a negative code with m->error set:
// -2 marker missing, -4 interrupted, -7 fuzzy limits, -12, -22, -1.
int morvek_edit_find(morvek_arena_t *arena, const char *text, size_t len, const char *needle, size_t nlen,
                     morvek_edit_mode_t mode, const morvek_edit_match_options_t *opts,
                     const morvek_edit_location_t *loc, morvek_edit_match_t *m);
// Appends the whole new content to `out` and returns the number of spans
// replaced: the finder's match (its nth when asked), or with `all` every
// match left to right without overlaps. Negative codes as the finder's;
// -4 when interrupted (nothing of use in `out`), -12 when `out` cannot grow.
int morvek_edit_replace(morvek_arena_t *arena, const char *text, size_t len, const char *needle, size_t nlen,
                        const char *repl, size_t rlen, morvek_edit_mode_t mode,
                        const morvek_edit_match_options_t *opts, const morvek_edit_location_t *loc, bool all,
                        morvek_edit_buf_t *out);
// Edit distance of single bytes at unit costs; -4 interrupted, -1 no memory.
int morvek_edit_levenshtein(const char *a, size_t alen, const char *b, size_t blen);
int morvek_edit_levenshtein_or_len(const char *a, size_t alen, const char *b, size_t blen);

// Text bytes the needle covers at `pos`, or 0.
size_t morvek_edit_cmp_escape(const char *text, size_t len, size_t pos, const char *needle, size_t nlen);
size_t morvek_edit_cmp_indent(const char *text, size_t len, size_t pos, const char *needle, size_t nlen);
size_t morvek_edit_cmp_whitespace(const char *text, size_t len, size_t pos, const char *needle, size_t nlen);
size_t morvek_edit_cmp_unicode(const char *text, size_t len, size_t pos, const char *needle, size_t nlen);
size_t morvek_edit_cmp_nocase(const char *text, size_t len, size_t pos, const char *needle, size_t nlen);

// ---- Diagnostics ----------------------------------------------------------------------

void morvek_edit_diag_not_found(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *what,
                                const char *field, const char *path, const char *needle, size_t needle_len,
                                const char *haystack, size_t haystack_len, const char **message);
void morvek_edit_diag_ambiguous(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *what,
                                const char *field, const char *path, const char *needle, size_t needle_len,
                                const char *haystack, size_t haystack_len, const char **message);
void morvek_edit_diag_unknown_arg(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool,
                                  const char *arg, const char *const *names, size_t name_count,
                                  const char **message);
size_t morvek_edit_line_of_offset(const char *text, size_t len, size_t offset);

// ---- Edit approval prompts and diff previews ---------------------------------------

// 'y', 'a', 'n' or 'e'.
int morvek_ask_approve_edit(const char *prompt, morvek_harness_config_t *cfg);
// 'y', 'a', 'n', 'e' or 's'; the Diff choice shows old/new again (both given).
int morvek_ask_approve_edit_multi(const char *prompt, const char *old_path, const char *new_path,
                                  morvek_harness_config_t *cfg);
// Length read back into buf (NUL-terminated), or -1.
long morvek_ask_edit_in_editor(char *buf, size_t cap, const char *text, size_t len, morvek_harness_config_t *cfg);
// 0 with a new "<scratch>/.morvek_diff_XXXXXX" holding the text, or -1.
int morvek_ask_write_diff_temp(const char *text, size_t len, char *path, size_t cap);
// 1 shown, 0 equal, -1 failure. "/dev/null" is an empty side.
int morvek_ask_print_diff(const char *old_path, const char *new_path, const morvek_harness_config_t *cfg);
// The same with both sides named `label` (the target file; relative to the
// working folder when inside it), an old "/dev/null" kept.
int morvek_ask_print_diff_as(const char *old_path, const char *new_path, const char *label,
                             const morvek_harness_config_t *cfg);
// The coloured diff text for the user, or NULL when equal or on failure.
// Previews show at most 40 lines, each cut at 255 bytes, and count the rest.
const char *morvek_ask_diff_text(const char *old_path, const char *new_path, morvek_arena_t *arena);
const char *morvek_ask_diff_text_as(const char *old_path, const char *new_path, const char *label,
                                    morvek_arena_t *arena);
// The same diff without any colour, as the model reads it.
const char *morvek_ask_diff_plain(const char *old_path, const char *new_path, morvek_arena_t *arena);
// The kind of a diff line: 0 context, 1 added, 2 removed, 3 hunk, 4 "+++", 5 "---".
int morvek_ask_diff_kind(const char *line, size_t len);
void morvek_ask_print_diff_line(const char *line, size_t len, const morvek_harness_config_t *cfg, int *printed);
// Appends the line with its colour, a reset and a newline; 0 or -1.
int morvek_ask_append_diff_line(morvek_edit_buf_t *text, const char *line, size_t len);
// True when MORVEK_NO_PICKER is set, not empty and not starting with "0".
bool morvek_tools_picker_disabled(void);

// ---- Shared write path -------------------------------------------------------------

// Writes data to a new temporary file "<dir of target>/<prefix>XXXXXX" (the
// working directory when the target has no "/"), syncs it and sets `mode`.
// 0 with its name in tmp (4112 bytes), or -1 with *what ("mkstemp",
// "fdopen", "write", "flush") and errno set; nothing is left behind.
int morvek_edit_stage(const char *target, const char *prefix, const char *bom, const char *data, size_t len,
                      unsigned mode, char *tmp, size_t tmp_cap, const char **what);

// ---- Pieces of the edit tools --------------------------------------------------------

// Sets the result text (a NULL text reads "out of memory") and returns code.
int morvek_edit_fail(morvek_tool_output_t *out, int code, const char *text);
// The file-lock key of a path: its resolved form, else the path as given.
std::string morvek_edit_lock_key(const char *path);
// A session rule allowing `tool` on this path, with its notice.
void morvek_edit_session_allow(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool,
                               const char *path);
// One edit item against the content: 0 with the new content in *out (the
// caller frees it) and the replacements in *count; -1301, -1, -4 or a
// matcher code with *msg.
int morvek_edit_apply_one(const char *content, size_t len, const char *old_s, size_t old_len, const char *new_s,
                          size_t new_len, const morvek_json_value_t *item, bool all, morvek_edit_buf_t *out,
                          int *count, morvek_arena_t *arena, const char **msg);
void morvek_edit_file_preview(const morvek_json_value_t *args, morvek_arena_t *arena,
                              const morvek_harness_config_t *cfg);
void morvek_multi_edit_preview(const morvek_json_value_t *args, morvek_arena_t *arena,
                               const morvek_harness_config_t *cfg);
void morvek_write_file_preview(const morvek_json_value_t *args, morvek_arena_t *arena,
                               const morvek_harness_config_t *cfg);
// The edit_files record, registered last by morvek_tool_edit_register.
extern const morvek_tool_def_t morvek_edit_files_tool;
// Refuses any item path of an edit_files call that the write scope refuses.
int morvek_edit_files_precheck(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                               const morvek_harness_config_t *cfg2);
