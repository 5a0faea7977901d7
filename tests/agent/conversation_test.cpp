// Conversation: appends, removal, export into a request body the provider
// accepts, the Task State Capsule's updates, and the token figures and tier
// thresholds of the context engine.
#include "agent/conversation.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/compact.h"
#include "agent/task_state.h"
#include "net/api.h"
#include "support/testkit.h"

namespace {

// Frees the conversation when a test leaves early through a failed ASSERT.
struct conv_deleter {
  void operator()(morvek_conv_t *c) const { morvek_conv_free(c); }
};
using conv_ptr = std::unique_ptr<morvek_conv_t, conv_deleter>;

conv_ptr make() { return conv_ptr(morvek_conv_new()); }

// An assistant reply with tool calls (id, arguments) and optional content.
int add_reply(morvek_conv_t *c, const char *content, std::vector<std::pair<std::string, std::string>> calls,
              const char *reasoning = nullptr) {
  // The call array points into the by-value parameter, and both are gone when this function
  // returns. Tests read the arguments afterwards, so the conversation must hold its own copies.
  std::vector<morvek_api_tool_call_t> tc(calls.size());
  for (size_t i = 0; i < calls.size(); i++) {
    tc[i] = {};
    tc[i].id = calls[i].first.c_str();
    tc[i].name = "read_file";
    tc[i].arguments = calls[i].second.c_str();
    tc[i].arguments_len = calls[i].second.size();
  }
  morvek_api_result_t r = {};
  r.content = content;
  r.content_len = content ? strlen(content) : 0;
  r.reasoning = reasoning;
  r.reasoning_len = reasoning ? strlen(reasoning) : 0;
  r.tool_calls = tc.empty() ? nullptr : tc.data();
  r.tool_call_count = tc.size();
  return morvek_conv_add_assistant(c, &r);
}

// Gives the order of messages as plain role numbers: 2 is an assistant message and 3 a tool result
// in the checks below.
std::vector<int> roles(const morvek_conv_t *c) {
  std::vector<int> out;
  for (size_t i = 0; i < morvek_conv_count(c); i++) out.push_back(morvek_conv_message(c, i)->role);
  return out;
}

// Appending never stores what a provider would refuse. Null text becomes an empty string, and the
// first call's arguments, which lack their closing brace, become "{}" with the length corrected to
// 2, while the valid second call stays byte for byte.
TEST(Conversation, AppendsCopyAndNormalise) {
  auto c = make();
  ASSERT_EQ(morvek_conv_add_user(c.get(), nullptr), 0);
  EXPECT_STREQ(morvek_conv_message(c.get(), 0)->content, "");
  // Invalid JSON arguments are stored as "{}"; empty reasoning stores no key.
  ASSERT_EQ(add_reply(c.get(), nullptr, {{"c1", "{\"path\": \"a\""}, {"c2", "{\"path\":\"b\"}"}}, ""), 0);
  const morvek_conv_message_t *m = morvek_conv_message(c.get(), 1);
  EXPECT_STREQ(m->content, "");
  EXPECT_EQ(m->reasoning, nullptr);
  EXPECT_EQ(m->reasoning_key, nullptr);
  ASSERT_EQ(m->tool_call_count, 2u);
  EXPECT_STREQ(m->tool_calls[0].arguments, "{}");
  EXPECT_EQ(m->tool_calls[0].arguments_len, 2u);
  EXPECT_STREQ(m->tool_calls[1].arguments, "{\"path\":\"b\"}");
  ASSERT_EQ(add_reply(c.get(), "ok", {}, "thinking"), 0);
  EXPECT_STREQ(morvek_conv_message(c.get(), 2)->reasoning_key, "reasoning");
  // A null conversation is reported through the same code as a failed allocation.
  EXPECT_EQ(morvek_conv_add_user(nullptr, "x"), MORVEK_CONV_ERR_NOMEM);
}

TEST(Conversation, RemovalKeepsToolResultsWithTheirCall) {
  auto c = make();
  morvek_conv_add_user(c.get(), "u");
  add_reply(c.get(), "", {{"a", "{}"}, {"b", "{}"}});
  morvek_conv_add_tool_message(c.get(), "a", "ra");
  morvek_conv_add_tool_message(c.get(), "b", "rb");
  EXPECT_EQ(morvek_conv_pop_user(c.get()), -1);  // last is a tool message
  // The history is user, assistant with calls a and b, result a, result b. Keeping two would begin
  // at result a, whose call is gone, so the cut moves back to the assistant message and three
  // remain.
  morvek_conv_keep_last(c.get(), 2);            // would start on a tool result
  EXPECT_EQ(roles(c.get()), (std::vector<int>{2, 3, 3}));
  add_reply(c.get(), "done", {});
  // The user message was cut away above, so no turn has a start to go back to, and all four
  // messages stay.
  morvek_conv_undo_turn(c.get());  // no user message: unchanged
  EXPECT_EQ(morvek_conv_count(c.get()), 4u);
  morvek_conv_t *empty = morvek_conv_new();
  EXPECT_EQ(morvek_conv_pop_user(empty), MORVEK_CONV_ERR_EMPTY);
  morvek_conv_free(empty);

  auto d = make();
  morvek_conv_add_user(d.get(), "u");
  add_reply(d.get(), "", {{"x", "{}"}});
  morvek_conv_add_tool_message(d.get(), "x", "r");
  add_reply(d.get(), "a", {});
  // Undo goes back to the user message and takes the whole tool round with it, so no call or
  // result is left alone.
  morvek_conv_undo_turn(d.get());
  EXPECT_EQ(morvek_conv_count(d.get()), 0u);
}

// One undo is one turn: the program's own user messages inside the turn (a
// round reminder, a continue note, a restored snapshot, an attachment) do not
// stop it; a turn of only such messages leaves nothing to undo.
TEST(Conversation, UndoRemovesTheWholeTurn) {
  auto c = make();
  morvek_conv_add_user(c.get(), "first prompt");
  add_reply(c.get(), "first answer", {});
  morvek_conv_add_user(c.get(), "second prompt");
  const char *own[] = {"<system-reminder>Files changed outside.</system-reminder>",
                       "[Response truncated due to token limit. Continue from where you left off.]",
                       "[You stopped before completing the pending task items. Continue the task.]",
                       "[restored file snapshot: a.c]\nint x;", "[Task State Capsule]\nx"};
  // Each pass adds a call, its result and one of the program's own notes, all with the user role.
  // Undo has to look at the text to tell them from a prompt; stopping at the nearest user message
  // would remove only the tail of the turn.
  for (const char *note : own) {
    add_reply(c.get(), "", {{"t", "{}"}});
    morvek_conv_add_tool_message(c.get(), "t", "r");
    morvek_conv_add_user(c.get(), note);
  }
  // A user message made only of an attachment part, with no typed text, does not begin a turn
  // either.
  morvek_api_content_part_t part{};
  part.type = 1;
  part.url = "data:image/png;base64,AAAA";
  morvek_conv_add_user_parts(c.get(), &part, 1);
  add_reply(c.get(), "second answer", {});
  morvek_conv_undo_turn(c.get());
  // The second turn had 18 messages: the prompt, five rounds of three, the attachment and the
  // answer. One undo removes them all and leaves the first turn's two.
  ASSERT_EQ(morvek_conv_count(c.get()), 2u);
  EXPECT_STREQ(morvek_conv_message(c.get(), 1)->content, "first answer");
  morvek_conv_undo_turn(c.get());
  EXPECT_EQ(morvek_conv_count(c.get()), 0u);

  // The only user message here is a reminder, so no prompt is found and both messages stay.
  auto d = make();
  morvek_conv_add_user(d.get(), "<system-reminder>x</system-reminder>");
  add_reply(d.get(), "a", {});
  morvek_conv_undo_turn(d.get());
  EXPECT_EQ(morvek_conv_count(d.get()), 2u);
}

TEST(Conversation, ExportBuildsABodyTheProviderAccepts) {
  if (!testkit::have_tool("jq")) GTEST_SKIP() << "needs jq";
  auto c = make();
  morvek_arena_ptr arena(morvek_arena_new(0));
  // Preset to a wrong value so that the test sees the export write 0 for an empty conversation.
  size_t n = 99;
  EXPECT_EQ(morvek_conv_export(c.get(), arena.get(), &n), nullptr);
  EXPECT_EQ(n, 0u);
  morvek_conv_set_system_prompt(c.get(), "You are \"helpful\".\n");
  morvek_api_message_t *out = morvek_conv_export(c.get(), arena.get(), &n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(out[0].role, 0);
  // A control character, a tab and a two-byte character check that the body builder escapes what
  // JSON forbids in a string and passes the rest through.
  morvek_conv_add_user(c.get(), "list \x01 files\t\xc3\xa9");
  add_reply(c.get(), "", {{"call_1", "not json at all"}}, "why");
  morvek_conv_add_tool_message(c.get(), "call_1", "line1\nline2 \"quoted\"");
  out = morvek_conv_export(c.get(), arena.get(), &n);
  // The system prompt is exported as the first message, so the count is system, user, assistant
  // and tool, and the assistant is at index 2.
  ASSERT_EQ(n, 4u);
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  req.messages = out;
  req.message_count = n;
  morvek_api_options_t opts = {};
  opts.model = "m";
  const char *body = morvek_api_chat_body(arena.get(), &opts, &req);
  ASSERT_NE(body, nullptr);
  // With -e the exit status follows the result, so jq fails both when the body does not parse and
  // when the invalid arguments were not replaced by "{}".
  auto r = testkit::run_shell("jq -e '.messages | length == 4 and .[2].tool_calls[0].function.arguments == \"{}\"'", body);
  EXPECT_EQ(r.status, 0) << body;
}

// ---- Task State Capsule ---------------------------------------------------------------

TEST(TaskState, UserTextCases) {
  // One row per kind of user text. The match on "continue" is exact: the lower-case word alone
  // keeps the objective and resumes the active task, while "Continue" or a longer sentence is
  // recorded as a new objective. The program's own messages and texts of only blanks and control
  // characters leave the fields empty.
  struct Case {
    const char *text;
    const char *objective;
    const char *next_action;
    const char *directive;
  } cases[] = {
      {"continue", "", "Continue the active task.", "continue"},
      {"Continue", "Continue", "Continue the user's latest requested work.", "Continue"},
      {"continue with the tests now", "continue with the tests now", "Continue the user's latest requested work.",
       "continue with the tests now"},
      {"<system-reminder>files changed</system-reminder>", "", "", ""},
      {"[Task State Capsule]\nstuff", "", "", ""},
      {"\x01\x02 \t\n", "", "", ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    // A new conversation for each row, because the capsule carries its fields over from one
    // message to the next.
    auto c = make();
    morvek_conv_add_user(c.get(), k.text);
    const morvek_task_state_t *ts = morvek_conv_task_state(c.get());
    EXPECT_STREQ(ts->objective, k.objective);
    EXPECT_STREQ(ts->next_action, k.next_action);
    EXPECT_STREQ(ts->last_user_directive_excerpt, k.directive);
  }
}

TEST(TaskState, ToolRunsAndTouchedFiles) {
  auto c = make();
  morvek_task_state_note_tool(c.get(), "bash", "{\"command\":\"make\"}", 1);
  morvek_task_state_note_tool(c.get(), "bash", "{\"command\":\"make\"}", 1);
  const morvek_task_state_t *ts = morvek_conv_task_state(c.get());
  // The same command failed twice but is listed once, so repeats do not fill the field. The
  // pointer ts stays valid and shows the later updates too, as the checks after the touch calls
  // rely on it.
  EXPECT_STREQ(ts->commands_run, "bash({\"command\":\"make\"}) failed");
  EXPECT_STREQ(ts->blockers, "Last tool error: bash");
  EXPECT_EQ(morvek_conv_touch_file(c.get(), "ba.c", 0, 1, 0), 0);
  EXPECT_EQ(morvek_conv_touch_file(c.get(), "a.c", 1, 0, 0), 0);
  EXPECT_STREQ(ts->active_files, "ba.c");  // a.c is a substring of ba.c
  EXPECT_STREQ(ts->files_modified, "a.c");
  // Thirty more files join the two above and fill the table of 32. The next new path is refused
  // with an error and does not push out an older one.
  for (int i = 2; i < 32; i++) EXPECT_EQ(morvek_conv_touch_file(c.get(), ("f" + std::to_string(i)).c_str(), 0, 0, 1), 0);
  EXPECT_EQ(morvek_conv_touch_file(c.get(), "one-too-many", 1, 0, 0), -12);
  EXPECT_EQ(morvek_conv_touch_file(c.get(), "", 1, 0, 0), -22);
  char *text = morvek_task_state_render(c.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text).rfind("[Task State Capsule]\nThis state is owned by morvek and survives compaction.\n", 0),
            0u);
  // The rendered text belongs to the caller and must be freed.
  free(text);
  auto empty = make();
  // With nothing recorded there is no capsule, and the summary comes back without a heading. It is
  // still an allocation for the caller to free.
  EXPECT_EQ(morvek_task_state_render(empty.get()), nullptr);
  char *plain = morvek_conv_summary_with_capsule(empty.get(), "sum");
  EXPECT_STREQ(plain, "sum");
  free(plain);
}

// Texts cut to a field never end inside a character: the capsule and every
// summary it heads stay valid UTF-8.
TEST(TaskState, CutsNeverSplitACharacter) {
  // The pattern repeats every 5 bytes, 2 for the first character and 3 for the second, and its
  // 3500 bytes are too long for the objective. A plain cut at 511 bytes would keep 102 full pairs
  // (510 bytes) and the first byte of a split character.
  std::string big;
  for (int i = 0; i < 700; i++) big += "\xc3\xa9\xe2\x82\xac";  // é €
  auto c = make();
  morvek_conv_add_user(c.get(), big.c_str());
  morvek_task_state_note_tool(c.get(), "edit", big.c_str(), 0);
  morvek_conv_touch_file(c.get(), (std::string("/tmp/") + big).c_str(), 1, 1, 0);
  char *text = morvek_task_state_render(c.get());
  ASSERT_NE(text, nullptr);
  // iconv exits with an error at the first invalid sequence, so converting UTF-8 to itself checks
  // the whole capsule.
  auto r = testkit::run_shell("iconv -f UTF-8 -t UTF-8 >/dev/null", text);
  EXPECT_EQ(r.status, 0) << "the capsule is not valid UTF-8";
  EXPECT_LE(strlen(morvek_conv_task_state(c.get())->objective), 511u);
  free(text);
}

// ---- Token figures and tiers ------------------------------------------------------------

TEST(Context, Calibration) {
  // The ratio is bytes divided by tokens, held between 2 and 4: 10000 / 5000 gives 2, 50000 / 5000
  // = 10 is lowered to 4, and 3000 / 5000 = 0 is raised to 2. A zero on either side is no
  // measurement and leaves the default of 4.
  struct Case {
    size_t bytes;
    int32_t tokens;
    size_t expect;
  } cases[] = {{10000, 5000, 2}, {50000, 5000, 4}, {3000, 5000, 2}, {0, 5000, 4}, {1000, 0, 4}};
  for (const Case &k : cases) {
    auto c = make();
    morvek_conv_calibrate(c.get(), k.bytes, k.tokens);
    EXPECT_EQ(morvek_conv_bytes_per_token(c.get()), k.expect) << k.bytes << "/" << k.tokens;
  }
  auto c = make();
  morvek_conv_add_user(c.get(), std::string(400000, 'x').c_str());
  // Without calibration the estimate is exactly bytes / 4, so 400000 bytes make 100000 tokens. The
  // tier tests build on this.
  EXPECT_EQ(morvek_conv_token_estimate(c.get()), 100000u);
  // A percentage of 100 is refused, and the default of 80 stays in force.
  EXPECT_EQ(morvek_conv_set_tier1_pct(c.get(), 100, 0), -22);
  EXPECT_EQ(morvek_conv_tier1_pct(c.get()), 80);
}

TEST(Context, RingKeepsTheLast32Rounds) {
  auto c = make();
  // Rounds 1 to 40 overflow the 32 places, so 9 to 40 are left. The median is the entry at index
  // 16 of the sorted values, 9 + 16 = 25.
  for (int i = 1; i <= 40; i++) morvek_conv_record_round(c.get(), i, 1000, 1, 10, 100, 0, 0, 0);
  morvek_conv_perf_stats_t s;
  ASSERT_EQ(morvek_conv_perf_stats(c.get(), &s), 0);
  EXPECT_EQ(s.entries, 32);
  EXPECT_EQ(s.ttft_p50, 9 + 16);  // the oldest kept is round 9
  // With a single entry every percentile has to be that entry; an index computed past the end
  // would show here.
  auto one = make();
  morvek_conv_record_round(one.get(), 120, 120, 1, 0, 0, 0, 0, 0);
  morvek_conv_perf_stats(one.get(), &s);
  EXPECT_EQ(s.ttft_p50, 120);
  EXPECT_EQ(s.ttft_p99, 120);
}

const char *s_summary_text = "## Compaction Summary\n\n### Current Goal\nkeep going\n";
// Ignores its input and hands out static text, which stays valid after the arena is gone.
int short_summary(const morvek_api_message_t *, size_t, morvek_arena_t *, const char **out, void *) {
  *out = s_summary_text;
  return 0;
}

// The tier the engine picks for a conversation of one message of `tokens`
// estimated tokens in a window of `window`.
int tier_for(size_t window, size_t tokens) {
  auto c = make();
  morvek_conv_set_context_window(c.get(), window);
  morvek_conv_add_user(c.get(), std::string(tokens * 4, 'x').c_str());
  int tier = -1;
  EXPECT_EQ(morvek_context_manage(c.get(), 0, short_summary, nullptr, true, &tier), 0);
  return tier;
}

// Thresholds of the default window (T1 104857, T2 117964, T3 124518, T4
// 128450) and of a small one, where the available tokens set them (3000,
// 3375, 3562, 3675).
TEST(Context, TierThresholds) {
  // The rows come in pairs, one token below a threshold and exactly on it, which shows that
  // reaching the threshold is enough. The thresholds are 80, 90, 95 and 98 % rounded down: 131072
  // * 80 / 100 gives 104857, and for the small window 3750 available tokens give 3000, 3375, 3562
  // and 3675.
  struct Case {
    size_t window, tokens;
    int tier;
  } cases[] = {
      {131072, 104856, 0}, {131072, 104857, 1}, {131072, 117963, 1}, {131072, 117964, 2},
      {131072, 124517, 2}, {131072, 124518, 3}, {131072, 128449, 3}, {131072, 128450, 5},
      {16000, 2999, 0},    {16000, 3000, 1},    {16000, 3374, 1},    {16000, 3375, 2},
      {16000, 3561, 2},    {16000, 3562, 3},    {16000, 3674, 3},    {16000, 3675, 5},
  };
  for (const Case &k : cases) EXPECT_EQ(tier_for(k.window, k.tokens), k.tier) << k.window << " " << k.tokens;
}

// Reports success but delivers no text, which the engine has to count as a failure.
int failing_summary(const morvek_api_message_t *, size_t, morvek_arena_t *, const char **out, void *) {
  *out = "";
  return 0;
}

TEST(Context, FailedSummariesOpenTheCircuitUntilReset) {
  auto c = make();
  morvek_conv_set_context_window(c.get(), 131072);
  // 120000 tokens lie above the second threshold of 117964, so compaction is really wanted on each
  // call and the failures come from the summariser.
  morvek_conv_add_user(c.get(), std::string(120000 * 4, 'x').c_str());
  const size_t before = morvek_conv_byte_count(c.get());
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(morvek_context_manage_llm(c.get(), 0, failing_summary, nullptr), MORVEK_CONV_ERR_NO_COMPACTION);
  EXPECT_EQ(morvek_conv_compact_fails(c.get()), 3);
  // Open: even a working summariser is not asked, and nothing changes.
  EXPECT_EQ(morvek_context_manage_llm(c.get(), 0, short_summary, nullptr), MORVEK_CONV_ERR_NO_COMPACTION);
  // No attempt may alter the history: a failed summary must not cost any messages.
  EXPECT_EQ(morvek_conv_byte_count(c.get()), before);
  morvek_conv_reset_compact_fails(c.get());
  int tier = -1;
  // After the reset the same summariser that was turned away above is asked again and succeeds.
  EXPECT_EQ(morvek_context_manage_llm_tier(c.get(), 0, short_summary, nullptr, &tier), 0);
  EXPECT_EQ(tier, MORVEK_TIER_LLM);
}

// 9800 bytes are about 2450 tokens, far below the first token threshold of the default window, so
// only the byte budget can raise the tier. No summariser is given, so the forced tier has to
// manage without one.
TEST(Context, ByteBudgetRaisesThePressure) {
  auto c = make();
  morvek_conv_set_request_byte_budget(c.get(), 10000);
  morvek_conv_add_user(c.get(), std::string(9800, 'x').c_str());  // 98 % of the budget, few tokens
  int tier = -1;
  EXPECT_EQ(morvek_context_manage(c.get(), 0, nullptr, nullptr, true, &tier), 0);
  EXPECT_GE(tier, MORVEK_TIER_FORCE);
}

}  // namespace
