// Strict HTTP/1.x request-head parser of the embedded server, and the small
// text helpers around it (token comparison and lists, percent-decoding).
// It keeps no state between calls, never reads past the bytes given, and
// refuses anything that could be framed two ways (bare LF, obs-fold, a
// duplicate Content-Length, Content-Length with chunked).
#include <string.h>

#include <string_view>

#include "net/httpd.h"

namespace {

// RFC 9110 tchar.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its text, so a zero byte has to be excluded first.
  return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Changes ASCII letters alone and ignores the locale, unlike tolower.
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : c; }

bool caseeq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lower((unsigned char)a[i]) != lower((unsigned char)b[i])) return false;
  return true;
}

// Lets the parser record the status and return the refusal in one expression.
int refuse(morvek_httpd_head_t *out, int status) {
  out->error_status = status;
  return MORVEK_HTTPD_HEAD_REFUSED;
}

// The extra byte holds the NUL, so an empty text still gets a valid one-byte copy and NULL can
// mean out of memory.
char *copy(morvek_arena_t *arena, std::string_view s) {
  char *p = static_cast<char *>(morvek_arena_alloc(arena, s.size() + 1));
  if (!p) return nullptr;
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

int hexval(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Request line "METHOD SP TARGET SP HTTP/x.y"; 0 or the status to refuse with.
int parse_request_line(std::string_view line, morvek_arena_t *arena, morvek_httpd_head_t *out) {
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, which leaves "/a" between them and eight
  // characters of version.
  size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  for (char c : method)
    if (!is_tchar((unsigned char)c)) return 400;
  size_t sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row would give an empty target. A third space later in the line falls into the
  // version and fails its length test.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return 400;
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The casts matter where char is signed: bytes from 0x80 up would be negative, count as control
  // characters and be refused, whereas here they pass.
  for (char c : target)
    if ((unsigned char)c <= 0x20 || (unsigned char)c == 0x7f) return 400;
  std::string_view version = line.substr(sp2 + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9')
    return 400;
  // A well-formed version other than 1.0 and 1.1 gets 505, so "HTTP/2.0" and "HTTP/1.2" differ
  // from a malformed text, which gets 400.
  if (version[5] != '1' || version[7] > '1') return 505;
  out->minor_version = version[7] - '0';
  out->method = copy(arena, method);
  out->target = copy(arena, target);
  if (!out->method || !out->target) return 500;
  return 0;
}

// One header line; 0 or the status to refuse with.
int parse_header_line(std::string_view line, morvek_arena_t *arena, morvek_httpd_head_t *out, bool *seen_cl,
                      bool *seen_te) {
  if (line.empty() || is_blank(line[0])) return 400;  // obsolete line folding
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return 400;
  std::string_view name = line.substr(0, colon);
  // The name has at least one character here, because a colon at position 0 was refused above;
  // back() depends on that.
  if (is_blank(name.back())) return 400;
  for (char c : name)
    if (!is_tchar((unsigned char)c)) return 400;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  for (char c : value) {
    unsigned char u = (unsigned char)c;
    // A tab inside the value is allowed; other control characters are not.
    if ((u < 0x20 && u != '\t') || u == 0x7f) return 400;
  }
  if (caseeq(name, "content-length")) {
    // A second Content-Length is refused even when both values are equal.
    if (*seen_cl || value.empty()) return 400;
    *seen_cl = true;
    uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return 400;
      uint64_t d = (uint64_t)(c - '0');
      // Tests before multiplying, so n cannot wrap. At n = 1844674407370955161 a next digit of 5
      // just fits the 64-bit maximum, and 6 is refused.
      if (n > (UINT64_MAX - d) / 10) return 400;
      n = n * 10 + d;
    }
    out->content_length_present = 1;
    out->content_length = n;
  } else if (caseeq(name, "transfer-encoding")) {
    if (*seen_te) return 400;
    *seen_te = true;
    // The value must be exactly "chunked" in any case; a list such as "gzip, chunked" is refused.
    if (!caseeq(value, "chunked")) return 400;
    out->chunked = 1;
  }
  // No bounds check is needed: the caller sized the array from the number of header lines and
  // calls this once for each.
  morvek_httpd_header_t &h = out->headers[out->header_count++];
  h.name = copy(arena, name);
  h.value = copy(arena, value);
  if (!h.name || !h.value) return 500;
  return 0;
}

}  // namespace

void morvek_httpd_head_limits_default(morvek_httpd_head_limits_t *limits) {
  if (!limits) return;
  limits->max_head_bytes = MORVEK_HTTPD_HEAD_MAX_BYTES;
  limits->max_headers = MORVEK_HTTPD_HEAD_MAX_HEADERS;
}

int morvek_httpd_parse_head(const char *data, size_t len, morvek_arena_t *arena,
                            const morvek_httpd_head_limits_t *limits, morvek_httpd_head_t *out) {
  memset(out, 0, sizeof *out);
  uint64_t max_bytes = limits && limits->max_head_bytes ? limits->max_head_bytes : (uint64_t)MORVEK_HTTPD_HEAD_MAX_BYTES;
  uint64_t max_headers = limits && limits->max_headers ? limits->max_headers : (uint64_t)MORVEK_HTTPD_HEAD_MAX_HEADERS;
  // Fewer than four bytes cannot hold the CR LF CR LF that ends a head. The size test matters here
  // just for a limit below four.
  if (!data || len < 4) return (max_bytes < 4 && len >= max_bytes) ? refuse(out, 431) : MORVEK_HTTPD_HEAD_INCOMPLETE;

  std::string_view all(data, len);
  size_t end = all.find("\r\n\r\n");
  // Waiting for more makes sense only below the limit; at the limit, no further byte could
  // complete an acceptable head.
  if (end == std::string_view::npos) return len < max_bytes ? MORVEK_HTTPD_HEAD_INCOMPLETE : refuse(out, 431);
  uint64_t head_len = end + 4;
  // Needed although the end was found: the data may run past the limit, with the end beyond it.
  if (head_len > max_bytes) return refuse(out, 431);
  std::string_view head = all.substr(0, head_len);

  // Only CR LF ends a line: a lone CR or LF could end it for another reader.
  size_t crs = 0;
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return refuse(out, 400);
      crs++;
    } else if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) {
      return refuse(out, 400);
    }
  }
  if (head.substr(0, 2) == "\r\n") return refuse(out, 400);

  // "GET / HTTP/1.1", "Host: a" and the empty line make three line ends, so one header line. The
  // count is at least 2, because the end mark alone contains two, and the subtraction cannot wrap.
  uint64_t lines = crs - 2;  // neither the request line nor the empty line
  if (lines > max_headers) return refuse(out, 431);
  // Without header lines the array stays NULL and header_count stays 0, so loops over it do
  // nothing.
  if (lines) {
    out->headers = static_cast<morvek_httpd_header_t *>(morvek_arena_alloc(arena, lines * sizeof *out->headers));
    if (!out->headers) return refuse(out, 500);
  }

  size_t eol = head.find("\r\n");
  int st = parse_request_line(head.substr(0, eol), arena, out);
  if (st) return refuse(out, st);
  bool seen_cl = false, seen_te = false;
  // end is where the last header line's CR LF begins, so end + 2 is the empty line. In the example
  // above eol is 14, the header starts at 16, end is 23, and the next position, 25, stops the
  // loop.
  for (size_t pos = eol + 2; pos < end + 2;) {
    size_t next = head.find("\r\n", pos);
    st = parse_header_line(head.substr(pos, next - pos), arena, out, &seen_cl, &seen_te);
    if (st) return refuse(out, st);
    pos = next + 2;
  }
  // Checked after the loop because the two headers may come in either order.
  if (out->content_length_present && out->chunked) return refuse(out, 400);
  out->head_length = head_len;
  return MORVEK_HTTPD_HEAD_COMPLETE;
}

const char *morvek_httpd_request_header(const morvek_httpd_head_t *head, const char *name) {
  if (!head || !name) return nullptr;
  for (uint64_t i = 0; i < head->header_count; i++)
    if (caseeq(head->headers[i].name, name)) return head->headers[i].value;
  return nullptr;
}

// Takes a length because the token may be a slice of a longer text without a NUL of its own.
int morvek_httpd_token_eq(const char *token, size_t len, const char *name) {
  if (!token || !name) return 0;
  return caseeq(std::string_view(token, len), name) ? 1 : 0;
}

int morvek_httpd_strcaseeq(const char *a, const char *b) {
  if (!a || !b) return 0;
  return caseeq(a, b) ? 1 : 0;
}

int morvek_httpd_token_list_has(const char *value, const char *token) {
  if (!value || !token) return 0;
  std::string_view rest(value);
  while (!rest.empty()) {
    while (!rest.empty() && (is_blank(rest.front()) || rest.front() == ',')) rest.remove_prefix(1);
    size_t comma = rest.find(',');
    // Without a comma the position is npos, and substr then takes the rest of the text as the last
    // member.
    std::string_view member = rest.substr(0, comma);
    while (!member.empty() && is_blank(member.back())) member.remove_suffix(1);
    if (!member.empty() && caseeq(member, token)) return 1;
    if (comma == std::string_view::npos) break;
    // The comma itself stays at the front and is skipped at the top of the next round, along with
    // blanks and empty members as in "a, ,close".
    rest.remove_prefix(comma);
  }
  return 0;
}

char *morvek_httpd_percent_decode(morvek_arena_t *arena, const char *text, size_t len) {
  if (!arena || (!text && len)) return nullptr;
  // Decoding never lengthens the text, so the input length plus the NUL is enough.
  char *out = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    int hi, lo;
    // Both digits must lie within len. "a%2Fb%zz" becomes "a/b%zz": 2 and 15 give 47, the code of
    // "/", while "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < len && (hi = hexval((unsigned char)text[i + 1])) >= 0 && (lo = hexval((unsigned char)text[i + 2])) >= 0) {
      out[o++] = (char)(hi * 16 + lo);
      // Skips the digits, so the output is not decoded twice: "%252e" yields "%2e", not ".".
      i += 2;
    } else {
      out[o++] = text[i];
    }
  }
  out[o] = '\0';
  return out;
}
