// Maths wrappers: each gives the C library's value on doubles, including the
// special cases the engines meet (domain errors, infinities, signed zero).
#include <math.h>

#include <functional>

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

}  // namespace
