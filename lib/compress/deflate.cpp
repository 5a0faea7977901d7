// DEFLATE encoder: stored blocks, or one fixed-Huffman block fed by a
// hash-chain matcher whose effort follows the level. Whole buffers only; the
// output bound is computed up front so the bit writer never grows or overruns.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "compress/deflate.h"
#include "compress/deflate_tables.h"
#include "runtime/core/arena.h"
#include "runtime/core/short_run.h"
#include "runtime/core/thread.h"

namespace {


// Fixed code, bit-reversed, with each length's and distance's extra bits
// folded in so a match is two writes.
struct fixed_codes_t {
  uint16_t lit_code[288];
  uint8_t lit_bits[288];
  uint32_t len_code[259];
  uint8_t len_bits[259];
  uint8_t dist_code[30];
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
  for (int d = 0; d < 30; d++) s_fixed.dist_code[d] = static_cast<uint8_t>(morvek_deflate_reverse_bits(static_cast<uint32_t>(d), 5));
  return s_fixed;
}

constexpr fixed_codes_t s_fixed = build_fixed();

// Distance code of 1..32768: two codes per power of two from 5 on, told
// apart by the bit below the top one. Arithmetic, where a 32 KiB table
// would miss the cache on most matches.
inline uint32_t dist_symbol(uint32_t dist) {
  const uint32_t d = dist - 1;
  if (d < 4) return d;
  const uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(d));
  return 2 * top + ((d >> (top - 1)) & 1);
}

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

// The longest match for pa among the newest `walk` entries of a ring row
// (newest first; a later candidate must be strictly longer to win), or 0
// when none has three bytes. Entries hold a position relative to `origin`
// and the four bytes there; *rel_out gets the winner's position. Kept apart
// from the main loop so its values stay in registers.
__attribute__((noinline)) uint32_t longest_match(const uint64_t *row, uint32_t filled, uint32_t mask, uint32_t walk,
                                                 uint32_t lo, uint32_t pa4, const uint8_t *pa,
                                                 const uint8_t *origin, uint32_t max, uint32_t *rel_out) {
  uint32_t best = 0, best_rel = 0;
  // Only a longer match counts: three equal bytes at least, four once the
  // best has three or more.
  uint32_t need = 0x00FFFFFFu;
  for (uint32_t j = 1; j <= walk; j++) {
    const uint64_t entry = row[(filled - j) & mask];
    const uint32_t rel = static_cast<uint32_t>(entry);
    // Usable entries: not empty, not position 0, at most 32768 back; the
    // oldest come last, so the first one that fails ends the walk.
    if (rel < lo) break;
    const uint8_t *pb = origin + rel;
    // A longer match must agree on the stored bytes and on the byte at the
    // best length. Both are tested with one branch: on text about half the
    // candidates pass the stored bytes, so a branch on those alone is
    // mispredicted half the time, while few pass both. Below a best of four
    // the stored bytes cover that byte, and the window is not read at all:
    // short matches everywhere (tables of small numbers) would otherwise
    // wait on a window load for every candidate. pb[best] lies before
    // pa[best], inside the input.
    uint32_t differ = (static_cast<uint32_t>(entry >> 32) ^ pa4) & need;
    if (best >= 4) differ |= pb[best] ^ pa[best];
    if (differ) continue;
    const uint32_t k = match_len(pa, pb, max);
    if (k > best) {
      best = k;
      best_rel = rel;
      need = 0xFFFFFFFFu;  // k > 2 here: a match has at least three bytes
      if (k == max) break;
    }
  }
  *rel_out = best_rel;
  return best;
}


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

namespace {

constexpr uint32_t kSmallRow = 8;                 // entries of a slot's first row
constexpr uint64_t kSmallRowInputs = 1u << 20;   // inputs below this start slots in small rows
constexpr uint64_t kCountedInputs = 1u << 16;    // inputs up to this count their slots first
constexpr uint64_t kDenseInputs = 4096;          // inputs up to this number their slots densely
static_assert(kDenseInputs <= kCountedInputs && kDenseInputs <= 65535, "dense numbers come from the count, in 16 bits");

template <bool tiered>
int compress_fixed(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                   uint64_t cap, uint32_t limit);

}  // namespace

int morvek_deflate_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                            uint64_t *out_len, int level) {
  if (int rc = check_args(in, in_len, arena, out, out_len)) return rc;
  if (in_len == 0 || level < 1 || in_len < 20) return morvek_deflate_store(in, in_len, arena, out, out_len);
  if (in_len > (UINT64_MAX - 14) / 9) return MORVEK_CODEC_ENOMEM;
  uint64_t cap = ((in_len * 9 + 14) >> 3) + 1;
  if (cap < in_len + 5) cap = in_len + 5;
  const uint32_t limit = level >= 9 ? 256 : 1u << (level - 1);
  // Small rows pay for a short input's page faults; a long input fills most
  // rows past them anyway, and its walk is better without the extra test.
  if (limit > kSmallRow && in_len < kSmallRowInputs) return compress_fixed<true>(in, in_len, arena, out, out_len, cap, limit);
  return compress_fixed<false>(in, in_len, arena, out, out_len, cap, limit);
}

namespace {

template <bool tiered>
int compress_fixed(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                   uint64_t cap, uint32_t limit) {
  // The hash chains as one ring per slot of its last `ways` insertions: the
  // chain walk of a position is exactly the newest entries of its slot, so
  // the candidates are read from consecutive memory instead of followed link
  // by link. An entry is one word, the position in the low half and the
  // four bytes found there in the high half, so most candidates are ruled
  // out on their stored bytes without touching the window, and a walk or an
  // insertion touches one cache line where separate position and byte rows
  // would touch two. Rows start on cache lines and are handed out in the
  // order slots are first used: a small input touches a few dense pages
  // instead of every page of a sparse table (page faults are most of a short
  // run's cost).
  const uint32_t ways = limit;  // a power of two: no walk looks further back
  // A slot's first kSmall entries live in a one-line row; its full row is
  // handed out when the ninth arrives. Most slots of a short input never get
  // that far, so it touches a few pages of small rows instead of one full
  // row per slot it used.
  constexpr uint32_t kSmall = kSmallRow;
  auto hash_of = [&](uint64_t a) -> uint32_t {
    uint32_t h = (static_cast<uint32_t>(in[a + 2]) << 8) ^ (static_cast<uint32_t>(in[a + 1]) << 4) ^ in[a];
    return (h ^ (h >> 6)) & (kSlots - 1);
  };
  // A very short input numbers the slots it uses in order of first use and
  // keeps their state under those numbers: a few hundred bytes instead of a
  // 16 KiB table whose pages its scattered slots would all touch. The map
  // from slot to number is written only where a slot is used (it is read
  // only for positions the count below has seen), so it is not cleared.
  const bool dense = tiered && in_len <= kDenseInputs;
  uint16_t *number_of = dense ? static_cast<uint16_t *>(malloc(kSlots * sizeof(uint16_t))) : nullptr;
  if (dense && !number_of) return MORVEK_CODEC_ENOMEM;
  auto slot_of = [&](uint64_t a) -> uint32_t { return dense ? number_of[hash_of(a)] : hash_of(a); };
  // A short input counts the slots it will use, so the ring is sized to
  // them: a worst-case ring would grow the heap (and give it back) for rows
  // that are never handed out. Rows go out in order of first use, so the
  // count bounds both kinds.
  size_t rows = in_len < kSlots ? static_cast<size_t>(in_len) : kSlots;
  if (tiered && in_len <= kCountedInputs) {
    uint64_t seen[kSlots / 64] = {};
    size_t used = 0;
    for (uint64_t a = 0; a + 3 <= in_len; a++) {
      const uint32_t slot = hash_of(a);
      const uint64_t bit = uint64_t(1) << (slot & 63);
      if (seen[slot >> 6] & bit) continue;
      seen[slot >> 6] |= bit;
      if (dense) number_of[slot] = static_cast<uint16_t>(used);
      used++;
    }
    rows = used ? used : 1;
  }
  const size_t small_entries = tiered ? rows * kSmall : 0;
  const size_t big_rows =
      tiered ? std::min<size_t>(rows, static_cast<size_t>(in_len / (kSmall + 1)) + 1) : rows;
  constexpr size_t kLine = 64;
  // Not zeroed here: each row is cleared when handed out, so only the pages
  // of rows in use are ever touched.
  void *ring_mem = malloc((small_entries + big_rows * ways) * sizeof(uint64_t) + kLine);
  auto *small = reinterpret_cast<uint64_t *>((reinterpret_cast<uintptr_t>(ring_mem) + kLine - 1) & ~(kLine - 1));
  uint64_t *big = small + small_entries;  // small_entries is a whole number of lines
  // Per slot, its insertion count and its row. Below a megabyte (the tiered
  // inputs) both fit one word, the count in the low 20 bits and the row
  // (under 4096) above: 16 KiB of slot state instead of 24, two pages fewer
  // for a short input. A longer input keeps the row in a table of its own.
  static_assert(kSmallRowInputs <= (1u << 20) && kSlots <= (1u << 12), "a tiered slot's count and row share a word");
  constexpr uint32_t kCountMask = tiered ? 0xFFFFFu : 0xFFFFFFFFu;
  // Not calloc: a short run is spared one more C library function's first
  // call (calloc clears these sizes too).
  const size_t states = dense ? rows : kSlots;
  auto *fill = static_cast<uint32_t *>(morvek_malloc_zeroed(states * sizeof(uint32_t)));
  auto *row_of = tiered ? nullptr : static_cast<uint16_t *>(morvek_malloc_zeroed(kSlots * sizeof(uint16_t)));
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, cap));
  if (!ring_mem || !fill || (!tiered && !row_of) || !buf) {
    free(ring_mem);
    free(fill);
    free(row_of);
    free(number_of);
    return MORVEK_CODEC_ENOMEM;
  }
  auto count_of = [&](uint32_t slot) -> uint32_t { return fill[slot] & kCountMask; };
  auto row_index = [&](uint32_t slot) -> size_t { return tiered ? fill[slot] >> 20 : row_of[slot]; };
  auto set_row = [&](uint32_t slot, uint32_t row) {
    if (tiered)
      fill[slot] = (fill[slot] & kCountMask) | row << 20;
    else
      row_of[slot] = static_cast<uint16_t>(row);
  };
  uint32_t small_used = 0, big_used = 0;
  // The row a walk of `slot` reads: while it holds at most kSmall entries the
  // walk reads only indices below kSmall, which the small row has.
  auto row_at = [&](uint32_t slot) -> uint64_t * {
    const size_t idx = row_index(slot);
    return tiered && count_of(slot) <= kSmall ? small + idx * kSmall : big + idx * ways;
  };
  bit_writer_t w{buf, cap, 0, 0, 0, false};
  put_bits(w, 0x3, 3);  // final block, fixed codes
  const fixed_codes_t &f = s_fixed;
  // Ring entries hold position - base; 0 is empty (and so position 0 is
  // never a match source). The base moves on every 2^30 bytes so that
  // entries fit 32 bits on inputs of any size.
  uint64_t base = 0;
  auto head4 = [&](uint64_t a) -> uint32_t {  // at least 3 bytes start at a
    if (in_len - a >= 4) return load32(in + a);
    return static_cast<uint32_t>(in[a]) | static_cast<uint32_t>(in[a + 1]) << 8 | static_cast<uint32_t>(in[a + 2]) << 16;
  };
  auto insert = [&](uint64_t a, uint32_t slot, uint32_t bytes) {
    const uint32_t n = count_of(slot);
    fill[slot]++;  // the count is below 2^20 for a tiered input: the row bits stay
    uint64_t *row;
    if (tiered && n < kSmall) {
      if (n == 0) {
        set_row(slot, small_used++);
        memset(small + row_index(slot) * kSmall, 0, kSmall * sizeof(uint64_t));
      }
      row = small + row_index(slot) * kSmall;
    } else {
      if (n == 0) {
        set_row(slot, big_used++);
        memset(big + row_index(slot) * ways, 0, ways * sizeof(uint64_t));
      } else if (tiered && n == kSmall) {  // the entries keep their ring positions 0..kSmall-1
        const uint64_t *from = small + row_index(slot) * kSmall;
        set_row(slot, big_used++);
        uint64_t *to = big + row_index(slot) * ways;
        memcpy(to, from, kSmall * sizeof(uint64_t));
        memset(to + kSmall, 0, (ways - kSmall) * sizeof(uint64_t));
      }
      row = big + row_index(slot) * ways;
    }
    row[n & (ways - 1)] = static_cast<uint64_t>(a - base) | static_cast<uint64_t>(bytes) << 32;
  };
  // The line a walk of `slot` starts on (its newest entry), and the one
  // before, which the walk reaches next.
  auto prefetch_row = [&](uint32_t slot) {
    const uint64_t *row = row_at(slot);
    const uint32_t at = (count_of(slot) - 1) & (ways - 1);
    __builtin_prefetch(row + at);
    __builtin_prefetch(row + ((at - 8) & (ways - 1)));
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
        auto rebase = [](uint64_t *e, size_t n) {
          for (size_t i = 0; i < n; i++) {
            const uint32_t rel = static_cast<uint32_t>(e[i]);
            e[i] = (e[i] & ~0xFFFFFFFFull) | (rel > (1u << 30) ? rel - (1u << 30) : 0);
          }
        };
        rebase(small, static_cast<size_t>(small_used) * kSmall);
        rebase(big, static_cast<size_t>(big_used) * ways);
        base += 1u << 30;
      }
    }
    uint32_t best = 0, best_dist = 0;
    if (in_len - a >= 4) prefetch_row(slot_of(a + 1));  // the next position's row, while this one is walked
    if (in_len - a >= 3) {
      const uint32_t slot = slot_of(a);
      const uint32_t pa4 = head4(a);
      const uint32_t filled = count_of(slot);
      const uint32_t walk = filled < ways ? filled : ways;
      const uint32_t max = in_len - a < 258 ? static_cast<uint32_t>(in_len - a) : 258;
      const uint8_t *pa = in + a;
      const uint64_t *row = row_at(slot);  // an unused slot's row is never read: walk is 0
      const uint64_t back = a - base;
      const uint32_t lo = back > 32768 ? static_cast<uint32_t>(back - 32768) : 1;
      uint32_t best_dist_rel = 0;
      best = longest_match(row, filled, ways - 1, walk, lo, pa4, pa, in + base, max, &best_dist_rel);
      best_dist = static_cast<uint32_t>(back) - best_dist_rel;
      insert(a, slot, pa4);
    }
    if (best < 3) {
      put_bits(w, f.lit_code[in[a]], f.lit_bits[in[a]]);
      a++;
      continue;
    }
    if (in_len - a - best >= 3) prefetch_row(slot_of(a + best));  // the row after the match, while its bytes go in
    put_bits(w, f.len_code[best], f.len_bits[best]);
    const uint32_t ds = dist_symbol(best_dist);
    uint32_t dcode = f.dist_code[ds] |
                     (static_cast<uint32_t>(best_dist - s_dist_base[ds]) << 5);
    put_bits(w, dcode, 5 + s_dist_extra[ds]);
    const uint64_t end = a + best;
    const uint64_t last = in_len >= 3 ? in_len - 3 : 0;  // the last position with three bytes
    for (uint64_t j = a + 1; j < end && j <= last; j++) insert(j, slot_of(j), head4(j));
    a = end;
  }
  free(ring_mem);
  free(fill);
  free(row_of);
  free(number_of);
  if (rc) return rc;
  put_bits(w, f.lit_code[256], f.lit_bits[256]);
  flush_bits(w);
  if (w.overflow) return MORVEK_CODEC_ENOMEM;
  *out = buf;
  *out_len = w.pos;
  return 0;
}

}  // namespace

int morvek_deflate(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len) {
  return morvek_deflate_compress(in, in_len, arena, out, out_len, 6);
}
