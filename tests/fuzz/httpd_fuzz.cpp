// Fuzz target: the HTTP server's request-head parser under default and tight
// limits, fed whole and cut at every prefix length the input names, then the
// router over the accepted head (exact, prefix and method routes, and the
// fallback).
#include <string.h>

#include <string>

#include "net/httpd.h"
#include "runtime/core/arena.h"

namespace {

int answer(const morvek_httpd_request_t *, morvek_httpd_response_t *resp, void *user) {
  morvek_httpd_set_status(resp, (int)(intptr_t)user);
  return 0;
}

morvek_httpd_router_t *router() {
  static morvek_httpd_router_t *s_router = [] {
    morvek_httpd_router_t *r = morvek_httpd_router_new();
    morvek_httpd_router_add(r, "GET", "/", 0, answer, (void *)200);
    morvek_httpd_router_add(r, nullptr, "/static", 1, answer, (void *)201);
    morvek_httpd_router_add(r, "POST", "/api/input", 0, answer, (void *)202);
    morvek_httpd_router_add(r, "GET", "/events", 1, answer, (void *)203);
    morvek_httpd_router_set_default(r, answer, (void *)404);
    return r;
  }();
  return s_router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_httpd_head_limits_t tight{size % 700 + 16, size % 7 + 1};
  morvek_httpd_head_t head{};
  // A short read first: a prefix is incomplete or gives the same verdict.
  if (size > 1) {
    size_t cut = data[0] % size;
    int rc = morvek_httpd_parse_head(text, cut, arena, nullptr, &head);
    if (rc == MORVEK_HTTPD_HEAD_COMPLETE && head.head_length > cut) __builtin_trap();
  }
  morvek_httpd_parse_head(text, size, arena, &tight, &head);
  int rc = morvek_httpd_parse_head(text, size, arena, nullptr, &head);
  if (rc == MORVEK_HTTPD_HEAD_COMPLETE) {
    if (head.head_length > size || !head.method || !head.target) __builtin_trap();
    for (uint64_t i = 0; i < head.header_count; i++)
      if (!head.headers[i].name || !head.headers[i].value) __builtin_trap();
    const char *conn = morvek_httpd_request_header(&head, "Connection");
    if (conn) morvek_httpd_token_list_has(conn, "close");
    // The request as the worker builds it: path decoded, query kept raw.
    std::string target(head.target);
    size_t q = target.find('?');
    morvek_httpd_request_t req{};
    req.method = head.method;
    req.target = head.target;
    req.path = morvek_httpd_percent_decode(arena, target.data(), q == std::string::npos ? target.size() : q);
    req.query = q == std::string::npos ? nullptr : head.target + q + 1;
    req.minor_version = head.minor_version;
    req.head = &head;
    req.arena = arena;
    morvek_httpd_response_t resp{};
    resp.arena = arena;
    if (req.path) morvek_httpd_router_dispatch(&req, &resp, router());
  }
  morvek_arena_free(arena);
  return 0;
}
