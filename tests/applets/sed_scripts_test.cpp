// sed under the idioms of shell scripts: flags followed by blanks, "}" and
// comments, bracket expressions holding the delimiter, escaped delimiters,
// labels closed by "}", the text of a, i and c, "$a\" and w files named
// twice. Each idiom runs as "morvek sed", through a link named morvek-sed
// and through a link named sed on PATH, and against the system sed.
#include <gtest/gtest.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::Idiom;

class SedScripts : public ::testing::Test {
 protected:
  void check(const Idiom *cases, size_t n) { testkit::check_idioms(d_.path(), "sed", "SED", "", cases, n); }
  testkit::TempDir d_;
};

// After the s flags: blanks, ";" or a newline, "}" or a comment.
TEST_F(SedScripts, FlagsEndAtBlanksBracesAndComments) {
  static const Idiom s_cases[] = {
      {"SED '/x/{s/a/b/}'", "xa\nya\n", "xb\nya\n", 0, true},
      {"SED '/x/{s/a/b/g}'", "xaa\nya\n", "xbb\nya\n", 0, true},
      {"SED -n '/x/{s/a/b/gp}'", "xaa\nya\n", "xbb\n", 0, true},
      {"SED 's/a/b/ ;s/c/d/'", "abc\n", "bbd\n", 0, true},
      {"SED 's/a/b/g # note'", "aa\n", "bb\n", 0, true},
      {"SED 's/a/b/g# note'", "aa\n", "bb\n", 0, true},
      {"SED 's/a/b/ g'", "aaa\n", "bbb\n", 0, true},
      {"SED -n 's/a/b/ g p'", "aaa\nc\n", "bbb\n", 0, true},
      {"SED 's/a/b/\t\n s/c/d/'", "ac\n", "bd\n", 0, true},
      {"SED -n 's/a/b/ w out' && cat out", "a\nc\n", "b\n", 0, true},
      {"SED 's/a/b/ x'", "a\n", "", 1, false},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// A bracket expression is read whole, in s expressions and in addresses.
TEST_F(SedScripts, BracketExpressionsHoldTheDelimiter) {
  static const Idiom s_cases[] = {
      {"SED 's/[^/]*$//'", "/usr/lib/x\n", "/usr/lib/\n", 0, true},
      {"SED 's/^.*[/]//'", "/usr/lib/x\n", "x\n", 0, true},
      {"SED -n '/[/]/p'", "a/b\nab\n", "a/b\n", 0, true},
      {"SED 's/[]]/X/'", "a]b\n", "aXb\n", 0, true},
      {"SED 's/[^]/]*/X/'", "ab]/c\n", "X]/c\n", 0, true},
      {"SED 's/[[:alpha:]/]/X/g'", "a/1\n", "XX1\n", 0, true},
      {"SED 's/[\\/]/X/g'", "a\\b/c\n", "aXbXc\n", 0, true},
      {"SED 's/[\\t]/X/g'", "a\tb\\tc\n", "aXb\\tc\n", 0, true},
      {"SED '\\,[,],d'", "a,b\nab\n", "ab\n", 0, true},
      {"SED -E 's|[|]+|-|g'", "a||b|c\n", "a-b-c\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// A backslash before the delimiter leaves the delimiter as a plain character.
TEST_F(SedScripts, AnEscapedDelimiterIsThatCharacter) {
  static const Idiom s_cases[] = {
      {"SED 'st\\tt_t'", "tat\n", "_at\n", 0, true},
      {"SED 's|a\\|b|X|g'", "a|b ab\n", "X ab\n", 0, true},
      {"SED -E 's|a\\|b|X|g'", "a|b ab\n", "X|X XX\n", 0, true},
      {"SED 's.a\\.b.X.g'", "axb a.b\n", "X X\n", 0, true},
      {"SED '\\|a\\|b|d'", "a|b\nab\n", "ab\n", 0, true},
      {"SED 's,/usr\\,local,X,'", "/usr,local/bin\n", "X/bin\n", 0, true},
      // Other escapes are the expression's own.
      {"SED 's/a\\tb/X/'", "a\tb\n", "X\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

TEST_F(SedScripts, LabelsEndAtABrace) {
  static const Idiom s_cases[] = {
      {"SED -n '/START/{:a;n;/END/q;p;ba}'", "l1\nSTART\nx\ny\nEND\nz\n", "x\ny\n", 0, true},
      {"SED '/b/{bz};s/^/>/;:z'", "a\nb\n", ">a\nb\n", 0, true},
      {"SED ':a;N;$!ba;s/\\n/,/g'", "1\n2\n3\n", "1,2,3\n", 0, true},
      {"SED -e ':a' -e '/\\\\$/{N;s/\\\\\\n//;ta}'", "a\\\nb\nc\n", "ab\nc\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// The text of a, i and c loses its backslashes; y's escapes give their
// bytes; after "a\" the text on the same line keeps its blanks.
TEST_F(SedScripts, TextOfAppendInsertAndChange) {
  static const Idiom s_cases[] = {
      {"SED 'a hello\\tworld'", "x\n", "x\nhello\tworld\n", 0, true},
      {"SED 'a say \\\"hi\\\" \\\\ ok \\q'", "x\n", "x\nsay \"hi\" \\ ok q\n", 0, true},
      {"SED 'a x\\o101\\o102'", "x\n", "x\nxAB\n", 0, true},
      {"SED 'a\\  two blanks'", "x\n", "x\n  two blanks\n", 0, true},
      {"SED 'a   lead'", "x\n", "x\nlead\n", 0, true},
      {"SED 'i\\\n  one\\\n  two'", "x\n", "  one\n  two\nx\n", 0, true},
      {"SED 'c\\  changed'", "x\n", "  changed\n", 0, true},
      {"SED '1i\\#!/bin/sh'", "echo\n", "#!/bin/sh\necho\n", 0, true},
      {"SED '$a\\\n\\tindented'", "x\n", "x\n\tindented\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// "$a\" ends a file with its missing newline and adds nothing else.
TEST_F(SedScripts, EmptyAppendWritesTheMissingNewline) {
  static const Idiom s_cases[] = {
      {"SED -e '$a\\'", "a\nb", "a\nb\n", 0, true},
      {"SED -e '$a\\'", "a\nb\n", "a\nb\n", 0, true},
      {"SED '$a\\'", "", "", 0, true},
      {"SED 'a\\'", "a\nb", "a\nb\n", 0, true},
      {"printf x > f && SED -i -e '$a\\' f && cat f", "", "x\n", 0, true},
      {"SED -e '$a\\' | od -c | head -1", "x", "0000000   x  \\n\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// w, W and s///w naming one file write to one stream, opened once.
TEST_F(SedScripts, WriteFilesNamedTwiceShareOneStream) {
  static const Idiom s_cases[] = {
      {"SED -n -e '/a/w out' -e '/b/w out' && cat out", "a\nb\nc\n", "a\nb\n", 0, true},
      {"SED -n -e 's/a/A/w out' -e '/b/w out' && cat out", "a\nb\n", "A\nb\n", 0, true},
      {"SED -n -e '/a/W out' -e '/b/w out' -e '/a/w other' && cat out other", "a\nb\n", "a\nb\na\n", 0, true},
      {"SED -n -e '/a/w out' -e '/b/w out' && od -c out | head -1", "a\nb", "0000000   a  \\n   b\n", 0, true},
      {"SED -e '/a/w /dev/stdout' -e '/b/w /dev/stdout'", "a\nb\n", "a\na\nb\nb\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

}  // namespace
