// grep applet: option sets compared with the system grep (C locale, no
// colour), and the places where this grep answers differently on purpose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "words/version.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// A small tree: two top-level files, a subfolder with a log and a nested one.
class GrepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(dir.file("a.txt"),
                        "alpha one\nbeta two\ngamma three\nfoo bar\nfoobar foo\nthe end\nFOO upper\nx\n"
                        "alpha again\nline ten\nline eleven\nfoo at twelve\nthirteen\nfourteen\nfifteen\n"
                        "sixteen\nseventeen foo\n");
    testkit::write_file(dir.file("b.txt"), "nothing here\nabcabc\naXbXc\nword foo_bar foo.\n");
    mkdir(dir.file("sub").c_str(), 0755);
    mkdir(dir.file("sub/deep").c_str(), 0755);
    testkit::write_file(dir.file("sub/c.txt"), "foo in c\nplain\n");
    testkit::write_file(dir.file("sub/d.log"), "foo in log\n");
    testkit::write_file(dir.file("sub/deep/e.txt"), "deep foo\nfoo deep\n");
    testkit::write_file(dir.file("pats"), "alpha\nb.t\n");
  }
  std::string in_dir(const std::string &cmd) { return "cd " + shell_quote(dir.path()) + " && " + cmd; }
  testkit::RunResult ours(const std::string &args, const std::string &input = {}) {
    return run_shell(in_dir(shell_quote(testkit::morvek_bin()) + " grep " + args), input);
  }
  testkit::TempDir dir;
};

struct PeerCase {
  const char *args;
  bool sort;  // walk order is the system's: compare sorted lines
};

const PeerCase s_peer_cases[] = {
    {"foo a.txt", false},
    {"-n foo a.txt", false},
    {"-H foo a.txt", false},
    {"-h foo a.txt b.txt", false},
    {"foo a.txt b.txt", false},
    {"-c foo a.txt b.txt", false},
    {"-l foo a.txt b.txt sub/c.txt", false},
    {"-L alpha a.txt b.txt", false},
    {"-o 'fo*' a.txt", false},
    {"-x 'foo bar' a.txt", false},
    {"-v foo a.txt", false},
    {"-i FOO a.txt", false},
    {"-w foo a.txt b.txt", false},
    {"-wo foo b.txt", false},
    {"-A 1 thirteen a.txt", false},
    {"-B 2 thirteen a.txt", false},
    {"-C 1 'alpha\\|eleven' a.txt", false},
    {"-A 1 -B 1 beta a.txt", false},
    {"-C 1 foo a.txt", false},
    {"-2 gamma a.txt", false},
    {"--no-group-separator -C 1 'alpha\\|fifteen' a.txt", false},
    {"-m 2 foo a.txt", false},
    {"-m 1 -c foo a.txt", false},
    {"-b -o foo a.txt", false},
    {"-n -b alpha a.txt", false},
    {"-r foo .", true},
    {"-r foo sub", true},
    {"-rn foo sub a.txt", true},
    {"-r --include='*.txt' foo .", true},
    {"-r --exclude='*.txt' foo .", true},
    {"-r --exclude-dir=deep foo .", true},
    {"-rl foo .", true},
    {"-e alpha -e beta a.txt", false},
    {"-E -e 'al+pha' -e 'b.ta' a.txt", false},
    {"-f pats a.txt", false},
    {"-f pats -e gamma a.txt", false},
    {"-E 'fo{2} (bar|at)' a.txt", false},
    {"-F 'b.t' a.txt b.txt", false},
    {"-F -x 'x' a.txt", false},
    {"-G 'a\\(b\\)c\\1' b.txt", false},
    {"-E '(a)X\\1' b.txt", false},
    {"-e '\\(abc\\)\\1' -e nothing b.txt", false},
    {"-q foo a.txt", false},
    {"-q zzz a.txt", false},
    {"-s foo missing a.txt b.txt", false},
    {"-c zzz a.txt", false},
    {"'' b.txt", false},
    {"-E '' b.txt", false},
    {"-n '^f' a.txt", false},
    {"-n 'n$' a.txt", false},
    {"-c '' a.txt", false},
    {"-ci 'FOO' a.txt", false},
    {"-vc foo a.txt", false},
    {"-x -e x -e 'foo bar' a.txt", false},
    {"-Z -l foo a.txt b.txt", false},
    {"--label=IN -H foo -", false},
    {"-n foo -", false},
    {"-e alpha -e '' b.txt", false},
    {"-F -e alpha -e '' b.txt", false},
    {"-x -F -e x -e 'foo bar' a.txt", false},
    // A pattern with newlines is one pattern per line.
    {"\"$(printf 'beta\\nthe end')\" a.txt", false},
    {"-F -e \"$(printf 'b.t\\nfoo bar')\" a.txt b.txt", false},
    {"-x -c -e \"$(printf 'x\\nthe end')\" a.txt", false},
    {"-c -e 'gamma\n' a.txt", false},
    {"-E -e \"$(printf '(a)\\\\1\\nbeta')\" a.txt b.txt", false},
};

// Also through a link named morvek-grep and one named grep on PATH.
TEST_F(GrepTree, MatchesSystemGrep) {
  MORVEK_NEED_PEER("grep");
  const std::string input = "one foo\ntwo\nthree foo\n";
  testkit::AppletLinks links;
  for (const PeerCase &c : s_peer_cases) {
    std::string a = std::string(c.args);
    const std::string sorted = c.sort ? "; s=$?; printf '%s\\n' \"$out\" | LC_ALL=C sort; exit $s" : "";
    auto run = [&](const std::string &grep) {
      return run_shell(in_dir(c.sort ? "out=$(" + grep + " " + a + ")" + sorted : grep + " " + a), input);
    };
    testkit::RunResult want = run("LC_ALL=C grep --color=never");
    for (int form = 0; form < testkit::kAppletForms; form++) {
      testkit::RunResult got = run(links.command(form, "grep"));
      EXPECT_EQ(got.out, want.out) << "grep " << a << " (" << testkit::applet_form_name(form) << ")";
      EXPECT_EQ(got.status, want.status) << "grep " << a << " (" << testkit::applet_form_name(form) << ")\n" << got.err;
    }
  }
}

struct PartCase {
  const char *args;
  const char *input;
  const char *out;
  int status;
};

// Deliberate differences from the system grep.
const PartCase s_part_cases[] = {
    // No context under -v.
    {"-v -C 1 b -", "a\nb\nc\nd\n", "a\nc\nd\n", 0},
    // Context lines carry the fields of selected lines, each followed by "-".
    {"-n -A 1 a -", "a\nb\nc\n", "1:a\n2-b\n", 0},
    {"-b -B 1 b -", "a\nb\n", "0-a\n2:b\n", 0},
    // -m 0 is no limit; after -m N the trailing context follows, a matching
    // line in it shown as context.
    {"-m 0 a -", "a\na\n", "a\na\n", 0},
    {"-m 2 -A 5 a -", "a\na\na\nb\n", "a\na\na\nb\n", 0},
    // -c -o counts matches, -c -o -v lines.
    {"-c -o a -", "aaa\nb\na\n", "4\n", 0},
    {"-c -o -v a -", "aaa\nb\na\n", "1\n", 0},
    // -r without an operand reads standard input.
    {"-r a", "a\nb\n", "a\n", 0},
    // Under -w a leftmost match that is no whole word does not end the search.
    {"-w foo -", "foobar foo\nfoobar\n", "foobar foo\n", 0},
    // Back-references stay those of their own pattern.
    {"-e x -e '\\(a\\)\\1' -", "aa\nab\nx\n", "aa\nx\n", 0},
    {"-E -e x -e '(b)\\1' -", "bb\nba\n", "bb\n", 0},
    // Under -o an empty match prints nothing; the record is still selected.
    {"-o 'b*' -", "a\n", "", 0},
    // Separators only when some context is asked for; -T is one tab.
    {"--group-separator=XX -A 0 a -", "a\nb\na\n", "a\na\n", 0},
    {"-T -n a -", "a\n", "1:\ta\n", 0},
};

TEST_F(GrepTree, DeliberateDifferences) {
  for (const PartCase &c : s_part_cases) {
    testkit::RunResult r = ours(c.args, c.input);
    EXPECT_EQ(r.out, c.out) << "grep " << c.args;
    EXPECT_EQ(r.status, c.status) << "grep " << c.args << "\n" << r.err;
  }
}

TEST_F(GrepTree, ErrorsAndStatus) {
  // An empty pattern file gives no pattern at all.
  testkit::write_file(dir.file("empty"), "");
  auto r = ours("-f empty a.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek grep: no pattern specified\n");
  // Errors win over matches, except under -q, where a selected line is the answer.
  r = ours("-q foo a.txt missing");
  EXPECT_EQ(r.status, 0);
  r = ours("-q zzz a.txt missing");
  EXPECT_EQ(r.status, 2);
  r = ours("foo a.txt sub");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("morvek grep: sub: Is a directory (use -r to search recursively)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("a.txt:foo bar\n"), 0u);
  // -s keeps the status but not the message.
  r = ours("-s foo missing");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  r = ours("-P foo a.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek grep: unrecognized option '-P'\n");
  r = ours("--perl-regexp foo a.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek grep: -P/--perl-regexp is not supported (use -E for ERE or -F for fixed strings)\n");
  r = ours("--frobnicate foo a.txt");
  EXPECT_EQ(r.err, "morvek grep: unrecognized option '--frobnicate'\n");
  EXPECT_EQ(r.status, 2);
  r = ours("-E 'a(' a.txt");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("morvek grep: invalid pattern 'a(': ", 0), 0u);
  // A bad count is reported and the search goes on without a limit.
  r = ours("-m abc alpha a.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvek grep: invalid count 'abc' for -m\n");
  EXPECT_EQ(r.out, "alpha one\nalpha again\n");
  r = ours("--after-context= alpha a.txt");
  EXPECT_EQ(r.err, "morvek grep: --after-context requires a numeric argument\n");
  r = ours("-A");
  EXPECT_EQ(r.err, "morvek grep: -A requires an argument\n");
  EXPECT_EQ(r.status, 2);
  r = ours("--binary-files=foo alpha a.txt");
  EXPECT_EQ(r.status, 0);
  r = ours("--directories=bogus alpha a.txt");
  EXPECT_EQ(r.err, "morvek grep: unknown --directories mode 'bogus'\n");
  EXPECT_EQ(r.status, 2);
  r = ours("");
  EXPECT_EQ(r.err, "morvek grep: no pattern specified\n");
  EXPECT_EQ(r.status, 2);
}

TEST_F(GrepTree, HelpVersionAndPrefixes) {
  for (const char *h : {"--help", "--h"}) {
    auto r = ours(h);
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out.rfind("Usage: ", 0), 0u) << h;
  }
  auto r = ours("--version");
  EXPECT_EQ(r.out, "morvek grep (morvek) " MORVEK_VERSION "\n");
  // --H is --with-filename.
  r = ours("--H beta a.txt");
  EXPECT_EQ(r.out, "a.txt:beta two\n");
  // One existing file and one missing: two operands, so name prefixes.
  r = ours("beta a.txt missing");
  EXPECT_EQ(r.out, "a.txt:beta two\n");
  EXPECT_EQ(r.status, 2);
  // A walk where the first file matches and the last does not exits 0.
  r = ours("-r 'in c' sub");
  EXPECT_EQ(r.out, "sub/c.txt:foo in c\n");
  EXPECT_EQ(r.status, 0);
  // Skipped directories and wildcards read from a file.
  r = ours("-d skip beta sub a.txt");
  EXPECT_EQ(r.out, "a.txt:beta two\n");
  EXPECT_EQ(r.status, 0);
  testkit::write_file(dir.file("excl"), "# comment\n\n*.log\nc.*\n");
  r = ours("-r --exclude-from=excl foo sub");
  EXPECT_EQ(r.out.find("d.log"), std::string::npos);
  EXPECT_EQ(r.out.find("c.txt"), std::string::npos);
  EXPECT_NE(r.out.find("sub/deep/e.txt:deep foo\n"), std::string::npos);
  // Colour wraps names, numbers and matches.
  r = ours("--color=always -n -H beta a.txt");
  EXPECT_EQ(r.out, "\033[1;35ma.txt\033[0m:\033[1;32m2\033[0m:\033[1;31mbeta\033[0m two\n");
}

// A symbolic link back up the tree under -R ends one level down.
TEST_F(GrepTree, DereferenceWalkStopsAtLoops) {
  ASSERT_EQ(symlink("..", dir.file("sub/deep/up").c_str()), 0);
  auto r = ours("-R -c 'deep foo' sub");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("sub/deep/e.txt:1\n"), std::string::npos) << r.out;
  // Without -R the link is skipped.
  r = ours("-r -l 'deep foo' sub");
  EXPECT_EQ(r.out, "sub/deep/e.txt\n");
}

TEST_F(GrepTree, BinaryFiles) {
  testkit::write_file(dir.file("bin"), std::string("abc\0def\nxyz\n", 12));
  auto r = ours("xyz bin");
  EXPECT_EQ(r.out, "Binary file bin matches\n");
  EXPECT_EQ(r.status, 0);
  r = ours("nope bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  r = ours("-a xyz bin");
  EXPECT_EQ(r.out, "xyz\n");
  r = ours("-I xyz bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  r = ours("-c xyz bin");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  r = ours("-l xyz bin");
  EXPECT_EQ(r.out, "bin\n");
}

// The binary check runs along with the literal scan, so a NUL anywhere in
// the file, before or after the first match, inside the matched record or
// past the scan's 64 KiB windows, must still make the whole file binary with
// nothing printed for its lines.
TEST_F(GrepTree, BinaryFoundAnywhereAlongTheScan) {
  std::string body;
  for (int i = 0; i < 20000; i++) body += i % 5000 == 7 ? "has needle in it\n" : "plain filler line\n";
  const size_t first = body.find("needle");
  const size_t spots[] = {0, first - 3, first + 8, first + 40, 70000, 140000, body.size() - 1};
  struct Case {
    const char *args;
    const char *out;  // for the binary file
    int status;
  };
  const Case cases[] = {
      {"needle bin", "Binary file bin matches\n", 0},
      {"-n -A 1 needle bin", "Binary file bin matches\n", 0},
      {"-o needle bin", "Binary file bin matches\n", 0},
      {"-c needle bin", "", 0},
      {"-c -m 1 needle bin", "", 0},
      {"-l needle bin", "bin\n", 0},
      {"-I -l needle bin", "", 1},
      {"-I -q needle bin", "", 1},
      {"-L needle bin", "", 0},
      {"-c absent bin", "", 1},
      {"-L absent bin", "", 1},
      {"-e needle -e filler -c bin", "", 0},
      {"-E -c 'needle|nomatch' bin", "", 0},
      {"-i NEEDLE bin", "Binary file bin matches\n", 0},
      // More than the lines held back before the rest is checked.
      {"filler bin", "Binary file bin matches\n", 0},
      {"-n -e filler -e needle bin", "Binary file bin matches\n", 0},
  };
  for (size_t at : spots) {
    std::string bin = body;
    bin[at] = '\0';
    testkit::write_file(dir.file("bin"), bin);
    for (const Case &c : cases) {
      auto r = ours(c.args);
      EXPECT_EQ(r.out, c.out) << c.args << " NUL at " << at;
      EXPECT_EQ(r.status, c.status) << c.args << " NUL at " << at;
    }
  }
  // The same file without the NUL is text.
  testkit::write_file(dir.file("bin"), body);
  EXPECT_EQ(ours("-c needle bin").out, "4\n");
  EXPECT_EQ(ours("-L absent bin").out, "bin\n");
  EXPECT_EQ(ours("-n -m 1 needle bin").out, "8:has needle in it\n");
  std::string fillers;
  for (int i = 0; i < 20000 - 4; i++) fillers += "plain filler line\n";
  EXPECT_EQ(ours("filler bin").out, fillers);
  // A matched line longer than what is held back, with a NUL past it.
  const std::string wide = std::string(100000, 'y') + " needle\n";
  testkit::write_file(dir.file("bin"), wide + std::string("tail\0\n", 6));
  EXPECT_EQ(ours("needle bin").out, "Binary file bin matches\n");
  testkit::write_file(dir.file("bin"), wide + "tail\n");
  EXPECT_EQ(ours("needle bin").out, wide);
}

// The literal prefilter must agree with one matcher run per record.
TEST_F(GrepTree, PrefilterAgreesWithSystemGrep) {
  MORVEK_NEED_PEER("grep");
  std::string big;
  for (int i = 0; i < 3000; i++) {
    big += "line " + std::to_string(i);
    if (i % 97 == 0) big += " Needle here";
    if (i % 89 == 0) big += " needle_x";
    if (i % 101 == 0) big += " xneedle";
    big += "\n";
  }
  big += "needle";  // no final newline
  testkit::write_file(dir.file("big"), big);
  const char *sets[] = {"needle", "-i needle", "-w needle", "-x needle", "-v needle", "-c needle", "-n needle",
                        "-F needle", "-Fi NEEDLE", "-Fw needle", "-E 'Need+le [h]ere'", "-C 2 Needle",
                        "-B 1 Needle", "'needle.x'", "-o 'needle'", "-b needle", "-ic 'n[e]edle'",
                        "'ne*dle'", "-E 'needle?'", "'a\\|needle'", "-E 'x?needle'"};
  for (const char *s : sets) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C grep --color=never ") + s + " big"));
    auto got = ours(std::string(s) + " big");
    EXPECT_EQ(got.out, want.out) << s;
    EXPECT_EQ(got.status, want.status) << s;
  }
  // NUL-ended records holding newlines select the same records, and the
  // printed records end in NUL bytes as the system's do.
  static const char zdata[] = "one needle\0two\nneedle\0three\0needle\0x\0";
  testkit::write_file(dir.file("zrec"), std::string(zdata, sizeof zdata - 1));
  const char *zsets[] = {"needle", "-c needle", "-v needle", "-x needle", "-w needle", "-o needle",
                         "-e needle -e x", "''", "'^needle'", "'needle$'", "-n needle", "-F needle", "-i NEEDLE"};
  for (const char *s : zsets) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C grep -a -z --color=never ") + s + " zrec"));
    auto got = ours(std::string("-a -z ") + s + " zrec");
    EXPECT_EQ(got.out, want.out) << "-z " << s;
  }
}

// Alternations of plain words and word lists go to the literal set with a
// whole-buffer scan in front; every option that changes what counts as a
// match must still select what the system grep selects.
TEST_F(GrepTree, LiteralSetsAgreeWithSystemGrep) {
  MORVEK_NEED_PEER("grep");
  std::string big;
  for (int i = 0; i < 4000; i++) {
    big += "row " + std::to_string(i);
    if (i % 97 == 0) big += " Alpha beta";
    if (i % 89 == 0) big += " gamma_x";
    if (i % 101 == 0) big += " xdelta";
    if (i % 333 == 0) big += " alphabet";
    big += "\n";
    if (i % 250 == 0) big += "gamma\n";
  }
  big += "delta";  // no final newline
  testkit::write_file(dir.file("big"), big);
  testkit::write_file(dir.file("words"), "alpha\ngamma\ndelta\nrow 39\n");
  const char *sets[] = {"-E 'alpha|gamma|delta'", "-c -E 'alpha|gamma|delta'", "-i -E 'ALPHA|Gamma'",
                        "-w -E 'alpha|gamma|delta'", "-x -E 'gamma|delta'", "-v -c -E 'alpha|gamma|row'",
                        "-o -E 'alpha|alphabet|bet'", "-n -E 'delta|row 3999'", "-c 'alpha\\|delta'",
                        "-F -f words", "-c -i -F -f words", "-w -F -f words", "-x -F -f words",
                        "-e alpha -e gamma", "-e alpha -e ''", "-b -o -E 'beta|xdelta'", "-C 1 -E 'gamma_x|xdelta'",
                        "-m 3 -E 'alpha|delta'", "-l -E 'nothere|delta'"};
  for (const char *s : sets) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C grep --color=never ") + s + " big"));
    auto got = ours(std::string(s) + " big");
    EXPECT_EQ(got.out, want.out) << s;
    EXPECT_EQ(got.status, want.status) << s;
  }
  static const char zdata[] = "one alpha\0two\ngamma\0three\0delta\0x\0";
  testkit::write_file(dir.file("zrec"), std::string(zdata, sizeof zdata - 1));
  const char *zsets[] = {"-E 'alpha|delta'", "-c -E 'gamma|x'", "-x -E 'delta|x'", "-v -E 'alpha|gamma'"};
  for (const char *s : zsets) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C grep -a -z --color=never ") + s + " zrec"));
    auto got = ours(std::string("-a -z ") + s + " zrec");
    EXPECT_EQ(got.out, want.out) << "-z " << s;
  }
}

}  // namespace
