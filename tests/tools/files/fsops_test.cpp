// The file-system operation tools through the dispatcher: copies equal to
// their source with the mode kept and set-user-ID dropped, no overwrite
// without asking for it (also when the destination appears late), chmod's
// mode forms, move and delete rules, mkdir, symlink, the previews, and the
// pre-checks over every path argument (a credential file is never copied
// into the project, a link never points at one).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/files/files_env.h"

namespace {

// Runs the tools that change the file system inside the fixture's project folder and checks the
// returned text as well as what is on disk afterwards. The tests go through call() or two(),
// except where a precheck or preview is invoked straight from the tool's definition. Preview text
// travels through cfg.ui into the shown vector. Steps inside a test build on each other, since
// later calls use files that earlier ones created, moved or replaced.
struct FsOps : FilesTest {
  std::vector<std::string> shown;
  morvek_tools_ui_t ui{};
  void SetUp() override {
    // The base must run first: it registers the tools and fills the registry and watcher fields of
    // cfg that the lines below add to.
    FilesTest::SetUp();
    // Lets calls run without a confirmation. It does not lift a denial, as the credential cases
    // below still expect MORVEK_TOOLS_DENY.
    cfg.auto_approve = 1;
    // The callback is a plain function pointer and cannot capture, so the vector arrives through
    // self. The text comes with a length, which is why both are passed to emplace_back.
    ui.tool_output = [](const char *t, size_t n, int, void *self) {
      static_cast<std::vector<std::string> *>(self)->emplace_back(t, n);
    };
    ui.self = &shown;
    cfg.ui = &ui;
  }
  // Both paths are escaped here, but more is pasted in as raw JSON members, so a caller must write
  // it complete and without a leading comma.
  ToolCall two(const char *tool, const std::string &src, const std::string &dst, const std::string &more = "") {
    return call(tool, "{\"source\":\"" + esc(src) + "\",\"destination\":\"" + esc(dst) + "\"" +
                          (more.empty() ? "" : "," + more) + "}");
  }
  // Uses lstat, so a link is reported itself and not its target. 0xFFFF means the path is absent;
  // it cannot be mistaken for a mode because the mask 07777 leaves at most 0x0FFF.
  static unsigned mode_of(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
  }
};

TEST_F(FsOps, CopyFile) {
  std::string data = testkit::pseudo_random_bytes(200000, 3);
  write("src.bin", data);
  // 04755 is the set-user-ID bit plus 0755, so the copy must show 0755: the ordinary bits carried
  // over and only the special one gone.
  chmod(path("src.bin").c_str(), 04755);
  ToolCall r = two("copy_file", path("src.bin"), path("dst.bin"));
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "Copied: " + path("src.bin") + " -> " + path("dst.bin") + " (200000 bytes)");
  EXPECT_EQ(sh("cmp " + path("src.bin") + " " + path("dst.bin") + " && echo same"), "same\n");
  EXPECT_EQ(mode_of(path("dst.bin")), 0755u);  // set-user-ID dropped
  write("other.bin", "x");
  // dst.bin still holds the 200000 bytes of the first copy, so this must be refused. The same call
  // with overwrite then leaves just the one byte "x".
  r = two("copy_file", path("other.bin"), path("dst.bin"));
  EXPECT_EQ(r.detail, "destination exists: " + path("dst.bin") + " (set overwrite=true to replace)");
  r = two("copy_file", path("other.bin"), path("dst.bin"), R"("overwrite":true)");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(testkit::read_file(path("dst.bin")), "x");
  r = two("copy_file", path("other.bin"), path("new.bin"), R"("dry_run":true)");
  EXPECT_EQ(r.out, "[dry_run] copy_file: would copy " + path("other.bin") + " -> " + path("new.bin") + " (1 bytes)");
  // The preview text alone would not show that the dry run kept its hands off the disk.
  EXPECT_NE(access(path("new.bin").c_str(), F_OK), 0);
  ASSERT_EQ(symlink(path("other.bin").c_str(), path("ln").c_str()), 0);
  r = two("copy_file", path("ln"), path("copy_of_link"));
  EXPECT_EQ(r.detail, "copy_file: source is not a regular file: " + path("ln"));
  // Nothing staged is left behind.
  EXPECT_EQ(sh("ls -A " + env.project() + " | grep -c morvek_cp"), "0\n");
}

TEST_F(FsOps, PrechecksCoverEveryPath) {
  // HOME lies outside the project, so these files are both credentials and out of the write scope.
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  testkit::write_file(ssh + "/id_ed25519", "PRIVATE KEY");
  ToolCall r = two("copy_file", ssh + "/id_ed25519", path("stolen"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_NE(access(path("stolen").c_str(), F_OK), 0);
  // Moving it in is refused too (the source is a credential file).
  r = two("move_file", ssh + "/id_ed25519", path("moved"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  // known_hosts holds no private key, but a move would also remove it from its folder. The call
  // must be denied and the file must stay where it was.
  testkit::write_file(ssh + "/known_hosts", "host key");
  r = two("move_file", ssh + "/known_hosts", path("hosts"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(testkit::read_file(ssh + "/known_hosts"), "host key");
  // A link into the credential folder, from inside the project.
  r = call("symlink", "{\"target\":\"" + esc(ssh + "/id_ed25519") + "\",\"link_path\":\"" + esc(path("key")) + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_NE(access(path("key").c_str(), F_OK), 0);
  // Writing outside the project: the pre-checks say so for the
  // destination of a copy and for both ends of a link.
  write("plain.txt", "p");
  // Asks only the precheck, so no handler runs and no file is created. The raw verdict is visible
  // this way: MORVEK_TOOLS_ASK_RISKY comes back even though auto_approve is 1 at this point.
  auto pre = [&](const char *tool, const std::string &args) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(args.c_str(), 0, arena, &v), 0);
    return morvek_tools_find(tool)->precheck(v, &cfg, &cfg);
  };
  EXPECT_EQ(pre("copy_file", "{\"source\":\"" + esc(path("plain.txt")) + "\",\"destination\":\"" +
                                 esc(env.home() + "/outside.txt") + "\"}"),
            MORVEK_TOOLS_ASK_RISKY);
  // Differs from the case above only in the destination, so the change from ASK_RISKY to 0 is due
  // to that path.
  EXPECT_EQ(pre("copy_file", "{\"source\":\"" + esc(path("plain.txt")) + "\",\"destination\":\"" +
                                 esc(path("inside.txt")) + "\"}"),
            0);
  // The link itself would lie in the project; it is the target outside that makes this risky. The
  // next case has a relative target naming a project file and passes with 0.
  EXPECT_EQ(pre("symlink", "{\"target\":\"/usr/share\",\"link_path\":\"" + esc(path("share")) + "\"}"),
            MORVEK_TOOLS_ASK_RISKY);
  EXPECT_EQ(pre("symlink", "{\"target\":\"plain.txt\",\"link_path\":\"" + esc(path("pl")) + "\"}"), 0);
  // With auto_approve still on, the confirmation would not be demanded, so it is switched off for
  // this one call and restored right after.
  cfg.auto_approve = 0;
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  r = call("symlink", "{\"target\":\"/usr/share\",\"link_path\":\"" + esc(path("share")) + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_MUST_ASK);  // risk 2: the user must confirm even in allow mode
  cfg.auto_approve = 1;
  // edit_files checks every item's path against the write scope.
  r = call("edit_files", "{\"edits\":[{\"file_path\":\"" + esc(path("plain.txt")) +
                             "\",\"old_string\":\"p\",\"new_string\":\"q\"},{\"file_path\":\"" +
                             esc(ssh + "/id_ed25519") + "\",\"old_string\":\"K\",\"new_string\":\"k\"}]}");
  // The first item is a plain project file and would be allowed alone; one denied path is enough
  // to deny the call.
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(testkit::read_file(ssh + "/id_ed25519"), "PRIVATE KEY");
}

TEST_F(FsOps, ChmodModes) {
  write("f", "x");
  // mode is a JSON literal pasted in unchanged, so the quotes decide between a number and a
  // string. want is only looked at when rc is 0.
  struct row {
    const char *mode;
    int rc;
    unsigned want;
  };
  // A number is taken by value: 420 is 6*64 + 4*8 + 4, which is 0644. A string is read as octal,
  // with an optional 0, 0o or 0O in front. The failing rows have a digit 9, a fraction, or a value
  // past 07777: 4096 and "10000" are both 010000, one too high.
  const row rows[] = {
      {"420", 0, 0644},     {"\"644\"", 0, 0644}, {"\"0644\"", 0, 0644}, {"\"0o644\"", 0, 0644}, {"\"0O600\"", 0, 0600},
      {"\"0649\"", MORVEK_TOOLS_EINVAL, 0}, {"4096", MORVEK_TOOLS_EINVAL, 0}, {"\"10000\"", MORVEK_TOOLS_EINVAL, 0},
      {"\"\"", MORVEK_TOOLS_EINVAL, 0},     {"6.5", MORVEK_TOOLS_EINVAL, 0},
  };
  for (const row &w : rows) {
    // Puts back a known mode, so every successful row reports 0700 as the old one whatever the row
    // before it set.
    chmod(path("f").c_str(), 0700);
    ToolCall r = call("chmod", "{\"path\":\"" + esc(path("f")) + "\",\"mode\":" + w.mode + "}");
    EXPECT_EQ(r.rc, w.rc) << w.mode << " " << r.out;
    if (w.rc == 0) {
      EXPECT_EQ(mode_of(path("f")), w.want) << w.mode;
      // Handles just the two modes the table uses; a row with another want needs this expression
      // extended.
      EXPECT_EQ(r.out, "fs_chmod: " + path("f") + " mode 0700 -> " + (w.want == 0644 ? "0644" : "0600"));
    }
  }
  ToolCall r = call("chmod", "{\"path\":\"" + esc(path("f")) + "\",\"mode\":\"0649\"}");
  EXPECT_EQ(r.detail,
            "fs_chmod: 'mode' string must be octal digits only (e.g. \"644\"); decimal is rejected to avoid the 644 vs "
            "0644 trap");
  // Starts from a mode other than the requested 0644, otherwise a dry run that really changed the
  // file would go unnoticed.
  chmod(path("f").c_str(), 0600);
  r = call("chmod", "{\"path\":\"" + esc(path("f")) + "\",\"mode\":\"644\",\"dry_run\":true}");
  EXPECT_EQ(r.out, "[dry_run] fs_chmod: " + path("f") + " mode 0600 -> 0644");
  EXPECT_EQ(mode_of(path("f")), 0600u);
}

TEST_F(FsOps, MoveDeleteMkdirSymlink) {
  write("a", "A");
  write("b", "B");
  // Contents track the moves from here: b stays "B" after the refusal, a becomes c, and the
  // overwriting move of c leaves "A" in b.
  ToolCall r = two("move_file", path("a"), path("b"));
  EXPECT_EQ(r.detail, "destination exists: " + path("b") + " (set overwrite=true to replace)");
  EXPECT_EQ(testkit::read_file(path("b")), "B");
  r = two("move_file", path("a"), path("c"));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "Moved: " + path("a") + " -> " + path("c"));
  r = two("move_file", path("c"), path("b"), R"("overwrite":true)");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(testkit::read_file(path("b")), "A");
  ASSERT_EQ(symlink("b", path("lnk").c_str()), 0);
  r = two("move_file", path("lnk"), path("lnk2"));
  ASSERT_EQ(r.rc, 0);
  // access follows links and b exists, so a leftover lnk would still be found. Its failure
  // therefore shows that the link was renamed and not duplicated.
  EXPECT_EQ(mode_of(path("lnk2")) != 0xFFFF && access(path("lnk").c_str(), F_OK) != 0, true);

  mkdir(path("dir").c_str(), 0755);
  // A dry run must give the same refusal as the real call, not promise a deletion that would then
  // fail.
  for (const char *dry : {"", ",\"dry_run\":true"}) {
    r = call("delete_file", "{\"file_path\":\"" + esc(path("dir")) + "\"" + dry + "}");
    EXPECT_EQ(r.detail, "Refusing to delete directory: " + path("dir") + " (use bash for directories)");
  }
  r = call("delete_file", obj("file_path", path("lnk2")));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(testkit::read_file(path("b")), "A");  // the link went, not its target
  // b holds "A" by now, hence 1 byte. The real deletion that follows succeeds only if this dry run
  // left the file alone.
  r = call("delete_file", obj("file_path", path("b"), R"("dry_run":true)"));
  EXPECT_EQ(r.out, "[dry_run] delete_file " + path("b") + ": would unlink (1 bytes)");
  r = call("delete_file", obj("file_path", path("b")));
  EXPECT_EQ(r.out, "Deleted: " + path("b"));

  r = call("mkdir", obj("path", path("dir")));
  EXPECT_EQ(r.out, "Already exists: " + path("dir"));
  write("file", "f");
  r = call("mkdir", obj("path", path("file")));
  EXPECT_EQ(r.detail, "Path exists and is not a directory: " + path("file"));
  r = call("mkdir", obj("path", path("p/q/r")));
  EXPECT_EQ(r.out, "Directory created: " + path("p/q/r"));
  // p/q/r above was made with its missing parents by default. Here s does not exist and recursive
  // is off, so the call must fail.
  r = call("mkdir", obj("path", path("s/t"), R"("recursive":false)"));
  EXPECT_NE(r.rc, 0);

  // A check that follows links would call this name free, since its target is missing. The link
  // itself occupies it, so the tool must report that it already exists.
  ASSERT_EQ(symlink("nowhere", path("dangling").c_str()), 0);
  r = call("symlink", "{\"target\":\"x\",\"link_path\":\"" + esc(path("dangling")) + "\"}");
  EXPECT_EQ(r.detail, "fs_symlink: " + path("dangling") + " already exists");
  // The target is stored as given and is resolved from the link's own folder, so reading fl yields
  // the contents of file.
  r = call("symlink", "{\"target\":\"file\",\"link_path\":\"" + esc(path("fl")) + "\"}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "fs_symlink: created " + path("fl") + " \xE2\x86\x92 file");
  EXPECT_EQ(testkit::read_file(path("fl")), "f");
}

TEST_F(FsOps, Previews) {
  write("f", "12345");
  struct row {
    const char *tool;
    std::string args, line;
  };
  // Previews must also cope with calls that would fail or do nothing: a bad mode is explained, an
  // existing folder is a no-op, a missing link target is marked dangling, and copy_file shows its
  // paths as given although neither exists.
  const row rows[] = {
      {"delete_file", obj("file_path", path("f")), "delete_file: " + path("f") + " (5 bytes)"},
      {"mkdir", obj("path", path("f2")), "mkdir -p: " + path("f2")},
      {"mkdir", obj("path", env.project()), "mkdir: " + env.project() + " (already exists, no-op)"},
      {"copy_file", "{\"source\":\"a\",\"destination\":\"b\"}", "copy_file: a \xE2\x86\x92 b"},
      {"chmod", "{\"path\":\"" + esc(path("f")) + "\",\"mode\":\"9\"}",
       "fs_chmod preview: 'mode' string must be octal digits only (e.g. \"644\"); decimal is rejected to avoid the 644 "
       "vs 0644 trap"},
      {"symlink", "{\"target\":\"missing\",\"link_path\":\"" + esc(path("l")) + "\"}",
       "fs_symlink: would create " + path("l") + " \xE2\x86\x92 missing (dangling)"},
  };
  for (const row &w : rows) {
    // The vector is shared by all rows; without clearing it the size check below would fail from
    // the second row on.
    shown.clear();
    const morvek_tool_def_t *t = morvek_tools_find(w.tool);
    ASSERT_TRUE(t && t->preview);
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(w.args.c_str(), 0, arena, &v), 0);
    t->preview(v, arena, &cfg);
    ASSERT_EQ(shown.size(), 1u) << w.tool;
    EXPECT_EQ(shown[0], w.line);
  }
}

}  // namespace
