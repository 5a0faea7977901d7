// Fuzz target: the URL parser. Every result must fit its record and be
// NUL-terminated.
#include <string.h>

#include <string>

#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  morvek_url_t u;
  memset(&u, 0x5a, sizeof u);
  int rc = morvek_url_parse(text.c_str(), &u);
  if (rc == 0) {
    if (!memchr(u.host, 0, sizeof u.host) || !memchr(u.path, 0, sizeof u.path)) __builtin_trap();
    if (u.port == 0) __builtin_trap();
  }
  std::string prefixed = "https://" + text;
  morvek_url_parse(prefixed.c_str(), &u);
  prefixed = "http://[" + text;
  morvek_url_parse(prefixed.c_str(), &u);
  return 0;
}
