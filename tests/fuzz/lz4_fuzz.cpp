// Fuzz target: LZ4 frames (one-shot, capped) and raw blocks with a
// dictionary taken from the input. Any input must end in a code.
#include <vector>

#include "compress/lz4.h"
#include "runtime/core/arena.h"

namespace {
const uint64_t kCap = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  uint8_t *out = nullptr;
  uint64_t len = 0;
  if (morvek_lz4_uncompress_capped(data, size, arena, &out, &len, kCap) == 0 && len > kCap) __builtin_trap();
  if (size > 2) {
    // The first byte splits a dictionary off the front of the block.
    size_t dict = data[0] % (size - 1);
    std::vector<uint8_t> buf(64 * 1024);
    len = 0;
    if (morvek_lz4_decode_block(nullptr, data + 1 + dict, size - 1 - dict, data + 1, dict, buf.data(), buf.size(),
                                &len) == 0 &&
        len > buf.size())
      __builtin_trap();
  }
  morvek_arena_free(arena);
  return 0;
}
