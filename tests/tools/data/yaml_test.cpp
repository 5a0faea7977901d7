// The YAML subset reader and its two tools: the reader's edge cases as one
// table, the caps that keep hostile input bounded (alias expansion, flow
// nesting), number and UTF-8 handling, comments after quoted values, and
// agreement with python3-yaml's safe_load on subset documents, with the
// intended divergences listed.
#include <stdlib.h>

#include <string>

#include "tools/data/data_kit.h"
#include "tools/data/yaml.h"

namespace {

// The JSON text, or "error: <message>".
std::string y2j(const std::string &text) {
  // The reader fills the struct, and out is released on both paths, so it must hold null or a
  // malloc'd block after a failure too. The text is copied by length before the free, and error is
  // read only when rc is not 0.
  morvek_yaml_parser_t p;
  int rc = morvek_yaml_to_json(text.data(), text.size(), &p);
  std::string r = rc == 0 ? std::string(p.out, p.out_len) : "error: " + std::string(p.error);
  free(p.out);
  return r;
}

// want is compared with what y2j returns, so a refusal is written with the "error: " prefix in
// front of the reader's own message.
struct yaml_case {
  const char *yaml;
  const char *want;
};

// Block scalars show the line rules. "|" keeps each break, giving "l1\n\nl2\n"; ">" joins lines
// with a space and turns one blank line into one break, giving "l1\nl2\n". A deeper line inside a
// folded block keeps its breaks and its extra indent, hence "a b\n  c\nd\n". "-" drops the final
// LF and "+" keeps the blank lines at the end.
TEST(YamlReader, EdgeCases) {
  // A list must be indented deeper than its key, so "b:\n- x\n" is refused. Tabs are refused in
  // indentation even on blank or comment lines, but allowed after the colon. An alias needs an
  // earlier anchor, and a name defined twice yields its latest value. Reading stops at "...",
  // whatever follows. In flow sequences a doubled or final comma is skipped, while a leading one
  // is an error; "*n" as a flow key is plain text.
  const yaml_case cases[] = {
      {"a: 1\nb:\n  - x\n  - y\n", R"({"a":1,"b":["x","y"]})"},
      {"b:\n- x\n", "error: yaml: line 2: extra content after document (possible dedent / second top-level node)"},
      {"- name: a\n  tags:\n    - t1\n", R"([{"name":"a","tags":["t1"]}])"},
      {"-\n  k: v\n", R"([{"k":"v"}])"},
      {"x: |\n  l1\n\n  l2\n", R"({"x":"l1\n\nl2\n"})"},
      {"x: >\n  l1\n\n  l2\n", R"({"x":"l1\nl2\n"})"},
      {"x: |-\n  l1\n\n  l2\n", R"({"x":"l1\n\nl2"})"},
      {"x: |+\n  l1\n\n  l2\n\n\ny: 1\n", R"({"x":"l1\n\nl2\n\n\n","y":1})"},
      {"x: >\n  a\n  b\n    c\n  d\n", R"({"x":"a b\n  c\nd\n"})"},
      {"x: |\ny: 1\n", R"({"x":"","y":1})"},
      {"\tx: 1\n", "error: yaml: line 1: tab character in indentation (subset: spaces only)"},
      {"a: 1\n\t\n", "error: yaml: line 2: tab character in indentation (subset: spaces only)"},
      {"a: 1\n\t# note\n", "error: yaml: line 2: tab character in indentation (subset: spaces only)"},
      {"a:\t1\n", R"({"a":1})"},
      {"---\na: 1\n---\nb: 2\n", "error: yaml: line 3: multi-document (--- after first doc) not supported in subset"},
      {"a: 1\n---\n", "error: yaml: line 2: multi-document (--- after first doc) not supported in subset"},
      {"--- # start\na: 1\n", R"({"a":1})"},
      {"a: 1\n...\nanything", R"({"a":1})"},
      {"a: &x 1\nb: *x\n", R"({"a":1,"b":1})"},
      {"b: *x\na: &x 1\n", "error: yaml: line 1: unknown anchor `&x`"},
      {"x: &a\n  k: v\ny: *a\n", R"({"x":{"k":"v"},"y":{"k":"v"}})"},
      {"x: &a v\ny: *a\n", R"({"x":"v","y":"v"})"},
      {"a: &x 1\nx: &x 2\ny: *x\n", R"({"a":1,"x":2,"y":2})"},
      {"x: *a junk\n", "error: yaml: line 1: malformed alias `*\xE2\x80\xA6`"},
      {"- &s\n  k: v\n- *s\n", R"([{"k":"v"},{"k":"v"}])"},
      {"key: # note\n", R"({"key":"# note"})"},
      {"- 'a' # note\n", R"(["a"])"},
      {"", "null"},
      {"# only\n\n# comments\n", "null"},
      {"hello\n", "error: yaml: line 1: expected mapping entry 'key:' but found a scalar"},
      {"a: yes\nb: Yes\nc: yES\nd: ~\ne: 0x1F\nf: -3.5\ng: off\nh: NULL\n",
       R"({"a":true,"b":true,"c":"yES","d":null,"e":"0x1F","f":-3.5,"g":false,"h":null})"},
      {"a: \"t\\tb\"\nb: \"\\u00e9\"\nc: 'it''s'\nd: \"open\n", R"({"a":"t\tb","b":"é","c":"it's","d":"\"open"})"},
      {"a: \"\\ud800\"\n", "error: yaml: line 1: surrogate \\ud800 (subset: BMP only, no pairs)"},
      {"a: \"x\\\"\n", "error: yaml: line 1: dangling backslash in double-quoted string"},
      {"a: \"\\u12\"\n", "error: yaml: line 1: short \\u escape"},
      {"a: \"\\u12zz\"\n", "error: yaml: line 1: bad hex in \\u escape"},
      {"a: \"\\q\"\n", "error: yaml: line 1: unsupported \\q escape"},
      {"a: \"\\u0000\"\n", R"({"a":"\u0000"})"},
      {"x: [1, [2, 3], {a: b}]\n", R"({"x":[1,[2,3],{"a":"b"}]})"},
      {"x: [1, 2\n", "error: yaml: unterminated flow sequence (missing ])"},
      {"x: [,1]\n", "error: yaml: flow sequence: empty entry before ','"},
      {"x: [1,,2,]\n", R"({"x":[1,2]})"},
      {"x: {a: , b: 1}\n", R"({"x":{"a":null,"b":1}})"},
      {"x: {a}\n", "error: yaml: flow mapping: expected ':' after key"},
      {"x: {,a: 1}\n", "error: yaml: flow mapping: empty entry before ','"},
      {"x: {a: 1\n", "error: yaml: unterminated flow mapping (missing })"},
      {"x: [1] z\n", "error: yaml: line 1: trailing junk after flow sequence"},
      {"x: {'a b': \"c, d\", *n: 1}\n", R"({"x":{"a b":"c, d","*n":1}})"},
      {"x: !!str 5\n", "error: yaml: line 1: explicit tags (!) not supported in subset"},
      {"<<: *base\n", "error: yaml: line 1: merge keys (<<) not supported in subset"},
      {"x: <<\n", "error: yaml: line 1: merge keys (<<) not supported in subset"},
      {"x: |2\n  a\n", "error: yaml: line 1: unrecognised block scalar header at \"|\"; supported: |, |-, |+, >, >-, >+ (no explicit indentation indicators)"},
      {"1: a\nnull: x\ntrue: 2\n", R"({"1":"a","null":"x","true":2})"},
      {"'q k': 1\n\"d\\\"k\": 2\n", R"({"q k":1,"d\"k":2})"},
      {"'open: 1\n", "error: yaml: line 1: unterminated quoted key"},
      {"'k' : 1\n", "error: yaml: line 1: expected ':' after quoted key"},
      {"a:\n  b: 1\n c: 2\n", "error: yaml: line 3: extra content after document (possible dedent / second top-level node)"},
      {"- - a\n", R"(["- a"])"},
      {"- {a: 1}\n- [2]\n", R"([{"a":1},[2]])"},
      {"- a: 1\n  b:\n    c: 2\n  d: |\n    t\n- e\n", R"([{"a":1,"b":{"c":2},"d":"t\n"},"e"])"},
      {"- &e 1\n", "[1]"},
      {"a: &\n", "error: yaml: line 1: missing anchor name after `&`"},
      {"x: \"a # b\" # note\ny: 'it''s # x' # c\nz: [1, 2] # n\n- \n", "error: yaml: line 4: extra content after document (possible dedent / second top-level node)"},
  };
  // The document is printed on failure because the table has no case names.
  for (const yaml_case &c : cases) EXPECT_EQ(y2j(c.yaml), c.want) << c.yaml;
  // Nesting: seventeen block levels are read, eighteen are refused.
  auto nested = [](int levels) {
    // Writes one key per level, each two spaces deeper, and a last mapping below them: nested(2)
    // is "k0:\n  k1:\n    v: 1\n". The argument is thus one less than the number of mappings, so
    // 16 makes the seventeen that pass and 17 the eighteen that fail.
    std::string s;
    for (int i = 0; i < levels; i++) s += std::string(static_cast<size_t>(2 * i), ' ') + "k" + std::to_string(i) + ":\n";
    return s + std::string(static_cast<size_t>(2 * levels), ' ') + "v: 1\n";
  };
  // Only the start of the answer is checked, which is enough to tell JSON from an "error: " text.
  EXPECT_EQ(y2j(nested(16)).rfind("{\"k0\":{", 0), 0u) << y2j(nested(16));
  EXPECT_EQ(y2j(nested(17)), "error: yaml: nesting exceeds 16 levels (subset cap)");
  // Anchors: 64 names, a 65th refused; names up to 63 bytes.
  std::string many;
  for (int i = 0; i < 64; i++) many += "a" + std::to_string(i) + ": &n" + std::to_string(i) + " 1\n";
  EXPECT_EQ(y2j(many).rfind("{", 0), 0u);
  EXPECT_EQ(y2j(many + "z: &extra 2\n"), "error: yaml: line 65: too many anchors (cap 64)");
  // 63 bytes is the longest name accepted; the next check adds one byte and must be refused, not
  // shortened.
  EXPECT_EQ(y2j("a: &" + std::string(63, 'n') + " 1\n"), R"({"a":1})");
  EXPECT_EQ(y2j("a: &" + std::string(64, 'n') + " 1\n"), "error: yaml: line 1: anchor name too long (max 63)");
}

TEST(YamlReader, CommentsAfterQuotedValues) {
  // The closing quote has to be found before a "#" may start a comment. A doubled single quote and
  // a backslashed double quote do not close the string, so 'it''s # x' keeps its "#" and only "#
  // c" goes. The rule has to hold for values of keys, for list items and for keys inside list
  // items alike.
  const yaml_case cases[] = {
      {"x: \"a # b\"\n", R"({"x":"a # b"})"},
      {"x: \"a # b\" # note\n", R"({"x":"a # b"})"},
      {"x: 'it''s # x' # c\n", R"({"x":"it's # x"})"},
      {"x: \"q\\\" # in\" # out\n", R"({"x":"q\" # in"})"},
      {"- \"a # b\" # c\n- 'd #' \n", R"(["a # b","d #"])"},
      {"- k: v\n  m: \"n # o\" # p\n", R"([{"k":"v","m":"n # o"}])"},
      {"x: \"open # cut\n", R"({"x":"\"open"})"},  // unclosed: cut as any plain value
      {"x: a # b\n", R"({"x":"a"})"},
  };
  for (const yaml_case &c : cases) EXPECT_EQ(y2j(c.yaml), c.want) << c.yaml;
}

TEST(YamlReader, NumbersAreValidJson) {
  // JSON allows no leading plus, no bare point at either end and no leading zeros. The reader
  // repairs the first two, so +5 becomes 5, .5 becomes 0.5 and 5. becomes 5.0. It quotes what it
  // does not take as a number, such as 007 or 1e. Exponents are copied as written, so 12e-3 is not
  // worked out. Flow entries follow the same rules.
  const yaml_case cases[] = {
      {"a: +5\n", R"({"a":5})"},          {"a: .5\n", R"({"a":0.5})"},
      {"a: 5.\n", R"({"a":5.0})"},        {"a: -.5e3\n", R"({"a":-0.5e3})"},
      {"a: +.5\n", R"({"a":0.5})"},       {"a: 1.5e3\n", R"({"a":1.5e3})"},
      {"a: 007\n", R"({"a":"007"})"},     {"a: -01.5\n", R"({"a":"-01.5"})"},
      {"a: 1e\n", R"({"a":"1e"})"},       {"a: 1e+\n", R"({"a":"1e+"})"},
      {"a: 0\n", R"({"a":0})"},           {"a: -0.0\n", R"({"a":-0.0})"},
      {"a: 0.5\n", R"({"a":0.5})"},       {"a: 12e-3\n", R"({"a":12e-3})"},
      {"a: +\n", R"({"a":"+"})"},         {"a: .\n", R"({"a":"."})"},
      {"a: [+1, .2, 3., 04]\n", R"({"a":[1,0.2,3.0,"04"]})"},
  };
  // One arena serves all the parses and is freed once after the loop, so values parsed from it
  // must not be used beyond that point.
  morvek_arena_t *arena = morvek_arena_new(0);
  for (const yaml_case &c : cases) {
    std::string got = y2j(c.yaml);
    EXPECT_EQ(got, c.want) << c.yaml;
    // The value itself is not looked at; the parse only has to succeed, which shows that the
    // expected text is JSON and not merely what the reader prints.
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(got.c_str(), got.size(), arena, &v), 0) << got;
  }
  morvek_arena_free(arena);
}

TEST(YamlReader, InvalidUtf8IsRefused) {
  const char *bad[] = {"a: \xC3\n",                 // cut sequence
                       "a: \xC0\xAF\n",             // overlong "/"
                       "a: \xED\xA0\x80\n",         // surrogate
                       "a: \xF4\x90\x80\x80\n",     // above U+10FFFF
                       "\xFF: 1\n",                 // key
                       "a: |\n  ok\n  \xFE\n",      // block scalar
                       "a: \"\xC3\"\n",             // quoted
                       "a: [\xC3]\n"};
  for (const char *y : bad) EXPECT_EQ(y2j(y), "error: yaml: line 1: invalid UTF-8") << y;
  EXPECT_EQ(y2j("a: caf\xC3\xA9 \xF0\x9F\x98\x80\n"), "{\"a\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}");
  EXPECT_EQ(y2j("a: \"\"\n"), R"({"a":""})");
}

TEST(YamlReader, HostileInputStaysBounded) {
  // Each level doubles the one before: far past the cap long before memory runs out.
  std::string laughs = "a0: &a0 [\"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\", \"lol\"]\n";
  // Each level is a list of nine aliases to the level before, one written first and eight by the
  // inner loop, so the output grows about ninefold a step. a0 takes 49 bytes as JSON, a1 takes 9 *
  // 49 + 10 = 451, and a6 would take some 26.7 million, past 16 MiB (16777216) with five levels
  // still to come.
  for (int i = 1; i < 12; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; k++) laughs += ", " + prev;
    laughs += "]\n";
  }
  std::string got = y2j(laughs);
  // The check is split around the line number, so the test does not fix the line on which the cap
  // is met. Failure output is cut to 200 characters because an answer may run to megabytes.
  EXPECT_EQ(got.rfind("error: yaml: line ", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find(": output exceeds 16 MiB (alias expansion cap)"), std::string::npos) << got.substr(0, 200);
  // Flow nesting is counted on its own, from the value's line.
  EXPECT_EQ(y2j("a: " + std::string(100000, '[')), "error: yaml: nesting exceeds 16 levels (subset cap)");
  std::string maps;
  // Neither the brackets nor the braces are closed. The nesting error, and not the one for a
  // missing closer, shows that reading stops at the cap instead of descending 100000 levels.
  for (int i = 0; i < 100000; i++) maps += "{a: ";
  EXPECT_EQ(y2j("a: " + maps), "error: yaml: nesting exceeds 16 levels (subset cap)");
  // 38 is 5 for {"a": plus 32 brackets plus the closing brace, so sixteen flow levels pass inside
  // the block mapping. One more pair is refused below.
  EXPECT_EQ(y2j("a: " + std::string(16, '[') + std::string(16, ']')).size(), 38u);
  EXPECT_EQ(y2j("a: " + std::string(17, '[') + std::string(17, ']')), "error: yaml: nesting exceeds 16 levels (subset cap)");
  // Anchors stacked in front of one value count as nesting too. All share the name x, so it is the
  // level cap that stops them and not the limit of 64 names.
  std::string chain = "a: ";
  for (int i = 0; i < 50000; i++) chain += "&x ";
  EXPECT_EQ(y2j(chain + "1\n"), "error: yaml: nesting exceeds 16 levels (subset cap)");
}

// Subset documents on which the reader and python3-yaml's safe_load agree.
const char *const kAgree[] = {
    "name: demo\nversion: 1.2.3\nprivate: true\ncount: 42\nratio: 0.25\nnothing: null\nempty:\n",
    "list:\n  - 1\n  - two\n  - 3.5\n  - false\n  - ~\nnested:\n  deeper:\n    deepest: value\n",
    "- name: a\n  tags:\n    - t1\n    - t2\n- name: b\n  tags: []\n",
    "text: |\n  line one\n  line two\n\n  after blank\nfolded: >\n  one\n  two\n\n  three\nstrip: |-\n  x\nkeep: |+\n  y\n\nnext: 1\n",
    "quoted: \"a\\tb\\n\\\"c\\\" \\u00e9\"\nsingle: 'it''s'\nhash: \"a # b\" # comment\nurl: http://example.test/x?y=1\n",
    "flow: [1, 2, [3, 4], {a: b, c: [d]}]\nmap: {x: 1, y: 'two', z: \"3\"}\n",
    "base: &b\n  host: local\n  port: 8080\ncopy: *b\nval: &v 7\nagain: *v\n",
    "bools: [yes, no, on, off, True, FALSE]\nnulls: [~, null, Null]\n",
    "k: -17\nf: -2.5\ne: 1.0e+3\nneg: -0.0\nbig: 9007199254740993\n",
    "---\n# a comment\ntop:\n  - a: 1\n    b: 2\n  - c: 3\n...\n",
    "unicode: caf\xC3\xA9 \xE2\x82\xAC\nkey with spaces: v\n\"quoted key\": 1\n",
    "services:\n  web:\n    image: \"nginx:1.25\"\n    ports:\n      - \"80:80\"\n    environment:\n      - A=1\n      - B=two\n",
};

// Where the two intentionally differ: the reader's answer, then python's.
struct diverge_case {
  // The two answers are compared as parsed JSON, so their spelling is free: the reader writes
  // 1.5e3 where the table says 1500.0.
  const char *yaml;
  const char *ours;
  const char *theirs;
};
// Python reads 007 as an octal number and gives 7. Its dates become full timestamps through conv
// in kPyLoad, which fills the time with zeros. Infinity is not JSON, but python's json module both
// writes and reads it.
const diverge_case kDiverge[] = {
    {"a: 1.5e3\n", R"({"a":1500.0})", R"({"a":"1.5e3"})"},       // YAML 1.1 floats need a point and a signed exponent
    {"a: -.5e3\n", R"({"a":-500.0})", R"({"a":"-.5e3"})"},
    {"a: 0x1F\n", R"({"a":"0x1F"})", R"({"a":31})"},             // no hexadecimal, octal or sexagesimal ints
    {"a: \"007\"\nb: 007\n", R"({"a":"007","b":"007"})", R"({"a":"007","b":7})"},
    {"a: 2001-12-14\n", R"({"a":"2001-12-14"})", R"({"a":"2001-12-14T00:00:00"})"},  // dates stay text
    {"a: 1_000\n", R"({"a":"1_000"})", R"({"a":1000})"},
    {"a: .inf\n", R"({"a":".inf"})", R"({"a":Infinity})"},
    {"key: # note\n", R"({"key":"# note"})", R"({"key":null})"},  // "#" first in a value is content
};

// python: each document on stdin (NUL-separated) to one line of json.dumps.
const char *const kPyLoad =
    "import sys, json, yaml, datetime\n"
    "def conv(o):\n"
    "    if isinstance(o, (datetime.date, datetime.datetime)): return datetime.datetime(*o.timetuple()[:6]).isoformat()\n"
    "    raise TypeError(o)\n"
    "for doc in sys.stdin.buffer.read().decode().split('\\0'):\n"
    "    print(json.dumps(yaml.safe_load(doc), default=conv))\n";

// Both sides re-read by python's json.loads and compared there.
const char *const kPyCompare =
    "import sys, json\n"
    "a, b = sys.stdin.read().split('\\0')\n"
    "la, lb = a.splitlines(), b.splitlines()\n"
    "bad = [i for i, (x, y) in enumerate(zip(la, lb)) if json.loads(x) != json.loads(y)]\n"
    "print(len(la), len(lb), bad)\n";

TEST(YamlReader, AgreesWithPythonYaml) {
  MORVEK_NEED_PY_MODULE("yaml");
  std::string docs, ours;
  // The agreeing documents come first and the diverging ones after them; the offset
  // std::size(kAgree) + i used further down depends on that order.
  std::vector<std::string> all;
  for (const char *y : kAgree) all.push_back(y);
  for (const diverge_case &d : kDiverge) all.push_back(d.yaml);
  for (size_t i = 0; i < all.size(); i++) {
    // The NUL goes between documents, never after the last. A trailing one would make python's
    // split yield an extra empty document, which loads as null and adds a line.
    if (i) docs += '\0';
    docs += all[i];
  }
  // One python process loads all the documents. json.dumps escapes line breaks, so each document
  // takes exactly one line of output and can be matched by position.
  testkit::RunResult py = testkit::run_shell(system_python() + " -c " + testkit::shell_quote(kPyLoad), docs);
  ASSERT_EQ(py.status, 0) << py.err;
  for (const char *y : kAgree) {
    std::string j = y2j(y);
    // rfind at position 0 returns npos when the text does not start with "error", so a refused
    // document stops the test here and not as a json.loads failure in the comparison.
    ASSERT_EQ(j.rfind("error", 0), std::string::npos) << y << j;
    ours += j + "\n";
  }
  // python's lines for the agreeing documents, then one per divergence.
  std::vector<std::string> theirs;
  // Relies on print ending each line with LF, so find always meets one and nl + 1 is the start of
  // the next line or the end of the output.
  for (size_t at = 0; at < py.out.size();) {
    size_t nl = py.out.find('\n', at);
    theirs.push_back(py.out.substr(at, nl - at));
    at = nl + 1;
  }
  // Must hold before theirs is indexed below; a missing or extra line would pair answers with the
  // wrong documents.
  ASSERT_EQ(theirs.size(), all.size()) << py.out;
  std::string agree_theirs;
  for (size_t i = 0; i < std::size(kAgree); i++) agree_theirs += theirs[i] + "\n";
  // The script gets the reader's lines, a NUL, then python's, and prints both line counts and the
  // positions that differ. The counts matter because zip stops at the shorter list. With twelve
  // documents the expected text is "12 12 []". Python keeps integers exact, so a 9007199254740993
  // rounded through a double would be noticed.
  testkit::RunResult cmp =
      testkit::run_shell(system_python() + " -c " + testkit::shell_quote(kPyCompare), ours + '\0' + agree_theirs);
  ASSERT_EQ(cmp.status, 0) << cmp.err;
  EXPECT_EQ(cmp.out, std::to_string(std::size(kAgree)) + " " + std::to_string(std::size(kAgree)) + " []\n")
      << ours << "----\n" << agree_theirs;
  // Each divergence is what it is documented to be, on both sides.
  for (size_t i = 0; i < std::size(kDiverge); i++) {
    const diverge_case &d = kDiverge[i];
    // Four JSON texts go in, separated by NUL: the reader's answer and the table's, then python's
    // and the table's. Both pairs must be equal, so the test also fails when a divergence
    // disappears on either side.
    testkit::RunResult o = testkit::run_shell(
        system_python() + " -c " +
            testkit::shell_quote("import sys,json\na,b,c,e=sys.stdin.read().split('\\0')\n"
                                 "print(json.loads(a)==json.loads(b), json.loads(c)==json.loads(e))"),
        y2j(d.yaml) + '\0' + d.ours + '\0' + theirs[std::size(kAgree) + i] + '\0' + d.theirs);
    EXPECT_EQ(o.out, "True True\n") << d.yaml << " ours " << y2j(d.yaml) << " theirs " << theirs[std::size(kAgree) + i];
  }
}

// ---- The tools ---------------------------------------------------------------------

struct YamlTools : DataTest {
  // Same arrangement as in the other tool tests: the registration function, the number of tools
  // and their names go to the base fixture.
  void SetUp() override { use(morvek_yaml_register, 2, {"yaml_to_json", "yaml_validate"}); }
};

TEST_F(YamlTools, Answers) {
  struct tool_case {
    const char *tool;
    std::string args;
    int rc;
    std::string out;
  };
  const tool_case cases[] = {
      {"yaml_to_json", R"({"text":"a: 1"})", 0, R"({"a":1})"},
      {"yaml_validate", R"({"text":"a: 1"})", 0, "valid: bytes=4 json_bytes=7"},
      {"yaml_to_json", R"({"text":""})", 0, "null"},
      {"yaml_validate", R"({"text":""})", 0, "valid: bytes=0 json_bytes=4"},
      {"yaml_to_json", R"({"text":"\tx: 1"})", -1,
       "yaml_to_json: parse failed: yaml: line 1: tab character in indentation (subset: spaces only)"},
      {"yaml_validate", R"({"text":"\tx: 1"})", 0, "invalid: yaml: line 1: tab character in indentation (subset: spaces only)"},
      {"yaml_validate", R"({"text":"a: \"\u00ff\""})", 0, "valid: bytes=7 json_bytes=10"},
      {"yaml_to_json", R"({})", MORVEK_TOOLS_EINVAL, "missing 'text'"},
      {"yaml_validate", R"({"text":5})", MORVEK_TOOLS_EINVAL, "missing 'text'"},
  };
  for (const tool_case &c : cases) {
    DataCall r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.tool << c.args;
    EXPECT_EQ(r.out, c.out) << c.tool << c.args;
  }
  // "a: " takes 3 bytes, so the whole is exactly 1 MiB and must still be read. The JSON puts 8
  // bytes around the 1048573 letters, six before and two after, hence 1048581.
  std::string exact = "a: " + std::string(1048576 - 3, 'x');
  DataCall r = call("yaml_validate", "{\"text\":\"" + exact + "\"}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "valid: bytes=1048576 json_bytes=1048581");
  for (const char *tool : {"yaml_to_json", "yaml_validate"}) {
    // One more letter passes the cap. Both tools refuse it with the same wording, each under its
    // own name, and yaml_validate then gives an error code instead of an "invalid:" answer.
    r = call(tool, "{\"text\":\"" + exact + "x\"}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
    EXPECT_EQ(r.out, std::string(tool) + ": text exceeds 1 MiB cap (1048577 bytes)");
  }
}

}  // namespace
