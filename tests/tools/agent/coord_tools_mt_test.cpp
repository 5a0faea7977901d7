// agent_barrier on real threads that share one session coordinator, as the
// subagents of a fan-out do: two arrivals release each other, and a wait
// without a time limit still ends soon after its thread's interrupt flag is
// raised.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <thread>

#include "tools/agent/agent_tools_fixture.h"
#include "tools/families.h"

namespace {

using agentfix::call;

long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct BarrierThreads : ::testing::Test {
  agentfix::Family family{morvek_tool_coord_register};
  agentfix::SessionRef s;
  // One tool call on its own arena and context copy, as a worker makes it.
  agentfix::Reply barrier(const std::string &args, volatile int *flag = nullptr) {
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_harness_config_t cfg{};
    s.attach(&cfg);
    if (flag) morvek_intr_install(flag);
    agentfix::Reply r = call("agent_barrier", args, &cfg, a);
    if (flag) morvek_intr_install(nullptr);
    morvek_arena_free(a);
    return r;
  }
};

TEST_F(BarrierThreads, TwoArrivalsAtTheSameTimeReleaseBoth) {
  for (int round = 0; round < 3; round++) {
    agentfix::Reply r1, r2;
    const std::string args = R"({"barrier_id":"fanout","count":2,"timeout_ms":20000})";
    std::thread t1([&] { r1 = barrier(args); });
    std::thread t2([&] { r2 = barrier(args); });
    t1.join();
    t2.join();
    const std::string want = "{\"status\":\"barrier_released\",\"barrier_id\":\"fanout\",\"wait_count\":2}";
    EXPECT_EQ(r1.rc, 0) << r1.text;
    EXPECT_EQ(r2.rc, 0) << r2.text;
    EXPECT_EQ(r1.text, want);
    EXPECT_EQ(r2.text, want);
  }
}

TEST_F(BarrierThreads, AnUnlimitedWaitEndsSoonAfterTheInterruptFlag) {
  volatile int flag = 0;
  agentfix::Reply r;
  long long ended = 0;
  std::thread waiter([&] {
    r = barrier(R"({"barrier_id":"never","count":2,"timeout_ms":0})", &flag);
    ended = now_ms();
  });
  // The waiter is parked at the barrier once its arrival is counted.
  for (int i = 0; i < 2000 && morvek_coord_pending(s.session->coord) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const long long raised = now_ms();
  __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
  waiter.join();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text,
            "{\"error\":\"barrier_interrupted\",\"error_code\":\"BARRIER_INTERRUPTED\","
            "\"barrier_id\":\"never\",\"wait_count\":2}");
  EXPECT_LT(ended - raised, 400) << "the wait went on after the interrupt";
  // The arrival was withdrawn: a later pair still needs two callers.
  auto alone = barrier(R"({"barrier_id":"never","count":2,"timeout_ms":50})");
  EXPECT_EQ(alone.rc, -1);
  EXPECT_NE(alone.text.find("barrier_timeout"), std::string::npos) << alone.text;
}

}  // namespace
