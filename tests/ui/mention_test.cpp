// Path mention completion over a scratch folder: prefixes, folders marked
// with "/", hidden entries only on a dot, skipped names and extensions, the
// home folder, the 100-result cap and the path policy's veto.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ui/mention.h"

namespace {

// Each test gets its own scratch folder as the working directory, so relative prefixes resolve
// inside it.
class Mention : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal pointer.
    char tmpl[] = "/tmp/morvek-mention-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    char *cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd ? cwd : "/";
    free(cwd);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  // Leaves the folder before deleting it, then clears the path filter, which would otherwise stay
  // set for later tests.
  void TearDown() override {
    (void)!chdir(old_cwd_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
    morvek_mention_set_path_filter(nullptr);
  }
  void sh(const std::string &cmd) { ASSERT_EQ(system(("cd '" + dir_ + "' && " + cmd).c_str()), 0) << cmd; }
  std::set<std::string> complete(const char *text, int *count = nullptr) {
    // A non-null start value shows that the call itself sets the list to NULL when it finds
    // nothing.
    char **out = reinterpret_cast<char **>(1);
    int n = morvek_mention_complete(text, &out, 0);
    if (count) *count = n;
    std::set<std::string> s;
    for (int i = 0; out && out[i]; i++) s.insert(out[i]);
    // The set drops duplicates, so a repeated entry or a wrong count makes the sizes differ.
    EXPECT_EQ(static_cast<size_t>(n), s.size());
    if (n == 0) {
      EXPECT_EQ(out, nullptr);
    }
    return s;
  }
  std::string dir_, old_cwd_;
};

}  // namespace

TEST_F(Mention, FilesAndFoldersUnderATypedFolder) {
  sh("mkdir -p src/maps src/.hidden && touch src/main.c src/main.o src/other.c");
  EXPECT_EQ(complete("src/ma"), (std::set<std::string>{"@src/main.c", "@src/maps/"}));
  // A folder without a match and a folder that does not exist both give an empty result.
  EXPECT_EQ(complete("src/x"), std::set<std::string>{});
  EXPECT_EQ(complete("nowhere/"), std::set<std::string>{});
}

TEST_F(Mention, SkippedNamesAndExtensions) {
  sh("mkdir -p .git .github node_modules build dist target out .venv keep && "
     "touch main.o lib.so lib.so.1 x.pyc a.a .o plain.c");
  // Only the last extension counts: lib.so is skipped, but lib.so.1 stays.
  std::set<std::string> all = complete("");
  EXPECT_EQ(all, (std::set<std::string>{"@keep/", "@lib.so.1", "@plain.c"}));
  // A dot offers hidden entries, but never .git; ".o" alone is a name, not an extension.
  std::set<std::string> dotted = complete(".");
  EXPECT_TRUE(dotted.count("@.github/"));
  EXPECT_TRUE(dotted.count("@.o"));
  EXPECT_FALSE(dotted.count("@.git/"));
  EXPECT_FALSE(dotted.count("@.venv/"));
  EXPECT_EQ(complete(".gi"), std::set<std::string>{"@.github/"});
}

TEST_F(Mention, HomeFolder) {
  sh("mkdir -p Documents/notes && touch Documents/notes/a.md");
  const char *old = getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("HOME", dir_.c_str(), 1);
  // Results keep the typed "~/" instead of the expanded path.
  EXPECT_EQ(complete("~/Doc"), std::set<std::string>{"@~/Documents/"});
  EXPECT_EQ(complete("~/Documents/notes/"), std::set<std::string>{"@~/Documents/notes/a.md"});
  EXPECT_TRUE(complete("~").count("@~/Documents/"));
  // A HOME that was unset before must be unset again, not left empty.
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(Mention, AtMostAHundredResults) {
  sh("mkdir many && cd many && for i in $(seq 1 250); do touch f$i; done");
  int n = 0;
  // All 250 files match the prefix, so only the cap can limit the count.
  std::set<std::string> s = complete("many/f", &n);
  EXPECT_EQ(n, MORVEK_MENTION_MAX);
}

TEST_F(Mention, ThePathPolicyCanRefuse) {
  sh("touch secret.txt public.txt");
  // A nonzero return hides the path from the results.
  morvek_mention_set_path_filter([](const char *path) { return strstr(path, "secret") != nullptr ? 1 : 0; });
  EXPECT_EQ(complete(""), std::set<std::string>{"@public.txt"});
  EXPECT_EQ(morvek_mention_complete("", nullptr, 0), 0);  // NULL out: nothing
}
