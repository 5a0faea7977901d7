// Fixture helpers of the net tests: fixture servers started as child
// processes (their port read from the first line they print), environment
// overrides undone at scope end, and a throw-away test CA.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <string>
#include <vector>

#include "support/testkit.h"

namespace netfix {

inline std::string tool(const char *name) { return std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/" + name; }

// A child program that prints its port first; killed and reaped on scope end.
class Server {
 public:
  explicit Server(const std::vector<std::string> &argv, bool read_port = true) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char *> av;
      for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
      av.push_back(nullptr);
      execvp(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    if (read_port) {
      std::string line;
      char c;
      struct pollfd p = {out_, POLLIN, 0};
      while (poll(&p, 1, 10000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
      port_ = atoi(line.c_str());
    }
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  int out_fd() const { return out_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// Sets (or unsets, for nullptr) an environment variable until scope end.
class Env {
 public:
  Env(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Points the resolver at files in `dir`: a hosts file and a resolv.conf
// naming no server (127.0.0.1 on an unused port would be asked otherwise).
struct Resolv {
  Env hosts, conf, port;
  Resolv(const testkit::TempDir &dir, const std::string &hosts_text, const std::string &conf_text,
         const char *dns_port = nullptr)
      : hosts("MORVEK_DNS_HOSTS", write(dir.file("hosts"), hosts_text)),
        conf("MORVEK_DNS_RESOLV_CONF", write(dir.file("resolv.conf"), conf_text)),
        port("MORVEK_DNS_PORT", dns_port) {}
  static const char *write(const std::string &path, const std::string &text) {
    testkit::write_file(path, text);
    return path.c_str();  // the caller's temporary outlives the setenv copy
  }
};

}  // namespace netfix
