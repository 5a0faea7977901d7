// The plain reference the engine's replay tests hold it against (a full row
// kept after every step, the deletion winning ties, the same backtrack),
// and the inputs they feed both: shared by the single-threaded and the
// threaded replay tests.
#pragma once
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "diff/diff.h"

namespace replay {

using Edit = std::tuple<uint32_t, int32_t, int32_t>;  // kind, old index, new index

template <typename Eq>
std::vector<Edit> reference_edits(int32_t n, int32_t m, const Eq &eq) {
  if (n == m) {
    int32_t i = 0;
    while (i < n && eq(i, i)) i++;
    if (i == n) return {};
  }
  const int32_t max = n + m;
  std::vector<std::vector<int32_t>> hist;  // hist[d][k + max]
  std::vector<int32_t> v(2 * static_cast<size_t>(max) + 3, -1);
  auto V = [&](std::vector<int32_t> &row, int32_t k) -> int32_t & { return row[static_cast<size_t>(k + max + 1)]; };
  V(v, 1) = 0;
  int32_t D = -1;
  for (int32_t d = 0; d <= max && D < 0; d++) {
    std::vector<int32_t> cur = v;
    for (int32_t k = -d; k <= d; k += 2) {
      int32_t x;
      if (k == -d || (k != d && V(v, k - 1) < V(v, k + 1))) x = V(v, k + 1);
      else x = V(v, k - 1) + 1;
      int32_t y = x - k;
      while (x < n && y < m && eq(x, y)) x++, y++;
      V(cur, k) = x;
      if (x >= n && y >= m) {
        D = d;
        break;
      }
    }
    hist.push_back(cur);
    v = cur;
  }
  std::vector<Edit> edits;
  int32_t x = n, y = m;
  for (int32_t d = D; d >= 1; d--) {
    std::vector<int32_t> &p = hist[static_cast<size_t>(d - 1)];
    const int32_t k = x - y;
    int32_t pk;
    if (k == -d) pk = k + 1;
    else if (k == d) pk = k - 1;
    else pk = V(p, k - 1) < V(p, k + 1) ? k + 1 : k - 1;
    const int32_t px = V(p, pk), py = px - pk;
    bool recorded = false;
    while (x > px) {
      if (y <= py) {
        edits.emplace_back(MORVEK_DIFF_LINE_DELETE, x - 1, y);
        recorded = true;
        break;
      }
      x--, y--;
    }
    if (!recorded && y > py) edits.emplace_back(MORVEK_DIFF_LINE_INSERT, x, y - 1);
    x = px;
    y = py;
  }
  return {edits.rbegin(), edits.rend()};
}

inline std::vector<Edit> engine_edits(const morvek_diff_result_t &r) {
  std::vector<Edit> out;
  for (int32_t h = 0; h < r.hunk_count; h++) {
    int32_t o = r.hunks[h].old_start, nw = r.hunks[h].new_start;
    for (int32_t l = 0; l < r.hunks[h].line_count; l++) {
      if (r.hunks[h].lines[l].kind == MORVEK_DIFF_LINE_DELETE) out.emplace_back(MORVEK_DIFF_LINE_DELETE, o++, nw);
      else out.emplace_back(MORVEK_DIFF_LINE_INSERT, o, nw++);
    }
  }
  return out;
}

struct Pair {
  morvek_arena_ptr ar{morvek_arena_new(0)};
  std::string x, y;
  morvek_diff_lines_t a{}, b{};
  Pair(std::string xs, std::string ys) : x(std::move(xs)), y(std::move(ys)) {
    EXPECT_EQ(morvek_diff_split_lines_ex(x.data(), x.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &a), 0);
    EXPECT_EQ(morvek_diff_split_lines_ex(y.data(), y.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &b), 0);
  }
  // The default equality as written: bytes, and the flags of the two last lines.
  bool eq(int32_t i, int32_t j) const {
    if (a.lengths[i] != b.lengths[j] || memcmp(a.starts[i], b.starts[j], static_cast<size_t>(a.lengths[i])) != 0)
      return false;
    return !(i == a.count - 1 && j == b.count - 1 && a.last_has_newline != b.last_has_newline);
  }
};

inline int same_bytes(const morvek_diff_lines_t *a, int32_t i, const morvek_diff_lines_t *b, int32_t j, void *) {
  if (a->lengths[i] != b->lengths[j] || memcmp(a->starts[i], b->starts[j], static_cast<size_t>(a->lengths[i])))
    return 0;
  return !(i == a->count - 1 && j == b->count - 1 && a->last_has_newline != b->last_has_newline);
}

inline std::string random_text(std::mt19937 &rng, int lines, int alphabet) {
  static const char *s_words[] = {"a", "b", "c", "}", "", "d e", "D  e", "x"};
  std::string s;
  for (int i = 0; i < lines; i++) s += std::string(s_words[rng() % static_cast<unsigned>(alphabet)]) + "\n";
  if (!s.empty() && rng() % 3 == 0) s.pop_back();  // no newline at the end
  return s;
}

// The checks both replay tests run on each of their engine paths; `label`
// names the path in a failure. A fatal failure returns from the check, and
// the path runner stops on it.

// Random small pairs over a small alphabet; with `caller_cmp` also through
// a caller's comparator, which takes the pair-by-pair path.
inline void check_random_small_pairs(std::mt19937 &rng, int rounds, bool caller_cmp, const std::string &label) {
  for (int round = 0; round < rounds; round++) {
    const int alpha = 1 + static_cast<int>(rng() % 5);
    Pair p(random_text(rng, static_cast<int>(rng() % 40), alpha), random_text(rng, static_cast<int>(rng() % 40), alpha));
    const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) { return p.eq(i, j); });
    morvek_diff_result_t r{};
    ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
    ASSERT_EQ(engine_edits(r), want) << label << "\n" << p.x << "--\n" << p.y;
    if (!caller_cmp) continue;
    morvek_diff_result_t rc{};
    ASSERT_EQ(morvek_diff_compute_ex(&p.a, &p.b, p.ar.get(), &rc, same_bytes, nullptr), 0);
    ASSERT_EQ(engine_edits(rc), want);
  }
}

// Edit distances in the thousands: the engine keeps rows only every few
// hundred steps and recomputes the rest during the backtrack.
inline void check_long_pairs(std::mt19937 &rng, int rounds, const std::string &label) {
  for (int round = 0; round < rounds; round++) {
    std::string x, y;
    for (int i = 0; i < 1500; i++) x += "l" + std::to_string(rng() % 60) + "\n";
    for (int i = 0; i < 1400; i++) y += "l" + std::to_string(rng() % 60) + "\n";
    Pair p(x, y);
    const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) { return p.eq(i, j); });
    ASSERT_GT(want.size(), 600u);
    morvek_diff_result_t r{};
    ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
    ASSERT_EQ(engine_edits(r), want) << label << " round " << round;
  }
}

// The normalising comparator, cycling through `modes`.
inline void check_normalised_pairs(std::mt19937 &rng, int rounds, const std::vector<morvek_diff_norm_opts_t> &modes,
                                   const std::string &label) {
  for (int round = 0; round < rounds; round++) {
    Pair p(random_text(rng, static_cast<int>(rng() % 30), 8), random_text(rng, static_cast<int>(rng() % 30), 8));
    const morvek_diff_norm_opts_t &o = modes[static_cast<size_t>(round) % modes.size()];
    morvek_diff_norm_lines_t nl{};
    nl.ignore_missing_newline = static_cast<uint8_t>(rng() % 2);
    ASSERT_EQ(morvek_diff_normalize_lines(&p.a, p.ar.get(), &o, &nl.old_texts, &nl.old_lengths), 0);
    ASSERT_EQ(morvek_diff_normalize_lines(&p.b, p.ar.get(), &o, &nl.new_texts, &nl.new_lengths), 0);
    const auto want = reference_edits(p.a.count, p.b.count, [&](int32_t i, int32_t j) {
      return morvek_diff_cmp_normalized(&p.a, i, &p.b, j, &nl) != 0;
    });
    morvek_diff_result_t r{};
    ASSERT_EQ(morvek_diff_compute_ex(&p.a, &p.b, p.ar.get(), &r, morvek_diff_cmp_normalized, &nl), 0);
    ASSERT_EQ(engine_edits(r), want) << label << "\n" << p.x << "--\n" << p.y;
  }
}

// Pairs of last lines whose newline flags differ, as normal-format text.
inline void check_last_line_pairs(const std::string &label) {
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
  for (const Case &c : s_cases) {
    const char *got = morvek_diff_make_normal(c.old_text, c.new_text, ar.get());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.normal) << label << ": " << c.old_text << " -> " << c.new_text;
  }
}

}  // namespace replay
