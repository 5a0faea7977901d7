// zlib and gzip containers: header and trailer edge cases as tables,
// multi-member files, the streaming reader and writer, capped decoding, and
// python3's zlib and gzip modules as peers both ways.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Declared by hand for AddressSanitizer builds; heap_in_use() calls it there because the
// sanitizer's own allocator serves malloc.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

#include "compress/gzip.h"
#include "compress/zlib.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

using bytes = std::vector<uint8_t>;

// The pointer is borrowed from s, so the string has to outlive each use of it.
const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }
// Copies the bytes out; for n == 0 the pointer is not touched, so a codec may leave it null when
// there is no output.
std::string str(const uint8_t *p, uint64_t n) { return n ? std::string(reinterpret_cast<const char *>(p), n) : ""; }

// Feeds input to the script's stdin and returns its stdout. A nonzero exit is recorded as a
// failure but does not stop the test, so callers still have to check what comes back.
std::string python(const std::string &script, const std::string &input) {
  testkit::RunResult r = testkit::run_shell("python3 -c " + testkit::shell_quote(script), input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Sizes are 0, 1, 19, 20, 70000 and 200000. The 70000 random bytes hardly compress and exceed the
// 65535 bytes one stored block can hold; the last entry repeats a 1000-byte pattern 200 times,
// giving long matches at distance 1000. SpaceAndCommitMatchWrite takes back(), so a large input
// has to stay last.
std::vector<std::string> inputs() {
  std::string pattern = testkit::pseudo_random_bytes(1000, 11), rep;
  while (rep.size() < 200000) rep += pattern;
  return {"", "a", std::string(19, 'z'), std::string(20, 'z'), testkit::pseudo_random_bytes(70000, 2), rep};
}

struct ZlibResult {
  int rc;
  std::string data;
};

// Decodes in an arena of its own. The output is copied into the result before the arena is
// released on return, and data stays empty on failure, so check rc before comparing data.
ZlibResult zdecode(const std::string &in) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  int rc = morvek_zlib_uncompress(u8(in), in.size(), arena.get(), &out, &len);
  return {rc, rc == 0 ? str(out, len) : ""};
}

std::string zencode(const std::string &in, int level) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  EXPECT_EQ(morvek_zlib_compress_level(u8(in), in.size(), arena.get(), &out, &len, level), 0);
  return str(out, len);
}

TEST(Zlib, EmptyVector) {
  // The length 11 is explicit because the bytes contain NULs. 78 9C is the header (0x789C = 30876
  // = 31 * 996), 01 00 00 FF FF a final stored block of length 0 with its complement, and 00 00 00
  // 01 the big-endian Adler-32 of no data.
  const std::string empty("\x78\x9C\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11);
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(morvek_zlib_compress(nullptr, 0, arena.get(), &out, &len), 0);
  EXPECT_EQ(str(out, len), empty);
  ZlibResult r = zdecode(empty);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.data, "");
  // Both directions need an arena, even when there is no data to return.
  EXPECT_EQ(morvek_zlib_uncompress(u8(empty), empty.size(), nullptr, &out, &len), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_zlib_compress(nullptr, 0, nullptr, &out, &len), MORVEK_CODEC_EINVAL);
}

TEST(Zlib, HeaderAndTrailerCases) {
  std::string good = zencode("hello hello hello hello", 6);
  std::string bad_adler = good;
  // The last byte is the low byte of the big-endian Adler-32, so the DEFLATE data before it stays
  // valid.
  bad_adler.back() ^= 1;
  std::string bad_data = good;
  // Index 2 is the first DEFLATE byte after the two-byte header. 0x07 sets the final-block bit and
  // both type bits, and type 3 is reserved.
  bad_data[2] = '\x07';  // block type 3
  struct Case {
    const char *name;
    std::string in;
    int rc;
  };
  // Six bytes, two of header and four of Adler, are the least that is not truncated, and the
  // length is judged before FDICT: the same 78 BB header gives TRUNCATED with 5 bytes and DICT
  // with 6. The window case passes the check bits (0x8898 = 34968 = 31 * 1128), so only its window
  // size can reject it. Six bytes with no DEFLATE data decode as empty if the Adler is 1.
  const Case cases[] = {
      {"one byte", std::string("\x78", 1), MORVEK_ERR_ZLIB_TRUNCATED},
      {"check bits wrong", std::string("\x78\x9D\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11), MORVEK_ERR_ZLIB_HEADER},
      {"method 9", std::string("\x79\x9C\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11), MORVEK_ERR_ZLIB_HEADER},
      {"window above 32K", std::string("\x88\x98\x01\x00\x00\xFF\xFF\x00\x00\x00\x01", 11), MORVEK_ERR_ZLIB_HEADER},
      {"FDICT, 6 bytes", std::string("\x78\xBB\x00\x00\x00\x01", 6), MORVEK_ERR_ZLIB_DICT},
      {"FDICT, 5 bytes", std::string("\x78\xBB\x00\x00\x00", 5), MORVEK_ERR_ZLIB_TRUNCATED},
      {"five bytes", std::string("\x78\x9C\x00\x00\x00", 5), MORVEK_ERR_ZLIB_TRUNCATED},
      {"six bytes, Adler of nothing", std::string("\x78\x9C\x00\x00\x00\x01", 6), 0},
      {"six bytes, wrong Adler", std::string("\x78\x9C\x00\x00\x00\x02", 6), MORVEK_ERR_ZLIB_ADLER},
      {"Adler flipped", bad_adler, MORVEK_ERR_ZLIB_ADLER},
      {"DEFLATE data bad", bad_data, MORVEK_ERR_ZLIB_INFLATE},
      {"trailing bytes ignored", good + "junk", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zdecode(c.in).rc, c.rc);
  }
}

TEST(Zlib, StreamDecoderAndCap) {
  std::string text(100000, 'w');
  std::string z = zencode(text, 6);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_zlib_stream_t *h = nullptr;
  ASSERT_EQ(morvek_zlib_stream_new(arena.get(), &h), 0);
  std::vector<uint8_t> buf(text.size());
  uint64_t len = 0;
  // Room for 1000 of 100000 bytes stops the decoder midway, which leaves the handle in an
  // unfinished state for the reset below.
  EXPECT_EQ(morvek_zlib_stream_decode(h, u8(z), z.size(), buf.data(), 1000, &len), MORVEK_CODEC_ENOBUFS);
  // The first reset has to recover from the failed decode above, the second from a decode that
  // ended well.
  for (int round = 0; round < 2; round++) {
    morvek_zlib_stream_reset(h);
    ASSERT_EQ(morvek_zlib_stream_decode(h, u8(z), z.size(), buf.data(), buf.size(), &len), 0);
    EXPECT_EQ(str(buf.data(), len), text);
  }
  std::string bad = z;
  bad.back() ^= 0x10;
  // No reset comes between this call and the last good decode, and it must still get as far as the
  // Adler comparison.
  EXPECT_EQ(morvek_zlib_stream_decode(h, u8(bad), bad.size(), buf.data(), buf.size(), &len), MORVEK_ERR_ZLIB_ADLER);
  uint8_t *out = nullptr;
  // The cap is inclusive: 99999 is one byte short of the 100000 bytes of output, and 100000 itself
  // passes.
  EXPECT_EQ(morvek_zlib_uncompress_capped(u8(z), z.size(), arena.get(), &out, &len, 99999), MORVEK_ERR_CODEC_LIMIT);
  ASSERT_EQ(morvek_zlib_uncompress_capped(u8(z), z.size(), arena.get(), &out, &len, 100000), 0);
  EXPECT_EQ(len, 100000u);
}

// Frames several byte strings with 8-byte little-endian lengths, for one
// python run per input instead of one per level.
std::string frame(const std::vector<std::string> &parts) {
  std::string out;
  for (const std::string &p : parts) {
    uint64_t n = p.size();
    // Copies the length as it lies in memory, which on a little-endian host is the form the python
    // scripts read and write.
    out.append(reinterpret_cast<const char *>(&n), 8);
    out += p;
  }
  return out;
}

// Reverses frame(). Parts of 2 and 0 bytes take 18 bytes: at goes 0, 10, 18 and the loop ends.
// Fewer than 8 leftover bytes are dropped and substr() shortens a cut last part, so callers check
// the number of parts.
std::vector<std::string> unframe(const std::string &s) {
  std::vector<std::string> parts;
  for (size_t at = 0; at + 8 <= s.size();) {
    uint64_t n = 0;
    memcpy(&n, s.data() + at, 8);
    parts.push_back(s.substr(at + 8, n));
    at += 8 + n;
  }
  return parts;
}

// Decompresses each frame in turn and writes it back framed, so the replies keep the order of the
// requests.
const char *kPyFramedDecode =
    "import sys,zlib\n"
    "d=sys.stdin.buffer.read()\n"
    "while d:\n"
    "  n=int.from_bytes(d[:8],'little'); z=zlib.decompress(d[8:8+n]); d=d[8+n:]\n"
    "  sys.stdout.buffer.write(len(z).to_bytes(8,'little')+z)\n";
// Takes the raw input unframed and answers with one frame per level, four in all; the test below
// counts on that number.
const char *kPyLevelsEncode =
    "import sys,zlib\n"
    "d=sys.stdin.buffer.read()\n"
    "for lvl in (0,1,6,9):\n"
    "  z=zlib.compress(d,lvl)\n"
    "  sys.stdout.buffer.write(len(z).to_bytes(8,'little')+z)\n";

TEST(Zlib, PythonInteropBothWays) {
  MORVEK_NEED_PEER("python3");
  for (const std::string &in : inputs()) {
    SCOPED_TRACE(in.size());
    std::vector<std::string> ours;
    for (int level : {0, 1, 6, 9}) ours.push_back(zencode(in, level));
    std::vector<std::string> back = unframe(python(kPyFramedDecode, frame(ours)));
    // Without this check a short reply would only make the loop below run fewer times and pass.
    ASSERT_EQ(back.size(), ours.size());
    // Comparing inside EXPECT_TRUE keeps up to 200000 bytes of binary data out of the failure
    // message.
    for (const std::string &b : back) EXPECT_TRUE(b == in);
    std::vector<std::string> theirs = unframe(python(kPyLevelsEncode, in));
    ASSERT_EQ(theirs.size(), 4u);
    for (const std::string &t : theirs) {
      ZlibResult r = zdecode(t);
      EXPECT_EQ(r.rc, 0);
      EXPECT_TRUE(r.data == in);
    }
  }
}

// ---- gzip one-shot --------------------------------------------------------------

struct GzResult {
  int rc;
  std::string data;
  // The name in here points into the decoded input, so it may be read only while that string is
  // alive.
  morvek_gzip_header_t header;
  // ISIZE in the upper 32 bits, CRC-32 in the lower 32; with several members it is the trailer of
  // the last one.
  uint64_t trailer;
};

// A cap of 0 means no limit. The arena comes from the caller and outlives the call, while data is
// a copy that does not depend on it.
GzResult gdecode(const std::string &in, morvek_arena_t *arena, uint64_t cap = 0) {
  uint8_t *out = nullptr;
  uint64_t len = 0;
  GzResult r{};
  r.rc = morvek_gzip_decode_capped(u8(in), in.size(), arena, &out, &len, &r.header, &r.trailer, cap);
  if (r.rc == 0) r.data = str(out, len);
  return r;
}

// The fixed mtime 1234567 is what OneShotEdgeCases expects back from the header. A null name is
// allowed.
std::string gencode(const std::string &in, const char *name, int level) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  EXPECT_EQ(morvek_gzip_encode_level(u8(in), in.size(), arena.get(), &out, &len, name, 1234567, level), 0);
  return str(out, len);
}

TEST(Gzip, OneShotEdgeCases) {
  std::string text = "a gzip member with some text, some text, some text";
  std::string m = gencode(text, "name.txt", 6);
  std::string isize = m;
  // The trailer is the last 8 bytes, little-endian: CRC-32, then ISIZE. This changes the top byte
  // of ISIZE, and size() - 8 below is the lowest byte of the CRC.
  isize.back() ^= 1;
  std::string crc = m;
  crc[crc.size() - 8] ^= 1;
  std::string data = m;
  // The fixed header takes 10 bytes and "name.txt" with its NUL 9, so DEFLATE data starts at index
  // 19 and this flips a bit in its fourth byte.
  data[10 + 9 + 3] ^= 0x20;
  // Header with FHCRC whose CRC is wrong, then a stored block of "hi".
  std::string hcrc("\x1F\x8B\x08\x02\0\0\0\0\0\x03\xAA\xBB\x01\x02\x00\xFD\xFFhi", 19);
  hcrc += std::string("\xAC\x2A\x93\xD8\x02\0\0\0", 8);  // CRC-32 of "hi", ISIZE 2
  struct Case {
    const char *name;
    std::string in;
    std::vector<int> rcs;  // any of these
  };
  // The 18-byte cut keeps the fixed header and the 8 letters of the name but not its NUL. Flags
  // 0x28 are FNAME (0x08) plus the reserved bit 0x20. A changed data byte may break a code, a
  // length or a distance, or decode to wrong text that only the trailer catches, so that case
  // accepts several errors. The two header CRC cases differ only in bytes 10 and 11.
  const Case cases[] = {
      {"18 bytes", m.substr(0, 18), {MORVEK_ERR_GZIP_TRUNCATED}},
      {"bad magic", "\x1F\x8C" + m.substr(2), {MORVEK_ERR_GZIP_FORMAT}},
      {"method 7", m.substr(0, 2) + "\x07" + m.substr(3), {MORVEK_ERR_GZIP_METHOD}},
      {"reserved flag", m.substr(0, 3) + "\x28" + m.substr(4), {MORVEK_ERR_GZIP_FLAGS}},
      {"ISIZE altered", isize, {MORVEK_ERR_GZIP_FORMAT}},
      {"CRC altered", crc, {MORVEK_ERR_GZIP_CRC}},
      {"data byte altered",
       data,
       {MORVEK_ERR_GZIP_CRC, MORVEK_ERR_INFLATE_DATA, MORVEK_ERR_INFLATE_HUFFMAN, MORVEK_ERR_INFLATE_DISTANCE,
        MORVEK_ERR_INFLATE_LENGTH, MORVEK_ERR_GZIP_FORMAT, MORVEK_ERR_GZIP_TRUNCATED}},
      {"header CRC wrong", hcrc, {MORVEK_ERR_GZIP_CRC}},
      {"header CRC right", hcrc.substr(0, 10) + "\xA7\x77" + hcrc.substr(12), {0}},
      {"trailing garbage", m + "garbage", {MORVEK_ERR_GZIP_TRAILING}},
      {"cut trailer", m.substr(0, m.size() - 3), {MORVEK_ERR_GZIP_TRUNCATED, MORVEK_ERR_INFLATE_DATA}},
  };
  morvek_arena_ptr arena(morvek_arena_new(0));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GzResult r = gdecode(c.in, arena.get());
    EXPECT_NE(std::find(c.rcs.begin(), c.rcs.end(), r.rc), c.rcs.end()) << r.rc;
  }
  GzResult ok = gdecode(m, arena.get());
  ASSERT_EQ(ok.rc, 0);
  EXPECT_EQ(ok.data, text);
  EXPECT_STREQ(ok.header.name, "name.txt");
  EXPECT_EQ(ok.header.mtime, 1234567u);
  // Only FNAME is set; a header CRC, extra field or comment would add other bits.
  EXPECT_EQ(ok.header.flags, 0x08);
  EXPECT_EQ(ok.trailer >> 32, text.size());
  EXPECT_EQ(static_cast<uint32_t>(ok.trailer), morvek_gzip_crc32(u8(text), text.size()));
  EXPECT_EQ(morvek_gzip_crc32(u8(text), 0), 0u);
}

TEST(Gzip, EveryMemberIsDecodedAndChecked) {
  std::string a = "first member\n", b = std::string(5000, 'b');
  std::string ma = gencode(a, "a", 6), mb = gencode(b, nullptr, 1);
  morvek_arena_ptr arena(morvek_arena_new(0));
  const std::string both = ma + mb;  // the header points into the input
  GzResult two = gdecode(both, arena.get());
  ASSERT_EQ(two.rc, 0);
  EXPECT_EQ(two.data, a + b);
  EXPECT_STREQ(two.header.name, "a");
  EXPECT_EQ(two.trailer >> 32, b.size());
  // Zero bytes after the last member count as padding. The input is a temporary, so
  // padded.header.name must not be read afterwards.
  GzResult padded = gdecode(ma + ma + std::string(512, '\0'), arena.get());
  ASSERT_EQ(padded.rc, 0);
  EXPECT_EQ(padded.data, a + a);
  std::string mb_bad = mb;
  // Six bytes from the end lies inside the CRC of the second member; the first stays intact, so
  // the error shows that later members are checked too.
  mb_bad[mb_bad.size() - 6] ^= 1;
  EXPECT_EQ(gdecode(ma + mb_bad, arena.get()).rc, MORVEK_ERR_GZIP_CRC);
  // Padding has to be zeros to the very end: one other byte after it makes the whole tail garbage.
  EXPECT_EQ(gdecode(ma + std::string(4, '\0') + "x", arena.get()).rc, MORVEK_ERR_GZIP_TRAILING);
  // With no name, 15 bytes are the full 10-byte header and 5 bytes of data. The tail starts as a
  // real member, so it is reported as truncated and not as trailing garbage.
  EXPECT_EQ(gdecode(ma + mb.substr(0, 15), arena.get()).rc, MORVEK_ERR_GZIP_TRUNCATED);
  // The cap covers the sum of all members. a has 13 bytes, so either member alone fits under 25,
  // but the two together need 26.
  EXPECT_EQ(gdecode(ma + ma, arena.get(), 2 * a.size() - 1).rc, MORVEK_ERR_CODEC_LIMIT);
  EXPECT_EQ(gdecode(ma + ma, arena.get(), 2 * a.size()).rc, 0);
}

TEST(Gzip, PythonInteropBothWays) {
  MORVEK_NEED_PEER("python3");
  morvek_arena_ptr arena(morvek_arena_new(0));
  for (const std::string &in : inputs()) {
    SCOPED_TRACE(in.size());
    std::string ours = gencode(in, "x", 6);
    EXPECT_TRUE(python("import sys,gzip\nsys.stdout.buffer.write(gzip.decompress(sys.stdin.buffer.read()))", ours) ==
                in);
    // Python sends two members back to back, so this also checks that ours joins members written
    // by another encoder.
    std::string theirs =
        python("import sys,gzip\nd=sys.stdin.buffer.read()\nsys.stdout.buffer.write(gzip.compress(d)+gzip.compress(d))",
               in);
    GzResult r = gdecode(theirs, arena.get());
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.data == in + in);
  }
}

// ---- Streaming writer and reader --------------------------------------------------

std::string write_member(const std::string &data, const char *name, int level, uint64_t *zlen) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  morvek_gzip_writer_t *w = nullptr;
  EXPECT_EQ(morvek_gzip_writer_open_level(f, name, 99, level, &w), 0);
  // Pieces of 7777 bytes split the data at odd places: 200000 bytes make 25 full pieces and one of
  // 5575. Empty data gives no write call at all, so finish() alone has to produce a valid member.
  for (size_t at = 0; at < data.size(); at += 7777)
    EXPECT_EQ(morvek_gzip_writer_write(w, u8(data) + at, std::min<size_t>(7777, data.size() - at)), 0);
  EXPECT_EQ(morvek_gzip_writer_finish(w, zlen), 0);
  // open_memstream() sets buf and size reliably only after a flush or close, so this must come
  // before the copy. The buffer is then ours to free.
  fclose(f);
  std::string s(buf, size);
  free(buf);
  return s;
}

struct ReadResult {
  // If opening fails, read_rc and close_rc keep their 0, so a 0 there means something only after
  // open_rc was checked.
  int open_rc = 0, read_rc = 0, close_rc = 0;
  std::string data;
  std::string name;
  uint64_t trailer = 0;
};

// Appends each piece, so the output of all members ends up joined in one string; returning 0 lets
// the reader go on.
int collect(const uint8_t *p, uint64_t n, void *ctx) {
  static_cast<std::string *>(ctx)->append(reinterpret_cast<const char *>(p), n);
  return 0;
}

ReadResult read_stream(const std::string &file) {
  ReadResult r;
  // The cast is harmless because mode "rb" never writes to the buffer.
  FILE *f = fmemopen(const_cast<char *>(file.data()), file.size(), "rb");
  morvek_gzip_header_t h{};
  morvek_gzip_reader_t *rd = nullptr;
  r.open_rc = morvek_gzip_reader_open(f, &h, &rd);
  if (r.open_rc == 0) {
    if (h.name) r.name = h.name;
    r.read_rc = morvek_gzip_reader_read(rd, nullptr, collect, &r.data);
    // Closed even when reading failed, so the handle is released on each path that opened it.
    r.close_rc = morvek_gzip_reader_close(rd, &r.trailer);
  }
  fclose(f);
  return r;
}

TEST(GzipStream, WriterShapes) {
  uint64_t zlen = 0;
  std::string empty = write_member("", "", 6, &zlen);
  // Fixed header, one empty final stored block and the trailer. The CRC-32 and ISIZE of no data
  // are both 0, hence the eight zero bytes checked below; zlen counts only the 5 DEFLATE bytes.
  ASSERT_EQ(empty.size(), 10u + 5 + 8);
  EXPECT_EQ(empty[3], 0);  // "" writes no FNAME
  EXPECT_EQ(empty.substr(10, 5), std::string("\x01\x00\x00\xFF\xFF", 5));
  EXPECT_EQ(empty.substr(15), std::string(8, '\0'));
  EXPECT_EQ(zlen, 5u);
  FILE *f = tmpfile();
  morvek_gzip_writer_t *w = nullptr;
  // 255 characters is the longest name accepted, not counting the NUL.
  EXPECT_EQ(morvek_gzip_writer_open(f, std::string(256, 'n').c_str(), 0, &w), MORVEK_CODEC_ENAMETOOLONG);
  EXPECT_EQ(morvek_gzip_writer_open(f, std::string(255, 'n').c_str(), 0, &w), 0);
  // A null pointer with a nonzero length is refused, and the writer must still be able to finish
  // afterwards.
  EXPECT_EQ(morvek_gzip_writer_write(w, nullptr, 3), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_gzip_writer_finish(w, nullptr), 0);
  EXPECT_EQ(morvek_gzip_writer_finish(nullptr, nullptr), MORVEK_CODEC_EINVAL);
  fclose(f);
}

// Filling the writer's own buffer (as the gzip command reads into it) must
// give the same member as copying in: partial commits, a mix with write(),
// and a commit past the room handed out refused without harm.
TEST(GzipStream, SpaceAndCommitMatchWrite) {
  const std::string data = inputs().back();
  ASSERT_GT(data.size(), 1000u);
  uint64_t zlen = 0;
  const std::string want = write_member(data, "m", 6, &zlen);
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  morvek_gzip_writer_t *w = nullptr;
  // Name, mtime 99 and level have to equal those in write_member(), or the headers would differ
  // and the byte comparison at the end would fail.
  ASSERT_EQ(morvek_gzip_writer_open_level(f, "m", 99, 6, &w), 0);
  EXPECT_EQ(morvek_gzip_writer_space(w, 0), nullptr);
  size_t at = 0;
  for (int round = 0; at < data.size(); round++) {
    // The size depends on round % 3 and the call on round % 2, so six rounds bring both sizes
    // through both paths: space 100, write 5000, space 5000, write 100, space 5000, write 5000.
    const size_t n = std::min<size_t>(round % 3 == 0 ? 100 : 5000, data.size() - at);
    if (round % 2) {
      ASSERT_EQ(morvek_gzip_writer_write(w, u8(data) + at, n), 0);
    } else {
      // Asks for twice what is committed, so each commit here is a partial one.
      uint8_t *room = morvek_gzip_writer_space(w, 2 * n);
      ASSERT_NE(room, nullptr);
      memcpy(room, data.data() + at, n);
      // Tried after the bytes were copied in: the refusal must leave them and the fill position
      // alone, because the next line commits them. UINT64_MAX would also wrap around if it were
      // simply added to a position.
      EXPECT_EQ(morvek_gzip_writer_commit(w, UINT64_MAX), MORVEK_CODEC_EINVAL);
      ASSERT_EQ(morvek_gzip_writer_commit(w, n), 0);
    }
    at += n;
  }
  ASSERT_EQ(morvek_gzip_writer_finish(w, nullptr), 0);
  fclose(f);
  const std::string got(buf, size);
  free(buf);
  // write_member() used pieces of 7777 bytes, so equality also shows that the compressed bytes do
  // not depend on how the input was divided.
  EXPECT_EQ(got, want);
  ReadResult r = read_stream(got);
  EXPECT_EQ(r.close_rc, 0);
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(morvek_gzip_writer_space(nullptr, 10), nullptr);
  EXPECT_EQ(morvek_gzip_writer_commit(nullptr, 0), MORVEK_CODEC_EINVAL);
}

TEST(GzipStream, ReaderRoundTripsAndMembers) {
  for (const std::string &in : inputs()) {
    SCOPED_TRACE(in.size());
    for (int level : {0, 1, 6, 9}) {
      uint64_t zlen = 0;
      std::string file = write_member(in, "member", level, &zlen);
      ReadResult r = read_stream(file);
      ASSERT_EQ(r.open_rc, 0);
      // A file read to its end gives MORVEK_GZIP_END, not 0.
      EXPECT_EQ(r.read_rc, MORVEK_GZIP_END);
      EXPECT_EQ(r.close_rc, 0);
      EXPECT_TRUE(r.data == in);
      EXPECT_EQ(r.name, "member");
      EXPECT_EQ(r.trailer >> 32, in.size());
      ReadResult two = read_stream(file + file + std::string(100, '\0'));
      EXPECT_EQ(two.read_rc, MORVEK_GZIP_END);
      EXPECT_TRUE(two.data == in + in);
    }
  }
}

TEST(GzipStream, OutputBufferFullJustBeforeTheEnd) {
  // The reader's output buffer is 256 KiB: members that fill it exactly leave
  // the end-of-block code, and the first trailer bytes, to the next run.
  std::vector<size_t> sizes = {262143, 262144 * 2};
  for (size_t extra = 0; extra <= 16; extra++) sizes.push_back(262144 + extra);
  for (size_t n : sizes) {
    std::string text;
    for (int i = 0; text.size() < n; i++) text += "entry " + std::to_string(i % 977) + ";";
    // The text is at least n bytes long here, so this only shortens it, and the 32 random bytes
    // bring it back to exactly n.
    text.resize(n - 32);
    text += testkit::pseudo_random_bytes(32, static_cast<unsigned>(n));  // ends in literals
    for (int level : {1, 6}) {
      uint64_t zlen = 0;
      std::string file = write_member(text, nullptr, level, &zlen);
      ReadResult r = read_stream(file + file);
      EXPECT_EQ(r.read_rc, MORVEK_GZIP_END) << n << " " << level;
      EXPECT_TRUE(r.data == text + text);
    }
  }
}

TEST(GzipStream, ReaderErrors) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "row " + std::to_string(i) + "\n";
  uint64_t zlen = 0;
  std::string file = write_member(text, "t", 6, &zlen);
  std::string hcrc("\x1F\x8B\x08\x02\0\0\0\0\0\x03\xAA\xBB\x01\x02\x00\xFD\xFFhi", 19);
  hcrc += std::string("\xAC\x2A\x93\xD8\x02\0\0\0", 8);
  std::string flipped = file;
  flipped[flipped.size() / 2] ^= 0x04;
  struct Case {
    const char *name;
    std::string in;
    // read_rc is compared only when open_rc is 0; the 0 in the first two cases is a filler.
    int open_rc, read_rc;
  };
  // Errors in the fixed header appear at open, those in the data or trailer only while reading.
  // The text has 188890 bytes, below 2^24, so the top byte of ISIZE is 0 and 0x7F is sure to
  // differ. The hcrc bytes are the ones the one-shot decoder rejects with MORVEK_ERR_GZIP_CRC.
  const Case cases[] = {
      {"cut in the header", file.substr(0, 6), MORVEK_ERR_GZIP_TRUNCATED, 0},
      {"not gzip", "plain text, not compressed at all", MORVEK_ERR_GZIP_FORMAT, 0},
      {"cut in DEFLATE data", file.substr(0, file.size() / 2), 0, MORVEK_ERR_GZIP_TRUNCATED},
      {"cut in the trailer", file.substr(0, file.size() - 3), 0, MORVEK_ERR_GZIP_TRUNCATED},
      {"trailing garbage", file + "xyz", 0, MORVEK_ERR_GZIP_TRAILING},
      {"ISIZE altered", file.substr(0, file.size() - 1) + "\x7F", 0, MORVEK_ERR_GZIP_FORMAT},
      {"header CRC is not checked by the reader", hcrc, 0, MORVEK_GZIP_END},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = read_stream(c.in);
    EXPECT_EQ(r.open_rc, c.open_rc);
    if (c.open_rc == 0) {
      EXPECT_EQ(r.read_rc, c.read_rc);
    }
  }
  // A flipped byte in mid-file is reported as corrupt data, never as a
  // request for more input that turns into "truncated".
  ReadResult r = read_stream(flipped);
  EXPECT_NE(r.read_rc, MORVEK_GZIP_END);
  EXPECT_NE(r.read_rc, MORVEK_ERR_GZIP_TRUNCATED);
}

// Heap bytes in use, for a check that memory stays flat while reading.
size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks covers ordinary malloc blocks in use; blocks that malloc obtains through mmap are
  // counted in a different field.
  return mallinfo2().uordblks;
#endif
}

struct HeapWatch {
  std::string data;
  // first is the heap at the first piece of output, so what the reader allocated before that is
  // not counted as growth.
  size_t first = 0, peak = 0;
};

int watch_heap(const uint8_t *p, uint64_t n, void *ctx) {
  auto *w = static_cast<HeapWatch *>(ctx);
  // Measured before the append, so storing this piece cannot affect its own reading. Empty data
  // marks the first call, which sets both first and peak.
  size_t now = heap_in_use();
  if (w->data.empty()) w->first = now;
  if (now > w->peak) w->peak = now;
  w->data.append(reinterpret_cast<const char *>(p), n);
  return 0;
}

TEST(GzipStream, ManyNamedMembersReadInConstantMemory) {
  // Later members' names and comments are skipped, not stored: 20000 named
  // one-byte members must not grow the reader's memory member by member.
  uint64_t zlen = 0;
  std::string member = write_member("x", "name-of-the-member", 1, &zlen);
  std::string file;
  const int count = 20000;
  for (int i = 0; i < count; i++) file += member;
  FILE *f = fmemopen(const_cast<char *>(file.data()), file.size(), "rb");
  ASSERT_NE(f, nullptr);
  morvek_gzip_header_t h{};
  morvek_gzip_reader_t *rd = nullptr;
  ASSERT_EQ(morvek_gzip_reader_open(f, &h, &rd), 0);
  ASSERT_NE(h.name, nullptr);
  EXPECT_STREQ(h.name, "name-of-the-member");
  HeapWatch w;
  // Reserved before reading starts; otherwise the string's own reallocations would be counted as
  // growth of the reader.
  w.data.reserve(count);
  EXPECT_EQ(morvek_gzip_reader_read(rd, nullptr, watch_heap, &w), MORVEK_GZIP_END);
  EXPECT_EQ(w.data, std::string(count, 'x'));
  // The heap may rise by less than 1 MiB between the first piece of output and the highest
  // reading.
  EXPECT_LT(w.peak - w.first, size_t(1) << 20);
  EXPECT_EQ(morvek_gzip_reader_close(rd, nullptr), 0);
  fclose(f);
}

}  // namespace
