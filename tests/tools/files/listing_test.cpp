// tree, glob and list_dir through the dispatcher: glob against find, the
// listing caps with their lines and markers, excludes, links that are
// neither expanded nor followed, and tree expanding every folder however
// many siblings it has.
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tools/files/files_env.h"

namespace {

// Blank lines are dropped, so the sizes checked below count only lines with text, whether or not
// the output ends in a newline.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) v.push_back(l);
  return v;
}

// Works on a copy. glob and find may walk folders in different orders, so only their sorted
// results can be compared.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct Listing : FilesTest {};

TEST_F(Listing, GlobEqualsFind) {
  write("g/src/a.c", "");
  write("g/b.c", "");
  write("g/src/deep/er/c.c", "");
  write("g/src/notc.h", "");
  write("g/.hidden/h.c", "");
  write("g/.git/objects/x.c", "");
  write("g/node_modules/m.c", "");
  write("g/sub/.env", "");
  write("g/.git/.env", "");
  // The link's name matches *.c, but find's -type f leaves it out, so glob has to leave it out as
  // well.
  symlink("b.c", path("g/linked.c").c_str());
  std::string root = path("g");
  // Only .git and node_modules are pruned; .hidden is still searched, which is why h.c is expected
  // while x.c and m.c are not.
  std::string find = sh("find " + testkit::shell_quote(root) + " \\( -path " + testkit::shell_quote(root + "/.git") +
                        " -o -path " + testkit::shell_quote(root + "/node_modules") + " \\) -prune -o -type f -name "
                        "'*.c' -print");
  ToolCall r = call("glob", std::string(R"({"pattern":"*.c","path":")") + root + "\"}");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(sorted(lines_of(r.out)), sorted(lines_of(find)));
  // Guards the comparison above, which would also hold if both lists were empty.
  EXPECT_EQ(lines_of(r.out).size(), 4u);  // a.c, b.c, c.c and the hidden folder's h.c

  r = call("glob", std::string(R"({"pattern":"**/*.c","path":")") + root + "\"}");
  std::vector<std::string> deep = lines_of(r.out);
  EXPECT_EQ(std::find(deep.begin(), deep.end(), root + "/b.c"), deep.end());
  EXPECT_NE(std::find(deep.begin(), deep.end(), root + "/src/a.c"), deep.end());
  r = call("glob", std::string(R"({"pattern":"*.env","path":")") + root + "\"}");
  // The star may match nothing, so *.env finds a file named just .env. The one under .git stays
  // out, and a single path comes without a trailing newline.
  EXPECT_EQ(r.out, root + "/sub/.env");
  r = call("glob", std::string(R"({"pattern":"*.zz","path":")") + root + "\"}");
  EXPECT_EQ(r.out, "no matches for pattern '*.zz' under '" + root + "'");
  // The working directory is the default root.
  write("here.c", "");
  r = call("glob", R"({"pattern":"here.c"})");
  EXPECT_EQ(r.out, path("here.c"));
}

// A glob stopped at max_results says so; one that found exactly that many does not.
TEST_F(Listing, GlobCapIsMarked) {
  for (int i = 0; i < 5; i++) write("cap/f" + std::to_string(i) + ".c", "");
  std::string root = path("cap");
  ToolCall r = call("glob", std::string(R"({"pattern":"*.c","max_results":3,"path":")") + root + "\"}");
  std::vector<std::string> l = lines_of(r.out);
  // Three paths plus the marker line make four.
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_EQ(l[3],
            "[morvek-truncated: kind=results captured=3 total=unknown hint=\"raise max_results or narrow the pattern "
            "to see more paths\"]");
  // Five files under a cap of five: reaching the cap exactly must not count as being cut.
  r = call("glob", std::string(R"({"pattern":"*.c","max_results":5,"path":")") + root + "\"}");
  EXPECT_EQ(lines_of(r.out).size(), 5u);
  EXPECT_EQ(r.out.find("morvek-truncated"), std::string::npos);
}

TEST_F(Listing, ListDirCapsDepthAndLinks) {
  std::string dir = path("many");
  // 1200 empty files exceed the listing cap by 200.
  testkit::run_shell("mkdir -p " + testkit::shell_quote(dir) + " && cd " + testkit::shell_quote(dir) +
                     " && seq 1 1200 | xargs touch");
  ToolCall r = call("list_dir", obj("path", dir));
  ASSERT_EQ(r.rc, 0);
  std::vector<std::string> l = lines_of(r.out);
  // 1000 entries and the closing line, which gives the remaining 1200 - 1000 = 200.
  ASSERT_EQ(l.size(), 1001u);
  // The prefix is matched at position 0, so this counts unindented entries for files of size 0 and
  // skips the closing line.
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string &s) { return s.rfind("[f] 0  ", 0) == 0; }),
            1000);
  EXPECT_EQ(l.back(), "[200 more entries]");

  write("tree/a/b/c/d.txt", "four");
  write("tree/top.txt", "xyz");
  // Seen from tree/a, ".." is tree itself, the folder being listed, so following it would loop.
  // The second link points at a plain file and is shown with its target.
  symlink("..", path("tree/a/up").c_str());
  symlink("top.txt", path("tree/name").c_str());
  r = call("list_dir", obj("path", path("tree"), R"("depth":0)"));
  EXPECT_EQ(lines_of(r.out).size(), 3u) << r.out;  // a/, name, top.txt
  EXPECT_NE(r.out.find("[l] name \xE2\x86\x92 top.txt\n"), std::string::npos);
  // top.txt holds "xyz", hence size 3.
  EXPECT_NE(r.out.find("[f] 3  "), std::string::npos);
  r = call("list_dir", obj("path", path("tree"), R"("depth":15)"));
  // Each level indents by two spaces, so depth 3 gives six; the 4 is the size of "four".
  EXPECT_NE(r.out.find("      [f] 4  "), std::string::npos) << r.out;  // d.txt at depth 3
  EXPECT_NE(r.out.find("  [l] up \xE2\x86\x92 [circular link]\n"), std::string::npos) << r.out;
  r = call("list_dir", obj("path", path("tree/top.txt")));
  EXPECT_EQ(r.detail, path("tree/top.txt") + ": not a directory");
  // An empty path is refused as an invalid argument, not taken as the working directory.
  EXPECT_EQ(call("list_dir", obj("path", "")).rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(Listing, TreeShapeExcludesAndCaps) {
  write("t/src/main.c", "");
  write("t/src/util.o", "");
  write("t/build/out", "");
  write("t/README", "");
  write("t/alpha", "");
  write("t/beta", "");
  write("t/.secret", "");
  symlink("src", path("t/srclink").c_str());
  std::string root = path("t");
  ToolCall r = call("tree", obj("path", root));
  ASSERT_EQ(r.rc, 0);
  // The escapes are UTF-8 box-drawing characters. The folder comes first, then the other names in
  // byte order, so README precedes alpha. build, util.o and .secret are left out by default, and
  // srclink appears as a plain leaf without the contents of src.
  EXPECT_EQ(r.out, root +
                       "/\n"
                       "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 src/\n"
                       "\xE2\x94\x82   \xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 main.c\n"
                       "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 README\n"
                       "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 alpha\n"
                       "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 beta\n"
                       "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 srclink\n");
  // The blank after the comma must not become part of the second pattern, or beta would still be
  // listed. Turning off the default excludes brings util.o back, and include_hidden brings
  // .secret.
  r = call("tree", obj("path", root, R"("exclude":"a*, b*","include_hidden":true,"default_excludes":false)"));
  EXPECT_EQ(r.out.find("alpha"), std::string::npos);
  EXPECT_EQ(r.out.find("beta"), std::string::npos);
  EXPECT_NE(r.out.find(".secret"), std::string::npos);
  EXPECT_NE(r.out.find("util.o"), std::string::npos);
  r = call("tree", obj("path", root, R"("default_excludes":false)"));
  EXPECT_NE(r.out.find("build/"), std::string::npos);
  std::string many = "[";
  // Builds p0 to p64, 65 patterns, one more than the limit.
  for (int i = 0; i < 65; i++) many += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  r = call("tree", obj("path", root, "\"exclude\":" + many + "]"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail, "tree: 'exclude' must be a string (CSV) or array of strings, up to 64 patterns");

  // max_entries - 1 children: all listed, and the marker still follows.
  write("five/1", "");
  write("five/2", "");
  write("five/3", "");
  write("five/4", "");
  r = call("tree", obj("path", path("five"), R"("max_entries":5)"));
  std::vector<std::string> l = lines_of(r.out);
  // The root line counts towards max_entries: root plus four files reach 5, and the marker is the
  // sixth line.
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[5], "[morvek-truncated: kind=results captured=5 total=unknown hint=\"raise max_entries or descend a "
                  "subdirectory to see more entries\"]");
  r = call("tree", obj("path", path("five/1")));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail, "tree: not a directory: " + path("five/1"));
}

// The cycle check keeps only the folders above the current one, so a tree
// with more than 63 folders expands every one of them.
TEST_F(Listing, TreeExpandsEveryFolder) {
  // Starting at 100 gives every folder a three-digit name, d100 to d179. Root, 80 folders and 80
  // files make 161 entries, well below the max_entries of 2000.
  for (int i = 0; i < 80; i++) write("wide/d" + std::to_string(100 + i) + "/inner.txt", "");
  ToolCall r = call("tree", obj("path", path("wide"), R"("max_entries":2000)"));
  ASSERT_EQ(r.rc, 0);
  size_t inner = 0;
  // Stepping p past the start of each hit keeps find from returning the same one forever.
  for (size_t p = 0; (p = r.out.find("inner.txt", p)) != std::string::npos; p++) inner++;
  EXPECT_EQ(inner, 80u);
  // A link back up is still never expanded.
  symlink("..", path("wide/d100/up").c_str());
  r = call("tree", obj("path", path("wide/d100")));
  // The newline right after the name shows the link printed as a leaf, without the slash a folder
  // gets.
  EXPECT_NE(r.out.find("up\n"), std::string::npos);
}

// A folder of more than 1024 entries is cut with a marker, not silently.
TEST_F(Listing, TreeFolderCapIsMarked) {
  std::string dir = path("big/inside");
  testkit::run_shell("mkdir -p " + testkit::shell_quote(dir) + " && cd " + testkit::shell_quote(dir) +
                     " && seq 1 1100 | xargs touch");
  // max_entries is set above the 1100 files so that the limit per folder is the one reached.
  ToolCall r = call("tree", obj("path", path("big"), R"("max_entries":2000)"));
  ASSERT_EQ(r.rc, 0);
  std::vector<std::string> l = lines_of(r.out);
  // The root line, the line for inside, 1024 files and the marker: 1027 lines.
  ASSERT_EQ(l.size(), 1 + 1 + 1024 + 1u) << l.back();
  // The four leading spaces put the marker at the level of the files in inside, the folder that
  // was cut, not at the level of the root.
  EXPECT_EQ(l.back(),
            "    [morvek-truncated: kind=results captured=1024 total=unknown hint=\"folder holds more entries than "
            "tree reads; use glob or list_dir on it\"]");
}

}  // namespace
