// PDF writer: a new document page by page (Helvetica text pages, embedded
// TrueType subset pages), streamed to a temporary beside the target and
// renamed over it only by a successful finish; the TrueType reader and subset
// builder behind the embedded-font pages; and the small helpers the writer's
// page kinds share.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/arena.h"
#include "runtime/platform/atomic_file.h"

// ---- Writer -------------------------------------------------------------------------

// System codes the writer returns besides the PDF codes.
enum {
  MORVEK_PDF_EINTR = -4,
  MORVEK_PDF_EIO = -5,
  MORVEK_PDF_ENOMEM = -12,
  MORVEK_PDF_EINVAL = -22,
};

struct morvek_pdf_writer_t {
  FILE *file;                   // the atomic writer's stream, or the target itself when it is no regular file
  morvek_atomic_file_t atomic;  // active while a replacement is being written
  int direct;                   // writing straight into a non-regular target (a pipe, /dev/stdout)
  morvek_arena_t *arena;
  char *path;
  int64_t *offsets;  // object N at N-1; -1 while unwritten
  size_t offsets_cap;
  size_t highest;
  uint32_t *pages;
  size_t pages_cap;
  size_t page_count;
  int32_t next_object;  // starts at 4
  bool helvetica_written;
  bool finished;
  double page_width, page_height, margin, font_size, leading;
  char *title, *author, *producer;
};

enum { MORVEK_PDF_WRITER_MAX_PAGES = 100000 };

// Starts a new document for `path`: a random exclusive temporary beside it
// (mode: the replaced file's, else 0666 less the umask; a link to a regular
// file is replaced at the file it names); a target that exists and is not a
// regular file is written directly. 0; -22; -12; -5; -errno of the open.
int morvek_pdf_writer_open(morvek_pdf_writer_t **writer, const char *path);
// Page geometry and font, before the first page: width and height taken when
// > 0, margin when >= 0, size and leading when > 0. -22 for a NULL or
// finished writer or once a page exists.
int morvek_pdf_writer_set_page(morvek_pdf_writer_t *writer, double width, double height, double margin);
int morvek_pdf_writer_set_font(morvek_pdf_writer_t *writer, double size, double leading);
// Info entries (NULL clears one), any time before finishing. -22; -12.
int morvek_pdf_writer_set_info(morvek_pdf_writer_t *writer, const char *title, const char *author,
                               const char *producer);
// UTF-8 text (an invalid byte is the Latin-1 character of its value) in
// Helvetica with WinAnsi codes, wrapped by the font's widths; lines beyond a
// page go on further pages. 0; -22; -1159; -4; -12; -5; -1153.
int morvek_pdf_writer_add_text_page(morvek_pdf_writer_t *writer, const char *text);
// One page of UTF-8 text in an embedded subset of the TrueType font at
// font_path; lines break at line feeds only.
int morvek_pdf_writer_add_ttf_page(morvek_pdf_writer_t *writer, const char *text, const char *font_path);
// One page showing a picture, scaled to fit inside the margins and centred:
// a PNG, BMP or GIF file decoded and stored Flate-compressed (gray or RGB;
// alpha gives -1162), or a baseline JPEG file stored as it is. 0; -22;
// -1159; -1156 too large; the decoder's code; -5; -12.
int morvek_pdf_writer_add_png_page(morvek_pdf_writer_t *writer, const char *path);
int morvek_pdf_writer_add_jpeg_page(morvek_pdf_writer_t *writer, const char *path);
// Page tree, catalog, Info, cross-reference table and trailer; then the
// temporary is renamed over the target. On failure the target is untouched.
int morvek_pdf_writer_finish(morvek_pdf_writer_t *writer);
// Frees the writer; an unfinished document is dropped (no temporary remains).
void morvek_pdf_writer_close(morvek_pdf_writer_t *writer);

// Pages written so far.
size_t morvek_pdf_writer_page_count(const morvek_pdf_writer_t *writer);

// Internal operations of the page kinds.
int morvek_pdf_writer_mark_object(morvek_pdf_writer_t *writer, int n);
int morvek_pdf_writer_write_object(morvek_pdf_writer_t *writer, int n, const char *body);
int morvek_pdf_writer_ensure_helvetica(morvek_pdf_writer_t *writer);
// Writes a stream object "N 0 obj\n<dict>stream\n<data>\nendstream\nendobj\n". 0 or -5.
int morvek_pdf_writer_write_stream(morvek_pdf_writer_t *writer, int n, const char *dict, const uint8_t *data,
                                   size_t len);
// The page contract's checks and bookkeeping: 0, -22 or -1159 before a page;
// records page object `n` once its last object is written. 0 or -12.
int morvek_pdf_writer_page_check(const morvek_pdf_writer_t *writer);
int morvek_pdf_writer_page_done(morvek_pdf_writer_t *writer, uint32_t n);

// ---- Shared helpers --------------------------------------------------------------------

// Formatted append to a growable heap buffer (capacity from 128, doubling).
// 0, or -12 (the buffer is then freed and NULL).
int morvek_pdf_buf_appendf(char **buffer, size_t *capacity, size_t *length, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Escapes bytes for a PDF literal string: "(", ")" and backslash escaped, CR
// as \r, tab, LF and FF as a space, 0x20..0x7E and 0xA0..0xFF copied, every
// other byte "?". Stops while 3 bytes of room remain; NUL-terminated. The
// bytes written.
size_t morvek_pdf_escape_string(const char *source, size_t length, char *destination, size_t size);
int morvek_pdf_is_printable_latin1(unsigned char byte);
// "<tmpdir>/<prefix>XXXXXX" for mkostemp. 0, or -1.
int morvek_pdf_temp_path(char *buffer, size_t size, const char *prefix);

// Width of a WinAnsi code in Helvetica, in 1/1000 em.
int morvek_pdf_helvetica_width(unsigned char code);
// The WinAnsi code of a code point: itself for U+0020..U+007E and
// U+00A0..U+00FF, the 27 characters WinAnsi places at 0x80..0x9F, else 0.
unsigned char morvek_pdf_winansi_code(uint32_t cp);

// ---- TrueType ----------------------------------------------------------------------------

struct morvek_ttf_table_t {
  uint32_t tag, checksum, offset, length;
  bool present;
};

struct morvek_ttf_font_t {
  const uint8_t *data;
  size_t length;
  uint32_t version;
  uint16_t num_tables;
  morvek_ttf_table_t records[64];
  morvek_ttf_table_t head, hhea, maxp, cmap, glyf, loca, hmtx, name, os2, post, cvt, fpgm, prep, gasp;
};

struct morvek_ttf_cmap_t {
  bool has4, has12, has0, has6;
  size_t off4, len4, off12, len12, off0, len0, off6, len6;
  const uint8_t *data;  // the font's bytes
  size_t data_len;
};

struct morvek_ttf_buf_t {
  uint8_t *data;
  size_t length, capacity;
};

int morvek_ttf_read_file(const char *path, uint8_t **data, size_t *length);
int morvek_ttf_parse_directory(morvek_ttf_font_t *font);
int morvek_ttf_select_cmap(const morvek_ttf_font_t *font, morvek_ttf_cmap_t *cmap);
uint32_t morvek_ttf_cmap_lookup(const morvek_ttf_cmap_t *cmap, uint32_t cp);
int morvek_ttf_used_glyphs(const char *font_path, const char *text, size_t len, morvek_arena_t *arena,
                           uint32_t **glyphs, size_t *count);
int morvek_ttf_subset(const char *font_path, const uint32_t *glyphs, size_t count, morvek_arena_t *arena,
                      uint8_t **font, size_t *font_len);
int morvek_ttf_text_glyphs(const char *font_path, const char *text, size_t len, morvek_arena_t *arena,
                           uint32_t **glyphs, size_t *count);
int morvek_ttf_metrics(const char *font_path, int *ascent, int *descent, int *cap_height, int *stem_v, int bbox[4]);
// unitsPerEm of head (1000 when outside 16..16384 or unreadable).
int morvek_ttf_units_per_em(const morvek_ttf_font_t *font);
// Advance widths of glyphs 0..count-1 from hmtx; 0 or -1167.
int morvek_ttf_advances(const morvek_ttf_font_t *font, uint16_t *widths, size_t count);
int morvek_ttf_glyph_range(const uint8_t *data, const morvek_ttf_table_t *loca, uint32_t glyph, int long_format,
                           uint32_t *offset, uint32_t *length);
void morvek_ttf_mark_components(const morvek_ttf_font_t *font, int long_format, uint32_t glyph_count, uint8_t *marks,
                                uint32_t glyph, int depth);
int morvek_ttf_table_checksum(const uint8_t *data, size_t length, uint32_t *sum);
int morvek_ttf_buf_put16(morvek_ttf_buf_t *buf, uint32_t value);
int morvek_ttf_buf_put32(morvek_ttf_buf_t *buf, uint32_t value);
// One code point from text[*pos]: well-formed sequences give their value;
// anything else gives U+FFFD and advances one byte.
void morvek_ttf_utf8_next(const char *text, size_t len, size_t *pos, uint32_t *cp);
