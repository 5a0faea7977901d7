// ZIP reader and writer: archives of the system zip and of python's zipfile
// (deflated, stored, folder-less, written to a pipe with data descriptors,
// bzip2 and LZMA members) extract equal to their tree; what the writer makes
// passes unzip -t and reads back in python; hostile and damaged archives
// write nothing; the writer's limits, dates, abort and self-exclusion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/dest_walk.h"
#include "archive/zip.h"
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

// Zip archives made by the system tools, by short python scripts or by our writer are extracted
// into temporary folders and compared with the source tree or with expected codes. Damaged inputs
// are made by patching single header bytes of a good archive. One test works on the destination
// walk directly, the layer that turns a member name into an open file below the target folder. The
// writer tests cover the life of one writer object: open, add, then either finish, which puts the
// archive in place, or abort, which leaves the old target alone.
struct Reader {
  morvek_zip_reader_t *r = nullptr;
  ~Reader() { morvek_zip_close(r); }
};

// Three levels deep, text and random bytes, an empty file.
void make_tree(const std::string &root) {
  sh("mkdir -p " + q(root + "/t/a/b/c") + " " + q(root + "/t/x"));
  testkit::write_file(root + "/t/top.txt", "top\n");
  testkit::write_file(root + "/t/a/one.txt", std::string(20000, 'o'));
  testkit::write_file(root + "/t/a/b/rand.bin", testkit::pseudo_random_bytes(70000, 5));
  testkit::write_file(root + "/t/a/b/c/deep.txt", "deep\n");
  testkit::write_file(root + "/t/x/empty", "");
}

// Does open and extraction in one call, with the arena declared first so that the reader closes
// before its memory goes. A max_bytes of 0 means no byte cap. The destination need not exist, as
// most callers name a folder that has not been made yet.
int extract(const std::string &archive, const std::string &dest, int overwrite = 0, int max_entries = 10000,
            uint64_t max_bytes = 0) {
  Arena arena;
  Reader rd;
  int rc = morvek_zip_open(archive.c_str(), arena.get(), &rd.r);
  if (rc) return rc;
  return morvek_zip_extract_all(rd.r, dest.c_str(), overwrite, max_entries, max_bytes);
}

bool same_tree(const std::string &a, const std::string &b, std::string *why) {
  // Plain diff -r follows symbolic links, so the trees compared here should hold none. The why
  // pointer is written without a check and must not be null.
  auto res = run_shell("diff -r " + q(a) + " " + q(b));
  *why = res.out + res.err;
  return res.status == 0;
}

// Python writes the archive; `members` is python code yielding (name, bytes, method).
void python_zip(const std::string &out, const std::string &body, bool to_pipe = false) {
  std::string script =
      "import zipfile,sys,io\n"
      "def build(zf):\n" +
      body +
      "\n"
      "if " +
      std::string(to_pipe ? "True" : "False") +
      ":\n"
      "  class P(io.RawIOBase):\n"
      "    def writable(self): return True\n"
      "    def write(self, b): sys.stdout.buffer.write(b); return len(b)\n"
      "  with zipfile.ZipFile(P(), 'w', zipfile.ZIP_DEFLATED) as zf: build(zf)\n"
      "else:\n"
      "  with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as zf: build(zf)\n";
  std::string py = out + ".py";
  testkit::write_file(py, script);
  if (to_pipe)
    sh("python3 " + q(py) + " > " + q(out));
  else
    sh("python3 " + q(py) + " " + q(out));
  // The script lies beside the archive, so it is removed to keep it out of later looks at the
  // folder.
  unlink(py.c_str());
}

TEST(ZipReader, PeerArchivesExtractEqual) {
  MORVEK_NEED_PEER("zip");
  MORVEK_NEED_PEER("python3");
  TempDir tmp;
  make_tree(tmp.path());
  struct Case {
    const char *name;
    // A shell command in which OUT stands for the quoted archive path. It runs in the temporary
    // root, so member names begin with t/.
    std::string make;
  } cases[] = {
      {"deflated", "zip -q -r OUT t"},
      {"stored", "zip -q -0 -r OUT t"},
      {"no folder entries", "zip -q -D -r OUT t"},
      {"python deflate",
       "python3 -c 'import zipfile,os,sys\nwith zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_DEFLATED) as z:\n"
       " [z.write(os.path.join(d,f)) for d,_,fs in os.walk(\"t\") for f in fs]' OUT"},
      {"python bzip2",
       "python3 -c 'import zipfile,os,sys\nwith zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_BZIP2) as z:\n"
       " [z.write(os.path.join(d,f)) for d,_,fs in os.walk(\"t\") for f in fs]' OUT"},
      {"python lzma",
       "python3 -c 'import zipfile,os,sys\nwith zipfile.ZipFile(sys.argv[1],\"w\",zipfile.ZIP_LZMA) as z:\n"
       " [z.write(os.path.join(d,f)) for d,_,fs in os.walk(\"t\") for f in fs]' OUT"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = tmp.file("c" + std::to_string(n) + ".zip");
    // The counter moves on only here, after the archive name has used it, so cN.zip and outN
    // belong together.
    std::string dest = tmp.file("out" + std::to_string(n++));
    sh("cd " + q(tmp.path()) + " && " + testkit::replace_all(c.make, "OUT", q(archive)));
    ASSERT_EQ(extract(archive, dest), 0);
    std::string why;
    // Folder-less fixtures hold no empty folders, so compare against files only.
    EXPECT_TRUE(same_tree(tmp.file("t"), dest + "/t", &why)) << why;
  }
}

TEST(ZipReader, PipeWrittenArchiveWithDataDescriptors) {
  MORVEK_NEED_PEER("python3");
  TempDir tmp;
  std::string archive = tmp.file("pipe.zip");
  python_zip(archive,
             "  zf.writestr('p/q/r/deep.txt', b'deep' * 1000)\n"
             "  zf.writestr('p/top.bin', bytes(range(256)) * 300)\n"
             "  zf.writestr(zipfile.ZipInfo('p/stored.txt'), b'plain', compress_type=zipfile.ZIP_STORED)\n",
             true);
  // The local headers carry flag bit 3: sizes come after the data.
  auto flags = run_shell("python3 -c 'import zipfile,sys; print(min(i.flag_bits & 8 for i in "
                         "zipfile.ZipFile(sys.argv[1]).infolist()))' " + q(archive));
  // The minimum over all members is 8 only if every one of them has the bit set. This is asserted
  // first, because without it the extraction below would not exercise data descriptors at all.
  ASSERT_EQ(flags.out, "8\n");
  ASSERT_EQ(extract(archive, tmp.file("o")), 0);
  std::string deep;
  for (int i = 0; i < 1000; i++) deep += "deep";
  EXPECT_EQ(testkit::read_file(tmp.file("o/p/q/r/deep.txt")), deep);
  // Stored data has no end marker of its own, so with the sizes missing from the local header its
  // length has to come from the central directory.
  EXPECT_EQ(testkit::read_file(tmp.file("o/p/stored.txt")), "plain");
  EXPECT_EQ(testkit::read_file(tmp.file("o/p/top.bin")).size(), 256u * 300u);
}

TEST(ZipReader, DamagedAndHostileArchivesWriteNothing) {
  MORVEK_NEED_PEER("python3");
  TempDir tmp;
  std::string evil = tmp.file("evil.zip");
  python_zip(evil, "  zf.writestr('ok.txt', b'fine')\n  zf.writestr('../evil', b'x')\n");
  EXPECT_EQ(extract(evil, tmp.file("d1")), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  // From the folder d1 the name ../evil would land directly in the temporary root, which is where
  // the check looks.
  EXPECT_NE(access(tmp.file("evil").c_str(), F_OK), 0);

  // An altered CRC in the central directory: -1007 and no file left.
  std::string bad = tmp.file("crc.zip");
  python_zip(bad, "  zf.writestr('a.txt', b'hello world' * 100)\n");
  // The signature PK 01 02 starts a central directory header, and its CRC field begins at offset
  // 16. The data itself stays intact, so only comparing it with the recorded CRC can reveal the
  // change.
  sh("python3 -c 'import sys\nb=bytearray(open(sys.argv[1],\"rb\").read())\ni=b.rfind(b\"PK\\x01\\x02\")\n"
     "b[i+16]^=0xff\nopen(sys.argv[1],\"wb\").write(b)' " + q(bad));
  EXPECT_EQ(extract(bad, tmp.file("d2")), MORVEK_ERR_ARCHIVE_CHECKSUM);
  EXPECT_NE(access(tmp.file("d2/a.txt").c_str(), F_OK), 0);

  // A stored member whose central sizes disagree.
  std::string sizes = tmp.file("sizes.zip");
  python_zip(sizes, "  zf.writestr(zipfile.ZipInfo('s.txt'), b'abc', compress_type=zipfile.ZIP_STORED)\n");
  // Offset 20 is the compressed size, which becomes 9 while the uncompressed size stays 3. A
  // stored member needs both to be equal, so this is a format error and not a checksum error.
  sh("python3 -c 'import sys\nb=bytearray(open(sys.argv[1],\"rb\").read())\ni=b.rfind(b\"PK\\x01\\x02\")\n"
     "b[i+20]=9\nopen(sys.argv[1],\"wb\").write(b)' " + q(sizes));
  EXPECT_EQ(extract(sizes, tmp.file("d3")), MORVEK_ERR_ARCHIVE_FORMAT);

  // Truncated and garbage files.
  testkit::write_file(tmp.file("short.zip"), std::string(21, 'x'));
  Arena arena;
  Reader rd;
  EXPECT_EQ(morvek_zip_open(tmp.file("short.zip").c_str(), arena.get(), &rd.r), MORVEK_ERR_ARCHIVE_FORMAT);
  std::string cut = testkit::read_file(evil);
  // The end record stands at the end of the file, so cutting away the second half removes the
  // place where reading starts.
  testkit::write_file(tmp.file("cut.zip"), cut.substr(0, cut.size() / 2));
  EXPECT_NE(morvek_zip_open(tmp.file("cut.zip").c_str(), arena.get(), &rd.r), 0);
  EXPECT_EQ(rd.r, nullptr);
}

TEST(ZipReader, CapsOverwriteAndEmptyArchive) {
  MORVEK_NEED_PEER("python3");
  TempDir tmp;
  std::string five = tmp.file("five.zip");
  python_zip(five, "  [zf.writestr('m%d.txt' % i, b'x' * 10) for i in range(5)]\n");
  // Members m0 to m2 are extracted before the limit of 3 is reported, and they stay on disk. The
  // tar extractor differs here: it returns 0 at its entry limit.
  EXPECT_EQ(extract(five, tmp.file("d"), 0, 3), MORVEK_ERR_ARCHIVE_LIMIT);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(access(tmp.file("d/m" + std::to_string(i) + ".txt").c_str(), F_OK) == 0, i < 3) << i;
  // Two members of 10 bytes fit into 25, and the third would bring the total to 30.
  EXPECT_EQ(extract(five, tmp.file("e"), 0, 100, 25), MORVEK_ERR_ARCHIVE_LIMIT);

  testkit::write_file(tmp.file("d/m0.txt"), "mine");
  // Keeping an existing file is no error, so the call returns 0 although m0 was not written.
  EXPECT_EQ(extract(five, tmp.file("d")), 0);
  EXPECT_EQ(testkit::read_file(tmp.file("d/m0.txt")), "mine");
  EXPECT_EQ(extract(five, tmp.file("d"), 1), 0);
  EXPECT_EQ(testkit::read_file(tmp.file("d/m0.txt")), std::string(10, 'x'));

  // An end record with its signature and zeros everywhere else describes an archive with no
  // members and no comment.
  std::string empty(22, '\0');
  empty[0] = 'P', empty[1] = 'K', empty[2] = 5, empty[3] = 6;
  testkit::write_file(tmp.file("empty.zip"), empty);
  Arena arena;
  Reader rd;
  ASSERT_EQ(morvek_zip_open(tmp.file("empty.zip").c_str(), arena.get(), &rd.r), 0);
  // Starts at 9 so that the 0 expected below must have been written by the call. The list pointer
  // is non-null even for an empty archive.
  uint32_t count = 9;
  EXPECT_NE(morvek_zip_list(rd.r, &count), nullptr);
  EXPECT_EQ(count, 0u);

  // A 65535-byte comment after the end record still opens.
  std::string commented = testkit::read_file(five);
  // The archive has no comment, so its last two bytes are the comment length. Setting both to 0xff
  // announces 65535 bytes, the most the field can hold, and the search for the end record has to
  // reach back 65557 bytes.
  commented[commented.size() - 2] = '\xff';
  commented[commented.size() - 1] = '\xff';
  commented += std::string(65535, 'c');
  testkit::write_file(tmp.file("comment.zip"), commented);
  // A second holder is needed because rd still owns an open reader, and overwriting its pointer
  // would lose it.
  Reader rc2;
  EXPECT_EQ(morvek_zip_open(tmp.file("comment.zip").c_str(), arena.get(), &rc2.r), 0);
}

TEST(DestWalk, LinkOnTheWayIsRefused) {
  TempDir tmp;
  sh("mkdir -p " + q(tmp.file("dest/real")) + " " + q(tmp.file("outside")));
  ASSERT_EQ(symlink(tmp.file("outside").c_str(), tmp.file("dest/link").c_str()), 0);
  archive_internal::dest_tree tree(tmp.file("dest").c_str(), false);
  archive_internal::fd_holder dir;
  std::string leaf;
  EXPECT_EQ(tree.parent("link/x.txt", true, &dir, &leaf), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  // Asking for the parent folder and creating the file directly must both refuse the link, even
  // with overwrite on.
  EXPECT_EQ(tree.create_file("link/x.txt", 1, 0644, &dir, &leaf), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  EXPECT_NE(access(tmp.file("outside/x.txt").c_str(), F_OK), 0);
  // Missing parents are made, whatever the depth.
  int fd = tree.create_file("real/a/b/c.txt", 0, 0644, &dir, &leaf);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(access(tmp.file("dest/real/a/b/c.txt").c_str(), F_OK), 0);
  // A link at the leaf is never written through, with overwrite it is replaced.
  ASSERT_EQ(symlink(tmp.file("outside/t").c_str(), tmp.file("dest/real/l").c_str()), 0);
  EXPECT_LT(tree.create_file("real/l", 0, 0644, &dir, &leaf), 0);
  fd = tree.create_file("real/l", 1, 0644, &dir, &leaf);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_NE(access(tmp.file("outside/t").c_str(), F_OK), 0);
}

// ---- Writer ----------------------------------------------------------------------

TEST(ZipWriter, TreePassesUnzipAndReadsBack) {
  MORVEK_NEED_PEER("unzip");
  TempDir tmp;
  make_tree(tmp.path());
  sh("ln -s top.txt " + q(tmp.file("t/link")));
  std::string out = tmp.file("w.zip");
  morvek_zip_writer_t w;
  ASSERT_EQ(morvek_zip_writer_open(&w, out.c_str()), 0);
  ASSERT_EQ(morvek_archive_zip_add_tree(&w, tmp.file("t").c_str(), "t"), 0);
  ASSERT_EQ(morvek_zip_writer_finish(&w), 0);
  // After finish the writer takes no more entries, but a second finish is harmless and returns 0.
  EXPECT_EQ(morvek_zip_writer_add_dir(&w, "late/"), -1);
  EXPECT_EQ(morvek_zip_writer_finish(&w), 0);
  auto t = run_shell("unzip -t " + q(out));
  EXPECT_EQ(t.status, 0) << t.out;
  auto names = run_shell("unzip -Z1 " + q(out) + " | sort");
  // The link is absent from the expected names, because the tree walk leaves symbolic links out.
  // Folder names end in a slash.
  EXPECT_EQ(names.out,
            "t/\nt/a/\nt/a/b/\nt/a/b/c/\nt/a/b/c/deep.txt\nt/a/b/rand.bin\nt/a/one.txt\nt/top.txt\nt/x/\nt/x/empty\n");
  sh("mkdir " + q(tmp.file("u")) + " && cd " + q(tmp.file("u")) + " && unzip -q " + q(out));
  // The archive does not contain the link, so it is removed from the source before the trees are
  // compared.
  sh("rm " + q(tmp.file("t/link")));
  std::string why;
  EXPECT_TRUE(same_tree(tmp.file("t"), tmp.file("u/t"), &why)) << why;
  // Our own reader agrees.
  EXPECT_EQ(extract(out, tmp.file("v")), 0);
  EXPECT_TRUE(same_tree(tmp.file("t"), tmp.file("v/t"), &why)) << why;
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is put back at once. The finished archive must
  // have the mode of an ordinary new file, such as 0644 under a umask of 022.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  auto attrs = run_shell("python3 -c 'import zipfile,sys\nfor i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                         " print(i.filename, hex(i.external_attr))' " + q(out) + " | grep '^t/x/ '");
  // The upper half, 0x41ed, is octal 040755, a folder with mode 0755 in Unix terms. The 0x10 in
  // the low byte is the DOS folder attribute.
  EXPECT_EQ(attrs.out, "t/x/ 0x41ed0010\n");
}

TEST(ZipWriter, EmptyArchiveDatesAndNameLimit) {
  TempDir tmp;
  std::string out = tmp.file("e.zip");
  morvek_zip_writer_t w;
  ASSERT_EQ(morvek_zip_writer_open(&w, out.c_str()), 0);
  // The name length is a 16-bit field, so 65535 is the longest possible name. The refused entry
  // leaves no trace: the finished archive is the bare 22-byte end record.
  EXPECT_EQ(morvek_zip_writer_add_dir(&w, std::string(65536, 'n').c_str()), MORVEK_CODEC_EINVAL);
  ASSERT_EQ(morvek_zip_writer_finish(&w), 0);
  std::string bytes = testkit::read_file(out);
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x05\x06", 4));

  struct Case {
    int64_t t;
    // Time packs as hours times 2048 plus minutes times 32 plus half the seconds, so 12:34:57 ends
    // in 28 and the odd second is lost. Date packs as years since 1980 times 512 plus month times
    // 32 plus day. The first row is built from midnight UTC on 14 November 2023.
    uint16_t time, date;
  } cases[] = {
      {1700000000 - 1700000000 % 86400 + 12 * 3600 + 34 * 60 + 57, 12 * 2048 + 34 * 32 + 28,
       (2023 - 1980) * 512 + 11 * 32 + 14},
      {0, 0, 1 * 32 + 1},                                       // 1970: clamped to 1980-01-01
      {-100000, 0, 1 * 32 + 1},                                 // before 1970 too
      {4354819200LL, 23 * 2048 + 59 * 32 + 29, 127 * 512 + 12 * 32 + 31},  // 2108-01-01: clamped to 2107
  };
  for (const Case &c : cases) {
    // Both start at 1, which matches no expected value, so a result that was never written shows
    // up.
    uint16_t t = 1, d = 1;
    morvek_zip_dos_time(c.t, &t, &d);
    EXPECT_EQ(t, c.time) << c.t;
    EXPECT_EQ(d, c.date) << c.t;
  }
}

TEST(ZipWriter, EntryCountStopsBeforeTheCountWraps) {
  TempDir tmp;
  std::string out = tmp.file("many.zip");
  morvek_zip_writer_t w;
  ASSERT_EQ(morvek_zip_writer_open(&w, out.c_str()), 0);
  char name[16];
  // Hexadecimal numbers keep the names distinct and short: the last one, fffe/, needs 6 bytes with
  // its NUL. The loop fills the 16-bit entry count to its maximum, and one more entry would wrap
  // it to 0.
  for (int i = 0; i < 65535; i++) {
    snprintf(name, sizeof name, "%x/", i);
    ASSERT_EQ(morvek_zip_writer_add_dir(&w, name), 0) << i;
  }
  EXPECT_EQ(morvek_zip_writer_add_dir(&w, "one-more/"), MORVEK_ERR_ARCHIVE_LIMIT);
  // The refused entry does not spoil the writer, and the archive finishes with all the earlier
  // ones.
  ASSERT_EQ(morvek_zip_writer_finish(&w), 0);
  Arena arena;
  Reader rd;
  ASSERT_EQ(morvek_zip_open(out.c_str(), arena.get(), &rd.r), 0);
  uint32_t count = 0;
  ASSERT_NE(morvek_zip_list(rd.r, &count), nullptr);
  EXPECT_EQ(count, 65535u);
}

TEST(ZipWriter, AbortKeepsTargetAndWalkSkipsItsOwnFiles) {
  TempDir tmp;
  make_tree(tmp.path());
  std::string out = tmp.file("t/inside.zip");
  testkit::write_file(out, "old archive");
  morvek_zip_writer_t w;
  ASSERT_EQ(morvek_zip_writer_open(&w, out.c_str()), 0);
  // The tree being added contains both the old archive and the writer's target path, so the walk
  // runs over the very folder it is writing into.
  ASSERT_EQ(morvek_archive_zip_add_tree(&w, tmp.file("t").c_str(), "t"), 0);
  morvek_zip_writer_abort(&w);
  EXPECT_EQ(testkit::read_file(out), "old archive");
  // The -a switch shows hidden names too, so a temporary file whose name starts with a dot would
  // also be counted.
  auto left = run_shell("ls -a " + q(tmp.file("t")) + " | grep -c tmp");
  EXPECT_EQ(left.out, "0\n");

  ASSERT_EQ(morvek_zip_writer_open(&w, out.c_str()), 0);
  ASSERT_EQ(morvek_archive_zip_add_tree(&w, tmp.file("t").c_str(), "t"), 0);
  ASSERT_EQ(morvek_zip_writer_finish(&w), 0);
  Arena arena;
  Reader rd;
  ASSERT_EQ(morvek_zip_open(out.c_str(), arena.get(), &rd.r), 0);
  uint32_t count = 0;
  const morvek_zip_entry_t *e = morvek_zip_list(rd.r, &count);
  // The match is made anywhere in the name, so a temporary file named after the archive would be
  // noticed as well as the archive itself.
  for (uint32_t i = 0; i < count; i++) EXPECT_EQ(strstr(e[i].name, "inside.zip"), nullptr) << e[i].name;
}

}  // namespace
