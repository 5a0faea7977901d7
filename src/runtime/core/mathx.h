// Maths on doubles for the engines, each the C library function of that name.
// One place to call libm from, so engines never depend on <cmath> overloads;
// the library is loaded on the first call (the program does not link it).
#pragma once

double morvek_math_sqrt(double x);
double morvek_math_pow(double x, double y);
double morvek_math_exp(double x);
double morvek_math_expm1(double x);
double morvek_math_log(double x);
double morvek_math_log2(double x);
double morvek_math_log1p(double x);
// Gamma and log-gamma; lgamma never touches the global sign word, so threads
// may call it at once.
double morvek_math_tgamma(double x);
double morvek_math_lgamma(double x);
double morvek_math_fabs(double x);
double morvek_math_floor(double x);
double morvek_math_fmod(double x, double y);
