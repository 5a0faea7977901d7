// The agent's own runtime tools for subagent work and spilled results. The
// three subagent tools only validate and acknowledge: the agent turn runs the
// subagents itself. read_tool_result and search_tool_result page through and
// search the outputs the dispatcher spilled; they only ever open a file whose
// name is a checked 16-hex-digit id inside the results folder.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/agent/agent_tools.h"
#include "tools/agent/task_tools.h"
#include "tools/families.h"
#include "tools/framework/spill.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// Used when the call gives no integer max_bytes. The same figure stands in the text of
// kReadParams, so the two have to change together.
constexpr size_t kReadDefault = 16384;
// A larger max_bytes is cut to this without an error. read_handler applies kReadPage right after
// it, so the smaller of the two decides how long a page can be.
constexpr size_t kReadMax = 262144;
// A page longer than the dispatcher's spill limit would itself be spilled,
// and the model could never see past the spill's head and tail: a page
// keeps room for its header and marker below the limit.
constexpr size_t kReadPage = MORVEK_TOOLS_SPILL_LIMIT - 512;

// Bounds live in the descriptions: the handlers clamp or refuse with their
// own messages, which a schema bound would pre-empt.
const char kReadParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("id":{"type":"string","description":"16 hex digits from the [morvek-tool-result: id=...] marker."},)J"
    R"J("offset":{"type":"integer","description":"Byte offset to start at (default 0, minimum 0)."},)J"
    R"J("max_bytes":{"type":"integer","description":"Bytes to read (default 16384, 1 to 262144)."})J"
    R"J(},"required":["id"],"additionalProperties":false})J";

// search_handler holds the same defaults in code (match case, 100 lines) and cuts a larger
// max_results to 1000, so a change to these texts needs the same change there.
const char kSearchParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("id":{"type":"string","description":"16 hex digits from the [morvek-tool-result: id=...] marker."},)J"
    R"J("query":{"type":"string","description":"Literal text to find (at least 1 character)."},)J"
    R"J("case_sensitive":{"type":"boolean","description":"Match case (default true)."},)J"
    R"J("max_results":{"type":"integer","description":"Matching lines shown (default 100, 1 to 1000)."})J"
    R"J(},"required":["id","query"],"additionalProperties":false})J";

// Only prompt is required. task_handler cuts max_rounds into 1 to 100 and refuses an unknown phase
// with its own message, so the limits named in these texts must agree with that handler.
const char kTaskParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("prompt":{"type":"string","description":"The subagent's task."},)J"
    R"J("phase":{"type":"string","description":"explore (read-only tools) or execute (default; adds file changes)."},)J"
    R"J("subtasks":{"type":"array","items":{"type":"object","properties":{"prompt":{"type":"string"},)J"
    R"J("phase":{"type":"string"}}},"description":"Independent subtasks run side by side, one subagent each."},)J"
    R"J("agent_name":{"type":"string","description":"Agent definition to use (1 to 64 characters)."},)J"
    R"J("tools_whitelist":{"type":"array","items":{"type":"string"},"description":"Tools the subagent may use; by phase when omitted."},)J"
    R"J("max_rounds":{"type":"integer","description":"Round limit, 1 to 100 (default 100)."},)J"
    R"J("model":{"type":"string","description":"Model for the subagent (1 to 128 characters)."},)J"
    R"J("dry_run":{"type":"boolean","description":"Change nothing (default false)."},)J"
    R"J("inherit":{"type":"object","properties":{"memory_keys":{"type":"array","items":{"type":"string"}},)J"
    R"J("inherit_todo":{"type":"boolean"}},"description":"Context handed to the subagent."},)J"
    R"J("resume_id":{"type":"string","description":"Transcript id of an earlier subagent to resume."},)J"
    R"J("output_mode":{"type":"string","description":"findings (default), summary, full_transcript, diff_only or compact."})J"
    R"J(},"required":["prompt"],"additionalProperties":false})J";

const char kBatchParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("tasks":{"type":"array","items":{"type":"object","properties":{"prompt":{"type":"string"},)J"
    R"J("phase":{"type":"string"}},"required":["prompt"]},"description":"Independent tasks (at least 1)."})J"
    R"J(},"required":["tasks"],"additionalProperties":false})J";

// output_mode is a plain string here. The names it may take, and the 64-byte limit on agent_name,
// are enforced per item in chain_handler.
const char kChainParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("chain":{"type":"array","items":{"type":"object","properties":{"prompt":{"type":"string"},)J"
    R"J("agent_name":{"type":"string"},"tools_whitelist":{"type":"array","items":{"type":"string"}},)J"
    R"J("output_mode":{"type":"string"}},"required":["prompt"]},"description":"Steps run in order (at least 1)."})J"
    R"J(},"required":["chain"],"additionalProperties":false})J";

// Null stands for an absent key, a value of another type and a null object alike. A caller that
// must tell a wrong type from an absent key has to look at the raw value too, as task_handler does
// for phase. An empty string comes back as it is, so callers test the first character themselves.
const char *str_member(const morvek_json_value_t *obj, const char *key) {
  const morvek_json_value_t *v = obj ? morvek_json_object_get(obj, key) : nullptr;
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// A missing key and a value that is not a JSON integer both give `def`, so a string such as "50"
// is treated as if the argument had not been sent. No range is applied here; each caller clamps or
// refuses.
bool int_member(const morvek_json_value_t *obj, const char *key, int64_t def, int64_t *out) {
  const morvek_json_value_t *v = morvek_json_object_get(obj, key);
  *out = v && v->type == MORVEK_JSON_INT ? v->integer : def;
  return true;
}

// Null and empty both pass because the phase is optional; task_handler then reports "execute" for
// them. The comparison is exact, so "Explore" is refused.
bool phase_ok(const char *p) { return !p || !*p || strcmp(p, "explore") == 0 || strcmp(p, "execute") == 0; }

// Copies text into the arena so that it outlives the handler's local strings and buffers, which
// are gone once the handler returns.
const char *fmt(morvek_arena_t *arena, const std::string &s) {
  char *out = static_cast<char *>(morvek_arena_alloc(arena, s.size() + 1));
  // A string literal needs no allocation and has static lifetime, so callers get usable text even
  // when the arena is full.
  if (!out) return "out of memory";
  // The extra byte is the terminating zero, which std::string keeps after its data.
  memcpy(out, s.data(), s.size() + 1);
  return out;
}

// Stores the pointer without copying. The text must therefore be a literal or come from the arena,
// which is why messages built in local buffers go through fmt first.
int fail(morvek_tool_output_t *out, const char *text, int code) {
  out->text = text;
  return code;
}

// ---- read_tool_result / search_tool_result ---------------------------------------

int read_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  const char *id = str_member(args, "id");
  // The check comes before any path is built, and it also covers the null that str_member gives
  // for a missing id.
  if (!morvek_tool_result_id_valid(id))
    return fail(out, "read_tool_result: invalid or missing 16-hex id", MORVEK_TOOLS_EINVAL);
  char path[4096];
  if (morvek_tool_result_path(id, path) != 0) return fail(out, "read_tool_result: result path too long", -1);
  int64_t offset = 0, max_bytes = 0;
  int_member(args, "offset", 0, &offset);
  int_member(args, "max_bytes", static_cast<int64_t>(kReadDefault), &max_bytes);
  // Both values are still signed here. Testing them before the casts to size_t below matters,
  // since a negative offset would turn into a huge unsigned one.
  if (offset < 0 || max_bytes < 1)
    return fail(out, "read_tool_result: offset must be >=0 and max_bytes must be >=1", MORVEK_TOOLS_EINVAL);
  struct stat st;
  // Looking at the file before opening it gives the size for paging and lets a vanished result get
  // its own message, which tells the model to run the original tool again.
  if (stat(path, &st) != 0) {
    char msg[256];
    snprintf(msg, sizeof msg,
             "read_tool_result: id %s not found - the persisted result was evicted; re-run the original tool to "
             "regenerate it",
             id);
    return fail(out, fmt(arena, msg), -1);
  }
  if (st.st_size < 0) return fail(out, "read_tool_result: invalid result size", -1);
  size_t total = static_cast<size_t>(st.st_size);
  size_t off = static_cast<size_t>(offset);
  // Stays 0 when the offset is at or past the end. Such a call succeeds with an empty page whose
  // header still shows the total.
  size_t want = 0;
  if (off < total) {
    // The limits apply in turn: what is left in the file, the caller's max_bytes, then the two
    // fixed caps. With a total of 100000 and an offset of 90000, the default of 16384 is first
    // held to the 10000 bytes that remain.
    want = total - off;
    if (want > static_cast<size_t>(max_bytes)) want = static_cast<size_t>(max_bytes);
    if (want > kReadMax) want = kReadMax;
    if (want > kReadPage) want = kReadPage;
  }
  FILE *f = fopen(path, "rbe");
  if (!f) return fail(out, fmt(arena, std::string("read_tool_result: open failed: ") + strerror(errno)), -1);
  if (off > 0 && fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
    // Saved first because fclose may change errno before the message is built.
    int e = errno;
    fclose(f);
    return fail(out, fmt(arena, std::string("read_tool_result: seek failed: ") + strerror(e)), -1);
  }
  // One extra byte keeps the request above zero even for an empty page.
  char *data = static_cast<char *>(morvek_arena_alloc(arena, want + 1));
  if (!data) {
    fclose(f);
    return fail(out, "out of memory", -1);
  }
  // fread may return less than asked for. From here on `got` is used, so the header and the test
  // for more data describe what was really read.
  size_t got = want ? fread(data, 1, want, f) : 0;
  fclose(f);
  char head[256];
  snprintf(head, sizeof head, "[morvek-tool-result-read: id=%s offset=%zu bytes=%zu total=%zu]\n", id, off, got,
           total);
  std::string text = head;
  // Appended by length, as the data read from the file has no terminating zero.
  text.append(data, got);
  // A marker is added only when bytes remain after this page. With offset 0, 16384 bytes read and
  // a total of 100000 there is more; the caller continues at offset plus the header's bytes value,
  // here 16384.
  if (off + got < total) {
    const char *marker = morvek_toolout_truncation_marker(arena, "output", got, total,
                                                          "call read_tool_result again with a higher offset");
    text += "\n";
    if (marker) text += marker;
  }
  out->text = fmt(arena, text);
  return 0;
}

// Literal search, with no pattern syntax. Both branches use qlen, so the query is matched by its
// length and not up to a zero byte. search_handler has already refused an empty query, which would
// match every line.
bool contains(const std::string &line, const char *query, size_t qlen, bool case_sensitive) {
  if (case_sensitive) return line.find(query, 0, qlen) != std::string::npos;
  // Folds only the ASCII letters: 'A' (65) becomes 97, 'a'. Bytes of other characters stay as they
  // are, so accented letters match only in the same case.
  auto low = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  if (qlen > line.size()) return false;
  // Written as a sum because size() - qlen would wrap around for a query longer than the line.
  for (size_t i = 0; i + qlen <= line.size(); i++) {
    size_t k = 0;
    while (k < qlen && low(static_cast<unsigned char>(line[i + k])) == low(static_cast<unsigned char>(query[k]))) k++;
    if (k == qlen) return true;
  }
  return false;
}

int search_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  const char *id = str_member(args, "id");
  const morvek_json_value_t *qv = morvek_json_object_get(args, "query");
  // The query value is kept as a JSON node, not a plain pointer, because its stored length is
  // needed later for the search.
  if (!morvek_tool_result_id_valid(id) || !qv || qv->type != MORVEK_JSON_STRING || qv->string.len == 0)
    return fail(out, "search_tool_result: missing id or empty query", MORVEK_TOOLS_EINVAL);
  char path[4096];
  if (morvek_tool_result_path(id, path) != 0) return fail(out, "search_tool_result: result path too long", -1);
  int64_t max_results = 0;
  int_member(args, "max_results", 100, &max_results);
  if (max_results < 1) return fail(out, "search_tool_result: max_results must be >=1", MORVEK_TOOLS_EINVAL);
  if (max_results > 1000) max_results = 1000;
  const morvek_json_value_t *cs = morvek_json_object_get(args, "case_sensitive");
  // Only an explicit false turns case matching off; an absent key or a value of another type
  // leaves it on.
  bool case_sensitive = !(cs && cs->type == MORVEK_JSON_BOOL && !cs->boolean);
  FILE *f = fopen(path, "rbe");
  if (!f) {
    char msg[256];
    snprintf(msg, sizeof msg,
             "search_tool_result: id %s not found - the persisted result was evicted; re-run the original tool to "
             "regenerate it",
             id);
    return fail(out, fmt(arena, msg), -1);
  }
  std::string lines, line;
  // `number` counts every line read, so the printed line numbers are those of the stored file,
  // starting at 1. `matches` goes on counting after `shown` has reached its limit.
  size_t number = 0, matches = 0, shown = 0;
  // getline allocates and grows this buffer across the loop, so every way out after this point has
  // to free it.
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    number++;
    // The interrupt check runs once in 256 lines, which keeps its cost low while a long file can
    // still be stopped.
    if (number % 256 == 0 && morvek_intr_check()) {
      free(buf);
      fclose(f);
      return fail(out, "search_tool_result: interrupted", -1);
    }
    // n includes the line's newline when there is one, and the length is passed on so that zero
    // bytes inside a line do not cut it short.
    line.assign(buf, static_cast<size_t>(n));
    if (!contains(line, qv->string.str, qv->string.len, case_sensitive)) continue;
    matches++;
    // Past the limit the loop does not stop, since the header has to give the full number of
    // matches. With 250 matching lines and a limit of 100 it reads matches=250 shown=100.
    if (shown < static_cast<size_t>(max_results)) {
      shown++;
      lines += std::to_string(number) + ":" + line;
      // Only the last line of a file can lack its newline; adding one keeps the rows of the result
      // apart.
      if (line.empty() || line.back() != '\n') lines += "\n";
    }
  }
  free(buf);
  fclose(f);
  std::string q = qv->string.str;
  std::string text = "[morvek-tool-result-search: id=" + std::string(id) + " query=\"" + q + "\" matches=";
  if (matches == 0) {
    text += "0]\n(no matches)\n";
  } else if (shown == matches) {
    text += std::to_string(matches) + "]\n" + lines;
  } else {
    text += std::to_string(matches) + " shown=" + std::to_string(shown) + "]\n" + lines + "\n";
    const char *marker = morvek_toolout_truncation_marker(arena, "matches", shown, matches,
                                                          "raise max_results or use a more specific query");
    if (marker) text += marker;
  }
  out->text = fmt(arena, text);
  return 0;
}

// ---- The three subagent tools ----------------------------------------------------

int task_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  const char *prompt = str_member(args, "prompt");
  if (!prompt || !*prompt) return fail(out, "missing or empty 'prompt'", MORVEK_TOOLS_EINVAL);
  // The raw value is fetched as well because str_member returns null for a number or an object,
  // which would otherwise pass as "no phase given".
  const morvek_json_value_t *phv = morvek_json_object_get(args, "phase");
  const char *phase = str_member(args, "phase");
  if ((phv && phv->type != MORVEK_JSON_STRING) || !phase_ok(phase))
    return fail(out, "invalid 'phase' (must be 'explore' or 'execute')", MORVEK_TOOLS_EINVAL);
  int subtasks = 0;
  // Subtasks are optional, but once present each one must be an object with a non-empty prompt.
  // The first bad item refuses the whole request.
  if (const morvek_json_value_t *st = morvek_json_object_get(args, "subtasks")) {
    if (st->type != MORVEK_JSON_ARRAY) return fail(out, "invalid 'subtasks' (must be an array)", MORVEK_TOOLS_EINVAL);
    for (size_t i = 0; i < st->array.count; i++) {
      const morvek_json_value_t *it = &st->array.items[i];
      if (it->type != MORVEK_JSON_OBJECT)
        return fail(out, "invalid 'subtasks' item (must be an object)", MORVEK_TOOLS_EINVAL);
      const char *p = str_member(it, "prompt");
      if (!p || !*p) return fail(out, "invalid 'subtasks' item (missing prompt)", MORVEK_TOOLS_EINVAL);
      if (!phase_ok(str_member(it, "phase"))) return fail(out, "invalid 'subtasks' item phase", MORVEK_TOOLS_EINVAL);
    }
    subtasks = static_cast<int>(st->array.count);
  }
  const morvek_json_value_t *wl = morvek_json_object_get(args, "tools_whitelist");
  // Only the number of entries is reported; a value that is not an array counts as 0.
  int whitelist = wl && wl->type == MORVEK_JSON_ARRAY ? static_cast<int>(wl->array.count) : 0;
  int64_t rounds = 100;
  int_member(args, "max_rounds", 100, &rounds);
  // Out-of-range values are pulled in instead of refused: 0 becomes 1 and 500 becomes 100. Doing
  // this in 64 bits first makes the later cast to int lossless.
  if (rounds < 1) rounds = 1;
  if (rounds > 100) rounds = 100;
  // Optional names may be null, and a null pointer must not reach %s in the snprintf below.
  auto none = [](const char *s) { return s ? s : "(none)"; };
  char text[1024];
  // snprintf cuts the text at the buffer's size, so very long names shorten the reply instead of
  // running past its end.
  snprintf(text, sizeof text,
           "subagent request accepted\n- phase: %s\n- subtasks: %d\n- agent_name: %s\n- model: %s\n- "
           "whitelist_count: %d\n- max_rounds: %d\n- has_inherit: %s\n- resume_id: %s\n- actual execution: harness "
           "performs nested re-entry",
           phase && *phase ? phase : "execute", subtasks, none(str_member(args, "agent_name")),
           none(str_member(args, "model")), whitelist, static_cast<int>(rounds),
           morvek_json_object_get(args, "inherit") ? "true" : "false", none(str_member(args, "resume_id")));
  out->text = fmt(arena, text);
  return 0;
}

int batch_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                  morvek_tool_output_t *out, void *) {
  // Acceptance needs a non-empty array; the acknowledgement carries just the count, and no task is
  // started here.
  const morvek_json_value_t *tasks = morvek_json_object_get(args, "tasks");
  if (!tasks || tasks->type != MORVEK_JSON_ARRAY || tasks->array.count == 0)
    return fail(out, "missing or empty 'tasks'", MORVEK_TOOLS_EINVAL);
  char text[256];
  snprintf(text, sizeof text,
           "subagent batch request accepted\n- task count: %d\n- actual execution: harness performs batch re-entry",
           static_cast<int>(tasks->array.count));
  out->text = fmt(arena, text);
  return 0;
}

int chain_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                  morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *chain = morvek_json_object_get(args, "chain");
  if (!chain || chain->type != MORVEK_JSON_ARRAY || chain->array.count == 0)
    return fail(out, "missing or empty 'chain' array", MORVEK_TOOLS_EINVAL);
  static const char *const s_modes[] = {"findings", "summary", "full_transcript", "diff_only", "compact"};
  // Every step is checked before the acknowledgement is built, so a bad last step refuses the
  // chain as a whole.
  for (size_t i = 0; i < chain->array.count; i++) {
    const morvek_json_value_t *it = &chain->array.items[i];
    if (it->type != MORVEK_JSON_OBJECT) return fail(out, "invalid chain item (must be an object)", MORVEK_TOOLS_EINVAL);
    const char *p = str_member(it, "prompt");
    if (!p || !*p) return fail(out, "chain item missing 'prompt'", MORVEK_TOOLS_EINVAL);
    // The name is optional, but a present one must be a string of 1 to 64 bytes; the length is in
    // bytes, so non-ASCII characters use up more than one each.
    if (const morvek_json_value_t *an = morvek_json_object_get(it, "agent_name"))
      if (an->type != MORVEK_JSON_STRING || an->string.len == 0 || an->string.len > 64)
        return fail(out, "chain item 'agent_name' must be 1-64 chars", MORVEK_TOOLS_EINVAL);
    if (const morvek_json_value_t *tw = morvek_json_object_get(it, "tools_whitelist"))
      if (tw->type != MORVEK_JSON_ARRAY)
        return fail(out, "chain item 'tools_whitelist' must be an array", MORVEK_TOOLS_EINVAL);
    const char *mode = str_member(it, "output_mode");
    // No mode or an empty one is accepted. Starting with true also guards the loop below: the ||
    // stops before strcmp, which must not be given a null mode.
    bool known = !mode || !*mode;
    for (const char *m : s_modes) known = known || strcmp(mode, m) == 0;
    if (!known)
      return fail(out,
                  "chain item 'output_mode' must be findings, summary, full_transcript, diff_only, or compact",
                  MORVEK_TOOLS_EINVAL);
  }
  // The fixed JSON text takes 87 characters and a size_t at most 20 digits, so 107 and the
  // terminating zero fit.
  char text[128];
  snprintf(text, sizeof text, "{\"status\":\"chain_request\",\"chain_size\":%zu,\"note\":\"harness performs sequential execution\"}",
           chain->array.count);
  out->text = fmt(arena, text);
  return 0;
}

// Puts the arguments in the order agent_tools::record wants and derives the tool's traits from one
// flag, so the two readers share one set of values and the three subagent tools another.
morvek_tool_def_t record(const char *name, const char *description, const char *params, morvek_tool_handler_fn fn,
                         bool read) {
  return agent_tools::record(name, description, params, fn,
                             {read ? "read" : "edit", read ? 0 : 1, read, read, false});
}

}  // namespace

// Both readers and morvek_tool_result_path depend on this check: since '/' and '.' are not hex
// digits, an accepted id cannot leave the results folder. Null is simply invalid, so callers may
// pass an argument lookup straight in.
bool morvek_tool_result_id_valid(const char *text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; n++) {
    char c = text[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  // The count is compared only after every character has passed, so shorter and longer hex strings
  // both fail, and so does the empty one.
  return n == 16;
}

// Checks the id again, so the result does not depend on the caller having done it. The size of
// `buf` is not passed: the caller must supply 4096 bytes.
int morvek_tool_result_path(const char *id, char *buf) {
  if (!morvek_tool_result_id_valid(id)) return -1;
  char dir[4096];
  if (morvek_tools_results_dir(dir, sizeof dir) != 0) return -1;
  int n = snprintf(buf, 4096, "%s/%s", dir, id);
  // snprintf returns the length it wanted, so 4096 or more means the path was cut. A folder of
  // 4078 characters plus the slash and 16 digits gives 4095 and fits; one character more is
  // refused.
  return n > 0 && n < 4096 ? 0 : -1;
}

// The table is static because its records are built at run time by record(); they are made on the
// first call and keep their address afterwards.
int morvek_tool_task_register(void) {
  static const morvek_tool_def_t s_defs[] = {
      record("read_tool_result",
             "Read a byte range from a large tool result that morvek persisted after emitting a [morvek-tool-result: "
             "id=...] marker. Use offset/max_bytes to page through the original output without re-running the tool.",
             kReadParams, read_handler, true),
      record("search_tool_result",
             "Search a persisted large tool result by literal text and return matching lines with line numbers. Use "
             "it with the id of a [morvek-tool-result: id=...] marker when the elided preview is not enough.",
             kSearchParams, search_handler, true),
      record("tool_task_run_batch",
             "Execute multiple subagent tasks in one batch. The harness interceptor performs the actual batch "
             "execution. Each task gets the phase-based default whitelist.",
             kBatchParams, batch_handler, false),
      record("tool_task_run",
             "Execute a subagent task. Runs a nested agent loop with the given prompt and returns the subagent's "
             "findings. The default tool whitelist depends on the phase (explore: read-only tools; execute: adds "
             "file mutation tools); other tools must be whitelisted explicitly. Subagent whitelist cannot exceed "
             "parent whitelist.",
             kTaskParams, task_handler, false),
      record("tool_task_run_chain",
             "Execute multiple subagents sequentially, passing output of each to next. Results are aggregated into "
             "one summary.",
             kChainParams, chain_handler, false),
  };
  return agent_tools::register_all(s_defs, sizeof s_defs / sizeof s_defs[0]);
}
