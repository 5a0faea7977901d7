// GIF codec with its own LZW coder. The decoder walks the blocks with a
// bounds check on every length, takes the first image only, and holds its
// size to the engine's cap before allocating; the encoder maps pixels to a
// fixed 3-3-2 palette and writes through the engine's replace-as-a-whole
// output. The encoder's dictionary is hashed; its output is the same as a
// linear search over the assigned codes would give.
#include "image/gif.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "image/image.h"
#include "image/image_io.h"

namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads codes least significant bit first out of the sub-blocks.
struct code_reader {
  const uint8_t *p, *end;
  size_t block_left = 0;
  uint32_t acc = 0;
  int bits = 0;
  bool done = false;
  // -1 when the data ends (a zero-length block or the end of the input).
  int next(int width) {
    // A code may span bytes and sub-blocks, so bytes are added until width bits are held. At width
    // 9, the bytes 0x00 0x01 give code 256 and leave 7 bits for the next call. acc holds at most
    // 11 + 8 bits here.
    while (bits < width) {
      if (block_left == 0) {
        if (done || p >= end || *p == 0) {
          done = true;
          return -1;
        }
        block_left = *p++;
      }
      if (p >= end) {
        done = true;
        return -1;
      }
      acc |= static_cast<uint32_t>(*p++) << bits;
      bits += 8;
      block_left--;
    }
    int code = static_cast<int>(acc & ((1u << width) - 1));
    acc >>= width;
    bits -= width;
    return code;
  }
};

}  // namespace

// Rebuilds the string table while reading: each entry is an earlier code plus one byte, so a
// string is a chain through prefix[]. data begins with the minimum code size, followed by the
// sub-blocks. Data that breaks off ends the loop and still returns 0, with the rest of the output
// left at zero.
int morvek_gif_lzw_decode(const uint8_t *data, size_t length, uint8_t *output, size_t capacity) {
  if (!data || length == 0) return MORVEK_ERR_GIF_CODE_SIZE;
  const int m = data[0];
  if (m < 2 || m > 8) return MORVEK_ERR_GIF_CODE_SIZE;
  if (output && capacity) memset(output, 0, capacity);
  const int clear = 1 << m, end = clear + 1;
  uint16_t prefix[4096], len[4096];
  uint8_t suffix[4096], first[4096];
  for (int i = 0; i < clear; i++) prefix[i] = 0xFFFF, suffix[i] = first[i] = static_cast<uint8_t>(i), len[i] = 1;
  code_reader r{data + 1, data + length};
  int width = m + 1, next = clear + 2, prev = -1;
  size_t pos = 0;
  // Writes the string of `code` at pos (bytes past the capacity dropped).
  auto emit = [&](int code) {
    // The chain yields the last byte first, so the string is filled in backwards from its known
    // length. That length also ends the walk before the 0xFFFF prefix of a single byte could serve
    // as an index.
    size_t l = len[code];
    for (size_t k = l; k-- > 0;) {
      if (pos + k < capacity) output[pos + k] = suffix[code];
      code = prefix[code];
    }
    pos += l;
  };
  for (;;) {
    int code = r.next(width);
    if (code < 0 || code == end) break;
    if (code == clear) {
      width = m + 1;
      next = clear + 2;
      prev = -1;
      continue;
    }
    // After a Clear there is no previous string, so the first code adds no entry. This keeps the
    // decoder one entry behind the encoder.
    if (prev < 0) {
      if (code >= clear) break;  // a first code must be a plain byte
      emit(code);
      prev = code;
      continue;
    }
    bool added = false;
    // The new entry is the previous string plus the first byte of this one. Once 4096 codes are
    // assigned the table stays as it is, and known codes are still decoded until a Clear.
    if (code < next) {
      emit(code);
      if (next < 4096) {
        prefix[next] = static_cast<uint16_t>(prev);
        suffix[next] = first[code];
        first[next] = first[prev];
        len[next] = static_cast<uint16_t>(len[prev] + 1);
        next++;
        added = true;
      }
      prev = code;
    } else {
      // The previous string and its own first byte (the entry being defined).
      if (next >= 4096) break;
      // Example with minimum code size 2 (clear 4, end 5, next 6) and codes 4, 1, 6, 5: code 1
      // writes 1. Code 6 is not defined yet, so it becomes string 1 plus its own first byte, and
      // the whole output is 1 1 1.
      prefix[next] = static_cast<uint16_t>(prev);
      suffix[next] = first[prev];
      first[next] = first[prev];
      len[next] = static_cast<uint16_t>(len[prev] + 1);
      prev = next++;
      emit(prev);
      added = true;
    }
    // When next reaches 512, codes grow from 9 to 10 bits. The encoder is one entry ahead and
    // therefore tests with > instead of ==; changing one test without the other would put the two
    // out of step.
    if (added && next == (1 << width) && width < 12) width++;
  }
  return 0;
}

// Produces bare codes for 8-bit input; the caller adds the code size byte and the sub-block
// lengths that morvek_gif_lzw_decode() expects. Empty input gives only Clear and End, 18 bits in 3
// bytes. *written is set only on success, and a failed table allocation returns the same code as a
// full buffer.
int morvek_gif_lzw_encode(const uint8_t *input, size_t length, uint8_t *output, size_t capacity, size_t *written) {
  if ((!input && length) || !output || !written) return -22;
  size_t out = 0;
  uint32_t acc = 0;
  int bits = 0;
  bool overflow = false;
  auto put = [&](int code, int width) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      if (out >= capacity) {
        overflow = true;
        return;
      }
      output[out++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  };
  constexpr int kClear = 256, kEnd = 257;
  // Open addressing over (prefix code, byte); a stamp per generation
  // empties the table on every Clear without touching it.
  constexpr size_t kSlots = 1 << 13;
  std::unique_ptr<uint32_t[]> keys(new (std::nothrow) uint32_t[kSlots]);
  std::unique_ptr<uint16_t[]> codes(new (std::nothrow) uint16_t[kSlots]);
  // Zeroed while generation starts at 1, so every slot begins empty. keys and codes need no
  // clearing, as they are read only where the stamp matches.
  std::unique_ptr<uint32_t[]> stamps(new (std::nothrow) uint32_t[kSlots]());
  if (!keys || !codes || !stamps) return MORVEK_ERR_GIF_WRITE;
  uint32_t generation = 1;
  int width = 9, next = 258;
  put(kClear, width);
  if (length > 0) {
    int prefix = input[0];
    for (size_t i = 1; i < length && !overflow; i++) {
      const uint32_t key = static_cast<uint32_t>(prefix) << 8 | input[i];
      // The top 13 bits of the product pick the slot; the 13 must stay equal to the exponent in
      // kSlots.
      size_t slot = (key * 2654435761u) >> (32 - 13);
      int found = -1;
      // Probing ends because a generation stores at most 4096 - 258 = 3838 entries in 8192 slots.
      // After a miss, slot is the free place that the new entry takes below.
      while (stamps[slot] == generation) {
        if (keys[slot] == key) {
          found = codes[slot];
          break;
        }
        slot = (slot + 1) & (kSlots - 1);
      }
      if (found >= 0) {
        prefix = found;
        continue;
      }
      put(prefix, width);
      if (next < 4096) {
        stamps[slot] = generation;
        keys[slot] = key;
        codes[slot] = static_cast<uint16_t>(next++);
        if (next > (1 << width) && width < 12) width++;
      } else {
        // Clear still goes out at the old width, which the decoder is using at this point; only
        // the codes after it are 9 bits again.
        put(kClear, width);
        generation++;
        next = 258;
        width = 9;
      }
      prefix = input[i];
    }
    put(prefix, width);
  }
  put(kEnd, width);
  if (bits > 0 && !overflow) {
    if (out >= capacity)
      overflow = true;
    else
      output[out++] = static_cast<uint8_t>(acc);
  }
  if (overflow) return MORVEK_ERR_GIF_WRITE;
  *written = out;
  return 0;
}

// The result has the size of the image block. Its position on the screen is not used, and the
// screen size only stands in for a zero width or height. Four channels come out only if an
// extension before the image named a transparent index.
int morvek_gif_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                           uint32_t *channels, uint8_t **pixels) {
  if (!path || !arena || !width || !height || !channels || !pixels) return -22;
  imgio::buffer_ptr file;
  size_t n = 0;
  if (int rc = imgio::read_file(path, MORVEK_ERR_GIF_NOT_GIF, &file, &n)) return rc;
  const uint8_t *d = file.get();
  if (n < 6 || memcmp(d, "GIF", 3) != 0 || (memcmp(d + 3, "87a", 3) != 0 && memcmp(d + 3, "89a", 3) != 0))
    return MORVEK_ERR_GIF_NOT_GIF;
  if (n <= 12) return MORVEK_ERR_GIF_FORMAT;
  const uint32_t sw = le16(d + 6), sh = le16(d + 8);
  const uint8_t packed = d[10];
  size_t p = 13;
  const uint8_t *global = nullptr;
  size_t global_n = 0;
  if (packed & 0x80) {
    global_n = static_cast<size_t>(2) << (packed & 7);
    if (3 * global_n > n - p) return MORVEK_ERR_GIF_FORMAT;
    global = d + p;
    p += 3 * global_n;
  }
  int transparent = -1;
  // Skips sub-blocks from p; false when they run past the end.
  auto skip_blocks = [&]() {
    for (;;) {
      if (p >= n) return false;
      size_t l = d[p++];
      if (l == 0) return true;
      if (l > n - p) return false;
      p += l;
    }
  };
  while (p < n) {
    uint8_t b = d[p++];
    if (b == ';') return MORVEK_ERR_GIF_FORMAT;
    if (b == '!') {
      if (p >= n) return MORVEK_ERR_GIF_FORMAT;
      uint8_t label = d[p++];
      // p still points at the block's length byte, so d[p + 1] holds the flags and d[p + 4] the
      // index. skip_blocks() then starts from that same length byte.
      if (label == 0xF9 && p < n && d[p] >= 4 && n - p > 4 && (d[p + 1] & 1)) transparent = d[p + 4];
      if (!skip_blocks()) return MORVEK_ERR_GIF_FORMAT;
      continue;
    }
    if (b != ',') return MORVEK_ERR_GIF_FORMAT;
    if (n - p < 9) return MORVEK_ERR_GIF_FORMAT;
    uint32_t w = le16(d + p + 4), h = le16(d + p + 6);
    const uint8_t ip = d[p + 8];
    p += 9;
    if (w == 0) w = sw;
    if (h == 0) h = sh;
    if (w == 0 || h == 0) return MORVEK_ERR_GIF_FORMAT;
    const uint8_t *table = global;
    size_t table_n = global_n;
    if (ip & 0x80) {
      table_n = static_cast<size_t>(2) << (ip & 7);
      if (3 * table_n > n - p) return MORVEK_ERR_GIF_FORMAT;
      table = d + p;
      p += 3 * table_n;
    }
    if (!table) return MORVEK_ERR_GIF_FORMAT;
    if (p >= n) return MORVEK_ERR_GIF_FORMAT;
    const uint32_t ch = transparent >= 0 ? 4 : 3;
    if (static_cast<uint64_t>(w) * h * ch > MORVEK_IMG_MAX_SAMPLES) return MORVEK_ERR_GIF_FORMAT;
    const size_t count = static_cast<size_t>(w) * h;
    auto *idx = static_cast<uint8_t *>(morvek_arena_alloc(arena, count));
    auto *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, count * ch));
    if (!idx || !out) return -12;
    if (int rc = morvek_gif_lzw_decode(d + p, n - p, idx, count)) return rc;
    if (ip & 0x40) {
      // Stored rows come in four passes; put each in its place.
      if (auto *tmp = static_cast<uint8_t *>(morvek_arena_alloc(arena, count))) {
        static const uint32_t s_start[4] = {0, 4, 2, 1}, s_step[4] = {8, 8, 4, 2};
        // stored counts rows in file order across all passes: with h = 10, stored rows 0 to 4
        // belong at 0, 8, 4, 2 and 6.
        uint32_t stored = 0;
        for (int pass = 0; pass < 4; pass++)
          for (uint32_t y = s_start[pass]; y < h; y += s_step[pass], stored++)
            memcpy(tmp + static_cast<size_t>(y) * w, idx + static_cast<size_t>(stored) * w, w);
        idx = tmp;
      }
    }
    for (size_t i = 0; i < count; i++) {
      uint8_t v = idx[i];
      uint8_t *o = out + i * ch;
      // Colour tables may have fewer than 256 entries; an index beyond the table becomes black.
      if (v < table_n) {
        o[0] = table[3 * v], o[1] = table[3 * v + 1], o[2] = table[3 * v + 2];
      } else {
        o[0] = o[1] = o[2] = 0;
      }
      if (ch == 4) o[3] = v == transparent ? 0 : 255;
    }
    *width = w;
    *height = h;
    *channels = ch;
    *pixels = out;
    return 0;
  }
  return MORVEK_ERR_GIF_FORMAT;
}

int morvek_gif_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels,
                           const uint8_t *pixels) {
  if (!path || !pixels || width == 0 || height == 0 || (channels != 3 && channels != 4)) return -22;
  if (width > 65535 || height > 65535) return -22;  // 16-bit fields
  const size_t count = static_cast<size_t>(width) * height;
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) return -12;
  auto *idx = static_cast<uint8_t *>(morvek_arena_alloc(arena.get(), count));
  // A pixel costs at most one code of 12 bits, or 1.5 bytes, and a Clear comes only after 3838 new
  // entries, so this capacity is enough.
  const size_t cap = 2 * count + 256;
  auto *lzw = static_cast<uint8_t *>(morvek_arena_alloc(arena.get(), cap));
  if (!idx || !lzw) return -12;
  for (size_t i = 0; i < count; i++) {
    const uint8_t *p = pixels + i * channels;
    // For example, (255, 128, 64) gives 0xE0 + 16 + 1 = 241, which the palette below turns back
    // into (252, 144, 85). A fourth channel is not read.
    idx[i] = static_cast<uint8_t>((p[0] & 0xE0) | ((p[1] / 32) << 2) | (p[2] >> 6));
  }
  size_t written = 0;
  // Compression finishes before out.start(), so a failure here does not touch the target.
  if (morvek_gif_lzw_encode(idx, count, lzw, cap, &written) != 0) return MORVEK_ERR_GIF_WRITE;
  uint8_t head[13 + 768 + 10 + 1] = {'G', 'I', 'F', '8', '7', 'a'};
  head[6] = static_cast<uint8_t>(width), head[7] = static_cast<uint8_t>(width >> 8);
  head[8] = static_cast<uint8_t>(height), head[9] = static_cast<uint8_t>(height >> 8);
  head[10] = 0xF7;
  for (int i = 0; i < 256; i++) {
    head[13 + 3 * i] = static_cast<uint8_t>((i >> 5) * 36);
    head[13 + 3 * i + 1] = static_cast<uint8_t>(((i >> 2) & 7) * 36);
    head[13 + 3 * i + 2] = static_cast<uint8_t>((i & 3) * 85);
  }
  // Bytes left at 0 in this part place the image at 0, 0 and declare no table of its own and no
  // interlacing.
  uint8_t *img = head + 13 + 768;
  img[0] = ',';
  img[5] = head[6], img[6] = head[7], img[7] = head[8], img[8] = head[9];
  img[10] = 8;  // minimum code size
  imgio::output_t out;
  if (int rc = out.start(path)) return rc;
  out.write(head, sizeof head);
  // The length is a single byte, so 600 bytes go out as sub-blocks of 255, 255 and 90.
  for (size_t i = 0; i < written; i += 255) {
    uint8_t l = static_cast<uint8_t>(written - i < 255 ? written - i : 255);
    out.write(&l, 1);
    out.write(lzw + i, l);
  }
  // The zero length ends the sub-blocks, which is where code_reader stops.
  static const uint8_t s_tail[2] = {0, ';'};
  out.write(s_tail, 2);
  return out.commit() == 0 ? 0 : MORVEK_ERR_GIF_WRITE;
}
