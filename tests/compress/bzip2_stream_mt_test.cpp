// Streaming bzip2 with blocks on worker threads: the output must be the
// single-threaded bytes whatever the thread count and however the input
// arrives, every code must be the one-shot decoder's, a failing block must
// leave the blocks before it written, and an interrupt or an I/O failure must
// stop the workers.
#include <string.h>

#include <string>
#include <vector>

#include "compress/bzip2.h"
#include "support/testkit.h"

namespace {

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Word-like text without runs of equal bytes, from a fixed seed.
std::string words(size_t n, uint64_t seed) {
  static const char *const s_words[] = {"stream", "block", "worker", "thread", "order", "crc", "bits",
                                        "marker", "splice", "run", "table", "\n", "of", "the"};
  std::string s;
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += s_words[(x >> 20) % (sizeof s_words / sizeof s_words[0])];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Text broken by runs of one byte of every length that matters to the
// run-length stage (3, 4, 5, 255, 256, 259 ... 5000): they move the block
// boundaries and land inside them.
std::string with_runs(size_t n, uint64_t seed) {
  static const size_t s_lens[] = {3, 4, 5, 254, 255, 256, 259, 260, 1000, 5000};
  std::string s;
  uint64_t x = seed | 1;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += words(50 + (x >> 40) % 400, x);
    s.append(s_lens[(x >> 8) % 10], static_cast<char>('a' + (x >> 16) % 26));
  }
  s.resize(n);
  return s;
}

std::string noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint64_t x = seed | 1;
  for (char &c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string one_shot(const std::string &in, int level) {
  morvek_arena_ptr a(morvek_arena_new(1 << 20));
  uint8_t *o = nullptr;
  uint64_t n = 0;
  EXPECT_EQ(morvek_bzip2_compress(u8(in), in.size(), level, a.get(), &o, &n), 0);
  return std::string(reinterpret_cast<char *>(o), n);
}

int one_shot_decode(const std::string &in, std::string *out) {
  morvek_arena_ptr a(morvek_arena_new(1 << 20));
  uint8_t *o = nullptr;
  uint64_t n = 0;
  int rc = morvek_bzip2_uncompress(u8(in), in.size(), a.get(), &o, &n);
  if (rc == 0 && out) out->assign(reinterpret_cast<char *>(o), n);
  return rc;
}

// Input handed over in pieces of a fixed size; output collected; the write
// callback may fail or raise the interrupt flag at a chosen call.
struct Io {
  const std::string *in = nullptr;
  size_t pos = 0;
  size_t piece = 1 << 20;
  int read_fail_at = -1;   // call number that fails with -5
  int reads = 0;
  std::string out;
  int writes = 0;
  int write_fail_at = -1;  // call number that fails with -5
  int interrupt_at = -1;   // call number after which the interrupt flag is set
  int writes_after_stop = 0;

  static int64_t read(void *u, uint8_t *buf, uint64_t cap) {
    Io *s = static_cast<Io *>(u);
    if (s->reads++ == s->read_fail_at) return -5;
    size_t n = std::min<size_t>({s->piece, static_cast<size_t>(cap), s->in->size() - s->pos});
    memcpy(buf, s->in->data() + s->pos, n);
    s->pos += n;
    return static_cast<int64_t>(n);
  }
  static int write(void *u, const uint8_t *data, uint64_t len) {
    Io *s = static_cast<Io *>(u);
    if (s->write_fail_at >= 0 && s->writes > s->write_fail_at) s->writes_after_stop++;
    if (s->writes == s->write_fail_at) {
      s->writes++;
      return -5;
    }
    s->writes++;
    s->out.append(reinterpret_cast<const char *>(data), len);
    if (s->writes == s->interrupt_at) morvek_intr_set(1);
    return 0;
  }
  morvek_bzip2_io_t io() { return {read, write, this}; }
};

int stream_encode(const std::string &in, int level, int threads, size_t piece, std::string *out) {
  Io s;
  s.in = &in;
  s.piece = piece;
  morvek_bzip2_io_t io = s.io();
  uint64_t got = 0, put = 0;
  int rc = morvek_bzip2_encode_stream(&io, level, threads, &got, &put);
  if (rc == 0) {
    EXPECT_EQ(got, in.size());
    EXPECT_EQ(put, s.out.size());
  }
  *out = s.out;
  return rc;
}

int stream_decode(const std::string &in, int threads, size_t piece, std::string *out) {
  Io s;
  s.in = &in;
  s.piece = piece;
  morvek_bzip2_io_t io = s.io();
  uint64_t put = 0;
  int rc = morvek_bzip2_decode_stream(&io, threads, nullptr, &put);
  EXPECT_EQ(put, s.out.size());
  *out = s.out;
  return rc;
}

// The flag of this thread for the interrupt cases, restored afterwards.
struct LocalFlag {
  volatile int flag = 0;
  volatile int *old = morvek_intr_current();
  LocalFlag() { morvek_intr_install(&flag); }
  ~LocalFlag() { morvek_intr_install(old); }
};

struct Input {
  const char *name;
  std::string data;
  int level;
};

std::vector<Input> inputs() {
  return {
      {"empty", "", 9},
      {"one byte", "x", 9},
      {"text, many level-1 blocks", words(1300000, 1), 1},
      {"runs across block boundaries", with_runs(1500000, 2), 1},
      {"runs at level 2", with_runs(900000, 3), 2},
      {"long runs only", std::string(700000, 'r') + std::string(300000, 's'), 1},
      {"noise", noise(450000, 4), 1},
      {"text at level 9", words(2000000, 5), 9},
  };
}

}  // namespace

TEST(Bzip2Stream, EncodeIsByteIdenticalToTheSingleThreadedRun) {
  for (const Input &c : inputs()) {
    SCOPED_TRACE(c.name);
    const std::string want = one_shot(c.data, c.level);
    for (int threads : {1, 2, 5}) {
      for (size_t piece : {size_t(7), size_t(65537), size_t(1) << 22}) {
        if (piece == 7 && c.data.size() > 1000000) continue;  // slow, and nothing new
        SCOPED_TRACE(testing::Message() << "threads " << threads << ", pieces of " << piece);
        std::string got;
        ASSERT_EQ(stream_encode(c.data, c.level, threads, piece, &got), 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
      }
    }
  }
}

TEST(Bzip2Stream, DecodeRestoresTheInput) {
  for (const Input &c : inputs()) {
    SCOPED_TRACE(c.name);
    const std::string packed = one_shot(c.data, c.level);
    for (int threads : {1, 3, 8}) {
      for (size_t piece : {size_t(5), size_t(4096), size_t(1) << 22}) {
        if (piece == 5 && packed.size() > 200000) continue;
        SCOPED_TRACE(testing::Message() << "threads " << threads << ", pieces of " << piece);
        std::string got;
        ASSERT_EQ(stream_decode(packed, threads, piece, &got), 0);
        ASSERT_EQ(got.size(), c.data.size());
        EXPECT_TRUE(got == c.data);
      }
    }
  }
}

// Streams of different block sizes one after the other: blocks started
// ahead under the first stream's limit must not be taken for the second's.
TEST(Bzip2Stream, ConcatenatedStreamsOfDifferentLevels) {
  const std::string a = words(450000, 7), b = with_runs(350000, 8), c = words(120000, 9);
  const std::string packed = one_shot(a, 1) + one_shot(b, 9) + one_shot(c, 2);
  for (int threads : {1, 4}) {
    std::string got;
    ASSERT_EQ(stream_decode(packed, threads, 65536, &got), 0);
    EXPECT_TRUE(got == a + b + c);
  }
}

// Every failure gives the one-shot decoder's code, and what was written is
// the output of the blocks before the bad one.
TEST(Bzip2Stream, FailuresMatchTheOneShotDecoderAndKeepTheGoodBlocks) {
  const std::string plain = words(520000, 11);  // six level-1 blocks
  const std::string good = one_shot(plain, 1);
  struct Case {
    const char *name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"three bytes", "BZh"},
      {"bad magic", "BZx9" + good.substr(4)},
      {"digit 0", "BZh0" + good.substr(4)},
      {"header only", "BZh9"},
      {"cut in the last block", good.substr(0, good.size() - 40)},
      {"cut in the end marker", good.substr(0, good.size() - 7)},
      {"cut in the third block", good.substr(0, good.size() / 2)},
      {"byte flipped late", [&] {
         std::string s = good;
         s[s.size() - 200] ^= 0x10;
         return s;
       }()},
      {"byte flipped in the middle", [&] {
         std::string s = good;
         s[s.size() / 2] ^= 0x01;
         return s;
       }()},
      {"combined crc altered", [&] {
         std::string s = good;
         s[s.size() - 2] ^= 0x40;
         return s;
       }()},
      {"trailing garbage with a block marker in it", good + "1AY&SY and more bytes after the stream"},
      {"trailing zeros", good + std::string(9, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string want_out;
    const int want = one_shot_decode(c.data, &want_out);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads);
      std::string got;
      EXPECT_EQ(stream_decode(c.data, threads, 30000, &got), want);
      if (want == 0) {
        EXPECT_TRUE(got == want_out);
      } else {
        // Whole blocks of the input, from its start: level-1 blocks of this
        // run-free text are exactly 100000 bytes.
        EXPECT_TRUE(got.size() % 100000 == 0 || got.size() == plain.size()) << got.size();
        EXPECT_LE(got.size(), plain.size());
        EXPECT_TRUE(plain.compare(0, got.size(), got) == 0);
      }
    }
  }
  // A flip in the fifth block leaves exactly four blocks written.
  std::string late = good;
  late[late.size() - 200] ^= 0x10;
  std::string got;
  EXPECT_NE(stream_decode(late, 4, 1 << 20, &got), 0);
  EXPECT_EQ(got.size(), 500000u);
}

TEST(Bzip2Stream, InterruptStopsTheWorkers) {
  const std::string plain = words(3000000, 13);
  const std::string packed = one_shot(plain, 1);
  const std::string hard = noise(3000000, 14);  // output in several writes
  const std::string hard_packed = one_shot(hard, 1);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    {
      LocalFlag f;
      Io s;
      s.in = &packed;
      s.interrupt_at = 2;
      morvek_bzip2_io_t io = s.io();
      EXPECT_EQ(morvek_bzip2_decode_stream(&io, threads, nullptr, nullptr), MORVEK_CODEC_EINTR);
      EXPECT_LT(s.out.size(), plain.size());
    }
    {
      LocalFlag f;
      Io s;
      s.in = &hard;
      s.piece = 65536;
      s.interrupt_at = 1;
      morvek_bzip2_io_t io = s.io();
      EXPECT_EQ(morvek_bzip2_encode_stream(&io, 1, threads, nullptr, nullptr), MORVEK_CODEC_EINTR);
      EXPECT_LT(s.out.size(), hard_packed.size());
    }
  }
}

TEST(Bzip2Stream, ReadAndWriteFailuresEndTheRun) {
  const std::string plain = noise(3000000, 17);  // output in several writes either way
  const std::string packed = one_shot(plain, 1);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    for (bool decode : {false, true}) {
      SCOPED_TRACE(decode ? "decode" : "encode");
      Io w;
      w.in = decode ? &packed : &plain;
      w.piece = 65536;
      w.write_fail_at = 1;
      morvek_bzip2_io_t io = w.io();
      int rc = decode ? morvek_bzip2_decode_stream(&io, threads, nullptr, nullptr)
                      : morvek_bzip2_encode_stream(&io, 1, threads, nullptr, nullptr);
      EXPECT_EQ(rc, -5);
      EXPECT_EQ(w.writes_after_stop, 0);

      Io r;
      r.in = decode ? &packed : &plain;
      r.piece = 65536;
      r.read_fail_at = 3;
      io = r.io();
      rc = decode ? morvek_bzip2_decode_stream(&io, threads, nullptr, nullptr)
                  : morvek_bzip2_encode_stream(&io, 1, threads, nullptr, nullptr);
      EXPECT_EQ(rc, -5);
    }
  }
}
