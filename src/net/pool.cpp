// Connect and the keep-alive connection pool (see http.h).
// Must never hold a pool lock while connecting, never hand out an idle
// connection the server has closed or written to, and never resolve names
// through anything but the program's own resolver.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "net/http.h"
#include "net/pool.h"
#include "net/resolver.h"
#include "runtime/platform/sys.h"
#include "runtime/platform/sys_resolve.h"
#include "runtime/term/term.h"
#include "runtime/core/thread.h"


namespace {

// Opening a connection resolves the host, tries its addresses in turn, sets the socket options and
// wraps the descriptor in a plain or TLS transport owned by a new connection object. The pool sits
// on top of that: an entry stands for one combination of host, port, TLS and insecure, and lists
// the connections it tracks, idle or in use. Acquire takes an idle one that passes the reuse test
// or connects a new one; release makes it idle again or closes it. Where both locks are held, the
// pool mutex is taken before the entry mutex, and new code must keep that order.
void fill_info(morvek_http_error_info_t *info, int kind, int timeout_ms, int elapsed, const char *host,
               uint16_t port) {
  if (!info) return;
  info->kind = kind;
  info->timeout_ms = timeout_ms;
  // The clock is read after the deadline has passed, so the raw figure can overshoot: 3004 ms
  // against a limit of 3000 is reported as 3000.
  info->elapsed_ms = elapsed > timeout_ms ? timeout_ms : elapsed;
  info->host = host;
  info->port = port;
}

// Non-blocking connect to one address. 0 connected, 1 try the next address,
// or -1117 / -1112 which end the whole connect.
int connect_one(const struct addrinfo *ai, int timeout_ms, morvek_http_poll_fn poll_cb, const char *host,
                uint16_t port, morvek_http_error_info_t *info, int *fd_out) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return 1;
  // The original flags are kept so that the socket can go back to blocking mode after the connect;
  // the receive and send time-outs set later have no effect on a non-blocking socket.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    close(fd);
    return 1;
  }
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    fcntl(fd, F_SETFL, flags);
    *fd_out = fd;
    return 0;
  }
  if (errno != EINPROGRESS) {
    close(fd);
    return 1;
  }
  // The budget is counted afresh for this address. If an earlier address was refused after 2000 of
  // 5000 ms, this one still gets the full 5000.
  int64_t start = morvek_sys_now_ms(), deadline = start + timeout_ms;
  while (true) {
    if (morvek_intr_check()) {
      close(fd);
      return MORVEK_HTTP_ERR_CANCELLED;
    }
    int64_t left = deadline - morvek_sys_now_ms();
    if (left < 1) {
      fill_info(info, MORVEK_HTTP_TMO_CONNECT, timeout_ms, (int)(morvek_sys_now_ms() - start), host, port);
      close(fd);
      return MORVEK_HTTP_ERR_CONNECT_TIMEOUT;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    // Short slices keep the interrupt check and the callback running during a long wait. With 250
    // ms left and no event, the waits are about 100, 100 and 50 ms.
    int rc = poll(&p, 1, (int)(left < 100 ? left : 100));
    if (rc > 0) {
      // Poll also reports a failed connect as ready, so readiness alone proves nothing; SO_ERROR
      // holds the real outcome.
      int err = 0;
      socklen_t el = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
        close(fd);
        return 1;
      }
      fcntl(fd, F_SETFL, flags);
      *fd_out = fd;
      return 0;
    }
    if (rc < 0 && errno != EINTR) {
      close(fd);
      return 1;
    }
    if (poll_cb) poll_cb();
  }
}

// Expects a socket back in blocking mode. A time-out of 2500 ms becomes 2 s and 500000 us.
// Keep-alive probing starts after 30 s of silence and gives up after 3 unanswered probes 5 s
// apart, so a vanished peer is noticed after about 45 s. Results are ignored, so a refused option
// does not fail the connect.
void configure_socket(int fd, int timeout_ms) {
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int on = 1, idle = 30, intvl = 5, cnt = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
  // Request heads and small bodies go out in one write; do not hold them back.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A reused connection takes the time-outs of the call that acquires it, so
// it never carries an earlier caller's (longer or shorter) deadline.
void arm_timeouts(morvek_http_conn_t *c, int timeout_ms) {
  // The substitute of 600000 ms applies to the socket only; the deadline call below receives the
  // caller's value unchanged.
  int tmo = timeout_ms < 1 ? 600000 : timeout_ms;
  struct timeval tv = {tmo / 1000, (tmo % 1000) * 1000};
  setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  c->timeout_ms = tmo;
  morvek_http_set_deadline(c, timeout_ms);
}

// One tracked connection. Its fields and its place in the list are changed only under the mutex of
// the entry that holds it.
struct node_t {
  node_t *next;
  morvek_http_conn_t *conn;
  // Set when the node is created and again when it is released; acquire measures idle age from it.
  time_t last_used;
  // While this is 1 the connection belongs to a caller, and acquire and prune must step over the
  // node.
  uint8_t in_use;
};

struct entry_t {
  char host[256];
  uint16_t port;
  // Both are stored as exactly 0 or 1, because acquire compares them for equality.
  uint8_t tls, insecure;
  node_t *head;
  // Length of the list, idle and in-use nodes together; this is what the per-host limit is checked
  // against.
  int count;
  morvek_mutex_t *mutex;
};

}  // namespace

struct morvek_http_pool_t {
  morvek_http_pool_config_t cfg;
  // Slots are filled in order and not given up before the pool is freed, so a pointer to an entry
  // stays valid after the pool mutex is released.
  entry_t entries[16];
  int nentries;
  // Guards the entry table and its count; the node lists have their entry's own mutex.
  morvek_mutex_t *mutex;
};

int morvek_http_connect_ex(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                           morvek_http_poll_fn poll_cb, morvek_http_conn_t **out, morvek_http_error_info_t *info,
                           char *tls_err, size_t tls_errlen) {
  if (!out) return -22;
  *out = nullptr;
  if (tls_err && tls_errlen) tls_err[0] = '\0';
  char port_text[8];
  snprintf(port_text, sizeof port_text, "%u", (unsigned)port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *list = nullptr;
  morvek_resolv_install();
  // A NULL host is treated as an unknown name; it skips the IPv4 retry and ends in the resolve
  // error below.
  int rc = host ? morvek_sys_getaddrinfo(host, port_text, &hints, &list) : EAI_NONAME;
  if (rc == EAI_NONAME && host) {
    hints.ai_family = AF_INET;
    rc = morvek_sys_getaddrinfo(host, port_text, &hints, &list);
  }
  if (rc != 0 || !list) {
    int level = morvek_http_debug_level();
    if (level >= 1)
      morvek_term_printf(stderr, "HTTP DNS %s:%s failed: %s (host_len=%zu)\n", host ? host : "(null)", port_text,
                         morvek_sys_strerror(rc ? rc : EAI_NONAME), host ? strlen(host) : (size_t)0);
    // The hex dump shows bytes that the printed name hides, such as a trailing space, which
    // appears as 20.
    if (level >= 2 && host) {
      morvek_term_printf(stderr, "HTTP DNS host bytes:");
      for (const char *p = host; *p; p++) morvek_term_printf(stderr, " %02x", (unsigned char)*p);
      morvek_term_printf(stderr, "\n");
    }
    if (list) morvek_sys_freeaddrinfo(list);
    return MORVEK_HTTP_ERR_RESOLVE;
  }
  // The numeric port is written into the addresses directly, so the connect uses it whatever the
  // resolver made of the port text.
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) ((struct sockaddr_in *)ai->ai_addr)->sin_port = htons(port);
    if (ai->ai_family == AF_INET6) ((struct sockaddr_in6 *)ai->ai_addr)->sin6_port = htons(port);
  }
  int tmo = timeout_ms < 1 ? 600000 : timeout_ms;
  int fd = -1;
  // 1 means "try the next address", so starting with it lets the loop begin; success or a negative
  // code stops it, and 1 left at the end means that no address connected.
  rc = 1;
  for (struct addrinfo *ai = list; ai && rc == 1; ai = ai->ai_next)
    rc = connect_one(ai, tmo, poll_cb, host, port, info, &fd);
  morvek_sys_freeaddrinfo(list);
  if (rc < 0) return rc;
  if (rc == 1) return MORVEK_HTTP_ERR_CONNECT;
  configure_socket(fd, tmo);

  morvek_transport_t *t = nullptr;
  if (use_tls) {
    int64_t start = morvek_sys_now_ms();
    int h = morvek_tls_client(fd, host, !insecure, poll_cb, tls_err, tls_errlen, &t);
    if (h != 0) {
      // No transport came out of the failed handshake, so the descriptor is closed directly. Codes
      // -4 and -110 become the cancelled and connect time-out errors; others pass through
      // unchanged.
      close(fd);
      if (h == -4) return MORVEK_HTTP_ERR_CANCELLED;
      if (h == -110) {
        fill_info(info, MORVEK_HTTP_TMO_HANDSHAKE, tmo, (int)(morvek_sys_now_ms() - start), host, port);
        return MORVEK_HTTP_ERR_CONNECT_TIMEOUT;
      }
      return h;
    }
  } else {
    t = morvek_tls_plain_transport(fd, poll_cb);
    if (!t) {
      close(fd);
      return -12;
    }
  }
  morvek_http_conn_t *c = (morvek_http_conn_t *)calloc(1, sizeof *c);
  if (!c) {
    // The transport has the descriptor by now, so closing the transport replaces close(fd), just
    // as in morvek_http_close.
    morvek_tls_close(t);
    return -12;
  }
  c->transport = t;
  c->keep_alive = 1;
  c->fd = fd;
  c->port = port;
  snprintf(c->host, sizeof c->host, "%s", host);
  c->timeout_ms = tmo;
  if (timeout_ms > 0) morvek_http_set_deadline(c, timeout_ms);
  *out = c;
  return 0;
}

int morvek_http_connect(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                        morvek_http_poll_fn poll_cb, morvek_http_conn_t **out, morvek_http_error_info_t *info) {
  return morvek_http_connect_ex(host, port, use_tls, insecure, timeout_ms, poll_cb, out, info, nullptr, 0);
}

int morvek_http_peer_address(morvek_http_conn_t *c, struct sockaddr *addr, socklen_t *len) {
  if (!c || !addr || !len || c->fd < 0 || !c->transport || c->transport->fd < 0) return -22;
  if (getpeername(c->fd, addr, len) != 0) return -errno;
  return 0;
}

void morvek_http_close(morvek_http_conn_t *c) {
  if (!c) return;
  morvek_tls_close(c->transport);
  free(c->rbuf);
  free(c);
}

int morvek_http_conn_reusable(morvek_http_conn_t *c) {
  if (!c || !c->keep_alive || !c->transport || c->transport->fd < 0 || c->fd < 0) return 0;
  if (c->rpos < c->rlen) return 0;  // the server sent more than we asked for
  while (true) {
    struct pollfd p = {c->fd, POLLIN, 0};
    // A zero time-out makes this a pure state check that does not wait, which matters because
    // acquire and release call it with a mutex held.
    int rc = poll(&p, 1, 0);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return 0;
    if (rc == 0) return 1;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
    char b;
    // An idle connection should have nothing to read. A result of 0 means the server closed it,
    // and 1 means it sent something unasked; both rule out reuse. MSG_PEEK leaves the byte in the
    // socket.
    ssize_t n = recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 ? 1 : 0;
  }
}

morvek_http_pool_t *morvek_http_pool_new(const morvek_http_pool_config_t *cfg) {
  if (!cfg || cfg->per_host < 1 || cfg->per_host > 8) return nullptr;
  morvek_http_pool_t *p = (morvek_http_pool_t *)calloc(1, sizeof *p);
  if (!p) return nullptr;
  p->cfg = *cfg;
  p->mutex = morvek_mutex_new(0);
  if (!p->mutex) {
    free(p);
    return nullptr;
  }
  return p;
}

morvek_http_conn_t *morvek_http_pool_acquire(morvek_http_pool_t *pool, const char *host, uint16_t port, int use_tls,
                                             int insecure, int timeout_ms, morvek_http_poll_fn poll_cb) {
  if (!pool || !host) return nullptr;
  // Reduced to 0 or 1 so that callers passing 1 and 2 for the same choice share an entry.
  uint8_t tls = use_tls ? 1 : 0, ins = insecure ? 1 : 0;
  entry_t *e = nullptr;
  morvek_mutex_lock(pool->mutex);
  for (int i = 0; i < pool->nentries; i++) {
    entry_t *x = &pool->entries[i];
    if (x->port == port && x->tls == tls && x->insecure == ins && strncmp(x->host, host, 255) == 0) {
      e = x;
      break;
    }
  }
  if (!e && pool->nentries < 16) {
    entry_t *x = &pool->entries[pool->nentries];
    memset(x, 0, sizeof *x);
    snprintf(x->host, sizeof x->host, "%s", host);
    x->port = port;
    x->tls = tls;
    x->insecure = ins;
    x->mutex = morvek_mutex_new(0);
    if (x->mutex) {
      // The slot is counted only once its mutex exists; after a failure the same slot is cleared
      // and tried again by a later call.
      pool->nentries++;
      e = x;
    }
  }
  morvek_mutex_unlock(pool->mutex);
  if (!e) return nullptr;

  morvek_mutex_lock(e->mutex);
  time_t now = time(nullptr);
  // Walking by the address of the link lets a node be removed without tracking its predecessor.
  node_t **link = &e->head;
  while (*link) {
    node_t *n = *link;
    if (n->in_use) {
      link = &n->next;
      continue;
    }
    // With a limit of 60, a connection idle for 60 s is still fresh and one idle for 61 s is not;
    // a stale one is dropped without testing its socket.
    bool fresh = pool->cfg.idle_timeout_s < 1 || now - n->last_used <= pool->cfg.idle_timeout_s;
    if (fresh && morvek_http_conn_reusable(n->conn)) {
      // Marked before the mutex is released, so two threads cannot take the same connection.
      n->in_use = 1;
      morvek_http_set_poll_callback(n->conn, poll_cb);
      arm_timeouts(n->conn, timeout_ms < 1 ? pool->cfg.default_timeout_ms : timeout_ms);
      morvek_mutex_unlock(e->mutex);
      return n->conn;
    }
    *link = n->next;
    e->count--;
    morvek_http_close(n->conn);
    free(n);
  }
  morvek_mutex_unlock(e->mutex);

  morvek_http_conn_t *c = nullptr;
  int tmo = timeout_ms < 1 ? pool->cfg.default_timeout_ms : timeout_ms;
  if (morvek_http_connect(host, port, use_tls, insecure, tmo, poll_cb, &c, nullptr) != 0) return nullptr;
  node_t *n = (node_t *)calloc(1, sizeof *n);
  if (!n) {
    morvek_http_close(c);
    return nullptr;
  }
  n->conn = c;
  n->in_use = 1;
  n->last_used = time(nullptr);
  morvek_mutex_lock(e->mutex);
  // The count is checked only now because other threads may have added nodes during the connect.
  // With a limit of 2 and three callers starting on an empty entry, the last one to get here goes
  // untracked, and release will close its connection.
  if (e->count >= pool->cfg.per_host) {
    free(n);  // over the limit: the caller gets an untracked connection
  } else {
    n->next = e->head;
    e->head = n;
    e->count++;
  }
  morvek_mutex_unlock(e->mutex);
  return c;
}

void morvek_http_pool_release(morvek_http_pool_t *pool, morvek_http_conn_t *c) {
  if (!c) return;
  if (!pool) {
    morvek_http_close(c);
    return;
  }
  bool found = false;
  morvek_mutex_lock(pool->mutex);
  // The connection does not record its entry, so the entries are searched until an in-use node
  // with the same pointer turns up.
  for (int i = 0; i < pool->nentries && !found; i++) {
    entry_t *e = &pool->entries[i];
    morvek_mutex_lock(e->mutex);
    for (node_t **link = &e->head; *link; link = &(*link)->next) {
      node_t *n = *link;
      if (n->conn != c || !n->in_use) continue;
      found = true;
      if (morvek_http_conn_reusable(c)) {
        n->in_use = 0;
        n->last_used = time(nullptr);
      } else {
        *link = n->next;
        e->count--;
        morvek_http_close(c);
        free(n);
      }
      break;
    }
    morvek_mutex_unlock(e->mutex);
  }
  morvek_mutex_unlock(pool->mutex);
  if (!found) morvek_http_close(c);
}

// Idle connections go whatever their age; the idle limit plays no part here. The pool must not be
// NULL.
void morvek_http_pool_prune(morvek_http_pool_t *pool) {
  morvek_mutex_lock(pool->mutex);
  for (int i = 0; i < pool->nentries; i++) {
    entry_t *e = &pool->entries[i];
    morvek_mutex_lock(e->mutex);
    for (node_t **link = &e->head; *link;) {
      node_t *n = *link;
      if (n->in_use) {
        link = &n->next;
        continue;
      }
      *link = n->next;
      e->count--;
      morvek_http_close(n->conn);
      free(n);
    }
    morvek_mutex_unlock(e->mutex);
  }
  morvek_mutex_unlock(pool->mutex);
}

void morvek_http_pool_prune_idle(morvek_http_pool_t *pool) {
  if (pool) morvek_http_pool_prune(pool);
}

void morvek_http_pool_free(morvek_http_pool_t *pool) {
  if (!pool) return;
  // Pruning first closes the idle connections, so the lists below hold only in-use nodes. They are
  // walked without a lock, so no other thread may still be using the pool.
  morvek_http_pool_prune(pool);
  for (int i = 0; i < pool->nentries; i++) {
    entry_t *e = &pool->entries[i];
    for (node_t *n = e->head; n;) {  // in-use nodes: their connections stay with their users
      node_t *next = n->next;
      free(n);
      n = next;
    }
    morvek_mutex_free(e->mutex);
  }
  morvek_mutex_free(pool->mutex);
  free(pool);
}
