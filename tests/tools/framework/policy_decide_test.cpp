// The permission decision: rules loaded from the configuration file decide
// in file order (an unknown action word is ask, never allow); allow rules
// hold only where the canonical path matches; every mode against every
// pre-check result with and without automatic approval; bypass and
// automatic approval still honour deny and must-ask rules; plan mode denies
// writers whatever the rules say; web rules match the bare host; session
// rules; access classes.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "support/testkit.h"
#include "tools/framework/policy.h"
#include "tools/tools_env.h"

namespace {

int noop(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *, void *) {
  return 0;
}

// Owns the arena that the parser is given. json() hands out bare pointers that nobody frees one by
// one, so the holder has to live as long as they are in use.
struct arena_holder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~arena_holder() { morvek_arena_free(a); }
  // A text that does not parse marks the test as failed and prints the text, but the test runs on.
  const morvek_json_value_t *json(const std::string &text) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(text.c_str(), 0, a, &v), 0) << text;
    return v;
  }
  // The path is pasted between quotes without escaping, so it must not contain a quote or a
  // backslash.
  const morvek_json_value_t *path(const std::string &p) { return json("{\"path\":\"" + p + "\"}"); }
};

// With the defaults this describes a writer with no pre-check and risk 0; the tests pass only what
// a case depends on.
morvek_tool_def_t tool(const char *name, const char *group, bool ro = false, morvek_tool_precheck_fn pc = nullptr,
                       int risk = 0) {
  morvek_tool_def_t t{};
  t.name = name;
  t.group = group;
  t.read_only = ro;
  t.precheck = pc;
  t.risk = risk;
  t.parameters = "{}";
  t.handler = noop;
  return t;
}

// Owns a rule table loaded from the file. The process-wide setting keeps this very pointer, so the
// destructor first takes the table out of use and only then frees it; the other order would leave
// a dangling pointer for a moment.
struct loaded_rules {
  morvek_permission_rule_t *rules = nullptr;
  size_t n = 0;
  ~loaded_rules() {
    morvek_perm_set_rules(nullptr, 0);
    morvek_config_free_permissions(rules);
  }
};

// Clears the whole rule before filling it, so no stale bytes remain. The category flag picks the
// matcher that sees the rule: category rules are skipped by the tool matcher, and tool rules by
// the category matcher.
void rule(morvek_permission_rule_t &r, const char *name, const char *pattern, int action, bool category = false) {
  memset(&r, 0, sizeof r);
  snprintf(r.name, sizeof r.name, "%s", name);
  snprintf(r.pattern, sizeof r.pattern, "%s", pattern);
  r.action = action;
  r.is_category = category;
}

TEST(PermissionDecision, FileRulesDecide) {
  ToolsEnv env;
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(env.home() + "/.config/morvek")).status, 0);
  testkit::write_file(env.config(),
                      "permission.bash.git * = allow\n"
                      "permission.bash.rm * = Allow\n"
                      "permission.bash = deny\n"
                      "permission.write_file./tmp/* = allow\n"
                      "permission.mcp:files = ask\n"
                      "permission.read_file.~/private/* = deny\n");
  loaded_rules r;
  // The capture has to start before the load, because the warning about "Allow" is printed while
  // the file is read.
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_config_load_permissions(nullptr, &r.rules, &r.n), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unknown action \"Allow\" \u2014 using ask (fail-safe)"), std::string::npos);
  // All six lines become rules: the one with the unknown action word is kept as ask instead of
  // being dropped, which would let "rm" fall through to a later rule.
  ASSERT_EQ(r.n, 6u);
  morvek_perm_set_rules(r.rules, r.n);
  size_t n = 0;
  EXPECT_EQ(morvek_perm_rules(&n), r.rules);  // the same table, not a copy
  EXPECT_EQ(n, 6u);

  // Real places for the canonical-path cases.
  mkdir((env.home() + "/private").c_str(), 0755);
  testkit::write_file(env.home() + "/private/key.txt", "k");
  ASSERT_EQ(symlink((env.home() + "/private/key.txt").c_str(), (env.project() + "/link.txt").c_str()), 0);
  // A link under /tmp whose target lies outside it (the temporary folders
  // of the test are under /tmp themselves).
  std::string elsewhere = "/";
  // The process id keeps test runs at the same time from sharing one link name.
  std::string tlink = "/tmp/morvek-decide-link-" + std::to_string(getpid());
  // A link left by an earlier run with the same id would make symlink() fail.
  unlink(tlink.c_str());
  ASSERT_EQ(symlink(elsewhere.c_str(), tlink.c_str()), 0);

  morvek_tool_def_t bash = tool("bash", "bash"), write = tool("write_file", "edit"),
                    read = tool("read_file", "read", true), mcp = tool("files:read", "mcp:files", true);
  struct decide_case {
    const morvek_tool_def_t *t;
    std::string subject_json;
    int mode, expect;
  };
  arena_holder h;
  std::string priv = env.home() + "/private/key.txt";
  // Rules come first and the mode fills the gap. "git status" hits the first rule and passes in
  // ask mode; "ls" misses both the git and rm patterns and reaches the plain bash deny, so allow
  // mode does not help it. "/srv/x" matches no rule, so the same call is denied in deny mode and
  // passes in allow mode. "link.txt" is denied only because it leads to ~/private/key.txt.
  const decide_case cases[] = {
      {&bash, R"({"command":"git status"})", MORVEK_PERM_ASK, 0},
      {&bash, R"({"command":"rm -rf /"})", MORVEK_PERM_BYPASS, MORVEK_TOOLS_ASK},  // "Allow" reads as ask
      {&bash, R"({"command":"ls"})", MORVEK_PERM_ALLOW, MORVEK_TOOLS_DENY},
      {&write, R"({"path":"/tmp/a.txt"})", MORVEK_PERM_ASK, 0},
      // An allow rule holds only where the canonical path matches it too.
      {&write, R"({"path":"/tmp/../etc/x"})", MORVEK_PERM_ASK, MORVEK_TOOLS_ASK},
      {&write, "{\"path\":\"" + tlink + "/x\"}", MORVEK_PERM_DENY, MORVEK_TOOLS_DENY},
      // A deny rule holds where either path matches.
      {&read, R"({"path":"link.txt"})", MORVEK_PERM_ALLOW, MORVEK_TOOLS_DENY},
      {&read, "{\"path\":\"" + priv + "\"}", MORVEK_PERM_ALLOW, MORVEK_TOOLS_DENY},
      {&write, R"({"path":"/tmp/.env"})", MORVEK_PERM_ASK, 0},  // the user's earlier allow wins
      {&write, R"({"path":"/srv/x"})", MORVEK_PERM_DENY, MORVEK_TOOLS_DENY},
      {&write, R"({"path":"/srv/x"})", MORVEK_PERM_ALLOW, 0},
      {&mcp, R"({"path":"x"})", MORVEK_PERM_ALLOW, MORVEK_TOOLS_ASK},
      {&read, R"({"path":"/etc/hosts"})", MORVEK_PERM_PLAN, 0},
  };
  for (const decide_case &c : cases) {
    // cfg.rules stays null here, so the rules that decide are the process-wide ones set above.
    morvek_harness_config_t cfg{};
    cfg.permission_mode = c.mode;
    EXPECT_EQ(morvek_policy_decide(c.t, h.json(c.subject_json), &cfg), c.expect) << c.t->name << " " << c.subject_json;
  }
  // The built-in credential rules ask even under bypass.
  morvek_tool_def_t move = tool("move_file", "edit");
  morvek_harness_config_t bypass{};
  bypass.permission_mode = MORVEK_PERM_BYPASS;
  EXPECT_EQ(morvek_policy_decide(&move, h.json(R"({"source":"/home/u/.ssh/id_rsa"})"), &bypass), MORVEK_TOOLS_MUST_ASK);
  // Without a context the process-wide rules still apply.
  EXPECT_EQ(morvek_policy_decide(&bash, h.json(R"({"command":"ls"})"), nullptr), MORVEK_TOOLS_DENY);
  unlink(tlink.c_str());
}

// The first two rules are category rules and the third is a tool rule. "make all" fits both bash
// rules and gets deny because that one stands first; swapping them would give allow.
TEST(PermissionDecision, FirstMatchInOrder) {
  morvek_permission_rule_t r[3];
  rule(r[0], "bash", "make*", MORVEK_PERM_ACTION_DENY, true);
  rule(r[1], "bash", "*", MORVEK_PERM_ACTION_ALLOW, true);
  rule(r[2], "", "", MORVEK_PERM_ACTION_ASK);  // empty name and pattern: any tool
  EXPECT_EQ(morvek_policy_match_category_rules(r, 3, "bash", "make all"), MORVEK_PERM_ACTION_DENY);
  EXPECT_EQ(morvek_policy_match_category_rules(r, 3, "bash", "ls"), MORVEK_PERM_ACTION_ALLOW);
  // The third rule would fit anything, but it is not a category rule, so this matcher passes it
  // over and reports -1 for no match.
  EXPECT_EQ(morvek_policy_match_category_rules(r, 3, "web", "u"), -1);
  EXPECT_EQ(morvek_policy_match_tool_rules(r, 3, "web_fetch", "u"), MORVEK_PERM_ACTION_ASK);
  // The count of 2 leaves out the catch-all rule, and the two category rules do not apply to a
  // tool.
  EXPECT_EQ(morvek_policy_match_tool_rules(r, 2, "web_fetch", "u"), -1);
  EXPECT_EQ(morvek_policy_match_tool_rules(nullptr, 0, "x", "z"), -1);
  EXPECT_EQ(morvek_policy_match_category_rules(r, 3, "", "z"), -1);
}

// The pre-check signature has no room for a caller's own data, so each table row passes its wanted
// result to fixed_precheck through this variable, set before the decision.
int pc_value;
int fixed_precheck(const morvek_json_value_t *, const morvek_harness_config_t *, const morvek_harness_config_t *) {
  return pc_value;
}

// Runs each row through all five modes with a tool and path that no rule is set up for, so the
// result depends on the pre-check, the risk, the read-only flag, automatic approval and the mode.
TEST(PermissionDecision, ModesPrechecksAndAutoApprove) {
  ToolsEnv env;
  arena_holder h;
  const morvek_json_value_t *args = h.path("/srv/data/f");
  // The value 1 only marks a row; the loop turns it into a null pre-check pointer. It must differ
  // from the real pre-check results used in the table.
  enum { NONE = 1 };  // no pre-check at all
  const int A = 0, D = MORVEK_TOOLS_DENY, K = MORVEK_TOOLS_ASK, M = MORVEK_TOOLS_MUST_ASK;
  struct row {
    int precheck, risk;
    bool ro, autoa;
    // Indexed directly by the mode number, so the order here has to follow the numeric values of
    // the modes.
    int expect[5];  // modes ask, allow, deny, bypass, plan
  };
  // Automatic approval lifts even deny mode: a plain writer goes from D to A there. A pre-check
  // that denies still wins everywhere. A risky ask depends on the risk: with 2 it becomes a
  // must-ask, while with 1 it acts like a plain ask, giving K, A, D, A, D. Plan turns a writer's
  // must-ask into a denial, but a read-only tool keeps it. A plain ask also takes away a read-only
  // tool's free pass in ask mode, so A becomes K.
  const row rows[] = {
      {NONE, 0, false, false, {K, A, D, A, D}},
      {NONE, 0, true, false, {A, A, D, A, A}},
      {NONE, 0, false, true, {A, A, A, A, D}},
      {0, 0, false, false, {K, A, D, A, D}},
      {0, 0, true, true, {A, A, A, A, A}},
      {D, 0, true, true, {D, D, D, D, D}},
      {M, 0, false, false, {M, M, M, M, D}},
      {M, 0, false, true, {M, M, M, M, D}},  // automatic approval does not skip a must-ask
      {M, 0, true, true, {M, M, M, M, M}},
      {MORVEK_TOOLS_ASK_RISKY, 2, false, false, {M, M, M, M, D}},
      {MORVEK_TOOLS_ASK_RISKY, 2, true, true, {M, M, M, M, M}},
      {MORVEK_TOOLS_ASK_RISKY, 1, false, false, {K, A, D, A, D}},
      {MORVEK_TOOLS_ASK_RISKY, 1, false, true, {A, A, A, A, D}},
      {K, 0, false, false, {K, A, D, A, D}},
      {K, 0, true, false, {K, A, D, A, A}},
      {K, 0, false, true, {A, A, A, A, D}},
  };
  for (const row &r : rows) {
    pc_value = r.precheck;
    morvek_tool_def_t t = tool("some_tool", "misc", r.ro, r.precheck == NONE ? nullptr : fixed_precheck, r.risk);
    for (int mode = 0; mode < 5; mode++) {
      morvek_harness_config_t cfg{};
      cfg.permission_mode = mode;
      cfg.auto_approve = r.autoa;
      EXPECT_EQ(morvek_policy_decide(&t, args, &cfg), r.expect[mode])
          << "precheck " << r.precheck << " risk " << r.risk << " ro " << r.ro << " auto " << r.autoa << " mode "
          << mode;
    }
  }
}

TEST(PermissionDecision, ShortcutsStillHonourRules) {
  ToolsEnv env;
  arena_holder h;
  morvek_permission_rule_t rules[2];
  // "/srv/keep/a" fits both patterns, so the narrow allow must stand before the wide deny; in the
  // other order it would be denied.
  rule(rules[0], "write_file", "/srv/keep/*", MORVEK_PERM_ACTION_ALLOW);
  rule(rules[1], "write_file", "/srv/*", MORVEK_PERM_ACTION_DENY);
  morvek_tool_def_t write = tool("write_file", "edit", false, morvek_policy_precheck_write);
  // Without this the write pre-check would object to paths outside the project, and "/opt/free"
  // would not show what the rules and modes do by themselves.
  env.set("MORVEK_WRITE_ALLOW_OUTSIDE", "1");
  for (int mode : {MORVEK_PERM_BYPASS, MORVEK_PERM_ASK}) {
    morvek_harness_config_t cfg{};
    cfg.permission_mode = mode;
    // Set only for ask mode, so each pass tries one shortcut alone: first bypass, then automatic
    // approval.
    cfg.auto_approve = mode == MORVEK_PERM_ASK;
    cfg.rules = rules;
    cfg.rule_count = 2;
    EXPECT_EQ(morvek_policy_decide(&write, h.path("/srv/other"), &cfg), MORVEK_TOOLS_DENY) << mode;
    EXPECT_EQ(morvek_policy_decide(&write, h.path("/srv/keep/a"), &cfg), 0) << mode;  // the earlier allow wins
    // No rule in the table covers /opt, so this denial comes from the file name ending in .pem.
    EXPECT_EQ(morvek_policy_decide(&write, h.path("/opt/x.pem"), &cfg), MORVEK_TOOLS_DENY) << mode;  // pre-check
    EXPECT_EQ(morvek_policy_decide(&write, h.path(env.home() + "/.ssh/authorized_keys"), &cfg), MORVEK_TOOLS_MUST_ASK)
        << mode;  // built-in rule
    EXPECT_EQ(morvek_policy_decide(&write, h.path("/opt/free"), &cfg), 0) << mode;
  }
  // Plan mode denies a writer whatever an allow rule says.
  morvek_harness_config_t plan{};
  plan.permission_mode = MORVEK_PERM_PLAN;
  plan.rules = rules;
  plan.rule_count = 2;
  EXPECT_EQ(morvek_policy_decide(&write, h.path("/srv/keep/a"), &plan), MORVEK_TOOLS_DENY);
  morvek_tool_def_t read = tool("read_file", "read", true);
  morvek_permission_rule_t deny_read;
  rule(deny_read, "read_file", "/srv/*", MORVEK_PERM_ACTION_DENY);
  // Replaces the write rules, so the read tool is judged by the one deny rule: "/srv/a" is
  // refused, while "/opt/a" matches nothing and plan mode lets a read-only tool through.
  plan.rules = &deny_read;
  plan.rule_count = 1;
  EXPECT_EQ(morvek_policy_decide(&read, h.path("/srv/a"), &plan), MORVEK_TOOLS_DENY);  // a deny rule tightens plan
  EXPECT_EQ(morvek_policy_decide(&read, h.path("/opt/a"), &plan), 0);
}

TEST(PermissionDecision, WebRulesMatchTheBareHost) {
  morvek_permission_rule_t r;
  rule(r, "web_fetch", "web:*.example.com", MORVEK_PERM_ACTION_ALLOW);
  struct web_case {
    const char *url;
    int action;
  };
  const web_case cases[] = {
      {"https://api.EXAMPLE.com/x", 0},       {"https://user:pw@api.example.com:8443/p", 0},
      {"https://api.example.com.evil.net/", -1}, {"https://evil.net/?u=a.example.com", -1},
      {"api.example.com", -1},                 {"http://[api.example.com]:80/", 0},
      {"https://evil.net@api.example.com/", 0}, {"https://api.example.com@evil.net/", -1},
  };
  for (const web_case &c : cases) EXPECT_EQ(morvek_policy_match_tool_rules(&r, 1, "web_fetch", c.url), c.action) << c.url;
}

TEST(PermissionDecision, SessionRules) {
  ToolsEnv env;
  arena_holder h;
  auto *table = new morvek_session_rules_t{};
  // A name of 64 characters, an empty name and an action of 3 are each refused with -22. None of
  // them uses up a slot, as the fill loop below relies on.
  EXPECT_EQ(morvek_policy_session_allow(table, std::string(64, 'x').c_str(), "*", 0), -22);
  EXPECT_EQ(morvek_policy_session_allow(table, "", "*", 0), -22);
  EXPECT_EQ(morvek_policy_session_allow(table, "t", "*", 3), -22);
  EXPECT_EQ(morvek_policy_session_allow(table, "edit_file", "/home/u/a.c", 0), 0);
  morvek_tool_def_t edit = tool("edit_file", "edit");
  morvek_harness_config_t cfg{};
  cfg.session_rules = table;
  EXPECT_EQ(morvek_policy_decide(&edit, h.path("/home/u/a.c"), &cfg), 0);
  // A zeroed context means ask mode, so a path without a session rule comes back as ask; the pass
  // for a.c is due to the rule alone.
  EXPECT_EQ(morvek_policy_decide(&edit, h.path("/home/u/b.c"), &cfg), MORVEK_TOOLS_ASK);
  EXPECT_TRUE(morvek_policy_session_allowed(table, "edit_file", "/home/u/a.c"));
  EXPECT_FALSE(morvek_policy_session_allowed(table, "edit_file", "/home/u/b.c"));
  // Starts at 1 because the edit_file rule already holds a slot; 63 more fill the table of 64, and
  // the next one gets MORVEK_TOOLS_EFULL.
  for (int i = 1; i < 64; i++) ASSERT_EQ(morvek_policy_session_allow(table, "t", nullptr, 0), 0);
  EXPECT_EQ(morvek_policy_session_allow(table, "t", nullptr, 0), MORVEK_TOOLS_EFULL);
  // A null pattern is stored as "*", so it covers any argument.
  EXPECT_STREQ(table->rules[1].pattern, "*");
  morvek_policy_session_clear(table);
  EXPECT_EQ(morvek_policy_session_count(table), 0u);
  delete table;
  // A pattern made from an argument matches that argument only.
  const char *p = morvek_policy_literal_pattern(h.a, "ls *");
  EXPECT_STREQ(p, "ls \\*");
  morvek_permission_rule_t r;
  rule(r, "bash", p, 0);
  EXPECT_EQ(morvek_policy_match_tool_rules(&r, 1, "bash", "ls *"), 0);
  EXPECT_EQ(morvek_policy_match_tool_rules(&r, 1, "bash", "ls ; rm -rf ~"), -1);
  // The star, question mark, opening bracket and backslash get a backslash in front; a closing
  // bracket stays as it is.
  EXPECT_STREQ(morvek_policy_literal_pattern(h.a, "a?[b]\\"), "a\\?\\[b]\\\\");
}

TEST(PermissionDecision, AccessClasses) {
  const char *name = nullptr;
  int cls = -1, counts[6] = {};
  // Walks the class table until an index is refused. Each class is used as an index into counts,
  // so it must lie between 0 and 5.
  for (int i = 0; morvek_policy_access_class_at(i, &name, &cls) == 0; i++) counts[cls]++;
  // One count is added per entry, so the sum is the table's length. Adding an entry means changing
  // 120 both here and in the check that index 120 is past the end.
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3] + counts[4] + counts[5], 120);
  EXPECT_EQ(morvek_policy_access_class_at(120, &name, &cls), -1);
  struct pc {
    const char *name;
    int cls;
    bool parallel;
  };
  // Being fit to run in parallel does not follow from the class: web_fetch and web_save are both
  // class 5, yet only the first qualifies, and the same split shows in class 0 between "now" and
  // "lsp_hover".
  const pc cases[] = {{"read_file", 1, true}, {"now", 0, true},         {"web_fetch", 5, true},
                      {"web_save", 5, false}, {"image_generate", 5, false}, {"svn_update", 5, false},
                      {"write_file", 2, false}, {"bash", 3, false},      {"github:create_issue", 0, false},
                      {"lsp_hover", 0, false}};
  for (const pc &c : cases) {
    // Group and read-only flag are the same for every case, so the differences in the results come
    // from the name.
    morvek_tool_def_t t = tool(c.name, "x");
    EXPECT_EQ(morvek_policy_access_class(&t), c.cls) << c.name;
    EXPECT_EQ(morvek_policy_parallel_safe(&t), c.parallel) << c.name;
  }
  EXPECT_EQ(morvek_policy_access_class(nullptr), 0);
  EXPECT_TRUE(morvek_policy_is_read_class(1));
  EXPECT_TRUE(morvek_policy_is_write_class(2));
}

}  // namespace
