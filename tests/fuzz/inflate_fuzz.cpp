// Fuzz target: raw DEFLATE, zlib and gzip one-shot decoders, the streaming
// inflater fed in small slices, and the gzip stream reader over a memory FILE.
// Any input must end in a code, within the caller's output cap.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "compress/deflate.h"
#include "compress/gzip.h"
#include "compress/zlib.h"
#include "runtime/core/arena.h"

namespace {

const uint64_t kCap = 1 << 20;

int count_sink(const uint8_t *, uint64_t count, void *context) {
  uint64_t *total = (uint64_t *)context;
  *total += count;
  return *total > 4 * kCap ? -1 : 0;
}

void run_stream(const uint8_t *data, size_t size, morvek_arena_t *arena) {
  morvek_inflate_state_t *st = nullptr;
  if (morvek_inflate_new(arena, &st) != 0) return;
  std::vector<uint8_t> out(997);
  uint64_t total = 0, pos = 0;
  // Slices of 7 bytes exercise resumption at every bit offset.
  uint64_t end = 0;
  while (pos <= size && total < 4 * kCap) {
    end = pos + 7 < size ? pos + 7 : size;
    uint64_t produced = 0, in_pos = pos;
    int rc = morvek_inflate_run(st, data, end, out.data(), out.size(), &produced, &in_pos);
    if (in_pos < pos || in_pos > end || produced > out.size()) __builtin_trap();
    total += produced;
    pos = in_pos;
    if (rc == 0) break;
    if (rc == -105) continue;
    if (rc == MORVEK_ERR_INFLATE_DATA && morvek_inflate_needs_input(st) && end < size) continue;
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  uint8_t *out = nullptr;
  uint64_t out_len = 0, consumed = 0, trailer = 0;
  // A leading 01 byte: the rest is text, made a gzip member by our encoder
  // and then damaged at one spot.
  std::vector<uint8_t> damaged;
  if (size > 4 && data[0] == 0x01) {
    uint8_t *z = nullptr;
    uint64_t zlen = 0;
    if (morvek_gzip_encode_level(data + 4, size - 4, arena, &z, &zlen, "n", 1, data[3] % 10) == 0 && zlen) {
      damaged.assign(z, z + zlen);
      size_t at = ((size_t)data[1] << 8 | data[2]) % zlen;
      damaged[at] ^= (uint8_t)(data[3] | 1);
      data = damaged.data();
      size = damaged.size();
    }
  }
  std::vector<uint8_t> copy(data, data + size);
  data = copy.data();
  morvek_arena_t *keep = arena;
  arena = morvek_arena_new(0);
  morvek_arena_free(keep);
  if (!arena) return 0;
  int rc = morvek_inflate_capped(data, size, arena, &out, &out_len, &consumed, kCap);
  if (rc == 0 && (out_len > kCap || consumed > size)) __builtin_trap();
  morvek_arena_reset(arena);
  rc = morvek_zlib_uncompress_capped(data, size, arena, &out, &out_len, kCap);
  if (rc == 0 && out_len > kCap) __builtin_trap();
  morvek_arena_reset(arena);
  morvek_gzip_header_t hdr;
  rc = morvek_gzip_decode_capped(data, size, arena, &out, &out_len, &hdr, &trailer, kCap);
  if (rc == 0 && out_len > kCap) __builtin_trap();
  morvek_arena_reset(arena);
  {
    morvek_zlib_stream_t *zs = nullptr;
    if (morvek_zlib_stream_new(arena, &zs) == 0) {
      std::vector<uint8_t> buf(4096);
      morvek_zlib_stream_decode(zs, data, size, buf.data(), buf.size(), &out_len);
    }
  }
  morvek_arena_reset(arena);
  run_stream(data, size, arena);
  morvek_arena_free(arena);

  // The stream reader over the same bytes.
  if (size > 0) {
    FILE *f = fmemopen((void *)data, size, "rb");
    if (f) {
      morvek_gzip_reader_t *rd = nullptr;
      if (morvek_gzip_reader_open(f, &hdr, &rd) == 0) {
        uint64_t total = 0;
        morvek_gzip_reader_read(rd, nullptr, count_sink, &total);
        morvek_gzip_reader_close(rd, &trailer);
      }
      fclose(f);
    }
  }
  return 0;
}
