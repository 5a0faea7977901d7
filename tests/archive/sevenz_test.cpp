// 7z reader: archives of the system 7zz in every coder the reader supports
// (solid and not, packed header or not) extract equal to their tree; filters
// and damaged data are refused before a file is written; the caps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/sevenz.h"
#include "compress/codec.h"
#include "archive/archive_kit.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::TempDir;

using archkit::Arena;
using archkit::q;
using archkit::sh;

struct Reader {
  morvek_7z_reader_t *r = nullptr;
  ~Reader() { morvek_7z_close(r); }
};

int open_7z(Arena &arena, Reader &rd, const std::string &path) {
  return morvek_7z_open(path.c_str(), arena.get(), &rd.r);
}

int extract(const std::string &archive, const std::string &dest, int overwrite = 0, int max_entries = 0,
            uint64_t max_bytes = UINT64_MAX) {
  Arena arena;
  Reader rd;
  int rc = open_7z(arena, rd, archive);
  if (rc) return rc;
  return morvek_7z_extract_all(rd.r, dest.c_str(), overwrite, max_entries, max_bytes);
}

// Text and random bytes (3 MB each), a nested folder, an empty folder and an
// empty file; no executables, which 7zz would give a filter.
void make_tree(const std::string &root) {
  sh("mkdir -p " + q(root + "/s/n/m") + " " + q(root + "/s/empty"));
  std::string text;
  for (int i = 0; text.size() < 3000000; i++) text += "line " + std::to_string(i * 7919 % 100003) + " of text\n";
  testkit::write_file(root + "/s/text.txt", text);
  testkit::write_file(root + "/s/n/random.bin", testkit::pseudo_random_bytes(3000000, 9));
  testkit::write_file(root + "/s/n/m/small.txt", "small\n");
  testkit::write_file(root + "/s/zero", "");
}

class SevenZip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::have_tool("7zz")) {
      if (testkit::in_ci()) FAIL() << "needs 7zz";
      GTEST_SKIP() << "needs 7zz";
    }
    make_tree(tmp.path());
  }
  std::string make(const std::string &name, const std::string &switches) {
    std::string out = tmp.file(name);
    sh("cd " + q(tmp.path()) + " && 7zz a -bd -bb0 " + switches + " " + q(out) + " s >/dev/null");
    return out;
  }
  TempDir tmp;
};

TEST_F(SevenZip, EveryCoderExtractsEqual) {
  const char *variants[][2] = {
      {"lzma", "-m0=lzma"},   {"lzma2", ""},           {"copy", "-m0=copy"},   {"deflate", "-m0=Deflate"},
      {"bzip2", "-m0=BZip2"}, {"nonsolid", "-ms=off"}, {"plainhdr", "-mhc=off"},
  };
  for (auto &v : variants) {
    SCOPED_TRACE(v[0]);
    std::string archive = make(std::string(v[0]) + ".7z", v[1]);
    std::string dest = tmp.file(std::string("out-") + v[0]);
    ASSERT_EQ(extract(archive, dest), 0);
    auto d = run_shell("diff -r " + q(tmp.file("s")) + " " + q(dest + "/s"));
    EXPECT_EQ(d.status, 0) << d.out << d.err;
  }
}

TEST_F(SevenZip, ListShowsFoldersAndEmptyFiles) {
  std::string archive = make("l.7z", "");
  Arena arena;
  Reader rd;
  ASSERT_EQ(open_7z(arena, rd, archive), 0);
  uint32_t count = 0;
  const morvek_7z_entry_t *e = morvek_7z_list(rd.r, &count);
  ASSERT_NE(e, nullptr);
  int dirs = 0, empties = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (e[i].is_dir) dirs++;
    if (!e[i].is_dir && e[i].size == 0) empties++;
    if (std::string(e[i].name) == "s/text.txt") {
      EXPECT_GT(e[i].mtime, 1000000000);
    }
  }
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(dirs, 4);  // s, s/n, s/n/m, s/empty
  EXPECT_EQ(empties, 1);
}

TEST_F(SevenZip, FiltersAndDamageAreRefused) {
  std::string bcj = make("bcj.7z", "-m0=BCJ -m1=LZMA2");
  Arena arena;
  Reader rd;
  EXPECT_EQ(open_7z(arena, rd, bcj), MORVEK_ERR_ARCHIVE_UNSUPPORTED);

  // A changed data byte in a stored member: -1007 and no file; with
  // overwrite an existing file stays as it was.
  std::string copy = make("copy.7z", "-m0=copy -mhc=off");
  std::string bytes = testkit::read_file(copy);
  size_t at = bytes.find("line 0 of text");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'L';
  testkit::write_file(copy, bytes);
  EXPECT_EQ(extract(copy, tmp.file("bad")), MORVEK_ERR_ARCHIVE_CHECKSUM);
  EXPECT_NE(access(tmp.file("bad/s/text.txt").c_str(), F_OK), 0);
  sh("mkdir -p " + q(tmp.file("keep/s")));
  testkit::write_file(tmp.file("keep/s/text.txt"), "precious");
  EXPECT_EQ(extract(copy, tmp.file("keep"), 1), MORVEK_ERR_ARCHIVE_CHECKSUM);
  EXPECT_EQ(testkit::read_file(tmp.file("keep/s/text.txt")), "precious");

  // The start header's CRC.
  std::string hdr = testkit::read_file(make("h.7z", ""));
  hdr[12] ^= 1;
  testkit::write_file(tmp.file("h2.7z"), hdr);
  Reader r2;
  EXPECT_EQ(open_7z(arena, r2, tmp.file("h2.7z")), MORVEK_ERR_ARCHIVE_CHECKSUM);
  // Cut short, and no 7z at all.
  testkit::write_file(tmp.file("cut.7z"), hdr.substr(0, hdr.size() - 40));
  Reader r3;
  EXPECT_NE(open_7z(arena, r3, tmp.file("cut.7z")), 0);
  testkit::write_file(tmp.file("junk.7z"), std::string(100, 'j'));
  Reader r4;
  EXPECT_EQ(open_7z(arena, r4, tmp.file("junk.7z")), MORVEK_ERR_ARCHIVE_FORMAT);
}

TEST_F(SevenZip, CapsApplyBeforeAnythingIsWritten) {
  std::string archive = make("c.7z", "");
  // Eight entries, a cap of 2: nothing at all.
  EXPECT_EQ(extract(archive, tmp.file("few"), 0, 2), MORVEK_ERR_ARCHIVE_LIMIT);
  EXPECT_NE(access(tmp.file("few").c_str(), F_OK), 0);
  // Total bytes over the cap.
  EXPECT_EQ(extract(archive, tmp.file("small"), 0, 0, 1000000), MORVEK_ERR_ARCHIVE_LIMIT);
  // Only empty members pass a byte cap of 0.
  sh("rm -rf " + q(tmp.file("s/text.txt")) + " " + q(tmp.file("s/n")));
  std::string empties = make("e.7z", "");
  EXPECT_EQ(extract(empties, tmp.file("e"), 0, 0, 0), 0);
  struct stat st;
  EXPECT_EQ(stat(tmp.file("e/s/empty").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(stat(tmp.file("e/s/zero").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(SevenZip, UnsafeNamesAndAstralCharacters) {
  // 7zz keeps a name outside the Basic Multilingual Plane as a surrogate pair.
  std::string name = "s/\xF0\x9F\x98\x80.txt";
  testkit::write_file(tmp.file(name), "smile");
  std::string archive = make("u.7z", "");
  ASSERT_EQ(extract(archive, tmp.file("u")), 0);
  EXPECT_EQ(testkit::read_file(tmp.file("u/" + name)), "smile");
  // A destination whose folder is a link pointing away is refused.
  sh("mkdir -p " + q(tmp.file("v")) + " " + q(tmp.file("elsewhere")));
  ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), tmp.file("v/s").c_str()), 0);
  EXPECT_EQ(extract(archive, tmp.file("v")), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  auto ls = run_shell("ls -A " + q(tmp.file("elsewhere")));
  EXPECT_EQ(ls.out, "");
}

}  // namespace
