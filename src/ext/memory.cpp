// The empty memory layer: no entries until the memory store replaces it.
#include "ext/memory.h"

const char *morvek_memory_prompt_block(morvek_arena_t *) { return nullptr; }

int morvek_memory_read(int scope, const char *, const char *name, morvek_arena_t *arena, morvek_memory_entry_t *out) {
  if ((scope != 0 && scope != 1) || !name || !*name || !arena || !out) return -22;
  return -2;
}
