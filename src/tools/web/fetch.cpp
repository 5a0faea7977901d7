// web_fetch: one HTTP(S) request under the network policy, its answer read
// back as text (HTML and XML reduced to plain text) or as a JSON record.
// Never receives more than the cap, never caches a body it cut, and never
// lets a caller header end the head or replace the managed ones.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "net/http_cache.h"
#include "net/netpolicy.h"
#include "net/pool.h"
#include "runtime/term/spinner.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "tools/web/web_internal.h"

namespace {

// Carries out a single web request and shapes the answer for the tool's caller. Control passes
// from the URL gate to the connection, the peer check, the argument checks, the cache lookup, the
// request itself and at last the text or JSON form. The cache is shared by the whole process and
// keyed by URL: its validators make the request conditional, and a 304 is then answered from the
// stored body. Results live in the arena or in static strings, so nothing is left for the caller
// to free. The method classes here decide both whether approval is asked and whether a body is
// sent.
constexpr uint64_t kDefaultCap = 2097152;
// Each marker ends in a newline, so the body after it starts on a line of its own.
const char *const kHit = "[morvek cache: hit (304 not modified)]\n";
const char *const kStored = "[morvek cache: stored]\n";
const char *const kMiss = "[morvek cache: miss (no validator)]\n";

// A null text means the arena could not build the message, so callers can pass the result of
// morvek_arena_printf straight in.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Closes the connection on the early returns of web_fetch. Code that closes it by hand must set c
// to null afterwards, or the destructor would close it a second time.
struct conn_guard {
  morvek_http_conn_t *c = nullptr;
  ~conn_guard() { morvek_http_close(c); }
};

// Searches by length and not up to a NUL, so a line break behind an embedded NUL is still found.
bool has_crlf(const char *s, size_t n) { return memchr(s, '\r', n) || memchr(s, '\n', n); }

// Checks every custom header first, then builds their lines; 0 or -1301.
int custom_headers(const morvek_json_value_t *h, std::string *lines, bool *ua, bool *accept, const char **err) {
  // Headers that are absent or not an object count as none given, which is not an error.
  if (!h || h->type != MORVEK_JSON_OBJECT || h->object.count == 0) return 0;
  for (size_t i = 0; i < h->object.count; i++) {
    const char *k = h->object.keys[i];
    const morvek_json_value_t *v = &h->object.values[i];
    if (v->type != MORVEK_JSON_STRING) return *err = "web_fetch: 'headers' values must be strings", MORVEK_TOOLS_EINVAL;
    if (!k[0]) return *err = "web_fetch: 'headers' has empty key", MORVEK_TOOLS_EINVAL;
    // A colon would end the name early, and a line break would begin a header line of the caller's
    // own making.
    if (strpbrk(k, "\r\n:"))
      return *err = "web_fetch: 'headers' key contains illegal character (CR/LF/':')", MORVEK_TOOLS_EINVAL;
    // The head is later passed on as a C string, so a NUL inside a value would cut off the header
    // lines after it.
    if (has_crlf(v->string.str, v->string.len) || memchr(v->string.str, '\0', v->string.len))
      return *err = "web_fetch: 'headers' value contains CR/LF (header-injection guard)", MORVEK_TOOLS_EINVAL;
  }
  for (size_t i = 0; i < h->object.count; i++) {
    const char *k = h->object.keys[i];
    // Managed names are dropped without an error, in whatever letter case they are written.
    if (!strcasecmp(k, "Host") || !strcasecmp(k, "Content-Length") || !strcasecmp(k, "Content-Type")) continue;
    // These flags make web_fetch leave out its own default line, so the header is not sent twice.
    if (!strcasecmp(k, "User-Agent")) *ua = true;
    if (!strcasecmp(k, "Accept")) *accept = true;
    const morvek_json_value_t *v = &h->object.values[i];
    lines->append(k).append(": ").append(v->string.str, v->string.len).append("\r\n");
  }
  return 0;
}

// JSON text must be valid UTF-8, so any other body is replaced by an error message and its byte
// count. That record has no truncated or cache field. The URL, content type and body are escaped,
// while cache is inserted as it is and so must stay one of the plain words passed in by web_fetch.
const char *json_result(morvek_arena_t *a, int status, const char *ctype, const char *url, bool truncated,
                        const char *cache, const char *body, size_t len) {
  if (!morvek_web_utf8_valid(body, len))
    return morvek_arena_printf(a,
                               "{\"status\":%d,\"content_type\":\"%s\",\"url\":\"%s\",\"error\":\"binary body \xE2\x80\x94 "
                               "use format=text and decode bytes manually; format=json requires UTF-8 content per RFC "
                               "8259\",\"body_bytes\":%zu}",
                               status, morvek_tools_json_escape(a, ctype), morvek_tools_json_escape(a, url), len);
  return morvek_arena_printf(a,
                             "{\"status\":%d,\"content_type\":\"%s\",\"url\":\"%s\",\"truncated\":%s,\"cache\":\"%s\","
                             "\"body\":\"%s\"}",
                             status, morvek_tools_json_escape(a, ctype), morvek_tools_json_escape(a, url),
                             truncated ? "true" : "false", cache, morvek_tools_json_escape_n(a, body, len));
}

// Marker, body and (when cut) the truncation line of the text form.
const char *text_result(morvek_arena_t *a, const char *marker, const char *body, size_t len, bool truncated,
                        size_t captured, size_t total, const char *hint, size_t tail_max) {
  std::string tail;
  if (truncated) {
    const char *m = morvek_toolout_truncation_marker(a, "output", captured, total, hint);
    if (!m) return nullptr;
    tail = std::string("\n") + m + "\n";
    // The cached path limits this line to 319 bytes and the fresh path passes SIZE_MAX, which
    // leaves it whole.
    if (tail.size() > tail_max) tail.resize(tail_max);
  }
  size_t ml = marker ? strlen(marker) : 0;
  // One block holds the marker, body, tail and closing NUL: the 23 bytes of kStored, a body of 100
  // and no tail take 124.
  char *t = static_cast<char *>(morvek_arena_alloc(a, ml + len + tail.size() + 1));
  if (!t) return nullptr;
  // The length tests keep memcpy from being called with the null marker used when cache_info is
  // off.
  if (ml) memcpy(t, marker, ml);
  if (len) memcpy(t + ml, body, len);
  memcpy(t + ml + len, tail.data(), tail.size());
  t[ml + len + tail.size()] = '\0';
  return t;
}

// The order matters: the gate runs before any connection is opened, and the peer check before a
// byte of the request is sent. Success returns 0 with out->text set, and failures go through fail,
// which sets the text too.
int web_fetch(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  const char *url = morvek_json_as_string(morvek_json_object_get(args, "url"), nullptr);
  if (!url || !url[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'url'");
  morvek_url_t u;
  const char *err = nullptr;
  if (int rc = morvek_web_gate("web_fetch", url, true, &u, arena, &err)) return fail(out, rc, err);

  // A policy limit of zero means none is set, and the built-in cap applies.
  uint64_t cap = morvek_netpolicy_web_max_bytes() ? morvek_netpolicy_web_max_bytes() : kDefaultCap;
  const morvek_json_value_t *mb = morvek_json_object_get(args, "max_bytes");
  double want = morvek_json_as_number(mb, 0);
  // The caller can only lower the cap: with no policy limit, 1000 gives 1000, while 5000000 leaves
  // it at 2097152. A missing or negative value changes nothing.
  if (want > 0 && want < (double)cap) cap = (uint64_t)want;
  bool cache_info = morvek_json_as_bool(morvek_json_object_get(args, "cache_info"), false);
  bool no_cache = morvek_json_as_bool(morvek_json_object_get(args, "no_cache"), false);
  const char *format = morvek_json_as_string(morvek_json_object_get(args, "format"), "");
  // Anything other than exactly "json" gives the text form.
  bool json = strcmp(format, "json") == 0;
  int timeout = morvek_web_timeout_arg(args);

  conn_guard conn;
  int rc = morvek_http_connect(u.host, u.port, u.tls, 0, timeout, morvek_keys_pump, &conn.c, nullptr);
  if (rc != 0 || !conn.c)
    return fail(out, -1, morvek_arena_printf(arena, "connect failed: %s:%u (rc=%d)", u.host, (unsigned)u.port, rc));
  // The gate saw only the host name; this looks at the address the name led to, which may be a
  // private one.
  if ((rc = morvek_web_check_peer("web_fetch", conn.c, arena, &err))) return fail(out, rc, err);

  const char *method = morvek_json_as_string(morvek_json_object_get(args, "method"), nullptr);
  if (!method || !method[0]) method = "GET";
  // The match is case-sensitive, so "get" is refused.
  if (morvek_web_method_class(method) < 0)
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "web_fetch: unsupported method: %s", method));
  bool changing = morvek_web_method_class(method) == 1;
  const morvek_json_value_t *bodyv = morvek_json_object_get(args, "body");
  const char *ctype = morvek_json_as_string(morvek_json_object_get(args, "content_type"), nullptr);

  std::string custom;
  bool own_ua = false, own_accept = false;
  if ((rc = custom_headers(morvek_json_object_get(args, "headers"), &custom, &own_ua, &own_accept, &err)))
    return fail(out, rc, err);

  // Only a GET takes part in the cache: a HEAD's empty answer must never be
  // served later as a page's body.
  morvek_http_cache_t *cache = morvek_http_cache_global();
  // no_cache turns off both the lookup here and the store further down.
  bool cached = !no_cache && cache && strcmp(method, "GET") == 0;
  char *c_etag = nullptr, *c_lm = nullptr, *c_body = nullptr;
  uint64_t c_len = 0;
  bool have_cached = cached && morvek_http_cache_lookup(cache, url, arena, &c_etag, &c_lm, &c_body, &c_len) == 0;

  std::string head;
  if (!own_ua) head += "User-Agent: morvek/web_fetch\r\n";
  if (!own_accept) head += "Accept: text/html,text/plain,*/*\r\n";
  // These validators came from an earlier response. One holding a line break would split the head,
  // so it is left out and the request simply becomes less conditional.
  if (have_cached && c_etag && c_etag[0] && !has_crlf(c_etag, strlen(c_etag)))
    head += std::string("If-None-Match: ") + c_etag + "\r\n";
  if (have_cached && c_lm && c_lm[0] && !has_crlf(c_lm, strlen(c_lm)))
    head += std::string("If-Modified-Since: ") + c_lm + "\r\n";
  head += custom;

  const void *send_body = nullptr;
  size_t send_len = 0;
  const char *send_type = nullptr;
  // A body given with GET or HEAD is ignored, as is one that is not a string, and then no content
  // type is passed either.
  if (changing && bodyv && bodyv->type == MORVEK_JSON_STRING) {
    send_body = bodyv->string.str;
    send_len = bodyv->string.len;
    send_type = ctype && ctype[0] ? ctype : "application/json";
  }
  morvek_http_response_t resp{};
  int cut = 0;
  rc = morvek_http_request_capped(conn.c, method, u.path, send_type, send_body, send_len, head.c_str(), cap, arena,
                                  &resp, &cut);
  // The connection is not needed once the response is in; clearing the pointer stops the guard
  // from closing it again.
  morvek_http_close(conn.c);
  conn.c = nullptr;
  // A status error is let through, because the tests below report it with the HTTP status, which
  // says more than the rc.
  if (rc != 0 && rc != MORVEK_HTTP_ERR_STATUS)
    return fail(out, -1, morvek_arena_printf(arena, "request to %s failed (rc=%d)", url, rc));
  const char *rtype = resp.content_type ? resp.content_type : "";

  // The server has confirmed the stored copy. That copy may have been saved under a larger cap, so
  // the present one is applied again: 10000 stored bytes with max_bytes 4000 give the first 4000
  // and a truncation line. A 304 with no stored body falls through to the HTTP error below.
  if (resp.status == 304 && have_cached && c_body) {
    size_t len = (size_t)std::min<uint64_t>(cap, c_len);
    bool trunc = c_len > cap;
    const char *text =
        json ? json_result(arena, 304, rtype, url, trunc, "hit", c_body, len)
             : text_result(arena, cache_info ? kHit : nullptr, c_body, len, trunc, len, (size_t)c_len,
                           "raise max_bytes or use a more specific URL (cached body is larger than the cap)", 319);
    return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
  }
  // Only 2xx counts as success, so a redirect status that gets this far is reported as an error.
  if (resp.status < 200 || resp.status > 299)
    return fail(out, -1, morvek_arena_printf(arena, "HTTP %d for %s", resp.status, url));

  const char *body = resp.body ? resp.body : "";
  size_t len = (size_t)resp.body_len;
  // A substring match also takes in types such as application/xhtml+xml and image/svg+xml.
  if (strstr(rtype, "html") || strstr(rtype, "xml")) {
    size_t tl = 0;
    char *t = morvek_web_html_to_text(body, len, &tl);
    if (!t) return fail(out, -1, "out of memory");
    // The reduced text is heap memory, so it is moved to the arena and freed at once; tl + 1
    // brings its closing NUL along.
    char *copy = static_cast<char *>(morvek_arena_alloc(arena, tl + 1));
    if (copy) memcpy(copy, t, tl + 1);
    free(t);
    if (!copy) return fail(out, -1, "out of memory");
    body = copy;
    len = tl;
  }
  // A body cut at the cap is never stored: a later 304 would serve it whole.
  const char *word = "";
  // Both stay unset when the cache took no part or the body was cut: the JSON field is then empty
  // and the text has no marker.
  const char *marker = nullptr;
  if (cached && !cut) {
    // Without an ETag or Last-Modified no later request could be made conditional, so there is no
    // point in storing. What is stored is the reduced text, which is why the 304 path does not
    // convert again.
    if ((resp.etag && resp.etag[0]) || (resp.last_modified && resp.last_modified[0])) {
      morvek_http_cache_store(cache, url, resp.etag, resp.last_modified, body, len);
      word = "stored";
      marker = kStored;
    } else {
      word = "miss";
      marker = kMiss;
    }
  }
  // A cut body's full size is not known, so the total is given as 0. The captured figure is the
  // cap on received bytes, not the length left after HTML reduction.
  const char *text = json ? json_result(arena, resp.status, rtype, url, cut, word, body, len)
                          : text_result(arena, cache_info ? marker : nullptr, body, len, cut, (size_t)cap, 0,
                                        "raise max_bytes or fetch a narrower URL", SIZE_MAX);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// The method list in the schema must match morvek_web_method_class, which decides what is accepted
// at run time. The headers, body and limits described here are enforced in web_fetch, so a change
// there needs its description changed as well.
const morvek_tool_def_t s_web_fetch = {
    "web_fetch",
    "Fetch a URL over HTTP(S). The default method GET returns the response body as text; HTML and XML are reduced "
    "to plain text. POST, PUT, PATCH and DELETE (with custom headers and a body) change remote state and go "
    "through the approval gate. For binary or large downloads use web_save, which streams to a file. Subject to "
    "network policy: --no-network blocks all calls; MORVEK_WEB_ALLOWED_HOSTS may restrict hostnames.",
    R"J({"type":"object","required":["url"],"additionalProperties":false,"properties":{)J"
    R"J("url":{"type":"string","description":"HTTP/HTTPS URL to fetch"},)J"
    R"J("method":{"type":"string","enum":["GET","POST","PUT","PATCH","DELETE","HEAD"],"default":"GET","description":"HTTP method (default GET)."},)J"
    R"J("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"Extra request headers. Host / Content-Length / Content-Type are managed by morvek and will be overridden if set here."},)J"
    R"J("body":{"type":"string","description":"Request body, sent verbatim; only for POST, PUT, PATCH and DELETE."},)J"
    R"J("content_type":{"type":"string","description":"Content-Type of the body (default application/json when a body is sent)."},)J"
    R"J("max_bytes":{"type":"integer","description":"Cap on the response bytes received; can only lower the network policy limit (2 MiB without one)."},)J"
    R"J("timeout_ms":{"type":"integer","description":"Connect/read timeout in milliseconds (1000-600000, default 600000)"},)J"
    R"J("cache_info":{"type":"boolean","default":false,"description":"Prepend a one-line marker saying whether the response cache was hit, stored or missed."},)J"
    R"J("no_cache":{"type":"boolean","default":false,"description":"Bypass the response cache for this call."},)J"
    R"J("format":{"type":"string","enum":["text","json"],"default":"text","description":"text (default) returns the body; json returns {\"status\",\"content_type\",\"url\",\"truncated\",\"cache\",\"body\"}, or {\"status\",\"content_type\",\"url\",\"error\",\"body_bytes\"} when the body is not UTF-8. Errors keep the standard error envelope whatever the format."}}})J",
    web_fetch, 1, 0, 0, morvek_web_fetch_check, nullptr, 0, 1, nullptr, 0, 0, "web", 0};

}  // namespace

// Gives 0 for methods that only read, 1 for those that change remote state and -1 for unknown
// ones. Null and empty count as GET, the same default web_fetch uses.
int morvek_web_method_class(const char *method) {
  if (!method || !method[0] || !strcmp(method, "GET") || !strcmp(method, "HEAD")) return 0;
  static const char *const changing[] = {"POST", "PUT", "PATCH", "DELETE"};
  for (const char *m : changing)
    if (!strcmp(method, m)) return 1;
  return -1;
}

// Uses the same classes as the request code, so the approval decision and the body rule cannot
// drift apart. An unknown method is denied outright instead of being put to the user.
int morvek_web_fetch_check(const morvek_json_value_t *args, const morvek_harness_config_t *,
                           const morvek_harness_config_t *) {
  switch (morvek_web_method_class(morvek_json_as_string(morvek_json_object_get(args, "method"), nullptr))) {
    case 0: return 0;
    case 1: return MORVEK_TOOLS_ASK;
    default: return MORVEK_TOOLS_DENY;
  }
}

// Stops at the first nonzero result and undoes nothing registered before it. Full success returns
// 3, so a caller must not take nonzero alone as failure.
int morvek_web_register(void) {
  if (int rc = morvek_tools_register(&s_web_fetch)) return rc;
  if (int rc = morvek_web_save_register()) return rc;
  int rc = morvek_web_search_register();
  return rc ? rc : 3;
}
