// What the git and svn tools share: starting the program without a shell
// under a deadline and an output cap (Ctrl-C is not polled: a run ends at
// its end or its deadline), and the small readers of tool arguments.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/proc/proc.h"
#include "tools/framework/toolout.h"
#include "tools/vcs/vcs.h"

// Runs a version-control program to its end and hands back its output as one arena string, with
// small readers beside it that turn JSON tool arguments into checked values and argv words. The
// spawn collects into a heap buffer of fixed size, copies the text into the arena and frees the
// buffer, so the caller has nothing to free. Its result is the program's exit code or -1, and
// *text is set on each path, failures included. The argument readers report absent or mistyped
// values as null, false or a default, which leaves the choice of error to the caller.
int morvek_vcs_spawn(const char *program, const char *const *argv, char **env, int timeout_ms, const char *cap_hint,
                     const char *timeout_hint, const char *start_failed, morvek_arena_t *arena, const char **text) {
  constexpr uint64_t kCap = 524288;
  char *buf = static_cast<char *>(malloc(kCap + 1));
  if (!buf) {
    *text = "out of memory";
    return -1;
  }
  morvek_spawn_opts_t so{};
  so.stderr_mode = MORVEK_STDERR_STDOUT;
  so.env = env;
  morvek_proc_t *proc = nullptr;
  if (morvek_sys_spawn(program, const_cast<char *const *>(argv), true, &so, &proc) != 0 || !proc) {
    free(buf);
    *text = start_failed;
    return -1;
  }
  morvek_collect_opts_t co{};
  co.capacity = kCap;
  co.timeout_ms = timeout_ms;
  co.poll_interrupt = false;
  uint64_t len = 0;
  int code = -1;
  int st = morvek_sys_proc_collect(proc, &co, buf, &len, &code);
  const char *t = nullptr;
  // A truncated run keeps the exit code that collect reported, while a timeout below is forced to
  // -1, because a stopped program has no result of its own.
  if (st == MORVEK_PROC_TRUNCATED) {
    const char *m = morvek_toolout_truncation_marker(arena, "output", len, 0, cap_hint);
    // The length is passed with the text because nothing here terminates buf.
    t = m ? morvek_arena_printf(arena, "%.*s\n%s", static_cast<int>(len), buf, m) : nullptr;
  } else if (st == MORVEK_PROC_TIMEOUT) {
    const char *m = morvek_toolout_truncation_marker(arena, "timeout", len, 0, timeout_hint);
    t = m ? morvek_arena_printf(arena, "%.*s\n%s [timeout=%dms]", static_cast<int>(len), buf, m, timeout_ms) : nullptr;
    code = -1;
  } else {
    // Any other failure to collect gives -1, yet the output gathered so far is still returned.
    if (st != MORVEK_PROC_FINISHED) code = -1;
    t = morvek_arena_printf(arena, "%.*s", static_cast<int>(len), buf);
  }
  free(buf);
  *text = t ? t : "out of memory";
  return t ? code : -1;
}

// Stops at MORVEK_VCS_ARGV_CAP - 1 words, so the last slot is never filled here; an argv needs a
// closing null.
void morvek_vcs_word(morvek_vcs_words_t *list, const char *word) {
  if (list->n < MORVEK_VCS_ARGV_CAP - 1) list->w[list->n++] = word;
}

bool morvek_vcs_bool(const morvek_json_value_t *args, const char *key) {
  return morvek_json_as_bool(morvek_json_object_get(args, key), false);
}

// Returns the switch as well as adding its word, so a caller can branch on it without reading the
// key again.
bool morvek_vcs_flag(morvek_vcs_words_t *list, const morvek_json_value_t *args, const char *key, const char *word) {
  bool on = morvek_vcs_bool(args, key);
  if (on) morvek_vcs_word(list, word);
  return on;
}

// Missing, not a string and empty all come back as null, so one null test covers the three.
const char *morvek_vcs_text(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_STRING && v->string.len > 0 ? v->string.str : nullptr;
}

// An absent or empty value is not bad, so a required value needs its own test. The limit counts
// bytes, and no_dash keeps a value from being read as an option by the program.
bool morvek_vcs_text_bad(const char *value, size_t limit, bool no_dash) {
  if (!value || !*value) return false;
  return strlen(value) > limit || strpbrk(value, "\r\n") || (no_dash && value[0] == '-');
}

// The message is cut to 511 bytes by the local buffer. The return value is the error code itself,
// so a tool can end with a return of this call.
int morvek_vcs_refuse(morvek_tool_output_t *out, morvek_arena_t *arena, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char *t = morvek_arena_strdup(arena, buf);
  out->text = t ? t : "invalid arguments";
  return MORVEK_TOOLS_EINVAL;
}

const char *morvek_vcs_op(const morvek_json_value_t *args, const char *def) {
  const char *op = morvek_json_as_string(morvek_json_object_get(args, "op"), nullptr);
  return op ? op : def;
}

// A number outside lo..hi gives def and is not pulled to the nearest bound: with 1..100 and def
// 20, 250 gives 20, while 7.9 is cut to 7.
int morvek_vcs_int(const morvek_json_value_t *args, const char *key, int lo, int hi, int def) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v || (v->type != MORVEK_JSON_INT && v->type != MORVEK_JSON_DOUBLE)) return def;
  double d = morvek_json_as_number(v, def);
  return d >= lo && d <= hi ? static_cast<int>(d) : def;
}

// Only tells whether something was given; the elements of an array are not looked at.
bool morvek_vcs_has_paths(const morvek_json_value_t *v) {
  if (!v) return false;
  if (v->type == MORVEK_JSON_STRING) return v->string.len > 0;
  return v->type == MORVEK_JSON_ARRAY && v->array.count > 0;
}
