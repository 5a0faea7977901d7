// HTTP/1.1 client requests and responses (see http.h).
// Must never put caller bytes on the wire that could end the head early or
// inject a header line, never read a body past 64 MiB into memory, and never
// wait without a deadline, cancel flag or interrupt check in reach.
#include "net/http.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "net/safe_text_internal.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/crypto/hmac.h"

namespace {

// One setting shared by all connections: 1 prints a single line per finished request, 2 and up
// print heads and bodies instead.
int s_debug = 0;
enum { kReadBuf = 65536, kBlock = 4096, kHeadLine = 1024, kChunkLine = 256, kHeadMax = 16384, kInterimMax = 8 };

// A deadline of zero seconds and zero nanoseconds means there is none; morvek_http_set_deadline
// stores that pair to switch it off.
bool has_deadline(const morvek_http_conn_t *c) { return c->deadline.tv_sec || c->deadline.tv_nsec; }

// Must use the same clock and unit as morvek_sys_now_ms, since check_deadline subtracts one from
// the other.
int64_t deadline_ms(const morvek_http_conn_t *c) {
  return (int64_t)c->deadline.tv_sec * 1000 + c->deadline.tv_nsec / 1000000;
}

// Returns 0 while time is left or no deadline is set. On expiry it fills c->error first, so a
// caller can tell by its kind whether the whole request ran out of time or a single send or
// receive did.
int check_deadline(morvek_http_conn_t *c) {
  if (!has_deadline(c)) return 0;
  int64_t left = deadline_ms(c) - morvek_sys_now_ms();
  if (left > 0) return 0;
  c->error.kind = MORVEK_HTTP_TMO_DEADLINE;
  c->error.timeout_ms = c->timeout_ms;
  c->error.elapsed_ms = c->timeout_ms;
  c->error.host = c->host;
  c->error.port = c->port;
  return MORVEK_HTTP_ERR_TIMEOUT;
}

// Turns a transport read result into this layer's codes: -110 becomes a receive time-out with its
// details recorded, -4 becomes a cancel, and any other negative code passes through unchanged.
int map_read_error(morvek_http_conn_t *c, ssize_t rc) {
  if (rc == -110) {
    c->error.kind = MORVEK_HTTP_TMO_RECV;
    c->error.timeout_ms = c->timeout_ms;
    c->error.elapsed_ms = 0;
    c->error.host = c->host;
    c->error.port = c->port;
    return MORVEK_HTTP_ERR_TIMEOUT;
  }
  if (rc == -4) return MORVEK_HTTP_ERR_CANCELLED;
  return (int)rc;
}

// Fills the read-ahead buffer when empty. >0 bytes buffered, 0 end, <0 code.
int fill(morvek_http_conn_t *c) {
  // Unread bytes are returned without touching the transport, so a call cannot block while
  // something is still buffered. The buffer is 64 KiB, so the count fits an int.
  if (c->rpos < c->rlen) return (int)(c->rlen - c->rpos);
  // Allocated on first use and then kept with the connection, because bytes read past one reply's
  // head belong to its body.
  if (!c->rbuf) {
    c->rbuf = (uint8_t *)malloc(kReadBuf);
    if (!c->rbuf) return -12;
  }
  // Both positions are reset before the read, so a failed read leaves an empty buffer rather than
  // old bytes that could be served again.
  c->rpos = c->rlen = 0;
  ssize_t n = c->transport->read(c->transport, c->rbuf, kReadBuf);
  if (n < 0) return map_read_error(c, n);
  c->rlen = (size_t)n;
  return (int)n;
}

// Up to `len` bytes; 0 at end of stream, or a negative code.
ssize_t conn_read(morvek_http_conn_t *c, void *buf, size_t len) {
  int f = fill(c);
  if (f <= 0) return f;
  size_t n = c->rlen - c->rpos;
  // The result may be shorter than len, so callers that need an exact count loop. A len of 0 would
  // also return 0 and look like the end of the stream, which is why callers keep it above zero.
  if (n > len) n = len;
  memcpy(buf, c->rbuf + c->rpos, n);
  c->rpos += n;
  return (ssize_t)n;
}

// Reads one CR LF line into buf (NUL-terminated). Returns its length, or a
// code; *eof set when the stream ended before CR LF. A line that would reach
// `cap` is consumed to its CR LF and gives -1115. A head line (`head`) must
// hold no CR or LF but its CR LF ending: a bare one could smuggle a second
// header into a value, so it gives -22.
int read_line(morvek_http_conn_t *c, char *buf, size_t cap, bool *eof, bool head = false) {
  // A CR is held back in pending_cr until the next byte shows whether it ends the line. Once
  // too_long is set, bytes are dropped but still consumed, which leaves the connection at the
  // start of the next line.
  size_t n = 0;
  bool too_long = false, pending_cr = false;
  *eof = false;
  // Stores one byte of the line; a line of cap - 1 bytes still fits.
  auto put = [&](unsigned char ch) {
    if (too_long) return;
    // One byte is kept for the NUL: with cap 256, 255 bytes are stored and the 256th marks the
    // line as too long.
    if (n + 1 >= cap)
      too_long = true;
    else
      buf[n++] = (char)ch;
  };
  while (true) {
    // Checked for each byte, buffered or not, so a peer that sends one byte at a time cannot
    // stretch a line past the deadline.
    int rc = check_deadline(c);
    if (rc) return rc;
    int f = fill(c);
    if (f < 0) return f;
    if (f == 0) {
      *eof = true;
      // The stream ended right after a CR. In a head line that is a bare CR and refused; elsewhere
      // it becomes the last byte of the line.
      if (pending_cr) {
        if (head) return -22;
        put('\r');
      }
      break;
    }
    unsigned char ch = c->rbuf[c->rpos++];
    if (pending_cr) {
      // The CR LF pair itself is never stored. For input CR CR LF outside a head, the first CR
      // becomes content and the second is held again by the test below, so the line is a single
      // CR.
      if (ch == '\n') break;
      if (head) return -22;
      put('\r');  // a CR that does not complete CR LF is line content
      pending_cr = false;
    }
    if (ch == '\r') {
      pending_cr = true;
      continue;
    }
    if (ch == '\n' && head) return -22;
    // Tab is allowed, and so is LF outside head lines. The test stops once the line is too long,
    // so the rest is still consumed and the result is the too-long code, not the control one.
    if (!too_long && ((ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7f)) return MORVEK_HTTP_ERR_CONTROL;
    put(ch);
  }
  // buf is not terminated on this path, so callers must not read it after a too-long result.
  if (too_long) return MORVEK_HTTP_ERR_TOO_LONG;
  buf[n] = '\0';
  return (int)n;
}

// "HTTP/" digits "." digits, one space, exactly three status digits (100 to
// 599), then the end or a space and the reason. Anything else is malformed.
bool parse_status_line(const char *l, int *status) {
  // The prefix is matched with exact case. Each later test stops at the NUL, so a short line fails
  // without being read past its end.
  if (strncmp(l, "HTTP/", 5) != 0) return false;
  const char *p = l + 5;
  if (!isdigit((unsigned char)*p)) return false;
  while (isdigit((unsigned char)*p)) p++;
  if (*p++ != '.' || !isdigit((unsigned char)*p)) return false;
  while (isdigit((unsigned char)*p)) p++;
  if (*p++ != ' ') return false;
  if (!isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1]) || !isdigit((unsigned char)p[2])) return false;
  // Refuses a fourth digit: "HTTP/1.1 2000" fails, while "HTTP/1.1 200" and "HTTP/1.1 200 OK" both
  // give 200.
  if (p[3] && p[3] != ' ') return false;
  int v = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
  if (v < 100 || v > 599) return false;
  *status = v;
  return true;
}

// Header values longer than their field are cut, as the head record says.
void copy_cut(char *dst, size_t cap, const char *src) {
  // cap must be at least 1. The length is found within cap - 1 bytes, so the NUL below always has
  // room.
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// On a match *value points into line itself, past any spaces, so it has to be used or copied
// before the next read_line overwrites the buffer.
bool starts_ci(const char *line, const char *prefix, const char **value) {
  size_t n = strlen(prefix);
  if (strncasecmp(line, prefix, n) != 0) return false;
  const char *v = line + n;
  while (*v == ' ') v++;
  *value = v;
  return true;
}

// Returns -1 for an empty value, any byte that is not a digit (signs and trailing blanks included)
// and a number too large. That is the same value the head uses for "no length".
int64_t parse_length(const char *v) {
  if (!*v) return -1;
  int64_t n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    // Tested before the multiplication, so n * 10 plus a digit of up to 9 cannot overflow.
    if (n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end and needs no special case, and are grouped in 400-year eras of 146097 days. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
// gives 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = (unsigned)(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

// The second byte is looked at only if the first is a digit, so a string that ends early is not
// read past its NUL.
bool two_digits(const char *p, int *out) {
  if (!isdigit((unsigned char)p[0]) || !isdigit((unsigned char)p[1])) return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// Checks the extra header block: complete, non-empty "Name: value" lines,
// each ending in CR LF, no bare CR or LF.
bool extra_ok(const char *extra) {
  if (!extra) return true;
  const char *p = extra;
  // Each pass takes one line up to its CR LF. "A: 1\r\nB: 2\r\n" passes, "A: 1" fails for lack of
  // an ending, and "A: 1\r\n\r\n" fails on its empty second line.
  while (*p) {
    const char *eol = strstr(p, "\r\n");
    if (!eol) return false;  // an unterminated line would merge with ours
    if (eol == p) return false;  // an empty line ends the head
    bool colon = false;
    for (const char *q = p; q < eol; q++) {
      // strstr finds the first CR LF pair, so a lone CR or LF can still sit before it; "A: 1\nB:
      // 2\r\n" is refused here.
      if (*q == '\r' || *q == '\n') return false;
      if (*q == ':') colon = true;
    }
    if (!colon) return false;
    p = eol + 2;
  }
  return true;
}

// For the method and path, which are separated by single spaces in the request line: a blank, CR
// or LF inside one would shift or end that line. Bytes above 0x7f pass.
bool token_ok(const char *s) {
  if (!s || !*s) return false;
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if (*p <= 0x20 || *p == 0x7f) return false;
  return true;
}

// For values that may contain blanks, such as a content type. CR and LF are refused because the
// value is written as is; s must not be null.
bool no_control(const char *s) {
  for (const unsigned char *p = (const unsigned char *)s; *p; p++)
    if ((*p < 0x20 && *p != '\t') || *p == 0x7f) return false;
  return true;
}

void renew_deadline(morvek_http_conn_t *c) {
  // A pooled connection outlives its first deadline; each request gets a
  // fresh one so it is not failed by the age of the connection.
  if (c->request_ms > 0) {
    // Milliseconds are split into the two fields: 12345 becomes 12 s and 345000000 ns. A
    // request_ms of 0 leaves the deadline as it is.
    int64_t at = morvek_sys_now_ms() + c->request_ms;
    c->deadline.tv_sec = at / 1000;
    c->deadline.tv_nsec = (at % 1000) * 1000000;
  }
}

int send_head(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type, size_t len,
              const char *extra) {
  // All caller text is checked before anything is written, so a refusal leaves the connection
  // untouched and exchange can keep it alive.
  if (!extra_ok(extra) || !token_ok(method) || !token_ok(path)) return -22;
  if (content_type && !no_control(content_type)) return -22;
  renew_deadline(c);
  char head[kHeadMax];
  int n;
  // Content-Length is written only together with Content-Type, so a request with a body needs a
  // content type. The POST helpers put in a default when given null.
  if (content_type)
    n = snprintf(head, sizeof head,
                 "%s %s HTTP/1.1\r\nHost: %s\r\n%sContent-Type: %s\r\nContent-Length: %zu\r\nConnection: "
                 "keep-alive\r\n\r\n",
                 method, path, c->host, extra ? extra : "", content_type, len);
  else
    n = snprintf(head, sizeof head, "%s %s HTTP/1.1\r\nHost: %s\r\n%sConnection: keep-alive\r\n\r\n", method, path,
                 c->host, extra ? extra : "");
  // snprintf returns the length it wanted. A head that does not fit is refused, since a cut one
  // would lack its closing empty line.
  if (n < 0 || n >= (int)sizeof head) return -22;
  if (s_debug >= 2) morvek_term_printf(stderr, ">> %s %s HTTP/1.1\n>> Host: %s\n", method, path, c->host);
  // No progress callback here, so the progress a caller sees counts body bytes alone.
  return morvek_http_write_all(c, head, (size_t)n, nullptr, nullptr);
}

int send_body(morvek_http_conn_t *c, const void *body, size_t len, morvek_http_progress_fn progress, void *user) {
  if (!body || !len) return 0;
  if (s_debug >= 2)
    morvek_term_printf(stderr, ">> [body %zu bytes]\n%.*s\n", len, (int)(len > 2048 ? 2048 : len), (const char *)body);
  return morvek_http_write_all(c, body, len, progress, user);
}

// Parses a chunk-size line; -1114 when malformed.
int64_t chunk_size(const char *line) {
  const char *p = line;
  int64_t v = 0;
  int digits = 0;
  while (isxdigit((unsigned char)*p)) {
    // INT64_MAX >> 4 is the largest value that can take one more hex digit without overflow. A
    // size line of "1a;x" yields 26: the digits stop at the semicolon and the extension is
    // ignored.
    if (v > (INT64_MAX >> 4)) return MORVEK_HTTP_ERR_EARLY_CLOSE;
    v = v * 16 + (isdigit((unsigned char)*p) ? *p - '0' : (tolower((unsigned char)*p) - 'a' + 10));
    p++;
    digits++;
  }
  // At least one digit is needed, and the digits must be followed by the end, a space or a
  // semicolon, so "5x" is malformed.
  if (!digits || (*p && *p != ' ' && *p != ';')) return MORVEK_HTTP_ERR_EARLY_CLOSE;
  return v;
}

// Stores the size and returns 0. An over-long line or one with control bytes is reported as an
// early close, the same as malformed digits, because the position of the next chunk is lost.
int read_chunk_line(morvek_http_conn_t *c, int64_t *size) {
  char line[kChunkLine];
  bool eof;
  int rc = read_line(c, line, sizeof line, &eof);
  if (rc == MORVEK_HTTP_ERR_TOO_LONG || rc == MORVEK_HTTP_ERR_CONTROL) return MORVEK_HTTP_ERR_EARLY_CLOSE;
  if (rc < 0) return rc;
  // With eof set, an empty line means the stream ended where a size was due. Without eof,
  // chunk_size refuses the empty line for having no digits.
  if (eof && rc == 0) return MORVEK_HTTP_ERR_EARLY_CLOSE;
  int64_t v = chunk_size(line);
  if (v < 0) return (int)v;
  *size = v;
  return 0;
}

// Reads the line after chunk data (ignored) or the trailers up to the empty line.
int skip_line(morvek_http_conn_t *c) {
  char line[kChunkLine];
  bool eof;
  int rc = read_line(c, line, sizeof line, &eof);
  // The content is ignored, so an unusable line just counts as non-empty. Returning 0 instead
  // would make read_trailers take it for the end of the trailers.
  if (rc == MORVEK_HTTP_ERR_TOO_LONG || rc == MORVEK_HTTP_ERR_CONTROL) return 1;
  if (rc < 0) return rc;
  return eof ? -1 : rc;  // length; -1 for the end of the stream
}

// Called after the zero-size chunk. The trailers must be consumed, or the next reply on this
// connection would begin with them. The end of the stream is accepted too, as the body is already
// complete.
int read_trailers(morvek_http_conn_t *c) {
  while (true) {
    int rc = skip_line(c);
    if (rc == 0 || rc == -1) return 0;
    if (rc < -1) return rc;
  }
}

// Loops because conn_read hands out at most what is buffered. An end before len bytes is an early
// close, never a short success, and dst may then hold a partial body.
int read_exact(morvek_http_conn_t *c, uint8_t *dst, size_t len, bool deadline) {
  size_t got = 0;
  while (got < len) {
    if (deadline) {
      int rc = check_deadline(c);
      if (rc) return rc;
    }
    ssize_t n = conn_read(c, dst + got, len - got);
    if (n < 0) return (int)n;
    if (n == 0) return MORVEK_HTTP_ERR_EARLY_CLOSE;
    got += (size_t)n;
  }
  return 0;
}

// A growing body buffer in an arena. Its cap stays at least one above len, which leaves room for
// the NUL that morvek_http_request_full appends. Earlier blocks are not freed one by one; they
// stay in the arena.
struct growbuf {
  morvek_arena_t *arena;
  uint8_t *data = nullptr;
  size_t len = 0, cap = 0;
  int reserve(size_t need) {
    if (need + 1 <= cap) return 0;
    if (need > MORVEK_HTTP_BODY_MAX) return MORVEK_HTTP_ERR_TOO_LONG;
    // Doubles from 4096 until need + 1 fits: a first need of 4096 takes 8192, because the NUL
    // makes it 4097.
    size_t ncap = cap ? cap : (size_t)kBlock;
    while (ncap < need + 1) ncap *= 2;
    if (ncap > (size_t)MORVEK_HTTP_BODY_MAX + 1) ncap = (size_t)MORVEK_HTTP_BODY_MAX + 1;  // never past the cap
    uint8_t *n = (uint8_t *)morvek_arena_alloc(arena, ncap);
    if (!n) return -12;
    if (len) memcpy(n, data, len);
    data = n;
    cap = ncap;
    return 0;
  }
};

// Picks the framing in a fixed order: chunked first, then a known length, then reading to the end
// of the stream. b->len counts complete data only, so on an error it may be less than what was
// stored.
int read_body_buffered(morvek_http_conn_t *c, const morvek_http_head_t *h, morvek_arena_t *arena, growbuf *b) {
  if (h->chunked) {
    while (true) {
      int64_t size;
      int rc = read_chunk_line(c, &size);
      if (rc) return rc;
      if (size == 0) return read_trailers(c);
      // Checked before any memory is reserved, so a huge announced chunk fails at once. The sum is
      // unsigned and cannot wrap, as size is at most INT64_MAX and b->len at most the body cap.
      if ((uint64_t)size + b->len > MORVEK_HTTP_BODY_MAX) return MORVEK_HTTP_ERR_TOO_LONG;
      if ((rc = b->reserve(b->len + (size_t)size))) return rc;
      if ((rc = read_exact(c, b->data + b->len, (size_t)size, true))) return rc;
      b->len += (size_t)size;
      rc = skip_line(c);
      // -1 means the stream ended after the chunk data; it is left for the next read_chunk_line to
      // report. Anything lower is a real error.
      if (rc < -1) return rc;
    }
  }
  if (h->content_length >= 0) {
    if (h->content_length > MORVEK_HTTP_BODY_MAX) return MORVEK_HTTP_ERR_TOO_LONG;
    size_t n = (size_t)h->content_length;
    // The length is known, so one block is enough; the extra byte is for the NUL.
    b->data = (uint8_t *)morvek_arena_alloc(arena, n + 1);
    if (!b->data) return -12;
    b->cap = n + 1;
    int rc = read_exact(c, b->data, n, true);
    if (rc) return rc;
    b->len = n;
    return 0;
  }
  while (true) {
    int rc = check_deadline(c);
    if (rc) return rc;
    if ((rc = b->reserve(b->len + kBlock))) {
      // The cap only bites once data actually exceeds it: at exactly the cap
      // the one-byte probe below tells the end of the stream from more data.
      if (rc != MORVEK_HTTP_ERR_TOO_LONG) return rc;
      if ((rc = b->reserve(MORVEK_HTTP_BODY_MAX))) return rc;
    }
    size_t room = b->cap - 1 - b->len;
    // Asking conn_read for 0 bytes would return 0 and pass for the end of the stream, so a full
    // buffer needs this one-byte read to tell a body of exactly the cap from a longer one.
    if (room == 0) {
      uint8_t probe;
      ssize_t n = conn_read(c, &probe, 1);
      if (n < 0) return (int)n;
      if (n == 0) return 0;
      return MORVEK_HTTP_ERR_TOO_LONG;
    }
    ssize_t n = conn_read(c, b->data + b->len, room);
    if (n < 0) return (int)n;
    if (n == 0) return 0;
    b->len += (size_t)n;
  }
}

// Streams a 2xx body to the sink in blocks of at most 4096 bytes. *delivered
// counts the bytes. Any failure leaves the stream unusable.
int stream_body(morvek_http_conn_t *c, const morvek_http_head_t *h, morvek_http_sink_fn sink, void *user,
                uint64_t *delivered) {
  uint8_t block[kBlock];
  *delivered = 0;
  // The cancel pointer may be null, in which case only the interrupt check applies.
  auto cancelled = [&]() { return (c->cancel && *c->cancel) || morvek_intr_check(); };
  // Every read of the body is bounded by the request deadline, whatever the
  // framing: a server that trickles keep-alive bytes must not hold the call.
  auto stop = [&]() -> int {
    if (cancelled()) return MORVEK_HTTP_ERR_CANCELLED;
    return check_deadline(c);
  };
  auto give = [&](size_t n) -> int {
    *delivered += n;
    // Without a sink the bytes are counted and dropped, which still moves the connection past the
    // body. Only a negative sink result stops the transfer; a positive one counts as success.
    int rc = sink ? sink(block, n, user) : 0;
    return rc < 0 ? rc : 0;
  };
  if (h->chunked) {
    while (true) {
      // Looks at cancellation before waiting for a size line; the deadline is covered inside
      // read_line.
      if (cancelled()) return MORVEK_HTTP_ERR_CANCELLED;
      int64_t size;
      int rc = read_chunk_line(c, &size);
      if (rc) return rc;
      if (size == 0) return read_trailers(c);
      while (size > 0) {
        if ((rc = stop())) return rc;
        // Never asks for more than the chunk still holds, so the CR LF and the next size line are
        // not handed to the sink as data.
        size_t want = size > kBlock ? (size_t)kBlock : (size_t)size;
        ssize_t n = conn_read(c, block, want);
        if (n < 0) return (int)n;
        if (n == 0) return MORVEK_HTTP_ERR_EARLY_CLOSE;
        size -= n;
        if ((rc = give((size_t)n))) return rc;
      }
      rc = skip_line(c);
      if (rc < -1) return rc;
    }
  }
  if (h->content_length >= 0) {
    uint64_t left = (uint64_t)h->content_length;
    while (left > 0) {
      if (int rc = stop()) return rc;
      // Bounded by what is left, because bytes beyond the announced length belong to the next
      // reply on the connection.
      ssize_t n = conn_read(c, block, left > kBlock ? (size_t)kBlock : (size_t)left);
      if (n < 0) return (int)n;
      if (n == 0) return MORVEK_HTTP_ERR_EARLY_CLOSE;
      left -= (uint64_t)n;
      int rc = give((size_t)n);
      if (rc) return rc;
    }
    return 0;
  }
  while (true) {
    if (int rc = stop()) return rc;
    ssize_t n = conn_read(c, block, kBlock);
    if (n < 0) return (int)n;
    if (n == 0) {
      c->keep_alive = 0;  // the end of the stream was the only frame
      return 0;
    }
    int rc = give((size_t)n);
    if (rc) return rc;
  }
}

// These replies end with their head, even when it announces a length. Reading a body here would
// wait for bytes that are not sent, or eat the next reply. The method is compared with exact case.
bool no_body(const char *method, int status) {
  return (method && strcmp(method, "HEAD") == 0) || status == 204 || status == 304;
}

bool is_2xx(int s) { return s >= 200 && s <= 299; }

// Sends the head and body and reads the response head.
int exchange(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
             const void *body, size_t len, const char *extra, morvek_http_progress_fn progress, void *user,
             morvek_http_head_t *h) {
  if (!c || !c->transport) return -22;
  int rc = send_head(c, method, path, content_type, len, extra);
  if (rc == -22) return rc;  // nothing was sent
  if (rc == 0) rc = send_body(c, body, len, progress, user);
  if (rc == 0) rc = morvek_http_read_head(c, h);
  // After a failed send or an unreadable head it is unknown where the next message starts, so the
  // connection must not be reused.
  if (rc) c->keep_alive = 0;
  return rc;
}

void boundary_bytes(uint8_t b[16]) {
  if (morvek_rand_bytes(b, 16) == 0) return;
  FILE *f = fopen("/dev/urandom", "rbe");
  // A failed open counts as zero bytes, and a partial read is not accepted.
  size_t got = f ? fread(b, 1, 16, f) : 0;
  if (f) fclose(f);
  if (got == 16) return;
  uint32_t mix = (uint32_t)clock() ^ ((uint32_t)getpid() << 16) ^ (uint32_t)time(nullptr);
  for (int i = 0; i < 16; i++) b[i] = (uint8_t)(mix >> (4 * (i % 8)));
}

// Form-submission escaping of a quoted disposition parameter.
std::string form_quote(const char *s) {
  std::string out;
  for (const char *p = s ? s : ""; *p; p++) {
    // A raw quote would end the parameter and a raw line break would end the part's header line,
    // so a"b becomes a%22b. Other bytes, the percent sign included, pass unchanged.
    if (*p == '"')
      out += "%22";
    else if (*p == '\r')
      out += "%0D";
    else if (*p == '\n')
      out += "%0A";
    else
      out += *p;
  }
  return out;
}

}  // namespace

// Points into the connection, so it must not outlive c. The time-out paths here fill it and a new
// request does not reset it, so read it right after a time-out code or clear it beforehand.
morvek_http_error_info_t *morvek_http_error_info(morvek_http_conn_t *c) { return c ? &c->error : nullptr; }

void morvek_http_error_info_clear(morvek_http_error_info_t *info) {
  if (info) memset(info, 0, sizeof *info);
}

void morvek_http_set_debug(int level) { s_debug = level; }

// The pointer itself is kept and stream_body reads it before each read, so the flag must stay
// valid until it is replaced or set to null.
void morvek_http_set_cancel_flag(morvek_http_conn_t *c, volatile int *flag) {
  if (c) c->cancel = flag;
}

// The callback is stored on the transport, not on the connection, so a call made before a
// transport is attached has no effect.
void morvek_http_set_poll_callback(morvek_http_conn_t *c, morvek_http_poll_fn poll) {
  if (c && c->transport) c->transport->poll = poll;
}

void morvek_http_set_deadline(morvek_http_conn_t *c, int ms) {
  if (!c) return;
  // Zero or negative removes the deadline, and clearing request_ms keeps send_head from setting a
  // new one.
  if (ms < 1) {
    c->deadline.tv_sec = c->deadline.tv_nsec = 0;
    c->request_ms = 0;
    return;
  }
  // Remembered as a duration: the clock starts now, and starts afresh each time send_head runs.
  c->request_ms = ms;
  renew_deadline(c);
}

void morvek_http_clear_recv_timeout(morvek_http_conn_t *c) {
  if (!c || c->fd < 0) return;
  // A zero SO_RCVTIMEO means receives may block without limit. The request deadline is separate,
  // but it is only checked between reads.
  struct timeval tv = {0, 0};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

int morvek_http_write_all(morvek_http_conn_t *c, const void *data, size_t len, morvek_http_progress_fn progress,
                          void *user) {
  if (!c || !c->transport) return -22;
  // Reports 0 of len first, so a callback sees a start even when the first write fails or len is
  // 0.
  if (progress) progress(0, len, user);
  const uint8_t *p = (const uint8_t *)data;
  size_t sent = 0;
  while (sent < len) {
    int rc = check_deadline(c);
    if (rc) return rc;
    // Pieces of at most 64 KiB give the deadline check and the progress callback regular turns
    // during a large upload. A partial write is fine, as the loop goes on from sent.
    size_t piece = len - sent > 65536 ? 65536 : len - sent;
    ssize_t n = c->transport->write(c->transport, p + sent, piece);
    // A send that stalls gets its own code and kind, apart from the request deadline that
    // check_deadline reports.
    if (n == -110) {
      c->error.kind = MORVEK_HTTP_TMO_SEND;
      c->error.timeout_ms = c->timeout_ms;
      c->error.elapsed_ms = 0;
      c->error.host = c->host;
      c->error.port = c->port;
      return MORVEK_HTTP_ERR_SEND_TIMEOUT;
    }
    if (n == -4) return MORVEK_HTTP_ERR_CANCELLED;
    // A write that takes nothing is a failure; going on would loop forever without progress.
    if (n == 0) return -1;
    if (n < 0) return (int)n;
    sent += (size_t)n;
    if (progress) progress(sent, len, user);
  }
  return 0;
}

int morvek_http_read_line(morvek_http_conn_t *c, char *buf, size_t cap) {
  if (!c || !buf || cap == 0) return -22;
  bool eof;
  // Head rules are off here, so a bare CR or LF is returned as content. The eof flag is dropped,
  // so the end of the stream and an empty line both give 0.
  return read_line(c, buf, cap, &eof);
}

// Returns the seconds to wait, from 1 to 86399, or 0 when there is nothing usable: null,
// malformed, already past or a day or more ahead. now is passed in, which makes the result depend
// on its arguments alone.
int morvek_http_parse_retry_after(const char *v, time_t now) {
  if (!v) return 0;
  while (*v == ' ') v++;
  if (isdigit((unsigned char)*v)) {
    long n = 0;
    const char *p = v;
    while (isdigit((unsigned char)*p)) {
      // Digits stop being added once n reaches 1000000, so a very long number cannot overflow and
      // still ends up out of range. "120" gives 120 and "86400" gives 0.
      if (n < 1000000) n = n * 10 + (*p - '0');
      p++;
    }
    if (*p && *p != ' ') return 0;
    return (n >= 1 && n <= 86399) ? (int)n : 0;
  }
  // The fixed date form, as in "Sun, 06 Nov 1994 08:49:37 GMT", has 29 characters. This check
  // makes all the fixed offsets below readable; the weekday name itself is not verified.
  if (strlen(v) < 29) return 0;
  if (v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[25] != ' ' || v[19] != ':' ||
      v[22] != ':' || strncmp(v + 26, "GMT", 3) != 0)
    return 0;
  static const char *s_months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mon = -1;
  for (int i = 0; i < 12; i++)
    if (strncmp(v + 8, s_months[i], 3) == 0) mon = i;
  int day, hh, mm, ss, y1, y2;
  if (mon < 0 || !two_digits(v + 5, &day) || !two_digits(v + 12, &y1) || !two_digits(v + 14, &y2) ||
      !two_digits(v + 17, &hh) || !two_digits(v + 20, &mm) || !two_digits(v + 23, &ss))
    return 0;
  int year = y1 * 100 + y2;
  // Second 60 is allowed for a leap second; it simply counts as the first second of the next
  // minute.
  if (year < 1970 || hh > 23 || mm > 59 || ss > 60) return 0;
  static const int s_mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2000 is a leap year and 2100 is not, so 29 February 2100 is refused below.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxd = s_mdays[mon] + (mon == 1 && leap ? 1 : 0);
  if (day < 1 || day > maxd) return 0;
  int64_t t = days_from_civil(year, (unsigned)mon + 1, (unsigned)day) * 86400 + hh * 3600 + mm * 60 + ss;
  int64_t diff = t - (int64_t)now;
  // With now 90 seconds before the date the result is 90; a date equal to now or earlier gives 0.
  return (diff >= 1 && diff <= 86399) ? (int)diff : 0;
}

int morvek_http_read_head(morvek_http_conn_t *c, morvek_http_head_t *h) {
  if (!c || !h) return -22;
  char line[kHeadLine];
  bool eof;
  int status = 0;
  // Interim (1xx) heads ahead of the reply carry no body and are skipped,
  // within the same deadline; a bounded number of them, since a connection
  // opened without a time-out has no deadline at all.
  for (int interim = 0;; interim++) {
    int rc = read_line(c, line, sizeof line, &eof, true);
    if (rc == MORVEK_HTTP_ERR_TOO_LONG) return -22;
    if (rc < 0) return rc;
    if (!parse_status_line(line, &status)) return -22;
    // 101 counts as a final reply although it is in the 1xx range, so its headers are parsed
    // below.
    if (status >= 200 || status == 101) break;
    // Eight interim heads are skipped; when a ninth arrives, interim is 8 and the reply is
    // refused.
    if (interim == kInterimMax) return -22;
    while (true) {
      rc = read_line(c, line, sizeof line, &eof, true);
      if (rc == MORVEK_HTTP_ERR_TOO_LONG) continue;
      if (rc < 0) return rc;
      if (rc == 0) break;
      if (line[0] == ' ' || line[0] == '\t') return -22;
      // The stream ended inside an interim head. The outer loop then reads an empty line, which
      // parse_status_line refuses.
      if (eof) break;
    }
  }
  // Callers pass a head fresh from malloc, so each field that is read later needs a value here.
  // Names and values are valid only below count.
  h->status = status;
  h->chunked = 0;
  h->content_length = -1;
  h->content_type[0] = h->etag[0] = h->last_modified[0] = '\0';
  h->retry_after = 0;
  h->count = 0;
  bool have_length = false;
  while (true) {
    int rc = read_line(c, line, sizeof line, &eof, true);
    if (rc == MORVEK_HTTP_ERR_TOO_LONG) continue;  // over-long header lines are skipped
    if (rc < 0) return rc;
    if (rc == 0) break;  // empty line or end of stream
    // A folded continuation line (obs-fold): refused rather than joined or
    // taken as a header whose name starts with a blank.
    if (line[0] == ' ' || line[0] == '\t') return -22;
    const char *v;
    if (starts_ci(line, "Content-Length:", &v)) {
      // Two different lengths leave the reply's end in doubt, and a wrong
      // guess would desynchronise the next reply on this connection.
      int64_t len = parse_length(v);
      // The same length given twice is accepted: 5 and 5 pass, 5 and 7 are refused. A length that
      // does not parse is compared as -1.
      if (have_length && len != h->content_length) return -22;
      h->content_length = len;
      have_length = true;
    } else if (starts_ci(line, "Transfer-Encoding:", &v)) {
      if (strncasecmp(v, "chunked", 7) == 0) h->chunked = 1;
    } else if (starts_ci(line, "Content-Type:", &v)) {
      copy_cut(h->content_type, sizeof h->content_type, v);
    } else if (starts_ci(line, "ETag:", &v)) {
      copy_cut(h->etag, sizeof h->etag, v);
    } else if (starts_ci(line, "Last-Modified:", &v)) {
      copy_cut(h->last_modified, sizeof h->last_modified, v);
    } else if (starts_ci(line, "Retry-After:", &v)) {
      h->retry_after = morvek_http_parse_retry_after(v, time(nullptr));
    } else {
      // Only headers not matched above reach this list, so morvek_http_response_header finds
      // neither Content-Type nor ETag; those have their own fields.
      const char *colon = strchr(line, ':');
      if (!colon || h->count >= 32) continue;
      size_t nlen = (size_t)(colon - line);
      const char *val = colon + 1;
      while (*val == ' ' || *val == '\t') val++;
      // A name without characters or over 63 of them, or a value over 1023, drops the whole header
      // instead of cutting it. Headers after the 32nd stored one are dropped as well.
      if (nlen < 1 || nlen > 63 || strlen(val) > 1023) continue;
      memcpy(h->names[h->count], line, nlen);
      h->names[h->count][nlen] = '\0';
      snprintf(h->values[h->count], sizeof h->values[0], "%s", val);
      h->count++;
    }
    if (eof) break;
  }
  // Chunked framing wins over any Content-Length, whichever came first. Done after the loop so the
  // order of the headers does not matter.
  if (h->chunked) h->content_length = -1;
  if (s_debug >= 2)
    morvek_term_printf(stderr, "<< HTTP %d  Content-Type: %s\n", h->status,
                       morvek_net_visible(h->content_type, strlen(h->content_type)).c_str());
  return 0;
}

// Copies the header strings into the arena, so out stays usable after the caller frees h. The body
// is not copied: out->body is the given pointer and must live as long as out.
int morvek_http_response_copy(const morvek_http_head_t *h, const void *body, size_t len, morvek_arena_t *arena,
                              morvek_http_response_t *out) {
  if (!h || !arena || !out) return -22;
  memset(out, 0, sizeof *out);
  out->status = h->status;
  out->retry_after = h->retry_after;
  out->content_type = morvek_arena_strdup(arena, h->content_type);
  // content_type is never null afterwards, while etag and last_modified are null when the reply
  // had none.
  if (!out->content_type) out->content_type = "";
  out->etag = h->etag[0] ? morvek_arena_strdup(arena, h->etag) : nullptr;
  out->last_modified = h->last_modified[0] ? morvek_arena_strdup(arena, h->last_modified) : nullptr;
  if (body) {
    out->body = (char *)body;
    out->body_len = len;
  }
  if (h->count > 0) {
    const char **names = (const char **)morvek_arena_alloc(arena, sizeof(char *) * (size_t)h->count);
    const char **values = (const char **)morvek_arena_alloc(arena, sizeof(char *) * (size_t)h->count);
    if (names && values) {
      int k = 0;
      for (int i = 0; i < h->count; i++) {
        names[k] = morvek_arena_strdup(arena, h->names[i]);
        values[k] = morvek_arena_strdup(arena, h->values[i]);
        // k moves on only when both strings were copied. A failed pair is overwritten by the next
        // one, so names and values stay aligned and header_count covers complete pairs.
        if (names[k] && values[k]) k++;
      }
      out->header_names = names;
      out->header_values = values;
      out->header_count = k;
    }
  }
  return 0;
}

// Ignores case and returns the first match when a header was repeated. The string belongs to the
// response's arena.
const char *morvek_http_response_header(const morvek_http_response_t *r, const char *name) {
  if (!r || !name || !r->header_names) return nullptr;
  for (int i = 0; i < r->header_count; i++)
    if (strcasecmp(r->header_names[i], name) == 0) return r->header_values[i];
  return nullptr;
}

int morvek_http_request_full(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                             const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                             void *user, morvek_arena_t *arena, morvek_http_response_t *out) {
  if (!c || !method || !path) return -22;
  morvek_arena_ptr scratch;
  // Without a caller's arena the body still goes into a temporary one. It has to be read either
  // way, or it would be taken for the start of the next reply.
  if (!arena) {
    scratch.reset(morvek_arena_new(0));
    if (!scratch) return -12;
  }
  morvek_arena_t *a = arena ? arena : scratch.get();
  // Kept off the stack, as it holds up to 32 names and values by size. From here on each return
  // has to free it.
  morvek_http_head_t *h = (morvek_http_head_t *)malloc(sizeof *h);
  if (!h) return -12;
  int rc = exchange(c, method, path, content_type, body, len, extra, progress, user, h);
  if (rc) {
    free(h);
    return rc;
  }
  growbuf b{a};
  if (!no_body(method, h->status)) rc = read_body_buffered(c, h, a, &b);
  // No body was read or it was empty, so one byte is allocated for the NUL and out->body is an
  // empty string rather than null.
  if (rc == 0 && !b.data) {
    b.data = (uint8_t *)morvek_arena_alloc(a, 1);
    if (!b.data) rc = -12;
  }
  if (rc) {
    c->keep_alive = 0;
    free(h);
    return rc;
  }
  // In bounds because both ways of filling b allocate one byte more than the data.
  b.data[b.len] = '\0';
  if (s_debug == 1) morvek_term_printf(stderr, "HTTP %s %s -> %d\n", method, path, h->status);
  if (s_debug >= 2) {
    // The server's bytes, with the request's key taken out (an error page may
    // quote the request) and control bytes escaped.
    std::string shown = morvek_net_redact(std::string_view((const char *)b.data, b.len), morvek_net_bearer(extra));
    // Cut after the redaction: cutting first could leave part of a key at the end that no longer
    // matches.
    if (shown.size() > 2048) shown.resize(2048);
    morvek_term_printf(stderr, "<< [body %zu bytes]\n%s\n", b.len, morvek_net_visible(shown.data(), shown.size()).c_str());
  }
  if (arena && out) morvek_http_response_copy(h, b.data, b.len, arena, out);
  int status = h->status;
  free(h);
  // A status outside 2xx is reported as an error only after out was filled, so callers can still
  // read the status, headers and body. The connection stays reusable, since the body was consumed.
  return is_2xx(status) ? 0 : MORVEK_HTTP_ERR_STATUS;
}

namespace {

// Collects a body into the arena up to `limit` bytes; the first byte past it
// marks the cut and stops the transfer.
struct capped_sink_t {
  morvek_arena_t *arena;
  uint8_t *data = nullptr;
  size_t len = 0, cap = 0;
  size_t limit = 0;
  bool cut = false;
};
// A private code that capped_take returns to stop stream_body. It is negative because that is what
// ends a transfer, and morvek_http_request_capped turns it back into success.
enum { kCapReached = -0x7ffe };

// Makes room for need bytes and a NUL. It starts at 16384 and doubles, but never goes past limit +
// 1: with a limit of 20000 the blocks are 16384 and then 20001. need must not exceed limit.
int capped_grow(capped_sink_t *s, size_t need) {
  if (need + 1 <= s->cap) return 0;
  size_t ncap = s->cap ? s->cap * 2 : (size_t)kBlock * 4;
  if (ncap < need + 1) ncap = need + 1;
  if (ncap > s->limit + 1) ncap = s->limit + 1;
  uint8_t *n = (uint8_t *)morvek_arena_alloc(s->arena, ncap);
  if (!n) return -12;
  if (s->len) memcpy(n, s->data, s->len);
  s->data = n;
  s->cap = ncap;
  return 0;
}

int capped_take(const void *data, size_t len, void *user) {
  auto *s = static_cast<capped_sink_t *>(user);
  // Cannot wrap, because len never grows past limit.
  size_t room = s->limit - s->len;
  size_t take = len < room ? len : room;
  if (take) {
    if (int rc = capped_grow(s, s->len + take)) return rc;
    memcpy(s->data + s->len, data, take);
    s->len += take;
  }
  // A body of exactly limit bytes is not cut; one byte more is needed. With a limit of 0 the first
  // byte already marks the cut.
  if (take < len) {
    s->cut = true;
    return kCapReached;
  }
  return 0;
}

}  // namespace

int morvek_http_request_capped(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                               const void *body, size_t len, const char *extra, uint64_t limit, morvek_arena_t *arena,
                               morvek_http_response_t *out, int *cut) {
  if (cut) *cut = 0;
  if (!c || !method || !path || !arena) return -22;
  morvek_http_head_t *h = (morvek_http_head_t *)malloc(sizeof *h);
  if (!h) return -12;
  int rc = exchange(c, method, path, content_type, body, len, extra, nullptr, nullptr, h);
  if (rc) {
    free(h);
    return rc;
  }
  capped_sink_t s{arena};
  // The caller's limit can only lower the general body cap, never raise it.
  s.limit = limit > (uint64_t)MORVEK_HTTP_BODY_MAX ? (size_t)MORVEK_HTTP_BODY_MAX : (size_t)limit;
  // A body that announces its length within the cap is read into one block.
  if (h->content_length >= 0 && (uint64_t)h->content_length <= s.limit) rc = capped_grow(&s, (size_t)h->content_length);
  uint64_t delivered = 0;
  if (rc == 0 && !no_body(method, h->status)) rc = stream_body(c, h, capped_take, &s, &delivered);
  // Reaching the cap is a normal outcome here: out gets the first limit bytes and *cut tells the
  // caller that there was more.
  if (rc == kCapReached) rc = 0;
  // Nothing was stored, so this allocates at least the byte for the NUL written below.
  if (rc == 0 && !s.data) rc = capped_grow(&s, 0);
  if (rc || s.cut) c->keep_alive = 0;  // unread bytes stay on the wire
  if (rc) {
    free(h);
    return rc;
  }
  s.data[s.len] = '\0';
  if (s_debug == 1) morvek_term_printf(stderr, "HTTP %s %s -> %d%s\n", method, path, h->status, s.cut ? " (cut)" : "");
  if (out) morvek_http_response_copy(h, s.data, s.len, arena, out);
  if (cut) *cut = s.cut ? 1 : 0;
  int status = h->status;
  free(h);
  return is_2xx(status) ? 0 : MORVEK_HTTP_ERR_STATUS;
}

int morvek_http_request_ex(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                           const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                           void *user, morvek_arena_t *arena, morvek_http_response_t *out) {
  return morvek_http_request_full(c, method, path, content_type, body, len, extra, progress, user, arena, out);
}

int morvek_http_request(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                        const void *body, size_t len, const char *extra, morvek_arena_t *arena,
                        morvek_http_response_t *out) {
  return morvek_http_request_full(c, method, path, content_type, body, len, extra, nullptr, nullptr, arena, out);
}

int morvek_http_post(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body, size_t len,
                     const char *extra, morvek_arena_t *arena, morvek_http_response_t *out) {
  // Null gets a default type, which also makes send_head write the Content-Length line.
  return morvek_http_request_full(c, "POST", path, content_type ? content_type : "application/octet-stream", body,
                                  len, extra, nullptr, nullptr, arena, out);
}

int morvek_http_post_progress(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                              size_t len, const char *extra, morvek_http_progress_fn progress, void *user,
                              morvek_arena_t *arena, morvek_http_response_t *out) {
  return morvek_http_request_full(c, "POST", path, content_type ? content_type : "application/octet-stream", body,
                                  len, extra, progress, user, arena, out);
}

int morvek_http_get(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                    morvek_http_response_t *out) {
  return morvek_http_request_full(c, "GET", path, nullptr, nullptr, 0, extra, nullptr, nullptr, arena, out);
}

static int get_stream_impl(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                           morvek_http_response_t *out, int *status, int64_t *content_length,
                           morvek_http_sink_fn sink, void *user) {
  if (!c || !path) return -22;
  morvek_http_head_t *h = (morvek_http_head_t *)malloc(sizeof *h);
  if (!h) return -12;
  int rc = exchange(c, "GET", path, nullptr, nullptr, 0, extra, nullptr, nullptr, h);
  if (rc) {
    free(h);
    return rc;
  }
  // Set before the status is judged, so a caller that gets the status error still learns the code
  // and length. They stay untouched when the exchange itself fails.
  if (status) *status = h->status;
  // -1 for a chunked reply or one without a usable length, so a progress display cannot rely on a
  // total.
  if (content_length) *content_length = h->content_length;
  if (arena && out) morvek_http_response_copy(h, nullptr, 0, arena, out);
  if (s_debug == 1) morvek_term_printf(stderr, "HTTP GET %s -> %d\n", path, h->status);
  if (!is_2xx(h->status)) {
    // The error body is left unread, so its bytes would be taken for the next reply if the
    // connection were reused.
    c->keep_alive = 0;
    free(h);
    return MORVEK_HTTP_ERR_STATUS;
  }
  uint64_t delivered = 0;
  if (!no_body("GET", h->status)) rc = stream_body(c, h, sink, user, &delivered);
  if (rc) c->keep_alive = 0;
  free(h);
  return rc;
}

int morvek_http_get_stream(morvek_http_conn_t *c, const char *path, const char *extra, int *status,
                           int64_t *content_length, morvek_http_sink_fn sink, void *user) {
  return get_stream_impl(c, path, extra, nullptr, nullptr, status, content_length, sink, user);
}

int morvek_http_get_stream_head(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                                morvek_http_response_t *out, int64_t *content_length, morvek_http_sink_fn sink,
                                void *user) {
  return get_stream_impl(c, path, extra, arena, out, nullptr, content_length, sink, user);
}

int morvek_http_post_stream(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                            size_t len, const char *extra, morvek_http_progress_fn progress, void *user, int *status,
                            char *errbuf, size_t errcap, int *retry_after, morvek_http_sink_fn sink,
                            void *sink_user) {
  if (!c || !path) return -22;
  // Emptied at the start, so errbuf is a valid string on the later returns, even when no error
  // text arrives.
  if (errbuf && errcap) errbuf[0] = '\0';
  morvek_http_head_t *h = (morvek_http_head_t *)malloc(sizeof *h);
  if (!h) return -12;
  // The default type here is JSON, unlike the plain POST helpers, which fall back to
  // application/octet-stream.
  int rc = exchange(c, "POST", path, content_type ? content_type : "application/json", body, len, extra, progress,
                    user, h);
  if (rc) {
    free(h);
    return rc;
  }
  if (status) *status = h->status;
  if (retry_after) *retry_after = h->retry_after;
  if (s_debug == 1) morvek_term_printf(stderr, "HTTP POST %s -> %d\n", path, h->status);
  if (!is_2xx(h->status)) {
    if (errbuf && errcap >= 2) {
      // One byte is kept for the NUL, and the text is limited to the announced length so that it
      // ends with the body.
      size_t want = errcap - 1;
      bool ok = true;
      if (h->chunked) {
        int64_t size = 0;
        // The size line has to be consumed first, or it would show up at the start of the error
        // text. Only the first chunk is used.
        ok = read_chunk_line(c, &size) == 0;
        if ((uint64_t)size < want) want = (size_t)size;
      } else if (h->content_length >= 0 && (uint64_t)h->content_length < want) {
        want = (size_t)h->content_length;
      }
      // A single read: errbuf gets whatever is at hand, which may be just the start of the
      // message. A failed read leaves it empty and the result is still the status error.
      ssize_t n = (ok && want) ? conn_read(c, errbuf, want) : 0;
      errbuf[n > 0 ? n : 0] = '\0';
    }
    c->keep_alive = 0;
    free(h);
    return MORVEK_HTTP_ERR_STATUS;
  }
  uint64_t delivered = 0;
  if (!no_body("POST", h->status)) rc = stream_body(c, h, sink, sink_user, &delivered);
  // A success that brought no bytes is an error for a streaming caller, except for 204, which
  // promises no body.
  if (rc == 0 && delivered == 0 && h->status != 204) rc = MORVEK_HTTP_ERR_EMPTY;
  if (rc) c->keep_alive = 0;
  free(h);
  return rc;
}

int morvek_http_post_stream_job(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                                size_t len, const char *extra, int *status, char *errbuf, size_t errcap,
                                int *retry_after, morvek_http_sink_fn sink, void *sink_user) {
  return morvek_http_post_stream(c, path, content_type, body, len, extra, nullptr, nullptr, status, errbuf, errcap,
                                 retry_after, sink, sink_user);
}

int morvek_http_post_multipart(morvek_http_conn_t *c, const char *path, const morvek_http_part_t *parts, int count,
                               const char *extra, morvek_arena_t *arena, morvek_http_response_t *out) {
  if (!c || !path || !parts || count <= 0 || !arena || !out) return -22;
  for (int i = 0; i < count; i++) {
    // Checked for all parts before building anything. A part may have null data as long as its len
    // is 0, but a name is required.
    if (!parts[i].name || (parts[i].len && !parts[i].data)) return -22;
    // The part's type is written as is, so line breaks are refused; names and file names go
    // through form_quote instead.
    if (parts[i].content_type && !no_control(parts[i].content_type)) return -22;
  }
  uint8_t rb[16];
  boundary_bytes(rb);
  char boundary[64];
  int bl = 0;
  bl += snprintf(boundary, sizeof boundary, "morvek_");
  // "morvek_" and 32 hex digits make 39 characters, well within the 64 of the buffer.
  for (int i = 0; i < 16; i++) bl += snprintf(boundary + bl, sizeof boundary - (size_t)bl, "%02x", rb[i]);
  std::string bodys;
  try {
    for (int i = 0; i < count; i++) {
      const morvek_http_part_t &p = parts[i];
      // Each part is a "--" boundary line, its headers, an empty line, the data and a CR LF. That
      // last CR LF belongs to the next boundary line, not to the data.
      bodys += "--";
      bodys += boundary;
      bodys += "\r\nContent-Disposition: form-data; name=\"" + form_quote(p.name) + "\"";
      if (p.filename) bodys += "; filename=\"" + form_quote(p.filename) + "\"";
      bodys += "\r\nContent-Type: ";
      bodys += p.content_type ? p.content_type : "application/octet-stream";
      bodys += "\r\n\r\n";
      if (p.len) bodys.append((const char *)p.data, p.len);
      bodys += "\r\n";
    }
    bodys += "--";
    bodys += boundary;
    // The two trailing dashes mark the closing boundary; without them the receiver would expect
    // another part.
    bodys += "--\r\n";
  } catch (...) {
    return -12;
  }
  char ctype[128];
  // Must name the very boundary used in the body. The text is 30 characters plus the boundary's
  // 39, so it fits 128.
  snprintf(ctype, sizeof ctype, "multipart/form-data; boundary=%s", boundary);
  // bodys and ctype are locals, which works because the call sends everything before it returns.
  return morvek_http_request_full(c, "POST", path, ctype, bodys.data(), bodys.size(), extra, nullptr, nullptr, arena,
                                  out);
}

int morvek_http_debug_level(void) { return s_debug; }
