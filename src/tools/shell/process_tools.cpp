// The process tools: list, read, wait for, inspect, feed and signal the
// background children of the bash tool. Every pid goes through the tracker,
// so nothing here reaches a process the tracker does not hold.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"

namespace {

// Each handler turns a JSON argument object into one text in out->text and a return code; what
// lasts between calls is held by the tracker. Handlers that take a pid share one path: read_pid,
// then a tracker call whose negative result picks the error text and code, then the work and a
// reply built in the arena. Most exits go through set, which pairs text with code. Registration at
// the end binds the handlers to names and schemas. The constant caps one process_output read at
// 256 KiB.
constexpr size_t kWindow = 262144;

struct SignalName {
  const char *name;
  int number;
};
// Names are matched exactly, so "TERM" or "sigterm" finds nothing. A name added here must also go
// into the enum of the process_kill schema and into its error text.
const SignalName kSignals[] = {{"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT},
                               {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGTERM", SIGTERM},
                               {"SIGKILL", SIGKILL}, {"SIGCONT", SIGCONT}};

// Returns a pid of at least 1, or 0 with the error text already in out, so the caller only has to
// return the code.
int read_pid(const morvek_json_value_t *args, morvek_tool_output_t *out) {
  const morvek_json_value_t *v = morvek_json_object_get(args, "pid");
  int pid = 0;
  // The range is tested before the cast because int cannot hold more: 4294967297 could otherwise
  // come out as pid 1 and name another process. A double loses its fraction, so 12.9 means pid 12,
  // and NaN fails the comparisons and leaves 0.
  if (v && v->type == MORVEK_JSON_INT)
    pid = v->integer > 0x7fffffff || v->integer < 0 ? 0 : static_cast<int>(v->integer);
  else if (v && v->type == MORVEK_JSON_DOUBLE && v->number >= 1 && v->number < 2147483648.0)
    pid = static_cast<int>(v->number);
  if (pid < 1) out->text = "missing or invalid 'pid'";
  return pid;
}

const char *state(const morvek_bgproc_info_t &i, char *buf, size_t n) { return morvek_process_state_word(&i, buf, n); }

// A null text becomes "out of memory" with -1 whatever rc says, so callers can pass the result of
// morvek_arena_printf untested. The text is not copied: it must be a literal or live in the arena,
// never in a local buffer.
int set(morvek_tool_output_t *out, const char *text, int rc) {
  out->text = text ? text : "out of memory";
  return text ? rc : -1;
}

int process_list(const morvek_json_value_t *, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  morvek_bgproc_info_t local[MORVEK_BGPROC_MAX];
  int n = morvek_bgproc_list(local, MORVEK_BGPROC_MAX);
  if (n == 0) return set(out, "no background processes tracked", 0);
  // Two processes get 2 * 768 + 96 = 1632 bytes. This is an estimate, so the loop still checks
  // each write.
  size_t room = static_cast<size_t>(n) * 768 + 96;
  char *buf = static_cast<char *>(morvek_arena_alloc(arena, room));
  if (!buf) return set(out, nullptr, -1);
  size_t len = static_cast<size_t>(snprintf(buf, room, "%d background process%s:\n\n", n, n == 1 ? "" : "es"));
  for (int i = 0; i < n && len < room - 1; i++) {
    char sw[32];
    int w = snprintf(buf + len, room - len,
                     "  PID %d  %s  elapsed %llds  output %zu bytes\n    command: %s\n    log:     %s\n", local[i].pid,
                     state(local[i], sw, sizeof sw), static_cast<long long>(local[i].elapsed_ms / 1000),
                     local[i].log_size, local[i].command[0] ? local[i].command : "(empty)",
                     local[i].log_path[0] ? local[i].log_path : "(none)");
    // snprintf returns the length it wanted, not what it stored. An entry that does not fit is
    // dropped by putting the terminator back at len; adding w unchecked would move len past the
    // buffer and make room - len wrap to a huge size.
    if (w < 0 || static_cast<size_t>(w) >= room - len) {
      buf[len] = '\0';
      break;
    }
    len += static_cast<size_t>(w);
  }
  return set(out, buf, 0);
}

// Serves one slice of the log. With 300000 bytes logged, offset 0 gives bytes_read=262144,
// next_offset=262144 and more=yes; offset 262144 then gives the last 37856 bytes and
// next_offset=300000. While the log only grows, passing next_offset back yields its bytes without
// gaps or repeats.
int process_output(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  int pid = read_pid(args, out);
  if (pid < 1) return MORVEK_TOOLS_EINVAL;
  long long offset = static_cast<long long>(morvek_json_as_number(morvek_json_object_get(args, "offset"), 0));
  if (offset < 0) return set(out, "'offset' must be >= 0", MORVEK_TOOLS_EINVAL);
  morvek_bgproc_info_t info;
  // The state is taken before the size, so "exited" is paired with a size measured after the exit.
  // In the other order, the last output could be missing from total while the header already says
  // exited.
  int g = morvek_bgproc_get(pid, &info);
  if (g == -2)
    return set(out, morvek_arena_printf(arena, "PID %d is not tracked as a morvek background process", pid),
               MORVEK_TOOLS_DENY);
  if (g != 0) return set(out, morvek_arena_printf(arena, "process_output: query failed (%s)", strerror(-g)), -1);
  if (!info.log_path[0]) return set(out, "background process has no log file (registry entry without path)", -1);
  morvek_sys_stat_t st;
  // A failed stat counts as an empty log: offset 0 then succeeds with total=0, and a larger offset
  // is refused below.
  size_t total = morvek_sys_stat(info.log_path, &st) == 0 && st.size > 0 ? static_cast<size_t>(st.size) : 0;
  // An offset equal to total is allowed and means nothing new yet. Past this test the subtraction
  // for window cannot wrap below zero.
  if (static_cast<unsigned long long>(offset) > total)
    return set(out, morvek_arena_printf(arena, "offset %lld exceeds total output %zu", offset, total),
               MORVEK_TOOLS_EINVAL);
  size_t window = total - static_cast<size_t>(offset);
  if (window > kWindow) window = kWindow;
  char *data = static_cast<char *>(morvek_arena_alloc(arena, window + 257));
  if (!data) return set(out, nullptr, -1);
  char sw[32];
  const char *sword = state(info, sw, sizeof sw);
  size_t got = 0;
  bool missing = false;
  if (static_cast<size_t>(offset) < total) {
    int fd = open(info.log_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT)
        return set(out,
                   morvek_arena_printf(arena, "process_output: open '%s' failed: %s", info.log_path, strerror(errno)),
                   -1);
      // The log vanished between stat and open. This is not an error: got stays 0, next_offset
      // equals offset and the header says more=yes.
      missing = true;
    } else {
      if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        // close can change errno, so it is saved first for the message.
        int e = errno;
        close(fd);
        return set(out, morvek_arena_printf(arena, "process_output: lseek failed: %s", strerror(e)), -1);
      }
      // read may return less than asked, so the loop runs until window is full. End of file before
      // that means the file became shorter after stat.
      while (got < window) {
        ssize_t r = read(fd, data + got, window - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          int e = errno;
          close(fd);
          return set(out, morvek_arena_printf(arena, "process_output: read failed: %s", strerror(e)), -1);
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      close(fd);
    }
  }
  // Counted from got, not window, so that a short read does not make the next call skip bytes.
  long long next = offset + static_cast<long long>(got);
  bool more = missing || static_cast<size_t>(next) < total;
  const char *header = morvek_arena_printf(arena, "[PID %d %s | offset=%lld bytes_read=%zu next_offset=%lld total=%zu%s]\n",
                                           pid, sword, offset, got, next, total, more ? " more=yes" : "");
  if (!header) return set(out, nullptr, -1);
  const char *marker = "";
  if (static_cast<size_t>(next) < total) {
    const char *m = morvek_toolout_truncation_marker(arena, "output", got, total - static_cast<size_t>(offset),
                                                     "call process_output again with offset=next_offset");
    marker = m ? morvek_arena_printf(arena, "\n%s", m) : nullptr;
    if (!marker) return set(out, nullptr, -1);
  }
  // The log bytes have no terminator and may contain zero bytes, so the parts are joined by
  // length, not with %s. The last copy takes ml + 1 bytes to bring the terminator along.
  size_t hl = strlen(header), ml = strlen(marker);
  char *text = static_cast<char *>(morvek_arena_alloc(arena, hl + got + ml + 1));
  if (!text) return set(out, nullptr, -1);
  memcpy(text, header, hl);
  memcpy(text + hl, data, got);
  memcpy(text + hl + got, marker, ml + 1);
  return set(out, text, 0);
}

// nanosleep writes the unslept time back into ts when a signal interrupts it, so the loop sleeps
// just the rest. 1500 ms becomes 1 s and 500000000 ns. As signals do not shorten the sleep,
// process_wait keeps its steps to 50 ms to notice an interrupt soon.
void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int process_wait(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  int pid = read_pid(args, out);
  if (pid < 1) return MORVEK_TOOLS_EINVAL;
  const morvek_json_value_t *tv = morvek_json_object_get(args, "timeout_ms");
  long long deadline = 30000;
  // Values outside the range are pulled in, not refused: -5 becomes 0 and 900000 becomes 300000.
  // With 0 the loop is skipped and the first snapshot is reported.
  if (tv) {
    deadline = static_cast<long long>(morvek_json_as_number(tv, 30000));
    if (deadline < 0) deadline = 0;
    if (deadline > 300000) deadline = 300000;
  }
  morvek_bgproc_info_t info;
  int g = morvek_bgproc_get(pid, &info);
  if (g == -2)
    return set(out, morvek_arena_printf(arena, "PID %d is not a live morvek background process", pid),
               MORVEK_TOOLS_DENY);
  if (g != 0) return set(out, "invalid arguments to process_wait", MORVEK_TOOLS_EINVAL);
  if (!info.exited && deadline > 0) {
    int64_t end = morvek_sys_now_ms() + deadline;
    for (;;) {
      // Measured against a fixed end, so time spent polling counts too. With 120 ms the sleeps are
      // about 50, 50 and 20, and the last does not overrun by a whole step.
      int64_t remaining = end - morvek_sys_now_ms();
      if (remaining < 1 || morvek_intr_check()) break;
      // The tracker lock is taken per snapshot only, never across the sleep.
      sleep_ms(static_cast<int>(remaining < 50 ? remaining : 50));
      morvek_keys_pump();
      morvek_bgproc_info_t next;
      // A query that fails during the wait ends it, and info keeps the last good snapshot because
      // the call filled next instead.
      if (morvek_bgproc_get(pid, &next) != 0) break;
      info = next;
      if (info.exited) break;
    }
  }
  const char *text;
  // exited is set for both kinds of end, so the signal must be tested first, or a child killed by
  // signal 9 would be reported with an exit_code. The last branch takes snapshots without an exit:
  // time passed, timeout 0, an interrupt or a failed query.
  if (info.exited && info.signal)
    text = morvek_arena_printf(arena,
                               "{\"pid\":%d,\"state\":\"killed\",\"signal\":%d,\"timed_out\":false,\"elapsed_ms\":%lld,"
                               "\"output_bytes\":%zu}",
                               pid, info.signal, static_cast<long long>(info.elapsed_ms), info.log_size);
  else if (info.exited)
    text = morvek_arena_printf(arena,
                               "{\"pid\":%d,\"state\":\"exited\",\"exit_code\":%d,\"timed_out\":false,\"elapsed_ms\":"
                               "%lld,\"output_bytes\":%zu}",
                               pid, info.exit_code, static_cast<long long>(info.elapsed_ms), info.log_size);
  else
    text = morvek_arena_printf(arena,
                               "{\"pid\":%d,\"state\":\"%s\",\"timed_out\":true,\"elapsed_ms\":%lld,\"output_bytes\":%zu}",
                               pid, info.alive ? "alive" : "gone", static_cast<long long>(info.elapsed_ms),
                               info.log_size);
  return set(out, text, 0);
}

// The tracker is asked first because it decides whether pid may be looked at. An exited child is
// answered from the snapshot alone: its counters are gone, and the kernel may give its number to
// another process.
int process_status(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  int pid = read_pid(args, out);
  if (pid < 1) return MORVEK_TOOLS_EINVAL;
  morvek_bgproc_info_t info;
  int g = morvek_bgproc_get(pid, &info);
  if (g == -2)
    return set(out, morvek_arena_printf(arena, "PID %d is not tracked as a morvek background process", pid),
               MORVEK_TOOLS_DENY);
  if (g != 0) return set(out, morvek_arena_printf(arena, "process_status: query failed (%s)", strerror(-g)), -1);
  char sw[32];
  const char *sword = state(info, sw, sizeof sw);
  long long el = static_cast<long long>(info.elapsed_ms);
  if (info.exited)
    return set(out,
               morvek_arena_printf(arena,
                                   "[process_status pid=%d] state=%s elapsed_ms=%lld output_bytes=%zu\n  (process has "
                                   "exited; resource counters no longer available)",
                                   pid, sword, el, info.log_size),
               0);
  // Starts zeroed, and a zero state is printed as '?', since a zero byte through %c would end the
  // text early.
  morvek_sys_proc_stats_t ps{};
  int r = morvek_sys_proc_stats(pid, &ps);
  if (r == 0)
    return set(out,
               morvek_arena_printf(arena,
                                   "[process_status pid=%d] state=%s elapsed_ms=%lld output_bytes=%zu\n  proc_state=%c "
                                   "threads=%d\n  cpu_user_ms=%ld cpu_system_ms=%ld\n  rss_bytes=%zu vsize_bytes=%zu",
                                   pid, sword, el, info.log_size, ps.state ? ps.state : '?', ps.threads,
                                   static_cast<long>(ps.user_ms), static_cast<long>(ps.system_ms),
                                   static_cast<size_t>(ps.resident_bytes), static_cast<size_t>(ps.virtual_bytes)),
               0);
  if (r == -38)
    return set(out,
               morvek_arena_printf(arena,
                                   "[process_status pid=%d] state=%s elapsed_ms=%lld output_bytes=%zu\n  (no resource "
                                   "backend on this OS \xE2\x80\x94 /proc not available)",
                                   pid, sword, el, info.log_size),
               0);
  // The process can end between the snapshot and this lookup. The reply therefore says gone and
  // leaves out sword, which still holds the older state.
  if (r == -3)
    return set(out,
               morvek_arena_printf(arena,
                                   "[process_status pid=%d] state=gone (registry shows alive but kernel has no such "
                                   "PID; will reap on next process_list)",
                                   pid),
               0);
  return set(out, morvek_arena_printf(arena, "process_status: resource_usage(%d) failed (%s)", pid, strerror(-r)), -1);
}

int process_input(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                  morvek_tool_output_t *out, void *) {
  int pid = read_pid(args, out);
  if (pid < 1) return MORVEK_TOOLS_EINVAL;
  const char *data = morvek_json_as_string(morvek_json_object_get(args, "data"), nullptr);
  if (!data) return set(out, "missing 'data'", MORVEK_TOOLS_EINVAL);
  long w = morvek_bgproc_write_stdin(pid, data, strlen(data));
  // The codes with a text of their own come first; what remains is taken as a negated errno for
  // strerror. All these paths return before the close below, so a failed write does not close the
  // pipe here.
  if (w == -60)
    return set(out, morvek_arena_printf(arena, "PID %d was not started with keep_stdin=true; stdin is /dev/null", pid),
               -1);
  if (w == -32) return set(out, morvek_arena_printf(arena, "PID %d closed its stdin", pid), -1);
  if (w == -2 || w == -22)
    return set(out, morvek_arena_printf(arena, "PID %d is not a live morvek background process", pid),
               MORVEK_TOOLS_DENY);
  if (w < 0)
    return set(out, morvek_arena_printf(arena, "process_input: write failed: %s", strerror(static_cast<int>(-w))), -1);
  const char *suffix = "";
  if (morvek_json_as_bool(morvek_json_object_get(args, "close"), false)) {
    int c = morvek_bgproc_close_stdin(pid);
    // -2, used above for a pid the tracker does not hold, is accepted because the write has
    // already succeeded and the child may have ended since.
    if (c != 0 && c != -2)
      return set(out, morvek_arena_printf(arena, "process_input: write succeeded but close_stdin failed (rc=%d)", c),
                 -1);
    suffix = "; stdin closed";
  }
  return set(out, morvek_arena_printf(arena, "[wrote %ld bytes to PID %d%s]", w, pid, suffix), 0);
}

int process_kill(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  int pid = read_pid(args, out);
  if (pid < 1) return MORVEK_TOOLS_EINVAL;
  const char *name = morvek_json_as_string(morvek_json_object_get(args, "signal"), "SIGTERM");
  // -1 marks a name not in the table, which is refused before the tracker is asked, so nothing is
  // sent. Later success means the signal was sent, not that the child has ended; process_wait can
  // tell that.
  int signo = -1;
  for (const SignalName &s : kSignals)
    if (strcmp(s.name, name) == 0) signo = s.number;
  if (signo < 0)
    return set(out, "'signal' must be one of SIGHUP/SIGINT/SIGQUIT/SIGUSR1/SIGUSR2/SIGTERM/SIGKILL/SIGCONT",
               MORVEK_TOOLS_EINVAL);
  int r = morvek_bgproc_signal(pid, signo);
  if (r == 0) return set(out, morvek_arena_printf(arena, "[signaled PID %d with %s]", pid, name), 0);
  if (r == -2)
    return set(out, morvek_arena_printf(arena, "PID %d is not a live morvek background process", pid),
               MORVEK_TOOLS_DENY);
  if (r == -22) return set(out, "invalid arguments to process_kill", MORVEK_TOOLS_EINVAL);
  return set(out, morvek_arena_printf(arena, "process_kill: kill(%d, %s) failed: %s", pid, name, strerror(-r)), -1);
}

// read sets three fields together: true marks the tool read-only and concurrency-safe in group
// "read", false neither and group "edit". Fields not named here stay zero.
morvek_tool_def_t make(const char *name, const char *desc, const char *params, morvek_tool_handler_fn fn, bool read,
                       int risk) {
  morvek_tool_def_t d{};
  d.name = name;
  d.description = desc;
  d.parameters = params;
  d.handler = fn;
  d.concurrency_safe = read;
  d.read_only = read;
  d.risk = risk;
  d.group = read ? "read" : "edit";
  return d;
}

}  // namespace

// Returns buf, so the call can stand as a printf argument while buf lives. Signal 15 gives
// "killed(sig 15)" and exit code 0 gives "exited(0)"; "gone" means neither exited nor alive.
const char *morvek_process_state_word(const morvek_bgproc_info_t *info, char *buf, size_t size) {
  if (info->exited && info->signal)
    snprintf(buf, size, "killed(sig %d)", info->signal);
  else if (info->exited)
    snprintf(buf, size, "exited(%d)", info->exit_code);
  else
    snprintf(buf, size, "%s", info->alive ? "alive" : "gone");
  return buf;
}

int morvek_tool_process_register(void) {
  // Static storage keeps the records valid after the return, since morvek_tools_register is given
  // a pointer to each.
  static const morvek_tool_def_t defs[] = {
      make("process_list",
           "Lists background processes started by bash run_in_background=true, each with PID, state (alive / "
           "exited(N) / killed(sig N)), elapsed seconds, captured output size, command and log path. Use this to "
           "find PIDs to pass to process_output or process_kill.",
           R"J({"type":"object","properties":{},"additionalProperties":false})J", process_list, true, 0),
      make("process_output",
           "Reads the accumulated stdout+stderr output of a background process. Returns a header line (state, "
           "offset, bytes_read, next_offset, total) followed by the captured bytes. Pass the previous next_offset "
           "back as 'offset' for incremental reads. Each call returns at most 256 KiB.",
           R"J({"type":"object","properties":{"pid":{"type":"integer","description":"PID from process_list"},"offset":{"type":"integer","minimum":0,"description":"Byte offset to start reading at (default 0)"}},"required":["pid"],"additionalProperties":false})J",
           process_output, true, 0),
      make("process_kill",
           "Sends a POSIX signal to a background process: SIGTERM (default) or SIGKILL, or the non-fatal SIGHUP, "
           "SIGINT, SIGQUIT, SIGUSR1, SIGUSR2 and SIGCONT. Only PIDs tracked by morvek are accepted; arbitrary "
           "external PIDs are rejected.",
           R"J({"type":"object","properties":{"pid":{"type":"integer"},"signal":{"type":"string","enum":["SIGHUP","SIGINT","SIGQUIT","SIGUSR1","SIGUSR2","SIGTERM","SIGKILL","SIGCONT"],"description":"Signal name (default SIGTERM). SIGSTOP is excluded because the reaper cannot wait on a stopped child."}},"required":["pid"],"additionalProperties":false})J",
           process_kill, false, 1),
      make("process_input",
           "Writes bytes to the stdin of a background process started with keep_stdin=true, optionally closing the "
           "pipe afterwards to send EOF. Only morvek-tracked PIDs are accepted.",
           R"J({"type":"object","properties":{"pid":{"type":"integer"},"data":{"type":"string","description":"Bytes to write"},"close":{"type":"boolean","description":"Close the pipe after writing (default false)"}},"required":["pid","data"],"additionalProperties":false})J",
           process_input, false, 1),
      make("process_wait",
           "Blocks until a background process exits or timeout_ms (default 30 s, max 5 min) elapses; returns JSON "
           "with state (alive/exited/killed/gone), exit_code or signal, timed_out, elapsed_ms and output_bytes. "
           "Polls the registry every 50 ms. SIGINT (Ctrl-C) breaks the wait early.",
           R"J({"type":"object","properties":{"pid":{"type":"integer"},"timeout_ms":{"type":"integer","minimum":0,"maximum":300000,"description":"Wait at most this long (default 30000); 0 returns the current state at once"}},"required":["pid"],"additionalProperties":false})J",
           process_wait, true, 0),
      make("process_status",
           "Runtime resource snapshot of a background process: CPU user and system ms, RSS, VmSize, OS state code "
           "R/S/D/Z/T and thread count; helps tell a stuck process (state D, flat cpu_user_ms) from a slow one. "
           "Without /proc it still reports alive and elapsed.",
           R"J({"type":"object","properties":{"pid":{"type":"integer","description":"A tracked PID"}},"required":["pid"],"additionalProperties":false})J",
           process_status, true, 0),
  };
  int n = 0;
  for (const morvek_tool_def_t &d : defs) {
    int rc = morvek_tools_register(&d);
    // The first failure ends the call with its code; tools registered before it are not taken back
    // here.
    if (rc < 0) return rc;
    n++;
  }
  return n;
}
