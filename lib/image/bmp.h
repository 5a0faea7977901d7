// Windows BMP codec: 8-bit (uncompressed or RLE8), 24-bit and 32-bit files
// in, 8-bit gray, 24-bit and 32-bit files out. Pixels follow the image
// engine's layout (image.h); the encoder replaces its target as a whole.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_ERR_BMP_NOT_BMP = -1176,      // under 54 bytes or no "BM"; open failed without errno
  MORVEK_ERR_BMP_UNSUPPORTED = -1177,  // header, depth, compression, masks, palette; over the size cap
  MORVEK_ERR_BMP_SHORT = -1178,        // the rows the header announces are not in the file
  MORVEK_ERR_BMP_WRITE = -1179,        // encoder: a write or close failed
  MORVEK_ERR_BMP_RLE = -1180,          // malformed RLE8 data
};

// 3 channels (RGB) for 8- and 24-bit files, 4 (RGBA) for 32-bit files;
// pixels in the arena. 0, the codes above, -5, -12, -22, or -errno.
int morvek_bmp_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels);
// Channels 1 (8-bit gray palette), 3 (24-bit) or 4 (32-bit). 0, -22,
// -errno when the target cannot be created, or -1179.
int morvek_bmp_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels);
