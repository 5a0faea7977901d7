// text_transform, regex_test, regex_replace and json_validate: agreement with
// base64, xxd, sort, uniq, grep -Eob and sed -E, the Part's edge cases, the
// caps, and a pattern that outruns its time limit without leaving a child.
#include <dirent.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/data/data_kit.h"

namespace {

// The tests reach the tools through the inherited call, which returns a DataCall with the return
// code and the output text. SetUp hands the registration function and the four tool names to the
// base.
struct TextTools : DataTest {
  void SetUp() override {
    use(morvek_tool_text_register, 4, {"text_transform", "regex_test", "regex_replace", "json_validate"});
  }
  // op is spliced between quotes as it stands, so it must hold nothing that JSON needs escaped.
  // input goes through jstr, which must supply the quotes as well, since the literals around it
  // have none.
  DataCall tt(const char *op, const std::string &input) {
    return call("text_transform", std::string("{\"op\":\"") + op + "\",\"input\":" + jstr(input) + "}");
  }
};

TEST_F(TextTools, TransformEdgeCases) {
  struct tt_case {
    const char *op;
    std::string input;
    int rc;
    std::string out;
  };
  // The decoders put a byte count line before the data: "DE ad\nBE ef" gives 4 bytes, its space
  // and line break skipped. sort keeps the ending of its input, so "b\na" comes back without a
  // final LF. uniq drops only neighbouring repeats, so the last a of "a\na\nb\na" stays. trim cuts
  // spaces, tabs, CR and LF but stops at \v and \f. Malformed data gives rc -1, while an unknown
  // op gives MORVEK_TOOLS_EINVAL.
  const tt_case cases[] = {
      {"hex_decode", "DE ad\nBE ef", 0, "[hex_decode: 4 bytes]\n\xDE\xAD\xBE\xEF"},
      {"hex_decode", "abc", -1, "hex_decode: odd number of hex digits"},
      {"hex_decode", "zz", -1, "hex_decode: non-hex character in input"},
      {"hex_encode", "\x01\xFFz", 0, "01ff7a"},
      {"url_encode", "a b/c", 0, "a%20b%2Fc"},
      {"url_encode", "-._~\xC3\xA9", 0, "-._~%C3%A9"},
      {"url_decode", "a+b%2f", 0, "a b/"},
      {"url_decode", "%4", -1, "url_decode: truncated '%XX' escape"},
      {"url_decode", "%zz", -1, "url_decode: non-hex digit in '%XX' escape"},
      {"base64_encode", "hello", 0, "aGVsbG8="},
      {"base64_decode", "aGVsbG8=", 0, "[base64_decode: 5 bytes]\nhello"},
      {"base64_decode", "a$b", -1, "base64_decode: invalid base64 input"},
      {"base64_decode", "", 0, "[base64_decode: 0 bytes]\n"},
      {"base64_decode", "=", 0, "[base64_decode: 0 bytes]\n"},
      {"base64_decode", "aGk=\r\n", 0, "[base64_decode: 2 bytes]\nhi"},
      {"sort", "b\na\n", 0, "a\nb\n"},
      {"sort", "b\na", 0, "a\nb"},
      {"sort", "", 0, ""},
      {"sort", "\n", 0, "\n"},
      {"sort", "b\n\na\n", 0, "\na\nb\n"},
      {"uniq", "a\na\nb\na", 0, "a\nb\na"},
      {"reverse_lines", "1\n2\n3\n", 0, "3\n2\n1\n"},
      {"trim", " \t\v x \f\r\n", 0, "\v x \f"},
      {"upper", "abc\xC3\xA9z", 0, "ABC\xC3\xA9Z"},
      {"lower", "ABC-Z", 0, "abc-z"},
      {"rot13", "x", MORVEK_TOOLS_EINVAL, "text_transform: unknown op 'rot13'"},
  };
  for (const tt_case &c : cases) {
    DataCall r = tt(c.op, c.input);
    EXPECT_EQ(r.rc, c.rc) << c.op << " " << c.input;
    EXPECT_EQ(r.out, c.out) << c.op << " " << c.input;
  }
  EXPECT_EQ(call("text_transform", R"({"input":"x"})").out, "missing 'op'");
  EXPECT_EQ(call("text_transform", R"({"op":"sort"})").out, "missing 'input'");
  // 1 MiB is 1048576 bytes, so this is the shortest input the cap must refuse.
  DataCall r = tt("sort", std::string(1048577, 'a'));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, "text_transform: input exceeds 1 MiB cap (1048577 bytes)");
}

TEST_F(TextTools, TransformAgreesWithCoreutils) {
  MORVEK_NEED_PEER("base64");
  MORVEK_NEED_PEER("xxd");
  MORVEK_NEED_PEER("sort");
  MORVEK_NEED_PEER("uniq");
  std::string bytes;
  for (int i = 1; i < 256; i++) bytes += static_cast<char>(i);  // every byte but NUL
  std::vector<std::string> inputs = {"", "x", bytes, testkit::pseudo_random_bytes(3000, 5)};
  // The reference edits the last entry in place. Only the pseudo-random one can hold a NUL, and
  // turning each into 'n' leaves all four inputs without one.
  for (char &c : inputs.back())
    if (!c) c = 'n';
  for (const std::string &in : inputs) {
    // base64 wraps its output unless -w0 is given, and xxd -p breaks lines too, hence the tr
    // below; the tools must answer with one unbroken line.
    EXPECT_EQ(tt("base64_encode", in).out, testkit::run_shell("base64 -w0", in).out);
    EXPECT_EQ(tt("hex_encode", in).out, testkit::run_shell("xxd -p | tr -d '\\n'", in).out);
  }
  // Lines with bytes above 0x7f, blanks and duplicates, with and without a final LF.
  std::string lines;
  // A fixed start makes the 500 lines the same on every run. The index comes from the upper bits
  // because the low bits of such a generator repeat after short periods, and "a" stands twice
  // among the ten words to make neighbouring repeats likelier.
  unsigned seed = 7;
  for (int i = 0; i < 500; i++) {
    seed = seed * 1103515245 + 12345;
    static const char *const words[] = {"b", "a", "\xC3\xA9t\xC3\xA9", "B", "", "a b", "~", "a", "Z\t", "\x7f"};
    lines += std::string(words[(seed >> 16) % 10]) + "\n";
  }
  for (const std::string &in : {lines, lines.substr(0, lines.size() - 1)}) {
    // The C locale makes sort compare plain bytes, so "B" comes before "a" and bytes above 0x7f
    // come last; another locale could order or equate lines differently.
    std::string sorted = testkit::run_shell("LC_ALL=C sort", in).out;
    std::string uniq = testkit::run_shell("LC_ALL=C uniq", in).out;
    // Read from the input and not from the loop position: if the last word drawn is the empty one,
    // the shortened text still ends with LF.
    bool lf = in.back() == '\n';
    // The peers always end with LF; the tool only when the input did.
    EXPECT_EQ(tt("sort", in).out + (lf ? "" : "\n"), sorted);
    EXPECT_EQ(tt("uniq", in).out + (lf ? "" : "\n"), uniq);
  }
}

// offset:match lines from the tool's report, as grep -ob prints them.
std::string offsets(const std::string &report) {
  // Each record reads "#N offset=O len=L", then "  match: TEXT" on the next line. For "#1 offset=1
  // len=1\n  match: b\n" the result is "1:b\n". The added 8, 5 and 9 are the lengths of the three
  // labels searched for.
  std::string r;
  for (size_t at = report.find("#"); at != std::string::npos; at = report.find("\n#", at + 1)) {
    size_t off = report.find(" offset=", at), len = report.find(" len=", at), m = report.find("  match: ", at);
    if (off == std::string::npos || len == std::string::npos || m == std::string::npos) break;
    // The match is cut by its reported length and not at the line end, so a wrong len shows up as
    // a difference from grep. stoul stops by itself at the first character after the digits.
    size_t n = std::stoul(report.substr(len + 5));
    r += report.substr(off + 8, len - off - 8) + ":" + report.substr(m + 9, n) + "\n";
    at = m;
  }
  return r;
}

TEST_F(TextTools, RegexAgreesWithGrepAndSed) {
  MORVEK_NEED_PEER("grep");
  MORVEK_NEED_PEER("sed");
  struct rx_case {
    const char *pattern, *text, *replacement;
  };
  // The replacements cover "&" for the whole match, group references and an escaped backslash. A
  // repeated group yields its last round, so "xxababcdyycd" becomes "xx[cd]yy[cd]"; a group that
  // took no part yields nothing, so "xy x xy" becomes "yx x yx".
  const rx_case cases[] = {
      {"[0-9]+", "a1 b22 c333 d", "<&>"},
      {"(ab|cd)+", "xxababcdyycd", "[\\1]"},
      {"[[:upper:]][a-z]*", "Hello World FOO bar", "_"},
      {"o{2,}", "fo foo fooo", "0"},
      {"a.c", "abc a-c a\tc", "X"},
      {"\\.", "a.b.c", "\\\\."},
      {"(x)(y)?", "xy x xy", "\\2\\1"},
      {"^a|b$", "ab", "-"},
  };
  for (const rx_case &c : cases) {
    DataCall r = call("regex_test", "{\"pattern\":" + jstr(c.pattern) + ",\"text\":" + jstr(c.text) + ",\"mode\":\"find_all\"}");
    EXPECT_EQ(r.rc, 0) << c.pattern << r.out;
    // The added LF makes the text one complete line for grep, so its byte offsets count from the
    // start of the text just as the tool's do. Table texts must therefore stay free of line
    // breaks.
    std::string grep = testkit::run_shell("grep -Eob " + testkit::shell_quote(c.pattern), std::string(c.text) + "\n").out;
    EXPECT_EQ(offsets(r.out), grep) << c.pattern << "\n" << r.out;
    for (bool all : {true, false}) {
      DataCall rr = call("regex_replace", "{\"pattern\":" + jstr(c.pattern) + ",\"text\":" + jstr(c.text) +
                                              ",\"replacement\":" + jstr(c.replacement) +
                                              ",\"replace_all\":" + (all ? "true" : "false") + "}");
      EXPECT_EQ(rr.rc, 0) << c.pattern << rr.out;
      // "/" delimits the sed script, so it is escaped in the pattern. The replacement goes in as
      // it is and must not contain one. Without the g flag sed changes only the first match, which
      // is what replace_all false has to equal.
      std::string script = std::string("s/") + testkit::replace_all(c.pattern, "/", "\\/") + "/" + c.replacement + "/" + (all ? "g" : "");
      std::string sed = testkit::run_shell("sed -E " + testkit::shell_quote(script), std::string(c.text) + "\n").out;
      // The tool's first line is its count of replacements, which sed does not print. The
      // assertion has to come before the substr: with npos, nl + 1 would wrap to 0 and compare the
      // whole output.
      size_t nl = rr.out.find('\n');
      ASSERT_NE(nl, std::string::npos) << rr.out;
      EXPECT_EQ(rr.out.substr(nl + 1) + "\n", sed) << c.pattern << " all=" << all;
    }
  }
  // Empty matches are reported, which grep -o never prints.
  DataCall r = call("regex_test", R"({"pattern":"x*","text":"ab","mode":"find_all"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("#1 offset=0 len=0"), std::string::npos) << r.out;
  // The whole text is one subject: "^" matches only at its start.
  r = call("regex_test", R"({"pattern":"^b","text":"a\nb","mode":"find_all"})");
  EXPECT_EQ(r.out, "no match");
}

TEST_F(TextTools, RegexAnswers) {
  struct rx_case {
    const char *tool;
    std::string args;
    int rc;
    const char *out;  // exact, or a prefix when it ends with "*"
  };
  // replace_all false wins over max_replacements 5, while a limit of 0 or 5000 still lets all
  // three matches be replaced. An empty pattern counts as missing, an empty replacement does not.
  // Invalid JSON is an answer with rc 0; only a missing argument is an error. 9223372036854775808
  // is one above the largest signed 64-bit integer. The J delimiter is needed because "(a)"
  // contains the characters that would end a plain raw string.
  const rx_case cases[] = {
      {"regex_test", R"({"pattern":"z","text":"abc"})", 0, "no match"},
      {"regex_test", R"({"pattern":"B","text":"abc","icase":true})", 0, "#1 offset=1 len=1\n  match: b\n"},
      {"regex_test", R"({"pattern":"(","text":"abc"})", MORVEK_TOOLS_EINVAL, "regex_test: pattern compile failed: *"},
      {"regex_test", R"({"pattern":"a","text":"abc","mode":"all"})", MORVEK_TOOLS_EINVAL, "regex_test: unknown mode 'all'"},
      {"regex_test", R"({"pattern":"","text":"abc"})", MORVEK_TOOLS_EINVAL, "missing 'pattern'"},
      {"regex_test", R"({"pattern":"a"})", MORVEK_TOOLS_EINVAL, "missing 'text'"},
      {"regex_replace", R"({"pattern":"a","text":"aaa","replacement":"b","replace_all":false,"max_replacements":5})", 0,
       "[regex_replace: 1 replacement(s)]\nbaa"},
      {"regex_replace", R"({"pattern":"a","text":"aaa","replacement":"b","max_replacements":2})", 0,
       "[regex_replace: 2 replacement(s)]\nbba"},
      {"regex_replace", R"({"pattern":"a","text":"aaa","replacement":"b","max_replacements":0})", 0,
       "[regex_replace: 3 replacement(s)]\nbbb"},
      {"regex_replace", R"({"pattern":"a","text":"aaa","replacement":"b","max_replacements":5000})", 0,
       "[regex_replace: 3 replacement(s)]\nbbb"},
      {"regex_replace", R"J({"pattern":"(a)","text":"xa","replacement":"[\\1&]","expand_replacement":false})J", 0,
       "[regex_replace: 1 replacement(s)]\nx[\\1&]"},
      {"regex_replace", R"({"pattern":"a","text":"x"})", MORVEK_TOOLS_EINVAL, "missing 'replacement'"},
      {"regex_replace", R"({"pattern":"[","text":"x","replacement":""})", MORVEK_TOOLS_EINVAL,
       "regex_replace: pattern compile failed: *"},
      {"json_validate", R"({"text":"[1,2]"})", 0, "valid: root_type=array, bytes=5"},
      {"json_validate", R"({"text":"true"})", 0, "valid: root_type=bool, bytes=4"},
      {"json_validate", R"({"text":"1.5"})", 0, "valid: root_type=real, bytes=3"},
      {"json_validate", R"({"text":"{\"a\":1,}"})", 0, "invalid: syntax error (rc=-1000)"},
      {"json_validate", R"({"text":"[1,"})", 0, "invalid: input truncated mid-stream (rc=-1002)"},
      {"json_validate", R"({"text":"9223372036854775808"})", 0, "invalid: numeric value out of range (rc=-1003)"},
      {"json_validate", R"({})", MORVEK_TOOLS_EINVAL, "missing 'text'"},
  };
  for (const rx_case &c : cases) {
    DataCall r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args << r.out;
    std::string want = c.out;
    // rfind with position 0 can match only at the start, so it tests for a prefix without scanning
    // further. An expected text that really ends in "*" cannot be written in this table.
    if (!want.empty() && want.back() == '*') EXPECT_EQ(r.out.rfind(want.substr(0, want.size() - 1), 0), 0u) << r.out;
    else EXPECT_EQ(r.out, want) << c.args;
  }
  // The brackets are never closed either, so getting -1001 and not -1002 shows that the depth
  // limit is met before the end of the text.
  std::string deep(200, '[');
  EXPECT_EQ(call("json_validate", "{\"text\":" + jstr(deep) + "}").out, "invalid: nesting depth exceeded (rc=-1001)");
  // Each cap is tried with one byte too many: 65536 + 1 here, 8192 + 1 for the replacement,
  // 1048576 + 1 for the JSON text. Letters and digits need no escaping, so they are spliced in
  // directly.
  std::string big(65537, 'a');
  DataCall r = call("regex_test", "{\"pattern\":\"a\",\"text\":\"" + big + "\"}");
  EXPECT_EQ(r.out, "regex_test: text exceeds 64 KiB cap (65537 bytes) \xE2\x80\x94 backtracking ERE is unbounded on adversarial input");
  r = call("regex_replace", "{\"pattern\":\"a\",\"replacement\":\"\",\"text\":\"" + big + "\"}");
  EXPECT_EQ(r.out, "regex_replace: text exceeds 64 KiB cap (65537 bytes)");
  r = call("regex_replace", "{\"pattern\":\"a\",\"text\":\"a\",\"replacement\":\"" + std::string(8193, 'r') + "\"}");
  EXPECT_EQ(r.out, "regex_replace: replacement exceeds 8 KiB cap (8193 bytes)");
  r = call("json_validate", "{\"text\":\"" + std::string(1048577, '1') + "\"}");
  EXPECT_EQ(r.out, "json_validate: text exceeds 1 MiB cap (1048577 bytes)");
}

// The pids of this process's children, zombies included, from every thread.
std::set<std::string> children() {
  // The kernel lists children under the thread that created them, so each task directory is read
  // and the pids merged. A set makes two snapshots comparable whatever order the threads are
  // visited in.
  std::set<std::string> pids;
  DIR *d = opendir("/proc/self/task");
  while (d) {
    dirent *e = readdir(d);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    std::istringstream in(testkit::read_file(std::string("/proc/self/task/") + e->d_name + "/children"));
    std::string pid;
    while (in >> pid) pids.insert(pid);
  }
  if (d) closedir(d);
  return pids;
}

TEST_F(TextTools, SlowPatternTimesOutAndLeavesNoChild) {
  // Back-references make the matcher try every split of a long near-match.
  std::string args = "{\"pattern\":" + jstr("(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1x") + ",\"text\":\"" +
                     std::string(300, 'a') + "!\"}";
  // Taken before the call, so that children the process already had do not count against the tool.
  std::set<std::string> before = children();
  DataCall r = call("regex_test", args);
  // A timeout is reported as a result, with rc 0 and a truncation marker, not as a tool failure.
  // The "x" the pattern ends with never occurs in the text, so no split can succeed early.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out,
            "regex_test: pattern timed out after 5000 ms.\n[morvek-truncated: kind=timeout captured=5000 total=unknown "
            "hint=\"regex evaluation exceeded 5000 ms \xE2\x80\x94 simplify the pattern (catastrophic backtracking "
            "suspected)\"]\n");
  // The runner killed and reaped its child: no process of ours is left.
  EXPECT_EQ(children(), before);
}

}  // namespace
