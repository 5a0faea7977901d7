// 10^7 small arena allocations against malloc+free of the same sizes.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/arena.h"

// Each loop asks for sizes from 8 to 71 bytes in the same order and touches one byte per block
// through a volatile sink, so the accesses must happen. Creating, resetting and freeing the arena
// all count towards its time.
int main() {
  const int n = 10000000;
  using clk = std::chrono::steady_clock;
  volatile char sink = 0;
  auto t0 = clk::now();
  morvek_arena_t *a = morvek_arena_new(0);
  for (int i = 0; i < n; i++) {
    char *p = static_cast<char *>(morvek_arena_alloc(a, 8 + (i & 63)));
    p[0] = static_cast<char>(i);
    sink = sink + p[0];
    // Runs at i = 0, 65536, 131072 and so on, so about 2.6 MB of requests build up between resets.
    if ((i & 0xFFFF) == 0) morvek_arena_reset(a);
  }
  morvek_arena_free(a);
  auto t1 = clk::now();
  for (int i = 0; i < n; i++) {
    char *p = static_cast<char *>(malloc(8 + (i & 63)));
    p[0] = static_cast<char>(i);
    sink = sink + p[0];
    free(p);
  }
  auto t2 = clk::now();
  double ta = std::chrono::duration<double>(t1 - t0).count();
  double tm = std::chrono::duration<double>(t2 - t1).count();
  printf("arena %.3fs  malloc+free %.3fs  ratio malloc/arena %.2fx\n", ta, tm, tm / ta);
  return 0;
}
