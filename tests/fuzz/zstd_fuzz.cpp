// Fuzz target: the Zstandard decoder, one-shot into the arena and into a
// fixed buffer. Any input must end in a code, within the output cap.
#include <vector>

#include "compress/zstd.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::one_shot_capped(morvek_zstd_uncompress_capped, data, size);
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_zstd_decoder_t *d = nullptr;
  if (arena && morvek_zstd_decoder_new(arena, &d) == 0) {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t len = 0;
    if (morvek_zstd_decode(d, data, size, buf.data(), buf.size(), &len) == 0 && len > buf.size()) __builtin_trap();
    morvek_zstd_decoder_free(d);
  }
  morvek_arena_free(arena);
  return 0;
}
