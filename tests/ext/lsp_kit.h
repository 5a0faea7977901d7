// Test fixture of the language-server client: a project folder as the
// working folder, a PATH of its own (the scripted fake installed as a
// server name, or the real peers), the tools registered with a fresh state,
// and everything stopped and restored afterwards.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/lsp.h"
#include "net/api.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"

namespace lspkit {

inline std::string realdir(const std::string &p) {
  char buf[4096];
  return realpath(p.c_str(), buf) ? buf : p;
}

inline std::string peers_bin() { return std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers/node_modules/.bin"; }

inline std::string fake_script() { return std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/lsp_fake.py"; }

// Fails (never skips) when a peer these tests need is missing.
#define LSP_NEED(tool)                                              \
  do {                                                              \
    if (!::testkit::have_tool(tool)) FAIL() << "needs " << (tool);  \
  } while (0)

class Env {
 public:
  Env() {
    signal(SIGPIPE, SIG_IGN);
    char buf[4096];
    old_cwd_ = getcwd(buf, sizeof buf) ? buf : "/";
    for (const char *v : {"PATH", "HOME", "MORVEK_CONFIG_PATH", "LSP_FAKE_SCENARIO", "MORVEK_LSP_STRICT_ENCODING",
                          "MORVEK_LSP_BACKGROUND_INDEX", "MORVEK_READ_ALLOW_SECRETS"}) {
      const char *old = getenv(v);
      saved_.emplace_back(v, old ? std::string(old) : std::string("\x01"));
    }
    unsetenv("MORVEK_LSP_STRICT_ENCODING");
    unsetenv("MORVEK_LSP_BACKGROUND_INDEX");
    unsetenv("MORVEK_READ_ALLOW_SECRETS");
    root_ = realdir(tmp_.path());
    bin_ = root_ + "/bin";
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    mkdir(bin_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    mkdir(project_.c_str(), 0755);
    setenv("HOME", home_.c_str(), 1);
    setenv("MORVEK_CONFIG_PATH", (home_ + "/.config/morvek/config").c_str(), 1);
    if (chdir(project_.c_str()) != 0) abort();
    morvek_policy_reload();
    morvek_lsp_shutdown();
    arena_ = morvek_arena_new(0);
    scratch_ = morvek_arena_new(0);
  }
  ~Env() {
    morvek_lsp_shutdown();
    if (chdir(old_cwd_.c_str()) != 0) abort();
    for (auto &[name, value] : saved_) {
      if (value == "\x01")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    morvek_policy_reload();
    morvek_arena_free(arena_);
    morvek_arena_free(scratch_);
  }

  // The fake as the program `name` on a PATH of the bin folder and the system's.
  void install_fake(const std::string &scenario_json, const std::string &name = "clangd") {
    std::string scen = root_ + "/scenario.json";
    testkit::write_file(scen, scenario_json);
    setenv("LSP_FAKE_SCENARIO", scen.c_str(), 1);
    std::string wrapper = bin_ + "/" + name;
    testkit::write_file(wrapper, "#!/bin/sh\nexec python3 " + testkit::shell_quote(fake_script()) + " \"$@\"\n");
    chmod(wrapper.c_str(), 0755);
    setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
  }
  // The real servers: the npm peers, then the system's folders.
  void use_peers() { setenv("PATH", (peers_bin() + ":/usr/bin:/bin").c_str(), 1); }
  int start() {
    morvek_lsp_shutdown();
    return morvek_lsp_register_tools(nullptr, arena_);
  }

  // Runs one tool through the dispatcher (pre-checks and all): its code, text in *out.
  int tool(const char *name, const std::string &args, std::string *out = nullptr) {
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_api_tool_call_t call{};
    call.id = "t";
    call.name = name;
    call.arguments = args.c_str();
    call.arguments_len = args.size();
    morvek_harness_config_t cfg{};
    cfg.auto_approve = 1;
    cfg.permission_mode = 1;
    morvek_tool_result_t r{};
    int rc = morvek_tools_dispatch(&call, a, &cfg, &r);
    if (out) *out = r.output ? r.output : "";
    morvek_arena_free(a);
    return rc;
  }
  // The handler alone: its own return code and text.
  int handler(const char *name, const std::string &args, std::string *out) {
    const morvek_tool_def_t *t = morvek_tools_find(name);
    if (!t) return -9999;
    morvek_arena_t *a = morvek_arena_new(0);
    const morvek_json_value_t *v = nullptr;
    morvek_json_parse(args.c_str(), 0, a, &v);
    morvek_harness_config_t cfg{};
    morvek_tool_output_t o{};
    int rc = t->handler(v, a, &cfg, &o, nullptr);
    *out = o.text ? o.text : "";
    morvek_arena_free(a);
    return rc;
  }

  // The fake's log: every message it received.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream f(root_ + "/fake.log");
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    return lines;
  }
  int count_in_log(const std::string &needle) const {
    int n = 0;
    for (const auto &l : log()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string log_path() const { return root_ + "/fake.log"; }

  const std::string &root() const { return root_; }
  const std::string &project() const { return project_; }
  const std::string &home() const { return home_; }
  const std::string &bin() const { return bin_; }
  morvek_arena_t *scratch() const { return scratch_; }
  std::string file(const std::string &name, const std::string &text) const {
    std::string p = project_ + "/" + name;
    testkit::write_file(p, text);
    return p;
  }

 private:
  testkit::TempDir tmp_;
  std::string root_, bin_, home_, project_, old_cwd_;
  std::vector<std::pair<std::string, std::string>> saved_;
  morvek_arena_t *arena_ = nullptr, *scratch_ = nullptr;
};

// Every `key` in `s` replaced by `value`.
inline std::string replace_all(std::string s, const std::string &key, const std::string &value) {
  for (size_t at = 0; (at = s.find(key, at)) != std::string::npos; at += value.size()) s.replace(at, key.size(), value);
  return s;
}

inline std::string jstr(const std::string &s) {
  char *q = morvek_lsp_json_quote(s.data(), s.size());
  std::string r = q;
  free(q);
  return r;
}

}  // namespace lspkit
