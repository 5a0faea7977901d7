// sed applet: scripts compared with the system sed, in-place editing, and
// the rules where this sed answers on its own terms.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "words/version.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

class SedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string lines;
    for (int i = 1; i <= 12; i++) lines += std::to_string(i) + "\n";
    testkit::write_file(dir.file("n"), lines);
    testkit::write_file(dir.file("t"),
                        "hello world\nfoo bar foo\n\nThe Quick brown fox\naaa bbb aaa\ntab\there\nlast line\n");
    testkit::write_file(dir.file("a"), "a1\na2\n");
    testkit::write_file(dir.file("b"), "b1\nb2\nb3\n");
    testkit::write_file(dir.file("ctl"), "\t\xe9\\x\n");
    testkit::write_file(dir.file("sp"), "s/a/X/p\n");
    testkit::write_file(dir.file("z"), std::string("one\0two\0three\0", 14));
    testkit::write_file(dir.file("crlf"), "for\r\nbar\nfar\r\n\fform feed\n");
  }
  std::string in_dir(const std::string &cmd) { return "cd " + shell_quote(dir.path()) + " && " + cmd; }
  testkit::RunResult ours(const std::string &args, const std::string &input = {}) {
    return run_shell(in_dir(shell_quote(testkit::morvek_bin()) + " sed " + args), input);
  }
  testkit::TempDir dir;
};

// Each script runs over the named files with both seds.
const char *const s_peer_cases[] = {
    "s/o/0/ t",
    "s/o/0/g t",
    "'s/o/[&]/g' t",
    "'s/\\(o\\)\\(.\\)/\\2\\1/g' t",
    "-E 's/(a+) (b+)/\\2 \\1/' t",
    "'s/\\w\\+/\\U&/' t",
    "'s/.*/\\L&/' t",
    "'s/\\(.\\)\\(.*\\)/\\u\\1\\U\\2\\E!/' t",
    "s/o/0/2 t",
    "s/o/0/2g t",
    "s/a/X/3 t",
    "'s/x*/-/g' t",
    "'s/a*/x/2' t",
    "'s/a*/x/g' t",
    "-n 's/foo/FOO/p' t",
    "-n '3,5p' n",
    "-n '/3/,/5/p' n",
    "-n '/1/,/1/p' n",
    "-n '2,1p' n",
    "-n '5,/[0-9]/p' n",
    "-n '0,/1/p' n",
    "-n '/[135]/,+1p' n",
    "-n '3,+2p' n",
    "'2,4!d' n",
    "-n '1~3p' n",
    "'0~4d' n",
    "-n '$p' n",
    "-n '$p' a b",
    "-s -n '$p' a b",
    "-n '$=' a b",
    "-s -n '$=' a b",
    "'N;P;D' n",
    "'$!N;s/\\n/+/' n",
    "'N;N;s/\\n/,/g' n",
    "-n '/2/{N;s/2\\n/two:/p;}' n",
    "G t",
    "-n 'H;${x;p}' n",
    "-n 'h;n;G;p' n",
    "'1!G;h;$!d' n",
    "x n",
    "'1h;2,$H;$!d;g' a",
    "y/abc/xyz/ t",
    "'y/o\\n/0_/' t",
    "-n l t",
    "'2i\\\ninserted' a",
    "'2a\\\nappended' a",
    "'$a end' a b",
    "'1i first' a",
    "'2c\\\nchanged' n",
    "'2,3c\\\nrange' n",
    "3q n",
    "'3q5' n",
    "'3Q' n",
    "'2Q4' n",
    "q a b",
    "n n",
    "-n 'n;p' n",
    "= a",
    "-n '/foo/=' t",
    "'/^$/d' t",
    "'s/^/> /' t",
    "'s/$/ </' t",
    "-E 's/(o|a)+/_/g' t",
    "-E 's/[[:upper:]]/(&)/g' t",
    "':a;N;$!ba;s/\\n/ /g' n",
    "-n '/foo/{s//X/gp;}' t",
    "'/hello/,/fox/s/o/O/' t",
    "'s/o/\\n/' t",
    "-z 's/o/0/' z",
    "-z -n '2p' z",
    "-z '$s/^/last:/' z",
    "-n 'p' a - b",
    "'/2/b;s/./X/' n",
    "'s/1/one/;t;s/./X/' n",
    "'s/0/zero/;T;s/$/!/' n",
    "-n '2{p;p}' n",
    "-n '/1/!p' n",
    "'1d;3d' n",
    "'$d' a b",
    "-n -e 1p -e 2p n",
    "--quiet 2p n",
    "-E -n '/^(1|2)$/p' n",
    "'2 s/2/two/' n",
    "'1,3 { s/^/[/; s/$/]/;}' n",
    "'s/a/b/;s/b/c/' t",
    "z n",
    "-n 'F;=' a",
    "-n l ctl",
    "'s/\\t/<TAB>/g' t",
    "-n '/\\t/p' t",
    // Control escapes in expressions and replacements: CR, form feed.
    "'s/\\r$//' crlf",
    "-n '/\\r$/p' crlf",
    "'s/$/\\r/' a",
    "'s/\\f/<FF>/;s/r/R/' crlf",
    "'s/a/\\f\\v/' a",
    "'srar\\rr' a",
    "-e 'a X' -e N b",
    "-e '1{N;a X' -e '};P;D' b",
    "'s/.*/echo X&/e' a",
    "'w /dev/stdout' a",
    "-n '/2/w /dev/stdout' b",
};

// Also through a link named morvek-sed and one named sed on PATH.
TEST_F(SedTest, MatchesSystemSed) {
  MORVEK_NEED_PEER("sed");
  const std::string input = "from stdin\n";
  testkit::AppletLinks links;
  for (const char *c : s_peer_cases) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C sed ") + c), input);
    for (int form = 0; form < testkit::kAppletForms; form++) {
      auto got = run_shell(in_dir(links.command(form, "sed") + " " + c), input);
      EXPECT_EQ(got.out, want.out) << "sed " << c << " (" << testkit::applet_form_name(form) << ")";
      EXPECT_EQ(got.status, want.status) << "sed " << c << " (" << testkit::applet_form_name(form) << ")\n" << got.err;
    }
  }
}

TEST_F(SedTest, ScriptFilesAndStdin) {
  MORVEK_NEED_PEER("sed");
  testkit::write_file(dir.file("script"), "# a comment\ns/1/one/\n/2/d\n$a\\\nthe end\n");
  for (const char *c : {"-f script n", "-e 's/3/three/' -f script n"}) {
    auto want = run_shell(in_dir(std::string("LC_ALL=C sed ") + c));
    auto got = ours(c);
    EXPECT_EQ(got.out, want.out) << c;
    EXPECT_EQ(got.status, want.status) << c;
  }
  auto r = ours("-n 1p", "x\ny\n");
  EXPECT_EQ(r.out, "x\n");
  // Options after the script word are still options until the first operand.
  r = ours("p -n a");
  EXPECT_EQ(r.out, "a1\na2\n");
  // After the first operand nothing is an option.
  r = ours("p a -n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "a1\na1\na2\na2\n");
  EXPECT_NE(r.err.find("morvek sed: cannot open -n: "), std::string::npos);
}

struct PartCase {
  const char *args;
  const char *out;
  int status;
};

// Rules of this sed that differ from the system sed.
const PartCase s_part_cases[] = {
    // No automatic newline continuation in l before column 70 + the item.
    {"-n -l 5 l a", "a1$\na2$\n", 0},
    {"-n -l 4 'N;l' a", "a1\\n\\\na2$\n", 0},
    // The text of a, i and c: the escapes of y give their bytes.
    {"'1a x\\ty' a", "a1\nx\ty\na2\n", 0},
    // An escaped delimiter is the delimiter character itself.
    {"'s,a\\,1,X,' a", "a1\na2\n", 0},
    {"'s,a\\,*1,X,' a", "X\na2\n", 0},
    // A missing input: the others are processed and the status is 2.
    {"-n p a missing b", "a1\na2\nb1\nb2\nb3\n", 2},
    // Every -e script comes before every -f file.
    {"-n -f sp -e p a", "a1\nX1\na2\nX2\n", 0},
    // e appends the command's output to the pattern space.
    {"'1e printf hi' a", "a1hi\na2\n", 0},
    // The quit code of q wins when nothing failed.
    {"'$q3' a", "a1\na2\n", 3},
};

TEST_F(SedTest, PartRules) {
  for (const PartCase &c : s_part_cases) {
    auto r = ours(c.args);
    EXPECT_EQ(r.out, c.out) << "sed " << c.args;
    EXPECT_EQ(r.status, c.status) << "sed " << c.args << "\n" << r.err;
  }
}

TEST_F(SedTest, ParseErrors) {
  struct {
    const char *args;
    const char *err;
  } cases[] = {
      {"'s/a/b/ x' a", "morvek sed: unknown s/// flag 'x'\n"},
      {"'s/a/b/g}' a", "morvek sed: unmatched }\n"},
      {"1~0p a", "morvek sed: step cannot be zero\nmorvek sed: invalid address\n"},
      {"y/abc/xy/ a", "morvek sed: y command source and dest lengths differ\n"},
      // "//" is the last expression applied while running: before any, the
      // run stops there.
      {"s//x/ a", "morvek sed: no previous regular expression\n"},
      {"'s/a/b' a", "morvek sed: unterminated s command (replacement)\n"},
      {"'s/a' a", "morvek sed: unterminated s command\n"},
      {"'}' a", "morvek sed: unmatched }\n"},
      {"'{p' a", "morvek sed: unclosed {\n"},
      {"k a", "morvek sed: unknown command\n"},
      {"': ' a", "morvek sed: empty label\n"},
      {"-- s/a/b/ a", "morvek sed: no script given\n"},
      {"--expression=p a", "morvek sed: unknown option '--expression=p'\n"},
      {"-k p a", "morvek sed: unknown option '-k'\n"},
      {"-e", "morvek sed: -e requires argument\n"},
      {"-f nowhere a", "morvek sed: cannot read script file 'nowhere'\n"},
      {"'/a\\(/p' a", nullptr},
      // Errors after an address expression was compiled: it is released
      // (the leak checker would change the status otherwise).
      {"-n '/5/,~4p' a", "morvek sed: invalid address\n"},
      {"'/a/,/b\\(/p' a", nullptr},
      {"'/a/k' a", "morvek sed: unknown command\n"},
      {"'/a/' a", "morvek sed: unknown command\n"},
      {"'/a/}' a", "morvek sed: unmatched }\n"},
      {"'/a/{/b/' a", "morvek sed: unknown command\n"},
      {"'/a/{s/a/b/ ;k}' a", "morvek sed: unknown command\n"},
  };
  for (const auto &c : cases) {
    auto r = ours(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
  }
  // Parsing: dp is d;p, {p} and {p;} parse, b to nowhere is decided at run time.
  EXPECT_EQ(ours("-n '2{p}' a").out, "a2\n");
  EXPECT_EQ(ours("-n '2{p;}' a").out, "a2\n");
  EXPECT_EQ(ours("'b nowhere' a").out, "a1\na2\n");
  EXPECT_EQ(ours("-n '$!{p}' b").out, "b1\nb2\n");
  // Blanks between and after the flags; "}" after them closes the block.
  EXPECT_EQ(ours("'s/a/b/ p' a").out, "b1\nb1\nb2\nb2\n");
  EXPECT_EQ(ours("'{s/a/b/}' a").out, "b1\nb2\n");
  EXPECT_EQ(ours("'/a/{s/a/b/}' a").out, "b1\nb2\n");
}

std::string listing(const std::string &d) {
  std::string names;
  if (DIR *dp = opendir(d.c_str())) {
    while (dirent *e = readdir(dp))
      if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
    closedir(dp);
  }
  return names;
}

TEST_F(SedTest, InPlace) {
  chmod(dir.file("t").c_str(), 0640);
  const std::string old = testkit::read_file(dir.file("t"));
  auto r = ours("-i.bak s/o/0/ t");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(dir.file("t.bak")), old);
  auto want = run_shell("sed s/o/0/", old);
  EXPECT_EQ(testkit::read_file(dir.file("t")), want.out);
  struct stat st;
  ASSERT_EQ(stat(dir.file("t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(dir.path()).find("morvek-sed"), std::string::npos);

  // No backup without a suffix; standard input goes to standard output.
  r = ours("-i s/1/one/ - n", "1 in\n");
  EXPECT_EQ(r.out, "one in\n");
  EXPECT_EQ(testkit::read_file(dir.file("n")).substr(0, 8), "one\n2\n3\n");
  EXPECT_EQ(listing(dir.path()).find("n.bak"), std::string::npos);
  EXPECT_EQ(listing(dir.path()).find("morvek-sed"), std::string::npos);

  // --in-place=SUFFIX and several files, each edited on its own output.
  r = ours("--in-place=.orig -e s/1/X/ a b");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_file(dir.file("a")), "aX\na2\n");
  EXPECT_EQ(testkit::read_file(dir.file("b")), "bX\nb2\nb3\n");
  EXPECT_EQ(testkit::read_file(dir.file("a.orig")), "a1\na2\n");
}

// Several files edited in place are each their own stream, as with every
// other sed: line numbers and "$" restart per file.
TEST_F(SedTest, InPlaceFilesAreSeparateStreams) {
  MORVEK_NEED_PEER("sed");
  for (const char *script : {"'1d;$d'", "-n '$p'", "'1i head'", "-n '$='", "'$!N;s/\\n/+/'", "'2q'"}) {
    for (const char *who : {"sys", "our"}) {
      testkit::write_file(dir.file(std::string(who) + "1"), "a1\na2\na3\n");
      testkit::write_file(dir.file(std::string(who) + "2"), "b1\nb2\n");
    }
    auto want = run_shell(in_dir(std::string("LC_ALL=C sed -i ") + script + " sys1 sys2"));
    auto got = ours(std::string("-i ") + script + " our1 our2");
    EXPECT_EQ(got.status, want.status) << script << got.err;
    EXPECT_EQ(testkit::read_file(dir.file("our1")), testkit::read_file(dir.file("sys1"))) << script;
    EXPECT_EQ(testkit::read_file(dir.file("our2")), testkit::read_file(dir.file("sys2"))) << script;
  }
}

// A temporary file that cannot be written whole (a full disk; here a file
// size limit) keeps the original as it was, with no temporary file left.
TEST_F(SedTest, InPlaceWriteFailureKeepsOriginal) {
  std::string big;
  for (int i = 0; i < 2000; i++) big += "line a " + std::to_string(i) + "\n";
  testkit::write_file(dir.file("big"), big);
  testkit::write_file(dir.file("big.bak"), "old backup\n");
  auto r = run_shell(in_dir("trap '' XFSZ; ulimit -f 8; " + shell_quote(testkit::morvek_bin()) +
                            " sed -i.bak s/a/b/ big"));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("morvek sed: cannot write "), std::string::npos) << r.err;
  EXPECT_EQ(testkit::read_file(dir.file("big")), big);
  EXPECT_EQ(testkit::read_file(dir.file("big.bak")), "old backup\n");
  EXPECT_EQ(listing(dir.path()).find("morvek-sed"), std::string::npos);
}

// An interrupt or a failed read leaves only part of the output: in place
// the original stays whole, and the status says so.
TEST_F(SedTest, InterruptAndReadErrorKeepOriginal) {
  const std::string old = testkit::read_file(dir.file("n"));
  // The interrupt comes while the first cycle waits for its command (by
  // then the handler is installed).
  auto r = run_shell(in_dir("{ " + shell_quote(testkit::morvek_bin()) +
                            " sed -i.bak '1e touch started; sleep 1' n & pid=$!; "
                            "while [ ! -e started ]; do sleep 0.05; done; kill -INT $pid; wait $pid; echo $?; }"));
  EXPECT_EQ(r.out, "130\n") << r.err;  // the interrupt status
  EXPECT_EQ(r.err, "morvek sed: interrupted\n");
  EXPECT_EQ(testkit::read_file(dir.file("n")), old);
  EXPECT_EQ(listing(dir.path()).find("n.bak"), std::string::npos);
  EXPECT_EQ(listing(dir.path()).find("morvek-sed"), std::string::npos);

  mkdir(dir.file("d").c_str(), 0755);
  for (const char *args : {"p d a", "-i p d"}) {
    r = ours(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.err, "morvek sed: read error on d: Is a directory\n") << args;
  }
  EXPECT_EQ(ours("p d a").out, "a1\na1\na2\na2\n");
  EXPECT_EQ(listing(dir.path()).find("morvek-sed"), std::string::npos);
}

TEST_F(SedTest, HelpAndVersion) {
  auto r = ours("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("morvek " MORVEK_VERSION, 0), 0u);
  r = ours("-h");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("sed"), std::string::npos);
}

}  // namespace
