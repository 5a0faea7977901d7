// Texts of the shared codec codes, as the command families print them.
// A lookup table only: nothing here allocates or keeps state beyond one
// per-thread buffer for unknown codes.
#include "compress/codec.h"

#include <stdio.h>
#include <string.h>

namespace {
// The text inline, so the table needs no relocation at start-up.
struct code_text {
  int code;
  // The longest text, "trailing garbage after compressed data", takes 38 characters plus the
  // terminator, so 39 of the 40 bytes. A longer literal than fits does not compile.
  char text[40];
};

// Each code has one row, so row order does not affect the result. Texts do repeat ("CRC check
// failed" serves bzip2, gzip and XZ), so a text cannot be mapped back to its code.
const code_text s_code_texts[] = {
    {MORVEK_ERR_INFLATE_DATA, "invalid compressed data"},
    {MORVEK_ERR_INFLATE_HUFFMAN, "invalid Huffman code"},
    {MORVEK_ERR_INFLATE_DISTANCE, "invalid distance"},
    {MORVEK_ERR_INFLATE_LENGTH, "invalid length"},
    {MORVEK_ERR_CODEC_LIMIT, "output exceeds the size limit"},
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
    {MORVEK_ERR_GZIP_TRAILING, "trailing garbage after compressed data"},
    {MORVEK_ERR_XZ_FORMAT, "not an XZ file"},
    {MORVEK_ERR_XZ_DATA, "truncated or malformed stream"},
    {MORVEK_ERR_LZMA2_CHUNK, "invalid block"},
    {MORVEK_ERR_LZMA_PROPS, "invalid LZMA properties"},
    {MORVEK_ERR_LZMA_DICT, "dictionary too large"},
    {MORVEK_ERR_XZ_CRC, "CRC check failed"},
    {MORVEK_ERR_LZMA_DATA, "corrupt LZMA stream"},
    {MORVEK_ERR_ZSTD_CHECKSUM, "Zstandard checksum mismatch"},
    {MORVEK_ERR_LZ4_FLAGS, "invalid LZ4 frame flags"},
    {MORVEK_ERR_LZ4_FORMAT, "not in LZ4 format"},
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
}  // namespace

// Linear scan; the result points into the constant table, so it stays valid for the whole run and
// must not be freed.
const char *morvek_codec_error_text(int code) {
  for (const code_text &c : s_code_texts)
    if (c.code == code) return c.text;
  return nullptr;
}

const char *morvek_codec_strerror(int code) {
  if (const char *t = morvek_codec_error_text(code)) return t;
  // Must come before the range test below, which -4 would also pass and so get the system's
  // wording instead.
  if (code == MORVEK_CODEC_EINTR) return "interrupted";
  // Covers -1 to -999, so -12 gives strerror(12). The codec codes start at -1050 and cannot be
  // taken for errno values.
  if (code < 0 && code > -1000) return strerror(-code);
  // Reached by 0, positive values and codes without a row, such as -1080. The longest result,
  // "codec error -2147483648", needs 24 bytes with its terminator. The next such call on the same
  // thread overwrites it.
  static thread_local char buf[32];
  snprintf(buf, sizeof buf, "codec error %d", code);
  return buf;
}
