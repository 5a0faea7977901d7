// The listing and search steps of the memory tools, reached by their tests.
// Internal to the tools area.
#pragma once
#include <stddef.h>

#include <string>

#include "runtime/core/arena.h"

struct morvek_regex_t;

// 1 when the needle occurs in the text, ASCII letters compared without case;
// an empty needle always matches.
int morvek_memory_contains_nocase(const char *text, const char *needle);
// Appends "[scope/type] name — description\n" for every memory of the scope
// whose type matches a non-empty filter, or "[scope: unavailable]\n" when the
// scope cannot be listed.
void morvek_memory_list_scope(int scope, const char *type, morvek_arena_t *arena, std::string &out);
// Appends the scope's matching description and body lines to buf (length
// *len, capacity cap) until *count reaches max; a match that does not fit
// raises *dropped instead of being appended. `re` NULL means a substring
// search without case.
void morvek_memory_search_scope(int scope, const char *word, const char *query, const morvek_regex_t *re, size_t max,
                                size_t *count, size_t *dropped, morvek_arena_t *arena, char *buf, size_t *len,
                                size_t cap);
