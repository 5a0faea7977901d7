// FastCGI gateway of serve: one responder request per HTTP request over a
// fresh TCP or Unix-socket connection, the CGI head turned into the HTTP
// status and headers, and the output relayed record by record. It never
// hands a script path that resolves outside its directory to the backend,
// and never passes a client's Proxy header on as HTTP_PROXY.
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <string_view>

#include "net/iov_internal.h"
#include "net/resolver.h"
#include "net/serve.h"
#include "runtime/platform/sys.h"

namespace {

// Relays one HTTP request to a FastCGI backend and its answer back to the client. The handler
// checks the script path, connects, and sends the begin record, the parameters and the whole body
// before it reads a single reply record. Reply output is gathered in a heap_buf until the blank
// line that ends the CGI head; apply_cgi_head then sets status and headers, and what follows is
// streamed on. Traffic on the connected socket goes through one backend object. Before the head is
// complete a failure becomes an error reply; later it cuts the output.
enum : uint8_t {
  FCGI_VERSION = 1,
  FCGI_BEGIN_REQUEST = 1,
  FCGI_END_REQUEST = 3,
  FCGI_PARAMS = 4,
  FCGI_STDIN = 5,
  FCGI_STDOUT = 6,
};

// Longest single poll, so a raised stop flag is noticed within about a tenth of a second.
constexpr int SLICE_MS = 100;
// Both this and STDIN_PIECE stay below 65535, the most a record's 16-bit length can state, so the
// parameters fit in one record.
constexpr size_t PARAMS_CAP = 16384;
constexpr size_t STDIN_PIECE = 32768;
constexpr size_t HEAD_START = 8192;
constexpr uint64_t DEFAULT_HEAD_MAX = 1048576;
constexpr int DEFAULT_TIMEOUT_MS = 30000;
constexpr size_t READ_BUF = 65536;
constexpr size_t HTTP_NAME_MAX = 255;

bool stopped(volatile int *flag) { return flag && __atomic_load_n(flag, __ATOMIC_RELAXED) != 0; }

// 1 ready, 0 time-out or stop, -1 poll failure.
int wait_fd(int fd, short events, int timeout_ms, volatile int *stop) {
  // Fixed once, so interrupted or sliced polls do not stretch the wait: 250 ms are polled as 100,
  // 100 and 50.
  int64_t deadline = morvek_sys_now_ms() + timeout_ms;
  for (;;) {
    if (stopped(stop)) return 0;
    int64_t left = deadline - morvek_sys_now_ms();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, left < SLICE_MS ? (int)left : SLICE_MS);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// Owns fd and closes it on every return from the handler. rbuf is borrowed arena memory; the bytes
// from rpos up to rlen are received but not yet used.
struct backend {
  int fd = -1;
  int timeout_ms;
  volatile int *stop;
  char *rbuf;  // buffered reads
  size_t rpos = 0, rlen = 0;
  ~backend() {
    if (fd >= 0) close(fd);
  }

  bool writev_all(struct iovec *iov, int n) {
    while (n > 0) {
      // Drops finished or empty pieces, so a record without content ends the loop instead of
      // sending nothing over and over.
      if (iov[0].iov_len == 0) {
        iov++;
        n--;
        continue;
      }
      struct msghdr m = {};
      m.msg_iov = iov;
      m.msg_iovlen = (size_t)n;
      ssize_t sent = sendmsg(fd, &m, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        // The time-out bounds each stall, not the whole transfer, as wait_fd starts afresh
        // whenever the socket would block.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_fd(fd, POLLOUT, timeout_ms, stop) != 1) return false;
        continue;
      }
      morvek_iov_consume(&iov, &n, (size_t)sent);
    }
    return true;
  }

  bool record(uint8_t type, const void *data, size_t len) {
    // Version, type, request id 1, length with the high byte first, no padding, one reserved byte.
    // A length of 32768 becomes 0x80 0x00; len must not exceed 65535.
    uint8_t h[8] = {FCGI_VERSION, type, 0, 1, (uint8_t)(len >> 8), (uint8_t)len, 0, 0};
    struct iovec iov[2] = {{h, 8}, {const_cast<void *>(data), len}};
    return writev_all(iov, 2);
  }

  // Exactly `len` bytes into `out` (NULL: dropped).
  bool read_exact(void *out, size_t len) {
    char *o = static_cast<char *>(out);
    while (len) {
      if (rpos == rlen) {
        ssize_t n = recv(fd, rbuf, READ_BUF, 0);
        if (n == 0) return false;
        if (n < 0) {
          if (errno == EINTR) continue;
          if ((errno != EAGAIN && errno != EWOULDBLOCK) || wait_fd(fd, POLLIN, timeout_ms, stop) != 1) return false;
          continue;
        }
        rpos = 0;
        rlen = (size_t)n;
      }
      size_t take = rlen - rpos < len ? rlen - rpos : len;
      if (o) {
        memcpy(o, rbuf + rpos, take);
        o += take;
      }
      rpos += take;
      len -= take;
    }
    return true;
  }
};

void set_timeouts(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Non-blocking connect bounded by the time-out; the socket or -1.
int connect_one(int family, int type, int proto, const struct sockaddr *addr, socklen_t len, int timeout_ms,
                volatile int *stop) {
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) return -1;
  if (connect(fd, addr, len) == 0) return fd;
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
    if (wait_fd(fd, POLLOUT, timeout_ms, stop) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      // A failed connect makes the socket writable as well, so only SO_ERROR tells success from
      // refusal.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) return fd;
    }
  }
  close(fd);
  return -1;
}

int connect_backend(const char *address, int timeout_ms, volatile int *stop) {
  int fd = -1;
  if (address[0] == '/') {
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    size_t n = strlen(address);
    if (n >= sizeof un.sun_path) return -1;
    memcpy(un.sun_path, address, n);
    fd = connect_one(AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr *>(&un), sizeof un, timeout_ms, stop);
  } else {
    std::string_view a(address);
    // The last colon splits host and port. ':9000' has an empty host and goes to the loopback
    // address.
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return -1;
    char host[128], port[16];
    std::string_view h = a.substr(0, colon), p = a.substr(colon + 1);
    if (h.size() >= sizeof host || p.empty() || p.size() >= sizeof port) return -1;
    if (h.empty())
      snprintf(host, sizeof host, "127.0.0.1");
    else
      snprintf(host, sizeof host, "%.*s", (int)h.size(), h.data());
    snprintf(port, sizeof port, "%.*s", (int)p.size(), p.data());
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (morvek_resolv_getaddrinfo(host, port, &hints, &list) != 0) return -1;
    // Tries the addresses in turn until one connects; each gets the full time-out, so several dead
    // ones add up.
    for (struct addrinfo *ai = list; ai && fd < 0 && !stopped(stop); ai = ai->ai_next)
      fd = connect_one(ai->ai_family, ai->ai_socktype, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen, timeout_ms,
                       stop);
    morvek_resolv_freeaddrinfo(list);
  }
  if (fd >= 0) set_timeouts(fd, timeout_ms);
  return fd;
}

// Name-value pairs into a fixed buffer.
struct params {
  char *buf;
  size_t len = 0;
  bool overflow = false;

  void put_len(size_t n) {
    if (n < 128) {
      buf[len++] = (char)n;
    } else {
      // Lengths from 128 up take four bytes, marked by the top bit: 300 is written as 0x80 0x00
      // 0x01 0x2C.
      buf[len++] = (char)(0x80 | ((n >> 24) & 0x7f));
      buf[len++] = (char)(n >> 16);
      buf[len++] = (char)(n >> 8);
      buf[len++] = (char)n;
    }
  }
  void add(std::string_view name, std::string_view value) {
    // Once a pair did not fit, later ones are dropped too, even if they would fit; the handler
    // checks the flag once and sends no parameters.
    if (overflow) return;
    size_t need = (name.size() < 128 ? 1 : 4) + (value.size() < 128 ? 1 : 4) + name.size() + value.size();
    // Cannot wrap, because len is at most PARAMS_CAP. A 14-byte name with a 200-byte value needs 1
    // + 4 + 14 + 200 = 219.
    if (need > PARAMS_CAP - len) {
      overflow = true;
      return;
    }
    put_len(name.size());
    put_len(value.size());
    memcpy(buf + len, name.data(), name.size());
    len += name.size();
    memcpy(buf + len, value.data(), value.size());
    len += value.size();
  }
};

// Builds a complete reply, so it returns 0 and must be called before streaming has begun.
int fail(morvek_httpd_response_t *resp, int status, const char *text) {
  morvek_httpd_set_status(resp, status);
  morvek_httpd_add_header(resp, "Content-Type", "text/plain; charset=utf-8");
  morvek_httpd_set_body(resp, text, strlen(text));
  return 0;
}

// The script path must not resolve outside the scripts' directory: resolve
// the longest leading part that exists. Missing parts (PATH_INFO, a front
// controller's virtual paths) are fine; anything else unresolvable is not.
bool script_path_contained(const char *root, const char *script) {
  char probe[MORVEK_SYS_PATH_MAX], real[MORVEK_SYS_PATH_MAX];
  size_t n = strlen(script);
  if (n >= sizeof probe) return false;
  memcpy(probe, script, n + 1);
  size_t root_len = strlen(root);
  for (;;) {
    int rc = morvek_sys_realpath(probe, real);
    if (rc == 0) break;
    // Only a missing part is cut off and tried again. A path that fails in another way is refused,
    // because where it leads is unknown.
    if (rc != -ENOENT && rc != -ENOTDIR) return false;
    char *slash = strrchr(probe, '/');
    // Stops the cutting at the root: with root '/srv/www', '/srv/www/a/b' may shrink to '/srv/www'
    // but no further.
    if (!slash || (size_t)(slash - probe) < root_len) return false;
    *slash = '\0';
  }
  // Every absolute path lies below '/', and the test after this would refuse '/srv' for having no
  // slash at position 1.
  if (root_len == 1 && root[0] == '/') return true;
  // The next character keeps '/srv/www2' from passing for '/srv/www'. root is compared as given,
  // so it must be in resolved form and without a trailing slash.
  return strncmp(real, root, root_len) == 0 && (real[root_len] == '\0' || real[root_len] == '/');
}

// Whether a request header reaches the script as HTTP_*.
bool forwarded_header(const char *name) {
  return !morvek_httpd_strcaseeq(name, "Content-Type") && !morvek_httpd_strcaseeq(name, "Content-Length") &&
         !morvek_httpd_strcaseeq(name, "Proxy");  // HTTP_PROXY would set the script's outgoing proxy
}

// End of the CGI head in `buf` (searching from `from`), the separator's
// length in *sep; npos when not yet there.
size_t head_end(std::string_view buf, size_t old_len, size_t *sep) {
  // The separator may be split between two records, so the search steps back up to three bytes
  // into the old data; rescanning it all is not needed.
  size_t at = buf.find("\r\n\r\n", old_len >= 3 ? old_len - 3 : 0);
  if (at != std::string_view::npos) {
    *sep = 4;
    return at;
  }
  at = buf.find("\n\n", old_len >= 1 ? old_len - 1 : 0);
  *sep = 2;
  return at;
}

void apply_cgi_head(std::string_view head, morvek_httpd_response_t *resp) {
  int status = 200;
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (morvek_httpd_token_eq(name.data(), name.size(), "Status")) {
      int v = 0;
      size_t i = 0;
      while (i < value.size() && i < 4 && value[i] >= '0' && value[i] <= '9') v = v * 10 + (value[i++] - '0');
      // Up to four digits are read, so '404 Not Found' gives 404 while '2000' is out of range and
      // leaves the status alone, instead of passing as 200.
      if (i > 0 && v >= 100 && v <= 599) status = v;
      continue;
    }
    // Copied to the response's arena, as the views point into a heap_buf that is freed when the
    // handler returns.
    char *n = morvek_arena_strndup(resp->arena, name.data(), name.size());
    char *val = morvek_arena_strndup(resp->arena, value.data(), value.size());
    if (n && val && strlen(n) == name.size() && strlen(val) == value.size())
      morvek_httpd_add_header(resp, n, val);  // beyond 32, or with CR or LF: dropped
  }
  morvek_httpd_set_status(resp, status);
}

struct heap_buf {
  char *p = nullptr;
  size_t len = 0, cap = 0;
  ~heap_buf() { free(p); }
  bool append(const char *d, size_t n) {
    if (len + n > cap) {
      // Doubles from 8192: 20000 bytes lead to 32768. If realloc fails the old block stays in p
      // and the destructor frees it.
      size_t c = cap ? cap : HEAD_START;
      while (c < len + n) c *= 2;
      void *g = realloc(p, c);
      if (!g) return false;
      p = static_cast<char *>(g);
      cap = c;
    }
    memcpy(p + len, d, n);
    len += n;
    return true;
  }
};

}  // namespace

int morvek_fcgi_handler(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  const morvek_fcgi_config_t *cfg = static_cast<const morvek_fcgi_config_t *>(user);
  uint64_t max_head = cfg->max_head ? cfg->max_head : DEFAULT_HEAD_MAX;
  int timeout = cfg->timeout_ms >= 1 ? cfg->timeout_ms : DEFAULT_TIMEOUT_MS;

  char *script = morvek_arena_printf(req->arena, "%s%s", cfg->docroot, req->path);
  if (!script) return fail(resp, 500, "out of memory");
  if (!script_path_contained(cfg->docroot, script)) {
    morvek_httpd_set_status(resp, 403);
    return 0;
  }

  backend be;
  be.timeout_ms = timeout;
  be.stop = req->stop;
  be.rbuf = static_cast<char *>(morvek_arena_alloc(req->arena, READ_BUF));
  char *content = static_cast<char *>(morvek_arena_alloc(req->arena, 65536));
  params pr;
  pr.buf = static_cast<char *>(morvek_arena_alloc(req->arena, PARAMS_CAP));
  if (!be.rbuf || !content || !pr.buf) return fail(resp, 500, "out of memory");

  be.fd = connect_backend(cfg->backend, timeout, req->stop);
  if (be.fd < 0) return fail(resp, 502, "FastCGI backend connection failed");

  static const uint8_t s_begin[8] = {0, 1, 0, 0, 0, 0, 0, 0};  // responder, backend closes after the request
  if (!be.record(FCGI_BEGIN_REQUEST, s_begin, sizeof s_begin)) return fail(resp, 502, "FastCGI backend error");

  char length[24];
  snprintf(length, sizeof length, "%llu", (unsigned long long)req->body_len);
  pr.add("SCRIPT_FILENAME", script);
  pr.add("SCRIPT_NAME", req->path);
  pr.add("DOCUMENT_ROOT", cfg->docroot);
  pr.add("REQUEST_METHOD", req->method);
  pr.add("QUERY_STRING", req->query ? req->query : "");
  pr.add("REQUEST_URI", req->target);
  pr.add("SERVER_PROTOCOL", req->minor_version == 1 ? "HTTP/1.1" : "HTTP/1.0");
  pr.add("GATEWAY_INTERFACE", "CGI/1.1");
  pr.add("SERVER_SOFTWARE", "morvek");
  pr.add("REMOTE_ADDR", req->peer ? req->peer : "127.0.0.1");
  const char *ctype = req->head ? morvek_httpd_request_header(req->head, "Content-Type") : nullptr;
  if (ctype) pr.add("CONTENT_TYPE", ctype);
  if (req->body_len) pr.add("CONTENT_LENGTH", length);
  for (uint64_t i = 0; req->head && i < req->head->header_count; i++) {
    const morvek_httpd_header_t &h = req->head->headers[i];
    if (!forwarded_header(h.name)) continue;
    char name[HTTP_NAME_MAX + 1];
    size_t n = (size_t)snprintf(name, sizeof name, "HTTP_%s", h.name);
    // snprintf returns the length it wanted to write, which for a long name is more than the
    // buffer holds.
    if (n > HTTP_NAME_MAX) n = HTTP_NAME_MAX;
    // Starts after 'HTTP_', so 'Accept-Language' becomes HTTP_ACCEPT_LANGUAGE.
    for (size_t k = 5; k < n; k++) {
      if (name[k] >= 'a' && name[k] <= 'z') name[k] = (char)(name[k] - 32);
      if (name[k] == '-') name[k] = '_';
    }
    pr.add(std::string_view(name, n), h.value);
  }
  if (pr.overflow) return fail(resp, 500, "FastCGI params too large");

  // An empty record ends the stream of parameters, and the later empty FCGI_STDIN ends the body,
  // even when there is none.
  bool sent = be.record(FCGI_PARAMS, pr.buf, pr.len) && be.record(FCGI_PARAMS, nullptr, 0);
  for (uint64_t off = 0; sent && off < req->body_len; off += STDIN_PIECE) {
    size_t piece = req->body_len - off < STDIN_PIECE ? (size_t)(req->body_len - off) : STDIN_PIECE;
    sent = be.record(FCGI_STDIN, req->body + off, piece);
  }
  if (!sent || !be.record(FCGI_STDIN, nullptr, 0)) return fail(resp, 502, "FastCGI backend error");

  bool head_only = strcmp(req->method, "HEAD") == 0;
  bool head_done = false, client_gone = false;
  heap_buf head;
  for (;;) {
    uint8_t h[8];
    if (!be.read_exact(h, 8)) break;
    size_t clen = ((size_t)h[4] << 8) | h[5];
    // Padding is read and dropped as well, or the next header would start at the wrong byte.
    if (!be.read_exact(content, clen) || !be.read_exact(nullptr, h[6])) break;
    if (h[1] == FCGI_END_REQUEST) {
      if (!head_done) return fail(resp, 502, "malformed CGI response (no header separator)");
      return 0;
    }
    if (h[1] != FCGI_STDOUT || clen == 0) continue;
    if (head_done) {
      // After a failed write the loop keeps reading, so the backend can finish its request.
      if (!head_only && !client_gone && morvek_httpd_write_chunk(resp, content, clen) != 0) client_gone = true;
      continue;
    }
    size_t old_len = head.len;
    if (!head.append(content, clen)) return fail(resp, 500, "out of memory");
    size_t sep = 0;
    size_t end = head_end(std::string_view(head.p, head.len), old_len, &sep);
    if (end == std::string_view::npos) {
      if (head.len > max_head) return fail(resp, 502, "CGI headers too large");
      continue;
    }
    head_done = true;
    // Status and headers must be set before the stream begins, as they go out ahead of the body.
    apply_cgi_head(std::string_view(head.p, end), resp);
    if (head_only) continue;
    if (morvek_httpd_begin_stream(resp) != 0) {
      client_gone = true;
      continue;
    }
    // The record that ends the head may already carry the start of the body.
    size_t rest = head.len - end - sep;
    if (rest && morvek_httpd_write_chunk(resp, head.p + end + sep, rest) != 0) client_gone = true;
  }
  if (!head_done) return fail(resp, 502, "FastCGI backend error");
  // The backend failed mid-way: a streamed reply is cut, not ended.
  return resp->headers_sent ? -1 : 0;
}
