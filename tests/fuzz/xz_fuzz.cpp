// Fuzz target: the .xz container, .lzma (LZMA alone) and raw LZMA2 decoders.
// Any input must end in a code, within the caller's output cap.
#include <vector>

#include "compress/lzma.h"
#include "runtime/core/arena.h"

namespace {
const uint64_t kCap = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  uint8_t *out = nullptr;
  uint64_t len = 0;
  if (morvek_xz_uncompress_capped(data, size, arena, &out, &len, kCap) == 0 && len > kCap) __builtin_trap();
  morvek_arena_reset(arena);
  if (morvek_lzma_alone_uncompress_capped(data, size, arena, &out, &len, kCap) == 0 && len > kCap) __builtin_trap();
  if (size > 1) {
    // The first byte picks a dictionary of at most 4 MiB for the raw stream.
    std::vector<uint8_t> buf(kCap);
    uint64_t used = 0;
    len = 0;
    int rc = morvek_lzma2_decode(data + 1, size - 1, (uint32_t)morvek_lzma2_dict_size(data[0] % 21), buf.data(),
                                 buf.size(), &len, &used);
    if (rc == 0 && (len > buf.size() || used > size - 1)) __builtin_trap();
  }
  morvek_arena_free(arena);
  return 0;
}
