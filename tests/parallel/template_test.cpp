// Command templates: field kinds, quote pairs, grouping, columns, and the
// quoting that keeps every input a plain value for the shell.
#include <gtest/gtest.h>
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "parallel/parallel_internal.h"
#include "support/testkit.h"

namespace {

// Tests how a template and its values become a shell command, partly by comparing exact text and
// partly by running the command in a temporary directory and comparing what it prints. The helpers
// lay out the arguments with the joined text in slot 0, the parts from slot 1 and a null at the
// end, and they copy the result out before their arena is freed. Values that try to create a file
// reveal whether input ran as code. A value that cannot be placed makes the expansion return -22,
// and several tests predict exactly when that happens.
struct arena_holder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~arena_holder() { morvek_arena_free(a); }
};

// Expands for a job of one item (args {NULL, item}).
std::string expand1(const std::string &tmpl, const char *item, bool quote = true) {
  arena_holder ah;
  // Slot 0 stays null for a single item, as there is no joined text beside the item itself.
  char *args[3] = {nullptr, const_cast<char *>(item), nullptr};
  char *out = nullptr;
  // Job number 7 and slot 2 are fixed here, which is where the "7 2" in the expected texts comes
  // from.
  EXPECT_EQ(morvek_parallel_expand_ex(tmpl.c_str(), args, 1, 0, nullptr, 7, 2, quote, ah.a, &out), 0);
  // The text lives in the arena, so it is copied into a string before `ah` goes away. The
  // placeholder avoids building a string from null when the expansion failed.
  return out ? out : "<null>";
}

// Expands for a job whose args are parts joined (grouping or columns).
std::string expand_parts(const std::string &tmpl, std::vector<std::string> parts, int64_t nitems,
                         char *const *names = nullptr) {
  arena_holder ah;
  std::string joined;
  for (size_t i = 0; i < parts.size(); i++) joined += (i ? " " : "") + parts[i];
  // These pointers stay valid because neither `joined` nor `parts` changes after this point;
  // `parts` is this function's own copy.
  std::vector<char *> args{joined.data()};
  for (auto &p : parts) args.push_back(p.data());
  args.push_back(nullptr);
  char *out = nullptr;
  // A positive `nitems` means a group of items, while 0 means the parts are the columns of one
  // item.
  EXPECT_EQ(morvek_parallel_expand(tmpl.c_str(), args.data(), static_cast<int64_t>(parts.size()), nitems, names, 1,
                                   1, ah.a, &out),
            0);
  return out ? out : "<null>";
}

TEST(ParallelTemplate, FieldKindsOfPathsAsWritten) {
  struct row {
    const char *tmpl, *item, *want;
  };
  // An extension is removed only from the last path component and never from a name that starts
  // with its only dot, so "a.b/c" and ".bashrc" stay whole. The directory of a bare name is ".". A
  // column past the end gives nothing at all, while {0}, {x} and a lone brace stay as written.
  // Path forms have no effect on {#} and {%}.
  static const row s_rows[] = {
      {"echo {}", "a/b.c.d", "echo a/b.c.d"},
      {"echo {.}", "a/b.c.d", "echo a/b.c"},
      {"echo {/}", "a/b.c.d", "echo b.c.d"},
      {"echo {//}", "a/b.c.d", "echo a"},
      {"echo {/.}", "a/b.c.d", "echo b.c"},
      {"echo {.}", ".bashrc", "echo .bashrc"},
      {"echo {/.}", ".bashrc", "echo .bashrc"},
      {"echo {.}", "d/.bashrc", "echo d/.bashrc"},
      {"echo {.}", "a.b/c", "echo a.b/c"},
      {"echo {//}", "x", "echo ."},
      {"echo {//}", "/x", "echo /"},
      {"echo {/}", "a/b/", "echo ''"},
      {"echo {//}", "a/b/", "echo a/b"},
      {"echo {#} {%}", "a", "echo 7 2"},
      {"echo {.#} {/%}", "a", "echo 7 2"},
      {"echo {1} {3}", "a", "echo a "},
      {"echo {0} {x} {", "a", "echo {0} {x} {"},
      {"a{}b{}", "q", "aqbq"},
      {"", "q", ""},
  };
  for (const row &r : s_rows) EXPECT_EQ(expand1(r.tmpl, r.item), r.want) << r.tmpl << " over " << r.item;
}

TEST(ParallelTemplate, PlainValuesStayBareAndOthersAreQuoted) {
  struct row {
    const char *tmpl, *item, *want;
  };
  // A single quote inside a value closes the quotes, adds an escaped quote and opens them again. A
  // field already within single quotes shares that pair, so no second pair appears. Within double
  // quotes, the dollar sign, double quote, backquote and backslash each get a backslash, and an
  // empty value adds nothing, while a bare field needs ''.
  static const row s_rows[] = {
      {"echo {}", "x", "echo x"},
      {"echo {}", "a-b_c.d/e,f:g@h%i+j", "echo a-b_c.d/e,f:g@h%i+j"},
      {"echo {}", "", "echo ''"},
      {"echo {}", "a b", "echo 'a b'"},
      {"echo {}", "x;rm -rf ~", "echo 'x;rm -rf ~'"},
      {"echo {}", "it's", "echo 'it'\\''s'"},
      {"echo '{}'", "a b", "echo 'a b'"},
      {"echo '{}'", "it's", "echo 'it'\\''s'"},
      {"echo \"{}\"", "$HOME \"q\" `x` \\", "echo \"\\$HOME \\\"q\\\" \\`x\\` \\\\\""},
      {"echo \"{}\"", "", "echo \"\""},
  };
  for (const row &r : s_rows) EXPECT_EQ(expand1(r.tmpl, r.item), r.want) << r.tmpl << " over " << r.item;
}

TEST(ParallelTemplate, RawValuesAndTagsAreInsertedAsTheyAre) {
  // With quoting off the value goes in byte for byte, even when it holds shell syntax.
  EXPECT_EQ(expand1("{}", "echo hi; echo 'x'", false), "echo hi; echo 'x'");
  EXPECT_EQ(expand1("<{}>", "a b", false), "<a b>");
}

// The shell reads every quoted value back as exactly its bytes, whatever
// quoting surrounds the field.
TEST(ParallelTemplate, QuotedValuesSurviveTheShellInEveryContext) {
  static const char *s_items[] = {
      "a b",  "it's", "say \"hi\"", "$(touch pwned)", "`touch pwned`", "x; touch pwned", "*", "back\\slash\\",
      "two\nlines", "'\"'\"", "$HOME", "a\tb", "-n", "", "{}", "!x", "a\\'b",
  };
  struct ctx {
    const char *tmpl, *pre, *post;
  };
  static const ctx s_ctx[] = {
      {"printf '%s\\n' {}", "", ""},
      {"printf '%s\\n' '{}'", "", ""},
      {"printf '%s\\n' \"{}\"", "", ""},
      {"printf '%s\\n' pre\"{}\"post", "pre", "post"},
      {"printf '%s\\n' pre'{}'post", "pre", "post"},
      {"printf '%s\\n' \"pre$(printf %s {})post\"", "pre", "post"},
      {"printf '%s\\n' `printf %s {}`.", "", "."},
      {"printf '%s\\n' \\{}", "", ""},
  };
  testkit::TempDir dir;
  for (const ctx &c : s_ctx) {
    for (const char *item : s_items) {
      std::string want = std::string(c.pre) + item + c.post;
      // Command substitution drops trailing newlines and splits unquoted
      // results: only check what the shell itself would keep.
      bool subst = strstr(c.tmpl, "$(") || strchr(c.tmpl, '`');
      // For example, "a b" from an unquoted substitution reaches printf as two words and comes out
      // on two lines.
      if (subst && (strchr(item, '\n') || strchr(item, '\t') || strchr(item, ' ') || strchr(item, '*') || !*item))
        continue;
      std::string cmd = expand1(c.tmpl, item);
      // The command runs inside the temporary directory, so a file created by a value that ran as
      // code lands where the next check looks.
      auto r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && " + cmd);
      EXPECT_EQ(r.out, want + "\n") << c.tmpl << " over [" << item << "]: " << cmd;
      EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0) << "ran input as code: " << cmd;
    }
  }
}

// Random values made of the shell's special bytes read back exactly, in
// every quoting context at once (one shell per value).
TEST(ParallelTemplate, RandomHostileValuesReadBackExactly) {
  static const char s_bytes[] = "a b'\"\\$`;|&*?()<>{}\t!#~%-=[]^\n";
  // Each of the 100 values has 40 bytes set aside, enough for the longest one: the length is 1 + n
  // % 40, so n = 39 uses all 40.
  std::string rnd = testkit::pseudo_random_bytes(40 * 100, 9);
  testkit::TempDir dir;
  const std::string tmpl =
      "printf '[%s]\\n' {} '{}' \"{}\" x\"{}\"'{}'y \"$(printf '%s' {}; printf .)\" `printf '%s' {}; printf .`";
  for (int n = 0; n < 100; n++) {
    std::string v;
    // The cast keeps the index from going negative, and the -1 keeps the array's closing NUL out
    // of the values.
    for (int i = 0; i < 1 + n % 40; i++) v += s_bytes[static_cast<unsigned char>(rnd[n * 40 + i]) % (sizeof s_bytes - 1)];
    std::string cmd = expand1(tmpl, v.c_str());
    auto r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && " + cmd);
    // Command substitution drops trailing newlines: the "." keeps them.
    std::string want = "[" + v + "]\n[" + v + "]\n[" + v + "]\n[x" + v + v + "y]\n[" + v + ".]\n";
    // Only the first five results are compared. The sixth comes from an unquoted substitution,
    // which the shell splits in ways that depend on the value.
    EXPECT_EQ(r.out.substr(0, want.size()), want) << cmd;
    EXPECT_EQ(r.status, 0) << cmd << r.err;
  }
}

// Arbitrary templates (braces, quotes, here-document starts, backslashes
// anywhere) expand without fault, for single items and for groups.
TEST(ParallelTemplate, ArbitraryTemplatesExpandWithoutFault) {
  static const char s_bytes[] = "{}./#%123 '\"\\$`(<)-\nxa";
  std::string rnd = testkit::pseudo_random_bytes(3000 * 24, 5);
  for (int n = 0; n < 3000; n++) {
    std::string t;
    // Each template has 24 bytes set aside and uses at most 23 of them; every 24th template is
    // empty.
    for (int i = 0; i < n % 24; i++) t += s_bytes[static_cast<unsigned char>(rnd[n * 24 + i]) % (sizeof s_bytes - 1)];
    arena_holder ah;
    // The first value has a line "EOF", which can end a here-document, and the second holds an
    // unpaired quote. They take turns as the first argument.
    char v0[] = "x y\nEOF", v1[] = "a'b", v2[] = "s/t.u";
    char *args[] = {nullptr, n % 2 ? v0 : v1, v2, nullptr};
    for (int64_t nitems : {0, 2}) {
      // The pass for a group needs the joined text in slot 0, while the pass before it runs with
      // null there.
      if (nitems) args[0] = v1;
      char *out = nullptr;
      int rc = morvek_parallel_expand(t.c_str(), args, 2, nitems, nullptr, 1, 1, ah.a, &out);
      EXPECT_TRUE(rc == 0 || rc == -22) << t;
      // `out` starts as null in each pass, so this shows that it is set on success and left alone
      // on a refusal.
      EXPECT_EQ(rc == 0, out != nullptr) << t;
      // A template without fields comes back as written.
      if (rc == 0 && t.find('{') == std::string::npos) {
        // Even unbalanced quotes or an open here-document are passed through when there is no
        // field to fill.
        EXPECT_EQ(out, t);
      }
    }
  }
}

// Here-document bodies keep quotes as bytes: values there are escaped for
// the body, and a value that would end the document is refused.
TEST(ParallelTemplate, HereDocumentBodiesAreQuotedForTheBody) {
  static const char *s_items[] = {"a b", "it's", "$(touch pwned)", "`touch pwned`", "back\\slash", "\"q\"",
                                  "two\nlines", "x;touch pwned"};
  struct ctx {
    const char *tmpl, *post;
  };
  // A quoted or escaped delimiter makes the shell take the body literally, while a plain one
  // leaves the dollar sign, backquote and backslash active, so the same value needs different text
  // in each. Two documents can start on one line, with their bodies following in order. In the
  // last row << is a shift inside arithmetic, so the field after it must get normal quoting.
  static const ctx s_ctx[] = {
      {"cat <<EOF\n{}\nEOF", ""},
      {"cat << 'EOF'\n{}\nEOF", ""},
      {"cat <<\\EOF\n{}\nEOF", ""},
      {"cat <<-EOF\n\t{}\n\tEOF", ""},
      {"cat <<EOF\n{}\nEOF\nprintf '%s\\n' {}", "SAME"},
      {"cat <<A; cat <<B\n{}\nA\n{}\nB", "SAME"},
      {"echo $((1<<0)) >/dev/null; printf '%s\\n' {}", ""},
  };
  testkit::TempDir dir;
  for (const ctx &c : s_ctx) {
    for (const char *item : s_items) {
      std::string want = std::string(item) + "\n";
      // "SAME" marks the templates that hold the field twice and so print the value twice.
      if (!strcmp(c.post, "SAME")) want += want;
      std::string cmd = expand1(c.tmpl, item);
      auto r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && " + cmd);
      EXPECT_EQ(r.out, want) << c.tmpl << " over [" << item << "]: " << cmd;
      EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0) << "ran input as code: " << cmd;
    }
  }
  arena_holder ah;
  // The second line equals the delimiter, so the document would end there and the third line would
  // run as a command. No escaping can prevent that, which leaves refusal as the only answer.
  char item[] = "x\nEOF\ntouch pwned";
  char *args[] = {nullptr, item, nullptr};
  char *out = nullptr;
  EXPECT_EQ(morvek_parallel_expand("cat <<EOF\n{}\nEOF", args, 1, 0, nullptr, 1, 1, ah.a, &out), -22);
  EXPECT_EQ(morvek_parallel_expand("cat <<'EOF'\n{}\nEOF", args, 1, 0, nullptr, 1, 1, ah.a, &out), -22);
  // Outside a body the same value is plain data.
  ASSERT_EQ(morvek_parallel_expand("printf %s {}", args, 1, 0, nullptr, 1, 1, ah.a, &out), 0);
  // Inside single quotes the newlines are ordinary bytes, so the value is accepted here.
  EXPECT_STREQ(out, "printf %s 'x\nEOF\ntouch pwned'");
}

// Tells which values may stand unquoted, and so predicts what arithmetic accepts: "2" and "HOME"
// pass, while an empty value, "#x" and "a b" do not.
bool bare(const std::string &v) {
  if (v.empty()) return false;
  for (unsigned char c : v)
    if (!isalnum(c) && !strchr("_-./,:@%+", c)) return false;
  return true;
}

// The value's lines as a "<<-" document gives them back: leading tabs off.
std::string tabs_stripped(const std::string &text) {
  std::string out;
  bool at_start = true;
  for (char c : text) {
    // `at_start` is left unchanged here, so a run of several tabs is dropped as a whole. A tab
    // after other text is kept.
    if (at_start && c == '\t') continue;
    at_start = c == '\n';
    out += c;
  }
  return out;
}

// Leading tabs are removed before comparing, as "<<-" does, so both "E" and "\tE" count as the
// delimiter. The third line of "x\nE\ntouch canary" does not matter, because the second already
// matches.
bool has_delimiter_line(const std::string &v, const std::string &delim) {
  size_t a = 0;
  // The `<=` lets the piece after a final newline be looked at too, and gives an empty value one
  // empty line.
  while (a <= v.size()) {
    size_t b = v.find('\n', a);
    if (b == std::string::npos) b = v.size();
    if (tabs_stripped(v.substr(a, b - a)) == delim) return true;
    a = b + 1;
  }
  return false;
}

// Every value in every context where a template can put a field, each run
// through /bin/sh: it prints what the template prints with the value as one
// piece of data, or the expansion is refused, and the canary never runs.
TEST(ParallelTemplate, ValuesStayDataInEveryShellContext) {
  // The long run of plain letters pushes the hostile part 100 KiB into the value, so a check that
  // looks only at the start would miss it.
  const std::string big = std::string(100 * 1024, 'y') + "';touch canary;'";
  const std::vector<std::string> values = {
      "a\ntouch canary", "it's", "say \"hi\"", "$(touch canary)", "`touch canary`", "x;touch canary", "#x",
      "x<in", ">canary", "|touch canary", "&touch canary", "back\\slash\\", "E", "\tE", "x\nE\ntouch canary",
      "", "0", "2", "HOME", "1", "$", "\\", big, std::string(100 * 1024, 'y'),
  };
  // `want` gives the expected output for a value and `refuses` says whether the expansion must
  // fail instead. Both are plain function pointers, so the lambdas assigned to them cannot capture
  // anything.
  struct context {
    const char *name, *tmpl;
    std::string (*want)(const std::string &);
    bool (*refuses)(const std::string &);
    const char *why;  // the refusal's context
  };
  auto never = [](const std::string &) { return false; };
  auto angled = [](const std::string &v) { return "<" + v + ">\n"; };
  auto dollar = [](const std::string &v) { return "<$" + v + ">\n"; };
  auto arith = [](const std::string &v) {
    // Only short digit strings are converted, which keeps std::stoll within range. Other accepted
    // values, such as "HOME", name unset variables and count as 0, so the result is 1.
    bool digits = !v.empty() && v.size() < 10 && std::all_of(v.begin(), v.end(), ::isdigit);
    return "<" + std::to_string(1 + (digits ? std::stoll(v) : 0)) + ">\n";
  };
  // Some contexts change the meaning of harmless values. "2" right before > would become a
  // descriptor number, so "2>out" would take the argument away from printf. "HOME" or "1" right
  // after a dollar sign would turn into a variable. Both must come out as plain text. A field used
  // as a here-document delimiter is refused for every value.
  const context contexts[] = {
      {"plain", "printf '<%s>\\n' {}", angled, never, ""},
      {"double quotes", "printf '<%s>\\n' \"{}\"", angled, never, ""},
      {"single quotes", "printf '<%s>\\n' '{}'", angled, never, ""},
      {"inside a word", "printf '<%s>\\n' x{}y", [](const std::string &v) { return "<x" + v + "y>\n"; }, never, ""},
      {"after #", "printf '<%s>\\n' x # {}\nprintf 'end\\n'",
       [](const std::string &) -> std::string { return "<x>\nend\n"; },
       [](const std::string &v) { return v.find('\n') != std::string::npos; }, "comment"},
      {"after # with quotes", "printf '<%s>\\n' x # it's {}\nprintf 'end\\n'",
       [](const std::string &) -> std::string { return "<x>\nend\n"; },
       [](const std::string &v) { return v.find('\n') != std::string::npos; }, "comment"},
      {"here-document", "cat <<-E\n\t{}\nE\nprintf 'end\\n'",
       [](const std::string &v) { return tabs_stripped(v) + "\nend\n"; },
       [](const std::string &v) { return has_delimiter_line(v, "E"); }, "here-document"},
      {"here-document completed by the template", "cat <<E\n{}E\nE\nprintf 'end\\n'",
       [](const std::string &v) { return v + "E\nend\n"; },
       [](const std::string &v) {
         // The template adds "E" to the value's last line, so the complete lines before it are
         // compared as they are. If the value is empty or ends in a newline, that last line is "E"
         // alone and ends the document too early; "E" itself is fine, since it becomes "EE".
         size_t a = 0, b;
         while ((b = v.find('\n', a)) != std::string::npos) {
           if (v.compare(a, b - a, "E") == 0) return true;
           a = b + 1;
         }
         return a == v.size();  // the template's "E" alone on the value's last line
       },
       "here-document"},
      {"here-document delimiter", "cat <<{}\nE\nprintf 'end\\n'", [](const std::string &) -> std::string { return ""; },
       [](const std::string &) { return true; }, "here-document"},
      {"before <", "printf '<%s>\\n' {}<in", angled, never, ""},
      {"before >", "printf '<%s>\\n' {}>out; cat out", angled, never, ""},
      {"after $", "printf '<%s>\\n' ${}", dollar, never, ""},
      {"after $ in double quotes", "printf '<%s>\\n' \"${}\"", dollar, never, ""},
      {"inside $(( ))", "printf '<%s>\\n' $(( 1 + {} ))", arith, [](const std::string &v) { return !bare(v); },
       "arithmetic"},
      {"inside $(( )) in double quotes", "printf '<%s>\\n' \"$(( 1 + {} ))\"", arith,
       [](const std::string &v) { return !bare(v); }, "arithmetic"},
  };
  testkit::TempDir dir;
  // The redirection from this file has to succeed, or the shell would not run printf at all.
  testkit::write_file(dir.file("in"), "");
  // Arithmetic reads a bare name as a variable, so names used as values must be unset for the
  // expected 0 to hold on every machine.
  const std::string cd = "cd " + testkit::shell_quote(dir.path()) + " && unset E HOME y 2>/dev/null; ";
  for (const context &c : contexts) {
    for (const std::string &v : values) {
      // Two of the values are over 100 KiB long, so failure messages show only their first 20
      // bytes and their size.
      std::string shown = v.size() > 40 ? v.substr(0, 20) + "...(" + std::to_string(v.size()) + " bytes)" : v;
      arena_holder ah;
      char *args[3] = {nullptr, const_cast<char *>(v.c_str()), nullptr};
      char *out = nullptr;
      const char *why = nullptr;
      // The checked form also reports the context that caused a refusal, which is compared with
      // the table below.
      int rc = morvek_parallel_expand_checked(c.tmpl, args, 1, 0, nullptr, 1, 1, ah.a, &out, &why);
      if (c.refuses(v)) {
        EXPECT_EQ(rc, -22) << c.name << " over [" << shown << "]: " << (out ? out : "");
        EXPECT_STREQ(why ? why : "", c.why) << c.name << " over [" << shown << "]";
        // A refused value leaves no command to run.
        continue;
      }
      ASSERT_EQ(rc, 0) << c.name << " over [" << shown << "]: " << (why ? why : "");
      auto r = testkit::run_shell(cd + out);
      EXPECT_EQ(r.out, c.want(v)) << c.name << " over [" << shown << "]: " << std::string(out).substr(0, 200);
      EXPECT_NE(access(dir.file("canary").c_str(), F_OK), 0) << "ran input as code: " << c.name << ": " << out;
      // Files from this round are removed, so a canary or an old "out" cannot affect the result of
      // the next one.
      unlink(dir.file("canary").c_str());
      unlink(dir.file("out").c_str());
    }
  }
}

// A backslash before a field takes nothing from the value, and the
// quoting after it is still followed.
TEST(ParallelTemplate, BackslashBeforeAFieldKeepsTheTrackerInStep) {
  testkit::TempDir dir;
  // Taken literally, the backslash would escape the opening quote put around the first value. The
  // tracker would then have the second field's quotes the wrong way round, and the text after the
  // semicolon could run.
  std::string cmd = expand1("printf '<%s>' \\{}'{}'; echo", "a b;touch pwned");
  auto r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && " + cmd);
  EXPECT_EQ(r.out, "<a b;touch pwneda b;touch pwned>\n") << cmd;
  EXPECT_NE(access(dir.file("pwned").c_str(), F_OK), 0) << cmd;
}

TEST(ParallelTemplate, GroupsRepeatWordsAndQuoteTheListOnce) {
  // The word that holds the field is repeated for each item.
  EXPECT_EQ(expand_parts("echo x{}", {"1", "2", "3"}, 3), "echo x1 x2 x3");
  // Within quotes the whole list goes in once, since repeating the word would give separate
  // arguments.
  EXPECT_EQ(expand_parts("echo '{}'", {"1", "2", "3"}, 3), "echo '1 2 3'");
  EXPECT_EQ(expand_parts("echo {}", {"1", "2", "3"}, 3), "echo 1 2 3");
  EXPECT_EQ(expand_parts("echo {}", {"a b", "c"}, 2), "echo 'a b' c");
  EXPECT_EQ(expand_parts("echo {/}", {"d/a", "e/b"}, 2), "echo a b");
  // {#} is the number of the job, not of the item, so both copies show 1.
  EXPECT_EQ(expand_parts("echo x{}:{#}", {"1", "2"}, 2), "echo x1:1 x2:1");
  // Columns (no grouping): the whole field passes each column as one word.
  EXPECT_EQ(expand_parts("echo {}", {"a", "b c"}, 0), "echo a 'b c'");
  EXPECT_EQ(expand_parts("echo {2}-{1}", {"a", "b"}, 0), "echo b-a");
  // A path form works on the joined text "a.x b.y", so just the last extension goes, and the
  // result is quoted as one word.
  EXPECT_EQ(expand_parts("echo {.}", {"a.x", "b.y"}, 0), "echo 'a.x b'");
  EXPECT_EQ(expand_parts("echo {3}", {"a", "b"}, 0), "echo ");
}

TEST(ParallelTemplate, HeaderNamesPickColumns) {
  char n0[] = "name", n1[] = "size";
  // Slot 0 is empty so that each name has the same index as its column in the arguments.
  char *names[] = {nullptr, n0, n1, nullptr};
  EXPECT_EQ(expand_parts("echo {size}:{name} {other}", {"f", "10"}, 0, names), "echo 10:f {other}");
  // Path forms work on named columns as well: "d/f" gives "f".
  EXPECT_EQ(expand_parts("echo {/name}", {"d/f", "10"}, 0, names), "echo f");
}

TEST(ParallelTemplate, AppendsTheInputOnlyWithoutAnyBrace) {
  arena_holder ah;
  char item[] = "f g";
  char *args[] = {nullptr, item, nullptr};
  morvek_parallel_job_t job{};
  job.args = args;
  job.nargs = 1;
  char *out = nullptr;
  ASSERT_EQ(morvek_parallel_command("wc -l", &job, nullptr, true, true, ah.a, &out), 0);
  EXPECT_STREQ(out, "wc -l 'f g'");
  // Any opening brace turns appending off, even one that starts no field, so the item does not
  // appear in the command at all.
  ASSERT_EQ(morvek_parallel_command("echo a{b", &job, nullptr, true, true, ah.a, &out), 0);
  EXPECT_STREQ(out, "echo a{b");
  // Columns or a group are appended as one quoted word each.
  char j0[] = "1 x y", c1[] = "1", c2[] = "x y";
  // Slot 0 holds the joined text "1 x y", but the columns are appended one by one, so "x y" stays
  // a single argument.
  char *args2[] = {j0, c1, c2, nullptr};
  job.args = args2;
  job.nargs = 2;
  ASSERT_EQ(morvek_parallel_command("echo", &job, nullptr, true, true, ah.a, &out), 0);
  EXPECT_STREQ(out, "echo 1 'x y'");
}

TEST(ParallelTemplate, ColumnsAreTheTextsBetweenMatches) {
  struct row {
    const char *text, *pattern;
    std::vector<std::string> want;
  };
  // A separator at either end produces an empty column, so ",a," has three. A pattern that matches
  // a run of blanks treats the run as one separator. Text without a match, even empty text, is one
  // column.
  const row rows[] = {
      {"a,b", ",", {"a", "b"}},
      {",a,", ",", {"", "a", ""}},
      {"a  b\tc", "[ \t]+", {"a", "b", "c"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
  };
  for (const row &r : rows) {
    arena_holder ah;
    char **cols = nullptr;
    size_t n = 0;
    ASSERT_EQ(morvek_parallel_colsep_split(ah.a, r.text, r.pattern, &cols, &n), 0) << r.text;
    ASSERT_EQ(n, r.want.size()) << r.text;
    // The columns start at index 1, the layout the expansion takes for its arguments.
    EXPECT_EQ(cols[0], nullptr);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(cols[i + 1], r.want[i]) << r.text;
  }
  arena_holder ah;
  char **cols = nullptr;
  size_t n = 0;
  // The unclosed bracket is not a valid regular expression, and that is reported as -1.
  EXPECT_EQ(morvek_parallel_colsep_split(ah.a, "a", "(", &cols, &n), -1);
}

TEST(ParallelTemplate, ExpandRefusesMissingArguments) {
  arena_holder ah;
  char *out = nullptr;
  EXPECT_EQ(morvek_parallel_expand(nullptr, nullptr, 0, 0, nullptr, 1, 1, ah.a, &out), -22);
  EXPECT_EQ(morvek_parallel_expand("x", nullptr, 0, 0, nullptr, 1, 1, nullptr, &out), -22);
  EXPECT_EQ(morvek_parallel_expand("x", nullptr, 0, 0, nullptr, 1, 1, ah.a, nullptr), -22);
  // Having no arguments is allowed when the count is 0; the field then gives nothing, not even ''.
  ASSERT_EQ(morvek_parallel_expand("echo {}", nullptr, 0, 0, nullptr, 1, 1, ah.a, &out), 0);
  EXPECT_STREQ(out, "echo ");
}

TEST(ParallelTemplate, BlocksEndAfterTheirLastNewline) {
  struct row {
    const char *data;
    size_t block, want;
  };
  // With a limit of 7, the last newline of "ab\ncd\nef" within reach is the sixth byte, so the cut
  // is at 6; with 5 it is the third. Without a newline in reach the block is filled to the limit.
  // A newline that is the last byte allowed still counts, so "abc\n" is cut at 4.
  static const row s_rows[] = {
      {"ab\ncd\nef", 7, 6}, {"ab\ncd\nef", 5, 3}, {"abcdefgh", 4, 4}, {"abc\n", 4, 4}, {"\nabcdef", 4, 1},
  };
  for (const row &r : s_rows)
    EXPECT_EQ(morvek_parallel_block_cut(r.data, strlen(r.data), r.block), r.want) << r.data << " / " << r.block;
}

TEST(ParallelTemplate, BufferGrowsByDoubling) {
  morvek_parallel_buf_t b{};
  EXPECT_EQ(morvek_parallel_buf_append(&b, "x", 0), 0);
  // Appending nothing allocates nothing.
  EXPECT_EQ(b.data, nullptr);
  ASSERT_EQ(morvek_parallel_buf_append(&b, "abc", 3), 0);
  EXPECT_EQ(b.capacity, 256u);
  std::string big(300, 'y');
  ASSERT_EQ(morvek_parallel_buf_append(&b, big.data(), big.size()), 0);
  // 3 + 300 = 303 bytes no longer fit in 256, and doubling once is enough.
  EXPECT_EQ(b.capacity, 512u);
  // Building the string from the bare pointer also checks that the buffer ends in a NUL byte after
  // the growth.
  EXPECT_EQ(std::string(b.data), "abc" + big);
  // This buffer does not belong to an arena, so it has to be freed by hand.
  morvek_parallel_buf_free(&b);
}

}  // namespace
