// Read-only tools through which the model looks at its own situation: the
// registered tools and their schemas, the context figures, the repository
// map, the clock and selected environment variables, plus the hidden
// suggestion note. None changes anything; read_env never shows a credential,
// neither a variable named like one nor the password inside a URL.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ext/lsp.h"
#include "ext/repomap.h"
#include "runtime/platform/sys.h"
#include "runtime/text/wildmatch.h"
#include "tools/agent/agent_tools.h"
#include "tools/agent/introspect.h"
#include "tools/families.h"
#include "tools/framework/readreg.h"
#include "tools/framework/tool.h"
#include "tools/shell/shell.h"

using agent_tools::answer;
using agent_tools::answer_made;
using agent_tools::nonempty;
using agent_tools::str;

namespace {

constexpr size_t kListCap = 65536;
constexpr size_t kDescShort = 240;
constexpr size_t kEnvLineMax = 4095;
constexpr size_t kSampleCap = 1536;

const char kToolInfoParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("name":{"type":"string","description":"Exact tool name."},)J"
    R"J("format":{"type":"string","enum":["text","json"],"description":"text (default) or json: a single object with inlined schema."})J"
    R"J(},"required":["name"],"additionalProperties":false})J";

const char kListParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("include_mcp":{"type":"boolean","description":"List MCP tools too (default true)."},)J"
    R"J("group":{"type":"string","description":"Only tools of this group (exact match); empty means all."},)J"
    R"J("name_glob":{"type":"string","description":"Wildcard pattern on the name; empty means all."},)J"
    R"J("verbose":{"type":"boolean","description":"Full descriptions (default false)."})J"
    R"J(},"additionalProperties":false})J";

const char kStatusParams[] = R"J({"type":"object","properties":{},"additionalProperties":false})J";

const char kMapParams[] = R"J({"type":"object","properties":{)J"
                          R"J("query":{"type":"string","description":"Keywords that focus the map."})J"
                          R"J(},"additionalProperties":false})J";

const char kNowParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("timezone":{"type":"string","enum":["local","utc"],"description":"local (default) or utc."})J"
    R"J(},"additionalProperties":false})J";

const char kEnvParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("names":{"type":"array","items":{"type":"string"},"maxItems":64,"description":"Variable names to read (at most 64)."})J"
    R"J(},"required":["names"],"additionalProperties":false})J";

const char kSuggestParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("type":{"type":"string","enum":["prompt","caution","info"],"description":"prompt: a ready-to-use next-turn input in the user's language (not a question); caution or info: a note."},)J"
    R"J("text":{"type":"string","minLength":1,"description":"The suggestion."})J"
    R"J(},"required":["type","text"],"additionalProperties":false})J";

const char *yes_no(bool b) { return b ? "true" : "false"; }

// ---- tool_info ------------------------------------------------------------------------

int tool_info_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                      morvek_tool_output_t *out, void *) {
  const char *name = nonempty(args, "name");
  if (!name) return answer(out, "missing 'name'", MORVEK_TOOLS_EINVAL);
  const char *missing = nullptr;
  const morvek_tool_def_t *d = morvek_tools_find(name);
  if (!d) d = morvek_tools_find_integration(name, &missing);
  if (!d) {
    const char *t = morvek_arena_printf(arena, "tool_info: no tool named '%s' (try list_tools)", name);
    return answer(out, t ? t : "tool_info: no such tool", MORVEK_TOOLS_EINVAL);
  }
  const bool available = missing == nullptr;
  const char *format = str(args, "format");
  const char *t;
  if (format && strcmp(format, "json") == 0) {
    t = morvek_arena_printf(
        arena,
        "{\"name\":\"%s\",\"group\":\"%s\",\"risk\":%d,\"read_only\":%s,\"destructive\":%s,\"concurrency_safe\":%s,"
        "\"mcp\":%s,\"hidden\":%s,\"available\":%s,\"missing_command\":\"%s\",\"description\":\"%s\","
        "\"parameters_schema\":%s}",
        morvek_tools_json_escape(arena, d->name), morvek_tools_json_escape(arena, d->group), (int)d->risk,
        yes_no(d->read_only), yes_no(d->destructive), yes_no(d->concurrency_safe), yes_no(d->mcp), yes_no(d->hidden),
        yes_no(available), morvek_tools_json_escape(arena, missing), morvek_tools_json_escape(arena, d->description),
        d->parameters && d->parameters[0] ? d->parameters : "{}");
  } else {
    t = morvek_arena_printf(
        arena,
        "name: %s\ngroup: %s\nrisk: %d\nread_only: %s\ndestructive: %s\nconcurrency_safe: %s\nmcp: %s\nhidden: %s\n"
        "%s%s%sdescription:\n  %s\nparameters_schema:\n  %s\n",
        d->name, d->group ? d->group : "", (int)d->risk, yes_no(d->read_only), yes_no(d->destructive),
        yes_no(d->concurrency_safe), yes_no(d->mcp), yes_no(d->hidden),
        available ? "" : "available: false (missing command: ", available ? "" : missing, available ? "" : ")\n",
        d->description ? d->description : "(no description)",
        d->parameters && d->parameters[0] ? d->parameters : "(no schema)");
  }
  return answer_made(out, t, 0);
}

// ---- list_tools -----------------------------------------------------------------------

struct list_ctx_t {
  morvek_arena_t *arena;
  std::string text;
  bool include_mcp, verbose;
  const char *group, *glob;
  size_t matched = 0, dropped = 0;
};

// The first 240 bytes, backed off so no UTF-8 sequence is split.
std::string short_description(const char *desc, bool verbose) {
  std::string d = desc ? desc : "";
  if (verbose || d.size() <= kDescShort) return d;
  size_t cut = kDescShort;
  while (cut > 0 && (static_cast<unsigned char>(d[cut]) & 0xC0) == 0x80) cut--;
  return d.substr(0, cut) + "...";
}

void list_one(const morvek_tool_def_t *d, void *vctx) {
  auto *c = static_cast<list_ctx_t *>(vctx);
  if (!c->include_mcp && d->mcp) return;
  if (c->group && strcmp(c->group, d->group ? d->group : "") != 0) return;
  if (c->glob && morvek_wildmatch_match(c->glob, d->name, 0) != 0) return;
  std::string desc = short_description(d->description, c->verbose);
  const char *line = morvek_arena_printf(
      c->arena,
      "{\"name\":\"%s\",\"description\":\"%s\",\"read_only\":%s,\"destructive\":%s,\"mcp\":%s,\"risk\":%d,"
      "\"group\":\"%s\"}\n",
      morvek_tools_json_escape(c->arena, d->name), morvek_tools_json_escape(c->arena, desc.c_str()),
      yes_no(d->read_only), yes_no(d->destructive), yes_no(d->mcp), (int)d->risk,
      morvek_tools_json_escape(c->arena, d->group));
  size_t len = line ? strlen(line) : 0;
  if (!line || c->text.size() + len > kListCap - 1) {
    c->dropped++;
    return;
  }
  c->text += line;
  c->matched++;
}

int list_tools_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                       morvek_tool_output_t *out, void *) {
  list_ctx_t c;
  c.arena = arena;
  c.include_mcp = morvek_json_as_bool(morvek_json_object_get(args, "include_mcp"), true);
  c.verbose = morvek_json_as_bool(morvek_json_object_get(args, "verbose"), false);
  c.group = nonempty(args, "group");
  c.glob = nonempty(args, "name_glob");
  try {
    c.text.reserve(kListCap);
    morvek_tools_foreach(list_one, &c);
    if (c.matched == 0 && (c.group || c.glob) && c.text.size() + 96 <= kListCap - 1) {
      const char *m =
          morvek_arena_printf(arena, "{\"matched\":0,\"group\":\"%s\",\"name_glob\":\"%s\"}\n",
                              morvek_tools_json_escape(arena, c.group), morvek_tools_json_escape(arena, c.glob));
      if (m) c.text += m;
    }
    if (c.dropped > 0 && c.text.size() + 64 <= kListCap - 1) {
      char tail[64];
      snprintf(tail, sizeof tail, "{\"truncated\":true,\"dropped\":%zu}\n", c.dropped);
      c.text += tail;
    }
  } catch (...) {
    return answer(out, "out of memory", -1);
  }
  return answer(out, agent_tools::text(arena, c.text), 0);
}

// ---- session_status -------------------------------------------------------------------

int session_status_handler(const morvek_json_value_t *, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                           morvek_tool_output_t *out, void *) {
  if (!cfg) return answer(out, "context_status: dispatch context unavailable", -1);
  const size_t budget = cfg->context_window, estimate = cfg->token_estimate;
  const size_t bpt = cfg->bytes_per_token ? cfg->bytes_per_token : 4;
  int pct = 0;
  if (budget > 0) pct = estimate >= budget ? 100 : static_cast<int>(estimate * 100 / budget);
  size_t paths = cfg->read_paths ? morvek_readreg_count(cfg->read_paths) : 0;
  std::string sample;
  for (size_t i = 0; i < paths && i < 5; i++) {
    const char *path = nullptr;
    int64_t mtime = 0;
    if (morvek_readreg_entry(cfg->read_paths, i, &path, &mtime) != 0 || !path) break;
    std::string p(path, strnlen(path, 512));
    const char *item = morvek_arena_printf(arena, "{\"path\":\"%s\",\"mtime\":%lld}",
                                           morvek_tools_json_escape(arena, p.c_str()), (long long)mtime);
    if (!item) break;
    size_t add = strlen(item) + (sample.empty() ? 0 : 1);
    if (sample.size() + add > kSampleCap) break;
    if (!sample.empty()) sample += ',';
    sample += item;
  }
  const char *t = morvek_arena_printf(
      arena,
      "{\"budget_max\":%zu,\"token_estimate\":%zu,\"bytes_per_token\":%zu,\"used_pct\":%d,\"rounds\":%d,"
      "\"tokens_in\":%d,\"tokens_out\":%d,\"tokens_reasoning\":%d,\"tokens_cached\":%d,\"last_prompt_tokens\":%d,"
      "\"read_paths_count\":%zu,\"read_paths_sample\":[%s]}",
      budget, estimate, bpt, pct, (int)cfg->rounds, (int)cfg->prompt_tokens, (int)cfg->completion_tokens,
      (int)cfg->reasoning_tokens, (int)cfg->cached_tokens, (int)cfg->last_prompt_tokens, paths, sample.c_str());
  return answer_made(out, t, 0);
}

// ---- repository_map ---------------------------------------------------------------------

int repository_map_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                           morvek_tool_output_t *out, void *) {
  const char *query = str(args, "query");
  const char *rows = nullptr;
  char ident[64];
  if (query && query[0] && morvek_lsp_tools_registered() && morvek_repomap_query_symbol(query, ident, sizeof ident)) {
    const char *found = nullptr;
    if (morvek_lsp_workspace_symbol(ident, arena, &found) == 0 && found && found[0]) rows = found;
  }
  const int32_t tokens = cfg ? cfg->map_tokens : 0;
  const morvek_agent_access_ref_t *ref = agent_tools::access(cfg);
  const char *map = ref && ref->table->repomap ? ref->table->repomap(ref->session, arena, query, tokens, rows)
                                               : morvek_repomap_build(arena, query, tokens, rows);
  if (!map || !map[0])
    return answer(out, "No symbols found. The repository may be empty or contain only unsupported file types.", 0);
  return answer(out, map, 0);
}

// ---- now --------------------------------------------------------------------------------

int now_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                morvek_tool_output_t *out, void *) {
  struct timespec ts {};
  if (morvek_sys_clock_realtime(&ts) != 0) {
    const char *t = morvek_arena_printf(arena, "date_now: clock_gettime failed: %s", strerror(errno));
    return answer(out, t ? t : "date_now: clock_gettime failed", -1);
  }
  const char *zone = str(args, "timezone");
  const bool utc = zone && strcmp(zone, "utc") == 0;
  struct tm tm {};
  time_t secs = ts.tv_sec;
  if (utc ? !gmtime_r(&secs, &tm) : !localtime_r(&secs, &tm))
    return answer(out, utc ? "date_now: gmtime_r failed" : "date_now: localtime_r failed", -1);
  const long offset = utc ? 0 : tm.tm_gmtoff / 60;
  char iso[64];
  if (utc) {
    snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    // Local time carries its offset, so the text names one instant.
    const long a = offset < 0 ? -offset : offset;
    snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+', a / 60, a % 60);
  }
  const char *t = morvek_arena_printf(
      arena,
      "{\"iso\":\"%s\",\"epoch_seconds\":%lld,\"epoch_nanos\":%ld,\"timezone\":\"%s\",\"utc_offset_minutes\":%ld}", iso,
      (long long)ts.tv_sec, (long)ts.tv_nsec, utc ? "utc" : "local", offset);
  return answer_made(out, t, 0);
}

// ---- read_env ---------------------------------------------------------------------------

int read_env_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                     morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *names = morvek_json_object_get(args, "names");
  if (!names || names->type != MORVEK_JSON_ARRAY) return answer(out, "missing 'names' array", MORVEK_TOOLS_EINVAL);
  std::string text;
  try {
    for (size_t i = 0; i < names->array.count; i++) {
      const morvek_json_value_t &n = names->array.items[i];
      if (n.type != MORVEK_JSON_STRING || n.string.len == 0) continue;
      const char *name = n.string.str;
      const char *value = getenv(name);
      std::string line = name;
      if (!value)
        line += "=(unset)";
      else if (morvek_env_secret_name(name))
        line += "=[REDACTED]";
      else {
        line += '=';
        line += morvek_env_redact_urls(value);
      }
      if (line.size() > kEnvLineMax) line.resize(kEnvLineMax);
      text += line;
      text += '\n';
    }
  } catch (...) {
    return answer(out, "out of memory", -1);
  }
  return answer(out, agent_tools::text(arena, text), 0);
}

// ---- suggestion ------------------------------------------------------------------------

int suggestion_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                       morvek_tool_output_t *out, void *) {
  if (!args || args->type != MORVEK_JSON_OBJECT) return answer(out, "{\"error\":\"invalid_arguments\"}", 0);
  const char *type = str(args, "type"), *text = str(args, "text");
  if (!type || !text) return answer(out, "{\"error\":\"missing required field: type, text\"}", 0);
  if (strcmp(type, "prompt") != 0 && strcmp(type, "caution") != 0 && strcmp(type, "info") != 0)
    return answer(out, "{\"error\":\"unknown type value\"}", 0);
  const char *t = morvek_arena_printf(arena, "[suggestion: %s] %s", type, text);
  return t ? answer(out, t, 0) : answer(out, "out of memory", -12);
}

// The record count, or -1 at the first failure.
int register_family(const morvek_tool_def_t *defs, size_t n) {
  const int rc = agent_tools::register_all(defs, n);
  return rc < 0 ? -1 : rc;
}

// Every tool here is read-only, free and safe to run beside others.
morvek_tool_def_t record(const char *name, const char *description, const char *params, morvek_tool_handler_fn fn) {
  return agent_tools::record(name, description, params, fn, {"read", 0, true, true, false});
}

bool name_has_nocase(const char *name, const char *part) {
  const size_t n = strlen(name), k = strlen(part);
  for (size_t i = 0; i + k <= n; i++)
    if (strncasecmp(name + i, part, k) == 0) return true;
  return false;
}

}  // namespace

bool morvek_env_secret_name(const char *name) {
  if (!name) return false;
  static const char *const s_parts[] = {"key", "secret", "token", "password", "pass", "credential", "auth", "private"};
  for (const char *p : s_parts)
    if (name_has_nocase(name, p)) return true;
  if (morvek_bash_is_secret_name(name)) return true;
  // The shell's list is upper case; a lower-case spelling names the same secret.
  std::string upper(name);
  for (char &c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return morvek_bash_is_secret_name(upper.c_str()) != 0;
}

std::string morvek_env_redact_urls(const std::string &value) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t scheme = value.find("://", pos);
    if (scheme == std::string::npos) break;
    const size_t user = scheme + 3;
    const size_t end = value.find_first_of("/?#", user);
    const size_t stop = end == std::string::npos ? value.size() : end;
    // The last "@" before the path: a password may itself hold an "@".
    const size_t at = value.rfind('@', stop == 0 ? 0 : stop - 1);
    out.append(value, pos, user - pos);
    if (at == std::string::npos || at < user) {
      pos = user;
      continue;
    }
    const size_t colon = value.find(':', user);
    if (colon != std::string::npos && colon < at) out.append(value, user, colon + 1 - user);
    out += "[REDACTED]";
    pos = at;
  }
  out.append(value, pos, std::string::npos);
  return out;
}

bool morvek_repomap_query_symbol(const char *query, char *out, size_t cap) {
  if (!query || !out || cap < 2) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (size_t i = 0; query[i];) {
    if (!word(query[i])) {
      i++;
      continue;
    }
    size_t start = i;
    while (query[i] && word(query[i])) i++;
    const char first = query[start];
    if (i - start >= 3 && !(first >= '0' && first <= '9')) {
      size_t n = i - start;
      if (n > 63) n = 63;
      if (n > cap - 1) n = cap - 1;
      memcpy(out, query + start, n);
      out[n] = '\0';
      return true;
    }
  }
  return false;
}

int morvek_tool_introspect_register(void) {
  static const morvek_tool_def_t s_defs[] = {
      [] {
        morvek_tool_def_t d = record(
            "suggestion",
            "Suggest a next prompt, caution, or info to the user. Call ONLY at the very end of your turn \xE2\x80\x94 "
            "do NOT scatter. CRITICAL: suggestion is one-way. For type prompt: at most ONE call per turn (duplicate "
            "calls are ignored; pointless to call multiple times). The prompt text must be a ready-to-use next-turn "
            "input in the user's language, not a question.",
            kSuggestParams, suggestion_handler);
        d.hidden = 1;
        return d;
      }(),
      record("repository_map",
             "Generate a map of the repository's symbols ordered by relevance to 'query'. Call it before writing new "
             "code or when exploring an unfamiliar codebase. Supported languages: C, C++, Python, Go, JavaScript, "
             "TypeScript, Rust, Java, Ruby, C#, PHP, Swift, Kotlin, Shell.",
             kMapParams, repository_map_handler),
      record("session_status",
             "Return a JSON snapshot of the current conversation's token usage and budget. Use this to decide "
             "whether to compact or trim context. Read-only and free; safe to call any time.",
             kStatusParams, session_status_handler),
      record("list_tools",
             "List every currently-registered tool (built-in, MCP, LSP). One JSON object per line with fields: name, "
             "description (trimmed to \xE2\x89\x88"
             "240 chars unless verbose=true), read_only, destructive, mcp, "
             "risk, group. Filter via group / name_glob.",
             kListParams, list_tools_handler),
      record("tool_info",
             "Return the full record (description + parameters_schema + metadata) for one tool by name. Also shows "
             "tools whose program is missing. With format json it returns a single object with inlined schema "
             "\xE2\x80\x94 composable with json_extract.",
             kToolInfoParams, tool_info_handler),
  };
  return register_family(s_defs, sizeof s_defs / sizeof s_defs[0]);
}

int morvek_tool_env_register(void) {
  static const morvek_tool_def_t s_defs[] = {
      record("read_env",
             "Read the named environment variables. Names containing KEY, SECRET, TOKEN, PASSWORD, PASS, CREDENTIAL, "
             "AUTH or PRIVATE (any case), and other credential names, are redacted to prevent credential leakage "
             "into the LLM context; passwords inside URLs are redacted too.",
             kEnvParams, read_env_handler),
      record("now",
             "Return the current wall-clock time as a JSON object with ISO-8601 'iso', 'epoch_seconds', "
             "'epoch_nanos', 'timezone', and 'utc_offset_minutes'.",
             kNowParams, now_handler),
  };
  return register_family(s_defs, sizeof s_defs / sizeof s_defs[0]);
}
