// Runs a piece of the front end in a child on its own pseudo-terminal: the
// test writes keys to the master side and reads everything the child drew.
#pragma once
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/term/term.h"

namespace uitest {

struct Step {
  int wait_ms;        // pause before writing
  std::string bytes;  // keys to type
  int resize_cols = 0;  // then resize the terminal to this many columns (rows kept)
  // Before the pause, read until the child has written this (at most 20 s):
  // keys sent on a fixed delay alone may reach a loaded child before it is
  // reading them in the mode the test means.
  std::string wait_for = {};
};

// Whether two attribute snapshots agree. Compared field by field: struct
// termios has padding that tcgetattr never writes, so memcmp would compare
// stale stack bytes and fail at random.
inline bool same_termios(const struct termios &a, const struct termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         a.c_line == b.c_line && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
         cfgetospeed(&a) == cfgetospeed(&b);
}

struct PtyRun {
  int status = -1;  // child's exit code
  std::string out;  // what the child wrote to the terminal
};

// The child runs fn and exits with its result (& 0xff). stdin is the pty.
inline PtyRun run_in_pty(const std::function<int()> &fn, const std::vector<Step> &steps = {}, int cols = 80,
                         int rows = 24) {
  PtyRun r;
  struct winsize ws = {(unsigned short)rows, (unsigned short)cols, 0, 0};
  int master = -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("NO_COLOR");
    unsetenv("TMUX");
    // What the parent decided without a terminal must not carry over.
    morvek_term_color_reset();
    int rc = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(rc & 0xff);
  }
  // Reads what the child writes for ms milliseconds; false once it is gone.
  auto drain = [&](int ms) {
    char buf[65536];
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
      struct timespec t1;
      clock_gettime(CLOCK_MONOTONIC, &t1);
      long left = ms - ((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
      if (left < 0) left = 0;
      struct pollfd p = {master, POLLIN, 0};
      int k = poll(&p, 1, (int)left);
      if (k <= 0) return true;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      r.out.append(buf, (size_t)n);
    }
  };
  for (const Step &s : steps) {
    if (!s.wait_for.empty())
      for (int i = 0; i < 1000 && r.out.find(s.wait_for) == std::string::npos; i++)
        if (!drain(20)) break;
    drain(s.wait_ms);
    if (!s.bytes.empty()) (void)!write(master, s.bytes.data(), s.bytes.size());
    if (s.resize_cols > 0) {
      ws.ws_col = (unsigned short)s.resize_cols;
      ioctl(master, TIOCSWINSZ, &ws);
    }
  }
  int st = 0;
  for (int i = 0; i < 600; i++) {  // generous: loaded runners are slow
    if (!drain(20)) break;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      drain(50);
      pid = -1;
      break;
    }
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

inline size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) n++;
  return n;
}

// The text without CSI, OSC and two-byte escape sequences.
inline std::string strip_escapes(const std::string &s) {
  std::string o;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != 0x1B) {
      o += s[i];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) i++;
    } else if (i + 1 < s.size() && s[i + 1] == ']') {
      while (i < s.size() && s[i] != 0x07) i++;
    } else {
      i++;
    }
  }
  return o;
}

}  // namespace uitest
