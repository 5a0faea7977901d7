// Platform layer: the one place the program reaches files, directories,
// descriptors, sockets, clocks, the terminal, the environment and the
// per-process private temporary directory. It never prints, keeps no state
// but the private-directory cache and the clock-tick factor, and never
// resolves host names through the system's resolver library.
//
// Result convention (unless a declaration says otherwise): 0 or a count on
// success, the negated errno on failure, -22 (EINVAL) for a required pointer
// that is NULL. errno is left as the failing call set it.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

enum {
  MORVEK_SYS_ESRCH = -3,          // morvek_sys_proc_stats: no such process
  MORVEK_SYS_EINTR = -4,          // stopped on the interrupt flag
  MORVEK_SYS_EIO = -5,            // statistics could not be parsed
  MORVEK_SYS_EINVAL = -22,        // missing pointer or invalid argument
  MORVEK_SYS_ENAMETOOLONG = -36,  // a name or result does not fit
  MORVEK_SYS_PATH_MAX = 4096      // paths are shorter than this
};

// Flags of morvek_sys_flock.
enum {
  MORVEK_SYS_LOCK_SH = 1,
  MORVEK_SYS_LOCK_EX = 2,
  MORVEK_SYS_LOCK_NB = 4,
  MORVEK_SYS_LOCK_UN = 8
};

// ---- Records ---------------------------------------------------------------

struct morvek_sys_stat_t {
  int64_t size;
  int32_t is_file, is_dir, is_symlink, is_block, is_char, is_fifo, is_socket;
  int64_t atime, mtime, ctime;  // whole seconds
  uint64_t mode;                // full mode word: type and permission bits
};

struct morvek_sys_dirent_t {
  const char *name;  // points into the handle; overwritten by the next read
  size_t len;
  int32_t is_dir, is_file, is_symlink;
};

struct morvek_sys_dir_t;  // listing handle (opaque)

struct morvek_sys_proc_stats_t {
  int64_t resident_bytes;
  int64_t virtual_bytes;
  int64_t user_ms, system_ms;
  char state;  // R, S, D, Z, T ...
  int32_t threads;
};

struct morvek_sys_info_t {
  const char *platform;  // "linux"
  char sysname[65], release[65], machine[65];
  int64_t pid;
};

// ---- Files and directories -------------------------------------------------

// Creates `path` and every missing parent with `mode`. 0, or -1 with errno:
// EINVAL for NULL or empty, ENAMETOOLONG for 4096 bytes or more, ENOTDIR when
// the path exists and is not a directory, else the failing mkdir's errno.
int morvek_sys_mkdir_p(const char *path, unsigned mode);
// One directory, mode masked with 0777.
int morvek_sys_mkdir(const char *path, unsigned mode);
// The process's file-creation mask, read without changing it (so no other
// thread sees a changed mask), as the bits a new file's mode loses.
mode_t morvek_sys_umask(void);
int morvek_sys_unlink(const char *path);
int morvek_sys_rename(const char *old_path, const char *new_path);
// Mode masked with 07777.
int morvek_sys_chmod(const char *path, unsigned mode);
int morvek_sys_symlink(const char *target, const char *link_path);
// The link's target into `buf`, NUL-terminated, its length in `*len`; -36
// when the target fills the whole buffer (`*len` then holds `cap`).
int morvek_sys_readlink(const char *path, char *buf, size_t cap, size_t *len);
// The record is zeroed first. stat follows links (is_symlink stays 0).
int morvek_sys_stat(const char *path, morvek_sys_stat_t *st);
int morvek_sys_lstat(const char *path, morvek_sys_stat_t *st);
// Listing handle; NULL with errno when the directory cannot be opened.
morvek_sys_dir_t *morvek_sys_opendir(const char *path);
// Next entry ("." and ".." included), NULL at the end. The type comes from the
// listing, or from an lstat of "<dir>/<name>" when the listing does not tell.
const morvek_sys_dirent_t *morvek_sys_readdir(morvek_sys_dir_t *dir);
// Closes and frees; NULL is ignored.
void morvek_sys_closedir(morvek_sys_dir_t *dir);
// Advisory whole-file lock (MORVEK_SYS_LOCK_*; shared wins over exclusive,
// exclusive over unlock). -1 with errno EBADF for a negative descriptor, -1
// with EINVAL when no lock kind is given, else 0 or the negated errno.
int morvek_sys_flock(int fd, int flags);
// Unique temporary file from a template ending in XXXXXX plus `suffix_len`
// bytes: the open descriptor, or the negated errno.
int morvek_sys_mkstemps(char *tmpl, int suffix_len);
// Canonical absolute path into `buf` (at least 4096 bytes).
int morvek_sys_realpath(const char *path, char *buf);
// One line up to and including a newline into a growing `*line`: its length,
// -1 at end of file or on error (errno set), -22 for a NULL argument.
ssize_t morvek_sys_getline(char **line, size_t *size, FILE *stream);
// Flushes a file to the disk.
int morvek_sys_fsync(int fd);

// Write callback of the tee stream: the chunk just written to the descriptor.
typedef void (*morvek_sys_tee_fn)(const char *data, size_t len, void *user_data);
// Unbuffered write-only stream that writes every chunk whole to `fd` (short
// writes and EINTR retried, other errors dropped) and then hands it to `cb`
// (may be NULL). fclose frees the stream but never closes `fd`. NULL when
// memory runs out.
FILE *morvek_sys_tee_stream(int fd, morvek_sys_tee_fn cb, void *user_data);

// ---- Processes, clocks, terminal and signals -------------------------------

// Monotonic milliseconds; 0 when the clock cannot be read.
int64_t morvek_sys_now_ms(void);
// 0, or -1 with errno (EINVAL for NULL).
int morvek_sys_clock_monotonic(struct timespec *ts);
int morvek_sys_clock_realtime(struct timespec *ts);
// `wall` 0 for the monotonic clock, non-zero for the wall clock.
int morvek_sys_clock(int wall, struct timespec *ts);
// -1 with EINVAL for a pid of 0 or less, else kill's 0 or -1.
int morvek_sys_kill(pid_t pid, int sig);
// The signal to process group `pgid`; -1 with EINVAL for 0 or less.
int morvek_sys_kill_group(pid_t pgid, int sig);
// 1 when the process exists (a null signal succeeds or fails with EPERM).
int morvek_sys_pid_alive(pid_t pid);
// Non-blocking wait: 0 still running; 1 ended, with the exit code (0..255, or
// -1 and the signal number when killed); negated errno; -22 for pid <= 0.
// Either slot may be NULL.
int morvek_sys_try_wait(pid_t pid, int *exit_code, int *signo);
// 0; -3 no such process; -5 unparsable; -22 NULL record or pid <= 0.
int morvek_sys_proc_stats(pid_t pid, morvek_sys_proc_stats_t *out);
int64_t morvek_sys_pid(void);
int64_t morvek_sys_uid(void);  // real user id
int morvek_sys_is_root(void);  // 1 when the real user id is 0
// 1 terminal, 0 not, -1 for a negative descriptor.
int morvek_sys_isatty(int fd);
// 0 with the window size; 80 and 24 are stored first and kept for a dimension
// reported as 0. -1 for a negative descriptor or when the size is unknown.
int morvek_sys_term_size(int fd, int *cols, int *rows);
// tcgetattr; -1 with EINVAL for NULL.
int morvek_sys_term_get(int fd, struct termios *attr);
// tcsetattr at once; NULL does nothing (0).
int morvek_sys_term_set(int fd, const struct termios *attr);
// Applies a copy of `attr` without canonical mode and echo, reads returning
// at once (VMIN 0, VTIME 0). -1 with EINVAL for NULL.
int morvek_sys_term_raw(int fd, const struct termios *attr);
// Handler with an empty mask and no flags: interrupted calls are not
// restarted. 0 or -1 with errno.
int morvek_sys_on_signal(int sig, void (*handler)(int));
int morvek_sys_on_winch(void (*handler)(int));
// Random bytes from getrandom, else /dev/urandom. 0, or -1 (EINVAL for NULL
// or length 0).
int morvek_sys_random_fill(void *buf, size_t len);

// ---- Environment and system information ------------------------------------
// Texts go into `buf` of `cap` bytes, cut to cap - 1 and NUL-terminated. The
// result is the length copied, or -1 with an empty buffer (when cap > 0).

int morvek_sys_copy_str(char *buf, size_t cap, const char *text);
int morvek_sys_home_dir(char *buf, size_t cap);   // HOME
// HOME, or the account's home from the password database when HOME is unset
// or empty (never a shared folder such as /tmp); -1 when neither is known or
// it does not fit the buffer whole.
int morvek_sys_account_home(char *buf, size_t cap);
int morvek_sys_user_name(char *buf, size_t cap);  // USER, then LOGNAME
int morvek_sys_shell(char *buf, size_t cap);      // SHELL
int morvek_sys_locale(char *buf, size_t cap);     // LC_ALL, LC_MESSAGES, LANG
int morvek_sys_tmp_base(char *buf, size_t cap);   // TMPDIR, else "/tmp"
int morvek_sys_hostname(char *buf, size_t cap);
int morvek_sys_os_version(char *buf, size_t cap);  // "<sysname> <release>"
int morvek_sys_machine(char *buf, size_t cap);     // such as x86_64
int morvek_sys_no_value(char *buf, size_t cap);    // empties, returns -1
const char *morvek_sys_platform_name(void);        // "linux"
// 0 (texts empty when the kernel identification is unreadable), -1 for NULL.
int morvek_sys_info(morvek_sys_info_t *info);
const char *morvek_sys_getenv(const char *name);
int morvek_sys_setenv(const char *name, const char *value, int overwrite);
int morvek_sys_unsetenv(const char *name);

// ---- Private temporary directory -------------------------------------------
// Layout: <tmp base>/morvek-<uid>-<n>/<pid>. The per-user folder is shared by
// one user's processes; each process owns the folder named after its id.
// The cache is process-wide and unlocked: first use is on the main thread.

// Copies the private directory's path into `buf`, creating it on first use.
// 0, or -1.
int morvek_sys_tmpdir(char *buf, size_t cap);
// Removes folders beside the private directory left by processes that are no
// longer alive (at most 1000). The number removed, or -4 when interrupted.
// Does nothing (0) when the private directory has not been created.
int morvek_sys_tmpdir_sweep(void);
// Removes the private directory tree and forgets it. 0 or negated errno.
int morvek_sys_tmpdir_remove(void);
// Forgets the private directory without removing it.
void morvek_sys_tmpdir_forget(void);
// 1 when the private directory exists (was made and not yet forgotten). Safe
// from any thread; a folder made at the same moment may or may not count.
int morvek_sys_tmpdir_made(void);
// Ensures `path` is a directory of the effective user with mode 0700 that the
// process can read and write; an existing symlink, file or folder of another
// user is refused. 0, or -1.
int morvek_sys_private_dir(const char *path);
// Removes a file or a directory tree (callers pass depth 0). Symbolic links
// are removed, never followed. Folders 65 levels down are left in place.
// 0, the first negated errno, or -4 when interrupted.
int morvek_sys_remove_tree(const char *path, int depth);

// ---- Thin wrappers -----------------------------------------------------------
// One call of the system function of the same name; counts and descriptors on
// success, the negated errno on failure, -22 for a NULL pointer.

int morvek_sys_open(const char *path, int flags, unsigned mode);
int morvek_sys_creat(const char *path, int flags, unsigned mode);  // adds O_CREAT|O_TRUNC
int morvek_sys_close(int fd);
ssize_t morvek_sys_read(int fd, void *buf, size_t len);
ssize_t morvek_sys_write(int fd, const void *buf, size_t len);
ssize_t morvek_sys_pread(int fd, void *buf, size_t len, int64_t offset);
ssize_t morvek_sys_pwrite(int fd, const void *buf, size_t len, int64_t offset);
int64_t morvek_sys_lseek(int fd, int64_t offset, int whence);
int morvek_sys_ftruncate(int fd, int64_t length);
int morvek_sys_access(const char *path, int how);
int morvek_sys_fcntl(int fd, int cmd, long arg);

// Streams: NULL or 0-count results keep the stdio meaning (errno set).
FILE *morvek_sys_fopen(const char *path, const char *mode);
int morvek_sys_fclose(FILE *f);
FILE *morvek_sys_fdopen(int fd, const char *mode);
int morvek_sys_fileno(FILE *f);
size_t morvek_sys_fread(void *buf, size_t size, size_t count, FILE *f);
size_t morvek_sys_fwrite(const void *buf, size_t size, size_t count, FILE *f);
int morvek_sys_fseek(FILE *f, int64_t offset, int whence);
int64_t morvek_sys_ftell(FILE *f);
int morvek_sys_fflush(FILE *f);  // NULL flushes every stream, as fflush
int morvek_sys_feof(FILE *f);    // 1 at end, 0 not, -22 for NULL

int morvek_sys_socket(int domain, int type, int protocol);
int morvek_sys_connect(int fd, const struct sockaddr *addr, socklen_t len);
int morvek_sys_bind(int fd, const struct sockaddr *addr, socklen_t len);
int morvek_sys_listen(int fd, int backlog);
int morvek_sys_accept(int fd, struct sockaddr *addr, socklen_t *len);  // addr may be NULL
ssize_t morvek_sys_send(int fd, const void *buf, size_t len, int flags);
ssize_t morvek_sys_recv(int fd, void *buf, size_t len, int flags);
int morvek_sys_setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int morvek_sys_getsockopt(int fd, int level, int name, void *value, socklen_t *len);
int morvek_sys_shutdown(int fd, int how);
int morvek_sys_getsockname(int fd, struct sockaddr *addr, socklen_t *len);
int morvek_sys_getpeername(int fd, struct sockaddr *addr, socklen_t *len);
int morvek_sys_poll(struct pollfd *fds, nfds_t count, int timeout_ms);
// 1 parsed, 0 not an address of that family, negated errno for a bad family.
int morvek_sys_inet_pton(int af, const char *text, void *out);
// The text in `buf`, or NULL with errno.
const char *morvek_sys_inet_ntop(int af, const void *addr, char *buf, socklen_t cap);
// Text of a name-resolution error code (such as -2 for an unknown name).
const char *morvek_sys_strerror(int code);
