// /mcp in the REPL under tmux: plan mode refuses only the edits, a secret
// never goes on the command line nor into the history file, and a server
// added with /mcp add serves the very next prompt's request.
#include <gtest/gtest.h>

#include <string>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

// Runs /mcp in a live REPL and checks its effects on the screen, in mcp.json and the history file
// under the temporary home, and in the requests the scripted provider received. cli() changes
// mcp.json from a separate process, while command() types into the running one. Each test calls
// provider() before start(), since that writes the configuration the program reads, and waits for
// text on screen before it looks at a file or at the requests.
class ReplMcp : public repltest::Repl {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("tmux");
    Repl::SetUp();
  }
  void cli(const std::string &args) {
    auto r = testkit::run_shell("env HOME=" + testkit::shell_quote(home_) + " MORVEK_CONFIG_PATH=" +
                                testkit::shell_quote(config_) + " " + testkit::shell_quote(testkit::morvek_bin()) +
                                " " + args + " </dev/null");
    ASSERT_EQ(r.status, 0) << args << r.err;
  }
  void command(const std::string &line) {
    tmux_->type(line);
    tmux_->keys("Enter");
  }
  std::string mcp_json() const { return testkit::read_file(home_ + "/.config/morvek/mcp.json"); }
  std::string fake() const { return "python3 " + std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/mcp_fake.py"; }
};

TEST_F(ReplMcp, PlanModeRefusesOnlyTheEdits) {
  provider(steps({text_step("x")}), "permission_mode = plan\n");
  // The same configuration is in plan mode here, yet the command line may still add the server;
  // this gives the edits below an existing srv to name.
  cli("mcp add fetch srv");
  const std::string before = mcp_json();
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  const char *edits[] = {"/mcp add", "/mcp edit srv", "/mcp remove srv", "/mcp env srv A=1",
                         "/mcp include srv a", "/mcp exclude srv a"};
  size_t n = 0;
  for (const char *e : edits) {
    command(e);
    // All six refusals print the same text, so the count must climb from 1 to 6; a plain wait
    // would accept the first refusal for every later command.
    ASSERT_TRUE(tmux_->wait_count("MCP config changes are blocked in PLAN mode.", ++n)) << e << tmux_->screen();
  }
  command("/mcp presets");
  EXPECT_TRUE(tmux_->wait_for("A `Custom` slot is also available for arbitrary MCP servers.")) << tmux_->screen();
  command("/mcp refresh");
  EXPECT_TRUE(tmux_->wait_for("MCP refresh: ")) << tmux_->screen();
  command("/mcp healthcheck");
  EXPECT_TRUE(tmux_->wait_for("MCP healthcheck: ")) << tmux_->screen();
  command("/mcp tools srv");
  EXPECT_TRUE(tmux_->wait_for("No tools found for server 'srv'.")) << tmux_->screen();
  command("/mcp list");
  EXPECT_TRUE(tmux_->wait_for("No MCP servers registered")) << tmux_->screen();
  EXPECT_EQ(mcp_json(), before);
  quit();
}

TEST_F(ReplMcp, SecretsStayOffTheLineAndOutOfTheHistory) {
  provider(steps({text_step("x")}));
  cli("mcp add fetch srv");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  struct Key {
    const char *name;
    // The lower-case name checks that case does not matter. NODE_PATH and KEYRING_DIR contain
    // "PAT" and "KEY" inside longer words and must still be accepted.
    bool refused;
  } keys[] = {{"GITHUB_TOKEN", true},        {"github_personal_access_token", true}, {"BRAVE_API_KEY", true},
              {"OPENAPI_MCP_HEADERS", true}, {"NODE_PATH", false},                   {"KEYRING_DIR", false}};
  size_t refusals = 0, updates = 0;
  for (const Key &k : keys) {
    command(std::string("/mcp env srv ") + k.name + "=v1");
    if (k.refused)
      ASSERT_TRUE(tmux_->wait_count(std::string("Refusing to put ") + k.name + " on the command line", 1))
          << k.name << tmux_->screen();
    else
      ASSERT_TRUE(tmux_->wait_count("Updated env for 'srv'", ++updates)) << k.name << tmux_->screen();
    if (k.refused) refusals++;
  }
  EXPECT_EQ(mcp_json().find("GITHUB_TOKEN"), std::string::npos);
  const std::string secret = "ghp-typed-secret-value";
  command("/mcp env srv GITHUB_TOKEN");
  // The colon and space set the prompt apart from the earlier refusal and from the typed command.
  // Typing before it appears could put the secret on the command line.
  ASSERT_TRUE(tmux_->wait_for("GITHUB_TOKEN: ")) << tmux_->screen();
  tmux_->type(secret);
  tmux_->keys("Enter");
  // NODE_PATH and KEYRING_DIR brought the count to 2, so this waits for the third update.
  ASSERT_TRUE(tmux_->wait_count("Updated env for 'srv'", ++updates)) << tmux_->screen();
  // The capture reaches 200 lines into the scrollback and joins wrapped lines, so a secret split
  // at the pane's edge would still be found.
  EXPECT_EQ(tmux_->screen().find(secret), std::string::npos) << tmux_->screen();
  EXPECT_NE(mcp_json().find(secret), std::string::npos);
  quit();

  std::string history = home_ + "/.local/share/morvek/history";
  EXPECT_EQ(testkit::read_file(history).find("/mcp env"), std::string::npos) << testkit::read_file(history);
  // A second REPL loads and saves the history again: still no such line.
  restart_tmux();
  // The new tmux server starts with an empty screen, so ready() cannot match the banner of the
  // first run.
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  command("/mcp list");
  ASSERT_TRUE(tmux_->wait_for("MCP servers")) << tmux_->screen();
  quit();
  std::string again = testkit::read_file(history);
  EXPECT_EQ(again.find("/mcp env"), std::string::npos) << again;
  // Finding this line shows that the history was really written, so the missing env lines are not
  // just the result of an empty file.
  EXPECT_NE(again.find("/mcp list"), std::string::npos) << again;
}

TEST_F(ReplMcp, AnAddedServerServesTheNextPrompt) {
  provider(steps({text_step("first"), text_step("second")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  command("/mcp add");
  ASSERT_TRUE(tmux_->wait_for("Pick an MCP server preset")) << tmux_->screen();
  tmux_->keys("1");  // Custom
  ASSERT_TRUE(tmux_->wait_for("Server name [custom]: ")) << tmux_->screen();
  tmux_->type("fake");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Command to run: ")) << tmux_->screen();
  tmux_->type(fake());
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Tool include filter []: ")) << tmux_->screen();
  // An empty answer keeps the default shown in the brackets, which is no filter.
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Added MCP server 'fake'")) << tmux_->screen();
  command("hello");
  ASSERT_TRUE(tmux_->wait_for("first")) << tmux_->screen();
  auto posts = chat_requests();
  ASSERT_FALSE(posts.empty());
  // The first model call must already carry this text from the added server, without a restart in
  // between.
  EXPECT_NE(posts[0].body.find("Echo a text"), std::string::npos) << posts[0].body.substr(0, 400);
  EXPECT_TRUE(tmux_->wait_for("[mcp.json change detected")) << tmux_->screen();
  quit();
}

// mcp.json changed from another shell: /mcp refresh reads it first.
TEST_F(ReplMcp, RefreshReadsAChangedFileFirst) {
  provider(steps({text_step("x")}));
  // Repl::SetUp makes only the home folder itself, so the path below it has to exist before the
  // file is written.
  testkit::run_shell("mkdir -p " + testkit::shell_quote(home_ + "/.config/morvek"));
  testkit::write_file(home_ + "/.config/morvek/mcp.json",
                      "{\"servers\":[{\"name\":\"fake\",\"command\":\"" + fake() + "\"}]}");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  // The REPL has already started with the old file, so this edit comes from another process behind
  // its back.
  cli("mcp env fake A=b");
  // The file's time moves on by whole seconds, as another shell's later
  // edit would, without waiting for the clock.
  testkit::run_shell("touch -d '+5 seconds' " + testkit::shell_quote(home_ + "/.config/morvek/mcp.json"));
  command("/mcp refresh");
  ASSERT_TRUE(tmux_->wait_for("MCP refresh: ")) << tmux_->screen();
  std::string s = tmux_->screen();
  size_t reload = s.find("[mcp.json change detected");
  ASSERT_NE(reload, std::string::npos) << s;
  // Later output stands further down the screen, so the smaller offset means the reload was
  // reported before the refresh result.
  EXPECT_LT(reload, s.find("MCP refresh: "));
  quit();
}

}  // namespace
