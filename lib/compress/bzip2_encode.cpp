// bzip2 encoder: initial run-length stage, rotation sort, move-to-front with
// zero runs, and 2 to 6 Huffman tables chosen per group of 50 symbols.
// The output is a pure function of the input and level (the entropy estimator
// measures its length), and it never writes past the room it was given.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "compress/bzip2.h"
#include "compress/bzip2_internal.h"

namespace {

constexpr int kMaxGroups = 6;
constexpr int kMaxAlpha = 258;
constexpr int kGroupSize = 50;
constexpr int kIterations = 4;
constexpr int kMaxCodeLen = 17;

// ---- Rotation sort ------------------------------------------------------------
//
// The rotations of a block are ordered through a suffix array: the block is
// reduced to its primitive root u (block = u^k), u is turned to its least
// rotation L (a Lyndon word), and the rotations of a Lyndon word sort exactly
// as its suffixes do when a proper prefix counts as smaller. Equal rotations
// of a periodic block then follow in index order. Induced sorting (SA-IS)
// keeps the suffix sort linear on every input, repetitive ones included.

// Symbols carry their suffix type in bit 0 (1: S-type, smaller than the
// suffix after it) above which sits the character, so that one read gives
// both: the induced passes are bound by cache misses.

// Sets the type bits of s[0 .. n), whose characters already sit above bit 0.
template <typename T>
void mark_types(T *s, int32_t n) {
  s[n - 1] |= 1;
  for (int32_t i = n - 2; i >= 0; i--) {
    T c = s[i] >> 1, next = s[i + 1] >> 1;
    if (c < next || (c == next && (s[i + 1] & 1))) s[i] |= 1;
  }
}

template <typename T>
inline bool is_lms(const T *s, int32_t i) {
  return i > 0 && (s[i] & 1) && !(s[i - 1] & 1);
}

template <typename T>
void induce(const T *s, int32_t *sa, int32_t n, const int32_t *cnt, int32_t *bkt, int32_t k) {
  int32_t sum = 0;
  for (int32_t c = 0; c < k; c++) {
    bkt[c] = sum;
    sum += cnt[c];
  }
  for (int32_t i = 0; i < n; i++) {
    int32_t j = sa[i] - 1;
    if (j < 0) continue;
    T v = s[j];
    if (!(v & 1)) sa[bkt[v >> 1]++] = j;
  }
  sum = 0;
  for (int32_t c = 0; c < k; c++) bkt[c] = (sum += cnt[c]);
  for (int32_t i = n - 1; i >= 0; i--) {
    int32_t j = sa[i] - 1;
    if (j < 0) continue;
    T v = s[j];
    if (v & 1) sa[--bkt[v >> 1]] = j;
  }
}

// Suffix array of s[0 .. n) over characters 0 .. k - 1, each stored as
// (character << 1 | type); s[n - 1] is a unique smallest sentinel. The
// reduced string of the recursion is built in the upper part of sa.
template <typename T>
void sais(const T *s, int32_t *sa, int32_t n, int32_t k) {
  std::vector<int32_t> cnt_v(static_cast<size_t>(k), 0), bkt_v(static_cast<size_t>(k));
  int32_t *cnt = cnt_v.data(), *bkt = bkt_v.data();
  for (int32_t i = 0; i < n; i++) cnt[s[i] >> 1]++;
  auto bucket_ends = [&] {
    int32_t sum = 0;
    for (int32_t c = 0; c < k; c++) bkt[c] = (sum += cnt[c]);
  };

  // Sort the LMS substrings.
  bucket_ends();
  std::fill(sa, sa + n, -1);
  for (int32_t i = 1; i < n; i++)
    if (is_lms(s, i)) sa[--bkt[s[i] >> 1]] = i;
  induce(s, sa, n, cnt, bkt, k);

  // Name them; equal substrings (characters and types) share a name.
  int32_t n1 = 0;
  for (int32_t i = 0; i < n; i++)
    if (is_lms(s, sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, -1);
  int32_t names = 0, prev = -1;
  for (int32_t i = 0; i < n1; i++) {
    int32_t pos = sa[i];
    bool diff = false;
    for (int32_t d = 0; d < n; d++) {
      if (prev == -1 || s[pos + d] != s[prev + d]) {
        diff = true;
        break;
      }
      if (d > 0 && (is_lms(s, pos + d) || is_lms(s, prev + d))) break;
    }
    if (diff) {
      names++;
      prev = pos;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= n1; i--)
    if (sa[i] >= 0) sa[j--] = sa[i];

  // Sort the reduced string, recursively when names repeat.
  int32_t *s1 = sa + n - n1;
  if (names < n1) {
    for (int32_t i = 0; i < n1; i++) s1[i] <<= 1;
    mark_types(s1, n1);
    sais<int32_t>(s1, sa, n1, names);
  } else {
    for (int32_t i = 0; i < n1; i++) sa[s1[i]] = i;
  }

  // Induce the full order from the sorted LMS suffixes.
  bucket_ends();
  for (int32_t i = 1, j = 0; i < n; i++)
    if (is_lms(s, i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; i++) sa[i] = s1[sa[i]];
  std::fill(sa + n1, sa + n, -1);
  for (int32_t i = n1 - 1; i >= 0; i--) {
    int32_t j = sa[i];
    sa[i] = -1;
    sa[--bkt[s[j] >> 1]] = j;
  }
  induce(s, sa, n, cnt, bkt, k);
}

// Start of the least rotation of a primitive string.
uint32_t least_rotation(const uint8_t *s, uint32_t n) {
  uint32_t i = 0, j = 1, k = 0;
  while (i < n && j < n && k < n) {
    uint32_t x = i + k, y = j + k;
    uint8_t a = s[x >= n ? x - n : x], b = s[y >= n ? y - n : y];
    if (a == b) {
      k++;
      continue;
    }
    if (a > b)
      i += k + 1;
    else
      j += k + 1;
    if (i == j) j++;
    k = 0;
  }
  return std::min(i, j);
}

int sort_rotations(const uint8_t *block, uint32_t n, uint32_t *order) {
  if (n == 0) return 0;
  // Smallest period that divides n (prefix function, kept in `order`).
  order[0] = 0;
  for (uint32_t i = 1; i < n; i++) {
    uint32_t k = order[i - 1];
    while (k > 0 && block[i] != block[k]) k = order[k - 1];
    if (block[i] == block[k]) k++;
    order[i] = k;
  }
  uint32_t p = n - order[n - 1];
  if (n % p != 0) p = n;
  const uint32_t reps = n / p;
  if (p == 1) {
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    return 0;
  }
  uint32_t r = least_rotation(block, p);
  std::vector<uint16_t> text(static_cast<size_t>(p) + 1);
  for (uint32_t i = r; i < p; i++) text[i - r] = static_cast<uint16_t>((block[i] + 1) << 1);
  for (uint32_t i = 0; i < r; i++) text[p - r + i] = static_cast<uint16_t>((block[i] + 1) << 1);
  text[p] = 0;
  mark_types(text.data(), static_cast<int32_t>(p + 1));
  std::vector<int32_t> sa(static_cast<size_t>(p) + 1);
  sais<uint16_t>(text.data(), sa.data(), static_cast<int32_t>(p + 1), 257);
  uint32_t w = 0;
  for (uint32_t i = 1; i <= p; i++) {
    uint32_t a = static_cast<uint32_t>(sa[i]) + r;
    if (a >= p) a -= p;
    for (uint32_t m = 0; m < reps; m++) order[w++] = a + m * p;
  }
  return 0;
}

// ---- Initial run-length stage -------------------------------------------------

// Takes the longest prefix of in[0 .. len) whose run-length form fits in `cap`
// bytes and writes that form to dst (when not NULL). Runs of 4 to 255 equal
// bytes become four bytes and a count; longer runs are split at 255.
uint64_t rle_take(const uint8_t *in, uint64_t len, uint32_t cap, uint8_t *dst, uint32_t *rle_len) {
  uint64_t i = 0;
  uint32_t w = 0;
  while (i < len) {
    const uint8_t c = in[i];
    uint32_t k = 1;
    while (k < 255 && i + k < len && in[i + k] == c) k++;
    const uint32_t cost = k < 4 ? k : 5;
    if (cost > cap - w) {
      uint32_t part = std::min(cap - w, 3u);  // the start of the run still fits
      if (dst) memset(dst + w, c, part);
      w += part;
      i += part;
      break;
    }
    if (dst) {
      memset(dst + w, c, std::min(k, 4u));
      if (k >= 4) dst[w + 4] = static_cast<uint8_t>(k - 4);
    }
    w += cost;
    i += k;
  }
  *rle_len = w;
  return i;
}

// ---- Bits -----------------------------------------------------------------------

struct bit_writer {
  uint8_t *out;
  uint64_t cap;
  uint64_t pos;
  uint64_t acc;
  int n;
  bool full;

  void put(int nbits, uint32_t v) {
    acc = (acc << nbits) | v;
    n += nbits;
    while (n >= 8) {
      n -= 8;
      if (pos < cap)
        out[pos++] = static_cast<uint8_t>(acc >> n);
      else
        full = true;
    }
  }
  void put48(uint64_t v) {
    put(24, static_cast<uint32_t>(v >> 24));
    put(24, static_cast<uint32_t>(v & 0xFFFFFF));
  }
  void flush() {
    if (n > 0) put(8 - n, 0);
  }
};

// ---- Huffman code lengths ---------------------------------------------------------

// Heap-based code construction on weights count x 256 with the subtree depth
// in the low 8 bits; while a code is longer than max_len, the weights are
// halved (rounding up) and the code is built again.
void make_code_lengths(uint8_t *len, const int32_t *freq, int alpha, int max_len) {
  int32_t heap[kMaxAlpha + 2];
  int32_t weight[kMaxAlpha * 2];
  int32_t parent[kMaxAlpha * 2];
  for (int i = 0; i < alpha; i++) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;

  auto upheap = [&](int z) {
    int32_t tmp = heap[z];
    while (weight[tmp] < weight[heap[z >> 1]]) {
      heap[z] = heap[z >> 1];
      z >>= 1;
    }
    heap[z] = tmp;
  };
  for (;;) {
    int nodes = alpha, nheap = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    auto downheap = [&](int z) {
      int32_t tmp = heap[z];
      for (;;) {
        int y = z << 1;
        if (y > nheap) break;
        if (y < nheap && weight[heap[y + 1]] < weight[heap[y]]) y++;
        if (weight[tmp] < weight[heap[y]]) break;
        heap[z] = heap[y];
        z = y;
      }
      heap[z] = tmp;
    };
    for (int i = 1; i <= alpha; i++) {
      parent[i] = -1;
      heap[++nheap] = i;
      upheap(nheap);
    }
    while (nheap > 1) {
      int32_t n1 = heap[1];
      heap[1] = heap[nheap--];
      downheap(1);
      int32_t n2 = heap[1];
      heap[1] = heap[nheap--];
      downheap(1);
      nodes++;
      parent[n1] = parent[n2] = nodes;
      int32_t d1 = weight[n1] & 0xFF, d2 = weight[n2] & 0xFF;
      weight[nodes] = static_cast<int32_t>(((weight[n1] & 0xFFFFFF00) + (weight[n2] & 0xFFFFFF00)) |
                                           (1 + std::max(d1, d2)));
      parent[nodes] = -1;
      heap[++nheap] = nodes;
      upheap(nheap);
    }
    bool too_long = false;
    for (int i = 1; i <= alpha; i++) {
      int j = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) j++;
      len[i - 1] = static_cast<uint8_t>(j);
      if (j > max_len) too_long = true;
    }
    if (!too_long) break;
    for (int i = 1; i <= alpha; i++) weight[i] = (1 + ((weight[i] >> 8) / 2)) << 8;
  }
}

}  // namespace

// ---- Encoder state ------------------------------------------------------------------

struct morvek_bzip2_encoder_t {
  int level;
  uint32_t block_size;
  uint32_t block_crc;
  bit_writer bw;
};

namespace {

// Encodes one run-length-encoded block of n bytes (1 <= n <= block size)
// whose input CRC is `crc`, continuing the encoder's bit writer.
int encode_rle_block(morvek_bzip2_encoder_t *e, morvek_arena_t *arena, const uint8_t *block, uint32_t n,
                     uint32_t crc) {
  bit_writer &bw = e->bw;
  if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
  auto *order = static_cast<uint32_t *>(morvek_arena_alloc(arena, sizeof(uint32_t) * n));
  auto *mtfv = static_cast<uint16_t *>(morvek_arena_alloc(arena, sizeof(uint16_t) * (n + 1)));
  if (!order || !mtfv) return MORVEK_CODEC_ENOMEM;
  int rc = morvek_bzip2_sort_rotations(block, n, order);
  if (rc) return rc;

  // Byte values in use and their move-to-front numbering.
  bool in_use[256] = {false};
  for (uint32_t i = 0; i < n; i++) in_use[block[i]] = true;
  uint8_t to_seq[256];
  int n_used = 0;
  for (int i = 0; i < 256; i++)
    if (in_use[i]) to_seq[i] = static_cast<uint8_t>(n_used++);
  const int alpha = n_used + 2;
  const int eob = n_used + 1;

  // Move-to-front over the transformed block, zero runs as RUNA/RUNB.
  int32_t freq[kMaxAlpha] = {0};
  uint8_t list[256];
  for (int i = 0; i < n_used; i++) list[i] = static_cast<uint8_t>(i);
  uint32_t nmtf = 0, zrun = 0, orig_ptr = 0;
  auto flush_run = [&] {
    if (zrun == 0) return;
    zrun--;
    for (;;) {
      uint16_t sym = (zrun & 1) ? 1 : 0;
      mtfv[nmtf++] = sym;
      freq[sym]++;
      if (zrun < 2) break;
      zrun = (zrun - 2) / 2;
    }
    zrun = 0;
  };
  for (uint32_t i = 0; i < n; i++) {
    uint32_t idx = order[i];
    if (idx == 0) orig_ptr = i;
    uint8_t v = to_seq[block[idx == 0 ? n - 1 : idx - 1]];
    if (list[0] == v) {
      zrun++;
      continue;
    }
    flush_run();
    int j = static_cast<int>(static_cast<const uint8_t *>(memchr(list + 1, v, n_used - 1)) - list);
    memmove(list + 1, list, static_cast<size_t>(j));
    list[0] = v;
    mtfv[nmtf++] = static_cast<uint16_t>(j + 1);
    freq[j + 1]++;
  }
  flush_run();
  mtfv[nmtf++] = static_cast<uint16_t>(eob);
  freq[eob]++;
  if (nmtf == 0) return MORVEK_ERR_BZIP2_DATA;

  // Block header and symbol map.
  bw.put48(0x314159265359ull);
  bw.put(32, crc);
  bw.put(1, 0);
  bw.put(24, orig_ptr);
  uint32_t ranges = 0;
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++)
      if (in_use[i * 16 + j]) ranges |= 0x8000u >> i;
  bw.put(16, ranges);
  for (int i = 0; i < 16; i++) {
    if (!(ranges & (0x8000u >> i))) continue;
    uint32_t m = 0;
    for (int j = 0; j < 16; j++)
      if (in_use[i * 16 + j]) m |= 0x8000u >> j;
    bw.put(16, m);
  }

  // Tables: initial lengths from frequency ranges, then refinement passes.
  const int groups = nmtf < 200 ? 2 : nmtf < 600 ? 3 : nmtf < 1200 ? 4 : nmtf < 2400 ? 5 : 6;
  uint8_t len[kMaxGroups][kMaxAlpha];
  {
    int parts = groups;
    int32_t rem = static_cast<int32_t>(nmtf);
    int gs = 0;
    while (parts > 0) {
      int32_t target = rem / parts;
      int ge = gs - 1;
      int32_t got = 0;
      while (got < target && ge < alpha - 1) got += freq[++ge];
      if (ge > gs && parts != groups && parts != 1 && ((groups - parts) % 2 == 1)) got -= freq[ge--];
      for (int v = 0; v < alpha; v++) len[parts - 1][v] = (v >= gs && v <= ge) ? 0 : 15;
      parts--;
      gs = ge + 1;
      rem -= got;
    }
  }
  const uint32_t nsel = (nmtf + kGroupSize - 1) / kGroupSize;
  auto *selector = static_cast<uint8_t *>(morvek_arena_alloc(arena, nsel));
  if (!selector) return MORVEK_CODEC_ENOMEM;
  for (int iter = 0; iter < kIterations; iter++) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    int32_t rfreq[kMaxGroups][kMaxAlpha];
    memset(rfreq, 0, sizeof rfreq);
    uint64_t packed[2][kMaxAlpha];
    for (int v = 0; v < alpha; v++) {
      packed[0][v] = packed[1][v] = 0;
      for (int t = 0; t < groups; t++) packed[t / 4][v] |= static_cast<uint64_t>(len[t][v]) << (16 * (t & 3));
    }
    uint32_t s = 0;
    for (uint32_t gs = 0; gs < nmtf; gs += kGroupSize) {
      uint32_t ge = std::min(gs + kGroupSize, nmtf);
      // Group costs, four tables to a 64-bit word (a cost stays below 2^16).
      uint64_t lo = 0, hi = 0;
      for (uint32_t i = gs; i < ge; i++) {
        lo += packed[0][mtfv[i]];
        hi += packed[1][mtfv[i]];
      }
      int cost[kMaxGroups];
      for (int t = 0; t < groups; t++) cost[t] = static_cast<int>(((t < 4 ? lo : hi) >> (16 * (t & 3))) & 0xFFFF);
      int bt = 0;
      for (int t = 1; t < groups; t++)
        if (cost[t] < cost[bt]) bt = t;
      selector[s++] = static_cast<uint8_t>(bt);
      for (uint32_t i = gs; i < ge; i++) rfreq[bt][mtfv[i]]++;
    }
    for (int t = 0; t < groups; t++) make_code_lengths(len[t], rfreq[t], alpha, kMaxCodeLen);
  }

  // Canonical codes.
  uint32_t code[kMaxGroups][kMaxAlpha];
  for (int t = 0; t < groups; t++) {
    int minl = 32, maxl = 0;
    for (int v = 0; v < alpha; v++) {
      minl = std::min<int>(minl, len[t][v]);
      maxl = std::max<int>(maxl, len[t][v]);
    }
    uint32_t vec = 0;
    for (int l = minl; l <= maxl; l++) {
      for (int v = 0; v < alpha; v++)
        if (len[t][v] == l) code[t][v] = vec++;
      vec <<= 1;
    }
  }

  bw.put(3, static_cast<uint32_t>(groups));
  bw.put(15, nsel);
  {
    uint8_t pos[kMaxGroups];
    for (int i = 0; i < groups; i++) pos[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < nsel; i++) {
      int j = 0;
      while (pos[j] != selector[i]) j++;
      memmove(pos + 1, pos, static_cast<size_t>(j));
      pos[0] = selector[i];
      for (int k = 0; k < j; k++) bw.put(1, 1);
      bw.put(1, 0);
    }
  }
  for (int t = 0; t < groups; t++) {
    int curr = len[t][0];
    bw.put(5, static_cast<uint32_t>(curr));
    for (int v = 0; v < alpha; v++) {
      while (curr < len[t][v]) {
        bw.put(2, 2);
        curr++;
      }
      while (curr > len[t][v]) {
        bw.put(2, 3);
        curr--;
      }
      bw.put(1, 0);
    }
  }

  // Symbols, 50 per selector.
  for (uint32_t g = 0, gs = 0; gs < nmtf; g++, gs += kGroupSize) {
    if ((g & 1023) == 0 && morvek_intr_check()) return MORVEK_CODEC_EINTR;
    const int t = selector[g];
    uint32_t ge = std::min(gs + kGroupSize, nmtf);
    for (uint32_t i = gs; i < ge; i++) bw.put(len[t][mtfv[i]], code[t][mtfv[i]]);
  }
  if (bw.full) return MORVEK_CODEC_ENOMEM;
  e->block_crc = crc;
  return 0;
}

uint32_t input_crc(const uint8_t *in, uint64_t len) {
  return ~morvek_bzip2_crc_update(0xFFFFFFFFu, in, static_cast<size_t>(len));
}

}  // namespace

int morvek_bzip2_sort_rotations(const uint8_t *block, uint32_t n, uint32_t *order) {
  if (n == 0) return 0;
  if (!block || !order) return MORVEK_CODEC_EINVAL;
  if (n >= 0x7FFFFFFFu) return MORVEK_CODEC_EINVAL;
  if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
  try {
    return sort_rotations(block, n, order);
  } catch (const std::bad_alloc &) {
    return MORVEK_CODEC_ENOMEM;
  }
}

uint64_t morvek_bzip2_compress_bound(uint64_t len) { return len + len / 10 + 4096; }

int morvek_bzip2_encoder_new(int level, morvek_arena_t *arena, morvek_bzip2_encoder_t **encoder) {
  if (!arena || !encoder) return MORVEK_CODEC_EINVAL;
  auto *e = static_cast<morvek_bzip2_encoder_t *>(morvek_arena_calloc(arena, sizeof(morvek_bzip2_encoder_t)));
  if (!e) return MORVEK_CODEC_ENOMEM;
  if (level < 1 || level > 9) level = 6;
  e->level = level;
  e->block_size = static_cast<uint32_t>(level) * 100000u;
  morvek_bzip2_encoder_reset(e);
  *encoder = e;
  return 0;
}

void morvek_bzip2_encoder_reset(morvek_bzip2_encoder_t *e) {
  if (!e) return;
  e->bw = bit_writer{nullptr, 0, 0, 0, 0, false};
  e->block_crc = 0xFFFFFFFFu;
}

void morvek_bzip2_encoder_free(morvek_bzip2_encoder_t *) {}

uint32_t morvek_bzip2_encoder_block_crc(const morvek_bzip2_encoder_t *e) { return e ? e->block_crc : 0; }

int morvek_bzip2_encode_block(morvek_bzip2_encoder_t *e, morvek_arena_t *arena, const uint8_t *in, uint64_t len,
                              uint8_t *out, uint64_t out_cap, uint64_t *out_len) {
  if (!e || !arena || !out || !out_len || (!in && len)) return MORVEK_CODEC_EINVAL;
  if (len == 0) {
    *out_len = 0;
    return 0;
  }
  auto *block = static_cast<uint8_t *>(morvek_arena_alloc(arena, e->block_size));
  if (!block) return MORVEK_CODEC_ENOMEM;
  uint32_t n = 0;
  if (rle_take(in, len, e->block_size, block, &n) != len) return MORVEK_CODEC_EINVAL;
  e->bw = bit_writer{out, out_cap, 0, 0, 0, false};
  int rc = encode_rle_block(e, arena, block, n, input_crc(in, len));
  if (rc) return rc;
  e->bw.flush();
  if (e->bw.full) return MORVEK_CODEC_ENOMEM;
  *out_len = e->bw.pos;
  return 0;
}

uint64_t morvek_bzip2_block_take(const uint8_t *in, uint64_t len, uint32_t cap) {
  uint32_t n = 0;
  return rle_take(in, len, cap, nullptr, &n);
}

int morvek_bzip2_encode_block_bits(int level, morvek_arena_t *arena, const uint8_t *in, uint64_t len, uint8_t *out,
                                   uint64_t out_cap, uint64_t *out_bits, uint32_t *crc) {
  if (!arena || !out || !out_bits || !crc || !in || len == 0) return MORVEK_CODEC_EINVAL;
  if (level < 1 || level > 9) level = 6;
  morvek_bzip2_encoder_t e{};
  e.level = level;
  e.block_size = static_cast<uint32_t>(level) * 100000u;
  auto *block = static_cast<uint8_t *>(morvek_arena_alloc(arena, e.block_size));
  if (!block) return MORVEK_CODEC_ENOMEM;
  uint32_t n = 0;
  if (rle_take(in, len, e.block_size, block, &n) != len) return MORVEK_CODEC_EINVAL;
  e.bw = bit_writer{out, out_cap, 0, 0, 0, false};
  const uint32_t block_crc = input_crc(in, len);
  int rc = encode_rle_block(&e, arena, block, n, block_crc);
  if (rc) return rc;
  const uint64_t bits = e.bw.pos * 8 + static_cast<uint64_t>(e.bw.n);
  e.bw.flush();
  if (e.bw.full) return MORVEK_CODEC_ENOMEM;
  *out_bits = bits;
  *crc = block_crc;
  return 0;
}

namespace {

// Writes a whole stream of the given blocks (lengths of input taken by each)
// into a heap buffer of `cap` bytes, then copies it into the arena.
int write_stream(morvek_bzip2_encoder_t *e, const uint8_t *in, const std::vector<uint64_t> &takes, uint64_t cap,
                 morvek_arena_t *arena, uint8_t **out, uint64_t *out_len) {
  if (cap > SIZE_MAX) return MORVEK_CODEC_ENOMEM;
  auto *buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(cap)));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  // Small inputs (the entropy estimator compresses many) get small buffers:
  // the run-length form is at most 5/4 of the input plus one count byte.
  uint64_t block_cap = e->block_size;
  if (takes.empty()) block_cap = 1;
  if (takes.size() == 1) block_cap = std::min<uint64_t>(block_cap, takes[0] + takes[0] / 4 + 8);
  morvek_arena_ptr work(morvek_arena_new(1 << 16));
  uint8_t *block = work ? static_cast<uint8_t *>(malloc(static_cast<size_t>(block_cap))) : nullptr;
  if (!work || !block) {
    free(buf);
    free(block);
    return MORVEK_CODEC_ENOMEM;
  }
  bit_writer &bw = e->bw;
  bw = bit_writer{buf, cap, 0, 0, 0, false};
  bw.put(24, 0x425A68u);
  bw.put(8, static_cast<uint32_t>('0' + e->level));
  uint32_t combined = 0;
  int rc = 0;
  uint64_t off = 0;
  for (uint64_t take : takes) {
    if (morvek_intr_check()) {
      rc = MORVEK_CODEC_EINTR;
      break;
    }
    uint32_t n = 0;
    rle_take(in + off, take, e->block_size, block, &n);
    uint32_t crc = input_crc(in + off, take);
    rc = encode_rle_block(e, work.get(), block, n, crc);
    morvek_arena_reset(work.get());
    if (rc) break;
    combined = ((combined << 1) | (combined >> 31)) ^ crc;
    off += take;
  }
  if (rc == 0) {
    bw.put48(0x177245385090ull);
    bw.put(32, combined);
    bw.flush();
    if (bw.full) rc = MORVEK_CODEC_ENOMEM;
  }
  if (rc == 0) {
    auto *dst = static_cast<uint8_t *>(morvek_arena_alloc(arena, bw.pos));
    if (!dst) {
      rc = MORVEK_CODEC_ENOMEM;
    } else {
      memcpy(dst, buf, bw.pos);
      *out = dst;
      *out_len = bw.pos;
    }
  }
  bw = bit_writer{nullptr, 0, 0, 0, 0, false};
  free(block);
  free(buf);
  return rc;
}

}  // namespace

int morvek_bzip2_compress_block(const uint8_t *in, uint64_t len, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (len > MORVEK_BZIP2_MAX_BLOCK) return MORVEK_CODEC_EINVAL;
  uint32_t n = 0;
  if (rle_take(in, len, MORVEK_BZIP2_MAX_BLOCK, nullptr, &n) != len) return MORVEK_CODEC_EINVAL;
  morvek_bzip2_encoder_t e{};
  e.level = 9;
  e.block_size = MORVEK_BZIP2_MAX_BLOCK;
  e.block_crc = 0xFFFFFFFFu;
  std::vector<uint64_t> takes;
  if (len) takes.push_back(len);
  try {
    return write_stream(&e, in, takes, len + len / 10 + 4096, arena, out, out_len);
  } catch (const std::bad_alloc &) {
    return MORVEK_CODEC_ENOMEM;
  }
}

int morvek_bzip2_compress(const uint8_t *in, uint64_t len, int level, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len) {
  if (!out || !out_len || !arena || (!in && len)) return MORVEK_CODEC_EINVAL;
  if (level < 1 || level > 9) level = 6;
  morvek_bzip2_encoder_t e{};
  e.level = level;
  e.block_size = static_cast<uint32_t>(level) * 100000u;
  e.block_crc = 0xFFFFFFFFu;
  try {
    std::vector<uint64_t> takes;
    for (uint64_t off = 0; off < len;) {
      uint32_t n = 0;
      uint64_t take = rle_take(in + off, len - off, e.block_size, nullptr, &n);
      takes.push_back(take);
      off += take;
    }
    const uint64_t per_block = e.block_size + e.block_size / 10 + 4106;
    if (!takes.empty() && takes.size() > (UINT64_MAX - 14) / per_block) return MORVEK_CODEC_ENOMEM;
    return write_stream(&e, in, takes, takes.size() * per_block + 14, arena, out, out_len);
  } catch (const std::bad_alloc &) {
    return MORVEK_CODEC_ENOMEM;
  }
}
