// Percent-encoding: the unreserved set passes through, everything else is
// "%XX" upper-case, matching python3's urllib quote with nothing marked safe.
#include "runtime/text/urlenc.h"

#include <string>

#include "support/testkit.h"

namespace {

// Checks morvek_url_encode against a fixed table, then against python3 over byte values 1 to 255.
// Results are not freed one by one: they are read while the ArenaHolder that owns their arena is
// still in scope.
struct ArenaHolder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~ArenaHolder() { morvek_arena_free(a); }
};

TEST(UrlEncode, Table) {
  struct Case {
    std::string in;
    const char *want;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+&=?#%", "%2B%26%3D%3F%23%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto &c : cases) {
    ArenaHolder h;
    // The length is passed explicitly, so the NUL in the last row becomes "%00" instead of ending
    // the input.
    char *out = morvek_url_encode(h.a, c.in.data(), c.in.size());
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, c.want) << c.in;
  }
  ArenaHolder h;
  EXPECT_STREQ(morvek_url_encode(h.a, nullptr, 0), "");
  EXPECT_EQ(morvek_url_encode(nullptr, "x", 0), nullptr);
}

TEST(UrlEncode, AgreesWithPython) {
  MORVEK_NEED_PEER("python3");
  std::string all;
  // Must build the same bytes in the same order as range(1,256) in the python command below.
  for (int c = 1; c < 256; c++) all.push_back((char)c);
  ArenaHolder h;
  char *ours = morvek_url_encode(h.a, all.data(), all.size());
  ASSERT_NE(ours, nullptr);
  testkit::RunResult r = testkit::run_shell(
      "python3 -c 'import sys,urllib.parse;sys.stdout.write(urllib.parse.quote(bytes(range(1,256)),safe=\"\"))'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(ours), r.out);
}

}  // namespace
