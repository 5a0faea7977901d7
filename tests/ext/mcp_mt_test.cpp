// Two threads calling tools of one MCP server at once (as subagents of a
// fan-out do), with a refresh of the tool lists between two rounds: every
// reply reaches the call that asked for it, and nothing races.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mcp_fixture.h"

namespace {

using mcptest::fake_command;
using mcptest::McpTest;

class McpThreads : public McpTest {
 protected:
  // `calls` echo calls from each of two threads; how many came back wrong.
  // The record's handler and user data are taken before any thread runs:
  // a health check refills the record in place while the calls go on.
  int round(int calls) {
    const morvek_tool_def_t *rec = morvek_tools_find("fake:echo");
    if (!rec) return -1;
    return round(calls, rec->handler, rec->user_data);
  }
  int round(int calls, morvek_tool_handler_fn handler, void *user_data) {
    std::atomic<int> wrong{0};
    auto worker = [&](int who) {
      for (int i = 0; i < calls; i++) {
        std::string text = "t" + std::to_string(who) + "-" + std::to_string(i);
        morvek_arena_ptr a(morvek_arena_new(0));
        const morvek_json_value_t *args = nullptr;
        std::string json = "{\"text\":\"" + text + "\"}";
        morvek_json_parse(json.c_str(), 0, a.get(), &args);
        morvek_tool_output_t out{};
        int rc = handler(args, a.get(), nullptr, &out, user_data);
        if (rc != 0 || !out.text || text != out.text) wrong++;
      }
    };
    std::thread t1(worker, 1), t2(worker, 2);
    t1.join();
    t2.join();
    return wrong.load();
  }
};

TEST_F(McpThreads, CallsFromTwoThreadsWithARefreshBetween) {
  if (!testkit::have_tool("python3")) GTEST_FAIL() << "needs python3";
  ASSERT_EQ(start({{"fake", fake_command()}}), 7);
  EXPECT_EQ(round(25), 0);
  EXPECT_EQ(morvek_mcp_refresh(arena_), 7);
  EXPECT_EQ(round(25), 0);
}

// Health checks (each a probe, then a re-import) running while the calls
// are in flight wait for the server's lock instead of sharing its pipes.
TEST_F(McpThreads, RefreshWhileCalling) {
  if (!testkit::have_tool("python3")) GTEST_FAIL() << "needs python3";
  ASSERT_EQ(start({{"fake", fake_command()}}), 7);
  const morvek_tool_def_t *rec = morvek_tools_find("fake:echo");
  ASSERT_NE(rec, nullptr);
  morvek_tool_handler_fn handler = rec->handler;
  void *user_data = rec->user_data;
  std::atomic<bool> stop{false};
  std::thread maint([&] {
    while (!stop.load()) {
      morvek_arena_ptr a(morvek_arena_new(0));
      morvek_mcp_healthcheck(a.get());
    }
  });
  int wrong = round(20, handler, user_data);
  stop = true;
  maint.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
