// Repository map: a ranked list of the declarations under the working folder
// (path, line, declaration text), cut to a size budget. Entries come from a
// language server's workspace-symbol rows, Universal Ctags when installed,
// and otherwise a walk over the sources with per-language line matchers.
// Entries of files and folders that .gitignore names are dropped (rows are
// kept as given). Everything lives in the caller's arena except the ctags
// look-up, made once per process. Failures only shrink the map.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_REPOMAP_MAX_ENTRIES = 2000,  // an entry array always has this room
  MORVEK_REPOMAP_MAX_PATTERNS = 128,
  MORVEK_REPOMAP_PATTERN_MAX = 255,
  MORVEK_REPOMAP_CTAGS_TIMEOUT_MS = 5000,
  MORVEK_REPOMAP_WALK_DEPTH = 6,         // folders this deep are not read
  MORVEK_REPOMAP_FILE_MAX = 1048576,     // larger files are not read
  MORVEK_REPOMAP_DEFAULT_BYTES = 16000,  // budget when no token count is given
};

struct morvek_repomap_entry_t {
  char *path;  // arena; NULL when unknown
  int line;    // 1-based; 0 when unknown
  char *text;  // the declaration as shown; arena
  int score;
};

// The .gitignore patterns of the working folder.
struct morvek_repomap_ignore_t {
  int count;
  char pattern[MORVEK_REPOMAP_MAX_PATTERNS][MORVEK_REPOMAP_PATTERN_MAX + 1];
};

// The formatted map of the working folder in the arena; "" when no entry was
// found (or the arena fails). Rows, when given, come first and are not
// filtered.
const char *morvek_repomap_build(morvek_arena_t *arena, const char *query, int32_t tokens, const char *rows);
// The same without rows.
const char *morvek_repomap_build_plain(morvek_arena_t *arena, const char *query, int32_t tokens);

// True when Universal Ctags is present; the look-up runs once per process.
bool morvek_repomap_have_ctags(void);
// The path of the ctags found, or NULL.
const char *morvek_repomap_ctags_path(void);

// Appends workspace-symbol rows ("path\tline\tcolumn\tkind\tname\n") of files
// below the working folder while there is room. The new count.
size_t morvek_repomap_parse_lsp_rows(const char *rows, morvek_repomap_entry_t *entries, size_t count,
                                     morvek_arena_t *arena);

// Adds entries to the array (room for MORVEK_REPOMAP_MAX_ENTRIES): ctags, or
// the walk when ctags adds nothing; then drops the added entries that
// .gitignore names. Always 0.
int morvek_repomap_collect(morvek_arena_t *arena, morvek_repomap_entry_t *entries, size_t *count);

// Reads the patterns of a .gitignore file (none when it cannot be read).
void morvek_repomap_read_ignore(const char *path, morvek_repomap_ignore_t *out);
// True when a "/"-separated part of the path matches a pattern (a leading "."
// part is not tested); a bare name is its only part.
bool morvek_repomap_ignored(const morvek_repomap_ignore_t *ignore, const char *path);

// Runs `program` with the ctags argument list in the working folder and
// appends an entry per JSON tag line while there is room; other lines are
// skipped. The number added, or -1 when it cannot be started.
int morvek_repomap_run_ctags(const char *program, morvek_arena_t *arena, morvek_repomap_entry_t *entries,
                             size_t *count);
// The ctags argument list (NULL-terminated, argv[0] included).
const char *const *morvek_repomap_ctags_argv(void);

// Walks the sources from "." and appends an entry per line that its file
// type's matcher takes; names of `ignore` (may be NULL) are skipped. Stops
// when the array is full or the thread's interrupt flag is set. The number
// added.
size_t morvek_repomap_walk(const morvek_repomap_ignore_t *ignore, morvek_arena_t *arena,
                           morvek_repomap_entry_t *entries, size_t *count);

// Scores every entry: query words against its text (weight 2, cap 20) and its
// path (weight 1, cap 10), plus 8, 4 or 2 when its file changed less than 1, 7
// or 30 days before `now` (seconds; 0 or less: no recency).
void morvek_repomap_rank(morvek_repomap_entry_t *entries, size_t count, const char *query, int64_t now);
// The words of the text (runs of letters, digits and "_", at least 3 bytes)
// that occur as whole words in the query, `weight` each, at most `cap`.
int morvek_repomap_word_score(const char *text, const char *query, int weight, int cap);
// Orders the entries by score (highest first) and formats as many as fit
// tokens x 4 bytes (16000 without tokens) inside the <repo_context> block.
const char *morvek_repomap_format(morvek_arena_t *arena, morvek_repomap_entry_t *entries, size_t count,
                                  int32_t tokens);

// The declaration matchers of the walk, one per language: true when the line
// (trailing blanks removed) declares something.
bool morvek_repomap_match_c(const char *line);
bool morvek_repomap_match_cpp(const char *line);
bool morvek_repomap_match_python(const char *line);
bool morvek_repomap_match_go(const char *line);
bool morvek_repomap_match_js(const char *line);
bool morvek_repomap_match_rust(const char *line);
bool morvek_repomap_match_java(const char *line);
bool morvek_repomap_match_ruby(const char *line);
bool morvek_repomap_match_csharp(const char *line);
bool morvek_repomap_match_php(const char *line);
bool morvek_repomap_match_swift(const char *line);
bool morvek_repomap_match_kotlin(const char *line);
bool morvek_repomap_match_shell(const char *line);
// The matcher for a file name's extension (from its last "."), or NULL.
typedef bool (*morvek_repomap_matcher_fn)(const char *line);
morvek_repomap_matcher_fn morvek_repomap_matcher_for(const char *file_name);
