// The Responses dialect on the caller's thread: the event table, the dialect
// the options choose, the body on the wire, the checks that refuse before any
// traffic, and whole replies (media, incomplete, failed).
#include <gtest/gtest.h>

#include <string>

#include "net/api.h"
#include "net/model_caps.h"
#include "net/provider_fixture.h"
#include "net/services.h"
#include "net/sse.h"

namespace {

using provfix::Provider;
using provfix::Request;

// The struct borrows base.c_str(), so the string passed in must outlive every use of the options;
// that is why the tests below keep their base address in a named local. An api_mode of 1 selects
// the Responses dialect.
morvek_api_options_t options(const std::string &base, const char *model = "test-model") {
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.api_key = "";
  o.model = model;
  o.timeout_ms = 10000;
  o.api_mode = 1;
  return o;
}

// Feeds one event to the handler as the stream reader would. The return value says whether the
// stream goes on (0) or has ended (1), not whether the reply was good. The result record gathers
// text over successive calls, so the order of calls matters.
int apply(morvek_arena_t *arena, morvek_api_result_t *r, const char *name, const std::string &data) {
  morvek_sse_event_t ev{name, data.c_str(), data.size()};
  return morvek_api_responses_event(&ev, arena, r);
}

TEST(ResponsesEvent, Table) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t r{};
  // Content deltas are appended: "Hel" and "lo" give "Hello". The empty delta, the event without a
  // name and the data that is not JSON must all return 0 and leave that text as it is, so one bad
  // event does not end a stream.
  EXPECT_EQ(apply(arena.get(), &r, "response.output_text.delta", R"({"delta":"Hel"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.output_text.delta", R"({"delta":"lo"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.output_text.delta", R"({"delta":""})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, nullptr, R"({"delta":"unnamed"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.output_text.delta", "not json"), 0);
  // Three different event names feed the same reasoning string, in order of arrival and with no
  // separator, which gives "abc". The refusal text goes to a field of its own and stays out of the
  // content.
  EXPECT_EQ(apply(arena.get(), &r, "response.reasoning_summary_text.delta", R"({"delta":"a"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.reasoning_text.delta", R"({"delta":"b"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.reasoning.delta", R"({"delta":"c"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.refusal.delta", R"({"delta":"no"})"), 0);
  // A message at output 0, reasoning at 1, function calls at 2 and 4.
  EXPECT_EQ(apply(arena.get(), &r, "response.output_item.added",
                  R"({"output_index":2,"item":{"type":"function_call","call_id":"c2","name":"ls","arguments":"{\"d\""}})"),
            0);
  // An item that is not a function call takes up an output index but must not turn into a call.
  // Index 3 lies between the two calls, so it leaves a gap that has to be closed at the end.
  EXPECT_EQ(apply(arena.get(), &r, "response.output_item.added",
                  R"({"output_index":3,"item":{"type":"message"}})"),
            0);
  EXPECT_EQ(apply(arena.get(), &r, "response.output_item.added",
                  R"({"output_index":4,"item":{"type":"function_call","call_id":"c4","name":"cat"}})"),
            0);
  // Argument pieces find their call by output_index, not by which call was opened last: index 4
  // gets its text before index 2 does. The piece for index 2 is added to the arguments that came
  // with its item, so `{"d"` and `:1}` make `{"d":1}`.
  EXPECT_EQ(apply(arena.get(), &r, "response.function_call_arguments.delta", R"({"output_index":4,"delta":"{\"f\":1"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.function_call_arguments.delta", R"({"output_index":2,"delta":":1}"})"), 0);
  // An index that is negative or not a number is dropped without ending the stream. Neither may
  // create a record, so the count below still follows from the highest good index: 4 + 1 = 5.
  EXPECT_EQ(apply(arena.get(), &r, "response.function_call_arguments.delta", R"({"output_index":-1,"delta":"x"})"), 0);
  EXPECT_EQ(apply(arena.get(), &r, "response.function_call_arguments.delta", R"({"output_index":"4","delta":"x"})"), 0);
  EXPECT_EQ(r.tool_call_count, 5u);  // by output index while streaming
  // The closing event returns 1 and does the final work on the record: it removes the gaps, checks
  // the arguments of each call, sets the finish reason and copies the id and the usage numbers.
  EXPECT_EQ(apply(arena.get(), &r, "response.completed",
                  R"({"response":{"id":"resp_1","output":[{"type":"message"},{"type":"reasoning","encrypted_content":""},)"
                  R"({"type":"reasoning","encrypted_content":"later"}],)"
                  R"("usage":{"input_tokens":11,"output_tokens":5,"input_tokens_details":{"cached_tokens":3},)"
                  R"("output_tokens_details":{"reasoning_tokens":2}}}})"),
            1);
  EXPECT_STREQ(r.content, "Hello");
  EXPECT_STREQ(r.reasoning, "abc");
  EXPECT_STREQ(r.reasoning_key, "reasoning");
  EXPECT_STREQ(r.refusal, "no");
  // Compacted: no empty records for the message and reasoning indices.
  ASSERT_EQ(r.tool_call_count, 2u);
  EXPECT_STREQ(r.tool_calls[0].id, "c2");
  EXPECT_STREQ(r.tool_calls[0].arguments, "{\"d\":1}");
  EXPECT_EQ(r.tool_calls[0].invalid, 0);
  EXPECT_STREQ(r.tool_calls[1].id, "c4");
  EXPECT_STREQ(r.tool_calls[1].name, "cat");
  EXPECT_EQ(r.tool_calls[1].invalid, 1);  // "{\"f\":1" never closed
  // The event itself says completed, but two calls remain in the record, so the reason is
  // "tool_calls". The same event without a call gives "stop" in the table below.
  EXPECT_STREQ(r.finish_reason, "tool_calls");
  EXPECT_STREQ(r.response_id, "resp_1");
  EXPECT_EQ(r.encrypted_reasoning, nullptr);  // only the first reasoning item counts
  EXPECT_EQ(r.prompt_tokens, 11);
  EXPECT_EQ(r.completion_tokens, 5);
  EXPECT_EQ(r.cached_tokens, 3);
  EXPECT_EQ(r.reasoning_tokens, 2);

  // One row for each way a stream can end. An incomplete response counts as "length" unless a call
  // was already seen, when it becomes "tool_calls"; an error stays "error" even with a call.
  // WholeReplies shows that an incomplete reply read in one piece keeps "length" instead.
  struct {
    const char *name, *data, *finish;
    bool with_call;
  } ends[] = {
      {"response.completed", R"({"response":{"output":[{"type":"reasoning","encrypted_content":"enc"}]}})", "stop", false},
      {"response.incomplete", "{}", "length", false},
      {"response.incomplete", "{}", "tool_calls", true},
      {"response.failed", R"({"response":{"status":"failed","error":{"code":"server_error"}}})", "error", false},
      {"response.error", R"({"error":{"message":"x"}})", "error", false},
      {"error", R"({"code":"c","message":"m"})", "error", true},
  };
  for (auto &e : ends) {
    SCOPED_TRACE(std::string(e.name) + (e.with_call ? " with a call" : ""));
    // The record starts empty for each row, because a call or a finish reason left from the row
    // before would change the outcome. The arena can be shared, since it only supplies memory.
    morvek_api_result_t x{};
    if (e.with_call)
      apply(arena.get(), &x, "response.output_item.added",
            R"({"output_index":1,"item":{"type":"function_call","call_id":"k","name":"n"}})");
    // Failures return 1 as well, so a caller has to look at finish_reason to tell a good end from
    // a bad one.
    EXPECT_EQ(apply(arena.get(), &x, e.name, e.data), 1);
    EXPECT_STREQ(x.finish_reason, e.finish);
    if (std::string(e.finish) == "stop") {
      EXPECT_STREQ(x.encrypted_reasoning, "enc");
    }
  }
}

// A configuration for the tests that go through morvek_api_options_from_config. The defaults must
// be filled in first, as they would overwrite the fields set after them. The base address is
// copied into the struct, so a temporary string may be passed, unlike with options().
struct Cfg {
  morvek_config_t c;
  explicit Cfg(const std::string &base) {
    morvek_config_defaults(&c);
    snprintf(c.api_base, sizeof c.api_base, "%s", base.c_str());
    snprintf(c.model, sizeof c.model, "gpt-5.1");
    c.api_key[0] = '\0';
    c.timeout_ms = 10000;
  }
};

// Sends one conversation three times through morvek_api_chat and changes only the mode and, for
// the last call, the previous response id. The log then shows which path each call took and what
// its body held.
TEST(Responses, DialectChoiceAndGoldenBody) {
  Provider p(R"({"steps":[{"responses":[{"type":"response.output_text.delta","delta":"hi"},)"
             R"({"type":"response.completed","response":{"id":"resp_9"}}]},)"
             R"({"sse":[{"choices":[{"delta":{"content":"chat"}}]}]}]})");
  Cfg cfg(p.base());
  morvek_api_content_part_t parts[] = {
      {MORVEK_API_PART_TEXT, "look", nullptr, nullptr, nullptr, nullptr},
      {MORVEK_API_PART_IMAGE, nullptr, "data:image/png;base64,AA==", "low", nullptr, nullptr},
      {MORVEK_API_PART_FILE_ID, nullptr, nullptr, nullptr, "file-1", nullptr},
  };
  // The 9 is the byte count of the argument text `{"d":"."}` and has to change with it.
  morvek_api_tool_call_t call{"call_1", "ls", "{\"d\":\".\"}", 9, 0, nullptr, 0};
  morvek_api_message_t msgs[5] = {};
  msgs[0].role = MORVEK_API_ROLE_SYSTEM;
  msgs[0].content = "be brief";
  msgs[1].role = MORVEK_API_ROLE_USER;
  msgs[1].parts = parts;
  msgs[1].part_count = 3;
  msgs[2].role = MORVEK_API_ROLE_ASSISTANT;
  msgs[2].tool_calls = &call;
  msgs[2].tool_call_count = 1;
  msgs[3].role = MORVEK_API_ROLE_TOOL;
  msgs[3].tool_call_id = "call_1";
  msgs[3].content = "a.txt";
  // The developer message stands last, after the tool result, yet its text is expected in
  // "instructions", joined to the system message by a blank line. It must not show up in "input",
  // where the other messages keep their order.
  msgs[4].role = MORVEK_API_ROLE_DEVELOPER;
  msgs[4].content = "use tools";
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  req.messages = msgs;
  req.message_count = 5;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;

  // The request carries an image part and a file part, and the golden body expects both to be
  // sent, so the two switches must be on before the first call.
  netfix::Env vision("MORVEK_VISION", "on"), pdf("MORVEK_PDF", "on");
  morvek_model_caps_clear();
  cfg.c.api_mode = 0;  // automatic: gpt-5.1 prefers the Responses dialect
  morvek_api_options_t o;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  // Filling the options from the configuration sets them anew, so the pool has to be cleared again
  // after each of the three fills.
  o.api_pool = nullptr;
  // The configuration and the options count modes differently. In the configuration 0 is
  // automatic, -1 is chat and 1 is Responses; in the options 0 is chat and 1 is Responses. An
  // automatic choice is therefore already settled by the time the options are filled.
  ASSERT_EQ(o.api_mode, 1);
  ASSERT_EQ(morvek_api_chat(&o, &req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.content, "hi");
  EXPECT_STREQ(res.response_id, "resp_9");
  EXPECT_STREQ(res.finish_reason, "stop");

  cfg.c.api_mode = -1;  // chat, whatever the model prefers
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  o.api_pool = nullptr;
  ASSERT_EQ(o.api_mode, 0);
  ASSERT_EQ(morvek_api_chat(&o, &req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.content, "chat");

  cfg.c.api_mode = 1;  // a follow-up on the stored response
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  o.api_pool = nullptr;
  // Naming a stored response also changes "store": the first body sends false, while this one must
  // send true.
  req.previous_response_id = "resp_9";
  ASSERT_EQ(morvek_api_chat(&o, &req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  morvek_model_caps_clear();

  auto log = p.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/v1/responses");
  EXPECT_EQ(log[1].path, "/v1/chat/completions");
  EXPECT_EQ(log[2].path, "/v1/responses");
  // The body is compared as a whole string, so the order of the keys, the lack of blanks and the
  // absence of optional fields are all fixed here. A new field in the request needs a change to
  // this text.
  EXPECT_EQ(log[0].body,
            R"({"model":"gpt-5.1","instructions":"be brief\n\nuse tools","input":[)"
            R"({"role":"user","content":[{"type":"input_text","text":"look"},)"
            R"({"type":"input_image","image_url":"data:image/png;base64,AA==","detail":"low"},)"
            R"({"type":"input_file","file_id":"file-1"}]},)"
            R"({"type":"function_call","call_id":"call_1","name":"ls","arguments":"{\"d\":\".\"}"},)"
            R"({"type":"function_call_output","call_id":"call_1","output":"a.txt"}],"stream":true,"store":false})");
  // Searching for both fields as one piece of text also fixes that they are neighbours and in this
  // order.
  EXPECT_NE(log[2].body.find(R"("store":true,"previous_response_id":"resp_9")"), std::string::npos) << log[2].body;
}

// Each block breaks one rule and expects its own error code. The server is running and could
// answer, so the empty log at the end shows that the calls aimed at it stopped before sending.
TEST(Responses, RefusedBeforeAnyTraffic) {
  Provider p(R"({"steps":[{"responses":[]}]})");
  std::string base = p.base();
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  {  // A key with a control byte: the dialect's own line, and never the key.
    Request r;
    morvek_api_options_t o = options(base);
    o.api_key = "sk-SECRETKEY\x1b";
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_AUTH);
    // The whole of stderr is compared, so not even a part of the key can slip into the message.
    // The offending byte is named by its hex value.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[api] api_key contains a control character (0x1b).\n");
  }
  {  // One byte over the body cap; the whole body (with "model" and the rest) counts.
    // The message text alone is as long as the cap, so it is the JSON around it that takes the
    // body over the limit. A check of the content length by itself would let this through.
    std::string big(MORVEK_API_BODY_MAX, 'a');
    Request r(big.c_str());
    morvek_api_options_t o = options(base);
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_BODY_SIZE);
  }
  {  // The key never goes in clear to a public address.
    Request r;
    // The address lies in a range reserved for documentation, so no real host is named. The URL
    // says https, but no_tls turns encryption off, and that pair together with a key must be
    // refused.
    std::string remote = "https://203.0.113.5/v1";
    morvek_api_options_t o = options(remote);
    o.api_key = "sk-secret-value";
    o.no_tls = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_REQUEST);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-secret-value"), std::string::npos) << err;
  }
  {  // A stream needs a result record.
    Request r;
    morvek_api_options_t o = options(base);
    EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, nullptr),
              MORVEK_API_ERR_REQUEST);
  }
  EXPECT_TRUE(p.requests().empty());
}

TEST(Responses, HeadersWithoutRequestId) {
  Provider p(R"({"steps":[{"responses":[{"type":"response.completed","response":{}}]}]})");
  // The base ends in a slash, and the logged path must still be "/v1/responses" without a doubled
  // slash.
  std::string base = p.base() + "/";
  Request r;
  morvek_api_options_t o = options(base);
  o.api_key = "sk-local-key";
  o.client_header_name = "x-client";
  o.client_header_value = "morvek";
  // A header name is given but no request id to go with it. The header must then be left out
  // altogether, not sent with an empty value.
  o.request_id_header_name = "x-request";
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  auto log = p.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/responses");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-local-key");
  EXPECT_EQ(log[0].header("User-Agent"), "morvek/0.1");
  EXPECT_EQ(log[0].header("x-client"), "morvek");
  EXPECT_FALSE(log[0].has_header("x-request"));
}

// Four replies are read in one piece, in the order of the script: a full one, one cut short, a
// failed one and one that is not JSON. Each call below uses up the next step, so calls and steps
// must stay in the same order.
TEST(Responses, WholeReplies) {
  Provider p(R"({"steps":[
    {"framing":"length","json":{"id":"resp_w","status":"completed","output":[
      {"type":"reasoning","summary":[{"text":"one"},{"text":"two"}],"encrypted_content":"e1"},
      {"type":"message","content":[{"type":"output_text","text":"see "},{"type":"refusal","text":"x"}]},
      {"type":"image_generation_call","result":"aW1n"},
      {"type":"image_generation_call","result":""},
      {"type":"output_audio","audio":{"data":"YXVk"}},
      {"type":"function_call","call_id":"f1","name":"ls","arguments":""},
      {"type":"code_interpreter","results":[{"text":" out"}]}],
      "usage":{"input_tokens":4,"output_tokens":6}}},
    {"framing":"length","json":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},
      "output":[{"type":"function_call","call_id":"f2","name":"cat","arguments":"{\"a\":"}]}},
    {"framing":"length","json":{"status":"failed","error":{"code":"context_length_exceeded",
      "message":"This model's maximum context length is 4096 tokens"}}},
    {"framing":"length","raw":"not json"}]})");
  std::string base = p.base();
  Request r;
  // This stays set for the four calls, since they share one request.
  r.req.no_stream = 1;
  morvek_api_options_t o = options(base, "whole-reply-model");
  provfix::Seen seen;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_responses(&o, &r.req, arena.get(), provfix::on_content, provfix::on_reasoning, &seen, &res), 0);
  // The text is built in output order: "see ", two image marks, one audio mark, then " out" from
  // the interpreter. The refusal part is left out. The image without data still gets its mark,
  // though it adds no media record.
  EXPECT_STREQ(res.content, "see [image generated][image generated][audio generated] out");
  // Summary parts are joined by a newline here, whereas streamed reasoning pieces are joined with
  // nothing between them.
  EXPECT_STREQ(res.reasoning, "one\ntwo");
  EXPECT_STREQ(res.encrypted_reasoning, "e1");
  EXPECT_STREQ(res.response_id, "resp_w");
  ASSERT_EQ(res.media_count, 2u);  // the empty image result adds no record
  // Kind 0 is an image and kind 1 is audio; the data stays in base64 as received.
  EXPECT_EQ(res.media[0].kind, 0);
  EXPECT_STREQ(res.media[0].data, "aW1n");
  EXPECT_EQ(res.media[1].kind, 1);
  EXPECT_STREQ(res.media[1].data, "YXVk");
  ASSERT_EQ(res.tool_call_count, 1u);
  EXPECT_STREQ(res.tool_calls[0].arguments, "{}");
  EXPECT_STREQ(res.finish_reason, "tool_calls");
  EXPECT_EQ(res.completion_tokens, 6);
  // The callbacks get each text once and whole, content before reasoning, even though the
  // reasoning item comes first in the reply.
  std::vector<std::string> order = {"C:see [image generated][image generated][audio generated] out", "R:one\ntwo"};
  EXPECT_EQ(seen.order, order);

  ASSERT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.finish_reason, "length");  // even with a call
  ASSERT_EQ(res.tool_call_count, 1u);
  // The arguments stop at `{"a":`, so the call is kept but marked invalid; a caller must test the
  // flag before it parses them.
  EXPECT_EQ(res.tool_calls[0].invalid, 1);

  // A failed response is no success: its error object classifies it.
  morvek_model_caps_clear();
  EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_CONTEXT);
  EXPECT_STREQ(res.finish_reason, "error");
  // The number 4096 appears only in the text of the error message, so it was read from there and
  // stored under the model's name. The stored values outlive the call, hence the clearing before
  // and after.
  EXPECT_EQ(morvek_model_caps_get("whole-reply-model")->context_window, 4096);
  morvek_model_caps_clear();

  EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_PARSE);
  // Four calls made four requests, so neither the failed response nor the unreadable one was sent
  // again.
  EXPECT_EQ(p.requests().size(), 4u);
  // Without streaming the key is left out of the body, not sent as false.
  EXPECT_EQ(p.requests()[0].body.find("\"stream\""), std::string::npos);
}

TEST(Responses, ConnectFailureWaitsOnceThenReturnsItsCode) {
  std::string base = "http://127.0.0.1:" + std::to_string(provfix::dead_port()) + "/v1";
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  int64_t t0 = netfix::now_ms();
  // The code of the HTTP layer comes back unchanged, not turned into one of the MORVEK_API_ERR
  // codes.
  EXPECT_EQ(morvek_api_responses(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_HTTP_ERR_CONNECT);
  // A refused connection on loopback fails almost at once, so a run of 900 ms or more shows that
  // the call paused before it gave up.
  EXPECT_GE(netfix::now_ms() - t0, 900);
}

}  // namespace
