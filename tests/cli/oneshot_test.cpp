// One-shot runs of the program against the scripted provider: the JSON line
// and its members, a provider refusal, a large piped prompt arriving whole,
// empty input sending nothing, and text output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

class Oneshot : public testing::Test {
 protected:
  void provider(const std::string &script) {
    prov_ = std::make_unique<provfix::Provider>(script);
    testkit::write_file(dir_.file("config"), "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n");
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  testkit::RunResult run(const std::string &args, const std::string &input, bool from_file = false) {
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && env HOME=" + testkit::shell_quote(dir_.path()) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " " + args;
    if (from_file) {
      testkit::write_file(dir_.file("stdin"), input);
      return testkit::run_shell(cmd + " < " + testkit::shell_quote(dir_.file("stdin")));
    }
    return testkit::run_shell(cmd, input);
  }
  std::vector<provfix::Logged> chats() {
    std::vector<provfix::Logged> out;
    for (auto &r : prov_->requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  static std::string member(const std::string &line, const char *key) {
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *v = nullptr;
    if (morvek_json_parse(line.data(), line.size(), a.get(), &v) != 0) return "(invalid)";
    const morvek_json_value_t *m = morvek_json_object_get(v, key);
    if (!m) return "(absent)";
    if (m->type == MORVEK_JSON_INT) return std::to_string(m->integer);
    if (m->type == MORVEK_JSON_BOOL) return m->boolean ? "true" : "false";
    return morvek_json_as_string(m, "(other)");
  }
  testkit::TempDir dir_;
  std::unique_ptr<provfix::Provider> prov_;
};

TEST_F(Oneshot, JsonLineOfASuccessfulTurn) {
  provider(steps({text_step("Hello from the script")}));
  auto r = run("--output json", "hi\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // exactly one line
  EXPECT_EQ(member(r.out, "content"), "Hello from the script");
  EXPECT_EQ(member(r.out, "rc"), "0");
  EXPECT_EQ(member(r.out, "error"), "(absent)");
  if (testkit::have_tool("python3")) {
    testkit::write_file(dir_.file("line.json"), r.out);
    auto j = testkit::run_shell("python3 -m json.tool " + testkit::shell_quote(dir_.file("line.json")) + " >/dev/null");
    EXPECT_EQ(j.status, 0);
  }
}

TEST_F(Oneshot, ProviderRefusalGivesCodeAndText) {
  provider(R"({"steps":[{"status":401,"json":{"error":{"message":"bad key"}}}]})");
  auto r = run("--output json", "hi\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(member(r.out, "rc"), "-1212");
  EXPECT_EQ(member(r.out, "error"), "Authentication failed (check API key — morvek setup)");
  EXPECT_EQ(member(r.out, "content"), "");
  EXPECT_NE(r.err.find("Error -1212: Authentication failed"), std::string::npos);

  // Text mode shows the error once and exits 1 too.
  r = run("", "hi\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error -1212"), std::string::npos);
  EXPECT_EQ(r.err.find("Error -1212"), r.err.rfind("Error -1212"));
}

TEST_F(Oneshot, LargePipedPromptArrivesWhole) {
  provider(steps({text_step("ok")}));
  std::string prompt;
  while (prompt.size() < 200 * 1024) prompt += "line " + std::to_string(prompt.size()) + " of a long prompt\n";
  auto r = run("--output json", prompt);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 1u);
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *body = nullptr;
  ASSERT_EQ(morvek_json_parse(reqs[0].body.data(), reqs[0].body.size(), a.get(), &body), 0);
  const morvek_json_value_t *msgs = morvek_json_object_get(body, "messages");
  ASSERT_TRUE(msgs && msgs->type == MORVEK_JSON_ARRAY && msgs->array.count > 0);
  const morvek_json_value_t *last = &msgs->array.items[msgs->array.count - 1];
  EXPECT_EQ(std::string(morvek_json_as_string(morvek_json_object_get(last, "content"), "")), prompt);
}

TEST_F(Oneshot, EmptyInputSendsNothing) {
  provider(steps({text_step("never")}));
  auto r = run("--output json", "", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(chats().empty());
}

TEST_F(Oneshot, PromptWordsAndTextOutput) {
  provider(steps({text_step("plain answer")}));
  auto r = run("-p 'what now'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("plain answer"), std::string::npos);
  r = run("chat 'fix it'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("what now"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("fix it"), std::string::npos);
  // One-shot mode saves nothing.
  EXPECT_FALSE(testkit::run_shell("ls " + testkit::shell_quote(dir_.path() + "/.local/share/morvek/sessions") +
                                  "/*.jsonl 2>/dev/null")
                   .status == 0);
}

TEST_F(Oneshot, AnswerWithoutTextHasEmptyContent) {
  provider(R"({"steps":[{"sse":[{"choices":[{"delta":{},"finish_reason":"stop"}]}]}]})");
  auto r = run("--output json", "hi\n");
  EXPECT_EQ(member(r.out, "content"), "") << r.out;
}

}  // namespace

namespace {

// Start-up clean-up: spilled results of another live session are young and
// stay; only those past seven days go, on a fresh start as on a resume.
TEST_F(Oneshot, CleanUpKeepsYoungSpillsOfOtherSessions) {
  provider(steps({text_step("ok")}));
  std::string spills = dir_.path() + "/.local/share/morvek/tool_results";
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(spills)).status, 0);
  const std::string young = spills + "/00000000000000aa", old = spills + "/00000000000000bb";
  testkit::write_file(young, "live result of another session");
  testkit::write_file(old, "stale");
  ASSERT_EQ(testkit::run_shell("touch -d '8 days ago' " + testkit::shell_quote(old)).status, 0);
  for (const char *args : {"--output json", "--output json --session 0123456789abcdef"}) {
    testkit::write_file(old, "stale");
    testkit::run_shell("touch -d '8 days ago' " + testkit::shell_quote(old));
    auto r = run(args, "", true);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(access(young.c_str(), F_OK), 0) << args;
    EXPECT_NE(access(old.c_str(), F_OK), 0) << args;
  }
}

}  // namespace
