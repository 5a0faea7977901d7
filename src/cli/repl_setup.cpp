// The run options of an agent turn as the REPL and one-shot mode build them,
// from the command line, the configuration and the session. One filler for
// both, so the two modes never drift apart in what a turn may do.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include "agent/agent_options.h"
#include "agent/session.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "words/opts.h"

// Builds what an agent turn needs in two steps: the endpoint options stored in the REPL record,
// then the agent options, which point at that record. Command line, configuration and session each
// supply their own fields, and each may be absent. Empty strings from the first two are mostly
// turned into null by the helper below, so later code has one form of "not set" to test. A lighter
// refresh copies over the few settings that may change once the options are built.
static const char *or_null(const char *s) { return s && *s ? s : nullptr; }

void morvek_repl_api_options(morvek_repl_t *r, morvek_http_pool_t *pool) {
  const morvek_cli_opts_t *cli = r->cli;
  morvek_api_endpoint_override_t ovr{};
  ovr.api_base = cli ? or_null(cli->api_base) : nullptr;
  ovr.api_key = cli ? or_null(cli->api_key) : nullptr;
  ovr.model = cli ? or_null(cli->model) : nullptr;
  // When there is a command line, its TLS flags are passed on even if they are 0; the
  // configuration's flags are used only when there is none.
  ovr.no_tls = cli ? cli->no_tls : (r->config ? r->config->no_tls : 0);
  ovr.insecure = cli ? cli->insecure : (r->config ? r->config->insecure : 0);
  morvek_services_init_api_options(&r->api, r->config, &ovr, r->session);
  // Set after the init call, so that call cannot overwrite the pool.
  r->api.http_pool = pool;
  if (cli && cli->model && *cli->model) {
    // The name is copied into the REPL record and api.model points at that copy, so it no longer
    // depends on the command line's string. The record must therefore not be moved or copied
    // bytewise while api is in use. strncpy adds no terminator when the name fills the space,
    // hence the explicit zero.
    strncpy(r->model_name, cli->model, sizeof r->model_name - 1);
    r->model_name[sizeof r->model_name - 1] = 0;
    r->api.model = r->model_name;
  }
}

// Starts from the library defaults and overlays them. The result borrows `r`, the prompt, the
// rules and the configuration's strings, so all of these must outlive `ao`.
void morvek_repl_fill_agent_options(morvek_agent_options_t *ao, morvek_repl_t *r, const char *system_prompt,
                                    void **readreg) {
  morvek_agent_options_init(ao);
  const morvek_cli_opts_t *cli = r->cli;
  const morvek_config_t *c = r->config;
  morvek_session_t *s = r->session;
  ao->api = &r->api;
  ao->system_prompt = system_prompt;
  ao->auto_approve = cli && cli->auto_approve;
  ao->no_tools = cli && cli->no_tools;
  ao->no_web_tools = cli && cli->no_network;
  ao->verbose = r->verbosity;
  // Auto-approve turns interactive off even on a terminal; otherwise it depends on standard output
  // being one.
  ao->interactive = !ao->auto_approve && isatty(1);
  ao->review_mode = r->review;
  ao->review_escape = morvek_repl_review_escape;
  // morvek_repl_review_escape casts this pointer back to the REPL record, so it must be `r` and
  // nothing else.
  ao->review_escape_data = r;
  ao->mirror_input_fd = morvek_repl_mirror_input_fd(r);
  size_t nrules = 0;
  const morvek_permission_rule_t *rules = morvek_perm_rules(&nrules);
  ao->permission_rules = rules;
  ao->permission_rule_count = (int32_t)nrules;
  // Without a configuration these fields keep the values from morvek_agent_options_init.
  if (c) {
    ao->parallel = c->parallel;
    ao->tool_schema_mode = or_null(c->tool_schema_mode);
    ao->permission_mode = c->permission_mode;
    ao->project_instructions = c->project_instructions;
    ao->hook_pre_tool_use = or_null(c->hook_pre_tool_use);
    ao->hook_post_tool_use = or_null(c->hook_post_tool_use);
    ao->hook_file_change = or_null(c->hook_file_change);
    ao->verify_command = or_null(c->verify_command);
    ao->review_prompt = or_null(c->review_prompt);
    ao->review_inherit_safety = c->review_inherit_safety;
    ao->gate = c->gate;
    ao->sandbox = c->sandbox;
    ao->map_tokens = c->map_tokens;
    ao->compact_auto_continue = c->compact_auto_continue;
    ao->compact_threshold = c->compact_threshold;
    ao->compact_keep_tokens = c->compact_keep_tokens;
    ao->compact_essence_verify = c->compact_essence_verify;
    ao->compact_enabled = c->compact_enabled;
    ao->compact_preemptive = c->compact_preemptive;
    ao->compact_double_buffer = c->compact_double_buffer;
    ao->compact_checkpoint_at = c->compact_checkpoint_at;
    ao->compact_swap_at = c->compact_swap_at;
    ao->compact_tier1_pct = c->compact_tier1_pct;
    ao->compact_tier2_pct = c->compact_tier2_pct;
    ao->compact_tier3_pct = c->compact_tier3_pct;
    ao->compact_tier4_pct = c->compact_tier4_pct;
    ao->compact_summary_token_limit = c->compact_summary_token_limit;
    ao->compact_restore_file_count = c->compact_restore_file_count;
    ao->compact_circuit_breaker = c->compact_circuit_breaker;
    ao->compact_tier4_essence = c->compact_tier4_essence;
    ao->compact_recent_zone_turns = c->compact_recent_zone_turns;
    ao->compact_middle_zone_turns = c->compact_middle_zone_turns;
    ao->compact_medium_compression = c->compact_medium_compression;
    ao->compact_high_compression = c->compact_high_compression;
    ao->max_tokens_auto_continue = c->max_tokens_auto_continue;
    ao->stop_auto_continue = c->stop_auto_continue;
    ao->stop_auto_continue_max = c->stop_auto_continue_max;
  }
  ao->max_rounds = morvek_services_max_rounds(c, cli ? cli->max_rounds : 0);
  if (cli) {
    ao->temperature = cli->temperature;
    ao->max_tokens = cli->max_tokens;
    ao->reasoning_effort = or_null(cli->reasoning_effort);
    ao->no_stream = cli->no_stream;
  } else {
    // NAN marks the temperature as not chosen, because 0 is a valid temperature and could not be
    // told apart from a real choice.
    ao->temperature = NAN;
  }
  if (s) {
    ao->fswatch = morvek_session_fswatch(s);
    ao->file_change_cursor = morvek_session_watch_cursor(s);
    ao->notify_watcher = morvek_session_notify_watcher(s);
    ao->external_change_cursor = morvek_session_notify_cursor(s);
    ao->lock_manager = s->locks;
  }
  // The registry is created on the first call and kept in the caller's slot, so a later call with
  // the same slot goes on with the same one. Nothing here frees it; that is left to the caller. A
  // null slot leaves the field at its default.
  if (readreg) {
    if (!*readreg) *readreg = morvek_readreg_new();
    ao->read_registry = *readreg;
  }
  ao->session = s;
}

// Copies only the settings listed here, so any other configuration change needs a new fill to
// reach `ao`. Review mode is not among them: morvek_repl_review_escape clears it in the options
// directly.
void morvek_repl_refresh_agent_options(morvek_agent_options_t *ao, const morvek_repl_t *r) {
  if (r->config) {
    ao->permission_mode = r->config->permission_mode;
    ao->sandbox = r->config->sandbox;
    ao->map_tokens = r->config->map_tokens;
    ao->gate = r->config->gate;
  }
  ao->verbose = r->verbosity;
}
