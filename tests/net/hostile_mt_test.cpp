// The provider call on both roads (caller thread and API worker pool)
// against hostile peers: the key over plain TCP, error reports that would
// drive the terminal or echo the key, streams that stop without an end,
// trickle past the deadline or grow without bound, interim heads, and
// malformed usage and tool-call indexes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "net/api.h"
#include "net/api_pool.h"
#include "net/net_fixture.h"
#include "net/pool.h"
#include "net/provider_fixture.h"
#include "runtime/core/signals.h"

namespace {

using provfix::Provider;
using provfix::Request;
using provfix::Seen;

using Hostile = provfix::Roads;

const char *kKey = "sk-TOPSECRET-0123456789abcdef";

TEST_P(Hostile, KeyNeverTravelsInClearToAPublicPeer) {
  netfix::Hostile srv;
  morvek_arena_ptr arena(morvek_arena_new(0));
  Request r;
  morvek_api_result_t res;
  {  // A public literal: refused before anything is opened, on either base scheme.
    for (std::string base : {"http://203.0.113.5:8080/v1", "https://203.0.113.5/v1"}) {
      morvek_api_options_t o = options(base);
      o.api_key = kKey;
      o.no_tls = 1;
      testing::internal::CaptureStderr();
      EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_REQUEST);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("203.0.113.5"), std::string::npos) << err;
      EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
      EXPECT_NE(err.find("https:// api_base"), std::string::npos) << err;
      EXPECT_EQ(err.find(kKey), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  {  // A name whose connected peer is loopback passes, and the key is sent.
    testkit::TempDir dir;
    netfix::Resolv resolv(dir, "127.0.0.1 provider.test\n", "options attempts:1\n");
    std::string base = "http://provider.test:" + std::to_string(srv.port()) + "/ok";
    morvek_api_options_t o = options(base);
    o.api_key = kKey;
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
    EXPECT_STREQ(res.content, "ok");
    std::vector<std::string> log = srv.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(std::string("Bearer ") + kKey), std::string::npos);
  }
  {  // Without a key plain HTTP is not refused anywhere.
    std::string base = "http://127.0.0.1:" + std::to_string(srv.port()) + "/ok";
    morvek_api_options_t o = options(base);
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  }
}

TEST_P(Hostile, ErrorReportsShowNoControlsAndNoKey) {
  netfix::Hostile srv;
  for (const char *kind : {"json", "raw"}) {
    SCOPED_TRACE(kind);
    std::string base = srv.base(std::string("error/400/") + kind);
    morvek_api_options_t o = options(base);
    o.api_key = kKey;
    Request r;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_REJECTED);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[api] HTTP 400 request rejected by server."), std::string::npos) << err;
    EXPECT_EQ(netfix::terminal_controls(err), "") << err;
    EXPECT_EQ(err.find("TOPSECRET"), std::string::npos) << err;
    EXPECT_NE(err.find("[redacted]"), std::string::npos) << err;
    if (std::string(kind) == "json") {
      // JSON escapes decode to real controls; the detail line shows them escaped.
      EXPECT_NE(err.find("error detail: type=\\x1b[31mred code=c\\u009bx param=p\\x1b]52;c;ZXZpbA==\\x07"),
                std::string::npos)
          << err;
    } else {
      EXPECT_NE(err.find("\\x1b]0;title\\x07\\x1b[2J\\x1b]52;"), std::string::npos) << err;
    }
  }
}

TEST_P(Hostile, StreamCutShortIsATransportFailure) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  Request r;
  {  // Text shown, then the connection ends without [DONE] or a finish reason.
    Provider p(R"({"steps":[{"framing":"close","done":false,"sse":[{"choices":[{"delta":{"content":"half"}}]}]}]})");
    std::string base = p.base();
    morvek_api_options_t o = options(base);
    Seen seen;
    morvek_api_result_t res;
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res),
              MORVEK_API_ERR_SERVER);
    EXPECT_STREQ(res.content, "half");  // what was shown is kept
    EXPECT_EQ(seen.content, "half");
    EXPECT_EQ(p.requests().size(), 1u);  // never streamed a second time
  }
  {  // A finish reason without [DONE] is a complete reply, with or without a result.
    Provider p(R"({"steps":[{"framing":"close","done":false,"sse":[{"choices":[{"delta":{"content":"x"}}]},)"
               R"({"choices":[{"delta":{},"finish_reason":"stop"}]}]}]})");
    std::string base = p.base();
    morvek_api_options_t o = options(base);
    morvek_api_result_t res;
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
    EXPECT_STREQ(res.content, "x");
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, nullptr), 0);
  }
  {  // Cut before anything was shown: retried, and the retry's reply is the result.
    Provider p(R"({"steps":[{"framing":"close","done":false,"sse":[{"choices":[{"delta":{"content":"lost"}}]}]},)"
               R"({"sse":[{"choices":[{"delta":{"content":"whole"}}]}]}]})");
    std::string base = p.base();
    morvek_api_options_t o = options(base);
    morvek_api_result_t res;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(res.content, "whole");
    EXPECT_EQ(p.requests().size(), 2u);
    EXPECT_NE(err.find("[retry 1/3"), std::string::npos) << err;
  }
}

TEST_P(Hostile, TricklingProviderEndsWithinTheTimeOut) {
  netfix::Hostile srv;
  for (const char *framing : {"chunked", "length", "close"}) {
    SCOPED_TRACE(framing);
    std::string base = srv.base(std::string("trickle/") + framing);
    morvek_api_options_t o = options(base, 1500);
    Request r;
    Seen seen;
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_result_t res;
    int64_t t0 = netfix::now_ms();
    int rc = morvek_api_chat(&o, &r.req, arena.get(), provfix::on_content, nullptr, &seen, &res);
    EXPECT_LT(netfix::now_ms() - t0, 1500 + 1000);
    EXPECT_EQ(rc, MORVEK_HTTP_ERR_TIMEOUT);  // text was shown: the code as it came
    EXPECT_EQ(seen.content, "first");
  }
}

// The connection pool serves the caller-thread road only (worker jobs open a
// connection of their own).
TEST(HostilePool, TricklingProviderOnAReusedPooledConnection) {
  netfix::Hostile srv;
  morvek_http_pool_config_t cfg = {2, 60, 0, 0, 600000};
  morvek_http_pool_t *pool = morvek_http_pool_new(&cfg);
  ASSERT_NE(pool, nullptr);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  std::string ok = "http://127.0.0.1:" + std::to_string(srv.port()) + "/ok";
  auto options = [&](const std::string &base, int timeout_ms) {
    morvek_api_options_t o{};
    o.api_base = base.c_str();
    o.api_key = "";
    o.model = "test-model";
    o.timeout_ms = timeout_ms;
    o.http_pool = pool;
    return o;
  };
  morvek_api_options_t o = options(ok, 60000);
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  std::string slow = "http://127.0.0.1:" + std::to_string(srv.port()) + "/trickle/length";
  o = options(slow, 1500);
  int64_t t0 = netfix::now_ms();
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_TIMEOUT);
  EXPECT_LT(netfix::now_ms() - t0, 1500 + 1000);
  std::vector<std::string> log = srv.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, log[0].find(' ')), log[1].substr(0, log[1].find(' ')));  // one connection
  morvek_http_pool_free(pool);
}

TEST_P(Hostile, InterimHeadsBeforeTheStream) {
  netfix::Hostile srv;
  std::string base = srv.base("interim/3");
  morvek_api_options_t o = options(base, 3000);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.content, "ok");
  EXPECT_STREQ(res.finish_reason, "stop");
}

TEST_P(Hostile, UsageAndToolIndexesOfTheWrongType) {
  std::string events =
      R"([{"choices":[{"delta":{"tool_calls":[{"index":"1","id":"bad","function":{"name":"merged","arguments":"zz"}}]}}]},)"
      R"({"choices":[{"delta":{"tool_calls":[{"id":"c0","function":{"name":"read","arguments":"{}"}}]}}]},)"
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}],)"
      R"("usage":{"prompt_tokens":-12,"completion_tokens":true,"prompt_tokens_details":{"cached_tokens":4}}}])";
  Provider p(R"({"steps":[{"sse":)" + events + "}]}");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  ASSERT_EQ(res.tool_call_count, 1u);
  EXPECT_STREQ(res.tool_calls[0].id, "c0");
  EXPECT_STREQ(res.tool_calls[0].name, "read");
  EXPECT_EQ(res.tool_calls[0].invalid, 0);
  EXPECT_EQ(res.prompt_tokens, 0);
  EXPECT_EQ(res.completion_tokens, 0);
  EXPECT_EQ(res.cached_tokens, 4);
  if (!GetParam()) {  // the whole-reply parse (caller thread only) follows the same usage rule
    Provider w(R"({"steps":[{"framing":"length","json":{"choices":[{"message":{"content":"w"}}],)"
               R"("usage":{"prompt_tokens":-3,"completion_tokens":9}}}]})");
    std::string wbase = w.base();
    morvek_api_options_t wo = options(wbase);
    Request wr;
    wr.req.no_stream = 1;
    morvek_api_result_t wres;
    ASSERT_EQ(morvek_api_chat(&wo, &wr.req, arena.get(), nullptr, nullptr, nullptr, &wres), 0);
    EXPECT_STREQ(wres.content, "w");
    EXPECT_EQ(wres.prompt_tokens, 0);
    EXPECT_EQ(wres.completion_tokens, 9);
  }
}

// Resident-set figures of this process from /proc/self/status, in KiB.
long status_kib(const char *field) {
  std::string text = testkit::read_file("/proc/self/status");
  size_t at = text.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(field) + 1);
}

// Resets the peak resident size to the current one; false when the kernel
// does not allow it.
bool reset_peak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

TEST_P(Hostile, EndlessStreamStopsAtTheReplyCap) {
  netfix::Hostile srv;
  std::string base = srv.base("big/100");
  morvek_api_options_t o = options(base, 60000);
  Request r;
  morvek_api_result_t res;
  bool measured = reset_peak();
  long before = status_kib("VmRSS");
  int rc;
  std::string err;
  {
    morvek_arena_ptr arena(morvek_arena_new(0));
    testing::internal::CaptureStderr();
    rc = morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res);
    err = testing::internal::GetCapturedStderr();
  }
  long grew_mib = (status_kib("VmHWM") - before) / 1024;
  EXPECT_EQ(rc, MORVEK_API_ERR_STOPPED);
  EXPECT_NE(err.find("64 MiB reply cap"), std::string::npos) << err;
  EXPECT_EQ(err.find("internal parser limits"), std::string::npos) << err;
  EXPECT_EQ(err.find("[retry"), std::string::npos) << err;
  EXPECT_EQ(srv.requests().size(), 1u);  // final: never asked again
  if (!measured) return;                 // no peak reset on this kernel
  RecordProperty("peak_growth_mib", (int)grew_mib);
#if defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory and quarantine inflate the resident size.
  EXPECT_LT(grew_mib, 1024) << "MiB";
#elif defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grew_mib, 512) << "MiB";
#else
  EXPECT_LT(grew_mib, 256) << "MiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(ApiCall, Hostile, testing::Values(false, true), provfix::road_name);

}  // namespace
