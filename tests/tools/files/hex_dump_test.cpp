// hex_dump through the dispatcher: its layouts against the system's hexdump,
// xxd and od on the same bytes, the short last row, pairs in both byte
// orders, squeezing, character spellings, offset bases and the limits.
#include <string>

#include "tools/files/files_env.h"

namespace {

// Writes small files with known bytes, dumps them and compares the rows, either with the output of
// a system tool or with text written out in the test. rows() cuts the tool's own header and footer
// away so that only the layout is compared, while one test checks both lines in full. Options are
// passed to dump() as raw JSON members behind the file path.
struct HexDump : FilesTest {
  ToolCall dump(const std::string &rel, const std::string &more = "") {
    return call("hex_dump", obj("file_path", path(rel), more));
  }
  // The rows alone: header line and footer line removed.
  static std::string rows(const std::string &out) {
    // For "H\nR\nF" first is 1 and last is 3, so two characters from index 2 are kept: "R\n", with
    // its newline. With no rows the two positions coincide and the result is empty.
    size_t first = out.find('\n');
    size_t last = out.rfind('\n');
    if (first == std::string::npos || last == first) return "";
    return out.substr(first + 1, last - first);
  }
};

TEST_F(HexDump, LayoutsEqualTheSystemTools) {
  for (const char *peer : {"hexdump", "xxd", "od"})
    if (!testkit::have_tool(peer)) GTEST_SKIP() << "needs " << peer;
  // Chosen for the last row of 16: 1000 leaves 8 bytes, 37 leaves 5, 16 leaves none, 9 just passes
  // the gap in the middle, and 1 is the smallest. The odd sizes also leave half a pair for the
  // two-byte layout.
  for (size_t size : {1000u, 37u, 16u, 9u, 1u}) {
    write("data.bin", testkit::pseudo_random_bytes(size, static_cast<unsigned>(size)));
    std::string q = testkit::shell_quote(path("data.bin"));
    // The default is 256 bytes, which would cut the 1000-byte file short.
    std::string count = "\"byte_count\":" + std::to_string(size);

    std::string canon = sh("hexdump -C -v " + q);
    // Searching from size - 2 skips the newline that ends the offset line and finds the one before
    // it, which is kept.
    canon = canon.substr(0, canon.rfind('\n', canon.size() - 2) + 1);  // without the final offset line
    ToolCall r = dump("data.bin", count);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(rows(r.out), canon) << size;

    // show_ascii is not passed, yet the rows must match xxd -p, which prints no text column.
    r = dump("data.bin", count + R"(,"format":"plain_hex","show_offset":false)");
    EXPECT_EQ(rows(r.out), sh("xxd -p -c16 " + q)) << size;

    // od reads pairs in the machine's byte order, so this comparison presumes a little-endian
    // host, like the tool's default order.
    r = dump("data.bin", count + R"(,"format":"two_byte_hex","show_offset":false,"show_ascii":false)");
    EXPECT_EQ(rows(r.out), sh("od -v -An -tx2 " + q)) << size;
  }
}

TEST_F(HexDump, HeaderFooterAndShortRows) {
  write("twenty.bin", "ABCDEFGHIJKLMNOPQRST");
  ToolCall r = dump("twenty.bin");
  ASSERT_EQ(r.rc, 0);
  std::string p = path("twenty.bin");
  EXPECT_EQ(r.out, "[hex_dump file=" + p +
                       " size=20 byte_offset=0 byte_count=256 bytes_read=20 format=canonical]\n"
                       "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
                       "00000010  51 52 53 54                                       |QRST|\n"
                       "[next_byte_offset=20 more=no]");
  // Bytes 4 to 7 are E to H. The next offset is 4 + 4 = 8, and since 8 is below 20 there is more.
  r = dump("twenty.bin", R"("byte_offset":4,"byte_count":4,"format":"one_byte_hex","show_ascii":false)");
  EXPECT_EQ(rows(r.out), "00000004   45 46 47 48\n");
  EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "[next_byte_offset=8 more=yes]");
  // An offset equal to the size is a valid, empty read, so a caller following next_byte_offset
  // ends without an error.
  r = dump("twenty.bin", R"("byte_offset":20)");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[hex_dump file=" + p +
                       " size=20 byte_offset=20 byte_count=256 bytes_read=0 format=canonical]\n[offset beyond end of "
                       "file]\n[next_byte_offset=20 more=no]");
  for (const char *bad : {R"("byte_count":65537)", R"("bytes_per_line":0)", R"("byte_offset":-1)"})
    EXPECT_EQ(dump("twenty.bin", bad).rc, MORVEK_TOOLS_EINVAL) << bad;
  r = call("hex_dump", obj("file_path", env.project()));
  EXPECT_EQ(r.detail, "hex_dump: " + env.project() + ": is a directory; use list_dir or tree");
  EXPECT_EQ(morvek_readreg_count(reg), 1u);  // the file, not the folder
}

TEST_F(HexDump, PairsCharactersSqueezeAndBases) {
  write("three.bin", std::string("\x01\x02\x03", 3));
  // The missing fourth byte counts as zero: 03 becomes 0300 in big order and 0003 in little. In
  // decimal the little-endian pairs are 0x0201 = 513 and 3.
  EXPECT_EQ(rows(dump("three.bin", R"("format":"two_byte_hex","endian":"big","show_offset":false)").out),
            " 0102 0300 |...|\n");
  EXPECT_EQ(rows(dump("three.bin", R"("format":"two_byte_hex","show_offset":false)").out), " 0201 0003 |...|\n");
  EXPECT_EQ(rows(dump("three.bin", R"("format":"two_byte_decimal","show_offset":false,"show_ascii":false)").out),
            " 00513 00003\n");

  // The explicit length 5 keeps the trailing zero byte, which a plain literal would lose. 0xC8 is
  // not printable and appears as its octal value, 310.
  write("chars.bin", std::string("\t\\A\xC8\0", 5));
  EXPECT_EQ(rows(dump("chars.bin", R"("format":"one_byte_char","show_offset":false,"show_ascii":false)").out),
            " \\t  \\\\  A   310 \\0 \n");
  EXPECT_EQ(rows(dump("chars.bin", R"("format":"one_byte_octal","show_offset":false,"show_ascii":false)").out),
            " 011 134 101 310 000\n");

  // 64 zero bytes make four equal rows: the first is printed, the other three become one "*", and
  // the tail starts at 0x40 = 64.
  write("zeros.bin", std::string(64, '\0') + "tail");
  ToolCall r = dump("zeros.bin", R"("squeeze_repeated":true,"format":"plain_hex","show_ascii":false)");
  EXPECT_EQ(rows(r.out), "00000000  00000000000000000000000000000000\n*\n00000040  7461696c\n");

  write("sixteen.bin", std::string(16, 'a'));
  // The second row starts at byte 8, written 10 in octal with 11 digits and 8 in decimal with 10
  // digits.
  r = dump("sixteen.bin", R"("bytes_per_line":8,"offset_base":"octal","format":"plain_hex","show_ascii":false)");
  EXPECT_EQ(rows(r.out), "00000000000  6161616161616161\n00000000010  6161616161616161\n");
  r = dump("sixteen.bin", R"("bytes_per_line":8,"offset_base":"decimal","format":"plain_hex","show_ascii":false)");
  EXPECT_EQ(rows(r.out), "0000000000  6161616161616161\n0000000008  6161616161616161\n");
}

}  // namespace
