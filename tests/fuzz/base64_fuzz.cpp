// Fuzz target: base64 decode of arbitrary text (exact-size buffer) and the
// encode/decode round trip of the same bytes in both alphabets.
#include <string.h>

#include "runtime/core/arena.h"
#include "runtime/text/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  char *exact = new char[size ? size : 1];
  memcpy(exact, data, size);
  ptrdiff_t out_len = 0;
  unsigned char *out = nullptr;
  // Length 0 means NUL-terminated, so the empty input is left to the loop.
  if (size) out = morvek_b64_decode(arena, exact, size, &out_len);
  if (out && (out_len < 0 || (size_t)out_len > size)) __builtin_trap();
  delete[] exact;
  for (int url = 0; url < 2; url++) {
    char *text = morvek_b64_encode(arena, data, size, url != 0);
    if (!text) continue;
    out = morvek_b64_decode(arena, text, strlen(text), &out_len);
    if (!out || (size_t)out_len != size || memcmp(out, data, size) != 0) __builtin_trap();
  }
  morvek_arena_free(arena);
  return 0;
}
