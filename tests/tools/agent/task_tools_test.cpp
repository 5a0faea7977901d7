// The task and tool-result tools through the dispatcher: the subagent tools'
// acknowledgements and refusals as a table, paging and searching a spilled
// result, and ids that could name a file outside the results folder.
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "tools/agent/task_tools.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/spill.h"
#include "tools/framework/tool.h"
#include "tools/tools_env.h"

namespace {

struct TaskTools : ::testing::Test {
  ToolsEnv env;
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  TaskTools() {
    if (!morvek_tools_find("tool_task_run")) morvek_tool_task_register();
    cfg.permission_mode = MORVEK_PERM_BYPASS;
  }
  // The binary shares one registry: leave it as it was found.
  ~TaskTools() override {
    for (const char *n : {"read_tool_result", "search_tool_result", "tool_task_run_batch", "tool_task_run",
                          "tool_task_run_chain"})
      morvek_tools_unregister(n);
    morvek_arena_free(a);
  }
  struct Reply {
    int rc;
    bool is_error;
    std::string output;
  };
  Reply run(const char *name, const std::string &args) {
    morvek_api_tool_call_t call{};
    call.id = "call_1";
    call.name = name;
    call.arguments = args.c_str();
    call.arguments_len = args.size();
    morvek_tool_result_t r{};
    int rc = morvek_tools_dispatch(&call, a, &cfg, &r);
    return {rc, r.is_error != 0, r.output ? r.output : ""};
  }
  // A spilled result of `text` under a fixed id; its id.
  std::string spill(const std::string &text, const char *id = "00000000000000ab") {
    char dir[4096];
    EXPECT_EQ(morvek_tools_results_dir(dir, sizeof dir), 0);
    std::string cmd = std::string("mkdir -p '") + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    testkit::write_file(std::string(dir) + "/" + id, text);
    return id;
  }
};

TEST_F(TaskTools, RegisteredInOrderWithTheirFlags) {
  static const struct {
    const char *name;
    bool read_only;
    int risk;
    const char *group;
  } rows[] = {{"read_tool_result", true, 0, "read"},
              {"search_tool_result", true, 0, "read"},
              {"tool_task_run_batch", false, 1, "edit"},
              {"tool_task_run", false, 1, "edit"},
              {"tool_task_run_chain", false, 1, "edit"}};
  for (const auto &r : rows) {
    const morvek_tool_def_t *d = morvek_tools_find(r.name);
    ASSERT_NE(d, nullptr) << r.name;
    EXPECT_EQ(d->read_only != 0, r.read_only) << r.name;
    EXPECT_EQ(d->concurrency_safe != 0, r.read_only) << r.name;
    EXPECT_EQ(d->risk, r.risk) << r.name;
    EXPECT_STREQ(d->group, r.group) << r.name;
    EXPECT_FALSE(d->hidden);
  }
}

TEST_F(TaskTools, SubagentToolsAcknowledgeOrRefuse) {
  static const struct {
    const char *tool;
    const char *args;
    bool error;
    const char *text;  // the output contains it
  } cases[] = {
      {"tool_task_run", R"({"prompt":"look"})", false,
       "subagent request accepted\n- phase: execute\n- subtasks: 0\n- agent_name: (none)\n- model: (none)\n- "
       "whitelist_count: 0\n- max_rounds: 100\n- has_inherit: false\n- resume_id: (none)\n- actual execution: "
       "harness performs nested re-entry"},
      {"tool_task_run", R"({"prompt":"x","max_rounds":500,"phase":"explore","tools_whitelist":["a","b"]})", false,
       "- phase: explore\n- subtasks: 0\n- agent_name: (none)\n- model: (none)\n- whitelist_count: 2\n- max_rounds: 100"},
      {"tool_task_run", R"({"prompt":"x","max_rounds":0,"inherit":{},"agent_name":"explorer"})", false,
       "- agent_name: explorer\n- model: (none)\n- whitelist_count: 0\n- max_rounds: 1\n- has_inherit: true"},
      {"tool_task_run", R"({"prompt":"x","subtasks":[{"prompt":"a"},{"prompt":"b","phase":"explore"}]})", false,
       "- subtasks: 2\n"},
      {"tool_task_run", R"({"prompt":""})", true, "missing or empty 'prompt'"},
      {"tool_task_run", R"({"prompt":"x","phase":"plan"})", true, "invalid 'phase' (must be 'explore' or 'execute')"},
      {"tool_task_run", R"({"prompt":"x","subtasks":[{"phase":"explore"}]})", true,
       "invalid 'subtasks' item (missing prompt)"},
      {"tool_task_run", R"({"prompt":"x","subtasks":[{"prompt":"a","phase":"review"}]})", true,
       "invalid 'subtasks' item phase"},
      {"tool_task_run_batch", R"({"tasks":[{"prompt":"a"},{"prompt":"b"}]})", false,
       "subagent batch request accepted\n- task count: 2\n- actual execution: harness performs batch re-entry"},
      {"tool_task_run_batch", R"({"tasks":[]})", true, "missing or empty 'tasks'"},
      {"tool_task_run_chain", R"({"chain":[{"prompt":"a"},{"prompt":"b","output_mode":"compact"}]})", false,
       R"({"status":"chain_request","chain_size":2,"note":"harness performs sequential execution"})"},
      {"tool_task_run_chain", R"({"chain":[]})", true, "missing or empty 'chain' array"},
      {"tool_task_run_chain", R"({"chain":[{"prompt":"a","agent_name":""}]})", true,
       "chain item 'agent_name' must be 1-64 chars"},
      {"tool_task_run_chain", R"({"chain":[{"prompt":"a","output_mode":"loud"}]})", true,
       "chain item 'output_mode' must be findings"},
  };
  for (const auto &c : cases) {
    Reply r = run(c.tool, c.args);
    EXPECT_EQ(r.is_error, c.error) << c.tool << " " << c.args << ": " << r.output;
    EXPECT_NE(r.output.find(c.text), std::string::npos) << c.tool << " " << c.args << ": " << r.output;
  }
}

TEST_F(TaskTools, ReadToolResultPagesThroughASpill) {
  std::string text;
  for (int i = 0; text.size() < 40000; i++) text += static_cast<char>('a' + i % 26);
  text.resize(40000);
  std::string id = spill(text);
  // A page stays below the dispatcher's spill limit, so it is never spilled
  // again: the default of 16384 bytes comes as 15488.
  Reply r = run("read_tool_result", R"({"id":")" + id + R"("})");
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output.rfind("[morvek-tool-result-read: id=" + id + " offset=0 bytes=15488 total=40000]\n", 0), 0u);
  EXPECT_NE(r.output.find(text.substr(0, 15488) + "\n[morvek-truncated: kind=output captured=15488 total=40000"),
            std::string::npos);
  EXPECT_EQ(r.output.find("[morvek-tool-result: id="), std::string::npos);
  r = run("read_tool_result", R"({"id":")" + id + R"(","offset":32768})");
  EXPECT_NE(r.output.find("bytes=7232 total=40000]\n" + text.substr(32768)), std::string::npos);
  EXPECT_EQ(r.output.find("morvek-truncated"), std::string::npos);
  r = run("read_tool_result", R"({"id":")" + id + R"(","max_bytes":100,"offset":5})");
  EXPECT_EQ(r.output, "[morvek-tool-result-read: id=" + id + " offset=5 bytes=100 total=40000]\n" +
                          text.substr(5, 100) + "\n[morvek-truncated: kind=output captured=100 total=40000 " +
                          "hint=\"call read_tool_result again with a higher offset\"]");
  r = run("read_tool_result", R"({"id":")" + id + R"(","offset":50000})");
  EXPECT_EQ(r.output, "[morvek-tool-result-read: id=" + id + " offset=50000 bytes=0 total=40000]\n");
  std::string big(300000, 'z');
  std::string id2 = spill(big, "00000000000000cd");
  r = run("read_tool_result", R"({"id":")" + id2 + R"(","max_bytes":1000000})");
  EXPECT_NE(r.output.find("bytes=15488 total=300000]"), std::string::npos);
}

TEST_F(TaskTools, ResultIdsAreCheckedBeforeAnyPath) {
  EXPECT_TRUE(morvek_tool_result_id_valid("00000000000000AB"));
  for (const char *bad : {"../../etc/passwd", "00000000000000a", "00000000000000abc", "0000000000000/ab", ""})
    EXPECT_FALSE(morvek_tool_result_id_valid(bad)) << bad;
  Reply r = run("read_tool_result", R"({"id":"../../../../etc/pass"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.output.find("read_tool_result: invalid or missing 16-hex id"), std::string::npos);
  spill("x", "00000000000000ab");
  // Upper case passes the check but names another file.
  r = run("read_tool_result", R"({"id":"00000000000000AB"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_NE(r.output.find("not found - the persisted result was evicted"), std::string::npos);
  r = run("read_tool_result", R"({"id":"00000000000000ab","offset":-1})");
  EXPECT_NE(r.output.find("offset must be >=0 and max_bytes must be >=1"), std::string::npos);
}

TEST_F(TaskTools, SearchToolResultShowsMatchesUpToTheLimit) {
  std::string text;
  for (int i = 1; i <= 200; i++) text += (i % 4 == 0 ? "noise " : "an ERROR here ") + std::to_string(i) + "\n";
  std::string id = spill(text);
  Reply r = run("search_tool_result", R"({"id":")" + id + R"(","query":"ERROR"})");
  ASSERT_FALSE(r.is_error) << r.output;
  EXPECT_EQ(r.output.rfind("[morvek-tool-result-search: id=" + id + " query=\"ERROR\" matches=150 shown=100]\n1:an ERROR here 1\n", 0), 0u);
  EXPECT_NE(r.output.find("[morvek-truncated: kind=matches captured=100 total=150"), std::string::npos);
  r = run("search_tool_result", R"({"id":")" + id + R"(","query":"error"})");
  EXPECT_NE(r.output.find("matches=0]\n(no matches)\n"), std::string::npos);
  r = run("search_tool_result", R"({"id":")" + id + R"(","query":"error","case_sensitive":false,"max_results":2000})");
  EXPECT_NE(r.output.find("matches=150]\n1:an ERROR here 1\n"), std::string::npos);
  r = run("search_tool_result", R"({"id":")" + id + R"(","query":""})");
  EXPECT_NE(r.output.find("search_tool_result: missing id or empty query"), std::string::npos);
}

}  // namespace
