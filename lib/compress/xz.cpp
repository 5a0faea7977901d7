// The .xz container: stream header and footer, block headers, the index and
// the per-block checks around LZMA2 data. Reads streams front to back and
// accepts nothing whose sizes, CRCs or check disagree with the data.
#include <string.h>

#include "compress/lzma.h"
#include "compress/oneshot.h"
#include "runtime/core/thread.h"
#include "runtime/crypto/checksum.h"
#include "runtime/crypto/sha2.h"

// The only state kept between calls is the raw LZMA2 setting; positions, block records and the
// scratch arena belong to a single decode. The handle itself sits in the caller's arena, which is
// why morvek_xz_decoder_free has nothing to do.
struct morvek_xz_decoder_t {
  morvek_arena_t *arena;
  int raw_enabled;
  uint32_t raw_dict_size;
};

// ---- CRC-64 ------------------------------------------------------------------

namespace {

constexpr uint64_t kCrc64Reflected = 0xC96C5795D7870F42ull;
uint64_t s_crc64[8][256];
morvek_once_t s_crc64_once = MORVEK_ONCE_INIT;

// Entry [t][i] is the CRC state of byte i followed by t zero bytes. Table 0 must be complete
// before the second loop starts, because each higher entry is the one below it pushed through
// table 0 once more.
void build_crc64() {
  for (uint32_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ kCrc64Reflected : c >> 1;
    s_crc64[0][i] = c;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int t = 1; t < 8; t++) s_crc64[t][i] = (s_crc64[t - 1][i] >> 8) ^ s_crc64[0][s_crc64[t - 1][i] & 0xFF];
}

}  // namespace

uint64_t morvek_crc64_xz(uint64_t crc, const void *data, size_t len) {
  morvek_thread_once(&s_crc64_once, build_crc64);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // Inverting on entry and again on return lets calls chain: start with 0, then pass each result
  // as crc for the next piece. Null data gives crc back as it came, before p is read.
  uint64_t c = ~crc;
  if (!p) return crc;
  while (len >= 8) {
    uint64_t v;
    memcpy(&v, p, 8);
    c ^= v;  // little-endian host
    // The lowest byte of c came first in memory and still has seven bytes to pass through, so it
    // uses table 7; the top byte uses table 0. Changing the pairing of shift and table changes the
    // CRC.
    c = s_crc64[7][c & 0xFF] ^ s_crc64[6][(c >> 8) & 0xFF] ^ s_crc64[5][(c >> 16) & 0xFF] ^
        s_crc64[4][(c >> 24) & 0xFF] ^ s_crc64[3][(c >> 32) & 0xFF] ^ s_crc64[2][(c >> 40) & 0xFF] ^
        s_crc64[1][(c >> 48) & 0xFF] ^ s_crc64[0][c >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) c = s_crc64[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

// ---- Decoder handle ----------------------------------------------------------

int morvek_xz_decoder_new(morvek_arena_t *arena, morvek_xz_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_xz_decoder_t *>(morvek_arena_calloc(arena, sizeof(morvek_xz_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena;
  *decoder = d;
  return 0;
}

void morvek_xz_decoder_reset(morvek_xz_decoder_t *decoder) {
  if (!decoder) return;
  // Reset also switches raw mode off, so a caller who still wants it must call
  // morvek_xz_decoder_set_lzma2_raw again.
  decoder->raw_enabled = 0;
  decoder->raw_dict_size = 0;
}

void morvek_xz_decoder_free(morvek_xz_decoder_t *) {}

int morvek_xz_decoder_set_lzma2_raw(morvek_xz_decoder_t *decoder, uint8_t dict_byte) {
  if (!decoder) return MORVEK_CODEC_EINVAL;
  // Tested before either field is written, so a refused byte leaves an earlier setting as it was.
  if (dict_byte > 40) return MORVEK_ERR_LZMA_PROPS;
  decoder->raw_enabled = 1;
  decoder->raw_dict_size = static_cast<uint32_t>(morvek_lzma2_dict_size(dict_byte));
  return 0;
}

// ---- Stream parsing ------------------------------------------------------------

namespace {

const uint8_t kMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

enum { CHECK_NONE = 0, CHECK_CRC32 = 1, CHECK_CRC64 = 4, CHECK_SHA256 = 10 };

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Check size of a supported check type, or -1.
int check_size(unsigned type) {
  // This list decides which streams are accepted at all: decode_stream refuses a type that gives
  // -1. A type added here needs its own case in check_matches too, or each of its blocks fails
  // there.
  switch (type) {
    case CHECK_NONE: return 0;
    case CHECK_CRC32: return 4;
    case CHECK_CRC64: return 8;
    case CHECK_SHA256: return 32;
    default: return -1;
  }
}

// An XZ multibyte integer from p[*i .. end): at most 9 bytes, no needless
// trailing zero byte. False when malformed or cut.
bool read_varint(const uint8_t *p, uint64_t end, uint64_t *i, uint64_t *value) {
  // Seven bits per byte, lowest group first, with the top bit meaning that more follow. AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300. On failure *value is untouched, but *i may already
  // have moved, so callers must give up on the position.
  uint64_t v = 0;
  for (int k = 0; k < 9; k++) {
    if (*i >= end) return false;
    uint8_t b = p[(*i)++];
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
    if (!(b & 0x80)) {
      if (b == 0 && k > 0) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

bool all_zero(const uint8_t *p, uint64_t n) {
  for (uint64_t k = 0; k < n; k++)
    if (p[k]) return false;
  return true;
}

bool check_matches(unsigned type, const uint8_t *data, uint64_t len, const uint8_t *stored) {
  switch (type) {
    case CHECK_NONE: return true;
    case CHECK_CRC32: return morvek_crc32(0xFFFFFFFFu, data, len) == le32(stored);
    case CHECK_CRC64: {
      uint64_t c = morvek_crc64_xz(0, data, len);
      uint64_t s = static_cast<uint64_t>(le32(stored)) | static_cast<uint64_t>(le32(stored + 4)) << 32;
      return c == s;
    }
    case CHECK_SHA256: {
      morvek_sha256_ctx_t ctx;
      uint8_t digest[32];
      morvek_sha256_init(&ctx);
      // The context takes size_t lengths; feed large outputs in pieces.
      const uint64_t step = 1u << 30;
      // With len 0 the loop does not run and the digest is that of empty input, which is still
      // compared with the stored one.
      for (uint64_t off = 0; off < len; off += step)
        morvek_sha256_update(&ctx, data + off, static_cast<size_t>(len - off < step ? len - off : step));
      morvek_sha256_final(&ctx, digest);
      return memcmp(digest, stored, 32) == 0;
    }
    default: return false;
  }
}

struct block_record {
  uint64_t unpadded;
  uint64_t uncompressed;
};

// A growable list of block records in a scratch arena.
struct record_list {
  morvek_arena_t *arena;
  block_record *items = nullptr;
  uint64_t count = 0;
  uint64_t cap = 0;
  int push(block_record r) {
    // Capacity goes 64, 128, 256 and so on. The old array is not freed but stays in the arena
    // until its reset, and items moves on growth, so a pointer into it must not be held across a
    // push.
    if (count == cap) {
      uint64_t ncap = cap ? cap * 2 : 64;
      auto *n = static_cast<block_record *>(morvek_arena_alloc(arena, ncap * sizeof(block_record)));
      if (!n) return MORVEK_CODEC_ENOMEM;
      if (count) memcpy(n, items, count * sizeof(block_record));
      items = n;
      cap = ncap;
    }
    items[count++] = r;
    return 0;
  }
};

// Decodes one block starting at in[*ip] into out[*pos ..). Appends its record.
int decode_block(const uint8_t *in, uint64_t in_len, uint64_t *ip, unsigned check, uint8_t *out, uint64_t out_cap,
                 uint64_t *pos, record_list *records) {
  const uint64_t start = *ip;
  // The caller has checked that this byte exists and is not 0, so the header is at least 8 bytes.
  // The size covers this byte and the closing CRC: a value of 2 means (2 + 1) * 4 = 12 bytes.
  uint64_t header_size = (static_cast<uint64_t>(in[start]) + 1) * 4;
  if (in_len - start < header_size) return MORVEK_ERR_XZ_DATA;
  const uint8_t *h = in + start;
  if (morvek_crc32(0xFFFFFFFFu, h, header_size - 4) != le32(h + header_size - 4)) return MORVEK_ERR_XZ_CRC;
  uint8_t flags = h[1];
  if (flags & 0x3C) return MORVEK_ERR_XZ_DATA;       // reserved bits
  if ((flags & 0x03) != 0) return MORVEK_ERR_XZ_DATA;  // more than one filter
  uint64_t i = 2, hend = header_size - 4;
  // UINT64_MAX marks a size the header leaves out. It cannot clash with a real one, since
  // read_varint yields at most 9 * 7 = 63 bits.
  uint64_t declared_packed = UINT64_MAX, declared_unpacked = UINT64_MAX;
  if ((flags & 0x40) && (!read_varint(h, hend, &i, &declared_packed) || declared_packed == 0))
    return MORVEK_ERR_XZ_DATA;
  if ((flags & 0x80) && !read_varint(h, hend, &i, &declared_unpacked)) return MORVEK_ERR_XZ_DATA;
  uint64_t filter_id = 0, props_size = 0;
  if (!read_varint(h, hend, &i, &filter_id) || !read_varint(h, hend, &i, &props_size)) return MORVEK_ERR_XZ_DATA;
  // Only a single LZMA2 filter with one property byte is accepted. The test of i against hend
  // keeps the read of that byte out of the header's CRC field.
  if (filter_id != 0x21 || props_size != 1 || i >= hend) return MORVEK_ERR_XZ_DATA;
  uint8_t dict_byte = h[i++];
  if (dict_byte & 0xC0) return MORVEK_ERR_XZ_DATA;
  uint64_t dict = morvek_lzma2_dict_size(dict_byte);
  if (dict == 0 || dict > MORVEK_LZMA_DICT_MAX) return MORVEK_ERR_LZMA_PROPS;
  if (!all_zero(h + i, hend - i)) return MORVEK_ERR_XZ_DATA;

  uint64_t data_start = start + header_size;
  uint64_t data_len = in_len - data_start;
  if (declared_packed != UINT64_MAX) {
    if (declared_packed > data_len) return MORVEK_ERR_XZ_DATA;
    data_len = declared_packed;
  }
  // A declared size smaller than the free output becomes the decoder's limit, so a block cannot
  // write past what its header promises.
  uint64_t room = out_cap - *pos;
  if (declared_unpacked != UINT64_MAX && declared_unpacked < room) room = declared_unpacked;
  uint64_t produced = 0, used = 0;
  int rc = morvek_lzma2_decode(in + data_start, data_len, static_cast<uint32_t>(dict), out + *pos, room, &produced,
                               &used);
  // Running out of room has two meanings. With 1000 bytes free and 100 declared, the block itself
  // is wrong and a larger buffer would not help; with no smaller declared size,
  // MORVEK_CODEC_ENOBUFS goes back so the caller can retry with more space.
  if (rc == MORVEK_CODEC_ENOBUFS && room < out_cap - *pos) return MORVEK_ERR_XZ_DATA;  // past the declared size
  if (rc) return rc;
  if (declared_packed != UINT64_MAX && used != declared_packed) return MORVEK_ERR_XZ_DATA;
  if (declared_unpacked != UINT64_MAX && produced != declared_unpacked) return MORVEK_ERR_XZ_DATA;

  uint64_t j = data_start + used;
  // The header is a multiple of four bytes long, so the padding depends on the compressed length
  // alone: 13 bytes used need 3 zeros, 16 need none.
  uint64_t pad = (4 - (used & 3)) & 3;
  // Cannot be -1 here, since decode_stream has already refused such types; the casts to uint64_t
  // below rely on that.
  int csize = check_size(check);
  if (in_len - j < pad + static_cast<uint64_t>(csize)) return MORVEK_ERR_XZ_DATA;
  if (!all_zero(in + j, pad)) return MORVEK_ERR_XZ_DATA;
  j += pad;
  if (!check_matches(check, out + *pos, produced, in + j)) return MORVEK_ERR_XZ_CRC;
  j += static_cast<uint64_t>(csize);
  // The recorded size leaves the padding out, as the index does: a 12-byte header, 13 data bytes
  // and a CRC-32 give 29, though the block takes up 32. Both positions move only after the push
  // succeeds.
  int prc = records->push({header_size + used + static_cast<uint64_t>(csize), produced});
  if (prc) return prc;
  *pos += produced;
  *ip = j;
  return 0;
}

// The index at in[*ip] (its indicator byte 0x00 already seen there) must list
// exactly the decoded blocks. Leaves *ip after it; *index_size its length.
int check_index(const uint8_t *in, uint64_t in_len, uint64_t *ip, const record_list &records, uint64_t *index_size) {
  const uint64_t start = *ip;
  uint64_t i = start + 1;
  uint64_t count = 0;
  if (!read_varint(in, in_len, &i, &count)) return MORVEK_ERR_XZ_DATA;
  // Must come before the loop, because it is what keeps records.items[k] within the stored
  // records.
  if (count != records.count) return MORVEK_ERR_XZ_DATA;
  for (uint64_t k = 0; k < count; k++) {
    uint64_t unpadded = 0, uncompressed = 0;
    if (!read_varint(in, in_len, &i, &unpadded) || !read_varint(in, in_len, &i, &uncompressed))
      return MORVEK_ERR_XZ_DATA;
    if (unpadded != records.items[k].unpadded || uncompressed != records.items[k].uncompressed)
      return MORVEK_ERR_XZ_DATA;
  }
  // Counted from the indicator byte. If the indicator and the numbers take 5 bytes, 3 zeros
  // follow, and with the 4-byte CRC *index_size becomes 12.
  uint64_t pad = (4 - ((i - start) & 3)) & 3;
  if (in_len - i < pad + 4) return MORVEK_ERR_XZ_DATA;
  if (!all_zero(in + i, pad)) return MORVEK_ERR_XZ_DATA;
  i += pad;
  if (morvek_crc32(0xFFFFFFFFu, in + start, i - start) != le32(in + i)) return MORVEK_ERR_XZ_CRC;
  i += 4;
  *index_size = i - start;
  *ip = i;
  return 0;
}

// One stream at in[*ip]: header, blocks, index, footer.
int decode_stream(morvek_arena_t *scratch, const uint8_t *in, uint64_t in_len, uint64_t *ip, uint8_t *out,
                  uint64_t out_cap, uint64_t *pos) {
  uint64_t s = *ip;
  if (in_len - s < 12) return MORVEK_ERR_XZ_DATA;
  const uint8_t *h = in + s;
  if (memcmp(h, kMagic, 6) != 0) return MORVEK_ERR_XZ_FORMAT;
  if (h[6] != 0 || (h[7] & 0xF0)) return MORVEK_ERR_XZ_DATA;
  if (morvek_crc32(0xFFFFFFFFu, h + 6, 2) != le32(h + 8)) return MORVEK_ERR_XZ_CRC;
  unsigned check = h[7] & 0x0F;
  if (check_size(check) < 0) return MORVEK_ERR_XZ_DATA;
  // Blocks start right after the 12-byte stream header. The local i carries the position, and *ip
  // changes only once the footer has passed.
  uint64_t i = s + 12;
  record_list records{scratch};
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (i >= in_len) return MORVEK_ERR_XZ_DATA;
    // One byte tells the two apart: a block header starts with its size byte, which is never 0,
    // and the index starts with 0.
    if (in[i] == 0x00) break;  // the index
    int rc = decode_block(in, in_len, &i, check, out, out_cap, pos, &records);
    if (rc) return rc;
  }
  uint64_t index_size = 0;
  int rc = check_index(in, in_len, &i, records, &index_size);
  if (rc) return rc;
  if (in_len - i < 12) return MORVEK_ERR_XZ_DATA;
  const uint8_t *f = in + i;
  if (f[10] != 'Y' || f[11] != 'Z') return MORVEK_ERR_XZ_DATA;
  if (morvek_crc32(0xFFFFFFFFu, f + 4, 6) != le32(f)) return MORVEK_ERR_XZ_CRC;
  // The footer holds the index length in four-byte units less one, so an index of 12 bytes is
  // stored as 2. The footer must also repeat the two flag bytes of the stream header.
  if ((static_cast<uint64_t>(le32(f + 4)) + 1) * 4 != index_size) return MORVEK_ERR_XZ_DATA;
  if (f[8] != h[6] || f[9] != h[7]) return MORVEK_ERR_XZ_DATA;
  *ip = i + 12;
  return 0;
}

// What the indexes of a whole input claim to hold, read from the end
// backwards; false when they cannot be read.
bool claimed_size(const uint8_t *in, uint64_t in_len, uint64_t *total) {
  // Walks from the last footer to the first header without decoding data or checking CRCs. The
  // total is therefore only a claim, used to choose a buffer size and to refuse early;
  // morvek_xz_decode does the real checking.
  uint64_t end = in_len;
  uint64_t sum = 0;
  for (int streams = 0; end > 0; streams++) {
    if (streams > 100000) return false;
    uint64_t zeros = 0;
    while (end > 0 && in[end - 1] == 0) {
      end--;
      zeros++;
    }
    if (end == 0) return streams > 0;
    // A stream needs at least a 12-byte header and a 12-byte footer. This also keeps the
    // subtraction of 24 below from wrapping.
    if (end < 24) return false;
    const uint8_t *f = in + end - 12;
    if (f[10] != 'Y' || f[11] != 'Z') return false;
    uint64_t index_size = (static_cast<uint64_t>(le32(f + 4)) + 1) * 4;
    if (index_size > end - 24) return false;
    uint64_t i = end - 12 - index_size;
    // Stops short of the index's CRC, so a cut or false count runs into the limit instead of
    // reading the CRC as numbers.
    uint64_t index_end = end - 12 - 4;
    if (in[i] != 0) return false;
    i++;
    uint64_t count = 0, blocks = 0;
    if (!read_varint(in, index_end, &i, &count)) return false;
    for (uint64_t k = 0; k < count; k++) {
      uint64_t unpadded = 0, uncompressed = 0;
      if (!read_varint(in, index_end, &i, &unpadded) || !read_varint(in, index_end, &i, &uncompressed)) return false;
      // Blocks lie in the file with their padding, so 29 counts as 32 here. The tests after it
      // catch sums that wrap around.
      uint64_t padded = (unpadded + 3) & ~static_cast<uint64_t>(3);
      if (padded < unpadded || blocks + padded < blocks || sum + uncompressed < sum) return false;
      blocks += padded;
      sum += uncompressed;
    }
    // For one block of 32 bytes and an index of 12 this is 12 + 32 + 12 + 12 = 68, which puts the
    // end of the previous stream 68 bytes further back.
    uint64_t stream = 12 + blocks + index_size + 12;
    if (stream < blocks || stream > end) return false;
    end -= stream;
  }
  *total = sum;
  return true;
}

}  // namespace

int morvek_xz_decode(morvek_xz_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                     uint64_t out_cap, uint64_t *out_len) {
  if (!decoder || !in || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  if (in_len <= 5) return MORVEK_ERR_XZ_DATA;
  if (memcmp(in, kMagic, 6) != 0) return MORVEK_ERR_XZ_FORMAT;
  // Raw mode is used only when the bytes after the magic do not form a valid stream header; a
  // proper .xz stream still takes the normal path. All of in[7] goes to check_size, so set high
  // bits, as in 0x14, also count as not valid.
  if (decoder->raw_enabled && in_len >= 12 &&
      (in[6] != 0 || check_size(in[7]) < 0 || morvek_crc32(0xFFFFFFFFu, in + 6, 2) != le32(in + 8))) {
    return morvek_lzma2_decode(in + 6, in_len - 6, decoder->raw_dict_size, out, out_cap, out_len, nullptr);
  }
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return MORVEK_CODEC_ENOMEM;
  uint64_t ip = 0, pos = 0;
  for (;;) {
    int rc = decode_stream(scratch.get(), in, in_len, &ip, out, out_cap, &pos);
    if (rc) return rc;
    // Drops the block records of the finished stream. The list was local to decode_stream, so
    // nothing still points into the arena.
    morvek_arena_reset(scratch.get());
    // Stream padding: zero bytes in fours, then the end or another stream.
    uint64_t zeros = 0;
    while (ip + zeros < in_len && in[ip + zeros] == 0) zeros++;
    if (zeros & 3) return MORVEK_ERR_XZ_DATA;
    ip += zeros;
    if (ip == in_len) break;
    // Reported as bad data and not as a wrong format, since the input has already begun with a
    // good stream.
    if (in_len - ip < 6 || memcmp(in + ip, kMagic, 6) != 0) return MORVEK_ERR_XZ_DATA;
  }
  *out_len = pos;
  return 0;
}

namespace {

struct xz_ctx {
  const uint8_t *in;
  uint64_t in_len;
  morvek_xz_decoder_t dec;
};

// Can be run again with a larger buffer: each try decodes from the first byte and leaves the input
// fields alone.
int xz_try(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<xz_ctx *>(context);
  return morvek_xz_decode(&c->dec, c->in, c->in_len, out, cap, out_len);
}

}  // namespace

int morvek_xz_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  // The handle is built in place with raw mode off, so the one-shot calls accept only real .xz
  // streams.
  xz_ctx c{in, in_len, {arena, 0, 0}};
  uint64_t claim = 0;
  uint64_t first;
  if (claimed_size(in, in_len, &claim)) {
    first = morvek_oneshot_trust(claim, in_len);
    // Refuses on the claim alone, before any decoding. A max_out of 0 means no limit.
    if (max_out && claim > max_out) return MORVEK_ERR_CODEC_LIMIT;
  } else {
    // Without a readable index the first size is a guess of ten times the input, held at the
    // maximum when the product would overflow and raised to 1024 for small inputs: 50 bytes give
    // 500, so 1024.
    first = in_len > UINT64_MAX / 10 ? UINT64_MAX : in_len * 10;
    if (first < 1024) first = 1024;
  }
  return morvek_oneshot_grow(xz_try, &c, first, max_out, arena, out, out_len);
}

int morvek_xz_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len) {
  return morvek_xz_uncompress_capped(in, in_len, arena, out, out_len, 0);
}
