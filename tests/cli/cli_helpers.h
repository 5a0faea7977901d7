// Helpers for the command-line tests: a writable argument vector built from
// words, running the option parser with both output streams captured, and
// another process holding a file lock.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace clitest {

// Owns mutable copies of the words (the parser and the key wipe write to them).
struct Argv {
  std::vector<std::vector<char>> storage;
  std::vector<char *> ptrs;
  explicit Argv(std::vector<std::string> words) {
    storage.reserve(words.size());
    for (const std::string &w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    for (auto &s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char **argv() { return ptrs.data(); }
};

struct Parsed {
  int rc = 0;
  std::string out, err;
};

inline Parsed parse(Argv &args, morvek_cli_opts_t *opts) {
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.rc = morvek_cli_parse_options(args.argc(), args.argv(), opts);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// util-linux's flock holding `lock` in a process group of its own until the
// record goes (the whole group then, since flock's child holds it too).
// held() is false when the holder did not start.
class LockHolder {
 public:
  LockHolder(const std::string &lock, const std::string &mark) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execlp("flock", "flock", lock.c_str(), "sh", "-c", "touch \"$0\"; sleep 120", mark.c_str(), (char *)nullptr);
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
    for (int i = 0; pid_ > 0 && i < 400 && access(mark.c_str(), F_OK) != 0; i++) usleep(25 * 1000);
    held_ = pid_ > 0 && access(mark.c_str(), F_OK) == 0;
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder &) = delete;
  LockHolder &operator=(const LockHolder &) = delete;
  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace clitest
