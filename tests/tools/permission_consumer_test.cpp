// The stand-in permission check over configured rules: rules loaded from the
// file decide in file order; an unknown action word is ask, never allow; the
// built-in credential rules cannot be widened by a user rule; the mode
// decides when nothing matches.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "runtime/config/config_env.h"
#include "tools/permission_consumer.h"

namespace {

// Checks how permission rules turn a tool call into an action, once with rules loaded from a
// configuration file and once with a small array built by hand. In the first test the loader fills
// a loaded_rules, the rules are installed, and a table of calls goes through morvek_perm_decide.
// The second calls morvek_perm_first_match directly, without mode or built-in rules. The installed
// set is global to the process, so the test clears it before loaded_rules frees its array.
struct loaded_rules {
  morvek_permission_rule_t *rules = nullptr;
  size_t n = 0;
  ~loaded_rules() { morvek_config_free_permissions(rules); }
};

TEST(PermissionConsumer, FileRulesDecide) {
  ConfigEnv env;
  // Order carries meaning here: the plain "bash" line matches any command, so the git and rm lines
  // have to stand before it.
  env.write_config(
      "permission.bash.git * = allow\n"
      "permission.bash.rm * = Allow\n"
      "permission.bash = deny\n"
      "permission.write_file./tmp/* = allow\n"
      "permission.mcp:files = ask\n"
      "permission.read_file.~/private/* = deny\n");
  loaded_rules r;
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_config_load_permissions(nullptr, &r.rules, &r.n), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // Action words are case-sensitive, so "Allow" is unknown. Its rule stays in the list as ask,
  // which is why six rules are counted below.
  EXPECT_NE(err.find("unknown action \"Allow\" \u2014 using ask (fail-safe)"), std::string::npos);
  ASSERT_EQ(morvek_perm_set_rules(r.rules, r.n), 0);
  size_t n = 0;
  const morvek_permission_rule_t *rules = morvek_perm_rules(&n);
  ASSERT_EQ(n, 6u);

  struct decide_case {
    const char *tool, *category, *subject, *canonical;
    int mode, expect;
  };
  // The table keeps a pointer into this string, so it must outlive the cases. The rule is written
  // with "~", which has to match the expanded home path.
  std::string priv = env.home() + "/private/key.txt";
  const decide_case cases[] = {
      {"bash", "bash", "git status", nullptr, MORVEK_PERM_ASK, MORVEK_PERM_ACTION_ALLOW},
      {"bash", "bash", "rm -rf /", nullptr, MORVEK_PERM_BYPASS, MORVEK_PERM_ACTION_ASK},
      {"bash", "bash", "ls", nullptr, MORVEK_PERM_ALLOW, MORVEK_PERM_ACTION_DENY},
      {"write_file", "write", "/tmp/a.txt", nullptr, MORVEK_PERM_ASK, MORVEK_PERM_ACTION_ALLOW},
      {"write_file", "write", "a.txt", "/tmp/a.txt", MORVEK_PERM_ASK, MORVEK_PERM_ACTION_ALLOW},
      // An allow rule holds only where the canonical path matches it too.
      {"write_file", "write", "/tmp/../home/u/.bashrc", "/home/u/.bashrc", MORVEK_PERM_ASK, MORVEK_PERM_ACTION_ASK},
      {"write_file", "write", "/tmp/link", "/srv/target", MORVEK_PERM_DENY, MORVEK_PERM_ACTION_DENY},
      // A deny rule holds where either path matches.
      {"read_file", "read", "link.txt", priv.c_str(), MORVEK_PERM_ALLOW, MORVEK_PERM_ACTION_DENY},
      {"write_file", "write", "/tmp/.env", nullptr, MORVEK_PERM_ASK, MORVEK_PERM_ACTION_MUST_ASK},
      {"write_file", "write", "/srv/x", nullptr, MORVEK_PERM_DENY, MORVEK_PERM_ACTION_DENY},
      {"write_file", "write", "/srv/x", nullptr, MORVEK_PERM_ALLOW, MORVEK_PERM_ACTION_ALLOW},
      {"files_read", "mcp:files", "x", nullptr, MORVEK_PERM_ALLOW, MORVEK_PERM_ACTION_ASK},
      {"read_file", "read", priv.c_str(), nullptr, MORVEK_PERM_ALLOW, MORVEK_PERM_ACTION_DENY},
      {"read_file", "read", "/etc/hosts", nullptr, MORVEK_PERM_PLAN, MORVEK_PERM_ACTION_ASK},
      {"move_file", "write", "/home/u/.ssh/id_rsa", nullptr, MORVEK_PERM_BYPASS, MORVEK_PERM_ACTION_MUST_ASK},
  };
  for (const decide_case &c : cases)
    EXPECT_EQ(morvek_perm_decide(rules, n, c.tool, c.category, c.subject, c.canonical, c.mode), c.expect)
        << c.tool << " " << c.subject;
  morvek_perm_set_rules(nullptr, 0);
  EXPECT_EQ(morvek_perm_rules(&n), nullptr);
}

TEST(PermissionConsumer, FirstMatchInOrder) {
  morvek_permission_rule_t r[3];
  // Zeroing leaves the name and pattern of the third rule empty, which is what makes it match any
  // tool.
  memset(r, 0, sizeof(r));
  snprintf(r[0].name, 64, "bash");
  snprintf(r[0].pattern, 4096, "make*");
  r[0].is_category = true;
  r[0].action = MORVEK_PERM_ACTION_DENY;
  snprintf(r[1].name, 64, "bash");
  snprintf(r[1].pattern, 4096, "*");
  r[1].is_category = true;
  r[1].action = MORVEK_PERM_ACTION_ALLOW;
  r[2].action = MORVEK_PERM_ACTION_ASK;  // empty name and pattern: any tool
  // "make all" fits both bash rules, and the earlier one decides. "ls" fits only the second.
  EXPECT_EQ(morvek_perm_first_match(r, 3, "bash", "bash", "make all", nullptr), MORVEK_PERM_ACTION_DENY);
  EXPECT_EQ(morvek_perm_first_match(r, 3, "bash", "bash", "ls", nullptr), MORVEK_PERM_ACTION_ALLOW);
  EXPECT_EQ(morvek_perm_first_match(r, 3, "web_fetch", "web", "u", nullptr), MORVEK_PERM_ACTION_ASK);
  // The same call with the catch-all cut off gives -1, which means that no rule matched and is not
  // an action.
  EXPECT_EQ(morvek_perm_first_match(r, 2, "web_fetch", "web", "u", nullptr), -1);
  EXPECT_EQ(morvek_perm_first_match(nullptr, 0, "x", "y", "z", nullptr), -1);
}

}  // namespace
