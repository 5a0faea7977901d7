// Escaping and redaction of server text before it is printed (see
// safe_text_internal.h). The bytes kept in results are never changed here:
// these functions only build the printed form.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "net/safe_text_internal.h"

namespace {

// Length of the valid UTF-8 sequence at p (at most `left` bytes), or 0.
size_t utf8_len(const unsigned char *p, size_t left, unsigned *cp) {
  unsigned c = p[0];
  size_t n;
  unsigned v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void hex_escape(std::string &out, const char *form, unsigned v) {
  char e[8];
  snprintf(e, sizeof e, form, v);
  out += e;
}

}  // namespace

std::string morvek_net_visible(const char *text, size_t len) {
  std::string out;
  if (!text) return out;
  out.reserve(len);
  const unsigned char *p = (const unsigned char *)text;
  size_t i = 0;
  while (i < len) {
    unsigned c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
        hex_escape(out, "\\x%02x", c);
      else
        out += (char)c;
      i++;
      continue;
    }
    unsigned cp = 0;
    size_t n = utf8_len(p + i, len - i, &cp);
    if (n == 0) {
      // A stray byte: those an 8-bit terminal reads as C1 controls are escaped.
      if (c <= 0x9F)
        hex_escape(out, "\\x%02x", c);
      else
        out += (char)c;
      i++;
      continue;
    }
    if (cp <= 0x9F)
      hex_escape(out, "\\u%04x", cp);
    else
      out.append(text + i, n);
    i += n;
  }
  return out;
}

std::string morvek_net_redact(std::string_view text, std::string_view secret) {
  if (secret.size() < 8) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(secret, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += "[redacted]";
    pos = at + secret.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string_view morvek_net_bearer(const char *extra) {
  static const char s_prefix[] = "Authorization: Bearer ";
  const size_t plen = sizeof s_prefix - 1;
  for (const char *line = extra; line && *line;) {
    const char *eol = strstr(line, "\r\n");
    size_t n = eol ? (size_t)(eol - line) : strlen(line);
    if (n > plen && strncasecmp(line, s_prefix, plen) == 0) return std::string_view(line + plen, n - plen);
    if (!eol) break;
    line = eol + 2;
  }
  return {};
}
