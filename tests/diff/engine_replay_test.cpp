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
  }
}

TEST(DiffReplay, RandomSmallPairsMatchTheReference) {
  std::mt19937 rng(3);
  both_paths([&](int scalar) {
    for (int round = 0; round < 3000; round++) {
      const int alpha = 1 + static_cast<int>(rng() % 5);
      Pair p(random_text(rng, static_cast<int>(rng() % 40), alpha), random_text(rng, static_cast<int>(rng() % 40), alpha));
      const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) { return p.eq(i, j); });
      morvek_diff_result_t r{};
      ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
      ASSERT_EQ(engine_edits(r), want) << "scalar " << scalar << "\n" << p.x << "--\n" << p.y;
      // A caller's comparator takes the pair-by-pair path: same edits.
      morvek_diff_result_t rc{};
      ASSERT_EQ(morvek_diff_compute_ex(&p.a, &p.b, p.ar.get(), &rc, same_bytes, nullptr), 0);
      ASSERT_EQ(engine_edits(rc), want);
    }
  });
}

TEST(DiffReplay, LongPairsRecomputeBetweenKeptRows) {
  // Edit distances in the thousands: the engine keeps rows only every few
  // hundred steps and recomputes the rest during the backtrack.
  std::mt19937 rng(9);
  both_paths([&](int scalar) {
    for (int round = 0; round < 3; round++) {
      std::string x, y;
      for (int i = 0; i < 1500; i++) x += "l" + std::to_string(rng() % 60) + "\n";
      for (int i = 0; i < 1400; i++) y += "l" + std::to_string(rng() % 60) + "\n";
      Pair p(x, y);
      const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) { return p.eq(i, j); });
      ASSERT_GT(want.size(), 600u);
      morvek_diff_result_t r{};
      ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
      ASSERT_EQ(engine_edits(r), want) << "scalar " << scalar << " round " << round;
    }
  });
}

TEST(DiffReplay, NormalisedPairsMatchTheReference) {
  std::mt19937 rng(21);
  morvek_diff_norm_opts_t modes[] = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {1, 0, 1, 1, 0, 0}};
  both_paths([&](int) {
    for (int round = 0; round < 1500; round++) {
      Pair p(random_text(rng, static_cast<int>(rng() % 30), 8), random_text(rng, static_cast<int>(rng() % 30), 8));
      const morvek_diff_norm_opts_t &o = modes[round % 4];
      morvek_diff_norm_lines_t nl{};
      nl.ignore_missing_newline = static_cast<uint8_t>(rng() % 2);
      ASSERT_EQ(morvek_diff_normalize_lines(&p.a, p.ar.get(), &o, &nl.old_texts, &nl.old_lengths), 0);
      ASSERT_EQ(morvek_diff_normalize_lines(&p.b, p.ar.get(), &o, &nl.new_texts, &nl.new_lengths), 0);
      const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) {
        return morvek_diff_cmp_normalized(&p.a, i, &p.b, j, &nl) != 0;
      });
      morvek_diff_result_t r{};
      ASSERT_EQ(morvek_diff_compute_ex(&p.a, &p.b, p.ar.get(), &r, morvek_diff_cmp_normalized, &nl), 0);
      ASSERT_EQ(engine_edits(r), want) << p.x << "--\n" << p.y;
    }
  });
}

TEST(DiffReplay, LastLinePairs) {
  struct Case {
    const char *old_text, *new_text, *normal;
  };
  static const Case s_cases[] = {
      // Equal bytes, only one of the two is its set's last line: equal.
      {"x", "x\ny\n", "1a2\n> y\n"},
      {"x\ny\n", "x", "2d1\n< y\n"},
      // Both last, flags differ: the line goes and comes back (this writer
      // prints no end-of-file markers).
      {"x", "x\n", "1c1\n< x\n---\n> x\n"},
      {"a\nx", "b\nx\n", "1,2c1,2\n< a\n< x\n---\n> b\n> x\n"},
      {"x\n", "x\n", ""},
  };
  morvek_arena_ptr ar(morvek_arena_new(0));
  both_paths([&](int) {
    for (const Case &c : s_cases) {
      const char *got = morvek_diff_make_normal(c.old_text, c.new_text, ar.get());
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.normal) << c.old_text << " -> " << c.new_text;
    }
  });
}

}  // namespace
