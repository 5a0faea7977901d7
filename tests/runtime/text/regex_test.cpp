// Regular-expression front end: matching at offsets, find-all against
// `grep -Eob`, sed-style replacement against GNU `sed -E`, and the child-run
// tool bodies (reports, truncation, time limit, interrupt).
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/text/regex.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// unique_ptr calls its deleter only for a non-null pointer, so a holder left empty by a failed
// compile frees nothing.
struct regex_deleter {
  void operator()(morvek_regex_t *r) const { morvek_regex_free(r); }
};
using regex_ptr = std::unique_ptr<morvek_regex_t, regex_deleter>;

// Compiles with default options, which take extended syntax. A failure is recorded but does not
// stop the test, so the caller may get an empty holder back. Without an arena the failure message
// has no error text, since the library makes none then.
regex_ptr compile(const std::string &pattern, morvek_arena_t *arena = nullptr) {
  morvek_regex_t *re = nullptr;
  const char *err = nullptr;
  int rc = morvek_regex_compile(&re, arena, pattern.c_str(), nullptr, &err);
  EXPECT_EQ(rc, 0) << pattern << ": " << (err ? err : "");
  return regex_ptr(re);
}

// "offset:match" lines as grep -ob prints them.
std::string find_all_text(const std::string &pattern, const std::string &text) {
  // The arena owns the match array, so the lines are built into a std::string before it goes away.
  morvek_arena_ptr arena(morvek_arena_new(0));
  regex_ptr re = compile(pattern);
  morvek_regex_match_t *m = nullptr;
  size_t n = 0;
  const char *err = nullptr;
  // One slot per match is asked for, so m[i] is simply the i-th whole match. With more slots the
  // array would have to be walked in strides, as FindAllEmptyMatchesAndLimits does.
  EXPECT_EQ(morvek_regex_find_all(re.get(), text.data(), text.size(), 100000, 1, arena.get(), &m, &n, &err), 0);
  std::string out;
  for (size_t i = 0; i < n; i++)
    out += std::to_string(m[i].start) + ":" + text.substr(m[i].start, m[i].end - m[i].start) + "\n";
  return out;
}

// waitpid gives -1 with ECHILD only when the process has no child at all. A child still running
// gives 0 and an unreaped one gives its pid, so both count as left over. The check covers every
// child of the test process, not just those of the regex runner.
bool no_children_left() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Regex, CompileErrors) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  // Both outputs start with junk values, so the checks below prove that a failed compile
  // overwrites them and leaves no stale pointer behind.
  morvek_regex_t *re = reinterpret_cast<morvek_regex_t *>(1);
  const char *err = "stale";
  EXPECT_EQ(morvek_regex_compile(&re, arena.get(), "", nullptr, &err), MORVEK_REGEX_ERR_INVALID);
  EXPECT_EQ(re, nullptr);
  EXPECT_STREQ(err, "empty pattern");
  EXPECT_EQ(morvek_regex_compile(&re, arena.get(), "(", nullptr, &err), MORVEK_REGEX_ERR_INVALID);
  ASSERT_NE(err, nullptr);
  // rfind with position 0 is a "starts with" test. What follows the prefix is left open.
  EXPECT_EQ(std::string(err).rfind("regex compile error: ", 0), 0u) << err;
  // Without an arena no text is made.
  EXPECT_EQ(morvek_regex_compile(&re, nullptr, "(", nullptr, &err), MORVEK_REGEX_ERR_INVALID);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(morvek_regex_compile(nullptr, arena.get(), "a", nullptr, &err), MORVEK_REGEX_ERR_INVALID);
}

// Repetitions expand inside the system's compiler: what they add to the
// pattern is bounded, whole-pattern for one expression and per alternative
// for a list joined by the caller.
TEST(Regex, ComplexityLimit) {
  // The interval rows below fit a budget of 2000 added atoms in which a group itself counts as
  // one. (abcdefghi){1,201} adds (9 + 1) * 200 = 2000 and passes, while {1,202} adds 2010 and is
  // refused. A bracket or an empty group counts as one, so 2001 repetitions pass and 2002 do not.
  std::string stacked9 = "a" + std::string(9, '+'), stacked10 = "a" + std::string(10, '+');
  std::string list = "(", heavy_alt = "(x|y|";
  // Each of the 30 alternatives adds 99 atoms, which is small alone but 2970 together. The same
  // text must therefore pass as a list and fail as one expression.
  for (int i = 0; i < 30; i++) list += std::string(i ? "|" : "") + "x{1,100}";
  list += ")";
  heavy_alt += stacked10 + ")";
  // as_list picks the compile call, and with it whether the limit applies to each alternative or
  // to the whole pattern. In the "basic list" row each side adds 1499, which passes only because
  // the two are not summed.
  struct Case {
    const char *name;
    std::string pattern;
    bool extended, as_list, ok;
  } cases[] = {
      {"nine-atom group at the limit", "(abcdefghi){1,201}", true, false, true},
      {"one repetition more", "(abcdefghi){1,202}", true, false, false},
      {"nine stacked +", stacked9, true, false, true},
      {"ten stacked +", stacked10, true, false, false},
      {"open-ended interval", "(abcdefghi){200,}", true, false, true},
      {"open-ended one more", "(abcdefghi){201,}", true, false, false},
      {"stars add nothing", "a" + std::string(40, '*'), true, false, true},
      {"bracket is one atom", "[a{(]{1,2001}", true, false, true},
      {"bracket then too many", "[]a]{1,2002}", true, false, false},
      {"escaped braces are text", "x\\{1,5000\\}", true, false, true},
      {"empty group at the limit", "(){1,2001}", true, false, true},
      {"empty group one more", "(){1,2002}", true, false, false},
      {"basic interval", "\\(abcdefghi\\)\\{1,202\\}", false, false, false},
      {"basic interval at the limit", "\\(abcdefghi\\)\\{1,201\\}", false, false, true},
      {"basic stacked +", "a\\+\\+\\+\\+\\+\\+\\+\\+\\+\\+", false, false, false},
      {"basic braces are text in ERE sense", "a{1,5000}", false, false, true},
      {"list of ordinary expressions", list, true, true, true},
      {"same list as one expression", list, true, false, false},
      {"list with one hostile alternative", heavy_alt, true, true, false},
      {"basic list", "\\(a\\{1,1500\\}\\|b\\{1,1500\\}\\)", false, true, true},
  };
  morvek_arena_ptr arena(morvek_arena_new(0));
  for (const Case &c : cases) {
    // The first option selects extended or basic syntax. In basic syntax bare braces are literal,
    // so "a{1,5000}" repeats nothing there.
    morvek_regex_options_t o{c.extended, false, false, false};
    morvek_regex_t *re = nullptr;
    const char *err = nullptr;
    int rc = c.as_list ? morvek_regex_compile_list(&re, arena.get(), c.pattern.c_str(), &o, &err)
                       : morvek_regex_compile(&re, arena.get(), c.pattern.c_str(), &o, &err);
    // Freed before the checks and on both outcomes, since a refused pattern leaves re null. err
    // stays usable afterwards because its text does not belong to the regex.
    morvek_regex_free(re);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.name << ": " << (err ? err : "");
    } else {
      EXPECT_EQ(rc, MORVEK_REGEX_ERR_INVALID) << c.name;
      // The exact text matters: a syntax error returns the same code, so the code alone would not
      // show that the limit did the refusing.
      EXPECT_STREQ(err ? err : "", "regex compile error: pattern too complex") << c.name;
    }
  }
  // A group closed without its opening is measured as text (it once closed
  // the pattern's own level and read past the measure's stack).
  for (bool ext : {false, true}) {
    morvek_regex_options_t o{ext, false, false, false};
    morvek_regex_t *re = nullptr;
    const char *err = nullptr;
    // Either outcome is accepted, as whether a stray closing group is legal is up to the system's
    // compiler. What counts is that the measuring step returns normally in both syntaxes.
    int rc = morvek_regex_compile(&re, arena.get(), ext ? "a)*)+" : "a\\)*\\1\\)", &o, &err);
    morvek_regex_free(re);
    EXPECT_TRUE(rc == 0 || rc == MORVEK_REGEX_ERR_INVALID) << ext << ": " << rc;
  }
  // The tools' child refuses the same way.
  char out[256];
  size_t n = 0;
  const char *err = nullptr;
  // The pattern travels as text and is compiled by the runner itself, so the refusal comes back as
  // a run status with the same message instead of a compile return code.
  EXPECT_EQ(morvek_regex_run_test(stacked10.c_str(), nullptr, "aaa", 3, false, 1, 5000, out, sizeof out, &n, &err,
                                  arena.get()),
            MORVEK_REGEX_RUN_ECOMPILE);
  EXPECT_STREQ(err ? err : "", "regex compile error: pattern too complex");
}

// An address-space limit shows that nothing was expanded; the sanitizers'
// shadow memory does not survive one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Regex, HostilePatternsRefusedUnderAMemoryLimit) {
  // These go far beyond the limit. Stars alone add nothing, so nested_star gets an outer {1,500},
  // which would copy its 32 nested groups 499 more times.
  std::string plus = "a" + std::string(22, '+'), nested_plus = "a", nested_star = "a", basic_plus = "a";
  for (int i = 0; i < 18; i++) nested_plus = "(" + nested_plus + ")+";
  for (int i = 0; i < 32; i++) nested_star = "(" + nested_star + ")*";
  nested_star = "(" + nested_star + "){1,500}";
  for (int i = 0; i < 22; i++) basic_plus += "\\+";
  struct Case {
    std::string pattern;
    bool extended;
  } cases[] = {{plus, true},        {"a{1,30000}", true}, {"(a|b){1,10000}", true},
               {nested_plus, true}, {nested_star, true},  {basic_plus, false}};
  // The limit goes on a forked child because it lowers the hard limit too, which an ordinary
  // process cannot raise again. Set in the parent, it would stay in force for every later test.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 256u << 20 is 268435456 bytes, or 256 MiB, for both the soft and the hard limit.
    struct rlimit lim = {256u << 20, 256u << 20};
    // 100 lies outside the case numbers 1 to 6, so a failed setup is not taken for a failed case.
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(100);
    // k is the 1-based number of the current case and becomes the exit code on failure, which is
    // how the parent learns which pattern got through. _exit skips the exit handlers and stdio
    // flushing the child inherited from the test process.
    int k = 1;
    for (const Case &c : cases) {
      morvek_arena_t *arena = morvek_arena_new(0);
      morvek_regex_options_t o{c.extended, false, false, false};
      morvek_regex_t *re = nullptr;
      const char *err = nullptr;
      int rc = morvek_regex_compile(&re, arena, c.pattern.c_str(), &o, &err);
      if (rc != MORVEK_REGEX_ERR_INVALID || !err || strcmp(err, "regex compile error: pattern too complex") != 0)
        _exit(k);
      // The list form must refuse these patterns as well, since each has a single alternative over
      // the limit on its own.
      rc = morvek_regex_compile_list(&re, arena, c.pattern.c_str(), &o, &err);
      if (rc != MORVEK_REGEX_ERR_INVALID) _exit(k);
      morvek_arena_free(arena);
      k++;
    }
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  // Running out of memory inside the compiler may end the child by a signal, which has to be told
  // apart from an exit code before WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(st)) << "signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), 0) << "case " << WEXITSTATUS(st) << " was not refused at once";
}
#endif

TEST(Regex, ExecAtOffsetAndOptions) {
  regex_ptr anchored = compile("^abc");
  regex_ptr plain = compile("abc");
  morvek_regex_match_t g[2];
  size_t n = 0;
  const std::string t = "abcabc";
  // "^" stands for the start of the whole text, not for the offset. The second "abc" begins
  // exactly at offset 3 and still does not match.
  EXPECT_EQ(morvek_regex_exec(anchored.get(), t.data(), t.size(), 3, g, 2, &n, nullptr, nullptr),
            MORVEK_ERR_REGEX_NOMATCH);
  ASSERT_EQ(morvek_regex_exec(plain.get(), t.data(), t.size(), 3, g, 2, &n, nullptr, nullptr), 0);
  // Offsets count from the start of the text, not from the search offset, so the match is 3 to 6
  // and not 0 to 3. The pattern has no groups, so the spare slot is marked unmatched and n is 1.
  EXPECT_EQ(g[0].start, 3u);
  EXPECT_EQ(g[0].end, 6u);
  EXPECT_TRUE(g[0].matched);
  EXPECT_FALSE(g[1].matched);
  EXPECT_EQ(n, 1u);
  // Offset 7 lies beyond the 6 bytes of text and is an argument error, not a missing match.
  EXPECT_EQ(morvek_regex_exec(plain.get(), t.data(), t.size(), 7, g, 2, &n, nullptr, nullptr),
            MORVEK_REGEX_ERR_INVALID);

  // The second option ignores case, so HELLO finds "hello".
  morvek_regex_options_t icase{true, true, false, false};
  morvek_regex_t *re = nullptr;
  ASSERT_EQ(morvek_regex_compile(&re, nullptr, "HELLO", &icase, nullptr), 0);
  // hold takes ownership at once. The raw re stays usable until the end of the test and must not
  // be freed by hand.
  regex_ptr hold(re);
  EXPECT_TRUE(morvek_regex_test(re, "say hello", 9));
  EXPECT_FALSE(morvek_regex_test(plain.get(), "ab", 2));
}

TEST(Regex, NeverReadsPastTheLength) {
  // An exact-size heap buffer without a terminator: ASan reports any over-read.
  const char src[] = {'x', 'a', 'b', 'c'};
  std::unique_ptr<char[]> buf(new char[sizeof src]);
  memcpy(buf.get(), src, sizeof src);
  regex_ptr re = compile("bc$");
  morvek_regex_match_t g[1];
  size_t n = 0;
  // The search starts at offset 1 and ends at the last byte of the allocation, so both the "$"
  // test and the scan have to stop exactly at the length.
  ASSERT_EQ(morvek_regex_exec(re.get(), buf.get(), sizeof src, 1, g, 1, &n, nullptr, nullptr), 0);
  EXPECT_EQ(g[0].start, 2u);
  EXPECT_EQ(g[0].end, 4u);
  // A length shorter than the text: "$" matches at the length, not beyond.
  regex_ptr ab = compile("ab$");
  // Length 3 cuts "xabc" down to "xab", so "ab$" matches from 1 to 3 although a "c" follows in
  // memory.
  EXPECT_EQ(morvek_regex_exec(ab.get(), "xabc", 3, 0, g, 1, &n, nullptr, nullptr), 0);
  EXPECT_EQ(g[0].end, 3u);
  // An embedded NUL is an ordinary byte: the match goes on past it, and "$"
  // is the end of the given length.
  std::string withnul("ab\0cd", 5);
  regex_ptr cd = compile("cd");
  ASSERT_EQ(morvek_regex_exec(cd.get(), withnul.data(), withnul.size(), 0, g, 1, &n, nullptr, nullptr), 0);
  EXPECT_EQ(g[0].start, 3u);
  regex_ptr end = compile("d$");
  EXPECT_EQ(morvek_regex_exec(end.get(), withnul.data(), withnul.size(), 0, g, 1, &n, nullptr, nullptr), 0);
  // The bytes before the offset are context: "\<" does not match inside a word.
  regex_ptr word = compile("\\<b");
  // In "ab b" the "b" at offset 1 follows an "a", so it does not begin a word. The first one that
  // does is at 3. Treating the offset as a fresh start of text would wrongly give 1.
  EXPECT_EQ(morvek_regex_exec(word.get(), "ab b", 4, 1, g, 1, &n, nullptr, nullptr), 0);
  EXPECT_EQ(g[0].start, 3u);
}

TEST(Regex, FindAllAgreesWithGrep) {
  MORVEK_NEED_PEER("grep");
  struct tc {
    const char *pattern;
    const char *text;
  };
  const tc cases[] = {
      {"a+", "baaacaab"},
      {"[0-9]+", "x12 y345 z6 7"},
      {"(ab|a)c", "abcacabc"},
      {"o.", "foo boo zoo"},
      {"[[:upper:]][a-z]*", "Hello World And More"},
      {"x{2,3}", "xxxxxxxx x xx"},
      {"é+", "caféé et thé"},
      {"(a|b)+c", "ababcbbcac"},
      {"q", "no match here"},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.pattern);
    // printf '%s' adds no newline to the text, and LC_ALL=C makes grep work on bytes. In "é+" the
    // plus then repeats only the last byte of the two-byte letter, so "caféé" gives matches at 3
    // and 5 instead of one long match. grep exits with 1 for the row without a match, so the
    // status is not checked.
    auto r = run_shell(std::string("printf '%s' ") + shell_quote(c.text) + " | LC_ALL=C grep -Eob " +
                       shell_quote(c.pattern));
    EXPECT_EQ(find_all_text(c.pattern, c.text), r.out);
  }
}

TEST(Regex, FindAllEmptyMatchesAndLimits) {
  // An empty match is reported at each position, the end of the text included, and the search then
  // moves on by one byte so that it cannot loop.
  EXPECT_EQ(find_all_text("x*", "ab"), "0:\n1:\n2:\n");
  // After "aaa" at 1 to 4, the empty match at 4 still counts, even though it touches the match
  // before it.
  EXPECT_EQ(find_all_text("a*", "baaac"), "0:\n1:aaa\n4:\n5:\n");

  morvek_arena_ptr arena(morvek_arena_new(0));
  regex_ptr re = compile("q");
  morvek_regex_match_t *m = reinterpret_cast<morvek_regex_match_t *>(1);
  size_t n = 99;
  // Finding nothing is success here, with a null array and a count of 0, whereas morvek_regex_exec
  // reports NOMATCH.
  EXPECT_EQ(morvek_regex_find_all(re.get(), "abc", 3, 10, 1, arena.get(), &m, &n, nullptr), 0);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(n, 0u);

  regex_ptr groups = compile("(a)(b)?");
  // Three slots per match are laid out in a row, so match i starts at m[i * 3]. In "abaa" the
  // first match is "ab" in m[0] to m[2]. The second is the "a" at 2 in m[3] to m[5], where m[5] is
  // the optional (b) that took no part.
  ASSERT_EQ(morvek_regex_find_all(groups.get(), "abaa", 4, 2, 3, arena.get(), &m, &n, nullptr), 0);
  ASSERT_EQ(n, 2u);  // stopped at max_matches
  EXPECT_EQ(m[0].end, 2u);
  EXPECT_TRUE(m[2].matched);
  EXPECT_FALSE(m[5].matched);
  EXPECT_EQ(m[3].start, 2u);

  EXPECT_EQ(morvek_regex_find_all(re.get(), "abc", 3, 0, 1, arena.get(), &m, &n, nullptr), MORVEK_REGEX_ERR_INVALID);
  // SIZE_MAX / 2 matches of 4 slots each would wrap the size calculation, so the call must refuse
  // before it allocates. A limit of 0 matches is an argument error, not "no limit".
  EXPECT_EQ(morvek_regex_find_all(re.get(), "abc", 3, SIZE_MAX / 2, 4, arena.get(), &m, &n, nullptr),
            MORVEK_REGEX_ERR_OVERFLOW);

  // The flag is already set when the call starts, so even a three-byte text must notice it.
  volatile int flag = 1;
  morvek_intr_install(&flag);
  EXPECT_EQ(morvek_regex_find_all(re.get(), "abc", 3, 10, 1, arena.get(), &m, &n, nullptr),
            MORVEK_REGEX_ERR_INTERRUPTED);
  // The installed pointer refers to a local variable, so it has to be removed before the test
  // returns. Left in place it would dangle and could interrupt later tests.
  morvek_intr_install(nullptr);
}

TEST(Regex, EscapeMakesLiterals) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  const std::string lit = "a.b*c$(d)[e]{f}|g+h?i^j\\k-l";
  char *esc = morvek_regex_escape(arena.get(), lit.data(), lit.size());
  ASSERT_NE(esc, nullptr);
  // Every character with a meaning in extended syntax gets a backslash, "-" gets one as well, and
  // letters are left alone. Compiling the result and finding the original text below shows that
  // the escapes are also valid to the compiler.
  EXPECT_STREQ(esc, "a\\.b\\*c\\$\\(d\\)\\[e\\]\\{f\\}\\|g\\+h\\?i\\^j\\\\k\\-l");
  regex_ptr re = compile(esc);
  std::string hay = "xx" + lit + "yy";
  EXPECT_TRUE(morvek_regex_test(re.get(), hay.data(), hay.size()));
  EXPECT_EQ(morvek_regex_escape(nullptr, "a", 1), nullptr);
}

// template_mode 1 interprets &, \1 and the case escapes, while 0 inserts rep as it is. A max_count
// of 0 means no limit. The result is copied with its length, not as a C string, so embedded NULs
// survive the arena being freed.
std::string replace(const std::string &pattern, const std::string &text, const std::string &rep, bool all,
                    int template_mode = 1, size_t max_count = 0, size_t *count = nullptr) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  regex_ptr re = compile(pattern);
  char *out = nullptr;
  size_t len = 0, n = 0;
  int rc = morvek_regex_replace(re.get(), text.data(), text.size(), rep.data(), rep.size(), template_mode, all,
                                max_count, arena.get(), &out, &len, &n, nullptr);
  EXPECT_EQ(rc, 0);
  if (count) *count = n;
  return rc == 0 ? std::string(out, len) : "<error>";
}

TEST(Regex, ReplaceAgreesWithSed) {
  MORVEK_NEED_PEER("sed");
  struct tc {
    const char *pattern;
    const char *text;
    const char *rep;
    bool all;
  };
  const tc cases[] = {
      {"(a)(b)", "xxabyyab", "\\2\\1", false},
      {"(a)(b)", "xxabyyab", "\\2\\1", true},
      {"a+", "caaandaa", "X", true},
      {"(foo|bar)", "foo and bar", "[&]", true},
      {"([a-z]+)@([a-z]+)", "mail: joe@host ok", "\\U\\1\\E at \\2", false},
      {"(w)(o)", "wow world", "\\u\\1\\2", true},
      {"([A-Z]+)", "SHOUT quiet", "\\l\\1", false},
      {"[0-9]+", "n=42;", "\\L<&X>", false},
      {"b", "abc", "\\&", false},
      {"b", "abc", "\\\\", false},
      {"x", "axb", "1\\t2\\n3", false},
      {"(a)|(b)", "ab", "[\\1\\2]", true},
      {"(a)(b)", "ab", "\\u\\2&", false},
      {"(a)(b)", "ab", "\\U&\\E-", false},
      {"o", "foo", "0", false},
      {"z", "no z here z", "\\q", true},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " -> " + c.rep);
    // The parts are joined with "/", so no pattern or replacement in the table may contain one.
    // The same strings go unchanged to both sides, which makes sed the judge of how every escape
    // is read.
    std::string script = std::string("s/") + c.pattern + "/" + c.rep + "/" + (c.all ? "g" : "");
    auto r = run_shell(std::string("printf '%s' ") + shell_quote(c.text) + " | LC_ALL=C sed -E " + shell_quote(script));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(replace(c.pattern, c.text, c.rep, c.all), r.out);
  }
}

// Expected results are written out here, so these rules are checked without sed, including the
// ones where the library goes its own way.
TEST(Regex, ReplaceOwnRules) {
  EXPECT_EQ(replace("(a)(b)", "ab", "\\u\\2&", false), "Bab");
  EXPECT_EQ(replace("(a)(b)", "ab", "\\U&\\E-", false), "AB-");
  // Literal mode inserts the bytes as they are.
  EXPECT_EQ(replace("b", "abc", "&\\1", false, 0), "a&\\1c");
  // Empty matches: each position once, one byte stepped over after each.
  EXPECT_EQ(replace("x*", "abc", "-", true), "-a-b-c-");
  // The steps are: empty at 0, "b" at 1, empty at 2, empty at 3. The third X comes from an empty
  // match that touches the one before it. GNU sed drops that one and gives XaXcX, so this row
  // cannot join the sed comparison.
  EXPECT_EQ(replace("b*", "abc", "X", true), "XaXXcX");
  // \u inside \U is not in force; a trailing backslash stands for itself.
  EXPECT_EQ(replace("(ab)", "ab", "\\L\\u\\1", false), "ab");
  EXPECT_EQ(replace("b", "abc", "x\\", false), "ax\\c");
  size_t n = 0;
  // The limit counts replacements over the whole text, so of the four "o" bytes the last stays.
  EXPECT_EQ(replace("o", "foo boo", "0", true, 1, 3, &n), "f00 b0o");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(replace("q", "abc", "z", true, 1, 0, &n), "abc");
  EXPECT_EQ(n, 0u);
  // Matching goes on past an embedded NUL.
  EXPECT_EQ(replace("a", std::string("a\0a", 3), "b", true), std::string("b\0b", 3));

  morvek_arena_ptr arena(morvek_arena_new(0));
  regex_ptr re = compile("a");
  char *out = nullptr;
  size_t len = 0, count = 0;
  volatile int flag = 1;
  morvek_intr_install(&flag);
  EXPECT_EQ(morvek_regex_replace(re.get(), "aaa", 3, "b", 1, 1, true, 0, arena.get(), &out, &len, &count, nullptr),
            MORVEK_REGEX_ERR_INTERRUPTED);
  morvek_intr_install(nullptr);
}

// count is filled only by run_replace. The test runner reports no count, and there it keeps its
// default of 0.
struct run_result {
  int status;
  std::string out;
  std::string err;
  size_t count = 0;
};

// cap is the size of the report buffer and lets a test force truncation. The report and the error
// text are copied into strings before the buffer and the arena are destroyed.
run_result run_test(const std::string &pattern, const std::string &text, bool all, size_t max, int limit_ms = 5000,
                    size_t cap = 4096) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  std::vector<char> buf(cap);
  size_t len = 0;
  const char *err = nullptr;
  int st = morvek_regex_run_test(pattern.c_str(), nullptr, text.data(), text.size(), all, max, limit_ms, buf.data(),
                                 buf.size(), &len, &err, arena.get());
  return {st, std::string(buf.data(), len), err ? err : ""};
}

run_result run_replace(const std::string &pattern, const std::string &text, const std::string &rep, bool all,
                       size_t cap = 4096) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  std::vector<char> buf(cap);
  size_t len = 0, count = 0;
  const char *err = nullptr;
  int st = morvek_regex_run_replace(pattern.c_str(), nullptr, text.data(), text.size(), rep.data(), rep.size(), 1,
                                    all, 0, 5000, buf.data(), buf.size(), &len, &count, &err, arena.get());
  run_result r{st, std::string(buf.data(), len), err ? err : ""};
  r.count = count;
  return r;
}

TEST(RegexRun, TestBodyReports) {
  auto one = run_test("(b)(c)?", "abcab", false, 0);
  EXPECT_EQ(one.status, MORVEK_REGEX_RUN_OK);
  // Matches are numbered from 1 but offsets from 0. Here "bc" starts at byte 1, and each group
  // that took part gets its own line.
  EXPECT_EQ(one.out, "#1 offset=1 len=2\n  match: bc\n  group 1: b\n  group 2: c\n");

  auto capped = run_test("a", "a a a", true, 2);
  EXPECT_EQ(capped.status, MORVEK_REGEX_RUN_OK);
  // The third "a" is what brings the marker: the runner knows there is more but has not counted
  // it, hence total=unknown.
  EXPECT_EQ(capped.out,
            "#1 offset=0 len=1\n  match: a\n#2 offset=2 len=1\n  match: a\n"
            "[morvek-truncated: kind=matches captured=2 total=unknown hint=\"narrow the pattern or shorten the "
            "text\"]\n");

  // Exactly as many matches as the limit must not be marked, so reaching the limit is not enough;
  // a further match has to exist.
  auto exact = run_test("a", "a a", true, 2);
  EXPECT_EQ(exact.out.find("morvek-truncated"), std::string::npos);

  EXPECT_EQ(run_test("z", "abc", true, 5).status, MORVEK_REGEX_RUN_NOMATCH);
  EXPECT_EQ(run_test("z", "abc", false, 1).status, MORVEK_REGEX_RUN_NOMATCH);
  auto bad = run_test("a(", "abc", false, 1);
  EXPECT_EQ(bad.status, MORVEK_REGEX_RUN_ECOMPILE);
  EXPECT_EQ(bad.err.rfind("regex compile error: ", 0), 0u) << bad.err;
  // The error must stay on one line.
  EXPECT_EQ(bad.err.find('\n'), std::string::npos);

  // Reports that do not fit the cap with room to spare are dropped and marked.
  auto small = run_test("a", std::string(50, 'a'), true, 50, 5000, 200);
  EXPECT_EQ(small.status, MORVEK_REGEX_RUN_OK);
  EXPECT_NE(small.out.find("[morvek-truncated: kind=matches captured="), std::string::npos) << small.out;
  EXPECT_LT(small.out.size(), 200u);
  EXPECT_TRUE(no_children_left());
}

TEST(RegexRun, ReplaceBody) {
  auto r = run_replace("(o+)", "foo boo", "<\\1>", true);
  EXPECT_EQ(r.status, MORVEK_REGEX_RUN_OK);
  EXPECT_EQ(r.out, "f<oo> b<oo>");
  EXPECT_EQ(r.count, 2u);

  auto cut = run_replace("o", std::string(100, 'o'), "0", true, 40);
  EXPECT_EQ(cut.status, MORVEK_REGEX_RUN_TRUNCATED);
  // The count covers all 100 replacements although only part of the text is returned, so it must
  // not be used to work out the length of out.
  EXPECT_EQ(cut.count, 100u);
  // That leaves 40 - 28 = 12 bytes of replaced text.
  EXPECT_EQ(cut.out, std::string(40 - 1 - 10 - 17, '0'));  // cap less "TRUNCATED\n" and the count line

  EXPECT_EQ(run_replace("(", "x", "y", true).status, MORVEK_REGEX_RUN_ECOMPILE);
  EXPECT_TRUE(no_children_left());
}

TEST(RegexRun, TimeLimitKillsTheChild) {
  // Back-references make glibc's matcher exponential here: far beyond 5 s.
  std::string text(3000, 'a');
  // The text has no "x", and nothing can follow "$" here anyway, so the match must fail only after
  // every way of splitting the run of "a" has been tried. The 300 ms limit keeps the test short.
  auto r = run_test("^(a|a?)+\\1$x", text, false, 1, 300);
  EXPECT_EQ(r.status, MORVEK_REGEX_RUN_TIMEOUT);
  // Killing the child is not enough: it must also be reaped, or it would show up here as a zombie.
  EXPECT_TRUE(no_children_left());
}

TEST(RegexRun, InterruptStopsTheChild) {
  volatile int flag = 1;
  morvek_intr_install(&flag);
  // The same endless pattern is used with a 5000 ms limit, so the run can end early only through
  // the flag, and the status must say INTERRUPTED rather than TIMEOUT.
  auto r = run_test("^(a|a?)+\\1$x", std::string(3000, 'a'), false, 1, 5000);
  // Removed before the checks, because the pointer refers to a local variable.
  morvek_intr_install(nullptr);
  EXPECT_EQ(r.status, MORVEK_REGEX_RUN_INTERRUPTED);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
