// Provider call on the caller's thread: request checks that refuse before
// any traffic, the headers sent, whole replies and connection failures.
#include <gtest/gtest.h>

#include <string>

#include "net/api.h"
#include "net/model_caps.h"
#include "net/provider_fixture.h"

namespace {

using provfix::Provider;
using provfix::Request;

// Drives morvek_api_chat against a scripted local Provider and checks the return code, the result
// struct and the requests the provider logged. A test scripts its replies as JSON, builds options
// with options(), puts the message in a Request and hands an arena to the call. Scripted replies
// are used up in order, so the order of calls within a test matters, while a lone step goes on
// answering later calls. The connect-failure test has no Provider because it needs a dead port,
// and ParseBase works on strings alone.
const char *kOkStream = R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"ok"}}]}]}]})";

// Keeps base_holder's c_str() pointer, so the string must outlive the options and a temporary
// won't do. The empty key makes the call go out without an Authorization header, which HeadersSent
// relies on.
morvek_api_options_t options(const Provider &p, const std::string &base_holder, const char *model = "test-model") {
  morvek_api_options_t o{};
  o.api_base = base_holder.c_str();
  o.api_key = "";
  o.model = model;
  o.timeout_ms = 10000;
  (void)p;
  return o;
}

// The blocks share one provider, and the check at the end covers them together. Each block builds
// its own Request, so a defect planted in one cannot cause the refusal expected in the next.
TEST(ApiCall, RefusedBeforeAnyTraffic) {
  Provider p(kOkStream);
  std::string base = p.base();
  morvek_arena_ptr arena(morvek_arena_new(0));

  {  // An oversized body.
    // The content alone is MORVEK_API_BODY_MAX bytes long, so the JSON around it pushes the body
    // over the limit.
    std::string big(MORVEK_API_BODY_MAX, 'a');
    Request r(big.c_str());
    morvek_api_options_t o = options(p, base);
    morvek_api_result_t res;
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_BODY_SIZE);
  }
  {  // An image for a text-only model.
    netfix::Env v("MORVEK_VISION", nullptr);
    // Learned capabilities are shared between calls and tests, so a leftover entry for this model
    // could change the verdict.
    morvek_model_caps_clear();
    morvek_api_content_part_t part{MORVEK_API_PART_IMAGE, nullptr, "data:image/png;base64,AA==", nullptr, nullptr,
                                   nullptr};
    Request r;
    r.msg.content = nullptr;
    r.msg.parts = &part;
    r.msg.part_count = 1;
    morvek_api_options_t o = options(p, base, "qwen2.5-coder-7b");
    morvek_api_result_t res;
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_MODALITY);
    // The request still points at this part, so changing the URL is enough. The model is still
    // text-only, yet the code is now PARTS: a bad URL scheme is found before the modality is
    // judged.
    part.url = "ftp://x/y.png";
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_PARTS);
  }
  {  // A key with a control byte: refused, and the key never printed.
    Request r;
    morvek_api_options_t o = options(p, base);
    // The hex escape ends at the "t" because that is no hex digit. A tail starting with a to f
    // would be swallowed into the escape and change the byte under test.
    o.api_key = "sk-SECRETKEY\x01tail";
    morvek_api_result_t res;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_AUTH);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("control character (0x01)"), std::string::npos) << err;
    EXPECT_EQ(err.find("SECRETKEY"), std::string::npos) << err;
  }
  {  // Plain HTTP to a public https:// base with a key, refused without a
     // connect and without suggesting an http:// base instead.
    Request r;
    // This address lies in a block reserved for documentation. It is not loopback, which is what
    // separates this refusal from the call that NoTlsAllowedForLoopbackHttpsBase expects to
    // succeed.
    std::string remote = "https://203.0.113.5/v1";
    morvek_api_options_t o = options(p, remote);
    o.api_key = "sk-secret";
    o.no_tls = 1;
    morvek_api_result_t res;
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_API_ERR_REQUEST);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("203.0.113.5"), std::string::npos) << err;
    EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
    EXPECT_NE(err.find("an https:// api_base is needed"), std::string::npos) << err;
    EXPECT_EQ(err.find("http:// api_base"), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-secret"), std::string::npos);
  }
  {  // Parts on an assistant message.
    morvek_api_content_part_t part{MORVEK_API_PART_TEXT, "t", nullptr, nullptr, nullptr, nullptr};
    Request r;
    r.msg.role = MORVEK_API_ROLE_ASSISTANT;
    r.msg.content = nullptr;
    r.msg.parts = &part;
    r.msg.part_count = 1;
    // Calls the parts check directly, so it needs neither options nor an arena. The text part
    // itself is plain; the assistant role is what gets it refused.
    EXPECT_EQ(morvek_api_check_parts(&r.req), MORVEK_API_ERR_PARTS);
  }
  EXPECT_TRUE(p.requests().empty());
}

// Uses the same key and no_tls setting as the refused public base, with only the host differing in
// kind. The fixture speaks plain HTTP, so a reply of "ok" shows that no TLS handshake was tried.
TEST(ApiCall, NoTlsAllowedForLoopbackHttpsBase) {
  Provider p(kOkStream);
  // An https:// base on loopback with no_tls talks plain HTTP to the fixture.
  std::string base = "https://127.0.0.1:" + std::to_string(p.port()) + "/v1";
  morvek_arena_ptr arena(morvek_arena_new(0));
  Request r;
  morvek_api_options_t o = options(p, base);
  o.api_key = "sk-local";
  o.no_tls = 1;
  morvek_api_result_t res;
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_STREQ(res.content, "ok");
}

TEST(ApiCall, HeadersSent) {
  Provider p(R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"a"}}]}]}]})");
  // The extra slash must not be doubled in the request path; the check on reqs[0].path would then
  // fail.
  std::string base = p.base() + "/";
  morvek_arena_ptr arena(morvek_arena_new(0));
  Request r;
  morvek_api_options_t o = options(p, base);
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  o.api_key = "sk-abc";
  o.client_header_name = "x-client";
  o.client_header_value = "morvek";
  o.request_id_header_name = "x-request";
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  // Sent as it stands, this value would end its header line and start a second one. The header is
  // dropped with a warning and the call still succeeds.
  o.client_header_value = "bad\r\nInjected: 1";
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[api] client_header contains CR/LF, skipped.\n");
  auto reqs = p.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("User-Agent"), "morvek/0.1");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer sk-abc");
  EXPECT_EQ(reqs[1].header("x-client"), "morvek");
  std::string id = reqs[1].header("x-request");
  // The id is eight lowercase hex digits. Its size is asserted first because the character check
  // below would also pass on an empty string.
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // The options name the same id header as before, so a different value shows that the id is made
  // per call.
  EXPECT_NE(reqs[2].header("x-request"), id);
  EXPECT_FALSE(reqs[2].has_header("Injected"));
  // Compares the body byte for byte, so key order and spacing count, and a field added by default
  // breaks this test.
  EXPECT_EQ(reqs[0].body, R"({"model":"test-model","messages":[{"role":"user","content":"hello"}],"stream":true,"stream_options":{"include_usage":true}})");
}

TEST(ApiCall, WholeReplies) {
  Provider p(R"({"steps":[
    {"framing":"length","json":{"choices":[{"message":{"content":"","reasoning_content":"why","tool_calls":[
       {"id":"t1","function":{"name":"ls","arguments":"{\"d\":1}"},"thoughtSignature":"s1"},
       {"id":"t2","function":{"name":"cat","arguments":"{bad"}}]},"finish_reason":"tool_calls"}],
       "usage":{"prompt_tokens":7,"completion_tokens":2},"system_fingerprint":"fp"}},
    {"framing":"length","raw":"this is not json"},
    {"framing":"length","json":{"choices":[{"message":{"content":"after"},"finish_reason":"stop"}]}}]})");
  std::string base = p.base();
  morvek_arena_ptr arena(morvek_arena_new(0));
  Request r;
  // Asks for one whole JSON reply. The last check of the test confirms that the body then has no
  // "stream" key at all, not even a false one.
  r.req.no_stream = 1;
  morvek_api_options_t o = options(p, base);
  morvek_api_result_t res;
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  // An empty content string comes back as a real pointer with length 0.
  ASSERT_NE(res.content, nullptr);
  EXPECT_EQ(res.content_len, 0u);
  EXPECT_STREQ(res.reasoning, "why");
  EXPECT_STREQ(res.reasoning_key, "reasoning_content");
  ASSERT_EQ(res.tool_call_count, 2u);
  // The arguments arrive as a JSON string inside JSON and are unescaped once, which leaves plain
  // JSON text.
  EXPECT_STREQ(res.tool_calls[0].arguments, "{\"d\":1}");
  EXPECT_STREQ(res.tool_calls[0].thought_signature, "s1");
  EXPECT_EQ(res.tool_calls[0].invalid, 0);
  // The arguments "{bad" do not parse. That marks this one tool call and leaves the first call and
  // the return code alone.
  EXPECT_EQ(res.tool_calls[1].invalid, 1);
  EXPECT_STREQ(res.finish_reason, "tool_calls");
  EXPECT_EQ(res.prompt_tokens, 7);
  EXPECT_STREQ(res.system_fingerprint, "fp");
  // A 2xx body that is not JSON is no reply: it is asked for again.
  testing::internal::CaptureStderr();
  // This single call uses up two scripted steps, the plain text and then the "after" reply. Since
  // it returns 0, the failed first try shows only on stderr.
  ASSERT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(rc -1211)"), std::string::npos) << err;
  EXPECT_STREQ(res.content, "after");
  EXPECT_EQ(p.requests()[0].body.find("\"stream\""), std::string::npos);
}

TEST(ApiCall, ConnectFailureWaitsOnceThenReturnsItsCode) {
  // A port with nothing listening: take one from a closed socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back.
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  bind(fd, (struct sockaddr *)&a, sizeof a);
  getsockname(fd, (struct sockaddr *)&a, &l);
  int port = ntohs(a.sin_port);
  close(fd);
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // Filled by hand because options() wants a Provider; api_key stays null here.
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.model = "m";
  o.timeout_ms = 2000;
  Request r;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_result_t res;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ(morvek_api_chat(&o, &r.req, arena.get(), nullptr, nullptr, nullptr, &res), MORVEK_HTTP_ERR_CONNECT);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond part may be negative and still adds up: from 5.8 s to 7.1 s gives 2000 - 700 =
  // 1300 ms. A refused loopback connect fails almost at once, so 900 ms or more must come from the
  // wait before the retry.
  EXPECT_GE((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000, 900);
}

TEST(ApiCall, ParseBase) {
  morvek_api_endpoint_t ep;
  ASSERT_EQ(morvek_api_parse_base("https://api.example.com/v1/", &ep), 0);
  EXPECT_STREQ(ep.host, "api.example.com");
  EXPECT_STREQ(ep.base_path, "/v1");
  EXPECT_EQ(ep.port, 443);
  EXPECT_EQ(ep.tls, 1);
  // A path of just "/" becomes empty, so appending an endpoint path gives no double slash. The
  // explicit port replaces the scheme's default.
  ASSERT_EQ(morvek_api_parse_base("http://h:8080/", &ep), 0);
  EXPECT_STREQ(ep.base_path, "");
  EXPECT_EQ(ep.port, 8080);
  EXPECT_EQ(morvek_api_parse_base("ftp://h/", &ep), -22);
  EXPECT_EQ(morvek_api_parse_base(nullptr, &ep), -22);
}

}  // namespace
