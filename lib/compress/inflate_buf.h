// Internal to the compress library: runs a DEFLATE state into a growing heap
// buffer, for the one-shot decoders of the raw, zlib and gzip formats.
// Never grows the buffer past the caller's cap.
#pragma once
#include <stdint.h>

#include "compress/deflate.h"
#include "compress/deflate_tables.h"
#include "runtime/core/arena.h"

struct morvek_inflate_buf_t {
  uint8_t *data;  // malloc'd; the caller frees it
  uint64_t len;   // bytes decoded so far
  uint64_t cap;   // allocated size
  uint64_t max;   // 0: no limit
};

// Runs `s` over in[*in_pos .. in_len) until the stream ends, appending to
// `buf` (first allocation max(10 x in_len, 65536), then doubling). 0 at the
// end of the stream, MORVEK_ERR_CODEC_LIMIT when the output would pass
// buf->max, -12 when memory runs out, or the decoder's code.
int morvek_inflate_into_buf(morvek_inflate_state_t *s, const uint8_t *in, uint64_t in_len, uint64_t *in_pos,
                            morvek_inflate_buf_t *buf);

// Copies the decoded bytes into the arena (one byte at least, so an empty
// result still has an address). 0, or -12 when the arena is exhausted.
int morvek_inflate_buf_to_arena(const morvek_inflate_buf_t *buf, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len);
