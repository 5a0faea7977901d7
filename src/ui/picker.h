// List picker: every interactive choice of the program, drawn inline at the
// bottom of the terminal, with shortcuts, an edit line and an optional
// auto-select countdown. It restores the terminal attributes and the cursor
// and erases what it drew on every exit path.
#pragma once
#include <stddef.h>
#include <stdio.h>

enum {
  MORVEK_PICKER_CANCELLED = -1,  // cancelled, interrupted, end of input, read error
  MORVEK_PICKER_NOTTY = -2,      // stdin or the output stream is not a terminal
  MORVEK_PICKER_EBAD = -3        // bad picker, terminal too small, attributes not settable
};
enum { MORVEK_PICKER_EDITABLE = 1 };

struct morvek_picker_item_t {
  const char *label;
  const char *description;
  void *reserved;  // for the caller; not read
  char shortcut;   // 0 for none
  int flags;       // MORVEK_PICKER_EDITABLE
};

struct morvek_picker_t {
  const char *title;
  const char *hint;
  const morvek_picker_item_t *items;
  size_t count;
  int default_index;
  int max_rows;  // 0 or less: terminal height minus 6
  const char *const *header_lines;
  size_t header_count;
  int auto_timeout_ms;  // 0 or less: none
  int auto_index;
  void (*on_resize)(void *data);
  void *on_resize_data;
  char *edit_buf;
  size_t edit_cap;
  int input_fd;  // 0 or less: none
  void *host;
  FILE *out;  // the terminal stream to draw on; NULL: stdout
};

struct morvek_picker_window_t {
  size_t count;
  int rows;
  int selected;
  int top;
};

struct morvek_picker_host_hooks_t {
  void (*set_resize_flag)(void *host, int flag);
  int (*resize_flag)(void *host);
  int (*reserved_rows)(void *host);
};

typedef void (*morvek_picker_attention_fn)(int on, void *data);
typedef void (*morvek_picker_attention_getter_t)(void *host, morvek_picker_attention_fn *cb, void **data);

int morvek_picker_run(const morvek_picker_t *p);
int morvek_picker_find_shortcut(const morvek_picker_item_t *items, size_t count, int key);
void morvek_picker_set_host_hooks(const morvek_picker_host_hooks_t *hooks);
void morvek_picker_set_attention_getter(morvek_picker_attention_getter_t getter);
void morvek_picker_shutdown(void);

void morvek_picker_window_clamp(morvek_picker_window_t *w);
void morvek_picker_window_init(morvek_picker_window_t *w, size_t count, int rows, int selected);
void morvek_picker_window_down(morvek_picker_window_t *w);
void morvek_picker_window_up(morvek_picker_window_t *w);
void morvek_picker_window_page_down(morvek_picker_window_t *w);
void morvek_picker_window_page_up(morvek_picker_window_t *w);
void morvek_picker_window_home(morvek_picker_window_t *w);
void morvek_picker_window_end(morvek_picker_window_t *w);
void morvek_picker_window_set_rows(morvek_picker_window_t *w, int rows);
