// The agent callbacks of the REPL and one-shot mode: each forwards one event
// of the turn to the UI callback table (the table is the user data) and
// keeps the footer's activity state and the editor's hint in step.
#include <string.h>

#include "agent/agent_options.h"
#include "agent/session.h"
#include "cli/repl.h"
#include "runtime/term/spinner.h"
#include "tools/framework/tool.h"
#include "ui/footer.h"
#include "ui/lineedit.h"
#include "ui/ui_ops.h"

// The turn's key watch keeps the terminal raw; an approval prompt inside the
// call reads a cooked line, and in raw mode it would read nothing and take
// its default answer without the user. So the terminal is cooked for the
// length of each tool call (Ctrl-C still interrupts through the signal).
int morvek_repl_on_tool_start(const morvek_api_tool_call_t *call, void *user_data) {
  morvek_keys_suspend();
  auto *ops = static_cast<morvek_ui_ops_t *>(user_data);
  if (ops && ops->tool_start && call) ops->tool_start(call->name, call->id, call->arguments, 0, ops->self);
  return 0;
}

void morvek_repl_on_tool_result(const morvek_api_tool_call_t *call, const morvek_tool_result_t *result,
                                void *user_data) {
  auto *ops = static_cast<morvek_ui_ops_t *>(user_data);
  if (ops && ops->tool_finish && call && result)
    ops->tool_finish(call->name, call->id, !result->is_error, -1, result->output, result->detail, ops->self);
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
