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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include "net/http.h"
#include "net/pool.h"
#include "runtime/core/arena.h"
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
    // The port is the first line that is a number alone, or the end of an
    // "ACCEPT host:port" line (openssl s_server).
    for (int lines = 0; read_port && port_ == 0 && lines < 20; lines++) {
      std::string line;
      char c;
      struct pollfd p = {out_, POLLIN, 0};
      while (poll(&p, 1, 10000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
      if (line.empty()) break;
      if (line.rfind("ACCEPT", 0) == 0) line = line.substr(line.rfind(':') + 1);
      if (line.find_first_not_of("0123456789\r") == std::string::npos) port_ = atoi(line.c_str());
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

inline volatile int g_intr_flag = 0;
inline void on_alarm(int) { g_intr_flag = 1; }

// Installs an interrupt flag on this thread and sets it from SIGALRM after
// `ms`, the way Ctrl-C would; undone at scope end.
class AlarmInterrupt {
 public:
  explicit AlarmInterrupt(int ms) {
    g_intr_flag = 0;
    morvek_intr_install(&g_intr_flag);
    struct sigaction sa = {};
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, &old_);
    struct itimerval it = {};
    it.it_value.tv_sec = ms / 1000;
    it.it_value.tv_usec = (ms % 1000) * 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
  }
  ~AlarmInterrupt() {
    struct itimerval it = {};
    setitimer(ITIMER_REAL, &it, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
    morvek_intr_install(nullptr);
    g_intr_flag = 0;
  }

 private:
  struct sigaction old_;
};

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The DNS fixture with a zone given as JSON text, logging queries.
struct Dns {
  testkit::TempDir dir;
  std::string log;
  Server server;
  explicit Dns(const std::string &zone)
      : log(dir.file("queries.log")),
        server({"python3", tool("dns_fixture.py"), "--zone", zonefile(dir, zone), "--log", log}) {}
  static std::string zonefile(const testkit::TempDir &d, const std::string &zone) {
    testkit::write_file(d.file("zone.json"), zone);
    return d.file("zone.json");
  }
  std::string queries() const { return access(log.c_str(), R_OK) == 0 ? testkit::read_file(log) : ""; }
  std::string port() const { return std::to_string(server.port()); }
};

// Connected TCP socket to 127.0.0.1:port, or -1.
inline int tcp_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A listening socket on 127.0.0.1 that never accepts: connects succeed
// through the backlog, and then nothing is ever said.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)&a, sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, (struct sockaddr *)&a, &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd); }
};

inline void set_rcvtimeo(int fd, int ms) {
  struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A test CA with server certificates, made once per test binary.
inline const std::string &test_ca_dir() {
  struct Ca {
    testkit::TempDir dir;
    Ca() {
      auto r = testkit::run_shell("sh " + testkit::shell_quote(tool("make_test_ca.sh")) + " " +
                                  testkit::shell_quote(dir.path()));
      if (r.status != 0) ADD_FAILURE() << "test CA: " << r.err;
    }
  };
  static Ca ca;
  return ca.dir.path();
}

// The HTTP/1.1 fixture serving files from its own folder.
struct Http {
  testkit::TempDir root;
  Server server;
  explicit Http(std::vector<std::string> extra = {}) : server(argv(root, extra)) {}
  static std::vector<std::string> argv(const testkit::TempDir &root, const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"python3", tool("http_fixture.py"), "--root", root.path()};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int port() const { return server.port(); }
  void put(const std::string &name, const std::string &data) const { testkit::write_file(root.file(name), data); }
};

// A plain connection to 127.0.0.1 (or `host`), closed at scope end.
struct Conn {
  morvek_http_conn_t *c = nullptr;
  int rc = 0;
  explicit Conn(int port, int timeout_ms = 5000, const char *host = "127.0.0.1") {
    rc = morvek_http_connect(host, (uint16_t)port, 0, 0, timeout_ms, nullptr, &c, nullptr);
  }
  ~Conn() { morvek_http_close(c); }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
};

// A buffered reply with its own arena.
struct Reply {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_http_response_t r = {};
  int rc = 0;
  std::string body() const { return r.body ? std::string(r.body, r.body_len) : std::string(); }
};

inline Reply get(morvek_http_conn_t *c, const std::string &path, const char *extra = nullptr,
                 const char *method = "GET") {
  Reply out;
  out.rc = morvek_http_request(c, method, path.c_str(), nullptr, nullptr, 0, extra, out.arena.get(), &out.r);
  return out;
}

// A sink appending to the std::string at `user`; blocks are at most 4096 bytes.
inline int sink_append(const void *data, size_t len, void *user) {
  EXPECT_LE(len, 4096u);
  static_cast<std::string *>(user)->append(static_cast<const char *>(data), len);
  return 0;
}

// The hostile peer (tools/hostile_fixture.py), logging "CONN PATH AUTH" per
// request.
struct Hostile {
  testkit::TempDir dir;
  std::string log;
  Server server;
  explicit Hostile(std::vector<std::string> extra = {})
      : log(dir.file("requests.log")), server(argv(log, extra)) {}
  static std::vector<std::string> argv(const std::string &log, const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"python3", tool("hostile_fixture.py"), "--log", log};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int port() const { return server.port(); }
  std::string base(const std::string &scenario) const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/" + scenario;
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    if (access(log.c_str(), R_OK) != 0) return out;
    std::string text = testkit::read_file(log), line;
    for (char ch : text) {
      if (ch != '\n') {
        line += ch;
      } else {
        out.push_back(line);
        line.clear();
      }
    }
    return out;
  }
};

// Bytes a terminal would act on: C0 controls but tab and LF, DEL, raw C1
// bytes, and C1 code points in UTF-8. Empty when the text is safe to print.
inline std::string terminal_controls(const std::string &s) {
  std::string found;
  auto mark = [&](size_t i) { found += "@" + std::to_string(i) + " "; };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) mark(i);
      i++;
      continue;
    }
    size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    bool valid = n && i + n <= s.size();
    for (size_t k = 1; valid && k < n; k++) valid = ((unsigned char)s[i + k] & 0xc0) == 0x80;
    if (!valid) {
      if (c <= 0x9f) mark(i);
      i++;
      continue;
    }
    if (n == 2 && c == 0xc2 && (unsigned char)s[i + 1] <= 0x9f) mark(i);
    i += n;
  }
  return found;
}

}  // namespace netfix
