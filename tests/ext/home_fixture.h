// Test helpers for the user and project scopes: a temporary HOME and working
// folder for one test, and a child process that runs as a uid without a
// password entry and without HOME (the "no home at all" case, root only).
#pragma once
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/arena.h"

namespace extfix {

// An arena freed with the test.
struct Arena {
  morvek_arena_t *a = morvek_arena_new(0);
  ~Arena() { morvek_arena_free(a); }
};

inline std::string real(const std::string &p) {
  char buf[4096];
  return realpath(p.c_str(), buf) ? buf : p;
}

inline void mkdirs(const std::string &p) { ASSERT_EQ(system(("mkdir -p '" + p + "'").c_str()), 0) << p; }

// HOME (NULL: unset) and the working folder for one test, restored afterwards.
class InDir {
 public:
  InDir(const std::string &dir, const char *home) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) ? buf : "/";
    const char *h = getenv("HOME");
    had_home_ = h != nullptr;
    old_home_ = h ? h : "";
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~InDir() {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    if (had_home_) setenv("HOME", old_home_.c_str(), 1);
    else unsetenv("HOME");
  }
  InDir(const InDir &) = delete;
  InDir &operator=(const InDir &) = delete;

 private:
  std::string old_, old_home_;
  bool had_home_;
};

// A uid (and gid) that the password database does not know.
inline uid_t unknown_uid() {
  uid_t uid = 54321;
  while (getpwuid(uid) || getgrgid(uid)) uid++;
  return uid;
}

// Runs `fn` in a child as a uid without a password entry, without HOME and
// USERPROFILE, in folder `dir` (made readable to it). The child's result is
// fn's value (0..255), or -1 when it could not be started.
inline int run_homeless(const std::string &dir, const std::function<int()> &fn) {
  const uid_t uid = unknown_uid();
  chmod(dir.c_str(), 0755);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(250);
    unsetenv("HOME");
    unsetenv("USERPROFILE");
    if (chdir(dir.c_str()) != 0) _exit(251);
    _exit(fn() & 0xff);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Skips a test that needs run_homeless when not root.
#define EXTFIX_NEED_ROOT()                                                          \
  do {                                                                              \
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a uid without a password entry"; \
  } while (0)

}  // namespace extfix
