// Fuzz target: the Unix compress (.Z) decoder, one-shot and capped. Any
// input must end in a code, within the output cap.
#include "compress/lzw.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::one_shot_capped(morvek_lzw_uncompress_capped, data, size);
  return 0;
}
