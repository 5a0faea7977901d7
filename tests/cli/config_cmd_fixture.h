// The configuration subcommands as a user runs them: the built program in a
// project folder, with HOME and MORVEK_CONFIG_PATH in a temporary folder and
// none of the caller's endpoint variables.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/testkit.h"

namespace cfgtest {

class Cmd : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    project_ = dir_.path() + "/project";
    mkdir(home_.c_str(), 0700);
    mkdir(project_.c_str(), 0755);
    config_ = dir_.file("config");
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  // The environment words every run gets; `config` empty leaves
  // MORVEK_CONFIG_PATH unset (the default path under HOME).
  std::string env_words(const std::string &config) const {
    std::string e = "env -u OPENAI_API_KEY -u OPENAI_API_BASE -u OPENAI_MODEL -u MORVEK_SANDBOX "
                    "-u MORVEK_ALLOW_WRITE_CONFIG -u MORVEK_YES -u MORVEK_CONFIG_PATH -u MORVEK_NO_NETWORK "
                    "-u MORVEK_WEB_ALLOWED_HOSTS HOME=" +
                    testkit::shell_quote(home_);
    if (!config.empty()) e += " MORVEK_CONFIG_PATH=" + testkit::shell_quote(config);
    return e + " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) + " MORVEK_DNS_HOSTS=/dev/null";
  }
  // `env` goes after the fixed words (NAME=value words, or -u NAME).
  testkit::RunResult run(const std::string &args, const std::string &env = "", const std::string &input = "") {
    return run_with(config_, args, env, input);
  }
  testkit::RunResult run_with(const std::string &config, const std::string &args, const std::string &env = "",
                              const std::string &input = "") {
    std::string cmd = "cd " + testkit::shell_quote(project_) + " && " + env_words(config) + " " + env + " " +
                      testkit::shell_quote(testkit::morvek_bin()) + " " + args;
    return testkit::run_shell(cmd, input);
  }
  std::string config_text() const { return testkit::read_file(config_); }
  mode_t mode_of(const std::string &path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  bool exists(const std::string &path) const {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }

  testkit::TempDir dir_;
  std::string home_, project_, config_;
};

inline bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

}  // namespace cfgtest
