// WebP codec, lossless only: the RIFF container with a "VP8L" chunk in
// (extended files too, when they hold one; lossy files are refused), a
// literal-only lossless stream out. Pixels follow the image engine's layout
// (image.h); internally every pixel is a 32-bit ARGB word.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_ERR_WEBP_NOT_WEBP = -1196,  // under 12 bytes, or no "RIFF" at 0 and "WEBP" at 8
  MORVEK_ERR_WEBP_FORMAT = -1197,    // no VP8L chunk, bad header, cache size, repeated transform, size cap
  MORVEK_ERR_WEBP_LOSSY = -1198,     // a "VP8 " chunk before any "VP8L" one
  MORVEK_ERR_WEBP_DATA = -1199,      // invalid prefix code or entropy-coded data
  MORVEK_ERR_WEBP_ARENA = -1215,     // the arena could not supply memory
};

// 3 channels (RGB), or 4 (RGBA) when the header's alpha bit is set and some
// pixel is not opaque; pixels in the arena. 0, the codes above, -5, -12, -22.
int morvek_webp_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                            uint32_t *channels, uint8_t **pixels);
// Channels 1..4, width and height at most 16384 (-22 otherwise). The quality
// is accepted and ignored: the output is always lossless. 0, -22, -12, -1197,
// or -5 when the target cannot be written (nothing is left behind then).
int morvek_webp_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels, int quality,
                            const uint8_t *pixels);
