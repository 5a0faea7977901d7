// Baseline JPEG decoder: the marker walk, one interleaved scan of 1 or 3
// components with restart intervals, double-precision inverse DCT and the
// YCbCr to RGB conversion with nearest-neighbour chroma. Every length is
// checked before it is used, and a frame header is held to the engine's
// size cap before any plane is allocated.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "image/image.h"
#include "image/image_io.h"
#include "image/jpeg.h"
#include "image/jpeg_tables.h"
#include "runtime/core/arena.h"

namespace {

// Lookup width of the fast table: 512 entries indexed by the next 9 bits. Longer codes, up to 16
// bits, take the maxcode walk in decode_symbol.
constexpr int kFastBits = 9;

struct huff_t {
  bool defined = false;
  uint8_t counts[17] = {};
  uint8_t symbols[256] = {};
  int32_t maxcode[18] = {};  // largest code of each length, -1 when none
  // Can be negative, since it is an offset to be added to a code. With one code of length 2 and
  // five of length 3, the length 3 codes start at 2 and their symbols at index 1, so the offset is
  // -1.
  int32_t valptr[17] = {};   // index of the first symbol of each length minus its first code
  // Codes of up to kFastBits bits: (length << 8 | symbol), 0 when longer.
  uint16_t fast[1 << kFastBits] = {};
};

// The frame header supplies id, h, v and tq, the scan header td and ta, and decode_scan the rest.
// The plane belongs to the arena; stride and rows are rounded up to whole MCUs, so they can exceed
// the visible size.
struct component_t {
  int id = 0, h = 1, v = 1, tq = 0, td = 0, ta = 0;
  int pred = 0;
  uint8_t *plane = nullptr;
  size_t stride = 0, rows = 0;
};

// State gathered by the segment readers until a scan header arrives. Tables may come in any order
// relative to the frame, so decode_block checks that they exist, not the readers.
struct decoder_t {
  const uint8_t *data = nullptr;
  size_t len = 0;
  bool have_frame = false;
  uint32_t width = 0, height = 0;
  int ncomp = 0, hmax = 1, vmax = 1;
  component_t comp[3];
  uint16_t quant[4][64] = {};
  bool quant_defined[4] = {};
  huff_t dc[2], ac[2];
  uint32_t restart_interval = 0;
};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Assigns canonical codes: consecutive within a length, then doubled for the next one. Expects
// counts and symbols filled in and the fast table zeroed; on failure `defined` stays false.
bool build_huffman(huff_t *t) {
  int code = 0, k = 0;
  for (int l = 1; l <= 16; l++) {
    t->valptr[l] = k - code;
    // Also keeps the fast index below 512, as code << shift stays in range only while the code
    // fits its length.
    if (code + t->counts[l] > (1 << l)) return false;  // more codes than the length can hold
    for (int i = 0; i < t->counts[l]; i++, k++, code++) {
      if (l <= kFastBits) {
        int shift = kFastBits - l;
        // Every 9-bit pattern that starts with the code gets the same entry: a 2-bit code fills
        // 128 slots. The length in the high byte is at least 1, so a filled entry is never 0.
        for (int f = 0; f < (1 << shift); f++) t->fast[(code << shift) | f] = static_cast<uint16_t>(l << 8 | t->symbols[k]);
      }
    }
    t->maxcode[l] = t->counts[l] ? code - 1 : -1;
    code <<= 1;
  }
  t->maxcode[17] = 0x7FFFFFFF;
  t->defined = true;
  return true;
}

// One segment may carry several tables, back to back. The remaining length must come out at
// exactly 0, otherwise the leftover bytes are parsed as another table.
int read_dht(decoder_t *d, const uint8_t *p, size_t n) {
  while (n > 0) {
    if (n < 17) return MORVEK_ERR_JPEG_TABLE;
    int tc = p[0] >> 4, th = p[0] & 15;
    if (th > 1) return MORVEK_ERR_JPEG_TABLE;
    // The reset matters when a table is redefined: fast entries left from the old codes would
    // otherwise still match.
    huff_t *t = tc == 0 ? &d->dc[th] : &d->ac[th];
    *t = huff_t{};
    int total = 0;
    for (int l = 1; l <= 16; l++) total += t->counts[l] = p[l];
    // The sixteen counts can add up to far more than 256, so the sum is checked against the symbol
    // array as well as the segment before the copy.
    if (total > 256 || n < 17 + static_cast<size_t>(total)) return MORVEK_ERR_JPEG_TABLE;
    memcpy(t->symbols, p + 17, static_cast<size_t>(total));
    if (!build_huffman(t)) return MORVEK_ERR_JPEG_TABLE;
    p += 17 + total;
    n -= 17 + static_cast<size_t>(total);
  }
  return 0;
}

int read_dqt(decoder_t *d, const uint8_t *p, size_t n) {
  while (n > 0) {
    int pq = p[0] >> 4, tq = p[0] & 15;
    if (tq > 3) return MORVEK_ERR_JPEG_TABLE;
    size_t need = 1 + (pq ? 128 : 64);
    if (n < need) return MORVEK_ERR_JPEG_TABLE;
    // Values stay in the zigzag order of the file; decode_block multiplies by q[k] before it maps
    // k to a position in the block.
    for (int k = 0; k < 64; k++) d->quant[tq][k] = pq ? be16(p + 1 + 2 * k) : p[1 + k];
    d->quant_defined[tq] = true;
    p += need;
    n -= need;
  }
  return 0;
}

int read_sof0(decoder_t *d, const uint8_t *p, size_t n) {
  if (n < 6 || p[0] != 8) return MORVEK_ERR_JPEG_FORMAT;
  d->height = be16(p + 1);
  d->width = be16(p + 3);
  d->ncomp = p[5];
  // Two components have no colour conversion: refused like four.
  if (d->ncomp == 0 || d->ncomp > 3 || d->ncomp == 2) return MORVEK_ERR_JPEG_FORMAT;
  if (d->width == 0 || d->height == 0) return MORVEK_ERR_JPEG_FORMAT;
  if (n < 6 + 3 * static_cast<size_t>(d->ncomp)) return MORVEK_ERR_JPEG_FORMAT;
  // Widened to 64 bits before multiplying, because 65535 × 65535 × 3 does not fit in 32.
  if (static_cast<uint64_t>(d->width) * d->height * static_cast<uint64_t>(d->ncomp) > MORVEK_IMG_MAX_SAMPLES)
    return MORVEK_ERR_JPEG_FORMAT;
  d->hmax = d->vmax = 1;
  for (int i = 0; i < d->ncomp; i++) {
    const uint8_t *c = p + 6 + 3 * i;
    component_t &k = d->comp[i];
    k = component_t{};
    k.id = c[0];
    k.h = c[1] >> 4;
    k.v = c[1] & 15;
    k.tq = c[2];
    // A zero factor would give the component an empty plane, and tq indexes the four quantiser
    // tables.
    if (k.h == 0 || k.v == 0 || k.tq > 3) return MORVEK_ERR_JPEG_FORMAT;
    if (k.h > d->hmax) d->hmax = k.h;
    if (k.v > d->vmax) d->vmax = k.v;
  }
  d->have_frame = true;
  return 0;
}

// ---- Entropy-coded data --------------------------------------------------------------

struct bits_t {
  const uint8_t *p, *end;
  uint64_t acc = 0;  // next bits at the top
  int count = 0;
  bool stopped = false;  // a marker or the end of the data was reached

  // Tops up to at least 57 bits unless a marker or the end intervenes. FF 00 stands for a data
  // byte FF; any other FF stops the reader with p still on it, where restart looks for it. Bits
  // below `count` are zero, so callers may peek past the end but must compare lengths with `count`
  // before consuming.
  void refill() {
    while (count <= 56 && !stopped) {
      if (p >= end) {
        stopped = true;
        break;
      }
      uint8_t byte = *p;
      if (byte == 0xFF) {
        if (p + 1 < end && p[1] == 0) {
          p += 2;
        } else {
          stopped = true;
          break;
        }
      } else {
        p++;
      }
      acc |= static_cast<uint64_t>(byte) << (56 - count);
      count += 8;
    }
  }
  // Drops leftover bits and expects RSTn (fill bytes allowed before it).
  bool restart(int n) {
    acc = 0;
    count = 0;
    if (p >= end || *p != 0xFF) return false;
    while (p < end && *p == 0xFF) p++;
    if (p >= end || *p != 0xD0 + n) return false;
    p++;
    // Lets refill read on past the marker it had stopped at.
    stopped = false;
    return true;
  }
};

// A Huffman symbol, or -1.
inline int decode_symbol(bits_t &b, const huff_t &t) {
  if (b.count < 16) b.refill();
  uint16_t f = t.fast[b.acc >> (64 - kFastBits)];
  if (f) {
    int l = f >> 8;
    // The match used zero padding beyond the real data.
    if (l > b.count) return -1;
    b.acc <<= l;
    b.count -= l;
    return f & 0xFF;
  }
  int code = static_cast<int>(b.acc >> (64 - kFastBits));
  int l = kFastBits;
  // No code of 9 bits or fewer matched, so the prefix grows until it is within the largest code of
  // its length. An empty length has maxcode -1 and is passed over.
  while (l < 16 && code > t.maxcode[l]) {
    l++;
    code = static_cast<int>(b.acc >> (64 - l));
  }
  if (code > t.maxcode[l] || l > b.count) return -1;
  b.acc <<= l;
  b.count -= l;
  return t.symbols[t.valptr[l] + code];
}

// s raw bits extended to a signed value (T.81 EXTEND); false when they are not there.
inline bool receive_extend(bits_t &b, int s, int *value) {
  // Must return early: a shift by 64 - 0 would be undefined.
  if (s == 0) {
    *value = 0;
    return true;
  }
  if (b.count < s) b.refill();
  if (s > b.count) return false;
  // A leading 0 bit marks a negative value. For s = 3, bits 101 give 5, while 010 is 2, below 4,
  // and becomes 2 - 8 + 1 = -5.
  int v = static_cast<int>(b.acc >> (64 - s));
  b.acc <<= s;
  b.count -= s;
  *value = v < (1 << (s - 1)) ? v - (1 << s) + 1 : v;
  return true;
}

// Undoes the level shift of 128 and clamps before the cast, since converting an out-of-range
// double to uint8_t is undefined.
inline uint8_t to_sample(double v) {
  v += 128;
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<uint8_t>(v + 0.5);
}

// Inverse DCT of one block into the plane at (x0, y0).
void idct_block(const int32_t *coef, uint8_t *out, size_t stride) {
  // Separable transform: rows into tmp first, then columns. Coefficients must already be
  // dequantised and in natural order.
  const jpegtab::basis_t &B = jpegtab::basis();
  double tmp[8][8];
  for (int v = 0; v < 8; v++) {
    const int32_t *row = coef + v * 8;
    bool ac = false;
    for (int u = 1; u < 8; u++) ac |= row[u] != 0;
    // With only the first coefficient set the row is constant, because the zero-frequency basis
    // value is the same at every x.
    if (!ac) {
      double dc = B.c[0][0] * row[0];
      for (int x = 0; x < 8; x++) tmp[v][x] = dc;
      continue;
    }
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int u = 0; u < 8; u++) s += B.c[x][u] * row[u];
      tmp[v][x] = s;
    }
  }
  for (int y = 0; y < 8; y++) {
    double col[8] = {};
    for (int v = 0; v < 8; v++) {
      double c = B.c[y][v];
      for (int x = 0; x < 8; x++) col[x] += c * tmp[v][x];
    }
    uint8_t *o = out + static_cast<size_t>(y) * stride;
    for (int x = 0; x < 8; x++) o[x] = to_sample(col[x]);
  }
}

int decode_block(decoder_t *d, bits_t &b, component_t &c, int32_t *coef) {
  const huff_t &dc = d->dc[c.td], &ac = d->ac[c.ta];
  if (!dc.defined || !ac.defined || !d->quant_defined[c.tq]) return MORVEK_ERR_JPEG_TABLE;
  const uint16_t *q = d->quant[c.tq];
  memset(coef, 0, 64 * sizeof(int32_t));
  int s = decode_symbol(b, dc);
  if (s < 0 || s >= 16) return MORVEK_ERR_JPEG_DATA;
  int diff;
  if (!receive_extend(b, s, &diff)) return MORVEK_ERR_JPEG_DATA;
  // The DC value is coded as a difference from the component's previous block, so blocks must be
  // decoded in stream order.
  c.pred += diff;
  coef[0] = c.pred * q[0];
  for (int k = 1; k < 64;) {
    int rs = decode_symbol(b, ac);
    if (rs < 0) return MORVEK_ERR_JPEG_DATA;
    // High nibble: zeros to skip; low nibble: bits of the value. At k = 1, 0x23 skips two
    // coefficients and reads a 3-bit value for k = 3.
    int r = rs >> 4, sz = rs & 15;
    if (sz == 0) {
      if (r == 0) break;
      // Size 0 is valid only as end of block (run 0) or as sixteen zeros (run 15). The latter fits
      // up to k = 48, which ends the block exactly.
      if (r != 15 || k + 15 > 63) return MORVEK_ERR_JPEG_DATA;
      k += 16;
      continue;
    }
    k += r;
    if (k > 63) return MORVEK_ERR_JPEG_DATA;
    int v;
    if (!receive_extend(b, sz, &v)) return MORVEK_ERR_JPEG_DATA;
    coef[jpegtab::kZigzag[k]] = v * q[k];
    k++;
  }
  return 0;
}

int decode_scan(decoder_t *d, const uint8_t *p, const uint8_t *end, morvek_arena_t *arena) {
  // Rounded up to whole MCUs: width 100 with hmax 2 gives 7 MCUs, so a component with h = 2 has
  // stride 112 and one with h = 1 has 56. The padding lets idct_block write full 8 × 8 blocks
  // without edge checks.
  const size_t mcux = (d->width + 8 * d->hmax - 1) / (8 * d->hmax);
  const size_t mcuy = (d->height + 8 * d->vmax - 1) / (8 * d->vmax);
  for (int i = 0; i < d->ncomp; i++) {
    component_t &c = d->comp[i];
    c.stride = mcux * c.h * 8;
    c.rows = mcuy * c.v * 8;
    c.plane = static_cast<uint8_t *>(morvek_arena_alloc(arena, c.stride * c.rows));
    if (!c.plane) return -12;
    c.pred = 0;
  }
  bits_t b{p, end};
  int32_t coef[64];
  const size_t total = mcux * mcuy;
  int next_rst = 0;
  for (size_t m = 0; m < total; m++) {
    // Markers are expected between intervals, not before the first MCU or after the last. Their
    // number cycles through 0 to 7, and the DC predictors start again from 0.
    if (d->restart_interval && m > 0 && m % d->restart_interval == 0) {
      if (!b.restart(next_rst)) return MORVEK_ERR_JPEG_DATA;
      next_rst = (next_rst + 1) & 7;
      for (int i = 0; i < d->ncomp; i++) d->comp[i].pred = 0;
    }
    // Polled once per 1024 MCUs; an interrupt ends the decode with -4.
    if ((m & 1023) == 0 && morvek_intr_check()) return -4;
    const size_t mx = m % mcux, my = m / mcux;
    for (int i = 0; i < d->ncomp; i++) {
      component_t &c = d->comp[i];
      for (int by = 0; by < c.v; by++)
        for (int bx = 0; bx < c.h; bx++) {
          if (int rc = decode_block(d, b, c, coef)) return rc;
          size_t x0 = (mx * c.h + bx) * 8, y0 = (my * c.v + by) * 8;
          idct_block(coef, c.plane + y0 * c.stride + x0, c.stride);
        }
    }
  }
  return 0;
}

int output(decoder_t *d, morvek_arena_t *arena, uint8_t **pixels) {
  const uint32_t w = d->width, h = d->height;
  const int n = d->ncomp;
  auto *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(w) * h * n));
  if (!out) return -12;
  if (n == 1) {
    // Row by row, because the plane's stride includes MCU padding that the output must not have.
    for (uint32_t y = 0; y < h; y++) memcpy(out + static_cast<size_t>(y) * w, d->comp[0].plane + y * d->comp[0].stride, w);
    *pixels = out;
    return 0;
  }
  // Each chroma term is computed once per sample value, with 128 as neutral. Y 100, Cb 128, Cr 228
  // gives R 240.2, G 28.6 and B 100, stored as 240, 29 and 100.
  double cr_r[256], cb_g[256], cr_g[256], cb_b[256];
  for (int i = 0; i < 256; i++) {
    cr_r[i] = 1.402 * (i - 128);
    cb_g[i] = 0.344136 * (i - 128);
    cr_g[i] = 0.714136 * (i - 128);
    cb_b[i] = 1.772 * (i - 128);
  }
  auto lim = [](double v) -> uint8_t { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v + 0.5); };
  const component_t &Y = d->comp[0], &Cb = d->comp[1], &Cr = d->comp[2];
  // Column of each chroma plane per output x, clamped to the plane.
  auto *cbx = static_cast<uint32_t *>(morvek_arena_alloc(arena, sizeof(uint32_t) * w * 2));
  if (!cbx) return -12;
  uint32_t *crx = cbx + w;
  for (uint32_t x = 0; x < w; x++) {
    // Nearest-neighbour scaling: with h = 1 and hmax = 2, output columns 4 and 5 both read chroma
    // column 2.
    size_t a = static_cast<size_t>(x) * Cb.h / d->hmax, c = static_cast<size_t>(x) * Cr.h / d->hmax;
    cbx[x] = static_cast<uint32_t>(a < Cb.stride ? a : Cb.stride - 1);
    crx[x] = static_cast<uint32_t>(c < Cr.stride ? c : Cr.stride - 1);
  }
  for (uint32_t y = 0; y < h; y++) {
    size_t ya = static_cast<size_t>(y) * Cb.v / d->vmax, yc = static_cast<size_t>(y) * Cr.v / d->vmax;
    if (ya >= Cb.rows) ya = Cb.rows - 1;
    if (yc >= Cr.rows) yc = Cr.rows - 1;
    const uint8_t *yr = Y.plane + y * Y.stride, *br = Cb.plane + ya * Cb.stride, *rr = Cr.plane + yc * Cr.stride;
    uint8_t *o = out + static_cast<size_t>(y) * w * 3;
    for (uint32_t x = 0; x < w; x++, o += 3) {
      double yy = yr[x];
      int cb = br[cbx[x]], cr = rr[crx[x]];
      o[0] = lim(yy + cr_r[cr]);
      o[1] = lim(yy - cb_g[cb] - cr_g[cr]);
      o[2] = lim(yy + cb_b[cb]);
    }
  }
  *pixels = out;
  return 0;
}

}  // namespace

// Walks the segments until the first scan, decodes it and returns; anything after it is ignored.
// The results are stored only on success, though arena memory taken before a failure is not given
// back here.
int morvek_jpeg_decode(const char *path, morvek_arena_t *arena, uint32_t *width, uint32_t *height,
                       uint32_t *channels, uint8_t **pixels) {
  if (!path || !arena || !width || !height || !channels || !pixels) return -22;
  imgio::buffer_ptr file;
  size_t n = 0;
  if (int rc = imgio::read_file(path, MORVEK_ERR_JPEG_NOT_JPEG, &file, &n)) return rc;
  const uint8_t *b = file.get();
  if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return MORVEK_ERR_JPEG_NOT_JPEG;
  // The tables are large: kept off the stack.
  std::unique_ptr<decoder_t> d(new (std::nothrow) decoder_t());
  if (!d) return -12;
  size_t pos = 2;
  while (pos < n) {
    if (b[pos] != 0xFF) return MORVEK_ERR_JPEG_FORMAT;
    while (pos < n && b[pos] == 0xFF) pos++;
    if (pos >= n) break;
    uint8_t m = b[pos++];
    // These markers stand alone, with no length field to read.
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7)) continue;
    if (m == 0xD9) return MORVEK_ERR_JPEG_FORMAT;  // EOI before any scan
    if (n - pos < 2) return MORVEK_ERR_JPEG_FORMAT;
    size_t len = be16(b + pos);
    // The length counts its own two bytes, hence the minimum of 2.
    if (len < 2 || len > n - pos) return MORVEK_ERR_JPEG_FORMAT;
    const uint8_t *seg = b + pos + 2;
    const size_t seg_len = len - 2;
    // Moved past the segment before the switch, so that for a scan header pos is already at the
    // first entropy-coded byte.
    pos += len;
    int rc = 0;
    switch (m) {
      case 0xC0: rc = read_sof0(d.get(), seg, seg_len); break;
      case 0xC2: return MORVEK_ERR_JPEG_PROGRESSIVE;
      case 0xC4: rc = read_dht(d.get(), seg, seg_len); break;
      case 0xDB: rc = read_dqt(d.get(), seg, seg_len); break;
      case 0xDD:
        if (seg_len < 2) return MORVEK_ERR_JPEG_FORMAT;
        d->restart_interval = be16(seg);
        break;
      case 0xDA: {
        if (!d->have_frame || seg_len < 1) return MORVEK_ERR_JPEG_FORMAT;
        int ns = seg[0];
        if (ns == 0 || ns > d->ncomp || seg_len < 1 + 2 * static_cast<size_t>(ns) + 3) return MORVEK_ERR_JPEG_FORMAT;
        for (int i = 0; i < ns; i++) {
          int id = seg[1 + 2 * i], td = seg[2 + 2 * i] >> 4, ta = seg[2 + 2 * i] & 15;
          component_t *c = nullptr;
          for (int k = 0; k < d->ncomp; k++)
            if (d->comp[k].id == id) c = &d->comp[k];
          // The limits keep td and ta inside the two-entry table arrays.
          if (!c || td > 1 || ta > 1) return MORVEK_ERR_JPEG_FORMAT;
          c->td = td;
          c->ta = ta;
        }
        if (int s = decode_scan(d.get(), b + pos, b + n, arena)) return s;
        if (int s = output(d.get(), arena, pixels)) return s;
        *width = d->width;
        *height = d->height;
        *channels = static_cast<uint32_t>(d->ncomp);
        return 0;
      }
      // Application data, comments and unhandled markers are skipped. Another frame type skipped
      // here leaves have_frame unset, so its scan is refused unless an SOF0 was also read.
      default: break;
    }
    if (rc) return rc;
  }
  return MORVEK_ERR_JPEG_FORMAT;
}
