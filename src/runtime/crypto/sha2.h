// SHA-224, SHA-256, SHA-384 and SHA-512 (FIPS 180-4): streaming contexts,
// lower-case hex output and one-shot hex helpers. Plain portable code on
// caller-owned contexts: no heap, no shared state, no TLS library.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
  MORVEK_SHA224_DIGEST_SIZE = 28,
  MORVEK_SHA256_DIGEST_SIZE = 32,
  MORVEK_SHA384_DIGEST_SIZE = 48,
  MORVEK_SHA512_DIGEST_SIZE = 64,
  MORVEK_SHA256_BLOCK_SIZE = 64,
  MORVEK_SHA512_BLOCK_SIZE = 128
};

// SHA-256 and SHA-224.
struct morvek_sha256_ctx_t {
  uint32_t state[8];
  uint64_t bit_count;  // message bits already compressed
  uint32_t buffered;   // bytes waiting in block (0..63)
  uint8_t block[64];
};

// SHA-512 and SHA-384.
struct morvek_sha512_ctx_t {
  uint64_t state[8];
  uint64_t bit_count_low;
  uint64_t bit_count_high;
  uint32_t buffered;  // 0..127
  uint8_t block[128];
};

// The final steps use the context up; initialise it again before reuse.
void morvek_sha256_init(morvek_sha256_ctx_t *ctx);
void morvek_sha256_update(morvek_sha256_ctx_t *ctx, const void *data, size_t len);
void morvek_sha256_final(morvek_sha256_ctx_t *ctx, uint8_t out[32]);
void morvek_sha224_init(morvek_sha256_ctx_t *ctx);
void morvek_sha224_update(morvek_sha256_ctx_t *ctx, const void *data, size_t len);
void morvek_sha224_final(morvek_sha256_ctx_t *ctx, uint8_t out[28]);

void morvek_sha512_init(morvek_sha512_ctx_t *ctx);
void morvek_sha512_update(morvek_sha512_ctx_t *ctx, const void *data, size_t len);
void morvek_sha512_final(morvek_sha512_ctx_t *ctx, uint8_t out[64]);
void morvek_sha384_init(morvek_sha512_ctx_t *ctx);
void morvek_sha384_update(morvek_sha512_ctx_t *ctx, const void *data, size_t len);
void morvek_sha384_final(morvek_sha512_ctx_t *ctx, uint8_t out[48]);

// Lower-case hex of a digest plus a NUL: `text` holds 2 * digest size + 1 bytes.
void morvek_sha256_hex_digest(const uint8_t digest[32], char text[65]);
void morvek_sha224_hex_digest(const uint8_t digest[28], char text[57]);
void morvek_sha384_hex_digest(const uint8_t digest[48], char text[97]);
void morvek_sha512_hex_digest(const uint8_t digest[64], char text[129]);

// One-shot hash of a buffer written as hex text.
void morvek_sha256_hex(const void *data, size_t len, char text[65]);
void morvek_sha224_hex(const void *data, size_t len, char text[57]);
void morvek_sha384_hex(const void *data, size_t len, char text[97]);
void morvek_sha512_hex(const void *data, size_t len, char text[129]);
