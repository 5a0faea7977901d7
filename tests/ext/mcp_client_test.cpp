// The MCP client against the scripted fake: reply matching, the server's own
// requests, paged tool lists, failed handshakes, dead, silent, slow and
// over-long servers, tool errors and interrupts, and health checks. Beside
// every faulty server a good one keeps working.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "mcp_fixture.h"
#include "net/url.h"
#include "runtime/core/arena.h"

namespace {

using mcptest::CallResult;
using mcptest::Def;
using mcptest::fake_command;
using mcptest::McpTest;

// Three results: 0 for the awaited reply, 1 for a line to pass over while reading on, -1 for an
// error reply. The id is compared as a number, so 3.0 matches 3 but the string "3" does not. An
// error without a message gets a fixed text, so callers have something to show.
TEST(McpReply, Matching) {
  struct {
    const char *line;
    int want;
    int rc;
    const char *err;
  } const cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":{"ok":1}})", 3, 0, nullptr},
      {R"({"jsonrpc":"2.0","id":3.0,"result":null})", 3, 0, nullptr},
      {R"({"jsonrpc":"2.0","id":4,"result":{}})", 3, 1, nullptr},
      {R"({"jsonrpc":"2.0","id":"3","result":{}})", 3, 1, nullptr},
      {R"({"jsonrpc":"2.0","method":"notifications/message"})", 3, 1, nullptr},
      // The server's own request under the id we wait for is no reply.
      {R"({"jsonrpc":"2.0","id":3,"method":"roots/list"})", 3, 1, nullptr},
      {"server log line", 3, 1, nullptr},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1,"message":"boom"}})", 3, -1, "boom"},
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-1}})", 3, -1, "MCP server returned an error response"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *res = nullptr;
    const char *err = nullptr;
    EXPECT_EQ(morvek_mcp_parse_reply(c.line, c.want, a.get(), &res, &err), c.rc);
    // The result pointer is set exactly on success. A JSON null result also counts: the pointer is
    // then non-null and refers to a null value.
    EXPECT_EQ(res != nullptr, c.rc == 0);
    if (c.err) {
      EXPECT_STREQ(err, c.err);
    }
  }
}

// The answer repeats the request's id with its type, so 0 stays a number and "p1" a string. An
// unknown method gets an error reply and is not ignored, since the server may be waiting for one.
// Messages without an id and replies get no answer.
TEST(McpReply, AnswersTheServersRequests) {
  struct {
    const char *line;
    const char *answer;  // NULL: not a request
  } const cases[] = {
      {R"({"jsonrpc":"2.0","id":0,"method":"roots/list"})", R"({"jsonrpc":"2.0","id":0,"result":{"roots":[]}})"},
      {R"({"jsonrpc":"2.0","id":"p1","method":"ping"})", R"({"jsonrpc":"2.0","id":"p1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})", nullptr},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", nullptr},
      {"not json", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    morvek_arena_ptr a(morvek_arena_new(0));
    const char *got = morvek_mcp_server_request_answer(c.line, a.get());
    if (c.answer)
      EXPECT_STREQ(got, c.answer);
    else
      EXPECT_EQ(got, nullptr);
  }
}

TEST(McpTools, FilterAndRisk) {
  // Include entries are patterns, so get_* admits get_user and keeps out "list".
  char *inc[] = {const_cast<char *>("get_*")};
  // The count passed below is 2, so the null entry is part of the list. The filter has to step
  // over it.
  char *exc[] = {const_cast<char *>("get_secret"), nullptr};
  EXPECT_TRUE(morvek_mcp_tool_filter("get_user", inc, 1, exc, 2));
  // The name matches both lists, and the exclusion wins.
  EXPECT_FALSE(morvek_mcp_tool_filter("get_secret", inc, 1, exc, 2));
  EXPECT_FALSE(morvek_mcp_tool_filter("list", inc, 1, exc, 2));
  // With no include list a tool is let in by default.
  EXPECT_TRUE(morvek_mcp_tool_filter("list", nullptr, 0, nullptr, 0));
  EXPECT_FALSE(morvek_mcp_tool_filter("", nullptr, 0, nullptr, 0));

  // The whole word decides: "files-delete" counts as destructive, "deleted_items" does not. Case
  // is ignored, as "Shell" in a description shows. That word in a description gives risk 2, while
  // the server called shell-tools reaches 3.
  struct {
    const char *server, *tool, *description;
    int risk, destructive;
  } const cases[] = {
      {"tracker", "delete_issue", "", 2, 1},
      {"shell-tools", "run", "", 3, 1},
      {"docs", "list", "Lists what is in the archive", 2, 1},
      {"docs", "list", "runs as root", 1, 0},
      {"docs", "files-delete", "", 2, 1},
      {"docs", "deleted_items", "", 1, 0},
      {"docs", "list", "may EXECUTE code", 1, 0},
      {"docs", "list", "opens a Shell", 2, 1},
      {"docs", "", "", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.tool + " " + c.description);
    // Starts at a value that no case expects, so a call that fails to set it is noticed.
    int destructive = -1;
    EXPECT_EQ(morvek_mcp_tool_risk(c.server, c.tool, c.description, &destructive), c.risk);
    EXPECT_EQ(destructive, c.destructive);
  }
}

class McpFake : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // A missing python3 makes the test fail and not skip. A fatal failure in SetUp also keeps the
    // test body from running.
    if (!testkit::have_tool("python3")) GTEST_FAIL() << "needs python3";
  }
  // The good neighbour that must keep working whatever the other one does.
  void expect_other_works() {
    // Callers must have started a server named "other" before using this.
    auto r = call("other:echo", R"({"text":"still here"})");
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text, "still here");
  }
};

TEST_F(McpFake, StartsRegistersAndCalls) {
  std::string ids = home_.file("ids");
  // The fake offers seven tools, and two servers make 14. The return value counts imported tools,
  // not servers.
  EXPECT_EQ(start({{"fake", fake_command("--log-line --pages --ids " + testkit::shell_quote(ids))},
                   {"other", fake_command()}}),
            14);
  EXPECT_EQ(server_names(), (std::vector<std::string>{"fake", "other"}));
  // Three pages, asked for with ids 2, 3 and 4, each tool imported once.
  EXPECT_EQ(testkit::read_file(ids), "1 initialize\n2 tools/list\n3 tools/list\n4 tools/list\n");
  auto names = tools_of("fake");
  // Seven again although they arrive over three pages, so no page is lost and no tool is
  // registered twice.
  EXPECT_EQ(names.size(), 7u);
  for (const char *t : {"fake:echo", "fake:fail", "fake:big", "fake:ask"})
    EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
  // The registered name has a colon, the wire form two underscores. Lookups must accept both and
  // lead to the same record.
  const morvek_tool_def_t *rec = morvek_tools_find("fake__echo");  // the wire form maps back
  ASSERT_NE(rec, nullptr);
  EXPECT_STREQ(rec->name, "fake:echo");
  EXPECT_STREQ(rec->group, "mcp:fake");
  EXPECT_EQ(rec->mcp, 1);
  EXPECT_EQ(rec->no_persist, 1);
  EXPECT_STREQ(morvek_tools_find("fake:fail")->parameters, "{\"type\":\"object\",\"properties\":{}}");
  // A log line before each reply is passed over.
  auto r = call("fake:echo", R"({"text":"hi"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "hi");
  expect_other_works();
}

// One misbehaving call and what must follow. The fake's tools are named after what they do wrong,
// so one fake command serves all cases.
struct CallCase {
  const char *what;
  const char *tool;
  const char *args;
  // Goes into the server's definition. Only the case that never gets an answer sets it, to keep
  // the wait at 1.5 seconds.
  int timeout_ms;
  int rc;
  const char *text;
  bool then_dead;  // later calls keep failing until a health check
};

// GoogleTest finds this by argument lookup, so it has to stay in the struct's namespace. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const CallCase &c, std::ostream *os) { *os << c.what; }

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class McpFakeCalls : public McpFake, public testing::WithParamInterface<CallCase> {};

TEST_P(McpFakeCalls, FailureStaysWithItsServer) {
  const CallCase &c = GetParam();
  ASSERT_GT(start({{"fake", fake_command(), "", c.timeout_ms}, {"other", fake_command()}}), 0);
  auto r = call(std::string("fake:") + c.tool, c.args);
  EXPECT_EQ(r.rc, c.rc);
  EXPECT_EQ(r.text, c.text);
  expect_other_works();
  // Where the child survives, this call must get its own reply, with nothing left over from the
  // failed call such as the rest of an over-long line.
  auto next = call("fake:echo", R"({"text":"next"})");
  if (c.then_dead) {
    // The send fails once the child is gone; while it is still ending the
    // read sees the end of its output instead. Either way: -1351.
    EXPECT_EQ(next.rc, MORVEK_ERR_MCP_PROTOCOL) << next.text;
    // Calling again does not revive the server. Only the health check below does.
    EXPECT_EQ(call("fake:echo", "{}").rc, MORVEK_ERR_MCP_PROTOCOL);
    testing::internal::CaptureStderr();
    // The return value counts restarted servers: "fake" and not "other".
    EXPECT_EQ(morvek_mcp_healthcheck(arena_), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // The text stops at the opening bracket because the reason after it depends on which of the
    // two failures came first.
    EXPECT_NE(err.find("morvek: MCP healthcheck — restarting server 'fake' ("), std::string::npos) << err;
    // Repeated after the restart, so the two checks below hold for dead and surviving servers
    // alike.
    next = call("fake:echo", R"({"text":"next"})");
  }
  EXPECT_EQ(next.rc, 0) << next.text;
  EXPECT_EQ(next.text, "next");
}

// Only the server that exits needs a restart; after a tool error, a timeout or an over-long line
// the same child goes on working. The limit of 262143 bytes is one less than 262144. In the last
// case the server sends its own request under the id of the pending call, and the returned text
// shows that the client answered with an empty roots list before taking the real reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, McpFakeCalls,
    testing::Values(
        CallCase{"tool_error", "fail", "{}", 0, MORVEK_ERR_MCP_SERVER, "it broke", false},
        CallCase{"exits_before_reply", "exit", "{}", 0, MORVEK_ERR_MCP_PROTOCOL, "MCP protocol error", true},
        CallCase{"never_answers", "silent", "{}", 1500, MORVEK_ERR_MCP_TIMEOUT, "MCP response timeout", false},
        CallCase{"line_too_long", "big", "{}", 0, MORVEK_ERR_MCP_PROTOCOL, "MCP reply too large (limit 262143 bytes)",
                 false},
        CallCase{"request_under_pending_id", "ask", "{}", 0, 0, "answered: {\"roots\": []}", false}),
    [](const testing::TestParamInfo<CallCase> &i) { return std::string(i.param.what); });

TEST_F(McpFake, FailedHandshakeIsDroppedSilently) {
  testing::internal::CaptureStderr();
  // Standard error is captured before the start because the check covers what a failed handshake
  // prints. The 7 are the tools of "other" alone.
  int n = start({{"fake", fake_command("--init-error")}, {"other", fake_command()}});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(n, 7);
  EXPECT_EQ(err, "");
  EXPECT_EQ(server_names(), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(tools_of("fake").empty());
  expect_other_works();
}

TEST_F(McpFake, InterruptEndsTheWaitAndTheLateReplyIsSkipped) {
  ASSERT_GT(start({{"fake", fake_command()}, {"other", fake_command()}}), 0);
  // Declared outside the block so that the results can be checked after the interrupter is gone.
  CallResult r;
  std::chrono::steady_clock::duration waited;
  {
    // Fires one second into the call. Its block ends right after the measurement, so it cannot
    // interrupt the later calls.
    mcptest::InterruptAfter ctrl_c(1000);
    auto t0 = std::chrono::steady_clock::now();
    r = call("fake:slow", R"({"seconds":3})");
    waited = std::chrono::steady_clock::now() - t0;
  }
  EXPECT_EQ(r.rc, -4);
  EXPECT_EQ(r.text, "MCP call interrupted");
  // Well before the reply (3 s) and the timeout (10 s).
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  // The reply to the interrupted call may still arrive on the same pipe, ahead of this one. It
  // carries an older id and must be passed over, or "after" would not be the text returned.
  auto next = call("fake:echo", R"({"text":"after"})");
  EXPECT_EQ(next.rc, 0);
  EXPECT_EQ(next.text, "after");
  expect_other_works();
}

TEST_F(McpFake, KilledServerIsRestartedByTheHealthCheck) {
  std::string pidfile = home_.file("pid");
  ASSERT_GT(start({{"fake", fake_command("--pidfile " + testkit::shell_quote(pidfile))}, {"other", fake_command()}}),
            0);
  pid_t pid = atoi(testkit::read_file(pidfile).c_str());
  // kill with 0 or a negative number would signal a whole process group, with 0 the test's own. An
  // empty pid file must stop the test here.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Waiting for the end of the process makes the next send fail for certain. The exact reason in
  // the message below depends on that.
  mcptest::wait_dead(pid);
  EXPECT_EQ(call("fake:echo", R"({"text":"x"})").rc, MORVEK_ERR_MCP_PROTOCOL);
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_mcp_healthcheck(arena_), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "morvek: MCP healthcheck — restarting server 'fake' (send failed)\n");
  // Still seven: the restart registers the tools again without doubling the old records.
  EXPECT_EQ(tools_of("fake").size(), 7u);
  EXPECT_EQ(call("fake:echo", R"({"text":"back"})").text, "back");
  expect_other_works();
  // A refresh re-lists every server and keeps the same records.
  EXPECT_EQ(morvek_mcp_refresh(arena_), 14);
  EXPECT_EQ(call("fake:echo", R"({"text":"again"})").text, "again");
}

TEST_F(McpFake, FiltersAndLimits) {
  Def f{"fake", fake_command()};
  // The patterns admit echo, exit, ask and fail, and the exclusion then removes exit. Three tools
  // remain.
  f.include = {"e*", "a*", "f*"};
  f.exclude = {"exit"};
  std::vector<Def> defs = {f};
  // Seventeen definitions start sixteen servers; broken ones are passed over.
  defs.push_back({"both", fake_command(), "http://127.0.0.1:1/"});
  for (int i = 0; i < 16; i++) defs.push_back({"s" + std::to_string(i), fake_command()});
  start(defs);
  EXPECT_EQ(morvek_mcp_server_count(), 16);
  // "fake" has index 0 and s0 index 1, so index 15 is s14. The server s15 found no place.
  EXPECT_EQ(morvek_mcp_server_name(15), std::string("s14"));
  EXPECT_EQ(morvek_mcp_server_name(16), nullptr);
  auto names = tools_of("fake");
  // Sorted first, so the check does not depend on the order of registration.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fake:ask", "fake:echo", "fake:fail"}));
  char summary[128];
  morvek_mcp_summary_names(summary, sizeof summary);
  EXPECT_EQ(std::string(summary).rfind("fake, s0, s1, ", 0), 0u) << summary;
  // The buffer has room for 127 characters, so the shorter limit is the function's own: at most 92
  // bytes of names, then the ellipsis, which takes three bytes in UTF-8.
  EXPECT_LE(strlen(summary), 92u + strlen("…"));
}

TEST_F(McpFake, InitPrintsNothingWithoutServersAndStartsConfiguredOnes) {
  testing::internal::CaptureStderr();
  // A first run with nothing configured must leave no state that would keep the second run below
  // from starting servers.
  morvek_mcp_init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(morvek_mcp_server_count(), 0);
  testkit::write_file(mcp_json(), "{\"servers\":[{\"name\":\"fromfile\",\"command\":" +
                                      std::string("\"") + "exec python3 " + MORVEK_TEST_SOURCE_DIR +
                                      "/tools/mcp_fake.py\"}]}");
  testkit::write_file(home_.file("config"), "mcp.server.fromline = " + fake_command() + "\n");
  morvek_mcp_init();
  // Servers from the JSON file come before those from the configuration lines.
  EXPECT_EQ(server_names(), (std::vector<std::string>{"fromfile", "fromline"}));
  EXPECT_EQ(call("fromline:echo", R"({"text":"ok"})").text, "ok");
}

}  // namespace

namespace {

// What an HTTP reply body gives, without a server: the body as the POST
// stored it, JSON or an event stream.
TEST(McpHttpBody, ReplyMatching) {
  // The same lack of a reply gives different codes: a JSON body with another id is a protocol
  // error, while a stream that ends without the reply counts as a timeout. On success the caller
  // gets the bare JSON, without the "data: " prefix. An event that ends with the body still
  // counts, even when its closing blank line is missing.
  struct {
    const char *what;
    bool stream;
    const char *body;
    int rc;
    const char *line;  // what the caller's buffer holds on success
  } const cases[] = {
      {"json", false, R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})", 0, R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})"},
      {"json, other id", false, R"({"jsonrpc":"2.0","id":4,"result":{}})", MORVEK_ERR_MCP_PROTOCOL, nullptr},
      {"json error", false, R"({"jsonrpc":"2.0","id":5,"error":{"message":"no"}})", MORVEK_ERR_MCP_SERVER, nullptr},
      {"notification, then the reply without its blank line", true,
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"ok\":true}}\n",
       0, R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"},
      {"stream without the reply", true, "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n\n",
       MORVEK_ERR_MCP_TIMEOUT, nullptr},
      {"stream with an error reply", true, "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"error\":{\"message\":\"bad\"}}\n\n",
       MORVEK_ERR_MCP_SERVER, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    morvek_mcp_server_t s{};
    std::string body = c.body;
    // A writable copy with a terminating NUL. rlen below leaves the NUL out, so it gives the
    // length of the body itself.
    std::vector<char> rbuf(body.begin(), body.end());
    rbuf.push_back('\0');
    s.rbuf = rbuf.data();
    s.rlen = body.size();
    s.event_stream = c.stream;
    morvek_arena_ptr a(morvek_arena_new(0));
    std::vector<char> line(MORVEK_MCP_BUF);
    const morvek_json_value_t *res = nullptr;
    const char *err = nullptr;
    // The awaited id is 5. The rows with id 4 and id 9 are therefore replies to something else.
    EXPECT_EQ(morvek_mcp_http_receive(&s, line.data(), line.size(), 0, 5, a.get(), &res, &err), c.rc);
    if (c.line) {
      EXPECT_STREQ(line.data(), c.line);
      EXPECT_NE(res, nullptr);
    }
    // An error reply must also hand over a message, which the caller can show.
    if (c.rc == MORVEK_ERR_MCP_SERVER) {
      EXPECT_NE(err, nullptr);
    }
  }
}

// A configured header holding a line break refuses every message before
// anything is sent (the port has no listener: a send would fail otherwise).
TEST(McpHttpBody, HeaderWithLineBreakRefused) {
  morvek_mcp_server_t s{};
  // The server struct takes pointers to non-const characters, hence an array and not a literal.
  char url[] = "http://127.0.0.1:9/mcp";
  char *names[] = {const_cast<char *>("X-Token")};
  // Sent as it is, the line break would end this header and start another one named Injected.
  char *values[] = {const_cast<char *>("a\r\nInjected: 1")};
  s.url = url;
  s.header_names = names;
  s.header_values = values;
  s.header_count = 1;
  s.timeout_ms = 1000;
  morvek_url_t u;
  ASSERT_EQ(morvek_url_parse(url, &u), 0);
  std::vector<char> rbuf(MORVEK_MCP_BUF);
  s.rbuf = rbuf.data();
  testing::internal::CaptureStderr();
  // The refusal has the general HTTP error code, the same kind of result as a failed transfer. The
  // empty standard error below is what tells the two apart.
  EXPECT_EQ(morvek_mcp_http_post(&s, &u, "tools/list", "{}", 2, 1), MORVEK_ERR_MCP_HTTP);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no connect was tried
}

}  // namespace
