// The repository-map cache's validity: a change below the watched folder or a
// different working folder makes the entries stale; without a watcher only
// the folder counts. Cached queries collect once and rank every time, and
// collect again after a change or in another folder.
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/repomap.h"
#include "ext/repomap_cache.h"
#include "repo_fixture.h"
#include "support/testkit.h"

namespace {

// Builds a cache by hand that passes as valid: the current folder is recorded and the flag set,
// with no entries collected and no watcher. The tests can then change one condition at a time and
// ask morvek_repomap_cache_valid.
class RepomapCache : public RepoDir {
 protected:
  void SetUp() override {
    RepoDir::SetUp();
    c_ = morvek_repomap_cache_new();
    ASSERT_NE(c_, nullptr);
    // getcwd gives the path with links resolved, which can differ from the text of dir_.path().
    ASSERT_NE(getcwd(c_->cwd, sizeof c_->cwd), nullptr);
    c_->valid = 1;
  }
  void TearDown() override {
    morvek_repomap_cache_free(c_);
    RepoDir::TearDown();
  }
  morvek_repomap_cache_t *c_ = nullptr;
};

TEST_F(RepomapCache, NewCacheIsNotValid) {
  morvek_repomap_cache_t *fresh = morvek_repomap_cache_new();
  EXPECT_FALSE(morvek_repomap_cache_valid(fresh));
  // Null is accepted by both the check, which calls it not valid, and the free function.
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
  // Leaves `other` before its destructor runs at the end of the test.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

TEST_F(RepomapCache, ChangeBelowTheFolderMakesItStale) {
  c_->watcher = morvek_fswatch_new(MORVEK_FSWATCH_AUTO);
  ASSERT_NE(c_->watcher, nullptr);
  ASSERT_EQ(morvek_fswatch_add(c_->watcher, ".", 1), 0);
  morvek_arena_t *a = morvek_arena_new(0);
  // Moves the cursor to the watcher's present position, so that what happened before this point
  // does not count as a change. The arena serves this call alone.
  ASSERT_EQ(morvek_fswatch_poll(c_->watcher, a, 0, nullptr, nullptr, &c_->cursor), 0);
  morvek_arena_free(a);
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  // Asked twice, because a check that finds no change must not itself make the cache stale.
  EXPECT_TRUE(morvek_repomap_cache_valid(c_));
  testkit::write_file(dir_.file("b.c"), "int b;\n");
  bool stale = false;
  // The watcher may need a moment to see the write (inotify or polling).
  for (int i = 0; i < 100 && !stale; i++) {
    // Tries up to 100 times with 20 ms between, about two seconds, and stops at the first stale
    // answer.
    stale = !morvek_repomap_cache_valid(c_);
    if (!stale) usleep(20000);
  }
  EXPECT_TRUE(stale);
}

// Holds two source files with one function each, so a full map has two lines. The cache starts out
// empty, and the first query fills it.
class RepomapCached : public RepoDir {
 protected:
  void SetUp() override {
    RepoDir::SetUp();
    put("src/a.c", "int alpha_fn(void) {\n  return 0;\n}\n");
    put("src/b.c", "int beta_fn(void) {\n  return 1;\n}\n");
    c_ = morvek_repomap_cache_new();
    mu_ = morvek_mutex_new(0);
    ASSERT_NE(c_, nullptr);
    ASSERT_NE(mu_, nullptr);
  }
  void TearDown() override {
    morvek_repomap_cache_free(c_);
    morvek_mutex_free(mu_);
    RepoDir::TearDown();
  }
  // Returns a copy of the map as a std::string, so the tests can search it freely.
  std::string query(const char *q, int32_t tokens = 0, const char *rows = nullptr) {
    return morvek_repomap_cached(c_, mu_, arena_, q, tokens, rows);
  }
  // Replaces the text of the cached entry that holds `word`: a later map shows
  // the new text only when it was served from the cache.
  void plant(const char *word, const char *text) {
    // The text is copied into the cache's own arena, so it lives as long as the entries that point
    // to it.
    for (size_t i = 0; i < c_->count; i++)
      if (strstr(c_->entries[i].text, word)) c_->entries[i].text = morvek_arena_strdup(c_->arena, text);
  }
  morvek_repomap_cache_t *c_ = nullptr;
  morvek_mutex_t *mu_ = nullptr;
};

TEST_F(RepomapCached, TwoQueriesCollectOnceAndRankTwice) {
  std::vector<std::string> first = lines_of(query("alpha_fn"));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NE(first[0].find("alpha_fn"), std::string::npos) << first[0];
  ASSERT_EQ(c_->valid, 1);
  // Kept for comparison: a new collection would replace the entries and their arena.
  morvek_repomap_entry_t *entries = c_->entries;
  morvek_arena_t *arena = c_->arena;
  plant("beta_fn", "int beta_fn planted");
  // "planted" occurs in the cached entry and not in the sources, so finding it ranked first shows
  // that the cache was used and ranked again for the new query.
  std::vector<std::string> second = lines_of(query("planted"));
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find("beta_fn planted"), std::string::npos) << second[0];
  EXPECT_EQ(c_->entries, entries);
  EXPECT_EQ(c_->arena, arena);
  EXPECT_EQ(c_->valid, 1);
  // Ranking must leave the shared entries unscored, or one query's scores would carry over into
  // the next.
  for (size_t i = 0; i < c_->count; i++) EXPECT_EQ(c_->entries[i].score, 0);
}

TEST_F(RepomapCached, TouchingASourceFileCollectsAgain) {
  ASSERT_EQ(lines_of(query(nullptr)).size(), 2u);
  // The fixture sets no watcher, so the first query must have started it.
  ASSERT_NE(c_->watcher, nullptr);
  plant("beta_fn", "int beta_fn planted");
  put("src/a.c", "int alpha_fn(void) {\n  return 0;\n}\nint gamma_fn(void) {\n  return 2;\n}\n");
  std::string map = query(nullptr);
  // Two functions plus the new gamma_fn make three lines; the planted text goes because the
  // entries were built anew.
  EXPECT_EQ(lines_of(map).size(), 3u) << map;
  EXPECT_NE(map.find("gamma_fn"), std::string::npos) << map;
  EXPECT_EQ(map.find("planted"), std::string::npos) << map;
}

TEST_F(RepomapCached, ChangingTheWorkingFolderCollectsAgain) {
  ASSERT_EQ(lines_of(query(nullptr)).size(), 2u);
  plant("beta_fn", "int beta_fn planted");
  testkit::TempDir other;
  testkit::write_file(other.file("o.c"), "int other_fn(void) {\n  return 3;\n}\n");
  ASSERT_EQ(chdir(other.path().c_str()), 0);
  std::string map = query(nullptr);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Collecting again also records the new folder, which later checks compare against.
  EXPECT_STREQ(c_->cwd, cwd);
  // Goes back before the assertions that could end the test early, while `other` still exists.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::vector<std::string> lines = lines_of(map);
  ASSERT_EQ(lines.size(), 1u) << map;
  EXPECT_NE(lines[0].find("other_fn"), std::string::npos) << map;
  // Back in the first folder: collected again, so the planted text is gone.
  map = query(nullptr);
  EXPECT_EQ(map.find("planted"), std::string::npos) << map;
  EXPECT_NE(map.find("beta_fn"), std::string::npos) << map;
}

TEST_F(RepomapCached, RowsComeFirstAndTheCacheFillsTheRest) {
  ASSERT_EQ(lines_of(query(nullptr)).size(), 2u);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string row = std::string(cwd) + "/src/a.c\t1\t4\t12\tfrom_server\n";
  std::vector<std::string> lines = lines_of(query(nullptr, 0, row.c_str()));
  // One given row and two cached entries make three lines, though the row names the same file and
  // line as alpha_fn.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(cwd) + "/src/a.c:1:  fn from_server");
  // With 1999 rows only the first cached entry still has room.
  std::string rows;
  for (int i = 0; i < MORVEK_REPOMAP_MAX_ENTRIES - 1; i++) rows += row;
  // The large token budget of 1 << 20 = 1048576 leaves the entry limit as what cuts the map: 1999
  // rows + 1 cached entry = 2000 lines. Equal rows are not merged.
  lines = lines_of(query(nullptr, 1 << 20, rows.c_str()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(MORVEK_REPOMAP_MAX_ENTRIES));
  EXPECT_NE(lines.back().find(c_->entries[0].text), std::string::npos) << lines.back();
  // The rows go into the map but not into the cache, which still holds its two entries.
  EXPECT_EQ(c_->count, 2u);
}

TEST_F(RepomapCached, WithoutCacheOrLockTheMapIsBuiltAfresh) {
  EXPECT_EQ(lines_of(morvek_repomap_cached(nullptr, mu_, arena_, nullptr, 0, nullptr)).size(), 2u);
  EXPECT_EQ(lines_of(morvek_repomap_cached(c_, nullptr, arena_, nullptr, 0, nullptr)).size(), 2u);
  // Without a lock the given cache is left untouched: not valid and without an arena.
  EXPECT_EQ(c_->valid, 0);
  EXPECT_EQ(c_->arena, nullptr);
  testkit::TempDir empty;
  ASSERT_EQ(chdir(empty.path().c_str()), 0);
  EXPECT_STREQ(morvek_repomap_cached(c_, mu_, arena_, nullptr, 0, nullptr), "");
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

}  // namespace
