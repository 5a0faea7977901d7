// One-shot runs of the program against the scripted provider where a first
// day goes wrong: the external-change reminder (files the agent writes with
// its own file tools, and the temporary siblings those tools write them
// through, are never reported as changed by someone else; a file a shell
// command changes is), and 200 replies that are no reply, which fail the run
// with their own text instead of passing for success or a server error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

namespace {

std::string call(const std::string &id, const std::string &name, const std::string &args) {
  return R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + provfix::quote(args) +
         R"(}}]},"finish_reason":"tool_calls"}]}]})";
}

// The reminder texts of one request body.
std::vector<std::string> reminders(const std::string &body) {
  std::vector<std::string> out;
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(body.data(), body.size(), a.get(), &v) != 0) return out;
  const morvek_json_value_t *ms = morvek_json_object_get(v, "messages");
  for (size_t i = 0; ms && ms->type == MORVEK_JSON_ARRAY && i < ms->array.count; i++) {
    std::string c = morvek_json_as_string(morvek_json_object_get(&ms->array.items[i], "content"), "");
    if (c.find("external file change") != std::string::npos) out.push_back(c);
  }
  return out;
}

// A project and a home folder with the configuration where a user keeps it
// (outside the project, which would otherwise be its configuration area).
class OneshotFaults : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    project_ = dir_.path() + "/project";
    config_ = home_ + "/.config/morvek/config";
    testkit::run_shell("mkdir -p " + testkit::shell_quote(home_ + "/.config/morvek") + " " +
                       testkit::shell_quote(project_));
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  void provider(const std::string &script) {
    prov_ = std::make_unique<provfix::Provider>(script);
    testkit::write_file(config_, "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n");
  }
  testkit::RunResult run(const std::string &args) {
    return testkit::run_shell("cd " + testkit::shell_quote(project_) + " && env HOME=" + testkit::shell_quote(home_) +
                              " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config_) +
                              " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                              " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " " +
                              args + " < /dev/null");
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (auto &l : prov_->requests())
      if (l.method == "POST") out.push_back(l.body);
    return out;
  }
  testkit::TempDir dir_;
  std::string home_, project_, config_;
  std::unique_ptr<provfix::Provider> prov_;
};

TEST_F(OneshotFaults, TheAgentsOwnWritesAndTheirTemporariesAreNotReported) {
  provider(repltest::steps({
      call("c1", "write_file", R"({"file_path":"a.txt","content":"one\n"})"),
      call("c2", "write_file", R"({"file_path":"a.txt","content":"one\nmore\n"})"),
      call("c3", "read_file", R"({"file_path":"a.txt"})"),
      call("c4", "edit_file", R"({"file_path":"a.txt","old_string":"more","new_string":"less"})"),
      call("c5", "bash", R"({"command":"echo x > b.txt"})"),
      repltest::text_step("all done"),
  }));
  auto r = run("--auto-approve 'change the files'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(project_ + "/a.txt"), "one\nless\n") << r.err;

  auto sent = bodies();
  ASSERT_EQ(sent.size(), 6u);
  // After each call of the file tools: nothing to report.
  for (size_t i = 1; i <= 4; i++) EXPECT_TRUE(reminders(sent[i]).empty()) << "request " << i << "\n" << sent[i];
  // After the shell command: its file, and only its file.
  auto last = reminders(sent[5]);
  ASSERT_EQ(last.size(), 1u) << sent[5];
  EXPECT_NE(last[0].find("b.txt"), std::string::npos) << last[0];
  EXPECT_EQ(last[0].find(".morvek_"), std::string::npos) << last[0];
  EXPECT_EQ(last[0].find("a.txt"), std::string::npos) << last[0];
}

// A reply that cannot be parsed ends the run with exit 1 and its own text
// (after its retries), as does an error event; neither is a 5xx nor success.
TEST_F(OneshotFaults, RepliesThatAreNoReplyFailTheRun) {
  struct Case {
    const char *name;
    std::string step;
    const char *text;
    size_t posts;
  };
  const Case cases[] = {
      {"body that is not an event stream", R"({"raw":"<html><body>502 Bad Gateway</body></html>\n"})",
       "Error -1211: API response parsing failed", 4},
      {"error event naming a bad key",
       R"({"done":false,"sse":[{"error":{"message":"Incorrect API key provided","code":"invalid_api_key"}}]})",
       "Error -1212: Authentication failed", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    provider(repltest::steps({c.step}));
    auto r = run("'hello'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("5xx"), std::string::npos) << r.err;
    EXPECT_EQ(bodies().size(), c.posts) << r.err;
  }
}

}  // namespace
