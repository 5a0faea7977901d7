// PNG codec (8-bit gray, gray and alpha, RGB, RGBA; no palette, no
// interlace). The decoder checks every chunk before it trusts a length,
// refuses a header that claims more than the engine's size cap, and inflates
// straight into one buffer of the exact image size; the encoder writes one
// IDAT through the engine's replace-as-a-whole output.
#include "image/png.h"

#include <stdlib.h>
#include <string.h>

#include "compress/codec.h"
#include "compress/zlib.h"
#include "image/image.h"
#include "image/image_io.h"
#include "runtime/crypto/checksum.h"

namespace {

const uint8_t s_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Reads a big-endian value. The shifted bytes are widened to uint32_t first, since a plain uint8_t
// is promoted to signed int and a top byte of 0x80 or more would land in its sign bit.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// CRC over a chunk's type and data, leaving out its length field. The decoder has both side by
// side and passes one range; the encoder's IDAT data lies apart from its type, so it passes two
// and the running CRC joins them without a copy.
uint32_t chunk_crc(const uint8_t *type_and_data, size_t len, const uint8_t *more = nullptr, size_t more_len = 0) {
  morvek_crc32_ctx_t c;
  morvek_crc32_init(&c, MORVEK_CRC32_POLY_IEEE, 0xFFFFFFFFu, 0xFFFFFFFFu);
  morvek_crc32_update(&c, type_and_data, len);
  if (more_len) morvek_crc32_update(&c, more, more_len);
  return morvek_crc32_final(&c);
}

// Samples per pixel for a PNG colour type, or 0 for one that is not handled, such as palette (3),
// which the header check refuses. The encoder's s_type is the inverse table, so the two must
// change together.
int channels_of_type(int type) {
  switch (type) {
    case 0: return 1;
    case 4: return 2;
    case 2: return 3;
    case 6: return 4;
    default: return 0;
  }
}

// Picks whichever of a, b and c is nearest to a + b - c. Ties go to a, then b, then c, an order
// fixed by the PNG format. With a = 10, b = 20, c = 15 the estimate is 15, the distances are 5, 5
// and 0, and c is returned.
inline uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes one row's filter in place; prev is NULL for the first row.
bool unfilter(uint8_t type, uint8_t *row, const uint8_t *prev, size_t len, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      // The first bpp bytes have no left neighbour, which counts as zero, so they stay as they
      // are. Later bytes add a value already restored by this same loop, which is why it must run
      // upwards.
      for (size_t i = bpp; i < len; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      if (prev)
        for (size_t i = 0; i < len; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < len; i++) {
        int left = i >= bpp ? row[i - bpp] : 0, up = prev ? prev[i] : 0;
        row[i] = static_cast<uint8_t>(row[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < len; i++) {
        int left = i >= bpp ? row[i - bpp] : 0, up = prev ? prev[i] : 0;
        int ul = prev && i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + paeth(left, up, ul));
      }
      return true;
    default:
      return false;
  }
}

}  // namespace

int morvek_png_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels) {
  if (!path || !arena || !width || !height || !channels || !pixels) return -22;
  imgio::buffer_ptr file;
  size_t n = 0;
  if (int rc = imgio::read_file(path, MORVEK_ERR_PNG_SIGNATURE, &file, &n)) return rc;
  const uint8_t *b = file.get();
  if (n < 8 || memcmp(b, s_sig, 8) != 0) return MORVEK_ERR_PNG_SIGNATURE;
  if (n < 16) return MORVEK_ERR_PNG_FORMAT;

  // First walk: every chunk checked, the IDAT lengths summed.
  uint32_t w = 0, h = 0;
  int ch = 0;
  bool have_ihdr = false, ended = false;
  uint64_t idat_total = 0;
  size_t off = 8;
  // A tail of 8 bytes or fewer cannot hold a chunk with its CRC: the walk ends there.
  while (n - off > 8) {
    uint32_t len = be32(b + off);
    const uint8_t *type = b + off + 4;
    // Summed in 64 bits because a length of 0xFFFFFFFF plus 12 would wrap to 11 in 32 bits and
    // pass. The 12 covers length, type and CRC; once this holds, the CRC read below and the step
    // to the next chunk stay within n.
    if (static_cast<uint64_t>(len) + 12 > n - off) return MORVEK_ERR_PNG_DATA;
    if (chunk_crc(type, 4 + static_cast<size_t>(len)) != be32(type + 4 + len)) return MORVEK_ERR_PNG_CRC;
    const uint8_t *data = type + 4;
    if (memcmp(type, "IHDR", 4) == 0) {
      if (len != 13 || have_ihdr) return MORVEK_ERR_PNG_FORMAT;
      w = be32(data);
      h = be32(data + 4);
      if (w == 0 || h == 0) return MORVEK_ERR_PNG_FORMAT;
      ch = channels_of_type(data[9]);
      if (data[8] != 8 || ch == 0 || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return MORVEK_ERR_PNG_UNSUPPORTED;
      if (static_cast<uint64_t>(w) * h * static_cast<uint64_t>(ch) > MORVEK_IMG_MAX_SAMPLES)
        return MORVEK_ERR_PNG_UNSUPPORTED;
      have_ihdr = true;
    } else if (memcmp(type, "IDAT", 4) == 0) {
      if (!have_ihdr) return MORVEK_ERR_PNG_FORMAT;
      idat_total += len;
    } else if (memcmp(type, "IEND", 4) == 0) {
      if (!have_ihdr) return MORVEK_ERR_PNG_FORMAT;
      if (idat_total == 0) return MORVEK_ERR_PNG_DATA;
      ended = true;
      break;
    }
    off += static_cast<size_t>(len) + 12;
  }
  if (!have_ihdr) return MORVEK_ERR_PNG_FORMAT;
  if (!ended) return MORVEK_ERR_PNG_DATA;

  // Second walk: each IDAT copied once into one buffer.
  imgio::buffer_ptr stream(static_cast<uint8_t *>(malloc(static_cast<size_t>(idat_total))));
  if (!stream) return -12;
  size_t at = 0;
  // No bounds or CRC checks are repeated here. The first walk accepted the same chunks from offset
  // 8 and reached an IEND, so this loop is sure to stop and the copied lengths add up to
  // idat_total.
  for (off = 8;;) {
    uint32_t len = be32(b + off);
    const uint8_t *type = b + off + 4;
    if (memcmp(type, "IEND", 4) == 0) break;
    if (memcmp(type, "IDAT", 4) == 0) {
      memcpy(stream.get() + at, type + 4, len);
      at += len;
    }
    off += static_cast<size_t>(len) + 12;
  }
  file.reset();

  const size_t row = static_cast<size_t>(w) * static_cast<size_t>(ch);
  // Each row has one filter byte in front. A 3 × 2 RGB picture has row = 9 and raw_len = 20; once
  // the loop below is done, the first 18 bytes are the pixels.
  const size_t raw_len = static_cast<size_t>(h) * (row + 1);
  auto *raw = static_cast<uint8_t *>(morvek_arena_alloc(arena, raw_len));
  if (!raw) return -12;
  morvek_zlib_stream_t *z = nullptr;
  if (morvek_zlib_stream_new(arena, &z) != 0) return -12;
  uint64_t got = 0;
  // A stream that decodes without error but yields fewer bytes than raw_len is refused too, as the
  // last rows would otherwise be whatever the arena held.
  if (morvek_zlib_stream_decode(z, stream.get(), idat_total, raw, raw_len, &got) != 0 || got != raw_len)
    return MORVEK_ERR_PNG_DATA;
  stream.reset();

  // Rows are unfiltered and moved down over their filter bytes in place: row
  // y's data starts at y·(row + 1) + 1 and lands at y·row, never past it.
  const uint8_t *prev = nullptr;
  for (uint32_t y = 0; y < h; y++) {
    uint8_t *src = raw + static_cast<size_t>(y) * (row + 1);
    // prev is the row above at its final place, already unfiltered. With row = 9, row 1 has its
    // filter byte at 10 and its data from 11, while row 0 now fills 0 to 8.
    if (!unfilter(src[0], src + 1, prev, row, static_cast<size_t>(ch))) return MORVEK_ERR_PNG_DATA;
    uint8_t *dst = raw + static_cast<size_t>(y) * row;
    memmove(dst, src + 1, row);
    prev = dst;
  }
  *width = w;
  *height = h;
  *channels = static_cast<uint32_t>(ch);
  *pixels = raw;
  return 0;
}

int morvek_png_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels) {
  if (!path || !pixels || width == 0 || height == 0 || channels < 1 || channels > 4) return -22;
  static const uint8_t s_type[5] = {0, 0, 4, 2, 6};
  // Worked out in 128 bits because height times the row length can pass 64 bits when both sides
  // are near 2^32. The narrowing to size_t comes after the bound check.
  const unsigned __int128 raw128 = static_cast<unsigned __int128>(height) * (static_cast<uint64_t>(width) * channels + 1);
  if (raw128 > SIZE_MAX / 2) return MORVEK_ERR_PNG_WRITE;
  const size_t row = static_cast<size_t>(width) * channels, raw_len = static_cast<size_t>(raw128);
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) return -12;
  auto *raw = static_cast<uint8_t *>(morvek_arena_alloc(arena.get(), raw_len));
  if (!raw) return -12;
  for (uint32_t y = 0; y < height; y++) {
    uint8_t *dst = raw + static_cast<size_t>(y) * (row + 1);
    dst[0] = 0;
    memcpy(dst + 1, pixels + static_cast<size_t>(y) * row, row);
  }
  uint8_t *z = nullptr;
  uint64_t z_len = 0;
  if (morvek_zlib_compress(raw, raw_len, arena.get(), &z, &z_len) != 0 || z_len > 0x7FFFFFFFu)
    return MORVEK_ERR_PNG_WRITE;

  uint8_t ihdr[8 + 8 + 13 + 4];
  memcpy(ihdr, s_sig, 8);
  put32(ihdr + 8, 13);
  memcpy(ihdr + 12, "IHDR", 4);
  put32(ihdr + 16, width);
  put32(ihdr + 20, height);
  ihdr[24] = 8;
  ihdr[25] = s_type[channels];
  ihdr[26] = ihdr[27] = ihdr[28] = 0;
  // The CRC spans 17 bytes from offset 12, 4 of type and 13 of data, and is stored right behind
  // them at offset 29. The signature and the length field are outside it.
  put32(ihdr + 29, chunk_crc(ihdr + 12, 17));
  uint8_t idat[8];
  put32(idat, static_cast<uint32_t>(z_len));
  memcpy(idat + 4, "IDAT", 4);
  uint8_t idat_crc[4];
  put32(idat_crc, chunk_crc(idat + 4, 4, z, static_cast<size_t>(z_len)));
  static const uint8_t s_iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};

  imgio::output_t out;
  if (out.start(path) != 0) return MORVEK_ERR_PNG_WRITE;
  out.write(ihdr, sizeof ihdr);
  out.write(idat, sizeof idat);
  out.write(z, static_cast<size_t>(z_len));
  out.write(idat_crc, sizeof idat_crc);
  out.write(s_iend, sizeof s_iend);
  return out.commit() == 0 ? 0 : MORVEK_ERR_PNG_WRITE;
}
