// The dispatcher on parallel workers, the way read-only batches run: each
// thread with its own arena dispatches calls whose long results spill, many
// of them the same text at once, while the read registry and the path
// policy are used from every thread. Every spill file is whole.
#include <signal.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/spill.h"
#include "tools/tools_env.h"

namespace {

std::string g_shared(40000, 's');

int big_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  const char *which = morvek_json_as_string(morvek_json_object_get(args, "path"), "");
  morvek_readreg_record(cfg->read_paths, which, 1);
  if (strcmp(which, "shared") == 0)
    out->text = g_shared.c_str();
  else
    out->text = morvek_arena_printf(arena, "%s:%s", which, std::string(20000, 'u').c_str());
  return 0;
}

TEST(DispatchThreads, ParallelReadsSpillWholeFiles) {
  ToolsEnv env;
  morvek_tool_def_t t{};
  t.name = "read_file";
  t.parameters = R"({"type":"object","properties":{"path":{"type":"string"}}})";
  t.handler = big_handler;
  t.read_only = 1;
  t.concurrency_safe = 1;
  t.group = "read";
  t.precheck = morvek_policy_precheck_read;
  ASSERT_EQ(morvek_tools_register(&t), 0);
  morvek_readreg_t *reg = morvek_readreg_new();
  morvek_harness_config_t cfg{};
  cfg.permission_mode = MORVEK_PERM_ASK;
  cfg.read_paths = reg;
  std::vector<std::thread> pool;
  std::vector<int> failures(8, 0);
  for (int i = 0; i < 8; i++) {
    pool.emplace_back([&, i] {
      for (int k = 0; k < 20; k++) {
        morvek_arena_t *a = morvek_arena_new(0);
        morvek_harness_config_t mine = cfg;
        std::string args = k % 2 ? R"({"path":"shared"})" : "{\"path\":\"own" + std::to_string(i * 100 + k) + "\"}";
        morvek_api_tool_call_t call{};
        call.name = "read_file";
        call.arguments = args.c_str();
        morvek_tool_result_t r;
        if (morvek_tools_dispatch(&call, a, &mine, &r) != 0 || strncmp(r.output, "[morvek-tool-result: id=", 24) != 0)
          failures[i]++;
        morvek_arena_free(a);
      }
    });
  }
  for (std::thread &th : pool) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  char path[600];
  ASSERT_EQ(morvek_tools_result_path(morvek_tools_result_id(g_shared.data(), g_shared.size()), path, sizeof path), 0);
  EXPECT_EQ(testkit::read_file(path), g_shared);
  testkit::RunResult ls = testkit::run_shell("ls -A " + testkit::shell_quote(env.home() + "/.local/share/morvek/tool_results") + " | wc -l");
  EXPECT_EQ(ls.out, "81\n");  // 80 own texts and the shared one, no temporaries left
  EXPECT_EQ(morvek_readreg_count(reg), 81u);
  morvek_readreg_free(reg);
  morvek_tools_unregister("read_file");
}

}  // namespace
