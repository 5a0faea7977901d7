// Fuzz target: the HTTP/1.1 response reader. The input is the whole server
// reply, queued on a socket pair before the request is sent, so the buffered
// and streamed paths (head, Content-Length, chunked bodies) read it as a peer
// would send it. An accepted head is checked against the head rules: status
// digits, interim heads, line shapes and agreeing lengths.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/http.h"
#include "net/pool.h"
#include "net/transport.h"
#include "runtime/core/arena.h"

namespace {

morvek_http_conn_t *conn_over(const uint8_t *data, size_t size, int *peer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  int big = 4 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += (size_t)n;
  }
  shutdown(sv[1], SHUT_WR);
  morvek_transport_t *t = morvek_tls_plain_transport(sv[0], nullptr);
  morvek_http_conn_t *c = (morvek_http_conn_t *)calloc(1, sizeof *c);
  c->transport = t;
  c->keep_alive = 1;
  c->fd = sv[0];
  c->port = 80;
  strcpy(c->host, "127.0.0.1");
  c->timeout_ms = 2000;
  *peer = sv[1];
  return c;
}

int sink(const void *, size_t len, void *user) {
  if (len > 4096) __builtin_trap();
  *(size_t *)user += len;
  return 0;
}

bool has_line_break(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// Parses a Content-Length value the way the reader does: digits only, else -1.
long long length_of(const std::string &v) {
  size_t i = v.find_first_not_of(' ');
  if (i == std::string::npos) return -1;
  long long n = 0;
  for (; i < v.size(); i++) {
    if (v[i] < '0' || v[i] > '9' || n > (INT64_MAX - 9) / 10) return -1;
    n = n * 10 + (v[i] - '0');
  }
  return n;
}

// What an accepted head must satisfy: a final status of three digits, no
// line break or leading blank in anything kept, and, in the input itself,
// status lines of the strict shape, no bare CR or LF and no folded line
// before the end of the head, at most 8 interim heads, and Content-Length
// headers that agree.
void check_head(const morvek_http_head_t *h, const uint8_t *data, size_t size) {
  if (h->status < 100 || h->status > 599 || (h->status < 200 && h->status != 101)) __builtin_trap();
  if (has_line_break(h->content_type) || has_line_break(h->etag) || has_line_break(h->last_modified))
    __builtin_trap();
  for (int i = 0; i < h->count; i++) {
    if (has_line_break(h->names[i]) || has_line_break(h->values[i])) __builtin_trap();
    if (h->names[i][0] == ' ' || h->names[i][0] == '\t') __builtin_trap();
  }
  std::string in((const char *)data, size);
  size_t pos = 0;
  int interim = 0;
  while (true) {
    // One head: lines up to an empty line (or the end of the input).
    size_t end = in.find("\r\n\r\n", pos);
    std::string head = in.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::vector<std::string> lines;
    for (size_t a = 0;;) {
      size_t b = head.find("\r\n", a);
      lines.push_back(head.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
      a = b + 2;
    }
    const std::string &st = lines[0];
    if (st.compare(0, 5, "HTTP/") != 0) __builtin_trap();
    size_t sp = st.find(' ');
    if (sp == std::string::npos || sp + 4 > st.size() + 0 || !isdigit((unsigned char)st[sp + 1]) ||
        !isdigit((unsigned char)st[sp + 2]) || !isdigit((unsigned char)st[sp + 3]) ||
        (sp + 4 < st.size() && st[sp + 4] != ' '))
      __builtin_trap();
    int status = atoi(st.c_str() + sp + 1);
    long long first_len = -2;
    for (size_t i = 0; i < lines.size(); i++) {
      const std::string &l = lines[i];
      if (l.find_first_of("\r\n") != std::string::npos) __builtin_trap();
      if (i > 0 && !l.empty() && (l[0] == ' ' || l[0] == '\t')) __builtin_trap();
      bool final_head = status >= 200 || status == 101;
      if (final_head && i > 0 && l.size() >= 15 && l.size() < 1023 &&
          strncasecmp(l.c_str(), "Content-Length:", 15) == 0) {
        long long v = length_of(l.substr(15));
        if (first_len != -2 && v != first_len) __builtin_trap();
        first_len = v;
      }
    }
    if (status >= 200 || status == 101 || end == std::string::npos) break;
    if (++interim > 8) __builtin_trap();
    pos = end + 4;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  int peer = -1;
  morvek_http_conn_t *c = conn_over(data, size, &peer);
  if (!c) return 0;
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_http_response_t r;
  memset(&r, 0, sizeof r);
  int rc = morvek_http_get(c, "/", nullptr, arena, &r);
  if ((rc == 0 || rc == MORVEK_HTTP_ERR_STATUS) && r.body && r.body[r.body_len] != '\0') __builtin_trap();
  for (int i = 0; rc == 0 && i < r.header_count; i++) morvek_http_response_header(&r, r.header_names[i]);
  morvek_http_close(c);
  close(peer);

  c = conn_over(data, size, &peer);
  if (c) {
    int status = 0;
    int64_t clen = 0;
    size_t total = 0;
    morvek_http_get_stream(c, "/", nullptr, &status, &clen, sink, &total);
    morvek_http_close(c);
    close(peer);
  }
  c = conn_over(data, size, &peer);
  if (c) {
    // Streamed POST: a non-2xx reply's first bytes land in a small buffer.
    int status = 0, retry = 0;
    size_t total = 0;
    char errbuf[17];
    morvek_http_post_stream(c, "/v1/x", "application/json", "{}", 2, nullptr, nullptr, nullptr, &status, errbuf,
                            sizeof errbuf, &retry, sink, &total);
    morvek_http_close(c);
    close(peer);
  }
  c = conn_over(data, size, &peer);
  if (c) {
    morvek_http_head_t *h = (morvek_http_head_t *)malloc(sizeof *h);
    if (morvek_http_read_head(c, h) == 0) check_head(h, data, size);
    free(h);
    morvek_http_close(c);
    close(peer);
  }
  morvek_arena_free(arena);
  return 0;
}
