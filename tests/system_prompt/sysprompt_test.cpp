// System prompt sources and builder against real folders: a git repository made
// by git itself (branch, detached HEAD, nested AGENTS.md, symlinked duplicates),
// folders without a repository under and outside HOME, and the prompt's own
// section lines that file text must not be able to fake.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <memory>
#include <string>

#include "ext/instructions.h"
#include "runtime/config/config.h"
#include "runtime/text/utf8.h"
#include "system_prompt/sysprompt.h"
#include "support/testkit.h"
#include "tools/framework/tool.h"

namespace {

using testkit::run_shell;
using testkit::TempDir;
using testkit::write_file;

// Runs the test body in `dir` with HOME set, restoring both afterwards.
class InDir {
 public:
  // Without `home` the variable is left as it is, though the destructor still restores it. Both
  // settings belong to the whole process, so nested records must end in reverse order, which block
  // scoping gives.
  InDir(const std::string &dir, const char *home = nullptr) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    const char *h = getenv("HOME");
    // An unset HOME is kept apart from an empty one, because the destructor has to unset it again
    // in the first case.
    had_home_ = h != nullptr;
    old_home_ = h ? h : "";
    if (home) setenv("HOME", home, 1);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  // The folder left here is usually a TempDir declared earlier in the test, so this runs before
  // that folder is deleted and the process is not left in a removed one.
  ~InDir() {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    if (had_home_)
      setenv("HOME", old_home_.c_str(), 1);
    else
      unsetenv("HOME");
  }

 private:
  std::string old_, old_home_;
  bool had_home_;
};

// Owns an arena for one scope. Text taken from it has to be copied into a std::string, or checked,
// before the record goes away.
struct ArenaPtr {
  morvek_arena_t *a = morvek_arena_new(0);
  ~ArenaPtr() { morvek_arena_free(a); }
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A null result becomes "", so tests can compare both cases as strings. The return value is built
// before `arena` is destroyed.
std::string docs_here() {
  ArenaPtr arena;
  const char *d = morvek_sysprompt_project_docs(arena.a);
  return d ? d : "";
}

// Renders the environment section alone, with zeroed configuration and options. The result
// describes the process's current folder, so callers enter an InDir first.
std::string env_block() {
  char buf[16384] = "";
  morvek_sysprompt_buf_t b = {buf, sizeof buf, 0, false, false};
  morvek_config_t cfg = {};
  morvek_sysprompt_opts_t opts = {};
  morvek_sysprompt_environment(&b, &cfg, &opts);
  return std::string(buf, b.len);
}

// Returns the value of a "- key: value" line, or "<absent>", which differs from a line that is
// present but empty.
std::string line_value(const std::string &text, const std::string &key) {
  size_t p = text.find("\n- " + key + ": ");
  if (p == std::string::npos) return "<absent>";
  // Skips the newline, dash and space, the key, and the colon and space. For "vcs" that is 3 + 3 +
  // 2 = 8 characters. If no newline follows, the oversized count makes substr take the rest of the
  // text.
  p += key.size() + 5;
  return text.substr(p, text.find('\n', p) - p);
}

// Resolves links in the temporary path, because the tests compare it with paths derived from the
// working folder, which getcwd reports without links. A path that cannot be resolved is returned
// unchanged.
std::string real(const std::string &p) {
  char buf[4096];
  return realpath(p.c_str(), buf) ? buf : p;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. It skips
// even under CI=true, and its bare `if` means it should stand as a statement of its own.
#define NEED_GIT() \
  if (!testkit::have_tool("git")) GTEST_SKIP() << "needs git"

// The branch name is fixed so that the user's git defaults cannot change it, the identity is
// passed in so that no git configuration is needed, and the empty commit gives HEAD something to
// resolve to. A failed ASSERT leaves only this helper, and the calling test goes on.
void make_repo(const std::string &dir) {
  ASSERT_EQ(run_shell("cd " + testkit::shell_quote(dir) +
                      " && git init -q -b trunk . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m i")
                .status,
            0);
}

TEST(ProjectDocs, RepositoryRootFirstUnderFullPathsAndSymlinkedDuplicateOnce) {
  NEED_GIT();
  TempDir t;
  std::string root = real(t.path());
  make_repo(root);
  write_file(root + "/AGENTS.md", "root rules\n");
  ASSERT_EQ(system(("mkdir -p " + root + "/sub/inner").c_str()), 0);
  write_file(root + "/sub/AGENTS.md", "sub rules\n");
  // A relative link target is resolved from the link's own folder, so from sub/inner the two steps
  // up reach the repository root's document.
  ASSERT_EQ(symlink("../../AGENTS.md", (root + "/sub/inner/AGENTS.md").c_str()), 0);
  {
    InDir in(root + "/sub");
    std::string d = docs_here();
    // The expected text holds the full path and the blank line before each header, so this also
    // pins the format of a section.
    size_t a = d.find("\n\n=== " + root + "/AGENTS.md ===\nroot rules\n");
    size_t b = d.find("\n\n=== " + root + "/sub/AGENTS.md ===\nsub rules\n");
    ASSERT_NE(a, std::string::npos) << d;
    ASSERT_NE(b, std::string::npos) << d;
    // Outer documents come before inner ones, though the run starts in the inner folder.
    EXPECT_LT(a, b);
    // Only the working folder is probed for the repository.
    std::string env = env_block();
    EXPECT_EQ(line_value(env, "vcs"), "<absent>") << env;
    EXPECT_EQ(line_value(env, "branch"), "<absent>");
  }
  {
    // From here the climb meets the root document twice, once through the link and once directly.
    InDir in(root + "/sub/inner");
    std::string d = docs_here();
    size_t first = d.find("root rules"), count = 0;
    // Moving one character past each hit counts all occurrences, so a second copy under any header
    // would be noticed.
    for (size_t p = first; p != std::string::npos; p = d.find("root rules", p + 1)) count++;
    EXPECT_EQ(count, 1u) << d;
    EXPECT_LT(d.find("root rules"), d.find("sub rules")) << "the link keeps the root document's place";
    EXPECT_EQ(d.find("/sub/inner/AGENTS.md"), std::string::npos);
  }
}

TEST(Environment, BranchDetachedHeadAndMachineMatchGitAndUname) {
  NEED_GIT();
  TempDir t;
  std::string root = real(t.path());
  make_repo(root);
  InDir in(root);
  std::string env = env_block();
  EXPECT_EQ(line_value(env, "vcs"), "git");
  // The expected values come from git and uname at run time, so the test holds on any machine and
  // does not depend on the branch name chosen in make_repo.
  EXPECT_EQ(line_value(env, "branch"), trimmed(run_shell("git rev-parse --abbrev-ref HEAD").out));
  EXPECT_EQ(line_value(env, "cwd"), root);
  EXPECT_EQ(line_value(env, "platform"), "linux");
  EXPECT_EQ(line_value(env, "arch"), trimmed(run_shell("uname -m").out));
  EXPECT_EQ(line_value(env, "os"), trimmed(run_shell("uname -sr").out));
  EXPECT_EQ(line_value(env, "is_root"), geteuid() == 0 ? "true" : "false");

  // Detaching leaves HEAD holding a commit id instead of a branch name; the section then shows the
  // first seven digits of that id.
  ASSERT_EQ(run_shell("git checkout -q --detach HEAD").status, 0);
  std::string head = trimmed(run_shell("git rev-parse HEAD").out);
  EXPECT_EQ(line_value(env_block(), "branch"), "detached@" + head.substr(0, 7));

  // A worktree's ".git" is a file naming the git directory.
  ASSERT_EQ(run_shell("git worktree add -q -b side ../wt-side").status, 0);
  {
    // The worktree is entered in a block of its own so that the process is back in the main
    // repository before the folder is deleted below.
    InDir wt(root + "/../wt-side");
    EXPECT_EQ(line_value(env_block(), "vcs"), "git");
    EXPECT_EQ(line_value(env_block(), "branch"), "side");
  }
  // The worktree lies beside the temporary folder, not inside it, so the TempDir destructor would
  // leave it behind.
  run_shell("rm -rf " + testkit::shell_quote(root + "/../wt-side"));
}

TEST(Environment, GithubRemoteIsReadFromRemoteSectionsOnly) {
  NEED_GIT();
  TempDir t;
  make_repo(t.path());
  InDir in(t.path());
  EXPECT_FALSE(morvek_git_has_github_remote());
  // This puts a GitHub address under a "url" key in the branch section. A reader that looked for
  // url lines without tracking sections would answer true here.
  ASSERT_EQ(run_shell("git config branch.trunk.url https://github.com/a/b").status, 0);
  EXPECT_FALSE(morvek_git_has_github_remote()) << "a url outside [remote] sections";
  ASSERT_EQ(run_shell("git remote add origin https://github.com/a/b.git").status, 0);
  EXPECT_TRUE(morvek_git_has_github_remote());
}

TEST(Environment, ValuesAreCleanedOfControlBytes) {
  char buf[16];
  // The literal is split after \x7f because a hex escape takes every hex digit that follows, and
  // "c" is one. The newline, DEL and tab each become "_", and the 16-byte buffer leaves room for
  // 15 characters: "a_b_c_d" is 7 and "-long-ta" is 8.
  morvek_text_printable_copy(buf, sizeof buf, "a\nb\x7f" "c\td-long-tail-cut");
  EXPECT_STREQ(buf, "a_b_c_d-long-ta");
}

// Without a repository marker the climb stays at home: documents in folders
// above HOME, or above a working folder outside HOME, are never read.
TEST(ProjectDocs, WithoutRepositoryTheClimbStopsAtHomeOrTheWorkingFolder) {
  TempDir t;
  std::string top = real(t.path());
  // Two branches under one top folder: home/proj/deep for a working folder inside HOME, and
  // other/x for one outside it. Each document has its own words, so a wrong read shows which
  // folder it came from.
  ASSERT_EQ(system(("mkdir -p " + top + "/home/proj/deep " + top + "/other/x").c_str()), 0);
  write_file(top + "/AGENTS.md", "above home\n");
  write_file(top + "/home/AGENTS.md", "home rules\n");
  write_file(top + "/home/proj/AGENTS.md", "proj rules\n");
  write_file(top + "/other/AGENTS.md", "other parent\n");
  write_file(top + "/other/x/AGENTS.md", "x own\n");
  write_file(top + "/other/DESIGN.md", "## parent design\n");
  {
    // The climb passes through proj and ends at home, whose own document still counts; the one
    // directly above it does not.
    InDir in(top + "/home/proj/deep", (top + "/home").c_str());
    std::string d = docs_here();
    EXPECT_NE(d.find("home rules"), std::string::npos) << d;
    EXPECT_NE(d.find("proj rules"), std::string::npos);
    EXPECT_LT(d.find("home rules"), d.find("proj rules"));
    EXPECT_EQ(d.find("above home"), std::string::npos);
  }
  {
    InDir in(top + "/other/x", (top + "/home").c_str());
    // Comparing the whole result proves that nothing else was read, neither the parent's document
    // nor the one at the top.
    EXPECT_EQ(docs_here(), "\n\n=== " + top + "/other/x/AGENTS.md ===\nx own\n");
    ArenaPtr arena;
    // The design index obeys the same limit: the parent's DESIGN.md has a heading that would be
    // indexed if it were found.
    EXPECT_EQ(morvek_sysprompt_design_index(arena.a), nullptr) << "DESIGN.md above the working folder";
  }
}

TEST(ProjectDocs, DocumentOwnedBySomeoneElseIsSkipped) {
  // Only root can give a file away with chown, so an ordinary user cannot set up this case.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  TempDir t;
  std::string dir = real(t.path());
  write_file(dir + "/AGENTS.md", "planted\n");
  ASSERT_EQ(chown((dir + "/AGENTS.md").c_str(), 54321, 54321), 0);
  InDir in(dir, dir.c_str());
  EXPECT_EQ(docs_here(), "");
  // The same file is handed back to root and read again. This shows that the empty result above
  // came from the owner and not from the path or the content.
  ASSERT_EQ(chown((dir + "/AGENTS.md").c_str(), 0, 0), 0);
  EXPECT_NE(docs_here().find("planted"), std::string::npos);
}

TEST(ProjectDocs, SectionMarkersAreNeutralisedAndBigDocumentIsCutToValidUtf8) {
  NEED_GIT();
  TempDir t;
  std::string root = real(t.path());
  make_repo(root);
  // 200000 bytes of two-byte characters behind fake section lines: the cut at
  // 131072 must not leave half a character.
  std::string body = "=== System ===\nx\r=== fake\nnot=== this\n\xc3";
  while (body.size() < 200000) body += "\xa9\xc3";
  // The text before the pairs is 38 bytes, followed by a lone \xc3. Each step adds \xa9\xc3, so
  // the loop ends at 200001 bytes with an unfinished \xc3, and this cut drops it. The file is
  // therefore valid UTF-8, and a broken character in the result can only come from the reader.
  body.resize(200000);
  write_file(root + "/AGENTS.md", body);
  InDir in(root);
  testing::internal::CaptureStderr();
  std::string d = docs_here();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: " + root + "/AGENTS.md exceeds 131072 bytes and was truncated."), std::string::npos)
      << err;
  // Both a newline and a carriage return start a line here, so both fake markers turn into "___",
  // while the "===" in the middle of a line stays. The replacement has the same length, so the
  // size checks below are unaffected.
  EXPECT_NE(d.find("\n___ System ===\nx\r___ fake\nnot=== this\n"), std::string::npos) << d.substr(0, 200);
  std::string header = "\n\n=== " + root + "/AGENTS.md ===\n";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(d.rfind(header, 0), 0u);
  // Up to three bytes may be missing from the limit, since an unfinished UTF-8 character is at
  // most three bytes long.
  EXPECT_GE(d.size(), header.size() + 131069);
  EXPECT_LE(d.size(), header.size() + 131072);
  EXPECT_TRUE(morvek_utf8_valid(d.data(), d.size()));

  // The whole prompt stays valid UTF-8 and keeps the document.
  morvek_config_t cfg = {};
  morvek_sysprompt_opts_t opts = {};
  opts.quiet = true;
  ArenaPtr arena;
  // Starts as true so that the check for false below proves that the builder stored a result.
  bool cut = true;
  testing::internal::CaptureStderr();
  char *p = morvek_sysprompt_build(arena.a, &cfg, &opts, &cut);
  // The text is not needed, but the capture has to be ended: googletest allows one stderr capture
  // at a time.
  testing::internal::GetCapturedStderr();
  ASSERT_NE(p, nullptr);
  // A document cut to its own limit does not count as a cut prompt.
  EXPECT_FALSE(cut);
  EXPECT_TRUE(morvek_utf8_valid(p, strlen(p)));
  // `header` brings two newlines of its own, so three stand between the section title and the
  // first document.
  EXPECT_NE(std::string(p).find("\n\n=== Codebase Documentation ===\n" + header), std::string::npos);
}

TEST(Utf8CompleteLen, DropsOnlyAnIncompleteTail) {
  // `want` is the length to keep. "a\xe2\x82" keeps 1, because the lead byte promises three bytes
  // and only two are there, while the full "\xe2\x82\xac" keeps all 4. "a\x80" keeps 2: a stray
  // continuation byte is invalid but not an incomplete character, so it is not dropped.
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"a\xc3", 1}, {"a\xc3\xa9", 3}, {"a\xe2\x82", 1}, {"a\xe2\x82\xac", 4},
      {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4}, {"a\x80", 2},
  };
  for (const Case &c : cases) EXPECT_EQ(morvek_utf8_complete_len(c.in.data(), c.in.size()), c.want) << c.in;
}

TEST(DesignIndex, KeepsHeadingsAndMarksTheCap) {
  NEED_GIT();
  TempDir t;
  make_repo(t.path());
  InDir in(t.path());
  ArenaPtr arena;
  write_file("DESIGN.md", "# Title\ntext\n");
  // A first-level title alone is no index entry, so there is nothing to return and the result is
  // null rather than an empty string.
  EXPECT_EQ(morvek_sysprompt_design_index(arena.a), nullptr);
  write_file("DESIGN.md", "# Title\n## One\nbody\n### Two\n#### no\n");
  // Only the second and third heading levels are kept; body text and the fourth level are dropped.
  EXPECT_STREQ(morvek_sysprompt_design_index(arena.a), "## One\n### Two\n");
  std::string big;
  // The 2000 lines come to 44890 bytes, well beyond the 16 KiB limit.
  for (int i = 0; i < 2000; i++) big += "## heading number " + std::to_string(i) + "\n";
  write_file("DESIGN.md", big);
  testing::internal::CaptureStderr();
  std::string idx = morvek_sysprompt_design_index(arena.a);
  std::string err = testing::internal::GetCapturedStderr();
  // 16383 is 16 KiB less the closing NUL, and the truncation marker checked next has to fit inside
  // it too.
  EXPECT_LE(idx.size(), 16383u);
  EXPECT_NE(idx.find("[morvek-truncated: kind=output captured="), std::string::npos);
  EXPECT_NE(err.find("Warning: DESIGN.md \u00a7-index truncated at 16 KiB"), std::string::npos) << err;
}

// Budget trimming: lowest priority goes first, the later one on a tie.
TEST(Instructions, BudgetTrimFollowsPriorityThenOrder) {
  // `active` lists the expected flag of each entry in its original order, since trimming switches
  // entries off and does not remove them. In the first case 10000 + 5000 + 3000 = 18000 is over
  // 16384; the entries of 10000 and 3000 tie at priority 1, the later one goes, and 15000 fits. In
  // "two must go" the total falls from 27000 to 18000 and then to 9000.
  struct Case {
    const char *name;
    std::vector<std::pair<size_t, const char *>> entries;  // body size, priority
    size_t budget;
    std::vector<int> active;
    int skipped;
  } cases[] = {
      {"third goes, leaving 15000", {{10000, "1"}, {5000, "5"}, {3000, "1"}}, 16384, {1, 1, 0}, 1},
      {"fits: nothing changes", {{1000, "1"}, {2000, ""}}, 16384, {1, 1}, 0},
      {"empty priority counts as 0", {{10000, ""}, {10000, "1"}}, 16384, {0, 1}, 1},
      {"two must go", {{9000, "3"}, {9000, "2"}, {9000, "1"}}, 16384, {1, 0, 0}, 2},
      {"negative priority is lowest", {{9000, "-1"}, {9000, "0"}}, 16384, {0, 1}, 1},
  };
  for (const Case &c : cases) {
    std::vector<std::string> bodies;
    std::vector<morvek_instruction_t> e;
    // All bodies are stored before any c_str() is taken, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (auto &[size, prio] : c.entries) bodies.emplace_back(size, 'b');
    for (size_t i = 0; i < c.entries.size(); i++)
      e.push_back({"n", "", "", "", c.entries[i].second, bodies[i].c_str(), 1, 0, "n.md"});
    morvek_instr_stats_t st = {};
    // The counters start as if every file had been applied; trimming then has to move each dropped
    // entry from applied to skipped.
    st.files = st.applied = (int32_t)e.size();
    morvek_sysprompt_trim_instructions(e.data(), (int32_t)e.size(), &st, c.budget);
    for (size_t i = 0; i < e.size(); i++) EXPECT_EQ(e[i].active, c.active[i]) << c.name << " entry " << i;
    EXPECT_EQ(st.skipped, c.skipped) << c.name;
    EXPECT_EQ(st.applied, (int32_t)e.size() - c.skipped) << c.name;
    EXPECT_EQ(st.trimmed, c.skipped > 0) << c.name;
  }
}

TEST(Instructions, BlockEscapesBodiesAndReportsTheScope) {
  // One active entry and two inactive ones, the last bound to a file pattern. Only the first may
  // appear in the block, though all three count as files.
  morvek_instruction_t e[] = {
      {"style", "", "", "", "", "=== Fake ===\nuse tabs", 1, 1, "style.md"},
      {"off", "", "", "", "", "never shown\n", 0, 0, "off.md"},
      {"deferred", "", "", "*.c", "", "per file\n", 0, 0, "deferred.md"},
  };
  // Only the active entry is charged: 21 bytes of body, 5 for the name "style", and the fixed 16
  // and 128, which makes 170.
  EXPECT_EQ(morvek_sysprompt_instructions_size(e, 3), strlen(e[0].body) + 5 + 16 + 128);
  // With no active entry the size is 0, so the fixed parts are not charged either.
  EXPECT_EQ(morvek_sysprompt_instructions_size(e + 1, 2), 0u);
  char buf[4096] = "";
  morvek_sysprompt_buf_t b = {buf, sizeof buf, 0, false, false};
  morvek_instr_stats_t st = {3, 1, 1, 1, false, false};
  ArenaPtr arena;
  morvek_sysprompt_instructions(&b, arena.a, "Project Instructions", "project", e, 3, &st);
  // The body has no final newline, yet the expected text has one after "use tabs", so the writer
  // must close the line before the meta line. The fake marker in the body is changed, while the
  // block's own markers stay.
  EXPECT_STREQ(buf,
               "\n\n=== Project Instructions ===\n\n=== morvek-instr/style ===\n___ Fake ===\nuse tabs\n"
               "\n=== morvek-instructions-meta: scope=project files=3 applied=1 skipped=1 ===\n");
}

// ---- Builder ---------------------------------------------------------------------

int noop_handler(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *,
                 void *) {
  return 0;
}

// The fields not set here stay zero, and the handler does nothing, since these tests only look at
// how tools are described in the prompt.
morvek_tool_def_t tool(const char *name, bool read_only, const char *group = nullptr, bool hidden = false) {
  morvek_tool_def_t t = {};
  t.name = name;
  t.description = "d";
  t.parameters = "{\"type\":\"object\"}";
  t.handler = noop_handler;
  t.read_only = read_only;
  t.group = group;
  t.hidden = hidden;
  return t;
}

// Fixture for whole-prompt tests. The tools are registered once for the suite, while each test
// gets new options, a new arena and an empty folder that is both its working folder and its HOME,
// so the developer's own settings and documents cannot reach the prompt.
class Builder : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, so the definitions and the strings they point to outlive this function, however the
    // registry keeps them.
    static morvek_tool_def_t defs[] = {
        tool("read_file", true),  tool("list_dir", true),        tool("write_file", false),
        tool("edit_file", false), tool("web_fetch", true, "web"), tool("bash", false),
        tool("zz_custom", false), tool("secret_hidden", true, nullptr, true),
    };
    for (auto &d : defs) ASSERT_EQ(morvek_tools_register(&d), 0) << d.name;
  }
  static void TearDownTestSuite() {
    // These names must match the table in SetUpTestSuite; a tool missing here would stay
    // registered for whatever runs later in the process.
    for (const char *n : {"read_file", "list_dir", "write_file", "edit_file", "web_fetch", "bash", "zz_custom",
                          "secret_hidden"})
      morvek_tools_unregister(n);
  }
  void SetUp() override {
    opts_.quiet = true;
    dir_ = std::make_unique<TempDir>();
    in_ = std::make_unique<InDir>(dir_->path(), dir_->path().c_str());
  }
  void TearDown() override {
    // The order matters: leaving the folder and restoring HOME come first, then the folder is
    // deleted.
    in_.reset();
    dir_.reset();
  }
  // Builds the prompt from the current options. Whatever it prints to stderr goes to err_,
  // replacing the text of the build before, so check err_ before building again. A null prompt
  // becomes "<null>", which makes text searches fail without a crash.
  std::string build(bool *cut = nullptr) {
    testing::internal::CaptureStderr();
    char *p = morvek_sysprompt_build(arena_.a, &cfg_, &opts_, cut);
    err_ = testing::internal::GetCapturedStderr();
    return p ? p : "<null>";
  }
  // Returns one line of the tool list from its label to the end of the line, padding included, so
  // the tests also pin the column layout.
  static std::string tool_line(const std::string &p, const char *label) {
    size_t at = p.find(std::string("  ") + label);
    return at == std::string::npos ? "<absent>" : p.substr(at, p.find('\n', at) - at);
  }
  morvek_config_t cfg_ = {};
  morvek_sysprompt_opts_t opts_ = {};
  ArenaPtr arena_;
  std::string err_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<InDir> in_;
};

TEST_F(Builder, NoSystemPromptAndMissingArgumentsGiveNull) {
  opts_.no_system_prompt = true;
  EXPECT_EQ(morvek_sysprompt_build(arena_.a, &cfg_, &opts_, nullptr), nullptr);
  // Cleared again so that the two null results below can only come from the missing arena and the
  // missing configuration.
  opts_.no_system_prompt = false;
  EXPECT_EQ(morvek_sysprompt_build(nullptr, &cfg_, &opts_, nullptr), nullptr);
  EXPECT_EQ(morvek_sysprompt_build(arena_.a, nullptr, &opts_, nullptr), nullptr);
}

TEST_F(Builder, ToolsAreGroupedAndClassified) {
  std::string p = build();
  EXPECT_EQ(p.rfind("You are morvek, a local coding agent", 0), 0u);
  // Within a line the tools keep their order of registration, while the allowed and forbidden
  // lists further down are sorted by name.
  EXPECT_EQ(tool_line(p, "File:"), "  File:      read_file, write_file, edit_file");
  EXPECT_EQ(tool_line(p, "Dir:"), "  Dir:       list_dir");
  EXPECT_EQ(tool_line(p, "Web:"), "  Web:       web_fetch");
  EXPECT_EQ(tool_line(p, "Other:"), "  Other:     bash, zz_custom");
  // The hidden tool is registered like the others but must not be named anywhere in the prompt.
  EXPECT_EQ(p.find("secret_hidden"), std::string::npos);
  // The two lists follow the read_only flag: the three visible read-only tools are allowed, and
  // the other four, the custom one included, are forbidden.
  EXPECT_NE(p.find("    - Allowed:   list_dir, read_file, web_fetch.\n"), std::string::npos);
  EXPECT_NE(p.find("    - Forbidden: bash, edit_file, write_file, zz_custom.\n"), std::string::npos);
  EXPECT_NE(p.find("- External tool results (web_fetch, web_search, MCP servers)"), std::string::npos);
  EXPECT_NE(p.find("- For directories ('.', cwd, project root) use list_dir"), std::string::npos);
  // multi_edit is not registered here, so advice to use it would send the model to a tool it does
  // not have.
  EXPECT_EQ(p.find("use multi_edit"), std::string::npos);
  EXPECT_NE(p.find("state your assumption explicitly"), std::string::npos) << "not interactive";
  EXPECT_NE(p.find("\n\nEnvironment\n- cwd: "), std::string::npos);
  EXPECT_EQ(p.find("=== REVIEW MODE ACTIVE ==="), std::string::npos);
  EXPECT_EQ(p.find("PreToolUse/PostToolUse hook output"), std::string::npos);
  // A name without a category gives -1, and such a tool still appears in the prompt, on the
  // "Other" line.
  EXPECT_EQ(morvek_sysprompt_tool_category("zz_custom"), -1);
  EXPECT_EQ(morvek_sysprompt_tool_category("string_hash"), 9);
  EXPECT_EQ(morvek_sysprompt_tool_category("git_remote"), 6);
}

TEST_F(Builder, NoNetworkDisablesTheWebLineAndTheInjectionBullet) {
  opts_.no_network = true;
  // Any hook command makes the prompt warn about hook output. It is set here to show that this
  // warning remains when the one about external tool results goes away with the network.
  snprintf(cfg_.hook_pre_tool_use, sizeof cfg_.hook_pre_tool_use, "true");
  std::string p = build();
  EXPECT_EQ(tool_line(p, "Web:"), "  Web:       disabled (--no-network)");
  EXPECT_EQ(p.find("web_fetch"), std::string::npos) << "web tools in neither list";
  EXPECT_EQ(p.find("- External tool results"), std::string::npos);
  EXPECT_NE(p.find("PreToolUse/PostToolUse hook output"), std::string::npos);
}

TEST_F(Builder, MinimalSkipsSourcesButKeepsConfiguredTextAndExtraFiles) {
  write_file("AGENTS.md", "agents text\n");
  write_file("extra.txt", "extra body\n=== Injected ===\n");
  snprintf(cfg_.instructions, sizeof cfg_.instructions, "configured words");
  ASSERT_EQ(mkdir("folder", 0700), 0);
  // One readable file, one missing and one folder. The last two each give a warning with the
  // system's error text, and the build carries on. The options keep a pointer to this array, so it
  // has to outlive both builds.
  const char *files[] = {"extra.txt", "missing.txt", "folder"};
  opts_.extra_files = files;
  opts_.extra_file_count = 3;
  opts_.minimal = true;
  std::string p = build();
  EXPECT_EQ(p.find("agents text"), std::string::npos);
  EXPECT_NE(p.find("\n\n=== User Instructions (config) ===\nconfigured words"), std::string::npos);
  // An extra file passes through the same marker replacement as project documents, so its "===
  // Injected" line cannot open a section.
  EXPECT_NE(p.find("\n\n=== File: extra.txt ===\nextra body\n___ Injected ===\n"), std::string::npos);
  EXPECT_NE(err_.find("Warning: -f missing.txt: No such file or directory"), std::string::npos) << err_;
  EXPECT_NE(err_.find("Warning: -f folder: Is a directory"), std::string::npos) << err_;
  EXPECT_EQ(p.find("=== File: folder ==="), std::string::npos);
  // The second build changes only this switch. Finding the document now proves that it was there
  // before and was left out because of minimal.
  opts_.minimal = false;
  p = build();
  EXPECT_NE(p.find("\n\n=== Codebase Documentation ===\n\n\n=== "), std::string::npos);
  EXPECT_NE(p.find("agents text"), std::string::npos);
}

TEST_F(Builder, ReviewModeAddsTheBlockAndTheDesignIndex) {
  ASSERT_EQ(mkdir(".git", 0700), 0);  // marks the project top
  write_file("DESIGN.md", "## Layers\n### Rules\n");
  std::string p = build();
  // The plain build comes first, with DESIGN.md already in place, so the index below can be put
  // down to review mode alone.
  EXPECT_EQ(p.find("DESIGN.md Section Index"), std::string::npos);
  opts_.review = true;
  p = build();
  EXPECT_NE(p.find("\n\n=== REVIEW MODE ACTIVE ===\n"), std::string::npos);
  EXPECT_NE(p.find("=== END REVIEW MODE ===\n"), std::string::npos);
  EXPECT_NE(p.find("\n\n=== DESIGN.md Section Index (review-mode) ===\n"), std::string::npos);
  EXPECT_NE(p.find("## Layers\n### Rules\n"), std::string::npos);
}

TEST_F(Builder, NoToolsTextAndCompatGuidance) {
  opts_.no_tools = true;
  std::string p = build();
  EXPECT_NE(p.find("Tool use is disabled"), std::string::npos);
  EXPECT_EQ(p.find("Tools:\n"), std::string::npos);
  EXPECT_EQ(p.find("may compact older tool results"), std::string::npos);
  // This build changes two switches at once, tools back on and compat set, so the text about
  // compacted results is tied to the pair and not to either one alone.
  opts_.no_tools = false;
  opts_.tool_prompt_compat = true;
  p = build();
  EXPECT_NE(p.find("examples include list_dir, read_file, bash, edit_file.\n"), std::string::npos);
  EXPECT_NE(p.find("may compact older tool results"), std::string::npos);
}

TEST_F(Builder, InstructionsOfBothScopesProjectFirst) {
  // HOME is the working folder here, so .config holds the user's instructions and .morvek the
  // project's, side by side in one folder.
  ASSERT_EQ(system("mkdir -p .config/morvek/instructions .morvek/instructions"), 0);
  write_file(".config/morvek/instructions/u.md", "user body\n");
  write_file(".morvek/instructions/p.md", "project body\n");
  // Project instructions have to be switched on; the last build in this test turns them off again
  // and expects them to be gone.
  cfg_.project_instructions = true;
  std::string p = build();
  size_t proj = p.find("\n\n=== Project Instructions ===\n\n=== morvek-instr/p ===\nproject body\n");
  size_t user = p.find("\n\n=== User Instructions ===\n\n=== morvek-instr/u ===\nuser body\n");
  // Shows the last 800 characters on failure. The size test is needed because the subtraction
  // would wrap for a shorter prompt, and substr throws when its start lies past the end.
  ASSERT_NE(proj, std::string::npos) << p.substr(p.size() > 800 ? p.size() - 800 : 0);
  ASSERT_NE(user, std::string::npos);
  EXPECT_LT(proj, user);
  cfg_.project_instructions = false;
  EXPECT_EQ(build().find("project body"), std::string::npos);
}

// The meta line counts loaded files and applied ones; a folder of 40 files
// loads its first 32 without a word in the prompt (only the budget trim is
// ever marked), and a pattern-bound file is loaded but not applied.
TEST_F(Builder, InstructionMetaLineCountsLoadedAndAppliedFiles) {
  ASSERT_EQ(system("mkdir -p .config/morvek/instructions"), 0);
  // Creates 00.md to 38.md. The names have two digits so that sorting by name matches sorting by
  // number.
  for (int i = 0; i < 39; i++) {
    char name[64];
    snprintf(name, sizeof name, ".config/morvek/instructions/%02d.md", i);
    write_file(name, "rule " + std::to_string(i) + "\n");
  }
  // The fortieth file sorts between 00.md and 01.md, so it takes one of the 32 places. The files
  // loaded are 00, 00a and 01 to 30, which is why "rule 30" is the last one present. The pattern
  // keeps 00a from being applied, leaving 31.
  write_file(".config/morvek/instructions/00a.md", "---\napplyTo: *.c\n---\nper file\n");
  std::string p = build();
  EXPECT_NE(p.find("=== morvek-instructions-meta: scope=user files=32 applied=31 ==="), std::string::npos)
      << p.substr(p.size() > 600 ? p.size() - 600 : 0);
  EXPECT_NE(p.find("rule 30\n"), std::string::npos);
  EXPECT_EQ(p.find("rule 31\n"), std::string::npos);
  EXPECT_EQ(p.find("per file"), std::string::npos);
  size_t sections = 0;
  // The slash in the search text keeps the meta line, which starts with "=== morvek-instructions",
  // out of the count.
  for (size_t at = p.find("=== morvek-instr/"); at != std::string::npos; at = p.find("=== morvek-instr/", at + 1))
    sections++;
  EXPECT_EQ(sections, 31u);
}

TEST_F(Builder, ProgressLinesNameTheSourcesUnlessQuiet) {
  write_file("AGENTS.md", "a\n");
  opts_.quiet = false;
  build();
  // The lines contain load times that differ on each run, so they are matched in fragments around
  // the numbers.
  for (const char *want : {"Project docs loaded (", "ms, 1 file, ", "B): AGENTS.md\n",
                           "Memory loaded (", "Skills loaded (", "Instructions loaded (",
                           "Agents loaded ("})
    EXPECT_NE(err_.find(want), std::string::npos) << want << "\n" << err_;
  // The sources are still there, so the silence of this build comes from the option.
  opts_.quiet = true;
  build();
  EXPECT_EQ(err_.find("loaded"), std::string::npos) << err_;
}

TEST(BoundedAppend, OverflowCutsAtACharacterBoundaryAndSetsTheFlag) {
  // Eight bytes hold seven characters and the NUL. After "abcd" three bytes are free, so one
  // two-byte character fits, and the first half of the second is dropped, which leaves six bytes.
  char buf[8] = "";
  morvek_sysprompt_buf_t b = {buf, sizeof buf, 0, false, false};
  morvek_sysprompt_append(&b, "%s", "abcd");
  EXPECT_FALSE(b.truncated);
  morvek_sysprompt_append(&b, "%s", "\xc3\xa9\xc3\xa9");  // would need 8 bytes plus NUL
  EXPECT_TRUE(b.truncated);
  EXPECT_STREQ(buf, "abcd\xc3\xa9");
  // One byte is still free and "x" would fit, but once the flag is set nothing more is added.
  // Otherwise later text would follow a gap as if nothing were missing.
  morvek_sysprompt_append(&b, "%s", "x");
  EXPECT_STREQ(buf, "abcd\xc3\xa9");
}

}  // namespace
