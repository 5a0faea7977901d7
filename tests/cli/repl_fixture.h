// The REPL under a real terminal: the program runs in a tmux pane of a
// private tmux server (its own socket), against the scripted provider, with
// HOME and the configuration in a temporary folder. Tests type keys and wait
// for text on the screen; they skip when tmux is missing.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/provider_fixture.h"
#include "support/testkit.h"

namespace repltest {

// How often `what` stands in `text`.
inline size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class Tmux {
 public:
  explicit Tmux(const std::string &dir) : sock_(dir + "/tmux.sock") {}
  ~Tmux() { run("kill-server"); }
  testkit::RunResult run(const std::string &args) {
    return testkit::run_shell("tmux -S " + testkit::shell_quote(sock_) + " -f /dev/null " + args);
  }
  void start(const std::string &command, int cols = 100, int rows = 30) {
    run("new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
        testkit::shell_quote(command));
  }
  void keys(const std::string &keys) { run("send-keys " + keys); }
  void type(const std::string &text) { run("send-keys -l " + testkit::shell_quote(text)); }
  std::string screen() { return run("capture-pane -p -J -S -200").out; }
  // Waits until the screen shows `text` (true) or the time runs out.
  bool wait_for(const std::string &text, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until the screen shows `text` at least n times.
  bool wait_count(const std::string &text, size_t n, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (count_of(screen(), text) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string sock_;
};

// A project folder, a home folder with a configuration naming the scripted
// provider, and the program in a tmux pane.
class Repl : public testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::have_tool("tmux")) GTEST_SKIP() << "needs tmux";
    home_ = dir_.path() + "/home";
    project_ = dir_.path() + "/project";
    mkdir(home_.c_str(), 0700);
    mkdir(project_.c_str(), 0755);
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
    config_ = dir_.file("config");
    tmux_ = std::make_unique<Tmux>(dir_.path());
  }
  void provider(const std::string &script, const std::string &extra_config = "") {
    prov_ = std::make_unique<provfix::Provider>(script);
    testkit::write_file(config_,
                        "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n" + extra_config);
  }
  // Starts the program with these arguments; after it ends the pane shows
  // "EXITED rc=N". `env` is put before the program (NAME=value words).
  void start(const std::string &args = "", const std::string &env = "") { start_in(*tmux_, args, env); }
  void start_in(Tmux &tmux, const std::string &args, const std::string &env = "") {
    std::string cmd = "cd " + testkit::shell_quote(project_) + " && env HOME=" + testkit::shell_quote(home_) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config_) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + env + " " + testkit::shell_quote(testkit::morvek_bin()) + " " +
                      args + "; echo EXITED rc=$?; sleep 120";
    tmux.start(cmd);
  }
  bool ready() { return tmux_->wait_for("Type /help for commands"); }
  // A new tmux server for a further run in the same folders.
  void restart_tmux() {
    tmux_->run("kill-server");
    tmux_ = std::make_unique<Tmux>(dir_.path());
  }
  void quit() {
    tmux_->type("/quit");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  }
  std::string sessions_dir() const { return home_ + "/.local/share/morvek/sessions"; }
  std::string rollout_dir() const { return home_ + "/.local/share/morvek/rollout"; }
  // Ids of the saved session files (names without ".jsonl").
  std::vector<std::string> saved_sessions() const {
    std::vector<std::string> ids;
    auto r = testkit::run_shell("ls " + testkit::shell_quote(sessions_dir()) + " 2>/dev/null");
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      std::string name = r.out.substr(pos, nl - pos);
      pos = nl == std::string::npos ? r.out.size() : nl + 1;
      if (name.size() == 22 && name.compare(16, 6, ".jsonl") == 0) ids.push_back(name.substr(0, 16));
    }
    return ids;
  }
  // The model calls the provider received (not the endpoint probes).
  std::vector<provfix::Logged> chat_requests() const {
    std::vector<provfix::Logged> out;
    for (auto &r : prov_->requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // The autosave follows the answer on screen: waits for n saved sessions.
  std::vector<std::string> wait_saved(size_t n, int timeout_ms = 10000) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::vector<std::string> ids = saved_sessions();
    while (ids.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ids = saved_sessions();
    }
    return ids;
  }
  bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

  testkit::TempDir dir_;
  std::string home_, project_;
  std::string config_;  // the configuration file the program is given
  std::unique_ptr<provfix::Provider> prov_;
  std::unique_ptr<Tmux> tmux_;
};

// A streamed text answer, and a tool call, as script steps.
inline std::string text_step(const std::string &text) {
  return R"({"sse":[)" + provfix::content(text) + R"(,{"choices":[{"delta":{},"finish_reason":"stop"}]}]})";
}
inline std::string tool_step(const std::string &id, const std::string &name, const std::string &args_json) {
  return R"({"sse":[{"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + provfix::quote(args_json) +
         R"(}}]},"finish_reason":"tool_calls"}]}]})";
}
inline std::string steps(std::initializer_list<std::string> list) {
  std::string s = R"({"steps":[)";
  bool first = true;
  for (const std::string &x : list) {
    if (!first) s += ",";
    s += x;
    first = false;
  }
  return s + "]}";
}

}  // namespace repltest
