// HMAC over SHA-2, HMAC-DRBG and the random byte and hex sources. Keys and
// generator state stay in the caller's memory; secret bytes are never made
// from clocks or counters.
#include "runtime/crypto/hmac.h"

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"

namespace {

// SHA-384 shares SHA-512's context and block size; any other value takes the SHA-256 side.
bool is_512(morvek_hash_alg_t alg) { return alg == MORVEK_HASH_SHA384 || alg == MORVEK_HASH_SHA512; }

// Compared with > against a counter that starts at 1, so 2^48 generate calls pass between reseeds.
constexpr uint64_t kReseedLimit = 1ull << 48;

// HMAC-SHA-256 under K of a, then, if with_b is set, of byte b and the input strings; NULL or
// empty strings are skipped. `out` may be K or a itself, as the callers do: both have been read
// before the final step writes.
void drbg_hmac(const uint8_t K[32], const uint8_t *a, size_t alen, uint8_t b, const void *const *in,
               const size_t *in_len, int n_in, bool with_b, uint8_t out[32]) {
  morvek_hmac_ctx_t h;
  morvek_hmac_init(&h, MORVEK_HASH_SHA256, K, 32);
  morvek_hmac_update(&h, a, alen);
  if (with_b) {
    morvek_hmac_update(&h, &b, 1);
    for (int i = 0; i < n_in; i++)
      if (in[i] && in_len[i]) morvek_hmac_update(&h, in[i], in_len[i]);
  }
  morvek_hmac_final(&h, out);
  memset(&h, 0, sizeof h);
}

// SP 800-90A HMAC_DRBG_Update over up to three strings.
void drbg_update(morvek_drbg_t *st, const void *const *in, const size_t *in_len, int n_in) {
  bool any = false;
  for (int i = 0; i < n_in; i++)
    if (in[i] && in_len[i]) any = true;
  // K is replaced first, and V is then recomputed under the new K; swapping the two would give a
  // different generator. The 0x00 and 0x01 bytes keep the two rounds apart.
  drbg_hmac(st->K, st->V, 32, 0x00, in, in_len, n_in, true, st->K);
  drbg_hmac(st->K, st->V, 32, 0, nullptr, nullptr, 0, false, st->V);
  if (!any) return;
  drbg_hmac(st->K, st->V, 32, 0x01, in, in_len, n_in, true, st->K);
  drbg_hmac(st->K, st->V, 32, 0, nullptr, nullptr, 0, false, st->V);
}

// Feeds only the fallback in morvek_rand_hex. Relaxed order is enough, since fetch_add alone gives
// each caller a different value.
std::atomic<uint64_t> s_hex_counter{0};

}  // namespace

// ---- Hash dispatch ----------------------------------------------------------

void morvek_hash_init(morvek_hmac_ctx_t *ctx) {
  if (!ctx) return;
  // ctx->alg must already be set. Unknown values run as SHA-256 here, in update and final, and in
  // the two size functions, so these must change together.
  switch (ctx->alg) {
    case MORVEK_HASH_SHA224: morvek_sha224_init(&ctx->hash.sha256); break;
    case MORVEK_HASH_SHA384: morvek_sha384_init(&ctx->hash.sha512); break;
    case MORVEK_HASH_SHA512: morvek_sha512_init(&ctx->hash.sha512); break;
    default: morvek_sha256_init(&ctx->hash.sha256); break;
  }
}

void morvek_hash_update(morvek_hmac_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx) return;
  if (is_512(ctx->alg))
    morvek_sha512_update(&ctx->hash.sha512, data, len);
  else
    morvek_sha256_update(&ctx->hash.sha256, data, len);
}

// Writes morvek_hash_digest_size(alg) bytes, so `out` must hold that many.
void morvek_hash_final(morvek_hmac_ctx_t *ctx, uint8_t *out) {
  if (!ctx || !out) return;
  switch (ctx->alg) {
    case MORVEK_HASH_SHA224: morvek_sha224_final(&ctx->hash.sha256, out); break;
    case MORVEK_HASH_SHA384: morvek_sha384_final(&ctx->hash.sha512, out); break;
    case MORVEK_HASH_SHA512: morvek_sha512_final(&ctx->hash.sha512, out); break;
    default: morvek_sha256_final(&ctx->hash.sha256, out); break;
  }
}

size_t morvek_hash_block_size(morvek_hash_alg_t alg) { return is_512(alg) ? 128 : 64; }

size_t morvek_hash_digest_size(morvek_hash_alg_t alg) {
  switch (alg) {
    case MORVEK_HASH_SHA224: return 28;
    case MORVEK_HASH_SHA384: return 48;
    case MORVEK_HASH_SHA512: return 64;
    default: return 32;
  }
}

// ---- HMAC -------------------------------------------------------------------

void morvek_hmac_init(morvek_hmac_ctx_t *ctx, morvek_hash_alg_t alg, const void *key, size_t key_len) {
  if (!ctx) return;
  // The algorithm and sizes come first, because the hash calls and loops below read them.
  ctx->alg = alg;
  ctx->block_size = morvek_hash_block_size(alg);
  ctx->digest_size = morvek_hash_digest_size(alg);
  // Zeroed so that a key shorter than the block is padded with zeros.
  uint8_t kb[MORVEK_HASH_MAX_BLOCK_SIZE] = {};
  if (!key) key_len = 0;
  // A key longer than a block is replaced by its digest: under SHA-256 a 100-byte key becomes 32
  // digest bytes and 32 zeros, while a 64-byte key is used unchanged. This borrows the context's
  // own hash state, so it must finish before the inner hash starts below.
  if (key_len > ctx->block_size) {
    morvek_hash_init(ctx);
    morvek_hash_update(ctx, key, key_len);
    morvek_hash_final(ctx, kb);
  } else if (key_len) {
    memcpy(kb, key, key_len);
  }
  uint8_t inner[MORVEK_HASH_MAX_BLOCK_SIZE];
  // Both padded keys are made now; the outer one is kept in the context because morvek_hmac_final
  // needs it after the key is gone.
  for (size_t i = 0; i < ctx->block_size; i++) {
    ctx->outer_key[i] = kb[i] ^ 0x5c;
    inner[i] = kb[i] ^ 0x36;
  }
  // Leaves the hash primed with the inner key block, so updates can pass message bytes straight
  // through.
  morvek_hash_init(ctx);
  morvek_hash_update(ctx, inner, ctx->block_size);
  memset(kb, 0, sizeof kb);
  memset(inner, 0, sizeof inner);
}

void morvek_hmac_update(morvek_hmac_ctx_t *ctx, const void *data, size_t len) {
  if (!ctx || len == 0) return;
  morvek_hash_update(ctx, data, len);
}

void morvek_hmac_final(morvek_hmac_ctx_t *ctx, uint8_t *out) {
  if (!ctx || !out) return;
  uint8_t inner[MORVEK_HASH_MAX_DIGEST_SIZE];
  // The inner digest has to be taken out before the same hash state is restarted for the outer
  // pass. Afterwards the context is spent, and a new MAC needs morvek_hmac_init.
  morvek_hash_final(ctx, inner);
  morvek_hash_init(ctx);
  morvek_hash_update(ctx, ctx->outer_key, ctx->block_size);
  morvek_hash_update(ctx, inner, ctx->digest_size);
  morvek_hash_final(ctx, out);
  memset(inner, 0, sizeof inner);
}

void morvek_hmac(morvek_hash_alg_t alg, const void *key, size_t key_len, const void *data, size_t len,
                 uint8_t *out) {
  // `out` must hold the digest size of `alg`; when it is NULL nothing is computed.
  if (!out) return;
  morvek_hmac_ctx_t ctx;
  morvek_hmac_init(&ctx, alg, key, key_len);
  if (len) morvek_hmac_update(&ctx, data, len);
  morvek_hmac_final(&ctx, out);
  memset(&ctx, 0, sizeof ctx);
}

// ---- HMAC-DRBG --------------------------------------------------------------

int morvek_drbg_instantiate(morvek_drbg_t *st, const void *entropy, size_t entropy_len, const void *nonce,
                            size_t nonce_len, const void *pers, size_t pers_len) {
  if (!st) return -22;
  // The fixed starting K and V; the seed strings below are what make the state differ between
  // instances.
  memset(st->K, 0x00, 32);
  memset(st->V, 0x01, 32);
  const void *in[3] = {entropy, nonce, pers};
  size_t in_len[3] = {entropy_len, nonce_len, pers_len};
  // The strings are hashed in the order entropy, nonce, personalisation, with no lengths between
  // them.
  drbg_update(st, in, in_len, 3);
  st->reseed_counter = 1;
  st->instantiated = 1;
  return 0;
}

int morvek_drbg_reseed(morvek_drbg_t *st, const void *entropy, size_t entropy_len, const void *add,
                       size_t add_len) {
  // Refuses a state that was never instantiated, so the flag must be zero in fresh memory for this
  // check to work.
  if (!st || !st->instantiated) return -22;
  const void *in[2] = {entropy, add};
  size_t in_len[2] = {entropy_len, add_len};
  // Mixes into the current K and V instead of resetting them, so the old state still contributes.
  drbg_update(st, in, in_len, 2);
  st->reseed_counter = 1;
  return 0;
}

int morvek_drbg_generate(morvek_drbg_t *st, void *out, size_t len, const void *add, size_t add_len) {
  if (!st || !out || !st->instantiated) return -22;
  // Refused before anything is written to `out`; morvek_drbg_reseed sets the counter back to 1.
  if (st->reseed_counter > kReseedLimit) return MORVEK_ERR_DRBG_RESEED;
  // An empty request leaves the state and counter alone, and `add` is not mixed in.
  if (len == 0) return 0;
  const void *in[1] = {add};
  size_t in_len[1] = {add_len};
  bool have_add = add && add_len;
  if (have_add) drbg_update(st, in, in_len, 1);
  auto *p = static_cast<uint8_t *>(out);
  while (len) {
    // Each V is the HMAC of the one before and supplies up to 32 bytes: a 70-byte request takes
    // 32, 32 and 6, and the rest of the last V is dropped.
    drbg_hmac(st->K, st->V, 32, 0, nullptr, nullptr, 0, false, st->V);
    size_t n = len < 32 ? len : 32;
    memcpy(p, st->V, n);
    p += n;
    len -= n;
  }
  // Runs even without additional input, so that the K and V behind this output are replaced before
  // returning and a later state does not reveal it. Additional input is mixed in a second time
  // here.
  drbg_update(st, in, in_len, have_add ? 1 : 0);
  st->reseed_counter++;
  return 0;
}

// ---- Random data ------------------------------------------------------------

int morvek_rand_bytes(void *buf, size_t len) {
  // The NULL test comes first, so a NULL buffer fails even for length 0.
  if (!buf) return -1;
  if (len == 0) return 0;
  if (morvek_sys_random_fill(buf, len) == 0) return 0;
  // A generator seeded from clocks and the pid would be guessable: report the
  // failure instead, and leave nothing that looks random behind.
  memset(buf, 0, len);
  return MORVEK_ERR_RAND_NO_ENTROPY;
}

// `text` needs 2 * count + 1 bytes. NULL `bytes` gives an empty string.
void morvek_hex_lower(const void *bytes, size_t count, char *text) {
  if (!text) return;
  static const char s_digits[] = "0123456789abcdef";
  const auto *b = static_cast<const uint8_t *>(bytes);
  if (!b) count = 0;
  for (size_t i = 0; i < count; i++) {
    text[2 * i] = s_digits[b[i] >> 4];
    text[2 * i + 1] = s_digits[b[i] & 15];
  }
  text[2 * count] = '\0';
}

void morvek_rand_hex(char *text, size_t digits) {
  if (!text) return;
  // Matches the 64-byte buffer below. A longer request is cut to 128 digits, and `text` needs room
  // for the digits plus the terminator.
  if (digits > 128) digits = 128;
  // Rounds up for odd counts: 5 digits take 3 bytes, and the low half of the last is unused.
  size_t nbytes = (digits + 1) / 2;
  uint8_t bytes[64];
  bool ok = false;
  if (nbytes == 0) {
    ok = true;
  } else if (FILE *f = morvek_file_fopen("/dev/urandom", "rb")) {
    // A short read counts as failure, and the fallback then rewrites all nbytes.
    ok = fread(bytes, 1, nbytes, f) == nbytes;
    fclose(f);
  }
  if (!ok) {
    // Request ids only need to differ between calls, not to be secret.
    uint64_t counter = s_hex_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    // The time and pid vary the result between processes, the counter between calls within one.
    // All are predictable, so keys must come from morvek_rand_bytes.
    uint64_t mix = uint64_t(time(nullptr)) ^ uint64_t(getpid());
    uint64_t state = counter * 12345u + mix * 1103515245u;
    for (size_t i = 0; i < nbytes; i++) {
      bytes[i] = uint8_t(state >> (4 * (i % 8)));
      if (i % 4 == 3) state = state * 1103515245u + 12345u;
    }
  }
  static const char s_digits[] = "0123456789abcdef";
  for (size_t i = 0; i < digits; i++) {
    uint8_t b = bytes[i / 2];
    // Even positions take the high half of a byte, so 0xAF prints as "af".
    text[i] = s_digits[(i % 2 == 0) ? (b >> 4) : (b & 15)];
  }
  text[digits] = '\0';
}
