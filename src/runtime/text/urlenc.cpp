/*
 * Percent-encodes a text into one arena block in two passes over the same bytes: the first adds up
 * the exact output size, the second writes it, so both have to classify every byte alike.
 */
#include "runtime/text/urlenc.h"

#include <string.h>

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

char *morvek_url_encode(morvek_arena_t *arena, const char *text, size_t len) {
  if (!arena) return nullptr;
  if (!text) text = "";
  if (len == 0) len = strlen(text);
  size_t out_len = 0;
  // A kept byte costs 1 and an escaped one 3, so "a b" needs 5 bytes plus the NUL.
  for (size_t i = 0; i < len; i++) out_len += unreserved((unsigned char)text[i]) ? 1 : 3;
  char *out = (char *)morvek_arena_alloc(arena, out_len + 1);
  if (!out) return nullptr;
  static const char hex[] = "0123456789ABCDEF";
  char *p = out;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)text[i];
    if (unreserved(c)) {
      *p++ = (char)c;
    } else {
      *p++ = '%';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
  }
  *p = '\0';
  return out;
}
