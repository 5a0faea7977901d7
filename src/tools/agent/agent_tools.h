// Small helpers shared by the agent-runtime tool families (introspection,
// task list and questions, memory and compaction, coordination): member
// access, arena texts and the way a handler reaches the running session.
// Internal to the tools area.
#pragma once
#include <string.h>

#include <string>

#include "agent/agent_access.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

namespace agent_tools {

// The string member `key`, or NULL when absent or of another type.
inline const char *str(const morvek_json_value_t *obj, const char *key) {
  const morvek_json_value_t *v = obj ? morvek_json_object_get(obj, key) : nullptr;
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// The string member `key` when it is not empty, else NULL.
inline const char *nonempty(const morvek_json_value_t *obj, const char *key) {
  const char *s = str(obj, key);
  return s && s[0] ? s : nullptr;
}

// A copy of the text in the arena; "out of memory" when the arena fails.
inline const char *text(morvek_arena_t *arena, const std::string &s) {
  char *out = morvek_arena_strndup(arena, s.data(), s.size());
  return out ? out : "out of memory";
}

inline int answer(morvek_tool_output_t *out, const char *text, int code) {
  out->text = text;
  return code;
}

// An arena-formatted answer: "out of memory" with -1 when formatting failed.
inline int answer_made(morvek_tool_output_t *out, const char *made, int code) {
  return made ? answer(out, made, code) : answer(out, "out of memory", -1);
}

// The flags of a record that differ between the agent-runtime tools.
struct record_kind_t {
  const char *group;
  int32_t risk;
  bool concurrency_safe, read_only, destructive;
};

inline morvek_tool_def_t record(const char *name, const char *description, const char *params,
                                morvek_tool_handler_fn fn, const record_kind_t &k) {
  morvek_tool_def_t d{};
  d.name = name;
  d.description = description;
  d.parameters = params;
  d.handler = fn;
  d.concurrency_safe = k.concurrency_safe ? 1 : 0;
  d.read_only = k.read_only ? 1 : 0;
  d.destructive = k.destructive ? 1 : 0;
  d.risk = k.risk;
  d.group = k.group;
  return d;
}

// Registers the records in order: their number, or the first registry code.
inline int register_all(const morvek_tool_def_t *defs, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int rc = morvek_tools_register(&defs[i]);
    if (rc != 0) return rc;
  }
  return static_cast<int>(n);
}

// The session reference the turn put into the context, with its table; NULL
// outside a turn (or when the context carries no table).
inline const morvek_agent_access_ref_t *access(const morvek_harness_config_t *cfg) {
  auto *ref = cfg ? static_cast<const morvek_agent_access_ref_t *>(cfg->agent_access) : nullptr;
  return ref && ref->table ? ref : nullptr;
}

}  // namespace agent_tools
