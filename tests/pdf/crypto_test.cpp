// The security handler's primitives against published vectors and peers:
// AES (FIPS 197) and CBC against openssl enc, GCM against SP 800-38D and
// python3-cryptography, MD5 against md5sum, RC4 against openssl's legacy rc4.
#include <string.h>

#include <string>
#include <vector>

#include "pdf/crypto/aes.h"
#include "pdf/crypto/rc4_md5.h"
#include "support/testkit.h"

namespace {

// Empty text gives an empty vector, which the GCM cases use for absent data. An odd last digit is
// dropped: "abc" yields AB alone.
std::vector<uint8_t> hex(const std::string &h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// Each byte gives its high digit first, so 0xC4 becomes "c4". With n at 0 the pointer is never
// read, so an empty vector's data() will do.
std::string tohex(const uint8_t *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string tohex(const std::vector<uint8_t> &v) { return tohex(v.data(), v.size()); }

std::vector<uint8_t> bytes(size_t n, unsigned seed) {
  std::string s = testkit::pseudo_random_bytes(n, seed);
  return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Aes, Fips197VectorsAndSbox) {
  const std::string plain = "00112233445566778899aabbccddeeff";
  // The three keys are 16, 24 and 32 bytes long and share one plaintext block, so each key size is
  // checked in both directions.
  struct {
    const char *key, *cipher;
  } cases[] = {{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"}};
  for (const auto &c : cases) {
    auto key = hex(c.key), in = hex(plain);
    uint8_t out[16], back[16];
    morvek_aes_ctx_t e, d;
    // The last argument fixes the direction of the context: 1 for encryption, 0 for decryption.
    // Using a context the wrong way round must return -22, as checked below.
    ASSERT_EQ(morvek_aes_setkey(&e, key.data(), key.size(), 1), 0);
    ASSERT_EQ(morvek_aes_setkey(&d, key.data(), key.size(), 0), 0);
    // The context carries its own substitution table. These two entries are known values of the
    // AES S-box.
    EXPECT_EQ(e.sbox[0], 0x63);
    EXPECT_EQ(e.sbox[0x53], 0xED);
    ASSERT_EQ(morvek_aes_encrypt_block(&e, in.data(), out), 0);
    EXPECT_EQ(tohex(out, 16), c.cipher);
    ASSERT_EQ(morvek_aes_decrypt_block(&d, out, back), 0);
    EXPECT_EQ(tohex(back, 16), plain);
    EXPECT_EQ(morvek_aes_decrypt_block(&e, out, back), -22);
    EXPECT_EQ(morvek_aes_encrypt_block(&d, in.data(), out), -22);
    // The one-shot calls take the raw key and must agree with the results obtained through a
    // context.
    ASSERT_EQ(morvek_aes_encrypt_oneshot(key.data(), key.size(), in.data(), out), 0);
    EXPECT_EQ(tohex(out, 16), c.cipher);
    ASSERT_EQ(morvek_aes_decrypt_oneshot(key.data(), key.size(), out, back), 0);
    EXPECT_EQ(tohex(back, 16), plain);
  }
  morvek_aes_ctx_t ctx;
  // A known fill pattern makes any write by the failing setkey visible: four bytes of 0x5a read
  // back as 0x5a5a5a5a.
  memset(&ctx, 0x5a, sizeof ctx);
  // 20 bytes lies between the valid lengths 16 and 24, so rounding to a nearby size would be
  // caught.
  const uint8_t k[20] = {};
  EXPECT_EQ(morvek_aes_setkey(&ctx, k, 20, 1), -22);
  EXPECT_EQ(ctx.rounds, 0x5a5a5a5a);  // left untouched
  // The wipe follows the check above because it overwrites the pattern that check relies on.
  morvek_aes_wipe(&ctx);
  EXPECT_EQ(ctx.rounds, 0);
}

TEST(Aes, CbcAgainstOpensslAndInPlace) {
  MORVEK_NEED_PEER("openssl");
  testkit::TempDir dir;
  for (size_t kl : {16u, 24u, 32u}) {
    // 80 bytes is five whole blocks. With -nopad openssl adds no padding, so its output is also 80
    // bytes and can be compared directly.
    auto key = bytes(kl, static_cast<unsigned>(kl)), iv = bytes(16, 7), plain = bytes(80, 9);
    testkit::write_file(dir.file("p"), std::string(plain.begin(), plain.end()));
    // openssl names the cipher by key bits, so a kl of 16 becomes aes-128-cbc.
    testkit::RunResult r = testkit::run_shell("openssl enc -aes-" + std::to_string(kl * 8) + "-cbc -nopad -K " +
                                              tohex(key) + " -iv " + tohex(iv) + " -in " + dir.file("p"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> out(plain.size());
    ASSERT_EQ(morvek_aes_cbc_encrypt_oneshot(key.data(), kl, iv.data(), plain.data(), plain.size(), out.data()), 0);
    EXPECT_EQ(std::string(out.begin(), out.end()), r.out) << kl;
    // "same" starts as ciphertext and is decrypted over itself. CBC decryption needs the previous
    // ciphertext block for each XOR, so an in-place version must save that block before
    // overwriting it; the separate buffer "sep" is the control.
    std::vector<uint8_t> sep(out.size()), same = out;
    ASSERT_EQ(morvek_aes_cbc_decrypt_oneshot(key.data(), kl, iv.data(), out.data(), out.size(), sep.data()), 0);
    ASSERT_EQ(morvek_aes_cbc_decrypt_oneshot(key.data(), kl, iv.data(), same.data(), same.size(), same.data()), 0);
    EXPECT_EQ(sep, plain);
    EXPECT_EQ(same, plain);
    // In place the other way round too.
    std::vector<uint8_t> inplace = plain;
    ASSERT_EQ(morvek_aes_cbc_encrypt_oneshot(key.data(), kl, iv.data(), inplace.data(), inplace.size(), inplace.data()), 0);
    // out has already matched openssl, so it serves as the reference for the in-place result.
    EXPECT_EQ(inplace, out);
  }
  morvek_aes_ctx_t d;
  const uint8_t key[16] = {}, iv[16] = {};
  uint8_t buf[32] = {};
  ASSERT_EQ(morvek_aes_setkey(&d, key, 16, 0), 0);
  // Three refusals with -22: a decryption context used to encrypt, a length of 20 that is not a
  // multiple of 16, and a length of zero, which is an error and not an empty success.
  EXPECT_EQ(morvek_aes_cbc_encrypt(&d, iv, buf, buf, 32), -22);
  EXPECT_EQ(morvek_aes_cbc_decrypt(&d, iv, buf, buf, 20), -22);
  EXPECT_EQ(morvek_aes_cbc_decrypt_oneshot(key, 16, iv, buf, 0, buf), -22);
}

TEST(Aes, CtrWrapsTheLowWordOnly) {
  const uint8_t key[16] = {1};
  uint8_t ctr[16];
  memset(ctr, 0, 16);
  // The last four counter bytes are all FF, so the first increment overflows them. A carry through
  // the full 128 bits would turn byte 11 from 07 into 08; it has to stay 07.
  ctr[11] = 0x07;
  memset(ctr + 12, 0xFF, 4);
  // 20 bytes is one block plus 4, which uses two counter values, FFFFFFFF and then 0. The partial
  // block still uses up a whole value, so the next counter ends in 1.
  uint8_t in[20] = {}, out[20], next[16];
  morvek_aes_ctx_t dec;
  // CTR runs the block cipher forward for both encryption and decryption, so a context set up for
  // decryption has to work as well.
  ASSERT_EQ(morvek_aes_setkey(&dec, key, 16, 0), 0);  // either direction
  ASSERT_EQ(morvek_aes_ctr(&dec, ctr, in, out, 20, next), 0);
  EXPECT_EQ(next[11], 0x07);
  EXPECT_EQ(next[12], 0);
  EXPECT_EQ(next[15], 1);
  uint8_t ks0[16];
  // The input is all zeros, so the output is the bare keystream and its first block must equal the
  // encrypted starting counter. Reusing ctr here and below also relies on the first call leaving
  // it unchanged, with the new value going to next.
  ASSERT_EQ(morvek_aes_encrypt_oneshot(key, 16, ctr, ks0), 0);
  EXPECT_EQ(memcmp(out, ks0, 16), 0);
  uint8_t again[20];
  // The one-shot form takes the length before the output buffer, the reverse of the context call.
  ASSERT_EQ(morvek_aes_ctr_oneshot(key, 16, ctr, in, 20, again), 0);
  EXPECT_EQ(memcmp(out, again, 20), 0);
}

TEST(Gcm, Sp80038dCases) {
  const std::string k3 = "feffe9928665731c6d6a8f9467308308";
  const std::string p3 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  // 120 hex digits are 60 bytes, which makes the last block a partial one of 12 bytes.
  const std::string p4 = p3.substr(0, 120);
  const std::string a4 = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
  // The rows go from no data at all, to one block, to four blocks, to a partial last block with
  // additional data. The last row has an 8-byte IV: GCM uses a 12-byte IV directly but hashes
  // other lengths to form the starting counter, so it covers a separate path.
  struct {
    std::string key, iv, plain, aad, cipher, tag;
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {k3, "cafebabefacedbaddecaf888", p3, "",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {k3, "cafebabefacedbaddecaf888", p4, a4,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
      {k3, "cafebabefacedbad", p4, a4,
       "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07c23f4598",
       "3612d2e79e3b0785561be14aaca2fccb"},
  };
  for (const auto &c : cases) {
    auto key = hex(c.key), iv = hex(c.iv), p = hex(c.plain), a = hex(c.aad);
    // The extra byte gives an empty plaintext a real buffer to point at; only p.size() bytes are
    // compared.
    std::vector<uint8_t> out(p.size() + 1);
    uint8_t tag[16];
    ASSERT_EQ(morvek_gcm_encrypt_oneshot(key.data(), key.size(), iv.data(), iv.size(), a.data(), a.size(), p.data(),
                                         p.size(), out.data(), tag, 16),
              0);
    EXPECT_EQ(tohex(out.data(), p.size()), c.cipher);
    EXPECT_EQ(tohex(tag, 16), c.tag);
    // Decrypting in place verifies.
    std::vector<uint8_t> buf(out.begin(), out.begin() + static_cast<long>(p.size()));
    buf.push_back(0);
    EXPECT_EQ(morvek_gcm_decrypt_oneshot(key.data(), key.size(), iv.data(), iv.size(), a.data(), a.size(), buf.data(),
                                         p.size(), buf.data(), tag, 16),
              0);
    EXPECT_EQ(tohex(buf.data(), p.size()), c.plain);
    // One flipped tag bit must make decryption fail with -1, distinct from the -22 for bad
    // arguments. The ciphertext is read from out because buf now holds the plaintext.
    tag[3] ^= 1;
    EXPECT_EQ(morvek_gcm_decrypt_oneshot(key.data(), key.size(), iv.data(), iv.size(), a.data(), a.size(), out.data(),
                                         p.size(), buf.data(), tag, 16),
              -1);
  }
  const uint8_t key[16] = {}, iv[12] = {};
  // 17 bytes of room keep the refused 17-byte request within the array. Lengths 11 and 17 sit just
  // outside the 12 to 16 that the tests here use.
  uint8_t tag[17], data[16] = {};
  EXPECT_EQ(morvek_gcm_encrypt_oneshot(key, 16, iv, 12, nullptr, 0, nullptr, 0, nullptr, tag, 11), -22);
  EXPECT_EQ(morvek_gcm_encrypt_oneshot(key, 16, iv, 12, nullptr, 0, nullptr, 0, nullptr, tag, 17), -22);
  morvek_gcm_ctx_t g;
  ASSERT_EQ(morvek_gcm_init(&g, key, 16, iv, 12), 0);
  ASSERT_EQ(morvek_gcm_encrypt(&g, data, data, 16), 0);
  // Order matters in a context: additional data must come before any text, and after finish both
  // encrypt and a second finish return -22. A fresh init is needed for the next message.
  EXPECT_EQ(morvek_gcm_aad(&g, data, 16), -22);
  ASSERT_EQ(morvek_gcm_finish(&g, tag, 16, 0), 0);
  EXPECT_EQ(morvek_gcm_encrypt(&g, data, data, 16), -22);
  EXPECT_EQ(morvek_gcm_finish(&g, tag, 16, 0), -22);
  // IVs of 17 and 0 bytes are refused, while the comparison with python goes up to 16.
  EXPECT_EQ(morvek_gcm_init(&g, key, 16, iv, 17), -22);
  EXPECT_EQ(morvek_gcm_init(&g, key, 16, iv, 0), -22);
}

TEST(Gcm, AgainstPythonCryptography) {
  MORVEK_NEED_PEER("python3");
  testkit::RunResult probe = testkit::run_shell("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead'");
  if (probe.status != 0) {
    // python3 may be present without this package. That is a failure in CI, where a skip could go
    // unnoticed, and a skip elsewhere.
    if (testkit::in_ci()) FAIL() << "needs python3-cryptography";
    GTEST_SKIP() << "needs python3-cryptography";
  }
  // One python run over every case: key hex, iv hex, aad hex, text hex per line.
  std::string script = "import sys\nfrom cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                       "for line in sys.stdin:\n  k, iv, a, p = [bytes.fromhex(x) for x in line.split(',')]\n"
                       "  print(AESGCM(k).encrypt(iv, p, a).hex())\n";
  struct one {
    std::vector<uint8_t> key, iv, aad, text;
    size_t tag_len;
  };
  std::vector<one> cases;
  // One line per case, answered in the same order. Empty data leaves an empty field, which fromhex
  // turns into empty bytes; it also ignores the newline left on the last field.
  std::string input;
  unsigned seed = 100;
  // 3 key sizes, 3 IV sizes (8, 12, 16), 4 data sizes and 6 text sizes make 216 cases, with
  // lengths on both sides of the 16-byte block.
  for (size_t kl : {16u, 24u, 32u})
    for (size_t ivl = 8; ivl <= 16; ivl += 4)
      for (size_t al : {0u, 15u, 16u, 17u})
        for (size_t tl : {0u, 1u, 15u, 16u, 17u, 33u}) {
          // Braced initialisers are evaluated left to right, so seed has grown by four when the
          // tag length is computed. The first case has 104 % 5 = 4 and a 16-byte tag, the next 108
          // % 5 = 3 and 15, and so on down to 12 before repeating.
          one c{bytes(kl, seed++), bytes(ivl, seed++), bytes(al, seed++), bytes(tl, seed++), 12 + (seed % 5)};
          input += tohex(c.key) + "," + tohex(c.iv) + "," + tohex(c.aad) + "," + tohex(c.text) + "\n";
          cases.push_back(c);
        }
  testkit::TempDir dir;
  testkit::write_file(dir.file("g.py"), script);
  testkit::RunResult r = testkit::run_shell("python3 " + dir.file("g.py"), input);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t line = 0, pos = 0;
  for (const one &c : cases) {
    size_t nl = r.out.find('\n', pos);
    // Stops if python printed fewer lines than there are cases, before npos is used as a length.
    ASSERT_NE(nl, std::string::npos);
    const std::string want = r.out.substr(pos, nl - pos);
    pos = nl + 1;
    std::vector<uint8_t> out(c.text.size() + 1);
    uint8_t tag[16];
    ASSERT_EQ(morvek_gcm_encrypt_oneshot(c.key.data(), c.key.size(), c.iv.data(), c.iv.size(), c.aad.data(),
                                         c.aad.size(), c.text.data(), c.text.size(), out.data(), tag, c.tag_len),
              0);
    // python returns the text followed by a full 16-byte tag, two hex digits per byte. A shorter
    // tag is the start of the full one: with 1 byte of text and a 12-byte tag, digits 0-1 and 2-25
    // are compared.
    EXPECT_EQ(tohex(out.data(), c.text.size()) + tohex(tag, c.tag_len),
              want.substr(0, 2 * c.text.size()) + want.substr(2 * c.text.size(), 2 * c.tag_len))
        << "case " << line;
    line++;
  }
}

TEST(Md5, AgainstMd5sumAndByteAtATime) {
  MORVEK_NEED_PEER("md5sum");
  struct {
    const char *in, *digest;
  } rfc[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"}, {"abc", "900150983cd24fb0d6963f7d28e17f72"}};
  for (const auto &c : rfc) {
    morvek_md5_ctx_t m;
    uint8_t d[16];
    morvek_md5_init(&m);
    morvek_md5_update(&m, c.in, strlen(c.in));
    morvek_md5_final(&m, d);
    EXPECT_EQ(tohex(d, 16), c.digest);
  }
  // MD5 pads with one marker byte and an 8-byte length, so from 56 bytes in a 64-byte block the
  // padding spills into another. Lengths 0 to 200 cross that point and the block edge several
  // times.
  for (size_t n = 0; n <= 200; n++) {
    std::string data = testkit::pseudo_random_bytes(n, static_cast<unsigned>(n + 1));
    morvek_md5_ctx_t whole, bytewise;
    uint8_t a[16], b[16];
    morvek_md5_init(&whole);
    morvek_md5_update(&whole, data.data(), n);
    morvek_md5_final(&whole, a);
    morvek_md5_init(&bytewise);
    // Single-byte updates make the context collect each block piece by piece, which must give the
    // same digest as one call.
    for (char ch : data) morvek_md5_update(&bytewise, &ch, 1);
    morvek_md5_final(&bytewise, b);
    EXPECT_EQ(tohex(a, 16), tohex(b, 16)) << n;
    testkit::RunResult r = testkit::run_shell("md5sum", data);
    // md5sum prints the file name after the digest, so only the first 32 digits are taken.
    EXPECT_EQ(r.out.substr(0, 32), tohex(a, 16)) << n;
  }
}

TEST(Rc4, VectorsKeystreamAndOpenssl) {
  morvek_rc4_ctx_t c;
  const uint8_t key[] = {'K', 'e', 'y'};
  morvek_rc4_init(&c, key, 3);
  uint8_t out[9];
  morvek_rc4_crypt(&c, reinterpret_cast<const uint8_t *>("Plaintext"), out, 9);
  EXPECT_EQ(tohex(out, 9), "bbf316e8d940af0ad3");
  // The state advances with each byte processed, so the key must be set again to restart the
  // keystream; otherwise this call would not undo the first.
  morvek_rc4_init(&c, key, 3);
  morvek_rc4_crypt(&c, out, out, 9);  // the same call decrypts, in place
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 9), "Plaintext");
  uint8_t one[16], two[16];
  morvek_rc4_init(&c, key, 3);
  // A null input asks for the keystream alone. Two calls of 8 bytes must continue each other and
  // equal one call of 16.
  morvek_rc4_crypt(&c, nullptr, one, 16);
  morvek_rc4_init(&c, key, 3);
  morvek_rc4_crypt(&c, nullptr, two, 8);
  morvek_rc4_crypt(&c, nullptr, two + 8, 8);
  EXPECT_EQ(memcmp(one, two, 16), 0);
  // An empty key leaves the whole context zero. It was in use just before, so init has to clear it
  // actively.
  morvek_rc4_init(&c, key, 0);
  morvek_rc4_ctx_t zero{};
  EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);

  // openssl is needed only from here on, so the fixed checks above come first.
  MORVEK_NEED_PEER("openssl");
  testkit::TempDir dir;
  auto k16 = bytes(16, 3);
  // 300 bytes takes RC4's index past 255 and round its 256-byte state.
  std::string plain = testkit::pseudo_random_bytes(300, 4);
  testkit::write_file(dir.file("p"), plain);
  // OpenSSL keeps rc4 in its legacy provider. Naming one provider stops the default from loading
  // by itself, so both are listed.
  testkit::RunResult r = testkit::run_shell("openssl enc -rc4 -provider legacy -provider default -K " + tohex(k16) +
                                            " -in " + dir.file("p"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> mine(plain.size());
  morvek_rc4_init(&c, k16.data(), 16);
  morvek_rc4_crypt(&c, reinterpret_cast<const uint8_t *>(plain.data()), mine.data(), plain.size());
  EXPECT_EQ(std::string(mine.begin(), mine.end()), r.out);
}

}  // namespace
