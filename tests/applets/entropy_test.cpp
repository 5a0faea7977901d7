// entropy command: report lines on data whose figures are known by hand,
// input forms, bad input, the bitstring pass, estimators that do not apply,
// the restart test and exit codes (1 failed restart, 2 trouble, 130 interrupt).
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

// The path is quoted here because callers paste it into shell command lines.
// InterruptLeavesNoEstimate skips this helper, since execl involves no shell.
std::string mv() { return shell_quote(testkit::morvek_bin()); }

// Each byte is reduced modulo the given value, so 16 leaves 0 to 15 and the default 256 changes
// nothing. The inner cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise
// be -1 and leave a negative remainder.
std::string random_text(size_t n, unsigned seed, int modulo = 256) {
  std::string s = testkit::pseudo_random_bytes(n, seed);
  for (auto &c : s) c = static_cast<char>(static_cast<uint8_t>(c) % modulo);
  return s;
}

// The -1 defaults mark a SUMMARY line that was not found, since the pattern for that line cannot
// yield a negative number. not_run is a vector, so an estimator skipped in both the sample pass
// and the bitstring pass appears twice.
struct report {
  testkit::RunResult r;
  std::map<std::string, double> est, bits;  // estimator lines that ran
  std::vector<std::string> not_run;           // names of not-run lines
  bool has_summary = false;
  double summary = -1;
  int ran = -1, all = -1;
};

// Splits the output into lines and tries three whole-line patterns on each; a line that fits none
// is ignored. A change in the command's spacing therefore shows up as empty maps or a missing
// summary, not as a parse error.
report parse(const testkit::RunResult &r) {
  report p;
  p.r = r;
  static const std::regex line(R"(^  (\S+) +(-?[0-9.]+) bits/(sample|bit)$)");
  static const std::regex na(R"(^  (\S+) +\(n/a, .*\)$)");
  // Only a summary with a figure fits. The "no valid estimate" line of a failed restart test does
  // not, which leaves has_summary false.
  static const std::regex sum(R"(^  SUMMARY   min-entropy = ([0-9.]+) bits/sample  \(.* track, (\d+)/(\d+) estimates\)$)");
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t e = r.out.find('\n', pos);
    // A last line without a newline still counts: e becomes the size, and pos then moves past it
    // and ends the loop.
    if (e == std::string::npos) e = r.out.size();
    std::string l = r.out.substr(pos, e - pos);
    pos = e + 1;
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      (m[3] == "sample" ? p.est : p.bits)[m[1]] = std::stod(m[2]);
    } else if (std::regex_match(l, m, na)) {
      p.not_run.push_back(m[1]);
    } else if (std::regex_match(l, m, sum)) {
      p.has_summary = true;
      p.summary = std::stod(m[1]);
      p.ran = std::stoi(m[2]);
      p.all = std::stoi(m[3]);
    }
  }
  return p;
}

// args goes to the shell unquoted so that it can carry several options. Standard error is merged
// into the output, so a failed assertion that prints r.out also shows the command's complaint.
report run_file(const std::string &data, const std::string &args) {
  testkit::TempDir d;
  std::string f = d.file("in.bin");
  write_file(f, data);
  return parse(run_shell(mv() + " entropy " + args + " " + shell_quote(f) + " 2>&1"));
}

// Upper end of a 99% normal confidence interval for the share of the most common value, turned
// into bits. For 5000 of 10000, p is 0.5, the margin about 0.0129 and the result about 0.9633. The
// cap at 1.0 keeps the result from going below zero, and n must exceed 1 or the division breaks
// down.
double mcv_formula(double max_count, double n) {
  double p = max_count / n;
  return -log2(std::min(1.0, p + 2.575829303548901 * sqrt(p * (1 - p) / (n - 1))));
}

TEST(EntropyCommand, ThousandZerosGiveZeroEverywhere) {
  report p = run_file(std::string(1000, '\0'), "--no-iid --verbose");
  ASSERT_EQ(p.r.status, 0) << p.r.out;
  EXPECT_EQ(p.est.size(), 9u) << p.r.out;
  for (auto &kv : p.est) EXPECT_EQ(kv.second, 0.0) << kv.first;
  // The ten spaces stand where the figure would be, so this also pins the column layout of a line
  // without an estimate.
  EXPECT_NE(p.r.out.find("  compression  " + std::string(10, ' ') + " (n/a, no estimate)\n"), std::string::npos)
      << p.r.out;
  // Samples of one bit are their own bitstring, so there is no second pass and the total below is
  // 10, not 20.
  EXPECT_EQ(p.r.out.find("Bitstring estimates"), std::string::npos);
  EXPECT_TRUE(p.has_summary);
  EXPECT_EQ(p.summary, 0.0);
  EXPECT_EQ(p.ran, 9);
  EXPECT_EQ(p.all, 10);
}

TEST(EntropyCommand, McvLineIsTheFormula) {
  std::string s = std::string(5000, '\0') + std::string(5000, '\1');
  report p = run_file(s, "--estimator=mcv");
  ASSERT_EQ(p.r.status, 0) << p.r.out;
  // Both values are compared as text with four decimals, the precision of the report, so no
  // tolerance is needed.
  char want[32];
  snprintf(want, sizeof want, "%.4f", mcv_formula(5000, 10000));
  ASSERT_EQ(p.est.count("mcv"), 1u) << p.r.out;
  char got[32];
  snprintf(got, sizeof got, "%.4f", p.est["mcv"]);
  EXPECT_STREQ(got, want);
  EXPECT_EQ(p.r.out.find("Bitstring"), std::string::npos);
  // With one estimator and no bitstring pass, the summary has just this one figure to take its
  // minimum from.
  EXPECT_EQ(p.summary, p.est["mcv"]);
  // All zeros come before all ones. The counts are balanced but the order is not, and it is the
  // order that the IID tests must reject.
  EXPECT_NE(p.r.out.find("  IID tests    REJECTED"), std::string::npos) << p.r.out;
}

TEST(EntropyCommand, InputFormsAgreeAndStdinIsCapped) {
  std::string data = random_text(600, 3);
  static const char hex[] = "0123456789abcdef";
  std::string h;
  // High digit first. The loop variable is unsigned so that the shift gives an index from 0 to 15
  // even for bytes above 127.
  for (unsigned char c : data) h += hex[c >> 4], h += hex[c & 15];
  // Without xxd or base64 the result is empty, and the base64 comparison below is skipped instead
  // of failing.
  std::string b64 = run_shell("printf %s " + shell_quote(h) + " | xxd -r -p | base64 -w0").out;
  report f = run_file(data, "--no-iid");
  report x = parse(run_shell(mv() + " entropy --no-iid --hex=" + h));
  report X = parse(run_shell(mv() + " entropy --no-iid --hex " + h));
  ASSERT_EQ(f.r.status, 0);
  EXPECT_EQ(f.est, x.est);
  EXPECT_EQ(f.bits, x.bits);
  EXPECT_EQ(x.est, X.est);
  // Guards the equalities above, which two empty maps would satisfy as well.
  EXPECT_GT(f.est.size(), 3u);
  if (!b64.empty()) {
    report b = parse(run_shell(mv() + " entropy --no-iid --b64=" + b64));
    EXPECT_EQ(f.est, b.est);
    EXPECT_NE(b.r.out.find("  input        base64 input (600 bytes"), std::string::npos);
  }
  EXPECT_NE(x.r.out.find("  input        hex input (600 bytes, 4800.00 bits)\n"), std::string::npos);
  // Standard input stops at the limit; a regular file is read whole.
  testkit::TempDir d;
  write_file(d.file("big"), random_text(5000, 4));
  testkit::RunResult s = run_shell(mv() + " entropy --no-iid -n 1200 < " + shell_quote(d.file("big")));
  EXPECT_NE(s.out.find("  input        stdin (1200 bytes"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("  read "), std::string::npos);
  // The same kind of limit on a named regular file has no effect: all 5000 bytes are reported.
  testkit::RunResult r = run_shell(mv() + " entropy --no-iid --limit 1200 " + shell_quote(d.file("big")));
  EXPECT_NE(r.out.find("(5000 bytes"), std::string::npos) << r.out;
  // Here the input is named with -f but is really a pipe, so the limit applies. The file type
  // decides, not the way the input was given.
  testkit::RunResult p = run_shell("cat " + shell_quote(d.file("big")) + " | " + mv() + " entropy --no-iid -n 1200 -f /dev/stdin");
  EXPECT_NE(p.out.find("(1200 bytes"), std::string::npos) << p.out;
}

TEST(EntropyCommand, BadInputExitsTwoWithItsMessage) {
  struct row {
    std::string args, message;
  };
  // Options given without a value come last on the command line, as the redirection added below is
  // not an argument. The pair of quotes after --limit reaches the command as an empty argument. In
  // the last row two bytes in two rows make one column, below the minimum of two.
  std::vector<row> rows = {
      {"--hex=abc", "morvek entropy: invalid hex input\n"},
      {"--hex=0g", "morvek entropy: invalid hex input\n"},
      {"--b64=@@@@", "morvek entropy: invalid base64 input\n"},
      {"--hex", "morvek entropy: --hex requires a value\n"},
      {"--b64", "morvek entropy: --b64 requires a value\n"},
      {"-f", "morvek entropy: -f requires a file argument\n"},
      {"--file", "morvek entropy: --file requires a file argument\n"},
      {"-n", "morvek entropy: -n requires a numeric arg\n"},
      {"--limit 12x", "morvek entropy: invalid limit: 12x\n"},
      {"--limit ''", "morvek entropy: invalid limit: \n"},
      {"--alphabet=0", "morvek entropy: invalid alphabet size: 0\n"},
      {"--alphabet=257", "morvek entropy: invalid alphabet size: 257\n"},
      {"--restart-rows=1", "morvek entropy: invalid restart-rows (min 2): 1\n"},
      {"--estimator=nope", "morvek entropy: unknown estimator: nope\n"},
      {"--iid-only --restart-rows=2", "morvek entropy: --iid-only and --restart-rows are mutually exclusive\n"},
      {"--initial-entropy=9 --restart-rows=2", "morvek entropy: invalid initial entropy: 9\n"},
      {"--initial-entropy=-1 --restart-rows=2", "morvek entropy: invalid initial entropy: -1\n"},
      {"--initial-entropy=x --restart-rows=2", "morvek entropy: invalid initial entropy: x\n"},
      {"--initial-entropy=3", "morvek entropy: --initial-entropy requires --restart-rows\n"},
      {"-f /nonexistent/x", "morvek entropy: cannot open '/nonexistent/x': No such file or directory\n"},
      {"--hex=00 --restart-rows=3", "morvek entropy: input length (1) not divisible by restart-rows (3)\n"},
      {"--hex=0011 --restart-rows=2", "morvek entropy: restart-rows too large (cols=1 < 2)\n"},
  };
  for (const row &r : rows) {
    // Input from /dev/null gives an immediate end of file, so a case that is wrongly accepted
    // cannot hang waiting for data.
    testkit::RunResult res = run_shell(mv() + " entropy " + r.args + " < /dev/null");
    EXPECT_EQ(res.status, 2) << r.args;
    // The whole of standard error is compared, so an extra line, such as the usage text, fails the
    // row.
    EXPECT_EQ(res.err, r.message) << r.args;
  }
  // --alphabet and --restart-rows take their value only after an equals sign; the form with a
  // space counts as an unknown option. Unlike the rows above, these errors also print the usage
  // line.
  for (const char *a : {"-", "--alphabet 4", "--restart-rows 4", "--bogus"}) {
    testkit::RunResult res = run_shell(mv() + " entropy " + a + " < /dev/null");
    EXPECT_EQ(res.status, 2) << a;
    EXPECT_EQ(res.err.rfind("morvek entropy: unknown option: ", 0), 0u) << a << res.err;
    EXPECT_NE(res.err.find(" entropy [OPTIONS] [FILE]\n"), std::string::npos) << a;
  }
  testkit::RunResult h = run_shell(mv() + " entropy --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("      --initial-entropy=H"), std::string::npos);
  EXPECT_NE(h.out.find("  1  Restart test failed\n  2  Trouble (I/O error, invalid input)\n  130  Interrupted\n"),
            std::string::npos);
  EXPECT_NE(h.out.find("  multimmc       MultiMMC Prediction\n"), std::string::npos);
}

TEST(EntropyCommand, BitstringPassOfFourBitValues) {
  std::string data = random_text(20000, 5, 16);
  report p = run_file(data, "--no-iid --verbose");
  ASSERT_EQ(p.r.status, 0);
  EXPECT_NE(p.r.out.find("\n  Bitstring estimates (4 bits/sample, 80000 bits):\n"), std::string::npos) << p.r.out;
  EXPECT_NE(p.r.out.find("\n  --- bitstring statistics ---\n"), std::string::npos);
  // The bitstring's mcv line is the formula over the bits.
  uint64_t ones = 0;
  for (unsigned char c : data)
    for (int b = 0; b < 4; b++) ones += (c >> b) & 1;
  // 20000 samples of 4 bits each. The most common bit is whichever of one and zero has the larger
  // count, hence the maximum below.
  double bits = 80000;
  char want[32], got[32];
  snprintf(want, sizeof want, "%.4f", mcv_formula(std::max<double>(ones, bits - ones), bits));
  snprintf(got, sizeof got, "%.4f", p.bits["mcv"]);
  EXPECT_STREQ(got, want);
  // 99 lies above any figure possible here, so the first estimate replaces it.
  double h_orig = 99, h_bit = 99;
  for (auto &kv : p.est) h_orig = std::min(h_orig, kv.second);
  for (auto &kv : p.bits) h_bit = std::min(h_bit, kv.second);
  EXPECT_EQ(p.bits.size(), 10u);
  // A bit estimate is scaled by the 4 bits of a sample before it competes with the sample
  // estimates. Its printed form can be off by 0.00005 from rounding, which the scaling turns into
  // 0.0002, hence the tolerance.
  EXPECT_NEAR(p.summary, std::min(h_orig, 4 * h_bit), 4 * 0.00005 + 1e-9);
  EXPECT_EQ(p.ran, static_cast<int>(p.est.size() + p.bits.size()));
  EXPECT_EQ(p.all, 20);

  // A declared alphabet of 256 overrides the width found in the data: 8 bits for each of 20000
  // samples. One estimator over two passes gives a total of 2.
  report e = run_file(data, "--no-iid --alphabet=256 --estimator=mcv");
  EXPECT_NE(e.r.out.find("(8 bits/sample, 160000 bits)"), std::string::npos) << e.r.out;
  EXPECT_EQ(e.all, 2);
}

TEST(EntropyCommand, ZeroOneBytesAreOneBitSamples) {
  // The two sizes lie on either side of the length that the compression estimator needs; the other
  // binary estimators already run on the smaller one.
  std::string small = random_text(3000, 6, 2), large = random_text(7000, 6, 2);
  report a = run_file(small, "--no-iid");
  EXPECT_EQ(a.r.out.find("Bitstring"), std::string::npos);
  EXPECT_EQ(a.est.count("collision"), 1u);
  EXPECT_EQ(a.est.count("markov"), 1u);
  EXPECT_EQ(a.est.count("compression"), 0u);
  report b = run_file(large, "--no-iid");
  EXPECT_EQ(b.est.count("compression"), 1u) << b.r.out;
  EXPECT_EQ(b.all, 10);
  EXPECT_EQ(b.ran, 10);
}

TEST(EntropyCommand, NoMaximumForEstimatorsThatDoNotApply) {
  // 5-bit values: not binary, and their 5000 bits are too few as well.
  std::string data = random_text(1000, 7, 32);
  report v = run_file(data, "--no-iid --estimator=compression --verbose");
  ASSERT_EQ(v.r.status, 0);
  std::string na = "  compression  " + std::string(10, ' ');
  size_t at = v.r.out.find(na + " (n/a, binary only)\n");
  EXPECT_NE(at, std::string::npos) << v.r.out;
  // The search starts at the first match, which proves the order: the sample pass declines because
  // the data is not binary, then the bitstring pass because it is too short.
  EXPECT_NE(v.r.out.find(na + " (n/a, no estimate)\n", at), std::string::npos) << v.r.out;
  // When nothing ran, the summary falls to zero and does not claim full entropy.
  EXPECT_EQ(v.summary, 0.0);
  EXPECT_EQ(v.ran, 0);
  EXPECT_EQ(v.all, 2);
  report q = run_file(data, "--no-iid --estimator=compression");
  EXPECT_NE(q.r.out.find("  (1 estimator(s) not applicable -- use --verbose for details)\n"), std::string::npos);
  EXPECT_TRUE(q.not_run.empty());
  EXPECT_EQ(q.summary, 0.0);
  // Across data shapes, no line reports the maximum of an estimator that
  // does not apply.
  for (const std::string &d : {data, std::string(100, 'x') + random_text(900, 8, 20), random_text(63, 9)}) {
    report r = run_file(d, "--no-iid --verbose");
    EXPECT_EQ(r.r.out.find("8.0000"), std::string::npos) << r.r.out;
    EXPECT_GT(r.not_run.size(), 0u);
  }
  // The data holds three values, so declaring an alphabet of 2 must not make the binary estimators
  // run.
  report two = run_file(random_text(1000, 10, 3), "--no-iid --alphabet=2 --verbose");
  for (const char *n : {"collision", "markov", "compression"})
    EXPECT_EQ(two.est.count(n), 0u) << n << two.r.out;
  EXPECT_NE(two.r.out.find("  markov       " + std::string(10, ' ') + " (n/a, binary only)\n"), std::string::npos);
}

// The expected figures come from counting. In two copies of a random block, a window of W bytes
// has L - W + 1 matching pairs among (n - W + 1)(n - W) / 2, and the W-th root of that ratio is
// the collision probability per sample. The test takes the largest over W.
TEST(EntropyCommand, LrsSeesTheWholeRepeat) {
  const size_t L = 500000;
  std::string block = random_text(L, 11);
  report p = run_file(block + block, "--no-iid --estimator=lrs --verbose");
  ASSERT_EQ(p.r.status, 0) << p.r.err;
  double n = 2.0 * L, best = -1;
  size_t bestW = 0;
  // The count ignores chance repeats inside the random block. These matter only for short windows,
  // so the search starts at 64. The best window is shorter than L, because at W = L just one pair
  // matches.
  for (size_t W = 64; W <= L; W++) {
    double r = exp((log(double(L - W + 1)) - log((n - W + 1) * (n - W) / 2)) / double(W));
    if (r > best) best = r, bestW = W;
  }
  std::smatch m;
  std::regex re(R"(    U=(\d+)  V=(\d+)  p_hat=([0-9.]+)  p_upper)");
  ASSERT_TRUE(std::regex_search(p.r.out, m, re)) << p.r.out;
  // Neighbouring windows score almost the same, so rounding may move the winner by one.
  EXPECT_NEAR(std::stod(m[1]), double(bestW), 1.0);
  EXPECT_EQ(std::stoul(m[2]), L);
  char want[32];
  snprintf(want, sizeof want, "%.6f", best);
  EXPECT_EQ(m[3].str(), want);
}

TEST(EntropyCommand, IidLinesRepeatExactly) {
  std::string data = random_text(5000, 12, 16);
  testkit::TempDir d;
  write_file(d.file("x"), data);
  auto iid_lines = [&]() {
    std::string out = run_shell(mv() + " entropy --alphabet=16 " + shell_quote(d.file("x"))).out;
    // The section runs to the next blank line, or to the end of the output if there is none.
    size_t a = out.find("  IID tests"), b = out.find("\n\n", a);
    return a == std::string::npos ? std::string() : out.substr(a, b - a);
  };
  std::string first = iid_lines();
  // Requires real content first, so the comparison below cannot succeed on two empty strings.
  EXPECT_NE(first.find("ACCEPTED (22/22 passed)\n  Track        IID"), std::string::npos) << first;
  EXPECT_EQ(first, iid_lines());
}

// A restart matrix of `rows` rows of `cols` samples.
std::string matrix(size_t rows, size_t cols, unsigned seed, int modulo) {
  // Rows are stored one after another: the sample in row r and column c is at r * cols + c.
  return random_text(rows * cols, seed, modulo);
}

TEST(EntropyCommand, RestartTest) {
  // Uniform 2-bit values with one constant column.
  std::string m = matrix(200, 50, 13, 4);
  // Column 7 holds the same value in all 200 rows, where a uniform 2-bit column would have each
  // value about 50 times.
  for (size_t r = 0; r < 200; r++) m[r * 50 + 7] = 1;
  report f = run_file(m, "--no-iid --restart-rows=200");
  EXPECT_EQ(f.r.status, 1) << f.r.out;
  EXPECT_FALSE(f.has_summary);
  EXPECT_NE(f.r.out.find("\n  SUMMARY   no valid estimate (restart test FAILED)\n  Restart     FAILED (200 rows x 50 cols, initial_H="),
            std::string::npos)
      << f.r.out;
  EXPECT_EQ(f.r.out.find("total"), std::string::npos);

  // Columns that count upwards from random starts: every line passes the
  // sanity check, but the columns read one after another are predictable.
  std::string up(256 * 200, '\0'), starts = random_text(200, 14);
  // With 256 rows each column contains every byte value exactly once, so no value is frequent in
  // it. Each row is the starting row shifted by a constant, which keeps its repeat counts. A start
  // of 250 reaches 255 in row 5 and wraps to 0 in row 6.
  for (size_t r = 0; r < 256; r++)
    for (size_t c = 0; c < 200; c++) up[r * 200 + c] = static_cast<char>((static_cast<uint8_t>(starts[c]) + r) % 256);
  report u = run_file(up, "--no-iid --restart-rows=256");
  EXPECT_EQ(u.r.status, 1) << u.r.out;
  std::smatch mm;
  std::regex re(R"(Restart     FAILED \(256 rows x 200 cols, initial_H=([0-9.]+), row_H=([0-9.]+), col_H=([0-9.]+)\))");
  ASSERT_TRUE(std::regex_search(u.r.out, mm, re)) << u.r.out;
  EXPECT_LT(std::stod(mm[3]), std::stod(mm[1]) / 2);

  // Constant data is also constant in each row and column, but it claims zero entropy, and
  // identical samples do not contradict that claim. So the test passes.
  report c = run_file(std::string(1000, 'z'), "--restart-rows=10");
  EXPECT_EQ(c.r.status, 0) << c.r.out;
  EXPECT_EQ(c.summary, 0.0);
  EXPECT_NE(c.r.out.find("  Restart     PASSED (10 rows x 100 cols, initial_H=0.0000, row_H=0.0000, col_H=0.0000)\n"),
            std::string::npos)
      << c.r.out;

  std::string good = matrix(100, 100, 15, 256);
  report g = run_file(good, "--no-iid --restart-rows=100");
  EXPECT_EQ(g.r.status, 0) << g.r.out;
  ASSERT_TRUE(std::regex_search(g.r.out, mm, std::regex(R"(PASSED \(100 rows x 100 cols, initial_H=([0-9.]+), row_H=([0-9.]+), col_H=([0-9.]+)\))")))
      << g.r.out;
  double hi = std::stod(mm[1]), hr = std::stod(mm[2]), hc = std::stod(mm[3]);
  // After a passed restart test the summary is the smallest of the initial, row and column
  // figures.
  EXPECT_NEAR(g.summary, std::min({hi, hr, hc}), 1e-9);
  // The supplied 2.5 replaces the computed initial figure and, being the lowest of the three,
  // becomes the summary.
  report l = run_file(good, "--no-iid --restart-rows=100 --initial-entropy=2.5");
  EXPECT_EQ(l.r.status, 0) << l.r.out;
  EXPECT_EQ(l.summary, 2.5);
  EXPECT_NE(l.r.out.find("initial_H=2.5000"), std::string::npos);
}

TEST(EntropyCommand, ExitCodes) {
  // 200 hex digits make 100 bytes. An error inside the IID tests counts as trouble, exit code 2,
  // yet its message goes to standard output.
  testkit::RunResult r = run_shell(mv() + " entropy --iid-only --hex=" + std::string(200, 'a'));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("  IID test error: -1090 (insufficient data?)\n"), std::string::npos) << r.out;
  testkit::RunResult ok = run_shell("head -c 2000 /dev/zero | " + mv() + " entropy --iid-only");
  EXPECT_EQ(ok.status, 0);
  // Only the start of the verdict line is checked; exit code 0 does not depend on what the verdict
  // says.
  EXPECT_NE(ok.out.find("  IID assumption: "), std::string::npos);
}

TEST(EntropyCommand, InterruptLeavesNoEstimate) {
  // Non-IID data makes the permutation tests run their full count: long
  // enough to be interrupted on any machine.
  testkit::TempDir d;
  std::string data(1000000, '\0');
  // Runs of 3000 equal bytes, rising by one from run to run and wrapping after 255.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i / 3000);
  write_file(d.file("slow"), data);
  std::string out = d.file("out"), err = d.file("err");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Its own process group keeps signals sent to the test runner's group, such as Ctrl-C in a
    // terminal, away from the child.
    setpgid(0, 0);
    FILE *o = freopen(out.c_str(), "w", stdout);
    FILE *e = freopen(err.c_str(), "w", stderr);
    (void)o, (void)e;
    std::string bin = testkit::morvek_bin(), f = d.file("slow");
    // Running the binary directly, without a shell in between, makes pid the command itself, so
    // the signal and the exit status both belong to it.
    execl(bin.c_str(), bin.c_str(), "entropy", f.c_str(), static_cast<char *>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 cannot be mistaken for the expected 130.
    _exit(127);
  }
  // Wait until the report has begun, then interrupt.
  for (int i = 0; i < 600 && testkit::read_file(out).find("alphabet") == std::string::npos; i++) usleep(50000);
  usleep(300000);
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The command must catch the signal and exit by itself. Death by SIGINT would fail here, and
  // WEXITSTATUS has no meaning in that case.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(testkit::read_file(err), "morvek entropy: interrupted\n");
  std::string o = testkit::read_file(out);
  EXPECT_EQ(o.find("SUMMARY"), std::string::npos) << o;
  // Neither a summary nor a single estimator line may appear after an interrupt.
  EXPECT_EQ(o.find("bits/sample\n"), std::string::npos) << o;
}

}  // namespace
