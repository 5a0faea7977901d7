// The one way the git tools start git: fixed leading words, a scrubbed
// environment, stdin from /dev/null, a deadline and an output cap, no shell.
// Also the permission classifiers the dispatcher asks before a git handler
// runs, the helpers the handlers share, and the family's registration.
// A word list that does not fit is refused whole, never cut.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/proc/proc.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"
#include "tools/vcs/vcs.h"

namespace {

// These stand before the subcommand because --no-pager and -c are options of git itself. The
// initialiser has to fill the array: a larger MORVEK_GIT_FIXED_WORDS would leave null entries, and
// the first null ends the argument list.
const char *const s_git_fixed[MORVEK_GIT_FIXED_WORDS] = {"git", "--no-pager", "-c", "color.ui=never", "-c",
                                                         "core.pager=cat"};
// Keeps git from prompting on a terminal for credentials, from taking locks it can do without, and
// from translating its messages. The "+ 4" in morvek_git_child_env counts these three entries plus
// the terminator.
const char *const s_git_env_fixed[] = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"};
// The '=' belongs to each prefix, so "LANG=" drops LANG but leaves LANGUAGE alone. LANG has no
// fixed replacement because LC_ALL overrides it.
const char *const s_git_env_replaced[] = {"GIT_TERMINAL_PROMPT=", "GIT_OPTIONAL_LOCKS=", "LC_ALL=", "LANG="};

bool replaced(const char *entry) {
  for (const char *p : s_git_env_replaced)
    if (strncmp(entry, p, strlen(p)) == 0) return true;
  return false;
}

bool plan_mode(const morvek_harness_config_t *cfg) { return cfg && cfg->permission_mode == MORVEK_PERM_PLAN; }

// Rules that refuse writing operations in plan mode and ask otherwise; an
// unknown mode (no harness) asks.
int ask_unless_plan(const morvek_harness_config_t *cfg) {
  return plan_mode(cfg) ? MORVEK_TOOLS_DENY : MORVEK_TOOLS_ASK;
}

// Accepts ASCII letters, digits, '-', '.' and '_'; "host:repo" fails at the colon and "../repo" at
// the slash. An empty string passes because the loop never runs, and so does a leading '-', which
// callers test for separately.
bool plain_remote_name(const char *s) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
              *p == '.' || *p == '_';
    if (!ok) return false;
  }
  return true;
}

// The null fallback lets the classifiers tell a key without a string from an empty string;
// morvek_git_check_push treats the two differently.
const char *given(const morvek_json_value_t *args, const char *key) {
  return morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
}

// The current branch's first line, through git itself with the runner's
// environment: 1 with the name, 0 for no output, a failed start or the
// deadline.
int current_branch(char *name, size_t size) {
  // Classifiers are handed no arena, so this uses one of its own and frees it at the single exit
  // below. The name is copied into the caller's buffer before that.
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  char **env = morvek_git_child_env(arena);
  int found = 0;
  if (env) {
    // On a detached HEAD this prints "HEAD", which is not a protected name, so a merge there asks
    // in the ordinary way.
    const char *argv[] = {"git", "rev-parse", "--abbrev-ref", "HEAD", nullptr};
    morvek_spawn_opts_t so{};
    so.stderr_mode = MORVEK_STDERR_NULL;
    so.env = env;
    morvek_proc_t *proc = nullptr;
    if (morvek_sys_spawn("git", const_cast<char *const *>(argv), true, &so, &proc) == 0 && proc) {
      char buf[256];
      uint64_t len = 0;
      int code = -1;
      morvek_collect_opts_t co{};
      // One byte is held back for the terminator written at buf[len]. Truncated output is accepted
      // below because only the first line is used.
      co.capacity = sizeof buf - 1;
      co.timeout_ms = MORVEK_GIT_TIMEOUT_MS;
      int st = morvek_sys_proc_collect(proc, &co, buf, &len, &code);
      if ((st == MORVEK_PROC_FINISHED || st == MORVEK_PROC_TRUNCATED) && len > 0) {
        buf[len] = '\0';
        char *nl = strchr(buf, '\n');
        if (nl) *nl = '\0';
        snprintf(name, size, "%s", buf);
        found = 1;
      }
    }
  }
  morvek_arena_free(arena);
  return found;
}

}  // namespace

// ---- Runner -------------------------------------------------------------------------

char **morvek_git_child_env(morvek_arena_t *arena) {
  char **base = morvek_bash_child_env(arena, nullptr);
  if (!base) return nullptr;
  size_t n = 0;
  while (base[n]) n++;
  // Sized for the case where nothing is dropped: a base of 10 entries gets 14 slots, for 3 fixed
  // entries, up to 10 kept ones and the null.
  char **env = static_cast<char **>(morvek_arena_alloc(arena, (n + 4) * sizeof(char *)));
  if (!env) return nullptr;
  size_t k = 0;
  for (const char *e : s_git_env_fixed) env[k++] = const_cast<char *>(e);
  for (size_t i = 0; i < n; i++)
    if (!replaced(base[i])) env[k++] = base[i];
  env[k] = nullptr;
  return env;
}

// Runs git with the null-terminated words after the fixed ones; a null list counts as no words.
// Too many words or no memory give -1 with the reason in out_text before anything is started.
// Otherwise the result of morvek_vcs_spawn is passed on unchanged.
int morvek_git_run(const char *const *words, int timeout_ms, morvek_arena_t *arena, const char **out_text) {
  *out_text = "";
  size_t count = 0;
  while (words && words[count]) count++;
  // Has to come before the copy, since argv is a stack array with room for exactly the fixed
  // words, this many more and the null.
  if (count > MORVEK_GIT_WORDS_MAX) {
    *out_text = "git: too many arguments (max 89)";
    return -1;
  }
  const char *argv[MORVEK_GIT_FIXED_WORDS + MORVEK_GIT_WORDS_MAX + 1];
  for (int i = 0; i < MORVEK_GIT_FIXED_WORDS; i++) argv[i] = s_git_fixed[i];
  for (size_t i = 0; i < count; i++) argv[MORVEK_GIT_FIXED_WORDS + i] = words[i];
  argv[MORVEK_GIT_FIXED_WORDS + count] = nullptr;

  char **env = morvek_git_child_env(arena);
  if (!env) {
    *out_text = "out of memory";
    return -1;
  }
  return morvek_vcs_spawn("git", argv, env, timeout_ms,
                          "git output exceeded cap; narrow the request (specific paths, --max-count, etc.)",
                          "git did not finish within the deadline", "posix_spawnp(git) failed", arena, out_text);
}

// Appends one string or an array of strings at slot and returns the next free slot, or -1 if they
// do not fit. A negative slot comes straight back, so calls can be chained and checked once.
// Pointers into the JSON value are stored, so it must outlive the run. A lone empty string is
// appended, while empty or non-string array entries are skipped.
int morvek_git_argv_add_strings(const char **argv, int slot, const morvek_json_value_t *value) {
  if (!value || slot < 0) return slot;
  if (value->type == MORVEK_JSON_STRING) {
    if (slot + 1 > MORVEK_GIT_WORDS_MAX) return -1;
    argv[slot] = value->string.str;
    return slot + 1;
  }
  if (value->type != MORVEK_JSON_ARRAY) return slot;
  // Counts first so that an array that does not fit leaves argv untouched. From slot 3, the array
  // ["a", "", 5, "b"] needs two more, so need reaches 5 and the second loop returns 5.
  int need = slot;
  for (size_t i = 0; i < value->array.count; i++) {
    const morvek_json_value_t &e = value->array.items[i];
    if (e.type == MORVEK_JSON_STRING && e.string.len > 0) need++;
  }
  if (need > MORVEK_GIT_WORDS_MAX) return -1;
  for (size_t i = 0; i < value->array.count; i++) {
    const morvek_json_value_t &e = value->array.items[i];
    if (e.type == MORVEK_JSON_STRING && e.string.len > 0) argv[slot++] = e.string.str;
  }
  return slot;
}

// Strips one "refs/heads/" prefix, 11 characters, so "refs/heads/main" matches just as "main"
// does. The comparison is exact and case-sensitive: "main2" and "Main" are not protected.
bool morvek_git_is_protected_branch(const char *name) {
  if (!name) return false;
  if (strncmp(name, "refs/heads/", 11) == 0) name += 11;
  return strcmp(name, "main") == 0 || strcmp(name, "master") == 0;
}

// ---- Classifiers ----------------------------------------------------------------------

int morvek_git_check_checkout(const morvek_json_value_t *, const morvek_harness_config_t *,
                              const morvek_harness_config_t *) {
  // Neither the arguments nor plan mode are consulted, so every checkout gets this answer.
  return MORVEK_TOOLS_MUST_ASK;
}

// Singles out a hard reset because it discards uncommitted changes in the working tree. Other
// modes, and no mode at all, give 0.
int morvek_git_check_reset(const morvek_json_value_t *args, const morvek_harness_config_t *,
                           const morvek_harness_config_t *) {
  const char *mode = given(args, "mode");
  return mode && strcmp(mode, "hard") == 0 ? MORVEK_TOOLS_MUST_ASK : 0;
}

int morvek_git_check_remote(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                            const morvek_harness_config_t *) {
  // The fallback must stay the same as in git_remote, which also takes a missing op as list.
  // Operations not named in the next line, unknown ones included, count as writes.
  const char *op = morvek_vcs_op(args, "list");
  if (strcmp(op, "list") == 0 || strcmp(op, "get_url") == 0 || strcmp(op, "show") == 0) return 0;
  return ask_unless_plan(cfg);
}

int morvek_git_check_stash(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *) {
  // A missing op counts as push, as with a bare git stash, so it is handled as a write.
  const char *op = morvek_vcs_op(args, "push");
  if (strcmp(op, "list") == 0 || strcmp(op, "show") == 0) return 0;
  return ask_unless_plan(cfg);
}

int morvek_git_check_branch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                            const morvek_harness_config_t *) {
  return strcmp(morvek_vcs_op(args, "list"), "list") == 0 ? 0 : ask_unless_plan(cfg);
}

int morvek_git_check_tag(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *) {
  return strcmp(morvek_vcs_op(args, "list"), "list") == 0 ? 0 : ask_unless_plan(cfg);
}

// A bad remote is denied before force is considered, so force cannot soften the answer to a
// question. With all set the remote is not examined, because git_fetch does not pass it on. In
// plan mode an ordinary fetch gives 0, unlike the writing operations that go through
// ask_unless_plan.
int morvek_git_check_fetch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *) {
  if (!morvek_vcs_bool(args, "all")) {
    const char *remote = given(args, "remote");
    // '-' is legal inside a remote name, so plain_remote_name alone would let "-x" through to be
    // read as an option.
    if (remote && (remote[0] == '-' || !plain_remote_name(remote))) return MORVEK_TOOLS_DENY;
  }
  if (morvek_vcs_bool(args, "force")) return MORVEK_TOOLS_MUST_ASK;
  if (!cfg) return MORVEK_TOOLS_ASK;
  return plan_mode(cfg) ? 0 : MORVEK_TOOLS_ASK;
}

int morvek_git_check_merge(const morvek_json_value_t *args, const morvek_harness_config_t *,
                           const morvek_harness_config_t *) {
  const char *branch = given(args, "branch");
  if (branch && (branch[0] == '-' || strchr(branch, ':'))) return MORVEK_TOOLS_DENY;
  // These act on a merge already in progress and name no new branch to bring in, so the lookup of
  // the current branch is skipped.
  if (morvek_vcs_bool(args, "abort") || morvek_vcs_bool(args, "continue") || morvek_vcs_bool(args, "quit"))
    return MORVEK_TOOLS_ASK;
  char name[256];
  // Starts a git process and waits for it, up to the runner's deadline, so this classifier can
  // block. If the branch cannot be found out, the stricter answer is given.
  if (!current_branch(name, sizeof name)) return MORVEK_TOOLS_MUST_ASK;
  return morvek_git_is_protected_branch(name) ? MORVEK_TOOLS_MUST_ASK : MORVEK_TOOLS_ASK;
}

int morvek_git_check_push(const morvek_json_value_t *args, const morvek_harness_config_t *,
                          const morvek_harness_config_t *) {
  const char *remote = given(args, "remote");
  const char *branch = given(args, "branch");
  bool all = morvek_vcs_bool(args, "all"), tags = morvek_vcs_bool(args, "tags");
  if ((remote && remote[0] == '-') || (branch && branch[0] == '-')) return MORVEK_TOOLS_DENY;
  if (morvek_vcs_bool(args, "force"))
    return branch && *branch && morvek_git_is_protected_branch(branch) ? MORVEK_TOOLS_DENY : MORVEK_TOOLS_MUST_ASK;
  if (remote && *remote && !plain_remote_name(remote)) return MORVEK_TOOLS_DENY;
  // Without a branch there is no name to compare, and all or tags widens the push beyond one
  // branch, so those two get the stricter question.
  if (!branch) return all || tags ? MORVEK_TOOLS_MUST_ASK : MORVEK_TOOLS_ASK;
  // A colon would let "topic:main" target main while the comparison below sees only an unprotected
  // name, and a leading '+' forces the update of that ref. This stands before the all and tags
  // test, so such a branch is denied even where git_push would have dropped it.
  if (branch[0] == '+' || strchr(branch, ':') || strncmp(branch, "@{", 2) == 0) return MORVEK_TOOLS_DENY;
  if (all || tags) return MORVEK_TOOLS_MUST_ASK;
  if (!*branch) return MORVEK_TOOLS_ASK;
  return morvek_git_is_protected_branch(branch) ? MORVEK_TOOLS_MUST_ASK : MORVEK_TOOLS_ASK;
}

// ---- Handler helpers ------------------------------------------------------------------

int morvek_git_text_word(morvek_vcs_words_t *list, const morvek_json_value_t *args, const char *key, size_t limit,
                         bool no_dash, const char *prefix, const char *message, morvek_arena_t *arena,
                         morvek_tool_output_t *out) {
  const char *v = morvek_vcs_text(args, key);
  if (!v) return 0;
  if (morvek_vcs_text_bad(v, limit, no_dash)) return morvek_vcs_refuse(out, arena, "%s", message);
  const char *w = prefix ? morvek_arena_printf(arena, "%s%s", prefix, v) : v;
  if (!w) {
    out->text = "out of memory";
    return -1;
  }
  morvek_vcs_word(list, w);
  return 0;
}

// Call this last when building a list: after "--" git takes every word as a path, even one
// starting with '-'. If the paths do not fit, n is not advanced for them and the handler must
// return the refusal.
int morvek_git_add_paths(morvek_vcs_words_t *list, const morvek_json_value_t *paths, const char *tool,
                         morvek_arena_t *arena, morvek_tool_output_t *out) {
  morvek_vcs_word(list, "--");
  int next = morvek_git_argv_add_strings(list->w, list->n, paths);
  if (next < 0)
    return morvek_vcs_refuse(out, arena, "%s: too many paths (at most 89 arguments per git command)", tool);
  list->n = next;
  return 0;
}

static int run_list(morvek_vcs_words_t *list, morvek_arena_t *arena, const char **text) {
  // The terminator is not counted in n, so the array needs one slot beyond the last word.
  list->w[list->n] = nullptr;
  int rc = morvek_git_run(list->w, MORVEK_GIT_TIMEOUT_MS, arena, text);
  if (!*text) *text = "";
  return rc;
}

// A non-zero exit of git is still a successful tool call: with rc 128 the text gains "[exit code:
// 128]" and 0 is returned, so the caller can read what git said. Only -1, the runner's own
// failure, is passed on as an error, with its message already in out.
int morvek_git_exec(morvek_vcs_words_t *list, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *text = nullptr;
  int rc = run_list(list, arena, &text);
  out->text = text;
  if (rc == 0) return 0;
  if (rc == -1) return -1;
  const char *t = morvek_arena_printf(arena, "%s\n[exit code: %d]", text, rc);
  if (!t) {
    out->text = "out of memory";
    return -1;
  }
  out->text = t;
  return 0;
}

// The prefix leads the text even when the run fails, so the result is still marked as a dry run.
// Only -1 from the runner or a failed allocation is an error; other exit codes return 0.
int morvek_git_exec_dry(morvek_vcs_words_t *list, const char *prefix, morvek_arena_t *arena,
                        morvek_tool_output_t *out) {
  const char *text = nullptr;
  int rc = run_list(list, arena, &text);
  const char *t = morvek_arena_printf(arena, "%s\n%s", prefix, text);
  out->text = t ? t : "out of memory";
  return !t || rc == -1 ? -1 : 0;
}

// 0 covers two cases, so callers must look at *word: null means the option was absent, otherwise
// it holds option and value joined by '=' as a single word. On any other result *message is the
// text to report. The limit applies to the value without the option name.
int morvek_git_opt_value(const morvek_json_value_t *args, morvek_arena_t *arena, const char *key,
                         const char *option, size_t limit, const char **word, const char **message) {
  *word = nullptr;
  *message = nullptr;
  const char *v = morvek_vcs_text(args, key);
  if (!v) return 0;
  if (strlen(v) > limit) {
    *message = morvek_arena_printf(arena, "git_log: '%s' exceeds %zu chars", key, limit);
    return MORVEK_TOOLS_EINVAL;
  }
  if (strpbrk(v, "\r\n")) {
    *message = morvek_arena_printf(arena, "git_log: '%s' contains CR/LF", key);
    return MORVEK_TOOLS_EINVAL;
  }
  *word = morvek_arena_printf(arena, "%s=%s", option, v);
  if (!*word) {
    *message = "out of memory";
    return -1;
  }
  return 0;
}

// ---- Registration ---------------------------------------------------------------------

namespace {

// This order is the one used for registering and for morvek_git_tool_foreach. Each name has 16
// bytes including the terminator, so 15 characters is the longest that compiles.
const char s_git_order[][16] = {"git_diff",  "git_status", "git_log",   "git_show",  "git_add",   "git_commit",
                                "git_checkout", "git_branch", "git_push", "git_merge", "git_reset", "git_stash",
                                "git_fetch", "git_blame",  "git_tag",   "git_remote"};
constexpr int kGitTools = sizeof s_git_order / sizeof s_git_order[0];
static_assert(kGitTools == 16);

// Searches the three tables for a name and returns a pointer into the static record, or null if
// none has it. A listed name therefore needs a record in one of them.
const morvek_tool_def_t *record(const char *name) {
  const morvek_tool_def_t *(*const tables[])(size_t *) = {morvek_git_inspect_records, morvek_git_change_records,
                                                          morvek_git_remote_records};
  for (auto table : tables) {
    size_t n = 0;
    const morvek_tool_def_t *defs = table(&n);
    for (size_t i = 0; i < n; i++)
      if (strcmp(defs[i].name, name) == 0) return &defs[i];
  }
  return nullptr;
}

}  // namespace

// Success returns the number of tools, 16, not 0. The first non-zero result stops the loop and is
// returned, with the tools before it left registered.
int morvek_git_register(void) {
  for (const char *name : s_git_order) {
    int rc = morvek_tools_register(record(name));
    if (rc != 0) return rc;
  }
  return kGitTools;
}

int morvek_git_tool_count(void) { return kGitTools; }

// Visits the records without registering anything. A name with no record is skipped, so fn is
// never handed a null definition.
void morvek_git_tool_foreach(morvek_tool_each_fn fn, void *ctx) {
  for (const char *name : s_git_order)
    if (const morvek_tool_def_t *d = record(name)) fn(d, ctx);
}
