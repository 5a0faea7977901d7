// The empty agent registry: it owns its arena and holds no definitions until
// the definitions loader replaces it.
#include "ext/agents.h"

#include <stdlib.h>
#include <string.h>

struct morvek_agents_registry_t {
  morvek_arena_t *arena;
  const morvek_agent_def_t *defs;
  int32_t count;
};

morvek_agents_registry_t *morvek_agents_registry_new(void) {
  auto *reg = static_cast<morvek_agents_registry_t *>(calloc(1, sizeof(morvek_agents_registry_t)));
  if (!reg) return nullptr;
  reg->arena = morvek_arena_new(65536);
  if (!reg->arena) {
    free(reg);
    return nullptr;
  }
  return reg;
}

void morvek_agents_registry_free(morvek_agents_registry_t *reg) {
  if (!reg) return;
  morvek_arena_free(reg->arena);
  free(reg);
}

int morvek_agents_load(morvek_agents_registry_t *reg, morvek_arena_t *arena) {
  if (!reg || !arena) return -22;
  return 0;
}

const morvek_agent_def_t *morvek_agents_find(const morvek_agents_registry_t *reg, const char *name) {
  if (!reg || !name) return nullptr;
  for (int32_t i = 0; i < reg->count; i++)
    if (reg->defs[i].name && strcmp(reg->defs[i].name, name) == 0) return &reg->defs[i];
  return nullptr;
}

int morvek_agents_count(const morvek_agents_registry_t *reg) { return reg ? reg->count : 0; }
