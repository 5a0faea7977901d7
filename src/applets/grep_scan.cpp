// grep's whole-buffer scanners: where the next occurrence of one literal, or
// of any literal of a small set, starts. The SIMD paths test 16 or 32 start
// positions at once and hand every candidate to the same byte-exact check as
// the scalar reference, so they answer exactly as it does; they never read
// past `len`.
#include "applets/grep_scan.h"

#include <immintrin.h>
#include <string.h>
#include <sys/platform/x86.h>

#include <algorithm>

namespace {

// Rank of each byte by how often it occurs in source code and prose (0 the
// rarest). Only the order matters: the needle is tested at its two rarest
// bytes, which keeps false candidates few.
const uint8_t s_byte_rank[256] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   177, 242, 9,   132, 141, 10,  11,  12,  13,  14,  15,  16,  17,
    18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  255, 173, 178, 192, 153, 163, 196, 170, 213, 214, 199, 172,
    231, 215, 230, 245, 218, 224, 220, 201, 194, 188, 191, 185, 190, 193, 234, 205, 210, 203, 211, 156, 174, 223,
    204, 216, 208, 226, 202, 206, 195, 227, 171, 183, 221, 197, 217, 228, 207, 164, 222, 225, 232, 198, 182, 184,
    186, 189, 162, 168, 175, 167, 150, 240, 166, 249, 235, 243, 241, 254, 237, 229, 236, 252, 176, 200, 244, 239,
    248, 250, 246, 187, 247, 251, 253, 238, 219, 209, 212, 233, 181, 180, 165, 179, 169, 28,  158, 104, 127, 131,
    129, 125, 76,  98,  105, 94,  84,  70,  85,  113, 77,  90,  99,  78,  86,  103, 140, 95,  79,  29,  139, 155,
    71,  101, 152, 151, 96,  111, 133, 142, 123, 119, 146, 106, 97,  136, 134, 160, 83,  114, 80,  145, 115, 100,
    124, 149, 128, 144, 120, 109, 154, 81,  121, 82,  112, 135, 143, 137, 122, 108, 30,  31,  159, 161, 138, 148,
    91,  32,  87,  92,  33,  34,  35,  36,  102, 93,  147, 130, 37,  38,  39,  40,  41,  116, 117, 118, 42,  43,
    44,  45,  46,  47,  110, 126, 157, 48,  72,  88,  73,  74,  75,  89,  49,  50,  51,  52,  53,  107, 54,  55,
    56,  57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,
};

// Only ASCII letters change; bytes from 0x80 up pass through, so an accented letter in UTF-8 still
// matches only its exact bytes under icase.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
// A byte that is not an ASCII letter comes back unchanged, so a byte pair built from it holds the
// same value twice and the scanners need no special case.
unsigned char other_case(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 32);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  return c;
}

// Only the text side is folded here. `lit` must already be folded, as the two init functions do
// under icase; an upper-case letter left in it could never match.
bool same_folded(const unsigned char *t, const unsigned char *lit, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (fold(t[i]) != lit[i]) return false;
  return true;
}

// ---- One literal -----------------------------------------------------------------

inline bool needle_at(const morvek_grep_needle_t *n, const unsigned char *t, size_t s) {
  const unsigned char *l = reinterpret_cast<const unsigned char *>(n->lit.data());
  return n->icase ? same_folded(t + s, l, n->lit.size()) : memcmp(t + s, l, n->lit.size()) == 0;
}

// Besides being the reference, this finishes the tail for the SIMD scanners, where too few bytes
// remain for a full block. The two byte tests are a cheap filter; needle_at decides.
size_t needle_scalar(const morvek_grep_needle_t *n, const unsigned char *t, size_t from, size_t len) {
  const size_t L = n->lit.size();
  // The length test must come first: with len < L the unsigned len - L would wrap to a huge value
  // and let the loop read past the text.
  if (len < L || from > len - L) return len;
  for (size_t s = from; s <= len - L; s++) {
    const unsigned char c1 = t[s + n->i1], c2 = t[s + n->i2];
    if ((c1 == n->b1[0] || c1 == n->b1[1]) && (c2 == n->b2[0] || c2 == n->b2[1]) && needle_at(n, t, s)) return s;
  }
  return len;
}

size_t needle_sse2(const morvek_grep_needle_t *n, const unsigned char *t, size_t from, size_t len) {
  const size_t L = n->lit.size();
  // Passing this test means len - s starts at L or more, so the unsigned subtraction in the loop
  // condition cannot wrap. It stays that way because a round needs L + 15 bytes and consumes 16,
  // leaving at least L - 1. That relies on L being at least 1; empty literals are answered before
  // this is called.
  if (len < L || from > len - L) return len;
  const __m128i c1a = _mm_set1_epi8(static_cast<char>(n->b1[0])), c1b = _mm_set1_epi8(static_cast<char>(n->b1[1]));
  const __m128i c2a = _mm_set1_epi8(static_cast<char>(n->b2[0])), c2b = _mm_set1_epi8(static_cast<char>(n->b2[1]));
  size_t s = from;
  // Starts s .. s + 15 are all whole occurrences' starts, and the loads at
  // s + i1 and s + i2 end before len.
  while (len - s >= L + 15) {
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + s + n->i1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + s + n->i2));
    const __m128i m = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(v1, c1a), _mm_cmpeq_epi8(v1, c1b)),
                                    _mm_or_si128(_mm_cmpeq_epi8(v2, c2a), _mm_cmpeq_epi8(v2, c2b)));
    // Bit k stands for start s + k. Taking the lowest set bit first and clearing it with bits &
    // (bits - 1) visits candidates left to right, so the first one verified is the leftmost
    // occurrence.
    for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)); bits; bits &= bits - 1) {
      const size_t at = s + static_cast<size_t>(__builtin_ctz(bits));
      if (needle_at(n, t, at)) return at;
    }
    s += 16;
  }
  // At most 15 starts are left. With L = 5 and len = 20 the loop runs once from 0, s becomes 16,
  // and the scalar search returns len at once because 16 > 15.
  return needle_scalar(n, t, s, len);
}

// The wanted byte values, each repeated across a whole register. They are set up once per call so
// that the loops only load text and compare.
struct NeedleAvx2 {
  __m256i c1a, c1b, c2a, c2b;
};

// The target attribute lets this code use AVX2 while the rest of the file is built without it. It
// may therefore run only when the level is AVX2, which morvek_grep_simd_best reports after asking
// the processor.
__attribute__((target("avx2"))) inline __m256i needle_mask_avx2(const NeedleAvx2 &c, const morvek_grep_needle_t *n,
                                                                const unsigned char *t, size_t s) {
  const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + s + n->i1));
  const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + s + n->i2));
  return _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v1, c.c1a), _mm256_cmpeq_epi8(v1, c.c1b)),
                          _mm256_or_si256(_mm256_cmpeq_epi8(v2, c.c2a), _mm256_cmpeq_epi8(v2, c.c2b)));
}

// The first verified candidate among the 32 starts from s, or SIZE_MAX.
__attribute__((target("avx2"))) inline size_t needle_check_avx2(const morvek_grep_needle_t *n,
                                                                const unsigned char *t, size_t s, __m256i m) {
  for (uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(m)); bits; bits &= bits - 1) {
    const size_t at = s + static_cast<size_t>(__builtin_ctz(bits));
    if (needle_at(n, t, at)) return at;
  }
  // SIZE_MAX is greater than any real position, which needle_nul_avx2 relies on when it compares a
  // NUL's position with this result.
  return SIZE_MAX;
}

__attribute__((target("avx2"))) size_t needle_avx2(const morvek_grep_needle_t *n, const unsigned char *t,
                                                   size_t from, size_t len) {
  const size_t L = n->lit.size();
  if (len < L || from > len - L) return len;
  NeedleAvx2 c;
  c.c1a = _mm256_set1_epi8(static_cast<char>(n->b1[0]));
  c.c1b = _mm256_set1_epi8(static_cast<char>(n->b1[1]));
  c.c2a = _mm256_set1_epi8(static_cast<char>(n->b2[0]));
  c.c2b = _mm256_set1_epi8(static_cast<char>(n->b2[1]));
  size_t s = from;
  // Two blocks per round; most rounds find no candidate in either.
  while (len - s >= L + 63) {
    const __m256i m0 = needle_mask_avx2(c, n, t, s), m1 = needle_mask_avx2(c, n, t, s + 32);
    const __m256i any = _mm256_or_si256(m0, m1);
    // One test covers 64 starts. Only when some bit is set are the masks extracted and candidates
    // compared, and then the lower block goes first so that the leftmost occurrence wins.
    if (!_mm256_testz_si256(any, any)) {
      size_t at = needle_check_avx2(n, t, s, m0);
      if (at == SIZE_MAX) at = needle_check_avx2(n, t, s + 32, m1);
      if (at != SIZE_MAX) return at;
    }
    s += 64;
  }
  // This runs at most once: fewer than L + 63 bytes remain after the loop above, and one round
  // takes 32 of them. Up to 31 starts are then left for the scalar search.
  while (len - s >= L + 31) {
    const size_t at = needle_check_avx2(n, t, s, needle_mask_avx2(c, n, t, s));
    if (at != SIZE_MAX) return at;
    s += 32;
  }
  return needle_scalar(n, t, s, len);
}

// The same, also stopping at a NUL byte: the first start in [from, len)
// where the literal occurs or a NUL is, or len. The NUL test shares the
// scan's loads and blocks, so a file's binary check costs no extra pass.
__attribute__((target("avx2"))) size_t needle_nul_avx2(const morvek_grep_needle_t *n, const unsigned char *t,
                                                       size_t from, size_t len, bool *nul) {
  // There is no early return for a text shorter than the literal, because it may still hold a NUL.
  // The loop condition therefore checks len against L + 63 before subtracting, and short texts
  // fall through to the tail code.
  const size_t L = n->lit.size();
  NeedleAvx2 c;
  c.c1a = _mm256_set1_epi8(static_cast<char>(n->b1[0]));
  c.c1b = _mm256_set1_epi8(static_cast<char>(n->b1[1]));
  c.c2a = _mm256_set1_epi8(static_cast<char>(n->b2[0]));
  c.c2b = _mm256_set1_epi8(static_cast<char>(n->b2[1]));
  const __m256i zero = _mm256_setzero_si256();
  size_t s = from;
  // The byte loads at s .. s + 63 end before len as the needle's do.
  while (len >= L + 63 && s <= len - L - 63) {
    const __m256i m0 = needle_mask_avx2(c, n, t, s), m1 = needle_mask_avx2(c, n, t, s + 32);
    const __m256i z0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + s)), zero);
    const __m256i z1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + s + 32)), zero);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(z0, z1));
    if (!_mm256_testz_si256(any, any)) {
      // Bit k is set when t[s + k] is NUL. Each half goes through uint32_t before widening:
      // movemask returns an int, and a set bit 31 would otherwise be sign-extended over the other
      // block's bits.
      const uint64_t zb = static_cast<uint32_t>(_mm256_movemask_epi8(z0)) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(z1))) << 32;
      size_t at = needle_check_avx2(n, t, s, m0);
      if (at == SIZE_MAX) at = needle_check_avx2(n, t, s + 32, m1);
      // Whichever comes first is reported. With a NUL at s + 10, a match at s + 40 gives the NUL,
      // while a match at s + 5 is returned with *nul left as it was. On a tie, when the literal
      // itself starts with a NUL, the NUL wins; with no match, `at` is SIZE_MAX and any NUL wins.
      if (zb && s + static_cast<size_t>(__builtin_ctzll(zb)) <= at) {
        const size_t z = s + static_cast<size_t>(__builtin_ctzll(zb));
        *nul = true;
        return z;
      }
      if (at != SIZE_MAX) return at;
    }
    s += 64;
  }
  const size_t at = needle_avx2(n, t, s, len);
  // The NUL search covers the match's first byte too, which gives the same tie rule as in the
  // loop. NULs further on are left for a later call.
  const size_t zl = at < len ? at + 1 : len;
  // The loop can end with s == len, for example with a one-byte literal and a text of exactly 64
  // bytes; then nothing is left to check.
  const void *z = s < zl ? memchr(t + s, 0, zl - s) : nullptr;
  if (z) {
    *nul = true;
    return static_cast<size_t>(static_cast<const unsigned char *>(z) - t);
  }
  return at;
}

// ---- A set of literals -----------------------------------------------------------

inline uint32_t head_hash(uint32_t word) { return (word * 0x9e3779b1u) >> 16; }

// Confirms a candidate in order of cost: the hash bitmap, then the first four bytes as one
// integer, then the remaining bytes. `buckets` has one bit for each bucket whose nibble tables
// accepted this position. The answer is only whether some literal starts here, not which one.
inline bool set_at(const morvek_grep_fprint_t *f, const unsigned char *t, size_t len, size_t pos, unsigned buckets) {
  uint32_t head4 = 0;
  const size_t room = len - pos;
  // Near the end fewer than four bytes may be left; only those are read, and the missing ones stay
  // zero in head4.
  const size_t hn = std::min<size_t>(4, room);
  for (size_t i = 0; i < hn; i++) {
    const unsigned char c = f->icase ? fold(t[pos + i]) : t[pos + i];
    head4 |= static_cast<uint32_t>(c) << (8 * i);
  }
  // The caller guarantees room >= min_len, so the hashed prefix is whole.
  const uint32_t pk = f->min_len >= 4 ? head4 : head4 & ((1u << (8 * f->min_len)) - 1);
  // The key and hash must be computed exactly as in morvek_grep_fprint_init, or real occurrences
  // would be dropped here. The upper ten bits pick the word and the lower six the bit: hash 4660
  // is bit 52 of word 72.
  const uint32_t hh = head_hash(pk);
  if (!((f->heads[hh >> 6] >> (hh & 63)) & 1)) return false;
  for (; buckets; buckets &= buckets - 1) {
    for (const morvek_grep_fprint_t::Lit &l : f->bucket[__builtin_ctz(buckets)]) {
      const size_t L = l.text.size();
      // A literal longer than the rest of the text cannot occur here. Skipping it before any
      // comparison also keeps memcmp from reading past len.
      if (L > room) continue;
      // Shifting a 32-bit value by 32 is undefined, so lengths of four and more get the full mask
      // separately. A two-byte literal gives 0xffff.
      const uint32_t keep = L >= 4 ? 0xffffffffu : (1u << (8 * L)) - 1;
      if ((head4 & keep) != l.head) continue;
      const unsigned char *lt = reinterpret_cast<const unsigned char *>(l.text.data());
      if (L <= 4 || (f->icase ? same_folded(t + pos + 4, lt + 4, L - 4) : memcmp(t + pos + 4, lt + 4, L - 4) == 0))
        return true;
    }
  }
  return false;
}

size_t set_scalar(const morvek_grep_fprint_t *f, const unsigned char *t, size_t from, size_t len) {
  if (len < f->min_len || from > len - f->min_len) return len;
  for (size_t s = from; s <= len - f->min_len; s++) {
    // All eight buckets start as possible, and each text byte removes those that do not accept it.
    // The loop stops as soon as none is left.
    unsigned bits = 0xff;
    for (uint32_t j = 0; j < f->width && bits; j++) {
      const unsigned char c = t[s + j];
      // The two nibbles are looked up independently, so mixtures pass too. A bucket holding 'a'
      // (0x61) and 'r' (0x72) at this offset also accepts 'b' (0x62) and 'q' (0x71), which is why
      // set_at must confirm every hit.
      bits &= f->lo[j][c & 15] & f->hi[j][c >> 4];
    }
    if (bits && set_at(f, t, len, s, bits)) return s;
  }
  return len;
}

__attribute__((target("ssse3"))) size_t set_ssse3(const morvek_grep_fprint_t *f, const unsigned char *t,
                                                  size_t from, size_t len) {
  if (len < f->min_len || from > len - f->min_len) return len;
  const uint32_t W = f->width;
  __m128i lo[3], hi[3];
  // The aligned loads depend on the alignas(16) of the tables in morvek_grep_fprint_t. All three
  // pairs are loaded, but the scan loop applies only the first W.
  for (uint32_t j = 0; j < 3; j++) {
    lo[j] = _mm_load_si128(reinterpret_cast<const __m128i *>(f->lo[j]));
    hi[j] = _mm_load_si128(reinterpret_cast<const __m128i *>(f->hi[j]));
  }
  const __m128i nib = _mm_set1_epi8(0x0f), zero = _mm_setzero_si128();
  size_t s = from;
  // The last load starts at s + W - 1 and needs 16 bytes, hence W + 15. The bound uses the width,
  // not the shortest length: with W = 3, min_len = 5 and 18 bytes left, start s + 15 has only
  // three bytes, and set_at turns it down by its length test.
  while (len - s >= W + 15) {
    __m128i res = _mm_set1_epi8(static_cast<char>(0xff));
    for (uint32_t j = 0; j < W; j++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(t + s + j));
      const __m128i l = _mm_shuffle_epi8(lo[j], _mm_and_si128(v, nib));
      // There is no per-byte shift, so 16-bit lanes are shifted and the mask removes the bits that
      // came in from the neighbouring byte. The shuffle also yields zero for an index with its top
      // bit set, so the low nibbles need masking as well.
      const __m128i h = _mm_shuffle_epi8(hi[j], _mm_and_si128(_mm_srli_epi16(v, 4), nib));
      res = _mm_and_si128(res, _mm_and_si128(l, h));
    }
    // The comparison marks the starts with no bucket left, so it is inverted. Only 16 bits are
    // meaningful; without the 0xffff mask the inverted upper half would index past b.
    unsigned bits = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(res, zero))) & 0xffffu;
    if (bits) {
      alignas(16) unsigned char b[16];
      _mm_store_si128(reinterpret_cast<__m128i *>(b), res);
      for (; bits; bits &= bits - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
        if (set_at(f, t, len, s + i, b[i])) return s + i;
      }
    }
    s += 16;
  }
  return set_scalar(f, t, s, len);
}

__attribute__((target("avx2"))) size_t set_avx2(const morvek_grep_fprint_t *f, const unsigned char *t,
                                                size_t from, size_t len) {
  if (len < f->min_len || from > len - f->min_len) return len;
  const uint32_t W = f->width;
  __m256i lo[3], hi[3];
  for (uint32_t j = 0; j < 3; j++) {
    // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need their
    // own copy of the 16-byte table.
    lo[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(f->lo[j])));
    hi[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(f->hi[j])));
  }
  const __m256i nib = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  size_t s = from;
  while (len - s >= W + 31) {
    __m256i res = _mm256_set1_epi8(static_cast<char>(0xff));
    for (uint32_t j = 0; j < W; j++) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + s + j));
      const __m256i l = _mm256_shuffle_epi8(lo[j], _mm256_and_si256(v, nib));
      const __m256i h = _mm256_shuffle_epi8(hi[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
      res = _mm256_and_si256(res, _mm256_and_si256(l, h));
    }
    // All 32 bits stand for starts here, so unlike in the 16-byte version no mask is needed after
    // the inversion.
    uint32_t bits = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(res, zero)));
    if (bits) {
      alignas(32) unsigned char b[32];
      _mm256_store_si256(reinterpret_cast<__m256i *>(b), res);
      for (; bits; bits &= bits - 1) {
        const unsigned i = static_cast<unsigned>(__builtin_ctz(bits));
        if (set_at(f, t, len, s + i, b[i])) return s + i;
      }
    }
    s += 32;
  }
  return set_scalar(f, t, s, len);
}

}  // namespace

// The scalar level is never returned. SSE here promises no more than SSE2, which is enough for the
// needle; the fingerprint needs SSSE3 and checks for it in its own init.
morvek_grep_simd_t morvek_grep_simd_best(void) {
  // The C library's record of the processor: the compiler's own probe would
  // run in every process before main. Read per call (once per pattern): a
  // guarded static would cost a short run a page fault.
  return CPU_FEATURE_ACTIVE(AVX2) ? MORVEK_GREP_SIMD_AVX2 : MORVEK_GREP_SIMD_SSE;
}

void morvek_grep_needle_init(morvek_grep_needle_t *n, std::string_view lit, bool icase) {
  n->lit.assign(lit.data(), lit.size());
  n->icase = icase;
  if (icase)
    for (char &c : n->lit) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  n->level = morvek_grep_simd_best();
  const size_t L = n->lit.size();
  // The offsets and byte pairs are left alone for an empty literal. The find functions answer that
  // case before they would use them.
  if (L == 0) return;
  // Under icase a position accepts both cases of its letter, so it filters only as well as the
  // commoner of the two; hence the maximum.
  auto rank = [&](size_t i) {
    const unsigned char c = static_cast<unsigned char>(n->lit[i]);
    return icase ? std::max(s_byte_rank[c], s_byte_rank[other_case(c)]) : s_byte_rank[c];
  };
  size_t r1 = 0;
  for (size_t i = 1; i < L; i++)
    if (rank(i) < rank(r1)) r1 = i;
  // The second offset prefers another byte value: a pair of equal bytes
  // filters less than two different ones.
  size_t r2 = r1;
  // r2 == r1 means nothing has been chosen yet, and a one-byte literal ends that way, testing the
  // same byte twice. In "xxy", with 'x' the rarer, r1 is 0 and r2 first becomes 1, then moves to 2
  // because 'y' differs. "xxx" keeps offsets 0 and 1.
  for (size_t i = 0; i < L; i++) {
    if (i == r1) continue;
    const bool differs = n->lit[i] != n->lit[r1];
    const bool best_differs = r2 != r1 && n->lit[r2] != n->lit[r1];
    if (r2 == r1 || (differs && !best_differs) || (differs == best_differs && rank(i) < rank(r2))) r2 = i;
  }
  n->i1 = static_cast<uint32_t>(r1);
  n->i2 = static_cast<uint32_t>(r2);
  const unsigned char c1 = static_cast<unsigned char>(n->lit[r1]), c2 = static_cast<unsigned char>(n->lit[r2]);
  n->b1[0] = c1;
  n->b1[1] = icase ? other_case(c1) : c1;
  n->b2[0] = c2;
  n->b2[1] = icase ? other_case(c2) : c2;
}

size_t morvek_grep_needle_find_at(const morvek_grep_needle_t *n, morvek_grep_simd_t level, const char *text,
                                  size_t from, size_t len) {
  if (from > len) return len;
  if (n->lit.empty()) return from;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  // One exact byte is just what memchr looks for. Under icase two values may match, so that case
  // takes the scanners, and the scalar level keeps its plain loop so that it remains an
  // independent reference.
  if (n->lit.size() == 1 && !n->icase && level != MORVEK_GREP_SIMD_SCALAR) {
    const void *p = memchr(t + from, n->b1[0], len - from);
    return p ? static_cast<size_t>(static_cast<const unsigned char *>(p) - t) : len;
  }
  switch (level) {
    case MORVEK_GREP_SIMD_AVX2: return needle_avx2(n, t, from, len);
    case MORVEK_GREP_SIMD_SSE: return needle_sse2(n, t, from, len);
    default: return needle_scalar(n, t, from, len);
  }
}

size_t morvek_grep_needle_find(const morvek_grep_needle_t *n, const char *text, size_t from, size_t len) {
  return morvek_grep_needle_find_at(n, n->level, text, from, len);
}

size_t morvek_grep_needle_find_nul_at(const morvek_grep_needle_t *n, morvek_grep_simd_t level, const char *text,
                                      size_t from, size_t len, bool *nul) {
  *nul = false;
  if (from >= len) return len;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  // An empty literal must not reach the AVX2 scan, whose loop bounds assume at least one byte; it
  // goes through the general path below.
  if (level == MORVEK_GREP_SIMD_AVX2 && !n->lit.empty()) return needle_nul_avx2(n, t, from, len, nul);
  const size_t at = morvek_grep_needle_find_at(n, level, text, from, len);
  // Only the text up to and including the match's first byte is checked, so a returned match says
  // nothing about NULs after that byte.
  const size_t zl = at < len ? at + 1 : len;
  const void *z = memchr(t + from, 0, zl - from);
  if (!z) return at;
  *nul = true;
  return static_cast<size_t>(static_cast<const unsigned char *>(z) - t);
}

size_t morvek_grep_needle_find_nul(const morvek_grep_needle_t *n, const char *text, size_t from, size_t len,
                                   bool *nul) {
  return morvek_grep_needle_find_nul_at(n, n->level, text, from, len, nul);
}

// `f` must be freshly constructed: the nibble tables are built by OR-ing bits in and the buckets
// by appending, and neither is cleared here. When the set is refused, `f` has not been touched.
bool morvek_grep_fprint_init(morvek_grep_fprint_t *f, const std::vector<std::string> &lits, bool icase) {
  // Past this many literals the eight buckets pass too many false
  // candidates to beat the automaton alone.
  constexpr size_t kMaxLiterals = 128;
  if (lits.empty() || lits.size() > kMaxLiterals) return false;
  std::vector<std::string> v;
  for (const std::string &s : lits) {
    if (s.empty()) return false;
    std::string t = s;
    if (icase)
      for (char &c : t) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    v.push_back(std::move(t));
  }
  std::sort(v.begin(), v.end());
  // Folding came before this, so under icase "Foo" and "foo" merge into one literal and do not
  // take up two places.
  v.erase(std::unique(v.begin(), v.end()), v.end());
  f->icase = icase;
  f->min_len = static_cast<uint32_t>(v[0].size());
  for (const std::string &s : v) f->min_len = std::min(f->min_len, static_cast<uint32_t>(s.size()));
  f->width = std::min<uint32_t>(3, f->min_len);
  // 1024 words of 64 bits give one bit for each of the 65536 possible hash values.
  f->heads.assign(1024, 0);
  // Sorted literals share buckets with their neighbours, whose first bytes
  // tend to agree, so a bucket's nibble sets stay small.
  for (size_t i = 0; i < v.size(); i++) {
    // Up to eight literals get a bucket each. Beyond that they are spread in sorted order: of 20
    // literals, numbers 0 to 2 go to bucket 0, number 3 to bucket 1 and number 19 to bucket 7.
    const unsigned b = static_cast<unsigned>(v.size() <= 8 ? i : i * 8 / v.size());
    morvek_grep_fprint_t::Lit l{v[i], 0};
    for (size_t k = 0; k < std::min<size_t>(4, v[i].size()); k++)
      l.head |= static_cast<uint32_t>(static_cast<unsigned char>(v[i][k])) << (8 * k);
    for (uint32_t j = 0; j < f->width; j++) {
      const unsigned char c = static_cast<unsigned char>(v[i][j]);
      // The scanners look up raw text bytes without folding them, so under icase both cases must
      // be entered in the tables.
      for (unsigned char x : {c, icase ? other_case(c) : c}) {
        f->lo[j][x & 15] |= static_cast<unsigned char>(1u << b);
        f->hi[j][x >> 4] |= static_cast<unsigned char>(1u << b);
      }
    }
    // Every literal is hashed over the same number of bytes, so one lookup per position serves the
    // whole set. With "if" and "while" the shortest length is 2, and "while" is entered under
    // "wh".
    const uint32_t pk = f->min_len >= 4 ? l.head : l.head & ((1u << (8 * f->min_len)) - 1);
    const uint32_t hh = head_hash(pk);
    f->heads[hh >> 6] |= uint64_t(1) << (hh & 63);
    f->bucket[b].push_back(std::move(l));
  }
  // Offsets past the width match every byte: the SIMD loop still ANDs all
  // three tables for a short set.
  for (uint32_t j = f->width; j < 3; j++) {
    memset(f->lo[j], 0xff, 16);
    memset(f->hi[j], 0xff, 16);
  }
  const morvek_grep_simd_t best = morvek_grep_simd_best();
  // The SSE scanner for sets uses the SSSE3 byte shuffle, which the general SSE level does not
  // promise; without it the set is scanned by the scalar code.
  f->level = best == MORVEK_GREP_SIMD_AVX2 ? best
             : CPU_FEATURE_ACTIVE(SSSE3)     ? MORVEK_GREP_SIMD_SSE
                                             : MORVEK_GREP_SIMD_SCALAR;
  return true;
}

// `f` must come from a successful morvek_grep_fprint_init, and the processor must support the
// level passed in, which for MORVEK_GREP_SIMD_SSE means SSSE3 here.
size_t morvek_grep_fprint_find_at(const morvek_grep_fprint_t *f, morvek_grep_simd_t level, const char *text,
                                  size_t from, size_t len) {
  if (from > len) return len;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  switch (level) {
    case MORVEK_GREP_SIMD_AVX2: return set_avx2(f, t, from, len);
    case MORVEK_GREP_SIMD_SSE: return set_ssse3(f, t, from, len);
    default: return set_scalar(f, t, from, len);
  }
}

size_t morvek_grep_fprint_find(const morvek_grep_fprint_t *f, const char *text, size_t from, size_t len) {
  return morvek_grep_fprint_find_at(f, f->level, text, from, len);
}
