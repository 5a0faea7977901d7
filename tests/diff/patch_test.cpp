// The patch side of the diff library: the strict unified parser, single-hunk
// placement (nearest match first), the multi-file parsers, fuzz and rejects,
// and the line-table engine checked byte for byte against one application
// per hunk. Whole-file replacement is checked for modes and leftovers.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "diff/patch.h"
#include "support/testkit.h"

namespace {

struct Arena {
  morvek_arena_ptr a{morvek_arena_new(0)};
  morvek_arena_t *get() const { return a.get(); }
};

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += "l" + std::to_string(i) + "\n";
  return s;
}

// Applies a one-file patch text through the multi-file engine.
struct Applied {
  int rc = 0;
  std::string text;
  int rejects = 0;
};
Applied apply_multi(const std::string &patch, const std::string &text, int fuzz, int format = 0, bool slow = false) {
  Arena ar;
  morvek_patch_set_t set;
  Applied a;
  a.rc = morvek_patch_parse_multi(patch.c_str(), format, ar.get(), &set);
  if (a.rc != 0) return a;
  EXPECT_EQ(set.count, 1);
  if (set.count != 1) return a;
  char *out;
  size_t n;
  morvek_diff_result_t rej;
  auto fn = slow ? morvek_patch_apply_file_slow : morvek_patch_apply_file;
  a.rc = fn(text.data(), text.size(), &set.files[0], fuzz, 0, 0, nullptr, ar.get(), &out, &n, &rej);
  if (out) a.text.assign(out, n);
  a.rejects = rej.hunk_count;
  return a;
}

TEST(UnifiedParse, HeadersCountsAndMarkers) {
  Arena ar;
  morvek_diff_result_t r;
  // Announces 3 old lines, carries 2.
  EXPECT_EQ(morvek_patch_parse_unified("@@ -1,3 +1,3 @@\n a\n-b\n+c\n", ar.get(), &r), MORVEK_ERR_DIFF_MALFORMED);
  // An empty line instead of " " fails the count check.
  EXPECT_EQ(morvek_patch_parse_unified("@@ -1,2 +1,2 @@\n\n-b\n+c\n", ar.get(), &r), MORVEK_ERR_DIFF_MALFORMED);
  EXPECT_EQ(morvek_patch_parse_unified("@@ -0,3 +1 @@\n+x\n", ar.get(), &r), MORVEK_ERR_DIFF_MALFORMED);

  ASSERT_EQ(morvek_patch_parse_unified("--- a/src/x.c\t2024-01-01 00:00:00\n+++ b/src/x.c\n@@ -0,0 +1,2 @@\n+a\n+b\n",
                                       ar.get(), &r), 0);
  EXPECT_STREQ(r.old_label, "src/x.c");
  EXPECT_STREQ(r.new_label, "src/x.c");
  ASSERT_EQ(r.hunk_count, 1);
  EXPECT_EQ(r.hunks[0].old_start, 0);
  EXPECT_EQ(r.hunks[0].old_count, 0);
  EXPECT_EQ(r.hunks[0].new_count, 2);

  ASSERT_EQ(morvek_patch_parse_unified("@@ -5 +5 @@\n-a\n+b\n", ar.get(), &r), 0);
  EXPECT_EQ(r.hunks[0].old_start, 4);
  EXPECT_EQ(r.hunks[0].old_count, 1);

  ASSERT_EQ(morvek_patch_parse_unified("@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\ No newline at end of file\n",
                                       ar.get(), &r), 0);
  EXPECT_TRUE(r.hunks[0].lines[0].no_newline);
  EXPECT_TRUE(r.hunks[0].lines[1].no_newline);
  char *out;
  size_t n;
  ASSERT_EQ(morvek_patch_apply_hunk("a", 1, &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "b");
}

TEST(UnifiedParse, DeletedDashLineAndCrlf) {
  Arena ar;
  morvek_diff_result_t r;
  // "--- x" inside a hunk that still lacks lines deletes "-- x".
  ASSERT_EQ(morvek_patch_parse_unified("--- a/q.sql\n+++ b/q.sql\n@@ -1,2 +1,2 @@\n--- comment\n+++ added\n x\n",
                                       ar.get(), &r), 0);
  ASSERT_EQ(r.hunks[0].line_count, 3);
  EXPECT_STREQ(r.hunks[0].lines[0].text, "-- comment");
  EXPECT_STREQ(r.hunks[0].lines[1].text, "++ added");
  // A CRLF diff matches a CRLF file; untouched lines keep their CRLF.
  ASSERT_EQ(morvek_patch_parse_unified("--- a/w\r\n+++ b/w\r\n@@ -1,3 +1,3 @@\r\n a\r\n-b\r\n+B\r\n c\r\n", ar.get(), &r), 0);
  EXPECT_STREQ(r.hunks[0].lines[0].text, "a");
  char *out;
  size_t n;
  std::string file = "a\r\nb\r\nc\r\n";
  ASSERT_EQ(morvek_patch_apply_hunk(file.data(), file.size(), &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "a\nB\nc\n");
}

TEST(HunkApply, PlacementAndModes) {
  Arena ar;
  morvek_diff_result_t r;
  char *out;
  size_t n;
  // Context ten lines lower than announced, and ten lines higher.
  ASSERT_EQ(morvek_patch_parse_unified("@@ -5,3 +5,3 @@\n l15\n-l16\n+X\n l17\n", ar.get(), &r), 0);
  std::string t = lines(1, 30);
  ASSERT_EQ(morvek_patch_apply_hunk(t.data(), t.size(), &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), lines(1, 15) + "X\n" + lines(17, 30));
  ASSERT_EQ(morvek_patch_parse_unified("@@ -25,3 +25,3 @@\n l15\n-l16\n+X\n l17\n", ar.get(), &r), 0);
  ASSERT_EQ(morvek_patch_apply_hunk(t.data(), t.size(), &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), lines(1, 15) + "X\n" + lines(17, 30));
  // Two places at the same distance: the one below wins.
  std::string dup = "a\nk\nb\nz\nz\nz\na\nk\nb\n";
  ASSERT_EQ(morvek_patch_parse_unified("@@ -4,3 +4,3 @@\n a\n-k\n+K\n b\n", ar.get(), &r), 0);
  r.hunks[0].old_start = 3;
  ASSERT_EQ(morvek_patch_apply_hunk(dup.data(), dup.size(), &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "a\nk\nb\nz\nz\nz\na\nK\nb\n");
  // Blank-insensitive: "foo" matches "  foo\t".
  ASSERT_EQ(morvek_patch_parse_unified("@@ -1,2 +1,2 @@\n foo\n-x\n+y\n", ar.get(), &r), 0);
  std::string sp = "  foo\t\nx\n";
  EXPECT_EQ(morvek_patch_apply_hunk(sp.data(), sp.size(), &r.hunks[0], ar.get(), &out, &n), MORVEK_ERR_DIFF_NO_MATCH);
  ASSERT_EQ(morvek_patch_apply_hunk_ex(sp.data(), sp.size(), &r.hunks[0], 1, ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "foo\ny\n");
  // A pure insertion past the end appends.
  ASSERT_EQ(morvek_patch_parse_unified("@@ -40,0 +41 @@\n+end\n", ar.get(), &r), 0);
  ASSERT_EQ(morvek_patch_apply_hunk(t.data(), t.size(), &r.hunks[0], ar.get(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), t + "end\n");
  const char *crs = "a\r\nb\rc";
  EXPECT_EQ(morvek_diff_line_start(crs, 6, 2), crs + 5);
  EXPECT_EQ(morvek_diff_line_start(crs, 6, 3), nullptr);
}

TEST(MultiParse, FormatsNamesAndStripping) {
  EXPECT_EQ(morvek_patch_detect_format("diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n"), MORVEK_PATCH_FMT_UNIFIED);
  EXPECT_EQ(morvek_patch_detect_format("*** a\n--- b\n"), MORVEK_PATCH_FMT_CONTEXT);
  EXPECT_EQ(morvek_patch_detect_format("3c3\n< a\n---\n> b\n"), MORVEK_PATCH_FMT_NORMAL);
  EXPECT_EQ(morvek_patch_detect_format("3c\nb\n.\n"), MORVEK_PATCH_FMT_ED);
  EXPECT_EQ(morvek_patch_detect_format(""), MORVEK_PATCH_FMT_UNKNOWN);
  // A lone ed command (nothing after its letter) is ed, not normal.
  EXPECT_EQ(morvek_patch_detect_format("15,18d\n"), MORVEK_PATCH_FMT_ED);
  EXPECT_EQ(morvek_patch_detect_format("5d4\n< x\n"), MORVEK_PATCH_FMT_NORMAL);
  struct {
    const char *name;
    int count;
    const char *want;
  } const s_strip[] = {{"a/src/x.c", 1, "src/x.c"}, {"a/b", 5, "b"}, {"a/b/c", -1, "c"}, {"/usr/x", 1, "usr/x"},
                       {"a//b", 1, "b"}, {"x", 0, "x"}};
  for (const auto &c : s_strip) EXPECT_STREQ(morvek_patch_strip_path(c.name, c.count), c.want) << c.name;

  Arena ar;
  morvek_patch_set_t set;
  // Two files, the first hunk directly followed by the next file's header;
  // inside the second hunk "-- x" and "++ y" lines that look like headers.
  const char *p =
      "--- a/one\n+++ b/one\n@@ -1 +1 @@\n-a\n+b\n--- a/two\n+++ b/two\n@@ -1,2 +1,2 @@\n--- sig\n+++ plus\n keep\n";
  ASSERT_EQ(morvek_patch_parse_multi(p, 0, ar.get(), &set), 0);
  ASSERT_EQ(set.count, 2);
  EXPECT_STREQ(set.files[1].old_name, "a/two");
  ASSERT_EQ(set.files[1].hunks[0].line_count, 3);
  EXPECT_EQ(set.files[1].hunks[0].lines[0].kind, (uint32_t)MORVEK_DIFF_LINE_DELETE);
  EXPECT_STREQ(set.files[1].hunks[0].lines[0].text, "-- sig");
  EXPECT_STREQ(set.files[1].hunks[0].lines[1].text, "++ plus");
  // An empty line while the hunk is short of lines is an empty context line.
  ASSERT_EQ(morvek_patch_parse_multi("--- x\n+++ x\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n", 0, ar.get(), &set), 0);
  EXPECT_EQ(set.files[0].hunks[0].line_count, 4);
  EXPECT_EQ(morvek_patch_parse_multi("--- x\nbad\n", 0, ar.get(), &set), MORVEK_ERR_DIFF_MALFORMED);
  ASSERT_EQ(morvek_patch_parse_multi("--- /dev/null\n+++ b/n\n@@ -0,0 +1 @@\n+z\n", 0, ar.get(), &set), 0);
  EXPECT_TRUE(set.files[0].creates_file);
  morvek_patch_reverse_file(&set.files[0]);
  EXPECT_TRUE(set.files[0].deletes_file);
  EXPECT_STREQ(set.files[0].old_name, "b/n");
}

// Context format: a pure insertion and a pure deletion keep the unchanged
// lines of their one section as context, so they are checked and placed.
TEST(MultiParse, ContextPureInsertAndDelete) {
  const std::string old_text = lines(1, 8), new_text = lines(1, 4) + "X\n" + lines(5, 8);
  const char *ins = "*** o\n--- n\n***************\n*** 2,7 ****\n--- 2,8 ----\n  l2\n  l3\n  l4\n+ X\n  l5\n  l6\n  l7\n";
  Applied a = apply_multi(ins, old_text, 0);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, new_text);
  // Moved down three lines: found by the search, not inserted blindly.
  a = apply_multi(ins, "p\nq\nr\n" + old_text, 0);
  EXPECT_EQ(a.text, "p\nq\nr\n" + new_text);
  // Its context is stale: rejected rather than inserted somewhere.
  a = apply_multi(ins, lines(10, 20), 0);
  EXPECT_EQ(a.rc, MORVEK_ERR_DIFF_NO_MATCH);
  const char *del = "*** n\n--- o\n***************\n*** 3,7 ****\n  l3\n  l4\n- X\n  l5\n  l6\n--- 3,6 ----\n";
  a = apply_multi(del, new_text, 0);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, old_text);
}

// Ed scripts list their commands bottom-up; they apply by position.
TEST(MultiParse, EdScriptsApplyByPosition) {
  const std::string t = lines(1, 10);
  Applied a = apply_multi("8a\nA\n.\n5,6c\nC\n.\n2d\n", t, 2);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "l1\nl3\nl4\nC\nl7\nl8\nA\nl9\nl10\n");
  // An append and a deletion at the same start: the deletion goes first.
  a = apply_multi("3a\nN\n.\n4d\n", t, 2);
  EXPECT_EQ(a.text, "l1\nl2\nl3\nN\nl5\nl6\nl7\nl8\nl9\nl10\n");
  // A range beyond the text is a rejected hunk; the rest applies.
  a = apply_multi("20,21c\nZ\n.\n1d\n", t, 2);
  EXPECT_EQ(a.rc, 1);
  EXPECT_EQ(a.rejects, 1);
  EXPECT_EQ(a.text, lines(2, 10));
}

// Offsets and fuzz, one table. Fuzz drops at most f context lines in all.
TEST(PatchApply, OffsetsAndFuzz) {
  const std::string base = lines(1, 60);
  const char *hunk = "--- x\n+++ x\n@@ -20,7 +20,7 @@\n l20\n l21\n l22\n-l23\n+NEW\n l24\n l25\n l26\n";
  struct Case {
    const char *what;
    std::string text;
    int fuzz;
    int rc;
    std::string want;
  };
  auto repl = [](std::string s, const std::string &from, const std::string &to) {
    size_t p = s.find(from);
    return p == std::string::npos ? s : s.replace(p, from.size(), to);
  };
  const std::string applied = repl(base, "l23\n", "NEW\n");
  const std::string moved_down = lines(100, 106) + base, moved_up = lines(12, 60);
  const std::string stale_first = repl(base, "l20\n", "zz\n"), stale_last = repl(base, "l26\n", "zz\n");
  const std::string stale_two_one = repl(repl(repl(base, "l20\n", "zz\n"), "l21\n", "zz\n"), "l26\n", "zz\n");
  const Case cases[] = {
      {"moved 7 down", moved_down, 2, 0, repl(moved_down, "l23\n", "NEW\n")},
      {"moved 11 up", moved_up, 2, 0, repl(moved_up, "l23\n", "NEW\n")},
      {"stale first line", stale_first, 2, 0, repl(stale_first, "l23\n", "NEW\n")},
      {"stale last line", stale_last, 2, 0, repl(stale_last, "l23\n", "NEW\n")},
      {"stale first line, -F0", stale_first, 0, MORVEK_ERR_DIFF_NO_MATCH, stale_first},
      {"stale last line, -F0", stale_last, 0, MORVEK_ERR_DIFF_NO_MATCH, stale_last},
      {"two stale leading, one trailing", stale_two_one, 2, MORVEK_ERR_DIFF_NO_MATCH, stale_two_one},
      {"exact", base, 0, 0, applied},
  };
  for (const Case &c : cases) {
    Applied a = apply_multi(hunk, c.text, c.fuzz);
    EXPECT_EQ(a.rc, c.rc) << c.what;
    EXPECT_EQ(a.text, c.want) << c.what;
  }
  // Context that fits 5 lines above and 40 lines below the announced place.
  std::string two = base;
  const std::string block = "c1\nc2\nc3\nold\nc4\nc5\nc6\n";
  two = lines(1, 14) + block + lines(15, 59) + block + lines(60, 80);
  Applied a = apply_multi("--- x\n+++ x\n@@ -20,7 +20,7 @@\n c1\n c2\n c3\n-old\n+new\n c4\n c5\n c6\n", two, 2);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, lines(1, 14) + "c1\nc2\nc3\nnew\nc4\nc5\nc6\n" + lines(15, 59) + block + lines(60, 80));
  // Three hunks on a file whose lines all moved down by four.
  const char *three =
      "--- x\n+++ x\n@@ -5,3 +5,3 @@\n l5\n-l6\n+S6\n l7\n@@ -30,3 +30,3 @@\n l30\n-l31\n+S31\n l32\n"
      "@@ -50,3 +50,3 @@\n l50\n-l51\n+S51\n l52\n";
  a = apply_multi(three, "a\nb\nc\nd\n" + base, 2);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(a.text, "a\nb\nc\nd\n" + repl(repl(repl(base, "l6\n", "S6\n"), "l31\n", "S31\n"), "l51\n", "S51\n"));
}

// The line table gives the bytes of one application per hunk: over patches
// of many hunks on shifted, stale, CRLF and lone-CR texts, with fuzz and
// rejects, in all four formats.
TEST(PatchApply, LineTableMatchesOneHunkAtATime) {
  std::vector<std::pair<std::string, std::string>> fixtures;  // patch, text
  unsigned seed = 7;
  auto rnd = [&seed](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 60; round++) {
    std::string text, patch = "--- x\n+++ x\n";
    const int n = 40 + static_cast<int>(rnd(200));
    std::vector<std::string> ls;
    for (int i = 0; i < n; i++) ls.push_back("w" + std::to_string(rnd(12)));
    const char *ends[] = {"\n", "\r\n", "\r"};
    for (int i = 0; i < n; i++) text += ls[i] + (round % 5 == 4 ? ends[rnd(3)] : "\n");
    if (round % 7 == 3) text.pop_back();  // no final terminator
    for (int at = 2 + static_cast<int>(rnd(5)); at + 8 < n; at += 6 + static_cast<int>(rnd(20))) {
      int shift = static_cast<int>(rnd(9)) - 4;
      patch += "@@ -" + std::to_string(at + shift + 1) + ",5 +" + std::to_string(at + 1) + ",5 @@\n";
      for (int k = 0; k < 5; k++) {
        const std::string &l = ls[at + k];
        switch (rnd(6)) {
          case 0: patch += "-" + l + "\n+" + l + "x\n"; break;
          case 1: patch += "-" + l + "\n"; patch += "+\n+y\n"; break;
          case 2: patch += " stale" + std::to_string(rnd(3)) + "\n"; break;
          default: patch += " " + l + "\n"; break;
        }
      }
      if (rnd(8) == 0) patch += "+tail\n\\ No newline at end of file\n";
    }
    fixtures.emplace_back(patch, text);
  }
  fixtures.emplace_back("1,3c\nq\n.\n7a\nz\n.\n", lines(1, 9));
  fixtures.emplace_back("2c2\n< l2\n---\n> X\n5d4\n< l5\n", lines(1, 9));
  fixtures.emplace_back("*** x\n--- x\n***************\n*** 2,4 ****\n  l2\n! l3\n  l4\n--- 2,4 ----\n  l2\n! Q\n  l4\n",
                        "h\n" + lines(1, 9));
  int with_rejects = 0, fuzz_helped = 0;
  for (size_t i = 0; i < fixtures.size(); i++) {
    const int strict = apply_multi(fixtures[i].first, fixtures[i].second, 0).rejects;
    with_rejects += strict > 0;
    fuzz_helped += apply_multi(fixtures[i].first, fixtures[i].second, 2).rejects < strict;
    for (int fuzz : {0, 1, 2}) {
      Applied fast = apply_multi(fixtures[i].first, fixtures[i].second, fuzz, 0, false);
      Applied slow = apply_multi(fixtures[i].first, fixtures[i].second, fuzz, 0, true);
      ASSERT_EQ(fast.rc, slow.rc) << "fixture " << i << " fuzz " << fuzz;
      ASSERT_EQ(fast.rejects, slow.rejects) << "fixture " << i;
      ASSERT_EQ(fast.text, slow.text) << "fixture " << i << " fuzz " << fuzz;
    }
  }
  // The fixtures do reach the reject and fuzz paths.
  EXPECT_GT(with_rejects, 5);
  EXPECT_GT(fuzz_helped, 5);
}

TEST(PatchApply, MergeAndRejectText) {
  Arena ar;
  morvek_patch_set_t set;
  const char *p = "--- a/x\n+++ b/x\n@@ -2,3 +2,3 @@\n q\n-r\n+R\n s\n@@ -8,2 +8,2 @@\n l8\n-l9\n+NINE\n";
  ASSERT_EQ(morvek_patch_parse_multi(p, 0, ar.get(), &set), 0);
  std::string t = lines(1, 10);
  char *out;
  size_t n;
  morvek_diff_result_t rej;
  ASSERT_EQ(morvek_patch_apply_file(t.data(), t.size(), &set.files[0], 2, 0, 0, nullptr, ar.get(), &out, &n, &rej), 1);
  ASSERT_EQ(rej.hunk_count, 1);
  EXPECT_STREQ(morvek_patch_reject_text(&set.files[0], &rej, ar.get()),
               "--- a/x\n+++ b/x\n@@ -2,3 +2,3 @@\n q\n-r\n+R\n s\n");
  ASSERT_EQ(morvek_patch_apply_file(t.data(), t.size(), &set.files[0], 0, 0, 1, "mine", ar.get(), &out, &n, &rej), 0);
  EXPECT_EQ(std::string(out, n),
            "l1\n<<<<<<< mine\nl2\nl3\nl4\n=======\nq\nR\ns\n>>>>>>> b/x\nl5\nl6\nl7\nl8\nNINE\nl10\n");
}

TEST(PatchWrite, ModesAndLeftovers) {
  testkit::TempDir d;
  const std::string f = d.file("run.sh");
  testkit::write_file(f, "old\n");
  chmod(f.c_str(), 0755);
  ASSERT_EQ(morvek_patch_replace_file(f.c_str(), "new\n", 4, 0666, MORVEK_PATCH_REPLACE_KEEP_MODE, nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(testkit::read_file(f), "new\n");
  EXPECT_NE(access((f + ".morvek-tmp").c_str(), F_OK), 0);
  // Creation without replacing: an existing target is kept.
  EXPECT_EQ(morvek_patch_replace_file(f.c_str(), "x", 1, 0666, MORVEK_PATCH_REPLACE_NOREPLACE, nullptr), -EEXIST);
  EXPECT_EQ(testkit::read_file(f), "new\n");
  EXPECT_NE(access((f + ".morvek-tmp").c_str(), F_OK), 0);
  const std::string deep = d.file("a/b/c.txt");
  ASSERT_EQ(morvek_patch_replace_file(deep.c_str(), "z", 1, 0666, MORVEK_PATCH_REPLACE_MKDIRS, nullptr), 0);
  EXPECT_EQ(testkit::read_file(deep), "z");
  // A write cut short by the file-size limit leaves the target whole.
  std::string big(100000, 'x');
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
    int stage = -1;
    int rc = morvek_patch_replace_file(f.c_str(), big.data(), big.size(), 0666, MORVEK_PATCH_REPLACE_KEEP_MODE, &stage);
    _exit(rc == -EFBIG && stage == 2 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testkit::read_file(f), "new\n");
  EXPECT_NE(access((f + ".morvek-tmp").c_str(), F_OK), 0);
}

}  // namespace
