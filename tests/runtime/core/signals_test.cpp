// Signal handlers and the crash report, each exercised in a forked helper
// process so that the test binary's own signal dispositions stay untouched.
#include <errno.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "runtime/core/arena.h"
#include "runtime/core/signals.h"
#include "support/testkit.h"

namespace {

int g_ready_fd = -1;

std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// When started as the shell test's helper, install the handlers, say so and
// wait for the signal instead of running the tests.
const int s_helper_hook = [] {
  if (getenv("MORVEK_SIGNALS_HELPER")) {
    morvek_sig_install();
    (void)!write(1, "ready\n", 6);
    for (;;) pause();
  }
  return 0;
}();

// Tells the parent that the helper has installed its handlers.
void child_ready() {
  char c = 'r';
  (void)!write(g_ready_fd, &c, 1);
}

struct ChildResult {
  int status = -1;  // exit code, or 128 + signal as a shell reports it
  bool signaled = false;
  int signo = 0;
  std::string err;  // the helper's stderr
};

// Forks a helper running `body` (its result is the exit code). Once it is
// ready, `sig` (when non-zero) is sent, repeatedly every 30 ms when `repeat`
// is set, until the helper ends; a helper still alive after 10 s is killed.
ChildResult run_child(const std::function<int()> &body, int sig = 0, bool repeat = false) {
  ChildResult r;
  int ready[2], err[2];
  if (pipe(ready) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(err[0]);
    dup2(err[1], 2);
    close(err[1]);
    g_ready_fd = ready[1];
    _exit(body());
  }
  close(ready[1]);
  close(err[1]);
  char c;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);

  int st = 0;
  bool done = false;
  if (sig) kill(pid, sig);
  for (int i = 0; i < 330 && !done; i++) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      done = true;
      break;
    }
    struct timespec ts = {0, 30 * 1000000L};
    nanosleep(&ts, nullptr);
    if (sig && repeat) kill(pid, sig);
  }
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(err[0]);
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signaled = true;
    r.signo = WTERMSIG(st);
    r.status = 128 + r.signo;
  }
  return r;
}

// Blocks in read() on a private pipe until a signal interrupts it.
// 0 when it returned EINTR.
int block_until_interrupted() {
  int p[2];
  if (pipe(p) != 0) return 90;
  char c;
  ssize_t n = read(p[0], &c, 1);
  return n < 0 && errno == EINTR ? 0 : 91;
}

TEST(Signals, SigintSetsFlagsAndInterruptsBlockingCalls) {
  ChildResult r = run_child(
      [] {
        if (morvek_sig_install() != 0) return 10;
        if (morvek_intr_current() != &morvek_sig_interrupt_level) return 11;
        child_ready();
        if (block_until_interrupted() != 0) return 12;  // no automatic restart
        if (morvek_sig_interrupt_level != 1) return 13;
        if (morvek_intr_check() != 1) return 14;
        if (morvek_sig_terminate_requested != 0) return 15;
        // With escalation on, a further Ctrl-C means level 2.
        morvek_sig_escalate = 1;
        raise(SIGINT);
        if (morvek_sig_interrupt_level != 2) return 16;
        return 0;
      },
      SIGINT, true);
  EXPECT_FALSE(r.signaled) << "helper died by signal " << r.signo;
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Signals, SigtermSetsTerminateRequestAndLevelOne) {
  ChildResult r = run_child(
      [] {
        if (morvek_sig_install() != 0) return 10;
        child_ready();
        if (block_until_interrupted() != 0) return 12;
        if (morvek_sig_terminate_requested != 1) return 13;
        if (morvek_sig_interrupt_level != 1) return 14;
        if (morvek_intr_check() != 1) return 15;
        return 0;
      },
      SIGTERM, true);
  EXPECT_FALSE(r.signaled) << "helper died by signal " << r.signo;
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Signals, InterruptMainFromAnotherThreadWakesTheMainThread) {
  ChildResult r = run_child([] {
    if (morvek_sig_install() != 0) return 10;
    child_ready();
    volatile int stop = 0;
    std::thread other([&] {
      int flag = 0;
      morvek_intr_install(&flag);
      while (!stop) {
        morvek_sig_interrupt_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      morvek_intr_install(nullptr);
      if (flag != 1) _exit(20);
    });
    int rc = block_until_interrupted();
    stop = 1;
    other.join();
    if (rc != 0) return 12;
    if (morvek_sig_interrupt_level != 1) return 13;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
}

// Written from the crash handler before the report, as raw mode's restore would.
void crash_restore_step() {
  static const char msg[] = "restore step ran\n";
  (void)!write(2, msg, sizeof msg - 1);
}

TEST(Signals, CrashReportThenDeathBySignal) {
  struct Case {
    const char *name;
    int from_parent;  // signal the parent sends; 0: the helper aborts itself
    int want_signo;
  };
  static const Case cases[] = {
      {"kill -SEGV", SIGSEGV, SIGSEGV},
      {"kill -BUS", SIGBUS, SIGBUS},
      {"abort()", 0, SIGABRT},
  };
  for (const Case &c : cases) {
    ChildResult r = run_child(
        [&c] {
          if (morvek_sig_install() != 0) return 10;
          if (morvek_sig_set_crash_restore(crash_restore_step) != nullptr) return 11;
          child_ready();
          if (!c.from_parent) abort();
          for (;;) pause();
        },
        c.from_parent);
    EXPECT_TRUE(r.signaled) << c.name;
    EXPECT_EQ(r.signo, c.want_signo) << c.name;
    EXPECT_EQ(r.status, 128 + c.want_signo) << c.name;
    size_t restore = r.err.find("restore step ran\n");
    size_t pc = r.err.find("[morvek] faulting pc: 0x");
    size_t fatal = r.err.find("[morvek] fatal signal\n");
    size_t bt = r.err.find("[morvek] backtrace:\n");
    ASSERT_NE(restore, std::string::npos) << c.name << ": " << r.err;
    ASSERT_NE(pc, std::string::npos) << c.name << ": " << r.err;
    ASSERT_NE(fatal, std::string::npos) << c.name << ": " << r.err;
    ASSERT_NE(bt, std::string::npos) << c.name << ": " << r.err;
    EXPECT_LT(restore, pc);
    EXPECT_LT(pc, fatal);
    EXPECT_LT(fatal, bt);
    // The pc is lower-case hex without leading zeros, then a line feed.
    std::string hex = r.err.substr(pc + 24, r.err.find('\n', pc) - (pc + 24));
    EXPECT_FALSE(hex.empty()) << c.name;
    EXPECT_LE(hex.size(), 16u) << c.name;
    EXPECT_NE(hex[0], '0') << c.name;
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    // At least one frame follows the backtrace line.
    EXPECT_GT(r.err.size(), bt + 20) << c.name;
  }
}

TEST(Signals, ShellSeesStatus139AfterKillSegv) {
  // This test binary re-run as a helper: the shell starts it, waits for its
  // ready line, sends `kill -SEGV` and reports the status scripts see.
  testkit::TempDir dir;
  std::string cmd = "cd " + testkit::shell_quote(dir.path()) + " || exit 1; MORVEK_SIGNALS_HELPER=1 " +
                    testkit::shell_quote(self_exe()) +
                    " >ready 2>err & p=$!; i=0; until grep -q ready ready 2>/dev/null; do "
                    "i=$((i+1)); [ $i -gt 200 ] && break; sleep 0.05; done; "
                    "kill -SEGV $p; wait $p; echo $?";
  testkit::RunResult r = testkit::run_shell(cmd);
  EXPECT_EQ(r.out, "139\n") << r.err;
  std::string err = testkit::read_file(dir.file("err"));
  EXPECT_NE(err.find("[morvek] faulting pc: 0x"), std::string::npos) << err;
  EXPECT_NE(err.find("[morvek] fatal signal\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[morvek] backtrace:\n"), std::string::npos) << err;
}

int write_to_closed_pipe() {
  int p[2];
  if (pipe(p) != 0) return 90;
  close(p[0]);
  ssize_t n = write(p[1], "x", 1);
  return n < 0 && errno == EPIPE ? 0 : 91;
}

TEST(Signals, SigpipeIgnoredSoClosedPipeGivesEpipe) {
  ChildResult r = run_child([] {
    if (morvek_sig_install() != 0) return 10;
    child_ready();
    return write_to_closed_pipe();
  });
  EXPECT_FALSE(r.signaled) << "helper died by signal " << r.signo;
  EXPECT_EQ(r.status, 0);

  // Control: without the handlers the same write kills the helper.
  ChildResult plain = run_child([] {
    signal(SIGPIPE, SIG_DFL);
    child_ready();
    return write_to_closed_pipe();
  });
  EXPECT_TRUE(plain.signaled);
  EXPECT_EQ(plain.signo, SIGPIPE);
}

TEST(Signals, CrashRestoreSlotReturnsWhatItReplaces) {
  ChildResult r = run_child([] {
    child_ready();
    if (morvek_sig_set_crash_restore(crash_restore_step) != nullptr) return 10;
    if (morvek_sig_set_crash_restore(nullptr) != crash_restore_step) return 11;
    if (morvek_sig_set_crash_restore(nullptr) != nullptr) return 12;
    static int session;
    morvek_sig_set_session(&session);  // stored, never read back
    return 0;
  });
  EXPECT_EQ(r.status, 0);
}

}  // namespace
