// Raw DEFLATE (RFC 1951): a resumable streaming decoder, whole-buffer
// one-shot decode, and a whole-buffer encoder (stored or fixed-Huffman).
// Never reads past the given input, never writes past the given output.
#pragma once
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

// ---- Decoder ----------------------------------------------------------------

// Decoder state: tables, bit buffer, 32 KiB history window, block progress.
// Lives in the caller's arena; nothing to free.
struct morvek_inflate_state_t;

// Allocates and resets a state. 0, -22 missing argument, -12 arena exhausted.
int morvek_inflate_new(morvek_arena_t *arena, morvek_inflate_state_t **state);
// Starts a new stream with the same state (clears bits, window, tables,
// progress, total). NULL is ignored.
void morvek_inflate_reset(morvek_inflate_state_t *state);
// Does nothing: the arena owns the state.
void morvek_inflate_free(morvek_inflate_state_t *state);

// Decodes in[*in_pos .. in_len) into out[0 .. out_cap). On return *in_pos is
// the offset after the last byte taken and *produced the bytes written.
// Returns 0 when the final block is finished (further runs return 0 with
// nothing produced), -105 when the output is full (run again with room),
// -4 interrupted, -22 missing argument, or -1055..-1058.
// When the input runs out, -1055 is returned with everything taken kept in the
// state, so a run with further input continues the stream exactly; use
// morvek_inflate_needs_input to tell that apart from corrupt data. After the
// final block, whole unused bytes are given back through *in_pos where they
// were taken in this run; any left over (taken by an earlier run) remain in the
// bit buffer, readable with morvek_inflate_get_bits.
int morvek_inflate_run(morvek_inflate_state_t *state, const uint8_t *in, uint64_t in_len, uint8_t *out,
                       uint64_t out_cap, uint64_t *produced, uint64_t *in_pos);
// 1 when the last run returned -1055 only because its input ran out (more
// input may complete the stream); 0 when the data is corrupt or otherwise.
int morvek_inflate_needs_input(const morvek_inflate_state_t *state);
// Total bytes produced since the last reset.
uint64_t morvek_inflate_total_out(const morvek_inflate_state_t *state);

// Bit buffer (least significant bit first) and its bit count (0..32), for a
// caller that moves its input buffer between runs. 0, or -22 for NULLs.
int morvek_inflate_get_bits(const morvek_inflate_state_t *state, uint32_t *bits, int32_t *count);
int morvek_inflate_set_bits(morvek_inflate_state_t *state, uint32_t bits, int32_t count);

// One-shot decode of a whole stream into the arena. *consumed (optional) is
// the number of input bytes up to the end of the stream. in_len 0 or a missing
// argument: -22. An empty result still gives a valid pointer.
int morvek_inflate(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                   uint64_t *consumed);
// As morvek_inflate, but stops with MORVEK_ERR_CODEC_LIMIT (-1059) as soon as
// the output would pass max_out bytes (0: no limit), before allocating more.
int morvek_inflate_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len, uint64_t *consumed, uint64_t max_out);

// ---- Encoder ----------------------------------------------------------------

// Whole-buffer encode into the arena. Level below 1 or empty input: stored
// blocks; fewer than 20 bytes: one stored block; otherwise one fixed-Huffman
// block with a hash-chain matcher whose chain limit is 2^(level-1) (256 from
// level 9 up). 0, -22 missing argument, -12 memory, -4 interrupted.
int morvek_deflate_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                            uint64_t *out_len, int level);
// morvek_deflate_compress at level 6.
int morvek_deflate(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len);
// Stored blocks only (65535 bytes each; empty input gives 01 00 00 FF FF).
int morvek_deflate_store(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len);
