// The REPL's line editor: raw-mode editing of one (possibly multi-line)
// input with history, kill buffer, completion, hint, bracketed paste and a
// second input descriptor. Each read restores the terminal attributes and
// the keyboard protocol on every way out; pasted bytes and unfinished UTF-8
// characters are inserted without drawing, so a paste costs one redraw.
#include "ui/lineedit.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "ui/footer.h"

// Shared by all editors in the process. It is called with 1 after a read has entered raw mode and
// with 0 after the attributes are restored, and not at all if raw mode could not be set.
static morvek_lineedit_editing_fn s_editing_hook = nullptr;
void morvek_lineedit_set_editing_hook(morvek_lineedit_editing_fn fn) { s_editing_hook = fn; }

namespace {

// The flag can be raised by the resize listener while a read is under way, so it is accessed
// atomically. It guards no other data, which is why relaxed order is enough.
void set_resize(morvek_lineedit_t *ed, int v) { __atomic_store_n(&ed->resize_pending, v, __ATOMIC_RELAXED); }
int get_resize(const morvek_lineedit_t *ed) { return __atomic_load_n(&ed->resize_pending, __ATOMIC_RELAXED); }

void on_resize(int, void *user_data) {
  if (user_data) set_resize(static_cast<morvek_lineedit_t *>(user_data), 1);
}
const morvek_term_resize_listener_t s_listener = {on_resize};

void out(const std::string &s) {
  if (s.empty()) return;
  // The lock covers one whole string, so a spinner or footer drawing under the same lock cannot
  // land inside an escape sequence. Callers build a complete update first and pass it in one call.
  morvek_spinner_ui_lock();
  morvek_term_write(stdout, s.data(), s.size());
  morvek_spinner_ui_unlock();
}
void flush() { morvek_term_flush(stdout); }
void bell() {
  out("\a");
  flush();
}

// Builds a one-parameter control sequence: csi(3, 'A') gives ESC [ 3 A, which moves the cursor up
// three rows.
std::string csi(int n, char final) {
  char b[24];
  snprintf(b, sizeof b, "\033[%d%c", n, final);
  return b;
}

// ---- Buffer primitives ------------------------------------------------------

bool ensure(morvek_lineedit_t *ed, size_t extra) {
  // The extra byte is for the terminating NUL that every edit writes. With length 1000 and extra
  // 100 the need is 1101, so a capacity of 1024 doubles to 2048.
  size_t need = ed->length + extra + 1;
  if (ed->buffer && need <= ed->capacity) return true;
  size_t cap = ed->capacity ? ed->capacity : 1024;
  while (cap < need) cap *= 2;
  char *b = static_cast<char *>(realloc(ed->buffer, cap));
  // A failed realloc leaves the old buffer and capacity in place, so the text survives and the
  // caller merely drops its edit.
  if (!b) return false;
  if (!ed->buffer) b[0] = '\0';
  ed->buffer = b;
  ed->capacity = cap;
  return true;
}

void text_changed(morvek_lineedit_t *ed) {
  // The hint is hidden rather than freed while there is text, so it comes back when the user
  // deletes everything again.
  if (ed->hint) ed->hint_hidden = ed->length != 0;
}

// Needs off <= length, and bytes must not point into ed->buffer, since growing may move it. The
// cursor is left alone: callers advance it after a zero return. On -1 the text is unchanged.
int insert_at(morvek_lineedit_t *ed, size_t off, const char *bytes, size_t n) {
  if (n == 0) return 0;
  if (!ensure(ed, n)) return -1;
  memmove(ed->buffer + off + n, ed->buffer + off, ed->length - off);
  memcpy(ed->buffer + off, bytes, n);
  ed->length += n;
  ed->buffer[ed->length] = '\0';
  text_changed(ed);
  return 0;
}

void delete_at(morvek_lineedit_t *ed, size_t off, size_t n) {
  if (off >= ed->length || n == 0) return;
  // The count is clipped to the text that follows off, so callers may ask for more than there is.
  if (n > ed->length - off) n = ed->length - off;
  memmove(ed->buffer + off, ed->buffer + off + n, ed->length - off - n);
  ed->length -= n;
  ed->buffer[ed->length] = '\0';
  text_changed(ed);
}

// Replaces the whole text and puts the cursor at its end. The source must not overlap the buffer,
// as this is a memcpy after a possible realloc. If memory runs out the old text stays.
void set_text(morvek_lineedit_t *ed, const char *text, size_t n) {
  if (!ensure(ed, n > ed->length ? n - ed->length : 0)) return;
  memcpy(ed->buffer, text, n);
  ed->length = n;
  ed->buffer[n] = '\0';
  ed->cursor = n;
  text_changed(ed);
}

// UTF-8 continuation bytes have the form 10xxxxxx. Skipping them keeps the cursor on the first
// byte of a character.
bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Steps back over a whole character: from offset 2 after a two-byte "é" it passes the continuation
// byte and returns 0.
size_t prev_char(const morvek_lineedit_t *ed, size_t p) {
  if (p == 0) return 0;
  p--;
  while (p > 0 && cont(static_cast<unsigned char>(ed->buffer[p]))) p--;
  return p;
}

size_t next_char(const morvek_lineedit_t *ed, size_t p) {
  if (p >= ed->length) return ed->length;
  p++;
  while (p < ed->length && cont(static_cast<unsigned char>(ed->buffer[p]))) p++;
  return p;
}

size_t line_start(const morvek_lineedit_t *ed, size_t p) {
  while (p > 0 && ed->buffer[p - 1] != '\n') p--;
  return p;
}

size_t line_end(const morvek_lineedit_t *ed, size_t p) {
  while (p < ed->length && ed->buffer[p] != '\n') p++;
  return p;
}

// A newline is deliberately not a space here: the word loops test for it separately and stop
// there, so word commands do not run across lines.
bool is_space(char c) { return c == ' '; }

void kill_range(morvek_lineedit_t *ed, size_t from, size_t to) {
  if (to <= from) return;
  size_t n = to - from;
  // The whole range is deleted, but the kill buffer has a fixed size and keeps the first
  // MORVEK_LINEEDIT_KILL_MAX - 1 bytes of it.
  size_t keep = std::min<size_t>(n, MORVEK_LINEEDIT_KILL_MAX - 1);
  memcpy(ed->kill_buffer, ed->buffer + from, keep);
  ed->kill_buffer[keep] = '\0';
  ed->kill_length = keep;
  delete_at(ed, from, n);
  ed->cursor = from;
}

void forget_completion(morvek_lineedit_t *ed) {
  free(ed->completion_word);
  ed->completion_word = nullptr;
  // The match list is dropped without freeing it, because it comes from the completion callback;
  // the word is the editor's own copy.
  ed->completion_matches = nullptr;
  ed->completion_count = 0;
  ed->completion_presses = 0;
}

// ---- Layout -----------------------------------------------------------------------

struct walker {
  // Must be positive, since start() divides by it; fix_width replaces zero or negative widths by
  // 80.
  int width;
  int row = 0, col = 0;
  void start(int prompt_width) {
    row = prompt_width / width;
    col = prompt_width % width;
  }
  // Advances over the character at text[i]; returns its byte length.
  int step(const char *text, size_t len, size_t i) {
    if (text[i] == '\n') {
      row++;
      col = 0;
      return 1;
    }
    uint32_t cp = 0;
    int n = morvek_utf8_decode(text + i, len - i, &cp);
    if (n < 1) n = 1;
    int w = morvek_term_char_width(cp);
    if (w < 0) w = 1;
    // A column equal to the width is allowed: the row is full, and the next character is what
    // moves to a new row. At width 10 and column 9, a two-column character does not fit and starts
    // the next row, leaving column 2.
    if (col + w <= width) {
      col += w;
    } else {
      row++;
      col = w;
    }
    return n;
  }
};

int fix_width(int width) { return width > 0 ? width : 80; }

}  // namespace

// Counts screen columns and skips escape sequences, so styling a prompt does not shift the cursor.
// For ESC[1m, "> ", ESC[0m the result is 2.
int morvek_lineedit_text_width(const char *prompt) {
  if (!prompt) return 0;
  int w = 0;
  size_t len = strlen(prompt);
  for (size_t i = 0; i < len;) {
    if (prompt[i] == '\033') {
      if (i + 1 < len && prompt[i + 1] == '[') {
        i += 2;
        while (i < len && !((prompt[i] >= 'A' && prompt[i] <= 'Z') || (prompt[i] >= 'a' && prompt[i] <= 'z'))) i++;
        if (i < len) i++;
      } else {
        // An escape byte without "[" is taken as a two-byte sequence, or as one byte at the very
        // end, so the index does not pass the string.
        i += i + 1 < len ? 2 : 1;
      }
      continue;
    }
    uint32_t cp = 0;
    int n = morvek_utf8_decode(prompt + i, len - i, &cp);
    if (n < 1) n = 1;
    w += morvek_term_char_width(cp);
    i += static_cast<size_t>(n);
  }
  return w;
}

// Walks the text once from the column after the prompt. With prompt "> ", width 10 and ten
// letters, eight fill row 0 and two go to row 1: end_row is 1, end_col is 2 and rows is 2.
void morvek_lineedit_layout(const char *prompt, const char *text, size_t length, size_t cursor, int width,
                            morvek_lineedit_layout_t *o) {
  if (!o) return;
  walker w{fix_width(width)};
  w.start(morvek_lineedit_text_width(prompt));
  // -1 marks "cursor not met yet". A cursor at the end of the text is not met inside the loop and
  // takes the end position afterwards.
  o->cursor_row = o->cursor_col = -1;
  for (size_t i = 0; i < length;) {
    if (i == cursor) o->cursor_row = w.row, o->cursor_col = w.col;
    i += static_cast<size_t>(w.step(text, length, i));
  }
  o->end_row = w.row;
  o->end_col = w.col;
  if (o->cursor_row < 0) o->cursor_row = w.row, o->cursor_col = w.col;
  o->rows = w.row + 1;
}

size_t morvek_lineedit_row_start(const char *prompt, const char *text, size_t length, int width, int row) {
  walker w{fix_width(width)};
  w.start(morvek_lineedit_text_width(prompt));
  // Rows up to the one where the prompt ends have no text before them, so the text starts at
  // offset 0.
  if (row <= w.row) return 0;
  for (size_t i = 0; i < length;) {
    int before = w.row;
    size_t n = static_cast<size_t>(w.step(text, length, i));
    // The character that crosses into the row decides the offset. A newline still belongs to the
    // row above, so the row starts after it; a wrapped character is itself the first of the new
    // row. For "ab\ncd", row 1 starts at offset 3.
    if (w.row >= row && before < row) return text[i] == '\n' ? i + 1 : i;
    i += n;
  }
  return length;
}

size_t morvek_lineedit_offset_at(const char *prompt, const char *text, size_t length, int width, int row,
                                 int col) {
  // Finds the offset for a screen position, used when moving up and down. For "abc\nde" without a
  // prompt, row 0 and column 9 give offset 3, the end of that line, since no position there lies
  // further right.
  walker w{fix_width(width)};
  w.start(morvek_lineedit_text_width(prompt));
  // The position before byte i is (w.row, w.col): the last one on the row
  // whose column is at most col wins; the first one on the row otherwise.
  size_t best = length, first = length;
  bool found = false, seen = false;
  size_t i = 0;
  for (;;) {
    if (w.row == row) {
      if (!seen) first = i, seen = true;
      if (w.col > col) break;
      best = i;
      found = true;
    } else if (w.row > row) {
      break;
    }
    if (i >= length) break;
    i += static_cast<size_t>(w.step(text, length, i));
  }
  if (found) return best;
  // Reached when each position on the row lies right of the column, as with column 0 on the
  // prompt's row: the first position is taken. A row that does not exist gives the text length.
  return seen ? first : length;
}

int morvek_lineedit_decode_csi(const char *text) {
  // Inline text: the table needs no relocation at start-up.
  static const struct {
    char text[8];
    int key;
  } s_csi[] = {
      {"A", MORVEK_KEY_UP},          {"B", MORVEK_KEY_DOWN},          {"C", MORVEK_KEY_RIGHT},
      {"D", MORVEK_KEY_LEFT},        {"H", MORVEK_KEY_HOME},          {"F", MORVEK_KEY_END},
      {"3~", MORVEK_KEY_DELETE},     {"1~", MORVEK_KEY_HOME},         {"7~", MORVEK_KEY_HOME},
      {"4~", MORVEK_KEY_END},        {"8~", MORVEK_KEY_END},          {"1;5C", MORVEK_KEY_WORD_RIGHT},
      {"1;3C", MORVEK_KEY_WORD_RIGHT}, {"1;5D", MORVEK_KEY_WORD_LEFT}, {"1;3D", MORVEK_KEY_WORD_LEFT},
      {"200~", MORVEK_KEY_PASTE_START}, {"201~", MORVEK_KEY_PASTE_END}, {"Z", MORVEK_KEY_SHIFT_TAB},
  };
  // The argument is what follows ESC [, without those two bytes. Zero means an unknown sequence,
  // which the dispatcher ignores.
  if (!text) return 0;
  for (const auto &row : s_csi)
    if (strcmp(text, row.text) == 0) return row.key;
  size_t len = strlen(text);
  if (len < 2 || text[len - 1] != 'u') return 0;
  // Keyboard-protocol form: key[;modifier]u.
  const char *p = text;
  // An absent modifier counts as 1, which means no modifier in this protocol; 2 is Shift and 3 is
  // Alt. "13;3u" therefore parses as key 13 and modifier 3, Alt+Enter, and inserts a newline.
  long key = 0, mod = 1;
  if (!(*p >= '0' && *p <= '9')) return 0;
  while (*p >= '0' && *p <= '9') key = key * 10 + (*p++ - '0');
  if (*p == ';') {
    p++;
    mod = 0;
    while (*p >= '0' && *p <= '9') mod = mod * 10 + (*p++ - '0');
  }
  if (*p != 'u' || p[1] != '\0') return 0;
  if (key == 9 && mod == 2) return MORVEK_KEY_SHIFT_TAB;
  if (key == 13 && mod == 3) return MORVEK_KEY_NEWLINE;
  // Modifier 0 arises from an empty field, as in "27;u", and is treated like no modifier.
  if (key == 27 && (mod == 0 || mod == 1)) return 27;
  return 0;
}

// ---- Life cycle --------------------------------------------------------------------

morvek_lineedit_t *morvek_lineedit_new(const char *history_path) {
  // Zeroed memory is a valid empty editor apart from the two -1 values set below. The text buffer
  // is not allocated until ensure() first needs it.
  auto *ed = static_cast<morvek_lineedit_t *>(calloc(1, sizeof(morvek_lineedit_t)));
  if (!ed) return nullptr;
  std::string path;
  if (history_path) {
    path = history_path;
  } else {
    const char *home = getenv("HOME");
    path = std::string(home && *home ? home : "/tmp") + "/.local/share/morvek/history";
  }
  ed->history_path = strdup(path.c_str());
  if (!ed->history_path) {
    free(ed);
    return nullptr;
  }
  // -1 stands for the live line, while 0 is the newest history entry. Likewise an input_fd of -1
  // means there is no second descriptor.
  ed->history_index = -1;
  ed->input_fd = -1;
  ed->interactive = morvek_term_isatty(0) ? 1 : 0;
  if (ed->interactive) {
    morvek_term_bracketed_paste_on(stdout);
    flush();
  }
  // The editor's address is registered as listener data, so it must stay in place until
  // morvek_lineedit_free removes the listener.
  morvek_term_add_resize_listener(&s_listener, ed);
  return ed;
}

void morvek_lineedit_restore_modes(morvek_lineedit_t *ed) {
  if (!ed || !ed->interactive) return;
  morvek_term_bracketed_paste_on(stdout);
  flush();
}

void morvek_lineedit_free(morvek_lineedit_t *ed) {
  if (!ed) return;
  // Unregistering comes first, so a resize cannot write its flag into an editor that is being
  // freed.
  morvek_term_remove_resize_listener(&s_listener, ed);
  if (ed->interactive) {
    morvek_term_bracketed_paste_off(stdout);
    flush();
  }
  free(ed->buffer);
  free(ed->stash);
  for (int i = 0; i < ed->history_count; i++) free(ed->history[i]);
  free(ed->history);
  free(ed->history_path);
  free(ed->hint);
  free(ed->completion_word);
  free(ed);
}

void morvek_lineedit_set_session(morvek_lineedit_t *ed, morvek_session_t *session) {
  if (ed) ed->session = session;
}
void morvek_lineedit_set_completion(morvek_lineedit_t *ed, morvek_lineedit_complete_fn fn, void *user_data) {
  if (!ed) return;
  ed->complete_fn = fn;
  ed->complete_data = user_data;
}
void morvek_lineedit_set_mode_ptr(morvek_lineedit_t *ed, int *mode) {
  if (ed) ed->mode = mode;
}
// The pointer is kept, not the value. It must stay valid while reads run, which both test it and
// set it.
void morvek_lineedit_set_cancel_flag(morvek_lineedit_t *ed, int *flag) {
  if (ed) ed->cancel_flag = flag;
}
void morvek_lineedit_set_redraw_hook(morvek_lineedit_t *ed, morvek_lineedit_redraw_fn fn, void *user_data) {
  if (!ed) return;
  ed->redraw_hook = fn;
  ed->redraw_data = user_data;
}
void morvek_lineedit_set_input_fd(morvek_lineedit_t *ed, int fd) {
  if (ed) ed->input_fd = fd;
}
void morvek_lineedit_mark_resized(morvek_lineedit_t *ed) {
  if (ed) set_resize(ed, 1);
}

// ---- Hint ---------------------------------------------------------------------------

void morvek_lineedit_set_hint(morvek_lineedit_t *ed, const char *text) {
  if (!ed) return;
  // The old hint is freed before the new one is copied, so text must not be the pointer that
  // morvek_lineedit_hint returned.
  free(ed->hint);
  ed->hint = text ? strdup(text) : nullptr;
  ed->hint_hidden = 0;
}
const char *morvek_lineedit_hint(const morvek_lineedit_t *ed) { return ed ? ed->hint : nullptr; }
const char *morvek_lineedit_get_hint(const morvek_lineedit_t *ed) { return morvek_lineedit_hint(ed); }
const char *morvek_lineedit_visible_hint(const morvek_lineedit_t *ed) {
  if (!ed || !ed->hint || ed->hint_hidden || !ed->hint[0]) return nullptr;
  return ed->hint;
}
void morvek_lineedit_clear_hint(morvek_lineedit_t *ed) {
  if (!ed) return;
  free(ed->hint);
  ed->hint = nullptr;
  ed->hint_hidden = 0;
}
void morvek_lineedit_drop_hint(morvek_lineedit_t *ed) { morvek_lineedit_clear_hint(ed); }
// Returns 1 when the hint became text, 0 when there was none to take and -1 when memory ran out.
// Key handlers compare with 1, so on the other results Right moves and Tab completes.
int morvek_lineedit_accept_hint(morvek_lineedit_t *ed) {
  if (!ed || ed->cursor != ed->length) return 0;
  const char *h = morvek_lineedit_visible_hint(ed);
  if (!h) return 0;
  // The insertion hides the hint but does not free it, so h stays readable until the clear below.
  if (insert_at(ed, ed->length, h, strlen(h)) != 0) return -1;
  ed->cursor = ed->length;
  morvek_lineedit_clear_hint(ed);
  return 1;
}
int morvek_lineedit_take_hint(morvek_lineedit_t *ed) { return morvek_lineedit_accept_hint(ed); }
int morvek_lineedit_prompt_width(const morvek_lineedit_t *ed) { return ed ? ed->prompt_width : 0; }

// ---- Direct editing ----------------------------------------------------------------

const char *morvek_lineedit_contents(const morvek_lineedit_t *ed, size_t *length, size_t *cursor) {
  if (length) *length = ed ? ed->length : 0;
  if (cursor) *cursor = ed ? ed->cursor : 0;
  // Callers get an empty string rather than null. A pointer to the real buffer holds until the
  // next edit, which may reallocate it.
  if (!ed || !ed->buffer) return "";
  return ed->buffer;
}

// Forgets the text, the saved live line and what is on screen, but keeps the allocations, history,
// kill buffer and hint. With rows_drawn at 0 the next render starts at the cursor and erases
// nothing.
void morvek_lineedit_reset(morvek_lineedit_t *ed) {
  if (!ed) return;
  ed->length = 0;
  ed->cursor = 0;
  if (ed->buffer) ed->buffer[0] = '\0';
  ed->stash_length = 0;
  if (ed->stash) ed->stash[0] = '\0';
  ed->history_index = -1;
  ed->rows_drawn = 0;
  ed->cursor_row = 0;
  ed->prompt_width = 0;
  ed->redraw_pending = 0;
  ed->paste_mode = 0;
  ed->continuation = 0;
  text_changed(ed);
}

// Does not draw, so several insertions can be made before one redraw.
int morvek_lineedit_insert(morvek_lineedit_t *ed, const char *text) {
  if (!ed || !text) return 0;
  size_t n = strlen(text);
  if (insert_at(ed, ed->cursor, text, n) != 0) return -1;
  ed->cursor += n;
  return 0;
}

void morvek_lineedit_backspace(morvek_lineedit_t *ed) {
  if (!ed || ed->cursor == 0) return;
  size_t p = prev_char(ed, ed->cursor);
  delete_at(ed, p, ed->cursor - p);
  ed->cursor = p;
}

// ---- Terminal geometry ---------------------------------------------------------------

static int term_width(const morvek_lineedit_t *ed) {
  morvek_term_width();  // re-reads the window size
  // The fresh size is stored in the session before the per-session width is read back, otherwise
  // the layout could use the width from before a resize.
  if (ed->session) morvek_term_save_state(ed->session);
  return fix_width(morvek_term_width_of(ed->session));
}

static int term_height(const morvek_lineedit_t *ed) {
  morvek_term_height();
  if (ed->session) morvek_term_save_state(ed->session);
  return morvek_term_height_of(ed->session);
}

static const char *prompt_of(const morvek_lineedit_t *ed) { return ed->current_prompt ? ed->current_prompt : ""; }

// ---- Rendering ----------------------------------------------------------------------------

static void render(morvek_lineedit_t *ed) {
  if (!ed->buffer && !ensure(ed, 0)) return;
  // With a redraw hook the rows below the scrolling region belong to someone else, so the input
  // may fill just the region; without one it may fill the screen.
  int rows = ed->redraw_hook ? morvek_term_scroll_bottom_of(ed->session) : morvek_term_height_of(ed->session);
  if (rows < 1) rows = 1;
  int width = term_width(ed);
  const char *prompt = prompt_of(ed);
  std::string o;
  o.reserve(ed->length + 256);
  // Erases the previous drawing by relative moves from where the last render left the cursor. With
  // three rows drawn and the cursor on row 1 it goes up one, clears three rows downwards and
  // returns up two, to the first row.
  if (ed->rows_drawn > 0) {
    o += '\r';
    int up = std::min(ed->cursor_row, rows - 1);
    if (up > 0) o += csi(up, 'A');
    o += "\033[2K";
    for (int i = 1; i < ed->rows_drawn; i++) o += "\033[B\033[2K";
    if (ed->rows_drawn > 1) o += csi(ed->rows_drawn - 1, 'A');
    for (int i = ed->rows_drawn - 1; i < up; i++) o += "\033[B\033[2K";
  }
  morvek_lineedit_layout_t l;
  morvek_lineedit_layout(prompt, ed->buffer, ed->length, ed->cursor, width, &l);
  const char *hint = morvek_lineedit_visible_hint(ed);
  int last_row = l.end_row;
  // The hint is measured from the end of the text, so the rows it wraps onto are counted and
  // erased by the next render too.
  if (hint) {
    walker w{width};
    w.row = l.end_row;
    w.col = l.end_col;
    size_t hl = strlen(hint);
    for (size_t i = 0; i < hl;) i += static_cast<size_t>(w.step(hint, hl, i));
    last_row = w.row;
  }
  ed->prompt_width = morvek_lineedit_text_width(prompt);
  ed->screen_rows = rows;
  int total = last_row + 1;
  int col = l.cursor_col;
  // If text and hint fit, everything is drawn and the cursor moved up from the last row to its
  // own. Otherwise just a window of rows around the cursor is drawn, without the hint.
  if (total <= rows) {
    o += prompt;
    o.append(ed->buffer, ed->length);
    if (hint) {
      o += morvek_term_style_bright_fg(0).text;
      o += hint;
      o += morvek_term_style_reset();
    }
    ed->rows_drawn = total;
    ed->cursor_row = l.cursor_row;
    if (last_row > l.cursor_row) o += csi(last_row - l.cursor_row, 'A');
  } else {
    // The window ends at the cursor's row unless it would start above row 0. With 10 rows and the
    // cursor on row 20, first is 11 and rows 11 to 20 are shown.
    int first = std::max(0, l.cursor_row - rows + 1);
    size_t from = morvek_lineedit_row_start(prompt, ed->buffer, ed->length, width, first);
    size_t to = morvek_lineedit_row_start(prompt, ed->buffer, ed->length, width, first + rows);
    if (first + rows > l.end_row) to = ed->length;
    // A newline at the end of the window is left out, because printing it would scroll the
    // terminal by one row and spoil the relative moves.
    if (to > from && to <= ed->length && to < ed->length && ed->buffer[to - 1] == '\n') to--;
    if (first == 0) o += prompt;
    o.append(ed->buffer + from, to - from);
    int shown = std::min(rows, l.end_row - first + 1);
    ed->rows_drawn = shown;
    // Stored relative to the window, not the whole text, since the next erase moves up by this
    // many screen rows.
    ed->cursor_row = l.cursor_row - first;
    if (shown - 1 > ed->cursor_row) o += csi(shown - 1 - ed->cursor_row, 'A');
  }
  o += '\r';
  // Columns count from 0 in the layout and from 1 in the terminal sequence; column 0 is already
  // reached by the carriage return.
  if (col > 0) o += csi(col + 1, 'G');
  out(o);
  flush();
}

// ---- Waiting for a key -------------------------------------------------------------------

static void note_footer_resize(morvek_lineedit_t *ed) {
  // Turns the footer's resize flag into the editor's own, so either source ends the wait. The
  // footer's flag is left set here; resize_step takes it.
  if (morvek_footer_resize_flag() && !get_resize(ed)) {
    set_resize(ed, 1);
    ed->resized_while_waiting = 1;
  }
}

static int wait_result(morvek_lineedit_t *ed) {
  if (get_resize(ed)) return -1;
  // The flag is looked at after a signal or a poll timeout, so setting it does not by itself
  // interrupt a blocked read.
  if (ed->cancel_flag && *ed->cancel_flag) return -1;
  return 1;  // keep waiting
}

// 1 with a byte in *c; 0 end of input; -1 resize or cancellation; other
// negatives a read error.
static int read_key_byte(morvek_lineedit_t *ed, unsigned char *c, bool second_fd) {
  int fd2 = second_fd ? ed->input_fd : -1;
  for (;;) {
    // With stdin alone a blocking read is enough, because a window-size signal interrupts it with
    // EINTR. This branch is also where the loop ends up once the second descriptor has gone.
    if (fd2 < 0) {
      ssize_t r = read(0, c, 1);
      if (r == 1) return 1;
      if (r == 0) return 0;
      if (errno != EINTR) return -errno;
      morvek_term_poll_resize();
      note_footer_resize(ed);
      if (wait_result(ed) < 0) return -1;
      continue;
    }
    struct pollfd p[2] = {{0, POLLIN, 0}, {fd2, POLLIN, 0}};
    // The 500 ms limit lets the pump hook run and the resize and cancel flags be noticed twice a
    // second while no key arrives.
    int k = poll(p, 2, 500);
    if (k < 0) {
      if (errno != EINTR) return -errno;
      morvek_term_poll_resize();
      note_footer_resize(ed);
      if (wait_result(ed) < 0) return -1;
      continue;
    }
    if (k == 0) {
      note_footer_resize(ed);
      morvek_keys_call_pump_hook();
      if (wait_result(ed) < 0) return -1;
      continue;
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(fd2, c, 1);
      if (r == 1) {
        // No terminal driver turns Ctrl-C from this descriptor into a signal, so byte 3 is handled
        // here as a cancellation.
        if (*c == 3) {
          if (ed->cancel_flag) *ed->cancel_flag = 1;
          return -1;
        }
        return 1;
      }
      // End of input on the second descriptor just drops it; the read goes on with stdin. End of
      // input on stdin is what ends the read.
      if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) fd2 = -1;  // the mirror went away
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = read(0, c, 1);
      if (r == 1) return 1;
      if (r == 0) return 0;
      if (errno != EINTR && errno != EAGAIN) return -errno;
    }
  }
}

// The next byte within ms milliseconds (the second descriptor preferred).
static bool read_timed(morvek_lineedit_t *ed, unsigned char *c, int ms) {
  struct pollfd p[2] = {{0, POLLIN, 0}, {ed->input_fd, POLLIN, 0}};
  int n = ed->input_fd >= 0 ? 2 : 1;
  int k;
  // A signal restarts the wait with the full time, so the total can exceed ms.
  do k = poll(p, static_cast<nfds_t>(n), ms);
  while (k < 0 && errno == EINTR);
  if (k <= 0) return false;
  if (n == 2 && (p[1].revents & POLLIN) && read(ed->input_fd, c, 1) == 1) return true;
  if (p[0].revents & (POLLIN | POLLHUP)) return read(0, c, 1) == 1;
  return false;
}

static int decode_escape(morvek_lineedit_t *ed) {
  unsigned char c;
  // A lone Escape and the start of a sequence begin with the same byte. If nothing follows within
  // 100 ms it was the key itself.
  if (!read_timed(ed, &c, 100)) return MORVEK_KEY_ESC;
  switch (c) {
    case '\r':
    // Escape followed by Enter is how many terminals send Alt+Enter; it inserts a newline instead
    // of submitting.
    case '\n': return MORVEK_KEY_NEWLINE;
    case 'b': return MORVEK_KEY_WORD_LEFT;
    case 'f': return MORVEK_KEY_WORD_RIGHT;
    case 'd': return MORVEK_KEY_DELETE_WORD;
    case 'O': {
      if (!read_timed(ed, &c, 100)) return 0;
      switch (c) {
        case 'A': return MORVEK_KEY_UP;
        case 'B': return MORVEK_KEY_DOWN;
        case 'C': return MORVEK_KEY_RIGHT;
        case 'D': return MORVEK_KEY_LEFT;
        case 'H': return MORVEK_KEY_HOME;
        case 'F': return MORVEK_KEY_END;
        default: return 0;
      }
    }
    case '[': {
      char params[17];
      int n = 0;
      // Collects up to and including the final byte, which lies in 0x40 to 0x7E. For ESC [ 3 ~ the
      // string is "3~", the Delete key. A sequence that stops half way is looked up as it is and
      // normally yields 0.
      while (n < 15 && read_timed(ed, &c, 100)) {
        params[n++] = static_cast<char>(c);
        if (c >= 0x40 && c <= 0x7E) break;
      }
      params[n] = '\0';
      return morvek_lineedit_decode_csi(params);
    }
    default: return 0;
  }
}

// ---- History movement, completion, mode cycling, search ----------------------------------

static void history_move(morvek_lineedit_t *ed, int d) {
  // d is +1 for an older entry and -1 for a newer one. Going newer from index 0 gives -1, which
  // brings back the stashed live line.
  int before = ed->history_index;
  int idx = before + d;
  if (idx < 0) idx = -1;
  // Also covers an empty history, where moving older gives 0 >= 0; nothing is stashed or redrawn.
  if (idx >= ed->history_count) return;
  if (before == -1 && d < 0) return;  // already on the live line
  if (before == -1 && d > 0) {
    // The live line is saved on leaving it. Edits made to a recalled entry are not saved and
    // disappear with the next move.
    char *s = static_cast<char *>(realloc(ed->stash, ed->length + 1));
    if (!s) return;
    ed->stash = s;
    memcpy(ed->stash, ed->buffer ? ed->buffer : "", ed->length);
    ed->stash[ed->length] = '\0';
    ed->stash_length = ed->length;
    ed->stash_capacity = ed->length + 1;
    ed->history_index = 0;
  } else {
    ed->history_index = idx;
  }
  if (ed->history_index < 0) {
    set_text(ed, ed->stash ? ed->stash : "", ed->stash_length);
  } else {
    // History is stored oldest first while the index counts from the newest. With three entries,
    // index 0 reads slot 2 and index 1 reads slot 1.
    const char *e = ed->history[ed->history_count - 1 - ed->history_index];
    set_text(ed, e, strlen(e));
  }
  ed->cursor = ed->length;
  render(ed);
}

static void leave_continuation(morvek_lineedit_t *ed) {
  ed->continuation = 0;
  ed->current_prompt = ed->caller_prompt;
}

static void vertical(morvek_lineedit_t *ed, int d) {
  // d > 0 is up. The cursor moves between screen rows, wrapped ones included, as long as there is
  // one in that direction; beyond the first or last row, or with no text, the key walks the
  // history.
  if (ed->length > 0) {
    int width = term_width(ed);
    morvek_lineedit_layout_t l;
    morvek_lineedit_layout(prompt_of(ed), ed->buffer, ed->length, ed->cursor, width, &l);
    int target = l.cursor_row + (d > 0 ? -1 : 1);
    if ((d > 0 && l.cursor_row > 0) || (d < 0 && l.cursor_row < l.end_row)) {
      int pw = morvek_lineedit_text_width(prompt_of(ed));
      int col = l.cursor_col;
      // Row 0 holds the prompt, so columns are shifted to keep the place within the text. With a
      // prompt of width 2, going up from column 3 aims at column 5, and going down from 5 aims at
      // 3.
      if (target == 0) col += pw;
      if (l.cursor_row == 0) col = std::max(0, col - pw);
      ed->cursor = morvek_lineedit_offset_at(prompt_of(ed), ed->buffer, ed->length, width, target, col);
      render(ed);
      return;
    }
  }
  // A recalled entry starts afresh, so the continuation prompt is replaced by the caller's and the
  // hint is dropped.
  leave_continuation(ed);
  morvek_lineedit_clear_hint(ed);
  history_move(ed, d);
}

static void show_matches(morvek_lineedit_t *ed) {
  std::string o = "\n";
  if (ed->completion_count < 6) {
    for (int i = 0; i < ed->completion_count; i++) o += std::string("  ") + ed->completion_matches[i] + "\n";
  } else {
    o += "  " + std::to_string(ed->completion_count) + " matches\n";
  }
  out(o);
  // The old drawing stays on screen above the list. Setting this to 0 makes render draw a new copy
  // below instead of erasing upwards through the list.
  ed->rows_drawn = 0;
  render(ed);
}

// The text is cut at start before the insertion, so the replacement covers everything from there
// to the end.
static void replace_word(morvek_lineedit_t *ed, size_t start, const char *with, size_t n) {
  ed->length = start;
  ed->buffer[start] = '\0';
  if (insert_at(ed, start, with, n) != 0) return;
  ed->cursor = start + n;
}

static void complete(morvek_lineedit_t *ed) {
  if (!ed->complete_fn) {
    morvek_lineedit_clear_hint(ed);
    return;
  }
  if (!ed->buffer && !ensure(ed, 0)) return;
  size_t ls = line_start(ed, ed->cursor);
  size_t p = ed->cursor;
  while (p > ls && is_space(ed->buffer[p - 1])) p--;
  while (p > ls && !is_space(ed->buffer[p - 1]) && ed->buffer[p - 1] != '\n') p--;
  std::string word(ed->buffer + p, ed->length - p);
  // The callback is asked again when the word differs from the last one; pressing Tab on the same
  // word reuses the list. The list must therefore stay valid until the next query.
  if (!ed->completion_word || word != ed->completion_word) {
    free(ed->completion_word);
    ed->completion_word = strdup(word.c_str());
    if (!ed->completion_word) return;
    ed->completion_presses = 0;
    char **matches = nullptr;
    ed->complete_fn(ed->buffer, ed->cursor, ed->completion_word, &matches, ed->complete_data);
    ed->completion_matches = matches;
    // The list ends with a null pointer. An empty result is remembered along with the word, so
    // further presses on it return at once.
    ed->completion_count = 0;
    while (matches && matches[ed->completion_count]) ed->completion_count++;
    if (ed->completion_count == 0) return;
  }
  if (ed->completion_count == 0) return;
  ed->completion_presses++;
  if (ed->completion_count == 1) {
    replace_word(ed, p, ed->completion_matches[0], strlen(ed->completion_matches[0]));
    render(ed);
    return;
  }
  // The first press extends the word by what all matches share. For "re" with "reset" and "resume"
  // the shared prefix is "res", longer than the word, so it is inserted; the next press finds
  // nothing to add and shows the matches.
  if (ed->completion_presses == 1) {
    size_t lcp = strlen(ed->completion_matches[0]);
    for (int i = 1; i < ed->completion_count; i++) {
      size_t k = 0;
      while (k < lcp && ed->completion_matches[i][k] == ed->completion_matches[0][k]) k++;
      lcp = k;
    }
    if (lcp > word.size()) {
      replace_word(ed, p, ed->completion_matches[0], lcp);
      render(ed);
      return;
    }
  }
  show_matches(ed);
}

static void shift_tab(morvek_lineedit_t *ed) {
  // The cycle is ASK (0), BYPASS (3), PLAN (4) and back to ASK; any other value goes to PLAN. The
  // integer belongs to the caller and is changed in place.
  if (!ed->mode) return;
  const char *label;
  if (*ed->mode == 4) {
    *ed->mode = 0;
    label = "ASK";
  } else if (*ed->mode == 0) {
    *ed->mode = 3;
    label = "BYPASS";
  } else {
    *ed->mode = 4;
    label = "PLAN";
  }
  morvek_term_printf(stderr, " %s[%s]%s", morvek_term_style_dim(), label, morvek_term_style_reset());
  morvek_term_flush(stderr);
  sleep(1);
  // The label overwrote the current row for a second. Clearing that row and staying on it lets
  // render find the earlier drawing by its relative moves.
  morvek_term_puts(stderr, "\r\033[K");
  morvek_term_flush(stderr);
  render(ed);
  if (ed->redraw_hook) ed->redraw_hook(ed->redraw_data);
}

// Searches from the newest entry backwards, skipping `skip` entries.
static int search_from(morvek_lineedit_t *ed, const char *query, int skip) {
  // Returns the distance from the newest entry, so a caller continues the search with that value
  // plus one. An empty query matches the first entry looked at.
  for (int i = skip; i < ed->history_count; i++) {
    const char *e = ed->history[ed->history_count - 1 - i];
    if (strstr(e, query)) {
      set_text(ed, e, strlen(e));
      return i;
    }
  }
  return -1;
}

static void reverse_search(morvek_lineedit_t *ed) {
  // Copied because each hit overwrites the edit buffer; Ctrl-G and Escape put this copy back.
  std::string saved(ed->buffer ? ed->buffer : "", ed->length);
  char query[MORVEK_LINEEDIT_QUERY_MAX] = "";
  size_t ql = 0;
  int match = -1;
  const char *normal = ed->current_prompt;
  char prompt[576];
  auto finish = [&] {
    // current_prompt points at a local array during the search, so each way out has to go through
    // here before that array is gone.
    ed->current_prompt = normal;
    render(ed);
  };
  for (;;) {
    snprintf(prompt, sizeof prompt, "(reverse-i-search `%s'): ", query);
    ed->current_prompt = prompt;
    render(ed);
    unsigned char c;
    // The second descriptor is left out, so a search is driven by stdin alone.
    int r = read_key_byte(ed, &c, false);
    // End of input, a resize or a cancellation leaves the search with the found text still in the
    // line; a pending resize is then handled by the read loop.
    if (r < 1) return finish();
    if (c == 7 || c == 27) {
      set_text(ed, saved.data(), saved.size());
      return finish();
    }
    auto run = [&](int skip) {
      int hit = ql == 0 && skip == 0 ? (ed->history_count > 0 ? search_from(ed, "", 0) : -1)
                                     : search_from(ed, query, skip);
      if (hit >= 0) {
        match = hit;
      } else {
        bell();
        if (ql > 0) query[--ql] = '\0';
      }
    };
    if (c == 8 || c == 127) {
      if (ql > 0) query[--ql] = '\0';
      run(0);
    } else if (c == 18) {
      // Ctrl-R continues with the next older entry. Before a first hit match is -1, so the search
      // starts at the newest one.
      run(match + 1);
    } else if (c >= 32) {
      if (ql + 1 < sizeof query) {
        query[ql++] = static_cast<char>(c);
        query[ql] = '\0';
      }
      run(0);
    } else {
      // Other control keys, Enter among them, just end the search and keep the match in the line.
      // It takes another Enter to submit it.
      return finish();
    }
  }
}

// ---- Resize ----------------------------------------------------------------------------

static void erase_drawing(morvek_lineedit_t *ed) {
  // Leaves the cursor on the first erased row. rows_drawn is not changed here; the caller resets
  // it.
  if (ed->rows_drawn <= 0) return;
  std::string o = "\r";
  if (ed->cursor_row > 0) o += csi(ed->cursor_row, 'A');
  o += "\033[2K";
  for (int i = 1; i < ed->rows_drawn; i++) o += "\033[B\033[2K";
  if (ed->rows_drawn > 1) o += csi(ed->rows_drawn - 1, 'A');
  out(o);
}

static void resize_step(morvek_lineedit_t *ed) {
  // Cleared before the size is read, so a resize that arrives during the work sets it again and
  // gets a step of its own.
  set_resize(ed, 0);
  // The footer's flag is consumed here (relayout when it is shown), so a
  // flag nobody else clears cannot end every later wait at once.
  if (morvek_footer_take_resize_flag()) morvek_footer_refresh();
  bool during_wait = ed->resized_while_waiting;
  ed->resized_while_waiting = 0;
  int old = ed->last_height;
  int h = term_height(ed);
  ed->last_height = h;
  // A last height of 0 means none was recorded yet, and such a first reading does not count as
  // shrinking.
  bool shrank = old > 0 && h < old;
  if (shrank && h >= 3 && ed->redraw_hook) {
    // The erase needs the old row count, so that is reset afterwards. Render then draws from the
    // bottom of the scrolling region, where the cursor is placed below, without moving up.
    erase_drawing(ed);
    ed->rows_drawn = 0;
    ed->redraw_hook(ed->redraw_data);
    morvek_term_cursor_move(stdout, morvek_term_scroll_bottom_of(ed->session), 1);
    flush();
    morvek_footer_invalidate();
    ed->redraw_hook(ed->redraw_data);
  } else if (shrank && ed->redraw_hook) {
    // After a resize noticed while waiting, the old drawing's place is not relied on, so render
    // starts anew at the cursor instead of erasing upwards.
    if (during_wait) ed->rows_drawn = 0;
    ed->redraw_hook(ed->redraw_data);
  } else if (shrank) {
    if (during_wait) ed->rows_drawn = 0;
  } else {
    if (during_wait) ed->rows_drawn = 0;
    if (ed->redraw_hook) ed->redraw_hook(ed->redraw_data);
  }
  render(ed);
}

// ---- Key dispatcher ----------------------------------------------------------------------

static int dispatch(morvek_lineedit_t *ed, int key) {
  if (!ed->buffer && !ensure(ed, 0)) return MORVEK_LINEEDIT_CONTINUE;
  if (ed->paste_mode) {
    // Within a paste, control bytes such as Tab or Ctrl-D are text, not commands. The end marker
    // brings the single redraw.
    if (key == MORVEK_KEY_PASTE_END) {
      ed->paste_mode = 0;
      render(ed);
    } else if (key > 0 && key < 256 && key != 27) {
      // 0 stands for an escape sequence the decoder did not know (or a NUL),
      // 27 for the protocol's Escape key: neither belongs in the text.
      char b = key == '\r' ? '\n' : static_cast<char>(key);
      if (insert_at(ed, ed->cursor, &b, 1) == 0) ed->cursor++;
    }
    return MORVEK_LINEEDIT_CONTINUE;
  }
  if ((key >= 32 && key <= 126) || (key >= 128 && key <= 255)) {
    char b = static_cast<char>(key);
    if (insert_at(ed, ed->cursor, &b, 1) != 0) return MORVEK_LINEEDIT_CONTINUE;
    ed->cursor++;
    forget_completion(ed);
    if (key >= 128) {
      // Bytes of a multi-byte character arrive one at a time. This goes back to the character's
      // first byte, at most four bytes in all, and draws once it is complete: for "é" the byte C3
      // waits, and A9 makes the decoded length 2 equal to cursor - s.
      size_t s = ed->cursor - 1;
      while (s > 0 && cont(static_cast<unsigned char>(ed->buffer[s])) && ed->cursor - s < 4) s--;
      int n = morvek_utf8_decode(ed->buffer + s, ed->cursor - s, nullptr);
      if (n < 2 || static_cast<size_t>(n) != ed->cursor - s) {
        ed->redraw_pending = 1;
        return MORVEK_LINEEDIT_CONTINUE;
      }
    }
    render(ed);
    return MORVEK_LINEEDIT_CONTINUE;
  }
  switch (key) {
    case 1:
    case MORVEK_KEY_HOME: ed->cursor = line_start(ed, ed->cursor); break;
    case 5:
    case MORVEK_KEY_END: ed->cursor = line_end(ed, ed->cursor); break;
    case 2:
    case MORVEK_KEY_LEFT: ed->cursor = prev_char(ed, ed->cursor); break;
    case 6: ed->cursor = next_char(ed, ed->cursor); break;
    case MORVEK_KEY_RIGHT:
      if (morvek_lineedit_accept_hint(ed) != 1) ed->cursor = next_char(ed, ed->cursor);
      break;
    case 4:
      // Ctrl-D ends the read on an empty line and deletes the character under the cursor
      // otherwise.
      if (ed->length == 0) return MORVEK_LINEEDIT_ABORT;
      delete_at(ed, ed->cursor, next_char(ed, ed->cursor) - ed->cursor);
      break;
    case MORVEK_KEY_DELETE: delete_at(ed, ed->cursor, next_char(ed, ed->cursor) - ed->cursor); break;
    case 8:
    case 127: morvek_lineedit_backspace(ed); break;
    case 9:
      // A visible hint takes precedence over completion.
      if (morvek_lineedit_accept_hint(ed) == 1) break;
      complete(ed);
      return MORVEK_LINEEDIT_CONTINUE;
    case 10:
    case 13:
      // A backslash right before the cursor at the end of the text continues the input. It is
      // overwritten by a newline, so "ab\" becomes "ab" plus a newline with the same length and
      // cursor.
      if (ed->cursor == ed->length && ed->length > 0 && ed->buffer[ed->length - 1] == '\\') {
        ed->buffer[ed->length - 1] = '\n';
        ed->continuation = 1;
        ed->current_prompt = "  > ";
        break;
      }
      // Moving to the end and dropping the hint before the last render puts the newline below the
      // whole input and leaves no hint on screen.
      ed->cursor = ed->length;
      morvek_lineedit_clear_hint(ed);
      render(ed);
      out("\n");
      flush();
      return MORVEK_LINEEDIT_ACCEPT;
    case 11: {
      size_t e = line_end(ed, ed->cursor);
      if (e == ed->cursor && e < ed->length) e++;  // on a newline: kill it
      kill_range(ed, ed->cursor, e);
      break;
    }
    case 21: kill_range(ed, line_start(ed, ed->cursor), ed->cursor); break;
    case 23: {
      size_t p = ed->cursor;
      while (p > 0 && is_space(ed->buffer[p - 1])) p--;
      while (p > 0 && !is_space(ed->buffer[p - 1]) && ed->buffer[p - 1] != '\n') p--;
      kill_range(ed, p, ed->cursor);
      break;
    }
    case MORVEK_KEY_DELETE_WORD: {
      size_t p = ed->cursor;
      while (p < ed->length && is_space(ed->buffer[p])) p++;
      while (p < ed->length && !is_space(ed->buffer[p]) && ed->buffer[p] != '\n') p++;
      kill_range(ed, ed->cursor, p);
      break;
    }
    case 25:
      if (ed->kill_length > 0 && insert_at(ed, ed->cursor, ed->kill_buffer, ed->kill_length) == 0)
        ed->cursor += ed->kill_length;
      break;
    case MORVEK_KEY_WORD_LEFT: {
      size_t p = ed->cursor;
      while (p > 0 && is_space(ed->buffer[p - 1])) p--;
      while (p > 0 && !is_space(ed->buffer[p - 1]) && ed->buffer[p - 1] != '\n') p--;
      ed->cursor = p;
      break;
    }
    case MORVEK_KEY_WORD_RIGHT: {
      size_t p = ed->cursor;
      while (p < ed->length && is_space(ed->buffer[p])) p++;
      while (p < ed->length && !is_space(ed->buffer[p]) && ed->buffer[p] != '\n') p++;
      ed->cursor = p;
      break;
    }
    case MORVEK_KEY_NEWLINE:
      if (insert_at(ed, ed->cursor, "\n", 1) == 0) ed->cursor++;
      break;
    case 12:
      out("\033[1;1H\033[2J");
      // The cleared screen holds no drawing, and the cursor is at the top; a stale count would
      // make render erase rows that are not there.
      ed->rows_drawn = 0;
      if (ed->redraw_hook) ed->redraw_hook(ed->redraw_data);
      break;
    case MORVEK_KEY_UP:
    case 16: vertical(ed, +1); return MORVEK_LINEEDIT_CONTINUE;
    case MORVEK_KEY_DOWN:
    case 14: vertical(ed, -1); return MORVEK_LINEEDIT_CONTINUE;
    case 15:
      if (ed->length != 0) {
        bell();
        return MORVEK_LINEEDIT_CONTINUE;
      }
      morvek_lineedit_clear_hint(ed);
      // On an empty line this submits "/last" as though it had been typed; with text present the
      // key just rings the bell, so nothing is overwritten.
      set_text(ed, "/last", 5);
      return MORVEK_LINEEDIT_ACCEPT;
    // The search runs in the callers, morvek_lineedit_read and morvek_lineedit_feed_key, which act
    // on this result.
    case 18: morvek_lineedit_clear_hint(ed); return MORVEK_LINEEDIT_SEARCH;
    case MORVEK_KEY_SHIFT_TAB: shift_tab(ed); return MORVEK_LINEEDIT_CONTINUE;
    case MORVEK_KEY_PASTE_START: ed->paste_mode = 1; return MORVEK_LINEEDIT_CONTINUE;
    case MORVEK_KEY_ESC:
      if (ed->length == 0) {
        bell();
        return MORVEK_LINEEDIT_CONTINUE;
      }
      ed->length = 0;
      ed->cursor = 0;
      ed->buffer[0] = '\0';
      morvek_lineedit_clear_hint(ed);
      break;
    default: return MORVEK_LINEEDIT_CONTINUE;  // other controls, 27, unassigned codes, paste end
  }
  render(ed);
  return MORVEK_LINEEDIT_CONTINUE;
}

int morvek_lineedit_feed_key(morvek_lineedit_t *ed, int key) {
  if (!ed) return MORVEK_LINEEDIT_CONTINUE;
  // Keys can be fed without a read having set a prompt, and rendering and the continuation logic
  // need one.
  if (!ed->current_prompt) ed->current_prompt = ed->caller_prompt = "> ";
  int r = dispatch(ed, key);
  if (r == MORVEK_LINEEDIT_SEARCH) reverse_search(ed);
  return r == MORVEK_LINEEDIT_SEARCH ? MORVEK_LINEEDIT_CONTINUE : r;
}

// ---- One read -----------------------------------------------------------------------------

static char *read_plain(morvek_lineedit_t *, const char *prompt, morvek_arena_t *arena) {
  if (prompt && *prompt) {
    morvek_term_puts(stdout, prompt);
    flush();
  }
  char *line = nullptr;
  size_t size = 0;
  ssize_t n = morvek_sys_getline(&line, &size, stdin);
  if (n < 0) {
    free(line);
    return nullptr;
  }
  // A last line without a newline is returned as it is; end of input with nothing read gives null
  // above.
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  char *copy = morvek_arena_strndup(arena, line, static_cast<size_t>(n));
  free(line);
  return copy;
}

// Returns the line as an arena copy, or null on end of input, Ctrl-D, cancellation or a read
// error. Once raw mode is on, the loop is left by break and not by return, so the restoring block
// below runs on each path.
char *morvek_lineedit_read(morvek_lineedit_t *ed, const char *prompt, morvek_arena_t *arena) {
  if (!ed || !arena) return nullptr;
  if (!ed->interactive) return read_plain(ed, prompt, arena);
  if (!ensure(ed, 0)) return nullptr;
  ed->length = 0;
  ed->cursor = 0;
  ed->buffer[0] = '\0';
  ed->history_index = -1;
  ed->stash_length = 0;
  ed->rows_drawn = ed->cursor_row = ed->prompt_width = ed->redraw_pending = 0;
  ed->paste_mode = 0;
  ed->continuation = 0;
  // The pointer is kept, not copied, so the prompt must outlive the read; leave_continuation goes
  // back to it.
  ed->caller_prompt = ed->current_prompt = prompt ? prompt : "";
  forget_completion(ed);
  if (ed->hint) ed->hint_hidden = 0;

  bool raw = false;
  struct termios attrs;
  if (tcgetattr(0, &attrs) == 0) {
    // Just line buffering and echo are turned off. Output processing keeps its setting, on which
    // the plain newlines written by render rely, and so does input translation, so Enter may
    // arrive as 10 or 13 and dispatch takes both.
    attrs.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    attrs.c_cc[VMIN] = 1;
    attrs.c_cc[VTIME] = 0;
    if (morvek_term_termios_push(&attrs) == 0) {
      raw = true;
      morvek_term_keyboard_protocol_on(stdout);
      flush();
      if (s_editing_hook) s_editing_hook(ed->session, 1);
    }
  }
  // Handles a resize that came between two reads. Nothing of this input is drawn yet, so the hook
  // and the new height are enough.
  if (get_resize(ed)) {
    set_resize(ed, 0);
    int old = ed->last_height;
    int h = term_height(ed);
    if (ed->redraw_hook) {
      ed->redraw_hook(ed->redraw_data);
      if (old > 0 && h < old && h > 2) {
        morvek_term_cursor_move(stdout, morvek_term_scroll_bottom_of(ed->session), 1);
        flush();
      }
    }
    ed->last_height = h;
  } else if (ed->last_height == 0) {
    ed->last_height = term_height(ed);
  }
  render(ed);

  int result = MORVEK_LINEEDIT_ABORT;
  for (;;) {
    if (get_resize(ed)) {  // came during a search or a completion list
      resize_step(ed);
      continue;
    }
    unsigned char c;
    int r = read_key_byte(ed, &c, true);
    // A resize ends the wait but not the read. A negative result without one is a cancellation or
    // an error and aborts.
    if (r < 0 && get_resize(ed)) {
      resize_step(ed);
      continue;
    }
    if (r < 1) break;
    // Runs during a paste as well, since the paste's end marker is itself an escape sequence.
    int key = c == 27 ? decode_escape(ed) : c;
    if (ed->redraw_pending) {
      ed->redraw_pending = 0;
      render(ed);
    }
    int d = dispatch(ed, key);
    if (d == MORVEK_LINEEDIT_SEARCH) {
      reverse_search(ed);
      continue;
    }
    if (d == MORVEK_LINEEDIT_ACCEPT || d == MORVEK_LINEEDIT_ABORT) {
      result = d;
      break;
    }
  }
  // Undoes the setup: the keyboard protocol is switched off and flushed before the old attributes
  // return, so the next reader of the terminal does not get the protocol's key codes.
  if (raw) {
    morvek_term_keyboard_protocol_off(stdout);
    flush();
    morvek_term_termios_pop();
    if (s_editing_hook) s_editing_hook(ed->session, 0);
  }
  if (result != MORVEK_LINEEDIT_ACCEPT) {
    // Enter has already written its newline in dispatch; an aborted read writes one here so later
    // output starts on a fresh row.
    out("\n");
    flush();
    return nullptr;
  }
  morvek_lineedit_clear_hint(ed);
  char *copy = morvek_arena_strndup(arena, ed->buffer, ed->length);
  return copy;
}
