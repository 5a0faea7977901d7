// Tool list of a request: filters the registry into the request's tool array.
// It never changes a record; compact descriptions are composed in the arena.
#include "agent/tool_list.h"

#include <string.h>

#include "tools/framework/tool.h"

namespace {

// The 20-byte rows just hold the longest name, apply_context_patch, with its 19 characters and the
// NUL. tool_info has to keep its full schema, because the compact descriptions of other tools send
// the model to it.
const char s_core_tools[][20] = {
    "read_file",  "hex_dump",     "list_dir",   "search_files",   "glob",        "tree",
    "bash",       "edit_file",    "multi_edit", "apply_context_patch", "apply_unified_diff",
    "git_status", "git_diff",     "git_log",    "git_show",       "repository_map",
    "todo_write", "list_tools",   "tool_info",  "session_status", "suggestion",
};
static_assert(sizeof s_core_tools / sizeof s_core_tools[0] == 21);

const char *const kGenericSchema = "{\"type\":\"object\",\"additionalProperties\":true}";

}  // namespace

int morvek_str_in_list(const char *text, const char *const *list, int32_t count) {
  if (!text || !list || count <= 0) return 0;
  for (int32_t i = 0; i < count; i++)
    if (list[i] && strcmp(list[i], text) == 0) return 1;
  return 0;
}

int morvek_toollist_is_core(const char *name) {
  if (!name) return 0;
  for (const char *core : s_core_tools)
    if (strcmp(core, name) == 0) return 1;
  return 0;
}

void morvek_toollist_add(const morvek_tool_def_t *t, void *ctx) {
  auto *l = static_cast<morvek_toollist_t *>(ctx);
  if (!t || !t->name || !l || !l->tools) return;
  // A count of zero means no filter rather than an empty list. The match uses the record's own
  // name, so an MCP tool is listed by that name and not by its wire form.
  if (l->whitelist_count > 0 && !morvek_str_in_list(t->name, l->whitelist, l->whitelist_count)) return;
  if (l->no_web_tools && ((t->group && strcmp(t->group, "web") == 0) || strncmp(t->name, "web_", 4) == 0)) return;
  morvek_api_tool_def_t &e = l->tools[l->count];
  e.name = t->name;
  if (t->mcp) {
    // Providers accept only letters, digits, "_" and "-" in a function name:
    // "server:tool" goes out in its wire form, which the lookup maps back.
    char wire[MORVEK_TOOLS_NAME_MAX + 1];
    morvek_tools_wire_name(t, wire, sizeof wire);
    if (const char *w = morvek_arena_strdup(l->arena, wire)) e.name = w;
  }
  if (!l->compact || morvek_toollist_is_core(t->name)) {
    e.description = t->description;
    e.parameters = t->parameters;
  } else if (!t->description) {
    e.description = "";
    e.parameters = kGenericSchema;
  } else {
    // The original description stays in front, so the model can still choose the tool; only the
    // argument details move behind a tool_info call.
    e.description = morvek_arena_printf(
        l->arena,
        "%s. Compact schema mode: call tool_info with name=\"%s\" for the exact argument contract before using "
        "uncommon fields.",
        t->description, t->name);
    if (!e.description) e.description = t->description;
    e.parameters = kGenericSchema;
  }
  // Still needed for a core tool without a description, which the first branch copied as NULL;
  // outside compact mode the NULL is kept.
  if (l->compact && !t->description) e.description = "";
  l->count++;
}

void morvek_toollist_add_plan(const morvek_tool_def_t *t, void *ctx) {
  if (t && t->read_only) morvek_toollist_add(t, ctx);
}

// Unlike the plan filter this one also drops hidden tools. The whitelist and compact checks of the
// shared adder do nothing here, since the build returns before it sets them.
void morvek_toollist_add_review(const morvek_tool_def_t *t, void *ctx) {
  if (t && t->read_only && !t->hidden) morvek_toollist_add(t, ctx);
}

int morvek_toollist_build(const morvek_agent_options_t *opts, bool review, morvek_arena_t *arena,
                          morvek_toollist_t *out) {
  if (!opts || !arena || !out) return -22;
  *out = {};
  int n = morvek_tools_count();
  // The adder does not check the capacity, so it relies on the registry walk passing no more than
  // `n` records. The extra element keeps the request above zero bytes when the registry is empty.
  out->tools = static_cast<morvek_api_tool_def_t *>(morvek_arena_calloc(arena, sizeof(morvek_api_tool_def_t) * (n + 1)));
  if (!out->tools) return -12;
  out->arena = arena;
  out->no_web_tools = opts->no_web_tools != 0;
  if (review) {
    morvek_tools_foreach(morvek_toollist_add_review, out);
    return 0;
  }
  out->whitelist = opts->tools_whitelist;
  out->whitelist_count = opts->tools_whitelist_count;
  out->compact = opts->tool_schema_mode && strcmp(opts->tool_schema_mode, "compact") == 0;
  morvek_tools_foreach(opts->permission_mode == MORVEK_PERM_PLAN ? morvek_toollist_add_plan : morvek_toollist_add, out);
  return 0;
}
