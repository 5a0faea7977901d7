// The external-change reminder in a real run of the program against the
// scripted provider: files the agent writes with its own file tools, and the
// temporary siblings those tools write them through, are never reported as
// changed by someone else; a file a shell command changes is.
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

TEST(ExternalChanges, TheAgentsOwnWritesAndTheirTemporariesAreNotReported) {
  testkit::TempDir dir;
  const std::string home = dir.path() + "/home", project = dir.path() + "/project";
  testkit::run_shell("mkdir -p " + testkit::shell_quote(home + "/.config/morvek") + " " +
                     testkit::shell_quote(project));
  provfix::Provider prov(repltest::steps({
      call("c1", "write_file", R"({"file_path":"a.txt","content":"one\n"})"),
      call("c2", "write_file", R"({"file_path":"a.txt","content":"one\nmore\n"})"),
      call("c3", "read_file", R"({"file_path":"a.txt"})"),
      call("c4", "edit_file", R"({"file_path":"a.txt","old_string":"more","new_string":"less"})"),
      call("c5", "bash", R"({"command":"echo x > b.txt"})"),
      repltest::text_step("all done"),
  }));
  const std::string config = home + "/.config/morvek/config";
  testkit::write_file(config, "api_base = " + prov.base() + "\napi_key = k\nmodel = test-model\n");
  testkit::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  auto r = testkit::run_shell("cd " + testkit::shell_quote(project) + " && env HOME=" + testkit::shell_quote(home) +
                              " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config) +
                              " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir.file("resolv.conf")) +
                              " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) +
                              " --auto-approve 'change the files' < /dev/null");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testkit::read_file(project + "/a.txt"), "one\nless\n") << r.err;

  std::vector<std::string> bodies;
  for (auto &l : prov.requests())
    if (l.method == "POST") bodies.push_back(l.body);
  ASSERT_EQ(bodies.size(), 6u);
  // After each call of the file tools: nothing to report.
  for (size_t i = 1; i <= 4; i++) EXPECT_TRUE(reminders(bodies[i]).empty()) << "request " << i << "\n" << bodies[i];
  // After the shell command: its file, and only its file.
  auto last = reminders(bodies[5]);
  ASSERT_EQ(last.size(), 1u) << bodies[5];
  EXPECT_NE(last[0].find("b.txt"), std::string::npos) << last[0];
  EXPECT_EQ(last[0].find(".morvek_"), std::string::npos) << last[0];
  EXPECT_EQ(last[0].find("a.txt"), std::string::npos) << last[0];
}

}  // namespace
