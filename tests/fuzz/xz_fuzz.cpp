// Fuzz target: the .xz container, .lzma (LZMA alone) and raw LZMA2 decoders.
// Any input must end in a code, within the caller's output cap.
#include <vector>

#include "compress/lzma.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::one_shot_capped(morvek_xz_uncompress_capped, data, size);
  fuzz::one_shot_capped(morvek_lzma_alone_uncompress_capped, data, size);
  if (size > 1) {
    // The first byte picks a dictionary of at most 4 MiB for the raw stream.
    std::vector<uint8_t> buf(fuzz::kCap);
    uint64_t len = 0, used = 0;
    int rc = morvek_lzma2_decode(data + 1, size - 1, (uint32_t)morvek_lzma2_dict_size(data[0] % 21), buf.data(),
                                 buf.size(), &len, &used);
    if (rc == 0 && (len > buf.size() || used > size - 1)) __builtin_trap();
  }
  return 0;
}
