// File lock manager: one recursive mutex per path, created on first use.
// The manager mutex is held only for the table scan and a non-waiting try;
// nobody waits for a path while holding it. Hold count and owner are atomic
// so is_locked and owner may read them beside a running acquire.
#include "runtime/platform/file_lock.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "runtime/core/arena.h"

struct file_lock_entry_t {
  char *path;
  morvek_mutex_t *lock;               // recursive
  std::atomic<int64_t> holds{0};      // outstanding acquisitions
  std::atomic<morvek_thread_t> owner{0};  // last acquirer; 0 when nobody holds it
  bool in_use = false;
};

namespace {

file_lock_entry_t *find_locked(file_lock_manager_t *m, const char *path) {
  for (size_t i = 0; i < m->count; i++) {
    file_lock_entry_t *e = m->entries[i];
    if (e->in_use && strcmp(e->path, path) == 0) return e;
  }
  return nullptr;
}

// With the manager mutex held: the entry of `path`, created when new. NULL
// when memory runs out (the table unchanged).
file_lock_entry_t *find_or_create_locked(file_lock_manager_t *m, const char *path) {
  if (file_lock_entry_t *e = find_locked(m, path)) return e;
  if (m->count == m->capacity) {
    size_t ncap = m->capacity * 2;
    auto **grown = static_cast<file_lock_entry_t **>(realloc(m->entries, ncap * sizeof *m->entries));
    if (!grown) return nullptr;
    m->entries = grown;
    m->capacity = ncap;
  }
  auto *e = new (std::nothrow) file_lock_entry_t;
  if (!e) return nullptr;
  e->path = strdup(path);
  e->lock = morvek_mutex_new(1);
  if (!e->path || !e->lock) {
    free(e->path);
    morvek_mutex_free(e->lock);
    delete e;
    return nullptr;
  }
  e->in_use = true;
  m->entries[m->count++] = e;
  return e;
}

void note_acquired(file_lock_entry_t *e) {
  e->holds.fetch_add(1);
  e->owner.store(morvek_thread_self());
}

// FNV-1a with the manager's own start value; a NULL path keeps the start.
uint64_t path_hash(const char *p) {
  uint64_t h = 0x14650FB0739D0383ULL;
  if (!p) return h;
  for (; *p; p++) {
    h ^= static_cast<unsigned char>(*p);
    h *= 0x100000001B3ULL;
  }
  return h;
}

}  // namespace

file_lock_manager_t *file_lock_manager_new(void) {
  auto *m = static_cast<file_lock_manager_t *>(calloc(1, sizeof(file_lock_manager_t)));
  if (!m) return nullptr;
  m->capacity = 256;
  m->entries = static_cast<file_lock_entry_t **>(calloc(m->capacity, sizeof *m->entries));
  m->mutex = morvek_mutex_new(0);
  if (!m->entries || !m->mutex) {
    free(m->entries);
    morvek_mutex_free(m->mutex);
    free(m);
    return nullptr;
  }
  return m;
}

void file_lock_manager_free(file_lock_manager_t *m) {
  if (!m) return;
  for (size_t i = 0; i < m->count; i++) {
    file_lock_entry_t *e = m->entries[i];
    if (morvek_mutex_trylock(e->lock) != 0) {
      // Freeing a mutex another thread holds is undefined: leave it be.
      fprintf(stderr, "morvek: file_lock_manager_free: entry \"%s\" still locked, skipping (contract violation)\n",
              e->path ? e->path : "?");
      continue;
    }
    morvek_mutex_unlock(e->lock);
    morvek_mutex_free(e->lock);
    free(e->path);
    delete e;
  }
  morvek_mutex_free(m->mutex);
  free(m->entries);
  free(m);
}

int file_lock_manager_acquire(file_lock_manager_t *m, const char *path, morvek_mutex_t **mutex) {
  if (mutex) *mutex = nullptr;
  if (!m || !path) return FILE_LOCK_ERR_INVALID;
  morvek_mutex_lock(m->mutex);
  file_lock_entry_t *e = find_or_create_locked(m, path);
  if (!e) {
    morvek_mutex_unlock(m->mutex);
    return FILE_LOCK_ERR_NOMEM;
  }
  bool got = morvek_mutex_trylock(e->lock) == 0;
  morvek_mutex_unlock(m->mutex);
  // Wait outside the manager mutex so other paths stay available.
  if (!got && morvek_mutex_lock(e->lock) != 0) return FILE_LOCK_ERR_INVALID;
  note_acquired(e);
  if (mutex) *mutex = e->lock;
  return 0;
}

int file_lock_manager_release(file_lock_manager_t *m, const char *path) {
  if (!m || !path) return 0;
  morvek_mutex_lock(m->mutex);
  file_lock_entry_t *e = find_locked(m, path);
  if (!e) {
    morvek_mutex_unlock(m->mutex);
    return 0;
  }
  // The holder already has the lock (it is recursive), so the try succeeds
  // at once; it is never a blocking wait under the manager mutex.
  bool extra = morvek_mutex_trylock(e->lock) == 0;
  morvek_mutex_unlock(m->mutex);
  if (!extra) {
    // Another thread holds the path: not ours to release (-EPERM, as the
    // unlock of a mutex we do not own would say). Waiting here instead could
    // only end once the holder is done, and then release its hold for it.
    return -1;
  }
  if (e->holds.load() > 0) {
    if (e->holds.fetch_sub(1) == 1) e->owner.store(0);
  }
  morvek_mutex_unlock(e->lock);  // the level taken just above
  return morvek_mutex_unlock(e->lock);
}

int file_lock_manager_try_acquire(file_lock_manager_t *m, const char *path) {
  if (!m || !path) return FILE_LOCK_ERR_INVALID;
  morvek_mutex_lock(m->mutex);
  file_lock_entry_t *e = find_or_create_locked(m, path);
  if (!e) {
    morvek_mutex_unlock(m->mutex);
    return FILE_LOCK_ERR_NOMEM;
  }
  int got = morvek_mutex_trylock(e->lock) == 0;
  if (got) note_acquired(e);
  morvek_mutex_unlock(m->mutex);
  return got;
}

int file_lock_manager_is_locked(file_lock_manager_t *m, const char *path) {
  if (!m || !path) return 0;
  morvek_mutex_lock(m->mutex);
  file_lock_entry_t *e = find_locked(m, path);
  int held = e && e->holds.load() > 0;
  morvek_mutex_unlock(m->mutex);
  return held;
}

morvek_thread_t file_lock_manager_owner(file_lock_manager_t *m, const char *path) {
  if (!m || !path) return 0;
  morvek_mutex_lock(m->mutex);
  file_lock_entry_t *e = find_locked(m, path);
  morvek_thread_t owner = 0;
  if (e && morvek_mutex_trylock(e->lock) == 0) {
    owner = e->owner.load();
    morvek_mutex_unlock(e->lock);
  }
  morvek_mutex_unlock(m->mutex);
  return owner;
}

int file_lock_manager_acquire_many(file_lock_manager_t *m, const char *const *paths, size_t count,
                                   morvek_mutex_t **mutexes) {
  if (!m || !paths || count == 0) return FILE_LOCK_ERR_INVALID;
  if (count > (SIZE_MAX / 16) - 256) return FILE_LOCK_ERR_NOMEM;
  morvek_arena_ptr arena(morvek_arena_new((count + 256) * 16));
  if (!arena) return FILE_LOCK_ERR_NOMEM;
  struct item {
    const char *path;
    uint64_t hash;
  };
  auto *items = static_cast<item *>(morvek_arena_alloc(arena.get(), count * sizeof(item)));
  if (!items) return FILE_LOCK_ERR_NOMEM;
  for (size_t i = 0; i < count; i++) {
    item it{paths[i], path_hash(paths[i])};
    size_t j = i;  // stable insertion sort: equal hashes keep their order
    while (j > 0 && items[j - 1].hash > it.hash) {
      items[j] = items[j - 1];
      j--;
    }
    items[j] = it;
  }
  if (mutexes)
    for (size_t i = 0; i < count; i++) mutexes[i] = nullptr;
  for (size_t i = 0; i < count; i++) {
    int rc = morvek_intr_check() ? FILE_LOCK_ERR_INTERRUPTED : 0;
    if (rc == 0) {
      morvek_mutex_t *mx = nullptr;
      rc = file_lock_manager_acquire(m, items[i].path, &mx) == 0 ? 0 : FILE_LOCK_ERR_INVALID;
      if (rc == 0 && mutexes) mutexes[i] = mx;
    }
    if (rc != 0) {
      for (size_t k = 0; k < i; k++) {
        file_lock_manager_release(m, items[k].path);
        if (mutexes) mutexes[k] = nullptr;
      }
      return rc;
    }
  }
  return 0;
}

void file_lock_manager_release_many(file_lock_manager_t *m, const char *const *paths, size_t count) {
  if (!m || !paths) return;
  for (size_t i = 0; i < count; i++)
    if (paths[i]) file_lock_manager_release(m, paths[i]);
}
