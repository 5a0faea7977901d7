// Fuzz target: the calculate tool's evaluator in every mode. It never traps
// (no signed overflow, no division fault), reads only [0, len), and either
// records an error or gives a reduced value with a positive denominator.
#include <stdlib.h>
#include <string.h>

#include "tools/data/calc.h"

namespace {

int64_t gcd(int64_t a, int64_t b) {
  uint64_t x = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
  while (y) {
    uint64_t t = x % y;
    x = y;
    y = t;
  }
  return static_cast<int64_t>(x);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *exact = static_cast<char *>(malloc(size ? size : 1));
  if (!exact) return 0;
  memcpy(exact, data, size);
  for (int mode = 0; mode <= 4; mode++) {
    morvek_calc_parser_t p{};
    p.input = exact;
    p.len = size;
    p.mode = mode;
    morvek_calc_value_t v{};
    if (morvek_calc_parse_expr(&p, &v) == 0) {
      if (p.error_code[0] || p.pos > size || v.denominator < 1) __builtin_trap();
      if (v.numerator == 0 ? v.denominator != 1 : gcd(v.numerator, v.denominator) != 1) __builtin_trap();
    } else if (!p.error_code[0] || p.error_pos > size) {
      __builtin_trap();
    }
  }
  free(exact);
  return 0;
}
