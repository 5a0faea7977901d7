// Byte-range scanning of PDF object text: key search, dictionary ends,
// integers, references, names and the two string forms. Stateless; nothing
// is allocated (but by the text getter) and nothing outside [p, end) is read.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/pdf_internal.h"

bool morvek_pdf_is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool morvek_pdf_is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

const char *morvek_pdf_skip_space(const char *p, const char *end) {
  while (p < end && morvek_pdf_is_space(static_cast<unsigned char>(*p))) p++;
  return p;
}

// Returns the position just past the key. A longer name that starts with the key is skipped: "F"
// does not match inside "/Font" because 'o' is a name character.
const char *morvek_pdf_find_key(const char *p, const char *end, const char *key) {
  if (!p || !key || p >= end) return nullptr;
  char pat[64];
  int n = snprintf(pat, sizeof pat, "/%s", key);
  // n counts the slash, so 1 means an empty key. At 64 or more snprintf has cut the pattern, and a
  // cut pattern would match other keys.
  if (n <= 1 || n >= 64) return nullptr;
  while (p < end) {
    const char *m = static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), pat, static_cast<size_t>(n)));
    if (!m) return nullptr;
    const char *q = m + n;
    // A key that ends the range gives end, not null, so callers must compare with end before
    // reading the result.
    if (q >= end) return end;
    if (!morvek_pdf_is_name_char(static_cast<unsigned char>(*q))) return q;
    p = q;
  }
  return nullptr;
}

// Returns the position just past the ">>" that closes the first "<<", or end when it stays open.
// In "<</A<</B 1>>>>" depth goes 1, 2, 1, and the second ">>" returns.
const char *morvek_pdf_dict_end(const char *p, const char *end) {
  int depth = 0;
  while (p < end) {
    if (p + 1 < end && p[0] == '<' && p[1] == '<') {
      depth++;
      p += 2;
    } else if (p + 1 < end && p[0] == '>' && p[1] == '>') {
      p += 2;
      if (depth == 1) return p;
      if (depth > 0) depth--;
    } else {
      p++;
    }
  }
  return end;
}

// *cursor and *value are written only on success, so a caller can try another reading from the
// same place.
int morvek_pdf_parse_uint(const char **cursor, const char *end, int64_t *value) {
  const char *p = morvek_pdf_skip_space(*cursor, end);
  if (p >= end || *p < '0' || *p > '9') return -1;
  int64_t v = 0;
  const int64_t max = INT64_MAX;
  while (p < end && *p >= '0' && *p <= '9') {
    int d = *p - '0';
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // 7 still fits and gives exactly INT64_MAX; an 8 saturates. Further digits are still consumed,
    // so the cursor ends past the whole number.
    if (v > (max - d) / 10)
      v = max;
    else if (v != max)
      v = v * 10 + d;
    p++;
  }
  *value = v;
  *cursor = p;
  return 0;
}

int morvek_pdf_parse_ref(const char **cursor, const char *end, int32_t *objnum) {
  const char *p = *cursor;
  int64_t n = 0, g = 0;
  if (morvek_pdf_parse_uint(&p, end, &n) != 0 || n > 2147483647) return -1;
  if (morvek_pdf_parse_uint(&p, end, &g) != 0) return -1;
  p = morvek_pdf_skip_space(p, end);
  if (p >= end || *p != 'R') return -1;
  *objnum = static_cast<int32_t>(n);
  *cursor = p + 1;
  return 0;
}

int64_t morvek_pdf_dict_get_int(const char *p, const char *end, const char *key) {
  const char *q = p;
  while ((q = morvek_pdf_find_key(q, end, key)) != nullptr) {
    q = morvek_pdf_skip_space(q, end);
    if (q >= end) return -1;
    bool neg = false;
    const char *r = q;
    if (*r == '-') {
      neg = true;
      r++;
    }
    int64_t v = 0;
    // The digit test comes first because morvek_pdf_parse_uint would skip spaces and accept "- 5".
    // v is at most INT64_MAX, so negating it cannot overflow.
    if (r < end && *r >= '0' && *r <= '9' && morvek_pdf_parse_uint(&r, end, &v) == 0) return neg ? -v : v;
    // Not an integer here: search on after this occurrence.
  }
  return -1;
}

int32_t morvek_pdf_dict_get_ref(const char *p, const char *end, const char *key) {
  const char *q = p;
  while ((q = morvek_pdf_find_key(q, end, key)) != nullptr) {
    const char *r = q;
    int32_t n = 0;
    if (morvek_pdf_parse_ref(&r, end, &n) == 0) return n;
  }
  return 0;
}

// Returns the number of bytes stored, not the name's full length: "/DeviceRGB" with size 5 gives
// "Devi" and 4. On -1 buf is left untouched.
int morvek_pdf_dict_get_name(const char *p, const char *end, const char *key, char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  const char *q = p;
  while ((q = morvek_pdf_find_key(q, end, key)) != nullptr) {
    q = morvek_pdf_skip_space(q, end);
    if (q >= end) return -1;
    if (*q != '/') continue;
    q++;
    size_t n = 0;
    while (q < end && morvek_pdf_is_name_char(static_cast<unsigned char>(*q))) {
      if (n + 1 < size) buf[n++] = *q;
      q++;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
  }
  return -1;
}

const char *morvek_pdf_find_string_value(const char *p, const char *end, const char *key) {
  const char *q = p;
  while ((q = morvek_pdf_find_key(q, end, key)) != nullptr) {
    q = morvek_pdf_skip_space(q, end);
    if (q >= end) return nullptr;
    if (*q == '(') return q;
  }
  return nullptr;
}

// The result is the full decoded length even when buf is too small, so a value of size or more
// means the text was cut. An empty string gives 0, a missing one -1.
int64_t morvek_pdf_dict_get_string(const char *p, const char *end, const char *key, char *buf, size_t size) {
  const char *q = morvek_pdf_find_string_value(p, end, key);
  if (!q) return -1;
  size_t len = 0;
  morvek_pdf_parse_literal_string(q, end, buf, size, &len);
  return static_cast<int64_t>(len);
}

int64_t morvek_pdf_dict_get_text(const char *p, const char *end, const char *key, morvek_arena_t *arena,
                                 char **text) {
  const char *q = morvek_pdf_find_string_value(p, end, key);
  if (!q) return -1;
  {
    size_t len = 0;
    // The first pass has no buffer and just counts; the second fills a block of exactly that
    // length plus the NUL.
    morvek_pdf_parse_literal_string(q, end, nullptr, 0, &len);
    char *raw = static_cast<char *>(malloc(len + 1));
    if (!raw) return -12;
    morvek_pdf_parse_literal_string(q, end, raw, len + 1, &len);
    const unsigned char *u = reinterpret_cast<const unsigned char *>(raw);
    char *res = nullptr;
    size_t out_len = 0;
    // FE FF marks UTF-16BE. Each two-byte unit needs at most three UTF-8 bytes, so a len of 6, the
    // mark and two units, reserves 10 bytes.
    if (len >= 2 && u[0] == 0xFE && u[1] == 0xFF) {
      // UTF-16BE; surrogates are written one by one, not joined.
      char *conv = static_cast<char *>(malloc((len / 2) * 3 + 1));
      if (!conv) {
        free(raw);
        return -12;
      }
      for (size_t i = 2; i + 1 < len; i += 2) {
        unsigned unit = (static_cast<unsigned>(u[i]) << 8) | u[i + 1];
        // A zero unit would end the resulting C string early.
        if (unit == 0) continue;
        out_len += static_cast<size_t>(morvek_pdf_utf8_encode(unit, conv + out_len));
      }
      res = morvek_arena_strndup(arena, conv, out_len);
      free(conv);
    } else {
      out_len = len;
      res = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
      if (res) {
        memcpy(res, raw, len);
        res[len] = '\0';
      }
    }
    free(raw);
    if (!res) return -12;
    *text = res;
    return static_cast<int64_t>(out_len);
  }
}

namespace {

// Stores one decoded byte, cut at size - 1, counting every byte.
inline void put(char *buf, size_t size, size_t &n, char c) {
  if (buf && n + 1 < size) buf[n] = c;
  n++;
}

inline void finish(char *buf, size_t size, size_t n) {
  // n counts uncut bytes, so it may lie beyond the buffer: with size 4 and n 10 the NUL goes to
  // index 3.
  if (buf && size) buf[n < size ? n : size - 1] = '\0';
}

}  // namespace

int morvek_pdf_hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char *morvek_pdf_find_bytes(const char *p, const char *end, const char *pat) {
  if (!p || p >= end) return nullptr;
  return static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), pat, strlen(pat)));
}

// p may stand on the '(' or just after it. Returns the position past the closing ')', or end if
// there is none; with a null buf it only measures.
const char *morvek_pdf_parse_literal_string(const char *p, const char *end, char *buf, size_t size, size_t *len) {
  size_t n = 0;
  int depth = 0;
  if (p < end && *p == '(') p++;
  while (p < end) {
    char c = *p++;
    if (c == '\\') {
      if (p >= end) break;
      char e = *p++;
      switch (e) {
        case '\n':
          break;
        case '\r':
          if (p < end && *p == '\n') p++;
          break;
        case 'n': put(buf, size, n, '\n'); break;
        case 'r': put(buf, size, n, '\r'); break;
        case 't': put(buf, size, n, '\t'); break;
        case 'b': put(buf, size, n, '\b'); break;
        case 'f': put(buf, size, n, '\f'); break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // Takes at most three octal digits in all, so "\1012" is 'A' followed by '2'.
            for (int k = 0; k < 2 && p < end && *p >= '0' && *p <= '7'; k++) v = v * 8 + (*p++ - '0');
            put(buf, size, n, static_cast<char>(v & 0xFF));
          } else {
            // An escaped parenthesis or backslash lands here and is stored without touching depth.
            put(buf, size, n, e);
          }
      }
      continue;
    }
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      // The opening '(' was skipped uncounted, so depth 0 means this one closes the string. Inner
      // pairs are kept: "(a(b)c)" gives "a(b)c".
      if (depth == 0) {
        finish(buf, size, n);
        if (len) *len = n;
        return p;
      }
      depth--;
    }
    put(buf, size, n, c);
  }
  finish(buf, size, n);
  if (len) *len = n;
  return end;
}

const char *morvek_pdf_parse_hex_string(const char *p, const char *end, char *buf, size_t size, size_t *len) {
  if (p >= end || *p != '<') return nullptr;
  p++;
  size_t n = 0;
  int hi = -1;
  while (p < end) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      p++;
      continue;
    }
    if (c == '>') {
      p++;
      break;
    }
    int v = morvek_pdf_hex_value(c);
    if (v < 0) break;
    p++;
    if (hi < 0) {
      hi = v;
    } else {
      put(buf, size, n, static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  // A missing last digit counts as 0: "<414>" gives 0x41 and 0x40.
  if (hi >= 0) put(buf, size, n, static_cast<char>(hi << 4));
  finish(buf, size, n);
  if (len) *len = n;
  return p;
}

// Writes one to four bytes without a NUL and returns their number; out needs room for them. U+20AC
// takes the three-byte branch and becomes E2 82 AC.
int morvek_pdf_utf8_encode(uint32_t cp, char *out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}
