// URL splitter for the HTTP client (see url.h).
// Must never let a host with a control byte or a space through: such a host
// would reach DNS queries and the Host header verbatim.
#include "net/url.h"

#include <stdlib.h>
#include <string.h>

namespace {

// A host reaches name lookups and request heads, so a byte that could end a
// header line or split a query is refused outright.
bool host_ok(const char *h, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)h[i];
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

int parse_port(const char *p, uint16_t *port) {
  char *end = nullptr;
  const char *digits = p;
  while (*digits == ' ' || (*digits >= '\t' && *digits <= '\r')) digits++;
  if (*digits == '+' || *digits == '-') digits++;
  if (*digits < '0' || *digits > '9') return MORVEK_URL_ERR_PORT;
  long v = strtol(p, &end, 10);
  if (v < 1 || v > 65535) return MORVEK_URL_ERR_PORT;
  if (*end != '\0' && *end != '/') return MORVEK_URL_ERR_PORT;
  *port = (uint16_t)v;
  return 0;
}

}  // namespace

int morvek_url_parse(const char *url, morvek_url_t *out) {
  if (!url || !out) return MORVEK_URL_ERR_NULL;
  memset(out, 0, sizeof *out);
  const char *rest;
  if (strncmp(url, "https://", 8) == 0) {
    out->tls = 1;
    out->port = 443;
    rest = url + 8;
  } else if (strncmp(url, "http://", 7) == 0) {
    out->port = 80;
    rest = url + 7;
  } else {
    return MORVEK_URL_ERR_SCHEME;
  }
  const char *slash = strchr(rest, '/');
  const char *at = strchr(rest, '@');
  if (at && (!slash || at < slash)) return MORVEK_URL_ERR_USERINFO;

  const char *path_start = slash;
  if (rest[0] == '[') {
    const char *close = strchr(rest, ']');
    if (!close) return MORVEK_URL_ERR_HOST;
    size_t n = (size_t)(close - rest - 1);
    if (n == 0 || n > 255) return MORVEK_URL_ERR_HOST;
    memcpy(out->host, rest + 1, n);
    if (!host_ok(out->host, n)) return MORVEK_URL_ERR_HOST;
    const char *after = close + 1;
    path_start = strchr(after, '/');
    if (*after == ':') {
      int rc = parse_port(after + 1, &out->port);
      if (rc) return rc;
    } else if (*after != '/' && *after != '\0') {
      return MORVEK_URL_ERR_HOST;
    }
  } else {
    const char *colon = strchr(rest, ':');
    if (colon && (!slash || colon < slash)) {
      size_t n = (size_t)(colon - rest);
      if (n == 0 || n > 255) return MORVEK_URL_ERR_HOST;
      memcpy(out->host, rest, n);
      if (!host_ok(out->host, n)) return MORVEK_URL_ERR_HOST;
      int rc = parse_port(colon + 1, &out->port);
      if (rc) return rc;
    } else {
      size_t n = slash ? (size_t)(slash - rest) : strlen(rest);
      if (n == 0 || n > 255) return MORVEK_URL_ERR_HOST;
      memcpy(out->host, rest, n);
      if (!host_ok(out->host, n)) return MORVEK_URL_ERR_HOST;
    }
  }
  if (!path_start) {
    out->path[0] = '/';
    return 0;
  }
  size_t plen = strlen(path_start);
  if (plen > 1023) return MORVEK_URL_ERR_PATH;
  memcpy(out->path, path_start, plen + 1);
  return 0;
}
