// The diff applet through the built program, with the system diff, patch and
// ed as peers: round trips of every output format, byte-identical output
// where the formats agree, exit statuses, directory walks, option errors.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testkit.h"

using testkit::run_shell;
using testkit::shell_quote;

namespace {

std::string bin() { return shell_quote(testkit::morvek_bin()) + " diff"; }

// Both ends are included: lines(1, 3) gives line1 to line3. A range with from above to gives an
// empty string.
std::string lines(int from, int to, const std::string &prefix = "line") {
  std::string s;
  for (int i = from; i <= to; i++) s += prefix + std::to_string(i) + "\n";
  return s;
}

// Fixture pairs: changes 1 to 8 lines apart, empty sides, missing newlines.
struct FixturePair {
  // a is the old side and b the new one; name only marks the pair in failure messages.
  std::string name, a, b;
};

std::vector<FixturePair> fixture_pairs() {
  std::vector<FixturePair> v;
  const std::string base = lines(1, 40);
  // The gap runs across the point where hunks join. With three lines of context, two changes share
  // a hunk while at most six unchanged lines lie between them, so gaps 1 to 6 give one hunk for
  // the two replacements and 7 and 8 give two; with -U1 the change comes after gap 2.
  for (int gap = 1; gap <= 8; gap++) {
    // Two replacements `gap` lines apart, plus an insertion and a deletion.
    std::string b;
    for (int i = 1; i <= 40; i++) {
      if (i == 10 || i == 10 + gap + 1) b += "changed" + std::to_string(i) + "\n";
      else if (i == 30) continue;
      else b += "line" + std::to_string(i) + "\n";
      if (i == 20 + gap) b += "added" + std::to_string(i) + "\n";
    }
    v.push_back({"gap" + std::to_string(gap), base, b});
  }
  v.push_back({"empty_old", "", lines(1, 5)});
  v.push_back({"empty_new", lines(1, 5), ""});
  v.push_back({"start_and_end", base, "first\n" + lines(2, 39) + "last\n"});
  v.push_back({"no_newline_old", lines(1, 9) + "line10", lines(1, 9) + "line10\n"});
  v.push_back({"no_newline_new", lines(1, 10), lines(1, 4) + "X\n" + lines(6, 9) + "line10"});
  v.push_back({"no_newline_both", lines(1, 6) + "a", lines(1, 6) + "b"});
  v.push_back({"crlf_lines", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\n"});
  // Repeated lines can be aligned in more than one way. That suits the round trip, which asks only
  // that the result be right and not that the text match another tool's.
  v.push_back({"repeated_lines", "x\nx\ny\nx\nz\nx\n", "x\ny\ny\nx\nx\nz\n"});
  return v;
}

// Holds one pair on disk as a and b in its own folder. dir has to be declared before the two
// paths, because members are initialised in declaration order and both paths are made from it.
struct Tmp {
  testkit::TempDir dir;
  std::string a, b;
  Tmp(const std::string &ta, const std::string &tb) : a(dir.file("a")), b(dir.file("b")) {
    testkit::write_file(a, ta);
    testkit::write_file(b, tb);
  }
  // Running inside the folder makes headers and messages show the plain names a and b, which the
  // expected texts rely on.
  std::string in_dir(const std::string &cmd) const { return "cd " + shell_quote(dir.path()) + " && " + cmd; }
};

// An empty file counts as complete, since it has no last line that could lack a newline.
bool ends_in_newline(const std::string &s) { return s.empty() || s.back() == '\n'; }
// A line holding a single dot ends text input in ed, so a script cannot carry such a line as plain
// text. A final dot without a newline is not found here; the caller has already ruled out files of
// that kind.
bool has_dot_line(const std::string &s) { return s == ".\n" || s.rfind(".\n", 0) == 0 || s.find("\n.\n") != std::string::npos; }

}  // namespace

TEST(DiffApplet, RoundTripsThroughPatchAndEd) {
  MORVEK_NEED_PEER("patch");
  for (const FixturePair &fp : fixture_pairs()) {
    Tmp t(fp.a, fp.b);
    // Both unified forms are tried on each pair. The context form is left out when a side is
    // empty, and the default form when a file lacks its final newline.
    struct Way {
      const char *opt;
      bool wanted;
    } ways[] = {
        {"-u", true},
        {"-U1", true},
        {"-c", !fp.a.empty() && !fp.b.empty()},
        {"", ends_in_newline(fp.a) && ends_in_newline(fp.b)},
    };
    for (const Way &w : ways) {
      if (!w.wanted) continue;
      // diff's status is saved in st at once, before patch and cmp set the status of the whole
      // line. -F0 forbids fuzz, so wrong context lines make patch fail instead of being passed
      // over, and -o leaves a unchanged for the next format.
      auto r = run_shell(t.in_dir(bin() + " " + w.opt + " a b > d; echo $? > st; patch -s -F0 -o out a d && cmp out b"));
      EXPECT_EQ(r.status, 0) << fp.name << " " << w.opt << "\n" << testkit::read_file(t.dir.file("d")) << r.err;
      // No fixture pair is equal, so diff has to report 1 for each of them.
      EXPECT_EQ(testkit::read_file(t.dir.file("st")), "1\n") << fp.name << " " << w.opt;
    }
    // Only the new side is searched for dot lines, because the script inserts text from that side
    // alone.
    if (testkit::have_tool("ed") && ends_in_newline(fp.a) && ends_in_newline(fp.b) && !has_dot_line(fp.b)) {
      // The -e output holds just the edits, so the commands to write and quit are added after it.
      // ed changes out, a copy, and a remains as it was.
      auto r = run_shell(t.in_dir("cp a out && { " + bin() + " -e a b; echo w; echo q; } > e; ed -s out < e && cmp out b"));
      EXPECT_EQ(r.status, 0) << fp.name << "\n" << testkit::read_file(t.dir.file("e")) << r.err;
    }
  }
}

// Distinct lines give one minimal alignment; every hunk side has two lines
// or more and both files end in a newline, so the texts must match.
TEST(DiffApplet, ByteIdenticalToSystemDiffWhereFormatsAgree) {
  MORVEK_NEED_PEER("diff");
  std::vector<FixturePair> pairs;
  for (int gap = 1; gap <= 8; gap++) {
    std::string b;
    for (int i = 1; i <= 60; i++) {
      if (i == 12 || i == 12 + gap + 1 || i == 45) b += "new" + std::to_string(i) + "\n";
      else if (i == 30 || i == 31) continue;
      else b += "line" + std::to_string(i) + "\n";
      if (i == 50) b += "ins50a\nins50b\n";
    }
    pairs.push_back({"gap" + std::to_string(gap), lines(1, 60), b});
  }
  pairs.push_back({"crlf", "a\r\nb\r\nc\r\nd\r\ne\r\n", "a\r\nb\r\nC\r\nd\r\ne\r\n"});
  pairs.push_back({"tabs", "x\ty\n1\n2\n3\n4\n", "x\ty\n1\n2\n3\n5\n"});
  testkit::AppletLinks links;
  for (const FixturePair &fp : pairs) {
    Tmp t(fp.a, fp.b);
    const char *opts[] = {"-u", "-U2", "-c", "-C1", "-U5", "--unified=4", "-t -u"};
    for (const char *o : opts) {
      // The labels take the place of names and time stamps in the headers, so the comparison does
      // not hang on how times are printed.
      const std::string args = std::string(o) + " --label A --label B a b";
      // The C locale keeps the system tool's own wording untranslated.
      auto peer = run_shell(t.in_dir("LC_ALL=C diff " + args));
      // Also through a link named morvek-diff and one named diff on PATH.
      for (int form = 0; form < testkit::kAppletForms; form++) {
        // The whole output is compared byte for byte, headers included, and the form's name in the
        // failure text tells which way of calling broke.
        auto mine = run_shell(t.in_dir(links.command(form, "diff") + " " + args));
        EXPECT_EQ(mine.out, peer.out) << fp.name << " " << o << " (" << testkit::applet_form_name(form) << ")";
        EXPECT_EQ(mine.status, peer.status) << fp.name << " " << o << " (" << testkit::applet_form_name(form) << ")";
      }
    }
    auto mine = run_shell(t.in_dir(bin() + " --line-format='%L' a b"));
    auto peer = run_shell(t.in_dir("diff --line-format='%L' a b"));
    EXPECT_EQ(mine.out, peer.out) << fp.name;
    EXPECT_EQ(mine.status, peer.status) << fp.name;
  }
  // RCS output with single-line replacements.
  Tmp t(lines(1, 20), "line1\nX\n" + lines(3, 9) + "Y\n" + lines(11, 19) + "Z\n");
  auto mine = run_shell(t.in_dir(bin() + " -n a b"));
  auto peer = run_shell(t.in_dir("diff -n a b"));
  EXPECT_EQ(mine.out, peer.out);
  EXPECT_EQ(mine.status, 1);
}

TEST(DiffApplet, GoldenOutputsOfOurOwnForms) {
  struct Case {
    const char *a, *b, *opts, *out;
  } cases[] = {
      // A one-line side is its start alone; an empty side starts at 0.
      {"a\n", "b\n", "-u --label A --label B", "--- A\n+++ B\n@@ -1 +1 @@\n-a\n+b\n"},
      {"", "x\n", "-u --label A --label B", "--- A\n+++ B\n@@ -0,0 +1 @@\n+x\n"},
      {"a\nb\n", "a\nb\nc\n", "", "2a3\n> c\n"},
      {"a\nb\n", "a\n", "", "2d1\n< b\n"},
      {"a\nb\n", "a\nc\n", "-e", "2c\nc\n.\n"},
      {"1\n2\n3\n4\n", "1\n2\nA\nB\n", "-n", "d3 2\na3 2\nA\nB\n"},
      {"a\nb\n", "a\nc\n", "-D X", "a\n#ifndef X\nb\n#else /* X */\nc\n#endif /* X */\n"},
      // A given line format is copied as written: no newline is added.
      {"a\nb\n", "a\nc\n", "--old-line-format='-%l' --new-line-format='+%l' --unchanged-line-format=''",
       "-b+c"},
      // Leading context printed from the old side with its CR kept.
      {"a\r\nb\r\n", "a\r\nc\r\n", "-u --label A --label B", "--- A\n+++ B\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
  };
  for (const Case &c : cases) {
    Tmp t(c.a, c.b);
    auto r = run_shell(t.in_dir(bin() + " " + c.opts + " a b"));
    EXPECT_EQ(r.out, c.out) << c.opts;
    // Both sides differ in each case, so the status is 1 whichever format was asked for.
    EXPECT_EQ(r.status, 1) << c.opts << r.err;
  }
}

// -D and the line formats print a merged file: for equal inputs (also equal
// under -w) that is the old file, not nothing.
TEST(DiffApplet, MergedOutputOfEqualFiles) {
  struct Case {
    const char *a, *b, *opts, *out;
  } cases[] = {
      {"a\nb\n", "a\nb\n", "-D X", "a\nb\n"},
      {"a\nb", "a\nb", "-D X", "a\nb\n\\ No newline at end of file\n"},
      {"a\nb\n", "a\nb\n", "--line-format='%L'", "a\nb\n"},
      {"a\nb\n", "a\nb\n", "--unchanged-line-format='=%l'", "=a=b"},
      {"a\nb", "a\nb", "--unchanged-line-format='=%L'", "=a\n=b"},
      {"a b\n", "a  b\n", "-w -D X", "a b\n"},
      {"a\nb\n", "a\nb\n", "-q -D X", ""},
      {"a\nb\n", "a\nb\n", "-u", ""},
  };
  for (const Case &c : cases) {
    Tmp t(c.a, c.b);
    auto r = run_shell(t.in_dir(bin() + " " + c.opts + " a b"));
    EXPECT_EQ(r.out, c.out) << c.opts;
    // A non-empty output is no sign of a difference here: the merged text is printed and the
    // status still has to be 0. -q goes the other way and silences even -D.
    EXPECT_EQ(r.status, 0) << c.opts << r.err;
  }
}

TEST(DiffApplet, LabelsAndTimeStamps) {
  Tmp t("a\n", "b\n");
  // A single label names the old side; the new header falls back to the file name, a tab and a
  // time. The check stops at the tab because the time changes from run to run.
  auto once = run_shell(t.in_dir(bin() + " -u --label OLD a b"));
  EXPECT_EQ(once.out.rfind("--- OLD\n+++ b\t", 0), 0u) << once.out;
  auto none = run_shell(t.in_dir(bin() + " -c a b"));
  EXPECT_EQ(none.out.rfind("*** a\t", 0), 0u) << none.out;
  EXPECT_NE(none.out.find("\n--- b\t"), std::string::npos);
  auto three = run_shell(t.in_dir(bin() + " --label 1 --label 2 --label 3 a b"));
  EXPECT_EQ(three.status, 2);
  EXPECT_EQ(three.err, "morvek diff: extra --label option\n");
}

TEST(DiffApplet, BinaryFiles) {
  // The lengths are given because a string built from a bare literal would end at the NUL byte.
  Tmp t(std::string("a\0b\n", 4), std::string("a\0c\n", 4));
  for (const char *o : {"", "-q", "-u"}) {
    auto r = run_shell(t.in_dir(bin() + " " + o + " a b"));
    EXPECT_EQ(r.out, "Binary files a and b differ\n") << o;
    EXPECT_EQ(r.status, 1) << o;
  }
  // With -a the NUL bytes are compared as text, past the NUL too.
  auto text = run_shell(t.in_dir(bin() + " -a a b"));
  EXPECT_EQ(text.status, 1);
  // The 20 bytes are 4 for "1c1" with its newline, 6 for each changed line with its marker and
  // NUL, and 4 for the separator line.
  EXPECT_EQ(text.out, std::string("1c1\n< a\0b\n---\n> a\0c\n", 20));
  Tmp same(std::string("x\0y", 3), std::string("x\0y", 3));
  // Binary files with equal bytes are no difference and need no -a.
  EXPECT_EQ(run_shell(same.in_dir(bin() + " a b")).status, 0);
  Tmp tail(std::string("a\nb\0", 4), std::string("a\nc\0", 4));
  EXPECT_EQ(run_shell(tail.in_dir(bin() + " -a a b")).out, std::string("2c2\n< b\0\n---\n> c\0\n", 18));
}

// No expected values are stored: the system diff's status is the measure, so a pair can be added
// without working out its result. Some pairs need both options at once; "A b" and "a  B" are equal
// only under -i and -w together.
TEST(DiffApplet, ExitStatusesAgainstSystemDiff) {
  MORVEK_NEED_PEER("diff");
  struct Case {
    const char *a, *b;
  } pairs[] = {
      {"a\n", "a\n"},         {"a\n", "A\n"},        {"a b\n", "a  b\n"}, {"ab\n", "a b\n"},
      {"a\n", "a \n"},        {"a\tb\n", "a b\n"},   {"x\n", "x"},        {"A b\n", "a  B\n"},
      {"", ""},               {"", "\n"},            {"a\n\n", "a\n"},    {"Foo Bar\n", "foo\tbar\n"},
  };
  for (const Case &c : pairs) {
    Tmp t(c.a, c.b);
    for (const char *o : {"", "-i", "-w", "-i -w"}) {
      auto mine = run_shell(t.in_dir(bin() + " " + o + " a b"));
      auto peer = run_shell(t.in_dir("diff " + std::string(o) + " a b"));
      EXPECT_EQ(mine.status, peer.status)
          << o << " " << shell_quote(c.a) << " " << shell_quote(c.b) << mine.err;
    }
  }
}

// Under -b a run of blanks equals one blank, but a blank does not equal none, so "ab" and "a b"
// still differ. Under -E a tab reaches to column 8, which makes it equal to eight spaces. -I drops
// a change only when all of its lines match: with b also turned into c, the hunk counts again and
// the status is 1.
TEST(DiffApplet, WhiteSpaceBlankAndRegexOptionsFollowTheirRules) {
  struct Case {
    const char *a, *b, *opts;
    int status;
  } cases[] = {
      {" a\n", "a\n", "-b", 0},  // leading blanks are dropped under -b
      {"a  b\n", "a b\n", "-b", 0},
      {"ab\n", "a b\n", "-b", 1},
      {"a \n", "a\n", "-Z", 0},
      {"\tx\n", "        x\n", "-E", 0},
      {"x\n", "x\n\n \n", "-B", 0},  // only blank lines added
      {"x\n", "x\n\ny\n", "-B", 1},
      {"a\n#1\nb\n", "a\n#2\nb\n", "-I '^#'", 0},
      {"a\n#1\nb\n", "a\n#2\nc\n", "-I '^#'", 1},
      // Only the last -I counts.
      {"a\n#1\n", "a\n#2\n", "-I '^#' -I '^;'", 1},
      {"a\n#1\n", "a\n#2\n", "-I '^;' --ignore-matching-lines='^#'", 0},
      // The expression is extended syntax: alternation and "+" are operators.
      {"a\n#1\n;x\n", "a\n#2\n;y\n", "-I '^(#|;)'", 0},
      {"a\nxx1\n", "a\nxx2\n", "-I '^x+[0-9]$'", 0},
      {"a\n(1\n", "a\n(2\n", "-I '^\\('", 0},
      // Line endings count; --strip-trailing-cr folds them.
      {"a\r\nb\r\n", "a\nb\n", "", 1},
      {"a\r\nb\r\n", "a\nb\n", "--strip-trailing-cr", 0},
      {"a\rb\n", "a\nb\n", "", 1},
  };
  for (const Case &c : cases) {
    Tmp t(c.a, c.b);
    auto r = run_shell(t.in_dir(bin() + " " + c.opts + " a b"));
    EXPECT_EQ(r.status, c.status) << c.opts << " " << shell_quote(c.a) << " " << shell_quote(c.b) << r.out << r.err;
  }
  Tmp crlf("a\r\nb\r\n", "a\nb\n");
  auto r = run_shell(crlf.in_dir(bin() + " a b"));
  // The CR is part of the line, so both lines count as changed and the old ones are printed with
  // it.
  EXPECT_EQ(r.out, "1,2c1,2\n< a\r\n< b\r\n---\n> a\n> b\n");
}

TEST(DiffApplet, IdenticalFilesAndReportIdentical) {
  Tmp t("same\n", "same\n");
  auto r = run_shell(t.in_dir(bin() + " a b"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run_shell(t.in_dir(bin() + " -s a b"));
  EXPECT_EQ(r.out, "Files a and b are identical.\n");
  Tmp ws("a b\n", "a  b\n");
  r = run_shell(ws.in_dir(bin() + " -s -w a b"));
  // "Identical" means equal under the options given: the same two files are identical with -w and
  // differ without it.
  EXPECT_EQ(r.out, "Files a and b are identical.\n");
  EXPECT_EQ(r.status, 0);
  r = run_shell(ws.in_dir(bin() + " -q a b"));
  EXPECT_EQ(r.out, "Files a and b differ\n");
  EXPECT_EQ(r.status, 1);
}

TEST(DiffApplet, StandardInputAndMissingFiles) {
  Tmp t("a\nb\n", "a\nc\n");
  // The second argument is what diff reads as standard input, which the header names /dev/stdin.
  auto r = run_shell(t.in_dir(bin() + " -u - b"), "a\nb\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("--- /dev/stdin\n+++ b\t", 0), 0u) << r.out;
  r = run_shell(t.in_dir(bin() + " a -"), "a\nb\n");
  EXPECT_EQ(r.status, 0);
  // Both operands name the one input: no differences.
  r = run_shell(t.in_dir(bin() + " - -"), "x\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run_shell(t.in_dir(bin() + " - nope"), "x\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek diff: nope: No such file or directory\n");
  // With -N the absent file counts as empty instead of being an error, so the one input line
  // appears as deleted: "1d0".
  r = run_shell(t.in_dir(bin() + " -N - nope"), "x\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1d0\n< x\n");
  r = run_shell(t.in_dir(bin() + " - ."), "x\n");
  EXPECT_EQ(r.err, "morvek diff: .: Is a directory\n");
  EXPECT_EQ(r.status, 2);

  r = run_shell(t.in_dir(bin() + " a nope"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek diff: nope: No such file or directory\n");
  r = run_shell(t.in_dir(bin() + " nope1 nope2"));
  // The message is compared whole, so with both files missing just the first may be named.
  EXPECT_EQ(r.err, "morvek diff: nope1: No such file or directory\n");
  r = run_shell(t.in_dir(bin() + " -N a nope"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "1,2d0\n< a\n< b\n");
  // The side -N makes absent carries the epoch, as patch tools expect.
  r = run_shell(t.in_dir("TZ=UTC0 " + bin() + " -N -u nope b"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("--- nope\t1970-01-01 00:00:00 +0000\n+++ b\t", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("@@ -0,0 +1,2 @@\n+a\n+c\n"), std::string::npos) << r.out;
  // The folder d stays for the commands that follow, which use it as an operand.
  r = run_shell(t.in_dir("mkdir d && " + bin() + " a d"));
  EXPECT_EQ(r.err, "morvek diff: d: Is a directory\n");
  EXPECT_EQ(r.status, 2);
  r = run_shell(t.in_dir(bin() + " d d"));
  EXPECT_EQ(r.err, "morvek diff: d: Is a directory (use -r to compare)\n");
  EXPECT_EQ(r.status, 2);
  // -N stands in for an absent file only; a folder against nothing is still refused without -r.
  r = run_shell(t.in_dir(bin() + " -N d nope"));
  EXPECT_EQ(r.err, "morvek diff: d: Is a directory\n");
  // cat tests whether the mode binds this user at all. Where it succeeds, as for root, diff is not
  // run and r says nothing about it. This step has to stay last, as it leaves a unreadable for
  // later commands in the folder.
  r = run_shell(t.in_dir("chmod 000 a && cat a >/dev/null 2>&1 || " + bin() + " a b"));
  if (getuid() != 0) {
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "morvek diff: a: Permission denied\n");
  }
}

TEST(DiffApplet, UsageErrors) {
  Tmp t("a\n", "b\n");
  // A separate word after --unified is taken as its count, so in "--unified a b" the file name a
  // is the bad value. --ifdef does not take a following word that looks like an option, and after
  // "--" such a word is an operand.
  struct Case {
    const char *args, *err;
  } cases[] = {
      {"", "morvek diff: need two file operands (got 0)\n"},
      {"a", "morvek diff: need two file operands (got 1)\n"},
      {"a b c", "morvek diff: extra operand 'c'\n"},
      {"-- a b -c", "morvek diff: extra operand '-c'\n"},
      {"--unified a b", "morvek diff: invalid --unified value 'a'\n"},
      {"-U2u a b", "morvek diff: invalid -U value '2u'\n"},
      {"-C x a b", "morvek diff: invalid -C value 'x'\n"},
      {"a b -U", "morvek diff: -U requires an argument\n"},
      {"a b -D", "morvek diff: -D requires an argument\n"},
      {"a b -I", "morvek diff: -I requires an argument\n"},
      {"a b -x", "morvek diff: -x requires an argument\n"},
      {"-y a b", "morvek diff: option '-y' not supported yet (see `morvek diff --help`)\n"},
      {"-h a b", "morvek diff: option '-h' not supported yet (see `morvek diff --help`)\n"},
      {"-k a b", "morvek diff: unrecognized option '-k'\n"},
      {"--side-by-side a b", "morvek diff: option '--side-by-side' not supported yet (see `morvek diff --help`)\n"},
      {"--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa a b",
       "morvek diff: unrecognized option '--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'\n"},
      {"a b --ifdef", "morvek diff: --ifdef needs an argument\n"},
      {"a b --ifdef -u", "morvek diff: --ifdef needs an argument\n"},
      {"a b --line-format", "morvek diff: --line-format needs an argument\n"},
      {"a b --label", "morvek diff: --label needs an argument\n"},
      {"a b --ignore-matching-lines", "morvek diff: --ignore-matching-lines needs an argument\n"},
      {"--tabsize=0 a b", "morvek diff: invalid --tabsize value '0'\n"},
      {"a b --tabsize", "morvek diff: --tabsize needs an argument\n"},
      {"-X nofile a b", "morvek diff: cannot open 'nofile': No such file or directory\n"},
  };
  for (const Case &c : cases) {
    auto r = run_shell(t.in_dir(bin() + " " + c.args));
    // Status 2 is trouble, apart from 1 for a difference. Standard output must stay empty, so that
    // a script reading it does not take an error for a diff.
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  auto bad = run_shell(t.in_dir(bin() + " -I '(' a b"));
  EXPECT_EQ(bad.status, 2);
  // Only the start is compared, since the reason after it may be worded differently from one regex
  // library to another.
  EXPECT_EQ(bad.err.rfind("morvek diff: invalid -I regex '(': ", 0), 0u) << bad.err;
  // The count may be a separate word; a bundle's rest is the value.
  auto sep = run_shell(t.in_dir(bin() + " --unified 5 a b"));
  EXPECT_EQ(sep.status, 1);
  // Each file has one line, so the range is the same whatever the context count; the header shows
  // that 5 was taken as the count and that a and b remained the operands.
  EXPECT_NE(sep.out.find("@@ -1 +1 @@"), std::string::npos);
  // u is a plain flag, and U then takes the rest of the word, 0, as its value.
  auto bundle = run_shell(t.in_dir(bin() + " -uU0 a b"));
  EXPECT_EQ(bundle.status, 1);
  EXPECT_NE(bundle.out.find("@@ -1 +1 @@\n-a\n+b\n"), std::string::npos);
  for (const char *o : {"--help", "-v", "--version"}) {
    auto r = run_shell(t.in_dir(bin() + " " + o));
    EXPECT_EQ(r.status, 0) << o;
    EXPECT_FALSE(r.out.empty()) << o;
  }
}

TEST(DiffApplet, Colour) {
  Tmp t("a\n", "b\n");
  auto plain = run_shell(t.in_dir(bin() + " -u --color=never a b"));
  EXPECT_EQ(plain.out.find('\033'), std::string::npos);
  // The output is captured and not shown on a terminal, so --color without a value must leave the
  // escapes out.
  auto auto_off = run_shell(t.in_dir(bin() + " -u --color a b"));
  EXPECT_EQ(auto_off.out.find('\033'), std::string::npos);
  auto on = run_shell(t.in_dir(bin() + " -u --label A --label B --color=always a b"));
  EXPECT_NE(on.out.find("\033"), std::string::npos);
  // These searches succeed only if no escape stands between the text of a line and its newline.
  EXPECT_NE(on.out.find("-a\n"), std::string::npos);
  EXPECT_NE(on.out.find("+b\n"), std::string::npos);
  auto weird = run_shell(t.in_dir(bin() + " --color=sometimes a b"));
  EXPECT_EQ(weird.err, "morvek diff: warning: unknown --color value 'sometimes' (using never)\n");
  // An unknown value brings a warning but does not stop the comparison: the status is the usual 1
  // for files that differ.
  EXPECT_EQ(weird.status, 1);
  EXPECT_EQ(weird.out.find('\033'), std::string::npos);
}

// The two trees hold equal files, changed files, and files and folders found on one side only, at
// the top and inside sub. The names B and _x show the sorting, as byte order puts capitals and the
// underscore before small letters.
TEST(DiffApplet, DirectoryWalkAgainstSystemDiff) {
  MORVEK_NEED_PEER("diff");
  testkit::TempDir tmp;
  auto setup = run_shell("cd " + shell_quote(tmp.path()) +
                         " && mkdir -p d1/sub d1/only_old_dir/x d2/sub d2/only_new_dir && "
                         "echo same > d1/same && echo same > d2/same && echo a > d1/f && echo b > d2/f && "
                         "echo o > d1/only_old && echo n > d2/only_new && echo s > d1/sub/s && echo t > d2/sub/s && "
                         "echo deep > d1/sub/old_deep && echo B > d1/B && echo B > d2/B && echo x > d2/_x");
  ASSERT_EQ(setup.status, 0);
  for (const char *o : {"-r", "-rq", "-ru", "-r -x 'only*'", "-rs"}) {
    auto mine = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " " + o + " d1 d2");
    auto peer = run_shell("cd " + shell_quote(tmp.path()) + " && LC_ALL=C diff " + o + " d1 d2");
    // Keeps the lines that report whole files, in the order printed, and drops hunks and command
    // headers. The order of the walk is therefore compared too, against a peer that sorts by bytes
    // in the C locale.
    auto only = [](const std::string &s) {
      std::string keep;
      size_t p = 0;
      while (p < s.size()) {
        size_t e = s.find('\n', p);
        // The newline stays with its line; a last line without one runs to the end of the text.
        std::string line = s.substr(p, e == std::string::npos ? std::string::npos : e - p + 1);
        // Our identical-pair line ends in a full stop.
        if (line.size() > 2 && line.compare(line.size() - 2, 2, ".\n") == 0) line.erase(line.size() - 2, 1);
        if (line.rfind("Only in ", 0) == 0 || line.rfind("Files ", 0) == 0) keep += line;
        p = e == std::string::npos ? s.size() : e + 1;
      }
      return keep;
    };
    EXPECT_EQ(only(mine.out), only(peer.out)) << o;
    EXPECT_EQ(mine.status, peer.status) << o << mine.err;
  }
  auto trailing = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " -r d1/ d2/");
  // A slash given with the operand is kept when the top folder is named, but must not be doubled
  // when a name is added below it: "d1/sub".
  EXPECT_NE(trailing.out.find("Only in d1/: only_old\n"), std::string::npos) << trailing.out;
  EXPECT_NE(trailing.out.find("Only in d1/sub: old_deep\n"), std::string::npos) << trailing.out;
  // -N compares one-sided entries against nothing.
  auto newfile = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " -rN d1 d2");
  EXPECT_EQ(newfile.status, 1);
  // No entry may be reported as one-sided under -N; only_old has to appear as a deletion of its
  // single line instead.
  EXPECT_EQ(newfile.out.find("Only in"), std::string::npos) << newfile.out;
  EXPECT_NE(newfile.out.find("1d0\n< o\n"), std::string::npos);
  auto uni = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " -r --unidirectional-new-file d1 d2");
  EXPECT_NE(uni.out.find("Only in d2: only_new\n"), std::string::npos) << uni.out;
  EXPECT_EQ(uni.out.find("Only in d1"), std::string::npos) << uni.out;
  // Exclusion patterns from a file.
  testkit::write_file(tmp.file("ex"), "# comment\n\nonly_*\r\nsub\n");
  auto ex = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " -r -X ex d1 d2");
  EXPECT_EQ(ex.out.find("only_"), std::string::npos) << ex.out;
  EXPECT_EQ(ex.out.find("sub"), std::string::npos) << ex.out;
  // The changed file f matches no pattern and must still be compared, which shows that the
  // patterns do not shut out everything.
  EXPECT_NE(ex.out.find("1c1\n< a\n---\n> b\n"), std::string::npos) << ex.out;
}

// The walk goes by name: a is reported, then m is a folder on one side and a file on the other,
// which ends the run with status 2. What was printed before that stays.
TEST(DiffApplet, DirectoryWalkFileAgainstFolderStops) {
  testkit::TempDir tmp;
  auto setup = run_shell("cd " + shell_quote(tmp.path()) +
                         " && mkdir -p d1/m d2 && echo x > d2/m && echo 1 > d1/z && echo 2 > d2/z && echo o > d1/a");
  ASSERT_EQ(setup.status, 0);
  auto r = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " -r d1 d2");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek diff: d1/m: Is a directory, while d2/m is not\n");
  EXPECT_EQ(r.out, "Only in d1: a\n");  // z comes later and is not compared
}

TEST(DiffApplet, LineLimitAndInterruptGiveStatusTwoWithAReason) {
  testkit::TempDir tmp;
  std::string big;
  // Counting from 0 to 100000 gives 100001 lines, one more than the limit.
  for (int i = 0; i <= 100000; i++) big += std::to_string(i) + "\n";
  testkit::write_file(tmp.file("big"), big);
  testkit::write_file(tmp.file("small"), "x\n");
  auto r = run_shell("cd " + shell_quote(tmp.path()) + " && " + bin() + " big small");
  EXPECT_EQ(r.status, 2);
  // The limit has to be met before anything is written, so no partial difference appears.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvek diff: big: more than 100000 lines\n");

  // The interrupt must land while diff is surely still working, whatever the
  // machine's speed: diff reads a pipe whose writer has sent part of the input
  // and holds it open. Opening the pipe for writing returns only once diff has
  // opened it (its handlers are in place by then); the rest follows the signal,
  // so a diff that ignored it would finish and print the whole difference.
  std::string x, y;
  // The two files have no line in common, so a finished run would print all 40000 lines, and the
  // size of the output tells a stopped run from a finished one.
  for (int i = 0; i < 20000; i++) {
    x += "x" + std::to_string(i) + "\n";
    y += "y" + std::to_string(i) + "\n";
  }
  testkit::write_file(tmp.file("x"), x);
  testkit::write_file(tmp.file("y"), y);
  ASSERT_EQ(mkfifo(tmp.file("p").c_str(), 0600), 0);
  // Descriptor 3 keeps the pipe's writing end open between head and cat, so diff sees no end of
  // input before the signal. A shell without job control starts background commands with the
  // interrupt ignored, so the signal works only because diff sets its own handler. If diff is gone
  // by then, the broken pipe ends cat but not the script, which goes on to wait.
  testkit::write_file(tmp.file("run.sh"), bin() +
                                              " x p > out 2> err & pid=$!\n"
                                              "exec 3> p\n"
                                              "head -c 1000 y >&3\n"
                                              "kill -INT $pid\n"
                                              "cat y >&3\n"
                                              "exec 3>&-\n"
                                              "wait $pid; echo $? > st\n");
  // The time-out only keeps a diff that never opens the pipe from hanging the suite.
  auto intr = run_shell("cd " + shell_quote(tmp.path()) + " && timeout 120 sh run.sh; cat st err; wc -c < out");
  // Three facts are read in one go: the status from st, the message from err, and 0 bytes in out.
  EXPECT_EQ(intr.out, "2\nmorvek diff: interrupted\n0\n") << intr.err;
}

// Out of memory needs an address-space limit, which the sanitizers' shadow
// memory does not survive.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(DiffApplet, OutOfMemoryGivesStatusTwoWithAReason) {
  testkit::TempDir tmp;
  std::string x, y;
  for (int i = 0; i < 20000; i++) {
    x += "x" + std::to_string(i) + "\n";
    y += "y" + std::to_string(i) + "\n";
  }
  testkit::write_file(tmp.file("x"), x);
  testkit::write_file(tmp.file("y"), y);
  testkit::write_file(tmp.file("a"), "a\n");
  testkit::write_file(tmp.file("b"), "b\n");
  // The limit is the least address space a tiny diff runs in, plus a little:
  // far below what 40,000 edits need, whatever the build's own footprint.
  auto diff_under = [&](int kib, const char *l, const char *r) {
    return run_shell("cd " + shell_quote(tmp.path()) + " && ulimit -v " + std::to_string(kib) + " && " + bin() +
                     " " + l + " " + r);
  };
  int base = 0;
  // Goes up in steps of 2000 KiB until the small comparison gives status 1, its proper answer for
  // two different files. A program that cannot start or runs out of memory gives another status,
  // so the search goes on.
  for (int kib = 8000; kib <= 256000 && !base; kib += 2000)
    if (diff_under(kib, "a", "b").status == 1) base = kib;
  ASSERT_NE(base, 0) << "a tiny diff did not run under 256 MB";
  // The 4000 KiB on top let the program start and begin its work, so the failure falls in the
  // comparison and not in loading the program.
  auto r = diff_under(base + 4000, "x", "y");
  EXPECT_EQ(r.status, 2);
  // Running out of memory must not leave part of a difference on standard output, where it could
  // be taken for a whole one.
  EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";
  EXPECT_EQ(r.err, "morvek diff: out of memory\n");
}
#endif
