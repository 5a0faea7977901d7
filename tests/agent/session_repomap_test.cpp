// The session's repository map: with caching switched on, queries (also
// through the agent access table) reuse the collected entries until a file
// changes; with it off, or without a session, every map is built afresh.
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/agent_access.h"
#include "agent/session.h"
#include "ext/repo_fixture.h"
#include "ext/repomap.h"
#include "support/testkit.h"

namespace {

class SessionRepomap : public RepoDir {
 protected:
  void SetUp() override {
    RepoDir::SetUp();
    put("src/a.c", "int alpha_fn(void) {\n  return 0;\n}\n");
    s_ = morvek_session_new(nullptr);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    morvek_session_free(s_);
    RepoDir::TearDown();
  }
  std::string map(const char *query = nullptr) { return morvek_session_repomap(s_, arena_, query, 0, nullptr); }
  // Rewrites the cached entries' texts: shown again only when served from the cache.
  void plant() {
    for (size_t i = 0; i < s_->repomap->count; i++)
      s_->repomap->entries[i].text = morvek_arena_strdup(s_->repomap->arena, "planted_fn");
  }

  morvek_session_t *s_ = nullptr;
};

TEST_F(SessionRepomap, EnabledReusesTheCacheUntilAFileChanges) {
  morvek_session_enable_repomap(s_);
  EXPECT_NE(map().find("alpha_fn"), std::string::npos);
  ASSERT_NE(s_->repomap, nullptr);
  plant();
  const morvek_agent_access_t *access = morvek_agent_access();
  std::string again = access->repomap(s_, arena_, "planted", 0, nullptr);
  EXPECT_NE(again.find("planted_fn"), std::string::npos) << again;
  put("src/a.c", "int alpha_fn(void) {\n  return 0;\n}\nint beta_fn(void) {\n  return 1;\n}\n");
  std::string fresh = map();
  EXPECT_EQ(fresh.find("planted_fn"), std::string::npos) << fresh;
  EXPECT_NE(fresh.find("beta_fn"), std::string::npos) << fresh;
}

TEST_F(SessionRepomap, OffOrWithoutASessionEveryMapIsBuiltAfresh) {
  EXPECT_NE(map().find("alpha_fn"), std::string::npos);
  EXPECT_EQ(s_->repomap, nullptr);
  put("src/b.c", "int beta_fn(void) {\n  return 1;\n}\n");
  std::string second = morvek_agent_access()->repomap(s_, arena_, nullptr, 0, nullptr);
  EXPECT_NE(second.find("beta_fn"), std::string::npos) << second;
  EXPECT_EQ(s_->repomap, nullptr);
  std::string none = morvek_session_repomap(nullptr, arena_, "beta", 0, nullptr);
  EXPECT_NE(none.find("beta_fn"), std::string::npos) << none;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string row = std::string(cwd) + "/src/a.c\t1\t4\t12\tfrom_server\n";
  std::string with_rows = morvek_agent_access()->repomap(nullptr, arena_, nullptr, 0, row.c_str());
  EXPECT_NE(with_rows.find("fn from_server"), std::string::npos) << with_rows;
}

}  // namespace
