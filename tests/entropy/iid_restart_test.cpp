// IID tests and the restart test: critical values against scipy, verdicts on
// data built to pass or to fail one particular test, and determinism.
#include <math.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "entropy/entropy.h"
#include "support/testkit.h"

namespace {

// Reducing by modulo keeps the values equally likely when it divides 256, as 2, 4 and 16 do. With
// 200, the bytes 200 to 255 fold back onto 0 to 55, so those values turn up about twice as often
// as 56 to 199.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed, int modulo = 256) {
  std::string r = testkit::pseudo_random_bytes(n, seed);
  std::vector<uint8_t> v(r.begin(), r.end());
  for (auto &x : v) x = static_cast<uint8_t>(x % modulo);
  return v;
}

// The system's python3 first: Debian's python3-scipy installs there, while a
// python3 earlier on PATH may lack it. Empty when none has scipy.
std::string scipy_python() {
  for (const char *py : {"/usr/bin/python3", "python3"})
    if (testkit::run_shell(std::string(py) + " -c 'import scipy.stats' 2>/dev/null").status == 0) return py;
  return "";
}

bool have_scipy() { return !scipy_python().empty(); }

// Runs a list of python expressions through scipy; one value each.
std::vector<double> scipy_values(const std::string &exprs) {
  // Callers leave a comma after their last expression, which a Python list allows. repr prints
  // enough digits to read back the same double.
  std::string script = "import scipy.stats as s\nfor v in [" + exprs + "]: print(repr(float(v)))\n";
  testkit::RunResult r = testkit::run_shell(scipy_python() + " -c " + testkit::shell_quote(script));
  std::vector<double> out;
  // A failed run gives an empty vector, so callers must compare its size with their rows before
  // indexing it.
  if (r.status != 0) return out;
  std::istringstream in(r.out);
  double v;
  while (in >> v) out.push_back(v);
  return out;
}

TEST(EntropyChi2, CriticalValuesAgreeWithScipy) {
  if (!have_scipy()) GTEST_SKIP() << "needs python3-scipy";
  struct row {
    double df, alpha;
  };
  std::vector<row> rows = {{1, 0.001}, {2, 0.001},  {3, 0.05},   {9, 0.001},    {30, 0.01},   {254, 0.001},
                           {1000, 0.001}, {1001, 0.001}, {2295, 0.001}, {4000, 0.001}, {65280, 0.001}, {9, 0.5}};
  std::string exprs;
  for (const row &r : rows) {
    char b[96];
    // Seventeen significant digits carry a double through text unchanged, so both sides work from
    // the same alpha and df.
    snprintf(b, sizeof b, "s.chi2.isf(%.17g, %.17g),", r.alpha, r.df);
    exprs += b;
  }
  std::vector<double> want = scipy_values(exprs);
  ASSERT_EQ(want.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    double got = morvek_entropy_chi2_critical(rows[i].df, rows[i].alpha);
    // The tolerance is relative and loosens above df 1000, with the rows 1000 and 1001 on either
    // side of the switch. For an expected value of 1000 the two settings allow 0.001 and 0.05.
    double tol = rows[i].df <= 1000 ? 1e-6 : 5e-5;
    EXPECT_NEAR(got, want[i], want[i] * tol) << "df " << rows[i].df << " alpha " << rows[i].alpha;
  }
  // A chi-square critical value cannot be negative, so -1 is free to mark arguments out of range.
  EXPECT_EQ(morvek_entropy_chi2_critical(0, 0.001), -1);
  EXPECT_EQ(morvek_entropy_chi2_critical(5, 1), -1);
}

TEST(EntropyRestart, BinomialCriticalValuesAgreeWithScipy) {
  if (!have_scipy()) GTEST_SKIP() << "needs python3-scipy";
  struct row {
    uint64_t L;
    double p, alpha;
  };
  // The divisors 110 and 250 equal the rows plus columns of the 10 by 100 and 200 by 50 matrices
  // in EveryLineIsJudged.
  std::vector<row> rows = {{1000, 1.0 / 256, 0.000005}, {100, 1.0 / 256, 0.01 / 110}, {10, 1.0 / 256, 0.01 / 110},
                           {1000, 0.5, 0.000005},       {200, 0.27, 0.01 / 250},    {50, 0.9, 0.01 / 250},
                           {1000, pow(2, -7.3), 0.000005}, {7, 0.01, 0.01 / 9}};
  std::string exprs;
  for (const row &r : rows) {
    char b[128];
    // ppf gives the smallest count whose cumulative probability reaches 1 - alpha. That is a whole
    // number, so the comparison below is exact.
    snprintf(b, sizeof b, "s.binom.ppf(1 - %.17g, %llu, %.17g),", r.alpha, static_cast<unsigned long long>(r.L), r.p);
    exprs += b;
  }
  std::vector<double> want = scipy_values(exprs);
  ASSERT_EQ(want.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(static_cast<double>(morvek_entropy_binom_critical(rows[i].L, rows[i].p, rows[i].alpha)), want[i])
        << "L " << rows[i].L << " p " << rows[i].p;
}

TEST(EntropyChi2, MergeBinsJoinsSmallExpectations) {
  const double bins[] = {1, 2, 10, 3, 0.5, 6};
  // Both outputs have room for the case where no bins merge.
  double merged[6];
  int count = 0, map[6];
  ASSERT_EQ(morvek_entropy_merge_bins(bins, 6, merged, &count, map), 0);
  // Sorted: 0.5 1 2 3 | 6 | 10 -> {0.5,1,2,3}=6.5, {6}, {10}
  ASSERT_EQ(count, 3);
  EXPECT_DOUBLE_EQ(merged[0], 6.5);
  EXPECT_DOUBLE_EQ(merged[1], 6);
  EXPECT_DOUBLE_EQ(merged[2], 10);
  // map is indexed by a bin's original position, not its sorted one: index 4 holds 0.5 and lands
  // in merged bin 0, index 2 holds 10 and lands in bin 2.
  EXPECT_EQ(map[4], 0);
  EXPECT_EQ(map[2], 2);
  const double tail[] = {4, 4, 1};  // 1 4 | 4 below 5 joins the last merged bin
  ASSERT_EQ(morvek_entropy_merge_bins(tail, 3, merged, &count, map), 0);
  ASSERT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(merged[0], 9);
}

struct iid_outcome {
  int rc, run, passed;
  bool ok;
};

iid_outcome iid(const std::vector<uint8_t> &s, int k = 256) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  // Zeroed first, so a call that returns early leaves counts of 0 and a false verdict.
  iid_outcome o{};
  o.rc = morvek_entropy_iid_run(s.data(), s.size(), k, 10000, &o.ok, &o.run, &o.passed, arena.get());
  return o;
}

TEST(EntropyIid, RandomValuesPassEveryTestTheSameWayTwice) {
  // 4-bit values: 20000 samples fill every pair bin of the independence test.
  std::vector<uint8_t> s = random_bytes(20000, 31, 16);
  iid_outcome a = iid(s, 16), b = iid(s, 16);
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(a.ok);
  // The full battery is 22 tests, 19 of them permutation statistics.
  EXPECT_EQ(a.run, 22);
  EXPECT_EQ(a.passed, 22);
  EXPECT_EQ(a.run, b.run);
  EXPECT_EQ(a.passed, b.passed);
  std::vector<uint8_t> bits = random_bytes(20000, 32, 2);
  iid_outcome c = iid(bits, 2);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.run, 22);
}

TEST(EntropyIid, RepeatInSeparateCompressionBlocksFailsOnlyTheRepeatTest) {
  // The copies lie more than a bzip2 block of decimal text apart, so only the
  // repeated-substring test can see them.
  std::vector<uint8_t> s = random_bytes(400000, 33);
  // The 500 copied values are far beyond chance: 400000 samples form about 8e10 pairs of positions
  // against 2^40 strings of five bytes, so even a repeat of five is unlikely.
  std::copy(s.begin() + 1000, s.begin() + 1500, s.begin() + 300000);
  iid_outcome o = iid(s);
  EXPECT_EQ(o.rc, 0);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.run, 22);
  EXPECT_EQ(o.passed, 21);
  int W = 0;
  double pr = 1;
  // Calling the repeat test directly shows that it is the one of the 22 that failed.
  ASSERT_EQ(morvek_entropy_lrs_test(s.data(), s.size(), 256, &W, &pr), 0);
  EXPECT_EQ(W, 500);
  EXPECT_LT(pr, 0.001);
}

TEST(EntropyIid, DriftAfterTheFirstTenThousandSamplesIsSeen) {
  std::vector<uint8_t> s = random_bytes(20000, 34, 200);
  // The offset grows by one every 200 samples, from 0 to 49. The highest sum is 199 + 49 = 248, so
  // the drift never wraps around.
  for (size_t i = 10000; i < s.size(); i++) s[i] = static_cast<uint8_t>((s[i] + (i - 10000) / 200) % 256);
  iid_outcome o = iid(s);
  EXPECT_FALSE(o.ok);
  // One test run and none passed means the battery stopped at its first failure.
  EXPECT_EQ(o.run, 1) << "the excursion statistic fails first";
  EXPECT_EQ(o.passed, 0);
  // The random prefix alone passes all 19 permutation statistics.
  iid_outcome prefix = iid(std::vector<uint8_t>(s.begin(), s.begin() + 10000));
  EXPECT_GE(prefix.passed, 19);
}

TEST(EntropyIid, TooFewSamples) {
  std::vector<uint8_t> s = random_bytes(999, 35);
  bool passed = true;
  EXPECT_EQ(morvek_entropy_iid_test(s.data(), s.size(), 256, 10000, &passed, nullptr),
            MORVEK_ERR_ENTROPY_FEW_SAMPLES);
  // The sample is too short here as well, so -22 shows that the null verdict pointer is checked
  // before the length.
  EXPECT_EQ(morvek_entropy_iid_test(s.data(), s.size(), 256, 10000, nullptr, nullptr), -22);
}

TEST(EntropyRestart, EveryLineIsJudged) {
  struct row {
    const char *name;
    std::vector<uint8_t> m;
    double H;
    bool pass;
  };
  std::vector<uint8_t> spread(1000);  // no value more than twice in a row or column
  for (size_t r = 0; r < 10; r++)
    for (size_t c = 0; c < 100; c++) spread[r * 100 + c] = static_cast<uint8_t>((c / 2 + r * 50) % 256);
  std::vector<uint8_t> one_constant = random_bytes(1000, 36);
  // This fills row 3 alone. Each column gains just one 9 from it, so the row counts have to catch
  // it.
  std::fill(one_constant.begin() + 300, one_constant.begin() + 400, 9);
  std::vector<uint8_t> identical(1000);
  // Each row holds 100 different values, but each column holds one value ten times, so here the
  // column counts have to catch it.
  for (size_t i = 0; i < 1000; i++) identical[i] = static_cast<uint8_t>(i % 100);
  std::vector<row> rows = {
      {"spread", spread, 8, true},
      {"one constant row", one_constant, 8, false},
      {"identical rows", identical, 8, false},
      {"nothing claimed", identical, 0, true},
  };
  for (const row &r : rows) {
    // Starting from the opposite verdict makes the case fail if the call never writes its result.
    bool passed = !r.pass;
    ASSERT_EQ(morvek_entropy_restart_test(r.m.data(), 10, 100, 256, &passed, r.H), 0) << r.name;
    EXPECT_EQ(passed, r.pass) << r.name;
  }
  // Uniform 2-bit values with one constant column fail at their own entropy,
  // which the bound of 1.5 x 2^(-H/8) could never see.
  std::vector<uint8_t> two = random_bytes(200 * 50, 37, 4);
  for (size_t r = 0; r < 200; r++) two[r * 50 + 7] = 2;
  bool passed = true;
  // At 1.9 bits a value may have probability 2^-1.9, about 0.27, or some 54 of the 200 entries in
  // a column; column 7 has 200. The bound named above would be 1.27, more than a proportion can
  // reach.
  ASSERT_EQ(morvek_entropy_restart_test(two.data(), 200, 50, 256, &passed, 1.9), 0);
  EXPECT_FALSE(passed);
  uint8_t x = 0;
  EXPECT_EQ(morvek_entropy_restart_test(&x, 0, 1, 256, &passed, 1), -22);
  EXPECT_EQ(morvek_entropy_restart_test(nullptr, 1, 1, 256, &passed, 1), -22);
}

}  // namespace
