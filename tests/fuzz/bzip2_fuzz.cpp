// Fuzz target: the bzip2 one-shot decoder (capped) and the block decoder into
// a small fixed buffer. Any input must end in a code, within the buffers.
#include <vector>

#include "compress/bzip2.h"
#include "runtime/core/arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  // A leading 01 byte: the rest is text, compressed by our encoder and then
  // damaged at one spot, which reaches deep into block decoding.
  std::vector<uint8_t> damaged;
  if (size > 4 && data[0] == 0x01) {
    uint8_t *z = nullptr;
    uint64_t zlen = 0;
    if (morvek_bzip2_compress(data + 4, size - 4, 1, arena, &z, &zlen) == 0 && zlen) {
      damaged.assign(z, z + zlen);
      size_t at = ((size_t)data[1] << 8 | data[2]) % zlen;
      damaged[at] ^= (uint8_t)(data[3] ? data[3] : 0x10);
      if (data[1] & 0x80) damaged.resize(at + 1);
      data = damaged.data();
      size = damaged.size();
    }
  }
  int rc = morvek_bzip2_uncompress_capped(data, size, arena, &out, &out_len, 1 << 22);
  if (rc == 0 && out_len > (1 << 22)) __builtin_trap();
  morvek_arena_reset(arena);
  morvek_bzip2_decoder_t *dec = nullptr;
  if (morvek_bzip2_decoder_new(arena, &dec) == 0) {
    std::vector<uint8_t> buf(64 * 1024);
    rc = morvek_bzip2_decode(dec, data, size, buf.data(), buf.size(), &out_len);
    if (rc == 0 && out_len > buf.size()) __builtin_trap();
    morvek_bzip2_decoder_ended(dec);
  }
  morvek_arena_free(arena);
  return 0;
}
