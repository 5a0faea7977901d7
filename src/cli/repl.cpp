// The REPL: reads a line with the line editor, runs it as a slash command or
// as a prompt that starts one agent turn, shows the outcome, saves the
// session, and on leaving tears down in a fixed order. A turn interrupted
// with Ctrl-C is saved with every tool call answered; a failed turn is shown
// and not saved. Leaving never deletes a session file that was ever saved.
#include "cli/repl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "agent/agent.h"
#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/hooks.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/session_memory.h"
#include "agent/session_store.h"
#include "cli/repl_commands.h"
#include "cli/repl_endpoint.h"
#include "cli/repl_internal.h"
#include "cli/slash.h"
#include "net/api_models.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "runtime/core/signals.h"
#include "runtime/term/init_tracker.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/tool.h"
#include "tools/shell/shell.h"
#include "ui/footer.h"
#include "ui/lineedit.h"
#include "ui/mention.h"
#include "ui/picker.h"
#include "ui/render.h"
#include "ui/ui_ops.h"
#include "ui/view.h"
#include "words/opts.h"

// Runs the interactive chat around one morvek_repl_t that lives on the stack of morvek_repl_run.
// s_current points to it while the loop runs, and callbacks that get no context of their own reach
// the editor, the UI state and the conversation through it. Each pass of the loop reads a line,
// dispatches it as a command or adds it to the conversation, runs the turn, then saves by the
// turn's code. Configured hook commands can reject the session or a prompt, or replace the
// prompt's text. Hooks and pointers installed during start-up are taken back on leaving, before
// what they point to goes away.
static morvek_repl_t *s_current = nullptr;

morvek_repl_t *morvek_repl_current(void) { return s_current; }
void morvek_repl_set_current(morvek_repl_t *r) { s_current = r; }

// Exit window of a Ctrl-C at an empty prompt: 20 ticks of the ticker.
static int s_window_armed = 0;
// Shared with the spinner through its address, hence the atomic access; s_window_armed belongs to
// the loop alone and is a plain int.
static int s_window_ticks = 0;
// Tells a window that ran out from a second Ctrl-C: both make the line editor return NULL.
static int s_window_expired = 0;

// Takes the counters away from the spinner before zeroing them, so that the reset cannot be
// counted as an expiry. It does no harm when no window is open, and the teardown calls it in
// either case.
static void disarm_window(void) {
  s_window_armed = 0;
  morvek_sig_escalate = 0;
  morvek_spinner_set_countdown(nullptr, nullptr);
  __atomic_store_n(&s_window_ticks, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&s_window_expired, 0, __ATOMIC_SEQ_CST);
}

// Sets both counters before handing them to the spinner, so the countdown starts from 20 with a
// clear flag.
static void arm_window(void) {
  s_window_armed = 1;
  morvek_sig_escalate = 1;
  __atomic_store_n(&s_window_ticks, 20, __ATOMIC_SEQ_CST);
  __atomic_store_n(&s_window_expired, 0, __ATOMIC_SEQ_CST);
  morvek_spinner_set_countdown(&s_window_ticks, &s_window_expired);
}

// ---- Completion -----------------------------------------------------------------

enum { COMPLETE_MAX = 32 };
// Static, because the list returned to the editor points into it; the next completion overwrites
// it.
static char s_cand_store[COMPLETE_MAX][MORVEK_TOOLS_NAME_MAX + 2];
// One slot more than the store has, for the closing NULL of a full list of 32.
static char *s_cands[COMPLETE_MAX + 1];

// What the enumeration callbacks share: the prefix to match, its length, and the number of
// candidates stored so far.
struct complete_ctx_t {
  const char *word;
  size_t n;
  int count;
};

// Copies the text, so the source need not outlive the call. Candidates past the 32nd are dropped
// silently, and a text too long for its slot is cut.
static void add_cand(complete_ctx_t *c, const char *text) {
  if (c->count >= COMPLETE_MAX) return;
  snprintf(s_cand_store[c->count], sizeof s_cand_store[c->count], "%s", text);
  s_cands[c->count] = s_cand_store[c->count];
  c->count++;
}

// The word is compared with its leading slash, so "/he" finds a name such as "/help". Names over
// 65 characters are passed over.
static void slash_cand(const char *name, void *user, int) {
  auto *c = static_cast<complete_ctx_t *>(user);
  if (strlen(name) <= 65 && strncmp(name, c->word, c->n) == 0) add_cand(c, name);
}

// An empty word has length 0 and matches every tool that is not hidden, so "/tools " followed by a
// completion lists them up to the limit.
static void tool_cand(const morvek_tool_def_t *t, void *user) {
  auto *c = static_cast<complete_ctx_t *>(user);
  if (t && t->name && !t->hidden && strncmp(t->name, c->word, c->n) == 0) add_cand(c, t->name);
}

// Picks one source by the word, then by the line. For "/tools re" the word is "re", so tools
// starting with "re" are offered; while "/tools" itself is being typed the word starts with a
// slash and command names are offered. Other words get no candidates unless they start with '@'.
void morvek_repl_complete(const char *line, size_t len, const char *word, char ***out, void *) {
  if (!out) return;
  *out = nullptr;
  if (!word) word = "";
  if (!line) line = "";
  complete_ctx_t c{word, strlen(word), 0};
  if (word[0] == '/') {
    morvek_cli_slash_foreach_name(slash_cand, &c);
  } else if (len >= 7 && strncmp(line, "/tools", 6) == 0 && (line[6] == ' ' || line[6] == '\t')) {
    morvek_tools_foreach(tool_cand, &c);
  } else if (word[0] == '@') {
    char **m = nullptr;
    // The '@' is not part of the pattern passed on.
    morvek_mention_complete(word + 1, &m, 0);
    for (int i = 0; m && m[i]; i++) add_cand(&c, m[i]);
  }
  if (c.count == 0) return;
  s_cands[c.count] = nullptr;
  *out = s_cands;
}

// Passes the length of the whole buffer, not the cursor position, so the test for "/tools" sees
// the full line wherever the cursor stands.
static void complete_fn(const char *buffer, size_t cursor, const char *word, char ***matches, void *ud) {
  morvek_repl_complete(buffer, buffer ? strlen(buffer) : cursor, word, matches, ud);
}

// ---- Glue of the loop -------------------------------------------------------------

void morvek_repl_pump_hook(void *data) {
  // The loop installs this hook with NULL data, so in practice it works on s_current.
  morvek_repl_t *r = data ? static_cast<morvek_repl_t *>(data) : s_current;
  bool changed = false;
  // While the footer waits for input only the footer is redrawn; the turn's output is reflowed
  // outside such a wait.
  if (morvek_footer_awaiting_input()) {
    if (morvek_footer_take_resize_flag()) morvek_footer_refresh();
  } else if (r && r->ui_state) {
    morvek_ui_reflow(r->ui_state);
    morvek_footer_poll_resize();
  }
  if (morvek_footer_take_layout_changed()) {
    changed = true;
    // The editor keeps its own idea of the screen and must be told when the footer changed the
    // layout.
    if (r && r->editor) morvek_lineedit_mark_resized(r->editor);
  }
  // Reserves one row more than the footer takes: a footer of 2 rows reserves 3.
  if (changed && r && r->ui_state) morvek_ui_set_reserved_rows(r->ui_state, morvek_footer_rows() + 1);
  morvek_footer_tick();
}

// Carries over from handoff_before to handoff_after whether a footer was up, so that none is
// installed where there was none before, as with the no_footer option.
static int s_handoff_footer = 0;
// Clears the footer off the terminal before a child process takes it over. The cursor is saved and
// restored around the removal, so the child's output starts where ours stopped, and the flushes
// keep buffered text from landing after the child's.
static void handoff_before(void *, void *, void *, void *, void *, void *) {
  s_handoff_footer = morvek_footer_is_installed();
  if (!s_handoff_footer) return;
  fflush(stdout);
  morvek_term_cursor_save(stdout);
  morvek_footer_uninstall();
  morvek_term_cursor_restore(stdout);
  fflush(stdout);
}
// Puts the footer back only if handoff_before removed it, then restores the editor's modes in
// either case.
static void handoff_after(void *, void *, void *, void *, void *, void *) {
  if (s_handoff_footer && s_current) morvek_footer_install(s_current->conversation, s_current, nullptr);
  s_handoff_footer = 0;
  // The child may have left the terminal without bracketed paste (full-screen
  // editors switch it off as they leave); the line editor relies on it.
  if (s_current) morvek_lineedit_restore_modes(s_current->editor);
}
static void redraw_footer(void *) { morvek_footer_refresh(); }

static int footer_rows_of(void *) { return morvek_footer_rows(); }
// Does nothing; it only fills the session's status hook while the REPL runs.
static void status_hook(void *) {}

// While a picker waits for the user the footer shows it (and the title too).
static void footer_attention(int on, void *) { morvek_footer_on_prompt(on); }
static void attention_of(void *host, morvek_picker_attention_fn *cb, void **data) {
  *cb = host ? footer_attention : nullptr;
  *data = nullptr;
}

// Footer sources: what the footer shows of the conversation and the REPL.
static size_t src_tokens(const morvek_conv_t *c) { return morvek_conv_token_estimate(c); }
static size_t src_window(const morvek_conv_t *c) { return morvek_conv_context_window(c); }
static int64_t src_prompt(const morvek_conv_t *c) { return morvek_conv_prompt_tokens(c); }
static int64_t src_cached(const morvek_conv_t *c) { return morvek_conv_cached_tokens(c); }
static int src_rounds(const morvek_conv_t *c) { return morvek_conv_round_count(c); }
// Reads the config at each call, so a mode changed in the middle of a session shows at the next
// redraw.
static int src_mode(const morvek_repl_t *r) { return r && r->config ? r->config->permission_mode : 0; }
static int src_auto(const morvek_repl_t *r) { return r && r->agent_options ? r->agent_options->auto_approve : 0; }
static const char *src_model(const morvek_repl_t *r) { return r ? r->api.model : nullptr; }
static const char *src_provider(const morvek_repl_t *r) { return r && r->config ? r->config->provider : nullptr; }

// Filled by position: a new source has to go into the slot of its field. The NULL slots are
// sources the REPL does not supply.
static const morvek_footer_sources_t s_footer_sources = {
    src_tokens, src_window, src_prompt, src_cached, src_rounds, nullptr,
    src_mode,   src_auto,   src_model,  src_provider, nullptr,  nullptr,
};

static const char *model_of(const morvek_repl_t *r) { return morvek_repl_model_name(r); }

// Does nothing if the path cannot be built. The result of unlink is ignored, so a log that was
// never written is no error.
static void delete_event_log(const char *id) {
  char path[4096];
  if (morvek_rollout_path(path, sizeof path, id) == 0) unlink(path);
}

// Hands over save_failures too, which keeps the kinds of failure already reported across the saves
// of one run.
static void save_session(morvek_repl_t *r) {
  morvek_repl_report_save(morvek_repl_save_session(r), r->session_id, &r->save_failures);
}

// Returns -1 without running anything if there is no command or the payload could not be built.
// Callers look at status only after a 0: 1 rejects the session or the prompt, 2 replaces the
// prompt. A hook that could not run therefore blocks nothing.
static int run_hook(const char *cmd, const char *payload, char *out, size_t out_cap, char *err, size_t err_cap,
                    int *status) {
  *status = -1;
  if (!cmd || !*cmd || !payload) return -1;
  return morvek_hooks_run(cmd, payload, out, out_cap, err, err_cap, status, nullptr);
}

// ---- The loop ---------------------------------------------------------------------

void morvek_repl_run(morvek_session_t *session, morvek_conv_t **convp, const morvek_cli_opts_t *cli,
                     const char *system_prompt, morvek_config_t *config, morvek_http_pool_t *pool) {
  // The session's conversation comes first; the caller's pointer serves when there is no session
  // or the session has none.
  morvek_conv_t *conv = session ? session->conversation : (convp ? *convp : nullptr);
  if (!conv && convp) conv = *convp;

  morvek_lineedit_t *ed = morvek_lineedit_new(nullptr);
  if (!ed) {
    fputs("readline init failed.\n", stderr);
    return;
  }
  morvek_lineedit_set_session(ed, session);

  morvek_repl_t r;
  // Zeroing is relied on later: an empty session_id asks for a new id, and resumed and saved start
  // as false.
  memset((void *)&r, 0, sizeof r);
  r.session = session;
  r.conversation = conv;
  r.editor = ed;
  // Clamped to 0..2, so a verbose of 5 becomes 2 and -1 becomes 0.
  r.verbosity = cli ? (cli->verbose > 2 ? 2 : cli->verbose < 0 ? 0 : cli->verbose) : 0;
  r.config = config;
  r.cli = cli;
  r.review = cli ? cli->review : 0;
  clock_gettime(CLOCK_MONOTONIC, &r.started);
  if (session) {
    morvek_session_set_verbose(session, r.verbosity);
    morvek_session_set_review(session, r.review);
    morvek_session_set_prefill_pending(session, false);
  }
  morvek_repl_api_options(&r, pool);
  if (session) morvek_term_save_state(session);

  // Both branches fetch the model info; the first only shows the step in the start-up progress as
  // well.
  if (morvek_init_tracker_t *tr = morvek_init_tracker_current()) {
    morvek_init_tracker_begin(tr, "API");
    morvek_init_tracker_note(tr, "probing gateway capabilities...");
    morvek_api_prefetch_model_info(&r.api);
    morvek_init_tracker_end(tr, "API", MORVEK_INIT_DONE, nullptr);
    morvek_init_tracker_ready(tr);
  } else {
    morvek_api_prefetch_model_info(&r.api);
  }

  // Has to be stopped on each way out below, the rejecting hook included.
  morvek_term_resize_dispatch_start();
  // The level given to the editor is the one the loop tests after a NULL line to recognise a
  // Ctrl-C.
  morvek_lineedit_set_cancel_flag(ed, const_cast<int *>(&morvek_sig_interrupt_level));
  morvek_lineedit_history_load(ed);
  morvek_lineedit_set_completion(ed, complete_fn, &r);
  // A pointer, not a copy: a mode changed in the editor is the one the footer and the next turn
  // see.
  if (config) morvek_lineedit_set_mode_ptr(ed, &config->permission_mode);

  morvek_agent_options_t ao;
  // Filled in by morvek_repl_fill_agent_options and freed by this function on both ways out.
  void *readreg = nullptr;
  morvek_repl_fill_agent_options(&ao, &r, system_prompt, &readreg);
  // The user answers at the terminal the prompts draw on (standard error),
  // wherever standard output goes (`morvek | tee log`).
  ao.interactive = !ao.auto_approve && isatty(0) && isatty(2);
  r.agent_options = &ao;
  // Points to a local, so it must be NULL again before this function returns.
  s_current = &r;
  morvek_footer_set_sources(&s_footer_sources);

  morvek_cli_slash_register_defaults();

  if (cli && cli->session && *cli->session) {
    int rc = morvek_repl_adopt_session(&r, cli->session);
    // Resuming can replace the conversation, so the local pointer is read again even after a
    // failure. A failed load is not fatal; the chat goes on.
    conv = r.conversation;
    if (rc == 0)
      printf("Resumed session '%s'.\n", cli->session);
    else
      fprintf(stderr, "Failed to load session '%s' (%d).\n", cli->session, rc);
  }
  // A resumed session keeps its id; a new one is made only if none is set. The footer, the event
  // log and the hooks below use the id, so it has to be settled here.
  if (!r.session_id[0]) morvek_session_new_id(r.session_id);
  if (session) memcpy(session->info.id, r.session_id, sizeof session->info.id);
  morvek_footer_session_set_session_id(session, r.session_id);
  morvek_rollout_open(r.session_id);
  if (r.resumed) {
    char members[64];
    // With an id of 16 characters the text takes 29, well within the 64.
    snprintf(members, sizeof members, "\"resumeId\":\"%s\"", r.resume_id);
    morvek_rollout_event("session_resume", members);
  }
  morvek_session_git_baseline();

  if (config && config->hook_session_start[0]) {
    morvek_arena_ptr a(morvek_arena_new(0));
    const char *payload = a ? morvek_hooks_session_start_payload(a.get(), r.session_id, model_of(&r)) : nullptr;
    char out[1024], err[512];
    int st = -1;
    // Only a hook that ran and ended with 1 rejects. This exit undoes just what exists so far: the
    // log, the resize dispatch, the editor and the read registry. Anything set up above this point
    // in future needs its release here as well as at the end.
    if (run_hook(config->hook_session_start, payload, out, sizeof out, err, sizeof err, &st) == 0 && st == 1) {
      fputs("SessionStart hook rejected the session.\n", stderr);
      morvek_rollout_close();
      morvek_term_resize_dispatch_stop();
      s_current = nullptr;
      morvek_lineedit_free(ed);
      morvek_readreg_free(static_cast<morvek_readreg_t *>(readreg));
      if (convp) *convp = conv;
      return;
    }
  }

  int out_tty = isatty(1);
  morvek_ui_ops_t ui_ops;
  memset((void *)&ui_ops, 0, sizeof ui_ops);
  morvek_agent_callbacks_t cb{};
  morvek_ui_state_t *ui = morvek_ui_state_new();
  if (ui) {
    morvek_ui_set_tty(ui, out_tty);
    morvek_ui_set_interactive(ui, cli ? cli->interactive : 1);
    morvek_ui_set_quiet(ui, r.verbosity == 0);
  }
  r.ui_state = ui;
  // NULL data makes the hook look up s_current, which is already set.
  if (out_tty) morvek_keys_set_pump_hook(morvek_repl_pump_hook, nullptr);
  morvek_view_options_t vo{};
  vo.mode = MORVEK_VIEW_RENDER;
  vo.verbosity = r.verbosity;
  vo.renderer = ui;
  if (!morvek_view_init(&vo))
    fputs("morvek repl: view facade init failed (out of memory) — interactive output may be degraded.\n", stderr);
  morvek_ui_ops_init(&ui_ops, ui);
  r.ui_ops = &ui_ops;
  ao.ui_ops = &ui_ops;
  morvek_repl_fill_callbacks(&cb, &ui_ops);

  // These hooks draw on the terminal, so they are left out when output goes to a pipe or a file.
  // Those held outside the editor are unset one by one after the loop.
  if (out_tty) {
    morvek_ui_set_footer_hooks(morvek_footer_ui_hooks());
    if (!(cli && cli->no_footer)) morvek_footer_install(conv, &r, cli);
    morvek_footer_set_session_id(r.session_id);
    morvek_repl_print_banner(stdout, &r, morvek_term_width());
    morvek_lineedit_set_redraw_hook(ed, morvek_footer_redraw_hook, nullptr);
    if (session) {
      morvek_session_set_status_hook(session, status_hook, nullptr);
      morvek_session_set_footer_rows_fn(session, footer_rows_of);
    }
    morvek_picker_set_attention_getter(attention_of);
    morvek_tools_set_terminal_handoff(handoff_before, handoff_after, nullptr);
    morvek_tools_set_redraw_hook(redraw_footer, nullptr);
  }

  bool first = true;
  for (;;) {
    if (morvek_sig_terminate_requested) break;
    // A new arena for each pass: the line, the hook payloads and a replaced prompt last until the
    // pass ends.
    morvek_arena_ptr arena(morvek_arena_new(0));
    if (!arena) break;
    // While the exit window is open the interrupt state is left alone, so a Ctrl-C that arrives
    // between two reads still counts as the second one.
    if (!s_window_armed) morvek_repl_clear_interrupt(session);
    // Only an expiry during the coming read should count.
    __atomic_store_n(&s_window_expired, 0, __ATOMIC_SEQ_CST);
    morvek_term_prompt_mark(stdout, 'A');
    morvek_footer_set_state(MORVEK_FOOTER_READY, nullptr);
    morvek_term_prompt_mark(stdout, 'B');
    if (first && isatty(0)) morvek_lineedit_set_hint(ed, "/help");
    first = false;

    char prompt[32];
    snprintf(prompt, sizeof prompt, "%s%s%s%s ", morvek_term_style_bold(), morvek_term_style_fg(2).text,
             morvek_term_glyph(0), morvek_term_style_reset());
    // Asked for on each pass, so a mirror started or stopped since the last prompt is noticed; -1
    // stands for no mirror.
    morvek_lineedit_set_input_fd(ed, morvek_repl_mirror_input_fd(&r));
    char *line = morvek_lineedit_read(ed, prompt, arena.get());
    if (!line) {
      if (morvek_sig_terminate_requested) break;
      // Has to come before the test of s_window_armed: an expired window is still armed, and the
      // other order would leave the chat when the time runs out. Here it only closes the window
      // and prompts again.
      if (__atomic_load_n(&s_window_expired, __ATOMIC_SEQ_CST)) {
        disarm_window();
        continue;
      }
      // NULL with the window still open is the second Ctrl-C, or the end of input, and leaves.
      if (s_window_armed) break;
      if (morvek_sig_interrupt_level == 1 || (session && session->interrupted)) {
        arm_window();
        fputs("\nPress Ctrl-C once more to exit.\n", stderr);
        // The next pass skips its own clearing because the window is now armed, so the first
        // Ctrl-C must be cleared here or it would still be pending at the next read.
        morvek_repl_clear_interrupt(session);
        continue;
      }
      break;
    }
    // Any line that was entered closes the window, even an empty one; the next Ctrl-C is a first
    // one again.
    if (s_window_armed) disarm_window();
    if (!*line) continue;

    bool as_prompt = true;
    if (line[0] == '/') {
      // Added before the dispatch, so a command that ends the chat is in the saved history too.
      morvek_lineedit_history_add(ed, line);
      int rc = morvek_cli_slash_dispatch(line, 0);
      // The command may have replaced the conversation, and the old pointer must not be used after
      // it.
      conv = r.conversation;
      if (rc == 1) break;
      if (rc == MORVEK_ERR_SLASH_UNKNOWN) {
        // An unknown command is not always an error: if the helper returns 1 the line goes on as
        // an ordinary prompt.
        as_prompt = morvek_repl_unknown_command(line) == 1;
      } else {
        as_prompt = false;
      }
      if (!as_prompt) continue;
    } else {
      morvek_lineedit_history_add(ed, line);
    }

    if (out_tty && morvek_term_color_enabled())
      morvek_repl_echo_prompt(stdout, line, morvek_lineedit_prompt_width(ed), morvek_term_width(),
                              morvek_term_height(), morvek_footer_rows());

    // A command may have changed the settings since the options were filled, so they are brought
    // up to date before each turn.
    morvek_repl_refresh_agent_options(&ao, &r);

    const char *prompt_text = line;
    if (config && config->hook_user_prompt_submit[0]) {
      const char *payload = morvek_hooks_user_prompt_payload(arena.get(), line);
      char out[8192], err[1024];
      int st = -1;
      // Status 1 drops the prompt before it reaches the conversation. Status 2 with output sends
      // that output in place of the line, while the history keeps what was typed. Any other
      // outcome, a hook that failed to run included, sends the line as it is.
      if (run_hook(config->hook_user_prompt_submit, payload, out, sizeof out, err, sizeof err, &st) == 0) {
        if (st == 1) {
          fputs("UserPromptSubmit hook rejected the input.\n", stderr);
          continue;
        }
        if (st == 2 && out[0]) prompt_text = morvek_arena_strdup(arena.get(), out);
        // If copying the replacement ran out of memory, the typed line is sent.
        if (!prompt_text) prompt_text = line;
      }
    }

    // An mcp.json changed by a command of this prompt's line or from
    // another shell reaches this very turn.
    morvek_repl_mcp_reload_if_changed(cli && cli->no_tools);
    morvek_conv_add_user(conv, prompt_text);
    morvek_conv_mark_usage(conv);
    morvek_term_prompt_mark(stdout, 'C');
    int rc = morvek_repl_run_turn(&r, &ao, &cb, &ui_ops);

    if (rc == -1216) {
      size_t n = morvek_conv_count(conv);
      const morvek_conv_message_t *last = n ? morvek_conv_message(conv, n - 1) : nullptr;
      // A user message in last place got no reply. It is taken off so that the next prompt does
      // not follow it as a second user message in a row; if the turn got further, the conversation
      // stays whole.
      if (last && last->role == MORVEK_CONV_ROLE_USER) morvek_conv_pop_user(conv);
      morvek_repl_clear_interrupt(session);
      morvek_bgproc_count_alive();
      if (config && config->hook_stop[0]) {
        const char *payload = morvek_hooks_stop_payload(arena.get(), r.session_id);
        char out[512], err[256];
        int st = -1;
        // The hook's outcome is not looked at, so it cannot change what follows.
        run_hook(config->hook_stop, payload, out, sizeof out, err, sizeof err, &st);
      }
    } else if (rc == 0) {
      morvek_repl_clear_interrupt(session);
      fputs("\n", stdout);
      fflush(stdout);
    } else {
      morvek_repl_clear_interrupt(session);
      // Codes below -999 get no message at this place: -5 is printed, -1300 is not.
      if (rc >= -999) morvek_repl_print_error(rc, nullptr);
    }
    morvek_term_prompt_mark(stdout, 'D');
    fflush(stdout);
    morvek_footer_redraw();
    if (morvek_conv_count(conv) > 40)
      fprintf(stderr, "[hint: /compact to compact context (currently %zu messages)]\n", morvek_conv_count(conv));

    // Runs after the unanswered message was taken off above, so the file does not contain it.
    if (rc == 0 || rc == -1216) save_session(&r);

    // Catches a change made during the turn, before the next prompt is read.
    morvek_repl_mcp_reload_if_changed(cli && cli->no_tools);
  }

  // Leaving: the mirror first, so viewers see the end and the tee is off.
  morvek_repl_mirror_shutdown(&r);
  // The table refers to ui, so it is reset and unhooked from the agent options before ui is freed.
  morvek_ui_ops_reset(&ui_ops);
  ao.ui_ops = nullptr;
  // The key pump's hook reaches ui through r.ui_state and must be off before ui goes.
  morvek_keys_set_pump_hook(nullptr, nullptr);
  morvek_view_shutdown();
  r.ui_state = nullptr;
  morvek_ui_state_free(ui);
  morvek_footer_uninstall();
  morvek_ui_set_footer_hooks(nullptr);

  // The history belongs to the editor and has to be written before the editor is freed.
  morvek_lineedit_history_save(ed);
  morvek_lineedit_free(ed);
  // s_current still leads to r until the end, so the freed editor must not stay reachable through
  // it.
  r.editor = nullptr;
  morvek_term_resize_dispatch_stop();
  morvek_session_git_summary();

  int pids[16];
  int alive = morvek_bgproc_list_alive(pids, 16);
  if (alive > 0) {
    fprintf(stderr, "⚠  %d background processes still alive at session exit:", alive);
    // The count can exceed the array: with 20 alive the message says 20 and lists 16 ids.
    for (int i = 0; i < alive && i < 16; i++) fprintf(stderr, " %d", pids[i]);
    fputs("\n", stderr);
  }

  conv = r.conversation;
  size_t messages = conv ? morvek_conv_count(conv) : 0;
  if (config && config->hook_session_end[0]) {
    morvek_arena_ptr a(morvek_arena_new(0));
    const char *payload = a ? morvek_hooks_session_end_payload(a.get(), r.session_id, (int64_t)messages) : nullptr;
    char out[512], err[256];
    int st = -1;
    // The outcome is ignored; this hook can tell of the end but not prevent it.
    run_hook(config->hook_session_end, payload, out, sizeof out, err, sizeof err, &st);
  }
  // Closed before the log may be deleted below.
  morvek_rollout_close();

  // A session asked for on the command line counts as named even if it failed to load, so its
  // files are not deleted. A chat started plainly and left at once has no messages, no name and no
  // save, and both its files go.
  bool named = (cli && cli->session && *cli->session) || r.resumed;
  if (messages > 0) {
    save_session(&r);
  } else if (!named && !r.saved && r.session_id[0]) {
    // Nothing was ever said or saved under this id: leave no trace. A file
    // saved earlier in this run (before /clear or /undo emptied the
    // conversation) or a resumed one stays.
    morvek_session_delete(r.session_id, nullptr);
    delete_event_log(r.session_id);
  }

  // Hands the final state back to the caller, whose session may still hold the conversation and id
  // from the start.
  if (session) {
    session->conversation = conv;
    session->resumed = r.resumed;
    session->info.message_count = (int64_t)messages;
    memcpy(session->info.id, r.session_id, sizeof session->info.id);
    memcpy(session->resumed_id, r.resume_id, sizeof session->resumed_id);
    morvek_session_set_status_hook(session, nullptr, nullptr);
    morvek_session_set_footer_rows_fn(session, nullptr);
  }
  morvek_picker_set_attention_getter(nullptr);
  morvek_tools_set_terminal_handoff(nullptr, nullptr, nullptr);
  morvek_tools_set_redraw_hook(nullptr, nullptr);
  // Leaving by a second Ctrl-C breaks out with the window still open; without this the escalation
  // flag and the spinner's countdown would outlast the REPL.
  disarm_window();
  morvek_readreg_free(static_cast<morvek_readreg_t *>(readreg));
  s_current = nullptr;
  // The conversation the caller passed in may have been replaced, so the caller must go on with
  // this one.
  if (convp) *convp = conv;
}
