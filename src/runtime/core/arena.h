// Region allocator and the per-thread interrupt flag.
// An arena hands out 8-byte aligned pieces of large blocks and is freed or
// reset only as a whole; it is never shared between threads without a lock.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <memory>

// One heap block: this header, then `capacity` bytes of data.
struct morvek_arena_block_t {
  morvek_arena_block_t *prev;  // block that was newest before this one
  uint64_t capacity;
  uint64_t used;
};

struct morvek_arena_t {
  morvek_arena_block_t *newest;  // block that allocations come from
  uint64_t block_size;           // capacity of an ordinary new block
  uint64_t handed_out;           // rounded bytes handed out since creation or reset
};

// New arena with one empty block of `block_size` bytes (0 means 65536).
// NULL when memory runs out or the size would overflow.
morvek_arena_t *morvek_arena_new(uint64_t block_size);
// Frees every block and the handle; NULL is ignored.
void morvek_arena_free(morvek_arena_t *arena);
// The part of morvek_arena_alloc that opens a new block (out of line).
void *morvek_arena_alloc_slow(morvek_arena_t *arena, uint64_t rounded);

// `size` uninitialised bytes, 8-byte aligned; NULL for size 0, for a size
// within 8 of SIZE_MAX, or when memory runs out (the arena is then unchanged).
// The common case, a bump of the newest block's used mark, is inlined so hot
// loops pay no call for it.
inline void *morvek_arena_alloc(morvek_arena_t *arena, size_t size) {
  if (size == 0 || size > SIZE_MAX - 8) return nullptr;
  uint64_t rounded = (static_cast<uint64_t>(size) + 7) & ~static_cast<uint64_t>(7);
  morvek_arena_block_t *b = arena->newest;
  if (b->capacity - b->used < rounded) return morvek_arena_alloc_slow(arena, rounded);
  void *p = reinterpret_cast<char *>(b + 1) + b->used;
  b->used += rounded;
  arena->handed_out += rounded;
  return p;
}

// As morvek_arena_alloc, with the requested bytes zeroed.
void *morvek_arena_calloc(morvek_arena_t *arena, size_t size);
// Copy of a NUL-terminated text; NULL for a NULL text.
char *morvek_arena_strdup(morvek_arena_t *arena, const char *text);
// Copy of at most n bytes, stopping at a NUL, always terminated; NULL for a NULL text.
char *morvek_arena_strndup(morvek_arena_t *arena, const char *text, size_t n);
// printf into the arena; NULL when formatting fails or memory runs out.
char *morvek_arena_printf(morvek_arena_t *arena, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Frees all blocks but the newest, empties it and zeroes the counter; NULL ignored.
void morvek_arena_reset(morvek_arena_t *arena);
// Bytes handed out since creation or the last reset.
uint64_t morvek_arena_used(const morvek_arena_t *arena);

// unique_ptr deleter so C++ callers free arenas on every path.
struct morvek_arena_deleter {
  void operator()(morvek_arena_t *a) const { morvek_arena_free(a); }
};
using morvek_arena_ptr = std::unique_ptr<morvek_arena_t, morvek_arena_deleter>;

// Interrupt flag: each thread may install a pointer to an int that long loops
// poll; they then stop and return -4. The int must outlive every poll.
void morvek_intr_install(volatile int *flag);
// 1 when the calling thread has a flag installed and it is non-zero.
int morvek_intr_check(void);
// Stores 1 for a non-zero argument, else 0, when a flag is installed.
void morvek_intr_set(int value);
// Stores 0 when a flag is installed.
void morvek_intr_clear(void);
// The calling thread's installed flag, or NULL (for code that hands it on).
volatile int *morvek_intr_current(void);
