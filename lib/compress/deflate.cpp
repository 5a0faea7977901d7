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

fixed_codes_t s_fixed;
morvek_once_t s_fixed_once = PTHREAD_ONCE_INIT;

void build_fixed() {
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

constexpr uint32_t kLinkRing = 65536;  // > 32768, so a usable candidate's link is never overwritten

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
  morvek_thread_once(&s_fixed_once, build_fixed);
  if (in_len > (UINT64_MAX - 14) / 9) return MORVEK_CODEC_ENOMEM;
  uint64_t cap = ((in_len * 9 + 14) >> 3) + 1;
  if (cap < in_len + 5) cap = in_len + 5;
  uint32_t limit = level >= 9 ? 256 : 1u << (level - 1);

  auto *head = static_cast<uint64_t *>(calloc(4096, sizeof(uint64_t)));
  auto *link = static_cast<uint64_t *>(calloc(kLinkRing, sizeof(uint64_t)));
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, cap));
  if (!head || !link || !buf) {
    free(head);
    free(link);
    return MORVEK_CODEC_ENOMEM;
  }
  bit_writer_t w{buf, cap, 0, 0, 0, false};
  put_bits(w, 0x3, 3);  // final block, fixed codes
  const fixed_codes_t &f = s_fixed;
  auto insert = [&](uint64_t a) -> uint64_t {
    uint32_t h = (static_cast<uint32_t>(in[a + 2]) << 8) ^ (static_cast<uint32_t>(in[a + 1]) << 4) ^ in[a];
    uint32_t slot = (h ^ (h >> 6)) & 0xFFF;
    uint64_t old = head[slot];
    link[a & (kLinkRing - 1)] = old;
    head[slot] = a;
    return old;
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
    }
    uint64_t b = in_len - a >= 3 ? insert(a) : 0;
    uint32_t best = 0, best_dist = 0;
    if (b != 0 && a - b <= 32768) {
      uint32_t max = in_len - a < 258 ? static_cast<uint32_t>(in_len - a) : 258;
      const uint8_t *pa = in + a;
      for (uint32_t examined = 0; examined < limit; examined++) {
        const uint8_t *pb = in + b;
        // A candidate can only beat the best if it also matches at `best`.
        if (pb[0] == pa[0] && pb[best] == pa[best]) {
          uint32_t k = match_len(pa, pb, max);
          if (k > best && k > 2) {
            best = k;
            best_dist = static_cast<uint32_t>(a - b);
            if (k == max) break;
          }
        }
        uint64_t nb = link[b & (kLinkRing - 1)];
        if (nb == 0 || nb >= b || a - nb > 32768) break;
        b = nb;
      }
    }
    if (best < 3) {
      put_bits(w, f.lit_code[in[a]], f.lit_bits[in[a]]);
      a++;
      continue;
    }
    put_bits(w, f.len_code[best], f.len_bits[best]);
    int ds = f.dist_sym[best_dist];
    uint32_t dcode = morvek_deflate_reverse_bits(static_cast<uint32_t>(ds), 5) |
                     (static_cast<uint32_t>(best_dist - s_dist_base[ds]) << 5);
    put_bits(w, dcode, 5 + s_dist_extra[ds]);
    for (uint64_t j = a + 1; j < a + best; j++)
      if (in_len - j >= 3) insert(j);
    a += best;
  }
  free(head);
  free(link);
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
