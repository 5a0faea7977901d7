// Scaffolding of the user configuration folder and of a project's
// instructions folder: what a first run creates and with which modes, that a
// second run creates nothing, that the user's files are never touched, that a
// planted symbolic link never carries a write out of the tree, and that the
// loader does not hand the READMEs (or linked files) to the model.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/instructions.h"
#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

const char *const kFolders[] = {"", "/instructions", "/agents", "/memories", "/skills"};

// A known umask, so the modes the code asks for are the modes on disk.
class Umask {
 public:
  Umask() : old_(umask(022)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
unsigned mode_of(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

TEST(ScaffoldUser, FirstRunCreatesFiveFoldersWithReadmesSecondRunNothing) {
  Umask um;
  TempDir home;
  ASSERT_EQ(morvek_instructions_scaffold_user(home.path().c_str()), 5);
  std::string cfg = home.path() + "/.config/morvek";
  const char *const heads[] = {"# morvek config folder\n", "# instructions/ — rules you always want the AI to follow\n",
                               "# agents/ — reusable subagent definitions\n",
                               "# memories/ — the AI's long-term memory\n",
                               "# skills/ — step-by-step procedures you pull in by name\n"};
  for (size_t i = 0; i < 5; i++) {
    std::string dir = cfg + kFolders[i];
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
    EXPECT_EQ(mode_of(dir + "/README.md"), 0600u) << dir;
    EXPECT_EQ(read_file(dir + "/README.md").rfind(heads[i], 0), 0u) << dir;
  }
  EXPECT_EQ(morvek_instructions_scaffold_user(home.path().c_str()), 0);

  // A deleted README comes back; a README the user rewrote stays as it is.
  ASSERT_EQ(unlink((cfg + "/skills/README.md").c_str()), 0);
  write_file(cfg + "/agents/README.md", "my own notes\n");
  EXPECT_EQ(morvek_instructions_scaffold_user(home.path().c_str()), 1);
  EXPECT_TRUE(exists(cfg + "/skills/README.md"));
  EXPECT_EQ(read_file(cfg + "/agents/README.md"), "my own notes\n");
}

TEST(ScaffoldUser, EmptyHomeOrUnmakeableInstructionsIsMinusOne) {
  EXPECT_EQ(morvek_instructions_scaffold_user(nullptr), -1);
  EXPECT_EQ(morvek_instructions_scaffold_user(""), -1);
  TempDir home;
  ASSERT_EQ(system(("mkdir -p " + home.path() + "/.config/morvek").c_str()), 0);
  write_file(home.path() + "/.config/morvek/instructions", "a file where the folder belongs\n");
  EXPECT_EQ(morvek_instructions_scaffold_user(home.path().c_str()), -1);
  EXPECT_FALSE(exists(home.path() + "/.config/morvek/README.md"));
}

TEST(ScaffoldUser, PlantedLinksCarryNoWriteOutOfTheTree) {
  TempDir home, outside;
  std::string cfg = home.path() + "/.config/morvek";
  ASSERT_EQ(system(("mkdir -p " + cfg).c_str()), 0);
  // A linked sub-folder, a README link to a file that does not exist yet,
  // and a README link to a file that does: none of the three targets change.
  ASSERT_EQ(symlink(outside.path().c_str(), (cfg + "/agents").c_str()), 0);
  ASSERT_EQ(symlink((outside.path() + "/planted").c_str(), (cfg + "/README.md").c_str()), 0);
  ASSERT_EQ(system(("mkdir -p " + cfg + "/skills").c_str()), 0);
  write_file(outside.path() + "/kept", "original\n");
  ASSERT_EQ(symlink((outside.path() + "/kept").c_str(), (cfg + "/skills/README.md").c_str()), 0);

  EXPECT_EQ(morvek_instructions_scaffold_user(home.path().c_str()), 2);  // instructions/, memories/
  EXPECT_FALSE(exists(outside.path() + "/README.md"));
  EXPECT_FALSE(exists(outside.path() + "/planted"));
  EXPECT_EQ(read_file(outside.path() + "/kept"), "original\n");

  // A linked instructions folder is refused as a whole.
  TempDir home2;
  std::string cfg2 = home2.path() + "/.config/morvek";
  ASSERT_EQ(system(("mkdir -p " + cfg2).c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (cfg2 + "/instructions").c_str()), 0);
  EXPECT_EQ(morvek_instructions_scaffold_user(home2.path().c_str()), -1);
  EXPECT_FALSE(exists(outside.path() + "/README.md"));
}

TEST(ScaffoldProject, WritesOnceWithItsModesAndRefusesALinkedFolder) {
  Umask um;
  TempDir t;
  std::string folder = t.path() + "/.morvek";
  EXPECT_EQ(morvek_instructions_scaffold_project(folder.c_str()), 1);
  EXPECT_EQ(mode_of(folder + "/instructions"), 0755u);
  EXPECT_EQ(mode_of(folder + "/instructions/README.md"), 0600u);
  EXPECT_EQ(read_file(folder + "/instructions/README.md")
                .rfind("# .morvek/instructions/ — instructions for this repository only\n", 0),
            0u);
  EXPECT_EQ(morvek_instructions_scaffold_project(folder.c_str()), 0);
  EXPECT_EQ(morvek_instructions_scaffold_project(""), -1);
  EXPECT_EQ(morvek_instructions_scaffold_project(nullptr), -1);

  TempDir repo, outside;
  ASSERT_EQ(system(("mkdir -p " + repo.path() + "/.morvek").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (repo.path() + "/.morvek/instructions").c_str()), 0);
  EXPECT_EQ(morvek_instructions_scaffold_project((repo.path() + "/.morvek").c_str()), -1);
  EXPECT_FALSE(exists(outside.path() + "/README.md"));
}

TEST(ScaffoldUser, LoaderSkipsTheReadmesAndLinkedFiles) {
  TempDir home, outside;
  char buf[4096];
  std::string real_home = realpath(home.path().c_str(), buf) ? buf : home.path();
  ASSERT_EQ(morvek_instructions_scaffold_user(real_home.c_str()), 5);
  std::string dir = real_home + "/.config/morvek/instructions";
  write_file(dir + "/10-rules.md", "Use tabs.\n");
  write_file(outside.path() + "/secret.md", "private key material\n");
  ASSERT_EQ(symlink((outside.path() + "/secret.md").c_str(), (dir + "/20-linked.md").c_str()), 0);

  const char *h = getenv("HOME");
  std::string old = h ? h : "";
  setenv("HOME", real_home.c_str(), 1);
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_instruction_t *e = nullptr;
  int32_t n = 0;
  EXPECT_EQ(morvek_instructions_load_scope(MORVEK_INSTR_SCOPE_USER, "repl", arena, &e, &n, nullptr), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(e[0].name, "10-rules");
  morvek_arena_free(arena);
  if (h) setenv("HOME", old.c_str(), 1);
  else unsetenv("HOME");
}

}  // namespace
