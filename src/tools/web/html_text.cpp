// HTML and XML bodies reduced to plain text for web_fetch, and the entity
// decoder web_search shares. One pass, bounded by the input's length: it
// never reads past the bytes given and never makes a text longer.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/text/utf8.h"
#include "tools/web/web.h"

namespace {

// Turns markup into readable text by walking the bytes once, dropping tags, comments, scripts and
// styles, decoding entities and squeezing whitespace. The converter and the in-place decoder rely
// on the same entity reader, so both accept the same forms: the names in this table and numeric
// codes from 1 to 127. Names carry their semicolon, which makes it a required part of the match.
// An entity that is not recognised stays in the text as written.
const morvek_web_html_entity_t s_web_html_entities[] = {
    {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}, {"nbsp;", ' '},
};

// Leaves *v untouched when c is not a hex digit.
bool hexdigit(char c, int *v) {
  if (c >= '0' && c <= '9') *v = c - '0';
  else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
  else return false;
  return true;
}

// The entity at `t` with `avail` bytes in reach (a NUL ends it early too).
size_t entity_n(const char *t, size_t avail, char *out) {
  for (const morvek_web_html_entity_t &e : s_web_html_entities) {
    size_t n = strlen(e.name);
    if (avail >= n && memcmp(t, e.name, n) == 0) {
      *out = e.byte;
      return n;
    }
  }
  // The shortest numeric form is three bytes, such as "#9;".
  if (avail < 3 || t[0] != '#') return 0;
  size_t i = 1;
  int base = 10;
  if (t[1] == 'x' || t[1] == 'X') {
    base = 16;
    i = 2;
  }
  size_t start = i;
  int value = 0;
  for (; i < avail; i++) {
    int d;
    if (base == 16 ? !hexdigit(t[i], &d) : !(t[i] >= '0' && t[i] <= '9')) break;
    if (base == 10) d = t[i] - '0';
    // Growth stops once the value passes 127, so a long run of digits cannot overflow int: x1F600
    // goes 1, 31, 502 and stays there, to be refused below.
    if (value <= 127) value = value * base + d;  // saturates above the range
  }
  // Zero is refused as well, since a NUL would end the text early. For "#65;" the value is 65 and
  // the result 4, the semicolon included.
  if (i == start || i >= avail || t[i] != ';' || value < 1 || value > 127) return 0;
  *out = (char)value;
  return i + 1;
}

// Growable heap text; a byte that cannot be stored is dropped.
struct outbuf {
  char *data = nullptr;
  size_t len = 0, cap = 0;
  void put(char c) {
    // Keeps one byte free at all times for the closing NUL that the converter writes without a
    // check of its own.
    if (len + 1 >= cap) {
      size_t ncap = cap ? cap * 2 : 4096;
      char *n = static_cast<char *>(realloc(data, ncap));
      if (!n) return;
      data = n;
      cap = ncap;
    }
    data[len++] = c;
  }
};

// With nocase, only the bytes after the first are compared without regard to case. The last start
// is where the needle still fits: 10 bytes and a needle of 8 allow starts 0 to 2.
const char *find(const char *hay, size_t n, const char *needle, size_t m, bool nocase) {
  if (m == 0 || n < m) return nullptr;
  // The first byte of every needle here ('<' or '-') has no case.
  const char *p = hay, *last = hay + (n - m);
  while (p <= last) {
    p = static_cast<const char *>(memchr(p, needle[0], (size_t)(last - p) + 1));
    if (!p) return nullptr;
    if (nocase ? strncasecmp(p + 1, needle + 1, m - 1) == 0 : memcmp(p + 1, needle + 1, m - 1) == 0) return p;
    p++;
  }
  return nullptr;
}

}  // namespace

// Expects text just after the '&' and returns the bytes used without it, or 0. At most 16 bytes
// are looked at.
size_t morvek_web_html_entity(const char *text, char *out) {
  if (!text || !out) return 0;
  return entity_n(text, strnlen(text, 16), out);
}

// Writing over the input works because an entity shrinks to one byte, so w never passes r. Output
// is not read again: "&amp;lt;" becomes "&lt;" and stops there.
void morvek_web_entity_decode_inplace(char *text) {
  if (!text) return;
  size_t n = strlen(text), w = 0;
  for (size_t r = 0; r < n;) {
    char b;
    size_t used = text[r] == '&' ? entity_n(text + r + 1, n - r - 1, &b) : 0;
    if (used) {
      text[w++] = b;
      r += used + 1;
    } else {
      text[w++] = text[r++];
    }
  }
  text[w] = '\0';
}

// An empty body is valid even when its pointer is null.
int morvek_web_utf8_valid(const char *bytes, size_t len) {
  if (len == 0) return 1;
  return bytes && morvek_utf8_valid(bytes, len) ? 1 : 0;
}

// The result is a malloc block that the caller must free, or null when memory runs out.
char *morvek_web_html_to_text(const char *in, size_t n, size_t *out_len) {
  outbuf o;
  // The text is never longer than the input: one block holds it.
  o.cap = n + 1 > 4096 ? n + 1 : 4096;
  o.data = static_cast<char *>(malloc(o.cap));
  if (!o.data) o.cap = 0;
  bool ws = true;  // leading whitespace is dropped
  // A run of whitespace leaves one separator, chosen by its first character: a space followed by a
  // newline gives a space.
  auto space = [&]() {
    if (!ws) o.put(' ');
    ws = true;
  };
  size_t i = 0;
  while (i < n) {
    char c = in[i];
    if (c == '<') {
      size_t left = n - i;
      if (left >= 4 && memcmp(in + i + 1, "!--", 3) == 0) {
        const char *end = find(in + i + 4, n - i - 4, "-->", 3, false);
        // An unclosed comment swallows the rest of the input.
        i = end ? (size_t)(end - in) + 3 : n;
        continue;
      }
      bool script = left >= 7 && strncasecmp(in + i, "<script", 7) == 0;
      bool style = !script && left >= 7 && strncasecmp(in + i, "<style", 6) == 0;
      if (script || style) {
        const char *gt = static_cast<const char *>(memchr(in + i, '>', n - i));
        if (!gt) break;
        size_t p = (size_t)(gt - in) + 1;
        const char *close = script ? "</script" : "</style";
        size_t cl = script ? 8 : 7;
        // The content is skipped unread, so a '<' inside script code is not taken for a tag.
        const char *at = find(in + p, n - p, close, cl, true);
        size_t from = at ? (size_t)(at - in) : (n - p >= cl ? n - cl + 1 : p);
        const char *gt2 = static_cast<const char *>(memchr(in + from, '>', n - from));
        if (!gt2) break;
        i = (size_t)(gt2 - in) + 1;
        continue;
      }
      const char *gt = static_cast<const char *>(memchr(in + i, '>', n - i));
      // A tag counts as whitespace, so "a<b>c" gives "a c" and the words do not run together.
      // Skipped comments and scripts add no space.
      space();
      if (!gt) break;
      i = (size_t)(gt - in) + 1;
      continue;
    }
    if (c == '&') {
      char b;
      size_t used = entity_n(in + i + 1, n - i - 1, &b);
      if (used) {
        // A decoded newline becomes a plain space here, unlike a raw one, and &nbsp; is squeezed
        // like any other space.
        if (b == '\t' || b == '\n' || b == '\r' || b == ' ') {
          space();
        } else {
          o.put(b);
          ws = false;
        }
        i += used + 1;
        continue;
      }
      o.put('&');
      ws = false;
      i++;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      space();
    } else if (c == '\n') {
      // Line breaks survive but blank lines do not: three newlines in a row give one.
      if (!ws) o.put('\n');
      ws = true;
    } else {
      o.put(c);
      ws = false;
    }
    i++;
  }
  // Data is null only if no allocation succeeded, and len is then 0, so a single byte is enough
  // for an empty string.
  if (!o.data) {
    o.data = static_cast<char *>(malloc(1));
    if (!o.data) return nullptr;
  }
  o.data[o.len] = '\0';
  if (out_len) *out_len = o.len;
  return o.data;
}
