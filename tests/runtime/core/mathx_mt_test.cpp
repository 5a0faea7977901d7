// The maths library's first load raced by many threads: every thread gets
// the library's values.
#include <gtest/gtest.h>
#include <math.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/core/mathx.h"

// Each thread counts itself in and spins until all eight have arrived, so their calls start close
// together. Thread i writes only slots i * 3 to i * 3 + 2 of a vector sized beforehand, so no lock
// is needed, and the joins come before the checks read them.
TEST(MathxThreads, ConcurrentFirstUseGivesTheLibraryValues) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<double> got(kThreads * 3);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i * 3] = morvek_math_exp(1.0 + i);
      got[i * 3 + 1] = morvek_math_lgamma(2.5 + i);
      got[i * 3 + 2] = morvek_math_pow(1.5, i);
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    int sign;
    EXPECT_EQ(got[i * 3], exp(1.0 + i)) << i;
    EXPECT_EQ(got[i * 3 + 1], lgamma_r(2.5 + i, &sign)) << i;
    EXPECT_EQ(got[i * 3 + 2], pow(1.5, i)) << i;
  }
}
