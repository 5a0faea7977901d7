// The user skeleton at chat start-up: a first run creates the configuration
// folders with their READMEs and says so only when stderr is a terminal; a
// later run creates nothing and stays quiet; without any home nothing happens
// and the run still works.
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

const char kLine[] = "morvek: created ~/.config/morvek skeleton (instructions/, agents/, memories/, skills/ + README.md)";

bool is_dir(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A pseudo-terminal whose slave is stderr of the run; kept open here so the
// output can be read after the run ended.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    name_ = ptsname(master_);
    slave_ = open(name_.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  const std::string &name() const { return name_; }
  std::string drain() {
    std::string out;
    int fl = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, fl | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(master_, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
};

class Skeleton : public testing::Test {
 protected:
  void SetUp() override {
    prov_ = std::make_unique<provfix::Provider>(steps({text_step("one"), text_step("two"), text_step("three")}));
    testkit::write_file(dir_.file("config"), "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n");
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  // A one-shot run with the prompt on stdin; `home` as HOME ("-" unsets it),
  // `stderr_to` a redirection target for stderr or "".
  testkit::RunResult run(const std::string &home, const std::string &stderr_to = "") {
    std::string env = home == "-" ? "env -u HOME" : "env HOME=" + testkit::shell_quote(home);
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && " + env +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin());
    if (!stderr_to.empty()) cmd += " 2>" + testkit::shell_quote(stderr_to);
    return testkit::run_shell(cmd, "hi\n");
  }
  testkit::TempDir dir_, home_;
  std::unique_ptr<provfix::Provider> prov_;
};

TEST_F(Skeleton, FirstRunOnATerminalSaysSoOnceAndALaterRunIsQuiet) {
  Pty pty;
  if (!pty.ok()) GTEST_SKIP() << "needs a pseudo-terminal";
  auto r = run(home_.path(), pty.name());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string err = pty.drain();
  EXPECT_NE(err.find(kLine), std::string::npos) << err;
  for (const char *sub : {"", "/instructions", "/agents", "/memories", "/skills"}) {
    std::string d = home_.path() + "/.config/morvek" + sub;
    EXPECT_TRUE(is_dir(d)) << d;
    EXPECT_FALSE(testkit::read_file(d + "/README.md").empty()) << d;
  }
  r = run(home_.path(), pty.name());
  ASSERT_EQ(r.status, 0) << r.err;
  err = pty.drain();
  EXPECT_EQ(err.find("skeleton"), std::string::npos) << err;
}

TEST_F(Skeleton, PipedStderrGetsTheFoldersButNoLine) {
  auto r = run(home_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("skeleton"), std::string::npos) << r.err;
  EXPECT_TRUE(is_dir(home_.path() + "/.config/morvek/skills"));
}

// Without HOME the account's home from the password database stands in; only
// a user with neither gets nothing, and nothing lands in the working folder.
// That needs a uid without a password entry, which only root can take.
TEST_F(Skeleton, WithoutAnyHomeNothingIsCreatedAndTheRunGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a uid without a password entry";
  MORVEK_NEED_PEER("setpriv");
  uid_t uid = 54321;
  while (getpwuid(uid)) uid++;
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chown(dir_.file("config").c_str(), uid, uid), 0);
  for (const char *home : {"-", ""}) {
    std::string env = std::string(*home ? "env -u HOME" : "env HOME=");
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && setpriv --reuid=" + std::to_string(uid) +
                      " --regid=" + std::to_string(uid) + " --clear-groups " + env +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin());
    auto r = testkit::run_shell(cmd, "hi\n");
    EXPECT_EQ(r.status, 0) << home << ": " << r.err;
    EXPECT_EQ(r.err.find("skeleton"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(is_dir(dir_.path() + "/.config"));
  EXPECT_FALSE(is_dir(dir_.path() + "/.morvek"));
}

}  // namespace
