// DEFLATE decoder: resumable over any split of input and output buffers, with
// a 32 KiB history ring so output buffers need not keep earlier data.
// It must never read outside in[0..in_len) nor write outside out[0..out_cap).
#include <stdlib.h>
#include <string.h>

#include "compress/deflate.h"
#include "compress/deflate_tables.h"
#include "compress/inflate_buf.h"
#include "runtime/core/arena.h"

namespace {

constexpr int kLitBits = 9;
constexpr int kDistBits = 6;
constexpr int kClenBits = 7;
constexpr uint32_t kWindow = 32768;
constexpr int kWideLitBits = 12;  // the fixed code's table
constexpr int kDynLitBits = 10;   // a dynamic code's table (built per block)
constexpr int kWideDistBits = 8;

// A wide entry: the bits a symbol takes with its extra bits in bits 0-7 (0:
// no code of at most the table's width starts here), the code length in bits
// 8-11, kind in bits 12-14, and the literal or the length or distance base in
// bits 16-31. One shift by the whole count consumes a symbol; its extra bits
// are read from the bits as they were, off the critical path.
// A match entry stands for a length code, its extra bits and a distance code
// that all fit the literal table's index: bits 0-7 count them, bits 8-11 hold
// the distance's extra-bit count, bits 16-24 the length and bits 25-29 the
// distance code, so a short match takes one table load instead of two.
enum : uint32_t { kWideLiteral = 0, kWideLength = 1, kWideEnd = 2, kWideBad = 3, kWideMatch = 4 };
inline uint32_t wide_entry(uint32_t len, uint32_t extra, uint32_t kind, uint32_t value) {
  return (len + extra) | len << 8 | kind << 12 | value << 16;
}
inline uint32_t wide_total(uint32_t e) { return e & 63; }  // at most 28: a shift takes it as it is
inline uint32_t wide_kind(uint32_t e) { return (e >> 12) & 7; }
// The entries of literal/length symbol `sym` and of distance symbol `sym`
// with a code of `len` bits.
inline uint32_t lit_entry(int sym, uint32_t len) {
  if (sym < 256) return wide_entry(len, 0, kWideLiteral, static_cast<uint32_t>(sym));
  if (sym == 256) return wide_entry(len, 0, kWideEnd, 0);
  if (sym <= 285) return wide_entry(len, s_len_extra[sym - 257], kWideLength, s_len_base[sym - 257]);
  return wide_entry(len, 0, kWideBad, 0);
}
inline uint32_t dist_entry(int sym, uint32_t len) {
  return sym < 30 ? wide_entry(len, s_dist_extra[sym], kWideLength, s_dist_base[sym]) : wide_entry(len, 0, kWideBad, 0);
}
// The extra bits of entry e from the bits before it was consumed.
inline uint32_t wide_extra(uint32_t e, uint64_t before) {
  return static_cast<uint32_t>((before & ((1ull << wide_total(e)) - 1)) >> ((e >> 8) & 15));
}

// Canonical code: number of codes per length and symbols in code order, for
// codes longer than the fast table.
struct huff_t {
  uint16_t count[16];
  uint16_t sym[288];
};

const uint8_t s_clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr int kNeedInput = 1;  // internal: unit incomplete, input used up

}  // namespace

struct morvek_inflate_state_t {
  uint16_t lit_fast[1 << kLitBits];   // (symbol << 4) | length, 0 = no short code
  uint16_t dist_fast[1 << kDistBits];
  // The fast loop's tables, wider and decoded ahead (see wide_entry).
  uint32_t lit_wide[1 << kWideLitBits];
  uint32_t dist_wide[1 << kWideDistBits];
  uint8_t dist_wide_sym[1 << kWideDistBits];  // the distance code of each dist_wide entry
  uint8_t lit_lens[288];
  uint8_t dist_lens[32];
  uint32_t bitbuf;
  int32_t bitcnt;
  uint8_t window[kWindow];  // ring indexed by total output modulo 32768
  uint64_t total;
  uint8_t done;
  uint8_t final;
  int32_t type;
  uint8_t in_block;
  uint8_t tables_ready;
  uint32_t pending_len;
  uint32_t pending_dist;
  // Long-code fallback and resumption progress.
  huff_t lit_h;
  huff_t dist_h;
  huff_t clen_h;
  uint16_t clen_fast[1 << kClenBits];
  uint8_t clen_lens[19];
  uint8_t lens[320];
  uint16_t hlit, hdist, hclen, hdr_index;
  uint8_t hdr_stage;      // dynamic header: 0 counts, 1 code-length lengths, 2 code lengths
  uint8_t have_len;       // a match length is decoded, its distance is not
  uint8_t fixed_built;    // the fast tables hold the fixed code
  uint8_t need_input;
  uint32_t cur_len;
  int32_t error;          // sticky decoding error
  uint32_t poll;          // symbols since the last interrupt poll
};

namespace {

// Builds the fast table and the canonical fallback. False for an
// over-subscribed set; an incomplete set is accepted.
bool build(const uint8_t *lens, int n, uint16_t *fast, int bits, huff_t *h) {
  memset(h->count, 0, sizeof h->count);
  for (int i = 0; i < n; i++) h->count[lens[i]]++;
  h->count[0] = 0;
  int left = 1;
  for (int len = 1; len <= 15; len++) {
    left <<= 1;
    left -= h->count[len];
    if (left < 0) return false;
  }
  uint16_t offs[16];
  offs[1] = 0;
  for (int len = 1; len < 15; len++) offs[len + 1] = static_cast<uint16_t>(offs[len] + h->count[len]);
  uint32_t next[16];
  uint32_t code = 0;
  next[1] = 0;
  for (int len = 2; len <= 15; len++) {
    code = (code + h->count[len - 1]) << 1;
    next[len] = code;
  }
  memset(fast, 0, sizeof(uint16_t) << bits);
  for (int i = 0; i < n; i++) {
    int len = lens[i];
    if (!len) continue;
    h->sym[offs[len]++] = static_cast<uint16_t>(i);
    uint32_t c = next[len]++;
    if (len > bits) continue;
    uint32_t r = morvek_deflate_reverse_bits(c, len);
    uint16_t e = static_cast<uint16_t>((i << 4) | len);
    for (uint32_t k = r; k < (1u << bits); k += 1u << len) fast[k] = e;
  }
  return true;
}

// The wide tables from the code lengths (already checked by build()).
void build_wide(const uint8_t *lens, int n, uint32_t *table, int bits, bool lit, uint8_t *syms = nullptr) {
  uint16_t count[16] = {0};
  for (int i = 0; i < n; i++) count[lens[i]]++;
  count[0] = 0;
  uint32_t next[16];
  uint32_t code = 0;
  next[1] = 0;
  for (int len = 2; len <= 15; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  memset(table, 0, sizeof(uint32_t) << bits);
  for (int i = 0; i < n; i++) {
    const int len = lens[i];
    if (!len) continue;
    const uint32_t c = next[len]++;
    if (len > bits) continue;
    const uint32_t e = lit ? lit_entry(i, static_cast<uint32_t>(len)) : dist_entry(i, static_cast<uint32_t>(len));
    const uint32_t r = morvek_deflate_reverse_bits(c, len);
    for (uint32_t k = r; k < (1u << bits); k += 1u << len) {
      table[k] = e;
      if (syms) syms[k] = static_cast<uint8_t>(i);
    }
  }
}

// Turns the length entries of the literal table whose distance code fits the
// rest of the index into match entries (see wide_entry).
void build_matches(morvek_inflate_state_t *s) {
  for (uint32_t k = 0; k < (1u << kWideLitBits); k++) {
    const uint32_t e = s->lit_wide[k];
    const uint32_t used = wide_total(e);
    if (!used || wide_kind(e) != kWideLength || used >= static_cast<uint32_t>(kWideLitBits)) continue;
    const uint32_t at = (k >> used) & ((1u << kWideDistBits) - 1);
    const uint32_t d = s->dist_wide[at];
    const uint32_t dist_len = (d >> 8) & 15;
    // Only the index's bits past the length are known: the distance code
    // must end inside them.
    if (!wide_total(d) || wide_kind(d) != kWideLength || used + dist_len > static_cast<uint32_t>(kWideLitBits)) continue;
    const uint32_t len = (e >> 16) + wide_extra(e, k);
    const uint32_t dist_extra = wide_total(d) - dist_len;
    s->lit_wide[k] = (used + dist_len) | dist_extra << 8 | kWideMatch << 12 | len << 16 |
                     static_cast<uint32_t>(s->dist_wide_sym[at]) << 25;
  }
}

// Canonical walk over up to `avail` bits. Symbol, -1 when more bits are
// needed, -2 when no code matches.
int walk(const huff_t *h, uint64_t b, int avail, int *len_out) {
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= 15; len++) {
    if (len > avail) {
      // Ask for more bits only when a longer code exists: an unused pattern
      // of a short code set (code-length codes stop at 7 bits) is corrupt
      // data, and waiting for bits that are never read stalls a stream.
      for (int k = len; k <= 15; k++)
        if (h->count[k]) return -1;
      return -2;
    }
    code |= static_cast<int>((b >> (len - 1)) & 1);
    int count = h->count[len];
    if (code - first < count) {
      *len_out = len;
      return h->sym[index + code - first];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -2;
}

inline int decode_sym(const uint16_t *fast, int bits, const huff_t *h, uint64_t b, int avail, int *len) {
  uint16_t e = fast[b & ((1u << bits) - 1)];
  if (e && (e & 15) <= avail) {
    *len = e & 15;
    return e >> 4;
  }
  if (e) return -1;  // a short code whose bits are not all here yet
  return walk(h, b, avail, len);
}

// Cursor of one run: the bit buffer is widened to 64 bits while running.
struct cursor_t {
  uint64_t bb;
  int bc;
  const uint8_t *in;
  uint64_t p, p0, end;
  uint8_t *out;
  uint64_t o, cap;
};

inline bool need(cursor_t &c, int n) {
  while (c.bc < n) {
    if (c.p >= c.end) return false;
    c.bb |= static_cast<uint64_t>(c.in[c.p++]) << c.bc;
    c.bc += 8;
  }
  return true;
}

inline uint32_t peek(const cursor_t &c, int n) { return static_cast<uint32_t>(c.bb & ((1ull << n) - 1)); }
inline void drop(cursor_t &c, int n) {
  c.bb >>= n;
  c.bc -= n;
}

inline uint64_t load64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// Copies `len` bytes from `dist` back; the caller guarantees room.
inline void copy_match(const morvek_inflate_state_t *s, cursor_t &c, uint32_t dist, uint32_t len) {
  uint8_t *dst = c.out + c.o;
  if (dist <= c.o) {
    const uint8_t *src = dst - dist;
    if (dist >= len) {
      memcpy(dst, src, len);
    } else if (dist == 1) {
      memset(dst, *src, len);
    } else {
      for (uint32_t i = 0; i < len; i++) dst[i] = src[i];
    }
    c.o += len;
    return;
  }
  // The source starts in the history ring (the output of earlier runs): that
  // part in at most two pieces, the rest from this run's output.
  const uint64_t x = s->total + c.o - dist;
  if (x < s->total) {
    const uint32_t from_ring = s->total - x < len ? static_cast<uint32_t>(s->total - x) : len;
    const uint32_t pos = static_cast<uint32_t>(x & (kWindow - 1));
    const uint32_t first = kWindow - pos < from_ring ? kWindow - pos : from_ring;
    memcpy(dst, s->window + pos, first);
    memcpy(dst + first, s->window, from_ring - first);
    c.o += from_ring;
    len -= from_ring;
  }
  // Whatever is left lies in this run's output, dist back (overlapping when
  // the match repeats a short period).
  for (uint32_t i = 0; i < len; i++, c.o++) c.out[c.o] = c.out[c.o - dist];
}

inline void store64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

// Slack the fast loop keeps at the end of the output: its copies move whole
// 16-byte chunks and may write up to 15 bytes past a match, never past out_cap.
constexpr uint64_t kCopySlack = 16;

// Output the fast loop writes between two looks at the interrupt flag.
constexpr uint64_t kPollBytes = 65536;

inline void copy16(uint8_t *dst, const uint8_t *src) {
  uint64_t a, b;
  memcpy(&a, src, 8);
  memcpy(&b, src + 8, 8);
  memcpy(dst, &a, 8);
  memcpy(dst + 8, &b, 8);
}

// A match wholly inside this run's output, by words; returns its end.
inline uint8_t *copy_match_fast(uint8_t *dst, uint32_t dist, uint32_t len) {
  uint8_t *const end = dst + len;
  const uint8_t *src = dst - dist;
  if (dist >= 16) {
    // Each chunk's source lies before its destination, all of it written.
    // Most matches fit the first chunk: no loop set-up for them.
    copy16(dst, src);
    if (len > 16) {
      dst += 16;
      src += 16;
      do {
        copy16(dst, src);
        dst += 16;
        src += 16;
      } while (dst < end);
    }
  } else if (dist >= 8) {
    store64(dst, load64(src));
    store64(dst + 8, load64(src + 8));
    if (len > 16) {
      dst += 16;
      src += 16;
      do {
        store64(dst, load64(src));
        dst += 8;
        src += 8;
      } while (dst < end);
    }
  } else if (dist == 1) {
    const uint64_t v = 0x0101010101010101ull * *src;
    do {
      store64(dst, v);
      store64(dst + 8, v);
      dst += 16;
    } while (dst < end);
  } else {
    // A short period: bytes one by one repeat it.
    for (uint32_t i = 0; i < len; i++) dst[i] = src[i];
  }
  return end;
}

}  // namespace

int morvek_inflate_new(morvek_arena_t *arena, morvek_inflate_state_t **state) {
  if (!arena || !state) return MORVEK_CODEC_EINVAL;
  auto *s = static_cast<morvek_inflate_state_t *>(morvek_arena_alloc(arena, sizeof(morvek_inflate_state_t)));
  if (!s) return MORVEK_CODEC_ENOMEM;
  morvek_inflate_reset(s);
  *state = s;
  return 0;
}

void morvek_inflate_reset(morvek_inflate_state_t *s) {
  if (s) memset(s, 0, sizeof *s);
}

void morvek_inflate_free(morvek_inflate_state_t *) {}

int morvek_inflate_needs_input(const morvek_inflate_state_t *s) { return s && s->need_input ? 1 : 0; }
uint64_t morvek_inflate_total_out(const morvek_inflate_state_t *s) { return s ? s->total : 0; }

int morvek_inflate_get_bits(const morvek_inflate_state_t *s, uint32_t *bits, int32_t *count) {
  if (!s || !bits || !count) return MORVEK_CODEC_EINVAL;
  *bits = s->bitbuf;
  *count = s->bitcnt;
  return 0;
}

int morvek_inflate_set_bits(morvek_inflate_state_t *s, uint32_t bits, int32_t count) {
  if (!s || count < 0 || count > 32) return MORVEK_CODEC_EINVAL;
  s->bitbuf = count == 32 ? bits : (bits & ((1u << count) - 1));
  s->bitcnt = count;
  return 0;
}

namespace {

void set_fixed(morvek_inflate_state_t *s) {
  if (s->fixed_built) return;
  for (int i = 0; i < 144; i++) s->lit_lens[i] = 8;
  for (int i = 144; i < 256; i++) s->lit_lens[i] = 9;
  for (int i = 256; i < 280; i++) s->lit_lens[i] = 7;
  for (int i = 280; i < 288; i++) s->lit_lens[i] = 8;
  for (int i = 0; i < 32; i++) s->dist_lens[i] = 5;
  build(s->lit_lens, 288, s->lit_fast, kLitBits, &s->lit_h);
  build(s->dist_lens, 32, s->dist_fast, kDistBits, &s->dist_h);
  build_wide(s->lit_lens, 288, s->lit_wide, kWideLitBits, true);
  build_wide(s->dist_lens, 32, s->dist_wide, kWideDistBits, false, s->dist_wide_sym);
  build_matches(s);
  s->fixed_built = 1;
}

// Dynamic block header, resumable at every code length.
int read_dynamic(morvek_inflate_state_t *s, cursor_t &c) {
  if (s->hdr_stage == 0) {
    if (!need(c, 14)) return kNeedInput;
    s->hlit = static_cast<uint16_t>(peek(c, 5) + 257);
    s->hdist = static_cast<uint16_t>(((c.bb >> 5) & 31) + 1);
    s->hclen = static_cast<uint16_t>(((c.bb >> 10) & 15) + 4);
    drop(c, 14);
    memset(s->clen_lens, 0, sizeof s->clen_lens);
    s->hdr_index = 0;
    s->hdr_stage = 1;
  }
  if (s->hdr_stage == 1) {
    while (s->hdr_index < s->hclen) {
      if (!need(c, 3)) return kNeedInput;
      s->clen_lens[s_clen_order[s->hdr_index++]] = static_cast<uint8_t>(peek(c, 3));
      drop(c, 3);
    }
    if (!build(s->clen_lens, 19, s->clen_fast, kClenBits, &s->clen_h)) return MORVEK_ERR_INFLATE_HUFFMAN;
    s->hdr_index = 0;
    s->hdr_stage = 2;
  }
  const int total = s->hlit + s->hdist;
  while (s->hdr_index < total) {
    if ((s->hdr_index & 63) == 0 && morvek_intr_check()) return MORVEK_CODEC_EINTR;
    need(c, 14);
    int l = 0;
    int sym = decode_sym(s->clen_fast, kClenBits, &s->clen_h, c.bb, c.bc, &l);
    if (sym == -1) return kNeedInput;
    if (sym < 0) return MORVEK_ERR_INFLATE_DATA;
    if (sym < 16) {
      s->lens[s->hdr_index++] = static_cast<uint8_t>(sym);
      drop(c, l);
      continue;
    }
    int extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    if (c.bc < l + extra) return kNeedInput;
    int rep = static_cast<int>((c.bb >> l) & ((1u << extra) - 1));
    uint8_t val = 0;
    if (sym == 16) {
      if (s->hdr_index == 0) return MORVEK_ERR_INFLATE_HUFFMAN;
      val = s->lens[s->hdr_index - 1];
      rep += 3;
    } else {
      rep += sym == 17 ? 3 : 11;
    }
    if (s->hdr_index + rep > total) return MORVEK_ERR_INFLATE_HUFFMAN;
    drop(c, l + extra);
    memset(s->lens + s->hdr_index, val, static_cast<size_t>(rep));
    s->hdr_index = static_cast<uint16_t>(s->hdr_index + rep);
  }
  memset(s->lit_lens, 0, sizeof s->lit_lens);
  memset(s->dist_lens, 0, sizeof s->dist_lens);
  memcpy(s->lit_lens, s->lens, s->hlit);
  memcpy(s->dist_lens, s->lens + s->hlit, s->hdist);
  s->fixed_built = 0;
  s->hdr_stage = 0;
  if (!build(s->lit_lens, 288, s->lit_fast, kLitBits, &s->lit_h)) return MORVEK_ERR_INFLATE_HUFFMAN;
  if (!build(s->dist_lens, 32, s->dist_fast, kDistBits, &s->dist_h)) return MORVEK_ERR_INFLATE_HUFFMAN;
  build_wide(s->lit_lens, 288, s->lit_wide, kDynLitBits, true);
  build_wide(s->dist_lens, 32, s->dist_wide, kWideDistBits, false);
  return 0;
}

// Finishes a pending match or stored copy. 0 done, -105 output full, or
// kNeedInput (stored data ran out).
int do_pending(morvek_inflate_state_t *s, cursor_t &c) {
  if (s->type == 0) {
    while (s->pending_len && c.bc >= 8) {
      if (c.o >= c.cap) return MORVEK_CODEC_ENOBUFS;
      c.out[c.o++] = static_cast<uint8_t>(c.bb);
      drop(c, 8);
      s->pending_len--;
    }
    uint64_t n = s->pending_len;
    if (n > c.cap - c.o) n = c.cap - c.o;
    if (n > c.end - c.p) n = c.end - c.p;
    if (n) memcpy(c.out + c.o, c.in + c.p, n);
    c.o += n;
    c.p += n;
    s->pending_len -= static_cast<uint32_t>(n);
    if (!s->pending_len) return 0;
    return c.o >= c.cap ? MORVEK_CODEC_ENOBUFS : kNeedInput;
  }
  if (!s->pending_len) return 0;
  uint64_t room = c.cap - c.o;
  uint32_t n = s->pending_len;
  if (n > room) n = static_cast<uint32_t>(room);
  copy_match(s, c, s->pending_dist, n);
  s->pending_len -= n;
  return s->pending_len ? MORVEK_CODEC_ENOBUFS : 0;
}

// The fast loop: enough input for a whole match and room for its output.
// Cursor fields live in locals here so they stay in registers. The literal
// table has `lit_bits` index bits: 12 for the fixed code, whose match
// entries need them, 10 for dynamic codes, rebuilt for every block.
// 1 to go on, 0 at the end of the block, or a code.
template <int lit_bits>
int fast_loop(morvek_inflate_state_t *s, cursor_t &c) {
  uint64_t bb = c.bb;
  int bc = c.bc;
  const uint8_t *ip = c.in + c.p;
  const uint8_t *const ip_last = c.in + c.end - 8;  // the last place a word load fits
  uint8_t *const out = c.out;
  uint8_t *op = out + c.o;
  // The last place a whole match fits, or sooner, so that an interrupt is
  // seen after at most kPollBytes (each symbol here writes a byte or more).
  uint8_t *op_last = out + c.cap - (258 + kCopySlack);
  if (static_cast<uint64_t>(op_last - op) > kPollBytes) op_last = op + kPollBytes;
  const uint32_t *const lit_wide = s->lit_wide;
  const uint32_t *const dist_wide = s->dist_wide;
  const uint64_t total = s->total;
  int result = 1;
  // At least 56 bits after a refill: a literal/length code with its extra
  // bits and a distance code with its extra bits take at most 48.
  auto refill = [&] {
    bb |= load64(ip) << bc;
    ip += static_cast<uint64_t>(63 - bc) >> 3;
    bc |= 56;
  };
  // The next symbol's entry is looked up as soon as its bits are known,
  // before the copy of the match before it, so the two overlap.
  refill();
  uint32_t e = lit_wide[bb & ((1u << lit_bits) - 1)];
  for (;;) {
    if (!wide_total(e)) {
      int l;
      int sym = walk(&s->lit_h, bb, bc, &l);
      if (sym < 0) {
        result = MORVEK_ERR_INFLATE_DATA;
        break;
      }
      e = lit_entry(sym, static_cast<uint32_t>(l));
    }
    const uint64_t before = bb;
    bb >>= wide_total(e);
    bc -= static_cast<int>(wide_total(e));
    const uint32_t kind = wide_kind(e);
    if (kind == kWideLiteral) {
      *op++ = static_cast<uint8_t>(e >> 16);
      // More literals without a refill while the bits last (a table
      // code takes at most lit_bits; the match room covers the bytes).
      for (int more = 0; more < 3 && bc >= lit_bits; more++) {
        const uint32_t e2 = lit_wide[bb & ((1u << lit_bits) - 1)];
        if (!wide_total(e2) || wide_kind(e2) != kWideLiteral) break;
        *op++ = static_cast<uint8_t>(e2 >> 16);
        bb >>= wide_total(e2);
        bc -= static_cast<int>(wide_total(e2));
      }
      if (ip > ip_last || op > op_last) break;
      refill();
      e = lit_wide[bb & ((1u << lit_bits) - 1)];
      continue;
    }
    uint32_t len, dist;
    if (lit_bits == kWideLitBits && kind == kWideMatch) {  // only the fixed code has them
      len = (e >> 16) & 511;
      const uint32_t dist_extra = (e >> 8) & 15;
      dist = s_dist_base[e >> 25] + static_cast<uint32_t>(bb & ((1u << dist_extra) - 1));
      bb >>= dist_extra;
      bc -= static_cast<int>(dist_extra);
    } else {
      if (kind == kWideEnd) {
        result = 0;
        break;
      }
      if (kind == kWideBad) {
        result = MORVEK_ERR_INFLATE_LENGTH;
        break;
      }
      len = (e >> 16) + wide_extra(e, before);
      uint32_t d = dist_wide[bb & ((1u << kWideDistBits) - 1)];
      if (!wide_total(d)) {
        int l;
        int sym = walk(&s->dist_h, bb, bc, &l);
        if (sym < 0) {
          result = MORVEK_ERR_INFLATE_DATA;
          break;
        }
        d = dist_entry(sym, static_cast<uint32_t>(l));
      }
      if (wide_kind(d) == kWideBad) {
        result = MORVEK_ERR_INFLATE_DISTANCE;
        break;
      }
      dist = (d >> 16) + wide_extra(d, bb);
      bb >>= wide_total(d);
      bc -= static_cast<int>(wide_total(d));
    }
    const uint64_t o = static_cast<uint64_t>(op - out);
    if (dist > total + o) {
      result = MORVEK_ERR_INFLATE_DISTANCE;
      break;
    }
    const bool more = ip <= ip_last;
    if (more) {
      refill();
      e = lit_wide[bb & ((1u << lit_bits) - 1)];
    }
    if (dist <= o) {
      op = copy_match_fast(op, dist, len);
    } else {
      c.o = o;
      copy_match(s, c, dist, len);
      op = out + c.o;
    }
    if (!more || op > op_last) break;
  }
  c.bb = bb & ((1ull << bc) - 1);
  c.bc = bc;
  c.p = static_cast<uint64_t>(ip - c.in);
  c.o = static_cast<uint64_t>(op - out);
  return result;
}

// Huffman block body. 0 at end of block, or a code.
int huffman_body(morvek_inflate_state_t *s, cursor_t &c) {
  for (;;) {
    int rc = do_pending(s, c);
    if (rc) return rc;
    if (++s->poll >= 4096) {
      s->poll = 0;
      if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    }
    if (!s->have_len && c.end - c.p >= 8 && c.cap - c.o >= 258 + kCopySlack) {
      const int result = s->type == 1 ? fast_loop<kWideLitBits>(s, c) : fast_loop<kDynLitBits>(s, c);
      if (result != 1) return result;
      if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
      continue;
    }
    // Careful path, one unit at a time, nothing consumed until a unit is whole.
    if (!s->have_len) {
      need(c, 20);
      int l = 0;
      int sym = decode_sym(s->lit_fast, kLitBits, &s->lit_h, c.bb, c.bc, &l);
      if (sym == -1) return kNeedInput;
      if (sym < 0) return MORVEK_ERR_INFLATE_DATA;
      if (sym < 256) {
        if (c.o >= c.cap) return MORVEK_CODEC_ENOBUFS;
        c.out[c.o++] = static_cast<uint8_t>(sym);
        drop(c, l);
        continue;
      }
      if (sym == 256) {
        drop(c, l);
        return 0;
      }
      if (sym > 285) return MORVEK_ERR_INFLATE_LENGTH;
      int idx = sym - 257;
      int extra = s_len_extra[idx];
      if (c.bc < l + extra) return kNeedInput;
      s->cur_len = s_len_base[idx] + static_cast<uint32_t>((c.bb >> l) & ((1u << extra) - 1));
      drop(c, l + extra);
      s->have_len = 1;
    }
    need(c, 28);
    int l = 0;
    int sym = decode_sym(s->dist_fast, kDistBits, &s->dist_h, c.bb, c.bc, &l);
    if (sym == -1) return kNeedInput;
    if (sym < 0) return MORVEK_ERR_INFLATE_DATA;
    if (sym >= 30) return MORVEK_ERR_INFLATE_DISTANCE;
    int extra = s_dist_extra[sym];
    if (c.bc < l + extra) return kNeedInput;
    uint32_t dist = s_dist_base[sym] + static_cast<uint32_t>((c.bb >> l) & ((1u << extra) - 1));
    if (dist > s->total + c.o) return MORVEK_ERR_INFLATE_DISTANCE;
    drop(c, l + extra);
    s->have_len = 0;
    s->pending_len = s->cur_len;
    s->pending_dist = dist;
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
  }
}

int run_blocks(morvek_inflate_state_t *s, cursor_t &c) {
  for (;;) {
    if (!s->in_block) {
      if (!need(c, 3)) return kNeedInput;
      s->final = static_cast<uint8_t>(c.bb & 1);
      s->type = static_cast<int32_t>((c.bb >> 1) & 3);
      if (s->type == 3) return MORVEK_ERR_INFLATE_DATA;
      drop(c, 3);
      s->in_block = 1;
      s->tables_ready = 0;
      s->hdr_stage = 0;
      s->have_len = 0;
    }
    if (s->type == 0) {
      if (!s->tables_ready) {
        drop(c, c.bc & 7);
        if (!need(c, 32)) return kNeedInput;
        uint32_t len = static_cast<uint32_t>(c.bb & 0xFFFF);
        uint32_t nlen = static_cast<uint32_t>((c.bb >> 16) & 0xFFFF);
        if (((len + nlen) & 0xFFFF) != 0xFFFF) return MORVEK_ERR_INFLATE_DATA;
        drop(c, 32);
        s->pending_len = len;
        s->tables_ready = 1;
      }
      int rc = do_pending(s, c);
      if (rc) return rc;
    } else {
      if (!s->tables_ready) {
        if (s->type == 1) {
          set_fixed(s);
        } else {
          int rc = read_dynamic(s, c);
          if (rc) return rc;
        }
        s->tables_ready = 1;
      }
      int rc = huffman_body(s, c);
      if (rc) return rc;
    }
    s->in_block = 0;
    s->tables_ready = 0;
    if (s->final) {
      s->done = 1;
      return 0;
    }
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
  }
}

// Keeps the last 32 KiB of output in the ring for later runs.
void update_window(morvek_inflate_state_t *s, const uint8_t *out, uint64_t n) {
  if (!n) return;
  uint64_t start = s->total;
  if (n > kWindow) {
    out += n - kWindow;
    start += n - kWindow;
    n = kWindow;
  }
  uint32_t pos = static_cast<uint32_t>(start & (kWindow - 1));
  uint32_t first = kWindow - pos;
  if (first > n) first = static_cast<uint32_t>(n);
  memcpy(s->window + pos, out, first);
  memcpy(s->window, out + first, n - first);
}

}  // namespace

int morvek_inflate_run(morvek_inflate_state_t *s, const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t out_cap,
                       uint64_t *produced, uint64_t *in_pos) {
  if (!s || !produced || !in_pos || (!in && in_len) || (!out && out_cap)) return MORVEK_CODEC_EINVAL;
  *produced = 0;
  s->need_input = 0;
  if (s->done) return 0;
  if (s->error) return s->error;
  if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
  if (*in_pos > in_len) return MORVEK_CODEC_EINVAL;
  cursor_t c{s->bitbuf, s->bitcnt, in, *in_pos, *in_pos, in_len, out, 0, out_cap};
  int rc = run_blocks(s, c);
  if (rc == kNeedInput) {
    s->need_input = 1;
    rc = MORVEK_ERR_INFLATE_DATA;
  } else if (rc < 0 && rc != MORVEK_CODEC_ENOBUFS && rc != MORVEK_CODEC_EINTR) {
    s->error = rc;
  }
  // Hand back whole bytes this run took but did not use: all of them at the
  // end of the stream, otherwise enough to fit the 32-bit bit buffer.
  uint64_t taken = c.p - c.p0;
  uint64_t give = 0;
  if (s->done) {
    give = static_cast<uint64_t>(c.bc / 8);
  } else if (c.bc > 32) {
    give = static_cast<uint64_t>((c.bc - 32 + 7) / 8);
  }
  if (give > taken) give = taken;
  c.p -= give;
  c.bc -= static_cast<int>(give * 8);
  c.bb &= c.bc >= 64 ? ~0ull : ((1ull << c.bc) - 1);
  s->bitbuf = static_cast<uint32_t>(c.bb);
  s->bitcnt = c.bc;
  update_window(s, out, c.o);
  s->total += c.o;
  *produced = c.o;
  *in_pos = c.p;
  return rc;
}

int morvek_inflate_buf_to_arena(const morvek_inflate_buf_t *buf, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len) {
  auto *res = static_cast<uint8_t *>(morvek_arena_alloc(arena, buf->len ? buf->len : 1));
  if (!res) return MORVEK_CODEC_ENOMEM;
  memcpy(res, buf->data, buf->len);
  *out = res;
  *out_len = buf->len;
  return 0;
}

int morvek_inflate_into_buf(morvek_inflate_state_t *s, const uint8_t *in, uint64_t in_len, uint64_t *in_pos,
                            morvek_inflate_buf_t *buf) {
  if (!buf->data) {
    // First guess ten to one, then double and carry on where the run stopped
    // (the state keeps its place, so nothing is decoded twice).
    uint64_t cap = in_len > (uint64_t(1) << 30) / 10 ? (uint64_t(1) << 30) : in_len * 10;
    if (cap < 65536) cap = 65536;
    if (buf->max && cap > buf->max) cap = buf->max;
    buf->data = static_cast<uint8_t *>(malloc(cap ? cap : 1));
    if (!buf->data) return MORVEK_CODEC_ENOMEM;
    buf->cap = cap;
    buf->len = 0;
  }
  for (;;) {
    uint64_t got = 0;
    int rc = morvek_inflate_run(s, in, in_len, buf->data + buf->len, buf->cap - buf->len, &got, in_pos);
    buf->len += got;
    if (rc != MORVEK_CODEC_ENOBUFS) return rc;
    if (buf->max && buf->cap >= buf->max) return MORVEK_ERR_CODEC_LIMIT;
    uint64_t ncap = buf->cap * 2;
    if (ncap < buf->cap || ncap > (uint64_t(1) << 62)) return MORVEK_CODEC_ENOMEM;
    if (buf->max && ncap > buf->max) ncap = buf->max;
    auto *nb = static_cast<uint8_t *>(realloc(buf->data, ncap));
    if (!nb) return MORVEK_CODEC_ENOMEM;
    buf->data = nb;
    buf->cap = ncap;
  }
}

int morvek_inflate_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len, uint64_t *consumed, uint64_t max_out) {
  if (!in || !in_len || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  morvek_inflate_state_t *s = nullptr;
  int rc = morvek_inflate_new(arena, &s);
  if (rc) return rc;
  morvek_inflate_buf_t buf{nullptr, 0, 0, max_out};
  uint64_t pos = 0;
  rc = morvek_inflate_into_buf(s, in, in_len, &pos, &buf);
  if (rc == 0) {
    rc = morvek_inflate_buf_to_arena(&buf, arena, out, out_len);
    if (rc == 0 && consumed) *consumed = pos;
  }
  free(buf.data);
  return rc;
}

int morvek_inflate(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                   uint64_t *consumed) {
  return morvek_inflate_capped(in, in_len, arena, out, out_len, consumed, 0);
}
