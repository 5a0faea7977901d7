// Slash-command registry and dispatch, /help and /quit, and the question
// asked for an unknown command. The registry is a fixed array of row
// pointers filled on the main thread; it never owns a row.
#include "cli/slash.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "cli/repl.h"
#include "runtime/term/term.h"
#include "ui/picker.h"

// Matches the word after "/" against the registered rows with a linear strcmp scan and calls that
// row's handler; the /help printers and the near-miss search walk the same first s_count entries.
// Rows must be registered before a lookup can find them. Group headings and long texts sit in
// separate tables keyed by command name, so a command with no entry there still works: it is
// listed under "Other" and shows a stock line instead of a text. The handler's result travels back
// through dispatch unchanged, which is how quit ends the REPL.
static const morvek_slash_cmd_t *s_rows[MORVEK_SLASH_MAX];
// Entries 0 to s_count - 1 are live, and each had a non-null name when it was registered. Slots
// beyond that are null or left over from before a reset and must not be read.
static size_t s_count = 0;

// Only the pointer is stored, so the row has to stay in place for as long as it is registered.
// Changes made to the row later show up in the next lookup.
int morvek_cli_slash_register(const morvek_slash_cmd_t *row) {
  if (!row || !row->name) return -1;
  // The search for an equal name comes before the capacity check, so a row can still be replaced
  // when all 64 slots are taken.
  for (size_t i = 0; i < s_count; i++)
    if (strcmp(s_rows[i]->name, row->name) == 0) {
      // The slot is reused rather than a new one added, which keeps names unique and leaves the
      // order in /help as it was.
      s_rows[i] = row;
      return 0;
    }
  if (s_count >= MORVEK_SLASH_MAX) return -1;
  s_rows[s_count++] = row;
  return 0;
}

// Hands out the live array, not a copy: a later registration or reset changes what the caller
// sees, so the count should be fetched again along with it.
const morvek_slash_cmd_t *const *morvek_cli_slash_rows(size_t *count) {
  if (count) *count = s_count;
  return s_rows;
}

// Dropping the count is enough, since the loops here stop at s_count. The old pointers stay in the
// array until new registrations overwrite them.
void morvek_cli_slash_reset(void) { s_count = 0; }

// Splits the line into name and arguments without changing it. For "/config get model" n is 6,
// name becomes "config" and the handler receives "get model" as a pointer into line, valid only as
// long as the caller's buffer.
int morvek_cli_slash_dispatch(const char *line, intptr_t extra) {
  if (!line || line[0] != '/') return MORVEK_ERR_SLASH_UNKNOWN;
  const char *p = line + 1;
  // n counts the whole word, even past the name limit, because the arguments are found from it.
  size_t n = 0;
  while (p[n] && p[n] != ' ') n++;
  char name[MORVEK_SLASH_NAME_MAX + 1];
  // With a 70-byte word keep is 63, so name holds 63 bytes plus the NUL and fills its 64-byte
  // buffer exactly. The arguments still start after all 70 bytes.
  size_t keep = std::min<size_t>(n, MORVEK_SLASH_NAME_MAX);
  memcpy(name, p, keep);
  name[keep] = 0;
  const char *args = p + n;
  while (*args == ' ') args++;
  for (size_t i = 0; i < s_count; i++)
    if (strcmp(s_rows[i]->name, name) == 0) {
      // A row without a handler counts as found: 0 comes back instead of the unknown code, so the
      // caller does not ask what to do with the line.
      if (!s_rows[i]->handler) return 0;
      return s_rows[i]->handler(args, extra);
    }
  return MORVEK_ERR_SLASH_UNKNOWN;
}

// The index passed to fn is the row's position in the registry, so it can be used with
// morvek_cli_slash_rows as long as no reset comes between.
void morvek_cli_slash_foreach_name(void (*fn)(const char *name, void *user, int index), void *user) {
  if (!fn) return;
  // Static and one buffer per row, so fn may keep the pointers it is given; they hold until the
  // next call writes the same slots again. 66 bytes are "/", up to 64 bytes of name and the NUL.
  static char slots[MORVEK_SLASH_MAX][66];
  for (size_t i = 0; i < s_count; i++) {
    if (!s_rows[i]->name) continue;
    snprintf(slots[i], sizeof slots[i], "/%.64s", s_rows[i]->name);
    fn(slots[i], user, (int)i);
  }
}

// Fills the usual edit-distance table: d[i][j] is the cost of turning the first i bytes of a into
// the first j bytes of b. "modle" against "model" gives 2, because a swap of neighbours counts as
// two edits. Null is treated as an empty string, and the comparison is by byte and case-sensitive.
int morvek_cli_slash_distance(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  // The cap of 32 keeps both indexes inside the 33 by 33 table, whose extra row and column stand
  // for the empty prefix. Differences after byte 32 do not count.
  size_t la = std::min<size_t>(strlen(a), 32), lb = std::min<size_t>(strlen(b), 32);
  int d[33][33];
  // The borders are the cost of deleting or inserting a whole prefix; the loops below read them,
  // so they have to be set first.
  for (size_t i = 0; i <= la; i++) d[i][0] = (int)i;
  for (size_t j = 0; j <= lb; j++) d[0][j] = (int)j;
  for (size_t i = 1; i <= la; i++)
    for (size_t j = 1; j <= lb; j++) {
      int sub = d[i - 1][j - 1] + (a[i - 1] != b[j - 1]);
      // The cheapest of deleting a byte of a, inserting a byte of b, or pairing the two bytes,
      // which is free when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, sub});
    }
  return d[la][lb];
}

// ---- /help ----------------------------------------------------------------------

// Texts are inline so the tables stay in plain read-only data (no relocation at start-up).
struct slash_group_t {
  // The sizes include the NUL: a name may have at most 19 bytes and a group at most 11.
  char name[20];
  char group[12];
};

// The order in which /help prints its headings. A group used in s_groups but missing here would
// make its commands vanish from the list, and "Other" must stay because group_of falls back to it.
static const char s_group_order[][12] = {"Help", "Config", "Tools", "Knowledge", "Session", "Debug", "Quit", "Other"};

// Maps names to groups independently of registration: an entry whose command is not registered
// prints nothing. The group text has to match s_group_order exactly.
static const slash_group_t s_groups[] = {
    {"help", "Help"},           {"?", "Help"},
    {"exit", "Quit"},           {"quit", "Quit"},
    {"clear", "Session"},       {"last", "Session"},
    {"undo", "Session"},        {"context", "Session"},
    {"tools", "Tools"},         {"session", "Session"},
    {"sessions", "Session"},    {"verbose", "Debug"},
    {"model", "Config"},        {"models", "Config"},
    {"compact", "Session"},     {"skill", "Knowledge"},
    {"memory", "Knowledge"},    {"fork", "Session"},
    {"mcp", "Tools"},           {"provider", "Config"},
    {"setup", "Config"},        {"api-base", "Config"},
    {"config", "Config"},       {"usage", "Debug"},
    {"doctor", "Debug"},        {"history", "Session"},
    {"show", "Session"},        {"instructions", "Knowledge"},
    {"start-web", "Tools"},     {"stop-web", "Tools"},
    {"clear-web", "Tools"},     {"webmirror-status", "Tools"},
    {"plan", "Session"},        {"review", "Session"},
    {"agent-list", "Session"},  {"agent-show", "Session"},
    {"agent-run", "Session"},   {"subagent-list", "Session"},
    {"subagent-resume", "Session"},
};

// The returned pointer refers to static text and is never null, so callers can pass it straight to
// strcmp.
static const char *group_of(const char *name) {
  for (const slash_group_t &g : s_groups)
    if (strcmp(g.name, name) == 0) return g.group;
  return "Other";
}

// Each topic is its name and then its text, both ending in NUL, in one block;
// an empty name ends it. One block holds no pointers, so nothing in it is
// relocated at start-up, and the uneven texts need no padding.
static constexpr char s_long_help[] =
    "provider\0"
    "Show or switch the active provider section.\n\n  /provider             Pick a registered provider (as use)\n"
    "  /provider NAME        Switch to NAME for this session only\n"
    "  /provider use NAME    Switch to NAME and save it as the active provider\n"
    "  /provider list        List the registered providers\n"
    "  /provider presets     Show the preset catalogue\n"
    "  /provider add         Add a section (wizard)\n"
    "  /provider edit NAME   Edit a section (wizard)\n"
    "  /provider remove NAME Remove a section\n"
    "  /provider test [NAME] Probe a section's model list\n"
    "  /provider show [NAME] Print a section (the key is never shown)\n\n"
    "Provider sections live in the configuration file as [provider NAME].\0"
    "config\0"
    "Read and change configuration keys.\n\n  /config list          Every key with its value (secrets masked)\n"
    "  /config keys          The key names\n  /config get KEY       One value\n"
    "  /config set KEY VAL   Change and save one key\n  /config unset KEY     Back to the default\n\n"
    "Endpoint keys are written into the active provider's section.\0"
    "setup\0"
    "Run the setup wizard again: API key, model and permission mode.\n\n  /setup\0"
    "session\0"
    "Save the conversation, or load a saved one.\n\n  /session              Save now and show the session id\n"
    "  /session ID           Load the saved session ID\n\nSessions are also saved after every turn.\0"
    "mcp\0"
    "Manage MCP servers from mcp.json.\n\n  /mcp list             The running servers\n"
    "  /mcp tools SERVER     The tools one server registered\n"
    "  /mcp refresh          Re-read mcp.json when it changed, then re-import every server's tools\n"
    "  /mcp healthcheck      Restart servers that do not answer\n"
    "  /mcp presets          The preset catalogue\n"
    "  /mcp add              Add a server (wizard)\n"
    "  /mcp edit NAME        Change a server's command or one variable\n"
    "  /mcp remove NAME      Remove a server\n"
    "  /mcp env NAME KEY     Set one variable (the value is asked without echo)\n"
    "  /mcp include NAME P,P Add tool include patterns\n"
    "  /mcp exclude NAME P,P Add tool exclude patterns\0"
    "skill\0"
    "Invoke or list skills.\n\n  /skill                List the skills\n  /skill NAME [ARGS]    Run one skill\0"
    "tools\0"
    "List the registered tools.\n\n  /tools                Every tool by group\n  /tools NAME           One tool with its schema\0"
    "model\0"
    "Show or change the model.\n\n  /model                Pick one of the endpoint's models\n  /model NAME           Use NAME from now on (saved)\0"
    "api-base\0"
    "Show or change the API base URL.\n\n  /api-base             Show the endpoint\n  /api-base URL         Use URL from now on\0"
    "doctor\0"
    "Diagnose the API endpoint.\n\n  /doctor api           Probe the provider's models, streaming and tools\0"
    "verbose\0"
    "Show or set the verbosity.\n\n  /verbose              Next level (off, info, debug, off ...)\n"
    "  /verbose off|info|debug\n  /verbose status       Model, endpoint, permission mode, context and tokens\0"
    "compact\0"
    "Compact the conversation history into a summary.\n\n  /compact\n\nOlder turns are summarised; recent ones are kept.\0"
    "context\0"
    "Show token diagnostics for the session.\n\n  /context              Context use, per-tool shares and speed\0"
    "webmirror-status\0"
    "Show the browser mirror's port, viewers and lag.\n\n  /webmirror-status\0"
    "agent-list\0"
    "List the file-based agents.\n\n  /agent-list [--include-hidden]\0"
    "agent-show\0"
    "Show one file-based agent definition.\n\n  /agent-show NAME\0"
    "agent-run\0"
    "Run one file-based agent with a prompt.\n\n  /agent-run NAME PROMPT\0"
    "plan\0"
    "Planning turns without side effects.\n\n  /plan on              Plan mode until /plan off\n  /plan off\n"
    "  /plan PROMPT          One planning turn for PROMPT\0"
    "review\0"
    "Review mode: tools that change things are refused.\n\n  /review on\n  /review off\n"
    "  /review PROMPT        One review turn for PROMPT\0"
    "show\0"
    "Show one earlier turn in the pager.\n\n  /show N               Turn N (from 1)\0"
    "usage\0"
    "Aggregate token usage from the event logs.\n\n  /usage [DAYS]         The last DAYS days (default 30)\0"
    "memory\0"
    "Show the memory index.\n\n  /memory\0"
    "fork\0"
    "Fork the session: save a copy under a new id and go on in it.\n\n  /fork [NAME]\0"
    "history\0"
    "Show the line-editor history.\n\n  /history\0"
    "clear\0"
    "Empty the conversation and the screen.\n\n  /clear\n\nThe session id and its files stay as they are.\0"
    "undo\0"
    "Remove the most recent turn.\n\n  /undo                 Drop the last user prompt + assistant reply\n\n"
    "Useful to retry a prompt with different wording.  Only the last\nturn is removed; repeat to walk further back.\0"
    "last\0"
    "Show the last answer in the pager (also Ctrl-O).\n\n  /last\0"
    "models\0"
    "List the models the endpoint offers.\n\n  /models\0"
    "exit\0"
    "Leave the REPL (the session is saved).\n\n  /exit\0"
    "quit\0"
    "Leave the REPL (the session is saved).\n\n  /quit\0"
    "sessions\0"
    "List the saved sessions, newest first.\n\n  /sessions\0"
    "instructions\0"
    "Show or reload the instruction folders.\n\n  /instructions\n  /instructions reload\0"
    "start-web\0"
    "Mirror this REPL to a browser.\n\n  /start-web [PORT] [ADDRESS]\n\nADDRESS is 127.0.0.1 (the default: this machine "
    "only) or 0.0.0.0 (every interface). Viewers sign in with Basic Auth.\0"
    "stop-web\0"
    "Stop the browser mirror.\n\n  /stop-web\0"
    "clear-web\0"
    "Forget the cached browser-mirror credentials.\n\n  /clear-web\0"
    "subagent-list\0"
    "List the saved subagent transcripts.\n\n  /subagent-list\0"
    "subagent-resume\0"
    "Resume a subagent from its transcript.\n\n  /subagent-resume ID\0";

// Every name is followed by a text, and no name holds a space: a topic that
// lost its "\0" would shift every later pair.
static constexpr bool help_block_pairs(const char *p, size_t n) {
  // Counts finished strings. Names and texts alternate, so a complete block gives an even number.
  size_t fields = 0;
  bool in_name = true, empty = true;
  // Stops one byte short of n, leaving out the NUL the compiler adds to the literal. That byte,
  // right after the last text's own "\0", is the empty name that ends the block.
  for (size_t i = 0; i + 1 < n; i++) {
    if (p[i] == 0) {
      // An empty name in the middle would end the lookup early and hide every topic after it. An
      // empty text passes this test.
      if (in_name && empty) return false;
      fields++;
      in_name = !in_name;
      empty = true;
    } else {
      // Catches a lost "\0" between a text and the next name: the two merge, the roles swap from
      // there on, and the next text is read as a name, where its first space fails the check.
      if (in_name && p[i] == ' ') return false;
      empty = false;
    }
  }
  // The scan has to end between pairs: an odd count means a name without its text, and a non-empty
  // rest means the last text lacks its "\0".
  return fields % 2 == 0 && empty;
}
// Runs at compile time, so a badly separated help text breaks the build instead of showing the
// wrong topic.
static_assert(help_block_pairs(s_long_help, sizeof s_long_help));

// Walks the block pair by pair with strlen, stepping over each text to reach the next name. The
// result points into static data and must not be freed; an empty name gives null because the loop
// ends before comparing it.
const char *morvek_cli_slash_long_help(const char *name) {
  if (!name) return nullptr;
  for (const char *topic = s_long_help; *topic;) {
    const char *text = topic + strlen(topic) + 1;
    if (strcmp(topic, name) == 0) return text;
    topic = text + strlen(text) + 1;
  }
  return nullptr;
}

// Makes one pass over the rows for the column width, then one pass per group, so rows keep their
// registration order within a heading. A group without rows prints no heading.
void morvek_cli_slash_print_groups(FILE *out, int tty) {
  size_t a = 0;
  for (size_t i = 0; i < s_count; i++) {
    const morvek_slash_cmd_t *r = s_rows[i];
    // Width of "/name", or of "/name args" with the blank between: "/tools [name]" is 5 + 6 + 2 =
    // 13. It must agree with w in the printing loop, or the descriptions will not line up.
    size_t w = strlen(r->name) + 1;
    if (r->args && *r->args) w = strlen(r->name) + strlen(r->args) + 2;
    a = std::max(a, w);
  }
  // One long hint must not push every description to the right, so the column stops at 28. A wider
  // row such as /config gets no padding, just the two blanks before its description.
  size_t col = std::min<size_t>(a, 28);
  for (const char *group : s_group_order) {
    bool first = true;
    for (size_t i = 0; i < s_count; i++) {
      const morvek_slash_cmd_t *r = s_rows[i];
      if (strcmp(group_of(r->name), group) != 0) continue;
      // The heading waits for the first matching row, which is what keeps empty groups out of the
      // output.
      if (first) {
        if (tty)
          fprintf(out, "%s\n%s\n%s", morvek_term_style_dim(), group, morvek_term_style_reset());
        else
          fprintf(out, "\n[%s]\n", group);
        first = false;
      }
      bool has_args = r->args && *r->args;
      size_t w = 1 + strlen(r->name) + (has_args ? strlen(r->args) + 1 : 0);  // with the "/"
      fprintf(out, "  /%s", r->name);
      if (has_args) fprintf(out, " %s", r->args);
      // Pads from the printed width up to col: the 13 characters of "/tools [name]" get 15 blanks
      // when col is 28.
      for (size_t k = w; k < col; k++) fputc(' ', out);
      fprintf(out, "  %s\n", r->description ? r->description : "");
    }
  }
}

// Fixed text, not built from the key bindings, so a changed key has to be edited here by hand.
static const char s_shortcuts[] =
    "  Tab           Complete\n"
    "  Shift-Tab     Cycle permission mode (plan/ask/bypass)\n"
    "  Alt-Enter     Insert newline (multiline input)\n"
    "  Ctrl-O        Show last response in pager\n"
    "  Ctrl-L        Clear screen\n"
    "  Ctrl-R        Reverse history search\n"
    "  Ctrl-C        Abort current request; press twice at empty prompt to exit\n"
    "  Ctrl-D        Exit on empty line\n";

// Style sequences are written only when tty is set, so piped output stays plain text with
// bracketed headings.
static void help_overview(FILE *out, int tty) {
  if (tty) {
    fprintf(out, "%sQuick start: /setup configures the active provider, /provider list shows registered ones.\n"
                 "For detail on any command:  /help <command>  (e.g., /help provider, /help config)\n%s",
            morvek_term_style_bold(), morvek_term_style_reset());
  } else {
    fputs("Quick start: /setup configures the active provider, /provider list shows registered ones.\n"
          "For detail on any command:  /help <command>\n",
          out);
  }
  fputs("\nAvailable commands:\n", out);
  morvek_cli_slash_print_groups(out, tty);
  if (tty)
    fprintf(out, "%s\nShortcuts\n%s", morvek_term_style_dim(), morvek_term_style_reset());
  else
    fputs("\n[Shortcuts]\n", out);
  fputs(s_shortcuts, out);
}

// An exact match prints the row and its long text and returns. Only when no row matches does the
// second loop look for the nearest name.
static void help_one(FILE *out, int tty, const char *name) {
  for (size_t i = 0; i < s_count; i++) {
    const morvek_slash_cmd_t *r = s_rows[i];
    if (strcmp(r->name, name) != 0) continue;
    if (tty) fputs(morvek_term_style_bold(), out);
    fprintf(out, "/%s", r->name);
    if (r->args && *r->args) fprintf(out, " %s", r->args);
    if (tty) fputs(morvek_term_style_reset(), out);
    if (r->description && *r->description)
      fprintf(out, "\n%s\n", r->description);
    else
      fputs("\n", out);
    // The lookup uses the row's own name, so an alias such as "?" does not borrow another
    // command's text. The stored texts have no final newline; the format adds it.
    const char *text = morvek_cli_slash_long_help(r->name);
    if (text)
      fprintf(out, "\n%s\n", text);
    else
      fputs("\n(No detailed help registered.  See README or `morvek --help` for related CLI options.)\n", out);
    return;
  }
  int best = -1;
  const char *best_name = nullptr;
  for (size_t i = 0; i < s_count; i++) {
    int d = morvek_cli_slash_distance(name, s_rows[i]->name);
    // The strict "<" keeps the first registered of several equally near names; best is -1 only
    // until the first row is measured.
    if (best < 0 || d < best) {
      best = d;
      best_name = s_rows[i]->name;
    }
  }
  // Up to 3 edits are always accepted; beyond that at most half the typed length may differ. Five
  // edits pass for a name of 10 bytes (2 * 5 <= 10) but not for one of 9.
  if (best_name && (best <= 3 || (size_t)(2 * best) <= strlen(name)))
    fprintf(out, "Unknown command: /%s.  Did you mean /%s?\n", name, best_name);
  else
    fprintf(out, "Unknown command: /%s\n", name);
  fputs("Type /help for the full list.\n", out);
}

// Whatever is left after the leading blanks is taken as one name. The result is 0 whether or not a
// command was found, so /help never leaves the REPL.
int morvek_cli_slash_help(const char *args, intptr_t) {
  int tty = isatty(1);
  // Slashes are skipped with the blanks, so "/help /provider" and "/help provider" show the same
  // topic.
  const char *p = args ? args : "";
  while (*p == ' ' || *p == '\t' || *p == '/') p++;
  if (!*p)
    help_overview(stdout, tty);
  else
    help_one(stdout, tty, p);
  fflush(stdout);
  return 0;
}

// The 1 reaches the caller through dispatch and asks it to leave; saving or closing anything is
// not done here.
int morvek_cli_slash_quit(const char *, intptr_t) { return 1; }

// Static rows, because the registry keeps their addresses. Aliases are separate rows sharing one
// handler.
static const morvek_slash_cmd_t s_builtin[] = {
    {"help", "", "List commands and shortcuts", morvek_cli_slash_help},
    {"?", "", "Alias of /help", morvek_cli_slash_help},
    {"exit", "", "Quit", morvek_cli_slash_quit},
    {"quit", "", "Quit", morvek_cli_slash_quit},
};

// Calling it again is harmless: the names are found and their slots are written anew, without
// using more of the table.
int morvek_cli_slash_register_builtin(void) {
  for (const morvek_slash_cmd_t &r : s_builtin) morvek_cli_slash_register(&r);
  return 0;
}

// ---- Unknown command -------------------------------------------------------------

int morvek_repl_unknown_command(const char *line) {
  if (!line) line = "";
  // The picker needs keys from stdin and a visible screen, so a pipe on any of the three streams
  // leads to the plain message and 0, and the line is not sent.
  if (!isatty(0) || !isatty(1) || !isatty(2)) {
    fprintf(stderr, "Unknown command: %s  (use /help for list)\n", line);
    return 0;
  }
  char header[1024];
  // snprintf cuts a very long line to fit the header. Only the display is shortened; the caller
  // still holds the full text.
  snprintf(header, sizeof header, "%sUnknown command:%s  %s", morvek_term_style_dim(), morvek_term_style_reset(),
           line);
  const char *headers[] = {header};
  // Positions matter: default_index, auto_index and the final comparison all mean "Send as prompt"
  // by 1, so reordering the items requires changing all three.
  morvek_picker_item_t items[2] = {};
  items[0].label = "Cancel";
  items[0].description = "Discard and return to the prompt";
  items[0].shortcut = 'c';
  items[1].label = "Send as prompt";
  items[1].description = "Forward to the LLM as a prompt";
  items[1].shortcut = 's';
  morvek_picker_t p{};
  p.title = "Unknown command. What would you like to do?";
  p.hint = "↑↓ · c/s · Enter · q/Esc=Cancel";
  p.items = items;
  p.count = 2;
  p.default_index = 1;
  p.header_lines = headers;
  p.header_count = 1;
  // Left unanswered, the line goes out as typed: the default the user sees.
  p.auto_timeout_ms = 30000;
  p.auto_index = 1;
  morvek_repl_t *r = morvek_repl_current();
  p.input_fd = morvek_repl_mirror_input_fd(r);
  // r may be null when no REPL is current, so the session is read only after a check.
  p.host = r ? (void *)r->session : nullptr;
  // Only index 1 sends the line. Cancel at index 0 and any other result of the picker become 0.
  return morvek_picker_run(&p) == 1 ? 1 : 0;
}
