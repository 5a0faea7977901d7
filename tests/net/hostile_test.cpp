// The HTTP client and the stream parser against a hostile peer on loopback:
// reply heads of every refused shape, interim heads, streams that trickle
// past the deadline, the server name of TLS, server text in traces, and the
// rule for the key over plain TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/api.h"
#include "net/api_internal.h"
#include "net/http.h"
#include "net/net_fixture.h"
#include "net/pool.h"
#include "net/safe_text_internal.h"
#include "net/sse.h"
#include "runtime/json/json.h"

namespace {

using netfix::Conn;
using netfix::get;
using netfix::Reply;
using netfix::sink_append;

TEST(Hostile, ReplyHeadShapes) {
  netfix::Hostile srv;
  struct Row {
    const char *name;
    int rc;
    bool reusable;  // after the reply
  };
  static const Row s_rows[] = {
      {"ok", 0, true},
      {"dup-length-same", 0, true},
      {"dup-length-differ", -22, false},
      {"status-huge", -22, false},
      {"status-negative", -22, false},
      {"status-two-digits", -22, false},
      {"status-four-digits", -22, false},
      {"status-600", -22, false},
      {"status-099", -22, false},
      {"status-no-reason", 0, false},  // the fixture closes after it
      {"status-bare-lf", -22, false},
      {"bare-lf", -22, false},
      {"bare-cr", -22, false},
      {"fold", -22, false},
      {"fold-tab", -22, false},
      {"interim-9", -22, false},
  };
  for (const Row &row : s_rows) {
    SCOPED_TRACE(row.name);
    Conn c(srv.port());
    ASSERT_EQ(c.rc, 0);
    Reply r = get(c.c, std::string("/head/") + row.name);
    EXPECT_EQ(r.rc, row.rc);
    if (row.rc == 0) {
      EXPECT_EQ(r.r.status, 200);
      EXPECT_EQ(r.body(), "ok");
      // No header value ever holds a line break.
      for (int i = 0; i < r.r.header_count; i++) EXPECT_EQ(strpbrk(r.r.header_values[i], "\r\n"), nullptr);
    }
    if (row.reusable) {
      EXPECT_EQ(morvek_http_conn_reusable(c.c), 1);
      EXPECT_EQ(get(c.c, "/ok").body(), "ok");
    } else if (row.rc != 0) {
      EXPECT_EQ(morvek_http_conn_reusable(c.c), 0);
    }
  }
}

TEST(Hostile, InterimHeadsAreSkipped) {
  netfix::Hostile srv;
  Conn c(srv.port(), 3000);
  ASSERT_EQ(c.rc, 0);
  for (int n : {1, 8}) {
    // Answered at once, not after the time-out, and the connection stays usable.
    Reply r = get(c.c, "/interim/" + std::to_string(n));
    EXPECT_EQ(r.rc, 0) << n;
    EXPECT_EQ(r.r.status, 200);
    EXPECT_EQ(r.body(), "ok");
  }
  int status = 0, retry = 0;
  char err[64];
  std::string got;
  EXPECT_EQ(morvek_http_post_stream(c.c, "/interim/2", "application/json", "{}", 2, nullptr, nullptr, nullptr, &status,
                                    err, sizeof err, &retry, sink_append, &got),
            0);
  EXPECT_EQ(status, 200);
  EXPECT_NE(got.find("\"ok\""), std::string::npos) << got;
}

TEST(Hostile, TricklingStreamsStopAtTheDeadline) {
  netfix::Hostile srv;
  for (const char *framing : {"chunked", "length", "close"}) {
    SCOPED_TRACE(framing);
    Conn c(srv.port(), 1200);
    ASSERT_EQ(c.rc, 0);
    std::string got;
    int status = 0;
    int64_t t0 = netfix::now_ms();
    int rc = morvek_http_get_stream(c.c, (std::string("/trickle/") + framing).c_str(), nullptr, &status, nullptr,
                                    sink_append, &got);
    int64_t took = netfix::now_ms() - t0;
    EXPECT_EQ(rc, MORVEK_HTTP_ERR_TIMEOUT);
    EXPECT_EQ(morvek_http_error_info(c.c)->kind, MORVEK_HTTP_TMO_DEADLINE);
    EXPECT_LT(took, 1200 + 1000);
    EXPECT_NE(got.find("first"), std::string::npos);
    EXPECT_NE(got.find("keep-alive"), std::string::npos);
  }
}

TEST(Hostile, PooledConnectionTakesTheNewCallersDeadline) {
  netfix::Hostile srv;
  morvek_http_pool_config_t cfg = {2, 60, 0, 0, 600000};
  morvek_http_pool_t *pool = morvek_http_pool_new(&cfg);
  ASSERT_NE(pool, nullptr);
  morvek_http_conn_t *c = morvek_http_pool_acquire(pool, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 60000, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(get(c, "/ok").body(), "ok");
  morvek_http_pool_release(pool, c);
  morvek_http_conn_t *again = morvek_http_pool_acquire(pool, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 1000, nullptr);
  ASSERT_EQ(again, c);  // the same connection, reused
  std::string got;
  int64_t t0 = netfix::now_ms();
  EXPECT_EQ(morvek_http_get_stream(again, "/trickle/length", nullptr, nullptr, nullptr, sink_append, &got),
            MORVEK_HTTP_ERR_TIMEOUT);
  EXPECT_LT(netfix::now_ms() - t0, 1000 + 1000);
  morvek_http_pool_release(pool, again);
  morvek_http_pool_free(pool);
  std::vector<std::string> log = srv.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(0, 2), log[1].substr(0, 2));
}

TEST(Hostile, NoServerNameForAddressLiterals) {
  const std::string &ca = netfix::test_ca_dir();
  netfix::Hostile srv({"--tls", ca + "/server.pem", ca + "/server.key"});
  netfix::Env bundle("MORVEK_CA_BUNDLE", (ca + "/ca.pem").c_str());
  testkit::TempDir dir;
  netfix::Resolv resolv(dir, "127.0.0.1 localhost\n", "options attempts:1\n");
  struct Row {
    const char *host;
    const char *sni;
  };
  for (const Row &row : {Row{"127.0.0.1", "-none-"}, Row{"localhost", "localhost"}}) {
    SCOPED_TRACE(row.host);
    morvek_http_conn_t *c = nullptr;
    char err[256] = "";
    // Verified: the certificate is still checked against the address.
    ASSERT_EQ(morvek_http_connect_ex(row.host, (uint16_t)srv.port(), 1, 0, 5000, nullptr, &c, nullptr, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(get(c, "/sni").body(), row.sni);
    morvek_http_close(c);
  }
}

TEST(Hostile, TraceShowsServerTextEscapedAndWithoutTheKey) {
  netfix::Hostile srv;
  Conn c(srv.port());
  ASSERT_EQ(c.rc, 0);
  const char *extra = "Authorization: Bearer sk-TOPSECRET-0123456789\r\n";
  morvek_http_set_debug(2);
  testing::internal::CaptureStderr();
  Reply r = get(c.c, "/error/400/raw", extra);
  std::string err = testing::internal::GetCapturedStderr();
  morvek_http_set_debug(0);
  EXPECT_EQ(r.rc, MORVEK_HTTP_ERR_STATUS);
  // The result keeps the server's bytes; only the printed form changes.
  EXPECT_NE(r.body().find("\x1b]52;"), std::string::npos);
  EXPECT_NE(r.body().find("sk-TOPSECRET-0123456789"), std::string::npos);
  EXPECT_EQ(netfix::terminal_controls(err), "") << err;
  EXPECT_EQ(err.find("sk-TOPSECRET"), std::string::npos) << err;
  EXPECT_NE(err.find("[redacted]"), std::string::npos) << err;
  EXPECT_NE(err.find("\\x1b]52;"), std::string::npos) << err;
  EXPECT_NE(err.find("\\x9b31m"), std::string::npos) << err;
  EXPECT_NE(err.find("\\u009b utf8-c1"), std::string::npos) << err;
  EXPECT_NE(err.find("\xc3\xa9 kept"), std::string::npos) << err;
}

TEST(Hostile, VisibleAndRedactRules) {
  struct Row {
    std::string in, out;
  };
  const Row rows[] = {
      {"plain text\tand\nlines", "plain text\tand\nlines"},
      {"\x1b[2J\x07\x7f\r", "\\x1b[2J\\x07\\x7f\\x0d"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x9b\x80 stray", "\\x9b\\x80 stray"},
      {"\xc2\x9b \xc2\x85 \xc2\xa0", "\\u009b \\u0085 \xc2\xa0"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
      {"\xff\xfe ok", "\xff\xfe ok"},
      {"\xc2", "\xc2"},
  };
  for (const Row &r : rows) EXPECT_EQ(morvek_net_visible(r.in.data(), r.in.size()), r.out) << r.in;
  EXPECT_EQ(morvek_net_redact("k=sk-12345678 and sk-12345678!", "sk-12345678"), "k=[redacted] and [redacted]!");
  EXPECT_EQ(morvek_net_redact("short key abc", "abc"), "short key abc");
  EXPECT_EQ(morvek_net_bearer("User-Agent: x\r\nAuthorization: Bearer tok-123\r\n"), "tok-123");
  EXPECT_EQ(morvek_net_bearer("User-Agent: x\r\n"), "");
}

TEST(Hostile, KeyInClearOnlyToLocalPeers) {
  struct Row {
    int family;
    const char *addr;
    int ok;
  };
  static const Row s_rows[] = {
      {AF_INET, "127.0.0.1", 1},      {AF_INET, "127.9.8.7", 1},   {AF_INET, "10.1.2.3", 1},
      {AF_INET, "192.168.1.1", 1},    {AF_INET, "172.16.0.1", 1},  {AF_INET, "100.64.0.1", 1},
      {AF_INET, "203.0.113.5", 0},    {AF_INET, "8.8.8.8", 0},     {AF_INET, "172.32.0.1", 0},
      {AF_INET6, "::1", 1},           {AF_INET6, "fd00::1", 1},    {AF_INET6, "fe80::1", 1},
      {AF_INET6, "::ffff:10.0.0.1", 1}, {AF_INET6, "::ffff:8.8.8.8", 0}, {AF_INET6, "2001:db8::1", 0},
      {AF_INET6, "::", 1},  // reaches the local host on Linux
  };
  for (const Row &r : s_rows) {
    SCOPED_TRACE(r.addr);
    struct sockaddr_storage ss = {};
    if (r.family == AF_INET) {
      auto *a = (struct sockaddr_in *)&ss;
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, r.addr, &a->sin_addr), 1);
    } else {
      auto *a = (struct sockaddr_in6 *)&ss;
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, r.addr, &a->sin6_addr), 1);
    }
    EXPECT_EQ(morvek_api_clear_key_peer_ok((struct sockaddr *)&ss), r.ok);
    EXPECT_EQ(morvek_api_clear_key_literal(r.addr), r.ok);
  }
  EXPECT_EQ(morvek_api_clear_key_literal("api.example.com"), -1);
}

// Events a feed produced, as "name|data" texts.
struct Events {
  std::vector<std::string> got;
  static int on(const morvek_sse_event_t *ev, void *user) {
    static_cast<Events *>(user)->got.push_back(std::string(ev->name ? ev->name : "") + "|" +
                                                std::string(ev->data, ev->len));
    return 0;
  }
};

TEST(Hostile, StrayQuotesOutsideDataLinesDoNotJoinLines) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  struct Row {
    const char *label;
    std::string stream;
    std::vector<std::string> events;
    int truncated;
  };
  const Row rows[] = {
      {"quote in a comment", ": keep-alive \"ping\n\ndata: {\"a\":1}\n\ndata: {\"b\":2}\n\n", {"|{\"a\":1}", "|{\"b\":2}"}, 0},
      {"quote in an event name", "event: \"x\ndata: {\"a\":1}\n\n", {"\"x|{\"a\":1}"}, 0},
      {"quote in an id", "id: \"\ndata: 1\n\ndata: 2\n\n", {"|1", "|2"}, 0},
      {"quote in a retry line", "retry: \"5\ndata: 1\n\n", {"|1"}, 0},
      // What the quoting is for still works: a raw LF inside a JSON string
      // of a data line, or of a bare first JSON line.
      {"LF inside a data string", "data: {\"t\":\"a\nb\"}\n\n", {"|{\"t\":\"a\\nb\"}"}, 0},
      {"LF inside a bare JSON line", "{\"t\":\"a\nb\"}\n\n", {"|{\"t\":\"a\\nb\"}"}, 0},
      {"escaped quote keeps the string open", "data: {\"t\":\"a\\\"\nb\"}\n\n", {"|{\"t\":\"a\\\"\\nb\"}"}, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.label);
    Events ev;
    morvek_sse_parser_t *p = morvek_sse_parser_new(arena.get(), Events::on, &ev, 0, 0);
    ASSERT_NE(p, nullptr);
    // Whole, and byte by byte.
    EXPECT_EQ(morvek_sse_parser_feed(p, r.stream.data(), r.stream.size()), 0);
    EXPECT_EQ(ev.got, r.events);
    Events ev2;
    morvek_sse_parser_t *q = morvek_sse_parser_new(arena.get(), Events::on, &ev2, 0, 0);
    for (char ch : r.stream) EXPECT_EQ(morvek_sse_parser_feed(q, &ch, 1), 0);
    EXPECT_EQ(ev2.got, r.events);
    EXPECT_EQ(morvek_sse_parser_truncated(p), r.truncated);
  }
  // An over-long data line with an open string ends at its next LF.
  Events ev;
  morvek_sse_parser_t *p = morvek_sse_parser_new(arena.get(), Events::on, &ev, 64, 0);
  std::string s = "data: {\"t\":\"" + std::string(100, 'x') + "\nrest\n\ndata: {\"ok\":1}\n\n";
  EXPECT_EQ(morvek_sse_parser_feed(p, s.data(), s.size()), 0);
  EXPECT_EQ(ev.got, std::vector<std::string>{"|{\"ok\":1}"});
  EXPECT_EQ(morvek_sse_parser_truncated(p), 1);
}

TEST(Hostile, UsageAndIndexTypes) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t r{};
  const char *events[] = {
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"zero","arguments":"{"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":"1","function":{"name":"str","arguments":"x"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":null,"function":{"arguments":"y"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
      R"({"choices":[],"usage":{"prompt_tokens":-5,"completion_tokens":"7",)"
      R"("prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":-1}}})",
  };
  for (const char *e : events) {
    morvek_sse_event_t ev = {nullptr, e, strlen(e)};
    EXPECT_EQ(morvek_api_chat_chunk(&ev, arena.get(), &r), 0);
  }
  ASSERT_EQ(r.tool_call_count, 1u);
  EXPECT_STREQ(r.tool_calls[0].name, "zero");
  EXPECT_EQ(std::string(r.tool_calls[0].arguments, r.tool_calls[0].arguments_len), "{}");
  EXPECT_EQ(r.prompt_tokens, 0);
  EXPECT_EQ(r.completion_tokens, 0);
  EXPECT_EQ(r.cached_tokens, 3);
  EXPECT_EQ(r.reasoning_tokens, 0);
}

}  // namespace
