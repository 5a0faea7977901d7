// UI callback table: the one way the agent turn, the tool dispatcher and the
// tools report to the user. Every slot gets `self` last; a caller skips a NULL
// slot. Nothing here prints except through the render state, a spinner on
// stderr or the picker, and the two questions never block without a terminal.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "runtime/term/spinner.h"
#include "ui/render.h"

struct morvek_ui_ops_t {
  int (*assistant_text)(const char *text, void *self);
  int (*reasoning_text)(const char *text, void *self);
  void (*tool_start)(const char *name, const char *call_id, const char *args, int unused, void *self);
  void (*tool_output)(const char *text, size_t len, int framed, void *self);
  void (*countdown)(int seconds, void *self);
  void (*styled_line)(const char *text, size_t len, int style, void *self);
  void (*tool_finish)(const char *name, const char *call_id, int ok, int64_t elapsed_ms, const char *output,
                      const char *detail, void *self);
  void (*token_usage)(int prompt, int completion, int reasoning, int64_t unused, int rounds, int cached,
                      void *self);
  void (*upload_progress)(size_t sent, size_t total, void *self);
  int (*ask_round_limit)(int rounds, void *self);
  int (*ask_repeated_tool)(const char *name, int count, void *self);
  void (*message)(const char *text, int level, void *self);
  void (*unused12)(void *self);
  size_t (*mark)(void *self);
  void (*rewind)(size_t mark, void *self);
  void (*response_end)(void *self);

  void *self;
  morvek_ui_state_t *user_data;
  morvek_spinner_t *spinner;
  struct timespec tool_started_at;
  int tool_running;
  int output_started;
  int error_seen;
  int upload_percent;
  int upload_active;
  int64_t tool_word;  // cleared when a tool starts
  int input_fd;
};

// What the status footer and title provide; installed by the footer's owner.
// Any entry may be NULL (then nothing happens; footer rows count 0).
struct morvek_ui_footer_hooks_t {
  int (*rows)(void);                              // rows the footer reserves
  void (*set_api_status)(int status);             // 1 means no trouble segment
  void (*set_state)(int state, const char *detail);  // activity state 0..6
  int (*redraw_pending)(void);
  void (*redraw)(int force);
  void (*set_subagents)(int depth, int count);
  void (*session_set_api_status)(void *session, int status);
  void (*session_set_compaction)(void *session, int kind);
};
void morvek_ui_set_footer_hooks(const morvek_ui_footer_hooks_t *hooks);
const morvek_ui_footer_hooks_t *morvek_ui_footer_hooks(void);

// The tool-text helpers of the tool framework, which sits above this layer;
// the front end installs them. Without them a built-in one-line summary is
// used and no tool counts as an agent tool.
struct morvek_ui_tool_text_hooks_t {
  void (*summary)(char *buf, size_t size, const char *text);
  bool (*is_agent_tool)(const char *name, const char *args, int verbose);
  int (*verbosity)(void);
};
void morvek_ui_set_tool_text_hooks(const morvek_ui_tool_text_hooks_t *hooks);

void morvek_ui_ops_init(morvek_ui_ops_t *ops, morvek_ui_state_t *state);
void morvek_ui_ops_reset(morvek_ui_ops_t *ops);
void morvek_ui_ops_set_input_fd(morvek_ui_ops_t *ops, int fd);
void morvek_ui_turn_begin(morvek_ui_ops_t *ops);
// conv: the session's conversation or NULL; the token deltas come through
// `deltas` (prompt, completion, reasoning, rounds, cached) when conv is set.
struct morvek_ui_turn_totals_t {
  int prompt, completion, reasoning, rounds, cached;
};
void morvek_ui_turn_end(morvek_ui_ops_t *ops, const morvek_ui_turn_totals_t *totals);
void morvek_ui_report_error(morvek_ui_ops_t *ops, int code, const char *text);
void morvek_ui_error_footer_kind(void *session, int code);

// The slots, also callable directly.
int morvek_ui_on_assistant_text(const char *text, void *self);
int morvek_ui_on_reasoning_text(const char *text, void *self);
void morvek_ui_on_tool_start(const char *name, const char *call_id, const char *args, int unused, void *self);
void morvek_ui_on_tool_output(const char *text, size_t len, int framed, void *self);
void morvek_ui_on_countdown(int seconds, void *self);
void morvek_ui_on_styled_line(const char *text, size_t len, int style, void *self);
void morvek_ui_on_tool_finish(const char *name, const char *call_id, int ok, int64_t elapsed_ms,
                              const char *output, const char *detail, void *self);
void morvek_ui_on_usage(int prompt, int completion, int reasoning, int64_t unused, int rounds, int cached,
                        void *self);
void morvek_ui_on_upload_progress(size_t sent, size_t total, void *self);
int morvek_ui_ask_round_limit(int rounds, void *self);
int morvek_ui_ask_repeated_tool(const char *name, int count, void *self);
void morvek_ui_on_message(const char *text, int level, void *self);
size_t morvek_ui_on_mark(void *self);
void morvek_ui_on_rewind(size_t mark, void *self);
void morvek_ui_on_response_end(void *self);

// 1 when the command trailer that ends `output` ("[exit code: N]", with or
// without the expected codes and their verdict) says the run failed: a
// rejected status, or a non-zero code without expected codes. Else 0.
int morvek_ui_tool_run_failed(const char *output);

// The summary of a finished tool call (at most 319 bytes), as the result line shows it.
void morvek_ui_tool_summary(char *out, size_t size, const char *name, int ok, int64_t elapsed_ms,
                            const char *output);
