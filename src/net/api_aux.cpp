// Auxiliary provider endpoints (speech, images, videos, files,
// transcription) and the process-wide upload cache. Shares the chat road's
// key rules, retry policy and reports; must never keep a truncated reply as a
// whole one, nor put unchecked text into a request path.
#include "net/api_aux.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "net/api_internal.h"
#include "net/api_models.h"
#include "net/api_pool.h"
#include "net/pool.h"
#include "runtime/core/thread.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"

namespace {

using J = morvek_json_value_t;

// Null and empty count alike as "not given", so an optional field passed as "" is left out of a
// request just as a null one is.
bool set(const char *s) { return s && *s; }

// ---- The JSON requests (speech, images, videos) -------------------------------------

struct exchange_t {
  // Appended to the base path that was parsed from api_base, so it must begin with a slash.
  const char *suffix;  // "/audio/speech" ...
  const char *body;    // NULL: a GET
  // Speech and images set this and videos do not. Even when it is set, the pool is used only for a
  // request with a body and when the caller's options hold a pool.
  bool pool_ok;        // the worker pool may carry it
  bool long_key_fails; // a key too long for the header block is -1212 (else sent without it)
  // Handed to the retry decision as is; it plays no part in building the request. The job lookup
  // has no model, so it passes the job id here.
  const char *decide_name;  // the model name (or job id) for the decision
};

// A view of the reply, not an owner. Callers that parse it copy what they keep into the caller's
// arena.
struct reply_t {
  const char *body;  // NUL-terminated, in the arena
  size_t len;
  // Null when the reply came through the pool, so a reader needs a fallback of its own; speech
  // derives the type from the format it asked for.
  const char *content_type;  // direct road only
};

// Lives for one pool attempt. The destructor frees the buffer on each way out of that attempt,
// which is why the reply has to be copied into the arena before the return.
struct sink_buffer {
  morvek_api_buffer_t b{};
  int full = 0;
  ~sink_buffer() { morvek_api_buffer_free(&b); }
};

// The pool road's sink: the whole reply, up to the HTTP client's body cap.
int grow_sink(const void *bytes, size_t len, void *user) {
  auto *s = (sink_buffer *)user;
  // A sum exactly equal to the cap still passes. The flag is kept apart from the -1 because
  // exchange must tell an oversized reply, which it gives up on, from an append that failed.
  if (s->b.len + len > MORVEK_HTTP_BODY_MAX) {
    s->full = 1;
    return -1;
  }
  // The append's own result goes back to the pool, so a failed append also ends the transfer, but
  // with `full` still 0.
  return morvek_api_buffer_append(bytes, len, &s->b);
}

// Header lines; `with_key` tells whether the bearer line is among them.
// NULL for -1212 (message printed) or no memory.
const char *aux_headers(const morvek_api_options_t *o, morvek_arena_t *arena, bool long_key_fails, bool say,
                        bool *with_key, int *rc) {
  *rc = 0;
  // The options belong to the caller, so dropping the key below is done on a shallow copy.
  morvek_api_options_t copy = *o;
  *with_key = set(o->api_key);
  // The two constants set room aside beside the key: 8143 characters give 8192 and pass, 8144 give
  // 8193 and count as too long.
  if (set(o->api_key) && strlen(o->api_key) + 24 + 25 > 8192) {
    if (long_key_fails) {
      if (say) morvek_term_printf(stderr, "[api] api_key too long for header buffer.\n");
      *rc = MORVEK_API_ERR_AUTH;
      return nullptr;
    }
    // The header lines are then built without the key, and `with_key` turns false, so the callers
    // run their clear-key checks with an empty key rather than with one that is not sent.
    copy.api_key = "";
    *with_key = false;
  }
  const char *h = morvek_api_header_lines(&copy, arena, 0);
  if (!h) *rc = -12;
  return h;
}

// Sends one JSON request or GET and retries it as the shared retry code decides. The key, path and
// headers are settled once before the loop; each turn then takes the pool road or opens a fresh
// direct connection. On 0 the reply is in `out`; on an early failure `out` is left untouched.
int exchange(const morvek_api_options_t *o, const exchange_t &x, morvek_arena_t *arena, reply_t *out) {
  volatile int *intr = morvek_api_install_interrupt(o);
  morvek_api_endpoint_t ep;
  if (!o->api_base || morvek_api_parse_base(o->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_key_unusable(o->api_key, morvek_api_key_control_line);
  if (rc) return rc;
  // TLS needs both an api_base that asks for it and no_tls unset; no_tls can turn it off but
  // nothing here turns it on.
  int tls = (ep.tls && !o->no_tls) ? 1 : 0;
  // Zero or a negative timeout selects the default of 600000 ms, which is ten minutes.
  int timeout = o->timeout_ms < 1 ? 600000 : o->timeout_ms;
  char path[512];
  // snprintf returns the length it wanted to write, so a result of 512 or more means the path was
  // cut. A cut path would address another resource, so the request is refused; 511 characters
  // still fit with the NUL.
  if (snprintf(path, sizeof path, "%s%s", ep.base_path, x.suffix) >= (int)sizeof path) return MORVEK_API_ERR_REQUEST;
  bool with_key = false;
  const char *headers = aux_headers(o, arena, x.long_key_fails, true, &with_key, &rc);
  if (!headers) return rc;
  const char *key = with_key ? o->api_key : "";
  // Runs before any connection is opened or any job is posted, so a refusal here sends nothing.
  if ((rc = morvek_api_clear_key_precheck(ep.host, tls, key))) return rc;
  // Declared outside the loop so that it stays in force for each attempt and for the reports made
  // while deciding on a retry.
  morvek_api_report_key_scope key_scope(o->api_key);
  size_t body_len = x.body ? strlen(x.body) : 0;
  // Passed by address to the retry decision on each turn. It must stay outside the loop, or each
  // attempt would start with a fresh budget.
  int32_t budget = 1;
  char errbuf[MORVEK_API_ERRBUF];

  for (int attempt = 0;; attempt++) {
    // Checked at the top of each turn, so an interrupt that arrives during a wait or a sleep stops
    // the next attempt before it sends anything.
    if (*intr) return MORVEK_API_ERR_INTERRUPTED;
    // Reset on each turn so that a status or a retry delay from the previous attempt cannot steer
    // the decision about this one.
    int status = 0, retry_after = 0;
    const char *error_body = "";
    errbuf[0] = '\0';
    if (x.pool_ok && x.body && o->api_pool) {
      int64_t id = morvek_api_pool_post(o->api_pool, ep.host, ep.port, tls, o->insecure, timeout, path,
                                        "application/json", x.body, body_len, headers, intr);
      // An id of 0 means the pool did not take the job; there is nothing to wait for, and the
      // direct road is not tried instead.
      if (id == 0) return MORVEK_API_ERR_REQUEST;
      sink_buffer buf;
      rc = 0;
      morvek_api_pool_wait(o->api_pool, id, grow_sink, &buf, &status, &rc, &retry_after, errbuf, sizeof errbuf);
      // This refusal is about the key and not the network, so it is printed and returned without
      // going through the retry decision.
      if (rc == MORVEK_API_POOL_ERR_CLEAR_KEY) {
        morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      // Past the body cap, as on the direct road; the same reply would come again.
      if (buf.full) return MORVEK_HTTP_ERR_TOO_LONG;
      // A 2xx reply without a body is an empty reply here, as on the direct
      // road, not a transport failure worth retrying.
      if (rc == MORVEK_HTTP_ERR_EMPTY) rc = 0;
      if (rc == 0) {
        // One byte more than the reply holds the NUL that reply_t promises; `len` does not count
        // it. An empty reply still gets a valid one-byte string.
        char *copy = (char *)morvek_arena_alloc(arena, buf.b.len + 1);
        if (!copy) return -12;
        if (buf.b.len) memcpy(copy, buf.b.data, buf.b.len);
        copy[buf.b.len] = '\0';
        *out = reply_t{copy, buf.b.len, nullptr};
        return 0;
      }
      error_body = errbuf;
    } else {
      morvek_http_conn_t *conn = nullptr;
      int crc = morvek_http_connect(ep.host, ep.port, tls, o->insecure, timeout, morvek_api_pump, &conn, nullptr);
      if (crc != 0) {
        // A failed connect is tried once more after a second, and only on the very first turn. If
        // attempt 0 connected and got a retryable error, a connect failure on attempt 1 is
        // returned at once.
        if (attempt == 0) {
          morvek_api_sleep_ms(1000);
          continue;
        }
        return crc;
      }
      // Looks at the open connection before the request is written, since the key travels in the
      // headers of that first write.
      if ((rc = morvek_api_clear_key_postcheck(conn, ep.host, tls, key))) {
        morvek_http_close(conn);
        return rc;
      }
      morvek_http_response_t resp{};
      rc = x.body ? morvek_http_post(conn, path, "application/json", x.body, body_len, headers, arena, &resp)
                  : morvek_http_get(conn, path, headers, arena, &resp);
      // The connection is closed on success and failure alike before the reply is read, so
      // whatever `resp` points to must live in the arena and not in the connection.
      morvek_http_close(conn);
      if (rc == 0) {
        *out = reply_t{resp.body ? resp.body : "", (size_t)resp.body_len, resp.content_type};
        return 0;
      }
      // Status and retry delay are taken over only when the server answered with an error status.
      // For a transport failure they stay 0 and the decision rests on `rc`.
      if (rc == MORVEK_HTTP_ERR_STATUS) {
        status = resp.status;
        retry_after = resp.retry_after;
      }
      error_body = resp.body ? resp.body : "";
    }
    morvek_api_retry_t d;
    morvek_api_retry_decide(rc, status, retry_after, error_body, x.decide_name, attempt, *intr ? 1 : 0, &budget, &d);
    morvek_api_act_t act = morvek_api_retry_act(&d, status, error_body, x.body);
    if (act.action == MORVEK_API_RETRY_AGAIN) continue;
    if (act.action == MORVEK_API_RETRY_FAIL) return act.code;
    if (act.action == MORVEK_API_RETRY_DONE) {
      *out = reply_t{error_body, strlen(error_body), nullptr};
      return 0;
    }
    return MORVEK_API_ERR_PARSE;
  }
}

void key_str(morvek_json_writer_t *w, const char *k, const char *v) {
  morvek_json_writer_key(w, k);
  morvek_json_writer_string(w, v);
}

// Closes the outermost object, so nested values must be closed by then. Write errors are collected
// by the writer and looked at here once, which is why the callers do not check each field they
// add.
const char *finish(morvek_json_writer_t *w) {
  morvek_json_writer_end_object(w);
  if (morvek_json_writer_error(w)) return nullptr;
  return morvek_json_writer_finish(w);
}

// Missing members, members that are not strings and a failed copy all come out as null. The copy
// is needed because the parsed tree sits in a temporary arena that dies with the caller.
const char *str_or_null(morvek_arena_t *arena, const J *v) {
  const char *s = morvek_json_as_string(v, nullptr);
  return s ? morvek_arena_strdup(arena, s) : nullptr;
}

// Shared by creating and polling a job. The id is required; url and error may be absent and are
// then null. `out` is written as the last step, so a parse failure leaves it as it was.
int parse_video(const reply_t &r, morvek_arena_t *arena, morvek_api_video_job_t *out) {
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp) return -12;
  const J *root = nullptr;
  if (morvek_json_parse(r.body, r.len, tmp.get(), &root) != 0 || !root) return MORVEK_API_ERR_PARSE;
  const char *id = morvek_json_as_string(morvek_json_object_get(root, "id"), nullptr);
  if (!id) return MORVEK_API_ERR_PARSE;
  // The index of the matching word is stored as the job status, so the order must follow the
  // public status values. "completed" gives 2; an unknown or missing status keeps
  // MORVEK_API_VIDEO_OTHER.
  static const char *const s_status[] = {"queued", "in_progress", "completed", "failed"};
  morvek_api_video_job_t job{MORVEK_API_VIDEO_OTHER, morvek_arena_strdup(arena, id), nullptr, nullptr};
  const char *st = morvek_json_as_string(morvek_json_object_get(root, "status"), "");
  for (int i = 0; i < 4; i++)
    if (strcmp(st, s_status[i]) == 0) job.status = i;
  job.url = str_or_null(arena, morvek_json_object_get(root, "url"));
  job.error = str_or_null(arena, morvek_json_object_get(root, "error"));
  *out = job;
  return 0;
}

// ---- Multipart requests (files, transcription) ----------------------------------------

// The whole regular file at `path`, opened without following a final link.
bool read_file(const char *path, morvek_arena_t *arena, const char **data, size_t *len) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The type is checked on the open descriptor and not on the path, so the file that was checked
  // is the file that is read, even if the path is replaced in between.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The size is only a first guess. A file that shrinks ends the loop early with fewer bytes, and
  // one that grows is caught by the probe below. The extra byte is room for the final NUL.
  size_t cap = (size_t)st.st_size, n = 0;
  char *buf = (char *)morvek_arena_alloc(arena, cap + 1);
  while (buf) {
    // A full buffer does not prove the end of the file, so one more byte is asked for. An empty
    // file comes straight here with cap 0, reads nothing and succeeds with length 0.
    if (n == cap) {  // the file grew while it was read: take the rest as well
      char more;
      ssize_t r = read(fd, &more, 1);
      if (r == 0) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        buf = nullptr;
        break;
      }
      // The new block is always one byte larger than the new cap, for the NUL: a cap of 10
      // allocates 22 bytes and becomes 21, a cap of 0 allocates 2 and becomes 1. The old block
      // stays in the arena until that is freed.
      char *bigger = (char *)morvek_arena_alloc(arena, cap * 2 + 2);
      if (!bigger) {
        buf = nullptr;
        break;
      }
      memcpy(bigger, buf, n);
      bigger[n++] = more;
      buf = bigger;
      cap = cap * 2 + 1;
      continue;
    }
    ssize_t r = read(fd, buf + n, cap - n);
    if (r == 0) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      buf = nullptr;
      break;
    }
    n += (size_t)r;
  }
  close(fd);
  // A null buffer stands for both a failed allocation and a read error; the outputs are then left
  // unset, so a partial file is never handed on.
  if (!buf) return false;
  buf[n] = '\0';
  *data = buf;
  *len = n;
  return true;
}

// The key check of the multipart requests: a control byte, and a CR or LF
// named as such.
int multipart_key_check(const char *key) {
  int rc = morvek_api_key_unusable(key, morvek_api_key_control_line);
  if (rc && (strchr(key, '\r') || strchr(key, '\n')))
    morvek_term_printf(stderr, "[api] api_key contains CR or LF — rejected.\n");
  return rc;
}

// One multipart POST; the reply's string member `member` into *value.
int multipart(const morvek_api_options_t *o, const char *suffix, const char *label, const morvek_http_part_t *parts,
              int count, const char *member, morvek_arena_t *arena, const char **value) {
  morvek_api_endpoint_t ep;
  if (!o->api_base || morvek_api_parse_base(o->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  int tls = (ep.tls && !o->no_tls) ? 1 : 0;
  int timeout = o->timeout_ms < 1 ? 600000 : o->timeout_ms;
  char path[512];
  // As in exchange, a path that does not fit is refused rather than sent cut short.
  if (snprintf(path, sizeof path, "%s%s", ep.base_path, suffix) >= (int)sizeof path) return MORVEK_API_ERR_REQUEST;
  bool with_key = false;
  int rc = 0;
  // An overlong key is left out here without a message, and the request goes on without it.
  const char *headers = aux_headers(o, arena, false, false, &with_key, &rc);
  if (!headers) return rc;
  const char *key = with_key ? o->api_key : "";
  if ((rc = morvek_api_clear_key_precheck(ep.host, tls, key))) return rc;
  morvek_api_report_key_scope key_scope(o->api_key);
  morvek_http_conn_t *conn = nullptr;
  // There is no retry loop on this road: each connect failure becomes the same request error,
  // whatever its cause.
  if (morvek_http_connect(ep.host, ep.port, tls, o->insecure, timeout, nullptr, &conn, nullptr) != 0)
    return MORVEK_API_ERR_REQUEST;
  if ((rc = morvek_api_clear_key_postcheck(conn, ep.host, tls, key))) {
    morvek_http_close(conn);
    return rc;
  }
  morvek_http_response_t resp{};
  rc = morvek_http_post_multipart(conn, path, parts, count, headers, arena, &resp);
  morvek_http_close(conn);
  if (rc == MORVEK_HTTP_ERR_STATUS) {
    // A server error is classified and reported here, and the class is the result. Other transport
    // failures below are folded into the general request error.
    int code = morvek_api_classify_error(resp.status, resp.body);
    morvek_api_report_http_error(code, resp.status, resp.body, nullptr);
    return code;
  }
  if (rc != 0) return MORVEK_API_ERR_REQUEST;
  morvek_arena_ptr tmp(morvek_arena_new(0));
  const J *root = nullptr;
  const char *v = nullptr;
  // A failed temporary arena, an empty body, bad JSON and an absent or non-string member all leave
  // `v` null and end in the same message and parse error.
  if (tmp && resp.body && morvek_json_parse(resp.body, (size_t)resp.body_len, tmp.get(), &root) == 0)
    v = morvek_json_as_string(morvek_json_object_get(root, member), nullptr);
  if (!v) {
    morvek_term_printf(stderr, "[api] %s: response missing '%s' field\n", label, member);
    return MORVEK_API_ERR_PARSE;
  }
  *value = morvek_arena_strdup(arena, v);
  return *value ? 0 : -12;
}

// Keeps the local directories out of the upload: "/home/a/talk.wav" is sent as "talk.wav". The
// result points into `path` and lives as long as it does.
const char *base_name(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// ---- Upload cache ---------------------------------------------------------------------

struct upload_entry {
  char path[512];
  int64_t size;
  int64_t mtime;
  char file_id[256];
  int64_t stored;
  int in_use;
};

// Entries and count are touched under the mutex, which cache_lock holds until the end of the
// scope. `count` follows the number of slots in use and must change whenever `in_use` does.
struct upload_cache {
  morvek_mutex_t *mutex = nullptr;
  upload_entry entries[8] = {};
  int count = 0;
};

// The static initializer runs once even if several threads arrive together. The object is never
// deleted, so it stays usable while other statics are being destroyed at exit.
upload_cache *cache() {
  static upload_cache *c = [] {
    auto *n = new upload_cache;
    n->mutex = morvek_mutex_new(0);
    return n;
  }();
  return c;
}

int64_t wall_seconds() { return (int64_t)time(nullptr); }

struct cache_lock {
  upload_cache *c;
  explicit cache_lock(upload_cache *cc) : c(cc) { morvek_mutex_lock(c->mutex); }
  ~cache_lock() { morvek_mutex_unlock(c->mutex); }
};

// The id of an unchanged file uploaded within the hour, copied into the arena.
const char *cache_find(const char *path, const struct stat &st, morvek_arena_t *arena) {
  upload_cache *c = cache();
  cache_lock lock(c);
  int64_t now = wall_seconds();
  for (upload_entry &e : c->entries)
    if (e.in_use && now - e.stored > 3600) {
      e.in_use = 0;
      c->count--;
    }
  for (upload_entry &e : c->entries)
    if (e.in_use && strcmp(e.path, path) == 0 && e.size == (int64_t)st.st_size && e.mtime == (int64_t)st.st_mtime)
      return morvek_arena_strdup(arena, e.file_id);
  return nullptr;
}

void cache_store(const char *path, const struct stat &st, const char *id) {
  // Strings that would not fit with their NUL are not cached at all. A cut path could match
  // another file, and a cut id would name nothing; the upload itself has already succeeded.
  if (strlen(path) >= sizeof upload_entry::path || strlen(id) >= sizeof upload_entry::file_id) return;
  upload_cache *c = cache();
  cache_lock lock(c);
  upload_entry *slot = nullptr;
  // A slot with the same path is reused first, so a changed file replaces its old entry and no
  // path appears twice. Next comes any free slot.
  for (upload_entry &e : c->entries)
    if (e.in_use && strcmp(e.path, path) == 0) slot = &e;
  for (upload_entry &e : c->entries)
    if (!slot && !e.in_use) slot = &e;
  // With all eight slots taken, the one stored longest ago is overwritten. With stored times 50,
  // 20 and 90 in the first three and later ones elsewhere, the second goes.
  if (!slot) {
    slot = &c->entries[0];
    for (upload_entry &e : c->entries)
      if (e.stored < slot->stored) slot = &e;
  }
  // Must run before `in_use` is set below: replacing a live entry keeps the count, filling a free
  // slot raises it.
  if (!slot->in_use) c->count++;
  snprintf(slot->path, sizeof slot->path, "%s", path);
  snprintf(slot->file_id, sizeof slot->file_id, "%s", id);
  slot->size = (int64_t)st.st_size;
  slot->mtime = (int64_t)st.st_mtime;
  slot->stored = wall_seconds();
  slot->in_use = 1;
}

// A video job id is a path segment of a request that carries the key: plain
// characters only, and no "." or ".." segment.
bool job_id_ok(const char *id) {
  // Refusing a leading dot rules out "." and "..", and ".x" along with them. Slash, percent sign
  // and question mark fail the loop below, so the id can neither leave its segment nor start a
  // query.
  if (!set(id) || id[0] == '.') return false;
  for (const char *p = id; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '.' ||
          *p == '_' || *p == '-'))
      return false;
  return true;
}

}  // namespace

int morvek_api_create_speech(const morvek_api_options_t *o, const morvek_api_speech_request_t *q,
                             morvek_arena_t *arena, morvek_api_audio_t *out) {
  if (!o || !q || !arena || !out || !set(q->model) || !set(q->input) || !set(q->voice)) return -22;
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return MORVEK_API_ERR_REQUEST;
  morvek_json_writer_begin_object(w);
  key_str(w, "model", q->model);
  key_str(w, "input", q->input);
  key_str(w, "voice", q->voice);
  if (set(q->response_format)) key_str(w, "response_format", q->response_format);
  // NaN is the mark for "no speed given", so a speed of 0 is a real value and is sent.
  if (!isnan(q->speed)) {
    morvek_json_writer_key(w, "speed");
    morvek_json_writer_double(w, q->speed);
  }
  if (set(q->user)) key_str(w, "user", q->user);
  const char *body = finish(w);
  if (!body) return MORVEK_API_ERR_REQUEST;
  reply_t r{};
  int rc = exchange(o, {"/audio/speech", body, true, true, q->model}, arena, &r);
  if (rc) return rc;
  // A success status without any audio bytes is treated as a failure, so the caller never receives
  // an empty clip.
  if (r.len == 0) return MORVEK_API_ERR_PARSE;
  const char *mime = r.content_type;
  if (!set(mime)) {
    static const char *const s_mime[][2] = {{"mp3", "audio/mpeg"}, {"opus", "audio/ogg"}, {"aac", "audio/aac"},
                                            {"flac", "audio/flac"}, {"wav", "audio/wav"},  {"pcm", "audio/pcm"}};
    // Used when the reply named no type, as on the pool road. "opus" gives audio/ogg; a missing or
    // unknown format stays at audio/mpeg.
    mime = "audio/mpeg";
    for (auto &m : s_mime)
      if (q->response_format && strcmp(q->response_format, m[0]) == 0) mime = m[1];
  }
  *out = morvek_api_audio_t{(const uint8_t *)r.body, r.len, morvek_arena_strdup(arena, mime)};
  return 0;
}

int morvek_api_generate_image(const morvek_api_options_t *o, const morvek_api_image_request_t *q,
                              morvek_arena_t *arena, morvek_api_images_t *out) {
  if (!o || !q || !arena || !out || !set(q->model) || !set(q->prompt)) return -22;
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return MORVEK_API_ERR_REQUEST;
  morvek_json_writer_begin_object(w);
  key_str(w, "model", q->model);
  key_str(w, "prompt", q->prompt);
  // Zero or a negative count means "not given", and the field is left out.
  if (q->n > 0) {
    morvek_json_writer_key(w, "n");
    morvek_json_writer_int(w, q->n);
  }
  const char *const texts[][2] = {{"size", q->size}, {"quality", q->quality}, {"response_format", q->response_format},
                                  {"style", q->style}, {"user", q->user}};
  for (auto &t : texts)
    if (set(t[1])) key_str(w, t[0], t[1]);
  const char *body = finish(w);
  if (!body) return MORVEK_API_ERR_REQUEST;
  reply_t r{};
  int rc = exchange(o, {"/images/generations", body, true, true, q->model}, arena, &r);
  if (rc) return rc;
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp) return -12;
  const J *root = nullptr;
  if (morvek_json_parse(r.body, r.len, tmp.get(), &root) != 0 || !root) return MORVEK_API_ERR_PARSE;
  const J *data = morvek_json_object_get(root, "data");
  // The type must be checked before the array part of the value is read below.
  if (!data || data->type != MORVEK_JSON_ARRAY) return MORVEK_API_ERR_PARSE;
  morvek_api_images_t imgs{nullptr, data->array.count};
  // An empty "data" array is a success with count 0 and null items. Otherwise the block is zeroed,
  // one record for each element.
  if (imgs.count) {
    imgs.items = (morvek_api_image_t *)morvek_arena_calloc(arena, imgs.count * sizeof(morvek_api_image_t));
    if (!imgs.items) return -12;
  }
  for (size_t i = 0; i < imgs.count; i++) {
    const J *el = &data->array.items[i];
    imgs.items[i].url = str_or_null(arena, morvek_json_object_get(el, "url"));
    imgs.items[i].b64_json = str_or_null(arena, morvek_json_object_get(el, "b64_json"));
    imgs.items[i].revised_prompt = str_or_null(arena, morvek_json_object_get(el, "revised_prompt"));
  }
  *out = imgs;
  return 0;
}

int morvek_api_create_video(const morvek_api_options_t *o, const morvek_api_video_request_t *q,
                            morvek_arena_t *arena, morvek_api_video_job_t *out) {
  if (!o || !q || !arena || !out || !set(q->model) || !set(q->prompt)) return -22;
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return MORVEK_API_ERR_REQUEST;
  morvek_json_writer_begin_object(w);
  key_str(w, "model", q->model);
  key_str(w, "prompt", q->prompt);
  if (q->seconds > 0) {
    morvek_json_writer_key(w, "seconds");
    morvek_json_writer_int(w, q->seconds);
  }
  if (set(q->user)) key_str(w, "user", q->user);
  const char *body = finish(w);
  if (!body) return MORVEK_API_ERR_REQUEST;
  reply_t r{};
  // Neither the pool nor the long-key failure applies to videos: the request goes over a direct
  // connection, and an overlong key is dropped.
  int rc = exchange(o, {"/videos", body, false, false, q->model}, arena, &r);
  return rc ? rc : parse_video(r, arena, out);
}

int morvek_api_get_video(const morvek_api_options_t *o, const char *job_id, morvek_arena_t *arena,
                         morvek_api_video_job_t *out) {
  if (!o || !arena || !out || !job_id_ok(job_id)) return -22;
  // A named string, because the request keeps a bare pointer into it that must stay valid through
  // all attempts.
  std::string suffix = std::string("/videos/") + job_id;
  reply_t r{};
  int rc = exchange(o, {suffix.c_str(), nullptr, false, false, job_id}, arena, &r);
  return rc ? rc : parse_video(r, arena, out);
}

int morvek_api_upload_file(const morvek_api_options_t *o, const char *path, const char *content_type,
                           const char *purpose, morvek_arena_t *arena, const char **file_id) {
  if (!o || !set(path) || !set(content_type) || !set(purpose) || !arena || !file_id) return -22;
  struct stat st;
  // Taken before the file is read. If the file changes during the upload, the entry carries the
  // older size and mtime, and a later lookup that sees different ones misses and uploads again.
  bool regular = stat(path, &st) == 0 && S_ISREG(st.st_mode);
  if (regular)
    if (const char *id = cache_find(path, st, arena)) {
      *file_id = id;
      return 0;
    }
  int rc = multipart_key_check(o->api_key);
  if (rc) return rc;
  morvek_api_endpoint_t ep;
  // The parsed endpoint is not used here, as multipart parses the base again; this stops a bad
  // base before the whole file is read into memory.
  if (!o->api_base || morvek_api_parse_base(o->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  const char *data = nullptr;
  size_t len = 0;
  if (!read_file(path, arena, &data, &len)) {
    morvek_term_printf(stderr, "[api] upload_file: cannot read '%s'\n", path);
    return MORVEK_API_ERR_REQUEST;
  }
  // The parts hold pointers, not copies, so the file data and the strings must outlive the
  // multipart call.
  morvek_http_part_t parts[2] = {{"purpose", nullptr, "text/plain", purpose, strlen(purpose)},
                                 {"file", base_name(path), content_type, data, len}};
  const char *id = nullptr;
  rc = multipart(o, "/files", "upload_file", parts, 2, "id", arena, &id);
  if (rc) return rc;
  *file_id = id;
  // Reached only after the server returned an id, so a failed upload leaves no entry behind.
  if (regular) cache_store(path, st, id);
  return 0;
}

int morvek_api_transcribe(const morvek_api_options_t *o, const char *path, const char *language, morvek_arena_t *arena,
                          const char **text) {
  if (!o || !set(path) || !arena || !text) return -22;
  int rc = multipart_key_check(o->api_key);
  if (rc) return rc;
  morvek_api_endpoint_t ep;
  if (!o->api_base || morvek_api_parse_base(o->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  const char *data = nullptr;
  size_t len = 0;
  if (!read_file(path, arena, &data, &len)) {
    morvek_term_printf(stderr, "[api] transcribe: cannot read '%s'\n", path);
    return MORVEK_API_ERR_REQUEST;
  }
  const char *model = set(o->model) ? o->model : "whisper-1";
  // The language part comes last so that it can be dropped by passing a count of 2 when no
  // language is set; its null pointer is then never handed on as a part to send.
  morvek_http_part_t parts[3] = {{"file", base_name(path), "application/octet-stream", data, len},
                                 {"model", nullptr, "text/plain", model, strlen(model)},
                                 {"language", nullptr, "text/plain", language, language ? strlen(language) : 0}};
  return multipart(o, "/audio/transcriptions", "transcribe", parts, set(language) ? 3 : 2, "text", arena, text);
}

void morvek_api_upload_cache_clear(void) {
  upload_cache *c = cache();
  cache_lock lock(c);
  // Fresh entries wipe the paths and ids as well as the `in_use` flags; the mutex is kept, since
  // the cache goes on being used.
  for (upload_entry &e : c->entries) e = upload_entry{};
  c->count = 0;
}
