// Diff output writers: golden texts for each format's rules, hunk joining in
// the unified and context writers, and round trips of random pairs through
// the system patch (fuzz 0) and ed.
#include <string>
#include <vector>

#include "diff/diff.h"
#include "support/testkit.h"

namespace {

struct Pair {
  morvek_arena_ptr ar{morvek_arena_new(0)};
  std::string x, y;
  morvek_diff_lines_t a{}, b{};
  morvek_diff_result_t r{};
  Pair(std::string x_in, std::string y_in, const char *la = "a", const char *lb = "b")
      : x(std::move(x_in)), y(std::move(y_in)) {
    EXPECT_EQ(morvek_diff_split_lines_ex(x.data(), x.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &a), 0);
    EXPECT_EQ(morvek_diff_split_lines_ex(y.data(), y.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &b), 0);
    EXPECT_EQ(morvek_diff_compute(&a, &b, ar.get(), &r), 0);
    r.old_label = la;
    r.new_label = lb;
  }
  std::string unified(int c = 3, const morvek_diff_render_opts_t *o = nullptr) {
    const char *t = morvek_diff_render_unified(&r, &a, &b, c, o, ar.get());
    EXPECT_NE(t, nullptr);
    return t ? t : "";
  }
  std::string context(int c = 3) {
    const char *t = morvek_diff_render_context(&r, &a, &b, c, nullptr, ar.get());
    EXPECT_NE(t, nullptr);
    return t ? t : "";
  }
  std::string str(const char *t) { return t ? t : "<NULL>"; }
};

std::string numbered(int n, int from = 1) {
  std::string s;
  for (int i = from; i < from + n; i++) s += std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST(DiffUnified, GoldenTexts) {
  {
    // Two changes two lines apart with context 3: one hunk (joined), never
    // two hunks sharing their context.
    Pair p("1\n2\n3\n4\n5\n6\n7\n8\n", "1\nX\n3\n4\nY\n6\n7\n8\n");
    EXPECT_EQ(p.unified(),
              "--- a\n+++ b\n@@ -1,8 +1,8 @@\n 1\n-2\n+X\n 3\n 4\n-5\n+Y\n 6\n 7\n 8\n");
  }
  {
    // Changes more than two contexts apart stay separate.
    Pair q(numbered(20), "X\n" + numbered(18, 2) + "Y\n");
    EXPECT_EQ(q.unified(),
              "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-1\n+X\n 2\n 3\n 4\n@@ -17,4 +17,4 @@\n 17\n 18\n 19\n-20\n+Y\n");
    // Context 0 never joins.
    EXPECT_EQ(q.unified(0), "--- a\n+++ b\n@@ -1 +1 @@\n-1\n+X\n@@ -20 +20 @@\n-20\n+Y\n");
  }
  {
    Pair p("", "new\n");
    // An empty side's range starts at 0, the line it follows, as patch reads it.
    EXPECT_EQ(p.unified(), "--- a\n+++ b\n@@ -0,0 +1 @@\n+new\n");
    EXPECT_EQ(p.context(), "*** a\n--- b\n***************\n*** 0 ****\n--- 1 ----\n+ new\n");
    Pair gone("old\n", "");
    EXPECT_EQ(gone.unified(), "--- a\n+++ b\n@@ -1 +0,0 @@\n-old\n");
  }
  {
    // Without context an empty range names the line it follows, so patch
    // puts the lines where they belong.
    Pair p("a\nb\nc\n", "X\na\nc\nY\n");
    EXPECT_EQ(p.unified(0), "--- a\n+++ b\n@@ -0,0 +1 @@\n+X\n@@ -2 +2,0 @@\n-b\n@@ -3,0 +4 @@\n+Y\n");
    EXPECT_EQ(p.context(0),
              "*** a\n--- b\n***************\n*** 0 ****\n--- 1 ----\n+ X\n***************\n*** 2 ****\n- b\n"
              "--- 2 ----\n***************\n*** 3 ****\n--- 4 ----\n+ Y\n");
  }
  {
    // The old file's last line, without newline, in the trailing context.
    Pair p("a\nb\nc", "A\nb\nc");
    EXPECT_EQ(p.unified(), "--- a\n+++ b\n@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n\\ No newline at end of file\n");
  }
  {
    // A changed last line: the marker follows each side's last line.
    Pair p("a\nb", "a\nc");
    EXPECT_EQ(p.unified(),
              "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n");
    Pair q("a\nb", "a\nb\n");
    EXPECT_EQ(q.unified(), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n");
  }
  {
    Pair p("x\n", "y\n", nullptr, nullptr);
    EXPECT_EQ(p.unified(), "@@ -1 +1 @@\n-x\n+y\n");
    p.r.old_mtime = 86400;
    p.r.old_label = "a";
    std::string t = p.unified();
    EXPECT_EQ(t.rfind("--- a\t1970-01-0", 0), 0u) << t;
    EXPECT_EQ(t.find("+++"), std::string::npos);
  }
  {
    Pair p("a\n", "a\n");
    EXPECT_EQ(p.unified(), "");
  }
}

TEST(DiffUnified, FunctionHeadingAndTabs) {
  const std::string old_text = "int f()\n{\n  a;\n  b;\n  c;\n  d;\n}\n";
  Pair p(old_text, "int f()\n{\n  a;\n  b;\n  c;\n  D;\n}\n");
  morvek_diff_render_opts_t o{0, 0, 1, 0};
  // The "{" line is skipped: the heading is the line before it.
  EXPECT_EQ(p.unified(2, &o), "--- a\n+++ b\n@@ -4,4 +4,4 @@ int f()\n   b;\n   c;\n-  d;\n+  D;\n }\n");
  // A hunk within the first context lines has no heading.
  Pair q(old_text, "int g()\n" + old_text.substr(8));
  EXPECT_EQ(q.unified(3, &o), "--- a\n+++ b\n@@ -1,4 +1,4 @@\n-int f()\n+int g()\n {\n   a;\n   b;\n");
  Pair t("\tx\ny\n", "\tx\nz\n");
  morvek_diff_render_opts_t tabs{4, 0, 0, 0};
  EXPECT_EQ(t.unified(3, &tabs), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n     x\n-y\n+z\n");
  morvek_diff_buf_t buf{p.ar.get(), nullptr, 0, 0, false};
  ASSERT_EQ(morvek_diff_append_expanded(&buf, "ab\tc\t\td", 7, 4), 0);
  EXPECT_STREQ(buf.data, "ab  c       d");
}

TEST(DiffContext, GoldenTexts) {
  {
    Pair p("1\n2\n3\n4\n5\n6\n", "1\nX\n3\n5\n6\n");
    // One joined hunk: "!" only for the group that deletes and inserts.
    EXPECT_EQ(p.context(1),
              "*** a\n--- b\n***************\n*** 1,5 ****\n  1\n! 2\n  3\n- 4\n  5\n--- 1,4 ----\n  1\n! X\n  3\n  5\n");
  }
  {
    Pair p("1\n2\n", "1\n2\n3\n");
    EXPECT_EQ(p.context(), "*** a\n--- b\n***************\n*** 1,2 ****\n--- 1,3 ----\n  1\n  2\n+ 3\n");
  }
  {
    Pair p("1\n2\n3", "1\n2\n");
    EXPECT_EQ(p.context(),
              "*** a\n--- b\n***************\n*** 1,3 ****\n  1\n  2\n- 3\n\\ No newline at end of file\n--- 1,2 ----\n");
  }
  {
    Pair p("a\n", "b\n");
    EXPECT_EQ(p.context(), "*** a\n--- b\n***************\n*** 1 ****\n! a\n--- 1 ----\n! b\n");
  }
}

TEST(DiffOtherFormats, GoldenTexts) {
  Pair change("a\nb\n", "z\nb\n");
  EXPECT_EQ(change.str(morvek_diff_render_normal(&change.r, change.ar.get())), "1c1\n< a\n---\n> z\n");
  Pair two("1\n2\n3\n4\n5\n", "1\nX\n3\n5\nY\nZ\n");
  EXPECT_EQ(two.str(morvek_diff_render_normal(&two.r, two.ar.get())),
            "2c2\n< 2\n---\n> X\n4d3\n< 4\n5a5,6\n> Y\n> Z\n");
  // Ed: last hunk first.
  EXPECT_EQ(two.str(morvek_diff_render_ed(&two.r, two.ar.get())), "5a\nY\nZ\n.\n4d\n2c\nX\n.\n");
  Pair rcs("1\n2\n3\n4\n5\n", "1\n2\nA\nB\n5\n");
  EXPECT_EQ(rcs.str(morvek_diff_render_rcs(&rcs.r, rcs.ar.get())), "d3 2\na3 2\nA\nB\n");
  EXPECT_EQ(two.str(morvek_diff_render_rcs(&two.r, two.ar.get())), "d2 1\na2 1\nX\nd4 1\na5 2\nY\nZ\n");
  Pair tail("a\nb\n", "a\nb\nc\n");
  EXPECT_EQ(tail.str(morvek_diff_render_ifdef(&tail.r, &tail.a, "NEW", tail.ar.get())),
            "a\nb\n#ifdef NEW\nc\n#endif /* NEW */\n");
  EXPECT_EQ(two.str(morvek_diff_render_ifdef(&two.r, &two.a, "M", two.ar.get())),
            "1\n#ifndef M\n2\n#else /* M */\nX\n#endif /* M */\n3\n#ifndef M\n4\n#endif /* ! M */\n5\n"
            "#ifdef M\nY\nZ\n#endif /* M */\n");
  Pair nonl("a\nb", "a\nc\n");
  EXPECT_EQ(nonl.str(morvek_diff_render_ifdef(&nonl.r, &nonl.a, "M", nonl.ar.get())),
            "a\n#ifndef M\nb\n#else /* M */\nc\n#endif /* M */\n");
  Pair same("a\n", "a\n");
  EXPECT_STREQ(morvek_diff_render_normal(&same.r, same.ar.get()), "");
  EXPECT_STREQ(morvek_diff_render_ed(&same.r, same.ar.get()), "");
  EXPECT_EQ(morvek_diff_render_normal(nullptr, same.ar.get()), nullptr);
}

TEST(DiffFormats, GroupAndLineFormats) {
  Pair p("a\nb\nc\n", "a\nB\nc\nd\n");
  auto fmt = [&](const char *og, const char *ng, const char *cg, const char *lf, const char *olf, const char *nlf,
                 const char *ulf) {
    return p.str(morvek_diff_render_formats(&p.r, &p.a, &p.b, og, ng, cg, nullptr, lf, olf, nlf, ulf, p.ar.get()));
  };
  // A given line format is copied as written: %l has no newline, %L its own.
  EXPECT_EQ(fmt(nullptr, nullptr, "%<%>", nullptr, "-%l", "+%l", nullptr), "a\n-b+Bc\n+d");
  EXPECT_EQ(fmt(nullptr, nullptr, "%<%>", nullptr, "-%L", "+%L", nullptr), "a\n-b\n+B\nc\n+d\n");
  EXPECT_EQ(fmt(nullptr, nullptr, nullptr, "%L", nullptr, nullptr, nullptr), "a\nb\nB\nc\nd\n");
  EXPECT_EQ(fmt(nullptr, "", nullptr, nullptr, nullptr, nullptr, "=%l"), "=ab\nB\n=c");
  EXPECT_EQ(fmt("", "NEW[%>]%%%", "<%<|%>%x>", nullptr, nullptr, nullptr, ""), "<b\n|B\n%x>NEW[d\n]%%");
  // %L of a last line without a newline writes none; the default form keeps its marker.
  Pair cut("a\nb", "a\nc");
  auto cut_fmt = [&](const char *olf, const char *nlf, const char *ulf) {
    return cut.str(morvek_diff_render_formats(&cut.r, &cut.a, &cut.b, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              olf, nlf, ulf, cut.ar.get()));
  };
  EXPECT_EQ(cut_fmt("-%L", "+%L", "=%L"), "=a\n-b+c");
  Pair cut_same("a\nb", "a\nb");
  EXPECT_EQ(cut_same.str(morvek_diff_render_formats(&cut_same.r, &cut_same.a, &cut_same.b, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, "=%L", cut_same.ar.get())),
            "=a\n=b");
  // An identical result prints the old lines only with an unchanged line format.
  Pair same("a\nb\n", "a\nb\n");
  EXPECT_STREQ(morvek_diff_render_formats(&same.r, &same.a, &same.b, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, same.ar.get()),
               "");
  EXPECT_STREQ(morvek_diff_render_formats(&same.r, &same.a, &same.b, nullptr, nullptr, nullptr, nullptr, "> %l",
                                          nullptr, nullptr, nullptr, same.ar.get()),
               "> a> b");
  EXPECT_STREQ(morvek_diff_render_formats(&same.r, &same.a, &same.b, nullptr, nullptr, nullptr, nullptr, "> %L",
                                          nullptr, nullptr, nullptr, same.ar.get()),
               "> a\n> b\n");
}

TEST(DiffBinary, NulWithinTheFirst8192Bytes) {
  std::string d(10000, 'x');
  EXPECT_FALSE(morvek_diff_is_binary(d.data(), d.size()));
  d[8192] = '\0';
  EXPECT_FALSE(morvek_diff_is_binary(d.data(), d.size()));
  d[8191] = '\0';
  EXPECT_TRUE(morvek_diff_is_binary(d.data(), d.size()));
  EXPECT_FALSE(morvek_diff_is_binary("", 0));
}

// Random pairs (changes 1 to 8 lines apart, files with and without final
// newlines, empty sides): unified and context output apply with patch -F0,
// the ed script through ed, and each gives the new file back.
TEST(DiffRoundTrip, RandomPairsThroughPatchAndEd) {
  MORVEK_NEED_PEER("patch");
  testkit::TempDir tmp;
  unsigned seed = 11;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  const bool have_ed = testkit::have_tool("ed");
  for (int round = 0; round < 60; round++) {
    std::string x, y;
    int n = static_cast<int>(next() % 30);
    for (int i = 0; i < n; i++) {
      std::string line = "l" + std::to_string(i);
      x += line + "\n";
      unsigned r = next() % 8;
      if (r == 0) continue;                               // deleted
      if (r == 1) y += "new" + std::to_string(next() % 100) + "\n";  // replaced
      else y += line + "\n";
      if (r == 2) y += "ins" + std::to_string(i) + "\n";  // inserted after
    }
    const bool cut_x = !x.empty() && next() % 4 == 0, cut_y = !y.empty() && next() % 4 == 0;
    if (cut_x) x.pop_back();
    if (cut_y) y.pop_back();
    Pair p(x, y, "a", "b");
    testkit::write_file(tmp.file("a"), x);
    testkit::write_file(tmp.file("b"), y);
    const std::string ctx = std::to_string(next() % 4);
    std::vector<std::pair<std::string, std::string>> runs;
    runs.emplace_back("u", p.unified(std::stoi(ctx)));
    // Context format without context lines cannot say "no lines" on a side
    // (patch reads "--- 2 ----" as line 2), so it needs context here.
    if (!x.empty() && !y.empty() && ctx != "0") runs.emplace_back("c", p.context(std::stoi(ctx)));
    for (auto &[kind, text] : runs) {
      if (text.empty()) continue;
      testkit::write_file(tmp.file("d"), text);
      auto res = testkit::run_shell("cd " + testkit::shell_quote(tmp.path()) + " && patch -s -F0 -o out a d");
      EXPECT_EQ(res.status, 0) << kind << ctx << "\n" << text << res.out << res.err;
      EXPECT_EQ(testkit::read_file(tmp.file("out")), y) << kind << ctx << "\n" << text;
    }
    if (have_ed && !cut_x && !cut_y) {
      const char *ed = morvek_diff_render_ed(&p.r, p.ar.get());
      ASSERT_NE(ed, nullptr);
      testkit::write_file(tmp.file("e"), std::string(ed) + "w\nq\n");
      testkit::write_file(tmp.file("out"), x);
      auto res = testkit::run_shell("cd " + testkit::shell_quote(tmp.path()) + " && ed -s out < e");
      EXPECT_EQ(testkit::read_file(tmp.file("out")), y) << ed << res.err;
    }
  }
}

TEST(DiffRenderedLength, CountsNulBytesInLines) {
  Pair p(std::string("a\0b\n", 4), "c\n");
  const char *t = morvek_diff_render_normal(&p.r, p.ar.get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t, morvek_diff_rendered_length(t)), std::string("1c1\n< a\0b\n---\n> c\n", 18));
  Pair same("a\n", "a\n");
  const char *e = morvek_diff_render_unified(&same.r, &same.a, &same.b, 3, nullptr, same.ar.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(morvek_diff_rendered_length(e), 0u);
}

// With blank-only change sets filtered out, the kept hunks may sit closer
// than two contexts with a dropped change between them: they must neither
// overlap nor have lopsided context, or patch -F0 and git apply refuse them.
// Applied to the old file, the diff leaves only blank-line differences.
TEST(DiffRoundTrip, FilteredResultsStillApply) {
  MORVEK_NEED_PEER("patch");
  MORVEK_NEED_PEER("diff");
  const bool have_git = testkit::have_tool("git");
  testkit::TempDir tmp;
  unsigned seed = 23;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  int filtered = 0;
  for (int round = 0; round < 50; round++) {
    std::string x, y;
    const int n = 8 + static_cast<int>(next() % 20);
    for (int i = 0; i < n; i++) {
      const std::string line = "l" + std::to_string(i) + "\n";
      const unsigned r = next() % 6;
      x += line;
      if (r == 0) y += "new" + std::to_string(i) + "\n";  // a real change
      else if (r == 1) y += line + "\n";                   // a blank line added
      else y += line;
      if (r == 2) x += "\n";                               // a blank line removed
    }
    Pair p(x, y, "a/f", "b/f");
    morvek_diff_filter_opts_t blank{1, nullptr, nullptr};
    morvek_diff_result_t kept;
    ASSERT_EQ(morvek_diff_filter_hunks(&p.r, p.ar.get(), &blank, &kept), 0);
    if (kept.hunk_count == 0) continue;
    if (kept.hunk_count < p.r.hunk_count) filtered++;
    testkit::write_file(tmp.file("f"), x);
    testkit::write_file(tmp.file("b"), y);
    for (int c = 1; c <= 3; c++) {
      for (int fmt = 0; fmt < 2; fmt++) {
        const char *t = fmt == 0 ? morvek_diff_render_unified(&kept, &p.a, &p.b, c, nullptr, p.ar.get())
                                 : morvek_diff_render_context(&kept, &p.a, &p.b, c, nullptr, p.ar.get());
        ASSERT_NE(t, nullptr);
        testkit::write_file(tmp.file("d"), t);
        const std::string in = "cd " + testkit::shell_quote(tmp.path()) + " && ";
        auto res = testkit::run_shell(in + "patch -s -F0 -o out f d && diff -B out b");
        EXPECT_EQ(res.status, 0) << "context " << c << "\n" << t << res.out << res.err;
        if (have_git && fmt == 0) {
          auto g = testkit::run_shell(in + "git apply --check d");
          EXPECT_EQ(g.status, 0) << "context " << c << "\n" << t << g.err;
        }
      }
    }
  }
  EXPECT_GT(filtered, 10);  // the rounds do exercise dropped change sets
}
