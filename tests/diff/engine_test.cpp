// Diff engine core: splitting, Myers edit scripts and hunks, normalisation,
// the hunk filter and the convenience entry points. Edit scripts are checked
// by replaying them and against the system diff's minimal edit count.
#include <errno.h>

#include <random>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "support/testkit.h"

namespace {

// Owns one arena for the length of a scope. What is allocated from it goes with it, so helpers
// copy what they return.
struct Arena {
  morvek_arena_ptr a{morvek_arena_new(0)};
  morvek_arena_t *get() const { return a.get(); }
};

std::vector<std::string> split(const std::string &text, int mode = MORVEK_DIFF_SPLIT_DEFAULT,
                               bool *last_nl = nullptr) {
  Arena ar;
  morvek_diff_lines_t l;
  EXPECT_EQ(morvek_diff_split_lines_ex(text.data(), text.size(), mode, ar.get(), &l), 0);
  // The lines are copied into strings because the arena ends with this function.
  std::vector<std::string> out;
  for (int32_t i = 0; i < l.count; i++) out.emplace_back(l.starts[i], static_cast<size_t>(l.lengths[i]));
  if (last_nl) *last_nl = l.last_has_newline;
  return out;
}

// Splits both texts and compares them in the constructor. The texts are stored in x and y first,
// since the line sets hold pointers into them; a Diff must therefore stay where it was built, as
// moving a short string moves its bytes. rc is kept unchecked so that a test can also expect a
// failure.
struct Diff {
  Arena ar;
  std::string x, y;  // line sets point into these
  morvek_diff_lines_t a{}, b{};
  morvek_diff_result_t r{};
  int rc = 0;
  Diff(std::string x_in, std::string y_in, int mode = MORVEK_DIFF_SPLIT_DEFAULT)
      : x(std::move(x_in)), y(std::move(y_in)) {
    EXPECT_EQ(morvek_diff_split_lines_ex(x.data(), x.size(), mode, ar.get(), &a), 0);
    EXPECT_EQ(morvek_diff_split_lines_ex(y.data(), y.size(), mode, ar.get(), &b), 0);
    rc = morvek_diff_compute(&a, &b, ar.get(), &r);
  }
};

// fmt must take one int, and a formatted line must fit in 63 characters. Numbering starts at 0, so
// the number in a line is also its index, which the line limit test relies on.
std::string lines_of(int n, const char *fmt = "line %d\n") {
  std::string s;
  char buf[64];
  for (int i = 0; i < n; i++) {
    snprintf(buf, sizeof(buf), fmt, i);
    s += buf;
  }
  return s;
}

// Replays the hunks over the old lines; the result must be the new lines.
std::vector<std::string> replay(const Diff &d) {
  std::vector<std::string> out;
  // The next old line not yet consumed. Common lines and deletions move it on, insertions do not.
  int32_t pos = 0;
  for (int32_t h = 0; h < d.r.hunk_count; h++) {
    const morvek_diff_hunk_t &hk = d.r.hunks[h];
    EXPECT_GE(hk.old_start, pos);
    if (h > 0) {
      const morvek_diff_hunk_t &p = d.r.hunks[h - 1];
      // Strictly greater, because touching hunks belong in one: after a hunk at 1 with count 1,
      // the next may start at 3 at the earliest.
      EXPECT_GT(hk.old_start, p.old_start + p.old_count) << "hunks must be separated by a common line";
    }
    for (; pos < hk.old_start; pos++) out.emplace_back(d.a.starts[pos], static_cast<size_t>(d.a.lengths[pos]));
    // The lines built so far are those that precede the hunk on the new side, so their number must
    // equal its 0-based new_start.
    EXPECT_EQ(static_cast<int32_t>(out.size()), hk.new_start);
    int32_t dels = 0, ins = 0;
    for (int32_t l = 0; l < hk.line_count; l++) {
      const morvek_diff_line_t &ln = hk.lines[l];
      EXPECT_FALSE(ln.no_newline);
      // length leaves out the terminator, yet the text must also be usable as a C string.
      EXPECT_EQ(ln.text[ln.length], '\0');
      if (ln.kind == MORVEK_DIFF_LINE_DELETE) {
        // Deleted text does not reach the output, so a script that names the wrong old line would
        // still replay without this check.
        EXPECT_EQ(std::string(ln.text, ln.length),
                  std::string(d.a.starts[pos], static_cast<size_t>(d.a.lengths[pos])));
        pos++;
        dels++;
      } else {
        EXPECT_EQ(ln.kind, static_cast<uint32_t>(MORVEK_DIFF_LINE_INSERT));
        out.emplace_back(ln.text, ln.length);
        ins++;
      }
    }
    EXPECT_EQ(dels, hk.old_count);
    EXPECT_EQ(ins, hk.new_count);
  }
  // What follows the last hunk is common; with no hunks this copies the whole old text.
  for (; pos < d.a.count; pos++) out.emplace_back(d.a.starts[pos], static_cast<size_t>(d.a.lengths[pos]));
  return out;
}

// Gives a line set the shape that replay returns. The final-newline flag is not part of it, so a
// difference in that flag alone does not show here.
std::vector<std::string> as_lines(const morvek_diff_lines_t &l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < l.count; i++) v.emplace_back(l.starts[i], static_cast<size_t>(l.lengths[i]));
  return v;
}

// A changed line counts twice, once deleted and once inserted, just as it gives one < and one >
// line in the system diff's output.
int edit_count(const Diff &d) {
  int n = 0;
  for (int32_t h = 0; h < d.r.hunk_count; h++) n += d.r.hunks[h].old_count + d.r.hunks[h].new_count;
  return n;
}

}  // namespace

TEST(DiffSplit, LineEndingsPerMode) {
  struct Case {
    const char *text;
    // The default mode ends a line at LF, CR or CRLF, while the LF-only mode keeps a CR as part of
    // the line: the same mixed text gives four lines in one and three in the other.
    int mode;
    std::vector<std::string> lines;
    bool last_nl;
  } cases[] = {
      {"", MORVEK_DIFF_SPLIT_DEFAULT, {}, false},
      {"a", MORVEK_DIFF_SPLIT_DEFAULT, {"a"}, false},
      {"a\n", MORVEK_DIFF_SPLIT_DEFAULT, {"a"}, true},
      {"\n\n", MORVEK_DIFF_SPLIT_DEFAULT, {"", ""}, true},
      {"a\r\nb\rc\nd", MORVEK_DIFF_SPLIT_DEFAULT, {"a", "b", "c", "d"}, false},
      {"a\r", MORVEK_DIFF_SPLIT_DEFAULT, {"a"}, true},
      {"a\r\nb\rc\nd", MORVEK_DIFF_SPLIT_LF_ONLY, {"a\r", "b\rc", "d"}, false},
      {"a\r", MORVEK_DIFF_SPLIT_LF_ONLY, {"a\r"}, false},
      {"\r\n", MORVEK_DIFF_SPLIT_LF_ONLY, {"\r"}, true},
  };
  for (const Case &c : cases) {
    // Starts as the wrong answer, so a flag the splitter leaves unset fails.
    bool nl = !c.last_nl;
    EXPECT_EQ(split(c.text, c.mode, &nl), c.lines) << "text " << testkit::shell_quote(c.text) << " mode " << c.mode;
    EXPECT_EQ(nl, c.last_nl) << testkit::shell_quote(c.text);
  }
}

TEST(DiffSplit, NewlineRunsAcrossBlockEdgesMatchAPlainSplit) {
  // Lengths around the 16-byte steps and past 4080 bytes (where the byte
  // counters are summed), newline-dense and newline-free stretches.
  std::mt19937 rng(41);
  // A one-byte counter that goes up once per 16-byte step reaches its limit of 255 after 4080
  // bytes. 8161 is two such runs and one byte more.
  for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4079}, size_t{4080}, size_t{4096},
                     size_t{8161}, size_t{20000}}) {
    // On average one byte in density becomes a newline: 1 makes the whole text newlines, 100000
    // leaves nearly none.
    for (int density : {1, 2, 40, 100000}) {
      std::string text(len, 'x');
      for (char &c : text)
        if (rng() % static_cast<unsigned>(density) == 0) c = '\n';
      std::vector<std::string> want;
      size_t at = 0;
      for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) want.push_back(text.substr(at, nl - at));
      // A tail without a newline is a line of its own; a text that ends in a newline gets no extra
      // empty line.
      if (at < text.size()) want.push_back(text.substr(at));
      EXPECT_EQ(split(text, MORVEK_DIFF_SPLIT_LF_ONLY), want) << "length " << len << " density " << density;
    }
  }
}

TEST(DiffSplit, LengthAwareKeepsNulBytesAndMissingArgumentsFail) {
  // The length is given because the constructor would otherwise stop at the NUL.
  const std::string text("a\0b\nc", 5);
  std::vector<std::string> want = {std::string("a\0b", 3), "c"};
  EXPECT_EQ(split(text, MORVEK_DIFF_SPLIT_LF_ONLY), want);
  Arena ar;
  morvek_diff_lines_t l;
  EXPECT_EQ(morvek_diff_split_lines(nullptr, ar.get(), &l), -1);
  EXPECT_EQ(morvek_diff_split_lines("x", nullptr, &l), -1);
  EXPECT_EQ(morvek_diff_split_lines("x", ar.get(), nullptr), -1);
  ASSERT_EQ(morvek_diff_split_lines("x\ny\n", ar.get(), &l), 0);
  EXPECT_EQ(l.count, 2);
}

TEST(DiffEngine, EmptyAndNewlineEdgeCases) {
  {
    Diff d("", "");
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.r.identical);
    EXPECT_EQ(d.r.hunk_count, 0);
  }
  {
    Diff d("", "x\n");
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.r.hunk_count, 1);
    const morvek_diff_hunk_t &h = d.r.hunks[0];
    // Positions are 0-based, and an insertion into an empty text sits at 0 with count 0 on the old
    // side.
    EXPECT_EQ(h.old_start, 0);
    EXPECT_EQ(h.old_count, 0);
    EXPECT_EQ(h.new_start, 0);
    EXPECT_EQ(h.new_count, 1);
    ASSERT_EQ(h.line_count, 1);
    EXPECT_EQ(h.lines[0].kind, static_cast<uint32_t>(MORVEK_DIFF_LINE_INSERT));
    EXPECT_STREQ(h.lines[0].text, "x");
  }
  {
    // The same bytes with and without a final newline differ on the last line.
    Diff d("x", "x\n");
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.r.hunk_count, 1);
    // The line bytes are equal, so the newline flag alone makes this one deletion and one
    // insertion.
    EXPECT_EQ(d.r.hunks[0].old_count, 1);
    EXPECT_EQ(d.r.hunks[0].new_count, 1);
    EXPECT_EQ(d.r.hunks[0].lines[0].kind, static_cast<uint32_t>(MORVEK_DIFF_LINE_DELETE));
  }
  {
    // A last line without newline still equals a middle line with the same bytes.
    Diff d("a\nb", "a\nb\nc\n");
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(replay(d), as_lines(d.b));
  }
}

TEST(DiffEngine, CrlfAgainstLfDependsOnSplitMode) {
  {
    Diff d("one\r\ntwo\r\n", "one\ntwo\n");
    ASSERT_EQ(d.rc, 0);
    EXPECT_TRUE(d.r.identical);
  }
  {
    Diff d("one\r\ntwo\r\n", "one\ntwo\n", MORVEK_DIFF_SPLIT_LF_ONLY);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.r.hunk_count, 1);
    // Both lines differ by their CR, and with no common line between them they form a single hunk.
    EXPECT_EQ(d.r.hunks[0].old_count, 2);
    EXPECT_STREQ(d.r.hunks[0].lines[0].text, "one\r");  // the CR is printed back
  }
  {
    // A lone CR is an ordinary byte in LF-only mode.
    Diff d("a\rb\n", "a\nb\n", MORVEK_DIFF_SPLIT_LF_ONLY);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.a.count, 1);
    EXPECT_FALSE(d.r.identical);
  }
  {
    // --strip-trailing-cr goes through the normaliser.
    Arena ar;
    morvek_diff_lines_t a, b;
    const std::string x = "one\r\ntwo\r\n", y = "one\ntwo\n";
    ASSERT_EQ(morvek_diff_split_lines_ex(x.data(), x.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &a), 0);
    ASSERT_EQ(morvek_diff_split_lines_ex(y.data(), y.size(), MORVEK_DIFF_SPLIT_LF_ONLY, ar.get(), &b), 0);
    morvek_diff_norm_opts_t o{};
    o.strip_trailing_cr = 1;
    morvek_diff_norm_lines_t nl{};
    // Both sides are normalised with the same options. The comparator receives the four arrays
    // through nl as its user data, so nl must be filled for both sides before the compare.
    ASSERT_EQ(morvek_diff_normalize_lines(&a, ar.get(), &o, &nl.old_texts, &nl.old_lengths), 0);
    ASSERT_EQ(morvek_diff_normalize_lines(&b, ar.get(), &o, &nl.new_texts, &nl.new_lengths), 0);
    morvek_diff_result_t r;
    ASSERT_EQ(morvek_diff_compute_ex(&a, &b, ar.get(), &r, morvek_diff_cmp_normalized, &nl), 0);
    // identical follows the comparator's verdict, although the bytes of the two texts differ.
    EXPECT_TRUE(r.identical);
  }
}

TEST(DiffEngine, LineLimitIsCheckedBeforeAnyWork) {
  // The limit is inclusive: MORVEK_DIFF_MAX_LINES lines pass, and one more on the old side fails
  // even against a single new line.
  const std::string big = lines_of(MORVEK_DIFF_MAX_LINES + 1, "%d\n");
  const std::string ok = lines_of(MORVEK_DIFF_MAX_LINES, "%d\n");
  {
    Diff d(big, "x\n");
    EXPECT_EQ(d.rc, -1);
  }
  {
    Diff d(ok, ok + "");
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.r.identical);
  }
  {
    std::string changed = ok;
    // The newlines in the search text pick the whole line rather than digits within a longer
    // number, and + 1 steps over the first of them. Five characters replace five, so one line
    // changes; numbering from 0 puts it at index 50000.
    changed.replace(changed.find("\n50000\n") + 1, 5, "fifty");
    Diff d(ok, changed);
    ASSERT_EQ(d.rc, 0);
    ASSERT_EQ(d.r.hunk_count, 1);
    EXPECT_EQ(d.r.hunks[0].old_start, 50000);
  }
}

TEST(DiffEngine, SeparateChangesGiveSeparateHunksAndTieRule) {
  {
    Diff d("a\nb\nc\n", "a\nB\nc\n");
    ASSERT_EQ(d.r.hunk_count, 1);
    EXPECT_EQ(d.r.hunks[0].lines[0].kind, static_cast<uint32_t>(MORVEK_DIFF_LINE_DELETE));
    EXPECT_EQ(d.r.hunks[0].lines[1].kind, static_cast<uint32_t>(MORVEK_DIFF_LINE_INSERT));
  }
  {
    Diff d("1\n2\n3\n4\n5\n6\n", "1\nX\n3\n4\nY\n6\n");
    ASSERT_EQ(d.r.hunk_count, 2);
    EXPECT_EQ(d.r.hunks[0].old_start, 1);
    EXPECT_EQ(d.r.hunks[1].old_start, 4);
  }
  {
    // "a b" -> "b a": on the tie the deletion wins, so a goes and comes back.
    Diff d("a\nb\n", "b\na\n");
    ASSERT_EQ(d.r.hunk_count, 2);
    EXPECT_EQ(d.r.hunks[0].old_start, 0);
    EXPECT_EQ(d.r.hunks[0].old_count, 1);
    EXPECT_EQ(d.r.hunks[0].new_count, 0);
    // b is the common line, so the insertion comes after both old lines (old index 2) and after
    // one new line (new index 1).
    EXPECT_EQ(d.r.hunks[1].old_start, 2);
    EXPECT_EQ(d.r.hunks[1].new_start, 1);
    EXPECT_EQ(d.r.hunks[1].new_count, 1);
  }
}

// Random pairs over a small alphabet: the hunks replay to the new text and
// their size equals the system diff's minimal edit count.
TEST(DiffEngine, RandomPairsAreMinimalAndReplay) {
  MORVEK_NEED_PEER("diff");
  testkit::TempDir tmp;
  // A fixed seed makes the xorshift sequence repeatable. It must not be zero, since zero maps to
  // itself.
  unsigned seed = 7;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (int round = 0; round < 40; round++) {
    std::string x, y;
    const int nx = static_cast<int>(next() % 40), ny = static_cast<int>(next() % 40);
    // Two to six letters make equal lines frequent, so the engine meets many ties and alternative
    // matches.
    const unsigned alpha = 2 + next() % 5;
    for (int i = 0; i < nx; i++) x += std::string(1, static_cast<char>('a' + next() % alpha)) + "\n";
    for (int i = 0; i < ny; i++) y += std::string(1, static_cast<char>('a' + next() % alpha)) + "\n";
    Diff d(x, y);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(replay(d), as_lines(d.b)) << x << "--\n" << y;
    testkit::write_file(tmp.file("x"), x);
    testkit::write_file(tmp.file("y"), y);
    // Two minimal scripts may pick different lines, so their sizes are compared and not their
    // text. For equal texts grep -c prints 0 and exits with 1, which is why the output is read and
    // the status left alone.
    auto res = testkit::run_shell("diff --minimal " + testkit::shell_quote(tmp.file("x")) + " " +
                                  testkit::shell_quote(tmp.file("y")) + " | grep -c '^[<>]'");
    EXPECT_EQ(edit_count(d), std::stoi(res.out)) << x << "--\n" << y;
  }
}

TEST(DiffEngine, InterruptFlagStopsTheWork) {
  volatile int flag = 1;
  // The flag is a local variable: the earlier pointer must be put back at the end, or later tests
  // would poll a variable that no longer exists.
  volatile int *saved = morvek_intr_current();
  morvek_intr_install(&flag);
  Arena ar;
  morvek_diff_lines_t a, b;
  EXPECT_EQ(morvek_diff_split_lines("a\n", ar.get(), &a), -1);
  // Cleared to obtain the line sets that the compare needs, then set again so that the interrupt
  // meets the compare itself.
  flag = 0;
  ASSERT_EQ(morvek_diff_split_lines("a\nb\n", ar.get(), &a), 0);
  ASSERT_EQ(morvek_diff_split_lines("b\nc\n", ar.get(), &b), 0);
  flag = 1;
  morvek_diff_result_t r;
  EXPECT_EQ(morvek_diff_compute(&a, &b, ar.get(), &r), -1);
  EXPECT_EQ(morvek_diff_make_unified("a\n", "b\n", "a", "b", 3, ar.get()), nullptr);
  morvek_intr_install(saved);
}

TEST(DiffNormalize, ModesTable) {
  struct Case {
    const char *x, *y;
    // The six switches in order: -i, -w, -b, -Z, -E and the stripping of a trailing CR.
    morvek_diff_norm_opts_t o;
    // With -E tabs run to the next multiple of 8: in "ab\t" the tab covers columns 2 to 7 and so
    // equals six blanks. Stripping removes one CR, so "x\r\r" becomes "x\r" and still differs from
    // "x".
    bool equal;
  } cases[] = {
      {"a  b", "a b", {0, 0, 1, 0, 0, 0}, true},          // -b: run length of blanks
      {"a  b", "a b", {0, 1, 0, 0, 0, 0}, true},          // -w
      {"ab", "a b", {0, 0, 1, 0, 0, 0}, false},           // a new blank between letters: only -w
      {"ab", "a b", {0, 1, 0, 0, 0, 0}, true},
      {" ab", "ab", {0, 0, 1, 0, 0, 0}, true},            // -b drops leading white space
      {"ab \t", "ab", {0, 0, 0, 1, 0, 0}, true},          // -Z
      {" ab", "ab", {0, 0, 0, 1, 0, 0}, false},
      {"AbC", "abc", {1, 0, 0, 0, 0, 0}, true},           // -i
      {"A b", "a  B", {1, 0, 1, 0, 0, 0}, true},
      {"\tx", "        x", {0, 0, 0, 0, 1, 0}, true},     // -E
      {"ab\t", "ab      ", {0, 0, 0, 0, 1, 0}, true},
      {"x\r", "x", {0, 0, 0, 0, 0, 1}, true},             // strip trailing CR
      {"x\r\r", "x", {0, 0, 0, 0, 0, 1}, false},
      {"x\r", "x", {0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case &c : cases) {
    // LF-only splitting leaves the trailing CR in place for the last rows, and the newline added
    // to both sides keeps the final-newline flag out of the comparison.
    Diff d(std::string(c.x) + "\n", std::string(c.y) + "\n", MORVEK_DIFF_SPLIT_LF_ONLY);
    morvek_diff_norm_lines_t nl{};
    ASSERT_EQ(morvek_diff_normalize_lines(&d.a, d.ar.get(), &c.o, &nl.old_texts, &nl.old_lengths), 0);
    ASSERT_EQ(morvek_diff_normalize_lines(&d.b, d.ar.get(), &c.o, &nl.new_texts, &nl.new_lengths), 0);
    // The comparator returns non-zero for equal lines, the reverse of strcmp.
    EXPECT_EQ(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 0, &nl) != 0, c.equal)
        << testkit::shell_quote(c.x) << " vs " << testkit::shell_quote(c.y);
    // Each side has one line, so indexes -1 and 5 are out of range. These, like missing user data,
    // must count as not equal.
    EXPECT_EQ(morvek_diff_cmp_normalized(&d.a, -1, &d.b, 0, &nl), 0);
    EXPECT_EQ(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 5, &nl), 0);
    EXPECT_EQ(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 0, nullptr), 0);
  }
  {
    // Ignoring all white space may also ignore a missing final newline.
    Diff d("x\n", "x", MORVEK_DIFF_SPLIT_LF_ONLY);
    morvek_diff_norm_opts_t w{0, 1, 0, 0, 0, 0};
    morvek_diff_norm_lines_t nl{};
    ASSERT_EQ(morvek_diff_normalize_lines(&d.a, d.ar.get(), &w, &nl.old_texts, &nl.old_lengths), 0);
    ASSERT_EQ(morvek_diff_normalize_lines(&d.b, d.ar.get(), &w, &nl.new_texts, &nl.new_lengths), 0);
    EXPECT_EQ(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 0, &nl), 0);
    nl.ignore_missing_newline = 1;
    EXPECT_NE(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 0, &nl), 0);
  }
  char small[4];
  // The terminator needs room too: 4 characters do not fit in 4 bytes, while 3 do and their number
  // is returned.
  EXPECT_EQ(morvek_diff_normalize_line("abcd", 4, small, sizeof(small), nullptr), -1);
  EXPECT_EQ(morvek_diff_normalize_line("abc", 3, small, sizeof(small), nullptr), 3);
  EXPECT_STREQ(small, "abc");
  // Long lines go through an arena buffer instead of the scratch one.
  const std::string long_a(1000, 'x'), long_b = std::string(500, 'x') + "   " + std::string(500, 'x');
  Diff d(long_a + "\n", long_b + "\n");
  morvek_diff_norm_opts_t w{0, 1, 0, 0, 0, 0};
  morvek_diff_norm_lines_t nl{};
  ASSERT_EQ(morvek_diff_normalize_lines(&d.a, d.ar.get(), &w, &nl.old_texts, &nl.old_lengths), 0);
  ASSERT_EQ(morvek_diff_normalize_lines(&d.b, d.ar.get(), &w, &nl.new_texts, &nl.new_lengths), 0);
  // The lines have 1000 and 1003 bytes and become equal once the three blanks are dropped.
  EXPECT_NE(morvek_diff_cmp_normalized(&d.a, 0, &d.b, 0, &nl), 0);
}

namespace {
// The length test comes first, so an empty line does not match and its text is not read.
int starts_with_hash(const char *text, size_t length, void *, uint32_t) { return length > 0 && text[0] == '#'; }
}  // namespace

TEST(DiffFilter, BlankAndIgnoredChangeSets) {
  // Hunk 1 inserts two blank lines, hunk 2 changes a real line.
  Diff d("a\nb\nc\nd\ne\n", "a\n\n \nb\nc\nD\ne\n");
  // An empty line and one holding a single blank go in after a, and d at index 3 becomes D.
  ASSERT_EQ(d.r.hunk_count, 2);
  morvek_diff_filter_opts_t blank{1, nullptr, nullptr};
  morvek_diff_result_t out;
  ASSERT_EQ(morvek_diff_filter_hunks(&d.r, d.ar.get(), &blank, &out), 0);
  ASSERT_EQ(out.hunk_count, 1);
  // The blank hunk is gone, and the remaining one keeps its position in the unfiltered old text.
  EXPECT_EQ(out.hunks[0].old_start, 3);
  // A change set that also changes one non-blank line is kept whole.
  Diff mixed("a\nb\n", "a\n\nB\n");
  ASSERT_EQ(morvek_diff_filter_hunks(&mixed.r, mixed.ar.get(), &blank, &out), 0);
  ASSERT_EQ(out.hunk_count, 1);
  // b is deleted, an empty line and B are inserted. The empty line stays because b and B are not
  // blank and the hunk is judged as a whole.
  EXPECT_EQ(out.hunks[0].line_count, 3);
  // Everything dropped: zero hunks, identical flag as it was.
  Diff blanks("a\n", "a\n\n");
  ASSERT_EQ(morvek_diff_filter_hunks(&blanks.r, blanks.ar.get(), &blank, &out), 0);
  EXPECT_EQ(out.hunk_count, 0);
  // The texts still differ, so after filtering hunk_count, not this flag, tells whether there is
  // something left to show.
  EXPECT_FALSE(out.identical);
  // -I through the callback.
  Diff comments("x\n#a\ny\nz\n", "x\n#b\ny\nZ\n");
  morvek_diff_filter_opts_t re{0, starts_with_hash, nullptr};
  // Both #a and #b match the callback, so their hunk goes; z and Z at index 3 do not, so theirs
  // stays.
  ASSERT_EQ(morvek_diff_filter_hunks(&comments.r, comments.ar.get(), &re, &out), 0);
  ASSERT_EQ(out.hunk_count, 1);
  EXPECT_EQ(out.hunks[0].old_start, 3);
  EXPECT_EQ(morvek_diff_filter_hunks(nullptr, d.ar.get(), &re, &out), -1);
}

TEST(DiffEngine, ConvenienceEntryPoints) {
  Arena ar;
  const char *same = morvek_diff_make_unified("a\nb\n", "a\nb\n", "x", "y", 3, ar.get());
  ASSERT_NE(same, nullptr);
  // No difference gives an empty string here, while null stands for a failure such as a missing
  // text or arena.
  EXPECT_STREQ(same, "");
  EXPECT_EQ(morvek_diff_make_unified(nullptr, "a\n", "x", "y", 3, ar.get()), nullptr);
  EXPECT_EQ(morvek_diff_make_unified("a\n", "b\n", "x", "y", 3, nullptr), nullptr);
  // A negative context is accepted, and a count of 1 is left out of the hunk header.
  EXPECT_STREQ(morvek_diff_make_unified("a\n", "b\n", "x", "y", -1, ar.get()),
               "--- x\n+++ y\n@@ -1 +1 @@\n-a\n+b\n");
  // The empty old side prints as start 0 and count 0, while the new side's printed numbers begin
  // at 1.
  EXPECT_STREQ(morvek_diff_make_unified("", "a\n", "/dev/null", "y", 3, ar.get()),
               "--- /dev/null\n+++ y\n@@ -0,0 +1 @@\n+a\n");
  EXPECT_STREQ(morvek_diff_make_normal("a\nb\n", "a\nc\n", ar.get()), "2c2\n< b\n---\n> c\n");
  EXPECT_STREQ(morvek_diff_make_normal("a\n", "a\n", ar.get()), "");
  // The previews keep the shared splitter's rule: CRLF and LF both end a line.
  EXPECT_STREQ(morvek_diff_make_unified("a\r\nb\r\n", "a\nb\n", "x", "y", 3, ar.get()), "");

  testkit::TempDir tmp;
  testkit::write_file(tmp.file("a"), "one\ntwo\n");
  testkit::write_file(tmp.file("b"), "one\n2\n");
  char *u = morvek_diff_files_unified(tmp.file("a").c_str(), tmp.file("b").c_str(), 3, ar.get());
  ASSERT_NE(u, nullptr);
  // rfind with position 0 is a starts-with test; what follows the tab on the header line is not
  // compared.
  EXPECT_EQ(std::string(u).rfind("--- " + tmp.file("a") + "\t", 0), 0u) << u;
  EXPECT_NE(std::string(u).find("@@ -1,2 +1,2 @@\n one\n-two\n+2\n"), std::string::npos) << u;
  // Unlike the call on texts, the call on files returns null for equal files as well as for one it
  // cannot read, so null alone does not tell the two apart.
  EXPECT_EQ(morvek_diff_files_unified(tmp.file("a").c_str(), tmp.file("a").c_str(), 3, ar.get()), nullptr);
  EXPECT_EQ(morvek_diff_files_unified(tmp.file("a").c_str(), tmp.file("nope").c_str(), 3, ar.get()), nullptr);
}

TEST(DiffEngine, ReadFile) {
  testkit::TempDir tmp;
  Arena ar;
  // A value no case expects, so a length that is not written fails.
  size_t len = 99;
  // The embedded NUL shows that the length counts the file's bytes and does not come from strlen:
  // 4 bytes, then a terminator.
  testkit::write_file(tmp.file("f"), std::string("ab\0c", 4));
  char *t = morvek_diff_read_file(tmp.file("f").c_str(), ar.get(), &len);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(t[4], '\0');
  // Cleared so that an ENOENT left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(morvek_diff_read_file(tmp.file("missing").c_str(), ar.get(), &len), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(morvek_diff_read_file(tmp.path().c_str(), ar.get(), &len), nullptr);
  EXPECT_EQ(errno, EISDIR);
  testkit::write_file(tmp.file("empty"), "");
  t = morvek_diff_read_file(tmp.file("empty").c_str(), ar.get(), &len);
  // An empty file is a valid result with length 0, distinct from the null returned on errors.
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(len, 0u);
}

// Long edit scripts keep only some forward snapshots and recompute the rest
// while backtracking: the script must still replay and stay minimal.
TEST(DiffEngine, LongEditScriptsStayMinimal) {
  MORVEK_NEED_PEER("diff");
  std::string x, y;
  for (int i = 0; i < 9000; i++) {
    x += "l" + std::to_string(i) + "\n";
    // Multiples of 3 are replaced, other multiples of 7 gain a line after them, and multiples of
    // 11 among the rest are dropped.
    if (i % 3 == 0) y += "c" + std::to_string(i) + "\n";
    else if (i % 7 == 0) y += "l" + std::to_string(i) + "\nextra\n";
    else if (i % 11 != 0) y += "l" + std::to_string(i) + "\n";
  }
  Diff d(x, y);
  ASSERT_EQ(d.rc, 0);
  // 3000 replacements count as 6000 edits; 857 insertions and 468 deletions bring the total to
  // 7325, because no c line or extra line occurs in x.
  EXPECT_GT(edit_count(d), 7000);
  EXPECT_EQ(replay(d), as_lines(d.b));
  testkit::TempDir tmp;
  testkit::write_file(tmp.file("x"), x);
  testkit::write_file(tmp.file("y"), y);
  auto res = testkit::run_shell("diff --minimal " + testkit::shell_quote(tmp.file("x")) + " " +
                                testkit::shell_quote(tmp.file("y")) + " | grep -c '^[<>]'");
  EXPECT_EQ(edit_count(d), std::stoi(res.out));
}
