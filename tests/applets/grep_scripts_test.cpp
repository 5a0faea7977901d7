// grep under the idioms of scripts and editors: file-name prefixes decided by
// the operands given, line numbers and offsets on context lines, and the
// trailing context after the -m limit. Each idiom runs as "morvek grep",
// through a link named morvek-grep and through a link named grep on PATH,
// and against the system grep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::Idiom;
using testkit::write_file;

class GrepScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d_.file("conf"), "# settings\nKEY=1\nother=2\n");
    mkdir(d_.file("dir").c_str(), 0755);
    write_file(d_.file("dir/x"), "KEY=2\n");
    write_file(d_.file("f"), "a\nb\n");
    write_file(d_.file("g"), "b\na\nc\n");
  }
  void check(const Idiom *cases, size_t n) {
    testkit::check_idioms(d_.path(), "grep", "GREP", "export LC_ALL=C; ", cases, n);
  }
  testkit::TempDir d_;
};

// More than one file operand, whether each exists or not, or a directory:
// lines carry the file name.
TEST_F(GrepScripts, NamesFollowTheOperandsGiven) {
  static const Idiom s_cases[] = {
      {"GREP -s KEY conf missing", "", "conf:KEY=1\n", 2, true},
      {"GREP -s KEY missing conf", "", "conf:KEY=1\n", 2, true},
      {"GREP -s KEY conf $HOME/.no-such-morvek-conf", "", "conf:KEY=1\n", 2, true},
      {"GREP KEY conf", "", "KEY=1\n", 0, true},
      {"GREP -c KEY conf missing 2>/dev/null", "", "conf:1\n", 2, true},
      {"GREP -h KEY conf missing 2>/dev/null", "", "KEY=1\n", 2, true},
      {"GREP -H KEY conf", "", "conf:KEY=1\n", 0, true},
      {"GREP KEY - conf", "KEY=0\n", "(standard input):KEY=0\nconf:KEY=1\n", 0, true},
      {"GREP -r KEY dir", "", "dir/x:KEY=2\n", 0, true},
      {"GREP -n KEY conf conf", "", "conf:2:KEY=1\nconf:2:KEY=1\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// Context lines carry the same fields as selected lines, "-" after each.
TEST_F(GrepScripts, ContextLinesCarryNumbersAndOffsets) {
  static const Idiom s_cases[] = {
      {"GREP -n -C1 b", "a\nb\nc\n", "1-a\n2:b\n3-c\n", 0, true},
      {"GREP -n -b -A1 a", "a\nb\n", "1:0:a\n2-2-b\n", 0, true},
      {"GREP -b -B1 b", "a\nb\n", "0-a\n2:b\n", 0, true},
      {"GREP -n -C1 -e a -e f", "a\nb\nc\nd\ne\nf\ng\na\nh\n", "1:a\n2-b\n--\n5-e\n6:f\n7-g\n8:a\n9-h\n", 0, true},
      {"GREP -H -Z -n -A1 a g | tr '\\000' @", "", "g@2:a\ng@3-c\n", 0, true},
      // Groups of different inputs are not separated (the system grep puts
      // "--" between them).
      {"GREP -n -B1 a f g", "", "f:1:a\ng-1-b\ng:2:a\n", 0, false},
      {"GREP -n -3 KEY conf", "", "1-# settings\n2:KEY=1\n3-other=2\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// After the -m limit the trailing context still follows; nothing more is
// selected or counted.
TEST_F(GrepScripts, TrailingContextAfterTheLimit) {
  static const char kSections[] = "Section 1\nx\nSection 2\ny\nz\nw\n";
  static const Idiom s_cases[] = {
      {"GREP -m1 -A3 Section", kSections, "Section 1\nx\nSection 2\ny\n", 0, true},
      {"GREP -n -m1 -A3 Section", kSections, "1:Section 1\n2-x\n3-Section 2\n4-y\n", 0, true},
      {"GREP -n -m2 -A1 a", "a\nb\na\nc\nd\n", "1:a\n2-b\n3:a\n4-c\n", 0, true},
      {"GREP -m1 -A5 a", "a\nb\n", "a\nb\n", 0, true},
      {"GREP -m1 -C1 b", "a\nb\nc\nb\n", "a\nb\nc\n", 0, true},
      {"GREP -m1 -A1 a f g", "", "f:a\nf-b\ng:a\ng-c\n", 0, false},
      {"GREP -c -m1 -A3 Section", kSections, "1\n", 0, true},
      {"GREP -m1 -A0 Section", kSections, "Section 1\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

}  // namespace
