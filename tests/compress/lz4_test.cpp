// LZ4 frames: both directions against the system lz4, several and skippable
// frames, checksums and content sizes, the block decoder's offsets and
// dictionary, input that is not LZ4, and the growing one-shot buffer.
#include <string.h>

#include <string>
#include <vector>

#include "compress/lz4.h"
#include "oneshot_util.h"

namespace {

using oneshot_util::peer;
using oneshot_util::run;
using oneshot_util::u8;
using oneshot_util::words_text;

// `out` keeps its old contents when the decode fails, so check the return code with ASSERT before
// comparing a string that is reused.
int unlz4(const std::string &in, std::string *out = nullptr) { return run(morvek_lz4_uncompress, in, out); }
// EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns a
// value; a failed encode is recorded and the caller goes on with an empty string.
std::string lz4_store(const std::string &in) {
  std::string out;
  EXPECT_EQ(run(morvek_lz4_compress, in, &out), 0);
  return out;
}

// A frame header by hand with its checksum byte.
std::string header(uint8_t flg, uint8_t bd, const std::string &content_size = "") {
  std::string d = std::string(1, static_cast<char>(flg)) + static_cast<char>(bd) + content_size;
  // The header checksum is bits 8 to 15 of the XXH32 over the descriptor alone, so the magic stays
  // out of the hash. The cast drops the higher bits.
  return std::string("\x04\x22\x4D\x18", 4) + d + static_cast<char>(morvek_xxh32(d.data(), d.size()) >> 8);
}
// Least significant byte first, as the frame format wants: le32(5) gives 05 00 00 00.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int k = 0; k < 4; k++) s[k] = static_cast<char>(v >> (8 * k));
  return s;
}

TEST(Lz4, AgainstTheSystemLz4) {
  MORVEK_NEED_PEER("lz4");
  // The text is longer than 4 MiB, the largest LZ4 block, so it needs at least two; the random
  // bytes don't compress.
  const std::string text = words_text(5000000, 3), random = testkit::pseudo_random_bytes(300000, 4);
  for (const std::string *in : {&text, &random}) {
    std::string out;
    // Theirs to ours: compressed blocks, content checksum; and with block
    // checksums and a content size.
    ASSERT_EQ(unlz4(peer("lz4 -q -c", *in), &out), 0);
    EXPECT_TRUE(out == *in);
    ASSERT_EQ(unlz4(peer("lz4 -q -c -9 -BX --content-size", *in), &out), 0);
    EXPECT_TRUE(out == *in);
    // Ours to theirs.
    EXPECT_TRUE(peer("lz4 -q -dc", lz4_store(*in)) == *in);
  }
  std::string a = peer("lz4 -q -c", "first "), b = peer("lz4 -q -c", "second");
  std::string out;
  ASSERT_EQ(unlz4(a + b, &out), 0);
  EXPECT_EQ(out, "first second");
  // A skippable frame between two real ones: magic 0x184D2A51, a size of 2 that counts the payload
  // only, then "zz", which must not reach the output.
  ASSERT_EQ(unlz4(a + std::string("\x51\x2A\x4D\x18", 4) + le32(2) + "zz" + b, &out), 0);
  EXPECT_EQ(out, "first second");
  EXPECT_EQ(unlz4(a + "junk!"), MORVEK_ERR_LZ4_DATA);
  ASSERT_EQ(unlz4(peer("lz4 -q -c", ""), &out), 0);
  EXPECT_EQ(out, "");
  // An altered content checksum.
  std::string bad = peer("lz4 -q -c", text.substr(0, 100000));
  // The frame ends with the content checksum, so flipping its last byte leaves the blocks and the
  // end mark intact.
  bad[bad.size() - 1] ^= 1;
  EXPECT_EQ(unlz4(bad), MORVEK_ERR_LZ4_CHECKSUM);
  EXPECT_STREQ(morvek_lz4_error_text(MORVEK_ERR_LZ4_CHECKSUM), "LZ4 checksum mismatch");
}

TEST(Lz4, WriterFrames) {
  std::string empty = lz4_store("");
  // Magic, flags 0x60, block size byte 0x70, header checksum 0x73, then the four-byte end mark and
  // no block. The explicit length keeps the zeros.
  EXPECT_EQ(empty, std::string("\x04\x22\x4D\x18\x60\x70\x73\x00\x00\x00\x00", 11));
  std::string big = testkit::pseudo_random_bytes(5000000, 1);
  std::string z = lz4_store(big);
  // Random data is stored: a 7-byte header, a full block of 4194304 and the remaining 805696, each
  // behind a 4-byte size, and the end mark make 5000019.
  EXPECT_EQ(z.size(), 7 + 4 + 4194304 + 4 + 805696 + 4u);
  // The top bit of a block size marks stored data.
  EXPECT_EQ(z.substr(7, 4), le32(4194304 | 0x80000000u));
  std::string out;
  ASSERT_EQ(unlz4(z, &out), 0);
  EXPECT_TRUE(out == big);
  ASSERT_EQ(unlz4(lz4_store("hello"), &out), 0);
  EXPECT_EQ(out, "hello");
}

TEST(Lz4, FramesByHand) {
  // Cases add 0x08 to the flags for a content size and 0x10 for block checksums; 0x40 alone drops
  // the block independence bit.
  const uint8_t flg = 0x60, bd = 0x40;
  // "abcd" then a match of 10 at offset 4, then literals "!": the long run
  // is far more than eight times its input.
  const std::string blk = std::string("\x46" "abcd" "\x04\x00", 7) + std::string("\x10" "!", 2);
  // Token 0x1F is one literal and a match length of 15 that continues: 400 bytes of 255, then a 0
  // that ends it. With the minimum of 4 that is 102019 copies of "a" from offset 1. The literals
  // are split because "\x10b" would be read as a single escape.
  std::string run_blk = std::string("\x1F" "a" "\x01\x00", 4) + std::string(400, '\xFF') + std::string("\x00\x10" "b", 3);
  struct Case {
    const char *name;
    std::string data;
    int rc;
    std::string out;
  } cases[] = {
      {"match block", header(flg, bd) + le32(blk.size()) + blk + le32(0), 0, "abcdabcdabcdab!"},
      {"long run", header(flg, bd) + le32(run_blk.size()) + run_blk + le32(0), 0,
       std::string(1 + 4 + 15 + 400 * 255, 'a') + "b"},
      {"content size right", header(flg | 0x08, bd, std::string("\x05\0\0\0\0\0\0\0", 8)) + le32(0x80000005u) + "hello" + le32(0),
       0, "hello"},
      {"content size wrong", header(flg | 0x08, bd, std::string("\x0A\0\0\0\0\0\0\0", 8)) + le32(0x80000005u) + "hello" + le32(0),
       MORVEK_ERR_LZ4_SIZE, ""},
      {"block checksum", header(flg | 0x10, bd) + le32(0x80000002u) + "hi" + le32(morvek_xxh32("hi", 2)) + le32(0), 0, "hi"},
      {"block checksum wrong", header(flg | 0x10, bd) + le32(0x80000002u) + "hi" + le32(1) + le32(0),
       MORVEK_ERR_LZ4_CHECKSUM, ""},
      {"linked blocks", header(0x40, bd) + le32(0), MORVEK_ERR_LZ4_FLAGS, ""},
      {"header checksum", std::string("\x04\x22\x4D\x18\x60\x70\x74\0\0\0\0", 11), MORVEK_ERR_LZ4_CHECKSUM, ""},
      {"offset 0", header(flg, bd) + le32(7) + std::string("\x10" "a" "\x00\x00" "\x00", 5) + "xx" + le32(0),
       MORVEK_ERR_LZ4_OFFSET, ""},
      {"offset past the start", header(flg, bd) + le32(5) + std::string("\x10" "a" "\x02\x00" "\x00", 5) + le32(0),
       MORVEK_ERR_LZ4_OFFSET, ""},
      {"cut block", header(flg, bd) + le32(9) + "ab", MORVEK_ERR_LZ4_DATA, ""},
      {"no end mark", header(flg, bd) + le32(0x80000001u) + "a", MORVEK_ERR_LZ4_DATA, ""},
      {"not LZ4", "plain text, no frame", MORVEK_ERR_LZ4_FORMAT, ""},
      {"three bytes", "abc", MORVEK_ERR_LZ4_FORMAT, ""},
      {"empty", "", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(unlz4(c.data, &out), c.rc);
    if (c.rc == 0) {
      // Not EXPECT_EQ, which would print the whole of the long run on a mismatch.
      EXPECT_TRUE(out == c.out) << out.size();
    }
  }
}

TEST(Lz4, BlockDecoderWithDictionary) {
  uint8_t out[32];
  uint64_t n = 0;
  const std::string dict = "0123456789";
  // Literal "x", then a match of 6 at offset 5: four bytes from the
  // dictionary's end, then two repeated from the output.
  std::string blk = std::string("\x12" "x" "\x05\x00", 4) + std::string("\x10" "!", 2);
  ASSERT_EQ(morvek_lz4_decode_block(nullptr, u8(blk), blk.size(), u8(dict), dict.size(), out, sizeof out, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), "x6789x6!");
  // Without the dictionary the same offset, 5 with one byte written, points four bytes before the
  // output.
  EXPECT_EQ(morvek_lz4_decode_block(nullptr, u8(blk), blk.size(), nullptr, 0, out, sizeof out, &n),
            MORVEK_ERR_LZ4_OFFSET);
  // Five bytes hold "x6789", but the result needs eight, so the match runs out of room midway.
  EXPECT_EQ(morvek_lz4_decode_block(nullptr, u8(blk), blk.size(), u8(dict), dict.size(), out, 5, &n),
            MORVEK_CODEC_ENOBUFS);
  // One byte over 64 KiB is refused, even though this block reaches only the dictionary's last
  // four bytes.
  std::string huge(65537, 'd');
  EXPECT_EQ(morvek_lz4_decode_block(nullptr, u8(blk), blk.size(), u8(huge), huge.size(), out, sizeof out, &n),
            MORVEK_ERR_LZ4_DICT);
}

}  // namespace
