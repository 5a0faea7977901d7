// Zstandard raw/RLE frames: the writer's exact sizes and its output read by the
// system zstd, raw frames from zstd with their checksum checked, compressed
// blocks refused, several and skippable frames, content sizes, and XXH64.
#include <string.h>

#include <string>
#include <vector>

#include "compress/xxhash.h"
#include "compress/zstd.h"
#include "oneshot_util.h"

namespace {

using oneshot_util::peer;
using oneshot_util::run;
using oneshot_util::u8;
using oneshot_util::words_text;

int unzstd(const std::string &in, std::string *out = nullptr) { return run(morvek_zstd_uncompress, in, out); }
std::string zstd_store(const std::string &in) {
  std::string out;
  EXPECT_EQ(run(morvek_zstd_compress, in, &out), 0);
  return out;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Shifting puts the lowest byte first on any host: le32(3) gives 03 00 00 00.
  for (int k = 0; k < 4; k++) s[k] = static_cast<char>(v >> (8 * k));
  return s;
}

// A frame by hand: descriptor, optional window byte, blocks, optional checksum.
std::string frame(uint8_t fhd, const std::string &after_fhd, const std::string &blocks) {
  return std::string("\x28\xB5\x2F\xFD", 4) + static_cast<char>(fhd) + after_fhd + blocks;
}
std::string block(bool last, int type, uint32_t size, const std::string &payload) {
  // Bit 0 marks the last block, bits 1 and 2 hold the type (0 raw, 1 RLE, 3 reserved) and the size
  // starts at bit 3. block(true, 1, 5, "A") gives 40 | 2 | 1 = 43, so the bytes are 2B 00 00 and
  // then the A.
  uint32_t h = size << 3 | static_cast<uint32_t>(type) << 1 | (last ? 1u : 0u);
  // The size is not checked against the payload: an RLE block carries one byte whatever its size,
  // and a test can claim more bytes than follow. Three header bytes leave room for sizes below
  // 2^21.
  return std::string{static_cast<char>(h), static_cast<char>(h >> 8), static_cast<char>(h >> 16)} + payload;
}

TEST(Zstd, WriterSizesAndRoundTrip) {
  struct Case {
    size_t len;
    // Magic, descriptor and window byte take 6 bytes, and each block of up to 131072 bytes adds a
    // 3-byte header. So 131073 bytes need two blocks: 6 + 3 + 131072 + 3 + 1 = 131085. Empty input
    // still gets one empty block: 6 + 3 = 9.
    size_t written;
  } cases[] = {{0, 9}, {1, 10}, {131072, 131081}, {131073, 131085}};
  for (const Case &c : cases) {
    std::string in = testkit::pseudo_random_bytes(c.len, 3);
    std::string z = zstd_store(in);
    EXPECT_EQ(z.size(), c.written) << c.len;
    EXPECT_EQ(morvek_zstd_compress_bound(c.len), c.written);
    // Starts non-empty so that a decoder leaving out untouched fails on the empty input too.
    std::string out = "x";
    ASSERT_EQ(unzstd(z, &out), 0);
    EXPECT_TRUE(out == in);
  }
  // Descriptor 00, window byte 38, then block header 01 00 00: last, raw, size 0. The explicit
  // length keeps the NUL bytes.
  EXPECT_EQ(zstd_store(""), std::string("\x28\xB5\x2F\xFD\x00\x38\x01\x00\x00", 9));
}

TEST(Zstd, WriterOutputPassesTheSystemZstd) {
  MORVEK_NEED_PEER("zstd");
  // 131072 fills one block exactly; 1000000 takes seven full blocks and one of 82496 bytes.
  for (size_t n : {size_t(0), size_t(1), size_t(131072), size_t(1000000)}) {
    std::string in = words_text(n, 5);
    std::string z = zstd_store(in);
    testkit::TempDir dir;
    testkit::write_file(dir.file("a.zst"), z);
    EXPECT_EQ(testkit::run_shell("zstd -q -t " + testkit::shell_quote(dir.file("a.zst"))).status, 0);
    EXPECT_TRUE(peer("zstd -q -dc", z) == in) << n;
  }
}

TEST(Zstd, ReadsWhatTheSystemZstdStores) {
  MORVEK_NEED_PEER("zstd");
  // Random bytes are stored as raw blocks; zstd adds a content checksum.
  std::string in = testkit::pseudo_random_bytes(1u << 20, 9);
  std::string z = peer("zstd -q -c", in);
  std::string out;
  ASSERT_EQ(unzstd(z, &out), 0);
  EXPECT_TRUE(out == in);
  std::string bad = z;
  bad[bad.size() - 1] ^= 1;  // the checksum
  EXPECT_EQ(unzstd(bad), MORVEK_ERR_ZSTD_CHECKSUM);
  bad = z;
  bad[z.size() / 2] ^= 1;  // a data byte: only the checksum sees it
  EXPECT_EQ(unzstd(bad), MORVEK_ERR_ZSTD_CHECKSUM);
  // Text gets compressed blocks, which this decoder refuses.
  EXPECT_EQ(unzstd(peer("zstd -q -c", words_text(100000, 1))), MORVEK_ERR_ZSTD_BLOCK);
  // Two frames and a skippable frame between them.
  std::string two = z + std::string("\x5A\x2A\x4D\x18", 4) + le32(3) + "abc" + zstd_store("tail");
  // The magic 0x184D2A5A marks a skippable frame and le32(3) its length, so abc must not reach the
  // output, while the contents of the two real frames are joined.
  ASSERT_EQ(unzstd(two, &out), 0);
  EXPECT_TRUE(out == in + "tail");
}

TEST(Zstd, HandMadeFrames) {
  // The exponent sits in the top five bits: 0x38 >> 3 = 7, and 2^(10 + 7) = 131072. Byte 0 gives
  // 2^10 = 1024, which is why a block of 1025 is refused below.
  const std::string w = "\x38";  // 128 KiB window
  struct Case {
    const char *name;
    // Descriptor bits used here: 0x20 single segment (no window byte, the content size limits a
    // block), 0x40 a two-byte content size stored minus 256 (02 00 means 258), 0x08 reserved, 0x04
    // a checksum, the low 32 bits of XXH64 over the content.
    std::string data;
    int rc;
    std::string out;
  } cases[] = {
      {"RLE block", frame(0x00, w, block(true, 1, 5, "A")), 0, "AAAAA"},
      {"raw then RLE", frame(0x00, w, block(false, 0, 2, "xy") + block(true, 1, 3, "z")), 0, "xyzzz"},
      {"content size 1 byte, single segment", frame(0x20, "\x03", block(true, 0, 3, "abc")), 0, "abc"},
      {"content size disagrees", frame(0x20, "\x04", block(true, 0, 3, "abc")), MORVEK_ERR_ZSTD_DATA, ""},
      {"more than the content size (258)", frame(0x40, std::string("\x38\x02\x00", 3),
                                                  block(true, 0, 300, std::string(300, 'a'))),
       MORVEK_ERR_ZSTD_DATA, ""},
      {"block over a single segment's size", frame(0x20, "\x02", block(true, 0, 3, "abc")), MORVEK_ERR_ZSTD_BLOCK, ""},
      {"reserved descriptor bit", frame(0x08, w, block(true, 0, 1, "a")), MORVEK_ERR_ZSTD_RESERVED, ""},
      {"reserved block type", frame(0x00, w, block(true, 3, 1, "a")), MORVEK_ERR_ZSTD_BLOCK, ""},
      {"block over the window", frame(0x00, std::string(1, '\0'), block(true, 0, 1025, std::string(1025, 'a'))),
       MORVEK_ERR_ZSTD_BLOCK, ""},
      {"cut in a raw block", frame(0x00, w, block(true, 0, 9, "abc")), MORVEK_ERR_ZSTD_DATA, ""},
      {"no last block", frame(0x00, w, block(false, 0, 1, "a")), MORVEK_ERR_ZSTD_DATA, ""},
      {"checksum missing", frame(0x04, w, block(true, 0, 1, "a")), MORVEK_ERR_ZSTD_DATA, ""},
      {"checksum right", frame(0x04, w, block(true, 0, 1, "a") + le32(static_cast<uint32_t>(morvek_xxh64("a", 1)))),
       0, "a"},
      {"bad magic", std::string("\x28\xB5\x2F\xFE\x00", 5), MORVEK_ERR_ZSTD_MAGIC, ""},
      {"only a skippable frame", std::string("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8), MORVEK_ERR_ZSTD_MAGIC, ""},
      {"trailing bytes", zstd_store("a") + "zz", MORVEK_ERR_ZSTD_MAGIC, ""},
      {"too short", "\x28\xB5", MORVEK_ERR_ZSTD_DATA, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(unzstd(c.data, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(Zstd, CallerBufferAndLimits) {
  std::string z = zstd_store(words_text(300000, 2));
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_zstd_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_zstd_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> out(300000);
  uint64_t n = 0;
  // One byte too few is refused, and the same decoder then succeeds with the exact size, so a
  // failed call must not spoil its state.
  EXPECT_EQ(morvek_zstd_decode(d, u8(z), z.size(), out.data(), 299999, &n), MORVEK_CODEC_ENOBUFS);
  ASSERT_EQ(morvek_zstd_decode(d, u8(z), z.size(), out.data(), out.size(), &n), 0);
  EXPECT_EQ(n, 300000u);
  // A few bytes that claim a lot: RLE blocks of 128 KiB each.
  std::string rle;
  // Each block is 3 header bytes and one payload byte, so 8000 bytes expand to 2000 * 131072 =
  // 262144000. The final round alone sets the last-block bit.
  for (int k = 0; k < 2000; k++) rle += block(k == 1999, 1, 131072, "q");
  std::string big;
  ASSERT_EQ(unzstd(frame(0x00, "\x38", rle), &big), 0);
  EXPECT_EQ(big.size(), 2000u * 131072);
  uint8_t *o = nullptr;
  EXPECT_EQ(morvek_zstd_uncompress_capped(u8(z), z.size(), a.get(), &o, &n, 1000), MORVEK_ERR_CODEC_LIMIT);
  EXPECT_EQ(morvek_zstd_uncompress(u8(z), z.size(), nullptr, &o, &n), MORVEK_CODEC_EINVAL);
}

TEST(Zstd, BlockEncoder) {
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_zstd_encoder_t *e = nullptr;
  ASSERT_EQ(morvek_zstd_encoder_new(0, a.get(), &e), 0);
  uint8_t out[16];
  uint64_t w = 0;
  ASSERT_EQ(morvek_zstd_encode_block(e, nullptr, u8(std::string("hello")), 5, out, sizeof out, &w), 0);
  // A bare block without a frame header: 3 header bytes and the 5 raw bytes, so a buffer of 7 is
  // one short.
  EXPECT_EQ(w, 8u);
  EXPECT_EQ(out[0], (5 << 3) | 1);
  EXPECT_EQ(morvek_zstd_encode_block(e, nullptr, u8(std::string("hello")), 5, out, 7, &w), MORVEK_CODEC_ENOBUFS);
}

TEST(XxHash, KnownValues) {
  EXPECT_EQ(morvek_xxh64("", 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(morvek_xxh64("a", 1), 0xD24EC4F1A98C6E5Bull);
  EXPECT_EQ(morvek_xxh64("abc", 3), 0x44BC2CF5AD770999ull);
  EXPECT_EQ(morvek_xxh32("", 0), 0x02CC5D05u);
  EXPECT_EQ(morvek_xxh32("a", 1), 0x550D7456u);
  EXPECT_EQ(morvek_xxh32("abc", 3), 0x32D153FFu);
  // Long inputs take the striped path; compare with the system tool's xxh64.
  if (!testkit::have_tool("xxhsum")) return;
  // 100003 bytes are 3125 stripes of 32 and 3 left over, so the tail is hashed as well.
  std::string data = words_text(100003, 4);
  std::string line = peer("xxhsum -H64", data);
  char want[17];
  snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(morvek_xxh64(data.data(), data.size())));
  EXPECT_EQ(line.substr(0, 16), want);
}

}  // namespace
