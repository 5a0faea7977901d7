// The dispatcher's road: lookup with the "did you mean" hint, whitelist,
// argument parsing (empty is {}, an array reaches the schema check), the
// legacy shell time-out, planning dry runs, the refusal objects without a
// terminal (never a hang), handler errors with a marked cut and a spill
// file, truncation marking without a second marker, exit-code lines, and
// every refusal as valid JSON.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/spill.h"
#include "tools/tools_env.h"

namespace {

// What the last handler saw.
std::string g_seen_args;
// The handler passes this pointer on without copying, so a string built by a test has to outlive
// its run() call.
const char *g_reply;
// The handler's return value; anything but 0 makes the dispatcher report a TOOL_ERROR.
int g_value;
// The cut the handler reports. With truncated at 0 it reports nothing, and the dispatcher has just
// the output text to go by.
morvek_tool_trunc_t g_trunc;
// Picks the way a cut is reported: through the configuration when true, in the handler's output
// structure when false.
bool g_report_via_cfg;

// One handler serves all the tools here. It records its arguments and otherwise does what the
// globals above tell it, so a test sets those before run().
int echo_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                 morvek_tool_output_t *out, void *) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  morvek_json_writer_value(w, args);
  g_seen_args = morvek_json_writer_finish(w);
  out->text = g_reply;
  if (g_trunc.truncated) {
    if (g_report_via_cfg)
      morvek_tools_report_truncation(cfg, g_trunc.kind, g_trunc.captured, g_trunc.total, g_trunc.total_known,
                                     g_trunc.hint);
    else
      out->trunc = g_trunc;
  }
  return g_value;
}

// A fresh fixture is built for each test, so its constructor also resets the globals that steer
// the handler.
struct Dispatch : ::testing::Test {
  ToolsEnv env;
  morvek_arena_t *a = morvek_arena_new(0);
  std::vector<morvek_tool_def_t> defs;
  int saved_stdin = -1;
  Dispatch() {
    // add() registers the address of a vector element. Five definitions fit into the eight
    // reserved places, so no push_back moves one that is already registered.
    defs.reserve(8);
    add("read_file", R"({"type":"object","properties":{"path":{"type":"string"}}})", true, "read");
    add("write_file", R"({"type":"object","properties":{"path":{"type":"string"},"dry_run":{"type":"boolean"}}})",
        false, "edit");
    add("bash", R"({"type":"object","properties":{"command":{"type":"string"}}})", false, "bash");
    add("search_files", R"({"type":"object"})", true, "read");
    // The last argument marks this as an MCP tool. It is registered with a colon but called as
    // srv__tool below, so lookup has to bring the two spellings together.
    add("srv:tool", R"({"type":"object"})", true, "mcp:srv", true);
    g_reply = "done";
    g_value = 0;
    g_trunc = {};
    g_report_via_cfg = false;
    // Never a terminal, never input: a prompt that was wrongly shown would
    // read end of input at once instead of hanging.
    saved_stdin = dup(0);
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  ~Dispatch() override {
    // The definitions live in defs, so they leave the registry before the vector is destroyed.
    for (const morvek_tool_def_t &d : defs) morvek_tools_unregister(d.name);
    morvek_arena_free(a);
    dup2(saved_stdin, 0);
    close(saved_stdin);
  }
  // Returns void because ASSERT_EQ needs that, which is also why the constructor can use it only
  // through this helper. Name and schema are kept as pointers, and string literals meet that.
  void add(const char *name, const char *schema, bool ro, const char *group, bool mcp = false) {
    morvek_tool_def_t d{};
    d.name = name;
    d.parameters = schema;
    d.handler = echo_handler;
    d.read_only = ro;
    d.group = group;
    d.mcp = mcp;
    defs.push_back(d);
    ASSERT_EQ(morvek_tools_register(&defs.back()), 0);
  }
  // Goes through the full dispatch with a fixed call id. cfg may be null, which stands for a call
  // without any context.
  int run(const char *name, const char *args, morvek_harness_config_t *cfg, morvek_tool_result_t *r) {
    morvek_api_tool_call_t call{};
    call.id = "call_1";
    call.name = name;
    call.arguments = args;
    return morvek_tools_dispatch(&call, a, cfg, r);
  }
  void expect_json(const char *text) {
    EXPECT_TRUE(morvek_json_valid(text, strlen(text))) << text;
  }
};

TEST_F(Dispatch, LookupAndArguments) {
  morvek_tool_result_t r;
  EXPECT_EQ(run("read_fiel", "{}", nullptr, &r), MORVEK_TOOLS_ENOTFOUND);
  EXPECT_STREQ(r.error_code, "TOOL_NOT_FOUND");
  EXPECT_STREQ(r.hint, "did you mean: read_file");
  EXPECT_STREQ(r.suggested_next_tool, "list_tools");
  EXPECT_NE(std::string(r.output).find("\"error\":\"tool_not_found\""), std::string::npos);
  expect_json(r.output);
  EXPECT_STREQ(r.call_id, "call_1");
  EXPECT_EQ(run("zzzzzzzzzzzz", "{}", nullptr, &r), MORVEK_TOOLS_ENOTFOUND);
  EXPECT_STREQ(r.hint, "Call list_tools to discover available tools.");
  // The quote in the name lands in the error text, so it has to be escaped for the output to stay
  // valid JSON.
  EXPECT_EQ(run("x\"y", "{}", nullptr, &r), MORVEK_TOOLS_ENOTFOUND);
  expect_json(r.output);

  // Empty arguments count as {}, and a read-only tool runs even without a context.
  EXPECT_EQ(run("read_file", "", nullptr, &r), 0);
  EXPECT_EQ(g_seen_args, "{}");
  EXPECT_STREQ(r.output, "done");
  // -1 means the output had no exit-code line.
  EXPECT_EQ(r.exit_code, -1);
  // [1] is valid JSON and fails at the schema, while "{oops" below already fails at the parser;
  // the two get different error texts.
  EXPECT_EQ(run("read_file", "[1]", nullptr, &r), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(r.error_code, "ARGS_INVALID");
  EXPECT_NE(std::string(r.output).find("schema_validation_failed"), std::string::npos);
  EXPECT_NE(std::string(r.output).find("$: expected object, got array"), std::string::npos);
  expect_json(r.output);
  EXPECT_EQ(run("read_file", "{oops", nullptr, &r), MORVEK_TOOLS_EINVAL);
  EXPECT_NE(std::string(r.output).find("invalid_arguments_json"), std::string::npos);
  EXPECT_STREQ(r.suggested_next_tool, "tool_info");
}

TEST_F(Dispatch, LegacyShellTimeout) {
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  morvek_tool_result_t r;
  // The old key is renamed only for the call name "Bash": timeout 5000 becomes timeout_ms 5000,
  // with the number unchanged. The registered name "bash" keeps its arguments as they are.
  EXPECT_EQ(run("Bash", R"({"command":"ls","timeout":5000})", &cfg, &r), 0);
  EXPECT_EQ(g_seen_args, R"({"command":"ls","timeout_ms":5000})");
  EXPECT_EQ(run("bash", R"({"command":"ls","timeout":5000})", &cfg, &r), 0);
  EXPECT_EQ(g_seen_args, R"({"command":"ls","timeout":5000})");
  // With timeout_ms already present nothing is renamed, so the explicit value 2 is not overwritten
  // by 1.
  EXPECT_EQ(run("Bash", R"({"timeout":1,"timeout_ms":2})", &cfg, &r), 0);
  EXPECT_EQ(g_seen_args, R"({"timeout":1,"timeout_ms":2})");
}

TEST_F(Dispatch, WhitelistAndPlanDryRun) {
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  const char *list[] = {"read_file"};
  cfg.whitelist = list;
  cfg.whitelist_count = 1;
  morvek_tool_result_t r;
  // The list holds read_file and the call says "Read", so the whitelist is compared after the name
  // is resolved.
  EXPECT_EQ(run("Read", "{}", &cfg, &r), 0);
  EXPECT_EQ(run("bash", "{}", &cfg, &r), MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "TOOL_WHITELIST_DENY");
  expect_json(r.output);
  // A count of 0 switches the whitelist off; it does not mean that nothing is allowed.
  cfg.whitelist_count = 0;
  cfg.plan_dry_run = 1;
  EXPECT_EQ(run("write_file", R"({"path":"a"})", &cfg, &r), 0);
  // dry_run is added for write_file, whose schema has it. A value given by the caller stays, even
  // false, as the next call shows.
  EXPECT_EQ(g_seen_args, R"({"path":"a","dry_run":true})");
  EXPECT_EQ(run("write_file", R"({"dry_run":false})", &cfg, &r), 0);
  EXPECT_EQ(g_seen_args, R"({"dry_run":false})");
  EXPECT_EQ(run("read_file", "{}", &cfg, &r), 0);
  // read_file is read-only and has no dry_run in its schema, so its arguments stay untouched.
  EXPECT_EQ(g_seen_args, "{}");
}

TEST_F(Dispatch, RefusalsWithoutATerminal) {
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ASK;
  cfg.interactive = 1;  // but descriptor 0 is no terminal and the picker is on
  morvek_tool_result_t r;
  EXPECT_EQ(run("bash", R"({"command":"make"})", &cfg, &r), MORVEK_TOOLS_ASK);
  // The dispatcher answers at once with a refusal object, and its hint names the config rule that
  // would allow the call.
  EXPECT_STREQ(r.error_code, "PERMISSION_ASK");
  EXPECT_NE(std::string(r.hint).find("permission.bash.<glob> = allow"), std::string::npos);
  EXPECT_EQ(std::string(r.output).find("/perm"), std::string::npos);
  expect_json(r.output);
  cfg.permission_mode = MORVEK_PERM_DENY;
  EXPECT_EQ(run("write_file", R"({"path":"x"})", &cfg, &r), MORVEK_TOOLS_DENY);
  EXPECT_STREQ(r.error_code, "PERMISSION_DENIED");
  EXPECT_NE(std::string(r.output).find("\"detail\":\"permission denied\""), std::string::npos);
  EXPECT_EQ(std::string(r.hint).find("/perm"), std::string::npos);
  // No context: no prompt can be shown, so a writer is refused.
  EXPECT_EQ(run("write_file", "{}", nullptr, &r), MORVEK_TOOLS_ASK);
}

TEST_F(Dispatch, HandlerErrorsKeepTheirFullText) {
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  morvek_tool_result_t r;
  g_value = 7;
  g_reply = "bad \"thing\"";
  // The handler's own value, 7, comes back as the dispatcher's result and is not mapped to one of
  // its error codes.
  EXPECT_EQ(run("read_file", "{}", &cfg, &r), 7);
  EXPECT_STREQ(r.error_code, "TOOL_ERROR");
  EXPECT_EQ(r.is_error, 1);
  EXPECT_NE(std::string(r.output).find("\"detail\":\"bad \\\"thing\\\"\""), std::string::npos);
  // A long failure text: cut on whole characters and escapes, marked, and
  // kept in full in a spill file.
  std::string text;
  while (text.size() < 12000) text += "\xC3\xA9\"\\\n";
  g_reply = text.c_str();
  EXPECT_EQ(run("read_file", "{}", &cfg, &r), 7);
  expect_json(r.output);
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(r.output, 0, a, &v), 0);
  std::string detail = morvek_json_as_string(morvek_json_object_get(v, "detail"), "");
  // The limit applies to the escaped form, so the parsed detail is escaped again before it is
  // measured.
  EXPECT_LE(strlen(morvek_json_escape_dup(a, detail.c_str())), 8191u);
  // Sixteen hex digits and the closing zero byte.
  char id[17];
  snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(morvek_tools_result_id(text.data(), text.size())));
  // The marker and the id have to survive the cut, because they are the reader's way to the full
  // text.
  EXPECT_NE(detail.find("[morvek-truncated: kind=output captured="), std::string::npos) << detail.substr(detail.size() - 200);
  EXPECT_NE(detail.find(std::string("hint=\"full text: read_tool_result id=") + id + "\"]"), std::string::npos);
  EXPECT_EQ(detail.compare(0, 8, text, 0, 8), 0);
  char path[600];
  ASSERT_EQ(morvek_tools_result_path(morvek_tools_result_id(text.data(), text.size()), path, sizeof path), 0);
  // The spill file holds the raw text, unescaped and without a marker.
  EXPECT_EQ(testkit::read_file(path), text);
}

TEST_F(Dispatch, TruncationMarkers) {
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  morvek_tool_result_t r;
  // The values are the flag, the kind, 5 captured, 9 in total, the total being known, and the
  // hint. The marker is added on a line of its own after the output.
  g_trunc = {1, "results", 5, 9, 1, "narrow it"};
  g_reply = "a\nb";
  EXPECT_EQ(run("search_files", "{}", &cfg, &r), 0);
  EXPECT_STREQ(r.output, "a\nb\n[morvek-truncated: kind=results captured=5 total=9 hint=\"narrow it\"]");
  EXPECT_EQ(r.truncated, 1);
  EXPECT_STREQ(r.truncation_kind, "results");
  // Reported through the context, with an output that already carries a marker.
  g_report_via_cfg = true;
  g_trunc = {1, "weird", 3, 0, 0, nullptr};
  // The output ends with its own marker, so it must come back unchanged, and the kind follows that
  // marker and not the reported "weird".
  g_reply = "x\n[morvek-truncated: kind=output captured=3 total=unknown]\n";
  EXPECT_EQ(run("search_files", "{}", &cfg, &r), 0);
  EXPECT_STREQ(r.output, g_reply);
  EXPECT_STREQ(r.truncation_kind, "output");
  // Unreported, but the output carries a marker.
  g_trunc = {};
  // The marker stands on the first line here and not at the end, and it still counts.
  g_reply = "[morvek-truncated: kind=timeout captured=1 total=2]\nrest";
  EXPECT_EQ(run("search_files", "{}", &cfg, &r), 0);
  EXPECT_EQ(r.truncated, 1);
  EXPECT_STREQ(r.truncation_kind, "timeout");
  // MCP tools are taken as they are.
  g_reply = "[exit code: 3]";
  EXPECT_EQ(run("srv__tool", "{}", &cfg, &r), 0);
  // The text would parse as exit code 3, but for an MCP tool it is not looked at.
  EXPECT_EQ(r.exit_code, -1);
}

TEST_F(Dispatch, ExitCodeLines) {
  struct exit_case {
    const char *text;
    int code;
  };
  // The line must be the last one apart from trailing newlines and must start with the bracket, so
  // "[exit code: 5]\nmore" and "x [exit code: 1]" give -1. The number has to fit an int:
  // 2147483647 passes and 12345678901 does not. After the digits a space and more text may follow,
  // as in "7 (killed)", but not a letter as in "9x".
  const exit_case cases[] = {
      {"out\n[exit code: -2]\n\n", -2},       {"[exit code: 0]", 0},
      {"[exit code: 12345678901]", -1},       {"[exit code: 2147483647]", 2147483647},
      {"[exit code: 7 (killed)]", 7},         {"[exit code: ]", -1},
      {"[exit code: 5]\nmore", -1},           {"x [exit code: 1]", -1},
      {"[exit code: 9x]", -1},                {"", -1},
  };
  for (const exit_case &c : cases) EXPECT_EQ(morvek_tools_parse_exit_code(c.text), c.code) << c.text;
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  morvek_tool_result_t r;
  g_reply = "ran\n[exit code: -2]\n\n";
  EXPECT_EQ(run("read_file", "{}", &cfg, &r), 0);
  EXPECT_EQ(r.exit_code, -2);
}

TEST_F(Dispatch, SuggestionsAndHelpers) {
  // At most three names, all at the minimal distance, in registration order.
  std::vector<morvek_tool_def_t> more(4);
  const char *names[] = {"aa1", "aa2", "aa3", "aa4"};
  for (int i = 0; i < 4; i++) {
    more[i] = morvek_tool_def_t{};
    more[i].name = names[i];
    more[i].parameters = "{}";
    more[i].handler = echo_handler;
    ASSERT_EQ(morvek_tools_register(&more[i]), 0);
  }
  morvek_tool_result_t r;
  run("aa", "{}", nullptr, &r);
  // All four names are at distance 1 from "aa", and the fourth is dropped by the limit of three.
  EXPECT_STREQ(r.hint, "did you mean: aa1, aa2, aa3");
  run("a", "{}", nullptr, &r);  // a one-letter name allows distance 2
  EXPECT_STREQ(r.hint, "did you mean: aa1, aa2, aa3");
  // These definitions belong to the test, so they are unregistered here before the vector goes
  // away; the fixture removes only its own.
  for (const char *n : names) morvek_tools_unregister(n);

  EXPECT_EQ(morvek_tools_edit_distance("kitten", "sitting"), 3);
  // The plain distance would be 33, one replacement and 32 deletions, so 32 shows that long input
  // is limited.
  EXPECT_EQ(morvek_tools_edit_distance(std::string(33, 'a').c_str(), "b"), 32);
  // A marker counts only at the start of a line. When there are several the last one decides, and
  // a longer word such as "outputs" is not taken for "output".
  EXPECT_STREQ(morvek_tools_find_truncation_kind("x[morvek-truncated: kind=output]"), nullptr);
  EXPECT_STREQ(morvek_tools_find_truncation_kind("[morvek-truncated: kind=line captured=1]\n"
                                                 "[morvek-truncated: kind=matches]"),
               "matches");
  EXPECT_EQ(morvek_tools_find_truncation_kind("[morvek-truncated: kind=outputs]"), nullptr);
  EXPECT_STREQ(morvek_tools_canonical_kind("hook-stderr"), "hook-stderr");
  size_t used = 0;
  // The two-byte character would bring the length to 4, past the limit of 3, so it is dropped
  // whole and used reports the 2 source bytes taken.
  EXPECT_STREQ(morvek_tools_escape_cut(a, "ab\xC3\xA9\"", 3, &used), "ab");
  EXPECT_EQ(used, 2u);
  // The quote needs two bytes once escaped, which would make 3 with the a, so the cut comes before
  // it.
  EXPECT_STREQ(morvek_tools_escape_cut(a, "a\"b", 2, &used), "a");
  const char *e = morvek_tools_error_json(a, "C", "h\"", "d\n");
  // Hint and detail are escaped on the way in, and the arbitrary code "C" still gets a next tool
  // to suggest.
  EXPECT_STREQ(e, "{\"error_code\":\"C\",\"hint\":\"h\\\"\",\"detail\":\"d\\n\",\"suggested_next_tool\":\"ask_user_question\"}");
}

}  // namespace
