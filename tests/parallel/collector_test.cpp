// The child collector's piece option as the engine's line-buffer mode uses
// it: a long line arrives whole, in marked pieces; the plain line callback
// still sees at most 4095 bytes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/proc/proc.h"

namespace {

struct piece {
  std::string data;
  bool continued;
};

int on_piece(const char *p, size_t n, bool continued, void *user) {
  static_cast<std::vector<piece> *>(user)->push_back({std::string(p, n), continued});
  return 0;
}

int on_line(const char *p, size_t n, void *user) {
  static_cast<std::vector<piece> *>(user)->push_back({std::string(p, n), false});
  return 0;
}

std::vector<piece> collect(const char *script, bool pieces) {
  char sh[] = "sh", c[] = "-c";
  std::string s = script;
  char *argv[] = {sh, c, s.data(), nullptr};
  morvek_proc_t *p = nullptr;
  EXPECT_EQ(morvek_sys_spawn("/bin/sh", argv, false, nullptr, &p), 0);
  std::vector<piece> got;
  morvek_collect_opts_t o{};
  o.timeout_ms = 20000;
  o.user_data = &got;
  if (pieces) o.on_piece = on_piece;
  else o.on_line = on_line;
  uint64_t len = 0;
  int code = -1;
  EXPECT_EQ(morvek_sys_proc_collect(p, &o, nullptr, &len, &code), MORVEK_PROC_FINISHED);
  EXPECT_EQ(code, 0);
  return got;
}

TEST(CollectorPieces, LongLinesArriveWholeInMarkedPieces) {
  auto got = collect("head -c 10000 /dev/zero | tr '\\0' a; echo; echo short; printf tail", true);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].data.size(), 4095u);
  EXPECT_TRUE(got[0].continued);
  EXPECT_EQ(got[1].data.size(), 4095u);
  EXPECT_TRUE(got[1].continued);
  EXPECT_EQ(got[2].data, std::string(10000 - 8190, 'a'));
  EXPECT_FALSE(got[2].continued);
  EXPECT_EQ(got[3].data, "short");
  EXPECT_FALSE(got[3].continued);
  EXPECT_EQ(got[4].data, "tail");
  EXPECT_FALSE(got[4].continued);
  // A line of exactly the piece size is one piece.
  got = collect("head -c 4095 /dev/zero | tr '\\0' b; echo", true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data.size(), 4095u);
  EXPECT_FALSE(got[0].continued);
}

TEST(CollectorPieces, PlainLineCallbackStillCutsLongLines) {
  auto got = collect("head -c 10000 /dev/zero | tr '\\0' a; echo; echo short", false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, std::string(4095, 'a'));
  EXPECT_EQ(got[1].data, "short");
}

}  // namespace
