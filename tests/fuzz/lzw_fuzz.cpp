// Fuzz target: the Unix compress (.Z) decoder, one-shot and capped. Any
// input must end in a code, within the output cap.
#include "compress/lzw.h"
#include "runtime/core/arena.h"

namespace {
const uint64_t kCap = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  uint8_t *out = nullptr;
  uint64_t len = 0;
  if (morvek_lzw_uncompress_capped(data, size, arena, &out, &len, kCap) == 0 && len > kCap) __builtin_trap();
  morvek_arena_free(arena);
  return 0;
}
