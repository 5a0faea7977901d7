// Compaction: every rewrite leaves each tool result after the assistant
// message that called it and every call answered; a failing summariser
// changes nothing; cuts end on character boundaries.
#include "agent/compact.h"

#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/conversation.h"
#include "agent/task_state.h"
#include "support/testkit.h"

namespace {

// Builds conversations of known shape, runs compaction calls on them and checks what is left.
// build makes its turns with the help of add_calls, and paired walks a result to see that tool
// calls and their answers still belong together. Three small summarisers return a fixed text, an
// error or an empty text, so each outcome can be produced at will. The later tests pin exact
// counts, byte lengths and headings. Conversations sit in a smart pointer whose deleter calls
// morvek_conv_free, so a failed assertion that leaves a test early frees them too.
struct conv_deleter {
  void operator()(morvek_conv_t *c) const { morvek_conv_free(c); }
};
using conv_ptr = std::unique_ptr<morvek_conv_t, conv_deleter>;

// Adds one assistant message with a call for each id, or a plain answer when ids is empty.
// ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
// calling test.
void add_calls(morvek_conv_t *c, const std::vector<std::string> &ids, size_t content_bytes = 0) {
  std::vector<morvek_api_tool_call_t> tc(ids.size());
  for (size_t i = 0; i < ids.size(); i++) {
    tc[i] = {};
    // Borrowed from ids, as the content below is from a local string, so both have to stay alive
    // until the add has returned.
    tc[i].id = ids[i].c_str();
    tc[i].name = "bash";
    tc[i].arguments = "{}";
    tc[i].arguments_len = 2;
  }
  std::string content(content_bytes, 'a');
  morvek_api_result_t r = {};
  r.content = content.c_str();
  r.content_len = content.size();
  r.tool_calls = tc.empty() ? nullptr : tc.data();
  r.tool_call_count = tc.size();
  ASSERT_EQ(morvek_conv_add_assistant(c, &r), 0);
}

// Turns of user, assistant with two calls, their results, and an answer, with
// message sizes that vary so keep splits land everywhere.
conv_ptr build(int turns) {
  // Ids run on through the whole conversation: c0 and c1 in the first turn, c2 and c3 in the
  // second. A turn is five messages, so build(4) gives 20.
  conv_ptr c(morvek_conv_new());
  int id = 0;
  for (int t = 0; t < turns; t++) {
    // The user text repeats its length after 5 turns and the first tool result after 3, so no two
    // of the first 15 turns have the same sizes.
    morvek_conv_add_user(c.get(), std::string(400 + 97 * (t % 5), 'u').c_str());
    std::string a = "c" + std::to_string(id++), b = "c" + std::to_string(id++);
    add_calls(c.get(), {a, b}, 100);
    morvek_conv_add_tool_message(c.get(), a.c_str(), std::string(3000 + 1000 * (t % 3), 'r').c_str());
    morvek_conv_add_tool_message(c.get(), b.c_str(), std::string(800, 's').c_str());
    add_calls(c.get(), {}, 600);
  }
  return c;
}

// Every tool message answers a call of an earlier assistant message, and
// every call is answered by a later tool message.
::testing::AssertionResult paired(const morvek_conv_t *c) {
  // open holds the ids called but not yet answered. It has to be empty whenever a message other
  // than a tool result comes.
  std::set<std::string> open, called;
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    if (m->role == MORVEK_CONV_ROLE_ASSISTANT) {
      if (!open.empty()) return ::testing::AssertionFailure() << "call " << *open.begin() << " unanswered at " << i;
      for (size_t j = 0; j < m->tool_call_count; j++) open.insert(m->tool_calls[j].id);
    } else if (m->role == MORVEK_CONV_ROLE_TOOL) {
      // erase returns 0 for an id that is not open, which catches a result before its call as well
      // as a second result for the same call.
      if (!m->tool_call_id || !open.erase(m->tool_call_id))
        return ::testing::AssertionFailure() << "tool result at " << i << " answers no call";
    } else if (!open.empty()) {
      return ::testing::AssertionFailure() << "call " << *open.begin() << " unanswered before message " << i;
    }
  }
  // Results missing at the very end show only here, as no later message follows to reveal them.
  if (!open.empty()) return ::testing::AssertionFailure() << "call " << *open.begin() << " unanswered at the end";
  return ::testing::AssertionSuccess();
}

// The text is a string literal, so it outlives the call without using the arena.
int summary_ok(const morvek_api_message_t *, size_t, morvek_arena_t *, const char **out, void *) {
  *out = "## Compaction Summary\n\nmodel text\n";
  return 0;
}

TEST(CompactPairing, EveryRewriteKeepsResultsWithTheirCalls) {
  // The text of six turns is 36370 bytes, about 9100 tokens at four bytes each. The values
  // therefore run from cuts inside the conversation up to 100000, which everything fits in.
  for (size_t keep : {0, 100, 700, 1000, 1500, 2000, 2600, 3333, 5000, 100000}) {
    SCOPED_TRACE(keep);
    auto a = build(6);
    // Checks the input first, so that a failure after the call points to the rewrite and not to
    // build.
    ASSERT_TRUE(paired(a.get()));
    ASSERT_EQ(morvek_compact_apply_summary(a.get(), nullptr, keep), 0);
    EXPECT_TRUE(paired(a.get()));
    auto b = build(6);
    ASSERT_EQ(morvek_compact_llm_summary(b.get(), keep, summary_ok, nullptr), 0);
    EXPECT_TRUE(paired(b.get()));
    EXPECT_TRUE(morvek_compact_is_summary(morvek_conv_message(b.get(), 0)->content));
  }
  // With 20 messages the boundary is first placed at index 19 down to 8, which covers each of the
  // five positions within a turn.
  for (int recent = 1; recent <= 12; recent++) {
    SCOPED_TRACE(recent);
    auto z = build(4);
    morvek_conv_set_recent_zone_turns(z.get(), recent);
    morvek_conv_set_middle_zone_turns(z.get(), 3);
    ASSERT_EQ(morvek_compact_three_zone(z.get(), nullptr), 0);
    EXPECT_TRUE(paired(z.get()));
  }
  // Asking for the last 1 to 11 of 15 messages also tries each position in a turn as the start,
  // tool results included.
  for (size_t n = 1; n < 12; n++) {
    auto k = build(3);
    morvek_conv_keep_last(k.get(), n);
    EXPECT_TRUE(paired(k.get())) << n;
  }
  auto e = build(3);
  ASSERT_EQ(morvek_compact_elide_all(e.get(), nullptr), 0);
  EXPECT_TRUE(paired(e.get()));
  EXPECT_EQ(morvek_conv_count(e.get()), 1u);
  auto u = build(3);
  morvek_conv_undo_turn(u.get());
  EXPECT_TRUE(paired(u.get()));
}

// The recent zone's boundary lands on a tool result: it moves back to the
// assistant message that called it, which then stays with its results.
TEST(CompactPairing, ThreeZoneBoundaryOnAToolResult) {
  auto c = build(2);  // u a t t a | u a t t a
  morvek_conv_set_recent_zone_turns(c.get(), 3);  // boundary at index 7: a tool result
  morvek_conv_set_middle_zone_turns(c.get(), 5);
  ASSERT_EQ(morvek_compact_three_zone(c.get(), nullptr), 0);
  ASSERT_TRUE(paired(c.get()));
  // The messages are 0 to 9. The boundary moves from 7 back to 6, so 6 to 9 stay and 0 to 5 go
  // into the summary.
  EXPECT_EQ(morvek_conv_count(c.get()), 1u + 4u);  // summary + a t t a
  EXPECT_EQ(morvek_conv_message(c.get(), 1)->role, MORVEK_CONV_ROLE_ASSISTANT);
}

int summary_fail(const morvek_api_message_t *, size_t, morvek_arena_t *, const char **out, void *) {
  *out = nullptr;
  return -1;
}
// Reports success but gives no text; the test below expects the same outcome as for an error.
int summary_empty(const morvek_api_message_t *, size_t, morvek_arena_t *, const char **out, void *) {
  *out = "";
  return 0;
}

TEST(Compact, FailingSummariserChangesNothing) {
  for (auto fn : {summary_fail, summary_empty}) {
    auto c = build(3);
    // Both are taken before the call, since an unchanged message count alone would not show that a
    // text had been rewritten.
    size_t count = morvek_conv_count(c.get()), bytes = morvek_conv_byte_count(c.get());
    EXPECT_EQ(morvek_compact_llm_summary(c.get(), 100, fn, nullptr), MORVEK_CONV_ERR_NO_COMPACTION);
    EXPECT_EQ(morvek_conv_count(c.get()), count);
    EXPECT_EQ(morvek_conv_byte_count(c.get()), bytes);
    // A failed attempt does not count as a compaction.
    EXPECT_EQ(morvek_conv_compaction_count(c.get()), 0);
  }
}

TEST(Compact, KeepSplitAndDeterministicSummary) {
  conv_ptr c(morvek_conv_new());
  // Weights from the end 10000, 20000, 15000 with keep 40000: the last two stay.
  morvek_conv_add_user(c.get(), std::string(60000, 'a').c_str());
  // At four bytes a token the two newest weigh 10000 + 20000 = 30000, within 40000. The oldest
  // adds 15000 and would make 45000, so it goes into the summary.
  morvek_conv_add_user(c.get(), std::string(80000, 'b').c_str());
  morvek_conv_add_user(c.get(), std::string(40000, 'c').c_str());
  morvek_conv_touch_file(c.get(), "src/both.c", 1, 1, 0);
  // The last flag alone marks a file as just inspected, which is not enough to list it in the
  // summary.
  morvek_conv_touch_file(c.get(), "src/seen.c", 0, 0, 1);
  ASSERT_EQ(morvek_compact_apply_summary(c.get(), nullptr, 40000), 0);
  ASSERT_EQ(morvek_conv_count(c.get()), 3u);
  std::string whole = morvek_conv_message(c.get(), 0)->content;
  EXPECT_EQ(whole.rfind("[Task State Capsule]", 0), 0u);  // the capsule heads it
  // Only the part from the heading on is searched, as the capsule in front has its own text.
  std::string s = whole.substr(whole.find("## Compaction Summary"));
  EXPECT_NE(s.find("- src/both.c (modified, read)\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("seen.c"), std::string::npos) << "an only-inspected file is listed";
  // The b message is the oldest one kept and comes directly after the summary.
  EXPECT_EQ(morvek_conv_message(c.get(), 1)->content[0], 'b');
  // A conversation that fits gains a summary in front and keeps everything.
  conv_ptr small(morvek_conv_new());
  morvek_conv_add_user(small.get(), "hi");
  ASSERT_EQ(morvek_compact_apply_summary(small.get(), "## Compaction Summary\nx", 0), 0);
  EXPECT_EQ(morvek_conv_count(small.get()), 2u);
}

TEST(Compact, RenderZoneSampling) {
  auto c = build(4);  // 20 messages
  char *z = morvek_compact_render_zone(c.get(), 0, 3, 35);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z).rfind("[Earlier conversation - 1 of 3 messages retained]", 0), 0u);
  // The rendered text belongs to the caller, who releases it with free.
  free(z);
  morvek_conv_set_recent_zone_turns(c.get(), 25);  // at least the count: a summary with no zones in front
  morvek_conv_set_middle_zone_turns(c.get(), 30);
  ASSERT_EQ(morvek_compact_three_zone(c.get(), nullptr), 0);
  // All 20 messages stay, and the summary in front makes 21.
  EXPECT_EQ(morvek_conv_count(c.get()), 21u);
  EXPECT_EQ(std::string(morvek_conv_message(c.get(), 0)->content).find("Old Zone"), std::string::npos);
}

// Tool results are cut at most to N bytes, never inside a character.
TEST(Compact, ToolResultCutsOnCharacterBoundaries) {
  conv_ptr c(morvek_conv_new());
  // This is message 0, so the results for a to d are messages 1 to 4.
  add_calls(c.get(), {"a", "b", "c", "d"});
  morvek_conv_add_tool_message(c.get(), "a", std::string(500, 'x').c_str());
  // One byte over the limit. The marker is added after the 500 kept bytes, so the stored text
  // grows to 511 bytes.
  morvek_conv_add_tool_message(c.get(), "b", std::string(501, 'x').c_str());
  std::string wide;
  while (wide.size() < 600) wide += "\xe2\x82\xac";  // 3-byte characters across the 500 mark
  morvek_conv_add_tool_message(c.get(), "c", wide.c_str());
  // Ends with the marker already, so it is left alone despite its 611 bytes. This keeps a repeated
  // pass from cutting the same result again.
  morvek_conv_add_tool_message(c.get(), "d", (std::string(600, 'y') + "[truncated]").c_str());
  // Counts only the results that were changed: b and c, but not the one of exactly 500 bytes or
  // the one already marked.
  EXPECT_EQ(morvek_compact_truncate_tool_results(c.get(), 500), 2);
  EXPECT_EQ(strlen(morvek_conv_message(c.get(), 1)->content), 500u);
  EXPECT_EQ(std::string(morvek_conv_message(c.get(), 2)->content), std::string(500, 'x') + "[truncated]");
  std::string cut = morvek_conv_message(c.get(), 3)->content;
  // Byte 500 falls inside the 167th character, and the 166 whole ones before it take 498 bytes.
  EXPECT_EQ(cut.size(), 498u + strlen("[truncated]"));
  // iconv fails on a broken sequence, so status 0 confirms that the cut text is valid UTF-8.
  EXPECT_EQ(testkit::run_shell("iconv -f UTF-8 -t UTF-8 >/dev/null", cut).status, 0);
  // The stored summary is cut at 8192 bytes on a boundary too.
  EXPECT_EQ(morvek_conv_store_summary(c.get(), (std::string(8191, 'a') + "\xc3\xa9").c_str(), 7), 0);
  int32_t tokens = 0;
  // 8191 bytes plus a two-byte character make 8193. A cut at 8192 would split that character, so
  // it is dropped whole.
  EXPECT_EQ(strlen(morvek_conv_stored_summary(c.get(), &tokens)), 8191u);
  EXPECT_EQ(tokens, 7);
}

TEST(Compact, SummaryRecognitionAndChecks) {
  EXPECT_TRUE(morvek_compact_is_summary("## Compaction Summary\n"));
  EXPECT_TRUE(morvek_compact_is_summary("[Task State Capsule]\n- x\n\n## Compaction Summary\n"));
  // The heading counts at the very start or behind a capsule, not after other text.
  EXPECT_FALSE(morvek_compact_is_summary("text ## Compaction Summary"));
  morvek_summary_check_t chk;
  EXPECT_EQ(morvek_compact_check_summary("x", nullptr), -22);
  morvek_compact_check_summary("### Current Goal\nContinue the previous task.\n### Next Action\ngo\n", &chk);
  EXPECT_TRUE(chk.has_objective && chk.has_next_action);
  // Both sections were found, yet the summary is not usable: their presence alone does not decide
  // it.
  EXPECT_FALSE(chk.usable);
  morvek_compact_check_summary("### Current Goal\nShip it.\n### Next Action\ntest\n### Key Decisions\n", &chk);
  // A heading with nothing under it is enough to set has_key_decisions.
  EXPECT_TRUE(chk.usable && chk.has_key_decisions);
}

TEST(Compact, ContinueMessage) {
  conv_ptr c(morvek_conv_new());
  // One file carries just the first flag and the other just the second; both end up in the list of
  // active files.
  morvek_conv_touch_file(c.get(), "a.c", 1, 0, 0);
  morvek_conv_touch_file(c.get(), "b.c", 0, 1, 0);
  morvek_arena_ptr arena(morvek_arena_new(0));
  std::string m = morvek_compact_continue_message(c.get(), "tests", "run them", nullptr, arena.get());
  EXPECT_EQ(m.rfind("[Session compacted.", 0), 0u);
  EXPECT_NE(m.find("  - Active files:  a.c, b.c\n"), std::string::npos) << m;
  EXPECT_NE(m.find("  - Next action: run them\n"), std::string::npos);
  // 34 is the length of the closing sentence with its line break and bracket, so this pins the
  // exact end of the message.
  EXPECT_EQ(m.substr(m.size() - 34), "\nProceed with the task as before.]");
  EXPECT_EQ(morvek_compact_continue_message(c.get(), "", "", nullptr, nullptr), nullptr);
}

}  // namespace
