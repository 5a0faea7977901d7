// Agent turns on several threads at once, each with its own session,
// conversation and provider, as subagent fan-out runs them; with and
// without the API worker pool.
#include <gtest/gtest.h>

#include <thread>

#include "agent/turn_fixture.h"
#include "net/api_pool.h"

using namespace turnfix;

namespace {

// api points into base and opts points at api, so a worker must not move once it is set up. The rc
// of 99 shows up if a thread never stored its result.
struct Worker {
  std::unique_ptr<provfix::Provider> prov;
  std::string base;
  morvek_api_options_t api{};
  morvek_agent_options_t opts;
  morvek_session_t *session = nullptr;
  Recorder rec;
  int rc = 99;
};

class TurnThreads : public testing::TestWithParam<bool> {};

TEST_P(TurnThreads, ConcurrentTurnsStayApart) {
  TestTool probe("probe", true);
  morvek_api_pool_t *pool = GetParam() ? morvek_api_pool_new(2, 8, 60000) : nullptr;
  const int n = 4;
  // Sized once and never grown, which keeps those inner pointers valid.
  std::vector<Worker> w(n);
  for (int i = 0; i < n; i++) {
    // The tag goes into arguments, call ids and answer, so anything crossing over between threads
    // is visible: worker 0 uses "w0a", "w0b" and "answer w0".
    std::string tag = "w" + std::to_string(i);
    w[i].prov = std::make_unique<provfix::Provider>(
        script({call_step("probe", "{\"who\":\"" + tag + "\",\"n\":1}", tag + "a"),
                call_step("probe", "{\"who\":\"" + tag + "\",\"n\":2}", tag + "b"), text_step("answer " + tag)}));
    w[i].base = w[i].prov->base();
    w[i].api.api_base = w[i].base.c_str();
    w[i].api.api_key = "";
    w[i].api.model = "test-model";
    w[i].api.timeout_ms = 20000;
    w[i].api.api_pool = pool;
    morvek_agent_options_init(&w[i].opts);
    w[i].opts.api = &w[i].api;
    w[i].session = morvek_session_new(nullptr);
    ASSERT_NE(w[i].session, nullptr);
    morvek_conv_add_user(w[i].session->conversation, ("task of " + tag).c_str());
    w[i].session->turn_conversation = w[i].session->conversation;
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++)
    threads.emplace_back([&, i] {
      // The table lives on the thread's own stack and points at that worker's recorder.
      morvek_agent_callbacks_t cb = w[i].rec.table();
      w[i].rc = morvek_agent_run_turn(w[i].session, &w[i].opts, &cb);
    });
  // The results are read after every thread has ended, so the checks below need no lock.
  for (auto &t : threads) t.join();
  for (int i = 0; i < n; i++) {
    std::string tag = "w" + std::to_string(i);
    EXPECT_EQ(w[i].rc, 0) << tag;
    EXPECT_EQ(w[i].rec.content, "answer " + tag);
    EXPECT_EQ(w[i].prov->requests().size(), 3u) << tag;
    const morvek_conv_t *c = w[i].session->conversation;
    EXPECT_EQ(pairing_problem(conv_messages(c)), "") << tag;
    // User message, two pairs of call and answer, and the final text make six; message 2 is the
    // first tool answer.
    ASSERT_EQ(morvek_conv_count(c), 6u) << tag;
    EXPECT_NE(std::string(morvek_conv_message(c, 2)->content).find("\"who\":\"" + tag + "\""), std::string::npos);
    morvek_session_free(w[i].session);
  }
  // Freed last, since the options of all workers refer to it. Without a pool the pointer is null.
  morvek_api_pool_free(pool);
}

INSTANTIATE_TEST_SUITE_P(Roads, TurnThreads, testing::Bool(), provfix::road_name);

}  // namespace
