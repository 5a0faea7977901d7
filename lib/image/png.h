// PNG codec for the 8-bit, non-interlaced, non-palette subset: gray, gray and
// alpha, RGB and RGBA. Pixels follow the image engine's layout (image.h).
// The decoder checks every chunk's CRC and never trusts a size it has not
// checked; the encoder replaces its output as a whole or not at all.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

// These lie inside the PDF library's range: the same numbers mean other
// things when a PDF operation returns them.
enum {
  MORVEK_ERR_PNG_SIGNATURE = -1160,    // under 8 bytes, wrong signature, or open failed without errno
  MORVEK_ERR_PNG_FORMAT = -1161,       // under 16 bytes, bad or repeated IHDR, zero size, chunk before IHDR
  MORVEK_ERR_PNG_UNSUPPORTED = -1162,  // depth, colour type, compression, filter, interlace; over the size cap
  MORVEK_ERR_PNG_CRC = -1163,          // a chunk's CRC does not match
  MORVEK_ERR_PNG_DATA = -1164,         // truncated chunk, no data, bad zlib stream or size, bad row filter
  MORVEK_ERR_PNG_WRITE = -1165,        // encoder: size overflow, compression, open, write or close failed
};

// Decodes the file; the pixel buffer (height × width × channels bytes) is
// in the arena. 0, the codes above, -5 read failure, -12 memory, -22 NULL
// argument, -errno open failure. Nothing is written on failure.
int morvek_png_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels);
// Writes channels 1..4 as colour types 0, 4, 2 and 6 (filter None, zlib
// level 6, one IDAT). 0, -22, -12, or -1165 for every write failure, the
// target then left as it was.
int morvek_png_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels);
