// LZMA decoding: the range-coded core, the raw-LZMA calls, LZMA2 chunk
// streams and the .lzma file. Every read is checked against the input and
// every write against the output; a full output is -105, never corruption.
#include "compress/lzma.h"

#include <string.h>

#include "compress/oneshot.h"

namespace {

// Probability layout (16-bit entries of 11-bit probabilities).
enum : uint32_t {
  // States 0 to 6 follow a literal and 7 to 11 follow a match or rep, which is why the core tests
  // state < 7 and state >= 7.
  kStates = 12,
  // Each table starts where the one before it ends. The shift by 4 leaves 16 pos_state slots per
  // state, so pb may not exceed 4.
  kIsMatch = 0,                  // [state][pos_state]
  kIsRep = kIsMatch + (kStates << 4),
  kIsRepG0 = kIsRep + kStates,
  kIsRepG1 = kIsRepG0 + kStates,
  kIsRepG2 = kIsRepG1 + kStates,
  kIsRep0Long = kIsRepG2 + kStates,  // [state][pos_state]
  kPosSlot = kIsRep0Long + (kStates << 4),  // [len_state][64]
  kSpecPos = kPosSlot + (4 << 6),
  // The 114 entries serve slots 4 to 13. Slot 4 starts at index 4 - 4 - 1 + 1 = 0, and slot 13
  // ends at 96 - 13 - 1 + 31 = 113.
  kAlign = kSpecPos + 114,
  kLenCoder = kAlign + 16,
  kRepLenCoder = kLenCoder + 514,
  kLiteral = kRepLenCoder + 514,
  // One literal coder takes 0x300 entries: 0x100 for plain literals and 0x200 for literals that
  // follow a match. Sixteen coders are enough only while lc + lp <= 4, which both property checks
  // enforce.
  kNumProbs = kLiteral + 0x300 * 16,  // literal coders for lc + lp = 4
  // Inside a length coder.
  kLenChoice = 0,
  kLenChoice2 = 1,
  kLenLow = 2,
  kLenMid = kLenLow + (16 << 3),
  // The high tree has 256 entries, so a length coder takes 2 + 128 + 128 + 256 = 514, the step
  // used for kRepLenCoder and kLiteral above.
  kLenHigh = kLenMid + (16 << 3),
};
static_assert(kLiteral == 1846, "probability layout");

// With range at least 2^24 before each modelled bit, range >> 11 is at least 8192, so a bound
// never collapses to zero.
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kMatchMinLen = 2;

// Results of the core besides codes.
enum { RUN_END = 0, RUN_MARKER = 1 };
// What the core does with an end marker.
enum eos_mode { EOS_NEVER, EOS_OPTIONAL, EOS_REQUIRED };
// Internal: a marker where none may be.
constexpr int kMarkerRefused = -2000;

}  // namespace

// What must survive from one chunk to the next. The range coder's own range and code are absent
// because each run loads them afresh from its first five input bytes.
struct morvek_lzma_decoder_t {
  // Kept because the ring is allocated later, on the first append; the arena therefore has to
  // outlive the decoder.
  morvek_arena_t *arena;
  morvek_lzma_props_t props;
  uint32_t state;
  // Distances are stored minus one, so 0 means the byte just before the current position.
  uint32_t rep[4];
  uint8_t *ring;       // history of earlier calls (NULL until needed)
  uint64_t ring_size;  // its capacity (the dictionary size)
  uint64_t ring_pos;   // next write index
  uint64_t ring_full;  // valid bytes in it
  uint64_t total;      // bytes since the dictionary was emptied
  uint16_t probs[kNumProbs];
};

namespace {

// Sets every probability to 1024 of 2048, an even chance, and clears the state and rep distances.
// The history and total stay, so a state reset can happen in the middle of a dictionary.
void init_probs(morvek_lzma_decoder_t *d) {
  for (uint16_t &p : d->probs) p = 1024;
  d->state = 0;
  d->rep[0] = d->rep[1] = d->rep[2] = d->rep[3] = 0;
}

// Forgets the history but keeps the ring's memory and capacity for reuse. Clearing total also
// restarts the position contexts at 0.
void empty_dict(morvek_lzma_decoder_t *d) {
  d->ring_pos = 0;
  d->ring_full = 0;
  d->total = 0;
}

bool props_ok(const morvek_lzma_props_t &p) {
  return p.lc <= 8 && p.lp <= 4 && p.pb <= 4 && p.lc + p.lp <= 4 && p.dict_size >= 1 &&
         p.dict_size <= MORVEK_LZMA_DICT_MAX;
}

// Splits byte = (pb * 5 + lp) * 9 + lc. For example 93 gives lc 3, lp 0, pb 2. The largest value,
// 224, splits into 8, 4, 4 and then fails the lc + lp test. *p may already be changed when this
// returns false, so callers pass a local copy; dict_size is left alone.
bool props_byte_split(uint8_t byte, morvek_lzma_props_t *p) {
  if (byte > 224) return false;
  p->lc = byte % 9;
  p->lp = (byte / 9) % 5;
  p->pb = byte / 45;
  return p->lc + p->lp <= 4;
}

// Appends out[0 .. n) to the dictionary ring, allocating it on first use.
int ring_append(morvek_lzma_decoder_t *d, const uint8_t *p, uint64_t n) {
  if (n == 0) return 0;
  if (!d->ring) {
    // The capacity is fixed here, from the properties in force at the first append.
    d->ring_size = d->props.dict_size;
    d->ring = static_cast<uint8_t *>(morvek_arena_alloc(d->arena, d->ring_size));
    if (!d->ring) return MORVEK_CODEC_ENOMEM;
  }
  // Input at least as long as the ring replaces it whole: only the last ring_size bytes can still
  // be kept, and the oldest of them lands at index 0.
  if (n >= d->ring_size) {
    memcpy(d->ring, p + n - d->ring_size, d->ring_size);
    d->ring_pos = 0;
    d->ring_full = d->ring_size;
    return 0;
  }
  // The copy may wrap. With ring_size 10, ring_pos 8 and n 5, two bytes go to the end, three to
  // the start, and ring_pos becomes 3.
  uint64_t first = d->ring_size - d->ring_pos;
  if (first > n) first = n;
  memcpy(d->ring + d->ring_pos, p, first);
  memcpy(d->ring, p + first, n - first);
  d->ring_pos = (d->ring_pos + n) % d->ring_size;
  d->ring_full = d->ring_full + n > d->ring_size ? d->ring_size : d->ring_full + n;
  return 0;
}

// The core. Decodes into base[start .. end); base[0 .. start) and, before it,
// the ring are the history. Returns RUN_END when end is reached (and, under
// EOS_OPTIONAL, an end marker that follows has been read), RUN_MARKER when
// the marker ends the data first (*produced tells where), or a code: -105 a
// match passing end, -1095 a distance before the history, -1097 corrupt,
// kMarkerRefused, -4.
int lzma_run(morvek_lzma_decoder_t *d, const uint8_t *in, uint64_t in_len, uint64_t *in_used, uint8_t *base,
             uint64_t start, uint64_t end, eos_mode eos, uint64_t *produced) {
  // The range coder's first byte is always zero; anything else is not LZMA data.
  if (in_len < 5 || in[0] != 0) return MORVEK_ERR_LZMA_DATA;
  const uint8_t *ip = in + 5;
  const uint8_t *const ie = in + in_len;
  uint32_t range = 0xFFFFFFFFu;
  uint32_t code = static_cast<uint32_t>(in[1]) << 24 | static_cast<uint32_t>(in[2]) << 16 |
                  static_cast<uint32_t>(in[3]) << 8 | in[4];
  // Counts the zero bytes supplied after the input has run out. Four are tolerated, as the final
  // normalisations can ask for them; the fifth is an error.
  unsigned past = 0;
  uint16_t *const probs = d->probs;
  const uint32_t lc = d->props.lc;
  const uint32_t lp_mask = (1u << d->props.lp) - 1;
  const uint32_t pb_mask = (1u << d->props.pb) - 1;
  // The ring is only read during a run, so these copies stay valid; callers append the new output
  // afterwards.
  const uint64_t ring_full = d->ring_full;
  const uint8_t *const ring = d->ring;
  const uint64_t ring_size = d->ring_size;
  const uint64_t ring_pos = d->ring_pos;
  // Position contexts count from the dictionary reset.
  const uint32_t pos_bias = static_cast<uint32_t>(d->total - start);
  uint32_t state = d->state;
  uint32_t rep0 = d->rep[0], rep1 = d->rep[1], rep2 = d->rep[2], rep3 = d->rep[3];
  uint64_t pos = start;
  unsigned ticks = 0;
  int rc = RUN_END;

// Refills the low byte once range falls below 2^24. One shift is enough after a modelled bit: the
// smallest part left is about 8192 * 31, still above 2^16. On exhausted input it jumps to done,
// which still saves the state.
#define RC_NORM()                                        \
  do {                                                   \
    if (range < kTop) {                                  \
      range <<= 8;                                       \
      code <<= 8;                                        \
      if (__builtin_expect(ip < ie, 1))                  \
        code |= *ip++;                                   \
      else if (++past > 4) {                             \
        rc = MORVEK_ERR_LZMA_DATA;                       \
        goto done;                                       \
      }                                                  \
    }                                                    \
  } while (0)
// Decodes one adaptive bit. *p is the chance of a 0 in 2048ths and moves by 1/32 of the remaining
// distance: from 1024 a 0 gives 1056 and a 1 gives 992. The shift stops it at 31 and 2017, so
// neither bit ever becomes impossible.
#define RC_BIT(p, on0, on1)                              \
  do {                                                   \
    RC_NORM();                                           \
    uint32_t bound_ = (range >> 11) * *(p);              \
    if (code < bound_) {                                 \
      range = bound_;                                    \
      *(p) = static_cast<uint16_t>(*(p) + ((2048 - *(p)) >> 5)); \
      on0;                                               \
    } else {                                             \
      range -= bound_;                                   \
      code -= bound_;                                    \
      *(p) = static_cast<uint16_t>(*(p) - (*(p) >> 5));  \
      on1;                                               \
    }                                                    \
  } while (0)
// Walks a bit tree from the top bit down, with m_ as the node index starting at 1. Bits 1, 0, 1
// take m_ through 3, 6 and 13, and 13 - 8 gives 5.
#define RC_TREE(probs_, bits_, out_)                                  \
  do {                                                                \
    uint32_t m_ = 1;                                                  \
    for (unsigned k_ = 0; k_ < (bits_); k_++)                         \
      RC_BIT((probs_) + m_, m_ <<= 1, m_ = (m_ << 1) | 1);            \
    (out_) = m_ - (1u << (bits_));                                    \
  } while (0)
// Byte `dist` + 1 back from pos; the caller has checked dist < pos + ring_full.
#define HIST(dist_)                                                                       \
  ((dist_) < pos ? base[pos - (dist_) - 1]                                                \
                 : ring[(ring_pos + ring_size - 1 - ((dist_) - pos) % ring_size) % ring_size])

  // Each round decodes one symbol: a literal, a short rep, a rep match or a new match.
  // Probabilities adapt along the way, so the order of the bit reads is part of the format.
  for (;;) {
    const bool at_limit = pos >= end;
    if (at_limit) {
      // Only an end marker may follow, and only when asked to look for one
      // and input is left once the last symbol's normalisation is taken.
      if (eos != EOS_OPTIONAL) break;
      RC_NORM();
      if (ip >= ie) break;
    }
    // Polls for an interrupt once per 256 symbols, to keep the cost out of the hot path.
    if ((++ticks & 0xFF) == 0 && morvek_intr_check()) {
      rc = MORVEK_CODEC_EINTR;
      goto done;
    }
    // pos + pos_bias is the count of bytes since the dictionary reset. Wrapping at 32 bits does no
    // harm, as only the low pb bits are used: with pb 2, position 13 gives pos_state 1.
    const uint32_t pos_state = (static_cast<uint32_t>(pos) + pos_bias) & pb_mask;
    uint16_t *p = probs + kIsMatch + (state << 4) + pos_state;
    bool is_match;
    RC_BIT(p, is_match = false, is_match = true);
    if (!is_match) {
      if (at_limit) {
        rc = MORVEK_ERR_LZMA_DATA;
        goto done;
      }
      // The preceding byte may lie in an earlier call's output, hence the ring. With no history at
      // all it counts as 0.
      uint32_t prev = pos > 0 ? base[pos - 1] : (ring_full ? ring[(ring_pos + ring_size - 1) % ring_size] : 0);
      // Picks the coder from the low lp position bits followed by the top lc bits of the previous
      // byte. With lc 3, lp 0 and prev 0x61, the coder is 0x61 >> 5 = 3, at offset 0x900.
      uint16_t *lit = probs + kLiteral +
                      0x300 * ((((static_cast<uint32_t>(pos) + pos_bias) & lp_mask) << lc) + (prev >> (8 - lc)));
      uint32_t sym = 1;
      // After a match, the byte at rep0 is likely to differ from the literal, so its bits choose
      // the probability table.
      if (state >= 7) {
        if (rep0 >= pos + ring_full) {  // only after a dictionary emptied under a kept state
          rc = MORVEK_ERR_LZMA_DICT;
          goto done;
        }
        uint32_t match_byte = HIST(rep0);
        do {
          uint32_t match_bit = (match_byte >> 7) & 1;
          match_byte <<= 1;
          uint32_t bit;
          RC_BIT(lit + ((1 + match_bit) << 8) + sym, bit = 0, bit = 1);
          sym = (sym << 1) | bit;
          // The match byte helps only while its bits agree with the literal's. At the first
          // difference the remaining bits come from the plain table in the loop below.
          if (match_bit != bit) break;
        } while (sym < 0x100);
      }
      while (sym < 0x100) RC_BIT(lit + sym, sym <<= 1, sym = (sym << 1) | 1);
      base[pos++] = static_cast<uint8_t>(sym);
      // Steps back towards state 0, which is reached after a few literals: for example 11 goes to
      // 5, then 2, then 0.
      state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
      continue;
    }

    uint32_t len;
    uint16_t *lc_probs;
    bool rep;
    RC_BIT(probs + kIsRep + state, rep = false, rep = true);
    if (!rep) {
      // Makes room for the new distance, which goes into rep0 once it has been decoded below.
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      lc_probs = probs + kLenCoder;
      state = state < 7 ? 7 : 10;
    } else {
      if (at_limit) {
        rc = MORVEK_ERR_LZMA_DATA;
        goto done;
      }
      if (rep0 >= pos + ring_full) {
        rc = MORVEK_ERR_LZMA_DICT;
        goto done;
      }
      bool g0;
      RC_BIT(probs + kIsRepG0 + state, g0 = false, g0 = true);
      if (!g0) {
        bool long_rep;
        RC_BIT(probs + kIsRep0Long + (state << 4) + pos_state, long_rep = false, long_rep = true);
        if (!long_rep) {
          // Short rep: one byte at rep0.
          base[pos] = HIST(rep0);
          // Kept apart from the assignment because HIST reads pos too.
          pos++;
          state = state < 7 ? 9 : 11;
          continue;
        }
      } else {
        // Moves the chosen distance to the front and keeps the others in order: choosing rep2 from
        // (a, b, c, d) leaves (c, a, b, d).
        uint32_t dist;
        bool g1;
        RC_BIT(probs + kIsRepG1 + state, g1 = false, g1 = true);
        if (!g1) {
          dist = rep1;
        } else {
          bool g2;
          RC_BIT(probs + kIsRepG2 + state, g2 = false, g2 = true);
          if (!g2) {
            dist = rep2;
          } else {
            dist = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = dist;
      }
      lc_probs = probs + kRepLenCoder;
      // Changed only now, because the rep flags above are indexed by the state before this symbol.
      state = state < 7 ? 8 : 11;
    }

    // Length: 2 .. 273.
    {
      // Two choice bits select a tree: 0 to 7, 8 to 15 or 16 to 271. For example choices 1, 0 and
      // tree value 3 give 11, which becomes length 13 once kMatchMinLen is added.
      bool c1;
      RC_BIT(lc_probs + kLenChoice, c1 = false, c1 = true);
      if (!c1) {
        RC_TREE(lc_probs + kLenLow + (pos_state << 3), 3, len);
      } else {
        bool c2;
        RC_BIT(lc_probs + kLenChoice2, c2 = false, c2 = true);
        if (!c2) {
          RC_TREE(lc_probs + kLenMid + (pos_state << 3), 3, len);
          len += 8;
        } else {
          RC_TREE(lc_probs + kLenHigh, 8, len);
          len += 16;
        }
      }
    }

    if (!rep) {
      // Distance of a new match.
      uint32_t len_state = len < 3 ? len : 3;
      uint32_t slot;
      // len has not had kMatchMinLen added yet, so the four tables stand for lengths 2, 3, 4, and
      // 5 or more.
      RC_TREE(probs + kPosSlot + (len_state << 6), 6, slot);
      uint32_t dist;
      if (slot < 4) {
        dist = slot;
      } else {
        // The slot gives the top two bits of the distance and the number of bits below them. Slot
        // 10 has ndb 4 and base 2 << 4 = 32, so it covers 32 to 47.
        uint32_t ndb = (slot >> 1) - 1;
        dist = (2 | (slot & 1)) << ndb;
        if (slot < 14) {
          uint16_t *sp = probs + kSpecPos + dist - slot - 1;
          uint32_t m = 1;
          // This tree is read lowest bit first, so each 1 sets bit i of dist directly.
          for (uint32_t i = 0; i < ndb; i++) RC_BIT(sp + m, m <<= 1, (m = (m << 1) | 1, dist |= 1u << i));
        } else {
          // From slot 14 on, all but the lowest four extra bits are read at even odds without a
          // probability; slot 14 has ndb 6 and so two such bits.
          uint32_t direct = ndb - 4;
          dist = 2 | (slot & 1);
          do {
            RC_NORM();
            range >>= 1;
            code -= range;
            // t is all ones when the subtraction went below zero, meaning the bit is 0. Then t + 1
            // adds nothing to dist and range & t restores code; otherwise t is 0 and dist gains a
            // 1.
            uint32_t t = 0u - (code >> 31);
            dist = (dist << 1) + (t + 1);
            code += range & t;
          } while (--direct);
          dist <<= 4;
          uint32_t m = 1;
          for (uint32_t i = 0; i < 4; i++) RC_BIT(probs + kAlign + m, m <<= 1, (m = (m << 1) | 1, dist |= 1u << i));
        }
      }
      // Reached only through slot 63 with every lower bit set, so no usable distance is lost to
      // the marker.
      if (dist == 0xFFFFFFFFu) {
        // The end marker.
        if (eos == EOS_NEVER) {
          rc = kMarkerRefused;
          goto done;
        }
        rc = RUN_MARKER;
        // Takes the byte still owed, so in_used reaches the end of the data. If the input has run
        // dry, this can replace RUN_MARKER with an error.
        RC_NORM();
        goto done;
      }
      if (at_limit) {
        rc = MORVEK_ERR_LZMA_DATA;
        goto done;
      }
      rep0 = dist;
      // rep0 is the distance minus one, so it must be below the number of history bytes. With no
      // history even 0 is refused.
      if (rep0 >= pos + ring_full) {
        rc = MORVEK_ERR_LZMA_DICT;
        goto done;
      }
    }

    len += kMatchMinLen;
    // The whole match must fit; nothing of it is written otherwise. Callers that know the exact
    // size turn this code into a data error.
    if (len > end - pos) {
      rc = MORVEK_CODEC_ENOBUFS;
      goto done;
    }
    if (rep0 < pos) {
      uint8_t *dst = base + pos;
      const uint8_t *src = dst - rep0 - 1;
      pos += len;
      // The distance is at least the length, so source and destination do not overlap and a single
      // memcpy will do.
      if (rep0 + 1 >= len) {
        memcpy(dst, src, len);
      } else if (rep0 == 0) {
        memset(dst, *src, len);  // a run of one byte
      } else {
        // Overlapping: whole steps of 8 are safe once the distance is 8 or more.
        if (rep0 >= 7) {
          for (; len >= 8; len -= 8, dst += 8, src += 8) memcpy(dst, src, 8);
        }
        while (len--) *dst++ = *src++;
      }
    } else {
      // The source starts in the ring but may run on into base as pos grows. HIST picks the right
      // side for each byte, so this goes one byte at a time.
      while (len--) {
        base[pos] = HIST(rep0);
        pos++;
      }
    }
  }
  // Take the last normalisation the encoder's flush implies, so in_used
  // covers every byte of the data.
  RC_NORM();

// Reached on success and on errors alike: state, distances, total and both output counts are
// stored either way.
done:
#undef RC_NORM
#undef RC_BIT
#undef RC_TREE
#undef HIST
  d->state = state;
  d->rep[0] = rep0;
  d->rep[1] = rep1;
  d->rep[2] = rep2;
  d->rep[3] = rep3;
  d->total += pos - start;
  if (produced) *produced = pos;
  if (in_used) *in_used = static_cast<uint64_t>(ip - in);
  return rc;
}

}  // namespace

// ---- Properties and raw LZMA -------------------------------------------------

int morvek_lzma_props_from_byte(morvek_lzma_props_t *props, uint8_t byte, uint32_t dict_size) {
  if (!props) return MORVEK_CODEC_EINVAL;
  morvek_lzma_props_t p{};
  // Works on a local copy, so *props is untouched when the byte or the size is refused.
  if (!props_byte_split(byte, &p) || dict_size < 1 || dict_size > MORVEK_LZMA_DICT_MAX) return MORVEK_ERR_LZMA_PROPS;
  p.dict_size = dict_size;
  *props = p;
  return 0;
}

int morvek_lzma_props_decode(morvek_lzma_props_t *props, const uint8_t *five) {
  if (!props || !five) return MORVEK_CODEC_EINVAL;
  // The size is little-endian: bytes 00 00 01 00 give 65536.
  uint32_t dict = static_cast<uint32_t>(five[1]) | static_cast<uint32_t>(five[2]) << 8 |
                  static_cast<uint32_t>(five[3]) << 16 | static_cast<uint32_t>(five[4]) << 24;
  // This minimum applies to the five-byte header form only; morvek_lzma_props_from_byte accepts
  // sizes from 1.
  if (dict < 4096) return MORVEK_ERR_LZMA_PROPS;
  return morvek_lzma_props_from_byte(props, five[0], dict);
}

int morvek_lzma_decoder_new(morvek_arena_t *arena, const morvek_lzma_props_t *props,
                            morvek_lzma_decoder_t **decoder) {
  if (!arena || !props || !decoder) return MORVEK_CODEC_EINVAL;
  if (!props_ok(*props)) return MORVEK_ERR_LZMA_PROPS;
  auto *d = static_cast<morvek_lzma_decoder_t *>(morvek_arena_alloc(arena, sizeof(morvek_lzma_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena;
  d->props = *props;
  d->ring = nullptr;
  d->ring_size = 0;
  empty_dict(d);
  init_probs(d);
  *decoder = d;
  return 0;
}

// Keeps the dictionary and total, so later matches can still reach earlier output.
void morvek_lzma_decoder_reset_state(morvek_lzma_decoder_t *decoder) {
  if (decoder) init_probs(decoder);
}

void morvek_lzma_decoder_reset(morvek_lzma_decoder_t *decoder) {
  if (!decoder) return;
  init_probs(decoder);
  empty_dict(decoder);
}

void morvek_lzma_decoder_free(morvek_lzma_decoder_t *) {}

// Decodes exactly out_cap bytes: the caller must know the size, since an end marker is an error
// here. Probabilities start afresh on each call, while the history carries over unless
// reset_dictionary is set.
int morvek_lzma_decode(morvek_lzma_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                       uint64_t out_cap, uint64_t *out_len, uint64_t *in_used, int reset_dictionary) {
  if (!decoder || !in || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  init_probs(decoder);
  if (reset_dictionary) empty_dict(decoder);
  uint64_t used = 0, produced = 0;
  int rc = lzma_run(decoder, in, in_len, &used, out, 0, out_cap, EOS_NEVER, &produced);
  if (rc == kMarkerRefused) rc = MORVEK_ERR_LZMA_DICT;  // the marker's distance is beyond any data
  if (rc < 0) return rc;
  // Appended only after the run, which reads older history from the ring and its own output from
  // out. Later calls then need no access to this buffer.
  rc = ring_append(decoder, out, out_cap);
  if (rc) return rc;
  *out_len = out_cap;
  if (in_used) *in_used = used;
  return 0;
}

// Decodes one chunk that must fill out_cap exactly. The reset levels are cumulative through the >=
// tests: new properties also reset the state, and a dictionary reset does all three.
int morvek_lzma_decode_chunk(morvek_lzma_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                             uint64_t out_cap, uint64_t *in_used, int reset, uint8_t props_byte) {
  if (!decoder || !in || (!out && out_cap)) return MORVEK_CODEC_EINVAL;
  if (reset >= MORVEK_LZMA_NEW_PROPS) {
    // Starting from the current properties keeps dict_size, and a refused byte leaves the
    // decoder's properties as they were.
    morvek_lzma_props_t p = decoder->props;
    if (!props_byte_split(props_byte, &p)) return MORVEK_ERR_LZMA_PROPS;
    decoder->props = p;
  }
  if (reset >= MORVEK_LZMA_RESET_STATE) init_probs(decoder);
  if (reset >= MORVEK_LZMA_RESET_DICT) empty_dict(decoder);
  uint64_t used = 0;
  int rc = lzma_run(decoder, in, in_len, &used, out, 0, out_cap, EOS_NEVER, nullptr);
  // The chunk's size is exact, so a match running past it means bad data, not a small buffer.
  if (rc == kMarkerRefused || rc == MORVEK_CODEC_ENOBUFS) rc = MORVEK_ERR_LZMA_DATA;
  if (rc < 0) return rc;
  rc = ring_append(decoder, out, out_cap);
  if (rc) return rc;
  if (in_used) *in_used = used;
  return 0;
}

// Adds bytes that were stored uncompressed to the history, leaving probabilities and rep distances
// alone.
int morvek_lzma_decoder_feed(morvek_lzma_decoder_t *decoder, const uint8_t *data, uint64_t len,
                             int reset_dictionary) {
  if (!decoder || (!data && len)) return MORVEK_CODEC_EINVAL;
  if (reset_dictionary) empty_dict(decoder);
  // lzma_run counts its own output, but these bytes bypass it; without this the next chunk would
  // use the wrong position contexts.
  decoder->total += len;
  return ring_append(decoder, data, len);
}

// ---- LZMA2 -------------------------------------------------------------------

uint64_t morvek_lzma2_dict_size(uint8_t b) {
  if (b > 40) return 0;
  // The formula would give 2 << 31 = 2^32, one more than 32 bits hold.
  if (b == 40) return 0xFFFFFFFFull;
  // Sizes alternate between 2 and 3 times a power of two: 1 gives 3 << 11 = 6144, and 24 gives 2
  // << 23 = 16 MiB.
  return static_cast<uint64_t>(2 | (b & 1)) << (b / 2 + 11);
}

// Walks the chunks up to the zero control byte. The output buffer itself serves as the dictionary,
// so the ring stays unallocated and matches are copied straight from out.
int morvek_lzma2_decode(const uint8_t *in, uint64_t in_len, uint32_t dict_size, uint8_t *out, uint64_t out_cap,
                        uint64_t *out_len, uint64_t *in_used) {
  if (!in || (!out && out_cap) || !out_len) return MORVEK_CODEC_EINVAL;
  // The state is large (about 28 KiB): keep it off the stack.
  morvek_arena_ptr arena(morvek_arena_new(sizeof(morvek_lzma_decoder_t) + 64));
  if (!arena) return MORVEK_CODEC_ENOMEM;
  auto *d = static_cast<morvek_lzma_decoder_t *>(morvek_arena_alloc(arena.get(), sizeof(morvek_lzma_decoder_t)));
  if (!d) return MORVEK_CODEC_ENOMEM;
  d->arena = arena.get();
  d->props = morvek_lzma_props_t{0, 0, 0, dict_size ? dict_size : 1};
  d->ring = nullptr;
  d->ring_size = 0;
  empty_dict(d);
  init_probs(d);

  uint64_t ip = 0;
  uint64_t dict_start = 0;  // the dictionary is out[dict_start .. pos)
  uint64_t pos = 0;
  // The first chunk must reset the dictionary, and the first compressed chunk must bring
  // properties; the zeros set above are only placeholders.
  bool need_dict_reset = true;
  bool need_props = true;
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (ip >= in_len) return MORVEK_ERR_XZ_DATA;
    uint8_t control = in[ip++];
    if (control == 0x00) break;
    if (control == 0x01 || control == 0x02) {
      if (control == 0x02 && need_dict_reset) return MORVEK_ERR_XZ_DATA;
      if (in_len - ip < 2) return MORVEK_ERR_XZ_DATA;
      // Sizes are stored minus one: 00 00 means 1 byte and FF FF means 65536.
      uint64_t size = (static_cast<uint64_t>(in[ip]) << 8 | in[ip + 1]) + 1;
      ip += 2;
      if (in_len - ip < size) return MORVEK_ERR_XZ_DATA;
      if (out_cap - pos < size) return MORVEK_CODEC_ENOBUFS;
      if (control == 0x01) {
        dict_start = pos;
        d->total = 0;
        need_dict_reset = false;
        // After an uncompressed dictionary reset, the next compressed chunk has to carry new
        // properties.
        need_props = true;
      }
      memcpy(out + pos, in + ip, size);
      ip += size;
      pos += size;
      // Keeps total equal to pos - dict_start, on which the position contexts of the next
      // compressed chunk depend.
      d->total += size;
      continue;
    }
    if (control < 0x80) return MORVEK_ERR_LZMA2_CHUNK;
    if (in_len - ip < 4) return MORVEK_ERR_XZ_DATA;
    // The low five control bits are the top of a 21-bit size. Control 0xE1 with 00 00 gives
    // 0x10000 + 1 = 65537; the largest is 2 MiB.
    uint64_t unpacked = ((static_cast<uint64_t>(control & 0x1F) << 16) | static_cast<uint64_t>(in[ip]) << 8 | in[ip + 1]) + 1;
    uint64_t packed = (static_cast<uint64_t>(in[ip + 2]) << 8 | in[ip + 3]) + 1;
    ip += 4;
    // Control 0x80 gives 0, 0xA0 gives 1, 0xC0 gives 2 and 0xE0 gives 3.
    int reset = (control >> 5) & 3;
    if (reset == MORVEK_LZMA_RESET_DICT) {
      dict_start = pos;
      d->total = 0;
      need_dict_reset = false;
    } else if (need_dict_reset) {
      return MORVEK_ERR_XZ_DATA;
    }
    if (reset >= MORVEK_LZMA_NEW_PROPS) {
      if (ip >= in_len) return MORVEK_ERR_XZ_DATA;
      morvek_lzma_props_t p = d->props;
      if (!props_byte_split(in[ip++], &p)) return MORVEK_ERR_XZ_DATA;
      d->props = p;
      need_props = false;
    } else if (need_props) {
      return MORVEK_ERR_XZ_DATA;
    }
    if (reset >= MORVEK_LZMA_RESET_STATE) init_probs(d);
    if (in_len - ip < packed) return MORVEK_ERR_XZ_DATA;
    if (out_cap - pos < unpacked) return MORVEK_CODEC_ENOBUFS;
    uint64_t used = 0;
    // With base at dict_start and an empty ring, a distance reaching before the last dictionary
    // reset is refused by the core.
    uint8_t *dict = out + dict_start;
    int rc = lzma_run(d, in + ip, packed, &used, dict, pos - dict_start, pos - dict_start + unpacked, EOS_NEVER,
                      nullptr);
    if (rc == kMarkerRefused || rc == MORVEK_CODEC_ENOBUFS) return MORVEK_ERR_LZMA_DATA;
    if (rc < 0) return rc;
    // A chunk must use up its packed bytes exactly. The core's closing normalisation makes this
    // comparison valid.
    if (used != packed) return MORVEK_ERR_XZ_DATA;
    ip += packed;
    pos += unpacked;
  }
  *out_len = pos;
  if (in_used) *in_used = ip;
  return 0;
}

// ---- .lzma -------------------------------------------------------------------

namespace {

struct alone_ctx {
  const uint8_t *in;
  uint64_t in_len;
  morvek_lzma_props_t props;
  uint64_t declared;  // UINT64_MAX: unknown
};

// One attempt at a given buffer size. It starts over with a new decoder each time and leaves the
// context unchanged, so it can be repeated with a larger buffer.
int alone_decode(void *context, uint8_t *out, uint64_t cap, uint64_t *out_len) {
  auto *c = static_cast<alone_ctx *>(context);
  morvek_arena_ptr arena(morvek_arena_new(sizeof(morvek_lzma_decoder_t) + 64));
  if (!arena) return MORVEK_CODEC_ENOMEM;
  morvek_lzma_decoder_t *d = nullptr;
  int rc = morvek_lzma_decoder_new(arena.get(), &c->props, &d);
  if (rc) return rc;
  const bool known = c->declared != UINT64_MAX;
  // With a declared size, a buffer smaller than it is filled first, so the
  // data proves the size before a larger buffer is tried.
  const bool whole = !known || c->declared <= cap;
  // With 1000 bytes declared, a buffer of 400 is filled to 400 and reported as too small, while
  // one of 4096 stops at 1000.
  uint64_t end = whole && known ? c->declared : cap;
  const uint8_t *data = c->in + 13;
  uint64_t data_len = c->in_len - 13;
  uint64_t used = 0, produced = 0;
  // An unknown size needs the marker to find the end; a known size allows one after the last byte;
  // a partial fill must not meet one.
  eos_mode mode = !known ? EOS_REQUIRED : whole ? EOS_OPTIONAL : EOS_NEVER;
  rc = lzma_run(d, data, data_len, &used, out, 0, end, mode, &produced);
  if (rc == kMarkerRefused) return MORVEK_ERR_LZMA_DATA;  // the data ends before its declared size
  // When the declared size fits the buffer, a match running past it contradicts the header. In the
  // other cases the buffer is just too small.
  if (rc == MORVEK_CODEC_ENOBUFS) return whole && known ? static_cast<int>(MORVEK_ERR_LZMA_DATA) : static_cast<int>(MORVEK_CODEC_ENOBUFS);
  if (rc < 0) return rc;
  // With an unknown size the core stops at a full buffer without looking for the marker, so 1024
  // bytes of data in a 1024-byte buffer still need a larger one.
  if (!whole || (!known && rc != RUN_MARKER)) return MORVEK_CODEC_ENOBUFS;
  if (known && rc == RUN_MARKER && produced != end) return MORVEK_ERR_LZMA_DATA;
  if (used < data_len) return MORVEK_ERR_LZMA_DATA;  // bytes after the stream
  *out_len = produced;
  return 0;
}

}  // namespace

int morvek_lzma_alone_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                        uint64_t *out_len, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  if (in_len < 13) return MORVEK_ERR_LZMA_DATA;
  alone_ctx c{in, in_len, {}, 0};
  int rc = morvek_lzma_props_decode(&c.props, in);
  if (rc) return rc;
  c.declared = 0;
  // The size field is little-endian; eight FF bytes give UINT64_MAX, the value for unknown.
  for (int i = 0; i < 8; i++) c.declared |= static_cast<uint64_t>(in[5 + i]) << (8 * i);
  if (c.declared == 0) {
    // Nothing to decode; the data may still hold an end marker only.
    static uint8_t s_empty;
    *out = &s_empty;
    *out_len = 0;
    return 0;
  }
  // Refuses an oversized declaration before any buffer is allocated. An unknown size cannot be
  // judged here, so max_out is also handed to the growing loop.
  if (max_out && c.declared != UINT64_MAX && c.declared > max_out) return MORVEK_ERR_CODEC_LIMIT;
  uint64_t first;
  if (c.declared != UINT64_MAX) {
    first = morvek_oneshot_trust(c.declared, in_len);
  } else {
    uint64_t body = in_len - 13;
    // Starts at 20 times the body, clamped against overflow, with a floor of 1024: a 100-byte body
    // gives 2000 and a 10-byte body gives 1024.
    first = body > UINT64_MAX / 20 ? UINT64_MAX : body * 20;
    if (first < 1024) first = 1024;
  }
  return morvek_oneshot_grow(alone_decode, &c, first, max_out, arena, out, out_len);
}

int morvek_lzma_alone_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len) {
  return morvek_lzma_alone_uncompress_capped(in, in_len, arena, out, out_len, 0);
}
