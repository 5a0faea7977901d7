// HTTP/1.1 client: one request after another on an open connection (plain or
// TLS transport), buffered into an arena or streamed to a sink (connections
// are opened and pooled by net/pool.h). No proxies, redirects, compression or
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

// Receives a 2xx body in blocks of at most 4096 bytes; a negative return
// stops the transfer and becomes the call's result.
typedef int (*morvek_http_sink_fn)(const void *data, size_t len, void *user);
// Upload progress: called with 0 before the body is written, then after
// every write with the bytes sent so far.
typedef void (*morvek_http_progress_fn)(uint64_t sent, uint64_t total, void *user);

// The connection's time-out record (filled when a wait times out), or NULL
// for NULL.
morvek_http_error_info_t *morvek_http_error_info(morvek_http_conn_t *c);
// Zeroes a time-out record; NULL ignored.
void morvek_http_error_info_clear(morvek_http_error_info_t *info);

// Codes of every request call: 0 for a 2xx reply, -1113 for any other
// complete reply (its status, headers and, for buffered calls, body still
// reported), -22 for a bad argument or header block (nothing sent), or a
// code of the table above. The connection carries one request at a time.

// Buffered request. `content_type` NULL sends no body; `extra` is a block of
// complete "Name: value\r\n" lines or NULL. The body (at most 64 MiB) and the
// head are copied into `arena` when both it and `out` are given; an error
// body is read whole, so the connection stays usable after -1113.
int morvek_http_request_full(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                             const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                             void *progress_user, morvek_arena_t *arena, morvek_http_response_t *out);
// The same operation as morvek_http_request_full.
int morvek_http_request_ex(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                           const void *body, size_t len, const char *extra, morvek_http_progress_fn progress,
                           void *progress_user, morvek_arena_t *arena, morvek_http_response_t *out);
// Any method, buffered, without upload progress.
int morvek_http_request(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                        const void *body, size_t len, const char *extra, morvek_arena_t *arena,
                        morvek_http_response_t *out);
// As morvek_http_request, with a body limit: at most `limit` body bytes
// (never more than 64 MiB) are kept, NUL-terminated, in the arena. Reading
// stops at the first byte past the limit; *cut (may be NULL) is then 1 and
// the connection is left unusable. A limit of 0 keeps no body.
int morvek_http_request_capped(morvek_http_conn_t *c, const char *method, const char *path, const char *content_type,
                               const void *body, size_t len, const char *extra, uint64_t limit, morvek_arena_t *arena,
                               morvek_http_response_t *out, int *cut);
// Buffered POST; a NULL content type is sent as application/octet-stream.
int morvek_http_post(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body, size_t len,
                     const char *extra, morvek_arena_t *arena, morvek_http_response_t *out);
// Buffered POST with upload progress.
int morvek_http_post_progress(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                              size_t len, const char *extra, morvek_http_progress_fn progress, void *progress_user,
                              morvek_arena_t *arena, morvek_http_response_t *out);
// Buffered GET.
int morvek_http_get(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                    morvek_http_response_t *out);
// Streaming GET: a 2xx body goes to `sink` in blocks of at most 4096 bytes;
// the request deadline (-1116), the cancel flag and the interrupt flag are
// checked between blocks, whatever the framing. A non-2xx reply is -1113 without its body; any failure, and
// the end of a body framed by the end of the connection, makes the
// connection unreusable. `status` and `content_length` may be NULL.
int morvek_http_get_stream(morvek_http_conn_t *c, const char *path, const char *extra, int *status,
                           int64_t *content_length, morvek_http_sink_fn sink, void *sink_user);
// As morvek_http_get_stream; the head (status and every header, no body) is
// also copied into the arena response.
int morvek_http_get_stream_head(morvek_http_conn_t *c, const char *path, const char *extra, morvek_arena_t *arena,
                                morvek_http_response_t *out, int64_t *content_length, morvek_http_sink_fn sink,
                                void *sink_user);
// Streaming POST: a 2xx body goes to `sink` as in the streaming GET; a 2xx
// reply without any body data is -1119 (except 204). For a non-2xx reply the
// start of its body (one read, at most errcap - 1 bytes, NUL-terminated) goes
// to `errbuf` and the result is -1113. Status and Retry-After seconds are
// reported through the out parameters (each may be NULL).
int morvek_http_post_stream(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                            size_t len, const char *extra, morvek_http_progress_fn progress, void *progress_user,
                            int *status, char *errbuf, size_t errcap, int *retry_after, morvek_http_sink_fn sink,
                            void *sink_user);
// morvek_http_post_stream without progress: the form the API workers call.
int morvek_http_post_stream_job(morvek_http_conn_t *c, const char *path, const char *content_type, const void *body,
                                size_t len, const char *extra, int *status, char *errbuf, size_t errcap,
                                int *retry_after, morvek_http_sink_fn sink, void *sink_user);
// A multipart/form-data POST of the parts with a random boundary, buffered.
// -22 when the connection, path, parts, arena or out is missing or count is
// 0; -12 when memory runs out.
int morvek_http_post_multipart(morvek_http_conn_t *c, const char *path, const morvek_http_part_t *parts, int count,
                               const char *extra, morvek_arena_t *arena, morvek_http_response_t *out);

// Builds a response in the arena from a head and a body (borrowed, not
// copied); when the header arrays do not fit they are left NULL. 0 or -22.
int morvek_http_response_copy(const morvek_http_head_t *head, const void *body, size_t len, morvek_arena_t *arena,
                              morvek_http_response_t *out);
// The value of the first extra header named `name` (ASCII case-insensitive),
// or NULL. The six headers of named fields are never among them.
const char *morvek_http_response_header(const morvek_http_response_t *r, const char *name);

// Writes all bytes in pieces of at most 64 KiB, checking the deadline before
// each and reporting progress after each. 0, -1116 (deadline), -1120 (send
// time-out), -1117 (interrupted), or a negative transport code.
int morvek_http_write_all(morvek_http_conn_t *c, const void *data, size_t len, morvek_http_progress_fn progress,
                          void *progress_user);
// Reads one CR LF line into buf (NUL-terminated, CR LF removed) within the
// deadline. Its length; -1115 when it would reach `cap` (the line is consumed
// to its end); -1118 for a control byte; -1116/-1117 on time-out or
// interrupt. The end of the stream returns what was read.
int morvek_http_read_line(morvek_http_conn_t *c, char *buf, size_t cap);
// Reads a response head into `head`: the status line ("HTTP/x.y" and three
// digits, 100 to 599), then header lines up to the empty line, keeping the
// six named headers and up to 32 others. Up to 8 interim (1xx, not 101) heads
// ahead of it are skipped. -22 for a malformed status line, more interim
// heads, a bare CR or LF in a line, a folded line, or Content-Length headers
// that disagree; 0, or a read code.
int morvek_http_read_head(morvek_http_conn_t *c, morvek_http_head_t *head);
// Seconds from a Retry-After value (number or IMF-fixdate), 0 when unusable.
int morvek_http_parse_retry_after(const char *value, time_t now);

// The process-wide trace level: 0 off, 1 one line per request, 2 heads and
// bodies too. All traces go to stderr.
void morvek_http_set_debug(int level);
int morvek_http_debug_level(void);
// A flag (owned by the caller, may be NULL) that stops body transfers with
// -1117 when non-zero.
void morvek_http_set_cancel_flag(morvek_http_conn_t *c, volatile int *flag);
// Replaces the poll callback the transport runs between wait slices.
void morvek_http_set_poll_callback(morvek_http_conn_t *c, morvek_http_poll_fn poll);
// Deadline = now + ms; below 1 clears it. Requests renew it from the
// connection's time-out at their start.
void morvek_http_set_deadline(morvek_http_conn_t *c, int ms);
// Removes the socket's receive time-out, so a long streaming read waits until
// data arrives, the stream ends, or the interrupt flag is set.
void morvek_http_clear_recv_timeout(morvek_http_conn_t *c);
