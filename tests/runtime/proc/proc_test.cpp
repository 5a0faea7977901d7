// Child programs: caps, deadlines that kill the whole process group, line
// callbacks, three-pipe collection without deadlock, the shell launcher's
// clean descriptor table, plain capture, functions in a forked child and the
// editor launch.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/proc/proc.h"
#include "support/testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct ignore_sigpipe {
  ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
} s_ignore_sigpipe;

morvek_proc_t *spawn_sh(const std::string &script, int stderr_mode = MORVEK_STDERR_NULL) {
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  morvek_spawn_opts_t opts{stderr_mode, nullptr, nullptr};
  morvek_proc_t *p = nullptr;
  EXPECT_EQ(morvek_sys_spawn("/bin/sh", const_cast<char *const *>(argv), false, &opts, &p), 0);
  return p;
}

struct collected {
  int status;
  std::string out;
  int exit_code;
  pid_t pid;
};

collected collect(morvek_proc_t *p, uint64_t cap, int timeout_ms = 0, morvek_proc_line_fn fn = nullptr,
                  void *user = nullptr, bool intr = false) {
  std::vector<char> buf(cap ? cap : 1);
  morvek_collect_opts_t o{cap, timeout_ms, intr, fn, user};
  uint64_t len = 99;
  int code = 99;
  pid_t pid = morvek_sys_proc_pid(p);
  int st = morvek_sys_proc_collect(p, &o, cap ? buf.data() : nullptr, &len, &code);
  return {st, std::string(buf.data(), len), code, pid};
}

// Processes (not zombies) whose process group is `pgid`, from /proc.
std::vector<pid_t> live_in_group(pid_t pgid) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *de = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(de->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + de->d_name + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t rp = line.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream rest(line.substr(rp + 2));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z" && state != "X") out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

bool group_gone(pid_t pgid) {
  auto end = Clock::now() + 5s;  // SIGKILL is delivered asynchronously
  while (Clock::now() < end) {
    if (live_in_group(pgid).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool reaped(pid_t pid) {
  errno = 0;
  return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Proc, CapTruncatesWithoutKilling) {
  auto over = collect(spawn_sh("head -c 100 /dev/zero | tr '\\0' x; exit 3"), 10);
  EXPECT_EQ(over.status, MORVEK_PROC_TRUNCATED);
  EXPECT_EQ(over.out, std::string(10, 'x'));
  EXPECT_EQ(over.exit_code, 3);  // ran to its end: not killed
  EXPECT_TRUE(reaped(over.pid));

  auto exact = collect(spawn_sh("printf 0123456789"), 10);
  EXPECT_EQ(exact.status, MORVEK_PROC_FINISHED);
  EXPECT_EQ(exact.out, "0123456789");
  EXPECT_EQ(exact.exit_code, 0);

  // A cap inside a two-byte character cuts before it.
  auto utf8 = collect(spawn_sh("printf 'a\\303\\251b'"), 2);
  EXPECT_EQ(utf8.status, MORVEK_PROC_TRUNCATED);
  EXPECT_EQ(utf8.out, "a");
}

TEST(Proc, CapacityZeroDrainsAndDiscards) {
  // 1 MiB, far more than a pipe holds: the child must not block.
  // Capacity 0 asks for the output to be discarded: nothing is truncated.
  auto r = collect(spawn_sh("head -c 1048576 /dev/zero"), 0);
  EXPECT_EQ(r.status, MORVEK_PROC_FINISHED);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 0);
  auto quiet = collect(spawn_sh("true"), 0);
  EXPECT_EQ(quiet.status, MORVEK_PROC_FINISHED);
}

TEST(Proc, DeadlineKillsTheWholeGroup) {
  // The second child ends its output at once and goes on: the deadline still holds.
  for (const char *script : {"sleep 30 & sleep 30", "exec >/dev/null; sleep 30"}) {
    SCOPED_TRACE(script);
    auto t0 = Clock::now();
    auto r = collect(spawn_sh(script), 64, 300);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(r.status, MORVEK_PROC_TIMEOUT);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(ms, 10000) << "collect did not stop at its deadline";
    std::printf("deadline 300 ms -> returned after %lld ms\n", static_cast<long long>(ms));
    EXPECT_TRUE(group_gone(r.pid));
    EXPECT_TRUE(reaped(r.pid));
  }
}

TEST(Proc, InterruptAfterTheOutputEnded) {
  static volatile int flag = 0;
  flag = 0;
  morvek_intr_install(&flag);
  morvek_sys_set_wait_hook([] { flag = 1; });  // as a Ctrl-C seen by the key pump would
  auto r = collect(spawn_sh("exec >/dev/null; sleep 30"), 64, 0, nullptr, nullptr, true);
  morvek_sys_set_wait_hook(nullptr);
  morvek_intr_install(nullptr);
  EXPECT_EQ(r.status, MORVEK_PROC_INTERRUPTED);
  EXPECT_TRUE(group_gone(r.pid));
  EXPECT_TRUE(reaped(r.pid));
}

TEST(Proc, InterruptKillsTheGroup) {
  volatile int flag = 1;
  morvek_intr_install(&flag);
  auto r = collect(spawn_sh("sleep 30 & sleep 30"), 64, 0, nullptr, nullptr, true);
  morvek_intr_install(nullptr);
  EXPECT_EQ(r.status, MORVEK_PROC_INTERRUPTED);
  EXPECT_TRUE(group_gone(r.pid));
  EXPECT_TRUE(reaped(r.pid));
}

TEST(Proc, FinishedLeavesABackgroundedDaemonAlone) {
  auto r = collect(spawn_sh("sleep 20 >/dev/null 2>&1 & echo $!"), 64, 5000);
  ASSERT_EQ(r.status, MORVEK_PROC_FINISHED);
  pid_t daemon = static_cast<pid_t>(atoi(r.out.c_str()));
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(kill(daemon, 0), 0) << "the daemon was killed";
  kill(daemon, SIGKILL);
}

struct lines {
  std::vector<std::string> seen;
  size_t stop_after = SIZE_MAX;
};

int on_line(const char *line, size_t len, void *user) {
  auto *l = static_cast<lines *>(user);
  l->seen.emplace_back(line, len);
  return l->seen.size() >= l->stop_after ? 1 : 0;
}

TEST(Proc, LineCallback) {
  lines all;
  auto r = collect(spawn_sh("printf 'one\\ntwo\\nlast'"), 100, 0, on_line, &all);
  EXPECT_EQ(r.status, MORVEK_PROC_FINISHED);
  EXPECT_EQ(all.seen, (std::vector<std::string>{"one", "two", "last"}));  // unterminated last line too
  EXPECT_EQ(r.out, "one\ntwo\nlast");

  lines first;
  first.stop_after = 1;
  auto s = collect(spawn_sh("printf 'a\\nb\\nc\\n'; sleep 30"), 100, 0, on_line, &first);
  EXPECT_EQ(s.status, MORVEK_PROC_STOPPED);
  EXPECT_EQ(first.seen, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(group_gone(s.pid));

  // A line longer than the line buffer reaches the callback cut to 4095 bytes.
  lines longl;
  auto l = collect(spawn_sh("head -c 5000 /dev/zero | tr '\\0' y; echo; echo z"), 8000, 0, on_line, &longl);
  ASSERT_EQ(longl.seen.size(), 2u);
  EXPECT_EQ(longl.seen[0], std::string(4095, 'y'));
  EXPECT_EQ(longl.seen[1], "z");
  EXPECT_EQ(l.out.size(), 5003u);
}

TEST(Proc, BadArgumentsStillKillAndReap) {
  morvek_proc_t *p = spawn_sh("sleep 30 & sleep 30");
  pid_t pid = morvek_sys_proc_pid(p);
  uint64_t len = 5;
  int code = 5;
  EXPECT_EQ(morvek_sys_proc_collect(p, nullptr, nullptr, &len, &code), MORVEK_PROC_ERROR);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(morvek_sys_proc_collect(nullptr, nullptr, nullptr, &len, &code), MORVEK_PROC_ERROR);
}

TEST(Proc, SpawnOptions) {
  // stderr into the same pipe, an environment and a directory of our choice.
  testkit::TempDir dir;
  const char *env[] = {"GREETING=hi", nullptr};
  const char *argv[] = {"sh", "-c", "echo $GREETING; pwd; echo err >&2", nullptr};
  morvek_spawn_opts_t opts{MORVEK_STDERR_STDOUT, const_cast<char *const *>(env), dir.path().c_str()};
  morvek_proc_t *p = nullptr;
  ASSERT_EQ(morvek_sys_spawn("sh", const_cast<char *const *>(argv), true, &opts, &p), 0);
  auto r = collect(p, 4096);
  char real[4096];
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(r.out, std::string("hi\n") + real + "\nerr\n");

  auto quiet = collect(spawn_sh("echo out; echo err >&2"), 100);
  EXPECT_EQ(quiet.out, "out\n");

  const char *bad[] = {"nope", nullptr};
  EXPECT_EQ(morvek_sys_spawn("/nonexistent/prog", const_cast<char *const *>(bad), false, nullptr, &p), -1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(morvek_sys_spawn(nullptr, const_cast<char *const *>(bad), false, nullptr, &p), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Proc, WaitHookRunsBetweenSlices) {
  static int calls = 0;
  calls = 0;
  morvek_sys_set_wait_hook([] { calls++; });
  auto r = collect(spawn_sh("sleep 0.5; echo done"), 100);
  morvek_sys_set_wait_hook(nullptr);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_GE(calls, 1);
}

TEST(Proc, Collect3ThroughCatWithoutDeadlock) {
  const size_t n = 8 << 20;
  std::string data = testkit::pseudo_random_bytes(n, 7);
  const char *argv[] = {"cat", nullptr};
  morvek_proc_t *p = nullptr;
  int in = -1, out = -1, err = -1;
  pid_t pid = -1;
  ASSERT_EQ(morvek_sys_spawn3("cat", const_cast<char *const *>(argv), true, nullptr, &p, &in, &out, &err, &pid), 0);
  EXPECT_EQ(morvek_sys_proc_pid(p), pid);
  std::vector<char> obuf(n + 1), ebuf(16);
  morvek_collect3_opts_t o{in, out, err, data.data(), n, n + 1, ebuf.size(), 60000, false};
  morvek_collect3_result_t res;
  int code = 99;
  ASSERT_EQ(morvek_sys_proc_collect3(p, &o, obuf.data(), ebuf.data(), &res, &code), MORVEK_PROC_FINISHED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(res.stdout_len, n);
  EXPECT_FALSE(res.stdout_truncated);
  EXPECT_EQ(res.stderr_len, 0u);
  EXPECT_TRUE(std::string(obuf.data(), res.stdout_len) == data);
  EXPECT_TRUE(reaped(pid));
}

morvek_proc_t *spawn3_sh(const std::string &script, int *in, int *out, int *err, pid_t *pid) {
  const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
  morvek_proc_t *p = nullptr;
  EXPECT_EQ(morvek_sys_spawn3("/bin/sh", const_cast<char *const *>(argv), false, nullptr, &p, in, out, err, pid), 0);
  return p;
}

TEST(Proc, Collect3StreamsTruncationAndDeadline) {
  int in, out, err;
  pid_t pid;
  morvek_proc_t *p = spawn3_sh("read x; echo \"got $x\"; echo oops >&2; head -c 300 /dev/zero >&2", &in, &out, &err,
                               &pid);
  char obuf[64], ebuf[8];
  morvek_collect3_opts_t o{in, out, err, "hello\n", 0, sizeof obuf, sizeof ebuf, 10000, false};
  morvek_collect3_result_t res;
  int code;
  ASSERT_EQ(morvek_sys_proc_collect3(p, &o, obuf, ebuf, &res, &code), MORVEK_PROC_FINISHED);
  EXPECT_STREQ(obuf, "got hello\n");
  EXPECT_STREQ(ebuf, "oops\n\0\0");
  EXPECT_EQ(res.stderr_len, 7u);  // capacity - 1, NUL-terminated
  EXPECT_TRUE(res.stderr_truncated);
  EXPECT_FALSE(res.stdout_truncated);

  // A NULL stderr buffer with capacity 0 discards stderr.
  p = spawn3_sh("echo a; echo b >&2", &in, &out, &err, &pid);
  morvek_collect3_opts_t o2{in, out, err, nullptr, 0, sizeof obuf, 0, 10000, false};
  ASSERT_EQ(morvek_sys_proc_collect3(p, &o2, obuf, nullptr, &res, &code), MORVEK_PROC_FINISHED);
  EXPECT_STREQ(obuf, "a\n");

  // The second child closes all three pipes at once and goes on.
  for (const char *script : {"sleep 30 & sleep 30", "exec </dev/null >/dev/null 2>&1; sleep 30"}) {
    SCOPED_TRACE(script);
    p = spawn3_sh(script, &in, &out, &err, &pid);
    morvek_collect3_opts_t o3{in, out, err, nullptr, 0, sizeof obuf, sizeof ebuf, 300, false};
    EXPECT_EQ(morvek_sys_proc_collect3(p, &o3, obuf, ebuf, &res, &code), MORVEK_PROC_TIMEOUT);
    EXPECT_EQ(code, -1);
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(reaped(pid));
  }

  // A capacity without its buffer: -1, and the child is killed and reaped.
  p = spawn3_sh("sleep 30", &in, &out, &err, &pid);
  morvek_collect3_opts_t o4{in, out, err, nullptr, 0, 16, 0, 0, false};
  EXPECT_EQ(morvek_sys_proc_collect3(p, &o4, nullptr, nullptr, &res, &code), MORVEK_PROC_ERROR);
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(reaped(pid));
}

// With the parent's standard descriptors closed, the pipes take the numbers
// 0, 1 and 2: the child must still get its own ends there, not closed slots.
TEST(Proc, SpawnWithClosedStandardDescriptors) {
  int saved[3];
  for (int fd = 0; fd < 3; fd++) ASSERT_GE(saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10), 0);
  struct result {
    int status = -9;
    std::string out;
  } cases[3];
  // Which standard descriptors are closed before each spawn: 0; 0 and 1; all three.
  const int closed_upto[3] = {1, 2, 3};
  for (int i = 0; i < 3; i++) {
    for (int fd = 0; fd < closed_upto[i]; fd++) close(fd);
    // collect3: what goes in on stdin comes back on stdout and stderr.
    int in = -1, out = -1, err = -1;
    pid_t pid = -1;
    morvek_proc_t *p = nullptr;
    const char *argv[] = {"sh", "-c", "read x; echo \"o$x\"; echo \"e$x\" >&2", nullptr};
    char obuf[64] = {0}, ebuf[64] = {0};
    if (morvek_sys_spawn3("/bin/sh", const_cast<char *const *>(argv), false, nullptr, &p, &in, &out, &err, &pid) == 0) {
      morvek_collect3_opts_t o{in, out, err, "k\n", 0, sizeof obuf, sizeof ebuf, 10000, false};
      morvek_collect3_result_t res;
      int code = 0;
      cases[i].status = morvek_sys_proc_collect3(p, &o, obuf, ebuf, &res, &code);
      cases[i].out = std::string(obuf) + "|" + ebuf;
    }
    // spawn: the output pipe, with stderr joined to it.
    const char *argv1[] = {"sh", "-c", "echo s; echo t >&2", nullptr};
    morvek_spawn_opts_t so{MORVEK_STDERR_STDOUT, nullptr, nullptr};
    if (morvek_sys_spawn("/bin/sh", const_cast<char *const *>(argv1), false, &so, &p) == 0) {
      char buf[64];
      uint64_t len = 0;
      int code = 0;
      morvek_collect_opts_t o{sizeof buf, 10000, false, nullptr, nullptr};
      if (morvek_sys_proc_collect(p, &o, buf, &len, &code) == MORVEK_PROC_FINISHED)
        cases[i].out += "|" + std::string(buf, len);
    }
    for (int fd = 0; fd < 3; fd++) dup2(saved[fd], fd);
  }
  for (int fd = 0; fd < 3; fd++) close(saved[fd]);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(cases[i].status, MORVEK_PROC_FINISHED) << "closed up to " << closed_upto[i];
    EXPECT_EQ(cases[i].out, "ok\n|ek\n|s\nt\n") << "closed up to " << closed_upto[i];
  }
}

std::string read_all(int fd) {
  std::string s;
  char b[4096];
  ssize_t n;
  while ((n = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(n));
  return s;
}

TEST(Proc, ShellLauncher) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  const char *names[] = {"MORVEK_T1", "", "HOME", "MORVEK_T2"};
  const char *values[] = {"one", "skipped", "/replaced", nullptr};
  pid_t pid = -1;
  int in = -1, out = -1;
  ASSERT_EQ(morvek_sys_spawn_shell("read x; echo \"$x|$MORVEK_T1|$HOME|${MORVEK_T2-unset}\"; ls /proc/self/fd; "
                                   "echo to-stderr >&2",
                                   names, values, 4, &pid, &in, &out),
            0);
  ASSERT_EQ(write(in, "ping\n", 5), 5);
  close(in);
  std::string got = read_all(out);
  close(out);
  close(leak);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::istringstream lines(got);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "ping|one|/replaced|unset");
  std::set<std::string> fds;
  for (std::string l; std::getline(lines, l);) fds.insert(l);
  // ls itself has one more descriptor open (its listing) beside 0, 1 and 2.
  EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2"));
  EXPECT_LE(fds.size(), 4u) << got;
  EXPECT_EQ(got.find("to-stderr"), std::string::npos);

  EXPECT_EQ(morvek_sys_spawn_shell(nullptr, nullptr, nullptr, 0, &pid, &in, &out), -1);
  EXPECT_EQ(errno, EINVAL);
}

// What the program's own state may be while it spawns: SIGPIPE ignored and
// SIGUSR1 blocked in this thread, both undone when the guard ends.
struct parent_signals {
  struct sigaction old_pipe;
  sigset_t old_mask;
  parent_signals() {
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  }
  ~parent_signals() {
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
  }
};

// The program ignores SIGPIPE and may block signals in a thread; the shell
// and what it runs (MCP servers, hooks) must start with neither.
TEST(Proc, ShellLauncherChildGetsDefaultSignals) {
  std::optional<parent_signals> sigs(std::in_place);
  pid_t pid = -1;
  int in = -1, out = -1;
  int rc = morvek_sys_spawn_shell("exec grep -E '^Sig(Ign|Blk)' /proc/self/status", nullptr, nullptr, 0, &pid, &in,
                                  &out);
  sigs.reset();
  ASSERT_EQ(rc, 0);
  close(in);
  std::string got = read_all(out);
  close(out);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(got, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

size_t open_fd_count() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The pipe spawn for long-lived servers: the child stays in our process group
// (it goes when the terminal does), gets exactly the given environment, talks
// over stdin and stdout only, and starts with default signals and no mask;
// a spawn that cannot start leaves no descriptor behind.
TEST(Proc, SpawnPipes) {
  std::optional<parent_signals> sigs(std::in_place);
  const char *env[] = {"ONLY=this", "PATH=/usr/bin:/bin", nullptr};
  const char *argv[] = {"sh", "-c",
                        "read x; echo \"$x|$ONLY|${HOME-unset}|$(cut -d' ' -f5 /proc/$$/stat)\"; "
                        "grep -E '^Sig(Ign|Blk)' /proc/self/status; echo to-stderr >&2",
                        nullptr};
  pid_t pid = -1;
  int in = -1, out = -1;
  int rc = morvek_sys_spawn_pipes("/bin/sh", const_cast<char *const *>(argv), false, const_cast<char *const *>(env),
                                  &pid, &in, &out);
  sigs.reset();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(fcntl(in, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(fcntl(out, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(getpgid(pid), getpgrp());
  ASSERT_EQ(write(in, "ping\n", 5), 5);
  close(in);
  std::string got = read_all(out);
  close(out);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // Only SIGPIPE's disposition is ours to reset: what our own parent set to
  // ignored stays ignored, as with the other spawns.
  std::istringstream lines(got);
  std::string first, blk, ign_line;
  std::getline(lines, first);
  std::getline(lines, blk);
  std::getline(lines, ign_line);
  EXPECT_EQ(first, "ping|this|unset|" + std::to_string(getpgrp()));
  EXPECT_EQ(blk, "SigBlk:\t0000000000000000");
  ASSERT_EQ(ign_line.rfind("SigIgn:\t", 0), 0u) << ign_line;
  EXPECT_EQ(std::stoull(ign_line.substr(8), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ign_line;

  // PATH search, and the failures: every end closed, errno kept.
  const char *echo[] = {"echo", "found", nullptr};
  ASSERT_EQ(morvek_sys_spawn_pipes("echo", const_cast<char *const *>(echo), true, nullptr, &pid, &in, &out), 0);
  close(in);
  EXPECT_EQ(read_all(out), "found\n");
  close(out);
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  size_t before = open_fd_count();
  const char *missing[] = {"x", nullptr};
  EXPECT_EQ(morvek_sys_spawn_pipes("/nonexistent/morvek-x", const_cast<char *const *>(missing), false, nullptr, &pid,
                                   &in, &out),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(in, -1);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_EQ(morvek_sys_spawn_pipes(nullptr, const_cast<char *const *>(missing), false, nullptr, &pid, &in, &out), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Proc, RunCapture) {
  char buf[8];
  int code = 99;
  const char *argv[] = {"sh", "-c", "echo hello; exit 4", nullptr};
  EXPECT_EQ(morvek_sys_run_capture("/bin/sh", const_cast<char *const *>(argv), buf, sizeof buf, &code), 6);
  EXPECT_STREQ(buf, "hello\n");
  EXPECT_EQ(code, 4);
  // More than fits: capacity - 1 bytes kept, the rest drained, the child ends normally.
  const char *big[] = {"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' z", nullptr};
  EXPECT_EQ(morvek_sys_run_capture("/bin/sh", const_cast<char *const *>(big), buf, sizeof buf, &code), 7);
  EXPECT_STREQ(buf, "zzzzzzz");
  EXPECT_EQ(code, 0);
  const char *none[] = {"sh", nullptr};
  EXPECT_EQ(morvek_sys_run_capture("sh", const_cast<char *const *>(none), buf, sizeof buf, &code), -1);
}

int write_hello(int fd, void *arg) {
  const char *s = "hello from the child";
  ssize_t w = write(fd, s, strlen(s));
  (void)w;
  return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}
int spin_forever(int, void *) {
  while (true) pause();
}
int die_by_signal(int, void *) {
  signal(SIGTERM, SIG_DFL);
  kill(getpid(), SIGTERM);
  pause();
  return 0;
}

TEST(Proc, RunInChild) {
  char buf[8];
  size_t len = 0;
  int st = 99;
  ASSERT_EQ(morvek_sys_run_in_child(write_hello, reinterpret_cast<void *>(0), 5000, buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, MORVEK_CHILD_OK);
  EXPECT_EQ(std::string(buf, len), "hello fr");  // beyond the capacity: dropped
  ASSERT_EQ(morvek_sys_run_in_child(write_hello, reinterpret_cast<void *>(300), 5000, buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, MORVEK_CHILD_FAILED);  // exit code capped at 255
  ASSERT_EQ(morvek_sys_run_in_child(write_hello, reinterpret_cast<void *>(-7), 5000, buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, MORVEK_CHILD_FAILED);
  ASSERT_EQ(morvek_sys_run_in_child(spin_forever, nullptr, 200, buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, MORVEK_CHILD_TIMEOUT);
  ASSERT_EQ(morvek_sys_run_in_child(die_by_signal, nullptr, 5000, buf, sizeof buf, &len, &st), 0);
  EXPECT_EQ(st, MORVEK_CHILD_SIGNALED);
  volatile int flag = 1;
  morvek_intr_install(&flag);
  ASSERT_EQ(morvek_sys_run_in_child(spin_forever, nullptr, 5000, buf, sizeof buf, &len, &st), 0);
  morvek_intr_install(nullptr);
  EXPECT_EQ(st, MORVEK_CHILD_INTERRUPTED);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // It runs in our process group, and killing it never touched ours: we are here.
}

TEST(Proc, RunEditorWithoutTerminal) {
  // With stdin not a terminal the program simply runs.
  int saved = dup(0);
  int nul = open("/dev/null", O_RDONLY);
  dup2(nul, 0);
  close(nul);
  const char *argv[] = {"/bin/sh", "-c", "exit 5", nullptr};
  int rc = morvek_sys_run_editor(const_cast<char *const *>(argv));
  const char *missing[] = {"/nonexistent/editor", nullptr};
  int rc2 = morvek_sys_run_editor(const_cast<char *const *>(missing));
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(rc2, 127);
}

TEST(Proc, RunEditorFromABackgroundJobRefuses) {
  // A pty session where our child is not the foreground group: the launch must
  // refuse with EPERM and the message, and run nothing.
  testkit::TempDir dir;
  std::string marker = dir.file("ran");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) || unlockpt(master)) _exit(10);
    if (setsid() < 0) _exit(11);
    int slave = open(ptsname(master), O_RDWR);  // becomes the controlling terminal
    if (slave < 0) _exit(12);
    dup2(slave, 0);
    int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    pid_t bg = fork();
    if (bg == 0) {
      setpgid(0, 0);  // a group of its own: not the terminal's foreground group
      std::string cmd = "touch " + marker;
      const char *argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
      int rc = morvek_sys_run_editor(const_cast<char *const *>(argv));
      _exit(rc == -1 && errno == EPERM ? 0 : 20);
    }
    int st = 0;
    waitpid(bg, &st, 0);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 30);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the editor ran";
  EXPECT_NE(testkit::read_file(dir.file("err")).find("morvek: cannot launch editor"), std::string::npos);
}

}  // namespace

namespace {

// A grandchild that starts its own session keeps the output pipe open long
// after the child itself is done; the group kill cannot reach it. Each
// collector must end soon after the child with the child's own status and
// output, not at the deadline (or never, for run_capture).
const char kEscapee[] = "(setsid sleep 37 &); echo done; exit 4";

void kill_escapees() { (void)!system("pkill -f '^sleep 37$' 2>/dev/null"); }

TEST(ProcLinger, CollectEndsWithTheChildNotItsEscapedGrandchild) {
  auto t0 = Clock::now();
  auto r = collect(spawn_sh(kEscapee), 64, 30000);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(r.status, MORVEK_PROC_FINISHED);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_LT(ms, 20000) << "collect waited for the grandchild";
  EXPECT_TRUE(reaped(r.pid));
  kill_escapees();
}

TEST(ProcLinger, Collect3EndsWithTheChild) {
  int in, out, err;
  pid_t pid;
  morvek_proc_t *p = spawn3_sh(kEscapee, &in, &out, &err, &pid);
  char obuf[64], ebuf[64];
  morvek_collect3_opts_t o{in, out, err, nullptr, 0, sizeof obuf, sizeof ebuf, 30000, false};
  morvek_collect3_result_t res;
  int code = -1;
  auto t0 = Clock::now();
  EXPECT_EQ(morvek_sys_proc_collect3(p, &o, obuf, ebuf, &res, &code), MORVEK_PROC_FINISHED);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_STREQ(obuf, "done\n");
  EXPECT_EQ(code, 4);
  EXPECT_LT(ms, 20000);
  kill_escapees();
}

TEST(ProcLinger, RunCaptureReturnsWhileTheGrandchildLives) {
  const char *argv[] = {"sh", "-c", kEscapee, nullptr};
  char buf[64];
  int code = -1;
  auto t0 = Clock::now();
  EXPECT_EQ(morvek_sys_run_capture("/bin/sh", const_cast<char *const *>(argv), buf, sizeof buf, &code), 5);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_STREQ(buf, "done\n");
  EXPECT_EQ(code, 4);
  EXPECT_LT(ms, 20000);
  kill_escapees();
}

// A child of the same group that keeps writing after the child ended is
// still read, up to the linger's bound, and then killed with the group.
TEST(ProcLinger, SameGroupWriterIsReadThenStopped) {
  auto r = collect(spawn_sh("(while :; do echo tick; sleep 0.05; done) & sleep 0.2; exit 0"), 1 << 20, 30000);
  EXPECT_EQ(r.status, MORVEK_PROC_FINISHED);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("tick\n"), std::string::npos);
  EXPECT_TRUE(group_gone(r.pid));
}

}  // namespace
