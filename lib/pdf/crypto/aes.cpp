// AES, CBC, CTR and GCM on caller-owned contexts: nothing allocated, no
// state outside the context. The S-box comes from field arithmetic at every
// key setup; products in GF(2^8) and GF(2^128) are bit-serial.
#include "pdf/crypto/aes.h"

#include <string.h>

namespace {

// Builds AES block encryption and decryption from byte-level field arithmetic and layers CBC, CTR
// and GCM on top. Key setup fills a context with both substitution tables and the round keys, and
// the block routines then only read it. CTR and GCM run the cipher forwards even to decrypt, while
// CBC and the single-block calls insist on the direction given at key setup. A GCM context also
// carries a running hash, a counter and byte totals, so its calls must go init, associated data,
// text, finish. The one-shot calls run such a sequence on a stack context and wipe it.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0)); }

// Shift-and-add product: a is doubled once per bit of b and added (XOR) where the bit is set. For
// a = 0x80, b = 3: r becomes 0x80, a doubles to 0x1B, and r ends as 0x9B.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

// Square-and-multiply. Nonzero elements satisfy x^255 = 1, so x^254 is the inverse.
uint8_t ginv(uint8_t x) {  // x^254; 0 maps to 0
  uint8_t r = 1, base = x;
  for (int e = 254; e; e >>= 1) {
    if (e & 1) r = gmul(r, base);
    base = gmul(base, base);
  }
  return x ? r : 0;
}

inline uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

uint32_t sub_word(const morvek_aes_ctx_t *c, uint32_t w) {
  return static_cast<uint32_t>(c->sbox[w >> 24]) << 24 | static_cast<uint32_t>(c->sbox[(w >> 16) & 0xFF]) << 16 |
         static_cast<uint32_t>(c->sbox[(w >> 8) & 0xFF]) << 8 | c->sbox[w & 0xFF];
}

// Round-key words are big-endian: the top byte of k[c] goes to row 0 of column c. The state is
// stored column by column, so row r of column c is s[4 * c + r].
void add_round_key(uint8_t s[16], const uint32_t *k) {
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) s[4 * c + r] ^= static_cast<uint8_t>(k[c] >> (24 - 8 * r));
}

// Row r rotates by r columns, left when encrypting and right when inverse. Forward, row 1 of
// column 3 comes from column 0, so t[13] = s[1]. The + 4 keeps the inverse index from going
// negative: c = 0, r = 3 gives column 1.
void shift_rows(uint8_t s[16], bool inverse) {
  uint8_t t[16];
  for (int c = 0; c < 4; c++)
    for (int r = 0; r < 4; r++) {
      const int from = inverse ? (c - r + 4) % 4 : (c + r) % 4;
      t[4 * c + r] = s[4 * from + r];
    }
  memcpy(s, t, 16);
}

// Multiplies each column by a circulant matrix of which only the first row is stored; row r is
// that row rotated right by r. Forward, row 1 reads m[3], m[0], m[1], m[2], which is 1, 2, 3, 1.
void mix_columns(uint8_t s[16], bool inverse) {
  static const uint8_t s_fwd[4] = {2, 3, 1, 1}, s_inv[4] = {14, 11, 13, 9};
  const uint8_t *m = inverse ? s_inv : s_fwd;
  for (int c = 0; c < 4; c++) {
    uint8_t col[4], out[4];
    memcpy(col, s + 4 * c, 4);
    for (int r = 0; r < 4; r++) {
      out[r] = 0;
      for (int k = 0; k < 4; k++) out[r] ^= gmul(col[k], m[(k - r + 4) % 4]);
    }
    memcpy(s + 4 * c, out, 4);
  }
}

// Works on a local copy of the state, so in and out may be the same block. The CBC, CTR and GCM
// code calls this directly and does its own argument checks.
void encrypt_raw(const morvek_aes_ctx_t *c, const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  memcpy(s, in, 16);
  add_round_key(s, c->rk);
  for (int round = 1; round <= c->rounds; round++) {
    for (uint8_t &b : s) b = c->sbox[b];
    shift_rows(s, false);
    // The last round has no column mixing; decrypt_raw mirrors this by skipping it for round 0.
    if (round != c->rounds) mix_columns(s, false);
    add_round_key(s, c->rk + 4 * round);
  }
  memcpy(out, s, 16);
}

// Undoes encrypt_raw step by step with the same round keys taken from last to first. The key is
// added before the inverse column mixing, so the schedule needs no separate decryption form;
// swapping those two steps would require one.
void decrypt_raw(const morvek_aes_ctx_t *c, const uint8_t in[16], uint8_t out[16]) {
  uint8_t s[16];
  memcpy(s, in, 16);
  add_round_key(s, c->rk + 4 * c->rounds);
  for (int round = c->rounds - 1; round >= 0; round--) {
    shift_rows(s, true);
    for (uint8_t &b : s) b = c->inv_sbox[b];
    add_round_key(s, c->rk + 4 * round);
    if (round != 0) mix_columns(s, true);
  }
  memcpy(out, s, 16);
}

// Big-endian increment of the last four bytes only. 00 00 00 FF becomes 00 00 01 00, and FF FF FF
// FF wraps to zero without a carry into byte 11.
void inc32(uint8_t block[16]) {
  for (int k = 15; k >= 12; k--)
    if (++block[k] != 0) break;
}

}  // namespace

// Returns -22 and leaves the context untouched for a null argument or a key that is not 16, 24 or
// 32 bytes long.
int morvek_aes_setkey(morvek_aes_ctx_t *ctx, const uint8_t *key, size_t key_len, int encrypt) {
  if (!ctx || !key || (key_len != 16 && key_len != 24 && key_len != 32)) return -22;
  memset(ctx, 0, sizeof *ctx);
  ctx->encrypt = encrypt ? 1 : 0;
  ctx->key_len = static_cast<int32_t>(key_len);
  ctx->rounds = key_len == 16 ? 10 : key_len == 24 ? 12 : 14;
  // Each entry is the field inverse put through the affine step. For x = 1, b = 1 and the
  // rotations XOR to 0x1F, so the entry is 0x1F ^ 0x63 = 0x7C. Both tables must be filled before
  // the key expansion below, since sub_word reads sbox.
  for (int x = 0; x < 256; x++) {
    const uint8_t b = ginv(static_cast<uint8_t>(x));
    const uint8_t s = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    ctx->sbox[x] = s;
    ctx->inv_sbox[s] = static_cast<uint8_t>(x);
  }
  // One four-word round key per round plus the initial one: 44, 52 or 60 words for the three key
  // sizes, so rk must hold 60.
  const int nk = static_cast<int>(key_len / 4), total = 4 * (ctx->rounds + 1);
  for (int k = 0; k < nk; k++)
    ctx->rk[k] = static_cast<uint32_t>(key[4 * k]) << 24 | static_cast<uint32_t>(key[4 * k + 1]) << 16 |
                 static_cast<uint32_t>(key[4 * k + 2]) << 8 | key[4 * k + 3];
  uint8_t rcon = 1;
  for (int k = nk; k < total; k++) {
    uint32_t t = ctx->rk[k - 1];
    if (k % nk == 0) {
      // The word is rotated left by one byte before substitution, so 0x01020304 enters sub_word as
      // 0x02030401. The round constant lands in the top byte and doubles in the field after each
      // use.
      t = sub_word(ctx, (t << 8) | (t >> 24)) ^ (static_cast<uint32_t>(rcon) << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && k % nk == 4) {
      t = sub_word(ctx, t);
    }
    ctx->rk[k] = ctx->rk[k - nk] ^ t;
  }
  return 0;
}

void morvek_aes_wipe(morvek_aes_ctx_t *ctx) {
  if (ctx) explicit_bzero(ctx, sizeof *ctx);
}

int morvek_aes_encrypt_block(const morvek_aes_ctx_t *ctx, const uint8_t in[16], uint8_t out[16]) {
  if (!ctx || !in || !out || ctx->encrypt != 1) return -22;
  encrypt_raw(ctx, in, out);
  return 0;
}

int morvek_aes_decrypt_block(const morvek_aes_ctx_t *ctx, const uint8_t in[16], uint8_t out[16]) {
  if (!ctx || !in || !out || ctx->encrypt != 0) return -22;
  decrypt_raw(ctx, in, out);
  return 0;
}

// No padding is added: len must be a nonzero multiple of 16. Encrypting in place works because
// each input block is read into block before its output is written.
int morvek_aes_cbc_encrypt(const morvek_aes_ctx_t *ctx, const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                           size_t len) {
  if (!ctx || !iv || !in || !out || ctx->encrypt != 1 || len == 0 || len % 16) return -22;
  uint8_t prev[16], block[16];
  memcpy(prev, iv, 16);
  for (size_t off = 0; off < len; off += 16) {
    for (int k = 0; k < 16; k++) block[k] = static_cast<uint8_t>(in[off + k] ^ prev[k]);
    encrypt_raw(ctx, block, out + off);
    memcpy(prev, out + off, 16);
  }
  return 0;
}

int morvek_aes_cbc_decrypt(const morvek_aes_ctx_t *ctx, const uint8_t iv[16], const uint8_t *in, uint8_t *out,
                           size_t len) {
  if (!ctx || !iv || !in || !out || ctx->encrypt != 0 || len == 0 || len % 16) return -22;
  uint8_t prev[16], cur[16], plain[16];
  memcpy(prev, iv, 16);
  for (size_t off = 0; off < len; off += 16) {
    memcpy(cur, in + off, 16);  // before the output may overwrite it
    decrypt_raw(ctx, cur, plain);
    for (int k = 0; k < 16; k++) out[off + k] = static_cast<uint8_t>(plain[k] ^ prev[k]);
    memcpy(prev, cur, 16);
  }
  return 0;
}

// Encrypts and decrypts alike, and accepts a context set up for either direction because the round
// keys are the same. With len = 0 it succeeds and counter_out equals counter.
int morvek_aes_ctr(const morvek_aes_ctx_t *ctx, const uint8_t counter[16], const uint8_t *in, uint8_t *out,
                   size_t len, uint8_t counter_out[16]) {
  if (!ctx || !counter || !in || !out) return -22;
  uint8_t ctr[16], ks[16];
  memcpy(ctr, counter, 16);
  for (size_t off = 0; off < len; off += 16) {
    encrypt_raw(ctx, ctr, ks);
    const size_t n = len - off < 16 ? len - off : 16;
    for (size_t k = 0; k < n; k++) out[off + k] = static_cast<uint8_t>(in[off + k] ^ ks[k]);
    // A short last block also uses up a whole counter value. With len = 20 the counter advances by
    // 2 and 12 keystream bytes are dropped, so a stream continued from counter_out must be cut at
    // multiples of 16.
    inc32(ctr);
  }
  if (counter_out) memcpy(counter_out, ctr, 16);
  return 0;
}

int morvek_aes_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t in[16], uint8_t out[16]) {
  morvek_aes_ctx_t c;
  int rc = morvek_aes_setkey(&c, key, key_len, 1);
  if (rc == 0) rc = (in && out) ? morvek_aes_encrypt_block(&c, in, out) : -22;
  morvek_aes_wipe(&c);
  return rc;
}

int morvek_aes_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t in[16], uint8_t out[16]) {
  morvek_aes_ctx_t c;
  int rc = morvek_aes_setkey(&c, key, key_len, 0);
  if (rc == 0) rc = (in && out) ? morvek_aes_decrypt_block(&c, in, out) : -22;
  morvek_aes_wipe(&c);
  return rc;
}

int morvek_aes_cbc_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t iv[16], const uint8_t *in,
                                   size_t len, uint8_t *out) {
  // Rejects a bad length before spending time on key setup.
  if (len == 0 || len % 16) return -22;
  morvek_aes_ctx_t c;
  int rc = morvek_aes_setkey(&c, key, key_len, 1);
  if (rc == 0) rc = morvek_aes_cbc_encrypt(&c, iv, in, out, len);
  morvek_aes_wipe(&c);
  return rc;
}

int morvek_aes_cbc_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t iv[16], const uint8_t *in,
                                   size_t len, uint8_t *out) {
  if (len == 0 || len % 16) return -22;
  morvek_aes_ctx_t c;
  int rc = morvek_aes_setkey(&c, key, key_len, 0);
  if (rc == 0) rc = morvek_aes_cbc_decrypt(&c, iv, in, out, len);
  morvek_aes_wipe(&c);
  return rc;
}

int morvek_aes_ctr_oneshot(const uint8_t *key, size_t key_len, const uint8_t counter[16], const uint8_t *in,
                           size_t len, uint8_t *out) {
  morvek_aes_ctx_t c;
  int rc = morvek_aes_setkey(&c, key, key_len, 1);
  if (rc == 0) rc = morvek_aes_ctr(&c, counter, in, out, len, nullptr);
  morvek_aes_wipe(&c);
  return rc;
}

// ---- GCM ---------------------------------------------------------------------

namespace {

// X = X * H in GF(2^128), bit-serial right shifts, reduction E1 || 0^120.
void gf_mult(morvek_gcm_ctx_t *g) {
  uint64_t xh = 0, xl = 0;
  for (int k = 0; k < 8; k++) xh = xh << 8 | g->x[k];
  for (int k = 8; k < 16; k++) xl = xl << 8 | g->x[k];
  uint64_t zh = 0, zl = 0, vh = g->h_hi, vl = g->h_lo;
  for (int bit = 0; bit < 128; bit++) {
    const uint64_t xb = bit < 64 ? (xh >> (63 - bit)) & 1 : (xl >> (127 - bit)) & 1;
    if (xb) {
      zh ^= vh;
      zl ^= vl;
    }
    // The dropped bit has to be read before the shift, and vl must take its top bit from vh before
    // vh moves.
    const bool lsb = vl & 1;
    vl = (vl >> 1) | (vh << 63);
    vh >>= 1;
    if (lsb) vh ^= 0xE100000000000000ull;
  }
  for (int k = 0; k < 8; k++) g->x[k] = static_cast<uint8_t>(zh >> (56 - 8 * k));
  for (int k = 0; k < 8; k++) g->x[8 + k] = static_cast<uint8_t>(zl >> (56 - 8 * k));
}

// Folds data into the running hash g->x. A short last block is in effect padded with zeros, so
// data split over several calls must be cut at multiples of 16 to give the same hash.
void ghash(morvek_gcm_ctx_t *g, const uint8_t *data, size_t len) {
  for (size_t off = 0; off < len; off += 16) {
    const size_t n = len - off < 16 ? len - off : 16;
    for (size_t k = 0; k < n; k++) g->x[k] ^= data[off + k];
    gf_mult(g);
  }
}

void put64(uint8_t *p, uint64_t v) {
  for (int k = 0; k < 8; k++) p[k] = static_cast<uint8_t>(v >> (56 - 8 * k));
}

// Shared by both directions; the hash covers the ciphertext either way. Only the last piece of a
// message may have a length that is not a multiple of 16, as a short piece pads the hash and uses
// up a counter block.
int gcm_crypt(morvek_gcm_ctx_t *g, const uint8_t *in, uint8_t *out, size_t len, bool decrypt) {
  if (!g || !out || g->finished) return -22;
  if (len == 0) return 0;
  if (!in) return -22;
  // Closes the associated-data phase. An empty piece returns before this, so morvek_gcm_aad is
  // still accepted after it.
  g->started = 1;
  uint8_t ks[16], piece[16];
  for (size_t off = 0; off < len; off += 16) {
    const size_t n = len - off < 16 ? len - off : 16;
    encrypt_raw(&g->aes, g->counter, ks);
    if (decrypt) memcpy(piece, in + off, n);  // the ciphertext, before out may overwrite it
    for (size_t k = 0; k < n; k++) out[off + k] = static_cast<uint8_t>(in[off + k] ^ ks[k]);
    if (!decrypt) memcpy(piece, out + off, n);
    ghash(g, piece, n);
    g->text_len += n;
    inc32(g->counter);
  }
  return 0;
}

}  // namespace

int morvek_gcm_init(morvek_gcm_ctx_t *g, const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len) {
  if (!g || !key || !iv || iv_len < 1 || iv_len > 16) return -22;
  // The key is set up in a local context first, so a bad key length leaves g unchanged.
  morvek_aes_ctx_t aes;
  if (morvek_aes_setkey(&aes, key, key_len, 1) != 0) return -22;
  // The hash and the h_hi and h_lo accumulators below all start from these zeros.
  memset(g, 0, sizeof *g);
  g->aes = aes;
  morvek_aes_wipe(&aes);
  g->iv_len = iv_len;
  const uint8_t zero[16] = {};
  encrypt_raw(&g->aes, zero, g->h);
  for (int k = 0; k < 8; k++) g->h_hi = g->h_hi << 8 | g->h[k];
  for (int k = 8; k < 16; k++) g->h_lo = g->h_lo << 8 | g->h[k];
  // A 12-byte IV is used directly, followed by 00 00 00 01. Other lengths are hashed together with
  // their bit count; for 16 bytes the last byte of lens is 0x80. g->x is then cleared because the
  // message hash must start from zero.
  if (iv_len == 12) {
    memcpy(g->j0, iv, 12);
    g->j0[15] = 1;
  } else {
    ghash(g, iv, iv_len);
    uint8_t lens[16] = {};
    put64(lens + 8, static_cast<uint64_t>(iv_len) * 8);
    ghash(g, lens, 16);
    memcpy(g->j0, g->x, 16);
    memset(g->x, 0, 16);
  }
  // j0 itself is kept for masking the tag in morvek_gcm_finish, so the text starts one counter
  // later.
  memcpy(g->counter, g->j0, 16);
  inc32(g->counter);
  return 0;
}

int morvek_gcm_aad(morvek_gcm_ctx_t *g, const uint8_t *data, size_t len) {
  if (!g || g->started || g->finished) return -22;
  if (len == 0) return 0;
  if (!data) return -22;
  ghash(g, data, len);
  g->aad_len += len;
  return 0;
}

int morvek_gcm_encrypt(morvek_gcm_ctx_t *g, const uint8_t *in, uint8_t *out, size_t len) {
  return gcm_crypt(g, in, out, len, false);
}

// Writes plaintext before the tag has been checked; callers must not act on it until
// morvek_gcm_finish with verify set returns 0.
int morvek_gcm_decrypt(morvek_gcm_ctx_t *g, const uint8_t *in, uint8_t *out, size_t len) {
  return gcm_crypt(g, in, out, len, true);
}

// With verify set, tag is the expected value and a mismatch returns -1; otherwise the computed tag
// is written to it. Bad arguments or a second call return -22.
int morvek_gcm_finish(morvek_gcm_ctx_t *g, uint8_t *tag, size_t tag_len, int verify) {
  if (!g || !tag || tag_len < 12 || tag_len > 16 || g->finished) return -22;
  uint8_t lens[16];
  // The hash ends with both lengths in bits, while the context counts bytes.
  put64(lens, g->aad_len * 8);
  put64(lens + 8, g->text_len * 8);
  ghash(g, lens, 16);
  uint8_t full[16];
  encrypt_raw(&g->aes, g->j0, full);
  for (int k = 0; k < 16; k++) full[k] ^= g->x[k];
  // Set before the comparison, so a failed check also ends the context.
  g->finished = 1;
  int rc = 0;
  if (verify) {
    // Differences are collected over the whole tag with no early exit, so the time taken does not
    // show where the first mismatch is.
    uint8_t diff = 0;
    for (size_t k = 0; k < tag_len; k++) diff |= static_cast<uint8_t>(full[k] ^ tag[k]);
    if (diff)
      rc = -1;
    else
      memcpy(tag, full, tag_len);
  } else {
    memcpy(tag, full, tag_len);
  }
  explicit_bzero(full, sizeof full);
  return rc;
}

namespace {

int gcm_oneshot(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len, const uint8_t *aad,
                size_t aad_len, const uint8_t *in, size_t len, uint8_t *out, uint8_t *tag, size_t tag_len,
                bool decrypt) {
  // Checked here as well as in morvek_gcm_finish, so that a bad tag length fails before anything
  // is written to out.
  if (tag_len < 12 || tag_len > 16) return -22;
  morvek_gcm_ctx_t g;
  int rc = morvek_gcm_init(&g, key, key_len, iv, iv_len);
  if (rc == 0 && aad && aad_len) rc = morvek_gcm_aad(&g, aad, aad_len);
  if (rc == 0 && in && out && len) rc = decrypt ? morvek_gcm_decrypt(&g, in, out, len) : morvek_gcm_encrypt(&g, in, out, len);
  if (rc == 0) rc = morvek_gcm_finish(&g, tag, tag_len, decrypt ? 1 : 0);
  explicit_bzero(&g, sizeof g);
  return rc;
}

}  // namespace

int morvek_gcm_encrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                               const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len, uint8_t *out,
                               uint8_t *tag, size_t tag_len) {
  return gcm_oneshot(key, key_len, iv, iv_len, aad, aad_len, in, len, out, tag, tag_len, false);
}

// Here tag is an input. A mismatch returns -1 with the decrypted bytes already in out, so the
// caller must discard them.
int morvek_gcm_decrypt_oneshot(const uint8_t *key, size_t key_len, const uint8_t *iv, size_t iv_len,
                               const uint8_t *aad, size_t aad_len, const uint8_t *in, size_t len, uint8_t *out,
                               uint8_t *tag, size_t tag_len) {
  return gcm_oneshot(key, key_len, iv, iv_len, aad, aad_len, in, len, out, tag, tag_len, true);
}
