// Start-up tracker: the live tree of start-up steps and the ready banner.
// Main-thread calls and the ticker's redraw share one lock over the steps,
// the drawing and the drawn-line count; the tracker is freed only after the
// tick hook is removed and a running tick has finished.
#include "runtime/term/init_tracker.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "runtime/core/startup_data.h"
#include "runtime/term/spinner.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"

// Guards s_current and everything reachable from a tracker. Never held while
// waiting for the ticker: the tick takes it while holding the ticker's ui lock.
MORVEK_STARTUP_BSS static std::mutex s_lock;
MORVEK_STARTUP_BSS static morvek_init_tracker_t *s_current = nullptr;
// Set once, before the first tracker becomes current: until then asking for
// the current one needs no lock (an applet run never makes one).
MORVEK_STARTUP_BSS static std::atomic<bool> s_ever_current{false};

enum { GLYPH_CHECK = 1, GLYPH_CROSS = 2, GLYPH_CIRCLE = 16, GLYPH_MINUS = 37 };

// Works in three ranges, and only the middle one rounds. 999 gives "999ms", 1949 gives "1.9s" and
// 10999 gives "10s", since whole seconds are cut off. Negative input prints as "0ms".
void morvek_init_tracker_format_ms(char buf[32], int64_t ms) {
  if (ms < 0) ms = 0;
  long v = static_cast<long>(ms);
  if (v < 1000) {
    snprintf(buf, 32, "%ldms", v);
  } else if (v < 10000) {
    long s = v / 1000, tenths = (v % 1000 + 50) / 100;
    // Rounding can yield ten tenths, which must carry into the seconds. For 1950, (950 + 50) / 100
    // is 10, so the text becomes "2.0s" rather than "1.10s".
    if (tenths >= 10) {
      s++;
      tenths = 0;
    }
    snprintf(buf, 32, "%ld.%lds", s, tenths);
  } else {
    snprintf(buf, 32, "%lds", v / 1000);
  }
}

namespace {

struct listed_step {
  morvek_init_step_t *step;
  int depth;
};

// True when some step below is not pending.
bool has_live_descendant(const morvek_init_step_t *s) {
  for (size_t i = 0; i < s->child_count; i++) {
    const morvek_init_step_t &c = s->children[i];
    if (c.state != MORVEK_INIT_PENDING || has_live_descendant(&c)) return true;
  }
  return false;
}

// Walks the tree in pre-order, so a parent is listed above its children and depth gives the
// indentation. A pending step is left out unless something below it has started. Once the fixed
// array is full, later steps are dropped from the drawing but stay in the tree.
void list_steps(morvek_init_step_t *s, int depth, listed_step *out, int *n) {
  if (*n >= MORVEK_INIT_MAX_LISTED) return;
  if (s->state != MORVEK_INIT_PENDING || has_live_descendant(s)) out[(*n)++] = {s, depth};
  for (size_t i = 0; i < s->child_count; i++) list_steps(&s->children[i], depth + 1, out, n);
}

void indent(FILE *f, int n) {
  for (int i = 0; i < n; i++) fputc(' ', f);
}

// Caller holds s_lock.
void render_locked(morvek_init_tracker_t *t, bool final_drawing) {
  // Once ready has set finished, only its own final drawing gets through.
  if (t->finished && !final_drawing) return;
  FILE *f = t->stream;
  listed_step steps[MORVEK_INIT_MAX_LISTED];
  int n = 0;
  list_steps(&t->root, 0, steps, &n);
  int lines = 0;
  // This count must match the rows printed below, because the next drawing moves the cursor up by
  // it. A running step with a detail takes a second row; a closed step shows its detail on its own
  // row.
  for (int i = 0; i < n; i++)
    lines += (steps[i].step->state == MORVEK_INIT_RUNNING && steps[i].step->detail[0]) ? 2 : 1;
  // Skipped on the first drawing: many terminals treat a count of zero as one and would climb over
  // the line above.
  if (t->drawn_lines > 0) fprintf(f, "\033[%dA", t->drawn_lines);
  const int64_t now = morvek_sys_now_ms();
  for (int i = 0; i < n; i++) {
    morvek_init_step_t *s = steps[i].step;
    int depth = steps[i].depth;
    // A running step's time is refreshed at each drawing, while a closed step keeps the value
    // stored when it ended.
    if (s->state == MORVEK_INIT_RUNNING) s->duration_ms = now - s->start_ms;
    // The old row is cleared first, since the new text may be shorter than what it replaces.
    fputs("\r\033[2K", f);
    indent(f, 2 * depth);
    switch (s->state) {
      case MORVEK_INIT_PENDING: morvek_term_printf(f, "%s%s", morvek_term_style_dim(), morvek_term_glyph(GLYPH_CIRCLE)); break;
      case MORVEK_INIT_RUNNING: fputs(morvek_spinner_frame(t->spinner_frame % 10), f); break;
      case MORVEK_INIT_DONE: morvek_term_printf(f, "%s%s", morvek_term_style_fg(2).text, morvek_term_glyph(GLYPH_CHECK)); break;
      case MORVEK_INIT_FAILED: morvek_term_printf(f, "%s%s", morvek_term_style_bold(), morvek_term_glyph(GLYPH_CROSS)); break;
      case MORVEK_INIT_SKIPPED: morvek_term_printf(f, "%s%s", morvek_term_style_dim(), morvek_term_glyph(GLYPH_MINUS)); break;
      default: fputc('?', f); break;
    }
    fputc(' ', f);
    char dur[32];
    morvek_init_tracker_format_ms(dur, s->duration_ms);
    fprintf(f, "%s%s (%s)", morvek_term_style_reset(), s->name ? s->name : "(unnamed)", dur);
    bool finished_step = s->state == MORVEK_INIT_DONE || s->state == MORVEK_INIT_FAILED || s->state == MORVEK_INIT_SKIPPED;
    if (finished_step && s->detail[0]) morvek_term_printf(f, " \u2014 %s", s->detail);
    fputc('\n', f);
    if (s->state == MORVEK_INIT_RUNNING && s->detail[0]) {
      fputs("\r\033[2K", f);
      indent(f, 2 * depth + 2);
      morvek_term_printf(f, "%s\u2514\u2500 %s%s\n", morvek_term_style_dim(), s->detail, morvek_term_style_reset());
    }
  }
  // The tree can shrink: a root plus a running child with a detail takes three rows, and two once
  // that child ends. Clearing from the cursor downwards removes the leftover row.
  if (lines < t->drawn_lines) fputs("\033[J", f);
  t->drawn_lines = lines;
  fflush(f);
}

// Each child array is a single block, so the grandchildren are released before the array that
// holds their pointers. The root is embedded in the tracker and goes with it.
void free_children(morvek_init_step_t *s) {
  if (!s->children) return;
  for (size_t i = 0; i < s->child_count; i++) free_children(&s->children[i]);
  free(s->children);
  s->children = nullptr;
}

void free_tree(morvek_init_tracker_t *t) {
  free_children(&t->root);
  free(t);
}

// Removes the tick hook and waits for a tick in progress. Never under s_lock.
void detach_ticker() {
  // The hook goes first so that no later tick can enter the tracker; only then does waiting for
  // the ticker settle the matter.
  morvek_spinner_set_tick_hook(nullptr);
  morvek_spinner_ticker_sync();
}

}  // namespace

morvek_init_tracker_t *morvek_init_tracker_new(FILE *stream) {
  // Zeroed memory matters here: it gives empty details, no children, no drawn lines and an
  // unfinished tracker.
  auto *t = static_cast<morvek_init_tracker_t *>(calloc(1, sizeof(morvek_init_tracker_t)));
  if (!t) return nullptr;
  t->stream = stream ? stream : stderr;
  t->start_ms = morvek_sys_now_ms();
  t->root.name = "morvek init";
  t->root.state = MORVEK_INIT_RUNNING;
  t->root.start_ms = t->start_ms;
  t->active = &t->root;
  {
    // The flag and the pointer change under one lock, so a caller that sees the flag set then
    // waits on the lock until the pointer is stored.
    std::lock_guard<std::mutex> g(s_lock);
    s_ever_current.store(true);
    s_current = t;
  }
  // Done after s_lock is released: setting the hook waits for the ui lock, which a tick may hold
  // while it waits for s_lock.
  morvek_spinner_set_tick_hook(morvek_init_tracker_tick);
  morvek_spinner_ticker_on();
  return t;
}

void morvek_init_tracker_begin(morvek_init_tracker_t *t, const char *name) {
  if (!t || !name) return;
  std::lock_guard<std::mutex> g(s_lock);
  morvek_init_step_t *a = t->active;
  if (!a || a->child_count >= MORVEK_INIT_MAX_CHILDREN) return;
  if (!a->children) {
    // The array is allocated at full size and never grown, so the parent and active pointers into
    // it stay valid as siblings are added.
    a->children = static_cast<morvek_init_step_t *>(calloc(MORVEK_INIT_MAX_CHILDREN, sizeof(morvek_init_step_t)));
    if (!a->children) return;
  }
  morvek_init_step_t *c = &a->children[a->child_count];
  memset(c, 0, sizeof(*c));
  c->name = name;
  c->state = MORVEK_INIT_RUNNING;
  c->parent = a;
  c->start_ms = morvek_sys_now_ms();
  a->child_count++;
  t->active = c;
  render_locked(t, false);
}

void morvek_init_tracker_end(morvek_init_tracker_t *t, const char *name, int state, const char *detail) {
  if (!t) return;
  std::lock_guard<std::mutex> g(s_lock);
  morvek_init_step_t *a = t->active;
  if (!a) return;
  if (name && (!a->name || strcmp(name, a->name) != 0))
    fprintf(stderr, "[init_tracker] end(\"%s\") but active is \"%s\"\n", name, a->name ? a->name : "(unnamed)");
  a->state = state;
  a->duration_ms = morvek_sys_now_ms() - a->start_ms;
  if (detail) {
    size_t old_len = strlen(a->detail), add = strlen(detail);
    // The 2 covers the joining space and the terminator. With 100 bytes already noted, a detail of
    // 25 is appended, while one of 26 is dropped whole; the state and time are recorded either
    // way.
    if (old_len + add + 2 <= 127) {
      if (old_len) a->detail[old_len++] = ' ';
      memcpy(a->detail + old_len, detail, add + 1);
    }
  }
  // The root has no parent, so closing it leaves it active and later steps still have somewhere to
  // attach.
  t->active = a->parent ? a->parent : &t->root;
  render_locked(t, false);
}

void morvek_init_tracker_note(morvek_init_tracker_t *t, const char *fmt, ...) {
  if (!t || !fmt) return;
  std::lock_guard<std::mutex> g(s_lock);
  if (!t->active) return;
  va_list ap;
  va_start(ap, fmt);
  // A note replaces the earlier detail and is cut to fit, whereas the detail given at the end of a
  // step is appended.
  vsnprintf(t->active->detail, sizeof(t->active->detail), fmt, ap);
  va_end(ap);
  render_locked(t, false);
}

void morvek_init_tracker_render(morvek_init_tracker_t *t) {
  if (!t) return;
  std::lock_guard<std::mutex> g(s_lock);
  render_locked(t, false);
}

void morvek_init_tracker_tick(void) {
  std::lock_guard<std::mutex> g(s_lock);
  morvek_init_tracker_t *t = s_current;
  // Covers a tick that arrives after the tracker was retired but before its hook is removed.
  if (!t || t->finished) return;
  t->spinner_frame = (t->spinner_frame + 1) % 10;
  render_locked(t, false);
}

morvek_init_tracker_t *morvek_init_tracker_current(void) {
  if (!s_ever_current.load()) return nullptr;
  std::lock_guard<std::mutex> g(s_lock);
  return s_current;
}

void morvek_init_tracker_ready(morvek_init_tracker_t *t) {
  {
    // Compared by address only: a tracker that was finished is freed and
    // must not be read again.
    std::lock_guard<std::mutex> g(s_lock);
    if (!t || t != s_current || t->finished) return;
    // Both changes happen under the lock, so a second call with the same pointer fails the check
    // above and returns.
    t->finished = 1;
    s_current = nullptr;
  }
  detach_ticker();
  {
    std::lock_guard<std::mutex> g(s_lock);
    // The root stays running until here, so its total is taken after the ticker has let go and
    // covers the time since the tracker was made.
    t->root.state = MORVEK_INIT_DONE;
    t->root.duration_ms = morvek_sys_now_ms() - t->start_ms;
    render_locked(t, true);
    char dur[32];
    morvek_init_tracker_format_ms(dur, t->root.duration_ms);
    morvek_term_printf(t->stream, "%s%s\u2713 morvek ready (%s)\n%s", morvek_term_style_bold(),
                       morvek_term_style_fg(2).text, dur, morvek_term_style_reset());
    fflush(t->stream);
  }
  free_tree(t);
}

void morvek_init_tracker_free(morvek_init_tracker_t *t) {
  if (!t) return;
  bool was_current = false;
  {
    std::lock_guard<std::mutex> g(s_lock);
    if (s_current == t) {
      s_current = nullptr;
      was_current = true;
    }
    t->finished = 1;
  }
  // A tracker that is not current leaves the hook alone, since it may be serving another one.
  if (was_current) detach_ticker();
  free_tree(t);
}
