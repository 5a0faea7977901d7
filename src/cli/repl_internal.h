// Internal to the REPL files of src/cli: the glue to the status footer and
// the system-prompt options made from the command line.
#pragma once
#include <stdint.h>

#include "cli/options.h"
#include "system_prompt/sysprompt.h"

struct morvek_http_pool_t;

// Turn callbacks forwarding to the UI table given as user data (ops->self).
void morvek_repl_on_progress(uint64_t sent, uint64_t total, void *ud);
int morvek_repl_on_round_limit(int rounds, void *ud);
int morvek_repl_on_repeat(const char *name, int count, void *ud);

// Redraws the status footer when it is installed; 1 when it is, else 0.
int morvek_repl_footer_redraw(int force);
// The footer's review indicator.
void morvek_repl_footer_set_review(int on);
// 1 while the footer is on screen.
int morvek_repl_footer_installed(void);

// The system-prompt builder's options from the command line's run options.
void morvek_repl_sysprompt_opts(morvek_sysprompt_opts_t *out, const morvek_cli_run_opts_t *run);

// Running MCP servers; whether mcp.json changed since the last look; a
// restart of every server.
int morvek_repl_mcp_server_count(void);
int morvek_repl_mcp_config_changed(void);
void morvek_repl_mcp_reload(void);

struct morvek_agent_options_t;
struct morvek_repl_t;
struct morvek_config_t;
struct morvek_session_t;

// Fills the run options of a turn as the REPL and one-shot mode both do:
// endpoint, prompt, switches of the command line and the configuration,
// hooks, watchers, limits, compaction, the read-before-edit registry (made
// on first use into *readreg) and the review gate with `ctx` as its data.
void morvek_repl_fill_agent_options(morvek_agent_options_t *ao, morvek_repl_t *ctx, const char *system_prompt,
                                    void **readreg);
// The settings a turn must see fresh: mode, sandbox, map budget, gates and
// verbosity from the live configuration.
void morvek_repl_refresh_agent_options(morvek_agent_options_t *ao, const morvek_repl_t *ctx);
// Endpoint options from the configuration and the command line.
void morvek_repl_api_options(morvek_repl_t *ctx, morvek_http_pool_t *pool);

struct morvek_conv_t;
struct morvek_session_info_t;

// Loads the stored session `id` into a new conversation (*out) and takes its
// lock for the rest of the run: 0, or the store's code (-1453 when another
// instance holds it) with nothing loaded.
int morvek_repl_resume_session(const char *id, morvek_conv_t **out, morvek_session_info_t *info);
// The stored session that a --session prefix names: 8 to 15 hex digits that
// begin exactly one stored id put that id into `out`; anything else leaves
// `out` empty (a whole id, or one for the load to refuse). 1 when the prefix
// begins several ids: they were listed on stderr, newest first.
int morvek_repl_session_resolve(const char *arg, char out[17]);
// Reports a failed save (rc not 0) on stderr, once per kind: -1453 as
// "Session save skipped: ...", any other code as "Session save failed (%d).".
// `shown` remembers the kinds already reported (start it at 0).
void morvek_repl_report_save(int rc, const char *id, uint8_t *shown);
