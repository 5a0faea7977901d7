// The archive tools through the dispatcher (and, for their texts, through
// remote-exec as another process calls them): archives the system's zip, tar
// and 7zz read and write; the safety table of hostile archives, where a
// refused case writes nothing; the policy on every path the tools read and
// write; caps that stop a bomb at open; and creation that never leaves a
// partial archive or a temporary behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "support/testkit.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/tool.h"
#include "tools/tools_env.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

std::string q(const std::string &s) { return shell_quote(s); }

struct Reply {
  int rc = 0;
  std::string out;     // the result's output
  std::string detail;  // the handler's text of a failure
};

std::string esc(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r;
}

class ArchiveTools : public ::testing::Test {
 protected:
  ToolsEnv env;
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_harness_config_t cfg{};

  void SetUp() override {
    if (!morvek_tools_find("archive_list")) {
      ASSERT_EQ(morvek_tool_archive_register(), 3);
    }
    cfg.auto_approve = 1;
  }
  void TearDown() override {
    for (const char *n : {"archive_extract", "archive_create", "archive_list"}) morvek_tools_unregister(n);
    morvek_arena_free(arena);
  }

  Reply call(const char *tool, const std::string &args) {
    morvek_api_tool_call_t tc{};
    tc.id = "call_1";
    tc.name = tool;
    tc.arguments = args.c_str();
    morvek_tool_result_t r{};
    Reply out;
    out.rc = morvek_tools_dispatch(&tc, arena, &cfg, &r);
    out.out = r.output ? r.output : "";
    if (r.is_error) {
      const morvek_json_value_t *v = nullptr;
      if (morvek_json_parse(r.output, 0, arena, &v) == 0)
        out.detail = morvek_json_as_string(morvek_json_object_get(v, "detail"), "");
    }
    return out;
  }
  Reply extract(const std::string &archive, const std::string &dest, const std::string &more = "") {
    return call("archive_extract", "{\"archive_path\":\"" + esc(archive) + "\",\"dest_dir\":\"" + esc(dest) + "\"" +
                                       (more.empty() ? "" : "," + more) + "}");
  }
  Reply create(const std::string &archive, const std::string &source_json, const std::string &more = "") {
    return call("archive_create", "{\"archive_path\":\"" + esc(archive) + "\",\"source\":" + source_json +
                                      (more.empty() ? "" : "," + more) + "}");
  }
  std::string p(const std::string &rel) const { return env.project() + "/" + rel; }
  void sh(const std::string &cmd) {
    auto r = run_shell("cd " + q(env.project()) + " && " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.out << r.err;
  }
  void tree(const std::string &rel) {
    sh("mkdir -p " + q(rel + "/a/b") + " " + q(rel + "/e"));
    testkit::write_file(p(rel + "/top.txt"), "top\n");
    testkit::write_file(p(rel + "/a/b/deep.bin"), testkit::pseudo_random_bytes(50000, 2));
    testkit::write_file(p(rel + "/a/one.txt"), std::string(3000, '1'));
  }
  bool exists(const std::string &rel) const { return access(p(rel).c_str(), F_OK) == 0; }
  std::string temporaries(const std::string &rel) {
    return run_shell("ls -A " + q(p(rel)) + " | grep -c '\\.tmp\\.' ").out;
  }
  // python's tarfile writes `body` (code using tf and add(name, data)).
  void python_tar(const std::string &rel, const std::string &body) {
    std::string script =
        "import tarfile,io,sys\n"
        "tf=tarfile.open(sys.argv[1],'w')\n"
        "def add(name,data=b'',kind=tarfile.REGTYPE,link=''):\n"
        "  i=tarfile.TarInfo(name);i.type=kind;i.linkname=link;i.size=len(data) if kind==tarfile.REGTYPE else 0\n"
        "  tf.addfile(i,io.BytesIO(data) if kind==tarfile.REGTYPE else None)\n" +
        body + "\ntf.close()\n";
    testkit::write_file(p("mk.py"), script);
    sh("python3 mk.py " + q(rel) + " && rm mk.py");
  }
};

TEST_F(ArchiveTools, CreateReadsWithEveryPeer) {
  MORVEK_NEED_PEER("unzip");
  MORVEK_NEED_PEER("zstd");
  tree("src");
  Reply r = create(p("o.zip"), "\"" + esc(p("src")) + "\"");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out.rfind("archive_create: wrote ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(format=zip, 1 source)"), std::string::npos) << r.out;
  auto t = run_shell("unzip -t " + q(p("o.zip")));
  EXPECT_EQ(t.status, 0) << t.out;
  for (const char *name : {"o.tgz", "o.tar.bz2", "o.tar.xz", "o.tar.zst", "O.TGZ"}) {
    SCOPED_TRACE(name);
    r = create(p(name), "[\"" + esc(p("src")) + "\",\"" + esc(p("src/top.txt")) + "\"]");
    ASSERT_EQ(r.rc, 0) << r.detail;
    auto list = run_shell("tar -tf " + q(p(name)) + " | sed 's,/$,,' | sort");
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "src\nsrc/a\nsrc/a/b\nsrc/a/b/deep.bin\nsrc/a/one.txt\nsrc/e\nsrc/top.txt\ntop.txt\n");
  }
  auto kind = run_shell("file -b " + q(p("O.TGZ")));
  EXPECT_NE(kind.out.find("gzip"), std::string::npos) << kind.out;
  // The round trip through our own extractor.
  r = extract(p("o.zip"), p("back"));
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(run_shell("diff -r " + q(p("src")) + " " + q(p("back/src"))).status, 0);
}

TEST_F(ArchiveTools, CreateNeverLeavesAPartialArchive) {
  tree("src");
  // Inside its own source tree: neither the archive nor its temporary is packed.
  Reply r = create(p("src/self.zip"), "\"" + esc(p("src")) + "\"");
  ASSERT_EQ(r.rc, 0) << r.detail;
  auto names = run_shell("unzip -Z1 " + q(p("src/self.zip")));
  EXPECT_EQ(names.out.find("self.zip"), std::string::npos) << names.out;
  EXPECT_EQ(names.out.find(".tmp."), std::string::npos) << names.out;
  r = create(p("src/self.tar"), "\"" + esc(p("src")) + "\"");
  ASSERT_EQ(r.rc, 0) << r.detail;
  names = run_shell("tar -tf " + q(p("src/self.tar")));
  EXPECT_EQ(names.out.find("self.tar"), std::string::npos) << names.out;

  // A source that fails half-way, with overwrite: the old archive stays whole.
  for (const char *name : {"old.zip", "old.tgz"}) {
    SCOPED_TRACE(name);
    testkit::write_file(p(name), "old archive bytes");
    ASSERT_EQ(mkfifo(p("pipe").c_str(), 0644), 0);
    r = create(p(name), "[\"" + esc(p("src")) + "\",\"" + esc(p("pipe")) + "\"]", "\"overwrite\":true");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.detail, "archive_create: " + p("pipe") + " is not a regular file or directory (skipping FIFO/device/socket)");
    EXPECT_EQ(testkit::read_file(p(name)), "old archive bytes");
    EXPECT_EQ(temporaries(""), "0\n");
    unlink(p("pipe").c_str());
  }
  // Existing targets.
  r = create(p("old.zip"), "\"" + esc(p("src")) + "\"");
  EXPECT_EQ(r.detail, "archive_create: " + p("old.zip") + " exists (pass overwrite=true to replace)");
  r = create(p("old.zip"), "\"" + esc(p("src")) + "\"", "\"dry_run\":true");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[dry_run] archive_create: " + p("old.zip") + " exists (pass overwrite=true to replace)");
  testkit::write_file(p("notes.txt"), "notes");
  r = create(p("notes.txt"), "\"" + esc(p("src")) + "\"", "\"format\":\"zip\",\"overwrite\":true");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(testkit::read_file(p("notes.txt")), "notes");
  r = create(p("x.unknown"), "\"" + esc(p("src")) + "\"");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(ArchiveTools, CreateKeepsCredentialFilesOut) {
  tree("src");
  testkit::write_file(p("src/a/.env"), "TOKEN=1");  // stays readable, as for read_file
  Reply r = create(p("ok.zip"), "\"" + esc(p("src")) + "\"");
  ASSERT_EQ(r.rc, 0) << r.detail;
  testkit::write_file(p("src/a/b/server.pem"), "-----BEGIN PRIVATE KEY-----");
  for (const char *more : {"", "\"dry_run\":true"}) {
    for (const char *name : {"k.zip", "k.tgz"}) {
      SCOPED_TRACE(std::string(name) + more);
      r = create(p(name), "\"" + esc(p("src")) + "\"", more);
      EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
      EXPECT_EQ(r.detail, "archive_create: " + p("src/a/b/server.pem") +
                              ": secret-file path blocked (use MORVEK_READ_ALLOW_SECRETS=1 to override)");
      EXPECT_FALSE(exists(name));
    }
  }
  env.set("MORVEK_READ_ALLOW_SECRETS", "1");
  r = create(p("k.zip"), "\"" + esc(p("src")) + "\"");
  EXPECT_EQ(r.rc, 0) << r.detail;
}

TEST_F(ArchiveTools, ExtractPeerArchivesAndRefuseMethods) {
  MORVEK_NEED_PEER("zip");
  MORVEK_NEED_PEER("python3");
  tree("src");
  sh("zip -q -r z.zip src && zip -q -D -r nodirs.zip src");
  for (const char *name : {"z.zip", "nodirs.zip"}) {
    std::string dest = std::string("out-") + name;
    Reply r = extract(p(name), p(dest));
    ASSERT_EQ(r.rc, 0) << r.detail;
    EXPECT_EQ(r.out.rfind("Extracted ", 0), 0u) << r.out;
    auto d = run_shell("diff -r " + q(p("src/a")) + " " + q(p(dest + "/src/a")));
    EXPECT_EQ(d.status, 0) << d.out;
  }
  sh("python3 -c 'import zipfile\nwith zipfile.ZipFile(\"bz.zip\",\"w\",zipfile.ZIP_BZIP2) as z: "
     "z.writestr(\"m.txt\",b\"x\"*100)'");
  Reply r = extract(p("bz.zip"), p("bz"));
  EXPECT_EQ(r.rc, MORVEK_ERR_ARCHIVE_UNSUPPORTED);
  EXPECT_EQ(r.detail, "archive_extract: unsupported compression method 12 for entry m.txt (supported methods: STORED, DEFLATE)");
  EXPECT_FALSE(exists("bz"));
}

TEST_F(ArchiveTools, SevenZipThroughTheTool) {
  MORVEK_NEED_PEER("7zz");
  tree("src");
  sh("7zz a -bd -bb0 s.7z src >/dev/null && 7zz a -bd -bb0 -m0=BCJ -m1=LZMA2 bcj.7z src >/dev/null");
  Reply r = extract(p("s.7z"), p("out"));
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(run_shell("diff -r " + q(p("src")) + " " + q(p("out/src"))).status, 0);
  r = call("archive_list", "{\"archive_path\":\"" + esc(p("s.7z")) + "\"}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out.rfind("[archive_list] format=7z count=7 path=" + p("s.7z") + "\n", 0), 0u) << r.out;
  r = extract(p("bcj.7z"), p("bcj"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "archive_extract: failed to open 7z archive: " + p("bcj.7z") + " (error -1003)");
}

TEST_F(ArchiveTools, HostileArchivesWriteNothing) {
  MORVEK_NEED_PEER("python3");
  sh("python3 -c 'import zipfile\nwith zipfile.ZipFile(\"evil.zip\",\"w\") as z:\n"
     " z.writestr(\"fine.txt\",b\"ok\")\n z.writestr(\"../evil\",b\"x\")'");
  python_tar("abs.tar", "add('first.txt', b'hello')\nadd('l', kind=tarfile.SYMTYPE, link='/etc/passwd')");
  python_tar("inside.tar", "add('f', b'data')\nadd('d/l', kind=tarfile.SYMTYPE, link='../f')");
  python_tar("secrets.tar", "add('ok.txt', b'ok')\nadd('app/.env', b'SECRET=1')");
  python_tar("pem.tar", "add('ok.txt', b'ok')\nadd('keys/x.pem', b'KEY')");
  struct Case {
    const char *archive;
    int rc;
    const char *detail_start;
  } cases[] = {
      {"evil.zip", MORVEK_TOOLS_DENY, "archive_extract: rejected unsafe member path: ../evil"},
      {"abs.tar", MORVEK_TOOLS_DENY, "archive_extract: rejected unsafe TAR link target: l -> /etc/passwd"},
      {"secrets.tar", MORVEK_TOOLS_DENY, "archive_extract: "},
      {"pem.tar", MORVEK_TOOLS_DENY, "archive_extract: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.archive);
    std::string dest = std::string("d-") + c.archive;
    Reply r = extract(p(c.archive), p(dest));
    EXPECT_EQ(r.rc, c.rc) << r.detail;
    EXPECT_EQ(r.detail.rfind(c.detail_start, 0), 0u) << r.detail;
    EXPECT_FALSE(exists(dest)) << "a refused archive made its dest_dir";
  }
  EXPECT_FALSE(exists("evil"));
  // A relative link that stays inside the tree is extracted.
  Reply r = extract(p("inside.tar"), p("in"));
  ASSERT_EQ(r.rc, 0) << r.detail;
  char buf[64] = {0};
  ASSERT_GT(readlink(p("in/d/l").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "../f");
  // A dry run on a missing destination creates nothing.
  r = extract(p("inside.tar"), p("dry"), "\"dry_run\":true");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[dry_run] archive_extract: would extract 2 safe members from " + p("inside.tar") + " into " +
                       p("dry") + " (would create dest_dir)");
  EXPECT_FALSE(exists("dry"));
  // A destination whose parent is missing fails at the mkdir, after Pass 1.
  r = extract(p("inside.tar"), p("no/such/dir"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail.rfind("archive_extract: mkdir(" + p("no/such/dir") + ") failed: ", 0), 0u) << r.detail;
}

TEST_F(ArchiveTools, PolicyOnEveryPath) {
  tree("src");
  sh("tar -cf t.tar src");
  // A member that lands on a credential file is refused in the first pass.
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  testkit::write_file(p("id_ed25519"), "PRIVATE");
  testkit::write_file(p("top.txt"), "top");
  sh("tar -cf key.tar top.txt id_ed25519");
  Reply r = extract(p("key.tar"), ssh);
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(r.detail, "archive_extract: " + ssh + "/id_ed25519: credential file path blocked");
  EXPECT_EQ(run_shell("ls -A " + q(ssh)).out, "");
  // Into the configuration area: must ask, which automatic approval keeps.
  std::string conf = env.home() + "/.config/morvek";
  morvek_sys_mkdir_p(conf.c_str(), 0755);
  r = extract(p("t.tar"), conf);
  EXPECT_EQ(r.rc, MORVEK_TOOLS_MUST_ASK);
  EXPECT_EQ(run_shell("ls -A " + q(conf)).out, "");
  // Reading an archive kept in a credential folder is refused too.
  testkit::write_file(ssh + "/keys.tar", testkit::read_file(p("t.tar")));
  r = extract(ssh + "/keys.tar", p("copied"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_FALSE(exists("copied"));
  r = call("archive_list", "{\"archive_path\":\"" + esc(ssh + "/keys.tar") + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  // Creating into the credential folder, and from it.
  r = create(ssh + "/id_backup.zip", "\"" + esc(p("src")) + "\"");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_NE(access((ssh + "/id_backup.zip").c_str(), F_OK), 0);
  r = create(p("stolen.zip"), "\"" + esc(ssh) + "\"");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_FALSE(exists("stolen.zip"));
}

TEST_F(ArchiveTools, ListCapsAndTruncation) {
  MORVEK_NEED_PEER("python3");
  sh("python3 -c 'import zipfile\nwith zipfile.ZipFile(\"six.zip\",\"w\") as z:\n"
     " [z.writestr(\"m%d\" % i, b\"x\") for i in range(6)]'");
  Reply r = call("archive_list", "{\"archive_path\":\"" + esc(p("six.zip")) + "\",\"max_files\":5}");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "archive_list: archive contains 6 members (exceeds 5 limit, zip-bomb defence)");
  r = call("archive_list", "{\"archive_path\":\"" + esc(p("six.zip")) + "\"}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out, "[archive_list] format=zip count=6 path=" + p("six.zip") + "\nm0\nm1\nm2\nm3\nm4\nm5\n");
  // 3000 names of 40 bytes pass the 64 KiB listing buffer.
  sh("python3 -c 'import zipfile\nwith zipfile.ZipFile(\"many.zip\",\"w\") as z:\n"
     " [z.writestr(\"%040d\" % i, b\"\") for i in range(3000)]'");
  r = call("archive_list", "{\"archive_path\":\"" + esc(p("many.zip")) + "\"}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_NE(r.out.find("count=1598+ path="), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("[morvek-truncated: kind=results captured=1598 total=3000 hint=\"archive listing exceeded internal "
                       "buffer cap\"]"),
            std::string::npos)
      << r.out.substr(r.out.size() - 200);
  r = call("archive_list", "{\"archive_path\":\"" + esc(p("x.gz")) + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(ArchiveTools, BombsStopAtOpen) {
  MORVEK_NEED_PEER("gzip");
  sh("head -c 50000000 /dev/zero > zeros && tar -cf - zeros | gzip -1 > z50.tar.gz && rm zeros");
  Reply r = extract(p("z50.tar.gz"), p("bomb"), "\"max_total_bytes\":1048576");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "archive_extract: failed to open TAR archive: " + p("z50.tar.gz") + " (error -1005)");
  EXPECT_FALSE(exists("bomb"));
  // Listing decodes at most 1 GiB.
  sh("head -c 1100000000 /dev/zero | gzip -1 > big.tar.gz");
  r = call("archive_list", "{\"archive_path\":\"" + esc(p("big.tar.gz")) + "\"}");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "archive_list: failed to open TAR archive: " + p("big.tar.gz") + " (error -1005)");
}

// Texts as another process sees them: a pre-check refusal and a handler failure.
TEST_F(ArchiveTools, RemoteExecTexts) {
  MORVEK_NEED_PEER("python3");
  MORVEK_NEED_PEER("time");
  // Outside the project: the configuration's folder is one the tools must ask before writing to.
  const std::string config = env.home() + "/config";
  testkit::write_file(config, "api_base = http://127.0.0.1:9/v1\napi_key = k\n");
  auto remote = [&](const std::string &request, const std::string &prefix = "") {
    std::string cmd = "cd " + q(env.project()) + " && env -u MORVEK_YES HOME=" + q(env.home()) +
                      " MORVEK_CONFIG_PATH=" + q(config) + " " + prefix + q(testkit::morvek_bin()) +
                      " remote-exec --auto-approve";
    return run_shell(cmd, request);
  };
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  tree("src");
  auto r = remote("{\"name\":\"archive_create\",\"arguments\":{\"archive_path\":\"" + esc(ssh + "/id_x.zip") +
                  "\",\"source\":\"src\"}}");
  EXPECT_NE(r.out.find("\"error_code\":\"PERMISSION_DENIED\""), std::string::npos) << r.out;
  r = remote("{\"name\":\"archive_list\",\"arguments\":{\"archive_path\":\"missing.zip\"}}");
  EXPECT_NE(r.out.find("\"error_code\":\"TOOL_ERROR\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("archive_list: failed to open ZIP archive: " + p("missing.zip") + " (error -2)"),
            std::string::npos)
      << r.out;
  // Peak memory of a capped bomb stays near that of a tiny archive.
  sh("head -c 50000000 /dev/zero > zeros && tar -cf - zeros | gzip -1 > z50.tar.gz && rm zeros");
  sh("echo hi > small && tar -czf small.tar.gz small");
  auto peak = [&](const std::string &archive) {
    std::string req = "{\"name\":\"archive_extract\",\"arguments\":{\"archive_path\":\"" + archive +
                      "\",\"dest_dir\":\"o-" + archive + "\",\"max_total_bytes\":1048576}}";
    auto res = remote(req, "/usr/bin/time -f %M -o " + q(p("rss-" + archive)) + " ");
    return std::stol(testkit::read_file(p("rss-" + archive)));
  };
  long small = peak("small.tar.gz"), bomb = peak("z50.tar.gz");
  EXPECT_LT(bomb - small, 4096) << "peak KiB: " << bomb << " vs " << small;
}

}  // namespace
