// The tool list of one request, rebuilt every round from the registry in
// registration order: the normal filter (whitelist, no-web-tools, compact
// schemas), the plan-mode filter and the closing review round's filter.
#pragma once
#include <stdint.h>

#include "agent/agent_options.h"
#include "net/api.h"
#include "runtime/core/arena.h"

struct morvek_tool_def_t;

// Travels with the list while it is filled.
struct morvek_toollist_t {
  morvek_api_tool_def_t *tools;  // room for every registered tool
  int32_t count;
  const char *const *whitelist;
  int32_t whitelist_count;
  bool no_web_tools;
  bool compact;                  // tool_schema_mode is exactly "compact"
  morvek_arena_t *arena;         // for composed descriptions
};

void morvek_toollist_add(const morvek_tool_def_t *tool, void *list);
void morvek_toollist_add_plan(const morvek_tool_def_t *tool, void *list);
void morvek_toollist_add_review(const morvek_tool_def_t *tool, void *list);
// 1 when a non-NULL entry equals the text; 0 for NULL text or array or count <= 0.
int morvek_str_in_list(const char *text, const char *const *list, int32_t count);
// 1 for the 21 tools that keep their full schema in compact mode.
int morvek_toollist_is_core(const char *name);

// The list of a round: the plan adder in plan mode (4), else the normal one;
// `review` picks the review adder with no whitelist and no compact mode.
// 0 with `out` filled, or -12 when the arena runs out.
int morvek_toollist_build(const morvek_agent_options_t *opts, bool review, morvek_arena_t *arena,
                          morvek_toollist_t *out);
