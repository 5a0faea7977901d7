// The git tools that only look: status, diff, log, show and blame. Each turns
// its arguments into a git word list and runs it once; a value that would
// become an option of its own (a leading "-" before "--") is refused, so no
// argument can make git write a file or run a program.
#include <stdio.h>
#include <string.h>

#include "tools/vcs/vcs.h"

namespace {

// Each flag adds a word when set, but the untracked choice is always written out. That keeps the
// answer the same whatever status.showUntrackedFiles says in the user's git configuration.
int git_status(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  // Pairs of argument key and git word, walked by the loop below. The keys must match the schema
  // in s_records.
  static const char *const s_flags[][2] = {{"short", "--short"},           {"branch", "--branch"},
                                           {"porcelain", "--porcelain"},   {"show_stash", "--show-stash"},
                                           {"ignored", "--ignored"},       {"no_renames", "--no-renames"},
                                           {"ahead_behind", "--ahead-behind"}};
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "status");
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  // Read with a default of true, which is why it is not in the table: there an absent key adds
  // nothing, while here an absent key has to mean "normal". Only an explicit false leads to "no".
  bool untracked = morvek_json_as_bool(morvek_json_object_get(args, "untracked"), true);
  morvek_vcs_word(&l, untracked ? "--untracked-files=normal" : "--untracked-files=no");
  return morvek_git_exec(&l, arena, out);
}

// The order of the words is fixed: options, then one revision or range, then the paths. With
// neither range nor commit, git compares the working tree with the index, or the index with HEAD
// when cached is set.
int git_diff(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  // The schema also offers "full", which is left out of the table on purpose of the lookup: no
  // match adds no word, and git prints its ordinary patch. An unknown format ends the same way.
  static const char *const s_formats[][2] = {{"stat", "--stat"},         {"numstat", "--numstat"},
                                             {"name-only", "--name-only"}, {"name-status", "--name-status"},
                                             {"raw", "--raw"},           {"patch-with-stat", "--patch-with-stat"}};
  // Several keys stand for a short git option, so the key and the word have to be kept together:
  // reverse is -R, detect_renames is -M and detect_copies is -C.
  static const char *const s_flags[][2] = {{"ignore_all_space", "--ignore-all-space"}, {"detect_renames", "-M"},
                                           {"detect_copies", "-C"},  {"text", "--text"},
                                           {"reverse", "-R"},        {"full_index", "--full-index"},
                                           {"word_diff", "--word-diff"}};
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "diff");
  morvek_vcs_flag(&l, args, "cached", "--cached");
  if (const char *fmt = morvek_vcs_text(args, "format"))
    for (const auto &f : s_formats)
      if (strcmp(fmt, f[0]) == 0) morvek_vcs_word(&l, f[1]);
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  if (int rc = morvek_git_text_word(&l, args, "diff_filter", 64, false, "--diff-filter=", "git_diff: 'diff_filter' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  // The search text is joined to -S without a space or '=', so "foo" becomes "-Sfoo" and a text
  // that begins with '-' still belongs to the option.
  if (int rc = morvek_git_text_word(&l, args, "find", 256, false, "-S", "git_diff: 'find' invalid (max 256 chars, no CR/LF)", arena, out))
    return rc;
  const char *range = morvek_vcs_text(args, "range");
  // The range becomes a bare word ahead of the paths, so the last argument, true, makes a leading
  // '-' a reason to refuse. An absent range is null and has to pass this check. The same goes for
  // commit below.
  if (morvek_vcs_text_bad(range, 256, true))
    return morvek_vcs_refuse(out, arena, "git_diff: 'range' invalid (max 256 chars, no CR/LF)");
  const char *commit = morvek_vcs_text(args, "commit");
  if (morvek_vcs_text_bad(commit, 256, true))
    return morvek_vcs_refuse(out, arena, "git_diff: 'commit' invalid (max 256 chars, no CR/LF)");
  // Range wins when both are given, and commit is then dropped without a message. It has been
  // checked all the same, so an invalid commit is refused even beside a valid range.
  if (range)
    morvek_vcs_word(&l, range);
  else if (commit)
    morvek_vcs_word(&l, commit);
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  if (morvek_vcs_has_paths(path))
    if (int rc = morvek_git_add_paths(&l, path, "git_diff", arena, out)) return rc;
  return morvek_git_exec(&l, arena, out);
}

// Counts paths for git_log, which needs the number and not just whether there are any. An absent
// value, an empty string or another type counts as 0, and a plain string as 1. An array gives its
// length without a look at the elements, so ["a","b"] is 2 and [""] is 1.
int path_count(const morvek_json_value_t *v) {
  if (!v) return 0;
  if (v->type == MORVEK_JSON_STRING) return v->string.len > 0 ? 1 : 0;
  return v->type == MORVEK_JSON_ARRAY ? static_cast<int>(v->array.count) : 0;
}

// Builds "log -nN [--skip=N] [flags] [filters] [-- paths]". A commit limit is always present, so a
// call without arguments cannot return the whole history.
int git_log(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
            morvek_tool_output_t *out, void *) {
  static const char *const s_flags[][2] = {
      {"oneline", "--oneline"},     {"all", "--all"},           {"follow", "--follow"},
      {"stat", "--stat"},           {"graph", "--graph"},       {"patch", "--patch"},
      {"name_only", "--name-only"}, {"name_status", "--name-status"}, {"reverse", "--reverse"},
      {"merges", "--merges"},       {"no_merges", "--no-merges"}, {"first_parent", "--first-parent"},
      {"decorate", "--decorate"}};
  // Unlike the flag tables, each entry has its own length limit: 256 for the text patterns and 64
  // for the two dates. The option is stored without '=', as morvek_git_opt_value takes the option
  // and the value separately.
  static const struct {
    const char *key, *option;
    size_t limit;
  } s_filters[] = {{"grep", "--grep", 256},
                   {"author", "--author", 256},
                   {"committer", "--committer", 256},
                   {"since", "--since", 64},
                   {"until", "--until", 64}};
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  // git log --follow works for a single path and fails otherwise. Testing it first gives a message
  // that names the argument, before any words are built. A one-element array is accepted just like
  // a plain string.
  if (morvek_vcs_bool(args, "follow") && path_count(path) != 1)
    return morvek_vcs_refuse(out, arena, "git_log: 'follow' requires exactly one path");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "log");
  // Both buffers belong to the whole function, so their text is still in scope when the command
  // runs, although skip is filled inside an if.
  char count[32], skip[32];
  // The word is written even when count is absent: the default gives "-n20". 1 and 1000 are the
  // bounds passed for the argument.
  snprintf(count, sizeof count, "-n%d", morvek_vcs_int(args, "count", 1, 1000, 20));
  morvek_vcs_word(&l, count);
  // The lower bound is 1, which leaves 0 free to mean "not given"; skipping no commits needs no
  // word.
  int sk = morvek_vcs_int(args, "skip", 1, 2147483647, 0);
  if (sk > 0) {
    snprintf(skip, sizeof skip, "--skip=%d", sk);
    morvek_vcs_word(&l, skip);
  }
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  if (int rc = morvek_git_text_word(&l, args, "pretty", 128, false, "--pretty=", "git_log: 'pretty' invalid (max 128 chars, no CR/LF)", arena, out))
    return rc;
  if (int rc = morvek_git_text_word(&l, args, "diff_filter", 64, false, "--diff-filter=", "git_log: 'diff_filter' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  for (const auto &f : s_filters) {
    // Both pointers are cleared for each filter, so nothing from the previous one can be added
    // again. A word that stays null means the filter was not given.
    const char *word = nullptr, *msg = nullptr;
    if (int rc = morvek_git_opt_value(args, arena, f.key, f.option, f.limit, &word, &msg)) {
      // This helper returns its message through a pointer and is not given out, so the text has to
      // be stored here before the code is returned. The morvek_git_text_word calls above take out
      // themselves.
      out->text = msg;
      return rc;
    }
    if (word) morvek_vcs_word(&l, word);
  }
  if (path_count(path) > 0)
    if (int rc = morvek_git_add_paths(&l, path, "git_log", arena, out)) return rc;
  return morvek_git_exec(&l, arena, out);
}

// "--abbrev=N" for a value of 0 or more.
void abbrev_word(morvek_vcs_words_t *l, const morvek_json_value_t *args, char *buf, size_t size) {
  // -1 means "not given" and adds no word, which leaves the length to git, while 0 is passed on as
  // "--abbrev=0". The longest word, "--abbrev=2147483647", needs 20 bytes with its terminator, and
  // both callers give 32. The buffer comes from the caller so that the text outlives this
  // function.
  int ab = morvek_vcs_int(args, "abbrev", 0, 2147483647, -1);
  if (ab < 0) return;
  snprintf(buf, size, "--abbrev=%d", ab);
  morvek_vcs_word(l, buf);
}

// The options come first, then exactly one object, then the optional paths. The object is written
// out as HEAD when no ref is given.
int git_show(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "show");
  morvek_vcs_flag(&l, args, "stat", "--stat");
  morvek_vcs_flag(&l, args, "name_only", "--name-only");
  morvek_vcs_flag(&l, args, "name_status", "--name-status");
  char abbrev[32];
  abbrev_word(&l, args, abbrev, sizeof abbrev);
  if (int rc = morvek_git_text_word(&l, args, "pretty", 128, false, "--pretty=", "git_show: 'pretty' invalid (max 128 chars, no CR/LF)", arena, out))
    return rc;
  if (int rc = morvek_git_text_word(&l, args, "diff_filter", 64, false, "--diff-filter=", "git_show: 'diff_filter' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  const char *ref = morvek_vcs_text(args, "ref");
  // The ref stands before any "--", so a leading '-' would make it an option. Unlike the range in
  // git_diff, it has no length limit here.
  if (ref && (ref[0] == '-' || strpbrk(ref, "\r\n")))
    return morvek_vcs_refuse(out, arena, "git_show: 'ref' invalid (no leading '-', no CR/LF)");
  morvek_vcs_word(&l, ref ? ref : "HEAD");
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  if (morvek_vcs_has_paths(path))
    if (int rc = morvek_git_add_paths(&l, path, "git_show", arena, out)) return rc;
  return morvek_git_exec(&l, arena, out);
}

// Takes one file as a string, not an array, because git blame works on a single file. The words
// are "blame [options] [ref] [-L range] -- path".
int git_blame(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  // The key long stands for -l, which prints full revision names, and ignore_whitespace stands for
  // -w.
  static const char *const s_flags[][2] = {{"porcelain", "--porcelain"}, {"show_email", "--show-email"},
                                           {"show_name", "--show-name"}, {"show_number", "--show-number"},
                                           {"long", "-l"},               {"ignore_whitespace", "-w"},
                                           {"minimal", "--minimal"}};
  const char *path = morvek_vcs_text(args, "path");
  if (!path) return morvek_vcs_refuse(out, arena, "git_blame: 'path' is required");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "blame");
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  // Both live until the end of the function, past the exec call. The longest range,
  // "-L2147483647,2147483647", is 23 characters and fits easily.
  char abbrev[32], range[64];
  abbrev_word(&l, args, abbrev, sizeof abbrev);
  if (int rc = morvek_git_text_word(&l, args, "ignore_rev", 256, false, "--ignore-rev=", "git_blame: 'ignore_rev' invalid (max 256 chars, no CR/LF)", arena, out))
    return rc;
  const char *ref = morvek_vcs_text(args, "ref");
  if (ref && (ref[0] == '-' || strpbrk(ref, "\r\n")))
    return morvek_vcs_refuse(out, arena, "git_blame: 'ref' invalid (no leading '-', no CR/LF)");
  if (ref) morvek_vcs_word(&l, ref);
  // 0 means no first line was given, as real line numbers start at 1. In that case line_end is not
  // read, so an end without a start has no effect.
  int start = morvek_vcs_int(args, "line_start", 1, 2147483647, 0);
  if (start > 0) {
    int end = morvek_vcs_int(args, "line_end", start, 2147483647, 0);
    if (end >= start)
      snprintf(range, sizeof range, "-L%d,%d", start, end);
    else
      snprintf(range, sizeof range, "-L%d", start);
    morvek_vcs_word(&l, range);
  }
  // The separator is added by hand because the path does not go through morvek_git_add_paths.
  // After it git takes the word as a file, even if it begins with '-' or is also the name of a
  // branch.
  morvek_vcs_word(&l, "--");
  morvek_vcs_word(&l, path);
  return morvek_git_exec(&l, arena, out);
}

// Accepts a string or an array of strings, the two forms that path_count tells apart. desc must be
// a string literal that is already valid inside a JSON string, since it is pasted in unchanged.
#define PATHS_SCHEMA(desc) \
  "{\"oneOf\":[{\"type\":\"string\"},{\"type\":\"array\",\"items\":{\"type\":\"string\"}}],\"description\":\"" desc "\"}"
#define BOOL(desc) "{\"type\":\"boolean\",\"description\":\"" desc "\"}"

// The fields are positional and follow morvek_tool_def_t. Where six of the entries in
// git_change.cpp name a morvek_git_check_ function, all five here have nullptr. The schemas allow
// no other properties, so a key that a handler reads must also be listed here. Defaults in the
// schema, such as 20 for count, are repeated in the handler and have to be changed in both places.
const morvek_tool_def_t s_records[] = {
    {"git_status", "Show the working tree status.",
     "{\"type\":\"object\",\"properties\":{"
     "\"short\":" BOOL("Short format (--short)") ",\"branch\":" BOOL("Show branch info (--branch)")
     ",\"porcelain\":" BOOL("Machine-readable porcelain format") ",\"show_stash\":" BOOL("Show stash count (--show-stash)")
     ",\"ignored\":" BOOL("Show ignored files (--ignored)") ",\"no_renames\":" BOOL("Do not detect renames (--no-renames)")
     ",\"ahead_behind\":" BOOL("Show ahead/behind counts (--ahead-behind)")
     ",\"untracked\":{\"type\":\"boolean\",\"default\":true,\"description\":\"Include untracked files (default true)\"}"
     "},\"additionalProperties\":false}",
     git_status, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"git_diff",
     "Show git diff for the working tree, staged changes, or a specific commit/range. Supports output formats "
     "(full/stat/name-only/name-status) and commit ranges.",
     "{\"type\":\"object\",\"properties\":{"
     "\"cached\":" BOOL("Show staged changes (--cached)")
     ",\"format\":{\"type\":\"string\",\"enum\":[\"full\",\"stat\",\"numstat\",\"name-only\",\"name-status\",\"raw\","
     "\"patch-with-stat\"],\"default\":\"full\",\"description\":\"Output format\"}"
     ",\"ignore_all_space\":" BOOL("Ignore all whitespace (--ignore-all-space)") ",\"detect_renames\":" BOOL("Detect renames (-M)")
     ",\"detect_copies\":" BOOL("Detect copies (-C)") ",\"text\":" BOOL("Treat all files as text (--text)")
     ",\"reverse\":" BOOL("Swap the two sides (-R)") ",\"full_index\":" BOOL("Full blob names (--full-index)")
     ",\"word_diff\":" BOOL("Word diff (--word-diff)")
     ",\"diff_filter\":{\"type\":\"string\",\"description\":\"--diff-filter value, e.g. AMD. Max 64 chars, no CR/LF.\"}"
     ",\"find\":{\"type\":\"string\",\"description\":\"Pickaxe string (-S). Max 256 chars, no CR/LF.\"}"
     ",\"range\":{\"type\":\"string\",\"description\":\"Commit range, A..B or A...B format. Max 256 chars, no leading '-'.\"}"
     ",\"commit\":{\"type\":\"string\",\"description\":\"Single ref, not a range (used when range is empty). Max 256 chars.\"}"
     ",\"path\":" PATHS_SCHEMA("Limit to these paths (after --)") "},\"additionalProperties\":false}",
     git_diff, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"git_log", "Show git commit log.",
     "{\"type\":\"object\",\"properties\":{"
     "\"count\":{\"type\":\"integer\",\"default\":20,\"description\":\"Number of commits (default 20, max 1000)\"}"
     ",\"skip\":{\"type\":\"integer\",\"description\":\"Skip this many commits (--skip)\"}"
     ",\"oneline\":" BOOL("One line per commit (--oneline)") ",\"all\":" BOOL("All refs (--all)")
     ",\"follow\":" BOOL("Follow renames (--follow); requires exactly one path") ",\"stat\":" BOOL("Diffstat (--stat)")
     ",\"graph\":" BOOL("Graph (--graph)") ",\"patch\":" BOOL("Show patches (--patch)")
     ",\"name_only\":" BOOL("Changed file names (--name-only)") ",\"name_status\":" BOOL("Names and status (--name-status)")
     ",\"reverse\":" BOOL("Oldest first (--reverse)") ",\"merges\":" BOOL("Only merges (--merges)")
     ",\"no_merges\":" BOOL("No merges (--no-merges)") ",\"first_parent\":" BOOL("First parent only (--first-parent)")
     ",\"decorate\":" BOOL("Show ref names (--decorate)")
     ",\"pretty\":{\"type\":\"string\",\"description\":\"--pretty format. Max 128 chars, no CR/LF.\"}"
     ",\"diff_filter\":{\"type\":\"string\",\"description\":\"--diff-filter value. Max 64 chars, no CR/LF.\"}"
     ",\"grep\":{\"type\":\"string\",\"description\":\"--grep pattern. Max 256 chars.\"}"
     ",\"author\":{\"type\":\"string\",\"description\":\"--author pattern. Max 256 chars.\"}"
     ",\"committer\":{\"type\":\"string\",\"description\":\"--committer pattern. Max 256 chars.\"}"
     ",\"since\":{\"type\":\"string\",\"description\":\"--since date. Max 64 chars.\"}"
     ",\"until\":{\"type\":\"string\",\"description\":\"--until date. Max 64 chars.\"}"
     ",\"path\":" PATHS_SCHEMA("Limit to these paths (after --)") "},\"additionalProperties\":false}",
     git_log, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"git_show", "Show a git object (commit, tag, tree, blob).",
     "{\"type\":\"object\",\"properties\":{"
     "\"stat\":" BOOL("Diffstat (--stat)") ",\"name_only\":" BOOL("Changed file names (--name-only)")
     ",\"name_status\":" BOOL("Names and status (--name-status)")
     ",\"abbrev\":{\"type\":\"integer\",\"default\":-1,\"description\":\"Hash length (--abbrev); -1 (default) = git's default\"}"
     ",\"pretty\":{\"type\":\"string\",\"description\":\"--pretty format. Max 128 chars, no CR/LF.\"}"
     ",\"diff_filter\":{\"type\":\"string\",\"description\":\"--diff-filter value. Max 64 chars, no CR/LF.\"}"
     ",\"ref\":{\"type\":\"string\",\"default\":\"HEAD\",\"description\":\"Object to show (default HEAD); no leading '-'\"}"
     ",\"path\":" PATHS_SCHEMA("Limit to these paths (after --)") "},\"additionalProperties\":false}",
     git_show, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"git_blame", "Show what revision and author last modified each line of a file.",
     "{\"type\":\"object\",\"properties\":{"
     "\"path\":{\"type\":\"string\",\"description\":\"File to blame\"}"
     ",\"porcelain\":" BOOL("Machine-readable output (--porcelain)") ",\"show_email\":" BOOL("Author email (--show-email)")
     ",\"show_name\":" BOOL("File name (--show-name)") ",\"show_number\":" BOOL("Original line number (--show-number)")
     ",\"long\":" BOOL("Full revision names (-l)") ",\"ignore_whitespace\":" BOOL("Ignore whitespace (-w)")
     ",\"minimal\":" BOOL("Minimal diff (--minimal)")
     ",\"abbrev\":{\"type\":\"integer\",\"default\":-1,\"description\":\"Hash length (--abbrev); -1 = git's default\"}"
     ",\"ignore_rev\":{\"type\":\"string\",\"description\":\"Revision to ignore (--ignore-rev). Max 256 chars.\"}"
     ",\"ref\":{\"type\":\"string\",\"description\":\"Revision to blame at (default HEAD); no leading '-'\"}"
     ",\"line_start\":{\"type\":\"integer\",\"description\":\"First line (-L)\"}"
     ",\"line_end\":{\"type\":\"integer\",\"description\":\"Last line (-L start,end)\"}"
     "},\"required\":[\"path\"],\"additionalProperties\":false}",
     git_blame, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
};

}  // namespace

// Returns the static table of this file, which the caller must not free, and stores its length, 5
// at present, through count, which must not be null. The size is taken here because the array type
// is known only inside this file; through the returned pointer the length would be lost.
const morvek_tool_def_t *morvek_git_inspect_records(size_t *count) {
  *count = sizeof s_records / sizeof s_records[0];
  return s_records;
}
