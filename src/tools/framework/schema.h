// Checks a call's parsed arguments against its tool's JSON Schema: the subset
// the tool schemas use, first violation only, reported as one line that
// starts with the offending value's path ("$", ".name", "[i]").
#pragma once
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// 0, or -1301 with the message in the arena (NULL when it cannot be made).
// 0 for a NULL tool, an empty parameters text or a root that is no object.
int morvek_tools_validate_args(const morvek_tool_def_t *tool, const morvek_json_value_t *args,
                               morvek_arena_t *arena, const char **message);
int morvek_schema_validate(const morvek_json_value_t *schema, const morvek_json_value_t *value, const char *path,
                           morvek_arena_t *arena, const char **message);
// "object", "array", "string", "number", "boolean", "integer"; any other name
// accepts every value.
bool morvek_schema_type_matches(const morvek_json_value_t *value, const char *type);
