// A private tmux server (its own socket in a temporary folder) running one
// piece of the front end in a pane: the test types with send-keys and reads
// the screen with capture-pane. The pane runs this test binary again with
// MORVEK_UI_DRIVER naming the piece (see the drivers in footer_test.cpp).
#pragma once
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace uitest {

inline bool have_tmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

inline std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

inline std::string shell_quote(const std::string &s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'')
      o += "'\\''";
    else
      o += c;
  }
  return o + "'";
}

inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class Tmux {
 public:
  // Starts `driver` in a detached cols x rows pane; `env` lines are "NAME=value".
  Tmux(const std::string &driver, int cols, int rows, const std::vector<std::string> &env = {}) {
    char tmpl[] = "/tmp/morvek-tmux-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    sock_ = dir_ + "/sock";
    std::string script = dir_ + "/run.sh";
    {
      std::ofstream s(script);
      s << "#!/bin/sh\n";
      s << "export LANG=C.UTF-8 MORVEK_UI_DRIVER=" << shell_quote(driver) << " MORVEK_UI_DIR=" << shell_quote(dir_)
        << "\n";
      s << "unset NO_COLOR MORVEK_ASCII\n";
      for (const std::string &e : env) s << "export " << shell_quote(e) << "\n";
      s << shell_quote(self_exe()) << " 2>" << shell_quote(dir_ + "/stderr") << "\n";
      s << "echo $? >" << shell_quote(dir_ + "/status.tmp") << "\n";
      s << "mv " << shell_quote(dir_ + "/status.tmp") << " " << shell_quote(dir_ + "/status") << "\n";
      s << "exec sleep 600\n";
    }
    chmod(script.c_str(), 0700);
    ok_ = run("-f /dev/null new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
              shell_quote(script)) == 0;
    if (ok_) run("set-option -g window-size manual");
  }
  ~Tmux() {
    if (!dir_.empty()) {
      run("kill-server");
      std::string cmd = "rm -rf " + shell_quote(dir_);
      (void)!system(cmd.c_str());
    }
  }
  Tmux(const Tmux &) = delete;
  Tmux &operator=(const Tmux &) = delete;

  bool ok() const { return ok_; }
  const std::string &dir() const { return dir_; }

  // tmux with this server's socket; the exit status.
  int run(const std::string &args, std::string *out = nullptr) const {
    std::string cmd = "env -u TMUX tmux -u -S " + shell_quote(sock_) + " " + args + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
    int st = pclose(p);
    if (out) *out = o;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Literal text, then the named keys ("Enter", "C-k", ...).
  void type(const std::string &text) const { run("send-keys -t 0 -l " + shell_quote(text)); }
  void key(const std::string &name) const { run("send-keys -t 0 " + name); }
  // A bracketed paste of `text` (the pane asked for bracketed paste).
  void paste(const std::string &text) const {
    std::string f = dir_ + "/paste";
    std::ofstream(f, std::ios::binary) << text;
    run("load-buffer -b p " + shell_quote(f));
    run("paste-buffer -p -d -b p -t 0");
  }
  void resize(int cols, int rows) const {
    run("resize-window -t 0 -x " + std::to_string(cols) + " -y " + std::to_string(rows));
  }
  std::vector<std::string> screen() const {
    std::string o;
    run("capture-pane -p -t 0", &o);
    std::vector<std::string> lines;
    std::stringstream ss(o);
    std::string l;
    while (std::getline(ss, l)) lines.push_back(l);
    return lines;
  }
  std::string screen_text() const {
    std::string all;
    for (const std::string &l : screen()) all += l + "\n";
    return all;
  }
  std::string format(const std::string &fmt) const {
    std::string o;
    run("display-message -p -t 0 " + shell_quote(fmt), &o);
    while (!o.empty() && (o.back() == '\n' || o.back() == '\r')) o.pop_back();
    return o;
  }
  // Polls the screen (at most 20 s on a loaded runner) until it holds `text`.
  bool wait_for(const std::string &text, int ms = 20000) const {
    for (int t = 0; t < ms; t += 50) {
      if (screen_text().find(text) != std::string::npos) return true;
      sleep_ms(50);
    }
    return false;
  }
  // Until `pred` holds on the screen lines.
  template <typename Pred>
  bool wait_until(Pred pred, int ms = 20000) const {
    for (int t = 0; t < ms; t += 50) {
      if (pred(screen())) return true;
      sleep_ms(50);
    }
    return false;
  }
  // The driver's exit status, once it ended (-1 when it did not in time).
  int status(int ms = 20000) const {
    for (int t = 0; t < ms; t += 50) {
      std::string s = read_file(dir_ + "/status");
      if (!s.empty()) return atoi(s.c_str());
      sleep_ms(50);
    }
    return -1;
  }
  std::string stderr_text() const { return read_file(dir_ + "/stderr"); }
  // A file the driver writes into MORVEK_UI_DIR.
  std::string file(const std::string &name) const { return read_file(dir_ + "/" + name); }

 private:
  std::string dir_, sock_;
  bool ok_ = false;
};

}  // namespace uitest
