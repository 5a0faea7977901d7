// The git tools that reach other repositories: fetch, push and remote. Their
// classifiers keep remotes to plain names and refspec syntax out of pushes;
// the handlers build the word lists. A dry run of a remote edit runs nothing.
#include <stdio.h>
#include <string.h>

#include "tools/framework/toolout.h"
#include "tools/vcs/vcs.h"

namespace {

// Supplies the remote word for both git_fetch and git_push. A null from morvek_vcs_text selects
// "origin", so the command names its remote outright instead of leaving the choice to git's branch
// configuration.
const char *remote_or_origin(const morvek_json_value_t *args) {
  const char *r = morvek_vcs_text(args, "remote");
  return r ? r : "origin";
}

// Builds the words in order: subcommand, options, then the remote as the one positional argument.
// The remote's characters are not checked here; that rule sits in morvek_git_check_fetch, which
// s_records pairs with this handler.
int git_fetch(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  // Each row maps a JSON key to the git option it turns on. A new plain switch needs a row here
  // and a property in the git_fetch schema, which forbids additional properties.
  static const char *const s_flags[][2] = {
      {"all", "--all"},         {"prune", "--prune"},       {"prune_tags", "--prune-tags"},
      {"tags", "--tags"},       {"no_tags", "--no-tags"},   {"force", "--force"},
      {"set_upstream", "--set-upstream"}, {"unshallow", "--unshallow"}, {"verbose", "--verbose"},
      {"quiet", "--quiet"}};
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "fetch");
  bool dry = morvek_vcs_flag(&l, args, "dry_run", "--dry-run");
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  int depth = morvek_vcs_int(args, "depth", 1, 2147483647, 0);
  // A depth of 0 means unset and adds no word. The largest value gives "--depth=2147483647", 18
  // characters plus the terminator, so 32 bytes are enough. The buffer is declared outside the if
  // block so that it is still alive when the list is run.
  char dword[32];
  if (depth > 0) {
    snprintf(dword, sizeof dword, "--depth=%d", depth);
    morvek_vcs_word(&l, dword);
  }
  // git fetch --all takes no repository argument, so the remote is left out with it.
  // morvek_git_check_fetch skips its remote check under the same condition; change the two
  // together.
  if (!morvek_vcs_bool(args, "all")) morvek_vcs_word(&l, remote_or_origin(args));
  if (dry)
    return morvek_git_exec_dry(&l, "[dry_run] git_fetch: --dry-run output below; no local refs updated.", arena, out);
  return morvek_git_exec(&l, arena, out);
}

// Options go first, then the remote, then the branch, because git push reads its first positional
// argument as the repository and the next as a refspec. Refspec syntax is judged in
// morvek_git_check_push, not here.
int git_push(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "push");
  bool dry = morvek_vcs_flag(&l, args, "dry_run", "--dry-run");
  // --force wins when both are requested: the lease option is looked at only if force was not set,
  // so the two never appear in one command.
  if (!morvek_vcs_flag(&l, args, "force", "--force")) morvek_vcs_flag(&l, args, "force_with_lease", "--force-with-lease");
  morvek_vcs_flag(&l, args, "force_if_includes", "--force-if-includes");
  morvek_vcs_flag(&l, args, "set_upstream", "--set-upstream");
  // tags and all are kept out of the table below because their results decide further down whether
  // the branch is passed.
  bool tags = morvek_vcs_flag(&l, args, "tags", "--tags");
  bool all = morvek_vcs_flag(&l, args, "all", "--all");
  static const char *const s_flags[][2] = {{"prune", "--prune"},   {"follow_tags", "--follow-tags"},
                                           {"atomic", "--atomic"}, {"no_verify", "--no-verify"},
                                           {"verbose", "--verbose"}, {"quiet", "--quiet"}};
  for (const auto &f : s_flags) morvek_vcs_flag(&l, args, f[0], f[1]);
  // The value is glued to "--signed=", so a leading '-' cannot turn it into an option of its own,
  // and the dash check is switched off. A non-zero rc means the output text is already set, so it
  // is returned as it stands.
  if (int rc = morvek_git_text_word(&l, args, "signed", 32, false, "--signed=",
                                    "git_push: 'signed' invalid (max 32 chars, no CR/LF)", arena, out))
    return rc;
  morvek_vcs_word(&l, remote_or_origin(args));
  const char *branch = morvek_vcs_text(args, "branch");
  // git push --all cannot be combined with refspecs, and this tool drops the branch for --tags
  // too, as the schema tells the caller.
  if (branch && !tags && !all) morvek_vcs_word(&l, branch);
  if (dry)
    return morvek_git_exec_dry(&l, "[dry_run] git_push: --dry-run output below; no refs updated on remote.", arena,
                               out);
  return morvek_git_exec(&l, arena, out);
}

// Checks the text arguments, then lets op pick the subcommand and the words it needs. Branches
// that change the configuration set writes, which matters only for a dry run; everything not
// returned earlier ends in the shared morvek_git_exec call.
int git_remote(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  static const struct {
    const char *key;
    size_t limit;
    const char *message;
  } s_values[] = {{"name", 256, "git_remote: 'name' invalid (no leading '-', max 256, no CR/LF)"},
                  {"url", 1024, "git_remote: 'url' invalid (no leading '-', max 1024, no CR/LF)"},
                  {"new_name", 256, "git_remote: 'new_name' invalid (no leading '-', max 256, no CR/LF)"}};
  // Runs before op is read, so a malformed url is refused even for an operation that would not use
  // it, such as list. These values become separate words, hence the ban on a leading '-', which
  // git would take for an option.
  for (const auto &v : s_values)
    if (morvek_vcs_text_bad(morvek_vcs_text(args, v.key), v.limit, true))
      return morvek_vcs_refuse(out, arena, "%s", v.message);
  const char *op = morvek_json_as_string(morvek_json_object_get(args, "op"), "list");
  const char *name = morvek_vcs_text(args, "name");
  const char *url = morvek_vcs_text(args, "url");
  const char *new_name = morvek_vcs_text(args, "new_name");
  bool dry = morvek_tools_args_dry_run(args);
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "remote");
  // Set by add, remove, rename and set_url, which have no dry run of their own in git. A new
  // writing operation must set it too, or dry_run=true would run it for real.
  bool writes = false;
  if (strcmp(op, "list") == 0) {
    morvek_vcs_word(&l, "-v");
  } else if (strcmp(op, "get_url") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for get_url");
    morvek_vcs_word(&l, "get-url");
    morvek_vcs_flag(&l, args, "push", "--push");
    morvek_vcs_flag(&l, args, "all", "--all");
    morvek_vcs_word(&l, name);
  } else if (strcmp(op, "show") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for show");
    morvek_vcs_word(&l, "show");
    morvek_vcs_word(&l, name);
  } else if (strcmp(op, "add") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for add");
    if (!url) return morvek_vcs_refuse(out, arena, "git_remote: 'url' required for add");
    morvek_vcs_word(&l, "add");
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, url);
    writes = true;
  } else if (strcmp(op, "remove") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for remove");
    morvek_vcs_word(&l, "remove");
    morvek_vcs_word(&l, name);
    writes = true;
  } else if (strcmp(op, "rename") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' (old) required for rename");
    if (!new_name) return morvek_vcs_refuse(out, arena, "git_remote: 'new_name' required for rename");
    morvek_vcs_word(&l, "rename");
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, new_name);
    writes = true;
  } else if (strcmp(op, "prune") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for prune");
    morvek_vcs_word(&l, "prune");
    // git remote prune has its own --dry-run, so git is started and reports what it would prune.
    // That is why this branch returns through morvek_git_exec_dry and leaves writes false.
    morvek_vcs_flag(&l, args, "dry_run", "--dry-run");
    morvek_vcs_word(&l, name);
    if (dry)
      return morvek_git_exec_dry(&l, "[dry_run] git_remote prune: --dry-run output below; no refs pruned.", arena,
                                 out);
  } else if (strcmp(op, "set_url") == 0) {
    if (!name) return morvek_vcs_refuse(out, arena, "git_remote: 'name' required for set_url");
    if (!url) return morvek_vcs_refuse(out, arena, "git_remote: 'url' required for set_url");
    morvek_vcs_word(&l, "set-url");
    morvek_vcs_flag(&l, args, "push", "--push");
    morvek_vcs_word(&l, name);
    morvek_vcs_word(&l, url);
    writes = true;
  } else {
    // morvek_git_check_remote does not reject unknown operations, it only treats them as writes,
    // so the refusal happens here before git is started.
    return morvek_vcs_refuse(out, arena, "git_remote: unknown op '%s'", op);
  }
  // The word list is complete by now, so missing arguments have been refused even in a dry run.
  // Only the operation is echoed: for add the text reads "would run 'git remote add'", without
  // name or url. Read operations ignore dry_run and run normally.
  if (writes && dry) {
    const char *t = morvek_arena_printf(
        arena, "[dry_run] git_remote %s: would run 'git remote %s'. Run without dry_run=true to apply.", op, op);
    out->text = t ? t : "out of memory";
    return t ? 0 : -1;
  }
  return morvek_git_exec(&l, arena, out);
}

// Both macros rely on adjacent literals being joined, so desc must be a string literal. It lands
// inside a JSON string, so a double quote or backslash in it needs JSON escaping as well.
#define BOOL(desc) "{\"type\":\"boolean\",\"description\":\"" desc "\"}"
#define STR(desc) "{\"type\":\"string\",\"description\":\"" desc "\"}"

// Initialised by position, so the values must follow the field order of morvek_tool_def_t. Each
// name must also appear in s_git_order in git_run.cpp, because registration looks records up by
// name from that list. Limits quoted in the schemas repeat those the handlers enforce and have to
// be changed with them.
const morvek_tool_def_t s_records[] = {
    {"git_fetch", "Fetch from a remote. Arbitrary URL remotes are denied; named remotes require user approval.",
     "{\"type\":\"object\",\"properties\":{"
     "\"remote\":{\"type\":\"string\",\"minLength\":1,\"description\":\"Remote name (default origin); letters, digits, '-', '.', '_' only\"}"
     ",\"dry_run\":" BOOL("--dry-run") ",\"all\":" BOOL("Fetch all remotes (--all); remote is not passed")
     ",\"prune\":" BOOL("--prune") ",\"prune_tags\":" BOOL("--prune-tags") ",\"tags\":" BOOL("--tags")
     ",\"no_tags\":" BOOL("--no-tags") ",\"force\":" BOOL("--force (asks even in bypass mode)")
     ",\"set_upstream\":" BOOL("--set-upstream") ",\"unshallow\":" BOOL("--unshallow")
     ",\"verbose\":" BOOL("--verbose") ",\"quiet\":" BOOL("--quiet")
     ",\"depth\":{\"type\":\"integer\",\"description\":\"--depth; 0 = unset\"}"
     "},\"additionalProperties\":false}",
     git_fetch, 1, 1, 0, morvek_git_check_fetch, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"git_push",
     "Push commits to a remote. --force to main/master is always denied; --force to other branches requires "
     "confirmation even in bypass mode; main/master target always requires confirmation even in bypass mode; "
     "--force-with-lease and normal push require user approval (BYPASS overrides).",
     "{\"type\":\"object\",\"properties\":{"
     "\"remote\":{\"type\":\"string\",\"minLength\":1,\"description\":\"Remote name (default origin)\"}"
     ",\"branch\":" STR("Branch to push; no refspec syntax (':', leading '+', '@{')")
     ",\"dry_run\":" BOOL("--dry-run") ",\"force\":" BOOL("--force") ",\"force_with_lease\":" BOOL("--force-with-lease")
     ",\"force_if_includes\":" BOOL("--force-if-includes") ",\"set_upstream\":" BOOL("--set-upstream")
     ",\"tags\":" BOOL("--tags (branch not passed)") ",\"all\":" BOOL("--all (branch not passed)")
     ",\"prune\":" BOOL("--prune") ",\"follow_tags\":" BOOL("--follow-tags") ",\"atomic\":" BOOL("--atomic")
     ",\"no_verify\":" BOOL("--no-verify") ",\"verbose\":" BOOL("--verbose") ",\"quiet\":" BOOL("--quiet")
     ",\"signed\":" STR("--signed value. Max 32 chars, no CR/LF.") "},\"additionalProperties\":false}",
     git_push, 1, 0, 1, morvek_git_check_push, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"git_remote",
     "List, query, add, or remove git remotes.  Read ops (list, get_url, show) are Plan-mode safe; write ops (add, "
     "remove, rename, prune, set_url) require user approval and are denied in PLAN mode.",
     "{\"type\":\"object\",\"properties\":{"
     "\"op\":{\"type\":\"string\",\"enum\":[\"list\",\"get_url\",\"show\",\"add\",\"remove\",\"rename\",\"prune\",\"set_url\"],\"default\":\"list\",\"description\":\"Remote operation\"}"
     ",\"name\":" STR("Remote name. Max 256, no leading '-', no CR/LF.")
     ",\"url\":" STR("Remote URL. Max 1024, no leading '-', no CR/LF.")
     ",\"new_name\":" STR("New name for rename. Max 256, no leading '-'.")
     ",\"push\":" BOOL("Push URL (--push)") ",\"all\":" BOOL("All URLs (--all)")
     ",\"dry_run\":" BOOL("prune: --dry-run; add/remove/rename/set_url: run nothing") "},\"additionalProperties\":false}",
     git_remote, 1, 1, 0, morvek_git_check_remote, nullptr, 0, 1, nullptr, 0, 0, "git", 0},
};

}  // namespace

// Hands out the static table itself, so callers must not free it and may keep pointers into it.
// The count is taken from the array and follows when a record is added.
const morvek_tool_def_t *morvek_git_remote_records(size_t *count) {
  *count = sizeof s_records / sizeof s_records[0];
  return s_records;
}
