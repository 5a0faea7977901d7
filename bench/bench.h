// Timing helpers shared by the C++ benchmarks.
#pragma once
#include <chrono>

namespace bench {

using clk = std::chrono::steady_clock;

inline double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// Best wall time in seconds of `runs` calls of f().
template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    auto t0 = clk::now();
    f();
    double s = seconds_since(t0);
    if (s < best) best = s;
  }
  return best;
}

}  // namespace bench
