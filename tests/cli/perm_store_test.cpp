// One permission rule store: the configuration step of start-up loads the
// rules and hands that very table to the tools' decision (no copy), which
// then sees a rule from the file; shutdown takes it back before freeing it.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/entry.h"
#include "runtime/config/config.h"
#include "support/testkit.h"
#include "tools/framework/policy.h"

namespace {

int noop(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *, void *) {
  return 0;
}

TEST(PermissionStore, StartUpHandsTheFileRulesToTheDecision) {
  testkit::TempDir d;
  std::string cfg_path = d.file("config");
  testkit::write_file(cfg_path, "permission.web_fetch.web:*.blocked.example = deny\npermission.bash.make * = allow\n");
  const char *old_cfg = getenv("MORVEK_CONFIG_PATH");
  std::string keep = old_cfg ? old_cfg : "";
  setenv("MORVEK_CONFIG_PATH", cfg_path.c_str(), 1);

  morvek_config_t config;
  morvek_main_load_config(&config);
  size_t n = 0, m = 0;
  const morvek_permission_rule_t *tools_rules = morvek_perm_rules(&n);
  const morvek_permission_rule_t *main_rules = morvek_main_permission_rules(&m);
  ASSERT_NE(tools_rules, nullptr);
  EXPECT_EQ(tools_rules, main_rules);  // the same table
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(m, 2u);

  morvek_tool_def_t fetch{};
  fetch.name = "web_fetch";
  fetch.group = "web";
  fetch.parameters = "{}";
  fetch.handler = noop;
  fetch.read_only = 1;
  morvek_arena_t *a = morvek_arena_new(0);
  const morvek_json_value_t *args = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"url":"https://api.blocked.example/x"})", 0, a, &args), 0);
  morvek_harness_config_t ctx{};
  ctx.permission_mode = MORVEK_PERM_BYPASS;
  EXPECT_EQ(morvek_policy_decide(&fetch, args, &ctx), MORVEK_TOOLS_DENY);
  ctx.rules = tools_rules;
  ctx.rule_count = n;
  EXPECT_EQ(morvek_policy_decide(&fetch, args, &ctx), MORVEK_TOOLS_DENY);
  ASSERT_EQ(morvek_json_parse(R"({"url":"https://fine.example/x"})", 0, a, &args), 0);
  EXPECT_EQ(morvek_policy_decide(&fetch, args, &ctx), 0);

  morvek_main_shutdown();
  EXPECT_EQ(morvek_perm_rules(&n), nullptr);
  EXPECT_EQ(n, 0u);
  morvek_arena_free(a);
  if (old_cfg)
    setenv("MORVEK_CONFIG_PATH", keep.c_str(), 1);
  else
    unsetenv("MORVEK_CONFIG_PATH");
}

}  // namespace
