// The interactive chat and its one-shot sibling: the REPL context that slash
// commands, the agent callbacks and the permission prompts read, the loop,
// the glue from agent events to the UI table, permission-mode names and
// cycling, the review-mode escape, verbosity, error texts, the banner and the
// prompt echo. The current-REPL pointer is set only while the loop runs.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "net/api.h"

struct morvek_session_t;
struct morvek_conv_t;
struct morvek_lineedit_t;
struct morvek_agent_options_t;
struct morvek_config_t;
struct morvek_cli_opts_t;
struct morvek_ui_ops_t;
struct morvek_ui_state_t;
struct morvek_http_pool_t;
struct morvek_api_tool_call_t;
struct morvek_tool_result_t;

struct morvek_repl_t {
  morvek_session_t *session;
  morvek_conv_t *conversation;  // slash commands may replace it; re-read after each
  morvek_lineedit_t *editor;
  morvek_agent_options_t *agent_options;
  morvek_api_options_t api;
  int verbosity;  // 0 off, 1 info, 2 debug
  char session_id[17];
  char resume_id[17];
  uint8_t resumed;
  char model_name[128];
  morvek_config_t *config;
  const morvek_cli_opts_t *cli;
  uint8_t review;
  void *mirror;
  morvek_ui_ops_t *ui_ops;
  char mirror_user[64];
  char mirror_password[128];
  struct timespec started;
  // Not read outside the REPL.
  morvek_ui_state_t *ui_state;
  uint8_t saved;  // a session file under session_id was written by this run
  uint8_t save_failures;  // kinds of failed saves already reported
};

// The running REPL, or NULL.
morvek_repl_t *morvek_repl_current(void);
void morvek_repl_set_current(morvek_repl_t *r);
// The live mirror's input descriptor, -1 without a mirror (or REPL).
int morvek_repl_mirror_input_fd(const morvek_repl_t *r);

// The interactive chat. `conv` is the caller's conversation pointer; the
// final (possibly replaced) conversation is written back through it.
void morvek_repl_run(morvek_session_t *session, morvek_conv_t **conv, const morvek_cli_opts_t *cli,
                     const char *system_prompt, morvek_config_t *config, morvek_http_pool_t *pool);
// One turn from the command-line prompt or standard input. 0 nothing to do or
// success, 1 the prompt could not be read, else the turn's code.
int morvek_repl_oneshot(morvek_session_t *session, const morvek_cli_opts_t *cli, morvek_conv_t *conv,
                        const char *system_prompt, morvek_config_t *config, morvek_http_pool_t *pool);

// Completion of the line editor: a NULL-terminated list (at most 32) in *out,
// or NULL. The list lives in static storage until the next call.
void morvek_repl_complete(const char *line, size_t len, const char *word, char ***out, void *user_data);

// The key pump's UI step: footer relayout, reflow of the turn's output on a
// resize, the footer tick. `data` is a REPL context, or NULL for the current.
void morvek_repl_pump_hook(void *data);

// ---- Agent callbacks ------------------------------------------------------------
int morvek_repl_on_tool_start(const morvek_api_tool_call_t *call, void *user_data);
void morvek_repl_on_tool_result(const morvek_api_tool_call_t *call, const morvek_tool_result_t *result,
                                void *user_data);
void morvek_repl_on_response_done(const char *content, int tool_call_count, void *user_data);
void morvek_repl_on_prefill(const char *text, void *user_data);

// ---- Permission modes, review escape, verbosity -----------------------------------
// "ask", "allow", "deny", "bypass", "plan"; any other value reads "ask".
const char *morvek_perm_mode_name(int mode);
// Shift-Tab: ask -> bypass, plan -> ask, any other -> plan. `run_mode` (may
// be NULL) gets the new value too.
void morvek_repl_cycle_mode(int *mode, int32_t *run_mode);
// The key-watch form: data is a morvek_repl_mode_pair_t.
struct morvek_repl_mode_pair_t {
  int32_t *mode;
  int32_t *run_mode;
};
void morvek_repl_cycle_mode_key(void *data);
// 1 to run the tool (review mode is then off), 0 to keep it blocked.
int morvek_repl_review_escape(const char *tool_name, const char *arguments, void *repl);
void morvek_repl_set_verbose(int level);
void morvek_repl_print_status(void);
void morvek_repl_clear_interrupt(morvek_session_t *session);

// ---- Error texts -------------------------------------------------------------------
const char *morvek_repl_error_text(int code);
void morvek_repl_on_error(int code, const char *text, void *user_data);
void morvek_repl_print_error(int code, const char *text);
void morvek_repl_oneshot_on_error(int code, const char *text, void *user_data);
// "Error %d: %s" or "Error %d" into buf (at most 1023 characters).
void morvek_repl_format_error(char *buf, size_t size, int code, const char *text);

// ---- Banner and prompt echo ----------------------------------------------------------
// The start-up box on `out` (stdout in the REPL); width clamped to 40..100.
void morvek_repl_print_banner(FILE *out, const morvek_repl_t *r, int width);
// Repaints the submitted text as a highlighted block above the cursor.
void morvek_repl_echo_prompt(FILE *out, const char *text, int prompt_width, int width, int height, int reserved);

// ---- Remote exec ----------------------------------------------------------------------
int morvek_main_remote_exec(const morvek_cli_opts_t *opts, const morvek_config_t *config);
