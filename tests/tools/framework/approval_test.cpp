// The approval prompt in its line form (MORVEK_NO_PICKER=1, answers on
// stdin): once, session and persistent answers (rules that match the
// argument literally), must-ask prompts without Session or Always, the
// default key shown and taken by Enter, editing the arguments through
// VISUAL with the edit checked and decided again; and refusal without a
// terminal when the picker is wanted.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/tools_env.h"

namespace {

// Runs tool calls through the dispatcher with scripted answers and checks what was asked, what was
// decided and what reached the handler. A test calls answers() to put a file on descriptor 0, then
// call(), which dispatches with stderr captured and returns the status together with the prompt
// text. The handler stores its arguments here, and call() empties the string first, so an empty
// value afterwards means the handler did not run. Notices from the dispatcher arrive through the
// ui callback and pile up in the fixture's list for the whole test.
std::string g_seen;

// Writing the parsed arguments back out as JSON shows what was finally approved, which after an
// edit differs from what the caller sent.
int echo_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  morvek_json_writer_value(w, args);
  g_seen = morvek_json_writer_finish(w);
  out->text = "ran";
  return 0;
}

// Owns the arena, the session rules and the two tool definitions that cfg and the registry are
// given by pointer. saved_stdin is duplicated when the fixture is built, before a test can replace
// descriptor 0.
struct Approval : ::testing::Test {
  ToolsEnv env;
  testkit::TempDir dir;
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_tool_def_t bash{}, write{};
  morvek_session_rules_t *session = new morvek_session_rules_t{};
  morvek_harness_config_t cfg{};
  morvek_tools_ui_t ui{};
  std::vector<std::string> notices;
  int saved_stdin = dup(0);

  Approval() {
    bash.name = "bash";
    bash.parameters = R"({"type":"object","properties":{"command":{"type":"string"}}})";
    bash.handler = echo_handler;
    bash.group = "bash";
    write.name = "write_file";
    write.parameters = R"({"type":"object","properties":{"path":{"type":"string"}}})";
    write.handler = echo_handler;
    write.group = "edit";
    // Only write_file gets a path precheck; bash is decided without one.
    write.precheck = morvek_policy_precheck_write;
    morvek_tools_register(&bash);
    morvek_tools_register(&write);
    env.set("MORVEK_NO_PICKER", "1");
    // The must-ask test writes below the home directory, outside the project, and has to get as
    // far as the prompt.
    env.set("MORVEK_WRITE_ALLOW_OUTSIDE", "1");
    cfg.permission_mode = MORVEK_PERM_ASK;
    cfg.interactive = 1;
    cfg.session_rules = session;
    // The text comes with a length, so exactly n bytes are copied. The lambda captures nothing, as
    // a plain function pointer requires, and finds the list through self.
    ui.tool_output = [](const char *t, size_t n, int, void *self) {
      static_cast<std::vector<std::string> *>(self)->emplace_back(t, n);
    };
    ui.self = &notices;
    cfg.ui = &ui;
  }
  // The tools are unregistered while their definitions still exist, and descriptor 0 goes back to
  // the saved one so the next test starts with the real stdin.
  ~Approval() override {
    morvek_tools_unregister("bash");
    morvek_tools_unregister("write_file");
    dup2(saved_stdin, 0);
    close(saved_stdin);
    morvek_arena_free(a);
    delete session;
    morvek_tools_scratch_remove();
  }
  // Must run before the call it is meant for. The file is opened afresh, so reading starts at its
  // first byte; dup2 leaves descriptor 0 as a second handle, and the first can be closed. An empty
  // text gives end of input at once.
  void answers(const std::string &text) {
    std::string f = dir.file("answers");
    testkit::write_file(f, text);
    int fd = open(f.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  struct outcome {
    int rc;
    std::string prompt;
  };
  outcome call(const char *name, const std::string &args, morvek_tool_result_t *r) {
    g_seen.clear();
    morvek_api_tool_call_t c{};
    c.name = name;
    c.arguments = args.c_str();
    // Capture starts right before the dispatch, so the returned prompt holds the output of this
    // call alone.
    testing::internal::CaptureStderr();
    int rc = morvek_tools_dispatch(&c, a, &cfg, r);
    return {rc, testing::internal::GetCapturedStderr()};
  }
};

TEST_F(Approval, OnceSessionAndLiteralRules) {
  morvek_tool_result_t r;
  answers("y\n");
  outcome o = call("bash", R"({"command":"ls *"})", &r);
  EXPECT_EQ(o.rc, 0);
  EXPECT_NE(o.prompt.find("Approve tool "), std::string::npos);
  EXPECT_NE(o.prompt.find("[s]"), std::string::npos);
  EXPECT_NE(o.prompt.find("(n) > "), std::string::npos);  // the real default
  // A plain yes covers one call and leaves no rule behind.
  EXPECT_EQ(morvek_policy_session_count(session), 0u);

  answers("s\n");
  o = call("bash", R"({"command":"ls *"})", &r);
  EXPECT_EQ(o.rc, 0);
  ASSERT_EQ(morvek_policy_session_count(session), 1u);
  // The star from the command is stored as \* so that it stands for itself. As a wildcard, "ls *"
  // would also let through the "ls ; rm -rf ~" tried below.
  EXPECT_STREQ(session->rules[0].pattern, "ls \\*");
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), "\xE2\x9C\x93 session rule added: bash ls \\*");
  // The same call now runs without a prompt; a different command asks again
  // and end of input takes the default, no.
  answers("");
  o = call("bash", R"({"command":"ls *"})", &r);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(o.prompt, "");
  o = call("bash", R"({"command":"ls ; rm -rf ~"})", &r);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "PERMISSION_DENIED");
  EXPECT_NE(std::string(r.output).find("user denied permission"), std::string::npos);
  EXPECT_EQ(g_seen, "");
}

TEST_F(Approval, AlwaysWritesTheRuleFile) {
  // The directory has to exist before the config file can be written into it.
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(env.home() + "/.config/morvek")).status, 0);
  testkit::write_file(env.config(), "model = x\n");
  morvek_tool_result_t r;
  answers("a\n");
  outcome o = call("bash", R"({"command":"make [all]"})", &r);
  EXPECT_EQ(o.rc, 0);
  std::string file = testkit::read_file(env.config());
  // Only the opening bracket is escaped, which is enough to keep [all] from being read as a
  // character class.
  EXPECT_NE(file.find("permission.bash.make \\[all] = allow\n"), std::string::npos) << file;
  // Always also adds the rule to the running session, so it holds at once and not just after the
  // file is loaded again.
  EXPECT_EQ(morvek_policy_session_count(session), 1u);
  EXPECT_EQ(notices.back(), "\xE2\x9C\x93 rule added: permission.bash.make \\[all] = allow");
  morvek_permission_rule_t *rules = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_config_load_permissions(nullptr, &rules, &n), 0);
  morvek_harness_config_t fresh = cfg;
  // Without the session rules, the decision below can rest only on what was read from the file.
  fresh.session_rules = nullptr;
  fresh.rules = rules;
  fresh.rule_count = n;
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"command":"make [all]"})", 0, a, &v), 0);
  EXPECT_EQ(morvek_policy_decide(&bash, v, &fresh), 0);  // read back, it still matches
  ASSERT_EQ(morvek_json_parse(R"({"command":"make a"})", 0, a, &v), 0);
  // Read as a class, [all] would match the single letter a and allow "make a". Asking here proves
  // the escape survived the round trip through the file.
  EXPECT_EQ(morvek_policy_decide(&bash, v, &fresh), MORVEK_TOOLS_ASK);  // and only literally
  // fresh.rules borrows this array, so it is freed after the last decision.
  morvek_config_free_permissions(rules);
}

TEST_F(Approval, MustAskOffersNeitherSessionNorAlways) {
  morvek_tool_result_t r;
  std::string target = "{\"path\":\"" + env.home() + "/.ssh/authorized_keys\"}";
  answers("s\n");
  outcome o = call("write_file", target, &r);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);  // "s" counts as no here
  EXPECT_EQ(o.prompt.find("[s]"), std::string::npos);
  EXPECT_EQ(o.prompt.find("[a]"), std::string::npos);
  EXPECT_EQ(morvek_policy_session_count(session), 0u);
  answers("y\n");
  // The same target goes through with a yes, so the refusal above came from the answer and not
  // from the path.
  EXPECT_EQ(call("write_file", target, &r).rc, 0);
  // Bypass does not skip it either.
  cfg.permission_mode = MORVEK_PERM_BYPASS;
  answers("\n");
  o = call("write_file", target, &r);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);  // Enter takes the default shown, no
  EXPECT_NE(o.prompt.find("(n) > "), std::string::npos);
}

TEST_F(Approval, EnterTakesTheDefaultShown) {
  morvek_tool_result_t r;
  // This setting picks the default key: true shows (y) and Enter runs the call, false shows (n)
  // and Enter refuses it.
  cfg.gates.gate_timeout_default = true;
  answers("\n");
  outcome o = call("bash", R"({"command":"make"})", &r);
  EXPECT_NE(o.prompt.find("(y) > "), std::string::npos);
  EXPECT_EQ(o.rc, 0);
  cfg.gates.gate_timeout_default = false;
  answers("\n");
  o = call("bash", R"({"command":"make"})", &r);
  EXPECT_NE(o.prompt.find("(n) > "), std::string::npos);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);
}

TEST_F(Approval, EditingThroughVisual) {
  // The count file is the script's memory. On the first run it is absent, so the script creates it
  // and writes a number as the command; on the second run it exists and a valid command is
  // written.
  std::string script = dir.file("edit.sh"), count = dir.file("count");
  testkit::write_file(script, "#!/bin/sh\n"
                              "if [ -f " + count + " ]; then printf '%s' '{\"command\":\"echo ok\"}' > \"$1\";\n"
                              "else : > " + count + "; printf '%s' '{\"command\":5}' > \"$1\"; fi\n");
  chmod(script.c_str(), 0755);
  setenv("VISUAL", script.c_str(), 1);
  morvek_tool_result_t r;
  // The first e brings the schema error and a new prompt, the second e gives the valid edit, and y
  // approves it.
  answers("e\ne\ny\n");
  outcome o = call("bash", R"({"command":"rm -rf build"})", &r);
  EXPECT_EQ(o.rc, 0);
  EXPECT_EQ(g_seen, R"({"command":"echo ok"})");
  bool schema_notice = false;
  // The schema notice need not be the last one, so the whole list is searched.
  for (const std::string &n : notices)
    schema_notice |= n == "\xE2\x9C\x97 Schema error: $.command: expected string, got number";
  EXPECT_TRUE(schema_notice);
  // An edit that lands under a deny rule ends the call.
  morvek_permission_rule_t deny{};
  snprintf(deny.name, sizeof deny.name, "write_file");
  // The pattern needs a slash while the edit writes plain "secret.txt", so the match works on the
  // resolved path and not on the argument as typed.
  snprintf(deny.pattern, sizeof deny.pattern, "*/secret*");
  deny.action = MORVEK_PERM_ACTION_DENY;
  cfg.rules = &deny;
  cfg.rule_count = 1;
  testkit::write_file(script, "#!/bin/sh\nprintf '%s' '{\"path\":\"secret.txt\"}' > \"$1\"\n");
  // A single answer is supplied because the denied edit must end the call without another prompt.
  answers("e\n");
  o = call("write_file", R"({"path":"plain.txt"})", &r);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "PERMISSION_DENIED");
  EXPECT_EQ(notices.back(), "\xE2\x9C\x97 Permission denied for edited args.");
  EXPECT_EQ(g_seen, "");
  // A value with shell syntax is never run as the editor.
  setenv("VISUAL", (script + "; touch " + dir.file("pwned")).c_str(), 1);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);  // so the fallback vi cannot start either
  // The editor fails to start, the prompt comes back, and n ends the call.
  answers("e\nn\n");
  o = call("write_file", R"({"path":"plain.txt"})", &r);
  // Restored before the checks, so later tests find their programs even if one of these fails.
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(o.rc, MORVEK_TOOLS_DENY);
  EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0);
}

TEST_F(Approval, PickerWantedWithoutATerminalRefuses) {
  morvek_tool_result_t r;
  int fd = open("/dev/null", O_RDONLY);
  dup2(fd, 0);
  close(fd);
  // Both "0" and an empty value leave the picker on; setting the variable is not enough to turn it
  // off.
  for (const char *v : {"0", ""}) {
    env.set("MORVEK_NO_PICKER", v);
    outcome o = call("bash", R"({"command":"make"})", &r);
    // The result is ASK, not DENY: nobody was asked, so nobody refused.
    EXPECT_EQ(o.rc, MORVEK_TOOLS_ASK) << v;
    EXPECT_STREQ(r.error_code, "PERMISSION_ASK");
    EXPECT_EQ(o.prompt, "");
  }
}

}  // namespace
