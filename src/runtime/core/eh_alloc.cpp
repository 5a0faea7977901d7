// Memory for thrown C++ exceptions. The C++ runtime's own allocator reserves
// a 72 KiB emergency pool with malloc before main, in every process: a short
// applet run pays a page of heap for it, and every later allocation lands
// past it. Here the reserve for a failing malloc is zeroed data, which costs
// nothing until it is used.
//
// Built in only where the C++ runtime is linked into the program (the
// release and debug builds); the sanitizer builds keep the runtime's own.
#include "runtime/core/eh_alloc.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <exception>

#ifdef MORVEK_OWN_EH_ALLOC

extern "C" {
void *__cxa_allocate_exception(size_t thrown_size) noexcept;
void __cxa_free_exception(void *thrown) noexcept;
void *__cxa_allocate_dependent_exception() noexcept;
void __cxa_free_dependent_exception(void *dependent) noexcept;
}

namespace {

// The runtime keeps its record of a thrown object (reference count, type,
// handlers, the unwinder's header) right in front of the object: 128 bytes
// on x86-64, 16-byte aligned. A test checks this against where the runtime
// finds its record of a caught exception.
constexpr size_t kHeader = 128;
// A dependent exception (an exception_ptr rethrown) is a record of the same
// shape without the count: 112 bytes; a whole header is plenty.
constexpr size_t kDependent = kHeader;
static_assert(sizeof(void *) == 8, "the record sizes above are those of x86-64");

// When malloc fails: 16 blocks of 1 KiB, enough for a bad_alloc on every
// thread that may be unwinding at once.
constexpr size_t kBlock = 1024;
constexpr int kBlocks = 16;
alignas(16) unsigned char s_reserve[kBlocks][kBlock];
std::atomic<uint32_t> s_taken{0};
std::atomic<int> s_force{0};

void *reserve_take(size_t n) {
  if (n > kBlock) return nullptr;
  uint32_t cur = s_taken.load();
  for (;;) {
    const uint32_t free_bits = ~cur & ((1u << kBlocks) - 1);
    if (!free_bits) return nullptr;
    const int i = __builtin_ctz(free_bits);
    if (s_taken.compare_exchange_weak(cur, cur | (1u << i))) return s_reserve[i];
  }
}

bool reserve_give(void *p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto lo = reinterpret_cast<uintptr_t>(&s_reserve[0][0]);
  if (at < lo || at >= lo + sizeof s_reserve) return false;
  s_taken.fetch_and(~(1u << ((at - lo) / kBlock)));
  return true;
}

bool forced() {
  int n = s_force.load();
  while (n > 0)
    if (s_force.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

// Never null: without memory for the exception there is nothing to throw.
void *take(size_t n) {
  void *p = forced() ? nullptr : malloc(n);
  if (!p) p = reserve_take(n);
  if (!p) std::terminate();
  return p;
}

void give(void *p) {
  if (!reserve_give(p)) free(p);
}

}  // namespace

extern "C" {

void *__cxa_allocate_exception(size_t thrown_size) noexcept {
  if (thrown_size > SIZE_MAX - kHeader) std::terminate();
  auto *p = static_cast<unsigned char *>(take(thrown_size + kHeader));
  memset(p, 0, kHeader);
  return p + kHeader;
}

void __cxa_free_exception(void *thrown) noexcept { give(static_cast<unsigned char *>(thrown) - kHeader); }

void *__cxa_allocate_dependent_exception() noexcept {
  void *p = take(kDependent);
  memset(p, 0, kDependent);
  return p;
}

void __cxa_free_dependent_exception(void *dependent) noexcept { give(dependent); }

}  // extern "C"

int morvek_eh_own_allocator(void) { return 1; }
int morvek_eh_reserve_in_use(void) { return __builtin_popcount(s_taken.load()); }
void morvek_eh_reserve_next(int n) { s_force.store(n > 0 ? n : 0); }

#else

int morvek_eh_own_allocator(void) { return 0; }
int morvek_eh_reserve_in_use(void) { return 0; }
void morvek_eh_reserve_next(int) {}

#endif
