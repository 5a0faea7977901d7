// MCP servers in the chat: the start-up summary under a real terminal, and
// a model's call of an MCP tool by its wire name whose result reaches the
// next request. The servers are the npm reference servers under build/peers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "net/provider_fixture.h"
#include "runtime/proc/proc.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

std::string npm_server(const std::string &name) {
  return std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers/node_modules/@modelcontextprotocol/" + name +
         "/dist/index.js";
}

// A macro and not a function, because FAIL() returns from the function it stands in and so has to
// end the test body itself. A missing package or node fails the test instead of skipping it. The
// do/while makes the two checks a single statement.
#define NEED_NPM(name)                                                                                  \
  do {                                                                                                  \
    if (access(npm_server(name).c_str(), R_OK) != 0)                                                    \
      FAIL() << "needs @modelcontextprotocol/" << (name) << " under build/peers (run .ci/setup-peers)";  \
    if (!testkit::have_tool("node")) FAIL() << "needs node";                                            \
  } while (0)

// Escapes only quotes and backslashes, so a"b becomes "a\"b" with its outer quotes. Control
// characters pass through as they are, so callers must not hand in text with line breaks.
std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// mcp.json in the home's configuration folder.
void write_mcp_json(const std::string &home, const std::string &servers) {
  // mkdir creates one level at a time, so the parent comes first and home itself must already
  // exist. The results are ignored, which lets a folder that is already there pass.
  mkdir((home + "/.config").c_str(), 0700);
  mkdir((home + "/.config/morvek").c_str(), 0700);
  testkit::write_file(home + "/.config/morvek/mcp.json", "{\"servers\":[" + servers + "]}");
}

// Builds one entry of the "servers" array. args is appended to a shell command line as it stands,
// so the caller quotes it; extra is raw JSON placed before the closing brace and must start with a
// comma.
std::string server(const std::string &name, const std::string &package, const std::string &args = "",
                   const std::string &extra = "") {
  std::string cmd = "exec node " + testkit::shell_quote(npm_server(package)) + (args.empty() ? "" : " " + args);
  return "{\"name\":\"" + name + "\",\"command\":" + json_text(cmd) + extra + "}";
}

class McpRepl : public repltest::Repl {};

TEST_F(McpRepl, SummaryAfterStartingThreeServers) {
  if (testing::Test::IsSkipped()) return;
  NEED_NPM("server-everything");
  NEED_NPM("server-filesystem");
  NEED_NPM("server-memory");
  provider(steps({text_step("hello")}));
  // The file has to be in place before start(), since the servers are launched at start-up. The
  // filesystem server gets the project folder as its argument, and the memory server is pointed at
  // a file in the test's home so that its data stays there.
  write_mcp_json(home_, server("everything", "server-everything") + "," +
                            server("filesystem", "server-filesystem", testkit::shell_quote(project_)) + "," +
                            server("memory", "server-memory", "",
                                   ",\"env\":{\"MEMORY_FILE_PATH\":" + json_text(home_ + "/memory.jsonl") + "}"));
  start();
  // The names appear in the order of mcp.json. The long limit leaves time for three node processes
  // to start; the tool count after the dash is not pinned.
  ASSERT_TRUE(tmux_->wait_for("✓ MCP: everything, filesystem, memory — ", 30000)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("tools, ")) << tmux_->screen();
  // Input is typed only once the prompt is ready, after the summary has been seen.
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0", 20000)) << tmux_->screen();
}

// One-shot: the model asks for "everything__echo"; the tool's answer is in
// the request that follows.
TEST(McpOneshot, ModelCallsAnMcpToolByItsWireName) {
  NEED_NPM("server-everything");
  testkit::TempDir dir;
  std::string home = dir.path() + "/home";
  mkdir(home.c_str(), 0700);
  // The wire name is the server's name from mcp.json, two underscores and the tool's own name. The
  // first step makes the model call it, the second ends the run after the result has been sent
  // back.
  provfix::Provider prov(
      steps({tool_step("call_1", "everything__echo", R"({"message":"via the model"})"), text_step("done")}));
  testkit::write_file(dir.file("config"), "api_base = " + prov.base() + "\napi_key = k\nmodel = test-model\n");
  testkit::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  write_mcp_json(home, server("everything", "server-everything"));
  std::string cmd = "cd " + testkit::shell_quote(dir.path()) + " && env HOME=" + testkit::shell_quote(home) +
                    " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir.file("config")) +
                    " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir.file("resolv.conf")) +
                    " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " --auto-approve";
  // No prompt is on the command line; it arrives on standard input.
  auto r = testkit::run_shell(cmd, "echo something\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<provfix::Logged> chats;
  for (auto &l : prov.requests())
    if (l.method == "POST") chats.push_back(l);
  ASSERT_EQ(chats.size(), 2u) << r.err;
  EXPECT_NE(chats[0].body.find("everything__echo"), std::string::npos);  // offered by its wire name
  // The "Echo: " prefix is added by the server. The message alone would prove nothing, because the
  // call's arguments also hold it.
  EXPECT_NE(chats[1].body.find("Echo: via the model"), std::string::npos) << chats[1].body;
}

// The SDK's HTTP server from mcp.json: reached with --allow-local (its
// event-stream replies and session id carried through a whole one-shot run),
// refused at start-up without it.
TEST(McpOneshot, HttpServerNeedsAllowLocal) {
  // The SDK is a library without the dist/index.js that npm_server() points to, so its
  // package.json is checked instead.
  if (access((std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers/node_modules/@modelcontextprotocol/sdk/package.json")
                 .c_str(),
             R_OK) != 0)
    FAIL() << "needs @modelcontextprotocol/sdk under build/peers (run .ci/setup-peers)";
  if (!testkit::have_tool("node")) FAIL() << "needs node";
  std::string script = std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/mcp_http_server.mjs";
  std::string peers = std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers";
  const char *argv[] = {"node", script.c_str(), peers.c_str(), nullptr};
  pid_t pid = -1;
  int in = -1, out = -1;
  // in is the write end of the server's standard input and out the read end of its output; both
  // stay open while the server is needed.
  ASSERT_EQ(morvek_sys_spawn_pipes("node", const_cast<char *const *>(argv), true, nullptr, &pid, &in, &out), 0);
  // The server's first output line is its port. Reading byte by byte stops at the newline; 20
  // seconds without output, end of file or an error also ends the loop, and if nothing was read
  // the port stays empty.
  std::string port;
  char c;
  struct pollfd p = {out, POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(out, &c, 1) == 1 && c != '\n') port += c;
  // A destructor does the clean-up because a failing ASSERT returns early from the test. It is set
  // up before the first check on the port, so the child is reaped on that path too. The input must
  // be closed before waitpid, or the wait would not end.
  struct stop_server {
    pid_t pid;
    int in, out;
    ~stop_server() {
      close(in);  // it ends with its input
      close(out);
      int st;
      waitpid(pid, &st, 0);
    }
  } stopper{pid, in, out};
  ASSERT_FALSE(port.empty());

  testkit::TempDir dir;
  std::string home = dir.path() + "/home";
  mkdir(home.c_str(), 0700);
  write_mcp_json(home, "{\"name\":\"web\",\"url\":\"http://127.0.0.1:" + port + "/mcp\"}");
  testkit::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  // Each provider has its own base address, so the configuration is rewritten for every run;
  // mcp.json stays the same and only the flags decide whether the server is reached.
  auto run = [&](provfix::Provider &prov, const std::string &flags) {
    testkit::write_file(dir.file("config"), "api_base = " + prov.base() + "\napi_key = k\nmodel = test-model\n");
    std::string cmd = "cd " + testkit::shell_quote(dir.path()) + " && env HOME=" + testkit::shell_quote(home) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " " + flags;
    return testkit::run_shell(cmd, "echo over http\n");
  };
  {
    // The refusal is looked for in the error output only; the exit status of this run is not
    // checked.
    provfix::Provider prov(steps({text_step("no tools")}));
    auto r = run(prov, "--auto-approve");
    EXPECT_NE(r.err.find("morvek: MCP server 'web' failed to start (transport open)\n"), std::string::npos) << r.err;
  }
  provfix::Provider prov(
      steps({tool_step("call_1", "web__echo", R"({"message":"over http"})"), text_step("done")}));
  auto r = run(prov, "--auto-approve --allow-local");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("failed to start"), std::string::npos) << r.err;
  std::vector<provfix::Logged> chats;
  for (auto &l : prov.requests())
    if (l.method == "POST") chats.push_back(l);
  ASSERT_EQ(chats.size(), 2u) << r.err;
  // As in the test above, the prefix comes from the server, so this is a real result and not the
  // call's arguments.
  EXPECT_NE(chats[1].body.find("Echo: over http"), std::string::npos) << chats[1].body;
}

}  // namespace
