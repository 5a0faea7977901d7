#include "runtime/core/arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

TEST(Arena, EdgeCases) {
  morvek_arena_ptr a(morvek_arena_new(64));
  ASSERT_TRUE(a);
  EXPECT_EQ(morvek_arena_alloc(a.get(), 0), nullptr);
  EXPECT_EQ(morvek_arena_alloc(a.get(), SIZE_MAX - 7), nullptr);

  struct Step {
    size_t size;
    uint64_t used_after;
    bool new_block;  // newest block changes
  };
  // 1 byte takes 8; an oversized request gets its own block and the next small
  // one a fresh ordinary block because the oversized one is full.
  const Step steps[] = {{1, 8, false}, {3, 16, false}, {100, 120, true}, {8, 128, true}, {48, 176, false}};
  for (const Step &s : steps) {
    auto *before = a->newest;
    void *p = morvek_arena_alloc(a.get(), s.size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(morvek_arena_used(a.get()), s.used_after) << "size " << s.size;
    EXPECT_EQ(a->newest != before, s.new_block) << "size " << s.size;
  }
}

TEST(Arena, OversizedBlockIsExactAndResetKeepsNewest) {
  morvek_arena_ptr a(morvek_arena_new(64));
  char *big = static_cast<char *>(morvek_arena_alloc(a.get(), 1000));
  ASSERT_NE(big, nullptr);
  auto *kept = a->newest;
  morvek_arena_reset(a.get());
  EXPECT_EQ(morvek_arena_used(a.get()), 0u);
  EXPECT_EQ(a->newest, kept);
  // The kept block holds exactly 1000 rounded bytes: the next allocation
  // starts at its beginning, and 1000 more fit without a new block.
  EXPECT_EQ(morvek_arena_alloc(a.get(), 1000), big);
  EXPECT_EQ(a->newest, kept);
  morvek_arena_alloc(a.get(), 1);
  EXPECT_NE(a->newest, kept);
}

TEST(Arena, DefaultBlockSizeAndStrings) {
  morvek_arena_ptr a(morvek_arena_new(0));
  EXPECT_EQ(a->block_size, 65536u);
  EXPECT_STREQ(morvek_arena_strndup(a.get(), "abcdef", 3), "abc");
  EXPECT_STREQ(morvek_arena_strndup(a.get(), "ab\0cdef", 5), "ab");
  EXPECT_STREQ(morvek_arena_strndup(a.get(), "abc", 0), "");
  EXPECT_EQ(morvek_arena_strndup(a.get(), nullptr, 3), nullptr);
  EXPECT_EQ(morvek_arena_strdup(a.get(), nullptr), nullptr);
  EXPECT_STREQ(morvek_arena_printf(a.get(), "%s-%d", "x", 42), "x-42");
  unsigned char *z = static_cast<unsigned char *>(morvek_arena_calloc(a.get(), 33));
  for (int i = 0; i < 33; i++) EXPECT_EQ(z[i], 0);
}

TEST(Arena, HugeBlockSizeRefused) {
  EXPECT_EQ(morvek_arena_new(UINT64_MAX - 8), nullptr);
}

TEST(InterruptFlag, PerThreadAndNormalised) {
  EXPECT_EQ(morvek_intr_check(), 0);
  morvek_intr_set(1);  // no flag installed: nothing happens
  int flag = 0;
  morvek_intr_install(&flag);
  morvek_intr_set(2);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(morvek_intr_check(), 1);
  int other_saw = -1;
  std::thread([&] { other_saw = morvek_intr_check(); }).join();
  EXPECT_EQ(other_saw, 0);
  morvek_intr_clear();
  EXPECT_EQ(flag, 0);
  morvek_intr_install(nullptr);
  EXPECT_EQ(morvek_intr_check(), 0);
}
