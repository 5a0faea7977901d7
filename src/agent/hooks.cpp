// The hook runner and the session payloads (see hooks.h). The runner keeps
// no state between calls; it never leaves a hook's process group running
// past the deadline, and never writes past the caller's buffers.
#include "agent/hooks.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "tools/framework/dispatch.h"

// Appends a truncation marker to the stderr text, dropping the oldest text
// (up to a line end) when marker and text do not both fit.
static void add_marker(char *err, size_t cap, const char *marker) {
  size_t m = strlen(marker), n = strlen(err);
  if (n == 0) {
    if (m + 1 <= cap) memcpy(err, marker, m + 1);
    return;
  }
  if (cap < m + 2) return;
  if (n + 1 + m + 1 > cap) {
    size_t keep = cap - 1 - m - 1;  // room left for text before " marker"
    if (keep == 0) {
      memcpy(err, marker, m + 1);
      return;
    }
    const char *rest = err + (n - keep);
    if (const char *nl = static_cast<const char *>(memchr(rest, '\n', keep))) {
      size_t skip = static_cast<size_t>(nl - rest) + 1;
      rest += skip;
      keep -= skip;
    }
    if (keep == 0) {
      memcpy(err, marker, m + 1);
      return;
    }
    memmove(err, rest, keep);
    n = keep;
  }
  err[n] = ' ';
  memcpy(err + n + 1, marker, m + 1);
}

int morvek_hooks_run_ms(const char *command, const char *payload, char *out, size_t out_cap, char *err,
                        size_t err_cap, int *exit_status, const morvek_harness_config_t *notice, int timeout_ms) {
  if (out && out_cap) out[0] = 0;
  if (err && err_cap) err[0] = 0;
  if (!out) out_cap = 0;
  if (!err) err_cap = 0;
  if (exit_status) *exit_status = -1;
  if (!command) return -1;
  char sh[] = "/bin/sh", c[] = "-c";
  char *argv[] = {sh, c, const_cast<char *>(command), nullptr};
  morvek_proc_t *proc = nullptr;
  int in_fd = -1, out_fd = -1, err_fd = -1;
  pid_t pid = 0;
  if (morvek_sys_spawn3("/bin/sh", argv, false, nullptr, &proc, &in_fd, &out_fd, &err_fd, &pid) != 0) {
    int e = errno;
    morvek_tools_notice(notice, "[tools] hook spawn_bidi failed: rc=%d (%s)", -e, strerror(e));
    return -1;
  }
  // Capture buffers of at least one byte: output beyond the capacity must
  // still be seen as a cut, also when the caller keeps nothing.
  char none_out[1], none_err[1];
  morvek_collect3_opts_t o{};
  o.stdin_fd = in_fd;
  o.stdout_fd = out_fd;
  o.stderr_fd = err_fd;
  o.stdin_data = payload ? payload : "";
  o.stdin_len = payload ? strlen(payload) : 0;
  if (o.stdin_len == 0) o.stdin_data = "";
  o.stdout_capacity = out_cap ? out_cap : 1;
  o.stderr_capacity = err_cap ? err_cap : 1;
  o.timeout_ms = timeout_ms;
  o.poll_interrupt = true;
  morvek_collect3_result_t res{};
  int code = -1;
  int st = morvek_sys_proc_collect3(proc, &o, out_cap ? out : none_out, err_cap ? err : none_err, &res, &code);
  if (st == MORVEK_PROC_TIMEOUT) {
    if (err_cap) snprintf(err, err_cap, "hook timed out after %d ms", timeout_ms);
    return 0;
  }
  if (st != MORVEK_PROC_FINISHED) {
    if (err_cap && !err[0]) snprintf(err, err_cap, "hook capture failed");
    return 0;
  }
  if (exit_status) *exit_status = code;
  if (err_cap) {
    if (res.stdout_truncated) add_marker(err, err_cap, "[morvek-truncated: kind=hook-stdout]");
    if (res.stderr_truncated) add_marker(err, err_cap, "[morvek-truncated: kind=hook-stderr]");
  }
  // A reply cut at the buffer is no reply: it must never pass as one.
  if (res.stdout_truncated && exit_status) *exit_status = -1;
  return 0;
}

int morvek_hooks_run(const char *command, const char *payload, char *out, size_t out_cap, char *err,
                     size_t err_cap, int *exit_status, const morvek_harness_config_t *notice) {
  return morvek_hooks_run_ms(command, payload, out, out_cap, err, err_cap, exit_status, notice,
                             MORVEK_HOOKS_TIMEOUT_MS);
}

// ---- Payloads -----------------------------------------------------------------------

static morvek_json_writer_t *begin(morvek_arena_t *arena, const char *event) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "event");
  morvek_json_writer_string(w, event);
  return w;
}

static const char *end(morvek_json_writer_t *w) {
  if (!w) return nullptr;
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

static void member(morvek_json_writer_t *w, const char *key, const char *value) {
  morvek_json_writer_key(w, key);
  morvek_json_writer_string(w, value ? value : "");
}

const char *morvek_hooks_session_start_payload(morvek_arena_t *arena, const char *session_id, const char *model) {
  morvek_json_writer_t *w = begin(arena, "SessionStart");
  if (!w) return nullptr;
  member(w, "sessionId", session_id);
  member(w, "model", model);
  char cwd[4096];
  member(w, "cwd", getcwd(cwd, sizeof cwd) ? cwd : ".");
  return end(w);
}

const char *morvek_hooks_user_prompt_payload(morvek_arena_t *arena, const char *prompt) {
  morvek_json_writer_t *w = begin(arena, "UserPromptSubmit");
  if (!w) return nullptr;
  member(w, "prompt", prompt);
  return end(w);
}

const char *morvek_hooks_stop_payload(morvek_arena_t *arena, const char *session_id) {
  morvek_json_writer_t *w = begin(arena, "Stop");
  if (!w) return nullptr;
  member(w, "sessionId", session_id);
  return end(w);
}

const char *morvek_hooks_session_end_payload(morvek_arena_t *arena, const char *session_id, int64_t messages) {
  morvek_json_writer_t *w = begin(arena, "SessionEnd");
  if (!w) return nullptr;
  member(w, "sessionId", session_id);
  morvek_json_writer_key(w, "messages");
  morvek_json_writer_int(w, messages);
  return end(w);
}
