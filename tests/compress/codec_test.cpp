// The shared codec code table: every code the command families print has its
// text, and unknown codes still give a printable message.
#include <gtest/gtest.h>

#include <string>

#include "compress/codec.h"

namespace {

// Checks the two lookups from a codec code to its message against each other and against literal
// strings. morvek_codec_error_text gives null for a code without its own text, while
// morvek_codec_strerror gives a printable string for the codes tried here. The first test walks a
// table of codes through both, and the second covers null results, fallback messages and a few
// fixed numeric values.
TEST(Codec, TextsOfPrintedCodes) {
  struct Case {
    int code;
    const char *text;
  };
  // Texts may repeat: "CRC check failed" stands for the bzip2, gzip and XZ codes alike, so a
  // message alone does not identify its code.
  const Case cases[] = {
      {MORVEK_ERR_INFLATE_DATA, "invalid compressed data"},
      {MORVEK_ERR_INFLATE_HUFFMAN, "invalid Huffman code"},
      {MORVEK_ERR_INFLATE_DISTANCE, "invalid distance"},
      {MORVEK_ERR_INFLATE_LENGTH, "invalid length"},
      {MORVEK_ERR_BZIP2_MAGIC, "not bzip2 format"},
      {MORVEK_ERR_BZIP2_BLOCKSIZE, "invalid blocksize"},
      {MORVEK_ERR_BZIP2_DATA, "truncated or malformed stream"},
      {MORVEK_ERR_BZIP2_CRC, "CRC check failed"},
      {MORVEK_ERR_BZIP2_HUFFMAN, "invalid Huffman code"},
      {MORVEK_ERR_BZIP2_BWT, "invalid BWT data"},
      {MORVEK_ERR_GZIP_FORMAT, "not in gzip format"},
      {MORVEK_ERR_GZIP_CRC, "CRC check failed"},
      {MORVEK_ERR_GZIP_METHOD, "unsupported compression method"},
      {MORVEK_ERR_GZIP_FLAGS, "unsupported flags"},
      {MORVEK_ERR_GZIP_TRUNCATED, "truncated input"},
      {MORVEK_ERR_XZ_FORMAT, "not an XZ file"},
      {MORVEK_ERR_XZ_DATA, "truncated or malformed stream"},
      {MORVEK_ERR_LZMA2_CHUNK, "invalid block"},
      {MORVEK_ERR_LZMA_PROPS, "invalid LZMA properties"},
      {MORVEK_ERR_LZMA_DICT, "dictionary too large"},
      {MORVEK_ERR_XZ_CRC, "CRC check failed"},
      {MORVEK_ERR_LZMA_DATA, "corrupt LZMA stream"},
      {MORVEK_ERR_LZ4_FLAGS, "invalid LZ4 frame flags"},
      {MORVEK_ERR_LZ4_OFFSET, "invalid LZ4 match offset"},
      {MORVEK_ERR_LZ4_DATA, "truncated or malformed stream"},
      {MORVEK_ERR_LZ4_CHECKSUM, "LZ4 checksum mismatch"},
      {MORVEK_ERR_LZ4_DICT, "dictionary too large"},
      {MORVEK_ERR_LZ4_SIZE, "content size mismatch"},
      {MORVEK_ERR_BROTLI_DATA, "truncated or malformed stream"},
      {MORVEK_ERR_BROTLI_COMPRESSED, "compressed meta-block not supported"},
      {MORVEK_ERR_BROTLI_MLEN, "invalid meta-block length"},
      {MORVEK_ERR_BROTLI_RESERVED, "reserved/fill bit set"},
      {MORVEK_ERR_BROTLI_WINDOW, "window size out of range"},
  };
  for (const Case &c : cases) {
    // A missing text ends the whole test here, so rows after it go unchecked; a wrong text below
    // is only recorded and the loop goes on.
    ASSERT_NE(morvek_codec_error_text(c.code), nullptr) << c.code;
    EXPECT_STREQ(morvek_codec_error_text(c.code), c.text) << c.code;
    // For a code that has a text, strerror must return it unchanged, with no prefix or number
    // added.
    EXPECT_STREQ(morvek_codec_strerror(c.code), c.text) << c.code;
  }
}

TEST(Codec, CodesWithoutTexts) {
  // Null covers real error codes as well as 0, so a caller of error_text has to test the result
  // before printing it.
  for (int code : std::initializer_list<int>{MORVEK_ERR_LZW_MAGIC, MORVEK_ERR_ZLIB_HEADER, MORVEK_ERR_ZSTD_MAGIC, MORVEK_CODEC_ENOBUFS, 0})
    EXPECT_EQ(morvek_codec_error_text(code), nullptr) << code;
  EXPECT_STREQ(morvek_codec_strerror(MORVEK_CODEC_EINTR), "interrupted");
  // Only a non-empty message is required, which leaves its wording free to change.
  EXPECT_FALSE(std::string(morvek_codec_strerror(MORVEK_CODEC_ENOMEM)).empty());
  // The fallback carries the code in decimal with its sign, so an unlisted number can still be
  // read from the message.
  EXPECT_EQ(std::string(morvek_codec_strerror(-1999)), "codec error -1999");
  // The table above uses names and would pass after a renumbering; these literals fail if an
  // inserted or moved code shifts one of the four values.
  EXPECT_EQ(MORVEK_ERR_INFLATE_DATA, -1055);
  EXPECT_EQ(MORVEK_ERR_GZIP_TRUNCATED, -1074);
  EXPECT_EQ(MORVEK_ERR_ZLIB_TRUNCATED, -1114);
  EXPECT_EQ(MORVEK_ERR_BROTLI_WINDOW, -1144);
}

}  // namespace
