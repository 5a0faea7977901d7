// Answer line editor. The byte cursor always sits on a character boundary and
// the visible cursor follows it by display width.
#include "ui/ask.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/ui_text.h"

namespace {

// Edits one line of text held as a string and a byte cursor, then copies the result into the
// caller's growable buffer. morvek_ask_read_line reads plainly when stdin is no terminal or raw
// mode cannot be set up; otherwise its loop turns bytes into key codes, with escape decoding the
// sequences. Insert, erase_range and move_to then change the string and the screen together, so
// the visible cursor stays at e.cur. Waiting is cut into slices of at most 100 ms, so interrupts,
// the deadline and the pump hook are served while nobody types.
enum { K_UP = 256, K_DOWN, K_LEFT, K_RIGHT, K_HOME, K_END, K_DELETE, K_WORD_LEFT = 272, K_WORD_RIGHT,
       K_DEL_WORD_FWD, K_KILL_START = 21, K_KILL_END = 11, K_DEL_WORD_BACK = 23, K_CANCEL = -100,
       K_NONE = -101 };

struct ed_t {
  std::string s;
  size_t cur = 0;
  // Absolute time on the morvek_sys_now_ms clock; 0 means no deadline.
  int64_t deadline = 0;
  int extra = -1;
};

// Makes room for `need` bytes and the terminator by doubling from 4096, so 5000 bytes get a block
// of 8192. When realloc fails, the old block and cap stay valid because neither has been
// overwritten yet.
int grow(morvek_ask_buf_t *b, size_t need) {
  if (need + 1 <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 4096;
  while (cap < need + 1) cap *= 2;
  void *p = realloc(b->text, cap);
  if (!p) return -1;
  b->text = static_cast<char *>(p);
  b->cap = cap;
  return 0;
}

// An empty string still allocates, so a successful answer is "" and not NULL. When growing fails,
// the former content stays as it was.
int set(morvek_ask_buf_t *b, const std::string &s) {
  if (grow(b, s.size()) != 0) return MORVEK_ASK_ERROR;
  memcpy(b->text, s.data(), s.size());
  b->text[s.size()] = '\0';
  b->len = s.size();
  return 0;
}

// The prompts draw on standard error: standard output may go to a pipe
// while the user answers at the terminal.
void out(const std::string &s) {
  // Pending standard output is flushed first so that it reaches a shared terminal before the
  // prompt text.
  fflush(stdout);
  fwrite(s.data(), 1, s.size(), stderr);
  fflush(stderr);
}

int width(const std::string &s, size_t a, size_t b) { return morvek_ui_text_width(s.data() + a, b - a); }

// Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the lead byte, so one step from
// behind a two-byte letter moves 2. At 0 it stays at 0.
size_t prev_char(const std::string &s, size_t i) {
  if (i == 0) return 0;
  i--;
  while (i > 0 && ((unsigned char)s[i] & 0xC0) == 0x80) i--;
  return i;
}
// At the end of the text the index comes back unchanged, which makes a delete there an empty
// range.
size_t next_char(const std::string &s, size_t i) {
  return i >= s.size() ? i : i + morvek_ui_char_len(s.data() + i, s.size() - i);
}
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// Skips blanks, then the word before them: in "ab cd " index 6 gives 3. Stepping by bytes still
// ends on a character boundary, as the blanks are ASCII and never occur inside a multi-byte
// character.
size_t word_left(const std::string &s, size_t i) {
  while (i > 0 && space(s[i - 1])) i--;
  while (i > 0 && !space(s[i - 1])) i--;
  return i;
}
// Stops behind the next word, not at its start: in "ab cd" index 2 gives 5.
size_t word_right(const std::string &s, size_t i) {
  while (i < s.size() && space(s[i])) i++;
  while (i < s.size() && !space(s[i])) i++;
  return i;
}

// Moves the visible cursor from column of `from` back to `to` (to <= from).
void back(const ed_t &e, size_t from, size_t to) {
  // Counted in columns, not bytes or characters: a character two columns wide needs two
  // backspaces.
  int n = width(e.s, to, from);
  if (n > 0) out(std::string((size_t)n, '\b'));
}

// Redraws from `at` to the end, erases what is left over and returns the cursor to e.cur.
void redraw_tail(const ed_t &e, size_t at, int erase_cols) {
  // Expects the visible cursor at `at`. The spaces cover columns the shortened text no longer
  // fills, and the backspaces lead to the end of the text, from where back() goes on to e.cur.
  std::string t = e.s.substr(at);
  t += std::string((size_t)erase_cols, ' ') + std::string((size_t)erase_cols, '\b');
  out(t);
  back(e, e.s.size(), e.cur);
}

// Prints the new bytes first, which moves the visible cursor past them, then the old tail behind
// them.
void insert(ed_t &e, const std::string &bytes) {
  e.s.insert(e.cur, bytes);
  size_t at = e.cur;
  e.cur += bytes.size();
  out(e.s.substr(at, e.cur - at));
  redraw_tail(e, e.cur, 0);
}

// Needs a <= e.cur, since back() only goes left. Widths are taken before the erase, while the
// removed bytes still exist: with "abcd", cursor 4 and range 2..4, it goes back two columns and
// blanks two.
void erase_range(ed_t &e, size_t a, size_t b) {
  if (a >= b) return;
  int cols = width(e.s, a, b);
  back(e, e.cur, a);
  e.s.erase(a, b - a);
  e.cur = a;
  redraw_tail(e, a, cols);
}

// Going right prints the passed characters again, which advances the cursor by their width.
void move_to(ed_t &e, size_t to) {
  if (to < e.cur) back(e, e.cur, to);
  else if (to > e.cur) out(e.s.substr(e.cur, to - e.cur));
  e.cur = to;
}

// Waits for one byte: 1 read, 0 time-out slice, -1 error, -2 end of input.
int wait_byte(ed_t &e, unsigned char *c, int ms) {
  struct pollfd fds[2] = {{0, POLLIN, 0}, {e.extra, POLLIN, 0}};
  int nf = e.extra > 0 ? 2 : 1;
  int n = poll(fds, (nfds_t)nf, ms);
  // A signal counts as an empty slice, so the caller's loop comes round to its interrupt check.
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (n == 0) return 0;
  // The extra descriptor goes first when both are ready. A hang-up also leads to the read, which
  // then reports the end of input.
  int fd = (nf == 2 && (fds[1].revents & (POLLIN | POLLHUP))) ? e.extra : 0;
  ssize_t k = read(fd, c, 1);
  if (k == 1) return 1;
  if (k == 0) return -2;
  return errno == EINTR ? 0 : -1;
}

// The next byte of an escape sequence (100 ms), or -1.
int seq_byte(ed_t &e) {
  unsigned char c;
  return wait_byte(e, &c, 100) == 1 ? c : -1;
}

// Gives the control byte that raw input delivers for Ctrl and the letter (a is 1, w is 23), so
// both encodings reach the same case of the key switch.
int ctrl_letter(int ch) {
  switch (ch) {
    case 'a': return 1;
    case 'b': return 2;
    case 'c': return 3;
    case 'd': return 4;
    case 'e': return 5;
    case 'f': return 6;
    case 'h': return 8;
    case 'k': return 11;
    case 'u': return 21;
    case 'w': return 23;
    default: return K_NONE;
  }
}

// Decodes what follows an ESC into a key.
int escape(ed_t &e) {
  int c = seq_byte(e);
  // Nothing within 100 ms means the Escape key alone, which cancels.
  if (c < 0) return K_CANCEL;
  if (c == 127 || c == 8) return K_DEL_WORD_BACK;
  if (c == 'f') return K_WORD_RIGHT;
  if (c == 'b') return K_WORD_LEFT;
  if (c == 'd') return K_DEL_WORD_FWD;
  static const struct { char ch; int key; } s_arrows[] = {
      {'A', K_UP}, {'B', K_DOWN}, {'C', K_RIGHT}, {'D', K_LEFT}, {'F', K_END}, {'H', K_HOME}};
  if (c == 'O' || c == '[') {
    int d = seq_byte(e);
    for (auto &a : s_arrows)
      if (d == a.ch) return a.key;
    if (c == 'O') return K_NONE;
    // Gathers parameter bytes up to a final byte in 0x40..0x7E: ESC [ 1 ; 5 C leaves "1;5" in p
    // and 'C' in fin, a word step right.
    std::string p;
    while (d >= 0 && !(d >= 0x40 && d <= 0x7E) && p.size() < 16) {
      p += (char)d;
      d = seq_byte(e);
    }
    if (d < 0) return K_NONE;
    char fin = (char)d;
    if (fin == '~') {
      if (p == "1" || p == "7") return K_HOME;
      if (p == "4" || p == "8") return K_END;
      if (p == "3") return K_DELETE;
      return K_NONE;
    }
    if (fin == 'C' && (p == "1;5" || p == "1;3")) return K_WORD_RIGHT;
    if (fin == 'D' && (p == "1;5" || p == "1;3")) return K_WORD_LEFT;
    if (fin == 'u') {
      size_t semi = p.find(';');
      int code = atoi(p.substr(0, semi).c_str());
      // The modifier number is one more than a bit mask in which 4 is Ctrl. For "99;5u", (5 - 1) &
      // 4 is set and 99 is 'c', so Ctrl-C cancels.
      int mods = semi == std::string::npos ? 1 : atoi(p.substr(semi + 1).c_str());
      if (code == 27) return K_CANCEL;
      if (((mods - 1) & 4) != 0) {
        if (code == 'c') return K_CANCEL;
        return ctrl_letter(code);
      }
    }
    return K_NONE;
  }
  return K_NONE;
}

// Plain line from a non-terminal stdin.
int read_plain(morvek_ask_buf_t *buf, int64_t deadline, const char *def) {
  // Suspend and resume are paired on every way out, the early return at the deadline included.
  morvek_keys_suspend();
  std::string s;
  int rc = 0;
  for (;;) {
    if (morvek_intr_check()) {
      rc = MORVEK_ASK_CANCELLED;
      break;
    }
    int ms = 100;
    if (deadline) {
      int64_t left = deadline - morvek_sys_now_ms();
      if (left <= 0) {
        rc = def ? set(buf, def) : MORVEK_ASK_EXPIRED;
        morvek_keys_resume();
        return rc;
      }
      if (left < ms) ms = (int)left;
    }
    struct pollfd p = {0, POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) {
      rc = MORVEK_ASK_ERROR;
      break;
    }
    if (n <= 0) continue;
    char chunk[256];
    ssize_t k = read(0, chunk, sizeof chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      rc = MORVEK_ASK_ERROR;
      break;
    }
    if (k == 0) break;  // end of input: what was read is the answer
    const char *nl = static_cast<const char *>(memchr(chunk, '\n', (size_t)k));
    s.append(chunk, nl ? (size_t)(nl - chunk) : (size_t)k);
    if (nl) break;
  }
  morvek_keys_resume();
  // A cancelled or failed read leaves the caller's buffer untouched.
  if (rc != 0) return rc;
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
  if (s.empty() && def) s = def;
  return set(buf, s);
}

}  // namespace

int morvek_ask_read_line(morvek_ask_buf_t *buf, int deadline_ms, const char *def, int extra_fd) {
  if (!buf) return MORVEK_ASK_ERROR;
  ed_t e;
  // Fixed once at the start, so typing does not extend the time.
  if (deadline_ms > 0) e.deadline = morvek_sys_now_ms() + deadline_ms;
  if (extra_fd < 1) {
    morvek_key_watch_t w{};
    if (morvek_keys_get_watch(&w) && w.extra_fd > 0) extra_fd = w.extra_fd;
  }
  e.extra = extra_fd;
  if (!isatty(0)) return read_plain(buf, e.deadline, def);

  // Raw input for the edit; a key watcher already in raw mode keeps its mode.
  bool pushed = false;
  if (!morvek_keys_get_watch(nullptr)) {
    struct termios t;
    if (tcgetattr(0, &t) != 0) return read_plain(buf, e.deadline, def);
    // Without ICANON bytes arrive as typed, and without ECHO only the editor draws them. ISIG is
    // left alone, so Ctrl-C may still arrive as a signal.
    t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
    // Enter then stays '\r', and Ctrl-S and Ctrl-Q pass as plain bytes.
    t.c_iflag &= ~(tcflag_t)(ICRNL | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (morvek_term_termios_push(&t) != 0) return read_plain(buf, e.deadline, def);
    pushed = true;
  }
  // The value 1 means still editing; 0 or a negative code ends the loop.
  int rc = 1;
  while (rc == 1) {
    if (morvek_intr_check()) {
      rc = MORVEK_ASK_CANCELLED;
      break;
    }
    int ms = 100;
    if (e.deadline) {
      int64_t left = e.deadline - morvek_sys_now_ms();
      if (left <= 0) {
        // Whatever was typed is dropped: the question timed out.
        rc = def ? set(buf, def) : MORVEK_ASK_EXPIRED;
        out("\n");
        break;
      }
      if (left < ms) ms = (int)left;
    }
    unsigned char c;
    int w = wait_byte(e, &c, ms);
    if (w == 0) {
      morvek_keys_call_pump_hook();
      continue;
    }
    if (w < 0) {
      rc = w == -2 ? MORVEK_ASK_CANCELLED : MORVEK_ASK_ERROR;
      if (w == -2) out("\n");
      break;
    }
    int key = c;
    if (c == 0x1B) key = escape(e);
    if (key == '\n' || key == '\r') {
      out("\n");
      rc = set(buf, e.s.empty() && def ? std::string(def) : e.s);
      break;
    }
    // Ctrl-D cancels only an empty line; with text it deletes forward in the switch below. The
    // text typed so far still goes into the buffer.
    if (key == K_CANCEL || key == 3 || (key == 4 && e.s.empty())) {
      set(buf, e.s);
      out("\n");
      rc = MORVEK_ASK_CANCELLED;
      break;
    }
    if ((key >= 32 && key <= 126) || (key >= 128 && key <= 255)) {
      std::string b(1, (char)key);
      // Collect the rest of a UTF-8 sequence so the tail redraw stays whole.
      int more = key >= 0xF0 ? 3 : key >= 0xE0 ? 2 : key >= 0xC0 ? 1 : 0;
      // A sequence that breaks off is inserted as far as it came, after at most 100 ms for each
      // byte.
      for (int i = 0; i < more; i++) {
        unsigned char d;
        if (wait_byte(e, &d, 100) != 1) break;
        b += (char)d;
      }
      insert(e, b);
      continue;
    }
    switch (key) {
      case 8:
      case 127: erase_range(e, prev_char(e.s, e.cur), e.cur); break;
      case 4:
      case K_DELETE: erase_range(e, e.cur, next_char(e.s, e.cur)); break;
      case 1:
      case K_HOME: move_to(e, 0); break;
      case 5:
      case K_END: move_to(e, e.s.size()); break;
      case 2:
      case K_LEFT: move_to(e, prev_char(e.s, e.cur)); break;
      case 6:
      case K_RIGHT: move_to(e, next_char(e.s, e.cur)); break;
      case K_WORD_LEFT: move_to(e, word_left(e.s, e.cur)); break;
      case K_WORD_RIGHT: move_to(e, word_right(e.s, e.cur)); break;
      case K_KILL_END: erase_range(e, e.cur, e.s.size()); break;
      case K_KILL_START: erase_range(e, 0, e.cur); break;
      case K_DEL_WORD_BACK: erase_range(e, word_left(e.s, e.cur), e.cur); break;
      case K_DEL_WORD_FWD: erase_range(e, e.cur, word_right(e.s, e.cur)); break;
      default: break;
    }
  }
  // Only a mode pushed here is popped; one set by the key watcher stays.
  if (pushed) morvek_term_termios_pop();
  return rc;
}

int morvek_ask_read_answer(morvek_ask_buf_t *buf, int deadline_ms, const char *def) {
  return morvek_ask_read_line(buf, deadline_ms, def, 0);
}
