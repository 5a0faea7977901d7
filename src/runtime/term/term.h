// Terminal layer: what the program knows about its terminal (size, footer and
// scroll region, detected terminal program, display widths, resize events) and
// the output family every message goes through (mid-line tracking, ASCII glyph
// fallbacks, styles that are empty when colour is off, control sequences).
// It never writes a control sequence to something that is not a terminal, and
// the SIGWINCH handler never does more than store integers.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Result codes.
enum {
  MORVEK_TERM_ENOTTY = -1030,  // the stream or descriptor is not a terminal
  MORVEK_TERM_EATTR = -1031,   // terminal attributes cannot be read
  MORVEK_TERM_ENULL = -1033,   // a required argument is missing
  MORVEK_TERM_ENOMEM = -12     // memory ran out
};

enum { MORVEK_TERM_RING_SIZE = 16, MORVEK_TERM_MAX_LISTENERS = 16 };

// ---- Terminal core ------------------------------------------------------------

struct morvek_term_resize_event_t {
  int32_t cols;
  int32_t rows;
  uint8_t zero[8];  // always zero
};

typedef void (*morvek_term_resize_fn)(int cols, void *user_data);

// The one process-wide terminal state. Fields touched by the SIGWINCH handler
// or by the output family on several threads are accessed atomically inside
// the module; callers read them through the functions below.
struct morvek_term_state_t {
  int32_t resize_unqueued;  // a resize arrived before initialisation
  int32_t initialised;
  int32_t cols, rows;       // window size of descriptor 1 (80 x 24 when unknown)
  int32_t scroll_top, scroll_bottom;
  int32_t footer_rows;      // rows reserved at the bottom
  int32_t region_a, region_b;
  int32_t stdout_mid_line, stderr_mid_line;  // 1: the last byte was not LF/CR
  int32_t resize_state;     // 0 idle, 1 resize pending, 2 being handled
  morvek_term_resize_event_t ring[MORVEK_TERM_RING_SIZE];
  int32_t ring_head, ring_tail, ring_count;
  morvek_term_resize_fn resize_cb;
  void *resize_user_data;
  int64_t trailing_a;  // -1 at initialisation; carried by save and load
  int32_t trailing_b;  // -1 at initialisation; carried by save and load
};

// Detection result, filled once on first use.
struct morvek_term_info_t {
  int sync_output;        // "\033[?2026h" is understood
  int kitty_keyboard;     // the keyboard protocol is understood
  int modify_other_keys;  // always equal to kitty_keyboard
  int reserved;           // 0
  int in_tmux;            // TMUX is set
  int in_screen;          // TERM begins with "screen"
  int ide_terminal;       // vscode, intellij, or CURSOR_TRACE_ID set
  int direct;             // no multiplexer and a known program name
  char program[32];       // TERM_PROGRAM cut to 31 bytes, or "intellij"
};

// Geometry operations on a terminal handle (a session record keeps its own
// copy of the geometry). Installed once with morvek_term_set_ops.
struct morvek_term_ops_t {
  int (*width)(void *handle);
  int (*height)(void *handle);
  int (*scroll_top)(void *handle);
  int (*scroll_bottom)(void *handle);
  int (*footer_rows)(void *handle);
  int (*region_a)(void *handle);
  int (*region_b)(void *handle);
  int (*resize_state)(void *handle);
  // footer = n, scroll_bottom = max(rows - n, 1)
  void (*set_footer_rows)(void *handle, int n);
  void (*set_scroll_region)(void *handle, int top, int bottom);
  void (*set_region)(void *handle, int a, int b);
  // Copies cols through region_b, resize_state, the two trailing words and
  // the flag into the handle.
  void (*save_state)(void *handle, const morvek_term_state_t *state, int resize_unqueued);
  // The reverse; resize_unqueued may be NULL.
  void (*load_state)(void *handle, morvek_term_state_t *state, int *resize_unqueued);
};

// A static listener record; its first field is the function.
struct morvek_term_resize_listener_t {
  void (*fn)(int width, void *user_data);
};

// Initialises the global state (window size, margin under tmux/screen, scroll
// region 1..rows, empty ring, no callback). Every accessor runs it on first use.
void morvek_term_init(void);
// The global state (initialised).
morvek_term_state_t *morvek_term_state(void);

// Re-reads the window size; returns cols minus the right margin.
int morvek_term_width(void);
// Re-reads the window size, sets scroll_bottom = max(rows - footer, 1), returns rows.
int morvek_term_height(void);
// Right margin clamped to 0..10, marked explicit (default 1; 2 under tmux/screen).
void morvek_term_set_right_margin(int n);
int morvek_term_right_margin(void);
void morvek_term_set_footer_rows(int n);
int morvek_term_get_footer_rows(void);
// Records the region only; no escape sequence is written.
void morvek_term_set_scroll_region(int top, int bottom);
int morvek_term_cols(void);
int morvek_term_rows(void);
int morvek_term_scroll_top(void);
int morvek_term_scroll_bottom(void);
int morvek_term_scroll_height(void);  // scroll_bottom - scroll_top + 1
void morvek_term_set_resize_state(int s);

// Per-handle accessors: the handle's slot when a handle and the slot exist,
// the global state otherwise.
void morvek_term_set_ops(const morvek_term_ops_t *ops);
int morvek_term_width_of(void *handle);
int morvek_term_height_of(void *handle);
int morvek_term_scroll_top_of(void *handle);
int morvek_term_scroll_bottom_of(void *handle);
int morvek_term_footer_rows_of(void *handle);
int morvek_term_region_a_of(void *handle);
int morvek_term_region_b_of(void *handle);
int morvek_term_resize_state_of(void *handle);
int morvek_term_scroll_height_of(void *handle);
void morvek_term_set_footer_rows_of(void *handle, int n);
void morvek_term_set_scroll_region_of(void *handle, int top, int bottom);
void morvek_term_set_region_of(void *handle, int a, int b);
// Slot 11 with the global state / slot 12 into the global state.
void morvek_term_save_state(void *handle);
void morvek_term_load_state(void *handle);

// Resize. A non-NULL fn installs the SIGWINCH handler (no restart flag);
// NULL restores the default action.
void morvek_term_set_resize_callback(morvek_term_resize_fn fn, void *user_data);
// Applies queued resizes and calls the callback once; 1 when a resize was handled.
int morvek_term_poll_resize(void);
// Takes the oldest queued event with SIGWINCH blocked; 1 when one was taken.
int morvek_term_pop_resize(morvek_term_resize_event_t *out);
// The SIGWINCH handler itself (queues the current window size).
void morvek_term_sigwinch_handler(int sig);
// 0 when registered or already registered; -1 for NULL or a full registry.
int morvek_term_add_resize_listener(const morvek_term_resize_listener_t *listener, void *user_data);
void morvek_term_remove_resize_listener(const morvek_term_resize_listener_t *listener, void *user_data);
int morvek_term_resize_listener_count(void);
// The resize callback becomes a dispatcher calling every listener with
// (morvek_term_width(), its data) in registration order; stop removes it and
// clears the registry.
void morvek_term_resize_dispatch_start(void);
void morvek_term_resize_dispatch_stop(void);

// Detection (once; reset makes the next query detect again).
const morvek_term_info_t *morvek_term_info(void);
void morvek_term_info_reset(void);

// Widths.
int morvek_term_codepoint_width(uint32_t cp);  // 0, 1 or 2
int morvek_term_char_width(uint32_t cp);       // 0 for C0, DEL and C1
int morvek_term_ambiguous_width(void);         // 1 or 2 from MORVEK_AMBIGUOUS_WIDTH
// Cuts text to fewer than max_cols columns, adding "…" when it was cut;
// control characters become blanks. Bytes written (NUL not counted).
size_t morvek_term_truncate_cols(char *out, size_t out_size, const char *text, int max_cols);
// How text wraps at `width` (80 when not positive) starting at start_col:
// rows counted and the final column. Escape sequences take no room.
void morvek_term_measure(const char *text, size_t len, int width, int start_col, int *rows_out,
                         int *col_out);

// ---- Output family ------------------------------------------------------------

// Every text writer updates the mid-line flag of stdout or stderr.
void morvek_term_puts(FILE *stream, const char *text);  // glyph fallback; NULL writes nothing
void morvek_term_putc(FILE *stream, int byte);
void morvek_term_write(FILE *stream, const void *bytes, size_t len);
void morvek_term_flush(FILE *stream);
// printf with glyph fallback: the character count, -1 when a buffer cannot be
// allocated, a negative count when formatting fails (nothing written then).
int morvek_term_printf(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int morvek_term_vprintf(FILE *stream, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// Wrapped in the message kind's escape and a reset when colour is on; no fallback.
int morvek_term_printf_styled(FILE *stream, int kind, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void morvek_term_puts_styled(FILE *stream, int kind, const char *text);
void morvek_term_write_style(FILE *stream, int kind);
void morvek_term_write_reset(FILE *stream);
void morvek_term_message_style(FILE *stream, int kind);
void morvek_term_clear_line(FILE *stream);  // "\r\033[2K" on a terminal

// Mid-line flag of stdout or stderr (matched by identity, then descriptor
// 1 or 2): 0 or 1; -1 for any other stream.
int morvek_term_line_flag(FILE *stream);
void morvek_term_set_line_flag(FILE *stream, int mid_line);
// Before a line of one's own on stdout or stderr: takes a spinner down and
// ends an open line, on this stream or, when both show on one terminal, on
// the other (a diagnostic must not glue to the answer or to the spinner).
void morvek_term_begin_line(FILE *stream);

// Switches.
int morvek_term_color_enabled(void);
void morvek_term_disable_color(void);
// Forgets the colour decision (and a disable): the next query decides again.
void morvek_term_color_reset(void);
int morvek_term_color_depth(void);  // 16, 256 or 16777216
int morvek_term_color_level(void);  // depth when colour is on, else 0
int morvek_term_unicode_ok(void);
void morvek_term_unicode_reset(void);
void morvek_term_set_virtual_tty(int flag);
// 1 for a terminal; a negative descriptor counts exactly when the virtual flag is set.
int morvek_term_isatty(int fd);
// morvek_term_isatty of the stream's descriptor (-1 for a stream without one).
int morvek_term_stream_isatty(FILE *stream);

enum { MORVEK_TERM_GLYPH_COUNT = 42 };
// Glyph row n in the current mode; "" for n outside 0..41.
const char *morvek_term_glyph(int n);
// The ASCII translation of text (NUL-terminated); its length, or -1 when out is too small.
int morvek_term_glyphs_to_ascii(char *out, size_t out_size, const char *text, size_t len);

// Style getters: constant strings, "" when colour is off.
const char *morvek_term_style_reset(void);
const char *morvek_term_style_dim(void);
const char *morvek_term_style_bold(void);
const char *morvek_term_style_normal(void);
const char *morvek_term_style_default_fg(void);
const char *morvek_term_style_strike(void);

struct morvek_term_color_t {
  char text[16];
};
// k: only the low three bits count.
morvek_term_color_t morvek_term_style_fg(int k);
morvek_term_color_t morvek_term_style_bright_fg(int k);
morvek_term_color_t morvek_term_style_bg(int k);
morvek_term_color_t morvek_term_style_bright_bg(int k);

void morvek_term_write_bold(FILE *stream);
void morvek_term_write_dim(FILE *stream);
void morvek_term_write_normal(FILE *stream);
void morvek_term_write_default_fg(FILE *stream);
void morvek_term_write_strike(FILE *stream);
void morvek_term_write_fg(FILE *stream, int k);
void morvek_term_write_bright_fg(FILE *stream, int k);
void morvek_term_write_bg(FILE *stream, int k);
void morvek_term_write_bright_bg(FILE *stream, int k);

// Semantic styles, indexed by the renderer's line kind 0..8.
const char *morvek_term_style_diff_context(void);
const char *morvek_term_style_diff_add(void);
const char *morvek_term_style_diff_del(void);
const char *morvek_term_style_diff_hunk(void);
const char *morvek_term_style_diff_new_file(void);
const char *morvek_term_style_diff_old_file(void);
const char *morvek_term_style_info(void);
const char *morvek_term_style_caution(void);
const char *morvek_term_style_prompt(void);
typedef const char *(*morvek_term_style_fn)(void);
enum { MORVEK_TERM_STYLE_KINDS = 9 };
extern const morvek_term_style_fn s_term_styles[MORVEK_TERM_STYLE_KINDS];

// Control sequences, written only to terminals unless noted.
void morvek_term_cursor_show(FILE *stream);
void morvek_term_cursor_hide(FILE *stream);
void morvek_term_cursor_save(FILE *stream);
void morvek_term_cursor_restore(FILE *stream);
void morvek_term_cursor_up(FILE *stream, int n);
void morvek_term_cursor_down(FILE *stream, int n);
void morvek_term_cursor_prev_line(FILE *stream, int n);
void morvek_term_cursor_next_line(FILE *stream, int n);
void morvek_term_cursor_column(FILE *stream, int n);
void morvek_term_cursor_move(FILE *stream, int row, int column);
void morvek_term_erase_line(FILE *stream);
void morvek_term_erase_to_eol(FILE *stream);
void morvek_term_erase_below(FILE *stream);
void morvek_term_clear_screen(FILE *stream);
void morvek_term_write_scroll_region(FILE *stream, int top, int bottom);
void morvek_term_reset_scroll_region(FILE *stream);
void morvek_term_bracketed_paste_on(FILE *stream);   // not when TERM is "dumb"
void morvek_term_bracketed_paste_off(FILE *stream);  // not when TERM is "dumb"
// Not when TERM is "dumb". Control characters (C0, DEL, U+0080..U+009F) are
// dropped from the title so it cannot carry escape sequences.
void morvek_term_set_title(FILE *stream, const char *title);
// OSC 133 mark, letter 'A'..'D'; off when MORVEK_NO_PROMPT_MARKS starts with 1/t/y.
void morvek_term_prompt_mark(FILE *stream, int letter);
// Only when the detected terminal supports them; no terminal test.
void morvek_term_sync_begin(FILE *stream);
void morvek_term_sync_end(FILE *stream);
// Only on a terminal detected as supporting the keyboard protocol.
void morvek_term_keyboard_protocol_on(FILE *stream);
void morvek_term_keyboard_protocol_off(FILE *stream);
// Written when flag is non-zero, with no terminal test.
void morvek_term_cursor_save_if(FILE *stream, int flag);
void morvek_term_cursor_restore_if(FILE *stream, int flag);
void morvek_term_reset_scroll_region_if(FILE *stream, int flag);
void morvek_term_erase_below_if(FILE *stream, int flag);
void morvek_term_cursor_prev_line_if(FILE *stream, int n, int flag);
// OSC 52 clipboard copy of at most 102400 bytes: 0, -1033 for NULL, -1030 off
// a terminal, -12 when memory for the encoding runs out (nothing written).
int morvek_term_osc52_copy(FILE *stream, const void *data, size_t len);

// True when COLORFGBG names a light background (7, 15, or 250 and above).
int morvek_term_light_background(void);
// One-line change: "-old" / "+new", changed bytes in reverse video when colour is on.
void morvek_term_inline_diff(FILE *stream, const char *old_text, size_t old_len, const char *new_text,
                             size_t new_len);
