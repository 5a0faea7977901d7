// View facade and capture mode. The capture buffer only grows by whole lines;
// a line that cannot be stored is dropped, never half-written.
#include "ui/view.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ui/ui_ops.h"

// Routes UI events either into a growing text buffer or to the renderer and the footer hooks,
// depending on the mode of the one view held here. A tool box is opened, fed with lines, then
// finished or cancelled, which frees it. In render mode the pushed lines wait in the box and are
// drawn when it closes, while capture mode writes each event at once. Only one box can be open at
// a time.
static morvek_view_t *s_view;

static bool capturing() { return s_view && s_view->mode == MORVEK_VIEW_CAPTURE; }

__attribute__((format(printf, 1, 2))) static void cap(const char *fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so a 2000-byte event is clamped to
  // the 1023 bytes that are really in line.
  size_t len = std::min<size_t>((size_t)n, sizeof line - 1);
  morvek_view_capture_t &c = s_view->capture;
  // The two extra bytes hold the newline and the terminator, which keeps the buffer a valid C
  // string after each event.
  size_t need = c.len + len + 2;
  if (need > c.cap) {
    size_t cap = c.cap ? c.cap : 4096;
    while (cap < need) cap *= 2;
    void *p = realloc(c.text, cap);
    // A failed realloc leaves the old block in place, so the event is lost but the earlier text
    // and its capacity stay valid.
    if (!p) return;
    c.text = static_cast<char *>(p);
    c.cap = cap;
  }
  memcpy(c.text + c.len, line, len);
  c.len += len;
  c.text[c.len++] = '\n';
  c.text[c.len] = '\0';
}

static const char *str(const char *s) { return s ? s : ""; }

morvek_view_t *morvek_view_alloc(void) { return static_cast<morvek_view_t *>(calloc(1, sizeof(morvek_view_t))); }

morvek_view_t *morvek_view_init(const morvek_view_options_t *o) {
  // A second call returns the existing view and ignores its options; changing the mode takes a
  // shutdown first.
  if (s_view) return s_view;
  morvek_view_t *v = morvek_view_alloc();
  if (!v) return nullptr;
  if (o) {
    v->mode = o->mode;
    v->verbosity = o->verbosity;
    v->renderer = o->renderer;
  }
  s_view = v;
  return v;
}

static void box_free(morvek_view_box_t *b) {
  if (!b) return;
  for (int i = 0; i < b->line_count; i++) free(b->lines[i]);
  free(b->lines);
  free(b);
}

void morvek_view_shutdown(void) {
  if (!s_view) return;
  // This has to run while s_view is still set, because the cancel returns early without it. It
  // also clears s_view->box, so the box is not freed a second time below.
  if (s_view->box) morvek_view_box_cancel(s_view->box, 5, "view shutdown");
  morvek_view_t *v = s_view;
  s_view = nullptr;
  free(v->capture.text);
  box_free(v->box);
  free(v);
}

// The result points into the view: later events may move its text, and shutdown frees it.
const morvek_view_capture_t *morvek_view_capture(void) { return capturing() ? &s_view->capture : nullptr; }
const char *morvek_view_capture_text(const morvek_view_capture_t *c) { return (c && c->text) ? c->text : ""; }
size_t morvek_view_capture_length(const morvek_view_capture_t *c) { return c ? c->len : 0; }
size_t morvek_view_capture_count(const morvek_view_capture_t *c, const char *needle) {
  if (!c || !c->text || !needle || !*needle) return 0;
  size_t n = 0, k = strlen(needle);
  // Stepping by the needle's length counts matches that don't overlap, so "aa" is found twice in
  // "aaaa".
  for (const char *p = c->text; (p = strstr(p, needle)); p += k) n++;
  return n;
}

morvek_view_box_t *morvek_view_box_begin(int max_lines, int kind, int level, const char *title,
                                         const char *summary) {
  // A second box is refused with null while one is open; push, finish and cancel ignore a null
  // box.
  if (!s_view || s_view->box) return nullptr;
  auto *b = static_cast<morvek_view_box_t *>(calloc(1, sizeof(morvek_view_box_t)));
  if (!b) return nullptr;
  b->lines = static_cast<char **>(calloc(MORVEK_VIEW_BOX_SLOTS, sizeof(char *)));
  if (!b->lines) {
    free(b);
    return nullptr;
  }
  b->kind = kind;
  b->level = level;
  b->max_lines = max_lines > 0 ? max_lines : s_view->verbosity <= 0 ? 5 : s_view->verbosity == 1 ? 10 : 20;
  snprintf(b->title, sizeof b->title, "%s", str(title));
  s_view->box = b;
  if (capturing()) {
    cap("[BOX_BEGIN]%d|%d|%s|%s|%d", kind, level, str(title), str(summary), max_lines);
  } else if (s_view->renderer) {
    morvek_ui_tool_header(s_view->renderer, str(title), str(summary), (level >= 1 && level <= 3) ? level : 0);
    // 5 is also the value morvek_view_footer_state sends for its state 2.
    if (const morvek_ui_footer_hooks_t *f = morvek_ui_footer_hooks(); f && f->set_state) f->set_state(5, title);
  }
  return b;
}

void morvek_view_box_push(morvek_view_box_t *b, const char *text, size_t len) {
  if (!s_view || !b) return;
  // A length of 0 or above 4000 means "measure it", so the text must then be null-terminated, and
  // at most 4000 bytes are kept. Lengths from 1 to 4000 are used as given.
  size_t n = (len == 0 || len > 4000) ? std::min<size_t>(strlen(str(text)), 4000) : len;
  if (capturing()) {
    cap("[BOX_PUSH]%.*s", (int)n, str(text));
    return;
  }
  char *copy = static_cast<char *>(malloc(n + 1));
  if (!copy) return;
  memcpy(copy, str(text), n);
  copy[n] = '\0';
  // When the table is full the oldest line goes: the 1025th push frees slot 0, shifts the rest
  // down and leaves 1024 lines with dropped at 1.
  if (b->line_count == MORVEK_VIEW_BOX_SLOTS) {
    free(b->lines[0]);
    memmove(b->lines, b->lines + 1, sizeof(char *) * (MORVEK_VIEW_BOX_SLOTS - 1));
    b->line_count--;
    b->dropped++;
  }
  b->lines[b->line_count++] = copy;
}

int morvek_view_box_ask(morvek_view_box_t *, const char *question, int number) {
  // Nobody is asked in either mode; the last captured field is the fixed answer 0.
  if (capturing()) cap("[BOX_ASK]%s|%d|%d", str(question), number, 0);
  return 0;
}

static void body(morvek_view_box_t *b) {
  morvek_ui_state_t *st = s_view->renderer;
  if (!st || b->line_count == 0) return;
  // Dropped lines still count, so the marker reports them as hidden too.
  int total = b->line_count + b->dropped;
  bool big = s_view->verbosity >= 2;
  int head = big ? 12 : 5, tail = big ? 8 : 3, threshold = big ? 21 : 9;
  auto line = [&](int i) { morvek_ui_tool_output(st, b->lines[i], strlen(b->lines[i]), 0); };
  if (total > threshold) {
    int h = std::min(head, b->line_count);
    for (int i = 0; i < h; i++) line(i);
    char marker[64];
    snprintf(marker, sizeof marker, "… (%d more lines)", total - head - tail);
    morvek_ui_tool_output(st, marker, strlen(marker), 1);
    for (int i = std::max(b->line_count - tail, h); i < b->line_count; i++) line(i);
  } else {
    for (int i = 0; i < b->line_count; i++) line(i);
  }
}

static void close_box(morvek_view_box_t *b) {
  // Clearing the shared pointer first lets the next box open and keeps shutdown from reaching
  // freed memory. The caller's own pointer is dead after this.
  if (s_view && s_view->box == b) s_view->box = nullptr;
  box_free(b);
}

void morvek_view_box_finish(morvek_view_box_t *b, int status, long elapsed, const char *summary) {
  if (!s_view || !b) return;
  if (capturing()) {
    cap("[BOX_FINISH]%d|%ld|%s", status, elapsed, str(summary));
  } else if (s_view->renderer) {
    body(b);
    // The held lines come out before the result line. A negative elapsed time reaches the renderer
    // as 0, while capture records it unchanged.
    morvek_ui_tool_result(s_view->renderer, status, elapsed < 0 ? 0 : elapsed, str(summary));
  }
  close_box(b);
}

static const char *reason_label(int r) {
  static const char s_reasons[][16] = {"interrupted", "timeout", "denied", "dry-run", "hook-deny", "cancelled"};
  // An unknown reason reads the same as 5.
  return (r >= 0 && r <= 5) ? s_reasons[r] : "cancelled";
}

void morvek_view_box_cancel(morvek_view_box_t *b, int reason, const char *message) {
  if (!s_view || !b) return;
  if (capturing()) {
    cap("[BOX_CANCEL]%d|%s", reason, str(message));
  } else if (s_view->renderer) {
    char text[256];
    // Reason 1 with the message "30 s" gives "timeout: 30 s"; the result is cut at 255 bytes.
    if (message && *message) snprintf(text, sizeof text, "%s: %s", reason_label(reason), message);
    else snprintf(text, sizeof text, "%s", reason_label(reason));
    body(b);
    morvek_ui_tool_result(s_view->renderer, 0, 0, text);
  }
  close_box(b);
}

morvek_view_box_t *morvek_view_open_box(void) { return s_view ? s_view->box : nullptr; }

// Render-mode target, or NULL.
static morvek_ui_state_t *target() { return (s_view && s_view->mode == MORVEK_VIEW_RENDER) ? s_view->renderer : nullptr; }

// With no view or no renderer target() yields null, and handling that is left to the renderer
// function. The other stream emitters below work the same way.
void morvek_view_assistant_chunk(const char *t) {
  if (capturing()) cap("[STREAM_ASSISTANT_CHUNK]%s", str(t));
  else morvek_ui_stream_text(target(), t);
}
void morvek_view_assistant_end(void) {
  if (capturing()) cap("[STREAM_ASSISTANT_END]");
  else morvek_ui_stream_finish(target());
}
void morvek_view_reasoning_chunk(const char *t) {
  if (capturing()) cap("[STREAM_REASONING_CHUNK]%s", str(t));
  else morvek_ui_stream_reasoning(target(), t);
}
void morvek_view_reasoning_end(void) {
  if (capturing()) cap("[STREAM_REASONING_END]");
  else morvek_ui_reasoning_finish(target());
}
void morvek_view_user_prompt_done(void) {
  // Render mode draws nothing for this event.
  if (capturing()) cap("[STREAM_USER_PROMPT_DONE]");
}
void morvek_view_turn_separator(void) {
  if (capturing()) cap("[STREAM_TURN_SEPARATOR]");
  else morvek_ui_separator(target());
}
void morvek_view_turn_summary(int a, int b, int c, long d) {
  // The fourth value appears only in the capture; the status line gets zeros in its last two
  // places.
  if (capturing()) cap("[STREAM_TURN_SUMMARY]%d|%d|%d|%ld", a, b, c, d);
  else morvek_ui_status_line(target(), a, b, c, 0, 0);
}
void morvek_view_info(const char *t) {
  if (capturing()) cap("[STREAM_INFO]%s", str(t));
  else morvek_ui_info(target(), t);
}
void morvek_view_warning(const char *t) {
  if (capturing()) cap("[STREAM_WARNING]%s", str(t));
  else morvek_ui_warning(target(), t);
}
void morvek_view_error(const char *t) {
  if (capturing()) cap("[STREAM_ERROR]%s", str(t));
  else morvek_ui_error(target(), t);
}
void morvek_view_footer_state(int state, const char *detail) {
  if (!s_view) return;
  if (capturing()) {
    cap("[FOOTER_STATE]%d|%s", state, str(detail));
    return;
  }
  const morvek_ui_footer_hooks_t *f = morvek_ui_footer_hooks();
  // States 1, 2 and 3 become footer states 4, 5 and 6, and anything else becomes 0. Capture
  // records the state before this mapping.
  if (f && f->set_state) f->set_state(state == 1 ? 4 : state == 2 ? 5 : state == 3 ? 6 : 0, detail);
}
void morvek_view_footer_subagent(int depth, int count) {
  if (!s_view) return;
  if (capturing()) {
    cap("[FOOTER_SUBAGENT]%d|%d", depth, count);
    return;
  }
  const morvek_ui_footer_hooks_t *f = morvek_ui_footer_hooks();
  if (f && f->set_subagents) f->set_subagents(depth, count);
}
void morvek_view_footer_compact(void *session, int kind) {
  if (!s_view) return;
  if (capturing()) {
    // Only the kind is recorded; the session matters just to the footer hook.
    cap("[FOOTER_COMPACT]%d", kind);
    return;
  }
  const morvek_ui_footer_hooks_t *f = morvek_ui_footer_hooks();
  if (f && f->session_set_compaction) f->session_set_compaction(session, kind);
}
