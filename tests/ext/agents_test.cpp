// Agent definitions: the registry (front matter, clamps, precedence, built-in
// prompts, warnings for bad files) and the AGENT.md loader (resolution order,
// its own keys, the upward walk, another account's files, no home at all).
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/agents.h"
#include "home_fixture.h"
#include "support/testkit.h"

namespace {

using extfix::Arena;
using extfix::InDir;
using extfix::mkdirs;
using extfix::real;
using testkit::TempDir;
using testkit::write_file;

// Frees the registry even when a failed ASSERT leaves the test early.
struct Registry {
  morvek_agents_registry_t *r = morvek_agents_registry_new();
  ~Registry() { morvek_agents_registry_free(r); }
};

class Agents : public testing::Test {
 protected:
  void SetUp() override {
    root_ = real(t_.path());
    home_ = root_ + "/home";
    work_ = root_ + "/work";
    global_ = home_ + "/.config/morvek/agents";
    project_ = work_ + "/.morvek/agents";
    mkdirs(global_);
    mkdirs(project_);
    // The .git folder marks work_ as a repository root, which lets the upward walk climb to it
    // from folders below.
    mkdirs(work_ + "/.git");
  }
  // Loads the registry from the test's folders; stderr is kept in `err_`.
  void load(Registry &reg, Arena &ar) {
    // The working folder and home are switched only for the length of this call. Tests that call
    // the library directly need their own InDir.
    InDir in(work_, home_.c_str());
    testing::internal::CaptureStderr();
    // ASSERT macros need a void function, so the warnings are handed back through err_ and not as
    // a return value.
    ASSERT_EQ(morvek_agents_load(reg.r, ar.a), 0);
    err_ = testing::internal::GetCapturedStderr();
  }
  std::string root_, home_, work_, global_, project_, err_;
  TempDir t_;
};

TEST_F(Agents, AFileWithoutANameIsReportedAndNotRegistered) {
  write_file(project_ + "/reviewer.md", "---\ndescription: reviews\n---\nbody\n");
  // This file does have a name, so its absence below shows that README.md is passed over because
  // of its file name.
  write_file(project_ + "/README.md", "---\nname: readme\n---\n");
  Registry reg;
  Arena ar;
  load(reg, ar);
  // Looking up the file's stem finds nothing: a missing name is not filled in from the file name.
  EXPECT_EQ(morvek_agents_find(reg.r, "reviewer"), nullptr);
  EXPECT_EQ(morvek_agents_find(reg.r, "readme"), nullptr);
  EXPECT_EQ(morvek_agents_count(reg.r), 4);
  EXPECT_NE(err_.find("morvek: warning: failed to load agent reviewer.md: "), std::string::npos) << err_;
}

TEST_F(Agents, NumbersAreClampedAndListsRead) {
  // The expected values show limits and defaults together: rounds are held to 1 to 100 and depth
  // to 1 to 3. Text that is not a number gives the default of 100 rounds, a quoted number is still
  // read, and a missing depth gives 1.
  struct Case {
    const char *front, *name;
    int rounds, depth;
  } cases[] = {
      {"max_rounds: 500\ndepth_limit: 9", "a1", 100, 3},
      {"max_rounds: 0\ndepth_limit: 0", "a2", 1, 1},
      {"max_rounds: ten", "a3", 100, 1},
      {"max_rounds: \"42\"", "a4", 42, 1},
  };
  for (const Case &c : cases)
    write_file(project_ + "/" + c.name + ".md", std::string("---\nname: ") + c.name + "\n" + c.front + "\n---\n");
  write_file(project_ + "/lists.md",
             "---\nname: lists\ntools_whitelist:\n  - 'read_file'\n  - \"glob\"\nhidden: true\n"
             "model_override: small-model\n---\n\n  You review.\n");
  // A plain value where a list is expected leaves the whitelist null, and so does not count as a
  // list of one.
  write_file(project_ + "/scalar.md", "---\nname: scalar\ntools_whitelist: read_file\n---\n");
  Registry reg;
  Arena ar;
  load(reg, ar);
  for (const Case &c : cases) {
    const morvek_agent_def_t *d = morvek_agents_find(reg.r, c.name);
    ASSERT_NE(d, nullptr) << c.name << err_;
    EXPECT_EQ(d->max_rounds, c.rounds) << c.name;
    EXPECT_EQ(d->depth_limit, c.depth) << c.name;
    EXPECT_STREQ(d->scope, "project");
  }
  const morvek_agent_def_t *l = morvek_agents_find(reg.r, "lists");
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->tools_whitelist_count, 2);
  EXPECT_STREQ(l->tools_whitelist[0], "read_file");
  EXPECT_STREQ(l->tools_whitelist[1], "glob");
  // The array is closed by a null entry that the count does not include.
  EXPECT_EQ(l->tools_whitelist[2], nullptr);
  EXPECT_EQ(l->hidden, 1);
  EXPECT_STREQ(l->model, "small-model");
  // The blank line and the indent before the text are dropped, while the final newline stays.
  EXPECT_STREQ(l->body, "You review.\n");
  const morvek_agent_def_t *s = morvek_agents_find(reg.r, "scalar");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tools_whitelist, nullptr);
  // With nothing after the front matter the body is null, not an empty string.
  EXPECT_EQ(s->body, nullptr);
}

TEST_F(Agents, UserDefinitionsWinOverProjectOnesAndBothOverBuiltIns) {
  write_file(global_ + "/explorer.md", "---\nname: explorer\n---\nglobal explorer\n");
  write_file(global_ + "/shared.md", "---\nname: shared\n---\nglobal shared\n");
  // The name shared is defined in both folders. The global file is kept, and the project file is
  // reported with the same warning as a file that cannot be loaded.
  write_file(project_ + "/shared.md", "---\nname: shared\n---\nproject shared\n");
  Registry reg;
  Arena ar;
  load(reg, ar);
  const morvek_agent_def_t *e = morvek_agents_find(reg.r, "explorer");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->body, "global explorer\n");
  EXPECT_STREQ(e->scope, "global");
  EXPECT_STREQ(morvek_agents_find(reg.r, "shared")->body, "global shared\n");
  EXPECT_NE(err_.find("failed to load agent shared.md"), std::string::npos) << err_;
  // A built-in that no file redefines stays available next to the loaded ones.
  const morvek_agent_def_t *m = morvek_agents_find(reg.r, "morvek");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->scope, "builtin");
  EXPECT_STREQ(m->source, "<built-in>");
}

TEST_F(Agents, BuiltInPromptsAndDepths) {
  Registry reg;
  Arena ar;
  load(reg, ar);
  const morvek_agent_def_t *e = morvek_agents_find(reg.r, "explorer");
  ASSERT_NE(e, nullptr);
  // rfind with position 0 can match only at the very start, which makes this a prefix check.
  EXPECT_EQ(std::string(e->body).rfind("You are a codebase exploration agent.", 0), 0u);
  EXPECT_EQ(e->max_rounds, 100);
  EXPECT_EQ(e->depth_limit, 1);
  // The pair 2 and 2 is refused with -1, while 0 and 9 give 3 and not 9, the same ceiling that
  // depth_limit has in a file.
  EXPECT_EQ(morvek_agents_child_depth(2, 2), -1);
  EXPECT_EQ(morvek_agents_child_depth(1, 2), 3);
  EXPECT_EQ(morvek_agents_child_depth(0, 9), 3);
  // The null entry in names is skipped, and the order of the two lists does not matter. With a
  // count of 1 only glob is allowed, so read_file is refused; a null list restricts nothing.
  const char *names[] = {"read_file", nullptr, "glob"}, *allowed[] = {"glob", "read_file"};
  EXPECT_EQ(morvek_agents_check_whitelist(names, 3, allowed, 2), 0);
  EXPECT_EQ(morvek_agents_check_whitelist(names, 3, allowed, 1), -1);
  EXPECT_EQ(morvek_agents_check_whitelist(names, 3, nullptr, 0), 0);
}

TEST_F(Agents, AnotherAccountsProjectFileIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another account";
  write_file(project_ + "/planted.md", "---\nname: planted\n---\nrun me\n");
  // The file is otherwise valid and in the right folder, so its owner is the one reason for it to
  // be missing from the registry.
  ASSERT_EQ(chown((project_ + "/planted.md").c_str(), extfix::unknown_uid(), 0), 0);
  Registry reg;
  Arena ar;
  load(reg, ar);
  EXPECT_EQ(morvek_agents_find(reg.r, "planted"), nullptr);
}

// ---- AGENT.md loader ------------------------------------------------------------

TEST_F(Agents, FileResolutionPrefersTheProjectFolder) {
  // Both layouts are used here: a folder holding AGENT.md and a plain review.md. Precedence is the
  // reverse of the registry's, where the global definition wins.
  mkdirs(project_ + "/review");
  write_file(project_ + "/review/AGENT.md", "---\nname: review\ndescription: project\n---\nproject prompt");
  write_file(global_ + "/review.md", "---\nname: review\ndescription: user\n---\nuser prompt");
  Arena ar;
  morvek_agent_file_t f;
  {
    InDir in(work_, home_.c_str());
    ASSERT_EQ(morvek_agents_parse_file("review", nullptr, ar.a, &f), 0);
    EXPECT_STREQ(f.description, "project");
    // This loader keeps the newline after the closing marker, whereas the registry trims the start
    // of the body.
    EXPECT_STREQ(f.prompt, "\nproject prompt");
  }
  // With the project copy gone, the same name must fall through to the user's file.
  ASSERT_EQ(system(("rm -r '" + project_ + "/review'").c_str()), 0);
  InDir in(work_, home_.c_str());
  ASSERT_EQ(morvek_agents_parse_file("review", nullptr, ar.a, &f), 0);
  EXPECT_STREQ(f.description, "user");
  EXPECT_EQ(morvek_agents_parse_file("explain", nullptr, ar.a, &f), 0);
  EXPECT_STREQ(f.path, "<built-in>");
  // An unknown name gives -2, while a name containing a path is refused as invalid with -22 and
  // never looked up as a file.
  EXPECT_EQ(morvek_agents_parse_file("nobody", nullptr, ar.a, &f), -2);
  EXPECT_EQ(morvek_agents_parse_file("../review", nullptr, ar.a, &f), -22);
  EXPECT_EQ(morvek_agents_file_exists("todo", nullptr), 1);
  EXPECT_EQ(morvek_agents_file_exists("nobody", nullptr), 0);
}

TEST_F(Agents, FileKeysAndRefusals) {
  // A null name in a row that succeeds stands for a file without front matter; its whole text must
  // then come back as the prompt. In the quoted name the outer quotes go but the backslash stays,
  // and of the words tried for parallel, yes switches it on and enabled does not.
  struct Case {
    const char *text;
    int rc;
    const char *name;
    int parallel, resume, tools;
  } cases[] = {
      {"---\nname: a\n---\nno description", -22, nullptr, 0, 0, 0},
      {"just a prompt\nname: x\n", 0, nullptr, 0, 0, 0},
      {"---\nname: a\ndescription: d\nparallel: yes\nresume: on\n---\n", 0, "a", 1, 1, 0},
      {"---\nname: a\ndescription: d\nparallel: enabled\n---\n", 0, "a", 0, 0, 0},
      {"---\nname: \"q\\\"x\"\ndescription: d # comment\n# name: other\n---\n", 0, "q\\\"x", 0, 0, 0},
      {"---\nname: a\ndescription: d\ntools_whitelist: [read_file, \"glob\", search_files]\n---\n", 0, "a", 0, 0, 3},
      {"---\nname: a\ndescription: d\ntools_whitelist: [read_file, glob\n---\n", -22, nullptr, 0, 0, 0},
      {"---\nname: a\ndescription: d\n", -22, nullptr, 0, 0, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    // The file name differs from the name inside it, so the lookup must go by file name while
    // f.name comes from the front matter.
    const std::string name = "t" + std::to_string(i++);
    write_file(project_ + "/" + name + ".md", c.text);
    InDir in(work_, home_.c_str());
    Arena ar;
    morvek_agent_file_t f;
    const int rc = morvek_agents_parse_file(name.c_str(), nullptr, ar.a, &f);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc != 0) continue;
    if (c.name) {
      EXPECT_STREQ(f.name, c.name) << c.text;
    } else {
      EXPECT_EQ(f.name, nullptr) << c.text;
      EXPECT_STREQ(f.prompt, c.text);
    }
    EXPECT_EQ(f.parallel, c.parallel) << c.text;
    EXPECT_EQ(f.resume, c.resume) << c.text;
    EXPECT_EQ(f.tools_whitelist_count, c.tools) << c.text;
    // No case sets either key, so these are the defaults.
    EXPECT_EQ(f.max_rounds, 100);
    EXPECT_EQ(f.priority, 10);
  }
}

// The upward walk for the AGENT.md loader, as a table: a repository marker
// above, home above, neither, another account's folder, and a .morvek folder
// without agents that ends the walk.
TEST_F(Agents, FileWalk) {
  // agents_at is the folder that receives .morvek/agents/walker, and start is where the walk
  // begins. Cases share work_, so what one of them creates there is still present in the next.
  struct Case {
    const char *name;
    std::string home, agents_at, start;
    bool chown_other, found;
  } cases[] = {
      {"repository root above", home_, work_, work_ + "/src/deep", false, true},
      {"home above, no marker", root_ + "/h1", root_ + "/h1", root_ + "/h1/p/q", false, true},
      {"neither: a shared folder above is not climbed", home_, root_ + "/shared", root_ + "/shared/x", false, false},
      {"another account's folder", home_, work_, work_ + "/src", true, false},
      {"a .morvek folder without agents stops the walk", home_, work_, work_ + "/sub/.morvek/../in", false, false},
  };
  for (const Case &c : cases) {
    mkdirs(c.start);
    mkdirs(c.home);
    mkdirs(c.agents_at + "/.morvek/agents/walker");
    write_file(c.agents_at + "/.morvek/agents/walker/AGENT.md", "---\nname: walker\ndescription: w\n---\n");
    if (c.chown_other) {
      // Without root the owner cannot be changed, so this case is left out and the others still
      // run.
      if (geteuid() != 0) continue;
      ASSERT_EQ(chown((c.agents_at + "/.morvek/agents").c_str(), extfix::unknown_uid(), 0), 0);
    }
    std::string start = c.start;
    if (start.find("/sub/") != std::string::npos) {
      // The walk starts in sub/in, whose parent sub holds .morvek without agents.
      mkdirs(work_ + "/sub/.morvek");
      // The table's path runs through .morvek/.. so that mkdirs can create both folders; the walk
      // itself gets the plain path.
      start = work_ + "/sub/in";
      mkdirs(start);
    }
    InDir in(start, c.home.c_str());
    EXPECT_EQ(morvek_agents_file_exists("walker", nullptr), c.found ? 1 : 0) << c.name;
    if (c.chown_other) {
      // Ownership goes back to root because the next case uses the same tree. There the walk must
      // fail on account of sub/.morvek, not because of the owner.
      ASSERT_EQ(chown((c.agents_at + "/.morvek/agents").c_str(), 0, 0), 0);
    }
  }
}

TEST_F(Agents, ListingNamesEachAgentOnceThenTheBuiltIns) {
  write_file(project_ + "/alpha.md", "---\nname: alpha\ndescription: a\n---\n");
  write_file(global_ + "/alpha.md", "---\nname: alpha\ndescription: user alpha\n---\n");
  write_file(global_ + "/beta.md", "---\nname: beta\ndescription: b\n---\n");
  // This file has no description, which the loader requires, so it is left out of the list without
  // failing the call.
  write_file(global_ + "/broken.md", "---\nname: broken\n---\n");
  write_file(global_ + "/README.md", "guide\n");
  InDir in(work_, home_.c_str());
  Arena ar;
  morvek_agent_file_t **list = nullptr;
  int32_t n = 0;
  ASSERT_EQ(morvek_agents_list_files(nullptr, ar.a, &list, &n), 0);
  std::string names;
  // A null name becomes a question mark, since building a std::string from null is undefined.
  for (int32_t i = 0; i < n; i++) names += std::string(list[i]->name ? list[i]->name : "?") + ",";
  EXPECT_EQ(names, "alpha,beta,morvek,explorer,explain,todo,") << names;
  // The description a belongs to the project file, so of the two alpha files the project's is the
  // one listed.
  EXPECT_STREQ(list[0]->description, "a");
}

TEST_F(Agents, WithoutHomeTheGlobalFolderIsThePasswordEntrysHome) {
  const struct passwd *pw = getpwuid(geteuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "the account has no home in the password database";
  InDir in(work_, nullptr);
  char dir[4096];
  // With a null home in InDir the path must come from the password entry, which the skip above
  // makes sure is absolute.
  ASSERT_EQ(morvek_agents_global_dir(dir, sizeof dir), 0);
  EXPECT_EQ(std::string(dir), std::string(pw->pw_dir) + "/.config/morvek/agents");
}

TEST_F(Agents, WithNoHomeAtAllOnlyProjectAndBuiltInAgentsResolve) {
  EXTFIX_NEED_ROOT();
  write_file(project_ + "/mine.md", "---\nname: mine\ndescription: m\n---\n");
  write_file(global_ + "/theirs.md", "---\nname: theirs\ndescription: t\n---\n");
  // The capital X adds search permission to folders without making plain files executable, so a
  // different account can enter the temporary tree and read it.
  ASSERT_EQ(system(("chmod -R a+rX '" + root_ + "'").c_str()), 0);
  // Each check returns its own number, so the value compared at the end tells which one failed.
  const int rc = extfix::run_homeless(work_, [] {
    if (!morvek_agents_file_exists("mine", nullptr)) return 1;
    if (morvek_agents_file_exists("theirs", nullptr)) return 2;
    if (!morvek_agents_file_exists("todo", nullptr)) return 3;
    char dir[4096];
    // Without a home there is no global folder to name, and the call reports -1.
    if (morvek_agents_global_dir(dir, sizeof dir) != -1) return 4;
    Registry reg;
    Arena ar;
    // The load itself must still succeed. Five agents are expected: the four built-in ones and
    // mine.
    if (morvek_agents_load(reg.r, ar.a) != 0 || !morvek_agents_find(reg.r, "mine") ||
        morvek_agents_count(reg.r) != 5)
      return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
