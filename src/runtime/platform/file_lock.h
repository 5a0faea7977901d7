// Per-path locks for the file-writing tools of one session: each path gets a
// recursive mutex of its own, so two threads never write the same file at
// once while one thread may take a path again. Paths are compared as exact
// strings; the file system is never touched. Several paths at once are taken
// only through file_lock_manager_acquire_many, whose fixed order rules out
// lock cycles.
#pragma once
#include <stddef.h>

#include <memory>

#include "runtime/core/thread.h"

enum {
  FILE_LOCK_OK = 0,
  FILE_LOCK_ERR_INVALID = -1,      // bad arguments, or an acquisition failed
  FILE_LOCK_ERR_INTERRUPTED = -4,
  FILE_LOCK_ERR_NOMEM = -12
};

struct file_lock_entry_t;

struct file_lock_manager_t {
  file_lock_entry_t **entries;  // in creation order; never removed while the manager lives
  size_t count;
  size_t capacity;              // starts at 256, doubles when full
  morvek_mutex_t *mutex;        // plain; guards the array, held only briefly
};

// NULL when memory or a mutex cannot be had.
file_lock_manager_t *file_lock_manager_new(void);
// Frees every entry not held by another thread (those are reported on stderr
// and left alone), then the manager. NULL is ignored.
void file_lock_manager_free(file_lock_manager_t *m);
// Blocks until the calling thread holds the path. 0 and *mutex (may be NULL)
// set to the path's mutex; -1 for a NULL manager or path; -12.
int file_lock_manager_acquire(file_lock_manager_t *m, const char *path, morvek_mutex_t **mutex);
// Releases one acquisition by the calling thread. 0 for NULL arguments or an
// unknown path, else the result of the unlock.
int file_lock_manager_release(file_lock_manager_t *m, const char *path);
// 1 when acquired without waiting, 0 when another thread holds it, -1, -12.
int file_lock_manager_try_acquire(file_lock_manager_t *m, const char *path);
// 1 when some thread holds the path, else 0.
int file_lock_manager_is_locked(file_lock_manager_t *m, const char *path);
// The recorded owner when the calling thread can take the lock (itself when it
// holds the path); 0 ("nobody") when no one holds it, another thread holds
// it, the path is unknown or an argument is NULL.
morvek_thread_t file_lock_manager_owner(file_lock_manager_t *m, const char *path);
// Takes all paths in one global order (a 64-bit hash of each path), checking
// the interrupt flag before each; mutexes (count slots, may be NULL) are
// filled in that order. 0; -1 bad arguments or a failed acquisition, -4
// interrupted (nothing is held after either), -12.
int file_lock_manager_acquire_many(file_lock_manager_t *m, const char *const *paths, size_t count,
                                   morvek_mutex_t **mutexes);
// Releases each non-NULL path in the given order.
void file_lock_manager_release_many(file_lock_manager_t *m, const char *const *paths, size_t count);

struct file_lock_manager_deleter {
  void operator()(file_lock_manager_t *m) const { file_lock_manager_free(m); }
};
using file_lock_manager_ptr = std::unique_ptr<file_lock_manager_t, file_lock_manager_deleter>;
