// Internal header of the PDF reader (not for users of pdf.h): the scanning
// operations over byte ranges, object access, fonts and the content
// interpreters. Heap buffers these return belong to the caller (free());
// arena results to the arena. No operation reads outside the range it gets.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "pdf/crypto/rc4_md5.h"
#include "pdf/pdf.h"

// Heap buffers of the reader, freed on every path.
struct morvek_pdf_free_t {
  void operator()(void *p) const { free(p); }
};
using morvek_pdf_heap_ptr = std::unique_ptr<char, morvek_pdf_free_t>;

// ---- Limits ------------------------------------------------------------------
constexpr int64_t MORVEK_PDF_MAX_OBJECTS = 1000000;
constexpr uint64_t MORVEK_PDF_MAX_STREAM = 268435456;  // 256 MiB of stream data
constexpr uint64_t MORVEK_PDF_MAX_READ = 64ull << 20;  // one object text, one xref section
constexpr int MORVEK_PDF_MAX_OBJSTM_NESTING = 4;
constexpr uint32_t MORVEK_PDF_MAX_FORM_CALLS = 10000;  // per page
constexpr size_t MORVEK_PDF_MAX_CMAP = 65536;          // entries of one font map

// ---- Scanning (lex.cpp) ------------------------------------------------------
bool morvek_pdf_is_space(unsigned char c);
bool morvek_pdf_is_name_char(unsigned char c);
const char *morvek_pdf_skip_space(const char *p, const char *end);
const char *morvek_pdf_find_key(const char *p, const char *end, const char *key);
const char *morvek_pdf_dict_end(const char *p, const char *end);
int morvek_pdf_parse_uint(const char **cursor, const char *end, int64_t *value);
int morvek_pdf_parse_ref(const char **cursor, const char *end, int32_t *objnum);
int64_t morvek_pdf_dict_get_int(const char *p, const char *end, const char *key);
int morvek_pdf_dict_get_name(const char *p, const char *end, const char *key, char *buf, size_t size);
int64_t morvek_pdf_dict_get_string(const char *p, const char *end, const char *key, char *buf, size_t size);
int64_t morvek_pdf_dict_get_text(const char *p, const char *end, const char *key, morvek_arena_t *arena,
                                 char **text);
const char *morvek_pdf_parse_literal_string(const char *p, const char *end, char *buf, size_t size, size_t *len);
const char *morvek_pdf_parse_hex_string(const char *p, const char *end, char *buf, size_t size, size_t *len);
int morvek_pdf_utf8_encode(uint32_t codepoint, char *out);
// The first occurrence of the bytes `pat` in [p, end), or NULL.
const char *morvek_pdf_find_bytes(const char *p, const char *end, const char *pat);
// A hex digit's value, or -1.
int morvek_pdf_hex_value(unsigned char c);
// The first occurrence of /key whose value is a literal string: the "(".
const char *morvek_pdf_find_string_value(const char *p, const char *end, const char *key);
// The first occurrence of /key followed (after white space) by a reference:
// its object number, else 0.
int32_t morvek_pdf_dict_get_ref(const char *p, const char *end, const char *key);

// ---- Cross-reference and objects (xref.cpp) ----------------------------------
int morvek_pdf_xref_grow(morvek_pdf_doc_t *doc, size_t n);
int morvek_pdf_read_range(FILE *file, int64_t offset, int64_t len, char **buf, size_t *n);
int morvek_pdf_read_object_head(morvek_pdf_doc_t *doc, int32_t objnum, char **text, size_t *len,
                                int64_t *data_offset);
int morvek_pdf_object_text(morvek_pdf_doc_t *doc, int32_t objnum, char **text, size_t *len);
int morvek_pdf_stream_raw(morvek_pdf_doc_t *doc, int32_t objnum, char **data, size_t *len);
int morvek_pdf_stream_decoded(morvek_pdf_doc_t *doc, int32_t objnum, char **data, size_t *len);
int morvek_pdf_parse_xref_stream(morvek_pdf_doc_t *doc, const char *end, const char *start,
                                 const char **dict_start, bool fill_missing);
// Loads the chain of sections from offset `w`; *trailer/*trailer_len: the
// first section's trailer dictionary inside *section (heap, caller frees).
int morvek_pdf_load_xref(morvek_pdf_doc_t *doc, int64_t w, char **section, const char **trailer,
                         size_t *trailer_len);

// Predictor of a stream's /DecodeParms.
struct morvek_pdf_predictor_t {
  int64_t predictor = 1, colors = 1, bpc = 8, columns = 1;
};
// Reads the parameters from the /DecodeParms of [p, end): an inline
// dictionary, one reference (doc may be NULL, then ignored), or the first
// element of an array. Absent: predictor 1.
void morvek_pdf_predictor_params(morvek_pdf_doc_t *doc, const char *p, const char *end,
                                 morvek_pdf_predictor_t *params);
// Undoes the predictor over in[0..n) into a new heap buffer (NUL after it).
// Predictor 1: a copy. -1156 unsupported parameters, -1153 a bad PNG row
// type, -12.
int morvek_pdf_unpredict(const morvek_pdf_predictor_t *params, const uint8_t *in, size_t n, char **out,
                         size_t *out_len);
// Inflate with the 256 MiB cap into a scratch arena, then the predictor.
// -1156 past the cap, -1153 bad data, -12.
int morvek_pdf_inflate(const uint8_t *in, size_t n, const morvek_pdf_predictor_t *params, char **out,
                       size_t *out_len);
int morvek_pdf_ascii_hex_decode(const char *in, size_t n, char **out, size_t *out_len);
int morvek_pdf_ascii85_decode(const char *in, size_t n, char **out, size_t *out_len);

// ---- Security handler (security.cpp) -----------------------------------------
struct morvek_pdf_security_t {
  int32_t revision;
  int32_t key_len;  // n bytes
  int32_t encrypt_metadata;
  int32_t permissions;
  int32_t v;
  uint8_t file_key[32];
  uint8_t owner;
  morvek_rc4_ctx_t rc4;
  uint8_t o[48];
  int32_t o_len;
  uint8_t u[48];
  int32_t u_len;
  uint8_t id[32];
  int32_t id_len;
  uint8_t rc4_cached;
  int32_t rc4_obj;
  uint8_t iv[16];
  uint8_t iv_cached;
  int32_t iv_obj;
};

// Decrypts one stream's data (after its filters) into out. 0; -22; -28
// capacity below len; -4; -1 a GCM tag mismatch; -1156 data the cipher
// cannot take. On failure *out_len is not written.
int morvek_pdf_decrypt_object(morvek_pdf_doc_t *doc, int32_t objnum, const uint8_t *in, size_t in_len,
                              uint8_t *out, size_t out_cap, size_t *out_len);
int morvek_pdf_decrypt_object_copy(morvek_pdf_doc_t *doc, int32_t objnum, const uint8_t *in, size_t in_len,
                                   uint8_t *out, size_t out_cap, size_t *out_len);
int morvek_pdf_sec_parse(morvek_pdf_doc_t *doc, int32_t objnum, morvek_pdf_security_t *sec);
// Zeroes the key material and the caches; the state, or NULL for NULL.
morvek_pdf_security_t *morvek_pdf_sec_wipe(morvek_pdf_security_t *sec);
void morvek_pdf_sec_key_r2(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                           size_t id_len, uint8_t key[16]);
void morvek_pdf_sec_key_r3(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                           size_t id_len, uint8_t key[16]);
// 0, or -4 when interrupted (no key then).
int morvek_pdf_sec_key_r4(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                          size_t id_len, uint8_t key[48]);
int morvek_pdf_sec_decrypt_aes(morvek_pdf_security_t *sec, int32_t objnum, uint8_t *data, size_t len,
                               size_t *out_len);
// The 32-byte password padding string.
extern const uint8_t morvek_pdf_password_pad[32];

// ---- Document (doc.cpp) ------------------------------------------------------
int morvek_pdf_read_catalog(morvek_pdf_doc_t *doc, const char *trailer, size_t len);
int morvek_pdf_walk_pages(morvek_pdf_doc_t *doc, int32_t objnum, int32_t **pages, size_t *count,
                          size_t *capacity, uint8_t *visited, int depth);
void morvek_pdf_page_geometry(const char *text, size_t len, int32_t *rotation, double *width, double *height);
int morvek_pdf_page_mediabox(morvek_pdf_doc_t *doc, const char *text, size_t len, int depth, double box[4]);
int morvek_pdf_page_contents(morvek_pdf_doc_t *doc, const char *text, size_t len, char **data, size_t *data_len);
int morvek_pdf_dest_page_index(morvek_pdf_doc_t *doc, const char *text, size_t len);
int morvek_pdf_walk_fields(morvek_pdf_doc_t *doc, morvek_arena_t *arena, int32_t objnum, const char *parent,
                           const char *type, morvek_pdf_field_t **fields, size_t *count, size_t *capacity,
                           uint8_t *visited, int depth);

// A dictionary a key names, inline or through one N G R: [begin, end) of
// the dictionary, and the heap text holding it when it was fetched.
struct morvek_pdf_dict_ref_t {
  const char *begin = nullptr;
  const char *end = nullptr;
  char *owned = nullptr;  // free() when set
};
// /key's dictionary in [p, end): "<<" inline, or N G R read one level.
// false when there is none.
bool morvek_pdf_dict_value(morvek_pdf_doc_t *doc, const char *p, const char *end, const char *key,
                           morvek_pdf_dict_ref_t *out);
// The /Resources dictionary of an object text; a page without its own takes
// its nearest ancestor's through /Parent (64 levels).
bool morvek_pdf_resources(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_dict_ref_t *out);

// ---- Fonts (font.cpp) --------------------------------------------------------
enum {
  MORVEK_PDF_ENC_WINANSI = 0,
  MORVEK_PDF_ENC_MACROMAN = 1,
  MORVEK_PDF_ENC_STANDARD = 2,
  MORVEK_PDF_ENC_SYMBOL = 3,
  MORVEK_PDF_ENC_DINGBATS = 4,
};

struct morvek_pdf_cmap_entry_t {
  uint32_t code;
  int32_t *codepoints;
  size_t count;
};

struct morvek_pdf_font_t {
  char name[32];
  morvek_pdf_cmap_entry_t *entries;
  size_t entry_count;
  int32_t code_width;
  int32_t encoding;
  int32_t *differences;  // 256 entries or NULL
  uint8_t has_differences;
  uint8_t type0;
  uint8_t simple;  // Type1, MMType1, TrueType, Type3: one-byte codes whatever the map says
};

struct morvek_pdf_glyph_t {
  const char *name;
  int32_t codepoint;
};
extern const morvek_pdf_glyph_t morvek_pdf_glyph_table[224];

void morvek_pdf_load_fonts(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_font_t **fonts,
                           size_t *count);
void morvek_pdf_free_fonts(morvek_pdf_font_t *fonts, size_t count);
int morvek_pdf_find_form(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *name, char **form_text,
                         size_t *form_len, char **content, size_t *content_len, morvek_pdf_font_t **fonts,
                         size_t *font_count);
int morvek_pdf_font_byte_to_utf8(const morvek_pdf_font_t *font, uint8_t code, char *out);
int morvek_pdf_winansi_to_utf8(uint8_t code, char *out);
int32_t morvek_pdf_glyph_to_unicode(const char *name, size_t len);
void morvek_pdf_parse_differences(const char *text, const char *end, int32_t *map, uint8_t *has_differences);
const char *morvek_pdf_hex_to_int(const char *p, const char *end, uint32_t *value, int *digits);
const char *morvek_pdf_hex_to_codepoints(const char *p, const char *end, int32_t **codepoints, size_t *count);
int morvek_pdf_cmap_append(morvek_pdf_cmap_entry_t **entries, size_t *count, size_t *capacity, uint32_t code,
                           const int32_t *codepoints, size_t n);
int morvek_pdf_cmap_entry_cmp(const void *a, const void *b);
// Parses a ToUnicode CMap into the font (entries and code width); false
// leaves the font without a map.
bool morvek_pdf_parse_cmap(const char *text, size_t len, morvek_pdf_font_t *font);
// Appends the UTF-8 of string bytes decoded through the font (NULL: WinAnsi).
void morvek_pdf_decode_string(const morvek_pdf_font_t *font, const uint8_t *s, size_t n, std::string *out);

// ---- Interpreters (interp.cpp) -----------------------------------------------
int morvek_pdf_interpret_runs(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *content,
                              size_t content_len, int depth, double w, double h, morvek_arena_t *arena,
                              const morvek_pdf_font_t *fonts, size_t font_count, int32_t rotation,
                              morvek_pdf_run_t **runs, size_t *count);
int morvek_pdf_interpret_text(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *content,
                              size_t content_len, int depth, double w, double h, morvek_arena_t *arena,
                              const morvek_pdf_font_t *fonts, size_t font_count, int32_t rotation, bool raw,
                              char **out);

// ---- Images (images.cpp) -----------------------------------------------------
enum { MORVEK_PDF_IMAGE_XOBJECT = 0, MORVEK_PDF_IMAGE_SMASK = 1, MORVEK_PDF_IMAGE_INLINE = 2 };

// One entry of a page's image list.
struct morvek_pdf_image_ref_t {
  int32_t kind;    // MORVEK_PDF_IMAGE_*
  int32_t object;  // 0 for inline images
  int32_t owner;   // a soft mask's image, else 0
  int64_t index;   // inline images: their order in the content
};

// The facts of one inline image dictionary.
struct morvek_pdf_inline_image_t {
  int64_t width = -1, height = -1, bpc = -1;
  char color_space[32] = "";
  char filter[32] = "";
};

// The page's image list (heap, free()) from the page object's text.
int morvek_pdf_page_images(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_image_ref_t **list,
                           size_t *count);
int morvek_pdf_image_list_append(morvek_pdf_image_ref_t **list, size_t *count, size_t *capacity,
                                 const morvek_pdf_image_ref_t &entry);
// 1 when the object's dictionary says /Subtype /Image.
int morvek_pdf_is_image_object(morvek_pdf_doc_t *doc, int32_t objnum);
int morvek_pdf_extract_image_ex(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena,
                                char **path, bool raw);
int morvek_pdf_extract_xobject_image(morvek_pdf_doc_t *doc, int32_t objnum, morvek_arena_t *arena, char **path,
                                     bool raw, bool soft_mask);
int morvek_pdf_extract_inline_image(morvek_pdf_doc_t *doc, int32_t page_obj, int64_t inline_index,
                                    morvek_arena_t *arena, char **path, bool raw);
// Undoes one filter (FlateDecode only, with its predictor; params may be
// NULL) into a new heap buffer with a NUL after it. -1153 bad data; -1156
// another filter or past the 256 MiB cap; -12.
int morvek_pdf_decode_filter(const char *filter, const morvek_pdf_predictor_t *params, const char *data, size_t len,
                             char **out, size_t *out_len);
// Inline image scanning over a content stream: the next "BI" from pos
// (npos: none); its dictionary up to "ID" (the position after "ID", or NULL);
// its data range (false when no "EI" ends it, or interrupted).
size_t morvek_pdf_find_inline_begin(const char *data, size_t len, size_t pos);
const char *morvek_pdf_parse_inline_dict(const char *p, const char *end, morvek_pdf_inline_image_t *info);
bool morvek_pdf_inline_data_range(const char *data, size_t len, size_t after_id, size_t *begin, size_t *end,
                                  size_t *next);
// The inline image `index` of the content: its facts and data range.
bool morvek_pdf_find_inline_image(const char *data, size_t len, int64_t index, morvek_pdf_inline_image_t *info,
                                  size_t *begin, size_t *end);
