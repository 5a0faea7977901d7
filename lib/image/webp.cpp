// WebP lossless codec. The decoder handles the whole lossless bitstream
// (transforms, colour cache, meta prefix codes, backward references); the
// encoder writes either a colour-indexed picture or one under subtract-green,
// predictor and cross-colour transforms with fixed parameters, every pixel a
// literal under complete prefix codes.
#include "image/webp.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "image/image.h"
#include "image/image_io.h"

namespace {

constexpr int kFormat = MORVEK_ERR_WEBP_FORMAT;
constexpr int kData = MORVEK_ERR_WEBP_DATA;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint32_t div_round_up(uint32_t n, int bits) { return (n + (1u << bits) - 1) >> bits; }

// ---------------------------------------------------------------- decoding

// Least-significant bit first. Past the end it yields zeros and counts them,
// so a truncated stream is caught by `overrun` rather than by a bound check
// in every read.
struct bit_reader {
  const uint8_t *d;
  size_t n, pos = 0;
  uint64_t val = 0;
  int bits = 0;
  // Bits handed out so far, kept apart from pos because fill() loads whole bytes ahead of need.
  // This count, not pos, tells whether zeros past the end were really used.
  uint64_t consumed = 0;
  bit_reader(const uint8_t *data, size_t len) : d(data), n(len) {}
  void fill() {
    while (bits <= 56) {
      if (pos < n) val |= static_cast<uint64_t>(d[pos]) << bits;
      pos++;
      bits += 8;
    }
  }
  uint32_t read(int k) {
    if (k == 0) return 0;
    if (bits < k) fill();
    uint32_t r = static_cast<uint32_t>(val & ((1ull << k) - 1));
    val >>= k;
    bits -= k;
    consumed += static_cast<uint64_t>(k);
    return r;
  }
  bool overrun() const { return consumed > 8ull * n; }
};

constexpr int kRootBits = 8;

// A canonical prefix code: a lookup table over the first bits for short
// codes, a bit-by-bit walk for longer ones.
struct prefix_code {
  bool single = false;
  int sym0 = 0;
  int root = 0;
  std::vector<uint32_t> table;  // (length << 16) | symbol; length 0: longer than root
  uint16_t count[16] = {};
  std::vector<uint16_t> sorted;

  // 0, or kData when the lengths are not a complete code.
  int build(const uint8_t *lengths, int n) {
    int used = 0, maxlen = 0, last = 0;
    for (int i = 0; i < 16; i++) count[i] = 0;
    for (int i = 0; i < n; i++)
      if (lengths[i]) {
        count[lengths[i]]++;
        used++;
        last = i;
        if (lengths[i] > maxlen) maxlen = lengths[i];
      }
    if (used == 0) return kData;
    // A lone symbol needs no bits, whatever length was given for it, so decode() returns it
    // without touching the reader. This comes before the completeness test, which a single length
    // could not pass.
    if (used == 1) {
      single = true;
      sym0 = last;
      return 0;
    }
    // left is the number of codes still free: it doubles with each extra bit and drops by the
    // codes used. Lengths 1, 2, 2 take it from 1 to 1 to 0, a complete code; lengths 1, 2 leave
    // some free, and three codes of length 1 make it negative, so both are refused.
    int left = 1;
    for (int len = 1; len < 16; len++) {
      left = (left << 1) - count[len];
      if (left < 0) return kData;
    }
    if (left != 0) return kData;
    // offs[len] is where symbols of that length start in sorted. The pass below thus groups
    // symbols by length and, within a length, by rising value, the order in which canonical codes
    // are handed out.
    uint16_t offs[16];
    offs[1] = 0;
    for (int len = 1; len < 15; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + count[len]);
    sorted.assign(static_cast<size_t>(used), 0);
    for (int i = 0; i < n; i++)
      if (lengths[i]) sorted[offs[lengths[i]]++] = static_cast<uint16_t>(i);
    root = maxlen < kRootBits ? maxlen : kRootBits;
    table.assign(static_cast<size_t>(1) << root, 0);
    // Canonical codes, bit-reversed because the stream is read LSB first.
    uint32_t code = 0;
    size_t k = 0;
    for (int len = 1; len <= maxlen; len++, code <<= 1) {
      for (int c = 0; c < count[len]; c++, code++, k++) {
        if (len > root) continue;
        uint32_t rev = 0;
        for (int b = 0; b < len; b++) rev |= ((code >> b) & 1u) << (len - 1 - b);
        // A code shorter than root fills each slot whose low len bits match it, since the higher
        // bits belong to whatever follows. For lengths 1, 2, 2 the table has four slots: symbol 0
        // at 0 and 2, symbol 1 at 1, symbol 2 at 3.
        for (uint32_t e = rev; e < table.size(); e += 1u << len)
          table[e] = static_cast<uint32_t>(len) << 16 | sorted[k];
      }
    }
    return 0;
  }

  int decode(bit_reader &br) const {
    if (single) return sym0;
    if (br.bits < 16) br.fill();
    uint32_t e = table[br.val & (table.size() - 1)];
    if (e >> 16) {
      int len = static_cast<int>(e >> 16);
      br.val >>= len;
      br.bits -= len;
      br.consumed += static_cast<uint64_t>(len);
      return static_cast<int>(e & 0xFFFF);
    }
    // The lookup consumed nothing, so the walk starts again at the first bit. first is the lowest
    // code of the current length and index the place of its symbol in sorted; a code less than c
    // above first is a match.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; len++) {
      code |= static_cast<int>(br.read(1));
      int c = count[len];
      if (code - first < c) return sorted[static_cast<size_t>(index + code - first)];
      index += c;
      first = (first + c) << 1;
      code <<= 1;
    }
    return 0;  // unreachable for a complete code
  }
};

const uint8_t s_code_length_order[19] = {17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// (x, y) offsets of the 120 short distance codes.
const int8_t s_distance_map[120][2] = {
    {0, 1},  {1, 0},  {1, 1},  {-1, 1}, {0, 2},  {2, 0},  {1, 2},  {-1, 2}, {2, 1},  {-2, 1}, {2, 2},  {-2, 2},
    {0, 3},  {3, 0},  {1, 3},  {-1, 3}, {3, 1},  {-3, 1}, {2, 3},  {-2, 3}, {3, 2},  {-3, 2}, {0, 4},  {4, 0},
    {1, 4},  {-1, 4}, {4, 1},  {-4, 1}, {3, 3},  {-3, 3}, {2, 4},  {-2, 4}, {4, 2},  {-4, 2}, {0, 5},  {3, 4},
    {-3, 4}, {4, 3},  {-4, 3}, {5, 0},  {1, 5},  {-1, 5}, {5, 1},  {-5, 1}, {2, 5},  {-2, 5}, {5, 2},  {-5, 2},
    {4, 4},  {-4, 4}, {3, 5},  {-3, 5}, {5, 3},  {-5, 3}, {0, 6},  {6, 0},  {1, 6},  {-1, 6}, {6, 1},  {-6, 1},
    {2, 6},  {-2, 6}, {6, 2},  {-6, 2}, {4, 5},  {-4, 5}, {5, 4},  {-5, 4}, {3, 6},  {-3, 6}, {6, 3},  {-6, 3},
    {0, 7},  {7, 0},  {1, 7},  {-1, 7}, {5, 5},  {-5, 5}, {7, 1},  {-7, 1}, {4, 6},  {-4, 6}, {6, 4},  {-6, 4},
    {2, 7},  {-2, 7}, {7, 2},  {-7, 2}, {3, 7},  {-3, 7}, {7, 3},  {-7, 3}, {5, 6},  {-5, 6}, {6, 5},  {-6, 5},
    {8, 0},  {4, 7},  {-4, 7}, {7, 4},  {-7, 4}, {8, 1},  {8, 2},  {6, 6},  {-6, 6}, {8, 3},  {5, 7},  {-5, 7},
    {7, 5},  {-7, 5}, {8, 4},  {6, 7},  {-6, 7}, {7, 6},  {-7, 6}, {8, 5},  {7, 7},  {-7, 7}, {8, 6},  {8, 7},
};

// Reads one code's lengths and builds it. A leading 1 bit means the short form, with one or two
// symbols named outright; a 0 means lengths that are themselves prefix coded through a small code
// over the values 0 to 18. Both forms end in the same build(), so two equal symbols in the short
// form become a single-symbol code. Returns 0 or kData.
int read_code(bit_reader &br, int alphabet, prefix_code *out) {
  std::vector<uint8_t> lengths(static_cast<size_t>(alphabet), 0);
  if (br.read(1)) {
    int nsym = static_cast<int>(br.read(1)) + 1;
    int s0 = static_cast<int>(br.read(br.read(1) ? 8 : 1));
    if (s0 >= alphabet) return kData;
    lengths[static_cast<size_t>(s0)] = 1;
    if (nsym == 2) {
      int s1 = static_cast<int>(br.read(8));
      if (s1 >= alphabet) return kData;
      lengths[static_cast<size_t>(s1)] = 1;
    }
  } else {
    uint8_t cl_lengths[19] = {};
    int ncl = static_cast<int>(br.read(4)) + 4;
    for (int i = 0; i < ncl; i++) cl_lengths[s_code_length_order[i]] = static_cast<uint8_t>(br.read(3));
    prefix_code cl;
    if (cl.build(cl_lengths, 19) != 0) return kData;
    int max_symbol = alphabet;
    if (br.read(1)) {
      int nbits = 2 + 2 * static_cast<int>(br.read(3));
      max_symbol = 2 + static_cast<int>(br.read(nbits));
      if (max_symbol > alphabet) return kData;
    }
    // Symbol 16 repeats the last non-zero length, and 8 serves as that length until one has been
    // read. Symbol 17 writes 3 to 10 zeros and symbol 18 writes 11 to 138.
    int sym = 0, prev = 8;
    while (sym < alphabet) {
      if (max_symbol-- == 0) break;
      if (br.overrun()) return kData;
      int c = cl.decode(br);
      if (c < 16) {
        lengths[static_cast<size_t>(sym++)] = static_cast<uint8_t>(c);
        if (c) prev = c;
        continue;
      }
      int repeat, value = 0;
      if (c == 16) {
        repeat = 3 + static_cast<int>(br.read(2));
        value = prev;
      } else if (c == 17) {
        repeat = 3 + static_cast<int>(br.read(3));
      } else {
        repeat = 11 + static_cast<int>(br.read(7));
      }
      if (sym + repeat > alphabet) return kData;
      for (int i = 0; i < repeat; i++) lengths[static_cast<size_t>(sym++)] = static_cast<uint8_t>(value);
    }
  }
  if (br.overrun()) return kData;
  return out->build(lengths.data(), alphabet);
}

struct group {
  prefix_code code[5];  // green (with lengths and cache), red, blue, alpha, distance
};

// Turns a length or distance prefix into its value, the smallest being 1. Prefixes 0 to 3 are
// direct; from 4 on, each pair of prefixes takes one more extra bit. Prefix 6 has extra = 2 and
// offset = 8, so its two bits give 9 to 12.
int prefix_value(bit_reader &br, int prefix) {
  if (prefix < 4) return prefix + 1;
  int extra = (prefix - 2) >> 1;
  int offset = (2 + (prefix & 1)) << extra;
  return offset + static_cast<int>(br.read(extra)) + 1;
}

struct transform {
  int type;
  uint32_t xsize;  // width of the picture the transform is undone into
  int bits;
  // Per-block parameters for types 0 and 1, a palette of 256 entries for type 3, and empty for
  // type 2.
  std::vector<uint32_t> data;
};

struct decoder {
  bit_reader br;
  explicit decoder(const uint8_t *d, size_t n) : br(d, n) {}

  // One entropy-coded image of xsize × ysize into `out`. The main image
  // (`main`) may carry meta prefix codes.
  int image_data(uint32_t xsize, uint32_t ysize, bool main, std::vector<uint32_t> *out) {
    int cache_bits = 0;
    if (br.read(1)) {
      cache_bits = static_cast<int>(br.read(4));
      if (cache_bits < 1 || cache_bits > 11) return kFormat;
    }
    int meta_bits = 0;
    std::vector<uint32_t> meta;
    uint32_t meta_w = 0;
    size_t ngroups = 1;
    if (main && br.read(1)) {
      meta_bits = static_cast<int>(br.read(3)) + 2;
      meta_w = div_round_up(xsize, meta_bits);
      // The meta image is read by this same method with main false, so the nesting ends after one
      // level. It has one pixel per block, and the group number sits in its red and green bytes.
      if (int rc = image_data(meta_w, div_round_up(ysize, meta_bits), false, &meta)) return rc;
      uint32_t maxg = 0;
      for (uint32_t &m : meta) {
        m = (m >> 8) & 0xFFFF;
        if (m > maxg) maxg = m;
      }
      ngroups = static_cast<size_t>(maxg) + 1;
    }
    if (br.overrun()) return kData;
    const int cache_size = cache_bits ? 1 << cache_bits : 0;
    // Green shares its alphabet with two other uses: 0 to 255 are literals, 256 to 279 are length
    // prefixes, and 280 onwards are cache slots. Without a cache the alphabet ends at 279, so the
    // cache branch below cannot be reached.
    const int alphabets[5] = {256 + 24 + cache_size, 256, 256, 256, 40};
    std::vector<group> groups(ngroups);
    for (group &g : groups)
      for (int i = 0; i < 5; i++)
        if (int rc = read_code(br, alphabets[i], &g.code[i])) return rc;
    std::vector<uint32_t> cache(static_cast<size_t>(cache_size), 0);
    const uint32_t cache_shift = static_cast<uint32_t>(32 - cache_bits);
    const size_t total = static_cast<size_t>(xsize) * ysize;
    out->assign(total, 0);
    uint32_t *px = out->data();
    size_t pos = 0;
    uint32_t x = 0, y = 0;
    const group *g = &groups[0];
    const uint32_t meta_mask = meta_bits ? (1u << meta_bits) - 1 : 0;
    auto pick_group = [&] {
      if (meta_bits) g = &groups[meta[static_cast<size_t>(y >> meta_bits) * meta_w + (x >> meta_bits)]];
    };
    auto to_cache = [&](uint32_t argb) {
      // The top cache_bits bits of the product pick the slot. The guard is needed for the shift as
      // well: without a cache it would be a shift by 32, which is undefined.
      if (cache_bits) cache[(0x1E35A7BDu * argb) >> cache_shift] = argb;
    };
    while (pos < total) {
      if ((x & meta_mask) == 0) pick_group();
      if (br.overrun()) return kData;
      int s = g->code[0].decode(br);
      if (s < 256) {
        uint32_t r = static_cast<uint32_t>(g->code[1].decode(br));
        uint32_t b = static_cast<uint32_t>(g->code[2].decode(br));
        uint32_t a = static_cast<uint32_t>(g->code[3].decode(br));
        uint32_t argb = a << 24 | r << 16 | static_cast<uint32_t>(s) << 8 | b;
        px[pos++] = argb;
        to_cache(argb);
        if (++x == xsize) x = 0, y++;
      } else if (s < 280) {
        size_t len = static_cast<size_t>(prefix_value(br, s - 256));
        int dsym = g->code[4].decode(br);
        int dcode = prefix_value(br, dsym);
        int64_t dist;
        if (dcode > 120) {
          dist = dcode - 120;
        } else {
          // Short codes name a neighbour by offset. Code 1 is (0, 1), a distance of xsize, the
          // pixel above; code 2 is (1, 0), the pixel to the left; code 4 gives xsize - 1, above
          // and to the right. In narrow images the sum can fall to 0 or below, as code 4 does at
          // width 1, and is then raised to 1.
          dist = s_distance_map[dcode - 1][0] + static_cast<int64_t>(s_distance_map[dcode - 1][1]) * xsize;
          if (dist < 1) dist = 1;
        }
        if (static_cast<uint64_t>(dist) > pos || len > total - pos) return kData;
        for (size_t i = 0; i < len; i++, pos++) {
          // Copied one pixel at a time and forwards because source and target may overlap. A
          // distance of 1 with a length of 5 repeats the last pixel five times, which a block copy
          // would not do.
          px[pos] = px[pos - static_cast<size_t>(dist)];
          to_cache(px[pos]);
        }
        x = static_cast<uint32_t>(pos % xsize);
        y = static_cast<uint32_t>(pos / xsize);
        if (meta_bits) pick_group();
      } else {
        uint32_t argb = cache[static_cast<size_t>(s - 280)];
        px[pos++] = argb;
        to_cache(argb);
        if (++x == xsize) x = 0, y++;
      }
    }
    return br.overrun() ? kData : 0;
  }
};

// Adds the four channels, each modulo 256. Alpha and green are summed apart from red and blue, so
// a carry out of a channel falls into an empty byte or off the top, and the mask removes it.
uint32_t add_px(uint32_t a, uint32_t b) {
  return (((a & 0xFF00FF00u) + (b & 0xFF00FF00u)) & 0xFF00FF00u) |
         (((a & 0x00FF00FFu) + (b & 0x00FF00FFu)) & 0x00FF00FFu);
}
// The inverse of add_px. The bytes between the channels are first set to 0xFF, so that a borrow is
// taken from them and not from the next channel.
uint32_t sub_px(uint32_t a, uint32_t b) {
  return (((a | 0x00FF00FFu) - (b & 0xFF00FF00u)) & 0xFF00FF00u) |
         (((a | 0xFF00FF00u) - (b & 0x00FF00FFu)) & 0x00FF00FFu);
}
// Averages each channel, rounded down, without needing a ninth bit: the shared bits plus half of
// the differing ones. The mask drops each channel's lowest differing bit, which the shift would
// otherwise push into the channel below.
uint32_t avg2(uint32_t a, uint32_t b) { return (((a ^ b) & 0xFEFEFEFEu) >> 1) + (a & b); }
int chan(uint32_t v, int shift) { return static_cast<int>((v >> shift) & 0xFF); }
int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

uint32_t select_px(uint32_t l, uint32_t t, uint32_t tl) {
  int pl = 0, pt = 0;
  for (int s = 0; s < 32; s += 8) {
    int p = chan(l, s) + chan(t, s) - chan(tl, s);
    pl += abs(p - chan(l, s));
    pt += abs(p - chan(t, s));
  }
  return pl < pt ? l : t;
}
uint32_t clamp_full(uint32_t a, uint32_t b, uint32_t c) {
  uint32_t r = 0;
  for (int s = 0; s < 32; s += 8) r |= static_cast<uint32_t>(clamp255(chan(a, s) + chan(b, s) - chan(c, s))) << s;
  return r;
}
// The halving is a division, which rounds towards zero, and must not become a shift. For a = 10
// and b = 13 it gives -1 and a result of 9; an arithmetic shift would give -2 and 8.
uint32_t clamp_half(uint32_t a, uint32_t b) {
  uint32_t r = 0;
  for (int s = 0; s < 32; s += 8)
    r |= static_cast<uint32_t>(clamp255(chan(a, s) + (chan(a, s) - chan(b, s)) / 2)) << s;
  return r;
}

// The prediction for the pixel at `p` of a row-major picture of width w,
// x > 0 and y > 0. The top-right of the last column is the first pixel of
// the current row, which is where p - w + 1 lands.
uint32_t predict(int mode, const uint32_t *p, uint32_t w) {
  const uint32_t l = p[-1], t = p[-static_cast<ptrdiff_t>(w)], tl = p[-static_cast<ptrdiff_t>(w) - 1],
                 tr = p[-static_cast<ptrdiff_t>(w) + 1];
  switch (mode) {
    case 1: return l;
    case 2: return t;
    case 3: return tr;
    case 4: return tl;
    case 5: return avg2(avg2(l, tr), t);
    case 6: return avg2(l, tl);
    case 7: return avg2(l, t);
    case 8: return avg2(tl, t);
    case 9: return avg2(t, tr);
    case 10: return avg2(avg2(l, tl), avg2(t, tr));
    case 11: return select_px(l, t, tl);
    case 12: return clamp_full(l, t, tl);
    case 13: return clamp_half(avg2(l, t), tl);
    default: return 0xFF000000u;
  }
}

int8_t s8(uint32_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }
int color_delta(int8_t t, int8_t c) { return (static_cast<int>(t) * static_cast<int>(c)) >> 5; }

// Works in place and in raster order, since a prediction reads neighbours that must already be
// final. The top-left pixel is predicted as opaque black, the rest of the first row from the left
// and the first column from above, whatever mode their block has. Other pixels take the mode from
// the low four bits of their block's green byte.
void undo_predictor(const transform &t, uint32_t h, uint32_t *px) {
  const uint32_t w = t.xsize, bw = div_round_up(w, t.bits);
  px[0] = add_px(px[0], 0xFF000000u);
  for (uint32_t x = 1; x < w; x++) px[x] = add_px(px[x], px[x - 1]);
  for (uint32_t y = 1; y < h; y++) {
    uint32_t *row = px + static_cast<size_t>(y) * w;
    row[0] = add_px(row[0], row[-static_cast<ptrdiff_t>(w)]);
    const uint32_t *modes = t.data.data() + static_cast<size_t>(y >> t.bits) * bw;
    for (uint32_t x = 1; x < w; x++)
      row[x] = add_px(row[x], predict(static_cast<int>((modes[x >> t.bits] >> 8) & 0xF), row + x, w));
  }
}

void undo_cross_color(const transform &t, uint32_t h, uint32_t *px) {
  const uint32_t w = t.xsize, bw = div_round_up(w, t.bits);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t m = t.data[static_cast<size_t>(y >> t.bits) * bw + (x >> t.bits)];
      uint32_t &v = px[static_cast<size_t>(y) * w + x];
      int8_t g = s8(v >> 8);
      int r = chan(v, 16) + color_delta(s8(m), g);
      // Blue depends on the restored red, so r has to be worked out first; s8 cuts it to the byte
      // that will be stored.
      int b = chan(v, 0) + color_delta(s8(m >> 8), g) + color_delta(s8(m >> 16), s8(static_cast<uint32_t>(r)));
      v = (v & 0xFF00FF00u) | (static_cast<uint32_t>(r) & 0xFF) << 16 | (static_cast<uint32_t>(b) & 0xFF);
    }
}

// Expands packed palette indices of a (packed width × h) picture into `out`.
void undo_color_index(const transform &t, uint32_t packed_w, uint32_t h, const uint32_t *in, uint32_t *out) {
  const int per = 1 << t.bits, bpi = 8 >> t.bits;
  const uint32_t mask = (1u << bpi) - 1;
  for (uint32_t y = 0; y < h; y++) {
    const uint32_t *src = in + static_cast<size_t>(y) * packed_w;
    uint32_t *dst = out + static_cast<size_t>(y) * t.xsize;
    for (uint32_t x = 0; x < t.xsize; x++) {
      uint32_t g = (src[x >> t.bits] >> 8) & 0xFF;
      // With bits = 1, a green byte of 0x52 holds two indices, 2 for the even x and 5 for the odd
      // one. The palette was extended to 256 entries, so no masked index falls outside it.
      dst[x] = t.data[(g >> (bpi * static_cast<int>(x & static_cast<uint32_t>(per - 1)))) & mask];
    }
  }
}

int decode_vp8l(const uint8_t *d, size_t n, uint32_t *w_out, uint32_t *h_out, bool *alpha_bit,
                std::vector<uint32_t> *argb) {
  if (n < 5 || d[0] != 0x2F) return kFormat;
  const uint32_t hdr = le32(d + 1);
  // Both sides are stored less one in 14 bits, so they range from 1 to 16384 and a zero size
  // cannot occur.
  const uint32_t w = (hdr & 0x3FFF) + 1, h = ((hdr >> 14) & 0x3FFF) + 1;
  if ((hdr >> 29) != 0) return kFormat;
  *alpha_bit = (hdr >> 28) & 1;
  // Refused before any allocation, whatever the stream holds.
  if (static_cast<uint64_t>(w) * h * 4 > MORVEK_IMG_MAX_SAMPLES) return kFormat;
  decoder dec(d + 5, n - 5);
  bit_reader &br = dec.br;
  std::vector<transform> transforms;
  uint32_t xsize = w;
  unsigned seen = 0;
  while (br.read(1)) {
    int type = static_cast<int>(br.read(2));
    if (seen & (1u << type)) return kFormat;
    seen |= 1u << type;
    // Records the width as it is at this moment. A palette read later may shrink xsize, and
    // undoing this transform needs the width that held when it was read.
    transform t{type, xsize, 0, {}};
    if (type == 0 || type == 1) {
      t.bits = static_cast<int>(br.read(3)) + 2;
      if (int rc = dec.image_data(div_round_up(xsize, t.bits), div_round_up(h, t.bits), false, &t.data)) return rc;
    } else if (type == 3) {
      uint32_t colors = br.read(8) + 1;
      // With few colours several indices share one pixel: up to 2 colours pack eight, up to 4 pack
      // four, and up to 16 pack two. The encoder has the same thresholds and must keep them, as
      // this value is not stored in the stream.
      t.bits = colors > 16 ? 0 : colors > 4 ? 1 : colors > 2 ? 2 : 3;
      std::vector<uint32_t> pal;
      if (int rc = dec.image_data(colors, 1, false, &pal)) return rc;
      for (size_t i = 1; i < pal.size(); i++) pal[i] = add_px(pal[i], pal[i - 1]);
      pal.resize(256, 0);  // indices past the palette give transparent black
      t.data = std::move(pal);
      xsize = div_round_up(xsize, t.bits);
    }
    if (br.overrun()) return kData;
    transforms.push_back(std::move(t));
  }
  std::vector<uint32_t> px;
  if (int rc = dec.image_data(xsize, h, true, &px)) return rc;
  // Transforms are undone last to first, the reverse of the order read. px stays xsize wide until
  // the palette step, which expands it into a new buffer and sets xsize back to the wider value
  // for the steps that remain.
  for (size_t i = transforms.size(); i-- > 0;) {
    const transform &t = transforms[i];
    switch (t.type) {
      case 0: undo_predictor(t, h, px.data()); break;
      case 1: undo_cross_color(t, h, px.data()); break;
      case 2:
        for (uint32_t &v : px) {
          uint32_t g = (v >> 8) & 0xFF;
          v = (v & 0xFF00FF00u) | ((((v >> 16) + g) & 0xFF) << 16) | ((v + g) & 0xFF);
        }
        break;
      default: {
        std::vector<uint32_t> full(static_cast<size_t>(t.xsize) * h);
        undo_color_index(t, xsize, h, px.data(), full.data());
        px = std::move(full);
        xsize = t.xsize;
      }
    }
  }
  *w_out = w;
  *h_out = h;
  *argb = std::move(px);
  return 0;
}

// ---------------------------------------------------------------- encoding

struct bit_writer {
  uint8_t *buf = nullptr;
  size_t cap = 0, len = 0;
  uint64_t acc = 0;
  int bits = 0;
  bool failed = false;
  ~bit_writer() { free(buf); }
  bool reserve(size_t more) {
    if (len + more <= cap) return true;
    size_t c = cap ? cap : 4096;
    while (c < len + more) c *= 2;
    auto *nb = static_cast<uint8_t *>(realloc(buf, c));
    if (!nb) return failed = true, false;
    buf = nb;
    cap = c;
    return true;
  }
  // v must have nothing set above its low k bits, as it is ORed in unmasked. At most 31 bits are
  // pending between calls, so even k = 32 fits in acc. When memory runs out, the bits still leave
  // acc, so the count stays valid and the caller can test failed once at the end.
  void put(uint32_t v, int k) {
    acc |= static_cast<uint64_t>(v) << bits;
    bits += k;
    if (bits >= 32) {
      if (reserve(4)) {
        for (int i = 0; i < 4; i++) buf[len++] = static_cast<uint8_t>(acc >> (8 * i));
      }
      acc >>= 32;
      bits -= 32;
    }
  }
  // Writes out the pending bits, filling the last byte up with zeros. It must run before len is
  // taken as the stream size.
  void flush() {
    while (bits > 0) {
      if (reserve(1)) buf[len++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
    bits = 0;
  }
};

// A prefix code for the symbols that occur in one channel; lengths chosen
// so that the code is complete (a shorter length for the first symbols when
// their count is not a power of two).
struct channel_code {
  int nsym = 0;
  int syms[2] = {};
  uint8_t length[256] = {};
  uint16_t rev[256] = {};  // codes bit-reversed for LSB-first output

  // Needs at least one present symbol. One symbol takes no bits and two take one bit each. For
  // more, L is the number of bits that can hold n codes, and 2^L - n symbols get one bit less.
  // Five symbols give L = 3, with three codes of 2 bits and two of 3: 3/4 + 2/8 = 1, the complete
  // code that build() demands.
  void plan(const bool *present) {
    int used[256], n = 0;
    for (int s = 0; s < 256; s++)
      if (present[s]) used[n++] = s;
    nsym = n;
    if (n <= 2) {
      syms[0] = used[0];
      syms[1] = n == 2 ? used[1] : 0;
      if (n == 2) length[used[0]] = length[used[1]] = 1, rev[used[1]] = 1;
      return;
    }
    int L = 1;
    while ((1 << L) < n) L++;
    const int shorter = (1 << L) - n;
    for (int i = 0; i < n; i++) length[used[i]] = static_cast<uint8_t>(i < shorter ? L - 1 : L);
    // Canonical assignment: all L-1 codes first, then the L ones.
    uint32_t code = 0;
    // For five symbols the codes are 00, 01 and 10; code then goes from 3 to 6, and the last two
    // are 110 and 111. build() numbers them in the same way, so writing the lengths is enough.
    for (int len = L - 1; len <= L; len++, code <<= 1)
      for (int i = 0; i < n; i++)
        if (length[used[i]] == len) {
          uint32_t r = 0;
          for (int b = 0; b < len; b++) r |= ((code >> b) & 1u) << (len - 1 - b);
          rev[used[i]] = static_cast<uint16_t>(r);
          code++;
        }
  }

  // The code's description; `alphabet` is 280 for green, 256 otherwise.
  void write(bit_writer &bw, int alphabet) const {
    if (nsym <= 2) {
      bw.put(1, 1);
      bw.put(static_cast<uint32_t>(nsym - 1), 1);
      if (syms[0] < 2) {
        bw.put(0, 1);
        bw.put(static_cast<uint32_t>(syms[0]), 1);
      } else {
        bw.put(1, 1);
        bw.put(static_cast<uint32_t>(syms[0]), 8);
      }
      if (nsym == 2) bw.put(static_cast<uint32_t>(syms[1]), 8);
      return;
    }
    int L = 0;
    bool has_short = false;
    for (int s = 0; s < 256; s++) L = length[s] > L ? length[s] : L;
    // This form has at least three symbols, so L is at least 2 and L - 1 is not 0. Absent symbols,
    // whose length is 0, are therefore not taken for short ones.
    for (int s = 0; s < 256; s++) has_short |= length[s] == L - 1;
    // Code-length code: 0 -> "0"; with a shorter length, L-1 -> "10" and
    // L -> "11"; otherwise L -> "1".
    uint8_t cl[19] = {};
    cl[0] = 1;
    if (has_short) {
      cl[L - 1] = 2;
      cl[L] = 2;
    } else {
      cl[L] = 1;
    }
    int ncl = 4;
    for (int i = 0; i < 19; i++)
      if (cl[s_code_length_order[i]]) ncl = i + 1 > ncl ? i + 1 : ncl;
    bw.put(0, 1);
    bw.put(static_cast<uint32_t>(ncl - 4), 4);
    for (int i = 0; i < ncl; i++) bw.put(cl[s_code_length_order[i]], 3);
    bw.put(0, 1);  // no maximum symbol
    for (int s = 0; s < alphabet; s++) {
      int len = s < 256 ? length[s] : 0;
      if (len == 0)
        bw.put(0, 1);
      else if (!has_short)
        bw.put(1, 1);
      else
        bw.put(len == L - 1 ? 1u : 3u, 2);  // "10" and "11" read first bit first
    }
  }
};

// One literal-only image: its five codes, then every pixel.
void write_image(bit_writer &bw, const uint32_t *px, size_t n) {
  bool present[4][256] = {};
  for (size_t i = 0; i < n; i++) {
    present[0][(px[i] >> 8) & 0xFF] = true;
    present[1][(px[i] >> 16) & 0xFF] = true;
    present[2][px[i] & 0xFF] = true;
    present[3][px[i] >> 24] = true;
  }
  channel_code codes[4];
  for (int c = 0; c < 4; c++) {
    codes[c].plan(present[c]);
    codes[c].write(bw, c == 0 ? 280 : 256);
  }
  bw.put(0x1, 1);  // distance: simple code, one symbol, 1-bit form, symbol 0
  bw.put(0, 3);
  static const int shift[4] = {8, 16, 0, 24};
  for (size_t i = 0; i < n && !bw.failed; i++)
    for (int c = 0; c < 4; c++) {
      int s = static_cast<int>((px[i] >> shift[c]) & 0xFF);
      // A channel with a single value has length 0 and writes nothing here, so a constant alpha,
      // for example, costs no bits per pixel.
      if (codes[c].length[s]) bw.put(codes[c].rev[s], codes[c].length[s]);
    }
}

// Open-addressed map of up to 257 ARGB colours to their first-seen index.
struct color_index {
  // Must be a power of two for the wrap mask and match the 10 bits that hash() keeps. With at most
  // 257 colours in 1024 slots, a probe is sure to meet an empty one and end.
  static constexpr uint32_t kSlots = 1024;
  uint32_t keys[kSlots];
  int16_t idx[kSlots];
  color_index() { memset(idx, -1, sizeof idx); }
  static uint32_t hash(uint32_t v) { return (v * 0x9E3779B1u) >> 22; }
  // The colour's index, adding it as `next` when new.
  int find_or_add(uint32_t v, int next) {
    uint32_t h = hash(v);
    while (idx[h] >= 0 && keys[h] != v) h = (h + 1) & (kSlots - 1);
    if (idx[h] < 0) keys[h] = v, idx[h] = static_cast<int16_t>(next);
    return idx[h];
  }
};

// Residuals against the subtract-green picture `sg` (width w, height h),
// block b of 8 × 8 using mode b mod 14, then the cross-colour step.
void forward_transforms(const uint32_t *sg, uint32_t w, uint32_t h, uint32_t bw_blocks, uint32_t *res) {
  for (uint32_t y = 0; y < h; y++) {
    const uint32_t *row = sg + static_cast<size_t>(y) * w;
    uint32_t *out = res + static_cast<size_t>(y) * w;
    for (uint32_t x = 0; x < w; x++) {
      // The prediction reads the unchanged sg, not the residuals, because the decoder has restored
      // these same neighbours by the time it needs them. That is why res must be a separate
      // buffer. The mode used must equal the one the caller writes into the predictor image.
      uint32_t pred;
      if (y == 0)
        pred = x == 0 ? 0xFF000000u : row[x - 1];
      else if (x == 0)
        pred = row[-static_cast<ptrdiff_t>(w)];
      else
        pred = predict(static_cast<int>(((y >> 3) * bw_blocks + (x >> 3)) % 14), row + x, w);
      uint32_t v = sub_px(row[x], pred);
      const uint32_t b = (y >> 3) * bw_blocks + (x >> 3);
      // These multipliers must equal the ones the caller writes into the cross-colour image: 7, 3
      // and 5 times the block number, cut to a byte. Blue is corrected with the red from before
      // this step, which is the value the decoder has restored when it gets to blue.
      int8_t g2r = s8(7 * b), g2b = s8(3 * b), r2b = s8(5 * b);
      int8_t g = s8(v >> 8), r = s8(v >> 16);
      int nr = chan(v, 16) - color_delta(g2r, g);
      int nb = chan(v, 0) - color_delta(g2b, g) - color_delta(r2b, r);
      out[x] = (v & 0xFF00FF00u) | (static_cast<uint32_t>(nr) & 0xFF) << 16 | (static_cast<uint32_t>(nb) & 0xFF);
    }
  }
}

}  // namespace

int morvek_webp_decode_file(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                            uint32_t *channels, uint8_t **pixels) {
  if (!path || !arena || !width || !height || !channels || !pixels) return -22;
  imgio::buffer_ptr file;
  size_t n = 0;
  if (int rc = imgio::read_file(path, -5, &file, &n)) return rc == -12 ? -12 : -5;
  const uint8_t *d = file.get();
  if (n < 12 || memcmp(d, "RIFF", 4) != 0 || memcmp(d + 8, "WEBP", 4) != 0) return MORVEK_ERR_WEBP_NOT_WEBP;
  size_t p = 12;
  const uint8_t *chunk = nullptr;
  size_t chunk_n = 0;
  while (!chunk) {
    if (n - p < 8) return kFormat;
    const uint32_t size = le32(d + p + 4);
    if (size > n - p - 8) return kFormat;
    if (memcmp(d + p, "VP8L", 4) == 0) {
      chunk = d + p + 8;
      chunk_n = size;
    } else if (memcmp(d + p, "VP8 ", 4) == 0) {
      return MORVEK_ERR_WEBP_LOSSY;
    }
    // Chunks are padded to an even length. The last one may lack its pad byte, which puts p one
    // past n; it is pulled back because n - p is unsigned and would wrap to a huge value.
    p += 8 + static_cast<size_t>(size) + (size & 1);
    if (p > n) p = n;
  }
  uint32_t w = 0, h = 0;
  bool alpha_bit = false;
  std::vector<uint32_t> argb;
  if (int rc = decode_vp8l(chunk, chunk_n, &w, &h, &alpha_bit, &argb)) return rc;
  bool alpha = false;
  // Four channels are returned when the header flags alpha and some pixel is not opaque. A flagged
  // but fully opaque picture still gives three, and without the flag the stored alpha is dropped.
  if (alpha_bit)
    for (uint32_t v : argb)
      if ((v >> 24) != 0xFF) {
        alpha = true;
        break;
      }
  const uint32_t ch = alpha ? 4 : 3;
  auto *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, argb.size() * ch));
  if (!out) return MORVEK_ERR_WEBP_ARENA;
  uint8_t *o = out;
  for (uint32_t v : argb) {
    *o++ = static_cast<uint8_t>(v >> 16);
    *o++ = static_cast<uint8_t>(v >> 8);
    *o++ = static_cast<uint8_t>(v);
    if (alpha) *o++ = static_cast<uint8_t>(v >> 24);
  }
  *width = w;
  *height = h;
  *channels = ch;
  *pixels = out;
  return 0;
}

// The unnamed int is not used. The whole stream is built in memory before the target is opened, so
// bad arguments or lack of memory are reported without touching it.
int morvek_webp_encode_file(const char *path, uint32_t width, uint32_t height, uint32_t channels, int,
                            const uint8_t *pixels) {
  if (!path || !pixels || width == 0 || height == 0 || channels < 1 || channels > 4) return -22;
  if (width > 16384 || height > 16384) return -22;  // 14-bit header fields
  const size_t n = static_cast<size_t>(width) * height;
  std::vector<uint32_t> argb;
  try {
    argb.resize(n);
  } catch (...) {
    return -12;
  }
  for (size_t i = 0; i < n; i++) {
    const uint8_t *s = pixels + i * channels;
    uint32_t a = 255, r, g, b;
    switch (channels) {
      case 1: r = g = b = s[0]; break;
      case 2: r = g = b = s[0], a = s[1]; break;
      case 3: r = s[0], g = s[1], b = s[2]; break;
      default: r = s[0], g = s[1], b = s[2], a = s[3];
    }
    argb[i] = a << 24 | r << 16 | g << 8 | b;
  }
  // Distinct colours in first-seen order, up to 257 (one more means "many").
  uint32_t palette[257];
  int npal = 0;
  color_index colors;
  // find_or_add returns npal just when the colour was new. The loop stops once 257 colours are
  // held, which the array has room for, and the test for 256 below then takes the path without a
  // palette.
  for (size_t i = 0; i < n && npal <= 256; i++)
    if (colors.find_or_add(argb[i], npal) == npal) palette[npal++] = argb[i];
  bit_writer bw;
  try {
    bw.put(0x2F, 8);
    bw.put(width - 1, 14);
    bw.put(height - 1, 14);
    bw.put(channels == 2 || channels == 4 ? 1 : 0, 1);  // gray-alpha input keeps its alpha too
    bw.put(0, 3);
    if (npal <= 256) {
      const int bits = npal > 16 ? 0 : npal > 4 ? 1 : npal > 2 ? 2 : 3;
      bw.put(1, 1);
      bw.put(3, 2);
      bw.put(static_cast<uint32_t>(npal - 1), 8);
      uint32_t diff[256];
      for (int i = 0; i < npal; i++) diff[i] = i ? sub_px(palette[i], palette[i - 1]) : palette[0];
      bw.put(0, 1);  // no colour cache
      write_image(bw, diff, static_cast<size_t>(npal));
      bw.put(0, 1);  // no more transforms
      // Indices packed into green, the first pixel of a group in the low bits.
      const uint32_t pw = div_round_up(width, bits), bpi = 8u >> bits;
      std::vector<uint32_t> packed(static_cast<size_t>(pw) * height, 0xFF000000u);
      for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
          const int i = colors.find_or_add(argb[static_cast<size_t>(y) * width + x], npal);
          packed[static_cast<size_t>(y) * pw + (x >> bits)] |= static_cast<uint32_t>(i)
                                                               << (8 + bpi * (x & ((1u << bits) - 1)));
        }
      bw.put(0, 1);  // no colour cache
      bw.put(0, 1);  // no meta prefix codes
      write_image(bw, packed.data(), packed.size());
    } else {
      // Subtract-green, predictor and cross-colour are written in the order they are applied to
      // the pixels. The decoder undoes them in reverse, so moving one of these blocks would need
      // the same change in forward_transforms.
      for (uint32_t &v : argb) {
        uint32_t g = (v >> 8) & 0xFF;
        v = (v & 0xFF00FF00u) | ((((v >> 16) - g) & 0xFF) << 16) | ((v - g) & 0xFF);
      }
      const uint32_t bwid = div_round_up(width, 3), bhei = div_round_up(height, 3);
      std::vector<uint32_t> sub(static_cast<size_t>(bwid) * bhei);
      bw.put(1, 1);
      bw.put(2, 2);  // subtract green
      bw.put(1, 1);
      bw.put(0, 2);  // predictor
      // The block size is stored less 2, so 1 means 2^3 = 8 pixels, the size that bwid, bhei and
      // forward_transforms use.
      bw.put(1, 3);
      for (uint32_t b = 0; b < sub.size(); b++) sub[b] = 0xFF000000u | (b % 14) << 8;
      bw.put(0, 1);
      write_image(bw, sub.data(), sub.size());
      bw.put(1, 1);
      bw.put(1, 2);  // cross colour
      bw.put(1, 3);
      for (uint32_t b = 0; b < sub.size(); b++)
        sub[b] = 0xFF000000u | ((5 * b) & 0xFF) << 16 | ((3 * b) & 0xFF) << 8 | ((7 * b) & 0xFF);
      bw.put(0, 1);
      write_image(bw, sub.data(), sub.size());
      bw.put(0, 1);  // no more transforms
      std::vector<uint32_t> res(n);
      forward_transforms(argb.data(), width, height, bwid, res.data());
      // The main image has two flags, colour cache and meta prefix codes. The smaller images above
      // have the cache flag alone, since image_data reads the second one just when main is true.
      bw.put(0, 1);
      bw.put(0, 1);
      write_image(bw, res.data(), n);
    }
  } catch (...) {
    return -12;
  }
  bw.flush();
  if (bw.failed) return -12;
  const size_t payload = bw.len;
  if (payload > 0xFFFFFFF0u) return kFormat;
  uint8_t head[20] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'};
  // Counts what follows the first 8 bytes: the WEBP tag, the chunk header, the payload and its pad
  // byte. A payload of 5 gives 18 in a file of 26 bytes, while the chunk's own size field stays 5.
  const uint32_t riff = static_cast<uint32_t>(payload + (payload & 1) + 12);
  for (int i = 0; i < 4; i++) {
    head[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    head[16 + i] = static_cast<uint8_t>(payload >> (8 * i));
  }
  imgio::output_t out;
  if (out.start(path) != 0) return -5;
  out.write(head, sizeof head);
  out.write(bw.buf, payload);
  if (payload & 1) {
    static const uint8_t pad = 0;
    out.write(&pad, 1);
  }
  return out.commit() == 0 ? 0 : -5;
}
