// zlib container: header checks, Adler-32 trailer, and the DEFLATE codec in
// between. Never accepts a stream whose check value does not match.
#include "compress/zlib.h"

#include <stdlib.h>
#include <string.h>

#include "compress/inflate_buf.h"
#include "runtime/crypto/checksum.h"

struct morvek_zlib_stream_t {
  morvek_arena_t *arena;
  morvek_inflate_state_t *state;
};

namespace {

uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// 0 when the two header bytes are acceptable, else a zlib code.
int check_header(const uint8_t *in, uint64_t in_len) {
  if (in_len < 2) return MORVEK_ERR_ZLIB_TRUNCATED;
  uint8_t cmf = in[0], flg = in[1];
  // A first byte of 0x80 or more asks for a window above 32 KiB, and the low four bits must name
  // DEFLATE. The two bytes as one big-endian number must divide by 31: 78 9C is 30876 = 31 * 996.
  if (cmf >= 0x80 || (cmf & 15) != 8 || ((uint32_t(cmf) << 8) | flg) % 31 != 0) return MORVEK_ERR_ZLIB_HEADER;
  if (flg & 0x20) return in_len >= 6 ? MORVEK_ERR_ZLIB_DICT : MORVEK_ERR_ZLIB_TRUNCATED;
  return 0;
}

}  // namespace

int morvek_zlib_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                  uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (int rc = check_header(in, in_len)) return rc;
  if (in_len < 6) return MORVEK_ERR_ZLIB_TRUNCATED;
  // Header and trailer alone, with no DEFLATE data between them. The Adler-32 of no bytes is 1, so
  // only that trailer is accepted.
  if (in_len == 6) {
    if (be32(in + 2) != 1) return MORVEK_ERR_ZLIB_ADLER;
    *out = nullptr;
    *out_len = 0;
    return 0;
  }
  uint8_t *data = nullptr;
  uint64_t len = 0, consumed = 0;
  int rc = morvek_inflate_capped(in + 2, in_len - 6, arena, &data, &len, &consumed, max_out);
  // Memory and limit errors keep their own codes, because they say nothing about whether the data
  // is bad; the other failures become one inflate code.
  if (rc == MORVEK_CODEC_ENOMEM || rc == MORVEK_ERR_CODEC_LIMIT) return rc;
  if (rc) return MORVEK_ERR_ZLIB_INFLATE;
  uint32_t want = morvek_adler32(1, data, len);
  // The check value sits right after the DEFLATE data; a few writers pad, so
  // look back up to four bytes, never into the header.
  uint64_t at = 2 + consumed;
  // Nearest position first. With 10 bytes consumed, offsets 12, 11, 10, 9 and 8 are tried; with 1
  // consumed, only 3 and 2, as the next would reach into the header.
  for (int back = 0; back <= 4; back++) {
    if (at < 2 + uint64_t(back)) break;
    uint64_t off = at - back;
    if (off + 4 > in_len) continue;
    if (be32(in + off) == want) {
      *out = data;
      *out_len = len;
      return 0;
    }
  }
  return MORVEK_ERR_ZLIB_ADLER;
}

int morvek_zlib_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len) {
  return morvek_zlib_uncompress_capped(in, in_len, arena, out, out_len, 0);
}

int morvek_zlib_compress_level(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                               uint64_t *out_len, int level) {
  if (!arena || !out || !out_len || (!in && in_len)) return MORVEK_CODEC_EINVAL;
  static const uint8_t s_empty = 0;
  // Gives the compressor and the checksum a real pointer even when there is no input; in_len is 0
  // here, so the byte is not part of the data.
  if (!in) in = &s_empty;
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  int rc = morvek_deflate_compress(in, in_len, arena, &z, &zlen, level);
  if (rc) return rc;
  // Six extra bytes: two for the header and four for the trailer.
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, zlen + 6));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  buf[0] = 0x78;
  buf[1] = 0x9C;
  memcpy(buf + 2, z, zlen);
  uint32_t a = morvek_adler32(1, in, in_len);
  // Highest byte first, matching be32: the shifts are 24, 16, 8 and 0.
  for (int i = 0; i < 4; i++) buf[2 + zlen + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  *out = buf;
  *out_len = zlen + 6;
  return 0;
}

int morvek_zlib_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len) {
  return morvek_zlib_compress_level(in, in_len, arena, out, out_len, 6);
}

int morvek_zlib_stream_new(morvek_arena_t *arena, morvek_zlib_stream_t **handle) {
  if (!arena || !handle) return MORVEK_CODEC_EINVAL;
  auto *h = static_cast<morvek_zlib_stream_t *>(morvek_arena_alloc(arena, sizeof(morvek_zlib_stream_t)));
  if (!h) return MORVEK_CODEC_ENOMEM;
  h->arena = arena;
  // The caller's handle is set only after this succeeds, so a failure leaves *handle unchanged.
  if (int rc = morvek_inflate_new(arena, &h->state)) return rc;
  *handle = h;
  return 0;
}

void morvek_zlib_stream_reset(morvek_zlib_stream_t *handle) {
  if (handle) morvek_inflate_reset(handle->state);
}

void morvek_zlib_stream_free(morvek_zlib_stream_t *) {}

int morvek_zlib_stream_decode(morvek_zlib_stream_t *h, const uint8_t *in, uint64_t in_len, uint8_t *out,
                              uint64_t out_cap, uint64_t *out_len) {
  if (!h || !in || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (int rc = check_header(in, in_len)) return rc;
  if (in_len < 6) return MORVEK_ERR_ZLIB_TRUNCATED;
  // Each call decodes a whole stream from its start, so whatever an earlier or failed call left in
  // the state has to go first.
  morvek_inflate_reset(h->state);
  // The decoder is not given the last four bytes. pos starts at 2 to step over the header, and
  // comes back as the place where the DEFLATE data ended.
  const uint64_t span = in_len - 4;
  uint64_t pos = 2, produced = 0;
  int rc = morvek_inflate_run(h->state, in, span, out, out_cap, &produced, &pos);
  if (rc) return rc;
  // Keeps the four-byte read below inside the input. Unlike the one-shot call, this one looks for
  // the check value at pos only.
  if (pos > span) return MORVEK_ERR_ZLIB_INFLATE;
  if (be32(in + pos) != morvek_adler32(1, out, produced)) return MORVEK_ERR_ZLIB_ADLER;
  *out_len = produced;
  return 0;
}
