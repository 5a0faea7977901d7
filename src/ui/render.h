// Terminal block renderer and stream renderer: everything a turn shows is kept
// as blocks in one render state and drawn as it is added, so the turn can be
// redrawn after a resize, a replaced preview or a table at the answer's end.
// Answers and reasoning go to stdout; boxes, messages and every cursor move of
// a redraw go to stderr. A failed allocation drops output, never crashes.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

enum {
  MORVEK_UI_EGROW = -1510,      // block text growth failed
  MORVEK_UI_ENOREFLOW = -1511,  // no render state, or not a terminal
  MORVEK_UI_ENOBLOCKS = -1512   // nothing to reflow
};

enum {
  MORVEK_UI_BLOCK_ANSWER = 0,
  MORVEK_UI_BLOCK_REASONING = 1,
  MORVEK_UI_BLOCK_TOOL_HEADER = 2,
  MORVEK_UI_BLOCK_TOOL_OUTPUT = 3,
  MORVEK_UI_BLOCK_TOOL_RESULT = 4,
  MORVEK_UI_BLOCK_INFO = 5,
  MORVEK_UI_BLOCK_WARNING = 6,
  MORVEK_UI_BLOCK_ERROR = 7,
  MORVEK_UI_BLOCK_STATUS = 8,
  MORVEK_UI_BLOCK_SEPARATOR = 9
};

struct morvek_ui_block_t {
  int kind;
  char *text;  // always NUL-terminated once allocated
  size_t len, cap;
  char name[64];
  int level;
  int framed;
  int notice_line;
  int ok;
  // stream state of an answer block
  int emphasis;  // 0 none, 1 strong, 2 subdued
  int in_code;
  int strike;
  int pending_star;
  int pending_tilde;
  int closed;
  // An escape sequence the last chunk ended inside: 0 none, 1 after ESC,
  // 2 in a CSI (its bytes so far in esc_buf), 3 in an OSC, 4 an OSC's ESC.
  int esc;
  char esc_buf[32];
  size_t esc_len;
  size_t written;  // bytes already written when stdout is not a terminal
  int rows, column;
};

// Replaces the direct writes (tests and embedders); nothing in the program installs one.
struct morvek_ui_sink_t {
  void (*write_out)(void *user_data, const char *bytes, size_t len);
  void (*write_err)(void *user_data, const char *bytes, size_t len);
  void (*cursor_up)(void *user_data, int rows);
  void (*redraw_end)(void *user_data);
  void *user_data;
};

struct morvek_ui_state_t {
  morvek_ui_block_t *blocks;
  size_t count, capacity;
  int tty;
  int interactive;
  int quiet;
  int current_level;
  int rows_drawn;
  int column;
  int last_width, last_height;
  int resize_pending;
  struct timespec turn_started;
  int reserved_rows;
  const morvek_ui_sink_t *sink;
  void *term;
  void *coalesce;  // frame-paced writes of streamed text (private to the renderer)
};

// Life cycle and settings.
morvek_ui_state_t *morvek_ui_state_new(void);
void morvek_ui_state_free(morvek_ui_state_t *st);
void morvek_ui_state_reset(morvek_ui_state_t *st);
void morvek_ui_set_term(morvek_ui_state_t *st, void *term);
void morvek_ui_set_tty(morvek_ui_state_t *st, int flag);
void morvek_ui_set_interactive(morvek_ui_state_t *st, int flag);
void morvek_ui_set_quiet(morvek_ui_state_t *st, int flag);
void morvek_ui_set_sink(morvek_ui_state_t *st, const morvek_ui_sink_t *sink);
void *morvek_ui_term(const morvek_ui_state_t *st);
int morvek_ui_is_tty(const morvek_ui_state_t *st);
int morvek_ui_is_interactive(const morvek_ui_state_t *st);
const morvek_ui_sink_t *morvek_ui_sink(const morvek_ui_state_t *st);
int morvek_ui_rows_drawn(const morvek_ui_state_t *st);
void morvek_ui_set_reserved_rows(morvek_ui_state_t *st, int rows);  // max(3, rows)
void morvek_ui_on_resize(int width, void *state);
void morvek_ui_mark_resized(morvek_ui_state_t *st);
size_t morvek_ui_mark(const morvek_ui_state_t *st);
void morvek_ui_rewind(morvek_ui_state_t *st, size_t mark);

// Adding blocks: each draws the new block at once.
void morvek_ui_tool_header(morvek_ui_state_t *st, const char *name, const char *summary, int level);
void morvek_ui_tool_output(morvek_ui_state_t *st, const char *text, size_t len, int framed);
void morvek_ui_styled_line(morvek_ui_state_t *st, const char *text, size_t len, int style);
// The `ok` of a tool call that the user's interrupt ended (0 failed, 1 done).
enum { MORVEK_UI_TOOL_INTERRUPTED = 2 };
void morvek_ui_tool_result(morvek_ui_state_t *st, int ok, int64_t elapsed, const char *summary);
void morvek_ui_info(morvek_ui_state_t *st, const char *text);
void morvek_ui_warning(morvek_ui_state_t *st, const char *text);
void morvek_ui_error(morvek_ui_state_t *st, const char *text);
void morvek_ui_status_line(morvek_ui_state_t *st, int prompt, int completion, int reasoning, int rounds,
                           int cached);
void morvek_ui_separator(morvek_ui_state_t *st);
void morvek_ui_countdown_prompt(morvek_ui_state_t *st, int seconds);

// Redraw.
void morvek_ui_redraw(morvek_ui_state_t *st, int width, int reset_region);
// 0 redrawn, 1 size stored only (would not fit), 2 nothing to do, or a code.
int morvek_ui_reflow(morvek_ui_state_t *st);

// Building blocks.
int morvek_ui_box_width(const morvek_ui_state_t *st);
morvek_ui_block_t *morvek_ui_block_push(morvek_ui_state_t *st, int kind);
int morvek_ui_block_append(morvek_ui_block_t *b, const char *bytes, size_t n);
void morvek_ui_write(morvek_ui_state_t *st, int to_stderr, const char *bytes, size_t n);
void morvek_ui_write_str(morvek_ui_state_t *st, int to_stderr, const char *s);
// Writes out everything held back, then flushes the stream.
void morvek_ui_flush(morvek_ui_state_t *st, int to_stderr);
// Streamed text on a terminal: writes out at once when a frame (16 ms) has
// passed since the last write, else leaves it to the frame flusher, which
// writes it within a frame. Bursts of tiny chunks thus cost few writes.
void morvek_ui_flush_frame(morvek_ui_state_t *st);
void morvek_ui_write_measured(morvek_ui_block_t *b, const char *text, size_t len, int width,
                              morvek_ui_state_t *st);
void morvek_ui_frame_style(morvek_ui_state_t *st, int level);
void morvek_ui_status_mark(morvek_ui_state_t *st, int tty, int ok);
void morvek_ui_render_block(morvek_ui_state_t *st, morvek_ui_block_t *b, int width);
// The status text of a kind 8 block (at most 191 bytes).
void morvek_ui_format_status(char *out, size_t size, const morvek_ui_state_t *st, int prompt,
                             int completion, int reasoning, int rounds, int cached);

// Record handed to the Markdown renderer's writers.
struct morvek_ui_md_rec_t {
  morvek_ui_state_t *st;
  morvek_ui_block_t *block;
  int to_stderr;
};
void morvek_ui_md_write(void *rec, const char *bytes, size_t len, FILE *stream);

// ---- Stream renderer ------------------------------------------------------------
void morvek_ui_stream_text(morvek_ui_state_t *st, const char *text);
void morvek_ui_stream_reasoning(morvek_ui_state_t *st, const char *text);
void morvek_ui_stream_close(morvek_ui_state_t *st);
void morvek_ui_stream_finish(morvek_ui_state_t *st);
void morvek_ui_reasoning_end(morvek_ui_state_t *st);
void morvek_ui_reasoning_finish(morvek_ui_state_t *st);
// Writes text with the inline rules; the span state lives in the block.
void morvek_ui_write_spans(morvek_ui_block_t *b, const char *text, size_t len, morvek_ui_state_t *st,
                           int to_stderr, int bold_base);
void morvek_ui_write_spans_rec(void *rec, const char *bytes, size_t len, FILE *stream, int flag);
