// The empty skills layer: no skills until the skills loader replaces it.
#include "ext/skills.h"

const char *morvek_skills_list(morvek_arena_t *) { return nullptr; }
