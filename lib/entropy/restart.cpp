// Restart test sanity check: no row (one restart) and no column (one sample
// position across restarts) may hold its most common value more often than
// a binomial bound at the claimed min-entropy allows. Every line is judged;
// an interrupt voids the verdict.
#include <math.h>

#include <algorithm>

#include "entropy/entropy.h"
#include "runtime/core/mathx.h"

uint64_t morvek_entropy_binom_critical(uint64_t L, double p, double alpha) {
  if (p >= 1) return L;
  if (p <= 0) return 0;
  // Walk down from the top while the upper tail stays within alpha: the
  // result is the smallest u with P(X > u) <= alpha.
  double lgL = morvek_math_lgamma(static_cast<double>(L) + 1), lp = morvek_math_log(p), lq = morvek_math_log1p(-p);
  double tail = 0;
  uint64_t u = L;
  while (u > 0) {
    double lpmf = lgL - morvek_math_lgamma(static_cast<double>(u) + 1) - morvek_math_lgamma(static_cast<double>(L - u) + 1) + u * lp +
                  static_cast<double>(L - u) * lq;
    double pm = morvek_math_exp(lpmf);
    if (tail + pm > alpha) break;
    tail += pm;
    u--;
  }
  return u;
}

int morvek_entropy_restart_test(const uint8_t *s, size_t rows, size_t columns, int k, bool *passed, double H) {
  if (!s || !passed || rows == 0 || columns == 0) return MORVEK_ENTROPY_EINVAL;
  *passed = false;
  int kk = (k >= 1 && k <= 256) ? k : 256;
  if (H <= 0) {
    *passed = true;  // nothing is claimed
    return 0;
  }
  double p = morvek_math_pow(2.0, -H);
  double alpha = 0.01 / static_cast<double>(rows + columns);
  uint64_t u_row = morvek_entropy_binom_critical(columns, p, alpha);
  uint64_t u_col = morvek_entropy_binom_critical(rows, p, alpha);
  uint64_t cnt[256];
  bool ok = true;
  for (size_t r = 0; r < rows && ok; r++) {
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    std::fill(cnt, cnt + 256, 0);
    const uint8_t *row = s + r * columns;
    for (size_t c = 0; c < columns; c++)
      if (row[c] < kk) cnt[row[c]]++;
    if (*std::max_element(cnt, cnt + 256) > u_row) ok = false;
  }
  for (size_t c = 0; c < columns && ok; c++) {
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    std::fill(cnt, cnt + 256, 0);
    for (size_t r = 0; r < rows; r++) {
      uint8_t v = s[r * columns + c];
      if (v < kk) cnt[v]++;
    }
    if (*std::max_element(cnt, cnt + 256) > u_col) ok = false;
  }
  *passed = ok;
  return 0;
}
