// Thin wrappers over the system maths library.
// They add no behaviour of their own beyond avoiding lgamma's global state.
#include "runtime/core/mathx.h"

#include <math.h>

double morvek_math_sqrt(double x) { return sqrt(x); }
double morvek_math_pow(double x, double y) { return pow(x, y); }
double morvek_math_exp(double x) { return exp(x); }
double morvek_math_log(double x) { return log(x); }
double morvek_math_log2(double x) { return log2(x); }
double morvek_math_log1p(double x) { return log1p(x); }
double morvek_math_tgamma(double x) { return tgamma(x); }
double morvek_math_lgamma(double x) {
  int sign;
  return lgamma_r(x, &sign);
}
double morvek_math_fabs(double x) { return fabs(x); }
double morvek_math_floor(double x) { return floor(x); }
double morvek_math_fmod(double x, double y) { return fmod(x, y); }
