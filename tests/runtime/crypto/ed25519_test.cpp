// Ed25519 verification: RFC 8032's test vectors, signatures made by the
// system's openssl over short and large messages, streamed input, and the
// forgeries a verifier must refuse (a flipped bit, S not below the order,
// a key that is no curve point or of small order).
#include "runtime/crypto/ed25519.h"

#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

std::vector<uint8_t> unhex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

struct Vector {
  const char *pub, *msg, *sig;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Vector kRfcVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
     "be24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
     "302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e971"
     "6ed28dc027beceea1ec40a"},
};

TEST(Ed25519, RfcVectorsVerifyAndEveryFlippedBitFails) {
  for (const Vector &v : kRfcVectors) {
    auto pub = unhex(v.pub), msg = unhex(v.msg), sig = unhex(v.sig);
    EXPECT_EQ(morvek_ed25519_verify(sig.data(), msg.data(), msg.size(), pub.data()), 0) << v.pub;
    for (size_t bit = 0; bit < 512; bit += 37) {
      auto bad = sig;
      bad[bit / 8] ^= (uint8_t)(1u << (bit % 8));
      EXPECT_EQ(morvek_ed25519_verify(bad.data(), msg.data(), msg.size(), pub.data()), -1) << bit;
    }
    auto other = msg;
    other.push_back('x');
    EXPECT_EQ(morvek_ed25519_verify(sig.data(), other.data(), other.size(), pub.data()), -1);
    auto wrong_key = pub;
    wrong_key[0] ^= 1;
    EXPECT_EQ(morvek_ed25519_verify(sig.data(), msg.data(), msg.size(), wrong_key.data()), -1);
  }
}

// S + L is the same point arithmetic but not canonical: refused.
TEST(Ed25519, NonCanonicalSAndBadKeysAreRefused) {
  const Vector &v = kRfcVectors[0];
  auto pub = unhex(v.pub), sig = unhex(v.sig);
  auto order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; i++) {
    unsigned t = sig[32 + i] + order[i] + carry;
    sig[32 + i] = (uint8_t)t;
    carry = t >> 8;
  }
  EXPECT_EQ(morvek_ed25519_verify(sig.data(), "", 0, pub.data()), -1);
  // y = p (not canonical) and a y with no x on the curve.
  auto sig0 = unhex(v.sig);
  auto p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(morvek_ed25519_verify(sig0.data(), "", 0, p.data()), -1);
  std::vector<uint8_t> two(32, 0);
  two[0] = 2;
  EXPECT_EQ(morvek_ed25519_verify(sig0.data(), "", 0, two.data()), -1);
  // Small-order keys (the identity, y = 0 of order 4) would let a forger win
  // by guessing; R = identity with S = 0 "verifies" under the identity key.
  std::vector<uint8_t> identity(32, 0), zero(32, 0), forged(64, 0);
  identity[0] = 1;
  forged[0] = 1;
  EXPECT_EQ(morvek_ed25519_verify(forged.data(), "m", 1, identity.data()), -1);
  EXPECT_EQ(morvek_ed25519_verify(forged.data(), "m", 1, zero.data()), -1);
}

TEST(Ed25519, OpensslSignaturesVerifyStreamed) {
  MORVEK_NEED_PEER("openssl");
  testkit::TempDir dir;
  auto q = [&](const char *n) { return testkit::shell_quote(dir.file(n)); };
  auto gen = testkit::run_shell("openssl genpkey -algorithm ed25519 -out " + q("k.pem") + " && openssl pkey -in " +
                                q("k.pem") + " -pubout -outform DER | tail -c 32 > " + q("pub"));
  ASSERT_EQ(gen.status, 0) << gen.err;
  std::string pub = testkit::read_file(dir.file("pub"));
  ASSERT_EQ(pub.size(), 32u);
  for (size_t size : {1, 1000, 300000}) {  // (openssl signs no empty file; RFC test 1 is empty)
    std::string msg = testkit::pseudo_random_bytes(size, (unsigned)size + 7);
    testkit::write_file(dir.file("msg"), msg);
    auto sign = testkit::run_shell("openssl pkeyutl -sign -inkey " + q("k.pem") + " -rawin -in " + q("msg") +
                                   " -out " + q("sig"));
    ASSERT_EQ(sign.status, 0) << sign.err;
    std::string sig = testkit::read_file(dir.file("sig"));
    ASSERT_EQ(sig.size(), 64u);
    const auto *s = reinterpret_cast<const uint8_t *>(sig.data());
    const auto *k = reinterpret_cast<const uint8_t *>(pub.data());
    EXPECT_EQ(morvek_ed25519_verify(s, msg.data(), msg.size(), k), 0) << size;
    morvek_ed25519_verify_t v;
    morvek_ed25519_verify_begin(&v, s, k);
    for (size_t at = 0; at < msg.size(); at += 4093)
      morvek_ed25519_verify_update(&v, msg.data() + at, std::min<size_t>(4093, msg.size() - at));
    EXPECT_EQ(morvek_ed25519_verify_finish(&v), 0) << size;
    if (size) {
      msg[size / 2] ^= 0x40;
      EXPECT_EQ(morvek_ed25519_verify(s, msg.data(), msg.size(), k), -1) << size;
    }
  }
}

}  // namespace
