// DEFLATE decoder and encoder: hand-made streams for the edge cases, round
// trips at every level, resumption over tiny buffers, and python3's zlib as
// the peer for raw streams both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compress/deflate.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string to_string(const uint8_t *p, uint64_t n) { return std::string(reinterpret_cast<const char *>(p), n); }

// The length and distance codes' bases and extra bits, written out here
// from RFC 1951 rather than taken from the encoder's own tables.
const uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// `in` compressed at `level` into *out; the call's status.
int deflate_of(const std::string &in, int level, bytes *out) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  const int rc =
      morvek_deflate_compress(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &z, &zlen, level);
  if (rc == 0) out->assign(z, z + zlen);
  return rc;
}

// Writes fields least significant bit first, Huffman codes reversed, as RFC 1951 packs them.
struct BitWriter {
  bytes out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = 0; i < bits; i++) {
      acc |= ((v >> i) & 1u) << n;
      if (++n == 8) {
        out.push_back(static_cast<uint8_t>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void code(uint32_t c, int bits) {
    for (int i = bits - 1; i >= 0; i--) put((c >> i) & 1u, 1);
  }
  bytes finish() {
    if (n) out.push_back(static_cast<uint8_t>(acc));
    acc = 0;
    n = 0;
    return out;
  }
};

// Fixed-code literal/length symbol.
void fixed_sym(BitWriter &w, int sym) {
  if (sym < 144) w.code(0x30 + sym, 8);
  else if (sym < 256) w.code(0x190 + sym - 144, 9);
  else if (sym < 280) w.code(sym - 256, 7);
  else w.code(0xC0 + sym - 280, 8);
}

struct Decoded {
  int rc;
  std::string data;
  uint64_t consumed;
  int32_t held_bytes = 0;  // whole bytes left in the bit buffer after the end
};

Decoded one_shot(const bytes &in) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0, consumed = 0;
  int rc = morvek_inflate(in.data(), in.size(), arena.get(), &out, &len, &consumed);
  Decoded d{rc, rc == 0 ? to_string(out, len) : std::string(), consumed};
  if (rc == 0) {
    EXPECT_NE(out, nullptr);
  }
  return d;
}

// Streams through the state with the given input and output steps.
Decoded streamed(const bytes &in, uint64_t in_step, uint64_t out_cap) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_inflate_state_t *s = nullptr;
  EXPECT_EQ(morvek_inflate_new(arena.get(), &s), 0);
  std::vector<uint8_t> buf(out_cap);
  std::string got;
  uint64_t pos = 0, avail = 0;
  for (int guard = 0; guard < 100000000; guard++) {
    if (avail < in.size() && (avail - pos < in_step || avail == pos)) avail = std::min<uint64_t>(in.size(), avail + in_step);
    uint64_t produced = 0;
    int rc = morvek_inflate_run(s, in.data(), avail, buf.data(), out_cap, &produced, &pos);
    got.append(reinterpret_cast<char *>(buf.data()), produced);
    if (rc == 0) {
      uint32_t bits = 0;
      int32_t count = 0;
      EXPECT_EQ(morvek_inflate_get_bits(s, &bits, &count), 0);
      return {0, got, pos, count / 8};
    }
    if (rc == MORVEK_CODEC_ENOBUFS) continue;
    if (rc == MORVEK_ERR_INFLATE_DATA && morvek_inflate_needs_input(s) && avail < in.size()) {
      EXPECT_EQ(pos, avail) << "a run short of input takes all of it";
      continue;
    }
    return {rc, got, pos};
  }
  return {-1, got, pos};
}

std::string python(const std::string &script, const std::string &input) {
  testkit::RunResult r = testkit::run_shell("python3 -c " + testkit::shell_quote(script), input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

const char *kPyRawCompress =
    "import sys,zlib\n"
    "d=sys.stdin.buffer.read()\n"
    "for lvl in (1,6,9):\n"
    "  c=zlib.compressobj(lvl,zlib.DEFLATED,-15)\n"
    "  z=c.compress(d)+c.flush()\n"
    "  sys.stdout.buffer.write(len(z).to_bytes(8,'little')+z)\n";

std::vector<std::string> sample_inputs() {
  std::string pattern = testkit::pseudo_random_bytes(1000, 7);
  std::string repeated;
  while (repeated.size() < 200000) repeated += pattern;
  std::string text;
  for (int i = 0; text.size() < 300000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
  return {"",
          "a",
          std::string(19, 'x'),
          std::string(20, 'x'),
          testkit::pseudo_random_bytes(70000, 3),
          repeated,
          text};
}

TEST(Inflate, HandMadeStreams) {
  struct Case {
    const char *name;
    bytes in;
    int rc;
    std::string out;
  };
  BitWriter rep;  // one literal then length 258 at distance 1
  rep.put(1, 1);
  rep.put(1, 2);
  fixed_sym(rep, 'a');
  fixed_sym(rep, 285);
  rep.code(0, 5);
  fixed_sym(rep, 256);
  BitWriter far;  // distance 2 after one byte
  far.put(1, 1);
  far.put(1, 2);
  fixed_sym(far, 'a');
  fixed_sym(far, 257);
  far.code(1, 5);
  fixed_sym(far, 256);
  BitWriter len286;
  len286.put(1, 1);
  len286.put(1, 2);
  fixed_sym(len286, 'a');
  fixed_sym(len286, 286);
  BitWriter dist30;
  dist30.put(1, 1);
  dist30.put(1, 2);
  fixed_sym(dist30, 'a');
  fixed_sym(dist30, 257);
  dist30.code(30, 5);
  BitWriter two_blocks;  // a non-final fixed block then a final stored one
  two_blocks.put(0, 1);
  two_blocks.put(1, 2);
  fixed_sym(two_blocks, 'x');
  fixed_sym(two_blocks, 256);
  two_blocks.put(1, 1);
  two_blocks.put(0, 2);
  bytes tb = two_blocks.finish();
  for (uint8_t b : bytes{2, 0, 0xFD, 0xFF, 'y', 'z'}) tb.push_back(b);
  const Case cases[] = {
      {"empty stored block", {0x01, 0x00, 0x00, 0xFF, 0xFF}, 0, ""},
      {"stored block", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}, 0, "abc"},
      {"NLEN mismatch", {0x01, 0x03, 0x00, 0xFC, 0xFE, 'a', 'b', 'c'}, MORVEK_ERR_INFLATE_DATA, ""},
      {"stored data cut short", {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a'}, MORVEK_ERR_INFLATE_DATA, ""},
      {"block type 3", {0x07, 0x00}, MORVEK_ERR_INFLATE_DATA, ""},
      {"match of 258 at distance 1", rep.finish(), 0, std::string(259, 'a')},
      {"distance past the start", far.finish(), MORVEK_ERR_INFLATE_DISTANCE, ""},
      {"length symbol 286", len286.finish(), MORVEK_ERR_INFLATE_LENGTH, ""},
      {"distance symbol 30", dist30.finish(), MORVEK_ERR_INFLATE_DISTANCE, ""},
      {"fixed then stored", tb, 0, "xyz"},
      // Dynamic header with HCLEN lengths all zero: the code-length code is empty.
      {"empty code-length code", {0x05, 0x00, 0x00, 0x00, 0x00}, MORVEK_ERR_INFLATE_DATA, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = one_shot(c.in);
    EXPECT_EQ(d.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(d.data, c.out);
      EXPECT_EQ(d.consumed, c.in.size());
      Decoded s = streamed(c.in, 1, 1);
      EXPECT_EQ(s.rc, 0);
      EXPECT_EQ(s.data, c.out);
    }
  }
}

TEST(Inflate, DynamicRepeatWithoutPrevious) {
  // HLIT=257, HDIST=1, HCLEN=18 lengths; code-length code gives symbol 16 a
  // 1-bit code and 0 another, then the first length symbol is 16.
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(0, 5);
  w.put(0, 5);
  w.put(14, 4);  // 18 code-length lengths
  const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 18; i++) w.put(order[i] == 16 || order[i] == 0 ? 1 : 0, 3);
  w.code(1, 1);  // symbol 16 (codes: 0 -> "0", 16 -> "1")
  w.put(0, 2);
  Decoded d = one_shot(w.finish());
  EXPECT_EQ(d.rc, MORVEK_ERR_INFLATE_HUFFMAN);
}

TEST(Inflate, UnusedCodeLengthPatternIsCorruptNotTruncated) {
  // 19 code-length codes of 7 bits leave 1111111 unused; a stream that sends
  // it is corrupt. It must not be taken for a cut stream: a streaming caller
  // would wait for bits the decoder never reads.
  BitWriter w;
  w.put(0, 1);
  w.put(2, 2);
  w.put(31, 5);
  w.put(31, 5);
  w.put(15, 4);
  for (int i = 0; i < 19; i++) w.put(7, 3);
  for (int i = 0; i < 8; i++) w.put(0xFF, 8);
  bytes in = w.finish();
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_inflate_state_t *s = nullptr;
  ASSERT_EQ(morvek_inflate_new(arena.get(), &s), 0);
  uint8_t out[64];
  uint64_t produced = 0, pos = 0;
  EXPECT_EQ(morvek_inflate_run(s, in.data(), in.size(), out, sizeof out, &produced, &pos), MORVEK_ERR_INFLATE_DATA);
  EXPECT_EQ(morvek_inflate_needs_input(s), 0);
  // Fed a few bytes at a time, it still ends with the error instead of asking
  // for input it leaves untaken.
  morvek_inflate_reset(s);
  pos = 0;
  int rc = 0;
  for (uint64_t end = 3;; end = std::min<uint64_t>(end + 3, in.size())) {
    rc = morvek_inflate_run(s, in.data(), end, out, sizeof out, &produced, &pos);
    if (!(rc == MORVEK_ERR_INFLATE_DATA && morvek_inflate_needs_input(s)) || end == in.size()) break;
  }
  EXPECT_EQ(rc, MORVEK_ERR_INFLATE_DATA);
  EXPECT_EQ(morvek_inflate_needs_input(s), 0);
}

TEST(Inflate, ArgumentsAndTrailingBytes) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  const uint8_t empty[] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(morvek_inflate(empty, 0, arena.get(), &out, &len, nullptr), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_inflate(empty, 5, nullptr, &out, &len, nullptr), MORVEK_CODEC_EINVAL);
  // A run may be handed no input and no output: it asks for more input.
  morvek_inflate_state_t *s = nullptr;
  ASSERT_EQ(morvek_inflate_new(arena.get(), &s), 0);
  uint64_t produced = 0, pos = 0;
  EXPECT_EQ(morvek_inflate_run(s, nullptr, 0, nullptr, 0, &produced, &pos), MORVEK_ERR_INFLATE_DATA);
  EXPECT_EQ(morvek_inflate_needs_input(s), 1);
  EXPECT_EQ(morvek_inflate_run(s, empty, 5, nullptr, 0, &produced, &pos), 0);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(morvek_inflate_run(nullptr, empty, 5, nullptr, 0, &produced, &pos), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(out, nullptr);
  uint64_t consumed = 0;
  ASSERT_EQ(morvek_inflate(empty, sizeof empty, arena.get(), &out, &len, &consumed), 0);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(consumed, 5u);
  // Our own fixed block followed by junk: consumed stops at the stream's end.
  std::string text = "consumed must end where the stream ends, consumed must end";
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(text.data()), text.size(), arena.get(), &z,
                                    &zlen, 6),
            0);
  for (uint8_t junk : {0x00, 0xFF, 0x5A}) {
    bytes in(z, z + zlen);
    in.insert(in.end(), 9, junk);
    Decoded d = one_shot(in);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.data, text);
    EXPECT_EQ(d.consumed, zlen);
  }
}

TEST(Inflate, CappedStopsAtTheLimit) {
  std::string big(1 << 20, 'q');
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr, *out = nullptr;
  uint64_t zlen = 0, len = 0;
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(big.data()), big.size(), arena.get(), &z, &zlen,
                                    9),
            0);
  EXPECT_EQ(morvek_inflate_capped(z, zlen, arena.get(), &out, &len, nullptr, big.size() - 1), MORVEK_ERR_CODEC_LIMIT);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(morvek_inflate_capped(z, zlen, arena.get(), &out, &len, nullptr, big.size()), 0);
  EXPECT_EQ(len, big.size());
  ASSERT_EQ(morvek_inflate_capped(z, zlen, arena.get(), &out, &len, nullptr, 0), 0);
  EXPECT_EQ(to_string(out, len), big);
}

TEST(Inflate, InterruptFlagStopsDecoding) {
  std::string big(4 << 20, 'r');
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr, *out = nullptr;
  uint64_t zlen = 0, len = 0;
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(big.data()), big.size(), arena.get(), &z, &zlen,
                                    1),
            0);
  volatile int flag = 1;
  morvek_intr_install(&flag);
  EXPECT_EQ(morvek_inflate(z, zlen, arena.get(), &out, &len, nullptr), MORVEK_CODEC_EINTR);
  EXPECT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(big.data()), big.size(), arena.get(), &z, &zlen,
                                    6),
            MORVEK_CODEC_EINTR);
  morvek_intr_install(nullptr);
}

TEST(Deflate, FixedShapes) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t len = 0;
  const bytes empty_block = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  for (int level : {0, 1, 6, 9, 100}) {
    ASSERT_EQ(morvek_deflate_compress(nullptr, 0, arena.get(), &out, &len, level), 0);
    EXPECT_EQ(bytes(out, out + len), empty_block) << level;
  }
  EXPECT_EQ(morvek_deflate_compress(nullptr, 0, nullptr, &out, &len, 6), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_deflate_store(nullptr, 3, arena.get(), &out, &len), MORVEK_CODEC_EINVAL);

  std::string s19(19, 'k');
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(s19.data()), 19, arena.get(), &out, &len, 9), 0);
  ASSERT_EQ(len, 24u);
  EXPECT_EQ(out[0], 0x01);
  EXPECT_EQ(out[1], 19);

  // 20 equal bytes: two literals (position 0 is never a source) then 18 at distance 1.
  std::string s20(20, 'k');
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  fixed_sym(w, 'k');
  fixed_sym(w, 'k');
  fixed_sym(w, 268);  // lengths 17-18, one extra bit
  w.put(1, 1);
  w.code(0, 5);
  fixed_sym(w, 256);
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(s20.data()), 20, arena.get(), &out, &len, 9), 0);
  EXPECT_EQ(bytes(out, out + len), w.finish());

  std::string r70 = testkit::pseudo_random_bytes(70000, 5);
  ASSERT_EQ(morvek_deflate_compress(reinterpret_cast<const uint8_t *>(r70.data()), r70.size(), arena.get(), &out, &len,
                                    0),
            0);
  ASSERT_EQ(len, 70000u + 10);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1] | out[2] << 8, 65535);
  EXPECT_EQ(out[5 + 65535], 0x01);
  EXPECT_EQ(out[6 + 65535] | out[7 + 65535] << 8, 4465);
}

TEST(Deflate, LevelsRoundTripAndHighLevelsAgree) {
  for (const std::string &in : sample_inputs()) {
    SCOPED_TRACE(in.size());
    std::string at9;
    for (int level : {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 100}) {
      bytes zb;
      ASSERT_EQ(deflate_of(in, level, &zb), 0);
      const uint8_t *z = zb.data();
      const uint64_t zlen = zb.size();
      std::string zs = to_string(z, zlen);
      if (level == 9) at9 = zs;
      if (level > 9) {
        EXPECT_EQ(zs, at9) << level;
      }
      Decoded d = one_shot(bytes(z, z + zlen));
      ASSERT_EQ(d.rc, 0) << level;
      EXPECT_TRUE(d.data == in) << level;
      EXPECT_EQ(d.consumed, zlen);
    }
  }
  std::string pattern = testkit::pseudo_random_bytes(1000, 9), rep;
  while (rep.size() < 200000) rep += pattern;
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  ASSERT_EQ(morvek_deflate(reinterpret_cast<const uint8_t *>(rep.data()), rep.size(), arena.get(), &z, &zlen), 0);
  EXPECT_LT(zlen, 5000u);
}

TEST(Inflate, TinyBuffersGiveTheSameBytes) {
  MORVEK_NEED_PEER("python3");
  for (const std::string &in : sample_inputs()) {
    if (in.size() > 100000) continue;  // byte-at-a-time runs stay quick under the sanitizers
    SCOPED_TRACE(in.size());
    std::string packed = python(kPyRawCompress, in);
    std::vector<bytes> streams;
    for (size_t at = 0; at + 8 <= packed.size();) {
      uint64_t n = 0;
      memcpy(&n, packed.data() + at, 8);
      streams.emplace_back(packed.begin() + at + 8, packed.begin() + at + 8 + n);
      at += 8 + n;
    }
    morvek_arena_ptr arena(morvek_arena_new(0));
    uint8_t *z = nullptr;
    uint64_t zlen = 0;
    ASSERT_EQ(morvek_deflate(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &z, &zlen), 0);
    streams.emplace_back(z, z + zlen);
    for (const bytes &st : streams) {
      Decoded whole = one_shot(st);
      ASSERT_EQ(whole.rc, 0);
      EXPECT_TRUE(whole.data == in);
      Decoded out1 = streamed(st, st.size(), 1);
      EXPECT_EQ(out1.rc, 0);
      EXPECT_TRUE(out1.data == in);
      Decoded in1 = streamed(st, 1, 65536);
      EXPECT_EQ(in1.rc, 0);
      EXPECT_TRUE(in1.data == in);
      EXPECT_EQ(in1.consumed, st.size());
      // Bytes after the stream (a container's trailer) are either left unread
      // or still whole in the bit buffer, however the input was fed.
      bytes tail = st;
      tail.insert(tail.end(), {'T', 'R', 'A', 'I', 'L', 'E', 'R', '!'});
      struct Feed {
        uint64_t in_step, out_cap;
      };
      for (Feed f : {Feed{1, 4096}, Feed{2, 4096}, Feed{5, 4096}, Feed{tail.size(), 1}, Feed{tail.size(), 300}}) {
        Decoded t = streamed(tail, f.in_step, f.out_cap);
        ASSERT_EQ(t.rc, 0);
        EXPECT_TRUE(t.data == in);
        EXPECT_EQ(t.consumed - t.held_bytes, st.size()) << f.in_step << " " << f.out_cap;
      }
      Decoded odd = streamed(st, 7, 300);
      EXPECT_EQ(odd.rc, 0);
      EXPECT_TRUE(odd.data == in);
    }
  }
}

namespace {

// Canonical codes (RFC 1951 3.2.2) for a set of code lengths.
std::vector<uint32_t> canonical_codes(const std::vector<int> &lens) {
  int count[16] = {0};
  for (int l : lens) count[l]++;
  count[0] = 0;
  uint32_t next[16] = {0};
  uint32_t code = 0;
  for (int len = 1; len <= 15; len++) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  std::vector<uint32_t> codes(lens.size(), 0);
  for (size_t i = 0; i < lens.size(); i++)
    if (lens[i]) codes[i] = next[lens[i]]++;
  return codes;
}

enum class Ending { end_of_block, distance_too_far, unused_pattern };

// One dynamic block whose literal/length and distance codes run from 1 to 15
// bits, so the decoder's wide tables miss on the long ones and its canonical
// walk takes over, mixed with table hits. Random literals and matches (every
// length code, distances up to the whole window, extra bits random); *want
// gets the bytes they stand for.
bytes long_code_stream(uint32_t seed, Ending ending, std::string *want) {
  // Lengths 1, 2, ..., 15, 15: a complete code of 16 symbols.
  const int lit_syms[16] = {'e', 257, 't', 265, 269, 'a', 273, 277, 281, 'q', 285, 283, 'z', 284, 280, 256};
  const int dist_syms[16] = {3, 0, 8, 13, 17, 21, 25, 29, 1, 27, 28, 26, 24, 22, 20, 23};
  std::vector<int> lit_lens(286, 0), dist_lens(30, 0);
  for (int i = 0; i < 16; i++) {
    lit_lens[lit_syms[i]] = i < 15 ? i + 1 : 15;
    dist_lens[dist_syms[i]] = i < 15 ? i + 1 : 15;
  }
  if (ending == Ending::unused_pattern) lit_lens[256] = 0;  // the last 15-bit pattern is left unused
  const std::vector<uint32_t> lit_codes = canonical_codes(lit_lens), dist_codes = canonical_codes(dist_lens);

  BitWriter w;
  w.put(1, 1);  // final
  w.put(2, 2);  // dynamic
  w.put(286 - 257, 5);
  w.put(30 - 1, 5);
  w.put(19 - 4, 4);
  // Code-length code: symbols 0..15 four bits each (so each code is the symbol), 16..18 unused.
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : order) w.put(sym < 16 ? 4 : 0, 3);
  for (int l : lit_lens) w.code(uint32_t(l), 4);
  for (int l : dist_lens) w.code(uint32_t(l), 4);

  uint32_t r = seed;
  auto rnd = [&](uint32_t n) {
    r = r * 1103515245u + 12345u;
    return (r >> 8) % n;
  };
  auto put_sym = [&](int sym) { w.code(lit_codes[size_t(sym)], lit_lens[size_t(sym)]); };
  want->clear();
  for (int t = 0; t < 12000 && !(ending == Ending::distance_too_far && want->size() >= 20000); t++) {
    const int sym = lit_syms[rnd(15)];  // never the end code here
    if (sym < 256) {
      put_sym(sym);
      *want += char(sym);
      continue;
    }
    int dsym = dist_syms[rnd(16)];
    if (dist_base[dsym] > want->size()) {  // too far yet: a literal instead
      put_sym('e');
      *want += 'e';
      continue;
    }
    const int li = sym - 257;
    const uint32_t lx = rnd(1u << len_extra[li]);
    const uint32_t len = len_base[li] + lx;
    uint32_t dx = rnd(1u << dist_extra[dsym]);
    if (dist_base[dsym] + dx > want->size()) dx = uint32_t(want->size()) - dist_base[dsym];
    const uint32_t dist = dist_base[dsym] + dx;
    put_sym(sym);
    w.put(lx, len_extra[li]);
    w.code(dist_codes[size_t(dsym)], dist_lens[size_t(dsym)]);
    w.put(dx, dist_extra[dsym]);
    for (uint32_t k = 0; k < len; k++) *want += (*want)[want->size() - dist];
  }
  if (ending == Ending::end_of_block) {
    put_sym(256);
  } else if (ending == Ending::distance_too_far) {
    // One byte further back than the output reaches (the loop above stops
    // short of 20300 bytes for this ending): code 28 covers 16385..24576.
    put_sym(257);
    w.code(dist_codes[28], dist_lens[28]);
    w.put(uint32_t(want->size()) + 1 - 16385, 13);
  } else {
    w.code(0x7FFF, 15);  // all ones: the pattern nothing was given
  }
  return w.finish();
}

}  // namespace

// The fast loop (large buffers), the careful path (one-byte output) and
// byte-by-byte input agree on bytes and codes for codes of every length,
// including those too long for the wide tables.
TEST(Inflate, LongCodesAgreeOnEveryPath) {
  struct Case {
    const char *name;
    Ending ending;
    int rc;
  };
  const Case cases[] = {{"end of block", Ending::end_of_block, 0},
                        {"distance past the start", Ending::distance_too_far, MORVEK_ERR_INFLATE_DISTANCE},
                        {"unused 15-bit pattern", Ending::unused_pattern, MORVEK_ERR_INFLATE_DATA}};
  for (const Case &c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      std::string want;
      const bytes st = long_code_stream(seed, c.ending, &want);
      Decoded whole = streamed(st, st.size(), 1 << 22);
      EXPECT_EQ(whole.rc, c.rc);
      EXPECT_TRUE(whole.data == want) << whole.data.size() << " of " << want.size();  // every byte before a fault
      if (c.rc == 0) {
        EXPECT_EQ(whole.consumed, st.size());
      }
      struct Feed {
        uint64_t in_step, out_cap;
      };
      for (Feed f : {Feed{st.size(), 1}, Feed{1, 1 << 22}, Feed{7, 300}, Feed{st.size(), 275}}) {
        Decoded d = streamed(st, f.in_step, f.out_cap);
        EXPECT_EQ(d.rc, whole.rc) << f.in_step << " " << f.out_cap;
        EXPECT_TRUE(d.data == whole.data) << f.in_step << " " << f.out_cap;
        if (c.rc == 0) {
          EXPECT_EQ(d.consumed, st.size());
        }
      }
    }
  }
}

// Fixed-code streams (the encoder's only kind) decode through one-load match
// entries in the fast loop: every distance code at both of its edges, the
// 258 cap at distance 1, and streams cut short must give the same bytes and
// codes with large buffers, one-byte output and byte-by-byte input.
TEST(Inflate, FixedCodeMatchesAgreeOnEveryPath) {
  std::string edges = testkit::pseudo_random_bytes(40000, 13);
  for (uint32_t d = 1; d <= 32768; d = d < 8 ? d + 1 : d * 3 / 2) {
    for (uint32_t at : {d, d + 1}) {
      if (at > 32768) continue;
      for (int i = 0; i < 3 + int(at % 9); i++) edges += edges[edges.size() - at];
      edges += testkit::pseudo_random_bytes(5, at);
    }
  }
  std::string text;
  for (int i = 0; text.size() < 120000; i++) text += "row " + std::to_string(i * 31 % 997) + (i % 7 ? "; " : "\n");
  const std::string inputs[] = {edges, std::string(5000, 'z') + "tail", text};
  for (const std::string &in : inputs) {
    for (int level : {1, 6}) {
      SCOPED_TRACE(testing::Message() << in.size() << " bytes, level " << level);
      bytes st;
      ASSERT_EQ(deflate_of(in, level, &st), 0);
      for (uint64_t cut : {st.size(), st.size() - 1, st.size() / 2, st.size() / 3 + 1}) {
        const bytes part(st.begin(), st.begin() + static_cast<std::ptrdiff_t>(cut));
        Decoded whole = streamed(part, part.size(), 1 << 20);
        if (cut == st.size()) {
          EXPECT_EQ(whole.rc, 0);
          EXPECT_TRUE(whole.data == in);
        } else {
          EXPECT_EQ(whole.rc, MORVEK_ERR_INFLATE_DATA) << cut;
          EXPECT_EQ(in.compare(0, whole.data.size(), whole.data), 0) << cut;
        }
        for (uint64_t out_cap : {uint64_t(1), uint64_t(275)}) {
          Decoded d = streamed(part, part.size(), out_cap);
          EXPECT_EQ(d.rc, whole.rc) << cut << " " << out_cap;
          EXPECT_TRUE(d.data == whole.data) << cut << " " << out_cap;
        }
        Decoded in1 = streamed(part, 1, 1 << 20);
        EXPECT_EQ(in1.rc, whole.rc) << cut;
        EXPECT_TRUE(in1.data == whole.data) << cut;
      }
    }
  }
}

TEST(Deflate, PythonReadsOurRawStreams) {
  MORVEK_NEED_PEER("python3");
  // One python run per input decodes our streams at every level, each
  // framed by an 8-byte little-endian length both ways.
  const char *decode_all =
      "import sys,zlib\n"
      "d=sys.stdin.buffer.read()\n"
      "while d:\n"
      "  n=int.from_bytes(d[:8],'little'); z=zlib.decompress(d[8:8+n],-15); d=d[8+n:]\n"
      "  sys.stdout.buffer.write(len(z).to_bytes(8,'little')+z)\n";
  const int levels[] = {0, 1, 6, 9};
  for (const std::string &in : sample_inputs()) {
    SCOPED_TRACE(in.size());
    std::string framed;
    for (int level : levels) {
      bytes z;
      ASSERT_EQ(deflate_of(in, level, &z), 0);
      const uint64_t zlen = z.size();
      framed.append(reinterpret_cast<const char *>(&zlen), 8);
      framed += to_string(z.data(), zlen);
    }
    std::string back = python(decode_all, framed);
    size_t at = 0;
    for (int level : levels) {
      ASSERT_LE(at + 8, back.size()) << level;
      uint64_t n = 0;
      memcpy(&n, back.data() + at, 8);
      EXPECT_TRUE(back.compare(at + 8, n, in) == 0 && n == in.size()) << level;
      at += 8 + n;
    }
  }
}

}  // namespace

namespace {

// Corrupted and cut streams: every outcome is a clean code, and a stream that
// still decodes gives the same bytes in one call and in small pieces.
TEST(Inflate, MutatedStreamsFailCleanly) {
  MORVEK_NEED_PEER("python3");
  std::string text;
  for (int i = 0; text.size() < 20000; i++) text += "mutation " + std::to_string(i * 31 % 997) + " ";
  std::string packed = python(kPyRawCompress, text);
  uint64_t n = 0;
  std::vector<bytes> seeds;
  for (size_t at = 0; at + 8 <= packed.size();) {
    memcpy(&n, packed.data() + at, 8);
    seeds.emplace_back(packed.begin() + at + 8, packed.begin() + at + 8 + n);
    at += 8 + n;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  ASSERT_EQ(morvek_deflate(reinterpret_cast<const uint8_t *>(text.data()), text.size(), arena.get(), &z, &zlen), 0);
  seeds.emplace_back(z, z + zlen);
  uint32_t rng = 12345;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  };
  for (int round = 0; round < 600; round++) {
    bytes m = seeds[round % seeds.size()];
    int kind = next() % 3;
    if (kind == 0) {
      m.resize(next() % m.size());
    } else {
      for (int k = 0; k <= static_cast<int>(next() % 4); k++) m[next() % m.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
    }
    if (m.empty()) continue;
    morvek_arena_ptr a(morvek_arena_new(0));
    uint8_t *out = nullptr;
    uint64_t len = 0;
    int rc = morvek_inflate_capped(m.data(), m.size(), a.get(), &out, &len, nullptr, 1 << 20);
    EXPECT_LE(rc, 0);
    Decoded s = streamed(m, 3, 97);
    if (rc == 0) {
      EXPECT_EQ(s.rc, 0);
      EXPECT_TRUE(s.data == to_string(out, len));
    } else if (rc != MORVEK_ERR_CODEC_LIMIT) {
      EXPECT_LT(s.rc, 0);
    }
  }
}

}  // namespace

// The fast loop (whole words of input, room for a match) and the careful
// path (one unit at a time) agree on output, codes and positions: after an
// output-full return the bit buffer holds at most 32 bits, every other whole
// byte handed back through in_pos, so a caller may move its input and go on
// from in_pos; a corrupt stream fails with the same code and the same output
// however it is fed.
TEST(Inflate, FastAndCarefulPathsAgreeOnBytesCodesAndPositions) {
  MORVEK_NEED_PEER("python3");
  std::string text;
  for (int i = 0; text.size() < 400000; i++) text += "entry " + std::to_string(i * 7919 % 5000) + " of the log\n";
  std::string packed = python(kPyRawCompress, text);
  std::vector<bytes> streams;
  for (size_t at = 0; at + 8 <= packed.size();) {
    uint64_t n = 0;
    memcpy(&n, packed.data() + at, 8);
    streams.emplace_back(packed.begin() + at + 8, packed.begin() + at + 8 + n);
    at += 8 + n;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  ASSERT_EQ(morvek_deflate(reinterpret_cast<const uint8_t *>(text.data()), text.size(), arena.get(), &z, &zlen), 0);
  streams.emplace_back(z, z + zlen);

  for (const bytes &st : streams) {
    SCOPED_TRACE(st.size());
    // Output in pieces of 1000 bytes, the input copied anew from in_pos for
    // every run as if the caller had moved it.
    morvek_inflate_state_t *s = nullptr;
    ASSERT_EQ(morvek_inflate_new(arena.get(), &s), 0);
    std::string got;
    uint64_t base = 0;
    int rc = MORVEK_CODEC_ENOBUFS;
    std::vector<uint8_t> out(1000);
    while (rc == MORVEK_CODEC_ENOBUFS) {
      bytes moved(st.begin() + static_cast<std::ptrdiff_t>(base), st.end());
      uint64_t pos = 0, produced = 0;
      rc = morvek_inflate_run(s, moved.data(), moved.size(), out.data(), out.size(), &produced, &pos);
      got.append(reinterpret_cast<char *>(out.data()), produced);
      uint32_t bits = 0;
      int32_t count = -1;
      ASSERT_EQ(morvek_inflate_get_bits(s, &bits, &count), 0);
      EXPECT_GE(count, 0);
      EXPECT_LE(count, 32);
      if (count < 32) {
        EXPECT_EQ(bits >> count, 0u) << "bits above the count are clear";
      }
      // Setting what was read changes nothing.
      ASSERT_EQ(morvek_inflate_set_bits(s, bits, count), 0);
      base += pos;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(got == text);
    EXPECT_EQ(base, st.size());

    // A bit flipped far into the stream: one run, one-byte output and
    // byte-by-byte input give the same code and the same bytes before it.
    bytes bad = st;
    bad[bad.size() * 3 / 4] ^= 0x20;
    Decoded whole = streamed(bad, bad.size(), 1 << 20);
    Decoded out1 = streamed(bad, bad.size(), 1);
    Decoded in1 = streamed(bad, 1, 1 << 20);
    EXPECT_EQ(out1.rc, whole.rc);
    EXPECT_EQ(in1.rc, whole.rc);
    EXPECT_TRUE(out1.data == whole.data);
    EXPECT_TRUE(in1.data == whole.data);
  }
  EXPECT_EQ(morvek_inflate_set_bits(nullptr, 0, 0), MORVEK_CODEC_EINVAL);
}

namespace {

// The matcher as first written: a 4096-slot head table with one link per
// position, walked link by link. The encoder's faster structures must give
// exactly its bytes.
bytes reference_fixed_block(const std::string &text, int level) {
  const auto *in = reinterpret_cast<const uint8_t *>(text.data());
  const uint64_t n = text.size();
  const uint32_t limit = level >= 9 ? 256 : 1u << (level - 1);
  std::vector<uint64_t> head(4096, 0), link(n, 0);
  BitWriter w;
  w.put(1, 1);
  w.put(1, 2);
  auto insert = [&](uint64_t a) {
    uint32_t h = (uint32_t(in[a + 2]) << 8) ^ (uint32_t(in[a + 1]) << 4) ^ in[a];
    uint32_t slot = (h ^ (h >> 6)) & 0xFFF;
    link[a] = head[slot];
    head[slot] = a;
  };
  for (uint64_t a = 0; a < n;) {
    uint32_t best = 0, best_dist = 0;
    if (n - a >= 3) {
      insert(a);
      uint64_t b = link[a];
      uint32_t max = n - a < 258 ? uint32_t(n - a) : 258;
      for (uint32_t examined = 0; examined < limit && b != 0 && a - b <= 32768; examined++, b = link[b]) {
        if (in[b] != in[a]) continue;
        uint32_t k = 0;
        while (k < max && in[a + k] == in[b + k]) k++;
        if (k > best && k > 2) {
          best = k;
          best_dist = uint32_t(a - b);
          if (k == max) break;
        }
      }
    }
    if (best < 3) {
      fixed_sym(w, in[a]);
      a++;
      continue;
    }
    int li = 0;
    while (li < 28 && best >= len_base[li + 1]) li++;
    if (best == 258) li = 28;
    fixed_sym(w, 257 + li);
    w.put(best - len_base[li], len_extra[li]);
    int di = 0;
    while (di < 29 && best_dist >= dist_base[di + 1]) di++;
    w.code(uint32_t(di), 5);
    w.put(best_dist - dist_base[di], dist_extra[di]);
    for (uint64_t j = a + 1; j < a + best; j++)
      if (n - j >= 3) insert(j);
    a += best;
  }
  fixed_sym(w, 256);
  return w.finish();
}

}  // namespace

TEST(Deflate, MatcherGivesTheBytesOfTheLinkedChains) {
  std::string text;
  for (int i = 0; text.size() < 150000; i++) text += "word" + std::to_string(i * 37 % 211) + (i % 9 ? " " : "\n");
  std::string runs;
  for (int i = 0; runs.size() < 120000; i++) runs += std::string(1 + i % 300, char('a' + i % 3)) + "xy";
  // Random bytes, then copies from exactly each distance code's edges back
  // (up to the window's 32768, and one past it, which must not match).
  std::string edges = testkit::pseudo_random_bytes(40000, 11);
  for (uint32_t d : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 16u, 17u, 24u, 25u, 32u, 33u, 48u, 49u, 64u, 65u,
                     96u, 97u, 128u, 129u, 192u, 193u, 256u, 257u, 384u, 385u, 512u, 513u, 768u, 769u, 1024u, 1025u,
                     1536u, 1537u, 2048u, 2049u, 3072u, 3073u, 4096u, 4097u, 6144u, 6145u, 8192u, 8193u, 12288u,
                     12289u, 16384u, 16385u, 24576u, 24577u, 32767u, 32768u, 32769u}) {
    for (int i = 0; i < 20; i++) edges += edges[edges.size() - d];  // overlapping where d < 20
    edges += testkit::pseudo_random_bytes(7, d);
  }
  const std::string inputs[] = {text, runs, testkit::pseudo_random_bytes(90000, 5),
                                std::string(70000, 'z'), text.substr(0, 20), std::string(40, '\0'), edges,
                                // Short inputs: most slots stay in their first small rows, some
                                // move to full rows at their ninth entry. Up to 4096 bytes the
                                // slots are numbered densely: both sides of that edge.
                                text.substr(0, 1024), text.substr(0, 9000), runs.substr(0, 700),
                                std::string(23, 'q'), text.substr(0, 4096), testkit::pseudo_random_bytes(4096, 3),
                                testkit::pseudo_random_bytes(4097, 3), edges.substr(0, 3000)};
  auto check = [](const std::string &in, int level) {
    SCOPED_TRACE(testing::Message() << in.size() << " bytes, level " << level);
    bytes z;
    ASSERT_EQ(deflate_of(in, level, &z), 0);
    const bytes want = reference_fixed_block(in, level);
    ASSERT_EQ(z.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), z.begin()));
  };
  for (const std::string &in : inputs)
    for (int level : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) check(in, level);
  // Inputs of a megabyte and more start their slots in full rows.
  std::string big;
  while (big.size() < (1u << 20) + 4096) big += text;
  for (int level : {5, 6, 9}) check(big, level);
}
