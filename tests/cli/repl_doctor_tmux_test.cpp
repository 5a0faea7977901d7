// /doctor api in the REPL under tmux against the scripted provider: every
// probe runs whatever the others returned, a provider without tools skips
// only the tool probe, and a probe never sends a switch the resolved
// capabilities reject.
#include <gtest/gtest.h>

#include <string>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::text_step;

namespace {

class ApiDoctor : public repltest::Repl {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("tmux");
    Repl::SetUp();
  }
  // A provider answering the probes in their order (plain, streamed, with
  // the tool) with "ok"; `extra` joins the script.
  void serve(const std::string &extra = "") {
    const std::string plain =
        R"({"json":{"choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]}})";
    prov_ = std::make_unique<provfix::Provider>(R"({"steps":[)" + plain + "," + text_step("ok") + "," + plain + "]" +
                                                extra + "}");
  }
  void section(const std::string &lines, const std::string &model = "alpha") {
    // An empty model: the top level's too, else the default fills it in.
    testkit::write_file(config_, std::string(model.empty() ? "model =\n" : "") + "provider = p\n\n[provider p]\napi_base = " + prov_->base() +
                                     "\napi_key = k\nno_tls = true\n" + (model.empty() ? "" : "model = " + model + "\n") +
                                     lines);
  }
  void doctor(const std::string &args = "/doctor api") {
    start("");
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type(args);
    tmux_->keys("Enter");
  }
};

TEST_F(ApiDoctor, ToolsOffSkipsOnlyTheToolProbe) {
  serve();
  section("supports_tools = false\n");
  doctor();
  ASSERT_TRUE(tmux_->wait_for("skip tool schema: provider capability says tools=off")) << tmux_->screen();
  std::string s = tmux_->screen();
  EXPECT_NE(s.find("ok   /v1/models"), std::string::npos) << s;
  EXPECT_NE(s.find("     models returned: 1"), std::string::npos) << s;
  EXPECT_NE(s.find("ok   chat completions"), std::string::npos) << s;
  EXPECT_NE(s.find("ok   streaming chat"), std::string::npos) << s;
  EXPECT_NE(s.find("tools=off"), std::string::npos) << s;
  quit();
}

TEST_F(ApiDoctor, FailedModelListLetsTheOtherProbesRun) {
  serve(R"(,"routes":{"/v1/models":[{"status":404,"json":{"error":{"message":"no list"}}}]})");
  section("supports_tool_choice = false\n");
  doctor();
  ASSERT_TRUE(tmux_->wait_for("tool schema")) << tmux_->screen();
  std::string s = tmux_->screen();
  EXPECT_NE(s.find("fail /v1/models"), std::string::npos) << s;
  EXPECT_NE(s.find("ok   chat completions"), std::string::npos) << s;
  EXPECT_NE(s.find("ok   streaming chat"), std::string::npos) << s;
  ASSERT_TRUE(tmux_->wait_for("ok   tool schema")) << tmux_->screen();
  bool tool_probe = false;
  for (auto &r : prov_->requests()) {
    if (r.body.find("diagnose_readonly") == std::string::npos) continue;
    tool_probe = true;
    EXPECT_EQ(r.body.find("tool_choice"), std::string::npos) << r.body;
  }
  EXPECT_TRUE(tool_probe);
  quit();
}

TEST_F(ApiDoctor, UsageAndAnIncompleteConfiguration) {
  serve();
  section("", "");
  doctor("/doctor API");
  ASSERT_TRUE(tmux_->wait_for("usage: /doctor api")) << tmux_->screen();
  tmux_->type("/doctor");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("streaming chat")) << tmux_->screen();
  std::string s = tmux_->screen();
  size_t incomplete = s.find("API config is incomplete. Run /setup or set /api-base and /model.");
  size_t heading = s.find("Doctor API: ");
  ASSERT_NE(incomplete, std::string::npos) << s;
  ASSERT_NE(heading, std::string::npos) << s;
  EXPECT_LT(incomplete, heading);
  quit();
}

}  // namespace
