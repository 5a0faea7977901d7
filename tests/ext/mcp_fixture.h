// Shared set-up of the MCP client tests: a private home and configuration
// file, server definitions built in an arena, calls through the registered
// records, the scripted fake and the npm servers under build/peers.
#pragma once
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/mcp.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace mcptest {

// The npm peers .ci/setup-peers installs.
inline std::string peers_dir() { return std::string(MORVEK_TEST_SOURCE_DIR) + "/build/peers/node_modules"; }
inline std::string npm_server(const std::string &name) {
  return peers_dir() + "/@modelcontextprotocol/" + name + "/dist/index.js";
}
inline bool have_file(const std::string &p) { return access(p.c_str(), R_OK) == 0; }

// A missing npm peer fails the test and names it.
#define MCP_NEED_NPM(name)                                                                                   \
  do {                                                                                                       \
    if (!::mcptest::have_file(::mcptest::npm_server(name)))                                                  \
      FAIL() << "needs @modelcontextprotocol/" << (name) << " under build/peers (run .ci/setup-peers)";       \
    if (!::testkit::have_tool("node")) FAIL() << "needs node";                                               \
  } while (0)

inline std::string fake_command(const std::string &opts = "") {
  return "exec python3 " + testkit::shell_quote(std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/mcp_fake.py") +
         (opts.empty() ? "" : " " + opts);
}
inline std::string node_command(const std::string &name, const std::string &args = "") {
  return "exec node " + testkit::shell_quote(npm_server(name)) + (args.empty() ? "" : " " + args);
}

struct Def {
  Def(std::string n, std::string c, std::string u = "", int t = 0)
      : name(std::move(n)), command(std::move(c)), url(std::move(u)), timeout_ms(t) {}
  std::string name, command, url;
  int timeout_ms = 0;
  std::vector<std::pair<std::string, std::string>> env, headers;
  std::vector<std::string> include, exclude;
};

struct CallResult {
  int rc = 0;
  std::string text;
};

// Sets variables for one test and puts the old values back.
class EnvGuard {
 public:
  void set(const char *name, const char *value) {
    remember(name);
    setenv(name, value, 1);
  }
  void unset(const char *name) {
    remember(name);
    unsetenv(name);
  }
  ~EnvGuard() {
    for (auto &[name, old] : saved_) {
      if (old.first)
        setenv(name.c_str(), old.second.c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char *name) {
    if (saved_.count(name)) return;
    const char *v = getenv(name);
    saved_[name] = {v != nullptr, v ? v : ""};
  }
  std::map<std::string, std::pair<bool, std::string>> saved_;
};

class McpTest : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the program does: a dead server's pipe must fail the write, not kill us
    env_.set("HOME", home_.path().c_str());
    env_.set("MORVEK_CONFIG_PATH", home_.file("config").c_str());
    mkdir((home_.path() + "/.config").c_str(), 0700);
    mkdir((home_.path() + "/.config/morvek").c_str(), 0700);
    arena_ = morvek_arena_new(0);
  }
  void TearDown() override {
    morvek_mcp_shutdown();
    morvek_mcp_config_free();
    morvek_arena_free(arena_);
  }
  std::string mcp_json() const { return home_.path() + "/.config/morvek/mcp.json"; }

  // Definitions in the test's arena, started as the client starts them.
  int start(const std::vector<Def> &defs) {
    std::vector<morvek_mcp_server_config_t> out;
    for (const Def &d : defs) out.push_back(make(d));
    return morvek_mcp_start_servers(out.data(), out.size(), arena_);
  }
  morvek_mcp_server_config_t make(const Def &d) {
    morvek_mcp_server_config_t c{};
    auto dup = [&](const std::string &s) { return morvek_arena_strdup(arena_, s.c_str()); };
    auto list = [&](const std::vector<std::string> &v, char ***out, size_t *n) {
      *out = static_cast<char **>(morvek_arena_calloc(arena_, (v.size() + 1) * sizeof(char *)));
      for (const auto &s : v) (*out)[(*n)++] = dup(s);
    };
    auto pairs = [&](const std::vector<std::pair<std::string, std::string>> &v, char ***names, char ***values,
                     size_t *n) {
      *names = static_cast<char **>(morvek_arena_calloc(arena_, (v.size() + 1) * sizeof(char *)));
      *values = static_cast<char **>(morvek_arena_calloc(arena_, (v.size() + 1) * sizeof(char *)));
      for (const auto &[k, val] : v) {
        (*names)[*n] = dup(k);
        (*values)[(*n)++] = dup(val);
      }
    };
    c.name = dup(d.name);
    if (!d.command.empty()) c.command = dup(d.command);
    if (!d.url.empty()) c.url = dup(d.url);
    c.timeout_ms = d.timeout_ms;
    list(d.include, &c.include, &c.include_count);
    list(d.exclude, &c.exclude, &c.exclude_count);
    pairs(d.env, &c.env_names, &c.env_values, &c.env_count);
    pairs(d.headers, &c.header_names, &c.header_values, &c.header_count);
    return c;
  }

  // A call through the registered record, as the dispatcher makes it.
  CallResult call(const std::string &tool, const std::string &args_json = "{}") {
    const morvek_tool_def_t *rec = morvek_tools_find(tool.c_str());
    if (!rec) return {-1300, "(no such tool: " + tool + ")"};
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *args = nullptr;
    if (morvek_json_parse(args_json.c_str(), 0, a.get(), &args) != 0) return {-1301, "(bad arguments)"};
    morvek_tool_output_t out{};
    int rc = rec->handler(args, a.get(), nullptr, &out, rec->user_data);
    return {rc, out.text ? out.text : "(no text)"};
  }

  std::vector<std::string> server_names() {
    std::vector<std::string> v;
    for (int i = 0; i < morvek_mcp_server_count(); i++) v.push_back(morvek_mcp_server_name(i));
    return v;
  }
  // The registered "server:tool" names of one server, in registry order.
  static std::vector<std::string> tools_of(const std::string &server) {
    struct ctx_t {
      std::string prefix;
      std::vector<std::string> names;
    } ctx{server + ":", {}};
    morvek_tools_foreach(
        [](const morvek_tool_def_t *t, void *p) {
          auto *c = static_cast<ctx_t *>(p);
          if (t->mcp && std::string(t->name).rfind(c->prefix, 0) == 0) c->names.push_back(t->name);
        },
        &ctx);
    return ctx.names;
  }

  testkit::TempDir home_;
  EnvGuard env_;
  morvek_arena_t *arena_ = nullptr;
};

// The pid of our child whose command line holds `needle`, or -1.
inline pid_t child_with(const std::string &needle) {
  DIR *d = opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (struct dirent *e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::ifstream stat(base + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t rp = s.rfind(')');
    if (rp == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (sscanf(s.c_str() + rp + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    std::ifstream cl(base + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cl)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(d);
  return found;
}

// Installs an interrupt flag on the calling thread and raises it from
// another thread after `ms`, as Ctrl-C would; undone at the end of scope.
class InterruptAfter {
 public:
  explicit InterruptAfter(int ms) : setter_([this, ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    __atomic_store_n(&flag_, 1, __ATOMIC_RELAXED);
  }) {
    morvek_intr_install(&flag_);
  }
  ~InterruptAfter() {
    setter_.join();
    morvek_intr_install(nullptr);
  }

 private:
  volatile int flag_ = 0;
  std::thread setter_;
};

// An HTTP server slot filled as the client fills one, for driving the
// transport by hand.
inline morvek_mcp_server_t http_slot(const char *name, const std::string &url, int timeout_ms) {
  morvek_mcp_server_t s{};
  s.name = const_cast<char *>(name);
  s.url = const_cast<char *>(url.c_str());
  s.timeout_ms = timeout_ms;
  s.next_id = 1;
  s.transport = &morvek_mcp_http_ops;
  return s;
}

// Waits until a killed child of ours has ended (every thread gone, so its
// pipes are closed) without reaping it: the client reaps its own children.
inline void wait_dead(pid_t pid) {
  siginfo_t si;
  while (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace mcptest
