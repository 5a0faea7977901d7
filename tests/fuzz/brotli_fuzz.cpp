// Fuzz target: the Brotli decoder into a fixed buffer and one-shot into the
// arena. Any input must end in a code.
#include <vector>

#include "compress/brotli.h"
#include "runtime/core/arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_brotli_decoder_t *d = nullptr;
  if (morvek_brotli_decoder_new(arena, &d) == 0) {
    std::vector<uint8_t> buf(1 << 20);
    uint64_t len = 0;
    if (morvek_brotli_decode(d, data, size, buf.data(), buf.size(), &len) == 0 && len > buf.size()) __builtin_trap();
  }
  // One-shot growth only for small inputs: uncompressed meta-blocks hold at
  // most what the input carries.
  uint8_t *out = nullptr;
  uint64_t len = 0;
  if (morvek_brotli_uncompress(data, size, arena, &out, &len) == 0 && len > size * 2 + 65536) __builtin_trap();
  morvek_arena_free(arena);
  return 0;
}
