// Compaction orchestration: the preflight stages, the double buffer and the
// proactive swap, the transcript rendering and the repairs afterwards.
#include "agent/compaction.h"

#include <gtest/gtest.h>

#include "agent/compact.h"
#include "agent/task_state.h"
#include "agent/turn_fixture.h"

using namespace turnfix;

namespace {

// Tests share stage_ and pending_ across preflight calls, so a second call resumes at the stage
// the first one reached instead of starting over. ctx_ carries the options and the conversation to
// the summariser.
class Compaction : public TurnTest {
 protected:
  // The request the turn would send for the conversation now.
  morvek_api_request_t request(morvek_arena_t *a) {
    // The arena belongs to the caller and has to outlive the returned request, which points at the
    // exported messages.
    size_t n = 0;
    morvek_api_message_t *m = morvek_conv_export(conv_, a, &n);
    morvek_api_request_t r;
    morvek_api_request_init(&r);
    r.messages = m;
    r.message_count = n;
    return r;
  }
  // Measures the same request that preflight() builds, so a test can set its limit relative to the
  // real size: the size itself just fits, and one byte less is just too small.
  size_t body_size() {
    morvek_arena_ptr a(morvek_arena_new(0));
    morvek_api_request_t r = request(a.get());
    size_t s = 0;
    EXPECT_EQ(morvek_turn_request_body_size(&opts_, &r, &s), 0);
    return s;
  }
  // Exports the conversation afresh on each call, so a second call sees whatever the first one
  // changed. 0 means send as it is, 1 means the conversation was compacted and the request must be
  // rebuilt.
  int preflight(size_t limit) {
    morvek_arena_ptr a(morvek_arena_new(0));
    morvek_api_request_t r = request(a.get());
    return morvek_compact_preflight(&opts_, conv_, &r, limit, a.get(), &ctx_, &stage_, &pending_);
  }
  // The base set-up comes first because ctx_ takes conv_ as it stands at that moment.
  void SetUp() override {
    TurnTest::SetUp();
    ctx_.opts = &opts_;
    ctx_.conv = conv_;
  }
  // Appends two messages, the assistant's call and its result. Both carry the same id, since a
  // result without its call would break the pairing that the tests check.
  void add_tool_round(const char *id, const std::string &output) {
    morvek_api_tool_call_t call{};
    call.id = id;
    call.name = "probe";
    call.arguments = "{}";
    call.arguments_len = 2;
    morvek_api_result_t r{};
    r.content = "";
    r.tool_calls = &call;
    r.tool_call_count = 1;
    morvek_conv_add_assistant(conv_, &r);
    morvek_conv_add_tool_message(conv_, id, output.c_str());
  }
  morvek_compact_ctx_t ctx_{};
  int stage_ = 0, pending_ = 0;
};

const char *const kSummary = "## Compaction Summary\n\n**Objective**: finish\n\n**Next Action**: test";

TEST_F(Compaction, BodyOfExactlyTheLimitIsSent) {
  serve(script({text_step("unused")}));
  morvek_conv_add_user(conv_, "hello");
  add_tool_round("t1", std::string(2000, 'y'));
  size_t size = body_size();
  // The limit is inclusive, so a body of exactly that many bytes passes. A limit of 0 switches the
  // check off: the same body of over 2000 bytes is let through and the stage does not move.
  EXPECT_EQ(preflight(size), 0);
  EXPECT_EQ(preflight(0), 0);
  EXPECT_EQ(stage_, 0);
}

// Stage 0 only shortens tool outputs: it says so on stderr like every
// compaction, and the model gets a note of its own instead of a continue
// message that speaks of a summary nobody wrote.
TEST_F(Compaction, StageZeroCutsToolResultsWithItsOwnNote) {
  serve(script({text_step("unused")}));
  opts_.compact_auto_continue = 1;
  morvek_conv_add_user(conv_, "hello");
  add_tool_round("t1", std::string(2000, 'y'));
  size_t size = body_size();
  size_t before = morvek_conv_count(conv_);
  testing::internal::CaptureStderr();
  // One byte under the real size is the largest limit that still forces a compaction; the
  // 2000-byte tool output gives stage 0 enough to cut.
  EXPECT_EQ(preflight(size - 1), 1);  // cut: the round is built again
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[context compacted: "), std::string::npos) << err;
  EXPECT_EQ(stage_, 1);
  EXPECT_EQ(pending_, 0);
  EXPECT_LT(body_size(), size - 1);
  // Outputs are shortened in place, so the count grows by the note alone, and the note sits at the
  // old count's index.
  ASSERT_EQ(morvek_conv_count(conv_), before + 1);
  const char *note = morvek_conv_message(conv_, before)->content;
  EXPECT_STREQ(note, "<system-reminder>Older tool outputs were shortened to fit the context window.</system-reminder>");
  testing::internal::CaptureStderr();
  EXPECT_EQ(preflight(size - 1), 0);  // within the limit: sent as it is
  testing::internal::GetCapturedStderr();
  // compact_auto_continue is on, so this proves that stage 0 leaves the continue message out even
  // when it is enabled.
  for (size_t i = 0; i < morvek_conv_count(conv_); i++)
    EXPECT_EQ(std::string(morvek_conv_message(conv_, i)->content).find("[Session compacted."), std::string::npos);
  // Shortening is local work: the scripted reply is never fetched.
  EXPECT_EQ(posts().size(), 0u);
  EXPECT_EQ(pairing_problem(conv_messages(conv_)), "");
}

// A five-byte tool output offers nothing to shorten, so one call goes from stage 0 through to
// stage 2 and asks the model for a summary.
TEST_F(Compaction, ShortToolOutputsGoStraightToTheSemanticStage) {
  serve(script({json_reply_step(kSummary)}));
  opts_.compact_keep_tokens = 100;  // the long keep leaves most of the history to the summary
  for (int i = 0; i < 6; i++) morvek_conv_add_user(conv_, std::string(300, 'a' + i).c_str());
  add_tool_round("t1", "short");
  size_t size = body_size();
  testing::internal::CaptureStderr();
  // Half the body cannot be reached by trimming the tool output, as nearly all the bytes are in
  // the six user messages of 300 each.
  EXPECT_EQ(preflight(size / 2), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stage_, 2);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("context compactor"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("--- message 1 role=user ---"), std::string::npos);
  EXPECT_NE(err.find("path=preflight_semantic"), std::string::npos) << err;
  // The summary takes the place of the oldest messages, so it has to be at index 0.
  EXPECT_NE(std::string(morvek_conv_message(conv_, 0)->content).find("Objective"), std::string::npos);
}

TEST_F(Compaction, TooFewMessagesCannotBeCompacted) {
  serve(script({text_step("unused")}));
  morvek_conv_add_user(conv_, std::string(5000, 'q').c_str());
  // Starting at stage 1 skips the tool-output cut. With a single message there is no older history
  // to summarise, so the call reports a context error instead of returning 1, which would make the
  // caller rebuild the same oversized body.
  stage_ = 1;
  EXPECT_EQ(preflight(100), MORVEK_API_ERR_CONTEXT);
}

// The double buffer in two steps. At 60 % (131072 * 60 / 100 = 78643 tokens) a summary is fetched
// and only stored; at 80 % (104857 tokens) the stored one replaces the old messages. The slow
// request is thus done before the space is needed.
TEST_F(Compaction, CheckpointAtSixtyPercentThenSwapWithoutARequest) {
  serve(script({json_reply_step(kSummary), text_step("no second request")}));
  morvek_conv_set_context_window(conv_, 131072);
  std::string chunk(4000, 'w');
  while (morvek_conv_token_estimate(conv_) < 131072 * 60 / 100) morvek_conv_add_user(conv_, chunk.c_str());
  size_t n60 = morvek_conv_count(conv_);
  testing::internal::CaptureStderr();
  morvek_compact_proactive(conv_, &opts_, nullptr, &ctx_, 1);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(morvek_conv_count(conv_), n60);  // stored, not applied
  int32_t tokens = 0;
  ASSERT_NE(morvek_conv_stored_summary(conv_, &tokens), nullptr);
  EXPECT_GT(tokens, 0);
  while (morvek_conv_token_estimate(conv_) < 131072 * 80 / 100) morvek_conv_add_user(conv_, chunk.c_str());
  size_t n80 = morvek_conv_count(conv_);
  morvek_compact_proactive(conv_, &opts_, nullptr, &ctx_, 0);
  testing::internal::GetCapturedStderr();
  // Still one request in total: the swap used the stored summary and left the second scripted
  // reply untouched.
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_LT(morvek_conv_count(conv_), n80);
  // The swap consumes the stored summary, so it cannot be applied a second time to newer messages.
  EXPECT_EQ(morvek_conv_stored_summary(conv_, nullptr), nullptr);
}

// The summary was stored at 60000 tokens and the conversation has since grown to at least 110000,
// so it misses some 50000 tokens of work. That is also past the 80 % mark of 104857, where a fresh
// checkpoint would be swapped in; the unchanged count shows that this one is dropped, not applied.
TEST_F(Compaction, StaleCheckpointIsDiscarded) {
  serve(script({json_reply_step(kSummary)}));
  opts_.compact_enabled = 1;
  opts_.compact_threshold = 99;  // keep the tier engine out of it
  morvek_conv_set_context_window(conv_, 131072);
  std::string chunk(4000, 'w');
  while (morvek_conv_token_estimate(conv_) < 110000) morvek_conv_add_user(conv_, chunk.c_str());
  ASSERT_EQ(morvek_conv_store_summary(conv_, kSummary, 60000), 0);
  size_t n = morvek_conv_count(conv_);
  morvek_compact_proactive(conv_, &opts_, nullptr, &ctx_, 0);
  EXPECT_EQ(morvek_conv_stored_summary(conv_, nullptr), nullptr);
  EXPECT_EQ(morvek_conv_count(conv_), n);
  EXPECT_EQ(posts().size(), 0u);
}

TEST_F(Compaction, TranscriptRendering) {
  // The initialiser is positional: id, name, arguments, then their length, 7 bytes for {"a":1}.
  morvek_api_tool_call_t call{"id7", "probe", "{\"a\":1}", 7, 0, nullptr, 0};
  morvek_api_message_t m[3] = {};
  m[0].role = MORVEK_API_ROLE_USER;
  m[0].content = "question";
  m[1].role = MORVEK_API_ROLE_ASSISTANT;
  m[1].content = "";
  m[1].tool_calls = &call;
  m[1].tool_call_count = 1;
  m[2].role = MORVEK_API_ROLE_TOOL;
  m[2].tool_call_id = "id7";
  m[2].content = "answer";
  morvek_arena_ptr a(morvek_arena_new(0));
  const char *out = nullptr;
  ASSERT_EQ(morvek_compact_render_transcript(m, 3, a.get(), &out), 0);
  // Messages and tool calls are numbered from 1. Each block starts and ends with a newline, which
  // gives the blank line between blocks, and the assistant's empty content adds no line of its
  // own.
  EXPECT_STREQ(out,
               "\n--- message 1 role=user ---\nquestion\n\n--- message 2 role=assistant ---\ntool_call[1]: name=probe "
               "id=id7 arguments={\"a\":1}\n\n--- message 3 role=tool ---\ntool_call_id: id7\nanswer\n");
}

// A context without options and a null context must both end in an error code, so that the caller
// can fall back without a request being tried.
TEST_F(Compaction, SummariserFailsWithoutEndpoint) {
  morvek_compact_ctx_t none{};
  const char *s = nullptr;
  morvek_arena_ptr a(morvek_arena_new(0));
  EXPECT_EQ(morvek_compact_summarise(nullptr, 0, a.get(), &s, &none), MORVEK_CONV_ERR_NO_COMPACTION);
  EXPECT_EQ(morvek_compact_summarise(nullptr, 0, a.get(), &s, nullptr), MORVEK_CONV_ERR_NO_COMPACTION);
}

TEST_F(Compaction, AfterRepairsRestoreSnapshotsAndWarnAboutAWeakSummary) {
  testkit::TempDir dir;
  std::string f = dir.file("a.c");
  testkit::write_file(f, "int a;\n");
  opts_.compact_essence_verify = 1;
  // This stands in for a summary that has Key Decisions but no Objective, which is what the
  // essence check has to notice.
  morvek_conv_add_user(conv_, "## Compaction Summary\n\n**Key Decisions**: none");
  morvek_conv_touch_file(conv_, f.c_str(), 1, 0, 0);
  morvek_compact_after(conv_, &opts_, nullptr, 0);
  bool snap = false, essence = false;
  for (size_t i = 0; i < morvek_conv_count(conv_); i++) {
    std::string c = morvek_conv_message(conv_, i)->content;
    // rfind with position 0 tests for a prefix, so a marker quoted further inside a message does
    // not count.
    snap |= c.rfind("[restored file snapshot: " + f + "]", 0) == 0;
    essence |= c.rfind("[essence: compaction summary missing", 0) == 0;
  }
  EXPECT_TRUE(snap);
  size_t n = 0;
  morvek_conv_touched_files(conv_, &n);
  // Restoring empties the list of touched files, so the next compaction does not restore the same
  // snapshot again.
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(essence);
  // The warning comes after the snapshots, as the last message.
  EXPECT_EQ(std::string(morvek_conv_message(conv_, morvek_conv_count(conv_) - 1)->content),
            "[essence: compaction summary missing Objective; task intent may be ambiguous]");
}

}  // namespace
