// /compact and /plan: compaction on demand (a model-written summary, the
// three-zone compactor, the user's own text or by force, with a check, a
// dry run and a restore of touched files) and the plan permission mode,
// persistent or for one turn. A compaction that fails, is empty or is
// interrupted leaves exactly the messages that were there before.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/agent_options.h"
#include "agent/compact.h"
#include "agent/conversation.h"
#include "cli/options.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"

// Turns the text after /compact or /plan into one of several actions on the current conversation
// or permission mode. Compaction notes the size first, changes the conversation, then prints
// before and after and redraws the footer. When the model writes the summary, the request is added
// as a normal message, the reply is gathered in one static buffer, and both messages are cut off
// again before the summary is applied. Plan mode changes the mode first and rebuilds the system
// prompt second, and the earlier mode is put back when the rebuild fails.
static const char *skip_white(const char *s) {
  if (!s) return "";
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r') s++;
  return s;
}

// ---- Summary buffer ---------------------------------------------------------------------

static char s_summary[MORVEK_COMPACT_SUMMARY_MAX];
// Bytes in use without the NUL, at most MORVEK_COMPACT_SUMMARY_MAX - 1. Static storage starts
// zeroed, so the buffer is a valid empty string even before the first reset.
static size_t s_summary_len = 0;

// Appends one piece of the reply, since the text may arrive in several calls. Null is ignored, and
// the result is 0 even when bytes were dropped.
int morvek_repl_compact_collect(const char *text, void *) {
  if (!text) return 0;
  // One byte is held back for the NUL. In a buffer of 8 with 5 bytes used the room is 2, so "abcd"
  // adds only "ab"; once full, the room is 0 and later pieces add nothing.
  size_t n = strlen(text), room = sizeof s_summary - 1 - s_summary_len;
  if (n > room) n = room;
  memcpy(s_summary + s_summary_len, text, n);
  s_summary_len += n;
  s_summary[s_summary_len] = 0;
  return 0;
}

// Returns the static buffer itself, so the text changes with the next collect or reset; copy it to
// keep it longer.
const char *morvek_repl_compact_summary(size_t *len) {
  if (len) *len = s_summary_len;
  return s_summary;
}

// Length and first byte are cleared together, because readers may use either the length or the
// NUL.
void morvek_repl_compact_summary_reset(void) {
  s_summary_len = 0;
  s_summary[0] = 0;
}

// ---- /compact -----------------------------------------------------------------------------

static const char s_summary_request[] =
    "Create a morvek compaction summary for the conversation above.\nPreserve the user's current objective, explicit "
    "constraints, agreed decisions, unresolved blockers, files or commands already inspected, important tool "
    "outputs, and the next concrete action.\nDo not include generic chat filler. Do not claim work was completed "
    "unless the conversation proves it.\nOutput only the summary text, with short labeled sections if useful.";

namespace {
// Sizes from before a compaction. They must be taken first, as the conversation no longer holds
// them afterwards.
struct before_t {
  size_t messages, tokens;
};
}  // namespace

static before_t measure(const morvek_conv_t *c) { return {morvek_conv_count(c), morvek_conv_token_estimate(c)}; }

// The "after" figures are read from the conversation at this moment, so it may be called only once
// the change is complete.
static void report(const morvek_conv_t *c, before_t b, const char *tier, const char *path) {
  printf("[context compacted: %zu→%zu messages, ~%zu→~%zu tokens, tier=%s, path=/compact %s]\n", b.messages,
         morvek_conv_count(c), b.tokens, morvek_conv_token_estimate(c), tier, path);
  morvek_repl_footer_redraw(1);
}

// tier and path are only labels for the report; /compact and /compact force run the same steps
// here.
static void compact_three_zone(morvek_conv_t *c, const char *tier, const char *path) {
  before_t b = measure(c);
  int rc = morvek_compact_three_zone(c, nullptr);
  if (rc != 0) {
    printf("[Compaction failed (rc=%d) — context preserved]\n", rc);
    return;
  }
  // The failure count is cleared only after a success; the early return above leaves it standing.
  morvek_conv_reset_compact_fails(c);
  report(c, b, tier, path);
}

// Serves both the user's own text and the forced path, which passes a null text.
static void compact_with_text(morvek_conv_t *c, const char *text, const char *tier, const char *path) {
  before_t b = measure(c);
  int rc = morvek_compact_apply_summary(c, text, MORVEK_COMPACT_KEEP_TOKENS);
  if (rc != 0) {
    printf("[Compaction failed (rc=%d) — context preserved]\n", rc);
    return;
  }
  // Only a forced compaction clears the failure count here; one made from the user's text leaves
  // it alone.
  if (strcmp(tier, "force") == 0) morvek_conv_reset_compact_fails(c);
  report(c, b, tier, path);
}

// A summary written by the model in a turn of its own: no tools, no stream,
// no hooks, watchers or verify command. Request and answer go again either way.
static void compact_by_model(morvek_repl_t *r) {
  morvek_conv_t *c = r->conversation;
  // The collector appends, so without this reset the text of an earlier summary would stand in
  // front of the new one.
  morvek_repl_compact_summary_reset();
  morvek_agent_options_t opts;
  // A copy by value: the switches turned off below apply to this turn only and do not reach the
  // REPL's own options.
  if (r->agent_options)
    opts = *r->agent_options;
  else
    morvek_agent_options_init(&opts);
  if (!opts.api) opts.api = &r->api;
  opts.no_tools = 1;
  opts.no_stream = 1;
  opts.hook_pre_tool_use = opts.hook_post_tool_use = opts.hook_file_change = nullptr;
  opts.fswatch = opts.notify_watcher = nullptr;
  opts.file_change_cursor = opts.external_change_cursor = nullptr;
  opts.verify_command = nullptr;
  opts.mirror_input_fd = -1;
  opts.ui_ops = nullptr;
  morvek_agent_callbacks_t cb{};
  // The only callback set; the others stay null from the zero initialisation. The reply goes into
  // the buffer instead of being printed by this code.
  cb.on_content = morvek_repl_compact_collect;
  // Taken before the request is added, so it marks where the user's history ends. With 40 messages
  // the request becomes number 41, and cutting back to 40 removes it and all that followed.
  size_t n = morvek_conv_count(c);
  morvek_conv_add_user(c, s_summary_request);
  int rc = morvek_repl_run_turn(r, &opts, &cb, nullptr);
  // Done before the result is looked at, so an interrupt of the summary turn is cleared on every
  // path and does not carry over to the next turn.
  morvek_repl_clear_interrupt(r->session);
  if (rc != 0) {
    morvek_conv_truncate(c, n);
    // These two codes get the short "aborted" message; other failures print their number and point
    // to the way that needs no API.
    if (rc == -1216 || rc == -1421)
      fputs("[Compaction aborted — context preserved]\n", stdout);
    else
      printf("[Compaction: summary API failed (rc=%d) — context preserved. If the gateway keeps rejecting "
             "requests, force a compact without the API: /compact <your-summary-text>]\n",
             rc);
    return;
  }
  // A turn can succeed without delivering any text. Applying an empty summary would lose history
  // for nothing, so this is handled as a failure.
  if (s_summary_len == 0) {
    morvek_conv_truncate(c, n);
    fputs("[Compaction: summary was empty — context preserved. Force a compact with: /compact "
          "<your-summary-text>]\n",
          stdout);
    return;
  }
  before_t b{n, morvek_conv_token_estimate(c)};
  // Must come before the summary is applied, or the request and the raw answer would be compacted
  // along with the user's messages.
  morvek_conv_truncate(c, n);
  std::string summary(s_summary, s_summary_len);
  int applied = morvek_compact_apply_summary(c, summary.c_str(), MORVEK_COMPACT_KEEP_TOKENS);
  if (applied != 0) {
    printf("[Compaction failed (rc=%d) — context preserved]\n", applied);
    return;
  }
  report(c, b, "api-summary", "api");
}

// Only reads the conversation. The exported messages live in the arena, which is released on
// return, so f and its content must not be kept.
static void compact_verify(const morvek_conv_t *c) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  size_t count = 0;
  // If the arena cannot be created, m is null and count stays 0; the test below then reports no
  // messages and m is never read.
  const morvek_api_message_t *m = arena ? morvek_conv_export(c, arena.get(), &count) : nullptr;
  // The export puts the system prompt first; the history starts after it.
  size_t first = 0;
  while (first < count && m[first].role == MORVEK_CONV_ROLE_SYSTEM) first++;
  if (first >= count) {
    fputs("[compact verify: no messages in context]\n", stdout);
    return;
  }
  const morvek_api_message_t &f = m[first];
  // The summary is expected as the first message after the system prompt, in the user role. The
  // content is checked for null before it is examined.
  if (f.role != MORVEK_CONV_ROLE_USER || !f.content || !morvek_compact_is_summary(f.content)) {
    fputs("[compact verify: no structured compaction summary found (first message is not a summary)]\n", stdout);
    return;
  }
  morvek_summary_check_t chk{};
  morvek_compact_check_summary(f.content, &chk);
  auto yn = [](int v) { return v ? "yes" : "no"; };
  // all_present is "yes" only when all four parts were found; three out of four still print "no".
  printf("[compact verify: Objective=%s NextAction=%s KeyDecisions=%s FilesModified=%s all_present=%s]\n",
         yn(chk.has_objective), yn(chk.has_next_action), yn(chk.has_key_decisions), yn(chk.has_files),
         yn(chk.has_objective && chk.has_next_action && chk.has_key_decisions && chk.has_files));
}

// Puts snapshots of touched files back into the conversation, one tier after another under a
// shared limit.
static void compact_restore(morvek_conv_t *c) {
  size_t count = 0;
  const morvek_conv_touched_file_t *rows = morvek_conv_touched_files(c, &count);
  size_t restored = 0;
  if (rows && count) {
    // The rows live in the conversation, which the restore appends to.
    std::vector<morvek_conv_touched_file_t> copy(rows, rows + count);
    morvek_arena_ptr arena(morvek_arena_new(0));
    const morvek_snapshot_filter_fn tiers[] = {morvek_repl_snapshot_tier1, morvek_repl_snapshot_tier2,
                                               morvek_repl_snapshot_tier3};
    // Earlier tiers draw on the limit first: if it were 5 and the first tier restored 3, the next
    // would be offered 2. The subtraction is unsigned, so a call must not report more than it was
    // offered.
    for (morvek_snapshot_filter_fn tier : tiers)
      if (arena)
        restored += morvek_repl_restore_file_snapshots(c, arena.get(), copy.data(), copy.size(),
                                                       MORVEK_SNAPSHOT_FILES_MAX - restored, tier);
  }
  // The list is emptied even when nothing was restored, so a second restore starts from nothing
  // until more files are touched.
  morvek_conv_clear_touched_files(c);
  printf("[compact restore: restored=%zu]\n", restored);
  if (restored) morvek_repl_footer_redraw(1);
}

// Keywords must match exactly; anything else is taken as the summary itself. "/compact force now"
// therefore does not force, but compacts with the text "force now".
int morvek_slash_compact(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  morvek_conv_t *c = r->conversation;
  const char *a = skip_white(args);
  if (!*a) {
    // The zone settings are applied on each run, and only a result of 1 selects the three-zone
    // compactor; otherwise the model is asked for a summary.
    if (morvek_repl_apply_zone_settings() == 1)
      compact_three_zone(c, "3zone", "3zone");
    else
      compact_by_model(r);
  } else if (strcmp(a, "verify") == 0) {
    compact_verify(c);
  } else if (strcmp(a, "force") == 0) {
    if (morvek_repl_apply_zone_settings() == 1)
      compact_three_zone(c, "force", "force");
    else
      compact_with_text(c, nullptr, "force", "force");
  } else if (strcmp(a, "dry-run") == 0 || strcmp(a, "dry_run") == 0) {
    // Prints the current figures and changes nothing, so it can be run at any time.
    printf("[compact dry-run: messages=%zu estimated_tokens=%zu budget=%zu keep_recent_tokens=%d]\n",
           morvek_conv_count(c), morvek_conv_token_estimate(c), morvek_conv_context_window(c),
           (int)MORVEK_COMPACT_KEEP_TOKENS);
  } else if (strcmp(a, "restore") == 0) {
    compact_restore(c);
  } else {
    compact_with_text(c, a, "text", "text");
  }
  fflush(stdout);
  return 0;
}

// ---- /plan ----------------------------------------------------------------------------------

static const char s_plan_usage[] =
    "Usage: /plan <command>\nCommands:\n  on        - Enable persistent PLAN permission mode and reload\n            "
    "  mode-scoped instructions\n  off       - Leave PLAN mode, return to ASK, and reload\n              "
    "mode-scoped instructions\n  <prompt>  - One-shot plan: execute the prompt in PLAN mode,\n              then "
    "restore the previous permission mode and prompt\nExamples:\n  /plan on\n  /plan off\n  /plan Design a "
    "refactor for the tool permission path\nPLAN blocks every non-read-only tool, including writes and exec. Use "
    "the next normal turn after the plan to implement or verify.\n";

// The mode in the configuration and the REPL's run options, then the footer.
static void set_mode(morvek_repl_t *r, int mode) {
  // config is used unchecked, so callers need a REPL that has one; agent_options may be absent and
  // is tested.
  r->config->permission_mode = mode;
  if (r->agent_options) r->agent_options->permission_mode = mode;
  morvek_repl_footer_redraw(1);
}

// m is the mode to return to. If it was already PLAN, the last steps simply leave plan mode on.
static void plan_once(morvek_repl_t *r, int m, const char *prompt) {
  set_mode(r, MORVEK_PERM_PLAN);
  // Without the plan prompt the turn would run under the wrong instructions, so a failure restores
  // the mode and the prompt is not sent.
  if (morvek_repl_rebuild_system_prompt("plan") != 0) {
    set_mode(r, m);
    return;
  }
  morvek_agent_options_t opts;
  if (r->agent_options)
    opts = *r->agent_options;
  else
    morvek_agent_options_init(&opts);
  // These fields are set again even on a copy, so the turn uses the REPL's current endpoint,
  // review state and mirror input.
  opts.api = &r->api;
  opts.permission_mode = MORVEK_PERM_PLAN;
  opts.review_mode = r->review;
  opts.mirror_input_fd = morvek_repl_mirror_input_fd(r);
  opts.ui_ops = nullptr;
  opts.no_stream = r->cli && r->cli->no_stream;
  // The result is not examined: mode and system prompt are restored whether the turn succeeded or
  // not.
  morvek_repl_run_side_turn("plan", prompt, &opts, 0);
  set_mode(r, m);
  // Runs after the mode is back, since the prompt is rebuilt for the mode then in force.
  morvek_repl_rebuild_system_prompt("plan");
}

int morvek_slash_plan(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_full_context("plan");
  if (!r) return 0;
  const char *a = morvek_repl_skip_blanks(args);
  // Read before any change; it serves both as the state to show and as the value to roll back to.
  int m = r->config->permission_mode;
  if (!*a) {
    printf("Plan mode: %s (permission: %s)\n", m == MORVEK_PERM_PLAN ? "on" : "off", morvek_perm_mode_name(m));
    fputs(s_plan_usage, stdout);
  } else if (strcmp(a, "on") == 0 || strcmp(a, "enable") == 0) {
    // Already being in plan mode skips the rebuild, as nothing would change.
    if (m == MORVEK_PERM_PLAN) {
      fputs("Plan mode: already on\n", stdout);
    } else {
      set_mode(r, MORVEK_PERM_PLAN);
      if (morvek_repl_rebuild_system_prompt("plan") == 0)
        fputs("Plan mode ON: subsequent turns are side-effect-free planning turns.\n", stdout);
      else
        set_mode(r, m);
    }
  } else if (strcmp(a, "off") == 0 || strcmp(a, "disable") == 0) {
    if (m != MORVEK_PERM_PLAN) {
      printf("Plan mode: already off (permission: %s)\n", morvek_perm_mode_name(m));
    } else {
      // Always goes to ASK, not to the mode that was active before "on": bypass, then on, then off
      // ends in ask. Only a one-shot plan returns to the earlier mode.
      set_mode(r, MORVEK_PERM_ASK);
      if (morvek_repl_rebuild_system_prompt("plan") == 0)
        fputs("Plan mode OFF: returned to ASK permission mode.\n", stdout);
      else
        set_mode(r, m);
    }
  } else {
    // Reached by any text that is not exactly one of the keywords, so "/plan on the parser" is a
    // one-shot prompt and does not switch the mode on.
    plan_once(r, m, a);
  }
  fflush(stdout);
  return 0;
}
