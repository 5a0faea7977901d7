// The repository-map cache record and its validity check. A watcher failure
// only makes the cache rebuild; it never reports stale entries as valid.
#include "ext/repomap_cache.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

morvek_repomap_cache_t *morvek_repomap_cache_new(void) {
  return static_cast<morvek_repomap_cache_t *>(calloc(1, sizeof(morvek_repomap_cache_t)));
}

void morvek_repomap_cache_free(morvek_repomap_cache_t *c) {
  if (!c) return;
  if (c->arena) morvek_arena_free(c->arena);
  morvek_fswatch_free(c->watcher);
  free(c);
}

bool morvek_repomap_cache_valid(morvek_repomap_cache_t *c) {
  if (!c || !c->valid) return false;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd) || strcmp(cwd, c->cwd) != 0) return false;
  if (!c->watcher) return true;
  morvek_arena_t *tmp = morvek_arena_new(0);
  if (!tmp) return false;
  morvek_fswatch_event_t *events = nullptr;
  uint64_t count = 0;
  uint64_t next = c->cursor;
  int rc = morvek_fswatch_poll(c->watcher, tmp, c->cursor, &events, &count, &next);
  morvek_arena_free(tmp);
  if (rc < 0) return false;
  if (count > 0) return false;
  c->cursor = next;
  return true;
}
