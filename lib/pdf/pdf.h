// The PDF reader's public face: open a document, count its pages, and ask a
// page for its text (five modes) or its positioned text runs. The reader
// never builds an object tree; every question is a scan of one object's
// bytes. It never writes to the file and never trusts a number it reads.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/arena.h"

// The library's codes (negative results).
enum {
  MORVEK_ERR_PDF_NOT_PDF = -1150,     // not "%PDF-" or at most 4 bytes
  MORVEK_ERR_PDF_XREF = -1151,        // cross-reference data or trailer malformed
  MORVEK_ERR_PDF_OBJECT = -1152,      // object missing or malformed
  MORVEK_ERR_PDF_STREAM = -1153,      // stream data missing or undecodable
  MORVEK_ERR_PDF_SHORT = -1155,       // data ends early
  MORVEK_ERR_PDF_LIMIT = -1156,       // a limit exceeded or a feature not supported
  MORVEK_ERR_PDF_ENCRYPTED = -1157,   // encrypted, no password accepted
  MORVEK_ERR_PDF_PASSWORD = -1158,    // wrong password
  MORVEK_ERR_PDF_WRITER_FULL = -1159,
  MORVEK_ERR_PDF_NOT_ENCRYPTED = -1160,
};

struct morvek_pdf_security_t;  // the security handler's state (security.cpp)

// One open document; zero-filled by the open, freed by morvek_pdf_close.
struct morvek_pdf_doc_t {
  FILE *file;
  char *path;
  morvek_arena_t *arena;  // the caller's: trailer copy and results of metadata calls
  int64_t *offsets;       // per object number; -1: no file offset
  size_t table_size;
  int32_t *pages;  // page object numbers, document order
  size_t page_count;
  int32_t info_obj;
  int32_t outlines_obj;
  int32_t acroform_obj;
  int32_t root_obj;
  uint8_t encrypted;
  int32_t encrypt_obj;
  char version[8];
  int64_t file_size;
  char *trailer;  // encrypted documents only (in the arena)
  size_t trailer_len;
  morvek_pdf_security_t *sec;  // NULL until a password was accepted
  uint8_t id[32];
  int32_t id_len;
  int32_t *objstm_num;  // per object: its object stream, 0 when not compressed
  int32_t *objstm_idx;  // per object: its index in that stream
  // The one cached decoded object stream.
  int32_t cache_num;
  char *cache_data;
  size_t cache_len;
  int64_t cache_first;
  int64_t cache_n;
  // Object-stream decodes now running inside one another (bounded).
  int objstm_nesting;
  // What Form XObjects have cost on the current page (reset at depth 0).
  uint32_t form_calls;
  uint64_t form_bytes;
};

// A positioned text run.
struct morvek_pdf_run_t {
  const char *text;  // NUL-terminated UTF-8 in the caller's arena
  double x;          // after the rotation mapping, times Tz / 100
  double y;          // after the rotation mapping, plus the rise
  double font_size;  // the last Tf (12 before any)
};

// Opens `path`. 0 or a code; *doc is NULL on failure. An encrypted document
// opens with 0 pages and the encrypted flag set; a password opens its pages
// through morvek_pdf_open_with_password. -22 for a NULL argument.
int morvek_pdf_open(const char *path, morvek_arena_t *arena, morvek_pdf_doc_t **doc);
// Opens through the security handler: an unencrypted document at once (the
// password ignored), an encrypted one once the password (NULL: empty, checked
// like any other) opens it. -1158 wrong password; -1156 an encryption
// dictionary this scheme refuses; -4 interrupted during the key derivation.
// On failure *doc is NULL.
int morvek_pdf_open_with_password(const char *path, morvek_arena_t *arena, const char *password,
                                  morvek_pdf_doc_t **doc);
// 1 when the document was opened with its owner password, else 0.
int morvek_pdf_is_owner(const morvek_pdf_doc_t *doc);
// Installs the key a password gives, without any check. 0, or -22 when the
// document is not encrypted or has no state.
int morvek_pdf_set_password(morvek_pdf_doc_t *doc, const char *password);

// Facts of an encryption dictionary.
struct morvek_pdf_encryption_info_t {
  int32_t revision;
  int32_t key_bits;
  int32_t encrypt_metadata;
  int32_t permissions;
  int32_t v;  // revisions 5 and 6 only, else 0
};
// Opens without a password and reads the dictionary. 0; -22; -1160 when the
// document is not encrypted; or the open or parse code.
int morvek_pdf_encryption_info(const char *path, morvek_arena_t *arena, morvek_pdf_encryption_info_t *info);

// NULL is ignored.
void morvek_pdf_close(morvek_pdf_doc_t *doc);
// 0 for NULL.
size_t morvek_pdf_page_count(const morvek_pdf_doc_t *doc);

// The text of 0-based `page` in `mode`: NULL or "text", "raw", "layout",
// "markdown", "html". *text is a NUL-terminated arena string. -22 for NULL
// arguments, a page out of range or another mode; -1157 for an encrypted
// document without an accepted password (checked before the page index).
int morvek_pdf_page_text(morvek_pdf_doc_t *doc, size_t page, const char *mode, morvek_arena_t *arena,
                         char **text);
// The page's runs, in content order: *runs a heap array (free()), texts in
// the arena. -22 for NULL arguments or a page out of range.
int morvek_pdf_page_runs(morvek_pdf_doc_t *doc, size_t page, morvek_arena_t *arena, morvek_pdf_run_t **runs,
                         size_t *count);

// ---- Document information (info.cpp) ----------------------------------------

struct morvek_pdf_doc_flags_t {
  uint8_t tagged;
  uint8_t linearized;
  uint8_t pad0[2];
  int32_t rotation;  // the first page's own /Rotate
  uint8_t has_form;
  uint8_t has_javascript;
  uint8_t custom_info;
  uint8_t has_metadata;
  uint8_t user_properties;
  uint8_t suspects;
  uint8_t pad1[2];
};

struct morvek_pdf_link_t {
  const char *target;
  size_t page;
};

struct morvek_pdf_outline_t {
  const char *title;
  uint32_t depth;
  int32_t page;  // -1 when the destination does not resolve
};

struct morvek_pdf_field_t {
  const char *name;
  const char *type;
  const char *value;
};

// Info strings (literal strings only; UTF-16BE turned into UTF-8), each out
// optional and "" when absent. 0, -22, -12.
int morvek_pdf_info(morvek_pdf_doc_t *doc, morvek_arena_t *arena, char **title, char **author, char **producer,
                    char **creator, char **keywords, char **subject, size_t *page_count);
// Version, encrypted flag, the first page's own MediaBox size, file size and
// the raw dates. 0 or -22.
int morvek_pdf_doc_info(morvek_pdf_doc_t *doc, morvek_arena_t *arena, char **version, uint8_t *encrypted,
                        double *width, double *height, int64_t *file_size, char **creation_date, char **mod_date);
// " (A4)", " (letter landscape)" ... or "" (within 2 points).
const char *morvek_pdf_paper_name(double width, double height);
// The page's MediaBox, inherited; 0 0 612 792 when none. 0, -22 or the fetch code.
int morvek_pdf_page_box(morvek_pdf_doc_t *doc, size_t page, double *x0, double *y0, double *x1, double *y1);
int morvek_pdf_doc_flags(morvek_pdf_doc_t *doc, morvek_pdf_doc_flags_t *flags);
// URI links, outline items in reading order, form fields: arena arrays.
int morvek_pdf_links(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_link_t **links, size_t *count);
int morvek_pdf_outlines(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_outline_t **items, size_t *count);
int morvek_pdf_form_fields(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_field_t **fields,
                           size_t *count);

#include "pdf/pdf_writer.h"  // the writer, TrueType subsets and their helpers
#include "pdf/pdf_images.h"  // a page's images: listing and extraction
