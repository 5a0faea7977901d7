// The dispatch context a handler sees: the session, the front end's shared
// record, the repository-map budget, the executor slot and the conversation's
// figures, whether the call runs inside a turn or through the single-call
// builder, and the follow-up note a handler leaves in it.
#include <string.h>

#include "agent/agent_access.h"
#include "agent/turn_fixture.h"
#include "tools/framework/dispatch.h"
#include "ui/ui_ops.h"

namespace {

using namespace turnfix;

// What the probe saw in its copy of the context, and the conversation's live
// figures at that moment.
struct Seen {
  int calls = 0;
  morvek_harness_config_t cfg{};
  uint8_t in_dispatch = 0;
  morvek_agent_access_ref_t ref{};  // what the access slot named during the call
  size_t window = 0, bpt = 0, estimate = 0;
  int32_t rounds = 0, prompt = 0, completion = 0, reasoning = 0, cached = 0, last_prompt = 0;
};
Seen g_seen;
morvek_conv_t *g_conv = nullptr;

int probe_handler(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *cfg,
                  morvek_tool_output_t *out, void *) {
  g_seen.calls++;
  if (cfg) {
    g_seen.cfg = *cfg;
    g_seen.in_dispatch = cfg->in_dispatch;
    if (cfg->agent_access) g_seen.ref = *static_cast<const morvek_agent_access_ref_t *>(cfg->agent_access);
    if (cfg->feedback && cfg->feedback_cap) snprintf(cfg->feedback, cfg->feedback_cap, "%s", "probe follow-up");
  }
  if (g_conv) {
    g_seen.window = morvek_conv_context_window(g_conv);
    g_seen.bpt = morvek_conv_bytes_per_token(g_conv);
    g_seen.estimate = morvek_conv_token_estimate(g_conv);
    g_seen.rounds = morvek_conv_round_count(g_conv);
    g_seen.prompt = morvek_conv_prompt_tokens(g_conv);
    g_seen.completion = morvek_conv_completion_tokens(g_conv);
    g_seen.reasoning = morvek_conv_reasoning_tokens(g_conv);
    g_seen.cached = morvek_conv_cached_tokens(g_conv);
    g_seen.last_prompt = morvek_conv_last_prompt_tokens(g_conv);
  }
  out->text = "probed";
  return 0;
}

class ContextProbe {
 public:
  ContextProbe() {
    def_.name = "ctx_probe";
    def_.description = "records its dispatch context";
    def_.parameters = R"({"type":"object","additionalProperties":true})";
    def_.handler = probe_handler;
    def_.read_only = 1;
    def_.group = "test";
    rc_ = morvek_tools_register(&def_);
    g_seen = Seen{};
  }
  ~ContextProbe() {
    if (rc_ == 0) morvek_tools_unregister(def_.name);
    g_conv = nullptr;
  }
  int rc() const { return rc_; }

 private:
  morvek_tool_def_t def_{};
  int rc_ = -1;
};

int g_shared_record, g_executor;

// The figures the handler's copy carries equal the conversation's at the
// moment of the call (the estimate was taken before the assistant message).
void expect_figures(const Seen &s) {
  EXPECT_EQ(s.cfg.context_window, s.window);
  EXPECT_EQ(s.cfg.bytes_per_token, s.bpt);
  EXPECT_GT(s.cfg.token_estimate, 0u);
  EXPECT_LE(s.cfg.token_estimate, s.estimate);
  EXPECT_EQ(s.cfg.rounds, s.rounds);
  EXPECT_EQ(s.cfg.prompt_tokens, s.prompt);
  EXPECT_EQ(s.cfg.completion_tokens, s.completion);
  EXPECT_EQ(s.cfg.reasoning_tokens, s.reasoning);
  EXPECT_EQ(s.cfg.cached_tokens, s.cached);
  EXPECT_EQ(s.cfg.last_prompt_tokens, s.last_prompt);
}

TEST_F(TurnTest, HandlerSeesSessionSharedStateBudgetAndConversationFigures) {
  // Usage in the first reply makes the token totals non-zero by the time the
  // second round's call runs.
  serve(script({R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"u1","type":"function","function":{"name":"other","arguments":"{}"}}]}}]},{"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":21,"completion_tokens":5}}]})",
                call_step("ctx_probe", "{}", "p1"), text_step("done")}));
  ContextProbe probe;
  ASSERT_EQ(probe.rc(), 0);
  TestTool other("other", true);
  g_conv = conv_;
  opts_.shared_state = &g_shared_record;
  opts_.parallel_executor = &g_executor;
  opts_.map_tokens = 1234;
  ASSERT_EQ(run(), 0);

  ASSERT_EQ(g_seen.calls, 1);
  const morvek_harness_config_t &c = g_seen.cfg;
  EXPECT_EQ(c.session, session_);
  EXPECT_EQ(c.shared_state, &g_shared_record);
  EXPECT_EQ(c.parallel_executor, &g_executor);
  EXPECT_EQ(c.map_tokens, 1234);
  EXPECT_GT(c.context_window, 0u);  // the turn sets it from the model's figures
  EXPECT_EQ(c.prompt_tokens, 21);
  EXPECT_EQ(c.completion_tokens, 5);
  EXPECT_GE(c.rounds, 1);
  expect_figures(g_seen);
  // The dispatcher's copy: the in-dispatch flag is set there, and the access
  // reference still names the same session and conversation.
  EXPECT_EQ(g_seen.in_dispatch, 1);
  ASSERT_NE(c.agent_access, nullptr);
  EXPECT_EQ(g_seen.ref.session, session_);
  EXPECT_EQ(g_seen.ref.conversation, conv_);
  // The note the handler left is the 512-byte follow-up buffer, appended
  // as a user message after the tool messages.
  EXPECT_EQ(c.feedback_cap, 512u);
  auto msgs = conv_messages(conv_);
  bool noted = false;
  for (size_t i = 0; i < msgs.size(); i++)
    if (msgs[i].role == "user" && msgs[i].content == "probe follow-up") {
      noted = true;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(msgs[i - 1].role, "tool");
    }
  EXPECT_TRUE(noted);
  expect_paired();
}

TEST_F(TurnTest, SingleCallBuilderCarriesTheSameFields) {
  ContextProbe probe;
  ASSERT_EQ(probe.rc(), 0);
  g_conv = conv_;
  morvek_conv_set_context_window(conv_, 64000);
  morvek_conv_add_user(conv_, "some text for the estimate");
  morvek_conv_add_usage(conv_, 40, 7, 3, 2);
  opts_.session = session_;
  opts_.shared_state = &g_shared_record;
  opts_.map_tokens = 900;

  char note[64];
  morvek_agent_access_ref_t access{};
  morvek_tools_ui_t ui{};
  morvek_harness_config_t cfg;
  morvek_turn_build_dispatch_context(&opts_, conv_, note, sizeof note, &access, &ui, &cfg);
  EXPECT_EQ(cfg.feedback, note);
  EXPECT_EQ(cfg.feedback_cap, sizeof note);
  EXPECT_EQ(cfg.parallel_executor, nullptr);

  morvek_api_tool_call_t call{};
  call.id = "s1";
  call.name = "ctx_probe";
  call.arguments = "{}";
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_tool_result_t r{};
  ASSERT_EQ(morvek_tools_dispatch(&call, arena.get(), &cfg, &r), 0);
  EXPECT_EQ(r.is_error, 0);
  ASSERT_EQ(g_seen.calls, 1);
  const morvek_harness_config_t &c = g_seen.cfg;
  EXPECT_EQ(c.session, session_);
  EXPECT_EQ(c.shared_state, &g_shared_record);
  EXPECT_EQ(c.map_tokens, 900);
  EXPECT_EQ(c.context_window, 64000u);
  EXPECT_EQ(c.prompt_tokens, 40);
  EXPECT_EQ(c.completion_tokens, 7);
  EXPECT_EQ(c.reasoning_tokens, 3);
  EXPECT_EQ(c.cached_tokens, 2);
  expect_figures(g_seen);
  // The handler wrote into the caller's buffer through its copy.
  EXPECT_STREQ(note, "probe follow-up");
  // The caller's record is untouched by the copy's overrides.
  EXPECT_EQ(cfg.in_dispatch, 0);
  EXPECT_EQ(cfg.detail_slot, nullptr);
}

// A question's countdown reaches the front end's table through the tools' one.
TEST_F(TurnTest, BuilderForwardsTheCountdownSlot) {
  static int seen = -1;
  morvek_ui_ops_t ops{};
  ops.countdown = [](int seconds, void *) { seen = seconds; };
  opts_.ui_ops = &ops;
  morvek_agent_access_ref_t access{};
  morvek_tools_ui_t ui{};
  morvek_harness_config_t cfg;
  morvek_turn_build_dispatch_context(&opts_, conv_, nullptr, 0, &access, &ui, &cfg);
  ASSERT_NE(cfg.ui, nullptr);
  ASSERT_NE(cfg.ui->countdown, nullptr);
  cfg.ui->countdown(2, cfg.ui->self);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(access.summ, nullptr);  // only a running turn lends its compaction context
  opts_.ui_ops = nullptr;
}

TEST_F(TurnTest, BuilderWithoutOptionsOrConversationLeavesTheFieldsZero) {
  morvek_harness_config_t cfg;
  memset(&cfg, 0x5a, sizeof cfg);
  morvek_turn_build_dispatch_context(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &cfg);
  EXPECT_EQ(cfg.session, nullptr);
  EXPECT_EQ(cfg.shared_state, nullptr);
  EXPECT_EQ(cfg.map_tokens, 0);
  EXPECT_EQ(cfg.context_window, 0u);
  EXPECT_EQ(cfg.token_estimate, 0u);
  EXPECT_EQ(cfg.rounds, 0);
  EXPECT_EQ(cfg.feedback, nullptr);
  EXPECT_EQ(cfg.picker_input_fd, -1);
}

}  // namespace
