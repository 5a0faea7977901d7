// The memory tools against real memory folders under a temporary HOME and
// project, with confirmations answered on a pseudo-terminal, and the
// context compaction tool: its dry run, each strategy's route through the
// access table, and an automatic compaction inside a turn against the
// scripted provider.
#include "tools/agent/memory_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "agent/agent.h"
#include "agent/turn_fixture.h"
#include "ext/memory.h"
#include "tools/agent/agent_tools_fixture.h"
#include "tools/families.h"
#include "tools/tools_env.h"
#include "ui/pty.h"

namespace {

using agentfix::call;
using agentfix::Family;

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct MemoryTools : ::testing::Test {
  ToolsEnv env;
  Family family{morvek_tool_memory_register};
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  morvek_session_rules_t rules{};
  ~MemoryTools() override { morvek_arena_free(a); }
  agentfix::Reply run(const char *name, const std::string &args) { return call(name, args, &cfg, a); }
  std::string project_file(const char *type, const char *name) const {
    return env.project() + "/.morvek/memories/" + type + "/" + name + ".md";
  }
  std::string global_file(const char *type, const char *name) const {
    return env.home() + "/.config/morvek/memories/" + type + "/" + name + ".md";
  }
};

TEST_F(MemoryTools, RecordsInOrder) {
  EXPECT_EQ(family.rc(), 5);
  EXPECT_EQ(family.names(), (std::vector<std::string>{"memory_read", "memory_write", "memory_delete", "memory_search",
                                                      "context_compact"}));
  const morvek_tool_def_t *del = morvek_tools_find("memory_delete");
  EXPECT_TRUE(del->destructive);
  EXPECT_EQ(del->risk, 2);
  EXPECT_STREQ(morvek_tools_find("context_compact")->group, "memory");
}

TEST_F(MemoryTools, ListingReadingAndTheUnavailableGlobalScope) {
  EXPECT_EQ(run("memory_read", "{}").text, "(no memories)");
  ASSERT_EQ(morvek_memory_write(MORVEK_MEMORY_SCOPE_PROJECT, "feedback", "style", "Keep it short", "Use tabs.\n"), 0);
  ASSERT_EQ(morvek_memory_write(MORVEK_MEMORY_SCOPE_GLOBAL, "user", "me", nullptr, "Likes tea.\n"), 0);
  auto all = run("memory_read", "{}");
  EXPECT_EQ(all.text,
            "[project/feedback] style \xE2\x80\x94 Keep it short\n[global/user] me \xE2\x80\x94 (no description)\n");
  EXPECT_EQ(run("memory_read", R"({"type":"user"})").text, "[global/user] me \xE2\x80\x94 (no description)\n");
  auto one = run("memory_read", R"({"name":"style"})");
  EXPECT_EQ(one.rc, 0);
  EXPECT_EQ(one.text, "name: style\ntype: feedback\ndescription: Keep it short\n\nUse tabs.\n");
  auto missing = run("memory_read", R"({"name":"nope"})");
  EXPECT_EQ(missing.rc, -1);
  EXPECT_EQ(missing.text, "memory not found: name=nope (searched project + global)");
  EXPECT_EQ(run("memory_read", R"({"scope":"global","name":"style"})").text,
            "memory not found: scope=global type=* name=style");

  // A home whose folder path cannot be made (the store falls back on the
  // password entry only when HOME is unset).
  setenv("HOME", ("/" + std::string(1100, 'h')).c_str(), 1);
  auto no_home = run("memory_read", "{}");
  EXPECT_EQ(no_home.text.find("[global: unavailable]\n"), no_home.text.size() - strlen("[global: unavailable]\n"))
      << no_home.text;
}

TEST_F(MemoryTools, DryRunsWriteNothing) {
  auto w = run("memory_write", R"({"scope":"project","type":"user","name":"n1","body":"abc","dry_run":true})");
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.text, "[dry_run] memory_write: would create [project/user] n1 (3 byte body)");
  EXPECT_FALSE(exists(env.project() + "/.morvek"));
  ASSERT_EQ(morvek_memory_write(MORVEK_MEMORY_SCOPE_PROJECT, "user", "n1", nullptr, "old"), 0);
  const std::string before = testkit::read_file(project_file("user", "n1"));
  EXPECT_EQ(run("memory_write", R"({"scope":"project","type":"user","name":"n1","body":"new","dry_run":true})").text,
            "[dry_run] memory_write: would overwrite [project/user] n1 (3 byte body)");
  auto d = run("memory_delete", R"({"scope":"project","name":"n1","dry_run":true})");
  EXPECT_EQ(d.text, "[dry_run] memory_delete: would unlink [project/*] n1");
  EXPECT_EQ(run("memory_delete", R"({"scope":"global","name":"n1","dry_run":true})").text,
            "[dry_run] memory_delete: would no-op (not found) [global/*] n1");
  EXPECT_EQ(testkit::read_file(project_file("user", "n1")), before);
}

TEST_F(MemoryTools, BadInputIsRefusedAndWritesNothing) {
  static const struct {
    const char *tool, *args, *text;
  } cases[] = {
      {"memory_write", R"({"type":"user","name":"n","body":"b"})", "invalid 'scope' (must be 'global' or 'project')"},
      {"memory_write", R"({"scope":"team","type":"user","name":"n","body":"b"})",
       "invalid 'scope' (must be 'global' or 'project')"},
      {"memory_write", R"({"scope":"project","name":"n","body":"b"})",
       "missing 'type' (user|feedback|project|reference)"},
      {"memory_write", R"({"scope":"project","type":"user","name":"../x","body":"b"})",
       "invalid 'name' (must match [a-zA-Z0-9_-]{1,64})"},
      {"memory_write", R"({"scope":"project","type":"notes","name":"n","body":"b"})",
       "invalid arguments (type/name/scope)"},
      {"memory_delete", R"({"name":"n"})", "invalid 'scope' (must be 'global' or 'project')"},
      {"memory_delete", R"({"scope":"project","name":""})", "invalid 'name' (must match [a-zA-Z0-9_-]{1,64})"},
      {"memory_read", R"({"scope":"x"})", "invalid 'scope' (must be 'global' or 'project')"},
      {"memory_read", R"({"name":"a/b"})", "invalid 'name' (must match [a-zA-Z0-9_-]{1,64})"},
      {"memory_search", R"({"query":""})", "missing 'query'"},
      {"memory_search", R"({"query":"(","regex":true})", nullptr},
  };
  for (const auto &c : cases) {
    auto r = run(c.tool, c.args);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL) << c.tool << " " << c.args << ": " << r.text;
    if (c.text) {
      EXPECT_EQ(r.text, c.text) << c.args;
    } else {
      EXPECT_EQ(r.text.rfind("memory_search: invalid regex: ", 0), 0u) << r.text;
    }
  }
  EXPECT_FALSE(exists(env.project() + "/.morvek"));
  EXPECT_FALSE(exists(env.home() + "/.config/morvek/memories"));
  // The schema already refuses an unknown type before the handler runs.
  cfg.permission_mode = MORVEK_PERM_BYPASS;
  auto schema =
      agentfix::dispatch("memory_write", R"({"scope":"project","type":"notes","name":"n","body":"b"})", &cfg, a);
  EXPECT_TRUE(schema.is_error) << schema.text;
  EXPECT_FALSE(exists(env.project() + "/.morvek"));
}

TEST_F(MemoryTools, UnattendedWritesAndDeletesDoNotAsk) {
  agentfix::StdinPipe in;  // an asked question would read end of input: "no"
  for (int unattended = 0; unattended < 3; unattended++) {
    cfg = morvek_harness_config_t{};
    cfg.session_rules = &rules;
    cfg.interactive = unattended == 0 ? 0 : 1;
    cfg.auto_approve = unattended == 1 ? 1 : 0;
    cfg.permission_mode = unattended == 2 ? MORVEK_PERM_BYPASS : 0;
    std::string name = "u" + std::to_string(unattended);
    auto w = run("memory_write",
                 R"({"scope":"global","type":"reference","name":")" + name + R"(","description":"d","body":"line\n"})");
    EXPECT_EQ(w.rc, 0) << w.text;
    EXPECT_EQ(w.text, "Saved: [global/reference] " + name);
    EXPECT_TRUE(exists(global_file("reference", name.c_str())));
    auto d = run("memory_delete", R"({"scope":"global","type":"reference","name":")" + name + "\"}");
    EXPECT_EQ(d.text, "Deleted: [global/reference] " + name);
    EXPECT_FALSE(exists(global_file("reference", name.c_str())));
  }
  EXPECT_EQ(rules.count, 0u);
  auto gone = run("memory_delete", R"({"scope":"global","name":"u0"})");
  EXPECT_EQ(gone.rc, -1);
  EXPECT_EQ(gone.text, "memory not found: global/*/u0");
  // No usable home: the global scope cannot be written.
  setenv("HOME", ("/" + std::string(1100, 'h')).c_str(), 1);
  auto no_home = run("memory_write", R"({"scope":"global","type":"user","name":"h","body":"b"})");
  EXPECT_EQ(no_home.rc, -1);
  EXPECT_EQ(no_home.text, "HOME is not set (required for global scope)");
}

TEST_F(MemoryTools, ConfirmationsOnATerminalYesThenAlways) {
  // The child writes to the same folders; its notices go to stdout.
  auto r = uitest::run_in_pty(
      [&] {
        morvek_arena_t *arena = morvek_arena_new(0);
        morvek_session_rules_t session_rules{};
        agentfix::UiLines ui;
        morvek_harness_config_t c{};
        c.interactive = 1;
        c.session_rules = &session_rules;
        c.picker_input_fd = -1;
        c.ui = &ui.ui;
        const char *const calls[][2] = {
            {"memory_write", R"({"scope":"project","type":"user","name":"first","body":"one\ntwo\n"})"},
            {"memory_write", R"({"scope":"project","type":"user","name":"second","body":"b"})"},
            {"memory_write", R"({"scope":"project","type":"user","name":"second","body":"again"})"},
            {"memory_delete", R"({"scope":"project","type":"user","name":"first"})"},
            {"memory_delete", R"({"scope":"project","type":"user","name":"second"})"},
            {"memory_write", R"({"scope":"project","type":"user","name":"second","body":"back"})"},
            {"memory_delete", R"({"scope":"project","type":"user","name":"second"})"},
        };
        for (const auto &k : calls) {
          size_t seen = ui.lines.size();
          auto res = call(k[0], k[1], &c, arena);
          for (size_t i = seen; i < ui.lines.size(); i++) printf("\nnotice: %s", ui.lines[i].second.c_str());
          printf("\nrc=%d [%s]\n", res.rc, res.text.c_str());
          fflush(stdout);
        }
        return 0;
      },
      {{100, "y", 0, "save memory project/user/first?"},
       {100, "a", 0, "save memory project/user/second?"},
       {100, "y", 0, "delete memory project/user/first?"},
       {100, "a", 0, "delete memory project/user/second?"}});
  const std::string out = uitest::strip_escapes(r.out);
  EXPECT_NE(out.find("notice: --- memory_write: [project/user] first ---"), std::string::npos) << out;
  EXPECT_NE(out.find("notice: body (8 bytes):"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0 [Saved: [project/user] first]"), std::string::npos) << out;
  EXPECT_NE(out.find("notice: \xE2\x9C\x93 session allow: memory_write, project/user/second"), std::string::npos)
      << out;
  EXPECT_NE(out.find("notice: --- memory_write: [project/user] second (session allow) ---"), std::string::npos) << out;
  EXPECT_EQ(uitest::count(out, "save memory project/user/second?"), 1u) << out;  // asked once, then allowed
  EXPECT_NE(out.find("rc=0 [Deleted: [project/user] first]"), std::string::npos) << out;
  EXPECT_NE(out.find("notice: --- memory_delete: [project/user] second (session allow) ---"), std::string::npos) << out;
  EXPECT_EQ(uitest::count(out, "rc=0 ["), 7u) << out;
  EXPECT_FALSE(exists(project_file("user", "first")));
  EXPECT_FALSE(exists(project_file("user", "second")));
}

TEST_F(MemoryTools, AnsweringNoCancelsAndWritesNothing) {
  auto r = uitest::run_in_pty(
      [&] {
        morvek_arena_t *arena = morvek_arena_new(0);
        morvek_session_rules_t session_rules{};
        morvek_harness_config_t c{};
        c.interactive = 1;
        c.session_rules = &session_rules;
        c.picker_input_fd = -1;
        auto res = call("memory_write", R"({"scope":"project","type":"user","name":"kept","body":"b"})", &c, arena);
        printf("\nrc=%d [%s]\n", res.rc, res.text.c_str());
        return 0;
      },
      {{100, "n", 0, "save memory project/user/kept?"}});
  EXPECT_NE(r.out.find("rc=-1 [memory_write cancelled by user]"), std::string::npos) << uitest::strip_escapes(r.out);
  EXPECT_FALSE(exists(project_file("user", "kept")));
}

TEST_F(MemoryTools, SearchBySubstringRegexAndItsLimits) {
  ASSERT_EQ(
      morvek_memory_write(MORVEK_MEMORY_SCOPE_GLOBAL, "user", "tea", "Drinks TEA daily", "green tea\nno coffee\n"), 0);
  ASSERT_EQ(morvek_memory_write(MORVEK_MEMORY_SCOPE_PROJECT, "project", "build", nullptr, "make all\nmake TEST\n"), 0);
  auto sub = run("memory_search", R"({"query":"tea"})");
  EXPECT_EQ(sub.rc, 0);
  EXPECT_EQ(sub.text, "global/user/tea [description]: Drinks TEA daily\nglobal/user/tea:1: green tea\n");
  auto re = run("memory_search", R"({"query":"^make (all|test)$","regex":true})");
  EXPECT_EQ(re.text, "project/project/build:1: make all\nproject/project/build:2: make TEST\n");
  EXPECT_EQ(run("memory_search", R"({"query":"make","scope":"global"})").text, "(no memory matches)");
  // One result: the description match, and the body is not searched.
  EXPECT_EQ(run("memory_search", R"({"query":"tea","max_results":1})").text,
            "global/user/tea [description]: Drinks TEA daily\n");
  auto bad = run("memory_search", R"({"query":"(","regex":true})");
  EXPECT_EQ(bad.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(bad.text.rfind("memory_search: invalid regex: ", 0), 0u);
}

TEST_F(MemoryTools, SearchOverflowEndsWithAMatchesMarker) {
  std::string body;
  for (int i = 0; i < 400; i++) body += "needle " + std::string(120, 'x') + "\n";
  ASSERT_EQ(morvek_memory_write(MORVEK_MEMORY_SCOPE_PROJECT, "reference", "big", nullptr, body.c_str()), 0);
  auto r = run("memory_search", R"({"query":"needle","max_results":500})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_LT(r.text.size(), 32768u);
  const size_t m = r.text.find("[morvek-truncated: kind=matches captured=");
  ASSERT_NE(m, std::string::npos) << r.text.substr(r.text.size() - 300);
  size_t captured = 0, total = 0;
  ASSERT_EQ(sscanf(r.text.c_str() + m, "[morvek-truncated: kind=matches captured=%zu total=%zu", &captured, &total), 2);
  EXPECT_LT(captured, total);
  EXPECT_EQ(total, 400u);
  EXPECT_EQ(uitest::count(r.text, "project/reference/big:"), captured);
  EXPECT_EQ(r.text.back(), '\n');
}

TEST(MemoryContains, NocaseAndEmptyNeedle) {
  EXPECT_EQ(morvek_memory_contains_nocase("Hello World", "wORLD"), 1);
  EXPECT_EQ(morvek_memory_contains_nocase("Hello", "help"), 0);
  EXPECT_EQ(morvek_memory_contains_nocase("", ""), 1);
  EXPECT_EQ(morvek_memory_contains_nocase(nullptr, "x"), 0);
}

// ---- context_compact --------------------------------------------------------------

// An access table that records which compaction it was asked for.
struct Recorded {
  std::string op;
  long long keep = -1;
  std::string text;
};
Recorded g_rec;

morvek_agent_access_t recording_table() {
  morvek_agent_access_t t = *morvek_agent_access();
  t.elide = [](morvek_conv_t *, const char *text) {
    g_rec = {"elide", -1, text ? text : "(none)"};
    return 0;
  };
  t.compact_with_summary = [](morvek_conv_t *, const char *text, size_t keep) {
    g_rec = {"summary", (long long)keep, text ? text : "(none)"};
    return 0;
  };
  t.three_zone = [](morvek_conv_t *, int32_t keep) {
    g_rec = {"3zone", keep, ""};
    return 0;
  };
  t.llm_compact = [](morvek_conv_t *, size_t keep, morvek_compact_ctx_t *) {
    g_rec = {"llm", (long long)keep, ""};
    return -1402;
  };
  return t;
}

TEST_F(MemoryTools, CompactRoutesEachStrategyAndDryRunChangesNothing) {
  agentfix::SessionRef s;
  s.attach(&cfg);
  for (int i = 0; i < 6; i++) morvek_conv_add_user(s.session->conversation, "some earlier text");
  const size_t before = morvek_conv_count(s.session->conversation);
  auto dry = run("context_compact", R"({"dry_run":true,"strategy":"3zone","reason":"test"})");
  EXPECT_EQ(dry.rc, 0);
  EXPECT_EQ(dry.text.rfind("[context_compact dry-run]\n  messages: 6\n", 0), 0u) << dry.text;
  EXPECT_NE(dry.text.find("  strategy: 3zone\n  keep_recent_tokens: 40000\n  reason: test\n"), std::string::npos)
      << dry.text;
  EXPECT_EQ(morvek_conv_count(s.session->conversation), before);

  morvek_agent_access_t table = recording_table();
  s.ref.table = &table;
  static const struct {
    const char *args, *op;
    long long keep;
    const char *text;
    int rc;
  } cases[] = {
      {R"({"strategy":"3zone","keep_recent_tokens":8000})", "3zone", 8000, "", 0},
      {R"({"strategy":"preserve_tail","summary":"S","keep_recent_tokens":100})", "summary", 100, "S", 0},
      {R"({"strategy":"preserve_tail","summary":""})", "summary", 40000, "(none)", 0},
      {R"({"strategy":"placeholder","summary":"P"})", "elide", -1, "P", 0},
      {R"({})", "llm", 40000, "", -1402},
  };
  for (const auto &c : cases) {
    g_rec = {};
    auto r = run("context_compact", c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(g_rec.op, c.op) << c.args;
    EXPECT_EQ(g_rec.keep, c.keep) << c.args;
    EXPECT_EQ(g_rec.text, c.text) << c.args;
    if (c.rc == 0) {
      EXPECT_EQ(r.text.rfind("[context_compact success]\n", 0), 0u) << r.text;
    } else {
      EXPECT_EQ(r.text,
                "[context_compact error: rc=-1402, strategy=auto]\n  message: compaction failed (circuit "
                "breaker or LLM summarization failure)\n");
    }
  }
  morvek_harness_config_t bare{};
  auto none = call("context_compact", "{}", &bare, a);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.text, "[context_compact error: no active context found]\n");
}

TEST_F(MemoryTools, DryRunWithoutAWindowReportsNoneUsed) {
  agentfix::SessionRef s;
  s.attach(&cfg);
  morvek_conv_set_context_window(s.session->conversation, 0);
  auto dry = run("context_compact", R"({"dry_run":true})");
  EXPECT_NE(dry.text.find("(0.0% used)"), std::string::npos) << dry.text;
}

class CompactInTurn : public turnfix::TurnTest {};

TEST_F(CompactInTurn, AutoSummarisesThroughTheTurnsModel) {
  Family family{morvek_tool_memory_register};
  const char *summary = "## Compaction Summary\n\n**Objective**: finish the port\n\n**Next Action**: run the tests";
  serve(turnfix::script({turnfix::call_step("context_compact", R"({"keep_recent_tokens":50,"reason":"full"})"),
                         turnfix::json_reply_step(summary), turnfix::text_step("compacted and done")}));
  opts_.compact_enabled = 0;  // only the tool compacts
  opts_.auto_approve = 1;
  for (int i = 0; i < 12; i++) {
    morvek_conv_add_user(conv_, ("question " + std::to_string(i) + " " + std::string(1500, 'q')).c_str());
    morvek_api_result_t reply{};
    std::string text = "answer " + std::to_string(i) + " " + std::string(1500, 'a');
    reply.content = text.c_str();
    reply.content_len = text.size();
    morvek_conv_add_assistant(conv_, &reply);
  }
  // Over-full: the history fills the request byte budget to halfway
  // between the second and third tier, where the staircase asks the model.
  const size_t p2 = morvek_conv_tier2_pct(conv_), p3 = morvek_conv_tier3_pct(conv_);
  morvek_conv_set_request_byte_budget(conv_, morvek_conv_byte_count(conv_) * 200 / (p2 + p3));
  const size_t before = morvek_conv_count(conv_);
  EXPECT_EQ(run("compact now"), 0);
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0].rfind("context_compact=[context_compact success]\n  strategy: auto\n", 0), 0u)
      << rec_.results[0];
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].body.find("context compactor"), std::string::npos);  // the compactor's own request
  EXPECT_NE(reqs[2].body.find("finish the port"), std::string::npos);    // the summary went on
  EXPECT_LT(morvek_conv_count(conv_), before);
  expect_paired();
}

}  // namespace
