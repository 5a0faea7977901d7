// The patch command through the built program, with the system diff, patch
// and git as peers: every diff format forwards and reversed, offsets and
// fuzz against the system patch, multi-file git diffs, rejects, dry runs,
// backups, modes, failed writes and names that try to leave the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testkit.h"

using testkit::run_shell;
using testkit::shell_quote;

namespace {

// Both ends are included and each line ends in a newline, so lines(1, 3) gives
// "line1\nline2\nline3\n". A from greater than to gives an empty string. The closing newline
// matters to searches: "line4\n" cannot match inside "line40\n".
std::string lines(int from, int to, const std::string &prefix = "line") {
  std::string s;
  for (int i = from; i <= to; i++) s += prefix + std::to_string(i) + "\n";
  return s;
}

// Each test gets a new fixture and so its own directory. File helpers resolve names against it,
// and sh() enters it before every command, so relative names in a patch, a shell command and an
// assertion mean the same file.
class Patch : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::string mp() const { return shell_quote(testkit::morvek_bin()) + " patch"; }
  // The command is pasted in unquoted so that callers can use redirections, pipes and "&&"; any
  // path with special characters must be quoted by the caller. A "cd" inside cmd does not carry
  // over to the next call, which starts from the directory again.
  testkit::RunResult sh(const std::string &cmd, std::string_view input = {}) {
    return run_shell("cd " + shell_quote(dir.path()) + " && " + cmd, input);
  }
  void put(const std::string &name, const std::string &text) { testkit::write_file(dir.file(name), text); }
  std::string get(const std::string &name) { return testkit::read_file(dir.file(name)); }
  bool there(const std::string &name) { return access(dir.file(name).c_str(), F_OK) == 0; }
};

struct Pair {
  const char *name;
  std::string a, b;
};

// Each pair is an old and a new text. "several_commands" mixes all three edit kinds in one diff;
// in normal format it gives 3d2, 7c6, 12a12, 20,22d19, 30c27,28 and 35a34,35, so old and new line
// numbers drift apart and meet again. "into_empty" has no context lines at all.
std::vector<Pair> pairs() {
  const std::string base = lines(1, 40);
  std::string several;
  for (int i = 1; i <= 40; i++) {
    if (i == 3 || i == 20 || i == 21 || i == 22) continue;
    several += i == 7 ? "seven\n" : i == 30 ? "thirty\nthirty-b\n" : "line" + std::to_string(i) + "\n";
    if (i == 12) several += "added12\n";
    if (i == 35) several += "x\ny\n";
  }
  return {
      {"change", base, lines(1, 9) + "ten\n" + lines(11, 40)},
      {"pure_insertion", base, lines(1, 20) + "new1\nnew2\n" + lines(21, 40)},
      {"pure_deletion", base, lines(1, 14) + lines(19, 40)},
      {"several_commands", base, several},
      {"at_both_ends", base, "first\n" + lines(2, 39)},
      {"into_empty", "", lines(1, 3)},
  };
}

// diff -u and -c name their files; -R restores the old text on the file of
// the new-file header. Normal and ed diffs name none: the target is FILE.
TEST_F(Patch, EveryFormatForwardAndReversed) {
  MORVEK_NEED_PEER("diff");
  for (const Pair &p : pairs()) {
    for (const char *fmt : {"-u", "-c"}) {
      SCOPED_TRACE(std::string(p.name) + " " + fmt);
      // Both files are needed. The forward run turns f from a into b; the reversed run then starts
      // from f.new, which still holds b, and must bring back a there.
      put("f", p.a);
      put("f.new", p.b);
      // diff exits with 1 when the files differ, which is the normal case here, so its status is
      // not checked.
      sh(std::string("diff ") + fmt + " f f.new > d");
      auto r = sh(mp() + " -p0 < d");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(get("f"), p.b);
      r = sh(mp() + " -R -p0 < d");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(get("f.new"), p.a);
    }
    for (const char *fmt : {"", "-e"}) {
      SCOPED_TRACE(std::string(p.name) + " normal/ed " + fmt);
      put("old", p.a);
      put("new", p.b);
      // The target is a third copy, so the names old and new stay out of the patch command. An ed
      // script does not carry the text it removes and so cannot be undone from the script alone;
      // this half runs forward only.
      put("x", p.a);
      sh(std::string("diff ") + fmt + " old new > d");
      auto r = sh(mp() + " x d");
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(get("x"), p.b);
    }
  }
}

// Offsets and fuzz as one table; where the nearest-first rule and the system
// patch agree (single hunks), the results are compared byte for byte.
TEST_F(Patch, OffsetsAndFuzz) {
  MORVEK_NEED_PEER("diff");
  const std::string base = lines(1, 80);
  // Replaces the first match only and returns the text unchanged when there is none. The "two
  // places" row relies on this: of the two blocks in two_target, only the upper one is expected to
  // change.
  auto repl = [](std::string s, const std::string &from, const std::string &to) {
    size_t p = s.find(from);
    return p == std::string::npos ? s : s.replace(p, from.size(), to);
  };
  auto forty = [&](const std::string &t) { return repl(t, "line40\n", "FORTY\n"); };
  const std::string one = forty(base);
  const std::string block = "c1\nc2\nc3\nold\nc4\nc5\nc6\n";
  struct Row {
    const char *what;
    std::string old_text, new_text, target;
    const char *opts;
    int status;
    std::string want;
    // Set only for rows with a single hunk where both tools should choose the same place.
    // Otherwise the row is judged by want alone.
    bool compare_with_system;
  };
  const std::string two_old = lines(1, 30) + block + lines(31, 80);
  const std::string two_new = repl(two_old, "old\n", "new\n");
  // The context fits 5 lines above and 40 lines below the announced place.
  const std::string two_target = lines(1, 25) + block + lines(26, 70) + block + lines(71, 80);
  const std::string down = lines(200, 212) + base, up = lines(15, 80);
  // The hunk's context is line37 to line39 and line41 to line43. Changing line37 or line43 spoils
  // just the outermost line on one side, which the default fuzz may ignore but -F0 may not.
  const std::string stale_first = repl(base, "line37\n", "zz\n"), stale_last = repl(base, "line43\n", "zz\n");
  // Here line37, line38 and line43 are all stale. Three context lines would have to be ignored,
  // and the row expects the default fuzz to refuse that and leave the file as it was.
  const std::string stale_2_1 = repl(repl(stale_first, "line38\n", "zz\n"), "line43\n", "zz\n");
  std::string three = repl(repl(forty(base), "line5\n", "five\n"), "line75\n", "seventy-five\n");
  // Seven lines in front shift all three hunks alike: the changes at 5, 40 and 75 belong at 12, 47
  // and 82.
  const std::string moved = lines(300, 306) + base;
  std::vector<Row> rows = {
      {"moved down", base, one, down, "", 0, forty(down), true},
      {"moved up", base, one, up, "", 0, forty(up), true},
      {"two places, nearer above", two_old, two_new, two_target, "", 0, repl(two_target, "old\n", "new\n"), true},
      {"stale first context line", base, one, stale_first, "", 0, forty(stale_first), true},
      {"stale last context line", base, one, stale_last, "", 0, forty(stale_last), true},
      {"stale first line, -F0", base, one, stale_first, "-F0", 1, stale_first, false},
      {"stale last line, -F0", base, one, stale_last, "-F0", 1, stale_last, false},
      {"two stale leading, one trailing", base, one, stale_2_1, "", 1, stale_2_1, false},
      {"three hunks, lines moved", base, three, moved, "", 0,
       repl(repl(forty(moved), "\nline5\n", "\nfive\n"), "line75\n", "seventy-five\n"), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Starting from empty directories keeps a w/o.rej of an earlier row from being taken for a
    // reject of this one.
    sh("rm -rf w s && mkdir w s");
    put("w/o", row.old_text);
    put("w/n", row.new_text);
    sh("cd w && diff -u o n > ../d");
    // The target replaces w/o only after the diff was taken. The diff header therefore names o,
    // while the content under that name is the shifted or stale text.
    put("w/o", row.target);
    auto r = sh("cd w && " + mp() + " -p0 " + row.opts + " < ../d");
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    EXPECT_EQ(get("w/o"), row.want);
    EXPECT_EQ(there("w/o.rej"), row.status == 1);
    if (row.compare_with_system && testkit::have_tool("patch")) {
      put("s/o", row.target);
      sh("cd s && patch -s -p0 < ../d >/dev/null 2>&1");
      EXPECT_EQ(get("w/o"), get("s/o"));
    }
  }
}

// A multi-file git diff applies with -p1 to a checkout of the old commit.
TEST_F(Patch, GitDiffOfSeveralFiles) {
  MORVEK_NEED_PEER("git");
  // The contents are chosen to look like headers inside hunks: removing "-- a comment" yields a
  // line "--- a comment", and adding "++ added" yields "+++ added". Only the line counts in the
  // hunk header tell these from a new file section. The diff goes one level up so that "git add
  // -A" does not pick it up.
  auto r = sh(
      "git init -q . && git config user.email t@e && git config user.name t && "
      "mkdir -p src && printf 'select 1;\\n-- a comment\\nselect 2;\\n' > src/q.sql && " +
      std::string("printf '%s' '") + lines(1, 30) + "' > keep.txt && printf 'gone\\n' > old.txt && "
      "git add -A && git commit -qm one && git tag OLD && "
      "printf 'select 1;\\nselect 2;\\n' > src/q.sql && "
      "sed -i 's/^line7$/seven/; s/^line25$/+ twenty-five/' keep.txt && sed -i '12a\\\n++ added' keep.txt && "
      "git rm -q old.txt && mkdir -p new/dir && printf 'fresh\\nfile\\n' > new/dir/n.txt && "
      "git add -A && git commit -qm two && git tag NEW && git diff OLD NEW > ../p.diff && git checkout -q OLD");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string diff = testkit::read_file(dir.path() + "/../p.diff");
  // Guards the test itself: without these two lines in the diff, the header lookalikes would no
  // longer be exercised.
  ASSERT_NE(diff.find("\n--- a comment"), std::string::npos) << diff;
  ASSERT_NE(diff.find("\n+++ added"), std::string::npos) << diff;
  r = sh(mp() + " -p1 < ../p.diff");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Comparing the staged tree with NEW covers edits, the deleted old.txt and the created
  // new/dir/n.txt in one step, and also any stray file.
  r = sh("git add -A && git diff --cached --exit-code NEW");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The diff lies outside the test's own directory, so it is removed by hand.
  sh("rm -f ../p.diff");
}

TEST_F(Patch, StaleHunkRejectsAndDryRun) {
  MORVEK_NEED_PEER("diff");
  put("x", lines(1, 60));
  put("n", "first\n" + lines(2, 29) + "middle\n" + lines(31, 59) + "last\n");
  put("o", lines(1, 60));
  // Rewrites both header lines to name x, so the diff made from o and n applies to x.
  sh("diff -u o n | sed '1,2s/ [on]\\t.*//; 1s/.*/--- x/; 2s/.*/+++ x/' > d");
  put("x", lines(1, 28) + "edited\n" + lines(30, 30) + "edited\n" + lines(32, 60));
  const std::string before = sh("sha256sum x").out;
  auto r = sh(mp() + " --dry-run -p0 < d");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("hunk(s) rejected -> x.rej"), std::string::npos) << r.out;
  EXPECT_EQ(sh("sha256sum x").out, before);
  EXPECT_FALSE(there("x.rej"));
  r = sh(mp() + " -p0 < d");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(there("x.rej"));
  EXPECT_NE(r.out.find("2/3 hunk(s) applied to x"), std::string::npos) << r.out;
  const std::string x = get("x");
  EXPECT_EQ(x.substr(0, 6), "first\n");
  EXPECT_NE(x.find("last\n"), std::string::npos);
  EXPECT_NE(get("x.rej").find("+middle"), std::string::npos);
}

TEST_F(Patch, BackupsModesAndFailedWrites) {
  MORVEK_NEED_PEER("diff");
  put("o", lines(1, 5));
  put("n", lines(1, 2) + "three\n" + lines(4, 5));
  // The commands are joined with ";" because diff returns 1 for differing files, and "&&" would
  // skip the second one.
  sh("diff o n > d; diff n o > back");
  put("x", lines(1, 5));
  chmod(dir.file("x").c_str(), 0755);
  EXPECT_EQ(sh(mp() + " -b -V numbered x d").status, 0);
  // The second run undoes the first, so the two numbered backups differ: the first holds the
  // original text and the second the patched text.
  EXPECT_EQ(sh(mp() + " -b -V numbered x back").status, 0);
  EXPECT_EQ(get("x.~1~"), lines(1, 5));
  EXPECT_EQ(get("x.~2~"), get("n"));
  struct stat st;
  ASSERT_EQ(stat(dir.file("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A write cut short by the size limit: the target stays whole, no temporary.
  std::string big;
  for (int i = 0; i < 3000; i++) big += "a fairly long line number " + std::to_string(i) + "\n";
  put("big", big);
  put("bign", big + "tail\n");
  sh("diff -u big bign > dbig");
  // Ignoring XFSZ turns the exceeded limit into a failed write instead of a killed process. The
  // subshell confines the limit to this run; dbig was already written in full before it.
  auto r = sh("(trap '' XFSZ; ulimit -f 1; " + mp() + " big dbig)");
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("morvek patch: cannot write big:"), std::string::npos) << r.err;
  EXPECT_EQ(get("big"), big);
  // The count is compared as text because grep exits with 1 when it counts zero. "ls -a" also
  // shows a temporary whose name begins with a dot.
  EXPECT_EQ(sh("ls -a | grep -c morvek-tmp").out, "0\n");
}

// Names from the patch may not leave the run's directory.
TEST_F(Patch, UnsafeNamesAreRefused) {
  testkit::TempDir outside;
  sh("mkdir -p tree/sub && printf 'in\\n' > tree/ok.txt && ln -s " + shell_quote(outside.path()) +
     " tree/out && printf 'in\\n' > tree/real && ln -s real tree/link");
  testkit::write_file(outside.file("x"), "in\n");
  // An absolute path, a leading "..", a ".." further in, a path through a linked directory, and a
  // name that is itself a link, even though its target lies inside the tree.
  const char *names[] = {"/tmp/morvek-patch-test-x", "../x", "a/../../x", "out/x", "link"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string p = "--- " + std::string(name) + "\n+++ " + name + "\n@@ -1 +1 @@\n-in\n+OUT\n";
    // A harmless second section shows that a refusal skips only its own file: ok.txt must still be
    // patched, although the status is 2.
    p += "--- ok.txt\n+++ ok.txt\n@@ -1 +1 @@\n-in\n+patched\n";
    put("p.diff", p);
    put("tree/ok.txt", "in\n");
    auto r = sh(mp() + " -p0 -d tree -i ../p.diff");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("morvek patch: refusing unsafe file name " + std::string(name) + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(get("tree/ok.txt"), "patched\n");
  }
  // These files hold "in", the very text the hunk removes, so the hunk would have applied had the
  // name been followed. Being unchanged thus points to the refusal and not to a mismatch.
  EXPECT_EQ(testkit::read_file(outside.file("x")), "in\n");
  EXPECT_EQ(get("tree/real"), "in\n");
  EXPECT_FALSE(there("x"));
  EXPECT_NE(access("/tmp/morvek-patch-test-x", F_OK), 0);
}

// How scripts call patch: a target operand before or instead of the patch
// file, names quoted as C strings, and a patch made one level up in a tree
// applied without -p. Each row runs here and with the system patch; the
// files left behind must be the same.
TEST_F(Patch, ScriptIdioms) {
  // The header names other.c, so the rows with a target operand show that the operand decides
  // which file changes.
  const std::string other = "--- a/other.c\n+++ b/other.c\n@@ -1,2 +1,2 @@\n keep\n-in\n+out\n";
  struct Row {
    const char *what;
    std::vector<std::pair<std::string, std::string>> before;  // files made first
    std::string patch;
    const char *args;  // after "patch"; the patch is the file fix.diff
    int status;
    std::vector<std::pair<std::string, std::string>> after;  // files expected afterwards
    bool system_too = true;  // the system patch takes the last component first, always
  } const rows[] = {
      {"FILE, patch on standard input", {{"target.c", "keep\nin\n"}}, other, "target.c < fix.diff", 0,
       {{"target.c", "keep\nout\n"}}},
      {"FILE and the patch file", {{"target.c", "keep\nin\n"}, {"other.c", "keep\nin\n"}}, other,
       "target.c fix.diff", 0, {{"target.c", "keep\nout\n"}, {"other.c", "keep\nin\n"}}},
      {"-i and FILE", {{"target.c", "keep\nin\n"}}, other, "-i fix.diff target.c", 0,
       {{"target.c", "keep\nout\n"}}},
      {"FILE with -p0", {{"target.c", "keep\nin\n"}}, other, "-p0 target.c < fix.diff", 0,
       {{"target.c", "keep\nout\n"}}},
      {"a quoted name created", {}, "--- /dev/null\n+++ \"b/fruit ba\\164\"\n@@ -0,0 +1 @@\n+new\n", "< fix.diff", 0,
       {{"fruit bat", "new\n"}}},
      {"a quoted name with escapes", {{"a \"q\"\tb", "in\n"}},
       "--- \"a/a \\\"q\\\"\\tb\"\n+++ \"b/a \\\"q\\\"\\tb\"\n@@ -1 +1 @@\n-in\n+out\n", "-p1 < fix.diff", 0,
       {{"a \"q\"\tb", "out\n"}}},
      {"a quoted name with a date", {{"sp ace", "in\n"}},
       "--- \"sp ace\"\t2024-01-01 00:00:00\n+++ \"sp ace\"\t2024-01-02 00:00:00\n@@ -1 +1 @@\n-in\n+out\n",
       "-p0 < fix.diff", 0, {{"sp ace", "out\n"}}},
      {"a nested name without -p", {{"input", "in\n"}},
       "--- a/x/input\n+++ b/x/input\n@@ -1 +1 @@\n-in\n+out\n", "< fix.diff", 0, {{"input", "out\n"}}},
      {"a nested name that exists stays first", {{"input", "in\n"}, {"x/input", "in\n"}},
       "--- a/x/input\n+++ b/x/input\n@@ -1 +1 @@\n-in\n+out\n", "< fix.diff", 0,
       {{"input", "in\n"}, {"x/input", "out\n"}}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    for (const char *tool : {"morvek", "system"}) {
      const bool ours = std::string(tool) == "morvek";
      if (!ours && !row.system_too) continue;
      if (!ours && !testkit::have_tool("patch")) {
        // A missing system patch is a failure in CI, where the comparison must not silently drop
        // out; elsewhere only that half is skipped.
        if (testkit::in_ci()) ADD_FAILURE() << "needs patch";
        continue;
      }
      SCOPED_TRACE(tool);
      sh("rm -rf t && mkdir t");
      for (const auto &[name, text] : row.before) {
        sh("mkdir -p \"$(dirname " + shell_quote("t/" + name) + ")\"");
        put("t/" + name, text);
      }
      put("t/fix.diff", row.patch);
      auto r = sh("cd t && " + (ours ? mp() : std::string("patch")) + " " + row.args);
      EXPECT_EQ(r.status, row.status) << r.out << r.err;
      for (const auto &[name, text] : row.after) EXPECT_EQ(get("t/" + name), text) << name;
      // Nothing else appears: no file named with the quotes, no strays.
      EXPECT_EQ(sh("cd t && find . -type f ! -name fix.diff | wc -l").out, std::to_string(row.after.size()) + "\n");
    }
  }
  // Several sections and a target FILE: refused before anything is patched.
  sh("rm -rf t && mkdir t");
  put("t/a", "1\n");
  put("t/fix.diff", "--- a\n+++ a\n@@ -1 +1 @@\n-1\n+2\n--- b\n+++ b\n@@ -1 +1 @@\n-1\n+2\n");
  // Section a would apply without trouble, so t/a still holding "1" shows that the sections are
  // counted before the first one is written.
  for (const char *args : {"a < fix.diff", "a fix.diff"}) {
    auto r = sh("cd t && " + mp() + " " + args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err, "morvek patch: a target FILE cannot be used with multiple files\n") << args;
    EXPECT_EQ(get("t/a"), "1\n");
  }
  sh("rm -rf t");
}

TEST_F(Patch, CommandLine) {
  struct {
    const char *args;
    int status;
    const char *err;
  } const rows[] = {
      {"-p2147483648", 2, "morvek patch: invalid strip count '2147483648'\n"},
      {"-p-2", 2, "morvek patch: invalid strip count '-2'\n"},
      {"-F-1", 2, "morvek patch: invalid fuzz factor '-1'\n"},
      {"-p", 2, "morvek patch: -p requires an argument\n"},
      {"--fuzz", 2, "morvek patch: --fuzz requires an argument\n"},
      {"-Q", 2, "morvek patch: unrecognized option '-Q'\n"},
      {"--bogus", 2, "morvek patch: unrecognized option '--bogus'\n"},
  };
  for (const auto &row : rows) {
    // With empty standard input, a run that wrongly accepts its options ends at once instead of
    // waiting for a patch.
    auto r = sh(mp() + " " + row.args + " </dev/null");
    EXPECT_EQ(r.status, row.status) << row.args;
    EXPECT_EQ(r.err, row.err) << row.args;
  }
  // Two file sections and -o: refused before anything is patched.
  put("a", "1\n");
  put("b", "1\n");
  put("two", "--- a\n+++ a\n@@ -1 +1 @@\n-1\n+2\n--- b\n+++ b\n@@ -1 +1 @@\n-1\n+2\n");
  auto r = sh(mp() + " -p0 -o out -i two");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek patch: -o cannot be used with multiple files\n");
  EXPECT_EQ(get("a"), "1\n");
  // -i names the patch file; an empty patch is fine.
  r = sh(mp() + " -p0 -i two");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("a") + get("b"), "2\n2\n");
  put("empty", "");
  r = sh(mp() + " < empty");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "morvek patch: empty patch\n");
  // A deletion patch removes the file, keeping a backup with -b.
  put("gone", "bye\n");
  put("del", "--- gone\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n");
  r = sh(mp() + " -b -p0 -i del");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(there("gone"));
  EXPECT_EQ(get("gone.orig"), "bye\n");
}

}  // namespace
