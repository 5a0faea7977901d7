// Instruction files over temporary folders: selection and order, the 32-file
// cut, the activity rules, applyTo patterns, links passed over, the entries
// bound to patterns, and the user folder under the account's home.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/instructions.h"
#include "home_fixture.h"
#include "support/testkit.h"

namespace {

using extfix::Arena;
using extfix::InDir;
using extfix::mkdirs;
using extfix::real;
using testkit::TempDir;
using testkit::write_file;

// Writes instruction files into a temporary home, loads them and checks which entries come back,
// in what order and in what state. The fixture creates the user folder, and its load() writes the
// given files, switches HOME for the length of the call and returns the entries with their counts.
// The project scope, the combined load and the home lookup are tested by calling the loader
// directly. Entries are loaded into the fixture's arena, so they can be used until the test ends.
struct File {
  std::string name, text;
};

// The vector copies the entry structs but not the text they point to, so a Loaded must not outlive
// the arena it was loaded with.
struct Loaded {
  std::vector<morvek_instruction_t> entries;
  morvek_instr_stats_t stats{};
};

class InstructionFiles : public testing::Test {
 protected:
  void SetUp() override {
    home_ = real(t_.path());
    dir_ = home_ + "/.config/morvek/instructions";
    mkdirs(dir_);
  }
  // Files from an earlier call stay in the folder, so a test that needs a fresh start must remove
  // them itself.
  Loaded load(const std::vector<File> &files, const char *mode) {
    for (const File &f : files) write_file(dir_ + "/" + f.name, f.text);
    InDir in(home_, home_.c_str());
    Loaded l;
    morvek_instruction_t *e = nullptr;
    int32_t n = 0;
    // ASSERT would need a function returning void, so a failed load is recorded here and the test
    // goes on with what it got.
    EXPECT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_USER, mode, ar_.a, &e, &n, &l.stats), 0);
    l.entries.assign(e, e + n);
    return l;
  }
  std::string home_, dir_;
  TempDir t_;
  Arena ar_;
};

TEST_F(InstructionFiles, SelectionOrderAndCounts) {
  // The files are given out of order to show that the loader sorts by name. README.md, the hidden
  // file and the .txt file are left out and not counted.
  Loaded l = load({{"b.md", "b\n"}, {"a.md", "a\n"}, {"README.md", "guide\n"}, {".hidden.md", "h\n"}, {"x.txt", "x"}},
                  nullptr);
  ASSERT_EQ(l.entries.size(), 2u);
  EXPECT_STREQ(l.entries[0].file, "a.md");
  EXPECT_STREQ(l.entries[0].name, "a");
  EXPECT_STREQ(l.entries[1].file, "b.md");
  EXPECT_EQ(l.entries[0].always, 1);
  EXPECT_EQ(l.stats.files, 2);
  EXPECT_EQ(l.stats.applied, 2);
  EXPECT_FALSE(l.stats.truncated);
}

TEST_F(InstructionFiles, FortyFilesLoadTheFirstThirtyTwo) {
  std::vector<File> files;
  for (int i = 0; i < 40; i++) {
    char name[16];
    // The leading zero makes name order equal to number order. Without it 10.md would sort before
    // 2.md, and entry 31 would not be 31.md.
    snprintf(name, sizeof name, "%02d.md", i);
    files.push_back({name, "rule\n"});
  }
  Loaded l = load(files, nullptr);
  ASSERT_EQ(l.entries.size(), 32u);
  EXPECT_STREQ(l.entries[31].file, "31.md");
  EXPECT_TRUE(l.stats.truncated);
  EXPECT_FALSE(l.stats.trimmed);
}

TEST_F(InstructionFiles, ActivityRules) {
  struct Case {
    const char *text, *mode;
    int active, always;
    // Each row has one file, so exactly one of these three counts is 1. The rows show that always
    // wins over applyTo and ignores case, and that a file with a mode is skipped when the load
    // names no mode.
    int applied, deferred, skipped;
  } cases[] = {
      {"no front matter\n", nullptr, 1, 1, 1, 0, 0},
      {"---\nalways: TRUE\napplyTo: *.c\n---\nb\n", nullptr, 1, 1, 1, 0, 0},
      {"---\napplyTo: *.c\n---\nb\n", nullptr, 0, 0, 0, 1, 0},
      {"---\nmode: plan\n---\nb\n", "plan", 1, 0, 1, 0, 0},
      {"---\nmode: plan\n---\nb\n", "repl", 0, 0, 0, 0, 1},
      {"---\nmode: plan\n---\nb\n", nullptr, 0, 0, 0, 0, 1},
      {"---\nmode: \"plan\"\n---\nb\n", "plan", 0, 0, 0, 0, 1},  // quotes are kept
      {"---\ndescription: d\n---\nb\n", nullptr, 1, 0, 1, 0, 0},
      {"---\nmode: plan\nno closing line\n", "repl", 1, 1, 1, 0, 0},
  };
  for (const Case &c : cases) {
    // Starts each case from an empty folder, so the size check below counts this case's file
    // alone.
    ASSERT_EQ(system(("rm -f '" + dir_ + "'/*.md").c_str()), 0);
    Loaded l = load({{"r.md", c.text}}, c.mode);
    ASSERT_EQ(l.entries.size(), 1u) << c.text;
    EXPECT_EQ(l.entries[0].active, c.active) << c.text << " mode " << (c.mode ? c.mode : "-");
    EXPECT_EQ(l.entries[0].always, c.always) << c.text;
    EXPECT_EQ(l.stats.applied, c.applied) << c.text;
    EXPECT_EQ(l.stats.deferred, c.deferred) << c.text;
    EXPECT_EQ(l.stats.skipped, c.skipped) << c.text;
  }
  // Without a closing line there is no front matter. The mode line is plain text, the file applies
  // under "repl", and the body keeps the opening dashes.
  Loaded l = load({{"r.md", "---\nmode: plan\nno closing line\n"}}, "repl");
  EXPECT_STREQ(l.entries[0].body, "---\nmode: plan\nno closing line\n");
}

TEST(InstructionPatterns, ApplyToMatchesThePathOrItsLastComponent) {
  // The value is split at commas before quotes are removed. "*.c *.h" without a comma is thus one
  // pattern with a blank in it and matches neither file, and quotes around a whole list leave each
  // piece with a single stray quote. Empty pieces are passed over.
  struct Case {
    const char *apply_to, *path;
    bool want;
  } cases[] = {
      {"*.c, src/*.h", "src/x/main.c", true},
      {"*.c, src/*.h", "src/a.h", true},
      {"*.c, src/*.h", "include/a.h", false},
      {"*.c *.h", "x.c", false},
      {"*.c *.h", "x.h", false},
      {"'*.py', \"*.md\"", "docs/a.md", true},
      {"\"*.py, *.md\"", "a.md", false},  // one pair of quotes per pattern, not around the whole value
      {",, *.go ,", "cmd/main.go", true},
      {"*.c", "", false},
  };
  for (const Case &c : cases) {
    morvek_instruction_t e{};
    e.apply_to = c.apply_to;
    EXPECT_EQ(morvek_instructions_applies_to(&e, c.path), c.want) << c.apply_to << " / " << c.path;
  }
}

TEST_F(InstructionFiles, LinksAreNotRead) {
  TempDir other;
  write_file(other.file("secret.md"), "secret\n");
  // The target exists and can be read, so its absence from the result comes from the link and not
  // from a failed open.
  ASSERT_EQ(symlink(other.file("secret.md").c_str(), (dir_ + "/rules.md").c_str()), 0);
  Loaded l = load({{"own.md", "mine\n"}}, nullptr);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_STREQ(l.entries[0].file, "own.md");
  // A folder that is itself a link is not read at all.
  ASSERT_EQ(system(("rm -r '" + dir_ + "'").c_str()), 0);
  mkdirs(other.path() + "/rules");
  write_file(other.path() + "/rules/x.md", "x\n");
  ASSERT_EQ(symlink((other.path() + "/rules").c_str(), dir_.c_str()), 0);
  // No files are passed, since writing through the link would add to the target folder.
  Loaded none = load({}, nullptr);
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(InstructionFiles, LongFilesAreReadToTheirFirst128KiB) {
  Loaded l = load({{"big.md", std::string(200 * 1024, 'x')}}, nullptr);
  ASSERT_EQ(l.entries.size(), 1u);
  // 204800 bytes were written and 131072 are kept. strlen also shows that the cut text is
  // terminated.
  EXPECT_EQ(strlen(l.entries[0].body), 131072u);
}

TEST_F(InstructionFiles, LoadAllKeepsThePatternBoundEntriesUserFirst) {
  write_file(dir_ + "/u.md", "---\napplyTo: *.c\n---\nuser c\n");
  write_file(dir_ + "/plain.md", "always\n");
  TempDir work;
  const std::string w = real(work.path());
  mkdirs(w + "/.morvek/instructions");
  write_file(w + "/.morvek/instructions/p.md", "---\napplyTo: *.h\n---\nproject h\n");
  InDir in(w, home_.c_str());
  morvek_instruction_t *e = nullptr;
  int32_t n = 0;
  // With 1 the project folder is read too. plain.md is dropped because it has no pattern, which
  // leaves u.md and p.md.
  ASSERT_EQ(morvek_instructions_load_all(1, &e, &n, ar_.a), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(e[0].file, "u.md");
  EXPECT_STREQ(e[1].file, "p.md");
  // With 0 the project folder is left out and u.md remains alone.
  ASSERT_EQ(morvek_instructions_load_all(0, &e, &n, ar_.a), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(morvek_instructions_load_all(0, nullptr, &n, ar_.a), -1);
}

TEST_F(InstructionFiles, UserFolderFollowsTheAccountsHome) {
  char dir[4096];
  const struct passwd *pw = getpwuid(geteuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "the account has no home in the password database";
  // With HOME unset, the folder has to come from the password entry of the effective user.
  InDir in(home_, nullptr);
  ASSERT_EQ(morvek_instructions_dir(MORVEK_INSTR_SCOPE_USER, dir, sizeof dir), 0);
  EXPECT_EQ(std::string(dir), std::string(pw->pw_dir) + "/.config/morvek/instructions");
}

TEST_F(InstructionFiles, WithNoHomeAtAllOnlyTheProjectScopeLoads) {
  EXTFIX_NEED_ROOT();
  TempDir work;
  const std::string w = real(work.path());
  mkdirs(w + "/.morvek/instructions");
  write_file(w + "/.morvek/instructions/p.md", "project rule\n");
  // The child runs as another user, so it needs read access here. The capital X adds search
  // permission to folders without making plain files executable.
  ASSERT_EQ(system(("chmod -R a+rX '" + w + "'").c_str()), 0);
  // The child's exit code names the step that failed: 1 for the user folder, 2 for the project
  // load. 250 and 251 come from the switch of user and folder in run_homeless.
  const int rc = extfix::run_homeless(w, [] {
    char dir[4096];
    if (morvek_instructions_dir(MORVEK_INSTR_SCOPE_USER, dir, sizeof dir) != -1) return 1;
    Arena ar;
    morvek_instruction_t *e = nullptr;
    int32_t n = 0;
    if (morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_PROJECT, nullptr, ar.a, &e, &n, nullptr) != 0 || n != 1)
      return 2;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
