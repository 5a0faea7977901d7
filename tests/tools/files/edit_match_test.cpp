// The edit text matcher and the edit diagnostics: comparators, CR LF
// handling, location windows, occurrence numbers, fuzzy and regex modes;
// the finder and the replacer agreeing on every span; the bit-parallel edit
// distance against the full table; and the not-found, ambiguous and
// unknown-argument explanations.
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/files/edit.h"

namespace {

// Wraps the C matcher so that a test can write options and locations as JSON and read results as
// strings. opts() and loc() go through the real argument parsers, so the tests cover those as well
// as the matching. Parsed values and match results come from one arena, which is freed with the
// fixture.
struct Matcher : ::testing::Test {
  morvek_arena_t *a = morvek_arena_new(0);
  ~Matcher() override { morvek_arena_free(a); }

  // json is the value of match_options alone; the wrapper object is added here. The default "{}"
  // gives the parser's defaults, which is not the same as passing no options at all, as the CR LF
  // test shows.
  morvek_edit_match_options_t opts(const char *json = "{}") {
    const morvek_json_value_t *v = nullptr;
    std::string doc = std::string("{\"match_options\":") + json + "}";
    EXPECT_EQ(morvek_json_parse(doc.c_str(), 0, a, &v), 0);
    morvek_edit_match_options_t o;
    morvek_edit_parse_options(v, &o);
    return o;
  }
  // Does the same for location, so a bad value is not refused here but by the find or replace that
  // uses it.
  morvek_edit_location_t loc(const char *json) {
    const morvek_json_value_t *v = nullptr;
    std::string doc = std::string("{\"location\":") + json + "}";
    EXPECT_EQ(morvek_json_parse(doc.c_str(), 0, a, &v), 0);
    morvek_edit_location_t l;
    morvek_edit_parse_location(v, &l);
    return l;
  }
  // The replacer's output, or "ERR<n>" for a negative result; *count the replacements.
  std::string replace(const std::string &text, const std::string &needle, const std::string &repl, int mode,
                      const morvek_edit_match_options_t *o, const morvek_edit_location_t *l, bool all,
                      int *count = nullptr) {
    morvek_edit_buf_t out{};
    int rc = morvek_edit_replace(a, text.data(), text.size(), needle.data(), needle.size(), repl.data(), repl.size(),
                                 mode, o, l, all, &out);
    // A negative result is an error code and becomes text such as "ERR-7", so one comparison
    // covers both success and failure.
    std::string r = rc < 0 ? "ERR" + std::to_string(rc) : std::string(out.data ? out.data : "", out.length);
    // Unlike the match results, the output buffer has its own release call. It is freed after the
    // copy above, and on errors too.
    morvek_edit_buf_free(&out);
    if (count) *count = rc;
    return r;
  }
  morvek_edit_match_t find(const std::string &text, const std::string &needle, int mode,
                           const morvek_edit_match_options_t *o, const morvek_edit_location_t *l, int *rc = nullptr) {
    morvek_edit_match_t m;
    // The return code and m.found are separate: an empty needle returns 0 and still finds nothing.
    int r = morvek_edit_find(a, text.c_str(), text.size(), needle.data(), needle.size(), mode, o, l, &m);
    if (rc) *rc = r;
    return m;
  }
};

TEST_F(Matcher, ComparatorsOneAtATime) {
  struct row {
    const char *options, *text, *needle;
    bool found;
  };
  // A run of blanks matches another run of any length or kind, but not the absence of one, so
  // "onetwo" fails. In the last row the needle holds a backslash and an "n", which match a line
  // break only under normalize_escape.
  const row rows[] = {
      // Only the whitespace comparator applies, so case still counts.
      {R"({"case_sensitive":false,"ignore_whitespace":true})", "say Hello  World", "hello world", false},
      {R"({"case_sensitive":false,"ignore_whitespace":true})", "say Hello  World", "Hello World", true},
      {R"({"case_sensitive":false})", "say HELLO", "hello", true},
      {R"({"ignore_whitespace":true})", "one\ttwo", "one  two", true},
      {R"({"ignore_whitespace":true})", "onetwo", "one  two", false},
      {R"({"ignore_indent":true})", "x\n    if (a) {\n        b();\n    }\n", "if (a) {\nb();\n}", true},
      {R"({"normalize_unicode":true})", "it\xE2\x80\x99s \xE2\x80\x9Cq\xE2\x80\x9D\xC2\xA0" "end", "it's \"q\" end", true},
      {R"({"normalize_escape":true})", "a\nb\\c", "a\\nb\\\\c", true},
      {"{}", "a\nb", "a\\nb", false},
  };
  for (const row &r : rows) {
    morvek_edit_match_options_t o = opts(r.options);
    morvek_edit_match_t m = find(r.text, r.needle, MORVEK_EDIT_EXACT, &o, nullptr);
    EXPECT_EQ(m.found, r.found) << r.options << " / " << r.needle;
  }
}

TEST_F(Matcher, CrlfTextMatchesLfNeedleAndKeepsItsEndings) {
  morvek_edit_match_options_t o = opts();
  const std::string text = "one\r\ntwo\r\nthree\r\nfour\r\n";
  morvek_edit_match_t m = find(text, "two\nthree", MORVEK_EDIT_EXACT, &o, nullptr);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.start, 5u);    // in the file's own bytes
  EXPECT_EQ(m.length, 10u);  // "two\r\nthree"
  // Each LF in the replacement takes the file's CR LF, also the one before the added line "3b", so
  // the file does not end up with mixed endings.
  EXPECT_EQ(replace(text, "two\nthree", "2\n3\n3b", MORVEK_EDIT_EXACT, &o, nullptr, false),
            "one\r\n2\r\n3\r\n3b\r\nfour\r\n");
  // Without options nothing is normalised.
  EXPECT_FALSE(find(text, "two\nthree", MORVEK_EDIT_EXACT, nullptr, nullptr).found);
}

TEST_F(Matcher, LocationWindowAndOccurrences) {
  morvek_edit_match_options_t o = opts();
  const std::string text = "x\nx\nx\nmark\nx\n";
  morvek_edit_location_t third = loc(R"({"line_start":3,"line_end":3})");
  size_t off = 0, len = 0;
  morvek_edit_location_window(&third, text.c_str(), text.size(), &off, &len);
  EXPECT_EQ(text.substr(off, len), "x\n");
  morvek_edit_match_t m = find(text, "x", MORVEK_EDIT_EXACT, &o, &third);
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.count, 1);
  EXPECT_EQ(m.start, 4u);
  // Replace-all stays inside the window, so the other three x lines are kept.
  EXPECT_EQ(replace(text, "x", "Y", MORVEK_EDIT_EXACT, &o, &third, true), "x\nx\nY\nmark\nx\n");

  morvek_edit_location_t after = loc(R"({"after_marker":"mark"})");
  EXPECT_EQ(replace(text, "x", "Y", MORVEK_EDIT_EXACT, &o, &after, false), "x\nx\nx\nmark\nY\n");

  morvek_edit_location_t nth = loc(R"({"nth_occurrence":2})");
  int count = 0;
  // An occurrence number picks a single match, here the second. With replace-all set it is ignored
  // and all three change.
  EXPECT_EQ(replace("a a a", "a", "b", MORVEK_EDIT_EXACT, &o, &nth, false, &count), "a b a");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(replace("a a a", "a", "b", MORVEK_EDIT_EXACT, &o, &nth, true, &count), "b b b");
  EXPECT_EQ(count, 3);

  struct bad {
    const char *json;
    int code;
    const char *msg;
  };
  // Two kinds of failure: -22 for numbers that make no sense in themselves, -2 for a marker that
  // the text does not contain. The first message shows that a line_end not given reads as 0.
  const bad bads[] = {
      {R"({"line_start":-1})", -22, "line_start/line_end must be >= 0 (got -1/0)"},
      {R"({"line_start":4,"line_end":2})", -22, "line_start (4) must be <= line_end (2)"},
      {R"({"nth_occurrence":-3})", -22, "nth_occurrence must be >= 0 (got -3)"},
      {R"({"after_marker":"nope"})", -2, "after_marker 'nope' not found in file"},
      {R"({"before_marker":"nada"})", -2, "before_marker 'nada' not found in file"},
  };
  for (const bad &b : bads) {
    morvek_edit_location_t l = loc(b.json);
    int rc = 0;
    // The location is checked before the search, so the needle x, which the text does contain, is
    // not reported.
    morvek_edit_match_t r = find(text, "x", MORVEK_EDIT_EXACT, &o, &l, &rc);
    EXPECT_EQ(rc, b.code) << b.json;
    EXPECT_STREQ(r.error, b.msg);
  }
}

TEST_F(Matcher, FuzzyLimitsAndEmptyNeedles) {
  morvek_edit_match_options_t o = opts();
  int rc = 0;
  // One byte over the limit for the needle. The text of 600 bytes is within its own limit, so only
  // the needle can be the cause.
  morvek_edit_match_t m = find(std::string(600, 'a'), std::string(513, 'a'), MORVEK_EDIT_FUZZY, &o, nullptr, &rc);
  EXPECT_EQ(rc, -7);
  EXPECT_STREQ(m.error,
               "fuzzy match rejected: old_string too long (513 bytes, max 512) - use exact or line_anchor mode");
  m = find(std::string(16385, 'a'), "abc", MORVEK_EDIT_FUZZY, &o, nullptr, &rc);
  EXPECT_EQ(rc, -7);
  EXPECT_NE(std::string(m.error).find("search region too large (16385 bytes, max 16384)"), std::string::npos);
  // The replacer keeps the same limits as the finder, so a text that one refuses is not changed by
  // the other.
  EXPECT_EQ(replace(std::string(16385, 'a'), "abc", "x", MORVEK_EDIT_FUZZY, &o, nullptr, false), "ERR-7");
  m = find("abc", "", MORVEK_EDIT_EXACT, &o, nullptr, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(m.found);
  EXPECT_STREQ(m.error, "needle is empty");
  // The replacer treats an empty needle as an error, where the finder returns 0 with a message.
  EXPECT_EQ(replace("abc", "", "x", MORVEK_EDIT_REGEX, &o, nullptr, false), "ERR-22");
  EXPECT_EQ(morvek_edit_parse_mode("fuzzy"), 1);
  // A mode not given means 0, while an unknown name is -1; names are matched with their case.
  EXPECT_EQ(morvek_edit_parse_mode(nullptr), 0);
  EXPECT_EQ(morvek_edit_parse_mode("Fuzzy"), -1);
}

// The finder picks its fuzzy match over the whole window; the replacer must
// change exactly that span, not the first acceptable position from the left.
TEST_F(Matcher, FuzzyFinderAndReplacerAgree) {
  morvek_edit_match_options_t o = opts();
  std::string needle;
  // As 7 and 26 share no factor, the letters run through the whole alphabet before repeating, so
  // neighbours always differ and a window shifted by one lines up badly.
  for (int i = 0; i < 100; i++) needle += static_cast<char>('a' + (i * 7) % 26);
  // The window at offset 0 is already close: drop the X and add the last letter, two edits in 100.
  // The exact match at offset 1 has to win over it.
  const std::string text = "X" + needle + "Z";
  morvek_edit_match_t m = find(text, needle, MORVEK_EDIT_FUZZY, &o, nullptr);
  ASSERT_TRUE(m.found);
  EXPECT_EQ(m.start, 1u);
  EXPECT_EQ(m.length, needle.size());
  EXPECT_EQ(m.similarity, 100);
  EXPECT_GT(m.count, 1);  // overlapping windows count separately
  int count = 0;
  EXPECT_EQ(replace(text, needle, "NEW", MORVEK_EDIT_FUZZY, &o, nullptr, false, &count), "XNEWZ");
  EXPECT_EQ(count, 1);
  // Replace-all: left to right without overlaps, the closest of each cluster.
  EXPECT_EQ(replace(text + "--" + needle, needle, "NEW", MORVEK_EDIT_FUZZY, &o, nullptr, true, &count),
            "XNEWZ--NEW");
  // Near matches around each copy form a cluster, and each cluster yields one replacement.
  EXPECT_EQ(count, 2);
  // A comparator option does not change what fuzzy mode matches, in either.
  morvek_edit_match_options_t ws = opts(R"({"ignore_whitespace":true})");
  morvek_edit_match_t w = find(text, needle, MORVEK_EDIT_FUZZY, &ws, nullptr);
  EXPECT_EQ(w.start, m.start);
  EXPECT_EQ(replace(text, needle, "NEW", MORVEK_EDIT_FUZZY, &ws, nullptr, false), "XNEWZ");
  // A typo is found and replaced where it is.
  std::string typo = needle;
  // One changed letter in 100 still matches, and the words on both sides must survive untouched.
  typo[50] = '#';
  EXPECT_EQ(replace("head " + typo + " tail", needle, "NEW", MORVEK_EDIT_FUZZY, &o, nullptr, false), "head NEW tail");
}

TEST_F(Matcher, RegexModes) {
  morvek_edit_match_options_t o = opts();
  int count = 0;
  // With replace-all "&" stands for the matched text, as in sed.
  EXPECT_EQ(replace("cat hat", "[ch]at", "<&>", MORVEK_EDIT_REGEX, &o, nullptr, true, &count), "<cat> <hat>");
  EXPECT_EQ(count, 2);
  // A single replacement takes the text literally, so "&" stays as it is.
  EXPECT_EQ(replace("cat hat", "[ch]at", "<&>", MORVEK_EDIT_REGEX, &o, nullptr, false, &count), "<&> hat");
  morvek_edit_location_t nth = loc(R"({"nth_occurrence":2})");
  EXPECT_EQ(replace("cat hat", "[ch]at", "X", MORVEK_EDIT_REGEX, &o, &nth, false), "cat X");
  morvek_edit_match_options_t ic = opts(R"({"regex_flags":"i"})");
  EXPECT_TRUE(find("CAT", "cat", MORVEK_EDIT_REGEX, &ic, nullptr).found);
  int rc = 0;
  // An unclosed group does not compile. The code is the one used for bad arguments, and the regex
  // library's own message follows the prefix.
  morvek_edit_match_t m = find("x", "(", MORVEK_EDIT_REGEX, &o, nullptr, &rc);
  EXPECT_EQ(rc, -22);
  EXPECT_EQ(std::string(m.error).rfind("regex compile error: ", 0), 0u);
  // The finder and the replacer see the same bytes: in a CR LF file "$"
  // stands before the CR in neither.
  morvek_edit_match_options_t ml = opts(R"({"regex_flags":"m"})");
  // In multi-line mode "$" matches before the LF, but here a CR stands between "a" and the LF.
  // Regex mode does not hide the CR, unlike the exact mode above.
  EXPECT_FALSE(find("a\r\nb\r\n", "a$", MORVEK_EDIT_REGEX, &ml, nullptr).found);
  // No match is not an error: the text comes back unchanged with a count of 0.
  EXPECT_EQ(replace("a\r\nb\r\n", "a$", "X", MORVEK_EDIT_REGEX, &ml, nullptr, true, &count), "a\r\nb\r\n");
  EXPECT_EQ(count, 0);
}

TEST_F(Matcher, InterruptedReplacementGivesNoContent) {
  morvek_edit_match_options_t o = opts(R"({"case_sensitive":false})");
  // The flag is set before the work starts, so the replacer must notice it during its run over the
  // long text.
  volatile int flag = 1;
  morvek_intr_install(&flag);
  std::string text(100000, 'a');
  int count = 0;
  std::string r = replace(text, "A", "b", MORVEK_EDIT_EXACT, &o, nullptr, true, &count);
  // Uninstalled before the checks, because the flag is a local variable and later tests must not
  // see a pointer to it.
  morvek_intr_install(nullptr);
  EXPECT_EQ(count, -4);
  EXPECT_EQ(r, "ERR-4");
}

// The plain dynamic-programming edit distance, used as the reference. prev[j] is the distance from
// the first i-1 characters of a to the first j of b. For "ab" and "b" the rows are 0 1, then 1 1,
// then 2 1, and the last cell gives 1.
int full_table(const std::string &a, const std::string &b) {
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); i++) {
    // Turning i characters into an empty text takes i deletions.
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); j++)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    // After the swap the finished row is in prev, which is why the result is read from there. It
    // also holds for an empty a, where the loop never runs and prev[b.size()] is the length of b.
    prev.swap(cur);
  }
  return prev[b.size()];
}

TEST(EditDistance, BitParallelEqualsTheFullTable) {
  // A fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The lengths sit on both sides of 64 and 128, where a bit-parallel method moves to another
  // machine word, and around 512, the longest needle that fuzzy mode accepts.
  const size_t lens[] = {0, 1, 2, 31, 63, 64, 65, 127, 128, 129, 300, 512, 513, 700};
  for (size_t la : lens)
    for (size_t lb : lens) {
      // Two letters give many chance matches and 26 give few, so both dense and sparse match
      // patterns are tried.
      for (int alphabet : {2, 4, 26}) {
        std::string x, y;
        for (size_t i = 0; i < la; i++) x += static_cast<char>('a' + rng() % alphabet);
        for (size_t i = 0; i < lb; i++) y += static_cast<char>('a' + rng() % alphabet);
        ASSERT_EQ(morvek_edit_levenshtein(x.data(), x.size(), y.data(), y.size()), full_table(x, y))
            << la << " x " << lb << " over " << alphabet;
      }
    }
  // Two letters change (k to s, e to i) and a g is added.
  EXPECT_EQ(morvek_edit_levenshtein("kitten", 6, "sitting", 7), 3);
  EXPECT_EQ(morvek_edit_levenshtein_or_len("", 0, "abc", 3), 3);
}

// The diagnostics speak twice: a one-line message returned through msg and a few notices for the
// user. This fixture records the notices and sets only the ui in cfg.
struct Diag : ::testing::Test {
  morvek_arena_t *a = morvek_arena_new(0);
  std::vector<std::string> notices;
  morvek_tools_ui_t ui{};
  morvek_harness_config_t cfg{};
  Diag() {
    ui.tool_output = [](const char *t, size_t n, int, void *self) {
      static_cast<std::vector<std::string> *>(self)->emplace_back(t, n);
    };
    ui.self = &notices;
    cfg.ui = &ui;
  }
  ~Diag() override { morvek_arena_free(a); }
};

TEST_F(Diag, NotFoundNamesTheClosestMatch) {
  const char *msg = nullptr;
  morvek_edit_diag_not_found(&cfg, a, "edit_file", "old_string", "/p/f.c", "abcd", 4, "xxabzz", 6, &msg);
  // The best window is "abzz": two of its four letters agree with "abcd", hence 50%.
  EXPECT_STREQ(msg, "edit_file: 'old_string' not found in /p/f.c (closest match: 50% at line 1)");
  morvek_edit_diag_not_found(&cfg, a, nullptr, nullptr, nullptr, "abcd", 4, "ab\ncdx\nabcx", 11, &msg);
  EXPECT_STREQ(msg, "match: 'needle' not found in (unknown) (closest match: 75% at line 3)");
  ASSERT_EQ(notices.size(), 6u);
  EXPECT_EQ(notices[0], "edit_file: not found in /p/f.c");
  EXPECT_EQ(notices[1], "  old_string: abcd");
  EXPECT_EQ(notices[2], "  closest match: 50% at line 1");
  notices.clear();
  std::string longer(80, 'q');
  longer[3] = '\n';
  // Without an arena there is no room for a formatted message, so a fixed text is returned, while
  // the notices still carry the details.
  morvek_edit_diag_not_found(&cfg, nullptr, "w", "f", "p", longer.data(), longer.size(), "zz", 2, &msg);
  EXPECT_STREQ(msg, "needle not found");
  // The needle is cut from 80 to 60 characters and its newline shown as a blank, so the preview
  // stays on one line: 3 + 1 + 56 = 60.
  EXPECT_EQ(notices[1], "  f: qqq " + std::string(56, 'q') + "\xE2\x80\xA6");
}

TEST_F(Diag, AmbiguousListsThreeLocations) {
  std::string hay;
  for (int line = 1; line <= 40; line++) hay += (line == 3 || line == 9 || line == 12 || line == 40 ? "key\n" : "-\n");
  const char *msg = nullptr;
  morvek_edit_diag_ambiguous(&cfg, a, "edit_file", "old_string", "f", "key", 3, hay.c_str(), hay.size(), &msg);
  // The message counts all four matches, while the notice below lists only the first three lines.
  EXPECT_STREQ(msg, "edit_file: 'old_string' matches 4 times in f; widen the context to make it unique");
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_EQ(notices[2], "  locations: line 3, line 9, line 12");
  morvek_edit_diag_ambiguous(&cfg, a, "w", "f", "p", "", 0, "x", 1, &msg);
  EXPECT_STREQ(msg, "needle/haystack empty");
}

TEST_F(Diag, UnknownArgumentSuggestion) {
  // A null entry in the list is skipped, although the count of 3 includes it.
  const char *names[] = {"path", nullptr, "pattern"};
  const char *msg = nullptr;
  morvek_edit_diag_unknown_arg(&cfg, a, "glob", "pth", names, 3, &msg);
  // "pth" is one insertion away from "path", close enough to suggest it. "xyzzy" below is near
  // neither name, so only the valid names are listed.
  EXPECT_STREQ(msg, "glob: unknown argument 'pth'; did you mean 'path'? (valid: path, pattern)");
  morvek_edit_diag_unknown_arg(&cfg, a, nullptr, "xyzzy", names, 3, &msg);
  EXPECT_STREQ(msg, "(tool): unknown argument 'xyzzy' (valid: path, pattern)");
  // Long names compare by length only.
  std::string l1(33, 'a'), l2(33, 'b');
  const char *longs[] = {l2.c_str()};
  morvek_edit_diag_unknown_arg(nullptr, a, "t", l1.c_str(), longs, 1, &msg);
  EXPECT_NE(std::string(msg).find("did you mean"), std::string::npos);
  EXPECT_EQ(morvek_edit_line_of_offset("a\nb\nc", 5, 4), 3u);
  EXPECT_EQ(morvek_edit_line_of_offset(nullptr, 0, 9), 1u);
}

}  // namespace
