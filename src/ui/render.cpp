// Terminal block renderer: the render state, its blocks and how each kind is
// drawn, plus redraws after a resize or a rewind. It never moves the cursor on
// something that is not a terminal and never lets a failed allocation escape.
#include "ui/render.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "ui/markdown.h"
#include "ui/ui_text.h"

// Turns answers, tool calls and messages into stored blocks and draws them from that stored text,
// so the same list can be drawn again at another width. Entry points push a block, fill it and
// hand it to morvek_ui_render_block, which adds the rows it used to rows_drawn. A redraw moves the
// cursor up by that sum, so it has to match what is on screen. Answers and reasoning go to stdout,
// the other kinds to stderr, and a sink replaces both streams. A resize only sets a flag, which
// morvek_ui_reflow acts on when it is next called.
static const morvek_term_resize_listener_t s_resize_listener = {morvek_ui_on_resize};

// calloc leaves every other field zero: no blocks, no coalescer, no sink, and a zero turn_started,
// which morvek_ui_format_status reads as "no turn timed yet". The listener is registered with st
// as its data, so the state must be released through morvek_ui_state_free, which unregisters it.
morvek_ui_state_t *morvek_ui_state_new(void) {
  auto *st = static_cast<morvek_ui_state_t *>(calloc(1, sizeof(morvek_ui_state_t)));
  if (!st) return nullptr;
  st->reserved_rows = 3;
  morvek_term_add_resize_listener(&s_resize_listener, st);
  return st;
}

// ---- frame-paced stdout ---------------------------------------------------------
// Streamed text on a terminal is held in `held` and written at most once per
// frame while chunks arrive faster than that; a flusher thread, started on the
// first burst, writes whatever is held within a frame, so nothing waits longer.

namespace {
// One frame is 16 ms, both the least gap between paced writes and the flusher's waiting time.
constexpr int64_t kFrameMs = 16;

// mu guards held, last_write and stop, and is kept locked during the write itself, so the flusher
// and a caller cannot interleave their output. running means that a thread was started and has to
// be joined; it is not cleared when that thread ends.
struct coalesce_t {
  std::mutex mu;
  std::condition_variable cv;
  std::string held;
  int64_t last_write = 0;
  bool stop = false;
  bool running = false;
  morvek_thread_t id{};
};

// The caller must hold c->mu. It also flushes when nothing is held, and it stamps last_write
// either way, which starts a new frame for morvek_ui_flush_frame.
void write_held_locked(coalesce_t *c) {
  if (!c->held.empty()) {
    morvek_term_write(stdout, c->held.data(), c->held.size());
    c->held.clear();
  }
  fflush(stdout);
  c->last_write = morvek_sys_now_ms();
}

void *flusher(void *arg) {
  auto *c = static_cast<coalesce_t *>(arg);
  std::unique_lock<std::mutex> lock(c->mu);
  while (!c->stop) {
    // Appending text does not notify cv, so this is a poll once per frame; the notification in
    // morvek_ui_state_free only shortens the last wait. The wait releases the lock, which lets
    // writers append meanwhile. An early wakeup does no harm, as an empty buffer is skipped.
    c->cv.wait_for(lock, std::chrono::milliseconds(kFrameMs));
    if (!c->held.empty()) write_held_locked(c);
  }
  return nullptr;
}

// Created on the first stdout write to a terminal, so states that write to a sink or a pipe need
// not have one. NULL means the allocation failed, and morvek_ui_write then writes directly.
coalesce_t *coalescer(morvek_ui_state_t *st) {
  if (!st->coalesce) st->coalesce = new (std::nothrow) coalesce_t;
  return static_cast<coalesce_t *>(st->coalesce);
}

void write_held(morvek_ui_state_t *st) {
  auto *c = static_cast<coalesce_t *>(st ? st->coalesce : nullptr);
  if (!c) return;
  std::lock_guard<std::mutex> lock(c->mu);
  if (!c->held.empty()) write_held_locked(c);
}
}  // namespace

// Called after a streamed chunk to decide whether it is shown now or left for the flusher. With
// the last write at 1000 ms, a chunk at 1005 stays held because 5 is below 16, while one at 1020
// is written at once.
void morvek_ui_flush_frame(morvek_ui_state_t *st) {
  if (!st || st->sink) return;
  auto *c = static_cast<coalesce_t *>(st->coalesce);
  if (!c) {
    fflush(stdout);
    return;
  }
  std::lock_guard<std::mutex> lock(c->mu);
  int64_t now = morvek_sys_now_ms();
  if (now - c->last_write >= kFrameMs) {
    write_held_locked(c);
    return;
  }
  if (!c->running && !c->stop) {
    // The thread is started once and then serves every later burst until the state is freed. If it
    // cannot be started, nobody else would write the held text in time, so it is written here.
    c->running = morvek_thread_create(&c->id, 0, flusher, c) == 0;
    if (!c->running) write_held_locked(c);
  }
}

void morvek_ui_state_free(morvek_ui_state_t *st) {
  if (!st) return;
  if (auto *c = static_cast<coalesce_t *>(st->coalesce)) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      write_held_locked(c);
      c->stop = true;
    }
    // The lock has to be released before the join, because the flusher must take the mutex again
    // to leave its wait and see stop. The delete comes after the join, since the thread uses c
    // until it returns.
    c->cv.notify_all();
    if (c->running) morvek_thread_join(c->id, nullptr);
    delete c;
  }
  morvek_term_remove_resize_listener(&s_resize_listener, st);
  // Each block owns its text, so the texts go before the array that holds their pointers.
  for (size_t i = 0; i < st->count; i++) free(st->blocks[i].text);
  free(st->blocks);
  free(st);
}

// Starts a new turn: the blocks are dropped and the clock for the status line restarts. The array
// and its capacity are kept for reuse, and terminal, sink and mode flags stay as they were.
// Nothing is erased on screen; with rows_drawn at 0 a later redraw no longer reaches the old
// output.
void morvek_ui_state_reset(morvek_ui_state_t *st) {
  if (!st) return;
  for (size_t i = 0; i < st->count; i++) free(st->blocks[i].text);
  st->count = 0;
  st->current_level = 0;
  st->rows_drawn = 0;
  st->column = 0;
  st->resize_pending = 0;
  morvek_sys_clock_monotonic(&st->turn_started);
}

void morvek_ui_set_term(morvek_ui_state_t *st, void *term) {
  if (st) st->term = term;
}
void morvek_ui_set_tty(morvek_ui_state_t *st, int f) {
  if (st) st->tty = f ? 1 : 0;
}
void morvek_ui_set_interactive(morvek_ui_state_t *st, int f) {
  if (st) st->interactive = f ? 1 : 0;
}
void morvek_ui_set_quiet(morvek_ui_state_t *st, int f) {
  if (st) st->quiet = f ? 1 : 0;
}
// Only the pointer is stored, so the sink must outlive its use by this state. NULL goes back to
// the real streams.
void morvek_ui_set_sink(morvek_ui_state_t *st, const morvek_ui_sink_t *sink) {
  if (st) st->sink = sink;
}
void *morvek_ui_term(const morvek_ui_state_t *st) { return st ? st->term : nullptr; }
int morvek_ui_is_tty(const morvek_ui_state_t *st) { return st ? st->tty : 0; }
int morvek_ui_is_interactive(const morvek_ui_state_t *st) { return st ? st->interactive : 0; }
const morvek_ui_sink_t *morvek_ui_sink(const morvek_ui_state_t *st) { return st ? st->sink : nullptr; }
int morvek_ui_rows_drawn(const morvek_ui_state_t *st) { return st ? st->rows_drawn : 0; }
// The rows that morvek_ui_reflow keeps free below the blocks; values under 3 are raised to 3.
void morvek_ui_set_reserved_rows(morvek_ui_state_t *st, int rows) {
  if (st) st->reserved_rows = std::max(3, rows);
}
// Runs on the thread that dispatches resize events: only a flag.
void morvek_ui_on_resize(int, void *state) {
  if (state) static_cast<morvek_ui_state_t *>(state)->resize_pending = 1;
}
void morvek_ui_mark_resized(morvek_ui_state_t *st) {
  if (st) st->resize_pending = 1;
}

// ---- writing --------------------------------------------------------------------

void morvek_ui_write(morvek_ui_state_t *st, int to_stderr, const char *bytes, size_t n) {
  if (!bytes || n == 0) return;
  if (st && st->sink) {
    auto fn = to_stderr ? st->sink->write_err : st->sink->write_out;
    // A sink without a callback for this stream drops the bytes; they do not fall back to the
    // terminal.
    if (fn) fn(st->sink->user_data, bytes, n);
    return;
  }
  if (st && st->tty && !to_stderr) {
    if (coalesce_t *c = coalescer(st)) {
      std::lock_guard<std::mutex> lock(c->mu);
      c->held.append(bytes, n);
      return;
    }
  }
  // Whatever stdout holds goes first, so the two streams stay in order.
  write_held(st);
  morvek_term_write(to_stderr ? stderr : stdout, bytes, n);
}

// Frames, marks and table borders: with the ASCII fallback when Unicode is off.
static void write_glyphs(morvek_ui_state_t *st, int to_stderr, const char *s, size_t n) {
  if (n == 0) return;
  if (morvek_term_unicode_ok()) {
    morvek_ui_write(st, to_stderr, s, n);
    return;
  }
  // The buffer allows two output bytes per input byte plus 16. A negative result means the
  // conversion failed, and the original bytes are written instead of losing the text.
  std::string a(n * 2 + 16, '\0');
  int k = morvek_term_glyphs_to_ascii(a.data(), a.size(), s, n);
  if (k >= 0) morvek_ui_write(st, to_stderr, a.data(), (size_t)k);
  else morvek_ui_write(st, to_stderr, s, n);
}

void morvek_ui_write_str(morvek_ui_state_t *st, int to_stderr, const char *s) {
  if (s) write_glyphs(st, to_stderr, s, strlen(s));
}

void morvek_ui_flush(morvek_ui_state_t *st, int to_stderr) {
  // With a sink nothing was written to the real streams, so there is nothing to flush.
  if (st && st->sink) return;
  // Held stdout text is written even when only stderr is being flushed, which keeps the order
  // between the two streams.
  write_held(st);
  fflush(to_stderr ? stderr : stdout);
}

static void flush_both(morvek_ui_state_t *st) {
  morvek_ui_flush(st, 0);
  morvek_ui_flush(st, 1);
}

// Writes to stderr and counts the rows the text takes, starting from b->column because it may
// continue a partly filled line. Block and state are advanced together so that a later redraw
// moves up by the right number of rows. Both b and st must be non-null.
void morvek_ui_write_measured(morvek_ui_block_t *b, const char *text, size_t len, int width,
                              morvek_ui_state_t *st) {
  morvek_ui_write(st, 1, text, len);
  int r = 0, c = 0;
  morvek_term_measure(text, len, width, b->column, &r, &c);
  b->rows += r;
  b->column = c;
  st->rows_drawn += r;
  st->column = c;
}

// Output callback for the markdown renderer: rec carries the state and the stream choice, so the
// FILE argument is ignored and the bytes still pass through the sink or the held buffer.
void morvek_ui_md_write(void *rec, const char *bytes, size_t len, FILE *) {
  auto *r = static_cast<morvek_ui_md_rec_t *>(rec);
  write_glyphs(r->st, r->to_stderr, bytes, len);
}

// ---- blocks ---------------------------------------------------------------------

morvek_ui_block_t *morvek_ui_block_push(morvek_ui_state_t *st, int kind) {
  if (!st) return nullptr;
  if (st->count == st->capacity) {
    size_t cap = st->capacity ? st->capacity * 2 : 16;
    void *p = realloc(st->blocks, cap * sizeof(morvek_ui_block_t));
    if (!p) return nullptr;
    st->blocks = static_cast<morvek_ui_block_t *>(p);
    st->capacity = cap;
  }
  morvek_ui_block_t *b = &st->blocks[st->count++];
  // realloc does not clear new memory, and a slot reused after a reset or rewind still holds a
  // freed text pointer, so the block is zeroed here.
  memset(b, 0, sizeof *b);
  b->kind = kind;
  return b;
}

// Keeps text NUL-terminated, with the terminator outside len. Appending zero bytes to a new block
// still allocates, so text is non-null after any success. On failure the block keeps its old
// content.
int morvek_ui_block_append(morvek_ui_block_t *b, const char *bytes, size_t n) {
  if (!b) return MORVEK_UI_EGROW;
  // The extra byte is for the terminator. A new block given 31 bytes needs 32 and gets 32; given
  // 32 bytes it needs 33 and gets 64. Later growth doubles the present capacity.
  size_t need = b->len + n + 1;
  if (need > b->cap) {
    size_t cap = b->cap;
    if (cap == 0) {
      cap = 32;
      if (need > cap) {
        cap = 64;
        while (cap < need) cap *= 2;
      }
    }
    while (cap < need) cap *= 2;
    void *p = realloc(b->text, cap);
    if (!p) return MORVEK_UI_EGROW;
    b->text = static_cast<char *>(p);
    b->cap = cap;
  }
  if (n) memcpy(b->text + b->len, bytes, n);
  b->len += n;
  b->text[b->len] = '\0';
  return 0;
}

// The mark is simply the block count, so it stays meaningful only while no earlier block is
// removed.
size_t morvek_ui_mark(const morvek_ui_state_t *st) { return st ? st->count : 0; }

// Drops the blocks from mark onwards and draws the remaining ones again. A mark at or past the
// current count changes nothing.
void morvek_ui_rewind(morvek_ui_state_t *st, size_t mark) {
  if (!st || mark >= st->count) return;
  for (size_t i = mark; i < st->count; i++) free(st->blocks[i].text);
  st->count = mark;
  if (!st->tty) {
    st->rows_drawn = 0;
    st->column = 0;
    return;
  }
  // rows_drawn still includes the removed blocks here, which is what lets the redraw move above
  // them and erase them.
  morvek_ui_redraw(st, morvek_ui_box_width(st), 1);
}

int morvek_ui_box_width(const morvek_ui_state_t *st) {
  int w = morvek_term_width_of(st ? st->term : nullptr);
  if (w <= 0) w = 80;
  const char *env = getenv("MORVEK_BOX_WIDTH");
  if (env && *env) {
    char *end;
    long v = strtol(env, &end, 10);
    // The variable counts only if the whole string is a number of at least 40, and it is capped at
    // 120. "200" gives 120, while "39" and "80x" are ignored and the terminal width is used.
    if (*end == '\0' && v >= 40) w = v > 120 ? 120 : (int)v;
  }
  return std::min(w, 120);
}

void morvek_ui_frame_style(morvek_ui_state_t *st, int level) {
  // The reset comes first because bold, dim and colour add up; without it a dim frame could
  // inherit bold from the text before it.
  morvek_ui_write_str(st, 1, morvek_term_style_reset());
  switch (level) {
    case 1:
      morvek_ui_write_str(st, 1, morvek_term_style_fg(6).text);
      morvek_ui_write_str(st, 1, morvek_term_style_bold());
      break;
    case 2:
      morvek_ui_write_str(st, 1, morvek_term_style_fg(3).text);
      morvek_ui_write_str(st, 1, morvek_term_style_bold());
      break;
    case 3:
      morvek_ui_write_str(st, 1, morvek_term_style_fg(1).text);
      morvek_ui_write_str(st, 1, morvek_term_style_bold());
      break;
    default:
      morvek_ui_write_str(st, 1, morvek_term_style_dim());
  }
}

void morvek_ui_status_mark(morvek_ui_state_t *st, int tty, int ok) {
  if (tty) {
    morvek_ui_write_str(st, 1, morvek_term_style_reset());
    morvek_ui_write_str(st, 1, morvek_term_style_bold());
    morvek_ui_write_str(st, 1, morvek_term_style_fg(ok == 1 ? 2 : 1).text);
  }
  morvek_ui_write_str(st, 1, ok == MORVEK_UI_TOOL_INTERRUPTED ? "✗ interrupted" : ok ? "✓ done" : "✗ failed");
  if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
}

// Writes s cut to cols columns (with "…" when cut); returns the columns used.
static int write_cut(morvek_ui_state_t *st, const char *s, int cols) {
  if (!s || !*s || cols <= 0) return 0;
  char buf[1024];
  size_t n = strlen(s);
  if (morvek_ui_text_width(s, n) <= cols) {
    morvek_ui_write_str(st, 1, s);
    return morvek_ui_text_width(s, n);
  }
  morvek_term_truncate_cols(buf, sizeof buf, s, cols);
  morvek_ui_write_str(st, 1, buf);
  return morvek_ui_text_width(buf, strlen(buf));
}

static void repeat(morvek_ui_state_t *st, const char *glyph, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += glyph;
  morvek_ui_write_str(st, 1, s.c_str());
}

static void draw_header(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  bool tty = st->tty;
  bool sync = tty && W >= 24;
  // The header is sent in many small writes; the synchronized update lets a terminal that supports
  // it show them as one.
  if (sync && !st->sink) morvek_term_sync_begin(stderr);
  auto frame = [&] {
    if (tty) morvek_ui_frame_style(st, b->level);
  };
  auto rb = [&] {
    if (tty) {
      morvek_ui_write_str(st, 1, morvek_term_style_reset());
      morvek_ui_write_str(st, 1, morvek_term_style_bold());
    }
  };
  const char *summary = b->text ? b->text : "";
  if (W < 24) {
    frame();
    morvek_ui_write_str(st, 1, "  ■ ");
    rb();
    write_cut(st, b->name, W - 3);
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    morvek_ui_write_str(st, 1, "\n");
  } else if (st->quiet) {
    frame();
    morvek_ui_write_str(st, 1, "╭─■ ");
    rb();
    // The lead-in "╭─■ " takes 4 columns, so the name may fill the remaining W - 4. The summary
    // room then subtracts those 4, the name and a 2-column gap.
    int nc = write_cut(st, b->name, W - 4);
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    int room = W - nc - 6;
    if (*summary && room >= 1) {
      frame();
      morvek_ui_write_str(st, 1, "  ");
      write_cut(st, summary, room);
      if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    }
    morvek_ui_write_str(st, 1, "\n");
  } else {
    frame();
    morvek_ui_write_str(st, 1, "╭─■ ");
    rb();
    int nc = write_cut(st, b->name, W - 8);
    int used = 4 + nc;
    // The 10 columns are the 4 of the lead-in, 2 before the summary, 2 for " ■", at least one "─"
    // and the corner. With W = 80, a 4-column name and a 10-column summary, used reaches 22, so 57
    // dashes and the corner end exactly at column 80.
    int room = W - nc - 10;
    frame();
    if (*summary && room >= 1) {
      morvek_ui_write_str(st, 1, "  ");
      used += 2 + write_cut(st, summary, room);
    }
    morvek_ui_write_str(st, 1, " ■");
    used += 2;
    repeat(st, "─", std::max(1, W - used - 1));
    morvek_ui_write_str(st, 1, "╮\n");
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
  }
  if (sync && !st->sink) morvek_term_sync_end(stderr);
  b->rows = 1;
}

// Wraps the text itself into rows of U columns instead of leaving it to the terminal, so each row
// gets its border and the row count is exact. col counts the visible columns of the current row
// and stays at or below U; escape sequences are copied without counting.
static void draw_output(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  bool closed = W >= 24 && !st->quiet;
  // Each border with its space takes 2 columns: W = 80 leaves 76 for text in a closed box and 78
  // with only the left border.
  int U = std::max(1, closed ? W - 4 : W - 2);
  bool tty = st->tty;
  std::string row;
  int col = 0, rows = 0;
  auto start_row = [&] {
    if (tty) morvek_ui_frame_style(st, b->level);
    morvek_ui_write_str(st, 1, "│ ");
    // Framed text keeps the style of the frame; other text starts from plain. Both ways begin with
    // a reset, so a colour set in one row does not carry into the next.
    if (tty && !b->framed) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    col = 0;
  };
  auto end_row = [&] {
    morvek_ui_write(st, 1, row.data(), row.size());
    row.clear();
    if (closed) {
      std::string pad((size_t)std::max(0, U - col), ' ');
      morvek_ui_write(st, 1, pad.data(), pad.size());
      if (tty) morvek_ui_frame_style(st, b->level);
      morvek_ui_write_str(st, 1, " │");
    }
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    morvek_ui_write_str(st, 1, "\n");
    rows++;
  };
  const char *t = b->text ? b->text : "";
  size_t n = b->len, i = 0;
  start_row();
  while (i < n) {
    unsigned char c = (unsigned char)t[i];
    if (c == '\n') {
      end_row();
      i++;
      if (i < n) start_row();
      else goto done;
      continue;
    }
    if (c == 0x1B) {
      size_t k = i + 1;
      if (k < n && t[k] == '[') {
        k++;
        while (k < n && !((unsigned char)t[k] >= 0x40 && (unsigned char)t[k] <= 0x7E)) k++;
        // Only colour and style sequences, which end in 'm', are kept. Other control sequences
        // could move the cursor or erase cells and break the box, so they are dropped; one cut off
        // by the end of the text swallows the rest.
        if (k < n && t[k] == 'm') row.append(t + i, k + 1 - i);
        i = k < n ? k + 1 : n;
      } else if (k < n && t[k] == ']') {
        k++;
        while (k < n && t[k] != 0x07 && !(t[k] == 0x1B && k + 1 < n && t[k + 1] == '\\')) k++;
        // An operating system command ends at BEL, one byte, or at ESC backslash, two bytes, so
        // the skip differs. Without a terminator the rest of the text is skipped.
        i = k >= n ? n : t[k] == 0x07 ? k + 1 : k + 2;
      } else {
        i = std::min(n, i + 2);
      }
      continue;
    }
    if (c == '\t') {
      // Tab stops are counted from the screen edge, including the 2 border columns. From col 0 the
      // stop is 6, which is screen column 8; from col 6 it is 14. The spaces are written out
      // because a raw tab would upset the padding.
      int stop = ((col + 2) / 8 + 1) * 8 - 2;
      if (stop > U) stop = U;
      row.append((size_t)(stop - col), ' ');
      col = stop;
      i++;
      // A tab that fills the row wraps at once, unless a newline or the end of the text follows,
      // which would end the row anyway and otherwise leave a blank one.
      if (col >= U && i < n && t[i] != '\n') {
        end_row();
        start_row();
      }
      continue;
    }
    // Other control bytes, carriage return among them, take no column and could move the cursor
    // out of the box.
    if (c < 0x20 || c == 0x7F) {
      i++;
      continue;
    }
    size_t len = morvek_ui_char_len(t + i, n - i);
    int cw = morvek_ui_text_width(t + i, len);
    // A wide character is not split: with one column left, a two-column character moves to the
    // next row and the gap is padded.
    if (col + cw > U) {
      if (col == 0) {  // wider than the whole box: dropped
        i += len;
        continue;
      }
      end_row();
      start_row();
    }
    row.append(t + i, len);
    col += cw;
    i += len;
  }
  end_row();
done:
  b->rows = rows;
}

static void draw_result(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  bool tty = st->tty;
  bool sync = tty && W >= 24;
  if (sync && !st->sink) morvek_term_sync_begin(stderr);
  const char *summary = b->text ? b->text : "";
  // "✗ failed" takes 8 columns and "✓ done" 6, so a failure leaves 2 fewer for the summary.
  int fail = b->ok ? 0 : 2;
  if (W < 24) {
    morvek_ui_write_str(st, 1, "  ");
    morvek_ui_status_mark(st, tty, b->ok);
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_dim());
    if (*summary) {
      morvek_ui_write_str(st, 1, " · ");
      write_cut(st, summary, W - 11 - fail);
    }
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    morvek_ui_write_str(st, 1, "\n");
  } else {
    if (tty) morvek_ui_frame_style(st, b->level);
    morvek_ui_write_str(st, 1, "╰─▶ ");
    morvek_ui_status_mark(st, tty, b->ok);
    if (tty) morvek_ui_write_str(st, 1, morvek_term_style_dim());
    int used = 4 + (b->ok ? 6 : 8);
    if (*summary) {
      morvek_ui_write_str(st, 1, " · ");
      used += 3 + write_cut(st, summary, (st->quiet ? W - 13 : W - 17) - fail);
    }
    if (!st->quiet) {
      morvek_ui_write_str(st, 1, " ");
      if (tty) morvek_ui_frame_style(st, b->level);
      morvek_ui_write_str(st, 1, "◀");
      used += 2;
      repeat(st, "─", std::max(1, W - 1 - used));
      morvek_ui_write_str(st, 1, "╯");
      morvek_ui_write_str(st, 1, "\n");
      if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
    } else {
      if (tty) morvek_ui_write_str(st, 1, morvek_term_style_reset());
      morvek_ui_write_str(st, 1, "\n");
    }
  }
  if (sync && !st->sink) morvek_term_sync_end(stderr);
  b->rows = 1;
}

static void draw_answer(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  b->column = 0;
  if (!st->tty) {
    morvek_ui_write(st, 0, b->text, b->len);
    morvek_term_measure(b->text, b->len, W, 0, &b->rows, &b->column);
    b->written = b->len;
    return;
  }
  // The inline markup state lives in the block and still holds the end of the previous drawing, so
  // it is cleared before the text is parsed again from its start.
  b->emphasis = b->in_code = b->strike = b->pending_star = b->pending_tilde = b->esc = 0;
  b->esc_len = 0;
  morvek_ui_write_str(st, 0, morvek_term_style_bold());
  // Table layout needs the full renderer, which reports its own rows and column; measuring the
  // source text would not match the drawn table. Other answers go through the span writer and are
  // measured from the source.
  if (b->len && morvek_markdown_has_table(b->text, b->len)) {
    morvek_ui_md_rec_t rec{st, b, 0};
    int rows = 0, col = 0;
    morvek_markdown_render(b->text, b->len, W, stdout, 0, morvek_ui_md_write, morvek_ui_write_spans_rec, &rec,
                           &rows, &col);
    b->rows = rows;
    b->column = col;
  } else {
    morvek_ui_write_spans(b, b->text, b->len, st, 0, 1);
    morvek_term_measure(b->text, b->len, W, 0, &b->rows, &b->column);
  }
  morvek_ui_write_str(st, 0, morvek_term_style_reset());
}

static void draw_reasoning(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  if (st->tty) {
    morvek_ui_write_str(st, 0, morvek_term_style_fg(5).text);
    // The first 7 bytes keep the colour and the rest is dim; a shorter block is coloured as a
    // whole.
    if (b->len >= 7) {
      morvek_ui_write(st, 0, b->text, 7);
      morvek_ui_write_str(st, 0, morvek_term_style_reset());
      morvek_ui_write_str(st, 0, morvek_term_style_dim());
      morvek_ui_write(st, 0, b->text + 7, b->len - 7);
    } else {
      morvek_ui_write(st, 0, b->text, b->len);
    }
    morvek_ui_write_str(st, 0, morvek_term_style_reset());
  } else {
    morvek_ui_write(st, 0, b->text, b->len);
  }
  b->column = 0;
  morvek_term_measure(b->text, b->len, W, 0, &b->rows, &b->column);
}

// Draws one block from its stored text and recomputes its rows and column, so it can be called
// again for the same block. It adds to rows_drawn without subtracting the earlier count, so a full
// redraw must zero that sum first.
void morvek_ui_render_block(morvek_ui_state_t *st, morvek_ui_block_t *b, int W) {
  if (!st || !b) return;
  b->rows = 0;
  int to_err = 1;
  switch (b->kind) {
    case MORVEK_UI_BLOCK_ANSWER:
      to_err = 0;
      draw_answer(st, b, W);
      break;
    case MORVEK_UI_BLOCK_REASONING:
      to_err = 0;
      draw_reasoning(st, b, W);
      break;
    case MORVEK_UI_BLOCK_TOOL_HEADER:
      draw_header(st, b, W);
      b->column = 0;
      break;
    case MORVEK_UI_BLOCK_TOOL_OUTPUT:
      draw_output(st, b, W);
      b->column = 0;
      break;
    case MORVEK_UI_BLOCK_TOOL_RESULT:
      draw_result(st, b, W);
      b->column = 0;
      break;
    case MORVEK_UI_BLOCK_INFO:
    case MORVEK_UI_BLOCK_WARNING:
    case MORVEK_UI_BLOCK_ERROR:
    case MORVEK_UI_BLOCK_STATUS: {
      if (b->kind == MORVEK_UI_BLOCK_WARNING || b->kind == MORVEK_UI_BLOCK_ERROR) {
        morvek_ui_write_str(st, 1, morvek_term_style_bold());
        morvek_ui_write_str(st, 1, morvek_term_style_fg(b->kind == MORVEK_UI_BLOCK_WARNING ? 3 : 1).text);
      } else {
        morvek_ui_write_str(st, 1, morvek_term_style_dim());
      }
      morvek_ui_write(st, 1, b->text, b->len);
      morvek_ui_write_str(st, 1, morvek_term_style_reset());
      morvek_term_measure(b->text, b->len, W, b->column, &b->rows, &b->column);
      break;
    }
    case MORVEK_UI_BLOCK_SEPARATOR:
      morvek_ui_write_str(st, 1, "\n");
      b->rows = 1;
      b->column = 0;
      break;
    default:
      break;
  }
  st->rows_drawn += b->rows;
  st->column = b->column;
  if (!st->sink) morvek_ui_flush(st, to_err);
}

// Adds a block of kind with text and draws it; NULL when it could not be kept.
static morvek_ui_block_t *add_drawn(morvek_ui_state_t *st, int kind, const char *text, size_t len) {
  morvek_ui_block_t *b = morvek_ui_block_push(st, kind);
  if (!b) return nullptr;
  if (morvek_ui_block_append(b, text ? text : "", text ? len : 0) != 0) {
    // The failed append allocated nothing for this new block, so lowering the count is enough to
    // undo the push.
    st->count--;
    return nullptr;
  }
  return b;
}

// Requires at least one block, and is called right after a successful push.
static void draw_last(morvek_ui_state_t *st) {
  morvek_ui_render_block(st, &st->blocks[st->count - 1], morvek_ui_box_width(st));
  if (st->tty) morvek_ui_flush(st, 0);
}

static void close_open(morvek_ui_state_t *st) {
  morvek_ui_stream_close(st);
  morvek_ui_reasoning_end(st);
}

// The level is kept in current_level so that the output, result and countdown that follow are
// framed in the same style. The name goes into a fixed array and is cut if too long, while the
// summary is stored as the block's text.
void morvek_ui_tool_header(morvek_ui_state_t *st, const char *name, const char *summary, int level) {
  if (!st) return;
  close_open(st);
  morvek_ui_block_t *b = add_drawn(st, MORVEK_UI_BLOCK_TOOL_HEADER, summary, summary ? strlen(summary) : 0);
  if (!b) return;
  snprintf(b->name, sizeof b->name, "%s", name ? name : "");
  b->level = level;
  st->current_level = level;
  draw_last(st);
}

void morvek_ui_tool_output(morvek_ui_state_t *st, const char *text, size_t len, int framed) {
  if (!st) return;
  morvek_ui_block_t *b = add_drawn(st, MORVEK_UI_BLOCK_TOOL_OUTPUT, text, len);
  if (!b) return;
  b->level = st->current_level;
  b->framed = framed ? 1 : 0;
  b->notice_line = !framed && st->current_level != 0;
  draw_last(st);
}

// The style is stored inside the text, so a redraw brings it back; draw_output lets such sequences
// through. A negative style adds neither prefix nor reset.
void morvek_ui_styled_line(morvek_ui_state_t *st, const char *text, size_t len, int style) {
  if (!st || !text || len == 0) return;
  std::string s;
  if (style >= 0 && style < MORVEK_TERM_STYLE_KINDS) s = s_term_styles[style]();
  s.append(text, len);
  if (style >= 0 && morvek_term_color_enabled()) s += morvek_term_style_reset();
  morvek_ui_block_t *b = add_drawn(st, MORVEK_UI_BLOCK_TOOL_OUTPUT, s.data(), s.size());
  if (!b) return;
  b->level = st->current_level;
  morvek_ui_render_block(st, b, morvek_ui_box_width(st));
  if (st->tty && !st->sink) morvek_ui_flush(st, 0);
}

void morvek_ui_tool_result(morvek_ui_state_t *st, int ok, int64_t, const char *summary) {
  if (!st) return;
  morvek_ui_block_t *b = add_drawn(st, MORVEK_UI_BLOCK_TOOL_RESULT, summary, summary ? strlen(summary) : 0);
  if (b) {
    b->level = st->current_level;
    b->ok = ok == MORVEK_UI_TOOL_INTERRUPTED ? MORVEK_UI_TOOL_INTERRUPTED : ok ? 1 : 0;
    draw_last(st);
  }
  // Done even when the block could not be kept, so that later output does not inherit the level of
  // a finished call.
  st->current_level = 0;
}

static void message(morvek_ui_state_t *st, int kind, const char *text) {
  if (!st || !text) return;
  close_open(st);
  morvek_ui_block_t *b = add_drawn(st, kind, text, strlen(text));
  if (!b) return;
  // The trailing newline leaves the cursor at column 0 for the next block. The length is tested
  // first, as an empty text has no last byte to read.
  if (b->len == 0 || b->text[b->len - 1] != '\n') {
    if (morvek_ui_block_append(b, "\n", 1) != 0) {
      // Unlike in add_drawn, the first append has already allocated the text, so it must be freed
      // before the block is given up.
      free(b->text);
      st->count--;
      return;
    }
  }
  draw_last(st);
}

void morvek_ui_info(morvek_ui_state_t *st, const char *t) { message(st, MORVEK_UI_BLOCK_INFO, t); }
void morvek_ui_warning(morvek_ui_state_t *st, const char *t) { message(st, MORVEK_UI_BLOCK_WARNING, t); }
void morvek_ui_error(morvek_ui_state_t *st, const char *t) { message(st, MORVEK_UI_BLOCK_ERROR, t); }

// Builds, for instance, "◇ r3 [↑1200 ↓340 c:800 r:50 +4.0s @85.0 tok/s]" followed by the local
// time, where 340 tokens in 4 seconds give 85.0. Rounds, cached and reasoning counts are left out
// when not positive, and the speed is 0 when no time or completion is known.
void morvek_ui_format_status(char *out, size_t size, const morvek_ui_state_t *st, int prompt, int completion,
                             int reasoning, int rounds, int cached) {
  double elapsed = 0;
  if (st && (st->turn_started.tv_sec || st->turn_started.tv_nsec)) {
    struct timespec now;
    morvek_sys_clock_monotonic(&now);
    elapsed = (double)(now.tv_sec - st->turn_started.tv_sec) +
              (double)(now.tv_nsec - st->turn_started.tv_nsec) / 1e9;
    if (elapsed < 0) elapsed = 0;
  }
  double speed = (completion > 0 && elapsed > 0) ? completion / elapsed : 0;
  char clock[32];
  time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &tm);
  char f[128];
  // n is used as an offset without a check, which holds because the fixed parts and five int
  // values stay well under 128 bytes.
  int n = snprintf(f, sizeof f, "◇ ");
  if (rounds > 0) n += snprintf(f + n, sizeof f - (size_t)n, "r%d ", rounds);
  n += snprintf(f + n, sizeof f - (size_t)n, "[↑%d ↓%d", prompt, completion);
  if (cached > 0) n += snprintf(f + n, sizeof f - (size_t)n, " c:%d", cached);
  if (reasoning > 0) snprintf(f + n, sizeof f - (size_t)n, " r:%d", reasoning);
  // At most 192 bytes are written, even into a larger buffer.
  snprintf(out, size < 192 ? size : 192, "%s +%.1fs @%.1f tok/s] %s\n", f, elapsed, speed, clock);
}

void morvek_ui_status_line(morvek_ui_state_t *st, int prompt, int completion, int reasoning, int rounds,
                           int cached) {
  if (!st || !st->interactive) return;
  // A turn without any token counts gets neither a separator nor a status line.
  if (prompt < 1 && completion < 1 && reasoning < 1) return;
  morvek_ui_separator(st);
  char text[192];
  morvek_ui_format_status(text, sizeof text, st, prompt, completion, reasoning, rounds, cached);
  if (add_drawn(st, MORVEK_UI_BLOCK_STATUS, text, strlen(text))) draw_last(st);
}

void morvek_ui_separator(morvek_ui_state_t *st) {
  if (!st) return;
  close_open(st);
  if (add_drawn(st, MORVEK_UI_BLOCK_SEPARATOR, "", 0)) draw_last(st);
}

// Drawn directly and not stored as a block, so it is not counted in rows_drawn and a redraw does
// not bring it back.
void morvek_ui_countdown_prompt(morvek_ui_state_t *st, int seconds) {
  if (!st) return;
  if (st->tty) {
    morvek_ui_frame_style(st, st->current_level);
    morvek_ui_write_str(st, 1, "│ ");
    morvek_ui_write_str(st, 1, morvek_term_style_reset());
  } else {
    morvek_ui_write_str(st, 1, "│ ");
  }
  morvek_ui_write_str(st, 1, "> ");
  if (seconds > 0) {
    char buf[16];
    snprintf(buf, sizeof buf, "[%ds] ", seconds);
    morvek_ui_write_str(st, 1, buf);
  }
  morvek_ui_flush(st, 1);
}

// ---- redraw ---------------------------------------------------------------------

static void move_to_first_row(morvek_ui_state_t *st, int rows) {
  if (st->sink) {
    if (st->sink->cursor_up) st->sink->cursor_up(st->sink->user_data, rows);
    return;
  }
  // Moving up 0 rows needs its own case, because terminals treat a parameter of 0 here as 1 and
  // would land one row too high.
  if (rows > 0) {
    char buf[32];
    snprintf(buf, sizeof buf, "\033[%dF", rows);
    morvek_ui_write_str(st, 1, buf);
  } else {
    morvek_ui_write_str(st, 1, "\r");
  }
  morvek_ui_write_str(st, 1, "\033[J");
}

static void draw_all(morvek_ui_state_t *st, int width) {
  if (!st->sink) morvek_term_sync_begin(stderr);
  for (size_t i = 0; i < st->count; i++) morvek_ui_render_block(st, &st->blocks[i], width);
  if (!st->sink) morvek_term_sync_end(stderr);
  // Both streams are emptied before redraw_end, so a sink hears of the end after the last block.
  flush_both(st);
  if (st->sink && st->sink->redraw_end) st->sink->redraw_end(st->sink->user_data);
}

// Erases everything counted in rows_drawn and draws the block list again at width. It does not
// check for a terminal itself; morvek_ui_rewind and morvek_ui_reflow do that before calling it.
void morvek_ui_redraw(morvek_ui_state_t *st, int width, int reset_region) {
  if (!st) return;
  // Pending text has to reach the screen before the cursor moves, or it would appear in the middle
  // of the new drawing.
  flush_both(st);
  // Resetting the scroll region also sends the cursor to the top left, so its position is saved
  // before and restored after.
  if (reset_region && !st->sink) morvek_ui_write_str(st, 1, "\0337\033[r\0338");
  move_to_first_row(st, st->rows_drawn);
  morvek_ui_flush(st, 1);
  // Cleared only after the cursor move has used it, and before drawing, since each block adds its
  // rows again.
  st->rows_drawn = 0;
  draw_all(st, width);
}

// Rows the block needs at width W (partial last rows count).
static int rows_needed(const morvek_ui_state_t *st, const morvek_ui_block_t *b, int W) {
  int r = 0, c = 0;
  switch (b->kind) {
    case MORVEK_UI_BLOCK_TOOL_HEADER:
    case MORVEK_UI_BLOCK_TOOL_RESULT:
    case MORVEK_UI_BLOCK_SEPARATOR:
      return 1;
    case MORVEK_UI_BLOCK_TOOL_OUTPUT: {
      int U = std::max(1, st->quiet ? W - 2 : W - 4);
      int w = morvek_ui_text_width(b->text, b->len);
      return std::max(1, (w + U - 1) / U);
    }
    case MORVEK_UI_BLOCK_ANSWER:
      if (b->len && morvek_markdown_has_table(b->text, b->len)) {
        morvek_markdown_render(b->text, b->len, W, nullptr, 0, nullptr, nullptr, nullptr, &r, &c);
        return r + (c > 0 ? 1 : 0);
      }
      [[fallthrough]];
    default:
      morvek_term_measure(b->text, b->len, W, 0, &r, &c);
      return r + (c > 0 ? 1 : 0);
  }
}

// Returns 0 after a redraw, 1 when the blocks do not fit, and 2 when there is no pending resize or
// the size is unchanged; a negative-case constant reports a missing state, a non-terminal or an
// empty block list.
int morvek_ui_reflow(morvek_ui_state_t *st) {
  if (!st) return MORVEK_UI_ENOREFLOW;
  if (!st->resize_pending) return 2;
  if (!st->tty) {
    st->resize_pending = 0;
    return MORVEK_UI_ENOREFLOW;
  }
  // The pending flag stays set here, so the resize is handled once there are blocks.
  if (st->count == 0) return MORVEK_UI_ENOBLOCKS;
  // Cleared before the size is read: a resize arriving after this point sets the flag again and is
  // picked up by the next call.
  st->resize_pending = 0;
  int w = morvek_ui_box_width(st);
  int h = morvek_term_height_of(st->term);
  if (h <= 0) h = 24;
  if (w == st->last_width && h == st->last_height) return 2;
  int need = 0;
  for (size_t i = 0; i < st->count; i++) need += rows_needed(st, &st->blocks[i], w);
  // The cursor cannot move up to rows that have scrolled off, so both the old and the new drawing
  // must fit. With 24 rows and 3 reserved, 21 rows are redrawn and 22 are not. The size is
  // remembered anyway, so the same size is not measured again.
  if (h - st->reserved_rows < std::max(need, st->rows_drawn)) {
    st->last_width = w;
    st->last_height = h;
    return 1;
  }
  morvek_ui_redraw(st, w, 1);
  st->last_width = w;
  st->last_height = h;
  return 0;
}
