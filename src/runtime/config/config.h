// Configuration: the flat settings record with its key table, the user's
// configuration file (location, reading, environment overrides, saving),
// provider sections, permission rules and approval-gate settings.
// Nothing here writes a file except through the atomic replacement, and no
// function ever prints an API key.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---- Codes --------------------------------------------------------------------
enum {
  MORVEK_CONFIG_OK = 0,
  MORVEK_CONFIG_ENOSECTION = -2,    // no provider section of that name
  MORVEK_CONFIG_EINVAL = -22,       // missing argument, bad value or word, line break
  MORVEK_CONFIG_ERANGE = -34,       // number out of the key's range
  MORVEK_CONFIG_ETOOLONG = -36,     // text of the field's capacity or longer
  MORVEK_CONFIG_EOVERFLOW = -75,    // formatted value does not fit the buffer
  MORVEK_CONFIG_ENOTFOUND = -1010,  // the configuration file does not exist (only this)
  MORVEK_CONFIG_EPARSE = -1011,     // the file cannot be opened for another reason
  MORVEK_CONFIG_EWRITE = -1012,     // read into memory or write failed; refused rule
  MORVEK_CONFIG_ENOMEM = -1013,
  MORVEK_CONFIG_EMKDIR = -1014      // the configuration folder cannot be created
};

// Permission modes (key permission_mode).
enum {
  MORVEK_PERM_ASK = 0,
  MORVEK_PERM_ALLOW = 1,
  MORVEK_PERM_DENY = 2,
  MORVEK_PERM_BYPASS = 3,
  MORVEK_PERM_PLAN = 4
};

// Sandbox modes (key sandbox).
enum { MORVEK_SANDBOX_AUTO = 0, MORVEK_SANDBOX_OFF = 1, MORVEK_SANDBOX_ON = 2 };

// Key types.
enum {
  MORVEK_CONFIG_TYPE_TEXT = 0,
  MORVEK_CONFIG_TYPE_INT = 1,
  MORVEK_CONFIG_TYPE_BOOL = 2,
  MORVEK_CONFIG_TYPE_PERM = 3,
  MORVEK_CONFIG_TYPE_SANDBOX = 4
};

// Apply groups: when a change made in a running program takes effect.
enum {
  MORVEK_CONFIG_APPLY_NOW = 0,
  MORVEK_CONFIG_APPLY_ENDPOINT = 1,  // rebuild the endpoint options; shadowed by a provider section
  MORVEK_CONFIG_APPLY_PROVIDER = 2,  // through the provider command
  MORVEK_CONFIG_APPLY_RESTART = 3,
  MORVEK_CONFIG_APPLY_SESSION_END = 4
};

// Rule actions.
enum {
  MORVEK_PERM_ACTION_ALLOW = 0,
  MORVEK_PERM_ACTION_DENY = 1,
  MORVEK_PERM_ACTION_ASK = 2,
  MORVEK_PERM_ACTION_MUST_ASK = 3
};

enum {
  MORVEK_CONFIG_KEY_COUNT = 63,
  MORVEK_CONFIG_MAX_PROVIDERS = 16,
  MORVEK_CONFIG_GATE_CATEGORIES = 16,
  MORVEK_CONFIG_LINE_MAX = 8192,  // longest line the readers take whole (key < 64, value < 4200)
  MORVEK_CONFIG_BUILTIN_RULES = 80
};

// The built-in default gateway endpoint (default of api_base).
#define MORVEK_CONFIG_DEFAULT_API_BASE "https://zen.zaridova.ai/v1"
#define MORVEK_CONFIG_DEFAULT_MODEL "big-pickle"

// ---- Records ------------------------------------------------------------------

struct morvek_gate_category_t {
  char name[32];
  int32_t ro_timeout_ms;    // -1: not set by this category
  int32_t timeout_ms;       // -1: not set
  int32_t timeout_default;  // -1: not set, else 0 or 1
};

struct morvek_gate_config_t {
  int32_t gate_ro_timeout_ms;
  int32_t gate_timeout_ms;
  bool gate_timeout_default;
  morvek_gate_category_t categories[MORVEK_CONFIG_GATE_CATEGORIES];
  int64_t category_count;
};

// Plain bytes: copy with memcpy, no destructor. Text fields hold at most
// capacity - 1 bytes and are NUL-terminated.
struct morvek_config_t {
  char api_base[512];
  char api_key[512];
  char model[128];
  int32_t timeout_ms, max_rounds;
  bool no_tls, insecure, auto_approve, parallel;
  int32_t permission_mode;
  bool no_color, mouse, project_instructions, tool_prompt_compat;
  char tool_schema_mode[16];
  char instructions[4096];
  char verify_command[256];
  char review_prompt[512];
  bool review_inherit_safety;
  char hook_pre_tool_use[512];
  char hook_post_tool_use[512];
  char hook_file_change[512];
  char hook_session_start[512];
  char hook_session_end[512];
  char hook_user_prompt_submit[512];
  char hook_stop[512];
  morvek_gate_config_t gate;
  int32_t sandbox;
  char provider[64];
  // Provider overlay: written only by morvek_config_apply_provider.
  int32_t supports_stream_usage, supports_tools, supports_tool_choice, supports_json_mode,
      supports_json_schema, supports_parallel_tool_calls, supports_temperature,
      supports_reasoning_effort, uses_developer_role, uses_max_completion_tokens;
  int32_t api_mode;  // 1 Responses, -1 chat completions, 0 automatic
  int32_t map_tokens, context_bytes_per_token, context_limit;
  char lsp_disable[256];
  int32_t connection_pool_size, connection_idle_timeout;  // provider overlay; 0 built-in
  bool compact_auto_continue, max_tokens_auto_continue, stop_auto_continue;
  int32_t stop_auto_continue_max;
  int32_t compact_threshold, compact_keep_tokens;
  bool compact_essence_verify, compact_enabled, compact_preemptive, compact_double_buffer;
  int32_t compact_checkpoint_at, compact_swap_at;
  int32_t compact_tier1_pct, compact_tier2_pct, compact_tier3_pct, compact_tier4_pct;
  int32_t compact_summary_token_limit, compact_restore_file_count, compact_circuit_breaker;
  bool compact_tier4_essence;
  int32_t compact_recent_zone_turns, compact_middle_zone_turns;
  int32_t compact_medium_compression, compact_high_compression;
  char media_output_dir[512];
  char media_image_model[128];
  char media_tts_model[128];
  char media_tts_voice[64];
};

// One row of the key table. The text is inline (no pointers), so the table
// needs no relocation at start-up.
struct morvek_config_key_t {
  char name[32];
  int32_t type;         // MORVEK_CONFIG_TYPE_*
  size_t offset;        // of the field in morvek_config_t
  size_t maximum;       // text: field capacity; 0 for the other types
  int32_t secret;       // set only for api_key
  int32_t group;        // MORVEK_CONFIG_APPLY_*
  char description[192];
};

// One provider section.
struct morvek_provider_t {
  char name[64];
  char api_base[512];
  char api_key[512];
  char api_key_env[64];
  char model[128];
  bool no_tls, insecure;
  int32_t supports_stream_usage, supports_tools, supports_tool_choice, supports_json_mode,
      supports_json_schema, supports_parallel_tool_calls, supports_temperature,
      supports_reasoning_effort, uses_developer_role, uses_max_completion_tokens;
  int32_t api_mode;
  int32_t context_limit;
  int32_t connection_pool_size;     // 1..8, 0 not set
  int32_t connection_idle_timeout;  // 1..3599 seconds, 0 not set
  int32_t context_bytes_per_token;
};

struct morvek_permission_rule_t {
  char name[64];      // tool, category, or "mcp:" and a server name
  char pattern[4096]; // wildcard over the call's subject; "*" matches all
  int32_t action;     // MORVEK_PERM_ACTION_*
  bool is_category;
};

// ---- Record and key table -----------------------------------------------------

// Zero bytes, then every key's default.
void morvek_config_defaults(morvek_config_t *cfg);
// The 63-row table; the count is stored when `count` is given.
const morvek_config_key_t *morvek_config_keys(size_t *count);
// Exact name match, or NULL.
const morvek_config_key_t *morvek_config_find_key(const char *name);
// Parses and stores; 0, -22, -34 or -36. The record is unchanged on failure.
int morvek_config_set_value(const morvek_config_key_t *key, morvek_config_t *cfg, const char *value);
// 0 with the value as text; -22 NULL argument, capacity 0 or unknown type;
// -75 when an unmasked text does not fit. Masked secrets: "(empty)", "***",
// or the first 3 bytes, "…" and the last 4.
int morvek_config_format_value(const morvek_config_key_t *key, const morvek_config_t *cfg, int mask,
                               char *buf, size_t cap);
// The key's default copied into the record.
void morvek_config_reset_key(const morvek_config_key_t *key, morvek_config_t *cfg);
const char *morvek_config_strerror(int code);
// Up to 16 process-wide change listeners (more are ignored); filled before
// other threads start.
void morvek_config_add_listener(int (*fn)(void *arg));
// Calls every listener; how many returned 0.
int morvek_config_notify(void *arg);

// ---- File ----------------------------------------------------------------------

// MORVEK_CONFIG_PATH when set and non-empty (looked up on every call), else
// "$HOME/.config/morvek/config" formed once (without HOME, the account's home
// folder from the password database). Valid for the life of the process.
const char *morvek_config_path(void);

// Loader flags.
enum {
  MORVEK_CONFIG_LOAD_USER_ONLY = 1  // the user's file only: no project settings file
};

// Defaults, the file's top-level keys, its gate lines, the project's
// ./.morvek/settings.json (only when the file exists; untrusted projects may
// not loosen the permission mode nor set hooks, api_base, api_key,
// media_output_dir or switch review_inherit_safety off), then the range
// repair. 0; -1010 the file does not exist; -1011 other open failure. The
// record always holds at least the defaults.
int morvek_config_load(const char *path, morvek_config_t *cfg);
int morvek_config_load_ex(const char *path, morvek_config_t *cfg, int flags);
void morvek_config_apply_env(morvek_config_t *cfg);
// Rewrites the file: the auto-managed block of non-default settings, then
// every other line kept. 0; -22 line break in a written field; -1014; -1012.
int morvek_config_save(const char *path, const morvek_config_t *cfg);
// Saves one setting where it belongs (the active provider's section for the
// endpoint keys, else the top level) and updates the live record. Never
// copies environment, project or provider values into the file.
int morvek_config_set_persist(const char *path, morvek_config_t *live, const char *key, const char *value);

// Project trust list, kept in its own "[trusted-projects]" section of the
// user's file. `project_dir` NULL means the working directory; it is compared
// by its canonical path. 1 trusted, 0 not.
int morvek_config_project_trusted(const char *path, const char *project_dir);
// Adds the project to the list (atomically). 0, or a code.
int morvek_config_trust_project(const char *path, const char *project_dir);

// ---- Provider sections ----------------------------------------------------------

// `*count` holds the capacity in and the number read out. 0; -1010; -1011.
int morvek_config_load_providers(const char *path, morvek_provider_t *out, size_t *count);
int morvek_config_apply_provider(morvek_config_t *cfg, const morvek_provider_t *providers, size_t count,
                                 const char *name);
int morvek_config_write_provider(const char *path, const morvek_provider_t *p);
// *message (may be NULL) receives a malloc'ed text the caller frees.
int morvek_config_remove_provider(const char *path, const char *name, int dry_run, char **message);
int morvek_config_migrate_provider(const char *path, morvek_config_t *live);
const morvek_provider_t *morvek_config_closest_provider(const char *name, const morvek_provider_t *providers,
                                                        size_t count);
// "literal", "env=NAME(set|unset)" or "none"; *available 1 when a key can be had.
void morvek_config_key_source(const morvek_provider_t *p, char *buf, size_t cap, int *available);
void morvek_config_show_provider(FILE *stream, const morvek_provider_t *p);
int morvek_config_provider_name_ok(const char *name);
int morvek_edit_distance(const char *a, const char *b);
// Whole file into a malloc'ed NUL-terminated buffer (NULL and 0 for a missing
// or empty file). 0; -1013; -1012.
int morvek_config_read_file(const char *path, char **text, size_t *len);
// A malloc'ed copy of the text without the named section; `permission.`
// lines inside it are kept. 0; -1013.
int morvek_config_strip_provider(const char *text, size_t len, const char *name, char **out, size_t *out_len,
                                 int *found);

// ---- Permission rules and gate settings ------------------------------------------

// Rules in file order into a malloc'ed array (NULL and 0 when none). 0; -1010;
// -1011; -1013.
int morvek_config_load_permissions(const char *path, morvek_permission_rule_t **rules, size_t *count);
void morvek_config_free_permissions(morvek_permission_rule_t *rules);
const morvek_permission_rule_t *morvek_config_builtin_permissions(size_t *count);
// Appends "permission.<name>.<pattern> = <action>" through the atomic
// replacement. -1012 for a refused rule (empty or long name, a name with
// ".", a left side over 511 bytes, "=" or a line break, a pattern that would
// not read back) or a write failure.
int morvek_config_add_permission(const char *path, const char *name, const char *pattern, int action);
int morvek_config_is_category(const char *name, size_t len);
// Sets the values that are 0 or more (default: -1 leaves it) for a category.
void morvek_config_gate_set(morvek_gate_config_t *gate, const char *category, int ro_timeout_ms,
                            int timeout_ms, int timeout_default);
void morvek_config_gate_timeouts(const morvek_gate_config_t *gate, const char *category, int *ro_timeout_ms,
                                 int *timeout_ms, int *timeout_default);
// One gate line ("permission.<category>.gate_...= value") into the record;
// 1 when it was a gate line, else 0.
int morvek_config_gate_parse_line(morvek_gate_config_t *gate, const char *line);
