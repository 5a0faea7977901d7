// URL splitter for the HTTP client: scheme, host, port and request target of
// an absolute http:// or https:// URL, into a fixed caller-owned record.
// It never allocates, normalises, percent-decodes or resolves anything.
#pragma once
#include <stdint.h>

// URL errors share the HTTP client's code block.
enum {
  MORVEK_URL_ERR_SCHEME = -1103,    // neither "https://" nor "http://"
  MORVEK_URL_ERR_HOST = -1104,      // empty, too long, bad brackets, control byte or space
  MORVEK_URL_ERR_PORT = -1105,      // not 1..65535 or followed by junk
  MORVEK_URL_ERR_PATH = -1106,      // path over 1023 bytes
  MORVEK_URL_ERR_USERINFO = -1107,  // "@" before the first "/"
  MORVEK_URL_ERR_NULL = -1108,      // NULL text or record
};

struct morvek_url_t {
  char host[256];   // as written; an IPv6 literal without its brackets
  char path[1024];  // from the first "/" after the authority; "/" when none
  uint16_t port;    // explicit, else 80 / 443
  int tls;          // 1 for https
};

// Fills `out` from `url`; 0 or one of the codes above. On failure (except
// MORVEK_URL_ERR_NULL) the record is cleared and may hold a partial host.
int morvek_url_parse(const char *url, morvek_url_t *out);
