// GIF codec (GIF87a and GIF89a): the first image of a file in, as RGB or as
// RGBA when a transparent colour was declared before it; a fixed 3-3-2
// palette out, without transparency. Carries its own variable-width LZW
// coder. Pixels follow the image engine's layout (image.h).
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_ERR_GIF_NOT_GIF = -1186,  // under 6 bytes, no signature or version; open failed without errno
  MORVEK_ERR_GIF_FORMAT = -1187,   // truncated tables or blocks, no image, no colour table, size 0, size cap
  MORVEK_ERR_GIF_WRITE = -1189,    // encoder: LZW output overflow, or a write or close failed
  MORVEK_ERR_GIF_CODE_SIZE = -1190,  // LZW minimum code size outside 2..8
};

// 0 or a code: see the table above, plus -5, -12, -22 and -errno.
int morvek_gif_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels);
// Channels 3 or 4; width and height at most 65535 (-22 otherwise).
int morvek_gif_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels);
// One image's data (minimum code size byte, then its sub-blocks) into at
// most `capacity` bytes; positions not reached are 0. 0 or -1190.
int morvek_gif_lzw_decode(const uint8_t *data, size_t length, uint8_t *output, size_t capacity);
// Minimum code size 8, no sub-block framing. 0 with *written set, or -1189
// when the output would pass `capacity`.
int morvek_gif_lzw_encode(const uint8_t *input, size_t length, uint8_t *output, size_t capacity, size_t *written);
