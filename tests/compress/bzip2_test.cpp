// bzip2 codec: round trips against the system bzip2 in both directions, the
// format's edge cases, bad input, concatenated streams, output growth, and the
// rotation sort checked against a plain prefix-doubling sort.
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "compress/bzip2.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Draws words with a fixed xorshift generator, so the same n and seed always give the same bytes.
// The peer cases rely on this to pack identical text at levels 1 and 9. A zero state would stay
// zero for good, but a 32-bit seed cannot cancel the 64-bit constant. The last word is cut so that
// the length is exactly n.
std::string words_text(size_t n, unsigned seed) {
  static const char *const s_words[] = {"the",    "block",  "sort",   "of",    "a",       "stream", "and",
                                        "bytes",  "runs",   "table",  "code",  "length",  "move",   "front",
                                        "symbol", "origin", "marker", "check", "decoder", "input",  "output",
                                        "file",   "level",  "nine",   "one",   "\n",      "value",  "rank"};
  std::string s;
  uint64_t x = 0x2545F4914F6CDD1Dull ^ seed;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += s_words[(x >> 20) % (sizeof s_words / sizeof s_words[0])];
    s += (x & 7) == 0 ? ". " : " ";
  }
  s.resize(n);
  return s;
}

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Owns an arena for one scope. Codec output lives in arena memory, so it has to be copied before
// this object goes away.
struct Arena {
  morvek_arena_ptr a{morvek_arena_new(1 << 20)};
  morvek_arena_t *get() { return a.get(); }
};

// Copies the result into out while the arena is still alive. On failure out keeps its previous
// content, so callers must look at the return code first.
int compress(const std::string &in, int level, std::string &out) {
  Arena a;
  uint8_t *o = nullptr;
  uint64_t n = 0;
  int rc = morvek_bzip2_compress(u8(in), in.size(), level, a.get(), &o, &n);
  if (rc == 0) out.assign(reinterpret_cast<char *>(o), n);
  return rc;
}

int uncompress(const std::string &in, std::string &out) {
  Arena a;
  uint8_t *o = nullptr;
  uint64_t n = 0;
  int rc = morvek_bzip2_uncompress(u8(in), in.size(), a.get(), &o, &n);
  if (rc == 0) out.assign(reinterpret_cast<char *>(o), n);
  return rc;
}

// A failed compression is recorded but does not stop the test: the caller goes on with an empty
// string.
std::string compress_ok(const std::string &in, int level = 9) {
  std::string out;
  EXPECT_EQ(compress(in, level, out), 0);
  return out;
}

// The rotation order exactly as the format's simple definition builds it:
// stable merge-sort passes on (rank[i], rank[i + h]) with doubling h.
std::vector<uint32_t> doubling_sort(const std::string &b) {
  const uint32_t n = static_cast<uint32_t>(b.size());
  std::vector<uint32_t> idx(n), rank(n), next(n);
  std::iota(idx.begin(), idx.end(), 0u);
  // An empty block has no idx[0], and the modulo below would divide by zero, so the trivial sizes
  // leave here.
  if (n <= 1) return idx;
  // The cast makes bytes from 0x80 up sort above ASCII even where char is signed.
  for (uint32_t i = 0; i < n; i++) rank[i] = static_cast<uint8_t>(b[i]);
  // The first pass has h = 0 and sorts by single bytes; h = 1, 2, 4 then sort by prefixes of 2, 4
  // and 8. For "banana" the order goes 1,3,5,0,2,4, then 5,1,3,0,2,4, then 5,3,1,0,4,2, where
  // every rank differs and the loop ends.
  for (uint32_t h = 0;; h = h ? h * 2 : 1) {
    // The index wraps because rotations are cyclic: the second half of a prefix may start again at
    // the front of the block.
    auto key = [&](uint32_t i) { return std::make_pair(rank[i], rank[(i + h) % n]); };
    std::stable_sort(idx.begin(), idx.end(), [&](uint32_t x, uint32_t y) { return key(x) < key(y); });
    next[idx[0]] = 0;
    // Equal keys share a rank. The new ranks go to a separate vector because key() still reads the
    // old ones until the whole pass is done.
    for (uint32_t k = 1; k < n; k++) next[idx[k]] = next[idx[k - 1]] + (key(idx[k]) != key(idx[k - 1]) ? 1 : 0);
    rank = next;
    // Ranks grow by at most one per position, so a last rank of n - 1 means that no two rotations
    // are tied.
    if (rank[idx[n - 1]] == n - 1) break;
    // Once the compared prefix covers the whole block, rotations still tied are identical and
    // further passes change nothing. Stable sorting leaves them in ascending index order: "abab"
    // ends after h = 2 as 0,2,1,3.
    if ((h ? h * 2 : 1) >= n) break;
  }
  return idx;
}

// One row of the peer test. make is a plain function pointer, so the lambdas in the table cannot
// capture anything, and large inputs are built only when their test runs.
struct PeerCase {
  const char *name;
  std::string (*make)();
  int level;
  char digit;  // header digit expected from our encoder
  // Number of block markers expected in our output; an empty input goes straight to the end marker
  // and has none.
  size_t blocks;
};

// The run lengths sit around the run-length stage's limits: four equal bytes are followed by a
// count byte, and one group covers at most 255 bytes. Block counts follow from the size after that
// stage. 250000 bytes of text need three blocks of 100000, while 20000000 zeros shrink to 78432
// groups of five bytes, 392160 in all, and fit one block of 900000.
const PeerCase s_peer_cases[] = {
    {"run4", [] { return std::string("xy") + std::string(4, 'a') + "z"; }, 9, '9', 1},
    {"run5", [] { return std::string(5, 'b') + "q" + std::string(5, 'b'); }, 9, '9', 1},
    {"run255", [] { return std::string(255, 'c') + "r"; }, 9, '9', 1},
    {"run256", [] { return "s" + std::string(256, 'd'); }, 9, '9', 1},
    {"mixed_runs",
     [] { return std::string(4, 'a') + std::string(259, 'b') + std::string(510, 'c') + std::string(3, 'd'); }, 9,
     '9', 1},
    {"one_byte", [] { return std::string("A"); }, 9, '9', 1},
    {"empty", [] { return std::string(); }, 9, '9', 0},
    {"text_level1", [] { return words_text(250000, 1); }, 1, '1', 3},
    {"text_level9", [] { return words_text(250000, 1); }, 9, '9', 1},
    {"random_3mb", [] { return testkit::pseudo_random_bytes(3000000, 7); }, 9, '9', 4},
    {"zeros_20mb", [] { return std::string(20000000, '\0'); }, 9, '9', 1},
};

size_t count_block_markers(const std::string &s) {
  // Blocks are not byte aligned: count the 48-bit marker at every bit offset.
  size_t count = 0;
  uint64_t window = 0;
  for (size_t i = 0; i < s.size() * 8; i++) {
    window = ((window << 1) | ((static_cast<uint8_t>(s[i / 8]) >> (7 - i % 8)) & 1)) & 0xFFFFFFFFFFFFull;
    // The mask keeps the last 48 bits. The marker starts with two zero bits, so the zero-filled
    // window could match after 46 real bits; waiting for i >= 47 makes sure that all 48 were read.
    if (i >= 47 && window == 0x314159265359ull) count++;
  }
  return count;
}

}  // namespace

class Bzip2Peer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(Bzip2Peer, BothDirectionsAgainstSystemBzip2) {
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir dir;
  {
    const PeerCase &c = GetParam();
    const std::string data = c.make();
    const std::string plain = dir.file(std::string(c.name) + ".raw");
    const std::string ours = dir.file(std::string(c.name) + ".ours.bz2");
    testkit::write_file(plain, data);

    std::string packed = compress_ok(data, c.level);
    // The shortest stream has 14 bytes: a 4-byte header, the 6-byte end marker and the 4-byte
    // combined CRC.
    ASSERT_GE(packed.size(), 14u);
    EXPECT_EQ(packed.substr(0, 4), std::string("BZh") + c.digit);
    EXPECT_EQ(count_block_markers(packed), c.blocks);
    testkit::write_file(ours, packed);
    // With -t -v the tool reports its verdict on stderr, which is why "ok" is looked for there.
    auto t = run_shell("bzip2 -t -v " + shell_quote(ours));
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("ok"), std::string::npos) << t.err;
    auto d = run_shell("bzip2 -d -c " + shell_quote(ours));
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == data);

    // The other direction: the tool packs the same data at the same level and our decoder must
    // restore it. The two packed forms are not compared here.
    auto z = run_shell("bzip2 -" + std::to_string(c.level) + " -c " + shell_quote(plain));
    ASSERT_EQ(z.status, 0) << z.err;
    std::string back;
    ASSERT_EQ(uncompress(z.out, back), 0);
    EXPECT_TRUE(back == data);
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Bzip2Peer, ::testing::ValuesIn(s_peer_cases),
                         [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

TEST(Bzip2PeerExact, SingleBlockMatchesSystemEncoderByteForByte) {
  // Where the system encoder also writes one block and the block has no
  // repeated rotations, the format leaves no choice: the bytes must agree.
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir dir;
  const std::vector<std::string> inputs = {"A", "hello, world\n", words_text(100000, 3),
                                           testkit::pseudo_random_bytes(200000, 5),
                                           std::string(1000, 'z') + "end" + std::string(300, 'q')};
  for (size_t i = 0; i < inputs.size(); i++) {
    SCOPED_TRACE(i);
    const std::string plain = dir.file("in" + std::to_string(i));
    testkit::write_file(plain, inputs[i]);
    // Level 9 is needed for equal bytes, as the single-block call writes a "BZh9" header.
    auto z = run_shell("bzip2 -9 -c " + shell_quote(plain));
    ASSERT_EQ(z.status, 0);
    Arena a;
    uint8_t *o = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(morvek_bzip2_compress_block(u8(inputs[i]), inputs[i].size(), a.get(), &o, &n), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(o), n) == z.out);
  }
}

TEST(Bzip2Sort, MatchesPrefixDoublingIncludingTies) {
  std::vector<std::string> blocks = {"a", "ab", "ba", "aa", "aaaa", "abab", "abcabcabc", "banana", "mississippi",
                                     "abaababaabaab", "zyxzyxzy", std::string(64, 'q')};
  for (unsigned seed = 1; seed <= 40; seed++) {
    // The remainder is taken before the 1 is added, so lengths stay within 1 to 500; seed 1 gives
    // 38.
    std::string r = testkit::pseudo_random_bytes(1 + seed * 37 % 500, seed);
    // The alphabet has one to four letters. Every fourth seed leaves only 'a', which makes all
    // rotations equal.
    for (char &ch : r) ch = static_cast<char>('a' + static_cast<uint8_t>(ch) % (1 + seed % 4));
    blocks.push_back(r);
    // 21 bytes with a period of 7: each rotation occurs at least three times, so the order of ties
    // is tested too.
    blocks.push_back(r.substr(0, 7) + r.substr(0, 7) + r.substr(0, 7));  // periodic
  }
  blocks.push_back(testkit::pseudo_random_bytes(20000, 99));
  blocks.push_back(words_text(30000, 4));
  std::string pat;
  for (int i = 0; i < 3000; i++) pat += "abcde";
  blocks.push_back(pat);
  // The extra "abc" breaks the period. No two rotations are equal any more, but many agree over
  // thousands of bytes before they differ.
  blocks.push_back(pat + "abc");
  for (const std::string &b : blocks) {
    SCOPED_TRACE(b.size() < 40 ? b : std::to_string(b.size()) + " bytes");
    std::vector<uint32_t> order(b.size());
    ASSERT_EQ(morvek_bzip2_sort_rotations(u8(b), static_cast<uint32_t>(b.size()), order.data()), 0);
    // The whole order must agree, so tied rotations have to come out in ascending index order as
    // well.
    EXPECT_EQ(order, doubling_sort(b));
  }
}

TEST(Bzip2Encoder, EdgeCases) {
  Arena a;
  uint8_t *o = nullptr;
  uint64_t n = 0;
  std::string big(900001, 'x');
  // Cycling through 23 letters leaves no runs, so the run-length stage cannot shrink the block and
  // it stays one byte over the limit of 900000.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  EXPECT_EQ(morvek_bzip2_compress_block(u8(big), big.size(), a.get(), &o, &n), MORVEK_CODEC_EINVAL);
  std::string runs;
  while (runs.size() < 900000) runs += "aaaab";
  // The input length is within the limit, but each "aaaab" gains a count byte of zero after its
  // four equal bytes. 180000 groups of six make 1080000 bytes, too many for one block.
  EXPECT_EQ(morvek_bzip2_compress_block(u8(runs), 900000, a.get(), &o, &n), MORVEK_CODEC_EINVAL);
  // The counterpart that must pass: this text has no run of four, so 900000 bytes fill the block
  // exactly.
  std::string text = words_text(900000, 2);
  ASSERT_EQ(morvek_bzip2_compress_block(u8(text), text.size(), a.get(), &o, &n), 0);
  std::string back;
  ASSERT_EQ(uncompress(std::string(reinterpret_cast<char *>(o), n), back), 0);
  EXPECT_TRUE(back == text);

  ASSERT_EQ(morvek_bzip2_compress_block(u8(text), 0, a.get(), &o, &n), 0);
  const char empty[] = "BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0";
  // The length is given explicitly because the stream ends in zero bytes, which would otherwise
  // cut the string short.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(o), n), std::string(empty, 14));

  for (int level : {0, 10, -3}) {
    std::string s;
    // A level outside 1 to 9 is not an error and is not clamped to the nearest end: 0, 10 and -3
    // all give level 6.
    ASSERT_EQ(compress("abc", level, s), 0);
    EXPECT_EQ(s[3], '6') << level;
  }
  EXPECT_EQ(morvek_bzip2_compress(u8(text), 3, 9, nullptr, &o, &n), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_bzip2_compress_block(u8(text), 3, nullptr, &o, &n), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_bzip2_compress(nullptr, 3, 9, a.get(), &o, &n), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_bzip2_compress_bound(1000), 1000u + 100u + 4096u);
}

TEST(Bzip2Encoder, EncodeBlockIsTheBodyOfTheSingleBlockStream) {
  Arena a;
  morvek_bzip2_encoder_t *e = nullptr;
  ASSERT_EQ(morvek_bzip2_encoder_new(9, a.get(), &e), 0);
  std::string text = words_text(5000, 8);
  std::vector<uint8_t> buf(morvek_bzip2_compress_bound(text.size()));
  uint64_t n = 0;
  ASSERT_EQ(morvek_bzip2_encode_block(e, a.get(), u8(text), text.size(), buf.data(), buf.size(), &n), 0);
  std::string whole = compress_ok(text);
  ASSERT_GT(n, 1u);
  // The block starts byte-aligned after "BZh9"; all but its padded last byte agree.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), n - 1), whole.substr(4, n - 1));
  // The encoder reports the finished CRC, whereas the update function works on the raw register.
  // The caller therefore starts it with all ones and inverts the result.
  EXPECT_EQ(morvek_bzip2_encoder_block_crc(e), ~morvek_bzip2_crc_update(0xFFFFFFFFu, u8(text), text.size()));
  // Too little output room is ENOMEM here, unlike the decoder, which answers ENOBUFS to a short
  // buffer.
  EXPECT_EQ(morvek_bzip2_encode_block(e, a.get(), u8(text), text.size(), buf.data(), 10, &n), MORVEK_CODEC_ENOMEM);
  morvek_bzip2_encoder_t *e1 = nullptr;
  ASSERT_EQ(morvek_bzip2_encoder_new(1, a.get(), &e1), 0);
  std::string big = words_text(150000, 1);
  std::vector<uint8_t> bigbuf(morvek_bzip2_compress_bound(big.size()));
  // The output buffer is large enough, so the refusal comes from the encoder's level: 150000 bytes
  // do not fit a level 1 block of 100000.
  EXPECT_EQ(morvek_bzip2_encode_block(e1, a.get(), u8(big), big.size(), bigbuf.data(), bigbuf.size(), &n),
            MORVEK_CODEC_EINVAL);
}

TEST(Bzip2Decoder, HeaderAndFormatEdgeCases) {
  const std::string good = compress_ok(words_text(3000, 9));
  std::string randomised = good;
  // Bytes 0 to 3 are the header, 4 to 9 the block marker and 10 to 13 the block CRC, so the top
  // bit of byte 14 is the randomised flag.
  randomised[14] = static_cast<char>(randomised[14] | 0x80);  // bit after marker and block CRC
  std::string bad_crc = good;
  bad_crc[10] = static_cast<char>(bad_crc[10] ^ 0x01);  // inside the stored block CRC
  std::string bad_combined = good;
  // The last byte may hold padding bits, but the one before it lies wholly inside the 32-bit
  // combined CRC, so this flip changes nothing else.
  bad_combined[bad_combined.size() - 2] = static_cast<char>(bad_combined[bad_combined.size() - 2] ^ 0x10);
  struct Case {
    const char *name;
    std::string in;
    int rc;
  } cases[] = {
      {"digit_zero", std::string("BZh0") + good.substr(4), MORVEK_ERR_BZIP2_BLOCKSIZE},
      {"not_h", std::string("BZx9") + good.substr(4), MORVEK_ERR_BZIP2_MAGIC},
      {"not_bz", std::string("PK\3\4rest of it"), MORVEK_ERR_BZIP2_MAGIC},
      {"three_bytes", "BZh", MORVEK_ERR_BZIP2_DATA},
      {"empty_input", "", MORVEK_ERR_BZIP2_DATA},
      {"empty_stream", std::string("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14), 0},
      {"randomised_block", randomised, MORVEK_ERR_BZIP2_DATA},
      {"block_crc_altered", bad_crc, MORVEK_ERR_BZIP2_CRC},
      {"combined_crc_altered", bad_combined, MORVEK_ERR_BZIP2_CRC},
      {"header_only", "BZh9", MORVEK_ERR_BZIP2_DATA},
      {"bad_marker", std::string("BZh9") + std::string(20, '\x55'), MORVEK_ERR_BZIP2_DATA},
      {"trailing_garbage", good + "garbage!", MORVEK_ERR_BZIP2_DATA},
      {"trailing_zeros", good + std::string(8, '\0'), MORVEK_ERR_BZIP2_DATA},
      {"trailing_partial_header", good + "BZ", MORVEK_ERR_BZIP2_DATA},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(uncompress(c.in, out), c.rc) << c.name;
    if (c.rc == 0) {
      // The one row that succeeds is the empty stream, hence no output.
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
  Arena a;
  uint8_t *o = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(morvek_bzip2_uncompress(u8(good), good.size(), nullptr, &o, &n), MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_bzip2_uncompress(nullptr, good.size(), a.get(), &o, &n), MORVEK_CODEC_EINVAL);
}

TEST(Bzip2Decoder, EveryCutOfAStreamFails) {
  // Cuts at the header, inside tables and symbols, at the block boundary and
  // inside the end marker must all fail: never a short "success".
  const std::string text = words_text(1500, 11) + std::string(300, 'k');
  const std::string packed = compress_ok(text);
  for (size_t cut = 0; cut < packed.size(); cut++) {
    std::string out;
    int rc = uncompress(packed.substr(0, cut), out);
    EXPECT_TRUE(rc == MORVEK_ERR_BZIP2_DATA || rc == MORVEK_ERR_BZIP2_HUFFMAN) << "cut " << cut << " rc " << rc;
  }
  // The block-wise call treats a cut right after a block as "more to come".
  Arena a;
  morvek_bzip2_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_bzip2_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> buf(text.size());
  bool boundary_seen = false;
  // The end marker and combined CRC take 80 bits, so size - 10 is the first cut that holds the
  // complete block. Starting at size - 11 also covers a cut through the block's last bits.
  for (size_t cut = packed.size() - 11; cut < packed.size(); cut++) {
    morvek_bzip2_decoder_reset(d);
    uint64_t n = 0;
    int rc = morvek_bzip2_decode(d, u8(packed), cut, buf.data(), buf.size(), &n);
    if (rc == 0) {
      boundary_seen = true;
      EXPECT_EQ(n, text.size());
      EXPECT_EQ(morvek_bzip2_decoder_ended(d), 0);
    }
  }
  // The checks in the loop run only on success; without this line they could be passed over
  // unnoticed.
  EXPECT_TRUE(boundary_seen);
  morvek_bzip2_decoder_reset(d);
  uint64_t n = 0;
  // The header alone is accepted as a beginning with no output yet, while the one-shot call
  // reports the same four bytes as a data error.
  ASSERT_EQ(morvek_bzip2_decode(d, u8(packed), 4, buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(morvek_bzip2_decoder_ended(d), 0);
}

TEST(Bzip2Decoder, ConcatenatedStreams) {
  const std::string a1 = words_text(40000, 21), a2 = std::string(70000, 'w') + "tail";
  // The levels differ, so the decoder has to take the block size from each header anew, and the
  // last stream adds no bytes.
  const std::string joined = compress_ok(a1, 9) + compress_ok(a2, 1) + compress_ok("");
  std::string out;
  ASSERT_EQ(uncompress(joined, out), 0);
  EXPECT_TRUE(out == a1 + a2);
  // After a complete stream a bad digit is a data error; in the first header it is
  // MORVEK_ERR_BZIP2_BLOCKSIZE.
  EXPECT_EQ(uncompress(joined + "BZh0", out), MORVEK_ERR_BZIP2_DATA);

  // The block-wise call goes on across streams, in one call or the next.
  Arena a;
  morvek_bzip2_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_bzip2_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> buf(a1.size() + a2.size());
  uint64_t n = 0;
  ASSERT_EQ(morvek_bzip2_decode(d, u8(joined), joined.size(), buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, buf.size());
  EXPECT_EQ(morvek_bzip2_decoder_ended(d), 1);
  const std::string second = compress_ok(a2);
  // There is no reset in between: a decoder that has ended accepts a new header in the next call.
  ASSERT_EQ(morvek_bzip2_decode(d, u8(second), second.size(), buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, a2.size());
  ASSERT_EQ(morvek_bzip2_decode(d, u8(second), 0, buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, 0u);
}

TEST(Bzip2Decoder, BlockWiseAcrossCalls) {
  // Input split right after each block (the byte holding the next marker's
  // first bits goes with the earlier piece) decodes piece by piece.
  const std::string text = words_text(250000, 13);
  const std::string packed = compress_ok(text, 1);
  std::vector<size_t> cuts;
  uint64_t window = 0;
  for (size_t i = 0; i < packed.size() * 8; i++) {
    window = ((window << 1) | ((static_cast<uint8_t>(packed[i / 8]) >> (7 - i % 8)) & 1)) & 0xFFFFFFFFFFFFull;
    // i is the marker's last bit and i - 47 its first, rounded up to a whole byte. A marker
    // starting at bit 805 gives cut 101, so the earlier piece carries its first three bits and the
    // decoder must keep them for the next call. The lower limit 47 + 32 is where the first marker
    // ends, right after the 4-byte header.
    if (i >= 47 + 32 && window == 0x314159265359ull) cuts.push_back((i - 47 + 7) / 8);
  }
  ASSERT_EQ(cuts.size(), 3u);
  cuts.erase(cuts.begin());  // the first block follows the header
  cuts.push_back(packed.size());
  Arena a;
  morvek_bzip2_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_bzip2_decoder_new(a.get(), &d), 0);
  std::string out;
  std::vector<uint8_t> buf(text.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    uint64_t n = 0;
    // Each call writes from the start of buf and sets n to its own output, so the piece is
    // appended before the next call overwrites it.
    ASSERT_EQ(morvek_bzip2_decode(d, u8(packed) + from, cut - from, buf.data(), buf.size(), &n), 0) << cut;
    out.append(reinterpret_cast<char *>(buf.data()), n);
    EXPECT_EQ(morvek_bzip2_decoder_ended(d), cut == packed.size() ? 1 : 0);
    from = cut;
  }
  EXPECT_TRUE(out == text);
}

TEST(Bzip2Decoder, CallerBufferSizes) {
  const std::string text = std::string(5000, 'r') + words_text(20000, 5) + std::string(4, 'e');
  const std::string packed = compress_ok(text);
  Arena a;
  morvek_bzip2_decoder_t *d = nullptr;
  ASSERT_EQ(morvek_bzip2_decoder_new(a.get(), &d), 0);
  std::vector<uint8_t> buf(text.size());
  // A nonzero start value shows that the failing call itself sets n to 0.
  uint64_t n = 7;
  EXPECT_EQ(morvek_bzip2_decode(d, u8(packed), packed.size(), buf.data(), buf.size() - 1, &n),
            MORVEK_CODEC_ENOBUFS);
  EXPECT_EQ(n, 0u);
  // The failed call may have left the decoder in the middle of the stream, so it is reset before
  // the same input is offered again.
  morvek_bzip2_decoder_reset(d);
  ASSERT_EQ(morvek_bzip2_decode(d, u8(packed), packed.size(), buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, text.size());
  EXPECT_TRUE(std::string(buf.begin(), buf.end()) == text);
  EXPECT_EQ(morvek_bzip2_decoder_ended(d), 1);
  EXPECT_EQ(morvek_bzip2_decode(nullptr, u8(packed), packed.size(), buf.data(), buf.size(), &n),
            MORVEK_CODEC_EINVAL);
  EXPECT_EQ(morvek_bzip2_decoder_new(nullptr, &d), MORVEK_CODEC_EINVAL);
}

TEST(Bzip2Decoder, OneShotGrowsAndHonoursACap) {
  // One small block restores 20 MB: far beyond any guess from the input size.
  const std::string zeros(20000000, '\0');
  const std::string packed = compress_ok(zeros);
  EXPECT_LT(packed.size(), 100u);
  std::string out;
  ASSERT_EQ(uncompress(packed, out), 0);
  EXPECT_TRUE(out == zeros);
  Arena a;
  uint8_t *o = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(morvek_bzip2_uncompress_capped(u8(packed), packed.size(), a.get(), &o, &n, 1000000),
            MORVEK_ERR_CODEC_LIMIT);
  // The cap is inclusive: a limit equal to the restored size still succeeds.
  ASSERT_EQ(morvek_bzip2_uncompress_capped(u8(packed), packed.size(), a.get(), &o, &n, zeros.size()), 0);
  EXPECT_EQ(n, zeros.size());
}

TEST(Bzip2Codec, InterruptStopsBothDirections) {
  const std::string text = words_text(50000, 6);
  const std::string packed = compress_ok(text);
  // The flag is already raised when it is installed, so both calls must notice it by themselves.
  // The packed input has to be made before that, or its compression would be interrupted too.
  volatile int flag = 1;
  morvek_intr_install(&flag);
  std::string out;
  EXPECT_EQ(uncompress(packed, out), MORVEK_CODEC_EINTR);
  EXPECT_EQ(compress(text, 9, out), MORVEK_CODEC_EINTR);
  // The flag is a local variable, so it must be uninstalled before the test returns. The checks
  // above are EXPECT rather than ASSERT, so a failure still reaches this line.
  morvek_intr_install(nullptr);
}

TEST(Bzip2Codec, CrcIsMostSignificantBitFirst) {
  // CRC-32/BZIP2 check value of "123456789".
  const std::string s = "123456789";
  // The same polynomial taken least significant bit first, as in gzip, would give 0xCBF43926
  // instead.
  EXPECT_EQ(~morvek_bzip2_crc_update(0xFFFFFFFFu, u8(s), s.size()), 0xFC891918u);
}
