// The session's shared key/value store and event coordinator. Every operation
// holds the object's one mutex throughout; no operation ever holds both
// objects' locks, and nothing here prints.
#include "ext/coord.h"

#include <stdlib.h>
#include <string.h>

namespace {

// A heap copy, or NULL (also for NULL input).
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Zeroing after the frees also resets `used` and `serial`, so the slot counts as free at once and
// a second clear does no harm.
void slot_clear(morvek_coord_slot_t *e) {
  free(e->key);
  free(e->value);
  *e = morvek_coord_slot_t{};
}

// The caller must hold the store's lock, and the result is good only while it does. Slots past
// `handed_out` were never used, so the scan stops there; `used` is tested first because a free
// slot has a NULL key.
morvek_coord_slot_t *find_live(morvek_coord_shared_t *s, const char *key) {
  for (size_t i = 0; i < s->handed_out; i++)
    if (s->slots[i].used && strcmp(s->slots[i].key, key) == 0) return &s->slots[i];
  return nullptr;
}

// The counter rises before it is stored, so live entries have distinct serials from 1 up and the
// smallest one marks the entry left alone longest.
void touch(morvek_coord_shared_t *s, morvek_coord_slot_t *e) { e->serial = ++s->use_counter; }

// The slot a new key goes to: a fresh one while any is left, then the lowest
// freed slot, and only when every slot holds a live entry the least recently
// used one (a live value is never dropped while room is free).
morvek_coord_slot_t *choose_slot(morvek_coord_shared_t *s) {
  if (s->handed_out < s->capacity) return &s->slots[s->handed_out++];
  for (size_t i = 0; i < s->handed_out; i++)
    if (!s->slots[i].used) return &s->slots[i];
  // Example with two slots: setting a and b gives serials 1 and 2, reading a raises it to 3, so a
  // new key c replaces b.
  morvek_coord_slot_t *lru = nullptr;
  for (size_t i = 0; i < s->handed_out; i++)
    if (!lru || s->slots[i].serial < lru->serial) lru = &s->slots[i];
  return lru;
}

// Holds the mutex for the enclosing scope, so every early return below unlocks it. Copying is
// disabled because a second destructor would unlock it again.
struct Locked {
  morvek_mutex_t *m;
  explicit Locked(morvek_mutex_t *mutex) : m(mutex) { morvek_mutex_lock(m); }
  ~Locked() { morvek_mutex_unlock(m); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

}  // namespace

// ---- Shared store ---------------------------------------------------------------

morvek_coord_shared_t *morvek_coord_shared_new(size_t slots) {
  if (slots == 0) return nullptr;
  auto *s = static_cast<morvek_coord_shared_t *>(calloc(1, sizeof(morvek_coord_shared_t)));
  if (!s) return nullptr;
  s->slots = static_cast<morvek_coord_slot_t *>(calloc(slots, sizeof(morvek_coord_slot_t)));
  s->mutex = morvek_mutex_new(0);
  s->capacity = slots;
  // One check covers both allocations: the free function copes with a half-built store, since
  // calloc left the missing parts NULL.
  if (!s->slots || !s->mutex) {
    morvek_coord_shared_free(s);
    return nullptr;
  }
  return s;
}

void morvek_coord_shared_free(morvek_coord_shared_t *s) {
  if (!s) return;
  if (s->slots)
    for (size_t i = 0; i < s->capacity; i++) slot_clear(&s->slots[i]);
  free(s->slots);
  morvek_mutex_free(s->mutex);
  free(s);
}

int morvek_coord_shared_set(morvek_coord_shared_t *s, const char *key, const char *value) {
  if (!s || !key || !value) return MORVEK_COORD_FAIL;
  Locked hold(s->mutex);
  if (morvek_coord_slot_t *e = find_live(s, key)) {
    // The copy is made before the old value is freed, so running out of memory leaves the entry as
    // it was.
    char *copy = strdup(value);
    if (!copy) return MORVEK_COORD_ENOMEM;
    free(e->value);
    e->value = copy;
    touch(s, e);
    return 0;
  }
  morvek_coord_slot_t *e = choose_slot(s);
  if (!e) return MORVEK_COORD_FAIL;
  slot_clear(e);
  e->key = strdup(key);
  e->value = strdup(value);
  if (!e->key || !e->value) {
    slot_clear(e);
    return MORVEK_COORD_ENOMEM;
  }
  touch(s, e);
  // Marked used only once both strings exist, which is what lets lookups compare the key without a
  // NULL check.
  e->used = 1;
  return 0;
}

char *morvek_coord_shared_get(morvek_coord_shared_t *s, const char *key) {
  if (!s || !key) return nullptr;
  Locked hold(s->mutex);
  morvek_coord_slot_t *e = find_live(s, key);
  if (!e) return nullptr;
  char *copy = strdup(e->value);
  // A successful read counts as use and protects the entry from replacement; a failed copy leaves
  // its age unchanged.
  if (copy) touch(s, e);
  return copy;
}

int morvek_coord_shared_delete(morvek_coord_shared_t *s, const char *key) {
  if (!s || !key) return MORVEK_COORD_FAIL;
  Locked hold(s->mutex);
  morvek_coord_slot_t *e = find_live(s, key);
  if (!e) return MORVEK_COORD_FAIL;
  // `handed_out` stays as it is, so the freed slot is taken again only after the fresh ones have
  // run out.
  slot_clear(e);
  return 0;
}

char **morvek_coord_shared_keys(morvek_coord_shared_t *s, size_t *count) {
  // Set first, so every path that returns NULL also reports 0 keys.
  if (count) *count = 0;
  if (!s) return nullptr;
  Locked hold(s->mutex);
  size_t live = 0;
  for (size_t i = 0; i < s->handed_out; i++) live += s->slots[i].used ? 1 : 0;
  if (live == 0) return nullptr;
  // Copies: another thread may replace or delete an entry as soon as the lock
  // is released.
  auto **keys = static_cast<char **>(calloc(live, sizeof(char *)));
  if (!keys) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < s->handed_out; i++) {
    if (!s->slots[i].used) continue;
    keys[n] = strdup(s->slots[i].key);
    if (!keys[n]) {
      // Only the first `n` keys were copied, so only those are freed, together with the array.
      morvek_coord_shared_keys_free(keys, n);
      return nullptr;
    }
    n++;
  }
  if (count) *count = n;
  return keys;
}

void morvek_coord_shared_keys_free(char **keys, size_t count) {
  if (!keys) return;
  for (size_t i = 0; i < count; i++) free(keys[i]);
  free(keys);
}

size_t morvek_coord_shared_count(morvek_coord_shared_t *s) {
  if (!s) return 0;
  Locked hold(s->mutex);
  size_t live = 0;
  for (size_t i = 0; i < s->handed_out; i++) live += s->slots[i].used ? 1 : 0;
  return live;
}

void morvek_coord_shared_clear(morvek_coord_shared_t *s) {
  if (!s) return;
  Locked hold(s->mutex);
  // `handed_out` is kept: with four slots and two given out, the next new keys go to slots 2 and
  // 3, then back to 0.
  for (size_t i = 0; i < s->capacity; i++) slot_clear(&s->slots[i]);
  s->use_counter = 0;
}

// ---- Coordinator ------------------------------------------------------------------

morvek_coord_t *morvek_coord_new(size_t events) {
  // The ring positions are taken modulo the capacity, so it must not be 0.
  if (events == 0) return nullptr;
  auto *c = static_cast<morvek_coord_t *>(calloc(1, sizeof(morvek_coord_t)));
  if (!c) return nullptr;
  c->capacity = events;
  const size_t max_barriers = MORVEK_COORD_BARRIER_MAX;
  c->barrier_capacity = events < max_barriers ? events : max_barriers;
  c->events = static_cast<morvek_coord_event_t *>(calloc(events, sizeof(morvek_coord_event_t)));
  c->barriers = static_cast<morvek_coord_barrier_t *>(calloc(c->barrier_capacity, sizeof(morvek_coord_barrier_t)));
  c->mutex = morvek_mutex_new(0);
  c->cond = morvek_cond_new(1);  // monotonic: a clock change neither ends nor stretches a wait
  if (!c->events || !c->barriers || !c->mutex || !c->cond) {
    morvek_coord_free(c);
    return nullptr;
  }
  return c;
}

void morvek_coord_event_clear(morvek_coord_event_t *ev) {
  if (!ev) return;
  free(ev->from);
  free(ev->to);
  free(ev->payload);
  *ev = morvek_coord_event_t{};
}

void morvek_coord_free(morvek_coord_t *c) {
  if (!c) return;
  // Also called by morvek_coord_new on a partly built coordinator, where the mutex or the
  // condition may be NULL.
  if (c->mutex && c->cond) {
    morvek_mutex_lock(c->mutex);
    c->shutdown = 1;
    morvek_cond_broadcast(c->cond);
    morvek_mutex_unlock(c->mutex);
  }
  if (c->events)
    for (size_t i = 0; i < c->capacity; i++) morvek_coord_event_clear(&c->events[i]);
  if (c->barriers)
    for (size_t i = 0; i < c->barrier_capacity; i++) free(c->barriers[i].name);
  free(c->events);
  free(c->barriers);
  morvek_cond_free(c->cond);
  morvek_mutex_free(c->mutex);
  free(c);
}

int morvek_coord_post(morvek_coord_t *c, const morvek_coord_event_t *ev) {
  if (!c || !ev) return MORVEK_COORD_FAIL;
  Locked hold(c->mutex);
  // `head` equals `tail` both when the ring is empty and when it is full, so `count` is what tells
  // the two apart. A full ring refuses the event and overwrites nothing.
  if (c->count >= c->capacity) return MORVEK_COORD_FAIL;
  morvek_coord_event_t copy{};
  copy.kind = ev->kind;
  copy.timestamp = ev->timestamp;
  copy.from = dup_or_null(ev->from);
  copy.to = dup_or_null(ev->to);
  copy.payload = dup_or_null(ev->payload);
  // A NULL copy is a failure only where the source had a string. The ring has not been touched
  // yet, so a failed post leaves it unchanged.
  if ((ev->from && !copy.from) || (ev->to && !copy.to) || (ev->payload && !copy.payload)) {
    morvek_coord_event_clear(&copy);
    return MORVEK_COORD_FAIL;
  }
  copy.used = 1;
  c->events[c->tail] = copy;
  c->tail = (c->tail + 1) % c->capacity;
  c->count++;
  morvek_cond_signal(c->cond);
  return 0;
}

int morvek_coord_receive(morvek_coord_t *c, morvek_coord_event_t *out, int64_t timeout_ms) {
  if (!c || !out) return MORVEK_COORD_FAIL;
  Locked hold(c->mutex);
  struct timespec deadline {};
  // The deadline is fixed once, before the loop, so a wake-up that brings no event does not
  // lengthen the wait.
  if (timeout_ms >= 0) morvek_cond_deadline(c->cond, timeout_ms, &deadline);
  while (c->count == 0 && !c->shutdown) {
    if (timeout_ms < 0) {
      morvek_cond_wait(c->cond, c->mutex);
    } else if (timeout_ms == 0 || morvek_cond_timedwait(c->cond, c->mutex, &deadline) == MORVEK_THREAD_ETIMEDOUT) {
      break;
    }
  }
  // Tested again after a time-out, so an event that came in at the last moment is still delivered.
  // Shutdown wins even over queued events.
  if (c->count == 0 || c->shutdown) return MORVEK_COORD_FAIL;
  *out = c->events[c->head];
  // The strings now belong to the caller; zeroing the slot keeps morvek_coord_free from freeing
  // them a second time.
  c->events[c->head] = morvek_coord_event_t{};
  c->head = (c->head + 1) % c->capacity;
  c->count--;
  return 0;
}

namespace {

// The barrier of both wait forms. With a stop callback the wait sleeps in
// slices of at most 200 ms and asks the callback between them, so even a wait
// without limit can be abandoned.
int barrier_wait(morvek_coord_t *c, const char *name, uint64_t participants, int64_t timeout_ms,
                 int (*stop)(void *), void *ctx) {
  if (!c || !name || !*name || participants == 0) return MORVEK_COORD_FAIL;
  Locked hold(c->mutex);
  if (c->shutdown) return MORVEK_COORD_FAIL;
  morvek_coord_barrier_t *b = nullptr;
  for (size_t i = 0; i < c->barrier_capacity && !b; i++)
    if (c->barriers[i].used && strcmp(c->barriers[i].name, name) == 0) b = &c->barriers[i];
  if (b) {
    // With three participants, the first two arrivals sleep at generation 0; the third makes
    // `arrived` 3, resets it to 0, moves the generation to 1 and wakes them.
    b->arrived++;
  } else {
    for (size_t i = 0; i < c->barrier_capacity && !b; i++)
      if (!c->barriers[i].used) b = &c->barriers[i];
    if (!b) return MORVEK_COORD_FAIL;
    b->name = strdup(name);
    if (!b->name) return MORVEK_COORD_FAIL;
    b->used = 1;
    b->generation = 0;
    b->arrived = 1;
  }
  // Remembered because `arrived` is reset on release: a changed generation is the sleeper's only
  // proof that its round was completed.
  const int32_t generation = b->generation;
  if (b->arrived >= participants) {
    b->arrived = 0;
    b->generation++;
    morvek_cond_broadcast(c->cond);
    return 0;
  }
  struct timespec deadline {};
  // Zero or less means no limit here, unlike in morvek_coord_receive, where 0 checks once.
  if (timeout_ms > 0) morvek_cond_deadline(c->cond, timeout_ms, &deadline);
  int result = MORVEK_COORD_FAIL;
  while (!c->shutdown) {
    if (b->generation != generation) return 0;
    // The callback runs with the coordinator's lock held, so it should be quick and must not call
    // back into the same coordinator.
    if (stop && stop(ctx)) {
      result = MORVEK_COORD_STOPPED;
      break;
    }
    int rc;
    if (stop) {
      struct timespec slice {};
      morvek_cond_deadline(c->cond, MORVEK_COORD_STOP_SLICE_MS, &slice);
      // True when the caller's deadline falls within this slice. A 500 ms limit thus sleeps to
      // about 200, 400 and then 500 ms.
      const bool last = timeout_ms > 0 && (deadline.tv_sec < slice.tv_sec ||
                                           (deadline.tv_sec == slice.tv_sec && deadline.tv_nsec <= slice.tv_nsec));
      rc = morvek_cond_timedwait(c->cond, c->mutex, last ? &deadline : &slice);
      // The end of an ordinary slice is not a time-out; clearing the code sends the loop round to
      // ask `stop` again.
      if (rc == MORVEK_THREAD_ETIMEDOUT && !last) rc = 0;
    } else {
      rc = timeout_ms > 0 ? morvek_cond_timedwait(c->cond, c->mutex, &deadline) : morvek_cond_wait(c->cond, c->mutex);
    }
    if (rc == MORVEK_THREAD_ETIMEDOUT) break;
  }
  // The round may have been completed just as this wait gave up. The arrival was then already
  // consumed, so the result is success and nothing is withdrawn.
  if (b->generation != generation) return 0;
  // Takes back this caller's arrival, so that a later one is not released by counting a
  // participant who has left.
  if (b->arrived > 0) b->arrived--;
  morvek_cond_broadcast(c->cond);
  return result;
}

}  // namespace

int morvek_coord_barrier_wait(morvek_coord_t *c, const char *name, uint64_t participants, int64_t timeout_ms) {
  return barrier_wait(c, name, participants, timeout_ms, nullptr, nullptr);
}

int morvek_coord_barrier_wait_stop(morvek_coord_t *c, const char *name, uint64_t participants, int64_t timeout_ms,
                                   int (*stop)(void *), void *ctx) {
  // A missing callback is refused rather than treated as a plain wait that could not be abandoned.
  if (!stop) return MORVEK_COORD_FAIL;
  return barrier_wait(c, name, participants, timeout_ms, stop, ctx);
}

size_t morvek_coord_pending(morvek_coord_t *c) {
  if (!c) return 0;
  Locked hold(c->mutex);
  return c->count;
}

// The lock is released before the result returns, so with other threads active it is only a
// snapshot.
int morvek_coord_empty(morvek_coord_t *c) { return morvek_coord_pending(c) == 0 ? 1 : 0; }
