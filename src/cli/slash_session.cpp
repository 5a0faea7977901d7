// Session slash commands: /session (save, or load by id), /sessions, /fork,
// /show, /last, /history and /context, with the pager they share. A load or
// save that fails says so with its code and leaves the conversation as it
// was; a loaded session is held under its lock, never adopted without it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>
#include <string_view>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/session_store.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "cli/usage.h"
#include "runtime/config/config.h"
#include "runtime/term/term.h"
#include "ui/footer.h"

// The first word of an argument (blanks end it).
static std::string first_word(const char *args) {
  // Leading blanks are skipped first, so "  ab12 x" gives "ab12". An argument of blanks alone
  // gives an empty string, which /session takes as a request to save rather than to load.
  const char *a = morvek_repl_skip_blanks(args);
  size_t n = strcspn(a, " \t");
  return std::string(a, n);
}

// Two footer setters take the id, one global and one tied to the session, and both must be told.
// Save, load and fork call this right after r->session_id changes, so that the footer does not go
// on showing the former id.
static void tell_footer_id(morvek_repl_t *r) {
  morvek_footer_set_session_id(r->session_id);
  morvek_footer_session_set_session_id(r->session, r->session_id);
}

// The event log follows the session id.
static void reopen_event_log(const char *id) {
  // The old log is closed before the new one opens, so that what is logged from here on goes under
  // the new id.
  morvek_rollout_close();
  morvek_rollout_open(id);
}

// ---- /session --------------------------------------------------------------------

static void session_save(morvek_repl_t *r) {
  // A conversation gets its id at its first save and keeps it, so a later /session saves under the
  // same id. Nothing here takes the id back when the save fails, so a retry uses it again.
  if (!r->session_id[0]) {
    morvek_session_new_id(r->session_id);
    tell_footer_id(r);
  }
  // Zero means no creation time has been set. It is filled once, before the save writes the
  // record, and later saves leave it alone.
  if (r->session && r->session->info.created == 0) r->session->info.created = (int64_t)time(nullptr);
  int rc = morvek_repl_save_session(r);
  // A lock held elsewhere is told as a skip on stdout, while other failures go to stderr with
  // their code.
  if (rc == 0)
    printf("Session saved: %s\n", r->session_id);
  else if (rc == MORVEK_STORE_ERR_LOCKED)
    printf("Session save skipped: another morvek instance is using session '%s'.\n", r->session_id);
  else
    fprintf(stderr, "Session save failed (%d).\n", rc);
}

// Both failure paths return before the footer or the event log is touched, so these keep following
// the session that was already open. What comes after reads r afresh, because adoption changes the
// conversation and id it holds.
static void session_load(morvek_repl_t *r, const std::string &id) {
  int rc = morvek_repl_adopt_session(r, id.c_str());
  if (rc == MORVEK_STORE_ERR_LOCKED) {
    printf("Session '%s' is in use by another morvek instance — not loaded.\n", id.c_str());
    return;
  }
  if (rc != 0) {
    printf("Failed to load session '%s' (%d).\n", id.c_str(), rc);
    return;
  }
  // The footer keeps its own reference to the conversation, so it is given the current one after
  // each successful load.
  morvek_footer_set_conv(r->conversation);
  morvek_footer_session_set_conv(r->session, r->conversation);
  tell_footer_id(r);
  // The log has to be switched before the event below is written, or session_resume would land in
  // the log of the session being left.
  reopen_event_log(r->session_id);
  char members[64];
  // These are members only, without the braces of a JSON object.
  snprintf(members, sizeof members, "\"resumeId\":\"%s\"", r->session_id);
  morvek_rollout_event("session_resume", members);
  printf("Session '%s' loaded.\n", id.c_str());
}

int morvek_slash_session(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  std::string id = first_word(args);
  if (id.empty())
    session_save(r);
  else
    session_load(r, id);
  fflush(stdout);
  return 0;
}

// ---- /sessions -------------------------------------------------------------------

enum { SESSION_TTL = 604800, SESSION_WARN = 86400 };

// Writes t as local time, or the fallback when t is zero or negative, cannot be converted, or does
// not fit in out.
static void local_time(char *out, size_t size, int64_t t, const char *fmt, const char *fallback) {
  // Writing the fallback first means the early return below already leaves a finished string.
  snprintf(out, size, "%s", fallback);
  if (t <= 0) return;
  time_t tt = (time_t)t;
  struct tm tm;
  // When strftime returns 0 the contents of out are undefined, so the fallback has to be written a
  // second time.
  if (!localtime_r(&tt, &tm) || strftime(out, size, fmt, &tm) == 0) snprintf(out, size, "%s", fallback);
}

// A session expires SESSION_TTL, seven days, after its last change. With modified 1000000 and now
// 1540000, 64800 seconds are left; that is within the 86400 of SESSION_WARN, so the date gets a "
// !". At zero or less the text is "due", and an unknown time gives "-". This only words the state
// and removes nothing.
static void expiry_text(char *out, size_t size, int64_t modified, int64_t now) {
  if (modified <= 0) {
    snprintf(out, size, "-");
    return;
  }
  int64_t left = modified + SESSION_TTL - now;
  if (left <= 0) {
    snprintf(out, size, "due");
    return;
  }
  char date[24];
  local_time(date, sizeof date, modified + SESSION_TTL, "%Y-%m-%d", "?");
  if (left <= SESSION_WARN)
    snprintf(out, size, "%s !", date);
  else
    snprintf(out, size, "%s", date);
}

// The whole rest of the line is compared, so "asc x" gets the usage text and -1. No argument means
// ascending.
int morvek_slash_sessions(const char *args, intptr_t) {
  const char *a = morvek_repl_skip_blanks(args);
  int ascending;
  if (!*a || strcmp(a, "asc") == 0 || strcmp(a, "ascending") == 0)
    ascending = 1;
  else if (strcmp(a, "desc") == 0 || strcmp(a, "descending") == 0)
    ascending = 0;
  else {
    fputs("Usage: /sessions [asc|desc]\n", stdout);
    return -1;
  }
  // The list is allocated from this arena, so its entries are valid only until the function
  // returns.
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_session_info_t *list = nullptr;
  size_t count = 0;
  // A missing arena or a failed listing is treated as a count of zero, which keeps list from being
  // read below.
  if (!arena || morvek_session_list(nullptr, arena.get(), ascending, &list, &count) != 0) count = 0;
  if (count == 0) {
    fputs("Saved sessions: (none)\n", stdout);
    fflush(stdout);
    return 0;
  }
  printf("Saved sessions (%zu):\n", count);
  printf("  %-16s  %-16s  %-13s  %4s  %-22s  %s\n", "ID", "MODIFIED", "EXPIRES", "MSGS", "MODEL", "TITLE");
  // The clock is read once, so every row is judged against the same moment.
  int64_t now = (int64_t)time(nullptr);
  for (size_t i = 0; i < count; i++) {
    const morvek_session_info_t &s = list[i];
    char modified[32], expires[32], model[sizeof s.model + 4];
    local_time(modified, sizeof modified, s.modified, "%Y-%m-%d %H:%M", "-");
    expiry_text(expires, sizeof expires, s.modified, now);
    // The column is 22 wide. A longer name keeps 19 bytes plus three dots, which fills it exactly,
    // while a name of 22 bytes is still shown whole.
    size_t mlen = strlen(s.model);
    if (mlen == 0)
      snprintf(model, sizeof model, "(none)");
    else if (mlen > 22)
      snprintf(model, sizeof model, "%.19s...", s.model);
    else
      snprintf(model, sizeof model, "%s", s.model);
    // The title is the given name if there is one, else the preview, else a fixed text.
    const char *title = s.name[0] ? s.name : s.preview[0] ? s.preview : "(empty session)";
    // A negative message count is shown as 0, since the cast to size_t would turn it into a huge
    // number.
    printf("  %-16s  %-16s  %-13s  %4zu  %-22s  %s\n", s.id, modified, expires,
           (size_t)(s.message_count < 0 ? 0 : s.message_count), model, title);
  }
  fflush(stdout);
  return 0;
}

// ---- /fork -----------------------------------------------------------------------

int morvek_slash_fork(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  // The record starts zeroed, so a fork of a conversation without an id leaves parent empty, and
  // the message below calls it "(root)".
  morvek_session_info_t child{};
  morvek_session_new_id(child.id);
  if (r->session_id[0]) memcpy(child.parent, r->session_id, sizeof child.parent);
  const char *name = morvek_repl_skip_blanks(args);
  if (*name) snprintf(child.name, sizeof child.name, "%s", name);
  child.created = (int64_t)time(nullptr);
  if (snprintf(child.model, sizeof child.model, "%s", morvek_repl_model_name(r)) >= (int)sizeof child.model)
    child.model[sizeof child.model - 1] = 0;
  // The child is stored before anything in r changes. If that fails, the user stays in the parent
  // session with its id, log and lock as they were.
  if (morvek_session_save(r->conversation, &child, nullptr) != 0) {
    fputs("Session fork failed\n", stdout);
    fflush(stdout);
    return 0;
  }
  printf("Session forked. parent=%s child=%s\n", child.parent[0] ? child.parent : "(root)", child.id);
  // The parent's id is copied aside because the next line overwrites it, and the unlock at the end
  // still needs it.
  char left[17];
  memcpy(left, r->session_id, sizeof left);
  memcpy(r->session_id, child.id, sizeof r->session_id);
  // The fork starts as a session that was just saved and not resumed, with the parent's failure
  // count dropped.
  r->resume_id[0] = 0;
  r->resumed = 0;
  r->saved = 1;
  r->save_failures = 0;
  if (r->session) {
    // Later autosaves start from this record, so they keep parent and name.
    r->session->info = child;
    r->session->resumed = 0;
    r->session->resumed_id[0] = 0;
  }
  tell_footer_id(r);
  reopen_event_log(r->session_id);
  // The parent's lock goes last, when r, the footer and the event log have all moved to the child.
  // An empty id means there was no saved parent to unlock.
  if (left[0]) morvek_session_unlock(left, nullptr);
  fflush(stdout);
  return 0;
}

// ---- Turns, the pager, /show, /last, /history ---------------------------------------

namespace {
// Both pointers borrow text from the exported messages and own nothing, so a turn must not outlive
// the exported_t it was built from.
struct turn_t {
  const char *prompt;
  const char *answer;  // NULL when the turn has none
};
}  // namespace

// Null and empty text both count as none, so an assistant message without text cannot become a
// turn's answer.
static bool has_text(const char *s) { return s && *s; }

namespace {
// The conversation as a request would carry it, in a scratch arena.
struct exported_t {
  morvek_arena_ptr arena;
  const morvek_api_message_t *m = nullptr;
  size_t count = 0;
  // Without an arena, m stays null and count 0. Callers test arena before they go on, and keep the
  // object alive while they use m or text taken from it.
  explicit exported_t(const morvek_conv_t *c) : arena(morvek_arena_new(0)) {
    if (arena) m = morvek_conv_export(c, arena.get(), &count);
  }
};
}  // namespace

// The numbered turns of an export: user messages with text, each with the
// first assistant text before the next one.
static std::vector<turn_t> turns_of(const morvek_api_message_t *m, size_t n) {
  // For user "a", assistant "", assistant "x", assistant "y", user "b" this gives two turns: "a"
  // with "x", and "b" with no answer. The empty text is passed over, and "y" comes too late
  // because "a" already has its answer.
  std::vector<turn_t> turns;
  for (size_t i = 0; i < n; i++) {
    if (m[i].role == MORVEK_CONV_ROLE_USER && has_text(m[i].content)) {
      turns.push_back({m[i].content, nullptr});
    } else if (m[i].role == MORVEK_CONV_ROLE_ASSISTANT && has_text(m[i].content) && !turns.empty() &&
               !turns.back().answer) {
      turns.back().answer = m[i].content;
    }
  }
  return turns;
}

// 127 is the shell's "command not found": then the next pager gets the text.
static bool page_with(const char *cmd, const std::string &text) {
  // Our buffered output has to reach the terminal before the pager starts writing to it, or the
  // two would appear out of order.
  fflush(stdout);
  // The "e" marks our end of the pipe close-on-exec, so programs started meanwhile do not inherit
  // it and hold the pager's input open.
  FILE *p = popen(cmd, "we");
  if (!p) return false;
  fwrite(text.data(), 1, text.size(), p);
  // pclose waits until the pager ends. Only an error or status 127 counts as not shown; another
  // non-zero status does not bring up a second pager.
  int st = pclose(p);
  return !(st == -1 || (WIFEXITED(st) && WEXITSTATUS(st) == 127));
}

void morvek_repl_page_text(const std::string &text) {
  morvek_repl_t *r = morvek_repl_current();
  bool footer = morvek_footer_is_installed();
  // The footer comes down while a pager owns the screen and is put back at the end, only if it was
  // up before.
  if (footer) morvek_footer_uninstall();
  const char *env = getenv("PAGER");
  bool shown = false;
  // Each choice runs only if the one before it reported failure: $PAGER when set and not empty,
  // then less, then more, then plain output. The -R lets colour sequences in the text through
  // less.
  if (env && *env) shown = page_with(env, text);
  if (!shown) shown = page_with("less -R", text);
  if (!shown) shown = page_with("more", text);
  if (!shown) {
    fwrite(text.data(), 1, text.size(), stdout);
    fflush(stdout);
  }
  if (footer && r) morvek_footer_install(r->conversation, r, r->cli);
}

// Ends the text with a newline without doubling one it already has, so the next heading starts on
// its own line.
static void add_with_newline(std::string &out, const char *text) {
  out += text;
  if (out.empty() || out.back() != '\n') out += '\n';
}

int morvek_slash_show(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  if (!args || !*args) {
    fputs("Usage: /show <N>   (see /history for turn numbers)\n", stdout);
    return 0;
  }
  const char *a = morvek_repl_skip_blanks(args);
  char *end = nullptr;
  // Only a leading digit is accepted, so "-1" and "x" leave end null and get the usage text. A
  // number too large for long becomes the largest long and is answered as a turn that does not
  // exist.
  long n = (*a >= '0' && *a <= '9') ? strtol(a, &end, 10) : 0;
  if (!end || n < 1) {
    fputs("Usage: /show <N>   (N is a positive integer)\n", stdout);
    return 0;
  }
  exported_t ex(r->conversation);
  if (!ex.arena) return 0;
  const morvek_api_message_t *m = ex.m;
  size_t count = ex.count;
  std::vector<turn_t> turns = turns_of(m, count);
  // n is at least 1 here, so the cast keeps its value, and past this check n - 1 is a valid index.
  if ((size_t)n > turns.size()) {
    printf("No turn #%ld (the session has %d so far).\n", n, (int)turns.size());
    fflush(stdout);
    return 0;
  }
  const turn_t &t = turns[(size_t)n - 1];
  char head[128];
  std::string text;
  snprintf(head, sizeof head, "──── Turn #%ld · You ────────────────\n", n);
  text += head;
  add_with_newline(text, t.prompt);
  snprintf(head, sizeof head, "\n──── Turn #%ld · morvek ─────────────\n", n);
  text += head;
  // A turn without an answer is still shown, with a note in place of the text.
  if (t.answer)
    add_with_newline(text, t.answer);
  else
    text += "(no response — turn was interrupted or in progress)\n";
  morvek_repl_page_text(text);
  return 0;
}

// Takes the newest assistant text of the whole conversation, while /show takes the first one of a
// turn. If a turn has "x", then a tool call, then "y", /show gives "x" and /last gives "y".
int morvek_slash_last(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  exported_t ex(r->conversation);
  if (!ex.arena) return 0;
  const morvek_api_message_t *m = ex.m;
  size_t count = ex.count;
  const char *last = nullptr;
  // The test runs before the decrement, so the unsigned index stays in range inside the loop and a
  // count of 0 ends it at once.
  for (size_t i = count; i-- > 0;)
    if (m[i].role == MORVEK_CONV_ROLE_ASSISTANT && has_text(m[i].content)) {
      last = m[i].content;
      break;
    }
  if (!last) {
    fputs("No assistant response to show.\n", stdout);
    fflush(stdout);
    return 0;
  }
  morvek_repl_page_text(std::string(last) + "\n");
  return 0;
}

// The numbers come from the same turns_of that /show uses, so a number listed here opens that very
// turn.
int morvek_slash_history(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  exported_t ex(r->conversation);
  if (!ex.arena) return 0;
  const morvek_api_message_t *m = ex.m;
  size_t count = ex.count;
  std::vector<turn_t> turns = turns_of(m, count);
  if (turns.empty()) {
    fputs("No user prompts in this session yet.\n", stdout);
    fflush(stdout);
    return 0;
  }
  int width = morvek_term_width();
  // The prefix "  #1    " takes 8 columns, so an 80-column terminal leaves 72 for the prompt. A
  // reported width under 40 is not used, and 72 is taken instead.
  int cols = width < 40 ? 72 : width - 8;
  for (size_t i = 0; i < turns.size(); i++) {
    char line[1024];
    // Only the first line of the prompt is listed, cut to 1023 bytes so that it fits the buffer
    // with its terminator.
    size_t len = strcspn(turns[i].prompt, "\n");
    if (len > sizeof line - 1) len = sizeof line - 1;
    memcpy(line, turns[i].prompt, len);
    line[len] = 0;
    char cut[4096];
    morvek_term_truncate_cols(cut, sizeof cut, line, cols);
    printf("  #%-3d  %s\n", (int)i + 1, cut);
  }
  printf("\n%d turn%s.  Use /show <N> to view a turn in the pager.\n", (int)turns.size(),
         turns.size() == 1 ? "" : "s");
  fflush(stdout);
  return 0;
}

// ---- /context ----------------------------------------------------------------------

enum { CONTEXT_TOOLS_MAX = 16, CONTEXT_TOOL_NAME_MAX = 63, GAUGE_CELLS = 24 };

// "%zu" below 1024, "%.0fKi" below 1 Mi, else "%.1fMi".
static std::string size_text(size_t n) {
  // For example 1023 gives "1023", 3000 gives "3Ki" and 1572864 gives "1.5Mi".
  char buf[32];
  if (n < 1024)
    snprintf(buf, sizeof buf, "%zu", n);
  else if (n < 1048576)
    snprintf(buf, sizeof buf, "%.0fKi", n / 1024.0);
  else
    snprintf(buf, sizeof buf, "%.1fMi", n / 1048576.0);
  return buf;
}

// Counts the text and the arguments of tool calls, but not tool names or ids. Null strings count
// as 0.
static size_t message_bytes(const morvek_api_message_t &m) {
  size_t n = m.content ? strlen(m.content) : 0;
  for (size_t k = 0; k < m.tool_call_count; k++)
    n += m.tool_calls[k].arguments ? strlen(m.tool_calls[k].arguments) : 0;
  return n;
}

namespace {
// Sums are kept in bytes and divided by 4 only when printed. Rows 0 to tools - 1 are in use, and
// tools beyond the sixteenth name share other_tools.
struct context_sums_t {
  size_t system = 0, user = 0, assistant = 0, tool = 0, other_tools = 0;
  char names[CONTEXT_TOOLS_MAX][CONTEXT_TOOL_NAME_MAX + 1] = {};
  size_t tool_bytes[CONTEXT_TOOLS_MAX] = {};
  int tools = 0;

  void add_tool(const char *name, size_t bytes) {
    // Stored names are cut to 63 characters, so only that many are compared; otherwise a longer
    // name would miss its own row and take a new one each time. Names that agree in their first 63
    // characters share a row.
    for (int i = 0; i < tools; i++)
      if (strncmp(names[i], name, CONTEXT_TOOL_NAME_MAX) == 0) {
        tool_bytes[i] += bytes;
        return;
      }
    // This test follows the search, so a tool that already has a row keeps adding to it when the
    // table is full.
    if (tools == CONTEXT_TOOLS_MAX) {
      other_tools += bytes;
      return;
    }
    snprintf(names[tools], sizeof names[tools], "%s", name);
    tool_bytes[tools++] = bytes;
  }
};
}  // namespace

static void sum_roles(const morvek_api_message_t *m, size_t n, context_sums_t *s) {
  // A tool result carries only the id of its call, so the name is looked up in the latest
  // assistant message that made calls.
  const morvek_api_message_t *latest = nullptr;
  for (size_t i = 0; i < n; i++) {
    size_t b = message_bytes(m[i]);
    switch (m[i].role) {
      case MORVEK_CONV_ROLE_USER:
        s->user += b;
        break;
      case MORVEK_CONV_ROLE_ASSISTANT:
        s->assistant += b;
        // An assistant message without calls leaves latest as it is, so results after it can still
        // be matched.
        if (m[i].tool_call_count) latest = &m[i];
        break;
      case MORVEK_CONV_ROLE_TOOL: {
        s->tool += b;
        const char *name = "(unknown)";
        // If no call has the same id, or the call has no name, the bytes go to "(unknown)".
        for (size_t k = 0; latest && k < latest->tool_call_count; k++)
          if (latest->tool_calls[k].id && m[i].tool_call_id && strcmp(latest->tool_calls[k].id, m[i].tool_call_id) == 0)
            name = latest->tool_calls[k].name ? latest->tool_calls[k].name : name;
        s->add_tool(name, b);
        break;
      }
      default:
        // Any role not listed above is counted as system.
        s->system += b;
    }
  }
}

// Multiplying first, in 64 bits, keeps the fraction until the division, which rounds down: 2 of 3
// gives 66. A whole of zero gives 0.
static int pct(int64_t part, int64_t whole) { return whole > 0 ? (int)(part * 100 / whole) : 0; }

static void print_gauge(size_t estimate, size_t window) {
  if (window == 0) {
    fputs("Budget gauge:    (no budget set)\n", stdout);
    return;
  }
  // p is not capped, while the printed figure and the bar stop at 100. For 90000 of 128000, p is
  // 70 and 70 * 24 / 100 fills 16 of the 24 cells.
  size_t p = estimate * 100 / window;
  int shown = p > 100 ? 100 : (int)p;
  int filled = shown * GAUGE_CELLS / 100;
  const char *colour = "";
  // Declared outside the block below because colour is set from its text and is still used after
  // that block.
  morvek_term_color_t c{};
  // Below 80 percent the bar has no colour; 80 to 89, 90 to 94 and 95 upwards each have their own.
  if (p > 94 || p > 89 || p > 79) {
    c = morvek_term_style_fg(p > 94 ? 1 : p > 89 ? 3 : 6);
    colour = c.text;
  }
  printf("%sBudget gauge:    [", colour);
  for (int i = 0; i < GAUGE_CELLS; i++) fputs(morvek_term_glyph(i < filled ? 31 : 32), stdout);
  printf("]%s %d%% (%s / %s, compact at %d%%)\n", morvek_term_style_reset(), shown, size_text(estimate).c_str(),
         size_text(window).c_str(), 90);
}

static void print_speed(const morvek_conv_perf_stats_t &ps) {
  printf("LLM Speed  (%d calls, streaming=%d, errors=%d):\n", ps.entries, ps.streamed_rounds, ps.failed_rounds);
  // This line and the next are left out when their median is zero, while TPS and E2E are always
  // printed.
  if (ps.ttft_p50 > 0) printf("  TTFT:      p50=%dms  p90=%dms  p99=%dms\n", ps.ttft_p50, ps.ttft_p90, ps.ttft_p99);
  if (ps.ms_per_token_p50 > 0)
    printf("  ITL:       p50=%dms  p90=%dms  p99=%dms\n", ps.ms_per_token_p50, ps.ms_per_token_p90,
           ps.ms_per_token_p99);
  printf("  TPS:       p50=%.1f  p90=%.1f  p99=%.1f\n", ps.tps_p50, ps.tps_p90, ps.tps_p99);
  printf("  E2E:       p50=%dms  p90=%dms  p99=%dms\n", ps.duration_p50, ps.duration_p90, ps.duration_p99);
}

int morvek_slash_context(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  const morvek_conv_t *c = r->conversation;
  exported_t ex(c);
  if (!ex.arena) return -1;
  context_sums_t sums;
  sum_roles(ex.m, ex.count, &sums);

  size_t bpt = morvek_conv_bytes_per_token(c);
  size_t estimate = morvek_conv_token_estimate(c);
  printf("Calibration:     %zu bytes/token (%s)\n", bpt, bpt == 4 ? "default heuristic" : "session-calibrated");
  printf("Messages:        %zu\n", morvek_conv_count(c));
  printf("Rounds:          %d (api calls with usage report)\n", morvek_conv_round_count(c));
  printf("Token estimate:  %zu (%s, 4-byte heuristic)\n", estimate,
         estimate < 1024 ? "tokens" : estimate < 1048576 ? "Ki" : "Mi");
  int last = morvek_conv_last_prompt_tokens(c);
  // A positive count also guards the division. With an estimate of 1200 against 1000 reported, the
  // line shows +200 (+20%).
  if (last > 0) {
    long diff = (long)estimate - last;
    printf("vs API actual:   %d (last prompt_tokens) %+ld (%+ld%%)\n", last, diff, diff * 100 / last);
  }
  int in = morvek_conv_prompt_tokens(c), out = morvek_conv_completion_tokens(c);
  int reasoning = morvek_conv_reasoning_tokens(c), cached = morvek_conv_cached_tokens(c);
  printf("Tokens in:       %d\n", in);
  printf("Tokens out:      %d\n", out);
  if (reasoning > 0) printf("  of which reasoning: %d (%d%% of out)\n", reasoning, pct(reasoning, out));
  if (cached >= 1 && in >= 1) printf("Cache hits:      %d / %d in (%d%%)\n", cached, in, pct(cached, in));
  const char *model = morvek_repl_model_name(r);
  if (*model) {
    double pin = morvek_usage_price(model, "IN"), pout = morvek_usage_price(model, "OUT");
    double pcached = morvek_usage_price(model, "CACHED");
    // One positive price is enough to show a cost, and a price of zero adds nothing to it.
    if (pin > 0 || pout > 0 || pcached > 0) {
      // Cached tokens are taken out of the input so they are not charged twice. Prices are per
      // million tokens: with 1000000 in, 400000 of them cached, 100000 out and prices 3, 0.5 and
      // 15, the cost is 1.8 + 0.2 + 1.5 = 3.5.
      double uncached = in - cached > 0 ? (double)(in - cached) : 0;
      double cost = uncached * pin / 1e6 + cached * pcached / 1e6 + out * pout / 1e6;
      printf("Cost (this sess):$%.4f (model %s, env-priced)\n", cost, model);
    }
  }
  morvek_conv_perf_stats_t ps{};
  bool speed = morvek_conv_perf_stats(c, &ps) == 0 && ps.entries >= 1;
  if (speed) print_speed(ps);
  fputs("Performance:\n", stdout);
  // A start time of all zeros means none was recorded, and then no elapsed time is shown.
  if (r->started.tv_sec || r->started.tv_nsec) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative, and the sum evens it out: from 5.9 s to 7.1 s is
    // 2 - 0.8 = 1.2 s.
    double secs = (double)(now.tv_sec - r->started.tv_sec) + (now.tv_nsec - r->started.tv_nsec) / 1e9;
    int whole = (int)secs;
    if (whole >= 3600)
      printf("  Elapsed:       %dh %dm %ds\n", whole / 3600, whole / 60 % 60, whole % 60);
    else
      printf("  Elapsed:       %dm %ds\n", whole / 60, whole % 60);
    // This average over the whole session stands in only when no speed statistics were printed.
    if (!speed && out > 0 && secs > 0) printf("  Avg tok/s:     %.1f (%d out / %.1fs)\n", out / secs, out, secs);
  }
  if (cached >= 1 && in >= 1) printf("  Cache hit:     %d%% (%d/%d)\n", pct(cached, in), cached, in);
  if (reasoning > 0 && out > 0) printf("  Reasoning:     %d%% of out (%d/%d)\n", pct(reasoning, out), reasoning, out);
  print_gauge(estimate, morvek_conv_context_window(c));

  fputs("By role (estimate tokens):\n", stdout);
  // These figures are exported bytes divided by a fixed 4, whatever the calibration above says, so
  // they need not add up to the token estimate. Roles without bytes are left out.
  const std::pair<const char *, size_t> roles[] = {
      {"system", sums.system}, {"user", sums.user}, {"assistant", sums.assistant}, {"tool", sums.tool}};
  for (const auto &[role, bytes] : roles)
    if (bytes) printf("  %-11s%6s\n", role, size_text(bytes / 4).c_str());
  if (sums.tools > 0) {
    // The labels point into sums.names, so sums must outlive rows. Sorting moves the rows only and
    // leaves the sums in place.
    morvek_repl_context_row_t rows[CONTEXT_TOOLS_MAX];
    for (int i = 0; i < sums.tools; i++) rows[i] = {sums.names[i], (int64_t)(sums.tool_bytes[i] / 4)};
    qsort(rows, (size_t)sums.tools, sizeof rows[0], morvek_repl_context_row_order);
    fputs("By tool (estimate tokens):\n", stdout);
    for (int i = 0; i < sums.tools; i++) printf("  %-16s %6s\n", rows[i].label, size_text((size_t)rows[i].tokens).c_str());
    // The pooled remainder is printed after the sorted rows, so it comes last whatever its size.
    if (sums.other_tools) printf("  %-16s %6s (truncated)\n", "(other)", size_text(sums.other_tools / 4).c_str());
  }
  fflush(stdout);
  return 0;
}
