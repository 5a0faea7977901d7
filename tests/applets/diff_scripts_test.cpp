// diff under the idioms of scripts that label patches, print only added
// lines, and compare unified output with golden files. Each idiom runs as
// "morvek diff", through a link named morvek-diff and through a link named
// diff on PATH, and against the system diff.
#include <gtest/gtest.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::Idiom;
using testkit::write_file;

class DiffScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d_.file("old"), "a\nb\nc\n");
    write_file(d_.file("new"), "a\nB\nc\nd\n");
    write_file(d_.file("cut"), "a\nB\nc\nd");  // no final newline
    write_file(d_.file("empty"), "");
    write_file(d_.file("one"), "x\n");
    write_file(d_.file("long1"), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
    write_file(d_.file("long2"), "1\n2\n3\nfour\n5\n6\n7\n8\n9\nten\n11\n");
  }
  void check(const Idiom *cases, size_t n) {
    testkit::check_idioms(d_.path(), "diff", "DIFF", "export LC_ALL=C TZ=UTC; ", cases, n);
  }
  testkit::TempDir d_;
};

const char kLabelled[] = "--- a/x\n+++ b/x\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n c\n+d\n";

// -L is --label's short form, with its rules.
TEST_F(DiffScripts, ShortLabelOption) {
  static const Idiom s_cases[] = {
      {"DIFF -u -L a/x -L b/x old new", "", kLabelled, 1, true},
      {"DIFF -u -La/x -Lb/x old new", "", kLabelled, 1, true},
      {"DIFF -uL a/x --label b/x old new", "", kLabelled, 1, true},
      {"DIFF -u -L a/x -L b/x - new", "a\nb\nc\n", kLabelled, 1, true},
      {"DIFF -c -L a/x -L b/x one empty", "", "*** a/x\n--- b/x\n***************\n*** 1 ****\n- x\n--- 0 ----\n", 1,
       true},
      // Only the old side named: the new side keeps its name.
      {"DIFF -u -L a/x old old", "", "", 0, true},
      {"DIFF -u -L a/x old new | head -1", "", "--- a/x\n", 0, true},
      // A third label and a missing value are usage errors.
      {"DIFF -u -L a -L b -L c old new", "", "", 2, true},
      {"DIFF -u old new -L", "", "", 2, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// A line format given is copied as written: %l without the newline, %L
// with it (none when the line had none), '' nothing.
TEST_F(DiffScripts, LineFormatsAsWritten) {
  static const Idiom s_cases[] = {
      {"DIFF --new-line-format='%L' --old-line-format='' --unchanged-line-format='' old new", "", "B\nd\n", 1, true},
      {"DIFF --new-line-format='%L' --old-line-format='' --unchanged-line-format='' old cut", "", "B\nd", 1, true},
      {"DIFF --old-line-format='-%L' --new-line-format='+%L' --unchanged-line-format=' %L' old new", "",
       " a\n-b\n+B\n c\n+d\n", 1, true},
      {"DIFF --old-line-format='' --new-line-format='%l,' --unchanged-line-format='' old new", "", "B,d,", 1, true},
      {"DIFF --line-format='%l|' old new", "", "a|b|B|c|d|", 1, true},
      {"DIFF --unchanged-line-format='' --old-line-format='< %l\n' --new-line-format='> %l\n' old new", "",
       "< b\n> B\n> d\n", 1, true},
      {"DIFF --unchanged-line-format='=%L' old old", "", "=a\n=b\n=c\n", 0, true},
      // (A group format not given writes each line with its line format; the
      // system diff takes the changed group's format for it.)
      {"DIFF --changed-group-format='[%<|%>]' --old-line-format='%l' --new-line-format='%l' old new", "",
       "a\n[b|B]c\nd", 1, false},
      // A format that is not given keeps the default form.
      {"DIFF --old-line-format='-%L' old new", "", "a\n-b\nB\nc\nd\n", 1, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// A unified range of exactly one line is written without ",1".
TEST_F(DiffScripts, OneLineRangesInUnifiedHeaders) {
  static const Idiom s_cases[] = {
      {"DIFF -U0 old new | grep '^@@'", "", "@@ -2 +2 @@\n@@ -3,0 +4 @@\n", 0, true},
      {"DIFF -u -L o -L n one empty", "", "--- o\n+++ n\n@@ -1 +0,0 @@\n-x\n", 1, true},
      {"DIFF -u -L o -L n empty one", "", "--- o\n+++ n\n@@ -0,0 +1 @@\n+x\n", 1, true},
      {"DIFF -u -L o -L n one old", "", "--- o\n+++ n\n@@ -1 +1,3 @@\n-x\n+a\n+b\n+c\n", 1, true},
      {"DIFF -U1 long1 long2 | grep '^@@'", "", "@@ -3,3 +3,3 @@\n@@ -9,2 +9,3 @@\n", 0, true},
      {"DIFF -U0 long1 long2 | grep '^@@'", "", "@@ -4 +4 @@\n@@ -10 +10,2 @@\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

// The system patch applies hunks with one-line ranges.
TEST_F(DiffScripts, OneLineRangesApplyWithTheSystemPatch) {
  MORVEK_NEED_PEER("patch");
  static const Idiom s_cases[] = {
      {"DIFF -U0 long1 long2 > p; patch -s -o out long1 < p && cmp out long2 && echo applied", "", "applied\n", 0,
       true},
      {"DIFF -u one empty > p; patch -s -o out one < p && cmp out empty && echo applied", "", "applied\n", 0, true},
  };
  check(s_cases, sizeof s_cases / sizeof s_cases[0]);
}

}  // namespace
