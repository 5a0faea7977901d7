// Internal to src/tools: the calculate tool's expression evaluator. Exact
// rationals over signed 64-bit numerator and denominator; every operation
// gives the exact result or records a named error, never a rounded, wrapped
// or guessed value. It allocates nothing and does no input or output.
#pragma once
#include <stddef.h>
#include <stdint.h>

enum {
  MORVEK_CALC_MODE_AUTO = 0,
  MORVEK_CALC_MODE_INTEGER = 1,
  MORVEK_CALC_MODE_RATIONAL = 2,
  MORVEK_CALC_MODE_DECIMAL = 3,
  MORVEK_CALC_MODE_BITWISE = 4,
  MORVEK_CALC_NODE_CAP = 512,   // primaries per expression
  MORVEK_CALC_ARG_CAP = 16,     // arguments per function call
  MORVEK_CALC_EXP_CAP = 1000000 // largest power exponent magnitude
};

// One number: reduced, denominator at least 1, zero as 0/1.
struct morvek_calc_value_t {
  int64_t numerator;
  int64_t denominator;
};

// One evaluation; the caller zeroes it and sets input, len and mode.
struct morvek_calc_parser_t {
  const char *input;
  size_t pos;
  size_t len;
  size_t nodes;
  int mode;
  char error_code[48];
  char error_message[256];
  size_t error_pos;
  int64_t remainder;  // of the most recent division ("/" or postfix "%")
};

// Parses one expression at the lowest precedence from `pos`: 0 with the value,
// or -1 with the first error recorded in the parser. Trailing input is the
// caller's to check.
int morvek_calc_parse_expr(morvek_calc_parser_t *p, morvek_calc_value_t *out);
