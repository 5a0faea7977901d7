// The embedded server's request-head parser and its text helpers, and the
// router: the strict framing rules (every refusal and its status), the
// limits, percent-decoding, token lists and route matching.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "net/httpd.h"
#include "runtime/core/arena.h"

namespace {

// One parser input with its expected outcome. The head is a std::string, so its length is explicit
// and a NUL can sit inside it; status is 0 for the results that are not refusals.
struct ParseCase {
  const char *name;
  std::string head;
  int result;
  int status;  // for refusals
};

std::string nul_value() {
  std::string s = "GET / HTTP/1.1\r\nA: b";
  // The NUL is appended as a single character because a string literal handed over as a C string
  // would end there and lose the rest.
  s += '\0';
  return s + "c\r\n\r\n";
}

// Builds a valid head with exactly n distinct headers, for testing just at and just over the
// header limit.
std::string with_headers(int n) {
  std::string h = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < n; i++) h += "X-" + std::to_string(i) + ": v\r\n";
  return h + "\r\n";
}

TEST(HttpdHead, AcceptsAndRefusesByTheFramingRules) {
  // The statuses fall into three groups: 400 for broken syntax or ambiguous body framing, 505 for
  // a well-formed version that is neither 1.0 nor 1.1, and 431 for size limits. Two Content-Length
  // headers are refused even when they agree. 18446744073709551616 is 2^64, one more than 64 bits
  // can hold. A head that passes 64 KiB without an end is refused, not called incomplete, so a
  // caller does not keep buffering it.
  const ParseCase cases[] = {
      {"simple", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", MORVEK_HTTPD_HEAD_COMPLETE, 0},
      {"no headers", "GET /a HTTP/1.0\r\n\r\n", MORVEK_HTTPD_HEAD_COMPLETE, 0},
      {"last LF missing", "GET / HTTP/1.1\r\nHost: x\r\n\r", MORVEK_HTTPD_HEAD_INCOMPLETE, 0},
      {"short", "GE", MORVEK_HTTPD_HEAD_INCOMPLETE, 0},
      {"bare LF head never completes", "GET / HTTP/1.1\nHost: x\n\n", MORVEK_HTTPD_HEAD_INCOMPLETE, 0},
      {"bare LF inside", "GET / HTTP/1.1\r\nA: b\nC: d\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"lone CR", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"empty request line", "\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"bad method char", "G(T / HTTP/1.1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"control in target", "GET /\x01 HTTP/1.1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"DEL in target", "GET /\x7f HTTP/1.1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 505},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 505},
      {"no minor digit", "GET / HTTP/1.\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"space before colon", "GET / HTTP/1.1\r\nA : b\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"no colon", "GET / HTTP/1.1\r\nAb\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"empty name", "GET / HTTP/1.1\r\n: b\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"bad name char", "GET / HTTP/1.1\r\nA/b: c\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"NUL in value", nul_value(), MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"ESC in value", "GET / HTTP/1.1\r\nA: b\x1b[c\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"two Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n",
       MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"comma in Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1,1\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"Content-Length overflow", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"Content-Length with chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"gzip before chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"two Transfer-Encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       MORVEK_HTTPD_HEAD_REFUSED, 400},
      {"100 headers", with_headers(100), MORVEK_HTTPD_HEAD_COMPLETE, 0},
      {"101 headers", with_headers(101), MORVEK_HTTPD_HEAD_REFUSED, 431},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nA: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       MORVEK_HTTPD_HEAD_REFUSED, 431},
      {"64 KiB without an end", "GET / HTTP/1.1\r\nA: " + std::string(65536, 'a'), MORVEK_HTTPD_HEAD_REFUSED, 431},
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(c.name);
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_httpd_head_t h;
    // The explicit size is what lets the NUL case through whole. A null limits pointer selects the
    // defaults, 100 headers and 64 KiB.
    EXPECT_EQ(morvek_httpd_parse_head(c.head.data(), c.head.size(), arena.get(), nullptr, &h), c.result);
    // The record starts uninitialised, so this also requires the parser to set error_status on
    // complete and incomplete heads, not just on refusals.
    EXPECT_EQ(h.error_status, c.status);
  }
}

TEST(HttpdHead, FillsTheRecord) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  // The head mixes tolerated oddities: a tab after a value, leading zeros and a trailing space in
  // Content-Length, and a header name in capitals. The four bytes of "body" belong to the request
  // but not to its head.
  std::string head =
      "POST /a%2Fb?x=1 HTTP/1.0\r\nHost: h\r\nX-Tab: v\t\r\nContent-Length: 007 \r\nCONNECTION: Keep-Alive\r\n\r\n"
      "body";
  morvek_httpd_head_t h;
  ASSERT_EQ(morvek_httpd_parse_head(head.data(), head.size(), arena.get(), nullptr, &h), MORVEK_HTTPD_HEAD_COMPLETE);
  EXPECT_STREQ(h.method, "POST");
  // The target is stored as sent: neither the %2F nor the query is touched at this stage.
  EXPECT_STREQ(h.target, "/a%2Fb?x=1");
  EXPECT_EQ(h.minor_version, 0);
  EXPECT_EQ(h.header_count, 4u);
  EXPECT_STREQ(h.headers[1].value, "v");  // trailing tab trimmed
  EXPECT_EQ(h.content_length_present, 1);
  EXPECT_EQ(h.content_length, 7u);
  EXPECT_EQ(h.chunked, 0);
  // The head length includes the final blank line and stops before "body", so it is the offset at
  // which the body starts.
  EXPECT_EQ(h.head_length, head.size() - 4);
  EXPECT_STREQ(morvek_httpd_request_header(&h, "connection"), "Keep-Alive");
  EXPECT_EQ(morvek_httpd_request_header(&h, "Missing"), nullptr);

  std::string te = "POST / HTTP/1.1\r\nTransfer-Encoding: ChUnKeD\r\n\r\n";
  // The same record is filled again, and chunked turns from 0 to 1. The coding name is compared
  // without regard to case.
  ASSERT_EQ(morvek_httpd_parse_head(te.data(), te.size(), arena.get(), nullptr, &h), MORVEK_HTTPD_HEAD_COMPLETE);
  EXPECT_EQ(h.chunked, 1);
}

TEST(HttpdHead, LimitsAreTheCallersWithZeroMeaningDefault) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_httpd_head_t h;
  // The fields are bytes, then headers. Three headers make 16 + 3 * 8 + 2 = 42 bytes, under 64, so
  // the header count causes that refusal. The second head has one header but 16 + 3 + 60 + 4 = 83
  // bytes, so the size causes the other.
  morvek_httpd_head_limits_t lim = {64, 2};
  std::string three = with_headers(3);
  EXPECT_EQ(morvek_httpd_parse_head(three.data(), three.size(), arena.get(), &lim, &h), MORVEK_HTTPD_HEAD_REFUSED);
  EXPECT_EQ(h.error_status, 431);
  std::string long_head = "GET / HTTP/1.1\r\nA: " + std::string(60, 'a') + "\r\n\r\n";
  EXPECT_EQ(morvek_httpd_parse_head(long_head.data(), long_head.size(), arena.get(), &lim, &h),
            MORVEK_HTTPD_HEAD_REFUSED);
  EXPECT_EQ(h.error_status, 431);
  // Zero means the default and not "none allowed": 100 headers still pass.
  morvek_httpd_head_limits_t zero = {0, 0};
  std::string hundred = with_headers(100);
  EXPECT_EQ(morvek_httpd_parse_head(hundred.data(), hundred.size(), arena.get(), &zero, &h),
            MORVEK_HTTPD_HEAD_COMPLETE);
}

TEST(HttpdText, PercentDecodingAndTokens) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  // Escapes that are incomplete or not hex stay as they are, and a plus sign is not turned into a
  // space. Decoding does not resolve dot segments either: "/%2e%2E/x" becomes "/../x", so code
  // that maps paths to files has to deal with ".." after this step.
  struct {
    const char *in, *out;
  } decode[] = {
      {"/%2e%2E/x", "/../x"}, {"/a+b", "/a+b"}, {"/%zz", "/%zz"}, {"/%4", "/%4"}, {"/%", "/%"}, {"/%41%42", "/AB"},
  };
  for (const auto &d : decode)
    EXPECT_STREQ(morvek_httpd_percent_decode(arena.get(), d.in, strlen(d.in)), d.out) << d.in;
  // The six input characters decode to '/', 'a', NUL and 'b'. Read as a C string, the result stops
  // at "/a".
  EXPECT_STREQ(morvek_httpd_percent_decode(arena.get(), "/a%00b", 6), "/a");  // NUL ends the text

  EXPECT_EQ(morvek_httpd_token_list_has("keep-alive, Upgrade", "upgrade"), 1);
  // Empty list items and the blanks around them are skipped. A token must match as a whole, so
  // "closed" on the next line does not count as "close".
  EXPECT_EQ(morvek_httpd_token_list_has(" ,close ,", "close"), 1);
  EXPECT_EQ(morvek_httpd_token_list_has("closed", "close"), 0);
  EXPECT_EQ(morvek_httpd_token_list_has("", "close"), 0);
  // The length limits the comparison to the first five characters, so the 'x' is never considered.
  // The next line shows that a mere prefix of the token is not enough.
  EXPECT_EQ(morvek_httpd_token_eq("CLOSEx", 5, "close"), 1);
  EXPECT_EQ(morvek_httpd_token_eq("clos", 4, "close"), 0);
  EXPECT_EQ(morvek_httpd_strcaseeq("Content-Length", "content-length"), 1);
  EXPECT_EQ(morvek_httpd_strcaseeq("Content-Length", "content-lengt"), 0);
}

// Handlers that tag the response with who answered.
int tag_handler(const morvek_httpd_request_t *, morvek_httpd_response_t *resp, void *user) {
  morvek_httpd_set_status(resp, 200);
  // The body is the route's own user pointer, so comparing addresses tells which route answered.
  resp->body = user;
  return 0;
}

TEST(HttpdRouter, FirstMatchWinsAtSegmentBoundaries) {
  std::unique_ptr<morvek_httpd_router_t, morvek_httpd_router_deleter> r(morvek_httpd_router_new());
  // User pointers are non-const, hence arrays and not literals. Each array has its own address,
  // which serves as the route's identity in the checks below.
  static char api[] = "api", slash[] = "slash", exact[] = "exact", get[] = "get", first[] = "first",
              second[] = "second", fallback[] = "fallback";
  // A null method matches whatever the request uses, and the 1 marks a prefix route. Routes are
  // tried in the order added, so "first" shadows "second" for /twice.
  ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/api", 1, tag_handler, api), 0);
  ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/dir/", 1, tag_handler, slash), 0);
  ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/exact", 0, tag_handler, exact), 0);
  ASSERT_EQ(morvek_httpd_router_add(r.get(), "GET", "/get", 0, tag_handler, get), 0);
  ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/twice", 0, tag_handler, first), 0);
  ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/twice", 0, tag_handler, second), 0);
  // A path must start with a slash and a handler must be given; otherwise the call is refused with
  // an error.
  EXPECT_EQ(morvek_httpd_router_add(r.get(), nullptr, "nope", 0, tag_handler, api), MORVEK_HTTPD_EINVAL);
  EXPECT_EQ(morvek_httpd_router_add(r.get(), nullptr, "/x", 0, nullptr, api), MORVEK_HTTPD_EINVAL);
  // The path text is a temporary that dies after each call, so the /more9 case below also depends
  // on the router holding its own copy.
  for (int i = 0; i < 10; i++)  // growth past the first capacity keeps the order
    ASSERT_EQ(morvek_httpd_router_add(r.get(), nullptr, ("/more" + std::to_string(i)).c_str(), 0, tag_handler, api), 0);

  // A prefix matches only where a segment ends: /api covers /api/v1/x but not /apix. With "/dir/"
  // the slash is already part of the prefix, so /dir/x, which goes on with 'x', is not matched.
  // Methods are compared with their exact case, and a GET route does not answer HEAD.
  struct {
    const char *method, *path, *who;  // NULL: 404
  } cases[] = {
      {"GET", "/api", api},        {"POST", "/api/v1/x", api}, {"GET", "/apix", nullptr},
      {"GET", "/dir/", slash},     {"GET", "/dir/x", nullptr}, {"GET", "/exact", exact},
      {"GET", "/exact/x", nullptr}, {"GET", "/get", get},     {"get", "/get", nullptr},
      {"HEAD", "/get", nullptr},   {"GET", "/twice", first},  {"GET", "/more9", api},
  };
  morvek_arena_ptr arena(morvek_arena_new(0));
  for (const auto &c : cases) {
    morvek_httpd_request_t req = {};
    req.method = c.method;
    req.path = c.path;
    morvek_httpd_response_t resp = {};
    resp.arena = arena.get();
    // Starting at 200 means that a 404 can only have been set by the router.
    resp.status = 200;
    // The router is passed where a handler's user pointer goes. A request without a matching route
    // still returns 0, and the 404 in the response carries the outcome.
    EXPECT_EQ(morvek_httpd_router_dispatch(&req, &resp, r.get()), 0);
    EXPECT_EQ(resp.status, c.who ? 200 : 404) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, (const void *)c.who) << c.method << " " << c.path;
  }
  // From here on an unmatched request goes to this handler and no longer ends in a 404; /apix was
  // a 404 in the table above.
  morvek_httpd_router_set_default(r.get(), tag_handler, fallback);
  morvek_httpd_request_t req = {};
  req.method = "GET";
  req.path = "/apix";
  morvek_httpd_response_t resp = {};
  resp.arena = arena.get();
  morvek_httpd_router_dispatch(&req, &resp, r.get());
  EXPECT_EQ(resp.body, (const void *)fallback);

  std::unique_ptr<morvek_httpd_router_t, morvek_httpd_router_deleter> root(morvek_httpd_router_new());
  // The root is the exception to the segment rule: as a prefix, "/" takes paths of whatever depth.
  ASSERT_EQ(morvek_httpd_router_add(root.get(), nullptr, "/", 1, tag_handler, api), 0);
  req.path = "/anything/at/all";
  // Clears the body left by the fallback handler, so the check below cannot pass or fail on old
  // data. The arena is wiped with it and has to be set again.
  resp = {};
  resp.arena = arena.get();
  morvek_httpd_router_dispatch(&req, &resp, root.get());
  EXPECT_EQ(resp.body, (const void *)api);
}

}  // namespace
