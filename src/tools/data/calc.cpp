// The calculate tool's expression language: a recursive-descent parser that
// evaluates while it parses, over exact signed 64-bit rationals. Every step
// detects overflow and reports it by name; the parser never reads outside
// [0, len), never allocates and keeps no state beyond its record.
#include <stdio.h>
#include <string.h>

#include "tools/data/calc.h"

namespace {

using value = morvek_calc_value_t;
using parser = morvek_calc_parser_t;

const char *const kRequiresInteger = "operator requires an integer operand; use integer inputs or another mode";
// Used when a product, sum or negation does not fit; kNorm covers the separate case where reduce()
// rejects the result.
const char *const kRange = "calculation exceeds signed 64-bit range";
const char *const kNorm = "rational normalization overflowed";

// These predicates compare byte ranges directly, so the locale has no effect and bytes outside
// ASCII are neither space, letter nor digit.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident(char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

// Records the first error only; always answers -1 so callers can return it.
int fail_at(parser *p, size_t pos, const char *code, const char *message) {
  // An empty error_code means that no error has been recorded. The record must therefore arrive
  // with it empty, or a new failure would keep the old text and position.
  if (!p->error_code[0]) {
    snprintf(p->error_code, sizeof p->error_code, "%s", code);
    snprintf(p->error_message, sizeof p->error_message, "%s", message);
    p->error_pos = pos;
  }
  return -1;
}
// Reports at the cursor, which for an arithmetic error is already past the right operand. Literals
// use fail_at() with their start instead.
int fail(parser *p, const char *code, const char *message) { return fail_at(p, p->pos, code, message); }
int overflow(parser *p, const char *message = kRange) { return fail(p, "overflow", message); }
int need_integer(parser *p) { return fail(p, "requires_integer", kRequiresInteger); }

void skip_ws(parser *p) {
  while (p->pos < p->len && is_space(p->input[p->pos])) p->pos++;
}
bool at(parser *p, char c) { return p->pos < p->len && p->input[p->pos] == c; }
bool at2(parser *p, char a, char b) { return p->pos + 1 < p->len && p->input[p->pos] == a && p->input[p->pos + 1] == b; }

// A keyword counts only when no letter, digit or "_" follows it.
bool at_keyword(parser *p, const char *word) {
  size_t n = strlen(word);
  // The length test comes first so that memcmp stays inside the input. Only what follows the word
  // is checked: "5mod 3" has the keyword, "5 mod3" does not.
  if (p->pos + n > p->len || memcmp(p->input + p->pos, word, n) != 0) return false;
  return p->pos + n == p->len || !is_ident(p->input[p->pos + n]);
}

// The builtins report whether the exact result fits and avoid signed overflow, which is undefined
// behaviour in C++.
bool mul_ok(int64_t a, int64_t b, int64_t *r) { return !__builtin_mul_overflow(a, b, r); }
bool add_ok(int64_t a, int64_t b, int64_t *r) { return !__builtin_add_overflow(a, b, r); }

// Negates in unsigned arithmetic because -INT64_MIN has no signed form; here it gives 2^63.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }
// Euclid's algorithm. For two nonzero inputs, as reduce() passes, the result is at least 1 and can
// be divided by.
uint64_t gcd_u(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// n/d reduced with a positive denominator. The common divisor comes out of the
// magnitudes first, so only a reduced value that truly does not fit fails.
bool reduce(int64_t n, int64_t d, value *out) {
  if (d == 0) return false;
  // Zero gets the single form 0/1, whatever d was. is_int() relies on this, since it looks at the
  // denominator alone.
  if (n == 0) {
    *out = {0, 1};
    return true;
  }
  // The sign is taken from both operands and moves to the numerator: 6/-4 has magnitudes 6 and 4,
  // divisor 2, and becomes -3/2.
  bool negative = (n < 0) != (d < 0);
  uint64_t un = magnitude(n), ud = magnitude(d);
  uint64_t g = gcd_u(un, ud);
  un /= g;
  ud /= g;
  if (ud > static_cast<uint64_t>(INT64_MAX)) return false;
  if (negative) {
    // A negative numerator may reach 2^63, one more than a positive one, because INT64_MIN is
    // representable. The unsigned negation below also works for that value.
    if (un > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out->numerator = static_cast<int64_t>(0 - un);
  } else {
    if (un > static_cast<uint64_t>(INT64_MAX)) return false;
    out->numerator = static_cast<int64_t>(un);
  }
  out->denominator = static_cast<int64_t>(ud);
  return true;
}

// Valid because values are kept in lowest terms with a positive denominator, so 4/2 is stored as
// 2/1 and counts as an integer.
bool is_int(const value &v) { return v.denominator == 1; }

// Cross-multiplies, then reduces: 1/6 + 1/4 gives x = 4, y = 6, s = 10, d = 24, so 5/12. The
// unreduced products must fit as well as the result. Operands are passed by value, so r may point
// at the variable that supplied one of them.
int v_add(parser *p, value a, value b, value *r) {
  int64_t x, y, s, d;
  if (!mul_ok(a.numerator, b.denominator, &x) || !mul_ok(b.numerator, a.denominator, &y) || !add_ok(x, y, &s) ||
      !mul_ok(a.denominator, b.denominator, &d))
    return overflow(p);
  if (!reduce(s, d, r)) return overflow(p, kNorm);
  return 0;
}

int v_neg(parser *p, value a, value *r, const char *message) {
  // The one numerator whose negation does not fit. The caller passes the message so that the error
  // names its own operation.
  if (a.numerator == INT64_MIN) return overflow(p, message);
  *r = {-a.numerator, a.denominator};
  return 0;
}

int v_sub(parser *p, value a, value b, value *r) {
  value nb;
  if (v_neg(p, b, &nb, kRange)) return -1;
  return v_add(p, a, nb, r);
}

int v_mul(parser *p, value a, value b, value *r) {
  int64_t n, d;
  if (!mul_ok(a.numerator, b.numerator, &n) || !mul_ok(a.denominator, b.denominator, &d)) return overflow(p);
  if (!reduce(n, d, r)) return overflow(p, kNorm);
  return 0;
}

// "/" and postfix percent: the only operations that consult the mode.
int v_div(parser *p, value a, value b, value *r) {
  if (b.numerator == 0) return fail(p, "division_by_zero", "division by zero");
  int64_t g, h;
  // Forms the quotient as g/h before looking at the mode, so fractional operands work in integer
  // modes too: 1.5 / 0.5 gives g = 6, h = 2 and a result of 3.
  if (!mul_ok(a.numerator, b.denominator, &g) || !mul_ok(a.denominator, b.numerator, &h)) return overflow(p);
  if (p->mode == MORVEK_CALC_MODE_INTEGER || p->mode == MORVEK_CALC_MODE_BITWISE) {
    if (g == INT64_MIN && h == -1) return overflow(p);  // the true quotient is 2^63
    *r = {g / h, 1};
    // C++ division truncates toward zero, so -7 / 2 leaves -3 with remainder -1. The field
    // describes the latest division evaluated, and a postfix percent overwrites it too.
    p->remainder = g % h;
    return 0;
  }
  if (!reduce(g, h, r)) return overflow(p, kNorm);
  p->remainder = 0;
  return 0;
}

int v_mod(parser *p, value a, value b, value *r) {
  if (!is_int(a) || !is_int(b)) return need_integer(p);
  if (b.numerator == 0) return fail(p, "division_by_zero", "modulo by zero");
  // INT64_MIN % -1 is exactly 0, but the machine instruction traps.
  *r = {b.numerator == -1 ? 0 : a.numerator % b.numerator, 1};
  return 0;
}

// Raises by repeated squaring. For 3^5, n is binary 101: acc becomes 3, sq goes 9 then 81, and acc
// ends at 243. An exponent of 0 skips the loop and gives 1, even for base 0.
int v_pow(parser *p, value base, value e, value *r) {
  if (!is_int(e)) return need_integer(p);
  // Must come before the next line, where negating INT64_MIN would be undefined.
  if (e.numerator == INT64_MIN) return overflow(p, "negative exponent overflows");
  int64_t n = e.numerator < 0 ? -e.numerator : e.numerator;
  if (n > MORVEK_CALC_EXP_CAP) return fail(p, "exponent_too_large", "exponent exceeds configured cap");
  if (e.numerator < 0 && base.numerator == 0)
    return fail(p, "division_by_zero", "zero cannot be raised to a negative exponent");
  value acc = {1, 1}, sq = base;
  while (n) {
    if (n & 1) {
      if (v_mul(p, acc, sq, &acc)) return -1;
    }
    n >>= 1;
    // Without the test on n, a final unused squaring could overflow and fail a power that itself
    // fits.
    if (n && v_mul(p, sq, sq, &sq)) return -1;  // squared only while bits remain
  }
  if (e.numerator < 0) {
    // A negative exponent inverts the finished power: 2^-3 computes 8/1 and swaps it to 1/8. A
    // zero base was rejected above, so the new denominator is not zero, and reduce() moves any
    // minus sign back to the numerator.
    if (!reduce(acc.denominator, acc.numerator, &acc)) return overflow(p, "negative exponent normalization overflowed");
  }
  *r = acc;
  return 0;
}

int v_shift(parser *p, value a, value b, bool left, value *r) {
  if (!is_int(a) || !is_int(b)) return need_integer(p);
  // 62 is the largest count for which 1 << count is a positive int64_t, which the left shift needs
  // as its multiplier.
  if (b.numerator < 0 || b.numerator > 62) return fail(p, "shift_out_of_range", "shift count must be 0..62");
  int64_t v;
  if (left) {
    // Multiplying by a power of two handles negative values and detects lost high bits: -3 << 1 is
    // -6.
    if (!mul_ok(a.numerator, int64_t{1} << b.numerator, &v)) return overflow(p, "left shift exceeds signed 64-bit range");
  } else {
    // The sign bit is copied in, so this rounds toward negative infinity, unlike "/" in integer
    // mode: -5 >> 1 is -3.
    v = a.numerator >> b.numerator;
  }
  *r = {v, 1};
  return 0;
}

int parse_level(parser *p, int level, value *out);
int parse_unary(parser *p, value *out);

// ---- Literals -------------------------------------------------------------------------

int parse_number(parser *p, value *out) {
  size_t start = p->pos;
  const char *s = p->input;
  int base = 10;
  // The length test makes the second character readable. A bare "0x" passes here but fails below
  // with invalid_number, as no digit follows.
  if (s[p->pos] == '0' && p->pos + 2 <= p->len) {
    char c = s[p->pos + 1];
    if (c == 'x' || c == 'X') base = 16;
    else if (c == 'b' || c == 'B') base = 2;
    else if (c == 'o' || c == 'O') base = 8;
    if (base != 10) p->pos += 2;
  }
  int64_t num = 0;
  int places = 0;
  bool digits = false, fraction = false;
  while (p->pos < p->len) {
    char c = s[p->pos];
    if (c == '_') {
      p->pos++;
      continue;
    }
    int d = -1;
    if (is_digit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Letters map to 10..15 whatever the base and are filtered here. In base 10 an "e" therefore
    // ends the digit loop and is left for the exponent code.
    if (d >= 0 && d < base) {
      if (!mul_ok(num, base, &num) || !add_ok(num, d, &num))
        return fail_at(p, start, "overflow", "numeric literal exceeds signed 64-bit range");
      digits = true;
      if (fraction) places++;
      p->pos++;
      continue;
    }
    // A comma is a thousands separator only when exactly three digits follow; looking for a fourth
    // tells the cases apart. "1,234" is 1234, while "1,2345" stops at the comma and leaves it to
    // separate arguments. A space, as in "1, 234", also separates.
    if (base == 10 && c == ',' && digits) {
      size_t q = p->pos + 1;
      int run = 0;
      while (q < p->len && is_digit(s[q]) && run < 4) q++, run++;
      if (run == 3) {
        p->pos++;
        continue;
      }
      break;
    }
    if (base == 10 && c == '.' && !fraction) {
      fraction = true;
      p->pos++;
      continue;
    }
    break;
  }
  if (!digits) return fail_at(p, start, "invalid_number", "expected numeric literal");
  int64_t den = 1;
  // 10^18 is the largest power of ten that fits, so up to 18 decimal places are accepted, trailing
  // zeros included.
  for (int i = 0; i < places; i++)
    if (!mul_ok(den, 10, &den)) return fail_at(p, start, "overflow", "decimal literal is too precise");
  if (base == 10 && p->pos < p->len && (s[p->pos] == 'e' || s[p->pos] == 'E')) {
    p->pos++;
    bool negative = false;
    if (p->pos < p->len && (s[p->pos] == '+' || s[p->pos] == '-')) negative = s[p->pos++] == '-';
    int exp = 0;
    bool any = false;
    while (p->pos < p->len && is_digit(s[p->pos])) {
      // Checked before the next digit is added, which keeps exp at 189 or less, so the int cannot
      // overflow and the loop below stays short.
      if (exp > 18) return fail_at(p, start, "overflow", "decimal exponent is too large");
      exp = exp * 10 + (s[p->pos++] - '0');
      any = true;
    }
    if (!any) return fail_at(p, start, "invalid_number", "invalid decimal exponent");
    // Positive exponents use up the denominator before the numerator grows, which avoids needless
    // overflow. 1.25e3 starts as 125/100, goes to 125/10 and 125/1, then 1250/1. The division is
    // exact because den is a power of ten.
    for (int i = 0; i < exp; i++) {
      bool ok = true;
      if (negative) ok = mul_ok(den, 10, &den);
      else if (den > 1) den /= 10;
      else ok = mul_ok(num, 10, &num);
      if (!ok) return fail_at(p, start, "overflow", "decimal exponent exceeds signed 64-bit range");
    }
  }
  if (!reduce(num, den, out)) return fail_at(p, start, "overflow", "numeric literal normalization failed");
  return 0;
}

// ---- Function calls --------------------------------------------------------------------

int call_function(parser *p, const char *name, size_t name_len, const value *args, int n, value *out) {
  // The name points into the input and has no terminator, so lengths are compared before the
  // bytes.
  auto is = [&](const char *w) { return strlen(w) == name_len && memcmp(name, w, name_len) == 0; };
  if (is("abs")) {
    if (n != 1) return fail(p, "bad_arity", "abs expects 1 argument");
    if (args[0].numerator >= 0) {
      *out = args[0];
      return 0;
    }
    return v_neg(p, args[0], out, "abs overflows signed 64-bit range");
  }
  if (is("min") || is("max")) {
    if (n < 1) return fail(p, "bad_arity", "min/max expect arguments");
    bool want_max = is("max");
    value best = args[0];
    for (int i = 1; i < n; i++) {
      int64_t x, y;
      // Compares fractions by cross-multiplying, which keeps the order because denominators are
      // positive. For max(1/2, 2/3), x = 4 and y = 3, so 2/3 wins. Equal values keep the earlier
      // argument.
      if (!mul_ok(args[i].numerator, best.denominator, &x) || !mul_ok(best.numerator, args[i].denominator, &y))
        return overflow(p, "comparison exceeds signed 64-bit range");
      if (want_max ? x > y : x < y) best = args[i];
    }
    *out = best;
    return 0;
  }
  if (is("ceil_div") || is("floor_div")) {
    bool ceil = is("ceil_div");
    if (n != 2) return fail(p, "bad_arity", "ceil_div/floor_div expect 2 arguments");
    if (!is_int(args[0]) || !is_int(args[1])) return need_integer(p);
    int64_t a = args[0].numerator, b = args[1].numerator;
    if (b == 0) return fail(p, "division_by_zero", "division by zero");
    if (a == INT64_MIN && b == -1) return overflow(p);
    int64_t q = a / b, r = a % b;
    // Division has truncated toward zero, which is already the ceiling when signs differ and the
    // floor when they match. Only the other cases move by one: ceil_div(7, 2) goes from 3 to 4,
    // floor_div(-7, 2) from -3 to -4.
    if (r != 0) {
      bool same = (a < 0) == (b < 0);
      if (ceil && same) {
        if (q == INT64_MAX) return overflow(p, "ceil_div overflowed");
        q++;
      } else if (!ceil && !same) {
        if (q == INT64_MIN) return overflow(p, "floor_div overflowed");
        q--;
      }
    }
    *out = {q, 1};
    return 0;
  }
  if (is("align_up") || is("align_down")) {
    if (n != 2) return fail(p, "bad_arity", "align_up/down expect 2 arguments");
    if (!is_int(args[0]) || !is_int(args[1])) return need_integer(p);
    int64_t v = args[0].numerator, a = args[1].numerator;
    // Any positive alignment is accepted, not just powers of two. The check also rules out
    // division by zero and INT64_MIN / -1 below.
    if (a < 1) return fail(p, "invalid_alignment", "alignment must be positive");
    int64_t q = v / a;
    if (is("align_up") && v % a != 0) {
      if (q == INT64_MAX) return overflow(p, "align_up overflowed");
      q++;
    }
    int64_t r;
    if (!mul_ok(q, a, &r)) return overflow(p, "alignment result overflowed");
    *out = {r, 1};
    return 0;
  }
  return fail(p, "unsupported_function",
              "unsupported function; supported: abs, min, max, ceil_div, floor_div, align_up, align_down");
}

// ---- Primaries --------------------------------------------------------------------------

int parse_primary(parser *p, value *out) {
  skip_ws(p);
  // Parentheses, arguments, exponents and right operands all pass through here, so this count
  // bounds recursion depth as well as work. "(1+2)" costs three: the group and two numbers.
  if (++p->nodes > MORVEK_CALC_NODE_CAP) return fail(p, "too_complex", "expression exceeds AST node cap");
  if (p->pos >= p->len) return fail(p, "expected_expression", "expected number, function, or '('");
  char c = p->input[p->pos];
  if (c == '(') {
    p->pos++;
    // Restarts at the loosest level, so a group may hold any expression.
    if (parse_level(p, 1, out)) return -1;
    skip_ws(p);
    if (!at(p, ')')) return fail(p, "expected_rparen", "expected ')'");
    p->pos++;
    return 0;
  }
  if (is_digit(c) || c == '.') return parse_number(p, out);
  if (is_alpha(c) || c == '_') {
    size_t start = p->pos;
    while (p->pos < p->len && is_ident(p->input[p->pos])) p->pos++;
    size_t name_len = p->pos - start;
    if (name_len > 30) return fail_at(p, start, "identifier_too_long", "identifier is too long");
    // Space is allowed between a function name and its parenthesis.
    skip_ws(p);
    if (!at(p, '('))
      return fail(p, "unsupported_identifier", "bare identifiers are not supported; did you mean a function call?");
    p->pos++;
    value args[MORVEK_CALC_ARG_CAP];
    int n = 0;
    skip_ws(p);
    if (at(p, ')')) {
      p->pos++;
    } else {
      for (;;) {
        if (parse_level(p, 1, &args[n])) return -1;
        n++;
        skip_ws(p);
        if (at(p, ',')) {
          // Tested before the comma is consumed, so args[n] stays in bounds on the next round. A
          // trailing comma fails in parse_level(), which finds no operand.
          if (n == MORVEK_CALC_ARG_CAP) return fail(p, "too_many_arguments", "function argument cap is 16");
          p->pos++;
          continue;
        }
        if (!at(p, ')')) return fail(p, "expected_rparen", "expected ')' after function arguments");
        p->pos++;
        break;
      }
    }
    return call_function(p, p->input + start, name_len, args, n, out);
  }
  return fail(p, "expected_expression", "expected number, function, or '('");
}

// A "%" glued to its operand is a percent sign when what follows cannot start
// an operand; otherwise it stays for the remainder operator.
bool percent_follows(parser *p) {
  if (!at(p, '%')) return false;
  size_t save = p->pos;
  p->pos++;
  skip_ws(p);
  bool yes = p->pos >= p->len || at_keyword(p, "of");
  if (!yes) {
    char c = p->input[p->pos];
    // "+" and "-" are not listed, so they make the sign a percent: "10%-3" is 1/10 - 3, whereas
    // "10%3" is a remainder. With a space before it, as in "10 % -3", the sign is not glued and
    // take_op() reads a remainder.
    yes = !(is_alpha(c) || is_digit(c) || c == '(' || c == '.' || c == '_' || c == '~');
  }
  // This is a lookahead only; the caller consumes the sign.
  p->pos = save;
  return yes;
}

// Level 9: prefix "~" (repeatable) over a primary with its postfix percents.
int parse_not(parser *p, value *out) {
  skip_ws(p);
  int nots = 0;
  while (at(p, '~')) {
    nots++;
    p->pos++;
    skip_ws(p);
  }
  if (parse_primary(p, out)) return -1;
  while (percent_follows(p)) {
    p->pos++;
    // Goes through v_div(), so 50% is 1/2 in rational arithmetic but truncates to 0 in the integer
    // and bitwise modes.
    if (v_div(p, *out, value{100, 1}, out)) return -1;
  }
  // Applied after the percents, so ~500% is ~5, or -6. An even count cancels out but still
  // requires an integer.
  if (nots) {
    if (!is_int(*out)) return need_integer(p);
    if (nots & 1) out->numerator = ~out->numerator;
  }
  return 0;
}

// Level 8: power, right-associative; the exponent is a level-7 operand.
int parse_power(parser *p, value *out) {
  if (parse_not(p, out)) return -1;
  skip_ws(p);
  bool caret = at(p, '^'), stars = at2(p, '*', '*');
  if (!caret && !stars) return 0;
  p->pos += caret ? 1 : 2;
  value e;
  // Going back to parse_unary() permits a signed exponent and groups to the right: 2^-1 is 1/2,
  // and 2^3^2 is 2^9 = 512.
  if (parse_unary(p, &e)) return -1;
  return v_pow(p, *out, e, out);
}

// Level 7: any number of prefix "+", then at most one "-" over a power.
int parse_unary(parser *p, value *out) {
  skip_ws(p);
  while (at(p, '+')) {
    p->pos++;
    skip_ws(p);
  }
  if (at(p, '-')) {
    p->pos++;
    // The power is evaluated before the sign is applied, so -2^2 is -4. A second "-" would reach
    // parse_primary() and be refused there.
    if (parse_power(p, out)) return -1;
    return v_neg(p, *out, out, "negation overflows signed 64-bit range");
  }
  return parse_power(p, out);
}

enum op_t { OP_NONE, OP_OR, OP_XOR, OP_AND, OP_SHL, OP_SHR, OP_ADD, OP_SUB, OP_MUL, OP_DIV, OP_MOD };

// The operator of `level` at the cursor, consumed; OP_NONE leaves it.
op_t take_op(parser *p, int level) {
  skip_ws(p);
  if (p->pos >= p->len) return OP_NONE;
  char c = p->input[p->pos];
  switch (level) {
    case 1:
      if (c == '|') return p->pos++, OP_OR;
      break;
    case 2:
      // Exclusive or is spelled as a word because "^" means power.
      if (at_keyword(p, "xor")) return p->pos += 3, OP_XOR;
      break;
    case 3:
      if (c == '&') return p->pos++, OP_AND;
      break;
    case 4:
      if (at2(p, '<', '<')) return p->pos += 2, OP_SHL;
      if (at2(p, '>', '>')) return p->pos += 2, OP_SHR;
      break;
    case 5:
      if (c == '+') return p->pos++, OP_ADD;
      if (c == '-') return p->pos++, OP_SUB;
      break;
    case 6:
      if (c == '*' && !at2(p, '*', '*')) return p->pos++, OP_MUL;
      if (c == '/') return p->pos++, OP_DIV;
      if (c == '%') return p->pos++, OP_MOD;
      if (at_keyword(p, "mod")) return p->pos += 3, OP_MOD;
      // Multiplication under another name, so "50% of 80" is 1/2 * 80 = 40 in rational arithmetic.
      if (at_keyword(p, "of")) return p->pos += 2, OP_MUL;
      break;
  }
  return OP_NONE;
}

int apply(parser *p, op_t op, value a, value b, value *r) {
  switch (op) {
    case OP_ADD: return v_add(p, a, b, r);
    case OP_SUB: return v_sub(p, a, b, r);
    case OP_MUL: return v_mul(p, a, b, r);
    case OP_DIV: return v_div(p, a, b, r);
    case OP_MOD: return v_mod(p, a, b, r);
    case OP_SHL: return v_shift(p, a, b, true, r);
    case OP_SHR: return v_shift(p, a, b, false, r);
    case OP_OR:
    case OP_XOR:
    case OP_AND:
      // Bitwise operators need integers in every mode and work on the signed 64-bit pattern, so -1
      // & 6 is 6.
      if (!is_int(a) || !is_int(b)) return need_integer(p);
      *r = {op == OP_OR ? a.numerator | b.numerator : op == OP_XOR ? a.numerator ^ b.numerator
                                                                   : a.numerator & b.numerator, 1};
      return 0;
    case OP_NONE: break;
  }
  return -1;
}

// Levels 1 to 6, all left-associative binary operators.
int parse_level(parser *p, int level, value *out) {
  // Past the binary levels, control passes to the prefix operators.
  if (level > 6) return parse_unary(p, out);
  if (parse_level(p, level + 1, out)) return -1;
  for (;;) {
    op_t op = take_op(p, level);
    if (op == OP_NONE) return 0;
    value rhs;
    // The right operand is read one level tighter, so an operator of this level returns to the
    // loop: 10-4-3 is (10-4)-3 = 3. *out holds the running result.
    if (parse_level(p, level + 1, &rhs)) return -1;
    if (apply(p, op, *out, rhs, out)) return -1;
  }
}

}  // namespace

// Parses one expression from p->pos and leaves the cursor at the first non-space byte it did not
// use. Success does not mean the input was used up: "1 2" yields 1 with pos at 2. Position, node
// count and error fields are not reset here, so the caller must set them up.
int morvek_calc_parse_expr(morvek_calc_parser_t *p, morvek_calc_value_t *out) {
  if (!p || !out) return -1;
  // Null input is treated as empty and ends in an expected_expression error.
  if (!p->input) p->len = 0;
  // A local result leaves *out untouched on failure.
  value v{0, 1};
  if (parse_level(p, 1, &v)) return -1;
  *out = v;
  return 0;
}
