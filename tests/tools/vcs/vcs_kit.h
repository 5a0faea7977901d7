// Shared pieces of the git and svn tool tests: a project folder as working
// directory, a logging wrapper placed first on PATH in front of the real
// program, calls by tool name (handler alone or through the dispatcher with
// the line prompt answering), and shell commands run in the project.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/shell/shell_kit.h"
#include "tools/tools_env.h"
#include "tools/vcs/vcs.h"

namespace vcskit {

using Words = std::vector<std::string>;

struct Reply {
  int rc;
  std::string text;
};

class VcsTest : public ::testing::Test {
 protected:
  ToolsEnv env;
  shellkit::VarGuard vars;
  testkit::TempDir bin;
  morvek_arena_t *arena = morvek_arena_new(0);
  std::string log_path = bin.file("calls.log");

  VcsTest() {
    // git never looks above the test's folder for a repository.
    setvar("GIT_CEILING_DIRECTORIES", env.root().c_str());
  }
  ~VcsTest() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second == "\x01unset")
        unsetenv(it->first.c_str());
      else
        setenv(it->first.c_str(), it->second.c_str(), 1);
    }
    morvek_bash_env_reset();
    morvek_arena_free(arena);
    morvek_tools_scratch_remove();
  }
  // Sets (or with NULL unsets) a variable until the test ends.
  void setvar(const char *name, const char *value) {
    const char *old = getenv(name);
    saved_.emplace_back(name, old ? std::string(old) : std::string("\x01unset"));
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }

  // Puts a wrapper named `program` first on PATH: it logs its argument
  // vector (arguments ended by \036, calls by \035), then runs the real one.
  void wrap(const std::string &program) {
    testkit::RunResult real = testkit::run_shell("command -v " + program);
    ASSERT_EQ(real.status, 0) << "needs " << program;
    std::string path = real.out.substr(0, real.out.find('\n'));
    std::string script = "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\036' \"$a\"; done; printf '\\035'; } >> " +
                         testkit::shell_quote(log_path) + "\nexec " + testkit::shell_quote(path) + " \"$@\"\n";
    std::string w = bin.file(program);
    testkit::write_file(w, script);
    chmod(w.c_str(), 0755);
    std::string old = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (old.rfind(bin.path() + ":", 0) != 0) setenv("PATH", (bin.path() + ":" + old).c_str(), 1);
  }
  // A fake `program` first on PATH running `body` as its script.
  void fake(const std::string &program, const std::string &body, const std::string &interpreter = "/bin/sh") {
    std::string w = bin.file(program);
    testkit::write_file(w, "#!" + interpreter + "\n" + body);
    chmod(w.c_str(), 0755);
    std::string old = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    if (old.rfind(bin.path() + ":", 0) != 0) setenv("PATH", (bin.path() + ":" + old).c_str(), 1);
  }
  // The logged calls, each its argument words; the log starts again empty.
  std::vector<Words> calls() {
    std::string all;
    if (access(log_path.c_str(), F_OK) == 0) all = testkit::read_file(log_path);
    unlink(log_path.c_str());
    std::vector<Words> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i] != '\035') continue;
      Words w;
      size_t a = start;
      for (size_t j = start; j < i; j++)
        if (all[j] == '\036') {
          w.push_back(all.substr(a, j - a));
          a = j + 1;
        }
      out.push_back(w);
      start = i + 1;
    }
    return out;
  }
  // The words of the one logged call after the runner's fixed ones.
  Words caller_words(size_t fixed) {
    std::vector<Words> c = calls();
    if (c.size() != 1) {
      ADD_FAILURE() << "expected one call, saw " << c.size();
      return {};
    }
    return Words(c[0].begin() + static_cast<long>(std::min(fixed, c[0].size())), c[0].end());
  }

  const morvek_json_value_t *json(const std::string &text) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(text.c_str(), text.size(), arena, &v), 0) << text;
    return v;
  }
  // The handler alone: no pre-check, no approval.
  Reply call(const char *tool, const std::string &args) {
    const morvek_tool_def_t *d = morvek_tools_find(tool);
    EXPECT_NE(d, nullptr) << tool;
    if (!d) return {-9999, ""};
    morvek_tool_output_t out{};
    int rc = d->handler(json(args), arena, nullptr, &out, d->user_data);
    return {rc, out.text ? out.text : ""};
  }
  // The pre-check and the mode as the dispatcher combines them.
  int decide(const char *tool, const std::string &args, int mode, bool auto_approve = false) {
    morvek_harness_config_t cfg{};
    cfg.permission_mode = mode;
    cfg.auto_approve = auto_approve;
    return morvek_policy_decide(morvek_tools_find(tool), json(args), &cfg);
  }
  // The whole dispatch in `mode` with `answer` typed at the line prompt.
  Reply dispatch(const char *tool, const std::string &args, int mode, const std::string &answer) {
    env.set("MORVEK_NO_PICKER", "1");
    std::string f = bin.file("answer");
    testkit::write_file(f, answer);
    int saved = dup(0);
    int fd = open(f.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    morvek_harness_config_t cfg{};
    cfg.permission_mode = mode;
    cfg.interactive = 1;
    morvek_session_rules_t rules{};
    cfg.session_rules = &rules;
    morvek_api_tool_call_t c{};
    c.id = "t";
    c.name = tool;
    c.arguments = args.c_str();
    morvek_tool_result_t r{};
    testing::internal::CaptureStderr();
    int rc = morvek_tools_dispatch(&c, arena, &cfg, &r);
    testing::internal::GetCapturedStderr();
    dup2(saved, 0);
    close(saved);
    return {rc, r.output ? r.output : ""};
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;

 protected:
  // A shell command in the working directory; its stdout (stderr joined).
  std::string sh(const std::string &cmd) {
    testkit::RunResult r = testkit::run_shell(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
  }
};

inline std::string join(const Words &w) {
  std::string s;
  for (const std::string &x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

}  // namespace vcskit
