// remote-exec as another process uses it: one request on stdin, one JSON
// line on stdout, the exact size limit, the refusals with exit 2, and the
// user's permission mode, rules and PreToolUse hook applied to the call.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "support/testkit.h"

namespace {

// Each test gets its own directory, which serves as working directory, as HOME and as the place of
// the configuration, so no settings of the user running the tests leak in through those paths.
class RemoteExec : public testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(dir_.file("x.txt"), "hello remote\n");
    config("");
  }
  // Rewrites the whole file, so the settings of an earlier call are gone and only the two base
  // lines plus the new ones hold for the next run.
  void config(const std::string &extra) {
    testkit::write_file(dir_.file("config"), "api_base = http://127.0.0.1:9/v1\napi_key = k\n" + extra);
  }
  testkit::RunResult run(const std::string &input, const std::string &args = "", const std::string &env = "") {
    // MORVEK_YES is removed before the caller's assignments are applied. An inherited value
    // therefore cannot approve calls, while a test can still pass MORVEK_YES=1 itself. The cd lets
    // requests name x.txt by a relative path.
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && env -u MORVEK_YES " + env + " HOME=" +
                      testkit::shell_quote(dir_.path()) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) + " " +
                      testkit::shell_quote(testkit::morvek_bin()) + " " + args + " remote-exec";
    return testkit::run_shell(cmd, input);
  }
  // The one result line, parsed: its "error" member and "error_code".
  static bool parse(const std::string &out, bool *error, std::string *code, std::string *content) {
    // The first line break must also be the last byte: "a\nb\n" fails, since the first one is at 1
    // and not at 3.
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) return false;
    // The parsed values live in this arena, which ends with the function, so the results are
    // handed out as copies in the caller's strings.
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *v = nullptr;
    if (morvek_json_parse(out.data(), out.size() - 1, a.get(), &v) != 0) return false;
    *error = morvek_json_as_bool(morvek_json_object_get(v, "error"), false);
    *code = morvek_json_as_string(morvek_json_object_get(v, "error_code"), "");
    *content = morvek_json_as_string(morvek_json_object_get(v, "content"), "");
    return true;
  }
  testkit::TempDir dir_;
};

TEST_F(RemoteExec, ReadFileGivesOneJsonLine) {
  auto r = run(R"({"name":"read_file","arguments":{"file_path":"x.txt"},"id":"c1"})");
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching backwards from position 0 is a prefix test. It also fixes the order of the first two
  // members, which the parsed check below would not notice.
  EXPECT_EQ(r.out.rfind("{\"error\":false,\"content\":", 0), 0u) << r.out;
  bool error = true;
  std::string code, content;
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out;
  EXPECT_FALSE(error);
  EXPECT_NE(content.find("hello remote"), std::string::npos);
}

// A tool that fails still means a request that was served: the exit status stays 0 and the failure
// is told in the JSON line. Only an unusable request ends with 2.
TEST_F(RemoteExec, ToolFailuresAreInTheLine) {
  auto r = run(R"({"name":"no_such_tool"})");
  ASSERT_EQ(r.status, 0) << r.err;
  bool error = false;
  std::string code, content;
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out;
  EXPECT_TRUE(error);
  EXPECT_EQ(code, "TOOL_NOT_FOUND");
  // Repeated members: the last one counts.
  r = run(R"({"name":"no_such_tool","name":"read_file","arguments":{"file_path":"x.txt"}})");
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out;
  EXPECT_FALSE(error) << r.out;
}

// Valid JSON of the wrong shape, such as an array or a numeric name, gets the same message as a
// missing name; only text that does not parse gets the JSON message. Standard output must stay
// empty, so that a caller never takes a refusal for a result.
TEST_F(RemoteExec, BadRequestsExitTwo) {
  struct Case {
    std::string input;
    const char *message;
  };
  const Case cases[] = {
      {"", "morvek remote-exec: empty request\n"},
      {"[]", "morvek remote-exec: missing 'name' field in request\n"},
      {"{}", "morvek remote-exec: missing 'name' field in request\n"},
      {R"({"arguments":{}})", "morvek remote-exec: missing 'name' field in request\n"},
      {R"({"name":3})", "morvek remote-exec: missing 'name' field in request\n"},
      {"{\"name\":", "morvek remote-exec: invalid JSON in request\n"},
  };
  for (const Case &c : cases) {
    auto r = run(c.input);
    EXPECT_EQ(r.status, 2) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(r.err, c.message) << c.input;
  }
}

TEST_F(RemoteExec, SizeLimitHoldsToTheByte) {
  std::string head = R"({"name":"read_file","arguments":{"file_path":"x.txt"}})";
  // Blanks after the object keep the JSON valid, so the two runs differ in size alone: 1048574
  // bytes are served, and one more byte is refused.
  std::string exact = head + std::string(1048574 - head.size(), ' ');
  ASSERT_EQ(exact.size(), 1048574u);
  auto r = run(exact);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"error\":false,", 0), 0u);
  r = run(exact + " ");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek remote-exec: request too large (>1048575 bytes)\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(RemoteExec, PermissionRulesModesAndHooksApply) {
  // The echoed word serves as evidence: it is in the content only if the command really ran.
  const std::string bash = R"({"name":"bash","arguments":{"command":"echo ran-it"}})";
  const std::string read = R"({"name":"read_file","arguments":{"file_path":"x.txt"}})";
  bool error = false;
  std::string code, content;

  // Ask mode: nobody can approve, so a call that needs approval is refused.
  auto r = run(bash);
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_TRUE(error);
  EXPECT_EQ(code, "PERMISSION_ASK") << r.out;
  EXPECT_EQ(content.find("ran-it"), std::string::npos);
  // ... unless the user turned automatic approval on.
  r = run(bash, "--auto-approve");
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_FALSE(error) << r.out;
  EXPECT_NE(content.find("ran-it"), std::string::npos);
  r = run(bash, "", "MORVEK_YES=1");
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_FALSE(error) << r.out;

  // A deny rule of the configuration holds, in allow mode too.
  config("permission_mode = allow\npermission.read_file.* = deny\n");
  r = run(read);
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_TRUE(error);
  EXPECT_EQ(code, "PERMISSION_DENIED") << r.out;

  // Deny mode refuses without asking.
  config("permission_mode = deny\n");
  // With this mode the test checks just the error flag and the absent output, not a particular
  // code.
  r = run(bash);
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_TRUE(error);
  EXPECT_EQ(content.find("ran-it"), std::string::npos);

  // The PreToolUse hook guards the call.
  config("permission_mode = allow\nhook_pre_tool_use = exit 1\n");
  // The mode would allow this read, so the refusal can only come from the hook's exit status 1,
  // and its code differs from that of a permission rule.
  r = run(read);
  ASSERT_TRUE(parse(r.out, &error, &code, &content)) << r.out << r.err;
  EXPECT_TRUE(error);
  EXPECT_EQ(code, "HOOK_DENIED") << r.out;
}

TEST_F(RemoteExec, TruncatedResultStaysValidJson) {
  // The command prints 22,888,896 bytes (two million of the lines take 8 bytes each), far more
  // than a result line can be expected to carry whole.
  auto r = run(R"({"name":"bash","arguments":{"command":"seq 1 3000000"}})", "--auto-approve");
  ASSERT_EQ(r.status, 0) << r.err;
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(r.out.data(), r.out.size() - 1, a.get(), &v), 0) << r.out.substr(r.out.size() - 300);
  EXPECT_TRUE(morvek_json_as_bool(morvek_json_object_get(v, "truncated"), false));
  EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(v, "truncated_kind"), ""), "output");
  std::string content = morvek_json_as_string(morvek_json_object_get(v, "content"), "");
  // The marker is part of the content string itself and must be its very end. The size check comes
  // first because the subtraction below would wrap around for a shorter content.
  const std::string tail = "\n[morvek-truncated: kind=output captured=0 total=unknown hint=\"remote-exec\"]";
  ASSERT_GT(content.size(), tail.size());
  EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
}

}  // namespace
