// edit_file, multi_edit, write_file and edit_files through the dispatcher:
// the read-before-edit rule (refusal, dry-run warning, a changed file still
// edited), ambiguity and occurrence numbers, CR LF files, permission bits and
// byte-order marks kept, new paths under umask 022, all-or-nothing batches
// with nothing left behind, a failed commit rename reporting its progress,
// the limits, and dry-run results in plain text.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/files/files_env.h"

namespace {

// Shared helpers for building the JSON arguments and inspecting the project folder. Edits go
// through the dispatcher, so a test has to call read first unless the refusal itself, or a config
// without read_paths, is what it is after.
struct Edit : FilesTest {
  void SetUp() override {
    FilesTest::SetUp();
    cfg.auto_approve = 1;  // the dispatcher's own prompt is tested elsewhere
  }
  // Records the path as read in this session, which the edit tools require. A fatal assertion here
  // leaves only this helper, so the calling test would carry on.
  void read(const std::string &rel) { ASSERT_EQ(call("read_file", obj("file_path", path(rel))).rc, 0); }
  // The strings are escaped here, but more is pasted in as raw JSON members after a comma, for
  // example "dry_run":true, so it must already be valid JSON without outer braces.
  ToolCall edit(const std::string &rel, const std::string &old_s, const std::string &new_s,
                const std::string &more = "") {
    std::string a = "{\"file_path\":\"" + esc(path(rel)) + "\",\"old_string\":\"" + jesc(old_s) +
                    "\",\"new_string\":\"" + jesc(new_s) + "\"" + (more.empty() ? "" : "," + more) + "}";
    return call("edit_file", a);
  }
  // Escapes quote, backslash, line feed, carriage return and tab. Other bytes pass through
  // unchanged, which lets the byte-order mark rows send their UTF-8 bytes as they are; other
  // control characters would not give valid JSON.
  static std::string jesc(const std::string &s) {
    std::string r;
    for (char c : s) {
      if (c == '"' || c == '\\') r += '\\', r += c;
      else if (c == '\n') r += "\\n";
      else if (c == '\r') r += "\\r";
      else if (c == '\t') r += "\\t";
      else r += c;
    }
    return r;
  }
  // Names in the project folder that the tools stage with.
  std::vector<std::string> leftovers(const std::string &dir = "") {
    // Looks at a single folder without descending, and a folder that cannot be opened also gives
    // an empty list.
    std::vector<std::string> v;
    DIR *d = opendir(path(dir).c_str());
    for (dirent *e; d && (e = readdir(d));)
      if (strncmp(e->d_name, ".morvek_", 8) == 0) v.push_back(e->d_name);
    if (d) closedir(d);
    return v;
  }
  // Keeps the permission, set-id and sticky bits and drops the file type. The failure value 0xFFFF
  // is larger than 07777, so it cannot equal a real mode.
  static unsigned mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
};

TEST_F(Edit, ReadBeforeEditRule) {
  write("a.txt", "alpha\nbeta\n");
  ToolCall r = edit("a.txt", "beta", "gamma");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.detail.find("edit_file: " + path("a.txt") + ": never read in this session; read the file first (read_paths"),
            std::string::npos)
      << r.detail;
  EXPECT_EQ(testkit::read_file(path("a.txt")), "alpha\nbeta\n");
  r = edit("a.txt", "beta", "gamma", R"("dry_run":true)");
  ASSERT_EQ(r.rc, 0) << r.out;
  // rfind with position 0 can match only at the start of the text, so comparing with 0 is a prefix
  // test; the other tests use the same idiom.
  EXPECT_EQ(r.out.rfind("[dry_run warning] target file was not recorded as read in this session", 0), 0u);
  EXPECT_NE(r.out.find("would replace 1 occurrence(s); diff follows.\n"), std::string::npos);
  EXPECT_NE(r.out.find("+gamma"), std::string::npos);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // plain text for the model
  // edit_files refuses an unread file even in a dry run.
  r = call("edit_files", "{\"dry_run\":true,\"edits\":[{\"file_path\":\"" + esc(path("a.txt")) +
                             "\",\"old_string\":\"beta\",\"new_string\":\"x\"}]}");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.detail.find("never read in this session"), std::string::npos);

  read("a.txt");
  // Changed since the read (a later modification time): edited all the same.
  write("a.txt", "alpha\nbeta\nmore\n");
  // UTIME_OMIT leaves the access time alone, and the modification time moves 100 seconds ahead.
  // Without that, two quick writes could carry the same timestamp and the file would not look
  // changed.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
  utimensat(AT_FDCWD, path("a.txt").c_str(), later, 0);
  r = edit("a.txt", "beta", "gamma");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "replaced 1 occurrence(s) in " + path("a.txt"));
  // The extra line "more" survives, which shows that the edit worked on the current content and
  // not on what was read earlier.
  EXPECT_EQ(testkit::read_file(path("a.txt")), "alpha\ngamma\nmore\n");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Edit, AmbiguityAndOccurrenceNumber) {
  write("t.c", "int x = 1;\nint x = 1;\nint y;\n");
  read("t.c");
  ToolCall r = edit("t.c", "int x = 1;", "int x = 2;");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.detail, path("t.c") +
                          ": pattern appears 2 times; use replace_all=true, make it unique, or set "
                          "location.nth_occurrence");
  // Occurrences count from one: 2 picks the second identical line and leaves the first, as want.c
  // spells out.
  r = edit("t.c", "int x = 1;", "int x = 2;", R"("location":{"nth_occurrence":2})");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "replaced 1 occurrence(s) in " + path("t.c"));
  write("want.c", "int x = 1;\nint x = 2;\nint y;\n");
  // cmp prints nothing when the files are equal, so the output is exactly the echoed word; a
  // difference would print a message and skip the echo.
  EXPECT_EQ(sh("cmp " + path("t.c") + " " + path("want.c") + " && echo same"), "same\n");
  r = edit("t.c", "nothing like it", "z");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.detail.rfind("edit_file: 'old_string' not found in " + path("t.c") + " (closest match: ", 0), 0u)
      << r.detail;
  r = edit("t.c", "x", "y", R"("match_mode":"glob")");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  // The label of a miss names the mode or the window.
  struct miss {
    const char *more, *start;
  };
  // The long run of q matches nothing in the file under any of these settings, so each row reaches
  // the not-found message and only its label differs.
  const miss misses[] = {
      {R"("match_mode":"regex")", "edit_file (regex): pattern not found in "},
      {R"("match_mode":"fuzzy")", "edit_file (fuzzy): 'old_string' not found in "},
      {R"("location":{"line_start":3})", "edit_file (location): 'old_string' not found in "},
  };
  for (const miss &m : misses) {
    r = edit("t.c", "qqqqqqqqqqqqqqqq", "z", m.more);
    EXPECT_EQ(r.detail.rfind(std::string(m.start) + path("t.c"), 0), 0u) << r.detail;
  }
  // Regex and fuzzy edits land where the finder pointed.
  r = edit("t.c", "int y;", "int Y;", R"("match_mode":"fuzzy")");
  ASSERT_EQ(r.rc, 0) << r.detail;
  // This depends on the fuzzy edit just before it having turned "int y;" into "int Y;". The m flag
  // lets ^ and $ match at line ends; without it ^ would match only at the start of the file, and
  // this text is on the third line.
  r = edit("t.c", "^int Y;$", "long y;", R"("match_mode":"regex","match_options":{"regex_flags":"m"})");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(testkit::read_file(path("t.c")), "int x = 1;\nint x = 2;\nlong y;\n");
}

TEST_F(Edit, CrlfAndModeSurvive) {
  write("w.bat", "@echo off\r\nset A=1\r\nset B=2\r\n");
  chmod(path("w.bat").c_str(), 0755);
  read("w.bat");
  // The old text is given with plain line feeds although the file has CR LF, and it must still
  // match across the line break. The replacement has one more line than the original, so the added
  // break has to come out as CR LF too.
  ToolCall r = edit("w.bat", "set A=1\nset B=2", "set A=3\nset B=4\nset C=5");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(testkit::read_file(path("w.bat")), "@echo off\r\nset A=3\r\nset B=4\r\nset C=5\r\n");
  // The executable bits must survive the edit; a newly created file would not normally have them.
  EXPECT_EQ(mode_of(path("w.bat")), 0755u);
  // A dry run whose replacement is the original text.
  r = edit("w.bat", "@echo off", "@echo off", R"("dry_run":true)");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[dry_run] edit_file " + path("w.bat") +
                       ": 1 occurrence(s) found but resulting content is identical to the original");
}

TEST_F(Edit, SymlinkTargetIsRefusedWhenOpening) {
  write("real.txt", "abc\n");
  ASSERT_EQ(symlink(path("real.txt").c_str(), path("link.txt").c_str()), 0);
  morvek_harness_config_t no_reg = cfg;
  // Without a read registry the read-before-edit rule does not apply, so the refusal below has to
  // come from the link itself.
  no_reg.read_paths = nullptr;
  ToolCall r = call("edit_file", "{\"file_path\":\"" + esc(path("link.txt")) +
                                     "\",\"old_string\":\"abc\",\"new_string\":\"x\"}",
                    &no_reg);
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(testkit::read_file(path("real.txt")), "abc\n");
}

TEST_F(Edit, MultiEditIsAllOrNothing) {
  write("m.txt", "one two three\n");
  read("m.txt");
  const std::string p = esc(path("m.txt"));
  // The first item would match and the second does not. Item numbers in the message count from
  // zero, so edits[1] is the second one, and the replacement of "one" must not reach the disk.
  ToolCall r = call("multi_edit", "{\"file_path\":\"" + p +
                                      "\",\"edits\":[{\"old_string\":\"one\",\"new_string\":\"1\"},"
                                      "{\"old_string\":\"four\",\"new_string\":\"4\"}]}");
  EXPECT_NE(r.rc, 0);
  EXPECT_EQ(r.detail.rfind("edits[1]: 'old_string' not found in " + path("m.txt"), 0), 0u) << r.detail;
  EXPECT_EQ(testkit::read_file(path("m.txt")), "one two three\n");
  EXPECT_TRUE(leftovers().empty());
  // Each item sees the content the ones before it left.
  r = call("multi_edit", "{\"file_path\":\"" + p +
                             "\",\"edits\":[{\"old_string\":\"one\",\"new_string\":\"uno\"},"
                             "{\"old_string\":\"uno two\",\"new_string\":\"1 2\"}]}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "applied 2 edits (2 replacements) to " + path("m.txt"));
  EXPECT_EQ(testkit::read_file(path("m.txt")), "1 2 three\n");
  r = call("multi_edit", "{\"file_path\":\"" + p + "\",\"edits\":[{\"old_string\":\"three\",\"new_string\":\"3\"}],"
                             "\"dry_run\":true}");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("[dry_run] multi_edit " + path("m.txt") +
                            ": 1 edit(s) would apply (1 total replacement(s)); diff follows.\n",
                        0),
            0u);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(testkit::read_file(path("m.txt")), "1 2 three\n");
}

TEST_F(Edit, WriteFileConventions) {
  // New deep path under umask 022.
  mode_t old = umask(022);
  ToolCall r = call("write_file", obj("file_path", path("deep/er/new.txt"), R"("content":"hi\n")"));
  // The umask belongs to the whole process, so it is restored before the assertion, which could
  // leave the test early. With 022, a file created as 0666 becomes 0644 and a folder created as
  // 0777 becomes 0755.
  umask(old);
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "wrote 3 bytes to " + path("deep/er/new.txt"));
  EXPECT_EQ(mode_of(path("deep/er/new.txt")), 0644u);
  EXPECT_EQ(mode_of(path("deep")), 0755u);
  EXPECT_EQ(mode_of(path("deep/er")), 0755u);

  struct row {
    const char *before, *content, *after;
    unsigned mode;
  };
  // In the third row two CR LF endings outweigh one plain LF, so mixed input comes out as CR LF
  // throughout, without doubling the CR it already had. In the fourth, LF wins two to one and the
  // given CR LF is left alone. Empty content leaves just the three-byte mark.
  const row rows[] = {
      {"\xEF\xBB\xBFold\n", "new\n", "\xEF\xBB\xBFnew\n", 0600},              // the mark is kept
      {"\xEF\xBB\xBFold\n", "\xEF\xBB\xBFnew\n", "\xEF\xBB\xBFnew\n", 0644},  // and not doubled
      {"a\r\nb\r\nc\n", "x\ny\r\nz", "x\r\ny\r\nz", 0640},                    // CR LF majority
      {"a\nb\nc\r\n", "x\ny\r\n", "x\ny\r\n", 0644},                          // LF majority: as given
      {"\xEF\xBB\xBFold", "", "\xEF\xBB\xBF", 0644},
  };
  for (const row &w : rows) {
    write("conv.txt", w.before);
    // Modes 0600 and 0640 differ from the 0644 a new file gets under umask 022, so those rows show
    // that the mode is carried over from the old file.
    chmod(path("conv.txt").c_str(), w.mode);
    // No read comes first: write_file replaces an existing file here without the record that the
    // edit tools ask for.
    r = call("write_file", obj("file_path", path("conv.txt"), "\"content\":\"" + Edit::jesc(w.content) + "\""));
    ASSERT_EQ(r.rc, 0) << r.detail;
    EXPECT_EQ(testkit::read_file(path("conv.txt")), w.after) << w.before;
    EXPECT_EQ(mode_of(path("conv.txt")), w.mode);
  }
  EXPECT_TRUE(leftovers().empty());

  r = call("write_file", obj("file_path", path("none.txt"), R"("content":"12345","dry_run":true)"));
  EXPECT_EQ(r.out, "[dry_run] write_file " + path("none.txt") + ": would create new file (5 bytes)");
  write("same.txt", "x\n");
  r = call("write_file", obj("file_path", path("same.txt"), R"("content":"x\n","dry_run":true)"));
  EXPECT_EQ(r.out, "[dry_run] write_file " + path("same.txt") + ": no changes (content identical)");
  r = call("write_file", obj("file_path", path("same.txt"), R"("content":"y\n","dry_run":true)"));
  EXPECT_EQ(r.out.rfind("[dry_run] write_file " + path("same.txt") + ": would replace existing (2 bytes); diff follows.\n", 0), 0u);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // A link named as the path is replaced by a regular file.
  write("target.txt", "t\n");
  ASSERT_EQ(symlink(path("target.txt").c_str(), path("ln.txt").c_str()), 0);
  r = call("write_file", obj("file_path", path("ln.txt"), R"("content":"n\n")"));
  ASSERT_EQ(r.rc, 0);
  struct stat st;
  // lstat looks at the name itself. stat would follow a remaining link and report a regular file
  // either way.
  ASSERT_EQ(lstat(path("ln.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(testkit::read_file(path("target.txt")), "t\n");
}

TEST_F(Edit, LimitsOfTheTools) {
  // Files over 1 GiB are refused before they are read (a sparse file).
  write("huge.bin", "");
  // 1 GiB is 1073741824 bytes, so this is the smallest size over the limit. Extending by truncate
  // sets the length without writing that much data.
  ASSERT_EQ(truncate(path("huge.bin").c_str(), 1073741825), 0);
  morvek_harness_config_t no_reg = cfg;
  // With no registry the unread file gets past the read rule, so the size check is what answers.
  no_reg.read_paths = nullptr;
  ToolCall r = call("edit_file", "{\"file_path\":\"" + esc(path("huge.bin")) +
                                     "\",\"old_string\":\"a\",\"new_string\":\"b\"}",
                    &no_reg);
  EXPECT_EQ(r.detail, path("huge.bin") + ": file too large");
  unlink(path("huge.bin").c_str());

  std::string many = "{\"edits\":[";
  // All 257 items name the same path, so the count of edits is exceeded while the count of
  // distinct files stays at one.
  for (int i = 0; i < 257; i++) many += std::string(i ? "," : "") + R"({"path":"x","old_string":"a","new_string":"b"})";
  many += "]}";
  r = call("edit_files", many);
  EXPECT_NE(r.rc, 0);  // the schema's maxItems speaks first
  morvek_arena_t *a = morvek_arena_new(0);
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(many.c_str(), 0, a, &v), 0);
  morvek_tool_output_t out{};
  const morvek_tool_def_t *t = morvek_tools_find("edit_files");
  // Calling the handler directly goes around the schema check in the dispatcher, which is how the
  // tool's own limit and its message are reached.
  EXPECT_EQ(t->handler(v, a, &cfg, &out, nullptr), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(out.text, "edit_files: too many edits (257 > 256)");
  std::string files = "{\"edits\":[";
  // 65 items stay well below 256 edits, but each names a different file, one more than the 64
  // allowed. The files do not exist, and the answer is still the limit rather than a missing file.
  for (int i = 0; i < 65; i++)
    files += std::string(i ? "," : "") + "{\"path\":\"f" + std::to_string(i) + "\",\"old_string\":\"a\",\"new_string\":\"b\"}";
  files += "]}";
  ASSERT_EQ(morvek_json_parse(files.c_str(), 0, a, &v), 0);
  EXPECT_EQ(t->handler(v, a, &cfg, &out, nullptr), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(out.text, "edit_files: too many distinct files (max 64)");
  // The parsed arguments come from this arena and the handler is given it too, so it is freed
  // after the last text has been compared.
  morvek_arena_free(a);
}

// Builds edit_files batches from single items, kept in the order given, since the grouping rule
// and the commit both depend on that order.
struct EditFiles : Edit {
  // key chooses the name of the path member; edit_files accepts both "file_path" and "path", and
  // the tests mix them in one batch.
  std::string item(const std::string &rel, const std::string &o, const std::string &n, const char *key = "file_path") {
    return std::string("{\"") + key + "\":\"" + esc(path(rel)) + "\",\"old_string\":\"" + jesc(o) +
           "\",\"new_string\":\"" + jesc(n) + "\"}";
  }
  ToolCall batch(const std::vector<std::string> &items, bool dry = false) {
    std::string a = "{\"edits\":[";
    for (size_t i = 0; i < items.size(); i++) a += (i ? "," : "") + items[i];
    return call("edit_files", a + "]" + (dry ? ",\"dry_run\":true" : "") + "}");
  }
};

TEST_F(EditFiles, GroupsStagingAndDryRun) {
  write("a.txt", "x1\nz1\n");
  write("b.txt", "y1\r\ny2\r\n");
  read("a.txt");
  read("b.txt");
  // The two edits of a.txt are split by one for b.txt. All three would match, so the order alone
  // is refused.
  ToolCall r = batch({item("a.txt", "x1", "X"), item("b.txt", "y1", "Y"), item("a.txt", "z1", "Z")});
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail, "edit_files: edits for " + path("a.txt") +
                          " are not contiguous (group all edits for one file together)");
  // A staging failure in the second file changes neither.
  r = batch({item("a.txt", "x1", "X"), item("b.txt", "absent", "Y")});
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.detail.find("edits[0]: 'old_string' not found in " + path("b.txt")), std::string::npos) << r.detail;
  // The escapes are the UTF-8 bytes of the dash; the space after them ends the last hex escape.
  EXPECT_NE(r.detail.find(" \xE2\x80\x94 no changes written"), std::string::npos);
  EXPECT_EQ(testkit::read_file(path("a.txt")), "x1\nz1\n");
  EXPECT_TRUE(leftovers().empty());
  // "1" occurs in both x1 and z1, hence the two matches in the message.
  r = batch({item("a.txt", "1", "!")});
  EXPECT_EQ(r.detail, "edit_files: " + path("a.txt") +
                          ": edit 0 pattern appears 2 times; set replace_all=true or refine old_string — no changes "
                          "written");

  // Replacing x1 with itself leaves a.txt unchanged, yet it still counts among the 2 files and
  // gets its own heading in the output.
  r = batch({item("a.txt", "x1", "x1"), item("b.txt", "y1\ny2", "Y1\nY2", "path")}, true);
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out.rfind("[dry_run] edit_files: would update 2 file(s)\n\n=== " + path("a.txt") + "\n  (no changes)\n=== " +
                            path("b.txt") + "\n",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(leftovers().empty());

  // Now the edits of a.txt stand together, so the batch goes through: two files, three edits. The
  // item for b.txt matches its CR LF lines through plain line feeds, and the CR LF endings are
  // kept.
  r = batch({item("a.txt", "x1", "X"), item("a.txt", "z1", "Z"), item("b.txt", "y1\ny2", "Y1\nY2", "path")});
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "edit_files: 2 file(s) updated, 3 edit(s) applied");
  EXPECT_EQ(testkit::read_file(path("a.txt")), "X\nZ\n");
  EXPECT_EQ(testkit::read_file(path("b.txt")), "Y1\r\nY2\r\n");
}

// The second target cannot be replaced (an immutable file): the first stays
// committed and the text says how far the commit came.
TEST_F(EditFiles, FailedRenameReportsTheCommitPoint) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for an immutable file";
  MORVEK_NEED_PEER("chattr");
  write("a.txt", "a\n");
  write("b.txt", "b\n");
  // Setting the flag can fail even for root where the file system does not support it, and the
  // test is then skipped.
  if (testkit::run_shell("chattr +i " + path("b.txt") + " 2>/dev/null").status != 0)
    GTEST_SKIP() << "needs a file system with immutable files";
  read("a.txt");
  read("b.txt");
  ToolCall r = batch({item("a.txt", "a", "A"), item("b.txt", "b", "B")});
  // The flag is cleared before any assertion, because an immutable file could not be removed when
  // the test folder is cleaned up.
  testkit::run_shell("chattr -i " + path("b.txt"));
  EXPECT_NE(r.rc, 0);
  // 1/2 means that a.txt had been renamed into place when b.txt failed. There is no rollback, so
  // the caller learns from the text which files already changed.
  EXPECT_EQ(r.detail.rfind("edit_files: rename(" + path("b.txt") + ") failed after 1/2 commits: ", 0), 0u) << r.detail;
  EXPECT_NE(r.detail.find("earlier files are already updated, later files unchanged"), std::string::npos);
  EXPECT_EQ(testkit::read_file(path("a.txt")), "A\n");
  EXPECT_EQ(testkit::read_file(path("b.txt")), "b\n");
  // The staged copy of b.txt has to be removed even though its rename failed.
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
