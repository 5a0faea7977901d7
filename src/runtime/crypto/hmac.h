// HMAC over the SHA-2 family, an HMAC-DRBG (HMAC-SHA-256) and the program's
// sources of random bytes and random hex digits. Secret output never comes
// from a predictable generator: without system entropy morvek_rand_bytes fails.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/crypto/sha2.h"

// Algorithm numbers; any other number behaves as SHA-256.
typedef int morvek_hash_alg_t;
enum {
  MORVEK_HASH_SHA224 = 0,
  MORVEK_HASH_SHA256 = 1,
  MORVEK_HASH_SHA384 = 2,
  MORVEK_HASH_SHA512 = 3,
};

enum {
  MORVEK_ERR_DRBG_RESEED = -1048,       // reseed counter past 2^48
  MORVEK_ERR_RAND_NO_ENTROPY = -5,      // neither getrandom nor /dev/urandom gave bytes
  MORVEK_HASH_MAX_DIGEST_SIZE = 64,
  MORVEK_HASH_MAX_BLOCK_SIZE = 128,
};

struct morvek_hmac_ctx_t {
  morvek_hash_alg_t alg;
  size_t block_size;
  size_t digest_size;
  union {
    morvek_sha256_ctx_t sha256;  // SHA-224 and SHA-256
    morvek_sha512_ctx_t sha512;  // SHA-384 and SHA-512
  } hash;
  uint8_t outer_key[128];  // key block XOR 0x5c; block_size bytes used
};

struct morvek_drbg_t {
  uint8_t K[32];
  uint8_t V[32];
  uint64_t reseed_counter;
  int instantiated;
};

// ---- Hash dispatch ----------------------------------------------------------
// Run the init, update or final step of ctx->alg on ctx->hash.
void morvek_hash_init(morvek_hmac_ctx_t *ctx);
void morvek_hash_update(morvek_hmac_ctx_t *ctx, const void *data, size_t len);
void morvek_hash_final(morvek_hmac_ctx_t *ctx, uint8_t *out);
// 128 for SHA-384 and SHA-512, else 64.
size_t morvek_hash_block_size(morvek_hash_alg_t alg);
// 28, 32, 48, 64; 32 for unknown numbers.
size_t morvek_hash_digest_size(morvek_hash_alg_t alg);

// ---- HMAC (RFC 2104) --------------------------------------------------------
// Keys longer than the block are replaced by their hash. `out` holds
// morvek_hash_digest_size(alg) bytes.
void morvek_hmac_init(morvek_hmac_ctx_t *ctx, morvek_hash_alg_t alg, const void *key, size_t key_len);
void morvek_hmac_update(morvek_hmac_ctx_t *ctx, const void *data, size_t len);
void morvek_hmac_final(morvek_hmac_ctx_t *ctx, uint8_t *out);
void morvek_hmac(morvek_hash_alg_t alg, const void *key, size_t key_len, const void *data, size_t len,
                 uint8_t *out);

// ---- HMAC-DRBG (HMAC-SHA-256, no prediction resistance) ---------------------
// 0; -22 for a NULL state.
int morvek_drbg_instantiate(morvek_drbg_t *st, const void *entropy, size_t entropy_len, const void *nonce,
                            size_t nonce_len, const void *pers, size_t pers_len);
// 0; -22 when NULL or not instantiated.
int morvek_drbg_reseed(morvek_drbg_t *st, const void *entropy, size_t entropy_len, const void *add,
                       size_t add_len);
// 0; -22 for a NULL state or output or an uninstantiated state;
// MORVEK_ERR_DRBG_RESEED once the reseed counter exceeds 2^48.
int morvek_drbg_generate(morvek_drbg_t *st, void *out, size_t len, const void *add, size_t add_len);

// ---- Random data ------------------------------------------------------------
// Fills `buf` from the system's entropy (getrandom, else /dev/urandom): 0;
// -1 for a NULL buffer; length 0 does nothing. When no entropy can be had the
// buffer is zeroed and MORVEK_ERR_RAND_NO_ENTROPY returned.
int morvek_rand_bytes(void *buf, size_t len);
// Writes `digits` random lower-case hex digits (at most 128) and a NUL. Only
// for identifiers that name things (request ids): when /dev/urandom cannot be
// read it falls back to a cheap counter-and-time generator. NULL does nothing.
void morvek_rand_hex(char *text, size_t digits);
// Two lower-case hex digits per byte and a NUL.
void morvek_hex_lower(const void *bytes, size_t count, char *text);
