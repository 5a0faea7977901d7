// Timing helpers shared by the C++ benchmarks.
#pragma once
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using clk = std::chrono::steady_clock;

inline double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Best wall time in seconds of `runs` calls of f().
template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    auto t0 = clk::now();
    f();
    double s = seconds_since(t0);
    if (s < best) best = s;
  }
  return best;
}

// A fixture server started as a child; `port` is the first line it printed.
// Killed and reaped at scope end.
struct Child {
  pid_t pid = -1;
  int port = 0;
  explicit Child(const std::vector<std::string> &argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::vector<char *> av;
      for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
      av.push_back(nullptr);
      execvp(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    port = atoi(line.c_str());
    close(fds[0]);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace bench
