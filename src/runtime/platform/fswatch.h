// File watcher: reports changes below watched paths as a stream of numbered
// events, so several readers each keep a cursor and ask for what is newer.
// Back ends: inotify and polling (snapshot comparison). Events that cannot be
// kept are never lost silently: a reader behind them first gets an
// events-lost entry. A watcher has no lock; use it from one thread at a time.
#pragma once
#include <stdint.h>

#include <memory>

#include "runtime/core/arena.h"

enum {
  MORVEK_FSWATCH_ERR_INVALID = -1600,
  MORVEK_FSWATCH_ERR_SYSCALL = -1601,
  MORVEK_FSWATCH_ERR_NOT_WATCHED = -1602,
  MORVEK_FSWATCH_ERR_UNAVAILABLE = -1603,
  MORVEK_FSWATCH_ERR_NOMEM = -1604
};

// Back-end kinds; 0 asks morvek_fswatch_new to choose.
enum { MORVEK_FSWATCH_AUTO = 0, MORVEK_FSWATCH_POLLING = 1, MORVEK_FSWATCH_INOTIFY = 2, MORVEK_FSWATCH_KQUEUE = 3 };

// Event types.
enum {
  MORVEK_FSWATCH_CREATED = 1,
  MORVEK_FSWATCH_MODIFIED = 2,
  MORVEK_FSWATCH_DELETED = 4,
  MORVEK_FSWATCH_LOST = 16  // events were dropped; the path is empty
};

// Watch flags.
enum { MORVEK_FSWATCH_RECURSIVE = 1 };

struct morvek_fswatch_event_t {
  const char *path;  // copy in the caller's arena
  int32_t type;
  int32_t is_dir;
};

struct morvek_fswatch_ops_t {
  int (*add)(void *state, const char *path, int flags);
  int (*remove)(void *state, const char *path);
  int (*add_ignore)(void *state, const char *name);
  int (*is_ignored)(void *state, const char *path);
  int (*fd)(void *state);
  int (*poll)(void *state, morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events, uint64_t *count,
              uint64_t *next);
  void (*close)(void *state);
};

struct morvek_fswatch_t {
  int32_t kind;         // MORVEK_FSWATCH_POLLING / _INOTIFY
  const char *name;     // "polling" or "inotify"
  void *state;          // owned by the back end
  morvek_fswatch_ops_t ops;
};

// Kind 0 follows MORVEK_FSWATCH_BACKEND ("polling", "inotify"; else inotify)
// and never falls back; 1 polling, 2 inotify; 3 (kqueue) and any other kind
// give NULL, as does a back end that fails to start.
morvek_fswatch_t *morvek_fswatch_new(int kind);
void morvek_fswatch_free(morvek_fswatch_t *w);
// The kind, 0 for NULL.
int morvek_fswatch_backend(const morvek_fswatch_t *w);
// Watches a path (flags: MORVEK_FSWATCH_RECURSIVE). 0 or a code above.
int morvek_fswatch_add(morvek_fswatch_t *w, const char *path, int flags);
// -1602 when nothing matched.
int morvek_fswatch_remove(morvek_fswatch_t *w, const char *path);
// Names (single path components) skipped below watched paths.
int morvek_fswatch_add_ignore(morvek_fswatch_t *w, const char *name);
// Adds the 13 default names (.git, build, target, node_modules, ...).
int morvek_fswatch_ignore_defaults(morvek_fswatch_t *w);
// 1 when any "/"-separated component of the path is an ignored name.
int morvek_fswatch_is_ignored(morvek_fswatch_t *w, const char *path);
// The inotify descriptor (readable when events wait); -1 for polling and NULL.
int morvek_fswatch_fd(morvek_fswatch_t *w);
// Events with a sequence number above `since` (an events-lost entry first when
// some were dropped), in the arena; *next gets the cursor for the next call.
// Since 0 returns no events, only the cursor. events and count are both given
// or both NULL. 0 or a code above.
int morvek_fswatch_poll(morvek_fswatch_t *w, morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events,
                        uint64_t *count, uint64_t *next);

struct morvek_fswatch_deleter {
  void operator()(morvek_fswatch_t *w) const { morvek_fswatch_free(w); }
};
using morvek_fswatch_ptr = std::unique_ptr<morvek_fswatch_t, morvek_fswatch_deleter>;
