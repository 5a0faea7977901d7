// Test helpers for the terminal layer: every terminal switch is decided once
// per process, so each environment case re-runs this test binary in a helper
// mode, on a pipe or on a fresh pseudo-terminal, and inspects what it wrote.
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace termtest {

// Variables that steer detection, colour and glyphs: cleared in every helper
// so the outer environment (tmux, a UTF-8 locale) cannot leak in.
inline const char *const kSteeringVars[] = {
    "NO_COLOR",        "TERM",          "MORVEK_ASCII",      "LC_ALL",          "LC_CTYPE",
    "LANG",            "TMUX",          "STY",               "TERM_PROGRAM",    "KITTY_WINDOW_ID",
    "WT_SESSION",      "ZED_TERM",      "VTE_VERSION",       "COLORTERM",       "MORVEK_COLOR_DEPTH",
    "TERMINAL_EMULATOR", "CURSOR_TRACE_ID", "MORVEK_AMBIGUOUS_WIDTH", "MORVEK_NO_PROMPT_MARKS",
    "COLORFGBG",
};

struct Env {
  std::vector<std::pair<std::string, std::string>> set;  // applied after clearing
};

struct HelperRun {
  int status = -1;  // exit code, or 128 + signal
  std::string out;  // everything written to the terminal or pipe
};

struct HelperOpts {
  bool pty = true;
  int cols = 80, rows = 24;
  std::string stdin_file;  // non-pty: stdin from this file (default /dev/null)
  // Bytes typed into the terminal, each after the output shows its marker.
  std::vector<std::pair<std::string, std::string>> typed;
  int timeout_ms = 15000;
};

inline std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

inline void apply_env(const char *mode_var, const std::string &mode, const Env &env) {
  for (const char *v : kSteeringVars) unsetenv(v);
  setenv("TERM", "xterm", 1);
  for (const auto &[k, v] : env.set) setenv(k.c_str(), v.c_str(), 1);
  setenv(mode_var, mode.c_str(), 1);
}

inline long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Runs this binary with `mode_var`=mode and collects its output.
inline HelperRun run_helper(const char *mode_var, const std::string &mode, const Env &env,
                            const HelperOpts &opts = {}) {
  HelperRun r;
  std::string exe = self_exe();
  int master = -1, pipefd[2] = {-1, -1};
  pid_t pid;
  if (opts.pty) {
    struct winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(opts.cols);
    ws.ws_row = static_cast<unsigned short>(opts.rows);
    struct termios t = {};
    t.c_iflag = ICRNL;
    t.c_oflag = 0;  // no LF -> CRLF, so output compares byte for byte
    t.c_cflag = CS8 | CREAD;
    t.c_lflag = ISIG | ICANON;  // no echo of typed bytes
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 034;
    t.c_cc[VERASE] = 0177;
    t.c_cc[VKILL] = 025;
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    pid = forkpty(&master, nullptr, &t, &ws);
  } else {
    if (pipe(pipefd) != 0) return r;
    pid = fork();
  }
  if (pid < 0) return r;
  if (pid == 0) {
    apply_env(mode_var, mode, env);
    if (!opts.pty) {
      int in = open(opts.stdin_file.empty() ? "/dev/null" : opts.stdin_file.c_str(), O_RDONLY);
      if (in >= 0) dup2(in, 0);
      dup2(pipefd[1], 1);
      dup2(pipefd[1], 2);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    execl(exe.c_str(), exe.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int fd = opts.pty ? master : pipefd[0];
  if (!opts.pty) close(pipefd[1]);
  size_t next_typed = 0;
  long deadline = now_ms() + opts.timeout_ms;
  bool killed = false;
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(std::min(left, 100L)));
    if (pr > 0) {
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;  // EIO once the child side has closed
      r.out.append(buf, static_cast<size_t>(n));
    }
    while (next_typed < opts.typed.size() && r.out.find(opts.typed[next_typed].first) != std::string::npos) {
      const std::string &bytes = opts.typed[next_typed].second;
      (void)!write(fd, bytes.data(), bytes.size());
      next_typed++;
    }
  }
  close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  if (killed)
    r.status = -1;
  else if (WIFEXITED(st))
    r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st))
    r.status = 128 + WTERMSIG(st);
  return r;
}

// The part of the output between the markers BEGIN\n and \nEND (helpers
// print them so that sanitizer or shell noise around them does not count).
inline std::string between_markers(const std::string &out) {
  size_t b = out.find("BEGIN\n");
  size_t e = out.rfind("\nEND");
  if (b == std::string::npos || e == std::string::npos || e < b + 6) return out;
  return out.substr(b + 6, e - (b + 6));
}

inline bool contains(const std::string &hay, const std::string &needle) {
  return hay.find(needle) != std::string::npos;
}

// Makes a helper table: name -> function returning the exit code.
struct HelperEntry {
  const char *name;
  int (*fn)(void);
};

// Run from a static initialiser: when `mode_var` is set, run that helper
// and exit before any test starts.
inline int dispatch_helper(const char *mode_var, const HelperEntry *table, size_t n) {
  const char *mode = getenv(mode_var);
  if (!mode) return 0;
  for (size_t i = 0; i < n; i++) {
    if (strcmp(table[i].name, mode) == 0) {
      int rc = table[i].fn();
      fflush(stdout);
      fflush(stderr);
      exit(rc);
    }
  }
  fprintf(stderr, "unknown helper %s\n", mode);
  _exit(126);
}

}  // namespace termtest
