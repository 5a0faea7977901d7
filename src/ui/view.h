// View facade: one process-wide object between producers of UI events and the
// renderer. In render mode it forwards to the renderer and the footer; in
// capture mode it appends one tagged text line per event to a buffer, so a
// run's UI events can be inspected as text. Every emitter is a no-op without it.
#pragma once
#include <stddef.h>

#include "ui/render.h"

enum { MORVEK_VIEW_RENDER = 0, MORVEK_VIEW_CAPTURE = 1, MORVEK_VIEW_BOX_SLOTS = 1024 };

struct morvek_view_box_t {
  int kind;
  int level;
  int max_lines;
  char title[40];
  char **lines;
  int line_count;
  int dropped;
};

struct morvek_view_capture_t {
  char *text;
  size_t len, cap;
};

struct morvek_view_t {
  int mode;
  int verbosity;
  morvek_ui_state_t *renderer;
  morvek_view_capture_t capture;
  morvek_view_box_t *box;
};

struct morvek_view_options_t {
  int mode;
  int verbosity;
  morvek_ui_state_t *renderer;
};

morvek_view_t *morvek_view_init(const morvek_view_options_t *opts);
morvek_view_t *morvek_view_alloc(void);
void morvek_view_shutdown(void);

const morvek_view_capture_t *morvek_view_capture(void);
const char *morvek_view_capture_text(const morvek_view_capture_t *c);
size_t morvek_view_capture_length(const morvek_view_capture_t *c);
size_t morvek_view_capture_count(const morvek_view_capture_t *c, const char *needle);

morvek_view_box_t *morvek_view_box_begin(int max_lines, int kind, int level, const char *title,
                                         const char *summary);
void morvek_view_box_push(morvek_view_box_t *box, const char *text, size_t len);
int morvek_view_box_ask(morvek_view_box_t *box, const char *question, int number);
void morvek_view_box_finish(morvek_view_box_t *box, int status, long elapsed, const char *summary);
void morvek_view_box_cancel(morvek_view_box_t *box, int reason, const char *message);
morvek_view_box_t *morvek_view_open_box(void);

void morvek_view_assistant_chunk(const char *text);
void morvek_view_assistant_end(void);
void morvek_view_reasoning_chunk(const char *text);
void morvek_view_reasoning_end(void);
void morvek_view_user_prompt_done(void);
void morvek_view_turn_separator(void);
void morvek_view_turn_summary(int a, int b, int c, long d);
void morvek_view_info(const char *text);
void morvek_view_warning(const char *text);
void morvek_view_error(const char *text);
void morvek_view_footer_state(int state, const char *detail);
void morvek_view_footer_subagent(int depth, int count);
void morvek_view_footer_compact(void *session, int kind);
