// The REPL's own slash-command rows beyond help and quit, in the order they
// reach the registry.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/conversation.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_endpoint.h"
#include "cli/repl_internal.h"
#include "cli/setup.h"
#include "cli/slash.h"
#include "cli/tools_list.h"
#include "cli/usage.h"
#include "runtime/term/term.h"
#include "ui/footer.h"

// Joins a table of command rows with a parallel table of handlers and registers the pairs, so each
// command can then be reached by name through dispatch. The handlers written out here are thin:
// they fetch the current REPL state, change its conversation, footer or verbosity, print one line
// and return 0 to keep the REPL going, while the tools command just passes its arguments on. Rows
// and handlers are matched by position alone, so a command is added, moved or removed in both
// tables at the same index.
static int slash_tools(const char *args, intptr_t) { return morvek_cli_tools_command(args); }

// Empties the conversation and the screen; the session id and files stay.
// The footer comes down first: a screen cleared under it would push a copy
// of it into the scrollback.
static int slash_clear(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  // Without a running REPL there is neither conversation nor footer to act on, so the command does
  // nothing and still reports success.
  if (!r) return 0;
  // Remembered before the footer is taken down, so that it is put back only if it was there.
  bool footer = morvek_footer_is_installed();
  if (footer) morvek_footer_uninstall();
  // Cursor and clear sequences make sense only on a terminal; with redirected output they would
  // end up as stray bytes in the file.
  if (isatty(1)) {
    morvek_term_cursor_move(stdout, 1, 1);
    morvek_term_clear_screen(stdout);
  }
  if (r->conversation) morvek_conv_clear(r->conversation);
  // Installed again after the conversation was emptied, so the new footer starts from the cleared
  // state instead of the old one.
  if (footer) morvek_footer_install(r->conversation, r, nullptr);
  // Pushes out what is still buffered before the message is written, keeping the screen changes
  // ahead of it.
  fflush(stdout);
  fputs("Context cleared.\n", stdout);
  fflush(stdout);
  return 0;
}

// Whether a turn was removed is judged by the message count before and after the call: 6 going to
// 4 prints "Undone.", while an empty conversation stays at 0 and prints "Nothing to undo."
static int slash_undo(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  size_t before = morvek_conv_count(r->conversation);
  morvek_conv_undo_turn(r->conversation);
  fputs(morvek_conv_count(r->conversation) < before ? "Undone.\n" : "Nothing to undo.\n", stdout);
  fflush(stdout);
  return 0;
}

// Accepts words and digits: off or 0, info, on or 1, debug or 2. Matching is exact and
// case-sensitive, so "Debug" or a trailing blank leads to the usage line and leaves the level as
// it was.
static int slash_verbose(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  const char *a = args ? args : "";
  while (*a == ' ') a++;
  // Has no starting value because each branch either sets it or returns; a new branch must do one
  // of the two.
  int level;
  if (strcmp(a, "status") == 0) {
    // A pure query: it returns before the level is touched.
    morvek_repl_print_status();
    return 0;
  } else if (strcmp(a, "off") == 0 || strcmp(a, "0") == 0) {
    level = 0;
  } else if (strcmp(a, "info") == 0 || strcmp(a, "on") == 0 || strcmp(a, "1") == 0) {
    level = 1;
  } else if (strcmp(a, "debug") == 0 || strcmp(a, "2") == 0) {
    level = 2;
  } else if (!*a) {
    // No argument steps to the next level and wraps around: 0 to 1, 1 to 2, and 2 to (2 + 1) % 3 =
    // 0.
    level = (r->verbosity + 1) % 3;
  } else {
    fputs("Usage: /verbose [off|info|debug|status]\n", stdout);
    return 0;
  }
  morvek_repl_set_verbose(level);
  static const char names[][8] = {"off", "info", "debug"};
  // Prints the REPL's own value after the call rather than the level asked for. It indexes a
  // three-entry table, so verbosity has to stay within 0 to 2.
  printf("verbose: %s\n", names[r->verbosity]);
  fflush(stdout);
  return 0;
}

// Handler slots filled at the start of the REPL.
static morvek_slash_cmd_t s_defaults[] = {
    {"clear", "", "Clear conversation context", nullptr},
    {"last", "", "Show last response in PAGER (Ctrl-O)", nullptr},
    {"undo", "", "Undo last user+assistant turn", nullptr},
    {"context", "", "Show token diagnostics for the current session", nullptr},
    {"tools", "[name]", "List tools / show one", nullptr},
    {"session", "[id]", "Save/load session", nullptr},
    {"sessions", "", "List saved sessions on disk", nullptr},
    {"verbose", "[off|info|debug|status]", "Show/set verbose level; status prints context diagnostics", nullptr},
    {"model", "[name]", "Show/change model", nullptr},
    {"models", "", "List models from API", nullptr},
    {"compact", "", "Compact conversation history", nullptr},
    {"skill", "[name] [args]", "Invoke/list skills", nullptr},
    {"memory", "", "Show memory index", nullptr},
    {"fork", "[name]", "Fork current session", nullptr},
    {"mcp", "[list|refresh|healthcheck]", "Manage MCP servers", nullptr},
    {"provider", "[name]", "Show/change active provider", nullptr},
    {"setup", "", "Reconfigure API key/model/permission mode", nullptr},
    {"api-base", "[url]", "Show/change API base URL", nullptr},
    {"config", "[get|set|unset|list|keys] [key] [val]", "Get/set config keys", nullptr},
    {"usage", "[days]", "Aggregate token usage from rollouts", nullptr},
    {"doctor", "api", "Diagnose API/provider compatibility", nullptr},
    {"history", "", "Show the readline input history", nullptr},
    {"show", "<N>", "Re-display turn N in PAGER", nullptr},
    {"instructions", "[reload]", "Show or reload the project/user instruction directories", nullptr},
    {"start-web", "[port] [address]", "Mirror this REPL session to a browser", nullptr},
    {"stop-web", "", "Stop the browser session mirror", nullptr},
    {"clear-web", "", "Forget cached web-mirror Basic Auth credentials", nullptr},
    {"webmirror-status", "", "Show browser-mirror port, viewers, and lag", nullptr},
    {"plan", "<on|off|prompt>", "Run a side-effect-free planning turn (persistent or one-shot)", nullptr},
    {"review", "<on|off|prompt>", "Toggle review-mode overlay (persistent or one-shot)", nullptr},
    {"agent-list", "[--include-hidden]", "List loaded file-based agents", nullptr},
    {"agent-show", "<name>", "Show one file-based agent definition", nullptr},
    {"agent-run", "<name> <prompt>", "Run one file-based agent with a prompt", nullptr},
    {"subagent-list", "", "List saved subagent transcripts", nullptr},
    {"subagent-resume", "<id>", "Resume a subagent from transcript", nullptr},
};

// One handler per row of s_defaults, in the same order.
static const morvek_slash_handler_fn s_handlers[] = {
    slash_clear,
    morvek_slash_last,
    slash_undo,
    morvek_slash_context,
    slash_tools,
    morvek_slash_session,
    morvek_slash_sessions,
    slash_verbose,
    morvek_slash_model,
    morvek_slash_models,
    morvek_slash_compact,
    morvek_slash_skill,
    morvek_slash_memory,
    morvek_slash_fork,
    morvek_slash_mcp,
    morvek_slash_provider,
    morvek_slash_setup,
    morvek_slash_api_base,
    morvek_slash_config,
    morvek_usage_report,
    morvek_slash_doctor,
    morvek_slash_history,
    morvek_slash_show,
    morvek_slash_instructions,
    morvek_slash_start_web,
    morvek_slash_stop_web,
    morvek_slash_clear_web,
    morvek_slash_webmirror_status,
    morvek_slash_plan,
    morvek_slash_review,
    morvek_slash_agent_list,
    morvek_slash_agent_show,
    morvek_slash_agent_run,
    morvek_slash_subagent_list,
    morvek_slash_subagent_resume,
};
// Guards the number of entries only. Two swapped handlers would still compile and run the wrong
// command, so the order has to be checked by eye.
static_assert(sizeof s_handlers / sizeof s_handlers[0] == sizeof s_defaults / sizeof s_defaults[0]);

// s_defaults is writable and static for this step: the handler is stored in the row itself and the
// registry keeps the row's address. Running it again replaces the same slots.
int morvek_cli_slash_register_defaults(void) {
  int rc = 0;
  for (size_t i = 0; i < sizeof s_defaults / sizeof s_defaults[0]; i++) {
    // Set before the row is registered, so dispatch cannot meet a new row with an empty handler,
    // which it would silently treat as done.
    s_defaults[i].handler = s_handlers[i];
    // rc keeps only the latest result. Once the table is full every further new name fails too, so
    // the last result still tells of it, unless the last name was registered before.
    rc = morvek_cli_slash_register(&s_defaults[i]);
  }
  return rc;
}
