// The MCP client against real servers: the npm reference servers over stdio
// (started from mcp.json as the program starts them) and a Streamable HTTP
// server on the SDK. Handshake, tool lists, calls, tool errors, the server's
// own roots request, the child environment, session ids, the network policy
// and a restart after kill -9.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "mcp_fixture.h"
#include "net/netpolicy.h"
#include "net/provider_fixture.h"
#include "net/url.h"
#include "runtime/proc/proc.h"

namespace {

using mcptest::McpTest;
using mcptest::node_command;

bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

class McpNpm : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    env_.set("OPENAI_API_KEY", "sk-must-not-leak");
    env_.set("GITHUB_TOKEN", "ghp-must-not-leak");
    env_.set("MORVEK_MIRROR_TEST", "must-not-leak");
    mkdir(files_.c_str(), 0700);
    testkit::write_file(files_ + "/hello.txt", "hello from the folder\n");
    testkit::write_file(home_.file("outside.txt"), "secret\n");
  }
  // The three servers from mcp.json, as the program starts them.
  void start_three() {
    auto cmd = [](const std::string &c) {
      std::string out;
      for (char ch : c) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
      }
      return out;
    };
    testkit::write_file(
        mcp_json(),
        "{\"servers\":["
        "{\"name\":\"everything\",\"command\":\"" + cmd(node_command("server-everything")) + "\","
        "\"env\":{\"MCP_TEST_SETTING\":\"on\",\"GITHUB_TOKEN\":\"configured-token\"}},"
        "{\"name\":\"filesystem\",\"command\":\"" + cmd(node_command("server-filesystem", testkit::shell_quote(files_))) + "\"},"
        "{\"name\":\"memory\",\"command\":\"" + cmd(node_command("server-memory")) + "\","
        "\"env\":{\"MEMORY_FILE_PATH\":\"" + cmd(home_.file("memory.jsonl")) + "\"}}]}");
    testing::internal::CaptureStderr();
    morvek_mcp_init();
    init_err_ = testing::internal::GetCapturedStderr();
  }
  std::string files_ = home_.path() + "/files";
  std::string init_err_;
};

TEST_F(McpNpm, ThreeServersStartAndAnswer) {
  MCP_NEED_NPM("server-everything");
  MCP_NEED_NPM("server-filesystem");
  MCP_NEED_NPM("server-memory");
  start_three();
  EXPECT_EQ(init_err_, "");  // no terminal: the spinner and its summary draw nothing
  ASSERT_EQ(server_names(), (std::vector<std::string>{"everything", "filesystem", "memory"})) << init_err_;
  EXPECT_TRUE(has(tools_of("everything"), "everything:echo"));
  EXPECT_TRUE(has(tools_of("filesystem"), "filesystem:read_text_file"));
  EXPECT_TRUE(has(tools_of("memory"), "memory:read_graph"));

  auto echo = call("everything:echo", R"({"message":"ping"})");
  EXPECT_EQ(echo.rc, 0);
  EXPECT_EQ(echo.text, "Echo: ping");

  // The server asked roots/list after the handshake; answering it kept its
  // folder argument in force.
  auto dirs = call("filesystem:list_allowed_directories");
  EXPECT_EQ(dirs.rc, 0) << dirs.text;
  char real[4096];
  ASSERT_NE(realpath(files_.c_str(), real), nullptr);
  EXPECT_NE(dirs.text.find(real), std::string::npos) << dirs.text;
  auto read = call("filesystem:read_text_file", "{\"path\":\"" + files_ + "/hello.txt\"}");
  EXPECT_EQ(read.rc, 0) << read.text;
  EXPECT_NE(read.text.find("hello from the folder"), std::string::npos) << read.text;
  // A tool's own failure is a failure.
  auto denied = call("filesystem:read_text_file", "{\"path\":\"" + home_.file("outside.txt") + "\"}");
  EXPECT_EQ(denied.rc, MORVEK_ERR_MCP_SERVER);
  EXPECT_NE(denied.text.find("Access denied"), std::string::npos) << denied.text;

  auto graph = call("memory:create_entities",
                    R"({"entities":[{"name":"morvek","entityType":"program","observations":["tested"]}]})");
  EXPECT_EQ(graph.rc, 0) << graph.text;
  EXPECT_NE(call("memory:read_graph").text.find("morvek"), std::string::npos);
}

// The child sees its configured pairs (even a token, since it was asked
// for) and none of our credentials.
TEST_F(McpNpm, ServerEnvironmentHoldsNoCredentials) {
  MCP_NEED_NPM("server-everything");
  start_three();
  auto env = call("everything:get-env");
  ASSERT_EQ(env.rc, 0) << env.text;
  EXPECT_NE(env.text.find("MCP_TEST_SETTING"), std::string::npos);
  EXPECT_NE(env.text.find("configured-token"), std::string::npos);
  for (const char *leak : {"OPENAI_API_KEY", "sk-must-not-leak", "ghp-must-not-leak", "MORVEK_"})
    EXPECT_EQ(env.text.find(leak), std::string::npos) << leak << " reached the server";
}

TEST_F(McpNpm, KilledServerIsRestarted) {
  MCP_NEED_NPM("server-everything");
  start_three();
  ASSERT_GE(morvek_mcp_server_count(), 1);
  // `exec node` keeps the shell's pid: the server is our direct child.
  pid_t pid = mcptest::child_with("server-everything");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  mcptest::wait_dead(pid);
  size_t before = tools_of("everything").size();
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_mcp_healthcheck(arena_), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "morvek: MCP healthcheck — restarting server 'everything' (send failed)\n");
  EXPECT_EQ(tools_of("everything").size(), before);
  EXPECT_EQ(call("everything:echo", R"({"message":"back"})").text, "Echo: back");
  EXPECT_EQ(call("filesystem:list_allowed_directories").rc, 0);
}

// The SDK's Streamable HTTP server, run by tools/mcp_http_server.mjs.
class McpHttp : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    if (!mcptest::have_file(mcptest::peers_dir() + "/@modelcontextprotocol/sdk/package.json"))
      GTEST_FAIL() << "needs @modelcontextprotocol/sdk under build/peers (run .ci/setup-peers)";
    if (!testkit::have_tool("node")) GTEST_FAIL() << "needs node";
    std::string script = std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/mcp_http_server.mjs";
    std::string peers = std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers";
    const char *argv[] = {"node", script.c_str(), peers.c_str(), nullptr};
    ASSERT_EQ(morvek_sys_spawn_pipes("node", const_cast<char *const *>(argv), true, nullptr, &pid_, &in_, &out_), 0);
    std::string port;
    char c;
    struct pollfd p = {out_, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && read(out_, &c, 1) == 1 && c != '\n') port += c;
    ASSERT_FALSE(port.empty()) << "the HTTP server did not start";
    url_ = "http://127.0.0.1:" + port + "/mcp";
    morvek_netpolicy_set_allow_local(1);
  }
  void TearDown() override {
    McpTest::TearDown();
    morvek_netpolicy_set_allow_local(0);
    if (in_ >= 0) close(in_);  // the server exits at the end of its input
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string url_;
};

TEST_F(McpHttp, SessionIdComesBack) {
  EXPECT_EQ(start({{"web", "", url_}}), 1);
  ASSERT_EQ(server_names(), (std::vector<std::string>{"web"}));
  auto r = call("web:echo", R"({"message":"over http"})");
  EXPECT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "Echo: over http");
  // Refresh lists the tools again in the same session.
  EXPECT_EQ(morvek_mcp_refresh(arena_), 1);
}

TEST_F(McpHttp, MessageWithoutSessionIsRefused) {
  // A slot as the client fills it, opened and initialised by hand (the
  // server holds one session), so the stored id can be dropped between two
  // messages.
  morvek_mcp_server_t s = mcptest::http_slot("raw", url_, 10000);
  ASSERT_EQ(s.transport->open(&s, arena_), 0);
  std::unique_ptr<morvek_mcp_server_t, void (*)(morvek_mcp_server_t *)> closer(&s, morvek_mcp_server_close);
  ASSERT_EQ(morvek_mcp_initialize(&s, arena_), 0);
  EXPECT_NE(s.session_id[0], '\0');
  s.session_id[0] = '\0';
  EXPECT_GT(s.transport->request(&s, s.next_id++, "tools/list", "{}"), 0);
  EXPECT_NE(std::string(s.rbuf).find("Bad Request: Mcp-Session-Id header is required"), std::string::npos) << s.rbuf;
}

TEST_F(McpHttp, LocalServerRefusedByDefault) {
  morvek_netpolicy_set_allow_local(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(start({{"web", "", url_}}), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "morvek: MCP server 'web' failed to start (transport open)\n");
  EXPECT_EQ(morvek_mcp_server_count(), 0);
  morvek_url_t u;
  ASSERT_EQ(morvek_url_parse(url_.c_str(), &u), 0);
  EXPECT_EQ(morvek_mcp_http_policy_check(&u), MORVEK_ERR_MCP_HTTP);
}

}  // namespace

namespace {

// A POST whose reply never comes ends on the interrupt flag with -4 (not as
// an HTTP failure), and the handler says so.
TEST(McpHttpInterrupt, StalledPostEndsOnTheFlag) {
  signal(SIGPIPE, SIG_IGN);
  provfix::Provider stall(R"({"steps":[{"stall":true}]})");
  std::string url = "http://127.0.0.1:" + std::to_string(stall.port()) + "/mcp";
  morvek_netpolicy_set_allow_local(1);
  morvek_mcp_server_t s = mcptest::http_slot("stalled", url, 60000);
  morvek_arena_ptr arena(morvek_arena_new(0));
  ASSERT_EQ(s.transport->open(&s, arena.get()), 0);
  int rc;
  std::chrono::steady_clock::duration waited;
  {
    mcptest::InterruptAfter ctrl_c(1000);
    auto t0 = std::chrono::steady_clock::now();
    rc = s.transport->request(&s, s.next_id++, "tools/call", "{}");
    waited = std::chrono::steady_clock::now() - t0;
  }
  morvek_netpolicy_set_allow_local(0);
  morvek_mcp_server_close(&s);
  EXPECT_EQ(rc, -4);
  EXPECT_LT(waited, std::chrono::seconds(30));  // far below the 60 s timeout
}

}  // namespace
