// doctor and provider test against the scripted provider on 127.0.0.1: the
// probe lines, the exit codes, and the security-posture block, whose sandbox
// and config lines follow the environment and the tools' own write checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config_cmd_fixture.h"
#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using cfgtest::contains;

namespace {

// The leading newline makes the match succeed only when the heading begins a line of its own.
const char kBlock[] = "\n  ---- security posture (global) ----\n";

// A test calls start() first, because add_section() reads the address from prov_, which is null
// until then. The provider then lives as long as the fixture, so several runs within one test
// share it and its request log.
class Doctor : public cfgtest::Cmd {
 protected:
  void start(const std::string &script) { prov_ = std::make_unique<provfix::Provider>(script); }
  // An empty argument selects the fixture's own config_. The section records the variable name PK
  // rather than a key, so each test decides per run whether a key exists. A failed ASSERT_EQ here
  // returns from this helper alone; the calling test goes on.
  void add_section(const std::string &config = "") {
    std::string target = config.empty() ? config_ : config;
    auto r = run_with(target, "provider add --name p --api-base " + prov_->base() +
                                  " --no-tls --api-key-env PK --model test-model");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::unique_ptr<provfix::Provider> prov_;
};

// One scripted step whose text is what the chat probe lines quote back as "pong".
std::string chat_ok() { return repltest::steps({repltest::text_step("pong")}); }

TEST_F(Doctor, ProbesThenReportsThePosture) {
  start(chat_ok());
  add_section();
  auto r = run("doctor p", "PK=sk-test");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "Doctor: [provider p]\n  endpoint:  " + prov_->base() + "\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  auth:      api_key_env=PK\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  /v1/models: OK \xe2\x80\x94 ")) << r.out;
  EXPECT_TRUE(contains(r.out, "  chat probe: OK \xe2\x80\x94 \"pong\"\n")) << r.out;
  EXPECT_TRUE(contains(r.out, kBlock)) << r.out;
  EXPECT_TRUE(contains(r.out, "  permission: mode=ask, auto_approve=off\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "  network:   enabled (no host allowlist")) << r.out;
  // One request carrying the key is enough; the loop does not demand it of every request. It shows
  // that the value of PK, not its name, went out as the bearer token.
  bool sent_key = false;
  for (auto &q : prov_->requests()) sent_key = sent_key || q.header("Authorization") == "Bearer sk-test";
  EXPECT_TRUE(sent_key);

  // The active provider is the default name; without one doctor wants a name.
  auto none = run("doctor");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "Usage: morvek doctor [<provider>]   (no active provider \xe2\x80\x94 pass a name)\n");
  // The section is named p, so the one-letter miss q draws a suggestion, but the status is still
  // 2.
  auto unknown = run("doctor q");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "provider 'q' not found. Did you mean 'p'?\n");
}

TEST_F(Doctor, FailedModelListGivesSixtyNineAndNoBlock) {
  // The model list answers 500, which both commands must turn into exit status 69. Their FAILED
  // lines are looked for on stderr, while the auth line stays on stdout.
  start(R"({"routes":{"/v1/models":[{"status":500,"json":{"error":{"message":"boom"}}}]},"steps":[{}]})");
  add_section();
  auto r = run("doctor p", "PK=sk-test");
  EXPECT_EQ(r.status, 69) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, "  /v1/models: FAILED (rc=")) << r.err;
  EXPECT_FALSE(contains(r.out, "security posture")) << r.out;
  // PK is not passed this time, hence the NOT SET note in the auth line.
  auto t = run("provider test p");
  EXPECT_EQ(t.status, 69);
  EXPECT_TRUE(contains(t.out, "  auth:      api_key_env=PK (NOT SET in environment)\n")) << t.out;
  EXPECT_TRUE(contains(t.err, "  /v1/models FAILED (rc=")) << t.err;
}

TEST_F(Doctor, ProviderTestRunsTheChatOnlyWhenAsked) {
  start(chat_ok());
  add_section();
  auto plain = run("provider test p");  // key variable unset: still probes
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(contains(plain.out, "Testing [provider p]\n")) << plain.out;
  EXPECT_TRUE(contains(plain.out, " (NOT SET in environment)\n")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "  /v1/models OK \xe2\x80\x94 ")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "  capability: tools=auto, temperature=auto, api_mode=auto\n")) << plain.out;
  EXPECT_FALSE(contains(plain.out, "chat probe"));
  // Counted before the --with-chat run, which sends requests to the same provider. A single
  // request means the model list was fetched and no chat was sent.
  EXPECT_EQ(prov_->requests().size(), 1u);
  auto chat = run("provider test p --with-chat", "PK=k");
  EXPECT_EQ(chat.status, 0) << chat.err;
  EXPECT_TRUE(contains(chat.out, "  chat probe... OK \xe2\x80\x94 \"pong\"\n")) << chat.out;
}

TEST_F(Doctor, SandboxLineFollowsModeAndBackend) {
  start(chat_ok());
  add_section();
  std::string stub = dir_.file("stub"), empty = dir_.file("empty");
  mkdir(stub.c_str(), 0755);
  mkdir(empty.c_str(), 0755);
  testkit::write_file(stub + "/bwrap", "#!/bin/sh\nexit 0\n");
  chmod((stub + "/bwrap").c_str(), 0755);
  // The value is matched without regard to case, so TRUE reads as on. An unrecognised value such
  // as maybe gives off, yet the line still names the environment as its source. The last two
  // expected lines are prefixes, leaving the rest of the text open.
  struct Case {
    const char *sandbox;  // MORVEK_SANDBOX, or "" for unset
    bool backend;
    const char *line;
  } cases[] = {
      {"", true, "  sandbox:   off (config) \xe2\x80\x94 bash runs with no OS sandbox\n"},
      {"", false, "  sandbox:   off (config) \xe2\x80\x94 bash runs with no OS sandbox\n"},
      {"auto", true, "  sandbox:   auto (env MORVEK_SANDBOX) \xe2\x86\x92 ACTIVE (bwrap)\n"},
      {"auto", false, "  sandbox:   auto (env MORVEK_SANDBOX) \xe2\x86\x92 INACTIVE (no backend)\n"},
      {"on", true, "  sandbox:   on (env MORVEK_SANDBOX) \xe2\x86\x92 ACTIVE (bwrap)\n"},
      {"TRUE", false, "  sandbox:   on (env MORVEK_SANDBOX) \xe2\x86\x92 bash will REFUSE to run"},
      {"maybe", true, "  sandbox:   off (env MORVEK_SANDBOX) \xe2\x80\x94"},
  };
  for (const Case &c : cases) {
    // For {"auto", false} this builds "PK=k PATH=<empty> MORVEK_SANDBOX=auto", with the path of
    // the empty folder, and doctor must report INACTIVE. With an empty mode the variable is left
    // out, and the line names the config as its source.
    std::string env = "PK=k PATH=" + (c.backend ? stub : empty);
    if (*c.sandbox) env += std::string(" MORVEK_SANDBOX=") + c.sandbox;
    auto r = run("doctor p", env);
    // The posture is a report and does not affect the exit status: even the case where bash will
    // refuse to run ends with 0.
    EXPECT_EQ(r.status, 0) << c.sandbox << " " << r.err;
    EXPECT_TRUE(contains(r.out, c.line)) << c.sandbox << " " << c.backend << "\n" << r.out;
  }
}

TEST_F(Doctor, ConfigLineHasThreeStates) {
  start(chat_ok());
  add_section();
  auto guarded = run("doctor p", "PK=k");
  EXPECT_TRUE(contains(guarded.out, "  config:    write-protected (" + config_ +
                                        ") \xe2\x80\x94 bypass via MORVEK_ALLOW_WRITE_CONFIG=1\n"))
      << guarded.out;
  auto elsewhere = run("doctor p", "PK=k MORVEK_ALLOW_WRITE_CONFIG=1");
  EXPECT_TRUE(contains(elsewhere.out, "  config:    WRITABLE by tools (" + config_ +
                                          "; MORVEK_ALLOW_WRITE_CONFIG set)\n"))
      << elsewhere.out;

  // The default path under HOME stays a credential file even then.
  std::string def = home_ + "/.config/morvek/config";
  // An empty path makes run_with use the default location, and this harmless setting creates the
  // file there, as the next assertion confirms.
  ASSERT_EQ(run_with("", "config set timeout_ms 5").status, 0);
  ASSERT_TRUE(exists(def));
  // The path is spelled out because an empty argument means config_ to add_section(), not the
  // default location as it does to run_with().
  add_section(def);
  // The same override that made config_ writable above has no effect here, and the line gives a
  // different reason for the protection.
  auto home_file = run_with("", "doctor p", "PK=k MORVEK_ALLOW_WRITE_CONFIG=1");
  EXPECT_EQ(home_file.status, 0) << home_file.err;
  EXPECT_TRUE(contains(home_file.out, "  config:    write-protected (" + def + ") \xe2\x80\x94 credential file\n"))
      << home_file.out;
}

}  // namespace
