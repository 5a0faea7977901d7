// DEFLATE encoder: stored blocks, or one fixed-Huffman block fed by a
// hash-chain matcher whose effort follows the level. Whole buffers only; the
// output bound is computed up front so the bit writer never grows or overruns.
#include <stdlib.h>
#include <string.h>

#include "compress/deflate.h"
#include "compress/deflate_tables.h"
#include "runtime/core/arena.h"
#include "runtime/core/thread.h"

namespace {


// Fixed code, bit-reversed, with each length's and distance's extra bits
// folded in so a match is two writes.
struct fixed_codes_t {
  uint16_t lit_code[288];
  uint8_t lit_bits[288];
  uint32_t len_code[259];
  uint8_t len_bits[259];
  uint8_t dist_sym[32769];
};

// Built by the compiler: read-only pages shared with the file, where a
// table built at run time would be written (and faulted in) by every run.
constexpr fixed_codes_t build_fixed() {
  fixed_codes_t s_fixed{};
  for (int i = 0; i < 288; i++) {
    uint32_t code;
    int bits;
    if (i < 144) {
      code = 0x30 + i, bits = 8;
    } else if (i < 256) {
      code = 0x190 + (i - 144), bits = 9;
    } else if (i < 280) {
      code = i - 256, bits = 7;
    } else {
      code = 0xC0 + (i - 280), bits = 8;
    }
    s_fixed.lit_code[i] = static_cast<uint16_t>(morvek_deflate_reverse_bits(code, bits));
    s_fixed.lit_bits[i] = static_cast<uint8_t>(bits);
  }
  int idx = 0;
  for (int k = 3; k <= 258; k++) {
    while (idx < 28 && k >= s_len_base[idx + 1]) idx++;
    if (k == 258) idx = 28;
    int sym = 257 + idx;
    s_fixed.len_code[k] = s_fixed.lit_code[sym] | (static_cast<uint32_t>(k - s_len_base[idx]) << s_fixed.lit_bits[sym]);
    s_fixed.len_bits[k] = static_cast<uint8_t>(s_fixed.lit_bits[sym] + s_len_extra[idx]);
  }
  int d = 0;
  for (int dist = 1; dist <= 32768; dist++) {
    while (d < 29 && dist >= s_dist_base[d + 1]) d++;
    s_fixed.dist_sym[dist] = static_cast<uint8_t>(d);
  }
  return s_fixed;
}

constexpr fixed_codes_t s_fixed = build_fixed();

struct bit_writer_t {
  uint8_t *buf;
  uint64_t cap, pos;
  uint64_t acc;
  int n;
  bool overflow;
};

inline void put_bits(bit_writer_t &w, uint64_t bits, int n) {
  w.acc |= bits << w.n;
  w.n += n;
  if (w.n >= 32) {
    if (w.pos + 4 > w.cap) {
      w.overflow = true;
      w.n -= 32;
      w.acc >>= 32;
      return;
    }
    uint32_t v = static_cast<uint32_t>(w.acc);
    memcpy(w.buf + w.pos, &v, 4);  // little-endian host
    w.pos += 4;
    w.acc >>= 32;
    w.n -= 32;
  }
}

void flush_bits(bit_writer_t &w) {
  while (w.n > 0) {
    if (w.pos >= w.cap) {
      w.overflow = true;
      return;
    }
    w.buf[w.pos++] = static_cast<uint8_t>(w.acc);
    w.acc >>= 8;
    w.n -= 8;
  }
  w.n = 0;
}

int check_args(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len) {
  if (!arena || !out || !out_len || (!in && in_len)) return MORVEK_CODEC_EINVAL;
  return 0;
}

inline uint32_t match_len(const uint8_t *a, const uint8_t *b, uint32_t max) {
  uint32_t k = 0;
  while (k + 8 <= max) {
    uint64_t x, y;
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    if (x != y) return k + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
    k += 8;
  }
  while (k < max && a[k] == b[k]) k++;
  return k;
}

constexpr uint32_t kSlots = 4096;   // hash slots


inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);  // little-endian host: p[0] is the low byte
  return v;
}

}  // namespace

int morvek_deflate_store(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len) {
  if (int rc = check_args(in, in_len, arena, out, out_len)) return rc;
  uint64_t blocks = in_len ? (in_len + 65534) / 65535 : 1;
  uint64_t size = in_len + 5 * blocks;
  if (size < in_len) return MORVEK_CODEC_ENOMEM;
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, size));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  uint64_t pos = 0, left = in_len, at = 0;
  do {
    uint32_t n = left > 65535 ? 65535 : static_cast<uint32_t>(left);
    left -= n;
    buf[pos++] = left ? 0x00 : 0x01;
    buf[pos++] = static_cast<uint8_t>(n);
    buf[pos++] = static_cast<uint8_t>(n >> 8);
    buf[pos++] = static_cast<uint8_t>(~n);
    buf[pos++] = static_cast<uint8_t>(~n >> 8);
    if (n) memcpy(buf + pos, in + at, n);
    pos += n;
    at += n;
  } while (left);
  *out = buf;
  *out_len = pos;
  return 0;
}

int morvek_deflate_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                            uint64_t *out_len, int level) {
  if (int rc = check_args(in, in_len, arena, out, out_len)) return rc;
  if (in_len == 0 || level < 1 || in_len < 20) return morvek_deflate_store(in, in_len, arena, out, out_len);
  if (in_len > (UINT64_MAX - 14) / 9) return MORVEK_CODEC_ENOMEM;
  uint64_t cap = ((in_len * 9 + 14) >> 3) + 1;
  if (cap < in_len + 5) cap = in_len + 5;
  uint32_t limit = level >= 9 ? 256 : 1u << (level - 1);

  // The hash chains as one ring per slot of its last `ways` insertions
  // (positions, and the four bytes found there): the chain walk of a
  // position is exactly the newest entries of its slot, so the candidates
  // are read from consecutive memory instead of followed link by link, and
  // most are ruled out on their stored bytes without touching the window.
  // A slot's row holds its positions, then their bytes, and rows are handed
  // out in the order slots are first used: a small input touches a few
  // dense pages instead of every page of two sparse tables (page faults are
  // most of a short run's cost).
  const uint32_t ways = limit;  // a power of two: no walk looks further back
  const size_t rows = in_len < kSlots ? static_cast<size_t>(in_len) : kSlots;
  auto *ring = static_cast<uint32_t *>(calloc(rows * 2 * ways, sizeof(uint32_t)));
  auto *fill = static_cast<uint32_t *>(calloc(kSlots, sizeof(uint32_t)));
  auto *row_of = static_cast<uint16_t *>(calloc(kSlots, sizeof(uint16_t)));
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, cap));
  if (!ring || !fill || !row_of || !buf) {
    free(ring);
    free(fill);
    free(row_of);
    return MORVEK_CODEC_ENOMEM;
  }
  uint32_t rows_used = 0;
  auto row_at = [&](uint32_t slot) -> uint32_t * { return ring + static_cast<size_t>(row_of[slot]) * 2 * ways; };
  bit_writer_t w{buf, cap, 0, 0, 0, false};
  put_bits(w, 0x3, 3);  // final block, fixed codes
  const fixed_codes_t &f = s_fixed;
  // Ring entries hold position - base; 0 is empty (and so position 0 is
  // never a match source). The base moves on every 2^30 bytes so that
  // entries fit 32 bits on inputs of any size.
  uint64_t base = 0;
  auto slot_of = [&](uint64_t a) -> uint32_t {
    uint32_t h = (static_cast<uint32_t>(in[a + 2]) << 8) ^ (static_cast<uint32_t>(in[a + 1]) << 4) ^ in[a];
    return (h ^ (h >> 6)) & (kSlots - 1);
  };
  auto head4 = [&](uint64_t a) -> uint32_t {  // at least 3 bytes start at a
    if (in_len - a >= 4) return load32(in + a);
    return static_cast<uint32_t>(in[a]) | static_cast<uint32_t>(in[a + 1]) << 8 | static_cast<uint32_t>(in[a + 2]) << 16;
  };
  auto insert = [&](uint64_t a, uint32_t slot, uint32_t bytes) {
    if (fill[slot] == 0) row_of[slot] = static_cast<uint16_t>(rows_used++);
    uint32_t *row = row_at(slot);
    const uint32_t at = fill[slot]++ & (ways - 1);
    row[at] = static_cast<uint32_t>(a - base);
    row[ways + at] = bytes;
  };
  uint64_t a = 0;
  uint64_t next_poll = 0;
  int rc = 0;
  while (a < in_len) {
    if (a >= next_poll) {
      next_poll = (a | 4095) + 1;
      if (morvek_intr_check()) {
        rc = MORVEK_CODEC_EINTR;
        break;
      }
      if (a - base >= (1ull << 31)) {
        for (size_t r = 0; r < rows_used; r++) {
          uint32_t *pos = ring + r * 2 * ways;
          for (size_t i = 0; i < ways; i++) pos[i] = pos[i] > (1u << 30) ? pos[i] - (1u << 30) : 0;
        }
        base += 1u << 30;
      }
    }
    uint32_t best = 0, best_dist = 0;
    if (in_len - a >= 4) {  // the next position's row, while this one is walked
      const uint32_t *row = row_at(slot_of(a + 1));
      __builtin_prefetch(row);
      __builtin_prefetch(row + ways);
    }
    if (in_len - a >= 3) {
      const uint32_t slot = slot_of(a);
      const uint32_t pa4 = head4(a);
      const uint32_t filled = fill[slot];
      const uint32_t walk = filled < ways ? filled : ways;
      const uint32_t max = in_len - a < 258 ? static_cast<uint32_t>(in_len - a) : 258;
      const uint8_t *pa = in + a;
      const uint32_t *ring_pos = row_at(slot);  // an unused slot's row is never read: walk is 0
      const uint32_t *ring_bytes = ring_pos + ways;
      // Usable entries: not empty, not position 0, at most 32768 back; the
      // oldest come last, so the first one that fails ends the walk.
      const uint64_t back = a - base;
      const uint32_t lo = back > 32768 ? static_cast<uint32_t>(back - 32768) : 1;
      // Only a longer match counts: three equal bytes at least, four once the
      // best has three or more.
      uint32_t need = 0x00FFFFFFu;
      for (uint32_t j = 1; j <= walk; j++) {
        const uint32_t at = (filled - j) & (ways - 1);
        const uint32_t rel = ring_pos[at];
        if (rel < lo) break;
        if ((ring_bytes[at] ^ pa4) & need) continue;
        const uint64_t b = base + rel;
        const uint8_t *pb = in + b;
        if (pb[best] != pa[best]) continue;
        const uint32_t k = match_len(pa, pb, max);
        if (k > best) {
          best = k;
          best_dist = static_cast<uint32_t>(a - b);
          need = 0xFFFFFFFFu;  // k > 2 here: a match has at least three bytes
          if (k == max) break;
        }
      }
      insert(a, slot, pa4);
    }
    if (best < 3) {
      put_bits(w, f.lit_code[in[a]], f.lit_bits[in[a]]);
      a++;
      continue;
    }
    if (in_len - a - best >= 3) {  // the row after the match, while its bytes go in
      const uint32_t *row = row_at(slot_of(a + best));
      __builtin_prefetch(row);
      __builtin_prefetch(row + ways);
    }
    put_bits(w, f.len_code[best], f.len_bits[best]);
    int ds = f.dist_sym[best_dist];
    uint32_t dcode = morvek_deflate_reverse_bits(static_cast<uint32_t>(ds), 5) |
                     (static_cast<uint32_t>(best_dist - s_dist_base[ds]) << 5);
    put_bits(w, dcode, 5 + s_dist_extra[ds]);
    const uint64_t end = a + best;
    const uint64_t last = in_len >= 3 ? in_len - 3 : 0;  // the last position with three bytes
    for (uint64_t j = a + 1; j < end && j <= last; j++) insert(j, slot_of(j), head4(j));
    a = end;
  }
  free(ring);
  free(fill);
  free(row_of);
  if (rc) return rc;
  put_bits(w, f.lit_code[256], f.lit_bits[256]);
  flush_bits(w);
  if (w.overflow) return MORVEK_CODEC_ENOMEM;
  *out = buf;
  *out_len = w.pos;
  return 0;
}

int morvek_deflate(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len) {
  return morvek_deflate_compress(in, in_len, arena, out, out_len, 6);
}
