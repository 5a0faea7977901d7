// Checksums: Adler-32, CRC-16, CRC-32/CRC-32C (slicing by 16 bytes, CRC-32
// by carry-less multiplication where the processor has it) and CRC-64.
// CRC-32 sits on the path of every gzip, zip and PNG stream, so it reads sixteen
// bytes per step; the tables are built once under a run-once control and are
// never written afterwards.
#include "runtime/crypto/checksum.h"

#include <string.h>

#include <immintrin.h>
#include <sys/platform/x86.h>

#include "runtime/core/thread.h"

namespace {

constexpr uint32_t kAdlerMod = 65521;
// Largest n with 255 n (n + 1) / 2 + (n + 1) (kAdlerMod - 1) <= 2^32 - 1.
constexpr size_t kAdlerBlock = 5552;

struct bitrev_table_t {
  uint8_t v[256];
  constexpr bitrev_table_t() : v() {
    for (int i = 0; i < 256; i++) {
      uint8_t r = 0;
      for (int b = 0; b < 8; b++)
        if (i & (1 << b)) r |= uint8_t(0x80 >> b);
      v[i] = r;
    }
  }
};
constexpr bitrev_table_t s_bitrev;

uint16_t reflect16(uint16_t x) {
  return uint16_t(s_bitrev.v[x & 0xFF] << 8 | s_bitrev.v[x >> 8]);
}

uint32_t reflect32(uint32_t x) {
  return uint32_t(s_bitrev.v[x & 0xFF]) << 24 | uint32_t(s_bitrev.v[(x >> 8) & 0xFF]) << 16 |
         uint32_t(s_bitrev.v[(x >> 16) & 0xFF]) << 8 | s_bitrev.v[x >> 24];
}

constexpr uint16_t kPolyArcReflected = 0xA001;
constexpr uint16_t kPolyCcittReflected = 0x8408;
constexpr uint32_t kPolyIeeeReflected = 0xEDB88320u;
constexpr uint32_t kPolyCastagnoliReflected = 0x82F63B78u;

uint16_t s_crc16_arc[256];
// s_crc32[k][i]: CRC of byte i followed by k zero bytes, for slicing by 16.
constexpr int kSlices = 16;
struct crc_slices {
  uint32_t t[kSlices][256];
};

// Built by the compiler: read-only pages shared with the file, where tables
// built at run time would be written (and faulted in) by every run.
constexpr crc_slices build_slices(uint32_t poly) {
  crc_slices s{};
  auto &t = s.t;
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int k = 1; k < kSlices; k++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return s;
}

constexpr crc_slices s_crc32 = build_slices(kPolyIeeeReflected);
constexpr crc_slices s_crc32c = build_slices(kPolyCastagnoliReflected);
morvek_once_t s_crc16_once = MORVEK_ONCE_INIT;

void build_crc16_arc() {
  for (uint32_t i = 0; i < 256; i++) {
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ kPolyArcReflected) : uint16_t(c >> 1);
    s_crc16_arc[i] = c;
  }
}

const uint32_t (*crc32_tables())[256] { return s_crc32.t; }
const uint32_t (*crc32c_tables())[256] { return s_crc32c.t; }
const uint16_t *crc16_table() {
  morvek_thread_once(&s_crc16_once, build_crc16_arc);
  return s_crc16_arc;
}

// Reflected update of a raw state, sixteen bytes per step (little-endian loads).
uint32_t crc32_sliced(const uint32_t (*t)[256], uint32_t c, const uint8_t *p, size_t n) {
  while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
    c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    n--;
  }
  while (n >= 16) {
    uint32_t w0, w1, w2, w3;
    memcpy(&w0, p, 4);
    memcpy(&w1, p + 4, 4);
    memcpy(&w2, p + 8, 4);
    memcpy(&w3, p + 12, 4);
    w0 ^= c;
    c = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
        t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
        t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
        t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    p += 16;
    n -= 16;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return c;
}

// CRC-32 by carry-less multiplication where the processor has it: the data
// is folded 64 bytes a step into four 128-bit lanes, the lanes into one, and
// that last 128-bit remainder (which has the same CRC as everything folded
// into it) goes through the tables with the tail.
__attribute__((target("pclmul,sse4.1"))) inline __m128i clmul_fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(const uint32_t (*t)[256], uint32_t c,
                                                                const uint8_t *p, size_t n) {
  if (n < 64) return crc32_sliced(t, c, p, n);
  // x^(512 +- 32) and x^(128 +- 32) modulo the polynomial, bit-reflected.
  const __m128i by4 = _mm_set_epi64x(0x1c6e41596ll, 0x154442bd4ll);
  const __m128i by1 = _mm_set_epi64x(0x0ccaa009ell, 0x1751997d0ll);
  auto load = [](const uint8_t *q) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)); };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  for (; n >= 64; p += 64, n -= 64) {
    x0 = clmul_fold(x0, by4, load(p));
    x1 = clmul_fold(x1, by4, load(p + 16));
    x2 = clmul_fold(x2, by4, load(p + 32));
    x3 = clmul_fold(x3, by4, load(p + 48));
  }
  x1 = clmul_fold(x0, by1, x1);
  x2 = clmul_fold(x1, by1, x2);
  x3 = clmul_fold(x2, by1, x3);
  for (; n >= 16; p += 16, n -= 16) x3 = clmul_fold(x3, by1, load(p));
  uint8_t rest[16];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(rest), x3);
  return crc32_sliced(t, crc32_sliced(t, 0, rest, 16), p, n);
}

typedef uint32_t (*crc32_fn)(const uint32_t (*)[256], uint32_t, const uint8_t *, size_t);

// By what the processor offers, as the C library found it at start-up
// (asking the compiler's runtime instead runs its CPU probe in every
// process, before main). Asked per call: two reads of the library's record,
// and no guarded static whose page a short run would fault in.
crc32_fn crc32_impl() {
  return CPU_FEATURE_ACTIVE(PCLMULQDQ) && CPU_FEATURE_ACTIVE(SSE4_1) ? crc32_clmul : crc32_sliced;
}

uint16_t ccitt_bits(uint16_t c, const uint8_t *p, size_t n) {
  while (n--) {
    c ^= *p++;
    for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ kPolyCcittReflected) : uint16_t(c >> 1);
  }
  return c;
}

uint16_t arc_table(uint16_t c, const uint8_t *p, size_t n) {
  const uint16_t *t = crc16_table();
  while (n--) c = uint16_t((c >> 8) ^ t[(c ^ *p++) & 0xFF]);
  return c;
}

uint64_t crc64_bits(uint64_t c, uint64_t poly, const uint8_t *p, size_t n) {
  while (n--) {
    c ^= uint64_t(*p++) << 56;
    for (int k = 0; k < 8; k++) c = (c >> 63) ? (c << 1) ^ poly : c << 1;
  }
  return c;
}

void adler_sums(uint32_t *low, uint32_t *high, const uint8_t *p, size_t n) {
  uint32_t a = *low, b = *high;
  while (n) {
    size_t block = n < kAdlerBlock ? n : kAdlerBlock;
    n -= block;
    while (block >= 8) {
      a += p[0]; b += a;
      a += p[1]; b += a;
      a += p[2]; b += a;
      a += p[3]; b += a;
      a += p[4]; b += a;
      a += p[5]; b += a;
      a += p[6]; b += a;
      a += p[7]; b += a;
      p += 8;
      block -= 8;
    }
    while (block--) {
      a += *p++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  *low = a;
  *high = b;
}

}  // namespace

uint32_t morvek_adler32(uint32_t adler, const void *data, size_t len) {
  if (len == 0) return adler;
  if (!data) return 0;
  uint32_t low = adler & 0xFFFF, high = adler >> 16;
  adler_sums(&low, &high, static_cast<const uint8_t *>(data), len);
  return high << 16 | low;
}

uint16_t morvek_crc16_ibm(uint16_t state, const void *data, size_t len) {
  if (!data) return state;
  return arc_table(state, static_cast<const uint8_t *>(data), len);
}

uint16_t morvek_crc16_ccitt(uint16_t state, const void *data, size_t len) {
  if (!data) len = 0;
  return uint16_t(~ccitt_bits(state, static_cast<const uint8_t *>(data), len));
}

uint32_t morvek_crc32(uint32_t state, const void *data, size_t len) {
  if (!data || !len) return ~state;
  // A short input goes a byte at a time through the first table: 1 KiB of
  // it, where the wide paths would bring 16 KiB of tables into the cache
  // and, first, ask the C library for the processor's features. A short run
  // feels both more than the extra cycles.
  constexpr size_t kBytewiseBelow = 2048;
  const uint32_t (*t)[256] = crc32_tables();
  if (len < kBytewiseBelow) {
    uint32_t c = state;
    for (const auto *p = static_cast<const uint8_t *>(data), *end = p + len; p < end; p++)
      c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
    return ~c;
  }
  return ~crc32_impl()(t, state, static_cast<const uint8_t *>(data), len);
}

uint32_t morvek_crc32c(uint32_t state, const void *data, size_t len) {
  if (!data || !len) return ~state;
  return ~crc32_sliced(crc32c_tables(), state, static_cast<const uint8_t *>(data), len);
}

uint64_t morvek_crc64(uint64_t state, const void *data, size_t len) {
  if (!data) return state;
  return crc64_bits(state, MORVEK_CRC64_POLY_ECMA, static_cast<const uint8_t *>(data), len);
}

void morvek_adler32_init(morvek_adler32_ctx_t *ctx, uint32_t start) {
  if (!ctx) return;
  ctx->low = start & 0xFFFF;
  ctx->high = start >> 16;
}

void morvek_adler32_update(morvek_adler32_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || !len) return;
  adler_sums(&ctx->low, &ctx->high, static_cast<const uint8_t *>(data), len);
}

uint32_t morvek_adler32_final(const morvek_adler32_ctx_t *ctx) {
  return ctx ? ctx->high << 16 | ctx->low : 0;
}

void morvek_crc16_init(morvek_crc16_ctx_t *ctx, uint16_t poly, uint16_t start, uint16_t xorout) {
  if (!ctx) return;
  ctx->poly = reflect16(poly);
  ctx->state = start;
  ctx->xorout = xorout;
  if (poly == MORVEK_CRC16_POLY_IBM) crc16_table();
}

void morvek_crc16_update(morvek_crc16_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || !len) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (ctx->poly == kPolyArcReflected)
    ctx->state = arc_table(ctx->state, p, len);
  else if (ctx->poly == kPolyCcittReflected)
    ctx->state = ccitt_bits(ctx->state, p, len);
}

uint16_t morvek_crc16_final(const morvek_crc16_ctx_t *ctx) {
  return ctx ? uint16_t(ctx->state ^ ctx->xorout) : 0;
}

void morvek_crc32_init(morvek_crc32_ctx_t *ctx, uint32_t poly, uint32_t start, uint32_t xorout) {
  if (!ctx) return;
  ctx->poly = reflect32(poly);
  ctx->state = start;
  ctx->xorout = xorout;
}

void morvek_crc32_update(morvek_crc32_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || !len) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (ctx->poly == kPolyIeeeReflected)
    ctx->state = crc32_impl()(crc32_tables(), ctx->state, p, len);
  else if (ctx->poly == kPolyCastagnoliReflected)
    ctx->state = crc32_sliced(crc32c_tables(), ctx->state, p, len);
}

uint32_t morvek_crc32_final(const morvek_crc32_ctx_t *ctx) {
  return ctx ? ctx->state ^ ctx->xorout : 0;
}

void morvek_crc64_init(morvek_crc64_ctx_t *ctx, uint64_t poly, uint64_t start, uint64_t xorout) {
  if (!ctx) return;
  ctx->poly = poly;
  ctx->state = start;
  ctx->xorout = xorout;
}

void morvek_crc64_update(morvek_crc64_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || !len) return;
  ctx->state = crc64_bits(ctx->state, ctx->poly, static_cast<const uint8_t *>(data), len);
}

uint64_t morvek_crc64_final(const morvek_crc64_ctx_t *ctx) {
  return ctx ? ctx->state ^ ctx->xorout : 0;
}
