// Model list endpoint: GETs the list (retried by the retry policy, through
// the worker pool when the options carry one) and one model's description,
// and merges what the endpoint reports into the capability cache. Shares the
// key rules of every provider road; never sends an id that holds "/".
#include "net/api_models.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "net/api_internal.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/pool.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"

namespace {

using J = morvek_json_value_t;

// Copies the string out of the parsed tree, so the result outlives the temporary arena the tree
// sits in. It never returns NULL: a missing string or a failed copy gives "", which callers can
// test with *s alone.
const char *text_or_empty(morvek_arena_t *arena, const J *v) {
  const char *s = morvek_json_as_string(v, nullptr);
  const char *c = morvek_arena_strdup(arena, s ? s : "");
  return c ? c : "";
}

// Sets all four fields whatever the element holds, so an uninitialised info may be passed in.
// Strings are copied into `arena`; nothing points back into `el`.
void fill_info(morvek_arena_t *arena, const J *el, morvek_api_model_info_t *info) {
  info->id = text_or_empty(arena, morvek_json_object_get(el, "id"));
  info->owned_by = text_or_empty(arena, morvek_json_object_get(el, "owned_by"));
  info->object = text_or_empty(arena, morvek_json_object_get(el, "object"));
  const J *c = morvek_json_object_get(el, "created");
  // A missing value, or one that is neither an integer nor a double, leaves 0.
  info->created = 0;
  if (c && c->type == MORVEK_JSON_INT) info->created = morvek_json_as_int(c, 0);
  if (c && c->type == MORVEK_JSON_DOUBLE) {
    double d = morvek_json_as_double(c, 0);
    // Casting a double outside the int64_t range is undefined, so the bounds stay just inside it.
    // NaN fails both comparisons and keeps the 0, while 1.7e9 becomes 1700000000.
    if (d > -9.2e18 && d < 9.2e18) info->created = (int64_t)d;
  }
}

// The bearer and User-Agent lines; NULL (with the message when `say`) for a
// key too long for the 8192-byte header block of these requests.
const char *list_headers(const morvek_api_options_t *o, morvek_arena_t *arena, bool say) {
  // The sum may reach 8192 but not pass it: a key of 8143 bytes gives 8192 and goes through, one
  // of 8144 is refused. NULL can also come from the line below when memory runs out, and callers
  // treat both as an auth error.
  if (o->api_key && strlen(o->api_key) + 24 + 25 > 8192) {
    if (say) morvek_term_printf(stderr, "[api] api_key too long for header buffer.\n");
    return nullptr;
  }
  return morvek_api_header_lines(o, arena, 0);
}

// Collects the reply of one pool request and frees it on every way out of the scope, early returns
// included.
struct buffer_guard {
  morvek_api_buffer_t b{};
  int full = 0;  // the reply passed the body cap
  ~buffer_guard() { morvek_api_buffer_free(&b); }
};

// Makes the same cap test as morvek_api_buffer_append, but ahead of it, so that `full` tells an
// oversized reply from a failed allocation; both return -1.
int guarded_append(const void *bytes, size_t len, void *user) {
  auto *g = (buffer_guard *)user;
  if (g->b.len + len > MORVEK_HTTP_BODY_MAX) {
    g->full = 1;
    return -1;
  }
  return morvek_api_buffer_append(bytes, len, &g->b);
}

// The list and one description: `quiet` (the prefetch) makes one attempt and
// prints nothing.
int list_models(const morvek_api_options_t *opts, morvek_arena_t *arena, morvek_api_model_list_t *list, bool quiet);
int model_info(const morvek_api_options_t *opts, const char *model_id, morvek_arena_t *arena,
               morvek_api_model_info_t *info, bool quiet);

}  // namespace

// Appends to a growing buffer and keeps a NUL after the data, which `len` doesn't count. On
// failure the buffer keeps its earlier contents and still has to be freed by its owner.
int morvek_api_buffer_append(const void *bytes, size_t len, void *user) {
  auto *b = (morvek_api_buffer_t *)user;
  if (!b || !bytes) return -1;
  if (b->len + len > MORVEK_HTTP_BODY_MAX) return -1;
  // One byte more than the data, for the terminator.
  size_t need = b->len + len + 1;
  if (need > b->cap) {
    // Capacity starts at 4096 and doubles until it fits: a first append of 5000 bytes needs 5001
    // and gets 8192. Near SIZE_MAX the loop takes `need` itself, since doubling would wrap and
    // never end.
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; assigning straight to b->data would leak it.
    char *n = (char *)realloc(b->data, cap);
    if (!n) return -1;
    b->data = n;
    b->cap = cap;
  }
  memcpy(b->data + b->len, bytes, len);
  b->len += len;
  b->data[b->len] = '\0';
  return 0;
}

// Resets the struct after freeing, so a second call or a new append on the same buffer works.
void morvek_api_buffer_free(morvek_api_buffer_t *b) {
  if (!b) return;
  free(b->data);
  *b = morvek_api_buffer_t{};
}

// Parses into a temporary arena and copies what the caller keeps into `arena`. `list` may be NULL:
// the capability cache is still updated, which is all the prefetch wants. On failure `list` is not
// written.
int morvek_api_parse_model_list(const char *body, size_t len, morvek_arena_t *arena, morvek_api_model_list_t *list) {
  if (!body || !arena) return MORVEK_API_ERR_PARSE;
  // Larger replies ask for room up front: 20000 bytes ask for 80000, while 16384 or fewer pass 0.
  morvek_arena_ptr tmp(morvek_arena_new(len > 16384 ? len * 4 : 0));
  if (!tmp) return -12;
  const J *root = nullptr;
  if (morvek_json_parse(body, len, tmp.get(), &root) != 0 || !root) return MORVEK_API_ERR_PARSE;
  const J *data = morvek_json_object_get(root, "data");
  if (!data || data->type != MORVEK_JSON_ARRAY) return MORVEK_API_ERR_PARSE;
  size_t n = data->array.count;
  // An empty array is a success, with both pointers NULL and a count of 0.
  const char **ids = n ? (const char **)morvek_arena_calloc(arena, n * sizeof *ids) : nullptr;
  auto *infos = n ? (morvek_api_model_info_t *)morvek_arena_calloc(arena, n * sizeof(morvek_api_model_info_t)) : nullptr;
  if (n && (!ids || !infos)) return -12;
  for (size_t i = 0; i < n; i++) {
    const J *el = &data->array.items[i];
    fill_info(arena, el, &infos[i]);
    // Shares the string with infos[i], so both arrays run in step. An element without an id keeps
    // its slot as "" and is only left out of the cache merge.
    ids[i] = infos[i].id;
    if (*infos[i].id && el->type == MORVEK_JSON_OBJECT) morvek_models_merge_metadata(infos[i].id, el);
  }
  if (list) {
    list->ids = ids;
    list->count = n;
    list->infos = infos;
  }
  return 0;
}

int morvek_api_list_models(const morvek_api_options_t *opts, morvek_arena_t *arena, morvek_api_model_list_t *list) {
  return list_models(opts, arena, list, false);
}

namespace {

// Checks everything that needs no connection first, then loops over attempts through the pool or a
// direct connection until a reply parses, an error is final or the user interrupts. The early
// argument, address and key errors return before `list` is reset; later failures leave it empty.
int list_models(const morvek_api_options_t *opts, morvek_arena_t *arena, morvek_api_model_list_t *list, bool quiet) {
  if (!opts || !arena) return MORVEK_API_ERR_REQUEST;
  volatile int *intr = morvek_api_install_interrupt(opts);
  morvek_api_endpoint_t ep;
  if (!opts->api_base || morvek_api_parse_base(opts->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_key_unusable(opts->api_key, quiet ? nullptr : morvek_api_key_control_line);
  if (rc) return rc;
  int tls = (ep.tls && !opts->no_tls) ? 1 : 0;
  char path[512];
  if (snprintf(path, sizeof path, "%s/models", ep.base_path) >= (int)sizeof path) return MORVEK_API_ERR_REQUEST;
  if (list) *list = morvek_api_model_list_t{};
  const char *headers = list_headers(opts, arena, !quiet);
  if (!headers) return MORVEK_API_ERR_AUTH;
  // Only 0 refuses here. A host name gives -1 and goes on, to be judged by the peer that is
  // actually reached.
  if (!tls && opts->api_key && *opts->api_key && morvek_api_clear_key_literal(ep.host) == 0)
    return quiet ? MORVEK_API_ERR_REQUEST : morvek_api_clear_key_precheck(ep.host, tls, opts->api_key);
  // Declared outside the loop so the key stays registered through all attempts and the retry
  // reports, and is cleared on any return.
  morvek_api_report_key_scope key_scope(opts->api_key);
  int timeout = opts->timeout_ms < 1 ? 600000 : opts->timeout_ms;
  // Lives outside the loop because the retry policy gets it by pointer, so the attempts share one
  // budget.
  int32_t budget = 1;
  char errbuf[MORVEK_API_ERRBUF];

  for (int attempt = 0;; attempt++) {
    // Checked before each attempt, so an interrupt during a retry wait stops the call before
    // another request goes out.
    if (*intr) return MORVEK_API_ERR_INTERRUPTED;
    int status = 0, retry_after = 0;
    const char *error_body = "";
    if (opts->api_pool) {
      int64_t id = morvek_api_pool_get(opts->api_pool, ep.host, ep.port, tls, opts->insecure, timeout, path, headers,
                                       intr);
      if (id == 0) return MORVEK_API_ERR_REQUEST;
      // Fresh for each attempt, so a partial reply from a failed one can't end up in front of the
      // next.
      buffer_guard buf;
      errbuf[0] = '\0';
      rc = 0;
      morvek_api_pool_wait(opts->api_pool, id, guarded_append, &buf, &status, &rc, &retry_after, errbuf,
                           sizeof errbuf);
      // On this road the connection isn't visible here, so a refusal over the peer comes back as
      // this code instead of from a check after the connect.
      if (rc == MORVEK_API_POOL_ERR_CLEAR_KEY) {
        if (!quiet) morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      // The parser copies all it keeps into `arena`, so `buf` may be freed on return.
      if (rc == 0) return morvek_api_parse_model_list(buf.b.data ? buf.b.data : "", buf.b.len, arena, list);
      // Past the body cap, as on the direct road; the same list would come again.
      if (buf.full) return MORVEK_HTTP_ERR_TOO_LONG;
      // errbuf is declared outside the loop and so is still valid for the retry decision below,
      // after `buf` is gone.
      error_body = errbuf;
    } else {
      morvek_http_conn_t *conn = nullptr;
      int crc = morvek_http_connect(ep.host, ep.port, tls, opts->insecure, timeout, morvek_api_pump, &conn, nullptr);
      if (crc != 0) {
        // A failed connect doesn't reach the retry policy: only the first attempt gets one more
        // try after a second. That try counts, so the policy later sees attempt 1.
        if (attempt == 0 && !quiet) {
          morvek_api_sleep_ms(1000);
          continue;
        }
        return crc;
      }
      // Must come before the GET, which carries the key in its headers.
      if (!tls && opts->api_key && *opts->api_key && !morvek_api_clear_key_conn_ok(conn)) {
        morvek_http_close(conn);
        if (!quiet) morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      morvek_http_response_t resp{};
      rc = morvek_http_get(conn, path, headers, arena, &resp);
      morvek_http_close(conn);
      if (rc == 0) return morvek_api_parse_model_list(resp.body ? resp.body : "", (size_t)resp.body_len, arena, list);
      // Other failures leave status at 0, so the policy has only rc to go by.
      if (rc == MORVEK_HTTP_ERR_STATUS) {
        status = resp.status;
        retry_after = resp.retry_after;
      }
      error_body = resp.body ? resp.body : "";
    }
    if (quiet) return rc;
    morvek_api_retry_t d;
    morvek_api_retry_decide(rc, status, retry_after, error_body, opts->model, attempt, *intr ? 1 : 0, &budget, &d);
    morvek_api_act_t act = morvek_api_retry_act(&d, status, error_body, nullptr);
    if (act.action == MORVEK_API_RETRY_AGAIN) continue;
    if (act.action == MORVEK_API_RETRY_FAIL) return act.code;
    return MORVEK_API_ERR_PARSE;
  }
}

}  // namespace

int morvek_api_get_model_info(const morvek_api_options_t *opts, const char *model_id, morvek_arena_t *arena,
                              morvek_api_model_info_t *info) {
  return model_info(opts, model_id, arena, info, false);
}

namespace {

// Makes a single attempt on a direct connection, even when the options carry a pool. Bad arguments
// give -22. Key and header problems come back as codes without a message, also when `quiet` is
// false; `quiet` only silences the clear-key refusal.
int model_info(const morvek_api_options_t *opts, const char *model_id, morvek_arena_t *arena,
               morvek_api_model_info_t *info, bool quiet) {
  if (!opts || !arena || !opts->api_base || !*opts->api_base || !model_id || !*model_id || strchr(model_id, '/'))
    return -22;
  morvek_api_install_interrupt(opts);
  morvek_api_endpoint_t ep;
  if (morvek_api_parse_base(opts->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_key_unusable(opts->api_key, nullptr);
  if (rc) return rc;
  char path[640];
  if (snprintf(path, sizeof path, "%s/models/%s", ep.base_path, model_id) >= (int)sizeof path)
    return MORVEK_API_ERR_REQUEST;
  const char *headers = list_headers(opts, arena, false);
  if (!headers) return MORVEK_API_ERR_AUTH;
  int tls = (ep.tls && !opts->no_tls) ? 1 : 0;
  bool clear_key = !tls && opts->api_key && *opts->api_key;
  if (clear_key && morvek_api_clear_key_literal(ep.host) == 0) {
    if (!quiet) morvek_api_print_clear_key_refusal(ep.host);
    return MORVEK_API_ERR_REQUEST;
  }
  morvek_api_report_key_scope key_scope(opts->api_key);
  int timeout = opts->timeout_ms < 1 ? 600000 : opts->timeout_ms;
  morvek_http_conn_t *conn = nullptr;
  rc = morvek_http_connect(ep.host, ep.port, tls, opts->insecure, timeout, morvek_api_pump, &conn, nullptr);
  if (rc != 0) return rc;
  if (clear_key && !morvek_api_clear_key_conn_ok(conn)) {
    morvek_http_close(conn);
    if (!quiet) morvek_api_print_clear_key_refusal(ep.host);
    return MORVEK_API_ERR_REQUEST;
  }
  morvek_http_response_t resp{};
  rc = morvek_http_get(conn, path, headers, arena, &resp);
  morvek_http_close(conn);
  // Any HTTP error status is reported as a model error, whatever its number.
  if (rc == MORVEK_HTTP_ERR_STATUS) return MORVEK_API_ERR_MODEL;
  if (rc != 0) return rc;
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp) return -12;
  const J *root = nullptr;
  if (!resp.body || morvek_json_parse(resp.body, (size_t)resp.body_len, tmp.get(), &root) != 0 || !root ||
      root->type != MORVEK_JSON_OBJECT)
    return MORVEK_API_ERR_PARSE;
  // Filled locally and copied at the end, so the caller's info stays untouched on failure.
  morvek_api_model_info_t mine;
  fill_info(arena, root, &mine);
  if (*mine.id) morvek_models_merge_metadata(mine.id, root);
  if (info) *info = mine;
  return 0;
}

}  // namespace

// Warms the capability cache: results and errors are dropped, and the arena with the copied
// strings goes on return. The list comes first and its failure doesn't stop the single-model
// request.
void morvek_api_prefetch_model_info(const morvek_api_options_t *opts) {
  if (!opts || !opts->api_base || !*opts->api_base) return;
  if (morvek_api_key_unusable(opts->api_key, nullptr) != 0) return;
  if (opts->api_key && strlen(opts->api_key) > 8000) return;
  // A shallow copy, so the short timeout doesn't reach the caller's options; the strings and the
  // pool are still shared with them.
  morvek_api_options_t quick = *opts;
  quick.timeout_ms = 2000;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return;
  list_models(&quick, arena.get(), nullptr, true);
  if (quick.model && *quick.model) model_info(&quick, quick.model, arena.get(), nullptr, true);
}
