// Start-up steps of the program entry: the multi-call rewrite, the open-files
// limit, job-control signals, the network policy, and that nothing before an
// applet's entry starts a thread.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/entry.h"
#include "cli/options.h"
#include "cli_helpers.h"
#include "net/netpolicy.h"
#include "runtime/term/term.h"
#include "support/testkit.h"

using clitest::Argv;

namespace {

struct RewriteCase {
  const char *argv0;
  bool rewritten;
  const char *word;
};

TEST(Entry, MultiCallRewrite) {
  const RewriteCase cases[] = {
      {"/usr/bin/grep", true, "grep"},
      {"morvek-grep", true, "grep"},
      {"./links/morvek-tar", true, "tar"},
      {"remote-exec", true, "remote-exec"},
      {"/opt/morvek", false, nullptr},
      {"morvek", false, nullptr},
      {"morvek-foo", false, nullptr},
      {"morvek-", false, nullptr},
      {"foo", false, nullptr},
      {"/usr/bin/", false, nullptr},
  };
  for (const RewriteCase &c : cases) {
    Argv a({c.argv0, "-n", "x"});
    char *out[MORVEK_MAIN_MAX_ARGS + 2];
    out[0] = nullptr;
    int n = morvek_main_multicall_rewrite(a.argc(), a.argv(), out);
    if (!c.rewritten) {
      EXPECT_EQ(n, 0) << c.argv0;
      EXPECT_EQ(out[0], nullptr) << c.argv0;
      continue;
    }
    ASSERT_EQ(n, 4) << c.argv0;
    EXPECT_EQ(out[0], a.argv()[0]);
    EXPECT_STREQ(out[1], c.word);
    EXPECT_STREQ(out[2], "-n");
    EXPECT_STREQ(out[3], "x");
    EXPECT_EQ(out[4], nullptr);
  }
}

TEST(Entry, MultiCallRewriteLimit) {
  std::vector<std::string> words{"tar"};
  for (int i = 1; i < 255; i++) words.push_back("f");
  char *out[MORVEK_MAIN_MAX_ARGS + 2];
  {
    Argv a(words);
    ASSERT_EQ(a.argc(), 255);
    EXPECT_EQ(morvek_main_multicall_rewrite(a.argc(), a.argv(), out), 256);
    EXPECT_EQ(out[256], nullptr);
  }
  words.push_back("f");
  Argv b(words);
  EXPECT_EQ(morvek_main_multicall_rewrite(b.argc(), b.argv(), out), 0);
  EXPECT_EQ(morvek_main_multicall_rewrite(0, b.argv(), out), 0);
  char *null_argv[] = {nullptr};
  EXPECT_EQ(morvek_main_multicall_rewrite(1, null_argv, out), 0);
}

TEST(Entry, RightMarginFromTheEnvironment) {
  struct Case {
    const char *value;
    int want;
  } cases[] = {{"3", 3}, {"0", 0}, {"10", 10}, {"11", 1}, {"3x", 1}, {"", 1}, {"-1", 1}, {" 4", 1}};
  for (const Case &c : cases) {
    morvek_term_set_right_margin(1);
    setenv("MORVEK_TERMINAL_RIGHT_MARGIN", c.value, 1);
    morvek_main_read_right_margin();
    EXPECT_EQ(morvek_term_right_margin(), c.want) << "'" << c.value << "'";
  }
  unsetenv("MORVEK_TERMINAL_RIGHT_MARGIN");
  morvek_term_set_right_margin(1);
}

// Runs fn in a child and returns its exit status.
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST(Entry, OpenFilesLimit) {
  struct rlimit now;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  struct Case {
    rlim_t soft, hard, expect;
  } cases[] = {{1024, 4096, 4096}, {1024, 65536, 8192}, {10000, 65536, 10000}, {100, 100, 100}};
  for (const Case &c : cases) {
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < c.hard) continue;  // cannot raise the hard limit
    int rc = in_child([&] {
      struct rlimit set = {c.soft, c.hard};
      if (setrlimit(RLIMIT_NOFILE, &set) != 0) return 3;
      morvek_main_raise_nofile();
      struct rlimit got;
      getrlimit(RLIMIT_NOFILE, &got);
      return got.rlim_cur == c.expect && got.rlim_max == c.hard ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << c.soft << "/" << c.hard;
  }
}

// Reads what is available on fd within the time limit.
std::string drain(int fd, int ms) {
  std::string got;
  char buf[256];
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, ms) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    ms = 50;
  }
  return got;
}

// The child installs the handlers, stops itself twice with SIGTSTP and exits
// 7; its standard output is `out_fd`. Returns what the parent read from
// `read_fd` at each stop.
std::vector<std::string> stop_twice(int out_fd, int read_fd) {
  pid_t pid = fork();
  if (pid > 0) setpgid(pid, pid);  // both sides, so neither races the other
  if (pid == 0) {
    // A group of its own whose parent sits in another group of the session,
    // so the group is never orphaned: the kernel discards stop signals sent
    // to an orphaned group, which is what a runner detached with setsid has.
    setpgid(0, 0);
    dup2(out_fd, 1);
    morvek_main_install_job_control();
    raise(SIGTSTP);
    raise(SIGTSTP);
    _exit(7);
  }
  std::vector<std::string> seen;
  for (int stop = 0; stop < 2; stop++) {
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, WUNTRACED), pid);
    EXPECT_TRUE(WIFSTOPPED(st)) << "stop " << stop;
    seen.push_back(drain(read_fd, 200));
    kill(pid, SIGCONT);
  }
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7);
  return seen;
}

TEST(Entry, StopRestoresTheTerminalEveryTime) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::vector<std::string> seen = stop_twice(slave, master);
  const std::string restore = "\033[r\033[999;1H\033[2K\033[?25h";  // the whole sequence, final "h" included
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], restore);
  EXPECT_EQ(seen[1], restore);  // the handler is armed again after SIGCONT
  close(slave);
  close(master);
}

TEST(Entry, StopWritesNothingIntoAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<std::string> seen = stop_twice(fds[1], fds[0]);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "");
  EXPECT_EQ(seen[1], "");
  close(fds[0]);
  close(fds[1]);
}

TEST(Entry, ContinueAsksForARedraw) {
  morvek_term_init();
  while (morvek_term_poll_resize()) {
  }
  struct sigaction old_cont, old_tstp;
  sigaction(SIGCONT, nullptr, &old_cont);
  sigaction(SIGTSTP, nullptr, &old_tstp);
  morvek_main_install_job_control();
  raise(SIGCONT);
  EXPECT_EQ(morvek_term_poll_resize(), 1);
  sigaction(SIGCONT, &old_cont, nullptr);
  sigaction(SIGTSTP, &old_tstp, nullptr);
}

TEST(Entry, NetworkPolicyFromOptionsAndEnvironment) {
  struct Case {
    const char *no_network, *allow_local, *max_bytes;
    int opt_no_network, opt_allow_local;
    int want_no_network, want_allow_local;
    uint64_t want_max;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0},
      {"0", nullptr, nullptr, 0, 0, 0, 0, 0},
      {"no", nullptr, nullptr, 0, 0, 1, 0, 0},
      {"", nullptr, nullptr, 0, 0, 0, 0, 0},
      {nullptr, nullptr, nullptr, 1, 0, 1, 0, 0},
      {nullptr, "true", nullptr, 0, 0, 0, 1, 0},
      {nullptr, "1", nullptr, 0, 0, 0, 1, 0},
      {nullptr, "yes", nullptr, 0, 0, 0, 0, 0},
      {nullptr, "yes", nullptr, 0, 1, 0, 1, 0},
      {nullptr, nullptr, "4096", 0, 0, 0, 0, 4096},
      {nullptr, nullptr, "", 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    auto set = [](const char *name, const char *v) { v ? setenv(name, v, 1) : unsetenv(name); };
    set("MORVEK_NO_NETWORK", c.no_network);
    set("MORVEK_WEB_ALLOW_LOCAL", c.allow_local);
    set("MORVEK_WEB_MAX_BYTES", c.max_bytes);
    morvek_cli_opts_t o;
    memset(&o, 0, sizeof o);
    o.no_network = static_cast<uint8_t>(c.opt_no_network);
    o.allow_local = static_cast<uint8_t>(c.opt_allow_local);
    morvek_main_apply_network_policy(&o);
    EXPECT_EQ(morvek_netpolicy_no_network() != 0, c.want_no_network != 0);
    EXPECT_EQ(o.no_network, c.want_no_network);
    EXPECT_EQ(morvek_netpolicy_allow_local() != 0, c.want_allow_local != 0);
    EXPECT_EQ(morvek_netpolicy_web_max_bytes(), c.want_max);
  }
  unsetenv("MORVEK_NO_NETWORK");
  unsetenv("MORVEK_WEB_ALLOW_LOCAL");
  unsetenv("MORVEK_WEB_MAX_BYTES");
  morvek_cli_opts_t o;
  memset(&o, 0, sizeof o);
  morvek_main_apply_network_policy(&o);
}

// Start-up before an applet starts no thread: under strace, no clone with
// CLONE_THREAD comes before the applet's first look at its operand.
TEST(Entry, NoThreadBeforeTheApplet) {
  MORVEK_NEED_PEER("strace");
  testkit::TempDir dir;
  std::string log = dir.file("trace");
  std::string marker = dir.file("marker-operand");
  // With a configuration file and provider section to read, as on a real start.
  std::string conf = dir.file("config");
  testkit::write_file(conf, "model = m1\n\n[provider local]\napi_base = http://127.0.0.1:9/v1\n");
  std::string cmd = "HOME=" + testkit::shell_quote(dir.path()) + " MORVEK_CONFIG_PATH=" +
                    testkit::shell_quote(conf) + " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + testkit::shell_quote(log) + " " +
                    testkit::shell_quote(testkit::morvek_bin()) + " diff " + testkit::shell_quote(marker) +
                    " /dev/null";
  testkit::RunResult r = testkit::run_shell(cmd);
  std::string trace = testkit::read_file(log);
  if (trace.find("execve") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  EXPECT_EQ(r.status, 2) << r.err;
  size_t exec_end = trace.find('\n', trace.find("execve"));
  size_t entry = trace.find(marker, exec_end);
  ASSERT_NE(entry, std::string::npos) << "the applet never looked at its operand";
  std::string before = trace.substr(0, entry);
  EXPECT_EQ(before.find("CLONE_THREAD"), std::string::npos) << before;
}

// An applet run reads no configuration: with a file that would make any
// other run migrate its settings into a provider section (and rewrite it),
// applets leave the file and its folder as they were, while the policy
// still reaches the applets that go on the network.
TEST(Entry, AppletRunLeavesTheConfigurationAlone) {
  testkit::TempDir home;
  const std::string dir = home.file(".config/morvek");
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(dir)).status, 0);
  const std::string conf = dir + "/config";
  const std::string body = "# mine\nmodel = my-own-model\napi_base = http://127.0.0.1:9/v1\n";
  testkit::write_file(conf, body);
  testkit::write_file(home.file("in.txt"), "some words\n");
  // The default location under HOME, as on a user's machine.
  const std::string env = "cd " + testkit::shell_quote(home.path()) + " && unset MORVEK_CONFIG_PATH && HOME=" +
                          testkit::shell_quote(home.path()) + " ASAN_OPTIONS=detect_leaks=0 ";
  const std::string bin = testkit::shell_quote(testkit::morvek_bin());
  auto listing = [&] { return testkit::run_shell("ls -la --time-style=+%s.%N " + testkit::shell_quote(dir)).out; };
  const std::string before = listing();
  const char *const runs[] = {"grep -q words in.txt", "gzip -c in.txt > /dev/null", "wc in.txt",
                              "diff in.txt in.txt", "bzip2 -c in.txt > /dev/null", "sed -n p in.txt",
                              "entropy --help > /dev/null"};
  for (const char *run : runs) {
    SCOPED_TRACE(run);
    auto r = testkit::run_shell(env + bin + " " + run);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testkit::read_file(conf), body);
    EXPECT_EQ(listing(), before);
  }
  auto dig = testkit::run_shell(env + "MORVEK_NO_NETWORK=1 " + bin + " dig @127.0.0.1 example.com");
  EXPECT_EQ(dig.err, "morvek dig: network policy denied\n");
  EXPECT_EQ(testkit::read_file(conf), body);

  // The fixture is one that migrates: a subcommand run rewrites the file.
  auto sub = testkit::run_shell(env + bin + " session list");
  EXPECT_NE(testkit::read_file(conf).find("[provider default]"), std::string::npos) << sub.err;
}

}  // namespace
