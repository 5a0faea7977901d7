// Zstandard frames (RFC 8878) made of raw and RLE blocks: a decoder that
// refuses compressed blocks, and a writer of store-only frames. Every frame of
// an input is decoded and its content size and checksum are verified.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

inline constexpr uint64_t MORVEK_ZSTD_BLOCK_MAX = 131072;

// Decoder state: the frame being read. Lives in the caller's arena.
struct morvek_zstd_decoder_t;

// 0, -22, -12.
int morvek_zstd_decoder_new(morvek_arena_t *arena, morvek_zstd_decoder_t **decoder);
// Forgets any frame in progress. NULL ignored.
void morvek_zstd_decoder_reset(morvek_zstd_decoder_t *decoder);
// Does nothing: the arena owns the state.
void morvek_zstd_decoder_free(morvek_zstd_decoder_t *decoder);

// Decodes every frame of in[0 .. in_len) into out; skippable frames (magic
// 0x184D2A50 .. 0x184D2A5F) are passed over. *out_len is the bytes written.
// The input must end with a complete frame. Codes: -22; -4; -105 out too
// small; -1080 bad magic (also: trailing bytes that start no frame); -1081
// reserved descriptor bit; -1082 compressed or reserved block, or one above
// the block maximum; -1083 content checksum mismatch; -1086 truncated or
// malformed (also: output that disagrees with the frame's content size).
int morvek_zstd_decode(morvek_zstd_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                       uint64_t out_cap, uint64_t *out_len);

// One-shot decode into the arena. The first buffer is the size the block
// headers add up to (capped at 256 x input + 1 MiB), else max(3 x in_len,
// 1024); it doubles when full. Codes as morvek_zstd_decode plus -12.
int morvek_zstd_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len);
// As above, but MORVEK_ERR_CODEC_LIMIT (-1059) when the output would pass
// max_out bytes (0: no limit).
int morvek_zstd_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                  uint64_t *out_len, uint64_t max_out);

// One store-only frame (raw blocks of 131072 bytes, 128 KiB window, no
// checksum) in the arena. 0, -22, -105 size overflow, -12.
int morvek_zstd_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len);
// Bytes morvek_zstd_compress writes: 9 for 0, else len + 3 x ceil(len /
// 131072) + 6; 0 on overflow.
uint64_t morvek_zstd_compress_bound(uint64_t len);

// Block writer: one raw block at a time, with a history window of
// 2^(2 x level + 16) bytes for levels 0 .. 9 (at most 16 MiB; other levels
// 4 MiB). Lives in the caller's arena.
struct morvek_zstd_encoder_t;
int morvek_zstd_encoder_new(int level, morvek_arena_t *arena, morvek_zstd_encoder_t **encoder);
// Empties the history. NULL ignored.
void morvek_zstd_encoder_reset(morvek_zstd_encoder_t *encoder);
// Does nothing: the arena owns the state.
void morvek_zstd_encoder_free(morvek_zstd_encoder_t *encoder);
// One raw block marked last: 3-byte header and the bytes. len 0 writes
// nothing; len above 131072 or out_cap below len + 3: -105; -22. The bytes
// enter the history (the oldest drop out when it is full).
int morvek_zstd_encode_block(morvek_zstd_encoder_t *encoder, void *unused, const uint8_t *in, uint64_t len,
                             uint8_t *out, uint64_t out_cap, uint64_t *written);
