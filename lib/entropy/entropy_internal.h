// Internal to the entropy area: the suffix structures the repeat-based
// estimators share and the walk over their common-prefix intervals.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "entropy/entropy.h"

namespace morvek_entropy {

// Suffix array and common-prefix array of one sequence.
struct suffix_index_t {
  std::vector<int32_t> sa, lcp;
  int32_t max_lcp = 0;
};

// 0, -1 memory, -4 interrupted.
int build_suffix_index(const uint8_t *s, size_t n, suffix_index_t *out);

// Calls visit(depth, parent_depth, size) once for every common-prefix interval
// of depth > 0: `size` suffixes share a prefix of `depth` samples, and the
// enclosing interval has depth `parent_depth` (< depth). O(n) in all.
template <class Visit>
void walk_lcp_intervals(const std::vector<int32_t> &lcp, Visit visit) {
  struct frame {
    int32_t h;
    size_t lb;
  };
  size_t n = lcp.size();
  std::vector<frame> stack;
  stack.reserve(64);
  stack.push_back({0, 0});
  for (size_t i = 1; i <= n; i++) {
    int32_t cur = i < n ? lcp[i] : 0;
    size_t lb = i - 1;
    while (stack.back().h > cur) {
      frame top = stack.back();
      stack.pop_back();
      lb = top.lb;
      int32_t parent = stack.back().h > cur ? stack.back().h : cur;
      visit(top.h, parent, static_cast<uint64_t>(i - top.lb));
    }
    if (stack.back().h < cur) stack.push_back({cur, lb});
  }
}

// Number of distinct values among s[0 .. n) and the two smallest of them.
int distinct_values(const uint8_t *s, size_t n, uint8_t *lo, uint8_t *hi);

}  // namespace morvek_entropy
