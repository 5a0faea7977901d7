// lz4, unlz4, lz4cat, brotli, unbrotli and brotlicat: both directions with the
// system tools, names and suffixes, the codec texts on bad input, and the
// output replacement that never overwrites what it did not mean to.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "applets/whole_file.h"
#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

// Checks the lz4 and brotli commands by piping data between them and the system tools, with cmp
// deciding whether the bytes came back unchanged. The helpers run shell lines inside a temporary
// directory and generate repeatable text, so an expected value can be built again instead of
// stored. Failure cases also check that the source survives and no output appears. The last test
// calls the file-replacing function directly, without a command.
std::string mv() { return shell_quote(testkit::morvek_bin()); }

// lstat does not follow links, so a dangling symlink still counts as existing.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// input becomes the command's stdin. For a pipeline the status is that of its last command, which
// is why the round trips end in cmp.
testkit::RunResult in_dir(const testkit::TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

// The fixed seed gives the same text for the same length, which the tests rely on when they call
// text(1000) again as the expected value. Unsigned overflow wraps by definition. The index uses
// the higher bits, as the low bits of such a generator repeat quickly.
std::string text(size_t n) {
  std::string s;
  unsigned x = 99;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    static const char *const w[] = {"frame ", "block ", "meta ", "window\n", "the ", "of "};
    s += w[(x >> 16) % 6];
  }
  // The last word can overshoot by up to six bytes; cutting it makes the length exact.
  s.resize(n);
  return s;
}

TEST(Lz4Command, BothWaysWithTheSystemLz4) {
  MORVEK_NEED_PEER("lz4");
  testkit::TempDir d;
  write_file(d.file("t"), text(3000000));
  write_file(d.file("e"), "");
  for (const char *f : {"t", "e"}) {
    SCOPED_TRACE(f);
    std::string s = f;
    EXPECT_EQ(in_dir(d, "lz4 -q -c " + s + " | " + mv() + " unlz4 -c | cmp - " + s).status, 0);
    EXPECT_EQ(in_dir(d, mv() + " lz4 -c " + s + " | lz4 -q -dc | cmp - " + s).status, 0);
    // Without a file operand lz4cat must read stdin and write stdout.
    EXPECT_EQ(in_dir(d, "lz4 -q -c " + s + " | " + mv() + " lz4cat | cmp - " + s).status, 0);
  }
  // Three frames in a row, the middle one empty and the last holding one byte: decoding must go on
  // after each frame end and yield t followed by x.
  ASSERT_EQ(in_dir(d, "lz4 -q -c t > a.lz4 && lz4 -q -c e > b.lz4 && printf x | lz4 -q -c > c.lz4 && "
                      "cat a.lz4 b.lz4 c.lz4 > abc.lz4")
                .status,
            0);
  auto r = in_dir(d, mv() + " unlz4 -c abc.lz4 > abc && { cat t; printf x; } | cmp - abc");
  EXPECT_EQ(r.status, 0) << r.err;
  // A file named x writes x.lz4 and goes away; unlz4 brings it back.
  write_file(d.file("x"), text(1000));
  ASSERT_EQ(in_dir(d, mv() + " lz4 x").status, 0);
  EXPECT_FALSE(exists(d.file("x")));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both texts in full.
  EXPECT_TRUE(in_dir(d, "lz4 -q -dc x.lz4").out == text(1000));
  ASSERT_EQ(in_dir(d, mv() + " unlz4 x.lz4").status, 0);
  EXPECT_TRUE(read_file(d.file("x")) == text(1000));
  ASSERT_EQ(in_dir(d, "lz4 -q -c x > y.tlz4").status, 0);
  ASSERT_EQ(in_dir(d, mv() + " unlz4 y.tlz4").status, 0);
  // The .tlz4 suffix turns into .tar instead of just being dropped.
  EXPECT_TRUE(read_file(d.file("y.tar")) == text(1000));
}

TEST(Lz4Command, BadInput) {
  MORVEK_NEED_PEER("lz4");
  testkit::TempDir d;
  write_file(d.file("t"), text(200000));
  ASSERT_EQ(in_dir(d, "lz4 -q -c t > sum.lz4 && cp t plain.lz4").status, 0);
  std::string bad = read_file(d.file("sum.lz4"));
  // The blocks before the checksum stay intact, so the damage can be noticed only after all the
  // data has been decoded.
  bad[bad.size() - 2] ^= 0x20;  // inside the content checksum
  write_file(d.file("sum.lz4"), bad);
  auto r = in_dir(d, mv() + " unlz4 sum.lz4");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unlz4: sum.lz4: LZ4 checksum mismatch"), std::string::npos) << r.err;
  // A failed decode must keep its source, which a successful one removes.
  EXPECT_TRUE(read_file(d.file("sum.lz4")) == bad);
  EXPECT_FALSE(exists(d.file("sum")));
  r = in_dir(d, mv() + " unlz4 plain.lz4");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unlz4: plain.lz4: not in LZ4 format"), std::string::npos) << r.err;
  r = in_dir(d, mv() + " lz4 -d t");
  EXPECT_EQ(r.status, 1);
  // With -d the lz4 command reports errors under the name unlz4.
  EXPECT_NE(r.err.find("morvek unlz4: t: does not have .lz4 suffix (use -f)"), std::string::npos) << r.err;
  r = in_dir(d, mv() + " lz4 -y t");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("morvek lz4: unknown option: -y"), std::string::npos) << r.err;
  // One search after all the refusals, so a temporary left by any of them is found.
  EXPECT_EQ(in_dir(d, "find . -name '*.morvek-tmp-*'").out, "");
}

TEST(BrotliCommand, WithTheSystemBrotli) {
  MORVEK_NEED_PEER("brotli");
  testkit::TempDir d;
  write_file(d.file("e"), "");
  write_file(d.file("one"), "z");
  // 1048577 is 1 MiB plus one byte, and pseudo-random data hardly compresses.
  write_file(d.file("big"), testkit::pseudo_random_bytes(1048577, 3));
  for (const char *f : {"e", "one", "big"}) {
    SCOPED_TRACE(f);
    std::string s = f;
    EXPECT_EQ(in_dir(d, mv() + " brotli -c " + s + " | brotli -dc | cmp - " + s).status, 0);
    EXPECT_EQ(in_dir(d, mv() + " brotli -c " + s + " | " + mv() + " brotlicat | cmp - " + s).status, 0);
  }
  // -k keeps the source, which the cmp below still needs. The copy to .tbr tests the suffix that
  // turns into .tar.
  ASSERT_EQ(in_dir(d, mv() + " brotli -k big && cp big.br x.tbr").status, 0);
  EXPECT_TRUE(exists(d.file("big")));
  EXPECT_EQ(in_dir(d, mv() + " unbrotli x.tbr && cmp x.tar big").status, 0);
  // The system compresses text (a tiny input it may store).
  write_file(d.file("text"), text(20000));
  ASSERT_EQ(in_dir(d, "brotli -c text > sys.br").status, 0);
  auto r = in_dir(d, mv() + " unbrotli sys.br");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unbrotli: sys.br: compressed meta-block not supported"), std::string::npos)
      << r.err;
  EXPECT_TRUE(exists(d.file("sys.br")));
  EXPECT_FALSE(exists(d.file("sys")));
}

TEST(WholeFile, OutputThatAppearedIsNotReplaced) {
  testkit::TempDir d;
  const std::string target = d.file("out");
  write_file(target, "someone else's");
  const uint8_t bytes[] = {'n', 'e', 'w'};
  // With false as the last argument an existing target is an error and must stay untouched; with
  // true it is replaced and takes the given mode.
  EXPECT_EQ(morvek_wf_put_file("morvek test", target, bytes, 3, 0600, false), 1);
  EXPECT_EQ(read_file(target), "someone else's");
  EXPECT_EQ(morvek_wf_put_file("morvek test", target, bytes, 3, 0640, true), 0);
  EXPECT_EQ(read_file(target), "new");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(morvek_wf_put_file("morvek test", d.file("fresh"), bytes, 3, 0644, false), 0);
  EXPECT_EQ(read_file(d.file("fresh")), "new");
  // grep -c prints 0 but exits with 1 when nothing matches, so the output is compared and not the
  // status.
  EXPECT_EQ(run_shell("ls -a " + shell_quote(d.path()) + " | grep -c morvek-tmp").out, "0\n");
}

}  // namespace
