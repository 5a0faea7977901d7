// Safety policy of the tools: canonical paths, the path lists (process
// memory under /proc, credential files and folders, system folders, the
// project scope, the program's own configuration), the pre-checks of the
// tool records, and the permission decision over the rule tables and modes.
// A tool opens exactly the path these functions resolved and checked.
#pragma once
#include <stddef.h>

#include "runtime/config/config.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

enum { MORVEK_POLICY_PATH_MAX = 4096 };

// ---- Paths ------------------------------------------------------------------------

// Canonical absolute path into `out` (4096 bytes): "~" and "~/" from HOME,
// relative paths from the working directory, "." and ".." applied lexically,
// then symbolic links resolved over the longest existing prefix (the rest,
// not existing yet, appended). 0, or -1.
int morvek_policy_resolve_path(const char *path, char *out);
// Refuses an empty path and the /proc introspection list (path as given).
int morvek_policy_path_blocked(const char *path, const char **reason);
// The write check: path lists, the configuration file, system folders.
int morvek_policy_check_write(const char *path, const char **reason);
// On a resolved path: -1304 credential file; -1306 the user configuration
// folder or ./.morvek/settings.json (unless MORVEK_ALLOW_WRITE_CONFIG);
// -1307 outside the project (unless MORVEK_WRITE_ALLOW_OUTSIDE); else 0.
int morvek_policy_check_write_scope(const char *resolved, const morvek_harness_config_t *cfg);
// Pre-check answers for one path, for tools whose paths are not named
// "file_path" or "path": the read credential rule (MORVEK_READ_ALLOW_SECRETS
// honoured), the write scope of the path once resolved (0 when it cannot be
// resolved), and the stronger of two answers (deny, then ask, then any other
// code, then 0).
int morvek_policy_read_rule(const char *path, const morvek_harness_config_t *cfg);
int morvek_policy_write_scope(const char *path, const morvek_harness_config_t *cfg);
int morvek_policy_stronger(int a, int b);
bool morvek_policy_is_secret_path(const char *path);
const char *morvek_policy_project_root(void);
bool morvek_policy_in_project(const char *path);
int morvek_policy_check_watch_path(const char *path, const char **reason);
int morvek_policy_check_symlink(const char *target, const char *link_path, const char **reason);
int morvek_policy_precheck_read(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                const morvek_harness_config_t *cfg2);
int morvek_policy_precheck_write(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *cfg2);
int morvek_policy_precheck_move(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                const morvek_harness_config_t *cfg2);
int morvek_policy_precheck_patch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *cfg2);
// Comma-separated glob lists; a NULL or empty text clears that list.
void morvek_policy_set_path_lists(const char *allow, const char *deny);
bool morvek_policy_glob_list_match(const char *list, const char *path);
// Reads the environment switches and the project root again. The first use
// does this once (thread-safe); call this only at start-up or in tests,
// never while tools run.
void morvek_policy_reload(void);

int morvek_tools_scratch_dir(char *buf, size_t size);
int morvek_tools_scratch_sweep(void);
int morvek_tools_scratch_remove(void);
void morvek_tools_scratch_forget(void);

// ---- Permission rules and decision ----------------------------------------------

// The process-wide configuration rules: the table start-up loaded, handed
// over as it is (not copied; the caller keeps it alive and frees it).
void morvek_perm_set_rules(const morvek_permission_rule_t *rules, size_t count);
const morvek_permission_rule_t *morvek_perm_rules(size_t *count);

// 0 allow, -1304 deny, -1305 ask, -1306 must ask. The configuration rules
// are the context's, or the process-wide table when the context names none
// (also for a NULL context, which is mode ask otherwise zeroed).
int morvek_policy_decide(const morvek_tool_def_t *tool, const morvek_json_value_t *args,
                         const morvek_harness_config_t *cfg);
// The call's subject: "command", "path", "file_path", "pattern", "source",
// "destination", "url", else "*".
const char *morvek_policy_primary_arg(const morvek_json_value_t *args);
// The action of the first matching rule, or -1.
int morvek_policy_match_tool_rules(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                                   const char *subject);
int morvek_policy_match_category_rules(const morvek_permission_rule_t *rules, size_t count, const char *category,
                                       const char *subject);
// 0; -22 bad table, name or pattern; -1303 full. NULL or empty pattern is "*".
int morvek_policy_session_allow(morvek_session_rules_t *table, const char *tool, const char *pattern, int action);
bool morvek_policy_session_allowed(const morvek_session_rules_t *table, const char *tool, const char *subject);
void morvek_policy_session_clear(morvek_session_rules_t *table);
size_t morvek_policy_session_count(const morvek_session_rules_t *table);
// The argument as a wildcard pattern that matches only itself ("*", "?",
// "[" and "\" escaped), in the arena; "*" for an empty argument.
const char *morvek_policy_literal_pattern(morvek_arena_t *arena, const char *arg);

enum {
  MORVEK_ACCESS_UTILITY = 0,
  MORVEK_ACCESS_READ = 1,
  MORVEK_ACCESS_WRITE = 2,
  MORVEK_ACCESS_EXECUTE = 3,
  MORVEK_ACCESS_AGENT = 4,
  MORVEK_ACCESS_NETWORK = 5,
  MORVEK_ACCESS_ROWS = 120
};
// The tool's class; 0 for a NULL record and for tools not in the table.
int morvek_policy_access_class(const morvek_tool_def_t *tool);
bool morvek_policy_is_read_class(int cls);
bool morvek_policy_is_write_class(int cls);
// Utility and read tools of the table, and network tools that write nothing
// locally. Tools not in the table (MCP, language servers) are not.
bool morvek_policy_parallel_safe(const morvek_tool_def_t *tool);
int morvek_policy_access_class_at(int index, const char **name, int *cls);
