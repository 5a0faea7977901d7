// The agent callbacks of the REPL and one-shot mode: each forwards one event
// of the turn to the UI callback table (the table is the user data) and
// keeps the footer's activity state and the editor's hint in step; and the
// one way the REPL runs a turn (its prompts, side turns and summaries).
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "agent/agent.h"
#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "runtime/config/config.h"
#include "runtime/core/signals.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "tools/framework/tool.h"
#include "ui/footer.h"
#include "ui/lineedit.h"
#include "ui/ui_ops.h"

// The turn's key watch keeps the terminal raw; an approval prompt inside the
// call reads a cooked line, and in raw mode it would read nothing and take
// its default answer without the user. So the terminal is cooked for the
// length of each tool call (Ctrl-C still interrupts through the signal).
// Each call's own clock, by thread and call id: a subagent's calls start and
// end inside the parent's, on its thread or on threads of their own.
namespace {
struct call_clock_t {
  pthread_t thread;
  char id[64];
  int64_t started;
  bool used;
};
std::mutex s_clock_mu;
call_clock_t s_clocks[64];

void clock_start(const char *id) {
  std::lock_guard<std::mutex> g(s_clock_mu);
  call_clock_t *slot = &s_clocks[0];
  for (call_clock_t &c : s_clocks)
    if (!c.used) {
      slot = &c;
      break;
    }
  slot->used = true;
  slot->thread = pthread_self();
  snprintf(slot->id, sizeof slot->id, "%s", id ? id : "");
  slot->started = morvek_sys_now_ms();
}

// Milliseconds since the call started, or -1 when it was not seen.
int64_t clock_stop(const char *id) {
  std::lock_guard<std::mutex> g(s_clock_mu);
  pthread_t self = pthread_self();
  for (call_clock_t &c : s_clocks)
    if (c.used && pthread_equal(c.thread, self) && strncmp(c.id, id ? id : "", sizeof c.id - 1) == 0) {
      c.used = false;
      int64_t ms = morvek_sys_now_ms() - c.started;
      return ms < 0 ? 0 : ms;
    }
  return -1;
}
}  // namespace

int morvek_repl_on_tool_start(const morvek_api_tool_call_t *call, void *user_data) {
  morvek_keys_suspend();
  if (call) clock_start(call->id);
  auto *ops = static_cast<morvek_ui_ops_t *>(user_data);
  if (ops && ops->tool_start && call) ops->tool_start(call->name, call->id, call->arguments, 0, ops->self);
  return 0;
}

void morvek_repl_on_tool_result(const morvek_api_tool_call_t *call, const morvek_tool_result_t *result,
                                void *user_data) {
  auto *ops = static_cast<morvek_ui_ops_t *>(user_data);
  int64_t ms = call ? clock_stop(call->id) : -1;
  if (ops && ops->tool_finish && call && result) {
    // The mark tells what happened to the call: the user's interrupt ended
    // it, the command ran and failed (its exit code shows), or it succeeded.
    int ok = !result->is_error && !morvek_ui_tool_run_failed(result->output);
    if (morvek_intr_check() != 0) ok = MORVEK_UI_TOOL_INTERRUPTED;
    ops->tool_finish(call->name, call->id, ok, ms, result->output, result->detail, ops->self);
  }
  morvek_footer_set_state(MORVEK_FOOTER_RESPONDING, nullptr);
  morvek_keys_resume();
}

void morvek_repl_on_response_done(const char *, int, void *) {
  morvek_repl_t *r = morvek_repl_current();
  if (r && r->session) morvek_session_set_prefill_pending(r->session, false);
}

void morvek_repl_on_prefill(const char *text, void *) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return;
  if (r->session) morvek_session_set_prefill_pending(r->session, true);
  if (r->editor) morvek_lineedit_set_hint(r->editor, text && *text ? text : nullptr);
}

static void on_suggestions(const char *prompt, const char *, const char *, void *ud) {
  morvek_repl_on_prefill(prompt, ud);
}

void morvek_repl_fill_callbacks(morvek_agent_callbacks_t *cb, morvek_ui_ops_t *ops) {
  *cb = morvek_agent_callbacks_t{};
  cb->on_content = ops->assistant_text;
  cb->on_reasoning = ops->reasoning_text;
  cb->on_tool_start = morvek_repl_on_tool_start;
  cb->on_tool_result = morvek_repl_on_tool_result;
  cb->on_progress = morvek_repl_on_progress;
  cb->on_error = morvek_repl_on_error;
  cb->on_round_limit = morvek_repl_on_round_limit;
  cb->on_repeat = morvek_repl_on_repeat;
  cb->on_response_done = morvek_repl_on_response_done;
  cb->on_suggestions = on_suggestions;
  cb->user_data = ops;
}

int morvek_repl_run_turn(morvek_repl_t *r, morvek_agent_options_t *ao, const morvek_agent_callbacks_t *cb,
                         morvek_ui_ops_t *ops) {
  morvek_conv_t *conv = r->conversation;
  morvek_session_t *session = r->session;
  if (ops) morvek_ui_turn_begin(ops);
  int32_t run_mode_dummy = 0;
  morvek_repl_mode_pair_t pair{r->config ? &r->config->permission_mode : &run_mode_dummy, &ao->permission_mode};
  morvek_key_watch_t kw{};
  kw.interrupt_flag = session ? const_cast<int *>(reinterpret_cast<volatile int *>(&session->interrupted))
                              : const_cast<int *>(&morvek_sig_interrupt_level);
  kw.on_key = morvek_repl_cycle_mode_key;
  kw.user_data = &pair;
  kw.extra_fd = morvek_repl_mirror_input_fd(r);
  morvek_keys_raw_on(&kw);

  morvek_session_t *blank = nullptr;
  morvek_session_t *s = session;
  if (!s) s = blank = static_cast<morvek_session_t *>(calloc(1, sizeof *blank));
  int rc = -12;
  if (s) {
    s->conversation = conv;
    rc = morvek_agent_run_turn(s, ao, cb);
  }
  free(blank);
  morvek_keys_raw_off();
  if (ops) {
    morvek_ui_turn_totals_t totals{(int)morvek_conv_prompt_tokens_delta(conv),
                                   (int)morvek_conv_completion_tokens_delta(conv),
                                   (int)morvek_conv_reasoning_tokens_delta(conv), morvek_conv_round_count(conv),
                                   (int)morvek_conv_cached_tokens_delta(conv)};
    morvek_ui_turn_end(ops, &totals);
  }
  return rc;
}
