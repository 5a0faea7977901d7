// Baseline JPEG encoder: JFIF with 1 × 1 sampling, the example quantisation
// tables scaled by quality, the typical Huffman tables, a double-precision
// forward DCT. The whole file is built in memory and then replaces the
// target as a whole, so a failed write never leaves a partial file.
#include <stdlib.h>
#include <string.h>

#include "image/image_io.h"
#include "image/jpeg.h"
#include "image/jpeg_tables.h"
#include "runtime/core/arena.h"

namespace {

// Example tables of T.81 Annex K.1, natural order.
const uint8_t s_lum_q[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                             14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                             18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                             49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const uint8_t s_chr_q[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Typical Huffman tables of Annex K.3: code counts per length 1..16, then symbols.
const uint8_t s_dc_lum_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t s_dc_chr_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// Both DC tables share these symbols. A symbol is the bit size of a DC difference: with samples in
// -128..127 the DC value lies in -1024..1016, so a difference is at most 2040 and 11 bits are
// enough.
const uint8_t s_dc_vals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t s_ac_lum_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// The high nibble is the run of zeros before a coefficient, the low nibble its bit size. Sixteen
// runs times ten sizes, plus 0x00 (end of block) and 0xF0 (sixteen zeros), give 162 entries, which
// must equal the sum of the counts above.
const uint8_t s_ac_lum_vals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const uint8_t s_ac_chr_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t s_ac_chr_vals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct enc_table {
  uint16_t code[256];
  uint8_t len[256];
};

// Canonical code assignment from counts and symbols.
void build_codes(const uint8_t *bits, const uint8_t *vals, enc_table *t) {
  memset(t, 0, sizeof *t);
  int code = 0, k = 0;
  for (int l = 1; l <= 16; l++) {
    // Codes of one length are consecutive, and the shift after each length appends a zero bit. For
    // the DC luminance counts, symbol 0 gets 00; then 1 shifts to 2 and symbols 1 to 5 get 010 to
    // 110; then 7 shifts to 14 and symbol 6 gets 1110.
    for (int i = 0; i < bits[l - 1]; i++, k++, code++) {
      t->code[vals[k]] = static_cast<uint16_t>(code);
      t->len[vals[k]] = static_cast<uint8_t>(l);
    }
    code <<= 1;
  }
}

// A growing byte buffer with a bit accumulator; `failed` once memory runs out.
struct writer_t {
  uint8_t *buf = nullptr;
  size_t len = 0, cap = 0;
  // The pending bits are the low `count` bits of `acc`; what lies above them is already written
  // and falls away when put narrows to a byte. Between successful calls count is 0 to 7, so a
  // 16-bit code needs at most 23 bits.
  uint32_t acc = 0;
  int count = 0;
  bool failed = false;
  ~writer_t() { free(buf); }
  bool reserve(size_t extra) {
    if (len + extra <= cap) return true;
    size_t ncap = cap ? cap : 1024;
    while (ncap < len + extra) ncap *= 2;
    auto *nb = static_cast<uint8_t *>(realloc(buf, ncap));
    if (!nb) {
      failed = true;
      return false;
    }
    buf = nb;
    cap = ncap;
    return true;
  }
  void bytes(const void *p, size_t n) {
    // Once `failed` is set, later calls add nothing, which lets the encoder run to the end and
    // test the flag once.
    if (failed || !reserve(n)) return;
    memcpy(buf + len, p, n);
    len += n;
  }
  void byte(uint8_t b) { bytes(&b, 1); }
  void u16(unsigned v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    bytes(b, 2);
  }
  // Most significant first, FF stuffed with 00.
  void put(uint32_t value, int n) {
    acc = (acc << n) | (value & ((1u << n) - 1));
    count += n;
    while (count >= 8) {
      uint8_t b = static_cast<uint8_t>(acc >> (count - 8));
      // Room for two bytes, since an FF in the coded data needs a 00 after it; a decoder would
      // otherwise take it for the start of a marker.
      if (failed || !reserve(2)) return;
      buf[len++] = b;
      if (b == 0xFF) buf[len++] = 0;
      count -= 8;
    }
  }
  void flush_bits() {
    // Fills the last byte with 1 bits, five of them when three bits are pending. This must come
    // before the end marker, because u16 and bytes bypass the accumulator.
    if (count > 0) put((1u << (8 - count)) - 1, 8 - count);
  }
};

int category(int v) {
  int a = v < 0 ? -v : v, n = 0;
  while (a) {
    n++;
    a >>= 1;
  }
  return n;
}

// Separable transform: rows first into tmp, then columns, at 16 multiplications per coefficient
// instead of 64. The basis already holds the scale factors, so a flat block of value 10 gives a DC
// of 80 before the division.
void fdct_quantise(const double *in, const double *qdiv, int32_t *out) {
  const jpegtab::basis_t &B = jpegtab::basis();
  double tmp[8][8];
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += B.c[x][u] * in[y * 8 + x];
      tmp[y][u] = s;
    }
  for (int v = 0; v < 8; v++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += B.c[y][v] * tmp[y][u];
      double q = s / qdiv[v * 8 + u];
      // The cast truncates towards zero, so a half is added away from zero first: 2.5 becomes 3
      // and -2.5 becomes -3.
      out[v * 8 + u] = static_cast<int32_t>(q < 0 ? q - 0.5 : q + 0.5);
    }
}

void encode_block(writer_t &w, const int32_t *coef, int &prev_dc, const enc_table &dc, const enc_table &ac) {
  int diff = coef[0] - prev_dc;
  prev_dc = coef[0];
  int s = category(diff);
  w.put(dc.code[s], dc.len[s]);
  // Negative values are sent as diff + 2^s - 1, so their top bit is 0 and the decoder can tell the
  // sign: with s = 3, 5 is 101 and -5 is 010. A size of 0 has no extra bits.
  if (s) w.put(static_cast<uint32_t>(diff < 0 ? diff + (1 << s) - 1 : diff), s);
  int run = 0;
  for (int k = 1; k < 64; k++) {
    int v = coef[jpegtab::kZigzag[k]];
    if (v == 0) {
      run++;
      continue;
    }
    // The symbol has four bits for the run, so every full sixteen zeros get a code of their own:
    // after 20 zeros one 0xF0 is written and a run of 4 is left. Waiting for a nonzero value
    // leaves trailing zeros to the end-of-block code.
    while (run > 15) {
      w.put(ac.code[0xF0], ac.len[0xF0]);
      run -= 16;
    }
    int c = category(v);
    int sym = run << 4 | c;
    w.put(ac.code[sym], ac.len[sym]);
    w.put(static_cast<uint32_t>(v < 0 ? v + (1 << c) - 1 : v), c);
    run = 0;
  }
  // Nonzero only if the block ends in zeros. When the last coefficient is nonzero the decoder has
  // its 64 values and expects no end code.
  if (run > 0) w.put(ac.code[0], ac.len[0]);
}

inline int rgb_sample(double v) {
  v += 0.5;
  int i = v < 0 ? 0 : v > 255 ? 255 : static_cast<int>(v);
  return i - 128;
}

}  // namespace

int morvek_jpeg_encode(const char *path, uint32_t width, uint32_t height, uint32_t channels, int quality,
                       const uint8_t *pixels) {
  if (!path || !pixels || width == 0 || height == 0 || (channels != 1 && channels != 3)) return -22;
  if (width > 65535 || height > 65535) return -22;  // the frame header holds 16 bits
  // A percentage for the tables: quality 50 gives 100 and leaves them unchanged, 25 gives 200, 75
  // gives 50. From 100 upwards it is 0, and every divisor is raised to 1 below. Zero or less
  // counts as 1.
  int scale = quality <= 0 ? 5000 : quality < 50 ? 5000 / quality : quality <= 100 ? 200 - 2 * quality : 0;
  uint8_t q[2][64];  // natural order
  double qdiv[2][64];
  for (int i = 0; i < 64; i++) {
    const uint8_t *base[2] = {s_lum_q, s_chr_q};
    for (int t = 0; t < 2; t++) {
      int v = (base[t][i] * scale + 50) / 100;
      // Entries are written as single bytes and must not be zero, hence 1..255. qdiv takes the
      // clamped value, so the encoder divides by what the decoder multiplies by. At quality 75 the
      // first entry is (16 * 50 + 50) / 100 = 8.
      q[t][i] = static_cast<uint8_t>(v < 1 ? 1 : v > 255 ? 255 : v);
      qdiv[t][i] = q[t][i];
    }
  }
  enc_table dc_lum, dc_chr, ac_lum, ac_chr;
  build_codes(s_dc_lum_bits, s_dc_vals, &dc_lum);
  build_codes(s_dc_chr_bits, s_dc_vals, &dc_chr);
  build_codes(s_ac_lum_bits, s_ac_lum_vals, &ac_lum);
  build_codes(s_ac_chr_bits, s_ac_chr_vals, &ac_chr);

  writer_t w;
  const bool colour = channels == 3;
  const int ncomp = colour ? 3 : 1;
  static const uint8_t s_soi_app0[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  w.bytes(s_soi_app0, sizeof s_soi_app0);
  w.u16(0xFFDB);
  // Segment lengths count their own two bytes but not the marker. A table is an id byte and 64
  // entries, so this is 67 for grey and 132 for colour.
  w.u16(2 + 65 * (colour ? 2 : 1));
  for (int t = 0; t < (colour ? 2 : 1); t++) {
    w.byte(static_cast<uint8_t>(t));
    for (int k = 0; k < 64; k++) w.byte(q[t][jpegtab::kZigzag[k]]);
  }
  w.u16(0xFFC0);
  w.u16(8 + 3 * ncomp);
  w.byte(8);
  w.u16(height);
  w.u16(width);
  w.byte(static_cast<uint8_t>(ncomp));
  for (int i = 0; i < ncomp; i++) {
    w.byte(static_cast<uint8_t>(i + 1));
    w.byte(0x11);
    w.byte(i == 0 ? 0 : 1);
  }
  w.u16(0xFFC4);
  auto table_len = [](const uint8_t *bits) {
    int n = 0;
    for (int i = 0; i < 16; i++) n += bits[i];
    return 17 + n;
  };
  // Must match what table() writes below: 2 + 29 + 179 = 210 for grey, 418 with the second pair.
  int dht_len = 2 + table_len(s_dc_lum_bits) + table_len(s_ac_lum_bits);
  if (colour) dht_len += table_len(s_dc_chr_bits) + table_len(s_ac_chr_bits);
  w.u16(static_cast<unsigned>(dht_len));
  auto table = [&](int cls_id, const uint8_t *bits, const uint8_t *vals) {
    w.byte(static_cast<uint8_t>(cls_id));
    w.bytes(bits, 16);
    int n = 0;
    for (int i = 0; i < 16; i++) n += bits[i];
    w.bytes(vals, static_cast<size_t>(n));
  };
  table(0x00, s_dc_lum_bits, s_dc_vals);
  table(0x10, s_ac_lum_bits, s_ac_lum_vals);
  if (colour) {
    table(0x01, s_dc_chr_bits, s_dc_vals);
    table(0x11, s_ac_chr_bits, s_ac_chr_vals);
  }
  w.u16(0xFFDA);
  w.u16(6 + 2 * ncomp);
  w.byte(static_cast<uint8_t>(ncomp));
  for (int i = 0; i < ncomp; i++) {
    w.byte(static_cast<uint8_t>(i + 1));
    w.byte(i == 0 ? 0x00 : 0x11);
  }
  w.byte(0);
  w.byte(63);
  w.byte(0);

  const uint32_t bw = (width + 7) / 8, bh = (height + 7) / 8;
  int prev[3] = {0, 0, 0};
  double block[3][64];
  int32_t coef[64];
  for (uint32_t by = 0; by < bh; by++) {
    // Polled once per row of blocks. The target is not opened until everything is encoded, so
    // leaving here does not touch it.
    if (morvek_intr_check()) return -4;
    for (uint32_t bx = 0; bx < bw; bx++) {
      for (int y = 0; y < 8; y++) {
        // Partial blocks at the right and bottom repeat the last column and row: a width of 10
        // takes two blocks, and columns 10 to 15 copy column 9.
        uint32_t sy = by * 8 + y < height ? by * 8 + y : height - 1;
        const uint8_t *row = pixels + static_cast<size_t>(sy) * width * channels;
        for (int x = 0; x < 8; x++) {
          uint32_t sx = bx * 8 + x < width ? bx * 8 + x : width - 1;
          if (!colour) {
            block[0][y * 8 + x] = row[sx] - 128;
            continue;
          }
          const uint8_t *p = row + static_cast<size_t>(sx) * 3;
          double r = p[0], g = p[1], b = p[2];
          block[0][y * 8 + x] = rgb_sample(0.299 * r + 0.587 * g + 0.114 * b);
          block[1][y * 8 + x] = rgb_sample(-0.168736 * r - 0.331264 * g + 0.5 * b + 128);
          block[2][y * 8 + x] = rgb_sample(0.5 * r - 0.418688 * g - 0.081312 * b + 128);
        }
      }
      // With equal sampling the scan interleaves one block of each component, in the order of the
      // headers. Each component has its own DC predictor, while Cb and Cr share their tables.
      for (int c = 0; c < ncomp; c++) {
        fdct_quantise(block[c], qdiv[c ? 1 : 0], coef);
        encode_block(w, coef, prev[c], c ? dc_chr : dc_lum, c ? ac_chr : ac_lum);
      }
    }
  }
  w.flush_bits();
  w.u16(0xFFD9);
  if (w.failed) return MORVEK_ERR_JPEG_WRITE;

  imgio::output_t out;
  if (int rc = out.start(path)) return rc;
  out.write(w.buf, w.len);
  return out.commit() == 0 ? 0 : MORVEK_ERR_JPEG_WRITE;
}
