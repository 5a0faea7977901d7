// Response cache: recent web responses that carried a validator, so the web
// fetch tool can send a conditional GET and reuse the body on 304. A fixed
// slot table with a byte budget and LRU eviction, in memory only.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

struct morvek_http_cache_t;

// NULL when either limit is 0 or memory or the mutex cannot be had.
morvek_http_cache_t *morvek_http_cache_new(uint64_t slots, uint64_t budget);
void morvek_http_cache_free(morvek_http_cache_t *cache);
// 0 on a hit with copies in `arena` (body NUL-terminated; a missing
// validator comes back NULL); -2 on a miss; -22 for a NULL cache, empty URL
// or missing arena when a copy is asked for.
int morvek_http_cache_lookup(morvek_http_cache_t *cache, const char *url, morvek_arena_t *arena, char **etag,
                             char **last_modified, char **body, uint64_t *len);
// 0; -22 bad arguments or no validator; -7 body over the whole budget; -12
// out of memory or no slot. A store for a cached URL replaces that entry.
int morvek_http_cache_store(morvek_http_cache_t *cache, const char *url, const char *etag,
                            const char *last_modified, const void *body, uint64_t len);
void morvek_http_cache_remove(morvek_http_cache_t *cache, const char *url);
uint64_t morvek_http_cache_count(morvek_http_cache_t *cache);

void morvek_http_cache_global_init(uint64_t slots, uint64_t budget);
morvek_http_cache_t *morvek_http_cache_global(void);
void morvek_http_cache_global_free(void);
