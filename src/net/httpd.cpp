// The embedded HTTP/1.1 server: worker threads that share one non-blocking
// listening socket, serve one connection at a time each, read heads with the
// strict parser and hand each request to one handler. Every wait is sliced
// (200 ms) so a stop takes effect quickly; bytes after one request are never
// taken as the next (no pipelining).
#include "net/httpd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string_view>

#include "net/iov_internal.h"
#include "net/resolver.h"
#include "net/transport.h"
#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"

// Accepts connections and turns each one into a sequence of handler calls. A server is created,
// told to listen, and run; run starts the workers and blocks in joining them, while stop may come
// from another thread. The workers share the listening socket, the configuration and the stop
// flag, and each keeps its connection, read buffer and arena to itself. For a request, control
// passes from the head parser through body reading and path checks to the handler, whose response
// is either sent whole afterwards or streamed by the handler itself. What a request allocates in
// the arena lives until the reset that precedes the next one.
struct morvek_httpd_t {
  // The string pointers in here point at the copies below, not at the caller's texts.
  morvek_httpd_config_t cfg;
  char *host;
  char *cert;
  char *key;
  morvek_httpd_handler_fn handler;
  void *user_data;
  int listen_fd;
  unsigned port;
  morvek_tls_server_ctx_t *tls;
  char err[256];
  // Accessed with atomic operations from several threads. Nothing in this code clears it, so a
  // later run on a stopped server ends at once.
  volatile int stop;
  morvek_thread_t *tids;
  int nthreads;
  // 1 while some thread is inside morvek_httpd_run; morvek_httpd_free waits for it to drop to 0
  // before releasing memory.
  int running;
};

namespace {

// The head limit includes the NUL that snprintf writes, so a formatted response head has at most
// 8191 bytes.
enum { SLICE_MS = 200, RESPONSE_HEAD_MAX = 8192 };

// The text is inline (no pointers), so the table needs no relocation at
// start-up.
struct status_text {
  int status;
  char text[40];
};
const status_text s_status_texts[] = {
    {200, "OK"},
    {204, "No Content"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};

// Relaxed order is enough because the flag publishes no other data; a worker just has to see it
// eventually.
bool stopped(volatile int *flag) { return __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

// Callback form of the stop test for the TLS functions, which take a function and a void pointer;
// the pointer is the stop flag itself.
int cancel_on_stop(void *arg) { return stopped(static_cast<volatile int *>(arg)) ? 1 : 0; }

// Splits milliseconds into seconds and microseconds: 200 becomes {0, 200000}, 1500 becomes {1,
// 500000}.
void set_timeo(int fd, int opt, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Bytes read, 0 at the end, -110 time-out, -4 stopped, or a negated errno.
// A plain socket blocks in receive time-out slices of at most 200 ms, so a
// read costs one call and the stop flag is still seen in time.
ssize_t conn_read(morvek_httpd_conn_t *c, void *buf, size_t len, int timeout_ms, volatile int *stop) {
  if (c->tls) return morvek_tls_server_read(c->tls, buf, len, timeout_ms, cancel_on_stop, (void *)stop);
  // The deadline belongs to this one call, so a peer that keeps sending gets the full time-out
  // again for the next read. A negative time-out waits without a deadline.
  int64_t deadline = timeout_ms >= 0 ? morvek_sys_now_ms() + timeout_ms : -1;
  for (;;) {
    if (stopped(stop)) return -4;
    int slice = SLICE_MS;
    if (deadline >= 0) {
      int64_t left = deadline - morvek_sys_now_ms();
      // This test also keeps a zero out of SO_RCVTIMEO, where zero means to block without limit.
      if (left <= 0) return -110;
      // With 500 ms allowed and no data, the slices are about 200, 200 and 100 ms.
      if (left < slice) slice = (int)left;
    }
    // The socket remembers its time-out, so the system call is made just when the slice differs
    // from the one in force.
    if (slice != c->recv_slice_ms) {
      set_timeo(c->fd, SO_RCVTIMEO, slice);
      c->recv_slice_ms = slice;
    }
    ssize_t n = recv(c->fd, buf, len, 0);
    if (n >= 0) return n;
    // EAGAIN here means the slice ran out, not that the read failed; the loop then checks the stop
    // flag and the deadline again.
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
  }
}

// Writes every byte of the pieces: 0, or -1. A plain socket blocks in send
// time-out slices; a slow reader holds the worker until it reads or the
// server stops.
int conn_writev(morvek_httpd_conn_t *c, struct iovec *iov, int n, volatile int *stop) {
  // TLS writes go piece by piece; empty pieces are skipped, such as the body of a HEAD reply.
  if (c->tls) {
    for (int i = 0; i < n; i++)
      if (iov[i].iov_len &&
          morvek_tls_server_write(c->tls, iov[i].iov_base, iov[i].iov_len, cancel_on_stop, (void *)stop) < 0)
        return -1;
    return 0;
  }
  while (n > 0) {
    // Dropping empty pieces first means that sendmsg is not called with nothing left to send,
    // which would return 0 and make no progress.
    if (iov[0].iov_len == 0) {
      iov++;
      n--;
      continue;
    }
    struct msghdr m = {};
    m.msg_iov = iov;
    m.msg_iovlen = (size_t)n;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default end the whole process.
    ssize_t sent = sendmsg(c->fd, &m, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (stopped(stop)) return -1;
      continue;
    }
    // A send may take part of the data, so the array is advanced by the count sent and the rest
    // goes in the next round. The caller's iovec entries are therefore not reusable afterwards.
    morvek_iov_consume(&iov, &n, (size_t)sent);
  }
  return 0;
}

int conn_write(morvek_httpd_conn_t *c, const void *data, size_t len, volatile int *stop) {
  struct iovec iov = {const_cast<void *>(data), len};
  return conn_writev(c, &iov, 1, stop);
}

// Resetting both members makes a second call do nothing, so a descriptor number that was reused
// meanwhile is not closed by mistake.
void conn_close(morvek_httpd_conn_t *c) {
  if (c->tls) {
    morvek_tls_server_close(c->tls);  // closes the socket too
  } else if (c->fd >= 0) {
    close(c->fd);
  }
  c->tls = nullptr;
  c->fd = -1;
}

// Reply without a body for requests that do not reach the handler. It announces the close, so the
// caller must return right after it; the write result is ignored because the connection ends
// either way.
void send_bare(morvek_httpd_conn_t *c, int status, volatile int *stop) {
  char head[256];
  int n = snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                   morvek_httpd_status_text(status));
  conn_write(c, head, (size_t)n, stop);
}

// These headers are written by the server from the body length and the keep-alive decision. A
// handler's own version is skipped without an error, since two versions could contradict each
// other.
bool is_framing_header(const char *name) {
  return morvek_httpd_strcaseeq(name, "Content-Length") || morvek_httpd_strcaseeq(name, "Connection") ||
         morvek_httpd_strcaseeq(name, "Transfer-Encoding");
}

// Status line and the handler's headers; the length, or -1 on overflow.
int format_head_start(const morvek_httpd_response_t *r, char *buf, size_t cap) {
  size_t used = 0;
  auto put = [&](int n) {
    // snprintf returns the length it wanted to write, so a result equal to the space left already
    // means a cut text: the NUL needs a byte too.
    if (n < 0 || (size_t)n >= cap - used) return false;
    used += (size_t)n;
    return true;
  };
  if (!put(snprintf(buf, cap, "HTTP/1.1 %d %s\r\n", r->status, morvek_httpd_status_text(r->status)))) return -1;
  for (int i = 0; i < r->header_count; i++) {
    if (is_framing_header(r->header_names[i])) continue;
    if (!put(snprintf(buf + used, cap - used, "%s: %s\r\n", r->header_names[i], r->header_values[i]))) return -1;
  }
  return (int)used;
}

// The whole response with its Content-Length: 0 when sent, else -1.
int send_whole(morvek_httpd_response_t *r, bool head_only, bool kept) {
  char head[RESPONSE_HEAD_MAX];
  int n = format_head_start(r, head, sizeof head);
  if (n < 0) return -1;
  // A missing body counts as length 0 whatever body_len says.
  size_t body_len = r->body ? (size_t)r->body_len : 0;
  int m = snprintf(head + n, sizeof head - (size_t)n, "Content-Length: %zu\r\nConnection: %s\r\n\r\n", body_len,
                   kept ? "keep-alive" : "close");
  if (m < 0 || (size_t)m >= sizeof head - (size_t)n) return -1;
  // For HEAD the Content-Length still gives the size of the body, but the body piece is empty and
  // nothing follows the head.
  struct iovec iov[2] = {{head, (size_t)(n + m)}, {const_cast<void *>(r->body), head_only ? 0 : body_len}};
  return conn_writev(r->conn, iov, 2, r->stop);
}

// The path may not climb out of the root in any spelling the decoder yields.
bool path_acceptable(std::string_view path, std::string_view target) {
  if (path.empty() || path[0] != '/') return false;
  // Runs on the decoded path, so "/a/%2e%2e/b" arrives as "/a/../b" and is refused, while "/a..b"
  // passes because its dots do not form a whole segment.
  if (path.find("/../") != std::string_view::npos || path == "/.." || path.ends_with("/..")) return false;
  // A decoded NUL would end the path text early and hide what follows it from the checks above, so
  // the raw target is searched instead, query included.
  return target.find("%00") == std::string_view::npos;
}

// Everything one worker holds for one connection; it lives on the stack of serve_connection.
struct conn_state {
  morvek_httpd_t *srv;
  morvek_httpd_conn_t conn;
  // Stays empty for an address family other than IPv4 and IPv6; the request then carries a NULL
  // peer.
  char peer[46];
  // Receives the request head and whatever part of the body comes with it; reused for each request
  // on the connection.
  char *buf;
  size_t cap;
  morvek_arena_t *arena;
};

// Serves requests until the connection is done with.
void serve_requests(conn_state *cs) {
  morvek_httpd_t *srv = cs->srv;
  const morvek_httpd_config_t &cfg = srv->cfg;
  volatile int *stop = &srv->stop;
  for (int number = 1;; number++) {
    morvek_httpd_head_t head;
    size_t got = 0;
    for (;;) {
      // Waiting for the first byte of a later request is idle time and uses the keep-alive limit;
      // once a byte is there, or on a new connection, the request limit applies.
      int timeout = got ? cfg.request_timeout_ms : number == 1 ? cfg.request_timeout_ms : cfg.keepalive_timeout_ms;
      ssize_t n = conn_read(&cs->conn, cs->buf + got, cs->cap - got, timeout, stop);
      // A client that stalls in the middle of a head gets a 408; an idle connection that times out
      // is closed without a reply.
      if (n == -110 && got) {
        send_bare(&cs->conn, 408, stop);
        return;
      }
      if (n <= 0) return;
      got += (size_t)n;
      // Each read parses again from the start of the buffer. An incomplete head allocates nothing
      // in the arena, so the repeats cost scanning time but no memory.
      int pr = morvek_httpd_parse_head(cs->buf, got, cs->arena, &cfg.head_limits, &head);
      if (pr == MORVEK_HTTPD_HEAD_REFUSED) {
        send_bare(&cs->conn, head.error_status, stop);
        return;
      }
      if (pr == MORVEK_HTTPD_HEAD_COMPLETE) break;
      // A full buffer must not reach another read: a zero-length recv returns 0, which would look
      // like the client closing.
      if (got >= cs->cap) {
        send_bare(&cs->conn, 431, stop);
        return;
      }
    }
    // Chunked request bodies are not decoded here, so the request is refused before its body is
    // read.
    if (head.chunked) {
      send_bare(&cs->conn, 501, stop);
      return;
    }
    // Must come before the allocation, whose size the client chooses; a length equal to the limit
    // is accepted.
    if (head.content_length > cfg.max_body) {
      send_bare(&cs->conn, 413, stop);
      return;
    }
    char *body = nullptr;
    if (head.content_length) {
      // Exactly content_length bytes with no NUL at the end, so handlers must go by body_len.
      body = static_cast<char *>(morvek_arena_alloc(cs->arena, (size_t)head.content_length));
      if (!body) {
        send_bare(&cs->conn, 500, stop);
        return;
      }
      // Part of the body may have come with the head. With 500 bytes read, a 420-byte head and a
      // Content-Length of 200, 80 bytes are copied and 120 are still to be read.
      size_t have = got - (size_t)head.head_length;
      if (have > head.content_length) have = (size_t)head.content_length;  // pipelined bytes are dropped
      memcpy(body, cs->buf + head.head_length, have);
      while (have < head.content_length) {
        ssize_t n = conn_read(&cs->conn, body + have, (size_t)head.content_length - have, cfg.request_timeout_ms,
                              stop);
        if (n <= 0) return;
        have += (size_t)n;
      }
    }

    std::string_view target(head.target);
    size_t q = target.find('?');
    // Only the part before "?" is decoded, so an escaped "%3F" stays in the path and does not
    // start a query.
    char *path = morvek_httpd_percent_decode(cs->arena, head.target, q == std::string_view::npos ? target.size() : q);
    if (!path) {
      send_bare(&cs->conn, 500, stop);
      return;
    }
    if (!path_acceptable(path, target)) {
      send_bare(&cs->conn, 400, stop);
      return;
    }

    bool kept = cfg.keepalive_timeout_ms > 0 && !stopped(stop);
    if (kept) {
      const char *connection = morvek_httpd_request_header(&head, "Connection");
      // HTTP/1.1 connections persist unless the client says "close"; HTTP/1.0 ones end unless it
      // asks for "keep-alive".
      if (head.minor_version == 1)
        kept = !(connection && morvek_httpd_token_list_has(connection, "close"));
      else
        kept = connection && morvek_httpd_token_list_has(connection, "keep-alive");
    }
    // Requests count from 1, so with a limit of 2 the second response announces the close.
    if (cfg.max_requests_per_conn > 0 && number >= cfg.max_requests_per_conn) kept = false;

    morvek_httpd_request_t req = {};
    req.method = head.method;
    req.path = path;
    // For "/a?x=1" q is 2 and the query is "x=1"; "/a?" gives an empty text rather than NULL.
    req.query = q == std::string_view::npos ? nullptr : head.target + q + 1;
    req.target = head.target;
    req.minor_version = head.minor_version;
    req.body = body;
    req.body_len = head.content_length;
    req.head = &head;
    req.peer = cs->peer[0] ? cs->peer : nullptr;
    req.arena = cs->arena;
    req.stop = stop;

    morvek_httpd_response_t resp = {};
    resp.arena = cs->arena;
    resp.status = 200;
    resp.conn = &cs->conn;
    resp.stop = stop;
    // On a kept connection a streamed body needs chunks to mark its end; otherwise closing the
    // connection marks it.
    resp.chunked = kept ? 1 : 0;

    int rc = srv->handler(&req, &resp, srv->user_data);
    if (resp.headers_sent) {
      // A handler that failed mid-stream must not look complete to the client.
      if (rc < 0 || !kept) return;
      // The zero-size chunk ends the streamed body. This point is reached just on a kept
      // connection, where the stream was chunked.
      if (conn_write(&cs->conn, "0\r\n\r\n", 5, stop) != 0) return;
    } else {
      // Nothing has been sent yet, so the handler's partial response can be discarded and replaced
      // by an empty 500.
      if (rc < 0) {
        resp.status = 500;
        resp.header_count = 0;
        resp.body = nullptr;
        resp.body_len = 0;
        resp.body_set = 0;
      }
      bool head_only = morvek_httpd_strcaseeq(head.method, "HEAD");
      if (send_whole(&resp, head_only, kept) != 0 || !kept) return;
    }
    // Must follow the send: header texts, and often the body, live in the arena until then.
    morvek_arena_reset(cs->arena);
  }
}

// Takes ownership of fd, which is closed on every way out.
void serve_connection(morvek_httpd_t *srv, int fd, const struct sockaddr_storage *ss) {
  conn_state cs = {};
  cs.srv = srv;
  cs.conn.fd = fd;
  if (ss->ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(ss)->sin_addr, cs.peer, sizeof cs.peer);
  else if (ss->ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(ss)->sin6_addr, cs.peer, sizeof cs.peer);
  int one = 1;
  // Turns off Nagle's algorithm, so small writes such as stream chunks are not held back while
  // earlier data awaits acknowledgement.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  set_timeo(fd, SO_SNDTIMEO, SLICE_MS);
  set_timeo(fd, SO_RCVTIMEO, SLICE_MS);
  // Must match the time-out set just above, because conn_read skips setsockopt when the two agree.
  cs.conn.recv_slice_ms = SLICE_MS;
  if (srv->tls) {
    cs.conn.tls = morvek_tls_accept(srv->tls, fd, srv->cfg.request_timeout_ms, cancel_on_stop, (void *)&srv->stop);
    // Closing here again could hit a descriptor that another thread has just been given under the
    // same number.
    if (!cs.conn.tls) return;  // the socket is closed
  }
  cs.cap = (size_t)srv->cfg.head_limits.max_head_bytes;
  cs.buf = static_cast<char *>(malloc(cs.cap));
  cs.arena = morvek_arena_new(0);
  if (cs.buf && cs.arena) serve_requests(&cs);
  free(cs.buf);
  morvek_arena_free(cs.arena);
  conn_close(&cs.conn);
}

bool transient_accept_failure(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Waits for a connection, serves it to its end, and waits again. A kept connection therefore
// occupies the worker, and the thread count limits how many connections are served at once.
void *worker_main(void *arg) {
  morvek_httpd_t *srv = static_cast<morvek_httpd_t *>(arg);
  while (!stopped(&srv->stop)) {
    struct pollfd p = {srv->listen_fd, POLLIN, 0};
    int rc = poll(&p, 1, SLICE_MS);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    struct sockaddr_storage ss = {};
    socklen_t sl = sizeof ss;
    // Several workers may wake for one connection; the first takes it and the others get EAGAIN.
    // Without SOCK_NONBLOCK the new socket blocks, which the send and receive time-outs rely on.
    int fd = accept4(srv->listen_fd, reinterpret_cast<sockaddr *>(&ss), &sl, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // Out of descriptors or memory for a moment: wait a slice rather than
      // lose the worker (the pending connection would wake every poll).
      if (transient_accept_failure(errno)) {
        poll(nullptr, 0, SLICE_MS);
        continue;
      }
      break;
    }
    serve_connection(srv, fd, &ss);
  }
  return nullptr;
}

// Sets the flag on failure but does not clear it, so one flag can cover several copies and be
// tested once at the end.
char *dup_or_null(const char *s, bool *failed) {
  if (!s) return nullptr;
  char *d = strdup(s);
  if (!d) *failed = true;
  return d;
}

}  // namespace

const char *morvek_httpd_status_text(int status) {
  for (const status_text &s : s_status_texts)
    if (s.status == status) return s.text;
  return "Status";
}

// The keep-alive time-out stays 0, so by default each connection serves one request.
void morvek_httpd_config_init(morvek_httpd_config_t *config) {
  if (!config) return;
  memset(config, 0, sizeof *config);
  config->host = "127.0.0.1";
  config->threads = 4;
  config->backlog = 128;
  config->request_timeout_ms = 15000;
  config->max_body = 1048576;
  morvek_httpd_head_limits_default(&config->head_limits);
}

morvek_httpd_t *morvek_httpd_new(const morvek_httpd_config_t *config, morvek_httpd_handler_fn handler,
                                 void *user_data) {
  if (!handler) return nullptr;
  morvek_httpd_t *s = static_cast<morvek_httpd_t *>(calloc(1, sizeof *s));
  if (!s) return nullptr;
  if (config)
    s->cfg = *config;
  else
    morvek_httpd_config_init(&s->cfg);
  morvek_httpd_config_t &c = s->cfg;
  // Fills in defaults for fields left at zero. The port, keep-alive time-out and request limit are
  // left alone, because zero has a meaning of its own there.
  if (c.threads <= 0) c.threads = 4;
  if (c.backlog <= 0) c.backlog = 128;
  if (c.request_timeout_ms <= 0) c.request_timeout_ms = 15000;
  if (c.max_body == 0) c.max_body = 1048576;
  if (c.head_limits.max_head_bytes == 0) c.head_limits.max_head_bytes = MORVEK_HTTPD_HEAD_MAX_BYTES;
  if (c.head_limits.max_headers == 0) c.head_limits.max_headers = MORVEK_HTTPD_HEAD_MAX_HEADERS;
  bool failed = false;
  s->host = dup_or_null(c.host ? c.host : "127.0.0.1", &failed);
  if (c.cert_file && c.key_file) {
    s->cert = dup_or_null(c.cert_file, &failed);
    s->key = dup_or_null(c.key_file, &failed);
  }
  // From here the configuration no longer depends on the caller's strings. A certificate without a
  // key, or the reverse, ends up as two NULLs and gives plain HTTP.
  c.host = s->host;
  c.cert_file = s->cert;
  c.key_file = s->key;
  s->handler = handler;
  s->user_data = user_data;
  // calloc left 0, which is a valid descriptor; without -1 the cleanup below would close it.
  s->listen_fd = -1;
  if (failed) {
    morvek_httpd_free(s);
    return nullptr;
  }
  return s;
}

int morvek_httpd_listen(morvek_httpd_t *s) {
  if (!s) return MORVEK_HTTPD_EINVAL;
  s->err[0] = '\0';
  // The context is kept if listening fails later, so another attempt does not load the files
  // again.
  if (s->cert && s->key && !s->tls) {
    s->tls = morvek_tls_server_ctx(s->cert, s->key, s->err, sizeof s->err);
    if (!s->tls) return MORVEK_HTTPD_EINVAL;
  }
  char port[16];
  snprintf(port, sizeof port, "%u", (unsigned)s->cfg.port);
  struct addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (morvek_resolv_getaddrinfo(s->host, port, &hints, &list) != 0) return MORVEK_HTTPD_ERESOLVE;
  // Returned when the address list is empty; each failed address replaces it with its own errno.
  int last = MORVEK_HTTPD_ENOADDR;
  for (struct addrinfo *a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = -errno;
      continue;
    }
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, s->cfg.backlog) != 0) {
      // errno is saved before close, which may change it.
      last = -errno;
      close(fd);
      continue;
    }
    struct sockaddr_storage ss = {};
    socklen_t sl = sizeof ss;
    // With port 0 the system picks one, so the real number is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &sl);
    if (ss.ss_family == AF_INET)
      s->port = ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    else if (ss.ss_family == AF_INET6)
      s->port = ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    int fl = fcntl(fd, F_GETFL);
    // A connection seen by poll may be gone when accept runs; on a blocking socket that worker
    // would then hang without seeing the stop flag.
    fcntl(fd, F_SETFL, (fl < 0 ? 0 : fl) | O_NONBLOCK);
    s->listen_fd = fd;
    last = 0;
    break;
  }
  morvek_resolv_freeaddrinfo(list);
  return last;
}

int morvek_httpd_run(morvek_httpd_t *s) {
  if (!s || s->listen_fd < 0) return MORVEK_HTTPD_EINVAL;
  s->tids = static_cast<morvek_thread_t *>(calloc((size_t)s->cfg.threads, sizeof *s->tids));
  if (!s->tids) return MORVEK_HTTPD_ENOMEM;
  // Set before any worker starts, so a free from another thread waits for the workers to be
  // joined.
  __atomic_store_n(&s->running, 1, __ATOMIC_RELEASE);
  // Workers inherit a mask without the terminal's signals, so Ctrl-C and
  // SIGTERM reach the thread that watches for them.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGWINCH, SIGTSTP, SIGCONT}) sigaddset(&block, sig);
  morvek_thread_sigmask(SIG_BLOCK, &block, &old);
  int started = 0;
  // Fewer threads than configured is not an error: the server runs with those that started, and
  // fails when there are none.
  for (; started < s->cfg.threads; started++)
    if (morvek_thread_create(&s->tids[started], 0, worker_main, s) != 0) break;
  morvek_thread_sigmask(SIG_SETMASK, &old, nullptr);
  s->nthreads = started;
  int rc = 0;
  if (started == 0) rc = MORVEK_HTTPD_EAGAIN;
  for (int i = 0; i < started; i++) morvek_thread_join(s->tids[i], nullptr);
  free(s->tids);
  s->tids = nullptr;
  s->nthreads = 0;
  __atomic_store_n(&s->running, 0, __ATOMIC_RELEASE);  // the last touch of the server
  return rc;
}

void morvek_httpd_stop(morvek_httpd_t *s) {
  // One atomic write without a lock; the workers find it at their next check, so the call does not
  // wait for them.
  if (s) __atomic_exchange_n(&s->stop, 1, __ATOMIC_SEQ_CST);
}

unsigned morvek_httpd_port(const morvek_httpd_t *s) { return s ? s->port : 0; }

const char *morvek_httpd_error_text(const morvek_httpd_t *s) { return s && s->err[0] ? s->err : nullptr; }

void morvek_httpd_free(morvek_httpd_t *s) {
  if (!s) return;
  if (__atomic_load_n(&s->running, __ATOMIC_ACQUIRE)) {
    // The thread inside morvek_httpd_run joins the workers; wait for it.
    morvek_httpd_stop(s);
    while (__atomic_load_n(&s->running, __ATOMIC_ACQUIRE)) poll(nullptr, 0, 10);
  }
  if (s->listen_fd >= 0) close(s->listen_fd);
  morvek_tls_server_ctx_free(s->tls);
  free(s->host);
  free(s->cert);
  free(s->key);
  free(s);
}

int morvek_httpd_set_status(morvek_httpd_response_t *r, int status) {
  if (!r) return MORVEK_HTTPD_EINVAL;
  if (r->headers_sent) return MORVEK_HTTPD_ESTARTED;
  r->status = status;
  return 0;
}

int morvek_httpd_add_header(morvek_httpd_response_t *r, const char *name, const char *value) {
  if (!r || !name || !value) return MORVEK_HTTPD_EINVAL;
  if (r->headers_sent) return MORVEK_HTTPD_ESTARTED;
  if (r->header_count >= MORVEK_HTTPD_MAX_HEADERS) return MORVEK_HTTPD_ETOOMANY;
  // A CR or LF would end the line early and let the rest of the text appear as further headers.
  if (strpbrk(name, "\r\n") || strpbrk(value, "\r\n")) return MORVEK_HTTPD_EINVAL;
  char *n = morvek_arena_strdup(r->arena, name);
  char *v = morvek_arena_strdup(r->arena, value);
  if (!n || !v) return MORVEK_HTTPD_ENOMEM;
  r->header_names[r->header_count] = n;
  r->header_values[r->header_count] = v;
  // Counted last, so a failed copy leaves the response as it was.
  r->header_count++;
  return 0;
}

int morvek_httpd_set_body(morvek_httpd_response_t *r, const void *data, size_t len) {
  if (!r) return MORVEK_HTTPD_EINVAL;
  if (r->headers_sent) return MORVEK_HTTPD_ESTARTED;
  // Just the pointer is kept, so the data must stay valid until the worker sends it after the
  // handler returns.
  r->body = data;
  r->body_len = data ? len : 0;
  r->body_set = 1;
  return 0;
}

int morvek_httpd_begin_stream(morvek_httpd_response_t *r) {
  if (!r) return MORVEK_HTTPD_EINVAL;
  if (r->headers_sent) return MORVEK_HTTPD_ESTARTED;
  char head[RESPONSE_HEAD_MAX];
  int n = format_head_start(r, head, sizeof head);
  // Fails before headers_sent is set, so the worker can still answer with a 500.
  if (n < 0) return -1;
  const char *tail = r->chunked ? "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"
                                : "Connection: close\r\n\r\n";
  size_t tl = strlen(tail);
  if ((size_t)n + tl >= sizeof head) return -1;
  memcpy(head + n, tail, tl);
  r->headers_sent = 1;  // even a failed send has begun the reply
  return conn_write(r->conn, head, (size_t)n + tl, r->stop) == 0 ? 0 : -1;
}

int morvek_httpd_write_chunk(morvek_httpd_response_t *r, const void *data, size_t len) {
  if (!r || !r->headers_sent) return MORVEK_HTTPD_EINVAL;
  // A chunk of size zero is the end mark of a chunked body, so an empty write must not produce
  // one.
  if (len == 0) return 0;
  if (!r->chunked) return conn_write(r->conn, data, len, r->stop) == 0 ? 0 : -1;
  char size[24];
  // The size line is hexadecimal: 300 bytes are announced as "12c".
  int n = snprintf(size, sizeof size, "%zx\r\n", len);
  struct iovec iov[3] = {{size, (size_t)n}, {const_cast<void *>(data), len}, {const_cast<char *>("\r\n"), 2}};
  return conn_writev(r->conn, iov, 3, r->stop) == 0 ? 0 : -1;
}
