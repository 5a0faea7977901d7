// bzip2 decoder: markers, Huffman-coded move-to-front symbols, inverse
// Burrows-Wheeler transform and the initial run-length stage, block by block.
// Every read of the untrusted stream is bounds-checked; it never writes past
// the output it was given and never trusts a length it has not checked.
#include <stdlib.h>
#include <string.h>

#include <array>

#include "compress/bzip2.h"
#include "compress/bzip2_internal.h"

namespace {

constexpr uint64_t kBlockMarker = 0x314159265359ull;
constexpr uint64_t kEndMarker = 0x177245385090ull;
constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kMaxSelectors = 18001;
constexpr int kMaxCodeLen = 20;
constexpr int kLutBits = 10;
constexpr uint16_t kLutLong = 0;         // the code is longer than the lookup covers
constexpr uint16_t kLutBad = 0xFFFF;     // no symbol: invalid Huffman data

// Slicing by eight: s_crc_tables[k][b] is the CRC of byte b followed by k
// zero bytes, so eight input bytes cost eight independent lookups.
using crc_tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr crc_tables make_crc_tables() {
  crc_tables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}
constexpr crc_tables s_crc_tables = make_crc_tables();

// Decoding tables of one Huffman table: the canonical limit/base/permutation
// arrays, plus a lookup on the first kLutBits bits that agrees with them.
struct huff_table {
  int32_t limit[kMaxCodeLen + 2];
  int32_t base[kMaxCodeLen + 3];
  uint16_t perm[kMaxAlpha];
  int nperm;
  int minlen, maxlen;
  uint16_t lut[1 << kLutBits];  // (length << 9) | symbol, kLutLong or kLutBad
};

enum { PHASE_HEADER = 0, PHASE_BLOCKS = 1, PHASE_ENDED = 2 };

}  // namespace

struct morvek_bzip2_decoder_t {
  int level;              // block size digit of the current stream
  int phase;              // PHASE_*
  int ended;              // the last stream closed with a good end marker
  uint64_t carry_bits;    // bits kept between calls, left-aligned
  int carry_count;        // fewer than 8 after a block
  uint32_t stored_crc;
  uint32_t combined_crc;
  uint32_t block_limit;   // digit x 100000
  uint32_t orig_ptr;
  uint32_t block_len;
  int n_used;
  uint8_t used[256];
  uint8_t mtf[256];
  uint8_t selector_mtf[kMaxSelectors];
  uint8_t selector[kMaxSelectors];
  uint8_t lengths[kMaxGroups][kMaxAlpha];
  huff_table tables[kMaxGroups];
  uint32_t *tt;           // the index vector (low byte: the block's byte)
};

uint32_t morvek_bzip2_crc_update(uint32_t crc, const uint8_t *data, size_t len) {
  if (!data) return crc;
  const auto &t = s_crc_tables;
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const uint8_t *p = data + i;
    uint32_t a = crc ^ (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                        static_cast<uint32_t>(p[2]) << 8 | p[3]);
    crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; i < len; i++) crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
  return crc;
}

namespace {

// Most-significant-first bit reader over one call's input. Past the end it
// feeds zero bytes and counts them, so that a truncated stream is caught by
// overrun() at the next checkpoint instead of by a check on every bit.
struct bit_reader {
  const uint8_t *in;
  uint64_t len;
  uint64_t pos;
  uint64_t buf;   // next bits in the top positions
  int cnt;        // valid bits in buf (real and zero-fed)
  uint64_t fed;   // zero bytes fed past the end

  void refill() {
    if (cnt > 56) return;
    if (len - pos >= 8) {
      uint64_t v = 0;
      for (int i = 0; i < 8; i++) v = (v << 8) | in[pos + i];
      buf |= v >> cnt;
      int take = (64 - cnt) >> 3;
      pos += take;
      cnt += take * 8;
      return;
    }
    while (cnt <= 56) {
      uint64_t b = 0;
      if (pos < len)
        b = in[pos++];
      else
        fed++;
      buf |= b << (56 - cnt);
      cnt += 8;
    }
  }
  uint32_t peek(int n) {
    if (cnt < n) refill();
    return static_cast<uint32_t>(buf >> (64 - n));
  }
  void skip(int n) {
    buf <<= n;
    cnt -= n;
  }
  uint32_t get(int n) {  // n from 1 to 32
    uint32_t v = peek(n);
    skip(n);
    return v;
  }
  void skip_bits(int n) {  // n below 57
    peek(n);
    skip(n);
  }
  // Offset in bits of the next unread bit of the input.
  uint64_t consumed_bits() const { return pos * 8 + fed * 8 - static_cast<uint64_t>(cnt); }
  // True once bits beyond the real input have been consumed.
  bool overrun() const { return static_cast<int64_t>(cnt) < static_cast<int64_t>(fed) * 8; }
  // Real bits not yet consumed.
  uint64_t remaining() const { return static_cast<uint64_t>(cnt) - fed * 8 + (len - pos) * 8; }
};

// Where restored bytes go: a caller buffer, or a heap buffer that grows.
struct out_sink {
  uint8_t *buf;
  uint64_t cap;
  uint64_t len;
  bool grow;
  uint64_t max;   // with grow: the most the caller accepts (0: no limit)
};

// Makes room for `need` more bytes; 0 or the code to fail with.
int sink_reserve(out_sink &o, uint64_t need) {
  if (o.cap - o.len >= need) return 0;
  if (!o.grow) return MORVEK_CODEC_ENOBUFS;  // the caller's buffer is full: it may retry larger
  uint64_t want = o.len + need;
  if (want < o.len) return MORVEK_CODEC_ENOMEM;
  if (o.max && want > o.max) return MORVEK_ERR_CODEC_LIMIT;
  uint64_t cap = o.cap ? o.cap : 65536;
  while (cap < want) {
    if (cap > UINT64_MAX / 2) return MORVEK_CODEC_ENOMEM;
    cap *= 2;
  }
  if (o.max && cap > o.max) cap = o.max;
  if (cap > SIZE_MAX) return MORVEK_CODEC_ENOMEM;
  void *p = realloc(o.buf, static_cast<size_t>(cap));
  if (!p) return MORVEK_CODEC_ENOMEM;
  o.buf = static_cast<uint8_t *>(p);
  o.cap = cap;
  return 0;
}

void build_table(huff_table &t, const uint8_t *len, int alpha) {
  int minlen = 32, maxlen = 0;
  for (int i = 0; i < alpha; i++) {
    if (len[i] > maxlen) maxlen = len[i];
    if (len[i] < minlen) minlen = len[i];
  }
  int pp = 0;
  for (int l = minlen; l <= maxlen; l++)
    for (int s = 0; s < alpha; s++)
      if (len[s] == l) t.perm[pp++] = static_cast<uint16_t>(s);
  t.nperm = pp;
  memset(t.base, 0, sizeof t.base);
  memset(t.limit, 0, sizeof t.limit);
  for (int s = 0; s < alpha; s++) t.base[len[s] + 1]++;
  for (int i = 1; i < kMaxCodeLen + 3; i++) t.base[i] += t.base[i - 1];
  int32_t vec = 0;
  for (int l = minlen; l <= maxlen; l++) {
    vec += t.base[l + 1] - t.base[l];
    t.limit[l] = vec - 1;
    vec <<= 1;
  }
  for (int l = minlen + 1; l <= maxlen; l++) t.base[l] = ((t.limit[l - 1] + 1) << 1) - t.base[l];
  t.minlen = minlen;
  t.maxlen = maxlen;

  for (uint32_t v = 0; v < (1u << kLutBits); v++) {
    uint16_t e = maxlen > kLutBits ? kLutLong : kLutBad;
    for (int l = minlen; l <= maxlen && l <= kLutBits; l++) {
      int32_t code = static_cast<int32_t>(v >> (kLutBits - l));
      if (code <= t.limit[l]) {
        int32_t idx = code - t.base[l];
        e = (idx < 0 || idx >= t.nperm) ? kLutBad : static_cast<uint16_t>((l << 9) | t.perm[idx]);
        break;
      }
    }
    t.lut[v] = e;
  }
}

// One symbol; -1 for invalid Huffman data.
inline int decode_symbol(bit_reader &br, const huff_table &t) {
  if (br.cnt < kMaxCodeLen) br.refill();
  uint16_t e = t.lut[br.buf >> (64 - kLutBits)];
  if (e != kLutLong && e != kLutBad) {
    br.skip(e >> 9);
    return e & 0x1FF;
  }
  if (e == kLutBad) return -1;
  for (int l = kLutBits + 1; l <= t.maxlen; l++) {
    int32_t code = static_cast<int32_t>(br.buf >> (64 - l));
    if (code <= t.limit[l]) {
      int32_t idx = code - t.base[l];
      if (idx < 0 || idx >= t.nperm) return -1;
      br.skip(l);
      return t.perm[idx];
    }
  }
  return -1;
}

// Everything after the block marker: tables, symbols, inverse transform,
// the run-length stage and the block CRC.
int decode_block(morvek_bzip2_decoder_t *d, bit_reader &br, out_sink &out) {
  d->stored_crc = br.get(32);
  if (br.get(1)) return MORVEK_ERR_BZIP2_DATA;  // randomised blocks are not supported
  d->orig_ptr = br.get(24);

  // Symbol map: which byte values occur.
  uint32_t ranges = br.get(16);
  d->n_used = 0;
  for (int i = 0; i < 16; i++) {
    if (!(ranges & (0x8000u >> i))) continue;
    uint32_t m = br.get(16);
    for (int j = 0; j < 16; j++)
      if (m & (0x8000u >> j)) d->used[d->n_used++] = static_cast<uint8_t>(i * 16 + j);
  }
  if (br.overrun()) return MORVEK_ERR_BZIP2_DATA;
  if (d->n_used == 0) return MORVEK_ERR_BZIP2_DATA;
  const int alpha = d->n_used + 2;

  const int groups = static_cast<int>(br.get(3));
  if (groups < 2 || groups > kMaxGroups) return MORVEK_ERR_BZIP2_HUFFMAN;
  const int nsel = static_cast<int>(br.get(15));
  if (nsel < 1 || nsel > kMaxSelectors) return MORVEK_ERR_BZIP2_HUFFMAN;
  for (int i = 0; i < nsel; i++) {
    int j = 0;
    while (br.get(1)) {
      if (++j >= groups) return MORVEK_ERR_BZIP2_HUFFMAN;
    }
    d->selector_mtf[i] = static_cast<uint8_t>(j);
  }
  {
    uint8_t pos[kMaxGroups];
    for (int i = 0; i < groups; i++) pos[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < nsel; i++) {
      int j = d->selector_mtf[i];
      uint8_t v = pos[j];
      for (; j > 0; j--) pos[j] = pos[j - 1];
      pos[0] = v;
      d->selector[i] = v;
    }
  }
  for (int t = 0; t < groups; t++) {
    int curr = static_cast<int>(br.get(5));
    for (int s = 0; s < alpha; s++) {
      for (;;) {
        if (curr < 1 || curr > kMaxCodeLen) return MORVEK_ERR_BZIP2_HUFFMAN;
        if (!br.get(1)) break;
        curr += br.get(1) ? -1 : 1;
      }
      d->lengths[t][s] = static_cast<uint8_t>(curr);
    }
    if (br.overrun()) return MORVEK_ERR_BZIP2_HUFFMAN;
  }
  if (br.overrun()) return MORVEK_ERR_BZIP2_HUFFMAN;
  for (int t = 0; t < groups; t++) build_table(d->tables[t], d->lengths[t], alpha);

  // Symbols: move-to-front indexes and RUNA/RUNB zero runs.
  const int eob = d->n_used + 1;
  const uint32_t limit = d->block_limit;
  uint32_t *tt = d->tt;
  uint32_t counts[256] = {0};
  uint8_t *mtf = d->mtf;
  for (int i = 0; i < d->n_used; i++) mtf[i] = d->used[i];
  uint32_t nblock = 0;
  uint64_t run = 0, run_weight = 1;
  int group_left = 0, sel = 0;
  const huff_table *tab = nullptr;
  for (;;) {
    if (group_left == 0) {
      if (br.overrun()) return MORVEK_ERR_BZIP2_DATA;
      if (sel >= nsel) return MORVEK_ERR_BZIP2_HUFFMAN;
      tab = &d->tables[d->selector[sel++]];
      group_left = 50;
    }
    group_left--;
    int sym = decode_symbol(br, *tab);
    if (sym < 0) return br.overrun() ? MORVEK_ERR_BZIP2_DATA : MORVEK_ERR_BZIP2_HUFFMAN;
    if (sym <= 1) {
      run += run_weight << sym;
      run_weight <<= 1;
      if (run > limit) return MORVEK_ERR_BZIP2_DATA;
      continue;
    }
    if (run) {
      if (run > limit - nblock) return MORVEK_ERR_BZIP2_DATA;
      uint8_t b = mtf[0];
      counts[b] += static_cast<uint32_t>(run);
      for (uint64_t k = 0; k < run; k++) tt[nblock++] = b;
      run = 0;
      run_weight = 1;
    }
    if (sym == eob) break;
    if (nblock >= limit) return MORVEK_ERR_BZIP2_DATA;
    int idx = sym - 1;
    uint8_t b = mtf[idx];
    memmove(mtf + 1, mtf, static_cast<size_t>(idx));
    mtf[0] = b;
    counts[b]++;
    tt[nblock++] = b;
  }
  if (br.overrun()) return MORVEK_ERR_BZIP2_DATA;
  d->block_len = nblock;
  if (nblock == 0 || d->orig_ptr >= nblock) return MORVEK_ERR_BZIP2_BWT;

  // Inverse transform: link every position to the next one in text order.
  uint32_t cf[256];
  uint32_t sum = 0;
  for (int i = 0; i < 256; i++) {
    cf[i] = sum;
    sum += counts[i];
  }
  for (uint32_t i = 0; i < nblock; i++) {
    uint32_t b = tt[i] & 0xFF;
    tt[cf[b]++] |= i << 8;
  }

  // Follow the links, undoing the run-length stage on the way.
  const uint64_t start = out.len;
  int rc = 0;
  if (out.grow && !out.max) {  // an exact caller buffer or cap must not fail early
    rc = sink_reserve(out, nblock);
    if (rc) return rc;
  }
  uint8_t *o = out.buf + out.len;
  uint8_t *oend = out.buf + out.cap;
  uint32_t pos = tt[d->orig_ptr] >> 8;
  int prev = -1, same = 0;
  for (uint32_t k = 0; k < nblock; k++) {
    uint32_t e = tt[pos];
    uint32_t ch = e & 0xFF;
    pos = e >> 8;
    if (same == 4) {
      if (static_cast<uint64_t>(oend - o) < ch) {
        out.len = static_cast<uint64_t>(o - out.buf);
        rc = sink_reserve(out, ch + (nblock - k));
        if (rc) return rc;
        o = out.buf + out.len;
        oend = out.buf + out.cap;
      }
      memset(o, prev, ch);
      o += ch;
      same = 0;
      continue;
    }
    if (o == oend) {
      out.len = static_cast<uint64_t>(o - out.buf);
      rc = sink_reserve(out, nblock - k);
      if (rc) return rc;
      o = out.buf + out.len;
      oend = out.buf + out.cap;
    }
    *o++ = static_cast<uint8_t>(ch);
    if (static_cast<int>(ch) == prev) {
      same++;
    } else {
      prev = static_cast<int>(ch);
      same = 1;
    }
  }
  out.len = static_cast<uint64_t>(o - out.buf);

  uint32_t crc = ~morvek_bzip2_crc_update(0xFFFFFFFFu, out.buf + start, static_cast<size_t>(out.len - start));
  if (crc != d->stored_crc) return MORVEK_ERR_BZIP2_CRC;
  d->combined_crc = ((d->combined_crc << 1) | (d->combined_crc >> 31)) ^ crc;
  return 0;
}

void keep_bits(morvek_bzip2_decoder_t *d, bit_reader &br) {
  uint64_t n = br.remaining();  // fewer than 8 here, all inside buf
  d->carry_count = static_cast<int>(n);
  d->carry_bits = n ? br.buf & (~0ull << (64 - n)) : 0;
}

int decode_impl(morvek_bzip2_decoder_t *d, const uint8_t *in, uint64_t in_len, out_sink &out) {
  bit_reader br{in, in_len, 0, d->carry_bits, d->carry_count, 0};
  d->carry_bits = 0;
  d->carry_count = 0;
  if (d->phase == PHASE_HEADER && in_len < 4) return MORVEK_ERR_BZIP2_DATA;
  for (;;) {
    if (d->phase != PHASE_BLOCKS) {
      // A stream header, at a byte boundary: the first, or one that follows
      // an end-of-stream marker in a concatenated file.
      const bool first = d->phase == PHASE_HEADER;
      uint64_t left = br.remaining();
      if (!first && left == 0) return 0;
      if (left < 32) return MORVEK_ERR_BZIP2_DATA;
      uint32_t magic = br.get(24);
      uint32_t digit = br.get(8);
      if (magic != 0x425A68u) return first ? MORVEK_ERR_BZIP2_MAGIC : MORVEK_ERR_BZIP2_DATA;
      if (digit < '1' || digit > '9') return first ? MORVEK_ERR_BZIP2_BLOCKSIZE : MORVEK_ERR_BZIP2_DATA;
      d->level = static_cast<int>(digit - '0');
      d->block_limit = static_cast<uint32_t>(d->level) * 100000u;
      d->combined_crc = 0;
      d->phase = PHASE_BLOCKS;
      d->ended = 0;
      if (br.remaining() == 0) return 0;
      continue;
    }
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    uint64_t left = br.remaining();
    if (left < 8) {
      keep_bits(d, br);
      return 0;
    }
    if (left < 48) return MORVEK_ERR_BZIP2_DATA;
    uint64_t marker = static_cast<uint64_t>(br.get(24)) << 24;
    marker |= br.get(24);
    if (marker == kEndMarker) {
      if (br.remaining() < 32) return MORVEK_ERR_BZIP2_DATA;
      uint32_t crc = br.get(32);
      if (crc != d->combined_crc) return MORVEK_ERR_BZIP2_CRC;
      d->phase = PHASE_ENDED;
      d->ended = 1;
      br.skip(br.cnt & 7);  // the padding up to the byte boundary
      continue;
    }
    if (marker != kBlockMarker) return MORVEK_ERR_BZIP2_DATA;
    int rc = decode_block(d, br, out);
    if (rc) return rc;
  }
}

}  // namespace

int morvek_bzip2_decode_block_at(morvek_bzip2_decoder_t *d, const uint8_t *in, uint64_t in_len, uint64_t bit,
                                 uint32_t block_limit, morvek_bzip2_block_out_t *out) {
  if (!d || !in || !out) return MORVEK_CODEC_EINVAL;
  *out = morvek_bzip2_block_out_t{nullptr, 0, 0, 0, 0};
  if (bit / 8 >= in_len) {
    out->overrun = 1;
    return MORVEK_ERR_BZIP2_DATA;
  }
  bit_reader br{in, in_len, bit / 8, 0, 0, 0};
  if (bit % 8) br.skip_bits(static_cast<int>(bit % 8));
  d->block_limit = block_limit;
  out_sink sink{nullptr, 0, 0, true, 0};
  uint64_t marker = static_cast<uint64_t>(br.get(24)) << 24;
  marker |= br.get(24);
  int rc = marker == kBlockMarker ? decode_block(d, br, sink) : MORVEK_ERR_BZIP2_DATA;
  out->overrun = br.overrun() ? 1 : 0;
  if (rc) {
    free(sink.buf);
    return rc;
  }
  out->data = sink.buf;
  out->len = sink.len;
  out->crc = d->stored_crc;
  out->end_bit = br.consumed_bits();
  return 0;
}

int morvek_bzip2_decoder_new(morvek_arena_t *arena, morvek_bzip2_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_bzip2_decoder_t *>(morvek_arena_calloc(arena, sizeof(morvek_bzip2_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->tt = static_cast<uint32_t *>(morvek_arena_alloc(arena, sizeof(uint32_t) * MORVEK_BZIP2_MAX_BLOCK));
  if (!d->tt) return MORVEK_CODEC_ENOMEM;
  morvek_bzip2_decoder_reset(d);
  *decoder = d;
  return 0;
}

void morvek_bzip2_decoder_reset(morvek_bzip2_decoder_t *d) {
  if (!d) return;
  d->level = 9;
  d->block_limit = 900000;
  d->phase = PHASE_HEADER;
  d->ended = 0;
  d->carry_bits = 0;
  d->carry_count = 0;
  d->combined_crc = 0;
  d->stored_crc = 0;
}

void morvek_bzip2_decoder_free(morvek_bzip2_decoder_t *) {}

int morvek_bzip2_decoder_ended(const morvek_bzip2_decoder_t *d) { return d && d->ended ? 1 : 0; }

int morvek_bzip2_decode(morvek_bzip2_decoder_t *d, const uint8_t *in, uint64_t in_len, uint8_t *out,
                        uint64_t out_cap, uint64_t *out_len) {
  if (!d || !in || !out || !out_len) return MORVEK_CODEC_EINVAL;
  *out_len = 0;
  out_sink sink{out, out_cap, 0, false, 0};
  int rc = decode_impl(d, in, in_len, sink);
  if (rc == 0) *out_len = sink.len;
  return rc;
}

int morvek_bzip2_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                   uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  // The decoder's 4.5 MB of state is temporary: keep it out of the caller's arena.
  morvek_arena_ptr work(morvek_arena_new(1 << 20));
  if (!work) return MORVEK_CODEC_ENOMEM;
  morvek_bzip2_decoder_t *d = nullptr;
  int rc = morvek_bzip2_decoder_new(work.get(), &d);
  if (rc) return rc;
  // First guess only; the buffer doubles whenever a block does not fit.
  uint64_t first = in_len < (UINT64_MAX / 4) ? in_len * 4 : in_len;
  if (first < (1u << 20)) first = 1u << 20;
  if (first > (1ull << 30)) first = 1ull << 30;
  if (max_out && first > max_out) first = max_out;
  out_sink sink{nullptr, 0, 0, true, max_out};
  rc = sink_reserve(sink, first);
  if (rc == 0) rc = decode_impl(d, in, in_len, sink);
  if (rc == 0 && !d->ended) rc = MORVEK_ERR_BZIP2_DATA;  // cut at the header or a block boundary
  if (rc == 0) {
    uint8_t *dst = static_cast<uint8_t *>(morvek_arena_alloc(arena, sink.len ? sink.len : 1));
    if (!dst) {
      rc = MORVEK_CODEC_ENOMEM;
    } else {
      if (sink.len) memcpy(dst, sink.buf, sink.len);
      *out = dst;
      *out_len = sink.len;
    }
  }
  free(sink.buf);
  return rc;
}

int morvek_bzip2_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                            uint64_t *out_len) {
  return morvek_bzip2_uncompress_capped(in, in_len, arena, out, out_len, 0);
}
