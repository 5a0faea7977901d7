// Faults of grep, sed, diff, gzip and bzip2 met when they run as users run
// them (huge context counts, endless scripts, bytes after a NUL, closed pipes,
// patch round trips), each compared with the system tool where both agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

std::string m() { return shell_quote(testkit::morvek_bin()); }

class Faults : public ::testing::Test {
 protected:
  testkit::RunResult sh(const std::string &cmd, const std::string &input = {}) {
    return run_shell("cd " + shell_quote(dir.path()) + " && export LC_ALL=C M=" + m() + " && " + cmd, input);
  }
  void write(const char *name, const std::string &data) { testkit::write_file(dir.file(name), data); }
  std::string read(const char *name) { return testkit::read_file(dir.file(name)); }
  // No temporary of ours is left in the folder.
  void expect_no_temporaries() {
    testkit::RunResult r = sh("ls -a | grep morvek- || true");
    EXPECT_EQ(r.out, "") << "left behind";
  }
  testkit::TempDir dir;
};

std::string ten_lines() {
  std::string s;
  for (int i = 1; i <= 10; i++) s += std::to_string(i) + "\n";
  return s;
}

// A leading-context count far beyond the input shows what there is.
TEST_F(Faults, HugeLeadingContextShowsWhatThereIs) {
  write("f", ten_lines());
  for (const char *opt : {"-B 2147483647", "-C 2147483647", "-B 100000000", "-2147483647"}) {
    testkit::RunResult r = sh("$M grep " + std::string(opt) + " 5 f");
    EXPECT_EQ(r.status, 0) << opt << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, 10), "1\n2\n3\n4\n5\n") << opt;
  }
  if (testkit::have_tool("grep")) {
    testkit::RunResult ours = sh("$M grep -C 2147483647 5 f"), sys = sh("grep -C 2147483647 5 f");
    EXPECT_EQ(ours.out, sys.out);
  }
}

// A script that branches forever still ends on SIGTERM: what was written
// stays, the status is the interrupt status, and in place nothing changes.
TEST_F(Faults, EndlessSedScriptStopsOnTerm) {
  // The signal comes once the script runs (its first command made a file),
  // so a slow start never meets it before the handler is in place.
  auto term_when_started = [&](const std::string &sed_args, const std::string &redirect) {
    return sh("rm -f started; { $M sed -e '1e touch started' " + sed_args + " " + redirect +
              " & pid=$!; while [ ! -e started ]; do sleep 0.05; done; sleep 0.2; kill -TERM $pid; wait $pid; }");
  };
  write("x", "X\n");
  testkit::RunResult r = term_when_started("-e ':a;=;ba'", "<x >out");
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "morvek sed: interrupted\n");
  EXPECT_EQ(read("out").substr(0, 4), "1\n1\n");
  write("f", "keep\n");
  r = term_when_started("-i.bak -e ':a;s/x*/x/;ba' f", "");
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(read("f"), "keep\n");
  EXPECT_NE(access(dir.file("f.bak").c_str(), F_OK), 0);
  expect_no_temporaries();
  // A restart that never reads input (D on a pattern space holding a newline)
  // is a loop too.
  r = term_when_started("-e 's/^/x\\n/;D'", "<x >/dev/null");
  EXPECT_EQ(r.status, 130) << r.err;
}

// Bytes after a NUL are searched and edited like any others, as the system
// tools do.
TEST_F(Faults, BytesAfterANulAreSeen) {
  MORVEK_NEED_PEER("grep");
  MORVEK_NEED_PEER("sed");
  write("nul", std::string("x\0needle\nneedle\0x\nnone\n", 23));
  write("many", std::string("a\0b\0needle and needle\n", 22));
  // ("." never matches a NUL in the system matcher's POSIX syntax, so
  // patterns here do not span one with ".".)
  for (const char *c : {"grep -a needle nul", "grep -ao needle nul", "grep -ac needle nul", "grep -ab needle nul",
                        "grep -l needle nul", "grep -ao needle many", "grep -aow needle many",
                        "sed s/needle/N/g nul", "sed 's/$/END/' nul", "sed -n '/needle/p' nul",
                        "sed 's/[[:alpha:]]*$/X/' many"}) {
    testkit::RunResult ours = sh(std::string("$M ") + c), sys = sh(c);
    EXPECT_EQ(ours.out, sys.out) << c;
    EXPECT_EQ(ours.status, sys.status) << c;
  }
  // The binary file that holds the pattern only after a NUL is reported.
  EXPECT_EQ(sh("$M grep needle nul").out, "Binary file nul matches\n");
}

// Long lines: every match of -o, --color and s///g is found without the
// matcher rescanning the rest of the line (the speed is bench/grep.sh's and
// bench/sed.sh's business; this checks the results over a 2 MB line).
TEST_F(Faults, LongLineMatchesAgreeWithTheSystemTools) {
  MORVEK_NEED_PEER("grep");
  MORVEK_NEED_PEER("sed");
  std::string line;
  const char *words[] = {"alpha ", "beta ", "gamma ", "a1 ", "bb "};
  for (unsigned i = 0; line.size() < 2000000; i = i * 1103515245u + 12345u) line += words[(i >> 16) % 5];
  write("long", line + "\n");
  for (const char *c : {"grep -o a long", "grep -o 'a.' long", "grep -ow a1 long", "grep -bo alpha long",
                        "sed s/a/X/g long", "sed -E 's/(al|ga)[a-z]+/<&>/g' long", "sed 's/a/X/7' long"}) {
    testkit::RunResult ours = sh(std::string("$M ") + c + " | cksum"), sys = sh(std::string(c) + " | cksum");
    EXPECT_EQ(ours.out, sys.out) << c;
  }
  // Joining the lines of a file into one and editing it.
  std::string lines;
  for (int i = 0; i < 20000; i++) lines += "line " + std::to_string(i) + "\n";
  write("lines", lines);
  const char *join = "sed ':a;N;$!ba;s/\\n/ /g' lines | cksum";
  EXPECT_EQ(sh(std::string("$M ") + join).out, sh(join).out);
}

// A reader that goes away (| head) ends an applet as it ends the system
// tools: by SIGPIPE, printing nothing, leaving no temporary.
TEST_F(Faults, ClosedOutputEndsTheRunBySigpipe) {
  if (!testkit::have_tool("bash") || !testkit::have_tool("seq")) GTEST_SKIP() << "needs bash and seq";
  ASSERT_EQ(sh("seq 1 300000 > big && gzip -c big > big.gz && bzip2 -c big > big.bz2 && cp big keep").status, 0);
  const char *cases[] = {
      "$M zcat big.gz",   "$M bzcat big.bz2",          "$M gzip -c big",          "$M bzip2 -c big",
      "$M sed p big",     "echo X | $M sed ':a;=;ba'", "$M grep 1 big",           "$M gunzip -c big.gz",
      "$M sed -i 'w /dev/stdout' big",
  };
  for (const char *c : cases) {
    testkit::RunResult r = sh(std::string("bash -o pipefail -c \"") + c + " | head -n 1 >/dev/null\"");
    EXPECT_EQ(r.status, 141) << c << ": " << r.err;
    EXPECT_EQ(r.err, "") << c;
  }
  EXPECT_EQ(read("big"), read("keep"));  // the in-place run was cut off: the file is as it was
  expect_no_temporaries();
  // The later compressors and tar as well.
  for (const char *c : {"$M lz4 -c big", "$M tar -cf - big", "xz -c big > big.xz && $M xzcat big.xz"}) {
    if (std::string(c).find("xz -c") == 0 && !testkit::have_tool("xz")) continue;
    testkit::RunResult r = sh(std::string("bash -o pipefail -c \"") + c + " | head -c 10 >/dev/null\"");
    EXPECT_EQ(r.status, 141) << c << ": " << r.err;
    EXPECT_EQ(r.err, "") << c;
  }
  // zdiff's decoded operands go too.
  // (Two thousand long lines, all changed: more output than a pipe holds, a
  // cheap comparison.)
  ASSERT_EQ(sh("mkdir t && seq -f %0200g 1 2000 | gzip > a.gz && seq -f %0200g 5001 7000 | gzip > b.gz").status, 0);
  testkit::RunResult r = sh("TMPDIR=$PWD/t bash -o pipefail -c \"$M zdiff a.gz b.gz | head -n 1 >/dev/null\"");
  EXPECT_EQ(r.status, 141) << r.err;
  EXPECT_EQ(sh("find t -mindepth 2").out, "");  // the shared per-user folder may stay, empty
}

// Past a file-size limit the writers fail with their own message and keep
// the input, instead of being killed with a temporary left beside it.
TEST_F(Faults, FileSizeLimitFailsCleanly) {
  if (!testkit::have_tool("bash")) GTEST_SKIP() << "needs bash";
  write("r", testkit::pseudo_random_bytes(200000));
  write("t", std::string(200000, 'a') + "\n");
  ASSERT_EQ(sh("mkdir z b && gzip -c r > z/r.gz && bzip2 -c r > b/r.bz2").status, 0);
  const std::string r = read("r"), t = read("t");
  const char *cases[] = {"$M gzip -k r", "$M bzip2 -k r", "$M gunzip z/r.gz", "$M bunzip2 b/r.bz2",
                         "$M sed -i s/a/b/g t"};
  for (const char *c : cases) {
    testkit::RunResult res = sh(std::string("bash -c 'ulimit -f 64; ") + c + "'");
    EXPECT_NE(res.status, 0) << c;
    EXPECT_LT(res.status, 128) << c << ": killed by a signal";
    // The message is the applet's own: the system's text, or gzip's code (-EFBIG).
    EXPECT_TRUE(res.err.find("File too large") != std::string::npos || res.err.find(": -27") != std::string::npos)
        << c << ": " << res.err;
  }
  EXPECT_EQ(read("r"), r);
  EXPECT_EQ(read("t"), t);
  EXPECT_EQ(sh("ls z b").out, "b:\nr.bz2\n\nz:\nr.gz\n");
  expect_no_temporaries();
  EXPECT_EQ(sh("ls -a z b | grep morvek- || true").out, "");
}

// Writing to standard output, an operand is read through a link or as a
// pipe or device, as the system tools read it; in place, such an operand is
// skipped and the run fails.
TEST_F(Faults, LinksAndPipesAreReadWhenWritingToStandardOutput) {
  MORVEK_NEED_PEER("gzip");
  MORVEK_NEED_PEER("bzip2");
  write("f", "changelog text\n");
  ASSERT_EQ(sh("gzip -c f > f.gz && bzip2 -c f > f.bz2 && ln -s f.gz l.gz && ln -s f.bz2 l.bz2 && ln -s f lf && "
               "mkdir d && ln -s d ld")
                .status,
            0);
  const char *cases[] = {
      "zcat l.gz",          "bzcat l.bz2",           "zcat /dev/stdin < f.gz", "bzcat /dev/stdin < f.bz2",
      "gzip -d -c l.gz",      "bzip2 -d -c l.bz2",       "gzip -c lf | gzip -d -c",  "bzip2 -c lf | bzip2 -d -c",
      "mkfifo p && (cat f.gz > p &) && zcat p",      "gzip -c /dev/stdin < f | gzip -d -c",
  };
  for (const char *c : cases) {
    std::string ours = std::string(c);
    for (const char *tool : {"zcat ", "bzcat ", "gzip ", "bzip2 "})
      for (size_t at = 0; (at = ours.find(tool, at)) != std::string::npos; at += 4) {
        if (at > 0 && ours[at - 1] != ' ' && ours[at - 1] != '(') continue;
        ours.insert(at, "$M ");
      }
    sh("rm -f p");
    testkit::RunResult r = sh(ours);
    EXPECT_EQ(r.status, 0) << ours << ": " << r.err;
    EXPECT_EQ(r.out, "changelog text\n") << ours;
  }
  // A link to a folder is still a folder.
  testkit::RunResult r = sh("$M zcat ld");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek gunzip: ld: is a directory\n");
  // -l of a pipe shows the compressed size as unknown, as for standard input.
  r = sh("rm -f p.gz && mkfifo p.gz && (cat f.gz > p.gz &) && $M gzip -l p.gz; s=$?; rm -f p.gz; exit $s");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 10), "        -1") << r.out;
  // In place, links are skipped with the message, and the run fails.
  for (const char *c : {"$M gzip lf", "$M bzip2 lf", "$M gunzip l.gz", "$M bunzip2 l.bz2"}) {
    r = sh(c);
    EXPECT_EQ(r.status, 1) << c;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << c << ": " << r.err;
  }
  EXPECT_EQ(sh("ls").out, "d\nf\nf.bz2\nf.gz\nl.bz2\nl.gz\nld\nlf\n");
}

// diff -ruN and -rcN of two trees, applied by patch (and git apply) to a
// copy of the old tree, give the new tree exactly: files added and removed
// included.
TEST_F(Faults, RecursiveNewFileDiffRoundTripsThroughPatch) {
  MORVEK_NEED_PEER("patch");
  ASSERT_EQ(sh("mkdir -p old/sub new/sub new/fresh && printf 'a\\nb\\nc\\n' > old/keep && "
               "printf 'a\\nB\\nc\\nd\\n' > new/keep && printf 'gone\\n' > old/sub/removed && "
               "printf 'added\\nx\\n' > new/sub/added && printf 'deep\\n' > new/fresh/file && "
               ": > old/filled && printf 'y\\n' > new/filled && printf 'z\\n' > old/tail && printf 'z\\nw\\n' > new/tail")
                .status,
            0);
  for (const char *fmt : {"-ruN", "-rcN"}) {
    testkit::RunResult r = sh(std::string("$M diff ") + fmt + " old new > p.diff; rm -rf w && cp -r old w && cd w && "
                              "patch -s -p1 -E < ../p.diff && cd .. && diff -r w new");
    EXPECT_EQ(r.status, 0) << fmt << ": " << r.out << r.err << read("p.diff");
  }
  if (testkit::have_tool("git")) {
    testkit::RunResult r = sh("$M diff -ruN old new > p.diff; rm -rf w && cp -r old w && cd w && "
                              "git apply -p1 ../p.diff && cd .. && diff -r w new");
    EXPECT_EQ(r.status, 0) << r.out << r.err << read("p.diff");
  }
  // The absent side is stamped with the epoch in the header's own format.
  testkit::RunResult r = sh("TZ=UTC0 $M diff -uN old/sub/removed new/sub/removed");
  EXPECT_NE(r.out.find("+++ new/sub/removed\t1970-01-01 00:00:00 +0000\n@@ -1 +0,0 @@\n"), std::string::npos)
      << r.out;
}

// An ed script holding a line of one dot still rebuilds the new file with
// ed, and is written as the system diff writes it.
TEST_F(Faults, EdScriptEscapesALoneDot) {
  MORVEK_NEED_PEER("diff");
  const struct {
    const char *old_text, *new_text;
  } cases[] = {
      {"a\nb\n", "a\n.\nb\n"},          {"a\n", "a\n.\n"},          {"a\nb\n", "a\n.\nx\n.\n.\nb\n"},
      {"a\nb\nc\n", "a\n.\nc\n"},        {"", ".\n"},                {"x\n", ".\ny\n"},
  };
  for (const auto &c : cases) {
    write("old", c.old_text);
    write("new", c.new_text);
    testkit::RunResult ours = sh("$M diff -e old new"), sys = sh("diff -e old new");
    EXPECT_EQ(ours.out, sys.out) << c.new_text;
    EXPECT_EQ(ours.status, 1);
    if (testkit::have_tool("ed")) {
      testkit::RunResult r = sh("cp old work && ($M diff -e old new; echo w) | ed -s work && cat work");
      EXPECT_EQ(r.out, c.new_text) << r.err;
    }
  }
}

// sed's empty expression is the last one applied while running, as in the
// system sed; with none applied yet the run stops with a message.
TEST_F(Faults, SedEmptyExpressionIsTheLastApplied) {
  MORVEK_NEED_PEER("sed");
  write("r", "a\nstart\nb\nc\nend\nd\n");
  for (const char *script : {"/start/,/end/{//!p;}", "/b/s//X/p", "s/a/A/;s//B/p", "/c/d;s//Q/p", "/a/,/c/{//!d;};p",
                             "/[ce]/{s//<&>/;p;}", "/n/!{//p;}"}) {
    testkit::RunResult ours = sh(std::string("$M sed -n '") + script + "' r"), sys = sh(std::string("sed -n '") + script + "' r");
    EXPECT_EQ(ours.out, sys.out) << script;
    EXPECT_EQ(ours.status, sys.status) << script;
  }
  for (const char *script : {"s//x/", "$!{//d;}", "2{//p;}"}) {
    testkit::RunResult r = sh(std::string("$M sed '") + script + "' r");
    EXPECT_EQ(r.status, 1) << script;
    EXPECT_EQ(r.err, "morvek sed: no previous regular expression\n") << script;
    EXPECT_EQ(r.out, std::string(script)[0] == '2' ? "a\n" : "") << script;  // the run stops at that line
  }
  write("f", "one\n");
  EXPECT_EQ(sh("$M sed -i s//x/ f").status, 1);
  EXPECT_EQ(read("f"), "one\n");
  expect_no_temporaries();
}

// Records that end in NUL bytes make no file binary under -z.
TEST_F(Faults, NullDataFilesAreNotBinary) {
  write("recs", std::string("alpha\0beta\0gamma\0", 17));
  for (const char *opts : {"-z", "-zI", "-zc"}) {
    testkit::RunResult r = sh(std::string("$M grep ") + opts + " a recs | tr '\\0' '\\n'");
    EXPECT_EQ(r.status, 0) << opts;
    EXPECT_EQ(r.out.find("Binary"), std::string::npos) << opts << ": " << r.out;
    EXPECT_NE(r.out, "") << opts;
  }
  EXPECT_EQ(sh("$M grep -zc a recs").out, "3\n");
  // Without -z the same file is binary.
  EXPECT_EQ(sh("$M grep a recs").out, "Binary file recs matches\n");
}

// A record read without its terminator is written without one; the
// terminator is written before the next write to that stream, so sed never
// adds bytes the script did not touch.
TEST_F(Faults, SedKeepsAMissingFinalTerminator) {
  MORVEK_NEED_PEER("sed");
  write("g1", "a");
  write("g2", "b");
  write("g3", "x\ny");
  write("z", std::string("a\0b", 3));
  const char *cases[] = {"p g1",        "p g1 g2",       "'a X' g1",   "'i X' g3",  "= g1 g2",  "-n l g3",
                         "s/y/Y/p g3",  "'$!d' g3",      "G g3",       "x g3",      "-n p g3",  "-s p g1 g2",
                         "'1h;2g' g3",  "'w out' g3",    "-z p z",     "-z '$!d' z", "'$a X' g3", "'r g1' g3",
                         "-n '$p' g1 g2", "P g3",        "'N;P' g3"};
  for (const char *c : cases) {
    testkit::RunResult ours = sh(std::string("$M sed ") + c + " | od -c"), sys = sh(std::string("sed ") + c + " | od -c");
    EXPECT_EQ(ours.out, sys.out) << c;
  }
  // (The system sed's q writes the terminator anyway; here q keeps the rule.)
  EXPECT_EQ(sh("$M sed '$q' g3").out, "x\ny");
  // w files and in-place files are streams of their own.
  sh("$M sed -n 'w mine' g3; sed -n 'w theirs' g3");
  EXPECT_EQ(read("mine"), read("theirs"));
  EXPECT_EQ(read("mine"), "x\ny");
  ASSERT_EQ(sh("$M sed -i p g1 g2").status, 0);
  EXPECT_EQ(read("g1"), "a\na");
  EXPECT_EQ(read("g2"), "b\nb");
  ASSERT_EQ(sh("$M sed -i s/q/r/ g3").status, 0);
  EXPECT_EQ(read("g3"), "x\ny");  // untouched bytes stay
}

// Many plain patterns go to the literal-set matcher; it selects the records
// and -o spans the joined expression would, as the system grep does.
TEST_F(Faults, ManyLiteralPatternsAgreeWithTheSystemGrep) {
  MORVEK_NEED_PEER("grep");
  std::string pats, text;
  unsigned x = 7;
  auto next = [&] { return (x = x * 1103515245u + 12345u) >> 16; };
  auto word = [&] {
    std::string w;
    for (unsigned n = 2 + next() % 8; n; n--) w += static_cast<char>("abcdefgh_.X"[next() % 11]);
    return w;
  };
  for (int i = 0; i < 20000; i++) pats += word() + "\n";
  for (int i = 0; i < 3000; i++) {
    std::string line;
    for (unsigned n = next() % 9; n; n--) line += word() + (next() % 3 ? " " : "-");
    text += line + "\n";
  }
  write("pats", pats);
  write("small", "ab\nabc\nbcd\nX\n");
  write("text", text);
  for (const char *c : {"-c -F -f pats text", "-F -f pats text", "-o -F -f pats text", "-cw -F -f pats text",
                        "-cx -F -f pats text", "-ci -F -f pats text", "-io -F -f small text", "-ow -F -f small text",
                        "-c -f small text", "-o -f small text", "-x -f small text", "-v -f small text",
                        "-c -e ab -e '' text", "-nbo -F -f small text"}) {
    testkit::RunResult ours = sh(std::string("$M grep ") + c + " | cksum"), sys = sh(std::string("grep ") + c + " | cksum");
    EXPECT_EQ(ours.out, sys.out) << c;
  }
}

// gzip and bzip2 read bundled letters, "-" and "--" as scripts and
// Makefiles write them; the system's own zcat, zgrep and zdiff scripts run
// with morvek installed as gzip.
TEST_F(Faults, CompressorsTakeBundlesDashAndDoubleDash) {
  MORVEK_NEED_PEER("gzip");
  MORVEK_NEED_PEER("bzip2");
  write("f", "alpha\nbeta\n");
  write("g", "alpha\ngamma\n");
  ASSERT_EQ(sh("gzip -c f > f.gz && gzip -c g > g.gz && bzip2 -c f > f.bz2 && cp f ./-f").status, 0);
  const struct {
    const char *cmd;
    const char *out;
  } cases[] = {
      {"$M gzip -cd f.gz", "alpha\nbeta\n"},          {"$M gzip -9c f | gzip -d", "alpha\nbeta\n"},
      {"$M bzip2 -dc f.bz2", "alpha\nbeta\n"},        {"$M bzip2 -9kc f | bzip2 -d", "alpha\nbeta\n"},
      {"$M gzip -c -- -f | gzip -d", "alpha\nbeta\n"}, {"$M bzip2 -c -- -f | bzip2 -d", "alpha\nbeta\n"},
      {"$M gzip - < f | gzip -d", "alpha\nbeta\n"},   {"$M bzip2 - < f | bzip2 -d", "alpha\nbeta\n"},
      {"$M gunzip -c - < f.gz", "alpha\nbeta\n"},     {"$M gzip -cS .gz -d f.gz", "alpha\nbeta\n"},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = sh(c.cmd);
    EXPECT_EQ(r.status, 0) << c.cmd << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.cmd;
  }
  // "-" writes to standard output: no name in the header, nothing removed.
  EXPECT_EQ(sh("$M gzip - < f | gzip -dc -N -l | tail -n 1 | grep -c stdout || true").out, "1\n");
  EXPECT_EQ(read("f"), "alpha\nbeta\n");
  testkit::RunResult r = sh("$M gzip -dx f.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek gzip: invalid option \xe2\x80\x94 -x\n");
  // The system's scripts, with morvek answering to "gzip".
  if (testkit::have_tool("zcat") && testkit::have_tool("zgrep") && testkit::have_tool("zdiff")) {
    ASSERT_EQ(sh("mkdir bin && ln -s \"$M\" bin/gzip 2>/dev/null || ln -s " + testkit::morvek_bin() + " bin/gzip").status, 0);
    EXPECT_EQ(sh("PATH=$PWD/bin:$PATH zcat f.gz").out, "alpha\nbeta\n");
    EXPECT_EQ(sh("PATH=$PWD/bin:$PATH zgrep beta f.gz").out, "beta\n");
    r = sh("PATH=$PWD/bin:$PATH zdiff f.gz g.gz");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "2c2\n< beta\n---\n> gamma\n");
  }
}

// Under -z every printed record, context line and -o match ends in a NUL
// byte, as xargs -0 expects; separators, counts and names keep newlines.
TEST_F(Faults, NullDataOutputEndsInNul) {
  MORVEK_NEED_PEER("grep");
  write("recs", std::string("alpha one\0beta\0gamma\nalpha\0delta\0alpha two\0", 43));
  for (const char *c : {"-z alpha recs", "-z -o alpha recs", "-z -A1 beta recs", "-z -B1 delta recs",
                        "-z -C1 -e one -e two recs", "-zc alpha recs", "-zl alpha recs", "-zL zzz recs",
                        "-zH alpha recs", "-zv alpha recs", "-zZl alpha recs"}) {
    testkit::RunResult ours = sh(std::string("$M grep ") + c + " | od -c"), sys = sh(std::string("grep ") + c + " | od -c");
    EXPECT_EQ(ours.out, sys.out) << c;
  }
  if (testkit::have_tool("xargs")) {
    EXPECT_EQ(sh("$M grep -z alpha recs | xargs -0 -n1 printf x | wc -c").out, "3\n");
  }
}

// Under -o an empty match prints nothing and counts nothing; a record whose
// only matches are empty is still selected, as with the system grep.
TEST_F(Faults, EmptyMatchesPrintNothingUnderO) {
  MORVEK_NEED_PEER("grep");
  write("n", "a12b345\nxyz\n7\n");
  for (const char *c : {"-o '[0-9]*' n", "-on '[0-9]*' n", "-ob '[0-9]*' n", "-o 'x*' n",
                        "-o -m1 '[0-9]*' n", "-o -e '[0-9]*' -e y n", "-o '' n"}) {
    testkit::RunResult ours = sh(std::string("$M grep ") + c), sys = sh(std::string("grep ") + c);
    EXPECT_EQ(ours.out, sys.out) << c;
    EXPECT_EQ(ours.status, sys.status) << c;
  }
  // The count of -c -o is of matches here: empty ones add nothing.
  EXPECT_EQ(sh("$M grep -c -o '[0-9]*' n").out, "3\n");
  testkit::RunResult r = sh("$M grep -c -o 'q*' n");
  EXPECT_EQ(r.out, "0\n");
  EXPECT_EQ(r.status, 0);  // the records are selected all the same
}

// Under -q a selected line gives status 0 even when another input failed.
TEST_F(Faults, QuietMatchWinsOverErrors) {
  MORVEK_NEED_PEER("grep");
  write("present", "a word here\n");
  for (const char *c : {"-q word present missing", "-q word missing present", "-qs word missing present",
                        "-q nothing present missing", "-q word missing"}) {
    testkit::RunResult ours = sh(std::string("$M grep ") + c), sys = sh(std::string("grep ") + c);
    EXPECT_EQ(ours.status, sys.status) << c;
    EXPECT_EQ(ours.out, "") << c;
  }
}

// Devices and pipes named as operands are read whole like standard input:
// /dev/null is empty, process substitution and FIFOs compare as the system
// diff compares them.
TEST_F(Faults, DiffReadsDevicesAndPipes) {
  MORVEK_NEED_PEER("diff");
  write("a", "c\nb\na\n");
  write("b", "b\nd\na\n");
  const char *cases[] = {"diff /dev/null a", "diff a /dev/null", "diff -e /dev/null a", "diff a /dev/stdin < b",
                         "diff /dev/stdin a < b", "diff -u /dev/null a | tail -n +3"};
  for (const char *c : cases) {
    testkit::RunResult ours = sh(std::string("$M ") + c), sys = sh(c);
    EXPECT_EQ(ours.out, sys.out) << c;
    EXPECT_EQ(ours.status, sys.status) << c << ": " << ours.err;
  }
  if (testkit::have_tool("bash")) {
    testkit::RunResult ours = sh("bash -c '$M diff <(sort a) <(sort b)'"), sys = sh("bash -c 'diff <(sort a) <(sort b)'");
    EXPECT_EQ(ours.out, sys.out);
    EXPECT_EQ(ours.status, 1) << ours.err;
  }
  testkit::RunResult r = sh("mkfifo p && (cat b > p &) && $M diff a p");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, sh("diff a b").out);
  // The usual creation patch applies.
  if (testkit::have_tool("patch")) {
    r = sh("$M diff -u /dev/null a > c.diff; mkdir w && cd w && patch -s -p0 -o made < ../c.diff && cat made");
    EXPECT_EQ(r.out, "c\nb\na\n") << r.err;
  }
  // A folder keeps its rule.
  r = sh("mkdir d && $M diff a d");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek diff: d: Is a directory\n");
}

}  // namespace
