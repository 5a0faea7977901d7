// Maths wrappers: each gives the C library's value on doubles, including the
// special cases the engines meet (domain errors, infinities, signed zero).
#include <fenv.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <vector>

#include "runtime/core/mathx.h"
#include "support/testkit.h"

namespace {

struct MathCase {
  const char *expr;
  double got;
  double want;
};

TEST(Mathx, TableOfValues) {
  const double inf = INFINITY;
  const MathCase cases[] = {
      {"sqrt(2)", morvek_math_sqrt(2.0), 1.4142135623730951},
      {"sqrt(0)", morvek_math_sqrt(0.0), 0.0},
      {"pow(2,10)", morvek_math_pow(2.0, 10.0), 1024.0},
      {"pow(9,0.5)", morvek_math_pow(9.0, 0.5), 3.0},
      {"pow(0,0)", morvek_math_pow(0.0, 0.0), 1.0},
      {"exp(0)", morvek_math_exp(0.0), 1.0},
      {"exp(1)", morvek_math_exp(1.0), 2.718281828459045},
      {"exp(1000)", morvek_math_exp(1000.0), inf},
      {"expm1(0)", morvek_math_expm1(0.0), 0.0},
      {"expm1(1e-20)", morvek_math_expm1(1e-20), 1e-20},  // exp(x) - 1 would give 0
      {"expm1(-inf)", morvek_math_expm1(-inf), -1.0},
      {"log(e)", morvek_math_log(2.718281828459045), 1.0},
      {"log(0)", morvek_math_log(0.0), -inf},
      {"log2(1024)", morvek_math_log2(1024.0), 10.0},
      {"log2(0.125)", morvek_math_log2(0.125), -3.0},
      {"log1p(0)", morvek_math_log1p(0.0), 0.0},
      {"log1p(1e-20)", morvek_math_log1p(1e-20), 1e-20},  // log(1 + x) would give 0
      {"log1p(-1)", morvek_math_log1p(-1.0), -inf},
      {"tgamma(5)", morvek_math_tgamma(5.0), 24.0},
      {"tgamma(0.5)", morvek_math_tgamma(0.5), 1.7724538509055159},
      {"lgamma(10)", morvek_math_lgamma(10.0), 12.801827480081469},
      {"lgamma(1)", morvek_math_lgamma(1.0), 0.0},
      {"lgamma(-0.5)", morvek_math_lgamma(-0.5), 1.2655121234846454},
      {"fabs(-3.5)", morvek_math_fabs(-3.5), 3.5},
      {"fabs(-inf)", morvek_math_fabs(-inf), inf},
      {"floor(2.7)", morvek_math_floor(2.7), 2.0},
      {"floor(-2.1)", morvek_math_floor(-2.1), -3.0},
      {"fmod(7,3)", morvek_math_fmod(7.0, 3.0), 1.0},
      {"fmod(-7,3)", morvek_math_fmod(-7.0, 3.0), -1.0},
      {"fmod(5.5,2)", morvek_math_fmod(5.5, 2.0), 1.5},
  };
  for (const auto &c : cases) {
    if (isinf(c.want)) {
      EXPECT_EQ(c.got, c.want) << c.expr;
    } else {
      EXPECT_NEAR(c.got, c.want, 1e-12 * (1.0 + fabs(c.want))) << c.expr;
    }
  }
}

TEST(Mathx, DomainErrorsGiveNaN) {
  const std::function<double()> nan_cases[] = {
      [] { return morvek_math_sqrt(-1.0); }, [] { return morvek_math_log(-1.0); },
      [] { return morvek_math_log2(-1.0); }, [] { return morvek_math_log1p(-2.0); },
      [] { return morvek_math_fmod(1.0, 0.0); }, [] { return morvek_math_pow(-8.0, 1.0 / 3.0); },
      [] { return morvek_math_tgamma(-1.0); },
  };
  for (const auto &f : nan_cases) EXPECT_TRUE(isnan(f()));
  // Signed zero survives floor and fmod.
  EXPECT_TRUE(signbit(morvek_math_floor(-0.0)));
  EXPECT_TRUE(signbit(morvek_math_fmod(-0.0, 3.0)));
}

// The wrappers reach the library through pointers loaded on first use (and
// square root, fabs and floor through the processor): every value is the
// library's own, bit for bit, on random inputs of every magnitude and sign,
// and on the edges (zeros, infinities, NaN, subnormals).
TEST(Mathx, BitIdenticalToTheLibraryOnRandomInputs) {
  std::mt19937_64 rng(33);
  std::vector<double> xs = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-310, -1e-310, 1.0, -1.0, 0.5, 2.0, 1e308};
  for (int i = 0; i < 4000; i++) {
    uint64_t bits = rng();
    double x;
    memcpy(&x, &bits, sizeof x);
    xs.push_back(x);                                                              // any bit pattern
    xs.push_back(std::uniform_real_distribution<double>(-50.0, 50.0)(rng));      // the usual range
  }
  auto same = [](double a, double b) { return (isnan(a) && isnan(b)) || memcmp(&a, &b, sizeof a) == 0; };
  struct Unary {
    const char *name;
    double (*ours)(double);
    double (*theirs)(double);
  } unary[] = {
      {"sqrt", morvek_math_sqrt, [](double x) { return sqrt(x); }},
      {"exp", morvek_math_exp, [](double x) { return exp(x); }},
      {"expm1", morvek_math_expm1, [](double x) { return expm1(x); }},
      {"log", morvek_math_log, [](double x) { return log(x); }},
      {"log2", morvek_math_log2, [](double x) { return log2(x); }},
      {"log1p", morvek_math_log1p, [](double x) { return log1p(x); }},
      {"tgamma", morvek_math_tgamma, [](double x) { return tgamma(x); }},
      {"lgamma", morvek_math_lgamma, [](double x) { int s; return lgamma_r(x, &s); }},
      {"fabs", morvek_math_fabs, [](double x) { return fabs(x); }},
      {"floor", morvek_math_floor, [](double x) { return floor(x); }},
  };
  for (const Unary &f : unary) {
    int bad = 0;
    for (double x : xs)
      if (!same(f.ours(x), f.theirs(x)) && bad++ < 3) ADD_FAILURE() << f.name << "(" << x << ")";
    EXPECT_EQ(bad, 0) << f.name;
  }
  int bad = 0;
  for (size_t i = 0; i + 1 < xs.size(); i += 2) {
    double x = xs[i], y = xs[i + 1];
    if (!same(morvek_math_pow(x, y), pow(x, y)) || !same(morvek_math_fmod(x, y), fmod(x, y))) bad++;
  }
  EXPECT_EQ(bad, 0) << "pow/fmod";
}

// The rounding-mode pair the C++ runtime's decimal parser calls goes to the
// same library: a mode set is read back and rounds arithmetic.
TEST(Mathx, RoundingModeRoundTrips) {
  const int before = fegetround();
  ASSERT_EQ(before, FE_TONEAREST);
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(fesetround(mode), 0);
    EXPECT_EQ(fegetround(), mode);
  }
  volatile double one = 1.0, three = 3.0;
  fesetround(FE_UPWARD);
  double up = one / three;
  fesetround(FE_DOWNWARD);
  double down = one / three;
  fesetround(before);
  EXPECT_GT(up, down);
  EXPECT_NE(fesetround(12345), 0);  // no such mode
  EXPECT_EQ(fegetround(), before);
}

}  // namespace
