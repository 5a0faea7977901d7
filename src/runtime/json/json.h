// The program's JSON library: an RFC 8259 parser into arena trees with their
// accessors, a raw-text string scanner, a streaming writer with automatic
// commas, and escapers. Trees are read-only and die with their arena; nothing
// here frees memory or writes outside the caller's arena and buffers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

enum morvek_json_type_t : int32_t {
  MORVEK_JSON_NULL = 0,
  MORVEK_JSON_BOOL = 1,
  MORVEK_JSON_INT = 2,
  MORVEK_JSON_DOUBLE = 3,
  MORVEK_JSON_STRING = 4,
  MORVEK_JSON_ARRAY = 5,
  MORVEK_JSON_OBJECT = 6
};

enum {
  MORVEK_JSON_OK = 0,
  MORVEK_JSON_EINVAL = -22,     // text, arena or out is NULL
  MORVEK_JSON_ESYNTAX = -1000,  // unexpected byte, bad escape, trailing data, double out of range
  MORVEK_JSON_EDEPTH = -1001,   // nesting deeper than MORVEK_JSON_MAX_DEPTH
  MORVEK_JSON_EEOF = -1002,     // text ended where more was expected
  MORVEK_JSON_ERANGE = -1003,   // integer outside the signed 64-bit range
  MORVEK_JSON_ENOMEM = -1004,   // the arena cannot supply memory
  MORVEK_JSON_MAX_DEPTH = 128
};

// One node. Array items and object values are stored inline, node after node.
struct morvek_json_value_t {
  morvek_json_type_t type;
  union {
    uint8_t boolean;  // 0 or 1
    int64_t integer;
    double number;
    struct {
      const char *str;  // decoded bytes, NUL-terminated (may hold NUL bytes inside)
      size_t len;       // decoded byte count, without the terminator
    } string;
    struct {
      morvek_json_value_t *items;
      size_t count;
    } array;
    struct {
      const char *const *keys;      // member names, decoded, NUL-terminated
      morvek_json_value_t *values;  // same order as keys; duplicates all kept
      size_t count;
    } object;
  };
};

// ---- Reading ------------------------------------------------------------------

// Parses `len` bytes of text (len 0: NUL-terminated) into `arena`. 0 with the
// root stored through `out`, or a negative code above; `out` is left untouched
// on failure (nodes built before it stay in the arena).
int morvek_json_parse(const char *text, size_t len, morvek_arena_t *arena, const morvek_json_value_t **out);

// True when the text parses (a NULL or empty NUL-terminated text does not).
bool morvek_json_valid(const char *text, size_t len);

// First member named `key` (later duplicates are never returned); NULL when
// node is NULL or not an object, key is NULL, or nothing matches.
const morvek_json_value_t *morvek_json_object_get(const morvek_json_value_t *node, const char *key);
// Item `index`; NULL when node is NULL, not an array, or index >= count.
const morvek_json_value_t *morvek_json_array_get(const morvek_json_value_t *node, size_t index);

// The payload when the node exists and has exactly that type, else `def`
// (no conversion: an integer node gives `def` to as_double).
bool morvek_json_as_bool(const morvek_json_value_t *node, bool def);
int64_t morvek_json_as_int(const morvek_json_value_t *node, int64_t def);
double morvek_json_as_double(const morvek_json_value_t *node, double def);
const char *morvek_json_as_string(const morvek_json_value_t *node, const char *def);
// An integer node as a double, or a double node's value; else `def`.
double morvek_json_as_number(const morvek_json_value_t *node, double def);

// -1, 0 or 1. Two integers compare exactly; otherwise both sides as doubles,
// a non-number counting as 0. 0 when either pointer is NULL.
int morvek_json_number_compare(const morvek_json_value_t *a, const morvek_json_value_t *b);

// Pulls the string member `key` out of raw (possibly incomplete) JSON text
// without parsing it, lightly decoded, into `out`; a value that does not fit
// is cut at a character boundary and marked with "…". Returns the bytes
// stored (without the terminator), or 0 (out untouched when nothing matched).
size_t morvek_json_scan_string(const char *text, const char *key, char *out, size_t out_size);

// ---- Writing ------------------------------------------------------------------

enum {
  MORVEK_JSON_WRITER_LEVELS = 64,   // commas are managed for levels 0..63
  MORVEK_JSON_WRITER_ENOMEM = 12,   // writer error: out of memory
  MORVEK_JSON_WRITER_EINVAL = 22    // writer error: bracket mismatch, or NULL writer
};

// Made by morvek_json_writer_new in an arena; no destructor.
struct morvek_json_writer_t {
  morvek_arena_t *arena;
  char *buf;  // NULL until the first byte
  size_t len;
  size_t cap;
  uint8_t is_object[MORVEK_JSON_WRITER_LEVELS];
  uint8_t needs_comma[MORVEK_JSON_WRITER_LEVELS];
  uint8_t at_start[MORVEK_JSON_WRITER_LEVELS];
  int32_t depth;  // innermost open level, -1 at the top
  int32_t error;  // 0, or an error above; once set every call does nothing
};

// A writer at depth -1; NULL when the arena is NULL or exhausted.
morvek_json_writer_t *morvek_json_writer_new(morvek_arena_t *arena);
// All writing calls do nothing for a NULL writer or once its error is set.
// Closing a level that was opened as the other kind, or with nothing open,
// sets error 22.
void morvek_json_writer_begin_object(morvek_json_writer_t *w);
void morvek_json_writer_end_object(morvek_json_writer_t *w);
void morvek_json_writer_begin_array(morvek_json_writer_t *w);
void morvek_json_writer_end_array(morvek_json_writer_t *w);
// Escaped, quoted member name and ':'; a NULL name sets error 22.
void morvek_json_writer_key(morvek_json_writer_t *w, const char *name);
void morvek_json_writer_null(morvek_json_writer_t *w);
void morvek_json_writer_bool(morvek_json_writer_t *w, bool flag);
void morvek_json_writer_int(morvek_json_writer_t *w, int64_t value);
// Non-finite as null; an integral value within +-1e15 as an integer; else the
// "%.17g" form in the C locale.
void morvek_json_writer_double(morvek_json_writer_t *w, double x);
// Escaped, quoted text up to its first NUL; null for NULL.
void morvek_json_writer_string(morvek_json_writer_t *w, const char *text);
// Pre-serialised JSON appended unchanged, taking the comma rule as one value;
// NULL appends nothing.
void morvek_json_writer_raw(morvek_json_writer_t *w, const char *text);
// A parsed tree, recursively.
void morvek_json_writer_value(morvek_json_writer_t *w, const morvek_json_value_t *node);
// The NUL-terminated text (its length is w->len), or NULL when the error is set
// or the terminator cannot be appended.
const char *morvek_json_writer_finish(morvek_json_writer_t *w);
// 0, 12 (out of memory), 22 (bracket mismatch, NULL key), or 22 for a NULL writer.
int morvek_json_writer_error(const morvek_json_writer_t *w);

// ---- Escaping without quotes --------------------------------------------------

// Escapes `len` bytes of src into buf; stops before the next input byte once
// fewer than 8 bytes of buf remain (a buffer of 7 bytes or less gets nothing
// written). Always NUL-terminated when size > 0; returns the length written.
size_t morvek_json_escape_n(char *buf, size_t size, const char *src, size_t len);
// The same for a NUL-terminated src (NULL counts as empty).
size_t morvek_json_escape(char *buf, size_t size, const char *src);
// The whole input escaped in a new arena string; a static "" when the arena
// cannot supply it.
const char *morvek_json_escape_dup_n(morvek_arena_t *arena, const char *src, size_t len);
const char *morvek_json_escape_dup(morvek_arena_t *arena, const char *src);
