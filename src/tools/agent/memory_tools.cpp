// The model's hands on the memory store (list, read, write, delete, search)
// and on the running conversation's compaction. A memory file changes only
// through the store's atomic writes, and only after the user said yes (or
// allowed it for the session) when somebody is there to ask; a dry run and a
// refused argument write nothing.
#include "tools/agent/memory_tools.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "ext/memory.h"
#include "runtime/config/config.h"
#include "runtime/text/regex.h"
#include "tools/agent/agent_tools.h"
#include "tools/families.h"
#include "tools/files/edit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

using agent_tools::answer;
using agent_tools::answer_made;
using agent_tools::nonempty;
using agent_tools::str;

namespace {

// Size in bytes of the arena buffer that collects search results, terminating NUL included.
constexpr size_t kSearchCap = 32768;
// Matches stop this far short of the end, so the marker that reports the
// dropped ones always fits.
constexpr size_t kMarkerRoom = 256;
// Counts lines, not bytes: one very long line is still printed whole in the preview.
constexpr int kPreviewLines = 20;
// Used when the caller gives no integer keep_recent_tokens. kCompactParams tells the model the
// same 40000, so change both together.
constexpr int64_t kKeepDefault = 40000;

// These three fragments end inside an open description string. The schema that uses one must go on
// with the description text and then close the quote and the brace, otherwise the joined literal
// is not valid JSON.
#define MEM_SCOPE R"J("scope":{"type":"string","enum":["global","project"],"description":")J"
#define MEM_TYPE R"J("type":{"type":"string","enum":["user","feedback","project","reference"],"description":")J"
#define MEM_NAME R"J("name":{"type":"string","pattern":"^[a-zA-Z0-9_-]{1,64}$","description":")J"

// Nothing is required here: read_handler lists memories when no name is given and reads a single
// one when there is a name.
const char kReadParams[] =
    R"J({"type":"object","properties":{)J" MEM_SCOPE R"J(Memory scope (default both, listing only)"},)J" MEM_TYPE
    R"J(Memory category (optional filter)"},)J" MEM_NAME
    R"J(Memory name (without .md). When given, returns full body."})J"
    R"J(},"additionalProperties":false})J";

const char kWriteParams[] =
    R"J({"type":"object","properties":{)J" MEM_SCOPE
    R"J(global=~/.config/morvek/memories, project=./.morvek/memories"},)J" MEM_TYPE R"J(Memory category"},)J" MEM_NAME
    R"J(Memory name (without .md)"},)J"
    R"J("description":{"type":"string","description":"One-line hook (used in MEMORY.md index)"},)J"
    R"J("body":{"type":"string","description":"Markdown content (frontmatter is auto-generated)"},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, validate fields but do not write or update MEMORY.md. Returns a preview prefixed with [dry_run]."})J"
    R"J(},"required":["scope","type","name","body"],"additionalProperties":false})J";

const char kDeleteParams[] =
    R"J({"type":"object","properties":{)J" MEM_SCOPE R"J(Memory scope"},)J" MEM_TYPE
    R"J(Optional \u2014 when omitted all type subdirs are scanned"},)J" MEM_NAME R"J(Memory name (without .md)"},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, check the target exists but do not unlink. Returns a preview prefixed with [dry_run]."})J"
    R"J(},"required":["scope","name"],"additionalProperties":false})J";

// The limits 1 to 500 and the default 100 are repeated as plain numbers in search_handler, so a
// change here needs the same change there.
const char kSearchParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("query":{"type":"string","description":"Query. Case-insensitive substring by default; POSIX ERE when 'regex' is true."},)J"
    R"J("regex":{"type":"boolean","default":false,"description":"Interpret 'query' as a POSIX extended regex (REG_EXTENDED|REG_ICASE). Compile errors are reported as schema errors. Default false."},)J" MEM_SCOPE
    R"J(Optional: limit to one scope (default both)."},)J"
    R"J("max_results":{"type":"integer","minimum":1,"maximum":500,"default":100,"description":"Cap matching lines (default 100)."})J"
    R"J(},"required":["query"],"additionalProperties":false})J";

// The strategy names are compared as strings in compact_handler. A name added here without a
// branch there would run the same path as auto.
const char kCompactParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("dry_run":{"type":"boolean","description":"If true, report estimated tokens before/after without modifying context."},)J"
    R"J("summary":{"type":"string","description":"Optional custom summary to insert. If omitted, auto-generated."},)J"
    R"J("strategy":{"type":"string","enum":["auto","preserve_tail","3zone","placeholder"],"default":"auto","description":"auto: Use 4-tier staircase (prune\u2192LLM\u2192short\u2192placeholder). preserve_tail: Keep recent N tokens (default 40000). 3zone: Hierarchical compression (recent/middle/old zones). placeholder: Replace all with single placeholder message."},)J"
    R"J("keep_recent_tokens":{"type":"integer","default":40000,"description":"Number of recent tokens to preserve (strategy=preserve_tail only)."},)J"
    R"J("reason":{"type":"string","description":"Optional reason for compaction (for audit trail)."})J"
    R"J(},"additionalProperties":false})J";

const char *const kBadScope = "invalid 'scope' (must be 'global' or 'project')";
const char *const kBadName = "invalid 'name' (must match [a-zA-Z0-9_-]{1,64})";

// Any value other than the global scope reads as "project", so callers must sort out the -1 and -2
// of scope_of before they print a scope.
const char *scope_word(int scope) { return scope == MORVEK_MEMORY_SCOPE_GLOBAL ? "global" : "project"; }

// The scope argument: 0 or 1, -1 when absent or empty, -2 when invalid.
int scope_of(const morvek_json_value_t *args) {
  const char *s = nonempty(args, "scope");
  if (!s) return -1;
  if (strcmp(s, "global") == 0) return MORVEK_MEMORY_SCOPE_GLOBAL;
  if (strcmp(s, "project") == 0) return MORVEK_MEMORY_SCOPE_PROJECT;
  return -2;
}

// Tests existence by reading the entry into the arena. A read that fails for whatever reason
// counts as absent. The dry runs use this to choose their wording, and a null type is passed on
// when the delete call named none.
bool memory_exists(int scope, const char *type, const char *name, morvek_arena_t *arena) {
  morvek_memory_entry_t e{};
  return morvek_memory_read(scope, type, name, arena, &e) == 0;
}

// Whether a change must be confirmed: somebody is there to say yes.
bool must_confirm(const morvek_harness_config_t *cfg) {
  // A null config, a run that is not interactive, auto-approval and the bypass mode each make this
  // false, and the change then goes ahead without a question.
  return cfg && cfg->interactive && !cfg->auto_approve && cfg->permission_mode != MORVEK_PERM_BYPASS;
}

// Whether a write or delete of scope/type/name may go on: always when
// nobody is there to ask or the session allows the tool on that memory;
// otherwise after `details` and the question. An 'a' answer allows the tool
// on that memory for the rest of the session.
template <typename Details>
bool approved(morvek_harness_config_t *cfg, const char *tool, const char *sw, const char *type, const char *name,
              const char *verb, const char *choices, Details details) {
  if (!must_confirm(cfg)) return true;
  char key[256];
  snprintf(key, sizeof key, "%s/%s/%s", sw, type, name);
  if (morvek_policy_session_allowed(cfg->session_rules, tool, key)) {
    morvek_tools_notice(cfg, "--- %s: [%s/%s] %s (session allow) ---", tool, sw, type, name);
    return true;
  }
  // Runs after the session check, so a memory already allowed for the session gets the one-line
  // notice instead of the full preview.
  details();
  char question[320];
  snprintf(question, sizeof question, "%s memory %s? %s: ", verb, key, choices);
  const int k = morvek_ask_approve_edit(question, cfg);
  if (k == 'y') return true;
  // Any other answer declines. The handlers then report a cancelled call with -1 and never reach
  // the store.
  if (k != 'a' && k != 'A') return false;
  // Stored under the tool name as well as the key, so allowing memory_write on a memory does not
  // allow memory_delete on it.
  morvek_policy_session_allow(cfg->session_rules, tool, key, 0);
  morvek_tools_notice(cfg, "\xE2\x9C\x93 session allow: %s, %s", tool, key);  // ✓
  return true;
}

// ---- memory_read ----------------------------------------------------------------------

int read_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  const int scope = scope_of(args);
  if (scope == -2) return answer(out, kBadScope, MORVEK_TOOLS_EINVAL);
  const char *type = nonempty(args, "type");
  const char *name = nonempty(args, "name");
  // A name switches from listing to reading one memory. It is checked before the store sees it.
  if (name) {
    if (!morvek_memory_valid_name(name)) return answer(out, kBadName, MORVEK_TOOLS_EINVAL);
    morvek_memory_entry_t e{};
    int rc = -1;
    // With no scope given, the project memory is tried first and the global one only when that
    // read fails. A project memory therefore hides a global one of the same name unless the caller
    // asks for scope "global".
    if (scope >= 0)
      rc = morvek_memory_read(scope, type, name, arena, &e);
    else if ((rc = morvek_memory_read(MORVEK_MEMORY_SCOPE_PROJECT, type, name, arena, &e)) != 0)
      rc = morvek_memory_read(MORVEK_MEMORY_SCOPE_GLOBAL, type, name, arena, &e);
    if (rc != 0) {
      const char *t = scope >= 0
                          ? morvek_arena_printf(arena, "memory not found: scope=%s type=%s name=%s", scope_word(scope),
                                                type ? type : "*", name)
                          : morvek_arena_printf(arena, "memory not found: name=%s (searched project + global)", name);
      // The formatted text can be null, so a fixed message stands in and the caller still gets the
      // -1 status with some text.
      return answer(out, t ? t : "memory not found", -1);
    }
    // Fields the entry lacks are replaced here, because a null must not reach a %s. The name falls
    // back to the one asked for, and a blank line parts the header from the body.
    const char *t =
        morvek_arena_printf(arena, "name: %s\ntype: %s\ndescription: %s\n\n%s", e.name ? e.name : name,
                            e.type ? e.type : "(none)", e.description ? e.description : "", e.body ? e.body : "");
    return answer_made(out, t, 0);
  }
  // Growing the string can throw when memory runs out. The catch turns that into a tool error, so
  // the exception does not leave the handler.
  try {
    std::string list;
    if (scope >= 0)
      morvek_memory_list_scope(scope, type, arena, list);
    else {
      // Project entries come first, then global ones. A name present in both scopes is listed
      // twice, unlike a read by name, which returns just one.
      morvek_memory_list_scope(MORVEK_MEMORY_SCOPE_PROJECT, type, arena, list);
      morvek_memory_list_scope(MORVEK_MEMORY_SCOPE_GLOBAL, type, arena, list);
    }
    return answer(out, list.empty() ? "(no memories)" : agent_tools::text(arena, list), 0);
  } catch (...) {
    return answer(out, "out of memory", -1);
  }
}

// ---- memory_write --------------------------------------------------------------------

void show_body_preview(const morvek_harness_config_t *cfg, const char *body) {
  const char *p = body;
  for (int line = 0; *p; line++) {
    // The test runs only while text is left. A body of exactly 20 lines ending in a newline prints
    // without the marker, because the pointer already stands on the NUL; a 21st line brings "...
    // (more)" in its place.
    if (line == kPreviewLines) {
      morvek_tools_notice(cfg, "%s", "... (more)");
      return;
    }
    const char *nl = strchr(p, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
    // The line is not NUL-terminated inside the body, so its length is passed as the precision.
    morvek_tools_notice(cfg, "%.*s", static_cast<int>(len), p);
    // Steps over the newline only when there is one. On the last line without a newline the
    // pointer must stop on the NUL, or the loop would read past the body.
    p += len + (nl ? 1 : 0);
  }
}

// Arguments are checked first, then comes the dry run, then the question, then the store. In this
// order a dry run refuses the same bad arguments as a real call and never asks the user. The type
// is checked here for presence only, not against the four names.
int write_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                  morvek_tool_output_t *out, void *) {
  const int scope = scope_of(args);
  // Rejects -1 as well as -2: a write needs one definite scope, while read and search accept an
  // absent one as both.
  if (scope < 0) return answer(out, kBadScope, MORVEK_TOOLS_EINVAL);
  const char *type = nonempty(args, "type");
  if (!type) return answer(out, "missing 'type' (user|feedback|project|reference)", MORVEK_TOOLS_EINVAL);
  const char *name = str(args, "name");
  if (!morvek_memory_valid_name(name)) return answer(out, kBadName, MORVEK_TOOLS_EINVAL);
  const char *body = str(args, "body");
  // A missing body is saved as an empty one, which also gives strlen and the preview below a real
  // string to work on.
  if (!body) body = "";
  const char *desc = nonempty(args, "description");
  const char *sw = scope_word(scope);
  if (morvek_tools_args_dry_run(args)) {
    // Reports create or overwrite from the state of the store at this moment. The size is in
    // bytes, so a text with accented letters counts more than its characters.
    const char *t = morvek_arena_printf(arena, "[dry_run] memory_write: would %s [%s/%s] %s (%zu byte body)",
                                        memory_exists(scope, type, name, arena) ? "overwrite" : "create", sw, type,
                                        name, strlen(body));
    return answer_made(out, t, 0);
  }
  // The lambda holds references to locals of this handler. That works because approved calls it
  // before returning and does not keep it.
  const bool go = approved(cfg, "memory_write", sw, type, name, "save", "[Y/a]es/[n]o", [&] {
    morvek_tools_notice(cfg, "--- memory_write: [%s/%s] %s ---", sw, type, name);
    if (desc) morvek_tools_notice(cfg, "description: %s", desc);
    morvek_tools_notice(cfg, "body (%zu bytes):", strlen(body));
    show_body_preview(cfg, body);
  });
  if (!go) return answer(out, "memory_write cancelled by user", -1);
  const int rc = morvek_memory_write(scope, type, name, desc, body);
  // Invalid arguments and an oversized body are reported with the argument-error status, since the
  // caller can change the input and try again. The other failures return -1.
  switch (rc) {
    case 0: {
      const char *t = morvek_arena_printf(arena, "Saved: [%s/%s] %s", sw, type, name);
      return answer(out, t ? t : "Saved", 0);
    }
    case MORVEK_MEMORY_EINVAL:
      return answer(out, "invalid arguments (type/name/scope)", MORVEK_TOOLS_EINVAL);
    // For a write this code is reported as a missing HOME. delete_handler reads the same code as a
    // memory that was not found, so the two mappings cannot be shared.
    case MORVEK_MEMORY_ENOENT:
      return answer(out, "HOME is not set (required for global scope)", -1);
    case MORVEK_MEMORY_EFBIG:
      return answer(out, "body too large (limit ~60KB) \xE2\x80\x94 split into multiple memories", MORVEK_TOOLS_EINVAL);
    default: {
      const char *t = morvek_arena_printf(arena, "memory_write failed: rc=%d", rc);
      return answer(out, t ? t : "memory_write failed", -1);
    }
  }
}

// ---- memory_delete -------------------------------------------------------------------

int delete_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  const int scope = scope_of(args);
  if (scope < 0) return answer(out, kBadScope, MORVEK_TOOLS_EINVAL);
  const char *name = str(args, "name");
  if (!morvek_memory_valid_name(name)) return answer(out, kBadName, MORVEK_TOOLS_EINVAL);
  const char *type = nonempty(args, "type");
  // The "*" serves messages and the session key only. The store still receives the null type, so
  // pass type and not shown to the memory calls.
  const char *shown = type ? type : "*";
  const char *sw = scope_word(scope);
  if (morvek_tools_args_dry_run(args)) {
    // A missing target is not an error in a dry run: the text says no-op and the status passed is
    // 0, whereas the real delete answers -1 for it.
    const char *t =
        morvek_arena_printf(arena, "[dry_run] memory_delete: would %s [%s/%s] %s",
                            memory_exists(scope, type, name, arena) ? "unlink" : "no-op (not found)", sw, shown, name);
    return answer_made(out, t, 0);
  }
  // Nothing extra is shown before the question, because the key inside it already names the scope,
  // type and memory.
  if (!approved(cfg, "memory_delete", sw, shown, name, "delete", "[y/a/N]", [] {}))
    return answer(out, "memory_delete cancelled by user", -1);
  const int rc = morvek_memory_delete(scope, type, name);
  const char *t;
  if (rc == 0)
    t = morvek_arena_printf(arena, "Deleted: [%s/%s] %s", sw, shown, name);
  else if (rc == MORVEK_MEMORY_ENOENT)
    t = morvek_arena_printf(arena, "memory not found: %s/%s/%s", sw, shown, name);
  else
    t = morvek_arena_printf(arena, "memory_delete failed: rc=%d", rc);
  return answer(out, t ? t : "memory_delete failed", rc == 0 ? 0 : -1);
}

// ---- memory_search -------------------------------------------------------------------

int search_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  const char *query = nonempty(args, "query");
  if (!query) return answer(out, "missing 'query'", MORVEK_TOOLS_EINVAL);
  const int scope = scope_of(args);
  if (scope == -2) return answer(out, kBadScope, MORVEK_TOOLS_EINVAL);
  int64_t max = morvek_json_as_int(morvek_json_object_get(args, "max_results"), 100);
  // A value out of range is replaced by the default, not moved to the nearest limit: both 0 and
  // 501 become 100.
  if (max < 1 || max > 500) max = 100;
  // A null regex is the signal for a plain substring search all the way down to
  // morvek_memory_search_scope.
  morvek_regex_t *re = nullptr;
  if (morvek_json_as_bool(morvek_json_object_get(args, "regex"), false)) {
    morvek_regex_options_t opt{};
    opt.extended = true;
    opt.icase = true;
    const char *err = nullptr;
    // A null result is refused even when the call reports success, because a null regex would
    // quietly turn the request into a substring search for the pattern text.
    if (morvek_regex_compile(&re, arena, query, &opt, &err) != 0 || !re) {
      const char *t =
          morvek_arena_printf(arena, "memory_search: invalid regex: %s", err && err[0] ? err : "compile failed");
      return answer(out, t ? t : "memory_search: invalid regex: compile failed", MORVEK_TOOLS_EINVAL);
    }
  }
  // Releases the regex on each return below, including the one for a failed buffer allocation.
  // When the pointer is null, unique_ptr does not call the deleter.
  std::unique_ptr<morvek_regex_t, void (*)(morvek_regex_t *)> hold(re, morvek_regex_free);
  char *buf = static_cast<char *>(morvek_arena_alloc(arena, kSearchCap));
  if (!buf) return answer(out, "out of memory", -1);
  buf[0] = '\0';
  // These counters are shared by both scopes, so max_results limits the whole answer and not each
  // scope.
  size_t len = 0, count = 0, dropped = 0;
  // Global is searched first. If it already yields 100 matches with a limit of 100, the project
  // scope adds nothing.
  for (int s : {MORVEK_MEMORY_SCOPE_GLOBAL, MORVEK_MEMORY_SCOPE_PROJECT}) {
    if (scope >= 0 && s != scope) continue;
    morvek_memory_search_scope(s, scope_word(s), query, re, static_cast<size_t>(max), &count, &dropped, arena, buf,
                               &len, kSearchCap - kMarkerRoom);
  }
  if (dropped > 0) {
    // count includes the dropped matches, so the number shown is the difference: 100 found with 7
    // dropped gives 93 of 100.
    const char *marker = morvek_toolout_truncation_marker(
        arena, "matches", count - dropped, count,
        "tighten the query, narrow scope, or use regex to surface the dropped matches");
    const size_t mlen = marker ? strlen(marker) : 0;
    // Needs room for the marker, a newline and the NUL. If the marker is null or too long it is
    // left out and the matches are returned without it.
    if (marker && len + mlen + 1 < kSearchCap - 1) {
      memcpy(buf + len, marker, mlen);
      len += mlen;
      buf[len++] = '\n';
      buf[len] = '\0';
    }
  }
  return answer(out, len == 0 ? "(no memory matches)" : buf, 0);
}

// ---- context_compact ---------------------------------------------------------------

int compact_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                    morvek_tool_output_t *out, void *) {
  const morvek_agent_access_ref_t *ref = agent_tools::access(cfg);
  const morvek_agent_access_t *tab = ref ? ref->table : nullptr;
  morvek_conv_t *conv = ref ? ref->conversation : nullptr;
  // A conversation set directly in the access reference wins. Otherwise the table is asked for the
  // one of the session, provided it has that function.
  if (tab && !conv && tab->conversation) conv = tab->conversation(ref->session);
  if (!conv) return answer(out, "[context_compact error: no active context found]\n", -1);
  const bool dry = morvek_tools_args_dry_run(args);
  const char *summary = nonempty(args, "summary");
  const char *strategy = nonempty(args, "strategy");
  if (!strategy) strategy = "auto";
  const morvek_json_value_t *kv = morvek_json_object_get(args, "keep_recent_tokens");
  // Only a JSON integer is taken. Any other type, such as a string, gives the default without an
  // error.
  int64_t keep = kv && kv->type == MORVEK_JSON_INT ? kv->integer : kKeepDefault;
  const char *reason = nonempty(args, "reason");
  if (!reason) reason = "(not specified)";
  if (dry) {
    // The dry run only collects figures and returns before any of the compaction calls below.
    const size_t msgs = tab->message_count(conv), tokens = tab->token_estimate(conv),
                 window = tab->context_window(conv), bytes = tab->byte_count(conv),
                 budget = tab->request_byte_budget(conv);
    // A window of 0 would divide by zero, so it shows 0.0%. Otherwise 50000 tokens in a window of
    // 200000 show as 25.0%. The byte budget below is treated the same way.
    const double tpct = window ? 100.0 * static_cast<double>(tokens) / static_cast<double>(window) : 0.0;
    const double bpct = budget ? 100.0 * static_cast<double>(bytes) / static_cast<double>(budget) : 0.0;
    const char *t = morvek_arena_printf(
        arena,
        "[context_compact dry-run]\n  messages: %zu\n  estimated tokens: %zu / %zu (%.1f%% used)\n  estimated bytes: "
        "%zu / %zu (%.1f%% used)\n  compaction count: %u\n  strategy: %s\n  keep_recent_tokens: %d\n  reason: %s\n",
        msgs, tokens, window, tpct, bytes, budget, bpct, static_cast<unsigned>(tab->compaction_count(conv)), strategy,
        static_cast<int>(keep), reason);
    return answer_made(out, t, 0);
  }
  // A negative number cast to size_t would wrap to a huge count and keep everything, so it becomes
  // 0 first.
  const size_t keep_tokens = keep > 0 ? static_cast<size_t>(keep) : 0;
  int rc;
  // The custom summary reaches only placeholder and preserve_tail; the other two paths do not
  // receive it. The zone path takes a 32-bit count, so 3000000000 is cut to 2147483647 and a
  // negative value becomes 0. The last branch serves auto and any name not listed here.
  if (strcmp(strategy, "placeholder") == 0)
    rc = tab->elide(conv, summary);
  else if (strcmp(strategy, "preserve_tail") == 0)
    rc = tab->compact_with_summary(conv, summary, keep_tokens);
  else if (strcmp(strategy, "3zone") == 0)
    rc = tab->three_zone(conv, keep > INT32_MAX ? INT32_MAX : keep < 0 ? 0 : static_cast<int32_t>(keep));
  else
    rc = tab->llm_compact(conv, keep_tokens, ref->summ);
  const char *t;
  // The code from the chosen strategy is handed back as the status of the tool. No other strategy
  // is tried from here.
  if (rc != 0) {
    t = morvek_arena_printf(arena,
                            "[context_compact error: rc=%d, strategy=%s]\n  message: compaction failed (circuit "
                            "breaker or LLM summarization failure)\n",
                            rc, strategy);
    return answer(out, t ? t : "[context_compact error]\n", rc);
  }
  // The estimate is taken after the compaction, so it shows the new size. The reason is only
  // echoed in the answer and does not steer the compaction.
  t = morvek_arena_printf(arena,
                          "[context_compact success]\n  strategy: %s\n  estimated tokens after: %zu\n  compaction "
                          "count: %u\n  reason: %s\n",
                          strategy, tab->token_estimate(conv), static_cast<unsigned>(tab->compaction_count(conv)),
                          reason);
  return answer(out, t ? t : "[context_compact success]\n", 0);
}

// Appends at most `cap` - 1 bytes of a formatted match when it fits the
// buffer; false when it does not.
bool append_match(char *buf, size_t *len, size_t cap, const std::string &line) {
  // All or nothing: a line is never cut here, and a refused one leaves buffer and length
  // unchanged. With a cap of 32512 and 32500 bytes used, a line of 10 bytes fits and one of 11
  // does not, since the NUL needs its place.
  if (*len + line.size() + 1 >= cap) return false;
  memcpy(buf + *len, line.data(), line.size());
  *len += line.size();
  // Terminated after each append, because search_handler hands the buffer out as a C string.
  buf[*len] = '\0';
  return true;
}

}  // namespace

int morvek_memory_contains_nocase(const char *text, const char *needle) {
  // Tested before the text, so an empty needle matches even a null text.
  if (!needle || !needle[0]) return 1;
  if (!text) return 0;
  const size_t k = strlen(needle);
  // Tries the needle at each position: "Arena" is found in "my arena" at offset 3. The comparison
  // ends at the NUL of the text, so a needle longer than the remainder fails without reading
  // beyond it.
  for (const char *p = text; *p; p++)
    if (strncasecmp(p, needle, k) == 0) return 1;
  return 0;
}

void morvek_memory_list_scope(int scope, const char *type, morvek_arena_t *arena, std::string &out) {
  morvek_memory_list_entry_t *rows = nullptr;
  size_t n = 0;
  // A scope that cannot be listed adds a line in place of an error, so read_handler still shows
  // the other scope and does not answer "(no memories)".
  if (morvek_memory_list(scope, arena, &rows, &n) != 0) {
    out += std::string("[") + scope_word(scope) + ": unavailable]\n";
    return;
  }
  for (size_t i = 0; i < n; i++) {
    // The filter is an exact comparison with case. An unknown type matches no row and adds
    // nothing.
    if (type && type[0] && strcmp(rows[i].type, type) != 0) continue;
    out += std::string("[") + scope_word(scope) + "/" + rows[i].type + "] " + rows[i].name + " \xE2\x80\x94 " +
           (rows[i].description && rows[i].description[0] ? rows[i].description : "(no description)") + "\n";
  }
}

// Lists the scope, then reads each memory by its path and tests the description first and the body
// line by line. The counters and the length carry over from an earlier call, so the caller must
// set them to 0 and terminate the buffer before the first one.
void morvek_memory_search_scope(int scope, const char *word, const char *query, const morvek_regex_t *re, size_t max,
                                size_t *count, size_t *dropped, morvek_arena_t *arena, char *buf, size_t *len,
                                size_t cap) {
  morvek_memory_list_entry_t *rows = nullptr;
  size_t n = 0;
  // Unlike the listing, a scope that cannot be read adds nothing to the output here and leaves the
  // counters as they were.
  if (morvek_memory_list(scope, arena, &rows, &n) != 0) return;
  // The substring search ignores tlen and relies on the NUL, so callers must pass terminated text
  // and not a pointer into the middle of the body.
  auto matches = [&](const char *text, size_t tlen) {
    return re ? morvek_regex_test(re, text, tlen) : morvek_memory_contains_nocase(text, query) != 0;
  };
  auto found = [&](std::string line, size_t limit) {
    // The limit applies to the whole formatted line, so a long prefix leaves less room for the
    // matched text.
    if (line.size() > limit) line.resize(limit);
    (*count)++;
    // The match has been counted by now whether it fits or not, so dropped matches also use up
    // max. A later, shorter match can still fit after a longer one was dropped.
    if (!append_match(buf, len, cap, line)) (*dropped)++;
  };
  // An interrupt is noticed between memories, not within one, and the matches found so far are
  // kept.
  for (size_t i = 0; i < n && *count < max && !morvek_intr_check(); i++) {
    morvek_memory_entry_t e{};
    // A memory that cannot be read is skipped, and the search goes on with the next.
    if (morvek_memory_read_file(rows[i].path, arena, &e) != 0) continue;
    const std::string prefix = std::string(word) + "/" + (e.type ? e.type : "*") + "/" + (e.name ? e.name : "?");
    if (e.description && matches(e.description, strlen(e.description)))
      found(prefix + " [description]: " + e.description + "\n", 511);
    const char *p = e.body ? e.body : "";
    // The limit is tested again for each line, because the description or an earlier line may have
    // reached it. Blank lines are counted too, so the numbers follow the body from 1.
    for (int lineno = 1; *p && *count < max; lineno++) {
      const char *nl = strchr(p, '\n');
      size_t l = nl ? static_cast<size_t>(nl - p) : strlen(p);
      // Copies the line to get a terminated string and keeps its first 1023 bytes. The pointer
      // still moves on by the full length, so in a line of 1500 bytes the last 477 are neither
      // searched nor taken for a new line.
      std::string line(p, l > 1023 ? 1023 : l);
      p += l + (nl ? 1 : 0);
      // A hit on the third line of a project memory comes out as "project/user/notes:3: text". The
      // description of memory_search below promises this form to the model, so keep the two alike.
      if (matches(line.c_str(), line.size())) found(prefix + ":" + std::to_string(lineno) + ": " + line + "\n", 2047);
    }
  }
}

int morvek_tool_memory_register(void) {
  // Static, so the table outlives the call. Each row ties the name the model uses to its schema
  // and handler, and the schema text must agree with what that handler reads.
  static const morvek_tool_def_t s_defs[] = {
      agent_tools::record(
          "memory_read",
          "Read morvek memory entries. With no arguments, lists all memories. With 'name', returns the full body "
          "of one memory.",
          kReadParams, read_handler, {"read", 0, true, true, false}),
      agent_tools::record("memory_write",
                          "Save or update a morvek memory entry. Updates MEMORY.md index automatically.", kWriteParams,
                          write_handler, {"edit", 1, false, false, false}),
      agent_tools::record("memory_delete",
                          "Delete a morvek memory entry by (scope, type, name). Removes the matching MEMORY.md line.",
                          kDeleteParams, delete_handler, {"edit", 2, false, false, true}),
      agent_tools::record("memory_search",
                          "Substring (case-insensitive) search across memory bodies and descriptions. Output: "
                          "'<scope>/<type>/<name>:<line>: <text>'. Read-only.",
                          kSearchParams, search_handler, {"read", 0, true, true, false}),
      agent_tools::record(
          "context_compact",
          "Compact the conversation context to reduce token usage. Use when approaching the model's context "
          "window limit or when the user explicitly requests context compaction. Supports dry_run preview, "
          "custom summary, and zone-based compaction strategies.",
          kCompactParams, compact_handler, {"memory", 1, false, false, false}),
  };
  // The count comes from the array itself, so a new row needs no second change here.
  return agent_tools::register_all(s_defs, sizeof s_defs / sizeof s_defs[0]);
}
