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
struct morvek_agent_callbacks_t;
struct morvek_ui_ops_t;

// The model a turn uses: the endpoint's, else the configuration's ("" when
// neither names one).
const char *morvek_repl_model_name(const morvek_repl_t *r);
// The REPL's save of its conversation under session_id (made first when
// empty), with the session's metadata, the model and the resumed id: 0 or
// the store's code, not reported. The autosave and /session both use it.
int morvek_repl_save_session(morvek_repl_t *r);
// Loads the stored session `id` with its lock (morvek_repl_resume_session)
// and makes it the REPL's conversation: session id, resumed id and the
// session's metadata follow; the lock of the id left behind is given up. On
// failure (the code) the current conversation stays and nothing changes.
int morvek_repl_adopt_session(morvek_repl_t *r, const char *id);
// The agent callbacks of a REPL turn, forwarding to `ops`.
void morvek_repl_fill_callbacks(morvek_agent_callbacks_t *cb, morvek_ui_ops_t *ops);
// One agent turn on the REPL's session (a zeroed record when there is none)
// and conversation, between the UI table's turn begin and end, with the key
// watch on: Ctrl-C interrupts, Shift-Tab cycles the permission mode of the
// configuration and of `ao`. The turn's code.
int morvek_repl_run_turn(morvek_repl_t *r, morvek_agent_options_t *ao, const morvek_agent_callbacks_t *cb,
                         morvek_ui_ops_t *ops);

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
