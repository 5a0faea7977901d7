// Answer line editor: one line of free text typed as the answer to a tool's
// question, in raw mode, UTF-8 and width aware, also fed by the live mirror's
// input, with an optional deadline. The terminal is restored on every exit.
#pragma once
#include <stddef.h>

enum {
  MORVEK_ASK_ERROR = -1,     // read error, or the buffer cannot grow
  MORVEK_ASK_EXPIRED = -2,   // the deadline passed without a default
  MORVEK_ASK_CANCELLED = -3  // cancelled or interrupted
};

struct morvek_ask_buf_t {
  char *text;  // heap, NUL-terminated; the caller frees it
  size_t len;
  size_t cap;
};

// deadline_ms: 0 or less for none. extra_fd below 1: the key watcher's, if any.
int morvek_ask_read_line(morvek_ask_buf_t *buf, int deadline_ms, const char *default_text, int extra_fd);
int morvek_ask_read_answer(morvek_ask_buf_t *buf, int deadline_ms, const char *default_text);
