// Markdown table renderer: passes answer text through unchanged except that
// every Markdown table outside code fences is redrawn framed with box-drawing
// characters, columns fitted to the width and cells wrapped. Headings, lists
// and rules are not touched; nothing it finds wrong reaches the caller: text it
// cannot draw is written as it came.
#pragma once
#include <stddef.h>
#include <stdio.h>

// Writers: plain text (tables and, without a span writer, everything) and the
// span writer that styles the text around tables.
typedef void (*morvek_markdown_plain_fn)(void *user_data, const char *bytes, size_t len, FILE *stream);
typedef void (*morvek_markdown_span_fn)(void *user_data, const char *bytes, size_t len, FILE *stream,
                                        int flag);

struct morvek_markdown_out_t {
  FILE *stream;  // may be NULL to only count
  int width;
  int flag;  // handed to the span writer
  morvek_markdown_plain_fn plain;
  morvek_markdown_span_fn span;
  void *user_data;
  int *rows;
  int *column;
};

struct morvek_markdown_cell_t {
  char *text;
  size_t len;
  int width;  // display width of the widest line
};

struct morvek_markdown_table_t {
  int columns;
  morvek_markdown_cell_t **rows;  // row 0 is the header
  int row_count;                  // header included
  int *widths;
  char *align;  // 'l', 'c' or 'r' per column
};

// Renders text; width 0 or less means 80. Rows written and the final column go
// through rows/column when not NULL (they advance from the values they hold).
void morvek_markdown_render(const char *text, size_t len, int width, FILE *stream, int flag,
                            morvek_markdown_plain_fn plain, morvek_markdown_span_fn span, void *user_data,
                            int *rows, int *column);
// The same without a plain writer; a NULL stream and no writer only counts.
void morvek_markdown_render_plain(const char *text, size_t len, int width, FILE *stream, int flag,
                                  morvek_markdown_span_fn span, void *user_data, int *rows, int *column);
// 1 when table drawing is on and the text holds a table outside code fences.
int morvek_markdown_has_table(const char *text, size_t len);
// 1 when neither MORVEK_MARKDOWN_RENDER nor MORVEK_MARKDOWN_TABLES switches tables off.
int morvek_markdown_enabled(void);
// 1 for "0", "false", "FALSE", "off", "OFF", "no", "NO".
int morvek_markdown_env_off(const char *value);
