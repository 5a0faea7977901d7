// Child programs: spawn in a new session, collect under a cap and a deadline,
// three-pipe collection, the shell launcher, plain capture, a function run in
// a forked child and the editor launch. Early ends kill the child's whole
// process group (never our own); every path reaps the direct child; between
// fork and exec only async-signal-safe calls run.
#include "runtime/proc/proc.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>

#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/text/utf8.h"

extern char **environ;

namespace {

constexpr int kSliceMs = 200;
constexpr size_t kReadChunk = 4096;
constexpr size_t kLineMax = 4095;

// Set once at start-up, read by every collecting thread.
std::atomic<morvek_sys_wait_hook_fn> s_wait_hook{nullptr};

void run_wait_hook() {
  if (morvek_sys_wait_hook_fn hook = s_wait_hook.load(std::memory_order_relaxed)) hook();
}

// Deadline bookkeeping shared by the collectors: the next poll slice in ms,
// or -1 when the deadline has passed.
struct deadline {
  int64_t end = 0;
  bool set = false;
  explicit deadline(int32_t timeout_ms) {
    if (timeout_ms > 0) {
      set = true;
      end = morvek_sys_now_ms() + timeout_ms;
    }
  }
  int slice() const {
    if (!set) return kSliceMs;
    int64_t left = end - morvek_sys_now_ms();
    if (left <= 0) return -1;
    if (left > INT_MAX) return kSliceMs;
    return left < kSliceMs ? static_cast<int>(left) : kSliceMs;
  }
};

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// One turn of a descriptor pump, shared by the collectors: the deadline and
// the interrupt first, then a poll of `fds` (skipped when `skip_poll` says a
// read cannot block) for at most `cap_ms` (-1: up to the deadline's slice). 1 when descriptors are ready, 0 to turn again (the poll
// timed out or a signal came: the wait hook has run), -1 to stop with
// *status MORVEK_PROC_TIMEOUT, MORVEK_PROC_INTERRUPTED, or MORVEK_PROC_ERROR
// with *err set.
int pump_turn(const deadline &dl, bool poll_interrupt, struct pollfd *fds, nfds_t count, bool skip_poll, int cap_ms,
              int *status, int *err) {
  int slice = dl.slice();
  if (slice >= 0 && cap_ms >= 0 && slice > cap_ms) slice = cap_ms;
  if (slice < 0) {
    *status = MORVEK_PROC_TIMEOUT;
    return -1;
  }
  if (poll_interrupt && morvek_intr_check()) {
    *status = MORVEK_PROC_INTERRUPTED;
    return -1;
  }
  if (skip_poll) return 1;
  int pr = poll(fds, count, slice);  // negative descriptors are skipped by poll
  if (pr == 0 || (pr < 0 && errno == EINTR)) {
    run_wait_hook();
    return 0;
  }
  if (pr < 0) {
    *err = errno;
    *status = MORVEK_PROC_ERROR;
    return -1;
  }
  return 1;
}

// SIGKILL to the child's process group (the child leads it). A pid of 0 or
// less would address our own group or every process: refused with EINVAL.
void kill_group(pid_t pid) { morvek_sys_kill_group(pid, SIGKILL); }

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int wait_pid(pid_t pid, int *status) {
  while (true) {
    pid_t r = waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

// Shared posix_spawn set-up: new session (unless the child must stay in our
// process group), default SIGPIPE and an empty signal mask for the child (we
// ignore SIGPIPE and some threads block signals).
struct spawn_attr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  bool ok = false;
  explicit spawn_attr(bool new_session = true) {
    if (posix_spawnattr_init(&attr) != 0) return;
    if (posix_spawn_file_actions_init(&fa) != 0) {
      posix_spawnattr_destroy(&attr);
      return;
    }
    ok = true;
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
  }
  ~spawn_attr() {
    if (!ok) return;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  spawn_attr(const spawn_attr &) = delete;
  spawn_attr &operator=(const spawn_attr &) = delete;
};

int do_spawn(pid_t *pid, spawn_attr &sa, const char *path, char *const argv[], bool search_path, char *const *env) {
  char *const *envp = env ? env : environ;
  int rc = search_path ? posix_spawnp(pid, path, &sa.fa, &sa.attr, argv, envp)
                       : posix_spawn(pid, path, &sa.fa, &sa.attr, argv, envp);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// The output can end while the child goes on (it closed or handed off its
// pipe, as `exec cmd >file` does): the deadline and the interrupt still hold
// while it finishes. The child is only looked at here, never reaped; the
// plain wait afterwards does that. A process descriptor wakes us the moment
// the child ends; without one, short sleeps that grow to the slice.
// Gives 0, or the collect status to stop with.
int await_exit(pid_t pid, const deadline &dl, bool poll_interrupt) {
  int pidfd = -1;
#ifdef SYS_pidfd_open
  pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  long step_ms = 1;
  int result = 0;
  while (true) {
    siginfo_t si;
    si.si_pid = 0;
    int r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || si.si_pid != 0) break;  // ended, or not ours to wait for: the plain wait tells
    int slice = dl.slice();
    if (slice < 0) {
      result = MORVEK_PROC_TIMEOUT;
      break;
    }
    if (poll_interrupt && morvek_intr_check()) {
      result = MORVEK_PROC_INTERRUPTED;
      break;
    }
    if (pidfd >= 0) {
      struct pollfd pfd = {pidfd, POLLIN, 0};
      int pr = poll(&pfd, 1, slice);
      if (pr > 0 || (pr < 0 && errno == EINTR)) continue;  // ended (or a signal): look again
      if (pr < 0) {  // unusable: fall back to the sleeps
        close(pidfd);
        pidfd = -1;
      }
    } else {
      long ms = step_ms < slice ? step_ms : slice;
      struct timespec ts = {0, ms * 1000000L};
      nanosleep(&ts, nullptr);
      if (step_ms < kSliceMs) step_ms = step_ms * 2 < kSliceMs ? step_ms * 2 : kSliceMs;
    }
    run_wait_hook();
  }
  if (pidfd >= 0) close(pidfd);
  return result;
}

// Notices when the direct child has ended while its output is still being
// read. A grandchild that left the process group (its own session) may hold
// the pipe open for ever; once the child is gone, reading goes on only while
// data keeps coming (a pause of kLingerQuietMs, or kLingerMaxMs in all, ends
// it), so collection ends with the child, not with whatever it left behind.
constexpr int64_t kLingerQuietMs = 200;
constexpr int64_t kLingerMaxMs = 2000;

struct exit_watch {
  pid_t pid;
  int pidfd = -1;
  bool exited = false;
  int64_t exited_at = 0, last_data = 0;

  explicit exit_watch(pid_t p) : pid(p) {
#ifdef SYS_pidfd_open
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  }
  ~exit_watch() {
    if (pidfd >= 0) close(pidfd);
  }
  exit_watch(const exit_watch &) = delete;
  exit_watch &operator=(const exit_watch &) = delete;

  // The descriptor to poll beside the pipes (-1: none, or already ended).
  int fd() const { return exited ? -1 : pidfd; }
  // Looks without reaping; true once the linger after the child's end is over.
  bool over() {
    int64_t now = morvek_sys_now_ms();
    if (!exited) {
      siginfo_t si;
      si.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0) return false;
      exited = true;
      exited_at = last_data = now;
    }
    return now - last_data >= kLingerQuietMs || now - exited_at >= kLingerMaxMs;
  }
  void data() { last_data = morvek_sys_now_ms(); }
  // The longest a poll may wait: short once the child has ended, and while
  // no process descriptor can wake us when it ends.
  int cap_ms() const {
    if (exited) return static_cast<int>(kLingerQuietMs / 4);
    return pidfd >= 0 ? -1 : 50;
  }
};

morvek_proc_t *new_handle(pid_t pid, int fd) {
  auto *p = static_cast<morvek_proc_t *>(malloc(sizeof(morvek_proc_t)));
  if (!p) return nullptr;
  p->pid = pid;
  p->fd = fd;
  return p;
}

// The handle could not be had: the child must not outlive us unseen, and
// waiting on a live child could hang, so its group is killed first.
int fail_without_handle(pid_t pid, int fd) {
  int saved = errno ? errno : ENOMEM;
  if (fd >= 0) close(fd);
  kill_group(pid);
  int st;
  wait_pid(pid, &st);
  errno = saved;
  return -1;
}

// Line splitting for the collect callback: a line is held in 4095 bytes,
// the rest of a longer line is dropped from what the callback sees.
struct line_buf {
  char buf[kLineMax];
  size_t n = 0;
  bool pending = false;
  void add(const char *p, size_t len) {
    size_t room = kLineMax - n;
    memcpy(buf + n, p, len < room ? len : room);
    n += len < room ? len : room;
    pending = true;
  }
};

}  // namespace

// ---- Spawning --------------------------------------------------------------------

int morvek_sys_spawn(const char *path, char *const argv[], bool search_path, const morvek_spawn_opts_t *opts,
                     morvek_proc_t **out) {
  if (out) *out = nullptr;
  if (!path || !argv || !out) {
    errno = EINVAL;
    return -1;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  spawn_attr sa;
  if (!sa.ok) {
    close(p[0]);
    close(p[1]);
    errno = ENOMEM;
    return -1;
  }
  int mode = opts ? opts->stderr_mode : MORVEK_STDERR_NULL;
  posix_spawn_file_actions_addopen(&sa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.fa, p[1], 1);
  if (mode == MORVEK_STDERR_STDOUT)
    posix_spawn_file_actions_adddup2(&sa.fa, p[1], 2);
  else if (mode != MORVEK_STDERR_INHERIT)
    posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  // No explicit closes: both ends are close-on-exec, and when our own 0-2 are
  // closed an end sits on 0, 1 or 2, where a close would undo the dup2 above.
  if (opts && opts->cwd) posix_spawn_file_actions_addchdir_np(&sa.fa, opts->cwd);
  pid_t pid = -1;
  int rc = do_spawn(&pid, sa, path, argv, search_path, opts ? opts->env : nullptr);
  int saved = errno;
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    errno = saved;
    return -1;
  }
  morvek_proc_t *h = new_handle(pid, p[0]);
  if (!h) return fail_without_handle(pid, p[0]);
  *out = h;
  return 0;
}

int morvek_sys_spawn_simple(const char *path, char *const argv[], bool search_path, morvek_proc_t **out) {
  return morvek_sys_spawn(path, argv, search_path, nullptr, out);
}

int morvek_sys_spawn3(const char *path, char *const argv[], bool search_path, const morvek_spawn_opts_t *opts,
                      morvek_proc_t **out, int *stdin_fd, int *stdout_fd, int *stderr_fd, pid_t *pid_out) {
  if (out) *out = nullptr;
  if (stdin_fd) *stdin_fd = -1;
  if (stdout_fd) *stdout_fd = -1;
  if (stderr_fd) *stderr_fd = -1;
  if (pid_out) *pid_out = -1;
  if (!path || !argv || !out || !stdin_fd || !stdout_fd || !stderr_fd || !pid_out) {
    errno = EINVAL;
    return -1;
  }
  int in[2] = {-1, -1}, o[2] = {-1, -1}, e[2] = {-1, -1};
  auto close_all = [&] {
    int saved = errno;
    for (int *fd : {&in[0], &in[1], &o[0], &o[1], &e[0], &e[1]}) close_fd(*fd);
    errno = saved;
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) {
    close_all();
    return -1;
  }
  spawn_attr sa;
  if (!sa.ok) {
    close_all();
    errno = ENOMEM;
    return -1;
  }
  posix_spawn_file_actions_adddup2(&sa.fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&sa.fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&sa.fa, e[1], 2);
  // All six ends are close-on-exec; no explicit closes, since with our own 0-2
  // closed some ends sit on 0, 1 or 2 and a close would undo the dup2s above.
  // Each source is a later pipe end than the targets before it, so no dup2
  // overwrites the source of a later one.
  if (opts && opts->cwd) posix_spawn_file_actions_addchdir_np(&sa.fa, opts->cwd);
  pid_t pid = -1;
  if (do_spawn(&pid, sa, path, argv, search_path, opts ? opts->env : nullptr) != 0) {
    close_all();
    return -1;
  }
  close_fd(in[0]);
  close_fd(o[1]);
  close_fd(e[1]);
  morvek_proc_t *h = new_handle(pid, -1);
  if (!h) {
    close_all();
    return fail_without_handle(pid, -1);
  }
  *out = h;
  *stdin_fd = in[1];
  *stdout_fd = o[0];
  *stderr_fd = e[0];
  *pid_out = pid;
  return 0;
}

int morvek_sys_spawn_pipes(const char *path, char *const argv[], bool search_path, char *const *env, pid_t *pid_out,
                           int *stdin_fd, int *stdout_fd) {
  if (pid_out) *pid_out = -1;
  if (stdin_fd) *stdin_fd = -1;
  if (stdout_fd) *stdout_fd = -1;
  if (!path || !argv || !pid_out || !stdin_fd || !stdout_fd) {
    errno = EINVAL;
    return -1;
  }
  int in[2] = {-1, -1}, o[2] = {-1, -1};
  auto close_all = [&] {
    int saved = errno;
    for (int *fd : {&in[0], &in[1], &o[0], &o[1]}) close_fd(*fd);
    errno = saved;
  };
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(o, O_CLOEXEC) != 0) {
    close_all();
    return -1;
  }
  spawn_attr sa(false);
  if (!sa.ok) {
    close_all();
    errno = ENOMEM;
    return -1;
  }
  // in[0] is the lowest of the four ends, so neither dup2 overwrites the
  // other's source; /dev/null goes on 2 only after both (an end may sit there
  // when our own 0-2 are closed). Every end is close-on-exec.
  posix_spawn_file_actions_adddup2(&sa.fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&sa.fa, o[1], 1);
  posix_spawn_file_actions_addopen(&sa.fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (do_spawn(&pid, sa, path, argv, search_path, env) != 0) {
    close_all();
    return -1;
  }
  close_fd(in[0]);
  close_fd(o[1]);
  *pid_out = pid;
  *stdin_fd = in[1];
  *stdout_fd = o[0];
  return 0;
}

// ---- Waiting -------------------------------------------------------------------------

int morvek_sys_proc_wait(morvek_proc_t *proc, int *exit_code) {
  if (exit_code) *exit_code = -1;
  if (!proc) {
    errno = EINVAL;
    return -1;
  }
  if (proc->fd >= 0) close(proc->fd);
  int st = 0;
  int rc = proc->pid > 0 ? wait_pid(proc->pid, &st) : -1;
  if (rc == 0 && exit_code) *exit_code = exit_code_of(st);
  free(proc);
  return rc;
}

int morvek_sys_proc_kill(morvek_proc_t *proc) {
  if (!proc) return 0;
  morvek_sys_kill(proc->pid, SIGKILL);
  return morvek_sys_proc_wait(proc, nullptr);
}

int morvek_sys_proc_pid(const morvek_proc_t *proc) { return proc ? proc->pid : -1; }

void morvek_sys_set_wait_hook(morvek_sys_wait_hook_fn hook) { s_wait_hook.store(hook, std::memory_order_relaxed); }

// ---- Collecting --------------------------------------------------------------------------

int morvek_sys_proc_collect(morvek_proc_t *proc, const morvek_collect_opts_t *opts, char *buf, uint64_t *len,
                            int *exit_code) {
  if (len) *len = 0;
  if (exit_code) *exit_code = -1;
  if (!proc) {
    errno = EINVAL;
    return MORVEK_PROC_ERROR;
  }
  if (!opts || (!buf && opts->capacity > 0) || proc->fd < 0) {
    kill_group(proc->pid);
    morvek_sys_proc_wait(proc, exit_code);
    errno = EINVAL;
    return MORVEK_PROC_ERROR;
  }
  const uint64_t cap = opts->capacity;
  deadline dl(opts->timeout_ms);
  uint64_t used = 0;
  int status = MORVEK_PROC_FINISHED;
  bool full_exactly = false;  // the buffer is full; more bytes mean truncation
  bool more_likely = false;
  int fl = fcntl(proc->fd, F_GETFL);
  // Reading without a poll first is only safe when a read cannot block.
  const bool nonblock = fl >= 0 && ((fl & O_NONBLOCK) || fcntl(proc->fd, F_SETFL, fl | O_NONBLOCK) == 0);
  line_buf *line = nullptr;
  line_buf line_storage;
  if (opts->on_line || opts->on_piece) line = &line_storage;
  // Hands the held line on: whole to on_line, or as a piece to on_piece.
  auto deliver = [&](bool continued) {
    int r = opts->on_piece ? opts->on_piece(line->buf, line->n, continued, opts->user_data)
                           : opts->on_line(line->buf, line->n, opts->user_data);
    line->n = 0;
    line->pending = continued;
    return r != 0;
  };
  // Adds bytes of the current line; with on_piece a full buffer goes out as a
  // continued piece first, so nothing is cut. False when the callback stops.
  auto add = [&](const char *p, size_t n) {
    if (!opts->on_piece) {
      line->add(p, n);
      return true;
    }
    while (n > 0) {
      if (line->n == kLineMax && deliver(true)) return false;
      size_t take = n < kLineMax - line->n ? n : kLineMax - line->n;
      line->add(p, take);
      p += take;
      n -= take;
    }
    return true;
  };
  int saved_errno = 0;

  exit_watch ew(proc->pid);
  bool lingered = false;
  while (true) {
    if (!more_likely && ew.over()) {
      lingered = true;
      break;
    }
    // After a full read more is likely waiting: read again at once (the
    // descriptor is non-blocking), and poll only when the pipe is drained.
    struct pollfd pfd[2] = {{proc->fd, POLLIN, 0}, {ew.fd(), POLLIN, 0}};
    int turn = pump_turn(dl, opts->poll_interrupt, pfd, 2, more_likely, ew.cap_ms(), &status, &saved_errno);
    if (turn < 0) break;
    if (turn == 0) continue;
    if (!more_likely && !(pfd[0].revents & (POLLIN | POLLHUP))) {
      if (pfd[1].revents) continue;  // the child ended: the linger starts
      saved_errno = EIO;
      status = MORVEK_PROC_ERROR;
      break;
    }
    char chunk[kReadChunk];
    ssize_t n = read(proc->fd, chunk, sizeof chunk);
    more_likely = nonblock && n == static_cast<ssize_t>(sizeof chunk);
    if (n < 0) {
      if (errno == EAGAIN) continue;  // drained: back to poll
      if (errno == EINTR) {
        run_wait_hook();
        continue;
      }
      saved_errno = errno;
      status = MORVEK_PROC_ERROR;
      break;
    }
    if (n == 0) break;  // end of output: 0, or 1 when something was dropped
    ew.data();
    size_t got = static_cast<size_t>(n);
    if (line) {
      bool stop = false;
      size_t start = 0;
      for (size_t i = 0; i < got && !stop; i++) {
        if (chunk[i] != '\n') continue;
        stop = !add(chunk + start, i - start) || deliver(false);
        start = i + 1;
      }
      if (!stop && start < got) stop = !add(chunk + start, got - start);
      if (stop) {
        status = MORVEK_PROC_STOPPED;
        break;
      }
    }
    if (cap == 0) continue;  // capacity 0 discards the output: never truncation
    if (full_exactly) status = MORVEK_PROC_TRUNCATED;
    uint64_t room = cap - used;
    size_t take = got < room ? got : static_cast<size_t>(room);
    if (take) memcpy(buf + used, chunk, take);
    used += take;
    if (take < got) status = MORVEK_PROC_TRUNCATED;
    if (used == cap) full_exactly = true;
  }

  if (line && status != MORVEK_PROC_STOPPED && line->pending) deliver(false);
  if (status == MORVEK_PROC_TRUNCATED && used > 0) used = morvek_utf8_floor(buf, used, used);
  if (len) *len = used;
  if (status == MORVEK_PROC_FINISHED || status == MORVEK_PROC_TRUNCATED) {
    int late = await_exit(proc->pid, dl, opts->poll_interrupt);
    if (late) status = late;
  }
  // Killed also after a linger: what keeps the pipe open must not outlive us.
  if (lingered || (status != MORVEK_PROC_FINISHED && status != MORVEK_PROC_TRUNCATED)) kill_group(proc->pid);
  morvek_sys_proc_wait(proc, exit_code);
  if (status == MORVEK_PROC_ERROR) errno = saved_errno;
  return status;
}

int morvek_sys_proc_collect3(morvek_proc_t *proc, const morvek_collect3_opts_t *opts, char *out_buf,
                             char *err_buf, morvek_collect3_result_t *result, int *exit_code) {
  if (result) *result = {};
  if (exit_code) *exit_code = -1;
  if (!proc) {
    errno = EINVAL;
    return MORVEK_PROC_ERROR;
  }
  if (opts && opts->stdout_capacity > 0 && out_buf) out_buf[0] = '\0';
  if (opts && opts->stderr_capacity > 0 && err_buf) err_buf[0] = '\0';
  if (!opts || (opts->stdout_capacity > 0 && !out_buf) || (opts->stderr_capacity > 0 && !err_buf)) {
    if (opts) {
      for (int fd : {opts->stdin_fd, opts->stdout_fd, opts->stderr_fd})
        if (fd >= 0) close(fd);
    }
    kill_group(proc->pid);
    morvek_sys_proc_wait(proc, exit_code);
    errno = EINVAL;
    return MORVEK_PROC_ERROR;
  }

  struct stream {
    int fd;
    char *buf;
    uint64_t cap;
    uint64_t len;
    bool truncated;
  };
  stream s[2] = {{opts->stdout_fd, out_buf, opts->stdout_capacity, 0, false},
                 {opts->stderr_fd, err_buf, opts->stderr_capacity, 0, false}};
  int in_fd = opts->stdin_fd;
  const char *in_data = static_cast<const char *>(opts->stdin_data);
  uint64_t in_left = in_data ? (opts->stdin_len ? opts->stdin_len : strlen(in_data)) : 0;
  int status = MORVEK_PROC_FINISHED;
  int saved_errno = 0;
  if (in_fd >= 0 && in_left > 0) {
    int fl = fcntl(in_fd, F_GETFL);
    if (fl < 0 || fcntl(in_fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      saved_errno = errno;
      status = MORVEK_PROC_ERROR;
    }
  } else {
    close_fd(in_fd);
  }

  deadline dl(opts->timeout_ms);
  exit_watch ew(proc->pid);
  bool lingered = false;
  while (status == MORVEK_PROC_FINISHED && (in_fd >= 0 || s[0].fd >= 0 || s[1].fd >= 0)) {
    if (ew.over()) {
      lingered = true;
      break;
    }
    struct pollfd pfd[4] = {{in_fd, POLLOUT, 0}, {s[0].fd, POLLIN, 0}, {s[1].fd, POLLIN, 0}, {ew.fd(), POLLIN, 0}};
    int turn = pump_turn(dl, opts->poll_interrupt, pfd, 4, false, ew.cap_ms(), &status, &saved_errno);
    if (turn < 0) break;
    if (turn == 0) continue;
    if (in_fd >= 0 && pfd[0].revents) {
      if (pfd[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        close_fd(in_fd);
      } else if (pfd[0].revents & POLLOUT) {
        ssize_t w = write(in_fd, in_data, in_left);
        if (w > 0) {
          in_data += w;
          in_left -= static_cast<uint64_t>(w);
          if (in_left == 0) close_fd(in_fd);
        } else if (w == 0 || (errno != EAGAIN && errno != EINTR)) {
          close_fd(in_fd);
        }
      }
    }
    for (int i = 0; i < 2; i++) {
      stream &st = s[i];
      if (st.fd < 0 || !(pfd[i + 1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      char chunk[kReadChunk];
      ssize_t n = read(st.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close_fd(st.fd);
        continue;
      }
      ew.data();
      size_t got = static_cast<size_t>(n);
      uint64_t room = st.cap > 0 ? st.cap - 1 - st.len : 0;
      if (got > room) {
        st.truncated = true;
        got = static_cast<size_t>(room);
      }
      if (got) {
        memcpy(st.buf + st.len, chunk, got);
        st.len += got;
        st.buf[st.len] = '\0';
      }
    }
  }

  if (result) *result = {s[0].len, s[1].len, s[0].truncated, s[1].truncated};
  if (status == MORVEK_PROC_FINISHED) {
    int late = await_exit(proc->pid, dl, opts->poll_interrupt);
    if (late) status = late;
  }
  if (lingered || status != MORVEK_PROC_FINISHED) kill_group(proc->pid);
  close_fd(in_fd);
  close_fd(s[0].fd);
  close_fd(s[1].fd);
  morvek_sys_proc_wait(proc, exit_code);
  if (status == MORVEK_PROC_ERROR) errno = saved_errno;
  return status;
}

// ---- Shell launcher -------------------------------------------------------------------------

namespace {

// Closes every descriptor from 3 up. close_range when the kernel has it,
// else the list of /proc/self/fd read with raw getdents64, else a loop to
// the descriptor limit. Async-signal-safe: it runs between fork and exec.
void close_from_3() {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char ents[4096];
    bool again = true;
    while (again) {
      again = false;
      long n = syscall(SYS_getdents64, dir, ents, sizeof ents);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
        struct ent64 {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        auto *d = reinterpret_cast<ent64 *>(ents + off);
        int fd = 0;
        bool num = d->name[0] != '\0';
        for (const char *c = d->name; *c; c++) {
          if (*c < '0' || *c > '9') {
            num = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (num && fd >= 3 && fd != dir) close(fd);
        off += d->reclen;
      }
      again = true;
    }
    close(dir);
    return;
  }
  struct rlimit rl;
  long limit = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<long>(rl.rlim_cur);
  for (long fd = 3; fd < limit; fd++) close(static_cast<int>(fd));
}

// Environment for the shell child: ours with the extra variables replacing
// or joining it. Built in the parent so the child does no allocation.
char **build_env(const char *const *names, const char *const *values, size_t count, morvek_arena_t *arena) {
  size_t base = 0;
  while (environ && environ[base]) base++;
  auto **env = static_cast<char **>(morvek_arena_alloc(arena, (base + count + 1) * sizeof(char *)));
  if (!env) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < base; i++) {
    const char *eq = strchr(environ[i], '=');
    size_t klen = eq ? static_cast<size_t>(eq - environ[i]) : strlen(environ[i]);
    bool replaced = false;
    for (size_t j = 0; j < count && !replaced; j++) {
      if (names && values && names[j] && *names[j] && values[j] && strlen(names[j]) == klen &&
          memcmp(names[j], environ[i], klen) == 0)
        replaced = true;
    }
    if (!replaced) env[n++] = environ[i];
  }
  for (size_t j = 0; j < count; j++) {
    if (!names || !values || !names[j] || !*names[j] || !values[j]) continue;
    bool dup = false;  // a name given twice: the later value wins
    for (size_t k = j + 1; k < count && !dup; k++)
      dup = names[k] && values[k] && strcmp(names[k], names[j]) == 0;
    if (dup) continue;
    char *kv = morvek_arena_printf(arena, "%s=%s", names[j], values[j]);
    if (!kv) return nullptr;
    env[n++] = kv;
  }
  env[n] = nullptr;
  return env;
}

}  // namespace

int morvek_sys_spawn_shell(const char *cmdline, const char *const *names, const char *const *values, size_t count,
                           pid_t *pid_out, int *stdin_fd, int *stdout_fd) {
  if (!cmdline || !pid_out || !stdin_fd || !stdout_fd) {
    errno = EINVAL;
    return -1;
  }
  *pid_out = -1;
  *stdin_fd = -1;
  *stdout_fd = -1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  char **env = arena ? build_env(names, values, count, arena.get()) : nullptr;
  if (!env) {
    errno = ENOMEM;
    return -1;
  }
  const char *argv[] = {"sh", "-c", cmdline, nullptr};
  int in[2], o[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  if (pipe2(o, O_CLOEXEC) != 0) {
    int saved = errno;
    close(in[0]);
    close(in[1]);
    errno = saved;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    for (int fd : {in[0], in[1], o[0], o[1]}) close(fd);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here to execve.
    int nul = open("/dev/null", O_RDWR | O_CLOEXEC);  // dup2 below gives the child its copy
    // Lift the kept ends above 2 so the dup2s below cannot clobber them.
    int r = fcntl(in[0], F_DUPFD, 3);
    int w = fcntl(o[1], F_DUPFD, 3);
    int n = nul >= 0 ? fcntl(nul, F_DUPFD, 3) : -1;
    if (r < 0 || w < 0 || n < 0) _exit(1);
    if (dup2(r, 0) < 0 || dup2(w, 1) < 0 || dup2(n, 2) < 0) _exit(1);
    close_from_3();
    // An ignored signal stays ignored across exec (the program ignores
    // SIGPIPE), and the mask is inherited: give the shell what spawn gives.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/bin/sh", const_cast<char *const *>(argv), env);
    _exit(127);
  }
  close(in[0]);
  close(o[1]);
  *pid_out = pid;
  *stdin_fd = in[1];
  *stdout_fd = o[0];
  return 0;
}

// ---- Plain capture ----------------------------------------------------------------------------

long morvek_sys_run_capture(const char *path, char *const argv[], char *buf, size_t capacity, int *exit_code) {
  if (exit_code) *exit_code = -1;
  if (!path || !argv || !buf || capacity == 0) {
    errno = EINVAL;
    return -1;
  }
  buf[0] = '\0';
  morvek_proc_t *p = nullptr;
  if (morvek_sys_spawn(path, argv, false, nullptr, &p) != 0) return -1;
  size_t held = 0;
  char drain[4096];
  exit_watch ew(p->pid);
  deadline none(0);
  int status = 0, err = 0;
  bool lingered = false;
  // No deadline, but the end of the child ends the reading (after its linger).
  while (true) {
    if (ew.over()) {
      lingered = true;
      break;
    }
    struct pollfd pfd[2] = {{p->fd, POLLIN, 0}, {ew.fd(), POLLIN, 0}};
    int turn = pump_turn(none, false, pfd, 2, false, ew.cap_ms(), &status, &err);
    if (turn < 0) break;
    if (turn == 0 || !(pfd[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char *dst = held < capacity - 1 ? buf + held : drain;
    size_t room = held < capacity - 1 ? capacity - 1 - held : sizeof drain;
    ssize_t n = read(p->fd, dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ew.data();
    if (dst != drain) held += static_cast<size_t>(n);
  }
  buf[held] = '\0';
  if (lingered) kill_group(p->pid);
  if (morvek_sys_proc_wait(p, exit_code) != 0) return -1;
  return static_cast<long>(held);
}

// ---- Function in a forked child ------------------------------------------------------------

int morvek_sys_run_in_child(morvek_child_fn fn, void *arg, int timeout_ms, char *buf, size_t capacity, size_t *len,
                            int *child_status) {
  if (len) *len = 0;
  if (child_status) *child_status = MORVEK_CHILD_ERROR;
  if (!fn || (!buf && capacity > 0)) {
    errno = EINVAL;
    return -1;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  int fl = fcntl(p[0], F_GETFL);
  if (fl < 0 || fcntl(p[0], F_SETFL, fl | O_NONBLOCK) < 0) {
    int saved = errno;
    close(p[0]);
    close(p[1]);
    errno = saved;
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(p[0]);
    close(p[1]);
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    close(p[0]);
    int rc = fn(p[1], arg);
    close(p[1]);
    _exit(rc < 0 ? 1 : rc > 255 ? 255 : rc);
  }
  close(p[1]);
  int fd = p[0];
  int status = -2;  // not decided yet
  size_t used = 0;
  deadline dl(timeout_ms);
  while (true) {
    int slice = dl.slice();
    if (slice < 0) {
      status = MORVEK_CHILD_TIMEOUT;
      break;
    }
    if (morvek_intr_check()) {
      status = MORVEK_CHILD_INTERRUPTED;
      break;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, slice);
    if (pr == 0 || (pr < 0 && errno == EINTR)) {
      run_wait_hook();
      continue;
    }
    if (pr < 0) {
      status = MORVEK_CHILD_ERROR;
      break;
    }
    char chunk[kReadChunk];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        run_wait_hook();
        continue;
      }
      status = MORVEK_CHILD_ERROR;
      break;
    }
    if (n == 0) break;
    size_t take = static_cast<size_t>(n);
    if (take > capacity - used) take = capacity - used;
    if (take) memcpy(buf + used, chunk, take);
    used += take;
  }
  close(fd);
  // The child runs in our own process group (no new session): only it is
  // killed, never the group, which would be us.
  if (status != -2) morvek_sys_kill(pid, SIGKILL);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      if (status == -2) status = MORVEK_CHILD_ERROR;
      st = -1;
      break;
    }
    run_wait_hook();
  }
  if (status == -2) {
    if (WIFEXITED(st))
      status = WEXITSTATUS(st) == 0 ? MORVEK_CHILD_OK : MORVEK_CHILD_FAILED;
    else if (WIFSIGNALED(st) && WTERMSIG(st) >= 1 && WTERMSIG(st) <= 126)
      status = MORVEK_CHILD_SIGNALED;
    else
      status = MORVEK_CHILD_ERROR;
  }
  if (len) *len = used;
  if (child_status) *child_status = status;
  return 0;
}

// ---- Editor launch ---------------------------------------------------------------------------

int morvek_sys_run_editor(char *const argv[]) {
  if (!argv || !argv[0]) {
    errno = EINVAL;
    return -1;
  }
  bool tty = isatty(0) == 1;
  struct sigaction ign = {}, old_ttou = {}, old_ttin = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (tty) {
    sigaction(SIGTTOU, &ign, &old_ttou);
    sigaction(SIGTTIN, &ign, &old_ttin);
    if (tcgetpgrp(0) != getpgrp()) {
      sigaction(SIGTTOU, &old_ttou, nullptr);
      sigaction(SIGTTIN, &old_ttin, nullptr);
      static const char s_msg[] =
          "morvek: cannot launch editor \xE2\x80\x94 morvek is not the controlling terminal's foreground process "
          "group.  Bring morvek to the foreground (e.g. `fg`) and try again.\n";
      ssize_t w = write(2, s_msg, sizeof s_msg - 1);
      (void)w;
      errno = EPERM;
      return -1;
    }
  }
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    if (tty) {
      sigaction(SIGTTOU, &old_ttou, nullptr);
      sigaction(SIGTTIN, &old_ttin, nullptr);
    }
    errno = saved;
    return -1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (tty) tcsetpgrp(0, getpid());
    static const int s_reset[] = {SIGTTOU, SIGTTIN, SIGINT, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGWINCH, SIGHUP};
    for (int sig : s_reset) signal(sig, SIG_DFL);
    execv(argv[0], argv);
    _exit(127);
  }
  setpgid(pid, pid);
  if (tty) tcsetpgrp(0, pid);
  int st = 0;
  int rc = wait_pid(pid, &st);
  int saved = errno;
  if (tty) {
    tcsetpgrp(0, getpgrp());
    sigaction(SIGTTOU, &old_ttou, nullptr);
    sigaction(SIGTTIN, &old_ttin, nullptr);
  }
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
