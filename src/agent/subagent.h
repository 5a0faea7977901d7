// Subagents: nested agent turns that the model starts with tool_task_run
// (one child, or a fan-out of one thread per subtask), tool_task_run_chain
// (steps one after another, each seeing the previous result) and
// tool_task_run_batch (tasks one after another, run by the agent turn), and
// the report that turns a
// child's outcome into the parent's tool result. A child never gets more
// tools, rules or depth than its parent allows; every refusal is a JSON error
// result, never a crash of the parent turn.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "net/api.h"
#include "runtime/core/arena.h"
#include "runtime/core/thread.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

struct morvek_agent_def_t;

enum {
  MORVEK_SUBAGENT_ROUNDS_MAX = 100,
  MORVEK_SUBAGENT_FANOUT_MAX = 64,
  MORVEK_SUBAGENT_EVIDENCE_TOOL_CAP = 4096,
  MORVEK_SUBAGENT_EVIDENCE_TOTAL_CAP = 32768,
  // A child's result as the fan-out summary and the batch report carry it.
  MORVEK_SUBAGENT_RESULT_CAP = 8192
};

extern const char morvek_subagent_evidence_contract[];
extern const char morvek_subagent_no_tools_sentinel[];

// A tool name held inline, so the default lists need no relocation at start-up.
typedef char morvek_subagent_tool_name_t[28];

// The default tool names of a phase ("explore": read-only; anything else: execute).
const morvek_subagent_tool_name_t *morvek_subagent_default_whitelist(const char *phase, size_t *count);

// One tool_task_run request; texts and arrays borrow the parsed arguments.
struct morvek_subagent_request_t {
  const char *prompt;
  const char *phase;  // "explore" or "execute"
  const morvek_json_value_t *subtasks;
  size_t subtask_count;
  const char *agent_name;  // "morvek" by default
  const char *model;
  const morvek_json_value_t *tools_whitelist;
  size_t tools_whitelist_count;
  uint8_t has_tools_whitelist;
  int32_t max_rounds;  // 1..100
  uint8_t dry_run;
  const morvek_json_value_t *inherit;
  uint8_t has_inherit;
  const char *resume_id;
  const char *output_mode;  // "findings" by default
};

// ---- Result report --------------------------------------------------------------

// Growable text; the first allocation is 4096 bytes, then it doubles.
struct morvek_agent_buf_t {
  char *data;
  size_t len, cap;
};
// 0, or -12 on overflow or no memory. len 0 means strlen(text).
int morvek_agent_buf_append(morvek_agent_buf_t *b, const char *text, size_t len);
// 0, -22 on a formatting error, -12 on no memory.
int morvek_agent_buf_appendf(morvek_agent_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void morvek_agent_buf_free(morvek_agent_buf_t *b);

// The report of a child run in the output mode ("findings", "summary",
// "full_transcript", "diff_only", "compact"; anything else is the summary),
// in the arena (an empty text when memory runs out).
const char *morvek_subagent_report(morvek_arena_t *arena, const char *prompt, int rc, int dry_run,
                                   int32_t max_rounds, const morvek_conv_t *child, const char *output_mode);

// Merges the child's usage into the parent (under `mutex` when given), builds
// the report, saves the child's transcript (under `mutex` too) and appends
// the id to resume it. *is_error is set unless rc is 0 or -1420.
// 0; -1 without arena, parent or child.
int morvek_subagent_finish(morvek_arena_t *arena, morvek_conv_t *parent, const morvek_conv_t *child,
                           const morvek_subagent_request_t *req, int rc, uint8_t *is_error, const char **text,
                           morvek_mutex_t *mutex);

struct morvek_subtask_phases_t {
  int32_t present, all_known;
  size_t count, explore, execute, other;
};
// Counts the phases of a "subtasks" array (all 0 without an array).
void morvek_subtask_phase_counts(morvek_subtask_phases_t *out, const morvek_json_value_t *subtasks);

struct morvek_subagent_tool_kind_t {
  const char *tool;
  const char *kind;
};
// Two JSON list bodies for events: the texts as quoted strings (at most 383
// bytes) and the pairs as {"tool","kind"} objects (at most 511 bytes).
void morvek_subagent_list_fragments(const char *const *texts, size_t text_count,
                                    const morvek_subagent_tool_kind_t *pairs, size_t pair_count, char out1[384],
                                    char out2[512]);

// ---- Runs -------------------------------------------------------------------------

// Executes one "tool_task_run" call and fills `result` (output, error flag).
// 0, also when the dispatcher refused the call; -1 for a missing argument.
int morvek_subagent_task_run(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                             const morvek_agent_options_t *opts, morvek_arena_t *arena, morvek_conv_t *conv,
                             morvek_tool_result_t *result);
// One child run for a request, the result formatted by output mode. 0 or -1.
int morvek_subagent_run_one(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                            const morvek_subagent_request_t *req, const morvek_agent_options_t *opts,
                            morvek_arena_t *arena, morvek_conv_t *conv, morvek_tool_result_t *result);

// What a child turn needs beyond the request: the parent's options, the
// agent definition (or NULL), the arena, the callbacks, and for fan-out
// children a private file-change cursor (NULL: a private one of the run's own).
struct morvek_subagent_child_ctx_t {
  const morvek_agent_options_t *parent;
  const morvek_agent_def_t *agent;
  morvek_arena_t *arena;
  const morvek_agent_callbacks_t *callbacks;
  const morvek_ui_ops_t *ui_ops;  // NULL: the parent's
};
// Prepares the child's options and session and runs its turn on `child`.
// The turn's code, or -1 with *error set for a refused request.
int morvek_subagent_run_child(morvek_conv_t *child, const morvek_subagent_request_t *req,
                              const morvek_subagent_child_ctx_t *ctx, int *rc, const char **error);
// The options a child turn runs with (exposed for tests). 0, or -1 with *error.
// `whitelist` and `system_prompt` are made in the arena.
int morvek_subagent_child_options(const morvek_subagent_request_t *req, const morvek_subagent_child_ctx_t *ctx,
                                  int32_t parent_depth, morvek_agent_options_t *out, const char **error);

struct morvek_subagent_job_t {
  const char *prompt;
  const char *phase;
  size_t index;  // in the request's subtasks array
  uint8_t execute;
  const morvek_json_value_t *subtask;
};
// Runs the jobs (1..64) on one thread each and writes the summary as the
// call's result. 0, or -22 / -12 / a thread error with *error set.
int morvek_subagent_fanout(morvek_arena_t *arena, const morvek_subagent_request_t *req,
                           const morvek_agent_options_t *opts, const morvek_agent_callbacks_t *callbacks,
                           morvek_conv_t *conv, const morvek_agent_def_t *agent, const morvek_subagent_job_t *jobs,
                           size_t count, morvek_tool_result_t *result, const char **error);

// "     result: " and a task's text up to MORVEK_SUBAGENT_RESULT_CAP bytes; a cut
// text is followed by the truncation marker.
void morvek_subagent_result_line(morvek_agent_buf_t *b, morvek_arena_t *arena, const char *text);

// ---- Chains and batches --------------------------------------------------------------

// Executes one "tool_task_run_chain" call and fills `result`. 0 or -1.
int morvek_subagent_chain(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                          const morvek_agent_options_t *opts, morvek_arena_t *arena, morvek_conv_t *conv,
                          morvek_tool_result_t *result);
// The per-task part of a batch report, in the arena: for each task its
// position from 1, call id, phase, status and result. The agent turn writes
// the batch's header (mode and counts) once, above it.
const char *morvek_subagent_batch_summary(morvek_arena_t *arena, const char *const *phases,
                                          const morvek_api_tool_call_t *items, size_t count,
                                          const morvek_tool_result_t *results);
// The same lines appended to a buffer.
void morvek_subagent_batch_lines(morvek_agent_buf_t *b, morvek_arena_t *arena, const char *const *phases,
                                 const morvek_api_tool_call_t *items, size_t count,
                                 const morvek_tool_result_t *results);

// Installs the three runners into the agent turn's subagent slots.
void morvek_subagent_install(void);
