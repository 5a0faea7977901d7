// zlib container (RFC 1950) over the DEFLATE codec: whole-buffer decode and
// encode into an arena, and a reusable decoder into a caller buffer.
// A preset dictionary is refused, never guessed.
#pragma once
#include <stdint.h>

#include "compress/codec.h"
#include "compress/deflate.h"
#include "runtime/core/arena.h"

// One-shot decode into the arena. 0; -22 missing argument; -1110 bad header
// (window above 32 KiB, method not 8, check bits); -1111 preset dictionary;
// -1112 Adler-32 mismatch; -1113 DEFLATE data failed (interrupt included);
// -1114 truncated; -12 memory. A 6-byte stream with the Adler-32 of nothing
// gives an empty result (NULL, 0). Bytes after the trailer are ignored.
int morvek_zlib_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len);
// As morvek_zlib_uncompress, but MORVEK_ERR_CODEC_LIMIT (-1059) as soon as the
// output would pass max_out bytes (0: no limit).
int morvek_zlib_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                  uint64_t *out_len, uint64_t max_out);

// One-shot encode: 78 9C, the raw DEFLATE at `level`, the Adler-32
// big-endian. in may be NULL only with in_len 0. 0, -22, -12, -4.
int morvek_zlib_compress_level(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                               uint64_t *out_len, int level);
// morvek_zlib_compress_level at level 6.
int morvek_zlib_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len);

// Reusable decoder handle in the caller's arena.
struct morvek_zlib_stream_t;
// 0, -22, -12.
int morvek_zlib_stream_new(morvek_arena_t *arena, morvek_zlib_stream_t **handle);
// Ready for the next stream; NULL is ignored.
void morvek_zlib_stream_reset(morvek_zlib_stream_t *handle);
// Does nothing (the arena owns the handle).
void morvek_zlib_stream_free(morvek_zlib_stream_t *handle);
// Decodes one whole zlib stream into out[0 .. out_cap). 0 with *out_len set;
// -105 when out is too small; the header codes above; -1114 fewer than
// header + 4 bytes; -1113 DEFLATE data running into the trailer; -1112 bad
// Adler-32; any other decoder code as it is.
int morvek_zlib_stream_decode(morvek_zlib_stream_t *handle, const uint8_t *in, uint64_t in_len, uint8_t *out,
                              uint64_t out_cap, uint64_t *out_len);
