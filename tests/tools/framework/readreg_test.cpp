// Read-before-edit registry: check results and reasons, one entry for a
// relative and an absolute spelling, growth past 16 entries, the closest
// entry in the hint, and a NULL registry.
#include <string>

#include <gtest/gtest.h>

#include "tools/framework/readreg.h"
#include "tools/tools_env.h"

namespace {

TEST(ReadRegistry, CheckAndHint) {
  ToolsEnv env;
  morvek_readreg_t *r = morvek_readreg_new();
  ASSERT_NE(r, nullptr);
  morvek_readreg_record(r, "a.c", 100);
  const char *why = nullptr;
  EXPECT_EQ(morvek_readreg_check(r, "a.c", 100, &why), 0);
  EXPECT_EQ(morvek_readreg_check(r, "a.c", 101, &why), MORVEK_READREG_CHANGED);
  EXPECT_STREQ(why, "file changed since last read; re-read it first");
  EXPECT_EQ(morvek_readreg_check(r, "b.c", 100, &why), MORVEK_READREG_NEVER_READ);
  EXPECT_STREQ(why, "never read in this session; read the file first");

  // One entry for every spelling of the same file.
  morvek_readreg_record(r, (env.project() + "/./sub/../a.c").c_str(), 102);
  EXPECT_EQ(morvek_readreg_count(r), 1u);
  EXPECT_EQ(morvek_readreg_check(r, "a.c", 102, nullptr), 0);
  const char *p = nullptr;
  int64_t m = 0;
  ASSERT_EQ(morvek_readreg_entry(r, 0, &p, &m), 0);
  EXPECT_EQ(std::string(p), env.project() + "/a.c");
  EXPECT_EQ(m, 102);
  EXPECT_EQ(morvek_readreg_entry(r, 1, &p, &m), -1);

  for (int i = 0; i < 16; i++) morvek_readreg_record(r, ("f" + std::to_string(i)).c_str(), i);
  EXPECT_EQ(morvek_readreg_count(r), 17u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(morvek_readreg_check(r, ("f" + std::to_string(i)).c_str(), i, nullptr), 0);

  morvek_readreg_clear(r);
  EXPECT_EQ(morvek_readreg_count(r), 0u);
  morvek_readreg_record(r, "/p/lib/x.c", 1);
  morvek_readreg_record(r, "/p/src/y.c", 1);
  char hint[256];
  EXPECT_EQ(morvek_readreg_hint(r, "/p/src/x.c", hint, sizeof hint), 1);
  EXPECT_STREQ(hint, "read_paths entries=2; closest=\"/p/lib/x.c\"");
  morvek_readreg_record(r, "/q/lib/x.c", 1);  // a tie: the earlier entry stays
  EXPECT_EQ(morvek_readreg_hint(r, "/p/src/x.c", hint, sizeof hint), 1);
  EXPECT_STREQ(hint, "read_paths entries=3; closest=\"/p/lib/x.c\"");
  EXPECT_EQ(morvek_readreg_hint(r, "x", nullptr, 0), 0);
  morvek_readreg_free(r);

  EXPECT_EQ(morvek_readreg_check(nullptr, "a.c", 1, nullptr), 0);
  EXPECT_EQ(morvek_readreg_hint(nullptr, "a.c", hint, sizeof hint), 1);
  EXPECT_STREQ(hint, "read_paths registry is empty");
  morvek_readreg_free(nullptr);
}

}  // namespace
