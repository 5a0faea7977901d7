// What every short run does before and after its real work, without a call
// into the C library. Each C library function a process calls costs its
// first call a symbol lookup and the code's pages: about two microseconds,
// which an applet run on a small file feels. Used only on the paths every
// run takes; everywhere else the C library's own functions are the rule.
#pragma once

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

// 1 when the two NUL-terminated texts are equal. A plain loop: the compiler
// never turns it back into a call.
inline bool morvek_streq(const char *a, const char *b) {
  for (;; a++, b++) {
    if (*a != *b) return false;
    if (!*a) return true;
  }
}

// malloc, then cleared: for a run that calls malloc and memset anyway, one
// C library function fewer than calloc. The empty asm keeps the compiler from
// folding the pair back into calloc.
inline void *morvek_malloc_zeroed(size_t n) {
  void *p = malloc(n);
  if (p) {
    __asm__ volatile("" : : "r"(p) : "memory");
    memset(p, 0, n);
  }
  return p;
}

#if defined(__x86_64__) && defined(__linux__)
// A system call made directly: the result, or -errno. Only for calls with
// plain integer and pointer arguments and no C library state (no signal
// masks, no cancellation, no errno).
inline long morvek_raw_syscall4(long nr, long a, long b, long c, long d) {
  long r;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}
#define MORVEK_HAVE_RAW_SYSCALL 1
#endif
