// Start-up tracker: a live tree of named start-up steps on stderr, each with
// a state icon and its time, redrawn by the ticker thread, ending in a
// one-line ready banner. One lock covers the steps, the drawing and the
// drawn-line count; a tracker is never freed while a tick may still draw it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum {
  MORVEK_INIT_PENDING = 0,
  MORVEK_INIT_RUNNING = 1,
  MORVEK_INIT_DONE = 2,
  MORVEK_INIT_FAILED = 3,
  MORVEK_INIT_SKIPPED = 4,
  MORVEK_INIT_MAX_CHILDREN = 32,
  MORVEK_INIT_MAX_LISTED = 64
};

struct morvek_init_step_t {
  const char *name;  // not copied: must outlive the tracker
  int state;         // MORVEK_INIT_*
  int64_t duration_ms;
  int64_t start_ms;  // monotonic
  char detail[128];
  size_t child_count;
  morvek_init_step_t *parent;
  morvek_init_step_t *children;  // MORVEK_INIT_MAX_CHILDREN, allocated with the first child
};

struct morvek_init_tracker_t {
  FILE *stream;
  morvek_init_step_t root;  // "morvek init"
  morvek_init_step_t *active;
  int drawn_lines;
  int64_t start_ms;
  int finished;
  int spinner_frame;  // 0..9
};

// Root running; becomes the current tracker, installs the tick hook and asks
// the ticker for animation. NULL when memory runs out. stream NULL: stderr.
morvek_init_tracker_t *morvek_init_tracker_new(FILE *stream);
// Opens a running child of the active step and makes it active.
void morvek_init_tracker_begin(morvek_init_tracker_t *t, const char *name);
// Closes the active step (warns when `name` is given and differs).
void morvek_init_tracker_end(morvek_init_tracker_t *t, const char *name, int state, const char *detail);
void morvek_init_tracker_note(morvek_init_tracker_t *t, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Final drawing, banner, then frees. Only the current tracker is finished:
// for any other pointer (one already finished and freed) nothing happens and
// it is not read.
void morvek_init_tracker_ready(morvek_init_tracker_t *t);
// Frees without a banner; NULL is ignored.
void morvek_init_tracker_free(morvek_init_tracker_t *t);
morvek_init_tracker_t *morvek_init_tracker_current(void);
// The ticker's hook: advances the spinner of the current tracker and redraws.
void morvek_init_tracker_tick(void);
void morvek_init_tracker_render(morvek_init_tracker_t *t);
// "%ldms" below 1 s, "%ld.%lds" below 10 s (tenths rounded), else "%lds".
void morvek_init_tracker_format_ms(char buf[32], int64_t ms);
