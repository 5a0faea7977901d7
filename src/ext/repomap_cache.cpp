// The repository-map cache: its record, its validity check and the cached
// query. A watcher failure only makes the cache rebuild; it never reports
// stale entries as valid, and scores are never written into the cache.
#include "ext/repomap_cache.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ext/repomap.h"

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

namespace {

// Empties the cache's entries so that the next query collects again.
void drop_entries(morvek_repomap_cache_t *c) {
  if (c->arena) morvek_arena_free(c->arena);
  c->arena = nullptr;
  c->entries = nullptr;
  c->count = 0;
  c->valid = 0;
}

// Collects into the cache. False when the folder cannot be read or memory
// runs out (the cache is then left empty).
bool rebuild(morvek_repomap_cache_t *c) {
  drop_entries(c);
  if (!getcwd(c->cwd, sizeof c->cwd)) {
    c->cwd[0] = '\0';
    return false;
  }
  c->arena = morvek_arena_new(0);
  if (c->arena)
    c->entries = static_cast<morvek_repomap_entry_t *>(
        morvek_arena_calloc(c->arena, MORVEK_REPOMAP_CACHE_ENTRIES * sizeof(morvek_repomap_entry_t)));
  if (!c->entries || morvek_repomap_collect(c->arena, c->entries, &c->count) != 0) {
    drop_entries(c);
    c->cwd[0] = '\0';
    return false;
  }
  return true;
}

// Watches the working folder from now on, so the next change invalidates.
void watch(morvek_repomap_cache_t *c) {
  if (!c->watcher && !c->watcher_tried) {
    c->watcher = morvek_fswatch_new(MORVEK_FSWATCH_AUTO);
    if (!c->watcher) c->watcher = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
    c->watcher_tried = 1;
    if (c->watcher) morvek_fswatch_ignore_defaults(c->watcher);
  }
  if (!c->watcher) return;  // entries are then reused until the folder changes
  int rc = morvek_fswatch_add(c->watcher, ".", MORVEK_FSWATCH_RECURSIVE);
  if (rc != 0 && !c->warned) {
    fprintf(stderr, "morvek: repomap cache watcher partial coverage on '.': rc=%d (warning emitted once per session)\n",
            rc);
    c->warned = 1;
  }
  morvek_arena_t *tmp = morvek_arena_new(0);
  if (!tmp) return;
  uint64_t next = 0;
  if (morvek_fswatch_poll(c->watcher, tmp, 0, nullptr, nullptr, &next) == 0) c->cursor = next;
  morvek_arena_free(tmp);
}

}  // namespace

const char *morvek_repomap_cached(morvek_repomap_cache_t *c, morvek_mutex_t *lock, morvek_arena_t *arena,
                                  const char *query, int32_t tokens, const char *rows) {
  if (!c || !lock) return morvek_repomap_build(arena, query, tokens, rows);
  if (!arena) return "";
  morvek_mutex_lock(lock);
  if (!morvek_repomap_cache_valid(c)) {
    if (!rebuild(c)) {
      morvek_mutex_unlock(lock);
      return morvek_repomap_build(arena, query, tokens, rows);
    }
    watch(c);
    c->valid = 1;
  }
  // Copies of the records: scores go into them, never into the cache.
  auto *entries = static_cast<morvek_repomap_entry_t *>(
      morvek_arena_calloc(arena, MORVEK_REPOMAP_CACHE_ENTRIES * sizeof(morvek_repomap_entry_t)));
  if (!entries) {
    morvek_mutex_unlock(lock);
    return "";
  }
  size_t n = 0;
  if (rows && *rows) n = morvek_repomap_parse_lsp_rows(rows, entries, 0, arena);
  size_t take = c->count < MORVEK_REPOMAP_CACHE_ENTRIES - n ? c->count : MORVEK_REPOMAP_CACHE_ENTRIES - n;
  if (take) memcpy(entries + n, c->entries, take * sizeof(morvek_repomap_entry_t));
  n += take;
  morvek_repomap_rank(entries, n, query, static_cast<int64_t>(time(nullptr)));
  const char *text = n ? morvek_repomap_format(arena, entries, n, tokens) : morvek_arena_strdup(arena, "");
  morvek_mutex_unlock(lock);
  return text ? text : "";
}
