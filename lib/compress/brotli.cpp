// Brotli uncompressed meta-blocks: decoding and writing (see brotli.h). The
// bit reader refills one byte at a time and reports the end of input instead
// of reading past it.
#include "compress/brotli.h"

#include <string.h>

#include "compress/oneshot.h"

// Holds no stream state. Decoding ignores it, which is why reset and free have nothing to do.
struct morvek_brotli_decoder_t {
  morvek_arena_t *arena;
};

namespace {

// Bytes are loaded only when needed, so fewer than 8 bits remain after a successful read. The
// worst case is 7 left and 24 wanted, which loads up to 31 bits and still fits the 32-bit buffer.
struct bit_reader {
  const uint8_t *in;
  uint64_t len;
  uint64_t pos;     // next byte to load
  uint32_t bits;    // buffered bits, least significant first
  unsigned count;   // how many
  // n <= 24 bits; false at the end of input.
  bool read(unsigned n, uint32_t *v) {
    while (count < n) {
      if (pos >= len) return false;
      bits |= static_cast<uint32_t>(in[pos++]) << count;
      count += 8;
    }
    *v = n ? bits & ((1u << n) - 1) : 0;
    bits = n == 32 ? 0 : bits >> n;
    count -= n;
    return true;
  }
  // The bits up to the next byte boundary; false when any is set.
  bool pad_zero() {
    // Input is loaded in whole bytes, so count modulo 8 is the distance to the next boundary. When
    // already aligned, n is 0 and the result is true.
    unsigned n = count & 7;
    uint32_t v = bits & ((1u << n) - 1);
    bits >>= n;
    count -= n;
    return v == 0;
  }
  // Once aligned, whole bytes still buffered come first.
  uint64_t byte_pos() const { return pos - count / 8; }
  // Drops the buffered bits, so p must be a byte offset the caller has already checked against
  // len.
  void skip_to(uint64_t p) {
    pos = p;
    bits = 0;
    count = 0;
  }
};

// Walks the meta-blocks and copies the stored ones to out. *out_len is set only on success, though
// out may already hold some data when a later block fails.
int decode_stream(const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  bit_reader br{in, in_len, 0, 0, 0};
  uint32_t v;
  // Window size (only uncompressed data is accepted, so the value is unused).
  if (!br.read(1, &v)) return MORVEK_ERR_BROTLI_DATA;
  // The window code takes 1, 4 or 7 bits. A leading 0 ends it, a nonzero 3-bit group ends it, and
  // otherwise three more bits follow, of which the value 1 is reserved.
  if (v) {
    if (!br.read(3, &v)) return MORVEK_ERR_BROTLI_DATA;
    if (v == 0) {
      if (!br.read(3, &v)) return MORVEK_ERR_BROTLI_DATA;
      if (v == 1) return MORVEK_ERR_BROTLI_WINDOW;
    }
  }
  uint64_t pos = 0;
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    uint32_t is_last;
    if (!br.read(1, &is_last)) return MORVEK_ERR_BROTLI_DATA;
    if (is_last) {
      uint32_t empty;
      if (!br.read(1, &empty)) return MORVEK_ERR_BROTLI_DATA;
      if (empty) {
        if (!br.pad_zero()) return MORVEK_ERR_BROTLI_RESERVED;
        break;
      }
    }
    uint32_t mnibbles;
    if (!br.read(2, &mnibbles)) return MORVEK_ERR_BROTLI_DATA;
    // Three is not a nibble count but marks a metadata block, whose bytes are skipped and add
    // nothing to the output.
    if (mnibbles == 3) {
      uint32_t reserved, skip_bytes, skip_len = 0;
      if (!br.read(1, &reserved) || !br.read(2, &skip_bytes)) return MORVEK_ERR_BROTLI_DATA;
      if (reserved) return MORVEK_ERR_BROTLI_RESERVED;
      for (uint32_t k = 0; k < skip_bytes; k++) {
        uint32_t b;
        if (!br.read(8, &b)) return MORVEK_ERR_BROTLI_DATA;
        // A zero top byte means a shorter form would do, so it is rejected. A single zero byte is
        // valid and means length 1, since lengths are stored minus one: bytes 00 01 give 256 + 1 =
        // 257.
        if (k + 1 == skip_bytes && skip_bytes > 1 && b == 0) return MORVEK_ERR_BROTLI_MLEN;
        skip_len |= b << (8 * k);
      }
      if (skip_bytes) skip_len += 1;
      if (!br.pad_zero()) return MORVEK_ERR_BROTLI_RESERVED;
      uint64_t at = br.byte_pos();
      // The reader never passes in_len, so the subtraction cannot wrap; adding skip_len to at
      // instead would need its own overflow check.
      if (in_len - at < skip_len) return MORVEK_ERR_BROTLI_DATA;
      br.skip_to(at + skip_len);
      if (is_last) break;
      continue;
    }
    // Gives 4, 5 or 6 nibbles, so 16, 20 or 24 bits and at most 16 MiB per block.
    unsigned nibbles = 4 + mnibbles;
    uint32_t mlen1;
    if (!br.read(4 * nibbles, &mlen1)) return MORVEK_ERR_BROTLI_DATA;
    // With five or six nibbles the top one must be nonzero, as 0x0FFFF in five would have fitted
    // in four.
    if (nibbles > 4 && (mlen1 >> (4 * (nibbles - 1))) == 0) return MORVEK_ERR_BROTLI_MLEN;
    uint64_t mlen = static_cast<uint64_t>(mlen1) + 1;
    // Room is checked before the block type, so a buffer that is too small is reported first, even
    // for a block that a larger buffer would only see refused as compressed.
    if (cap - pos < mlen) return MORVEK_CODEC_ENOBUFS;
    // The format gives the last meta-block no uncompressed flag, so one that carries data is
    // always in compressed form.
    if (is_last) return MORVEK_ERR_BROTLI_COMPRESSED;
    uint32_t uncompressed;
    if (!br.read(1, &uncompressed)) return MORVEK_ERR_BROTLI_DATA;
    if (!uncompressed) return MORVEK_ERR_BROTLI_COMPRESSED;
    if (!br.pad_zero()) return MORVEK_ERR_BROTLI_RESERVED;
    uint64_t at = br.byte_pos();
    if (in_len - at < mlen) return MORVEK_ERR_BROTLI_DATA;
    memcpy(out + pos, in + at, mlen);
    pos += mlen;
    br.skip_to(at + mlen);
  }
  *out_len = pos;
  return 0;
}

struct oneshot_ctx {
  const uint8_t *in;
  uint64_t in_len;
};

// Adapter for morvek_oneshot_grow. Every attempt decodes again from the first input byte, so the
// context must not change between tries.
int oneshot_try(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<oneshot_ctx *>(context);
  return decode_stream(c->in, c->in_len, out, cap, out_len);
}

}  // namespace

int morvek_brotli_decoder_new(morvek_arena_t *arena, morvek_brotli_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_brotli_decoder_t *>(morvek_arena_alloc(arena, sizeof(morvek_brotli_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena;
  *decoder = d;
  return 0;
}

void morvek_brotli_decoder_reset(morvek_brotli_decoder_t *) {}
void morvek_brotli_decoder_free(morvek_brotli_decoder_t *) {}

int morvek_brotli_decode(morvek_brotli_decoder_t *, const uint8_t *in, uint64_t in_len, uint8_t *out,
                         uint64_t out_cap, uint64_t *out_len) {
  if (!in || !out || !out_len) return MORVEK_CODEC_EINVAL;
  return decode_stream(in, in_len, out, out_cap, out_len);
}

int morvek_brotli_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                             uint64_t *out_len) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  // Stands in for a null pointer when the input is empty. It is never read, because the first bit
  // request already fails at length 0.
  static const uint8_t s_none = 0;
  oneshot_ctx c{in ? in : &s_none, in_len};
  // Stored data never decodes to more bytes than the input has, so a valid stream fits the first
  // buffer. Growth is tried only when a header declares more than there is room for.
  uint64_t first = in_len + 16 < 65536 ? 65536 : in_len + 16;
  return morvek_oneshot_grow(oneshot_try, &c, first, 0, arena, out, out_len);
}

int morvek_brotli_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                           uint64_t *out_len) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  constexpr uint64_t kChunk = 1u << 20;
  if (in_len > SIZE_MAX / 2) return MORVEK_CODEC_ENOMEM;
  // A block header with its padding takes at most 4 bytes and the end marker at most 1. For 3 MiB
  // that is 11 bytes, against the 8*3 + 17 = 41 reserved.
  uint64_t size = in_len + 8 * (in_len >> 20) + 17;
  auto *o = static_cast<uint8_t *>(morvek_arena_calloc(arena, static_cast<size_t>(size)));
  if (!o) return MORVEK_CODEC_ENOMEM;
  uint64_t bitpos = 0;
  // Appends n bits, lowest first. It only sets ones, so the buffer must start zeroed, hence the
  // calloc.
  auto put = [&](uint32_t value, unsigned n) {
    for (unsigned k = 0; k < n; k++, bitpos++)
      if (value >> k & 1) o[bitpos >> 3] |= static_cast<uint8_t>(1u << (bitpos & 7));
  };
  put(0, 1);  // WBITS 16
  for (uint64_t off = 0; off < in_len; off += kChunk) {
    uint64_t n = in_len - off < kChunk ? in_len - off : kChunk;
    uint32_t m1 = static_cast<uint32_t>(n - 1);
    put(0, 1);  // ISLAST
    // The shortest length form is required: m1 below 65536 takes four nibbles, anything larger
    // five. For 100000 bytes m1 is 0x1869F, whose top nibble is 1; the 1 MiB chunk limit keeps m1
    // within 20 bits.
    if (m1 < 65536) {
      put(0, 2);
      put(m1, 16);
    } else {
      put(1, 2);
      put(m1, 20);
    }
    put(1, 1);  // ISUNCOMPRESSED
    // Rounds up to a whole byte, for example 21 to 24. The skipped bits stay zero, as the
    // decoder's padding check demands.
    bitpos = (bitpos + 7) & ~static_cast<uint64_t>(7);
    memcpy(o + (bitpos >> 3), in + off, n);
    bitpos += 8 * n;
  }
  // The end marker is a separate empty block because a last block cannot be stored uncompressed.
  // Empty input gives only the window bit and these two, a single byte 0x06.
  put(1, 1);  // ISLAST
  put(1, 1);  // ISLASTEMPTY
  *out = o;
  *out_len = (bitpos + 7) >> 3;
  return 0;
}

// Returns static strings that need no freeing. Codes outside the Brotli group, such as a full
// output buffer, give null.
const char *morvek_brotli_error_text(int code) {
  switch (code) {
    case MORVEK_ERR_BROTLI_WINDOW: return "window size out of range";
    case MORVEK_ERR_BROTLI_RESERVED: return "reserved/fill bit set";
    case MORVEK_ERR_BROTLI_MLEN: return "invalid meta-block length";
    case MORVEK_ERR_BROTLI_COMPRESSED: return "compressed meta-block not supported";
    case MORVEK_ERR_BROTLI_DATA: return "truncated or malformed stream";
    default: return nullptr;
  }
}
