// Zstandard raw/RLE frames: decoding with content size and checksum checks,
// and store-only writing. Every length read from a header is checked against
// the input before it is used.
#include "compress/zstd.h"

#include <string.h>

#include "compress/oneshot.h"
#include "compress/xxhash.h"

struct morvek_zstd_decoder_t {
  morvek_arena_t *arena;
  // Written only when a whole input decodes; a failed call leaves the earlier count. Skippable
  // frames are not counted.
  uint64_t frames;  // frames decoded by the last call
};

struct morvek_zstd_encoder_t {
  int level;
  uint64_t window;
  uint8_t *history;
  // Number of valid bytes at the start of history; it never passes window.
  uint64_t fill;
};

namespace {

constexpr uint32_t kMagic = 0xFD2FB528u;
// A content size of 0 is a real value for an empty frame, so a missing size needs a marker of its
// own.
constexpr uint64_t kNoSize = UINT64_MAX;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The low four bits are free, so sixteen magics from 0x184D2A50 to 0x184D2A5F match.
bool is_skippable(uint32_t magic) { return (magic & 0xFFFFFFF0u) == 0x184D2A50u; }

struct frame_header {
  uint64_t content_size;  // kNoSize when absent
  uint64_t block_max;
  bool checksum;
  uint64_t length;  // header bytes after the magic
};

// Frame header after the 4-byte magic at in[0 .. avail).
int read_header(const uint8_t *p, uint64_t avail, frame_header *h) {
  if (avail < 1) return MORVEK_ERR_ZSTD_DATA;
  uint8_t fhd = p[0];
  if (fhd & 0x08) return MORVEK_ERR_ZSTD_RESERVED;
  const unsigned fcs_flag = fhd >> 6;
  const bool single = fhd & 0x20;
  const unsigned did_flag = fhd & 3;
  static const uint8_t s_did_bytes[4] = {0, 1, 2, 4};
  static const uint8_t s_fcs_bytes[4] = {0, 2, 4, 8};
  // Flag 0 is the special case: it means one size byte in a single-segment frame and no size field
  // otherwise. A single-segment frame therefore has a size in every case, which the window rule
  // below depends on.
  uint64_t fcs_bytes = fcs_flag == 0 ? (single ? 1 : 0) : s_fcs_bytes[fcs_flag];
  uint64_t need = 1 + (single ? 0 : 1) + s_did_bytes[did_flag] + fcs_bytes;
  if (avail < need) return MORVEK_ERR_ZSTD_DATA;
  uint64_t i = 1;
  uint64_t window = 0;
  if (!single) {
    uint8_t wd = p[i++];
    // The upper five bits give a power of two from 1 KiB, the lower three add eighths of it. 0x38
    // gives 1 << 17 = 128 KiB with nothing added; 0x39 gives 128 + 16 = 144 KiB.
    uint64_t base = 1ull << (10 + (wd >> 3));
    window = base + (base / 8) * (wd & 7);
  }
  i += s_did_bytes[did_flag];
  uint64_t fcs = kNoSize;
  if (fcs_bytes) {
    fcs = 0;
    for (uint64_t k = 0; k < fcs_bytes; k++) fcs |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    // The two-byte form is stored less 256, so bytes 00 00 mean 256 and 01 00 mean 257.
    if (fcs_bytes == 2) fcs += 256;
    i += fcs_bytes;
  }
  // A single-segment frame has no window byte, and its content size takes that place. A frame of 5
  // bytes thus allows no block larger than 5.
  if (single) window = fcs;
  h->content_size = fcs;
  h->block_max = window < MORVEK_ZSTD_BLOCK_MAX ? window : MORVEK_ZSTD_BLOCK_MAX;
  h->checksum = fhd & 0x04;
  h->length = i;
  return 0;
}

// One frame at in[*ip] (magic included) into out[*pos ..). With out NULL the
// frame is only measured: *pos advances by what it would write.
int decode_frame(const uint8_t *in, uint64_t in_len, uint64_t *ip, uint8_t *out, uint64_t out_cap, uint64_t *pos) {
  // decode_all has made sure that the magic and at least one more byte are present, so in_len - i
  // cannot wrap here.
  uint64_t i = *ip + 4;
  frame_header h;
  int rc = read_header(in + i, in_len - i, &h);
  if (rc) return rc;
  i += h.length;
  const uint64_t start = *pos;
  uint64_t p = start;
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (in_len - i < 3) return MORVEK_ERR_ZSTD_DATA;
    uint32_t bh = static_cast<uint32_t>(in[i]) | static_cast<uint32_t>(in[i + 1]) << 8 |
                  static_cast<uint32_t>(in[i + 2]) << 16;
    i += 3;
    const bool last = bh & 1;
    const unsigned type = (bh >> 1) & 3;
    // For raw and RLE blocks this is the number of bytes written, so one comparison with block_max
    // covers both.
    const uint64_t size = bh >> 3;
    if (type == 3 || size > h.block_max) return MORVEK_ERR_ZSTD_BLOCK;
    // Compressed blocks are refused. A cut one is reported as bad data, a complete one as an
    // unsupported block.
    if (type == 2) return in_len - i < size ? MORVEK_ERR_ZSTD_DATA : MORVEK_ERR_ZSTD_BLOCK;
    // An RLE block stores one byte however long its run is: size 1000 takes 1 byte of input and
    // writes 1000.
    uint64_t stored = type == 0 ? size : 1;
    if (in_len - i < stored) return MORVEK_ERR_ZSTD_DATA;
    // Tested before writing, so a block that would pass the declared size leaves the output
    // untouched.
    if (h.content_size != kNoSize && p - start + size > h.content_size) return MORVEK_ERR_ZSTD_DATA;
    if (out) {
      // p never passes out_cap, because each earlier block went through this same test; the
      // subtraction cannot wrap.
      if (out_cap - p < size) return MORVEK_CODEC_ENOBUFS;
      if (type == 0)
        memcpy(out + p, in + i, size);
      else
        memset(out + p, in[i], size);
    }
    p += size;
    i += stored;
    if (last) break;
  }
  if (h.content_size != kNoSize && p - start != h.content_size) return MORVEK_ERR_ZSTD_DATA;
  if (h.checksum) {
    if (in_len - i < 4) return MORVEK_ERR_ZSTD_DATA;
    // A measuring pass has no output to hash, so it only requires the four bytes to be there. The
    // stored value is the low half of the xxHash64 of this frame's output alone, hence out +
    // start.
    if (out) {
      uint32_t want = le32(in + i);
      uint64_t n = p - start;
      if (static_cast<uint32_t>(morvek_xxh64(out + start, static_cast<size_t>(n))) != want)
        return MORVEK_ERR_ZSTD_CHECKSUM;
    }
    i += 4;
  }
  *ip = i;
  *pos = p;
  return 0;
}

// Walks every frame of the input; with out NULL it only measures.
int decode_all(const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t out_cap, uint64_t *out_len,
               uint64_t *frames) {
  if (in_len < 4) return in_len == 0 ? MORVEK_ERR_ZSTD_DATA : MORVEK_ERR_ZSTD_DATA;
  uint64_t ip = 0, pos = 0, n = 0;
  while (ip < in_len) {
    // A short tail after a decoded frame counts as a bad magic; with no frame decoded yet it
    // counts as cut data.
    if (in_len - ip < 4) return n ? MORVEK_ERR_ZSTD_MAGIC : MORVEK_ERR_ZSTD_DATA;
    uint32_t magic = le32(in + ip);
    if (is_skippable(magic)) {
      if (in_len - ip < 8) return MORVEK_ERR_ZSTD_DATA;
      uint64_t skip = le32(in + ip + 4);
      // Compared by subtraction, after the 8-byte header is known to be present, so a large skip
      // length cannot overflow the position.
      if (in_len - ip - 8 < skip) return MORVEK_ERR_ZSTD_DATA;
      ip += 8 + skip;
      continue;
    }
    if (magic != kMagic) return MORVEK_ERR_ZSTD_MAGIC;
    if (in_len - ip == 4) return MORVEK_ERR_ZSTD_DATA;
    int rc = decode_frame(in, in_len, &ip, out, out_cap, &pos);
    if (rc) return rc;
    n++;
  }
  if (n == 0) return MORVEK_ERR_ZSTD_MAGIC;  // only skippable frames: nothing in Zstandard format
  *out_len = pos;
  if (frames) *frames = n;
  return 0;
}

struct oneshot_ctx {
  const uint8_t *in;
  uint64_t in_len;
};

int oneshot_try(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<oneshot_ctx *>(context);
  return decode_all(c->in, c->in_len, out, cap, out_len, nullptr);
}

}  // namespace

int morvek_zstd_decoder_new(morvek_arena_t *arena, morvek_zstd_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_zstd_decoder_t *>(morvek_arena_calloc(arena, sizeof(morvek_zstd_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena;
  *decoder = d;
  return 0;
}

void morvek_zstd_decoder_reset(morvek_zstd_decoder_t *decoder) {
  if (decoder) decoder->frames = 0;
}

void morvek_zstd_decoder_free(morvek_zstd_decoder_t *) {}

int morvek_zstd_decode(morvek_zstd_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                       uint64_t out_cap, uint64_t *out_len) {
  if (!decoder || !in || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  static uint8_t s_none;
  return decode_all(in, in_len, out ? out : &s_none, out_cap, out_len, &decoder->frames);
}

int morvek_zstd_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                  uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  uint64_t first = 0;
  uint64_t measured = 0;
  // A first pass without output adds up the block sizes. That costs little, since it reads headers
  // and skips over the stored bytes, and it lets max_out be enforced before any output is
  // allocated.
  int rc = decode_all(in, in_len, nullptr, 0, &measured, nullptr);
  if (rc == 0) {
    if (max_out && measured > max_out) return MORVEK_ERR_CODEC_LIMIT;
    first = morvek_oneshot_trust(measured, in_len);
  } else if (rc != MORVEK_CODEC_EINTR) {
    // A failed measurement is not returned here; the decode below is left to report the error. The
    // first size is then a guess of three times the input, at least 1024, with the overflow case
    // held at the maximum.
    first = in_len > UINT64_MAX / 3 ? UINT64_MAX : in_len * 3;
    if (first < 1024) first = 1024;
  } else {
    return rc;
  }
  oneshot_ctx c{in, in_len};
  return morvek_oneshot_grow(oneshot_try, &c, first, max_out, arena, out, out_len);
}

int morvek_zstd_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len) {
  return morvek_zstd_uncompress_capped(in, in_len, arena, out, out_len, 0);
}

// ---- Writer --------------------------------------------------------------------

uint64_t morvek_zstd_compress_bound(uint64_t len) {
  // Empty input still needs one block: 6 header bytes and 3 for the block header.
  if (len == 0) return 9;
  uint64_t blocks = len / MORVEK_ZSTD_BLOCK_MAX + (len % MORVEK_ZSTD_BLOCK_MAX ? 1 : 0);
  // 0 stands for a size that does not fit and cannot be mistaken for a real bound, the smallest of
  // which is 9. One byte more than a full block means two blocks, so len + 12.
  if (len > UINT64_MAX - 6 - 3 * blocks) return 0;
  return len + 3 * blocks + 6;
}

int morvek_zstd_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  uint64_t bound = morvek_zstd_compress_bound(in_len);
  if (bound == 0 || bound > SIZE_MAX - 8) return MORVEK_CODEC_ENOBUFS;
  auto *o = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(bound)));
  if (!o) return MORVEK_CODEC_ENOMEM;
  // Magic, descriptor 0x00 (no size, no checksum), window descriptor 0x38 (128 KiB).
  static const uint8_t s_head[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
  memcpy(o, s_head, 6);
  uint64_t w = 6;
  if (in_len == 0) {
    o[w++] = 0x01;  // one empty raw block, marked last
    o[w++] = 0x00;
    o[w++] = 0x00;
  }
  for (uint64_t off = 0; off < in_len; off += MORVEK_ZSTD_BLOCK_MAX) {
    uint64_t n = in_len - off < MORVEK_ZSTD_BLOCK_MAX ? in_len - off : MORVEK_ZSTD_BLOCK_MAX;
    // Size from bit 3 up, type 0 for raw, and the lowest bit on the final block only. A last block
    // of 5 bytes gives 41, written as 29 00 00.
    uint32_t bh = static_cast<uint32_t>(n << 3) | (off + n == in_len ? 1u : 0u);
    o[w++] = static_cast<uint8_t>(bh);
    o[w++] = static_cast<uint8_t>(bh >> 8);
    o[w++] = static_cast<uint8_t>(bh >> 16);
    memcpy(o + w, in + off, n);
    w += n;
  }
  *out = o;
  *out_len = w;
  return 0;
}

int morvek_zstd_encoder_new(int level, morvek_arena_t *arena, morvek_zstd_encoder_t **encoder) {
  if (!arena || !encoder) return MORVEK_CODEC_EINVAL;
  auto *e = static_cast<morvek_zstd_encoder_t *>(morvek_arena_calloc(arena, sizeof(morvek_zstd_encoder_t)));
  if (!e) return MORVEK_CODEC_ENOMEM;
  // A level outside 0 to 9 becomes 3 instead of an error.
  if (level < 0 || level > 9) level = 3;
  // Each level is four times the one before: 64 KiB at level 0, 4 MiB at 3, 16 MiB at 4. Higher
  // levels are held at 16 MiB.
  uint64_t window = 1ull << (2 * level + 16);
  if (window > (16u << 20)) window = 16u << 20;
  e->level = level;
  e->window = window;
  e->history = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(window)));
  if (!e->history) return MORVEK_CODEC_ENOMEM;
  *encoder = e;
  return 0;
}

void morvek_zstd_encoder_reset(morvek_zstd_encoder_t *encoder) {
  if (encoder) encoder->fill = 0;
}

void morvek_zstd_encoder_free(morvek_zstd_encoder_t *) {}

int morvek_zstd_encode_block(morvek_zstd_encoder_t *encoder, void *, const uint8_t *in, uint64_t len, uint8_t *out,
                             uint64_t out_cap, uint64_t *written) {
  if (!encoder || (!in && len) || !out || !written) return MORVEK_CODEC_EINVAL;
  if (len == 0) {
    *written = 0;
    return 0;
  }
  // The block limit is tested first, which keeps len + 3 from overflowing. Nothing has been
  // written or remembered yet, so the caller can try again with a larger buffer.
  if (len > MORVEK_ZSTD_BLOCK_MAX || out_cap < len + 3) return MORVEK_CODEC_ENOBUFS;
  uint32_t bh = static_cast<uint32_t>(len << 3) | 1u;
  out[0] = static_cast<uint8_t>(bh);
  out[1] = static_cast<uint8_t>(bh >> 8);
  out[2] = static_cast<uint8_t>(bh >> 16);
  memcpy(out + 3, in, len);
  // Keep the newest `window` bytes.
  if (len >= encoder->window) {
    // The new data alone fills the window, so the older bytes are replaced outright.
    memcpy(encoder->history, in + len - encoder->window, encoder->window);
    encoder->fill = encoder->window;
  } else {
    if (encoder->fill + len > encoder->window) {
      // Drops just enough of the oldest bytes. With a window of 65536, 60000 held and 10000 new,
      // 4464 go, 55536 move to the front and the window ends up full. The ranges can overlap,
      // hence memmove.
      uint64_t drop = encoder->fill + len - encoder->window;
      memmove(encoder->history, encoder->history + drop, encoder->fill - drop);
      encoder->fill -= drop;
    }
    memcpy(encoder->history + encoder->fill, in, len);
    encoder->fill += len;
  }
  *written = len + 3;
  return 0;
}
