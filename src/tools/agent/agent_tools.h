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

// The session reference the turn put into the context, with its table; NULL
// outside a turn (or when the context carries no table).
inline const morvek_agent_access_ref_t *access(const morvek_harness_config_t *cfg) {
  auto *ref = cfg ? static_cast<const morvek_agent_access_ref_t *>(cfg->agent_access) : nullptr;
  return ref && ref->table ? ref : nullptr;
}

}  // namespace agent_tools
