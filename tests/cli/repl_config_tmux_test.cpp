// /config in the REPL under tmux: refusals that change nothing, the notes of
// the apply groups, and saves that write only the keys set, never the
// environment's key, the trusted project's model and hooks, or the
// provider's values.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::text_step;

namespace {

// Drives /config and /provider use in a live REPL and compares the configuration file before and
// after. SetUp builds that file with the program's own command line, then adds a trusted project
// with its own model and hook, and starts the REPL with a key in the environment. Each test takes
// a snapshot through file(), sends lines with command() and waits for the answer on screen before
// it reads the file again, because typing returns before the program has acted.
class ReplConfig : public repltest::Repl {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("tmux");
    Repl::SetUp();
    prov_ = std::make_unique<provfix::Provider>(R"({"steps":[)" + text_step("ok") + "]}");
    // A file the program saved itself: the active provider, a second one.
    run_cli("provider add --name p --api-base " + prov_->base() + " --no-tls --api-key k --model alpha");
    run_cli("provider add --name other --api-base " + prov_->base() + " --no-tls --api-key k2 --model beta");
    run_cli("provider use p");
    char real[4096];
    ASSERT_NE(realpath(project_.c_str(), real), nullptr);
    mkdir((project_ + "/.morvek").c_str(), 0755);
    testkit::write_file(project_ + "/.morvek/settings.json",
                        R"({"model":"project-model","hooks":{"pre_tool_use":"echo hooked"}})");
    std::string text = testkit::read_file(config_);
    // The section header keeps the project line out of whatever section ends the file. This has to
    // follow the provider commands and precede start(), so that the REPL reads the finished file.
    testkit::write_file(config_, text + "\n[trusted-projects]\nproject = " + std::string(real) + "\n");
    start("", "OPENAI_API_KEY=sk-env-LEAK");
    ASSERT_TRUE(ready()) << tmux_->screen();
  }
  void run_cli(const std::string &args) {
    auto r = testkit::run_shell("cd " + testkit::shell_quote(project_) + " && env HOME=" + testkit::shell_quote(home_) +
                                " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config_) + " " +
                                testkit::shell_quote(testkit::morvek_bin()) + " " + args + " </dev/null");
    ASSERT_EQ(r.status, 0) << args << r.err;
  }
  void command(const std::string &line) {
    tmux_->type(line);
    tmux_->keys("Enter");
  }
  std::string file() const {
    std::string text = testkit::read_file(config_);
    // These markers occur in the environment key and in the project's settings; "hook" matches
    // both the "hooks" name and the "echo hooked" value.
    for (const char *leak : {"LEAK", "project-model", "hook"}) EXPECT_EQ(text.find(leak), std::string::npos) << text;
    return text;
  }
};

TEST_F(ReplConfig, RefusalsChangeNothing) {
  const std::string before = file();
  struct Case {
    const char *line, *answer;
  } cases[] = {
      {"/config set api_key sk-typed", "Refusing to set api_key in REPL (would leak to scrollback)."},
      {"/config set no_such_key 1", "Unknown key: no_such_key"},
      {"/config set timeout_ms abc", "Invalid value for timeout_ms: abc"},
      {"/config set timeout_ms", "Usage: /config set <key> <value>"},
      {"/config set provider other", "Use /provider other   (sets active provider"},
      {"/config unset provider", "Use:  morvek config unset provider"},
      {"/config frob", "Usage: /config [list|keys|get <key>|set <key> <value>|unset <key>]"},
  };
  // No answer is contained in its own typed line, so the echo of the input cannot satisfy the
  // wait.
  for (const Case &c : cases) {
    command(c.line);
    EXPECT_TRUE(tmux_->wait_for(c.answer)) << c.line << "\n" << tmux_->screen();
  }
  command("/config get api_key");
  ASSERT_TRUE(tmux_->wait_for("***")) << tmux_->screen();
  EXPECT_EQ(file(), before);
  quit();
}

TEST_F(ReplConfig, SavesWriteOnlyTheKeysSet) {
  const std::string before = file();
  command("/config set timeout_ms 5");
  ASSERT_TRUE(tmux_->wait_for("saved: timeout_ms = 5")) << tmux_->screen();
  command("/config set instructions be brief");
  ASSERT_TRUE(tmux_->wait_for("saved: instructions = be brief   (takes effect on next morvek start")) << tmux_->screen();
  // No swap below covers instructions, so this unset must bring the file back to its earlier bytes
  // for that key.
  command("/config unset instructions");
  ASSERT_TRUE(tmux_->wait_for("reset: instructions = ")) << tmux_->screen();
  command("/provider use other");
  ASSERT_TRUE(tmux_->wait_for("[persisted]")) << tmux_->screen();
  std::string after = file();
  // Only timeout_ms, provider and the block's shadow line differ.
  std::string expected = before;
  auto swap = [&](const std::string &from, const std::string &to) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from << "\n" << expected;
    // Only the first match is replaced. The newline in "provider = p\n" ties the match to the
    // whole value; those 13 characters become 17 for "other", and everything around them must stay
    // identical.
    expected.replace(at, from.size(), to);
  };
  swap("timeout_ms = 3600000\n", "timeout_ms = 5\n");
  swap("provider = p\n", "provider = other\n");
  swap("# Shadowed by [provider p]", "# Shadowed by [provider other]");
  EXPECT_EQ(after, expected);
  quit();
}

}  // namespace
