// Skills, as far as the system prompt reads them: the "- name — description"
// list. Until skills land this layer knows none and reads nothing.
#pragma once
#include "runtime/core/arena.h"

// One line per skill starting with "- ", or NULL when there are none.
const char *morvek_skills_list(morvek_arena_t *arena);
