// Skills: the built-in listing, a project skill hiding a built-in, names
// refused before any file is touched, the 128 KiB cut, the front-matter
// reader, and where the project and user folders are found (repository
// marker, home, neither, another account's folder, no home at all).
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/skills.h"
#include "home_fixture.h"
#include "support/testkit.h"

namespace {

using extfix::Arena;
using extfix::InDir;
using extfix::mkdirs;
using extfix::real;
using testkit::TempDir;
using testkit::write_file;

// Home and the working folder are siblings, so a search going up from one does not pass through
// the other. The .git folder marks work_ as a repository root, where the search for project skills
// ends.
class Skills : public testing::Test {
 protected:
  void SetUp() override {
    root_ = real(t_.path());
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    mkdirs(home_);
    mkdirs(work_ + "/.git");
  }
  std::string root_, home_, work_;
  TempDir t_;
};

TEST_F(Skills, WithoutFoldersTheListingHoldsTheFourBuiltIns) {
  InDir in(work_, home_.c_str());
  Arena ar;
  const char *list = morvek_skills_list(ar.a);
  ASSERT_NE(list, nullptr);
  const std::string l = list;
  // An entry takes two lines, and the next one starts at "\n- ". Cutting there compares the first
  // entry in full, while the loop below only looks for the other names.
  EXPECT_EQ(l.substr(0, l.find("\n- ")),
            "- init \u2014 Create AGENTS.md for the current project (built-in)\n"
            "  (use when: When starting to use morvek on a new codebase)");
  for (const char *name : {"- init ", "- review ", "- security-review ", "- commit "})
    EXPECT_NE(l.find(name), std::string::npos) << name;
  EXPECT_NE(l.back(), '\n');
  morvek_skill_t sk;
  ASSERT_EQ(morvek_skills_find("commit", ar.a, &sk), 0);
  EXPECT_STREQ(sk.path, "<built-in>");
  EXPECT_EQ(std::string(sk.body).rfind("Help write a commit message for staged changes.\n\n1. Run git diff", 0), 0u);
  // -2 means that the name is well formed but no skill has it; a malformed name gives -22 instead.
  EXPECT_EQ(morvek_skills_find("nonesuch", ar.a, &sk), -2);
}

// The folder name decides which built-in is hidden, since this front matter gives a description
// but no name. That is also why sk.name is null after a successful lookup, so callers must not
// rely on it.
TEST_F(Skills, AProjectSkillHidesTheBuiltInOfItsName) {
  mkdirs(work_ + "/.morvek/skills/review");
  write_file(work_ + "/.morvek/skills/review/SKILL.md", "---\ndescription: ours\n---\nproject review steps\n");
  InDir in(work_, home_.c_str());
  Arena ar;
  const std::string l = morvek_skills_list(ar.a);
  EXPECT_NE(l.find("- review \u2014 ours"), std::string::npos) << l;
  EXPECT_EQ(l.find("- review \u2014 Review pending code changes"), std::string::npos) << l;
  morvek_skill_t sk;
  ASSERT_EQ(morvek_skills_find("review", ar.a, &sk), 0);
  EXPECT_STREQ(sk.body, "project review steps\n");
  EXPECT_EQ(sk.name, nullptr);
}

// A refused name gives -22, not the -2 of a failed search. Dots are refused anywhere, so "a.b"
// fails as well as "..", and the length limit is 64: 64 letters pass and 65 do not.
TEST_F(Skills, NamesThatCouldLeaveTheFolderAreRefused) {
  mkdirs(work_ + "/.morvek/skills/a");
  write_file(work_ + "/.morvek/skills/a/SKILL.md", "x\n");
  InDir in(work_ + "/.morvek/skills/a", home_.c_str());
  Arena ar;
  morvek_skill_t sk;
  const std::string too_long(65, 'x');
  for (const char *bad : {"../a", "a/b", ".", "..", "a.b", "", too_long.c_str()})
    EXPECT_EQ(morvek_skills_find(bad, ar.a, &sk), -22) << bad;
  EXPECT_EQ(morvek_skills_find(nullptr, ar.a, &sk), -22);
  EXPECT_TRUE(morvek_skills_valid_name(std::string(64, 'x').c_str()));
}

TEST_F(Skills, AnOversizedFileIsCutAt128KiBWithAWarning) {
  mkdirs(work_ + "/.morvek/skills/big");
  write_file(work_ + "/.morvek/skills/big/SKILL.md", std::string(200 * 1024, 'b'));
  InDir in(work_, home_.c_str());
  Arena ar;
  morvek_skill_t sk;
  // The warning is written during the lookup, so capturing has to start before it. The lookup
  // itself still succeeds, with a body of 128 * 1024 = 131072 bytes.
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_skills_find("big", ar.a, &sk), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(strlen(sk.body), 131072u);
  EXPECT_NE(err.find("exceeded 128 KiB and was truncated"), std::string::npos) << err;
}

// Values lose blanks and carriage returns at both ends but keep their quotes. A key with nothing
// after it gives an empty string, while a missing or indented key gives null. The key must match
// in full, so "names" is not "name", and the first of two equal keys wins. A block without a
// closing line is no front matter, but the closing line may lack its newline.
TEST(FrontMatter, SplitAndKeys) {
  Arena ar;
  struct Case {
    const char *text, *key, *want;  // want NULL: absent
    bool split;
  } cases[] = {
      {"---\nname:   deploy  \r\n---\nbody", "name", "deploy", true},
      {"---\r\nname: x\r\n---\r\nbody", "name", "x", true},
      {"---\nname: \"quoted\"\n---\n", "name", "\"quoted\"", true},
      {"---\nname:\n---\n", "name", "", true},
      {"---\n  name: indented\n---\n", "name", nullptr, true},
      {"---\nnames: a\nname: b\nname: c\n---\n", "name", "b", true},
      {"---\nname: open only\n", "name", nullptr, false},
      {"no front matter\n---\nname: x\n", "name", nullptr, false},
      {"---\nname: end\n---", "name", "end", true},
  };
  for (const Case &c : cases) {
    const char *fm = nullptr;
    size_t fm_len = 0, body = 0;
    const bool split = morvek_frontmatter_split(c.text, strlen(c.text), &fm, &fm_len, &body);
    EXPECT_EQ(split, c.split) << c.text;
    if (!split) {
      // A body offset of 0 tells the caller to treat the whole text as the body.
      EXPECT_EQ(body, 0u) << c.text;
      continue;
    }
    // The split gives the block as a pointer and a length, but morvek_frontmatter_get takes no
    // length, so it needs a terminated copy.
    const char *block = morvek_arena_strndup(ar.a, fm, fm_len);
    const char *v = morvek_frontmatter_get(block, c.key, ar.a);
    if (c.want) {
      EXPECT_STREQ(v, c.want) << c.text;
    } else {
      EXPECT_EQ(v, nullptr) << c.text;
    }
  }
  const char *t = "---\nname: a\n---\nthe body\n";
  size_t body = 0;
  // The block pointers may be null when only the body is wanted. The offset lies behind the
  // newline of the closing line, so the body starts with its own first byte.
  ASSERT_TRUE(morvek_frontmatter_split(t, strlen(t), nullptr, nullptr, &body));
  EXPECT_STREQ(t + body, "the body\n");
}

// Where the project folder comes from: the walk ends at a repository marker,
// at home when there is none, and else stays in the working folder; another
// account's folder on the way is passed over.
TEST_F(Skills, ProjectFolderWalk) {
  struct Case {
    const char *name;
    std::string home, skills_at, start;
    bool chown_other;
    std::string want;  // "" for the "./.morvek/skills" default
  } cases[] = {
      {"repository root above", home_, work_, work_ + "/src/deep", false, work_ + "/.morvek/skills"},
      {"home above, no marker", root_ + "/h1", root_ + "/h1", root_ + "/h1/proj/sub", false,
       root_ + "/h1/.morvek/skills"},
      {"neither: a shared folder above is not climbed", home_, root_ + "/shared", root_ + "/shared/x", false,
       ""},
      {"another account's folder", home_, work_, work_ + "/src", true, ""},
  };
  for (const Case &c : cases) {
    mkdirs(c.start);
    mkdirs(c.home);
    mkdirs(c.skills_at + "/.morvek/skills");
    if (c.chown_other) {
      // The check is left out for this case alone; the other cases run under any uid.
      if (geteuid() != 0) continue;  // only root can give a folder away
      ASSERT_EQ(chown((c.skills_at + "/.morvek/skills").c_str(), extfix::unknown_uid(), 0), 0);
    }
    // The neither case needs the shared folder outside home and outside any marker.
    InDir in(c.start, c.home.c_str());
    // morvek_skills_dir takes no size, so the buffer must be MORVEK_SKILL_DIR_MAX bytes long.
    char dir[MORVEK_SKILL_DIR_MAX];
    ASSERT_EQ(morvek_skills_dir(MORVEK_SKILLS_SCOPE_PROJECT, dir), 0) << c.name;
    // The last two cases expect the relative default even though a skills folder exists further
    // up, so a result of "./.morvek/skills" means that folder was passed over.
    EXPECT_EQ(std::string(dir), c.want.empty() ? "./.morvek/skills" : c.want) << c.name;
    if (c.chown_other) {
      // The folder goes back to root, because the tree under root_ is shared by all cases in the
      // table.
      ASSERT_EQ(chown((c.skills_at + "/.morvek/skills").c_str(), 0, 0), 0);
    }
  }
}

// With a home given, the user folder lies below it; with a null home, the home from the account
// database takes its place. The first InDir sits in its own block so that it ends before the
// second one begins.
TEST_F(Skills, UserFolderFollowsTheAccountsHome) {
  char dir[MORVEK_SKILL_DIR_MAX];
  {
    InDir in(work_, home_.c_str());
    ASSERT_EQ(morvek_skills_dir(MORVEK_SKILLS_SCOPE_USER, dir), 0);
    EXPECT_EQ(std::string(dir), home_ + "/.config/morvek/skills");
  }
  const struct passwd *pw = getpwuid(geteuid());
  // An account without an absolute home folder offers nothing to compare with, so the second half
  // is skipped there.
  if (pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    InDir in(work_, nullptr);
    ASSERT_EQ(morvek_skills_dir(MORVEK_SKILLS_SCOPE_USER, dir), 0);
    EXPECT_EQ(std::string(dir), std::string(pw->pw_dir) + "/.config/morvek/skills");
  }
}

// The user scope must fail with -1, and that failure must not spoil the other sources: a project
// skill and a built-in are still found and listed.
TEST_F(Skills, WithNoHomeAtAllOnlyProjectAndBuiltInSkillsExist) {
  EXTFIX_NEED_ROOT();
  mkdirs(work_ + "/.morvek/skills/mine");
  write_file(work_ + "/.morvek/skills/mine/SKILL.md", "steps\n");
  // The capital X adds search permission to folders without making plain files such as SKILL.md
  // executable.
  ASSERT_EQ(system(("chmod -R a+rX '" + root_ + "'").c_str()), 0);
  // Each check returns its own number from 1 to 4, so the value of rc names the step that failed.
  const int rc = extfix::run_homeless(work_, [] {
    char dir[MORVEK_SKILL_DIR_MAX];
    if (morvek_skills_dir(MORVEK_SKILLS_SCOPE_USER, dir) != -1) return 1;
    Arena ar;
    morvek_skill_t sk;
    if (morvek_skills_find("mine", ar.a, &sk) != 0) return 2;
    if (morvek_skills_find("init", ar.a, &sk) != 0) return 3;
    const char *l = morvek_skills_list(ar.a);
    return l && strstr(l, "- mine") && strstr(l, "- commit ") ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
