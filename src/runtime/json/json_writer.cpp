// JSON writing: a left-to-right writer into one growing arena buffer that puts
// the commas in by itself, and escapers for hand-assembled JSON. The writer
// never returns partial text after an error and never frees arena memory.
#include <math.h>
#include <string.h>

#include <charconv>

#include "runtime/json/json.h"

namespace {

using writer_t = morvek_json_writer_t;

// Makes room for extra more bytes after len and leaves len alone, so a caller must copy its data
// and advance len itself. A failure sets the writer's error, which stops the calls that follow.
bool grow(writer_t *w, size_t extra) {
  // Tested by subtraction, because len + extra could wrap round to a small number and pass the
  // capacity check below.
  if (extra > SIZE_MAX - w->len) {
    w->error = MORVEK_JSON_WRITER_ENOMEM;
    return false;
  }
  size_t need = w->len + extra;
  if (need <= w->cap) return true;
  // Capacity starts at 256 and doubles: with 200 bytes held and 400 more wanted, need is 600 and
  // cap goes 256, 512, 1024. Doubling keeps the total copying proportional to the output length.
  size_t cap = w->cap ? w->cap : 256;
  while (cap < need) {
    if (cap > SIZE_MAX / 2) {
      w->error = MORVEK_JSON_WRITER_ENOMEM;
      return false;
    }
    cap *= 2;
  }
  char *buf = static_cast<char *>(morvek_arena_alloc(w->arena, cap));
  if (!buf) {
    w->error = MORVEK_JSON_WRITER_ENOMEM;
    return false;
  }
  // Before the first byte w->buf is still NULL, and memcpy must not be given a null pointer even
  // for a length of 0. The old block stays in the arena after the switch.
  if (w->len) memcpy(buf, w->buf, w->len);
  w->buf = buf;
  w->cap = cap;
  return true;
}

// Tests the error itself, so helpers can chain several puts without checking between them: after
// one fails, the later pieces are dropped.
inline void put(writer_t *w, const char *s, size_t n) {
  if (!n || w->error || !grow(w, n)) return;
  memcpy(w->buf + w->len, s, n);
  w->len += n;
}
inline void put_char(writer_t *w, char c) { put(w, &c, 1); }

// Public calls test this before comma_rule, which reads through w without a check of its own.
inline bool usable(const writer_t *w) { return w && !w->error; }

// Before a value or a container opening (value = true) or a key (false).
void comma_rule(writer_t *w, bool value) {
  // At depth -1 there is no enclosing container, so no comma is written between top-level values.
  if (w->depth < 0 || w->depth >= MORVEK_JSON_WRITER_LEVELS) return;
  if (w->needs_comma[w->depth]) put_char(w, ',');
  // The flag means that a finished value stands before the next item. For {"a":1,"b":2}, key a
  // finds 0 and leaves 0, value 1 finds 0 and leaves 1, key b finds 1, writes the comma and clears
  // it so that no comma follows the colon.
  w->needs_comma[w->depth] = value;
}

void open_level(writer_t *w, bool object) {
  if (!usable(w)) return;
  // Runs while depth still names the parent: the new container counts as one value there, so its
  // next sibling gets a comma after this one closes.
  comma_rule(w, true);
  put_char(w, object ? '{' : '[');
  if (w->error) return;
  w->depth++;
  if (w->depth < MORVEK_JSON_WRITER_LEVELS) {
    w->needs_comma[w->depth] = 0;
    w->is_object[w->depth] = object;
    w->at_start[w->depth] = object;
  }
}

void close_level(writer_t *w, bool object) {
  if (!usable(w)) return;
  // A bracket that does not match its opening would give broken text.
  if (w->depth < 0 || (w->depth < MORVEK_JSON_WRITER_LEVELS && w->is_object[w->depth] != object)) {
    w->error = MORVEK_JSON_WRITER_EINVAL;
    return;
  }
  w->depth--;
  put_char(w, object ? '}' : ']');
}

// The letter after the backslash of each short escape (0: none). Bytes, not
// string pointers, so the table needs no relocation at start-up.
struct quote_escape_t {
  char v[256];
  constexpr quote_escape_t() : v() {
    v['"'] = '"';
    v['\\'] = '\\';
    v['\b'] = 'b';
    v['\t'] = 't';
    v['\n'] = 'n';
    v['\f'] = 'f';
    v['\r'] = 'r';
  }
};
constexpr quote_escape_t s_quote_escape;

const char s_hex[] = "0123456789abcdef";

void put_escaped(writer_t *w, uint8_t c) {
  if (char e = s_quote_escape.v[c]) {
    char pair[2] = {'\\', e};
    put(w, pair, 2);
  } else {
    char u[6] = {'\\', 'u', '0', '0', s_hex[c >> 4], s_hex[c & 15]};
    put(w, u, 6);
  }
}

// Quoted escaped text up to the first NUL.
void put_quoted(writer_t *w, const char *s) {
  put_char(w, '"');
  const char *run = s;
  for (;; s++) {
    uint8_t c = uint8_t(*s);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushed before the NUL test, so the text after the last escape is written too.
    put(w, run, size_t(s - run));
    if (c == 0) break;
    put_escaped(w, c);
    run = s + 1;
  }
  put_char(w, '"');
}

// Quoted escaped text of exactly `len` bytes: a parsed string keeps its NUL
// bytes (as \u0000) instead of ending at the first one.
void put_quoted_n(writer_t *w, const char *s, size_t len) {
  put_char(w, '"');
  const char *run = s, *end = s + len;
  for (; s < end; s++) {
    uint8_t c = uint8_t(*s);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(w, run, size_t(s - run));
    put_escaped(w, c);
    run = s + 1;
  }
  put(w, run, size_t(s - run));
  put_char(w, '"');
}

void put_int(writer_t *w, int64_t v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars adds no terminator, so the length comes from the end pointer. The longest value,
  // -9223372036854775808, takes 20 characters.
  put(w, buf, size_t(r.ptr - buf));
}

void put_double(writer_t *w, double x) {
  if (!isfinite(x)) {
    put(w, "null", 4);
    return;
  }
  // The range tests come first because converting a double outside the int64_t range is undefined.
  // 2.0 is written as 2, while 0.5 truncates to 0, fails the comparison and takes the general
  // form.
  if (x >= -1e15 && x <= 1e15 && x == double(int64_t(x))) {
    put_int(w, int64_t(x));
    return;
  }
  // General form, 17 significant digits: the "%.17g" text without the locale.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
  put(w, buf, size_t(r.ptr - buf));
}

// One byte escaped without quotes into o (room for 6); returns bytes written.
inline size_t escape_byte(uint8_t c, char *o) {
  switch (c) {
    case '"': o[0] = '\\'; o[1] = '"'; return 2;
    case '\\': o[0] = '\\'; o[1] = '\\'; return 2;
    case '\n': o[0] = '\\'; o[1] = 'n'; return 2;
    case '\r': o[0] = '\\'; o[1] = 'r'; return 2;
    case '\t': o[0] = '\\'; o[1] = 't'; return 2;
    default: break;
  }
  if (c < 0x20) {
    o[0] = '\\'; o[1] = 'u'; o[2] = '0'; o[3] = '0';
    o[4] = s_hex[c >> 4];
    o[5] = s_hex[c & 15];
    return 6;
  }
  o[0] = char(c);
  return 1;
}

}  // namespace

morvek_json_writer_t *morvek_json_writer_new(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  // Zeroed memory supplies the NULL buf, zero cap and zero error that grow and usable start from.
  auto *w = static_cast<writer_t *>(morvek_arena_calloc(arena, sizeof(writer_t)));
  if (!w) return nullptr;
  w->arena = arena;
  w->depth = -1;
  return w;
}

void morvek_json_writer_begin_object(morvek_json_writer_t *w) { open_level(w, true); }
void morvek_json_writer_end_object(morvek_json_writer_t *w) { close_level(w, true); }
void morvek_json_writer_begin_array(morvek_json_writer_t *w) { open_level(w, false); }
void morvek_json_writer_end_array(morvek_json_writer_t *w) { close_level(w, false); }

void morvek_json_writer_key(morvek_json_writer_t *w, const char *name) {
  if (!usable(w)) return;
  if (!name) {
    w->error = MORVEK_JSON_WRITER_EINVAL;
    return;
  }
  comma_rule(w, false);
  put_quoted(w, name);
  put_char(w, ':');
}

void morvek_json_writer_null(morvek_json_writer_t *w) {
  if (!usable(w)) return;
  comma_rule(w, true);
  put(w, "null", 4);
}

void morvek_json_writer_bool(morvek_json_writer_t *w, bool flag) {
  if (!usable(w)) return;
  comma_rule(w, true);
  if (flag)
    put(w, "true", 4);
  else
    put(w, "false", 5);
}

void morvek_json_writer_int(morvek_json_writer_t *w, int64_t value) {
  if (!usable(w)) return;
  comma_rule(w, true);
  put_int(w, value);
}

void morvek_json_writer_double(morvek_json_writer_t *w, double x) {
  if (!usable(w)) return;
  comma_rule(w, true);
  put_double(w, x);
}

void morvek_json_writer_string(morvek_json_writer_t *w, const char *text) {
  if (!usable(w)) return;
  comma_rule(w, true);
  if (text)
    put_quoted(w, text);
  else
    put(w, "null", 4);
}

void morvek_json_writer_raw(morvek_json_writer_t *w, const char *text) {
  // A NULL text returns before the comma rule, so it leaves no stray comma behind.
  if (!usable(w) || !text) return;
  comma_rule(w, true);
  put(w, text, strlen(text));
}

void morvek_json_writer_value(morvek_json_writer_t *w, const morvek_json_value_t *node) {
  if (!usable(w)) return;
  if (!node) {
    morvek_json_writer_null(w);
    return;
  }
  switch (node->type) {
    case MORVEK_JSON_BOOL: morvek_json_writer_bool(w, node->boolean != 0); break;
    case MORVEK_JSON_INT: morvek_json_writer_int(w, node->integer); break;
    case MORVEK_JSON_DOUBLE: morvek_json_writer_double(w, node->number); break;
    case MORVEK_JSON_STRING:
      comma_rule(w, true);
      put_quoted_n(w, node->string.str ? node->string.str : "", node->string.str ? node->string.len : 0);
      break;
    case MORVEK_JSON_ARRAY:
      morvek_json_writer_begin_array(w);
      for (size_t i = 0; i < node->array.count && !w->error; i++)
        morvek_json_writer_value(w, &node->array.items[i]);
      if (!w->error) morvek_json_writer_end_array(w);
      break;
    case MORVEK_JSON_OBJECT:
      morvek_json_writer_begin_object(w);
      for (size_t i = 0; i < node->object.count && !w->error; i++) {
        // A NULL key is written as an empty name, since passing NULL on would set error 22.
        morvek_json_writer_key(w, node->object.keys[i] ? node->object.keys[i] : "");
        morvek_json_writer_value(w, &node->object.values[i]);
      }
      if (!w->error) morvek_json_writer_end_object(w);
      break;
    default: morvek_json_writer_null(w); break;
  }
}

const char *morvek_json_writer_finish(morvek_json_writer_t *w) {
  // The terminator needs room but is not counted in len, so a later write starts over it.
  if (!usable(w) || !grow(w, 1)) return nullptr;
  w->buf[w->len] = '\0';
  return w->buf;
}

int morvek_json_writer_error(const morvek_json_writer_t *w) { return w ? w->error : MORVEK_JSON_WRITER_EINVAL; }

size_t morvek_json_escape_n(char *buf, size_t size, const char *src, size_t len) {
  if (!buf || size == 0) return 0;
  size_t n = 0;
  if (src) {
    // The longest escape takes 6 bytes and the NUL one more, so 8 free bytes always suffice. With
    // size 10 and input "abcd", three letters are stored and the loop stops with 7 left.
    for (size_t i = 0; i < len && size - n >= 8; i++) n += escape_byte(uint8_t(src[i]), buf + n);
  }
  buf[n] = '\0';
  return n;
}

size_t morvek_json_escape(char *buf, size_t size, const char *src) {
  return morvek_json_escape_n(buf, size, src, src ? strlen(src) : 0);
}

const char *morvek_json_escape_dup_n(morvek_arena_t *arena, const char *src, size_t len) {
  if (!src) len = 0;
  // Each byte can grow to six, and this bound keeps len * 6 + 1 from overflowing.
  if (!arena || len > (SIZE_MAX - 1) / 6) return "";
  char *out = static_cast<char *>(morvek_arena_alloc(arena, len * 6 + 1));
  if (!out) return "";
  size_t n = 0;
  for (size_t i = 0; i < len; i++) n += escape_byte(uint8_t(src[i]), out + n);
  out[n] = '\0';
  return out;
}

const char *morvek_json_escape_dup(morvek_arena_t *arena, const char *src) {
  return morvek_json_escape_dup_n(arena, src, src ? strlen(src) : 0);
}
