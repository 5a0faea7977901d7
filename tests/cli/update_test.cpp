// The update subcommand against a local TLS release server: only a release
// signed with the configured key replaces the program (mode 0755, in one
// rename); every refusal leaves the program's bytes and its folder exactly
// as they were; the answer to the prompt decides before anything is made.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "cli/reports.h"
#include "net/net_fixture.h"
#include "subcmd_fixture.h"

namespace {

// Appended to root() it is the folder on disk, and appended to the configured base URL it is the
// path of the address the program prints, so both uses must keep the same text.
const char kReleaseDir[] = "/public/release/morvek";

// Chosen when the test is compiled, so the tests need to be built for the same architecture as the
// program they run. Any target other than aarch64 gets the x86_64 name.
std::string release_name() {
#if defined(__aarch64__)
  return "morvek-latest-linux-aarch64";
#else
  return "morvek-latest-linux-x86_64";
#endif
}

// A folder that can't be opened gives an empty set, which differs from the expected {"morvek"}, so
// the comparison fails instead of passing unnoticed. The set also makes the order of readdir
// irrelevant.
std::set<std::string> listing(const std::string &dir) {
  std::set<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A port nothing listens on.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  // sin_port stays 0 from the initializer, so bind picks a free port and getsockname reads back
  // which one. The socket is closed without ever calling listen, so a connection to that port is
  // refused.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each test gets its own folder, copy of the program, key pair and server. An update replaces the
// very file that is running, so the tests must run the copy and not the built program.
class Update : public testing::Test {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("openssl");
    MORVEK_NEED_PEER("python3");
    subcmd::mkdirs(bin_dir());
    subcmd::mkdirs(root() + kReleaseDir);
    // The DER form of an Ed25519 public key ends in the 32 raw key bytes; od and tr turn them into
    // 64 hex digits for the config.
    auto cp = testkit::run_shell("cp " + q(testkit::morvek_bin()) + " " + q(program()) + " && openssl genpkey " +
                                 "-algorithm ed25519 -out " + q(dir_.file("key.pem")) + " && openssl pkey -in " +
                                 q(dir_.file("key.pem")) + " -pubout -outform DER | tail -c 32 | od -An -tx1 | " +
                                 "tr -d ' \\n'");
    ASSERT_EQ(cp.status, 0) << cp.err;
    pubkey_ = cp.out;
    // The shell reports only the status of the last command in a pipe, so a failed key export
    // shows up here as a wrong length and not in cp.status.
    ASSERT_EQ(pubkey_.size(), 64u);
    ca_ = netfix::test_ca_dir();
    // The port is known only once the server runs, and configure also writes pubkey_, so the key,
    // the server and the config must be made in this order.
    server_ = std::make_unique<netfix::Server>(std::vector<std::string>{
        "python3", netfix::tool("http_fixture.py"), "--tls", ca_ + "/server.pem", ca_ + "/server.key", "--root",
        root()});
    ASSERT_GT(server_->port(), 0);
    configure("https://127.0.0.1:" + std::to_string(server_->port()) + "/file");
    program_sum_ = sha256(program());
  }

  static std::string q(const std::string &s) { return testkit::shell_quote(s); }
  std::string bin_dir() const { return dir_.file("bin"); }
  std::string program() const { return dir_.file("bin/morvek"); }
  std::string root() const { return dir_.file("root"); }
  std::string release() const { return root() + kReleaseDir + "/" + release_name(); }
  std::string sha256(const std::string &path) { return testkit::run_shell("sha256sum < " + q(path)).out; }

  // Overwrites the whole config, so a test can call it again to change the base URL while the key
  // stays the same.
  void configure(const std::string &base) {
    testkit::write_file(dir_.file("config"), "model = m1\n\n[update]\nbase_url = " + base +
                                                 "\npublic_key = " + pubkey_ + "\n");
  }
  // The release file and, unless `signature` is false, its signature with
  // the test key (over `signed_text` when given, else the file).
  void publish(const std::string &data, bool signature = true, const std::string *signed_text = nullptr) {
    testkit::write_file(release(), data);
    // Removes the signature of an earlier publish; otherwise the case without a signature would
    // still find the old one. On the first call there is nothing to remove and the result is
    // ignored.
    unlink((release() + ".sig").c_str());
    if (!signature) return;
    testkit::write_file(dir_.file("to-sign"), signed_text ? *signed_text : data);
    auto s = testkit::run_shell("openssl pkeyutl -sign -inkey " + q(dir_.file("key.pem")) + " -rawin -in " +
                                q(dir_.file("to-sign")) + " -out " + q(release() + ".sig"));
    ASSERT_EQ(s.status, 0) << s.err;
  }
  // By default the prompt is answered with yes and the test CA is trusted. Passing an empty `env`
  // drops that trust. HOME and the config lie outside bin_dir(), so files made there don't disturb
  // the listing of the program's folder.
  testkit::RunResult update(const std::string &input = "y\n", const std::string &args = "",
                            const std::string &env = "MORVEK_CA_BUNDLE=" + netfix::test_ca_dir() + "/ca.pem") {
    return testkit::run_shell("cd " + q(dir_.path()) + " && HOME=" + q(dir_.path()) + " MORVEK_CONFIG_PATH=" +
                                  q(dir_.file("config")) + " " + env + " " + q(program()) + " update " + args,
                              input);
  }
  // The program is byte for byte what it was, and nothing lies beside it.
  void expect_untouched(const std::string &what) {
    EXPECT_EQ(sha256(program()), program_sum_) << what;
    EXPECT_EQ(listing(bin_dir()), std::set<std::string>{"morvek"}) << what;
  }

  testkit::TempDir dir_;
  std::string pubkey_, ca_, program_sum_;
  // Declared last and so destroyed first: the server goes away before dir_, whose files it serves.
  std::unique_ptr<netfix::Server> server_;
};

// Exactly `size` bytes, magic included; `size` must be at least 4 or the subtraction wraps. The
// literal is split because E is a hex digit and would otherwise be read as part of the \x7f
// escape.
std::string elf(size_t size, unsigned seed) {
  return "\x7f" "ELF" + testkit::pseudo_random_bytes(size - 4, seed);
}

TEST_F(Update, RefusalsLeaveTheProgramAlone) {
  const std::string good = elf(8192, 3);
  // The first two cases carry a good signature, so only their content can be the reason for the
  // refusal. The HTML page has 5026 bytes, enough to get past the size check that stops the
  // 3000-byte file.
  struct Case {
    const char *what;
    std::string data;
    int sign;  // 1 good signature, 0 none, -1 signature of other data
    // Null where the message goes on with details in parentheses; that case is compared by its
    // beginning only.
    const char *err;
  } cases[] = {
      {"a 3000-byte ELF file", elf(3000, 1), 1, "morvek update: binary too small (3000 bytes)\n"},
      {"an HTML page", "<html><body>" + std::string(5000, 'x') + "</body></html>", 1,
       "morvek update: downloaded data is not a valid binary\n"},
      {"a missing signature", good, 0, nullptr},
      {"a bad signature", good, -1, "morvek update: bad signature\n"},
  };
  for (const Case &c : cases) {
    std::string other = "something else";
    publish(c.data, c.sign != 0, c.sign < 0 ? &other : nullptr);
    auto r = update();
    EXPECT_EQ(r.status, 69) << c.what << ": " << r.err;
    if (c.err)
      EXPECT_TRUE(r.err.ends_with(c.err)) << c.what << ": " << r.err;
    else
      EXPECT_EQ(r.err.rfind("morvek update: no signature (", 0), 0u) << c.what << ": " << r.err;
    expect_untouched(c.what);
  }

  // Nobody listening.
  configure("https://127.0.0.1:" + std::to_string(closed_port()) + "/file");
  auto refused = update();
  EXPECT_EQ(refused.status, 69);
  EXPECT_EQ(refused.err.rfind("morvek update: connection failed (", 0), 0u) << refused.err;
  expect_untouched("a refused connection");
}

TEST_F(Update, CertificateTrustAndInsecure) {
  publish(elf(8192, 5), true, nullptr);
  std::string other = "not this";
  publish(elf(8192, 5), true, &other);  // served with a signature of other data
  // Without the CA the certificate is refused.
  auto untrusted = update("y\n", "", "");
  EXPECT_EQ(untrusted.status, 69);
  EXPECT_NE(untrusted.err.find("connection failed"), std::string::npos) << untrusted.err;
  EXPECT_NE(untrusted.err.find("  TLS detail: "), std::string::npos) << untrusted.err;
  EXPECT_NE(untrusted.err.find("--ca-bundle /path/to/ca-certificates.crt"), std::string::npos);
  // --insecure gets through TLS but never past the signature.
  auto insecure = update("y\n", "--insecure", "");
  EXPECT_EQ(insecure.status, 69);
  // Reaching the signature error proves that the download got through TLS; a certificate problem
  // would have ended in "connection failed" as above.
  EXPECT_TRUE(insecure.err.ends_with("morvek update: bad signature\n")) << insecure.err;
  // --ca-bundle trusts the test CA as MORVEK_CA_BUNDLE does.
  auto bundle = update("y\n", "--ca-bundle " + q(ca_ + "/ca.pem"), "");
  EXPECT_EQ(bundle.status, 69);
  EXPECT_TRUE(bundle.err.ends_with("morvek update: bad signature\n")) << bundle.err;
  // One check after the three runs is enough, since a change made by any of them would still be
  // visible.
  expect_untouched("trust");

  // --ca-bundle belongs to update alone.
  auto elsewhere = testkit::run_shell(q(program()) + " --ca-bundle x session list");
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err.rfind("morvek: --ca-bundle requires the update subcommand.\n", 0), 0u) << elsewhere.err;
}

TEST_F(Update, AnswersOtherThanYesCancel) {
  publish(elf(8192, 6));
  // The empty string is end of input without an answer, and "x" is an answer without a newline.
  // Cancelling is not an error, so the status is 0.
  for (const char *answer : {"n\n", "\n", "", "no\n", "x"}) {
    auto r = update(answer);
    EXPECT_EQ(r.status, 0) << answer;
    EXPECT_TRUE(r.out.ends_with("Proceed? [y/N] Cancelled.\n")) << r.out;
    expect_untouched(answer);
  }
  auto r = update("n\n");
  // The address is the configured base, kReleaseDir and the release name joined together, and the
  // install path is the running copy itself. Both are shown even when the answer is no.
  EXPECT_NE(r.out.find("Update: https://127.0.0.1:" + std::to_string(server_->port()) + "/file" + kReleaseDir +
                       "/" + release_name() + "\nInstall to: " + program() + "\n"),
            std::string::npos)
      << r.out;
}

TEST_F(Update, OnlyHttpsBases) {
  // Plain http, another scheme and no scheme at all. The input is the default yes, so the refusal
  // can't come from a cancelled prompt, and status 2 sets it apart from the 69 of a failed
  // download.
  for (const char *base : {"http://127.0.0.1:1/file", "ftp://x", "127.0.0.1/file"}) {
    configure(base);
    auto r = update();
    EXPECT_EQ(r.status, 2) << base;
    EXPECT_EQ(r.err, std::string("morvek update: bad update URL: ") + base + "\n");
    expect_untouched(base);
  }
}

TEST_F(Update, IdenticalReleaseIsUpToDate) {
  // The release is the program's own bytes with a good signature, so being identical is the only
  // reason not to install it.
  publish(testkit::read_file(program()));
  auto r = update("Y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Already up to date ("), std::string::npos) << r.out;
  expect_untouched("identical");
}

TEST_F(Update, SignedReleaseReplacesTheProgram) {
  // 8269 bytes is no multiple of a usual block size, so a copy cut or padded to whole blocks would
  // differ from the release.
  const std::string next = elf(8192 + 77, 9);
  publish(next);
  auto r = update("Y\n");
  // The program is now pseudo-random data behind an ELF magic and can't run again, so this test
  // can call update() only once.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Updated successfully ("), std::string::npos) << r.out;
  EXPECT_EQ(testkit::read_file(program()), next);
  struct stat st;
  ASSERT_EQ(stat(program().c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(listing(bin_dir()), std::set<std::string>{"morvek"});
}

// The unit follows from the byte count before rounding, so 1048575 is 1024.0 KB and not 1.0 MB.
// The pairs sit on either side of a rounding step: 1075 / 1024 is 1.0498 and gives 1.0, 1076 /
// 1024 is 1.0508 and gives 1.1.
TEST(UpdateSizeText, UnitsAndRounding) {
  struct Case {
    uint64_t n;
    const char *text;
  } cases[] = {{0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},      {1075, "1.0 KB"},
               {1076, "1.1 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {1572864, "1.5 MB"},
               {10433331, "9.9 MB"}, {10433332, "10.0 MB"}};
  for (const Case &c : cases) {
    char buf[32];
    morvek_update_size_text(c.n, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text) << c.n;
  }
}

// The user's configuration keeps its [update] section through a save.
TEST(UpdateConfig, SectionSurvivesAConfigSave) {
  subcmd::Home h;
  const std::string section = "[update]\nbase_url = https://127.0.0.1:1/file\npublic_key = " + std::string(64, 'a') + "\n";
  testkit::write_file(h.dir.file("config"), "model = m1\n\n" + section);
  auto r = h.run("config set model m2");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string after = testkit::read_file(h.dir.file("config"));
  // The section is searched as one block, so its lines must keep their order, spacing and values.
  EXPECT_NE(after.find(section), std::string::npos) << after;
  auto keys = h.run("config keys");
  EXPECT_EQ(keys.out.find("base_url"), std::string::npos);
  EXPECT_EQ(keys.out.find("public_key"), std::string::npos);
}

}  // namespace
