// The security handler: reads an encryption dictionary, checks a password,
// derives the file key (revisions 2 to 6 of the system's own scheme) and
// decrypts stream data on the reader's request. It only reads; secrets in
// local buffers are wiped on every path, the state's on close.
#include <string.h>

#include <string>

#include "pdf/crypto/aes.h"
#include "pdf/crypto/rc4_md5.h"
#include "pdf/pdf_internal.h"
#include "runtime/crypto/sha2.h"

// Turns a password and an encryption dictionary into a file key, then uses that key to decrypt
// stream data one object at a time. On opening, the dictionary is parsed into a zeroed state, the
// password is checked against it, and only then is the state attached to the document and the
// catalog read. Revisions 2 and 3 derive the key with MD5 and decrypt with RC4; revisions 4 to 6
// derive it with SHA-2 and use AES, in CBC mode for 4 and GCM for 5 and 6. The state also caches
// the RC4 setup and the IV of the last object, so whatever replaces the file key must clear both
// caches.
const uint8_t morvek_pdf_password_pad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                             0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                             0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

namespace {

// The length is passed in because the callers' patterns need not end in a NUL. An empty range
// gives NULL before the pointer difference is turned into a size.
const char *find_bytes_n(const char *p, const char *end, const char *pat, size_t n) {
  if (p >= end) return nullptr;
  return static_cast<const char *>(memmem(p, static_cast<size_t>(end - p), pat, n));
}

// /O or /U: a literal string taken byte for byte (escapes kept), 1 to 48
// bytes, or a hex string of 1 to 97 characters (pairs, no white space).
void read_key_string(const char *text, const char *end, char key, uint8_t out[48], int32_t *len) {
  *len = 0;
  const char *p = nullptr;
  // The key letter must be followed by a space, line feed or tab, which keeps longer names
  // starting with the same letter from matching. The earliest of the three candidates wins,
  // whichever separator it has.
  for (char after : {' ', '\n', '\t'}) {
    const char pat[3] = {'/', key, after};
    const char *q = find_bytes_n(text, end, pat, 3);
    if (q && (!p || q < p)) p = q;
  }
  if (!p) return;
  p += 2;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  if (p >= end || static_cast<unsigned char>(*p) < '!') return;
  if (*p == '(') {
    const char *s = ++p;
    int depth = 0;
    while (p < end) {
      // A backslash takes the next byte with it, so an escaped parenthesis neither nests nor ends
      // the string. For "(a\)b)" the scan stops at the last parenthesis and n is 4: the backslash
      // stays in the value.
      if (*p == '\\' && p + 1 < end) {
        p += 2;
        continue;
      }
      if (*p == '(') depth++;
      if (*p == ')') {
        // Only a closing parenthesis at depth 0 ends the string; balanced inner pairs are part of
        // the value.
        if (depth == 0) break;
        depth--;
      }
      p++;
    }
    const size_t n = static_cast<size_t>(p - s);
    // p < end means the closing parenthesis was found. An unterminated, empty or overlong string
    // leaves *len at 0 and out untouched.
    if (p < end && n >= 1 && n <= 48) {
      memcpy(out, s, n);
      *len = static_cast<int32_t>(n);
    }
  } else if (*p == '<') {
    const char *s = ++p;
    const char *gt = static_cast<const char *>(memchr(s, '>', static_cast<size_t>(end - s)));
    if (!gt) return;
    const size_t chars = static_cast<size_t>(gt - s);
    if (chars < 1 || chars > 97) return;
    int32_t n = 0;
    // Only whole pairs are taken: 97 characters give 48 bytes and the odd last digit is dropped.
    for (size_t i = 0; i + 1 < chars && n < 48; i += 2) {
      const int hi = morvek_pdf_hex_value(static_cast<unsigned char>(s[i]));
      const int lo = morvek_pdf_hex_value(static_cast<unsigned char>(s[i + 1]));
      // A character that is no hex digit counts as 0, so "G5" becomes 0x05 rather than failing the
      // whole string.
      out[n++] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    }
    *len = n;
  }
}

// Takes the first element of the /ID array, and only when it is an unbroken hex string: 32 digits
// give 16 bytes. A missing array, a literal string, white space between digits or a bad length
// leaves *len at 0, and key derivation then hashes no ID.
void read_id(const char *text, const char *end, uint8_t out[32], int32_t *len) {
  *len = 0;
  const char *p = morvek_pdf_find_bytes(text, end, "/ID");
  if (!p) return;
  p = morvek_pdf_skip_space(p + 3, end);
  if (p >= end || *p != '[') return;
  p = morvek_pdf_skip_space(p + 1, end);
  if (p >= end || *p != '<') return;
  const char *s = ++p;
  while (p < end && morvek_pdf_hex_value(static_cast<unsigned char>(*p)) >= 0) p++;
  const size_t chars = static_cast<size_t>(p - s);
  if (p >= end || *p != '>' || chars < 1 || chars > 63) return;
  int32_t n = 0;
  // At most 63 digits pass the check above, which makes 31 pairs; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < chars && n < 31; i += 2)
    out[n++] = static_cast<uint8_t>(morvek_pdf_hex_value(static_cast<unsigned char>(s[i])) << 4 |
                                    morvek_pdf_hex_value(static_cast<unsigned char>(s[i + 1])));
  *len = n;
}

// Makes exactly 32 bytes: a 5-byte password is followed by the first 27 padding bytes, an empty
// one gives the padding alone, and from 32 bytes on the password is cut and nothing is added.
void pad_password(const uint8_t *pw, size_t len, uint8_t out[32]) {
  const size_t k = len < 32 ? len : 32;
  if (k) memcpy(out, pw, k);
  memcpy(out + k, morvek_pdf_password_pad, 32 - k);
}

// Starts the hash that revisions 2 and 3 share and leaves it open: the caller must call
// morvek_md5_final. The order of the updates is part of the key, so changing it changes every
// derived key.
void md5_key_input(morvek_md5_ctx_t *m, const morvek_pdf_security_t *sec, const uint8_t *pw, size_t len,
                   const uint8_t *id, size_t id_len) {
  uint8_t padded[32];
  pad_password(pw, len, padded);
  morvek_md5_init(m);
  morvek_md5_update(m, padded, 32);
  morvek_md5_update(m, sec->o, 32);
  const uint32_t p = static_cast<uint32_t>(sec->permissions);
  // The permissions go in as four bytes, lowest first, whatever the machine's byte order: -4 is
  // hashed as FC FF FF FF.
  const uint8_t p4[4] = {static_cast<uint8_t>(p), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p >> 16),
                         static_cast<uint8_t>(p >> 24)};
  morvek_md5_update(m, p4, 4);
  if (id_len) morvek_md5_update(m, id, id_len);
  explicit_bzero(padded, sizeof padded);
}

// RC4 chain: the data encrypted with `key`, then with key ^ i for i = 1..19.
void rc4_chain(const uint8_t *key, size_t k, uint8_t data[32]) {
  uint8_t kx[32];
  morvek_rc4_ctx_t c;
  for (int i = 0; i <= 19; i++) {
    // For i = 0 the XOR changes nothing, so the first pass uses the key itself. k must not exceed
    // the 32 bytes of kx; the callers pass 5 to 16.
    for (size_t b = 0; b < k; b++) kx[b] = static_cast<uint8_t>(key[b] ^ i);
    morvek_rc4_init(&c, kx, k);
    morvek_rc4_crypt(&c, data, data, 32);
  }
  explicit_bzero(kx, sizeof kx);
  explicit_bzero(&c, sizeof c);
}

// The chain undone: keys ^ 19 down to ^ 1, then the key itself.
void rc4_unchain(const uint8_t *key, size_t k, uint8_t data[32]) {
  uint8_t kx[32];
  morvek_rc4_ctx_t c;
  for (int i = 19; i >= 0; i--) {
    for (size_t b = 0; b < k; b++) kx[b] = static_cast<uint8_t>(key[b] ^ i);
    morvek_rc4_init(&c, kx, k);
    // RC4 XORs the data with a keystream, so the call that encrypts also decrypts.
    morvek_rc4_crypt(&c, data, data, 32);
  }
  explicit_bzero(kx, sizeof kx);
  explicit_bzero(&c, sizeof c);
}

// The key a password gives for the state's revision. 0 or -4.
int derive_key(const morvek_pdf_security_t *sec, const uint8_t *pw, size_t len, const uint8_t *id, size_t id_len,
               uint8_t key[48]) {
  // The whole buffer is cleared first because the revisions write different lengths: 5 bytes for
  // revision 2, key_len bytes for the others.
  memset(key, 0, 48);
  if (sec->revision == 2) {
    morvek_pdf_sec_key_r2(sec, pw, len, id, id_len, key);
    return 0;
  }
  if (sec->revision == 3) {
    morvek_pdf_sec_key_r3(sec, pw, len, id, id_len, key);
    return 0;
  }
  return morvek_pdf_sec_key_r4(sec, pw, len, id, id_len, key);
}

// 16-byte check block: bytes 32..47 of v decrypted with the key, zero IV.
bool aes_check(const uint8_t *key, size_t n, const uint8_t v[48]) {
  static const uint8_t s_zero_iv[16] = {};
  uint8_t out[16];
  // The key fits when the decrypted third block equals the first 16 bytes of v, so v carries both
  // the value and its encrypted copy.
  bool ok = morvek_aes_cbc_decrypt_oneshot(key, n, s_zero_iv, v + 32, 16, out) == 0 && memcmp(out, v, 16) == 0;
  explicit_bzero(out, sizeof out);
  return ok;
}

// Checks the password, setting the file key and the owner flag. 0, -1158 or -4.
int authenticate(morvek_pdf_security_t *sec, const uint8_t *pw, size_t len, const uint8_t *id, size_t id_len) {
  const size_t n = static_cast<size_t>(sec->key_len);
  uint8_t key[48];
  int rc = derive_key(sec, pw, len, id, id_len, key);
  // Only the SHA-2 chain can fail here, and it leaves the key as the zeros derive_key wrote, so
  // there is nothing to wipe.
  if (rc != 0) return rc;
  if (sec->revision >= 4) {
    // One derived key is tried on both strings: U decides whether the password is accepted, while
    // O only sets the owner flag.
    if (!aes_check(key, n, sec->u)) {
      explicit_bzero(key, sizeof key);
      return MORVEK_ERR_PDF_PASSWORD;
    }
    sec->owner = aes_check(key, n, sec->o) ? 1 : 0;
    memcpy(sec->file_key, key, n);
    explicit_bzero(key, sizeof key);
    return 0;
  }
  // Revision 2 uses 5 key bytes whatever /Length said, matching what morvek_pdf_sec_key_r2 writes
  // and object_key reads.
  const size_t k = sec->revision == 2 ? 5 : n;
  uint8_t block[32];
  memcpy(block, morvek_pdf_password_pad, 32);
  rc4_chain(key, k, block);
  // The chain runs over all 32 padding bytes, but only the first 16 are compared with U.
  if (memcmp(block, sec->u, 16) == 0) {
    sec->owner = 0;
    memcpy(sec->file_key, key, k);
    explicit_bzero(key, sizeof key);
    explicit_bzero(block, sizeof block);
    return 0;
  }
  // The owner password: its MD5 keys the chain that must give O.
  uint8_t padded[32], d[16];
  pad_password(pw, len, padded);
  morvek_md5_ctx_t m;
  morvek_md5_init(&m);
  morvek_md5_update(&m, padded, 32);
  morvek_md5_final(&m, d);
  memcpy(block, morvek_pdf_password_pad, 32);
  rc4_chain(d, k, block);
  rc = MORVEK_ERR_PDF_PASSWORD;
  if (memcmp(block, sec->o, 16) == 0) {
    uint8_t user[32];
    memcpy(user, sec->o, 32);
    rc4_unchain(d, k, user);
    // The 32 bytes recovered from O serve as the user password; at that length pad_password adds
    // nothing. The result needs no check, because revisions 2 and 3 always return 0.
    derive_key(sec, user, 32, id, id_len, key);
    // The key O yields must open U too: otherwise every stream would
    // decrypt to noise under a key that was never the document's.
    memcpy(block, morvek_pdf_password_pad, 32);
    rc4_chain(key, k, block);
    if (memcmp(block, sec->u, 16) == 0) {
      sec->owner = 1;
      memcpy(sec->file_key, key, k);
      rc = 0;
    }
    explicit_bzero(user, sizeof user);
  }
  explicit_bzero(padded, sizeof padded);
  explicit_bzero(d, sizeof d);
  explicit_bzero(&m, sizeof m);
  explicit_bzero(key, sizeof key);
  explicit_bzero(block, sizeof block);
  return rc;
}

// Per-object key material: the file key's n bytes, the object number's
// three low bytes, two zero bytes (the RC4 key of revisions 2 and 3, the
// IV's hash input of revisions 4 to 6).
size_t object_key(const morvek_pdf_security_t *sec, int32_t objnum, uint8_t out[37]) {
  const size_t n = static_cast<size_t>(sec->revision == 2 ? 5 : sec->key_len);
  memcpy(out, sec->file_key, n);
  out[n] = static_cast<uint8_t>(objnum);
  out[n + 1] = static_cast<uint8_t>(objnum >> 8);
  out[n + 2] = static_cast<uint8_t>(objnum >> 16);
  out[n + 3] = 0;
  out[n + 4] = 0;
  return n + 5;
}

}  // namespace

// Expects a zeroed state: fields that a revision does not use, and strings that are absent, keep
// what was there. On an error the state may be partly filled, so the caller wipes it.
int morvek_pdf_sec_parse(morvek_pdf_doc_t *doc, int32_t objnum, morvek_pdf_security_t *sec) {
  char *raw = nullptr;
  size_t len = 0;
  int rc = morvek_pdf_object_text(doc, objnum, &raw, &len);
  if (rc != 0) return rc;
  morvek_pdf_heap_ptr text(raw);
  const char *end = raw + len;
  // Integers are read at the dictionary's own level: a crypt filter's
  // /Length (in bytes, inside /CF) is not the key length.
  std::string top(raw, len);
  int depth = 0;
  // Blanks everything inside nested dictionaries in a copy of the same length. In "<</CF<</Length
  // 16>>/Length 128>>" the second "<<" raises depth to 2, the inner part turns into spaces with
  // its brackets, and the lookup finds 128.
  for (size_t i = 0; i < top.size(); i++) {
    const bool pair = i + 1 < top.size() && top[i] == top[i + 1];
    if (pair && (top[i] == '<' || top[i] == '>')) {
      const bool open = top[i] == '<';
      if (open) depth++;
      // Blanking comes after the depth rises and before it falls, so both brackets of a nested
      // dictionary are erased while those of the outer one stay.
      if (depth > 1) top[i] = top[i + 1] = ' ';
      if (!open) depth--;
      // Steps over the second character of the pair, so that "<<<" is not counted as two openings.
      i++;
    } else if (depth > 1) {
      top[i] = ' ';
    }
  }
  const char *tb = top.data(), *te = top.data() + top.size();
  const int64_t r = morvek_pdf_dict_get_int(tb, te, "R");
  if (r < 2 || r > 6) return MORVEK_ERR_PDF_LIMIT;
  sec->revision = static_cast<int32_t>(r);
  const int64_t bits = morvek_pdf_dict_get_int(tb, te, "Length");
  // A length that is zero or negative selects the default: 5 bytes for revision 2, otherwise 16.
  if (bits <= 0) {
    sec->key_len = r == 2 ? 5 : 16;
  } else {
    // /Length is in bits: 128 gives 16 bytes, while 100 is refused because it is not a whole
    // number of bytes.
    if (bits % 8 || bits < 40 || bits > 256) return MORVEK_ERR_PDF_LIMIT;
    sec->key_len = static_cast<int32_t>(bits / 8);
  }
  // MD5 gives 16 bytes and AES takes 16, 24 or 32: other lengths cannot work.
  if (r <= 3 && sec->key_len > 16) return MORVEK_ERR_PDF_LIMIT;
  if (r >= 4 && sec->key_len != 16 && sec->key_len != 24 && sec->key_len != 32) return MORVEK_ERR_PDF_LIMIT;
  sec->permissions = static_cast<int32_t>(morvek_pdf_dict_get_int(tb, te, "P"));
  if (r >= 4) {
    sec->encrypt_metadata = 1;
    // Metadata counts as encrypted unless the word "false" follows the key; the 16 skipped below
    // is the length of "/EncryptMetadata".
    if (const char *em = morvek_pdf_find_bytes(raw, end, "/EncryptMetadata")) {
      const char *p = em + 16;
      while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')) p++;
      if (end - p >= 5 && memcmp(p, "false", 5) == 0) sec->encrypt_metadata = 0;
    }
  }
  if (r >= 5) sec->v = static_cast<int32_t>(morvek_pdf_dict_get_int(tb, te, "V"));
  // The strings are read from the untouched text, not from the blanked copy that serves the
  // integers.
  read_key_string(raw, end, 'O', sec->o, &sec->o_len);
  read_key_string(raw, end, 'U', sec->u, &sec->u_len);
  read_id(raw, end, sec->id, &sec->id_len);
  return 0;
}

void morvek_pdf_sec_key_r2(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                           size_t id_len, uint8_t key[16]) {
  morvek_md5_ctx_t m;
  uint8_t d[16];
  md5_key_input(&m, sec, password, len, id, id_len);
  morvek_md5_final(&m, d);
  memcpy(key, d, 5);
  explicit_bzero(d, sizeof d);
  explicit_bzero(&m, sizeof m);
}

void morvek_pdf_sec_key_r3(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                           size_t id_len, uint8_t key[16]) {
  morvek_md5_ctx_t m;
  uint8_t d[16];
  md5_key_input(&m, sec, password, len, id, id_len);
  morvek_md5_final(&m, d);
  // The 50 further rounds hash the full 16-byte digest each time; the cut to key_len comes only
  // after the last one.
  for (int i = 0; i < 50; i++) {
    morvek_md5_init(&m);
    morvek_md5_update(&m, d, 16);
    morvek_md5_final(&m, d);
  }
  // Needs key_len of at most 16, the size of d; morvek_pdf_sec_parse refuses longer keys for this
  // revision.
  memcpy(key, d, static_cast<size_t>(sec->key_len));
  explicit_bzero(d, sizeof d);
  explicit_bzero(&m, sizeof m);
}

namespace {

// The revision 4 to 6 chain over one SHA-2 variant: hash(password, O, U,
// ID), then `rounds` times hash(d). 0, or -4 when interrupted.
template <class Ctx, void (*Init)(Ctx *), void (*Update)(Ctx *, const void *, size_t),
          void (*Final)(Ctx *, uint8_t *)>
int sha_chain(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
              size_t id_len, size_t digest_len, int rounds, uint8_t d[48]) {
  Ctx h;
  Init(&h);
  Update(&h, password, len);
  Update(&h, sec->o, 32);
  Update(&h, sec->u, 32);
  if (id_len) Update(&h, id, id_len);
  Final(&h, d);
  int rc = 0;
  for (int i = 0; i < rounds; i++) {
    // Checked before every round, so an interrupt leaves an unfinished digest in d. The caller
    // must then discard it.
    if (morvek_intr_check()) {
      rc = -4;
      break;
    }
    Init(&h);
    Update(&h, d, digest_len);
    Final(&h, d);
  }
  explicit_bzero(&h, sizeof h);
  return rc;
}

}  // namespace

int morvek_pdf_sec_key_r4(const morvek_pdf_security_t *sec, const uint8_t *password, size_t len, const uint8_t *id,
                          size_t id_len, uint8_t key[48]) {
  // The same 127-byte limit that the callers apply when they measure the password.
  if (len > 127) len = 127;
  uint8_t d[48];
  const int rc =
      sec->revision == 6
          ? sha_chain<morvek_sha512_ctx_t, morvek_sha384_init, morvek_sha384_update, morvek_sha384_final>(
                sec, password, len, id, id_len, 48, 64, d)
          : sha_chain<morvek_sha256_ctx_t, morvek_sha256_init, morvek_sha256_update, morvek_sha256_final>(
                sec, password, len, id, id_len, 32, 50, d);
  if (rc == 0) memcpy(key, d, static_cast<size_t>(sec->key_len));
  explicit_bzero(d, sizeof d);
  return rc;
}

// Decrypts in place. The IV is not read from the data: it is the first 16 bytes of a SHA-256 over
// the file key and object number, kept until another object is asked for.
int morvek_pdf_sec_decrypt_aes(morvek_pdf_security_t *sec, int32_t objnum, uint8_t *data, size_t len,
                               size_t *out_len) {
  const size_t n = static_cast<size_t>(sec->key_len);
  if (!sec->iv_cached || sec->iv_obj != objnum) {
    uint8_t material[37], digest[32];
    const size_t ml = object_key(sec, objnum, material);
    morvek_sha256_ctx_t h;
    morvek_sha256_init(&h);
    morvek_sha256_update(&h, material, ml);
    morvek_sha256_final(&h, digest);
    memcpy(sec->iv, digest, 16);
    sec->iv_cached = 1;
    sec->iv_obj = objnum;
    explicit_bzero(material, sizeof material);
    explicit_bzero(digest, sizeof digest);
    explicit_bzero(&h, sizeof h);
  }
  if (sec->revision == 4) {
    // Data the cipher cannot take is refused, never handed on as plaintext.
    if (len == 0) {
      *out_len = 0;
      return 0;
    }
    // CBC works on whole 16-byte blocks, so 40 bytes are refused while 48 bytes give 48 back: no
    // padding is removed here.
    if (len % 16) return MORVEK_ERR_PDF_LIMIT;
    int rc = morvek_aes_cbc_decrypt_oneshot(sec->file_key, n, sec->iv, data, len, data);
    if (rc != 0) return MORVEK_ERR_PDF_LIMIT;
    *out_len = len;
    return 0;
  }
  if (len < 16) return MORVEK_ERR_PDF_LIMIT;
  uint8_t tag[16];
  // The last 16 bytes of the data are the authentication tag: 48 bytes hold 32 of ciphertext, and
  // exactly 16 hold an empty stream.
  memcpy(tag, data + len - 16, 16);
  int rc = morvek_gcm_decrypt_oneshot(sec->file_key, 32, sec->iv, 12, nullptr, 0, data, len - 16, data, tag, 16);
  explicit_bzero(tag, sizeof tag);
  // A tag mismatch keeps its own code, -1, so callers can tell altered data or a wrong key from
  // input the cipher cannot take.
  if (rc != 0) return rc == -1 ? -1 : MORVEK_ERR_PDF_LIMIT;
  *out_len = len - 16;
  return 0;
}

// Works in place when in equals out. It updates the caches in the document's state even though it
// only decrypts, so two threads must not call it on one document without a lock.
int morvek_pdf_decrypt_object(morvek_pdf_doc_t *doc, int32_t objnum, const uint8_t *in, size_t in_len,
                              uint8_t *out, size_t out_cap, size_t *out_len) {
  if (!doc || !doc->encrypted || !doc->sec || !in || !out || !out_len) return -22;
  if (out_cap < in_len) return -28;
  // memmove allows the two ranges to overlap. From here on out has been overwritten, even when the
  // call then fails.
  if (in != out && in_len) memmove(out, in, in_len);
  if (morvek_intr_check()) return -4;
  morvek_pdf_security_t *sec = doc->sec;
  if (sec->revision >= 4) return morvek_pdf_sec_decrypt_aes(sec, objnum, out, in_len, out_len);
  // A fresh keystream for every call; the keyed state of the last object is kept.
  if (!sec->rc4_cached || sec->rc4_obj != objnum) {
    uint8_t k[37];
    const size_t kl = object_key(sec, objnum, k);
    // The object material is the RC4 key as it stands: 10 bytes for revision 2, key_len + 5 for
    // revision 3.
    morvek_rc4_init(&sec->rc4, k, kl);
    explicit_bzero(k, sizeof k);
    sec->rc4_cached = 1;
    sec->rc4_obj = objnum;
  }
  morvek_rc4_ctx_t c = sec->rc4;
  morvek_rc4_crypt(&c, out, out, in_len);
  explicit_bzero(&c, sizeof c);
  *out_len = in_len;
  return 0;
}

int morvek_pdf_decrypt_object_copy(morvek_pdf_doc_t *doc, int32_t objnum, const uint8_t *in, size_t in_len,
                                   uint8_t *out, size_t out_cap, size_t *out_len) {
  return morvek_pdf_decrypt_object(doc, objnum, in, in_len, out, out_cap, out_len);
}

// Does not free the state, which the opener takes from the arena. The cache flags are cleared with
// the data, since a set flag would let zeroed RC4 or IV bytes pass for a ready cache.
morvek_pdf_security_t *morvek_pdf_sec_wipe(morvek_pdf_security_t *sec) {
  if (!sec) return nullptr;
  explicit_bzero(sec->file_key, sizeof sec->file_key);
  explicit_bzero(sec->o, sizeof sec->o);
  explicit_bzero(sec->u, sizeof sec->u);
  explicit_bzero(sec->id, sizeof sec->id);
  explicit_bzero(&sec->rc4, sizeof sec->rc4);
  explicit_bzero(sec->iv, sizeof sec->iv);
  sec->rc4_cached = 0;
  sec->iv_cached = 0;
  return sec;
}

// An unencrypted document is returned as it is and the password is ignored. Once a document
// exists, each failure closes it and leaves *out NULL.
int morvek_pdf_open_with_password(const char *path, morvek_arena_t *arena, const char *password,
                                  morvek_pdf_doc_t **out) {
  if (!path || !arena || !out) return -22;
  *out = nullptr;
  morvek_pdf_doc_t *doc = nullptr;
  int rc = morvek_pdf_open(path, arena, &doc);
  // The "encrypted" code is expected here and does not end the call; the document it comes with is
  // what the password is tried on.
  if (rc != 0 && rc != MORVEK_ERR_PDF_ENCRYPTED) return rc;
  if (!doc) return rc ? rc : -22;
  if (!doc->encrypted) {
    *out = doc;
    return 0;
  }
  auto *sec = static_cast<morvek_pdf_security_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdf_security_t)));
  if (!sec) {
    morvek_pdf_close(doc);
    return -12;
  }
  // The parser reads the encryption dictionary by object number, so without one there is nothing
  // to parse.
  if (doc->encrypt_obj < 1) {
    morvek_pdf_close(doc);
    return MORVEK_ERR_PDF_LIMIT;
  }
  rc = morvek_pdf_sec_parse(doc, doc->encrypt_obj, sec);
  if (rc != 0) {
    morvek_pdf_sec_wipe(sec);
    morvek_pdf_close(doc);
    return rc;
  }
  uint8_t pw[127], id[32];
  // A NULL password is tried as the empty one; a longer password is cut at 127 bytes.
  const size_t pl = password ? strnlen(password, 127) : 0;
  if (pl) memcpy(pw, password, pl);
  const size_t il = doc->id_len > 0 ? static_cast<size_t>(doc->id_len) : 0;
  memcpy(id, doc->id, il);
  rc = authenticate(sec, pw, pl, id, il);
  explicit_bzero(pw, sizeof pw);
  explicit_bzero(id, sizeof id);
  if (rc != 0) {
    morvek_pdf_sec_wipe(sec);
    morvek_pdf_close(doc);
    return rc;
  }
  // The state is attached only after the password was accepted. Until then the document does not
  // know it, which is why the earlier failure paths wipe it themselves.
  doc->sec = sec;
  rc = morvek_pdf_read_catalog(doc, doc->trailer, doc->trailer_len);
  if (rc != 0) {
    morvek_pdf_close(doc);
    return rc;
  }
  *out = doc;
  return 0;
}

// Gives 0 for a NULL document, an unencrypted one, or one with no security state; otherwise the
// flag that the password check set.
int morvek_pdf_is_owner(const morvek_pdf_doc_t *doc) {
  return doc && doc->encrypted && doc->sec && doc->sec->owner ? 1 : 0;
}

int morvek_pdf_set_password(morvek_pdf_doc_t *doc, const char *password) {
  if (!doc || !doc->encrypted || !doc->sec) return -22;
  morvek_pdf_security_t *sec = doc->sec;
  if (sec->revision < 2 || sec->revision > 6) return 0;
  const size_t pl = password ? strnlen(password, 127) : 0;
  uint8_t key[48];
  if (derive_key(sec, reinterpret_cast<const uint8_t *>(password ? password : ""), pl, sec->id,
                 static_cast<size_t>(sec->id_len), key) == 0) {
    memcpy(sec->file_key, key, static_cast<size_t>(sec->revision == 2 ? 5 : sec->key_len));
    // Both caches were built from the previous file key. Left set, the next call for the same
    // object would still use the old RC4 state or IV.
    sec->rc4_cached = 0;
    sec->iv_cached = 0;
  }
  explicit_bzero(key, sizeof key);
  return 0;
}

// Needs no password, as the reported values are read from the dictionary without a key. *info is
// zeroed first and stays so on failure, and also when the call returns 0 for a document whose
// encryption dictionary has no object number.
int morvek_pdf_encryption_info(const char *path, morvek_arena_t *arena, morvek_pdf_encryption_info_t *info) {
  if (!path || !arena || !info) return -22;
  *info = morvek_pdf_encryption_info_t{};
  morvek_pdf_doc_t *doc = nullptr;
  int rc = morvek_pdf_open(path, arena, &doc);
  if (rc != 0) return rc;
  if (!doc->encrypted) {
    morvek_pdf_close(doc);
    return MORVEK_ERR_PDF_NOT_ENCRYPTED;
  }
  if (doc->encrypt_obj < 1) {
    morvek_pdf_close(doc);
    return 0;
  }
  morvek_pdf_security_t tmp{};
  // A state already attached to the document is used as it is; otherwise the dictionary is parsed
  // into the local one.
  const morvek_pdf_security_t *s = doc->sec;
  if (!s) {
    rc = morvek_pdf_sec_parse(doc, doc->encrypt_obj, &tmp);
    s = &tmp;
  }
  // Filled before the close below, because s may point into the document's state. Key length is
  // reported in bits, so 16 bytes become 128, and the last value is 0 below revision 5.
  if (rc == 0) *info = {s->revision, s->key_len * 8, s->encrypt_metadata, s->permissions, s->revision >= 5 ? s->v : 0};
  morvek_pdf_sec_wipe(&tmp);
  morvek_pdf_close(doc);
  return rc;
}
