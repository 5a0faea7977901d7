// Checksums: catalogue check values in one piece and in two (with each
// function's own calling convention), the eight-byte CRC-32 paths against a
// bit-by-bit reference at every alignment, and python3's zlib on a large file.
#include "runtime/crypto/checksum.h"

#include <string.h>

#include <string>

#include "support/testkit.h"

namespace {

const char kCheck[] = "123456789";
constexpr size_t kCheckLen = 9;

// Plain reflected bit-by-bit CRC-32 with init and final XOR of all ones.
uint32_t reference_crc32(uint32_t poly_reflected, const std::string &s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ poly_reflected : c >> 1;
  }
  return ~c;
}

TEST(Checksum, OneCallCheckValues) {
  EXPECT_EQ(morvek_adler32(1, kCheck, kCheckLen), 0x091E01DEu);
  EXPECT_EQ(morvek_crc16_ibm(0, kCheck, kCheckLen), 0xBB3D);
  EXPECT_EQ(morvek_crc16_ccitt(0xFFFF, kCheck, kCheckLen), 0x906E);
  EXPECT_EQ(morvek_crc32(0xFFFFFFFFu, kCheck, kCheckLen), 0xCBF43926u);
  EXPECT_EQ(morvek_crc32c(0xFFFFFFFFu, kCheck, kCheckLen), 0xE3069283u);
  EXPECT_EQ(morvek_crc64(0, kCheck, kCheckLen), 0x6C40DF5F0B497347ULL);
}

TEST(Checksum, OneCallInTwoPieces) {
  for (size_t cut = 0; cut <= kCheckLen; cut++) {
    SCOPED_TRACE(cut);
    const char *rest = kCheck + cut;
    size_t n = kCheckLen - cut;
    EXPECT_EQ(morvek_adler32(morvek_adler32(1, kCheck, cut), rest, n), 0x091E01DEu);
    EXPECT_EQ(morvek_crc16_ibm(morvek_crc16_ibm(0, kCheck, cut), rest, n), 0xBB3D);
    // These two return the complement of their state: feed it back complemented.
    uint16_t c16 = morvek_crc16_ccitt(0xFFFF, kCheck, cut);
    EXPECT_EQ(morvek_crc16_ccitt(uint16_t(~c16), rest, n), 0x906E);
    uint32_t c32 = morvek_crc32(0xFFFFFFFFu, kCheck, cut);
    EXPECT_EQ(morvek_crc32(~c32, rest, n), 0xCBF43926u);
    uint32_t c32c = morvek_crc32c(0xFFFFFFFFu, kCheck, cut);
    EXPECT_EQ(morvek_crc32c(~c32c, rest, n), 0xE3069283u);
    EXPECT_EQ(morvek_crc64(morvek_crc64(0, kCheck, cut), rest, n), 0x6C40DF5F0B497347ULL);
  }
}

TEST(Checksum, ContextsWithCatalogueParameters) {
  for (size_t cut = 0; cut <= kCheckLen; cut++) {
    SCOPED_TRACE(cut);
    const char *rest = kCheck + cut;
    size_t n = kCheckLen - cut;

    morvek_adler32_ctx_t a;
    morvek_adler32_init(&a, 1);
    morvek_adler32_update(&a, kCheck, cut);
    morvek_adler32_update(&a, rest, n);
    EXPECT_EQ(morvek_adler32_final(&a), 0x091E01DEu);

    struct {
      uint16_t poly, start, xorout, check;
    } const c16[] = {{MORVEK_CRC16_POLY_IBM, 0, 0, 0xBB3D},
                     {MORVEK_CRC16_POLY_CCITT, 0xFFFF, 0xFFFF, 0x906E}};
    for (const auto &c : c16) {
      morvek_crc16_ctx_t ctx;
      morvek_crc16_init(&ctx, c.poly, c.start, c.xorout);
      morvek_crc16_update(&ctx, kCheck, cut);
      morvek_crc16_update(&ctx, rest, n);
      EXPECT_EQ(morvek_crc16_final(&ctx), c.check) << std::hex << c.poly;
    }

    struct {
      uint32_t poly, check;
    } const c32[] = {{MORVEK_CRC32_POLY_IEEE, 0xCBF43926u}, {MORVEK_CRC32_POLY_CASTAGNOLI, 0xE3069283u}};
    for (const auto &c : c32) {
      morvek_crc32_ctx_t ctx;
      morvek_crc32_init(&ctx, c.poly, 0xFFFFFFFFu, 0xFFFFFFFFu);
      morvek_crc32_update(&ctx, kCheck, cut);
      morvek_crc32_update(&ctx, rest, n);
      EXPECT_EQ(morvek_crc32_final(&ctx), c.check) << std::hex << c.poly;
    }

    morvek_crc64_ctx_t c64;
    morvek_crc64_init(&c64, MORVEK_CRC64_POLY_ECMA, 0, 0);
    morvek_crc64_update(&c64, kCheck, cut);
    morvek_crc64_update(&c64, rest, n);
    EXPECT_EQ(morvek_crc64_final(&c64), 0x6C40DF5F0B497347ULL);
  }
}

TEST(Checksum, NullAndEmptyInputs) {
  EXPECT_EQ(morvek_adler32(1, nullptr, 0), 1u);
  EXPECT_EQ(morvek_adler32(0x1234, kCheck, 0), 0x1234u);
  EXPECT_EQ(morvek_adler32(1, nullptr, 5), 0u);
  EXPECT_EQ(morvek_crc16_ibm(0x55, nullptr, 9), 0x55);
  EXPECT_EQ(morvek_crc64(77, nullptr, 9), 77u);
  // The empty message has CRC 0, whichever way "empty" is spelled.
  EXPECT_EQ(morvek_crc32(0xFFFFFFFFu, nullptr, 9), 0u);
  EXPECT_EQ(morvek_crc32(0xFFFFFFFFu, kCheck, 0), 0u);
  EXPECT_EQ(morvek_crc32c(0xFFFFFFFFu, nullptr, 0), 0u);
  EXPECT_EQ(morvek_crc16_ccitt(0xFFFF, nullptr, 0), 0);
  // Continuing with nothing keeps a CRC as it was.
  uint32_t c = morvek_crc32(0xFFFFFFFFu, kCheck, kCheckLen);
  EXPECT_EQ(morvek_crc32(~c, nullptr, 0), c);

  EXPECT_EQ(morvek_adler32_final(nullptr), 0u);
  EXPECT_EQ(morvek_crc16_final(nullptr), 0);
  EXPECT_EQ(morvek_crc32_final(nullptr), 0u);
  EXPECT_EQ(morvek_crc64_final(nullptr), 0u);
  morvek_crc32_update(nullptr, kCheck, kCheckLen);  // must not crash
  morvek_crc32_ctx_t ctx;
  morvek_crc32_init(&ctx, MORVEK_CRC32_POLY_IEEE, 0xFFFFFFFFu, 0xFFFFFFFFu);
  morvek_crc32_update(&ctx, nullptr, 5);
  EXPECT_EQ(morvek_crc32_final(&ctx), 0u);
}

TEST(Checksum, UnsupportedPolynomialLeavesState) {
  morvek_crc32_ctx_t ctx;
  morvek_crc32_init(&ctx, 0x814141AB, 0x12345678, 0xFFFFFFFFu);
  morvek_crc32_update(&ctx, kCheck, kCheckLen);
  EXPECT_EQ(morvek_crc32_final(&ctx), 0x12345678u ^ 0xFFFFFFFFu);
  morvek_crc16_ctx_t c16;
  morvek_crc16_init(&c16, 0x3D65, 0x1111, 0x0F0F);
  morvek_crc16_update(&c16, kCheck, kCheckLen);
  EXPECT_EQ(morvek_crc16_final(&c16), 0x1111 ^ 0x0F0F);
}

TEST(Checksum, Adler32LongRunOfFF) {
  // Past one 5552-byte reduction block: compare with the plain definition.
  for (size_t n : {5551u, 5552u, 5553u, 11104u, 100000u}) {
    std::string s(n, '\xff');
    uint64_t a = 1, b = 0;
    for (unsigned char ch : s) {
      a = (a + ch) % 65521;
      b = (b + a) % 65521;
    }
    EXPECT_EQ(morvek_adler32(1, s.data(), s.size()), uint32_t(b << 16 | a)) << n;
  }
}

TEST(Checksum, SlicedCrc32MatchesBitwiseAtEveryAlignment) {
  std::string data = testkit::pseudo_random_bytes(5000, 7);
  // Short data goes a byte at a time; from 2 KiB the folding path (where
  // the processor has it) or the sliced one takes over: lengths around the
  // switch and around the folding's 64- and 16-byte steps past it.
  for (size_t off = 0; off < 9; off++) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 129u, 291u, 1000u, 2047u, 2048u, 2049u,
                       2048u + 15u, 2048u + 16u, 2048u + 63u, 2048u + 79u, 2048u + 129u, 4099u}) {
      if (off + len > data.size()) continue;
      std::string piece = data.substr(off, len);
      SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
      EXPECT_EQ(morvek_crc32(0xFFFFFFFFu, data.data() + off, len), reference_crc32(0xEDB88320u, piece));
      EXPECT_EQ(morvek_crc32c(0xFFFFFFFFu, data.data() + off, len), reference_crc32(0x82F63B78u, piece));
    }
  }
}

TEST(Checksum, LargeFileAgreesWithPythonZlib) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  std::string data = testkit::pseudo_random_bytes(3 << 20, 11);
  std::string path = dir.file("big.bin");
  testkit::write_file(path, data);
  auto r = testkit::run_shell(
      "python3 -c 'import sys,zlib; d=open(sys.argv[1],\"rb\").read(); "
      "print(\"%08x %08x\" % (zlib.crc32(d), zlib.adler32(d)))' " +
      testkit::shell_quote(path));
  ASSERT_EQ(r.status, 0) << r.err;

  char mine[32];
  snprintf(mine, sizeof mine, "%08x %08x\n", morvek_crc32(0xFFFFFFFFu, data.data(), data.size()),
           morvek_adler32(1, data.data(), data.size()));
  EXPECT_EQ(r.out, mine);

  // In 64 KiB chunks through the contexts, as the hashing tool reads files.
  morvek_crc32_ctx_t c;
  morvek_crc32_init(&c, MORVEK_CRC32_POLY_IEEE, 0xFFFFFFFFu, 0xFFFFFFFFu);
  morvek_adler32_ctx_t a;
  morvek_adler32_init(&a, 1);
  for (size_t pos = 0; pos < data.size(); pos += 65536) {
    size_t n = std::min<size_t>(65536, data.size() - pos);
    morvek_crc32_update(&c, data.data() + pos, n);
    morvek_adler32_update(&a, data.data() + pos, n);
  }
  snprintf(mine, sizeof mine, "%08x %08x\n", morvek_crc32_final(&c), morvek_adler32_final(&a));
  EXPECT_EQ(r.out, mine);
}

}  // namespace
