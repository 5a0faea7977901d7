// diff_files and diff_dirs through the dispatcher: identical files, a diff
// that the system patch applies, inline right sides, the argument rules, and
// the folder comparison with its kinds, sizes, caps and truncation hints.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/files/files_env.h"

namespace {

// The two tools are registered by name around each test, and the tests compare their return code,
// output text and error detail. Requests go through call() and so through the dispatcher, except
// one that takes the handler from morvek_tools_find to get past the argument schema.
struct DiffTools : FilesTest {
  void SetUp() override {
    FilesTest::SetUp();
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs with a tool
    // unregistered; TearDown still runs.
    ASSERT_EQ(morvek_tool_diff_dirs_register(), 1);
    ASSERT_EQ(morvek_tool_diff_files_register(), 1);
  }
  void TearDown() override {
    morvek_tools_unregister("diff_files");
    morvek_tools_unregister("diff_dirs");
    FilesTest::TearDown();
  }
  // more holds raw JSON members without a leading comma: "max_depth":1 is appended after path_b as
  // a third member. Both paths are relative to the test folder and are escaped, because they land
  // inside JSON strings.
  ToolCall dirs(const std::string &a, const std::string &b, const std::string &more = "") {
    return call("diff_dirs", "{\"path_a\":\"" + esc(path(a)) + "\",\"path_b\":\"" + esc(path(b)) + "\"" +
                                 (more.empty() ? "" : "," + more) + "}");
  }
};

TEST_F(DiffTools, DiffFiles) {
  write("a.txt", "one\ntwo\nthree\n");
  write("same.txt", "one\ntwo\nthree\n");
  ToolCall r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\",\"path_b\":\"" + esc(path("same.txt")) + "\"}");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Files are identical.");
  write("b.txt", "one\n2\nthree\nfour\n");
  r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\",\"path_b\":\"" + esc(path("b.txt")) + "\"}");
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("-two\n+2\n"), std::string::npos) << r.out;
  {
    // Past the schema's bound, the handler itself uses 32.
    std::string big, big2;
    for (int i = 0; i < 100; i++) big += std::to_string(i) + "\n";
    big2 = big;
    big2.replace(big2.find("50\n"), 3, "X\n");
    write("big1", big);
    write("big2", big2);
    std::string args = "{\"path_a\":\"" + esc(path("big1")) + "\",\"path_b\":\"" + esc(path("big2")) +
                       "\",\"context_lines\":50}";
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(args.c_str(), 0, arena, &v), 0);
    morvek_tool_output_t out{};
    ASSERT_EQ(morvek_tools_find("diff_files")->handler(v, arena, &cfg, &out, nullptr), 0);
    EXPECT_NE(std::string(out.text).find("@@ -19,65 +19,65 @@"), std::string::npos) << out.text;
  }
  if (testkit::have_tool("patch")) {
    // r still holds the diff of a.txt and b.txt, since the block above writes to its own out. The
    // patch goes to a copy because the checks below need a.txt unchanged.
    testkit::write_file(path("d.patch"), r.out);
    std::string cp = path("copy.txt");
    testkit::write_file(cp, "one\ntwo\nthree\n");
    EXPECT_EQ(testkit::run_shell("patch -s " + cp + " < " + path("d.patch")).status, 0);
    EXPECT_EQ(testkit::read_file(cp), "one\n2\nthree\nfour\n");
  }
  r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\",\"content_b\":\"one\\ntwo\\nthree\\n\"}");
  EXPECT_EQ(r.out, "Files are identical.");
  // Presence decides, not content: an empty path_b still conflicts with content_b.
  r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\",\"path_b\":\"\",\"content_b\":\"x\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail, "path_b and content_b are mutually exclusive");
  r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\"}");
  EXPECT_EQ(r.detail, "missing 'path_b' or 'content_b'");
  r = call("diff_files", "{\"path_a\":\"" + esc(path("nope")) + "\",\"path_b\":\"" + esc(path("a.txt")) + "\"}");
  EXPECT_EQ(r.detail, "diff_files: failed to read path_a: " + path("nope"));
  // The read pre-check refuses credential files.
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  testkit::write_file(ssh + "/id_rsa", "K");
  r = call("diff_files", "{\"path_a\":\"" + esc(path("a.txt")) + "\",\"path_b\":\"" + esc(ssh + "/id_rsa") + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
}

TEST_F(DiffTools, DiffDirs) {
  write("l/same.txt", "x");
  write("l/grown.txt", "x");
  write("l/gone.txt", "xyz");
  // A file on the left and a folder on the right: one "~" line for the change of kind, then the
  // folder's content as additions.
  write("l/kind", "file");
  write("l/sub/deep.txt", "d");
  write("r/same.txt", "y");  // same size: counts as identical
  write("r/grown.txt", "xx");
  write("r/new.txt", "n");
  write("r/kind/inside", "i");
  write("r/sub/deep.txt", "d");
  ToolCall r = dirs("l", "r");
  ASSERT_EQ(r.rc, 0) << r.detail;
  // Lines come in path order, whatever their sign. sub/deep.txt is equal on both sides and is not
  // listed.
  EXPECT_EQ(r.out, "[compare_dirs] path_a=" + path("l") + " path_b=" + path("r") +
                       "\n- gone.txt  (size=3)\n~ grown.txt  (1 -> 2 bytes)\n~ kind  (file -> dir)\n+ kind/inside  "
                       "(size=1)\n+ new.txt  (size=1)\n---\nadded: 2  removed: 1  modified: 2\n");
  r = dirs("l", "l");
  EXPECT_EQ(r.out, "[compare_dirs] path_a=" + path("l") + " path_b=" + path("l") +
                       "\n---\nadded: 0  removed: 0  modified: 0\n");
  r = dirs("l", "r", "\"max_entries\":2");
  // Two entries are captured, yet the tallies add up to three: gone.txt, grown.txt and kind. The
  // additions that sort after kind are not counted, hence total=unknown.
  EXPECT_NE(r.out.find("\n---\nadded: 0  removed: 1  modified: 2\n[morvek-truncated: kind=results captured=2 "
                       "total=unknown hint=\"compare_dirs hit max_entries; raise the cap or narrow path_a/path_b\"]"),
            std::string::npos)
      << r.out;
  // kind/inside lies on the second level, so a depth of 1 drops it, and the hint tells that
  // something was left out.
  r = dirs("l", "r", "\"max_depth\":1");
  EXPECT_EQ(r.out.find("kind/inside"), std::string::npos);
  EXPECT_NE(r.out.find("hint=\"compare_dirs hit max_depth;"), std::string::npos) << r.out;
  r = dirs("l", "l/same.txt");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail, "compare_dirs: path_b is not a directory: " + path("l/same.txt"));
  // A link counts with its own size unless followed.
  write("l2/big", std::string(100, 'b'));
  write("r2/big", std::string(100, 'b'));
  write("t1", "1");
  write("t2", "22");
  // A link's own size is the length of its target path. The two targets differ only in their last
  // character, so the links are equal in size until they are followed to 1 and 2 bytes.
  ASSERT_EQ(symlink(path("t1").c_str(), path("l2/ln").c_str()), 0);
  ASSERT_EQ(symlink(path("t2").c_str(), path("r2/ln").c_str()), 0);
  EXPECT_NE(dirs("l2", "r2").out.find("modified: 0"), std::string::npos);
  EXPECT_NE(dirs("l2", "r2", "\"follow_symlinks\":true").out.find("~ ln  (1 -> 2 bytes)"), std::string::npos);
}

}  // namespace
