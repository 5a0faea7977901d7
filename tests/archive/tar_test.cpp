// TAR reader and writer: archives of the system tar (every format and
// compression it writes) extract equal to their tree; what the writer makes,
// the system tar and python's tarfile read; header edge cases; the path table
// of hostile archives; caps and truncated compressed input; atomic create.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/tar.h"
#include "archive/tar_internal.h"
#include "runtime/platform/sys.h"
#include "compress/codec.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::TempDir;

// Each test builds its input in a fresh temporary folder, as a small file tree, a short python
// script or raw header blocks, and then drives the tar reader or writer over it. Results are
// judged by diffing trees, by comparing entry lists and return codes, or by asking a peer tool to
// read the same bytes. Opening scans the headers into an entry list, and extraction works from
// that open reader. The arena is declared before the reader in these tests, so destruction in
// reverse order closes the reader while its memory still exists.
struct Arena {
  morvek_arena_ptr a{morvek_arena_new(1 << 16)};
  morvek_arena_t *get() { return a.get(); }
};

// Closes the reader on every way out of a test, including a failed assertion. After a failed open
// r may still be null, so the close call has to accept null.
struct Reader {
  morvek_tar_reader_t *r = nullptr;
  ~Reader() { morvek_tar_close(r); }
};

std::string q(const std::string &s) { return shell_quote(s); }

// A failing ASSERT returns from this helper only, not from the test that called it. The command
// and its error text go into the message because a later assertion may otherwise be the first
// visible symptom.
void sh(const std::string &cmd) {
  auto res = run_shell(cmd);
  ASSERT_EQ(res.status, 0) << cmd << "\n" << res.err;
}

// A tree with files, an empty folder, a long name and relative links (one
// climbing with "../" but staying inside).
void make_tree(const std::string &root) {
  // Together the names give d/ plus 70 plus a slash plus 75, or 148 characters. That is over the
  // 100-byte name field, but ustar can still hold it by splitting at the slash into a prefix of 72
  // and a name of 75.
  std::string long_dir(70, 'p');
  std::string long_file(75, 'q');
  sh("mkdir -p " + q(root + "/d/sub/deep") + " " + q(root + "/d/empty") + " " + q(root + "/d/" + long_dir));
  testkit::write_file(root + "/d/a.txt", "hello\n");
  // 100000 is no multiple of 512, so the data fills 196 blocks and the last one carries 352 bytes
  // of padding that must not reach the extracted file.
  testkit::write_file(root + "/d/sub/b.bin", testkit::pseudo_random_bytes(100000, 3));
  testkit::write_file(root + "/d/sub/deep/c", std::string(5000, 'c'));
  testkit::write_file(root + "/d/" + long_dir + "/" + long_file, "long\n");
  testkit::write_file(root + "/d/zero", "");
  // All three targets are relative, so they mean the same in the extracted copy. From sub/deep,
  // ../../sub/b.bin climbs to d and comes down again, which a check that refused any ".." would
  // wrongly reject.
  sh("cd " + q(root + "/d") + " && ln -s a.txt rel && ln -s ../a.txt sub/up && ln -s ../../sub/b.bin sub/deep/upup");
}

bool trees_equal(const std::string &a, const std::string &b, std::string *why) {
  // Without --no-dereference diff would follow the links and compare file contents, and a link
  // extracted as a plain copy would pass. Differences arrive on standard output and troubles on
  // standard error, hence both are joined for the message.
  auto res = run_shell("diff -r --no-dereference " + q(a) + " " + q(b));
  if (why) *why = res.out + res.err;
  return res.status == 0;
}

// Returns the open error if there is one, otherwise the extraction result. The cap limits the
// decoded size, with 0 for no cap. Extraction runs with overwrite on and an entry limit of 0,
// which takes the whole archive. Callers create dest first.
int extract_all(const std::string &archive, const std::string &dest, int64_t cap = 0) {
  Arena a;
  Reader r;
  int rc = morvek_tar_open_ex(archive.c_str(), a.get(), cap, &r.r);
  if (rc) return rc;
  return morvek_tar_extract(r.r, dest.c_str(), 1, 0);
}

// Copies the names into strings, because the entry array must not be used once the local reader
// and arena are gone. An empty result can mean a failed open or an archive without members, and
// only rc_out tells the two apart.
std::vector<std::string> names_of(const std::string &archive, int *rc_out = nullptr) {
  Arena a;
  Reader r;
  std::vector<std::string> out;
  int rc = morvek_tar_open(archive.c_str(), a.get(), &r.r);
  if (rc_out) *rc_out = rc;
  if (rc) return out;
  uint32_t n = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(r.r, &n);
  for (uint32_t i = 0; i < n; i++) out.emplace_back(e[i].name);
  return out;
}

bool decodes(int kind) {
  // Whether this build reads the layer: an empty archive of the writer opens.
  TempDir t;
  // Indexed directly by kind, so the order has to match the writer's compression numbers 0 to 5,
  // and callers must stay within that range.
  static const char *const s_ext[] = {"", ".gz", ".bz2", ".Z", ".xz", ".zst"};
  std::string path = t.file(std::string("probe.tar") + s_ext[kind]);
  morvek_tar_writer_t w;
  if (morvek_tar_writer_open(&w, path.c_str(), kind) != 0) return false;
  if (morvek_tar_writer_close(&w) != 0) return false;
  int rc = 0;
  // The left operand has to come first: names_of fills rc, and the right operand then reads it.
  return names_of(path, &rc).empty() && rc == 0;
}

// ---- System tar archives ----------------------------------------------------------

TEST(TarReader, SystemTarFormatsExtractEqual) {
  MORVEK_NEED_PEER("tar");
  struct row {
    const char *label;
    // Each string ends in f because the archive path is appended right behind it on the command
    // line.
    const char *flags;
    const char *peer;  // compressor the peer needs
    int kind;
  };
  static const row s_rows[] = {
      {"default", "-cf", "tar", 0},         {"pax", "--format=pax -cf", "tar", 0},
      {"ustar", "--format=ustar -cf", "tar", 0}, {"gzip", "-czf", "gzip", 1},
      {"bzip2", "-cjf", "bzip2", 2},        {"xz", "-cJf", "xz", 4},
  };
  TempDir t;
  make_tree(t.path());
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.label);
    if (!testkit::have_tool(r.peer)) continue;
    if (r.kind && !decodes(r.kind)) {
      // Reported in the reader's own test below; nothing to compare here.
      continue;
    }
    // The compressed rows get a plain .tar name as well, so the reader has to recognise the
    // compression from the content and gets no help from the extension.
    std::string archive = t.file(std::string(r.label) + ".tar");
    std::string dest = t.file(std::string("out-") + r.label);
    sh("cd " + q(t.path()) + " && tar " + r.flags + " " + q(archive) + " d");
    // A folder per row keeps files extracted by an earlier format from hiding something this one
    // failed to write.
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(extract_all(archive, dest), 0);
    std::string why;
    EXPECT_TRUE(trees_equal(t.file("d"), dest + "/d", &why)) << why;
    // No GNU long-name or global pax header shows up as a member.
    for (const std::string &n : names_of(archive)) {
      EXPECT_EQ(n.find("@LongLink"), std::string::npos) << n;
      EXPECT_EQ(n.find("PaxHeader"), std::string::npos) << n;
    }
  }
}

// Both the 150-character member name and the 120-character link target exceed their 100-byte
// header fields, so GNU tar puts each in an extra member ahead of the real one. The reader has to
// fold those into the entry that follows, which is why exactly two entries are expected. The link
// dangles, which does not matter because tar stores the link and not its target.
TEST(TarReader, GnuLongNamesAndLinks) {
  MORVEK_NEED_PEER("tar");
  TempDir t;
  std::string name(150, 'n');
  std::string target(120, 't');
  sh("mkdir " + q(t.file("src")) + " && cd " + q(t.file("src")) + " && echo x > " + name + " && ln -s " + target +
     " l");
  sh("cd " + q(t.file("src")) + " && tar --format=gnu -cf " + q(t.file("g.tar")) + " " + name + " l");
  Arena a;
  Reader r;
  ASSERT_EQ(morvek_tar_open(t.file("g.tar").c_str(), a.get(), &r.r), 0);
  uint32_t n = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(r.r, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(std::string(e[0].name), name);
  EXPECT_EQ(std::string(e[1].name), "l");
  ASSERT_NE(e[1].linkname, nullptr);
  EXPECT_EQ(std::string(e[1].linkname), target);
}

// ---- What the writer makes, the peers read -----------------------------------------

TEST(TarWriter, EveryKindReadsBackWithSystemTarAndOurReader) {
  MORVEK_NEED_PEER("tar");
  struct row {
    int kind;
    const char *ext;
    // The decompression switch for the system tar, while peer names the tool whose presence is
    // checked before tar is asked to use it.
    const char *peer_flag;
    const char *peer;
  };
  static const row s_rows[] = {{0, "", "", "tar"},          {1, ".gz", "-z", "gzip"},
                               {2, ".bz2", "-j", "bzip2"},  {3, ".Z", "-Z", "compress"},
                               {4, ".xz", "-J", "xz"},      {5, ".zst", "--zstd", "zstd"}};
  TempDir t;
  make_tree(t.path());
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.ext);
    std::string archive = t.file(std::string("w.tar") + r.ext);
    morvek_tar_writer_t w;
    int rc = morvek_tar_writer_open(&w, archive.c_str(), r.kind);
    if (rc == MORVEK_ERR_ARCHIVE_UNSUPPORTED) continue;  // this build has no encoder for the kind
    ASSERT_EQ(rc, 0);
    // The last argument is the name the tree gets inside the archive, so the temporary path stays
    // out and both extractions produce dest/d.
    ASSERT_EQ(morvek_tar_writer_add_tree(&w, t.file("d").c_str(), "d"), 0);
    ASSERT_EQ(morvek_tar_writer_close(&w), 0);
    // The two readers are checked independently. A missing peer tool still leaves our own reader
    // to be tested, and the other way round.
    if (testkit::have_tool(r.peer)) {
      std::string dest = t.file(std::string("sys") + r.ext);
      sh("mkdir " + q(dest) + " && tar " + r.peer_flag + " -xf " + q(archive) + " -C " + q(dest));
      std::string why;
      EXPECT_TRUE(trees_equal(t.file("d"), dest + "/d", &why)) << why;
    }
    if (decodes(r.kind)) {
      std::string dest = t.file(std::string("own") + r.ext);
      ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
      ASSERT_EQ(extract_all(archive, dest), 0);
      std::string why;
      EXPECT_TRUE(trees_equal(t.file("d"), dest + "/d", &why)) << why;
    }
  }
}

TEST(TarWriter, StoresFileTimesAndModes) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  // The folder's time is set last, because creating f and l inside it updates its modification
  // time. The -h switch makes touch change the link itself and not f behind it.
  sh("mkdir " + q(t.file("d")) + " && chmod 0700 " + q(t.file("d")) + " && echo x > " + q(t.file("d/f")) +
     " && chmod 0640 " + q(t.file("d/f")) + " && ln -s f " + q(t.file("d/l")) + " && touch -h -d @1000000000 " +
     q(t.file("d/f")) + " " + q(t.file("d/l")) + " && touch -d @1200000000 " + q(t.file("d")));
  morvek_tar_writer_t w;
  ASSERT_EQ(morvek_tar_writer_open(&w, t.file("m.tar").c_str(), 0), 0);
  ASSERT_EQ(morvek_tar_writer_add_tree(&w, t.file("d").c_str(), "d"), 0);
  ASSERT_EQ(morvek_tar_writer_close(&w), 0);
  auto res = run_shell("python3 -c \"import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): print(m.name, "
                       "oct(m.mode), m.mtime, m.type.decode())\" " + q(t.file("m.tar")));
  ASSERT_EQ(res.status, 0) << res.err;
  // The last column is the tar type flag: 5 for a folder, 0 for a regular file, 2 for a symbolic
  // link.
  EXPECT_NE(res.out.find("d 0o700 1200000000 5"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("d/f 0o640 1000000000 0"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("d/l 0o777 1000000000 2"), std::string::npos) << res.out;
}

TEST(TarWriter, NameRulesAndLargeNumbers) {
  MORVEK_NEED_PEER("python3");
  morvek_tar_overrides_t none{};
  struct row {
    std::string name;
    int headers;  // 2 with a pax header
  };
  // 60 characters, a slash and 89 characters make 150. The name can be cut at the slash, which is
  // not stored, so the parts fit the 155-byte prefix and the 100-byte name field and no pax header
  // is needed.
  std::string split150 = std::string(60, 'a') + "/" + std::string(89, 'b');
  // The 100-character name just fits the name field. The 150 and 300 character names hold no slash
  // to split at, so they need a pax header in front and count as two.
  const row rows[] = {{std::string(100, 'x'), 1}, {split150, 1}, {std::string(150, 'y'), 2},
                      {std::string(300, 'z'), 2}};
  TempDir t;
  std::string all;
  for (const row &r : rows) {
    std::string blocks;
    // The members have size 0, so no data blocks belong between them and the headers can simply be
    // joined into one archive.
    tarfmt::member_t m{r.name, 0, 0644, '0', "", 1000};
    EXPECT_EQ(tarfmt::build_header(none, m, blocks), r.headers) << r.name.size();
    if (r.name.size() == 100) { EXPECT_NE(blocks[99], '\0'); }  // fills the field, no NUL
    if (r.name == split150) {
      // The prefix field starts at offset 345 of the block and the name field at offset 0.
      EXPECT_EQ(blocks.substr(345, 60), std::string(60, 'a'));
      EXPECT_EQ(blocks.substr(0, 89), std::string(89, 'b'));
    }
    // The first block is the pax header, so its record starts at offset 512. A record's length
    // counts itself: 3 digits, a space, 5 for "path=", 300 for the name and 1 for the newline make
    // 310.
    if (r.name.size() == 300) { EXPECT_EQ(blocks.substr(512, 9), "310 path="); }
    all += blocks;
  }
  // A member of 8 GiB: a pax size record (and a base-256 field); python lists it.
  std::string big;
  // Eleven octal digits reach 8589934591, and 8 GiB is 8589934592, so this is the smallest size
  // the plain octal field cannot hold.
  tarfmt::member_t m{"big", 8ull << 30, 0644, '0', "", 1000};
  EXPECT_EQ(tarfmt::build_header(none, m, big), 2);
  EXPECT_NE(big.find("size=8589934592\n"), std::string::npos);
  // Negative times go base-256 too.
  std::string old;
  tarfmt::member_t m2{"old", 0, 0644, '0', "", -86400};
  tarfmt::build_header(none, m2, old);
  // The time field starts at offset 136. A first byte of 0xFF marks a negative base-256 number,
  // where octal digits have no way to express a sign.
  EXPECT_EQ(static_cast<uint8_t>(old[136]), 0xFF);
  // The big member has to come last. A reader skips 8 GiB of data after its header to find the
  // next one, so anything placed behind it would never be seen.
  testkit::write_file(t.file("n.tar"), all + old + big);
  // The last member's data is not there: python reads the six headers, no further.
  auto res = run_shell("python3 -c \"import tarfile,sys\ntf=tarfile.open(sys.argv[1])\nfor i in range(6): m=tf.next(); "
                       "print(len(m.name), m.size, m.mtime)\" " + q(t.file("n.tar")));
  ASSERT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.out, "100 0 1000\n150 0 1000\n150 0 1000\n300 0 1000\n3 0 -86400\n3 8589934592 1000\n");
  // Our reader agrees.
  Arena a;
  Reader rd;
  // Opening must succeed although the last member's data is absent and no end blocks follow it.
  ASSERT_EQ(morvek_tar_open(t.file("n.tar").c_str(), a.get(), &rd.r), 0);
  uint32_t n = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(rd.r, &n);
  ASSERT_EQ(n, 6u);
  EXPECT_EQ(std::string(e[1].name), split150);
  EXPECT_EQ(std::string(e[3].name), std::string(300, 'z'));
  EXPECT_EQ(e[4].mtime, -86400);
  EXPECT_EQ(e[5].size, 8ull << 30);
}

TEST(TarReader, Base256AndPaxSizeFromPython) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  // GNU format writes base-256 for a size of 8 GiB; pax writes a size record.
  // Only the headers are written: the data would be 8 GiB.
  std::string script =
      "import tarfile,sys\n"
      "for fmt,name in ((tarfile.GNU_FORMAT,'gnu.tar'),(tarfile.PAX_FORMAT,'pax.tar')):\n"
      "  ti=tarfile.TarInfo('huge'); ti.size=8*1024**3+5; ti.mtime=1000\n"
      "  open(sys.argv[1]+'/'+name,'wb').write(ti.tobuf(format=fmt))\n";
  // Each file holds the output of tobuf alone, so it has neither member data nor end blocks.
  auto res = run_shell("python3 -c " + q(script) + " " + q(t.path()));
  ASSERT_EQ(res.status, 0) << res.err;
  for (const char *f : {"gnu.tar", "pax.tar"}) {
    Arena a;
    Reader r;
    ASSERT_EQ(morvek_tar_open(t.file(f).c_str(), a.get(), &r.r), 0) << f;
    uint32_t n = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(r.r, &n);
    ASSERT_EQ(n, 1u) << f;
    // The extra 5 bytes show that the low digits survive as well, which a round power of two would
    // not reveal.
    EXPECT_EQ(e[0].size, 8ull * 1024 * 1024 * 1024 + 5) << f;
  }
  // A size over 63 bits is refused.
  std::string blocks;
  morvek_tar_overrides_t none{};
  tarfmt::build_header(none, tarfmt::member_t{"x", 0, 0644, '0', "", 0}, blocks);
  // The size field covers bytes 124 to 135. The 0x80 marks a positive base-256 value and the
  // eleven 0xFF bytes behind it give 88 one bits, far beyond a signed 64-bit size.
  blocks[124] = static_cast<char>(0x80);
  for (int i = 125; i < 136; i++) blocks[i] = static_cast<char>(0xFF);
  // The checksum is defined over the header with its own field read as eight spaces, so the field
  // is blanked before summing. Without a matching checksum the reader would stop there and the
  // size rule would go untested.
  blocks.replace(148, 8, "        ");
  uint32_t sum = morvek_tar_header_checksum(reinterpret_cast<const uint8_t *>(blocks.data()));
  char ck[8];
  snprintf(ck, sizeof ck, "%06o", sum);
  // Only the six digits are copied. The two bytes behind them stay spaces, and the terminating NUL
  // of ck is left out.
  blocks.replace(148, 6, ck);
  testkit::write_file(t.file("over.tar"), blocks + std::string(1024, '\0'));
  int rc = 0;
  names_of(t.file("over.tar"), &rc);
  EXPECT_EQ(rc, MORVEK_ERR_ARCHIVE_FORMAT);
}

// ---- Header scan edge cases ---------------------------------------------------------

TEST(TarReader, ScanEdgeCases) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  std::string script =
      "import tarfile,io,sys\n"
      "d=sys.argv[1]\n"
      "def add(tf,name,data=b'',**kw):\n"
      "  ti=tarfile.TarInfo(name); ti.size=len(data)\n"
      "  for k,v in kw.items(): setattr(ti,k,v)\n"
      "  tf.addfile(ti,io.BytesIO(data))\n"
      "with tarfile.open(d+'/two.tar','w',format=tarfile.USTAR_FORMAT) as tf:\n"
      "  add(tf,'first',b'x'*1000); add(tf,'second',b'y')\n"
      "with tarfile.open(d+'/pax.tar','w',format=tarfile.PAX_FORMAT) as tf:\n"
      "  add(tf,'p'*200,b'z')\n"
      "with tarfile.open(d+'/prefix.tar','w',format=tarfile.USTAR_FORMAT) as tf:\n"
      "  add(tf,'a/b/'+'c'*99,b'w')\n";
  auto res = run_shell("python3 -c " + q(script) + " " + q(t.path()));
  ASSERT_EQ(res.status, 0) << res.err;

  Arena a;
  {
    Reader r;
    ASSERT_EQ(morvek_tar_open(t.file("two.tar").c_str(), a.get(), &r.r), 0);
    uint32_t n = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(r.r, &n);
    ASSERT_EQ(n, 2u);
    // The first header takes 512 bytes and its data is rounded up to 1024, so the second header
    // starts at 1536.
    EXPECT_EQ(e[1].header_offset, 1536u);  // 1000 bytes take two blocks
  }
  EXPECT_EQ(names_of(t.file("pax.tar")), std::vector<std::string>{std::string(200, 'p')});
  // The full name has 103 characters and reaches the archive as prefix a/b and a 99-character
  // name, so the reader has to put the slash back between them.
  EXPECT_EQ(names_of(t.file("prefix.tar")), std::vector<std::string>{"a/b/" + std::string(99, 'c')});

  // No end blocks at all: lists normally.
  std::string two = testkit::read_file(t.file("two.tar"));
  // Five blocks are exactly the members: one header and two data blocks for first, one header and
  // one data block for second.
  testkit::write_file(t.file("noend.tar"), two.substr(0, 512 * 5));
  EXPECT_EQ(names_of(t.file("noend.tar")).size(), 2u);

  // One altered header byte.
  std::string bad = two;
  // The name "first" fills bytes 0 to 4, so this alters the byte right behind it. The sum moves by
  // one and no longer matches the stored checksum.
  bad[5] ^= 1;
  testkit::write_file(t.file("bad.tar"), bad);
  int rc = 0;
  names_of(t.file("bad.tar"), &rc);
  EXPECT_EQ(rc, MORVEK_ERR_ARCHIVE_CHECKSUM);

  // 1F 9D with other flags is no compress stream: read as plain, fails the checksum.
  testkit::write_file(t.file("z.tar"), std::string("\x1f\x9d\x0c", 3) + std::string(1021, 'a'));
  names_of(t.file("z.tar"), &rc);
  EXPECT_EQ(rc, MORVEK_ERR_ARCHIVE_CHECKSUM);
}

TEST(TarReader, OverwriteMaxEntriesAndSelection) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  std::string script =
      "import tarfile,io,sys\n"
      "with tarfile.open(sys.argv[1],'w') as tf:\n"
      "  for n in ('one','two','three'):\n"
      "    ti=tarfile.TarInfo(n); ti.size=len(n); ti.mode=0o4755; tf.addfile(ti,io.BytesIO(n.encode()))\n";
  ASSERT_EQ(run_shell("python3 -c " + q(script) + " " + q(t.file("a.tar"))).status, 0);
  sh("mkdir " + q(t.file("x")) + " && echo keep > " + q(t.file("x/one")));
  Arena a;
  Reader r;
  ASSERT_EQ(morvek_tar_open(t.file("a.tar").c_str(), a.get(), &r.r), 0);
  // Keeping an existing file and stopping at the entry limit both count as success. The kept
  // member uses up one of the two places: if it did not, three would be extracted as well.
  ASSERT_EQ(morvek_tar_extract(r.r, t.file("x").c_str(), 0, 2), 0);
  EXPECT_EQ(testkit::read_file(t.file("x/one")), "keep\n");  // overwrite 0 keeps it
  EXPECT_EQ(testkit::read_file(t.file("x/two")), "two");
  EXPECT_NE(access(t.file("x/three").c_str(), F_OK), 0);       // past max entries
  struct stat st;
  ASSERT_EQ(stat(t.file("x/two").c_str(), &st), 0);
  // The mask covers setuid, setgid and the sticky bit, while the archive asked for mode 04755.
  EXPECT_EQ(st.st_mode & 07000, 0u);                            // no setuid from the archive
  // The process umask still applies to the archived mode: with 022 the result is 0755, with 077 it
  // is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~morvek_sys_umask());
}

// ---- Hostile archives -------------------------------------------------------------------

struct hostile_row {
  const char *label;
  // The type letters are f for a file with data, l for a symbolic link and h for a hard link. For
  // both links the third value is the target.
  const char *members;  // python list of (name, type, data-or-target)
  const char *outside;  // a path (relative to the temp folder) that must not appear
  const char *inside;   // a member that must still be extracted
};

// In each row the good member comes last. Extraction therefore has to refuse the bad member, carry
// on with the rest, and still return the unsafe-path code at the end.
TEST(TarReader, PathSafetyTable) {
  MORVEK_NEED_PEER("python3");
  // In link_then_write the second member tries to go through the link made by the first. The
  // outside entry is null where no new file beside dest can be named: hard_link_out aims at a file
  // that exists on purpose.
  static const hostile_row s_rows[] = {
      {"dotdot", "[('../evil','f','bad'),('ok','f','good')]", "evil", "ok"},
      {"absolute", "[('/ABS_SENTINEL_morvek','f','bad'),('ok','f','good')]", nullptr, "ok"},
      {"climbing_link", "[('l','l','../outside'),('ok','f','good')]", "outside", "ok"},
      {"link_then_write", "[('l','l','../'),('l/x','f','bad'),('ok','f','good')]", "x", "ok"},
      {"absolute_link", "[('abs','l','/etc/passwd'),('ok','f','good')]", nullptr, "ok"},
      {"hard_link_out", "[('h','h','../outside_file'),('ok','f','good')]", nullptr, "ok"},
  };
  // The same rows run through the gzip layer too, since the path rules must hold whichever way the
  // bytes arrive.
  for (bool gz : {false, true}) {
    for (const hostile_row &r : s_rows) {
      SCOPED_TRACE(std::string(r.label) + (gz ? " gz" : ""));
      TempDir t;
      testkit::write_file(t.file("outside_file"), "secret");
      std::string script = std::string(
                               "import tarfile,io,sys\n"
                               "with tarfile.open(sys.argv[1],'w:gz' if sys.argv[2]=='1' else 'w') as tf:\n"
                               "  for n,k,v in ") +
                           r.members +
                           ":\n"
                           "    ti=tarfile.TarInfo(n)\n"
                           "    if k=='f': ti.size=len(v); tf.addfile(ti,io.BytesIO(v.encode()))\n"
                           "    else: ti.type=tarfile.SYMTYPE if k=='l' else tarfile.LNKTYPE; ti.linkname=v; "
                           "tf.addfile(ti)\n";
      ASSERT_EQ(run_shell("python3 -c " + q(script) + " " + q(t.file("h.tar")) + (gz ? " 1" : " 0")).status, 0);
      sh("mkdir " + q(t.file("dest")));
      EXPECT_EQ(extract_all(t.file("h.tar"), t.file("dest")), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
      if (r.outside) { EXPECT_NE(access(t.file(r.outside).c_str(), F_OK), 0); }
      EXPECT_NE(access("/ABS_SENTINEL_morvek", F_OK), 0);
      EXPECT_EQ(testkit::read_file(t.file("dest/") + r.inside), "good");
      // A hard link to this file that was later written through would change its content, so it is
      // compared and not merely checked for presence.
      EXPECT_EQ(testkit::read_file(t.file("outside_file")), "secret");
    }
  }
}

TEST(TarReader, LinkToEtcThenWriteThroughIt) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  std::string script =
      "import tarfile,io,sys\n"
      "with tarfile.open(sys.argv[1],'w') as tf:\n"
      "  ti=tarfile.TarInfo('l'); ti.type=tarfile.SYMTYPE; ti.linkname='/etc'; tf.addfile(ti)\n"
      "  ti=tarfile.TarInfo('l/x_morvek_probe'); ti.size=1; tf.addfile(ti,io.BytesIO(b'x'))\n";
  ASSERT_EQ(run_shell("python3 -c " + q(script) + " " + q(t.file("e.tar"))).status, 0);
  sh("mkdir " + q(t.file("dest")));
  // The code reports the refused link, even though the member after it is extracted.
  EXPECT_EQ(extract_all(t.file("e.tar"), t.file("dest")), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  EXPECT_NE(access("/etc/x_morvek_probe", F_OK), 0);
  struct stat st;
  // Since the link was never made, l is created as a real folder for the second member. lstat is
  // needed here: stat would follow a link to /etc and report a folder too.
  ASSERT_EQ(lstat(t.file("dest/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(testkit::read_file(t.file("dest/l/x_morvek_probe")), "x");
}

TEST(TarReader, ExistingSymlinkInDestination) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  std::string script =
      "import tarfile,io,sys\n"
      "with tarfile.open(sys.argv[1],'w') as tf:\n"
      "  for n in ('link/x','ok'):\n"
      "    ti=tarfile.TarInfo(n); ti.size=4; tf.addfile(ti,io.BytesIO(b'good'))\n";
  ASSERT_EQ(run_shell("python3 -c " + q(script) + " " + q(t.file("s.tar"))).status, 0);
  // The link is already on disk before extraction and leads from dest to its sibling elsewhere.
  // The name link/x looks harmless by itself, so checking member names is not enough and each
  // folder on the way has to be examined.
  sh("mkdir " + q(t.file("dest")) + " " + q(t.file("elsewhere")) + " && ln -s ../elsewhere " + q(t.file("dest/link")));
  EXPECT_EQ(extract_all(t.file("s.tar"), t.file("dest")), MORVEK_ERR_ARCHIVE_UNSAFE_PATH);
  EXPECT_NE(access(t.file("elsewhere/x").c_str(), F_OK), 0);
  EXPECT_EQ(testkit::read_file(t.file("dest/ok")), "good");
}

// No folder members exist, so the extractor has to create x/y and p/q for the links as it does for
// files. The two targets are resolved differently: the symbolic one from the link's own folder,
// where x/y/../../a/b/f is a/b/f, and the hard one from the archive root.
TEST(TarReader, LinksWithoutFolderEntries) {
  MORVEK_NEED_PEER("python3");
  TempDir t;
  std::string script =
      "import tarfile,io,sys\n"
      "with tarfile.open(sys.argv[1],'w') as tf:\n"
      "  ti=tarfile.TarInfo('a/b/f'); ti.size=1; tf.addfile(ti,io.BytesIO(b'f'))\n"
      "  ti=tarfile.TarInfo('x/y/sym'); ti.type=tarfile.SYMTYPE; ti.linkname='../../a/b/f'; tf.addfile(ti)\n"
      "  ti=tarfile.TarInfo('p/q/hard'); ti.type=tarfile.LNKTYPE; ti.linkname='a/b/f'; tf.addfile(ti)\n";
  ASSERT_EQ(run_shell("python3 -c " + q(script) + " " + q(t.file("l.tar"))).status, 0);
  sh("mkdir " + q(t.file("dest")));
  EXPECT_EQ(extract_all(t.file("l.tar"), t.file("dest")), 0);
  EXPECT_EQ(testkit::read_file(t.file("dest/x/y/sym")), "f");
  EXPECT_EQ(testkit::read_file(t.file("dest/p/q/hard")), "f");
}

// ---- Compression layer: caps and truncation --------------------------------------------

TEST(TarReader, CapsAndTruncatedStreams) {
  MORVEK_NEED_PEER("tar");
  TempDir t;
  sh("mkdir " + q(t.file("d")) + " && head -c 3000000 /dev/zero > " + q(t.file("d/zeros")));
  struct row {
    const char *ext;
    const char *flag;
    const char *peer;
    int kind;
  };
  static const row s_rows[] = {{".gz", "-z", "gzip", 1}, {".bz2", "-j", "bzip2", 2}, {".xz", "-J", "xz", 4}};
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.ext);
    if (!testkit::have_tool(r.peer) || !decodes(r.kind)) continue;
    std::string archive = t.file(std::string("c.tar") + r.ext);
    sh("cd " + q(t.path()) + " && tar " + r.flag + " -cf " + q(archive) + " d");
    // Ratio far above 100:1 decodes without a cap.
    EXPECT_EQ(names_of(archive).size(), 2u);
    Arena a;
    Reader rd;
    // The cap is 1048576 decoded bytes and the member alone has 3000000, so the limit is hit
    // during open. The reader pointer must stay null then, with no half-open reader left behind.
    EXPECT_EQ(morvek_tar_open_ex(archive.c_str(), a.get(), 1 << 20, &rd.r), MORVEK_ERR_ARCHIVE_LIMIT);
    EXPECT_EQ(rd.r, nullptr);
    // A truncated stream fails at once as a decoder failure.
    std::string whole = testkit::read_file(archive);
    std::string cut = t.file(std::string("cut.tar") + r.ext);
    testkit::write_file(cut, whole.substr(0, whole.size() / 2));
    int rc = 0;
    names_of(cut, &rc);
    // Only the gzip path hands the inflate layer's own codes to the caller. The bzip2 and xz
    // failures both arrive as the one decoder code.
    if (r.kind == 1) {
      EXPECT_TRUE(rc <= -1055 && rc >= -1075) << rc;  // gzip and inflate codes pass through
    } else {
      EXPECT_EQ(rc, MORVEK_ERR_ARCHIVE_DECODER);
    }
  }
}

// ---- Writer lifecycle ---------------------------------------------------------------------

TEST(TarWriter, AtomicCreateAndArgumentChecks) {
  TempDir t;
  testkit::write_file(t.file("a.tar"), "old archive");
  testkit::write_file(t.file("f"), "data");
  sh("mkdir " + q(t.file("dir")));
  morvek_tar_writer_t w;
  ASSERT_EQ(morvek_tar_writer_open(&w, t.file("a.tar").c_str(), 0), 0);
  // A folder given to add_file and a file given to add_tree are both refused, and the writer stays
  // usable: the next add succeeds.
  EXPECT_EQ(morvek_tar_writer_add_file(&w, "dir", t.file("dir").c_str()), -EINVAL);
  EXPECT_EQ(morvek_tar_writer_add_tree(&w, t.file("f").c_str(), "f"), -EINVAL);
  ASSERT_EQ(morvek_tar_writer_add_file(&w, "f", t.file("f").c_str()), 0);
  EXPECT_EQ(testkit::read_file(t.file("a.tar")), "old archive");  // untouched until close
  morvek_tar_writer_abort(&w);
  EXPECT_EQ(testkit::read_file(t.file("a.tar")), "old archive");
  EXPECT_EQ(run_shell("ls " + q(t.path())).out, "a.tar\ndir\nf\n");  // no temporary left
  // After an abort the writer is closed for good until it is opened again, so adding and closing
  // both report an argument error.
  EXPECT_EQ(morvek_tar_writer_add_file(&w, "f", t.file("f").c_str()), -EINVAL);
  EXPECT_EQ(morvek_tar_writer_close(&w), -EINVAL);

  // The tree walk skips the archive being written inside the tree.
  ASSERT_EQ(morvek_tar_writer_open(&w, t.file("dir/self.tar").c_str(), 0), 0);
  ASSERT_EQ(morvek_tar_writer_add_tree(&w, t.file("dir").c_str(), "dir"), 0);
  ASSERT_EQ(morvek_tar_writer_close(&w), 0);
  // The folder was empty before, so only its own entry may appear, and neither the target name nor
  // a temporary file of the writer.
  EXPECT_EQ(names_of(t.file("dir/self.tar")), std::vector<std::string>{"dir"});
}

TEST(TarWriter, ZstdStoredRleBlock) {
  TempDir t;
  morvek_tar_writer_t w;
  ASSERT_EQ(morvek_tar_writer_open(&w, t.file("e.tar.zst").c_str(), MORVEK_TAR_COMPRESS_ZSTD), 0);
  ASSERT_EQ(morvek_tar_writer_close(&w), 0);
  // The literal contains NUL bytes, so its length of 13 is passed explicitly; otherwise the string
  // would end after four bytes. The comparison is exact, so a changed encoding fails here even if
  // it is still a valid stream.
  EXPECT_EQ(testkit::read_file(t.file("e.tar.zst")),
            std::string("\x28\xB5\x2F\xFD\x00\x38\x02\x20\x00\x00\x01\x00\x00", 13));
  if (testkit::have_tool("zstd")) { EXPECT_EQ(run_shell("zstd -t -q " + q(t.file("e.tar.zst"))).status, 0); }
}

TEST(TarWriter, AppendAfterSystemTarPadding) {
  MORVEK_NEED_PEER("tar");
  TempDir t;
  sh("cd " + q(t.path()) + " && echo a > a && echo b > b && tar -cf x.tar a");
  EXPECT_EQ(testkit::read_file(t.file("x.tar")).size(), 10240u);  // end blocks and record padding
  morvek_tar_writer_t w;
  ASSERT_EQ(morvek_tar_writer_append(&w, t.file("x.tar").c_str()), 0);
  // Appending resumes at the end of the last member, so the old end blocks and the padding up to
  // 10240 are replaced by the new member.
  EXPECT_EQ(w.bytes_written, 1024);  // header and data block of a
  ASSERT_EQ(morvek_tar_writer_add_file(&w, "b", t.file("b").c_str()), 0);
  ASSERT_EQ(morvek_tar_writer_close(&w), 0);
  EXPECT_EQ(run_shell("tar -tf " + q(t.file("x.tar"))).out, "a\nb\n");
  sh("cd " + q(t.path()) + " && gzip -k x.tar");
  // A compressed archive cannot be extended in place this way and is refused.
  EXPECT_EQ(morvek_tar_writer_append(&w, t.file("x.tar.gz").c_str()), MORVEK_ERR_ARCHIVE_UNSUPPORTED);
}

}  // namespace

namespace {

// Damaged archives of every kind: each cut and each flipped byte ends in a
// code or a clean extraction inside the destination, never a crash.
TEST(TarReader, DamagedArchivesNeverEscapeOrCrash) {
  TempDir t;
  make_tree(t.path());
  static const char *const s_ext[] = {"", ".gz", ".bz2", ".Z", ".xz", ".zst"};
  for (int kind = 0; kind <= 5; kind++) {
    SCOPED_TRACE(kind);
    std::string archive = t.file(std::string("src.tar") + s_ext[kind]);
    morvek_tar_writer_t w;
    ASSERT_EQ(morvek_tar_writer_open(&w, archive.c_str(), kind), 0);
    ASSERT_EQ(morvek_tar_writer_add_tree(&w, t.file("d/sub").c_str(), "sub"), 0);
    ASSERT_EQ(morvek_tar_writer_close(&w), 0);
    const std::string good = testkit::read_file(archive);
    // The seed is fixed for each kind, so a failing round can be repeated. It must not be zero,
    // because the xorshift steps below would then yield zero for ever.
    uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind);
    for (int round = 0; round < 40; round++) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::string bad = good;
      if (round % 2) {
        // The remainder is less than the size, so every cut removes at least one byte and may
        // leave an empty file.
        bad.resize(x % bad.size());
      } else {
        // Shifts of 0, 16 and 32 pick the three positions. The mask is 1 plus a value from 0 to
        // 254, so it is never zero and each XOR changes its byte.
        for (int k = 0; k < 3; k++) bad[(x >> (k * 16)) % bad.size()] ^= static_cast<char>(1 + (x >> 8) % 255);
      }
      std::string path = t.file("bad.tar");
      testkit::write_file(path, bad);
      std::string dest = t.file("out");
      // The destination is emptied for every round, so leftovers cannot influence what the next
      // damaged archive does.
      ASSERT_EQ(run_shell("rm -rf " + q(dest) + " && mkdir " + q(dest)).status, 0);
      Arena a;
      Reader r;
      // The cap of 64 MiB keeps a damaged stream from decoding without end.
      int rc = morvek_tar_open_ex(path.c_str(), a.get(), 64 << 20, &r.r);
      // The result is ignored on purpose: an error code and a full extraction are both acceptable,
      // and the folder listing below is what counts.
      if (rc == 0) (void)morvek_tar_extract(r.r, dest.c_str(), 1, 0);
      // Nothing appears beside the destination.
      EXPECT_EQ(run_shell("ls " + q(t.path())).out, "bad.tar\nd\nout\n" + std::string("src.tar") + s_ext[kind] + "\n");
    }
    // The listing above allows a single source archive, so this one has to go before the next kind
    // writes its own.
    ASSERT_EQ(run_shell("rm -f " + q(archive)).status, 0);
  }
}

}  // namespace
