// BMP codec. The decoder checks every header field and every row against
// the file before reading it, holds the header to the engine's size cap
// before allocating, and reads 32-bit bit-field files only for the one
// standard mask layout; the encoder writes bottom-up rows through the
// engine's replace-as-a-whole output.
#include "image/bmp.h"

#include <string.h>

#include "image/image.h"
#include "image/image_io.h"

namespace {

// Built byte by byte, so neither the machine's byte order nor the alignment of p matters. Four
// bytes must be readable at p.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// RLE8 data into a bottom-up index buffer (preset to 0). Writers code the
// row padding too (ImageMagick's runs reach the row's 4-byte boundary), so a
// run may reach the padded row end; what lies past the width is dropped.
int decode_rle8(const uint8_t *p, size_t n, uint32_t w, uint32_t h, uint8_t *idx) {
  if (n == 1) return MORVEK_ERR_BMP_RLE;
  // Runs are measured against the padded row: a width of 5 gives row_end 8, so a run of 8 from x =
  // 0 is accepted and keep() cuts it to 5 stored pixels.
  const uint64_t row_end = (static_cast<uint64_t>(w) + 3) & ~3ull;
  auto keep = [&](uint64_t x, uint64_t count) { return x >= w ? 0 : (x + count > w ? w - x : count); };
  uint64_t x = 0, y = 0;
  size_t i = 0;
  while (i < n) {
    if (n - i == 1) return MORVEK_ERR_BMP_RLE;
    uint8_t a = p[i], b = p[i + 1];
    i += 2;
    if (a > 0) {
      if (y >= h || x + a > row_end) return MORVEK_ERR_BMP_RLE;
      if (uint64_t k = keep(x, a)) memset(idx + y * w + x, b, k);
      x += a;
      continue;
    }
    // End of line: the rest of the row keeps index 0. y may reach h here; only a later run that
    // has pixels to store makes that an error.
    if (b == 0) {
      x = 0;
      y++;
    } else if (b == 1) {
      return 0;
    } else if (b == 2) {
      // A delta moves the position without a range check. Both counters are 64 bits wide, and the
      // next run checks them before it touches idx.
      if (n - i < 2) return MORVEK_ERR_BMP_RLE;
      x += p[i];
      y += p[i + 1];
      i += 2;
    } else {
      if (n - i < b || y >= h || x + b > row_end) return MORVEK_ERR_BMP_RLE;
      if (uint64_t k = keep(x, b)) memcpy(idx + y * w + x, p + i, k);
      x += b;
      // Literal bytes are padded to an even count, so b = 3 consumes 4. If the last pad byte is
      // absent, i ends at n + 1 and the loop stops.
      i += b + (b & 1);
    }
  }
  return 0;
}

}  // namespace

// Works in two stages: the header is checked and reduced to size, channels, stride and palette,
// then one loop turns the stored rows into top-down RGB or RGBA. The four results are set only on
// success.
int morvek_bmp_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels) {
  if (!path || !arena || !width || !height || !channels || !pixels) return -22;
  imgio::buffer_ptr file;
  size_t n = 0;
  if (int rc = imgio::read_file(path, MORVEK_ERR_BMP_NOT_BMP, &file, &n)) return rc;
  const uint8_t *d = file.get();
  if (n < 54 || d[0] != 'B' || d[1] != 'M') return MORVEK_ERR_BMP_NOT_BMP;
  const uint64_t offset = le32(d + 10), hsize = le32(d + 14);
  const int32_t sw = static_cast<int32_t>(le32(d + 18)), sh = static_cast<int32_t>(le32(d + 22));
  const uint16_t planes = le16(d + 26), bpp = le16(d + 28);
  const uint32_t comp = le32(d + 30), used = le32(d + 46);
  if (hsize < 40 || planes != 1 || sw <= 0 || sh == 0) return MORVEK_ERR_BMP_UNSUPPORTED;
  const uint32_t w = static_cast<uint32_t>(sw);
  // Widened to 64 bits before the sign change, because negating the smallest int32_t would
  // overflow.
  const uint32_t h = sh < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(sh)) : static_cast<uint32_t>(sh);
  const bool top_down = sh < 0;
  bool alpha_from_file = true;
  if (bpp == 24) {
    if (comp != 0) return MORVEK_ERR_BMP_UNSUPPORTED;
  } else if (bpp == 32) {
    if (comp == 3) {
      // Bit fields: only the standard byte layout, alpha optional.
      if (n < 66 || le32(d + 54) != 0x00FF0000u || le32(d + 58) != 0x0000FF00u || le32(d + 62) != 0x000000FFu)
        return MORVEK_ERR_BMP_UNSUPPORTED;
      // The alpha mask follows the three colour masks and is read only if the header has at least
      // 56 bytes. With a shorter header amask stays 0 and every pixel gets alpha 255.
      uint32_t amask = 0;
      if (hsize >= 56) {
        if (n < 70) return MORVEK_ERR_BMP_UNSUPPORTED;
        amask = le32(d + 66);
      }
      if (amask != 0xFF000000u && amask != 0) return MORVEK_ERR_BMP_UNSUPPORTED;
      alpha_from_file = amask != 0;
    } else if (comp != 0) {
      return MORVEK_ERR_BMP_UNSUPPORTED;
    }
  } else if (bpp == 8) {
    if (comp != 0 && comp != 1) return MORVEK_ERR_BMP_UNSUPPORTED;
  } else {
    return MORVEK_ERR_BMP_UNSUPPORTED;
  }
  const uint32_t ch = bpp == 32 ? 4 : 3;
  // The product cannot wrap: w is below 2^31, h is at most 2^31 and ch at most 4. The allocations
  // below rely on this limit.
  if (static_cast<uint64_t>(w) * h * ch > MORVEK_IMG_MAX_SAMPLES) return MORVEK_ERR_BMP_UNSUPPORTED;

  const uint8_t *palette = nullptr;
  uint32_t colours = 0;
  if (bpp == 8) {
    colours = used == 0 ? 256 : used;
    if (colours > 256 || 14 + hsize + 4ull * colours > n) return MORVEK_ERR_BMP_UNSUPPORTED;
    palette = d + 14 + hsize;
  }
  const uint64_t stride = bpp == 32 ? 4ull * w : (static_cast<uint64_t>(w) * (bpp / 8) + 3) & ~3ull;
  const bool rle = bpp == 8 && comp == 1;
  // offset is tested first because n - offset would wrap otherwise. The length of RLE data does
  // not follow from width and height, so decode_rle8() does its own bounds checks.
  if (!rle && (offset > n || stride * h > n - offset)) return MORVEK_ERR_BMP_SHORT;

  uint8_t *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(w) * h * ch));
  if (!out) return -12;
  uint8_t *rle_idx = nullptr;
  if (rle) {
    rle_idx = static_cast<uint8_t *>(morvek_arena_calloc(arena, static_cast<size_t>(w) * h));
    if (!rle_idx) return -12;
    // An offset past the end is passed on as empty data, which decodes to index 0 everywhere.
    if (int rc = decode_rle8(offset <= n ? d + offset : d + n, offset <= n ? n - offset : 0, w, h, rle_idx))
      return rc;
  }
  // RLE indices come out bottom-up, so the top-down flag counts only for uncompressed files.
  for (uint32_t y = 0; y < h; y++) {
    // Stored row for output row y.
    uint32_t sy = top_down && !rle ? y : h - 1 - y;
    uint8_t *o = out + static_cast<size_t>(y) * w * ch;
    if (rle || bpp == 8) {
      const uint8_t *row = rle ? rle_idx + static_cast<size_t>(sy) * w : d + offset + sy * stride;
      for (uint32_t x = 0; x < w; x++, o += 3) {
        uint8_t i = row[x];
        // A palette may have fewer than 256 entries; an index beyond it becomes black instead of
        // reading past the table.
        if (i < colours) {
          o[0] = palette[4 * i + 2], o[1] = palette[4 * i + 1], o[2] = palette[4 * i];
        } else {
          o[0] = o[1] = o[2] = 0;
        }
      }
      continue;
    }
    const uint8_t *row = d + offset + sy * stride;
    const uint32_t in_ch = bpp / 8;
    for (uint32_t x = 0; x < w; x++, o += ch, row += in_ch) {
      o[0] = row[2], o[1] = row[1], o[2] = row[0];
      if (ch == 4) o[3] = alpha_from_file ? row[3] : 255;
    }
  }
  *width = w;
  *height = h;
  *channels = ch;
  *pixels = out;
  return 0;
}

int morvek_bmp_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels) {
  if (!path || !pixels || width == 0 || height == 0 || (channels != 1 && channels != 3 && channels != 4)) return -22;
  // The decoder reads both fields as signed, and a negative height would mean top-down rows. The
  // limit also keeps the 64-bit size below from wrapping.
  if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) return -22;
  const uint32_t bpp = channels * 8;
  const uint64_t offset = channels == 1 ? 1078 : 54;
  const uint64_t stride = (static_cast<uint64_t>(width) * channels + 3) & ~3ull;
  const uint64_t size = offset + stride * height;
  if (size > 0xFFFFFFFFull) return -22;  // the file header holds 32 bits
  // Fields not set below stay 0: no compression, and a colour count that the decoder takes as 256.
  uint8_t head[54] = {'B', 'M'};
  put32(head + 2, static_cast<uint32_t>(size));
  put32(head + 10, static_cast<uint32_t>(offset));
  put32(head + 14, 40);
  put32(head + 18, width);
  put32(head + 22, height);
  put16(head + 26, 1);
  put16(head + 28, static_cast<uint16_t>(bpp));
  put32(head + 34, static_cast<uint32_t>(stride * height));
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) return -12;
  // One zeroed row serves the whole picture. The loop writes only the first width * channels
  // bytes, so the padding stays 0.
  auto *row = static_cast<uint8_t *>(morvek_arena_calloc(arena.get(), static_cast<size_t>(stride)));
  if (!row) return -12;
  imgio::output_t out;
  if (int rc = out.start(path)) return rc;
  out.write(head, sizeof head);
  if (channels == 1) {
    uint8_t pal[1024];
    for (int i = 0; i < 256; i++) pal[4 * i] = pal[4 * i + 1] = pal[4 * i + 2] = static_cast<uint8_t>(i), pal[4 * i + 3] = 0;
    out.write(pal, sizeof pal);
  }
  for (uint32_t y = height; y-- > 0;) {
    const uint8_t *p = pixels + static_cast<size_t>(y) * width * channels;
    if (channels == 1) {
      memcpy(row, p, width);
    } else {
      for (uint32_t x = 0; x < width; x++, p += channels) {
        uint8_t *q = row + static_cast<size_t>(x) * channels;
        q[0] = p[2], q[1] = p[1], q[2] = p[0];
        if (channels == 4) q[3] = p[3];
      }
    }
    out.write(row, static_cast<size_t>(stride));
  }
  // The results of the single writes are not looked at; commit() decides whether the file counts
  // as written.
  return out.commit() == 0 ? 0 : MORVEK_ERR_BMP_WRITE;
}
