// LZ4 frames: a decoder for frames of independent blocks (with header, block
// and content checksums and content sizes checked), a raw block decoder, and a
// writer of store-only frames. Bounds are checked on every read and write.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "compress/xxhash.h"
#include "runtime/core/arena.h"

// Frame decoder handle; it keeps no state between calls.
struct morvek_lz4_decoder_t;
int morvek_lz4_decoder_new(morvek_arena_t *arena, morvek_lz4_decoder_t **decoder);
void morvek_lz4_decoder_reset(morvek_lz4_decoder_t *decoder);  // does nothing
void morvek_lz4_decoder_free(morvek_lz4_decoder_t *decoder);   // does nothing

// Decodes every frame of in[0 .. in_len) into out (skippable frames, magic
// 0x184D2A50 .. 0x184D2A5F, are passed over); *out_len is the total. Empty
// input gives empty output. Codes: -22; -4; -105 out too small; -1121 frame
// flags not supported (version, linked blocks, dictionary id, reserved BD
// bits); -1122 input that starts with neither kind of frame; -1123 bad match
// offset; -1124 truncated or malformed (also: trailing bytes that start no
// frame); -1125 a checksum mismatch; -1127 content size mismatch.
int morvek_lz4_decode(morvek_lz4_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                      uint64_t out_cap, uint64_t *out_len);

// One raw LZ4 block, with an optional dictionary that precedes the output
// (at most 65536 bytes, else -1126). Codes: -22, -4, -105, -1123, -1124.
int morvek_lz4_decode_block(void *unused, const uint8_t *in, uint64_t in_len, const uint8_t *dict,
                            uint64_t dict_len, uint8_t *out, uint64_t out_cap, uint64_t *out_len);

// One-shot decode into the arena. The first buffer is what the frame headers
// allow (content sizes, else blocks x block maximum; capped at 256 x input +
// 1 MiB), else max(8 x in_len + 256, 65536); it doubles when full.
int morvek_lz4_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len);
// As above, but MORVEK_ERR_CODEC_LIMIT (-1059) past max_out bytes (0: none).
int morvek_lz4_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len, uint64_t max_out);

// One store-only frame (uncompressed blocks of at most 4 MiB, no checksums)
// in the arena. in_len above 2147483647: -22.
int morvek_lz4_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                        uint64_t *out_len);

// The lz4 commands' text for an LZ4 code, or NULL.
const char *morvek_lz4_error_text(int code);
