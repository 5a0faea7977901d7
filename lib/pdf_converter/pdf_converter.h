// PDF converter: a PDF turned into a tree of typed blocks (pages, text,
// headings, lists, tables, equations, code ...) from its text layer, with an
// optional rule-based structure pass, and four renderers of that tree:
// Markdown, JSON, standalone HTML and retrieval chunks. Every result lives in
// an arena the caller supplies.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"
#include "pdf/pdf.h"
#include "runtime/core/arena.h"

enum {
  MORVEK_PDFCONV_UNKNOWN = 0, MORVEK_PDFCONV_DOCUMENT, MORVEK_PDFCONV_PAGE, MORVEK_PDFCONV_TEXT,
  MORVEK_PDFCONV_TEXT_INLINE_MATH, MORVEK_PDFCONV_SECTION_HEADER, MORVEK_PDFCONV_BLOCKQUOTE,
  MORVEK_PDFCONV_LIST_GROUP, MORVEK_PDFCONV_LIST_ITEM, MORVEK_PDFCONV_TABLE, MORVEK_PDFCONV_TABLE_GROUP,
  MORVEK_PDFCONV_TABLE_CELL, MORVEK_PDFCONV_EQUATION, MORVEK_PDFCONV_CODE, MORVEK_PDFCONV_CHEMICAL_BLOCK,
  MORVEK_PDFCONV_FIGURE, MORVEK_PDFCONV_FIGURE_GROUP, MORVEK_PDFCONV_PICTURE, MORVEK_PDFCONV_PICTURE_GROUP,
  MORVEK_PDFCONV_DIAGRAM, MORVEK_PDFCONV_CAPTION, MORVEK_PDFCONV_FOOTNOTE, MORVEK_PDFCONV_REFERENCE,
  MORVEK_PDFCONV_BIBLIOGRAPHY, MORVEK_PDFCONV_TABLE_OF_CONTENTS, MORVEK_PDFCONV_FORM, MORVEK_PDFCONV_PAGE_HEADER,
  MORVEK_PDFCONV_PAGE_FOOTER, MORVEK_PDFCONV_MARGINALIA, MORVEK_PDFCONV_LINE_NUMBER, MORVEK_PDFCONV_BLANK_PAGE,
  MORVEK_PDFCONV_LINE, MORVEK_PDFCONV_SPAN, MORVEK_PDFCONV_CHAR, MORVEK_PDFCONV_COMPLEX_REGION,
  MORVEK_PDFCONV_HANDWRITING,
};

enum { MORVEK_PDFCONV_TEXT_ONLY = 0, MORVEK_PDFCONV_STRUCTURE = 1, MORVEK_PDFCONV_OCR = 2, MORVEK_PDFCONV_VLM = 3 };

struct morvek_pdfconv_block_t;

struct morvek_pdfconv_vec_t {
  morvek_pdfconv_block_t **items;
  size_t count, capacity;
};

// One block. Per-type use of text and the attribute words as in the block
// type table: Text-like blocks carry a font name (a.ptr) and font size; a
// ListItem its indent (a.i[0]) and marker (a.c[4]); a Table rows and cols
// (a.i[0], a.i[1]), its cell texts (text as char **), column spans (b.ptr)
// and row spans (c); an Equation its inline flag (a.flag); Code its language
// (a.ptr); a Figure its caption (a.ptr) and alt text (b.ptr).
struct morvek_pdfconv_block_t {
  int32_t type;
  int32_t page;
  double x, y, width, height;
  char *text;
  union {
    void *ptr;
    int32_t i[2];
    char c[8];
    bool flag;
  } a;
  union {
    double font_size;
    void *ptr;
  } b;
  void *c;
  bool has_header;
  morvek_pdfconv_vec_t children;
  bool is_header, is_footer;
  double confidence;
  morvek_arena_t *arena;
};

struct morvek_pdfconv_doc_t {
  morvek_pdfconv_block_t *root;
  morvek_pdfconv_block_t **pages;
  size_t page_count;
  char *title, *author;
  char *source_path;
  double elapsed;
  int32_t block_count;
  morvek_arena_t *arena;
  morvek_pdf_doc_t *pdf;
};

struct morvek_pdfconv_options_t {
  int32_t mode;
  const char *model;
  bool no_ocr, force_ocr, reserved1, paginate, reserved2, reserved3, reserved4;
  int32_t reserved5;
  int32_t first_page, last_page;
  const char *temp_dir;
  const char *password;
  // The vision modes' endpoint (NULL: none; the key then falls back to
  // MORVEK_API_KEY).
  const char *api_base;
  const char *api_key;
};

struct morvek_pdfconv_t;

struct morvek_pdfconv_line_t {
  const char *text;
  double x, y, width, height;
  int32_t page;
  const char *font_name;
  double font_size;
  int32_t flags;
};

void morvek_pdfconv_options_init(morvek_pdfconv_options_t *options);
int morvek_pdfconv_create(morvek_pdfconv_t **converter, const morvek_pdfconv_options_t *options);
void morvek_pdfconv_destroy(morvek_pdfconv_t *converter);
// 0 or a code (-22, -12, the reader's open codes such as -1157 and -1158).
int morvek_pdfconv_convert(morvek_pdfconv_t *converter, const char *path, morvek_arena_t *arena,
                           morvek_pdfconv_doc_t **doc);
// The four counters of the handle: pages with text, blocks, vision
// conversions, pages with a model reply.
int32_t morvek_pdfconv_block_counter(const morvek_pdfconv_t *converter);
int32_t morvek_pdfconv_reply_count(const morvek_pdfconv_t *converter);
const char *morvek_pdfconv_block_type_name(int32_t id);
void morvek_pdfconv_block_add_child(morvek_pdfconv_block_t *parent, morvek_pdfconv_block_t *child);
void morvek_pdfconv_vec_push(morvek_pdfconv_block_t *parent, morvek_pdfconv_block_t *child, morvek_arena_t *arena);
morvek_pdfconv_block_t *morvek_pdfconv_block_new(morvek_arena_t *arena, int32_t type, int32_t page);
int morvek_pdfconv_page_lines(morvek_pdf_doc_t *pdf, size_t page, morvek_arena_t *arena,
                              morvek_pdfconv_line_t **lines, size_t *count);
int morvek_pdfconv_build_pages(morvek_pdfconv_t *converter, morvek_pdf_doc_t *pdf, morvek_arena_t *arena,
                               morvek_pdfconv_doc_t **doc);
int morvek_pdfconv_find_blocks(morvek_pdfconv_doc_t *doc, int32_t type, morvek_arena_t *arena,
                               morvek_pdfconv_block_t ***items, size_t *count);
int morvek_pdfconv_block_id(const morvek_pdfconv_block_t *block, morvek_arena_t *arena, char **text);
int morvek_pdfconv_merge_text_blocks(morvek_pdfconv_doc_t *doc, morvek_arena_t *arena);
int morvek_pdfconv_mark_headers_footers(morvek_pdfconv_doc_t *doc, morvek_arena_t *arena);
void morvek_pdfconv_doc_free(morvek_pdfconv_doc_t *doc);

// ---- Structure --------------------------------------------------------------------

struct morvek_pdfconv_cell_t {
  const char *text;
  double x, y, width, height;
  int32_t row, col, row_span, col_span;
  bool header;
};

struct morvek_pdfconv_grid_t {
  morvek_pdfconv_cell_t **items;
  int32_t rows, cols;
  size_t count, capacity;
  double x, y, width, height;
  bool has_header;
};

int morvek_pdfconv_classify_block(morvek_pdfconv_block_t *block, double page_width, double page_height,
                                  double left_margin);
int morvek_pdfconv_detect_grid(const morvek_pdfconv_line_t *lines, size_t count, morvek_arena_t *arena,
                               morvek_pdfconv_grid_t **grid);
int morvek_pdfconv_grid_to_table(const morvek_pdfconv_grid_t *grid, morvek_arena_t *arena,
                                 morvek_pdfconv_block_t **table);
bool morvek_pdfconv_is_math(const char *text);
char *morvek_pdfconv_math_to_latex(const char *text, morvek_arena_t *arena);
int morvek_pdfconv_detect_equation(morvek_pdfconv_block_t *block, double page_width, double page_height);
int morvek_pdfconv_equation_kind(const morvek_pdfconv_line_t *line, double page_width, double page_height);
int morvek_pdfconv_classify_doc(morvek_pdfconv_doc_t *doc, double page_width, double page_height);
int morvek_pdfconv_group_lists(morvek_pdfconv_block_t *block, morvek_arena_t *arena);
int morvek_pdfconv_grid_to_markdown(const morvek_pdfconv_grid_t *grid, morvek_arena_t *arena, char **text);
int morvek_pdfconv_grid_to_html(const morvek_pdfconv_grid_t *grid, morvek_arena_t *arena, char **text);

// ---- Renderers ----------------------------------------------------------------------

struct morvek_pdfconv_buf_t {
  char *data;
  size_t length, capacity;
  morvek_arena_t *arena;
};
int morvek_pdfconv_buf_reserve(morvek_pdfconv_buf_t *buf, size_t n);
int morvek_pdfconv_buf_append(morvek_pdfconv_buf_t *buf, const char *bytes, size_t n);
int morvek_pdfconv_buf_puts(morvek_pdfconv_buf_t *buf, const char *text);
int morvek_pdfconv_buf_printf(morvek_pdfconv_buf_t *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

struct morvek_pdfconv_md_options_t {
  bool paginate;
  const char *page_separator;
  bool html_tables;
  const char *inline_open, *inline_close, *display_open, *display_close;
  bool escape_dollars;
};
morvek_pdfconv_md_options_t *morvek_pdfconv_md_options_init(morvek_pdfconv_md_options_t *options);
int morvek_pdfconv_render_markdown(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                                   const morvek_pdfconv_md_options_t *options, char **text);

struct morvek_pdfconv_json_options_t {
  bool omit_metadata, reserved, pretty, include_bbox;
};
morvek_pdfconv_json_options_t morvek_pdfconv_json_options_default(void);
int morvek_pdfconv_render_json(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                               const morvek_pdfconv_json_options_t *options, char **text);

struct morvek_pdfconv_html_options_t {
  bool reserved, include_meta;
  const char *stylesheet;
  bool viewport;
};
morvek_pdfconv_html_options_t *morvek_pdfconv_html_options_init(morvek_pdfconv_html_options_t *options);
int morvek_pdfconv_render_html(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                               const morvek_pdfconv_html_options_t *options, char **text);

struct morvek_pdfconv_chunk_options_t {
  int32_t min_chars, reserved_max;
  bool reserved_flag, include_metadata, include_bbox;
  const char *id_prefix;
};
morvek_pdfconv_chunk_options_t *morvek_pdfconv_chunk_options_init(morvek_pdfconv_chunk_options_t *options);
int morvek_pdfconv_render_chunks(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                                 const morvek_pdfconv_chunk_options_t *options, char **text);

// ---- Vision mode --------------------------------------------------------------------

// The shape of the provider chat call.
typedef int (*morvek_pdfconv_llm_fn_t)(const morvek_api_options_t *opts, const morvek_api_request_t *req,
                                       morvek_arena_t *arena, morvek_api_text_cb on_content,
                                       morvek_api_text_cb on_reasoning, void *user, morvek_api_result_t *result);
void morvek_pdfconv_set_llm_hook(morvek_pdfconv_llm_fn_t fn);

struct morvek_pdfconv_vlm_options_t {
  const char *model;
  const char *api_base;
  const char *api_key;
  int32_t reserved;
  int32_t first_page, last_page;
  bool reserved_a, reserved_b, reserved_c;
  const char *temp_dir;
};
morvek_pdfconv_vlm_options_t *morvek_pdfconv_vlm_options_init(morvek_pdfconv_vlm_options_t *options);
// 0 with a document (one slot per page of the whole file); -22; -13 no API
// key; -12. *replies (may be NULL) counts pages that got a model reply.
int morvek_pdfconv_vlm_convert(morvek_pdf_doc_t *pdf, morvek_arena_t *arena, const morvek_pdfconv_vlm_options_t *options,
                               morvek_pdfconv_doc_t **doc, int32_t *replies);
int morvek_pdfconv_vlm_run(morvek_pdf_doc_t *pdf, morvek_arena_t *arena, const morvek_pdfconv_vlm_options_t *options,
                           morvek_pdfconv_doc_t **doc);
char *morvek_pdfconv_vlm_ask_image(const uint8_t *png, size_t len, const char *prompt, const char *model,
                                   const char *api_base, const char *api_key, morvek_arena_t *arena);
char *morvek_pdfconv_vlm_describe_figure(const uint8_t *png, size_t len, const char *model, const char *api_base,
                                         const char *api_key, morvek_arena_t *arena);
char *morvek_pdfconv_vlm_extract_table(const uint8_t *png, size_t len, const char *model, const char *api_base,
                                       const char *api_key, morvek_arena_t *arena);

// A figure source printed as an image only when it is a local path (no
// scheme, not "//", no white space, control byte, quote, "<", ">",
// backslash or parenthesis); anything else prints as a caption.
bool morvek_pdfconv_local_source(const char *source);
