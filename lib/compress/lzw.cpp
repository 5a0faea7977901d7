// LZW of the .Z format (see lzw.h). Code groups: whenever the width changes or
// the table is cleared, the classic format skips to the end of the current
// group of eight codes, and both sides here do the same.
#include "compress/lzw.h"

#include <string.h>

#include "compress/oneshot.h"

namespace {
constexpr uint32_t kClear = 256;
constexpr uint32_t kFirst = 257;
constexpr uint32_t kMaxCodes = 65536;
// The encoder's hash table: a power of two well above the 65536 codes, so
// probe runs stay short even with the table full.
constexpr uint32_t kHashBits = 18;
constexpr uint32_t kHashSize = 1u << kHashBits;
// A real key is prefix << 8 | byte with a prefix of at most 65535, so it never passes 0xFFFFFF and
// cannot be mistaken for this marker. The encoder's reset relies on the marker being all ones,
// which lets one memset clear the table.
constexpr uint32_t kEmpty = 0xFFFFFFFFu;
}  // namespace

struct morvek_lzw_decoder_t {
  uint32_t width;
  uint32_t maxcode;
  uint32_t next;
  int32_t prev;
  uint8_t first_byte;
  uint64_t bitpos;
  uint64_t group_start;
  int32_t prefix[kMaxCodes];
  uint8_t suffix[kMaxCodes];
  uint8_t stack[kMaxCodes];
};

struct morvek_lzw_encoder_t {
  uint32_t keys[kHashSize];   // prefix << 8 | byte, or kEmpty
  uint16_t codes[kHashSize];  // the code of that string
  uint32_t width;
  uint32_t next;
  // The encoder makes an entry right after writing a code, while the decoder can make the same
  // entry only after reading the following code. The encoder's next is thus one ahead, so the
  // width first changes at 513 here and at 512 in the decoder.
  uint32_t grow_at;
  bool adding;
  uint64_t bitpos;
  uint64_t group_start;
};

// ---- Decoder -------------------------------------------------------------------

int morvek_lzw_decoder_new(morvek_arena_t *arena, morvek_lzw_decoder_t **decoder) {
  if (!arena || !decoder) return MORVEK_CODEC_EINVAL;
  auto *d = static_cast<morvek_lzw_decoder_t *>(morvek_arena_alloc(arena, sizeof(morvek_lzw_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  morvek_lzw_decoder_reset(d);
  *decoder = d;
  return 0;
}

void morvek_lzw_decoder_reset(morvek_lzw_decoder_t *d) {
  if (!d) return;
  d->width = 9;
  d->maxcode = (1u << 9) - 1;
  d->next = kFirst;
  d->prev = -1;
  d->first_byte = 0;
  d->bitpos = 0;
  d->group_start = 0;
  for (uint32_t i = 0; i < 256; i++) {
    d->prefix[i] = -1;
    d->suffix[i] = static_cast<uint8_t>(i);
  }
}

void morvek_lzw_decoder_free(morvek_lzw_decoder_t *) {}

namespace {

// The next multiple of 8 x width bits after the group start.
inline uint64_t group_end(uint64_t pos, uint64_t start, uint32_t width) {
  uint64_t g = 8ull * width;
  uint64_t off = pos - start;
  return start + (off + g - 1) / g * g;
}

}  // namespace

int morvek_lzw_decode(morvek_lzw_decoder_t *d, const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t out_cap,
                      uint64_t *out_len) {
  if (!d || (!in && in_len) || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  const uint64_t total_bits = in_len * 8;
  uint64_t op = 0;
  bool last_was_clear = false;
  unsigned ticks = 0;
  for (;;) {
    // Widening comes before the read because the next code is already written in the new width.
    // From a reset, next reaches 512 after 256 codes, at bit 2304, which is a whole number of
    // 72-bit groups, so nothing is skipped there.
    if (d->next > d->maxcode && d->width < 16) {
      d->bitpos = group_end(d->bitpos, d->group_start, d->width);
      d->group_start = d->bitpos;
      d->width++;
      d->maxcode = d->width == 16 ? kMaxCodes : (1u << d->width) - 1;
    }
    // Rounding up to a group can move the position past the input, so that is tested before the
    // subtraction, which would wrap. Leftover bits too few for a code end the loop.
    if (d->bitpos > total_bits || total_bits - d->bitpos < d->width) break;
    if ((++ticks & 4095) == 0 && morvek_intr_check()) return MORVEK_CODEC_EINTR;
    // Read width bits, least significant first (at most 3 bytes are spanned).
    uint64_t byte = d->bitpos >> 3;
    uint32_t raw = in[byte];
    if (byte + 1 < in_len) raw |= static_cast<uint32_t>(in[byte + 1]) << 8;
    if (byte + 2 < in_len) raw |= static_cast<uint32_t>(in[byte + 2]) << 16;
    uint32_t code = (raw >> (d->bitpos & 7)) & ((1u << d->width) - 1);
    d->bitpos += d->width;
    last_was_clear = false;

    if (d->prev < 0) {
      if (code >= 256) return MORVEK_ERR_LZW_CODE;
      if (op >= out_cap) {
        *out_len = op;
        return MORVEK_CODEC_ENOSPC;
      }
      out[op++] = static_cast<uint8_t>(code);
      d->prev = static_cast<int32_t>(code);
      d->first_byte = static_cast<uint8_t>(code);
      continue;
    }
    // prev is kept across a clear, so the code after it fills entry 256 and leaves next at 257,
    // the value it also has after the first code of a stream.
    if (code == kClear) {
      // The skip is measured in the old width, so it must come before the width goes back to 9.
      d->bitpos = group_end(d->bitpos, d->group_start, d->width);
      d->group_start = d->bitpos;
      d->width = 9;
      d->maxcode = (1u << 9) - 1;
      d->next = kClear;  // the entry made after the clear lands on 256 and is never used
      last_was_clear = true;
      continue;
    }
    // Expand the string of `code` onto the stack, last byte first.
    uint32_t sp = 0;
    uint32_t c = code;
    if (code > d->next || code >= kMaxCodes) return MORVEK_ERR_LZW_CODE;
    // The code may name the entry that this very step will make. Its string is the previous one
    // plus that string's first byte. For the input aaa the codes are 97 and 257: at 257 prev is 97
    // and first_byte is a, so the stack gets a twice and the output is a, then aa.
    if (code == d->next) {
      if (d->next >= kMaxCodes) return MORVEK_ERR_LZW_CODE;
      d->stack[sp++] = d->first_byte;
      c = static_cast<uint32_t>(d->prev);
    }
    while (c >= 256) {
      // Stopping at kMaxCodes - 1 leaves one stack slot for the literal pushed after the loop.
      if (sp >= kMaxCodes - 1 || d->prefix[c] < 0) return MORVEK_ERR_LZW_CODE;
      d->stack[sp++] = d->suffix[c];
      c = static_cast<uint32_t>(d->prefix[c]);
    }
    d->stack[sp++] = static_cast<uint8_t>(c);
    const uint8_t first = static_cast<uint8_t>(c);
    // The part that fits is still written, but the position is already past this code and its
    // entry is not made, so decoding cannot go on from here.
    if (out_cap - op < sp) {
      while (sp && op < out_cap) out[op++] = d->stack[--sp];
      *out_len = op;
      return MORVEK_CODEC_ENOSPC;
    }
    while (sp) out[op++] = d->stack[--sp];
    if (d->next < kMaxCodes) {
      d->prefix[d->next] = d->prev;
      d->suffix[d->next] = first;
      d->next++;
    }
    d->prev = static_cast<int32_t>(code);
    d->first_byte = first;
  }
  if (last_was_clear) return MORVEK_ERR_LZW_CODE;
  *out_len = op;
  return 0;
}

namespace {

struct lzw_ctx {
  const uint8_t *in;
  uint64_t in_len;
  morvek_lzw_decoder_t *dec;
};

// The growing loop repeats a try only on ENOBUFS, so the decoder's ENOSPC is translated. Each try
// decodes from the first code again, hence the reset.
int lzw_try(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<lzw_ctx *>(context);
  morvek_lzw_decoder_reset(c->dec);
  // Entries above 255 are written before they are read, so only the byte
  // entries need the reset's initialisation.
  uint64_t n = 0;
  int rc = morvek_lzw_decode(c->dec, c->in + 3, c->in_len - 3, out, cap, &n);
  if (rc == MORVEK_CODEC_ENOSPC) return MORVEK_CODEC_ENOBUFS;
  if (rc) return rc;
  *out_len = n;
  return 0;
}

}  // namespace

int morvek_lzw_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len || in_len < 3) return MORVEK_CODEC_EINVAL;
  if (in[0] != 0x1F || in[1] != 0x9D) return MORVEK_ERR_LZW_MAGIC;
  // Bit 0x80 is block mode and the low five bits are the largest width. 0x90 passes, since 0x90 &
  // 0x1F is 16; bits 0x20 and 0x40 are ignored.
  if (!(in[2] & 0x80) || (in[2] & 0x1F) != 16) return MORVEK_ERR_LZW_FLAGS;
  morvek_arena_ptr scratch(morvek_arena_new(sizeof(morvek_lzw_decoder_t) + 64));
  if (!scratch) return MORVEK_CODEC_ENOMEM;
  lzw_ctx c{in, in_len, nullptr};
  int rc = morvek_lzw_decoder_new(scratch.get(), &c.dec);
  if (rc) return rc;
  uint64_t first = in_len > (UINT64_MAX - 262144) / 8 ? UINT64_MAX : in_len * 8 + 262144;
  rc = morvek_oneshot_grow(lzw_try, &c, first, max_out, arena, out, out_len);
  return rc == MORVEK_CODEC_ENOBUFS ? MORVEK_CODEC_ENOSPC : rc;
}

int morvek_lzw_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len) {
  return morvek_lzw_uncompress_capped(in, in_len, arena, out, out_len, 0);
}

// ---- Encoder -------------------------------------------------------------------

int morvek_lzw_encoder_new(morvek_arena_t *arena, morvek_lzw_encoder_t **encoder) {
  if (!arena || !encoder) return MORVEK_CODEC_EINVAL;
  auto *e = static_cast<morvek_lzw_encoder_t *>(morvek_arena_alloc(arena, sizeof(morvek_lzw_encoder_t)));
  if (!e) return MORVEK_CODEC_ENOMEM;
  morvek_lzw_encoder_reset(e);
  *encoder = e;
  return 0;
}

void morvek_lzw_encoder_reset(morvek_lzw_encoder_t *e) {
  if (!e) return;
  memset(e->keys, 0xFF, sizeof e->keys);
  e->width = 9;
  e->next = kFirst;
  e->grow_at = 513;
  e->adding = true;
  e->bitpos = 0;
  e->group_start = 0;
}

void morvek_lzw_encoder_free(morvek_lzw_encoder_t *) {}

int morvek_lzw_encode(morvek_lzw_encoder_t *e, const uint8_t *in, uint64_t in_len, uint8_t *out, uint64_t out_cap,
                      uint64_t *out_len) {
  if (!e || (!in && in_len) || !out || !out_len) return MORVEK_CODEC_EINVAL;
  morvek_lzw_encoder_reset(e);
  // put ORs its bits into place, so the output must be zero beforehand.
  memset(out, 0, static_cast<size_t>(out_cap));
  if (in_len == 0) {
    *out_len = 0;
    return 0;
  }
  uint64_t bitpos = 0;
  uint32_t width = 9;
  auto grow_check = [&]() {
    if (e->adding && e->next >= e->grow_at) {
      if (width < 16) {
        bitpos = group_end(bitpos, e->group_start, width);
        e->group_start = bitpos;
        width++;
        // At width 16 the limit becomes 65536, and reaching it stops new entries instead of
        // widening. The last entry made is 65535, which still fits the 16-bit codes array.
        e->grow_at = width == 16 ? kMaxCodes : (1u << width) + 1;
      } else {
        e->adding = false;
      }
    }
  };
  auto put = [&](uint32_t code) -> bool {
    uint64_t byte = bitpos >> 3;
    if (out_cap < 3 || byte > out_cap - 3) return false;
    uint32_t v = code << (bitpos & 7);
    out[byte] |= static_cast<uint8_t>(v);
    out[byte + 1] |= static_cast<uint8_t>(v >> 8);
    out[byte + 2] |= static_cast<uint8_t>(v >> 16);
    bitpos += width;
    return true;
  };
  uint32_t w = in[0];
  for (uint64_t i = 1; i < in_len; i++) {
    if ((i & 1023) == 0 && morvek_intr_check()) return MORVEK_CODEC_EINTR;
    const uint32_t c = in[i];
    const uint32_t key = w << 8 | c;
    uint32_t slot = (key * 2654435761u) >> (32 - kHashBits);
    uint32_t probes = 0;
    bool found = false;
    // Linear probing. At most 65279 entries (257 to 65535) share 262144 slots, so a search for an
    // unknown string meets an empty slot, and slot then marks where the new entry goes.
    while (e->keys[slot] != kEmpty) {
      if (e->keys[slot] == key) {
        found = true;
        break;
      }
      slot = (slot + 1) & (kHashSize - 1);
      if (++probes == kHashSize) return MORVEK_ERR_LZW_FULL;
    }
    if (found) {
      w = e->codes[slot];
      continue;
    }
    // Runs before put so that the width changes at the same code as in the decoder, which widens
    // before it reads.
    grow_check();
    if (!put(w)) return MORVEK_CODEC_ENOSPC;
    if (e->adding) {
      e->keys[slot] = key;
      e->codes[slot] = static_cast<uint16_t>(e->next++);
    }
    w = c;
  }
  // The last string is still pending, and the decoder may widen before reading it, so the same
  // check applies.
  grow_check();
  if (!put(w)) return MORVEK_CODEC_ENOSPC;
  e->width = width;
  e->bitpos = bitpos;
  *out_len = (bitpos + 7) / 8;
  return 0;
}

int morvek_lzw_compress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                        uint64_t *out_len) {
  if ((!in && in_len) || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (in_len > (1ull << 63) - 257) return MORVEK_CODEC_ENOSPC;
  morvek_arena_ptr scratch(morvek_arena_new(sizeof(morvek_lzw_encoder_t) + 64));
  if (!scratch) return MORVEK_CODEC_ENOMEM;
  morvek_lzw_encoder_t *e = nullptr;
  int rc = morvek_lzw_encoder_new(scratch.get(), &e);
  if (rc) return rc;
  // At worst each input byte costs one 16-bit code, two bytes. The other 515 cover the 3-byte
  // header and the spare bytes put demands. One input byte gives a capacity of 517 and a result of
  // 5: the header plus a 9-bit code rounded up to two bytes.
  uint64_t cap = 2 * in_len + 515;
  if (cap > SIZE_MAX - 8) return MORVEK_CODEC_ENOMEM;
  auto *o = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(cap)));
  if (!o) return MORVEK_CODEC_ENOMEM;
  o[0] = 0x1F;
  o[1] = 0x9D;
  o[2] = 0x90;
  uint64_t n = 0;
  rc = morvek_lzw_encode(e, in, in_len, o + 3, cap - 3, &n);
  if (rc) return rc;
  *out = o;
  *out_len = n + 3;
  return 0;
}
