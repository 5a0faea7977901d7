// Plain and TLS socket transports (see transport.h).
// Must never wait on a socket longer than one slice without checking the
// interrupt flag, never share a client TLS context between connections, and
// never accept TLS below 1.2 or a partial-wildcard certificate when verifying.
// The TLS library is loaded on the first TLS handshake or server context.
#include "net/transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "net/tls_lib.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"

namespace {

// The loaded TLS library. Only called where a context or session exists,
// and those exist only once it has loaded.
const morvek_tls_lib_t &tls() { return *morvek_tls_lib(nullptr, 0); }

// The header macros of the same names, through the ctrl entries.
long set_min_proto_version(SSL_CTX *ctx, int version) {
  // The library's own macro expands to a direct SSL_CTX_ctrl call, which would need libssl at link
  // time; going through the table keeps it loaded on demand.
  return tls().SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr);
}
long set_tlsext_host_name(SSL *ssl, const char *name) {
  return tls().SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(name));
}

bool is_address_literal(const char *host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Waits for `events` until the socket's receive deadline, in 100 ms slices.
// 1 ready, -110 deadline passed, -4 interrupted, negative errno on failure.
int client_wait(morvek_transport_t *t, short events, int64_t deadline) {
  // A deadline of 0 means no time limit: the loop then ends on readiness, an interrupt or a poll
  // failure.
  while (true) {
    if (morvek_intr_check()) return -4;
    int wait = 100;
    if (deadline) {
      int64_t left = deadline - morvek_sys_now_ms();
      if (left < 1) return -110;
      // The last slice is shortened to what is left: with 40 ms to go, poll waits 40 ms rather
      // than 100.
      if (left < wait) wait = (int)left;
    }
    struct pollfd p = {t->fd, events, 0};
    int rc = poll(&p, 1, wait);
    // Readiness includes POLLERR and POLLHUP; the read that follows turns those into a result.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -errno;
    // Reached after a quiet slice or a signal, so the caller's hook runs about every 100 ms while
    // the peer is silent.
    if (t->poll) t->poll();
    if (morvek_intr_check()) return -4;
  }
}

// Turns the socket's receive timeout into an absolute time. It is taken once per read, so retries
// after signals or partial TLS records share one budget instead of restarting it.
int64_t read_deadline(int fd) {
  int ms = morvek_tls_socket_timeout_ms(fd);
  return ms > 0 ? morvek_sys_now_ms() + ms : 0;
}

// Returns the bytes read, 0 at end of stream, or a negative code. Waiting in client_wait first
// keeps recv from blocking past a slice.
ssize_t plain_read(morvek_transport_t *t, void *buf, size_t len) {
  if (t->fd < 0) return -EBADF;
  int64_t deadline = read_deadline(t->fd);
  while (true) {
    int w = client_wait(t, POLLIN, deadline);
    if (w < 0) return w;
    ssize_t n = recv(t->fd, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -110;
    return -errno;
  }
}

// Sends the whole buffer or fails: after a partial send, an error code does not tell how many
// bytes already went out.
ssize_t plain_write(morvek_transport_t *t, const void *buf, size_t len) {
  if (t->fd < 0) return -EBADF;
  const char *p = (const char *)buf;
  size_t done = 0;
  while (done < len) {
    if (morvek_intr_check()) return -4;
    // MSG_NOSIGNAL makes a closed peer show up as an EPIPE error here instead of a SIGPIPE that
    // could end the process.
    ssize_t n = send(t->fd, p + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) {
      if (t->poll) t->poll();
      if (morvek_intr_check()) return -4;
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -110;
    return -errno;
  }
  return (ssize_t)len;
}

void plain_close(morvek_transport_t *t) {
  if (t->fd >= 0) close(t->fd);
  // With fd at -1, a second close does nothing and later reads or writes return -EBADF.
  t->fd = -1;
}

// Maps an SSL_read/SSL_write failure. 1 means "try again".
ssize_t tls_io_error(morvek_transport_t *t, SSL *ssl, int rc) {
  // Callers clear both the error queue and errno before the TLS call, because SSL_get_error
  // consults the queue and the branches below consult errno; a stale entry in either would pick
  // the wrong branch.
  int e = tls().SSL_get_error(ssl, rc);
  int saved = errno;
  // The peer sent close_notify, an orderly end. A connection cut without it ends in an error code
  // below, so a truncated stream is not taken for a complete one.
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    // On a blocking socket EAGAIN means the socket's own timeout ran out, hence -110. Without it
    // the library just needs another call to go on with the record.
    if (saved == EAGAIN || saved == EWOULDBLOCK) return -110;
    return 1;
  }
  if (e == SSL_ERROR_SYSCALL) {
    if (saved == EINTR) {
      if (t->poll) t->poll();
      return 1;
    }
    if (saved == EAGAIN || saved == EWOULDBLOCK) return -110;
    return saved ? -saved : MORVEK_TLS_ERR_IO;
  }
  return MORVEK_TLS_ERR_IO;
}

ssize_t tls_read(morvek_transport_t *t, void *buf, size_t len) {
  SSL *ssl = (SSL *)t->handle;
  if (!ssl || t->fd < 0) return -EBADF;
  int64_t deadline = read_deadline(t->fd);
  // SSL_read takes an int length, so a larger buffer is filled by at most INT_MAX bytes per call.
  int cap = len > INT_MAX ? INT_MAX : (int)len;
  while (true) {
    if (morvek_intr_check()) return -4;
    // Bytes already decrypted sit inside the library, where poll cannot see them. Waiting on the
    // socket with such bytes pending could stall until the deadline although data is at hand.
    if (tls().SSL_pending(ssl) == 0) {
      int w = client_wait(t, POLLIN, deadline);
      if (w < 0) return w;
    }
    tls().ERR_clear_error();
    errno = 0;
    int rc = tls().SSL_read(ssl, buf, cap);
    if (rc > 0) return rc;
    ssize_t m = tls_io_error(t, ssl, rc);
    if (m != 1) return m;
  }
}

// Sends the whole buffer or fails. On "try again" done is unchanged, so SSL_write is repeated with
// the same pointer and length, as the library requires of a retried write.
ssize_t tls_write(morvek_transport_t *t, const void *buf, size_t len) {
  SSL *ssl = (SSL *)t->handle;
  if (!ssl || t->fd < 0) return -EBADF;
  const char *p = (const char *)buf;
  size_t done = 0;
  while (done < len) {
    if (morvek_intr_check()) return -4;
    tls().ERR_clear_error();
    errno = 0;
    size_t chunk = len - done > INT_MAX ? INT_MAX : len - done;
    int rc = tls().SSL_write(ssl, p + done, (int)chunk);
    if (rc > 0) {
      done += (size_t)rc;
      continue;
    }
    ssize_t m = tls_io_error(t, ssl, rc);
    // A close_notify from the peer maps to 0, which is no error to a reader; for an unfinished
    // write it has to become a failure.
    if (m == 0) return MORVEK_TLS_ERR_IO;
    if (m != 1) return m;
  }
  return (ssize_t)len;
}

void tls_close(morvek_transport_t *t) {
  SSL *ssl = (SSL *)t->handle;
  if (ssl) {
    // The context must be fetched before SSL_free, as the session is gone afterwards. SSL_free
    // drops the session's own reference and SSL_CTX_free the one held since morvek_tls_client
    // created it.
    SSL_CTX *ctx = tls().SSL_get_SSL_CTX(ssl);
    tls().ERR_clear_error();
    // Called once, this sends our close_notify without waiting for the peer's. It writes through
    // the descriptor, so the socket is closed after it.
    tls().SSL_shutdown(ssl);
    tls().SSL_free(ssl);
    tls().SSL_CTX_free(ctx);  // each client connection owns its context
    t->handle = nullptr;
  }
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
}

void fill_err(char *err, size_t errlen, const char *fallback) {
  if (!err || errlen == 0) return;
  // Peeking takes the earliest queued error, usually the root cause, and leaves it in the queue.
  // The fallback is used when the queue is empty.
  unsigned long e = tls().ERR_peek_error();
  if (e)
    tls().ERR_error_string_n(e, err, errlen);
  else
    snprintf(err, errlen, "%s", fallback);
}

// On NULL nothing has been taken over: the caller still owns the descriptor and the TLS session.
// Inside this function the flag tls hides the accessor of the same name.
morvek_transport_t *new_transport(int fd, void *handle, morvek_http_poll_fn poll_cb, bool tls) {
  morvek_transport_t *t = (morvek_transport_t *)calloc(1, sizeof *t);
  if (!t) return nullptr;
  t->read = tls ? tls_read : plain_read;
  t->write = tls ? tls_write : plain_write;
  t->close = tls ? tls_close : plain_close;
  t->handle = handle;
  t->fd = fd;
  t->poll = poll_cb;
  return t;
}

}  // namespace

int morvek_tls_socket_timeout_ms(int fd) {
  struct timeval tv;
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  // Microseconds round up, so a tiny timeout does not become 0, which stands for "no timeout": 1
  // us gives 1 ms, and 2 s plus 500 us gives 2001 ms.
  int64_t ms = (int64_t)tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : (int)ms;
}

morvek_transport_t *morvek_tls_plain_transport(int fd, morvek_http_poll_fn poll) {
  return new_transport(fd, nullptr, poll, false);
}

// Closes the socket through the transport's own close function and then frees the transport, so
// the pointer is dead afterwards.
void morvek_tls_close(morvek_transport_t *t) {
  if (!t) return;
  if (t->close) t->close(t);
  free(t);
}

// On success *out owns the descriptor, session and context. On failure the descriptor stays open
// and remains the caller's, while any session and context made here are freed.
int morvek_tls_client(int fd, const char *host, int verify, morvek_http_poll_fn poll_cb, char *err, size_t errlen,
                      morvek_transport_t **out) {
  if (!out) return -22;
  *out = nullptr;
  if (err && errlen) err[0] = '\0';
  // This has to come before the first tls() call, which dereferences the table without a check.
  if (!morvek_tls_lib(err, errlen)) return MORVEK_TLS_ERR_HANDSHAKE;
  tls().ERR_clear_error();
  SSL_CTX *ctx = tls().SSL_CTX_new(tls().TLS_client_method());
  if (!ctx) return -12;
  set_min_proto_version(ctx, TLS1_2_VERSION);
  if (verify) {
    tls().SSL_CTX_set_default_verify_paths(ctx);
    const char *bundle = getenv("MORVEK_CA_BUNDLE");
    // The bundle adds to the system's default trust store; it does not replace it.
    if (bundle && *bundle) tls().SSL_CTX_load_verify_locations(ctx, bundle, nullptr);
    tls().SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    tls().SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  tls().ERR_clear_error();  // a bundle that failed to load is not a handshake failure
  SSL *ssl = tls().SSL_new(ctx);
  if (!ssl) {
    tls().SSL_CTX_free(ctx);
    return -12;
  }
  // A server name is a DNS name: an address literal is never sent as SNI
  // (some servers refuse it); the certificate is still checked against it.
  if (host && *host && !is_address_literal(host)) set_tlsext_host_name(ssl, host);
  if (verify && host && *host) {
    // With this flag a certificate for "w*.example.com" is not matched by wildcard, while
    // "*.example.com" still is.
    tls().SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Ties verification to the host name. Without it a valid chain issued for a different host
    // would pass, so a failure here ends the connection attempt.
    if (tls().SSL_set1_host(ssl, host) != 1) {
      tls().SSL_free(ssl);
      tls().SSL_CTX_free(ctx);
      return -12;
    }
  }
  int rc = MORVEK_TLS_ERR_HANDSHAKE;
  int flags = fcntl(fd, F_GETFL);
  // The handshake runs non-blocking so that SSL_connect returns instead of hanging, which lets the
  // loop below check the interrupt flag and the deadline. The original flags are kept for
  // restoring.
  if (flags < 0 || tls().SSL_set_fd(ssl, fd) != 1 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) {
    fill_err(err, errlen, "TLS handshake failed");
    tls().SSL_free(ssl);
    tls().SSL_CTX_free(ctx);
    if (flags >= 0) fcntl(fd, F_SETFL, flags);
    return MORVEK_TLS_ERR_HANDSHAKE;
  }
  int tmo = morvek_tls_socket_timeout_ms(fd);
  // One deadline covers the whole handshake, however many round trips it takes.
  int64_t deadline = tmo > 0 ? morvek_sys_now_ms() + tmo : 0;
  while (true) {
    if (morvek_intr_check()) {
      rc = -4;
      break;
    }
    tls().ERR_clear_error();
    errno = 0;
    int c = tls().SSL_connect(ssl);
    if (c == 1) {
      // The caller's flags must be back before the transport is used: tls_write does not poll, and
      // on a non-blocking socket a full send buffer would come back as -110 at once.
      fcntl(fd, F_SETFL, flags);
      morvek_transport_t *t = new_transport(fd, ssl, poll_cb, true);
      if (!t) {
        tls().SSL_free(ssl);
        tls().SSL_CTX_free(ctx);
        return -12;
      }
      *out = t;
      return 0;
    }
    int e = tls().SSL_get_error(ssl, c);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int wait = 100;
      if (deadline) {
        int64_t left = deadline - morvek_sys_now_ms();
        if (left < 1) {
          rc = -110;
          break;
        }
        if (left < wait) wait = (int)left;
      }
      // Polls for the direction the library asked for; waiting for the other one could sleep
      // through the event that lets the handshake go on.
      struct pollfd p = {fd, (short)(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      int pr = poll(&p, 1, wait);
      if (pr > 0) continue;
      if (pr < 0 && errno != EINTR) {
        rc = MORVEK_TLS_ERR_HANDSHAKE;
        fill_err(err, errlen, "TLS handshake failed");
        break;
      }
      if (poll_cb) poll_cb();
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) {
      if (poll_cb) poll_cb();
      continue;
    }
    if (e == SSL_ERROR_SSL) {
      rc = MORVEK_TLS_ERR_REFUSED;
      // The library's queued reason takes precedence, so this text appears when the queue is
      // empty.
      fill_err(err, errlen, "certificate verification failed");
    } else {
      rc = MORVEK_TLS_ERR_HANDSHAKE;
      fill_err(err, errlen, "TLS handshake failed");
    }
    break;
  }
  tls().SSL_free(ssl);
  tls().SSL_CTX_free(ctx);
  fcntl(fd, F_SETFL, flags);
  return rc;
}

// Server side.

struct morvek_tls_server_ctx_t {
  SSL_CTX *ctx;
};

morvek_tls_server_ctx_t *morvek_tls_server_ctx(const char *cert_chain, const char *key, char *err, size_t errlen) {
  // Takes over the context: the reason is formatted first, then the context is freed. A null
  // context is fine, since SSL_CTX_free ignores it.
  auto fail = [&](SSL_CTX *ctx, const char *what) -> morvek_tls_server_ctx_t * {
    if (err && errlen) {
      unsigned long e = tls().ERR_peek_error();
      char buf[256];
      if (e) {
        tls().ERR_error_string_n(e, buf, sizeof buf);
        snprintf(err, errlen, "%s: %s", what, buf);
      } else {
        snprintf(err, errlen, "%s", what);
      }
    }
    tls().SSL_CTX_free(ctx);
    return nullptr;
  };
  if (err && errlen) err[0] = '\0';
  if (!morvek_tls_lib(err, errlen)) return nullptr;
  tls().ERR_clear_error();
  SSL_CTX *ctx = tls().SSL_CTX_new(tls().TLS_server_method());
  if (!ctx) return fail(nullptr, "SSL_CTX_new");
  set_min_proto_version(ctx, TLS1_2_VERSION);
  // The certificate goes in before the key, because loading the key compares it with the
  // certificate already present.
  if (!cert_chain || tls().SSL_CTX_use_certificate_chain_file(ctx, cert_chain) != 1) return fail(ctx, "load certificate");
  if (!key || tls().SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
    // The library already compares the key with the certificate here; say
    // so in the same words as the explicit check below.
    unsigned long e = tls().ERR_peek_last_error();
    // The ERR_GET macros just unpack the code's bits, so they need no entry in the table.
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH)
      return fail(ctx, "certificate and private key do not match");
    return fail(ctx, "load private key");
  }
  if (tls().SSL_CTX_check_private_key(ctx) != 1) return fail(ctx, "certificate and private key do not match");
  morvek_tls_server_ctx_t *h = (morvek_tls_server_ctx_t *)calloc(1, sizeof *h);
  if (!h) {
    if (err && errlen) snprintf(err, errlen, "out of memory");
    tls().SSL_CTX_free(ctx);
    return nullptr;
  }
  h->ctx = ctx;
  return h;
}

void morvek_tls_server_ctx_free(morvek_tls_server_ctx_t *ctx) {
  if (!ctx) return;
  // Sessions hold their own reference to the context, so connections still open keep it alive
  // after this.
  tls().SSL_CTX_free(ctx->ctx);
  free(ctx);
}

// Returns 1 when ready, 0 on timeout and -1 on cancel or poll failure. A negative timeout_ms means
// no limit. The caller's *elapsed_ms carries over between calls, so several waits can share one
// budget.
int morvek_tls_wait_fd(int fd, short events, int timeout_ms, int *elapsed_ms, morvek_tls_cancel_fn cancel,
                       void *arg) {
  int local = 0;
  if (!elapsed_ms) elapsed_ms = &local;
  while (!cancel || cancel(arg) == 0) {
    int wait = 200;
    if (timeout_ms >= 0) {
      if (*elapsed_ms >= timeout_ms) return 0;
      if (timeout_ms - *elapsed_ms < wait) wait = timeout_ms - *elapsed_ms;
    }
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, wait);
    if (rc > 0) return 1;
    // Full quiet slices are what counts as elapsed: a timeout of 500 is waited as 200, 200 and 100
    // ms, and the next pass returns 0.
    if (rc == 0) *elapsed_ms += wait;
    if (rc < 0 && errno != EINTR) return -1;
  }
  return -1;
}

// Takes over the descriptor: it is closed on failure and otherwise belongs to the returned
// connection, which morvek_tls_server_close releases.
morvek_tls_server_conn_t *morvek_tls_accept(morvek_tls_server_ctx_t *ctx, int fd, int timeout_ms,
                                            morvek_tls_cancel_fn cancel, void *arg) {
  if (fd < 0) return nullptr;
  if (!ctx) {
    close(fd);
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  // The socket stays non-blocking for the connection's lifetime; the server read and write rely on
  // that to reach morvek_tls_wait_fd, where cancel is checked.
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  SSL *ssl = tls().SSL_new(ctx->ctx);
  if (!ssl || tls().SSL_set_fd(ssl, fd) != 1) {
    tls().SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  int elapsed = 0;
  while (true) {
    tls().ERR_clear_error();
    errno = 0;
    int rc = tls().SSL_accept(ssl);
    if (rc == 1) {
      morvek_tls_server_conn_t *c = (morvek_tls_server_conn_t *)calloc(1, sizeof *c);
      // Leaves the loop for the shared cleanup, which frees the session and closes the descriptor.
      if (!c) break;
      c->ssl = ssl;
      c->fd = fd;
      return c;
    }
    int e = tls().SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (morvek_tls_wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout_ms, &elapsed, cancel, arg) < 1)
        break;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    break;
  }
  tls().SSL_free(ssl);
  close(fd);
  return nullptr;
}

ssize_t morvek_tls_server_read(morvek_tls_server_conn_t *c, void *buf, size_t len, int timeout_ms,
                               morvek_tls_cancel_fn cancel, void *arg) {
  if (!c || !c->ssl) return -22;
  SSL *ssl = (SSL *)c->ssl;
  int elapsed = 0;
  int cap = len > INT_MAX ? INT_MAX : (int)len;
  while (!cancel || cancel(arg) == 0) {
    tls().ERR_clear_error();
    errno = 0;
    // Reads before waiting, so bytes already decrypted inside the library are returned without a
    // poll.
    int rc = tls().SSL_read(ssl, buf, cap);
    if (rc > 0) return rc;
    int e = tls().SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      int w = morvek_tls_wait_fd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout_ms, &elapsed, cancel, arg);
      if (w == 0) return -110;
      // A cancel and a failed poll both arrive as -1 and are reported alike as -4.
      if (w < 0) return -4;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      return errno ? -errno : MORVEK_TLS_ERR_IO;
    }
    return MORVEK_TLS_ERR_IO;
  }
  return -4;
}

ssize_t morvek_tls_server_write(morvek_tls_server_conn_t *c, const void *buf, size_t len,
                                morvek_tls_cancel_fn cancel, void *arg) {
  if (!c || !c->ssl) return -22;
  SSL *ssl = (SSL *)c->ssl;
  const char *p = (const char *)buf;
  size_t done = 0;
  while (done < len) {
    if (cancel && cancel(arg)) return -4;
    tls().ERR_clear_error();
    errno = 0;
    size_t chunk = len - done > INT_MAX ? INT_MAX : len - done;
    int rc = tls().SSL_write(ssl, p + done, (int)chunk);
    if (rc > 0) {
      done += (size_t)rc;
      continue;
    }
    int e = tls().SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // Passes -1 for no time limit, so a peer that stops reading holds this call until cancel
      // reports true or the socket changes state.
      if (morvek_tls_wait_fd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, -1, nullptr, cancel, arg) < 1)
        return -4;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL) {
      if (errno == EINTR) continue;
      return errno ? -errno : MORVEK_TLS_ERR_IO;
    }
    return MORVEK_TLS_ERR_IO;
  }
  return (ssize_t)len;
}

// Frees the session but not the context, which belongs to the morvek_tls_server_ctx_t that other
// connections may share.
void morvek_tls_server_close(morvek_tls_server_conn_t *c) {
  if (!c) return;
  if (c->ssl) {
    tls().ERR_clear_error();
    tls().SSL_shutdown((SSL *)c->ssl);
    tls().SSL_free((SSL *)c->ssl);
  }
  if (c->fd >= 0) close(c->fd);
  free(c);
}
