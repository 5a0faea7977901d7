// SHA-2 family (SHA-224/256/384/512) in plain portable code, one block at a
// time. Never allocates and never keeps state outside the caller's context.
#include "runtime/crypto/sha2.h"

#include <string.h>

namespace {

// Turns a message of any length into a SHA-2 digest by folding fixed-size blocks into eight
// chaining words. An init call loads the start words, update calls compress full blocks and park
// the remainder in the context, and a final call pads, compresses the last block or two and writes
// the words out big-endian. SHA-224 shares the 64-byte engine with SHA-256, and SHA-384 the
// 128-byte engine with SHA-512; the members of a pair differ in start words and in how many words
// are written. The one-shot hex functions run that same sequence on a local context. These tables
// are read-only, so separate contexts don't affect one another.
const uint32_t s_k256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One constant per round of compress512. The upper 32 bits of the first 64 entries equal s_k256,
// which helps when checking either table for a typing error.
const uint64_t s_k512[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Start words for SHA-256; they equal the upper halves of s_iv512.
const uint32_t s_iv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
// Start words for SHA-224; they equal the lower halves of s_iv384. Different start words keep a
// SHA-224 digest from being a mere prefix of the SHA-256 digest.
const uint32_t s_iv224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                             0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
const uint64_t s_iv512[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
                             0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
                             0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
const uint64_t s_iv384[8] = {0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL,
                             0x152fecd8f70e5939ULL, 0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL,
                             0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

// n must lie in 1..31, since a count of 0 would shift left by the full width of 32, which is
// undefined. The counts used below run from 2 to 25.
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Builds the word from single bytes, so neither host byte order nor alignment of p matters: 01 02
// 03 04 gives 0x01020304. The casts come before the shifts because a plain int could overflow when
// p[0] is 0x80 or more.
inline uint32_t load_be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t load_be64(const uint8_t *p) {
  return uint64_t(load_be32(p)) << 32 | load_be32(p + 4);
}
inline void store_be32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// The high half goes first, which keeps all eight bytes in big-endian order.
inline void store_be64(uint8_t *p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}

// Folds one 64-byte block into st. The sums are meant to wrap modulo 2^32, so the types must stay
// unsigned and exactly 32 bits wide.
void compress256(uint32_t st[8], const uint8_t *blk) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(blk + 4 * i);
  // Each further word depends on words 2, 7, 15 and 16 places back, so the first sixteen must be
  // loaded before this loop and it has to run upwards.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on copies because the old st is still needed for the additions at the end.
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 64; i++) {
    uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
    uint32_t ch = (e & f) ^ (~e & g);
    uint32_t t1 = h + S1 + ch + s_k256[i] + w[i];
    uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
    uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint32_t t2 = S0 + maj;
    // The shift runs from h down to a so that each value is read before it is overwritten; e must
    // take the old d, and a comes last.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the old chaining value makes the result depend on the earlier blocks in a way the
  // rounds alone can't be run backwards from.
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

// Same scheme as compress256 with 64-bit words, 128-byte blocks, 80 rounds and its own rotation
// counts; the two sets of counts must not be mixed.
void compress512(uint64_t st[8], const uint8_t *blk) {
  uint64_t w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be64(blk + 8 * i);
  for (int i = 16; i < 80; i++) {
    uint64_t s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
    uint64_t s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
  for (int i = 0; i < 80; i++) {
    uint64_t S1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
    uint64_t ch = (e & f) ^ (~e & g);
    uint64_t t1 = h + S1 + ch + s_k512[i] + w[i];
    uint64_t S0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
    uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
    uint64_t t2 = S0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
  st[4] += e;
  st[5] += f;
  st[6] += g;
  st[7] += h;
}

// Adds to a 128-bit counter held in two halves. An unsigned sum smaller than the old value means
// it wrapped: low at 2^64 - 1024 plus 1024 becomes 0, and the carry goes to high.
void add_bits512(morvek_sha512_ctx_t *ctx, uint64_t bits) {
  uint64_t old = ctx->bit_count_low;
  ctx->bit_count_low += bits;
  if (ctx->bit_count_low < old) ctx->bit_count_high++;
}

// Pads with 0x80, zeros and the 64-bit message length, then writes the first `words` state words.
// For the 3-byte message "abc" total is 24, n becomes 4, 52 zeros follow and the length fills
// bytes 56..63.
void finish256(morvek_sha256_ctx_t *ctx, uint8_t *out, int words) {
  // bit_count covers compressed blocks alone, so the waiting bytes are added here, before padding
  // changes the block.
  uint64_t total = ctx->bit_count + 8ull * ctx->buffered;
  uint32_t n = ctx->buffered;
  ctx->block[n++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes waiting n is 56 and one block is enough; with
  // 56 waiting n is 57, so this block is zero-filled and compressed and the length goes into a
  // second one.
  if (n > 56) {
    memset(ctx->block + n, 0, 64 - n);
    compress256(ctx->state, ctx->block);
    n = 0;
  }
  memset(ctx->block + n, 0, 56 - n);
  store_be64(ctx->block + 56, total);
  compress256(ctx->state, ctx->block);
  for (int i = 0; i < words; i++) store_be32(out + 4 * i, ctx->state[i]);
  ctx->buffered = 0;
}

// Works like finish256, but the length takes 16 bytes, so the limit is 112: 111 waiting bytes
// still fit in one block, 112 need a second.
void finish512(morvek_sha512_ctx_t *ctx, uint8_t *out, int words) {
  uint64_t low = ctx->bit_count_low, high = ctx->bit_count_high;
  uint64_t extra = 8ull * ctx->buffered;
  low += extra;
  // Same carry test as in add_bits512, done on local copies.
  if (low < extra) high++;
  uint32_t n = ctx->buffered;
  ctx->block[n++] = 0x80;
  if (n > 112) {
    memset(ctx->block + n, 0, 128 - n);
    compress512(ctx->state, ctx->block);
    n = 0;
  }
  memset(ctx->block + n, 0, 112 - n);
  store_be64(ctx->block + 112, high);
  store_be64(ctx->block + 120, low);
  compress512(ctx->state, ctx->block);
  for (int i = 0; i < words; i++) store_be64(out + 8 * i, ctx->state[i]);
  ctx->buffered = 0;
}

// Writes 2 * n digits and a NUL, high nibble first: 0xaf becomes "af".
void hex_bytes(const uint8_t *d, size_t n, char *text) {
  static const char s_digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    text[2 * i] = s_digits[d[i] >> 4];
    text[2 * i + 1] = s_digits[d[i] & 15];
  }
  text[2 * n] = '\0';
}

}  // namespace

void morvek_sha256_init(morvek_sha256_ctx_t *ctx) {
  if (!ctx) return;
  memcpy(ctx->state, s_iv256, sizeof ctx->state);
  ctx->bit_count = 0;
  ctx->buffered = 0;
}

void morvek_sha224_init(morvek_sha256_ctx_t *ctx) {
  if (!ctx) return;
  memcpy(ctx->state, s_iv224, sizeof ctx->state);
  ctx->bit_count = 0;
  ctx->buffered = 0;
}

// Accepts the message in pieces of any size; how it is split doesn't change the digest. On return
// fewer than 64 bytes wait in the block. With 10 waiting and 100 new bytes, 54 complete the block,
// it is compressed, and 46 are kept.
void morvek_sha256_update(morvek_sha256_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (ctx->buffered) {
    size_t take = 64 - ctx->buffered;
    if (take > len) take = len;
    memcpy(ctx->block + ctx->buffered, p, take);
    ctx->buffered += uint32_t(take);
    p += take;
    len -= take;
    // Still short of a block means take was all of len, so nothing is left to process.
    if (ctx->buffered < 64) return;
    compress256(ctx->state, ctx->block);
    ctx->bit_count += 512;
    ctx->buffered = 0;
  }
  while (len >= 64) {
    // Full blocks are compressed straight from the caller's memory, without a copy through
    // ctx->block.
    compress256(ctx->state, p);
    ctx->bit_count += 512;
    p += 64;
    len -= 64;
  }
  // Nothing is waiting at this point, so the tail goes to the start of the block.
  if (len) {
    memcpy(ctx->block, p, len);
    ctx->buffered = uint32_t(len);
  }
}

void morvek_sha224_update(morvek_sha256_ctx_t *ctx, const void *data, size_t len) {
  morvek_sha256_update(ctx, data, len);
}

void morvek_sha256_final(morvek_sha256_ctx_t *ctx, uint8_t out[32]) {
  if (ctx && out) finish256(ctx, out, 8);
}

void morvek_sha224_final(morvek_sha256_ctx_t *ctx, uint8_t out[28]) {
  // Seven of the eight state words make 28 bytes; the last word is dropped.
  if (ctx && out) finish256(ctx, out, 7);
}

void morvek_sha512_init(morvek_sha512_ctx_t *ctx) {
  if (!ctx) return;
  memcpy(ctx->state, s_iv512, sizeof ctx->state);
  ctx->bit_count_low = ctx->bit_count_high = 0;
  ctx->buffered = 0;
}

void morvek_sha384_init(morvek_sha512_ctx_t *ctx) {
  if (!ctx) return;
  memcpy(ctx->state, s_iv384, sizeof ctx->state);
  ctx->bit_count_low = ctx->bit_count_high = 0;
  ctx->buffered = 0;
}

// Same three phases as morvek_sha256_update, with 128-byte blocks counted as 1024 bits through
// add_bits512. On return at most 127 bytes wait.
void morvek_sha512_update(morvek_sha512_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || !data || len == 0) return;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  if (ctx->buffered) {
    size_t take = 128 - ctx->buffered;
    if (take > len) take = len;
    memcpy(ctx->block + ctx->buffered, p, take);
    ctx->buffered += uint32_t(take);
    p += take;
    len -= take;
    if (ctx->buffered < 128) return;
    compress512(ctx->state, ctx->block);
    add_bits512(ctx, 1024);
    ctx->buffered = 0;
  }
  while (len >= 128) {
    compress512(ctx->state, p);
    add_bits512(ctx, 1024);
    p += 128;
    len -= 128;
  }
  if (len) {
    memcpy(ctx->block, p, len);
    ctx->buffered = uint32_t(len);
  }
}

void morvek_sha384_update(morvek_sha512_ctx_t *ctx, const void *data, size_t len) {
  morvek_sha512_update(ctx, data, len);
}

void morvek_sha512_final(morvek_sha512_ctx_t *ctx, uint8_t out[64]) {
  if (ctx && out) finish512(ctx, out, 8);
}

void morvek_sha384_final(morvek_sha512_ctx_t *ctx, uint8_t out[48]) {
  // Six of the eight 64-bit words make the 48 bytes.
  if (ctx && out) finish512(ctx, out, 6);
}

void morvek_sha256_hex_digest(const uint8_t digest[32], char text[65]) {
  if (digest && text) hex_bytes(digest, 32, text);
}
void morvek_sha224_hex_digest(const uint8_t digest[28], char text[57]) {
  if (digest && text) hex_bytes(digest, 28, text);
}
void morvek_sha384_hex_digest(const uint8_t digest[48], char text[97]) {
  if (digest && text) hex_bytes(digest, 48, text);
}
void morvek_sha512_hex_digest(const uint8_t digest[64], char text[129]) {
  if (digest && text) hex_bytes(digest, 64, text);
}

// A NULL data pointer is skipped by the update step, so it gives the digest of the empty message
// whatever len says. A NULL text returns before any hashing.
void morvek_sha256_hex(const void *data, size_t len, char text[65]) {
  if (!text) return;
  morvek_sha256_ctx_t ctx;
  uint8_t d[32];
  morvek_sha256_init(&ctx);
  morvek_sha256_update(&ctx, data, len);
  morvek_sha256_final(&ctx, d);
  hex_bytes(d, 32, text);
}

void morvek_sha224_hex(const void *data, size_t len, char text[57]) {
  if (!text) return;
  morvek_sha256_ctx_t ctx;
  uint8_t d[28];
  morvek_sha224_init(&ctx);
  morvek_sha224_update(&ctx, data, len);
  morvek_sha224_final(&ctx, d);
  hex_bytes(d, 28, text);
}

void morvek_sha384_hex(const void *data, size_t len, char text[97]) {
  if (!text) return;
  morvek_sha512_ctx_t ctx;
  uint8_t d[48];
  morvek_sha384_init(&ctx);
  morvek_sha384_update(&ctx, data, len);
  morvek_sha384_final(&ctx, d);
  hex_bytes(d, 48, text);
}

// Each one-shot must pair the init and final of the same variant, because d is sized for exactly
// the words that final writes.
void morvek_sha512_hex(const void *data, size_t len, char text[129]) {
  if (!text) return;
  morvek_sha512_ctx_t ctx;
  uint8_t d[64];
  morvek_sha512_init(&ctx);
  morvek_sha512_update(&ctx, data, len);
  morvek_sha512_final(&ctx, d);
  hex_bytes(d, 64, text);
}
