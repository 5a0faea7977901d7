// Ed25519 signature verification (RFC 8032, pure Ed25519): checks a detached
// 64-byte signature over a message with a 32-byte public key. Verification
// only: this program never holds a signing key. The message may be streamed,
// so a large file never has to sit in memory.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/crypto/sha2.h"

enum { MORVEK_ED25519_KEY = 32, MORVEK_ED25519_SIG = 64 };

// 0 when `sig` is a valid signature of the message under `pub`; -1 for a bad
// signature, a key that is no curve point or has small order, or a
// non-canonical S.
int morvek_ed25519_verify(const uint8_t sig[64], const void *msg, size_t len, const uint8_t pub[32]);

// The same in steps: begin with the signature and key, feed the message in
// any pieces, then finish (0 or -1).
struct morvek_ed25519_verify_t {
  uint8_t sig[64];
  uint8_t pub[32];
  morvek_sha512_ctx_t hash;
};
void morvek_ed25519_verify_begin(morvek_ed25519_verify_t *v, const uint8_t sig[64], const uint8_t pub[32]);
void morvek_ed25519_verify_update(morvek_ed25519_verify_t *v, const void *data, size_t len);
int morvek_ed25519_verify_finish(morvek_ed25519_verify_t *v);
