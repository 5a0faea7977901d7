// Slash commands that steer the agent with prepared instructions: /skill,
// /agent-run, /review and /subagent-resume, and the one runner of side
// turns (/agent-run, /review and /plan prompts). A side turn runs no hook
// and saves nothing; the REPL's run options and review state always come
// back afterwards, and the prompt stays in the conversation.
#include <stdio.h>
#include <string.h>

#include <string>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/options.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "ext/agents.h"
#include "ext/skills.h"
#include "net/services.h"
#include "runtime/core/arena.h"
#include "ui/ui_ops.h"

// Turns a typed command into a block of text for the conversation: a tagged heading, the prepared
// body, then the user's words. /skill only adds that block, while an agent run and a one-shot
// review go on to a side turn, which lends the REPL its own options and callbacks for one run.
// Persistent review instead changes the REPL's state and rebuilds the system prompt. Throughout,
// borrowed pointers are put back before their owners go, and the review flag is set before each
// rebuild.
std::string morvek_repl_inject_text(const char *kind, const char *name, const char *body, const char *user) {
  std::string raw = std::string("[") + (kind ? kind : "") + ": " + (name ? name : "") + "]\n" + (body ? body : "") +
                    "\n\nUser input: " + (user ? user : "");
  // A line that opens with "=== " would start a section marker of its own.
  for (size_t i = 0; i < raw.size(); i++) {
    // The scan covers the joined text, so a marker in the name, body or user input is caught
    // alike, and a lone carriage return also begins a line. "=== X" becomes "___ X"; the length
    // stays the same, so the index remains right.
    bool line_start = i == 0 || raw[i - 1] == '\n' || raw[i - 1] == '\r';
    if (line_start && raw.compare(i, 4, "=== ") == 0) raw.replace(i, 3, "___");
  }
  return raw;
}

// ---- Side turns -----------------------------------------------------------------------

void morvek_repl_run_side_turn(const char *tag, const char *prompt, morvek_agent_options_t *opts, int review) {
  morvek_repl_t *r = morvek_repl_current();
  if (!tag) tag = "";
  if (!r || !r->conversation || !r->ui_ops || !opts) {
    fprintf(stderr, "%s: unavailable\n", tag);
    return;
  }
  // The message goes in before the run and is not removed if the run fails.
  morvek_conv_add_user(r->conversation, prompt ? prompt : "");
  morvek_ui_ops_t ops;
  memset((void *)&ops, 0, sizeof ops);
  morvek_ui_ops_init(&ops, r->ui_state);
  morvek_agent_callbacks_t cb;
  morvek_repl_fill_callbacks(&cb, &ops);
  morvek_agent_options_t *saved = r->agent_options;
  // ops lives on this stack frame, so opts borrows it only for the run and is cleared below,
  // before the frame ends.
  opts->ui_ops = &ops;
  // Code that reaches the options through r must see those of the side turn, so they are swapped
  // in here and the saved pointer returns right after the run, whatever its result.
  r->agent_options = opts;
  // A non-zero value changes only what the footer shows; putting that back is left to the caller.
  if (review) {
    morvek_repl_footer_set_review(review);
    morvek_repl_footer_redraw(1);
  }
  int rc = morvek_repl_run_turn(r, opts, &cb, &ops);
  r->agent_options = saved;
  opts->ui_ops = nullptr;
  if (rc == 0) {
    fputs("\n", stdout);
    // This one code is passed over in silence, while other non-zero codes are reported under the
    // tag.
    fflush(stdout);
  } else if (rc != -1420) {
    fprintf(stderr, "%s: harness execution failed (rc=%d)\n", tag, rc);
  }
  // An interrupt raised during the side turn must not carry over into the user's next turn.
  morvek_repl_clear_interrupt(r->session);
  morvek_ui_ops_reset(&ops);
}

int morvek_repl_agent_run(const morvek_agent_file_t *agent, const char *user_text) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !agent || !r->conversation || !r->config || !r->cli) return -1;
  morvek_agent_options_t opts;
  // The agent starts from a copy of the current options, so what is changed below does not reach
  // the REPL's own.
  if (r->agent_options)
    opts = *r->agent_options;
  else
    morvek_agent_options_init(&opts);
  opts.api = &r->api;
  // The agent file overrides a setting only where it gives one; a zero limit or an empty tool list
  // keeps the inherited value. The list is borrowed, so agent must stay alive through the run.
  if (agent->max_rounds > 0) opts.max_rounds = agent->max_rounds;
  if (agent->tools_whitelist && agent->tools_whitelist_count > 0) {
    opts.tools_whitelist = agent->tools_whitelist;
    opts.tools_whitelist_count = agent->tools_whitelist_count;
  }
  // opts.api points at r->api, so a change of model there reaches the run. The old pointer is put
  // back before returning, because the agent's string belongs to the caller and may be gone
  // afterwards.
  const char *model = r->api.model;
  if (agent->model && *agent->model) r->api.model = agent->model;
  std::string text = morvek_repl_inject_text("agent", agent->name && *agent->name ? agent->name : "agent",
                                             agent->prompt ? agent->prompt : "", user_text);
  // The side turn reports its own failure and returns nothing, so 0 below means that it was
  // started, not that it succeeded.
  morvek_repl_run_side_turn("agent-run", text.c_str(), &opts, 0);
  r->api.model = model;
  return 0;
}

// ---- /skill ---------------------------------------------------------------------------

static const size_t SKILL_ARG_NAME_MAX = 127, SKILL_USER_MAX = 4096;

// r is tested only near the end, so listing and looking up skills work without a conversation. The
// text is copied into a string there, while the arena that holds the skill is still alive.
int morvek_slash_skill(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  const char *a = morvek_repl_skip_blanks(args);
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  if (!*a) {
    const char *list = morvek_skills_list(arena.get());
    if (list)
      printf("Skills:\n%s\n", list);
    else
      fputs("No skills registered.\n", stdout);
    fflush(stdout);
    return 0;
  }
  size_t n = strcspn(a, " \t");
  if (n > SKILL_ARG_NAME_MAX) {
    fputs("Skill name too long; truncated to first 127 chars (max 64 are valid).\n", stdout);
  }
  std::string name(a, n > SKILL_ARG_NAME_MAX ? SKILL_ARG_NAME_MAX : n);
  // The step is by the full length of the word, so the tail of a name that was cut does not become
  // part of the arguments.
  std::string user = morvek_repl_skip_blanks(a + n);
  morvek_skill_t skill{};
  int rc = morvek_skills_find(name.c_str(), arena.get(), &skill);
  if (rc == -22) {
    printf("Skill name '%s' is invalid (allowed: [a-zA-Z0-9_-]{1,64}).\n", name.c_str());
    return 0;
  }
  if (rc != 0) {
    printf("Skill '%s' not found.\n", name.c_str());
    return 0;
  }
  if (user.size() > SKILL_USER_MAX - 1) {
    // The cut falls on the last space at or before byte 4095, so no word is split: a space at 4090
    // leaves 4090 bytes. Without a space, or with one only at the very start, the text is cut at
    // 4095 bytes.
    size_t cut = user.rfind(' ', SKILL_USER_MAX - 1);
    user.resize(cut == std::string::npos || cut == 0 ? SKILL_USER_MAX - 1 : cut);
    printf("Skill arguments exceeded %d bytes and were truncated.\n", (int)SKILL_USER_MAX);
  }
  if (!r || !r->conversation) return 0;
  const char *shown = skill.name && *skill.name ? skill.name : name.c_str();
  std::string text = morvek_repl_inject_text("skill", shown, skill.body, user.c_str());
  // The skill text waits in the conversation for the next turn, as none is run here. The
  // activation line appears only if the message was added.
  if (morvek_conv_add_user(r->conversation, text.c_str()) == 0) printf("[skill '%s' activated]\n", shown);
  fflush(stdout);
  return 0;
}

// ---- /agent-run -----------------------------------------------------------------------

int morvek_slash_agent_run(const char *args, intptr_t) {
  const char *a = morvek_repl_skip_blanks(args);
  if (!*a) {
    fputs("Usage: /agent-run <name> <prompt>\n", stdout);
    return 0;
  }
  size_t n = strcspn(a, " \t");
  // If the name runs to the end of the line there is no prompt, and the usage comes with an
  // example.
  if (!a[n]) {
    fputs("Usage: /agent-run <name> <prompt>\n", stdout);
    fputs("Example: /agent-run security-auditor \"Check src/auth.c for vulnerabilities\"\n", stdout);
    return 0;
  }
  std::string name(a, n > 63 ? 63 : n);
  const char *prompt = morvek_repl_skip_blanks(a + n);
  if (!*prompt) {
    fputs("Error: prompt is empty.\n", stdout);
    return 0;
  }
  // The agent's parsed strings are held by this arena, which therefore has to last until the run
  // below is over.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  morvek_agent_file_t agent{};
  if (morvek_agents_parse_file(name.c_str(), nullptr, arena.get(), &agent) != 0) {
    printf("Agent '%s' not found.\n", name.c_str());
    fputs("Use /agent-list to see available agents.\n", stdout);
    return 0;
  }
  printf("[morvek-agent-run] name=%s prompt=\"%s\"\n", name.c_str(), prompt);
  if (agent.parallel || agent.resume)
    fputs("Note: parallel uses the harness's limited automatic batch path; resume is parsed for future session "
          "replay, but has no runtime effect yet.\n",
          stdout);
  fflush(stdout);
  int rc = morvek_repl_agent_run(&agent, prompt);
  if (rc != 0) printf("agent-run failed (rc=%d)\n", rc);
  fflush(stdout);
  return 0;
}

// ---- /review --------------------------------------------------------------------------

static const char s_review_usage[] =
    "Usage: /review <command>\nCommands:\n  on        — Enable persistent review mode (all subsequent turns)\n  off     "
    "  — Disable review mode (return to coding mode)\n  <prompt>  — One-shot review: execute the given prompt with "
    "review\n              mode enabled for this turn only, then auto-revert\nExamples:\n  /review on\n  /review "
    "off\n  /review Check for RFC 8259 violations in json.c\nWhen on, the system prompt activates the Review-Mode "
    "overlay (AGENTS.md review/thinking/design quality contract section) and auto-loads the DESIGN.md section "
    "index.  The model treats each turn as a review activity with grounding obligations and the A~N anti-pattern "
    "rejection list.  Use /review off to return to coding mode.\n";

// Review state everywhere it lives: context, run options, session, footer.
static void set_review(morvek_repl_t *r, int on) {
  r->review = (uint8_t)on;
  // Options and session may each be absent, so they are tested separately and the rest is still
  // updated.
  if (r->agent_options) r->agent_options->review_mode = on;
  if (r->session) morvek_session_set_review(r->session, on != 0);
  morvek_repl_footer_set_review(on);
  morvek_repl_footer_redraw(1);
}

static void review_switch(morvek_repl_t *r, int on) {
  // Both sides are reduced to yes or no, so any non-zero review value counts as on.
  if ((r->review != 0) == (on != 0)) {
    printf("Review mode: already %s\n", on ? "on" : "off");
    return;
  }
  int old = r->review;
  // The flag is changed first so that the rebuilt prompt matches the new mode. If the rebuild
  // fails, the flag and the session get the old value back, and the footer has not been touched
  // yet.
  r->review = (uint8_t)on;
  if (morvek_repl_rebuild_system_prompt("review") != 0) {
    r->review = (uint8_t)old;
    if (r->session) morvek_session_set_review(r->session, old != 0);
    return;
  }
  set_review(r, on);
  fputs(on ? "Review mode ON: subsequent turns will be treated as reviews.\n"
           : "Review mode OFF: returned to coding mode.\n",
        stdout);
}

static void review_once(morvek_repl_t *r, const char *prompt) {
  int old = r->review;
  r->review = 1;
  if (morvek_repl_rebuild_system_prompt("review") != 0) {
    r->review = (uint8_t)old;
    if (r->session) morvek_session_set_review(r->session, old != 0);
    return;
  }
  // The one-shot run gets options of its own, so the user's normal ones stay as they are apart
  // from the review mode that set_review writes at the end.
  morvek_agent_options_t opts;
  const morvek_agent_options_t *base = r->agent_options;
  void *readreg = base ? base->read_registry : nullptr;
  morvek_repl_fill_agent_options(&opts, r, base ? base->system_prompt : nullptr, nullptr);
  // Filling the options must not lose the read registry in use, so it is taken from the base and
  // set again.
  opts.read_registry = readreg;
  opts.review_mode = 1;
  if (base) opts.interactive = base->interactive;
  if (!opts.fswatch) opts.fswatch = morvek_services_fswatch();
  morvek_repl_run_side_turn("review", prompt, &opts, 2);
  // The escape prompt turns review off when it lets a tool call through:
  // then off is where the user left it.
  int back = r->review ? old : 0;
  // The state is restored before the last rebuild, so that the prompt follows it. Review ends up
  // on only if it was on before and is still on after the run.
  set_review(r, back);
  morvek_repl_rebuild_system_prompt("review");
}

int morvek_slash_review(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_full_context("review");
  if (!r) return 0;
  const char *a = morvek_repl_skip_blanks(args);
  // The whole rest of the line is compared, so only a bare "on" or "off" switches the mode, while
  // "on request" would run as a one-shot review prompt.
  if (!*a) {
    printf("Review mode: %s\n", r->review ? "on" : "off");
    fputs(s_review_usage, stdout);
  } else if (strcmp(a, "on") == 0 || strcmp(a, "enable") == 0) {
    review_switch(r, 1);
  } else if (strcmp(a, "off") == 0 || strcmp(a, "disable") == 0) {
    review_switch(r, 0);
  } else {
    review_once(r, a);
  }
  fflush(stdout);
  return 0;
}

// ---- /subagent-resume -------------------------------------------------------------------

int morvek_slash_subagent_resume(const char *args, intptr_t) {
  if (!args || !*args) {
    fputs("Usage: /subagent-resume <id>\n", stdout);
    fputs("Use /subagent-list to see available transcripts.\n", stdout);
    return 0;
  }
  // Something was typed, but it may be blanks alone, hence the second test. The id is printed as
  // typed and not looked up.
  const char *id = morvek_repl_skip_blanks(args);
  if (!*id) {
    fputs("Error: subagent ID is empty\n", stdout);
    return 0;
  }
  printf("Resuming subagent transcript: %s\n", id);
  fputs("Note: This command is a placeholder for future session replay.\n", stdout);
  printf("To resume in a tool_task_run call, use: tool_task_run(resume_id=\"%s\", ...)\n", id);
  fflush(stdout);
  return 0;
}
