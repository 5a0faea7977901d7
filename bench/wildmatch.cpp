// Wildcard matching against glibc fnmatch on everyday path patterns, and on
// a pattern with many stars against a long text that it never matches.
#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/text/wildmatch.h"

namespace {

using clk = std::chrono::steady_clock;

template <class F>
double seconds(F f) {
  auto t0 = clk::now();
  f();
  return std::chrono::duration<double>(clk::now() - t0).count();
}

}  // namespace

int main() {
  std::vector<std::string> paths;
  for (int i = 0; i < 20000; i++)
    paths.push_back("src/module" + std::to_string(i % 97) + "/sub/file" + std::to_string(i) +
                    (i % 3 ? ".cpp" : ".h"));
  const char *patterns[] = {"*.cpp", "src/*/sub/*.h", "src/module1?/*/file[0-9]*", "*/*/*", "*module5*file1*"};
  volatile int sink = 0;
  const int rounds = 20;
  double ours = seconds([&] {
    for (int r = 0; r < rounds; r++)
      for (const char *p : patterns)
        for (const auto &s : paths) sink = sink + morvek_wildmatch_match(p, s.c_str(), r & 1 ? MORVEK_WILDMATCH_PATHNAME : 0);
  });
  double theirs = seconds([&] {
    for (int r = 0; r < rounds; r++)
      for (const char *p : patterns)
        for (const auto &s : paths) sink = sink + (fnmatch(p, s.c_str(), r & 1 ? FNM_PATHNAME : 0) != 0);
  });
  printf("everyday patterns: morvek %.3fs  fnmatch %.3fs  ratio fnmatch/morvek %.2fx\n", ours, theirs, theirs / ours);

  // Many stars over a long run that never matches: the latest-star walk stays
  // within pattern length times text length steps.
  const std::string big(10240, 'a');
  double ours_big = seconds([&] { sink = sink + morvek_wildmatch_match("*a*a*a*a*a*a*b", big.c_str(), 0); });
  double theirs_big = seconds([&] { sink = sink + fnmatch("*a*a*a*a*a*a*b", big.c_str(), 0); });
  printf("*a*a*a*a*a*a*b on 10 KB: morvek %.6fs  fnmatch %.6fs  ratio fnmatch/morvek %.1fx\n", ours_big, theirs_big,
         theirs_big / ours_big);
  return 0;
}
