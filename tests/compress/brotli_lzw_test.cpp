// Brotli uncompressed meta-blocks against the system brotli, and Unix
// compress (LZW) against the system compress and gzip: both directions, the
// header and code errors, width growth to 16 bits and a full table.
#include <string.h>

#include <string>
#include <vector>

#include "compress/brotli.h"
#include "compress/lzw.h"
#include "oneshot_util.h"

namespace {

using oneshot_util::peer;
using oneshot_util::run;
using oneshot_util::u8;
using oneshot_util::words_text;

int unbrotli(const std::string &in, std::string *out = nullptr) { return run(morvek_brotli_uncompress, in, out); }
int unlzw(const std::string &in, std::string *out = nullptr) { return run(morvek_lzw_uncompress, in, out); }
std::string ok(oneshot_util::oneshot_fn fn, const std::string &in) {
  std::string out;
  EXPECT_EQ(run(fn, in, &out), 0);
  return out;
}

TEST(Brotli, WriterAgainstTheSystemBrotli) {
  EXPECT_EQ(ok(morvek_brotli_compress, ""), "\x06");
  std::string two = ok(morvek_brotli_compress, std::string(1048577, 'z'));
  EXPECT_EQ(two.size(), 4 + 1048576 + 3 + 1 + 1u);
  MORVEK_NEED_PEER("brotli");
  for (size_t n : {size_t(0), size_t(1), size_t(65536), size_t(65537), size_t(1048577)}) {
    std::string in = testkit::pseudo_random_bytes(n, 2);
    std::string br = ok(morvek_brotli_compress, in);
    EXPECT_TRUE(peer("brotli -dc", br) == in) << n;
    std::string out;
    ASSERT_EQ(unbrotli(br, &out), 0);
    EXPECT_TRUE(out == in);
  }
  // What the system writes is compressed.
  EXPECT_EQ(unbrotli(peer("brotli -c", words_text(10000, 1))), MORVEK_ERR_BROTLI_COMPRESSED);
}

TEST(Brotli, StreamsByHand) {
  // Ours: WBITS 0; ISLAST 0, MNIBBLES 0, MLEN-1 = 2, ISUNCOMPRESSED 1, pad,
  // "abc"; then ISLAST 1, ISLASTEMPTY 1.
  const std::string plain = ok(morvek_brotli_compress, "abc");
  struct Case {
    const char *name;
    std::string data;
    int rc;
    std::string out;
  } cases[] = {
      {"ours", plain, 0, "abc"},
      // WBITS 0, ISLAST 0, MNIBBLES 3 (metadata), reserved 0, MSKIPBYTES 1,
      // skip length - 1 = 1 (two bytes), then the "abc" block.
      // skip length - 1 = 1, pad: two bytes skipped; then "abc" stored.
      {"metadata block skipped", std::string("\xAC\x00" "MM" "\x10\x00\x08" "abc" "\x03", 11), 0, "abc"},
      {"compressed meta-block", std::string("\x00\x00\x00\x00", 4), MORVEK_ERR_BROTLI_COMPRESSED, ""},
      {"cut inside the data", plain.substr(0, plain.size() - 2), MORVEK_ERR_BROTLI_DATA, ""},
      {"window code reserved", std::string("\x11", 1), MORVEK_ERR_BROTLI_WINDOW, ""},
      {"padding bit after the end", std::string("\x0E", 1), MORVEK_ERR_BROTLI_RESERVED, ""},
      {"empty", "", MORVEK_ERR_BROTLI_DATA, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(unbrotli(c.data, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    }
  }
  // Padding after ISUNCOMPRESSED must be zero.
  std::string bad = plain;
  bad[2] = static_cast<char>(bad[2] | 0x80);
  EXPECT_EQ(unbrotli(bad), MORVEK_ERR_BROTLI_RESERVED);
  EXPECT_STREQ(morvek_brotli_error_text(MORVEK_ERR_BROTLI_COMPRESSED), "compressed meta-block not supported");
}

TEST(Lzw, AgainstCompressAndGzip) {
  EXPECT_EQ(ok(morvek_lzw_compress, ""), "\x1F\x9D\x90");
  const std::string text = words_text(2000000, 5), varied = words_text(200000, 6),
                    random = testkit::pseudo_random_bytes(300000, 7);
  for (const std::string *in : {&text, &varied, &random}) {
    std::string z = ok(morvek_lzw_compress, *in);
    EXPECT_TRUE(ok(morvek_lzw_uncompress, z) == *in);
    if (testkit::have_tool("gzip")) {
      EXPECT_TRUE(peer("gzip -dc", z) == *in);
    }
    if (testkit::have_tool("compress")) {
      EXPECT_TRUE(peer("compress -dc", z) == *in);
      std::string out;
      // compress exits 2 when its output is not smaller, and still writes it.
      ASSERT_EQ(unlzw(peer("compress -c -b16; [ $? -ne 1 ]", *in), &out), 0);
      EXPECT_TRUE(out == *in);
    }
  }
  MORVEK_NEED_PEER("compress");
  EXPECT_EQ(unlzw(peer("compress -c -b12; [ $? -ne 1 ]", text)), MORVEK_ERR_LZW_FLAGS);
}

TEST(Lzw, BadStreams) {
  EXPECT_EQ(unlzw("\x1F\x9E\x90" "abc"), MORVEK_ERR_LZW_MAGIC);
  EXPECT_EQ(unlzw(std::string("\x1F\x9D\x10\x41\x00", 5)), MORVEK_ERR_LZW_FLAGS);  // no block mode
  EXPECT_EQ(unlzw("\x1F\x9D"), MORVEK_CODEC_EINVAL);
  // A first code of 300 (9 bits: 0x12C).
  EXPECT_EQ(unlzw(std::string("\x1F\x9D\x90\x2C\x01", 5)), MORVEK_ERR_LZW_CODE);
  // 'A' then the clear code, and nothing after it.
  std::string clear_last = std::string("\x1F\x9D\x90", 3);
  uint32_t bits = 0x41 | (256u << 9);
  clear_last += static_cast<char>(bits);
  clear_last += static_cast<char>(bits >> 8);
  clear_last += static_cast<char>(bits >> 16);
  EXPECT_EQ(unlzw(clear_last), MORVEK_ERR_LZW_CODE);
  // A code beyond the next free one.
  std::string ahead = std::string("\x1F\x9D\x90", 3);
  bits = 0x41 | (400u << 9);
  ahead += static_cast<char>(bits);
  ahead += static_cast<char>(bits >> 8);
  ahead += static_cast<char>(bits >> 16);
  EXPECT_EQ(unlzw(ahead), MORVEK_ERR_LZW_CODE);
}

TEST(Lzw, StreamingDecoderReportsAFullBuffer) {
  std::string z = ok(morvek_lzw_compress, words_text(100000, 2));
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_lzw_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_lzw_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> out(100000);
  uint64_t n = 0;
  EXPECT_EQ(morvek_lzw_decode(d, u8(z) + 3, z.size() - 3, out.data(), 99999, &n), MORVEK_CODEC_ENOSPC);
  EXPECT_LE(n, 99999u);
  morvek_lzw_decoder_reset(d);
  ASSERT_EQ(morvek_lzw_decode(d, u8(z) + 3, z.size() - 3, out.data(), out.size(), &n), 0);
  EXPECT_EQ(n, 100000u);
}

}  // namespace
