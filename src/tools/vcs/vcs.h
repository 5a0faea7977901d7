// Internal header of the version-control tools: the git runner with its
// scrubbed environment and permission classifiers, the helpers the git
// handlers share, and the svn runner. Nothing here goes through a shell, and
// no runner ever acts on part of a word list: a list past its limit is refused.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// ---- git runner -------------------------------------------------------------------

enum {
  MORVEK_GIT_FIXED_WORDS = 6,     // git --no-pager -c color.ui=never -c core.pager=cat
  MORVEK_GIT_WORDS_MAX = 89,      // caller words one run takes
  MORVEK_GIT_TIMEOUT_MS = 60000
};

// Runs git with the fixed leading words and `words` (NULL-terminated caller
// words). git's exit status 0..255, or -1 (signal, deadline, start failure,
// memory, or more than 89 words). *out_text is always set.
int morvek_git_run(const char *const *words, int timeout_ms, morvek_arena_t *arena, const char **out_text);
// The child environment: the three fixed entries, then the bash child's
// filtered environment without the entries they replace. NULL when the arena
// is exhausted: never start git then.
char **morvek_git_child_env(morvek_arena_t *arena);
// Appends a JSON string (also when empty) or each non-empty string of an
// array from `slot` on. The next free slot; the slot unchanged for a missing
// value or another type; -1 when the list would pass 89 words.
int morvek_git_argv_add_strings(const char **argv, int slot, const morvek_json_value_t *value);
// One leading "refs/heads/" stripped, the rest exactly "main" or "master".
bool morvek_git_is_protected_branch(const char *name);

// The permission classifiers (pre-checks): 0, -1304, -1305 or -1306.
int morvek_git_check_checkout(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                              const morvek_harness_config_t *);
int morvek_git_check_reset(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *);
int morvek_git_check_remote(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                            const morvek_harness_config_t *);
int morvek_git_check_stash(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *);
int morvek_git_check_branch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                            const morvek_harness_config_t *);
int morvek_git_check_tag(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *);
int morvek_git_check_fetch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *);
int morvek_git_check_merge(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *);
int morvek_git_check_push(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                          const morvek_harness_config_t *);

// ---- shared by the git and svn handlers ------------------------------------------------

enum { MORVEK_VCS_ARGV_CAP = 95 };  // handler word arrays (room for the terminator)

// Spawns `program` along PATH with `argv` and `env` (stdin /dev/null, stderr
// joined), collects at most 524288 bytes under the deadline without polling
// Ctrl-C, and composes the text: the output, then the truncation marker with
// `cap_hint` when over the cap, or the timeout marker with `timeout_hint` and
// "[timeout=Nms]" at the deadline. The exit code (-1 at the deadline, for a
// signal or a failed start, with `start_failed` as the text).
int morvek_vcs_spawn(const char *program, const char *const *argv, char **env, int timeout_ms, const char *cap_hint,
                     const char *timeout_hint, const char *start_failed, morvek_arena_t *arena, const char **text);

// A handler's word list (after the runner's fixed words).
struct morvek_vcs_words_t {
  const char *w[MORVEK_VCS_ARGV_CAP];
  int n;
};
void morvek_vcs_word(morvek_vcs_words_t *list, const char *word);
// Adds `word` when the boolean member `key` is true; the member's value.
bool morvek_vcs_flag(morvek_vcs_words_t *list, const morvek_json_value_t *args, const char *key, const char *word);
bool morvek_vcs_bool(const morvek_json_value_t *args, const char *key);
// The string member, or NULL when missing, not a string or empty.
const char *morvek_vcs_text(const morvek_json_value_t *args, const char *key);
// The "op" member, or `def`.
const char *morvek_vcs_op(const morvek_json_value_t *args, const char *def);
// A number member within [lo, hi] as an int, else `def`.
int morvek_vcs_int(const morvek_json_value_t *args, const char *key, int lo, int hi, int def);
// A non-empty string, or an array with at least one item.
bool morvek_vcs_has_paths(const morvek_json_value_t *value);
// True when a non-empty value is longer than `limit`, holds CR or LF, or
// (with no_dash) begins with "-".
bool morvek_vcs_text_bad(const char *value, size_t limit, bool no_dash);
// -1301 with a formatted message.
int morvek_vcs_refuse(morvek_tool_output_t *out, morvek_arena_t *arena, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ---- shared by the git handlers ------------------------------------------------------

// A checked text member as one word, `prefix` joined to the value (a NULL
// prefix: the value alone). 0 (nothing added when absent or empty), or -1301
// with `message` when morvek_vcs_text_bad refuses it.
int morvek_git_text_word(morvek_vcs_words_t *list, const morvek_json_value_t *args, const char *key, size_t limit,
                         bool no_dash, const char *prefix, const char *message, morvek_arena_t *arena,
                         morvek_tool_output_t *out);
// The path words: "--" then the paths. 0, or -1301 with "<tool>: too many
// paths (at most 89 arguments per git command)".
int morvek_git_add_paths(morvek_vcs_words_t *list, const morvek_json_value_t *paths, const char *tool,
                         morvek_arena_t *arena, morvek_tool_output_t *out);
// Runs the list and applies the result convention (text; "[exit code: N]").
int morvek_git_exec(morvek_vcs_words_t *list, morvek_arena_t *arena, morvek_tool_output_t *out);
// As morvek_git_exec for a dry run: `prefix` before git's text, no trailer.
int morvek_git_exec_dry(morvek_vcs_words_t *list, const char *prefix, morvek_arena_t *arena,
                        morvek_tool_output_t *out);
// "%s=%s" of `option` and the member `key`; 0 (NULL word when absent or
// empty) or -1301 with the "git_log: '%s' exceeds %zu chars" / "contains
// CR/LF" message.
int morvek_git_opt_value(const morvek_json_value_t *args, morvek_arena_t *arena, const char *key,
                         const char *option, size_t limit, const char **word, const char **message);

// The records of each git file, in its own order.
const morvek_tool_def_t *morvek_git_inspect_records(size_t *count);
const morvek_tool_def_t *morvek_git_change_records(size_t *count);
const morvek_tool_def_t *morvek_git_remote_records(size_t *count);

// ---- svn ----------------------------------------------------------------------------

enum {
  MORVEK_SVN_FIXED_WORDS = 3,     // svn --non-interactive --no-auth-cache
  MORVEK_SVN_WORDS_MAX = 92
};

// Runs svn with the fixed words and `words`; svn's exit code, or -1 with the
// reason (start failure, memory, more than 92 words). *text always set.
int morvek_svn_run(const char *const *words, int timeout_ms, morvek_arena_t *arena, const char **text);
// The result convention: 0 text; -1 text and -1; else the text and "[exit code: N]".
int morvek_svn_result(morvek_arena_t *arena, const char **text, const char *svn_text, int code);
// A string adds itself, an array its non-empty strings. The next free
// index, or -1 when the list would pass 92 words.
int morvek_svn_collect_paths(const char **vector, int next, const morvek_json_value_t *node);
bool morvek_svn_is_url(const char *text);

int morvek_svn_precheck_copy(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                             const morvek_harness_config_t *);
int morvek_svn_precheck_move(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                             const morvek_harness_config_t *);
int morvek_svn_precheck_delete(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                               const morvek_harness_config_t *);
int morvek_svn_precheck_confirm(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                const morvek_harness_config_t *);
