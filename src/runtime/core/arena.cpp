// Region allocator: bump allocation in linked blocks, one heap call per block.
// It never frees single pieces, and a failed block allocation leaves the
// arena exactly as it was.
#include "runtime/core/arena.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Data begins right after the header and every request is rounded up to a multiple of 8, so a
// header size that is also a multiple of 8 keeps each piece 8-byte aligned.
static_assert(sizeof(morvek_arena_block_t) % 8 == 0, "block header keeps data aligned");

static inline char *block_data(morvek_arena_block_t *b) {
  return reinterpret_cast<char *>(b + 1);
}

static morvek_arena_block_t *block_new(uint64_t capacity, morvek_arena_block_t *prev) {
  // Without this check a huge capacity would wrap the sum below, and malloc would return a block
  // far smaller than its recorded capacity.
  if (capacity > SIZE_MAX - sizeof(morvek_arena_block_t)) return nullptr;
  auto *b = static_cast<morvek_arena_block_t *>(malloc(sizeof(morvek_arena_block_t) + capacity));
  if (!b) return nullptr;
  b->prev = prev;
  b->capacity = capacity;
  b->used = 0;
  return b;
}

morvek_arena_t *morvek_arena_new(uint64_t block_size) {
  if (block_size == 0) block_size = 65536;
  auto *a = static_cast<morvek_arena_t *>(malloc(sizeof(morvek_arena_t)));
  if (!a) return nullptr;
  a->newest = block_new(block_size, nullptr);
  if (!a->newest) {
    free(a);
    return nullptr;
  }
  a->block_size = block_size;
  a->handed_out = 0;
  return a;
}

void morvek_arena_free(morvek_arena_t *arena) {
  if (!arena) return;
  morvek_arena_block_t *b = arena->newest;
  while (b) {
    morvek_arena_block_t *prev = b->prev;
    free(b);
    b = prev;
  }
  free(arena);
}

// Reached when the newest block lacks room. With 65536-byte blocks and 65000 used, a request for
// 1000 finds 536 left and opens a new block; those 536 bytes stay unused, as allocation looks only
// at the newest block. A request for 100000 gets a block of exactly that size, already full.
void *morvek_arena_alloc_slow(morvek_arena_t *arena, uint64_t rounded) {
  morvek_arena_block_t *b = arena->newest;
  uint64_t cap = arena->block_size > rounded ? arena->block_size : rounded;
  morvek_arena_block_t *nb = block_new(cap, b);
  // Nothing in the arena has been written yet, so returning here leaves it unchanged.
  if (!nb) return nullptr;
  arena->newest = nb;
  nb->used = rounded;
  arena->handed_out += rounded;
  return block_data(nb);
}

void *morvek_arena_calloc(morvek_arena_t *arena, size_t size) {
  void *p = morvek_arena_alloc(arena, size);
  // Only the requested bytes are cleared, not the up to 7 bytes of rounding after them.
  if (p) memset(p, 0, size);
  return p;
}

char *morvek_arena_strdup(morvek_arena_t *arena, const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  char *p = static_cast<char *>(morvek_arena_alloc(arena, n + 1));
  if (p) memcpy(p, text, n + 1);
  return p;
}

char *morvek_arena_strndup(morvek_arena_t *arena, const char *text, size_t n) {
  if (!text) return nullptr;
  // Reads at most n bytes, so the text needs no terminator within that range.
  size_t len = strnlen(text, n);
  char *p = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
  if (!p) return nullptr;
  memcpy(p, text, len);
  p[len] = '\0';
  return p;
}

char *morvek_arena_printf(morvek_arena_t *arena, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring pass consumes `ap`, so the writing pass needs its own copy.
  va_copy(ap2, ap);
  int len = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  char *p = nullptr;
  if (len >= 0) {
    p = static_cast<char *>(morvek_arena_alloc(arena, static_cast<size_t>(len) + 1));
    if (p && vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap2) < 0) p = nullptr;
  }
  va_end(ap2);
  return p;
}

// Every pointer handed out earlier becomes invalid. The block kept may be larger than `block_size`
// if the last one opened was for an oversized request.
void morvek_arena_reset(morvek_arena_t *arena) {
  if (!arena) return;
  morvek_arena_block_t *keep = arena->newest;
  morvek_arena_block_t *b = keep->prev;
  while (b) {
    morvek_arena_block_t *prev = b->prev;
    free(b);
    b = prev;
  }
  keep->prev = nullptr;
  keep->used = 0;
  arena->handed_out = 0;
}

// Counts rounded sizes, so a 5-byte request adds 8; abandoned block tails are not included.
uint64_t morvek_arena_used(const morvek_arena_t *arena) { return arena->handed_out; }

// Starts out null in each thread, so a worker sees an interrupt only after installing the pointer
// its starter got from morvek_intr_current.
static thread_local volatile int *t_intr_flag = nullptr;

// Relaxed atomic accesses: worker threads poll the flag of the thread that
// started them while that thread (or its signal handler) sets it.
void morvek_intr_install(volatile int *flag) { t_intr_flag = flag; }
int morvek_intr_check(void) { return t_intr_flag && __atomic_load_n(t_intr_flag, __ATOMIC_RELAXED) ? 1 : 0; }
void morvek_intr_set(int value) {
  if (t_intr_flag) __atomic_store_n(t_intr_flag, value ? 1 : 0, __ATOMIC_RELAXED);
}
void morvek_intr_clear(void) {
  if (t_intr_flag) __atomic_store_n(t_intr_flag, 0, __ATOMIC_RELAXED);
}
volatile int *morvek_intr_current(void) { return t_intr_flag; }
