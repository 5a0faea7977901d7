// Two threads of one process writing different memories to one scope: each
// operation takes the index lock through a descriptor of its own, so neither
// thread's index lines are lost.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ext/memory.h"
#include "memory_fixture.h"
#include "support/testkit.h"

namespace {

TEST_F(MemoryStore, TwoThreadsKeepEveryIndexLine) {
  constexpr int kPerWriter = 40;
  int bad[2] = {0, 0};
  auto writer = [&](int w) {
    for (int i = 0; i < kPerWriter; i++) {
      std::string name = "t" + std::to_string(w) + "_" + std::to_string(i);
      if (morvek_memory_write(0, "reference", name.c_str(), "from a thread", "x") != 0) bad[w]++;
    }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad[0] + bad[1], 0);
  std::string index = testkit::read_file(global_dir() + "/MEMORY.md");
  EXPECT_EQ(count_lines_starting(index, "- ["), 2 * kPerWriter) << index;
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < kPerWriter; i++)
      EXPECT_EQ(count_lines_starting(index, "- [t" + std::to_string(w) + "_" + std::to_string(i) + "]("), 1);
}

}  // namespace
