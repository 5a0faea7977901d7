// Regular-expression front end over the system's POSIX matcher: compile with
// readable errors, match at an offset, find all, escape, sed-style replace, and
// the regex_test/regex_replace bodies that run untrusted patterns in a forked
// child under a time limit. Untrusted patterns never run in the program itself.
#pragma once
#include <regex.h>
#include <stddef.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_REGEX_OK = 0,
  MORVEK_REGEX_ERR_INTERRUPTED = -4,
  MORVEK_REGEX_ERR_EXEC = -5,        // the matcher failed
  MORVEK_REGEX_ERR_NOMEM = -12,
  MORVEK_REGEX_ERR_INVALID = -22,
  MORVEK_REGEX_ERR_OVERFLOW = -75,
  MORVEK_ERR_REGEX_NOMATCH = -1010   // a normal result: nothing matched
};

// Statuses of morvek_regex_run_test and morvek_regex_run_replace.
enum {
  MORVEK_REGEX_RUN_OK = 0,
  MORVEK_REGEX_RUN_NOMATCH = 1,
  MORVEK_REGEX_RUN_ECOMPILE = 2,
  MORVEK_REGEX_RUN_EEXEC = 3,
  MORVEK_REGEX_RUN_TIMEOUT = 4,      // the child was killed at the time limit
  MORVEK_REGEX_RUN_INTERRUPTED = 5,
  MORVEK_REGEX_RUN_INTERNAL = 6,     // the child did not run or its report was unreadable
  MORVEK_REGEX_RUN_TRUNCATED = 7     // the result was cut at the output cap
};

struct morvek_regex_t {
  regex_t re;
  int cflags;
  bool compiled;
};

// Four one-byte switches for REG_EXTENDED, REG_ICASE, REG_NEWLINE, REG_NOSUB.
// NULL options mean extended syntax only.
struct morvek_regex_options_t {
  bool extended;
  bool icase;
  bool newline;
  bool nosub;
};

// One group of a match: byte offsets in the whole text, end exclusive.
struct morvek_regex_match_t {
  size_t start;
  size_t end;
  bool matched;
};

// 0 and a new regex in *out. -22 "empty pattern" (NULL/empty pattern or NULL
// out), -12 "out of memory", -22 "regex compile error: ..." on a bad pattern.
// Error texts are made in `arena` only when one is given; *error is cleared first.
// Before compiling, a pattern whose repetitions would make the system's
// compiler take gigabytes (stacked "+", large or nested intervals) is refused:
// -22 "regex compile error: pattern too complex".
int morvek_regex_compile(morvek_regex_t **out, morvek_arena_t *arena, const char *pattern,
                         const morvek_regex_options_t *options, const char **error);
// As morvek_regex_compile for a pattern joined with "|" from a list of the
// user's expressions (grep's -e/-f lists, sed scripts): the complexity limit
// holds for each top-level alternative, so a long list of ordinary
// expressions still compiles.
int morvek_regex_compile_list(morvek_regex_t **out, morvek_arena_t *arena, const char *pattern,
                              const morvek_regex_options_t *options, const char **error);
void morvek_regex_free(morvek_regex_t *re);

// First match in text[offset, text_len), "^" not matching at an offset above 0.
// Fills max_groups slots (group 0 the whole match); *count = groups matched
// (1 without a group array). 0, -1010 no match, -5 matcher error (with
// "regex exec error: ..." when an arena is given), -12, -22.
// NUL bytes are ordinary bytes of the text; matching never reads past
// text_len, and the bytes before the offset count as context (for "\<").
int morvek_regex_exec(const morvek_regex_t *re, const char *text, size_t text_len, size_t offset,
                      morvek_regex_match_t *groups, size_t max_groups, size_t *count, const char **error,
                      morvek_arena_t *arena);
// True when the pattern matches anywhere in the text.
bool morvek_regex_test(const morvek_regex_t *re, const char *text, size_t text_len);
// Every non-overlapping match, left to right (an empty match moves on one
// byte), at most max_matches, each as groups_per_match records in *out (arena).
// 0 (no match: *out NULL, *count 0), -22, -75, -12, -4, or an exec code.
int morvek_regex_find_all(const morvek_regex_t *re, const char *text, size_t text_len, size_t max_matches,
                          size_t groups_per_match, morvek_arena_t *arena, morvek_regex_match_t **out,
                          size_t *count, const char **error);
// Copy with a backslash before each of $ ( ) * + - . ? [ \ ] ^ { | }; NULL on
// a NULL arena or text, or when memory runs out.
char *morvek_regex_escape(morvek_arena_t *arena, const char *text, size_t len);
// sed-style replacement. template_mode 0: the replacement is literal; else "&",
// "\0".."\9", "\L" "\U" "\E" "\l" "\u", "\n" "\t", "\x" for any other x.
// Without `all` only the first match; with it at most max_count (0: no limit).
// 0 with the NUL-terminated result in the arena, or -22, -12, -4, -5.
int morvek_regex_replace(const morvek_regex_t *re, const char *text, size_t text_len, const char *replacement,
                         size_t replacement_len, int template_mode, bool all, size_t max_count,
                         morvek_arena_t *arena, char **out, size_t *out_len, size_t *count, const char **error);

// Runs the regex_test body in a forked child under `time_limit_ms`; the
// report (without its status line) lands NUL-terminated in `out`. A status
// from the MORVEK_REGEX_RUN_* table; for 2 and 3 *error holds the message
// (when an arena and error are given). max_matches 0 counts as 1.
int morvek_regex_run_test(const char *pattern, const morvek_regex_options_t *options, const char *text,
                          size_t text_len, bool all, size_t max_matches, int time_limit_ms, char *out,
                          size_t out_size, size_t *out_len, const char **error, morvek_arena_t *arena);
// The same for the regex_replace body: `out` receives the resulting text and
// *count the number of replacements.
int morvek_regex_run_replace(const char *pattern, const morvek_regex_options_t *options, const char *text,
                             size_t text_len, const char *replacement, size_t replacement_len, int template_mode,
                             bool all, size_t max_count, int time_limit_ms, char *out, size_t out_size,
                             size_t *out_len, size_t *count, const char **error, morvek_arena_t *arena);
