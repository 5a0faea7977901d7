// Embedded HTTP/1.1 server: a fixed set of worker threads on one listening
// socket, a strict request-head parser, a router from method and path to
// handlers, and response setters for whole and streamed replies. It serves
// `serve` and the live mirror; it never pipelines and never trusts a head
// that the parser has not accepted.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

// ---- Request head parser ----------------------------------------------------

// Results of morvek_httpd_parse_head.
enum {
  MORVEK_HTTPD_HEAD_INCOMPLETE = 0,
  MORVEK_HTTPD_HEAD_COMPLETE = 1,
  MORVEK_HTTPD_HEAD_REFUSED = 2,  // the status to send is in error_status
};

enum {
  MORVEK_HTTPD_HEAD_MAX_BYTES = 65536,
  MORVEK_HTTPD_HEAD_MAX_HEADERS = 100,
};

// A zero field means its default.
struct morvek_httpd_head_limits_t {
  uint64_t max_head_bytes;
  uint64_t max_headers;
};

struct morvek_httpd_header_t {
  const char *name;   // as sent
  const char *value;  // leading and trailing blanks removed
};

struct morvek_httpd_head_t {
  const char *method;
  const char *target;  // exactly as sent
  int32_t minor_version;
  morvek_httpd_header_t *headers;  // in the order received
  uint64_t header_count;
  int32_t content_length_present;
  uint64_t content_length;
  int32_t chunked;
  uint64_t head_length;  // bytes up to and including the empty line
  int32_t error_status;  // 0, or 400, 431, 500, 505
};

// Fills 65536 bytes and 100 header lines.
void morvek_httpd_head_limits_default(morvek_httpd_head_limits_t *limits);
// Parses the `len` bytes received so far (never reading past them); texts go
// into `arena`. MORVEK_HTTPD_HEAD_* ; `out` is cleared first. `limits` may be
// NULL for the defaults.
int morvek_httpd_parse_head(const char *data, size_t len, morvek_arena_t *arena,
                            const morvek_httpd_head_limits_t *limits, morvek_httpd_head_t *out);
// Value of the first header of that name (ASCII case-insensitive), or NULL.
const char *morvek_httpd_request_header(const morvek_httpd_head_t *head, const char *name);
// 1 when the token of `len` bytes equals `name`, ASCII case-insensitive.
int morvek_httpd_token_eq(const char *token, size_t len, const char *name);
// 1 when both texts are equal, ASCII case-insensitive.
int morvek_httpd_strcaseeq(const char *a, const char *b);
// 1 when a member of the comma-separated `value` equals `token`.
int morvek_httpd_token_list_has(const char *value, const char *token);
// "%XX" escapes decoded into a NUL-terminated copy in `arena`; NULL when out
// of memory. Malformed escapes and "+" stay as they are.
char *morvek_httpd_percent_decode(morvek_arena_t *arena, const char *text, size_t len);

// ---- Server -----------------------------------------------------------------

struct morvek_httpd_config_t {
  const char *host;  // listen address
  int32_t port;      // 0: ephemeral
  int32_t threads;
  int32_t backlog;
  int32_t request_timeout_ms;    // longest wait for each read of a request
  int32_t keepalive_timeout_ms;  // idle wait for a further request; 0: no keep-alive
  int32_t max_requests_per_conn;  // 0: no limit
  uint64_t max_body;
  morvek_httpd_head_limits_t head_limits;
  const char *cert_file;  // TLS only when both are given
  const char *key_file;
};

struct morvek_tls_server_conn_t;

// One accepted connection.
struct morvek_httpd_conn_t {
  int fd;
  morvek_tls_server_conn_t *tls;  // NULL for plain
  int32_t recv_slice_ms;          // the plain socket's current receive time-out
};

// Built by the worker for each request; valid during the handler call.
struct morvek_httpd_request_t {
  const char *method;
  const char *path;   // percent-decoded part of the target before "?"
  const char *query;  // raw text after the first "?", or NULL
  const char *target;
  int32_t minor_version;
  const char *body;  // NULL when there is none
  uint64_t body_len;
  const morvek_httpd_head_t *head;
  const char *peer;  // numeric address, or NULL
  morvek_arena_t *arena;
  volatile int *stop;  // the server's stop flag
};

enum { MORVEK_HTTPD_MAX_HEADERS = 32 };

// Filled by the handler through the setters below.
struct morvek_httpd_response_t {
  morvek_arena_t *arena;
  int32_t status;
  const char *header_names[MORVEK_HTTPD_MAX_HEADERS];
  const char *header_values[MORVEK_HTTPD_MAX_HEADERS];
  int32_t header_count;
  const void *body;  // not copied: arena or static data
  uint64_t body_len;
  int32_t body_set;
  morvek_httpd_conn_t *conn;
  volatile int *stop;
  int32_t headers_sent;  // a streamed head has gone out
  int32_t chunked;       // 1 when the connection is kept alive
};

// A negative result replaces the response with a bare 500 unless a stream
// has begun; after a stream began it drops the connection without ending
// the body, so the client sees the reply as cut short.
typedef int (*morvek_httpd_handler_fn)(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp,
                                       void *user_data);

struct morvek_httpd_t;

// Codes of the server block (negated errno values).
enum {
  MORVEK_HTTPD_EAGAIN = -11,        // no worker could be started
  MORVEK_HTTPD_ENOMEM = -12,
  MORVEK_HTTPD_EINVAL = -22,        // TLS context failed, or not listening
  MORVEK_HTTPD_ETOOMANY = -7,       // 32 headers already set
  MORVEK_HTTPD_ENOADDR = -98,       // no address to listen on
  MORVEK_HTTPD_ERESOLVE = -99,      // listen address not resolvable
  MORVEK_HTTPD_ESTARTED = -114,     // a streamed head was already sent
};

void morvek_httpd_config_init(morvek_httpd_config_t *config);
// NULL without a handler, when memory runs out or a copy cannot be made.
// `config` NULL means the defaults.
morvek_httpd_t *morvek_httpd_new(const morvek_httpd_config_t *config, morvek_httpd_handler_fn handler,
                                 void *user_data);
// 0, -22 (TLS context failed: see morvek_httpd_error_text), -99, -98, or the
// negated errno of the last failed socket, bind or listen.
int morvek_httpd_listen(morvek_httpd_t *server);
// Starts the workers and blocks until they end: 0; -22 when not listening;
// -12; -11 when no worker could be started.
int morvek_httpd_run(morvek_httpd_t *server);
// Sets the stop flag; workers notice within about 200 ms. NULL ignored.
void morvek_httpd_stop(morvek_httpd_t *server);
// Bound port, 0 for NULL.
unsigned morvek_httpd_port(const morvek_httpd_t *server);
// Why the TLS context could not be built, or NULL.
const char *morvek_httpd_error_text(const morvek_httpd_t *server);
// Stops and joins running workers, closes the socket, frees all. NULL ignored.
void morvek_httpd_free(morvek_httpd_t *server);

struct morvek_httpd_deleter {
  void operator()(morvek_httpd_t *s) const { morvek_httpd_free(s); }
};

// Response setters; each refuses with -114 once a streamed head was sent.
int morvek_httpd_set_status(morvek_httpd_response_t *resp, int status);
// 0; -7 when 32 headers are set; -22 for CR or LF in name or value; -12.
int morvek_httpd_add_header(morvek_httpd_response_t *resp, const char *name, const char *value);
int morvek_httpd_set_body(morvek_httpd_response_t *resp, const void *data, size_t len);
// Sends the head now (chunked on a kept connection, else raw until close):
// 0, or -1 when it cannot be formatted or sent.
int morvek_httpd_begin_stream(morvek_httpd_response_t *resp);
// 0; -22 before begin_stream; -1 on a send failure. Length 0 writes nothing.
int morvek_httpd_write_chunk(morvek_httpd_response_t *resp, const void *data, size_t len);
// The status text of a code ("Status" for codes without one).
const char *morvek_httpd_status_text(int status);

// ---- Router -----------------------------------------------------------------

struct morvek_httpd_router_t;

morvek_httpd_router_t *morvek_httpd_router_new(void);
// `method` NULL matches any method (else byte-for-byte); `prefix` non-zero
// matches the path and everything below it. 0; -22 for a missing router,
// path or handler or a path not beginning with "/"; -12 (nothing added).
int morvek_httpd_router_add(morvek_httpd_router_t *router, const char *method, const char *path, int prefix,
                            morvek_httpd_handler_fn handler, void *user_data);
// The handler when no route matches (NULL router ignored).
void morvek_httpd_router_set_default(morvek_httpd_router_t *router, morvek_httpd_handler_fn handler,
                                     void *user_data);
// A handler: pass the router as user data. The first matching route's
// result; without a match the fallback's, else 404 and 0.
int morvek_httpd_router_dispatch(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp,
                                 void *router);
void morvek_httpd_router_free(morvek_httpd_router_t *router);

struct morvek_httpd_router_deleter {
  void operator()(morvek_httpd_router_t *r) const { morvek_httpd_router_free(r); }
};
