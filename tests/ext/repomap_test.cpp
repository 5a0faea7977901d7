// The repository map: the source walk's matchers and limits, .gitignore
// patterns (file names, and folders for ctags entries too), workspace-symbol
// rows, word scores, recency, the budget, and bad input that only shrinks the
// map (unparsable ctags lines, a failed ctags run, unreadable files).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/repomap.h"
#include "repo_fixture.h"
#include "support/testkit.h"

namespace {

using Found = std::map<std::string, std::vector<std::string>>;  // path -> "line:text", in line order

// The entry array is allocated at the full MORVEK_REPOMAP_MAX_ENTRIES because morvek_repomap_walk
// is passed no capacity. The walk returns how many entries it added, which must equal n here since
// n starts at 0. Paths and texts are copied into std::string, so the result does not depend on the
// arena.
Found walk(const morvek_repomap_ignore_t *ignore, morvek_arena_t *arena, size_t *count_out = nullptr) {
  auto *e = static_cast<morvek_repomap_entry_t *>(
      morvek_arena_calloc(arena, MORVEK_REPOMAP_MAX_ENTRIES * sizeof(morvek_repomap_entry_t)));
  size_t n = 0;
  size_t added = morvek_repomap_walk(ignore, arena, e, &n);
  EXPECT_EQ(added, n);
  if (count_out) *count_out = n;
  Found out;
  for (size_t i = 0; i < n; i++) out[e[i].path].push_back(std::to_string(e[i].line) + ":" + e[i].text);
  return out;
}

// A path without entries gives an empty list, so a skipped file and a file with no declarations
// look the same here. Tests that must tell more check f.count or f.size as well.
std::vector<std::string> lines_for(const Found &f, const std::string &path) {
  auto it = f.find(path);
  return it == f.end() ? std::vector<std::string>{} : it->second;
}

// The wanted lines keep their leading blanks, as in "2:    private void m() {", because the walk
// reports the line as written. An empty list means the file must give no entry.
struct MatcherCase {
  const char *file;
  const char *text;
  std::vector<std::string> want;  // "line:text" of the declarations
};

// Each sample mixes lines to take with near misses. In C an indented prototype, the call Foo(x);
// and an assignment are passed over, while Java, C# and PHP members are taken when indented. A
// Java or C# field such as "protected int x;" is not taken, and a shell function needs its name
// directly before "()", so "x ()" and "9x()" drop out.
TEST_F(RepoDir, WalkMatchersTakeTheirDeclarations) {
  const MatcherCase cases[] = {
      {"a.c", "int main(void) {\nFoo(x);\n  int g(void);\nx = 1;\nstatic int f(int a)\n",
       {"1:int main(void) {", "5:static int f(int a)"}},
      {"a.h", "void decl(int);\n#define X(a) a\n", {"1:void decl(int);"}},
      {"a.cpp",
       "class A {\nstruct B {\nnamespace n {\ntemplate<class T>\ntemplate <class T>\nvoid f() {}\n  void g();\nClass X\n",
       {"1:class A {", "2:struct B {", "3:namespace n {", "4:template<class T>", "5:template <class T>",
        "6:void f() {}"}},
      {"a.py", "def f():\nclass K:\n    def m(self):\nasync def g():\nx = f()\n",
       {"1:def f():", "2:class K:", "4:async def g():"}},
      {"a.go", "package a\nfunc main() {\ntype X struct{}\n", {"2:func main() {"}},
      {"a.js",
       "function a() {}\nclass B {}\nexport function c() {}\nexport class D {}\nexport default function() {}\n"
       "const x = () => 1\n  function inner() {}\n",
       {"1:function a() {}", "2:class B {}", "3:export function c() {}", "4:export class D {}",
        "5:export default function() {}"}},
      {"a.rs", "pub fn a() {}\nfn b() {}\npub struct C;\nstruct D;\nimpl E {\n  fn inner() {}\nuse x;\n",
       {"1:pub fn a() {}", "2:fn b() {}", "3:pub struct C;", "4:struct D;", "5:impl E {"}},
      {"A.java",
       "public class A {\n    private void m() {\nprotected int x;\nclass B {}\ninterface C {}\nenum D {}\n"
       "@interface E {}\n  public enum F {\nint y = 0;\n",
       {"1:public class A {", "2:    private void m() {", "4:class B {}", "5:interface C {}", "6:enum D {}",
        "7:@interface E {}", "8:  public enum F {"}},
      {"a.rb", "def a\n  def b\nclass C\nmodule D\n  end\n", {"1:def a", "2:  def b", "3:class C", "4:module D"}},
      {"a.cs",
       "public class A\n  internal static void M()\nstatic int x;\nnamespace N\nenum E\nprivate int y;\n"
       "  public struct S\n",
       {"1:public class A", "2:  internal static void M()", "4:namespace N", "5:enum E", "7:  public struct S"}},
      {"a.php", "<?php\nfunction a() {}\n  public static function b() {}\nabstract class C {}\ntrait T {}\n$x = 1;\n",
       {"2:function a() {}", "3:  public static function b() {}", "4:abstract class C {}", "5:trait T {}"}},
      {"a.swift", "func a() {}\n  public struct S {}\nextension X {}\nlet y = 1\n  override func o() {}\n",
       {"1:func a() {}", "2:  public struct S {}", "3:extension X {}", "5:  override func o() {}"}},
      {"a.kt", "fun a() {}\n  data class D(val x: Int)\nobject O\nval v = 1\n",
       {"1:fun a() {}", "2:  data class D(val x: Int)", "3:object O"}},
      {"a.sh", "function f {\ng() {\n_h()\n9x()\nx ()\necho hi\n  k() {\n", {"1:function f {", "2:g() {", "3:_h()"}},
      {"a.txt", "int main(void) {\n", {}},
      {"Makefile", "all(x)\n", {}},
      {"a.C", "int upper_ext(void) {\n", {}},
  };
  // The last three samples hold text that would match in another file: an unknown extension, no
  // extension at all, and ".C", which shows that extensions are compared with their case.
  for (const MatcherCase &c : cases) put(std::string("m/") + c.file, c.text);
  // The other extensions of each family, one probe line each.
  const std::pair<const char *, const char *> probes[] = {
      {"cc", "class P {"},   {"cxx", "class P {"},  {"hpp", "class P {"},  {"hxx", "class P {"},
      {"hh", "class P {"},   {"ts", "class P {"},   {"jsx", "class P {"},  {"tsx", "class P {"},
      {"mjs", "class P {"},  {"cjs", "class P {"},  {"kts", "fun p() {"},  {"bash", "p() {"},
  };
  for (const auto &p : probes) put(std::string("p/x.") + p.first, std::string(p.second) + "\n");
  // One walk covers both folders, so the samples and the probes must all be on disk before it
  // starts.
  Found f = walk(nullptr, arena_);
  for (const MatcherCase &c : cases)
    EXPECT_EQ(lines_for(f, std::string("./m/") + c.file), c.want) << c.file;
  for (const auto &p : probes)
    EXPECT_EQ(lines_for(f, std::string("./p/x.") + p.first), std::vector<std::string>{std::string("1:") + p.second})
        << p.first;
}

// Depth is counted in folders: a file below five folders is listed and one below six is not. Dot
// names, node_modules and build are skipped without any .gitignore, since the walk gets a null
// ignore list. Trailing blanks, tabs and carriage returns are cut from the reported line.
TEST_F(RepoDir, WalkLimits) {
  // The NUL sits at offset 118 (18 bytes of first line plus 100), and the file gives nothing, not
  // even the declaration before it. In nul_late it sits at offset 617 and the file is still
  // listed, so only the start of a file decides whether it counts as binary.
  std::string nul_early = "int early(void) {\n" + std::string(100, 'x') + '\0' + "\n";
  std::string nul_late = "int late(void) {\n" + std::string(600, 'x') + '\0' + "\n";
  std::string big = "int big(void) {\n" + std::string(MORVEK_REPOMAP_FILE_MAX, 'x');
  std::string edge = "int edge(void) {\n";
  // Newlines pad the file to exactly MORVEK_REPOMAP_FILE_MAX bytes, which shows that the limit
  // itself is still allowed.
  edge += std::string(MORVEK_REPOMAP_FILE_MAX - edge.size(), '\n');
  // A line of 600 bytes counts as two lines; only its first 79 bytes show.
  std::string long_line = "int longest(" + std::string(600, 'a') + ")\nint next(void)\n";
  struct Case {
    const char *path;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"d1/d2/d3/d4/d5/deep.c", "int at_five(void)\n", {"1:int at_five(void)"}},
      {"d1/d2/d3/d4/d5/d6/deeper.c", "int at_six(void)\n", {}},
      {"nul_early.c", nul_early, {}},
      {"nul_late.c", nul_late, {"1:int late(void) {"}},
      {"big.c", big, {}},
      {"edge.c", edge, {"1:int edge(void) {"}},
      {"long.c", long_line, {"1:int longest(" + std::string(67, 'a'), "3:int next(void)"}},
      {".hidden.c", "int hidden(void)\n", {}},
      {".dot/x.c", "int dotted(void)\n", {}},
      {"node_modules/x.c", "int nm(void)\n", {}},
      {"build/x.c", "int built(void)\n", {}},
      {"trail.c", "int trail(void)   \t\r\n", {"1:int trail(void)"}},
  };
  for (const Case &c : cases) put(c.path, c.text);
  // Both links lead to things that would give entries if followed: nul_late.c has a declaration,
  // and d1 holds deep.c at a depth that is still allowed through the link. A plain open of the
  // FIFO for reading would wait for a writer, so a walk that opened it that way would hang the
  // test.
  ASSERT_EQ(symlink("nul_late.c", dir_.file("link.c").c_str()), 0);
  ASSERT_EQ(symlink("d1", dir_.file("linked_dir").c_str()), 0);
  ASSERT_EQ(mkfifo(dir_.file("fifo.c").c_str(), 0644), 0);
  Found f = walk(nullptr, arena_);
  for (const Case &c : cases) EXPECT_EQ(lines_for(f, std::string("./") + c.path), c.want) << c.path;
  EXPECT_EQ(f.count("./link.c"), 0u);
  // With a start position of 0, rfind tests the prefix only, so npos means the path does not begin
  // with the linked folder.
  for (const auto &kv : f) EXPECT_EQ(kv.first.rfind("./linked_dir", 0), std::string::npos) << kv.first;
  // The five files are deep.c, nul_late.c, edge.c, long.c and trail.c. The total also catches
  // entries under paths the table does not name, such as the FIFO.
  EXPECT_EQ(f.size(), 5u);
}

// The two files offer 3000 declarations, so the test needs a limit no higher than that. The array
// in the helper has exactly the limit's number of entries, and one entry more would be written
// past its end.
TEST_F(RepoDir, WalkStopsAtTheEntryLimit) {
  std::string text;
  for (int i = 0; i < 1500; i++) text += "int f" + std::to_string(i) + "(void)\n";
  put("a.c", text);
  put("b.c", text);
  size_t n = 0;
  walk(nullptr, arena_, &n);
  EXPECT_EQ(n, static_cast<size_t>(MORVEK_REPOMAP_MAX_ENTRIES));
}

// The flag is already set when the walk starts, so even a.c in the top folder must not be listed.
TEST_F(RepoDir, WalkEndsAtOnceOnTheInterruptFlag) {
  put("a.c", "int a(void)\n");
  put("sub/b.c", "int b(void)\n");
  volatile int flag = 1;
  // The earlier pointer is kept and put back because flag is a local variable: leaving it
  // installed would leave a dangling pointer for the tests that follow.
  volatile int *old = morvek_intr_current();
  morvek_intr_install(&flag);
  size_t n = 0;
  walk(nullptr, arena_, &n);
  morvek_intr_install(old);
  EXPECT_EQ(n, 0u);
}

// A folder pattern works at any depth, so src/generated is skipped like generated. The leading
// slash of /dist/ does not tie it to the top folder either, which is why src/dist/c.c is gone.
// src/keep.c stays because no pattern matches it; the "!" line is not needed for that.
TEST_F(RepoDir, WalkSkipsIgnoredFilesAndFolders) {
  put(".gitignore", "generated/\n*_gen.c\n/dist/\n!keep.c\n# note\n");
  put("generated/a.c", "int in_generated(void)\n");
  put("src/generated/b.c", "int nested_generated(void)\n");
  put("src/x_gen.c", "int gen(void)\n");
  put("dist", "");
  put("src/dist/c.c", "int in_dist(void)\n");
  put("src/keep.c", "int kept(void)\n");
  morvek_repomap_ignore_t ig;
  morvek_repomap_read_ignore("./.gitignore", &ig);
  Found f = walk(&ig, arena_);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f.begin()->first, "./src/keep.c");
}

// Ten lines leave six patterns. The blank line, the "!" line, the "#" line and the lone "/" are
// dropped, a trailing slash is removed from "dist/", and trailing blanks, tabs and carriage
// returns are cut. A leading slash is stored as it stands.
TEST(RepomapIgnore, PatternsAreReadAndMatchedAsGitignoreNames) {
  testkit::TempDir t;
  std::string long_pat(300, 'p');
  testkit::write_file(t.file(".gitignore"), "dist/\n/build\n  \n!neg\n#c\n/\n*.log  \t\r\na/b/c\nx\\y\n" + long_pat +
                                                "\n");
  morvek_repomap_ignore_t ig;
  morvek_repomap_read_ignore(t.file(".gitignore").c_str(), &ig);
  ASSERT_EQ(ig.count, 6);
  EXPECT_STREQ(ig.pattern[0], "dist");
  EXPECT_STREQ(ig.pattern[1], "/build");
  EXPECT_STREQ(ig.pattern[2], "*.log");
  EXPECT_STREQ(ig.pattern[3], "a/b/c");
  EXPECT_STREQ(ig.pattern[4], "x\\y");
  // 300 bytes are cut to 255. The pattern is kept in its short form, not dropped, so it still
  // counts as the sixth.
  EXPECT_EQ(std::string(ig.pattern[5]), std::string(255, 'p'));
  // A pattern must match a whole name on the path: "dist" catches src/dist/a.c but not
  // distribution. A backslash stands for itself and does not escape the next character, so "x\y"
  // matches that very name and not "xy". The tail "b/c" is not enough for the pattern "a/b/c".
  struct Case {
    const char *path;
    bool ignored;
  } cases[] = {
      {"dist", true},          {"./dist/a.c", true},   {"src/dist/a.c", true}, {"build", true},
      {"src/build/x", true},   {"app.log", true},      {"logs/app.log", true}, {"b/c", false},
      {"x\\y", true},          {"xy", false},          {"src/main.c", false},  {"./main.c", false},
      {"distribution", false}, {"/abs/dist/x", true},  {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(morvek_repomap_ignored(&ig, c.path), c.ignored) << c.path;
  morvek_repomap_ignore_t many;
  std::string text;
  for (int i = 0; i < 200; i++) text += "p" + std::to_string(i) + "\n";
  testkit::write_file(t.file("many"), text);
  morvek_repomap_read_ignore(t.file("many").c_str(), &many);
  EXPECT_EQ(many.count, MORVEK_REPOMAP_MAX_PATTERNS);
  // The struct still holds the full list of the call before. A file that cannot be opened must
  // reset the count to 0, or stale patterns would go on hiding files.
  morvek_repomap_read_ignore(t.file("missing").c_str(), &many);
  EXPECT_EQ(many.count, 0);
}

// The expected text carries the signature as ctags spaces it, "const char * path", not as the
// source has it, "const char *path".
TEST_F(RepoDir, CtagsMapListsDeclarationsAndStopsAtTheBudget) {
  if (!need_ctags()) GTEST_SKIP() << "needs Universal Ctags";
  std::string ctags = morvek_repomap_ctags_path();
  EXPECT_TRUE(ctags == "/usr/local/bin/ctags" || ctags == "/usr/bin/ctags") << ctags;
  put("src/config.c", "#include <stdio.h>\n\nint parse_config(const char *path) {\n  return 0;\n}\n");
  put("src/util.py", "def helper(a, b):\n    return a\n");
  // A token count of 0 selects the default budget, not an empty map.
  std::string map = morvek_repomap_build_plain(arena_, "parse config", 0);
  ASSERT_EQ(map.rfind("<repo_context>\n```\n", 0), 0u) << map;
  // The closing is 20 bytes long. Without this check a shorter map would make size() - 20 wrap
  // around, and substr would throw instead of failing the test cleanly.
  ASSERT_GE(map.size(), 21u);
  EXPECT_EQ(map.substr(map.size() - 20), "```\n</repo_context>\n");
  std::vector<std::string> lines = lines_of(map);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "src/config.c:3:  parse_config(const char * path)"), lines.end())
      << map;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "src/util.py:1:  helper(a, b)"), lines.end()) << map;
  EXPECT_EQ(lines[0], "src/config.c:3:  parse_config(const char * path)");
  // 12 tokens are 48 bytes: the 19-byte opening and one line of 29.
  std::string small = morvek_repomap_build_plain(arena_, "helper", 12);
  EXPECT_EQ(lines_of(small), std::vector<std::string>{"src/util.py:1:  helper(a, b)"}) << small;
  // One token is 4 bytes, less than the opening alone, so no line can fit.
  std::string none = morvek_repomap_build_plain(arena_, "helper", 1);
  EXPECT_TRUE(lines_of(none).empty()) << none;
}

// The function names differ from the file paths, generated_api against generated/api.c for
// example, so a hit can only come from an entry's text.
TEST_F(RepoDir, CtagsEntriesOfIgnoredFilesAndFoldersAreDropped) {
  if (!need_ctags()) GTEST_SKIP() << "needs Universal Ctags";
  put("src/main.c", "int main_entry(void) { return 0; }\n");
  put("src/table_gen.c", "int generated_table(void) { return 1; }\n");
  put("generated/api.c", "int generated_api(void) { return 2; }\n");
  put("lib/generated/deep.c", "int generated_deep(void) { return 3; }\n");
  auto has = [](const std::string &map, const char *word) { return map.find(word) != std::string::npos; };
  // The first map must show all four names. Otherwise their absence from the second map could just
  // mean that ctags never listed them.
  std::string before = morvek_repomap_build_plain(arena_, nullptr, 0);
  for (const char *w : {"main_entry", "generated_table", "generated_api", "generated_deep"})
    EXPECT_TRUE(has(before, w)) << w << "\n" << before;
  put(".gitignore", "*_gen.c\ngenerated/\n");
  std::string after = morvek_repomap_build_plain(arena_, nullptr, 0);
  EXPECT_TRUE(has(after, "main_entry")) << after;
  for (const char *w : {"generated_table", "generated_api", "generated_deep"}) EXPECT_FALSE(has(after, w)) << after;
}

TEST_F(RepoDir, BadCtagsOutputAndFailedRunsOnlyShrinkTheMap) {
  put("fake-ctags",
      "#!/bin/sh\n"
      "echo '{\"_type\": \"tag\", \"name\": \"good\", \"path\": \"a.c\", \"line\": 7, \"signature\": \"(int x)\"}'\n"
      "echo '{\"name\": \"broken\", \"path\": '\n"
      "echo 'plain text line'\n"
      "echo '{\"name\": 5, \"path\": \"a.c\"}'\n"
      "echo '{\"name\": \"no_line\", \"path\": \"b.c\", \"line\": \"x\"}'\n"
      "echo '[1, 2]'\n"
      "exit 1\n");
  ASSERT_EQ(chmod(dir_.file("fake-ctags").c_str(), 0755), 0);
  auto *e = static_cast<morvek_repomap_entry_t *>(
      morvek_arena_calloc(arena_, MORVEK_REPOMAP_MAX_ENTRIES * sizeof(morvek_repomap_entry_t)));
  size_t n = 0;
  // The return value is what this run added, while n is the running total. The script exits with
  // 1, yet the entries it printed first are kept.
  EXPECT_EQ(morvek_repomap_run_ctags(dir_.file("fake-ctags").c_str(), arena_, e, &n), 2);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(e[0].path, "a.c");
  EXPECT_EQ(e[0].line, 7);
  // The text is the tag's name followed directly by its signature; a tag without a signature shows
  // its bare name.
  EXPECT_STREQ(e[0].text, "good(int x)");
  EXPECT_STREQ(e[1].text, "no_line");
  EXPECT_EQ(e[1].line, 0);
  // A program that cannot be started gives -1, unlike one that ran and failed, which gives 0
  // below. In both cases the entries already collected must stay.
  EXPECT_EQ(morvek_repomap_run_ctags(dir_.file("missing-ctags").c_str(), arena_, e, &n), -1);
  EXPECT_EQ(n, 2u);
  // A run that prints nothing and fails adds nothing.
  put("false-ctags", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(chmod(dir_.file("false-ctags").c_str(), 0755), 0);
  EXPECT_EQ(morvek_repomap_run_ctags(dir_.file("false-ctags").c_str(), arena_, e, &n), 0);
  EXPECT_EQ(n, 2u);
}

TEST_F(RepoDir, UnreadableFilesAreSkipped) {
  put("open.c", "int readable(void)\n");
  put("closed.c", "int unreadable(void)\n");
  ASSERT_EQ(chmod(dir_.file("closed.c").c_str(), 0), 0);
  // Mode 0 stops an ordinary user but not root, so the plain check only means something for a
  // non-root uid.
  if (geteuid() != 0) {
    Found f = walk(nullptr, arena_);
    EXPECT_EQ(f.size(), 1u);
    EXPECT_EQ(f.count("./open.c"), 1u);
    return;
  }
  // Root reads every file: the walk runs in a child as an ordinary uid.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Dropping root is done in a child because setuid by root cannot be undone, and the remaining
  // tests still need the old uid.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the uid is no longer 0, the process may not change its gid.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    Found f = walk(nullptr, arena_);
    // The verdict travels in the exit code, since a gtest failure recorded in the child would not
    // reach the parent. _exit also skips the exit handlers and stream buffers copied from the
    // parent.
    _exit(f.size() == 1 && f.count("./open.c") == 1 ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "2: could not change uid, 1: wrong entries";
}

// Of the eight rows four survive. A negative line becomes 0, and a kind without a word for it (99)
// leaves the bare name "top". Dropped are the path elsewhere, the row with too few fields, the
// empty row, and the sibling folder whose name merely begins with the working folder's path; a
// plain prefix test would let that one in.
TEST_F(RepoDir, WorkspaceSymbolRowsBelowTheFolderOnly) {
  std::string cwd = dir_.path();
  char real[4096];
  // The rows are built on the path getcwd reports, because the temporary folder's own name may
  // lead through a symbolic link and would then not match as a prefix.
  ASSERT_NE(getcwd(real, sizeof real), nullptr);
  cwd = real;
  std::string rows = cwd + "/a.c\t3\t4\t12\tparse\n" + cwd + "/b.c\t-5\t0\t5\tWidget\n" + "/elsewhere/c.c\t1\t1\t12\tfar\n" +
                     cwd + "x/d.c\t1\t1\t12\tsibling\n" + cwd + "\t9\t0\t99\ttop\n" + cwd + "/e.c\t1\t1\t12\n" + "\n" +
                     cwd + "/f.c\t2\t0\t23\tS\n";
  auto *e = static_cast<morvek_repomap_entry_t *>(
      morvek_arena_calloc(arena_, MORVEK_REPOMAP_MAX_ENTRIES * sizeof(morvek_repomap_entry_t)));
  size_t n = morvek_repomap_parse_lsp_rows(rows.c_str(), e, 0, arena_);
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::string(e[0].path), cwd + "/a.c");
  EXPECT_EQ(e[0].line, 3);
  EXPECT_STREQ(e[0].text, "fn parse");
  EXPECT_EQ(e[1].line, 0);
  EXPECT_STREQ(e[1].text, "class Widget");
  EXPECT_STREQ(e[2].text, "top");
  EXPECT_STREQ(e[3].text, "struct S");
  // Rows come first in a built map and are not filtered by .gitignore.
  put(".gitignore", "a.c\n");
  // a.c is never created in this test, so its line in the map can only come from the row.
  std::string map = morvek_repomap_build(arena_, "parse", 0, (cwd + "/a.c\t3\t4\t12\tparse\n").c_str());
  EXPECT_NE(map.find(cwd + "/a.c:3:  fn parse\n"), std::string::npos) << map;
}

// Each matching word in the text adds the weight, repeats included: three times "parse" at weight
// 2 gives 6. Words of two bytes do not count, case matters, and an underscore joins words, so
// parse_config matches neither half. The cap ends the counting but does not clip the sum: with
// weight 2 and cap 5 the score goes 2, 4, 6 and stops there.
TEST(RepomapRank, WordScores) {
  struct Case {
    const char *text, *query;
    int weight, cap, want;
  } cases[] = {
      {"int parse_config(void)", "parse config", 2, 20, 0},
      {"parse(config)", "parse config", 2, 20, 4},
      {"parse parse parse", "parse", 2, 20, 6},
      {"ab cd parse", "ab cd parse", 2, 20, 2},
      {"config", "reconfig config", 2, 20, 2},
      {"config", "reconfigure", 2, 20, 0},
      {"Parse", "parse", 2, 20, 0},
      {"one two six ten", "one two six ten", 2, 5, 6},
      {"src/parse/config.c", "config parse", 1, 10, 2},
  };
  for (const Case &c : cases)
    EXPECT_EQ(morvek_repomap_word_score(c.text, c.query, c.weight, c.cap), c.want) << c.text << " / " << c.query;
  // Runs longer than 127 bytes are cut into words of at most 127.
  std::string run(127, 'w');
  // The 130 letters form one run, which is split into 127 times "w" and then "abc". Both pieces
  // occur in the query, so the score is 2 at weight 1.
  std::string text = run + "abc";
  EXPECT_EQ(morvek_repomap_word_score(text.c_str(), ("abc " + run).c_str(), 1, 10), 2);
}

TEST_F(RepoDir, RecencyAndQueryDecideTheOrder) {
  put("new.c", "");
  put("week.c", "");
  put("month.c", "");
  put("old.c", "");
  const time_t now = time(nullptr);
  // The extra 60 seconds put each file clearly past its full number of days, so the result does
  // not hang on the second in which the test runs.
  auto age = [&](const char *f, long days) {
    struct timeval tv[2] = {{now - days * 86400 - 60, 0}, {now - days * 86400 - 60, 0}};
    ASSERT_EQ(utimes(dir_.file(f).c_str(), tv), 0);
  };
  age("week.c", 3);
  age("month.c", 20);
  age("old.c", 90);
  morvek_repomap_entry_t e[6] = {};
  // A file that does not exist and a null path are both legal entries: they earn no recency, and
  // the null path is printed as "?".
  const char *paths[] = {"old.c", "month.c", "week.c", "new.c", "missing.c", nullptr};
  for (int i = 0; i < 6; i++) {
    e[i].path = const_cast<char *>(paths[i]);
    e[i].line = i + 1;
    e[i].text = const_cast<char *>("int x(void)");
  }
  e[0].text = const_cast<char *>("void wanted(void)");
  // The score is recency plus matching words. old.c has 0 for its age and 2 for "wanted", which
  // ties it with month.c, whose 2 points come from age alone.
  morvek_repomap_rank(e, 6, "wanted", now);
  EXPECT_EQ(e[0].score, 2);  // 90 days: no recency
  EXPECT_EQ(e[1].score, 2);
  EXPECT_EQ(e[2].score, 4);
  EXPECT_EQ(e[3].score, 8);
  EXPECT_EQ(e[4].score, 0);
  EXPECT_EQ(e[5].score, 0);
  std::string map = morvek_repomap_format(arena_, e, 6, 0);
  // The highest score left is swapped into each place: "new" and "old" trade
  // places first, so "month" comes before "old" among the equal scores.
  EXPECT_EQ(lines_of(map), (std::vector<std::string>{"new.c:4:  int x(void)", "week.c:3:  int x(void)",
                                                      "month.c:2:  int x(void)", "old.c:1:  void wanted(void)",
                                                      "missing.c:5:  int x(void)", "?:6:  int x(void)"}));
  // Without a query and with a time of 0 nothing earns points. The old scores must be overwritten,
  // not added to.
  morvek_repomap_rank(e, 6, nullptr, 0);
  for (const auto &x : e) EXPECT_EQ(x.score, 0);
}

// The scores are all 0, so the entries keep their given order and the budget alone decides what is
// shown.
TEST_F(RepoDir, BudgetEndsTheListAtTheFirstLineThatDoesNotFit) {
  morvek_repomap_entry_t e[3] = {};
  std::string long_text(100, 'L');
  e[0].path = const_cast<char *>("a");
  e[0].line = 1;
  e[0].text = const_cast<char *>("short");
  e[1].path = const_cast<char *>("b");
  e[1].line = 2;
  e[1].text = long_text.data();
  e[2].path = const_cast<char *>("c");
  e[2].line = 3;
  e[2].text = const_cast<char *>("tiny");
  // 44 bytes hold the 19-byte opening, "a:1:  short\n" (12) and would hold
  // "c:3:  tiny\n" (11), but "b" does not fit and ends the list.
  std::string map = morvek_repomap_format(arena_, e, 3, 11);
  // The closing is not charged to the budget: 19 bytes of opening, 12 of line and 20 of closing
  // make 51, although only 44 were allowed.
  EXPECT_EQ(map, "<repo_context>\n```\na:1:  short\n```\n</repo_context>\n");
  // Without tokens the budget is 16000 bytes.
  std::vector<morvek_repomap_entry_t> many(MORVEK_REPOMAP_MAX_ENTRIES);
  std::string text(40, 't');
  for (auto &m : many) {
    m.path = const_cast<char *>("file.c");
    m.line = 1;
    m.text = text.data();
  }
  std::string full = morvek_repomap_format(arena_, many.data(), many.size(), 0);
  // One line is 11 + 40 + 1 = 52 bytes, so (16000 - 19) / 52 gives 307 lines. Opening and lines
  // then come to 15983 bytes, and one more line would pass 16000.
  size_t per_line = std::string("file.c:1:  ").size() + 40 + 1;
  EXPECT_EQ(lines_of(full).size(), (16000 - 19) / per_line);
  EXPECT_LE(full.size() - 20, 16000u);
  // A line longer than 2047 bytes is cut and keeps its line end.
  std::string huge(3000, 'h');
  e[0].text = huge.data();
  // 4000 tokens are 16000 bytes, so the budget does not interfere and only the line limit cuts.
  // The newline is one of the 2047 bytes, which leaves 2046 to see: "a:1:  " and 2040 letters.
  std::string cut = morvek_repomap_format(arena_, e, 1, 4000);
  ASSERT_EQ(lines_of(cut).size(), 1u);
  EXPECT_EQ(lines_of(cut)[0].size(), 2046u);
}

}  // namespace
