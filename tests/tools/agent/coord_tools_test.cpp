// The coordination tools on a real session's store and coordinator: the
// shared memory, broadcasts past the ring's capacity, barriers, and the
// reduce operations with their integer and empty-input rules.
#include <gtest/gtest.h>

#include <string>

#include "ext/coord.h"
#include "tools/agent/agent_tools_fixture.h"
#include "tools/families.h"

namespace {

using agentfix::call;
using agentfix::Family;

// Runs each coordination tool's handler against a fresh session and compares the exact reply text,
// then reads the session's store and coordinator directly to see what a call left behind. The
// constructor attaches the session to the config, so run() always has one; the refusal test passes
// a bare config to go without. All calls come from the one test thread, so a barrier that needs a
// second caller can end only by its timeout. The dispatcher is used just once, at the end of the
// reduce test.
struct CoordTools : ::testing::Test {
  Family family{morvek_tool_coord_register};
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  agentfix::SessionRef s;
  // Members are built before this body runs, so the session exists when its pointers go into cfg.
  // They point into s, which must stay in place while cfg is used.
  CoordTools() { s.attach(&cfg); }
  ~CoordTools() override { morvek_arena_free(a); }
  agentfix::Reply run(const char *name, const std::string &args) { return call(name, args, &cfg, a); }
};

TEST_F(CoordTools, RecordsInOrder) {
  EXPECT_EQ(family.rc(), 5);
  EXPECT_EQ(family.names(), (std::vector<std::string>{"agent_shared_memory_set", "agent_shared_memory_get",
                                                      "agent_broadcast", "agent_barrier", "agent_reduce"}));
  const morvek_tool_def_t *set = morvek_tools_find("agent_shared_memory_set");
  EXPECT_FALSE(set->concurrency_safe);
  EXPECT_STREQ(set->group, "write");
  // A barrier with several participants needs their calls to wait side by side, so this tool must
  // be allowed to run concurrently, unlike the memory write above.
  EXPECT_TRUE(morvek_tools_find("agent_barrier")->concurrency_safe);
  EXPECT_TRUE(morvek_tools_find("agent_reduce")->read_only);
}

TEST_F(CoordTools, SharedMemorySetGetAndDryRun) {
  EXPECT_EQ(run("agent_shared_memory_get", R"({"key":"k"})").text, "{\"status\":\"not_found\",\"key\":\"k\"}");
  EXPECT_EQ(run("agent_shared_memory_set", R"({"key":"k","value":"v","dry_run":true})").text,
            "[dry_run] agent_shared_memory_set: would set key \"k\"");
  EXPECT_EQ(morvek_coord_shared_count(s.session->shared), 0u);
  // The parsed key is k"1 and the value holds a real newline. Both must be escaped again in the
  // replies, or the JSON sent back would be broken.
  EXPECT_EQ(run("agent_shared_memory_set", R"({"key":"k\"1","value":"a\nb"})").text,
            "{\"status\":\"success\",\"key\":\"k\\\"1\",\"action\":\"set\"}");
  auto got = run("agent_shared_memory_get", R"({"key":"k\"1"})");
  EXPECT_EQ(got.rc, 0);
  EXPECT_EQ(got.text, "{\"status\":\"success\",\"key\":\"k\\\"1\",\"value\":\"a\\nb\"}");
}

TEST_F(CoordTools, BroadcastsKeepWorkingPastTheRingCapacity) {
  EXPECT_EQ(run("agent_broadcast", R"({"payload":"hi"})").text, "{\"status\":\"broadcast_sent\",\"target\":\"all\"}");
  EXPECT_EQ(run("agent_broadcast", R"({"payload":"hi","target_agent":"reviewer"})").text,
            "{\"status\":\"broadcast_sent\",\"target\":\"reviewer\"}");
  EXPECT_EQ(run("agent_broadcast", R"({"payload":"hi","dry_run":true})").text,
            "[dry_run] agent_broadcast: would send message to all");
  // With the two real broadcasts above, 302 messages are posted, at least 46 more than the 256 the
  // ring holds. A full ring must drop old events and not refuse new ones, so each call has to
  // return 0.
  for (int i = 0; i < 300; i++) {
    auto r = run("agent_broadcast", R"({"payload":"msg )" + std::to_string(i) + "\"}");
    ASSERT_EQ(r.rc, 0) << i << ": " << r.text;
    if (i % 7 == 0) {
      // A count of 1 is met by the caller itself, so this returns at once and shows that barriers
      // still work, under a reused id, while the ring is full.
      ASSERT_EQ(run("agent_barrier", R"({"barrier_id":"solo","count":1})").rc, 0) << i;
    }
  }
  morvek_coord_t *c = s.session->coord;
  EXPECT_EQ(morvek_coord_pending(c), 256u);
  // The oldest events made room: the ring now starts well after the first.
  morvek_coord_event_t ev{};
  ASSERT_EQ(morvek_coord_receive(c, &ev, 0), 0);
  // The "hi" broadcasts were posted first, so finding one at the front would mean that the oldest
  // events had been kept.
  EXPECT_NE(std::string(ev.payload ? ev.payload : ""), "hi");
  morvek_coord_event_clear(&ev);
}

TEST_F(CoordTools, BarrierReleaseTimeoutAndArguments) {
  EXPECT_EQ(run("agent_barrier", R"({"barrier_id":"b1","count":1})").text,
            "{\"status\":\"barrier_released\",\"barrier_id\":\"b1\",\"wait_count\":1}");
  // Nobody else arrives, so the 50 ms limit ends the wait. A timeout gives -1, which keeps it
  // apart from the MORVEK_TOOLS_EINVAL of bad arguments.
  auto late = run("agent_barrier", R"({"barrier_id":"b2","count":2,"timeout_ms":50})");
  EXPECT_EQ(late.rc, -1);
  EXPECT_EQ(
      late.text,
      "{\"error\":\"barrier_timeout\",\"error_code\":\"BARRIER_TIMEOUT\",\"barrier_id\":\"b2\",\"wait_count\":2}");
  EXPECT_EQ(run("agent_barrier", R"({"barrier_id":"b3","count":4,"dry_run":true})").text,
            "[dry_run] agent_barrier: would wait at \"b3\" for 4 participant(s)");
  // The two events come from b1 and b2, so an arrival that timed out still leaves its event in the
  // ring.
  EXPECT_EQ(morvek_coord_pending(s.session->coord), 2u);  // the dry run posted nothing
}

TEST_F(CoordTools, RefusalsAndMissingSession) {
  morvek_harness_config_t bare{};
  // The "max" row passes an empty but present inputs array, so that the operation name is the only
  // thing wrong with it.
  static const struct {
    const char *tool, *args, *text;
    bool needs_session;
  } cases[] = {
      {"agent_shared_memory_set", R"({"key":"","value":"v"})", "agent_shared_memory_set: missing 'key' or 'value'",
       false},
      {"agent_shared_memory_set", R"({"key":"k","value":"v"})", "agent_shared_memory_set: no session context", true},
      {"agent_shared_memory_get", R"({"key":"k"})", "agent_shared_memory_get: no session context", true},
      {"agent_shared_memory_get", R"({})", "agent_shared_memory_get: missing 'key'", false},
      {"agent_broadcast", R"({"payload":""})", "agent_broadcast: missing 'payload'", false},
      {"agent_broadcast", R"({"payload":"p"})", "agent_broadcast: no session context", true},
      {"agent_barrier", R"({"barrier_id":"b","count":0})", "agent_barrier: missing 'barrier_id' or invalid 'count'",
       false},
      {"agent_barrier", R"({"barrier_id":"b","count":1})", "agent_barrier: no session context", true},
      {"agent_reduce", R"({"operation":"sum"})", "agent_reduce: missing 'operation' or 'inputs'", false},
      {"agent_reduce", R"({"operation":"max","inputs":[]})",
       "agent_reduce: unknown operation (use concat/sum/count/merge)", false},
  };
  for (const auto &c : cases) {
    // Rows marked true get the config without a session, so their valid arguments fail for that
    // reason alone. The others have a session, which leaves only the arguments to refuse.
    auto r = call(c.tool, c.args, c.needs_session ? &bare : &cfg, a);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
  }
  EXPECT_EQ(morvek_coord_shared_count(s.session->shared), 0u);
  EXPECT_EQ(morvek_coord_pending(s.session->coord), 0u);
}

TEST_F(CoordTools, ReduceOperations) {
  // The first sum is 40 + 2 - 7 + 5 = 40. Positions in the error texts count from 0, so "x2" in
  // second place is #1. Malformed numbers give MORVEK_TOOLS_EINVAL, while well-formed ones that do
  // not fit give -1, whether a single input or the running total is too large. Concat passes over
  // nodes that are not strings, but sum refuses true.
  static const struct {
    const char *args;
    int rc;
    const char *text;
  } cases[] = {
      {R"({"operation":"merge","inputs":["a: 1","b: 2"]})", 0, "{\n  a: 1,\n  b: 2\n}"},
      {R"({"operation":"merge","inputs":[]})", 0, "{\n}"},
      {R"({"operation":"count","inputs":["x","y","z"]})", 0, "3"},
      {R"({"operation":"concat","inputs":["ab","","cd"]})", 0, "abcd"},
      // No text at all is an empty answer, not a failure.
      {R"({"operation":"concat","inputs":[]})", 0, ""},
      {R"({"operation":"concat","inputs":["",""]})", 0, ""},
      {R"({"operation":"concat","inputs":[1,null]})", 0, ""},
      // Numeric strings are summed; an integer node counts as it is.
      {R"({"operation":"sum","inputs":["40","+2","-7",5]})", 0, "40"},
      {R"({"operation":"sum","inputs":[]})", 0, "0"},
      {R"({"operation":"sum","inputs":["-9223372036854775808"]})", 0, "-9223372036854775808"},
      {R"({"operation":"sum","inputs":["1","x2"]})", MORVEK_TOOLS_EINVAL,
       "agent_reduce: sum input #1 is not an integer"},
      {R"({"operation":"sum","inputs":[""]})", MORVEK_TOOLS_EINVAL, "agent_reduce: sum input #0 is not an integer"},
      {R"({"operation":"sum","inputs":["1.5"]})", MORVEK_TOOLS_EINVAL, "agent_reduce: sum input #0 is not an integer"},
      {R"({"operation":"sum","inputs":[" 5"]})", MORVEK_TOOLS_EINVAL, "agent_reduce: sum input #0 is not an integer"},
      {R"({"operation":"sum","inputs":["+-5"]})", MORVEK_TOOLS_EINVAL, "agent_reduce: sum input #0 is not an integer"},
      {R"({"operation":"sum","inputs":["-"]})", MORVEK_TOOLS_EINVAL, "agent_reduce: sum input #0 is not an integer"},
      {R"({"operation":"sum","inputs":["3",true]})", MORVEK_TOOLS_EINVAL,
       "agent_reduce: sum input #1 is not an integer"},
      {R"({"operation":"sum","inputs":["9223372036854775807","1"]})", -1,
       "agent_reduce: sum exceeds signed 64-bit range"},
      {R"({"operation":"sum","inputs":["99999999999999999999"]})", -1, "agent_reduce: sum exceeds signed 64-bit range"},
      {R"({"operation":"sum","inputs":["-9223372036854775808","-1"]})", -1,
       "agent_reduce: sum exceeds signed 64-bit range"},
  };
  for (const auto &c : cases) {
    auto r = run("agent_reduce", c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
  // The schema lets only strings through the dispatcher.
  cfg.permission_mode = MORVEK_PERM_BYPASS;
  // The mixed rows above need the direct call, since their integer nodes would not pass the
  // schema. This one sends strings only, and is_error is filled in only on this path.
  auto through = agentfix::dispatch("agent_reduce", R"({"operation":"sum","inputs":["2","3"]})", &cfg, a);
  EXPECT_FALSE(through.is_error);
  EXPECT_EQ(through.text, "5");
}

}  // namespace
