// /model, /models, /provider and /api-base in the REPL under tmux, against
// the scripted provider: what they print, what they write to the
// configuration file (one key, or nothing for a session-only switch), and
// the probe of a section whose key variable is unset.
#include <gtest/gtest.h>

#include <string>

#include <stdlib.h>
#include <sys/stat.h>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "runtime/config/config.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

class Endpoint : public repltest::Repl {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("tmux");
    Repl::SetUp();
    prov_ = std::make_unique<provfix::Provider>(
        R"({"steps":[)" + text_step("ok") +
        R"(],"models":{"object":"list","data":[{"id":"alpha"},{"id":"beta-model"}]}})");
    // The active section last: a rewritten section moves to the file's end.
    testkit::write_file(config_, "provider = a\n\n[provider b]\napi_base = " + prov_->base() +
                                     "\napi_key_env = MORVEK_TEST_UNSET_KEY\nmodel = mb\nno_tls = true\n\n"
                                     "[provider a]\napi_base = " +
                                     prov_->base() + "\napi_key = k\nmodel = alpha\nno_tls = true\n");
    // A trusted project with a model and a hook, and a key in the
    // environment: none of these may reach the user's file.
    char real[4096];
    ASSERT_NE(realpath(project_.c_str(), real), nullptr);
    std::string text = testkit::read_file(config_);
    size_t at = text.find("[provider b]");
    text.insert(at, std::string("[trusted-projects]\nproject = ") + real + "\n\n");
    testkit::write_file(config_, text);
    ASSERT_EQ(morvek_config_project_trusted(config_.c_str(), project_.c_str()), 1);
    mkdir((project_ + "/.morvek").c_str(), 0755);
    testkit::write_file(project_ + "/.morvek/settings.json",
                        R"({"model":"project-model","hooks":{"pre_tool_use":"echo hooked"}})");
    start("", "MORVEK_TEST_UNSET_KEY= OPENAI_API_KEY=sk-env-LEAK");
    ASSERT_TRUE(ready()) << tmux_->screen();
    initial_ = testkit::read_file(config_);
  }
  void command(const std::string &line) {
    tmux_->type(line);
    tmux_->keys("Enter");
  }
  std::string file() const {
    std::string text = testkit::read_file(config_);
    for (const char *leak : {"LEAK", "project-model", "hook"}) EXPECT_EQ(text.find(leak), std::string::npos) << text;
    return text;
  }
  std::string initial_;
};

TEST_F(Endpoint, ModelIsSavedIntoTheActiveSectionOnly) {
  command("/model beta-model");
  ASSERT_TRUE(tmux_->wait_for("Model: beta-model  (saved to [provider a])")) << tmux_->screen();
  std::string expected = initial_;
  size_t at = expected.rfind("model = alpha\n");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 14, "model = beta-model\n");
  EXPECT_EQ(file(), expected);

  command("/model");
  ASSERT_TRUE(tmux_->wait_for("Select a model")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("(current)")) << tmux_->screen();
  tmux_->keys("Escape");
  // The picker erases itself; typing before that would join the Escape.
  for (int i = 0; i < 200 && tmux_->screen().find("(current)") != std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  command("/models");
  ASSERT_TRUE(tmux_->wait_for("Available models (2):")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("      ctx=")) << tmux_->screen();
  quit();
}

TEST_F(Endpoint, BareProviderIsSessionOnlyAndUsePersists) {
  command("/provider bb");
  ASSERT_TRUE(tmux_->wait_for("provider 'bb' not found. Did you mean 'b'?")) << tmux_->screen();
  command("/provider b");
  ASSERT_TRUE(tmux_->wait_for("provider \xe2\x86\x92 b (model=mb)  [session only")) << tmux_->screen();
  EXPECT_EQ(file(), initial_);
  command("/provider use b");
  ASSERT_TRUE(tmux_->wait_for("Active provider \xe2\x86\x92 b (model=mb) [persisted]")) << tmux_->screen();
  std::string text = file();
  EXPECT_NE(text.find("provider = b\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("provider = a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[provider a]\napi_base = " + prov_->base() + "\napi_key = k\n"), std::string::npos) << text;
  command("/provider list");
  ASSERT_TRUE(tmux_->wait_for("* b ")) << tmux_->screen();
  quit();
}

TEST_F(Endpoint, TestOfASectionWithoutItsKeySendsNoKey) {
  size_t before = prov_->requests().size();
  command("/provider test b");
  ASSERT_TRUE(tmux_->wait_for("  auth:      api_key_env=MORVEK_TEST_UNSET_KEY (NOT SET)")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("  /v1/models OK")) << tmux_->screen();
  auto reqs = prov_->requests();
  ASSERT_GT(reqs.size(), before);
  EXPECT_EQ(reqs.back().method, "GET");
  EXPECT_FALSE(reqs.back().has_header("Authorization"));
  command("/provider show");
  ASSERT_TRUE(tmux_->wait_for("api_key     = (set, 1 bytes)")) << tmux_->screen();
  command("/api-base");
  ASSERT_TRUE(tmux_->wait_for("API base URL: " + prov_->base())) << tmux_->screen();
  EXPECT_EQ(file(), initial_);
  quit();
}

}  // namespace
