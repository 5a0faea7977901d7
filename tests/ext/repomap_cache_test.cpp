// The repository-map cache's validity: a change below the watched folder or a
// different working folder makes the entries stale; without a watcher only
// the folder counts.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/repomap_cache.h"
#include "support/testkit.h"

namespace {

class RepomapCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    c_ = morvek_repomap_cache_new();
    ASSERT_NE(c_, nullptr);
    ASSERT_NE(getcwd(c_->cwd, sizeof c_->cwd), nullptr);
    c_->valid = 1;
  }
  void TearDown() override {
    morvek_repomap_cache_free(c_);
    EXPECT_EQ(chdir(old_.c_str()), 0);
  }
  testkit::TempDir dir_;
  std::string old_;
  morvek_repomap_cache_t *c_ = nullptr;
};

TEST_F(RepomapCache, NewCacheIsNotValid) {
  morvek_repomap_cache_t *fresh = morvek_repomap_cache_new();
  EXPECT_FALSE(morvek_repomap_cache_valid(fresh));
  EXPECT_FALSE(morvek_repomap_cache_valid(nullptr));
  morvek_repomap_cache_free(fresh);
  morvek_repomap_cache_free(nullptr);
}

TEST_F(RepomapCache, WithoutWatcherOnlyTheWorkingFolderCounts) {
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  testkit::write_file(dir_.file("a.c"), "int a;\n");
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  testkit::TempDir other;
  ASSERT_EQ(chdir(other.path().c_str()), 0);
  EXPECT_FALSE(morvek_repomap_cache_valid(c_));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(RepomapCache, ChangeBelowTheFolderMakesItStale) {
  c_->watcher = morvek_fswatch_new(MORVEK_FSWATCH_AUTO);
  ASSERT_NE(c_->watcher, nullptr);
  ASSERT_EQ(morvek_fswatch_add(c_->watcher, ".", 1), 0);
  morvek_arena_t *a = morvek_arena_new(0);
  ASSERT_EQ(morvek_fswatch_poll(c_->watcher, a, 0, nullptr, nullptr, &c_->cursor), 0);
  morvek_arena_free(a);
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  testkit::write_file(dir_.file("b.c"), "int b;\n");
  bool stale = false;
  // The watcher may need a moment to see the write (inotify or polling).
  for (int i = 0; i < 100 && !stale; i++) {
    stale = !morvek_repomap_cache_valid(c_);
    if (!stale) usleep(20000);
  }
  EXPECT_TRUE(stale);
}

}  // namespace
