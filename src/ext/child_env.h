// The environment of a long-lived child server (MCP stdio servers, language
// servers): ours without credentials, then the server's configured pairs.
// Never hands a provider key or another secret to a child it did not ask for.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

// A NULL-terminated "NAME=value" array in the arena: every inherited variable
// except those the bash tool's filter blocks (MORVEK_*, LD_*, named keys,
// names holding TOKEN, SECRET, PASSWORD...) and every provider's api_key_env
// variable; then the configured pairs, unfiltered and last, each replacing an
// inherited entry of the same name (a name given twice: the later value).
// Pairs with an empty or NULL name, a name holding '=', or a NULL value are
// skipped. NULL when the arena runs out.
char **morvek_ext_child_env(morvek_arena_t *arena, const char *const *names, const char *const *values,
                            size_t count);
