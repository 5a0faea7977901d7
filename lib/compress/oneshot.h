// Internal to the compress library: the output-growing loop the one-shot
// decoders share. A decode that reports a full output (-105) runs again from
// the start into a buffer twice as large; the result always ends up in the
// caller's arena.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

// Decodes the whole input into out[0 .. cap); 0 with *out_len set, -105 when
// cap is too small, or another code.
typedef int (*morvek_oneshot_fn)(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len);

// The first try uses `first` bytes (at least 1) of the arena; later tries use
// the heap and copy the result into the arena. max_out 0 means no limit;
// otherwise no buffer passes it and a full buffer of max_out bytes is
// MORVEK_ERR_CODEC_LIMIT. -12 when memory runs out or the size overflows.
int morvek_oneshot_grow(morvek_oneshot_fn fn, void *context, uint64_t first, uint64_t max_out,
                        morvek_arena_t *arena, uint8_t **out, uint64_t *out_len);

// min(claim, 256 x in_len + 1 MiB): how far a size a header claims is trusted
// before any data backs it.
uint64_t morvek_oneshot_trust(uint64_t claim, uint64_t in_len);
