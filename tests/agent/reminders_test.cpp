// Round reminders: truncation notes, external changes told apart from the
// turn's own writes, and the request size measures.
#include "agent/reminders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/agent_options.h"
#include "runtime/platform/fswatch.h"
#include "support/testkit.h"

namespace {

std::string last(const morvek_conv_t *c) {
  size_t n = morvek_conv_count(c);
  return n ? morvek_conv_message(c, n - 1)->content : "";
}

size_t count_of(const std::string &s, const std::string &needle) {
  size_t n = 0;
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
  return n;
}

TEST(TruncationReminder, SamePairIsOneLine) {
  morvek_truncations_t t{};
  for (int i = 0; i < 3; i++) ASSERT_EQ(morvek_truncations_add(&t, "bash", "output"), 0);
  morvek_truncations_add(&t, "read_file", nullptr);
  morvek_conv_t *c = morvek_conv_new();
  ASSERT_EQ(morvek_turn_truncation_reminder(nullptr, c, &t), 0);
  EXPECT_EQ(last(c),
            "<system-reminder>\nPrevious round had 2 truncated tool results:\n- bash (kind=output)\n- read_file "
            "(kind=output)\nIf you still need the full data, re-call the tool with a narrower scope (offset/limit, "
            "smaller pattern, ranges) or accept the cap and proceed with the partial result.</system-reminder>");
  morvek_truncations_free(&t);
  EXPECT_EQ(t.count, 0u);
  morvek_conv_free(c);
}

TEST(TruncationReminder, ThirtyThreePairsHitTheCap) {
  morvek_truncations_t t{};
  for (int i = 0; i < 33; i++) morvek_truncations_add(&t, ("tool" + std::to_string(i)).c_str(), "bytes");
  EXPECT_EQ(t.count, 32u);
  EXPECT_EQ(t.dropped, 1u);
  morvek_conv_t *c = morvek_conv_new();
  ASSERT_EQ(morvek_turn_truncation_reminder(nullptr, c, &t), 0);
  std::string r = last(c);
  EXPECT_EQ(count_of(r, " (kind=bytes)\n"), 8u);
  EXPECT_NE(r.find("Previous round had 32 truncated tool results:"), std::string::npos);
  EXPECT_NE(r.find("(and 24 more)\n"), std::string::npos);
  EXPECT_NE(r.find("(plus 1 additional source(s) dropped after the internal cap of 32 distinct (tool, kind)"),
            std::string::npos);
  morvek_truncations_free(&t);
  morvek_conv_free(c);
}

TEST(TruncationReminder, EmptyTrackerAddsNothing) {
  morvek_truncations_t t{};
  morvek_conv_t *c = morvek_conv_new();
  EXPECT_EQ(morvek_turn_truncation_reminder(nullptr, c, &t), 0);
  EXPECT_EQ(morvek_conv_count(c), 0u);
  morvek_conv_free(c);
}

class ExternalChanges : public testing::Test {
 protected:
  void SetUp() override {
    w_ = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
    ASSERT_NE(w_, nullptr);
    ASSERT_EQ(morvek_fswatch_add(w_, dir_.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
    morvek_agent_options_init(&o_);
    o_.notify_watcher = w_;
    o_.external_change_cursor = &cursor_;
    conv_ = morvek_conv_new();
  }
  void TearDown() override {
    morvek_conv_free(conv_);
    morvek_fswatch_free(w_);
    morvek_owned_paths_free(&owned_);
  }
  // Runs the reminder until the watcher has seen the changes.
  std::string remind(size_t expect_messages) {
    for (int i = 0; i < 50 && morvek_conv_count(conv_) < expect_messages; i++) {
      morvek_turn_external_change_reminder(&o_, conv_, &cursor_, &owned_);
      if (morvek_conv_count(conv_) < expect_messages) usleep(100000);
    }
    return last(conv_);
  }
  testkit::TempDir dir_;
  morvek_fswatch_t *w_ = nullptr;
  morvek_agent_options_t o_;
  uint64_t cursor_ = 0;
  morvek_owned_paths_t owned_{};
  morvek_conv_t *conv_ = nullptr;
};

TEST_F(ExternalChanges, OwnWritesAreNotReported) {
  morvek_turn_external_change_reminder(&o_, conv_, &cursor_, &owned_);  // sets the cursor only
  EXPECT_EQ(morvek_conv_count(conv_), 0u);
  EXPECT_NE(cursor_, 0u);
  owned_.generation = 1;
  std::string args = "{\"file_path\":\"" + dir_.file("mine.txt") + "\"}";
  morvek_owned_paths_note_tool(&owned_, "write_file", args.c_str());
  owned_.generation = 2;
  testkit::write_file(dir_.file("mine.txt"), "agent");
  testkit::write_file(dir_.file("theirs.txt"), "background");
  std::string r = remind(1);
  EXPECT_NE(r.find("external file change"), std::string::npos) << r;
  EXPECT_NE(r.find("- created: " + dir_.file("theirs.txt") + "\n"), std::string::npos) << r;
  EXPECT_EQ(r.find("mine.txt"), std::string::npos);
}

TEST_F(ExternalChanges, TwentyListedThenTheRest) {
  morvek_turn_external_change_reminder(&o_, conv_, &cursor_, &owned_);
  for (int i = 0; i < 25; i++) testkit::write_file(dir_.file("f" + std::to_string(i)), "x");
  std::string r = remind(1);
  // The folder itself may be reported as modified too: 25 or 26 changes.
  size_t total = strtoul(r.c_str() + strlen("<system-reminder>\n"), nullptr, 10);
  ASSERT_GE(total, 25u) << r;
  EXPECT_EQ(count_of(r, "\n- "), 20u) << r;
  EXPECT_NE(r.find("(and " + std::to_string(total - 20) + " more)\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Re-read these files if your current work depends on their state.</system-reminder>"),
            std::string::npos);
}

TEST(RequestSize, ExactAndEstimate) {
  morvek_api_options_t api{};
  api.api_base = "http://127.0.0.1:9/v1";
  api.model = "m";
  morvek_agent_options_t o;
  morvek_agent_options_init(&o);
  o.api = &api;
  morvek_api_message_t m[2] = {};
  m[0].role = MORVEK_API_ROLE_USER;
  m[0].content = "hello";
  morvek_api_tool_call_t call{"id1", "probe", "{}", 2, 0, nullptr, 0};
  m[1].role = MORVEK_API_ROLE_ASSISTANT;
  m[1].content = "";
  m[1].tool_calls = &call;
  m[1].tool_call_count = 1;
  morvek_api_tool_def_t tool{"probe", "d", "{}"};
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  req.messages = m;
  req.message_count = 2;
  req.tools = &tool;
  req.tool_count = 1;
  size_t exact = 0;
  ASSERT_EQ(morvek_turn_request_body_size(&o, &req, &exact), 0);
  morvek_arena_ptr a(morvek_arena_new(0));
  size_t built = 0;
  ASSERT_EQ(morvek_api_build_body(&api, &req, a.get(), &built), 0);
  EXPECT_EQ(exact, built);
  // 32+5 and 32+0+64+3+5+2 for the messages, 96+5+1+2 for the tool.
  EXPECT_EQ(morvek_turn_estimate_request_bytes(&req), 37u + 106u + 104u);
  o.api = nullptr;
  EXPECT_EQ(morvek_turn_request_body_size(&o, &req, &exact), MORVEK_API_ERR_REQUEST);
}

TEST(RequestSize, BodyLimitFromTheEnvironment) {
  struct Case {
    const char *env;
    size_t window, want;
  } cases[] = {
      {nullptr, 1000, 3000}, {"0", 1000, 0},     {"12345", 1000, 12345}, {"12k", 1000, 3000},
      {"-5", 1000, 3000},    {"", 1000, 3000},   {nullptr, 0, 0},        {"99999999999999999999999", 10, 30},
  };
  for (const Case &c : cases) {
    if (c.env) setenv("MORVEK_REQUEST_BODY_LIMIT_BYTES", c.env, 1);
    else unsetenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
    EXPECT_EQ(morvek_turn_body_limit(c.window), c.want) << (c.env ? c.env : "(unset)");
  }
  unsetenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
}

}  // namespace
