// RC4 and MD5 as RFC 1321 and the usual RC4 description give them. No
// state outside the caller's context; callers wipe what holds key material.
#include "pdf/crypto/rc4_md5.h"

#include <string.h>

// Derives a keystream and a message digest in two independent groups of functions over
// caller-owned contexts. The cipher setup shuffles a 256-byte table from the key, and later calls
// keep stirring it, so consecutive calls continue one keystream. The digest runs init, then
// updates, then final: updates buffer a partial block and hand full ones to the transform, and
// final sends its padding through the same update path.
void morvek_rc4_init(morvek_rc4_ctx_t *ctx, const uint8_t *key, size_t len) {
  if (!key || len == 0) {
    memset(ctx, 0, sizeof *ctx);
    return;
  }
  for (int k = 0; k < 256; k++) ctx->s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    // The key repeats as needed: with a 5-byte key, step 7 adds key[2]. The cast wraps the sum at
    // 256, which keeps j a valid index.
    j = static_cast<uint8_t>(j + ctx->s[k] + key[static_cast<size_t>(k) % len]);
    uint8_t t = ctx->s[k];
    ctx->s[k] = ctx->s[j];
    ctx->s[j] = t;
  }
  ctx->i = 0;
  ctx->j = 0;
}

void morvek_rc4_crypt(morvek_rc4_ctx_t *ctx, const uint8_t *in, uint8_t *out, size_t len) {
  uint8_t i = ctx->i, j = ctx->j;
  for (size_t n = 0; n < len; n++) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + ctx->s[i]);
    uint8_t t = ctx->s[i];
    ctx->s[i] = ctx->s[j];
    ctx->s[j] = t;
    // The index is summed after the swap. in[n] is read before out[n] is written, which is what
    // lets both buffers coincide.
    const uint8_t k = ctx->s[static_cast<uint8_t>(ctx->s[i] + ctx->s[j])];
    out[n] = static_cast<uint8_t>(in ? in[n] ^ k : k);
  }
  ctx->i = i;
  ctx->j = j;
}

void morvek_md5_init(morvek_md5_ctx_t *ctx) {
  ctx->a = 0x67452301;
  ctx->b = 0xEFCDAB89;
  ctx->c = 0x98BADCFE;
  ctx->d = 0x10325476;
  ctx->bits = 0;
  memset(ctx->buf, 0, sizeof ctx->buf);
}

namespace {

// floor(abs(sin(i + 1)) * 2^32)
const uint32_t s_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
const uint8_t s_r[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                         14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                         4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void morvek_md5_transform(morvek_md5_ctx_t *ctx, const uint8_t block[64]) {
  uint32_t m[16];
  // Little-endian load, independent of host order and alignment: bytes 61 62 63 80 become
  // 0x80636261.
  for (int k = 0; k < 16; k++)
    m[k] = static_cast<uint32_t>(block[4 * k]) | static_cast<uint32_t>(block[4 * k + 1]) << 8 |
           static_cast<uint32_t>(block[4 * k + 2]) << 16 | static_cast<uint32_t>(block[4 * k + 3]) << 24;
  uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
  for (int k = 0; k < 64; k++) {
    uint32_t f;
    int g;
    if (k < 16) {
      f = (b & c) | (~b & d);
      g = k;
    } else if (k < 32) {
      f = (d & b) | (~d & c);
      // Visits the same 16 words in another order: k = 16, 17, 18 picks words 1, 6, 11.
      g = (5 * k + 1) % 16;
    } else if (k < 48) {
      f = b ^ c ^ d;
      g = (3 * k + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * k) % 16;
    }
    // f was computed from the old words, and a is replaced last because the sum still needs it.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + s_k[k] + m[g], s_r[k]);
    a = t;
  }
  ctx->a += a;
  ctx->b += b;
  ctx->c += c;
  ctx->d += d;
}

void morvek_md5_update(morvek_md5_ctx_t *ctx, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The fill of buf is derived from the bit count, so it must be read before the count grows: 560
  // bits are 70 bytes, hence 6 waiting.
  size_t have = static_cast<size_t>((ctx->bits / 8) % 64);
  ctx->bits += static_cast<uint64_t>(len) * 8;
  if (have) {
    size_t take = 64 - have < len ? 64 - have : len;
    memcpy(ctx->buf + have, p, take);
    have += take;
    p += take;
    len -= take;
    if (have < 64) return;
    morvek_md5_transform(ctx, ctx->buf);
  }
  for (; len >= 64; p += 64, len -= 64) morvek_md5_transform(ctx, p);
  if (len) memcpy(ctx->buf, p, len);
}

void morvek_md5_final(morvek_md5_ctx_t *ctx, uint8_t out[16]) {
  // Saved first, because the padding update below also adds to ctx->bits.
  const uint64_t bits = ctx->bits;
  uint8_t pad[72] = {0x80};
  const size_t have = static_cast<size_t>((bits / 8) % 64);
  // Leaves exactly 8 bytes for the length: a fill of 3 takes 53 bytes of padding, a fill of 60
  // takes 60 and spills into a second block.
  const size_t padlen = have < 56 ? 56 - have : 120 - have;
  morvek_md5_update(ctx, pad, padlen);
  uint8_t len8[8];
  for (int k = 0; k < 8; k++) len8[k] = static_cast<uint8_t>(bits >> (8 * k));
  morvek_md5_update(ctx, len8, 8);
  const uint32_t w[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
  for (int k = 0; k < 4; k++)
    for (int b = 0; b < 4; b++) out[4 * k + b] = static_cast<uint8_t>(w[k] >> (8 * b));
}
