// Member-path safety: the lexical rules, existing links on the way or at the
// path, destinations that do not exist or are too long, the symbolic-link
// target rule, and the texts of the archive codes.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "archive/archive.h"
#include "compress/codec.h"
#include "support/testkit.h"

namespace {

using testkit::TempDir;

TEST(ArchivePathCheck, LexicalRules) {
  TempDir t;
  struct row {
    const char *name;
    int safe;
  };
  // Dots are refused as a whole component, not as part of a name: "a/.." fails while "..x/y" and
  // "x.." pass. One trailing slash is fine, as directory members have it, but an empty component
  // inside a name is not. Backslashes and drive prefixes are refused even though POSIX allows them
  // in names.
  static const row s_rows[] = {
      {"a/../b", 0}, {"./a", 0},   {"a/./b", 0}, {"..", 0},    {"a//b", 0},      {"/etc/x", 0},
      {"\\x", 0},    {"a\\b", 0},  {"C:x", 0},   {"c:/x", 0},  {"", 0},          {"a/..", 0},
      {"a/b/", 1},   {"dir/", 1},  {".hidden", 1}, {"a/b/c", 1}, {"..x/y", 1},   {"x..", 1},
  };
  for (const row &r : s_rows) EXPECT_EQ(morvek_archive_path_is_safe(r.name, t.path().c_str()) != 0, r.safe != 0) << r.name;
  // Null arguments and an empty destination must come back as 0, the unsafe answer, rather than
  // crash.
  EXPECT_EQ(morvek_archive_path_is_safe(nullptr, t.path().c_str()), 0);
  EXPECT_EQ(morvek_archive_path_is_safe("a", nullptr), 0);
  EXPECT_EQ(morvek_archive_path_is_safe("a", ""), 0);
}

TEST(ArchivePathCheck, ExistingLinksOnTheWayOrAtThePath) {
  TempDir t;
  ASSERT_EQ(mkdir(t.file("dest").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.file("dest/inside").c_str(), 0755), 0);
  const std::string dest = t.file("dest");
  // This check has to come before the symlink call. The same name passes now and fails two lines
  // later, so the link alone accounts for the change.
  EXPECT_NE(morvek_archive_path_is_safe("link/file", dest.c_str()), 0);  // nothing there yet
  ASSERT_EQ(symlink("/tmp", t.file("dest/link").c_str()), 0);
  EXPECT_EQ(morvek_archive_path_is_safe("link/file", dest.c_str()), 0);
  ASSERT_EQ(symlink("inside", t.file("dest/near").c_str()), 0);
  EXPECT_EQ(morvek_archive_path_is_safe("near", dest.c_str()), 0);       // a link, even pointing inside
  EXPECT_EQ(morvek_archive_path_is_safe("near/x", dest.c_str()), 0);
  EXPECT_NE(morvek_archive_path_is_safe("inside/x", dest.c_str()), 0);
  testkit::write_file(t.file("dest/plain"), "x");
  EXPECT_EQ(morvek_archive_path_is_safe("plain/x", dest.c_str()), 0);    // a file on the way
}

TEST(ArchivePathCheck, Destinations) {
  TempDir t;
  // A missing relative destination is refused, whereas the missing one under the temporary
  // directory below is accepted.
  EXPECT_EQ(morvek_archive_path_is_safe("a", "no-such-relative-dir-xyz"), 0);
  const std::string missing = t.file("not/yet/there");
  EXPECT_NE(morvek_archive_path_is_safe("a", missing.c_str()), 0);
  testkit::write_file(t.file("f"), "x");
  EXPECT_EQ(morvek_archive_path_is_safe("a", t.file("f/sub").c_str()), 0);  // a file among the prefixes
  std::string longdest = t.path();
  while (longdest.size() < 4000) longdest += "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  longdest.resize(4000);
  // 4000 bytes, a slash and 100 more make 4101, over Linux's PATH_MAX of 4096. The added
  // components are short, so the total length is at stake and not that of one name.
  EXPECT_EQ(morvek_archive_path_is_safe(std::string(100, 'n').c_str(), longdest.c_str()), 0);
}

TEST(ArchivePathCheck, SymlinkTargets) {
  TempDir t;
  const std::string dest = t.path();
  struct row {
    const char *link;
    const char *target;
    int safe;
  };
  // A target is judged from the folder holding the link. d/a/l sits two folders deep, so "../.."
  // reaches the destination itself and a third ".." leaves it; l sits at the top, where a single
  // ".." is already too many. Leading ".." parts are allowed within that depth, but one after a
  // name is refused even when, as in "b/../c", the path would seem to stay inside.
  static const row s_rows[] = {
      {"d/a/l", "../b", 1},        // stays inside
      {"d/a/l", "../../x", 1},     // lands at the top
      {"d/a/l", "../..", 1},       // the destination itself
      {"d/l", "..", 1},
      {"d/a/l", "../../../x", 0},  // climbs out
      {"l", "../outside", 0},
      {"l", "..", 0},
      {"l", "/etc", 0},
      {"l", "b/../c", 0},          // ".." after a name
      {"l", "./b", 0},
      {"l", "b/./c", 0},
      {"l", "a\\b", 0},
      {"l", "C:x", 0},
      {"l", "b", 1},
      {"l", "b/c", 1},
      {"d/l", "sibling", 1},
  };
  // Comparing both sides with zero accepts whatever nonzero value the function returns for safe.
  for (const row &r : s_rows)
    EXPECT_EQ(morvek_archive_symlink_is_safe(r.link, r.target, dest.c_str()) != 0, r.safe != 0)
        << r.link << " -> " << r.target;
}

TEST(ArchiveCodes, Texts) {
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_FORMAT), "invalid archive format");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_TRUNCATED), "unexpected end of archive");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_UNSUPPORTED), "unsupported archive feature");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_UNSAFE_PATH), "unsafe member path");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_LIMIT), "archive size limit exceeded");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_IO), "archive read or write error");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_CHECKSUM), "checksum mismatch");
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_ARCHIVE_DECODER), "decompression failed");
  // A code from the compression layer must get its own text through the archive function too.
  EXPECT_STREQ(morvek_archive_strerror(MORVEK_ERR_BZIP2_CRC), "CRC check failed");
  // Small negative codes are negated errno values: -2 gives the system's text for error 2.
  EXPECT_STREQ(morvek_archive_strerror(-2), strerror(2));
}

}  // namespace
