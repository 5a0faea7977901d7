// The parallel tool through the dispatcher: ordered output, dry runs, the
// refusals (no command, no inputs, pipe), the pre-check over every built
// command, the bash tool's environment and deadline for the jobs, and the
// write checks of the job log. Dangerous commands meet stand-in programs on
// PATH, so nothing real is touched even if a check failed.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/tool.h"
#include "tools/shell/shell_kit.h"

namespace {

struct ParallelTool : ::testing::Test {
  ToolsEnv env;
  shellkit::VarGuard vars;
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_permission_rule_t rule{};
  morvek_harness_config_t cfg{};
  std::string bin;
  int saved_stdin = -1;
  ParallelTool() {
    if (!morvek_tools_find("parallel")) morvek_parallel_register();
    setenv("MORVEK_SANDBOX", "off", 1);
    morvek_bash_env_reset();
    // Ask mode with the tool allowed by a rule: only the pre-check can ask.
    snprintf(rule.name, sizeof rule.name, "parallel");
    snprintf(rule.pattern, sizeof rule.pattern, "*");
    rule.action = MORVEK_PERM_ACTION_ALLOW;
    cfg.permission_mode = MORVEK_PERM_ASK;
    cfg.rules = &rule;
    cfg.rule_count = 1;
    bin = env.root() + "/bin";
    mkdir(bin.c_str(), 0755);
    for (const char *name : {"rm", "dd"}) {
      std::string p = bin + "/" + name;
      std::ofstream(p) << "#!/bin/sh\ntouch " << env.root() << "/ran-" << name << "\n";
      chmod(p.c_str(), 0755);
    }
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    saved_stdin = dup(0);
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  ~ParallelTool() override {
    morvek_arena_free(a);
    dup2(saved_stdin, 0);
    close(saved_stdin);
  }
  struct Reply {
    int rc;
    std::string output;
  };
  Reply run(const std::string &args) {
    morvek_api_tool_call_t call{};
    call.id = "call_1";
    call.name = "parallel";
    call.arguments = args.c_str();
    call.arguments_len = args.size();
    morvek_tool_result_t r{};
    int rc = morvek_tools_dispatch(&call, a, &cfg, &r);
    return {rc, r.output ? r.output : ""};
  }
  // The handler's own text, for calls that succeed (the dispatcher hands it on).
  bool ran(const char *name) { return access((env.root() + "/ran-" + name).c_str(), F_OK) == 0; }
};

TEST_F(ParallelTool, RecordAndSchema) {
  const morvek_tool_def_t *d = morvek_tools_find("parallel");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->risk, 1);
  EXPECT_STREQ(d->group, "bash");
  EXPECT_FALSE(d->read_only || d->destructive || d->concurrency_safe || d->mcp || d->hidden);
  EXPECT_NE(d->precheck, nullptr);
  EXPECT_NE(d->preview, nullptr);
  EXPECT_EQ(std::string(d->description).rfind("Run a command template across input items in parallel (", 0), 0u);
  std::string schema = d->parameters;
  EXPECT_EQ(schema.rfind(R"({"type":"object","properties":{"command":{"type":"string",)", 0), 0u);
  EXPECT_NE(std::string(d->parameters).find(R"("required":["command"],"additionalProperties":false})"),
            std::string::npos);
}

TEST_F(ParallelTool, KeepOrderDryRunAndFailures) {
  Reply r = run(R"({"command":"echo {}","inputs":["a","b"],"keep_order":true})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "a\nb\n");
  r = run(R"({"command":"sleep {}; echo {}","inputs":["0.3","0"],"keep_order":true,"jobs":2})");
  EXPECT_EQ(r.output, "0.3\n0\n");
  // A dry run prints the commands and runs nothing.
  r = run(R"({"command":"rm {}","inputs":["x"],"dry_run":true})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "rm x\n");
  EXPECT_FALSE(ran("rm"));
  r = run(R"({"command":"false","inputs":["x"]})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "");
  // Items are quoted: a hostile item is one argument, never a command. The
  // classifier reads "$(" in the quoted text and asks, so the user lets it run.
  cfg.permission_mode = MORVEK_PERM_BYPASS;
  r = run(R"J({"command":"printf '%s\\n' {}","inputs":["x;rm z","$(rm y)","a 'b' \"c\""],"keep_order":true})J");
  EXPECT_EQ(r.output, "x;rm z\n$(rm y)\na 'b' \"c\"\n");
  EXPECT_FALSE(ran("rm"));
  cfg.permission_mode = MORVEK_PERM_ASK;
  // A job's standard error is part of its output; no engine messages here.
  r = run(R"({"command":"echo {} >&2","inputs":["e"]})");
  EXPECT_EQ(r.output, "e\n");
}

TEST_F(ParallelTool, Refusals) {
  struct Case {
    const char *args;
    const char *text;
  } cases[] = {
      {R"({"command":"","inputs":["a"]})", "parallel: 'command' is required"},
      {R"({"inputs":["a"]})", nullptr},  // the schema's required key
      {R"({"command":"echo {}"})", "parallel: 'inputs' must be a non-empty array"},
      {R"({"command":"echo {}","inputs":[]})", "parallel: 'inputs' must be a non-empty array"},
      {R"({"command":"cat","inputs":["a"],"pipe":true})",
       "parallel: 'pipe' needs an input stream, which the tool does not have"},
      // Inputs that no quoting can place as data refuse the call before any job runs.
      {R"({"command":"printf '<%s>' x # {}","inputs":["a\nid #"]})",
       "morvek parallel: job 1: an input cannot be placed safely in the command (comment)"},
      {R"J({"command":"echo $(( {} ))","inputs":["1","$(id)"]})J",
       "morvek parallel: job 2: an input cannot be placed safely in the command (arithmetic)"},
      {R"({"command":"cat <<-E\n\t{}\nE\necho x","inputs":["\tE"]})",
       "morvek parallel: job 1: an input cannot be placed safely in the command (here-document)"},
  };
  for (const Case &c : cases) {
    Reply r = run(c.args);
    EXPECT_NE(r.rc, 0) << c.args;
    if (c.text) {
      EXPECT_EQ(r.rc, -22) << c.args;
      EXPECT_NE(r.output.find(c.text), std::string::npos) << c.args << " -> " << r.output;
    }
  }
  // The handler itself, without the dispatcher.
  const morvek_tool_def_t *d = morvek_tools_find("parallel");
  morvek_tool_output_t out{};
  EXPECT_EQ(d->handler(nullptr, a, &cfg, &out, nullptr), -22);
}

TEST_F(ParallelTool, PrecheckClassifiesEveryBuiltCommand) {
  const morvek_tool_def_t *d = morvek_tools_find("parallel");
  auto pre = [&](const char *json) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(json, strlen(json), a, &v), 0);
    return d->precheck(v, &cfg, &cfg);
  };
  EXPECT_EQ(pre(R"({"command":"rm -rf {}","inputs":["tmp/x","/"]})"), MORVEK_TOOLS_ASK);
  EXPECT_EQ(pre(R"({"command":"rm -rf {}","inputs":["tmp/x"]})"), 0);
  EXPECT_EQ(pre(R"({"command":"dd if=x of={}","inputs":["out.img","/dev/sda"]})"), MORVEK_TOOLS_DENY);
  // Refuse wins over ask, wherever the worse command stands.
  EXPECT_EQ(pre(R"({"command":"rm -rf {}","inputs":["/","ok","/dev/sda; dd if=x of=/dev/sda"]})"),
            MORVEK_TOOLS_DENY);
  EXPECT_EQ(pre(R"({"command":"dd if=x of={}","inputs":["/dev/sda"],"dry_run":true})"), MORVEK_TOOLS_DENY);
  // Grouped items are checked in the command they build (the classifier
  // reads the text, quoted data included).
  EXPECT_EQ(pre(R"({"command":"echo {}","inputs":["a","mkfs /dev/sda"],"max_args":2})"), MORVEK_TOOLS_DENY);
  EXPECT_EQ(pre(R"({"command":"echo {}","inputs":["a","b"],"max_args":2})"), 0);

  Reply r = run(R"({"command":"rm -rf {}","inputs":["/"]})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_ASK) << r.output;
  r = run(R"({"command":"dd if=x of={}","inputs":["/dev/sda"]})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
  EXPECT_FALSE(ran("rm"));
  EXPECT_FALSE(ran("dd"));
  // The same tool call with a harmless item runs.
  r = run(R"({"command":"rm -rf {}","inputs":["nothing-here"]})");
  EXPECT_EQ(r.rc, 0) << r.output;
  EXPECT_TRUE(ran("rm"));
}

struct Lines {
  std::vector<std::string> got;
  static void add(const char *text, size_t len, int, void *self) {
    static_cast<Lines *>(self)->got.emplace_back(text, len);
  }
};

TEST_F(ParallelTool, PreviewListsAtMostTwentyCommands) {
  const morvek_tool_def_t *d = morvek_tools_find("parallel");
  Lines lines;
  morvek_tools_ui_t ui{};
  ui.self = &lines;
  ui.tool_output = Lines::add;
  cfg.ui = &ui;
  std::string items;
  for (int i = 1; i <= 23; i++) items += (i > 1 ? ",\"" : "\"") + std::to_string(i) + "\"";
  std::string json = R"({"command":"echo {} )" + std::string(300, 'z') + R"(","inputs":[)" + items + "]}";
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(json.c_str(), json.size(), a, &v), 0);
  d->preview(v, a, &cfg);
  ASSERT_EQ(lines.got.size(), 21u);
  EXPECT_EQ(lines.got[0].size(), 255u);
  EXPECT_EQ(lines.got[0].rfind("echo 1 zzz", 0), 0u);
  EXPECT_EQ(lines.got[20], "... (3 more)");
}

TEST_F(ParallelTool, JobsGetTheBashEnvironmentAndDeadline) {
  setenv("OPENAI_API_KEY", "sk-test-secret", 1);
  setenv("MORVEK_PARALLEL_PROBE", "inner", 1);
  Reply r = run(R"({"command":"env; echo item={}","inputs":["a"]})");
  unsetenv("MORVEK_PARALLEL_PROBE");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output.find("sk-test-secret"), std::string::npos);
  EXPECT_EQ(r.output.find("MORVEK_PARALLEL_PROBE"), std::string::npos);
  EXPECT_NE(r.output.find("item=a"), std::string::npos);
  EXPECT_NE(r.output.find("PATH="), std::string::npos);

  // The bash deadline ends a job that asks for more time than it allows;
  // the job log shows the kill (exit -1).
  setenv("MORVEK_BASH_TIMEOUT_MS", "300", 1);
  r = run(R"({"command":"sleep {}; echo late","inputs":["5"],"timeout_ms":100000,"joblog":"log.txt"})");
  EXPECT_EQ(r.rc, 0) << r.output;
  EXPECT_EQ(r.output.find("late"), std::string::npos);
  std::ifstream in(env.project() + "/log.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  ASSERT_NE(log.find('\n'), std::string::npos) << log;
  std::string row = log.substr(log.find('\n') + 1);
  // Seq Starttime JobRuntime ExitCode Slot
  std::vector<std::string> cols;
  std::stringstream rs(row);
  for (std::string c; std::getline(rs, c, '\t');) cols.push_back(c);
  ASSERT_GE(cols.size(), 4u) << row;
  EXPECT_EQ(cols[3], "-1") << row;
}

TEST_F(ParallelTool, JoblogAndResultsPathsAreChecked) {
  Reply r = run(R"({"command":"echo {}","inputs":["a"],"joblog":"/tmp/morvek-parallel-outside.log"})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
  EXPECT_NE(r.output.find("parallel: "), std::string::npos) << r.output;
  EXPECT_NE(access("/tmp/morvek-parallel-outside.log", F_OK), 0);
  std::string home_log = R"({"command":"echo {}","inputs":["a"],"joblog":")" + env.home() + R"(/.ssh/x"})";
  EXPECT_EQ(run(home_log).rc, MORVEK_TOOLS_DENY);
  r = run(R"({"command":"echo {}","inputs":["a"],"results_dir":"/etc/morvek-results"})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.output;
  EXPECT_EQ(run(R"({"command":"echo {}","inputs":["a"],"joblog":""})").rc, -22);

  // Inside the project: appended to, the header only once.
  ASSERT_EQ(run(R"({"command":"echo {}","inputs":["a"],"joblog":"jl"})").rc, 0);
  ASSERT_EQ(run(R"({"command":"echo {}","inputs":["b"],"joblog":"jl"})").rc, 0);
  std::ifstream in(env.project() + "/jl");
  std::vector<std::string> rows;
  for (std::string l; std::getline(in, l);) rows.push_back(l);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].rfind("Seq", 0), 0u);
  ASSERT_EQ(run(R"({"command":"echo {} > {}.out","inputs":["r"],"results_dir":"res"})").rc, 0);
  struct stat st;
  EXPECT_EQ(stat((env.project() + "/res").c_str(), &st), 0);
}

}  // namespace

namespace {

// The wrapper of the bash tool runs every job; one that cannot start shows
// in the engine's own section.
TEST_F(ParallelTool, JobsRunThroughTheBashWrapper) {
  std::string wrap = bin + "/wrap";
  std::ofstream(wrap) << "#!/bin/sh\necho wrapped\nexec \"$@\"\n";
  chmod(wrap.c_str(), 0755);
  setenv("MORVEK_BASH_WRAP", wrap.c_str(), 1);
  Reply r = run(R"({"command":"echo {}","inputs":["a"]})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.output, "wrapped\na\n");
  setenv("MORVEK_BASH_WRAP", (bin + "/no-such-wrapper").c_str(), 1);
  r = run(R"({"command":"echo {}","inputs":["a"]})");
  EXPECT_EQ(r.output, "\n[stderr]\nmorvek parallel: spawn failed: echo a\n");
}

// The note closes the text (the dispatcher cuts the long middle).
TEST_F(ParallelTool, CappedJobsGetTheMarker) {
  Reply r = run(R"({"command":"head -c {} /dev/zero | tr '\\0' x","inputs":["5000000","3"],"keep_order":true})");
  EXPECT_EQ(r.rc, 0);
  const char *marker =
      "\n[morvek-truncated: kind=output captured=0 total=unknown hint=\"1 job(s) exceeded the per-job output cap\"]\n";
  ASSERT_GE(r.output.size(), strlen(marker));
  EXPECT_EQ(r.output.substr(r.output.size() - strlen(marker)), marker);
}

}  // namespace
