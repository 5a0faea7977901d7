// The applets' shared option parser: its rules on a small table, and each
// applet's own rules through the program (exit status and message), refusals
// included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "applets/applet.h"
#include "support/testkit.h"

namespace {

enum { A_FLAG = 1, A_VALUE, A_NODASH, A_EQ, A_ATT, A_OPT, A_DIGITS, A_LONGFLAG };

const morvek_applet_opt_t s_rows[] = {
    {A_FLAG, 'a', "", MORVEK_ARG_NONE},       {A_VALUE, 'v', "", MORVEK_ARG_REQUIRED},
    {A_VALUE, 0, "value", MORVEK_ARG_REQUIRED},    {A_NODASH, 0, "nodash", MORVEK_ARG_REQUIRED_NODASH},
    {A_EQ, 0, "eq", MORVEK_ARG_EQ_ONLY},           {A_ATT, 'i', "", MORVEK_ARG_ATTACHED},
    {A_OPT, 0, "opt", MORVEK_ARG_OPTIONAL_NODASH}, {A_DIGITS, 0, "", MORVEK_ARG_DIGITS},
    {A_LONGFLAG, 0, "flag", MORVEK_ARG_NONE},      {A_FLAG, 0, "a", MORVEK_ARG_NONE},
};

// Runs the parser over the words and renders every result as one token:
// "id=value" for options, "@text" for operands, "!kind:text" for errors.
std::string parse(std::vector<std::string> words, unsigned flags) {
  words.insert(words.begin(), "applet");
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, static_cast<int>(argv.size()), argv.data(), s_rows, sizeof s_rows / sizeof s_rows[0],
                          flags);
  std::string out;
  for (int guard = 0; guard < 64; guard++) {
    morvek_applet_opt_result_t r;
    int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) break;
    if (!out.empty()) out += ' ';
    if (k == MORVEK_OPTS_OPERAND) {
      out += "@" + std::string(r.text);
    } else if (k == MORVEK_OPTS_OPTION) {
      out += std::to_string(r.row->id) + "=" + (r.value ? r.value : "NULL");
    } else {
      out += "!" + std::to_string(-k) + ":" + (r.letter ? std::string(1, r.letter) : std::string(r.text));
    }
  }
  return out;
}

constexpr unsigned kBD = MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH;

TEST(AppletOptions, RulesOnATable) {
  const struct {
    std::vector<std::string> words;
    unsigned flags;
    const char *want;
  } cases[] = {
      {{"-a", "x", "-a"}, kBD, "1=NULL @x 1=NULL"},                 // mixed operands
      {{"-a", "x", "-a"}, kBD | MORVEK_OPTS_STOP_AT_OPERAND, "1=NULL @x @-a"},
      {{"-av5"}, kBD, "1=NULL 2=5"},                                // a value letter takes the rest
      {{"-av", "5"}, kBD, "1=NULL 2=5"},
      {{"-v"}, kBD, "!2:v"},                                        // missing value
      {{"-ax"}, kBD, "1=NULL !1:x"},                                // unknown letter named alone
      {{"-av"}, 0, "!1:-av"},                                       // no bundles: the word is refused
      {{"-v5"}, 0, "2=5"},                                          // but a value may be attached
      {{"--", "-a"}, kBD, "@-a"},                                   // "--" ends the options
      {{"--", "-a"}, 0, "!1:-- 1=NULL"},                            // or is an unknown option
      {{"--=1", "--=", "-a"}, kBD, "!1:--=1 !1:--= 1=NULL"},        // an empty long name matches no letter row
      {{"-"}, kBD, "@-"},
      {{"-"}, MORVEK_OPTS_DASH_IS_OPTION, "!1:-"},
      {{"--value=1", "--value", "-x"}, kBD, "2=1 2=-x"},             // required: "=" or the next word
      {{"--nodash", "-x"}, kBD, "!2:--nodash !1:x"},                 // parsing goes on after an error
      {{"--nodash", "y"}, kBD, "3=y"},
      {{"--eq", "y", "--eq=z"}, kBD, "4=NULL @y 4=z"},
      {{"-i", "-isuf"}, kBD, "5= 5=suf"},
      {{"--opt", "-a", "--opt", "w", "--opt=v"}, kBD, "6=NULL 1=NULL 6=w 6=v"},
      {{"-12", "-1a"}, kBD, "7=12 !1:1 1=NULL"},                     // digits only as a whole word
      {{"--flag=1"}, kBD, "!3:--flag=1"},                            // a flag given a value
      {{"--fla", "--flags"}, kBD, "!1:--fla !1:--flags"},            // no abbreviations
      {{"--a", "--v"}, kBD, "1=NULL !1:--v"},                        // a one-letter long alias is a long name
  };
  for (const auto &c : cases) {
    std::string joined;
    for (const std::string &w : c.words) joined += w + " ";
    EXPECT_EQ(parse(c.words, c.flags), c.want) << joined;
  }
}

// Each applet's own rules through the program: the status and the first
// line of standard error (empty when there is none).
struct CliCase {
  std::string args;
  int status;
  std::string err;
};

void run_cases(const std::vector<CliCase> &cases) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("f"), "a\nb\n");
  testkit::write_file(dir.file("g"), "a\nc\n");
  testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && gzip -c f > f.gz && bzip2 -c f > f.bz2");
  for (const CliCase &c : cases) {
    testkit::RunResult r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && LC_ALL=C " +
                                              testkit::shell_quote(testkit::morvek_bin()) + " " + c.args + " </dev/null");
    std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_EQ(first, c.err) << c.args;
  }
}

TEST(AppletOptions, Grep) {
  run_cases({
      {"grep -nA1 a f", 0, ""},
      {"grep --after-context=1 a f", 0, ""},
      {"grep --A 1 a f", 0, ""},                    // one-letter long alias
      {"grep --count=5 a f", 0, ""},                // a flag's "=VALUE" is ignored
      {"grep a f -n", 0, ""},                       // mixed operands
      {"grep -2 a f", 0, ""},                       // -NUM
      {"grep --cou a f", 2, "morvek grep: unrecognized option '--cou'"},
      {"grep -nQ a f", 2, "morvek grep: unrecognized option '-Q'"},
      {"grep -e", 2, "morvek grep: -e requires a pattern"},
      {"grep -A", 2, "morvek grep: -A requires an argument"},
      {"grep --after-context", 2, "morvek grep: -A requires an argument"},
      {"grep --binary-files a f", 2, "morvek grep: --binary-files requires an argument"},
      {"grep a -- -n", 2, "morvek grep: -n: No such file or directory"},
  });
}

TEST(AppletOptions, Diff) {
  run_cases({
      {"diff -U1 f g", 1, ""},
      {"diff f g --unified", 1, ""},
      {"diff --unified 1 f g", 1, ""},              // an optional value from the next word
      {"diff --ifdef -x f g", 2, "morvek diff: --ifdef needs an argument"},
      {"diff --unif f g", 2, "morvek diff: option '--unif' not supported yet (see `morvek diff --help`)"},
      {"diff --brief=1 f g", 2, "morvek diff: option '--brief=1' not supported yet (see `morvek diff --help`)"},
      {"diff --" + std::string(64, 'a') + " f g", 2, "morvek diff: unrecognized option '--" + std::string(64, 'a') + "'"},
      {"diff -uK f g", 2, "morvek diff: unrecognized option '-K'"},
      {"diff -y f g", 2, "morvek diff: option '-y' not supported yet (see `morvek diff --help`)"},
      {"diff -I", 2, "morvek diff: -I requires an argument"},
  });
}

TEST(AppletOptions, Sed) {
  run_cases({
      {"sed -ne p f", 0, ""},
      {"sed p f -n", 2, "morvek sed: cannot open -n: No such file or directory"},  // -n after the script is a file
      {"sed -n p -- f", 0, ""},
      {"sed -- p f", 1, "morvek sed: no script given"},
      {"sed --quiet=1 p f", 1, "morvek sed: unknown option '--quiet=1'"},
      {"sed --qu p f", 1, "morvek sed: unknown option '--qu'"},
      {"sed -nx p f", 1, "morvek sed: unknown option '-x'"},
      {"sed -e", 1, "morvek sed: -e requires argument"},
  });
}

TEST(AppletOptions, GzipAndBzip2) {
  run_cases({
      {"gzip -dc f.gz", 0, ""},                                              // bundles
      {"gzip -9c f >/dev/null", 0, ""},
      {"gzip -cS .z f >/dev/null", 0, ""},                                   // -S takes the next word
      {"gzip -c -- -f >/dev/null", 1, "morvek gzip: -f: No such file or directory"},  // "--" ends options
      {"gzip -c - < f >/dev/null", 0, ""},                                   // "-" is standard input
      {"gzip -dq2x f", 1, "morvek gzip: invalid option \xe2\x80\x94 -x"},
      {"gzip --fas f", 1, "morvek gzip: invalid option \xe2\x80\x94 --fas"},
      {"gzip -S", 1, "morvek gzip: -S: missing argument"},
      {"gzip -cS", 1, "morvek gzip: -S: missing argument"},
      {"gzip --suffix", 1, "morvek gzip: --suffix: missing argument"},
      {"gzip -S '' f", 1, "morvek gzip: invalid suffix ''"},
      {"gzip -c -9 f >/dev/null", 0, ""},
      {"bzip2 -dc f.bz2", 0, ""},
      {"bzip2 -9kc f >/dev/null", 0, ""},
      {"bzip2 -c -- -f >/dev/null", 1, "morvek bzip2: -f: No such file or directory"},
      {"bzip2 -c - < f >/dev/null", 0, ""},
      {"bzip2 -0 f", 1, "morvek bzip2: invalid option -- -0"},
      {"bzip2 -k0 f", 1, "morvek bzip2: invalid option -- -0"},
      {"bunzip2 --fast=1 f", 1, "morvek bzip2: invalid option -- --fast=1"},
      {"bzip2 -c -1 f >/dev/null", 0, ""},
  });
}

}  // namespace
