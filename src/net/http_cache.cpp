// Response cache (see http_cache.h).
// Must never hand a caller memory that another thread may free: hits are
// copied into the caller's arena under the lock.
#include "net/http_cache.h"

#include <stdlib.h>
#include <string.h>

#include "runtime/core/startup_data.h"
#include "runtime/core/thread.h"

namespace {

// One table slot. It owns its four heap strings, and a slot with in_use false has all of them
// NULL.
struct entry_t {
  char *url;
  char *etag;
  char *last_modified;
  // Exactly len bytes with no terminator; NULL when len is 0.
  char *body;
  uint64_t len;
  // Value of the cache's serial at the last store or hit, not a clock time; the smallest value is
  // evicted first.
  uint64_t last_use;
  bool in_use;
};

MORVEK_STARTUP_BSS morvek_http_cache_t *s_global = nullptr;

// Treats an empty string as absent. NULL can also mean that strdup failed, so the caller has to
// tell the two apart.
char *dup_or_null(const char *s) {
  if (!s || !*s) return nullptr;
  return strdup(s);
}

void clear_entry(entry_t *e) {
  free(e->url);
  free(e->etag);
  free(e->last_modified);
  free(e->body);
  // Zeroing also marks the slot free and makes a second clear harmless.
  memset(e, 0, sizeof *e);
}

}  // namespace

struct morvek_http_cache_t {
  morvek_mutex_t *mutex;
  entry_t *slots;
  uint64_t nslots;
  uint64_t budget;
  // Sum of the body lengths only; URLs and validators are not charged to the budget.
  uint64_t used;
  uint64_t entries;
  uint64_t serial;
};

morvek_http_cache_t *morvek_http_cache_new(uint64_t slots, uint64_t budget) {
  // The division keeps slots * sizeof(entry_t) from overflowing size_t.
  if (slots == 0 || budget == 0 || slots > (SIZE_MAX / sizeof(entry_t))) return nullptr;
  morvek_http_cache_t *c = (morvek_http_cache_t *)calloc(1, sizeof *c);
  if (!c) return nullptr;
  c->slots = (entry_t *)calloc((size_t)slots, sizeof(entry_t));
  c->mutex = morvek_mutex_new(0);
  if (!c->slots || !c->mutex) {
    free(c->slots);
    if (c->mutex) morvek_mutex_free(c->mutex);
    free(c);
    return nullptr;
  }
  c->nslots = slots;
  c->budget = budget;
  return c;
}

// Takes no lock, so no other thread may still be using the cache.
void morvek_http_cache_free(morvek_http_cache_t *c) {
  if (!c) return;
  for (uint64_t i = 0; i < c->nslots; i++) clear_entry(&c->slots[i]);
  free(c->slots);
  morvek_mutex_free(c->mutex);
  free(c);
}

int morvek_http_cache_lookup(morvek_http_cache_t *c, const char *url, morvek_arena_t *arena, char **etag,
                             char **last_modified, char **body, uint64_t *len) {
  if (!c || !url || !*url) return -22;
  if ((etag || last_modified || body) && !arena) return -22;
  if (etag) *etag = nullptr;
  if (last_modified) *last_modified = nullptr;
  if (body) *body = nullptr;
  if (len) *len = 0;
  int rc = -2;
  morvek_mutex_lock(c->mutex);
  for (uint64_t i = 0; i < c->nslots; i++) {
    entry_t *e = &c->slots[i];
    // in_use is tested first because a free slot has a NULL url, which strcmp must not get.
    if (!e->in_use || strcmp(e->url, url) != 0) continue;
    e->last_use = ++c->serial;
    rc = 0;
    // A failed copy turns the hit into -12, but the other outputs may already be set, so callers
    // must go by the result.
    if (etag && e->etag && !(*etag = morvek_arena_strdup(arena, e->etag))) rc = -12;
    if (last_modified && e->last_modified && !(*last_modified = morvek_arena_strdup(arena, e->last_modified)))
      rc = -12;
    if (body) {
      // The extra byte holds the terminator the stored body lacks; an empty body comes back as ""
      // rather than NULL.
      char *b = (char *)morvek_arena_alloc(arena, (size_t)e->len + 1);
      if (!b) {
        rc = -12;
      } else {
        if (e->len) memcpy(b, e->body, (size_t)e->len);
        b[e->len] = '\0';
        *body = b;
      }
    }
    if (len) *len = e->len;
    break;
  }
  morvek_mutex_unlock(c->mutex);
  return rc;
}

int morvek_http_cache_store(morvek_http_cache_t *c, const char *url, const char *etag, const char *last_modified,
                            const void *body, uint64_t len) {
  if (!c || !url || !*url) return -22;
  if ((!etag || !*etag) && (!last_modified || !*last_modified)) return -22;
  if (!body && len) return -22;
  if (len > c->budget) return -7;
  // The new entry is built in full before the lock is taken, so running out of memory leaves the
  // cache as it was and other threads do not wait for the copying.
  entry_t n = {};
  n.url = strdup(url);
  n.etag = dup_or_null(etag);
  n.last_modified = dup_or_null(last_modified);
  n.len = len;
  if (len) {
    n.body = (char *)malloc((size_t)len);
    if (n.body) memcpy(n.body, body, (size_t)len);
  }
  // A NULL copy is an error only if the caller gave a non-empty value.
  if (!n.url || (etag && *etag && !n.etag) || (last_modified && *last_modified && !n.last_modified) ||
      (len && !n.body)) {
    clear_entry(&n);
    return -12;
  }
  n.in_use = true;
  morvek_mutex_lock(c->mutex);
  for (uint64_t i = 0; i < c->nslots; i++) {
    entry_t *e = &c->slots[i];
    if (!e->in_use || strcmp(e->url, url) != 0) continue;
    c->used -= e->len;
    // The old strings must be freed before the slot is overwritten. The struct assignment then
    // hands n's pointers to the slot, so n must not be cleared afterwards; entries stays the same.
    clear_entry(e);
    *e = n;
    e->last_use = ++c->serial;
    c->used += len;
    morvek_mutex_unlock(c->mutex);
    return 0;
  }
  // Evicts the least recently used entry until a slot is free and the body fits. With budget 100,
  // bodies of 40, 30 and 20 from oldest to newest and a new one of 50, 90 + 50 is too much;
  // dropping the 40 leaves 50 + 50, which fits. An emptied table always has room, since len was
  // checked against the budget above.
  while (c->entries > 0 && (c->entries >= c->nslots || c->used + len > c->budget)) {
    entry_t *oldest = nullptr;
    for (uint64_t i = 0; i < c->nslots; i++)
      if (c->slots[i].in_use && (!oldest || c->slots[i].last_use < oldest->last_use)) oldest = &c->slots[i];
    if (!oldest) break;
    c->used -= oldest->len;
    c->entries--;
    clear_entry(oldest);
  }
  for (uint64_t i = 0; i < c->nslots; i++) {
    entry_t *e = &c->slots[i];
    if (e->in_use) continue;
    *e = n;
    e->last_use = ++c->serial;
    c->used += len;
    c->entries++;
    morvek_mutex_unlock(c->mutex);
    return 0;
  }
  morvek_mutex_unlock(c->mutex);
  // No slot took the copies, so n still owns them.
  clear_entry(&n);
  return -12;
}

void morvek_http_cache_remove(morvek_http_cache_t *c, const char *url) {
  if (!c || !url) return;
  morvek_mutex_lock(c->mutex);
  for (uint64_t i = 0; i < c->nslots; i++) {
    entry_t *e = &c->slots[i];
    if (!e->in_use || strcmp(e->url, url) != 0) continue;
    c->used -= e->len;
    c->entries--;
    clear_entry(e);
    // One match is enough, because a store replaces an entry with the same URL instead of adding a
    // second.
    break;
  }
  morvek_mutex_unlock(c->mutex);
}

uint64_t morvek_http_cache_count(morvek_http_cache_t *c) {
  if (!c) return 0;
  morvek_mutex_lock(c->mutex);
  uint64_t n = c->entries;
  morvek_mutex_unlock(c->mutex);
  return n;
}

// Once a cache exists, later calls ignore their arguments; after a failed creation the next call
// tries again.
void morvek_http_cache_global_init(uint64_t slots, uint64_t budget) {
  if (!s_global) s_global = morvek_http_cache_new(slots, budget);
}

morvek_http_cache_t *morvek_http_cache_global(void) { return s_global; }

void morvek_http_cache_global_free(void) {
  morvek_http_cache_free(s_global);
  // Resetting the pointer lets a later init build a new cache and makes a repeated free do
  // nothing.
  s_global = nullptr;
}
