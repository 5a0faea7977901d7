// IID testing: nineteen permutation statistics, the chi-square independence
// and goodness-of-fit tests and the longest-repeated-substring test. The
// shuffles come from a fixed seed, so the same data always gets the same
// verdict. A statistic stops shuffling once its pass is certain.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "compress/bzip2.h"
#include "entropy/entropy.h"
#include "entropy/entropy_internal.h"
#include "runtime/core/mathx.h"

using namespace morvek_entropy;

namespace {

// The permutation statistics see the first million samples, the size of
// dataset the assessment is made for.
constexpr size_t kPermutationCap = 1000000;
// This level serves the chi-square tests and the longest-repeated-substring test; the permutation
// statistics are judged by rank instead.
constexpr double kAlpha = 0.001;

// xoshiro256** seeded through SplitMix64.
struct rng_t {
  uint64_t s[4];
  explicit rng_t(uint64_t seed) {
    for (int i = 0; i < 4; i++) {
      uint64_t z = (seed += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      s[i] = z ^ (z >> 31);
    }
    // An all-zero state maps to itself and would yield 0 forever, so one bit is forced on.
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  // k must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined; next() uses 7
  // and 45.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    uint64_t r = rotl(s[1] * 5, 7) * 9, t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

// What the statistics need besides the samples. permutation_test refills mean and median for each
// statistic, while morvek_entropy_iid_run sets arena and text once for the whole run.
struct stat_ctx_t {
  double mean = 0;    // of the statistic's input, the same for every permutation
  double median = 0;
  morvek_arena_t *arena = nullptr;
  std::vector<char> text;  // the compression statistic's decimal text
};

// One shape for all statistics, so that the table can drive them. param is a lag for periodicity
// and covariance and a selector for the collision lengths; the others ignore it.
typedef double (*stat_fn)(const uint8_t *x, size_t c, stat_ctx_t &ctx, int param);

// Largest distance between the running sum and the sum the mean predicts at that point. Samples 1,
// 3 have mean 2, so the distances are |1 - 2| = 1 and |4 - 4| = 0 and the result is 1.
double st_excursion(const uint8_t *x, size_t c, stat_ctx_t &ctx, int) {
  double sum = 0, best = 0;
  for (size_t i = 0; i < c; i++) {
    sum += x[i];
    best = std::max(best, fabs(sum - static_cast<double>(i + 1) * ctx.mean));
  }
  return best;
}

int step_dir(uint8_t a, uint8_t b) { return b > a ? 1 : (b < a ? -1 : 0); }

// Counts runs of steps in the same direction. A step between equal samples is skipped and does not
// end a run: 1, 2, 2, 3, 1 steps up, flat, up, down and gives 2.
double st_dir_runs(const uint8_t *x, size_t c, stat_ctx_t &, int) {
  if (c < 3) return 0;
  int prev = 0;
  double runs = 0;
  for (size_t i = 1; i < c; i++) {
    int d = step_dir(x[i - 1], x[i]);
    if (d == 0) continue;
    if (d != prev) runs++;
    prev = d;
  }
  return runs;
}

// The length is counted in steps, not samples: 1, 2, 3, 4 gives 3.
double st_dir_runs_len(const uint8_t *x, size_t c, stat_ctx_t &, int) {
  if (c < 2) return 0;
  int dir = 0;
  uint64_t cur = 0, best = 1;
  for (size_t i = 1; i < c; i++) {
    int d = step_dir(x[i - 1], x[i]);
    if (d == 0)
      cur = 1;
    else if (d == dir)
      cur++;
    else
      dir = d, cur = 1;
    best = std::max(best, cur);
  }
  return static_cast<double>(best);
}

// The larger of the number of rises and the number of falls; equal neighbours count for neither.
// 1, 2, 2, 5, 3 has two rises and one fall and gives 2.
double st_inc_dec(const uint8_t *x, size_t c, stat_ctx_t &, int) {
  if (c < 2) return 0;
  uint64_t inc = 0, dec = 0;
  for (size_t i = 1; i < c; i++) {
    int d = step_dir(x[i - 1], x[i]);
    inc += d > 0;
    dec += d < 0;
  }
  return static_cast<double>(std::max(inc, dec));
}

double st_runs_median(const uint8_t *x, size_t c, stat_ctx_t &ctx, int) {
  if (c < 2) return 0;
  uint64_t runs = 1;
  // The strict comparison groups samples equal to the median with those below it, so there are
  // just two classes and a run ends only when the class changes.
  bool prev = x[0] > ctx.median;
  for (size_t i = 1; i < c; i++) {
    bool f = x[i] > ctx.median;
    runs += f != prev;
    prev = f;
  }
  return static_cast<double>(runs);
}

double st_runs_median_len(const uint8_t *x, size_t c, stat_ctx_t &ctx, int) {
  if (c < 2) return 0;
  uint64_t cur = 1, best = 1;
  bool prev = x[0] > ctx.median;
  for (size_t i = 1; i < c; i++) {
    bool f = x[i] > ctx.median;
    cur = f == prev ? cur + 1 : 1;
    best = std::max(best, cur);
    prev = f;
  }
  return static_cast<double>(best);
}

// Collision lengths: param 0 gives their mean, 1 the longest.
double st_collision(const uint8_t *x, size_t c, stat_ctx_t &, int param) {
  if (c < 10) return 0;
  uint64_t count = 0, sum = 0, longest = 0;
  size_t i = 0;
  while (i < c) {
    // A set of the byte values met since the last collision, one bit each: v >> 5 picks the word
    // and v & 31 the bit, so 70 is bit 6 of word 2.
    uint32_t seen[8] = {};
    size_t j = i;
    bool hit = false;
    for (; j < c; j++) {
      uint8_t v = x[j];
      if (seen[v >> 5] & (1u << (v & 31))) {
        hit = true;
        break;
      }
      seen[v >> 5] |= 1u << (v & 31);
    }
    // The data ended before a value repeated, so this last stretch is no collision and is left out
    // of the mean and the maximum.
    if (!hit) break;
    // The repeating sample is part of the length: 5, 9, 5 counts as 3, and the next search starts
    // behind it with an empty set.
    uint64_t len = j - i + 1;
    count++;
    sum += len;
    longest = std::max(longest, len);
    i = j + 1;
  }
  if (param == 1) return static_cast<double>(longest);
  // With no collision at all the mean falls back to the sample count, which avoids dividing by
  // zero.
  return count ? static_cast<double>(sum) / static_cast<double>(count) : static_cast<double>(c);
}

double st_periodicity(const uint8_t *x, size_t c, stat_ctx_t &, int p) {
  if (c < static_cast<size_t>(p) + 2) return 0;
  uint64_t hits = 0;
  for (size_t i = 0; i + p < c; i++) hits += x[i] == x[i + p];
  return static_cast<double>(hits);
}

// Mean product of the deviations of samples p apart, over c - p pairs. Both factors use the mean
// of the whole input, which a shuffle cannot change, so permutation_test computes it once.
double st_covariance(const uint8_t *x, size_t c, stat_ctx_t &ctx, int p) {
  if (c < static_cast<size_t>(p) + 3) return 0;
  double sum = 0;
  for (size_t i = p; i < c; i++) sum += (x[i - p] - ctx.mean) * (x[i] - ctx.mean);
  return sum / static_cast<double>(c - p);
}

double st_compression(const uint8_t *x, size_t c, stat_ctx_t &ctx, int) {
  // Without an arena the result is the sample count, which is the same for every shuffle. Every
  // comparison in permutation_test is then a tie, and the statistic passes after six shuffles.
  if (c <= 3 || !ctx.arena) return static_cast<double>(c);
  char *t = ctx.text.data();
  size_t len = 0;
  for (size_t i = 0; i < c; i++) {
    if (i) t[len++] = ' ';
    unsigned v = x[i];
    if (v >= 100) t[len++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t[len++] = static_cast<char>('0' + v / 10 % 10);
    t[len++] = static_cast<char>('0' + v % 10);
  }
  // The compressor's output is needed only for its length, so each call can reuse the memory of
  // the one before; otherwise the arena would grow with every permutation.
  morvek_arena_reset(ctx.arena);
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  // The text length does not depend on the order of the samples, so shuffles that also fail here
  // tie with one another.
  if (morvek_bzip2_compress(reinterpret_cast<const uint8_t *>(t), len, 9, ctx.arena, &out, &out_len) != 0)
    return static_cast<double>(len);
  return static_cast<double>(out_len);
}

// The kinds differ only for binary data. SUMS and NIBBLES then pack several samples into one
// value, and other data is used as it stands.
enum input_kind { RAW, SUMS, NIBBLES };

// The statistic functions, indexed by stat_id.
enum stat_id : unsigned char {
  S_EXCURSION, S_DIR_RUNS, S_DIR_RUNS_LEN, S_INC_DEC, S_RUNS_MEDIAN, S_RUNS_MEDIAN_LEN,
  S_COLLISION, S_PERIODICITY, S_COVARIANCE, S_COMPRESSION,
};
// The order must follow stat_id. The assertion below checks only the number of entries, so two
// swapped functions would go unnoticed by the compiler.
const stat_fn s_stat_fns[] = {st_excursion,       st_dir_runs,  st_dir_runs_len, st_inc_dec,     st_runs_median,
                              st_runs_median_len, st_collision, st_periodicity,  st_covariance, st_compression};
static_assert(sizeof s_stat_fns / sizeof s_stat_fns[0] == S_COMPRESSION + 1);

// The function by number and the name inline, so the table needs no
// relocation at start-up.
struct statistic_t {
  stat_id fn;
  // The longest name, directional_runs_len, takes 21 bytes with its terminator.
  char name[24];
  input_kind input;
  int param;
};

// The rows run in this order and the first failure ends the whole test, so the compression
// statistic, which compresses a text for every shuffle, comes last.
const statistic_t s_statistics[] = {
    {S_EXCURSION, "excursion", RAW, 0},
    {S_DIR_RUNS, "directional_runs", SUMS, 0},
    {S_DIR_RUNS_LEN, "directional_runs_len", SUMS, 0},
    {S_INC_DEC, "inc_dec", SUMS, 0},
    {S_RUNS_MEDIAN, "runs_median", SUMS, 0},
    {S_RUNS_MEDIAN_LEN, "runs_median_len", SUMS, 0},
    {S_COLLISION, "avg_collision", NIBBLES, 0},
    {S_COLLISION, "max_collision", NIBBLES, 1},
    {S_PERIODICITY, "periodicity_1", SUMS, 1},
    {S_PERIODICITY, "periodicity_2", SUMS, 2},
    {S_PERIODICITY, "periodicity_8", SUMS, 8},
    {S_PERIODICITY, "periodicity_16", SUMS, 16},
    {S_PERIODICITY, "periodicity_32", SUMS, 32},
    {S_COVARIANCE, "covariance_1", SUMS, 1},
    {S_COVARIANCE, "covariance_2", SUMS, 2},
    {S_COVARIANCE, "covariance_8", SUMS, 8},
    {S_COVARIANCE, "covariance_16", SUMS, 16},
    {S_COVARIANCE, "covariance_32", SUMS, 32},
    {S_COMPRESSION, "compression", RAW, 0},
};

bool all_binary(const uint8_t *s, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (s[i] > 1) return false;
  return true;
}

// Builds the statistic's input from the first m samples.
void form_input(const uint8_t *s, size_t m, bool binary, input_kind kind, std::vector<uint8_t> &out) {
  out.clear();
  if (!binary || kind == RAW) {
    out.assign(s, s + m);
  } else if (kind == SUMS) {
    for (size_t i = 0; i + 8 <= m; i += 8) {
      uint8_t v = 0;
      for (int j = 0; j < 8; j++) v += s[i + j];
      out.push_back(v);
    }
  } else {
    for (size_t i = 0; i + 4 <= m; i += 4)
      out.push_back(static_cast<uint8_t>(s[i] << 3 | s[i + 1] << 2 | s[i + 2] << 1 | s[i + 3]));
  }
}

double median_of(const std::vector<uint8_t> &x) {
  if (x.empty()) return 0;
  uint64_t cnt[256] = {};
  for (uint8_t v : x) cnt[v]++;
  // The value at 0-based rank k, found by adding up the counts until they exceed k; this needs no
  // sorting.
  auto nth = [&](size_t k) {
    uint64_t acc = 0;
    for (int v = 0; v < 256; v++) {
      acc += cnt[v];
      if (acc > k) return static_cast<double>(v);
    }
    return 255.0;
  };
  size_t c = x.size();
  // An even count averages the two middle ranks: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
  return c % 2 ? nth(c / 2) : (nth(c / 2 - 1) + nth(c / 2)) / 2;
}

// -1 failed, 1 passed, -4 interrupted.
int permutation_test(const statistic_t &st, const std::vector<uint8_t> &input, int permutations, stat_ctx_t &ctx,
                     std::vector<uint8_t> &work) {
  size_t c = input.size();
  ctx.mean = 0;
  for (uint8_t v : input) ctx.mean += v;
  ctx.mean = c ? ctx.mean / static_cast<double>(c) : 0;
  ctx.median = median_of(input);
  double T = s_stat_fns[st.fn](input.data(), c, ctx, st.param);
  // The generator starts afresh for each statistic, so a verdict does not depend on which
  // statistics ran before it.
  rng_t rng(42);
  uint64_t greater = 0, equal = 0, less = 0;
  for (int p = 0; p < permutations; p++) {
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    // Each shuffle starts from the original order, so it depends only on the generator's state and
    // not on the shuffle before.
    memcpy(work.data(), input.data(), c);
    // Fisher-Yates from the end: position j swaps with any position 0 to j, itself included. The
    // loop stops at j = 1 because a single element has nowhere to go.
    for (size_t j = c; j-- > 1;) {
      size_t r = (rng.next() >> 11) % (j + 1);
      std::swap(work[j], work[r]);
    }
    double t = s_stat_fns[st.fn](work.data(), c, ctx, st.param);
    if (t > T)
      greater++;
    else if (t == T)
      equal++;
    else
      less++;
    // More shuffles can only add to both sums: the pass is certain.
    if (greater + equal >= 6 && equal + less >= 6) return 1;
  }
  // The original order is an outlier when fewer than six shuffles lie at or above it, or fewer
  // than six at or below it. If every shuffle gives less than T, the first sum is 0 and the
  // statistic fails.
  return (greater + equal < 6 || equal + less < 6) ? -1 : 1;
}

// Chi-square verdicts: 1 passed, 0 failed, 2 skipped (not counted).
int chi2_verdict(double sum, double df) {
  // The critical value is -1 for an unusable df; the test on crit > 0 keeps that from turning into
  // a failure.
  double crit = morvek_entropy_chi2_critical(df, kAlpha);
  return (crit > 0 && sum > crit) ? 0 : 1;
}

int chi2_binary_independence(const uint8_t *s, size_t n) {
  double ones = 0;
  for (size_t i = 0; i < n; i++) ones += s[i];
  // p is the share of the rarer bit, so p^t is the probability of the rarest pattern of t bits.
  double p1 = ones / n, p = std::min(p1, 1 - p1);
  int m = 0;
  // Picks the longest block whose rarest pattern is still expected at least 5 times. With 1000
  // balanced bits, t = 6 gives 166 / 64 = 2.6 and t = 5 gives 200 / 32 = 6.25, so m is 5. Constant
  // data has p = 0, fits no length and is skipped.
  for (int t = 11; t >= 2; t--)
    if (morvek_math_pow(p, t) * static_cast<double>(n / t) >= 5) {
      m = t;
      break;
    }
  if (m == 0) return 2;
  size_t blocks = n / m;
  std::vector<double> obs(size_t(1) << m, 0);
  for (size_t b = 0; b < blocks; b++) {
    unsigned v = 0;
    for (int j = 0; j < m; j++) v = v << 1 | s[b * m + j];
    obs[v]++;
  }
  double sum = 0;
  for (size_t v = 0; v < obs.size(); v++) {
    int w = __builtin_popcount(static_cast<unsigned>(v));
    // Under independence the expected count depends only on how many ones the pattern has, not on
    // where they stand.
    double e = static_cast<double>(blocks) * morvek_math_pow(p1, w) * morvek_math_pow(1 - p1, m - w);
    if (e > 0) sum += (obs[v] - e) * (obs[v] - e) / e;
  }
  // Of the 2^m patterns one degree of freedom goes to the fixed total and one to p1, which was
  // estimated from the same data; m = 5 leaves 30.
  return chi2_verdict(sum, static_cast<double>((1 << m) - 2));
}

// Compares the ones and zeros in ten equal parts with the shares of the whole sequence. The up to
// nine samples left over by n / 10 count toward the shares but belong to no part.
int chi2_binary_fit(const uint8_t *s, size_t n) {
  double ones = 0;
  for (size_t i = 0; i < n; i++) ones += s[i];
  double p1 = ones / n;
  size_t part = n / 10;
  double E1 = part * p1, E0 = part * (1 - p1);
  // Constant data leaves one expected count at 0, which the sum below would divide by.
  if (E1 == 0 || E0 == 0) return 2;
  double sum = 0;
  for (int j = 0; j < 10; j++) {
    double o1 = 0;
    for (size_t i = 0; i < part; i++) o1 += s[j * part + i];
    double o0 = static_cast<double>(part) - o1;
    sum += (o1 - E1) * (o1 - E1) / E1 + (o0 - E0) * (o0 - E0) / E0;
  }
  return chi2_verdict(sum, 9);
}

// Tests whether neighbours are independent, using the pairs (0, 1), (2, 3) and so on, which do not
// overlap. The pair (a, b) has bin a * k + b and is expected p(a) * p(b) * n / 2 times; rare pairs
// are pooled before the comparison.
int chi2_independence(const uint8_t *s, size_t n, int k) {
  std::vector<double> pv(k, 0);
  for (size_t i = 0; i < n; i++)
    if (s[i] < k) pv[s[i]]++;
  for (double &v : pv) v /= static_cast<double>(n);
  size_t bins = static_cast<size_t>(k) * k;
  std::vector<double> expected(bins), merged(bins);
  std::vector<int> map(bins);
  for (int a = 0; a < k; a++)
    for (int b = 0; b < k; b++) expected[a * k + b] = pv[a] * pv[b] * (static_cast<double>(n) / 2);
  int mc = 0;
  if (morvek_entropy_merge_bins(expected.data(), static_cast<int>(bins), merged.data(), &mc, map.data()) != 0)
    return 2;
  std::vector<double> obs(mc, 0);
  for (size_t i = 0; i + 1 < n; i += 2)
    if (s[i] < k && s[i + 1] < k) obs[map[s[i] * k + s[i + 1]]]++;
  double sum = 0;
  for (int j = 0; j < mc; j++)
    if (merged[j] > 0) sum += (obs[j] - merged[j]) * (obs[j] - merged[j]) / merged[j];
  // This is (mc - 1) - (k - 1), since the k shares come from the data. With 1000 samples and k =
  // 256 the 500 pairs fill at most 100 bins of 5 or more, so df is negative and the test is
  // skipped.
  int df = mc - k;
  if (df < 1) return 2;
  return chi2_verdict(sum, df);
}

int chi2_fit(const uint8_t *s, size_t n, int k) {
  std::vector<double> pv(k, 0);
  for (size_t i = 0; i < n; i++)
    if (s[i] < k) pv[s[i]]++;
  size_t part = n / 10;
  std::vector<double> expected(k), merged(k);
  std::vector<int> map(k);
  // The expectation is for one tenth of the data, because each part is compared on its own.
  for (int v = 0; v < k; v++) expected[v] = static_cast<double>(part) * pv[v] / static_cast<double>(n);
  int mc = 0;
  if (morvek_entropy_merge_bins(expected.data(), k, merged.data(), &mc, map.data()) != 0) return 2;
  if (mc <= 1) return 2;
  double sum = 0;
  std::vector<double> obs(mc);
  for (int j = 0; j < 10; j++) {
    std::fill(obs.begin(), obs.end(), 0);
    for (size_t i = 0; i < part; i++) {
      uint8_t v = s[j * part + i];
      if (v < k) obs[map[v]]++;
    }
    for (int b = 0; b < mc; b++)
      if (merged[b] > 0) sum += (obs[b] - merged[b]) * (obs[b] - merged[b]) / merged[b];
  }
  // Each of the ten parts has mc - 1 free bins, and estimating the shares takes mc - 1 away again.
  // 2560 samples spread evenly over 256 values expect 1 each per part, pool into 51 bins and give
  // 450.
  return chi2_verdict(sum, 9.0 * (mc - 1));
}

}  // namespace

// Pools bins, smallest first, until each group expects at least 5. Bins 1, 6, 2, 3 give the groups
// 1 + 2 + 3 = 6 and 6, with map 0, 1, 0, 0. expected_out needs room for count entries, as no bin
// may need pooling; map may be null.
int morvek_entropy_merge_bins(const double *bins, int count, double *expected_out, int *bin_count, int *map) {
  if (!bins || !expected_out || !bin_count || count <= 0) return -1;
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return bins[a] < bins[b]; });
  int merged = 0;
  double acc = 0;
  std::vector<int> group;
  for (int idx : order) {
    acc += bins[idx];
    group.push_back(idx);
    if (acc >= 5) {
      expected_out[merged] = acc;
      if (map)
        for (int g : group) map[g] = merged;
      merged++;
      acc = 0;
      group.clear();
    }
  }
  // A remainder below 5 joins the last group. If no group was completed, all the bins form one,
  // whose expectation may stay under 5.
  if (!group.empty()) {
    if (merged > 0) {
      expected_out[merged - 1] += acc;
      if (map)
        for (int g : group) map[g] = merged - 1;
    } else {
      expected_out[0] = acc;
      if (map)
        for (int g : group) map[g] = 0;
      merged = 1;
    }
  }
  *bin_count = merged;
  return 0;
}

// Regularized upper incomplete gamma function Q(a, x). The series converges quickly for x below a
// + 1 and the continued fraction above it, so the split keeps both within their 200 rounds for
// moderate a.
double morvek_entropy_gamma_q(double a, double x) {
  if (x <= 0) return 1.0;
  double lg = morvek_math_lgamma(a);
  if (x < a + 1) {
    // Series for P(a, x).
    double term = 1.0 / a, sum = term;
    for (int i = 1; i <= 200; i++) {
      term *= x / (a + i);
      sum += term;
      if (fabs(term) < fabs(sum) * 1e-14) break;
    }
    double P = sum * morvek_math_exp(-x + a * morvek_math_log(x) - lg);
    return std::max(0.0, 1.0 - P);
  }
  // Continued fraction for Q(a, x) (modified Lentz).
  const double tiny = 1e-300;
  // For a = 1, x = 2 this gives h = 0.5; the first round has an = 0 and del = 1 and stops, and the
  // result is exp(-2) * 2 * 0.5 = exp(-2).
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1; i <= 200; i++) {
    double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (fabs(c) < tiny) c = tiny;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (fabs(del - 1) < 1e-15) break;
  }
  return morvek_math_exp(-x + a * morvek_math_log(x) - lg) * h;
}

// The value a chi-square variable with df degrees of freedom exceeds with probability alpha, or -1
// for arguments out of range; the negated comparisons also catch NaN.
double morvek_entropy_chi2_critical(double df, double alpha) {
  if (!(df > 0) || !(alpha > 0 && alpha < 1)) return -1;
  if (df > 1000) {
    // For large df, the Wilson-Hilferty cube turns a normal quantile z into the chi-square one. z
    // comes from a rational approximation that holds for alpha up to 0.5.
    double t = morvek_math_sqrt(-2 * morvek_math_log(alpha));
    double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
    double c = 1 - 2 / (9 * df) + z * morvek_math_sqrt(2 / (9 * df));
    return df * c * c * c;
  }
  auto tail = [&](double x) { return morvek_entropy_gamma_q(df / 2, x / 2); };
  double hi = df <= 2 ? 50 : df + 8 * morvek_math_sqrt(2 * df) + 50;
  // Bisection needs the answer below hi, so hi doubles until the tail beyond it is smaller than
  // alpha.
  for (int i = 0; i < 10 && tail(hi) >= alpha; i++) hi *= 2;
  double lo = 0, mid = hi / 2;
  for (int i = 0; i < 80; i++) {
    mid = (lo + hi) / 2;
    double q = tail(mid);
    if (fabs(q - alpha) <= 1e-12 * alpha || hi - lo < 1e-10) break;
    // The tail shrinks as x grows, so a tail that is still too large means the answer lies higher.
    if (q > alpha)
      lo = mid;
    else
      hi = mid;
  }
  return mid;
}

int morvek_entropy_lrs_test(const uint8_t *s, size_t n, int k, int *W_out, double *pr_out) {
  if (!s || n < 2) return -1;
  suffix_index_t ix;
  int rc = build_suffix_index(s, n, &ix);
  if (rc != 0) return rc;
  int kk = (k <= 0 || k > 256) ? 256 : k;
  double cnt[256] = {};
  for (size_t i = 0; i < n; i++) cnt[s[i]]++;
  // Probability that two independent samples are equal, the sum of the squared shares.
  double pcol = 0;
  for (int v = 0; v < kk; v++) pcol += (cnt[v] / n) * (cnt[v] / n);
  int W = ix.max_lcp;
  double m = static_cast<double>(n - W + 1);
  double C = m * (m - 1) / 2;
  // 1 - (1 - pcol^W)^C, the chance that at least one of C pairs of positions agrees over W
  // samples. log1p and expm1 keep a tiny pcol^W from being rounded away. For n = 1000, pcol = 0.5
  // and W = 20, C is 480690 and pr about 0.37; W = 40 gives about 4e-7.
  double pr = -morvek_math_expm1(C * morvek_math_log1p(-morvek_math_pow(pcol, W)));
  if (W_out) *W_out = W;
  if (pr_out) *pr_out = pr;
  return 0;
}

// Returns 0 once there is a verdict, which is in *passed; a failed test also returns 0. The first
// failure ends the run, so *tests_run is then one more than *tests_passed. Skipped chi-square
// tests enter neither count.
int morvek_entropy_iid_run(const uint8_t *s, size_t n, int k, int permutations, bool *passed, int *tests_run,
                           int *tests_passed, morvek_arena_t *arena) {
  int run_dummy = 0, pass_dummy = 0;
  if (!tests_run) tests_run = &run_dummy;
  if (!tests_passed) tests_passed = &pass_dummy;
  *tests_run = 0;
  *tests_passed = 0;
  if (!s || !passed || n < 1000) return -1;
  *passed = false;
  permutations = std::clamp(permutations, 100, 100000);
  int kk = (k <= 0 || k > 256) ? 256 : k;
  size_t m = std::min(n, kPermutationCap);
  bool binary = all_binary(s, m);
  stat_ctx_t ctx;
  morvek_arena_ptr scratch(morvek_arena_new(1 << 20));
  std::vector<uint8_t> input, work;
  try {
    // A sample takes at most three digits and a space, so st_compression can write without
    // checking bounds.
    ctx.text.resize(4 * m + 1);
    work.resize(m);
    input.reserve(m);
  } catch (...) {
    return -1;
  }
  // The caller's arena only switches real compression on. The work goes to scratch, because
  // st_compression resets the arena it is given on every call.
  ctx.arena = arena ? scratch.get() : nullptr;
  for (const statistic_t &st : s_statistics) {
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    form_input(s, m, binary, st.input, input);
    int v = permutation_test(st, input, permutations, ctx, work);
    // The interrupt code is negative too, so it must be caught before the test for failure.
    if (v == MORVEK_ENTROPY_EINTR) return v;
    (*tests_run)++;
    if (v < 0) return 0;
    (*tests_passed)++;
  }
  // The chi-square tests read all n samples, so a sequence with a binary first million can still
  // take the general branch here.
  bool all_bin = all_binary(s, n);
  int verdicts[2] = {2, 2};
  if (all_bin) {
    verdicts[0] = chi2_binary_independence(s, n);
    if (verdicts[0] != 0) verdicts[1] = chi2_binary_fit(s, n);
  } else if (kk >= 2) {
    verdicts[0] = chi2_independence(s, n, kk);
    if (verdicts[0] != 0) verdicts[1] = chi2_fit(s, n, kk);
  }
  for (int v : verdicts) {
    if (v == 2) continue;
    (*tests_run)++;
    if (v == 0) return 0;
    (*tests_passed)++;
  }
  if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
  // A repeat longer than the value shares make plausible is not IID, even
  // when every statistic above passed.
  int W = 0;
  double pr = 1;
  int rc = morvek_entropy_lrs_test(s, n, k, &W, &pr);
  if (rc == MORVEK_ENTROPY_EINTR) return rc;
  if (rc != 0) return -1;
  (*tests_run)++;
  if (pr < kAlpha) return 0;
  (*tests_passed)++;
  *passed = true;
  return 0;
}

// Reports bad arguments and short input with their own codes before any work starts; *passed is
// not written in those two cases.
int morvek_entropy_iid_test(const uint8_t *s, size_t n, int k, int permutations, bool *passed,
                            morvek_arena_t *arena) {
  if (!s || !passed) return MORVEK_ENTROPY_EINVAL;
  if (n < 1000) return MORVEK_ERR_ENTROPY_FEW_SAMPLES;
  int rc = morvek_entropy_iid_run(s, n, k, permutations, passed, nullptr, nullptr, arena);
  if (rc == MORVEK_ENTROPY_EINTR) return rc;
  return rc < 0 ? -1 : 0;
}
