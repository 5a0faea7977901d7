// Agent definitions registry, as far as the system prompt and the subagent
// runner read it. Until definitions land it loads none; it owns one arena.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

struct morvek_agent_def_t {
  const char *name;
  const char *const *tools_whitelist;
  int32_t tools_whitelist_count;
  const char *model;
  int32_t max_rounds;
  int32_t depth_limit;
  const char *body;
};

struct morvek_agents_registry_t;

// An empty registry with its own 64 KiB arena, or NULL.
morvek_agents_registry_t *morvek_agents_registry_new(void);
void morvek_agents_registry_free(morvek_agents_registry_t *reg);
// -22 for a missing argument, else 0.
int morvek_agents_load(morvek_agents_registry_t *reg, morvek_arena_t *arena);
const morvek_agent_def_t *morvek_agents_find(const morvek_agents_registry_t *reg, const char *name);
int morvek_agents_count(const morvek_agents_registry_t *reg);
