// bzip2, bunzip2 and bzcat commands: interoperation with the system bzip2,
// file naming, options, bad input (the input must survive every failure) and
// the test mode that writes nothing.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "words/version.h"
#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

std::string mv() { return shell_quote(testkit::morvek_bin()); }

// Words come from a linear congruential generator with a fixed seed, so a call with the same n
// gives the same bytes again and a shorter text is a prefix of a longer one. Tests may therefore
// rebuild the expected data instead of keeping it.
std::string text(size_t n) {
  std::string s;
  unsigned x = 12345;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    static const char *const w[] = {"alpha ", "beta ", "gamma ", "delta\n", "sort ", "block ", "the ", "of "};
    // Bits 16 to 18 pick the word, because the low bits of a generator modulo a power of two
    // repeat after a few steps and would give a much too regular text.
    s += w[(x >> 16) % 8];
  }
  // The last word may run past n; the cut makes the size exact, which the tests that count blocks
  // depend on.
  s.resize(n);
  return s;
}

// lstat looks at the entry itself, so a link counts as existing even when its target is gone.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Names in the folder, to prove that no temporary was left behind.
std::vector<std::string> names(const std::string &dir) {
  // A folder that cannot be opened gives an empty list rather than an error.
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets a list taken before a command be compared with one
  // taken after it.
  std::sort(out.begin(), out.end());
  return out;
}

// Commands run inside the folder and name files by their bare names, so the expected messages can
// be written out in full without the temporary path.
testkit::RunResult in_dir(const testkit::TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

}  // namespace

TEST(Bzip2Command, CompressesForTheSystemToolAndBack) {
  MORVEK_NEED_PEER("bzip2");
  // The "runs" case sits on the edges of bzip2's first run-length step, which writes four equal
  // bytes and then a count of further ones, up to 255 in a run: 4 gives count 0, 5 gives 1, 255
  // gives 251, and 256 has to start a second run. The 250000-byte text needs at least three blocks
  // at level 1 and fits in one at level 9.
  struct Case {
    const char *name;
    std::string data;
    const char *level;
    char digit;
  } cases[] = {
      {"runs", std::string(4, 'a') + "x" + std::string(5, 'b') + std::string(255, 'c') + std::string(256, 'd'), "",
       '9'},
      {"one", "Z", "", '9'},
      {"empty", "", "", '9'},
      {"text1", text(250000), "-1 ", '1'},
      {"text9", text(250000), "-9 ", '9'},
      {"best", text(1000), "--best ", '9'},
      {"fast", text(1000), "--fast ", '1'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir d;
    write_file(d.file("f"), c.data);
    // 0640 differs from the 0644 that the usual umask would give a new file, so the mode check on
    // f.bz2 shows that the mode was carried over from the input.
    chmod(d.file("f").c_str(), 0640);
    // A level brings its own trailing space: "-1 " makes "bzip2 -1 f", while the empty one makes
    // "bzip2 f" and so tests the default, which must write the digit 9.
    auto r = in_dir(d, mv() + " bzip2 " + c.level + "f");
    ASSERT_EQ(r.status, 0) << r.err;
    // Without -k a successful run replaces the input by the output.
    EXPECT_FALSE(exists(d.file("f")));
    std::string packed = read_file(d.file("f.bz2"));
    ASSERT_GE(packed.size(), 4u);
    // A stream opens with "BZh" and one digit, the block size in units of 100000 bytes.
    EXPECT_EQ(packed.substr(0, 4), std::string("BZh") + c.digit);
    struct stat st;
    ASSERT_EQ(stat(d.file("f.bz2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto t = in_dir(d, "bzip2 -t -v f.bz2");
    EXPECT_EQ(t.status, 0) << t.err;
    auto back = in_dir(d, "bzip2 -d -c f.bz2");
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 250000 bytes of data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(back.out == c.data);

    // And the other way: the system's file through bunzip2 and bzcat.
    write_file(d.file("g"), c.data);
    ASSERT_EQ(in_dir(d, std::string("bzip2 ") + c.level + "g").status, 0);
    auto cat = in_dir(d, mv() + " bzcat g.bz2");
    EXPECT_EQ(cat.status, 0) << cat.err;
    EXPECT_TRUE(cat.out == c.data);
    auto un = in_dir(d, mv() + " bunzip2 g.bz2");
    EXPECT_EQ(un.status, 0) << un.err;
    EXPECT_FALSE(exists(d.file("g.bz2")));
    EXPECT_TRUE(read_file(d.file("g")) == c.data);
  }
}

// Without pipefail a pipeline has the status of its last command. In the first one a failure of
// morvek can only show in the data, so the next two put morvek last and check its own status.
TEST(Bzip2Command, StandardStreams) {
  MORVEK_NEED_PEER("bzip2");
  const std::string data = text(50000);
  auto z = run_shell(mv() + " bzip2 | bzip2 -d", data);
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_TRUE(z.out == data);
  auto c = run_shell("bzip2 | " + mv() + " bzcat", data);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_TRUE(c.out == data);
  auto d = run_shell("bzip2 | " + mv() + " bzip2 -d", data);
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_TRUE(d.out == data);
  // -c keeps the input and writes the stream out.
  testkit::TempDir dir;
  write_file(dir.file("k"), data);
  auto k = in_dir(dir, mv() + " bzip2 -c k > k.out");
  EXPECT_EQ(k.status, 0);
  EXPECT_TRUE(exists(dir.file("k")));
  EXPECT_FALSE(exists(dir.file("k.bz2")));
  EXPECT_TRUE(in_dir(dir, "bzip2 -d -c k.out").out == data);
}

TEST(Bzip2Command, OptionWords) {
  testkit::TempDir d;
  write_file(d.file("f"), "data");
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"bzip2 -0 f", 1, "morvek bzip2: invalid option -- -0\n"},
      // Letters bundle, each as if alone: a bad one is named alone.
      {"bzip2 -d0c f", 1, "morvek bzip2: invalid option -- -0\n"},
      {"bzip2 --nope f", 1, "morvek bzip2: invalid option -- --nope\n"},
  };
  // The whole of standard error is compared, so a second message or a usage text after the first
  // line would fail too.
  for (const Case &c : cases) {
    auto r = in_dir(d, mv() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  // A refused option must stop the run before the operand is touched, even when valid letters such
  // as d and c stand beside it.
  EXPECT_TRUE(exists(d.file("f")));
  EXPECT_FALSE(exists(d.file("f.bz2")));

  auto v = run_shell(mv() + " bzip2 -V");
  EXPECT_EQ(v.status, 0);
  // rfind with position 0 tries the start only, so a result of 0 means "begins with".
  EXPECT_EQ(v.out.rfind("morvek ", 0), 0u);
  auto l = run_shell(mv() + " bzip2 -L");
  EXPECT_EQ(l.status, 0);
  // The version macro is joined to its neighbours at compile time, so it has to be a string
  // literal.
  EXPECT_EQ(l.out.rfind("morvek bzip2 " MORVEK_VERSION "\n", 0), 0u);
  EXPECT_NE(l.out.find("This is free software with NO WARRANTY.\n"), std::string::npos);
  auto h = run_shell(mv() + " bunzip2 --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("bunzip2"), std::string::npos);

  std::string many = mv() + " bzip2 -k";
  // Only the number of operands matters here, so one name is repeated 257 times.
  for (int i = 0; i < 257; i++) many += " f";
  auto m = in_dir(d, many);
  EXPECT_EQ(m.status, 1);
  EXPECT_EQ(m.err, "morvek bzip2: too many input files\n");
}

TEST(Bzip2Command, DecompressedNames) {
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir d;
  const std::string data = text(3000);
  write_file(d.file("src"), data);
  // The five files hold the same stream and differ in name alone, so what bunzip2 does with each
  // depends on its suffix.
  ASSERT_EQ(in_dir(d, "bzip2 -c src > a.tbz && bzip2 -c src > b.tbz2 && bzip2 -c src > c.bz && "
                      "bzip2 -c src > e.txt && bzip2 -c src > .bz2")
                .status,
            0);
  // The two short tar suffixes turn into .tar, while .bz is simply dropped.
  struct Case {
    const char *in, *out;
  } cases[] = {{"a.tbz", "a.tar"}, {"b.tbz2", "b.tar"}, {"c.bz", "c"}};
  for (const Case &c : cases) {
    auto r = in_dir(d, mv() + " bunzip2 " + c.in);
    EXPECT_EQ(r.status, 0) << c.in << r.err;
    EXPECT_TRUE(read_file(d.file(c.out)) == data) << c.in;
    EXPECT_FALSE(exists(d.file(c.in))) << c.in;
  }
  auto bad = in_dir(d, mv() + " bunzip2 e.txt");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "morvek bunzip2: e.txt: doesn't have a .bz2 suffix (use -f)\n");
  // Taking the suffix off a file named just .bz2 would leave an empty output name, so it is
  // refused as if it had no suffix.
  auto bare = in_dir(d, mv() + " bunzip2 .bz2");
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "morvek bunzip2: .bz2: doesn't have a .bz2 suffix (use -f)\n");
  auto forced = in_dir(d, mv() + " bunzip2 -f e.txt");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(read_file(d.file("e.txt")) == data);  // decompressed in place
}

// One folder serves all the steps, and their order matters: the refused bzip2 must leave f for the
// forced one, whose f.bz2 is then the input of the refused bunzip2.
TEST(Bzip2Command, ExistingOutputsAndOperandKinds) {
  testkit::TempDir d;
  write_file(d.file("f"), "new contents\n");
  write_file(d.file("f.bz2"), "precious");
  auto r = in_dir(d, mv() + " bzip2 f");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek bzip2: f.bz2 already exists; not compressed (use -f)\n");
  EXPECT_EQ(read_file(d.file("f.bz2")), "precious");
  EXPECT_TRUE(exists(d.file("f")));
  // -f allows the overwrite and -k keeps f, which the next steps need as an output name already
  // taken.
  auto f = in_dir(d, mv() + " bzip2 -f -k f");
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(read_file(d.file("f.bz2")).substr(0, 3), "BZh");
  EXPECT_TRUE(exists(d.file("f")));

  // New contents make an overwrite visible: f.bz2 still decodes to the earlier text.
  write_file(d.file("f"), "other");
  auto u = in_dir(d, mv() + " bunzip2 f.bz2");
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err, "morvek bunzip2: f already exists; not overwritten (use -f)\n");
  EXPECT_EQ(read_file(d.file("f")), "other");
  EXPECT_TRUE(exists(d.file("f.bz2")));

  mkdir(d.file("dir").c_str(), 0755);
  // The link points at an existing regular file, so the refusal is about the link itself and not
  // its target.
  symlink("f", d.file("link").c_str());
  auto dir = in_dir(d, mv() + " bzip2 dir");
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "morvek bzip2: dir: is a directory\n");
  auto link = in_dir(d, mv() + " bzip2 link");
  EXPECT_EQ(link.status, 1);  // skipping an operand in place is a failure
  EXPECT_EQ(link.err, "morvek bzip2: link: not a regular file\n");
  EXPECT_FALSE(exists(d.file("link.bz2")));
  auto missing = in_dir(d, mv() + " bunzip2 nothere.bz2");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "morvek bunzip2: nothere.bz2: No such file or directory\n");
  // -q silences the messages for both skipped operands but must not turn the failure into success.
  auto quiet = in_dir(d, mv() + " bzip2 -q dir link");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");

  write_file(d.file("empty"), "");
  auto v = in_dir(d, mv() + " bzip2 -v empty");
  EXPECT_EQ(v.status, 0);
  // An empty input has no ratio, as the size to divide by is zero; the report must still be a
  // plain 0.0%.
  EXPECT_EQ(v.err, "empty: 0.0%\n");
}

TEST(Bzip2Command, TestModeWritesNothing) {
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir d;
  const std::string data = text(20000);
  write_file(d.file("plain"), data);
  // -k leaves plain beside plain.bz2, as one is needed for the passing tests and the other for the
  // failing one.
  ASSERT_EQ(in_dir(d, "bzip2 -k plain").status, 0);
  const auto before = names(d.path());
  for (const char *cmd : {" bzip2 -t plain.bz2", " bunzip2 -t plain.bz2", " bzcat -t plain.bz2"}) {
    auto r = in_dir(d, mv() + cmd);
    EXPECT_EQ(r.status, 0) << cmd << r.err;
    EXPECT_EQ(r.out, "") << cmd;
  }
  auto v = in_dir(d, mv() + " bzip2 -t -v plain.bz2");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "plain.bz2: done\n");
  // A plain file is not compressed by -t: it fails the test and stays as it is.
  auto p = in_dir(d, mv() + " bzip2 -t plain");
  EXPECT_EQ(p.status, 1);
  // The message carries the name bunzip2 although the command word was bzip2.
  EXPECT_EQ(p.err, "morvek bunzip2: plain: not bzip2 format\n");
  EXPECT_EQ(names(d.path()), before);
  EXPECT_TRUE(read_file(d.file("plain")) == data);
}

TEST(Bzip2Command, BadInputFailsAndKeepsTheInput) {
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir d;
  const std::string data = text(30000) + std::string(1000, 'q');
  write_file(d.file("src"), data);
  ASSERT_EQ(in_dir(d, "bzip2 -k src").status, 0);
  const std::string good = read_file(d.file("src.bz2"));
  std::string crc = good;
  // Bytes 0 to 3 are the header, 4 to 9 the block mark and 10 to 13 the block CRC. Flipping one
  // bit of byte 11 leaves the compressed data whole, so only the checksum comparison can fail.
  crc[11] = static_cast<char>(crc[11] ^ 0x40);  // the stored block CRC
  std::string trail = good + "junk";

  // Find the cut right after the last block: the one prefix the block-wise
  // decoder accepts; the commands must refuse it as incomplete.
  struct Case {
    const char *name;
    std::string bytes;
    // A cut inside a block may first show as missing bits or as a code that does not exist, so
    // either message is accepted there.
    std::vector<std::string> texts;  // any of these
  } cases[] = {
      {"crc.bz2", crc, {"CRC check failed"}},
      {"cut_block.bz2", good.substr(0, good.size() / 2), {"truncated or malformed stream", "invalid Huffman code"}},
      {"cut_tables.bz2", good.substr(0, 40), {"truncated or malformed stream", "invalid Huffman code"}},
      {"header.bz2", good.substr(0, 4), {"truncated or malformed stream"}},
      {"boundary1.bz2", good.substr(0, good.size() - 10), {"truncated or malformed stream"}},
      {"boundary2.bz2", good.substr(0, good.size() - 11), {"truncated or malformed stream"}},
      {"trailing.bz2", trail, {"truncated or malformed stream"}},
      {"notbz.bz2", "hello there, plain text", {"not bzip2 format"}},
      {"digit.bz2", "BZh0" + good.substr(4), {"invalid blocksize"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d.file(c.name), c.bytes);
    // The list is taken after the bad file is written, so that file belongs to what must remain.
    const auto before = names(d.path());
    auto r = in_dir(d, mv() + " bunzip2 " + c.name);
    EXPECT_EQ(r.status, 1);
    bool matched = false;
    for (const std::string &t : c.texts)
      matched = matched || r.err == "morvek bunzip2: " + std::string(c.name) + ": " + t + "\n";
    EXPECT_TRUE(matched) << r.err;
    EXPECT_EQ(names(d.path()), before);  // input kept, no output, no temporary
    EXPECT_EQ(read_file(d.file(c.name)), c.bytes);
    auto cat = in_dir(d, mv() + " bzcat " + c.name);
    EXPECT_EQ(cat.status, 1);
  }
  // The system tool agrees that the cut streams are broken.
  EXPECT_NE(in_dir(d, "bzip2 -t header.bz2").status, 0);
  EXPECT_NE(in_dir(d, "bzip2 -t boundary1.bz2").status, 0);

  // One bad operand does not stop the others; the exit code is the worst.
  auto mixed = in_dir(d, mv() + " bunzip2 -k crc.bz2 src.bz2 -f");
  EXPECT_EQ(mixed.status, 1);
  EXPECT_TRUE(read_file(d.file("src")) == data);
}

TEST(Bzip2Command, ConcatenatedFilesDecodeWhole) {
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir d;
  write_file(d.file("a"), text(10000));
  write_file(d.file("b"), std::string(5000, 'b') + "end");
  // The first stream is level 9 from the system tool and the second level 1 from morvek, so the
  // decoder has to read the block size anew at the second header.
  ASSERT_EQ(in_dir(d, "bzip2 -c a > ab.bz2 && " + mv() + " bzip2 -c -1 b >> ab.bz2").status, 0);
  auto r = in_dir(d, mv() + " bzcat ab.bz2");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == text(10000) + std::string(5000, 'b') + "end");
  auto u = in_dir(d, mv() + " bunzip2 -k ab.bz2");
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_TRUE(read_file(d.file("ab")) == r.out);
}

TEST(Bzip2Command, NoOperandsAtATerminal) {
  MORVEK_NEED_PEER("script");
  // script gives the command a terminal on standard input.
  for (const char *word : {"bzip2", "bunzip2", "bzcat"}) {
    // With -e script returns the command's own status. The terminal merges both output streams, so
    // the message is looked for in r.out, and by find because a terminal also changes line ends.
    auto r = run_shell("script -qec " + shell_quote(mv() + " " + word) + " /dev/null");
    EXPECT_EQ(r.status, 1) << word;
    EXPECT_NE(r.out.find(std::string("morvek ") + word + ": no files"), std::string::npos) << word << r.out;
  }
}

TEST(Bzip2Command, TemporaryIsNeverAnExistingEntry) {
  // The shell's pid becomes the program's through exec, so the first
  // temporary names are known in advance: plant links there on both sides.
  MORVEK_NEED_PEER("bzip2");
  testkit::TempDir d;
  write_file(d.file("victim"), "keep me");
  const std::string data = text(5000);
  write_file(d.file("f"), data);
  chmod(d.file("f").c_str(), 0640);
  // A program that opened the planted name for writing would follow the link and overwrite victim.
  auto r = in_dir(d, "ln -s victim f.bz2.morvek-tmp-$$ && exec " + mv() + " bzip2 -k f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  EXPECT_EQ(in_dir(d, "bzip2 -t f.bz2").status, 0);
  struct stat st;
  ASSERT_EQ(lstat(d.file("f.bz2").c_str(), &st), 0);
  // lstat shows the entry itself: f.bz2 must be a regular file, not the planted link renamed into
  // place.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // f is still there because of -k, so the archive is renamed to give bunzip2 a free output name,
  // g.
  ASSERT_EQ(in_dir(d, "mv f.bz2 g.bz2").status, 0);
  r = in_dir(d, "ln -s victim g.morvek-tmp-$$ && exec " + mv() + " bunzip2 g.bz2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  EXPECT_TRUE(read_file(d.file("g")) == data);
  // The planted links remain, but -type f passes over them; only a temporary left by the program
  // would be listed.
  EXPECT_EQ(in_dir(d, "find . -name '*.morvek-tmp-*' -type f").out, "");
}

// Blocks reach standard output as they are decoded: a bad block late in the
// file leaves the blocks before it written and fails the run, while a file
// output (and an existing file of that name) stays untouched.
TEST(Bzip2Command, LateErrorKeepsTheGoodBlocksOnStandardOutputOnly) {
  testkit::TempDir d;
  const std::string data = text(450000);  // no runs: level-1 blocks of exactly 100000 bytes
  write_file(d.file("src"), data);
  ASSERT_EQ(in_dir(d, mv() + " bzip2 -1 -k src").status, 0);
  std::string bad = read_file(d.file("src.bz2"));
  // 450000 bytes make four full blocks and one of 50000. The trailer takes only about the last 11
  // bytes, so 200 from the end lies in the fifth block, and the four before it decode to 400000
  // bytes.
  bad[bad.size() - 200] = static_cast<char>(bad[bad.size() - 200] ^ 0x10);  // inside the fifth block
  write_file(d.file("bad.bz2"), bad);
  write_file(d.file("bad"), "keep me");

  for (const char *cmd : {" bzcat bad.bz2", " bunzip2 -c bad.bz2", " bunzip2 -c < bad.bz2"}) {
    SCOPED_TRACE(cmd);
    auto r = in_dir(d, mv() + cmd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 400000u);
    EXPECT_TRUE(r.out == data.substr(0, 400000));
    EXPECT_EQ(r.err.rfind("morvek bunzip2: ", 0), 0u) << r.err;
  }
  const auto before = names(d.path());
  // -f permits replacing the file named bad, yet a failed decode must leave it as it was.
  auto f = in_dir(d, mv() + " bunzip2 -f bad.bz2");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(read_file(d.file("bad")), "keep me");
  EXPECT_EQ(names(d.path()), before);  // no temporary left, the input kept
  auto t = in_dir(d, mv() + " bunzip2 -t bad.bz2");
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "");
}

// The interrupt reaches the block workers: an endless input stops promptly
// with status 1 in both directions.
TEST(Bzip2Command, InterruptStopsAnEndlessStream) {
  MORVEK_NEED_PEER("timeout");
  testkit::TempDir d;
  write_file(d.file("a"), text(300000));
  ASSERT_EQ(in_dir(d, mv() + " bzip2 -1 -k a").status, 0);
  // -k: a run that ignored the interrupt is killed after 60 s (status 137).
  const std::string to = "timeout --preserve-status -k 60 -s INT 1 ";
  auto z = in_dir(d, to + mv() + " bzip2 -c < /dev/urandom > /dev/null; echo \"status=$?\"");
  // The first letter is left out so that the word matches with or without a capital.
  EXPECT_EQ(z.out, "status=1\n") << z.err;
  EXPECT_NE(z.err.find("nterrupted"), std::string::npos) << z.err;
  // Repeating a.bz2 forms an endless chain of valid streams. Once the reader is gone, cat fails on
  // the closed pipe and the loop ends; the pipeline's status is that of the timeout command.
  auto u = in_dir(d, "(while cat a.bz2; do :; done) 2>/dev/null | " + to + mv() +
                         " bzcat > /dev/null; echo \"status=$?\"");
  EXPECT_EQ(u.out, "status=1\n") << u.err;
  EXPECT_NE(u.err.find("nterrupted"), std::string::npos) << u.err;
}
