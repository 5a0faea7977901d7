// AES (FIPS 197) with 128, 192 and 256-bit keys, the modes CBC, CTR (32-bit
// block counter) and GCM (SP 800-38D), with one-shot forms. Code size over
// speed: the S-box is computed at key setup, no round tables, bit-serial
// field products. Not constant-time. Results 0 or -22; a GCM tag mismatch -1.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct morvek_aes_ctx_t {
  uint32_t rk[60];  // round keys, big-endian words; one schedule for both directions
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  int32_t rounds;
  int32_t key_len;
  uint8_t encrypt;  // 1 set up for encryption, 0 for decryption
};

struct morvek_gcm_ctx_t {
  morvek_aes_ctx_t aes;
  uint8_t h[16];
  uint64_t h_hi, h_lo;
  uint8_t x[16];
  uint8_t counter[16];
  uint8_t j0[16];
  uint64_t aad_len;
  uint64_t text_len;
  uint64_t iv_len;
  uint8_t started;
  uint8_t finished;
};

int morvek_aes_setkey(morvek_aes_ctx_t *ctx, const uint8_t *key, size_t key_len, int encrypt);
void morvek_aes_wipe(morvek_aes_ctx_t *ctx);
int morvek_aes_encrypt_block(const morvek_aes_ctx_t *ctx, const uint8_t in[16], uint8_t out[16]);
int morvek_aes_decrypt_block(const morvek_aes_ctx_t *ctx, const uint8_t in[16], uint8_t out[16]);
int morvek_aes_cbc_encrypt(const morvek_aes_ctx_t *ctx, const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                           size_t len);
int morvek_aes_cbc_decrypt(const morvek_aes_ctx_t *ctx, const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                           size_t len);
int morvek_aes_ctr(const morvek_aes_ctx_t *ctx, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                   size_t len, uint8_t counter_out[16]);
int morvek_aes_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t in[16], uint8_t out[16]);
int morvek_aes_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t in[16], uint8_t out[16]);
int morvek_aes_cbc_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t iv[16], const uint8_t *in,
                                   size_t len, uint8_t *out);
int morvek_aes_cbc_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t iv[16], const uint8_t *in,
                                   size_t len, uint8_t *out);
int morvek_aes_ctr_oneshot(const uint8_t *key, size_t key_len, const uint8_t counter[16], const uint8_t *in,
                           size_t len, uint8_t *out);

int morvek_gcm_init(morvek_gcm_ctx_t *ctx, const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len);
int morvek_gcm_aad(morvek_gcm_ctx_t *ctx, const uint8_t *data, size_t len);
int morvek_gcm_encrypt(morvek_gcm_ctx_t *ctx, const uint8_t *in, uint8_t *out, size_t len);
int morvek_gcm_decrypt(morvek_gcm_ctx_t *ctx, const uint8_t *in, uint8_t *out, size_t len);
// Tag length 12 to 16. verify 0 writes the tag; verify 1 compares (-1 on a difference).
int morvek_gcm_finish(morvek_gcm_ctx_t *ctx, uint8_t *tag, size_t tag_len, int verify);
int morvek_gcm_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                               const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len, uint8_t *out,
                               uint8_t *tag, size_t tag_len);
int morvek_gcm_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                               const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len, uint8_t *out,
                               uint8_t *tag, size_t tag_len);
