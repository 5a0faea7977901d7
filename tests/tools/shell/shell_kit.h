// Shared pieces of the shell tool tests: calling a registered tool by name,
// and a guard that restores the variables these tools read.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/shell/shell.h"
#include "tools/tools_env.h"

namespace shellkit {

struct Reply {
  int rc;
  std::string text;
};

// Saves and restores the variables the shell tools read; the caches that
// hold them are forgotten on both ends.
class VarGuard {
 public:
  VarGuard() {
    static const char *const vars[] = {"MORVEK_SANDBOX",         "MORVEK_SANDBOX_ALLOW_NET", "MORVEK_SANDBOX_BIND_RW",
                                       "MORVEK_BASH_WRAP",       "MORVEK_BASH_ENV_PASSTHROUGH",
                                       "MORVEK_BASH_TIMEOUT_MS", "TMPDIR",                   "PATH",
                                       "OPENAI_API_KEY"};
    for (const char *v : vars) {
      const char *old = getenv(v);
      saved_.emplace_back(v, old ? std::string(old) : std::string("\x01unset"));
    }
    unsetenv("MORVEK_SANDBOX");
    unsetenv("MORVEK_BASH_WRAP");
    unsetenv("MORVEK_BASH_ENV_PASSTHROUGH");
    unsetenv("MORVEK_SANDBOX_BIND_RW");
    unsetenv("MORVEK_SANDBOX_ALLOW_NET");
    morvek_bash_env_reset();
  }
  ~VarGuard() {
    for (auto &[name, value] : saved_) {
      if (value == "\x01unset")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    morvek_bash_env_reset();
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A registry holding the shell families, and calls by tool name.
struct ShellTools : ::testing::Test {
  ToolsEnv env;
  VarGuard vars;
  morvek_arena_t *arena = morvek_arena_new(0);
  ShellTools() {
    if (!morvek_tools_find("bash")) {
      morvek_tool_process_register();
      morvek_bash_register();
      morvek_tool_test_register();
      morvek_tool_build_register();
    }
  }
  // The scratch folder (background logs, TMPDIR files) goes with the test.
  ~ShellTools() override {
    morvek_arena_free(arena);
    morvek_tools_scratch_remove();
  }
  Reply call(const char *tool, const std::string &json) {
    const morvek_tool_def_t *d = morvek_tools_find(tool);
    EXPECT_NE(d, nullptr) << tool;
    if (!d) return {-9999, ""};
    const morvek_json_value_t *args = nullptr;
    EXPECT_EQ(morvek_json_parse(json.c_str(), json.size(), arena, &args), 0) << json;
    morvek_tool_output_t out{};
    int rc = d->handler(args, arena, nullptr, &out, d->user_data);
    return {rc, out.text ? std::string(out.text) : std::string()};
  }
};

inline std::string json_str(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (c == '\n') {
      o += "\\n";
      continue;
    }
    o += c;
  }
  return o + "\"";
}

inline bool bwrap_usable() {
  return system("bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp --unshare-net --die-with-parent "
                "--new-session -- /bin/sh -c : >/dev/null 2>&1") == 0;
}

}  // namespace shellkit
