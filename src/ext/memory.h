// Memory store, as far as the system prompt reads it. Until the memory store
// lands this layer holds no entries; it never touches the disk.
#pragma once
#include "runtime/core/arena.h"

struct morvek_memory_entry_t {
  const char *name, *description, *type, *body;
};

// "=== Memory Index ===" and one "\n\n=== Memory: " section per entry, or NULL
// when there is no memory.
const char *morvek_memory_prompt_block(morvek_arena_t *arena);
// 0 found, -2 not found, -22 bad arguments.
int morvek_memory_read(int scope, const char *type, const char *name, morvek_arena_t *arena,
                       morvek_memory_entry_t *out);
