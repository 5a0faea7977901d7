// Test fixture for the tool framework: a fresh HOME, configuration path and
// working directory, with every variable the framework reads restored after.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/testkit.h"
#include "tools/framework/policy.h"

// Gives a test its own folder tree and environment, and undoes both when it ends. The constructor
// saves the working directory and the listed variables, clears them, builds home and project under
// a temporary root, and moves into project. The policy switches are reloaded after each such
// change, because they are read from the environment. The destructor leaves the tree before its
// member tmp_ is destroyed.
class ToolsEnv {
 public:
  ToolsEnv() {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) old_cwd_ = buf;
    static const char *const vars[] = {"HOME", "MORVEK_CONFIG_PATH", "MORVEK_PATH_DENY_SYSTEM",
                                       "MORVEK_ALLOW_WRITE_CONFIG", "MORVEK_READ_ALLOW_SECRETS",
                                       "MORVEK_WRITE_ALLOW_OUTSIDE", "MORVEK_NO_PICKER", "VISUAL", "EDITOR"};
    for (const char *v : vars) {
      const char *old = getenv(v);
      // The marker keeps an unset variable apart from one set to an empty string.
      saved_.emplace_back(v, old ? std::string(old) : std::string("\x01unset"));
      unsetenv(v);
    }
    char real[4096];
    // Symbolic links are resolved so that these paths agree with what getcwd reports.
    root_ = realpath(tmp_.path().c_str(), real) ? real : tmp_.path();
    home_ = root_ + "/home";
    project_ = root_ + "/project";
    mkdir(home_.c_str(), 0755);
    mkdir(project_.c_str(), 0755);
    // Only the path is set; neither the file nor its folder is created.
    config_ = home_ + "/.config/morvek/config";
    setenv("HOME", home_.c_str(), 1);
    setenv("MORVEK_CONFIG_PATH", config_.c_str(), 1);
    if (chdir(project_.c_str()) != 0) abort();
    morvek_policy_reload();
  }
  ~ToolsEnv() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) abort();
    for (auto &[name, value] : saved_) {
      if (value == "\x01unset")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    morvek_policy_reload();
  }
  // Sets a variable for this test and re-reads the policy switches.
  void set(const char *name, const char *value) {
    // Only names in the constructor's list are restored later.
    setenv(name, value, 1);
    morvek_policy_reload();
  }
  const std::string &home() const { return home_; }
  const std::string &project() const { return project_; }
  const std::string &root() const { return root_; }
  const std::string &config() const { return config_; }

 private:
  testkit::TempDir tmp_;
  std::string old_cwd_, root_, home_, project_, config_;
  std::vector<std::pair<std::string, std::string>> saved_;
};
