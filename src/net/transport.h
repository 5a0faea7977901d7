// Socket transports: the three-slot read/write/close table the HTTP client
// runs over, with plain TCP and TLS client kinds, plus the server-side TLS
// pieces of the embedded HTTP server. Every wait is sliced (at most 100 ms
// client side, 200 ms server side) so interrupts and cancels are seen.
#pragma once
#include <stddef.h>
#include <sys/types.h>

enum {
  MORVEK_TLS_ERR_HANDSHAKE = -1100,  // handshake failed
  MORVEK_TLS_ERR_REFUSED = -1101,    // refused by the TLS library (verification, protocol)
  MORVEK_TLS_ERR_IO = -1102,         // TLS read or write failed
};

// Run between wait slices (the terminal input pump), may be NULL.
typedef void (*morvek_http_poll_fn)(void);

struct morvek_transport_t;
// Bytes read, 0 at end of stream, or -110, -4, -1102, negative errno.
typedef ssize_t (*morvek_transport_read_fn)(morvek_transport_t *t, void *buf, size_t len);
// `len` when all was written, 0 when the peer took nothing, or the codes above.
typedef ssize_t (*morvek_transport_write_fn)(morvek_transport_t *t, const void *buf, size_t len);
typedef void (*morvek_transport_close_fn)(morvek_transport_t *t);

struct morvek_transport_t {
  morvek_transport_read_fn read;
  morvek_transport_write_fn write;
  morvek_transport_close_fn close;
  void *handle;  // the TLS session (SSL *), NULL for a plain transport
  int fd;        // the socket, -1 once closed
  morvek_http_poll_fn poll;
};

// Plain transport over `fd`; NULL when out of memory (the socket stays open).
morvek_transport_t *morvek_tls_plain_transport(int fd, morvek_http_poll_fn poll);
// TLS client handshake on a connected socket. On success *out holds the
// transport and the result is 0; else -1100, -1101, -110, -4, or -12 when a
// context, session or record cannot be made. The caller closes the socket on
// failure. `err`/`errlen` receive the TLS library's message on -1100/-1101;
// -1100 also when the TLS library cannot be loaded (the message names it).
int morvek_tls_client(int fd, const char *host, int verify, morvek_http_poll_fn poll, char *err, size_t errlen,
                      morvek_transport_t **out);
// Runs the close slot and frees the record; NULL ignored.
void morvek_tls_close(morvek_transport_t *t);
// Receive time-out of a socket in ms (0 when none or unreadable).
int morvek_tls_socket_timeout_ms(int fd);

// Server side.
struct morvek_tls_server_ctx_t;
struct morvek_tls_server_conn_t {
  void *ssl;
  int fd;
};
typedef int (*morvek_tls_cancel_fn)(void *arg);  // non-zero stops

// NULL on failure, the reason in `err` (also when the TLS library cannot be loaded).
morvek_tls_server_ctx_t *morvek_tls_server_ctx(const char *cert_chain, const char *key, char *err, size_t errlen);
void morvek_tls_server_ctx_free(morvek_tls_server_ctx_t *ctx);
// 1 ready, 0 time-out reached, -1 failure or cancel. `elapsed_ms` accumulates.
int morvek_tls_wait_fd(int fd, short events, int timeout_ms, int *elapsed_ms, morvek_tls_cancel_fn cancel,
                       void *arg);
// Handshake on an accepted socket; NULL (socket closed) on failure.
morvek_tls_server_conn_t *morvek_tls_accept(morvek_tls_server_ctx_t *ctx, int fd, int timeout_ms,
                                            morvek_tls_cancel_fn cancel, void *arg);
ssize_t morvek_tls_server_read(morvek_tls_server_conn_t *c, void *buf, size_t len, int timeout_ms,
                               morvek_tls_cancel_fn cancel, void *arg);
ssize_t morvek_tls_server_write(morvek_tls_server_conn_t *c, const void *buf, size_t len,
                                morvek_tls_cancel_fn cancel, void *arg);
void morvek_tls_server_close(morvek_tls_server_conn_t *c);
