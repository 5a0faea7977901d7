// Spinner, raw keyboard input and the UI pump: what the user sees and can do
// while the program waits (an animated label with elapsed time; Ctrl-C and a
// lone ESC raising the interrupt flag). Never draws on something that is not a
// terminal, and never leaves the terminal in raw mode when the process ends.
#pragma once
#include <stdio.h>
#include <termios.h>
#include <time.h>

enum { MORVEK_SPINNER_LABEL_MAX = 96, MORVEK_SPINNER_LINE_MAX = 256, MORVEK_TERMIOS_STACK = 8 };

struct morvek_spinner_t {
  FILE *stream;
  char label[MORVEK_SPINNER_LABEL_MAX];  // cut to 95 bytes
  int frame;                             // 0..9
  bool active;                           // drawn on a terminal
  struct timespec start;                 // monotonic
  int drawn;                             // columns currently on screen
};

// ---- Spinner ------------------------------------------------------------------
// The ticker thread redraws the current spinner every 100 ms. Drawing, label
// changes and stop are serialised by one lock, so the owner may call set_label
// and tick from its own thread while the ticker runs.

// NULL when memory runs out. On a non-terminal or TERM=dumb it draws nothing.
morvek_spinner_t *morvek_spinner_start(FILE *stream, const char *label);
void morvek_spinner_set_label(morvek_spinner_t *sp, const char *label);
void morvek_spinner_tick(morvek_spinner_t *sp);
void morvek_spinner_tick_current(void);
// Detaches, waits for a tick in progress, erases the line and, when given,
// writes the final text (unchanged) and a line feed. Does not free.
// Without a final text the cursor stays at the start of the emptied line.
void morvek_spinner_stop(morvek_spinner_t *sp, const char *final_text);
// Takes the current spinner's line down when it is drawn on `stream`, so the
// next write starts where the spinner began; the next tick draws it again
// once that line has ended. The terminal writers call it before writing.
void morvek_spinner_yield(FILE *stream);
// The same, and 1 when it took the lock the tick draws under: the caller
// writes, then gives it back (morvek_spinner_ui_unlock), so no tick draws
// between the erase and the write. 0 when no spinner is drawn on `stream`.
int morvek_spinner_yield_hold(FILE *stream);
// Detaches, waits for a tick in progress, frees (no drawing). NULL is ignored.
void morvek_spinner_free(morvek_spinner_t *sp);
// Frame n (0..9, else 0) of the current mode: braille, or | / - \ in ASCII mode.
const char *morvek_spinner_frame(int n);
// "%s %s [%s]": frame, label, elapsed time; out holds at least 256 bytes.
// Returns the line's width in columns.
int morvek_spinner_format(char *out, int frame, const char *label, const struct timespec *start);
void morvek_spinner_redraw(morvek_spinner_t *sp, const char *line, int width);
// Elapsed text of ms milliseconds (rounded to 100 ms), for tests and callers.
void morvek_spinner_elapsed_text(char *out, size_t out_size, long ms);

// ---- Ticker control -----------------------------------------------------------
void morvek_spinner_ticker_on(void);
void morvek_spinner_ticker_off(void);
void morvek_spinner_ticker_update(void);
// Waits until a tick in progress has finished (returns at once on the ticker thread).
void morvek_spinner_ticker_sync(void);
// At exit: pauses and frees the ticker; nothing starts it again.
void morvek_spinner_ticker_shutdown(void);
// The tick hook (the start-up tracker). Clearing or replacing it returns only
// after a hook call in progress has finished, so its data may then be freed.
void morvek_spinner_set_tick_hook(void (*fn)(void));
// The ticker lowers *counter each tick and sets *flag = 1 when it reaches 0.
// Both are accessed atomically; NULL, NULL removes them.
void morvek_spinner_set_countdown(int *counter, int *flag);
void morvek_spinner_set_current(morvek_spinner_t *sp);
morvek_spinner_t *morvek_spinner_current(void);
// Creates the ticker: 0, or -1 (also after shutdown).
int morvek_spinner_ticker_ensure(void);
// 1 while the ticker runs.
int morvek_spinner_ticker_running(void);
// The tick itself (run by the ticker thread every 100 ms).
void morvek_spinner_ticker_tick(void);
// The lock the tick holds while it draws and calls the tick hook. Code that
// changes what the hook draws takes it around the change. Recursive. Never
// wait for the ticker (sync, stop, ticker_off) while holding it.
void morvek_spinner_ui_lock(void);
void morvek_spinner_ui_unlock(void);

// ---- Raw keys -----------------------------------------------------------------

struct morvek_key_watch_t {
  int *interrupt_flag;           // set to 1 on an interrupt key
  void (*on_key)(void *user_data);  // Shift-Tab
  void *user_data;
  int extra_fd;                  // a second input descriptor; none when <= 0
};

// 0 (also when already on); -1030 when descriptor 0 is not a terminal; -1031
// when its attributes cannot be read. Nothing changes on failure. While raw
// mode is on, an exit hook and the crash handler restore the terminal.
int morvek_keys_raw_on(const morvek_key_watch_t *watch);
void morvek_keys_raw_off(void);
// Cooked input for a while inside raw mode (approval prompt, question).
void morvek_keys_suspend(void);
void morvek_keys_resume(void);
// 1 and a copy of the watch (out may be NULL) when raw mode is on, else 0.
int morvek_keys_get_watch(morvek_key_watch_t *out);
// 1 while raw mode is on but suspended (cooked input inside a tool call).
int morvek_keys_suspended(void);
// Decodes key bytes: Ctrl-C, a lone ESC and the protocol forms of ESC and
// Ctrl-C interrupt; Shift-Tab calls on_key. 1 when there are no bytes, else 0.
int morvek_keys_feed(const morvek_key_watch_t *watch, const unsigned char *bytes, size_t len);
void morvek_keys_idle(void);

// Terminal-attribute stack of descriptor 0 (8 deep).
int morvek_term_termios_push(const struct termios *attrs);  // 0, or -1 when full
void morvek_term_termios_pop(void);
int morvek_term_termios_depth(void);

// ---- UI pump ------------------------------------------------------------------
void morvek_keys_set_pump_hook(void (*fn)(void *user_data), void *user_data);
void morvek_keys_call_pump_hook(void);
// Reads pending key bytes (raw mode on, not suspended) and decodes them.
void morvek_keys_pump_input(void);
// One UI step between the slices of a blocking wait: keys, resize, UI hook.
void morvek_keys_pump(void);
