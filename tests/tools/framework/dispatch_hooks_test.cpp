// The PreToolUse and PostToolUse protocol through the dispatcher, with
// /bin/sh hooks: denial with the hook's reason, replaced arguments (checked
// and decided again), malformed replies, a hook asking, a hook past its
// deadline or printing too much counting as a denial, and payloads a JSON
// peer accepts.
#include <signal.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/tools_env.h"

namespace {

// Runs shell hooks around registered tools and checks how their exit status and output steer a
// call. run() empties this string, builds a permissive configuration with the given scripts and
// dispatches; the handler then stores the arguments it got here. An empty value afterwards means
// the hook stopped the call, and any other value shows whether the original or the replaced
// arguments got through. The test of the second policy decision builds its own configuration,
// because it needs deny mode and a rule.
std::string g_seen;

int echo_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  morvek_json_writer_value(w, args);
  g_seen = morvek_json_writer_finish(w);
  out->text = "ran";
  return 0;
}

struct HookDispatch : ::testing::Test {
  ToolsEnv env;
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_tool_def_t read{}, write{};
  HookDispatch() {
    // Hooks such as "exit 1" never read their payload. Writing to a pipe whose reader has gone
    // raises SIGPIPE, which by default would end the whole test program.
    signal(SIGPIPE, SIG_IGN);
    read.name = "read_file";
    read.parameters = R"({"type":"object","properties":{"path":{"type":"string"}}})";
    read.handler = echo_handler;
    read.read_only = 1;
    read.group = "read";
    // The copy shares schema and handler, so name, read_only and group have to be set again to
    // make it a writing tool.
    write = read;
    write.name = "write_file";
    write.read_only = 0;
    write.group = "edit";
    morvek_tools_register(&read);
    morvek_tools_register(&write);
  }
  ~HookDispatch() override {
    morvek_tools_unregister("read_file");
    morvek_tools_unregister("write_file");
    morvek_arena_free(a);
  }
  // Runs read_file with a PreToolUse hook whose script prints `out` and exits `code`.
  int run(const std::string &script, morvek_tool_result_t *r, const char *tool = "read_file",
          const char *args = R"({"path":"a"})", const char *post = nullptr) {
    // Cleared on each run so a value left by an earlier case cannot pass for this one.
    g_seen.clear();
    morvek_harness_config_t cfg{};
    // Allow mode keeps the policy out of the way, so a refusal in these cases comes from the hook
    // or from the check of its arguments.
    cfg.permission_mode = MORVEK_PERM_ALLOW;
    cfg.hook_pre = script.c_str();
    cfg.hook_post = post;
    morvek_api_tool_call_t call{};
    call.id = "c";
    call.name = tool;
    call.arguments = args;
    return morvek_tools_dispatch(&call, a, &cfg, r);
  }
};

TEST_F(HookDispatch, Protocol) {
  morvek_tool_result_t r;
  struct hook_case {
    std::string script;
    int rc;
    const char *code;     // nullptr: the handler ran
    const char *detail;   // part of the output
    const char *seen;     // the arguments the handler got
  };
  // Exit 1 denies, with the reason taken from JSON on stdout or else from stderr. Exit 2 replaces
  // the arguments, given either as the whole object or under "args", and they must parse and fit
  // the schema: {"path":5} ends as ARGS_INVALID. Exit 0 follows a decision object if there is one,
  // while "not json" is ignored and the original {"path":"a"} runs. The last case prints 5000
  // spaces and is denied for the amount, although it exits with 0.
  const hook_case cases[] = {
      {"echo '{\"reason\":\"r\"}'; exit 1", MORVEK_TOOLS_DENY, "HOOK_DENIED", "hook_pre denied: r", nullptr},
      {"echo because >&2; exit 1", MORVEK_TOOLS_DENY, "HOOK_DENIED", "hook_pre denied: because", nullptr},
      {"exit 1", MORVEK_TOOLS_DENY, "HOOK_DENIED", "hook_pre denied: hook timed out or was killed", nullptr},
      {"echo '{\"decision\":\"deny\",\"reason\":\"no\"}'", MORVEK_TOOLS_DENY, "HOOK_DENIED", "hook_pre denied: no",
       nullptr},
      {"echo '{\"decision\":\"ask\"}'", MORVEK_TOOLS_ASK, "PERMISSION_ASK", "hook_pre requested ASK", nullptr},
      {"echo '{\"path\":\"b\"}'; exit 2", 0, nullptr, nullptr, R"({"path":"b"})"},
      {"echo '{\"args\":{\"path\":\"c\"},\"decision\":\"allow\"}'; exit 2", 0, nullptr, nullptr, R"({"path":"c"})"},
      {"echo '{\"decision\":\"allow\"}'; exit 2", MORVEK_TOOLS_EINVAL, "ARGS_INVALID",
       "hook_pre replacement args are missing", nullptr},
      {"echo '{\"path\":5}'; exit 2", MORVEK_TOOLS_EINVAL, "ARGS_INVALID", "$.path: expected string, got number",
       nullptr},
      {"echo 'not json'; exit 2", MORVEK_TOOLS_EINVAL, "ARGS_INVALID", "hook_pre replacement args are invalid JSON",
       nullptr},
      {"exit 2", MORVEK_TOOLS_EINVAL, "ARGS_INVALID", "hook_pre replacement args are invalid JSON", nullptr},
      {"echo 'not json'", 0, nullptr, nullptr, R"({"path":"a"})"},
      {"exit 0", 0, nullptr, nullptr, R"({"path":"a"})"},
      {"head -c 5000 /dev/zero | tr '\\0' ' '", MORVEK_TOOLS_DENY, "HOOK_DENIED",
       "hook_pre denied: [morvek-truncated: kind=hook-stdout]", nullptr},
  };
  for (const hook_case &c : cases) {
    int rc = run(c.script, &r);
    EXPECT_EQ(rc, c.rc) << c.script;
    // A code means the call was stopped, so its output must be valid JSON and the handler must not
    // have run. Without one, the handler's plain text comes back.
    if (c.code) {
      EXPECT_STREQ(r.error_code, c.code) << c.script;
      EXPECT_NE(std::string(r.output).find(c.detail), std::string::npos) << c.script << ": " << r.output;
      EXPECT_TRUE(morvek_json_valid(r.output, strlen(r.output))) << r.output;
      EXPECT_EQ(g_seen, "") << c.script;
    } else {
      EXPECT_EQ(g_seen, c.seen) << c.script;
      EXPECT_STREQ(r.output, "ran");
    }
  }
}

TEST_F(HookDispatch, ReplacedArgumentsAreDecidedAgain) {
  morvek_tool_result_t r;
  // In deny mode only this rule lets write_file run; the hook moves the call
  // elsewhere, which must then be refused.
  morvek_permission_rule_t rule{};
  snprintf(rule.name, sizeof rule.name, "write_file");
  // The rule names an absolute path while the call says just "ok", so the argument is resolved
  // against the project before matching. The hook's "other" resolves to a path the rule does not
  // cover.
  snprintf(rule.pattern, sizeof rule.pattern, "%s/ok", env.project().c_str());
  rule.action = MORVEK_PERM_ACTION_ALLOW;
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_DENY;
  cfg.rules = &rule;
  cfg.rule_count = 1;
  std::string hook = "echo '{\"path\":\"other\"}'; exit 2";
  cfg.hook_pre = hook.c_str();
  morvek_api_tool_call_t call{};
  call.name = "write_file";
  call.arguments = R"({"path":"ok"})";
  EXPECT_EQ(morvek_tools_dispatch(&call, a, &cfg, &r), MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "PERMISSION_DENIED");
  // This hint tells the second decision from the first: the original arguments were allowed, and
  // the replacement was refused.
  EXPECT_STREQ(r.hint, "hook_pre replacement args still blocked by policy.");
}

TEST_F(HookDispatch, DeadlineCountsAsDenial) {
  morvek_tool_result_t r;
  // The hook is stopped at its 5000 ms limit, so this test takes about five seconds; sleeping 30
  // keeps it well past the deadline.
  EXPECT_EQ(run("sleep 30", &r), MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "HOOK_DENIED");
  EXPECT_NE(std::string(r.output).find("hook_pre denied: hook timed out after 5000 ms"), std::string::npos) << r.output;
  EXPECT_EQ(g_seen, "");
}

TEST_F(HookDispatch, PayloadsOnStdin) {
  MORVEK_NEED_PEER("jq");
  testkit::TempDir d;
  std::string pre = d.file("pre"), post = d.file("post");
  morvek_tool_result_t r;
  std::string post_cmd = "cat > " + testkit::shell_quote(post);
  // The hook's cat sends its payload to a file and prints nothing, so with exit 0 the call goes
  // on. The quote in the path checks the escaping in the payload.
  EXPECT_EQ(run("cat > " + testkit::shell_quote(pre), &r, "Read", R"({"path":"a\"b"})", post_cmd.c_str()), 0);
  // The payload carries the name the caller used, "Read", and not the registered read_file. Before
  // the call there is no outcome yet, so is_error must be absent, not false. With -e, jq turns a
  // false result into a failing exit status.
  EXPECT_EQ(testkit::run_shell("jq -e '.tool == \"Read\" and .args.path == \"a\\\"b\" and (has(\"is_error\") | not)' " +
                               testkit::shell_quote(pre))
                .status,
            0)
      << testkit::read_file(pre);
  // After the call the same fields are there, plus is_error, which is false because the handler
  // returned 0.
  EXPECT_EQ(testkit::run_shell("jq -e '.tool == \"Read\" and .args.path == \"a\\\"b\" and .is_error == false' " +
                               testkit::shell_quote(post))
                .status,
            0)
      << testkit::read_file(post);
}

}  // namespace
