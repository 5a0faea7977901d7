// Platform layer: files, directories, processes, clocks, terminal, environment
// and the private temporary directory. Never prints; failures are reported by
// the codes documented in sys.h, never by aborting.
#include "runtime/platform/sys.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <new>
#include <string_view>

#include "runtime/core/arena.h"
#include "runtime/core/startup_data.h"

namespace {

// Turns the errno of a call that just failed into a result: ENOENT (2) becomes -2. An errno of 0
// would read as success, so it becomes MORVEK_SYS_EIO instead.
int neg_errno() { return errno ? -errno : MORVEK_SYS_EIO; }

int fail_inval() {
  errno = EINVAL;
  return MORVEK_SYS_EINVAL;
}

// Joins dir and name with one slash; false when it would not fit in `cap`.
bool join_path(char *out, size_t cap, const char *dir, const char *name) {
  int n = snprintf(out, cap, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

// Works on the result of stat or lstat alike. S_ISLNK can only hold after lstat, because stat has
// already followed the link. Fractions of a second are dropped from the three times.
void fill_stat(const struct stat &s, morvek_sys_stat_t *st) {
  st->size = s.st_size;
  st->is_file = S_ISREG(s.st_mode);
  st->is_dir = S_ISDIR(s.st_mode);
  st->is_symlink = S_ISLNK(s.st_mode);
  st->is_block = S_ISBLK(s.st_mode);
  st->is_char = S_ISCHR(s.st_mode);
  st->is_fifo = S_ISFIFO(s.st_mode);
  st->is_socket = S_ISSOCK(s.st_mode);
  st->atime = s.st_atim.tv_sec;
  st->mtime = s.st_mtim.tv_sec;
  st->ctime = s.st_ctim.tv_sec;
  st->mode = s.st_mode;
}

}  // namespace

// The entry handed out by morvek_sys_readdir lives inside this handle and its name points at the
// `name` buffer, so the caller must copy what it wants to keep before the next read or the close.
// `path` is kept to build a full name for lstat.
struct morvek_sys_dir_t {
  DIR *dir;
  morvek_sys_dirent_t entry;
  char name[MORVEK_SYS_PATH_MAX];
  char path[MORVEK_SYS_PATH_MAX];
};

// ---- Files and directories -------------------------------------------------

int morvek_sys_mkdir_p(const char *path, unsigned mode) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  size_t len = strlen(path);
  if (len >= MORVEK_SYS_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char buf[MORVEK_SYS_PATH_MAX];
  // The loop below cuts the path at each slash for a moment, so it needs a writable copy; len + 1
  // takes the terminator along.
  memcpy(buf, path, len + 1);
  while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';

  // Starting at 1 skips the slash of an absolute path, which would otherwise leave an empty name.
  // "/a/b" gives mkdir "/a" here, and the call after the loop makes "/a/b".
  for (size_t i = 1; i < len; i++) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    int rc = mkdir(buf, mode);
    buf[i] = '/';
    // An existing parent is fine whatever its type: if it is a plain file, the mkdir of the next
    // level fails with ENOTDIR.
    if (rc != 0 && errno != EEXIST) return -1;
  }
  if (mkdir(buf, mode) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat s;
  // stat follows links, so a symbolic link to a directory counts as the directory already being
  // there. A dangling link fails here and is reported as ENOTDIR.
  if (stat(buf, &s) == 0 && S_ISDIR(s.st_mode)) return 0;
  errno = ENOTDIR;
  return -1;
}

int morvek_sys_mkdir(const char *path, unsigned mode) {
  if (!path) return fail_inval();
  return mkdir(path, mode & 0777) == 0 ? 0 : neg_errno();
}

int morvek_sys_unlink(const char *path) {
  if (!path) return fail_inval();
  return unlink(path) == 0 ? 0 : neg_errno();
}

int morvek_sys_rename(const char *old_path, const char *new_path) {
  if (!old_path || !new_path) return fail_inval();
  return rename(old_path, new_path) == 0 ? 0 : neg_errno();
}

int morvek_sys_chmod(const char *path, unsigned mode) {
  if (!path) return fail_inval();
  return chmod(path, mode & 07777) == 0 ? 0 : neg_errno();
}

int morvek_sys_symlink(const char *target, const char *link_path) {
  if (!target || !link_path) return fail_inval();
  return symlink(target, link_path) == 0 ? 0 : neg_errno();
}

int morvek_sys_readlink(const char *path, char *buf, size_t cap, size_t *len) {
  if (!path || !buf || !len || cap == 0) return fail_inval();
  ssize_t n = readlink(path, buf, cap);
  if (n < 0) return neg_errno();
  // readlink adds no terminator and cuts silently, so a result that fills the buffer may be
  // incomplete and leaves no byte for the NUL. With cap 8, a target of 7 bytes fits and one of 8
  // is refused.
  if (static_cast<size_t>(n) >= cap) {
    *len = cap;
    errno = ENAMETOOLONG;
    return MORVEK_SYS_ENAMETOOLONG;
  }
  buf[n] = '\0';
  *len = static_cast<size_t>(n);
  return 0;
}

int morvek_sys_stat(const char *path, morvek_sys_stat_t *st) {
  if (!path || !st) return fail_inval();
  *st = {};
  struct stat s;
  if (stat(path, &s) != 0) return neg_errno();
  fill_stat(s, st);
  return 0;
}

int morvek_sys_lstat(const char *path, morvek_sys_stat_t *st) {
  if (!path || !st) return fail_inval();
  *st = {};
  struct stat s;
  if (lstat(path, &s) != 0) return neg_errno();
  fill_stat(s, st);
  return 0;
}

morvek_sys_dir_t *morvek_sys_opendir(const char *path) {
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  auto *d = new (std::nothrow) morvek_sys_dir_t{};
  if (!d) {
    errno = ENOMEM;
    return nullptr;
  }
  d->dir = opendir(path);
  if (!d->dir) {
    // Freeing the handle may change errno, so the reason opendir failed is kept across the delete.
    int e = errno;
    delete d;
    errno = e;
    return nullptr;
  }
  // A longer path is cut; entries then cannot be classified by lstat.
  size_t len = strnlen(path, MORVEK_SYS_PATH_MAX - 1);
  memcpy(d->path, path, len);
  d->path[len] = '\0';
  return d;
}

const morvek_sys_dirent_t *morvek_sys_readdir(morvek_sys_dir_t *d) {
  if (!d || !d->dir) {
    errno = EINVAL;
    return nullptr;
  }
  struct dirent *e = readdir(d->dir);
  if (!e) return nullptr;
  size_t len = strnlen(e->d_name, MORVEK_SYS_PATH_MAX - 1);
  memcpy(d->name, e->d_name, len);
  d->name[len] = '\0';
  d->entry = {};
  d->entry.name = d->name;
  d->entry.len = len;
  // The listing usually carries the type, which saves a stat for each entry. The default branch
  // covers file systems that report DT_UNKNOWN, and also devices, pipes and sockets, which end
  // with all three flags 0, as does an entry whose lstat fails.
  switch (e->d_type) {
    case DT_DIR: d->entry.is_dir = 1; break;
    case DT_REG: d->entry.is_file = 1; break;
    case DT_LNK: d->entry.is_symlink = 1; break;
    default: {
      char full[MORVEK_SYS_PATH_MAX];
      struct stat s;
      if (join_path(full, sizeof full, d->path, d->name) && lstat(full, &s) == 0) {
        d->entry.is_dir = S_ISDIR(s.st_mode);
        d->entry.is_file = S_ISREG(s.st_mode);
        d->entry.is_symlink = S_ISLNK(s.st_mode);
      }
      break;
    }
  }
  return &d->entry;
}

void morvek_sys_closedir(morvek_sys_dir_t *d) {
  if (!d) return;
  if (d->dir) closedir(d->dir);
  delete d;
}

int morvek_sys_flock(int fd, int flags) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  int op;
  if (flags & MORVEK_SYS_LOCK_SH) {
    op = LOCK_SH;
  } else if (flags & MORVEK_SYS_LOCK_EX) {
    op = LOCK_EX;
  } else if (flags & MORVEK_SYS_LOCK_UN) {
    op = LOCK_UN;
  } else {
    errno = EINVAL;
    return -1;
  }
  // With LOCK_NB a lock held elsewhere makes flock return at once, and the caller gets
  // -EWOULDBLOCK instead of waiting.
  if (flags & MORVEK_SYS_LOCK_NB) op |= LOCK_NB;
  return flock(fd, op) == 0 ? 0 : neg_errno();
}

int morvek_sys_mkstemps(char *tmpl, int suffix_len) {
  if (!tmpl) return fail_inval();
  // The X characters are replaced in `tmpl` itself, so it must be writable, and the caller reads
  // the file's name from it afterwards. O_CLOEXEC keeps the descriptor out of programs started by
  // exec.
  int fd = mkostemps(tmpl, suffix_len, O_CLOEXEC);
  return fd >= 0 ? fd : neg_errno();
}

int morvek_sys_realpath(const char *path, char *buf) {
  if (!path || !buf) return fail_inval();
  return realpath(path, buf) ? 0 : neg_errno();
}

// getline may reallocate *line and update *size, so the buffer must be NULL or come from malloc,
// and the caller frees it, even after a failure.
ssize_t morvek_sys_getline(char **line, size_t *size, FILE *stream) {
  if (!line || !size || !stream) return fail_inval();
  return getline(line, size, stream);
}

int morvek_sys_fsync(int fd) {
  return fsync(fd) == 0 ? 0 : neg_errno();
}

// ---- Tee stream --------------------------------------------------------------

namespace {

// Owned by the stream once fopencookie succeeds; tee_close frees it when the stream is closed. The
// descriptor stays the caller's.
struct tee_state {
  int fd;
  morvek_sys_tee_fn cb;
  void *user_data;
};

// Reports the full length even when the descriptor took less, so stdio sets no error on the stream
// and the callback still receives the whole chunk.
ssize_t tee_write(void *cookie, const char *data, size_t len) {
  auto *t = static_cast<tee_state *>(cookie);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(t->fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the copy to the callback still goes ahead
    done += static_cast<size_t>(n);
  }
  if (t->cb) t->cb(data, len, t->user_data);
  return static_cast<ssize_t>(len);
}

int tee_close(void *cookie) {
  delete static_cast<tee_state *>(cookie);
  return 0;
}

}  // namespace

FILE *morvek_sys_tee_stream(int fd, morvek_sys_tee_fn cb, void *user_data) {
  auto *t = new (std::nothrow) tee_state{fd, cb, user_data};
  if (!t) {
    errno = ENOMEM;
    return nullptr;
  }
  cookie_io_functions_t io = {};
  // The read and seek hooks stay NULL, so the stream can only be written.
  io.write = tee_write;
  io.close = tee_close;
  FILE *f = fopencookie(t, "w", io);
  if (!f) {
    // Without a stream nothing will call tee_close, so the state is freed here.
    delete t;
    return nullptr;
  }
  // Without a buffer, output reaches the descriptor and the callback during the stdio call that
  // produced it, with no fflush needed.
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// ---- Processes, clocks, terminal and signals -------------------------------

int64_t morvek_sys_now_ms(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  // The cast widens before the multiplication. 2 s and 345678901 ns give 2000 + 345 = 2345.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int morvek_sys_clock_monotonic(struct timespec *ts) { return morvek_sys_clock(0, ts); }
int morvek_sys_clock_realtime(struct timespec *ts) { return morvek_sys_clock(1, ts); }

int morvek_sys_clock(int wall, struct timespec *ts) {
  if (!ts) {
    errno = EINVAL;
    return -1;
  }
  return clock_gettime(wall ? CLOCK_REALTIME : CLOCK_MONOTONIC, ts) == 0 ? 0 : -1;
}

int morvek_sys_kill(pid_t pid, int sig) {
  // kill gives 0 and negative ids a wider meaning (the own group, another group, every process),
  // so a pid that was never set must not get through.
  if (pid <= 0) {
    errno = EINVAL;
    return -1;
  }
  return kill(pid, sig);
}

int morvek_sys_kill_group(pid_t pgid, int sig) {
  if (pgid <= 0) {
    errno = EINVAL;
    return -1;
  }
  // kill addresses a group by its negated id: group 1200 is signalled as -1200.
  return kill(-pgid, sig);
}

int morvek_sys_pid_alive(pid_t pid) {
  if (pid <= 0) return 0;
  // Signal 0 delivers nothing and only checks. EPERM means the process exists but belongs to
  // someone else. An ended child that has not been waited for still counts as alive.
  return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int morvek_sys_try_wait(pid_t pid, int *exit_code, int *signo) {
  if (pid <= 0) return fail_inval();
  int status = 0;
  // A result above 0 also reaps the child, so the status can be fetched once; a later call for the
  // same pid gives -ECHILD.
  pid_t r = waitpid(pid, &status, WNOHANG);
  if (r < 0) return neg_errno();
  if (r == 0) return 0;
  // A killed process has no exit code. The -1 stands apart from every real code, and the signal
  // slot is 0 after a normal exit, so either slot tells the two cases apart.
  if (WIFSIGNALED(status)) {
    if (exit_code) *exit_code = -1;
    if (signo) *signo = WTERMSIG(status);
  } else {
    if (exit_code) *exit_code = WEXITSTATUS(status);
    if (signo) *signo = 0;
  }
  return 1;
}

namespace {

int64_t s_ms_per_tick = 0;  // computed once, on first use

// 100 ticks a second give 10 ms per tick. A failed sysconf or a quotient that truncates to 0 gives
// 10 as well, so the cached factor is never 0 and the lookup runs once.
int64_t ms_per_tick() {
  if (s_ms_per_tick == 0) {
    long hz = sysconf(_SC_CLK_TCK);
    int64_t f = hz > 0 ? 1000 / hz : 0;
    s_ms_per_tick = f > 0 ? f : 10;
  }
  return s_ms_per_tick;
}

// Skips one space-separated field; false when the text ends first.
bool next_field(const char *&p) {
  while (*p && *p != ' ') p++;
  if (*p != ' ') return false;
  while (*p == ' ') p++;
  return *p != '\0';
}

// from_chars does not skip white space, so the padding is stepped over first; it then stops at the
// unit. The rest of a line such as "  1234 kB" gives 1234, and text without a number gives 0.
int64_t parse_kb(const char *p) {
  while (*p == ' ' || *p == '\t') p++;
  int64_t v = 0;
  auto r = std::from_chars(p, p + strlen(p), v);
  return r.ec == std::errc() ? v : 0;
}

}  // namespace

int morvek_sys_proc_stats(pid_t pid, morvek_sys_proc_stats_t *out) {
  if (!out || pid <= 0) return fail_inval();
  *out = {};
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // A missing /proc folder means that the process does not exist, so ENOENT is reported as the "no
  // such process" code.
  if (fd < 0) return errno == ENOENT ? MORVEK_SYS_ESRCH : neg_errno();
  char buf[1024];
  size_t got = 0;
  while (got < sizeof buf - 1) {
    ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == 0) return MORVEK_SYS_EIO;
  buf[got] = '\0';

  // The second field is the command name in parentheses, and it may itself contain spaces and
  // parentheses. Searching from the end finds the true close: in "42 (a) b) S 1" the state is S.
  const char *p = strrchr(buf, ')');
  if (!p) return MORVEK_SYS_EIO;
  p++;
  while (*p == ' ') p++;
  if (!*p) return MORVEK_SYS_EIO;
  out->state = *p;
  // The state is field 3: user time is 14, system time 15, threads 20.
  int64_t user = 0, sys = 0, threads = 0;
  // `field` is the number of the field `p` points at; both advance together, from the state at 3
  // until the thread count at 20 has been read. Text that ends earlier gives -5.
  for (int field = 3; field < 20;) {
    if (!next_field(p)) return MORVEK_SYS_EIO;
    field++;
    int64_t *slot = field == 14 ? &user : field == 15 ? &sys : field == 20 ? &threads : nullptr;
    if (slot) {
      const char *end = p;
      while (*end && *end != ' ' && *end != '\n') end++;
      std::from_chars(p, end, *slot);
    }
  }
  // The kernel counts processor time in clock ticks: 250 ticks at 10 ms each are 2500 ms.
  int64_t f = ms_per_tick();
  out->user_ms = user * f;
  out->system_ms = sys * f;
  out->threads = static_cast<int32_t>(threads);

  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE *st = fopen(path, "re");
  // The process may have ended since the first file was read. The times are already filled in, so
  // this is still a success, with both sizes left at 0.
  if (!st) return 0;
  char line[256];
  while (fgets(line, sizeof line, st)) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      int64_t kb = parse_kb(line + 6);
      // The file gives kilobytes: 1234 becomes 1263616 bytes. Kernel threads have no such line and
      // keep 0.
      if (kb >= 1) out->resident_bytes = kb * 1024;
    } else if (strncmp(line, "VmSize:", 7) == 0) {
      int64_t kb = parse_kb(line + 7);
      if (kb >= 1) out->virtual_bytes = kb * 1024;
    }
  }
  fclose(st);
  return 0;
}

int64_t morvek_sys_pid(void) { return getpid(); }
int64_t morvek_sys_uid(void) { return getuid(); }
int morvek_sys_is_root(void) { return getuid() == 0 ? 1 : 0; }

int morvek_sys_isatty(int fd) {
  if (fd < 0) return -1;
  return isatty(fd) ? 1 : 0;
}

int morvek_sys_term_size(int fd, int *cols, int *rows) {
  if (!cols || !rows) {
    errno = EINVAL;
    return -1;
  }
  *cols = 80;
  *rows = 24;
  if (fd < 0) return -1;
  struct winsize ws = {};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return -1;
  if (ws.ws_col) *cols = ws.ws_col;
  if (ws.ws_row) *rows = ws.ws_row;
  return 0;
}

int morvek_sys_term_get(int fd, struct termios *attr) {
  if (!attr) {
    errno = EINVAL;
    return -1;
  }
  return tcgetattr(fd, attr);
}

int morvek_sys_term_set(int fd, const struct termios *attr) {
  if (!attr) return 0;
  return tcsetattr(fd, TCSANOW, attr);
}

int morvek_sys_term_raw(int fd, const struct termios *attr) {
  if (!attr) {
    errno = EINVAL;
    return -1;
  }
  // The caller's settings stay untouched, so they can be passed to morvek_sys_term_set later to
  // restore the terminal.
  struct termios raw = *attr;
  // ISIG is not cleared, so keys such as Ctrl-C still raise signals if they did before. Output
  // processing is unchanged too.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  return tcsetattr(fd, TCSANOW, &raw);
}

int morvek_sys_on_signal(int sig, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Without SA_RESTART a blocking call returns EINTR once the handler has run, so loops around
  // read and write have to expect it.
  sa.sa_flags = 0;
  return sigaction(sig, &sa, nullptr);
}

int morvek_sys_on_winch(void (*handler)(int)) { return morvek_sys_on_signal(SIGWINCH, handler); }

int morvek_sys_random_fill(void *buf, size_t len) {
  if (!buf || len == 0) {
    errno = EINVAL;
    return -1;
  }
  auto *p = static_cast<unsigned char *>(buf);
  size_t done = 0;
  while (done < len) {
    ssize_t n = getrandom(p + done, len - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == len) return 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The fallback fills the whole buffer again from the start instead of continuing after the bytes
  // getrandom delivered.
  done = 0;
  while (done < len) {
    ssize_t n = read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // After -1 the buffer may be partly filled and must not be used as random data.
  return done == len ? 0 : -1;
}

// ---- Environment and system information ------------------------------------

namespace {

// Treats an empty variable as unset, so an empty USER falls through to LOGNAME and an empty TMPDIR
// to "/tmp".
const char *env_nonempty(const char *name) {
  const char *v = getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

// A NULL text is how the getters below report "no value". A cut is not signalled: "linux" into 4
// bytes stores "lin" and returns 3, so callers that need the whole text must compare lengths
// themselves.
int morvek_sys_copy_str(char *buf, size_t cap, const char *text) {
  if (!buf || cap == 0) return -1;
  if (!text) {
    buf[0] = '\0';
    return -1;
  }
  size_t n = strnlen(text, cap - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

int morvek_sys_home_dir(char *buf, size_t cap) {
  return morvek_sys_copy_str(buf, cap, env_nonempty("HOME"));
}

int morvek_sys_account_home(char *buf, size_t cap) {
  if (buf && cap) buf[0] = '\0';
  const char *home = env_nonempty("HOME");
  struct passwd pw, *found = nullptr;
  char tmp[4096];
  // getpwuid_r returns 0 with `found` NULL when the user has no entry, so both are tested. The
  // strings it finds live in `tmp`, hence the copy into `buf` before returning.
  if (!home && getpwuid_r(getuid(), &pw, tmp, sizeof tmp, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    home = found->pw_dir;
  // A home cut to fit would name another folder: refused instead.
  if (!home || !buf || strlen(home) >= cap) return -1;
  return morvek_sys_copy_str(buf, cap, home);
}

int morvek_sys_user_name(char *buf, size_t cap) {
  const char *v = env_nonempty("USER");
  return morvek_sys_copy_str(buf, cap, v ? v : env_nonempty("LOGNAME"));
}

int morvek_sys_shell(char *buf, size_t cap) {
  return morvek_sys_copy_str(buf, cap, env_nonempty("SHELL"));
}

int morvek_sys_locale(char *buf, size_t cap) {
  // Listed in order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG. The first
  // one that is not empty wins.
  static const char s_locale_vars[][16] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  for (const char *name : s_locale_vars)
    if (const char *v = env_nonempty(name)) return morvek_sys_copy_str(buf, cap, v);
  return morvek_sys_copy_str(buf, cap, nullptr);
}

int morvek_sys_tmp_base(char *buf, size_t cap) {
  const char *v = env_nonempty("TMPDIR");
  return morvek_sys_copy_str(buf, cap, v ? v : "/tmp");
}

int morvek_sys_hostname(char *buf, size_t cap) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) return morvek_sys_copy_str(buf, cap, nullptr);
  // gethostname need not terminate a name it had to cut.
  name[sizeof name - 1] = '\0';
  return morvek_sys_copy_str(buf, cap, name);
}

int morvek_sys_os_version(char *buf, size_t cap) {
  struct utsname u;
  if (uname(&u) != 0) return morvek_sys_copy_str(buf, cap, nullptr);
  // Room for two fields of the same size plus the space and the terminator. On Linux each field
  // has 65 bytes, so the longest text, 64 + 1 + 64 + NUL, fits.
  char text[2 * sizeof u.sysname + 2];
  snprintf(text, sizeof text, "%s %s", u.sysname, u.release);
  return morvek_sys_copy_str(buf, cap, text);
}

int morvek_sys_machine(char *buf, size_t cap) {
  struct utsname u;
  if (uname(&u) != 0) return morvek_sys_copy_str(buf, cap, nullptr);
  return morvek_sys_copy_str(buf, cap, u.machine);
}

int morvek_sys_no_value(char *buf, size_t cap) { return morvek_sys_copy_str(buf, cap, nullptr); }

const char *morvek_sys_platform_name(void) { return "linux"; }

int morvek_sys_info(morvek_sys_info_t *info) {
  if (!info) return -1;
  *info = {};
  info->platform = "linux";
  info->pid = getpid();
  struct utsname u;
  if (uname(&u) == 0) {
    morvek_sys_copy_str(info->sysname, sizeof info->sysname, u.sysname);
    morvek_sys_copy_str(info->release, sizeof info->release, u.release);
    morvek_sys_copy_str(info->machine, sizeof info->machine, u.machine);
  }
  return 0;
}

const char *morvek_sys_getenv(const char *name) { return name ? getenv(name) : nullptr; }

int morvek_sys_setenv(const char *name, const char *value, int overwrite) {
  // With `overwrite` 0 an existing value is kept and the result is still 0.
  return setenv(name, value, overwrite);
}

int morvek_sys_unsetenv(const char *name) { return unsetenv(name); }

// ---- Private temporary directory -------------------------------------------

namespace {

// Meaningful only while s_tmpdir_made is true, so test the flag before reading the path.
char s_tmpdir_path[MORVEK_SYS_PATH_MAX];
// Atomic only so that shutdown may ask, without a lock, whether there is
// anything to remove.
MORVEK_STARTUP_BSS std::atomic<bool> s_tmpdir_made{false};

// Unlinks or removes what `name` is inside the open folder `dfd`, never
// following a symbolic link. `path_len` is the length of the joined path.
int remove_at(int dfd, const char *name, bool is_dir, size_t path_len, int depth);

// Empties the open folder `fd` (consumed). `path_len` is the folder path's length.
int empty_dir(int fd, size_t path_len, int depth) {
  DIR *d = fdopendir(fd);
  if (!d) {
    // fdopendir takes over the descriptor only when it succeeds. Here it is still ours to close,
    // and the error is read before close can change it.
    int rc = neg_errno();
    close(fd);
    return rc;
  }
  int rc = 0;
  while (struct dirent *e = readdir(d)) {
    if (morvek_intr_check()) {
      rc = MORVEK_SYS_EINTR;
      break;
    }
    const char *name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // The 1 is the slash: a folder path of 10 bytes and a name of 5 give 16.
    size_t joined = path_len + 1 + strlen(name);
    // A skipped entry keeps the folder from being empty, so the folder's own removal then fails
    // and reports it.
    if (joined >= MORVEK_SYS_PATH_MAX) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat s;
      // The entry itself is examined, so a link to a folder is unlinked as a link and what it
      // points to stays.
      if (fstatat(dirfd(d), name, &s, AT_SYMLINK_NOFOLLOW) != 0) {
        if (rc == 0) rc = neg_errno();
        continue;
      }
      is_dir = S_ISDIR(s.st_mode);
    }
    int r = remove_at(dirfd(d), name, is_dir, joined, depth + 1);
    // An interrupt ends the walk at every level. Other errors do not: the first is remembered and
    // the remaining entries are still removed.
    if (r == MORVEK_SYS_EINTR) {
      rc = r;
      break;
    }
    if (r != 0 && rc == 0) rc = r;
  }
  closedir(d);
  return rc;
}

int remove_at(int dfd, const char *name, bool is_dir, size_t path_len, int depth) {
  // An entry that vanished in the meantime counts as removed.
  if (!is_dir) return unlinkat(dfd, name, 0) == 0 || errno == ENOENT ? 0 : neg_errno();
  // Every level keeps one folder open and uses stack, so the depth is bounded. From depth 0,
  // levels 0 to 64 are entered.
  if (depth >= 65) return 0;  // too deep: left in place
  // O_NOFOLLOW: a folder swapped for a link after it was listed is not entered.
  int fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The name is no longer a real folder, so it is removed as a single entry.
    if (errno == ENOTDIR || errno == ELOOP) return unlinkat(dfd, name, 0) == 0 ? 0 : neg_errno();
    return neg_errno();
  }
  int rc = empty_dir(fd, path_len, depth);
  if (rc == MORVEK_SYS_EINTR) return rc;
  // An error from inside the folder is kept, since it explains why the folder is not empty.
  if (unlinkat(dfd, name, AT_REMOVEDIR) != 0 && rc == 0) rc = neg_errno();
  return rc;
}

}  // namespace

int morvek_sys_remove_tree(const char *path, int depth) {
  if (!path) return fail_inval();
  struct stat s;
  // lstat makes a path that is itself a link lose only the link. A path that does not exist gives
  // -ENOENT here, unlike an entry that vanishes during the walk.
  if (lstat(path, &s) != 0) return neg_errno();
  return remove_at(AT_FDCWD, path, S_ISDIR(s.st_mode), strlen(path), depth);
}

int morvek_sys_private_dir(const char *path) {
  if (!path || !*path) {
    errno = EINVAL;
    return -1;
  }
  if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
  // Checked through a descriptor that refuses a final symlink, so a planted
  // link to another folder can neither pass the check nor have its mode reset.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat s;
  // Stays -1 until type, owner and mode have all passed. The mode is changed only after the owner
  // check, so another user's folder is never altered.
  int rc = -1;
  if (fstat(fd, &s) != 0) {
    // errno from fstat
  } else if (!S_ISDIR(s.st_mode) || s.st_uid != geteuid()) {
    errno = EACCES;
  } else if ((s.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    // errno from fchmod
  } else {
    rc = 0;
  }
  // Closing may change errno, and the caller needs the reason for the refusal.
  int e = errno;
  close(fd);
  errno = e;
  if (rc != 0) return -1;
  // The mode bits alone do not prove access: on a read-only file system they can be right while
  // writing is impossible.
  return access(path, R_OK | W_OK) == 0 ? 0 : -1;
}

int morvek_sys_tmpdir(char *buf, size_t cap) {
  if (!buf || cap == 0) return -1;
  // Once made, the directory is not checked again. If the cached path does not fit, `buf` is left
  // as it was.
  if (s_tmpdir_made) return strlen(s_tmpdir_path) < cap ? (strcpy(buf, s_tmpdir_path), 0) : -1;
  buf[0] = '\0';

  char base[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_tmp_base(base, sizeof base) <= 0) return -1;
  size_t len = 0;
  bool found = false;
  // Tries names such as /tmp/morvek-1000-0, then -1, up to -99. One that another user already
  // holds is refused by morvek_sys_private_dir and the next is tried; one this user already owns
  // is accepted and shared.
  for (int n = 0; n < 100 && !found; n++) {
    int w = snprintf(buf, cap, "%s/morvek-%ld-%d", base, static_cast<long>(getuid()), n);
    if (w < 0 || static_cast<size_t>(w) >= cap) {
      buf[0] = '\0';
      return -1;
    }
    len = static_cast<size_t>(w);
    found = morvek_sys_private_dir(buf) == 0;
  }
  if (!found) {
    buf[0] = '\0';
    return -1;
  }
  // Without room for the process folder the shared folder must not become
  // ours: removing it would take other processes' folders along.
  int w = snprintf(buf + len, cap - len, "/%ld", static_cast<long>(getpid()));
  if (w < 0 || static_cast<size_t>(w) >= cap - len || morvek_sys_private_dir(buf) != 0) {
    buf[0] = '\0';
    return -1;
  }
  if (strlen(buf) < sizeof s_tmpdir_path) {
    // The path is stored before the flag is set, because a set flag promises a complete path.
    strcpy(s_tmpdir_path, buf);
    s_tmpdir_made = true;
  }
  return 0;
}

int morvek_sys_tmpdir_sweep(void) {
  if (!s_tmpdir_made) return 0;
  char parent[MORVEK_SYS_PATH_MAX];
  strcpy(parent, s_tmpdir_path);
  char *slash = strrchr(parent, '/');
  if (!slash || slash == parent) return 0;
  *slash = '\0';
  DIR *d = opendir(parent);
  if (!d) return 0;
  int removed = 0, considered = 0;
  pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    if (morvek_intr_check()) {
      closedir(d);
      return MORVEK_SYS_EINTR;
    }
    std::string_view name(e->d_name);
    // Only names that can be a process id are touched, so other files in the shared folder stay.
    // Ten digits at most also fit a long long without overflow.
    if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != name.npos) continue;
    long long id = 0;
    std::from_chars(name.data(), name.data() + name.size(), id);
    // Skips "0" and this process's own folder.
    if (id < 1 || id == self) continue;
    // An id beyond the pid range names no process that could still use it.
    if (id <= INT_MAX && morvek_sys_pid_alive(static_cast<pid_t>(id))) continue;
    // The limit counts attempts, including failed ones, which bounds the work of one sweep; a
    // later sweep can go on.
    if (considered >= 1000) break;
    char full[MORVEK_SYS_PATH_MAX];
    if (!join_path(full, sizeof full, parent, e->d_name)) continue;
    struct stat s;
    // A link with a numeric name is not a directory to lstat, so it is left alone.
    if (lstat(full, &s) != 0 || !S_ISDIR(s.st_mode)) continue;
    considered++;
    int rc = morvek_sys_remove_tree(full, 0);
    if (rc == MORVEK_SYS_EINTR) {
      closedir(d);
      return rc;
    }
    // A folder that could only be emptied in part is not counted and does not stop the sweep.
    if (rc == 0) removed++;
  }
  closedir(d);
  return removed;
}

int morvek_sys_tmpdir_remove(void) {
  if (!s_tmpdir_made) return 0;
  int rc = morvek_sys_remove_tree(s_tmpdir_path, 0);
  // Forgotten even when the removal failed, so the next morvek_sys_tmpdir sets up a directory
  // afresh. A directory that was already gone counts as removed.
  morvek_sys_tmpdir_forget();
  return rc == -ENOENT ? 0 : rc;
}

int morvek_sys_tmpdir_made(void) { return s_tmpdir_made.load() ? 1 : 0; }

void morvek_sys_tmpdir_forget(void) {
  s_tmpdir_made = false;
  s_tmpdir_path[0] = '\0';
}

mode_t morvek_sys_umask(void) {
  // /proc tells without the umask(2) round trip, which would race other threads.
  FILE *f = fopen("/proc/self/status", "re");
  if (f) {
    char line[256];
    unsigned value = 0;
    bool found = false;
    // The space in the sscanf format also matches the tab in the file, and %o reads octal: "Umask:
    // 0022" gives the bits 022.
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Umask: %o", &value) == 1) {
        found = true;
        break;
      }
    fclose(f);
    if (found) return static_cast<mode_t>(value & 0777);
  }
  // Used when /proc cannot be read or has no such line. umask can only report the old mask by
  // setting a new one, so 022 is in force until the next call restores it.
  mode_t m = umask(022);
  umask(m);
  return m;
}

