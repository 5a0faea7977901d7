// Thin wrappers over the system maths library, loaded on first use.
// They add no behaviour of their own beyond avoiding lgamma's global state;
// every value is the library's own. The program does not link libm: most
// runs never compute a logarithm, and mapping and relocating the library
// was a measurable share of every start. Never loads it from a name or path
// given by the environment.
#include "runtime/core/mathx.h"

#include <dlfcn.h>
#include <emmintrin.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

namespace {

struct libm_t {
  double (*pow)(double, double);
  double (*exp)(double);
  double (*expm1)(double);
  double (*log)(double);
  double (*log2)(double);
  double (*log1p)(double);
  double (*tgamma)(double);
  double (*lgamma_r)(double, int *);
  double (*fmod)(double, double);
  int (*fegetround)(void);
  int (*fesetround)(int);
};

std::once_flag s_once;
libm_t s_libm;

// The C library's maths half is part of every system the program runs on;
// without it no value can be computed, so the run stops with a message.
[[noreturn]] void libm_missing(const char *what) {
  char msg[160];
  int n = snprintf(msg, sizeof msg, "morvek: cannot load the maths library libm.so.6: %s\n", what ? what : "?");
  if (n > 0) (void)!write(2, msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
  _exit(70);
}

const libm_t &libm() {
  std::call_once(s_once, [] {
    void *h = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!h) libm_missing(dlerror());
    auto need = [h](const char *name) {
      void *p = dlsym(h, name);
      if (!p) libm_missing(name);
      return p;
    };
#define MORVEK_LIBM(name) s_libm.name = reinterpret_cast<decltype(s_libm.name)>(need(#name));
    MORVEK_LIBM(pow)
    MORVEK_LIBM(exp)
    MORVEK_LIBM(expm1)
    MORVEK_LIBM(log)
    MORVEK_LIBM(log2)
    MORVEK_LIBM(log1p)
    MORVEK_LIBM(tgamma)
    MORVEK_LIBM(lgamma_r)
    MORVEK_LIBM(fmod)
    MORVEK_LIBM(fegetround)
    MORVEK_LIBM(fesetround)
#undef MORVEK_LIBM
  });
  return s_libm;
}

}  // namespace

// The processor's square root is the correctly rounded one the library
// returns too (including -0, infinities and NaN for negatives).
double morvek_math_sqrt(double x) { return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x))); }
double morvek_math_pow(double x, double y) { return libm().pow(x, y); }
double morvek_math_exp(double x) { return libm().exp(x); }
double morvek_math_expm1(double x) { return libm().expm1(x); }
double morvek_math_log(double x) { return libm().log(x); }
double morvek_math_log2(double x) { return libm().log2(x); }
double morvek_math_log1p(double x) { return libm().log1p(x); }
double morvek_math_tgamma(double x) { return libm().tgamma(x); }
double morvek_math_lgamma(double x) {
  int sign;
  return libm().lgamma_r(x, &sign);
}
double morvek_math_fabs(double x) { return __builtin_fabs(x); }
double morvek_math_floor(double x) { return __builtin_floor(x); }
double morvek_math_fmod(double x, double y) { return libm().fmod(x, y); }

// The C++ runtime's decimal parser sets the rounding mode through these;
// they reach the same library on first use.
extern "C" int fegetround(void) { return libm().fegetround(); }
extern "C" int fesetround(int mode) { return libm().fesetround(mode); }
