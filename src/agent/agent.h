// The agent turn and the pieces around it: the round loop entry point, a
// small embedding API that runs a turn without a front-end session, the
// callbacks a turn installs when its caller gives none (adapters onto the UI
// table, console printers), the per-model capability helpers, the pending
// attachments of a turn, the verify command, the prompt-injection heuristic
// for outside tool output, and the slots the subagent runner fills in.
// A turn never returns with a tool call of the conversation unanswered.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/edit_track.h"
#include "agent/reminders.h"
#include "net/api.h"
#include "net/model_caps.h"
#include "runtime/core/arena.h"
#include "runtime/platform/file_lock.h"
#include "runtime/term/spinner.h"
#include "tools/framework/tool.h"

struct morvek_session_t;
struct morvek_ui_ops_t;

// Results of a turn beyond 0, -1, and the provider's codes.
enum {
  MORVEK_AGENT_ERR_ROUND_LIMIT = -1420,  // round limit reached and not extended
  MORVEK_AGENT_ERR_ABORTED = -1421,      // a callback asked to abort
  MORVEK_AGENT_ERR_REPEAT = -1422,       // repeated calls or failures, not allowed to go on
  MORVEK_AGENT_ERR_DEPTH = -1423,        // subagent depth over 3
};

// ---- The turn ------------------------------------------------------------------------

// Runs request/response rounds on the session's current conversation (which
// already ends with the user's request) until the model answers without tool
// calls, a limit is reached, the user interrupts or a callback aborts.
// `callbacks` may be NULL (adapters onto opts->ui_ops, else console
// printers). 0, -1, -1216, -1217, -1420..-1423, or a provider code.
int morvek_agent_run_turn(morvek_session_t *session, const morvek_agent_options_t *opts,
                          const morvek_agent_callbacks_t *callbacks);

// ---- Embedding API -----------------------------------------------------------------

struct morvek_agent_t {
  morvek_conv_t *conversation;  // set by the embedder before a run
  morvek_arena_t *arena;        // set by the embedder before a run
  morvek_owned_paths_t external_changes;
  morvek_truncations_t truncated_results;
  file_lock_manager_t *locks;   // owned
};

// A zeroed handle with its own file-lock manager, or NULL.
morvek_agent_t *morvek_agent_new(void);
// Frees the trackers, the lock manager and the handle; NULL does nothing.
void morvek_agent_free(morvek_agent_t *agent);
// -22 without handle, options or opts->api; else the turn's result on a
// session made on the stack from the handle.
int morvek_agent_run(morvek_agent_t *agent, const morvek_agent_options_t *opts,
                     const morvek_agent_callbacks_t *callbacks);

// ---- Callbacks installed when the caller gives none ---------------------------------

struct morvek_agent_ui_ctx_t {
  const morvek_ui_ops_t *ui;
  morvek_conv_t *conv;
  struct timespec tool_start;
  int32_t timing;
};
// Fills `out` with the adapters onto the UI table (user data: ctx).
void morvek_agent_ui_callbacks(morvek_agent_ui_ctx_t *ctx, const morvek_ui_ops_t *ui, morvek_conv_t *conv,
                               morvek_agent_callbacks_t *out);

struct morvek_agent_console_t {
  morvek_spinner_t *spinner;
  struct timespec tool_start;
  int32_t timing;
  morvek_conv_t *conv;
  int32_t reasoning_open;
  int32_t at_line_start;
  int32_t call_index, call_count;  // set by the turn before each call
  int32_t verbose;
  int32_t interactive;
};
// Fills `out` with the console printers (user data: ctx).
void morvek_agent_console_callbacks(morvek_agent_console_t *ctx, const morvek_agent_options_t *opts,
                                    morvek_conv_t *conv, morvek_agent_callbacks_t *out);
// The "Thinking..." spinner of the console printers.
void morvek_agent_console_spinner_start(morvek_agent_console_t *ctx, const char *label);
void morvek_agent_console_spinner_stop(morvek_agent_console_t *ctx);

// ---- Capabilities ----------------------------------------------------------------------

// The model's record with the endpoint's switches applied; returns the
// endpoint's context limit. A NULL endpoint gives the default record.
int morvek_agent_resolve_caps(const morvek_api_options_t *api, morvek_model_caps_t *out);
// Drops a response format the model cannot honour; the dropped name or NULL.
const char *morvek_agent_guard_response_format(morvek_api_request_t *req, const morvek_model_caps_t *caps);
void morvek_agent_print_caps(FILE *stream, const morvek_model_caps_t *caps, const char *model);

// ---- Pending attachments ------------------------------------------------------------------

enum { MORVEK_TURN_ATTACHMENTS_MAX = 4 };

struct morvek_attachment_t {
  int32_t kind;         // MORVEK_API_PART_*
  const char *name;     // file name or audio format
  const char *data;     // text, data or https URL, or file id
  const char *caption;
  const char *detail;
};

struct morvek_turn_buffer_t {
  morvek_arena_t *arena;  // 262144-byte blocks
  morvek_attachment_t pending[MORVEK_TURN_ATTACHMENTS_MAX];
  int32_t count;
};

// In the turn arena; NULL when memory runs out.
morvek_turn_buffer_t *morvek_turn_buffer_new(morvek_arena_t *turn_arena);
void morvek_turn_buffer_release(morvek_turn_buffer_t *buf);
int morvek_attachments_count(const morvek_turn_buffer_t *buf);
void morvek_attachments_clear(morvek_turn_buffer_t *buf);
// Queues a copy; 0, -22, -12, or -28 when four are pending.
int morvek_attachments_add(morvek_turn_buffer_t *buf, int32_t kind, const char *name, const char *data,
                           const char *caption, const char *detail);
// The buffer of the turn running on this thread (tools queue into it), or NULL.
morvek_turn_buffer_t *morvek_turn_buffer_current(void);
// Appends one user message with the pending parts to a copy of the array.
// 0; -22; -11 when the model lacks the modality (all dropped); -12.
int morvek_attachments_flush(morvek_turn_buffer_t *buf, const morvek_model_caps_t *caps, const char *model,
                             morvek_arena_t *arena, morvek_api_message_t **messages, size_t *count);

// ---- Verify command and injection heuristic ---------------------------------------------

enum { MORVEK_AGENT_VERIFY_TIMEOUT_MS = 120000, MORVEK_AGENT_VERIFY_OUTPUT = 4096 };

// Runs "/bin/sh -c command" with output into `out`; its exit status, or -1
// (spawn failure, time-out, interrupt). An empty command gives 0.
int morvek_agent_run_verify(const char *command, char *out, size_t cap);
// Runs with a deadline of its own (tests).
int morvek_agent_run_verify_ms(const char *command, char *out, size_t cap, int timeout_ms);
int morvek_injection_scan(const char *text);
int morvek_injection_applies(const char *tool_name);
void morvek_injection_mark(morvek_tool_result_t *result, const char *tool_name, morvek_arena_t *arena,
                           const morvek_harness_config_t *cfg);

// ---- Tool-call phase helpers -----------------------------------------------------------

// The dispatch context of one round (or of a single call outside the loop),
// with `note` as the follow-up buffer. `access` receives the table and the
// session; it must outlive the context.
struct morvek_agent_access_ref_t;
void morvek_turn_build_dispatch_context(const morvek_agent_options_t *opts, morvek_conv_t *conv, char *note,
                                        size_t note_cap, morvek_agent_access_ref_t *access,
                                        morvek_tools_ui_t *ui, morvek_harness_config_t *out);
// Runs a subagent tool call through the dispatcher (policy, approval, hooks,
// the validating handler). 1 when it may run; 0 with the refusal in `result`.
int morvek_turn_predispatch_task_tool(const morvek_api_tool_call_t *call, const morvek_agent_options_t *opts,
                                      morvek_arena_t *arena, morvek_conv_t *conv, morvek_tool_result_t *result);

// Appends a user message to the conversation, or, while a tool phase of that
// conversation runs on this thread, after the phase's tool messages, so a
// note never lands between a call and its result. 0, or -1403.
int morvek_turn_add_note(morvek_conv_t *conv, const char *text);

// ---- Subagent slots --------------------------------------------------------------------

// One "tool_task_run" or "tool_task_run_chain" call: fills `result`.
// 0, also when the dispatch refused the call; non-zero when it failed.
typedef int (*morvek_subagent_call_fn)(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                                       const morvek_agent_options_t *opts, morvek_arena_t *arena,
                                       morvek_conv_t *conv, morvek_tool_result_t *result);
// The per-task report of a batch, in the arena.
typedef const char *(*morvek_subagent_batch_summary_fn)(morvek_arena_t *arena, const char *const *phases,
                                                        const morvek_api_tool_call_t *items, size_t count,
                                                        const morvek_tool_result_t *results);
struct morvek_agent_subagent_ops_t {
  morvek_subagent_call_fn task_run;
  morvek_subagent_call_fn chain;
  morvek_subagent_batch_summary_fn batch_summary;
};
// Installed by the subagent runner at start-up; without it the subagent
// tools answer with an error result.
void morvek_agent_set_subagent_ops(const morvek_agent_subagent_ops_t *ops);
const morvek_agent_subagent_ops_t *morvek_agent_subagent_ops(void);
