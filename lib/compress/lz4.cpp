// LZ4 frame and block decoding and store-only frame writing. The block
// decoder copies in wide steps only where both buffers have room for them.
#include "compress/lz4.h"

#include <string.h>

#include "compress/oneshot.h"

// Walks a buffer of concatenated frames into one run of output, and wraps raw bytes into a single
// frame of stored blocks. decode_all steps from frame to frame, decode_frame from block to block,
// and decode_block expands one compressed block. A null output pointer turns the frame walk into a
// measuring pass; morvek_lz4_uncompress_capped runs it first to choose a starting size, then hands
// the decoding pass to morvek_oneshot_grow. The decoder object keeps no stream state, so a decode
// depends on its arguments alone.
struct morvek_lz4_decoder_t {
  morvek_arena_t *arena;
};

namespace {

constexpr uint32_t kMagic = 0x184D2204u;
// Marks an absent content size; zero cannot, since a frame may declare that it holds nothing.
constexpr uint64_t kNoSize = UINT64_MAX;

// Built byte by byte, so the input needs no alignment and the host's byte order does not matter.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Sixteen magics share this prefix; the mask drops the low four bits that tell them apart.
bool is_skippable(uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

// Decodes one block into out[pos .. cap); out[0 .. pos) and, before it, dict
// are what matches may reach. Advances *pos.
int decode_block(const uint8_t *ip, uint64_t in_len, const uint8_t *dict, uint64_t dict_len, uint8_t *out,
                 uint64_t cap, uint64_t *pos_io) {
  const uint8_t *const ie = ip + in_len;
  uint8_t *op = out + *pos_io;
  uint8_t *const oe = out + cap;
  unsigned seqs = 0;
  for (;;) {
    // Polls for an interrupt once every 1024 sequences, to keep the check out of the cost of each
    // one.
    if ((++seqs & 1023) == 0 && morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (ip >= ie) return MORVEK_ERR_LZ4_DATA;
    const unsigned token = *ip++;
    // High nibble: literal count; low nibble: match length less 4. Token 0x52 means 5 literals,
    // then a match of 6 bytes.
    uint64_t lit = token >> 4;
    // Short literal runs with room on both sides: one 16-byte copy.
    if (lit < 15 && ie - ip >= 16 && oe - op >= 16) {
      // Copies 16 bytes whatever the count, but op moves by lit only. The surplus is overwritten
      // later or lies past the reported length, so bytes of out beyond the result may change.
      memcpy(op, ip, 16);
    } else {
      // 15 means more length bytes follow, and a byte below 255 ends them: 255 then 10 gives 15 +
      // 255 + 10 = 280.
      if (lit == 15) {
        unsigned b;
        do {
          if (ip >= ie) return MORVEK_ERR_LZ4_DATA;
          b = *ip++;
          lit += b;
        } while (b == 255);
      }
      if (static_cast<uint64_t>(ie - ip) < lit) return MORVEK_ERR_LZ4_DATA;
      if (static_cast<uint64_t>(oe - op) < lit) return MORVEK_CODEC_ENOBUFS;
      memcpy(op, ip, lit);
    }
    if (static_cast<uint64_t>(ie - ip) < lit) return MORVEK_ERR_LZ4_DATA;
    if (static_cast<uint64_t>(oe - op) < lit) return MORVEK_CODEC_ENOBUFS;
    ip += lit;
    op += lit;
    if (ip == ie) break;  // the last sequence holds literals only
    if (ie - ip < 2) return MORVEK_ERR_LZ4_DATA;
    const uint64_t offset = static_cast<uint64_t>(ip[0]) | static_cast<uint64_t>(ip[1]) << 8;
    ip += 2;
    // Counted from out, not from the starting position, so matches can reach output that was there
    // before this call.
    const uint64_t produced = static_cast<uint64_t>(op - out);
    if (offset == 0 || offset > produced + dict_len) return MORVEK_ERR_LZ4_OFFSET;
    uint64_t mlen = token & 15;
    if (mlen == 15) {
      unsigned b;
      do {
        if (ip >= ie) return MORVEK_ERR_LZ4_DATA;
        b = *ip++;
        mlen += b;
      } while (b == 255);
    }
    mlen += 4;
    // Must come before the copies below, which rely on mlen bytes being free at op.
    if (static_cast<uint64_t>(oe - op) < mlen) return MORVEK_CODEC_ENOBUFS;
    if (offset > produced) {
      // The first part lies in the dictionary.
      uint64_t back = offset - produced;
      // With produced 4, offset 10, a 20-byte dictionary and mlen 9, back is 6: the copy takes
      // dict[14 .. 20), and the 3 bytes left over come from the start of out, where op - offset
      // then points.
      const uint8_t *src = dict + dict_len - back;
      uint64_t n = back < mlen ? back : mlen;
      memcpy(op, src, n);
      op += n;
      mlen -= n;
      if (mlen == 0) continue;
    }
    const uint8_t *src = op - offset;
    // The last step can write up to 15 bytes past the match, hence the 16 spare bytes.
    if (offset >= 16 && oe - op >= static_cast<int64_t>(mlen + 16)) {
      // Wide steps never overlap at this distance; the tail past mlen is
      // rewritten by later output.
      uint8_t *d = op;
      const uint8_t *const stop = op + mlen;
      do {
        memcpy(d, src, 16);
        d += 16;
        src += 16;
      } while (d < stop);
      op += mlen;
    } else if (offset >= mlen) {
      // Source and target do not overlap here. Closer offsets repeat their own output, so the last
      // branch must go forward byte by byte: offset 3 after "abc" with mlen 8 gives "abcabcab".
      memcpy(op, src, mlen);
      op += mlen;
    } else if (offset == 1) {
      memset(op, *src, mlen);
      op += mlen;
    } else {
      while (mlen--) *op++ = *src++;
    }
  }
  *pos_io = static_cast<uint64_t>(op - out);
  return 0;
}

struct frame_info {
  uint8_t flg;
  uint64_t content_size;  // kNoSize when absent
  uint64_t block_max;
  uint64_t header_len;  // from the magic to the header checksum, inclusive
};

// Fills f only on success. The caller has already matched the magic, so it is not tested again
// here.
int read_frame_header(const uint8_t *p, uint64_t avail, frame_info *f) {
  if (avail <= 6) return MORVEK_ERR_LZ4_DATA;
  uint8_t flg = p[4], bd = p[5];
  if ((flg >> 6) != 1 || (bd & 0x8F) || (flg & 0x02)) return MORVEK_ERR_LZ4_FLAGS;
  if (!(flg & 0x20)) return MORVEK_ERR_LZ4_FLAGS;  // linked blocks
  if (flg & 0x01) return MORVEK_ERR_LZ4_FLAGS;     // a dictionary we do not have
  // Index of the header checksum byte; the optional 8-byte content size moves it from 6 to 14.
  uint64_t n = 6;
  uint64_t cs = kNoSize;
  if (flg & 0x08) {
    if (avail <= 14) return MORVEK_ERR_LZ4_DATA;
    cs = 0;
    for (int k = 0; k < 8; k++) cs |= static_cast<uint64_t>(p[6 + k]) << (8 * k);
    n = 14;
  }
  if (avail <= n) return MORVEK_ERR_LZ4_DATA;
  // The checksum is the second-lowest byte of the hash over the descriptor, leaving out the magic.
  uint8_t hc = static_cast<uint8_t>(morvek_xxh32(p + 4, static_cast<size_t>(n - 4)) >> 8);
  if (hc != p[n]) return MORVEK_ERR_LZ4_CHECKSUM;
  unsigned bsid = (bd >> 4) & 7;
  f->flg = flg;
  f->content_size = cs;
  // Code 4 gives 1 << 16 (64 KiB) and code 7 gives 1 << 22 (4 MiB); codes below 4 count as 4 MiB.
  // The measuring pass adds this for each compressed block.
  f->block_max = bsid >= 4 ? 1ull << (8 + 2 * bsid) : 4u << 20;
  f->header_len = n + 1;
  return 0;
}

// One frame at in[*ip]; with out NULL it only measures (an upper bound).
int decode_frame(const uint8_t *in, uint64_t in_len, uint64_t *ip, uint8_t *out, uint64_t cap, uint64_t *pos) {
  frame_info f;
  int rc = read_frame_header(in + *ip, in_len - *ip, &f);
  if (rc) return rc;
  uint64_t i = *ip + f.header_len;
  // Earlier frames may already have filled out, so the size and checksum tests cover only what
  // follows this point.
  const uint64_t start = *pos;
  uint64_t p = start;
  uint64_t bound = 0;
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    // The subtraction cannot wrap: i passes only bytes already checked to be present.
    if (in_len - i < 4) return MORVEK_ERR_LZ4_DATA;
    uint32_t word = le32(in + i);
    i += 4;
    // A zero word ends the blocks; otherwise the top bit marks a stored block and the other 31
    // bits give its size in the input.
    if (word == 0) break;
    uint64_t size = word & 0x7FFFFFFFu;
    if (in_len - i < size) return MORVEK_ERR_LZ4_DATA;
    const bool stored = word & 0x80000000u;
    if (!out) {
      bound += stored ? size : f.block_max;
    } else if (stored) {
      if (cap - p < size) return MORVEK_CODEC_ENOBUFS;
      memcpy(out + p, in + i, size);
      p += size;
    } else {
      // Independent blocks: nothing before the block is reachable.
      uint64_t got = 0;
      rc = decode_block(in + i, size, nullptr, 0, out + p, cap - p, &got);
      if (rc) return rc;
      p += got;
    }
    // Stops at the first block that passes the declared size instead of decoding the rest of the
    // frame.
    if (out && f.content_size != kNoSize && p - start > f.content_size) return MORVEK_ERR_LZ4_SIZE;
    i += size;
    if (f.flg & 0x10) {
      if (in_len - i < 4) return MORVEK_ERR_LZ4_DATA;
      // The block checksum covers the bytes as they stand in the input, while the content checksum
      // further down covers the decoded output. Measuring has no output and skips both.
      if (out && morvek_xxh32(in + i - size, static_cast<size_t>(size)) != le32(in + i))
        return MORVEK_ERR_LZ4_CHECKSUM;
      i += 4;
    }
  }
  if (f.flg & 0x04) {
    if (in_len - i < 4) return MORVEK_ERR_LZ4_DATA;
    if (out && morvek_xxh32(out + start, static_cast<size_t>(p - start)) != le32(in + i))
      return MORVEK_ERR_LZ4_CHECKSUM;
    i += 4;
  }
  if (!out) {
    p = start + (f.content_size != kNoSize ? f.content_size : bound);
  } else if (f.content_size != kNoSize && p - start != f.content_size) {
    return MORVEK_ERR_LZ4_SIZE;
  }
  *ip = i;
  *pos = p;
  return 0;
}

// Empty input succeeds with length 0. *out_len is written only when the whole input was consumed.
int decode_all(const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  uint64_t ip = 0, pos = 0;
  bool first = true;
  while (ip < in_len) {
    uint64_t left = in_len - ip;
    uint32_t magic = left >= 4 ? le32(in + ip) : 0;
    if (left >= 4 && is_skippable(magic)) {
      if (left < 8) return MORVEK_ERR_LZ4_DATA;
      uint64_t skip = le32(in + ip + 4);
      if (left - 8 < skip) return MORVEK_ERR_LZ4_DATA;
      ip += 8 + skip;
    } else if (left >= 4 && magic == kMagic) {
      int rc = decode_frame(in, in_len, &ip, out, cap, &pos);
      if (rc) return rc;
    } else {
      // Unknown bytes at the start mean another format; after a frame or skipped section they mean
      // damaged data.
      return first ? MORVEK_ERR_LZ4_FORMAT : MORVEK_ERR_LZ4_DATA;
    }
    first = false;
  }
  *out_len = pos;
  return 0;
}

struct oneshot_ctx {
  const uint8_t *in;
  uint64_t in_len;
};

// Each call decodes from the first input byte again, so it can be repeated with a different
// buffer.
int oneshot_try(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<oneshot_ctx *>(context);
  return decode_all(c->in, c->in_len, out, cap, out_len);
}

}  // namespace

int morvek_lz4_decoder_new(morvek_arena_t *arena, morvek_lz4_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_lz4_decoder_t *>(morvek_arena_alloc(arena, sizeof(morvek_lz4_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena;
  *decoder = d;
  return 0;
}

// Nothing to do in either: the object holds just the arena pointer, and its memory belongs to that
// arena.
void morvek_lz4_decoder_reset(morvek_lz4_decoder_t *) {}
void morvek_lz4_decoder_free(morvek_lz4_decoder_t *) {}

int morvek_lz4_decode(morvek_lz4_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                      uint64_t out_cap, uint64_t *out_len) {
  if (!decoder || (!in && in_len) || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  // Stands in for a null out of zero capacity, which decode_all would otherwise take as a request
  // to measure. With capacity 0 nothing is written to it.
  static uint8_t s_none;
  return decode_all(in, in_len, out ? out : &s_none, out_cap, out_len);
}

int morvek_lz4_decode_block(void *, const uint8_t *in, uint64_t in_len, const uint8_t *dict, uint64_t dict_len,
                            uint8_t *out, uint64_t out_cap, uint64_t *out_len) {
  if (!in || !out || !out_len || (dict_len && !dict)) return MORVEK_CODEC_EINVAL;
  // Match offsets are two bytes wide and reach back 65535 bytes at most.
  if (dict_len > 65536) return MORVEK_ERR_LZ4_DICT;
  uint64_t pos = 0;
  int rc = decode_block(in, in_len, dict, dict_len, out, out_cap, &pos);
  if (rc) return rc;
  *out_len = pos;
  return 0;
}

int morvek_lz4_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len, uint64_t max_out) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  static const uint8_t s_none = 0;
  if (!in) in = &s_none;
  uint64_t bound = 0, first;
  int rc = decode_all(in, in_len, nullptr, 0, &bound);
  // Other measuring errors are not returned here: the decoding pass meets the input again and
  // gives the result.
  if (rc == MORVEK_CODEC_EINTR) return rc;
  if (rc == 0) {
    first = morvek_oneshot_trust(bound, in_len);
  } else {
    // Guesses eight times the input, clamped against overflow, with a floor of 65536: 1000 bytes
    // give 8256, raised to 65536, and 10000 give 80256.
    first = in_len > (UINT64_MAX - 256) / 8 ? UINT64_MAX : in_len * 8 + 256;
    if (first < 65536) first = 65536;
  }
  oneshot_ctx c{in, in_len};
  return morvek_oneshot_grow(oneshot_try, &c, first, max_out, arena, out, out_len);
}

int morvek_lz4_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len) {
  return morvek_lz4_uncompress_capped(in, in_len, arena, out, out_len, 0);
}

int morvek_lz4_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                        uint64_t *out_len) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (in_len > 2147483647u) return MORVEK_CODEC_EINVAL;
  constexpr uint64_t kBlock = 4u << 20;
  uint64_t blocks = (in_len + kBlock - 1) / kBlock;
  // Header, data, one 4-byte word per block and the end mark. For 5000000 bytes that is 2 blocks
  // and 7 + 5000000 + 8 + 4 = 5000019; empty input takes 11.
  uint64_t size = 7 + in_len + 4 * blocks + 4;
  auto *o = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(size)));
  if (!o) return MORVEK_CODEC_ENOMEM;
  // Magic; FLG 0x60 (version 01, independent blocks); BD 0x70 (4 MiB blocks).
  o[0] = 0x04;
  o[1] = 0x22;
  o[2] = 0x4D;
  o[3] = 0x18;
  o[4] = 0x60;
  o[5] = 0x70;
  o[6] = static_cast<uint8_t>(morvek_xxh32(o + 4, 2) >> 8);
  uint64_t w = 7;
  for (uint64_t off = 0; off < in_len; off += kBlock) {
    uint64_t n = in_len - off < kBlock ? in_len - off : kBlock;
    // A block is at most 4 MiB, so its size never touches the top bit that marks it as stored.
    uint32_t word = static_cast<uint32_t>(n) | 0x80000000u;
    for (int k = 0; k < 4; k++) o[w++] = static_cast<uint8_t>(word >> (8 * k));
    memcpy(o + w, in + off, n);
    w += n;
  }
  // The zero word at which decode_frame leaves its block loop; no content checksum follows, as the
  // flags announce none.
  for (int k = 0; k < 4; k++) o[w++] = 0;
  *out = o;
  *out_len = w;
  return 0;
}

// Returns null for a code not listed, so the caller must test the result before using it as text.
const char *morvek_lz4_error_text(int code) {
  switch (code) {
    case MORVEK_ERR_LZ4_SIZE: return "content size mismatch";
    case MORVEK_ERR_LZ4_DICT: return "dictionary too large";
    case MORVEK_ERR_LZ4_CHECKSUM: return "LZ4 checksum mismatch";
    case MORVEK_ERR_LZ4_DATA: return "truncated or malformed stream";
    case MORVEK_ERR_LZ4_OFFSET: return "invalid LZ4 match offset";
    case MORVEK_ERR_LZ4_FORMAT: return "not in LZ4 format";
    case MORVEK_ERR_LZ4_FLAGS: return "invalid LZ4 frame flags";
    default: return nullptr;
  }
}
