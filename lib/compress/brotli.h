// Brotli streams (RFC 7932) of uncompressed and metadata meta-blocks: a
// decoder that refuses compressed meta-blocks and a writer of uncompressed
// ones. Reads bits least significant first and never past the input.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

struct morvek_brotli_decoder_t;
int morvek_brotli_decoder_new(morvek_arena_t *arena, morvek_brotli_decoder_t **decoder);
void morvek_brotli_decoder_reset(morvek_brotli_decoder_t *decoder);  // does nothing
void morvek_brotli_decoder_free(morvek_brotli_decoder_t *decoder);   // does nothing

// Decodes one stream into out. Codes: -22; -4; -105 out too small; -1140
// truncated or malformed; -1141 compressed meta-block; -1142 invalid
// meta-block length; -1143 reserved or padding bit set; -1144 reserved window
// size code.
int morvek_brotli_decode(morvek_brotli_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                         uint64_t out_cap, uint64_t *out_len);
// One-shot into the arena: first buffer max(in_len + 16, 65536), doubled when full.
int morvek_brotli_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                             uint64_t *out_len);
// Uncompressed meta-blocks of at most 1 MiB behind a 16-bit window code.
int morvek_brotli_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len);

// The brotli commands' text for a Brotli code, or NULL.
const char *morvek_brotli_error_text(int code);
