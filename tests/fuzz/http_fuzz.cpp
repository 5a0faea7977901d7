// Fuzz target: the HTTP/1.1 response reader. The input is the whole server
// reply, queued on a socket pair before the request is sent, so the buffered
// and streamed paths (head, Content-Length, chunked bodies) read it as a peer
// would send it.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/http.h"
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
    morvek_http_read_head(c, h);
    free(h);
    morvek_http_close(c);
    close(peer);
  }
  morvek_arena_free(arena);
  return 0;
}
