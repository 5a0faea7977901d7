// The two records an agent turn takes from its caller: the settings of the
// turn and the callbacks through which it reports and asks. Plain data: the
// turn never frees anything these point to.
#pragma once
#include <stdint.h>

#include "net/api.h"
#include "runtime/config/config.h"

struct morvek_ui_ops_t;
struct morvek_session_t;
struct morvek_fswatch_t;
struct file_lock_manager_t;
struct morvek_tool_result_t;

struct morvek_agent_options_t {
  const morvek_api_options_t *api;  // required: a turn without it fails with -1
  const char *system_prompt;        // set on a conversation that has none
  int32_t no_tools;
  int32_t no_web_tools;
  const char *tool_schema_mode;     // "full" or exactly "compact"
  int32_t no_stream;
  int32_t verbose;
  int32_t max_rounds;               // <= 0 means 100; also the extension step
  int32_t depth;                    // above 3 the turn refuses
  const char *const *tools_whitelist;
  int32_t tools_whitelist_count;    // > 0: only these tools are listed and dispatched
  int32_t dry_run;
  int32_t review_mode;
  int (*review_escape)(const char *tool_name, const char *arguments, void *data);
  void *review_escape_data;
  int32_t repeat_limit;             // <= 0 means 10
  int32_t auto_approve;
  int32_t interactive;
  int32_t permission_mode;          // MORVEK_PERM_*
  const morvek_permission_rule_t *permission_rules;
  int32_t permission_rule_count;
  int32_t project_instructions;
  morvek_gate_config_t gate;
  int32_t sandbox;
  const char *hook_pre_tool_use, *hook_post_tool_use;
  morvek_fswatch_t *fswatch;
  const char *hook_file_change;
  uint64_t *file_change_cursor;     // NULL: the turn keeps its own
  uint64_t *external_change_cursor; // NULL: no external-change reminder
  morvek_fswatch_t *notify_watcher;
  const char *verify_command;
  const char *review_prompt;
  uint8_t review_inherit_safety;
  void *render_state;               // carried, never read
  const morvek_ui_ops_t *ui_ops;
  void *shared_state;
  void *read_registry;
  double temperature;               // NaN when unset
  int32_t max_tokens;               // <= 0 when unset
  const char *reasoning_effort;
  int32_t map_tokens;
  void *parallel_executor;          // never set: parallel dispatch is not used
  int32_t mirror_input_fd;
  morvek_session_t *session;
  file_lock_manager_t *lock_manager;
  int32_t parallel;
  uint8_t compact_auto_continue;
  int32_t compact_threshold, compact_keep_tokens;
  uint8_t compact_essence_verify, compact_enabled, compact_preemptive, compact_double_buffer;
  int32_t compact_checkpoint_at, compact_swap_at;
  int32_t compact_tier1_pct, compact_tier2_pct, compact_tier3_pct, compact_tier4_pct;
  int32_t compact_summary_token_limit, compact_restore_file_count, compact_circuit_breaker;
  uint8_t compact_tier4_essence;
  int32_t compact_recent_zone_turns, compact_middle_zone_turns, compact_medium_compression, compact_high_compression;
  uint8_t max_tokens_auto_continue;
  int32_t max_length_continues;
  uint8_t stop_auto_continue;
  int32_t stop_auto_continue_max;
};

// Every slot may be NULL: the event is skipped, a question takes "no".
struct morvek_agent_callbacks_t {
  int (*on_content)(const char *text, void *user_data);    // negative aborts the turn (-1421)
  int (*on_reasoning)(const char *text, void *user_data);  // negative aborts the turn (-1421)
  int (*on_tool_start)(const morvek_api_tool_call_t *call, void *user_data);  // negative skips the call
  void (*on_tool_result)(const morvek_api_tool_call_t *call, const morvek_tool_result_t *result, void *user_data);
  void (*on_usage)(int round, void *user_data);
  void (*on_progress)(uint64_t sent, uint64_t total, void *user_data);
  void (*on_error)(int code, const char *message, void *user_data);
  int (*on_round_limit)(int round, void *user_data);             // 1 extends the limit
  int (*on_repeat)(const char *tool_name, int count, void *user_data);  // 1 resets and goes on
  void (*on_response_done)(const char *content, int tool_call_count, void *user_data);
  void (*on_suggestions)(const char *prompt, const char *caution, const char *info, void *user_data);
  void *user_data;
};

enum {
  MORVEK_AGENT_MAX_ROUNDS_DEFAULT = 100,
  MORVEK_AGENT_REPEAT_LIMIT_DEFAULT = 10,
  MORVEK_AGENT_DEPTH_MAX = 3,
  MORVEK_AGENT_KEEP_TOKENS_DEFAULT = 40000
};

// Zeroes the record, then sets the defaults; NULL does nothing.
void morvek_agent_options_init(morvek_agent_options_t *opts);
// The effective round limit and repeat limit of a record.
int32_t morvek_agent_options_max_rounds(const morvek_agent_options_t *opts);
int32_t morvek_agent_options_repeat_limit(const morvek_agent_options_t *opts);
