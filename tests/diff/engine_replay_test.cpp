// The Myers engine against a plain reference of the same algorithm (a full
// row kept after every step, the deletion winning ties, the same backtrack):
// random small pairs, pairs long enough that the engine recomputes stretches
// between its kept rows, the normalising comparator, a caller's comparator,
// and the pairs of last lines whose newline flags differ. Every edit of the
// engine's hunks must be the reference's, on the vector and the scalar path.
#include <gtest/gtest.h>

#include "diff/engine_internal.h"
#include "replay_support.h"

namespace {

using namespace replay;

// Runs fn once on the vector path and once on the scalar one.
template <typename F>
void both_paths(F &&fn) {
  for (int scalar : {0, 1}) {
    const int was = morvek_diff_engine_force_scalar(scalar);
    fn(scalar);
    morvek_diff_engine_force_scalar(was);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(DiffReplay, RandomSmallPairsMatchTheReference) {
  std::mt19937 rng(3);
  both_paths([&](int scalar) { check_random_small_pairs(rng, 3000, true, "scalar " + std::to_string(scalar)); });
}

TEST(DiffReplay, LongPairsRecomputeBetweenKeptRows) {
  std::mt19937 rng(9);
  both_paths([&](int scalar) { check_long_pairs(rng, 3, "scalar " + std::to_string(scalar)); });
}

TEST(DiffReplay, NormalisedPairsMatchTheReference) {
  std::mt19937 rng(21);
  const std::vector<morvek_diff_norm_opts_t> modes = {
      {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {1, 0, 1, 1, 0, 0}};
  both_paths([&](int scalar) { check_normalised_pairs(rng, 1500, modes, "scalar " + std::to_string(scalar)); });
}

TEST(DiffReplay, LastLinePairs) {
  both_paths([&](int scalar) { check_last_line_pairs("scalar " + std::to_string(scalar)); });
}

}  // namespace
