// The introspection and environment tools: the clock against date(1), the
// environment with its redactions (names and passwords inside URLs), and the
// tool listing, tool record and context figures as one table of cases.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ext/lsp.h"
#include "tools/agent/agent_tools_fixture.h"
#include "tools/agent/introspect.h"
#include "tools/families.h"
#include "tools/framework/readreg.h"
#include "tools/tools_env.h"

namespace {

using agentfix::call;
using agentfix::Family;

struct Introspect : ::testing::Test {
  ToolsEnv env;
  Family introspect{morvek_tool_introspect_register};
  Family environ{morvek_tool_env_register};
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  ~Introspect() override { morvek_arena_free(a); }
  agentfix::Reply run(const char *name, const std::string &args) { return call(name, args, &cfg, a); }
};

TEST_F(Introspect, RegistrarsReturnTheirCountsInOrder) {
  EXPECT_EQ(introspect.rc(), 5);
  EXPECT_EQ(environ.rc(), 2);
  EXPECT_EQ(introspect.names(),
            (std::vector<std::string>{"suggestion", "repository_map", "session_status", "list_tools", "tool_info"}));
  EXPECT_EQ(environ.names(), (std::vector<std::string>{"read_env", "now"}));
  for (const std::string &n : {std::string("suggestion"), std::string("now"), std::string("list_tools")}) {
    const morvek_tool_def_t *d = morvek_tools_find(n.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->read_only && d->concurrency_safe && !d->destructive) << n;
    EXPECT_STREQ(d->group, "read");
    EXPECT_EQ(d->hidden != 0, n == "suggestion");
  }
}

TEST_F(Introspect, NowInUtcAgreesWithDate) {
  testkit::RunResult date = testkit::run_shell("date +%s");
  if (date.status != 0) {
    if (testkit::in_ci()) FAIL() << "needs date";
    GTEST_SKIP() << "needs date";
  }
  auto r = run("now", R"({"timezone":"utc"})");
  ASSERT_EQ(r.rc, 0) << r.text;
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(r.text.c_str(), r.text.size(), a, &v), 0) << r.text;
  const long long secs = morvek_json_as_int(morvek_json_object_get(v, "epoch_seconds"), -1);
  EXPECT_LE(llabs(secs - atoll(date.out.c_str())), 2) << r.text;
  std::string iso = morvek_json_as_string(morvek_json_object_get(v, "iso"), "");
  ASSERT_FALSE(iso.empty());
  EXPECT_EQ(iso.back(), 'Z');
  EXPECT_EQ(iso.size(), 20u) << iso;
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "utc_offset_minutes"), -1), 0);
  EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(v, "timezone"), ""), "utc");
  const long long nanos = morvek_json_as_int(morvek_json_object_get(v, "epoch_nanos"), -1);
  EXPECT_TRUE(nanos >= 0 && nanos < 1000000000LL);

  // Any other zone is local time, whose text carries its offset.
  auto local = run("now", "{}");
  ASSERT_EQ(local.rc, 0);
  EXPECT_NE(local.text.find("\"timezone\":\"local\""), std::string::npos) << local.text;
}

TEST_F(Introspect, ReadEnvShowsPlainValuesAndRedactsCredentials) {
  env.set("MY_API_KEY", "sk-123");
  env.set("KEYBOARD_LAYOUT", "de");
  env.set("OPENAI_ORG_ID", "org-1");
  env.set("X_BEARER_VALUE", "b");
  env.set("DATABASE_URL", "postgres://u:pw@h/db");
  env.set("CACHE_URL", "redis://justuser@cache:6379/0?a=b@c");
  env.set("PLAIN_SETTING", "https://example.test/a@b");
  unsetenv("MORVEK_NOT_SET_ANYWHERE");
  auto r = run("read_env", R"({"names":["HOME","MY_API_KEY","KEYBOARD_LAYOUT","OPENAI_ORG_ID","X_BEARER_VALUE",)"
                           R"("DATABASE_URL","CACHE_URL","PLAIN_SETTING","MORVEK_NOT_SET_ANYWHERE",7,""]})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "HOME=" + env.home() +
                        "\nMY_API_KEY=[REDACTED]\nKEYBOARD_LAYOUT=[REDACTED]\nOPENAI_ORG_ID=[REDACTED]\n"
                        "X_BEARER_VALUE=[REDACTED]\nDATABASE_URL=postgres://u:[REDACTED]@h/db\n"
                        "CACHE_URL=redis://[REDACTED]@cache:6379/0?a=b@c\nPLAIN_SETTING=https://example.test/a@b\n"
                        "MORVEK_NOT_SET_ANYWHERE=(unset)\n");
  for (const char *n : {"MY_API_KEY", "KEYBOARD_LAYOUT", "OPENAI_ORG_ID", "X_BEARER_VALUE", "DATABASE_URL", "CACHE_URL",
                        "PLAIN_SETTING"})
    unsetenv(n);

  auto bad = run("read_env", R"({"names":"HOME"})");
  EXPECT_EQ(bad.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(bad.text, "missing 'names' array");
}

TEST(ReadEnvRedaction, NamesAndUrls) {
  static const struct {
    const char *name;
    bool secret;
  } names[] = {{"HOME", false},           {"my_api_key", true}, {"github_token", true}, {"OPENAI_ORGANIZATION", true},
               {"wallet_mnemonic", true}, {"XAUTHORITY", true}, {"PATH", false},        {"EDITOR", false}};
  for (const auto &n : names) EXPECT_EQ(morvek_env_secret_name(n.name), n.secret) << n.name;

  static const struct {
    const char *in, *out;
  } urls[] = {
      {"postgres://u:pw@h/db", "postgres://u:[REDACTED]@h/db"},
      {"https://user@host/x", "https://[REDACTED]@host/x"},
      {"https://u:p@ss@host", "https://u:[REDACTED]@host"},  // the last "@" ends the user part
      {"https://host/path@x", "https://host/path@x"},
      {"https://host?q=a@b", "https://host?q=a@b"},
      {"a=http://x:1@h1 b=ftp://y:2@h2/", "a=http://x:[REDACTED]@h1 b=ftp://y:[REDACTED]@h2/"},
      {"no url here", "no url here"},
      {"://@", "://[REDACTED]@"},
  };
  for (const auto &u : urls) EXPECT_EQ(morvek_env_redact_urls(u.in), u.out) << u.in;
}

// A record with a long description for the listing cases.
struct LongTool {
  std::string name, desc;
  morvek_tool_def_t def{};
  LongTool(const std::string &n, size_t desc_len, const char *group = "probe") : name(n), desc(desc_len, 'd') {
    def.name = name.c_str();
    def.description = desc.c_str();
    def.parameters = R"({"type":"object"})";
    def.handler = [](const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *o,
                     void *) {
      o->text = "";
      return 0;
    };
    def.group = group;
    EXPECT_EQ(morvek_tools_register(&def), 0);
  }
  ~LongTool() { morvek_tools_unregister(name.c_str()); }
};

// Every listing, record and status case of the tools' contracts in one table.
TEST_F(Introspect, ListToolsToolInfoAndSessionStatusCases) {
  LongTool long_one("probe_long", 300);
  morvek_readreg_t *reg = morvek_readreg_new();
  morvek_readreg_record(reg, "/src/a.c", 11);
  morvek_readreg_record(reg, "/src/\"b\".c", 12);
  const struct {
    const char *tool, *args;
    size_t window, estimate;
    int rc;
    const char *want;  // a piece the text must hold
    const char *not_want;
  } cases[] = {
      {"tool_info", R"({"name":"list_tools","format":"xml"})", 0, 0, 0, "name: list_tools\ngroup: read\nrisk: 0\n",
       "available:"},
      {"tool_info", R"({"name":"list_tools","format":"json"})", 0, 0, 0, "\"available\":true,\"missing_command\":\"\"",
       nullptr},
      {"tool_info", R"({"name":"no_such_tool"})", 0, 0, MORVEK_TOOLS_EINVAL,
       "tool_info: no tool named 'no_such_tool' (try list_tools)", nullptr},
      {"tool_info", R"({"name":""})", 0, 0, MORVEK_TOOLS_EINVAL, "missing 'name'", nullptr},
      {"list_tools", R"({"group":"nosuch"})", 0, 0, 0, "{\"matched\":0,\"group\":\"nosuch\",\"name_glob\":\"\"}\n",
       "\"name\""},
      {"list_tools", R"({"name_glob":"probe_*"})", 0, 0, 0, nullptr, nullptr},               // the cut description
      {"list_tools", R"({"name_glob":"probe_*","verbose":true})", 0, 0, 0, nullptr, "..."},  // in full
      {"list_tools", R"({"group":"read","name_glob":"now"})", 0, 0, 0, "{\"name\":\"now\",", "{\"matched\""},
      {"session_status", "{}", 0, 500, 0,
       "\"budget_max\":0,\"token_estimate\":500,\"bytes_per_token\":4,\"used_pct\":0,", nullptr},
      {"session_status", "{}", 1000, 1500, 0, "\"used_pct\":100,", nullptr},
      {"session_status", "{}", 1000, 250, 0, "\"used_pct\":25,", nullptr},
      {"session_status", "{}", 1000, 250, 0,
       "\"read_paths_count\":2,\"read_paths_sample\":[{\"path\":\"/src/a.c\",\"mtime\":11},{\"path\":\"/src/"
       "\\\"b\\\".c\",\"mtime\":12}]}",
       nullptr},
      {"suggestion", R"({"type":"warning","text":"x"})", 0, 0, 0, "{\"error\":\"unknown type value\"}", nullptr},
      {"suggestion", R"({"type":"prompt","text":"run the tests"})", 0, 0, 0, "[suggestion: prompt] run the tests",
       nullptr},
  };
  // The two description needles of rows 5 and 6.
  const std::string cut = std::string("\"description\":\"") + std::string(240, 'd') + "...\"";
  const std::string full = std::string(300, 'd') + "\"";
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    const auto &c = cases[i];
    cfg = morvek_harness_config_t{};
    cfg.context_window = c.window;
    cfg.token_estimate = c.estimate;
    cfg.read_paths = reg;
    auto r = run(c.tool, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.tool << " " << c.args << ": " << r.text;
    const std::string want = c.want ? std::string(c.want) : i == 5 ? cut : full;
    EXPECT_NE(r.text.find(want), std::string::npos) << c.tool << " " << c.args << ": " << r.text;
    if (c.not_want) {
      EXPECT_EQ(r.text.find(c.not_want), std::string::npos) << c.tool << " " << c.args << ": " << r.text;
    }
  }
  morvek_readreg_free(reg);
  auto none = call("session_status", "{}", nullptr, a);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.text, "context_status: dispatch context unavailable");
}

TEST_F(Introspect, ListToolsEndsWithTheDroppedCountWhenTheListingIsFull) {
  std::vector<std::unique_ptr<LongTool>> many;
  for (int i = 0; i < 40; i++) many.push_back(std::make_unique<LongTool>("probe_big_" + std::to_string(i), 2000));
  auto r = run("list_tools", R"({"verbose":true})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_LT(r.text.size(), 65536u);
  const size_t tail = r.text.rfind("{\"truncated\":true,\"dropped\":");
  ASSERT_NE(tail, std::string::npos) << r.text.substr(r.text.size() - 200);
  const int dropped = atoi(r.text.c_str() + tail + strlen("{\"truncated\":true,\"dropped\":"));
  size_t listed = 0;
  for (size_t p = r.text.find("\"name\":\"probe_big_"); p != std::string::npos;
       p = r.text.find("\"name\":\"probe_big_", p + 1))
    listed++;
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(listed + static_cast<size_t>(dropped), 40u);
}

TEST_F(Introspect, ToolInfoNamesTheMissingProgramOfAFamilyTool) {
  // PATH without any of the family programs.
  testkit::TempDir bin;
  const char *old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", bin.path().c_str(), 1);
  struct Case {
    const char *tool, *program;
  };
  std::vector<Case> cases = {{"lsp_diagnostics", "clangd"}};
  if (morvek_git_tool_count() > 0) cases.push_back({"git_status", "git"});
  for (const Case &c : cases) {
    auto text = run("tool_info", std::string(R"({"name":")") + c.tool + "\"}");
    EXPECT_EQ(text.rc, 0) << text.text;
    EXPECT_NE(text.text.find(std::string("available: false (missing command: ") + c.program + ")\n"), std::string::npos)
        << text.text;
    auto json = run("tool_info", std::string(R"({"name":")") + c.tool + R"(","format":"json"})");
    EXPECT_EQ(json.rc, 0);
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(json.text.c_str(), json.text.size(), a, &v), 0) << json.text;
    EXPECT_FALSE(morvek_json_as_bool(morvek_json_object_get(v, "available"), true));
    EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(v, "missing_command"), ""), c.program);
    EXPECT_EQ(morvek_json_object_get(v, "parameters_schema")->type, MORVEK_JSON_OBJECT);
  }
  setenv("PATH", saved.c_str(), 1);
}

TEST(RepositoryMapQuery, FirstIdentifierOfThreeOrMoreCharacters) {
  static const struct {
    const char *query, *symbol;
  } cases[] = {{"fix the parse_config path", "fix"},
               {"a parse_config", "parse_config"},
               {"1abc ab _x9z", "_x9z"},
               {"to be", nullptr},
               {"", nullptr}};
  for (const auto &c : cases) {
    char out[64];
    bool found = morvek_repomap_query_symbol(c.query, out, sizeof out);
    EXPECT_EQ(found, c.symbol != nullptr) << c.query;
    if (found && c.symbol) {
      EXPECT_STREQ(out, c.symbol) << c.query;
    }
  }
  std::string longest(100, 'q');
  char out[64];
  ASSERT_TRUE(morvek_repomap_query_symbol(longest.c_str(), out, sizeof out));
  EXPECT_EQ(strlen(out), 63u);
}

TEST_F(Introspect, RepositoryMapWithoutSymbolsSaysSo) {
  auto r = run("repository_map", R"({"query":"anything"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "No symbols found. The repository may be empty or contain only unsupported file types.");
}

}  // namespace
