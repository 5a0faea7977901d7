// Subagent fan-out across threads: eight children with slow replies run side
// by side, every callback and UI slot they reach is entered by one thread
// at a time, the parent's usage counts all children, and the children share
// the parent session's coordination store.
#include <time.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "agent/subagent.h"
#include "agent/turn_fixture.h"
#include "tools/families.h"
#include "ui/ui_ops.h"

namespace {

using namespace turnfix;

int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Counts entries and notices any overlap; plain ints, so ThreadSanitizer
// also sees an unserialised caller.
struct Overlap {
  int inside = 0, max_inside = 0, calls = 0;
  void enter() {
    inside++;
    calls++;
    if (inside > max_inside) max_inside = inside;
  }
  void leave() { inside--; }
};

class Fanout : public TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    saved_ops_ = morvek_agent_subagent_ops();
    morvek_subagent_install();
    ASSERT_EQ(morvek_tool_task_register(), 5);
    opts_.permission_mode = MORVEK_PERM_ALLOW;
    opts_.session = session_;
  }
  void TearDown() override {
    for (const char *n : {"read_tool_result", "search_tool_result", "tool_task_run_batch", "tool_task_run",
                          "tool_task_run_chain"})
      morvek_tools_unregister(n);
    morvek_agent_set_subagent_ops(saved_ops_);
    TurnTest::TearDown();
  }
  const morvek_agent_subagent_ops_t *saved_ops_ = nullptr;
  static std::string slow_child(int ms) {
    return R"({"delay_ms":)" + std::to_string(ms) + R"(,"sse":[)" + provfix::content("child answer") + "," +
           finish_event("stop") + "]}";
  }
  static std::string subtasks(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
      s += std::string(i ? "," : "") + R"({"prompt":"part )" + std::to_string(i) + R"(","phase":"explore"})";
    return s;
  }
};

TEST_F(Fanout, EightChildrenRunSideBySide) {
  // One child alone, for the measure.
  serve(script({call_step("tool_task_run", R"({"prompt":"alone"})"), slow_child(500), text_step("done")}));
  int64_t t0 = now_ms();
  ASSERT_EQ(run(), 0);
  int64_t one = now_ms() - t0;

  std::vector<std::string> steps = {call_step("tool_task_run", R"({"prompt":"split","subtasks":[)" + subtasks(8) + "]}")};
  for (int i = 0; i < 8; i++) steps.push_back(slow_child(500));
  steps.push_back(text_step("all done"));
  serve(script(steps));
  morvek_conv_clear(conv_);
  t0 = now_ms();
  ASSERT_EQ(run(), 0);
  int64_t eight = now_ms() - t0;
  // Run one after another the eight replies alone take 8 x 500 ms; side by
  // side they overlap. A bound on the sum, not on one run, holds under load.
  EXPECT_LT(eight, 8 * 500) << "one child " << one << " ms, eight children " << eight << " ms";
  EXPECT_EQ(posts().size(), 10u);
  std::string r;
  for (auto &m : conv_messages(conv_))
    if (m.role == "tool") r = m.content;
  EXPECT_EQ(r.rfind("subagent subtasks fanout complete\n- execution mode: parallel\n- task count: 8\n- parallel tasks: 8\n"
                    "- serial tasks: 0\n- unsupported tasks: 0\n- results:\n  0. part 0 [explore]\n     status: done\n"
                    "     result: child answer\n",
                    0),
            0u)
      << r;
  EXPECT_NE(r.find("  7. part 7 [explore]\n     status: done\n"), std::string::npos);
  expect_paired();
}

Overlap g_cb, g_ui;

TEST_F(Fanout, CallbacksAndUiSlotsAreEnteredOneAtATime) {
  std::vector<std::string> steps = {call_step("tool_task_run", R"({"prompt":"split","subtasks":[)" + subtasks(6) + "]}")};
  for (int i = 0; i < 6; i++) steps.push_back(slow_child(50));
  steps.push_back(text_step("all done"));
  serve(script(steps));
  g_cb = Overlap{};
  g_ui = Overlap{};
  morvek_ui_ops_t ui{};
  ui.response_end = [](void *) {
    g_ui.enter();
    struct timespec ts {0, 2000000};
    nanosleep(&ts, nullptr);
    g_ui.leave();
  };
  ui.self = &ui;
  opts_.ui_ops = &ui;
  morvek_agent_callbacks_t cb{};
  cb.on_content = [](const char *, void *) {
    g_cb.enter();
    struct timespec ts {0, 2000000};
    nanosleep(&ts, nullptr);
    g_cb.leave();
    return 0;
  };
  cb.on_response_done = [](const char *, int, void *) {
    g_cb.enter();
    g_cb.leave();
  };
  morvek_conv_add_user(conv_, "go");
  session_->turn_conversation = conv_;
  ASSERT_EQ(morvek_agent_run_turn(session_, &opts_, &cb), 0);
  EXPECT_GE(g_cb.calls, 12);
  EXPECT_EQ(g_cb.max_inside, 1);
  EXPECT_GE(g_ui.calls, 6);
  EXPECT_EQ(g_ui.max_inside, 1);
}

TEST_F(Fanout, WithoutCallbacksOneSetOfConsolePrintersServesTheChildren) {
  std::vector<std::string> steps = {call_step("tool_task_run", R"({"prompt":"split","subtasks":[)" + subtasks(4) + "]}")};
  for (int i = 0; i < 4; i++) steps.push_back(slow_child(20));
  steps.push_back(text_step("all done"));
  serve(script(steps));
  morvek_conv_add_user(conv_, "go");
  session_->turn_conversation = conv_;
  ASSERT_EQ(morvek_agent_run_turn(session_, &opts_, nullptr), 0);
  EXPECT_EQ(posts().size(), 6u);
}

TEST_F(Fanout, ChildrenShareTheSessionsStoreAndMergeTheirUsage) {
  TestTool probe("read_file", true);
  std::vector<std::string> steps = {call_step("tool_task_run", R"({"prompt":"split","subtasks":[)" + subtasks(4) + "]}")};
  std::string usage = R"({"sse":[)" + provfix::content("ok") + "," +
                      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":2}})" +
                      "]}";
  for (int i = 0; i < 4; i++) steps.push_back(usage);
  steps.push_back(text_step("all done"));
  serve(script(steps));
  ASSERT_EQ(run(), 0);
  EXPECT_GE(morvek_conv_prompt_tokens(conv_), 40);
  // The store the children saw is the session's own, still usable here.
  EXPECT_EQ(morvek_coord_shared_set(morvek_session_shared(session_), "k", "v"), 0);
}

}  // namespace
