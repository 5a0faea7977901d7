// wc as shell scripts call it: counts read back through $(...) and compared
// as text or numbers, and character counts in a UTF-8 locale. Each idiom runs
// as "morvek wc", through a link named morvek-wc and through a link named wc
// on PATH, and against the system wc where the idiom is the familiar one.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

struct Idiom {
  const char *script;  // "WC" stands for the command
  const char *out;
  bool familiar;  // the system wc prints the same bytes
};

class WcScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d_.file("five"), "one\ntwo\nthree\nfour\nfive\n");
    write_file(d_.file("alpha"), "abcdefghijklmnopqrstuvwxy\n");
    write_file(d_.file("empty"), "");
  }
  // Runs `script` with WC replaced by `wc`, in the folder, with `env` first.
  testkit::RunResult run(const std::string &env, const char *script, const std::string &wc) {
    return run_shell("cd " + shell_quote(d_.path()) + " && " + env + replace_all(script, "WC", wc));
  }
  void check(const std::string &env, const Idiom *cases, size_t n) {
    const bool peer = testkit::have_tool("wc");
    if (!peer && testkit::in_ci()) ADD_FAILURE() << "needs wc";
    for (size_t i = 0; i < n; i++) {
      const Idiom &c = cases[i];
      SCOPED_TRACE(env + c.script);
      for (int form = 0; form < testkit::kAppletForms; form++) {
        SCOPED_TRACE(testkit::applet_form_name(form));
        auto r = run(env, c.script, links_.command(form, "wc"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
      }
      if (c.familiar && peer) {
        EXPECT_EQ(run(env, c.script, "wc").out, c.out) << "the system wc";
      }
    }
  }
  testkit::TempDir d_;
  testkit::AppletLinks links_;
};

// Standard input without an operand has no name, and one count of one input
// is the bare number, so the result reads back as a number.
TEST_F(WcScripts, CountsReadBackByTheShell) {
  static const Idiom s_cases[] = {
      {"WC -l < five", "5\n", true},
      {"n=$(WC -l < five); echo \"[$n]\"", "[5]\n", true},
      {"echo $(( $(WC -c < alpha) + 1 ))", "27\n", true},
      {"[ \"$(WC -c < empty)\" = 0 ] && echo empty", "empty\n", true},
      {"WC -c alpha", "26 alpha\n", true},
      {"cat five | WC -w", "5\n", true},
      {"WC -l - < five", "5 -\n", true},
      {"WC --lines < five", "5\n", true},
      // Every other layout keeps its columns seven wide.
      {"WC < five", "      5       5      24\n", false},
      {"WC -lc < alpha", "      1      26\n", false},
      {"WC -l five alpha", "      5 five\n      1 alpha\n      6 total\n", false},
      {"cat five | WC -l - alpha", "      5 -\n      1 alpha\n      6 total\n", false},
  };
  check("export LC_ALL=C; ", s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// -m and -L decode the characters of the environment's locale; -c, -l and
// -w count the same in any locale.
TEST_F(WcScripts, CharactersFollowTheLocale) {
  const char *had = setlocale(LC_CTYPE, nullptr);
  const std::string saved = had ? had : "C";
  const bool utf8 = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  setlocale(LC_CTYPE, saved.c_str());
  if (!utf8) {
    if (testkit::in_ci()) FAIL() << "needs the C.UTF-8 locale";
    GTEST_SKIP() << "needs the C.UTF-8 locale";
  }
  // Two-byte letters, three-byte characters two columns wide, a combining
  // accent (no column of its own) and a tab.
  write_file(d_.file("u"), "h\xc3\xa9llo w\xc3\xb6rld\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tx\ne\xcc\x81\n");
  // A character cut by the end of the first 64 KiB read.
  write_file(d_.file("cut"), std::string(65535, 'a') + "\xc3\xa9\n");
  static const Idiom s_utf8[] = {
      {"s='na\xc3\xafve caf\xc3\xa9'; printf %s \"$s\" | WC -m", "10\n", true},
      {"WC -m < u", "21\n", true},
      {"WC -L < u", "11\n", true},
      {"WC -mL u", "     21      11 u\n", false},
      {"WC -m cut", "65537 cut\n", true},
      {"WC -L cut", "65536 cut\n", true},
      {"WC -c < u", "30\n", true},
      {"WC -l < u", "3\n", true},
      {"WC -w < u", "5\n", true},
      // A sequence cut by the end of the input counts byte by byte.
      {"printf 'a\\303' | WC -m", "2\n", false},
  };
  check("export LC_ALL=C.UTF-8; ", s_utf8, sizeof s_utf8 / sizeof s_utf8[0]);
  // The POSIX locale: every byte is a character, and only ASCII has width.
  static const Idiom s_posix[] = {
      {"s='na\xc3\xafve caf\xc3\xa9'; printf %s \"$s\" | WC -m", "12\n", true},
      {"WC -m < u", "30\n", true},
      {"WC -L < u", "9\n", true},
      {"WC -c < u", "30\n", true},
      {"WC -l < u", "3\n", true},
  };
  check("export LC_ALL=C; ", s_posix, sizeof s_posix / sizeof s_posix[0]);
  check("export LC_ALL= LC_CTYPE= LANG=; ", s_posix, sizeof s_posix / sizeof s_posix[0]);
}

}  // namespace
