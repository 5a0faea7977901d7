// The calculate tool: runs the exact expression evaluator in the requested
// mode and answers one JSON object, either the result with its exact forms or
// an error with name, message and byte position. It touches no file and keeps
// nothing between calls.
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/data/calc.h"
#include "tools/families.h"

namespace {

// Turns one JSON argument object into one JSON answer about an arithmetic expression. The handler
// checks the arguments, fills a zeroed parser, lets the evaluator produce a reduced fraction, and
// then picks one of four answer shapes by denominator, mode and remainder. The helpers build
// short-lived std::string pieces, while the escaped and final text goes to the caller's arena and
// so outlives the handler's locals. Failures go through error_object, which sets the answer and
// passes the return code on in one step.
enum { kExprCap = 4096, kPrecisionMax = 200 };

struct name_num_t {
  const char *name;
  int num;
};
// These names repeat the "enum" list of the schema in s_calculate; a mode added in one place has
// to be added in the other, or lookup quietly turns it into auto.
const name_num_t s_modes[] = {{"auto", MORVEK_CALC_MODE_AUTO},
                              {"integer", MORVEK_CALC_MODE_INTEGER},
                              {"rational", MORVEK_CALC_MODE_RATIONAL},
                              {"decimal", MORVEK_CALC_MODE_DECIMAL},
                              {"bitwise", MORVEK_CALC_MODE_BITWISE}};
enum { BASE_AUTO, BASE_DEC, BASE_HEX, BASE_BIN, BASE_OCT };
const name_num_t s_bases[] = {{"auto", BASE_AUTO}, {"dec", BASE_DEC}, {"hex", BASE_HEX}, {"bin", BASE_BIN}, {"oct", BASE_OCT}};

// The table is taken by reference so that N is deduced and rows can be added without a count. The
// shared fallback of 0 suits both tables only because MORVEK_CALC_MODE_AUTO and BASE_AUTO are both
// 0.
template <size_t N>
int lookup(const name_num_t (&table)[N], const char *text) {
  if (text)
    for (const name_num_t &row : table)
      if (strcmp(row.name, text) == 0) return row.num;
  return 0;  // absent or unknown: auto
}

// Returns rc unchanged, so a caller can write the answer and leave in one statement. Code and
// message are escaped because they are placed inside JSON string literals.
int error_object(morvek_tool_output_t *out, morvek_arena_t *arena, int rc, const char *code, const char *message,
                 size_t pos) {
  const char *text = morvek_arena_printf(arena, "{\"ok\":false,\"error\":\"%s\",\"message\":\"%s\",\"position\":%zu}",
                                         morvek_json_escape_dup(arena, code), morvek_json_escape_dup(arena, message), pos);
  // The arena has just failed here, so the fallback is a string literal that needs no allocation
  // and still parses as JSON.
  out->text = text ? text : "{\"ok\":false,\"error\":\"out_of_memory\",\"message\":\"out of memory\",\"position\":0}";
  return rc;
}

// The integer in a base: "%lld", or sign, prefix and lower-case digits of the
// magnitude (so the most negative value prints too).
std::string int_text(int64_t v, int base) {
  // The longest text is the most negative value in binary: a sign, "0b" and 64 digits, 67 bytes in
  // all.
  char buf[80];
  if (base == BASE_AUTO || base == BASE_DEC) {
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    return buf;
  }
  // Bits per digit: 4 for hex, 1 for binary, 3 for octal. The mask in the loop is derived from it,
  // for example (1 << 3) - 1 = 7.
  unsigned shift = base == BASE_HEX ? 4 : base == BASE_BIN ? 1 : 3;
  // The negation is done unsigned because negating the most negative int64_t would overflow; here
  // it gives 2^63.
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char digits[65];
  size_t n = 0;
  // Digits come out lowest first and are copied back in reverse below. The body runs at least
  // once, so zero prints as "0x0" rather than a bare prefix. For -10 in hex, m is 10, the single
  // digit is 'a' and the text is "-0xa".
  do {
    digits[n++] = "0123456789abcdef"[m & ((1u << shift) - 1)];
    m >>= shift;
  } while (m);
  size_t at = 0;
  if (v < 0) buf[at++] = '-';
  buf[at++] = '0';
  buf[at++] = base == BASE_HEX ? 'x' : base == BASE_BIN ? 'b' : 'o';
  while (n) buf[at++] = digits[--n];
  return std::string(buf, at);
}

// n/d with p digits after the point, truncated; *exact when nothing was cut.
std::string decimal_text(int64_t n, int64_t d, int p, bool *exact) {
  // Long division, one digit per round. For -7/4 with p = 3, q is -1 and r is -3; the loop works
  // on 3 and yields 7, 5, 0, so the text is "-1.750" and *exact is true. d must be at least 1,
  // which the evaluator's value type promises.
  int64_t q = n / d, r = n % d;
  char head[32];
  // When the quotient is 0 the sign would be lost, since "%lld" prints plain 0. The extra "-"
  // makes -1/3 read "-0.333" instead of "0.333".
  snprintf(head, sizeof head, "%s%lld", q == 0 && n < 0 ? "-" : "", static_cast<long long>(q));
  std::string s(head);
  // rem stays below d, which may be close to 2^63, so rem * 10 can exceed 64 bits; hence the
  // 128-bit type.
  unsigned __int128 rem = r < 0 ? 0 - static_cast<unsigned __int128>(r) : static_cast<unsigned __int128>(r);
  // With p = 0 no point is written: 7/2 gives "3" and *exact is false, because the remainder 1 is
  // still there.
  if (p > 0) {
    s.reserve(s.size() + 1 + static_cast<size_t>(p));
    s.push_back('.');
    for (int i = 0; i < p; i++) {
      rem *= 10;
      s.push_back(static_cast<char>('0' + static_cast<int>(rem / static_cast<unsigned __int128>(d))));
      rem %= static_cast<unsigned __int128>(d);
    }
  }
  *exact = rem == 0;
  return s;
}

// Expects the effective mode. The handler has already resolved auto to integer or rational, so the
// default branch stands for integer alone.
const char *mode_name(int mode) {
  switch (mode) {
    case MORVEK_CALC_MODE_DECIMAL: return "decimal";
    case MORVEK_CALC_MODE_BITWISE: return "bitwise";
    case MORVEK_CALC_MODE_RATIONAL: return "rational";
    default: return "integer";
  }
}

}  // namespace

// Returns MORVEK_TOOLS_EINVAL for bad arguments, -1 when evaluation or memory fails and 0 with a
// result. The checks run before the evaluator is called, so a bad precision is reported ahead of a
// syntax error.
static int calculate_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *ev = morvek_json_object_get(args, "expression");
  if (!ev || ev->type != MORVEK_JSON_STRING)
    return error_object(out, arena, MORVEK_TOOLS_EINVAL, "missing_expression", "missing required field 'expression'", 0);
  if (ev->string.len > kExprCap)
    return error_object(out, arena, MORVEK_TOOLS_EINVAL, "expression_too_long", "expression exceeds 4096 byte cap",
                        kExprCap);
  int mode = lookup(s_modes, morvek_json_as_string(morvek_json_object_get(args, "mode"), nullptr));
  int base = lookup(s_bases, morvek_json_as_string(morvek_json_object_get(args, "base"), nullptr));
  int64_t precision = morvek_json_as_int(morvek_json_object_get(args, "precision"), 20);
  // The cast folds both bounds into one comparison: a negative precision such as -1 becomes a huge
  // unsigned value and is refused along with 201.
  if (static_cast<uint64_t>(precision) > kPrecisionMax)
    return error_object(out, arena, MORVEK_TOOLS_EINVAL, "bad_precision", "precision must be in range 0..200", 0);
  bool explain = morvek_json_as_bool(morvek_json_object_get(args, "explain"), false);
  int p = static_cast<int>(precision);

  // The braces zero the position, node count, remainder and error fields, as the evaluator
  // requires of its caller.
  morvek_calc_parser_t parser{};
  parser.input = ev->string.str;
  parser.len = ev->string.len;
  parser.mode = mode;
  morvek_calc_value_t v{};
  if (morvek_calc_parse_expr(&parser, &v) != 0)
    return error_object(out, arena, -1, parser.error_code, parser.error_message, parser.error_pos);
  while (parser.pos < parser.len && strchr(" \t\n\v\f\r", parser.input[parser.pos])) parser.pos++;
  // The evaluator stops after one expression and leaves the rest to its caller; without this
  // check, leftover text would be ignored and a partial result returned as the answer.
  if (parser.pos < parser.len) return error_object(out, arena, -1, "trailing_input", "unexpected trailing input", parser.pos);

  int effective = mode;
  // Auto is named after the outcome: a value of 2/1 is reported as integer, 3/2 as rational.
  if (mode == MORVEK_CALC_MODE_AUTO)
    effective = v.denominator == 1 ? MORVEK_CALC_MODE_INTEGER : MORVEK_CALC_MODE_RATIONAL;
  bool exact_decimal = true;
  std::string result;
  // The base applies to whole results outside decimal mode. A fraction prints both parts in base
  // 10, and decimal mode ignores the base.
  if (mode == MORVEK_CALC_MODE_DECIMAL) result = decimal_text(v.numerator, v.denominator, p, &exact_decimal);
  else if (v.denominator == 1) result = int_text(v.numerator, base);
  else result = int_text(v.numerator, BASE_DEC).append("/").append(int_text(v.denominator, BASE_DEC));

  const char *expr = morvek_json_escape_dup_n(arena, ev->string.str, ev->string.len);
  const char *res = morvek_json_escape_dup(arena, result.c_str());
  const char *text = nullptr;
  // A whole value takes this branch in decimal mode too: the result then carries p zeros after the
  // point, but the answer has hex and bin instead of the precision and rounding fields.
  if (v.denominator == 1) {
    std::string hex = int_text(v.numerator, BASE_HEX), bin = int_text(v.numerator, BASE_BIN);
    bool truncating = mode == MORVEK_CALC_MODE_INTEGER || mode == MORVEK_CALC_MODE_BITWISE;
    // Integer and bitwise modes are the ones that own up to truncation. A value of 3 with
    // remainder 1, as from 7/2, is answered with "exact":false and the remainder.
    if (truncating && parser.remainder != 0) {
      const char *note = explain ? ",\"note\":\"integer division truncated toward zero; use mode=rational or decimal "
                                   "for exact fraction\""
                                 : "";
      text = morvek_arena_printf(arena,
                                 "{\"ok\":true,\"mode\":\"%s\",\"expression\":\"%s\",\"result\":\"%s\",\"exact\":false,"
                                 "\"base10\":\"%lld\",\"hex\":\"%s\",\"bin\":\"%s\",\"integer_division_remainder\":"
                                 "\"%lld\",\"truncation\":\"toward_zero\"%s}",
                                 mode_name(effective), expr, res, static_cast<long long>(v.numerator), hex.c_str(),
                                 bin.c_str(), static_cast<long long>(parser.remainder), note);
    } else {
      const char *note =
          explain ? ",\"note\":\"exact signed 64-bit arithmetic; bigint backend is a future-compatible extension point\""
                  : "";
      text = morvek_arena_printf(arena,
                                 "{\"ok\":true,\"mode\":\"%s\",\"expression\":\"%s\",\"result\":\"%s\",\"exact\":true,"
                                 "\"base10\":\"%lld\",\"hex\":\"%s\",\"bin\":\"%s\"%s%s}",
                                 mode_name(effective), expr, res, static_cast<long long>(v.numerator), hex.c_str(),
                                 bin.c_str(), note, "");
    }
  } else if (effective == MORVEK_CALC_MODE_DECIMAL) {
    // Decimal mode with a real fraction. For 1/3 and p = 4 the result is "0.3333" with
    // "exact":false, and the rational field still gives 1/3 in full.
    const char *note = explain ? ",\"note\":\"decimal output is rendered from exact rational arithmetic\"" : "";
    text = morvek_arena_printf(arena,
                               "{\"ok\":true,\"mode\":\"decimal\",\"expression\":\"%s\",\"result\":\"%s\",\"precision\":"
                               "%d,\"exact\":%s,\"rational\":\"%lld/%lld\",\"rounding\":\"truncate\"%s}",
                               expr, res, p, exact_decimal ? "true" : "false", static_cast<long long>(v.numerator),
                               static_cast<long long>(v.denominator), note);
  } else {
    // Whether the decimal was cut is not reported here, since the result field already holds the
    // exact fraction; the decimal is an extra, truncated at p digits.
    bool unused;
    std::string dec = decimal_text(v.numerator, v.denominator, p, &unused);
    const char *note =
        explain ? ",\"note\":\"exact rational arithmetic; use mode=decimal for a fixed-width decimal answer\"" : "";
    text = morvek_arena_printf(arena,
                               "{\"ok\":true,\"mode\":\"%s\",\"expression\":\"%s\",\"result\":\"%s\",\"exact\":true,"
                               "\"numerator\":\"%lld\",\"denominator\":\"%lld\",\"decimal\":\"%s\"%s}",
                               mode_name(effective), expr, res, static_cast<long long>(v.numerator),
                               static_cast<long long>(v.denominator), dec.c_str(), note);
  }
  if (!text) return error_object(out, arena, -1, "out_of_memory", "out of memory", parser.pos);
  out->text = text;
  return 0;
}

// The limits in the schema repeat the ones the handler enforces: 4096 bytes, precision 0 to 200
// and its default of 20. Change both together.
static const morvek_tool_def_t s_calculate = {
    "calculate",
    "Evaluate an arithmetic expression exactly in a small deterministic language: exact integer arithmetic, "
    "fractions, decimal division with explicit precision, percentages (postfix %, '20% of 50'), bit masks, shifts, "
    "powers (^ or **), base conversion (0x/0b/0o inputs, hex/bin/oct output) and coding helpers such as ceil_div and "
    "align_up. Not for symbolic algebra, equation solving, dates and times, unit conversion, statistics, "
    "transcendental functions or language-specific floating point. In integer mode, / truncates toward zero; the "
    "remainder is reported in the output when division is not exact (set explain=true for a hint). For word "
    "problems, first translate the problem to an explicit numeric expression and include that expression in the "
    "final answer when correctness matters. Current numeric backend is exact signed 64-bit integer/rational; "
    "overflow is rejected instead of guessed.",
    R"J({"type":"object","required":["expression"],"additionalProperties":false,"properties":{)J"
    R"J("expression":{"type":"string","maxLength":4096,"description":"Expression: integers, decimal literals, grouped digits (1,234 or 1_234), 0x/0b/0o prefixes, + - * / % ^ **, postfix percent, 'of' multiplication, parentheses, bitwise & and |, xor, ~, << >>, and the functions abs, min, max, ceil_div, floor_div, align_up, align_down. ^ is exponentiation; use xor for bitwise XOR."},)J"
    R"J("mode":{"type":"string","enum":["auto","integer","rational","decimal","bitwise"],"default":"auto","description":"Evaluation contract. integer truncates toward zero; rational keeps exact fractions; decimal renders with precision; bitwise requires integer operands. Use explicit mode when correctness matters."},)J"
    R"J("precision":{"type":"integer","minimum":0,"maximum":200,"default":20,"description":"Decimal digits after the point for mode=decimal."},)J"
    R"J("base":{"type":"string","enum":["auto","dec","hex","bin","oct"],"default":"auto","description":"Preferred integer result base. Inputs may always use 0x/0b/0o prefixes."},)J"
    R"J("explain":{"type":"boolean","default":false,"description":"Add a short note on the selected mode and its limits."}}})J",
    calculate_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Returns the number of tools registered, 1, or the registry's nonzero code unchanged.
int morvek_calc_register(void) {
  int rc = morvek_tools_register(&s_calculate);
  return rc ? rc : 1;
}
