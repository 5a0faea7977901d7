// Internal to the compress library: the block-level steps of the bzip2
// decoder and encoder that the streaming, multi-threaded driver runs on its
// workers. Not for callers outside lib/compress.
#pragma once
#include <stdint.h>

#include "compress/bzip2.h"

// One decoded block, in a heap buffer the caller frees with free().
struct morvek_bzip2_block_out_t {
  uint8_t *data;
  uint64_t len;
  uint32_t crc;       // the block's CRC (checked against the stored one)
  uint64_t end_bit;   // bit offset in `in` just after the block's last symbol
  int overrun;        // the decode needed bits beyond in[0 .. in_len)
};

// Decodes the block whose 48-bit marker starts at bit `bit` of in[0 ..
// in_len), with the stream's block size limit. On failure out->data is NULL
// and the code is the one the whole-stream decoder would give, unless
// out->overrun is set: then the input given was too short to tell.
int morvek_bzip2_decode_block_at(morvek_bzip2_decoder_t *d, const uint8_t *in, uint64_t in_len, uint64_t bit,
                                 uint32_t block_limit, morvek_bzip2_block_out_t *out);

// Input bytes the next block takes from in[0 .. len) at block size `cap`
// (its run-length form fits in cap). The answer is final once the input
// holds 256 bytes beyond it, or holds all that is left.
uint64_t morvek_bzip2_block_take(const uint8_t *in, uint64_t len, uint32_t cap);

// Encodes one block of in[0 .. len) (a whole take) at `level` into out,
// reporting its length in bits (the last byte is padded with zeros) and its
// CRC. Work memory comes from the arena. 0, -12 (memory or room), -4, -22.
int morvek_bzip2_encode_block_bits(int level, morvek_arena_t *arena, const uint8_t *in, uint64_t len, uint8_t *out,
                                   uint64_t out_cap, uint64_t *out_bits, uint32_t *crc);
