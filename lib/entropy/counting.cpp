// The counting estimators (most common value, collision, Markov, compression,
// t-tuple, longest repeated substring) and the shared upper bound. An
// estimator that does not apply to the data says so through *ran and returns
// 0; it never returns a maximum in place of an estimate.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "entropy/entropy.h"
#include "entropy/entropy_internal.h"
#include "runtime/core/mathx.h"

namespace morvek_entropy {

// Sorts the suffixes, then takes the common prefix of each neighbouring pair; the t-tuple and
// repeated-substring estimators both build on this. Failure is nonzero: -1 for memory or the lcp
// step, otherwise the suffix array's own code.
int build_suffix_index(const uint8_t *s, size_t n, suffix_index_t *out) {
  try {
    out->sa.resize(n);
    out->lcp.resize(n);
  } catch (...) {
    return -1;
  }
  int rc = morvek_entropy_suffix_array(s, n, out->sa.data());
  if (rc != 0) return rc;
  if (morvek_entropy_lcp(s, out->sa.data(), out->lcp.data(), n) != 0) return -1;
  // The largest neighbour prefix is the length of the longest substring that occurs twice; it
  // sizes the tables indexed by tuple length.
  out->max_lcp = 0;
  for (int32_t v : out->lcp) out->max_lcp = std::max(out->max_lcp, v);
  return 0;
}

// Returns the count of distinct values. lo and hi describe the data only for a count of one or
// two: with more, hi is the second smallest, and with n of 0 neither is written.
int distinct_values(const uint8_t *s, size_t n, uint8_t *lo, uint8_t *hi) {
  bool seen[256] = {};
  for (size_t i = 0; i < n; i++) seen[s[i]] = true;
  int count = 0;
  for (int v = 0; v < 256; v++) {
    if (!seen[v]) continue;
    if (count == 0) *lo = static_cast<uint8_t>(v);
    if (count == 1) *hi = static_cast<uint8_t>(v);
    count++;
  }
  if (count == 1) *hi = *lo;
  return count;
}

}  // namespace morvek_entropy

using namespace morvek_entropy;

namespace {

// Only this many leading samples enter the suffix index, and the estimators then use the capped
// length m, not n, in their proportions and bounds.
constexpr size_t kTupleCap = 1000000;
constexpr double kPMax = 0.9999999999;

void set_ran(bool *ran, bool v) {
  if (ran) *ran = v;
}

// A bound of 1 returns a plain 0, since negating log2(1) would give negative zero.
double estimate_from_upper(double pu) { return pu >= 1.0 ? 0.0 : -morvek_math_log2(pu); }

int effective_k(int k) { return (k <= 0 || k > 256) ? 256 : k; }

// Binary view of two-valued data: the lower value 0, the higher 1. Empty
// when there are more than two distinct values.
bool binary_view(const uint8_t *s, size_t n, std::vector<uint8_t> *bits) {
  uint8_t lo = 0, hi = 0;
  if (distinct_values(s, n, &lo, &hi) > 2) return false;
  try {
    bits->resize(n);
  } catch (...) {
    return false;
  }
  // With a single distinct value hi equals lo, and the second test makes the view all zeros
  // instead of all ones.
  for (size_t i = 0; i < n; i++) (*bits)[i] = (s[i] == hi && hi != lo) ? 1 : 0;
  return true;
}

// Q[i] for i = 1..max_lcp (Q[0] unused): the count of the most common
// i-tuple, from the sizes of the common-prefix intervals.
std::vector<uint64_t> tuple_counts(const suffix_index_t &ix) {
  // Every length starts at 1, the count of a tuple that never repeats. The extra slot at max_lcp +
  // 1 keeps that 1 and is what the backward pass reads first.
  std::vector<uint64_t> best(static_cast<size_t>(ix.max_lcp) + 2, 1);
  walk_lcp_intervals(ix.lcp, [&](int32_t depth, int32_t, uint64_t size) {
    if (size > best[depth]) best[depth] = size;
  });
  // The prefix of a repeated tuple occurs at least as often as the tuple, so counts must not rise
  // with length. Callers rely on this when they stop at the first length below 35.
  for (size_t i = best.size() - 1; i-- > 1;) best[i] = std::max(best[i], best[i + 1]);
  return best;
}

bool all_equal(const uint8_t *s, size_t n) {
  for (size_t i = 1; i < n; i++)
    if (s[i] != s[0]) return false;
  return true;
}

}  // namespace

double morvek_entropy_p_upper(double p, double m) {
  if (p <= 0) return 1.0 - morvek_math_pow(0.01, 1.0 / m);
  if (m <= 1) return 1.0;
  return std::min(1.0, p + MORVEK_ENTROPY_Z * morvek_math_sqrt(p * (1.0 - p) / (m - 1.0)));
}

double morvek_entropy_mcv(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n == 0) return 0;
  int kk = effective_k(k);
  uint64_t cnt[256] = {};
  for (size_t i = 0; i < n; i++)
    if (s[i] < kk) cnt[s[i]]++;
  uint64_t mx = *std::max_element(cnt, cnt + 256);
  double p = static_cast<double>(mx) / static_cast<double>(n);
  double pu = morvek_entropy_p_upper(p, static_cast<double>(n));
  if (st) {
    st->mcv.max_freq = mx;
    st->mcv.p_hat = p;
    st->mcv.p_upper = pu;
  }
  return estimate_from_upper(pu);
}

// Cuts the bits into non-overlapping runs, each ending at the first repeated value, and turns a
// lower bound on their mean length into a probability. Bits 0 1 1 0 0 1 0 give lengths 3 and 2;
// the last two bits differ with nothing after them and are dropped.
double morvek_entropy_collision(const uint8_t *s, size_t n, int, morvek_entropy_stats_t *st, bool *ran) {
  std::vector<uint8_t> b;
  if (!s || !binary_view(s, n, &b)) {
    if (st) st->collision.binary_only = 1;
    set_ran(ran, false);
    return 0;
  }
  set_ran(ran, true);
  double sum = 0, sum2 = 0;
  uint64_t count = 0;
  for (size_t i = 0; i + 1 < n;) {
    if ((count & 0xffff) == 0 && morvek_intr_check()) break;
    int len;
    if (b[i] == b[i + 1]) {
      len = 2;
    } else if (i + 2 < n) {
      len = 3;  // the third of a binary triple always repeats one of the two
    } else {
      break;
    }
    sum += len;
    sum2 += static_cast<double>(len) * len;
    count++;
    i += len;
  }
  // The variance divides by count - 1. This 0 leaves ran true, so unlike an estimator that does
  // not apply it enters the minimum of the assessment.
  if (count < 2) return 0;
  double mean = sum / count;
  double var = (sum2 - count * mean * mean) / (count - 1);
  double sd = var > 0 ? morvek_math_sqrt(var) : 0;
  double lower = mean - MORVEK_ENTROPY_Z * sd / morvek_math_sqrt(static_cast<double>(count));
  double p;
  // The mean run length for a bit of probability p is 2 + 2p(1 - p), and this solves it for the
  // larger p. A bound of 2.42 gives 0.5 + sqrt(0.04) = 0.7. Above 2.5 the root would be negative;
  // below 2 no p fits.
  if (lower >= 2.5) {
    p = 0.5;
  } else if (lower >= 2.0) {
    p = 0.5 + morvek_math_sqrt(1.25 - 0.5 * lower);
  } else {
    p = kPMax;
  }
  p = std::clamp(p, 0.5000000001, kPMax);
  if (st) {
    st->collision.mean = mean;
    st->collision.stddev = sd;
    st->collision.mean_lower = lower;
  }
  return std::min(1.0, -morvek_math_log2(p));
}

double morvek_entropy_markov(const uint8_t *s, size_t n, int, morvek_entropy_stats_t *st, bool *ran) {
  std::vector<uint8_t> b;
  if (!s || !binary_view(s, n, &b)) {
    if (st) st->markov.binary_only = 1;
    set_ran(ran, false);
    return 0;
  }
  set_ran(ran, true);
  if (n < 3) return 0;
  double ones = 0, t00 = 0, t01 = 0, t10 = 0, t11 = 0;
  for (size_t i = 0; i < n; i++) {
    ones += b[i];
    if (i + 1 < n) {
      if (b[i] == 0)
        (b[i + 1] ? t01 : t00) += 1;
      else
        (b[i + 1] ? t11 : t10) += 1;
    }
  }
  double P1 = ones / n, P0 = 1 - P1;
  // A state with no outgoing transition keeps these values, which avoids 0/0 and treats it as
  // staying where it is.
  double P00 = 1, P01 = 0, P10 = 0, P11 = 1;
  if (t00 + t01 > 0) P00 = t00 / (t00 + t01), P01 = t01 / (t00 + t01);
  if (t10 + t11 > 0) P10 = t10 / (t10 + t11), P11 = t11 / (t10 + t11);
  if (st) {
    st->markov.P0 = P0, st->markov.P1 = P1;
    st->markov.P00 = P00, st->markov.P01 = P01, st->markov.P10 = P10, st->markov.P11 = P11;
  }
  // log2 of the six most likely 128-sample sequences, kept in logs so that
  // none underflows.
  auto lg = [](double x) { return x > 0 ? morvek_math_log2(x) : -INFINITY; };
  auto term = [&](double prob, double e) { return e == 0 ? 0.0 : e * lg(prob); };
  // Each entry is one starting bit and 127 transitions; the alternating sequence from 0 takes 64
  // steps 0 to 1 and 63 back. With all probabilities at 0.5 every entry is -128, which gives 1 bit
  // after the division by 128.
  double c[6] = {
      lg(P0) + term(P00, 127),
      lg(P0) + term(P01, 64) + term(P10, 63),
      lg(P0) + lg(P01) + term(P11, 126),
      lg(P1) + lg(P10) + term(P00, 126),
      lg(P1) + term(P10, 64) + term(P01, 63),
      lg(P1) + term(P11, 127),
  };
  double mx = *std::max_element(c, c + 6);
  if (mx == -INFINITY) return 1.0;
  return std::clamp(-mx / 128.0, 0.0, 1.0);
}

namespace {

// G(z) of the compression estimate over blocks d + 1 .. L, in one pass.
double compression_G(double z, uint64_t d, uint64_t L) {
  // Average expected log2 distance for a block value of probability z. At block t, inner covers a
  // previous occurrence u < t blocks back, and the z * pw term covers a value not seen before,
  // which counts as distance t. The sum must be taken before inner and pw move on to t + 1.
  double v = static_cast<double>(L - d);
  double sum = 0, inner = 0, pw = 1;  // inner: sum over u < t of log2(u) z^2 (1-z)^(u-1); pw = (1-z)^(t-1)
  double z2 = z * z, q = 1 - z;
  for (uint64_t t = 1; t <= L; t++) {
    double lt = morvek_math_log2(static_cast<double>(t));
    if (t > d) sum += inner + lt * z * pw;
    inner += lt * z2 * pw;
    pw *= q;
  }
  return sum / v;
}

}  // namespace

double morvek_entropy_compression(const uint8_t *s, size_t n, int, morvek_entropy_stats_t *st, bool *ran) {
  std::vector<uint8_t> b;
  if (!s || !binary_view(s, n, &b)) {
    if (st) st->compression.binary_only = 1;
    set_ran(ran, false);
    return 0;
  }
  // 6012 bits make 1002 blocks, leaving two after the 1000 that only fill the table; with one the
  // variance would divide by zero.
  if (n < 6012) {
    set_ran(ran, false);
    return 0;
  }
  set_ran(ran, true);
  const uint64_t d = 1000;
  uint64_t L = n / 6;
  uint64_t last[64] = {};
  double sum = 0, sum2 = 0;
  // Blocks are numbered from 1 so that 0 in last can mean not seen yet. Leftover bits after the
  // last full block of six are ignored.
  for (uint64_t i = 1; i <= L; i++) {
    unsigned v = 0;
    for (int j = 0; j < 6; j++) v = (v << 1) | b[(i - 1) * 6 + j];
    if (i > d) {
      double dist = static_cast<double>(last[v] ? i - last[v] : i);
      double l = morvek_math_log2(dist);
      sum += l;
      sum2 += l * l;
    }
    last[v] = i;
  }
  double v = static_cast<double>(L - d);
  double mean = sum / v;
  double var = (sum2 - v * mean * mean) / (v - 1);
  double sd = 0.5907 * morvek_math_sqrt(var > 0 ? var : 0);
  double lower = mean - MORVEK_ENTROPY_Z * sd / morvek_math_sqrt(v);
  if (st) {
    st->compression.mean_log = mean;
    st->compression.stddev_log = sd;
    st->compression.mean_lower = lower;
  }
  // Bisection for the probability of the most common block. The interval reaches slightly past 1,
  // so the result is clamped afterwards.
  double lo = 1.0 / 64, hi = kPMax + 1.0 / 64, mid = lo;
  // The width starts near 1 and halves each round, so 1e-12 is reached after about 40 rounds.
  for (int round = 0; round < 80 && hi - lo >= 1e-12; round++) {
    if (morvek_intr_check()) break;
    mid = (lo + hi) / 2;
    // One block value has probability mid and the other 63 share the rest equally. A larger mid
    // shortens the expected distances, so a result below the measured bound means mid is too high.
    double e = compression_G(mid, d, L) + 63 * compression_G((1 - mid) / 63, d, L);
    if (e < lower)
      hi = mid;
    else
      lo = mid;
  }
  mid = (lo + hi) / 2;
  double p = std::min(std::max(1.0 / 64, mid), kPMax);
  return std::min(1.0, -morvek_math_log2(p) / 6);
}

double morvek_entropy_ttuple(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n <= 2) return 0;
  size_t m = std::min(n, kTupleCap);
  // Constant data has no entropy, which is known without building the suffix index.
  if (all_equal(s, m)) {
    if (st) st->ttuple.t = 0, st->ttuple.p_hat = 1, st->ttuple.p_upper = 1;
    return 0;
  }
  (void)k;
  suffix_index_t ix;
  if (build_suffix_index(s, m, &ix) != 0) return 0;
  std::vector<uint64_t> Q = tuple_counts(ix);
  if (ix.max_lcp == 0 || Q[1] <= 34) {
    set_ran(ran, false);
    return 0;
  }
  // t becomes the longest length whose most common tuple still occurs at least 35 times.
  size_t t = 1;
  while (t + 1 < Q.size() && Q[t + 1] >= 35) t++;
  // The i-th root turns a tuple's probability into one per sample, so lengths compare. With m =
  // 1000, Q[1] = 500 gives 0.5, but Q[2] = 300 gives sqrt(300 / 999), about 0.548, and wins.
  double p = 0;
  for (size_t i = 1; i <= t; i++)
    p = std::max(p, morvek_math_pow(static_cast<double>(Q[i]) / static_cast<double>(m - i + 1), 1.0 / i));
  double pu = morvek_entropy_p_upper(p, static_cast<double>(m));
  if (st) st->ttuple.t = static_cast<int32_t>(t), st->ttuple.p_hat = p, st->ttuple.p_upper = pu;
  return estimate_from_upper(pu);
}

double morvek_entropy_lrs(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n <= 7) return 0;
  (void)k;
  size_t m = std::min(n, kTupleCap);
  if (all_equal(s, m)) {
    if (st) st->lrs.p_hat = 1, st->lrs.p_upper = 1;
    return 0;
  }
  suffix_index_t ix;
  if (build_suffix_index(s, m, &ix) != 0) return 0;
  std::vector<uint64_t> Q = tuple_counts(ix);
  // u is the first length whose best count is below 35, just past the range the t-tuple estimator
  // uses. If it exceeds the longest repeat V, there is no length left to score.
  size_t u = 1;
  while (u < Q.size() && Q[u] >= 35) u++;
  size_t V = static_cast<size_t>(ix.max_lcp);
  if (st) st->lrs.V = static_cast<int32_t>(V);
  if (u > V) {
    set_ran(ran, false);
    if (st) st->lrs.U = static_cast<int32_t>(V + 1), st->lrs.p_hat = 0, st->lrs.p_upper = 0;
    return 0;
  }
  // Pairs sharing a W-prefix for every W at once: an interval of depth l
  // inside one of depth l' holds the same suffixes for every W in l'+1 .. l.
  // Differences wrap in unsigned arithmetic; the prefix sums are exact.
  std::vector<uint64_t> diff(V + 2, 0);
  walk_lcp_intervals(ix.lcp, [&](int32_t depth, int32_t parent, uint64_t size) {
    uint64_t pairs = size * (size - 1) / 2;
    // Adds the pairs at the first length they hold for and removes them after the last. Four
    // suffixes at depth 3 under a parent of depth 1 add 6 pairs at W = 2 and take them off at W =
    // 4.
    diff[parent + 1] += pairs;
    diff[depth + 1] -= pairs;
  });
  uint64_t pairs = 0;
  double best = -1;
  size_t bestW = u;
  // Starts at 1 although lengths below u are not scored, because the running sum needs every
  // earlier difference.
  for (size_t W = 1; W <= V; W++) {
    pairs += diff[W];
    if (W < u) continue;
    // Number of pairs among the m - W + 1 starting positions: for m = 1000 and W = 5, 996 * 995 /
    // 2 = 495510.
    double total = static_cast<double>(m - W + 1) * static_cast<double>(m - W) / 2.0;
    double P = std::min(1.0, static_cast<double>(pairs) / total);
    double r = morvek_math_pow(P, 1.0 / static_cast<double>(W));
    if (r > best) best = r, bestW = W;
  }
  double pu = morvek_entropy_p_upper(best, static_cast<double>(m));
  // U reports the length that gave the largest per-sample probability, not the start of the range;
  // on a tie the shortest length stays.
  if (st) st->lrs.U = static_cast<int32_t>(bestW), st->lrs.p_hat = best, st->lrs.p_upper = pu;
  return estimate_from_upper(pu);
}
