// Unix compress (.Z): LZW with 9- to 16-bit codes in block mode. The encoder
// writes 16-bit block mode and never a clear code; the decoder reads what the
// classic tool writes with -b16. A full output is -28 (the caller retries).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

// Decoder state: code width, tables and bit position. Lives in the caller's arena.
struct morvek_lzw_decoder_t;
int morvek_lzw_decoder_new(morvek_arena_t *arena, morvek_lzw_decoder_t **decoder);
// Width 9, next code 257, no previous code, positions 0. NULL ignored.
void morvek_lzw_decoder_reset(morvek_lzw_decoder_t *decoder);
void morvek_lzw_decoder_free(morvek_lzw_decoder_t *decoder);  // does nothing

// Decodes the code stream that follows the 3-byte header. Codes: -22; -4;
// -28 out full (with *out_len the bytes written; not resumable); -1052 an
// invalid code (also: the stream ends right after a clear code).
int morvek_lzw_decode(morvek_lzw_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                      uint64_t out_cap, uint64_t *out_len);
// One-shot, header included: -1050 not 1F 9D, -1051 flags other than block
// mode with 16-bit codes. The buffer starts at 8 x in_len + 262144 bytes and
// doubles on -28.
int morvek_lzw_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len);
// As above, but MORVEK_ERR_CODEC_LIMIT (-1059) past max_out bytes (0: none).
int morvek_lzw_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len, uint64_t max_out);

// Encoder state: hash table, code width and bit position. Lives in the arena.
struct morvek_lzw_encoder_t;
int morvek_lzw_encoder_new(morvek_arena_t *arena, morvek_lzw_encoder_t **encoder);
void morvek_lzw_encoder_reset(morvek_lzw_encoder_t *encoder);
void morvek_lzw_encoder_free(morvek_lzw_encoder_t *encoder);  // does nothing
// Codes only, no header. Codes: -22, -4, -28 out full, -1053 hash table full.
int morvek_lzw_encode(morvek_lzw_encoder_t *encoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                      uint64_t out_cap, uint64_t *out_len);
// One-shot with the header 1F 9D 90. Codes as morvek_lzw_encode, -12.
int morvek_lzw_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                        uint64_t *out_len);
