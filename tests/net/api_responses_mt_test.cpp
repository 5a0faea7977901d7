// The Responses dialect on both roads (caller thread and API worker pool):
// streamed events and the callbacks, streams without a terminal event,
// failed responses, stops, the reply cap, hostile error bodies and trickling
// peers; and the model list, speech and images through the worker pool.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "net/api.h"
#include "net/api_aux.h"
#include "net/api_models.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/net_fixture.h"
#include "net/provider_fixture.h"
#include "net/sse.h"

namespace {

using provfix::Provider;
using provfix::Request;
using provfix::Seen;

// Each test runs once per road. Tests take their options from roptions, so that none of them falls
// back to the chat dialect by accident.
class Responses : public provfix::Roads {
 protected:
  morvek_api_options_t roptions(const std::string &base, int timeout_ms = 10000) {
    morvek_api_options_t o = options(base, timeout_ms);
    // Selects the Responses dialect; everything else is the same as for a chat call.
    o.api_mode = 1;
    return o;
  }
};

// Reasoning and text alternate, so the order of the callbacks can be checked. The call sits at
// output index 2, after a reasoning and a message item, and its arguments come in two fragments
// that are not valid JSON on their own. The encrypted reasoning and the token counts arrive only
// with the last event.
const char *kStream = R"({"steps":[{"splits":[7,60,61,200],"responses":[
  {"type":"response.created","response":{"id":"resp_s"}},
  {"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning"}},
  {"type":"response.reasoning_summary_text.delta","delta":"think "},
  {"type":"response.output_item.added","output_index":1,"item":{"type":"message"}},
  {"type":"response.output_text.delta","delta":"héllo"},
  {"type":"response.reasoning_text.delta","delta":"more"},
  {"type":"response.output_text.delta","delta":" wörld"},
  {"type":"response.output_item.added","output_index":2,"item":{"type":"function_call","call_id":"call_a","name":"ls"}},
  {"type":"response.function_call_arguments.delta","output_index":2,"delta":"{\"dir\":"},
  {"type":"response.function_call_arguments.delta","output_index":2,"delta":"\".\"}"},
  {"type":"response.completed","response":{"id":"resp_s","output":[
    {"type":"reasoning","encrypted_content":"ENC"}],"usage":{"input_tokens":20,"output_tokens":7}}}]}]})";

// One stream checked from both sides: the result must hold the joined texts, and the callbacks
// must have seen the separate pieces.
TEST_P(Responses, StreamedEventsAndCallbacks) {
  Provider p(kStream);
  std::string base = p.base();
  morvek_api_options_t o = roptions(base);
  Request r;
  Seen seen;
  morvek_arena_ptr arena(morvek_arena_new(0));
  // Not initialised here or in the tests below, so the checks that follow depend on the call
  // filling it, also when it fails.
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, provfix::on_reasoning, &seen, &res), 0);
  EXPECT_STREQ(res.content, "héllo wörld");
  EXPECT_STREQ(res.reasoning, "think more");
  // R marks reasoning and C content. Both kinds of reasoning delta go to the same callback, one
  // call for each delta, in the order of the stream.
  std::vector<std::string> want = {"R:think ", "C:héllo", "R:more", "C: wörld"};
  EXPECT_EQ(seen.order, want);
  // Even with the worker pool, the callbacks must run on the thread that made the call, so a
  // caller needs no locking of its own for them.
  EXPECT_FALSE(seen.other_thread);
  EXPECT_TRUE(pthread_equal(seen.thread, pthread_self()));
  ASSERT_EQ(res.tool_call_count, 1u);  // the call at output index 2 alone
  EXPECT_STREQ(res.tool_calls[0].id, "call_a");
  EXPECT_STREQ(res.tool_calls[0].name, "ls");
  EXPECT_STREQ(res.tool_calls[0].arguments, "{\"dir\":\".\"}");
  EXPECT_EQ(res.tool_calls[0].invalid, 0);
  // The stream names no finish reason; this one follows from the call it contained.
  EXPECT_STREQ(res.finish_reason, "tool_calls");
  EXPECT_STREQ(res.response_id, "resp_s");
  EXPECT_STREQ(res.encrypted_reasoning, "ENC");
  // The dialect's input_tokens and output_tokens land in the same result fields that the chat
  // dialect uses.
  EXPECT_EQ(res.prompt_tokens, 20);
  EXPECT_EQ(res.completion_tokens, 7);
}

// A stream that just ends is still a usable reply once it brought text or a call, and it is not
// asked for again. The finish reason follows from what arrived: a call gives "tool_calls", even
// after response.incomplete; otherwise response.incomplete gives "length" and a plain end gives
// "stop".
TEST_P(Responses, EndsWithoutACompletedEvent) {
  struct {
    const char *events, *finish;
    size_t calls;
  } cases[] = {
      {R"([{"type":"response.output_text.delta","delta":"partial"}])", "stop", 0},
      {R"([{"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","call_id":"c","name":"n"}},
          {"type":"response.function_call_arguments.delta","output_index":1,"delta":"{}"}])",
       "tool_calls", 1},
      {R"([{"type":"response.output_text.delta","delta":"cut"},{"type":"response.incomplete","response":{}}])", "length",
       0},
      {R"([{"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"c","name":"n"}},
          {"type":"response.incomplete","response":{}}])",
       "tool_calls", 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.events);
    // With "close" framing the end of the connection is what ends the body, so the stream can stop
    // without any closing event.
    Provider p(std::string(R"({"steps":[{"framing":"close","responses":)") + c.events + "}]}");
    std::string base = p.base();
    morvek_api_options_t o = roptions(base);
    Request r;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
    EXPECT_STREQ(res.finish_reason, c.finish);
    EXPECT_EQ(res.tool_call_count, c.calls);
    if (c.calls) {
      EXPECT_STREQ(res.tool_calls[0].id, "c");
    }
    EXPECT_EQ(p.requests().size(), 1u);
  }
}

// The failure comes in several shapes: inside response.failed, as an "error" event with the code
// at the top level, and as "response.error" with an error object. The code in it decides the
// result, not the HTTP status, which is a success in each case.
TEST_P(Responses, FailedResponsesAreClassified) {
  struct {
    const char *name;
    std::string steps;
    int rc;
    // Tells a final failure from a retried one: 2 means the first attempt failed and the second
    // was used.
    size_t requests;
    bool shown;  // text reached the callback before the failure
  } cases[] = {
      {"context", R"([{"responses":[{"type":"response.failed","response":{"status":"failed","error":
          {"code":"context_length_exceeded","message":"too long"}}}]}])",
       MORVEK_API_ERR_CONTEXT, 1, false},
      {"model", R"([{"responses":[["error",{"type":"error","code":"model_not_found","message":"no such"}]]}])",
       MORVEK_API_ERR_MODEL, 1, false},
      {"server, then fine", R"([{"responses":[["response.error",{"error":{"message":"boom"}}]]},
          {"responses":[{"type":"response.output_text.delta","delta":"again"},{"type":"response.completed","response":{}}]}])",
       0, 2, false},
      {"after text", R"([{"responses":[{"type":"response.output_text.delta","delta":"shown"},
          {"type":"response.failed","response":{"error":{"code":"server_error","message":"lost"}}}]}])",
       MORVEK_API_ERR_SERVER, 1, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    Provider p(R"({"steps":)" + c.steps + "}");
    std::string base = p.base();
    morvek_api_options_t o = roptions(base);
    Request r;
    Seen seen;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    testing::internal::CaptureStderr();
    int rc = morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << err;
    EXPECT_EQ(p.requests().size(), c.requests) << err;
    // The error without a code counts as a server error. Nothing had been shown yet, so it is
    // retried, and the text of the second step is the result.
    if (c.rc == 0) {
      EXPECT_STREQ(res.content, "again");
      EXPECT_NE(err.find("[retry 1/3"), std::string::npos) << err;
    } else {
      EXPECT_STREQ(res.finish_reason, "error");
    }
    // The same class of error after a delta is final, since a retry would show the text twice. The
    // partial text stays in the result beside the error code.
    if (c.shown) {
      EXPECT_EQ(seen.content, "shown");
      EXPECT_STREQ(res.content, "shown");
    }
  }
}

// A callback can end the call. The stop must not be taken for a broken stream, which would be
// retried.
TEST_P(Responses, CallbackStopIsFinal) {
  Provider p(R"({"steps":[{"responses":[{"type":"response.output_text.delta","delta":"a"},
    {"type":"response.output_text.delta","delta":"b"},{"type":"response.completed","response":{}}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = roptions(base);
  Request r;
  Seen seen;
  // Stops at the first piece of content. The "b" and the completed event are still to come, so
  // seeing "a" alone proves that nothing was delivered after the stop.
  seen.stop_at_content = 1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res),
            MORVEK_API_ERR_STOPPED);
  EXPECT_EQ(seen.content, "a");
  EXPECT_EQ(p.requests().size(), 1u);
}

// A 429 is retried in this dialect too, with the wait taken from Retry-After: 1 becomes the "1.0s"
// of the notice. The limit for it is 5 tries, against 3 for the server error above.
TEST_P(Responses, RetriesLikeTheChatRoad) {
  Provider p(R"({"steps":[{"status":429,"headers":{"Retry-After":"1"},"json":{"error":{"message":"slow"}}},
    {"responses":[{"type":"response.output_text.delta","delta":"ok"},{"type":"response.completed","response":{}}]}]})");
  std::string base = p.base();
  morvek_api_options_t o = roptions(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[retry 1/5 after 1.0s (HTTP 429)]"), std::string::npos) << err;
  EXPECT_STREQ(res.content, "ok");  // the retry starts from an empty reply
  EXPECT_EQ(p.requests().size(), 2u);
}

// The cap is 67108864 bytes, which is 2048 deltas of 32768; the 2100 sent make 68812800, so the
// limit is crossed 52 deltas before the stream would end by itself.
TEST_P(Responses, EndlessStreamStopsAtTheReplyCap) {
  // 2100 deltas of 32 KiB: past the 64 MiB cap of a reply's texts.
  std::string delta(32768, 'x');
  Provider p(R"({"steps":[{"repeat":2100,"responses":[{"type":"response.output_text.delta","delta":")" + delta +
             R"("}]}]})");
  std::string base = p.base();
  // Two minutes, so that the cap and not the time-out ends the call on a slow machine.
  morvek_api_options_t o = roptions(base, 120000);
  Request r;
  morvek_api_result_t res;
  morvek_arena_ptr arena(morvek_arena_new(0));
  testing::internal::CaptureStderr();
  int rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
  std::string err = testing::internal::GetCapturedStderr();
  // Passing the cap counts as a stop and not as a network fault, so it is not retried: the same
  // endless reply would only come again.
  EXPECT_EQ(rc, MORVEK_API_ERR_STOPPED);
  EXPECT_NE(err.find("64 MiB reply cap"), std::string::npos) << err;
  EXPECT_EQ(err.find("[retry"), std::string::npos) << err;
  EXPECT_LE(res.content_len, (size_t)MORVEK_API_REPLY_MAX);
  EXPECT_EQ(p.requests().size(), 1u);
}

// The text of an error body is printed to the user's terminal, so control bytes in it must appear
// as visible escapes and the API key must not appear at all.
TEST_P(Responses, HostileErrorBodyIsShownEscapedWithoutTheKey) {
  netfix::Hostile srv;
  std::string base = srv.base("error/400/raw");
  morvek_api_options_t o = roptions(base);
  o.api_key = "sk-TOPSECRET-0123456789abcdef";
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_REJECTED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[api] HTTP 400 request rejected by server."), std::string::npos) << err;
  EXPECT_EQ(netfix::terminal_controls(err), "") << err;
  // Looks for the middle of the key and not the whole, so a key that was only partly masked fails
  // as well.
  EXPECT_EQ(err.find("TOPSECRET"), std::string::npos) << err;
  // Shows that the body did repeat the key; without this the check above could pass on a body that
  // never held it.
  EXPECT_NE(err.find("[redacted]"), std::string::npos) << err;
  // The escape sequence that sets a terminal's title must come out as plain characters, with ESC
  // as \x1b and BEL as \x07.
  EXPECT_NE(err.find("\\x1b]0;title\\x07"), std::string::npos) << err;
}

// The peer keeps sending a little at a time, so a limit that starts again with each byte would
// never fire. The time-out has to cover the whole call.
TEST_P(Responses, TricklingProviderEndsWithinTheTimeOut) {
  netfix::Hostile srv;
  std::string base = srv.base("trickle/chunked");
  morvek_api_options_t o = roptions(base, 1500);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  int64_t t0 = netfix::now_ms();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_TIMEOUT);
  // The 1500 ms are the time-out itself; the other 1000 leave room for a busy machine.
  EXPECT_LT(netfix::now_ms() - t0, 1500 + 1000);
}

TEST_P(Responses, KeyInClearOnlyToLocalPeers) {
  netfix::Hostile srv;
  testkit::TempDir dir;
  // Makes the host name resolve to loopback, so the peer is local by its address although the URL
  // does not say so. It has to stay alive until the call is done.
  netfix::Resolv resolv(dir, "127.0.0.1 provider.test\n", "options attempts:1\n");
  std::string base = "http://provider.test:" + std::to_string(srv.port()) + "/ok";
  morvek_api_options_t o = roptions(base);
  o.api_key = "sk-local-0123456789";
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  // The fixture answers with chat events: no text, but a complete exchange.
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  std::vector<std::string> log = srv.requests();
  ASSERT_EQ(log.size(), 1u);
  // The key went out over plain http, and the path shows that this dialect appends /responses to
  // the base.
  EXPECT_NE(log[0].find("/ok/responses Bearer sk-local-0123456789"), std::string::npos) << log[0];
}

// The parameter picks the road: false is the caller's thread, true the worker pool.
INSTANTIATE_TEST_SUITE_P(ApiResponses, Responses, testing::Values(false, true), provfix::road_name);

}  // namespace

namespace {

// The model list through the API worker pool: the same body, retries and
// cache merge as on the caller's thread.
TEST(ModelListPool, ListThroughTheWorkerPool) {
  // The first answer is a 503, so the list comes from the second request and the retry is tested
  // along with the parsing.
  Provider p(R"({"routes":{"/v1/models":[{"status":503,"json":{"error":{"message":"busy"}}},
    {"framing":"length","json":{"data":[{"id":"pool-model","context_length":50000}]}}]}})");
  std::string base = p.base();
  morvek_api_pool_t *pool = morvek_api_pool_new(2, 8, 60000);
  ASSERT_NE(pool, nullptr);
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.api_key = "sk-pool-0123456789";
  o.model = "pool-model";
  o.timeout_ms = 10000;
  o.api_pool = pool;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_list_t list;
  // The cache of model capabilities outlives a test, so it is cleared here, to be sure that the
  // 50000 below comes from this list, and again at the end, to leave nothing for other tests.
  morvek_model_caps_clear();
  testing::internal::CaptureStderr();
  int rc = morvek_api_list_models(&o, arena.get(), &list);
  std::string err = testing::internal::GetCapturedStderr();
  // Freed before the first ASSERT, which would leave the test early and leak the pool. The list is
  // read afterwards, so it must not depend on the pool.
  morvek_api_pool_free(pool);
  ASSERT_EQ(rc, 0) << err;
  EXPECT_NE(err.find("[retry 1/3"), std::string::npos) << err;
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.ids[0], "pool-model");
  // Listing the models also stores the context_length of each in the cache, where other code can
  // look it up by name.
  EXPECT_EQ(morvek_model_caps_get("pool-model")->context_window, 50000);
  morvek_model_caps_clear();
  auto log = p.requests();
  ASSERT_EQ(log.size(), 2u);
  // The retried request must carry the key again.
  EXPECT_EQ(log[1].header("Authorization"), "Bearer sk-pool-0123456789");
}

}  // namespace

namespace {

using Aux = provfix::Roads;

// Speech above the pool road's old 262143-byte window comes back whole on
// both roads, byte for byte.
TEST_P(Aux, SpeechBytesEqualTheServedFile) {
  testkit::TempDir dir;
  std::string audio;
  // A fixed seed gives the same bytes in every run. Unsigned arithmetic wraps by definition, and
  // the top byte is used because the low bits of such a generator repeat quickly.
  uint32_t x = 12345;
  for (int i = 0; i < 700001; i++) {
    x = x * 1103515245u + 12345u;
    audio += (char)(x >> 24);
  }
  // Raw bytes cannot stand in the provider's JSON script, so they are served from a file, which
  // has to exist until the request is answered.
  std::string file = dir.file("speech.ogg");
  testkit::write_file(file, audio);
  Provider p(R"({"steps":[{"file":)" + provfix::quote(file) +
             R"(,"content_type":"audio/x-served","splits":[1,4096,262143,262144,500000]}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_audio_t out{};
  morvek_api_speech_request_t q{"tts-1", "read this", "alloy", "opus", NAN, nullptr};
  ASSERT_EQ(morvek_api_create_speech(&o, &q, arena.get(), &out), 0);
  ASSERT_EQ(out.len, audio.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 700001 bytes of binary data.
  EXPECT_TRUE(std::string((const char *)out.data, out.len) == audio);
  // The direct road names what the server sent; the pool road the format's type.
  EXPECT_STREQ(out.mime, GetParam() ? "audio/ogg" : "audio/x-served");
  EXPECT_EQ(p.requests().size(), 1u);
}

// A 200 without audio is no result, but asking again is not expected to help, so exactly one
// request is made.
TEST_P(Aux, EmptySpeechIsAParseFailureWithoutRetries) {
  Provider p(R"({"steps":[{"framing":"length","raw":""}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_audio_t out{};
  morvek_api_speech_request_t q{"tts-1", "read this", "alloy", nullptr, NAN, nullptr};
  EXPECT_EQ(morvek_api_create_speech(&o, &q, arena.get(), &out), MORVEK_API_ERR_PARSE);
  EXPECT_EQ(p.requests().size(), 1u);
}

// Nothing listens on the port, so the connection is refused at once and the time taken comes from
// the wait between attempts.
TEST_P(Aux, SpeechConnectFailureRetriesOnceAfterASecond) {
  std::string base = "http://127.0.0.1:" + std::to_string(provfix::dead_port()) + "/v1";
  morvek_api_options_t o = options(base, 2000);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_audio_t out{};
  morvek_api_speech_request_t q{"tts-1", "read this", "alloy", nullptr, NAN, nullptr};
  int64_t t0 = netfix::now_ms();
  int rc = morvek_api_create_speech(&o, &q, arena.get(), &out);
  int64_t took = netfix::now_ms() - t0;
  // Both roads must return the connect error of the HTTP layer itself, not one of the MORVEK_API
  // codes.
  EXPECT_EQ(rc, MORVEK_HTTP_ERR_CONNECT);
  // The direct road connects a second time a second later; on the pool road
  // the worker's connect failure goes straight through the retry policy.
  if (!GetParam()) {
    // A little under the full second, to allow for coarse timers.
    EXPECT_GE(took, 900);
  }
}

TEST_P(Aux, ImageThroughBothRoads) {
  // Longer than the 262143 bytes named above, so the reply cannot fit in one such window. The
  // character and the length, a multiple of 4, keep it valid base64.
  std::string big(400000, 'A');
  Provider p(R"({"steps":[{"json":{"data":[{"b64_json":")" + big + R"("}]}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_images_t imgs{};
  morvek_api_image_request_t q{"gpt-image-1", "a cat", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), 0);
  ASSERT_EQ(imgs.count, 1u);
  // The length is enough to show that the text was not cut.
  EXPECT_EQ(strlen(imgs.items[0].b64_json), big.size());
}

INSTANTIATE_TEST_SUITE_P(ApiAux, Aux, testing::Values(false, true), provfix::road_name);

}  // namespace
