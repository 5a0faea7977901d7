// The least extension layers the system prompt reads: the instruction loader
// over a real folder (front matter, modes, applyTo), and the skills and agent
// layers with no folders (the built-ins) and their argument checks.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/agents.h"
#include "ext/instructions.h"
#include "ext/skills.h"
#include "home_fixture.h"
#include "support/testkit.h"

namespace {

using testkit::TempDir;
using testkit::write_file;

using ArenaPtr = extfix::Arena;
using extfix::InDir;
using extfix::real;

// Loads instruction files from a temporary user folder and project folder, then checks what the
// skills and agent layers offer when no folders exist. Each test writes its files first, lets
// InDir switch HOME and the working folder, and loads into an arena that must outlive the entries
// it reads. InDir is declared after TempDir, so it is destroyed first and the old working folder
// is back before the temporary one goes.
TEST(Instructions, LoaderReadsFrontMatterAndModes) {
  TempDir t;
  std::string home = real(t.path());
  std::string dir = home + "/.config/morvek/instructions";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  write_file(dir + "/a.md", "---\nname: alpha\npriority: 3\n---\nbody a\n");
  write_file(dir + "/b.md", "---\nmode: plan\n---\nplan only\n");
  write_file(dir + "/c.md", "---\napplyTo: *.py, \"src/*.c\"\n---\npython\n");
  write_file(dir + "/d.txt", "ignored\n");
  InDir in(home, home.c_str());
  ArenaPtr arena;
  morvek_instruction_t *e = nullptr;
  int32_t n = 0;
  morvek_instr_stats_t st = {};
  ASSERT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_USER, "repl", arena.a, &e, &n, &st), 0);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(e[0].name, "alpha");
  EXPECT_STREQ(e[0].body, "body a\n");
  EXPECT_EQ(e[0].active, 1);
  // b.md asks for plan mode while the load ran as "repl". c.md is inactive for another reason: it
  // waits for a matching path.
  EXPECT_EQ(e[1].active, 0);
  EXPECT_EQ(e[2].active, 0);
  // d.txt is not counted. The three files split into one applied (a), one deferred (c) and one
  // left out for its mode (b).
  EXPECT_EQ(st.files, 3);
  EXPECT_EQ(st.applied, 1);
  EXPECT_EQ(st.deferred, 1);
  EXPECT_TRUE(morvek_instructions_applies_to(&e[2], "src/x.c"));
  EXPECT_TRUE(morvek_instructions_applies_to(&e[2], "x.py"));
  EXPECT_FALSE(morvek_instructions_applies_to(&e[2], "x.h"));
  ASSERT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_USER, "plan", arena.a, &e, &n, &st), 0);
  EXPECT_EQ(e[1].active, 1);
}


TEST(Instructions, ProjectScopeReadsTheWorkingFoldersMorvekFolder) {
  TempDir t;
  std::string dir = real(t.path());
  ASSERT_EQ(system(("mkdir -p " + dir + "/.morvek/instructions").c_str()), 0);
  // Front matter counts only from the first line. Here the dashes come later, so the whole text
  // stays the body and the name comes from the file name.
  write_file(dir + "/.morvek/instructions/x.md", "no front matter\n---\nname: not-a-header\n");
  write_file(dir + "/.morvek/instructions/.hidden.md", "skipped\n");
  InDir in(dir, "/nonexistent-home");
  ArenaPtr arena;
  morvek_instruction_t *e = nullptr;
  int32_t n = 0;
  ASSERT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_PROJECT, "exec", arena.a, &e, &n, nullptr), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(e[0].name, "x");
  EXPECT_STREQ(e[0].body, "no front matter\n---\nname: not-a-header\n");
  EXPECT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_PROJECT, "exec", nullptr, &e, &n, nullptr), -22);
}

TEST(BuiltInLayers, WithoutFoldersSkillsAndAgentsAreTheBuiltInsAndArgumentsAreChecked) {
  TempDir t;
  std::string home = real(t.path());
  InDir in(home, home.c_str());
  ArenaPtr arena;
  const char *skills = morvek_skills_list(arena.a);
  ASSERT_NE(skills, nullptr);
  // rfind with position 0 is a prefix test: the list must begin with init.
  EXPECT_EQ(std::string(skills).rfind("- init ", 0), 0u);
  morvek_agents_registry_t *reg = morvek_agents_registry_new();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(morvek_agents_load(reg, arena.a), 0);
  EXPECT_EQ(morvek_agents_load(reg, nullptr), -22);
  EXPECT_EQ(morvek_agents_load(nullptr, arena.a), -22);
  // Exactly the four names looked up below.
  EXPECT_EQ(morvek_agents_count(reg), 4);
  EXPECT_EQ(morvek_agents_count(nullptr), 0);
  for (const char *name : {"morvek", "explorer", "explain", "todo"})
    EXPECT_NE(morvek_agents_find(reg, name), nullptr) << name;
  EXPECT_EQ(morvek_agents_find(reg, "reviewer"), nullptr);
  morvek_agents_registry_free(reg);
  morvek_agents_registry_free(nullptr);
}

}  // namespace
