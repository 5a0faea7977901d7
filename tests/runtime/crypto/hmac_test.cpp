// HMAC, HMAC-DRBG and random bytes: RFC 4231 and NIST HMAC_DRBG vectors,
// agreement with openssl's HMAC on random keys and messages, the DRBG's
// refusal codes, and the random sources with the system's entropy cut off
// (a child process whose getrandom and open calls are made to fail).
#include "runtime/crypto/hmac.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/no_entropy.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// The string gets exactly 2 * n characters, yet morvek_hex_lower also writes a closing NUL. That
// NUL lands on the string's own terminator, so size() stays 2 * n.
std::string hex(const void *p, size_t n) {
  std::string s(2 * n, '\0');
  morvek_hex_lower(p, n, s.data());
  return s;
}

// Takes two digits per byte and drops a trailing odd one: "abc" gives the single byte 0xab. A pair
// that is no number at all, such as "zz", makes std::stoi throw.
std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// 64 bytes hold the longest digest, SHA-512's. Only the first morvek_hash_digest_size(alg) bytes
// are rendered, so the unwritten tail of the buffer for shorter digests never reaches a
// comparison.
std::string hmac_hex(morvek_hash_alg_t alg, const std::string &key, const std::string &msg) {
  uint8_t out[64];
  morvek_hmac(alg, key.data(), key.size(), msg.data(), msg.size(), out);
  return hex(out, morvek_hash_digest_size(alg));
}

TEST(Hmac, Rfc4231Cases) {
  // 131 bytes exceed both block sizes (64 and 128), so all four algorithms have to hash this key
  // before using it.
  const std::string big_key(131, '\xaa');
  struct {
    std::string key, msg;
    // The columns follow the algorithm numbers.
    const char *want[4];  // SHA-224, SHA-256, SHA-384, SHA-512
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       {"896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22",
        "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6",
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
        "be9d914eeb61f1702e696c203a126854"}},
      {"Jefe", "what do ya want for nothing?",
       {"a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649",
        "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
        "caeab1a34d4a6b4b636e070a38bce737"}},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       {"95e9a0db962095adaebe9b2d6f0dbce2d499f112f2d2b7273fa6870e",
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
        "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952",
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
        "95e64f73f63f0aec8b915a985d786598"}},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs "
       "to be hashed before being used by the HMAC algorithm.",
       {"3a854166ac5d9f023f54d517d0b39dbd946770db9c2b95c9f6f565d1",
        "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
        "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e",
        "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15"
        "134676fb6de0446065c97440fa8c6a58"}},
  };
  // The loop counter serves both as the algorithm passed to morvek_hmac and as the column of want.
  // The MORVEK_HASH_ constants must therefore number SHA-224, SHA-256, SHA-384 and SHA-512 as 0 to
  // 3, in that order.
  for (const auto &c : cases)
    for (int alg = 0; alg < 4; alg++)
      EXPECT_EQ(hmac_hex(alg, c.key, c.msg), c.want[alg]) << "alg " << alg << " key length " << c.key.size();
}

TEST(Hmac, StreamingEqualsOneShot) {
  std::string key = testkit::pseudo_random_bytes(40, 2), msg = testkit::pseudo_random_bytes(1000, 3);
  for (int alg = 0; alg < 4; alg++) {
    morvek_hmac_ctx_t ctx;
    morvek_hmac_init(&ctx, alg, key.data(), key.size());
    // 1000 bytes in steps of 77 make twelve full updates (924 bytes) and a last one of 76. Since
    // 77 is no multiple of 64 or 128, updates keep ending inside a block and the context has to
    // carry the remainder over.
    for (size_t i = 0; i < msg.size(); i += 77) morvek_hmac_update(&ctx, msg.data() + i, std::min<size_t>(77, msg.size() - i));
    // An update of length zero after the data must leave the result as it was, even with a
    // non-null pointer.
    morvek_hmac_update(&ctx, msg.data(), 0);
    uint8_t out[64];
    morvek_hmac_final(&ctx, out);
    EXPECT_EQ(hex(out, morvek_hash_digest_size(alg)), hmac_hex(alg, key, msg)) << alg;
  }
}

// 42 stands for an algorithm number outside the supported set. It falls back to SHA-256
// throughout: a 32-byte digest, a 64-byte block and the same HMAC value, so a caller sizing its
// buffer by morvek_hash_digest_size gets a matching length.
TEST(Hmac, SizesAndUnknownAlgorithm) {
  EXPECT_EQ(morvek_hash_block_size(MORVEK_HASH_SHA224), 64u);
  EXPECT_EQ(morvek_hash_block_size(MORVEK_HASH_SHA512), 128u);
  EXPECT_EQ(morvek_hash_digest_size(MORVEK_HASH_SHA384), 48u);
  EXPECT_EQ(morvek_hash_digest_size(42), 32u);
  EXPECT_EQ(morvek_hash_block_size(42), 64u);
  EXPECT_EQ(hmac_hex(42, "k", "m"), hmac_hex(MORVEK_HASH_SHA256, "k", "m"));
}

// Keys at, below and above the block size (64 / 128) against openssl (which
// refuses an empty key; python3's hmac covers that one).
TEST(Hmac, MatchesOpensslOnRandomKeys) {
  MORVEK_NEED_PEER("openssl");
  // Indexed by the algorithm number, so the order must match the MORVEK_HASH_ constants.
  static const char *s_names[] = {"sha224", "sha256", "sha384", "sha512"};
  testkit::TempDir dir;
  std::string msg = testkit::pseudo_random_bytes(3001, 9);
  testkit::write_file(dir.file("msg"), msg);
  for (int alg = 0; alg < 4; alg++) {
    for (size_t klen : {1, 63, 64, 65, 127, 128, 129, 300}) {
      std::string key = testkit::pseudo_random_bytes(klen, unsigned(klen + 5));
      // The key travels as hex because random bytes may include NULs, which a command-line
      // argument cannot carry.
      std::string opt = "hexkey:" + hex(key.data(), key.size());
      auto r = run_shell(std::string("openssl dgst -") + s_names[alg] + " -mac HMAC -macopt " + shell_quote(opt) +
                         " -r " + shell_quote(dir.file("msg")) + " | cut -d' ' -f1");
      ASSERT_EQ(r.status, 0) << r.err;
      // The -r format puts the digest first on the line and cut keeps that field with its newline,
      // hence the "\n" added to our side.
      EXPECT_EQ(hmac_hex(alg, key, msg) + "\n", r.out) << s_names[alg] << " key length " << klen;
    }
  }
  // The plain -hmac form takes the key as text.
  auto r = run_shell("printf 'message' | openssl dgst -sha256 -hmac 'secret' -r | cut -d' ' -f1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hmac_hex(MORVEK_HASH_SHA256, "secret", "message") + "\n", r.out);
  // An empty key must act as a key of all zero bytes, since HMAC pads short keys with zeros to the
  // block size.
  if (testkit::have_tool("python3")) {
    r = run_shell("python3 -c 'import hmac,hashlib; print(hmac.new(b\"\", b\"message\", hashlib.sha512).hexdigest())'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hmac_hex(MORVEK_HASH_SHA512, "", "message") + "\n", r.out);
  }
}

// SHA-256 HMAC_DRBG, no prediction resistance, no reseed: instantiate,
// generate 1024 bits and discard, generate 1024 bits and compare.
TEST(Drbg, NistVectors) {
  struct {
    const char *entropy, *nonce, *want;
  } cases[] = {
      {"ca851911349384bffe89de1cbdc46e6831e44d34a4fb935ee285dd14b71a7488", "659ba96c601dc69fc902940805ec0ca8",
       "e528e9abf2dece54d47c7e75e5fe302149f817ea9fb4bee6f4199697d04d5b89d54fbb978a15b5c443c9ec21036d2460"
       "b6f73ebad0dc2aba6e624abf07745bc107694bb7547bb0995f70de25d6b29e2d3011bb19d27676c07162c8b5ccde0668"
       "961df86803482cb37ed6d5c0bb8d50cf1f50d476aa0458bdaba806f48be9dcb8"},
      {"79737479ba4e7642a221fcfd1b820b134e9e3540a35bb48ffae29c20f5418ea3", "3593259c092bef4129bc2c6c9e19f343",
       "cf5ad5984f9e43917aa9087380dac46e410ddc8a7731859c84e9d0f31bd43655b924159413e2293b17610f211e09f770"
       "f172b8fb693a35b85d3b9e5e63b1dc252ac0e115002e9bedfb4b5b6fd43f33b8e0eafb2d072e1a6fee1f159df9b51e6c"
       "8da737e60d5032dd30544ec51558c6f080bdbdab1de8a939e961e06b5f1aca37"},
  };
  for (const auto &c : cases) {
    std::string e = unhex(c.entropy), n = unhex(c.nonce);
    // Starts zeroed; RefusalCodes below shows that such a state is refused by generate until
    // instantiate has run.
    morvek_drbg_t st{};
    ASSERT_EQ(morvek_drbg_instantiate(&st, e.data(), e.size(), n.data(), n.size(), nullptr, 0), 0);
    uint8_t out[128];
    // 128 bytes are 1024 bits. This first output is overwritten by the second call, but it cannot
    // be left out: each generate advances the state, and the expected value belongs to the second
    // one.
    ASSERT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), 0);
    ASSERT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), 0);
    EXPECT_EQ(hex(out, sizeof out), c.want);
    // Instantiate sets the counter to 1 and each generate adds one: 1, 2, 3.
    EXPECT_EQ(st.reseed_counter, 3u);
  }
}

// Personalization and additional input, with outputs that are not a whole
// number of blocks; values from a separate python3 (hmac module) rendering
// of the same SP 800-90A steps.
TEST(Drbg, PersonalizationAndAdditionalInput) {
  uint8_t e[32], n[16];
  for (int i = 0; i < 32; i++) e[i] = uint8_t(i);
  for (int i = 0; i < 16; i++) n[i] = uint8_t(100 + i);
  morvek_drbg_t st{};
  ASSERT_EQ(morvek_drbg_instantiate(&st, e, 32, n, 16, "pers-string", 11), 0);
  uint8_t out[70];
  // 40 bytes are one 32-byte HMAC-SHA-256 output and 8 bytes of the next, so the last block is cut
  // short. The 70 bytes below are two blocks and 6 bytes.
  ASSERT_EQ(morvek_drbg_generate(&st, out, 40, "add-one", 7), 0);
  EXPECT_EQ(hex(out, 40), "75934a1049e05f1d6620a58647354ccbdaa3ee2c2fe6d9d3bacadc02b3fae98f181cd298684a2666");
  // Runs on the state left by the first call, so the expected value also depends on that call's
  // length and additional input. Changing "add-one" or the 40 changes this output too.
  ASSERT_EQ(morvek_drbg_generate(&st, out, 70, "add-two", 7), 0);
  EXPECT_EQ(hex(out, 70),
            "d8329e27eada2c5abd3d7df2605d7758dd74aaa6a343d1e7bd3c343882206b7ce9be50aa65735d987466167a6b7d931cdd51"
            "d1cbe1bcb6186a50dd7d5ec26915d251be526af7");
}

TEST(Drbg, RefusalCodes) {
  uint8_t out[16];
  morvek_drbg_t st{};
  // A zeroed state was never instantiated, so both generate and reseed refuse it: reseeding is no
  // substitute for instantiating.
  EXPECT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), -22);
  EXPECT_EQ(morvek_drbg_reseed(&st, "e", 1, nullptr, 0), -22);
  EXPECT_EQ(morvek_drbg_generate(nullptr, out, sizeof out, nullptr, 0), -22);
  EXPECT_EQ(morvek_drbg_instantiate(nullptr, "e", 1, nullptr, 0, nullptr, 0), -22);
  ASSERT_EQ(morvek_drbg_instantiate(&st, "entropy", 7, "nonce", 5, nullptr, 0), 0);
  // A null output is refused when bytes are asked for, while a request for zero bytes succeeds.
  EXPECT_EQ(morvek_drbg_generate(&st, nullptr, 4, nullptr, 0), -22);
  EXPECT_EQ(morvek_drbg_generate(&st, out, 0, nullptr, 0), 0);

  // Set by hand, as 2^48 real requests are out of reach. At exactly 2^48 one more request is
  // served; that moves the counter past the limit, and the next call reports that a reseed is due.
  st.reseed_counter = (1ull << 48);
  EXPECT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), 0);
  EXPECT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), MORVEK_ERR_DRBG_RESEED);
  // Reseeding puts the counter back to 1, after which generate works again without a new
  // instantiate.
  EXPECT_EQ(morvek_drbg_reseed(&st, "more", 4, nullptr, 0), 0);
  EXPECT_EQ(st.reseed_counter, 1u);
  EXPECT_EQ(morvek_drbg_generate(&st, out, sizeof out, nullptr, 0), 0);
}

TEST(RandBytes, BasicContract) {
  EXPECT_EQ(morvek_rand_bytes(nullptr, 8), -1);
  uint8_t buf[32];
  // The fill pattern shows that a request for zero bytes succeeds without touching the buffer.
  memset(buf, 0x5a, sizeof buf);
  EXPECT_EQ(morvek_rand_bytes(buf, 0), 0);
  for (uint8_t b : buf) EXPECT_EQ(b, 0x5a);
  uint8_t a[32] = {}, b2[32] = {};
  ASSERT_EQ(morvek_rand_bytes(a, sizeof a), 0);
  ASSERT_EQ(morvek_rand_bytes(b2, sizeof b2), 0);
  // Two honest 32-byte draws are equal with probability 2^-256, so a match means the source
  // repeats itself.
  EXPECT_NE(memcmp(a, b2, sizeof a), 0);
}

TEST(RandHex, DigitsAndLimits) {
  char text[200];
  // With no NUL in the buffer beforehand, strlen below can find only a terminator written by
  // morvek_rand_hex.
  memset(text, 'x', sizeof text);
  morvek_rand_hex(text, 16);
  EXPECT_EQ(strlen(text), 16u);
  EXPECT_EQ(strspn(text, "0123456789abcdef"), 16u);
  morvek_rand_hex(text, 0);
  EXPECT_EQ(text[0], '\0');
  // An odd count has to work too, although one random byte gives two digits.
  morvek_rand_hex(text, 7);
  EXPECT_EQ(strlen(text), 7u);
  // Requests are capped at 128 digits; with the NUL that takes 129 bytes, well inside text.
  morvek_rand_hex(text, 1000);
  EXPECT_EQ(strlen(text), 128u);
  // There is no result to check: returning without a crash is the whole test.
  morvek_rand_hex(nullptr, 16);
  // Two bytes need four digits and the NUL. The length is passed explicitly because the first
  // input byte is itself a NUL.
  char h[5];
  morvek_hex_lower("\x00\xff", 2, h);
  EXPECT_STREQ(h, "00ff");
}

TEST(RandBytes, FailsAndZeroesWithoutEntropy) {
  std::string got = testkit::without_entropy([](int fd) {
    uint8_t buf[24];
    // A non-zero fill, so that the zeros expected below can come only from the failing call
    // clearing the buffer, not from bytes it left alone.
    memset(buf, 0xa5, sizeof buf);
    int rc = morvek_rand_bytes(buf, sizeof buf);
    char line[128];
    int len = snprintf(line, sizeof line, "rc=%d bytes=", rc);
    // Appends at the end of the prefix; the NUL it writes is what strlen in the write below relies
    // on.
    morvek_hex_lower(buf, sizeof buf, line + len);
    (void)!write(fd, line, strlen(line));
  });
  // 24 cleared bytes show as 48 zero digits.
  EXPECT_EQ(got, "rc=" + std::to_string(MORVEK_ERR_RAND_NO_ENTROPY) + " bytes=" + std::string(48, '0'));
}

// Request ids keep working without /dev/urandom: the cheap fallback still
// gives hex digits, and two calls differ.
TEST(RandHex, FallbackWithoutUrandom) {
  std::string got = testkit::without_entropy([](int fd) {
    char a[17], b[17];
    morvek_rand_hex(a, 16);
    morvek_rand_hex(b, 16);
    (void)!write(fd, a, 16);
    (void)!write(fd, " ", 1);
    (void)!write(fd, b, 16);
  });
  // Two ids of 16 digits and the space between them make 33. The second id starts at offset 17,
  // and it must differ from the first even with no entropy to draw on.
  ASSERT_EQ(got.size(), 33u) << got;
  EXPECT_EQ(strspn(got.c_str(), "0123456789abcdef "), 33u) << got;
  EXPECT_NE(got.substr(0, 16), got.substr(17)) << got;
}

}  // namespace
