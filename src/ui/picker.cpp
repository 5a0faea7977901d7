// List picker: raw-mode key loop over stdin (and the mirror's input pipe),
// drawn below the cursor on stdout, or on the stream the caller names. Every
// exit path erases the rows it drew, shows the cursor and restores the
// terminal attributes.
#include "ui/picker.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/ui_text.h"

// Shows a list in the terminal and returns the index the user picks, or a code for cancel or
// failure. morvek_picker_run checks the terminal, switches it to raw mode, makes room and passes
// one run_t to loop. There read_key delivers a byte or an event, the run_t changes and draw
// repaints the frame, until a choice or a cancel ends it. Scrolling follows one rule,
// morvek_picker_window_clamp, shared by the public window functions and the running picker. The
// hooks and the attention getter are global to the program, while the output stream is kept per
// thread.
static const morvek_picker_host_hooks_t *s_hooks;
// Asked by attention at the start and the end of a run; null means nobody is told.
static morvek_picker_attention_getter_t s_attention;

// Keeps the pointer and copies nothing, so the struct must outlive its use here. Null switches the
// hooks off, since the code tests s_hooks before it calls one.
void morvek_picker_set_host_hooks(const morvek_picker_host_hooks_t *h) { s_hooks = h; }
void morvek_picker_set_attention_getter(morvek_picker_attention_getter_t g) { s_attention = g; }
void morvek_picker_shutdown(void) {}

// Returns the first item whose shortcut matches, so of two items with the same shortcut the later
// one can't be reached by it. ASCII letters match in either case.
int morvek_picker_find_shortcut(const morvek_picker_item_t *items, size_t count, int key) {
  // Key 0 is refused because 0 in an item means it has no shortcut.
  if (!items || key < 1 || key > 255) return -1;
  auto low = [](int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  for (size_t i = 0; i < count; i++)
    if (items[i].shortcut && low((unsigned char)items[i].shortcut) == low(key)) return (int)i;
  return -1;
}

// ---- window ---------------------------------------------------------------------

void morvek_picker_window_clamp(morvek_picker_window_t *w) {
  // The order of these steps matters: rows is settled first, then selected, and top last, because
  // it depends on both.
  if (!w) return;
  int n = (int)w->count;
  // An empty list ends with rows 1, selected 0 and top 0, so callers must still check count before
  // they use the selected item.
  if (w->rows > n) w->rows = n;
  if (w->rows < 1) w->rows = 1;
  if (w->selected >= n) w->selected = n - 1;
  if (w->selected < 0) w->selected = 0;
  // Scrolls just far enough to show the selection. With 5 rows and top 0, selecting item 7 gives
  // top 7 - 5 + 1 = 3, which shows items 3 to 7.
  if (w->selected < w->top) w->top = w->selected;
  if (w->selected >= w->top + w->rows) w->top = w->selected - w->rows + 1;
  // Leaves no blank rows at the end when the window has grown: with 20 items, 5 rows and top 18,
  // top goes back to 15.
  if (w->top + w->rows > n) w->top = n - w->rows;
  if (w->top < 0) w->top = 0;
}
// Starts with top 0 and lets the clamp scroll to the selection.
void morvek_picker_window_init(morvek_picker_window_t *w, size_t count, int rows, int selected) {
  if (!w) return;
  *w = {count, rows, selected, 0};
  morvek_picker_window_clamp(w);
}
// Stops at the last item without wrapping round. Like its siblings it accepts null, which the
// clamp ignores too.
void morvek_picker_window_down(morvek_picker_window_t *w) {
  if (w && w->selected + 1 < (int)w->count) w->selected++;
  morvek_picker_window_clamp(w);
}
void morvek_picker_window_up(morvek_picker_window_t *w) {
  if (w && w->selected > 0) w->selected--;
  morvek_picker_window_clamp(w);
}
// Moves the selection by one window height: with 12 items and 5 rows, 9 goes to 11, not 14.
void morvek_picker_window_page_down(morvek_picker_window_t *w) {
  if (w) w->selected = std::min((int)w->count - 1, w->selected + w->rows);
  morvek_picker_window_clamp(w);
}
void morvek_picker_window_page_up(morvek_picker_window_t *w) {
  if (w) w->selected = std::max(0, w->selected - w->rows);
  morvek_picker_window_clamp(w);
}
void morvek_picker_window_home(morvek_picker_window_t *w) {
  if (w) w->selected = 0;
  morvek_picker_window_clamp(w);
}
// On an empty list this sets -1, which the clamp turns into 0.
void morvek_picker_window_end(morvek_picker_window_t *w) {
  if (w) w->selected = (int)w->count - 1;
  morvek_picker_window_clamp(w);
}
void morvek_picker_window_set_rows(morvek_picker_window_t *w, int rows) {
  if (w) w->rows = rows;
  morvek_picker_window_clamp(w);
}

// ---- run ------------------------------------------------------------------------

namespace {

// Results of read_key. The byte is filled in only for KEY_BYTE; KEY_TICK needs a deadline and
// want_tick, and KEY_QUIET comes only with slice_only.
enum { KEY_BYTE = 1, KEY_EOF = 0, KEY_ERR = -1, KEY_RESIZE = -2, KEY_INTR = -3, KEY_DEADLINE = -4,
       KEY_TICK = -5, KEY_QUIET = -6 };

// State of one run, living on the stack of morvek_picker_run. The picker description is borrowed
// and stays unchanged.
struct run_t {
  const morvek_picker_t *p;
  int width = 80;
  int rows = 1;       // visible item rows
  int selected = 0;
  int top = 0;
  int drawn = 0;      // rows drawn last time
  // In milliseconds on the morvek_sys_now_ms clock; 0 means no deadline.
  int64_t deadline = 0;
  int seconds = -1;   // countdown; -1 none
  bool editing = false;
  // True while the cursor stands on the edit line and not below the frame. Moves that count drawn
  // rows start from below the frame, so leave_edit_cursor has to run first.
  bool cursor_on_edit = false;
  std::string edit;
};

// The stream the running picker draws on (stdout unless the caller names
// another, such as stderr for approvals while stdout is piped).
thread_local FILE *s_out = stdout;

void out(const std::string &s) { fwrite(s.data(), 1, s.size(), s_out); }

// Cut at character boundaries by display width, no ellipsis.
std::string fit(const char *s, int cols) {
  if (!s || cols <= 0) return {};
  size_t n = strlen(s);
  return std::string(s, morvek_ui_fit_cols(s, n, cols, nullptr));
}

// Header lines, an optional title, the hint line, the items and the bottom line: 2 headers, a
// title and 5 items make 2 + 1 + 1 + 5 + 1 = 10. It must agree with the lines draw writes, as the
// space reserved for the frame comes from here.
int total_rows(const run_t &r) {
  const morvek_picker_t *p = r.p;
  return (int)p->header_count + ((p->title && *p->title) ? 1 : 0) + 1 + r.rows + 1;
}

int reserved_rows(const morvek_picker_t *p) {
  return (p->host && s_hooks && s_hooks->reserved_rows) ? s_hooks->reserved_rows(p->host) : 0;
}

void clamp(run_t &r) {
  morvek_picker_window_t w{r.p->count, r.rows, r.selected, r.top};
  morvek_picker_window_clamp(&w);
  r.rows = w.rows, r.selected = w.selected, r.top = w.top;
}

// Without max_rows, a height of 24 gives 18 rows, and the clamp cuts that to the number of items
// or raises it to 1.
void compute_rows(run_t &r) {
  int h = morvek_term_height();
  r.rows = r.p->max_rows > 0 ? r.p->max_rows : std::max(1, h) - 6;
  clamp(r);
}

void leave_edit_cursor(run_t &r) {
  if (r.cursor_on_edit) {
    out("\033[B\r");
    r.cursor_on_edit = false;
  }
}

// Goes up by the rows of the last frame and clears from there to the end of the screen. Setting
// drawn to 0 keeps the next draw from going up again.
void erase(run_t &r) {
  leave_edit_cursor(r);
  if (r.drawn > 0) out("\033[" + std::to_string(r.drawn) + "F\033[J");
  r.drawn = 0;
}

// Paints over the previous frame in place and sends the text in one piece, so the list isn't
// blanked between two frames.
void draw(run_t &r) {
  const morvek_picker_t *p = r.p;
  const char *dim = morvek_term_style_dim(), *reset = morvek_term_style_reset(), *bold = morvek_term_style_bold();
  int W = r.width;
  leave_edit_cursor(r);
  if (r.drawn > 0) out("\033[" + std::to_string(r.drawn) + "F");
  std::string s;
  int rows = 0;
  // Clears the line before writing, or the tail of a longer old line would stay. rows counts the
  // calls, so a body must not take more than one screen row.
  auto line = [&](const std::string &body) {
    s += "\r\033[2K";
    s += body;
    s += "\n";
    rows++;
  };
  for (size_t i = 0; i < p->header_count; i++)
    line(std::string(p->header_lines[i] ? p->header_lines[i] : "") + reset);
  if (p->title && *p->title) line(std::string(bold) + fit(p->title, W) + reset);
  std::string hint = (p->hint && *p->hint) ? p->hint : "Up/Down/jk move * Enter select * q/Esc cancel";
  char counter[64];
  if (r.seconds >= 0) {
    snprintf(counter, sizeof counter, "  [%ds] [%d/%zu]", r.seconds, r.selected + 1, p->count);
    if (p->auto_index >= 0 && (size_t)p->auto_index < p->count) {
      const char *al = p->items[p->auto_index].label;
      char buf[192];
      snprintf(buf, sizeof buf, "%s · auto: %.40s in %ds", hint.c_str(), al ? al : "selection", r.seconds);
      hint = buf;
    }
  } else {
    snprintf(counter, sizeof counter, "  [%d/%zu]", r.selected + 1, p->count);
  }
  int cw = morvek_ui_text_width(counter, strlen(counter));
  // Keeps the counter and one blank free: at width 80 a counter of 8 columns leaves 71 for the
  // hint. If the counter alone fills the line, the hint gets the whole width and the counter is
  // left out below.
  int hint_room = cw >= W ? W : W - cw - 1;
  std::string h = fit(hint.c_str(), hint_room);
  int hw = morvek_ui_text_width(h.data(), h.size());
  std::string hl = std::string(dim) + h + reset;
  if (W - hw > cw) hl += std::string((size_t)(W - hw - cw), ' ') + dim + counter + reset;
  line(hl);
  for (int k = r.top; k < r.top + r.rows && k < (int)p->count; k++) {
    const morvek_picker_item_t &it = p->items[k];
    bool sel = k == r.selected;
    std::string l = sel ? std::string(bold) + morvek_term_style_fg(6).text + "▶ " + reset : "  ";
    // used counts screen columns, not bytes; colour codes add nothing to it.
    int used = 2;
    char num[16];
    // Only the first nine items get a number, because one digit key picks them. The others get
    // blanks of the same width to keep the labels aligned.
    if (k < 9) snprintf(num, sizeof num, "%d. ", k + 1);
    else snprintf(num, sizeof num, "   ");
    l += std::string(dim) + num + reset;
    used += 3;
    int room = std::max(4, W - 5 - (it.shortcut ? 4 : 0));
    std::string lab = fit(it.label ? it.label : "", room);
    if (sel) l += std::string(morvek_term_style_fg(6).text) + lab + reset;
    else l += lab;
    used += morvek_ui_text_width(lab.data(), lab.size());
    if (it.shortcut) {
      char sc[8];
      snprintf(sc, sizeof sc, " (%c)", it.shortcut);
      l += std::string(dim) + sc + reset;
      used += 4;
    }
    // The description is set flush right, and dropped when hardly any room is left. At width 80
    // with 30 columns used it may take 49, which leaves one blank before it.
    if (it.description && *it.description && W - 1 - used > 3) {
      std::string d = fit(it.description, W - used - 1);
      int dw = morvek_ui_text_width(d.data(), d.size());
      l += std::string((size_t)std::max(1, W - used - dw), ' ') + dim + d + reset;
    }
    line(l);
  }
  // The edit line takes the place of the help line, so the frame keeps its height when editing
  // starts or ends.
  if (r.editing) line("Edit: " + fit(r.edit.c_str(), W - 6));
  else line(std::string(dim) + fit("(↑↓ · 1-9 · shortcut · Tab edit · Enter · Esc)", W) + reset);
  r.drawn = rows;
  if (!morvek_term_unicode_ok()) {
    // Replaces glyphs the terminal can't show; on a negative result the text stays as it was.
    std::string a(s.size() * 2 + 16, '\0');
    int n = morvek_term_glyphs_to_ascii(a.data(), a.size(), s.data(), s.size());
    if (n >= 0) s.assign(a.data(), (size_t)n);
  }
  out(s);
  if (r.editing) {
    // The label takes 6 columns and terminal columns count from 1, hence 7: after "abc" the cursor
    // goes to column 10.
    int col = 7 + morvek_ui_text_width(r.edit.data(), std::min(r.edit.size(), fit(r.edit.c_str(), W - 6).size()));
    out("\033[A\033[" + std::to_string(col) + "G");
    r.cursor_on_edit = true;
  }
  fflush(s_out);
}

// Caps a wait at 100 ms so that read_key looks at interrupts and resizes about ten times a second
// even when no key comes.
int remaining_ms(const run_t &r) {
  if (!r.deadline) return 100;
  int64_t left = r.deadline - morvek_sys_now_ms();
  return left < 0 ? 0 : (int)std::min<int64_t>(left, 100);
}

bool resize_flag(const morvek_picker_t *p) {
  return p->host && s_hooks && s_hooks->resize_flag && s_hooks->resize_flag(p->host);
}
void clear_resize_flag(const morvek_picker_t *p) {
  if (p->host && s_hooks && s_hooks->set_resize_flag) s_hooks->set_resize_flag(p->host, 0);
}

// Saves the cursor around the hook so that output from it doesn't shift the frame. The first flush
// puts the save ahead of anything the hook writes. An octal escape ends after three digits, so the
// string is ESC followed by 7.
void pump() {
  fputs("\0337", s_out);
  fflush(s_out);
  morvek_keys_call_pump_hook();
  fputs("\0338", s_out);
  fflush(s_out);
}

// One key byte, waiting in slices. With `slice_only` a silent slice returns KEY_QUIET.
int read_key(run_t &r, unsigned char *byte, bool want_tick, bool slice_only) {
  for (;;) {
    // Skipped for slice_only, so a resize can't break off an escape sequence that is half read.
    if (!slice_only && (morvek_term_poll_resize() || resize_flag(r.p))) return KEY_RESIZE;
    if (r.deadline && morvek_sys_now_ms() >= r.deadline && !slice_only) return KEY_DEADLINE;
    if (morvek_intr_check()) return KEY_INTR;
    struct pollfd fds[2] = {{0, POLLIN, 0}, {r.p->input_fd, POLLIN, 0}};
    int nf = r.p->input_fd > 0 ? 2 : 1;
    int wait = remaining_ms(r);
    if (slice_only && r.deadline && wait == 0) return KEY_QUIET;
    int n = poll(fds, (nfds_t)nf, wait);
    if (n < 0) {
      // A signal ended the wait; going round again checks the resize and interrupt flags.
      if (errno == EINTR) continue;
      return KEY_ERR;
    }
    if (n == 0) {
      if (slice_only) return KEY_QUIET;
      pump();
      if (r.deadline && want_tick) return KEY_TICK;
      continue;
    }
    // The mirror's pipe goes first when both inputs are ready. A hang-up counts as readable, so
    // the read below can report the end of input.
    int fd = (nf == 2 && (fds[1].revents & (POLLIN | POLLHUP))) ? r.p->input_fd : 0;
    if (fd == 0 && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t k = read(fd, byte, 1);
    if (k == 1) return KEY_BYTE;
    if (k == 0) return KEY_EOF;
    if (errno == EINTR) continue;
    return KEY_ERR;
  }
}

// Rounds up, so 2001 ms shows as 3 and 0 appears only when the time is over.
int seconds_left(const run_t &r) {
  if (!r.deadline) return -1;
  int64_t left = r.deadline - morvek_sys_now_ms();
  if (left < 0) left = 0;
  return (int)((left + 999) / 1000);
}

void copy_out(const morvek_picker_t *p, const std::string &text) {
  if (!p->edit_buf || p->edit_cap == 0) return;
  // One byte is kept for the NUL, then the cut moves back to the start of a character. With a
  // capacity of 3, an "a" and a two-byte letter are cut at 2, inside the letter, so only "a" is
  // copied.
  size_t n = std::min(text.size(), p->edit_cap - 1);
  while (n > 0 && n < text.size() && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  memcpy(p->edit_buf, text.data(), n);
  p->edit_buf[n] = '\0';
}

// Copies the label out as well, so the caller's buffer holds the chosen text whether or not it was
// edited. The index must be valid.
int choose(run_t &r, int index) {
  const char *l = r.p->items[index].label;
  copy_out(r.p, l ? l : "");
  return index;
}

// The clamp allows callers to pass one step too far: -1 becomes 0.
void move(run_t &r, int to) {
  r.selected = to;
  clamp(r);
  draw(r);
}

int loop(run_t &r) {
  const morvek_picker_t *p = r.p;
  for (;;) {
    unsigned char c = 0;
    int k = read_key(r, &c, true, false);
    // Ticks come about ten times a second; the frame is redrawn only when the shown number
    // changes.
    if (k == KEY_TICK) {
      int s = seconds_left(r);
      if (s != r.seconds) {
        r.seconds = s;
        draw(r);
      }
      continue;
    }
    if (k == KEY_DEADLINE) {
      if (r.editing) {
        r.deadline = 0;  // the user is typing: the countdown is over
        r.seconds = -1;
        draw(r);
        continue;
      }
      // Time is up: the automatic item wins if its index is valid, otherwise the run counts as
      // cancelled.
      if (p->auto_index >= 0 && (size_t)p->auto_index < p->count) return choose(r, p->auto_index);
      return MORVEK_PICKER_CANCELLED;
    }
    if (k == KEY_INTR && r.editing) {
      r.editing = false;
      if (morvek_intr_check()) return MORVEK_PICKER_CANCELLED;
      draw(r);
      continue;
    }
    if (k == KEY_INTR || k == KEY_EOF || k == KEY_ERR) return MORVEK_PICKER_CANCELLED;
    if (k == KEY_RESIZE) {
      // Cleared before the size is read, so a resize that arrives during this work raises the flag
      // again.
      clear_resize_flag(p);
      int old = total_rows(r);
      erase(r);
      r.width = morvek_term_width();
      if (r.width <= 0) r.width = 80;
      compute_rows(r);
      int now = total_rows(r);
      // A taller frame needs room: the newlines scroll the screen if necessary, and the cursor
      // then goes back up to where the frame starts.
      if (now > old) {
        out(std::string((size_t)now, '\n'));
        out("\033[" + std::to_string(now) + "A");
      }
      r.seconds = seconds_left(r);
      draw(r);
      if (p->on_resize) p->on_resize(p->on_resize_data);
      pump();
      continue;
    }
    // Ctrl-C as a plain byte, for example from the mirror's pipe, where no terminal driver turns
    // it into a signal. During editing it first drops the edit.
    if (c == 3) {
      if (r.editing) {
        r.editing = false;
        if (morvek_intr_check()) return MORVEK_PICKER_CANCELLED;
        draw(r);
        continue;
      }
      return MORVEK_PICKER_CANCELLED;
    }
    if (c == '\n' || c == '\r') {
      // The index stays that of the item being edited; the new text travels in edit_buf.
      if (r.editing) {
        copy_out(p, r.edit);
        return r.selected;
      }
      return choose(r, r.selected);
    }
    if (c == 0x1B) {
      unsigned char n1 = 0;
      // Esc alone and an arrow key begin with the same byte. If nothing follows within one slice
      // of at most 100 ms, it was the Esc key.
      int k1 = read_key(r, &n1, false, true);
      if (k1 != KEY_BYTE || (n1 != '[' && n1 != 'O')) {
        if (r.editing) {
          r.editing = false;
          draw(r);
          continue;
        }
        return MORVEK_PICKER_CANCELLED;
      }
      unsigned char n2 = 0;
      // While editing, the final letter of an arrow key is read and dropped here, so it doesn't
      // land in the text.
      if (read_key(r, &n2, false, true) != KEY_BYTE || r.editing) continue;
      if (n2 == 'A') move(r, r.selected - 1);
      else if (n2 == 'B') move(r, r.selected + 1);
      else if (n2 == 'H') move(r, 0);
      else if (n2 == 'F') move(r, (int)p->count - 1);
      else if (n2 == '5' || n2 == '6') {
        // Page Up and Page Down send one more byte after the digit; it is taken here so that it
        // isn't read as the next key.
        unsigned char n3;
        read_key(r, &n3, false, true);
        move(r, n2 == '5' ? std::max(0, r.selected - r.rows) : std::min((int)p->count - 1, r.selected + r.rows));
      }
      continue;
    }
    if (r.editing) {
      if (c == 0x7F || c == 8) {
        if (!r.edit.empty()) {
          // Removes a whole UTF-8 character by stepping back over its continuation bytes.
          size_t n = r.edit.size() - 1;
          while (n > 0 && ((unsigned char)r.edit[n] & 0xC0) == 0x80) n--;
          r.edit.resize(n);
        }
      } else if (c >= 0x20 && r.edit.size() < 510) {
        r.edit += (char)c;
      } else {
        continue;
      }
      draw(r);
      continue;
    }
    if (c == '\t') {
      if ((p->items[r.selected].flags & MORVEK_PICKER_EDITABLE) && p->edit_buf && p->edit_cap) {
        const char *l = p->items[r.selected].label;
        r.edit = l ? std::string(l).substr(0, 511) : std::string();
        r.editing = true;
        draw(r);
      }
      continue;
    }
    // Shortcuts come before digits and movement letters, so an item with the shortcut j takes that
    // key away from moving down.
    int sc = morvek_picker_find_shortcut(p->items, p->count, c);
    if (sc >= 0) return choose(r, sc);
    if (c >= '1' && c <= '9' && (size_t)(c - '1') < p->count) return choose(r, c - '1');
    // 16 and 14 are Ctrl-P and Ctrl-N.
    if (c == 'k' || c == 16) move(r, r.selected - 1);
    else if (c == 'j' || c == 14) move(r, r.selected + 1);
    else if (c == 'g') move(r, 0);
    else if (c == 'G') move(r, (int)p->count - 1);
    else if (c == 'q' || c == 'Q') return MORVEK_PICKER_CANCELLED;
  }
}

// Only raises the host's flag; read_key finds it on its next round, and the redraw happens in
// loop.
const morvek_term_resize_listener_t s_listener = {
    [](int, void *host) {
      if (host && s_hooks && s_hooks->set_resize_flag) s_hooks->set_resize_flag(host, 1);
    }};

void attention(const morvek_picker_t *p, int on) {
  if (!s_attention) return;
  morvek_picker_attention_fn cb = nullptr;
  void *data = nullptr;
  s_attention(p->host, &cb, &data);
  if (cb) cb(on, data);
}

}  // namespace

// Checks come first, then raw mode, then drawing; the clean-up after loop runs in the reverse
// spirit, with the frame erased before the terminal settings return.
int morvek_picker_run(const morvek_picker_t *p) {
  if (!p || !p->items || p->count == 0) return MORVEK_PICKER_EBAD;
  FILE *const stream = p->out ? p->out : stdout;
  if (!isatty(0) || !isatty(fileno(stream))) return MORVEK_PICKER_NOTTY;
  // Whatever the program wrote on stdout comes first on the screen.
  fflush(stdout);
  s_out = stream;
  int h = morvek_term_height();
  // More than 6 rows must remain beside the reserved ones: with a height of 24, 17 reserved rows
  // still work and 18 do not.
  if (h - reserved_rows(p) <= 6) return MORVEK_PICKER_EBAD;
  morvek_term_add_resize_listener(&s_listener, p->host);
  clear_resize_flag(p);
  struct termios t;
  if (tcgetattr(0, &t) != 0) return MORVEK_PICKER_EBAD;
  // Keys must arrive at once and unprinted, so line mode and echo go off.
  t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  // With ICRNL off Enter arrives as a carriage return, and with IXON off Ctrl-S and Ctrl-Q are
  // read as keys and don't stop or restart output.
  t.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (morvek_term_termios_push(&t) != 0) return MORVEK_PICKER_EBAD;
  attention(p, 1);
  fputs("\033[?25l", s_out);
  fflush(s_out);
  // An interrupt left over from before would otherwise cancel the picker at once.
  morvek_intr_clear();

  run_t r;
  r.p = p;
  r.width = morvek_term_width();
  if (r.width <= 0) r.width = 80;
  r.selected = (p->default_index >= 0 && (size_t)p->default_index < p->count) ? p->default_index : 0;
  compute_rows(r);
  if (p->auto_timeout_ms > 0) {
    // Set once, so moving about doesn't extend the countdown.
    r.deadline = morvek_sys_now_ms() + p->auto_timeout_ms;
    r.seconds = seconds_left(r);
  }
  int n = total_rows(r);
  // Makes room near the bottom of the screen before the first draw, which expects the cursor at
  // the top of the free rows.
  out(std::string((size_t)n, '\n'));
  out("\033[" + std::to_string(n) + "A");
  draw(r);
  int result = loop(r);

  erase(r);
  fputs("\033[?25h", s_out);
  fflush(s_out);
  morvek_term_termios_pop();
  morvek_intr_clear();
  attention(p, 0);
  s_out = stdout;
  return result;
}
