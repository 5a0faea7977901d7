// The grep applet's shared records: the options of one run, the matcher built
// from the pattern list, and the search of one text. The search never changes
// the text it is given and allocates nothing that outlives one call.
#pragma once
#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "applets/grep_scan.h"
#include "runtime/text/regex.h"

struct morvek_grep_opts_t {
  std::vector<std::string> patterns;
  int extended = 0, fixed = 0, basic = 1;
  int ignore_case = 0, invert = 0, word = 0, line = 0, only_matching = 0;
  int files_with_matches = 0, files_without_match = 0, count = 0, line_number = 0;
  int with_filename = 0, no_filename = 0, byte_offset = 0, null = 0;
  const char *label = "(standard input)";
  int max_count = 0;  // 0: no limit
  int color = 0;
  int quiet = 0, no_messages = 0;
  int text = 0, binary_without_match = 0;
  int before = 0, after = 0, context = 0, context_given = 0;
  std::vector<std::string> include, exclude, exclude_dir;
  int recursive = 0, dereference = 0;
  int directories = 0;  // 0 read, 2 skip
  int initial_tab = 0, null_data = 0, line_buffered = 0;
  const char *group_separator = "--";  // NULL: none
  int devices = 0;                     // 0 read, 1 skip
};

// A set of plain patterns matched in one pass (Aho-Corasick): a trie with
// failure links, edges packed per node, the root's 256 transitions direct.
struct morvek_grep_literals_t {
  struct Node {
    int32_t fail = 0;
    int32_t out = 0;        // nearest state on the failure chain where a pattern ends (0: none)
    int32_t term_len = -1;  // length of the pattern ending here, or -1
    uint32_t first_edge = 0, edge_count = 0;
  };
  struct Edge {
    unsigned char byte;
    int32_t to;
  };
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  int32_t root[256];
  int32_t max_len = 0;
  bool has_empty = false;  // an empty pattern: every position matches
  bool icase = false;      // ASCII folding; the patterns are stored folded
  bool word = false;       // -w: only occurrences that are whole words count
  // For a small set, every state's 256 transitions resolved (one lookup per
  // byte); empty for a large one, which follows failure links instead.
  std::vector<int32_t> delta;
  // The state after `c` from `state` along trie edges only, or -1.
  int32_t child(int32_t state, unsigned char c) const;
};

// Builds the set (patterns folded under `icase`). False when memory ran out.
bool morvek_grep_literals_build(morvek_grep_literals_t *set, const std::vector<std::string> &patterns, bool icase);
// The leftmost-longest occurrence of any pattern in text[off, len), as the
// joined expression of the patterns would find it; under `word`, of those
// that are whole words (a shorter pattern at the same start may be one).
bool morvek_grep_literals_find(const morvek_grep_literals_t *set, const char *text, size_t len, size_t off,
                               size_t *start, size_t *end);

// The compiled pattern list. Patterns without back-references share one
// expression; each pattern with one is matched on its own, so its group
// numbers stay its own. `literal` is a byte string every match must contain
// (empty when none is known); `pure` says the whole pattern is that literal.
// `literals` replaces the expressions when every pattern is plain bytes (the
// -e/-f list, or one pattern that is an alternation of plain words); `fprint`,
// when set, finds where one of those may start in the whole buffer.
struct morvek_grep_matcher_t {
  std::vector<morvek_regex_t *> regexes;
  std::unique_ptr<morvek_grep_literals_t> literals;
  std::unique_ptr<morvek_grep_fprint_t> fprint;
  std::string literal;
  morvek_grep_needle_t needle;  // `literal`'s scanner, built once per compile
  int literal_icase = 0;
  int pure = 0;
  ~morvek_grep_matcher_t() {
    for (morvek_regex_t *r : regexes) morvek_regex_free(r);
  }
};

struct morvek_grep_result_t {
  size_t count;  // selected lines, or accepted matches under -c -o
  int matched;
  int stopped;  // ended early for -l, -L or the -m limit
};

// Usage text of grep, as --help prints it.
void morvek_grep_print_usage(FILE *stream);

// Value of -A, -B, -C, -m: 0 after a message for an empty or bad text.
int morvek_grep_parse_count(const char *text, const char *option_name, int silent);
// Builds and compiles the matcher from opts.patterns; 0 or -1 after a message.
int morvek_grep_compile(morvek_grep_matcher_t *m, const morvek_grep_opts_t *opts);

// True when the bytes before `start` and at `end` (where they exist) are not
// word bytes (ASCII letters, digits, "_").
bool morvek_grep_word_ok(const char *text, size_t length, size_t start, size_t end);

void morvek_grep_search_buffer(morvek_grep_result_t *result, const char *name, const char *text, size_t length,
                               const morvek_grep_matcher_t *m, const morvek_grep_opts_t *opts, FILE *out,
                               int first_file);
// A slice of a file searched apart from the rest (the parallel search of a
// large file): whole records only; what would be printed goes to `sink`,
// byte offsets count from `base`, and the search ends early once `cancel`
// is set (its result is then incomplete). With `numbers`, line numbers are
// left out of sink and listed there instead: {offset in sink, number counted
// from the slice's first record as 1}. With `ends`, the size of sink after
// each selected record's output is listed there (for -m at the join).
struct morvek_grep_part_t {
  size_t base = 0;
  std::string *sink = nullptr;
  const std::atomic<int> *cancel = nullptr;
  std::vector<std::pair<size_t, size_t>> *numbers = nullptr;
  std::vector<size_t> *ends = nullptr;
};
void morvek_grep_search_part(morvek_grep_result_t *result, const char *name, const char *text, size_t length,
                             const morvek_grep_matcher_t *m, const morvek_grep_opts_t *o, int first_file,
                             const morvek_grep_part_t *part);

// 0 a record was selected, 1 none, 2 failure (message printed).
int morvek_grep_search_file(const char *path, const struct stat *st, const morvek_grep_opts_t *opts,
                            const morvek_grep_matcher_t *m, FILE *out, int *first_flag);
// The same for the entry `name` of the open directory dir_fd (AT_FDCWD:
// name is a path); path is what messages and prefixes show. st, when it
// describes the entry, spares a status query.
int morvek_grep_search_file_at(int dir_fd, const char *name, const char *path, const struct stat *st,
                               const morvek_grep_opts_t *opts, const morvek_grep_matcher_t *m, FILE *out,
                               int *first_flag);
int morvek_grep_search_stdin(const char *text, size_t length, const morvek_grep_matcher_t *m,
                             const morvek_grep_opts_t *opts, FILE *out);
