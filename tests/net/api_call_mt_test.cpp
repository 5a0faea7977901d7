// Provider call on both roads (the API worker pool and the caller's thread):
// streams, retries, errors, stops, time-outs and interrupts against the
// scripted provider.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "net/api.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/provider_fixture.h"
#include "runtime/core/signals.h"
#include "runtime/core/thread.h"

namespace {

using provfix::Provider;
using provfix::Request;
using provfix::Seen;

using netfix::now_ms;
using provfix::Roads;

TEST_P(Roads, SplitUtf8AndCrLfGiveConcatenatedText) {
  // Every delta split inside a multi-byte character, between CR and LF, and
  // around the reasoning/content boundary.
  std::string ev1 = provfix::delta(R"("reasoning":"pensé ","content":"héllo ")");
  std::string ev2 = provfix::delta(R"("reasoning_content":"日本","content":"wörld €")");
  std::string raw = "data: " + ev1 + "\r\n\r\ndata: " + ev2 + "\r\n\r\ndata: [DONE]\r\n\r\n";
  std::string splits;
  for (size_t i = 1; i < raw.size(); i++) {
    unsigned char c = (unsigned char)raw[i];
    // A UTF-8 continuation byte has the top bits 10, so a cut before it separates a character: é
    // is C3 A9, and A9 then opens the next piece. A cut before '\n' parts it from its CR. The loop
    // starts at 1 because a cut at 0 would leave an empty first piece.
    if ((c & 0xC0) == 0x80 || raw[i] == '\n') splits += (splits.empty() ? "" : ",") + std::to_string(i);
  }
  Provider p(R"({"steps":[{"raw":)" + provfix::quote(raw) + R"(,"splits":[)" + splits + "]}]}");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  Seen seen;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, provfix::on_reasoning, &seen, &res), 0);
  EXPECT_STREQ(res.content, "héllo wörld €");
  EXPECT_STREQ(res.reasoning, "pensé 日本");
  // The two events name the field differently, "reasoning" and then "reasoning_content". Their
  // texts are joined into one, and the key reported is the one seen first.
  EXPECT_STREQ(res.reasoning_key, "reasoning");
  EXPECT_EQ(seen.content, "héllo wörld €");
  EXPECT_EQ(seen.reasoning, "pensé 日本");
  // Within one chunk reasoning reaches the callbacks before content.
  std::vector<std::string> want = {"R:pensé ", "C:héllo ", "R:日本", "C:wörld €"};
  EXPECT_EQ(seen.order, want);
  // Callbacks run on the caller's thread, on both roads.
  EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));
  EXPECT_FALSE(seen.other_thread);
}

TEST_P(Roads, InterleavedToolCalls) {
  // The third event lists index 1 before index 0, so fragments have to be joined by their index
  // and not by their place in the array or by the call seen last. Later fragments carry no id or
  // name; those come from the first one.
  Provider p(R"({"steps":[{"sse":[
    {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"ls","arguments":"{\"di"}}]}}]},
    {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"cat","arguments":"{\"f"}}]}}]},
    {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\":\"x\"}"}},{"index":0,"function":{"arguments":"r\":\".\""}}]}}]},
    {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4}}
  ],"splits":[5,77,150]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  ASSERT_EQ(res.tool_call_count, 2u);
  // Call 0 is put together from {"di, then r":"." and then }, which gives {"dir":"."}. No fragment
  // is valid JSON alone, so validity can be judged only once the stream has ended.
  EXPECT_STREQ(res.tool_calls[0].arguments, "{\"dir\":\".\"}");
  EXPECT_STREQ(res.tool_calls[1].arguments, "{\"f\":\"x\"}");
  EXPECT_EQ(res.tool_calls[0].invalid, 0);
  EXPECT_EQ(res.tool_calls[1].invalid, 0);
  EXPECT_TRUE(morvek_json_valid(res.tool_calls[0].arguments, 0));
  EXPECT_STREQ(res.finish_reason, "tool_calls");
  // The usage arrives in the same event as the finish reason, so that event must be read for both.
  EXPECT_EQ(res.prompt_tokens, 9);
}

TEST_P(Roads, RateLimitThenSuccess) {
  Provider p(R"({"steps":[{"status":429,"headers":{"Retry-After":"1"},"framing":"length","json":{"error":{"message":"slow"}}},
                         {"sse":[{"choices":[{"delta":{"content":"done"}}]}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(res.content, "done");
  // The whole text can be compared because the pause is taken from Retry-After: 1 second prints as
  // 1.0s. The limit depends on the status: five retries for 429, against three for 503 and one for
  // 401 in the tests below.
  EXPECT_EQ(err, "[retry 1/5 after 1.0s (HTTP 429)]\n");
  EXPECT_EQ(p.requests().size(), 2u);
}

TEST_P(Roads, RepeatedServerErrorsEndWithReport) {
  // The script has a single step, yet it answers every attempt: the last step is repeated once the
  // list is used up.
  Provider p(R"({"steps":[{"status":503,"framing":"length","raw":"upstream busy"}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, MORVEK_API_ERR_SERVER);
  // Four requests are the first attempt plus three retries. The retry notice below is matched only
  // up to the pause, whose length is not checked.
  EXPECT_EQ(p.requests().size(), 4u);
  EXPECT_NE(err.find("[retry 3/3 after "), std::string::npos) << err;
  EXPECT_NE(err.find("[api] HTTP 503 server error.\n"), std::string::npos) << err;
  // The count is that of the body: "upstream busy" has 8 + 1 + 4 = 13 bytes.
  EXPECT_NE(err.find("  server response (13 bytes):\n  upstream busy\n"), std::string::npos) << err;
}

TEST_P(Roads, AuthFailureRetriesOnceWithHint) {
  Provider p(R"({"steps":[{"status":401,"framing":"length","json":{"error":{"message":"bad key","type":"auth"}}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  o.api_key = "sk-wrong";
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  // Each call sends one request and one retry, so two calls make the four requests counted at the
  // end. If the retry count were carried over, the second call would give up at once and the total
  // would be 3.
  for (int call = 0; call < 2; call++) {  // the budget is per call
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_AUTH);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[retry 1/1 after 0.5s (HTTP 401)]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[api] HTTP 401 authentication failed.\n  hint: Check api_key"), std::string::npos) << err;
    // The hint may name the setting, but the key itself must not appear in the output.
    EXPECT_EQ(err.find("sk-wrong"), std::string::npos);
  }
  EXPECT_EQ(p.requests().size(), 4u);
}

TEST_P(Roads, ContextOverflowLearnsWindow) {
  // What is learned about a model is kept under its name and outlives the call. Clearing first
  // makes sure that the 32000 below comes from this reply, also when the test runs again on the
  // other road; clearing last keeps it from later tests.
  morvek_model_caps_clear();
  Provider p(R"({"steps":[{"status":400,"framing":"chunked","json":{"error":{"code":"context_length_exceeded",
    "message":"This model's maximum context length is 32000 tokens. However, your messages resulted in 40000 tokens."}}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  o.model = "ctx-model";
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_CONTEXT);
  // A context overflow is reported by the return code alone: no error text, no retry notice and a
  // single request, since sending the same messages again would overflow again.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The message holds two numbers. The window is the stated maximum, 32000, not the 40000 tokens
  // the messages came to.
  EXPECT_EQ(morvek_model_caps_get("ctx-model")->context_window, 32000);
  EXPECT_EQ(p.requests().size(), 1u);
  morvek_model_caps_clear();
}

TEST_P(Roads, LongErrorBodyStillClassified) {
  // An error object past 256 bytes still parses: both roads keep 4096 bytes.
  std::string filler(1500, 'x');
  // The code stands after the 1500 bytes of message, so a body cut off inside the filler would
  // lose both the code and the closing braces, and the error could not be classed as a model
  // error.
  Provider p(R"({"steps":[{"status":400,"framing":"length","json":{"error":{"message":")" + filler +
             R"(","code":"model_not_found"}}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_MODEL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error detail: code=model_not_found"), std::string::npos) << err.substr(0, 300);
}

TEST_P(Roads, RetryStartsFromEmptyReply) {
  // The first attempt streams some text (no callbacks) and breaks off; the
  // retried attempt's reply must not be appended to it.
  Provider p(R"({"steps":[
    {"sse":[{"choices":[{"delta":{"content":"FIRST ","tool_calls":[{"index":0,"id":"x","function":{"name":"f","arguments":"{\"a\""}}]}}]},
            {"choices":[{"delta":{"content":"more"}}]}],"close_after":150},
    {"sse":[{"choices":[{"delta":{"content":"SECOND","tool_calls":[{"index":0,"id":"y","function":{"name":"g","arguments":"{}"}}]}}]}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0) << err;
  EXPECT_STREQ(res.content, "SECOND");
  // One call, not two: the half-built call x is dropped together with the text.
  ASSERT_EQ(res.tool_call_count, 1u);
  EXPECT_STREQ(res.tool_calls[0].id, "y");
  EXPECT_STREQ(res.tool_calls[0].arguments, "{}");
  EXPECT_EQ(p.requests().size(), 2u);
}

TEST_P(Roads, NoRetryOnceTextReachedCallbacks) {
  Provider p(R"({"steps":[
    {"sse":[{"choices":[{"delta":{"content":"seen "}}]},{"choices":[{"delta":{"content":"cut"}}]}],"close_after":80},
    {"sse":[{"choices":[{"delta":{"content":"never"}}]}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  Seen seen;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  // The difference from the test above is the content callback. Text handed to it cannot be taken
  // back, and a retry would deliver the reply from its start again, so the connection error is
  // returned as it is and the second step is never used.
  int rc = morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, MORVEK_HTTP_ERR_EARLY_CLOSE);
  EXPECT_EQ(seen.content, "seen ");
  // The result keeps the partial text that was shown, so the caller can still use it after the
  // error.
  EXPECT_STREQ(res.content, "seen ");
  EXPECT_EQ(err, "");
  EXPECT_EQ(p.requests().size(), 1u);
}

TEST_P(Roads, CallbackStopIsNotResent) {
  Provider p(R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"a"}}]},{"choices":[{"delta":{"content":"b"}}]}],
                           "splits":[60],"piece_delay_ms":100}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  Seen seen;
  // The callback asks to stop at the first content, so "b" is never delivered. That is the
  // caller's own decision and not a failure: nothing is printed and the request is not sent again.
  seen.stop_at_content = 1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res),
            MORVEK_API_ERR_STOPPED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(seen.content, "a");
  EXPECT_EQ(p.requests().size(), 1u);
}

TEST_P(Roads, EventOverCapStopsWithNotice) {
  std::string big(3000, 'q');
  Provider p(R"({"steps":[{"sse":[{"choices":[{"delta":{"content":")" + big + R"("}}]}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  // The single event holds 3000 bytes of text, well over this cap. The return code is the same as
  // for a stop by a callback; the notice on stderr is what tells the two apart.
  o.sse_event_cap = 1024;
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_STOPPED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("morvek: stream truncated by internal parser limits"), std::string::npos) << err;
  EXPECT_EQ(p.requests().size(), 1u);
}

TEST_P(Roads, StreamWithoutDoneButFinishReasonSucceeds) {
  // With this framing the body ends when the connection closes, and no [DONE] is sent. The finish
  // reason is then the only sign that the reply is complete and was not cut off.
  Provider p(R"({"steps":[{"framing":"close","done":false,"sse":[{"choices":[{"delta":{"content":"x"},)"
             R"("finish_reason":"stop"}]}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.content, "x");
  // Without a result record the reply is drained and dropped.
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_P(Roads, SilentProviderTimesOut) {
  // Silent before the head, and silent mid-stream: both end by the call's
  // time-out instead of blocking forever.
  const char *scripts[] = {
      R"({"steps":[{"stall":true}]})",
      R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"partial"}}]}],"stall_after":60}]})",
  };
  for (const char *s : scripts) {
    // Each script gets its own provider, so the count of one request below also shows that a
    // time-out is not retried.
    Provider p(s);
    std::string base = p.base();
    morvek_api_options_t o = options(base, 700);
    Request r;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    int64_t t0 = now_ms();
    int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
    int64_t took = now_ms() - t0;
    EXPECT_EQ(rc, MORVEK_API_ERR_TIMEOUT) << s;
    // The limit is far above the 700 ms time-out, which leaves room for a slow machine but still
    // fails if the call waits on.
    EXPECT_LT(took, 5000) << s;
    EXPECT_EQ(p.requests().size(), 1u);
  }
}

// SIGINT while the provider stalls mid-stream: the call returns -1216 long
// before the stream's time-out, with and without a session's flag.
void *send_sigint(void *arg) {
  // The pause of 300 ms lets the call get into the stalled stream first, so that the signal meets
  // a waiting read and not the set-up.
  struct timespec d = {0, 300 * 1000000L};
  nanosleep(&d, nullptr);
  *(int64_t *)arg = now_ms();
  // The second slot of the box names the thread to signal. The time is stored before the signal
  // goes out, so the measured latency covers all of the wake-up.
  morvek_thread_kill(*(morvek_thread_t *)((int64_t *)arg + 1), SIGINT);
  return nullptr;
}

TEST_P(Roads, SigintDuringStalledStream) {
  // The zeroed flags leave out SA_RESTART, so a blocking system call hit by the signal returns
  // with EINTR instead of being resumed. The former action is saved and put back at the end of the
  // test.
  struct sigaction sa {}, old {};
  sa.sa_handler = morvek_sig_on_int;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old);
  for (int with_session = 0; with_session < 2; with_session++) {
    Provider p(R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"a"}}]}],"stall_after":50}]})");
    std::string base = p.base();
    volatile int session_flag = 0;
    // The time-out is 30 s, so a return within the 3 s allowed below must come from the interrupt.
    morvek_api_options_t o = options(base, 30000);
    if (with_session) o.interrupt = &session_flag;
    Request r;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    // The box is shared with the helper thread: slot 0 receives the time of the signal, slot 1
    // holds the thread to be signalled. It lives on this stack, so the helper must be joined
    // before the round ends.
    int64_t box[2];
    *(morvek_thread_t *)(box + 1) = pthread_self();
    morvek_thread_t t;
    ASSERT_EQ(morvek_thread_create(&t, 0, send_sigint, box), 0);
    int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
    // The end is taken before the join, so that waiting for the helper is not counted; box[0] is
    // read only after it, when the helper is sure to have finished.
    int64_t end = now_ms();
    morvek_thread_join(t, nullptr);
    int64_t latency = end - box[0];
    EXPECT_EQ(rc, MORVEK_API_ERR_INTERRUPTED) << with_session;
    EXPECT_LT(latency, 3000) << with_session;
    printf("    SIGINT to return (%s road, %s session): %lld ms\n", GetParam() ? "worker" : "caller",
           with_session ? "with" : "without", (long long)latency);
    // The level is global and stays raised after a SIGINT; without this reset the second round
    // would start out already interrupted. The fixture's saved flag is put back because
    // session_flag goes out of scope with this round.
    morvek_sig_interrupt_level = 0;
    morvek_intr_install(old_flag_);
  }
  sigaction(SIGINT, &old, nullptr);
}

// Every test above runs twice: false is the caller's thread and true the worker pool, so a
// difference between the roads shows up under the name of one of them.
INSTANTIATE_TEST_SUITE_P(ApiCall, Roads, testing::Values(false, true), provfix::road_name);

}  // namespace
