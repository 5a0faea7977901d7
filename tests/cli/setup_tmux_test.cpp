// The setup wizard under a real terminal (tmux), against the scripted
// provider: the provider phase with its pickers and prompts, a key that never
// shows on screen, cancels that end the wizard or only skip a step, the MCP
// step, the first run and /setup. And what saves write: only the keys a
// command or the wizard set, never environment, project or provider values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "cli/setup.h"
#include "runtime/config/config.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

const char kModels[] = R"("models":{"object":"list","data":[{"id":"alpha"},{"id":"beta-model"}]})";

class Wizard : public repltest::Repl {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("tmux");
    Repl::SetUp();
    prov_ = std::make_unique<provfix::Provider>(std::string(R"({"steps":[)") + text_step_json() + "]," + kModels +
                                                "}");
  }
  static std::string text_step_json() { return text_step("hello from the model"); }
  bool at(const std::string &text, int ms = 15000) { return tmux_->wait_for(text, ms); }
  void key(const std::string &k) { tmux_->keys(k); }
  void line(const std::string &text) {
    tmux_->type(text);
    tmux_->keys("Enter");
  }
  std::string file() const { return testkit::read_file(config_); }
  mode_t mode_of(const std::string &p) const {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  testkit::RunResult cli(const std::string &args, const std::string &env = "") {
    return testkit::run_shell("cd " + testkit::shell_quote(project_) + " && env -u OPENAI_API_KEY -u MORVEK_YES HOME=" +
                              testkit::shell_quote(home_) + " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config_) +
                              " " + env + " " + testkit::shell_quote(testkit::morvek_bin()) + " " + args + " </dev/null");
  }
  // The provider phase of a new "local" section up to the key prompt.
  void add_local_until_key() {
    ASSERT_TRUE(at("Pick a provider preset")) << tmux_->screen();
    key("7");  // Ollama local
    ASSERT_TRUE(at("Profile name [local]: ")) << tmux_->screen();
    key("Enter");
    ASSERT_TRUE(at("API base URL [http://127.0.0.1:11434/v1]: ")) << tmux_->screen();
    line(prov_->base());
    ASSERT_TRUE(at("Credential source")) << tmux_->screen();
    key("1");  // literal key
    ASSERT_TRUE(at("API key: ")) << tmux_->screen();
  }
  std::string wizard_env() const { return "OPENAI_API_KEY="; }
  // Answers one question after another: each step waits for its text, then
  // sends its keys (tmux key names; "=text" types the text and Enter).
  bool talk(std::initializer_list<std::pair<std::string, std::string>> dialogue) {
    for (const auto &[wait, keys] : dialogue) {
      if (!at(wait)) {
        ADD_FAILURE() << "waited for " << wait << "\n" << tmux_->screen();
        return false;
      }
      if (!keys.empty() && keys[0] == '=')
        line(keys.substr(1));
      else if (!keys.empty())
        key(keys);
    }
    return true;
  }
  // The model picker's first row and an empty limit.
  bool model_and_limit() { return talk({{"Select a model", "Enter"}, {"Max tokens", "Enter"}}); }
  // No MCP server, no behaviour step, then the exit status.
  bool finish(int status = 0) {
    return talk({{"Configure an MCP server now? [y/N]: ", "Enter"}, {"Configure morvek behavior", "Enter"},
                 {"EXITED rc=" + std::to_string(status), ""}});
  }
};

TEST_F(Wizard, WalksThroughPresetNameKeyModelAndLimit) {
  start("setup", wizard_env());
  ASSERT_TRUE(at("morvek setup")) << tmux_->screen();
  add_local_until_key();
  const std::string secret = "sk-typed-secret-0123456789";
  line(secret);
  ASSERT_TRUE(at("Select a model")) << tmux_->screen();
  EXPECT_TRUE(at("beta-model"));
  key("j");
  key("Enter");
  ASSERT_TRUE(at("Max tokens [131072] (0 = auto): ")) << tmux_->screen();
  key("Enter");
  ASSERT_TRUE(at("Active provider \xe2\x86\x92 local")) << tmux_->screen();
  ASSERT_TRUE(at("Configure an MCP server now? [y/N]: "));
  key("Enter");
  ASSERT_TRUE(at("Configure morvek behavior (gate timeouts, hooks, instructions, UI)? [y/N]: "));
  key("Enter");
  ASSERT_TRUE(at("EXITED rc=0")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find(secret), std::string::npos) << tmux_->screen();

  std::string text = file();
  EXPECT_NE(text.find("[provider local]\napi_base = " + prov_->base() + "\napi_key = " + secret + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("model = beta-model\n"), std::string::npos) << text;
  EXPECT_NE(text.find("provider = local\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("context_limit"), std::string::npos) << text;  // empty answer: automatic
  EXPECT_EQ(mode_of(config_), 0600u);
  bool listed = false;
  for (auto &r : prov_->requests())
    listed = listed || (r.method == "GET" && r.header("Authorization") == "Bearer " + secret);
  EXPECT_TRUE(listed);
}

// Esc at each question of the provider phase: "Cancelled.", exit 2, and the
// file as it was.
TEST_F(Wizard, CancelInTheProviderPhaseEndsWithTwo) {
  const std::vector<std::string> stops = {"preset", "name", "base", "credential", "key", "model", "limit"};
  for (const std::string &stop : stops) {
    restart_tmux();
    testkit::write_file(config_, "timeout_ms = 777\n");
    start("setup", wizard_env());
    ASSERT_TRUE(at("Pick a provider preset")) << stop << tmux_->screen();
    if (stop != "preset") {
      key("7");
      ASSERT_TRUE(at("Profile name [local]: ")) << stop;
      if (stop != "name") {
        key("Enter");
        ASSERT_TRUE(at("API base URL")) << stop;
        if (stop != "base") {
          line(prov_->base());
          ASSERT_TRUE(at("Credential source")) << stop;
          if (stop != "credential") {
            key("1");
            ASSERT_TRUE(at("API key: ")) << stop;
            if (stop != "key") {
              line("sk-x");
              ASSERT_TRUE(at("Select a model")) << stop;
              if (stop != "model") {
                key("Enter");
                ASSERT_TRUE(at("Max tokens")) << stop;
              }
            }
          }
        }
      }
    }
    if (stop == "model") {
      // The model picker is skipped with Esc; the typed-name prompt cancels.
      key("Escape");
      ASSERT_TRUE(at("Model name [llama3.1]: ")) << tmux_->screen();
    }
    key("Escape");
    ASSERT_TRUE(at("EXITED rc=2")) << stop << "\n" << tmux_->screen();
    EXPECT_NE(tmux_->screen().find("Cancelled."), std::string::npos) << stop << tmux_->screen();
    EXPECT_EQ(file(), "timeout_ms = 777\n") << stop;
  }
}

TEST_F(Wizard, WhichProviderCancelAndSetAsActive) {
  ASSERT_EQ(cli("provider add --name one --api-base " + prov_->base() + " --no-tls --model alpha").status, 0);
  ASSERT_EQ(cli("provider add --name two --api-base " + prov_->base() + " --no-tls --model beta-model").status, 0);
  std::string before = file();
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?")) << tmux_->screen();
  key("Escape");
  ASSERT_TRUE(at("EXITED rc=2")) << tmux_->screen();
  EXPECT_EQ(file(), before);

  restart_tmux();
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?"));
  key("j");
  key("Enter");
  ASSERT_TRUE(at("What do you want to do with 'two'?")) << tmux_->screen();
  key("2");
  ASSERT_TRUE(at("Active provider \xe2\x86\x92 two")) << tmux_->screen();
  // A later step's cancel only skips it.
  ASSERT_TRUE(talk({{"Configure an MCP server now? [y/N]: ", "Escape"}, {"Configure morvek behavior", "Escape"},
                    {"EXITED rc=0", ""}}));
  EXPECT_NE(file().find("provider = two\n"), std::string::npos) << file();
}

// "Set as active" that cannot read the file any more: 78, nothing saved.
TEST_F(Wizard, SetAsActiveOnAnUnloadableFileExitsSeventyEight) {
  ASSERT_EQ(cli("provider add --name one --api-base " + prov_->base() + " --no-tls --model alpha").status, 0);
  ASSERT_EQ(cli("provider add --name two --api-base " + prov_->base() + " --no-tls --model alpha").status, 0);
  ASSERT_EQ(cli("provider use one").status, 0);
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?"));
  key("2");
  ASSERT_TRUE(at("What do you want to do with 'two'?")) << tmux_->screen();
  std::string saved = file();
  ASSERT_EQ(rename(config_.c_str(), (config_ + ".away").c_str()), 0);
  ASSERT_EQ(mkdir(config_.c_str(), 0700), 0);
  key("2");
  ASSERT_TRUE(at("EXITED rc=78")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("config load failed: config file parse error"), std::string::npos);
  rmdir(config_.c_str());
  EXPECT_EQ(testkit::read_file(config_ + ".away"), saved);
}

TEST(SetupExit, StatusForEachResult) {
  struct Case {
    int result, tty, status;
  } cases[] = {{MORVEK_SETUP_DONE, 1, 0},  {MORVEK_SETUP_ENDED, 1, 2}, {MORVEK_SETUP_ELOAD, 1, 78},
               {MORVEK_SETUP_ESAVE, 1, 70}, {MORVEK_SETUP_DONE, 0, 2},  {MORVEK_SETUP_ESAVE, 0, 2}};
  for (const Case &c : cases) EXPECT_EQ(morvek_setup_exit_status(c.result, c.tty), c.status) << c.result << c.tty;
}

TEST_F(Wizard, McpStepWritesAPrivateFileAndAnMcpCancelOnlySkips) {
  ASSERT_EQ(cli("provider add --name one --api-base " + prov_->base() + " --no-tls --model alpha").status, 0);
  ASSERT_EQ(cli("provider use one").status, 0);
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?"));
  key("Enter");  // the active row edits it
  ASSERT_TRUE(at("Edit [provider one]")) << tmux_->screen();
  ASSERT_TRUE(at("API base URL [" + prov_->base() + "]: "));
  key("Enter");
  ASSERT_TRUE(at("Credentials"));
  key("1");  // keep
  ASSERT_TRUE(model_and_limit());
  ASSERT_TRUE(at("Updated [provider one]")) << tmux_->screen();
  ASSERT_TRUE(at("Configure an MCP server now? [y/N]: "));
  line("y");
  ASSERT_TRUE(at("Pick an MCP server preset")) << tmux_->screen();
  key("9");  // Memory
  ASSERT_TRUE(at("Server name [memory]: ")) << tmux_->screen();
  key("Enter");
  ASSERT_TRUE(at("Tool include filter []: ")) << tmux_->screen();
  key("Enter");
  ASSERT_TRUE(at("(fetches and runs this package version)")) << tmux_->screen();
  ASSERT_TRUE(at("Added MCP server 'memory'"));
  ASSERT_TRUE(at("Configure morvek behavior"));
  key("Enter");
  ASSERT_TRUE(at("EXITED rc=0")) << tmux_->screen();
  std::string mcp = home_ + "/.config/morvek/mcp.json";
  EXPECT_EQ(mode_of(mcp), 0600u);
  EXPECT_NE(testkit::read_file(mcp).find("@modelcontextprotocol/server-memory@"), std::string::npos);

  // Cancelling inside the MCP wizard skips it; setup still ends with 0.
  restart_tmux();
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?"));
  key("Enter");
  ASSERT_TRUE(at("API base URL"));
  key("Escape");  // the edit is part of the provider phase: it ends the wizard
  ASSERT_TRUE(at("EXITED rc=2")) << tmux_->screen();
  restart_tmux();
  ASSERT_EQ(cli("provider add --name two --api-base " + prov_->base() + " --no-tls --model alpha").status, 0);
  start("setup", wizard_env());
  ASSERT_TRUE(at("Which provider?"));
  key("j");
  key("Enter");
  ASSERT_TRUE(at("What do you want to do with 'two'?"));
  key("2");
  ASSERT_TRUE(at("Configure an MCP server now? [y/N]: "));
  line("y");
  ASSERT_TRUE(at("Pick an MCP server preset"));
  key("Escape");
  ASSERT_TRUE(at("Configure morvek behavior"));
  key("Enter");
  ASSERT_TRUE(at("EXITED rc=0")) << tmux_->screen();
}

// Backspace takes a multi-byte character back whole.
TEST_F(Wizard, BackspaceRemovesAWholeCharacter) {
  start("setup", wizard_env());
  ASSERT_TRUE(at("Pick a provider preset")) << tmux_->screen();
  key("7");
  ASSERT_TRUE(at("Profile name [local]: "));
  tmux_->type("ab\xc3\xa9");
  ASSERT_TRUE(at("Profile name [local]: ab\xc3\xa9")) << tmux_->screen();
  key("BSpace");
  line("c");
  ASSERT_TRUE(at("API base URL")) << tmux_->screen();
  line(prov_->base());
  ASSERT_TRUE(at("Credential source"));
  key("3");
  ASSERT_TRUE(at("Select a model"));
  key("Enter");
  ASSERT_TRUE(at("Max tokens"));
  line("0");
  ASSERT_TRUE(finish());
  EXPECT_NE(file().find("[provider abc]\n"), std::string::npos) << file();
}

TEST_F(Wizard, FirstRunWithoutAKeyEntersTheWizardThenTheRepl) {
  start("", wizard_env());
  ASSERT_TRUE(at("Welcome to morvek. No API key is configured")) << tmux_->screen();
  ASSERT_TRUE(at("morvek initial setup"));
  add_local_until_key();
  line("sk-first");
  ASSERT_TRUE(model_and_limit());
  ASSERT_TRUE(at("Configure an MCP server now? [y/N]: "));
  key("Enter");
  ASSERT_TRUE(at("Select permission mode")) << tmux_->screen();
  key("5");  // plan
  ASSERT_TRUE(at("Configure morvek behavior"));
  key("Enter");
  ASSERT_TRUE(at("Setup complete. Type a question to start")) << tmux_->screen();
  ASSERT_TRUE(ready()) << tmux_->screen();
  std::string text = file();
  EXPECT_NE(text.find("permission_mode = plan\n"), std::string::npos) << text;
  EXPECT_NE(text.find("provider = local\n"), std::string::npos) << text;
  quit();
}

TEST_F(Wizard, SlashSetupRunsInTheRepl) {
  testkit::write_file(config_, "api_base = " + prov_->base() + "\napi_key = k\nmodel = alpha\n");
  start("", wizard_env());
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/setup");
  ASSERT_TRUE(at("Which provider?")) << tmux_->screen();
  key("Escape");
  ASSERT_TRUE(at("Cancelled.")) << tmux_->screen();
  quit();
}

// ---- What saves write ---------------------------------------------------------

// The lines that differ between two texts, each prefixed "-" or "+".
std::vector<std::string> changed_lines(const std::string &a, const std::string &b) {
  auto split = [](const std::string &s) {
    std::map<std::string, int> m;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string l = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      m[l]++;
      pos = nl == std::string::npos ? s.size() : nl + 1;
    }
    return m;
  };
  auto ma = split(a), mb = split(b);
  std::vector<std::string> out;
  for (auto &[l, n] : ma)
    for (int i = mb.count(l) ? mb[l] : 0; i < n; i++) out.push_back("-" + l);
  for (auto &[l, n] : mb)
    for (int i = ma.count(l) ? ma[l] : 0; i < n; i++) out.push_back("+" + l);
  return out;
}

// Every changed line starts with one of the prefixes (after its sign).
void expect_only(const std::vector<std::string> &changed, const std::vector<std::string> &prefixes,
                 const std::string &what) {
  for (const std::string &l : changed) {
    bool ok = false;
    // An empty prefix stands for an empty line.
    for (const std::string &p : prefixes) ok = ok || (p.empty() ? l.size() == 1 : l.compare(1, p.size(), p) == 0);
    EXPECT_TRUE(ok) << what << ": unexpected change " << l;
  }
}

void expect_clean(const std::string &text, const std::string &what) {
  for (const char *leak : {"LEAK", "project-model", "hook_", "echo hooked", "api_key = "})
    EXPECT_EQ(text.find(leak), std::string::npos) << what << " wrote " << leak << "\n" << text;
}

TEST_F(Wizard, SavesWriteOnlyTheKeysSet) {
  const std::string env =
      "OPENAI_API_KEY=sk-openai-LEAK PVAR=sk-pvar-LEAK MORVEK_YES=1";
  ASSERT_EQ(cli("config set max_rounds 50").status, 0);
  ASSERT_EQ(cli("provider add --name envp --api-base " + prov_->base() + " --no-tls --api-key-env PVAR --model pm")
                .status,
            0);
  ASSERT_EQ(cli("provider add --name other --api-base " + prov_->base() + " --no-tls --model om").status, 0);
  ASSERT_EQ(cli("provider use envp").status, 0);
  ASSERT_EQ(morvek_config_trust_project(config_.c_str(), project_.c_str()), 0);
  mkdir((project_ + "/.morvek").c_str(), 0755);
  testkit::write_file(project_ + "/.morvek/settings.json",
                      R"({"model":"project-model","hooks":{"pre_tool_use":"echo hooked"}})");
  std::string start_text = file();
  expect_clean(start_text, "the set-up");

  struct Step {
    std::string args;
    std::vector<std::string> keys;
  } steps_[] = {
      {"config set timeout_ms 5", {"timeout_ms = "}},
      {"config unset timeout_ms", {"timeout_ms = "}},
      {"provider use other", {"provider = ", "# Shadowed by [provider "}},
  };
  for (const Step &s : steps_) {
    std::string before = file();
    auto r = cli(s.args, env);
    ASSERT_EQ(r.status, 0) << s.args << r.err;
    std::string after = file();
    expect_clean(after, s.args);
    expect_only(changed_lines(before, after), s.keys, s.args);
  }

  // "Set as active" in the wizard.
  std::string before = file();
  start("setup", env);
  ASSERT_TRUE(at("Which provider?")) << tmux_->screen();
  key("1");  // envp, the first row (the focus is on other, the active one)
  ASSERT_TRUE(at("What do you want to do with 'envp'?")) << tmux_->screen();
  key("2");
  ASSERT_TRUE(finish());
  std::string after = file();
  expect_clean(after, "set as active");
  expect_only(changed_lines(before, after), {"provider = ", "# Shadowed by [provider "}, "set as active");
  EXPECT_NE(after.find("provider = envp\n"), std::string::npos);

  // A full run: a new section through the add wizard, activated, and one
  // behaviour key changed.
  before = file();
  restart_tmux();
  start("setup", env);
  ASSERT_TRUE(at("Which provider?")) << tmux_->screen();
  key("3");  // [ Add new provider ]
  ASSERT_TRUE(at("Pick a provider preset")) << tmux_->screen();
  key("7");
  ASSERT_TRUE(at("Profile name [local]: "));
  key("Enter");
  ASSERT_TRUE(at("API base URL"));
  line(prov_->base());
  ASSERT_TRUE(at("Credential source"));
  key("3");  // no auth
  ASSERT_TRUE(model_and_limit());
  ASSERT_TRUE(at("Configure an MCP server now? [y/N]: "));
  key("Enter");
  ASSERT_TRUE(at("Configure morvek behavior"));
  line("y");
  ASSERT_TRUE(at("1. timeout_ms")) << tmux_->screen();
  // Edit the first row (a text or number key) through its prompt.
  key("Enter");
  ASSERT_TRUE(at("timeout_ms [")) << tmux_->screen();
  line("4242");
  ASSERT_TRUE(at("4242")) << tmux_->screen();
  key("Escape");
  ASSERT_TRUE(at("EXITED rc=0")) << tmux_->screen();
  after = file();
  expect_clean(after, "full wizard");
  expect_only(changed_lines(before, after),
              {"provider = ", "# Shadowed by [provider ", "timeout_ms = ", "[provider local]", "api_base = ",
               "model = ", "supports_", "api_mode = ", "no_tls = ", ""},
              "full wizard");
  EXPECT_NE(after.find("timeout_ms = 4242\n"), std::string::npos) << after;
  EXPECT_NE(after.find("provider = local\n"), std::string::npos) << after;
  EXPECT_NE(after.find("max_rounds = 50\n"), std::string::npos) << after;
}

}  // namespace
