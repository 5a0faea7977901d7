// The expression evaluator and the calculate tool: the language's edge cases
// as one table, generated expressions checked against python3's Fraction with
// an overflow model that forms intermediates the evaluator's way, remainders
// against a dividend-signed reference, and the tool's output objects.
#include <string.h>

#include <sstream>
#include <string>

#include "tools/data/calc.h"
#include "tools/data/data_kit.h"

namespace {

// "n/d", or "error:<code>" with the message after a second colon.
std::string eval(const std::string &expr, int mode = MORVEK_CALC_MODE_AUTO, size_t *err_pos = nullptr,
                 bool whole = true) {
  morvek_calc_parser_t p{};
  p.input = expr.data();
  p.len = expr.size();
  p.mode = mode;
  morvek_calc_value_t v{};
  if (morvek_calc_parse_expr(&p, &v) != 0) {
    if (err_pos) *err_pos = p.error_pos;
    return std::string("error:") + p.error_code + ":" + p.error_message;
  }
  while (whole && p.pos < p.len && expr[p.pos] == ' ') p.pos++;
  if (whole && p.pos < p.len) return "trailing@" + std::to_string(p.pos);
  return std::to_string(v.numerator) + "/" + std::to_string(v.denominator);
}

struct calc_case {
  const char *expr;
  int mode;
  const char *want;  // "n/d", "error:code" prefix, or "trailing@pos"
};

TEST(CalcEngine, EdgeCases) {
  const int A = MORVEK_CALC_MODE_AUTO, I = MORVEK_CALC_MODE_INTEGER, B = MORVEK_CALC_MODE_BITWISE,
            R = MORVEK_CALC_MODE_RATIONAL, D = MORVEK_CALC_MODE_DECIMAL;
  const calc_case cases[] = {
      {"1,234,567", A, "1234567/1"},
      {"1,2345", A, "trailing@1"},
      {"0x_ff", A, "255/1"},
      {"0b102", A, "trailing@4"},
      {"max(1,000)", A, "1000/1"},
      {"min(1,2)", A, "1/1"},
      {"9223372036854775807", A, "9223372036854775807/1"},
      {"9223372036854775808", A, "error:overflow:numeric literal exceeds signed 64-bit range"},
      {"-9223372036854775807 - 1", A, "-9223372036854775808/1"},
      {"-(-9223372036854775807 - 1)", A, "error:overflow:negation overflows signed 64-bit range"},
      {"1e19", A, "error:overflow:decimal exponent exceeds signed 64-bit range"},
      {"1e190", A, "error:overflow:decimal exponent is too large"},
      {"1e189", A, "error:overflow:decimal exponent exceeds"},
      {"0e189", A, "0/1"},
      {"1.5e3", A, "1500/1"},
      {"25e-2", A, "1/4"},
      {"1e", A, "error:invalid_number:invalid decimal exponent"},
      {"5.", A, "5/1"},
      {".5", A, "1/2"},
      {".", A, "error:invalid_number:expected numeric literal"},
      {"0x", A, "error:invalid_number"},
      {"0.0000000000000000001", A, "error:overflow:decimal literal is too precise"},
      {"1.2.3", A, "trailing@3"},
      {"(1/3)*3", A, "1/1"},
      {"1/3 + 1/6", A, "1/2"},
      {"(1/3)*3", I, "0/1"},
      {"2^62", A, "4611686018427387904/1"},
      {"2^63", A, "error:overflow:calculation exceeds signed 64-bit range"},
      {"0^0", A, "1/1"},
      {"0^-1", A, "error:division_by_zero:zero cannot be raised to a negative exponent"},
      {"2^1000001", A, "error:exponent_too_large"},
      {"2^-1", A, "1/2"},
      {"2^3^2", A, "512/1"},
      {"-2^2", A, "-4/1"},
      {"2 ** 3", A, "8/1"},
      {"2 * * 3", A, "error:expected_expression"},
      {"(2/3)^-2", A, "9/4"},
      {"2^(1/2)", A, "error:requires_integer"},
      {"--5", A, "error:expected_expression"},
      {"+-5", A, "-5/1"},
      {"+++5", A, "5/1"},
      {"1 << 63", A, "error:shift_out_of_range:shift count must be 0..62"},
      {"1 << -1", A, "error:shift_out_of_range"},
      {"1 << 62", A, "4611686018427387904/1"},
      {"3 << 62", A, "error:overflow:left shift exceeds signed 64-bit range"},
      {"-8 >> 1", A, "-4/1"},
      {"1.5 & 1", A, "error:requires_integer:operator requires an integer operand"},
      {"6 xor 3", A, "5/1"},
      {"2xor3", A, "trailing@1"},
      {"~0", A, "-1/1"},
      {"~~5", A, "5/1"},
      {"~(1/2)", A, "error:requires_integer"},
      {"12 | 3 & 6", A, "14/1"},
      {"1 + 2 << 1", A, "6/1"},
      {"-7 % 3", A, "-1/1"},
      {"7 mod 0", A, "error:division_by_zero:modulo by zero"},
      {"7 mod 2", A, "1/1"},
      {"7.5 % 2", A, "error:requires_integer"},
      {"ceil_div(7, 2)", A, "4/1"},
      {"ceil_div(-7, 2)", A, "-3/1"},
      {"floor_div(-7, 2)", A, "-4/1"},
      {"floor_div(7, -2)", A, "-4/1"},
      {"ceil_div(1, 0)", A, "error:division_by_zero:division by zero"},
      {"ceil_div(1)", A, "error:bad_arity:ceil_div/floor_div expect 2 arguments"},
      {"align_up(13, 8)", A, "16/1"},
      {"align_down(13, 8)", A, "8/1"},
      {"align_up(-5, 4)", A, "0/1"},
      {"align_down(-5, 4)", A, "-4/1"},
      {"align_up(5, 0)", A, "error:invalid_alignment:alignment must be positive"},
      {"align_down()", A, "error:bad_arity:align_up/down expect 2 arguments"},
      {"align_up(9223372036854775807, 2)", A, "error:overflow:alignment result overflowed"},
      {"min(3, 1/2, 2)", A, "1/2"},
      {"max(3, 7/2, 2)", A, "7/2"},
      {"max()", A, "error:bad_arity:min/max expect arguments"},
      {"abs(-7/2)", A, "7/2"},
      {"abs()", A, "error:bad_arity:abs expects 1 argument"},
      {"abs(-9223372036854775807 - 1)", A, "error:overflow:abs overflows signed 64-bit range"},
      {"sqrt(4)", A, "error:unsupported_function:unsupported function; supported: abs, min, max"},
      {"pi", A, "error:unsupported_identifier:bare identifiers are not supported"},
      {"abcdefghijabcdefghijabcdefghijk(1)", A, "error:identifier_too_long:identifier is too long"},
      {"max(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16)", A, "16/1"},
      {"max(1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17)", A, "error:too_many_arguments:function argument cap is 16"},
      {"max(1,2", A, "error:expected_rparen:expected ')' after function arguments"},
      {"(1+2", A, "error:expected_rparen:expected ')'"},
      {"", A, "error:expected_expression:expected number, function, or '('"},
      {"50%", A, "1/2"},
      {"50%%", A, "1/200"},
      {"50% + 1", A, "3/2"},
      {"20% of 50", A, "10/1"},
      {"7%3", A, "1/1"},
      {"7 % 3", A, "1/1"},
      {"50%", I, "0/1"},
      {"7/2", I, "3/1"},
      {"-7/2", I, "-3/1"},
      {"7/2", B, "3/1"},
      {"1.5", I, "3/2"},
      {"1/3", R, "1/3"},
      {"1/3", D, "1/3"},
      {"3 of 4", A, "12/1"},
      {"1/0", A, "error:division_by_zero:division by zero"},
      // The most negative value against -1: no trap, a named overflow or the exact 0.
      {"(-9223372036854775807 - 1) / -1", I, "error:overflow:calculation exceeds signed 64-bit range"},
      {"(-9223372036854775807 - 1) / -1", B, "error:overflow:calculation exceeds signed 64-bit range"},
      {"(-9223372036854775807 - 1) / -1", A, "error:overflow"},
      {"(-9223372036854775807 - 1) % -1", A, "0/1"},
      {"(-9223372036854775807 - 1) mod -1", I, "0/1"},
      {"(-9223372036854775807 - 1) % -1", B, "0/1"},
      {"ceil_div(-9223372036854775807 - 1, -1)", A, "error:overflow:calculation exceeds signed 64-bit range"},
      {"floor_div(-9223372036854775807 - 1, -1)", I, "error:overflow:calculation exceeds signed 64-bit range"},
      {"floor_div(-9223372036854775807 - 1, -1)", R, "error:overflow:calculation exceeds signed 64-bit range"},
      // The reduced value fits although an unreduced form holds the most negative value.
      {"(-9223372036854775807 - 1) / -2", A, "4611686018427387904/1"},
  };
  for (const calc_case &c : cases) {
    std::string got = eval(c.expr, c.mode);
    EXPECT_EQ(got.compare(0, strlen(c.want), c.want), 0) << c.expr << " mode " << c.mode << " gave " << got;
  }
}

TEST(CalcEngine, NodeCapAndPositions) {
  std::string sum = "1";
  for (int i = 0; i < 511; i++) sum += "+1";
  EXPECT_EQ(eval(sum), "512/1");
  EXPECT_EQ(eval(sum + "+1").rfind("error:too_complex:expression exceeds AST node cap", 0), 0u);
  std::string deep(600, '(');
  EXPECT_EQ(eval(deep + "1" + std::string(600, ')')).rfind("error:too_complex", 0), 0u);
  struct pos_case {
    const char *expr;
    size_t pos;
  };
  const pos_case cases[] = {{"1 +", 3}, {"2 * 99999999999999999999", 4}, {"1 + pi", 6}, {"1 + 0x", 4},
                            {"abcdefghijabcdefghijabcdefghijk(1) + 1", 0}, {"1 + abcdefghijabcdefghijabcdefghijk", 4}};
  for (const pos_case &c : cases) {
    size_t pos = 99;
    eval(c.expr, MORVEK_CALC_MODE_AUTO, &pos);
    EXPECT_EQ(pos, c.pos) << c.expr;
  }
  // The remainder of the last division evaluated, in evaluation order.
  morvek_calc_parser_t p{};
  std::string e = "7/2 + 4/2";
  p.input = e.data(), p.len = e.size(), p.mode = MORVEK_CALC_MODE_INTEGER;
  morvek_calc_value_t v{};
  ASSERT_EQ(morvek_calc_parse_expr(&p, &v), 0);
  EXPECT_EQ(p.remainder, 0);
  morvek_calc_parser_t q{};
  e = "7/2*2";
  q.input = e.data(), q.len = e.size(), q.mode = MORVEK_CALC_MODE_INTEGER;
  ASSERT_EQ(morvek_calc_parse_expr(&q, &v), 0);
  EXPECT_EQ(q.remainder, 1);
  EXPECT_EQ(v.numerator, 6);
}

// Random expressions over + - * / ^ and parentheses, fully parenthesised so no
// "--" arises; python computes the Fraction and whether an intermediate formed
// by the evaluator's rules (products before reducing, square-and-multiply)
// leaves the signed 64-bit range.
const char *const kOracle = R"PY(
import random, sys
from fractions import Fraction as F
LO, HI = -(1 << 63), (1 << 63) - 1
class Ovf(Exception): pass
def chk(*xs):
    for x in xs:
        if x < LO or x > HI: raise Ovf()
def mul(a, b):
    chk(a.numerator * b.numerator, a.denominator * b.denominator); return a * b
def add(a, b):
    x = a.numerator * b.denominator; y = b.numerator * a.denominator
    chk(x, y, x + y, a.denominator * b.denominator); return a + b
def div(a, b):
    if b == 0: raise ZeroDivisionError()
    chk(a.numerator * b.denominator, a.denominator * b.numerator); return a / b
def pw(a, e):
    n = abs(e); acc = F(1); sq = a
    if e < 0 and a == 0: raise ZeroDivisionError()
    while n:
        if n & 1: acc = mul(acc, sq)
        n >>= 1
        if n: sq = mul(sq, sq)
    return 1 / acc if e < 0 else acc
rnd = random.Random(int(sys.argv[1]))
def lit():
    k = rnd.random()
    if k < 0.1: v = rnd.choice([0, 1, 2]); return ("lit", str(v), F(v))
    if k < 0.2: v = rnd.randrange(1, 1 << 62); return ("lit", str(v), F(v))
    if k < 0.3:
        a = rnd.randrange(0, 1000); b = rnd.randrange(1, 100)
        return ("lit", "%d.%02d" % (a, b), F(a * 100 + b, 100))
    v = rnd.randrange(0, 100000); return ("lit", str(v), F(v))
def gen(d):
    if d == 0 or rnd.random() < 0.25:
        t = lit()
        return ("neg", t) if rnd.random() < 0.2 else t
    op = rnd.choice("+-*/^")
    if op == "^": return ("pow", gen(d - 1), rnd.randrange(-3, 6))
    return ("bin", op, gen(d - 1), gen(d - 1))
def text(n):
    if n[0] == "lit": return n[1]
    if n[0] == "neg": return "(-" + text(n[1]) + ")"
    if n[0] == "pow": return "(" + text(n[1]) + "^" + ("(%d)" % n[2] if n[2] < 0 else str(n[2])) + ")"
    return "(" + text(n[2]) + " " + n[1] + " " + text(n[3]) + ")"
def value(n):
    if n[0] == "lit": return n[2]
    if n[0] == "neg": return -value(n[1])
    if n[0] == "pow": return pw(value(n[1]), n[2])
    a, b = value(n[2]), value(n[3])
    return {"+": add, "-": lambda x, y: add(x, -y), "*": mul, "/": div}[n[1]](a, b)
for i in range(int(sys.argv[2])):
    n = gen(4)
    try:
        v = value(n); chk(v.numerator, v.denominator); out = "%d/%d" % (v.numerator, v.denominator)
    except Ovf:
        out = "overflow"
    except ZeroDivisionError:
        out = "zero"
    print(text(n) + "\t" + out)
)PY";

TEST(CalcEngine, AgreesWithPythonFractions) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  testkit::write_file(dir.file("oracle.py"), kOracle);
  testkit::RunResult r = testkit::run_shell(system_python() + " " + dir.file("oracle.py") + " 7 3000");
  ASSERT_EQ(r.status, 0) << r.err;
  size_t lines = 0, ok = 0, ovf = 0, zero = 0;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    std::string expr = line.substr(0, tab), want = line.substr(tab + 1);
    lines++;
    for (int mode : {MORVEK_CALC_MODE_AUTO, MORVEK_CALC_MODE_RATIONAL}) {
      std::string got = eval(expr, mode);
      if (want == "overflow") {
        EXPECT_EQ(got.rfind("error:overflow:", 0), 0u) << expr << " gave " << got;
        ovf++;
      } else if (want == "zero") {
        EXPECT_EQ(got.rfind("error:division_by_zero:", 0), 0u) << expr << " gave " << got;
        zero++;
      } else {
        EXPECT_EQ(got, want) << expr;
        ok++;
      }
    }
  }
  EXPECT_EQ(lines, 3000u);
  // The generator must reach every outcome, or the comparison proves little.
  EXPECT_GT(ok, 100u);
  EXPECT_GT(ovf, 10u);
  EXPECT_GT(zero, 2u);
}

TEST(CalcEngine, RemainderHasTheDividendsSign) {
  MORVEK_NEED_PEER("python3");
  const char *py =
      "import random\n"
      "r = random.Random(3)\n"
      "for i in range(2000):\n"
      "    a = r.choice([r.randrange(-10**6, 10**6), r.randrange(-(1<<63), 1<<63)])\n"
      "    b = r.choice([r.randrange(-50, 50), r.randrange(-(1<<63), 1<<63), -1])\n"
      "    if b == 0: b = 7\n"
      "    m = abs(a) % abs(b)\n"
      "    print(a, b, -m if a < 0 else m)\n";
  testkit::RunResult r = testkit::run_shell(system_python() + " -", py);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  long long a, b, m;
  int n = 0;
  while (in >> a >> b >> m) {
    std::string lhs = a < 0 ? "(0 - " + std::to_string(-(a + 1)) + " - 1)" : std::to_string(a);
    std::string rhs = b < 0 ? "(0 - " + std::to_string(-(b + 1)) + " - 1)" : std::to_string(b);
    for (const char *op : {" % ", " mod "})
      for (int mode : {MORVEK_CALC_MODE_AUTO, MORVEK_CALC_MODE_INTEGER})
        EXPECT_EQ(eval(lhs + op + rhs, mode), std::to_string(m) + "/1") << lhs << op << rhs;
    n++;
  }
  EXPECT_EQ(n, 2000);
}

// ---- The tool -----------------------------------------------------------------------

struct CalcTool : DataTest {
  void SetUp() override { use(morvek_calc_register, 1, {"calculate"}); }
};

TEST_F(CalcTool, ResultObjects) {
  struct tool_case {
    const char *args;
    int rc;
    const char *out;
  };
  const tool_case cases[] = {
      {R"({"expression":"7/2"})", 0,
       R"({"ok":true,"mode":"rational","expression":"7/2","result":"7/2","exact":true,"numerator":"7","denominator":"2","decimal":"3.50000000000000000000"})"},
      {R"({"expression":"7/2","mode":"integer"})", 0,
       R"({"ok":true,"mode":"integer","expression":"7/2","result":"3","exact":false,"base10":"3","hex":"0x3","bin":"0b11","integer_division_remainder":"1","truncation":"toward_zero"})"},
      {R"({"expression":"7/2*2","mode":"integer","explain":true})", 0,
       R"({"ok":true,"mode":"integer","expression":"7/2*2","result":"6","exact":false,"base10":"6","hex":"0x6","bin":"0b110","integer_division_remainder":"1","truncation":"toward_zero","note":"integer division truncated toward zero; use mode=rational or decimal for exact fraction"})"},
      {R"({"expression":"7/2 + 4/2","mode":"integer"})", 0,
       R"({"ok":true,"mode":"integer","expression":"7/2 + 4/2","result":"5","exact":true,"base10":"5","hex":"0x5","bin":"0b101"})"},
      {R"({"expression":"1/3","mode":"decimal","precision":5})", 0,
       R"({"ok":true,"mode":"decimal","expression":"1/3","result":"0.33333","precision":5,"exact":false,"rational":"1/3","rounding":"truncate"})"},
      {R"({"expression":"-1/3","mode":"decimal","precision":5})", 0,
       R"({"ok":true,"mode":"decimal","expression":"-1/3","result":"-0.33333","precision":5,"exact":false,"rational":"-1/3","rounding":"truncate"})"},
      {R"({"expression":"1/4","mode":"decimal","precision":2,"explain":true})", 0,
       R"({"ok":true,"mode":"decimal","expression":"1/4","result":"0.25","precision":2,"exact":true,"rational":"1/4","rounding":"truncate","note":"decimal output is rendered from exact rational arithmetic"})"},
      {R"({"expression":"10/4","mode":"decimal","precision":0})", 0,
       R"({"ok":true,"mode":"decimal","expression":"10/4","result":"2","precision":0,"exact":false,"rational":"5/2","rounding":"truncate"})"},
      {R"({"expression":"5","mode":"decimal"})", 0,
       R"({"ok":true,"mode":"decimal","expression":"5","result":"5.00000000000000000000","exact":true,"base10":"5","hex":"0x5","bin":"0b101"})"},
      {R"({"expression":"255","base":"hex"})", 0,
       R"({"ok":true,"mode":"integer","expression":"255","result":"0xff","exact":true,"base10":"255","hex":"0xff","bin":"0b11111111"})"},
      {R"({"expression":"-255","base":"hex","explain":true})", 0,
       R"({"ok":true,"mode":"integer","expression":"-255","result":"-0xff","exact":true,"base10":"-255","hex":"-0xff","bin":"-0b11111111","note":"exact signed 64-bit arithmetic; bigint backend is a future-compatible extension point"})"},
      {R"({"expression":"8","base":"oct"})", 0,
       R"({"ok":true,"mode":"integer","expression":"8","result":"0o10","exact":true,"base10":"8","hex":"0x8","bin":"0b1000"})"},
      {R"({"expression":"0","base":"bin"})", 0,
       R"({"ok":true,"mode":"integer","expression":"0","result":"0b0","exact":true,"base10":"0","hex":"0x0","bin":"0b0"})"},
      {R"({"expression":"1.5","mode":"integer","explain":true})", 0,
       R"({"ok":true,"mode":"integer","expression":"1.5","result":"3/2","exact":true,"numerator":"3","denominator":"2","decimal":"1.50000000000000000000","note":"exact rational arithmetic; use mode=decimal for a fixed-width decimal answer"})"},
      {R"({"expression":"1 2"})", -1, R"({"ok":false,"error":"trailing_input","message":"unexpected trailing input","position":2})"},
      {R"({"expression":"1 +"})", -1,
       R"({"ok":false,"error":"expected_expression","message":"expected number, function, or '('","position":3})"},
      {R"({"expression":"(-9223372036854775807 - 1) / -1","mode":"bitwise"})", -1,
       R"({"ok":false,"error":"overflow","message":"calculation exceeds signed 64-bit range","position":31})"},
      {R"({})", MORVEK_TOOLS_EINVAL,
       R"({"ok":false,"error":"missing_expression","message":"missing required field 'expression'","position":0})"},
      {R"({"expression":"1","precision":201})", MORVEK_TOOLS_EINVAL,
       R"({"ok":false,"error":"bad_precision","message":"precision must be in range 0..200","position":0})"},
      {R"({"expression":"1","precision":-1})", MORVEK_TOOLS_EINVAL,
       R"({"ok":false,"error":"bad_precision","message":"precision must be in range 0..200","position":0})"},
      {R"({"expression":"\"1\""})", -1,
       R"({"ok":false,"error":"expected_expression","message":"expected number, function, or '('","position":0})"},
  };
  for (const tool_case &c : cases) {
    DataCall r = call("calculate", c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  std::string big(4097, '1');
  DataCall r = call("calculate", "{\"expression\":\"" + big + "\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, R"({"ok":false,"error":"expression_too_long","message":"expression exceeds 4096 byte cap","position":4096})");
  // The most negative value prints in every base.
  r = call("calculate", R"({"expression":"-9223372036854775807 - 1","base":"hex"})");
  EXPECT_NE(r.out.find("\"result\":\"-0x8000000000000000\""), std::string::npos) << r.out;
  // Wide precision: the long division never overflows.
  r = call("calculate", R"({"expression":"1/9223372036854775807","mode":"decimal","precision":200})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("\"result\":\"0.00000000000000000010842021724855044341250022359521704622"), std::string::npos) << r.out;
  // Every object parses as JSON.
  const morvek_json_value_t *v = nullptr;
  EXPECT_EQ(morvek_json_parse(r.out.c_str(), 0, arena, &v), 0);
}

}  // namespace
