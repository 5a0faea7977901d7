// Router of the embedded server: the first route whose method and path match
// a request gets it, else the fallback, else 404. A prefix matches only at a
// segment boundary, so "/api" never takes "/apix".
#include <stdlib.h>
#include <string.h>

#include "net/httpd.h"

// Keeps routes in one growable array and scans it in insertion order, so an earlier route shadows
// a later one that fits the same request. The chosen handler runs with the data pointer registered
// beside it, and its return value becomes the dispatcher's. The router owns its copies of the
// method and path strings but not the data pointers, which must stay valid for as long as requests
// are dispatched.
struct morvek_httpd_route_t {
  char *method;  // NULL: any method
  char *path;
  int prefix;
  morvek_httpd_handler_fn handler;
  void *user_data;
};

struct morvek_httpd_router_t {
  morvek_httpd_route_t *routes;
  uint64_t count;
  uint64_t capacity;
  morvek_httpd_handler_fn fallback;
  void *fallback_data;
};

namespace {

bool route_matches(const morvek_httpd_route_t &r, const char *method, const char *path) {
  if (r.method && strcmp(r.method, method) != 0) return false;
  if (!r.prefix) return strcmp(r.path, path) == 0;
  size_t n = strlen(r.path);
  if (strncmp(path, r.path, n) != 0) return false;
  // The byte after the n matched ones decides: for "/api" n is 4, and "/api/x" has '/' at path[4].
  // The root prefix needs its own test, since "/x" leaves 'x' at path[1].
  return path[n] == '\0' || path[n] == '/' || strcmp(r.path, "/") == 0;
}

}  // namespace

morvek_httpd_router_t *morvek_httpd_router_new(void) {
  return static_cast<morvek_httpd_router_t *>(calloc(1, sizeof(morvek_httpd_router_t)));
}

int morvek_httpd_router_add(morvek_httpd_router_t *router, const char *method, const char *path, int prefix,
                            morvek_httpd_handler_fn handler, void *user_data) {
  if (!router || !path || !handler || path[0] != '/') return MORVEK_HTTPD_EINVAL;
  if (router->count == router->capacity) {
    uint64_t cap = router->capacity ? router->capacity * 2 : 8;
    // The result is held apart so that a failed realloc leaves the old array and count usable.
    // Capacity runs 8, 16, 32 and so on.
    void *grown = realloc(router->routes, cap * sizeof *router->routes);
    if (!grown) return MORVEK_HTTPD_ENOMEM;
    router->routes = static_cast<morvek_httpd_route_t *>(grown);
    router->capacity = cap;
  }
  morvek_httpd_route_t r = {};
  r.method = method ? strdup(method) : nullptr;
  r.path = strdup(path);
  // Checked before the count moves, so a failed copy never leaves a half-filled route in the list.
  if ((method && !r.method) || !r.path) {
    free(r.method);
    free(r.path);
    return MORVEK_HTTPD_ENOMEM;
  }
  r.prefix = prefix;
  r.handler = handler;
  r.user_data = user_data;
  router->routes[router->count++] = r;
  return 0;
}

void morvek_httpd_router_set_default(morvek_httpd_router_t *router, morvek_httpd_handler_fn handler,
                                     void *user_data) {
  if (!router) return;
  router->fallback = handler;
  router->fallback_data = user_data;
}

int morvek_httpd_router_dispatch(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  // The router travels as the handler's data pointer, which gives dispatch the same parameters as
  // a route handler.
  morvek_httpd_router_t *router = static_cast<morvek_httpd_router_t *>(user);
  if (router && req && req->method && req->path) {
    for (uint64_t i = 0; i < router->count; i++) {
      const morvek_httpd_route_t &r = router->routes[i];
      if (route_matches(r, req->method, req->path)) return r.handler(req, resp, r.user_data);
    }
    if (router->fallback) return router->fallback(req, resp, router->fallback_data);
  }
  morvek_httpd_set_status(resp, 404);
  return 0;
}

void morvek_httpd_router_free(morvek_httpd_router_t *router) {
  if (!router) return;
  // Only slots below count hold strings; the rest of the array is uninitialised.
  for (uint64_t i = 0; i < router->count; i++) {
    free(router->routes[i].method);
    free(router->routes[i].path);
  }
  free(router->routes);
  free(router);
}
