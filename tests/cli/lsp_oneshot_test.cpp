// The language-server tools in a one-shot run of the program: registered
// when a server program is on PATH and used by the model's call, absent
// when PATH holds none, and no server process outlives the program.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

// Call provider() before run() or bodies(): run() hands the program the config file that
// provider() writes, and bodies() reads through prov_, which is null until then. Every file lives
// under dir_, which also serves as HOME and as the working directory of the run.
class LspOneshot : public testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.file("bin");
    mkdir(bin_.c_str(), 0755);
    std::string fake = std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/lsp_fake.py";
    // The wrapper carries the name the program looks for on PATH. With exec the shell becomes
    // python, so no extra shell stands between the program and the fake server.
    testkit::write_file(bin_ + "/clangd", "#!/bin/sh\nexec python3 " + testkit::shell_quote(fake) + " \"$@\"\n");
    chmod((bin_ + "/clangd").c_str(), 0755);
    testkit::write_file(dir_.file("scenario.json"),
                        "{\"pid_file\":" + provfix::quote(dir_.file("pids")) + ",\"log\":" + provfix::quote(dir_.file("log")) +
                            ",\"publish\":[{\"range\":{\"start\":{\"line\":0,\"character\":4}},\"severity\":1,"
                            "\"message\":\"from the fake\"}]}");
    testkit::write_file(dir_.file("main.c"), "int main;\n");
  }
  void provider(const std::string &script, const std::string &more_config = "") {
    // A second call in one test replaces the provider, so bodies() then returns only the requests
    // of the latest script.
    prov_ = std::make_unique<provfix::Provider>(script);
    // The extra text goes last because it may open a section such as [lsp.servers.fake]; keys
    // written after that header would belong to the section.
    testkit::write_file(dir_.file("config"),
                        "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n" + more_config);
    chmod(dir_.file("config").c_str(), 0600);
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  testkit::RunResult run(const std::string &path_value) {
    // The shell finds env through its own PATH; path_value applies only from env onward, so it
    // decides which servers the program can find.
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && env HOME=" + testkit::shell_quote(dir_.path()) +
                      " PATH=" + testkit::shell_quote(path_value) +
                      " LSP_FAKE_SCENARIO=" + testkit::shell_quote(dir_.file("scenario.json")) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " -p check";
    return testkit::run_shell(cmd, "");
  }
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (auto &r : prov_->requests())
      if (r.method == "POST") out.push_back(r.body);
    return out;
  }
  testkit::TempDir dir_;
  std::string bin_;
  std::unique_ptr<provfix::Provider> prov_;
};

TEST_F(LspOneshot, ToolCallReachesTheServerAndNoServerOutlivesTheRun) {
  provider(steps({tool_step("c1", "lsp_diagnostics", "{\"path\":" + provfix::quote(dir_.file("main.c")) + "}"),
                  text_step("done")}));
  // bin_ comes first so that the wrapper wins over an installed clangd; the system folders are
  // still needed for the python3 it starts.
  auto r = run(bin_ + ":/usr/bin:/bin");
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(b[0].find("\"lsp_diagnostics\""), std::string::npos);
  EXPECT_NE(b[1].find("error:1:5: from the fake"), std::string::npos) << b[1];
  std::istringstream pids(testkit::read_file(dir_.file("pids")));
  int n = 0;
  // Signal 0 delivers nothing and only asks whether the process exists. A failure could also mean
  // missing permission, so errno must be ESRCH.
  for (int pid; pids >> pid; n++) {
    EXPECT_EQ(kill(pid, 0), -1) << "server " << pid << " still runs";
    EXPECT_EQ(errno, ESRCH);
  }
  // Without this count an empty pid file would skip the loop and pass; it also shows that one run
  // starts a single server.
  EXPECT_EQ(n, 1);
  // Stopped in order by the program's shutdown, not left to notice its end.
  EXPECT_NE(testkit::read_file(dir_.file("log")).find("\"method\": \"shutdown\""), std::string::npos);
}

TEST_F(LspOneshot, NoServerProgramMeansNoLspTools) {
  provider(steps({text_step("done")}));
  std::string empty = dir_.file("empty");
  mkdir(empty.c_str(), 0755);
  auto r = run(empty);
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].find("\"lsp_"), std::string::npos);
  // Shows that a tool list was sent at all, so the missing lsp_ names mean something.
  EXPECT_NE(b[0].find("\"read_file\""), std::string::npos);
}

TEST_F(LspOneshot, ConfigurationDisablesServersAndAddsUserServers) {
  // lsp_disable names the only built-in server found: no lsp_* tool.
  provider(steps({text_step("done")}), "lsp_disable = Clangd\n");
  // The setting says "Clangd" and the program on PATH is "clangd", so the match has to ignore
  // case.
  auto r = run(bin_ + ":/usr/bin:/bin");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bodies()[0].find("\"lsp_"), std::string::npos);
  // A user server from the configuration file serves its own extension.
  testkit::write_file(dir_.file("notes.fk"), "int x;\n");
  // This writes the configuration anew, without lsp_disable. The same clangd wrapper now runs as
  // the command of a user server.
  provider(steps({tool_step("c1", "lsp_diagnostics", "{\"path\":" + provfix::quote(dir_.file("notes.fk")) + "}"),
                  text_step("done")}),
           "[lsp.servers.fake]\ncmd = clangd\nextensions = .fk\n");
  r = run(bin_ + ":/usr/bin:/bin");
  ASSERT_EQ(r.status, 0) << r.err;
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_NE(b[1].find("error:1:5: from the fake"), std::string::npos) << b[1];
  // The section names no language, so the identifier sent is the extension without its dot: ".fk"
  // gives "fk".
  EXPECT_NE(testkit::read_file(dir_.file("log")).find("\"languageId\": \"fk\""), std::string::npos);
}

}  // namespace
