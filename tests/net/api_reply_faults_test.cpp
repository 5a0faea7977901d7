// Replies that answer 2xx without being a usable chat reply, against the
// scripted provider on both roads: bodies and events that do not parse, a
// tool call the reply cannot keep, calls without an id or a name, and error
// objects a provider sends inside a 200 stream. None of them is success, and
// none is reported as a server (5xx) error unless it says nothing better.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/api.h"
#include "net/provider_fixture.h"

namespace {

using provfix::quote;

const std::string kGood = R"({"sse":[{"choices":[{"delta":{"content":"second"}}]},)"
                          R"({"choices":[{"delta":{},"finish_reason":"stop"}]}]})";
const std::string kShown = R"({"choices":[{"delta":{"content":"partial"}}]})";

std::string script(std::initializer_list<std::string> steps) {
  std::string s = R"({"steps":[)";
  bool first = true;
  for (const std::string &x : steps) {
    s += (first ? "" : ",") + x;
    first = false;
  }
  return s + "]}";
}

// A streamed step of these events, without "[DONE]".
std::string events(std::initializer_list<std::string> evs) {
  std::string s = R"({"done":false,"sse":[)";
  bool first = true;
  for (const std::string &x : evs) {
    s += (first ? "" : ",") + x;
    first = false;
  }
  return s + "]}";
}

std::string error_event(const std::string &code, const std::string &message) {
  return R"({"error":{"message":)" + quote(message) + R"(,"type":"invalid_request_error","code":)" + quote(code) +
         "}}";
}

std::string call_delta(const std::string &members) {
  return R"({"choices":[{"delta":{"tool_calls":[)" + members + "]}}]}";
}
const std::string kToolsFinish = R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})";

struct Outcome {
  int rc = 0;
  std::string err;
  size_t posts = 0;
  morvek_api_result_t res{};
  provfix::Seen seen;
};

// One provider call against a provider running `text`, with the worker pool
// or on the caller's thread.
Outcome call_with(morvek_api_pool_t *pool, morvek_arena_t *arena, const std::string &text, bool no_stream) {
  provfix::Provider p(text);
  std::string base = p.base();
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.api_key = "sk-test-secret";
  o.model = "test-model";
  o.timeout_ms = 10000;
  o.api_pool = pool;
  provfix::Request r;
  r.req.no_stream = no_stream ? 1 : 0;
  Outcome out;
  testing::internal::CaptureStderr();
  out.rc = morvek_api_chat(&o, &r.req, arena, provfix::on_content, provfix::on_reasoning, &out.seen, &out.res);
  out.err = testing::internal::GetCapturedStderr();
  for (auto &l : p.requests())
    if (l.method == "POST") out.posts++;
  return out;
}

class ReplyFaults : public provfix::Roads {
 protected:
  Outcome call(const std::string &text, bool no_stream = false) {
    return call_with(pool_, arena_.get(), text, no_stream);
  }
  morvek_arena_ptr arena_{morvek_arena_new(0)};
};

// Once text has reached the user nothing is sent again: the fault is final at
// once, with its report.
TEST_P(ReplyFaults, AfterShownTextTheFaultIsFinalWithItsReport) {
  struct Case {
    const char *name;
    std::string bad_event;
    int rc;
    const char *headline;
    const char *shown;  // expected in the report
  };
  const Case cases[] = {
      {"event that is not JSON", quote("<b>not json</b> sk-test-secret"), MORVEK_API_ERR_PARSE,
       "[api] HTTP 200 reply could not be parsed.", "[redacted]"},
      {"tool-call index 128", call_delta(R"({"index":128,"id":"far","function":{"name":"f","arguments":"{}"}})"),
       MORVEK_API_ERR_PARSE, "[api] HTTP 200 reply could not be parsed.", "data: {\"choices\""},
      {"unclassified error event", error_event("overloaded", "Server is overloaded"), MORVEK_API_ERR_SERVER,
       "[api] HTTP 200 server error.", "Server is overloaded"},
      {"invalid key in an error event", error_event("invalid_api_key", "Incorrect API key provided"),
       MORVEK_API_ERR_AUTH, "[api] HTTP 200 authentication failed.", "Incorrect API key provided"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = call(script({events({kShown, c.bad_event, kToolsFinish})}));
    EXPECT_EQ(o.rc, c.rc) << o.err;
    EXPECT_EQ(o.posts, 1u);
    EXPECT_EQ(o.seen.content, "partial");
    EXPECT_NE(o.err.find(c.headline), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.shown), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[retry"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("sk-test-secret"), std::string::npos) << o.err;
  }
}

// An error object in a 200 stream decides as the body of a failed reply.
TEST_P(ReplyFaults, ErrorEventsAreClassifiedLikeFailedReplies) {
  struct Case {
    const char *name;
    std::string event;
    int rc;
    bool report;
  };
  const Case cases[] = {
      {"invalid key", error_event("invalid_api_key", "Incorrect API key provided"), MORVEK_API_ERR_AUTH, true},
      {"context overflow", error_event("context_length_exceeded", "maximum context length is 8192 tokens"),
       MORVEK_API_ERR_CONTEXT, false},
      {"quota", error_event("insufficient_quota", "You exceeded your current quota"), MORVEK_API_ERR_QUOTA, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Neither retried nor taken for an empty reply (the good step would follow).
    Outcome o = call(script({events({c.event}), kGood}));
    EXPECT_EQ(o.rc, c.rc) << o.err;
    EXPECT_EQ(o.posts, 1u);
    EXPECT_EQ(o.seen.content, "");
    EXPECT_EQ(o.err.find("[retry"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("5xx"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("[api] HTTP 200") != std::string::npos, c.report) << o.err;
  }
}

// Without an id a call gets one that strict providers accept back; without
// a name it is dropped, with one notice per reply; the empty records of an
// index gap go without a word.
TEST_P(ReplyFaults, CallsWithoutIdOrName) {
  const std::string stream = events({
      call_delta(R"({"index":0,"type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}})"),
      call_delta(R"({"index":1,"id":"nameless1","function":{"arguments":"{}"}})"),
      call_delta(R"({"index":2,"id":"nameless2"})"),
      call_delta(R"({"index":4,"id":"c4","function":{"name":"glob","arguments":"{}"}})"),
      kToolsFinish,
  });
  const std::string whole =
      R"({"framing":"length","json":{"choices":[{"message":{"content":null,"tool_calls":[)"
      R"({"type":"function","function":{"name":"read_file","arguments":"{}"}},)"
      R"({"id":"nameless","function":{"arguments":"{}"}},)"
      R"({"id":"c4","function":{"name":"glob","arguments":"{}"}}]},"finish_reason":"tool_calls"}]}})";
  for (bool no_stream : {false, true}) {
    SCOPED_TRACE(no_stream ? "whole" : "streamed");
    Outcome o = call(script({no_stream ? whole : stream}), no_stream);
    ASSERT_EQ(o.rc, 0) << o.err;
    ASSERT_EQ(o.res.tool_call_count, 2u);
    EXPECT_STREQ(o.res.tool_calls[0].name, "read_file");
    std::string id = o.res.tool_calls[0].id ? o.res.tool_calls[0].id : "";
    ASSERT_EQ(id.size(), 29u) << id;
    EXPECT_EQ(id.compare(0, 5, "call_"), 0) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos) << id;
    EXPECT_STREQ(o.res.tool_calls[1].id, "c4");
    EXPECT_STREQ(o.res.tool_calls[1].name, "glob");
    const std::string notice = "morvek: the model sent a tool call without a name; ignored\n";
    size_t at = o.err.find(notice);
    EXPECT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(notice, at + 1), std::string::npos) << o.err;
  }
  // Records left empty by an index gap are dropped silently.
  Outcome gap = call(script({events({call_delta(R"({"index":2,"id":"c2","function":{"name":"f","arguments":"{}"}})"),
                                     kToolsFinish})}));
  ASSERT_EQ(gap.rc, 0) << gap.err;
  ASSERT_EQ(gap.res.tool_call_count, 1u);
  EXPECT_STREQ(gap.res.tool_calls[0].id, "c2");
  EXPECT_EQ(gap.err, "");
}

// Before anything was shown a reply that is no reply is asked for again (an
// attempt that cannot be used), and the next good one is the result. Each
// case waits one backoff of about three seconds, so they run on one road.
TEST(ReplyFaultsRetry, UnusableRepliesAreRetriedNeverTakenAsSuccess) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  struct Case {
    const char *name;
    std::string bad;
    bool no_stream;
  };
  const Case cases[] = {
      {"streamed body that is not an event stream", R"({"raw":"<html><body>Bad gateway</body></html>\n"})", false},
      {"tool-call index 128", events({call_delta(R"({"index":200,"id":"x","function":{"name":"f"}})"), kToolsFinish}),
       false},
      {"only a call without a name", events({call_delta(R"({"index":0,"id":"x","function":{"arguments":"{}"}})"),
                                             kToolsFinish}),
       false},
      {"unclassified error event", events({error_event("overloaded", "try later")}), false},
      {"whole reply that is not JSON", R"({"framing":"length","raw":"this is not json"})", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string good = c.no_stream ? R"({"framing":"length","json":{"choices":[{"message":{"content":"second"},)"
                                     R"("finish_reason":"stop"}]}})"
                                   : kGood;
    Outcome o = call_with(nullptr, arena.get(), script({c.bad, good}), c.no_stream);
    EXPECT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.posts, 2u);
    ASSERT_NE(o.res.content, nullptr);
    EXPECT_STREQ(o.res.content, "second");
    EXPECT_NE(o.err.find("[retry 1/3 after "), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("(HTTP 200)"), std::string::npos) << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ReplyFaults, testing::Bool(), provfix::road_name);

}  // namespace
