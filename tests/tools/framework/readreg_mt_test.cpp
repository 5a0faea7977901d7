// The read-before-edit registry under subagent fan-out: threads, each with
// its own arena, record and check at once; every recorded file is found
// afterwards and nothing is lost or duplicated.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/arena.h"
#include "tools/framework/readreg.h"

namespace {

TEST(ReadRegistryThreads, RecordAndCheckAtOnce) {
  morvek_readreg_t *r = morvek_readreg_new();
  ASSERT_NE(r, nullptr);
  const int threads = 8, files = 200;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([r, t] {
      morvek_arena_t *a = morvek_arena_new(0);
      for (int i = 0; i < files; i++) {
        // Half the names are shared by every thread, half are its own.
        const char *p = morvek_arena_printf(a, "/fan/%s/%d.c", i % 2 ? "shared" : std::to_string(t).c_str(), i);
        morvek_readreg_record(r, p, i);
        morvek_readreg_check(r, p, i, nullptr);
        char hint[128];
        morvek_readreg_hint(r, p, hint, sizeof hint);
        morvek_readreg_count(r);
      }
      morvek_arena_free(a);
    });
  }
  for (std::thread &th : pool) th.join();
  EXPECT_EQ(morvek_readreg_count(r), size_t(threads * files / 2 + files / 2));
  for (int i = 1; i < files; i += 2)
    EXPECT_EQ(morvek_readreg_check(r, ("/fan/shared/" + std::to_string(i) + ".c").c_str(), i, nullptr), 0);
  morvek_readreg_free(r);
}

}  // namespace
