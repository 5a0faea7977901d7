// xz, unxz, xzcat, lzma, unlzma and lzcat: files from the system xz decoded
// through the commands, the refusals and their texts, naming, options, and
// bad input that must leave the input in place and no temporary behind.
#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/crypto/checksum.h"
#include "support/testkit.h"
#include "words/version.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

// Quoted once here, so callers can splice the result straight into a shell command and append the
// applet name, as in mv() + " unxz a.xz".
std::string mv() { return shell_quote(testkit::morvek_bin()); }

// The same n and seed give the same bytes, since the generator's state starts from 12345 + seed
// and unsigned overflow wraps. A test can therefore call it again to rebuild the expected content,
// as the last test does with text(5000).
std::string text(size_t n, unsigned seed = 1) {
  std::string s;
  unsigned x = 12345 + seed;
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    static const char *const w[] = {"alpha ", "beta ", "gamma ", "delta\n", "range ", "chunk ", "the ", "of "};
    // Bits 16 to 18 pick the word. In a generator modulo a power of two the low bits have short
    // cycles; the lowest three would repeat every eight steps.
    s += w[(x >> 16) % 8];
  }
  // The loop stops after a whole word and may overshoot n; the cut makes the length exact.
  s.resize(n);
  return s;
}

// lstat doesn't follow a link, so a dangling symbolic link counts as existing.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Hidden entries are listed too, so a leftover temporary can't escape notice. Sorting is needed
// because readdir promises no order. A directory that can't be opened gives an empty list.
std::vector<std::string> names(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// cmd goes in unquoted, so it may hold pipes, redirections and && lists. In a pipeline the status
// is normally that of the last command: with "unxz -c a.xz | cmp - t" it is cmp's verdict, not the
// decoder's exit code.
testkit::RunResult in_dir(const testkit::TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

class XzCommand : public ::testing::Test {
 protected:
  // The fixtures are made by the system xz, not by morvek, whose own compression is refused. Each
  // test gets a new fixture object and so a directory of its own.
  void SetUp() override { MORVEK_NEED_PEER("xz"); }
  testkit::TempDir d;
};

TEST_F(XzCommand, DecodesFilesTheSystemWrites) {
  write_file(d.file("t"), text(3000000));
  write_file(d.file("r"), testkit::pseudo_random_bytes(3u << 20, 4));
  write_file(d.file("e"), "");
  // The block-size case splits the 3000000 bytes of t into three blocks: two of 1048576 and a last
  // one of 902848. The sources differ on purpose: t compresses well, r hardly at all, and e has no
  // data.
  const char *const cases[] = {
      "xz -k -c t > a.xz",
      "xz -k -c r > a.xz",
      "xz -k -c e > a.xz",
      "xz -c -T4 --block-size=1MiB t > a.xz",
      "xz -c --check=none t > a.xz",
      "xz -c --check=crc32 t > a.xz",
      "xz -c --check=crc64 t > a.xz",
      "xz -c --check=sha256 t > a.xz",
  };
  for (const char *make : cases) {
    SCOPED_TRACE(make);
    ASSERT_EQ(in_dir(d, make).status, 0);
    // The source is recovered from the command text, with a space on both sides of the letter. "xz
    // -k -c r > a.xz" gives r, and a command with neither " r " nor " e " falls back to t. A new
    // case must keep that spacing.
    std::string src = strstr(make, " r ") ? "r" : strstr(make, " e ") ? "e" : "t";
    auto r = in_dir(d, mv() + " unxz -c a.xz | cmp - " + src);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(in_dir(d, mv() + " xzcat a.xz | cmp - " + src).status, 0);
  }
  // 100 MB of zeros, exactly.
  auto z = in_dir(d, "head -c 104857600 /dev/zero | xz -c > z.xz && " + mv() + " unxz -c z.xz | wc -c");
  EXPECT_EQ(z.status, 0) << z.err;
  // Some wc programs pad the count, so leading blanks are dropped before comparing. 100 x 1048576
  // is 104857600.
  EXPECT_EQ(z.out.substr(z.out.find_first_not_of(' ')), "104857600\n");
  // .lzma through unlzma, and through unxz's fallback.
  write_file(d.file("zeros"), std::string(3u << 20, '\0'));
  for (const char *src : {"t", "e", "zeros"}) {
    ASSERT_EQ(in_dir(d, std::string("xz --format=lzma -c ") + src + " > a.lzma").status, 0);
    EXPECT_EQ(in_dir(d, mv() + " unlzma -c a.lzma | cmp - " + src).status, 0);
    EXPECT_EQ(in_dir(d, mv() + " lzcat a.lzma | cmp - " + src).status, 0);
    EXPECT_EQ(in_dir(d, mv() + " unxz -c a.lzma | cmp - " + src).status, 0);
  }
  // Concatenated files, with and without stream padding.
  ASSERT_EQ(in_dir(d, "xz -c t > a.xz && xz -c r > b.xz && cat a.xz b.xz > ab.xz && "
                      "{ cat a.xz; printf '\\0\\0\\0\\0'; cat b.xz; } > apb.xz && cat t r > tr")
                .status,
            0);
  EXPECT_EQ(in_dir(d, mv() + " unxz -c ab.xz | cmp - tr").status, 0);
  // Stream padding must be a multiple of four zero bytes in the .xz format, hence the four written
  // between the two files.
  EXPECT_EQ(in_dir(d, mv() + " unxz -c apb.xz | cmp - tr").status, 0);
}

TEST_F(XzCommand, RefusalsAndUsageErrors) {
  write_file(d.file("f"), "data");
  struct Case {
    std::string cmd;
    int status;
    const char *text;
  } cases[] = {
      {mv() + " xz f", 1,
       "morvek xz: compression not implemented (LZMA/XZ encoder is decoder-only; use unxz/xzcat to decompress)"},
      {mv() + " lzma -z f", 1, "morvek lzma: compression not implemented"},
      {mv() + " xz -x f", 2, "morvek xz: unknown option: -x"},
      {mv() + " unxz --frobnicate f", 2, "morvek unxz: unknown option: --frobnicate"},
      {mv() + " unxz -kq9 f", 2, "unknown option: -9"},
  };
  // Each text is searched for as a part of standard error. In -kq9 the letters k and q are
  // accepted and the message names just the 9, which shows that combined letters are checked one
  // by one.
  for (const Case &c : cases) {
    auto r = in_dir(d, c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.cmd << ": " << r.err;
  }
  // Several refused commands named f as their operand; it must still hold its four bytes, and the
  // steps below compress it again.
  EXPECT_EQ(read_file(d.file("f")), "data");
  ASSERT_EQ(in_dir(d, "xz -k f").status, 0);
  auto r = in_dir(d, mv() + " unlzma -c f.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unlzma: f.xz: looks like an .xz stream; use `morvek unxz' or `morvek xzcat' "
                       "instead (unlzma is .lzma-alone only)"),
            std::string::npos)
      << r.err;
  // The limits, in the commands' words.
  ASSERT_EQ(in_dir(d, "xz -c --lzma2=dict=128MiB f > big.xz").status, 0);
  // The declared dictionary size decides, not the data: f is four bytes long, yet its 128 MiB
  // dictionary is refused.
  r = in_dir(d, mv() + " unxz -c big.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unxz: big.xz: invalid LZMA properties"), std::string::npos) << r.err;
  // Check type 2, with header and footer CRCs that match it.
  ASSERT_EQ(in_dir(d, "xz -c --check=none f > none.xz").status, 0);
  std::string two = read_file(d.file("none.xz"));
  // A stream header is six magic bytes, two flag bytes and a CRC32, so the check type is byte 7.
  // The footer repeats the flags just before its two closing magic bytes, which puts the type at
  // size - 3. Both copies must agree.
  two[7] = 2;
  two[two.size() - 3] = 2;
  const uint32_t hcrc = morvek_crc32(0xFFFFFFFFu, two.data() + 6, 2);
  // The footer's CRC covers the six bytes after it: four of backward size and two of flags. That
  // is why both flag bytes are changed before either CRC is computed.
  const uint32_t fcrc = morvek_crc32(0xFFFFFFFFu, two.data() + two.size() - 8, 6);
  for (int k = 0; k < 4; k++) {
    // CRCs are stored low byte first: k = 0 writes bits 0 to 7 and k = 3 writes bits 24 to 31.
    two[8 + k] = static_cast<char>(hcrc >> (8 * k));
    two[two.size() - 12 + k] = static_cast<char>(fcrc >> (8 * k));
  }
  write_file(d.file("two.xz"), two);
  r = in_dir(d, mv() + " unxz -c two.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unxz: two.xz: truncated or malformed stream"), std::string::npos) << r.err;
  // Combined letters, and -t alone decodes.
  EXPECT_EQ(in_dir(d, mv() + " xz -dc f.xz").out, "data");
  EXPECT_EQ(in_dir(d, mv() + " xz -tv f.xz").status, 0);
  EXPECT_EQ(in_dir(d, mv() + " xz --version").status, 0);
  auto lic = in_dir(d, mv() + " lzma --license");
  EXPECT_EQ(lic.out.substr(0, lic.out.find('\n')), "morvek lzma " MORVEK_VERSION);
  // The search for a newline starts at size - 2 to step over the one ending the output, so it
  // finds the start of the last line.
  EXPECT_EQ(lic.out.substr(lic.out.rfind('\n', lic.out.size() - 2) + 1), "This is free software with NO WARRANTY.\n");
}

TEST_F(XzCommand, NamesKeepAndForce) {
  const std::string data = text(20000);
  write_file(d.file("a"), data);
  ASSERT_EQ(in_dir(d, "xz -c a > a.xz && cp a.xz a.txz && cp a.xz b.xz && xz --format=lzma -c a > c.lzma && "
                      "cp a.xz .xz && cp a.xz plain")
                .status,
            0);
  // With a still present, unxz a.xz would be refused as b.xz is further down. The expected bytes
  // live on in data.
  ASSERT_EQ(in_dir(d, "rm a").status, 0);
  auto r = in_dir(d, mv() + " unxz a.xz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(d.file("a")) == data);
  EXPECT_FALSE(exists(d.file("a.xz")));
  EXPECT_EQ(in_dir(d, mv() + " unxz -k a.txz").status, 0);
  // The .txz suffix becomes .tar instead of just being dropped.
  EXPECT_TRUE(read_file(d.file("a.tar")) == data);
  EXPECT_TRUE(exists(d.file("a.txz")));
  EXPECT_EQ(in_dir(d, mv() + " unlzma c.lzma").status, 0);
  EXPECT_TRUE(read_file(d.file("c")) == data);
  // No suffix, or only a suffix.
  r = in_dir(d, mv() + " unxz plain .xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unxz: plain: doesn't have a .xz/.lzma suffix (use -f)"), std::string::npos) << r.err;
  // Removing the suffix from .xz would leave an empty output name, so it is treated like a name
  // without a suffix. Both operands are reported in one run.
  EXPECT_NE(r.err.find("morvek unxz: .xz: doesn't have a .xz/.lzma suffix (use -f)"), std::string::npos) << r.err;
  // An existing output is kept unless -f.
  write_file(d.file("b"), "old");
  r = in_dir(d, mv() + " unxz b.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unxz: b already exists; not overwritten (use -f)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(d.file("b")), "old");
  EXPECT_TRUE(exists(d.file("b.xz")));
  EXPECT_EQ(in_dir(d, mv() + " unxz -f b.xz").status, 0);
  EXPECT_TRUE(read_file(d.file("b")) == data);
  // -f without a suffix decodes in place.
  EXPECT_EQ(in_dir(d, mv() + " unxz -f plain").status, 0);
  EXPECT_TRUE(read_file(d.file("plain")) == data);
  // Permission bits follow the input.
  ASSERT_EQ(in_dir(d, "xz -c a > m.xz && chmod 640 m.xz").status, 0);
  ASSERT_EQ(in_dir(d, mv() + " unxz m.xz").status, 0);
  struct stat st;
  ASSERT_EQ(stat(d.file("m").c_str(), &st), 0);
  // The mask drops the file type bits. 0640 was set on m.xz explicitly, so the result doesn't hang
  // on the umask alone.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(XzCommand, BadInputKeepsTheInputAndLeavesNoTemporary) {
  // The random part comes last because xz stores incompressible data nearly as it is. This is
  // where the flipped byte must land.
  const std::string data = text(300000) + testkit::pseudo_random_bytes(100000, 9);
  write_file(d.file("src"), data);
  ASSERT_EQ(in_dir(d, "xz -c --check=crc32 src > good.xz && head -c 5000 good.xz > cut.xz && "
                      "cp good.xz flip.xz && printf 'garbage' > junk.xz && rm src")
                .status,
            0);
  // A data byte flipped where only the check can see it: inside the stored
  // random part near the end.
  std::string flip = read_file(d.file("flip.xz"));
  flip[flip.size() - 5000] ^= 0x01;
  write_file(d.file("flip.xz"), flip);
  struct Case {
    const char *file;
    const char *text;
  } cases[] = {
      {"cut.xz", "morvek unxz: cut.xz: truncated or malformed stream"},
      {"flip.xz", "morvek unxz: flip.xz: CRC check failed"},
      {"junk.xz", "morvek unxz: junk.xz: "},
  };
  for (const Case &c : cases) {
    const std::string before = read_file(d.file(c.file));
    auto r = in_dir(d, mv() + " unxz " + c.file);
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(d.file(c.file)) == before);
  }
  // The exact list rules out a decoded cut, flip or junk as well as a temporary under whatever
  // name. src was removed earlier to keep the list this short.
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"cut.xz", "flip.xz", "good.xz", "junk.xz"}));
  // The other operands still run, and the exit code says one failed.
  auto r = in_dir(d, mv() + " unxz -k cut.xz good.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(read_file(d.file("good")) == data);
  // A directory and a missing operand.
  ASSERT_EQ(in_dir(d, "mkdir dir.xz").status, 0);
  // Both names carry a valid suffix, so the errors come from the entries themselves and not from
  // the naming rule.
  r = in_dir(d, mv() + " unxz dir.xz missing.xz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek unxz: dir.xz: is a directory"), std::string::npos);
  EXPECT_NE(r.err.find("morvek unxz: missing.xz: No such file or directory"), std::string::npos);
}

TEST_F(XzCommand, ManyOperandsAndStandardInput) {
  std::string list;
  for (int i = 0; i < 150; i++) {
    std::string n = "f" + std::to_string(i);
    write_file(d.file(n), n + "\n");
    list += " " + n + ".xz";
  }
  // The shell expands f* once, before the loop starts, so the new .xz files aren't compressed
  // again. Without -k each original goes away, leaving the output names free for unxz.
  ASSERT_EQ(in_dir(d, "for f in f*; do xz \"$f\"; done").status, 0);
  auto r = in_dir(d, mv() + " unxz" + list);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("f149")), "f149\n");  // past the old limit of 128
  EXPECT_FALSE(exists(d.file("f149.xz")));
  r = in_dir(d, "xz -c f0 | " + mv() + " unxz");
  EXPECT_EQ(r.out, "f0\n");
  r = in_dir(d, "xz -c f1 | " + mv() + " unxz -c - > out && cat out");
  EXPECT_EQ(r.out, "f1\n");
}

TEST_F(XzCommand, NoOperandsAtATerminal) {
  MORVEK_NEED_PEER("script");
  // script runs the command on a pseudo-terminal, and -e passes on its exit code. The command is
  // quoted twice, for the outer shell and for the one script starts. Its error text reaches the
  // terminal and is therefore looked for in r.out.
  auto r = run_shell("script -qec " + shell_quote(mv() + " xzcat") + " /dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("morvek xzcat: no files"), std::string::npos) << r.out;
}

TEST_F(XzCommand, TemporaryIsNeverAnExistingEntry) {
  write_file(d.file("victim"), "keep me");
  write_file(d.file("g"), text(5000));
  ASSERT_EQ(in_dir(d, "xz g").status, 0);
  // exec keeps the process id, so $$ in the link's name is also the id unxz runs under. A
  // temporary named from g.morvek-tmp- and that id would meet the link, and opening it carelessly
  // would write into victim.
  auto r = in_dir(d, "ln -s victim g.morvek-tmp-$$ && exec " + mv() + " unxz g.xz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  EXPECT_TRUE(read_file(d.file("g")) == text(5000));
  // -type f passes over the planted link and would list just a regular file left behind.
  EXPECT_EQ(in_dir(d, "find . -name '*.morvek-tmp-*' -type f").out, "");
}

}  // namespace
