// Provider errors: classification, retry decisions, backoff, reports, hints.
#include <gtest/gtest.h>

#include <string>

#include "net/api.h"
#include "net/model_caps.h"

namespace {

// Feeds fixed inputs to the error helpers and compares their codes, delays and printed text, with
// no provider involved. Two struct types serve as table rows: one for turning a status and body
// into a code, one for the retry decision built on such failures. The decision also has side
// effects that the tests follow, namely a line on stderr, a budget counted down through a pointer,
// and a context window stored under the model name. Tests that touch shared state, such as the
// capability table or the interrupt flag, put it back before they end.
struct ClassCase {
  int status;
  const char *body;
  int code;
};

TEST(ApiErrors, Classify) {
  // The first rows are decided by status alone, the later ones by the body. A 400 without a body
  // is REJECTED, but with the code context_length_exceeded it is CONTEXT. An unknown code such as
  // "other" falls through to the message text, where "prompt is too long" again gives CONTEXT. The
  // vision text counts at 400 and is ignored at 500, where the result stays SERVER.
  const ClassCase cases[] = {
      {413, nullptr, MORVEK_API_ERR_CONTEXT},
      {400, nullptr, MORVEK_API_ERR_REJECTED},
      {401, nullptr, MORVEK_API_ERR_AUTH},
      {403, "", MORVEK_API_ERR_AUTH},
      {404, "nothing", MORVEK_API_ERR_MODEL},
      {429, "slow down", MORVEK_API_ERR_RATE_LIMIT},
      {418, "teapot", MORVEK_API_ERR_REQUEST},
      {503, "busy", MORVEK_API_ERR_SERVER},
      {400, R"({"error":{"code":"context_length_exceeded","message":"x"}})", MORVEK_API_ERR_CONTEXT},
      {400, R"({"error":{"code":"invalid_api_key"}})", MORVEK_API_ERR_AUTH},
      {401, R"({"error":{"code":"token_expired"}})", MORVEK_API_ERR_TOKEN_EXPIRED},
      {429, R"({"error":{"code":"insufficient_quota"}})", MORVEK_API_ERR_QUOTA},
      {400, R"({"error":{"code":"other","message":"prompt is too long"}})", MORVEK_API_ERR_CONTEXT},
      {400, "no such model: x", MORVEK_API_ERR_MODEL},
      {400, "this model does not support vision", MORVEK_API_ERR_MODALITY},
      {500, "this model does not support vision", MORVEK_API_ERR_SERVER},
      {500, "Unterminated string ... Model Group", MORVEK_API_ERR_SERVER},
  };
  for (const ClassCase &c : cases)
    EXPECT_EQ(morvek_api_classify_error(c.status, c.body), c.code) << c.status << " " << (c.body ? c.body : "NULL");
}

TEST(ApiErrors, ParseErrorAndParam) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_error_t e;
  EXPECT_EQ(morvek_api_parse_error(R"({"error":{"code":"c","type":"t","param":"tools","message":"m"}})", arena.get(), &e), 0);
  EXPECT_STREQ(e.code, "c");
  EXPECT_STREQ(e.param, "tools");
  // Valid JSON without an error object is a parse failure, while a null body is a bad argument
  // with its own code.
  EXPECT_EQ(morvek_api_parse_error("{}", arena.get(), &e), MORVEK_API_ERR_PARSE);
  EXPECT_EQ(morvek_api_parse_error(nullptr, arena.get(), &e), -22);
  char buf[8];
  // The value is cut to fit: seven characters of "stream_options" plus the terminator fill the
  // eight bytes. The key may also be spelled "parameter", with blanks around the colon.
  EXPECT_STREQ(morvek_api_error_param(R"({"parameter" : "stream_options"})", buf, sizeof buf), "stream_");
  EXPECT_EQ(morvek_api_error_param("{}", buf, sizeof buf), nullptr);
  // A lone line feed is enough to count, and a null string counts as having none.
  EXPECT_EQ(morvek_api_has_crlf("a\nb"), 1);
  EXPECT_EQ(morvek_api_has_crlf("ab"), 0);
  EXPECT_EQ(morvek_api_has_crlf(nullptr), 0);
}

TEST(ApiErrors, Backoff) {
  EXPECT_EQ(morvek_api_backoff_ms(0, 3000, 32000, 0, 0, 0), 3000);
  // Doubles per attempt: 3000 * 2^3 = 24000. One attempt later 48000 is over the limit, so 32000
  // comes back.
  EXPECT_EQ(morvek_api_backoff_ms(3, 3000, 32000, 0, 0, 0), 24000);
  EXPECT_EQ(morvek_api_backoff_ms(4, 3000, 32000, 0, 0, 0), 32000);
  // Doubling 3000 forty times does not fit in an int, so the limit has to hold without the product
  // being computed in one.
  EXPECT_EQ(morvek_api_backoff_ms(40, 3000, 32000, 0, 0, 0), 32000);
  // With the fifth argument set, growth is linear and the sixth is the step: 3000 + 2 * 1000 =
  // 5000.
  EXPECT_EQ(morvek_api_backoff_ms(2, 3000, 8000, 0, 1, 1000), 5000);
  // The random spread is a tenth either way around 3000 + 1000 = 4000, hence 3600 to 4400. Many
  // rounds are run because a single draw could land inside by luck.
  for (int i = 0; i < 200; i++) {
    int v = morvek_api_backoff_ms(1, 3000, 8000, 1, 1, 1000);
    EXPECT_GE(v, 3600);
    EXPECT_LE(v, 4400);
  }
  // A tenth of 5 is less than one millisecond, so the delay stays exactly 5 with the spread turned
  // on.
  EXPECT_EQ(morvek_api_backoff_ms(0, 5, 8000, 1, 1, 0), 5);
}

// One call of morvek_api_retry_decide and what it should answer. The attempt counts from 0, and
// retry_after is in seconds while delay is in milliseconds. The code and report columns are
// compared only in rows that expect FAIL, so their zeros in other rows say nothing.
struct Decision {
  int rc, status, retry_after, attempt, interrupted, budget;
  const char *body;
  int action, code, report;
  int delay;  // -1: not checked
};

TEST(ApiErrors, RetryDecisions) {
  // A Retry-After of 120 is held to 60000 ms, while 1 gives 1000 ms. A 429 is still retried at
  // attempt 2 and given up at attempt 5; a 503 is retried at attempt 2 and given up at 3. An
  // interrupt turns even a 200 into a failure. An early close follows the 503 limits but ends with
  // report 0.
  const Decision cases[] = {
      {0, 200, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_DONE, 0, 0, -1},
      {0, 200, 0, 0, 1, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_INTERRUPTED, 0, -1},
      {MORVEK_HTTP_ERR_STATUS, 429, 120, 0, 0, 1, "", MORVEK_API_RETRY_AGAIN, 0, 0, 60000},
      {MORVEK_HTTP_ERR_STATUS, 429, 1, 2, 0, 1, "", MORVEK_API_RETRY_AGAIN, 0, 0, 1000},
      {MORVEK_HTTP_ERR_STATUS, 429, 0, 5, 0, 1, "", MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_RATE_LIMIT, 0, -1},
      {MORVEK_HTTP_ERR_STATUS, 401, 0, 0, 0, 1, "", MORVEK_API_RETRY_AGAIN, 0, 0, 500},
      {MORVEK_HTTP_ERR_STATUS, 401, 0, 1, 0, 0, "", MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_AUTH, 1, -1},
      {MORVEK_HTTP_ERR_STATUS, 503, 0, 2, 0, 1, "", MORVEK_API_RETRY_AGAIN, 0, 0, -1},
      {MORVEK_HTTP_ERR_STATUS, 503, 0, 3, 0, 1, "", MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_SERVER, 1, -1},
      {MORVEK_HTTP_ERR_STATUS, 400, 0, 0, 0, 1, "bad", MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_REJECTED, 1, -1},
      {MORVEK_HTTP_ERR_STATUS, 418, 0, 0, 0, 1, "x", MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_REQUEST, 0, -1},
      {MORVEK_HTTP_ERR_CANCELLED, 0, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_INTERRUPTED, 0, -1},
      {MORVEK_HTTP_ERR_TIMEOUT, 0, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_TIMEOUT, 0, -1},
      {MORVEK_HTTP_ERR_SEND_TIMEOUT, 0, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_TIMEOUT, 0, -1},
      {MORVEK_HTTP_ERR_CONNECT, 0, 0, 1, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_HTTP_ERR_CONNECT, 0, -1},
      {MORVEK_API_ERR_STOPPED, 200, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_STOPPED, 0, -1},
      {MORVEK_HTTP_ERR_EARLY_CLOSE, 200, 0, 0, 0, 1, nullptr, MORVEK_API_RETRY_AGAIN, 0, 0, -1},
      {MORVEK_HTTP_ERR_EARLY_CLOSE, 200, 0, 3, 0, 1, nullptr, MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_SERVER, 0, -1},
  };
  for (const Decision &c : cases) {
    // The decision writes through this pointer, so each row starts from its own copy.
    int32_t budget = c.budget;
    morvek_api_retry_t d;
    // A retry prints a line. The capture has to be fetched before the next one starts, since
    // googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    morvek_api_retry_decide(c.rc, c.status, c.retry_after, c.body, "m", c.attempt, c.interrupted, &budget, &d);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.action, c.action) << c.rc << "/" << c.status << " attempt " << c.attempt;
    if (c.action == MORVEK_API_RETRY_FAIL) {
      EXPECT_EQ(d.code, c.code) << c.rc << "/" << c.status;
      EXPECT_EQ(d.report, c.report) << c.rc << "/" << c.status;
    }
    if (c.action == MORVEK_API_RETRY_AGAIN) {
      EXPECT_NE(err.find("[retry "), std::string::npos) << err;
    }
    if (c.delay >= 0) {
      EXPECT_EQ(d.delay_ms, c.delay);
    }
  }
  int32_t budget = 1;
  morvek_api_retry_t d;
  testing::internal::CaptureStderr();
  // The retry of a 401 is paid for from the budget, which drops from 1 to 0.
  morvek_api_retry_decide(MORVEK_HTTP_ERR_STATUS, 401, 0, "", "m", 0, 0, &budget, &d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[retry 1/1 after 0.5s (HTTP 401)]\n");
  EXPECT_EQ(budget, 0);
  testing::internal::CaptureStderr();
  // The budget is now 0 and the 429 is retried all the same: it has its own count of five.
  morvek_api_retry_decide(MORVEK_HTTP_ERR_STATUS, 429, 1, "", "m", 0, 0, &budget, &d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[retry 1/5 after 1.0s (HTTP 429)]\n");
}

// The decision reads 16000 out of the message and stores it as the window of "learn-me". Clearing
// first shows that the number comes from this call; clearing last keeps it away from later tests.
TEST(ApiErrors, ContextErrorTeachesWindow) {
  morvek_model_caps_clear();
  int32_t budget = 1;
  morvek_api_retry_t d;
  morvek_api_retry_decide(MORVEK_HTTP_ERR_STATUS, 400, 0,
                          R"({"error":{"code":"context_length_exceeded","message":"maximum context length is 16000 tokens"}})",
                          "learn-me", 0, 0, &budget, &d);
  EXPECT_EQ(d.code, MORVEK_API_ERR_CONTEXT);
  EXPECT_EQ(d.report, 0);
  EXPECT_EQ(morvek_model_caps_get("learn-me")->context_window, 16000);
  morvek_model_caps_clear();
}

TEST(ApiErrors, SleepStopsAtInterrupt) {
  volatile int flag = 1;
  // The flag is a local variable, so the earlier pointer must be installed again before this
  // function returns.
  volatile int *old = morvek_intr_current();
  morvek_intr_install(&flag);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  morvek_api_sleep_ms(5000);
  clock_gettime(CLOCK_MONOTONIC, &b);
  morvek_intr_install(old);
  // Comparing whole seconds is exact enough: a full sleep of 5000 ms would give a difference of at
  // least 5.
  EXPECT_LT(b.tv_sec - a.tv_sec, 2);
}

TEST(ApiErrors, ReportTexts) {
  testing::internal::CaptureStderr();
  morvek_api_report_http_error(MORVEK_API_ERR_AUTH, 401, "", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[api] HTTP 401 authentication failed.\n  hint: Check api_key in ~/.config/morvek/config or run 'morvek "
            "setup' to reconfigure.\n  server response: (none — server returned an empty body)\n");

  // The last argument of the report is the request that failed. Its tool calls are listed by index
  // so that a rejected one can be found.
  const char *req =
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"a1","type":"function","function":{"name":"ls","arguments":"{}"}},{"id":"a2","type":"function","function":{"name":"cat","arguments":"{\"p\":1}"}}]}]})";
  testing::internal::CaptureStderr();
  morvek_api_report_http_error(MORVEK_API_ERR_REJECTED, 400, R"({"error":{"type":"invalid","param":"tools"}})", req);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[api] HTTP 400 request rejected by server.\n"), std::string::npos);
  EXPECT_NE(err.find("  error detail: type=invalid param=tools\n"), std::string::npos) << err;
  EXPECT_NE(err.find("    [0] id=a1 name=ls args={}\n"), std::string::npos) << err;
  // The backslashes are expected in the output: arguments are printed as they stand in the request
  // JSON, still escaped.
  EXPECT_NE(err.find("    [1] id=a2 name=cat args={\\\"p\\\":1}\n"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  // The report shows the first 256 bytes of a body, so 300 bytes leave 44 to be mentioned as cut
  // off.
  std::string big(300, 'z');
  morvek_api_report_http_error(MORVEK_API_ERR_MODEL, 404, big.c_str(), R"({"model":"nope-1","messages":[]})");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("... (truncated, 44 bytes more)"), std::string::npos) << err;
  EXPECT_NE(err.find("  requested model: nope-1\n"), std::string::npos) << err;
}

// The hint depends on the probe name as well as the code: REJECTED gives the streaming hint for
// "stream probe" and a general one for "chat", unless the body names a parameter.
TEST(ApiErrors, Hints) {
  struct {
    const char *probe;
    int code;
    const char *body;
    const char *want;
  } cases[] = {
      {"chat", MORVEK_API_ERR_REJECTED, R"({"error":{"param":"tool_choice"}})", "provider rejected tool_choice"},
      {"stream probe", MORVEK_API_ERR_REJECTED, "{}", "streaming rejected"},
      {"chat", MORVEK_API_ERR_REJECTED, nullptr, "check model name, parameter types"},
      {"chat", MORVEK_API_ERR_TOKEN_EXPIRED, nullptr, "check API key"},
      {"chat", MORVEK_HTTP_ERR_CONNECT, nullptr, "check api_base URL"},
      {"chat", MORVEK_HTTP_ERR_TLS_REFUSED, nullptr, "TLS cert error"},
      {"chat", 0, nullptr, ""},
  };
  for (auto &c : cases) {
    // Hints go to stdout, unlike the error report, which goes to stderr.
    testing::internal::CaptureStdout();
    morvek_api_print_http_hints(c.probe, c.code, c.body);
    std::string out = testing::internal::GetCapturedStdout();
    // An empty expectation needs its own comparison, because searching for an empty string
    // succeeds in whatever was printed.
    if (*c.want)
      EXPECT_NE(out.find(c.want), std::string::npos) << out;
    else
      EXPECT_EQ(out, "");
  }
}

}  // namespace
