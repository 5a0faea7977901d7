// Baseline JPEG codec (sequential DCT, Huffman coding, JFIF): the decoder
// reads one interleaved baseline scan of 1 or 3 components, restart
// intervals included; the encoder writes 1 × 1 sampled JFIF files. Pixels
// follow the image engine's layout (image.h).
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_ERR_JPEG_NOT_JPEG = -1170,     // under 2 bytes or no SOI; open failed without errno
  MORVEK_ERR_JPEG_FORMAT = -1171,       // marker structure, frame or scan header; over the size cap
  MORVEK_ERR_JPEG_TABLE = -1172,        // bad DHT or DQT, or a table used but never defined
  MORVEK_ERR_JPEG_DATA = -1173,         // entropy-coded data, restart markers included
  MORVEK_ERR_JPEG_WRITE = -1174,        // encoder: buffer, write or close failed
  MORVEK_ERR_JPEG_PROGRESSIVE = -1175,  // SOF2
};

// Decodes to 1 channel (gray) or 3 (RGB), pixels in the arena. 0, the codes
// above, -5 read failure, -12 memory, -22 NULL argument, -errno open failure.
int morvek_jpeg_decode(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                       uint32_t *channels, uint8_t **pixels);
// Encodes 1 or 3 channels at quality (clamped by the scale rule: ≤ 0 as 1,
// above 100 all quantisers 1). 0, -22, -1174, or -errno when the file cannot
// be opened; the target is left as it was on any failure.
int morvek_jpeg_encode(const char *path, uint32_t width, uint32_t height, uint32_t channels, int quality,
                       const uint8_t *pixels);
