// Calling conventions and the closed set of result codes shared by every codec
// (DEFLATE, zlib, gzip, bzip2, LZMA/XZ, Zstandard, LZ4, Brotli, Unix compress).
// Codecs never print; the command families map these codes to their texts.
#pragma once
#include <stdint.h>

// Conventions every codec follows:
//  - sizes and offsets are uint64_t; results are int: 0 success (a few readers
//    return a positive end-of-stream value), a negative errno, or a code below;
//  - results of one-shot calls and all codec states live in the caller's
//    arena; a state's "free" does nothing;
//  - input is never modified; output pointers and lengths are written only on
//    success unless the codec's header says otherwise;
//  - a streaming run that cannot place its output returns MORVEK_CODEC_ENOBUFS;
//  - long loops poll morvek_intr_check and return MORVEK_CODEC_EINTR.

// General codes (negated errno values).
enum {
  MORVEK_CODEC_OK = 0,
  MORVEK_CODEC_EINTR = -4,           // interrupted through the thread's flag
  MORVEK_CODEC_EIO = -5,             // a stream write failed with no errno
  MORVEK_CODEC_ENOMEM = -12,         // arena or heap exhausted, or a fixed output buffer full
  MORVEK_CODEC_EINVAL = -22,         // missing argument or refused size
  MORVEK_CODEC_ENOSPC = -28,         // Unix compress output full (the caller retries)
  MORVEK_CODEC_ENAMETOOLONG = -36,   // gzip file name above 255 characters
  MORVEK_CODEC_ENOBUFS = -105,       // output buffer too small
};

// Codec codes.
enum {
  // Unix compress
  MORVEK_ERR_LZW_MAGIC = -1050,      // not 1F 9D
  MORVEK_ERR_LZW_FLAGS = -1051,      // header flags other than block mode with 16-bit codes
  MORVEK_ERR_LZW_CODE = -1052,       // invalid code
  MORVEK_ERR_LZW_FULL = -1053,       // encoder dictionary full
  // DEFLATE
  MORVEK_ERR_INFLATE_DATA = -1055,      // invalid or truncated compressed data
  MORVEK_ERR_INFLATE_HUFFMAN = -1056,   // invalid Huffman code set
  MORVEK_ERR_INFLATE_DISTANCE = -1057,  // invalid distance
  MORVEK_ERR_INFLATE_LENGTH = -1058,    // invalid length symbol
  // Any capped one-shot decoder: the output would pass the caller's maximum.
  MORVEK_ERR_CODEC_LIMIT = -1059,
  // bzip2
  MORVEK_ERR_BZIP2_MAGIC = -1060,       // not "BZh"
  MORVEK_ERR_BZIP2_BLOCKSIZE = -1061,   // block size digit not 1-9
  MORVEK_ERR_BZIP2_DATA = -1062,        // truncated or malformed (also output too small)
  MORVEK_ERR_BZIP2_CRC = -1063,         // block or stream CRC mismatch
  MORVEK_ERR_BZIP2_HUFFMAN = -1064,     // invalid Huffman data
  MORVEK_ERR_BZIP2_BWT = -1065,         // invalid Burrows-Wheeler data
  // gzip
  MORVEK_ERR_GZIP_FORMAT = -1070,       // not gzip (also ISIZE mismatch, missing data)
  MORVEK_ERR_GZIP_CRC = -1071,          // CRC mismatch (data or header)
  MORVEK_ERR_GZIP_METHOD = -1072,       // method other than 8
  MORVEK_ERR_GZIP_FLAGS = -1073,        // reserved flag bits
  MORVEK_ERR_GZIP_TRUNCATED = -1074,    // truncated
  MORVEK_ERR_GZIP_TRAILING = -1075,     // bytes after the last member that are neither a member nor zero padding
  // Zstandard
  MORVEK_ERR_ZSTD_MAGIC = -1080,        // bad magic
  MORVEK_ERR_ZSTD_RESERVED = -1081,     // reserved frame-header bit set
  MORVEK_ERR_ZSTD_BLOCK = -1082,        // compressed or reserved block, or block over the maximum
  MORVEK_ERR_ZSTD_CHECKSUM = -1083,     // content checksum mismatch
  MORVEK_ERR_ZSTD_DATA = -1086,         // truncated or malformed, or output too small
  // XZ, LZMA2, LZMA
  MORVEK_ERR_XZ_FORMAT = -1090,         // not an XZ stream
  MORVEK_ERR_XZ_DATA = -1091,           // truncated or malformed (also output too small)
  MORVEK_ERR_LZMA2_CHUNK = -1092,       // chunk kind not supported
  MORVEK_ERR_LZMA_PROPS = -1093,        // invalid properties
  MORVEK_ERR_LZMA_DICT = -1095,         // match reaching before the data seen
  MORVEK_ERR_XZ_CRC = -1096,            // header, block header or index CRC mismatch
  MORVEK_ERR_LZMA_DATA = -1097,         // corrupt data or output full
  // zlib
  MORVEK_ERR_ZLIB_HEADER = -1110,       // bad header
  MORVEK_ERR_ZLIB_DICT = -1111,         // preset dictionary
  MORVEK_ERR_ZLIB_ADLER = -1112,        // Adler-32 mismatch
  MORVEK_ERR_ZLIB_INFLATE = -1113,      // DEFLATE data failed
  MORVEK_ERR_ZLIB_TRUNCATED = -1114,    // truncated
  // LZ4
  MORVEK_ERR_LZ4_FLAGS = -1121,         // frame flags not supported
  MORVEK_ERR_LZ4_FORMAT = -1122,        // neither an LZ4 frame nor a skippable frame
  MORVEK_ERR_LZ4_OFFSET = -1123,        // match offset 0 or before the data
  MORVEK_ERR_LZ4_DATA = -1124,          // truncated or malformed
  MORVEK_ERR_LZ4_CHECKSUM = -1125,      // header, block or content checksum mismatch
  MORVEK_ERR_LZ4_DICT = -1126,          // dictionary above 65536 bytes
  MORVEK_ERR_LZ4_SIZE = -1127,          // content size mismatch
  // Brotli
  MORVEK_ERR_BROTLI_DATA = -1140,       // truncated or malformed
  MORVEK_ERR_BROTLI_COMPRESSED = -1141, // compressed meta-block
  MORVEK_ERR_BROTLI_MLEN = -1142,       // invalid meta-block length
  MORVEK_ERR_BROTLI_RESERVED = -1143,   // reserved or padding bit set
  MORVEK_ERR_BROTLI_WINDOW = -1144,     // window size code invalid
};

// The text the command families print for a codec code, or NULL when the code
// has none (general codes, zlib, most Zstandard codes, Unix compress). Where a code has
// several texts this is the first; commands pick the others by context
// ("ISIZE mismatch" for -1070 at a trailer, "truncated data"/"truncated
// trailer" for -1074).
const char *morvek_codec_error_text(int code);

// Never NULL: morvek_codec_error_text when it has a text, "interrupted" for -4,
// the system's text for other negated errno values, else "codec error %d"
// (formatted into a static buffer per thread).
const char *morvek_codec_strerror(int code);

// A hint for a large buffer about to be filled from end to end: back it with
// huge pages where the system grants them on request. Does nothing for small
// buffers or where it is not supported.
void morvek_codec_hint_huge_pages(void *buf, uint64_t n);
