// watch_files: subscribe the session's file watcher to paths and drain the
// changes since a cursor token. The subscriptions live in the session's
// watcher, not here; a path the watch policy refuses is never watched.
#include <string.h>

#include "runtime/json/json.h"
#include "runtime/platform/fswatch.h"
#include "tools/families.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"

// Handles one tool whose action argument picks between adding paths, reading events and removing
// paths. The registered definition points at the handler, which reads the JSON arguments, calls
// the watcher taken from the config and leaves a JSON reply in the output's text. Nothing is kept
// here between calls: the caller carries the token from one changes reply into the next. Replies
// and formatted errors are built in the call's arena, and an error text that comes back null from
// there is reported as out of memory.
static int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Matches the whole value, not single bits: 2 gives "modified", but a combined 3 (1 and 2) falls
// through to "unknown".
static const char *kind_name(int type) {
  switch (type) {
    case 1: return "created";
    case 2: return "modified";
    case 4: return "deleted";
    case 8: return "moved";
    case 16: return "overflow";
    default: return "unknown";
  }
}

// Any kind other than the two named constants is reported as polling.
static const char *backend_name(int kind) {
  return kind == MORVEK_FSWATCH_INOTIFY ? "inotify" : kind == MORVEK_FSWATCH_KQUEUE ? "kqueue" : "polling";
}

static int watch_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                         morvek_tool_output_t *out, void *) {
  if (!cfg || !cfg->fswatch)
    return fail(out, -1, "fs_watch: no watcher configured for this session (morvek_harness_config_t.fswatch is NULL)");
  morvek_fswatch_t *w = cfg->fswatch;
  const char *action = morvek_json_as_string(morvek_json_object_get(args, "action"), nullptr);
  if (!action) return fail(out, -1, "fs_watch: 'action' is required");
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  // Anything but an array counts as no paths, so the array member is not read from a value of
  // another type. The loops below then run zero times.
  if (paths && paths->type != MORVEK_JSON_ARRAY) paths = nullptr;
  size_t npaths = paths ? paths->array.count : 0;

  if (strcmp(action, "subscribe") == 0) {
    bool recursive = morvek_json_as_bool(morvek_json_object_get(args, "recursive"), true);
    // The writer collects failures only. If it can't be created, paths are still added and
    // counted, and the reply carries an empty failures list.
    morvek_json_writer_t *fw = morvek_json_writer_new(arena);
    if (fw) morvek_json_writer_begin_array(fw);
    size_t added = 0, failed = 0;
    for (size_t i = 0; i < npaths; i++) {
      const char *p = morvek_json_as_string(&paths->array.items[i], nullptr);
      // Items that are blank or not strings are skipped and count neither as added nor as failed.
      if (!p || !p[0]) continue;
      const char *reason = nullptr;
      int rc = 0;
      // The policy must be asked before the watcher is touched; a denied path skips the add, and
      // rc stays 0 for it.
      bool denied = morvek_policy_check_watch_path(p, &reason) != 0;
      if (!denied) rc = morvek_fswatch_add(w, p, recursive ? MORVEK_FSWATCH_RECURSIVE : 0);
      if (!denied && rc == 0) {
        added++;
        continue;
      }
      failed++;
      if (!fw) continue;
      morvek_json_writer_begin_object(fw);
      morvek_json_writer_key(fw, "path");
      morvek_json_writer_string(fw, p);
      morvek_json_writer_key(fw, "rc");
      // A denial is written as -1, a watcher failure with its own code. Only a denial has a reason
      // key, which tells the two apart if the watcher also returns -1.
      morvek_json_writer_int(fw, denied ? -1 : rc);
      if (denied) {
        morvek_json_writer_key(fw, "reason");
        morvek_json_writer_string(fw, reason ? reason : "denied by path policy");
      }
      morvek_json_writer_end_object(fw);
    }
    const char *failures = nullptr;
    if (fw) {
      morvek_json_writer_end_array(fw);
      failures = morvek_json_writer_finish(fw);
    }
    // The failures text goes in without quotes because it is already a JSON array.
    const char *t = morvek_arena_printf(
        arena, "{\"action\":\"subscribe\",\"added\":%zu,\"failed\":%zu,\"backend\":\"%s\",\"failures\":%s}", added,
        failed, backend_name(morvek_fswatch_backend(w)), failures ? failures : "[]");
    if (!t) return fail(out, -1, "out of memory");
    out->text = t;
    // The call fails only when something failed and nothing was added. One path added and two
    // refused gives 0; two refused alone gives -1; an empty list gives 0.
    return failed > 0 && added == 0 ? -1 : 0;
  }

  if (strcmp(action, "changes") == 0) {
    const morvek_json_value_t *tok = morvek_json_object_get(args, "token");
    int64_t token = morvek_json_as_int(tok, 0);
    // Must come before the cast below: -1 as an unsigned 64-bit value would become
    // 18446744073709551615, a huge cursor.
    if (token < 0)
      return fail(out, -1, morvek_arena_printf(arena, "fs_watch: 'token' must be >= 0 (got %ld)", static_cast<long>(token)));
    morvek_fswatch_event_t *events = nullptr;
    uint64_t count = 0, next = 0;
    int rc = morvek_fswatch_poll(w, arena, static_cast<uint64_t>(token), &events, &count, &next);
    if (rc != 0) return fail(out, -1, morvek_arena_printf(arena, "fs_watch: changes_since failed: rc=%d", rc));
    morvek_json_writer_t *jw = morvek_json_writer_new(arena);
    if (!jw) return fail(out, -1, "");
    morvek_json_writer_begin_object(jw);
    morvek_json_writer_key(jw, "action");
    morvek_json_writer_string(jw, "changes");
    morvek_json_writer_key(jw, "token");
    // The cursor for the caller's next changes call, not the one it passed in.
    morvek_json_writer_int(jw, static_cast<int64_t>(next));
    morvek_json_writer_key(jw, "event_count");
    morvek_json_writer_int(jw, static_cast<int64_t>(count));
    morvek_json_writer_key(jw, "events");
    morvek_json_writer_begin_array(jw);
    for (uint64_t i = 0; i < count; i++) {
      morvek_json_writer_begin_object(jw);
      morvek_json_writer_key(jw, "path");
      morvek_json_writer_string(jw, events[i].path ? events[i].path : "");
      morvek_json_writer_key(jw, "kind");
      morvek_json_writer_string(jw, kind_name(events[i].type));
      morvek_json_writer_key(jw, "is_dir");
      morvek_json_writer_bool(jw, events[i].is_dir != 0);
      morvek_json_writer_end_object(jw);
    }
    morvek_json_writer_end_array(jw);
    morvek_json_writer_end_object(jw);
    const char *t = morvek_json_writer_finish(jw);
    if (!t) return fail(out, -1, "");
    out->text = t;
    return 0;
  }

  if (strcmp(action, "unsubscribe") == 0) {
    size_t removed = 0;
    for (size_t i = 0; i < npaths; i++) {
      const char *p = morvek_json_as_string(&paths->array.items[i], nullptr);
      // Counts only removals that return 0. Other paths are not listed, and the call succeeds even
      // when the count is 0.
      if (p && p[0] && morvek_fswatch_remove(w, p) == 0) removed++;
    }
    const char *t = morvek_arena_printf(arena, "{\"action\":\"unsubscribe\",\"removed\":%zu}", removed);
    // The comma expression stores the text, then yields 0 as the return code.
    return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
  }

  return fail(out, -1,
              morvek_arena_printf(arena, "fs_watch: unknown action '%s' (expected subscribe|changes|unsubscribe)",
                                  action));
}

// The action names here must match the strings the handler compares. No minimum is set for token,
// so the handler checks for negatives itself.
static const char s_watch_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["action"],"properties":{)"
    R"("action":{"type":"string","enum":["subscribe","changes","unsubscribe"],"description":"subscribe adds paths, changes drains events since 'token', unsubscribe removes paths."},)"
    R"("paths":{"type":"array","items":{"type":"string"},"description":"Paths to add or remove; ignored by changes."},)"
    R"("recursive":{"type":"boolean","default":true,"description":"For subscribe: watch directories recursively."},)"
    R"("token":{"type":"integer","default":0,"description":"For changes: the token the previous call returned; 0 asks for a baseline."}}})";

static const morvek_tool_def_t s_watch_tool = {
    "watch_files",
    "Watch files or directories for changes between calls. Use 'subscribe' (additive) with paths[] to start "
    "watching, then 'changes' with the previous token to drain CREATED / MODIFIED / DELETED / MOVED events.  Returns "
    "a new token each call \xE2\x80\x94 pass 0 the first time for a baseline.  Backends: inotify (Linux), kqueue "
    "(BSD/macOS), or stat-polling fallback.",
    s_watch_schema, watch_handler, 0, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Success is returned as 1, not 0; any other code from the registry is passed on unchanged.
int morvek_tool_watch_register(void) {
  int rc = morvek_tools_register(&s_watch_tool);
  return rc == 0 ? 1 : rc;
}
