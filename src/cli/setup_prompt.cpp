// The wizards' one line-input routine. On a terminal the answer is read in
// raw mode, byte by byte, so that secrets are never echoed and Esc or Ctrl-C
// cancel; the terminal's attributes come back on every path.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "cli/setup.h"
#include "runtime/term/term.h"

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Off a terminal: one line as it comes, cleaned of control bytes.
int read_plain(const char *prompt, char *buf, size_t cap) {
  fputs(prompt, stdout);
  fflush(stdout);
  if (!fgets(buf, static_cast<int>(cap), stdin)) {
    buf[0] = '\0';
    return -2;
  }
  size_t len = strlen(buf);
  // An overlong line's rest belongs to this answer, not to the next question.
  if (len > 0 && buf[len - 1] != '\n') {
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
    }
  }
  while (len > 0 && static_cast<unsigned char>(buf[len - 1]) <= 0x20) buf[--len] = '\0';
  size_t w = 0;
  for (size_t r = 0; r < len; r++) {
    unsigned char c = static_cast<unsigned char>(buf[r]);
    if (c < 0x20 || c == 0x7f) continue;
    buf[w++] = static_cast<char>(c);
  }
  buf[w] = '\0';
  size_t lead = 0;
  while (lead < w && is_blank(static_cast<unsigned char>(buf[lead]))) lead++;
  memmove(buf, buf + lead, w - lead + 1);
  return static_cast<int>(w - lead);
}

void redraw(const char *prompt, const char *buf) {
  fputs("\r\033[2K", stdout);
  fputs(prompt, stdout);
  fputs(buf, stdout);
  fflush(stdout);
}

// The rest of an escape sequence, read with a short time-out and dropped.
void drain_escape(const struct termios *raw) {
  struct termios t = *raw;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 1;
  tcsetattr(0, TCSANOW, &t);
  unsigned char junk;
  for (int i = 0; i < 16; i++)
    if (read(0, &junk, 1) != 1) break;
  tcsetattr(0, TCSANOW, raw);
}

}  // namespace

int morvek_setup_prompt(const char *prompt, char *buf, size_t cap, int echo) {
  if (!buf || cap == 0) return -1;
  if (!prompt) prompt = "";
  buf[0] = '\0';
  struct termios saved;
  if (tcgetattr(0, &saved) != 0) return read_plain(prompt, buf, cap);

  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IXON);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &raw);
  fputs(prompt, stdout);
  fflush(stdout);

  size_t len = 0;
  int pending = 0;  // continuation bytes still owed by the last lead byte
  bool truncated = false, cancelled = false;
  for (;;) {
    unsigned char c;
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;  // a resize, not the user
    if (n != 1 || c == 0x03) {
      cancelled = true;
      break;
    }
    if (c == 0x1b) {
      drain_escape(&raw);
      cancelled = true;
      break;
    }
    if (c == '\r' || c == '\n') break;
    if (c == 0x08 || c == 0x7f) {
      if (len > 0) {
        while (len > 0 && (static_cast<unsigned char>(buf[len - 1]) & 0xC0) == 0x80) len--;
        if (len > 0) len--;
        buf[len] = '\0';
        pending = 0;
        if (echo) redraw(prompt, buf);
      }
      continue;
    }
    if (c < 0x20) continue;
    if (len + 1 >= cap) {
      truncated = true;
      continue;
    }
    buf[len++] = static_cast<char>(c);
    buf[len] = '\0';
    bool complete;
    if (c < 0x80) {
      complete = true;
      pending = 0;
    } else if ((c & 0xE0) == 0xC0) {
      pending = 1;
      complete = false;
    } else if ((c & 0xF0) == 0xE0) {
      pending = 2;
      complete = false;
    } else if ((c & 0xF8) == 0xF0) {
      pending = 3;
      complete = false;
    } else {
      complete = pending > 0 && --pending == 0;
    }
    if (echo && complete) redraw(prompt, buf);
  }
  tcsetattr(0, TCSANOW, &saved);
  fputs("\n", stdout);
  fflush(stdout);
  if (truncated)
    fprintf(stderr, "morvek: wizard: input truncated at %zu bytes \xe2\x80\x94 value may be incomplete\n", cap - 1);
  if (cancelled) {
    explicit_bzero(buf, cap);
    return -1;
  }
  while (len > 0 && is_blank(static_cast<unsigned char>(buf[len - 1]))) buf[--len] = '\0';
  if (len == 0) return 0;
  size_t lead = 0;
  while (lead < len && is_blank(static_cast<unsigned char>(buf[lead]))) lead++;
  memmove(buf, buf + lead, len - lead + 1);
  return static_cast<int>(len - lead);
}
