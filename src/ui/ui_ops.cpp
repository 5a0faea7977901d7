// UI callback table: turns the agent's and the tools' events into blocks,
// spinners, footer states and questions. Slots tolerate a missing render state
// by drawing nothing; the questions then still answer.
#include "ui/ui_ops.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "ui/picker.h"

// The agent and the tools call these slots with the callback table itself as self; most slots stop
// the spinner or catch up with a resize, then pass the event to the render state. A turn runs from
// morvek_ui_turn_begin through upload progress, streamed text and tool calls to
// morvek_ui_turn_end, with output_started, the upload fields and the tool clock carrying state
// between calls. Footer and tool text behaviour comes from two optional hook tables shared by the
// whole process, and each hook is tested before it is called. The two questions go through a
// picker and return 1 to continue or 0 to stop.
static const morvek_ui_footer_hooks_t *s_footer;
static const morvek_ui_tool_text_hooks_t *s_tool_text;

// Only the pointer is kept, so the table must outlive its use; null turns the hooks off.
void morvek_ui_set_footer_hooks(const morvek_ui_footer_hooks_t *h) { s_footer = h; }
const morvek_ui_footer_hooks_t *morvek_ui_footer_hooks(void) { return s_footer; }
void morvek_ui_set_tool_text_hooks(const morvek_ui_tool_text_hooks_t *h) { s_tool_text = h; }

static int footer_rows() { return (s_footer && s_footer->rows) ? s_footer->rows() : 0; }
// States sent from here: 1 at turn start, 2 while sending, 3 while waiting, 4 at the first output
// and 5 during a tool call.
static void footer_state(int state, const char *detail) {
  if (s_footer && s_footer->set_state) s_footer->set_state(state, detail);
}

// One line of text, blanks collapsed, cut to the buffer (fallback summary).
static void plain_summary(char *buf, size_t size, const char *text) {
  if (!buf || size == 0) return;
  size_t o = 0;
  bool blank = false;
  for (const char *p = text ? text : ""; *p && o + 1 < size; p++) {
    unsigned char c = (unsigned char)*p;
    // A run of blanks and control characters is just remembered and becomes one space before the
    // next visible byte, so leading and trailing blanks vanish: "  a\n\n b " gives "a b".
    if (c < 0x20 || c == ' ') {
      blank = o > 0;
      continue;
    }
    // The space is added only if the byte after it and the final NUL fit too.
    if (blank && o + 2 < size) buf[o++] = ' ';
    blank = false;
    buf[o++] = (char)c;
  }
  while (o > 0 && ((unsigned char)buf[o - 1] & 0xC0) == 0x80 && o + 1 >= size) o--;
  buf[o] = '\0';
}

static void summarize(char *buf, size_t size, const char *text) {
  if (s_tool_text && s_tool_text->summary) s_tool_text->summary(buf, size, text);
  else plain_summary(buf, size, text);
}

static morvek_ui_ops_t *ops_of(void *self) { return static_cast<morvek_ui_ops_t *>(self); }

// Clearing the pointer makes a second call do nothing, so callers need not know whether a spinner
// runs.
static void stop_spinner(morvek_ui_ops_t *o) {
  if (!o->spinner) return;
  morvek_spinner_stop(o->spinner, nullptr);
  morvek_spinner_free(o->spinner);
  o->spinner = nullptr;
}

// Reserves the footer's rows plus one; morvek_ui_stream_close subtracts the reserved rows from the
// terminal height. Call it again after anything that may change the footer.
static void reserve(morvek_ui_ops_t *o) { morvek_ui_set_reserved_rows(o->user_data, footer_rows() + 1); }

// The spinner is stopped on every chunk, but the footer is told once, until a tool start, a turn
// start or a turn end clears output_started.
static void first_output(morvek_ui_ops_t *o) {
  stop_spinner(o);
  if (o->output_started) return;
  o->output_started = 1;
  if (s_footer && s_footer->set_api_status) s_footer->set_api_status(1);
  footer_state(4, nullptr);
  reserve(o);
}

// Called before new blocks are drawn, so that a pending resize is handled first and the new text
// goes out at the current width.
static void catch_up(morvek_ui_ops_t *o) {
  morvek_ui_reflow(o->user_data);
  if (s_footer && s_footer->redraw_pending && s_footer->redraw && s_footer->redraw_pending()) s_footer->redraw(0);
}

// The spinner is drawn on stderr, so descriptor 2 is the one that must be a terminal.
static bool spinner_allowed(const morvek_ui_ops_t *o) {
  return morvek_term_isatty(2) && o->user_data && o->user_data->interactive;
}

// ---- table ----------------------------------------------------------------------

void morvek_ui_ops_init(morvek_ui_ops_t *o, morvek_ui_state_t *state) {
  if (!o) return;
  // Meant for a new or reset table: wiping one in use would lose its spinner pointer without
  // stopping the spinner.
  memset(o, 0, sizeof *o);
  o->assistant_text = morvek_ui_on_assistant_text;
  o->reasoning_text = morvek_ui_on_reasoning_text;
  o->tool_start = morvek_ui_on_tool_start;
  o->tool_output = morvek_ui_on_tool_output;
  o->countdown = morvek_ui_on_countdown;
  o->styled_line = morvek_ui_on_styled_line;
  o->tool_finish = morvek_ui_on_tool_finish;
  o->token_usage = morvek_ui_on_usage;
  o->upload_progress = morvek_ui_on_upload_progress;
  o->ask_round_limit = morvek_ui_ask_round_limit;
  o->ask_repeated_tool = morvek_ui_ask_repeated_tool;
  o->message = morvek_ui_on_message;
  o->mark = morvek_ui_on_mark;
  o->rewind = morvek_ui_on_rewind;
  o->response_end = morvek_ui_on_response_end;
  // Slots get this pointer back as self. A byte copy of the table would still lead to the
  // original.
  o->self = o;
  o->user_data = state;
  // -1 marks "none" here and for the input descriptor, because 0 is a real percentage and a real
  // descriptor.
  o->upload_percent = -1;
  o->input_fd = -1;
}

// The spinner has to stop before the wipe drops its pointer. The render state is not freed, and
// the slots are null until morvek_ui_ops_init runs again.
void morvek_ui_ops_reset(morvek_ui_ops_t *o) {
  if (!o) return;
  stop_spinner(o);
  memset(o, 0, sizeof *o);
}

void morvek_ui_ops_set_input_fd(morvek_ui_ops_t *o, int fd) {
  if (o) o->input_fd = fd;
}

void morvek_ui_turn_begin(morvek_ui_ops_t *o) {
  if (!o) return;
  o->output_started = 0;
  o->error_seen = 0;
  o->upload_percent = -1;
  o->upload_active = 0;
  morvek_ui_state_reset(o->user_data);
  stop_spinner(o);
  if (spinner_allowed(o)) o->spinner = morvek_spinner_start(stderr, "Preparing...");
  footer_state(1, nullptr);
  // Comes after the footer state is set, so the row count reflects the new state.
  reserve(o);
}

void morvek_ui_turn_end(morvek_ui_ops_t *o, const morvek_ui_turn_totals_t *t) {
  if (!o) return;
  o->upload_percent = -1;
  o->upload_active = 0;
  stop_spinner(o);
  if (!o->user_data) return;
  // Open answer or reasoning text is ended first, so that the status line starts on a row of its
  // own.
  morvek_ui_stream_finish(o->user_data);
  o->output_started = 0;
  if (t) morvek_ui_status_line(o->user_data, t->prompt, t->completion, t->reasoning, t->rounds, t->cached);
}

// The error code is not used here. Without a render state the text goes straight to stderr, and
// null or empty text prints nothing there.
void morvek_ui_report_error(morvek_ui_ops_t *o, int, const char *text) {
  if (!o) return;
  o->upload_percent = -1;
  o->upload_active = 0;
  stop_spinner(o);
  o->error_seen = 1;
  if (o->user_data) {
    morvek_ui_error(o->user_data, text ? text : "");
  } else if (text && *text) {
    fprintf(stderr, "%s\n", text);
  }
}

// Maps an error code to an API status for the session's footer. A code on none of the lists leaves
// status at 0, and the footer keeps what it shows.
void morvek_ui_error_footer_kind(void *session, int code) {
  if (!session) return;
  static const int s_network[] = {-1222, -1215, -1100, -1101, -1102, -1110, -1111,
                                  -1112, -1114, -1116, -1119, -1120};
  int status = 0;
  for (int c : s_network)
    if (c == code) status = 5;
  if (code == -1220 || code == -1214) status = 4;
  if (code == -1219 || code == -1213) status = 3;
  if (code == -1218 || code == -1212) status = 2;
  if (status && s_footer && s_footer->session_set_api_status) s_footer->session_set_api_status(session, status);
}

// ---- slots ----------------------------------------------------------------------

static int stream_slot(const char *text, void *self, bool reasoning) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o || !text || !*text) return 0;
  // Runs before the render state is checked, so the footer and spinner follow the stream even when
  // no text is drawn.
  first_output(o);
  if (o->user_data) {
    catch_up(o);
    if (reasoning) morvek_ui_stream_reasoning(o->user_data, text);
    else morvek_ui_stream_text(o->user_data, text);
  }
  return 0;
}

int morvek_ui_on_assistant_text(const char *text, void *self) { return stream_slot(text, self, false); }
int morvek_ui_on_reasoning_text(const char *text, void *self) { return stream_slot(text, self, true); }

void morvek_ui_on_tool_start(const char *name, const char *, const char *args, int, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o) return;
  stop_spinner(o);
  // Text that follows the tool call counts as a first output again and sets the footer back from
  // the tool state.
  o->output_started = 0;
  if (!o->user_data) return;
  catch_up(o);
  int level = 0;
  if (name && strcmp(name, "notify_user") == 0) {
    char lv[16];
    size_t n = morvek_json_scan_string(args ? args : "", "level", lv, sizeof lv);
    // A notice has level 2 unless its arguments say "error" (3) or "info" (1); a missing or other
    // level stays at 2. Other tools keep level 0.
    level = 2;
    if (n && strcmp(lv, "error") == 0) level = 3;
    else if (n && strcmp(lv, "info") == 0) level = 1;
  }
  char summary[768];
  summarize(summary, sizeof summary, args ? args : "");
  morvek_ui_tool_header(o->user_data, name ? name : "", summary, level);
  footer_state(5, name);
  o->tool_word = 0;
  // Start time for morvek_ui_on_tool_finish, which reads it when the caller passes no duration of
  // its own.
  morvek_sys_clock_monotonic(&o->tool_started_at);
  o->tool_running = 1;
}

void morvek_ui_on_tool_output(const char *text, size_t len, int framed, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (o) morvek_ui_tool_output(o->user_data, text, len, framed);
}

void morvek_ui_on_countdown(int seconds, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (o) morvek_ui_countdown_prompt(o->user_data, seconds);
}

void morvek_ui_on_styled_line(const char *text, size_t len, int style, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (o) morvek_ui_styled_line(o->user_data, text, len, style);
}

// Last occurrence of needle in hay, or npos.
static size_t rfind(std::string_view hay, std::string_view needle) { return hay.rfind(needle); }

// Judges a command by the trailer that ends its output, returning 1 for a failed run and 0 for
// success or no trailer. "boom\n[exit code: 1]\n" loses its last newline, leaves "1]" after the
// mark and returns 1.
int morvek_ui_tool_run_failed(const char *output) {
  std::string_view t = output ? output : "";
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  static const std::string_view s_mark = "[exit code: ";
  size_t at = t.rfind(s_mark);
  // The trailer must begin a line and its "]" must end the output, so the same words quoted inside
  // other text do not count.
  if (at == std::string_view::npos || t.empty() || t.back() != ']' || (at > 0 && t[at - 1] != '\n')) return 0;
  std::string_view trailer = t.substr(at + s_mark.size());
  if (trailer.find('\n') != std::string_view::npos) return 0;
  // A status in the trailer outranks the number: "[exit code: 0; status: rejected]" counts as
  // failed.
  if (trailer.find("; status: rejected]") != std::string_view::npos) return 1;
  if (trailer.find("; status: accepted]") != std::string_view::npos) return 0;
  // Two characters are compared so that "0]" passes, while a code such as "10]" is still a
  // failure.
  return trailer.substr(0, 2) != "0]" && trailer.substr(0, 2) != "0 ";
}

// Builds the short text of the result line; the first case that matches wins: interrupted,
// successful notice, exit code, failure text, result count, byte count. An exit code is therefore
// shown whether ok is 0 or 1.
void morvek_ui_tool_summary(char *out, size_t size, const char *name, int ok, int64_t ms, const char *output) {
  if (!out || size == 0) return;
  size = size > 320 ? 320 : size;
  long el = (long)ms;
  if (ok == MORVEK_UI_TOOL_INTERRUPTED) {
    snprintf(out, size, "%ldms", el);
    return;
  }
  bool notice = name && strcmp(name, "notify_user") == 0;
  if (ok && notice) {
    snprintf(out, size, "ok");
    return;
  }
  std::string_view t = output ? output : "";
  if (t.empty()) {
    if (ok) {
      snprintf(out, size, "%ldms · %zu bytes", el, (size_t)0);
      return;
    }
    t = "error";
  }
  static const std::string_view s_exit = "\n[exit code: ";
  size_t at = rfind(t, s_exit);
  // Searches from the last trailer backwards. One without a number after it is skipped, and each
  // retry looks only at the text before it, so the loop ends.
  while (at != std::string_view::npos) {
    size_t p = at + s_exit.size();
    if (p < t.size() && (t[p] == '-' || (t[p] >= '0' && t[p] <= '9'))) {
      // The view has no NUL of its own, so up to 16 bytes are copied for strtol, which stops at
      // the first byte that is not part of the number.
      long v = strtol(std::string(t.substr(p, 16)).c_str(), nullptr, 10);
      if (v > INT_MIN && v <= INT_MAX && v >= INT_MIN) {
        snprintf(out, size, "%ldms · exit:%d", el, (int)v);
        return;
      }
      // A number outside the accepted int range ends the search, and the cases below choose the
      // summary.
      break;
    }
    at = at ? rfind(t.substr(0, at), s_exit) : std::string_view::npos;
  }
  if (!ok) {
    char one[256];
    summarize(one, sizeof one, std::string(t).c_str());
    snprintf(out, size, "%ldms · %s", el, one);
    return;
  }
  size_t r = rfind(t, " results)");
  if (r != std::string_view::npos) {
    // Takes the number between the last comma and " results)": "(page 1, 12 results)" gives 12. If
    // no digit follows the comma, the byte count is used.
    size_t comma = t.substr(0, r).rfind(',');
    if (comma != std::string_view::npos) {
      size_t p = comma + 1;
      while (p < r && t[p] == ' ') p++;
      if (p < r && t[p] >= '0' && t[p] <= '9') {
        int n = atoi(std::string(t.substr(p, r - p)).c_str());
        snprintf(out, size, "%ldms · %d result%s", el, n, n == 1 ? "" : "s");
        return;
      }
    }
  }
  snprintf(out, size, "%ldms · %zu bytes", el, t.size());
}

// Shows the output of an agent tool whole and that of other tools shortened. The lines are views
// into the output, which must stay alive until they are drawn.
static void preview(morvek_ui_ops_t *o, const char *name, std::string_view out) {
  morvek_ui_state_t *st = o->user_data;
  int verbose = (s_tool_text && s_tool_text->verbosity) ? s_tool_text->verbosity() : 0;
  bool agent = s_tool_text && s_tool_text->is_agent_tool && s_tool_text->is_agent_tool(name, nullptr, verbose);
  if (!agent) {
    size_t at = out.rfind("\n[exit code: ");
    // The exit code appears in the result line, so the trailer is left out of the preview.
    if (at != std::string_view::npos) out = out.substr(0, at);
  }
  std::vector<std::string_view> lines;
  size_t a = 0;
  // A final newline adds no empty last line, but empty lines in between are kept.
  while (a < out.size()) {
    size_t b = out.find('\n', a);
    if (b == std::string_view::npos) b = out.size();
    lines.push_back(out.substr(a, b - a));
    a = b + 1;
  }
  auto emit = [&](std::string_view l) { morvek_ui_tool_output(st, l.data(), l.size(), 0); };
  // Nine lines are the most a shortened preview takes, so up to nine are shown whole. Ten become
  // the first 5, a marker for 2 more and the last 3.
  if (agent || lines.size() <= 9) {
    for (auto l : lines) emit(l);
    return;
  }
  for (size_t i = 0; i < 5; i++) emit(lines[i]);
  char marker[64];
  snprintf(marker, sizeof marker, "… (%d more lines)", (int)(lines.size() - 8));
  morvek_ui_tool_output(st, marker, strlen(marker), 1);
  for (size_t i = lines.size() - 3; i < lines.size(); i++) emit(lines[i]);
}

// Turns each line into a style number plus bare text. A known colour prefix decides the style;
// otherwise the diff mark at the line's start does, and an unmarked line gets 0.
static void detail_lines(morvek_ui_state_t *st, std::string_view d) {
  static const struct {
    std::string_view prefix;
    int style;
  } s_prefix[] = {{"\033[36m", 6}, {"\033[32m", 8}, {"\033[1;33m", 7}};
  size_t a = 0;
  while (a < d.size()) {
    size_t b = d.find('\n', a);
    if (b == std::string_view::npos) b = d.size();
    std::string_view l = d.substr(a, b - a);
    a = b + 1;
    int style = -1;
    for (auto &p : s_prefix)
      if (l.substr(0, p.prefix.size()) == p.prefix) {
        style = p.style;
        l.remove_prefix(p.prefix.size());
        break;
      }
    // The closing reset is removed with the colour, as the style number now stands for both:
    // "\033[32m+x\033[0m" becomes "+x" in style 8.
    if (l.size() >= 4 && l.substr(l.size() - 4) == "\033[0m") l.remove_suffix(4);
    if (style < 0) {
      // The three-character marks are tested before the single ones; otherwise "+++" and "---"
      // header lines would pass for added and removed lines.
      if (l.substr(0, 3) == "+++") style = 4;
      else if (l.substr(0, 1) == "+") style = 1;
      else if (l.substr(0, 3) == "---") style = 5;
      else if (l.substr(0, 1) == "-") style = 2;
      else if (l.substr(0, 1) == "@") style = 3;
      else style = 0;
    }
    if (!l.empty()) morvek_ui_styled_line(st, l.data(), l.size(), style);
  }
}

void morvek_ui_on_tool_finish(const char *name, const char *, int ok, int64_t elapsed, const char *output,
                              const char *detail, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o || !o->user_data) return;
  // A call's own duration, when the caller timed it; the one clock here is
  // restarted by calls nested inside it (a subagent's).
  int64_t ms = elapsed < 0 ? 0 : elapsed;
  if (o->tool_running && elapsed < 0) {
    struct timespec now;
    morvek_sys_clock_monotonic(&now);
    // The nanosecond part may be negative and corrects the whole seconds: from 10.9 s to 12.1 s
    // gives 2000 - 800 = 1200 ms.
    ms = (int64_t)(now.tv_sec - o->tool_started_at.tv_sec) * 1000 +
         (now.tv_nsec - o->tool_started_at.tv_nsec) / 1000000;
    if (ms < 0) ms = 0;
  }
  o->tool_running = 0;
  catch_up(o);
  char summary[320];
  morvek_ui_tool_summary(summary, sizeof summary, name, ok, ms, output);
  bool notice = name && strcmp(name, "notify_user") == 0;
  // A command that ran and failed still shows what it printed.
  bool ran = ok != 0 || morvek_ui_tool_run_failed(output);
  // A failed call without an exit trailer gets no preview; its text appears in the summary
  // instead.
  if (ran && !notice && output && *output) preview(o, name, output);
  // Details are for completed calls: an interrupted one has ok = 2 and shows none.
  if (ok == 1 && detail && *detail) detail_lines(o->user_data, detail);
  // Drawn last, so the result is the final block of the call and the next streamed text finds it
  // there and adds a separator.
  morvek_ui_tool_result(o->user_data, ok, ms, summary);
  reserve(o);
}

void morvek_ui_on_usage(int prompt, int completion, int reasoning, int64_t, int rounds, int cached, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o || !o->user_data) return;
  catch_up(o);
  morvek_ui_status_line(o->user_data, prompt, completion, reasoning, rounds, cached);
}

void morvek_ui_on_upload_progress(size_t sent, size_t total, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o || total == 0) return;
  if (sent < total) {
    int pct = (int)(sent * 100 / total);
    if (pct > 99) pct = 99;
    if (pct < 0) pct = 0;
    // Progress may be reported far more often than the percentage changes; a repeated value
    // redraws nothing.
    if (o->upload_active && pct == o->upload_percent) return;
    o->upload_percent = pct;
    o->upload_active = 1;
    char label[64];
    snprintf(label, sizeof label, "Sending... %d%%", pct);
    if (o->spinner) morvek_spinner_set_label(o->spinner, label);
    else if (spinner_allowed(o)) o->spinner = morvek_spinner_start(stderr, label);
    footer_state(2, label);
    reserve(o);
  } else if (o->upload_active) {
    o->upload_percent = -1;
    o->upload_active = 0;
    stop_spinner(o);
    if (spinner_allowed(o)) o->spinner = morvek_spinner_start(stderr, "Waiting...");
    footer_state(3, nullptr);
  }
}

// The questions need all three standard streams on a terminal; otherwise both answer 0, which
// stops.
static bool all_terminals() { return isatty(0) && isatty(1) && isatty(2); }

static int ask(morvek_ui_ops_t *o, const char *title, const morvek_picker_item_t *items, int default_index,
               int64_t timeout_ms) {
  // Streamed text still held for the next frame goes out before the picker draws.
  if (o && o->user_data) morvek_ui_flush(o->user_data, 0);
  morvek_picker_t p{};
  p.title = title;
  p.hint = "↑↓ · c/s · Enter · Esc=Stop";
  p.items = items;
  p.count = 2;
  p.default_index = default_index;
  // The callers cap the time-out so that it fits in an int.
  p.auto_timeout_ms = (int)timeout_ms;
  // The time-out takes the highlighted default.
  p.auto_index = default_index;
  p.input_fd = o ? o->input_fd : -1;
  // Index 0 is "Continue" in both questions, so "Stop" and every other picker result return 0.
  return morvek_picker_run(&p) == 0 ? 1 : 0;
}

int morvek_ui_ask_round_limit(int rounds, void *self) {
  if (!all_terminals()) return 0;
  char title[96];
  snprintf(title, sizeof title, "Round limit reached (%d rounds so far). Continue?", rounds);
  // On the stack: a static table of these pointers would be relocated at
  // every start.
  const morvek_picker_item_t items[] = {
      {"Continue", "Extend the round limit and keep working", nullptr, 'c', 0},
      {"Stop", "Abort the current task (MAX_ROUNDS error)", nullptr, 's', 0}};
  int64_t r = rounds <= 0 ? 1 : rounds;
  // One second per round, so 50 rounds wait 50 s. The cap of 2147483000 ms stays just below the
  // largest int.
  int64_t ms = r > 2147483 ? 2147483000LL : r * 1000;
  return ask(ops_of(self), title, items, 0, ms);
}

int morvek_ui_ask_repeated_tool(const char *name, int count, void *self) {
  if (!all_terminals()) return 0;
  char title[128];
  snprintf(title, sizeof title, "Same tool repeatedly called (%s x %d). Continue?", name ? name : "(unknown)",
           count);
  const morvek_picker_item_t items[] = {
      {"Continue", "Reset the repeat counter and keep working", nullptr, 'c', 0},
      {"Stop", "Treat this as a loop and stop the current task", nullptr, 's', 0}};
  int64_t c = count <= 0 ? 1 : count;
  // Ten seconds per repeat, so 3 calls wait 30 s, capped at 2147480000 ms to fit an int.
  int64_t ms = c > 214748 ? 2147480000LL : c * 10000;
  // Here the default is item 1, so a time-out stops the task, whereas the round limit question
  // goes on.
  return ask(ops_of(self), title, items, 1, ms);
}

void morvek_ui_on_message(const char *text, int level, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o) return;
  stop_spinner(o);
  // Errors are recorded before the render state is checked, so they count even when nothing is
  // drawn.
  if (level >= 2) o->error_seen = 1;
  if (!o->user_data) return;
  if (level >= 2) morvek_ui_error(o->user_data, text);
  else if (level == 1) morvek_ui_warning(o->user_data, text);
  else morvek_ui_info(o->user_data, text);
}

size_t morvek_ui_on_mark(void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  return o ? morvek_ui_mark(o->user_data) : 0;
}

void morvek_ui_on_rewind(size_t mark, void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (o) morvek_ui_rewind(o->user_data, mark);
}

void morvek_ui_on_response_end(void *self) {
  morvek_ui_ops_t *o = ops_of(self);
  if (!o || !o->user_data) return;
  reserve(o);
  catch_up(o);
  if (s_footer && s_footer->redraw) s_footer->redraw(1);
  // Reserved a second time because the footer redraw may have changed its height.
  reserve(o);
}
