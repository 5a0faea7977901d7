// Percent-encoding of bytes outside the URI unreserved set (letters, digits,
// "-", ".", "_", "~"), the one encoder the web and text tools share so a query
// built by one reads back the same through the other.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

// Encodes `len` bytes of `text` (len 0: NUL-terminated) into the arena: every
// other byte becomes "%" and two upper-case hex digits, so a space is "%20".
// NULL text gives ""; NULL without an arena or when memory runs out.
char *morvek_url_encode(morvek_arena_t *arena, const char *text, size_t len);
