// search_files through the dispatcher, with the own engine (rg kept off
// PATH) and with rg: the (file, line) set equals grep's on one fixture for
// several patterns, context groups and separators, counting and listing
// modes, caps with their markers (rg on a single file included), exact
// matching, binary files, and the switch that keeps rg from ever running.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/files/files_env.h"

namespace {

using hits = std::set<std::pair<std::string, int>>;

// "path:N:text" lines (grep, rg) or a heading path then "N:text" lines (own engine).
hits parse(const std::string &out) {
  hits h;
  std::istringstream in(out);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.empty() || line == "---" || line == "--" || line.rfind("[morvek-truncated", 0) == 0) continue;
    if (line[0] == '/') {
      // Path with ":N:" after it, or a bare heading.
      size_t c = line.find(':');
      while (c != std::string::npos) {
        size_t d = c + 1;
        while (d < line.size() && isdigit(static_cast<unsigned char>(line[d]))) d++;
        if (d > c + 1 && d < line.size() && line[d] == ':') break;
        c = line.find(':', c + 1);
      }
      if (c == std::string::npos) {
        current = line;
        continue;
      }
      h.insert({line.substr(0, c), atoi(line.c_str() + c + 1)});
      continue;
    }
    size_t d = 0;
    while (d < line.size() && isdigit(static_cast<unsigned char>(line[d]))) d++;
    if (d > 0 && d < line.size() && line[d] == ':') h.insert({current, atoi(line.c_str())});
  }
  return h;
}

struct SearchFiles : FilesTest {
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  ~SearchFiles() override { setenv("PATH", saved_path.c_str(), 1); }
  // The own engine: no rg on PATH (the policy has already run git).
  void own_engine() { setenv("PATH", "/nonexistent", 1); }
  void with_rg() { setenv("PATH", saved_path.c_str(), 1); }
  ToolCall search(const std::string &where, const std::string &pattern, const std::string &more = "") {
    std::string args = "{\"path\":\"" + esc(where) + "\",\"pattern\":\"" + esc(pattern) + "\"" +
                       (more.empty() ? "" : "," + more) + "}";
    return call("search_files", args);
  }
  void fixture() {
    write("tree/a.c", "int main(void) {\n  return foo(1);\n}\nint foo(int x) { return x * 123; }\n");
    write("tree/b.txt", "alpha beta\nfoo bar\nxy and yx\nno digits\n4567 digits\nend|line\n");
    write("tree/sub/c.h", "#define FOO 1\nint foo_bar;\nvoid x_then_y(void);\n");
    write("tree/sub/deep/d.md", "# foo\n\nabc 999\nlast line without newline foo");
    write("tree/.hidden/e.txt", "foo hidden\n");
    write("tree/.dot.txt", "foo dotfile\n");
    write("tree/bin.dat", std::string("foo\0binary\nfoo\n", 15));
    symlink("a.c", path("tree/link.c").c_str());
  }
};

TEST_F(SearchFiles, MatchesEqualGrepInBothEngines) {
  fixture();
  std::string root = path("tree");
  static const char *const patterns[] = {"foo", "^int [a-z]+", "x.*y", "[0-9]{3}", "a|b$", "(ba)?r;$", "FOO|beta"};
  std::vector<hits> want;
  for (const char *pat : patterns)
    want.push_back(parse(testkit::run_shell("LC_ALL=C grep -rnEI --exclude-dir='.*' --exclude='.*' " +
                                            testkit::shell_quote(pat) + " " + testkit::shell_quote(root))
                             .out));
  bool rg = testkit::have_tool("rg");
  if (!rg) std::cerr << "rg not installed: only the own engine compared\n";
  for (int engine = 0; engine < (rg ? 2 : 1); engine++) {
    engine == 0 ? own_engine() : with_rg();
    for (size_t i = 0; i < std::size(patterns); i++) {
      ToolCall r = search(root, patterns[i]);
      ASSERT_EQ(r.rc, 0) << r.out;
      EXPECT_FALSE(want[i].empty()) << patterns[i];
      EXPECT_EQ(parse(r.out), want[i]) << (engine ? "rg" : "own") << " engine, pattern " << patterns[i] << "\n"
                                       << r.out;
    }
  }
}

TEST_F(SearchFiles, ContextGroupsAndSeparators) {
  own_engine();
  std::string text;
  for (int i = 1; i <= 30; i++)
    text += (i == 10 || i == 20 ? "hit " : i == 13 ? "near hit" : "line ") + std::to_string(i) + "\n";
  write("ctx.txt", text);
  std::string p = path("ctx.txt");
  ToolCall r = search(p, "^hit", R"("max_lines_context":2)");
  EXPECT_EQ(r.out, p + "\n8-line 8\n9-line 9\n10:hit 10\n11-line 11\n12-line 12\n---\n18-line 18\n19-line 19\n20:hit "
                       "20\n21-line 21\n22-line 22\n");
  r = search(p, "hit 10|near", R"("max_lines_context":2)");
  EXPECT_EQ(r.out, p + "\n8-line 8\n9-line 9\n10:hit 10\n11-line 11\n12-line 12\n13:near hit13\n14-line 14\n15-line "
                       "15\n");
  // before 3, after 1 (the symmetric value): the own engine even with rg present.
  with_rg();
  r = search(p, "^hit 20", R"("max_lines_context":1,"before_context":3)");
  EXPECT_EQ(r.out, p + "\n17-line 17\n18-line 18\n19-line 19\n20:hit 20\n21-line 21\n");
  // Matches on adjacent lines: the second is already shown as context.
  own_engine();
  write("adj.txt", "a\nb\nc\nx1\nx2\nd\ne\nf\n");
  r = search(path("adj.txt"), "^x", R"("max_lines_context":2,"max_results":2)");
  EXPECT_EQ(r.out, path("adj.txt") + "\n2-b\n3-c\n4:x1\n5-x2\n6-d\n7-e\n");
}

TEST_F(SearchFiles, ModesCapsAndMarkers) {
  own_engine();
  std::string five;
  for (int i = 0; i < 5; i++) five += "match " + std::to_string(i) + "\n";
  write("dir/five.txt", five);
  ToolCall r = search(path("dir/five.txt"), "match", R"("count_only":true,"max_results":3)");
  EXPECT_EQ(r.out, path("dir/five.txt") + ":3\n");  // a single file: no marker
  r = search(path("dir"), "match", R"("count_only":true,"max_results":3)");
  EXPECT_EQ(r.out, path("dir/five.txt") +
                       ":3\n[morvek-truncated: kind=results captured=3 total=unknown hint=\"raise max_results or "
                       "narrow the file/pattern to see more matches\"]\n");
  write("dir/other.txt", "nothing\n");
  r = search(path("dir"), "match|nothing", R"("files_with_matches":true)");
  hits none;
  EXPECT_NE(r.out.find(path("dir/five.txt") + "\n"), std::string::npos);
  EXPECT_NE(r.out.find(path("dir/other.txt") + "\n"), std::string::npos);

  // Out-of-range caps mean 500; 5000 is kept.
  std::string many;
  for (int i = 0; i < 600; i++) many += "row\n";
  write("many/rows.txt", many);
  for (const char *cap : {"0", "-5", "6000"}) {
    r = search(path("many"), "row", std::string("\"max_results\":") + cap);
    EXPECT_EQ(parse(r.out).size(), 500u) << cap;
    EXPECT_NE(r.out.find("kind=results captured=500 "), std::string::npos) << cap;
  }
  r = search(path("many"), "row", R"("max_results":5000)");
  EXPECT_EQ(parse(r.out).size(), 600u);
  EXPECT_EQ(r.out.find("morvek-truncated"), std::string::npos);

  // Exact matching: a dot is only a dot, in both engines.
  write("dots/x.txt", "a.c\nabc\n");
  for (int engine = 0; engine < 2; engine++) {
    if (engine == 1) {
      if (!testkit::have_tool("rg")) break;
      with_rg();
    }
    r = search(path("dots"), "a.c", R"("match_mode":"exact")");
    EXPECT_EQ(parse(r.out), (hits{{path("dots/x.txt"), 1}})) << r.out;
    r = search(path("dots"), "A.C", R"("literal":true,"case_sensitive":false)");
    EXPECT_EQ(parse(r.out), (hits{{path("dots/x.txt"), 1}})) << r.out;
  }
  own_engine();
  // A NUL in the first 512 bytes hides the file; file_pattern picks names.
  write("bin/nul.txt", std::string("needle\0", 7));
  write("bin/ok.txt", "needle\n");
  write("bin/sub/ok.log", "needle\n");
  EXPECT_EQ(parse(search(path("bin"), "needle").out), (hits{{path("bin/ok.txt"), 1}, {path("bin/sub/ok.log"), 1}}));
  EXPECT_EQ(parse(search(path("bin"), "needle", R"("file_pattern":"*.log")").out),
            (hits{{path("bin/sub/ok.log"), 1}}));
  EXPECT_EQ(parse(search(path("bin"), "needle", R"("file_pattern":"sub/*")").out),
            (hits{{path("bin/sub/ok.log"), 1}}));
  EXPECT_EQ(parse(search(path("bin"), "needle", R"("recursive":false)").out), (hits{{path("bin/ok.txt"), 1}}));

  r = search(path("bin"), "(unclosed");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail.rfind("invalid pattern: regex compile error: ", 0), 0u) << r.detail;
  EXPECT_EQ(search(path("bin"), "").rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(search("", "x").rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(SearchFiles, MultilineMatchesSpanLines) {
  write("m/code.c", "a\nbegin x\nmiddle\nend y\nz\nbegin\nend\n");
  std::string p = path("m/code.c");
  own_engine();
  ToolCall r = search(p, "begin[^z]*end");
  EXPECT_EQ(r.out, "");  // one line at a time, nothing spans
  r = search(p, "begin[^z]*end", R"("multiline":true)");
  EXPECT_EQ(r.out, p + "\n2:begin x\n3:middle\n4:end y\n---\n6:begin\n7:end\n");
  r = search(p, "begin[^z]*end", R"("multiline":true,"count_only":true)");
  EXPECT_EQ(r.out, p + ":2\n");
  if (testkit::have_tool("rg")) {
    with_rg();
    r = search(path("m"), "begin[^z]*end", R"("multiline":true)");
    hits h = parse(r.out);
    EXPECT_TRUE(h.count({p, 2}) && h.count({p, 6})) << r.out;
  }
}

// rg on one file printed "N:text" without the path, so nothing counted as a
// match and max_results never stopped it.
TEST_F(SearchFiles, RgOnOneFileHonoursTheCap) {
  if (!testkit::have_tool("rg")) GTEST_SKIP() << "needs rg";
  with_rg();
  std::string ten;
  for (int i = 1; i <= 10; i++) ten += "hit " + std::to_string(i) + "\n";
  write("ten.txt", ten);
  ToolCall r = search(path("ten.txt"), "hit", R"("max_results":3)");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, path("ten.txt") + ":1:hit 1\n" + path("ten.txt") + ":2:hit 2\n" + path("ten.txt") +
                       ":3:hit 3\n[morvek-truncated: kind=results captured=3 total=unknown hint=\"raise max_results or "
                       "narrow the file/pattern to see more matches\"]\n");
}

// More than 10000 candidate files: the answer says it was cut.
TEST_F(SearchFiles, CandidateCapIsMarked) {
  std::string dir = path("wide");
  testkit::run_shell("mkdir -p " + testkit::shell_quote(dir) + " && cd " + testkit::shell_quote(dir) +
                     " && seq 1 10001 | sed 's/$/.txt/' | xargs touch");
  own_engine();
  ToolCall r = search(dir, "never");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "[morvek-truncated: kind=results captured=10000 total=unknown hint=\"more than 10000 files to search; "
            "narrow path or file_pattern\"]\n");
  unlink((dir + "/1.txt").c_str());
  EXPECT_EQ(search(dir, "never").out, "");
}

// The switch is read once per process, so it is checked in a child process
// of this test binary whose PATH holds an rg that leaves a trace.
TEST_F(SearchFiles, SwitchKeepsRgFromRunning) {
  if (getenv("MORVEK_TEST_SWITCH_CHILD")) {
    // The child ends as a test run of its own (its status tells the parent),
    // so its fixture removes the folders it made.
    write("s.txt", "needle\n");
    ToolCall r = search(path("s.txt"), "needle");
    std::string trace = std::string(getenv("MORVEK_TEST_SWITCH_CHILD"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, path("s.txt") + "\n1:needle\n");
    EXPECT_NE(access(trace.c_str(), F_OK), 0) << "rg ran";
    return;
  }
  std::string bin = env.root() + "/fakebin", trace = env.root() + "/rg-ran";
  testkit::run_shell("mkdir -p " + bin);
  testkit::write_file(bin + "/rg", "#!/bin/sh\ntouch " + trace + "\nexit 0\n");
  chmod((bin + "/rg").c_str(), 0755);
  for (const char *value : {"true", "1", "T"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("MORVEK_SEARCH_FILES_NO_RG", value, 1);
      setenv("MORVEK_TEST_SWITCH_CHILD", trace.c_str(), 1);
      setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
      char self[] = "/proc/self/exe";
      char filter[] = "--gtest_filter=SearchFiles.SwitchKeepsRgFromRunning";
      char *argv[] = {self, filter, nullptr};
      execv(self, argv);
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << value << " status " << status;
  }
  // Without the switch the fake rg is the searcher: its empty answer stands.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  write("s.txt", "needle\n");
  ToolCall r = search(path("s.txt"), "needle");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(access(trace.c_str(), F_OK), 0);
}

}  // namespace
