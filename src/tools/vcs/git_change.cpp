// The git tools that change the local repository: add, commit, checkout,
// reset, stash, branch, tag and merge. Their classifiers decide approval
// before a handler runs; the handlers only build word lists. A branch switch
// ends with "--" so a name that is only a file never restores that file.
#include <stdio.h>
#include <string.h>

#include "tools/vcs/vcs.h"

namespace {

// Words are appended in the order git should read them: the options first, the paths last.
// morvek_vcs_flag both appends its option and reports whether the argument was set, so a call to
// it in a condition also changes the list. A nonzero code from a helper ends the handler before
// git is started, and that code goes back to the caller.
int git_add(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
            morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "add");
  morvek_vcs_flag(&l, args, "verbose", "--verbose");
  // The result is kept because dry_run also chooses the exec call at the end; the other flags
  // matter only as words.
  bool dry = morvek_vcs_flag(&l, args, "dry_run", "--dry-run");
  morvek_vcs_flag(&l, args, "force", "--force");
  morvek_vcs_flag(&l, args, "intent_to_add", "--intent-to-add");
  // True means the command covers files without a path list. It starts true, and one branch below
  // clears it: the one where none of renormalize, update and all is set.
  bool whole = true;
  // The first mode that is set wins. With renormalize, neither update nor all is looked at. With
  // update, the && stops before all is read, so --update and --all are never both in the list, a
  // pair that git add rejects. For example {"update":true,"all":true} gives "add --update".
  if (morvek_vcs_bool(args, "renormalize")) {
    morvek_vcs_word(&l, "--renormalize");
    morvek_vcs_word(&l, "--update");
  } else if (!morvek_vcs_flag(&l, args, "update", "--update") && !morvek_vcs_flag(&l, args, "all", "--all")) {
    whole = false;
  }
  // In the whole-tree modes the paths argument is not read at all, so paths sent along with update
  // do not narrow what is staged.
  if (!whole) {
    const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
    if (!morvek_vcs_has_paths(paths)) return morvek_vcs_refuse(out, arena, "git_add: 'paths' is required when 'update'/'all' is false");
    if (int rc = morvek_git_add_paths(&l, paths, "git_add", arena, out)) return rc;
  }
  // The word --dry-run is already in the list from the flag above. This branch picks the call that
  // also takes a banner, so the reader of the output knows nothing was staged.
  if (dry) return morvek_git_exec_dry(&l, "[dry_run] git_add: --dry-run output below; no files staged.", arena, out);
  return morvek_git_exec(&l, arena, out);
}

// A message is required in every case, amend included, so the command carries its text in -m and
// git has no need to open an editor. Each check returns before git is started, so a refused
// argument leaves the repository as it was.
int git_commit(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  // Pairs of argument key and git word. The keys must match those in this tool's schema in
  // s_records. dry_run is handled apart from the table because its result is needed later.
  static const char *const s_flags[][2] = {{"amend", "--amend"},         {"all", "--all"},
                                           {"signoff", "--signoff"},     {"no_verify", "--no-verify"},
                                           {"allow_empty", "--allow-empty"}, {"quiet", "--quiet"}};
  const char *message = morvek_vcs_text(args, "message");
  if (!message) return morvek_vcs_refuse(out, arena, "git_commit: 'message' is required");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "commit");
  bool dry = morvek_vcs_flag(&l, args, "dry_run", "--dry-run");
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  const char *reuse = morvek_vcs_text(args, "reuse_message");
  // This runs before the test for presence, so it relies on a null value not counting as bad;
  // otherwise each commit without reuse_message would be refused. The last argument, true, also
  // refuses a leading '-', which is needed because the value becomes a word of its own.
  if (morvek_vcs_text_bad(reuse, 256, true))
    return morvek_vcs_refuse(out, arena, "git_commit: 'reuse_message' invalid (no leading '-', max 256, no CR/LF)");
  if (reuse) {
    morvek_vcs_word(&l, "-C");
    morvek_vcs_word(&l, reuse);
  }
  // Here the flag is false, so a leading '-' is accepted: the value is joined to its prefix and
  // git cannot take it for a separate option. An author of "-x" would become the one word
  // "--author=-x". The same holds for date and cleanup below.
  if (int rc = morvek_git_text_word(&l, args, "author", 256, false, "--author=",
                                    "git_commit: 'author' invalid (max 256 chars, no CR/LF)", arena, out))
    return rc;
  if (int rc = morvek_git_text_word(&l, args, "date", 64, false, "--date=",
                                    "git_commit: 'date' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  if (int rc = morvek_git_text_word(&l, args, "cleanup", 64, false, "--cleanup=",
                                    "git_commit: 'cleanup' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  // The message does not pass through morvek_vcs_text_bad, since line breaks are normal in a
  // commit body. It follows -m as a separate word, and git takes that word as the value even when
  // it begins with '-'.
  morvek_vcs_word(&l, "-m");
  morvek_vcs_word(&l, message);
  if (dry)
    return morvek_git_exec_dry(&l, "[dry_run] git_commit: --dry-run output below; no commit recorded.", arena, out);
  return morvek_git_exec(&l, arena, out);
}

// A ref word: the value, or HEAD when absent or empty; NULL when it begins with "-".
const char *ref_or_head(const morvek_json_value_t *args) {
  const char *ref = morvek_vcs_text(args, "ref");
  if (!ref) return "HEAD";
  return ref[0] == '-' ? nullptr : ref;
}

// Builds "checkout [options] ref -- paths". Because a ref is always named, HEAD by default, git
// takes the files from that commit and not from the index, and writes them to both the index and
// the working tree. Staged changes to those files are therefore replaced too.
int git_checkout(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  // The path is what makes this a file restore. With no path the same words would be "checkout
  // ref", which git reads as a switch to that branch or commit.
  if (!morvek_vcs_has_paths(path)) return morvek_vcs_refuse(out, arena, "git_checkout: 'path' is required");
  const char *ref = ref_or_head(args);
  // Null has one meaning here, a leading '-', because ref_or_head turns an absent ref into HEAD.
  // The ref stands before the paths, where git would still read such a word as an option.
  if (!ref) return morvek_vcs_refuse(out, arena, "git_checkout: 'ref' must not start with '-'");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "checkout");
  morvek_vcs_flag(&l, args, "force", "-f");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  morvek_vcs_flag(&l, args, "ours", "--ours");
  morvek_vcs_flag(&l, args, "theirs", "--theirs");
  morvek_vcs_word(&l, ref);
  if (int rc = morvek_git_add_paths(&l, path, "git_checkout", arena, out)) return rc;
  return morvek_git_exec(&l, arena, out);
}

// Builds "reset mode [--quiet] ref [-- paths]". The mode word comes from the table below and not
// from the argument itself, so the caller's text for mode is never placed in the command.
int git_reset(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  static const char *const s_modes[][2] = {
      {"soft", "--soft"}, {"mixed", "--mixed"}, {"hard", "--hard"}, {"merge", "--merge"}, {"keep", "--keep"}};
  const char *ref = ref_or_head(args);
  if (!ref) return morvek_vcs_refuse(out, arena, "git_reset: 'ref' must not start with '-'");
  const char *mode = morvek_json_as_string(morvek_json_object_get(args, "mode"), "mixed");
  // The starting value doubles as the answer for a mode that matches no entry. The comparison is
  // exact: "hard" gives --hard, while "Hard" matches nothing and stays --mixed.
  const char *option = "--mixed";
  for (const auto &m : s_modes)
    if (strcmp(mode, m[0]) == 0) option = m[1];
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "reset");
  morvek_vcs_word(&l, option);
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  morvek_vcs_word(&l, ref);
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  // Paths are optional here, unlike in git_checkout, and they change what the command does.
  // Without them git moves the current branch to ref; with them it leaves the branch alone and
  // resets the index entries of those paths.
  if (morvek_vcs_has_paths(paths))
    if (int rc = morvek_git_add_paths(&l, paths, "git_reset", arena, out)) return rc;
  return morvek_git_exec(&l, arena, out);
}

// One handler serves seven operations, and an absent op means push, so a call with no arguments
// stashes the current changes. Each branch reads only the arguments that fit its operation; an
// index sent with push or clear, for example, has no effect on the command.
int git_stash(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  const char *op = morvek_vcs_op(args, "push");
  // -1 stands for "no index given", and 0 is a real entry, the newest stash. The tests below
  // therefore use index >= 0 and not a plain truth test.
  int index = morvek_vcs_int(args, "index", 0, 2147483647, -1);
  char name[32];
  // The name is formatted before the index is checked, so for -1 it holds "stash@{-1}" and must
  // not be used as it is. The longest valid name, "stash@{2147483647}", is 18 characters and fits
  // the 32-byte buffer with its terminator.
  snprintf(name, sizeof name, "stash@{%d}", index);
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "stash");
  if (strcmp(op, "list") == 0 || strcmp(op, "clear") == 0) {
    morvek_vcs_word(&l, op);
  } else if (strcmp(op, "show") == 0) {
    morvek_vcs_word(&l, "show");
    // With no index the word is left out and git itself picks the newest stash; pop and apply do
    // the same.
    if (index >= 0) morvek_vcs_word(&l, name);
  } else if (strcmp(op, "pop") == 0 || strcmp(op, "apply") == 0) {
    morvek_vcs_word(&l, op);
    // apply_index is the flag that restores the staged state as well, while index above is the
    // number of the stash. The two are unrelated in spite of the similar names.
    morvek_vcs_flag(&l, args, "apply_index", "--index");
    morvek_vcs_flag(&l, args, "quiet", "--quiet");
    if (index >= 0) morvek_vcs_word(&l, name);
  } else if (strcmp(op, "drop") == 0) {
    morvek_vcs_word(&l, "drop");
    morvek_vcs_flag(&l, args, "quiet", "--quiet");
    // Drop spells out the newest entry as stash@{0} when no index was given, so the command states
    // which stash it deletes. This also overwrites the "stash@{-1}" left by the first format.
    if (index < 0) snprintf(name, sizeof name, "stash@{%d}", 0);
    morvek_vcs_word(&l, name);
  } else if (strcmp(op, "push") == 0) {
    morvek_vcs_word(&l, "push");
    morvek_vcs_flag(&l, args, "keep_index", "--keep-index");
    morvek_vcs_flag(&l, args, "staged", "--staged");
    // --all already takes in untracked files along with the ignored ones, so include_untracked is
    // looked at only when all is not set.
    if (!morvek_vcs_flag(&l, args, "all", "--all")) morvek_vcs_flag(&l, args, "include_untracked", "--include-untracked");
    if (const char *msg = morvek_vcs_text(args, "message")) {
      morvek_vcs_word(&l, "-m");
      morvek_vcs_word(&l, msg);
    }
  } else {
    // Returning here matters because the list already holds "stash", and a bare "git stash" is a
    // push. Falling through to the exec call would stash the user's changes for a mistyped op.
    return morvek_vcs_refuse(out, arena, "git_stash: unknown op '%s'", op);
  }
  return morvek_git_exec(&l, arena, out);
}

// Listing is the default and returns early. The other three operations share the checks on op and
// name, then each builds its own words and meets the others at the single exec call at the end.
int git_branch(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  const char *op = morvek_vcs_op(args, "list");
  morvek_vcs_words_t l{};
  if (strcmp(op, "list") == 0) {
    morvek_vcs_word(&l, "branch");
    // One of the two is always passed, because a plain "git branch" would show local branches
    // only. -a shows local and remote ones, -r the remote ones alone.
    morvek_vcs_word(&l, morvek_vcs_bool(args, "remotes") ? "-r" : "-a");
    morvek_vcs_flag(&l, args, "verbose", "--verbose");
    morvek_vcs_flag(&l, args, "show_current", "--show-current");
    // The three commit filters are joined to their option in one word, as in "--merged=main", so
    // the value cannot be read as an option or as a branch name to create.
    if (int rc = morvek_git_text_word(&l, args, "merged", 256, false, "--merged=",
                                      "git_branch: 'merged' invalid (max 256, no CR/LF)", arena, out))
      return rc;
    if (int rc = morvek_git_text_word(&l, args, "no_merged", 256, false, "--no-merged=",
                                      "git_branch: 'no_merged' invalid (max 256, no CR/LF)", arena, out))
      return rc;
    if (int rc = morvek_git_text_word(&l, args, "contains", 256, false, "--contains=",
                                      "git_branch: 'contains' invalid (max 256, no CR/LF)", arena, out))
      return rc;
    return morvek_git_exec(&l, arena, out);
  }
  // An unknown op is refused before the name is looked at. That also lets the last else below
  // stand for delete without testing del again, so a new operation must get its own branch ahead
  // of it.
  bool create = strcmp(op, "create") == 0, sw = strcmp(op, "switch") == 0, del = strcmp(op, "delete") == 0;
  if (!create && !sw && !del) return morvek_vcs_refuse(out, arena, "git_branch: unknown op '%s'", op);
  const char *name = morvek_vcs_text(args, "name");
  if (!name) return morvek_vcs_refuse(out, arena, "git_branch: 'name' required for %s", op);
  // The name is passed as a word of its own, before any "--", so git would read a leading '-' as
  // an option.
  if (name[0] == '-') return morvek_vcs_refuse(out, arena, "git_branch: 'name' must not start with '-'");
  if (create) {
    morvek_vcs_word(&l, "branch");
    morvek_vcs_flag(&l, args, "force", "-f");
    morvek_vcs_word(&l, name);
    // The null prefix makes the value a bare word after the name: name "topic" with start_point
    // "v1" gives "branch topic v1". As a bare word it may not begin with '-', hence true. Without
    // it git starts the branch at HEAD. With force, an existing branch of that name is moved to
    // the start point.
    if (int rc = morvek_git_text_word(&l, args, "start_point", 256, true, nullptr,
                                      "git_branch: 'start_point' invalid (no leading '-', max 256, no CR/LF)", arena,
                                      out))
      return rc;
  } else if (sw) {
    // "--" makes git read the name only as a revision: without it a name
    // that matches no branch but a file would restore that file.
    morvek_vcs_word(&l, "checkout");
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, "--");
  } else {
    morvek_vcs_word(&l, "branch");
    // With -d git refuses to delete a branch whose commits are not merged; -D deletes it
    // regardless. The same force argument means -f in the create branch above.
    morvek_vcs_word(&l, morvek_vcs_bool(args, "force") ? "-D" : "-d");
    morvek_vcs_word(&l, name);
  }
  return morvek_git_exec(&l, arena, out);
}

// List returns early, then delete, and what remains is create. The kind of tag follows from the
// arguments: sign gives a signed tag, file or message an annotated one, and none of these a
// lightweight tag that is just a name for a commit.
int git_tag(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
            morvek_tool_output_t *out, void *) {
  static const char *const s_filters[][2] = {{"contains", "--contains="}, {"merged", "--merged="},
                                             {"no_merged", "--no-merged="}, {"points_at", "--points-at="},
                                             {"sort", "--sort="}};
  // name and file are checked before op is known, so a leading '-' in either is refused even for
  // an operation that does not use it.
  const char *name = morvek_vcs_text(args, "name");
  const char *file = morvek_vcs_text(args, "file");
  if (name && name[0] == '-')
    return morvek_vcs_refuse(out, arena, "git_tag: name starting with '-' rejected (option injection)");
  if (file && file[0] == '-')
    return morvek_vcs_refuse(out, arena, "git_tag: file starting with '-' rejected (option injection)");
  const char *op = morvek_vcs_op(args, "list");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "tag");
  if (strcmp(op, "list") == 0) {
    morvek_vcs_word(&l, "--list");
    // 0 stands for "not given", as the lowest accepted value is 1. The number must be joined to
    // -n, since its value is optional in git and a separate word would be taken as a pattern: 3
    // gives "-n3".
    int n = morvek_vcs_int(args, "n", 1, 2147483647, 0);
    // Declared outside the if so that the text is still in scope when the command runs at the end
    // of this branch.
    char nword[32];
    if (n > 0) {
      snprintf(nword, sizeof nword, "-n%d", n);
      morvek_vcs_word(&l, nword);
    }
    for (const auto &f : s_filters) {
      // The message is built for each filter in turn, before it is known whether the value is bad,
      // so that it can name the key, as in "git_tag: 'sort' invalid". A failed allocation gives
      // null, and the fixed text is used in its place.
      const char *msg = morvek_arena_printf(arena, "git_tag: '%s' invalid (max 256, no CR/LF)", f[0]);
      if (int rc = morvek_git_text_word(&l, args, f[0], 256, false, f[1], msg ? msg : "git_tag: invalid filter",
                                        arena, out))
        return rc;
    }
    return morvek_git_exec(&l, arena, out);
  }
  bool create = strcmp(op, "create") == 0, del = strcmp(op, "delete") == 0;
  if (!create && !del) return morvek_vcs_refuse(out, arena, "git_tag: unknown op '%s'", op);
  if (!name) return morvek_vcs_refuse(out, arena, "git_tag: 'name' required for %s", op);
  // Delete uses the name alone; force, message and the other create arguments are not read.
  if (del) {
    morvek_vcs_word(&l, "-d");
    morvek_vcs_word(&l, name);
    return morvek_git_exec(&l, arena, out);
  }
  const char *message = morvek_vcs_text(args, "message");
  morvek_vcs_flag(&l, args, "force", "-f");
  // Signing is tested first because -s already creates a tag object and needs no -a. In this
  // branch as in the next one, file wins over message when both are sent, so -F and -m do not
  // appear together.
  if (morvek_vcs_bool(args, "sign")) {
    morvek_vcs_word(&l, "-s");
    morvek_vcs_word(&l, name);
    if (file) {
      morvek_vcs_word(&l, "-F");
      morvek_vcs_word(&l, file);
    } else if (message) {
      morvek_vcs_word(&l, "-m");
      morvek_vcs_word(&l, message);
    }
  } else if (file) {
    // -a is not needed here because git treats -F as a request for an annotated tag.
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, "-F");
    morvek_vcs_word(&l, file);
  } else if (message) {
    morvek_vcs_word(&l, "-a");
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, "-m");
    morvek_vcs_word(&l, message);
  } else {
    morvek_vcs_word(&l, name);
  }
  // The commit must come after the name, because git tag reads its first bare word as the tag and
  // the second as the object to tag. When it is absent git tags HEAD.
  if (int rc = morvek_git_text_word(&l, args, "commit", 256, true, nullptr,
                                    "git_tag: 'commit' invalid (no leading '-', max 256, no CR/LF)", arena, out))
    return rc;
  return morvek_git_exec(&l, arena, out);
}

// Works in two modes: finishing or giving up a merge that is already under way, and starting a new
// one. The first mode returns before the branch is asked for.
int git_merge(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  // These are passed on as they come. Contradictory pairs such as no_ff with ff_only are not
  // sorted out here but left for git to judge.
  static const char *const s_flags[][2] = {
      {"no_commit", "--no-commit"}, {"squash", "--squash"},   {"no_ff", "--no-ff"},
      {"ff_only", "--ff-only"},     {"edit", "--edit"},       {"signoff", "--signoff"},
      {"autostash", "--autostash"}, {"allow_unrelated_histories", "--allow-unrelated-histories"},
      {"no_stat", "--no-stat"},     {"verbose", "--verbose"}, {"quiet", "--quiet"}};
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "merge");
  // The || stops at the first flag that is set, so just one word is added, with abort ahead of
  // continue and continue ahead of quit. The command goes out at once because git accepts no
  // branch or further arguments with these.
  if (morvek_vcs_flag(&l, args, "abort", "--abort") || morvek_vcs_flag(&l, args, "continue", "--continue") ||
      morvek_vcs_flag(&l, args, "quit", "--quit"))
    return morvek_git_exec(&l, arena, out);
  const char *branch = morvek_vcs_text(args, "branch");
  if (!branch) return morvek_vcs_refuse(out, arena, "git_merge: 'branch' is required");
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  const char *message = morvek_vcs_text(args, "message");
  // Stricter than git_commit: a merge message must be a single line of at most 1024 characters and
  // may not begin with '-'. A null message passes, and git then writes its default one.
  if (morvek_vcs_text_bad(message, 1024, true))
    return morvek_vcs_refuse(out, arena, "git_merge: 'message' invalid (no leading '-', max 1024, no CR/LF)");
  if (message) {
    morvek_vcs_word(&l, "-m");
    morvek_vcs_word(&l, message);
  }
  if (int rc = morvek_git_text_word(&l, args, "strategy", 64, false, "--strategy=",
                                    "git_merge: 'strategy' invalid (max 64 chars, no CR/LF)", arena, out))
    return rc;
  if (int rc = morvek_git_text_word(&l, args, "strategy_option", 256, false, "--strategy-option=",
                                    "git_merge: 'strategy_option' invalid (max 256, no CR/LF)", arena, out))
    return rc;
  morvek_vcs_word(&l, branch);
  return morvek_git_exec(&l, arena, out);
}

// Accepts one path as a plain string or several as an array. desc is pasted between string
// literals, so it must itself be a literal, and nothing escapes it: a quote or backslash in it has
// to be written in JSON form already.
#define PATHS_SCHEMA(desc) \
  "{\"oneOf\":[{\"type\":\"string\"},{\"type\":\"array\",\"items\":{\"type\":\"string\"}}],\"description\":\"" desc "\"}"
#define BOOL(desc) "{\"type\":\"boolean\",\"description\":\"" desc "\"}"
#define STR(desc) "{\"type\":\"string\",\"description\":\"" desc "\"}"

// Each schema is a single string made by joining adjacent literals. The first property has no
// comma and each later one brings its own in front, so moving the first property means moving a
// comma as well. The fields are positional and must follow the order in morvek_tool_def_t. Six
// entries carry a morvek_git_check_ function; git_add and git_commit have nullptr in that place. A
// new argument must be added both here and in its handler, as the schemas allow no other
// properties.
const morvek_tool_def_t s_records[] = {
    {"git_add", "Stage file changes for commit.",
     "{\"type\":\"object\",\"properties\":{"
     "\"paths\":" PATHS_SCHEMA("Paths to stage (after --); required unless update, all or renormalize is set")
     ",\"verbose\":" BOOL("--verbose") ",\"dry_run\":" BOOL("Show what would be staged (--dry-run)")
     ",\"force\":" BOOL("Add ignored files (--force)") ",\"intent_to_add\":" BOOL("Record only the intent (--intent-to-add)")
     ",\"renormalize\":" BOOL("Renormalize tracked files (--renormalize --update); paths are not passed")
     ",\"update\":" BOOL("Stage tracked files only (--update); paths are not passed")
     ",\"all\":" BOOL("Stage everything (--all); paths are not passed") "},\"additionalProperties\":false}",
     git_add, 1, 0, 0, nullptr, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"git_commit", "Create a git commit from staged changes.",
     "{\"type\":\"object\",\"properties\":{"
     "\"message\":" STR("Commit message (-m)") ",\"dry_run\":" BOOL("--dry-run") ",\"amend\":" BOOL("--amend")
     ",\"all\":" BOOL("Commit all tracked changes (--all)") ",\"signoff\":" BOOL("--signoff")
     ",\"no_verify\":" BOOL("Skip hooks (--no-verify)") ",\"allow_empty\":" BOOL("--allow-empty")
     ",\"quiet\":" BOOL("--quiet")
     ",\"reuse_message\":" STR("Reuse a commit's message (-C). Max 256 chars, no leading '-', no CR/LF.")
     ",\"author\":" STR("--author value. Max 256 chars, no CR/LF.") ",\"date\":" STR("--date value. Max 64 chars, no CR/LF.")
     ",\"cleanup\":" STR("--cleanup mode. Max 64 chars, no CR/LF.")
     "},\"required\":[\"message\"],\"additionalProperties\":false}",
     git_commit, 1, 0, 0, nullptr, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"git_checkout", "Restore working tree files from a ref (file restore only, not branch switch).",
     "{\"type\":\"object\",\"properties\":{"
     "\"path\":" PATHS_SCHEMA("Files to restore (after --)") ",\"ref\":" STR("Ref to restore from (default HEAD); no leading '-'")
     ",\"force\":" BOOL("-f") ",\"ours\":" BOOL("--ours") ",\"theirs\":" BOOL("--theirs") ",\"quiet\":" BOOL("--quiet")
     "},\"required\":[\"path\"],\"additionalProperties\":false}",
     git_checkout, 1, 0, 1, morvek_git_check_checkout, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"git_reset", "Reset current HEAD to a ref. --hard discards working tree changes. Requires user approval; always denied in PLAN mode.",
     "{\"type\":\"object\",\"properties\":{"
     "\"ref\":" STR("Ref to reset to (default HEAD); no leading '-'")
     ",\"mode\":{\"type\":\"string\",\"enum\":[\"soft\",\"mixed\",\"hard\",\"merge\",\"keep\"],\"default\":\"mixed\",\"description\":\"Reset mode\"}"
     ",\"quiet\":" BOOL("--quiet") ",\"paths\":" PATHS_SCHEMA("Paths to unstage: performs git reset HEAD -- paths")
     "},\"additionalProperties\":false}",
     git_reset, 1, 0, 1, morvek_git_check_reset, nullptr, 0, 2, nullptr, 0, 0, "edit", 0},
    {"git_stash", "Stash and restore uncommitted changes. list/show are read-only; push/pop/apply/drop/clear require user approval.",
     "{\"type\":\"object\",\"properties\":{"
     "\"op\":{\"type\":\"string\",\"enum\":[\"push\",\"pop\",\"apply\",\"list\",\"show\",\"drop\",\"clear\"],\"default\":\"push\",\"description\":\"Stash operation\"}"
     ",\"message\":" STR("Message for push (-m)")
     ",\"index\":{\"type\":\"integer\",\"default\":-1,\"description\":\"Stash index (stash@{N}); -1 = latest\"}"
     ",\"include_untracked\":" BOOL("--include-untracked") ",\"keep_index\":" BOOL("--keep-index")
     ",\"staged\":" BOOL("--staged") ",\"all\":" BOOL("--all") ",\"apply_index\":" BOOL("Restore the index too (--index)")
     ",\"quiet\":" BOOL("--quiet") "},\"additionalProperties\":false}",
     git_stash, 1, 1, 0, morvek_git_check_stash, nullptr, 0, 1, nullptr, 0, 0, "git", 0},
    {"git_branch", "List, create, switch, or delete git branches.",
     "{\"type\":\"object\",\"properties\":{"
     "\"op\":{\"type\":\"string\",\"enum\":[\"list\",\"create\",\"switch\",\"delete\"],\"default\":\"list\",\"description\":\"Branch operation\"}"
     ",\"name\":" STR("Branch name (create, switch, delete); no leading '-'")
     ",\"start_point\":" STR("Start point for create. Max 256, no leading '-'.")
     ",\"merged\":" STR("--merged value. Max 256.") ",\"no_merged\":" STR("--no-merged value. Max 256.")
     ",\"contains\":" STR("--contains value. Max 256.") ",\"force\":" BOOL("-f for create, -D for delete")
     ",\"remotes\":" BOOL("List remote branches (-r) instead of all (-a)") ",\"verbose\":" BOOL("--verbose")
     ",\"show_current\":" BOOL("--show-current") "},\"additionalProperties\":false}",
     git_branch, 1, 1, 0, morvek_git_check_branch, nullptr, 0, 1, nullptr, 0, 0, "git", 0},
    {"git_tag",
     "List, create, or delete git tags.  'create' with a message produces an annotated tag (-a -m); without it, a "
     "lightweight tag.  Write ops require user approval and are denied in PLAN mode.",
     "{\"type\":\"object\",\"properties\":{"
     "\"op\":{\"type\":\"string\",\"enum\":[\"list\",\"create\",\"delete\"],\"default\":\"list\",\"description\":\"Tag operation\"}"
     ",\"name\":" STR("Tag name; no leading '-'") ",\"commit\":" STR("Commit to tag. Max 256, no leading '-'.")
     ",\"message\":" STR("Annotation message (-m)") ",\"file\":" STR("Read the message from this file (-F); no leading '-'")
     ",\"contains\":" STR("--contains value. Max 256.") ",\"merged\":" STR("--merged value. Max 256.")
     ",\"no_merged\":" STR("--no-merged value. Max 256.") ",\"points_at\":" STR("--points-at value. Max 256.")
     ",\"sort\":" STR("--sort key. Max 256.") ",\"force\":" BOOL("-f") ",\"sign\":" BOOL("GPG-sign (-s)")
     ",\"n\":{\"type\":\"integer\",\"description\":\"Annotation lines to list (-nN)\"}"
     "},\"additionalProperties\":false}",
     git_tag, 1, 1, 0, morvek_git_check_tag, nullptr, 0, 1, nullptr, 0, 0, "git", 0},
    {"git_merge",
     "Merge a branch into the current branch. Merging into main/master requires confirmation even in bypass mode. "
     "Option injection (branch starting with '-') and refspec syntax (containing ':') are always denied. Requires "
     "user approval.",
     "{\"type\":\"object\",\"properties\":{"
     "\"branch\":" STR("Branch to merge; no leading '-', no ':'") ",\"message\":" STR("Merge message (-m). Max 1024, no leading '-'.")
     ",\"strategy\":" STR("--strategy. Max 64 chars.") ",\"strategy_option\":" STR("--strategy-option. Max 256.")
     ",\"no_commit\":" BOOL("--no-commit") ",\"squash\":" BOOL("--squash") ",\"no_ff\":" BOOL("--no-ff")
     ",\"ff_only\":" BOOL("--ff-only") ",\"abort\":" BOOL("--abort") ",\"continue\":" BOOL("--continue")
     ",\"quit\":" BOOL("--quit") ",\"edit\":" BOOL("--edit") ",\"signoff\":" BOOL("--signoff")
     ",\"autostash\":" BOOL("--autostash") ",\"allow_unrelated_histories\":" BOOL("--allow-unrelated-histories")
     ",\"no_stat\":" BOOL("--no-stat") ",\"verbose\":" BOOL("--verbose") ",\"quiet\":" BOOL("--quiet")
     "},\"additionalProperties\":false}",
     git_merge, 1, 0, 1, morvek_git_check_merge, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
};

}  // namespace

// Hands out the static table itself, so the caller has nothing to free. The count comes from the
// array's size and follows when an entry is added. count is written without a test and must not be
// null.
const morvek_tool_def_t *morvek_git_change_records(size_t *count) {
  *count = sizeof s_records / sizeof s_records[0];
  return s_records;
}
