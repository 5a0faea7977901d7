// Run state the user changes while chatting: the permission mode (names and
// Shift-Tab cycling), the review-mode escape for one blocked tool call, and
// the verbosity, set everywhere at once. Nothing here decides a tool call:
// the dispatcher and the agent turn read the values this code writes.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/options.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "net/http.h"
#include "runtime/config/settings.h"
#include "runtime/core/arena.h"
#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"
#include "system_prompt/sysprompt.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"
#include "ui/picker.h"
#include "ui/ui_ops.h"

// Keeps the copies of the REPL's run state in step: a review flag or verbosity level sits in the
// REPL record, the agent options and the session, so a change is written to each holder that
// exists and the footer is redrawn after it. The mode cyclers work on pointers from the caller
// instead, while the verbosity setter and the status report start from morvek_repl_current() and
// do nothing without one. The name table is indexed by mode number, so its order must match the
// MORVEK_PERM_ values.
static const char *const s_mode_names[] = {"ask", "allow", "deny", "bypass", "plan"};

// Out-of-range modes, such as -1, read as "ask", so the result can be printed unchecked.
// MORVEK_PERM_PLAN is the upper bound: a mode added after it needs a table entry and a new bound
// here.
const char *morvek_perm_mode_name(int mode) {
  if (mode < 0 || mode > MORVEK_PERM_PLAN) return "ask";
  return s_mode_names[mode];
}

// The cycle is ask, bypass, plan, ask. Allow and deny are not part of it: from either one the next
// step is plan, and further presses never lead back to them.
void morvek_repl_cycle_mode(int *mode, int32_t *run_mode) {
  if (!mode) return;
  int next;
  if (*mode == MORVEK_PERM_ASK)
    next = MORVEK_PERM_BYPASS;
  else if (*mode == MORVEK_PERM_PLAN)
    next = MORVEK_PERM_ASK;
  else
    next = MORVEK_PERM_PLAN;
  *mode = next;
  if (run_mode) *run_mode = next;
  // A zero from the redraw means the footer did not show the change, so the new mode is printed on
  // stderr instead.
  if (!morvek_repl_footer_redraw(1)) fprintf(stderr, "[permission mode: %s]\n", morvek_perm_mode_name(next));
}

// Callback form of the cycler, with the two pointers packed in `data`. The mode passes through a
// local int, so the stored value is updated only after the cycler returns.
void morvek_repl_cycle_mode_key(void *data) {
  auto *pair = static_cast<morvek_repl_mode_pair_t *>(data);
  if (!pair || !pair->mode) return;
  int m = *pair->mode;
  morvek_repl_cycle_mode(&m, pair->run_mode);
  *pair->mode = m;
}

// Strings and the file list are handed over as pointers, not copied, so what `run` points to must
// outlive `out`. The memset comes first so that a field not set below reads as zero or null.
void morvek_repl_sysprompt_opts(morvek_sysprompt_opts_t *out, const morvek_cli_run_opts_t *run) {
  memset(out, 0, sizeof *out);
  out->api_base = run->api_base;
  out->api_key = run->api_key;
  out->model = run->model;
  out->no_tls = run->no_tls;
  out->insecure = run->insecure;
  out->interactive = run->interactive;
  out->no_tools = run->no_tools;
  out->no_network = run->no_network;
  out->no_system_prompt = run->no_system_prompt;
  out->minimal = run->minimal;
  out->tool_prompt_compat = run->tool_prompt_compat;
  out->tool_schema_mode = run->tool_schema_mode;
  out->review = run->review;
  out->extra_files = run->files;
  out->extra_file_count = (int32_t)run->file_count;
}

// Returns 1 only when the user agreed and review mode is now off; 0 keeps the tool call blocked.
// It also returns 0, without asking, when there is no REPL, review is not active, or nobody can
// answer.
int morvek_repl_review_escape(const char *tool_name, const char *arguments, void *data) {
  morvek_repl_t *r = data ? static_cast<morvek_repl_t *>(data) : morvek_repl_current();
  if (!r) return 0;
  morvek_agent_options_t *ao = r->agent_options;
  if (!r->review && !(ao && ao->review_mode)) return 0;
  int fd = -1;
  if (!isatty(2)) {
    // Only a browser viewer could answer.
    morvek_repl_t *cur = morvek_repl_current();
    if (!cur || !cur->mirror) return 0;
    fd = morvek_repl_mirror_input_fd(cur);
    if (fd < 0) return 0;
  } else {
    fd = morvek_repl_mirror_input_fd(r);
  }
  char summary[256];
  morvek_toolout_summary(summary, sizeof summary, arguments && *arguments ? arguments : "{}");
  char line1[512], line2[384];
  snprintf(line1, sizeof line1, "REVIEW mode is active. `%s` is not read-only.",
           tool_name && *tool_name ? tool_name : "(unknown)");
  snprintf(line2, sizeof line2, "Disable REVIEW mode and run this tool? Args: %s", summary);
  const char *headers[] = {line1, line2};
  // The order of the items matters: index 0 is the only answer that lifts the block, and
  // default_index 1 puts the cursor on "No", so a bare Enter changes nothing.
  morvek_picker_item_t items[2] = {};
  items[0].label = "Yes - disable REVIEW and run tool";
  items[0].shortcut = 'y';
  items[1].label = "No  - keep REVIEW and block tool";
  items[1].shortcut = 'n';
  morvek_picker_t p{};
  p.hint = "↑↓ · Enter · Esc · y/n";
  p.items = items;
  p.count = 2;
  p.default_index = 1;
  p.header_lines = headers;
  p.header_count = 2;
  p.auto_index = -1;
  p.input_fd = fd;
  p.host = r->session;
  // Key handling is paused so that it does not compete with the picker for input. The resume must
  // stay ahead of the return below, or a refusal would leave the keys suspended.
  morvek_keys_suspend();
  int pick = morvek_picker_run(&p);
  morvek_keys_resume();
  if (pick != 0) return 0;

  // Each copy of the flag has to be cleared. The check at the top accepts either the REPL's or the
  // agent options' flag, so one left set would bring up this question again at the next blocked
  // call.
  r->review = 0;
  if (ao) ao->review_mode = 0;
  if (r->session) morvek_session_set_review(r->session, false);
  morvek_repl_footer_set_review(0);
  morvek_repl_footer_redraw(1);
  if (r->conversation && r->config && r->cli) morvek_repl_rebuild_system_prompt("review");
  fputs("Review mode disabled; continuing tool call.\n", stderr);
  return 1;
}

// Clamps the level to 0 to 2 and passes it on, so -3 is stored as 0 and 7 as 2. Without a current
// REPL the settings and the HTTP debug level stay unchanged too.
void morvek_repl_set_verbose(int level) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return;
  int lv = level < 0 ? 0 : level > 2 ? 2 : level;
  r->verbosity = lv;
  if (r->session) morvek_session_set_verbose(r->session, lv);
  morvek_settings_set_verbose(lv);
  if (r->agent_options) r->agent_options->verbose = lv;
  morvek_http_set_debug(lv);
  if (r->ui_state) morvek_ui_set_quiet(r->ui_state, level <= 0);
  morvek_repl_footer_redraw(1);
}

void morvek_repl_print_status(void) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return;
  const morvek_conv_t *c = r->conversation;
  size_t t = c ? morvek_conv_token_estimate(c) : 0;
  size_t w = c ? morvek_conv_context_window(c) : 0;
  int p = 0;
  // Multiplying before dividing keeps the integer percentage: 50000 of 200000 tokens gives 25. An
  // estimate of 250000 gives 125 and is shown as 100. A window of 0 skips the division and leaves
  // 0.
  if (w) {
    size_t q = t * 100 / w;
    p = q > 100 ? 100 : (int)q;
  }
  const morvek_agent_options_t *ao = r->agent_options;
  printf("Verbose:         %s\n", r->session ? morvek_session_verbose_name(r->session)
                                             : morvek_settings_verbose_name(r->verbosity));
  printf("Model:           %s\n", r->api.model && *r->api.model ? r->api.model : "(unset)");
  printf("API base:        %s\n", r->api.api_base && *r->api.api_base ? r->api.api_base : "(unset)");
  printf("Permission:      %s%s\n", r->config ? morvek_perm_mode_name(r->config->permission_mode) : "?",
         ao && ao->auto_approve ? " (auto-approve)" : "");
  printf("Messages:        %zu\n", c ? morvek_conv_count(c) : (size_t)0);
  printf("Rounds:          %d\n", c ? morvek_conv_round_count(c) : 0);
  printf("Context:         %zu / %zu est tokens (%d%%, binary units)\n", t, w, p);
  printf("Tokens:          in %d, out %d, reasoning %d, cached %d\n", c ? morvek_conv_prompt_tokens(c) : 0,
         c ? morvek_conv_completion_tokens(c) : 0, c ? morvek_conv_reasoning_tokens(c) : 0,
         c ? morvek_conv_cached_tokens(c) : 0);
  printf("Tools:           %s (%d registered)\n", ao && ao->no_tools ? "disabled" : "enabled", morvek_tools_count());
  printf("Stream:          %s\n", ao && ao->no_stream ? "off" : "on");
  printf("Verify command:  %s\n", ao && ao->verify_command && *ao->verify_command ? "enabled" : "off");
  fflush(stdout);
}

// The session passed in may differ from the current REPL's, so both are cleared, along with the
// process-wide interrupt state and the signal level. One left set would still look like a pending
// interrupt.
void morvek_repl_clear_interrupt(morvek_session_t *session) {
  if (session) session->interrupted = 0;
  morvek_repl_t *r = morvek_repl_current();
  if (r && r->session) r->session->interrupted = 0;
  morvek_intr_clear();
  morvek_sig_interrupt_level = 0;
}
