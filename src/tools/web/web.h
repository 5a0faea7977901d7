// The web tool family: web_fetch (one request read back as text), web_save
// (a GET streamed into a file) and web_search (three search back ends), with
// the HTML text reduction and entity decoder they share. Every connection
// goes through the process-wide network policy, before and after connecting.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "net/http.h"
#include "runtime/core/arena.h"
#include "tools/framework/tool.h"

// ---- HTML text ---------------------------------------------------------------------

struct morvek_web_html_entity_t {
  const char *name;  // with its ';'
  char byte;
};

// `text` starts just after an '&'. The bytes of the entity (name and ';')
// and its byte in *out, or 0 when none is recognised (numeric ones only 1..127).
size_t morvek_web_html_entity(const char *text, char *out);
// In place: each '&' that starts a recognised entity becomes its byte.
void morvek_web_entity_decode_inplace(char *text);
// 1 when the bytes are well-formed UTF-8 (an empty range is), else 0.
int morvek_web_utf8_valid(const char *bytes, size_t len);
// Plain text of an HTML or XML body: comments, script and style dropped,
// every other tag one space, whitespace runs one space, a line feed kept only
// after visible text. Never longer than the input. A heap text the caller
// frees (NULL when no memory at all), its length in *out_len.
char *morvek_web_html_to_text(const char *bytes, size_t len, size_t *out_len);

// ---- web_fetch ---------------------------------------------------------------------

// 0 for an absent or empty method, "GET" or "HEAD"; 1 for "POST", "PUT",
// "PATCH" and "DELETE"; -1 for anything else (compared case-sensitively).
int morvek_web_method_class(const char *method);
// Pre-check of web_fetch: 0, -1305 for the changing methods, -1304 else.
int morvek_web_fetch_check(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                           const morvek_harness_config_t *cfg2);

// ---- web_save ----------------------------------------------------------------------

struct morvek_web_download_sink_t {
  FILE *file;
  size_t written;
  size_t cap;
  int cap_exceeded;
  int write_error;
};
// Body sink of web_save: 0 to go on, -1 to stop (write error, or the block
// did not fit under the cap; what fits is written first).
int morvek_web_download_sink(const void *bytes, size_t len, void *sink);

// ---- web_search --------------------------------------------------------------------

enum {
  MORVEK_WEB_SEARCH_AUTO = 0,
  MORVEK_WEB_SEARCH_DDG = 1,
  MORVEK_WEB_SEARCH_BRAVE = 2,
  MORVEK_WEB_SEARCH_TAVILY = 3,
  MORVEK_WEB_SEARCH_QUERY_MAX = 1024
};

struct morvek_web_search_result_t {
  const char *title, *url, *snippet;  // each may be NULL
};

// 0 and the provider number, or -1 for NULL, empty or an unknown word.
int morvek_web_search_provider_parse(const char *word, int *out);
// Every byte outside the unreserved set as "%XX"; NULL text gives "".
char *morvek_web_url_encode(morvek_arena_t *arena, const char *text);
// One exchange under the network policy; 0 for a 2xx answer, else -1, -1301
// or -1304 with the reason in *err.
int morvek_web_search_http(const char *url, const char *method, const char *content_type, const char *body,
                           size_t body_len, const char *headers, int timeout_ms, morvek_arena_t *arena,
                           morvek_http_response_t *out, const char **err);
int morvek_web_search_tavily(const char *query, size_t max_results, int timeout_ms, morvek_arena_t *arena,
                             morvek_web_search_result_t **out, size_t *count, const char **err);
int morvek_web_search_brave(const char *query, size_t max_results, int timeout_ms, morvek_arena_t *arena,
                            morvek_web_search_result_t **out, size_t *count, const char **err);
// Results of a DuckDuckGo HTML page; 0, or -1 when memory runs out.
int morvek_web_search_parse_ddg(const char *html, size_t max_results, morvek_arena_t *arena,
                                morvek_web_search_result_t **out, size_t *count, size_t *anchors_seen);
// morvek_web_search_parse_ddg for other callers; -1 for a missing argument.
int morvek_web_search_ddg_results(const char *html, size_t max_results, morvek_arena_t *arena,
                                  morvek_web_search_result_t **out, size_t *count);
// The numbered text listing of a search.
const char *morvek_web_search_format_text(morvek_arena_t *arena, const char *query, int provider,
                                          const morvek_web_search_result_t *results, size_t count);
int morvek_web_search_register(void);

// ---- Tests ---------------------------------------------------------------------------

// Base URLs ("http://127.0.0.1:PORT") of the Tavily, Brave and DuckDuckGo
// back ends; NULL restores that service's own address.
void morvek_web_search_set_bases_for_test(const char *tavily, const char *brave, const char *ddg);
// Replaces how the tools read a connection's peer address (NULL restores
// getpeername).
typedef int (*morvek_web_peer_fn)(morvek_http_conn_t *c, struct sockaddr *addr, socklen_t *len);
void morvek_web_set_peer_reader_for_test(morvek_web_peer_fn fn);
