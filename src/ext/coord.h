// Coordination between agents that run side by side in one session: a shared
// key/value store with a fixed number of slots and least-recently-used
// replacement, and a coordinator with a ring of events and named barriers.
// Both are safe from any thread; each holds one mutex for the whole of every
// operation (a barrier or receive wait sleeps with it released). Nothing here
// prints; failures are reported only by the result.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/thread.h"

enum {
  MORVEK_COORD_FAIL = -1,    // missing argument, no slot, ring full, time-out, shutdown
  MORVEK_COORD_ENOMEM = -12,  // a copy could not be made
  MORVEK_COORD_STOPPED = -4   // a barrier wait abandoned by its stop callback
};
enum { MORVEK_COORD_BARRIER_MAX = 16, MORVEK_COORD_STOP_SLICE_MS = 200 };
enum { MORVEK_COORD_EV_BROADCAST = 0, MORVEK_COORD_EV_BARRIER = 2 };

struct morvek_coord_slot_t {
  char *key;
  char *value;
  uint64_t serial;  // the use counter at the entry's last write or read
  uint8_t used;
};

struct morvek_coord_shared_t {
  morvek_coord_slot_t *slots;
  size_t handed_out;  // slots given out so far; grows to capacity, never shrinks
  size_t capacity;
  uint64_t use_counter;
  morvek_mutex_t *mutex;
};

struct morvek_coord_event_t {
  int32_t kind;
  char *from;
  char *to;
  char *payload;
  int64_t timestamp;  // wall clock, milliseconds
  uint8_t used;
};

struct morvek_coord_barrier_t {
  char *name;
  uint64_t arrived;
  int32_t generation;
  uint8_t used;
};

struct morvek_coord_t {
  morvek_coord_event_t *events;
  morvek_coord_barrier_t *barriers;
  size_t capacity;          // events the ring holds
  size_t barrier_capacity;  // min(capacity, 16)
  size_t head, tail, count;
  morvek_mutex_t *mutex;
  morvek_cond_t *cond;  // on the monotonic clock
  uint8_t shutdown;
};

// ---- Shared store -------------------------------------------------------------

// A store of `slots` entries, or NULL for 0 slots or when memory runs out.
morvek_coord_shared_t *morvek_coord_shared_new(size_t slots);
// Frees every entry, the mutex and the store; NULL is ignored.
void morvek_coord_shared_free(morvek_coord_shared_t *s);
// Stores a copy of `value` under `key`: in a fresh or freed slot while one is
// left, else replacing the least recently used entry. 0; -1 missing argument or no slot; -12 when a
// copy fails (an existing value then stays).
int morvek_coord_shared_set(morvek_coord_shared_t *s, const char *key, const char *value);
// A heap copy of the value (the caller frees it), or NULL when absent.
char *morvek_coord_shared_get(morvek_coord_shared_t *s, const char *key);
// 0, or -1 when absent.
int morvek_coord_shared_delete(morvek_coord_shared_t *s, const char *key);
// Heap copies of the live keys, taken under one hold of the lock, in a heap
// array: the caller frees each key, then the array (morvek_coord_shared_keys_free
// does both). NULL when there are none or memory runs out.
char **morvek_coord_shared_keys(morvek_coord_shared_t *s, size_t *count);
void morvek_coord_shared_keys_free(char **keys, size_t count);
size_t morvek_coord_shared_count(morvek_coord_shared_t *s);
// Frees every entry and resets the use counter.
void morvek_coord_shared_clear(morvek_coord_shared_t *s);

// ---- Coordinator ----------------------------------------------------------------

// A coordinator with a ring of `events` entries and min(events, 16) barriers,
// or NULL for 0 events or when memory runs out.
morvek_coord_t *morvek_coord_new(size_t events);
// Sets the shutdown flag, wakes every waiter and frees everything. Call it only
// once no thread waits on the coordinator any more.
void morvek_coord_free(morvek_coord_t *c);
// Queues a copy of `ev` (kind, from, to, payload, timestamp; NULL strings stay
// NULL). 0, or -1 when the ring is full, an argument is missing or a copy fails.
int morvek_coord_post(morvek_coord_t *c, const morvek_coord_event_t *ev);
// Hands the oldest event over (its strings now belong to the caller; release
// them with morvek_coord_event_clear). A negative timeout waits without limit,
// 0 checks once. 0, or -1 when none arrived in time or on shutdown.
int morvek_coord_receive(morvek_coord_t *c, morvek_coord_event_t *out, int64_t timeout_ms);
// Waits until `participants` callers arrived at barrier `name`. A timeout of 0
// waits without limit. 0 released; -1 time-out, shutdown, bad arguments or all
// barriers in use.
int morvek_coord_barrier_wait(morvek_coord_t *c, const char *name, uint64_t participants, int64_t timeout_ms);
// As morvek_coord_barrier_wait, but sleeps in slices of at most 200 ms and
// calls `stop(ctx)` between them; when it returns non-zero the arrival is
// withdrawn, every waiter is woken and the result is -4 (MORVEK_COORD_STOPPED).
int morvek_coord_barrier_wait_stop(morvek_coord_t *c, const char *name, uint64_t participants, int64_t timeout_ms,
                                   int (*stop)(void *), void *ctx);
// Queued events (0 for NULL); 1 when nothing is queued or no coordinator.
size_t morvek_coord_pending(morvek_coord_t *c);
int morvek_coord_empty(morvek_coord_t *c);
// Frees the strings of a received event and zeroes it.
void morvek_coord_event_clear(morvek_coord_event_t *ev);
