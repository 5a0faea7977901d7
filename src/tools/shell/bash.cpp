// The bash tool: one fresh "/bin/sh -c" child per call in its own session,
// behind the user's wrapper or the sandbox, with a filtered environment. In
// the foreground the merged output is captured under a deadline and a cap and
// ends in an exit-code trailer; in the background the output goes to a log
// file and the child is handed to the tracker.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtime/core/signals.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/term/spinner.h"
#include "runtime/text/utf8.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"

namespace {

// Size limits in bytes. Two of them are repeated in fixed text: kCommandMax in the handler's error
// message and kLineMax in the line marker, so a change here must be made there too.
enum : size_t {
  kCommandMax = 65536,
  kCap = 4194304,
  kTailCap = 8192,
  kReadChunk = 4096,
  kLineMax = 2000
};
// The longest deadline in milliseconds, also used when none is given. The parameter schema states
// the same 600000 as its maximum and its default.
constexpr int kDeadlineMax = 600000;
constexpr int kGraceMs = 500;
constexpr int kLingerQuietMs = 200;
constexpr int kLingerMaxMs = 2000;

// Cached switch for removing escape sequences: -1 means the environment has not been read yet,
// then 0 or 1. The first non-binary foreground result settles it, so later changes of the variable
// have no effect.
int s_strip_ansi = -1;

const char kDescription[] =
    "Runs a shell command with /bin/sh and returns combined stdout and stderr followed by an exit-code trailer. "
    "There is no controlling terminal and no usable standard input, so interactive programs fail fast: use "
    "\"sudo -S\", DEBIAN_FRONTEND=noninteractive, \"gpg --pinentry-mode loopback\", or run_in_background with "
    "keep_stdin and process_input. On failure the stderr tail is echoed in a [morvek-stderr]...[/morvek-stderr] "
    "block before the exit-code trailer so the model can distinguish stderr-only diagnostics from merged output.";

const char kParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("command":{"type":"string","description":"The shell command. Each call runs in a fresh process, so the working directory, exported and shell variables and background jobs do not persist between calls. Examples: \"make check\", \"git status --short\"."},)J"
    R"J("description":{"type":"string","description":"Short human-readable description shown in spinner"},)J"
    R"J("timeout_ms":{"type":"integer","minimum":1,"maximum":600000,"description":"Timeout in ms (default 600000, max 600000)"},)J"
    R"J("workdir":{"type":"string","description":"Working directory for the command"},)J"
    R"J("env":{"type":"object","additionalProperties":{"type":"string"},"description":"Variables set in the child (string values only); keys that look like secrets are not passed."},)J"
    R"J("run_in_background":{"type":"boolean","description":"Run in new session; returns immediately with PID"},)J"
    R"J("keep_stdin":{"type":"boolean","description":"Background only: keep the child's stdin on a pipe that process_input writes to"},)J"
    R"J("expected_exit_codes":{"type":"array","maxItems":16,"items":{"type":"integer","minimum":0,"maximum":255},"description":"Exit codes treated as success."})J"
    R"J(},"required":["command"],"additionalProperties":false})J";

bool interrupted(const morvek_harness_config_t *) {
  return morvek_intr_check() || morvek_sig_interrupt_level > 0;
}

// nanosleep writes the unslept time back into ts, so a signal neither cuts the pause short nor
// starts it over.
void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The whole value must be a decimal number of at least 1, otherwise the maximum applies. "5000"
// gives 5000, "5s" stops at the "s" and gives 600000, and "900000" is clamped to 600000.
int default_deadline() {
  const char *v = getenv("MORVEK_BASH_TIMEOUT_MS");
  if (!v || !*v) return kDeadlineMax;
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(v, &end, 10);
  if (errno || *end || n < 1) return kDeadlineMax;
  return n > kDeadlineMax ? kDeadlineMax : static_cast<int>(n);
}

// Keeps the last 8192 bytes of stderr, apart from the merged capture, for the block shown on
// failure. The bytes are not NUL-terminated, so use them with len; cut tells the reader that the
// first line may be partial.
struct StderrTail {
  char buf[kTailCap];
  size_t len = 0;
  bool cut = false;
  void add(const char *p, size_t n) {
    if (n > kTailCap) {
      p += n - kTailCap;
      n = kTailCap;
    }
    // Makes room by dropping the oldest bytes. With 8000 held and 4096 arriving, keep is 4096: the
    // last 4096 old bytes move to the front and the new ones follow.
    if (len + n > kTailCap) {
      size_t keep = kTailCap - n;
      memmove(buf, buf + len - keep, keep);
      len = keep;
      // The cut may fall inside a UTF-8 character, so leading continuation bytes (10xxxxxx) are
      // dropped too.
      size_t skip = 0;
      while (skip < len && (static_cast<unsigned char>(buf[skip]) & 0xC0) == 0x80) skip++;
      memmove(buf, buf + skip, len - skip);
      len -= skip;
      cut = true;
    }
    memcpy(buf + len, p, n);
    len += n;
  }
};

// Cuts lines over 2000 bytes in place on a character boundary, each followed
// by the line marker and a newline.
std::string cut_long_lines(const char *text, size_t len) {
  static const char marker[] = "[morvek-truncated: kind=line bytes=2000]\n";
  std::string out;
  out.reserve(len);
  size_t i = 0;
  while (i < len) {
    const char *nl = static_cast<const char *>(memchr(text + i, '\n', len - i));
    size_t line = nl ? static_cast<size_t>(nl - (text + i)) : len - i;
    // A 2500-byte line keeps at most 2000 bytes, fewer if a character straddles the limit. The
    // marker brings its own newline, so the original one is skipped and not added again.
    if (line > kLineMax) {
      out.append(text + i, morvek_utf8_floor(text + i, line, kLineMax));
      out.append(marker);
    } else {
      out.append(text + i, line);
      if (nl) out.push_back('\n');
    }
    i += line + (nl ? 1 : 0);
  }
  return out;
}

// Formats an error into out->text and falls back to a fixed string when the arena is full, so the
// caller has a message either way. A missing argument prints as empty text.
const char *fail(morvek_tool_output_t *out, morvek_arena_t *arena, const char *fmt, const char *a = nullptr,
                 const char *b = nullptr) {
  out->text = morvek_arena_printf(arena, fmt, a ? a : "", b ? b : "");
  if (!out->text) out->text = "out of memory";
  return out->text;
}

// Takes err as an errno value, whether it came from errno or from the return value of posix_spawn.
// With a prefix, argv[0] is the program that failed to start, so argv must still be valid here.
const char *spawn_error(morvek_arena_t *arena, int err, int prefix, char **argv) {
  if (err == EOPNOTSUPP)
    return "workdir not supported on this platform (posix_spawn_file_actions_addchdir missing)";
  if (prefix > 0) return morvek_arena_printf(arena, "MORVEK_BASH_WRAP exec failed: %s: %s", argv[0], strerror(err));
  return "posix_spawn failed";
}

// The expected-codes list and whether the code is among them; false without
// a non-empty array.
bool expected_status(const morvek_json_value_t *arr, int code, char *list, size_t cap, bool *accepted) {
  *accepted = false;
  list[0] = '\0';
  if (!arr || arr->type != MORVEK_JSON_ARRAY || arr->array.count == 0) return false;
  size_t len = 0;
  bool first = true;
  for (size_t i = 0; i < arr->array.count; i++) {
    const morvek_json_value_t *v = &arr->array.items[i];
    // Items that are not integers are skipped, but the array still counts as given: a list holding
    // only such items accepts no code.
    if (v->type != MORVEK_JSON_INT) continue;
    if (v->integer == code) *accepted = true;
    // Stops adding to the printed list when space runs low. The comparison comes first, so a code
    // that no longer fits in the list can still be accepted.
    if (len + 12 > 255) continue;
    int w = snprintf(list + len, cap - len, "%s%lld", first ? "" : ",", static_cast<long long>(v->integer));
    if (w > 0) len += static_cast<size_t>(w);
    first = false;
  }
  return true;
}

// Returns 0 once the command has run and a result text exists, even if it exited non-zero, timed
// out or was interrupted; the trailer carries that outcome. -1 means that it could not be started
// or that memory ran out. The steps are spawn, read until an end condition, stop and reap the
// child, then build the text.
int run_foreground(const char *command, const char *workdir, const morvek_json_value_t *args, int deadline,
                   morvek_arena_t *arena, morvek_harness_config_t *cfg, morvek_tool_output_t *out) {
  // One byte beyond the cap leaves room for the final NUL when the capture is full. This buffer is
  // on the heap, so each return path below has to free it.
  char *cap = static_cast<char *>(malloc(kCap + 1));
  if (!cap) {
    out->text = "out of memory";
    return -1;
  }
  char *argv[MORVEK_BASH_ARGV_CAP];
  char wrap_buf[MORVEK_BASH_WRAP_BUF];
  char *pool = static_cast<char *>(malloc(MORVEK_BASH_POOL));
  const char *msg = nullptr;
  // A failed pool allocation is folded into prefix -1, so one branch cleans up both cases; the
  // message then tells them apart by testing pool.
  int prefix = pool ? morvek_bash_build_argv(command, workdir, cfg, argv, &msg, wrap_buf, pool) : -1;
  if (prefix < 0) {
    free(cap);
    free(pool);
    out->text = pool ? (msg ? msg : "MORVEK_BASH_WRAP too long (exceeds buffer or token limit)") : "out of memory";
    return -1;
  }
  char **env = morvek_bash_child_env(arena, morvek_json_object_get(args, "env"));
  if (!env) {
    free(cap);
    free(pool);
    out->text = "out of memory";
    return -1;
  }
  morvek_spawn_opts_t opts{};
  opts.env = env;
  opts.cwd = workdir;
  morvek_proc_t *proc = nullptr;
  int in_fd = -1, fds[2] = {-1, -1};
  pid_t pid = -1;
  int rc = morvek_sys_spawn3(prefix > 0 ? argv[0] : "/bin/sh", argv, prefix > 0, &opts, &proc, &in_fd, &fds[0],
                             &fds[1], &pid);
  if (rc != 0) {
    // Built before the frees, because it reads errno and argv, and argv may point into pool.
    out->text = spawn_error(arena, errno, prefix, argv);
    free(cap);
    free(pool);
    return -1;
  }
  free(pool);
  // Nothing is written to the command's input, so this end is closed at once.
  close(in_fd);

  StderrTail *tail = new StderrTail;
  size_t len = 0;
  bool mark_intr = false, mark_timeout = false, mark_cap = false;
  bool reaped = false;
  int code = -1, sig = 0;
  int64_t start = morvek_sys_now_ms(), exit_seen = 0, last_data = 0;
  char chunk[kReadChunk];
  // Each round checks the interrupt and the deadline before anything else, so steady output cannot
  // hold them off. The waits below are kept short for the same reason.
  for (;;) {
    if (interrupted(cfg)) {
      mark_intr = true;
      break;
    }
    int64_t now = morvek_sys_now_ms();
    int64_t remaining = deadline - (now - start);
    if (remaining <= 0) {
      mark_timeout = true;
      break;
    }
    // Polled only until it succeeds, since a reaped pid must not be waited for again. Setting
    // last_data here starts the quiet period at the exit, even if the command had been silent for
    // long before.
    if (!reaped && morvek_sys_try_wait(pid, &code, &sig) == 1) {
      reaped = true;
      exit_seen = last_data = now;
    }
    bool open = fds[0] >= 0 || fds[1] >= 0;
    // Both conditions are needed: a shell can close its output and keep running, and it can exit
    // with output still unread in the pipes.
    if (!open && reaped) break;
    // The shell has ended but something it started holds the pipes: read on
    // briefly, then end its group (a server in its own session keeps running).
    if (open && reaped && (now - last_data >= kLingerQuietMs || now - exit_seen >= kLingerMaxMs)) {
      // For "sleep 100 &" the shell exits at once while sleep holds the pipes, so this happens
      // after 200 ms without data. A job that keeps printing gets 2000 ms from the exit. No mark
      // is set, so the shell's own exit code is reported.
      morvek_sys_kill_group(pid, SIGKILL);
      break;
    }
    int slice = static_cast<int>(remaining < 100 ? remaining : 100);
    if (reaped) slice = slice < 50 ? slice : 50;
    if (!open) {
      // Both pipes are closed but the shell still runs: wait in slices, so
      // the deadline and the interrupt still hold.
      sleep_ms(slice < 20 ? slice : 20);
      morvek_keys_pump();
      continue;
    }
    struct pollfd pfd[2];
    int idx[2], n = 0;
    for (int s = 0; s < 2; s++)
      if (fds[s] >= 0) {
        pfd[n] = {fds[s], POLLIN, 0};
        // Closed pipes are left out of pfd, so idx maps a poll slot back to its stream: 0 for
        // stdout, 1 for stderr.
        idx[n++] = s;
      }
    int pr = poll(pfd, static_cast<nfds_t>(n), reaped ? 20 : slice);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      morvek_keys_pump();
      continue;
    }
    bool stop = false;
    for (int k = 0; k < n && !stop; k++) {
      int s = idx[k];
      short ev = pfd[k].revents;
      if (!ev) continue;
      // A hang-up is read as well, because data may still sit in the pipe after the writer has
      // gone. The descriptor is closed only when read reports the end or an error.
      if (ev & (POLLIN | POLLHUP)) {
        ssize_t r = read(fds[s], chunk, sizeof chunk);
        if (r <= 0) {
          if (r < 0 && errno == EINTR) continue;
          close(fds[s]);
          fds[s] = -1;
          continue;
        }
        last_data = morvek_sys_now_ms();
        size_t got = static_cast<size_t>(r);
        // Done before the cap check, so stderr from the last chunk reaches the tail even when the
        // merged buffer is full.
        if (s == 1) tail->add(chunk, got);
        // Output of exactly kCap bytes is not marked as cut; it takes one byte more. A chunk that
        // fits only in part is stored up to the cap and then ends the loop.
        if (len == kCap) {
          mark_cap = stop = true;
          break;
        }
        size_t room = kCap - len;
        size_t take = got < room ? got : room;
        memcpy(cap + len, chunk, take);
        len += take;
        if (take < got) mark_cap = stop = true;
      } else {
        // An event without data or hang-up means the descriptor is unusable; left open, it would
        // make poll return at once each round.
        close(fds[s]);
        fds[s] = -1;
      }
    }
    if (stop) break;
  }
  // Closed before the wait below, so a child still writing to a full pipe gets SIGPIPE or an error
  // instead of blocking there.
  for (int &fd : fds)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  // The signals go to the whole group, so processes the shell started in it are ended too. SIGTERM
  // gives them 500 ms to clean up before SIGKILL.
  if (mark_intr || mark_timeout || mark_cap) {
    morvek_sys_kill_group(pid, SIGTERM);
    sleep_ms(kGraceMs);
    morvek_sys_kill_group(pid, SIGKILL);
  }
  if (reaped) {
    proc->pid = -1;  // already waited for: the handle only needs freeing
    morvek_sys_proc_wait(proc, nullptr);
  } else {
    morvek_sys_proc_wait(proc, &code);
  }
  // A run ended from here reports -1 even if the shell had already exited. That lies outside the 0
  // to 255 the schema allows for expected codes.
  if (mark_intr || mark_timeout || mark_cap) code = -1;
  // The text is 19 bytes long, its newline included. It is left out when the capture is too full
  // to hold it.
  if (mark_intr && len + 19 <= kCap - 1) {
    memcpy(cap + len, "\n[user interrupted]", 19);
    len += 19;
  }
  cap[len] = '\0';

  const char *timeout_note = "";
  // The notes are kept apart from the captured bytes and joined on at the end, so line cutting and
  // binary detection do not touch them.
  if (mark_timeout) {
    const char *m = morvek_toolout_truncation_marker(
        arena, "timeout", len, 0, "command did not finish within the deadline; try a smaller workload or longer timeout");
    timeout_note = morvek_arena_printf(arena, "\n%s [timeout=%dms]", m ? m : "", deadline);
  }
  const char *cap_note = "";
  if (mark_cap) {
    const char *m = morvek_toolout_truncation_marker(
        arena, "output", kCap, 0, "bash captured output exceeded cap; narrow the command or pipe through head/grep");
    cap_note = morvek_arena_printf(arena, "\n%s", m ? m : "");
  }
  char list[256];
  bool accepted = false;
  // Must follow the change of code to -1 above, so a timed-out or interrupted run is judged by
  // that value.
  bool has_expected = expected_status(morvek_json_object_get(args, "expected_exit_codes"), code, list, sizeof list,
                                      &accepted);
  const char *status = has_expected ? morvek_arena_printf(arena, " ; expected: %s ; status: %s", list,
                                                          accepted ? "accepted" : "rejected")
                                    : "";
  // Decides only whether the stderr block is shown. With expected codes [0,1] an exit of 1 is no
  // failure, while with [1] an exit of 0 is one.
  bool failed = has_expected ? !accepted : code != 0;
  const char *err_block = "";
  if (failed && tail->len) {
    char *t = tail->buf;
    size_t tl = tail->len;
    // After a cut the first line is probably partial, so it is dropped through its newline. It
    // stays if that newline is the last byte, since nothing would be left.
    if (tail->cut) {
      const char *nl = static_cast<const char *>(memchr(t, '\n', tl));
      if (nl && static_cast<size_t>(nl - t) < tl - 1) {
        size_t drop = static_cast<size_t>(nl - t) + 1;
        t += drop;
        tl -= drop;
      }
    }
    // The sanitizer works in place and may shorten the text, so it gets a copy in the arena. If
    // nothing remains, no block is added.
    char *copy = static_cast<char *>(morvek_arena_alloc(arena, tl + 1));
    if (copy) {
      memcpy(copy, t, tl);
      copy[tl] = '\0';
      morvek_toolout_sanitize(copy, &tl);
      if (tl)
        err_block = morvek_arena_printf(arena, "\n[morvek-stderr]\n%.*s%s[/morvek-stderr]", static_cast<int>(tl),
                                        copy, copy[tl - 1] == '\n' ? "" : "\n");
    }
  }
  delete tail;
  // One check covers the arena strings built above, each of which is null when its allocation
  // failed.
  if (!timeout_note || !cap_note || !status || !err_block) {
    free(cap);
    out->text = "out of memory";
    return -1;
  }
  const char *text = nullptr;
  // Tested on the raw bytes, before stripping or sanitizing can alter them. Binary output is
  // replaced by a preview, but the notes, stderr block and trailer still follow it.
  if (morvek_toolout_is_binary(cap, len)) {
    const char *preview = morvek_toolout_binary_preview(cap, len, arena);
    text = morvek_arena_printf(arena, "%s%s%s%s\n[exit code: %d%s]", preview ? preview : "", timeout_note, cap_note,
                               err_block, code, status);
  } else {
    if (s_strip_ansi < 0) {
      const char *v = getenv("MORVEK_BASH_STRIP_ANSI");
      // Only the first character counts: "1", "true" and "True" switch stripping on, anything else
      // leaves it off.
      s_strip_ansi = v && (v[0] == '1' || v[0] == 't' || v[0] == 'T') ? 1 : 0;
    }
    // Escape sequences go first, so they do not use up the 2000 bytes a line may have.
    if (s_strip_ansi) morvek_bash_strip_ansi(cap, &len);
    std::string body = cut_long_lines(cap, len);
    size_t bl = body.size();
    // Sanitizing updates bl but not the size of body, so the copy below must go by bl.
    morvek_toolout_sanitize(body.data(), &bl);
    std::string tail_text = std::string(timeout_note) + cap_note + err_block + "\n[exit code: " +
                            std::to_string(code) + status + "]";
    char *t = static_cast<char *>(morvek_arena_alloc(arena, bl + tail_text.size() + 1));
    if (t) {
      memcpy(t, body.data(), bl);
      memcpy(t + bl, tail_text.data(), tail_text.size());
      t[bl + tail_text.size()] = '\0';
    }
    text = t;
  }
  free(cap);
  if (!text) {
    out->text = "out of memory";
    return -1;
  }
  out->text = text;
  morvek_tools_request_redraw();
  return 0;
}

// Steps that leave nothing behind come first: arguments, paths and environment. Then a tracker
// slot, the log file and the optional pipe are taken in that order, and each later failure has to
// give back what was taken before it. Returns 0 as soon as the child is started, without waiting
// for it.
int run_background(const char *command, const char *workdir, const morvek_json_value_t *args,
                   morvek_arena_t *arena, morvek_harness_config_t *cfg, morvek_tool_output_t *out) {
  char *argv[MORVEK_BASH_ARGV_CAP];
  char wrap_buf[MORVEK_BASH_WRAP_BUF];
  char *pool = static_cast<char *>(morvek_arena_alloc(arena, MORVEK_BASH_POOL));
  if (!pool) {
    out->text = "out of memory";
    return -1;
  }
  const char *msg = nullptr;
  int prefix = morvek_bash_build_argv(command, workdir, cfg, argv, &msg, wrap_buf, pool);
  if (prefix < 0) {
    out->text = msg ? msg : "MORVEK_BASH_WRAP too long (exceeds buffer or token limit)";
    return -1;
  }
  bool keep_stdin = morvek_json_as_bool(morvek_json_object_get(args, "keep_stdin"), false);
  char scratch[4096];
  if (morvek_tools_scratch_dir(scratch, sizeof scratch) != 0) {
    out->text = "cannot resolve morvek scratch directory for background log";
    return -1;
  }
  char log[4096];
  int w = snprintf(log, sizeof log, "%s/morvek-bg-XXXXXX.log", scratch);
  if (w <= 0 || static_cast<size_t>(w) >= sizeof log) {
    out->text = "scratch dir too long for background log path";
    return -1;
  }
  char **env = morvek_bash_child_env(arena, morvek_json_object_get(args, "env"));
  if (!env) {
    out->text = "out of memory";
    return -1;
  }
  // Nothing starts unless the tracker can hold it: an untracked child could
  // never be listed, read or ended.
  if (morvek_bgproc_reserve() != 0) {
    out->text = morvek_arena_printf(arena,
                                    "bash: background process limit reached (%d live); end one with process_kill or "
                                    "wait with process_wait",
                                    MORVEK_BGPROC_MAX);
    if (!out->text) out->text = "out of memory";
    return -1;
  }
  // The 4 is the length of ".log", the part after the XXXXXX. The chosen name is written back into
  // log, which is used below for opening, unlinking and tracking. Failure comes back as a negative
  // errno value.
  int lfd = morvek_sys_mkstemps(log, 4);
  if (lfd < 0) {
    morvek_bgproc_release();
    fail(out, arena, "failed to create background log file: %s", strerror(-lfd));
    return -1;
  }
  // Only the file has to exist; the child opens it by name for itself.
  close(lfd);
  int pipefd[2] = {-1, -1};
  // Close-on-exec keeps the pipe's own descriptors out of the child. If it inherited the write
  // end, its stdin would not reach end-of-file after the parent closed its side.
  if (keep_stdin && pipe2(pipefd, O_CLOEXEC) != 0) {
    // Saved first, because unlink can overwrite errno.
    int e = errno;
    unlink(log);
    morvek_bgproc_release();
    fail(out, arena, "pipe() failed for keep_stdin: %s", strerror(e));
    return -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so the child starts with an empty mask and with
  // default handling of SIGPIPE and SIGINT, whatever this process has set.
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Without these flags the mask and default set above would be ignored. The new session makes the
  // child the leader of its own process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (keep_stdin)
    posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they are added. Stderr is duplicated from the log after stdout
  // has been opened on it, and the directory change comes last, so the log path is resolved from
  // the parent's directory.
  posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (workdir) posix_spawn_file_actions_addchdir_np(&fa, workdir);
  pid_t pid = -1;
  // The posix_spawnp form looks the wrapper up in PATH; the plain shell is started by its fixed
  // path. Both return the error number instead of setting errno, which is why rc is passed on
  // below.
  int rc = prefix > 0 ? posix_spawnp(&pid, argv[0], &fa, &attr, argv, env)
                      : posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The child has its own copy as stdin. With this one closed, writing after the child is gone
  // fails instead of filling the pipe.
  if (pipefd[0] >= 0) close(pipefd[0]);
  if (rc != 0) {
    unlink(log);
    if (pipefd[1] >= 0) close(pipefd[1]);
    morvek_bgproc_release();
    out->text = spawn_error(arena, rc, prefix, argv);
    return -1;
  }
  morvek_bgproc_add(pid, command, log, cfg);
  // On success the write end belongs to the tracker. If it is refused, closing it gives the child
  // end-of-file instead of an input that stays open.
  if (keep_stdin && morvek_bgproc_set_stdin(pid, pipefd[1]) != 0) close(pipefd[1]);
  out->text = morvek_arena_printf(arena, "[background started: PID=%d]", static_cast<int>(pid));
  // The child is already running and tracked, so a full arena must not turn this into a failure.
  if (!out->text) out->text = "[background started]";
  return 0;
}

}  // namespace

// Removes escape sequences in place; o does not run ahead of i, so no unread byte is overwritten.
// A coloured "red", written as ESC[31m, the word and ESC[0m, shrinks from 12 bytes to 3. A
// sequence that is unfinished at the end is dropped with all that follows its ESC.
void morvek_bash_strip_ansi(char *text, size_t *len) {
  size_t n = *len, o = 0, i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != 0x1B) {
      text[o++] = text[i++];
      continue;
    }
    if (i + 1 >= n) break;  // a lone final ESC goes
    char k = text[i + 1];
    if (k == '[') {
      // Control sequences end at the first byte from 0x40 to 0x7E. The search starts after the
      // "[", which is itself in that range and would end it at once.
      size_t j = i + 2;
      while (j < n && !(static_cast<unsigned char>(text[j]) >= 0x40 && static_cast<unsigned char>(text[j]) <= 0x7E))
        j++;
      if (j >= n) break;
      i = j + 1;
    } else if (k == ']' || k == 'P' || k == 'X' || k == '^' || k == '_') {
      // These sequences carry a string, such as a window title, and run until BEL or ESC followed
      // by a backslash. Letters inside do not end them.
      size_t j = i + 2;
      bool done = false;
      while (j < n) {
        if (text[j] == 0x07) {
          j++;
          done = true;
          break;
        }
        if (text[j] == 0x1B && j + 1 < n && text[j + 1] == '\\') {
          j += 2;
          done = true;
          break;
        }
        j++;
      }
      if (!done) break;
      i = j;
    } else {
      i += 2;
    }
  }
  *len = o;
  // The NUL is written only when the text got shorter, so a buffer without a spare byte is not
  // overrun.
  if (o < n) text[o] = '\0';
}

// Checks the arguments, then hands over to one of the two runners. Bad arguments give
// MORVEK_TOOLS_EINVAL before any process or file is created.
int morvek_bash_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                        morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *cv = morvek_json_object_get(args, "command");
  const char *workdir = morvek_json_as_string(morvek_json_object_get(args, "workdir"), nullptr);
  // An empty workdir counts as not given, so no directory change is requested.
  if (workdir && !*workdir) workdir = nullptr;
  bool background = morvek_json_as_bool(morvek_json_object_get(args, "run_in_background"), false);
  int deadline = default_deadline();
  const morvek_json_value_t *tv = morvek_json_object_get(args, "timeout_ms");
  if (tv) {
    // An explicit timeout replaces the one from the environment; a value that is not a number
    // keeps it. Fractions are cut off, zero or less means the maximum, and 900000 becomes 600000.
    // Background runs do not use the deadline.
    long long t = static_cast<long long>(morvek_json_as_number(tv, deadline));
    deadline = t <= 0 ? kDeadlineMax : (t > kDeadlineMax ? kDeadlineMax : static_cast<int>(t));
  }
  if (!cv || cv->type != MORVEK_JSON_STRING || cv->string.len == 0) {
    out->text = "missing 'command'";
    return MORVEK_TOOLS_EINVAL;
  }
  // The command is passed on as a C string, so anything after a NUL would be dropped without
  // notice.
  if (memchr(cv->string.str, '\0', cv->string.len)) {
    out->text = "'command' must not contain NUL bytes";
    return MORVEK_TOOLS_EINVAL;
  }
  if (cv->string.len > kCommandMax) {
    out->text = "'command' exceeds 65536 byte limit";
    return MORVEK_TOOLS_EINVAL;
  }
  if (background) return run_background(cv->string.str, workdir, args, arena, cfg, out);
  return run_foreground(cv->string.str, workdir, args, deadline, arena, cfg, out);
}

int morvek_bash_register(void) {
  // Built on the first call and static, so the pointer given to the registry stays valid for the
  // life of the process.
  static const morvek_tool_def_t def = [] {
    morvek_tool_def_t d{};
    d.name = "bash";
    d.description = kDescription;
    d.parameters = kParameters;
    d.handler = morvek_bash_handler;
    d.precheck = morvek_bash_classify;
    d.risk = 1;
    d.group = "bash";
    return d;
  }();
  int rc = morvek_tools_register(&def);
  // Success is reported as 1 whatever non-negative value the registry gave; negative codes pass
  // through.
  return rc < 0 ? rc : 1;
}
