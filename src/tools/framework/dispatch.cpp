// The tool dispatcher (see dispatch.h). It owns the order of the checks and
// the hook protocol; it never runs a handler whose call failed a check, and
// every string it leaves in the result lives in the caller's arena.
#include "tools/framework/dispatch.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/hooks.h"
#include "runtime/json/json.h"
#include "runtime/text/utf8.h"
#include "tools/framework/policy.h"
#include "tools/framework/schema.h"
#include "tools/framework/spill.h"
#include "tools/framework/toolout.h"

// ---- Error records ------------------------------------------------------------------

const char *morvek_tools_escape_cut(morvek_arena_t *arena, const char *text, size_t limit, size_t *consumed) {
  // Set before the null check so that a caller's counter is defined on the early return too.
  if (consumed) *consumed = 0;
  if (!text) return "";
  std::string out;
  size_t i = 0, n = strlen(text);
  char esc[8];
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t take = 1;
    const char *piece = esc;
    size_t plen;
    if (c == '"' || c == '\\') {
      esc[0] = '\\';
      esc[1] = static_cast<char>(c);
      plen = 2;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      esc[0] = '\\';
      esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      plen = 2;
    } else if (c < 0x20 || c == 0x7f) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      plen = 6;
    } else if (c >= 0x80) {
      // A multi-byte character is taken as one piece, so the limit check below keeps or drops it
      // whole. When decoding reports no length, one byte is taken, so the loop still moves
      // forward.
      uint32_t cp = 0;
      int k = morvek_utf8_decode(text + i, n - i, &cp);
      take = k > 0 ? static_cast<size_t>(k) : 1;
      piece = text + i;
      plen = take;
    } else {
      piece = text + i;
      plen = 1;
    }
    // The limit counts escaped bytes without the terminator, and a piece goes in whole or not at
    // all. With limit 63 and 62 bytes written, a quote needs two more, 64 in all, so the loop
    // stops before it and no half escape is left at the end.
    if (out.size() + plen > limit) break;
    out.append(piece, plen);
    i += take;
  }
  // Counts source bytes, not escaped ones: the text a"b becomes four bytes of output but reports
  // 3. error_detail compares this with the text length to learn whether anything was cut, and
  // reuses it as the place to cut the raw text.
  if (consumed) *consumed = i;
  const char *r = morvek_arena_strdup(arena, out.c_str());
  return r ? r : "";
}

// The three strings are escaped and capped separately, at 63, 255 and 8191 escaped bytes, so
// callers pass raw text. Text that is already escaped would be escaped twice. The suggested tool
// is fixed to the same name that morvek_tools_set_error stores in the result.
const char *morvek_tools_error_json(morvek_arena_t *arena, const char *code, const char *hint, const char *detail) {
  return morvek_arena_printf(arena,
                             "{\"error_code\":\"%s\",\"hint\":\"%s\",\"detail\":\"%s\",\"suggested_next_tool\":"
                             "\"ask_user_question\"}",
                             morvek_tools_escape_cut(arena, code ? code : "", 63, nullptr),
                             morvek_tools_escape_cut(arena, hint ? hint : "", 255, nullptr),
                             morvek_tools_escape_cut(arena, detail ? detail : "", 8191, nullptr));
}

// The code and hint pointers are stored as they are, not copied, so they must live as long as the
// result. The callers in this file pass literals or entries of the static hint tables. The detail
// is normally copied into the JSON.
void morvek_tools_set_error(morvek_tool_result_t *r, morvek_arena_t *arena, const char *code, const char *hint,
                            const char *detail) {
  if (!r) return;
  r->error_code = code;
  r->hint = hint;
  r->suggested_next_tool = "ask_user_question";
  r->is_error = 1;
  const char *json = morvek_tools_error_json(arena, code, hint, detail);
  // If the JSON could not be built, the raw detail becomes the output, so output is never null. In
  // that case the detail pointer itself is kept and must outlive the result.
  r->output = json ? json : (detail ? detail : "");
}

// Formats into a fixed buffer and hands the text to the UI callback. Without a config, a UI or a
// callback the notice is dropped, so callers need no check of their own.
void morvek_tools_notice(const morvek_harness_config_t *cfg, const char *fmt, ...) {
  if (!cfg || !cfg->ui || !cfg->ui->tool_output || !fmt) return;
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, not what was stored. A 600-byte
  // message leaves 511 bytes in the buffer, and passing 600 on would make the callback read past
  // its end.
  size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  cfg->ui->tool_output(buf, len, 0, cfg->ui->self);
}

// ---- Truncation and exit codes ----------------------------------------------------------

static const char *const s_kinds[] = {"hook-stdout", "hook-stderr", "output", "results", "matches", "timeout", "line"};

// Maps a kind to the equal string in s_kinds, so the pointer returned is static and stays valid
// whatever happens to the caller's buffer. Returns null for a kind that is not in the table; the
// callers here then fall back to "output".
const char *morvek_tools_canonical_kind(const char *kind) {
  if (!kind) return nullptr;
  for (const char *k : s_kinds)
    if (strcmp(k, kind) == 0) return k;
  return nullptr;
}

// Handlers report a cut through this, and it writes into the slot that morvek_tools_dispatch puts
// in the config copy for the length of one call. Without a slot it does nothing. A second report
// in the same call overwrites the first.
void morvek_tools_report_truncation(morvek_harness_config_t *cfg, const char *kind, size_t captured, size_t total,
                                    int total_known, const char *hint) {
  if (!cfg || !cfg->truncation_slot) return;
  morvek_tool_trunc_t *t = cfg->truncation_slot;
  const char *k = morvek_tools_canonical_kind(kind);
  t->truncated = 1;
  t->kind = k ? k : "output";
  t->captured = captured;
  t->total = total;
  t->total_known = total_known ? 1 : 0;
  // Only the pointer is kept, and the dispatcher passes it on into the result, so the hint must
  // outlive the handler.
  t->hint = hint;
}

// Returns the kind of the last recognised marker in the text, as a static string, because each
// match overwrites the one before. Null means no marker with a known kind was found.
const char *morvek_tools_find_truncation_kind(const char *text) {
  if (!text || !text[0]) return nullptr;
  static const char tag[] = "[morvek-truncated: ";
  const char *found = nullptr;
  for (const char *p = text; (p = strstr(p, tag)) != nullptr; p++) {
    // A marker counts only at the start of the text or of a line, so output that quotes the tag in
    // mid-line is not taken for a cut.
    if (p != text && p[-1] != '\n') continue;
    const char *k = strstr(p, "kind=");
    if (!k) break;
    k += 5;
    for (const char *c : s_kinds) {
      size_t n = strlen(c);
      // The character after the kind must end the word; a prefix match alone would read kind=lines
      // as "line".
      if (strncmp(k, c, n) == 0 && (k[n] == ' ' || k[n] == ']' || k[n] == '\n')) {
        found = c;
        break;
      }
    }
  }
  return found;
}

// Reads the code from the last line that is not blank, which must begin with "[exit code: "
// followed by a number and then a bracket or a space. For "ok\n[exit code: 2]\n" the result is 2.
// The value -1 means no such line, but a line that holds -1 gives the same result.
int morvek_tools_parse_exit_code(const char *text) {
  if (!text) return -1;
  size_t end = strlen(text);
  while (end > 0 && text[end - 1] == '\n') end--;
  size_t start = end;
  while (start > 0 && text[start - 1] != '\n') start--;
  const char *line = text + start;
  size_t len = end - start;
  static const char tag[] = "[exit code: ";
  // The tag has 12 characters, so 13 is the least length that leaves room for one after it.
  if (len < 13 || strncmp(line, tag, sizeof tag - 1) != 0) return -1;
  const char *p = line + sizeof tag - 1, *stop = line + len;
  bool neg = false;
  if (p < stop && *p == '-') {
    neg = true;
    p++;
  }
  if (p >= stop || *p < '0' || *p > '9') return -1;
  long long v = 0;
  for (; p < stop && *p >= '0' && *p <= '9'; p++) {
    // Tested before the multiplication, so v stays below 2147483650 and cannot overflow.
    if (v > 214748364) return -1;  // longer than any exit code: ignored
    v = v * 10 + (*p - '0');
  }
  if (p >= stop || (*p != ']' && *p != ' ')) return -1;
  // A ten-digit value just over the int range gets past the check in the loop and is clamped here:
  // 2147483648 becomes 2147483647.
  if (v > 2147483647) v = 2147483647;
  return static_cast<int>(neg ? -v : v);
}

// Counts the insertions, deletions and substitutions that turn one name into the other, with one
// table row instead of a full matrix. Swapped letters cost two: "bahs" is 2 away from "bash". Null
// counts as an empty string.
int morvek_tools_edit_distance(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  size_t la = strlen(a), lb = strlen(b);
  // The row below has room for 32 characters plus the empty prefix. Longer names get the length
  // difference, which is a lower bound of the real distance.
  if (la > 32 || lb > 32) return static_cast<int>(la > lb ? la - lb : lb - la);
  int row[33];
  for (size_t j = 0; j <= lb; j++) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= la; i++) {
    // Holds the cell up and to the left, which row[j - 1] no longer has once it is overwritten. It
    // is refreshed from the saved "up" value at the end of each step.
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= lb; j++) {
      int up = row[j];
      int best = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
      if (up + 1 < best) best = up + 1;
      if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
      row[j] = best;
      diag = up;
    }
  }
  return row[lb];
}

// ---- Steps ---------------------------------------------------------------------------

namespace {
// State shared by the two passes of suggestion(). The lambdas capture nothing, so they can serve
// as plain callbacks, and they reach this through the void pointer.
struct suggest_ctx {
  const char *name;
  int best;
  std::string *hint;
  int listed;
  morvek_arena_t *arena;
};
}  // namespace

// Builds the hint for an unknown tool name in two passes over the registry: the first finds the
// smallest distance, the second lists up to three tools at exactly that distance. The names are
// escaped here because the dispatcher puts the hint into its JSON as it stands.
static const char *suggestion(const char *name, morvek_arena_t *arena) {
  static const char none[] = "Call list_tools to discover available tools.";
  if (!name || !name[0]) return none;
  // The tolerance grows with the name, one edit for every three characters but at least two: a
  // 5-character name allows 2, a 12-character name allows 4.
  int bound = static_cast<int>(strlen(name) / 3);
  if (bound < 2) bound = 2;
  suggest_ctx c{name, 1 << 30, nullptr, 0, arena};
  morvek_tools_foreach(
      [](const morvek_tool_def_t *t, void *p) {
        auto *s = static_cast<suggest_ctx *>(p);
        int d = morvek_tools_edit_distance(s->name, t->name);
        if (d < s->best) s->best = d;
      },
      &c);
  // Also taken when the registry is empty, since best then keeps its huge starting value.
  if (c.best > bound) return none;
  std::string hint;
  c.hint = &hint;
  morvek_tools_foreach(
      [](const morvek_tool_def_t *t, void *p) {
        auto *s = static_cast<suggest_ctx *>(p);
        if (s->listed >= 3 || morvek_tools_edit_distance(s->name, t->name) != s->best) return;
        std::string piece = (s->listed ? ", " : "did you mean: ") +
                            std::string(morvek_tools_escape_cut(s->arena, t->name, 127, nullptr));
        if (s->hint->size() + piece.size() > 255) {
          // Marks the list as full, so a shorter name later in the registry is not added after one
          // that was left out. The cap of 255 keeps the joined hint bounded.
          s->listed = 3;
          return;
        }
        *s->hint += piece;
        s->listed++;
      },
      &c);
  const char *r = morvek_arena_strdup(arena, hint.c_str());
  return r ? r : none;
}

// The refusal hints of a permission group. There is no slash command that
// adds rules: they point at the configuration file, where rules live. Texts
// are inline so the table stays in plain read-only data (no relocation at start-up).
struct group_hints {
  char group[8], ask[192], deny[192];
};
static const group_hints s_hints[] = {
    {"bash",
     "Bash approval required.  Re-run with an interactive TTY or have the user add permission.bash.<glob> = allow "
     "to ~/.config/morvek/config.",
     "Bash blocked by policy.  Try a structured tool (search_files / read_file / git_*) instead, or have the user add "
     "permission.bash.<glob> = allow to ~/.config/morvek/config."},
    {"edit",
     "Edit approval required.  Pre-approve with permission.edit.<path-glob> = allow in ~/.config/morvek/config or "
     "use dry_run=true to preview.",
     "Edit blocked.  Use dry_run=true to preview first, pick a read tool to verify the target, or ask the user to add "
     "permission.edit.<path-glob> = allow to ~/.config/morvek/config."},
    {"web",
     "Network call requires approval.  Pre-approve the host with permission.web_fetch.web:<host> = allow in "
     "~/.config/morvek/config.",
     "Network access blocked.  Check --no-network and MORVEK_WEB_ALLOWED_HOSTS, then retry."},
    {"git", "VCS write requires approval \xE2\x80\x94 preview via the matching read variant first.",
     "VCS write blocked.  Use the matching read variant (git_status / git_diff / git_log) to inspect first."},
    {"svn", "VCS write requires approval \xE2\x80\x94 preview via the matching read variant first.",
     "VCS write blocked.  Use the matching read variant (git_status / git_diff / git_log) to inspect first."},
};
static const group_hints s_other_hints = {
    "",
    "Approval required in this mode.  Re-run with an interactive TTY, or have the user change permission_mode "
    "(/config set permission_mode) or add a permission rule to ~/.config/morvek/config.",
    "Tool blocked by policy.  Use ask_user_question to request approval, or pick a read-only alternative."};

// A tool without a group, or with one that is not in the table, gets the general hints, so the
// caller always has a valid reference.
static const group_hints &hints_of(const morvek_tool_def_t *tool) {
  if (tool && tool->group)
    for (const group_hints &h : s_hints)
      if (strcmp(h.group, tool->group) == 0) return h;
  return s_other_hints;
}

// Unset, empty and values that begin with '0' count as off, so "1" and "yes" switch it on while
// "0" does not. When it is on, the dispatcher skips its terminal check before it calls the
// approval prompt.
static bool picker_forced_off(void) {
  const char *v = getenv("MORVEK_NO_PICKER");
  return v && v[0] && v[0] != '0';
}

// A copy of an object with one more member appended.
static const morvek_json_value_t *append_member(morvek_arena_t *arena, const morvek_json_value_t *obj,
                                                const char *key, const morvek_json_value_t &value) {
  // The arrays are new but the members are copied shallowly, so nested values are shared with the
  // original object. The original keeps its own arrays and count and is not changed.
  size_t n = obj->object.count;
  auto *keys = static_cast<const char **>(morvek_arena_alloc(arena, (n + 1) * sizeof(char *)));
  auto *vals = static_cast<morvek_json_value_t *>(morvek_arena_alloc(arena, (n + 1) * sizeof(morvek_json_value_t)));
  auto *copy = static_cast<morvek_json_value_t *>(morvek_arena_alloc(arena, sizeof(morvek_json_value_t)));
  if (!keys || !vals || !copy) return obj;
  for (size_t i = 0; i < n; i++) {
    keys[i] = obj->object.keys[i];
    vals[i] = obj->object.values[i];
  }
  keys[n] = key;
  vals[n] = value;
  *copy = *obj;
  copy->object.keys = keys;
  copy->object.values = vals;
  copy->object.count = n + 1;
  return copy;
}

// Only the key array is duplicated; the copy shares the value array with the original. The index
// must be below the member count, which the caller ensures by finding it in a loop over the same
// object.
static const morvek_json_value_t *rename_member(morvek_arena_t *arena, const morvek_json_value_t *obj, size_t index,
                                                const char *key) {
  size_t n = obj->object.count;
  auto *keys = static_cast<const char **>(morvek_arena_alloc(arena, n * sizeof(char *)));
  auto *copy = static_cast<morvek_json_value_t *>(morvek_arena_alloc(arena, sizeof(morvek_json_value_t)));
  if (!keys || !copy) return obj;
  for (size_t i = 0; i < n; i++) keys[i] = obj->object.keys[i];
  keys[index] = key;
  *copy = *obj;
  copy->object.keys = keys;
  return copy;
}

static const char *serialise(morvek_arena_t *arena, const morvek_json_value_t *v) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_value(w, v);
  return morvek_json_writer_finish(w);
}

// Serves both hooks: the pre hook passes -1, which leaves is_error out because there is no outcome
// yet, and the post hook passes 0 or 1. The tool name is the one in the call, so a hook sees an
// alias as the model wrote it. Returns null when the writer cannot be created.
static const char *hook_payload(morvek_arena_t *arena, const char *name, const morvek_json_value_t *args,
                                int is_error) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "tool");
  morvek_json_writer_string(w, name ? name : "");
  morvek_json_writer_key(w, "args");
  morvek_json_writer_value(w, args);
  if (is_error >= 0) {
    morvek_json_writer_key(w, "is_error");
    morvek_json_writer_bool(w, is_error != 0);
  }
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

// PreToolUse: 0 to go on (args may be replaced), else the result is set and
// the code returned.
static int run_pre_hook(const morvek_api_tool_call_t *call, const morvek_tool_def_t *tool,
                        const morvek_json_value_t **args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                        morvek_tool_result_t *r) {
  const char *payload = hook_payload(arena, call->name, *args, -1);
  if (!payload) {
    morvek_tools_set_error(r, arena, "OOM", "Retry with a smaller argument payload.", "hook_pre payload allocation failed");
    return -12;
  }
  char out[4096], err[4096];
  // Starts negative, and a negative status counts as a denial below, so a hook that ran without
  // delivering an exit status blocks the call.
  int exit_status = -1;
  if (morvek_hooks_run(cfg->hook_pre, payload, out, sizeof out, err, sizeof err, &exit_status, cfg) != 0) {
    morvek_tools_notice(cfg, "morvek: hook_pre spawn failed \xE2\x80\x94 skipping.");
    return 0;
  }
  const morvek_json_value_t *reply = nullptr;
  bool is_object = out[0] && morvek_json_parse(out, 0, arena, &reply) == MORVEK_JSON_OK && reply &&
                   reply->type == MORVEK_JSON_OBJECT;
  // The JSON reply is optional: when stdout is empty or is not an object, decision stays null and
  // the exit status alone decides.
  const char *decision = is_object ? morvek_json_as_string(morvek_json_object_get(reply, "decision"), nullptr) : nullptr;
  // Denial is tested first and wins over everything else. Status 1 denies even if the reply says
  // something different, and a "deny" decision blocks the call even with status 0.
  bool deny = exit_status == 1 || exit_status < 0 || (decision && strcmp(decision, "deny") == 0);
  if (deny) {
    const char *reason = is_object ? morvek_json_as_string(morvek_json_object_get(reply, "reason"), nullptr) : nullptr;
    if (!reason || !reason[0]) reason = err[0] ? err : "hook timed out or was killed";
    // The reason may point into the stack buffer err, so it is copied into the arena here, limited
    // to 992 bytes.
    const char *detail = morvek_arena_printf(arena, "hook_pre denied: %.*s", 992, reason);
    morvek_tools_set_error(r, arena, "HOOK_DENIED",
                           "Operator-configured PreToolUse hook blocked this call.  Try a different tool or argument shape.",
                           detail ? detail : "hook_pre denied");
    return MORVEK_TOOLS_DENY;
  }
  if (decision && strcmp(decision, "ask") == 0) {
    morvek_tools_set_error(r, arena, "PERMISSION_ASK", "PreToolUse hook requested confirmation.",
                           "hook_pre requested ASK \xE2\x80\x94 awaiting user approval");
    return MORVEK_TOOLS_ASK;
  }
  // Only status 2 asks for new arguments. Other statuses that get this far let the call go on with
  // its arguments unchanged.
  if (exit_status != 2) return 0;
  if (!is_object) {
    morvek_tools_set_error(r, arena, "ARGS_INVALID", "hook_pre stdout JSON must be an object when exit code is 2.",
                           "hook_pre replacement args are invalid JSON");
    return MORVEK_TOOLS_EINVAL;
  }
  const morvek_json_value_t *repl = morvek_json_object_get(reply, "args");
  if (!repl || repl->type != MORVEK_JSON_OBJECT) {
    // The hook may send new arguments under "args" or as the whole reply. A reply of {"path":"a"}
    // is itself the argument object, while {"decision":"allow"} is a protocol message, so with
    // status 2 and no "args" object it is an error rather than a set of arguments.
    if (morvek_json_object_get(reply, "decision")) {
      morvek_tools_set_error(r, arena, "ARGS_INVALID",
                             "Include an 'args' object in hook_pre stdout JSON to replace tool arguments.",
                             "hook_pre replacement args are missing");
      return MORVEK_TOOLS_EINVAL;
    }
    repl = reply;
  }
  const char *msg = nullptr;
  // The schema and policy checks in the dispatcher saw the old arguments, so the replacement has
  // to pass both again. The caller's pointer is changed only after that.
  int rc = morvek_tools_validate_args(tool, repl, arena, &msg);
  if (rc) {
    morvek_tools_set_error(r, arena, "ARGS_INVALID", "hook_pre replacement args failed schema validation.",
                           msg ? msg : "invalid tool arguments");
    return rc;
  }
  int d = morvek_policy_decide(tool, repl, cfg);
  if (d == MORVEK_TOOLS_DENY) {
    morvek_tools_set_error(r, arena, "PERMISSION_DENIED", "hook_pre replacement args still blocked by policy.",
                           "hook_pre replacement args denied permission");
    return MORVEK_TOOLS_DENY;
  }
  // No prompt is opened at this point: a replacement that needs approval ends the call, and the
  // policy's own code is returned.
  if (d != 0) {
    morvek_tools_set_error(r, arena, "PERMISSION_ASK", "hook_pre replacement args require approval.",
                           "hook_pre replacement args require user approval");
    return d;
  }
  *args = repl;
  return 0;
}

// Purely a notification: the handler has already run, and the hook's output and exit status are
// not read, so it cannot change the result. The small buffers are there only because
// morvek_hooks_run takes them.
static void run_post_hook(const morvek_api_tool_call_t *call, const morvek_json_value_t *args, morvek_arena_t *arena,
                          morvek_harness_config_t *cfg, int is_error) {
  const char *payload = hook_payload(arena, call->name, args, is_error);
  if (!payload) {
    morvek_tools_notice(cfg, "morvek: hook_post payload allocation failed \xE2\x80\x94 skipping.");
    return;
  }
  char out[256], err[256];
  int exit_status = -1;
  if (morvek_hooks_run(cfg->hook_post, payload, out, sizeof out, err, sizeof err, &exit_status, cfg) != 0)
    morvek_tools_notice(cfg, "morvek: hook_post spawn failed \xE2\x80\x94 skipping.");
}

// A failed handler's text becomes the error's detail; a text longer than the
// detail allows is cut on a whole character and escape, marked, and kept in
// full in a spill file the model can read.
static const char *error_detail(morvek_arena_t *arena, const char *text) {
  // A trial run with the same limit that morvek_tools_error_json uses. If the whole text was
  // consumed it fits once escaped, and is returned unmarked.
  size_t consumed = 0;
  morvek_tools_escape_cut(arena, text, 8191, &consumed);
  size_t n = strlen(text);
  if (consumed >= n) return text;
  uint64_t id = 0;
  // Stays empty if the spill fails, so the marker then names no id that could not be read back.
  char hint[96] = "";
  if (morvek_tools_spill_text(text, n, &id) == 0)
    snprintf(hint, sizeof hint, "full text: read_tool_result id=%016llx", static_cast<unsigned long long>(id));
  // Room for the marker's escaped form (its count at most as long as n) and
  // the escaped line break.
  const char *widest = morvek_toolout_truncation_marker(arena, "output", n, n, hint);
  if (!widest) return text;
  // The two extra bytes are the escaped form of the line break put before the marker. If the
  // marker escapes to 100 bytes, 102 are reserved and the text gets 8089, so the later cut at 8191
  // does not remove the marker.
  size_t mark_len = strlen(morvek_tools_escape_cut(arena, widest, 8191, nullptr)) + 2;
  morvek_tools_escape_cut(arena, text, 8191 - mark_len, &consumed);
  const char *marker = morvek_toolout_truncation_marker(arena, "output", consumed, n, hint);
  if (!marker) return text;
  // The raw text is joined here, cut at the byte count found by the escaped trial. Escaping
  // happens once, later, in morvek_tools_error_json.
  const char *r = morvek_arena_printf(arena, "%.*s\n%s", static_cast<int>(consumed), text, marker);
  return r ? r : text;
}

// Runs one call through lookup, whitelist, argument parsing, argument rewriting, schema, policy,
// pre hook, handler, then result marking, post hook and spilling. The first check that fails fills
// the result and returns its code, so neither the handler nor the post hook runs. Otherwise the
// handler's own value is returned, with zero as success. Without a config the whitelist, prompt
// and hooks are skipped, but schema and policy still apply.
int morvek_tools_dispatch(const morvek_api_tool_call_t *call, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                          morvek_tool_result_t *r) {
  if (!r) return MORVEK_TOOLS_EINVAL;
  memset(r, 0, sizeof *r);
  r->output = "";
  // Zero would read as a successful exit, so -1 stands for no exit code until one is found in the
  // output.
  r->exit_code = -1;
  if (!call) return MORVEK_TOOLS_EINVAL;
  r->call_id = call->id;
  const char *name = call->name;
  const char *target = morvek_tools_alias_target(name);
  const char *canonical = target ? target : name;

  const morvek_tool_def_t *tool = morvek_tools_find(name);
  if (!tool) {
    const char *hint = suggestion(name, arena);
    const char *out = morvek_arena_printf(
        arena,
        "{\"error\":\"tool_not_found\",\"error_code\":\"TOOL_NOT_FOUND\",\"tool\":\"%s\",\"hint\":\"%s\","
        "\"suggested_next_tool\":\"list_tools\"}",
        morvek_tools_escape_cut(arena, name ? name : "", 127, nullptr), hint);
    r->output = out ? out : hint;
    r->is_error = 1;
    r->error_code = "TOOL_NOT_FOUND";
    r->hint = hint;
    r->suggested_next_tool = "list_tools";
    return MORVEK_TOOLS_ENOTFOUND;
  }

  // The list is matched against the canonical name, so an alias passes when its target is listed.
  // An absent or empty list restricts nothing, and null entries are skipped.
  if (cfg && cfg->whitelist && cfg->whitelist_count > 0) {
    bool listed = false;
    for (int i = 0; i < cfg->whitelist_count && !listed; i++)
      listed = cfg->whitelist[i] && canonical && strcmp(cfg->whitelist[i], canonical) == 0;
    if (!listed) {
      const char *out = morvek_arena_printf(
          arena,
          "{\"error\":\"tool_not_in_whitelist\",\"error_code\":\"TOOL_WHITELIST_DENY\",\"tool\":\"%s\",\"hint\":"
          "\"This tool is not in the allowed whitelist.\",\"suggested_next_tool\":\"list_tools\"}",
          morvek_tools_escape_cut(arena, name ? name : "", 127, nullptr));
      r->output = out ? out : "This tool is not in the allowed whitelist.";
      r->is_error = 1;
      r->error_code = "TOOL_WHITELIST_DENY";
      r->hint = "This tool is not in the allowed whitelist.";
      r->suggested_next_tool = "list_tools";
      return MORVEK_TOOLS_DENY;
    }
  }

  const morvek_json_value_t *args = nullptr;
  const char *text = call->arguments;
  // A zero length with a non-null text is taken as not given, and the text is then measured up to
  // its terminator.
  size_t text_len = text ? (call->arguments_len ? call->arguments_len : strlen(text)) : 0;
  if (text_len == 0) {
    text = "{}";  // no arguments is an empty object
    text_len = 2;
  }
  if (morvek_json_parse(text, text_len, arena, &args) != MORVEK_JSON_OK || !args) {
    r->output = "{\"error\":\"invalid_arguments_json\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"The arguments field "
                "could not be parsed as JSON\",\"suggested_next_tool\":\"tool_info\"}";
    r->is_error = 1;
    r->error_code = "ARGS_INVALID";
    r->hint = "The arguments field could not be parsed as JSON.";
    r->suggested_next_tool = "tool_info";
    return MORVEK_TOOLS_EINVAL;
  }

  // Applies only when the tool was called through an alias of bash. The key is renamed and the
  // value kept as it is, so "timeout": 5000 becomes "timeout_ms": 5000. An explicit timeout_ms
  // wins, and "timeout" is then left for the schema check to judge.
  if (target && strcmp(target, "bash") == 0 && args->type == MORVEK_JSON_OBJECT &&
      !morvek_json_object_get(args, "timeout_ms")) {
    for (size_t i = 0; i < args->object.count; i++)
      if (strcmp(args->object.keys[i], "timeout") == 0) {
        args = rename_member(arena, args, i, "timeout_ms");
        break;
      }
  }

  // Done before validation and policy, so both judge the arguments with dry_run already in them.
  // Arguments that are not an object are left for validation.
  if (cfg && cfg->plan_dry_run && !tool->read_only && args->type == MORVEK_JSON_OBJECT &&
      !morvek_json_object_get(args, "dry_run")) {
    morvek_json_value_t yes{};
    yes.type = MORVEK_JSON_BOOL;
    yes.boolean = 1;
    args = append_member(arena, args, "dry_run", yes);
  }

  const char *msg = nullptr;
  if (int rc = morvek_tools_validate_args(tool, args, arena, &msg); rc != 0) {
    // Escaped because it goes into the JSON template unchanged. The result's detail field gets the
    // unescaped message instead.
    const char *detail = morvek_tools_escape_cut(arena, msg ? msg : "invalid tool arguments", 511, nullptr);
    const char *out = morvek_arena_printf(
        arena,
        "{\"error\":\"schema_validation_failed\",\"error_code\":\"ARGS_INVALID\",\"detail\":\"%s\",\"hint\":\"Correct "
        "the argument and retry \xE2\x80\x94 call tool_info to see the exact schema.\",\"suggested_next_tool\":"
        "\"tool_info\"}",
        detail);
    r->output = out ? out : detail;
    r->is_error = 1;
    r->error_code = "ARGS_INVALID";
    r->hint = "Correct the argument and retry \xE2\x80\x94 call tool_info to see the exact schema.";
    r->suggested_next_tool = "tool_info";
    r->detail = msg;
    return rc;
  }

  int decision = morvek_policy_decide(tool, args, cfg);
  if (decision == MORVEK_TOOLS_ASK || decision == MORVEK_TOOLS_MUST_ASK) {
    // The prompt needs a config marked interactive and, unless the picker is forced off, a
    // terminal on both standard input and standard error. Otherwise the ask decision falls through
    // to the refusal below.
    bool can_ask = cfg && cfg->interactive && (picker_forced_off() || (isatty(0) && isatty(2)));
    if (can_ask) {
      const char *atext = serialise(arena, args);
      // The prompt receives the address of args and so can replace them for the steps that follow.
      // Any value but zero ends the call with whatever the prompt left in the result.
      int rc = morvek_tools_approval_prompt(tool, &args, atext, decision, arena, cfg, r);
      if (rc != 0) return rc;
      decision = 0;
    }
  }
  // Reached with a denial, or with an ask that could not be put to anyone. Returning the decision
  // itself keeps the two ask codes distinct for the caller.
  if (decision != 0) {
    const group_hints &h = hints_of(tool);
    if (decision == MORVEK_TOOLS_DENY) {
      morvek_tools_set_error(r, arena, "PERMISSION_DENIED", h.deny, "permission denied");
      return MORVEK_TOOLS_DENY;
    }
    morvek_tools_set_error(r, arena, "PERMISSION_ASK", h.ask,
                           "permission required \xE2\x80\x94 awaiting user approval");
    return decision;
  }

  // Runs after policy and approval, so a call refused there never reaches the hook.
  if (cfg && cfg->hook_pre && cfg->hook_pre[0]) {
    int rc = run_pre_hook(call, tool, &args, arena, cfg, r);
    if (rc != 0) return rc;
  }

  morvek_tool_output_t out{};
  const char *detail_slot = nullptr;
  int value;
  if (cfg) {
    // The handler gets its own copy because the slots point into this stack frame. Writing them
    // into the caller's config would leave dangling pointers after the return. A handler must not
    // keep the slots past its own call.
    morvek_harness_config_t copy = *cfg;
    copy.in_dispatch = 1;
    copy.tool_risk = tool->risk;
    copy.detail_slot = &detail_slot;
    copy.truncation_slot = &out.trunc;
    value = tool->handler(args, arena, &copy, &out, tool->user_data);
  } else {
    value = tool->handler(args, arena, nullptr, &out, tool->user_data);
  }
  r->detail = detail_slot;
  r->output = out.text ? out.text : "";
  r->is_error = value != 0;
  if (value != 0) {
    r->error_code = "TOOL_ERROR";
    r->hint = "The tool returned an error.";
    r->suggested_next_tool = "ask_user_question";
    // The raw text goes in as the detail and comes back wrapped in an error record. If the record
    // cannot be built, the raw text stays as the output.
    const char *json = morvek_tools_error_json(arena, "TOOL_ERROR", r->hint, error_detail(arena, r->output));
    r->output = json ? json : r->output;
  }

  // Output from tools flagged mcp is not searched for markers or an exit code, so marker-like text
  // in it has no effect, and exit_code stays -1.
  if (!tool->mcp) {
    if (out.trunc.truncated) {
      const char *k = morvek_tools_canonical_kind(out.trunc.kind);
      r->truncated = 1;
      r->truncation_kind = k ? k : "output";
      r->captured = out.trunc.captured;
      r->total = out.trunc.total;
      r->total_known = out.trunc.total_known;
      r->truncation_hint = out.trunc.hint;
      // A handler may report a cut and also write the marker into its text; this keeps a second
      // marker from being added.
      if (!morvek_tools_find_truncation_kind(r->output)) {
        const char *marker = morvek_toolout_truncation_marker(arena, r->truncation_kind, r->captured,
                                                              r->total_known ? r->total : 0, r->truncation_hint);
        if (marker) {
          size_t n = strlen(r->output);
          // The marker must begin a line for morvek_tools_find_truncation_kind to recognise it, so
          // a line break is added when the output is not empty and does not already end in one.
          bool nl = n > 0 && r->output[n - 1] != '\n';
          const char *joined = morvek_arena_printf(arena, "%s%s%s", r->output, nl ? "\n" : "", marker);
          if (joined) r->output = joined;
        }
      }
    } else if (const char *k = morvek_tools_find_truncation_kind(r->output)) {
      // Here the handler wrote a marker but reported nothing through the slot, so only the kind is
      // known and the counts stay zero.
      r->truncated = 1;
      r->truncation_kind = k;
    }
    r->exit_code = morvek_tools_parse_exit_code(r->output);
  }

  // Runs for failed handlers as well as successful ones, and is_error tells the hook which it was.
  if (cfg && cfg->hook_post && cfg->hook_post[0]) run_post_hook(call, args, arena, cfg, r->is_error);
  // Kept last, so the marker and exit-code scans above read the output as it stood before this
  // step.
  morvek_tools_spill_result(r, arena);
  return value;
}
