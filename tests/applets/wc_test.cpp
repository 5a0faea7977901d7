// wc as shell scripts call it: counts read back through $(...) and compared
// as text or numbers, and character counts in a UTF-8 locale. Each idiom runs
// as "morvek wc", through a link named morvek-wc and through a link named wc
// on PATH, and against the system wc where the idiom is the familiar one.
#include <gtest/gtest.h>
#include <locale.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::write_file;

class WcScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d_.file("five"), "one\ntwo\nthree\nfour\nfive\n");
    write_file(d_.file("alpha"), "abcdefghijklmnopqrstuvwxy\n");
    write_file(d_.file("empty"), "");
  }
  void check(const std::string &prefix, const testkit::Idiom *cases, size_t n) {
    testkit::check_idioms(d_.path(), "wc", "WC", prefix, cases, n);
  }
  testkit::TempDir d_;
};

// Standard input without an operand has no name, and one count of one input
// is the bare number, so the result reads back as a number.
TEST_F(WcScripts, CountsReadBackByTheShell) {
  static const testkit::Idiom s_cases[] = {
      {"WC -l < five", "", "5\n", 0, true},
      {"n=$(WC -l < five); echo \"[$n]\"", "", "[5]\n", 0, true},
      {"echo $(( $(WC -c < alpha) + 1 ))", "", "27\n", 0, true},
      {"[ \"$(WC -c < empty)\" = 0 ] && echo empty", "", "empty\n", 0, true},
      {"WC -c alpha", "", "26 alpha\n", 0, true},
      {"cat five | WC -w", "", "5\n", 0, true},
      {"WC -l - < five", "", "5 -\n", 0, true},
      {"WC --lines < five", "", "5\n", 0, true},
      // Every other layout keeps its columns seven wide.
      {"WC < five", "", "      5       5      24\n", 0, false},
      {"WC -lc < alpha", "", "      1      26\n", 0, false},
      {"WC -l five alpha", "", "      5 five\n      1 alpha\n      6 total\n", 0, false},
      {"cat five | WC -l - alpha", "", "      5 -\n      1 alpha\n      6 total\n", 0, false},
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
  static const testkit::Idiom s_utf8[] = {
      {"s='na\xc3\xafve caf\xc3\xa9'; printf %s \"$s\" | WC -m", "", "10\n", 0, true},
      {"WC -m < u", "", "21\n", 0, true},
      {"WC -L < u", "", "11\n", 0, true},
      {"WC -mL u", "", "     21      11 u\n", 0, false},
      {"WC -m cut", "", "65537 cut\n", 0, true},
      {"WC -L cut", "", "65536 cut\n", 0, true},
      {"WC -c < u", "", "30\n", 0, true},
      {"WC -l < u", "", "3\n", 0, true},
      {"WC -w < u", "", "5\n", 0, true},
      // A sequence cut by the end of the input counts byte by byte.
      {"printf 'a\\303' | WC -m", "", "2\n", 0, false},
  };
  check("export LC_ALL=C.UTF-8; ", s_utf8, sizeof s_utf8 / sizeof s_utf8[0]);
  // The POSIX locale: every byte is a character, and only ASCII has width.
  static const testkit::Idiom s_posix[] = {
      {"s='na\xc3\xafve caf\xc3\xa9'; printf %s \"$s\" | WC -m", "", "12\n", 0, true},
      {"WC -m < u", "", "30\n", 0, true},
      {"WC -L < u", "", "9\n", 0, true},
      {"WC -c < u", "", "30\n", 0, true},
      {"WC -l < u", "", "3\n", 0, true},
  };
  check("export LC_ALL=C; ", s_posix, sizeof s_posix / sizeof s_posix[0]);
  check("export LC_ALL= LC_CTYPE= LANG=; ", s_posix, sizeof s_posix / sizeof s_posix[0]);
}

}  // namespace
