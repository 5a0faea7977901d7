// web_search: one query through Tavily, Brave Search or DuckDuckGo's HTML
// page, answered as a numbered list or a normalised JSON object. Every
// exchange passes the network policy before and after connecting; the
// scraper reads only within the page it was given.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "net/pool.h"
#include "runtime/term/spinner.h"
#include "runtime/text/urlenc.h"
#include "runtime/text/utf8.h"
#include "tools/families.h"
#include "tools/web/web_internal.h"

namespace {

// The services' own addresses; tests point them at loopback fixtures.
const char *const kTavily = "https://api.tavily.com";
const char *const kBrave = "https://api.search.brave.com";
const char *const kDdg = "https://html.duckduckgo.com";
// Callers append paths that begin with '/', so a base must not end in one. No lock guards these
// strings; change them only while no search is running.
std::string s_tavily = kTavily, s_brave = kBrave, s_ddg = kDdg;

// The order must match the MORVEK_WEB_SEARCH_* values: morvek_web_search_provider_parse returns
// the index as the provider, and both output formats turn a provider back into its word with it.
const char *const s_provider_words[] = {"auto", "ddg", "brave", "tavily"};
// Counted in bytes, not characters. The ellipsis adds three more, so a cut snippet takes up to 203
// bytes.
constexpr size_t kSnippetMax = 200;
const char *const kEllipsis = "\xE2\x80\xA6";

// Stores the text and returns the code, for failures and for success with 0. A null text is taken
// as a failed allocation and replaced by a literal.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// An empty variable counts as unset, so TAVILY_API_KEY="" does not select Tavily. The pointer
// belongs to the environment and is not to be freed.
const char *env(const char *name) {
  const char *v = getenv(name);
  return v && v[0] ? v : nullptr;
}

// A snippet cut at a character boundary at or below 200 bytes, with "…".
std::string cut_snippet(const char *s) {
  size_t n = strlen(s);
  if (n <= kSnippetMax) return s;
  // A plain cut at 200 could split a character: if a two-byte one occupies offsets 199 and 200,
  // the text ends at 199 instead.
  return std::string(s, morvek_utf8_floor(s, n, kSnippetMax)) + kEllipsis;
}

// Link text cleaned for display: every tag one space, then entities decoded.
char *clean_text(morvek_arena_t *a, const char *s, size_t n) {
  std::string t;
  t.reserve(n);
  for (size_t i = 0; i < n;) {
    if (s[i] == '<') {
      // The search is limited to the n - i bytes left, so a '<' near the end cannot pull in text
      // from beyond the given range.
      const char *gt = static_cast<const char *>(memchr(s + i, '>', n - i));
      t += ' ';
      // A tag that is never closed drops the rest of the text: "a<b" becomes "a" and a space.
      if (!gt) break;
      i = (size_t)(gt - s) + 1;
    } else {
      t += s[i++];
    }
  }
  char *out = morvek_arena_strdup(a, t.c_str());
  // Decoding has to follow the tag removal: "&lt;b&gt;" is meant as visible text, and decoded
  // first it would be stripped as a tag.
  if (out) morvek_web_entity_decode_inplace(out);
  return out;
}

// Returns -1 for anything but a hex digit; percent_decode tests for that before it uses the value.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form-style text: "%2F" becomes 2 * 16 + 15 = 47, a '/', and '+' becomes a space. A
// broken escape such as "%zz", or one cut off by the end, is copied as it stands.
std::string percent_decode(const char *s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // i + 2 < n keeps both digits within the range; "%41" with n = 3 just fits.
    if (s[i] == '%' && i + 2 < n && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += (char)(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The first min(items, max) members of a JSON "results" array.
int json_results(const morvek_json_value_t *arr, const char *snippet_key, size_t max, morvek_arena_t *a,
                 morvek_web_search_result_t **out, size_t *count) {
  if (!arr || arr->type != MORVEK_JSON_ARRAY) return -1;
  size_t n = std::min(arr->array.count, max);
  // One slot is requested even for an empty array, so a null pointer means only a failed
  // allocation, and zero results still succeed.
  auto *r = static_cast<morvek_web_search_result_t *>(morvek_arena_calloc(a, (n ? n : 1) * sizeof(morvek_web_search_result_t)));
  if (!r) return -1;
  // Copies into the arena, or gives null when the member yields no string. Any field of a result
  // may therefore be null, and both formatters allow for it.
  auto str = [&](const morvek_json_value_t *item, const char *key) -> const char * {
    const char *s = morvek_json_as_string(morvek_json_object_get(item, key), nullptr);
    return s ? morvek_arena_strdup(a, s) : nullptr;
  };
  for (size_t i = 0; i < n; i++) {
    const morvek_json_value_t *item = &arr->array.items[i];
    r[i].title = str(item, "title");
    r[i].url = str(item, "url");
    r[i].snippet = str(item, snippet_key);
  }
  *out = r;
  *count = n;
  return 0;
}

// Brave nests its results under "web", while Tavily has them at the top level. An absent body,
// malformed JSON or a missing "results" array gives -1 without an error text, for which web_search
// has a general message.
int parse_json_answer(const morvek_http_response_t &resp, bool brave, size_t max, morvek_arena_t *a,
                      morvek_web_search_result_t **out, size_t *count) {
  const morvek_json_value_t *v = nullptr;
  if (!resp.body || morvek_json_parse(resp.body, (size_t)resp.body_len, a, &v) != 0) return -1;
  if (brave) v = morvek_json_object_get(v, "web");
  return json_results(morvek_json_object_get(v, "results"), brave ? "description" : "content", max, a, out, count);
}

// The query escaped for a JSON string as the Tavily body needs it.
std::string json_quote_body(const char *q) {
  std::string s;
  // Reading bytes as unsigned sends UTF-8 bytes above 127 to the plain copy; as negative values
  // they would pass the < 32 test and be escaped.
  for (const unsigned char *p = (const unsigned char *)q; *p; p++) {
    switch (*p) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case 8: s += "\\b"; break;
      case 9: s += "\\t"; break;
      case 10: s += "\\n"; break;
      case 12: s += "\\f"; break;
      case 13: s += "\\r"; break;
      default:
        if (*p < 32) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", *p);
          s += b;
        } else {
          s += (char)*p;
        }
    }
  }
  return s;
}

// Null fields are written as empty strings, so every result carries the same three keys. The
// caller takes a null return as out of memory.
const char *format_json(morvek_arena_t *a, const char *query, const char *provider,
                        const morvek_web_search_result_t *r, size_t n) {
  morvek_json_writer_t *w = morvek_json_writer_new(a);
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "query");
  morvek_json_writer_string(w, query);
  morvek_json_writer_key(w, "provider");
  morvek_json_writer_string(w, provider);
  morvek_json_writer_key(w, "count");
  morvek_json_writer_int(w, (int64_t)n);
  morvek_json_writer_key(w, "results");
  morvek_json_writer_begin_array(w);
  for (size_t i = 0; i < n; i++) {
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "title");
    morvek_json_writer_string(w, r[i].title ? r[i].title : "");
    morvek_json_writer_key(w, "url");
    morvek_json_writer_string(w, r[i].url ? r[i].url : "");
    morvek_json_writer_key(w, "snippet");
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // throughout the writer call.
    morvek_json_writer_string(w, r[i].snippet ? cut_snippet(r[i].snippet).c_str() : "");
    morvek_json_writer_end_object(w);
  }
  morvek_json_writer_end_array(w);
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

// Also true for an empty string, which web_search has already refused with a message of its own.
bool only_whitespace(const char *q) {
  for (const char *p = q; *p; p++)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  return true;
}

// Checks the arguments, settles the provider, then runs one of three branches that all leave their
// outcome in rc, res, count and err. The shared tail turns these into an error or the chosen
// format, so a new provider only has to fill the same four.
int web_search(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  const char *query = morvek_json_as_string(morvek_json_object_get(args, "query"), nullptr);
  if (!query || !query[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'query'");
  if (only_whitespace(query)) return fail(out, MORVEK_TOOLS_EINVAL, "'query' must contain non-whitespace text");
  // strlen counts bytes, while the schema's maxLength counts characters: 600 two-byte characters
  // satisfy the schema but are refused here as 1200 bytes.
  if (strlen(query) > MORVEK_WEB_SEARCH_QUERY_MAX) return fail(out, MORVEK_TOOLS_EINVAL, "'query' exceeds 1024 byte limit");
  int provider = MORVEK_WEB_SEARCH_AUTO;
  const char *word = morvek_json_as_string(morvek_json_object_get(args, "provider"), nullptr);
  // The argument outranks the environment, and an empty one counts as absent. An explicit "auto"
  // also skips MORVEK_WEB_SEARCH_PROVIDER and goes straight to the choice by key below.
  if (word && word[0]) {
    if (morvek_web_search_provider_parse(word, &provider) != 0)
      return fail(out, MORVEK_TOOLS_EINVAL, "invalid 'provider' (must be auto|ddg|brave|tavily)");
  } else if (const char *e = env("MORVEK_WEB_SEARCH_PROVIDER")) {
    if (morvek_web_search_provider_parse(e, &provider) != 0)
      return fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "MORVEK_WEB_SEARCH_PROVIDER has invalid value: %s", e));
  }
  // AUTO has to be replaced here by a real provider, as the branches below send whatever is
  // neither Tavily nor Brave to DuckDuckGo.
  if (provider == MORVEK_WEB_SEARCH_AUTO)
    provider = env("TAVILY_API_KEY") ? MORVEK_WEB_SEARCH_TAVILY
               : env("BRAVE_API_KEY") ? MORVEK_WEB_SEARCH_BRAVE
                                      : MORVEK_WEB_SEARCH_DDG;
  const char *format = morvek_json_as_string(morvek_json_object_get(args, "format"), "");
  bool json = strcmp(format, "json") == 0;
  if (format[0] && !json && strcmp(format, "text") != 0)
    return fail(out, MORVEK_TOOLS_EINVAL, "invalid 'format' (must be 'text' or 'json')");
  double mr = morvek_json_as_number(morvek_json_object_get(args, "max_results"), 0);
  // Limiting before the cast keeps huge numbers out of the conversion: 50 gives 20, 3.7 gives 3,
  // and 0 or less gives 10. A fraction such as 0.5 becomes 0, which the provider functions in turn
  // treat as 10.
  size_t max = mr > 0 ? (size_t)std::min(mr, 20.0) : 10;
  int timeout = morvek_web_timeout_arg(args);

  morvek_web_search_result_t *res = nullptr;
  size_t count = 0;
  const char *err = nullptr;
  int rc = 0;
  if (provider == MORVEK_WEB_SEARCH_TAVILY) {
    if (!env("TAVILY_API_KEY"))
      return fail(out, MORVEK_TOOLS_EINVAL, "web_search: TAVILY_API_KEY is not set (required for provider=tavily)");
    rc = morvek_web_search_tavily(query, max, timeout, arena, &res, &count, &err);
  } else if (provider == MORVEK_WEB_SEARCH_BRAVE) {
    if (!env("BRAVE_API_KEY"))
      return fail(out, MORVEK_TOOLS_EINVAL, "web_search: BRAVE_API_KEY is not set (required for provider=brave)");
    rc = morvek_web_search_brave(query, max, timeout, arena, &res, &count, &err);
  } else {
    // The query goes into a form body, where a raw '&' or '=' would be read as a field separator.
    const char *enc = morvek_web_url_encode(arena, query);
    const char *body = enc ? morvek_arena_printf(arena, "q=%s", enc) : nullptr;
    if (!body) return fail(out, -1, "out of memory");
    morvek_http_response_t resp{};
    rc = morvek_web_search_http((s_ddg + "/html/").c_str(), "POST", "application/x-www-form-urlencoded", body,
                                strlen(body), "User-Agent: morvek/web_search\r\nAccept: text/html\r\n", timeout,
                                arena, &resp, &err);
    if (rc == 0) {
      size_t seen = 0;
      const char *html = resp.body ? resp.body : "";
      if (morvek_web_search_parse_ddg(html, max, arena, &res, &count, &seen) != 0) return fail(out, -1, "out of memory");
      // No results can be a genuine answer, so this fails only when a page of at least 1024 bytes
      // lacks the marker altogether. A shorter page is reported as having no results.
      if (count == 0 && resp.body_len >= 1024 && !strstr(html, "result__a"))
        return fail(out, -1,
                    "web_search: DuckDuckGo response contains no result__a markers \xE2\x80\x94 its HTML layout may "
                    "have changed. Try provider=brave (BRAVE_API_KEY) or provider=tavily (TAVILY_API_KEY).");
      // seen counts the anchors met and count the results built from them; anchors without a
      // single result mean that the page was not understood, not that nothing matched.
      if (count == 0 && seen > 0)
        return fail(out, -1,
                    "web_search: DuckDuckGo returned result__a anchors but none parsed into a (href, title) pair "
                    "\xE2\x80\x94 its sub-marker layout may have changed. Try provider=brave (BRAVE_API_KEY) or "
                    "provider=tavily (TAVILY_API_KEY).");
    }
  }
  // Some failures, such as an unreadable JSON answer, come without a text of their own.
  if (rc != 0) return fail(out, rc, err ? err : "web_search failed");
  const char *text = json ? format_json(arena, query, s_provider_words[provider], res, count)
                          : morvek_web_search_format_text(arena, query, provider, res, count);
  return text ? fail(out, 0, text) : fail(out, -1, "out of memory");
}

// The query length, result maximum and provider words in the schema repeat what web_search
// enforces, so change both together. The initialiser is positional and must follow the field order
// of morvek_tool_def_t.
const morvek_tool_def_t s_web_search = {
    "web_search",
    "Search the web. Provider auto-detection: TAVILY_API_KEY > BRAVE_API_KEY > DuckDuckGo HTML (no key required). "
    "Override with provider=ddg|brave|tavily or MORVEK_WEB_SEARCH_PROVIDER env. Subject to network policy "
    "(--no-network, MORVEK_WEB_ALLOWED_HOSTS).",
    R"J({"type":"object","required":["query"],"additionalProperties":false,"properties":{)J"
    R"J("query":{"type":"string","maxLength":1024,"description":"Search query"},)J"
    R"J("max_results":{"type":"integer","minimum":1,"maximum":20,"default":10,"description":"Maximum results to return (default 10)"},)J"
    R"J("provider":{"type":"string","enum":["auto","ddg","brave","tavily"],"default":"auto","description":"Override default provider (default auto: TAVILY_API_KEY > BRAVE_API_KEY > ddg)"},)J"
    R"J("format":{"type":"string","enum":["text","json"],"default":"text","description":"\"json\" returns the normalised object {query, provider, count, results:[{title,url,snippet}]}"},)J"
    R"J("timeout_ms":{"type":"integer","minimum":1000,"maximum":600000,"default":600000,"description":"Connect/read timeout in milliseconds (1000-600000, default 600000)"}}})J",
    web_search, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "web", 0};

}  // namespace

// A null argument restores that service's own address, so three nulls undo an earlier call. The
// text is copied, and the caller's buffers need not outlive the call.
void morvek_web_search_set_bases_for_test(const char *tavily, const char *brave, const char *ddg) {
  s_tavily = tavily ? tavily : kTavily;
  s_brave = brave ? brave : kBrave;
  s_ddg = ddg ? ddg : kDdg;
}

// The match is exact and case-sensitive. On failure *out keeps its value, which lets web_search
// preset a default; a null out merely validates the word.
int morvek_web_search_provider_parse(const char *word, int *out) {
  if (!word || !word[0]) return -1;
  for (int i = 0; i < 4; i++) {
    if (strcmp(word, s_provider_words[i]) == 0) {
      if (out) *out = i;
      return 0;
    }
  }
  return -1;
}

char *morvek_web_url_encode(morvek_arena_t *arena, const char *text) { return morvek_url_encode(arena, text, 0); }

// The one exchange behind all three providers: gate, connect, peer check, request, close. It
// returns 0 only for a 2xx status. Refusals by the gate or the peer check keep their own codes,
// and other failures give -1. Redirects are not followed, so a 302 is reported as an error. err
// must not be null.
int morvek_web_search_http(const char *url, const char *method, const char *content_type, const char *body,
                           size_t body_len, const char *headers, int timeout_ms, morvek_arena_t *arena,
                           morvek_http_response_t *out, const char **err) {
  morvek_url_t u;
  if (int rc = morvek_web_gate("web_search", url, false, &u, arena, err)) return rc;
  morvek_http_conn_t *c = nullptr;
  int rc = morvek_http_connect(u.host, u.port, u.tls, 0, timeout_ms, morvek_keys_pump, &c, nullptr);
  if (rc != 0 || !c) {
    *err = morvek_arena_printf(arena, "connect failed: %s:%u (rc=%d)", u.host, (unsigned)u.port, rc);
    return -1;
  }
  // Checked before the request is written, so a refused peer receives neither the query nor the
  // API key.
  if ((rc = morvek_web_check_peer("web_search", c, arena, err))) {
    morvek_http_close(c);
    return rc;
  }
  // Any method other than "POST", null included, is sent as a GET, and body and content_type are
  // then ignored.
  bool post = method && strcmp(method, "POST") == 0;
  rc = post ? morvek_http_request(c, "POST", u.path, content_type ? content_type : "application/json", body, body_len,
                                  headers, arena, out)
            : morvek_http_request(c, "GET", u.path, nullptr, nullptr, 0, headers, arena, out);
  morvek_http_close(c);
  // MORVEK_HTTP_ERR_STATUS falls through to the status test, whose message names the HTTP code
  // rather than an internal one.
  if (rc != 0 && rc != MORVEK_HTTP_ERR_STATUS) {
    *err = morvek_arena_printf(arena, "HTTP request failed (rc=%d) for %s", rc, url);
    return -1;
  }
  if (out->status < 200 || out->status > 299) {
    *err = morvek_arena_printf(arena, "HTTP %d for %s", out->status, url);
    return -1;
  }
  return 0;
}

// Tests the key itself, although web_search has done so, because it can be called directly. The
// count is sent to the service and applied again when the answer is parsed.
int morvek_web_search_tavily(const char *query, size_t max, int timeout_ms, morvek_arena_t *arena,
                             morvek_web_search_result_t **out, size_t *count, const char **err) {
  if (!max) max = 10;
  const char *key = env("TAVILY_API_KEY");
  if (!key) {
    *err = "web_search: TAVILY_API_KEY is not set (required for provider=tavily)";
    return MORVEK_TOOLS_EINVAL;
  }
  // The query must be escaped, or a quote in it would end the JSON string early: say "hi" is sent
  // as say \"hi\".
  std::string body = "{\"query\":\"" + json_quote_body(query) + "\",\"max_results\":" + std::to_string(max) +
                     ",\"search_depth\":\"basic\"}";
  // The key travels in a header and not in the URL, which morvek_web_search_http quotes in its
  // error texts.
  const char *head = morvek_arena_printf(arena, "Authorization: Bearer %s\r\n", key);
  if (!head) return *err = "out of memory", -1;
  morvek_http_response_t resp{};
  int rc = morvek_web_search_http((s_tavily + "/search").c_str(), "POST", "application/json", body.data(),
                                  body.size(), head, timeout_ms, arena, &resp, err);
  if (rc) return rc;
  return parse_json_answer(resp, false, max, arena, out, count);
}

int morvek_web_search_brave(const char *query, size_t max, int timeout_ms, morvek_arena_t *arena,
                            morvek_web_search_result_t **out, size_t *count, const char **err) {
  if (!max) max = 10;
  const char *key = env("BRAVE_API_KEY");
  if (!key) {
    *err = "web_search: BRAVE_API_KEY is not set (required for provider=brave)";
    return MORVEK_TOOLS_EINVAL;
  }
  // A longer key is refused before any header is built or connection made.
  if (strlen(key) > 452) return *err = "Brave API key too long", -1;
  const char *enc = morvek_web_url_encode(arena, query);
  const char *head = morvek_arena_printf(arena, "Accept: application/json\r\nX-Subscription-Token: %s\r\n", key);
  if (!enc || !head) return *err = "out of memory", -1;
  // Encoding keeps a query such as "a&count=1" in one parameter; raw, its '&' would start a second
  // one.
  std::string url = s_brave + "/res/v1/web/search?q=" + enc + "&count=" + std::to_string(max);
  morvek_http_response_t resp{};
  int rc = morvek_web_search_http(url.c_str(), "GET", nullptr, nullptr, 0, head, timeout_ms, arena, &resp, err);
  if (rc) return rc;
  return parse_json_answer(resp, true, max, arena, out, count);
}

// Scans for result anchors, reading the link from the tag's href and the title from the text up to
// "</a>". Returns -1 only when an allocation fails; a page without results gives 0 with *count at
// 0. *seen includes anchors that were skipped as unusable, which is how web_search tells an empty
// answer from an unreadable one.
int morvek_web_search_parse_ddg(const char *html, size_t max, morvek_arena_t *a, morvek_web_search_result_t **out,
                                size_t *count, size_t *seen) {
  if (!max) max = 10;
  *count = 0;
  *seen = 0;
  // Sized for max entries, which the loop condition respects. The zeroed memory leaves unused
  // slots with null fields.
  auto *r = static_cast<morvek_web_search_result_t *>(morvek_arena_calloc(a, max * sizeof(morvek_web_search_result_t)));
  if (!r) return -1;
  *out = r;
  static const char kAnchor[] = "class=\"result__a\"";
  static const char kSnippet[] = "class=\"result__snippet\"";
  const char *cur = html;
  while (*count < max) {
    const char *m = strstr(cur, kAnchor);
    if (!m) break;
    (*seen)++;
    // Stepping past the match first ensures that every continue below makes progress and does not
    // find the same marker again.
    cur = m + 1;
    // href may stand before the class attribute, so the search for it has to start at the tag's
    // '<'. The walk back stops at the start of the page.
    const char *tag = m;
    while (tag > html && *tag != '<') tag--;
    const char *gt = strchr(m, '>');
    if (!gt) continue;
    const char *href = strstr(tag, "href=\"");
    // An href beyond the closing '>' belongs to a later tag; taking it would pair this title with
    // another link.
    if (!href || href > gt) continue;
    href += 6;
    const char *hq = strchr(href, '"');
    if (!hq || hq > gt) continue;
    const char *close = strstr(gt + 1, "</a>");
    if (!close) continue;
    std::string value(href, (size_t)(hq - href));
    std::string link;
    // A redirect link carries its destination in uddg: "/l/?uddg=a%2Fb&x=1" gives "a/b". The value
    // is cut at '&' before decoding, so an encoded %26 inside the destination survives.
    size_t ud = value.find("uddg=");
    if (ud != std::string::npos) {
      size_t start = ud + 5, amp = value.find('&', start);
      std::string part = value.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      link = percent_decode(part.data(), part.size());
    } else if (value.rfind("//", 0) == 0) {
      // A link without a scheme is given https, since there is no base URL here to take one from.
      link = "https:" + value;
    } else {
      link = value;
    }
    // The slot counts only once *count is raised at the end of the pass, so a failure midway
    // leaves no half-filled result in the count.
    morvek_web_search_result_t &res = r[*count];
    res.url = morvek_arena_strdup(a, link.c_str());
    res.title = clean_text(a, gt + 1, (size_t)(close - gt - 1));
    if (!res.url || !res.title) return -1;
    res.snippet = nullptr;
    const char *sm = strstr(close, kSnippet);
    if (sm) {
      const char *sgt = strchr(sm, '>');
      const char *send = sgt ? strstr(sgt + 1, "</a>") : nullptr;
      if (sgt && send) {
        res.snippet = clean_text(a, sgt + 1, (size_t)(send - sgt - 1));
        if (!res.snippet) return -1;
      }
      cur = sm + 1;
    } else {
      cur = close + 4;
    }
    (*count)++;
  }
  return 0;
}

// Entry point for callers without an interest in the anchor count. The parser writes *seen
// unconditionally, so a local has to stand in; null pointers are refused here because the parser
// does not test for them.
int morvek_web_search_ddg_results(const char *html, size_t max, morvek_arena_t *arena, morvek_web_search_result_t **out,
                                  size_t *count) {
  if (!html || !arena || !out || !count) return -1;
  size_t seen = 0;
  return morvek_web_search_parse_ddg(html, max, arena, out, count, &seen);
}

// Lays out each result as a numbered title, with the URL and the snippet on lines indented by
// three spaces, then a blank line. A null or empty snippet leaves out its line, and a provider
// outside 0 to 3 is shown as "auto".
const char *morvek_web_search_format_text(morvek_arena_t *arena, const char *query, int provider,
                                          const morvek_web_search_result_t *r, size_t count) {
  char head[256];
  snprintf(head, sizeof head, "Search: %s (provider: %s, %zu result%s)\n\n", query ? query : "",
           provider >= 0 && provider < 4 ? s_provider_words[provider] : "auto", count, count == 1 ? "" : "s");
  std::string t = head;
  if (count == 0) t += "(no results)\n";
  for (size_t i = 0; i < count; i++) {
    t += std::to_string(i + 1) + ". ";
    t += r[i].title ? r[i].title : "(untitled)";
    t += "\n   ";
    if (r[i].url) t += r[i].url;
    if (r[i].snippet && r[i].snippet[0]) t += "\n   " + cut_snippet(r[i].snippet);
    t += "\n\n";
  }
  // t ends with this function, so the text is copied into the arena; web_search reports a null
  // copy as out of memory.
  return morvek_arena_strdup(arena, t.c_str());
}

int morvek_web_search_register(void) { return morvek_tools_register(&s_web_search); }
