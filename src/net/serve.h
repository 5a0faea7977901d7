// The serve command: a static-file web server over the embedded HTTP server,
// with an optional FastCGI gateway for one path prefix. It binds to loopback
// unless told otherwise and never serves a file whose real path lies outside
// its document root.
#pragma once
#include <stdint.h>

#include "net/httpd.h"

// The command line's serve options, each a text or NULL when not given.
struct morvek_serve_options_t {
  const char *bind;
  const char *port;
  const char *docroot;
  const char *threads;
  const char *keepalive_timeout;
  const char *cert;
  const char *key;
  const char *fcgi;
};

// Exit codes of morvek_serve_main.
enum {
  MORVEK_SERVE_EXIT_OK = 0,
  MORVEK_SERVE_EXIT_USAGE = 2,        // bad option or inaccessible directory
  MORVEK_SERVE_EXIT_UNAVAILABLE = 69,  // cannot listen
  MORVEK_SERVE_EXIT_SOFTWARE = 70,     // out of memory, workers not started
};

// Runs until Ctrl-C or SIGTERM; `positional` is the first positional
// argument (the document root unless --docroot is given), or NULL.
int morvek_serve_main(const morvek_serve_options_t *opts, const char *positional);

// Base-10 integer, the whole text, within [lo, hi]: 0, or -22.
int morvek_serve_parse_int(const char *text, long lo, long hi, int32_t *out);

// Static files under the document root whose real path is the user data.
int morvek_serve_static_handler(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp,
                                void *docroot);

// User data of the FastCGI route.
struct morvek_fcgi_config_t {
  const char *backend;  // "host:port" (empty host: 127.0.0.1) or an absolute Unix socket path
  const char *docroot;  // real path of the scripts' directory
  uint64_t max_head;    // CGI head bytes; 0 means 1048576
  int32_t timeout_ms;   // below 1 means 30000
};

// Forwards the request to the FastCGI responder and relays its answer. 0
// after answering the client itself (403 for a script path that resolves
// outside the directory, 502 for a backend fault before the reply began);
// -1 when the backend failed after the reply began, so that the server
// cuts the reply instead of ending it.
int morvek_fcgi_handler(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *fcgi_config);
