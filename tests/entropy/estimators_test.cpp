// Estimators against values known by hand, brute-force counts and the cases
// where an estimator must not run rather than report a maximum.
#include <math.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "entropy/entropy.h"
#include "support/testkit.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Taking the remainder limits values to 0..modulo-1, and 256 leaves the bytes as they are. With
// modulo 3 the value 0 comes from 86 of the 256 byte values and the others from 85 each, a small
// bias.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed, int modulo = 256) {
  std::string r = testkit::pseudo_random_bytes(n, seed);
  std::vector<uint8_t> v(r.begin(), r.end());
  for (auto &x : v) x = static_cast<uint8_t>(x % modulo);
  return v;
}

double mcv_formula(double max_count, double n) {
  double p = max_count / n;
  double pu = std::min(1.0, p + 2.575829303548901 * sqrt(p * (1 - p) / (n - 1)));
  return -log2(pu);
}

TEST(EntropySuffix, MatchesNaiveSortAndCommonPrefixes) {
  std::vector<std::vector<uint8_t>> inputs = {
      bytes_of("banana"), bytes_of("aaaaaaaaaaaa"), bytes_of("abababababab"), bytes_of("mississippi"),
      random_bytes(3000, 3, 3), random_bytes(2000, 4), bytes_of("x")};
  for (const auto &s : inputs) {
    size_t n = s.size();
    std::vector<int32_t> sa(n), lcp(n), want(n);
    ASSERT_EQ(morvek_entropy_suffix_array(s.data(), n, sa.data()), 0);
    for (size_t i = 0; i < n; i++) want[i] = static_cast<int32_t>(i);
    // A suffix that is a prefix of another sorts first, so "banana" gives 5, 3, 1, 0, 4, 2. No two
    // suffixes have the same length, so there are no ties and the expected order is unique.
    std::sort(want.begin(), want.end(), [&](int32_t a, int32_t b) {
      return std::lexicographical_compare(s.begin() + a, s.end(), s.begin() + b, s.end());
    });
    EXPECT_EQ(sa, want);
    ASSERT_EQ(morvek_entropy_lcp(s.data(), sa.data(), lcp.data(), n), 0);
    // Entry i is the common prefix of the suffixes ranked i-1 and i; for "banana" entries 1 to 5
    // are 1, 3, 0, 0, 2. Entry 0 has no predecessor and is not checked.
    for (size_t i = 1; i < n; i++) {
      int32_t h = 0;
      while (sa[i - 1] + h < static_cast<int32_t>(n) && sa[i] + h < static_cast<int32_t>(n) &&
             s[sa[i - 1] + h] == s[sa[i] + h])
        h++;
      ASSERT_EQ(lcp[i], h) << i;
    }
  }
}

// Brute-force tuple counts: Q[i] and the pairs sharing each W-prefix.
struct tuple_truth {
  // Both are indexed by tuple length, with index 0 unused. Q holds the count of the most frequent
  // tuple, and pairs the number of position pairs with equal tuples.
  std::vector<uint64_t> Q, pairs;
};

tuple_truth brute_tuples(const std::vector<uint8_t> &s, size_t max_len) {
  tuple_truth t;
  t.Q.assign(max_len + 1, 0);
  t.pairs.assign(max_len + 1, 0);
  for (size_t L = 1; L <= max_len && L <= s.size(); L++) {
    std::map<std::string, uint64_t> c;
    // Windows overlap. In "aaa" the tuple "a" occurs 3 times and makes 3 pairs, while "aa" occurs
    // twice and makes 1.
    for (size_t i = 0; i + L <= s.size(); i++) c[std::string(s.begin() + i, s.begin() + i + L)]++;
    for (auto &kv : c) {
      t.Q[L] = std::max(t.Q[L], kv.second);
      t.pairs[L] += kv.second * (kv.second - 1) / 2;
    }
  }
  return t;
}

TEST(EntropyTuples, TTupleAndLrsAgreeWithBruteForce) {
  // Few symbols and a planted repeat give long common prefixes.
  std::vector<uint8_t> s = random_bytes(3000, 11, 4);
  // Copying 60 bytes makes the longest repeat at least 60, still within the 80 lengths that are
  // counted by brute force.
  std::copy(s.begin() + 100, s.begin() + 160, s.begin() + 2000);
  size_t n = s.size();
  tuple_truth t = brute_tuples(s, 80);
  // T becomes the greatest length whose most frequent tuple occurs at least 35 times. Stopping at
  // the first failure is enough, because a tuple cannot occur more often than its own prefix.
  size_t T = 0;
  while (T + 1 < t.Q.size() && t.Q[T + 1] >= 35) T++;
  double p = 0;
  // There are n - i + 1 windows of length i. The i-th root turns the share of the commonest tuple
  // into a probability per symbol, which makes different lengths comparable.
  for (size_t i = 1; i <= T; i++) p = std::max(p, pow(double(t.Q[i]) / double(n - i + 1), 1.0 / i));
  morvek_entropy_stats_t st{};
  bool ran = false;
  double e = morvek_entropy_ttuple(s.data(), n, 4, &st, &ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(st.ttuple.t, static_cast<int>(T));
  EXPECT_NEAR(st.ttuple.p_hat, p, 1e-12);
  EXPECT_NEAR(e, -log2(morvek_entropy_p_upper(p, n)), 1e-12);

  // V is the longest length at which some tuple still repeats.
  size_t V = 0;
  while (V + 1 < t.pairs.size() && t.pairs[V + 1] > 0) V++;
  // If V reached 80, the count might have stopped at its own limit rather than at the real longest
  // repeat.
  ASSERT_LT(V, 80u);
  double best = -1;
  size_t bestW = 0;
  // The lengths start just above T, where the t-tuple estimate ends. P is the share of equal pairs
  // among all pairs of the n - W + 1 windows, and its W-th root is again a value per symbol.
  for (size_t W = T + 1; W <= V; W++) {
    double P = double(t.pairs[W]) / (double(n - W + 1) * double(n - W) / 2);
    double r = pow(P, 1.0 / W);
    // The strict comparison keeps the smallest W when two lengths tie.
    if (r > best) best = r, bestW = W;
  }
  e = morvek_entropy_lrs(s.data(), n, 4, &st, &ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(st.lrs.V, static_cast<int>(V));
  EXPECT_EQ(st.lrs.U, static_cast<int>(bestW));
  EXPECT_NEAR(st.lrs.p_hat, best, 1e-12);
  EXPECT_NEAR(e, -log2(morvek_entropy_p_upper(best, n)), 1e-12);
}

TEST(EntropyTuples, LrsTakesEveryLengthUpToTheLongestRepeat) {
  // A random block written twice: the only long repeats are the copies, so
  // L - W + 1 pairs share each W-prefix for W up to L, and the maximum of
  // P_W^(1/W) lies far beyond any cap on the lengths tried.
  const size_t L = 60000;
  std::vector<uint8_t> s = random_bytes(L, 5);
  s.insert(s.end(), s.begin(), s.end());
  size_t n = s.size();
  double best = -1;
  size_t bestW = 0;
  // Starting at 64 leaves out the short lengths, where chance matches would add pairs that the
  // formula L - W + 1 does not count.
  for (size_t W = 64; W <= L; W++) {
    // The root is computed as exp(log(P) / W). At W = 60000 one pair is left among about 1.8e9,
    // giving about 0.99964; the maximum is at a smaller W, where more pairs remain.
    double lr = (log(double(L - W + 1)) - log(double(n - W + 1) * double(n - W) / 2)) / double(W);
    if (exp(lr) > best) best = exp(lr), bestW = W;
  }
  // This checks the premise: with a maximum at a lower W, a search that stops early could still
  // pass.
  ASSERT_GT(bestW, 50064u);
  morvek_entropy_stats_t st{};
  bool ran = false;
  morvek_entropy_lrs(s.data(), n, 256, &st, &ran);
  ASSERT_TRUE(ran);
  EXPECT_EQ(st.lrs.V, static_cast<int>(L));
  // Neighbouring lengths give almost equal values near the maximum, so rounding may move U by one.
  // The estimate itself is held to a tighter limit.
  EXPECT_NEAR(st.lrs.U, static_cast<double>(bestW), 1.0);
  EXPECT_NEAR(st.lrs.p_hat, best, 1e-9);
}

TEST(EntropyCounting, McvOfHalfZerosHalfOnesIsTheFormula) {
  std::vector<uint8_t> s(10000, 0);
  std::fill(s.begin() + 5000, s.end(), 1);
  morvek_entropy_stats_t st{};
  EXPECT_NEAR(morvek_entropy_mcv(s.data(), s.size(), 256, &st), mcv_formula(5000, 10000), 1e-12);
  EXPECT_EQ(st.mcv.max_freq, 5000u);
}

// A constant sequence is fully predictable, so each estimator that runs must report practically 0.
// This zero comes with ran set to true, unlike the zero of an estimator that did not apply.
TEST(EntropyCounting, ConstantDataGivesZeroEverywhere) {
  std::vector<uint8_t> s(1000, 0);
  for (int id = 0; id < MORVEK_ENTROPY_ESTIMATORS; id++) {
    morvek_entropy_stats_t st{};
    bool ran = false;
    double e = morvek_entropy_estimate(s.data(), s.size(), 256, id, &st, &ran);
    if (id == MORVEK_ENTROPY_COMPRESSION) {
      EXPECT_FALSE(ran) << "fewer than 6012 samples";
      continue;
    }
    EXPECT_TRUE(ran) << morvek_entropy_estimator_name(id);
    EXPECT_LT(e, 1e-9) << morvek_entropy_estimator_name(id);
    EXPECT_GE(e, 0.0);
    // The collision estimate's p stops short of 1.
    if (id == MORVEK_ENTROPY_COLLISION) {
      // The value is about 1.4e-10, small enough to pass the general limit of 1e-9 above but not
      // exactly 0.
      EXPECT_NEAR(e, -log2(0.9999999999), 1e-15);
    }
  }
}

TEST(EntropyCounting, EstimatorsThatDoNotApplyDoNotRun) {
  struct row {
    int id;
    std::vector<uint8_t> data;
  };
  std::vector<uint8_t> distinct(200);
  for (int i = 0; i < 200; i++) distinct[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> three = random_bytes(7000, 2, 3), bits = random_bytes(6011, 2, 2);
  // Three values are too many for the estimators that need binary data, and 6011 samples are one
  // short of the 6012 that compression requires. The 200 distinct bytes contain no repeat for the
  // tuple estimators to count, and 63 samples are too few for MultiMCW.
  std::vector<row> rows = {
      {MORVEK_ENTROPY_COLLISION, three}, {MORVEK_ENTROPY_MARKOV, three},   {MORVEK_ENTROPY_COMPRESSION, three},
      {MORVEK_ENTROPY_COMPRESSION, bits}, {MORVEK_ENTROPY_TTUPLE, distinct}, {MORVEK_ENTROPY_LRS, distinct},
      {MORVEK_ENTROPY_MULTIMCW, std::vector<uint8_t>(distinct.begin(), distinct.begin() + 63)},
  };
  for (const row &r : rows) {
    // Starting from true shows that the call itself clears the flag. The returned 0.0 alone would
    // not tell a skipped estimator from constant data.
    bool ran = true;
    morvek_entropy_stats_t st{};
    EXPECT_EQ(morvek_entropy_estimate(r.data.data(), r.data.size(), 256, r.id, &st, &ran), 0.0);
    EXPECT_FALSE(ran) << morvek_entropy_estimator_name(r.id) << " on " << r.data.size();
  }
  // Two distinct values of any size read as binary data.
  std::vector<uint8_t> two = random_bytes(7000, 9, 2);
  // The values 3 and 200 are neither 0 and 1 nor adjacent, so the estimators have to map them to
  // two symbols. The result is then at most 1 bit per sample although the alphabet passed is 256.
  for (auto &x : two) x = x ? 200 : 3;
  for (int id : {MORVEK_ENTROPY_COLLISION, MORVEK_ENTROPY_MARKOV, MORVEK_ENTROPY_COMPRESSION}) {
    bool ran = false;
    double e = morvek_entropy_estimate(two.data(), two.size(), 256, id, nullptr, &ran);
    EXPECT_TRUE(ran) << id;
    EXPECT_GT(e, 0.5) << id;
    EXPECT_LE(e, 1.0) << id;
  }
}

TEST(EntropyPrediction, LagLocksOntoAlternatingValues) {
  std::vector<uint8_t> s(1000);
  for (size_t i = 0; i < s.size(); i++) s[i] = i & 1;
  morvek_entropy_stats_t st{};
  morvek_entropy_lag(s.data(), s.size(), 2, &st);
  // The first of the 1000 samples has nothing before it, which leaves 999 predictions. Two miss
  // before the lag of 2 takes over, and the other 997 hits form a single run.
  double N = 999;
  EXPECT_DOUBLE_EQ(st.lag.p_global, (N - 2) / N);
  EXPECT_EQ(st.lag.longest_run, 997);
}

TEST(EntropyPrediction, ConstantAndTinyInputs) {
  std::vector<uint8_t> c(1000, 7), tiny(9, 1);
  // The four predictors share one signature, so they can be run from one list. The calls also show
  // that the statistics and the ran pointer may be null.
  for (auto fn : {morvek_entropy_multimcw, morvek_entropy_lag, morvek_entropy_multimmc, morvek_entropy_lz78y}) {
    morvek_entropy_stats_t st{};
    EXPECT_EQ(fn(c.data(), c.size(), 256, &st, nullptr), 0.0);
    EXPECT_EQ(fn(tiny.data(), tiny.size(), 256, nullptr, nullptr), 0.0);
  }
  // A counter defeats MultiMCW and Lag but not the Markov-model predictors.
  std::vector<uint8_t> up(20000);
  // The cast wraps at 256, so the sequence repeats every 256 samples. Each byte fixes the next
  // one, so a model that looks at the preceding byte can predict it after one full cycle.
  for (size_t i = 0; i < up.size(); i++) up[i] = static_cast<uint8_t>(i);
  EXPECT_LT(morvek_entropy_multimmc(up.data(), up.size(), 256, nullptr, nullptr), 0.01);
  EXPECT_LT(morvek_entropy_lz78y(up.data(), up.size(), 256, nullptr, nullptr), 0.01);
}

TEST(EntropyPrediction, RandomBytesScoreNearTheAlphabet) {
  std::vector<uint8_t> s = random_bytes(100000, 21);
  for (auto fn : {morvek_entropy_multimcw, morvek_entropy_lag, morvek_entropy_multimmc, morvek_entropy_lz78y}) {
    double e = fn(s.data(), s.size(), 256, nullptr, nullptr);
    // 8 bits is the ceiling for bytes. The lower limit leaves room for what finite data and the
    // upper bound on p take off the estimate.
    EXPECT_GT(e, 7.0);
    EXPECT_LE(e, 8.0);
  }
}

TEST(EntropyAssess, BitstringPassBoundsTheFigure) {
  // Values 0..15: 4-bit samples; --alphabet=256 would make them 8-bit.
  std::vector<uint8_t> s = random_bytes(20000, 8, 16);
  morvek_entropy_options_t o{256, false, 10000, 0, 0};
  morvek_entropy_result_t r{};
  ASSERT_EQ(morvek_entropy_assess(s.data(), s.size(), 256, &o, &r, nullptr, nullptr), 0);
  EXPECT_EQ(r.bit_width, 4);
  // 20000 samples of 4 bits give 80000 bits; the 8-bit run below doubles that to 160000 for the
  // same data.
  EXPECT_EQ(r.bitstring_bits, 80000u);
  EXPECT_EQ(r.bitstring_count, 10);
  // The start value lies above any possible estimate. Skipped estimators must be left out, since
  // their value of 0 would otherwise become the minimum.
  double h = 99;
  for (int i = 0; i < r.estimate_count; i++)
    if (r.estimates[i].ran) h = std::min(h, r.estimates[i].value);
  // The bitstring figure is per bit, so it is multiplied by the sample width of 4 before the
  // smaller of the two is taken.
  EXPECT_DOUBLE_EQ(r.min_entropy, std::min(h, 4 * r.h_bitstring));
  o.bit_width = 8;
  ASSERT_EQ(morvek_entropy_assess(s.data(), s.size(), 256, &o, &r, nullptr, nullptr), 0);
  EXPECT_EQ(r.bit_width, 8);
  EXPECT_EQ(r.bitstring_bits, 160000u);

  // One-bit samples get no bitstring pass; an empty selection gives 0.
  std::vector<uint8_t> b = random_bytes(2000, 8, 2);
  // The fourth option is a mask with one bit per estimator id, so only LRS is selected here.
  o = {256, false, 10000, 1 << MORVEK_ENTROPY_LRS, 0};
  ASSERT_EQ(morvek_entropy_assess(b.data(), b.size(), 256, &o, &r, nullptr, nullptr), 0);
  EXPECT_EQ(r.bit_width, 1);
  EXPECT_EQ(r.bitstring_count, 0);
  std::vector<uint8_t> d(300);
  // 7 shares no factor with 256, so the first 256 values are all different. That is far from
  // binary data, and the 300 bytes give only 2400 bits, so the single selected estimator runs in
  // neither pass and the figure falls to 0.
  for (int i = 0; i < 300; i++) d[i] = static_cast<uint8_t>(i * 7);
  o = {256, false, 10000, 1 << MORVEK_ENTROPY_COMPRESSION, 0};
  ASSERT_EQ(morvek_entropy_assess(d.data(), d.size(), 256, &o, &r, nullptr, nullptr), 0);
  EXPECT_EQ(r.min_entropy, 0.0);
  EXPECT_FALSE(r.estimates[0].ran);
  EXPECT_FALSE(r.bitstring[0].ran) << "2400 bits are fewer than 6012";
}

TEST(EntropyAssess, ArgumentsAndNames) {
  morvek_entropy_result_t r{};
  uint8_t one = 0;
  EXPECT_EQ(morvek_entropy_assess(nullptr, 5, 256, nullptr, &r, nullptr, nullptr), -22);
  // One sample has an error code of its own, apart from the one for null data. The options pointer
  // is null in both calls.
  EXPECT_EQ(morvek_entropy_assess(&one, 1, 256, nullptr, &r, nullptr, nullptr), MORVEK_ERR_ENTROPY_FEW_SAMPLES);
  EXPECT_EQ(morvek_entropy_estimator_id("lz78y"), 9);
  // Estimator names are matched with case, unlike the DNS type names, and an unknown or null name
  // gives -1.
  EXPECT_EQ(morvek_entropy_estimator_id("LZ78Y"), -1);
  EXPECT_EQ(morvek_entropy_estimator_id(nullptr), -1);
}

}  // namespace
