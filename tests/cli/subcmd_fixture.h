// A private HOME for runs of the built program's report subcommands: the
// session store, the event log folder and a project folder inside it.
#pragma once
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "support/testkit.h"

namespace subcmd {

inline void mkdirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
}

struct Home {
  testkit::TempDir dir;
  std::string sessions() const { return dir.path() + "/.local/share/morvek/sessions"; }
  std::string rollout() const { return dir.path() + "/.local/share/morvek/rollout"; }
  std::string project() const { return dir.path() + "/project"; }
  Home() { mkdirs(project()); }
  // Runs `morvek ARGS` in the project folder with this HOME.
  testkit::RunResult run(const std::string &args, std::string_view input = {}, const std::string &env = "") const {
    return testkit::run_shell("cd " + testkit::shell_quote(project()) + " && HOME=" +
                                  testkit::shell_quote(dir.path()) + " MORVEK_CONFIG_PATH=" +
                                  testkit::shell_quote(dir.file("config")) + " " + env + " " +
                                  testkit::shell_quote(testkit::morvek_bin()) + " " + args,
                              input);
  }
};

// "%Y-%m-%d" in UTC of now plus `days`.
inline std::string utc_date(int days) {
  time_t t = time(nullptr) + (time_t)days * 86400;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace subcmd
