// The table of background children of the bash tool. Only pids held here are
// ever signalled, written to or described. One mutex guards every
// operation: the reading process tools may run on parallel threads, and even
// they reap. Children are never killed by the tracker, not even at exit.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "runtime/platform/sys.h"
#include "tools/framework/dispatch.h"
#include "tools/shell/shell.h"

namespace {

// Keeps a record of each background child from start to exit. morvek_bgproc_reserve holds a place
// under pid 0, which morvek_bgproc_add then fills or morvek_bgproc_release gives back. Most
// operations reap first, so that they judge children by their current state. The helpers ending in
// _locked expect s_mu to be held, and since the mutex is not recursive, a public function must not
// be called while holding it.
std::mutex s_mu;
// The first s_count entries are in use, without gaps. Removal shifts the later ones down, so a
// pointer or index into the table must not be kept after the lock is released.
morvek_bgproc_t s_slots[MORVEK_BGPROC_MAX];
int s_count = 0;
bool s_exit_registered = false;

void reap_locked() {
  for (int i = 0; i < s_count; i++) {
    morvek_bgproc_t &s = s_slots[i];
    // Reserved places have no child to wait for. An exited one has already been collected, and its
    // pid may by now belong to another process.
    if (s.pid < 1 || s.exited) continue;
    int code = -1, sig = 0;
    if (morvek_sys_try_wait(s.pid, &code, &sig) == 1) {
      s.exited = 1;
      s.exit_code = code;
      s.signal = sig;
    }
  }
}

// Passing 0 finds a reserved place, which morvek_bgproc_add makes use of.
morvek_bgproc_t *find_locked(int pid) {
  for (int i = 0; i < s_count; i++)
    if (s_slots[i].pid == pid) return &s_slots[i];
  return nullptr;
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but may
// not be signalled. An uncollected dead child still counts as existing, which is why callers reap
// first.
bool probe(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

size_t log_size(const char *path) {
  if (!path[0]) return 0;
  morvek_sys_stat_t st;
  return morvek_sys_stat(path, &st) == 0 && st.size > 0 ? static_cast<size_t>(st.size) : 0;
}

void fill(const morvek_bgproc_t &s, morvek_bgproc_info_t *out) {
  int64_t now = morvek_sys_now_ms();
  out->pid = s.pid;
  out->start_ms = s.start_ms;
  // Measured up to now even for an exited child, so it is the time since the start and not the run
  // time.
  out->elapsed_ms = now - s.start_ms;
  out->log_size = log_size(s.log_path);
  out->exited = s.exited != 0;
  out->alive = !s.exited && probe(s.pid);
  out->exit_code = s.exit_code;
  out->signal = s.signal;
  out->command = s.command;
  out->log_path = s.log_path;
}

// Makes room when the table is full by evicting the reaped child that
// started first. 0, or -28 when every child is still running.
int make_room_locked() {
  if (s_count < MORVEK_BGPROC_MAX) return 0;
  reap_locked();
  int pick = -1;
  // With starts at 100 (running), 200 (exited) and 300 (exited), the one from 200 goes. Reserved
  // places are passed over, as their pid is 0.
  for (int i = 0; i < s_count; i++)
    if (s_slots[i].pid > 0 && s_slots[i].exited && (pick < 0 || s_slots[i].start_ms < s_slots[pick].start_ms))
      pick = i;
  if (pick < 0) return MORVEK_ERR_BGPROC_FULL;
  morvek_bgproc_t &s = s_slots[pick];
  // Eviction also deletes the child's log file and closes its input, so the output of an evicted
  // child is gone.
  if (s.log_path[0]) unlink(s.log_path);
  if (s.stdin_fd >= 0) close(s.stdin_fd);
  memmove(&s_slots[pick], &s_slots[pick + 1], sizeof(morvek_bgproc_t) * static_cast<size_t>(s_count - pick - 1));
  s_count--;
  return 0;
}

void exit_handler() { morvek_bgproc_cleanup(); }

}  // namespace

// Claims the place in advance, so that the add that follows does not have to find room. The
// listing, signalling and eviction code ignores the entry while its pid is 0.
int morvek_bgproc_reserve(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  if (make_room_locked() != 0) return MORVEK_ERR_BGPROC_FULL;
  morvek_bgproc_t &s = s_slots[s_count++];
  memset(&s, 0, sizeof s);
  s.stdin_fd = -1;
  s.start_ms = morvek_sys_now_ms();
  return 0;
}

// Reserved places carry nothing that tells them apart, so removing the last one serves whichever
// caller gives up. Each call removes at most one, and none if nothing is reserved.
void morvek_bgproc_release(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  for (int i = s_count - 1; i >= 0; i--)
    if (s_slots[i].pid == 0) {
      memmove(&s_slots[i], &s_slots[i + 1], sizeof(morvek_bgproc_t) * static_cast<size_t>(s_count - i - 1));
      s_count--;
      return;
    }
}

int morvek_bgproc_add(int pid, const char *command, const char *log_path, const morvek_harness_config_t *cfg) {
  if (pid < 1) return -22;
  std::unique_lock<std::mutex> lock(s_mu);
  morvek_bgproc_t *slot = find_locked(0);  // a slot held by reserve
  if (!slot) {
    if (make_room_locked() != 0) {
      // The notice is written after unlocking, so slow output does not hold up other threads.
      lock.unlock();
      morvek_tools_notice(cfg,
                          "morvek: bg process tracker full (limit %d, no reaped slots to evict); PID %d will not "
                          "be tracked.",
                          MORVEK_BGPROC_MAX, pid);
      return MORVEK_ERR_BGPROC_FULL;
    }
    slot = &s_slots[s_count++];
  }
  if (!s_exit_registered) {
    s_exit_registered = true;
    atexit(exit_handler);
  }
  // Clears what reserve had set: the start time is taken again here, and command and path are cut
  // to the size of their fields.
  memset(slot, 0, sizeof *slot);
  slot->pid = pid;
  slot->start_ms = morvek_sys_now_ms();
  slot->stdin_fd = -1;
  snprintf(slot->command, sizeof slot->command, "%s", command ? command : "");
  snprintf(slot->log_path, sizeof slot->log_path, "%s", log_path ? log_path : "");
  return 0;
}

void morvek_bgproc_reap(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
}

// With 5 running children, a capacity of 3 stores three pids and returns 3, while a capacity of 0
// stores none and returns 5. morvek_bgproc_count_alive depends on the second case.
int morvek_bgproc_list_alive(int *pids, int capacity) {
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  int n = 0;
  for (int i = 0; i < s_count; i++) {
    const morvek_bgproc_t &s = s_slots[i];
    if (s.pid > 0 && !s.exited && probe(s.pid)) {
      if (pids && n < capacity) pids[n] = s.pid;
      n++;
    }
  }
  return capacity > 0 && n > capacity ? capacity : n;
}

int morvek_bgproc_count_alive(void) { return morvek_bgproc_list_alive(nullptr, 0); }

// Unlike morvek_bgproc_list_alive, this includes exited children, so their exit code and log can
// still be read.
int morvek_bgproc_list(morvek_bgproc_info_t *out, int capacity) {
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  int n = 0;
  for (int i = 0; i < s_count && n < capacity; i++)
    if (s_slots[i].pid > 0) fill(s_slots[i], &out[n++]);
  return n;
}

int morvek_bgproc_get(int pid, morvek_bgproc_info_t *out) {
  if (pid < 1 || !out) return -22;
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  morvek_bgproc_t *s = find_locked(pid);
  if (!s) return -2;
  fill(*s, out);
  return 0;
}

int morvek_bgproc_signal(int pid, int signo) {
  if (pid <= 0) return -22;
  // Only these signals are let through; others are refused with -22 before the table is looked at.
  switch (signo) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGKILL: case SIGUSR1: case SIGUSR2: case SIGTERM: case SIGCONT:
      break;
    default:
      return -22;
  }
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  morvek_bgproc_t *s = find_locked(pid);
  // A collected child's pid can be reused by the system, so signalling it could hit an unrelated
  // process.
  if (!s || s->exited) return -2;
  if (!probe(pid)) {
    reap_locked();
    return -2;
  }
  // The child leads its own session, so its pid names its group too: the
  // workload under "sh -c" is reached as well.
  if (morvek_sys_kill_group(pid, signo) != 0) return -errno;
  reap_locked();
  return 0;
}

// On success the table owns fd and closes any earlier one. On an error return fd is untouched and
// remains the caller's to close.
int morvek_bgproc_set_stdin(int pid, int fd) {
  if (pid < 1 || fd < 0) return -22;
  std::lock_guard<std::mutex> lock(s_mu);
  morvek_bgproc_t *s = find_locked(pid);
  if (!s) return -2;
  if (s->stdin_fd >= 0) close(s->stdin_fd);
  s->stdin_fd = fd;
  return 0;
}

// Returns the number of bytes written, which may be less than len, or a negative code if nothing
// was. -60 means the child is running but has no input descriptor here.
long morvek_bgproc_write_stdin(int pid, const void *data, size_t len) {
  if (pid <= 0) return -22;
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  morvek_bgproc_t *s = find_locked(pid);
  if (!s || s->exited) return -2;
  if (s->stdin_fd < 0) return -60;
  if (!probe(pid)) return -2;
  if (len == 0) return 0;
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t w = write(s->stdin_fd, p + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The reader is gone, so the descriptor is dropped. If 4 of 10 bytes went out before, this
      // call returns 4 and a later one gets -60 while the child is still listed as running.
      if (errno == EPIPE) {
        close(s->stdin_fd);
        s->stdin_fd = -1;
        return done ? static_cast<long>(done) : -32;
      }
      return done ? static_cast<long>(done) : -errno;
    }
    if (w == 0) break;
    done += static_cast<size_t>(w);
  }
  return static_cast<long>(done);
}

// Also works for an exited child. -2 covers both an unknown pid and an input that is already
// closed.
int morvek_bgproc_close_stdin(int pid) {
  if (pid <= 0) return -22;
  std::lock_guard<std::mutex> lock(s_mu);
  morvek_bgproc_t *s = find_locked(pid);
  if (!s || s->stdin_fd < 0) return -2;
  close(s->stdin_fd);
  s->stdin_fd = -1;
  return 0;
}

// Counts occupied places, including reserved ones and exited children not yet evicted.
int morvek_bgproc_count(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  return s_count;
}

// Entries stay in the table. Clearing the path and the descriptor after use keeps a second call
// from deleting or closing them again.
void morvek_bgproc_cleanup(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  reap_locked();
  for (int i = 0; i < s_count; i++) {
    morvek_bgproc_t &s = s_slots[i];
    // A live child still writes to its log: leave that file.
    if (s.exited && s.log_path[0]) {
      unlink(s.log_path);
      s.log_path[0] = '\0';
    }
    // Done for running children too, so one that reads its input sees the end of it once no other
    // copy of the descriptor is open.
    if (s.stdin_fd >= 0) {
      close(s.stdin_fd);
      s.stdin_fd = -1;
    }
  }
}
