// HTTP/1.1 client: one request after another on an open connection (plain or
// TLS transport), buffered into an arena or streamed to a sink, plus connect
// and the keep-alive connection pool. No proxies, redirects, compression or
// cookies; every wait is bounded by a deadline, a cancel flag or the
// interrupt flag.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <time.h>

#include "net/transport.h"
#include "runtime/core/arena.h"

// Codes of the HTTP client block.
enum {
  MORVEK_HTTP_ERR_TLS_HANDSHAKE = -1100,
  MORVEK_HTTP_ERR_TLS_REFUSED = -1101,
  MORVEK_HTTP_ERR_TLS_IO = -1102,
  MORVEK_HTTP_ERR_CONNECT = -1110,     // every address failed / no pooled connection
  MORVEK_HTTP_ERR_RESOLVE = -1111,     // host name could not be resolved
  MORVEK_HTTP_ERR_CONNECT_TIMEOUT = -1112,
  MORVEK_HTTP_ERR_STATUS = -1113,      // a complete non-2xx response
  MORVEK_HTTP_ERR_EARLY_CLOSE = -1114, // closed before the body ended, or a malformed chunk
  MORVEK_HTTP_ERR_TOO_LONG = -1115,    // line too long, or body over 64 MiB
  MORVEK_HTTP_ERR_TIMEOUT = -1116,     // receive time-out or request deadline
  MORVEK_HTTP_ERR_CANCELLED = -1117,   // cancel flag or interrupt flag
  MORVEK_HTTP_ERR_CONTROL = -1118,     // control byte in a response line
  MORVEK_HTTP_ERR_EMPTY = -1119,       // a 2xx streaming reply without data
  MORVEK_HTTP_ERR_SEND_TIMEOUT = -1120,
};

enum { MORVEK_HTTP_BODY_MAX = 67108864 };

// Kinds of morvek_http_error_info_t.
enum {
  MORVEK_HTTP_TMO_CONNECT = 1,
  MORVEK_HTTP_TMO_RECV = 2,
  MORVEK_HTTP_TMO_HANDSHAKE = 3,
  MORVEK_HTTP_TMO_SEND = 4,
  MORVEK_HTTP_TMO_DEADLINE = 5,
};

struct morvek_http_error_info_t {
  int kind;
  int timeout_ms;
  int elapsed_ms;
  const char *host;
  uint16_t port;
};

struct morvek_http_conn_t {
  morvek_transport_t *transport;  // owned
  char host[256];
  uint16_t port;
  uint8_t keep_alive;
  int fd;
  volatile int *cancel;
  int timeout_ms;
  struct timespec deadline;  // both zero: none
  int request_ms;            // deadline length renewed at each request; 0 none
  morvek_http_error_info_t error;
  // Read-ahead buffer, so body blocks and head lines do not cost one
  // socket read per byte. Bytes left here make the connection unreusable.
  uint8_t *rbuf;
  size_t rpos, rlen;
};

struct morvek_http_head_t {
  int status;
  uint8_t chunked;
  int64_t content_length;  // -1 unknown
  char content_type[256];
  int retry_after;
  char etag[256];
  char last_modified[64];
  char names[32][64];
  char values[32][1024];
  int count;
};

struct morvek_http_response_t {
  int status;
  const char *content_type;
  char *body;  // NUL-terminated; NULL for streaming calls
  uint64_t body_len;
  int retry_after;
  const char *etag;
  const char *last_modified;
  const char **header_names;
  const char **header_values;
  int header_count;
};

struct morvek_http_part_t {
  const char *name;
  const char *filename;      // NULL: none
  const char *content_type;  // NULL: application/octet-stream
  const void *data;
  size_t len;
};

typedef int (*morvek_http_sink_fn)(const void *data, size_t len, void *user);
typedef void (*morvek_http_progress_fn)(uint64_t sent, uint64_t total, void *user);

morvek_http_error_info_t *morvek_http_error_info(morvek_http_conn_t *c);
void morvek_http_error_info_clear(morvek_http_error_info_t *info);

// Buffered request. `content_type` NULL sends no body; `extra` is a block of
// complete "Name: value\r\n" lines or NULL. 0 for 2xx, -1113 for any other
// complete response (reported too), or a negative code.
int morvek_http_request_full(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                             const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                             void *progress_user, morvek_arena_t *arena, morvek_http_response_t *out);
int morvek_http_request_ex(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                           const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                           void *progress_user, morvek_arena_t *arena, morvek_http_response_t *out);
int morvek_http_request(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                        const void *body, size_t len, const char *extra, morvek_arena_t *arena,
                        morvek_http_response_t *out);
int morvek_http_post(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body, size_t len,
                     const char *extra, morvek_arena_t *arena, morvek_http_response_t *out);
int morvek_http_post_progress(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                              size_t len, const char *extra, morvek_http_progress_fn progress, void *progress_user,
                              morvek_arena_t *arena, morvek_http_response_t *out);
int morvek_http_get(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                    morvek_http_response_t *out);
// Streaming GET: a 2xx body goes to `sink` in blocks of at most 4096 bytes.
int morvek_http_get_stream(morvek_http_conn_t *c, const char *path, const char *extra, int *status,
                           int64_t *content_length, morvek_http_sink_fn sink, void *sink_user);
int morvek_http_get_stream_head(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                                morvek_http_response_t *out, int64_t *content_length, morvek_http_sink_fn sink,
                                void *sink_user);
int morvek_http_post_stream(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                            size_t len, const char *extra, morvek_http_progress_fn progress, void *progress_user,
                            int *status, char *errbuf, size_t errcap, int *retry_after, morvek_http_sink_fn sink,
                            void *sink_user);
int morvek_http_post_stream_job(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                                size_t len, const char *extra, int *status, char *errbuf, size_t errcap,
                                int *retry_after, morvek_http_sink_fn sink, void *sink_user);
int morvek_http_post_multipart(morvek_http_conn_t *c, const char *path, const morvek_http_part_t *parts, int count,
                               const char *extra, morvek_arena_t *arena, morvek_http_response_t *out);

// Response helpers.
int morvek_http_response_copy(const morvek_http_head_t *head, const void *body, size_t len, morvek_arena_t *arena,
                              morvek_http_response_t *out);
const char *morvek_http_response_header(const morvek_http_response_t *r, const char *name);

// Low-level pieces (also used by tests).
int morvek_http_write_all(morvek_http_conn_t *c, const void *data, size_t len, morvek_http_progress_fn progress,
                          void *progress_user);
int morvek_http_read_line(morvek_http_conn_t *c, char *buf, size_t cap);
int morvek_http_read_head(morvek_http_conn_t *c, morvek_http_head_t *head);
// Seconds from a Retry-After value (number or IMF-fixdate), 0 when unusable.
int morvek_http_parse_retry_after(const char *value, time_t now);

void morvek_http_set_debug(int level);
int morvek_http_debug_level(void);
void morvek_http_set_cancel_flag(morvek_http_conn_t *c, volatile int *flag);
void morvek_http_set_poll_callback(morvek_http_conn_t *c, morvek_http_poll_fn poll);
// Deadline = now + ms; below 1 clears it. Requests renew it from the
// connection's time-out at their start.
void morvek_http_set_deadline(morvek_http_conn_t *c, int ms);
void morvek_http_clear_recv_timeout(morvek_http_conn_t *c);

// Connect (pool.cpp): resolve with the program's resolver, connect with a
// sliced non-blocking wait, configure time-outs and keep-alive, wrap in a
// plain or TLS transport.
int morvek_http_connect(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                        morvek_http_poll_fn poll, morvek_http_conn_t **out, morvek_http_error_info_t *info);
int morvek_http_connect_ex(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                           morvek_http_poll_fn poll, morvek_http_conn_t **out, morvek_http_error_info_t *info,
                           char *tls_err, size_t tls_errlen);
int morvek_http_peer_address(morvek_http_conn_t *c, struct sockaddr *addr, socklen_t *len);
void morvek_http_close(morvek_http_conn_t *c);
int morvek_http_conn_reusable(morvek_http_conn_t *c);

// Connection pool.
struct morvek_http_pool_config_t {
  int per_host;        // 1..8
  int idle_timeout_s;  // below 1: no age limit
  uint8_t use_tls;
  uint8_t insecure;
  int default_timeout_ms;
};
struct morvek_http_pool_t;

morvek_http_pool_t *morvek_http_pool_new(const morvek_http_pool_config_t *cfg);
morvek_http_conn_t *morvek_http_pool_acquire(morvek_http_pool_t *pool, const char *host, uint16_t port, int use_tls,
                                             int insecure, int timeout_ms, morvek_http_poll_fn poll);
void morvek_http_pool_release(morvek_http_pool_t *pool, morvek_http_conn_t *c);
void morvek_http_pool_prune(morvek_http_pool_t *pool);
void morvek_http_pool_prune_idle(morvek_http_pool_t *pool);
void morvek_http_pool_free(morvek_http_pool_t *pool);
