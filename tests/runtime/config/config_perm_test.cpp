// Permission rules and gate settings: reading rule lines (first column
// only, fail-safe unknown actions, "~/" expansion, gate lines left alone),
// the built-in table, appending rules (refusals write nothing; every
// accepted rule reads back; atomic, mode 0600, ends in a newline), and the
// per-category gate values.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "runtime/config/config_env.h"

namespace {

// Owns the array returned by the loader and frees it when the test ends, also when a failed ASSERT
// returns early. Pass it by pointer, because a copy would free the same array a second time.
struct rules_holder {
  morvek_permission_rule_t *rules = nullptr;
  size_t n = 0;
  ~rules_holder() { morvek_config_free_permissions(rules); }
};

// Frees and clears the previous result first, so one holder can serve several loads in a test and
// a failed load leaves a null array instead of a stale one. The loader's return code is passed on
// unchanged.
int load_rules(rules_holder *h, const char *path = nullptr) {
  morvek_config_free_permissions(h->rules);
  h->rules = nullptr;
  h->n = 0;
  return morvek_config_load_permissions(path, &h->rules, &h->n);
}

TEST(ConfigPerm, ReadRules) {
  ConfigEnv env;
  rules_holder h;
  // Nothing has been written yet, so this is the missing-file result. A file that exists but has
  // no rules returns 0 instead.
  EXPECT_EQ(load_rules(&h), -1010);
  EXPECT_EQ(h.rules, nullptr);
  env.write_config(
      " permission.bash = allow\n"
      "permission.bash.git * = allow\n"
      "# permission.read = deny\n"
      "permission.read = deny   \r\n"
      "permission.write_file./etc/* =   must_ask\n"
      "permission.edit_file.~/notes/* = deny\n"
      "permission.mcp:files = ask\n"
      "permission.read.gate_ro_timeout_ms = 5\n"
      "permission.delete_file.*.bak = ALLOW\n"
      "permission.noequals\n"
      "permission..x = allow\n"
      "[provider p]\n"
      "permission.web.*example* = allow\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(load_rules(&h), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // Comparing the whole output also proves that the line without "=" and the one with an empty
  // name are dropped without a warning.
  EXPECT_EQ(err, "morvek: config: permission rule has unknown action \"ALLOW\" \u2014 using ask (fail-safe)\n");
  struct expect_rule {
    const char *name, *pattern;
    int action;
    bool is_category;
  };
  std::string home_pat = env.home() + "/notes/*";
  // The table is in file order, with actions 0 allow, 1 deny, 2 ask and 3 must_ask. The first dot
  // after the name starts the pattern, so "delete_file.*.bak" splits into "delete_file" and
  // "*.bak". The indented bash line and the commented read line yield nothing, while the web rule
  // counts although it stands inside a provider section.
  const expect_rule want[] = {
      {"bash", "git *", 0, true},
      {"read", "*", 1, true},
      {"write_file", "/etc/*", 3, false},
      {"edit_file", home_pat.c_str(), 1, false},
      {"mcp:files", "*", 2, true},
      {"delete_file", "*.bak", 2, false},
      {"web", "*example*", 0, true},
  };
  // This must stop the test on a mismatch, since the loop below indexes want by the loaded count.
  ASSERT_EQ(h.n, sizeof(want) / sizeof(want[0]));
  for (size_t i = 0; i < h.n; i++) {
    EXPECT_STREQ(h.rules[i].name, want[i].name) << i;
    EXPECT_STREQ(h.rules[i].pattern, want[i].pattern) << i;
    EXPECT_EQ(h.rules[i].action, want[i].action) << i;
    EXPECT_EQ(h.rules[i].is_category, want[i].is_category) << i;
  }
}

TEST(ConfigPerm, ReadEdgeCases) {
  ConfigEnv env;
  rules_holder h;
  // A tool rule without a pattern is a category rule with "*".
  env.write_config("permission.write_file = deny\n");
  ASSERT_EQ(load_rules(&h), 0);
  ASSERT_EQ(h.n, 1u);
  EXPECT_STREQ(h.rules[0].pattern, "*");
  EXPECT_TRUE(h.rules[0].is_category);
  // "~/" without HOME drops the rule; left sides over 511 bytes are skipped.
  env.write_config("permission.read.~/x = deny\npermission.read." + std::string(500, 'p') +
                   " = deny\npermission.read." + std::string(400, 'p') + " = allow\n");
  // HOME is removed only around the load and put back at once, because later steps and the
  // environment helper may rely on it.
  unsetenv("HOME");
  ASSERT_EQ(load_rules(&h), 0);
  setenv("HOME", env.home().c_str(), 1);
  // The left side counts from "permission.", so "permission.read." takes 16 bytes: 16 + 500 = 516
  // is over the limit and skipped, 16 + 400 = 416 is kept. The length check below tells which of
  // the rules survived.
  ASSERT_EQ(h.n, 1u);
  EXPECT_EQ(strlen(h.rules[0].pattern), 400u);
  // Many rules grow the array in file order.
  std::string many;
  for (int i = 0; i < 100; i++) many += "permission.bash.cmd" + std::to_string(i) + " = allow\n";
  env.write_config(many);
  ASSERT_EQ(load_rules(&h), 0);
  ASSERT_EQ(h.n, 100u);
  EXPECT_STREQ(h.rules[99].pattern, "cmd99");
  // No rules: no array.
  env.write_config("model = x\n");
  ASSERT_EQ(load_rules(&h), 0);
  EXPECT_EQ(h.rules, nullptr);
  EXPECT_EQ(h.n, 0u);
}

TEST(ConfigPerm, BuiltinTable) {
  size_t n = 0;
  const morvek_permission_rule_t *t = morvek_config_builtin_permissions(&n);
  // Four tools with 18 patterns each and multi_edit with 8 give 4 * 18 + 8 = 80. The multi_edit
  // block therefore starts at index 72, and the fixed indexes below depend on this layout.
  ASSERT_EQ(n, 80u);
  int per_tool[5] = {0};
  const char *tools[] = {"write_file", "edit_file", "delete_file", "move_file", "multi_edit"};
  for (size_t i = 0; i < n; i++) {
    EXPECT_EQ(t[i].action, MORVEK_PERM_ACTION_MUST_ASK);
    EXPECT_FALSE(t[i].is_category);
    for (int k = 0; k < 5; k++)
      if (strcmp(t[i].name, tools[k]) == 0) per_tool[k]++;
  }
  EXPECT_EQ(per_tool[0], 18);
  EXPECT_EQ(per_tool[3], 18);
  EXPECT_EQ(per_tool[4], 8);
  EXPECT_STREQ(t[0].pattern, "*.env");
  EXPECT_STREQ(t[17].pattern, "*/.config/gh/hosts.yml");
  EXPECT_STREQ(t[72].name, "multi_edit");
  EXPECT_STREQ(t[75].pattern, "*/.ssh/*");
  EXPECT_STREQ(t[79].pattern, "*/.aws/config");
  // The count pointer is optional, and the same address comes back, so callers share one table and
  // must not free it.
  EXPECT_EQ(morvek_config_builtin_permissions(nullptr), t);
}

TEST(ConfigPerm, Categories) {
  for (const char *yes : {"read", "edit", "bash", "web", "git", "svn", "memory", "misc", "write", "media",
                          "mcp:a", "mcp:my-server.v2_x"})
    EXPECT_EQ(morvek_config_is_category(yes, strlen(yes)), 1) << yes;
  // An MCP category needs at least one character after the colon, and a blank or a slash there
  // disqualifies it. Tool names such as write_file are not categories.
  for (const char *no : {"Read", "reads", "mcp:", "mcp:a b", "write_file", "", "mcp:x/y"})
    EXPECT_EQ(morvek_config_is_category(no, strlen(no)), 0) << no;
  EXPECT_EQ(morvek_config_is_category("readme", 4), 1) << "length bounds the name";
}

TEST(ConfigPerm, AddRefusesWithoutWriting) {
  ConfigEnv env;
  // Without a final newline, even a refused call that merely completed the last line would show up
  // in the comparison.
  env.write_config("model = x");  // no final newline
  std::string before = env.read_config();
  struct bad_rule {
    std::string name, pattern;
    int action;
  };
  // Most of these would not read back as the same rule: a dot in the name would start the pattern
  // early, "=" would end the left side, a line break would split the line, a trailing blank would
  // be trimmed, and a gate setting's name under a category is not a rule at all. The rest break
  // the length limits or the action range 0 to 3.
  const bad_rule bad[] = {
      {"", "*", 0},
      {std::string(64, 'n'), "*", 0},
      {"mcp:srv.v2", "*", 0},
      {"bash", "", 0},
      {"bash", "a=b", 0},
      {"ba=sh", "x", 0},
      {"bash", "a\nb", 0},
      {"bash", "a\rb", 0},
      {"bash", "trailing ", 0},
      {"bash", std::string(900, 'p'), 0},
      {"bash", std::string(496, 'p'), 0},  // left side 11 + 4 + 1 + 496 = 512
      {"read", "gate_ro_timeout_ms", 0},
      {"bash", "ok", 4},
      {"bash", "ok", -1},
  };
  for (const bad_rule &b : bad) {
    EXPECT_EQ(morvek_config_add_permission(nullptr, b.name.c_str(), b.pattern.c_str(), b.action), -1012)
        << b.name << " / " << b.pattern.substr(0, 40);
    EXPECT_EQ(env.read_config(), before);
  }
  EXPECT_EQ(morvek_config_add_permission(nullptr, nullptr, "x", 0), -1012);
  // Without HOME the "~/" pattern could not be expanded when read, and the reader would drop the
  // rule, so adding it is refused up front.
  unsetenv("HOME");
  EXPECT_EQ(morvek_config_add_permission(nullptr, "read", "~/x", 0), -1012);
  setenv("HOME", env.home().c_str(), 1);
  EXPECT_EQ(env.read_config(), before);
}

TEST(ConfigPerm, AcceptedRulesReadBack) {
  ConfigEnv env;
  // The missing final newline matters: the first append has to end this line before adding its
  // own, or the rule would be glued to "model = y".
  env.write_config("model = x\n[provider p]\nmodel = y");  // ends without a newline
  struct good_rule {
    std::string name, pattern;
    int action;
    std::string read_pattern;
  };
  // read_pattern is what the loader must return. It differs from the written pattern only for
  // "~/", which stays as typed in the file and is expanded on reading. "gate_" alone is an
  // ordinary pattern, and "#" starts a comment only at the beginning of a line, not inside a
  // pattern.
  const good_rule good[] = {
      {"bash", "git *", 0, "git *"},
      {"write_file", "/tmp/out/*", 1, "/tmp/out/*"},
      {"read", "*", 2, "*"},
      {"mcp:files", "*", 3, "*"},
      {"edit_file", "~/notes/*.md", 1, env.home() + "/notes/*.md"},
      {"bash", " lead", 0, " lead"},
      {"bash", std::string(495, 'q'), 2, std::string(495, 'q')},  // left side of 511
      {"web", "*.example.com/a.b", 0, "*.example.com/a.b"},
      {"read", "gate_", 0, "gate_"},
      {"bash", "# not a comment", 2, "# not a comment"},
  };
  for (const good_rule &g : good)
    ASSERT_EQ(morvek_config_add_permission(nullptr, g.name.c_str(), g.pattern.c_str(), g.action), 0) << g.pattern;
  std::string text = env.read_config();
  EXPECT_EQ(text.back(), '\n');
  // The rules land after the last line, which belongs to provider p, and the first one follows it
  // directly without a blank line.
  EXPECT_NE(text.find("model = y\npermission.bash.git * = allow\n"), std::string::npos);
  EXPECT_EQ(file_mode(env.config()), 0600u);
  rules_holder h;
  ASSERT_EQ(load_rules(&h), 0);
  ASSERT_EQ(h.n, sizeof(good) / sizeof(good[0]));
  for (size_t i = 0; i < h.n; i++) {
    EXPECT_EQ(h.rules[i].name, good[i].name) << i;
    EXPECT_EQ(h.rules[i].pattern, good[i].read_pattern) << i;
    EXPECT_EQ(h.rules[i].action, good[i].action) << i;
  }
  // The other settings of the file are untouched.
  morvek_provider_t ps[16];
  // The count goes in as the capacity of ps and comes back as the number of sections found.
  size_t n = 16;
  ASSERT_EQ(morvek_config_load_providers(nullptr, ps, &n), 0);
  ASSERT_EQ(n, 1u);
  EXPECT_STREQ(ps[0].model, "y");

  // A missing file and folder are created (folder 0700).
  setenv("MORVEK_CONFIG_PATH", env.file("a/b/config").c_str(), 1);
  ASSERT_EQ(morvek_config_add_permission(nullptr, "git", "*", 0), 0);
  EXPECT_EQ(testkit::read_file(env.file("a/b/config")), "permission.git.* = allow\n");
  EXPECT_EQ(file_mode(env.file("a/b")), 0700u);
  EXPECT_EQ(file_mode(env.file("a/b/config")), 0600u);
}

TEST(ConfigPerm, GateLines) {
  ConfigEnv env;
  // Unlike rule lines, gate lines may be indented, as the second one is, and may omit the blanks
  // around "=". The lines mix valid values with a negative number, a tool name, trailing text, an
  // unknown setting and the word "none", and the last one sits inside a provider section.
  std::string text =
      "permission.read.gate_ro_timeout_ms = 1500\n"
      "  permission.read.gate_timeout_ms=  2500\n"
      "permission.bash.gate_timeout_default = no\n"
      "permission.bash.gate_ro_timeout_ms = -3\n"
      "permission.write_file.gate_ro_timeout_ms = 99\n"
      "permission.mcp:srv.gate_timeout_ms = 7x\n"
      "permission.git.gate_unknown = 5\n"
      "permission.svn.gate_timeout_ms = none\n"
      "[provider p]\n"
      "permission.web.gate_timeout_default = Yes\n";
  // Twenty more categories go past the 16 that fit, so the order in the file decides which are
  // kept.
  for (int i = 0; i < 20; i++) text += "permission.mcp:s" + std::to_string(i) + ".gate_timeout_ms = 1\n";
  env.write_config(text);
  morvek_config_t c;
  ASSERT_EQ(morvek_config_load(nullptr, &c), 0);
  // The odd start value makes an output that the call fails to set stand out.
  int ro = -9, gen = -9, def = -9;
  morvek_config_gate_timeouts(&c.gate, "read", &ro, &gen, &def);
  EXPECT_EQ(ro, 1500);
  EXPECT_EQ(gen, 2500);
  // read has no gate_timeout_default line, so this is the general value. The same fallback gives
  // bash its 8000 below.
  EXPECT_EQ(def, 1);
  morvek_config_gate_timeouts(&c.gate, "bash", &ro, &gen, &def);
  EXPECT_EQ(ro, 8000) << "a negative value is ignored";
  EXPECT_EQ(def, 0);
  morvek_config_gate_timeouts(&c.gate, "write_file", &ro, &gen, &def);
  EXPECT_EQ(ro, 8000) << "not a category";
  morvek_config_gate_timeouts(&c.gate, "mcp:srv", &ro, &gen, &def);
  // The leading digits of "7x" are used and the rest is ignored.
  EXPECT_EQ(gen, 7);
  morvek_config_gate_timeouts(&c.gate, "svn", &ro, &gen, &def);
  EXPECT_EQ(gen, 0);
  morvek_config_gate_timeouts(&c.gate, "web", &ro, &gen, &def);
  EXPECT_EQ(def, 1);
  // read, bash, mcp:srv, svn, web (git's setting is unknown), then mcp:s0..mcp:s10.
  EXPECT_EQ(c.gate.category_count, 16);
  morvek_config_gate_timeouts(&c.gate, "mcp:s10", &ro, &gen, &def);
  EXPECT_EQ(gen, 1);
  morvek_config_gate_timeouts(&c.gate, "mcp:s11", &ro, &gen, &def);
  EXPECT_EQ(gen, 0) << "the seventeenth category is dropped";
  morvek_config_gate_timeouts(&c.gate, "", &ro, &gen, &def);
  EXPECT_EQ(ro, 8000);
  // Without a gate configuration, all three outputs are still written, as zeros rather than the
  // general defaults.
  morvek_config_gate_timeouts(nullptr, "read", &ro, &gen, &def);
  EXPECT_EQ(ro, 0);
  EXPECT_EQ(gen, 0);
  EXPECT_EQ(def, 0);
  // Gate lines are not rules.
  rules_holder h;
  // The write_file line is read as a rule with the unknown action "99", which prints a warning.
  // The capture keeps it out of the test output, and the action falls back to ask.
  testing::internal::CaptureStderr();
  ASSERT_EQ(load_rules(&h), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(h.n, 1u) << "only the line for a tool (not a category) reads as a rule";
  EXPECT_STREQ(h.rules[0].name, "write_file");
  EXPECT_EQ(h.rules[0].action, MORVEK_PERM_ACTION_ASK);
}

TEST(ConfigPerm, GateSetCombines) {
  morvek_gate_config_t g;
  memset(&g, 0, sizeof(g));
  // The general values differ from everything set for "edit", so a wrong fallback would be visible
  // in the results.
  g.gate_ro_timeout_ms = 100;
  g.gate_timeout_ms = 200;
  g.gate_timeout_default = true;
  // A value of -1 leaves that setting as it is, so three calls for one name build up a single
  // entry instead of replacing each other.
  morvek_config_gate_set(&g, "edit", 5, -1, -1);
  morvek_config_gate_set(&g, "edit", -1, 6, -1);
  morvek_config_gate_set(&g, "edit", -1, -1, 0);
  ASSERT_EQ(g.category_count, 1);
  int ro, gen, def;
  morvek_config_gate_timeouts(&g, "edit", &ro, &gen, &def);
  EXPECT_EQ(ro, 5);
  EXPECT_EQ(gen, 6);
  EXPECT_EQ(def, 0);
  // A name of 40 bytes is cut to 31 and still gets an entry of its own, the second one.
  morvek_config_gate_set(&g, std::string(40, 'c').c_str(), 1, -1, -1);
  EXPECT_STREQ(g.categories[1].name, std::string(31, 'c').c_str());
  // The return value tells whether the line was a gate line: 1 if it was taken, 0 for an ordinary
  // rule or for a gate name without "=".
  EXPECT_EQ(morvek_config_gate_parse_line(&g, "permission.read.gate_timeout_ms = 1"), 1);
  EXPECT_EQ(morvek_config_gate_parse_line(&g, "permission.read = allow"), 0);
  EXPECT_EQ(morvek_config_gate_parse_line(&g, "permission.bash.gate_ro_timeout_ms"), 0);
}

}  // namespace
