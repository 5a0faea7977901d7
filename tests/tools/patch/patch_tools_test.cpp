// The patch tools: apply_unified_diff (targets from headers and strip, kinds,
// all-or-nothing hunks, dry runs, CRLF, modes, failed writes, the pre-check
// and preview) and apply_context_patch (format errors, ambiguous and missing
// context, moves, dry runs, the read-before-edit registry, locks and a phase
// 2 that fails part-way).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/json/json.h"
#include "runtime/platform/file_lock.h"
#include "tools/framework/readreg.h"
#include "tools/patch/patch_tools.h"
#include "tools/tools_env.h"

namespace {

// Runs both patch tools in process and compares return code, message text and the files left on
// disk. Call carries one arena and one harness config through a test: args() turns a patch into
// the parsed JSON a tool takes, and unified() or context() passes it on and leaves the outcome in
// rc and text. Tests that touch files create a ToolsEnv first, because relative names such as
// src/foo.c and the absolute paths in the messages both refer to its project folder. Later calls
// in a test often build on files that earlier calls changed, so their order matters.
struct Call {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_harness_config_t cfg{};
  int rc = 0;
  std::string text;

  // The patch goes through the JSON writer and back through the parser, so its newlines and quotes
  // are escaped properly. A negative strip leaves the key out and lets the tool use its default,
  // and dry_run is written only when true.
  const morvek_json_value_t *args(const std::string &patch, int strip, bool dry_run) {
    morvek_json_writer_t *w = morvek_json_writer_new(arena.get());
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "patch");
    morvek_json_writer_string(w, patch.c_str());
    if (strip >= 0) {
      morvek_json_writer_key(w, "strip");
      morvek_json_writer_int(w, strip);
    }
    if (dry_run) {
      morvek_json_writer_key(w, "dry_run");
      morvek_json_writer_bool(w, true);
    }
    morvek_json_writer_end_object(w);
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(morvek_json_writer_finish(w), 0, arena.get(), &v), 0);
    return v;
  }
  int unified(const std::string &patch, int strip = -1, bool dry_run = false) {
    morvek_tool_output_t out{};
    rc = morvek_patch_tool_apply_unified(args(patch, strip, dry_run), arena.get(), &cfg, &out, nullptr);
    // The text is copied into a std::string, and a null pointer becomes "(null)", since building a
    // string from null is undefined.
    text = out.text ? out.text : "(null)";
    return rc;
  }
  int context(const std::string &patch, bool dry_run = false) {
    morvek_tool_output_t out{};
    rc = morvek_patch_tool_apply_context(args(patch, -1, dry_run), arena.get(), &cfg, &out, nullptr);
    text = out.text ? out.text : "(null)";
    return rc;
  }
};

// Both ends are included: lines(1, 3) gives "l1\nl2\nl3\n".
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "l" + std::to_string(i) + "\n";
  return s;
}

// Meant for lines(1, 30). Each hunk swaps one line for one line (l3, l11, l21), so the line
// numbers of later hunks are the same before and after.
const char s_three_hunks[] =
    "--- a/f.txt\n+++ b/f.txt\n@@ -2,3 +2,3 @@\n l2\n-l3\n+T3\n l4\n@@ -10,3 +10,3 @@\n l10\n-l11\n+T11\n l12\n"
    "@@ -20,3 +20,3 @@\n l20\n-l21\n+T21\n l22\n";

TEST(ApplyUnifiedDiff, TargetsAndKinds) {
  ToolsEnv env;
  mkdir("src", 0755);
  testkit::write_file("src/foo.c", "int a;\nint b = 1;\n");
  const std::string d = "--- a/src/foo.c\n+++ b/src/foo.c\n@@ -1,2 +1,2 @@\n int a;\n-int b = 1;\n+int b = 2;\n";
  Call c;
  // With strip 0 the "b/" of the header stays in the path, so the tool looks for b/src/foo.c,
  // which does not exist. The next call leaves strip out, and the default drops that one
  // component.
  EXPECT_EQ(c.unified(d, 0), -1);
  EXPECT_EQ(c.text, "failed to read '" + env.project() + "/b/src/foo.c'");
  EXPECT_EQ(c.unified(d), 0) << c.text;
  EXPECT_EQ(c.text, "Patch applied successfully to '" + env.project() + "/src/foo.c' (1 hunk(s)).");
  EXPECT_EQ(testkit::read_file("src/foo.c"), "int a;\nint b = 2;\n");
  // A creation for a path that exists; a deletion that leaves a line.
  EXPECT_EQ(c.unified("--- /dev/null\n+++ b/src/foo.c\n@@ -0,0 +1 @@\n+x\n"), -1);
  EXPECT_EQ(c.text, "cannot create new file '" + env.project() + "/src/foo.c': target exists");
  // The hunk header promises three old lines, but the body holds two, one context and one removed.
  // The count mismatch is a parse error, so the deletion is not tried.
  EXPECT_EQ(c.unified("--- a/src/foo.c\n+++ /dev/null\n@@ -1,3 +1 @@\n int a;\n-int b = 2;\n"), -1);
  EXPECT_EQ(c.text, "failed to parse unified diff (error -1023)");
  // This diff is well formed, but it removes only the first of two lines. "int b = 2;" would be
  // left, so the file is not deleted.
  EXPECT_EQ(c.unified("--- a/src/foo.c\n+++ /dev/null\n@@ -1 +0,0 @@\n-int a;\n"), -1);
  EXPECT_EQ(c.text, "delete patch for '" + env.project() + "/src/foo.c' did not produce an empty file");
  EXPECT_EQ(testkit::read_file("src/foo.c"), "int a;\nint b = 2;\n");
  // Removing both lines leaves nothing, and only then does a /dev/null target unlink the file.
  EXPECT_EQ(c.unified("--- a/src/foo.c\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-int a;\n-int b = 2;\n"), 0) << c.text;
  EXPECT_NE(access("src/foo.c", F_OK), 0);
  EXPECT_EQ(c.unified("--- /dev/null\n+++ b/src/new.c\n@@ -0,0 +1,2 @@\n+one\n+two\n"), 0) << c.text;
  EXPECT_EQ(testkit::read_file("src/new.c"), "one\ntwo\n");
  // An absolute header path is kept whatever the strip level.
  const std::string abs = env.project() + "/src/new.c";
  EXPECT_EQ(c.unified("--- " + abs + "\n+++ " + abs + "\n@@ -1 +1 @@\n-one\n+ONE\n", 3), 0) << c.text;
  EXPECT_EQ(testkit::read_file("src/new.c"), "ONE\ntwo\n");
  // An empty patch is treated like an absent one and gets the argument error, not the -1 of a
  // patch that fails to apply.
  EXPECT_EQ(c.unified(""), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(c.text, "missing 'patch'");
}

TEST(ApplyUnifiedDiff, AllOrNothingDryRunAndCrlf) {
  ToolsEnv env;
  testkit::write_file("f.txt", lines(1, 30));
  Call c;
  EXPECT_EQ(c.unified(s_three_hunks, 1, true), 0) << c.text;
  EXPECT_EQ(c.text, "[dry_run] Patch validates: 1 file(s), 3 hunk(s).");
  EXPECT_EQ(testkit::read_file("f.txt"), lines(1, 30));
  std::string bad = s_three_hunks;
  // The first " l10\n" is the leading context of hunk 2. Hunk 1 still matches, so a tool that
  // wrote hunk by hunk would leave T3 in the file.
  bad.replace(bad.find(" l10\n"), 5, " zz\n");
  EXPECT_EQ(c.unified(bad), -1);
  EXPECT_EQ(c.text, "hunk 2 failed to apply (error -1020: context mismatch)");
  EXPECT_EQ(testkit::read_file("f.txt"), lines(1, 30));
  EXPECT_EQ(c.unified(s_three_hunks), 0) << c.text;
  EXPECT_EQ(testkit::read_file("f.txt").substr(0, 9), "l1\nl2\nT3\n");
  // A CRLF diff on a CRLF file: untouched lines keep CRLF.
  testkit::write_file("w.txt", "a\r\nb\r\nc\r\nd\r\ne\r\n");
  EXPECT_EQ(c.unified("--- a/w.txt\r\n+++ b/w.txt\r\n@@ -2,3 +2,3 @@\r\n b\r\n-c\r\n+C\r\n d\r\n"), 0) << c.text;
  // The lines the hunk covers come out with LF, context lines b and d included. Only a and e,
  // outside the hunk, keep CRLF.
  EXPECT_EQ(testkit::read_file("w.txt"), "a\r\nb\nC\nd\ne\r\n");
}

TEST(ApplyUnifiedDiff, ModeAndFailedWrite) {
  ToolsEnv env;
  testkit::write_file("f.txt", lines(1, 30));
  // An executable mode makes a lost mode visible if the file is replaced by a newly created one.
  chmod("f.txt", 0755);
  Call c;
  ASSERT_EQ(c.unified(s_three_hunks), 0) << c.text;
  struct stat st;
  ASSERT_EQ(stat("f.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string before = testkit::read_file("f.txt");
  std::string big = "--- a/f.txt\n+++ b/f.txt\n@@ -1 +1,2000 @@\n-l1\n";
  // Each line has at least 33 bytes, so the result passes 66,000 bytes, far above the 4096-byte
  // limit set below.
  for (int i = 0; i < 2000; i++) big += "+a rather long replacement line " + std::to_string(i) + "\n";
  // The size limit is set in a child because a lowered hard limit cannot be raised again by an
  // ordinary process and would hit the tests that follow.
  pid_t pid = fork();
  if (pid == 0) {
    // By default SIGXFSZ kills the process. Once ignored, the write stops at the limit and the
    // tool gets to report it.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &rl);
    Call child;
    int rc = child.unified(big);
    // _exit skips destructors and exit handlers, so the child does not tear down the parent's
    // ToolsEnv or flush the test runner's output a second time.
    _exit(rc == -1 && child.text.find("short write to '") == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testkit::read_file("f.txt"), before);
  // The failed write must also remove the temporary file beside the target.
  EXPECT_NE(access("f.txt.morvek-tmp", F_OK), 0);
}

TEST(ApplyUnifiedDiff, PrecheckAndPreview) {
  ToolsEnv env;
  Call c;
  // This test creates no file x, so the pre-check answers from the path and not from the content.
  EXPECT_EQ(morvek_patch_check_unified(c.args("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", -1, false), &c.cfg, &c.cfg),
            0);
  EXPECT_EQ(morvek_patch_check_unified(c.args("--- /etc/x\n+++ /tmp/elsewhere/x\n@@ -1 +1 @@\n-a\n+b\n", -1, false),
                                       &c.cfg, &c.cfg),
            MORVEK_TOOLS_ASK_RISKY);
  // A "+++ " line inside a hunk is no header.
  EXPECT_EQ(morvek_patch_check_unified(c.args("--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n-a\n+++ /tmp/o/x\n b\n", -1, false),
                                       &c.cfg, &c.cfg),
            0);
  std::vector<std::string> shown;
  morvek_tools_ui_t ui{};
  // A lambda without captures converts to the plain callback pointer, so the vector travels
  // through self.
  ui.tool_output = [](const char *t, size_t n, int, void *self) {
    static_cast<std::vector<std::string> *>(self)->emplace_back(t, n);
  };
  ui.self = &shown;
  c.cfg.ui = &ui;
  std::string p;
  // Each line is 7 bytes, 700 in all. The preview shows 40 lines, or 280 bytes, and its 41st entry
  // reports the other 420. The text is no diff, so the preview does not depend on parsing.
  for (int i = 0; i < 100; i++) p += "line " + std::to_string(i % 10) + "\n";
  morvek_patch_preview(c.args(p, -1, false), c.arena.get(), &c.cfg);
  ASSERT_EQ(shown.size(), 41u);
  EXPECT_EQ(shown[39], "line 9");
  EXPECT_EQ(shown[40], "... (420 bytes more)");
}

TEST(ApplyContextPatch, FormatAndContext) {
  ToolsEnv env;
  testkit::write_file("a.c", "int x;\nint y;\nint x;\nint z;\n");
  Call c;
  EXPECT_EQ(c.context("*** Begin Patch\n*** Delete File: a.c\n"), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(c.text, "apply_patch: missing '*** End Patch' footer");
  EXPECT_EQ(c.context("*** Begin Patch\n*** End Patch\n"), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(c.text, "apply_patch: no file operations");
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.c\n@@\n-int x;\n+int w;\n*** End Patch\n"), -1);
  EXPECT_EQ(c.text, "hunk 1: 'context' matches 2 times in a.c; widen the context to make it unique");
  // A chunk with only added lines has no old text to search for, which counts as context not
  // found.
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.c\n@@\n+int q;\n*** End Patch\n"), -1);
  EXPECT_EQ(c.text.find("hunk 1: 'context' not found in a.c"), 0u) << c.text;
  // Two chunks: the second is searched in what the first produced.
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.c\n@@\n int y;\n-int x;\n+int v;\n@@\n-int x;\n+int u;\n"
                      "*** End Patch\n"),
            0)
      << c.text;
  EXPECT_EQ(c.text, "applied 1 file(s)");
  EXPECT_EQ(testkit::read_file("a.c"), "int u;\nint y;\nint v;\nint z;\n");
  EXPECT_EQ(c.context("*** Begin Patch\n*** Add File: notes/n.md\n+a\n+b\n*** End Patch\n", true), 0);
  EXPECT_EQ(c.text, "[dry_run] apply_patch: pass-1 validation succeeded\n  ADD    notes/n.md  (4 bytes)\n");
  EXPECT_NE(access("notes", F_OK), 0);
}

TEST(ApplyContextPatch, MovesDeletesAndRegistry) {
  ToolsEnv env;
  testkit::write_file("a.txt", "one\ntwo\n");
  testkit::write_file("b.txt", "b\n");
  mkdir("dir", 0755);
  Call c;
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.txt\n*** Move to: b.txt\n*** End Patch\n"), -1);
  EXPECT_EQ(c.text, "apply_patch: move target exists: b.txt");
  EXPECT_EQ(c.context("*** Begin Patch\n*** Delete File: dir\n*** End Patch\n"), -1);
  EXPECT_EQ(c.text, "apply_patch: refusing to delete directory: dir");
  // A move onto the file itself passes as a plain update, although its target exists.
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.txt\n*** Move to: a.txt\n@@\n-two\n+TWO\n*** End Patch\n"), 0)
      << c.text;
  EXPECT_EQ(testkit::read_file("a.txt"), "one\nTWO\n");
  // An update without chunks is a pure rename, and the missing folder sub is created for it.
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.txt\n*** Move to: sub/c.txt\n*** End Patch\n"), 0)
      << c.text;
  EXPECT_EQ(testkit::read_file("sub/c.txt"), "one\nTWO\n");
  EXPECT_NE(access("a.txt", F_OK), 0);
  // With the registry active, a file never read cannot be updated.
  morvek_readreg_t *reg = morvek_readreg_new();
  c.cfg.read_paths = reg;
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: b.txt\n@@\n-b\n+B\n*** End Patch\n"), -1);
  EXPECT_EQ(c.text, "apply_patch: b.txt: never read in this session; read the file first");
  struct stat st;
  ASSERT_EQ(stat("b.txt", &st), 0);
  // The record holds the file's present modification time in whole seconds, taken just before the
  // patch, so it agrees with the disk.
  morvek_readreg_record(reg, "b.txt", static_cast<int64_t>(st.st_mtime));
  file_lock_manager_ptr locks(file_lock_manager_new());
  c.cfg.locks = locks.get();
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: b.txt\n@@\n-b\n+B\n*** End Patch\n"), 0) << c.text;
  EXPECT_EQ(testkit::read_file("b.txt"), "B\n");
  // The lock is looked up by absolute path, though the patch named b.txt relatively. Zero means
  // the call let go of it.
  EXPECT_EQ(file_lock_manager_is_locked(locks.get(), (env.project() + "/b.txt").c_str()), 0);
  // The config must drop its pointer before the registry is freed.
  c.cfg.read_paths = nullptr;
  morvek_readreg_free(reg);
}

// Phase 2 fails at the third of four operations: the first two stay done.
TEST(ApplyContextPatch, PartialPhaseTwo) {
  ToolsEnv env;
  testkit::write_file("a.txt", "a\n");
  Call c;
  // Phase 1 makes the folder "q" for q/z, so the rename onto "q" fails.
  EXPECT_EQ(c.context("*** Begin Patch\n*** Update File: a.txt\n@@\n-a\n+A\n*** Add File: b.txt\n+b\n"
                      "*** Add File: q\n+q\n*** Add File: q/z\n+z\n*** End Patch\n"),
            -1);
  EXPECT_EQ(c.text, "q: rename: Is a directory (partial: 2/4)");
  EXPECT_EQ(testkit::read_file("a.txt"), "A\n");
  EXPECT_EQ(testkit::read_file("b.txt"), "b\n");
  // Leftover temporary files would show up in either folder. grep exits with an error when it
  // counts none, so only its output is compared.
  EXPECT_EQ(testkit::run_shell("ls -a . q | grep -c morvek_patch").out, "0\n");
}

TEST(PatchTools, Registration) {
  int n = 0;
  morvek_patch_tool_foreach([](const morvek_tool_def_t *t, void *ctx) {
    // The check runs for each entry visited, so an entry with another name fails here.
    EXPECT_STREQ(t->name, "apply_unified_diff");
    ++*static_cast<int *>(ctx);
  }, &n);
  EXPECT_EQ(n, morvek_patch_tool_count());
}

}  // namespace
