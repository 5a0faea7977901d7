// Damaged input never crashes a decoder, reads or writes out of bounds (the
// sanitizer build checks), or reports success with more output than the
// format allows: valid streams from each codec, with bytes flipped and cut.
#include <string>
#include <vector>

#include "compress/brotli.h"
#include "compress/lz4.h"
#include "compress/lzma.h"
#include "compress/lzw.h"
#include "compress/zstd.h"
#include "oneshot_util.h"

namespace {

using oneshot_util::peer;
using oneshot_util::run;
using oneshot_util::words_text;

struct Codec {
  const char *name;
  oneshot_util::oneshot_fn decode;
  const char *peer_tool;  // makes the stream with this command, or NULL: our encoder
  const char *peer_cmd;
  oneshot_util::oneshot_fn encode;
};

TEST(Mutation, DamagedStreamsFailCleanly) {
  const std::string data = words_text(40000, 3) + testkit::pseudo_random_bytes(3000, 4) + words_text(10000, 5);
  const Codec codecs[] = {
      {"xz", morvek_xz_uncompress, "xz", "xz -c --check=crc32", nullptr},
      {"xz sha256", morvek_xz_uncompress, "xz", "xz -c --check=sha256", nullptr},
      {"lzma", morvek_lzma_alone_uncompress, "xz", "xz --format=lzma -c", nullptr},
      {"lz4", morvek_lz4_uncompress, "lz4", "lz4 -q -c -BX", nullptr},
      {"zstd", morvek_zstd_uncompress, nullptr, nullptr, morvek_zstd_compress},
      {"brotli", morvek_brotli_uncompress, nullptr, nullptr, morvek_brotli_compress},
      {"lzw", morvek_lzw_uncompress, nullptr, nullptr, morvek_lzw_compress},
  };
  for (const Codec &c : codecs) {
    SCOPED_TRACE(c.name);
    if (c.peer_tool && !testkit::have_tool(c.peer_tool)) continue;
    std::string good;
    if (c.peer_tool)
      good = peer(c.peer_cmd, data);
    else
      ASSERT_EQ(run(c.encode, data, &good), 0);
    std::string out;
    ASSERT_EQ(run(c.decode, good, &out), 0);
    ASSERT_TRUE(out == data);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      return x;
    };
    for (int round = 0; round < 500; round++) {
      std::string bad = good;
      if (round % 5 == 4) {
        bad.resize(next() % bad.size());
      } else {
        int flips = 1 + static_cast<int>(next() % 3);
        for (int k = 0; k < flips; k++) bad[next() % bad.size()] ^= static_cast<char>(1 + next() % 255);
      }
      std::string got;
      int rc = run(c.decode, bad, &got);
      // Success is possible (a flip in padding, or in stored data without a
      // check); it must then stay within what such a stream can say.
      if (rc == 0) {
        EXPECT_LE(got.size(), 64 * data.size() + (1u << 20)) << round;
      }
    }
  }
}

}  // namespace
