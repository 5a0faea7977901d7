// RC4 and MD5 (RFC 1321) for the PDF security handler's older revisions:
// caller-owned contexts, no allocation, no failure codes. Neither is a
// secure primitive today; they exist only to read documents that use them.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct morvek_rc4_ctx_t {
  uint8_t s[256];
  uint8_t i;
  uint8_t j;
};

struct morvek_md5_ctx_t {
  uint32_t a, b, c, d;
  uint64_t bits;  // message length so far
  uint8_t buf[64];
};

// Key schedule (key byte i mod length). A NULL key or length 0 zeroes the context.
void morvek_rc4_init(morvek_rc4_ctx_t *ctx, const uint8_t *key, size_t len);
// len generator steps: out = keystream XOR in (in NULL: the bare keystream).
// in and out may be the same buffer.
void morvek_rc4_crypt(morvek_rc4_ctx_t *ctx, const uint8_t *in, uint8_t *out, size_t len);

void morvek_md5_init(morvek_md5_ctx_t *ctx);
void morvek_md5_update(morvek_md5_ctx_t *ctx, const void *data, size_t len);
// Pads, appends the length and writes the 16-byte digest (the context is not wiped).
void morvek_md5_final(morvek_md5_ctx_t *ctx, uint8_t out[16]);
// The compression function over one 64-byte block.
void morvek_md5_transform(morvek_md5_ctx_t *ctx, const uint8_t block[64]);
