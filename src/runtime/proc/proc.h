// Running child programs: spawn in a new session with stdout on a pipe, then
// collect the output under a cap and a deadline while the user can interrupt.
// When collection ends early for any reason but a full buffer the child's
// whole process group is killed; the direct child is always reaped.
// Every function reports failure as -1 with errno set and prints nothing
// (the editor launch excepted).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Collect statuses.
enum {
  MORVEK_PROC_FINISHED = 0,
  MORVEK_PROC_TRUNCATED = 1,    // output dropped; the child ran to its end
  MORVEK_PROC_TIMEOUT = 2,
  MORVEK_PROC_INTERRUPTED = 3,
  MORVEK_PROC_STOPPED = 4,      // the line callback asked to stop
  MORVEK_PROC_ERROR = -1
};

// Child statuses of morvek_sys_run_in_child.
enum {
  MORVEK_CHILD_OK = 0,          // exited with 0
  MORVEK_CHILD_TIMEOUT = 1,     // killed at the deadline
  MORVEK_CHILD_INTERRUPTED = 2, // killed on the interrupt flag
  MORVEK_CHILD_FAILED = 3,      // exited non-zero
  MORVEK_CHILD_SIGNALED = 4,    // killed by a signal
  MORVEK_CHILD_ERROR = -1
};

// stderr modes of morvek_spawn_opts_t.
enum { MORVEK_STDERR_NULL = 0, MORVEK_STDERR_STDOUT = 1, MORVEK_STDERR_INHERIT = 2 };

// A running child: made by a spawn call, consumed (and freed) by exactly one
// collect, wait or kill call.
struct morvek_proc_t {
  int32_t pid;
  int32_t fd;  // read end of the output pipe, -1 when the handle has none
};

struct morvek_spawn_opts_t {
  int32_t stderr_mode;     // MORVEK_STDERR_*; other values mean /dev/null
  char *const *env;        // NULL-terminated "NAME=value" texts; NULL: our own
  const char *cwd;         // NULL: our own
};

// A non-zero return stops collection with MORVEK_PROC_STOPPED.
typedef int (*morvek_proc_line_fn)(const char *line, size_t len, void *user_data);
// One piece of a line: `continued` is true for every piece but the line's last.
typedef int (*morvek_proc_piece_fn)(const char *piece, size_t len, bool continued, void *user_data);

struct morvek_collect_opts_t {
  uint64_t capacity;          // bytes kept; 0 discards the output
  int32_t timeout_ms;         // 0 or less: no deadline
  bool poll_interrupt;        // stop when the thread's interrupt flag is set
  morvek_proc_line_fn on_line;
  void *user_data;
  // When set, replaces on_line for callers that must see long lines whole: a
  // line is handed over in pieces of at most 4095 bytes, each but the last
  // marked continued. Off unless a caller asks.
  morvek_proc_piece_fn on_piece = nullptr;
};

struct morvek_collect3_opts_t {
  int32_t stdin_fd;           // write end of the child's stdin, -1 for none
  int32_t stdout_fd;          // read ends, -1 for none
  int32_t stderr_fd;
  const void *stdin_data;
  uint64_t stdin_len;         // 0: strlen of stdin_data
  uint64_t stdout_capacity;   // buffers are NUL-terminated: capacity - 1 bytes kept
  uint64_t stderr_capacity;
  int32_t timeout_ms;
  bool poll_interrupt;
};

struct morvek_collect3_result_t {
  uint64_t stdout_len;
  uint64_t stderr_len;
  bool stdout_truncated;
  bool stderr_truncated;
};

// Spawns `path` (searched in PATH when search_path) in a new session: stdin
// from /dev/null, stdout on a pipe, stderr by mode. 0 and *out; -1.
int morvek_sys_spawn(const char *path, char *const argv[], bool search_path, const morvek_spawn_opts_t *opts,
                     morvek_proc_t **out);
// morvek_sys_spawn with stderr to /dev/null and our environment and directory.
int morvek_sys_spawn_simple(const char *path, char *const argv[], bool search_path, morvek_proc_t **out);
// Three pipes: the caller gets the stdin write end and the stdout and stderr
// read ends (all its own) and a handle without a descriptor for collect3.
// The options' stderr mode is not used. 0, or -1 with every slot -1/NULL.
int morvek_sys_spawn3(const char *path, char *const argv[], bool search_path, const morvek_spawn_opts_t *opts,
                      morvek_proc_t **out, int *stdin_fd, int *stdout_fd, int *stderr_fd, pid_t *pid);

// Two pipes for a long-lived peer that speaks over stdin and stdout (MCP and
// language servers): `path` (searched in PATH when search_path) runs in our
// own session and process group, so it goes when the terminal does, with
// stderr on /dev/null, default signals and an empty mask. env: NULL-terminated
// "NAME=value" texts, NULL for our own. 0 with the pid, the write end of its
// stdin and the read end of its stdout (both close-on-exec); -1 with errno
// and every end closed. The caller owns and reaps the child.
int morvek_sys_spawn_pipes(const char *path, char *const argv[], bool search_path, char *const *env, pid_t *pid,
                           int *stdin_fd, int *stdout_fd);

// Collects into buf (not NUL-terminated) up to opts->capacity bytes, cut back
// to a UTF-8 character boundary when truncated. A collect status; *len and
// *exit_code (0..255, -1 for a signal) are set. The handle is always consumed.
int morvek_sys_proc_collect(morvek_proc_t *proc, const morvek_collect_opts_t *opts, char *buf, uint64_t *len,
                            int *exit_code);
// Writes stdin data and reads stdout and stderr (each NUL-terminated when its
// capacity is non-zero) without ever blocking on one pipe. 0, 2, 3 or -1;
// truncation is told by the result's marks. The handle is always consumed.
int morvek_sys_proc_collect3(morvek_proc_t *proc, const morvek_collect3_opts_t *opts, char *out_buf,
                             char *err_buf, morvek_collect3_result_t *result, int *exit_code);
// Closes the pipe, waits for the child, frees the handle. 0, or -1.
int morvek_sys_proc_wait(morvek_proc_t *proc, int *exit_code);
// SIGKILL to the child, then as morvek_sys_proc_wait. NULL is ignored (0).
int morvek_sys_proc_kill(morvek_proc_t *proc);
// The child's pid, -1 for NULL.
int morvek_sys_proc_pid(const morvek_proc_t *proc);

// The step blocking waits run between their poll slices (the terminal input
// pump). Set once at start-up, before any child runs.
typedef void (*morvek_sys_wait_hook_fn)(void);
void morvek_sys_set_wait_hook(morvek_sys_wait_hook_fn hook);

// Starts "/bin/sh -c cmdline" with stdin and stdout on pipes, stderr on
// /dev/null, every other descriptor closed, and the extra variables (names
// and values; empty names and NULL values skipped) set over our environment.
// 0 with the pid and the caller's pipe ends; -1 (EINVAL for missing arguments).
// The caller owns the child; no deadline applies.
int morvek_sys_spawn_shell(const char *cmdline, const char *const *names, const char *const *values, size_t count,
                           pid_t *pid, int *stdin_fd, int *stdout_fd);
// Runs `path` (no PATH search) in a new session and captures up to
// capacity - 1 bytes of stdout, NUL-terminated; the rest is drained. Bytes
// captured, or -1.
long morvek_sys_run_capture(const char *path, char *const argv[], char *buf, size_t capacity, int *exit_code);

// Runs fn(write_fd, arg) in a forked child under a deadline and collects what
// it writes (bytes beyond the capacity are dropped). The child may use only
// async-signal-safe calls, malloc/free and the arena; it ends with _exit.
// 0 when the child was started (outcome in *child_status), -1 when not.
typedef int (*morvek_child_fn)(int fd, void *arg);
int morvek_sys_run_in_child(morvek_child_fn fn, void *arg, int timeout_ms, char *buf, size_t capacity, size_t *len,
                            int *child_status);

// Hands the terminal to an interactive program (argv[0] is its path) and
// waits. Its exit code; -1 when killed by a signal or not started (EPERM
// when we are not the terminal's foreground process group).
int morvek_sys_run_editor(char *const argv[]);
