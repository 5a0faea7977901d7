// tar as a command: round trips with the system tar for every compression,
// the system tar's own formats, hostile archives from python's tarfile, the
// listing format, the member options, append/update/catenate/delete, usage
// errors and their texts, and archives that are damaged or cut short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::TempDir;
using testkit::write_file;

// The path is quoted here, so the result can be pasted straight into a shell command.
std::string mv() { return shell_quote(testkit::morvek_bin()) + " tar"; }

// Runs cmd with the temp folder as its working folder, so names in commands and messages stay
// relative and can be compared exactly. input becomes the command's standard input.
testkit::RunResult in_dir(const TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

// For steps that must succeed. A failed ASSERT leaves this helper but not the calling test, which
// records the failure and carries on.
void ok(const TempDir &d, const std::string &cmd) {
  auto r = in_dir(d, cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
}

// lstat does not follow links, so a dangling symbolic link counts as existing; stat would overlook
// one that an archive had planted.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Files, an empty folder, a 150-byte path and relative links (also "../").
void make_tree(const TempDir &d) {
  // The long path made from this folder has 2 + 70 + 1 + 75 = 148 bytes, more than the 100-byte
  // name field of a tar header holds, so formats need a prefix or an extra header for it.
  ok(d, "mkdir -p d/sub/deep d/empty d/" + std::string(70, 'p'));
  write_file(d.file("d/a.txt"), "hello\n");
  // 70000 bytes are 136 blocks of 512 plus 368, so the last data block is partly padding that must
  // not end up in the extracted file.
  write_file(d.file("d/sub/b.bin"), testkit::pseudo_random_bytes(70000, 9));
  write_file(d.file("d/sub/deep/c"), std::string(3000, 'c'));
  write_file(d.file("d/" + std::string(70, 'p') + "/" + std::string(75, 'q')), "long\n");
  // The targets climb with "../" yet still resolve inside d, so extraction has to accept them,
  // unlike the link in the hostile rows that leaves the destination.
  ok(d, "cd d && ln -s a.txt rel && ln -s ../a.txt sub/up && ln -s ../../a.txt sub/deep/upup");
}

// Returns an empty string for equal trees and diff's own text otherwise, so comparing with ""
// shows the differences on failure. Links are compared by target; modes and times are not looked
// at.
std::string same_tree(const TempDir &d, const std::string &a, const std::string &b) {
  auto r = in_dir(d, "diff -r --no-dereference " + a + " " + b);
  return r.status == 0 ? "" : r.out + r.err;
}

// Whether this build reads and writes the kind behind a create flag.
bool kind_supported(const std::string &flag) {
  // Creates a one-file archive with the flag and lists it without the flag, so writing,
  // recognising and reading the format must all work.
  TempDir t;
  write_file(t.file("f"), "x");
  return in_dir(t, mv() + " " + flag + " -cf p.tar f && " + mv() + " -tf p.tar").status == 0;
}

// Writes an archive through python's tarfile, which stores names and modes as told. Returns "" on
// success or python's error text. body lands inside the with block, so its lines must be indented
// by two spaces; f adds a file with extra header fields as keywords, l adds a link.
std::string py_fixture(const TempDir &d, const std::string &archive, const std::string &body,
                       const std::string &mode = "w") {
  std::string script = "import tarfile,io,sys\nwith tarfile.open(sys.argv[1],'" + mode +
                       "') as tf:\n"
                       "  def f(n,data,**kw):\n"
                       "    ti=tarfile.TarInfo(n); ti.size=len(data)\n"
                       "    for k,v in kw.items(): setattr(ti,k,v)\n"
                       "    tf.addfile(ti,io.BytesIO(data))\n"
                       "  def l(n,target,kind=tarfile.SYMTYPE):\n"
                       "    ti=tarfile.TarInfo(n); ti.type=kind; ti.linkname=target; ti.mode=0o777; tf.addfile(ti)\n" +
                       body;
  // With python3 -c the first argument after the script is sys.argv[1], here the archive's path.
  auto r = run_shell("python3 -c " + shell_quote(script) + " " + shell_quote(d.file(archive)));
  return r.status == 0 ? "" : r.err;
}

// ---- Round trips -------------------------------------------------------------------

TEST(TarCommand, RoundTripWithSystemTarEveryCompression) {
  MORVEK_NEED_PEER("tar");
  struct row {
    const char *flag;
    const char *peer;
  };
  // The second column names the program the system tar needs for that format.
  static const row s_rows[] = {{"", "tar"},   {"-z", "gzip"},   {"-j", "bzip2"},
                               {"-J", "xz"},  {"--zstd", "zstd"}, {"-Z", "compress"}};
  TempDir d;
  make_tree(d);
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.flag);
    // A missing compressor on the host skips the row, whereas a format this build lacks is
    // reported as a failure just below.
    if (!testkit::have_tool(r.peer)) continue;
    if (!kind_supported(r.flag)) {
      ADD_FAILURE() << "this build cannot write and read " << r.flag;
      continue;
    }
    // The folder names carry the flag, as in "x-z" and "y--zstd", because the rows share one temp
    // folder and mkdir would fail on a name used before.
    std::string x = std::string("x") + r.flag, y = std::string("y") + r.flag;
    ok(d, mv() + " " + r.flag + " -cf a.tar d");
    auto listed = in_dir(d, "tar -tf a.tar | sort");
    // The system tar lists stored names as they are, so matching find's output also means that
    // folders are stored without a trailing slash. Our own -t adds one when listing.
    EXPECT_EQ(in_dir(d, "find d | sort").out, listed.out);
    ok(d, "mkdir " + x + " && tar -xf a.tar -C " + x);
    EXPECT_EQ(same_tree(d, "d", x + "/d"), "");
    ok(d, "mkdir " + y + " && " + mv() + " -xf a.tar -C " + y);
    EXPECT_EQ(same_tree(d, "d", y + "/d"), "");
    // Right after a create, nothing differs (times and symlinks included).
    auto diff = in_dir(d, mv() + " -df a.tar");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }
}

TEST(TarCommand, SystemTarArchivesExtractEqual) {
  MORVEK_NEED_PEER("tar");
  struct row {
    const char *flags;
    const char *peer;
    // Empty for uncompressed rows, which skip the kind_supported check.
    const char *read_flag;  // what this build must be able to read
  };
  // Each flags text ends in f, since the archive name is pasted right behind it.
  static const row s_rows[] = {{"-cf", "tar", ""},
                               {"-czf", "gzip", "-z"},
                               {"-cjf", "bzip2", "-j"},
                               {"-cJf", "xz", "-J"},
                               {"--format=pax -cf", "tar", ""},
                               {"--format=ustar -cf", "tar", ""},
                               {"--format=gnu -cf", "tar", ""}};
  TempDir d;
  make_tree(d);
  int n = 0;
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.flags);
    if (!testkit::have_tool(r.peer)) continue;
    if (*r.read_flag && !kind_supported(r.read_flag)) {
      ADD_FAILURE() << "this build cannot read " << r.read_flag;
      continue;
    }
    std::string x = "x" + std::to_string(n++);
    ok(d, "tar " + std::string(r.flags) + " s.tar d && mkdir " + x);
    // No compression flag is given and the name s.tar says nothing about it, so the format has to
    // be recognised from the contents.
    auto res = in_dir(d, mv() + " -xf s.tar -C " + x);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(same_tree(d, "d", x + "/d"), "");
    // GNU long-name headers and pax headers are not members.
    auto list = in_dir(d, mv() + " -tf s.tar");
    // The long path in make_tree is what makes the GNU and pax formats write extra headers; with
    // short names alone these two checks would prove little.
    EXPECT_EQ(list.out.find("LongLink"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("PaxHeader"), std::string::npos) << list.out;
  }
}

TEST(TarCommand, ArchiveOnStandardInputAndOutput) {
  MORVEK_NEED_PEER("tar");
  TempDir d;
  make_tree(d);
  // Our output is read by the system tar here, and the roles are swapped in the next step, so both
  // directions of the pipe are covered.
  ok(d, mv() + " -czf - d > s.tgz && mkdir x && tar -xzf s.tgz -C x");
  EXPECT_EQ(same_tree(d, "d", "x/d"), "");
  ok(d, "mkdir y && tar -cf - d | " + mv() + " -xf - -C y");
  EXPECT_EQ(same_tree(d, "d", "y/d"), "");
  // Standard output carries the archive, so a name printed there would corrupt the stream that tar
  // -tf - reads.
  auto verbose = in_dir(d, mv() + " -cvf - d/a.txt | tar -tf -");
  EXPECT_EQ(verbose.out, "d/a.txt\n");  // the verbose names went to stderr
  EXPECT_EQ(verbose.err, "d/a.txt\n");
}

// ---- Hostile archives -----------------------------------------------------------------

TEST(TarCommand, UnsafeMembersAreRefusedOthersExtracted) {
  MORVEK_NEED_PEER("python3");
  struct row {
    const char *label;
    const char *body;
    // Null where the target is an absolute path, which has no place under the temp folder to look
    // at.
    const char *outside;  // relative to the temp folder; must not appear
  };
  static const row s_rows[] = {
      {"dotdot", "  f('../evil',b'bad'); f('ok',b'good')\n", "evil"},
      {"absolute", "  f('/MORVEK_ABS_PROBE',b'bad'); f('ok',b'good')\n", nullptr},
      {"climbing_link", "  l('up','../../outside'); f('ok',b'good')\n", "outside"},
      {"absolute_link", "  l('abs','/etc'); f('ok',b'good')\n", nullptr},
  };
  for (const row &r : s_rows) {
    SCOPED_TRACE(r.label);
    TempDir d;
    ASSERT_EQ(py_fixture(d, "h.tar", r.body), "");
    // Extraction runs two levels down so that an escape still lands inside the temp folder: from
    // dest/in, "../evil" means dest/evil, and "../../outside" means outside next to h.tar.
    ok(d, "mkdir -p dest/in");
    auto res = in_dir(d, "cd dest/in && " + mv() + " -xf ../../h.tar");
    // A refused member makes the exit status 1 but does not stop the run; ok comes after the bad
    // member and must still be extracted.
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("unsafe member path"), std::string::npos) << res.err;
    EXPECT_EQ(read_file(d.file("dest/in/ok")), "good");
    if (r.outside) {
      // Both levels above dest/in are checked, so a row need not say how far its path climbs.
      EXPECT_FALSE(exists(d.file(r.outside)));
      EXPECT_FALSE(exists(d.file(std::string("dest/") + r.outside)));
    }
    EXPECT_FALSE(exists("/MORVEK_ABS_PROBE"));
  }
}

TEST(TarCommand, LinkToEtcThenMemberThroughIt) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  // The link must be refused first; if it were made, the second member would be written through it
  // into /etc.
  ASSERT_EQ(py_fixture(d, "e.tar", "  l('l','/etc'); f('l/morvek_probe_x',b'x')\n"), "");
  ok(d, "mkdir dest");
  auto res = in_dir(d, mv() + " -xf e.tar -C dest");
  // The status reports the refused link even though the member after it was extracted.
  EXPECT_EQ(res.status, 1);
  EXPECT_FALSE(exists("/etc/morvek_probe_x"));
  struct stat st;
  // lstat matters here: stat would follow a link to /etc and report a folder as well. A real
  // folder shows that l was created fresh for the second member.
  ASSERT_EQ(lstat(d.file("dest/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(read_file(d.file("dest/l/morvek_probe_x")), "x");
}

TEST(TarCommand, ExistingSymlinkInDestination) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  ASSERT_EQ(py_fixture(d, "s.tar", "  f('link/x',b'bad'); f('ok',b'good')\n"), "");
  // This link is in place before extraction and does not come from the archive, so checking the
  // archive's own links is not enough. Following it would create elsewhere/x.
  ok(d, "mkdir dest elsewhere && ln -s ../elsewhere dest/link");
  auto res = in_dir(d, mv() + " -xf s.tar -C dest");
  EXPECT_EQ(res.status, 1);
  EXPECT_FALSE(exists(d.file("elsewhere/x")));
  EXPECT_EQ(read_file(d.file("dest/ok")), "good");
}

TEST(TarCommand, ModeBitsAreMaskedNoSetuid) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  // 06777 carries setuid and setgid, 02777 on the folder carries setgid. Both bits must be dropped
  // and the umask applied: 0777 with 027 masked out gives 0750.
  ASSERT_EQ(py_fixture(d, "m.tar", "  f('s',b'x',mode=0o6777)\n  ti=tarfile.TarInfo('dir'); ti.type=tarfile.DIRTYPE; "
                                   "ti.mode=0o2777; tf.addfile(ti)\n"),
            "");
  ok(d, "umask 027 && " + mv() + " -xf m.tar");
  struct stat st;
  ASSERT_EQ(stat(d.file("s").c_str(), &st), 0);
  // Masking with 07777 keeps the special bits in the comparison; 0777 would hide a setuid bit that
  // slipped through.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(d.file("dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// ---- Listing ------------------------------------------------------------------------------

TEST(TarCommand, VerboseListing) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  // The members set no owner names, so the verbose listing has to fall back to numbers such as
  // 7/8.
  ASSERT_EQ(py_fixture(d, "v.tar",
                       "  f('file',b'12345',mode=0o640,uid=7,gid=8,mtime=0)\n"
                       "  l('sym','file')\n"
                       "  ti=tarfile.TarInfo('dir'); ti.type=tarfile.DIRTYPE; ti.mode=0o755; tf.addfile(ti)\n",
                       "w:"),
            "");
  auto plain = in_dir(d, mv() + " -tf v.tar");
  EXPECT_EQ(plain.out, "file\nsym\ndir/\n");
  // mtime 0 prints as 1970-01-01 00:00 only in UTC, so the zone is fixed for this command.
  auto v = in_dir(d, "TZ=UTC " + mv() + " -tvf v.tar");
  ASSERT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("-rw-r----- 7/8        5 1970-01-01 00:00 file\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("lrwxrwxrwx 0/0        0 "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(" sym -> file\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("drwxr-xr-x"), std::string::npos) << v.out;

  // pax_headers makes tarfile write a global header before the first member. It has to be read
  // past and must not be listed as a member.
  std::string pax = "import tarfile,io,sys\nwith tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT,"
                    "pax_headers={'comment':'x'}) as tf:\n  ti=tarfile.TarInfo('m'); ti.size=1; "
                    "tf.addfile(ti,io.BytesIO(b'1'))\n";
  ASSERT_EQ(run_shell("python3 -c " + shell_quote(pax) + " " + shell_quote(d.file("global.tar"))).status, 0);
  EXPECT_EQ(in_dir(d, mv() + " -tf global.tar").out, "m\n");
}

// ---- Member options ------------------------------------------------------------------------

TEST(TarCommand, StripKeepStdoutExclude) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  // The order of the members counts: the -O check below expects their contents in this order.
  ASSERT_EQ(py_fixture(d, "o.tar", "  f('a/b/c',b'deep'); f('a/keep',b'new'); f('top',b'top'); f('a/x.log',b'log')\n"),
            "");
  // Removing one component turns a/b/c into b/c and a/keep into keep. top has a single component,
  // so nothing is left of its name and it is skipped.
  ok(d, "mkdir s && " + mv() + " -xf o.tar -C s --strip-components=1");
  EXPECT_EQ(read_file(d.file("s/b/c")), "deep");
  EXPECT_FALSE(exists(d.file("s/top")));
  EXPECT_EQ(read_file(d.file("s/keep")), "new");

  // With -k an existing file is left alone and is no error, since ok demands status 0; members
  // that do not exist yet are still written.
  ok(d, "mkdir k && echo old > k/top && " + mv() + " -xkf o.tar -C k");
  EXPECT_EQ(read_file(d.file("k/top")), "old\n");
  EXPECT_EQ(read_file(d.file("k/a/keep")), "new");

  // -O joins the contents with nothing between them: "deep" and "top" give "deeptop".
  auto out = in_dir(d, mv() + " -xOf o.tar a/b/c top");
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "deeptop");

  // The pattern is quoted so the shell leaves it to tar. It must match a/x.log, so it is not
  // limited to names at the top level.
  ok(d, "mkdir e && " + mv() + " -xf o.tar -C e --exclude='*.log' --exclude a/keep");
  EXPECT_TRUE(exists(d.file("e/a/b/c")));
  EXPECT_FALSE(exists(d.file("e/a/x.log")));
  EXPECT_FALSE(exists(d.file("e/a/keep")));

  // The archive has no member a/b itself; naming a folder selects what lies below it.
  auto sel = in_dir(d, mv() + " -xf o.tar -C e a/b");
  EXPECT_EQ(sel.status, 0);
  auto none = in_dir(d, mv() + " -xf o.tar -C e a/bb");
  // A name that matches nothing gives 2, the status of usage errors, not the 1 used for refused
  // members.
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "morvek tar: no entries matched the requested member names\n");
}

TEST(TarCommand, CreateExcludesAndFileLists) {
  MORVEK_NEED_PEER("tar");
  TempDir d;
  // The pattern file has an empty line, which must not exclude anything, and a line ending in
  // \r\n, whose \r must be dropped or "*.o" would no longer match main.o.
  ok(d, "mkdir -p t/.git t/src && echo s > t/.git/config && echo k > t/secret.key && echo c > t/src/main.c && "
        "echo o > t/src/main.o && printf '*.key\\n\\n*.o\\r\\n' > pats");
  ok(d, mv() + " -cf a.tar --exclude-from pats --exclude-vcs t");
  EXPECT_EQ(in_dir(d, "tar -tf a.tar | sort").out, "t\nt/src\nt/src/main.c\n");
  // A pattern file that cannot be read stops the command before it makes an archive, so b.tar must
  // not appear.
  auto bad = in_dir(d, mv() + " -cf b.tar --exclude-from missing-file t");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "morvek tar: missing-file: No such file or directory\n");
  EXPECT_FALSE(exists(d.file("b.tar")));

  // -T: lines, or NUL-separated names with --null; more than 512 of them.
  std::string lines, nul;
  ok(d, "mkdir many");
  // 600 names from a list must pass although UsageErrors has 513 operands refused on the command
  // line; the operand limit does not bind list files.
  for (int i = 0; i < 600; i++) {
    std::string n = "many/f" + std::to_string(i);
    write_file(d.file(n), "x");
    lines += n + "\n";
    // Adding the character '\0' appends a real NUL byte; the string literal "\0" would append
    // nothing.
    nul += n + '\0';
  }
  write_file(d.file("list"), lines);
  write_file(d.file("list0"), nul);
  ok(d, mv() + " -cf l.tar -T list && " + mv() + " -cf n.tar --null -T list0");
  EXPECT_EQ(in_dir(d, "tar -tf l.tar | wc -l").out, "600\n");
  EXPECT_EQ(in_dir(d, "tar -tf n.tar | wc -l").out, "600\n");
}

TEST(TarCommand, LeadingSlashIsRemovedOnce) {
  MORVEK_NEED_PEER("tar");
  TempDir d;
  ok(d, "mkdir w && echo 1 > w/f && echo 2 > w/g");
  // Two absolute operands, yet one message is expected.
  auto r = in_dir(d, mv() + " -cf a.tar " + d.file("w/f") + " " + d.file("w/g"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvek tar: removing leading '/' from member names\n");
  // The temp path starts with "/", and cutting it off gives the name as stored.
  std::string rel = d.path().substr(1);
  EXPECT_EQ(in_dir(d, "tar -tf a.tar").out, rel + "/w/f\n" + rel + "/w/g\n");
  auto up = in_dir(d, "cd w && " + mv() + " -cf ../b.tar ../w/f");
  EXPECT_EQ(up.err, "morvek tar: removing leading '../' from member names\n");
  EXPECT_EQ(in_dir(d, "tar -tf b.tar").out, "w/f\n");
}

TEST(TarCommand, AppendUpdateCatenateDelete) {
  MORVEK_NEED_PEER("tar");
  TempDir d;
  ok(d, "echo 1 > one && echo 2 > two && echo 3 > three && " + mv() + " -cf a.tar one");
  // The new member has to replace the old end marker. Written after the closing zero blocks, it
  // would be invisible to the system tar, which stops there.
  ok(d, mv() + " -rf a.tar two");
  EXPECT_EQ(in_dir(d, "tar -tf a.tar").out, "one\ntwo\n");
  // Update adds only what is newer than its archived copy.
  ok(d, "touch -d @2000000000 one && " + mv() + " -uf a.tar one two three");
  EXPECT_EQ(in_dir(d, "tar -tf a.tar").out, "one\ntwo\none\nthree\n");
  // Catenate: a member whose data holds a whole zero block survives.
  ok(d, "head -c 2048 /dev/zero > zeros && echo tail >> zeros && tar -cf z.tar zeros");
  ok(d, mv() + " -Af a.tar z.tar");
  EXPECT_EQ(in_dir(d, "tar -tf a.tar").out, "one\ntwo\none\nthree\nzeros\n");
  ok(d, "mkdir c && tar -xf a.tar -C c zeros && cmp c/zeros zeros");
  // Delete keeps the order of the others.
  ok(d, mv() + " --delete -f a.tar two");
  // Both copies of one survive, so deletion goes by name and does not merge duplicates.
  EXPECT_EQ(in_dir(d, "tar -tf a.tar").out, "one\none\nthree\nzeros\n");
  EXPECT_EQ(in_dir(d, "ls").out.find("tmp"), std::string::npos);  // no temporary left

  // -k keeps a.tar, leaving the plain and the compressed archive side by side.
  ok(d, "gzip -k a.tar");
  auto gz = in_dir(d, mv() + " -rf a.tar.gz three");
  EXPECT_EQ(gz.status, 1);
  EXPECT_EQ(gz.err, "morvek tar: cannot append to compressed archive a.tar.gz\n");
  auto del = in_dir(d, mv() + " --delete -f a.tar.gz one");
  EXPECT_EQ(del.status, 1);
  EXPECT_EQ(del.err, "morvek tar: --delete is not supported on compressed archives\n");
}

TEST(TarCommand, DeleteByFullNameDropsItsHeaders) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  // pax (long path), a ustar prefix name, and a GNU long name.
  std::string script = "import tarfile,io,sys\nfor fmt,n in ((tarfile.PAX_FORMAT,'pax'),(tarfile.USTAR_FORMAT,'ustar'),"
                       "(tarfile.GNU_FORMAT,'gnu')):\n"
                       "  with tarfile.open(sys.argv[1]+'/'+n+'.tar','w',format=fmt) as tf:\n"
                       "    for name in ('" + (std::string(100, 'a') + "/" + std::string(40, 'b')) + "','after'):\n"
                       "      ti=tarfile.TarInfo(name); ti.size=1; tf.addfile(ti,io.BytesIO(b'x'))\n";
  ASSERT_EQ(run_shell("python3 -c " + shell_quote(script) + " " + shell_quote(d.path())).status, 0);
  for (const char *fmt : {"pax", "ustar", "gnu"}) {
    SCOPED_TRACE(fmt);
    std::string a = std::string(fmt) + ".tar";
    ok(d, mv() + " --delete -f " + a + " " + std::string(100, 'a') + "/" + std::string(40, 'b'));
    // An extra header left behind would give its long name to the following member, and "after"
    // would be listed wrongly.
    EXPECT_EQ(in_dir(d, mv() + " -tf " + a).out, "after\n");
    if (testkit::have_tool("tar")) {
      EXPECT_EQ(in_dir(d, "tar -tf " + a).out, "after\n");
    }
  }
}

TEST(TarCommand, DeleteKeepsGlobalHeaders) {
  MORVEK_NEED_PEER("python3");
  TempDir d;
  std::string script = "import tarfile,io,sys\nwith tarfile.open(sys.argv[1],'w',format=tarfile.PAX_FORMAT,"
                       "pax_headers={'comment':'kept'}) as tf:\n  for n in ('first','second'):\n"
                       "    ti=tarfile.TarInfo(n); ti.size=1; tf.addfile(ti,io.BytesIO(b'x'))\n";
  ASSERT_EQ(run_shell("python3 -c " + shell_quote(script) + " " + shell_quote(d.file("g.tar"))).status, 0);
  ok(d, mv() + " --delete -f g.tar first");
  // Python reads the archive back because our listing does not show global headers. The header
  // stands before first, so deleting that member must not take it along.
  auto r = run_shell("python3 -c \"import tarfile,sys\ntf=tarfile.open(sys.argv[1])\nprint(tf.getnames(), "
                     "tf.pax_headers.get('comment'))\" " + shell_quote(d.file("g.tar")));
  EXPECT_EQ(r.out, "['second'] kept\n") << r.err;
}

TEST(TarCommand, DiffReportsChanges) {
  TempDir d;
  // Gives the file and the link the same time before archiving and after the change, so a reported
  // difference cannot come from times. -h sets the link's own time instead of its target's.
  const std::string then = " && touch -h -d @1000000000 d/f d/l";
  ok(d, "mkdir d && echo hello > d/f && ln -s f d/l" + then + " && " + mv() + " -cf a.tar d");
  ok(d, mv() + " -df a.tar");
  // HELLO is as long as hello, so the size does not give the change away and the contents must be
  // compared.
  ok(d, "rm d/l && ln -s elsewhere d/l && echo HELLO > d/f" + then);
  auto r = in_dir(d, mv() + " -df a.tar");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("d/f: Contents differ\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("d/l: Symlink differs\n"), std::string::npos) << r.out;
  ok(d, "rm d/f");
  r = in_dir(d, mv() + " -df a.tar");
  EXPECT_EQ(r.status, 1);
  // A missing file is reported on standard error, while differences go to standard output.
  EXPECT_NE(r.err.find("morvek tar: d/f: Warning: Cannot stat: No such file or directory"), std::string::npos);
}

TEST(TarCommand, OneFileSystemSkipsOtherDevices) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount";
  TempDir d;
  ok(d, "mkdir -p t/mnt && echo top > t/f");
  // unshare -m gives the shell its own mount namespace, and the tmpfs vanishes when that shell
  // ends, so both archives must be made inside this one command.
  auto r = in_dir(d, "unshare -m sh -c 'mount -t tmpfs none t/mnt && echo in > t/mnt/inner && " + mv() +
                         " --one-file-system -cf a.tar t && " + mv() + " -cf b.tar t'");
  if (r.status != 0) GTEST_SKIP() << "no private mount here: " << r.err;
  // The mount point itself is stored as an empty folder; what lies on the other device is left
  // out.
  EXPECT_EQ(in_dir(d, mv() + " -tf a.tar | sort").out, "t/\nt/f\nt/mnt/\n");
  // Without the option inner is archived, which proves that the mount really was in place for the
  // first archive.
  EXPECT_NE(in_dir(d, mv() + " -tf b.tar").out.find("t/mnt/inner"), std::string::npos);
}

// ---- Creating safely ---------------------------------------------------------------------

TEST(TarCommand, CreateSkipsItsOwnArchiveAndKeepsOldOnFailure) {
  TempDir d;
  // The archive lies inside the folder being archived, so without the skip it would try to store
  // itself while growing.
  ok(d, "mkdir d && echo x > d/f && " + mv() + " -cf d/self.tar d");
  EXPECT_EQ(in_dir(d, mv() + " -tf d/self.tar").out, "d/\nd/f\n");
  write_file(d.file("old.tar"), "previous");
  // "x" is no number, so the command fails as a usage error, and old.tar must keep its bytes.
  auto r = in_dir(d, mv() + " --strip-components=x -cf old.tar d");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d.file("old.tar")), "previous");
  // The exact ls output also rules out a leftover temporary file.
  EXPECT_EQ(in_dir(d, "ls").out, "d\nold.tar\n");
}

// ---- Errors ---------------------------------------------------------------------------------

TEST(TarCommand, UsageErrors) {
  TempDir d;
  ok(d, "echo x > f");
  struct row {
    const char *args;
    const char *err;
  };
  // err is the whole of standard error, so an additional line or changed wording fails the row;
  // the hint to try --help belongs to the first row alone.
  static const row s_rows[] = {
      {"f", "morvek tar: you must specify one of -c, -x, -t, -d, -r, -A, -u or --delete\n"
            "Try `morvek tar --help' for more information.\n"},
      {"-czjf x f", "morvek tar: conflicting compression options\n"},
      {"-cf a.tar", "morvek tar: refusing to create an empty archive (no operands)\n"},
      {"-cf", "morvek tar: -f: missing argument\n"},
      {"-c --file", "morvek tar: --file: missing argument\n"},
      {"-x --directory", "morvek tar: --directory: missing argument\n"},
      {"-x --strip-components", "morvek tar: --strip-components: missing argument\n"},
      {"-c --exclude", "morvek tar: --exclude: missing argument\n"},
      {"-c --files-from", "morvek tar: --files-from: missing argument\n"},
      {"cqf a.tar f", "morvek tar: invalid key \xe2\x80\x94 q\n"},
      {"-cqf a.tar f", "morvek tar: invalid option \xe2\x80\x94 -q\n"},
      {"--frobnicate", "morvek tar: invalid option \xe2\x80\x94 --frobnicate\n"},
      {"-", "morvek tar: invalid option \xe2\x80\x94 -\n"},
      {"-cf a.tar --dereference f", "morvek tar: --dereference: not supported\n"},
      {"-cf a.tar --exclude-vcs-ignores f", "morvek tar: --exclude-vcs-ignores: not supported\n"},
      {"-r f", "morvek tar: -r/-u requires an archive file (not stdin)\n"},
      {"-A -f a.tar", "morvek tar: -A requires at least one tar file to append\n"},
      {"--delete f", "morvek tar: --delete requires an archive file (not stdin)\n"},
  };
  for (const row &r : s_rows) {
    // With /dev/null as input, a command that wrongly went on to read an archive from standard
    // input would meet its end at once instead of waiting.
    auto res = in_dir(d, mv() + " " + r.args + " </dev/null");
    EXPECT_EQ(res.status, 2) << r.args;
    EXPECT_EQ(res.err, r.err) << r.args;
  }
  std::string many;
  // The same file is named 513 times, so the count alone causes the error, not a missing file.
  for (int i = 0; i < 513; i++) many += " f";
  auto res = in_dir(d, mv() + " -cf a.tar" + many);
  EXPECT_EQ(res.status, 2);
  EXPECT_EQ(res.err, "morvek tar: too many operands\n");
  EXPECT_FALSE(exists(d.file("a.tar")));
  EXPECT_EQ(in_dir(d, mv() + " --help").status, 0);
  EXPECT_NE(in_dir(d, mv() + " --help").out.find("tar"), std::string::npos);
}

TEST(TarCommand, DamagedAndTruncatedArchives) {
  TempDir d;
  ok(d, "mkdir d && echo x > d/f && " + mv() + " -cf a.tar d");
  std::string a = read_file(d.file("a.tar"));
  // Byte 10 lies in the name field of the first header. Flipping one bit changes the header's byte
  // sum by 32 while the stored checksum stays the same.
  a[10] ^= 0x20;
  write_file(d.file("a.tar"), a);
  // Nothing has created out beforehand, yet the checksum error is the one message expected.
  auto r = in_dir(d, mv() + " -xf a.tar -C out");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek tar: a.tar: checksum mismatch\n");

  struct row {
    const char *flag;
    const char *name;
  };
  static const row s_rows[] = {{"-j", "c.tar.bz2"}, {"-J", "c.tar.xz"}, {"-z", "c.tar.gz"}};
  // Random bytes hardly shrink, so the compressed file stays near 2 MB and half of it ends in the
  // middle of the data.
  ok(d, "head -c 2000000 /dev/urandom > d/big");
  for (const row &k : s_rows) {
    SCOPED_TRACE(k.flag);
    if (!kind_supported(k.flag)) {
      ADD_FAILURE() << "this build cannot read " << k.flag;
      continue;
    }
    // The system compressor where there is one, so the stream is really compressed.
    std::string make = std::string(k.flag) == "-J" && testkit::have_tool("xz")
                           ? "tar -cJf " + std::string(k.name) + " d"
                           : mv() + " " + k.flag + " -cf " + k.name + " d";
    // d still holds f and now also big; the plain a.tar from the first part is not used any more.
    ok(d, make);
    std::string whole = read_file(d.file(k.name));
    write_file(d.file(k.name), whole.substr(0, whole.size() / 2));
    // Listing alone must notice the cut, since the reader has to get past big's data to find the
    // end of the archive.
    auto t = in_dir(d, mv() + " -tf " + k.name);
    EXPECT_EQ(t.status, 1) << t.err;
    // rfind with position 0 tests that the text starts with the prefix; the reason after the
    // archive name is left open.
    EXPECT_EQ(t.err.rfind(std::string("morvek tar: ") + k.name + ": ", 0), 0u) << t.err;
  }
}

}  // namespace
