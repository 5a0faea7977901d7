// Test environment for the configuration tests: a private HOME, a
// MORVEK_CONFIG_PATH inside it, the working directory moved into a project
// folder (for ./.morvek/settings.json), and the override variables cleared.
// Everything is restored on destruction.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/testkit.h"

// Isolates a test by changing state that belongs to the whole process: environment variables and
// the working directory. The constructor saves that state, clears the variables and enters the
// project folder; the destructor goes back first and then restores the variables. Objects alive at
// the same time must therefore nest, the later one ending first. Neither the configuration nor the
// settings file exists until a test writes it.
class ConfigEnv {
 public:
  ConfigEnv() {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) old_cwd_ = buf;
    static const char *const vars[] = {
        "HOME", "MORVEK_CONFIG_PATH", "OPENAI_API_BASE", "OPENAI_API_KEY", "OPENAI_MODEL", "MORVEK_YES",
        "MORVEK_PARALLEL", "MORVEK_NO_TLS", "MORVEK_INSECURE", "NO_COLOR", "MORVEK_TOOL_PROMPT_COMPAT",
        "MORVEK_PROJECT_INSTRUCTIONS", "MORVEK_REVIEW_INHERIT_SAFETY", "MORVEK_SANDBOX",
        "MORVEK_GATE_RO_TIMEOUT_MS", "MORVEK_GATE_TIMEOUT_MS", "MORVEK_GATE_TIMEOUT_DEFAULT"};
    for (const char *v : vars) {
      const char *old = getenv(v);
      // The marker keeps an unset variable apart from an empty one, and the copy is made before
      // unsetenv() can invalidate the pointer.
      saved_.emplace_back(v, old ? std::string(old) : std::string("\x01unset"));
      unsetenv(v);
    }
    home_ = tmp_.file("home");
    mkdir(home_.c_str(), 0755);
    project_ = tmp_.file("project");
    mkdir(project_.c_str(), 0755);
    config_ = home_ + "/.config/morvek/config";
    setenv("HOME", home_.c_str(), 1);
    setenv("MORVEK_CONFIG_PATH", config_.c_str(), 1);
    if (chdir(project_.c_str()) != 0) abort();
  }
  ~ConfigEnv() {
    // Runs before the members are destroyed, so the process has left the project folder when tmp_
    // goes.
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) abort();
    for (auto &[name, value] : saved_) {
      if (value == "\x01unset")
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
  }
  const std::string &home() const { return home_; }
  const std::string &project() const { return project_; }
  const std::string &config() const { return config_; }
  std::string file(const std::string &name) const { return tmp_.file(name); }

  // Writes the user's configuration file (creating its folder).
  void write_config(const std::string &text) const {
    // mkdir() makes one level at a time; on a second call it fails harmlessly because the folder
    // exists.
    mkdir((home_ + "/.config").c_str(), 0700);
    mkdir((home_ + "/.config/morvek").c_str(), 0700);
    testkit::write_file(config_, text);
  }
  std::string read_config() const { return testkit::read_file(config_); }
  void write_project_settings(const std::string &json) const {
    mkdir((project_ + "/.morvek").c_str(), 0755);
    testkit::write_file(project_ + "/.morvek/settings.json", json);
  }

 private:
  testkit::TempDir tmp_;
  std::string old_cwd_, home_, project_, config_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Keeps the set-id and sticky bits but drops the file type, so 0100600 gives 0600. A failed stat()
// also gives 0.
inline unsigned file_mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
