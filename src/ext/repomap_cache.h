// The session's cache of collected repository-map entries: reused while the
// working folder stays the same and its file watcher has seen no change.
// Ranking and formatting never touch the cache. All work on one cache happens
// under the lock its owner passes in.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"
#include "runtime/core/thread.h"
#include "runtime/platform/fswatch.h"

enum { MORVEK_REPOMAP_CACHE_ENTRIES = 2000 };

struct morvek_repomap_entry_t;  // one collected symbol of the map builder (ext/repomap.h)

struct morvek_repomap_cache_t {
  morvek_fswatch_t *watcher;  // on the working folder, or NULL
  int watcher_tried;          // 1 once creating a watcher was attempted
  char cwd[4096];             // working folder when the entries were collected
  morvek_arena_t *arena;      // owns the entries and their strings
  morvek_repomap_entry_t *entries;
  size_t count;
  int valid;  // 1 when entries were collected and may be reused
  uint64_t cursor;
  int warned;  // 1 once the partial-coverage warning was printed
};

// A zeroed cache, or NULL.
morvek_repomap_cache_t *morvek_repomap_cache_new(void);
// Frees the arena, closes the watcher and frees the record; NULL is ignored.
void morvek_repomap_cache_free(morvek_repomap_cache_t *c);
// True when the cached entries may be reused: they were collected in the
// current working folder and the watcher (when there is one) reports nothing
// new since the stored cursor, which then moves on.
bool morvek_repomap_cache_valid(morvek_repomap_cache_t *c);
// The map for the query, collecting afresh only when the cached entries are
// stale; ranking and formatting always run on copies. The whole of it,
// a ctags run included, holds `lock`. Without a cache or a lock the map is
// built afresh. The text is in the arena ("" when there is nothing).
const char *morvek_repomap_cached(morvek_repomap_cache_t *c, morvek_mutex_t *lock, morvek_arena_t *arena,
                                  const char *query, int32_t tokens, const char *rows);
