// Fuzz target: LZ4 frames (one-shot, capped) and raw blocks with a
// dictionary taken from the input. Any input must end in a code.
#include <vector>

#include "compress/lz4.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::one_shot_capped(morvek_lz4_uncompress_capped, data, size);
  if (size > 2) {
    // The first byte splits a dictionary off the front of the block.
    size_t dict = data[0] % (size - 1);
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t len = 0;
    if (morvek_lz4_decode_block(nullptr, data + 1 + dict, size - 1 - dict, data + 1, dict, buf.data(), buf.size(),
                                &len) == 0 &&
        len > buf.size())
      __builtin_trap();
  }
  return 0;
}
