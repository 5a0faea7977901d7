// JSON reading: the RFC 8259 parser into arena trees, the accessors, the
// validity test and the raw-text string scanner. The parser never reads past
// `len`, never recurses deeper than the nesting limit and never writes outside
// the arena and the out-pointer.
#include "runtime/json/json.h"

#include <errno.h>
#include <string.h>

#include <charconv>
#include <system_error>

namespace {

// Reads JSON text into a tree of values whose arrays, keys and strings live in the caller's arena.
// One cursor moves forward through the text: parse_value looks at the first byte and hands over to
// a string, number, literal, array or object routine, and the last two call parse_value again for
// their members. A routine that succeeds leaves the cursor just behind what it read; the first
// error code goes straight up and ends the parse. The accessors then read the finished tree and
// give a default when the type doesn't match. morvek_json_scan_string stands apart: it searches
// raw text for a key without parsing or allocating.
struct parser_t {
  const char *p;    // cursor
  const char *end;  // one past the last byte
  morvek_arena_t *arena;
  int32_t depth;  // containers open around the cursor
};

// Bytes a string scan must stop at: the quote, the backslash and controls.
struct string_stops_t {
  // Indexed by the byte as uint8_t; a plain char may be negative for bytes from 0x80 up. The
  // constructor first sets all entries to false.
  bool v[256];
  constexpr string_stops_t() : v() {
    for (int i = 0; i < 0x20; i++) v[i] = true;
    v['"'] = v['\\'] = true;
  }
};
constexpr string_stops_t s_string_stops;

// Just the four JSON blanks; isspace would also let through form feed and vertical tab.
inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skip_ws(parser_t *ps) {
  while (ps->p < ps->end && is_ws(*ps->p)) ps->p++;
}

// The -1 for a non-digit lets hex4 test digit and value in one step.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller); -1 when not hex.
inline int32_t hex4(const char *p) {
  int32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hex_value(p[i]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

// Must agree with utf8_put for every code point, since measure_string sizes the buffer with this
// and decode_string fills it with that.
inline size_t utf8_len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes the UTF-8 bytes of cp and returns the position behind them. U+00E9 takes the two-byte
// branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
inline char *utf8_put(char *o, uint32_t cp) {
  if (cp < 0x80) {
    *o++ = char(cp);
  } else if (cp < 0x800) {
    *o++ = char(0xC0 | cp >> 6);
    *o++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = char(0xE0 | cp >> 12);
    *o++ = char(0x80 | ((cp >> 6) & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  } else {
    *o++ = char(0xF0 | cp >> 18);
    *o++ = char(0x80 | ((cp >> 12) & 0x3F));
    *o++ = char(0x80 | ((cp >> 6) & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  }
  return o;
}

// Measures and validates the string whose opening quote is just behind the
// cursor. Sets *stop to the closing quote and *escapes when any occurred.
int measure_string(const parser_t *ps, size_t *len, const char **stop, bool *escapes) {
  const char *p = ps->p, *end = ps->end;
  size_t n = 0;
  *escapes = false;
  for (;;) {
    const char *run = p;
    while (p < end && !s_string_stops.v[uint8_t(*p)]) p++;
    // Plain runs are counted in one go and go into the output unchanged, so no UTF-8 check is made
    // on them.
    n += size_t(p - run);
    if (p >= end) return MORVEK_JSON_EEOF;
    char c = *p;
    if (c == '"') break;
    // The quote is already handled, so what is left is a control byte, which JSON allows in
    // escaped form only, or a backslash.
    if (uint8_t(c) < 0x20) return MORVEK_JSON_ESYNTAX;
    // A backslash.
    *escapes = true;
    if (++p >= end) return MORVEK_JSON_EEOF;
    switch (*p) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        // Two bytes of text become one byte of output.
        n++;
        p++;
        continue;
      case 'u':
        break;
      default:
        return MORVEK_JSON_ESYNTAX;
    }
    // p is at the 'u', so it and four digits must still be within the text.
    if (end - p < 5) return MORVEK_JSON_EEOF;
    int32_t cp = hex4(p + 1);
    if (cp < 0) return MORVEK_JSON_ESYNTAX;
    p += 5;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return MORVEK_JSON_ESYNTAX;  // lone low surrogate
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The partner must follow at once; a cut-off partner is a syntax error.
      if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return MORVEK_JSON_ESYNTAX;
      int32_t lo = hex4(p + 2);
      // This also catches the -1 that hex4 gives for bad digits.
      if (lo < 0xDC00 || lo > 0xDFFF) return MORVEK_JSON_ESYNTAX;
      p += 6;
      // A surrogate pair stands for a code point from 0x10000 up, which takes four bytes in UTF-8.
      n += 4;
      continue;
    }
    n += utf8_len(uint32_t(cp));
  }
  *len = n;
  *stop = p;
  return 0;
}

// Decodes a measured, valid string between ps->p and stop into out.
void decode_string(const char *p, const char *stop, char *o) {
  // Makes no checks of its own: measure_string must have accepted the text first, and o needs room
  // for the measured length plus the NUL. Stretches between backslashes are copied whole.
  while (p < stop) {
    const char *bs = static_cast<const char *>(memchr(p, '\\', size_t(stop - p)));
    if (!bs) bs = stop;
    memcpy(o, p, size_t(bs - p));
    o += bs - p;
    p = bs;
    if (p >= stop) break;
    char c = p[1];
    p += 2;
    switch (c) {
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'u': {
        uint32_t cp = uint32_t(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // p is at the second backslash, so its digits start two bytes on.
          uint32_t lo = uint32_t(hex4(p + 2));
          p += 6;
          // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        o = utf8_put(o, cp);
        break;
      }
      default: *o++ = c; break;  // '"', '\\' or '/'
    }
  }
  *o = '\0';
}

// Parses a string whose opening quote is at the cursor.
int parse_string(parser_t *ps, const char **str, size_t *len) {
  // Steps over the opening quote, as measure_string expects. The string is measured first so that
  // one allocation of the exact size is enough.
  ps->p++;
  size_t n;
  const char *stop;
  bool escapes;
  int rc = measure_string(ps, &n, &stop, &escapes);
  if (rc) return rc;
  char *buf = static_cast<char *>(morvek_arena_alloc(ps->arena, n + 1));
  if (!buf) return MORVEK_JSON_ENOMEM;
  if (escapes) {
    decode_string(ps->p, stop, buf);
  } else {
    memcpy(buf, ps->p, n);
    buf[n] = '\0';
  }
  *str = buf;
  *len = n;
  ps->p = stop + 1;
  return 0;
}

inline bool is_num_byte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Without a point or exponent the value becomes an int64, otherwise a double, so 1 and 1.0 get
// different types. The scan up to q picks the branch; the cursor moves just past the bytes taken,
// and anything left over, such as "-2" in "1-2", is refused by the caller.
int parse_number(parser_t *ps, morvek_json_value_t *v) {
  const char *start = ps->p, *end = ps->end;
  // Validation scan over the bytes a number may hold.
  bool dot = false, exp = false, frac_digit = false;
  const char *q = start;
  for (; q < end && is_num_byte(*q); q++) {
    char c = *q;
    if (c == '.') {
      if (!exp) dot = true;
      if (!exp && q + 1 < end && is_digit(q[1])) frac_digit = true;
    } else if (c == 'e' || c == 'E') {
      exp = true;
    }
  }
  // A point needs a digit behind it, so "1." fails here.
  if (dot && !frac_digit) return MORVEK_JSON_ESYNTAX;
  // Skips a minus sign, so "-01" is refused for its leading zero just like "01", while "0" and
  // "0.5" pass.
  const char *d = start + (*start == '-');
  if (d + 1 < end && *d == '0' && is_digit(d[1])) return MORVEK_JSON_ESYNTAX;

  if (!dot && !exp) {
    int64_t iv;
    // from_chars takes an explicit end, which matters because the text needs no NUL, and it
    // ignores the locale.
    auto r = std::from_chars(start, q, iv);
    // An integer outside int64 is an error and isn't turned into a double: 9223372036854775807 is
    // accepted, 9223372036854775808 gives MORVEK_JSON_ERANGE.
    if (r.ec == std::errc::result_out_of_range) return MORVEK_JSON_ERANGE;
    if (r.ec != std::errc() || r.ptr == start) return MORVEK_JSON_ESYNTAX;
    v->type = MORVEK_JSON_INT;
    v->integer = iv;
    ps->p = r.ptr;
    return 0;
  }

  // Consume what the number grammar holds: sign, digits, fraction, exponent.
  const char *p = d;
  while (p < end && is_digit(*p)) p++;
  size_t mantissa_digits = size_t(p - d);
  if (p < end && *p == '.') {
    const char *f = ++p;
    while (p < end && is_digit(*p)) p++;
    mantissa_digits += size_t(p - f);
  }
  if (mantissa_digits == 0) return MORVEK_JSON_ESYNTAX;
  const char *mantissa_end = p;
  bool exp_digits = false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    p++;
    if (p < end && (*p == '+' || *p == '-')) p++;
    while (p < end && is_digit(*p)) {
      p++;
      exp_digits = true;
    }
  }
  // A marker without digits leaves the value unscaled.
  const char *conv_end = exp_digits ? p : mantissa_end;
  double dv;
  auto r = std::from_chars(start, conv_end, dv);
  // Unlike the integer branch, a double out of range returns the syntax code; errno is what tells
  // the two cases apart.
  if (r.ec == std::errc::result_out_of_range) {
    errno = ERANGE;
    return MORVEK_JSON_ESYNTAX;
  }
  if (r.ec != std::errc() || r.ptr != conv_end) return MORVEK_JSON_ESYNTAX;
  v->type = MORVEK_JSON_DOUBLE;
  v->number = dv;
  // The cursor goes to p, not conv_end, so an exponent marker that was left out of the conversion
  // is still consumed.
  ps->p = p;
  return 0;
}

int parse_value(parser_t *ps, morvek_json_value_t *v);

// Expects the cursor on '[' and *v zero-filled by parse_value, which is why an empty array can
// return at once with no items and a count of 0.
int parse_array(parser_t *ps, morvek_json_value_t *v) {
  ps->p++;
  ps->depth++;
  v->type = MORVEK_JSON_ARRAY;
  skip_ws(ps);
  if (ps->p < ps->end && *ps->p == ']') {
    ps->p++;
    ps->depth--;
    return 0;
  }
  size_t cap = 8, n = 0;
  auto *items = static_cast<morvek_json_value_t *>(morvek_arena_alloc(ps->arena, cap * sizeof(morvek_json_value_t)));
  if (!items) return MORVEK_JSON_ENOMEM;
  for (;;) {
    morvek_json_value_t item;
    int rc = parse_value(ps, &item);
    // Error paths leave depth raised; that does no harm because the whole parse stops.
    if (rc) return rc;
    // Capacity doubles from 8 to 16, 32 and so on. The old block stays in the arena, and copying
    // items flat is enough because their children are reached through pointers.
    if (n == cap) {
      auto *grown = static_cast<morvek_json_value_t *>(
          morvek_arena_alloc(ps->arena, 2 * cap * sizeof(morvek_json_value_t)));
      if (!grown) return MORVEK_JSON_ENOMEM;
      memcpy(grown, items, n * sizeof(morvek_json_value_t));
      items = grown;
      cap *= 2;
    }
    items[n++] = item;
    skip_ws(ps);
    if (ps->p >= ps->end) return MORVEK_JSON_EEOF;
    char c = *ps->p++;
    if (c == ']') break;
    if (c != ',') return MORVEK_JSON_ESYNTAX;
  }
  v->array.items = items;
  v->array.count = n;
  ps->depth--;
  return 0;
}

// Keys and values sit in two parallel arrays that share an index and grow together. Duplicate
// names are all kept, in the order of the text.
int parse_object(parser_t *ps, morvek_json_value_t *v) {
  ps->p++;
  ps->depth++;
  v->type = MORVEK_JSON_OBJECT;
  skip_ws(ps);
  if (ps->p < ps->end && *ps->p == '}') {
    ps->p++;
    ps->depth--;
    return 0;
  }
  size_t cap = 8, n = 0;
  auto *keys = static_cast<const char **>(morvek_arena_alloc(ps->arena, cap * sizeof(char *)));
  auto *values = static_cast<morvek_json_value_t *>(morvek_arena_alloc(ps->arena, cap * sizeof(morvek_json_value_t)));
  if (!keys || !values) return MORVEK_JSON_ENOMEM;
  for (;;) {
    skip_ws(ps);
    // Also refuses a comma before the closing brace, since a name must follow. Text that ends here
    // gives the syntax code, not MORVEK_JSON_EEOF.
    if (ps->p >= ps->end || *ps->p != '"') return MORVEK_JSON_ESYNTAX;
    const char *name;
    size_t name_len;
    int rc = parse_string(ps, &name, &name_len);
    if (rc) return rc;
    skip_ws(ps);
    if (ps->p >= ps->end || *ps->p != ':') return MORVEK_JSON_ESYNTAX;
    ps->p++;
    morvek_json_value_t item;
    rc = parse_value(ps, &item);
    if (rc) return rc;
    if (n == cap) {
      auto *gk = static_cast<const char **>(morvek_arena_alloc(ps->arena, 2 * cap * sizeof(char *)));
      auto *gv = static_cast<morvek_json_value_t *>(
          morvek_arena_alloc(ps->arena, 2 * cap * sizeof(morvek_json_value_t)));
      if (!gk || !gv) return MORVEK_JSON_ENOMEM;
      memcpy(gk, keys, n * sizeof(char *));
      memcpy(gv, values, n * sizeof(morvek_json_value_t));
      keys = gk;
      values = gv;
      cap *= 2;
    }
    keys[n] = name;
    values[n] = item;
    n++;
    skip_ws(ps);
    if (ps->p >= ps->end) return MORVEK_JSON_EEOF;
    char c = *ps->p++;
    if (c == '}') break;
    if (c != ',') return MORVEK_JSON_ESYNTAX;
  }
  v->object.keys = keys;
  v->object.values = values;
  v->object.count = n;
  ps->depth--;
  return 0;
}

// Doesn't look at the byte behind the word: in "truex" the 'x' is left for the caller, which
// refuses it.
int parse_literal(parser_t *ps, morvek_json_value_t *v, const char *word, size_t n) {
  if (size_t(ps->end - ps->p) < n || memcmp(ps->p, word, n) != 0) return MORVEK_JSON_ESYNTAX;
  ps->p += n;
  switch (word[0]) {
    case 't': v->type = MORVEK_JSON_BOOL; v->boolean = 1; break;
    case 'f': v->type = MORVEK_JSON_BOOL; v->boolean = 0; break;
    default: v->type = MORVEK_JSON_NULL; break;
  }
  return 0;
}

// Parses one value into *v (zero-filled here), at the current depth.
int parse_value(parser_t *ps, morvek_json_value_t *v) {
  skip_ws(ps);
  if (ps->p >= ps->end) return MORVEK_JSON_EEOF;
  // Bounds the recursion, and with it the stack. The test runs for a value inside a container, so
  // an empty container is not itself refused for the level it opens.
  if (ps->depth > MORVEK_JSON_MAX_DEPTH) return MORVEK_JSON_EDEPTH;
  // Has to come before the dispatch, because the container routines leave their union fields
  // untouched when empty.
  memset(v, 0, sizeof *v);
  char c = *ps->p;
  switch (c) {
    case '"': {
      v->type = MORVEK_JSON_STRING;
      return parse_string(ps, &v->string.str, &v->string.len);
    }
    case '[': return parse_array(ps, v);
    case '{': return parse_object(ps, v);
    case 't': return parse_literal(ps, v, "true", 4);
    case 'f': return parse_literal(ps, v, "false", 5);
    case 'n': return parse_literal(ps, v, "null", 4);
    default:
      if (c == '-' || is_digit(c)) return parse_number(ps, v);
      return MORVEK_JSON_ESYNTAX;
  }
}

}  // namespace

// A len of 0 means text ends in a NUL and is measured. *out is set on success alone. Strings are
// copied, so the tree doesn't point into text, but it lives no longer than the arena; what a
// failed parse allocated stays there too.
int morvek_json_parse(const char *text, size_t len, morvek_arena_t *arena, const morvek_json_value_t **out) {
  if (!text || !arena || !out) return MORVEK_JSON_EINVAL;
  if (len == 0) len = strlen(text);
  auto *root = static_cast<morvek_json_value_t *>(morvek_arena_calloc(arena, sizeof(morvek_json_value_t)));
  if (!root) return MORVEK_JSON_ENOMEM;
  parser_t ps{text, text + len, arena, 0};
  int rc = parse_value(&ps, root);
  if (rc) return rc;
  skip_ws(&ps);
  // Just one value is allowed, so "1 2" fails here.
  if (ps.p != ps.end) return MORVEK_JSON_ESYNTAX;
  *out = root;
  return 0;
}

// Runs a full parse and drops the tree. Any error code counts as invalid, including a failed
// allocation, an integer beyond int64 and nesting that is too deep.
bool morvek_json_valid(const char *text, size_t len) {
  if (!text || (len == 0 && !*text)) return false;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return false;
  const morvek_json_value_t *root;
  return morvek_json_parse(text, len, arena.get(), &root) == 0;
}

// Linear search in text order, so the first of several equal names wins. The result points into
// the tree.
const morvek_json_value_t *morvek_json_object_get(const morvek_json_value_t *node, const char *key) {
  if (!node || !key || node->type != MORVEK_JSON_OBJECT) return nullptr;
  for (size_t i = 0; i < node->object.count; i++)
    if (strcmp(node->object.keys[i], key) == 0) return &node->object.values[i];
  return nullptr;
}

const morvek_json_value_t *morvek_json_array_get(const morvek_json_value_t *node, size_t index) {
  if (!node || node->type != MORVEK_JSON_ARRAY || index >= node->array.count) return nullptr;
  return &node->array.items[index];
}

bool morvek_json_as_bool(const morvek_json_value_t *node, bool def) {
  return node && node->type == MORVEK_JSON_BOOL ? node->boolean != 0 : def;
}

// Doesn't convert: a node parsed from 1.0 is a double and gives def. morvek_json_as_number takes
// both kinds.
int64_t morvek_json_as_int(const morvek_json_value_t *node, int64_t def) {
  return node && node->type == MORVEK_JSON_INT ? node->integer : def;
}

double morvek_json_as_double(const morvek_json_value_t *node, double def) {
  return node && node->type == MORVEK_JSON_DOUBLE ? node->number : def;
}

// Returns the tree's own pointer, which is valid as long as the arena.
const char *morvek_json_as_string(const morvek_json_value_t *node, const char *def) {
  return node && node->type == MORVEK_JSON_STRING ? node->string.str : def;
}

double morvek_json_as_number(const morvek_json_value_t *node, double def) {
  if (!node) return def;
  if (node->type == MORVEK_JSON_INT) return double(node->integer);
  if (node->type == MORVEK_JSON_DOUBLE) return node->number;
  return def;
}

// Two integers are compared exactly; as doubles, 9007199254740993 and 9007199254740992 would look
// equal. Mixed pairs go through double, a node that isn't a number counts as 0, and a NULL on
// either side gives 0.
int morvek_json_number_compare(const morvek_json_value_t *a, const morvek_json_value_t *b) {
  if (!a || !b) return 0;
  if (a->type == MORVEK_JSON_INT && b->type == MORVEK_JSON_INT)
    return a->integer < b->integer ? -1 : a->integer > b->integer ? 1 : 0;
  double x = morvek_json_as_number(a, 0.0), y = morvek_json_as_number(b, 0.0);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Finds the first `"key" :` followed by a string, at any nesting depth, and copies that string
// with simple escapes decoded. Returns the bytes written without the NUL. text must end in a NUL;
// a closing quote may be missing, in which case the value runs to the end of the text.
size_t morvek_json_scan_string(const char *text, const char *key, char *out, size_t out_size) {
  if (!text || !key || !out || out_size == 0) return 0;
  char pattern[130];
  // The cap fits the pattern buffer: 1 + 127 + 1 + 1 = 130 bytes.
  size_t klen = strnlen(key, 127);
  pattern[0] = '"';
  memcpy(pattern + 1, key, klen);
  pattern[klen + 1] = '"';
  pattern[klen + 2] = '\0';

  const char *value = nullptr;
  for (const char *hit = strstr(text, pattern); hit; hit = strstr(hit + 1, pattern)) {
    const char *p = hit + klen + 2;
    while (*p == ' ' || *p == '\t') p++;
    // No colon means the hit was a value and not a name, so the search goes on from the next byte.
    if (*p != ':') continue;
    p++;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '"') {
      value = p + 1;
      break;
    }
  }
  if (!value) return 0;
  if (*value == '"' || *value == '\0') {
    out[0] = '\0';
    return 0;
  }
  static const char kMarker[] = "\xe2\x80\xa6";  // "…"
  // The marker is 3 bytes plus a NUL, so a 4-byte buffer has no room for text and a smaller one
  // can't even hold the marker.
  if (out_size <= 4) {
    if (out_size < 4) {
      out[0] = '\0';
      return 0;
    }
    memcpy(out, kMarker, 4);
    return 3;
  }

  // Keeps room for the marker and NUL. With out_size 10 the limit is 6: "abcdef" fits whole, while
  // "abcdefgh" becomes "abcdef" plus the marker and returns 9.
  size_t limit = out_size - 4, n = 0;
  const char *p = value;
  while (*p && *p != '"') {
    if (n == limit) {
      // Cut: drop the last character whole when it is a multi-byte one.
      size_t k = n;
      while (k > 0 && (uint8_t(out[k - 1]) & 0xC0) == 0x80) k--;
      if (k > 0 && uint8_t(out[k - 1]) >= 0xC0) k--;
      n = k;
      if (n + 3 < out_size) {
        memcpy(out + n, kMarker, 3);
        n += 3;
      }
      out[n] = '\0';
      return n;
    }
    char c = *p++;
    if (c == '\\') {
      char e = *p;
      // A backslash at the very end is kept as it is, and p must not step past the NUL.
      if (e == '\0') {
        out[n++] = '\\';
        continue;
      }
      p++;
      if (e == 't') {
        c = '\t';
      } else if (e == 'n') {
        c = '\n';
      } else if (e == 'r') {
        c = '\r';
      } else if (e == 'u') {
        int32_t cp = -1;
        // Tested left to right, so reading stops at a NUL when fewer than four bytes remain.
        if (p[0] && p[1] && p[2] && p[3]) cp = hex4(p);
        if (cp >= 1 && cp <= 127) {
          c = char(cp);
          p += 4;
        } else {
          c = 'u';  // the digits follow as ordinary bytes
        }
      } else {
        c = e;
      }
    }
    // Each pass adds one byte at most, so the test at the top of the loop is enough to hold the
    // limit.
    out[n++] = c;
  }
  out[n] = '\0';
  return n;
}
