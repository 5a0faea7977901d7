// Tool records, the process-wide registry of callable tools, the dispatch
// context handed to handlers and the result records of a call.
// The registry never copies or frees a record, and has no lock: it is filled
// on the main thread before (or between) agent turns and only read during them.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"

struct morvek_api_options_t;
struct morvek_fswatch_t;
struct file_lock_manager_t;
struct morvek_readreg_t;
struct morvek_session_t;

// ---- Codes ----------------------------------------------------------------------
enum {
  MORVEK_TOOLS_ENOTFOUND = -1300,   // no such tool
  MORVEK_TOOLS_EINVAL = -1301,      // invalid record or arguments
  MORVEK_TOOLS_EDUPLICATE = -1302,  // a record of that name is registered
  MORVEK_TOOLS_EFULL = -1303,       // registry or rule table full
  MORVEK_TOOLS_DENY = -1304,
  MORVEK_TOOLS_ASK = -1305,
  MORVEK_TOOLS_MUST_ASK = -1306,
  MORVEK_TOOLS_ASK_RISKY = -1307    // pre-checks only: ask when the tool's risk is above 1
};

enum {
  MORVEK_TOOLS_MAX = 256,
  MORVEK_TOOLS_NAME_MAX = 255,      // wire and lookup names are cut here
  MORVEK_TOOLS_SESSION_RULES = 64
};

// ---- Records ----------------------------------------------------------------------

// What a handler reports when it cut its output.
struct morvek_tool_trunc_t {
  uint8_t truncated;
  const char *kind;
  size_t captured, total;
  uint8_t total_known;
  const char *hint;
};

// Filled by the handler; the dispatcher zeroes it before the call.
struct morvek_tool_output_t {
  const char *text;
  void *reserved;
  morvek_tool_trunc_t trunc;
};

struct morvek_tool_result_t {
  const char *call_id;
  const char *output;  // never NULL after dispatch
  const char *detail;
  uint8_t is_error;
  const char *error_code;
  const char *hint;
  const char *suggested_next_tool;
  uint8_t truncated;
  const char *truncation_kind;
  size_t captured, total;
  uint8_t total_known;
  const char *truncation_hint;
  int32_t exit_code;   // -1 unless the output ends with "[exit code: N]"
};

// The slots of the front end's callback table that the tool framework calls;
// each gets `self` last. Any slot may be NULL.
struct morvek_tools_ui_t {
  void (*tool_output)(const char *text, size_t len, int flag, void *self);  // flag 0 notice/preview, 1 diagnostic
  int (*mark)(void *self);             // take a block mark
  void (*rewind)(int mark, void *self); // drop what was drawn after the mark
  void *self;
  // A diff line for the front end to style (kind as morvek_ask_diff_kind).
  void (*styled_line)(const char *text, size_t len, int kind, void *self);
  // The answer prompt of a question, with a countdown in seconds (0: none).
  void (*countdown)(int seconds, void *self);
};

// Rules the user granted during a session (owned by the session).
struct morvek_session_rules_t {
  morvek_permission_rule_t rules[MORVEK_TOOLS_SESSION_RULES];
  uint64_t count;
};

// Dispatch context, one per turn; each handler gets a private copy with the
// in-dispatch flag, risk, detail slot and truncation slot filled in.
struct morvek_harness_config_t {
  uint8_t auto_approve;
  int32_t permission_mode;                   // MORVEK_PERM_*
  const morvek_permission_rule_t *rules;     // the configuration's rules (not owned)
  size_t rule_count;
  morvek_session_rules_t *session_rules;
  morvek_gate_config_t gates;
  uint8_t in_dispatch;
  int32_t tool_risk;
  const morvek_tools_ui_t *ui;
  int32_t interactive;
  const char **detail_slot;
  char *feedback;
  size_t feedback_cap;
  morvek_tool_trunc_t *truncation_slot;
  int32_t picker_input_fd;
  void *picker_host;
  void *agent_access;
  const char *hook_pre, *hook_post;
  int32_t plan_dry_run;
  int32_t verbose;
  morvek_fswatch_t *fswatch;
  morvek_readreg_t *read_paths;
  const char *const *whitelist;
  int32_t whitelist_count;
  file_lock_manager_t *locks;
  // The bash sandbox mode of the configuration key `sandbox`
  // (MORVEK_SANDBOX_AUTO, _OFF, _ON), read when sandbox_set is 1; a record
  // that does not set it means off, the key's default.
  uint8_t sandbox_set;
  int32_t sandbox_mode;
  // Filled by the agent turn for the tools that look at the running session;
  // zero in a record built elsewhere. `feedback` above doubles as the
  // follow-up note buffer the turn appends as a user message after the calls.
  morvek_session_t *session;
  void *shared_state;         // the front end's process-wide record, handed on unchanged
  void *parallel_executor;    // carried from the options; no caller sets one
  int32_t map_tokens;         // repository-map budget; 0 means the built-in default
  // The conversation's figures when the round's calls started.
  size_t context_window;      // tokens
  size_t token_estimate;
  size_t bytes_per_token;     // 0 means 4
  int32_t rounds;
  int32_t prompt_tokens, completion_tokens, reasoning_tokens, cached_tokens;
  int32_t last_prompt_tokens;
  // The running turn's endpoint options, for the tools that call the
  // provider's media and file endpoints; NULL outside a turn.
  const morvek_api_options_t *api;
};

struct morvek_tool_def_t;
typedef int (*morvek_tool_handler_fn)(const morvek_json_value_t *args, morvek_arena_t *arena,
                                      morvek_harness_config_t *cfg, morvek_tool_output_t *out, void *user_data);
typedef int (*morvek_tool_precheck_fn)(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                       const morvek_harness_config_t *cfg2);
typedef void (*morvek_tool_preview_fn)(const morvek_json_value_t *args, morvek_arena_t *arena,
                                       const morvek_harness_config_t *cfg);

struct morvek_tool_def_t {
  const char *name;
  const char *description;
  const char *parameters;  // JSON Schema text; must parse
  morvek_tool_handler_fn handler;
  uint8_t concurrency_safe;
  uint8_t read_only;
  uint8_t destructive;
  morvek_tool_precheck_fn precheck;
  void *user_data;
  uint8_t mcp;             // name is "server:tool"
  int32_t risk;            // 0..3
  morvek_tool_preview_fn preview;
  uint8_t text_edit;
  uint8_t no_persist;      // approval offers no Session or Always
  const char *group;       // permission category
  uint8_t hidden;
};

// Command-backed tool groups (git, svn, language servers).
typedef void (*morvek_tool_each_fn)(const morvek_tool_def_t *tool, void *ctx);
struct morvek_tool_group_t {
  const char *program;
  const char *category;
  int (*count)(void);
  void (*for_each)(morvek_tool_each_fn fn, void *ctx);
  const char *sample_tool;
};

// ---- Registry -----------------------------------------------------------------------

// 0; -1301 bad record (NULL name or handler, parameters missing or not JSON,
// an MCP name without ":"); -1303 full; -1302 duplicate. Checked in that order.
int morvek_tools_register(const morvek_tool_def_t *tool);
// 0, or -1300. The last record moves into the freed place.
int morvek_tools_unregister(const char *name);
// Exact name, legacy alias, then the wire forms "a__b" and "a::b" of "a:b".
const morvek_tool_def_t *morvek_tools_find(const char *name);
// The alias's target, or NULL when `name` is no legacy alias.
const char *morvek_tools_alias_target(const char *name);
int morvek_tools_count(void);
void morvek_tools_foreach(morvek_tool_each_fn fn, void *ctx);
// The request's tool array; NULL when the writer fails.
const char *morvek_tools_schema_json(morvek_arena_t *arena);
// The wire name of a record (MCP names made safe) into `buf` of 256 bytes.
void morvek_tools_wire_name(const morvek_tool_def_t *tool, char *buf, size_t cap);
// Every built-in family in its fixed order; 0 when the registry is not empty.
int morvek_tools_register_builtin(void);

int morvek_tools_integrations_present(char *buf, size_t size);
int morvek_tools_integrations_missing(char *buf, size_t size);
void morvek_tools_foreach_unavailable_tool(morvek_tool_each_fn fn, void *ctx);
const morvek_tool_def_t *morvek_tools_find_integration(const char *name, const char **program);
// The group rows (git, svn, clangd) and their number.
const morvek_tool_group_t *morvek_tools_groups(size_t *count);

// Terminal hand-off around an interactive child, and the redraw request.
typedef void (*morvek_tools_handoff_fn)(void *user_data, void *a, void *b, void *c, void *d, void *e);
void morvek_tools_set_terminal_handoff(morvek_tools_handoff_fn before, morvek_tools_handoff_fn after,
                                       void *user_data);
void morvek_tools_handoff_before(void *a, void *b, void *c, void *d, void *e);
void morvek_tools_handoff_after(void *a, void *b, void *c, void *d, void *e);
void morvek_tools_set_redraw_hook(void (*fn)(void *user_data), void *user_data);
void morvek_tools_request_redraw(void);

// The text JSON-escaped (no quotes) into the arena; "" when it is exhausted or
// the text is NULL.
const char *morvek_tools_json_escape(morvek_arena_t *arena, const char *text);
const char *morvek_tools_json_escape_n(morvek_arena_t *arena, const char *text, size_t len);
