// The git read tools are concurrency-safe: several run at once on fresh
// switches (the passthrough switch read for the first time by all of them)
// and each gets its own whole answer.
#include <string>
#include <thread>
#include <vector>

#include "tools/vcs/vcs_kit.h"

namespace {

class GitThreads : public vcskit::VcsTest {};

TEST_F(GitThreads, ReadToolsRunSideBySide) {
  MORVEK_NEED_PEER("git");
  if (!morvek_tools_find("git_status")) {
    ASSERT_EQ(morvek_git_register(), 16);
  }
  sh("git init -q -b master . && git config user.email t@example.invalid && git config user.name T && "
     "echo one > a.txt && git add a.txt && git commit -q -m first && echo two > b.txt");
  const std::string status = sh("LC_ALL=C git --no-pager status --untracked-files=normal");
  const morvek_tool_def_t *st = morvek_tools_find("git_status");
  const morvek_tool_def_t *log = morvek_tools_find("git_log");
  ASSERT_TRUE(st && log && st->concurrency_safe && log->concurrency_safe);
  for (int round = 0; round < 3; round++) {
    morvek_bash_env_reset();  // every thread may be the first to read the switch
    std::vector<std::string> out(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&, i] {
        morvek_arena_t *a = morvek_arena_new(0);
        const morvek_json_value_t *args = nullptr;
        morvek_json_parse(i % 2 ? "{\"oneline\":true}" : "{}", 0, a, &args);
        morvek_tool_output_t o{};
        int rc = (i % 2 ? log : st)->handler(args, a, nullptr, &o, nullptr);
        out[i] = rc == 0 && o.text ? o.text : "failed";
        morvek_arena_free(a);
      });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < 8; i++) {
      if (i % 2)
        EXPECT_NE(out[i].find(" first\n"), std::string::npos) << out[i];
      else
        EXPECT_EQ(out[i], status);
    }
  }
  size_t n = 0;
  for (auto table : {morvek_git_inspect_records, morvek_git_change_records, morvek_git_remote_records}) {
    const morvek_tool_def_t *d = table(&n);
    for (size_t i = 0; i < n; i++) morvek_tools_unregister(d[i].name);
  }
}

}  // namespace
