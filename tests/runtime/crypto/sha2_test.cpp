// SHA-2 family: the standard's vectors, the padding boundaries, piecewise
// feeding, and agreement with the system sha*sum tools on every size from 0 to
// 300 bytes and on a 2 MiB file.
#include "runtime/crypto/sha2.h"

#include <string.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// One row per algorithm, so that each test can loop over the family. digest is in bytes; hex
// writes twice as many digits and a NUL. streamed_hex picks its functions by digest alone, so the
// sizes must stay distinct.
struct alg_t {
  const char *name;  // also the peer: <name>sum
  size_t digest;
  void (*hex)(const void *, size_t, char *);
};

// Same order as the want columns in StandardVectors, which are matched to these rows by index.
const alg_t s_algs[] = {
    {"sha224", 28, morvek_sha224_hex},
    {"sha256", 32, morvek_sha256_hex},
    {"sha384", 48, morvek_sha384_hex},
    {"sha512", 64, morvek_sha512_hex},
};

// 129 bytes fit SHA-512's 128 digits and the NUL. The 'x' fill makes the check of the terminator
// meaningful: for SHA-224 a NUL at text[56] can only have been written by the call.
std::string hex_of(const alg_t &a, const std::string &data) {
  char text[129];
  memset(text, 'x', sizeof text);
  a.hex(data.data(), data.size(), text);
  EXPECT_EQ(text[2 * a.digest], '\0');
  return std::string(text);
}

// Piecewise hashing through the streaming interface, `piece` bytes per update.
std::string streamed_hex(const alg_t &a, const std::string &data, size_t piece) {
  uint8_t d[64];
  char text[129];
  const uint8_t *p = reinterpret_cast<const uint8_t *>(data.data());
  size_t n = data.size();
  // SHA-224 shares SHA-256's context type, and SHA-384 shares SHA-512's. The context type does not
  // tell the two apart, so init, update and final must all come from the same algorithm.
  if (a.digest <= 32) {
    morvek_sha256_ctx_t c;
    if (a.digest == 28) morvek_sha224_init(&c); else morvek_sha256_init(&c);
    // piece must be above zero or the loop never advances. Empty data makes no update at all, and
    // final then follows init directly.
    for (size_t i = 0; i < n; i += piece) {
      size_t k = std::min(piece, n - i);
      if (a.digest == 28) morvek_sha224_update(&c, p + i, k); else morvek_sha256_update(&c, p + i, k);
    }
    if (a.digest == 28) morvek_sha224_final(&c, d); else morvek_sha256_final(&c, d);
  } else {
    morvek_sha512_ctx_t c;
    if (a.digest == 48) morvek_sha384_init(&c); else morvek_sha512_init(&c);
    for (size_t i = 0; i < n; i += piece) {
      size_t k = std::min(piece, n - i);
      if (a.digest == 48) morvek_sha384_update(&c, p + i, k); else morvek_sha512_update(&c, p + i, k);
    }
    if (a.digest == 48) morvek_sha384_final(&c, d); else morvek_sha512_final(&c, d);
  }
  // The digest is rendered by the separate hex_digest functions, so comparing with hex_of also
  // checks them against the one-call route.
  switch (a.digest) {
    case 28: morvek_sha224_hex_digest(d, text); break;
    case 32: morvek_sha256_hex_digest(d, text); break;
    case 48: morvek_sha384_hex_digest(d, text); break;
    default: morvek_sha512_hex_digest(d, text); break;
  }
  return text;
}

TEST(Sha2, StandardVectors) {
  struct {
    const char *in;
    const char *want[4];
  } cases[] = {
      {"",
       {"d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b",
        "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
        "63b931bd47417a81a538327af927da3e"}},
      {"abc",
       {"23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
        "454d4423643ce80e2a9ac94fa54ca49f"}},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {"75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr, nullptr}},
  };
  for (const auto &c : cases)
    for (int i = 0; i < 4; i++) {
      // The 56-character message has expected values only for the two 64-byte-block algorithms.
      // There 56 bytes, the 0x80 marker and the 8-byte length come to 65, one too many for a
      // block, so the padding spills into a second one.
      if (!c.want[i]) continue;
      EXPECT_EQ(hex_of(s_algs[i], c.in), c.want[i]) << s_algs[i].name << " of \"" << c.in << "\"";
    }
}

TEST(Sha2, EmptySha256HexIsNulTerminated) {
  // One byte more than the 64 digits and the NUL need: text[65] is a guard that must keep its 'x'.
  char text[66];
  memset(text, 'x', sizeof text);
  morvek_sha256_hex(nullptr, 0, text);
  EXPECT_EQ(strlen(text), 64u);
  EXPECT_EQ(text[65], 'x');
  // strchr also matches the terminating NUL of the digit list, so it is the strlen check above
  // that rules out an early NUL.
  for (int i = 0; i < 64; i++) EXPECT_TRUE(strchr("0123456789abcdef", text[i])) << i;
}

TEST(Sha2, PiecewiseEqualsOneUpdate) {
  std::string data = testkit::pseudo_random_bytes(1000, 7);
  for (const auto &a : s_algs) {
    std::string whole = hex_of(a, data);
    // 55 is the most data that fits a 64-byte block together with its padding. 64 and 128 fill
    // whole blocks, and their neighbours leave a remainder that shifts with every update.
    for (size_t piece : {1, 55, 63, 64, 65, 127, 128, 129})
      EXPECT_EQ(streamed_hex(a, data, piece), whole) << a.name << " piece " << piece;
  }
}

// Every size 0..300 covers both padding boundaries (55/56/63/64 and
// 111/112/127/128) several times; the system tools are the reference.
TEST(Sha2, MatchesSystemToolsForSizes0To300) {
  std::string data = testkit::pseudo_random_bytes(300, 11);
  testkit::TempDir dir;
  std::string names;
  for (size_t n = 0; n <= 300; n++) {
    testkit::write_file(dir.file(std::to_string(n)), data.substr(0, n));
    // The names are bare numbers, so they need no quoting, and the ascending order is the order in
    // which the output is read back below.
    names += " " + std::to_string(n);
  }
  for (const auto &a : s_algs) {
    std::string tool = std::string(a.name) + "sum";
    // GTEST_SKIP returns from the whole test, so the algorithms after a missing tool are not
    // compared either.
    if (!testkit::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    // One peer run over all 301 prefix files, one "digest  name" line each.
    auto r = run_shell("cd " + shell_quote(dir.path()) + " && " + tool + names + " | cut -d' ' -f1");
    ASSERT_EQ(r.status, 0) << r.err;
    // pos walks the output one line per size; line n belongs to the prefix of n bytes.
    size_t pos = 0;
    for (size_t n = 0; n <= 300; n++) {
      size_t nl = r.out.find('\n', pos);
      ASSERT_NE(nl, std::string::npos);
      EXPECT_EQ(hex_of(a, data.substr(0, n)), r.out.substr(pos, nl - pos)) << a.name << " size " << n;
      pos = nl + 1;
    }
  }
}

TEST(Sha2, MatchesSystemToolsOnLargeFile) {
  // The extra 77 bytes keep the length off a multiple of 64 or 128, so the last block is a partial
  // one.
  std::string data = testkit::pseudo_random_bytes(2 * 1024 * 1024 + 77, 3);
  testkit::TempDir dir;
  std::string path = dir.file("big");
  testkit::write_file(path, data);
  for (const auto &a : s_algs) {
    std::string tool = std::string(a.name) + "sum";
    if (!testkit::have_tool(tool)) GTEST_SKIP() << "needs " << tool;
    auto r = run_shell(tool + " " + shell_quote(path) + " | cut -d' ' -f1");
    ASSERT_EQ(r.status, 0) << r.err;
    // Chunks of 65539 bytes leave the block position 3 bytes further on after each update. The
    // file takes 31 full chunks and a last one of 65520 bytes.
    EXPECT_EQ(streamed_hex(a, data, 65536 + 3) + "\n", r.out) << a.name;
  }
}

}  // namespace
