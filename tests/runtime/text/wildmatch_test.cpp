// Wildcard matcher: the documented cases, agreement with glibc fnmatch on
// plain ASCII patterns, identical results to the straightforward recursive
// matcher over every small pattern and text, and patterns with many stars
// that must finish without deep recursion.
#include "runtime/text/wildmatch.h"

#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

const int kNoEscape = MORVEK_WILDMATCH_NOESCAPE;
const int kPathname = MORVEK_WILDMATCH_PATHNAME;
const int kAllFlags[] = {0, kNoEscape, kPathname, kNoEscape | kPathname};

// The matcher written down the obvious way: recursion at every star, trying
// the rest of the pattern at each text position. Exponential in the number of
// stars, so it only ever sees short inputs here.
int reference_match(const char *p, const char *t, int flags) {
  const bool pathname = flags & kPathname;
  const bool noescape = flags & kNoEscape;
  for (;;) {
    const char c = *p;
    if (c == '\0') return *t == '\0' ? 0 : 1;
    if (c == '?') {
      if (*t == '\0' || (pathname && *t == '/')) return 1;
      p++, t++;
      continue;
    }
    if (c == '*') {
      while (*p == '*') p++;
      if (*p == '\0') return pathname && strchr(t, '/') ? 1 : 0;
      for (;; t++) {
        if (reference_match(p, t, flags) == 0) return 0;
        if (*t == '\0' || (pathname && *t == '/')) return 1;
      }
    }
    if (c == '[') {
      if (*t == '\0') return 1;
      const char *start = p + 1;
      bool negate = *start == '!' || *start == '^';
      if (negate) start++;
      // The set ends at the first "]" that is not its first member.
      const char *close = strchr(*start == ']' ? start + 1 : start, ']');
      if (!close) {
        if (*t != '[') return 1;
        p++, t++;
        continue;
      }
      if (pathname && *t == '/') return 1;
      bool member = false;
      for (const char *m = start; m < close;) {
        if (m + 2 < close && m[1] == '-') {
          signed char x = static_cast<signed char>(*t);
          if (static_cast<signed char>(m[0]) <= x && x <= static_cast<signed char>(m[2])) member = true;
          m += 3;
        } else {
          if (*m == *t) member = true;
          m++;
        }
      }
      if (member == negate) return 1;
      p = close + 1;
      t++;
      continue;
    }
    if (c == '\\' && !noescape) {
      if (p[1] == '\0' || p[1] != *t) return 1;
      p += 2, t++;
      continue;
    }
    if (c != *t) return 1;
    p++, t++;
  }
}

std::string flag_name(int flags) {
  std::string s;
  if (flags & kNoEscape) s += "NOESCAPE ";
  if (flags & kPathname) s += "PATHNAME ";
  return s.empty() ? "none" : s;
}

struct wild_case {
  const char *pattern;
  const char *text;
  int flags;
  int want;  // 0 match, 1 no match
};

// The documented cases, all ASCII, so glibc fnmatch must agree on each.
const wild_case s_cases[] = {
    {"*.c", "a.c", 0, 0},
    {"*.c", "dir/a.c", 0, 0},
    {"*.c", "a.c", kPathname, 0},
    {"*.c", "dir/a.c", kPathname, 1},
    {"dir/*", "dir/a", kPathname, 0},
    {"dir/*", "dir/a/b", kPathname, 1},
    {"dir/*", "dir/a", 0, 0},
    {"dir/*", "dir/a/b", 0, 0},
    {"a?c", "abc", 0, 0},
    {"a?c", "ac", 0, 1},
    {"a?c", "a/c", kPathname, 1},
    {"a?c", "a/c", 0, 0},
    {"[!a-c]x", "dx", 0, 0},
    {"[!a-c]x", "bx", 0, 1},
    {"[^a-c]x", "dx", 0, 0},
    {"[^a-c]x", "bx", 0, 1},
    {"[]]", "]", 0, 0},
    {"[]]", "a", 0, 1},
    {"[a-]", "-", 0, 0},
    {"[a-]", "a", 0, 0},
    {"[a-]", "b", 0, 1},
    {"[abc", "[abc", 0, 0},
    {"[abc", "a", 0, 1},
    {"[abc", "[", 0, 1},
    {"\\*", "*", 0, 0},
    {"\\*", "a", 0, 1},
    {"\\*", "\\", kNoEscape, 0},
    {"\\*", "\\anything", kNoEscape, 0},
    {"\\*", "*", kNoEscape, 1},
    {"", "", 0, 0},
    {"", "a", 0, 1},
    {"*", "", 0, 0},
    {"*", "", kPathname, 0},
    // More of the same kinds.
    {"[]-a]", "^", 0, 0},
    {"[!]]", "a", 0, 0},
    {"[!]]", "]", 0, 1},
    {"[b-a]", "a", 0, 1},
    {"*/*", "a/b", kPathname, 0},
    {"*/*", "a/b/c", kPathname, 1},
    {"*", "a/b", kPathname, 1},
    {"a*", "a/b", 0, 0},
    {"?", "/", kPathname, 1},
    {"[!a]", "/", kPathname, 1},
    {"[!a]", "/", 0, 0},
    {"a\\", "a\\", kNoEscape, 0},
    {"\\a\\b", "ab", 0, 0},
    {"*a*a*b", "aaab", 0, 0},
    {"*a*a*b", "aab", 0, 0},
    {"*a*a*b", "ab", 0, 1},
    {"**a", "ba", 0, 0},
    {"a*b*c", "a/b/c", 0, 0},
    {"a*b*c", "a/b/c", kPathname, 1},
    {"a/*/c", "a/b/c", kPathname, 0},
    {"a/*/c", "a//c", kPathname, 0},
};

TEST(Wildmatch, DocumentedCases) {
  for (const wild_case &c : s_cases) {
    EXPECT_EQ(morvek_wildmatch_match(c.pattern, c.text, c.flags), c.want)
        << c.pattern << " vs " << c.text << " flags " << flag_name(c.flags);
  }
  EXPECT_EQ(morvek_wildmatch_match(nullptr, "a", 0), MORVEK_WILDMATCH_NOMATCH);
  EXPECT_EQ(morvek_wildmatch_match("a", nullptr, 0), MORVEK_WILDMATCH_NOMATCH);
  EXPECT_EQ(morvek_wildmatch_match(nullptr, nullptr, 0), MORVEK_WILDMATCH_NOMATCH);
  EXPECT_EQ(morvek_wildmatch_match("a\\", "a\\", 0), 1);  // a trailing backslash matches nothing
  EXPECT_EQ(morvek_wildmatch_match("a\\", "a", 0), 1);
}

// Bytes 0x80-0xFF sort below 0x00 in a range.
TEST(Wildmatch, RangesCompareSignedBytes) {
  const wild_case cases[] = {
      {"[\x80-\xff]", "\x90", 0, 0}, {"[\x80-\xff]", "a", 0, 1},  {"[\xff-a]", "A", 0, 0},
      {"[\xff-a]", "\xff", 0, 0},    {"[\xff-a]", "\x80", 0, 1}, {"[a-\xff]", "b", 0, 1},
      {"[a-\xff]", "\xf0", 0, 1},    {"[!\x80-\xff]", "a", 0, 0},
  };
  for (const wild_case &c : cases) EXPECT_EQ(morvek_wildmatch_match(c.pattern, c.text, c.flags), c.want) << c.pattern;
}

// Our flag values are the reverse of glibc's, so they are translated here.
int fnmatch_flags(int flags) {
  int f = 0;
  if (flags & kNoEscape) f |= FNM_NOESCAPE;
  if (flags & kPathname) f |= FNM_PATHNAME;
  return f;
}

int system_fnmatch(const char *pattern, const char *text, int flags) {
  int r = fnmatch(pattern, text, fnmatch_flags(flags));
  return r == 0 ? 0 : r == FNM_NOMATCH ? 1 : -1;
}

TEST(Wildmatch, AgreesWithSystemFnmatch) {
  unsetenv("POSIXLY_CORRECT");
  for (const wild_case &c : s_cases) {
    EXPECT_EQ(morvek_wildmatch_match(c.pattern, c.text, c.flags), system_fnmatch(c.pattern, c.text, c.flags))
        << c.pattern << " vs " << c.text << " flags " << flag_name(c.flags);
  }
  // Random patterns of plain pieces (no classes, no backslash or "/" inside a set,
  // where the two differ on purpose) against random texts.
  const char *pieces[] = {"a", "b", "/", "*", "?", "[ab]", "[!a]", "[a-b]", "[]a]", "\\a", "\\*", "[", "-"};
  const char text_bytes[] = {'a', 'b', '/', '*', '[', '-', ']'};
  std::string noise = testkit::pseudo_random_bytes(400000, 11);
  size_t at = 0, mismatches = 0;
  auto next = [&]() { return static_cast<unsigned char>(noise[at++ % noise.size()]); };
  for (int k = 0; k < 20000; k++) {
    std::string pattern, text;
    for (int n = next() % 6; n > 0; n--) pattern += pieces[next() % std::size(pieces)];
    for (int n = next() % 7; n > 0; n--) text += text_bytes[next() % std::size(text_bytes)];
    for (int flags : kAllFlags) {
      int ours = morvek_wildmatch_match(pattern.c_str(), text.c_str(), flags);
      int theirs = system_fnmatch(pattern.c_str(), text.c_str(), flags);
      if (ours != theirs && ++mismatches <= 10)
        ADD_FAILURE() << pattern << " vs " << text << " flags " << flag_name(flags) << ": " << ours << " vs fnmatch "
                      << theirs;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Every pattern of up to 4 bytes over a set of telling bytes against every
// text of up to 3 bytes, under all flag combinations, then longer random pairs.
TEST(Wildmatch, SameResultsAsRecursiveMatcher) {
  const char pattern_bytes[] = {'a', '/', '[', ']', '\\', '*', '?', '!', '-'};
  const char text_bytes[] = {'a', 'b', '/', '[', ']', '\\'};
  auto all_strings = [](const char *alphabet, size_t size, size_t max_len) {
    std::vector<std::string> out = {""};
    for (size_t from = 0, len = 1; len <= max_len; len++) {
      size_t to = out.size();
      for (size_t i = from; i < to; i++)
        for (size_t j = 0; j < size; j++) out.push_back(out[i] + alphabet[j]);
      from = to;
    }
    return out;
  };
  const auto patterns = all_strings(pattern_bytes, std::size(pattern_bytes), 4);
  const auto texts = all_strings(text_bytes, std::size(text_bytes), 3);
  size_t mismatches = 0;
  auto check = [&](const std::string &p, const std::string &t, int flags) {
    int ours = morvek_wildmatch_match(p.c_str(), t.c_str(), flags);
    int want = reference_match(p.c_str(), t.c_str(), flags);
    if (ours != want && ++mismatches <= 10)
      ADD_FAILURE() << "pattern '" << p << "' text '" << t << "' flags " << flag_name(flags) << ": " << ours
                    << " want " << want;
  };
  for (const std::string &p : patterns)
    for (const std::string &t : texts)
      for (int flags : kAllFlags) check(p, t, flags);

  const char random_pattern_bytes[] = {'a', 'b', 'c', '/', '[', ']', '\\', '*', '?', '!', '^', '-'};
  const char random_text_bytes[] = {'a', 'b', 'c', '/', '[', ']', '\\', '-', '!'};
  std::string noise = testkit::pseudo_random_bytes(3000000, 5);
  size_t at = 0;
  auto next = [&]() { return static_cast<unsigned char>(noise[at++ % noise.size()]); };
  for (int k = 0; k < 150000; k++) {
    std::string p, t;
    for (int n = next() % 11; n > 0; n--) p += random_pattern_bytes[next() % std::size(random_pattern_bytes)];
    for (int n = next() % 11; n > 0; n--) t += random_text_bytes[next() % std::size(random_text_bytes)];
    check(p, t, kAllFlags[k % 4]);
  }
  EXPECT_EQ(mismatches, 0u);
}

// These would take text length to the power of the star count, or one stack
// frame per star, if stars were handled by recursion.
TEST(Wildmatch, ManyStarsFinish) {
  const std::string text(10240, 'a');
  for (int flags : kAllFlags) {
    EXPECT_EQ(morvek_wildmatch_match("*a*a*a*a*a*a*b", text.c_str(), flags), 1);
    EXPECT_EQ(morvek_wildmatch_match("*a*a*a*a*a*a*a", text.c_str(), flags), 0);
    EXPECT_EQ(morvek_wildmatch_match("*a*a*a*a*a*a*b", (text + "b").c_str(), flags), 0);
  }
  std::string stars;
  for (int i = 0; i < 3000; i++) stars += "*a";
  const std::string texts_a(4000, 'a');
  EXPECT_EQ(morvek_wildmatch_match((stars + "b").c_str(), texts_a.c_str(), 0), 1);
  EXPECT_EQ(morvek_wildmatch_match(stars.c_str(), texts_a.c_str(), kPathname), 0);
  EXPECT_EQ(morvek_wildmatch_match(stars.c_str(), std::string(2999, 'a').c_str(), 0), 1);
  const std::string only_stars(200000, '*');
  EXPECT_EQ(morvek_wildmatch_match((only_stars + "x").c_str(), text.c_str(), 0), 1);
  EXPECT_EQ(morvek_wildmatch_match(only_stars.c_str(), text.c_str(), 0), 0);
  // Stars separated by "/" under PATHNAME: each one stays within its segment.
  std::string segs, path;
  for (int i = 0; i < 2000; i++) {
    segs += "*a*/";
    path += "bab/";
  }
  EXPECT_EQ(morvek_wildmatch_match((segs + "x").c_str(), (path + "x").c_str(), kPathname), 0);
  EXPECT_EQ(morvek_wildmatch_match((segs + "x").c_str(), (path + "y").c_str(), kPathname), 1);
}

}  // namespace
