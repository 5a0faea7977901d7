// One agent turn end to end against the scripted provider: automatic
// continues, the round limit, overflow recovery, the body limit, interrupts,
// the repeat guard, review mode and the verify command.
#include <gtest/gtest.h>

#include "agent/turn_fixture.h"

using namespace turnfix;

namespace {

// Tests compare this with the whole last message of a follow-up request, so rewording the agent's
// continue prompt by even one character means changing it here too.
const char *const kLength = "[Response truncated due to token limit. Continue from where you left off.]";

// Takes the last message whatever its role, so after a tool round it can return a tool result. A
// test that cares who spoke has to check the role itself, as PassingVerifyAddsNothing does. A body
// without messages gives an empty string.
std::string last_user(const provfix::Logged &l) {
  auto m = body_messages(l.body);
  return m.empty() ? "" : m.back().content;
}

// Searches the raw JSON text, not decoded messages. A needle with quotes or newlines inside a
// message must therefore be written in its escaped form; plain words and runs of letters match as
// they are.
bool body_has(const provfix::Logged &l, const std::string &needle) { return l.body.find(needle) != std::string::npos; }

// One original request plus three automatic continues makes four. The pieces arrive in one
// recorder, so the content reads "abcd" across the rounds, and the fourth reply ends normally.
TEST_F(TurnTest, LengthFinishContinuesThreeTimesThenStops) {
  serve(script({text_step("a", "length"), text_step("b", "length"), text_step("c", "length"), text_step("d")}));
  ASSERT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_NE(last_user(reqs[0]), kLength);
  for (size_t i = 1; i < 4; i++) EXPECT_EQ(last_user(reqs[i]), kLength) << i;
  EXPECT_EQ(rec_.content, "abcd");
  EXPECT_TRUE(rec_.errors.empty());
}

// The script holds one step but four requests are expected, so the test relies on the last step
// being served again. Running out of continues is not a failure: the turn still returns 0 with a
// truncated answer.
TEST_F(TurnTest, FourthLengthFinishEndsTheTurn) {
  serve(script({text_step("a", "length")}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 4u);
}

// Calls the turn directly instead of through run(), so the test alone decides what is in the
// conversation. The count of 1 is the question added here, which shows that a refused turn neither
// adds to the history nor sends a request.
TEST_F(TurnTest, DepthOverThreeIsRefusedWithoutTouchingTheConversation) {
  serve(script({text_step("x")}));
  opts_.depth = 4;
  morvek_conv_add_user(conv_, "q");
  session_->turn_conversation = conv_;
  cb_ = rec_.table();
  EXPECT_EQ(morvek_agent_run_turn(session_, &opts_, &cb_), MORVEK_AGENT_ERR_DEPTH);
  EXPECT_EQ(morvek_conv_count(conv_), 1u);
  EXPECT_EQ(posts().size(), 0u);
  EXPECT_EQ(session_->depth, 4);
}

// The two entry points report bad input differently. The turn itself gives -1 without an endpoint,
// while the handle, which here also has no conversation or arena set, gives -22. Both calls pass a
// null callback table, so these paths must not depend on one.
TEST_F(TurnTest, MissingEndpointIsMinusOne) {
  opts_.api = nullptr;
  EXPECT_EQ(morvek_agent_run_turn(session_, &opts_, nullptr), -1);
  morvek_agent_t *a = morvek_agent_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(morvek_agent_run(a, &opts_, nullptr), -22);
  morvek_agent_free(a);
}

// The caller adds the user message before the run, and the handle merely borrows the conversation
// and arena: the test frees both itself, after the handle. The messages are read before any of the
// three is freed.
TEST_F(TurnTest, EmbeddingHandleRunsATurn) {
  serve(script({call_step("probe", R"({"n":1})"), text_step("done")}));
  TestTool probe("probe", true);
  morvek_agent_t *a = morvek_agent_new();
  ASSERT_NE(a, nullptr);
  morvek_conv_t *c = morvek_conv_new();
  morvek_arena_t *arena = morvek_arena_new(0);
  a->conversation = c;
  a->arena = arena;
  morvek_conv_add_user(c, "hi");
  cb_ = rec_.table();
  EXPECT_EQ(morvek_agent_run(a, &opts_, &cb_), 0);
  EXPECT_EQ(rec_.content, "done");
  EXPECT_EQ(pairing_problem(conv_messages(c)), "");
  EXPECT_EQ(morvek_conv_count(c), 4u);  // user, assistant call, tool, answer
  morvek_agent_free(a);
  morvek_conv_free(c);
  morvek_arena_free(arena);
}

// Each reply calls the tool with new arguments, so only the limit stops it.
std::string distinct_calls(int n) {
  std::vector<std::string> steps;
  for (int i = 0; i < n; i++) steps.push_back(call_step("probe", "{\"n\":" + std::to_string(i) + "}", "c" + std::to_string(i)));
  return script(steps);
}

// Rounds count from 0 and the limit is tested after a round, so the first ask comes when 101
// requests are out. Answer 1 raises the limit from 100 to 200, and the second ask follows request
// 201. The 205 scripted steps leave a few spare, so the script cannot be what ends the turn.
TEST_F(TurnTest, RoundLimitIsAskedAfterTheRoundNumberedAsTheLimit) {
  serve(distinct_calls(205));
  TestTool probe("probe", true);
  // First answer 1 (a hundred more), then 0.
  rec_.round_limit_answer = 1;
  // The first ask has to see 1 and the second 0. The answer is switched once an ask has been
  // recorded, when a later round reports its usage, well before round 200.
  rec_.on_usage_hook = [&](int) {
    if (rec_.round_limit_asks.size() == 1) rec_.round_limit_answer = 0;
  };
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_ROUND_LIMIT);
  ASSERT_EQ(rec_.round_limit_asks.size(), 2u);
  EXPECT_EQ(rec_.round_limit_asks[0], 100);
  EXPECT_EQ(rec_.round_limit_asks[1], 200);
  EXPECT_EQ(posts().size(), 201u);
  EXPECT_EQ(rec_.errors, std::vector<int>{MORVEK_AGENT_ERR_ROUND_LIMIT});
  EXPECT_TRUE(rec_.repeat_asks.empty());
}

// No answer is set, so the recorder's default must decline. Rounds 0 to 100 make 101 requests, one
// more than the limit suggests.
TEST_F(TurnTest, DefaultLimitSendsOneHundredAndOneRequests) {
  serve(distinct_calls(105));
  TestTool probe("probe", true);
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_ROUND_LIMIT);
  ASSERT_EQ(rec_.round_limit_asks.size(), 1u);
  EXPECT_EQ(rec_.round_limit_asks[0], 100);
  EXPECT_EQ(posts().size(), 101u);
}

// At this limit the turn ends with the same error code but without offering an extension. Rounds 0
// to 10000 make 10001 requests, and the script has one step more, so an extra round would show up
// in the count.
TEST_F(TurnTest, TenThousandRoundsEndWithoutAskingTheCallback) {
  serve(distinct_calls(10002));
  TestTool probe("probe", true);
  opts_.max_rounds = 10000;
  // Keep each request small: the history is cut to the last round.
  rec_.on_usage_hook = [&](int) { morvek_conv_keep_last(conv_, 2); };
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_ROUND_LIMIT);
  EXPECT_TRUE(rec_.round_limit_asks.empty());
  EXPECT_EQ(posts().size(), 10001u);
  EXPECT_EQ(rec_.errors, std::vector<int>{MORVEK_AGENT_ERR_ROUND_LIMIT});
}

TEST_F(TurnTest, OverflowIsRecoveredTwiceThenReported) {
  const char *summary = "## Compaction Summary\n\n**Objective**: fix it\n\n**Next Action**: read the file";
  // Request 0 overflows, request 1 fetches a summary, request 2 retries with it and overflows
  // again. The second recovery cuts the history without asking the model, so request 3 is already
  // the next retry. Its overflow is reported, and the last step stays unused.
  serve(script({overflow_step(), json_reply_step(summary), overflow_step(), overflow_step(), text_step("never")}));
  morvek_conv_add_user(conv_, "earlier question");
  morvek_conv_add_user(conv_, "more context");
  EXPECT_EQ(run("the task"), MORVEK_API_ERR_CONTEXT);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(body_has(reqs[0], "the task"));
  EXPECT_TRUE(body_has(reqs[1], "context compactor"));  // the compactor's own request
  EXPECT_FALSE(body_has(reqs[1], "\"tools\""));
  EXPECT_TRUE(body_has(reqs[2], "Objective"));          // carries the summary
  EXPECT_TRUE(body_has(reqs[3], "[earlier conversation elided]"));
  EXPECT_EQ(rec_.errors, std::vector<int>{MORVEK_API_ERR_CONTEXT});
  expect_paired();
}

// A history whose first request body is about `tool_bytes` long.
void big_history(morvek_conv_t *c, size_t tool_bytes) {
  morvek_conv_add_user(c, "look at the file");
  morvek_api_tool_call_t call{};
  call.id = "h1";
  call.name = "probe";
  call.arguments = "{}";
  call.arguments_len = 2;
  morvek_api_result_t r{};
  r.content = "";
  r.tool_calls = &call;
  r.tool_call_count = 1;
  morvek_conv_add_assistant(c, &r);
  morvek_conv_add_tool_message(c, "h1", std::string(tool_bytes, 'x').c_str());
}

TEST_F(TurnTest, BodyLimitFromTheEnvironment) {
  // First measure the body the turn sends with the preflight off. The
  // proactive compaction at the end of a turn stays out of the way.
  opts_.compact_enabled = 0;
  size_t exact = 0;
  {
    serve(script({text_step("ok")}));
    setenv("MORVEK_REQUEST_BODY_LIMIT_BYTES", "0", 1);
    api_.context_limit = 1000;  // default limit: 3000 bytes
    big_history(conv_, 4000);
    ASSERT_EQ(run("go"), 0);
    auto reqs = posts();
    ASSERT_EQ(reqs.size(), 1u);  // 0: never a preflight, whatever the size
    EXPECT_TRUE(body_has(reqs[0], std::string(4000, 'x')));
    // This length is the reference for the two boundary cases, so it holds only while the loop
    // below builds the same conversation and sends the same body. The check against exact in the
    // loop guards that.
    exact = reqs[0].body.size();
  }
  struct Case {
    std::string env;
    bool compacts;
  };
  // The 4000 byte tool text alone is over the default of 3000, so a value that falls back to the
  // default must lead to a cut. Had " 5000" been read as 5000, the limit would be higher and the
  // outcome could differ.
  const Case cases[] = {
      {std::to_string(exact), false},      // exactly the limit: sent as it is
      {std::to_string(exact - 1), true},   // one byte over
      {"12k", true},                       // malformed: three times the window (3000 bytes)
      {" 5000", true},                     // not a whole number either
      {"", true},                          // unset: the default
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("limit '" + c.env + "'");
    morvek_conv_clear(conv_);
    serve(script({text_step("ok")}));
    api_.context_limit = 1000;
    // An empty string in the table means the variable is removed, not set to an empty value.
    if (c.env.empty()) unsetenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
    else setenv("MORVEK_REQUEST_BODY_LIMIT_BYTES", c.env.c_str(), 1);
    big_history(conv_, 4000);
    ASSERT_EQ(run("go"), 0);
    auto reqs = posts();
    ASSERT_FALSE(reqs.empty());
    // Looks at the last request because a compaction may send requests of its own first. The long
    // run of x missing there means the history was cut before the real request went out.
    bool cut = !body_has(reqs.back(), std::string(4000, 'x'));
    EXPECT_EQ(cut, c.compacts);
    if (!c.compacts) {
      EXPECT_EQ(reqs[0].body.size(), exact);
    }
    expect_paired();
  }
}

TEST_F(TurnTest, InterruptDuringAStreamStopsAtTheNextChunk) {
  SigintHandler sig;
  std::string ev;
  // Each event is followed by a comma because the finish event comes last and closes the list;
  // without it the step would not be valid JSON.
  for (int i = 0; i < 20; i++) ev += provfix::content("chunk" + std::to_string(i) + " ") + ",";
  std::string step = R"({"sse":[)" + ev + finish_event("stop") + R"(],"splits":[)";
  // Every event a write of its own, 30 ms apart.
  size_t off = 0;
  std::string splits;
  for (int i = 0; i < 20; i++) {
    // Offsets are cumulative ends of events on the wire: the "data: " prefix, the payload, and two
    // bytes for the blank line that ends an event. If the payload text here differs from the one
    // built above, the splits fall inside events.
    off += std::string("data: ").size() + provfix::content("chunk" + std::to_string(i) + " ").size() + 2;
    splits += (i ? "," : "") + std::to_string(off);
  }
  step += splits + R"(],"piece_delay_ms":30})";
  serve(script({step}));
  // The hook returns 0, so it does not itself ask to stop; the signal has to do that. raise()
  // returns after the handler has run, so the interrupt is already set when the first chunk's
  // callback ends, with 19 chunks still to come.
  rec_.on_content_hook = [&](const std::string &) {
    if (rec_.content_calls == 1) raise(SIGINT);
    return 0;
  };
  int rc = run();
  EXPECT_NE(rc, 0);
  EXPECT_EQ(rec_.content_calls, 1);
  EXPECT_EQ(rec_.content, "chunk0 ");
  EXPECT_EQ(rec_.errors, std::vector<int>{rc});
  EXPECT_EQ(morvek_conv_count(conv_), 1u);  // nothing of the cut reply is kept
}

// The signal arrives when the first reply is done, before its tool call is settled. The call must
// still get an answer so the history stays paired, and the second request is never sent. Unlike an
// interrupt inside a stream, this one reaches the caller just as a return code.
TEST_F(TurnTest, InterruptAtRoundStartIsMinus1216WithoutError) {
  SigintHandler sig;
  serve(script({call_step("probe", "{}"), text_step("never")}));
  TestTool probe("probe", true);
  rec_.on_done_hook = [&] { raise(SIGINT); };
  EXPECT_EQ(run(), MORVEK_API_ERR_INTERRUPTED);
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_TRUE(rec_.errors.empty());
  expect_paired();
}

// The signal is raised after the first of three results. Calls b and c do not run but still get a
// tool message saying so, because a provider rejects an assistant call that has no answer.
TEST_F(TurnTest, InterruptBetweenCallsAnswersEveryCall) {
  SigintHandler sig;
  serve(script({calls_step({{"a", "probe", R"({"n":1})"}, {"b", "probe", R"({"n":2})"}, {"c", "probe", R"({"n":3})"}}),
                text_step("after")}));
  TestTool probe("probe", true);
  rec_.on_result_hook = [&](const std::string &) {
    if (rec_.results.size() == 1) raise(SIGINT);
  };
  EXPECT_EQ(run(), MORVEK_API_ERR_INTERRUPTED);
  EXPECT_EQ(tool_log().calls.size(), 1u);
  auto msgs = conv_messages(conv_);
  ASSERT_EQ(msgs.size(), 5u);  // user, assistant with 3 calls, 3 tool messages
  EXPECT_NE(msgs[2].content.find("probe ran"), std::string::npos);
  EXPECT_NE(msgs[3].content.find("interrupted"), std::string::npos);
  EXPECT_NE(msgs[4].content.find("interrupted"), std::string::npos);
  expect_paired();
  // The saved history is accepted on the next request.
  morvek_sig_interrupt_level = 0;
  // Both the process-wide signal level and the session's own flag are cleared before the next
  // turn, which then uses the script's remaining "after" step.
  session_->interrupted = 0;
  EXPECT_EQ(run("go on"), 0);
  expect_paired();
}

// All ten calls come in one reply. The question is asked before the tenth runs, hence nine
// executions. The twelve messages are the user's, the assistant's and ten tool answers, the
// refused call included, so the following turn can use the history.
TEST_F(TurnTest, TenIdenticalCallsAskOnRepeat) {
  std::vector<Call> calls;
  for (int i = 0; i < 10; i++) calls.push_back({"r" + std::to_string(i), "probe", R"({"same":true})"});
  serve(script({calls_step(calls), text_step("fine")}));
  TestTool probe("probe", true);
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_REPEAT);
  ASSERT_EQ(rec_.repeat_asks.size(), 1u);
  EXPECT_EQ(rec_.repeat_asks[0], std::make_pair(std::string("probe"), 10));
  EXPECT_EQ(tool_log().calls.size(), 9u);
  auto msgs = conv_messages(conv_);
  ASSERT_EQ(msgs.size(), 12u);
  EXPECT_NE(msgs.back().content.find("aborted"), std::string::npos);
  expect_paired();
  EXPECT_EQ(run("continue"), 0);
  ASSERT_EQ(posts().size(), 2u);
  expect_paired();
}

// Here the identical calls are spread over twelve rounds, so the count carries across rounds.
// After the answer 1 the tenth call runs and counting restarts; calls 11 and 12 are far from
// another ten, so one question is enough.
TEST_F(TurnTest, RepeatAnsweredOneGoesOn) {
  std::vector<std::string> steps;
  for (int i = 0; i < 12; i++) steps.push_back(call_step("probe", R"({"x":1})", "k" + std::to_string(i)));
  steps.push_back(text_step("end"));
  serve(script(steps));
  TestTool probe("probe", true);
  rec_.repeat_answer = 1;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(rec_.repeat_asks.size(), 1u);  // at 10; the count starts over
  EXPECT_EQ(tool_log().calls.size(), 12u);
}

// The arguments differ each time, so the guard for identical calls cannot fire. An unregistered
// tool is counted by name and with a lower threshold, 3 instead of 10.
TEST_F(TurnTest, UnknownToolInThreeRoundsAsksOnRepeat) {
  serve(script({call_step("nosuch", R"({"a":1})", "u1"), call_step("nosuch", R"({"a":2})", "u2"),
                call_step("nosuch", R"({"a":3})", "u3"), text_step("never")}));
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_REPEAT);
  ASSERT_EQ(rec_.repeat_asks.size(), 1u);
  EXPECT_EQ(rec_.repeat_asks[0], std::make_pair(std::string("nosuch"), 3));
  expect_paired();
}

// The refusal concerns a single call: the probe in the same reply still runs and the turn goes on.
// The text is compared in full because the model reads it as the tool's result. It is looked up by
// call id, so the order of the answers does not matter.
TEST_F(TurnTest, ReviewModeBlocksWriteTools) {
  serve(script({calls_step({{"w", "write_file", R"({"file_path":"x.txt","content":"y"})"}, {"r", "probe", "{}"}}),
                text_step("reviewed")}));
  TestTool writer("write_file", false);
  TestTool probe("probe", true);
  opts_.review_mode = 1;
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(body_has(reqs[0], "REVIEW MODE"));  // the first-turn reminder
  auto msgs = body_messages(reqs[1].body);
  std::string blocked;
  for (auto &m : msgs)
    if (m.tool_call_id == "w") blocked = m.content;
  EXPECT_EQ(blocked,
            "{\"error\":\"review_mode_blocked\",\"error_code\":\"REVIEW_MODE_BLOCKED\",\"tool\":\"write_file\","
            "\"hint\":\"REVIEW mode is active. The requested tool is not read-only. Run /review off or approve the "
            "REVIEW-mode escape prompt before modifying files or executing side-effectful tools.\"}");
  ASSERT_EQ(tool_log().calls.size(), 1u);  // only the read-only tool ran
  EXPECT_EQ(tool_log().calls[0].rfind("probe:", 0), 0u);
}

TEST_F(TurnTest, ReviewEscapeAllowsTheRestOfTheTurn) {
  serve(script({call_step("write_file", R"({"file_path":"a"})", "w1"), call_step("write_file", R"({"file_path":"b"})", "w2"),
                text_step("ok")}));
  TestTool writer("write_file", false);
  int asked = 0;
  opts_.review_mode = 1;
  // The callback is a plain function pointer, so the lambda cannot capture and counts through the
  // data pointer. Two write calls but one question show that a yes lasts for the turn;
  // auto_approve does not replace that question.
  opts_.review_escape = [](const char *, const char *, void *d) {
    ++*static_cast<int *>(d);
    return 1;
  };
  opts_.review_escape_data = &asked;
  opts_.auto_approve = 1;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(tool_log().calls.size(), 2u);
}

// The note quotes the command, its exit status and its output, and must be the last message of the
// second request, after the tool result. The conversation is cleared per writer so each pass
// starts alike.
TEST_F(TurnTest, FailingVerifyAfterAnyWriterAppendsTheNote) {
  // multi_edit is a writer as much as write_file is.
  for (const char *writer_name : {"write_file", "multi_edit", "apply_unified_diff"}) {
    SCOPED_TRACE(writer_name);
    morvek_conv_clear(conv_);
    serve(script({call_step(writer_name, R"({"file_path":"a.c"})"), text_step("ok")}));
    TestTool writer(writer_name, false);
    opts_.verify_command = "echo broken build; exit 3";
    opts_.auto_approve = 1;
    EXPECT_EQ(run(), 0);
    auto reqs = posts();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(last_user(reqs[1]), "[auto-verify] `echo broken build; exit 3` failed (exit 3):\nbroken build\n");
  }
}

TEST_F(TurnTest, PassingVerifyAddsNothing) {
  serve(script({call_step("write_file", R"({"file_path":"a.c"})"), text_step("ok")}));
  TestTool writer("write_file", false);
  opts_.verify_command = "true";
  opts_.auto_approve = 1;
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(body_messages(reqs[1].body).back().role, "tool");
}

// The arguments stop in the middle of the JSON when the error arrives. Storing that call would
// leave an unusable, unanswered call in the history, so just the user's message remains.
TEST_F(TurnTest, FinishReasonErrorIsAProviderFailure) {
  std::string step = R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"p1","type":"function","function":{"name":"probe","arguments":"{\"a\":"}}]}}]},)" +
                     finish_event("error") + "]}";
  serve(script({step}));
  TestTool probe("probe", true);
  EXPECT_EQ(run(), MORVEK_API_ERR_SERVER);
  EXPECT_EQ(rec_.errors, std::vector<int>{MORVEK_API_ERR_SERVER});
  EXPECT_TRUE(tool_log().calls.empty());
  EXPECT_EQ(morvek_conv_count(conv_), 1u);  // no partial calls stored
}

// The hint is in the streamed text, not in an HTTP error. The three requests are the failed one,
// the compactor's and the retry; since the retry succeeds, no error reaches the callback.
TEST_F(TurnTest, FinishReasonErrorNamingTheContextRunsOverflowRecovery) {
  std::string step = R"({"sse":[)" + provfix::content("maximum context length reached") + "," + finish_event("error") + "]}";
  const char *summary = "## Compaction Summary\n\n**Objective**: x\n\n**Next Action**: y";
  serve(script({step, json_reply_step(summary), text_step("recovered")}), "test-model-ctx");
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 3u);
  EXPECT_TRUE(rec_.errors.empty());
}

// The first two stops are each followed by a reminder and the third is accepted, which makes three
// requests. No item is in progress, so that line says "(unknown)", and the next action is the
// first pending item, not "ship".
TEST_F(TurnTest, StopWithPendingTasksContinuesTwice) {
  serve(script({text_step("one"), text_step("two"), text_step("three")}));
  TestTool probe("probe", true);  // tools offered
  morvek_session_todo_set(session_, 0, "write tests", "pending");
  morvek_session_todo_set(session_, 1, "ship", "pending");
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(last_user(reqs[1]),
            "[You stopped before completing the pending task items. Continue the task.\nCurrent state:\n  - In "
            "progress: (unknown)\n  - Next action: write tests\n\nProceed with the task as before.]");
}

// The call's result is not sent back to the model, so one request is all there is and the "never"
// step stays unused.
TEST_F(TurnTest, SuggestionAloneEndsTheTurnAndIsDelivered) {
  serve(script({call_step("suggestion", R"({"type":"prompt","text":"run the tests"})"), text_step("never")}));
  TestTool sugg("suggestion", true, true);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 1u);
  ASSERT_EQ(rec_.suggestions.size(), 1u);
  EXPECT_EQ(rec_.suggestions[0], "run the tests|-|-");
  expect_paired();  // the hidden call is not in the history
}

// A suggestion counts only when it closes the turn. Here the probe needs another round, so the
// suggestion is discarded, and the hidden tool is not announced as started either.
TEST_F(TurnTest, SuggestionFollowedByACallIsDropped) {
  serve(script({calls_step({{"s", "suggestion", R"({"type":"info","text":"fyi"})"}, {"p", "probe", "{}"}}), text_step("ok")}));
  TestTool sugg("suggestion", true, true);
  TestTool probe("probe", true);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(rec_.suggestions.empty());
  EXPECT_EQ(rec_.started, std::vector<std::string>{"probe"});
  expect_paired();
}

// The missing runner becomes an ordinary tool result, so the model can react to it and the turn
// still ends with 0.
TEST_F(TurnTest, SubagentToolsWithoutARunnerAnswerWithAnError) {
  serve(script({call_step("tool_task_run", R"({"prompt":"look"})"), text_step("ok")}));
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_NE(rec_.results[0].find("subagents_unavailable"), std::string::npos);
  expect_paired();
}

}  // namespace
