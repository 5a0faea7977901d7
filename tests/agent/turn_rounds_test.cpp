// What a turn adds between rounds and around its tools: reminders, applied
// instruction files, hidden and skipped calls, batches, generated media and
// the console printers used when the caller gives no callbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/turn_fixture.h"
#include "agent/rollout.h"
#include "agent/session_memory.h"
#include "runtime/platform/fswatch.h"
#include "runtime/text/base64.h"

using namespace turnfix;

namespace {

// Reports its own output as cut while still succeeding, so the reminder has to come from the trunc
// fields and not from an error code.
int cut_handler(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *out,
                void *) {
  out->text = "first part";
  out->trunc.truncated = 1;
  out->trunc.kind = "output";
  out->trunc.captured = 10;
  return 0;
}

// rfind with position 0 can match only at the start, so this asks whether a user message begins
// with the prefix, not whether it contains it.
bool has_user(const provfix::Logged &l, const std::string &prefix) {
  for (auto &m : body_messages(l.body))
    if (m.role == "user" && m.content.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(TurnTest, TruncatedResultIsRemindedNextRound) {
  serve(script({call_step("cutter", "{}"), text_step("ok")}));
  // Filled in by hand because TestTool is tied to echo_handler, which never reports a truncation.
  morvek_tool_def_t d{};
  d.name = "cutter";
  d.parameters = "{\"type\":\"object\"}";
  d.handler = cut_handler;
  d.read_only = 1;
  ASSERT_EQ(morvek_tools_register(&d), 0);
  EXPECT_EQ(run(), 0);
  // The definition is on this stack frame, so it is taken out before the ASSERT below can leave
  // the test.
  morvek_tools_unregister("cutter");
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  // The reminder belongs to the round after the cut, so it is looked for in the second request.
  EXPECT_TRUE(has_user(reqs[1], "<system-reminder>\nPrevious round had 1 truncated tool result:\n- cutter (kind=output)"));
}

TEST_F(TurnTest, PlanModeRemindsEveryRoundAndOffersReadOnlyTools) {
  serve(script({call_step("probe", "{}"), text_step("plan")}));
  TestTool probe("probe", true);
  // Registered as not read-only, so it is the tool that plan mode must leave out. The exact list
  // comparison below would also catch it being offered next to "probe".
  TestTool writer("write_file", false);
  opts_.permission_mode = MORVEK_PERM_PLAN;
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto &r : reqs) {
    EXPECT_TRUE(has_user(r, "<system-reminder>[PLAN MODE ACTIVE]"));
    EXPECT_EQ(body_tools(r.body), std::vector<std::string>{"probe"});
  }
}

TEST_F(TurnTest, NoToolsRemindsOnceAndSendsNoList) {
  // The first reply ends with "length", which brings a second round without any tool call. That
  // round is where a repeated reminder would show.
  serve(script({text_step("a", "length"), text_step("b")}));
  TestTool probe("probe", true);
  opts_.no_tools = 1;
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(has_user(reqs[0], "<system-reminder>[TOOL CALLING UNAVAILABLE]"));
  // The raw body is searched because the key itself must be missing; body_tools could not tell a
  // missing list from an empty one.
  EXPECT_EQ(reqs[0].body.find("\"tools\""), std::string::npos);
  size_t n = 0;
  // Each comparison adds 0 or 1, so n counts the messages that begin with the reminder, whatever
  // their role.
  for (auto &m : body_messages(reqs[1].body)) n += m.content.rfind("<system-reminder>[TOOL CALLING", 0) == 0;
  EXPECT_EQ(n, 1u);  // still the one from round 0, no second
}

TEST_F(TurnTest, SystemPromptIsSetOnceAndSent) {
  serve(script({text_step("hi")}));
  // Given through the options and not through the conversation, so finding it as message 0 shows
  // that the turn put it there.
  opts_.system_prompt = "You are a test.";
  EXPECT_EQ(run(), 0);
  auto msgs = body_messages(posts()[0].body);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].role, "system");
  EXPECT_EQ(msgs[0].content, "You are a test.");
}

TEST_F(TurnTest, InstructionsApplyingToAPathAreAppendedOnce) {
  // Below the temporary HOME that SetUp installed, so the real instruction files are neither read
  // nor touched.
  std::string dir = home_.path() + "/.config/morvek/instructions";
  ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
  testkit::write_file(dir + "/csrc.md", "---\nname: c-style\napplyTo: *.c\n---\nUse tabs.\n");
  // Both paths match *.c, so the instruction applies to both calls. The ids differ so that the two
  // answers can be told apart in the last request.
  serve(script({call_step("probe", R"({"file_path":"src/a.c"})", "i1"), call_step("probe", R"({"file_path":"src/b.c"})", "i2"),
                text_step("ok")}));
  TestTool probe("probe", true);
  opts_.project_instructions = 0;
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 3u);
  std::string first, second;
  // The third request carries the whole history, so both tool answers can be read from this one
  // body.
  for (auto &m : body_messages(reqs[2].body)) {
    if (m.tool_call_id == "i1") first = m.content;
    if (m.tool_call_id == "i2") second = m.content;
  }
  // The bytes \xC2\xB7 are the UTF-8 form of the middle dot between the pattern and the name. The
  // text is appended to the tool's own output after a blank line.
  EXPECT_NE(first.find("\n\n[morvek-instruction applyTo=*.c \xC2\xB7 c-style]\nUse tabs."), std::string::npos) << first;
  EXPECT_EQ(second.find("morvek-instruction"), std::string::npos) << second;
}

TEST_F(TurnTest, SkippedByTheStartCallback) {
  serve(script({call_step("probe", "{}"), text_step("ok")}));
  TestTool probe("probe", true);
  morvek_conv_add_user(conv_, "q");
  session_->turn_conversation = conv_;
  // The table is built here and not by run(), which would put the recording on_tool_start back.
  cb_ = rec_.table();
  cb_.on_tool_start = [](const morvek_api_tool_call_t *, void *) { return -1; };
  EXPECT_EQ(morvek_agent_run_turn(session_, &opts_, &cb_), 0);
  // The handler never ran, yet the call still produces a result below, so the model gets an answer
  // to it.
  EXPECT_TRUE(tool_log().calls.empty());
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0], "probe=tool use skipped by hook");
}

TEST_F(TurnTest, ContentCallbackAbortIs1421) {
  serve(script({text_step("hello")}));
  // A negative return stops the turn. It comes back as the aborted code and on_error is not
  // called, since the caller asked for the stop.
  rec_.on_content_hook = [](const std::string &) { return -1; };
  EXPECT_EQ(run(), MORVEK_AGENT_ERR_ABORTED);
  EXPECT_TRUE(rec_.errors.empty());
}

TEST_F(TurnTest, BatchWithAnInvalidPhaseRunsNothing) {
  // The first task would be acceptable alone and only the second has a bad phase, yet the call as
  // a whole gets one error answer.
  serve(script({call_step("tool_task_run_batch", R"({"tasks":[{"prompt":"a"},{"prompt":"b","phase":"plan"}]})"),
                text_step("ok")}));
  TestTool batch("tool_task_run_batch", true);
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0],
            "tool_task_run_batch={\"error\":\"invalid_phase\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"phase must be "
            "explore or execute\"}");
  expect_paired();
}

TEST_F(TurnTest, BatchRunsTasksThroughTheSubagentSlot) {
  serve(script({call_step("tool_task_run_batch", R"({"tasks":[{"prompt":"a"},{"prompt":"b","phase":"explore"}]})", "B"),
                text_step("ok")}));
  TestTool batch("tool_task_run_batch", true);
  // Static because the lambda below becomes a plain function pointer and cannot capture. It is
  // cleared at the start so that a repeated run of the test begins empty.
  static std::vector<std::string> seen;
  seen.clear();
  morvek_agent_subagent_ops_t ops{};
  ops.task_run = [](const morvek_agent_callbacks_t *, const morvek_api_tool_call_t *c, const morvek_agent_options_t *,
                    morvek_arena_t *, morvek_conv_t *, morvek_tool_result_t *r) {
    seen.push_back(std::string(c->id) + " " + c->arguments);
    r->output = "child answer";
    return 0;
  };
  // Returns "?" unless it is handed two results, so the exact text at the end also checks the
  // count passed in.
  ops.batch_summary = [](morvek_arena_t *, const char *const *, const morvek_api_tool_call_t *, size_t n,
                         const morvek_tool_result_t *) -> const char * { return n == 2 ? "two results" : "?"; };
  morvek_agent_set_subagent_ops(&ops);
  EXPECT_EQ(run(), 0);
  // The table is a local of this test, so the slot is emptied before an ASSERT can return and
  // leave it pointing at a dead frame.
  morvek_agent_set_subagent_ops(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  // Each task becomes a call of its own, with the batch id plus its position as id: "B" gives
  // "B#0" and "B#1". A task without a phase is run as "execute".
  EXPECT_EQ(seen[0], "B#0 {\"prompt\":\"a\",\"phase\":\"execute\"}");
  EXPECT_EQ(seen[1], "B#1 {\"prompt\":\"b\",\"phase\":\"explore\"}");
  ASSERT_EQ(rec_.results.size(), 1u);
  EXPECT_EQ(rec_.results[0],
            "tool_task_run_batch=subagent batch complete\n- execution: serial\n- tasks: 2\n- completed: 2/2\n- "
            "succeeded: 2\n- failed: 0\n- parallel: 0\n- serial: 2\n- results:\ntwo results");
}

// A Responses-dialect reply with one generated image.
std::string image_step(const std::string &b64) {
  // A whole reply and not a stream, so the tests that use it set no_stream as well as api_mode.
  return R"({"framing":"length","json":{"id":"r1","status":"completed","output":[{"type":"image_generation_call","result":)" +
         quote(b64) + "}]}}";
}

TEST_F(TurnTest, GeneratedMediaGetAFileOfTheirOwnInsideTheProject) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Inside the working directory so that writing is allowed there, with the process id in the name
  // so that parallel test runs do not meet.
  std::string out = std::string(cwd) + "/media-out-" + std::to_string(getpid());
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // A file that looks like a generated one is already there. It has to survive both runs, which is
  // checked before the clean-up.
  testkit::write_file(out + "/morvek_generated_0.png", "user file");
  morvek_arena_ptr a(morvek_arena_new(0));
  // Seven bytes are encoded, which is where the "(7 bytes)" in the saved message comes from.
  std::string b64 = morvek_b64_encode(a.get(), "PNGDATA", 7, false);
  serve(script({image_step(b64), image_step(b64)}));
  // Set after serve(), which clears the API options.
  api_.api_mode = 1;
  api_.media_output_dir = out.c_str();
  opts_.no_stream = 1;
  ASSERT_EQ(run("draw"), 0);
  // The second turn also produces image number 0, so the two files must differ in the part of the
  // name after that number.
  ASSERT_EQ(run("again"), 0);
  EXPECT_EQ(testkit::read_file(out + "/morvek_generated_0.png"), "user file");
  size_t saved = 0;
  // content keeps the text of both turns, so the loop walks from one saved message to the next.
  // Starting at p + 1 keeps find from returning the same match again.
  for (size_t p = rec_.content.find("[Generated image saved to "); p != std::string::npos;
       p = rec_.content.find("[Generated image saved to ", p + 1)) {
    size_t start = p + strlen("[Generated image saved to ");
    // Cuts out the path between the fixed opening and " (7 bytes)]"; the second argument of substr
    // is a length, so start is subtracted.
    std::string path = rec_.content.substr(start, rec_.content.find(" (7 bytes)]", start) - start);
    EXPECT_EQ(path.rfind(out + "/morvek_generated_0_", 0), 0u) << path;
    EXPECT_EQ(testkit::read_file(path), "PNGDATA");
    // Each file is removed once it is checked, because the rmdir at the end works only on an empty
    // directory.
    unlink(path.c_str());
    saved++;
  }
  EXPECT_EQ(saved, 2u) << rec_.content;
  unlink((out + "/morvek_generated_0.png").c_str());
  rmdir(out.c_str());
}

TEST_F(TurnTest, GeneratedMediaOutsideTheWriteSafeAreaAreNotWritten) {
  // A temporary directory apart from the working directory, so a file aimed at it must be refused.
  testkit::TempDir outside;
  morvek_arena_ptr a(morvek_arena_new(0));
  serve(script({image_step(morvek_b64_encode(a.get(), "X", 1, false))}));
  api_.api_mode = 1;
  api_.media_output_dir = outside.path().c_str();
  opts_.no_stream = 1;
  // A refused file does not fail the turn: it still returns 0 and the reason appears in the
  // content.
  ASSERT_EQ(run("draw"), 0);
  EXPECT_NE(rec_.content.find("[Generated image skipped: " + outside.path() + "/morvek_generated_0_"), std::string::npos)
      << rec_.content;
  EXPECT_NE(rec_.content.find(" outside write-safe area]"), std::string::npos);
  // ls -A also lists dot files, so the command exits with 0 only if nothing at all was left
  // behind, not even a hidden temporary file.
  EXPECT_EQ(system(("test -z \"$(ls -A '" + outside.path() + "')\"").c_str()), 0);
}

TEST_F(TurnTest, ConsolePrintersWhenNoCallbacksAreGiven) {
  serve(script({call_step("probe", R"({"path":"x"})"), text_step("final words")}));
  TestTool probe("probe", true);
  morvek_conv_add_user(conv_, "q");
  session_->turn_conversation = conv_;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // With a null table the agent falls back on its own printers. Both streams are captured around
  // this one call and released before the checks.
  int rc = morvek_agent_run_turn(session_, &opts_, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  // Compared exactly, as stdout must carry the answer and nothing else; the tool lines go to
  // stderr.
  EXPECT_EQ(out, "final words");
  EXPECT_NE(err.find("probe"), std::string::npos) << err;
  EXPECT_NE(err.find("probe ran with"), std::string::npos) << err;
}

}  // namespace

namespace {

TEST_F(TurnTest, EmptyRepliesAreRetriedOnTheirOwnCounter) {
  struct Case {
    int max;
    size_t requests;
  } cases[] = {{2, 3}, {0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.max);
    // Without this the second case would start with the messages of the first.
    morvek_conv_clear(conv_);
    serve(script({R"({"sse":[]})"}));
    TestTool probe("probe", true);  // tools are offered
    opts_.stop_auto_continue_max = c.max;
    EXPECT_EQ(run(), 0);
    auto reqs = posts();
    EXPECT_EQ(reqs.size(), c.requests);
    // The case without retries has one request, so index 1 must not be read there. Where there is
    // a retry, the note is its last message.
    if (reqs.size() > 1) {
      EXPECT_EQ(body_messages(reqs[1].body).back().content,
                "[The model returned an empty response. This may be due to content filtering. Try again.]");
    }
  }
}

TEST_F(TurnTest, ReviewRoundFollowsAnyWriterEdit) {
  serve(script({call_step("multi_edit", R"({"file_path":"a.c","edits":[]})"), text_step("done"), text_step("looks fine")}));
  // Not read-only and not called write_file, so the review has to follow from an edit by another
  // writing tool too.
  TestTool writer("multi_edit", false);
  TestTool reader("probe", true);
  opts_.auto_approve = 1;
  opts_.system_prompt = "base prompt";
  opts_.review_prompt = "Review the edits.";
  // The review is looked for on stderr, so it is captured while the turn runs.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 3u);
  // Requests 0 and 1 are the edit and the answer "done"; the review comes third and extends the
  // system prompt instead of replacing it.
  auto msgs = body_messages(reqs[2].body);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs[0].content, "base prompt\n\n=== Review Round ===\nReview the edits.");
  EXPECT_EQ(body_tools(reqs[2].body), std::vector<std::string>{"probe"});  // read-only tools only
  EXPECT_NE(err.find("[review]"), std::string::npos);
  EXPECT_NE(err.find("looks fine"), std::string::npos);
  // Nothing of the review enters the conversation.
  EXPECT_EQ(std::string(morvek_conv_message(conv_, morvek_conv_count(conv_) - 1)->content), "done");
}

TEST_F(TurnTest, NoReviewRoundWithoutEdits) {
  serve(script({call_step("probe", "{}"), text_step("done")}));
  TestTool reader("probe", true);
  opts_.review_prompt = "Review the edits.";
  EXPECT_EQ(run(), 0);
  // The call and the answer make two requests; a review would have been the third, although a
  // review prompt is set.
  EXPECT_EQ(posts().size(), 2u);
}

}  // namespace

namespace {

TEST_F(TurnTest, EventLogAndSessionMemoryRecordTheRound) {
  // The usage numbers arrive with the finish event. The 11 prompt and 3 completion tokens must
  // turn up in the log as "in":11 and "out":3.
  serve(script({R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"id":"e1","type":"function","function":{"name":"probe","arguments":"{\"q\":1}"}}]}}]},{"choices":[{"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":3}}]})",
                text_step("done")}));
  TestTool probe("probe", true);
  // The session takes the same id as the event log opened next, since the log and the session
  // memory are both read back under it.
  snprintf(session_->info.id, sizeof session_->info.id, "%s", "0123456789abcdef");
  ASSERT_EQ(morvek_rollout_open("0123456789abcdef"), 0);
  EXPECT_EQ(run(), 0);
  // Closed before the file is read, so that the whole log is there.
  morvek_rollout_close();
  char path[4096];
  ASSERT_EQ(morvek_rollout_path(path, sizeof path, "0123456789abcdef"), 0);
  std::string log = testkit::read_file(path);
  EXPECT_NE(log.find("\"ev\":\"api_round\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"model\":\"test-model\",\"in\":11,\"out\":3,\"reasoning\":0,\"cached\":0"), std::string::npos)
      << log;
  EXPECT_NE(log.find("\"ev\":\"tool_begin\",\"ts\":"), std::string::npos);
  EXPECT_NE(log.find("\"call_id\":\"e1\",\"tool\":\"probe\",\"args_hash\":\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"round\":0"), std::string::npos);
  EXPECT_NE(log.find("\"call_id\":\"e1\",\"is_error\":false,\"duration_ms\":"), std::string::npos) << log;
  morvek_arena_ptr a(morvek_arena_new(0));
  int found = 0;
  const char *mem = morvek_session_memory_read("0123456789abcdef", a.get(), &found);
  // Must hold before mem is used below, as the text is there only if the memory was found.
  ASSERT_EQ(found, 1);
  EXPECT_NE(std::string(mem).find("round=0 tools=1 errors=0"), std::string::npos) << mem;
}

}  // namespace

namespace {

int noting_handler(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  // The note goes into the caller's buffer, not into the result. snprintf cuts it to feedback_cap,
  // and a missing or empty buffer is skipped.
  if (cfg && cfg->feedback && cfg->feedback_cap) snprintf(cfg->feedback, cfg->feedback_cap, "%s", "note from the check");
  out->text = "accepted";
  return 0;
}

TEST_F(TurnTest, DispatchNotesOfSubagentToolsFollowTheToolMessages) {
  // Two calls in one reply, the noting one first, so a note added right after its own answer would
  // land between the two tool messages.
  serve(script({calls_step({{"b1", "tool_task_run_batch", R"({"tasks":[{"prompt":"a"}]})"}, {"p1", "probe", "{}"}}),
                text_step("ok")}));
  morvek_tool_def_t d{};
  d.name = "tool_task_run_batch";
  d.parameters = "{\"type\":\"object\"}";
  d.handler = noting_handler;
  d.read_only = 1;
  ASSERT_EQ(morvek_tools_register(&d), 0);
  TestTool probe("probe", true);
  morvek_agent_subagent_ops_t ops{};
  ops.task_run = [](const morvek_agent_callbacks_t *, const morvek_api_tool_call_t *, const morvek_agent_options_t *,
                    morvek_arena_t *, morvek_conv_t *, morvek_tool_result_t *r) {
    r->output = "child";
    return 0;
  };
  morvek_agent_set_subagent_ops(&ops);
  EXPECT_EQ(run(), 0);
  morvek_agent_set_subagent_ops(nullptr);
  morvek_tools_unregister("tool_task_run_batch");
  expect_paired();
  auto msgs = conv_messages(conv_);
  ASSERT_GE(msgs.size(), 5u);
  // Message 0 is the prompt and 1 holds both calls, so the answers are 2 and 3 and the note is 4.
  // With the note at 3, the pairing check would report unanswered calls.
  EXPECT_EQ(msgs[2].role, "tool");
  EXPECT_EQ(msgs[3].role, "tool");
  EXPECT_EQ(msgs[4].content, "note from the check");
}

}  // namespace

namespace {

TEST_F(TurnTest, RequestFollowsTheModelCapabilities) {
  struct Case {
    const char *name;
    int developer, temperature, completion_tokens;
    // Pieces of raw JSON. Most include the quotes around the key so that they match a whole name
    // and not part of a longer one.
    std::vector<std::string> present, absent;
  } cases[] = {
      {"plain", 0, 1, 0, {"\"role\":\"system\"", "\"temperature\":0.5", "\"max_tokens\":77"},
       {"max_completion_tokens", "\"developer\""}},
      {"developer role", 1, 1, 0, {"\"role\":\"developer\""}, {"\"role\":\"system\""}},
      {"no temperature", 0, -1, 0, {}, {"temperature"}},
      {"completion tokens", 0, 1, 1, {"\"max_completion_tokens\":77"}, {"\"max_tokens\""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    morvek_conv_clear(conv_);
    // Clearing the messages is followed by removing the system prompt, so that each case sets it
    // anew from the options.
    morvek_conv_set_system_prompt(conv_, nullptr);
    serve(script({text_step("ok")}), "caps-request-model");
    // These follow serve(), which resets them, and are set in every case so that nothing depends
    // on what is known about the model name.
    api_.uses_developer_role = c.developer ? 1 : -1;
    api_.supports_temperature = c.temperature;
    api_.uses_max_completion_tokens = c.completion_tokens ? 1 : -1;
    opts_.system_prompt = "sys";
    opts_.temperature = 0.5;
    opts_.max_tokens = 77;
    ASSERT_EQ(run(), 0);
    std::string body = posts()[0].body;
    for (auto &p : c.present) EXPECT_NE(body.find(p), std::string::npos) << p << "\n" << body;
    for (auto &a : c.absent) EXPECT_EQ(body.find(a), std::string::npos) << a << "\n" << body;
  }
}

TEST_F(TurnTest, ProgressStartsAtZeroWithTheBodySize) {
  serve(script({text_step("ok")}));
  // Static for the same reason as in other callback tests: the lambda cannot capture. Each entry
  // is a pair of bytes sent and total.
  static std::vector<std::pair<uint64_t, uint64_t>> seen;
  seen.clear();
  morvek_conv_add_user(conv_, "q");
  session_->turn_conversation = conv_;
  cb_ = rec_.table();
  // Added after table(), which leaves this callback unset.
  cb_.on_progress = [](uint64_t sent, uint64_t total, void *) { seen.emplace_back(sent, total); };
  ASSERT_EQ(morvek_agent_run_turn(session_, &opts_, &cb_), 0);
  ASSERT_FALSE(seen.empty());
  // The first report comes before any byte is sent, and its total must equal the body the provider
  // received.
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_EQ(seen[0].second, posts()[0].body.size());
}

}  // namespace

namespace {

int writing_handler(const morvek_json_value_t *args, morvek_arena_t *, morvek_harness_config_t *,
                    morvek_tool_output_t *out, void *) {
  // The path comes from the model's arguments, so the test decides through its script which file
  // the agent writes.
  const char *path = morvek_json_as_string(morvek_json_object_get(args, "file_path"), "");
  testkit::write_file(path, "written by the agent");
  out->text = "wrote";
  return 0;
}

TEST_F(TurnTest, ExternalChangesAreRemindedButNotTheTurnsOwnWrites) {
  testkit::TempDir dir;
  std::string mine = dir.file("mine.txt"), theirs = dir.file("theirs.txt");
  // quote() makes the path a JSON string inside the arguments, and call_step then quotes the
  // arguments as a whole.
  serve(script({call_step("write_file", "{\"file_path\":" + quote(mine) + "}"), text_step("ok")}));
  morvek_tool_def_t d{};
  d.name = "write_file";
  d.parameters = "{\"type\":\"object\"}";
  d.handler = writing_handler;
  ASSERT_EQ(morvek_tools_register(&d), 0);
  morvek_fswatch_t *w = morvek_fswatch_new(MORVEK_FSWATCH_INOTIFY);
  // inotify is not available everywhere, so polling takes over if the first watcher cannot be
  // created.
  if (!w) w = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
  ASSERT_NE(w, nullptr);
  // The directory is watched before the turn starts, so both writes happen under the watcher's
  // eyes.
  ASSERT_EQ(morvek_fswatch_add(w, dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cursor = 0;
  opts_.notify_watcher = w;
  opts_.external_change_cursor = &cursor;
  opts_.auto_approve = 1;
  // Someone else writes while the tool runs.
  rec_.on_result_hook = [&](const std::string &) { testkit::write_file(theirs, "background"); };
  EXPECT_EQ(run(), 0);
  morvek_tools_unregister("write_file");
  // Freed after the turn, because opts_ hands the watcher to the agent for as long as it runs.
  morvek_fswatch_free(w);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  std::string reminder;
  for (auto &m : body_messages(reqs[1].body))
    if (m.content.find("external file change") != std::string::npos) reminder = m.content;
  EXPECT_NE(reminder.find(theirs), std::string::npos) << reminder;
  // Both files changed in the watched directory, so the absence of this one shows that the turn's
  // own write was filtered out.
  EXPECT_EQ(reminder.find(mine), std::string::npos) << reminder;
}

}  // namespace

namespace {

// A streamed call that came without an id goes back to the provider under
// the id it was given, on the assistant's call and on the answer alike (an
// empty id makes strict providers refuse every later request).
TEST_F(TurnTest, ACallWithoutAnIdIsSentBackUnderTheIdItWasGiven) {
  TestTool probe("probe", true);
  ASSERT_EQ(probe.rc(), 0);
  // Written out by hand because calls_step would add an id field to the event.
  serve(script({R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"type":"function",)"
                R"("function":{"name":"probe","arguments":"{}"}}]}}]},)" +
                    finish_event("tool_calls") + "]}",
                text_step("done")}));
  EXPECT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 2u);
  std::string call_id, answered;
  // The second request is searched because it is the one that sends the call back together with
  // its answer.
  for (auto &m : body_messages(reqs[1].body)) {
    if (m.role == "assistant" && m.call_ids.size() == 1) call_id = m.call_ids[0];
    if (m.role == "tool") answered = m.tool_call_id;
  }
  // The prefix "call_" has 5 characters, which leaves 24 for the generated part. An id left empty
  // would fail here with size 0.
  ASSERT_EQ(call_id.size(), 29u) << reqs[1].body;
  EXPECT_EQ(call_id.compare(0, 5, "call_"), 0) << call_id;
  EXPECT_EQ(answered, call_id);
  expect_paired();
}

}  // namespace
