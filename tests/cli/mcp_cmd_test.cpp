// The models and mcp subcommands as a user runs them: the model list with
// what the program knows of each model, and mcp.json edited from the command
// line, with a real server (the memory preset, started by npx from the cache
// .ci/setup-peers filled, offline) and the scripted fake server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "config_cmd_fixture.h"
#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using cfgtest::contains;

namespace {

// npx finds the memory preset's package in this cache and never asks the
// registry; every run that may start servers gets both variables.
std::string npm_env() {
  // The path is quoted because the text becomes part of a shell command line.
  return "npm_config_cache=" + testkit::shell_quote(std::string(MORVEK_TEST_SOURCE_DIR) + "/build/npm-cache") +
         " npm_config_offline=true";
}

// mcp() runs one subcommand as a separate process, so state passes between calls only through
// files. mcp_json() reads the file afresh each time and therefore shows what the last command left
// behind.
class McpCmd : public cfgtest::Cmd {
 protected:
  testkit::RunResult mcp(const std::string &args) { return run("mcp " + args, npm_env()); }
  std::string mcp_json() const { return testkit::read_file(home_ + "/.config/morvek/mcp.json"); }
  std::string fake() const {
    return "python3 " + std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/mcp_fake.py";
  }
};

TEST_F(McpCmd, EnvAndFiltersMergeIntoTheEntry) {
  ASSERT_EQ(mcp("add fetch srv").status, 0);
  // The argument is split at its first '=' only: the key is A and the value "b=c".
  auto e = mcp("env srv A=b=c");
  EXPECT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(contains(e.out, "Updated env for 'srv' (1 vars).")) << e.out;
  EXPECT_TRUE(contains(mcp_json(), "\"A\":\"b=c\"")) << mcp_json();
  ASSERT_EQ(mcp("env srv B=1").status, 0);
  // The number printed is the size of the whole env, not of the change: A gives 1, B makes it 2,
  // and a new value for A leaves it at 2.
  auto replaced = mcp("env srv A=new");
  EXPECT_TRUE(contains(replaced.out, "(2 vars)")) << replaced.out;
  EXPECT_TRUE(contains(mcp_json(), "\"A\":\"new\"")) << mcp_json();

  // The preset's own pattern, then three new ones; a repeat is not added.
  auto inc = mcp("include srv 'a, b,,c'");
  // Commas and blanks both separate patterns and empty pieces are dropped, so 'a, b,,c' yields a,
  // b and c; with the preset's pattern that makes 4.
  EXPECT_EQ(inc.status, 0) << inc.err;
  EXPECT_TRUE(contains(inc.out, "Updated include filter for 'srv' (4 patterns).")) << inc.out;
  // Both patterns are already present, so the total stays at 4.
  EXPECT_TRUE(contains(mcp("include srv 'b c'").out, "(4 patterns)"));
  std::string twenty;
  // Builds "x0,x1,...,x19," with a trailing comma. A filter holds at most 16 patterns, so x0 to
  // x15 are kept and x16 to x19 are left out.
  for (int i = 0; i < 20; i++) twenty += "x" + std::to_string(i) + ",";
  auto exc = mcp("exclude srv " + twenty);
  EXPECT_TRUE(contains(exc.out, "Updated exclude filter for 'srv' (16 patterns).")) << exc.out;
  EXPECT_TRUE(contains(mcp_json(), "\"x15\"")) << mcp_json();
  EXPECT_FALSE(contains(mcp_json(), "\"x16\"")) << mcp_json();
}

TEST_F(McpCmd, RefusalsLeaveMcpJsonByteIdentical) {
  // The file needs a real entry first; otherwise the comparison could not show that a refused
  // command keeps existing content, and "add fetch srv" would not meet a duplicate.
  ASSERT_EQ(mcp("add fetch srv").status, 0);
  const std::string before = mcp_json();
  // err is the expected beginning of the error output, not all of it. The "remove nope" case stops
  // at the bracket and so leaves the reason open. args goes through a shell, which is why ', ,' is
  // quoted.
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"add", 2, "morvek mcp add: <preset> is required.\n"},
      {"add custom", 2, "morvek mcp add: unknown preset 'custom'.\n"},
      {"add fetch srv", 2, "morvek mcp add: failed (File exists)\n"},
      {"remove", 2, "morvek mcp remove: <name> is required.\n"},
      {"remove nope", 2, "morvek mcp remove: 'nope' failed ("},
      {"env srv", 2, "morvek mcp env: <name> and KEY=VALUE are required.\n"},
      {"env srv NOEQUALS", 2, "morvek mcp env: missing '=' in 'NOEQUALS'.\n"},
      {"env nope A=1", 2, "morvek mcp env: server 'nope' not found in mcp.json.\n"},
      {"include srv", 2, "morvek mcp include: <name> and patterns are required.\n"},
      {"exclude srv ', ,'", 2, "morvek mcp exclude: no patterns parsed from ', ,'.\n"},
      {"include nope a", 2, "morvek mcp include: server 'nope' not found in mcp.json.\n"},
  };
  for (const Case &c : cases) {
    auto r = mcp(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << c.args;
    // All cases share one file, so a change made by any of them would show here at once, under
    // that case's arguments.
    EXPECT_EQ(mcp_json(), before) << c.args;
  }
}

TEST_F(McpCmd, ServersOfTheConfigurationFileAreListedAsRunning) {
  // Servers can also be declared by dotted keys in the configuration file. No mcp.json is written
  // here, so the listing has to report it as empty and still show both servers.
  testkit::write_file(config_, "mcp.server.one = " + fake() + "\nmcp.server.two = " + fake() + "\n");
  auto r = mcp("list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "No MCP servers in mcp.json.\nRunning servers (from INI config, 2):\n  one\n  two\n"))
      << r.out;
  // A server name after "tools" limits the output to that server; both run the same fake, so only
  // the prefix tells them apart.
  auto tools = mcp("tools one");
  EXPECT_TRUE(contains(tools.out, "one:echo\n")) << tools.out;
  EXPECT_FALSE(contains(tools.out, "two:")) << tools.out;
}

TEST_F(McpCmd, MemoryPresetRunsFromTheCache) {
  // npx keeps the packages it has fetched under _npx. Without them the test fails in CI, where the
  // set-up is expected, and is skipped elsewhere.
  if (access((std::string(MORVEK_TEST_SOURCE_DIR) + "/build/npm-cache/_npx").c_str(), F_OK) != 0 ||
      !testkit::have_tool("npx")) {
    if (testkit::in_ci()) FAIL() << "needs npx and build/npm-cache (.ci/setup-peers)";
    GTEST_SKIP() << "needs npx and build/npm-cache (.ci/setup-peers)";
  }
  auto add = mcp("add memory");
  ASSERT_EQ(add.status, 0) << add.err;
  // The match ends at the '@', so a different package version does not break the test.
  EXPECT_TRUE(contains(add.out, "  Command: npx -y @modelcontextprotocol/server-memory@")) << add.out;
  auto list = mcp("list");
  EXPECT_TRUE(contains(list.out, "MCP servers in mcp.json (1):\n  memory           npx -y ")) << list.out;
  EXPECT_TRUE(contains(list.out, "  (running)\n")) << list.out << list.err;
  auto tools = mcp("tools memory");
  EXPECT_TRUE(contains(tools.out, "memory:read_graph\n")) << tools.out << tools.err;
  auto all = mcp("tools");
  EXPECT_TRUE(contains(all.out, "read_graph")) << all.out.substr(0, 200);
  auto rm = mcp("remove memory");
  EXPECT_EQ(rm.out, "Removed MCP server 'memory' from mcp.json.\n");
}

TEST_F(McpCmd, UnknownVerbStartsAChat) {
  // An unknown verb is no usage error. Only the absence of the subcommand's messages is checked,
  // not the exit status.
  auto r = mcp("frobnicate");
  EXPECT_FALSE(contains(r.err, "mcp is not available")) << r.err;
  EXPECT_FALSE(contains(r.out, "MCP servers")) << r.out;
}

TEST_F(McpCmd, ModelsPrintsWhatIsKnownOfEachModel) {
  provfix::Provider prov(
      R"({"models":{"object":"list","data":[{"id":"gpt-4o-mini"},{"id":"my-gpt-4.1-proxy"},{"id":"zz-unknown"}]}})");
  testkit::write_file(config_, "api_base = " + prov.base() + "\napi_key = k\nmodel = gpt-4o-mini\n");
  auto r = run("models");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Available models (3):\n  gpt-4o-mini\n      ctx=131072")) << r.out;
  // This id is not an exact model name; its values come from the "gpt-4.1" inside it. The position
  // is kept so that the next search starts at this entry and cannot be satisfied by gpt-4o-mini
  // before it.
  size_t proxy = r.out.find("  my-gpt-4.1-proxy\n      ctx=1048576");
  ASSERT_NE(proxy, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  responses_api\n", proxy), std::string::npos) << r.out;
  // An unknown model still gets a context size, but the figure is left open.
  EXPECT_TRUE(contains(r.out, "  zz-unknown\n      ctx=")) << r.out;

  // Nothing listens on this port, so the query cannot connect. Status 69 is EX_UNAVAILABLE of
  // sysexits.h, and standard output must stay empty, without even the list's heading.
  testkit::write_file(config_, "api_base = http://127.0.0.1:" + std::to_string(provfix::dead_port()) +
                                   "/v1\napi_key = k\n");
  auto dead = run("models");
  EXPECT_EQ(dead.status, 69);
  EXPECT_EQ(dead.out, "");
  EXPECT_TRUE(contains(dead.err, "morvek models: query failed\n")) << dead.err;
}

}  // namespace
