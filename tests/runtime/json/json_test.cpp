// JSON library: the parser's codes and depth limit, correctly rounded doubles,
// strings and surrogates, the accessors, the raw-text scanner, the writer's
// comma rule and bracket checks, the escapers, and agreement with python3 on
// generated trees and on every JSON file of the system.
#include "runtime/json/json.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Gives each test a new arena. Parsed trees and writers are both allocated from it, so pointers
// returned by ok() stay usable until the test ends and nothing here is freed one by one.
class JsonTest : public ::testing::Test {
 protected:
  morvek_arena_ptr arena_{morvek_arena_new(0)};

  // Parses text (explicit length) and returns the code; the root in *out.
  int parse(const std::string &text, const morvek_json_value_t **out = nullptr) {
    // Starts as null because a refused parse leaves the out-pointer alone (RefusalCodes checks
    // that). A caller therefore gets null in *out on failure, not an unset pointer.
    const morvek_json_value_t *root = nullptr;
    int rc = morvek_json_parse(text.data(), text.size(), arena_.get(), &root);
    if (out) *out = root;
    return rc;
  }
  // Parses text that must be accepted. A refusal is recorded with the text but does not stop the
  // test, and the result is then null, so loops over cases assert on it before reading fields.
  const morvek_json_value_t *ok(const std::string &text) {
    const morvek_json_value_t *root = nullptr;
    EXPECT_EQ(parse(text, &root), 0) << text;
    return root;
  }
  // Writes a tree through a new writer and copies the text out by w->len. A null from finish,
  // which means the writer holds an error, becomes "<error>", a text that no valid JSON output can
  // equal.
  std::string write(const morvek_json_value_t *v) {
    morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
    morvek_json_writer_value(w, v);
    const char *t = morvek_json_writer_finish(w);
    return t ? std::string(t, w->len) : std::string("<error>");
  }
};

// Wraps inner in that many arrays: nested(2, "1") is [[1]]. With an empty inner the innermost pair
// is itself the deepest value, so it lies one level less deep than with a "1" inside. DepthLimit
// relies on this difference.
std::string nested(int levels, const std::string &inner) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// Every text here must fail with exactly its code. Running out of input gives EEOF in most places,
// but a lone "{", a cut literal such as "tru", a bare "-" and a high surrogate without its partner
// give ESYNTAX. Integers outside int64 give ERANGE, while doubles that overflow or underflow give
// ESYNTAX.
TEST_F(JsonTest, RefusalCodes) {
  struct {
    std::string text;
    int code;
  } const cases[] = {
      {"01", MORVEK_JSON_ESYNTAX},
      {"-01", MORVEK_JSON_ESYNTAX},
      {"1.", MORVEK_JSON_ESYNTAX},
      {"1.e5", MORVEK_JSON_ESYNTAX},
      {"[1,]", MORVEK_JSON_ESYNTAX},
      {"{\"a\":1,}", MORVEK_JSON_ESYNTAX},
      {"true false", MORVEK_JSON_ESYNTAX},
      {"[", MORVEK_JSON_EEOF},
      {"", MORVEK_JSON_EEOF},
      {"   ", MORVEK_JSON_EEOF},
      {"{", MORVEK_JSON_ESYNTAX},
      {"[1", MORVEK_JSON_EEOF},
      {"[1 2]", MORVEK_JSON_ESYNTAX},
      {"{\"a\" 1}", MORVEK_JSON_ESYNTAX},
      {"{\"a\":1", MORVEK_JSON_EEOF},
      {"{\"a\":}", MORVEK_JSON_ESYNTAX},
      {"{1:2}", MORVEK_JSON_ESYNTAX},
      {"\"abc", MORVEK_JSON_EEOF},
      {"\"ab\\", MORVEK_JSON_EEOF},
      {"\"\\u12", MORVEK_JSON_EEOF},
      {"\"\\x\"", MORVEK_JSON_ESYNTAX},
      {"\"a\tb\"", MORVEK_JSON_ESYNTAX},
      {"\"\\u12g4\"", MORVEK_JSON_ESYNTAX},
      {"\"\\ud83d\"", MORVEK_JSON_ESYNTAX},
      {"\"\\ude00\"", MORVEK_JSON_ESYNTAX},
      {"\"\\ud83d\\u0041\"", MORVEK_JSON_ESYNTAX},
      {"\"\\ud83d", MORVEK_JSON_ESYNTAX},  // partner cut off by the end
      {"\"\\ud83d\\ude", MORVEK_JSON_ESYNTAX},
      {"9223372036854775808", MORVEK_JSON_ERANGE},
      {"-9223372036854775809", MORVEK_JSON_ERANGE},
      {"123456789012345678901234567890", MORVEK_JSON_ERANGE},
      {"1e400", MORVEK_JSON_ESYNTAX},
      {"-1e400", MORVEK_JSON_ESYNTAX},
      {"1e-400", MORVEK_JSON_ESYNTAX},
      {"tru", MORVEK_JSON_ESYNTAX},
      {"nul", MORVEK_JSON_ESYNTAX},
      {"truex", MORVEK_JSON_ESYNTAX},
      {"-", MORVEK_JSON_ESYNTAX},
      {"-e5", MORVEK_JSON_ESYNTAX},
      {"1-2", MORVEK_JSON_ESYNTAX},
      {"+1", MORVEK_JSON_ESYNTAX},
      {".5", MORVEK_JSON_ESYNTAX},
      {"\xef\xbb\xbf{}", MORVEK_JSON_ESYNTAX},  // byte-order mark
      {"NaN", MORVEK_JSON_ESYNTAX},
      {"Infinity", MORVEK_JSON_ESYNTAX},
      {"[1]x", MORVEK_JSON_ESYNTAX},
      {"{} {}", MORVEK_JSON_ESYNTAX},
      {nested(129, "1"), MORVEK_JSON_EDEPTH},
      {nested(5000, ""), MORVEK_JSON_EDEPTH},
      {"[" + std::string(100, ' ') + nested(129, "{}") + "]", MORVEK_JSON_EDEPTH},
  };
  for (const auto &c : cases) {
    // A made-up address that is never dereferenced. Starting from null would not show whether the
    // parser had left the pointer alone or had stored null in it.
    const morvek_json_value_t *sentinel = reinterpret_cast<const morvek_json_value_t *>(0x1234);
    const morvek_json_value_t *out = sentinel;
    // The message is cut to 60 bytes because the nested cases run to thousands of brackets.
    EXPECT_EQ(morvek_json_parse(c.text.data(), c.text.size(), arena_.get(), &out), c.code) << c.text.substr(0, 60);
    EXPECT_EQ(out, sentinel) << "out-pointer touched for " << c.text.substr(0, 60);
    // For the empty text this passes length 0, which morvek_json_valid takes as "measure up to the
    // NUL". data() is NUL-terminated, so the text still counts as empty and is refused.
    EXPECT_FALSE(morvek_json_valid(c.text.data(), c.text.size())) << c.text.substr(0, 60);
  }
  const morvek_json_value_t *out;
  // A null text is an argument error even with length 0, unlike the non-null empty text above,
  // which is EEOF. A missing arena or out-pointer is also EINVAL, although "1" itself is valid.
  EXPECT_EQ(morvek_json_parse(nullptr, 0, arena_.get(), &out), MORVEK_JSON_EINVAL);
  EXPECT_EQ(morvek_json_parse("1", 1, nullptr, &out), MORVEK_JSON_EINVAL);
  EXPECT_EQ(morvek_json_parse("1", 1, arena_.get(), nullptr), MORVEK_JSON_EINVAL);
}

TEST_F(JsonTest, DepthLimit) {
  // The root is at depth 0, so the 1 inside 128 arrays is at depth 128, the deepest level
  // accepted.
  const morvek_json_value_t *v = ok(nested(128, "1"));
  // Unwraps one array a turn. After 128 turns v must be the integer itself, which shows that no
  // level was lost or merged.
  for (int i = 0; i < 128; i++) {
    ASSERT_EQ(v->type, MORVEK_JSON_ARRAY);
    v = morvek_json_array_get(v, 0);
  }
  EXPECT_EQ(morvek_json_as_int(v, 0), 1);
  // 129 brackets with nothing inside put the innermost array at depth 128, so this passes. Adding
  // a "1" puts a value at depth 129, and so does a 130th bracket; both are refused.
  ok(nested(129, ""));
  EXPECT_EQ(parse(nested(129, "1")), MORVEK_JSON_EDEPTH);
  EXPECT_EQ(parse(nested(130, "")), MORVEK_JSON_EDEPTH);
  // Objects count the same; closed siblings before do not raise the depth.
  std::string deep_obj;
  // Builds 128 objects, each the value of the member "k" of the one around it. The 1 added below
  // is again at depth 128.
  for (int i = 0; i < 128; i++) deep_obj += "{\"k\":";
  ok(deep_obj + "1" + std::string(128, '}'));
  std::string many_empty = "[";
  // Adds 600 empty containers that open and close at depth 1. The text ends in a comma, so a
  // further item has to follow before the closing bracket.
  for (int i = 0; i < 300; i++) many_empty += "[],{},";
  ok(many_empty + nested(127, "1") + "]");
  // The outer array adds a level of its own: 127 more brackets put the 1 at depth 128, while 128
  // more put it at 129.
  EXPECT_EQ(parse(many_empty + nested(128, "1") + "]"), MORVEK_JSON_EDEPTH);
}

TEST_F(JsonTest, Numbers) {
  // The expected values are the compiler's own conversions of the literals. For example,
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and the tie goes to the even
  // neighbour, 9007199254740992. The list also fixes the lenient forms: an exponent marker without
  // digits counts as exponent 0, and "-.5" is taken although ".5" is refused.
  struct {
    const char *text;
    double value;
  } const doubles[] = {
      {"0.0", 0.0},       {"0e5", 0.0},         {"-0.0", -0.0},    {"1e", 1.0},      {"1e+", 1.0},
      {"1E-", 1.0},       {"-.5", -0.5},        {"-2.5e-3", -0.0025}, {"1e-310", 1e-310},
      {"0.001e310", 1e307}, {"4.9e-324", 4.9e-324}, {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0.1", 0.1},       {"0e-99999", 0.0},    {"-0e400", -0.0},
      // Correctly rounded where power-of-ten scaling would miss by an ulp.
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"9007199254740993.0", 9007199254740992.0},
      {"123456789012345678901234567890.0", 1.2345678901234568e29},
      {"0.30000000000000004", 0.30000000000000004},
  };
  for (const auto &c : doubles) {
    const morvek_json_value_t *v = ok(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type, MORVEK_JSON_DOUBLE) << c.text;
    // Compares the bytes and not the values, because 0.0 == -0.0 holds and would hide a lost sign.
    // It also allows no error in the last place.
    EXPECT_EQ(memcmp(&v->number, &c.value, sizeof(double)), 0) << c.text << " gave " << v->number;
  }
  // "1e" consumes its marker: it is a whole array item.
  const morvek_json_value_t *arr = ok("[1e,2E+]");
  EXPECT_EQ(morvek_json_as_double(morvek_json_array_get(arr, 1), 0), 2.0);

  // Cleared first so that the ERANGE read afterwards must come from this parse. A caller can use
  // errno to tell a double out of range from an ordinary syntax error, since the returned code is
  // ESYNTAX for both.
  errno = 0;
  EXPECT_EQ(parse("1e-400"), MORVEK_JSON_ESYNTAX);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(parse("[1e400]"), MORVEK_JSON_ESYNTAX);
  EXPECT_EQ(errno, ERANGE);

  // Without a fraction or exponent the value is an integer, so "-0" is plain 0, while "-0.0" above
  // is a double that keeps its sign. Both ends of int64 are accepted; RefusalCodes covers the next
  // value beyond each.
  struct {
    const char *text;
    int64_t value;
  } const ints[] = {{"0", 0}, {"-0", 0}, {"42", 42}, {"-9223372036854775808", INT64_MIN},
                    {"9223372036854775807", INT64_MAX}};
  for (const auto &c : ints) {
    const morvek_json_value_t *v = ok(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, MORVEK_JSON_INT) << c.text;
    EXPECT_EQ(v->integer, c.value) << c.text;
  }
}

TEST_F(JsonTest, Strings) {
  const morvek_json_value_t *v = ok("\"a\\u0000b\"");
  EXPECT_EQ(v->string.len, 3u);
  // Both strings are built with an explicit length of 3; built from a plain C string, each would
  // end at the NUL and hold just "a".
  EXPECT_EQ(std::string(v->string.str, 3), std::string("a\0b", 3));
  v = ok("\"\\u0000\"");
  EXPECT_EQ(v->string.len, 1u);
  // The accessor returns the C string, so a value made of one NUL reads as "". The default "x" is
  // not used, because the value is a string.
  EXPECT_STREQ(morvek_json_as_string(v, "x"), "");

  // The pair is joined into one code point: 0xD83D gives 0x3D * 0x400 = 0xF400, 0xDE00 gives
  // 0x200, and adding 0x10000 makes U+1F600, which takes four bytes in UTF-8.
  v = ok("\"\\ud83d\\ude00\"");
  EXPECT_EQ(std::string(v->string.str, v->string.len), "\xf0\x9f\x98\x80");
  v = ok("\"\\u00e9\\u20AC\\\"\\\\\\/\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(std::string(v->string.str, v->string.len), "\xc3\xa9\xe2\x82\xac\"\\/\b\f\n\r\t");
  // Bytes from 0x80 up are taken as they are, valid UTF-8 or not.
  v = ok("\"\x80\xff\xc3\"");
  EXPECT_EQ(std::string(v->string.str, v->string.len), "\x80\xff\xc3");
  // A NUL is stored just past len, so the bytes can also be passed on as a C string.
  EXPECT_EQ(v->string.str[v->string.len], '\0');
  // A length that stops before the NUL of a larger buffer is honoured.
  const char text[] = "\"abc\"garbage";
  const morvek_json_value_t *out;
  // Length 5 covers "abc" with its two quotes. One byte more would bring in the g and turn the
  // text into a syntax error.
  ASSERT_EQ(morvek_json_parse(text, 5, arena_.get(), &out), 0);
  EXPECT_STREQ(out->string.str, "abc");
}

TEST_F(JsonTest, ObjectsArraysAndAccessors) {
  const morvek_json_value_t *v = ok(" {\"a\":1, \"b\" : [true,false,null,2.5,\"s\"], \"a\":2, \"e\":{}}\r\n");
  ASSERT_EQ(v->type, MORVEK_JSON_OBJECT);
  // Duplicate names are all kept in document order, so the count is 4 and the second "a" is still
  // found at index 2. Lookup by name returns the first.
  EXPECT_EQ(v->object.count, 4u);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "a"), 0), 1);  // the first duplicate
  EXPECT_EQ(v->object.values[2].integer, 2);
  const morvek_json_value_t *b = morvek_json_object_get(v, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->array.count, 5u);
  EXPECT_TRUE(morvek_json_as_bool(morvek_json_array_get(b, 0), false));
  EXPECT_FALSE(morvek_json_as_bool(morvek_json_array_get(b, 1), true));
  EXPECT_EQ(morvek_json_array_get(b, 2)->type, MORVEK_JSON_NULL);
  EXPECT_EQ(morvek_json_as_double(morvek_json_array_get(b, 3), 0), 2.5);
  EXPECT_STREQ(morvek_json_as_string(morvek_json_array_get(b, 4), nullptr), "s");
  // An index past the end, an unknown or null name and a container of the wrong kind all give
  // null. With accessors that take null and return their default, lookups can be chained and
  // tested once at the end.
  EXPECT_EQ(morvek_json_array_get(b, 5), nullptr);
  EXPECT_EQ(morvek_json_object_get(v, "zz"), nullptr);
  EXPECT_EQ(morvek_json_object_get(v, nullptr), nullptr);
  EXPECT_EQ(morvek_json_object_get(b, "a"), nullptr);
  EXPECT_EQ(morvek_json_array_get(v, 0), nullptr);
  EXPECT_EQ(morvek_json_object_get(morvek_json_object_get(v, "e"), "a"), nullptr);

  // No conversion between the number kinds, except through as_number.
  const morvek_json_value_t *one = morvek_json_object_get(v, "a");
  // The member holds the integer 1, so as_double gives the default -1. Likewise as_int below gives
  // its default for 2.5 and does not truncate it to 2.
  EXPECT_EQ(morvek_json_as_double(one, -1), -1);
  EXPECT_EQ(morvek_json_as_number(one, -1), 1.0);
  EXPECT_EQ(morvek_json_as_int(morvek_json_array_get(b, 3), -1), -1);
  EXPECT_EQ(morvek_json_as_string(one, "def"), std::string("def"));
  EXPECT_EQ(morvek_json_as_bool(nullptr, true), true);
  EXPECT_EQ(morvek_json_as_number(nullptr, 7), 7);

  // Many members: the runs grow past their first room of eight.
  std::string big = "{";
  // Builds {"k0":[0],"k1":[1],...}. Each member holds an array of its own, so the member list has
  // to keep growing while other containers are opened and closed in between.
  for (int i = 0; i < 1000; i++) big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  v = ok(big + "}");
  ASSERT_EQ(v->object.count, 1000u);
  EXPECT_EQ(morvek_json_as_int(morvek_json_array_get(morvek_json_object_get(v, "k999"), 0), 0), 999);

  // With length 0 the text is measured up to its NUL. A null text is refused whatever length is
  // given.
  EXPECT_TRUE(morvek_json_valid("{}", 0));
  EXPECT_TRUE(morvek_json_valid("[1, 2] ", 0));
  EXPECT_FALSE(morvek_json_valid("", 0));
  EXPECT_FALSE(morvek_json_valid(nullptr, 3));
  EXPECT_FALSE(morvek_json_valid("[1,]", 0));
}

TEST_F(JsonTest, NumberCompare) {
  // Indexes used below: 0 and 1 are the integer and the double 3, 2 and 3 are neighbouring
  // integers at the top of int64, 4 is -1.5, 5 and 6 are a string and a null, 7 is 0.
  const morvek_json_value_t *v = ok("[3, 3.0, 9223372036854775807, 9223372036854775806, -1.5, \"x\", null, 0]");
  auto at = [&](size_t i) { return morvek_json_array_get(v, i); };
  EXPECT_EQ(morvek_json_number_compare(at(0), at(1)), 0);
  // As doubles both integers round to 2^63 and would compare equal, so two integers have to be
  // compared as integers.
  EXPECT_EQ(morvek_json_number_compare(at(2), at(3)), 1);  // exact, where doubles would tie
  EXPECT_EQ(morvek_json_number_compare(at(3), at(2)), -1);
  EXPECT_EQ(morvek_json_number_compare(at(4), at(0)), -1);
  EXPECT_EQ(morvek_json_number_compare(at(5), at(6)), 0);
  EXPECT_EQ(morvek_json_number_compare(at(5), at(7)), 0);  // a non-number counts as 0
  EXPECT_EQ(morvek_json_number_compare(at(4), at(5)), -1);
  // A null pointer makes the result 0 whatever the other side is. It is not treated as a
  // non-number: that would count as 0 and compare below 3, giving -1.
  EXPECT_EQ(morvek_json_number_compare(nullptr, at(0)), 0);
  EXPECT_EQ(morvek_json_number_compare(at(0), nullptr), 0);
}

// The scanner searches raw text for a quoted key, a colon and a string value, and decodes into the
// caller's buffer. It needs no arena and does not require well-formed JSON, so it accepts an
// unterminated string. The return value is the number of bytes stored, without the NUL.
TEST(JsonScan, Decoding) {
  char out[64];
  EXPECT_EQ(morvek_json_scan_string("{\"name\"   :  \"a\\tb\"}", "name", out, sizeof out), 3u);
  EXPECT_STREQ(out, "a\tb");
  struct {
    const char *text, *key, *want;
  } const cases[] = {
      {"{\"k\":\"x\\ny\\rz\"}", "k", "x\ny\rz"},
      {"{\"k\":\"q\\\"q\\\\\\/\\b\"}", "k", "q\"q\\/b"},
      {"{\"k\":\"\\u0041\\u00e9\\u0000\\uzz\"}", "k", "Au00e9u0000uzz"},
      {"{\"k\":\"open ended", "k", "open ended"},
      {"{\"k\":\"ends in \\", "k", "ends in \\"},
      {"{\"k\" \t:\t\"tabs\"}", "k", "tabs"},
      {"[\"k\", \"no\"] {\"k\":\"yes\"}", "k", "yes"},   // a hit without a colon is skipped
      {"{\"kk\":\"no\",\"k\":\"yes\"}", "k", "yes"},
      {"{\"k\":1,\"k\":\"second\"}", "k", "second"},
  };
  for (const auto &c : cases) {
    // Filled with a non-zero byte so that the terminator checked below must have been written by
    // this call.
    memset(out, 'Z', sizeof out);
    size_t n = morvek_json_scan_string(c.text, c.key, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.want) << c.text;
    EXPECT_EQ(out[n], '\0');
  }
  // No match leaves out untouched; an empty value stores "".
  strcpy(out, "keep");
  EXPECT_EQ(morvek_json_scan_string("{\"a\":\"b\"}", "c", out, sizeof out), 0u);
  EXPECT_STREQ(out, "keep");
  // A key that is there but holds a number counts as no match, so the buffer keeps its text.
  EXPECT_EQ(morvek_json_scan_string("{\"a\":1}", "a", out, sizeof out), 0u);
  EXPECT_STREQ(out, "keep");
  // The return value is 0 here as well, so it cannot tell an empty value from a missing key. The
  // buffer can: it is now "" where it held "keep" before.
  EXPECT_EQ(morvek_json_scan_string("{\"a\":\"\"}", "a", out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(morvek_json_scan_string(nullptr, "a", out, sizeof out), 0u);
  EXPECT_EQ(morvek_json_scan_string("{}", nullptr, out, sizeof out), 0u);
  EXPECT_EQ(morvek_json_scan_string("{}", "a", nullptr, 5), 0u);
  EXPECT_EQ(morvek_json_scan_string("{}", "a", out, 0), 0u);
  // Keys longer than 127 bytes are cut before searching.
  std::string long_key(200, 'k');
  // The text holds a key of exactly 127 bytes. The 200-byte key matches it after being cut, and
  // the one-byte value "v" gives the 1.
  std::string text = "{\"" + long_key.substr(0, 127) + "\":\"v\"}";
  EXPECT_EQ(morvek_json_scan_string(text.c_str(), long_key.c_str(), out, sizeof out), 1u);
}

// A value may fill at most out_size - 4 bytes; the other four are for the three-byte ellipsis and
// the NUL. A longer value is cut there and the ellipsis is added. If the cut leaves a multi-byte
// character last, that character is dropped even when it is complete.
TEST(JsonScan, CutRule) {
  const char *text = "{\"v\":\"abcdefghijklmnopqrst\"}";  // 20 bytes
  char out[32];
  // Size 8 leaves 8 - 4 = 4 bytes for the value, so "abcd" plus the three marker bytes returns 7.
  EXPECT_EQ(morvek_json_scan_string(text, "v", out, 8), 7u);
  EXPECT_STREQ(out, "abcd\xe2\x80\xa6");
  // Exactly out_size - 4 bytes fit whole, without the marker.
  EXPECT_EQ(morvek_json_scan_string(text, "v", out, 24), 20u);
  EXPECT_STREQ(out, "abcdefghijklmnopqrst");
  // One byte less than the value needs: 23 - 4 = 19 letters are kept, and 19 + 3 = 22.
  EXPECT_EQ(morvek_json_scan_string(text, "v", out, 23), 22u);
  EXPECT_STREQ(out, "abcdefghijklmnopqrs\xe2\x80\xa6");
  // Small buffers: the marker alone, or nothing.
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(morvek_json_scan_string(text, "v", out, 4), 3u);
  EXPECT_STREQ(out, "\xe2\x80\xa6");
  // Size 4 leaves no bytes for the value, so even the single "a" is replaced by the marker,
  // although it would have fitted with its NUL.
  EXPECT_EQ(morvek_json_scan_string("{\"v\":\"a\"}", "v", out, 4), 3u);
  // Below size 4 the marker and the NUL do not fit, so the result is the empty string. The byte
  // just past the given size must still be Z, which shows that the limit was kept.
  for (size_t size : {1u, 2u, 3u}) {
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(morvek_json_scan_string(text, "v", out, size), 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(out[size], 'Z');
  }
  // A multi-byte character at the cut is dropped whole.
  const char *accents = "{\"v\":\"ab\xc3\xa9\xc3\xa9\xc3\xa9\"}";
  EXPECT_EQ(morvek_json_scan_string(accents, "v", out, 8), 5u);  // "abé" stored: é goes whole
  EXPECT_STREQ(out, "ab\xe2\x80\xa6");
  // "abé" and a lone lead byte stored: the incomplete character goes.
  EXPECT_EQ(morvek_json_scan_string(accents, "v", out, 9), 7u);
  EXPECT_STREQ(out, "ab\xc3\xa9\xe2\x80\xa6");
  EXPECT_EQ(morvek_json_scan_string(accents, "v", out, 10), 7u);
  EXPECT_STREQ(out, "ab\xc3\xa9\xe2\x80\xa6");
  const char *euro = "{\"v\":\"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\"}";
  // Size 9 keeps five bytes, one euro sign and two of the three bytes of the next. The partial one
  // goes, leaving 3 + 3 = 6.
  EXPECT_EQ(morvek_json_scan_string(euro, "v", out, 9), 6u);
  EXPECT_STREQ(out, "\xe2\x82\xac\xe2\x80\xa6");
}

TEST_F(JsonTest, WriterCommaRuleAndKinds) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
  ASSERT_TRUE(w);
  // -1 means that nothing is open. The first bracket brings the depth to 0.
  EXPECT_EQ(w->depth, -1);
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "a");
  morvek_json_writer_int(w, 1);
  morvek_json_writer_key(w, "b");
  morvek_json_writer_begin_array(w);
  morvek_json_writer_int(w, 1);
  morvek_json_writer_int(w, 2);
  morvek_json_writer_end_array(w);
  morvek_json_writer_key(w, "c");
  // The text is inserted as it stands, without quoting or checking, but it still counts as the
  // member's value, so the next key gets its comma.
  morvek_json_writer_raw(w, "{\"pre\":[0]}");
  morvek_json_writer_key(w, "d");
  // A null string is written as null, whereas WriterRefusesMismatchedBrackets expects no text
  // after a null key.
  morvek_json_writer_string(w, nullptr);
  morvek_json_writer_key(w, "e\"q");
  morvek_json_writer_bool(w, true);
  morvek_json_writer_key(w, "f");
  morvek_json_writer_begin_array(w);
  morvek_json_writer_null(w);
  morvek_json_writer_bool(w, false);
  morvek_json_writer_string(w, "x");
  morvek_json_writer_double(w, 0.5);
  morvek_json_writer_end_array(w);
  morvek_json_writer_end_object(w);
  EXPECT_STREQ(morvek_json_writer_finish(w),
               "{\"a\":1,\"b\":[1,2],\"c\":{\"pre\":[0]},\"d\":null,\"e\\\"q\":true,\"f\":[null,false,\"x\",0.5]}");
  EXPECT_EQ(morvek_json_writer_error(w), 0);

  // Top-level values run together without commas.
  w = morvek_json_writer_new(arena_.get());
  morvek_json_writer_int(w, 1);
  morvek_json_writer_int(w, 2);
  morvek_json_writer_begin_array(w);
  morvek_json_writer_end_array(w);
  morvek_json_writer_begin_object(w);
  morvek_json_writer_end_object(w);
  EXPECT_STREQ(morvek_json_writer_finish(w), "12[]{}");

  // From level 64 on no commas are written.
  w = morvek_json_writer_new(arena_.get());
  // The depth starts at -1, so the 65th open array is level 64 and its two items run together as
  // "12". With 64 arrays, in the second half, the innermost is level 63 and the comma is still
  // written.
  for (int i = 0; i < 65; i++) morvek_json_writer_begin_array(w);
  morvek_json_writer_int(w, 1);
  morvek_json_writer_int(w, 2);
  for (int i = 0; i < 65; i++) morvek_json_writer_end_array(w);
  EXPECT_STREQ(morvek_json_writer_finish(w), (std::string(65, '[') + "12" + std::string(65, ']')).c_str());
  w = morvek_json_writer_new(arena_.get());
  for (int i = 0; i < 64; i++) morvek_json_writer_begin_array(w);
  morvek_json_writer_int(w, 1);
  morvek_json_writer_int(w, 2);
  for (int i = 0; i < 64; i++) morvek_json_writer_end_array(w);
  EXPECT_STREQ(morvek_json_writer_finish(w), (std::string(64, '[') + "1,2" + std::string(64, ']')).c_str());

  // An empty writer finishes as the empty text.
  w = morvek_json_writer_new(arena_.get());
  EXPECT_STREQ(morvek_json_writer_finish(w), "");
  // Without a writer, error reports the same code 22 as a failed writer, and finish returns null.
  EXPECT_EQ(morvek_json_writer_error(nullptr), 22);
  EXPECT_EQ(morvek_json_writer_finish(nullptr), nullptr);
  morvek_json_writer_int(nullptr, 1);  // does nothing
}

TEST_F(JsonTest, WriterRefusesMismatchedBrackets) {
  using step = void (*)(morvek_json_writer_t *);
  // Each case is a sequence of writer calls held as function pointers and run in order on a new
  // writer. The last call of each closes a bracket that is not open or is of the other kind.
  struct {
    const char *name;
    std::vector<step> steps;
  } const cases[] = {
      {"array closed as object", {morvek_json_writer_begin_array, morvek_json_writer_end_object}},
      {"object closed as array", {morvek_json_writer_begin_object, morvek_json_writer_end_array}},
      {"close with nothing open", {morvek_json_writer_end_array}},
      {"one close too many", {morvek_json_writer_begin_object, morvek_json_writer_end_object,
                              morvek_json_writer_end_object}},
  };
  for (const auto &c : cases) {
    morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
    for (step s : c.steps) s(w);
    EXPECT_EQ(morvek_json_writer_error(w), 22) << c.name;
    EXPECT_EQ(morvek_json_writer_finish(w), nullptr) << c.name;
    // The error is sticky: later calls neither clear nor replace it, so a caller can make all its
    // calls and check once at the end.
    morvek_json_writer_int(w, 5);  // ignored after the error
    EXPECT_EQ(morvek_json_writer_error(w), 22) << c.name;
  }
  morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, nullptr);
  EXPECT_EQ(morvek_json_writer_finish(w), nullptr);
}

TEST_F(JsonTest, WriterNumbersAndStrings) {
  // A null want means that the expected text is what "%.17g" prints, and 17 significant digits are
  // enough to read any double back exactly. Written out here are the special results: -0.0 loses
  // its sign and values that are not finite become null, since JSON has no form for them.
  struct {
    double x;
    const char *want;
  } const doubles[] = {
      {1e15, "1000000000000000"}, {-1e15, "-1000000000000000"}, {1e16, "10000000000000000"},
      {0.1, "0.10000000000000001"}, {3.0, "3"}, {-0.0, "0"}, {INFINITY, "null"}, {-INFINITY, "null"},
      {NAN, "null"}, {1.5e300, nullptr}, {-2.5e-8, nullptr}, {123456.789, nullptr}, {5e-324, nullptr},
      {1e15 + 0.5, nullptr}, {9007199254740993.0, nullptr},
  };
  for (const auto &c : doubles) {
    morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
    morvek_json_writer_double(w, c.x);
    char want[64];
    if (c.want)
      snprintf(want, sizeof want, "%s", c.want);
    else
      snprintf(want, sizeof want, "%.17g", c.x);
    EXPECT_STREQ(morvek_json_writer_finish(w), want);
  }
  morvek_json_writer_t *w = morvek_json_writer_new(arena_.get());
  // INT64_MIN has no positive counterpart in int64_t, so its digits cannot be found by negating it
  // as a signed value.
  morvek_json_writer_int(w, INT64_MIN);
  EXPECT_STREQ(morvek_json_writer_finish(w), "-9223372036854775808");

  w = morvek_json_writer_new(arena_.get());
  morvek_json_writer_string(w, "\x01\x1f\x7f\xc3\xa9\b\f\n\r\t\"\\/");
  EXPECT_STREQ(morvek_json_writer_finish(w), "\"\\u0001\\u001f\x7f\xc3\xa9\\b\\f\\n\\r\\t\\\"\\\\/\"");

  // A long string grows the buffer several times.
  std::string big(100000, 'x');
  big[5000] = '\n';
  w = morvek_json_writer_new(arena_.get());
  morvek_json_writer_string(w, big.c_str());
  const char *t = morvek_json_writer_finish(w);
  ASSERT_TRUE(t);
  // The two quotes add 2 and the newline, written as \n, adds 1 to the 100000 bytes.
  EXPECT_EQ(w->len, big.size() + 3);
  EXPECT_EQ(strlen(t), w->len);

  // A parsed tree comes back out in the same form, duplicates and all.
  const char *doc = "{\"a\":[1,2.5,\"s\\u0001\",true,null,{}],\"a\":-3,\"b\":{\"c\":[]}}";
  EXPECT_EQ(write(ok(doc)), doc);
  // A parsed value holding NUL is written whole, the NUL escaped; the
  // NUL-terminated writer calls still stop at it.
  EXPECT_EQ(write(ok("\"ab\\u0000cd\"")), "\"ab\\u0000cd\"");
  EXPECT_EQ(write(ok("[\"\\u0000\",\"x\\u0000\"]")), "[\"\\u0000\",\"x\\u0000\"]");
  morvek_json_value_t odd{};
  // Neither this type tag nor a null pointer puts the writer into error; each comes out as null.
  odd.type = static_cast<morvek_json_type_t>(9);
  EXPECT_EQ(write(&odd), "null");
  EXPECT_EQ(write(nullptr), "null");
}

TEST(JsonEscape, BufferAndDuplicates) {
  char buf[64];
  EXPECT_EQ(morvek_json_escape(buf, 10, "abcde"), 3u);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(morvek_json_escape(buf, 7, "abcde"), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(morvek_json_escape(buf, 0, "abc"), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(morvek_json_escape(buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(morvek_json_escape(buf, sizeof buf, "q\"b\\n\nr\rt\tB\bF\f"), 29u);
  EXPECT_STREQ(buf, "q\\\"b\\\\n\\nr\\rt\\tB\\u0008F\\u000c");
  // The length is explicit, so the NUL is escaped and does not end the text: 1 + 6 + 1 = 8.
  EXPECT_EQ(morvek_json_escape_n(buf, sizeof buf, "a\0b", 3), 8u);
  EXPECT_STREQ(buf, "a\\u0000b");

  morvek_arena_ptr arena(morvek_arena_new(0));
  EXPECT_STREQ(morvek_json_escape_dup(arena.get(), "x"), "x");
  // Five control bytes at six characters each make 30, the most that an input byte can grow to.
  EXPECT_EQ(strlen(morvek_json_escape_dup(arena.get(), "\x01\x02\x03\x04\x05")), 30u);
  // A null text or a null arena gives "" and not a null pointer, so the result can be used as a
  // string without a check.
  EXPECT_STREQ(morvek_json_escape_dup(arena.get(), nullptr), "");
  EXPECT_STREQ(morvek_json_escape_dup(nullptr, "abc"), "");
  std::string big(5000, '"');
  EXPECT_EQ(strlen(morvek_json_escape_dup(arena.get(), big.c_str())), 10000u);
}

// Trees python3 generates, written back by the writer, compare equal in python3.
TEST_F(JsonTest, WriterOutputReparsesInPython) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  // Writes 200 documents from a fixed seed, so a failing file can be produced again. From depth 6
  // on only scalars are drawn, which ends the nesting. ensure_ascii is drawn at random, so
  // characters such as the emoji arrive both as raw UTF-8 and as surrogate pairs. The numbers
  // reach both ends of int64 and go down to subnormal doubles.
  const char *gen = R"PY(
import json, random, sys
random.seed(5)
def s():
    return ''.join(random.choice(['a', 'é', '€', '😀', '"', '\\', '\n', '\x01', '\x1f', '/', ' ', '\u2028'])
                   for _ in range(random.randrange(0, 12)))
def num():
    k = random.randrange(6)
    if k == 0: return random.randrange(-2**63, 2**63)
    if k == 1: return random.randrange(-1000, 1000)
    if k == 2: return random.uniform(-1e300, 1e300)
    if k == 3: return random.uniform(-1, 1) * 10 ** random.randrange(-320, 300)
    if k == 4: return float(random.randrange(-10**15, 10**15))
    return random.choice([0.0, -0.0, 1e16, 2.0**53 + 2, 5e-324, 1.7976931348623157e308])
def val(d):
    k = random.randrange(7 if d < 6 else 4)
    if k == 0: return num()
    if k == 1: return s()
    if k == 2: return random.choice([True, False, None])
    if k == 3: return num()
    if k in (4, 5): return [val(d + 1) for _ in range(random.randrange(0, 6))]
    return {s(): val(d + 1) for _ in range(random.randrange(0, 6))}
for i in range(200):
    open(sys.argv[1] + '/t%d.json' % i, 'w', encoding='utf-8').write(json.dumps(val(0), ensure_ascii=random.random() < 0.5))
)PY";
  auto r = run_shell("python3 -c " + shell_quote(gen) + " " + shell_quote(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 200; i++) {
    std::string in = testkit::read_file(dir.file("t" + std::to_string(i) + ".json"));
    const morvek_json_value_t *v = ok(in);
    ASSERT_TRUE(v) << in;
    testkit::write_file(dir.file("o" + std::to_string(i) + ".json"), write(v));
  }
  // The comparison is made on loaded values, not on text, because the writer changes spellings:
  // 4.0 comes back as 4 and -0.0 as 0. Python counts these as equal.
  const char *cmp = R"PY(
import json, sys
bad = 0
for i in range(200):
    a = json.load(open(sys.argv[1] + '/t%d.json' % i, encoding='utf-8'))
    b = json.load(open(sys.argv[1] + '/o%d.json' % i, encoding='utf-8'))
    if a != b:
        bad += 1
        print('differs: t%d' % i)
print('bad', bad)
)PY";
  r = run_shell("python3 -c " + shell_quote(cmp) + " " + shell_quote(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bad 0\n");
}

// Every JSON file of the system: what python3 loads strictly parses here unless
// it holds one of the deliberate refusals, which fail with their own code; the
// rest fail. What parses is written back and must load in python3 as an equal
// value (when its strings are NUL-free).
TEST_F(JsonTest, SystemFilesAgreeWithPython) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  // Puts each file into a class that predicts the parser's answer, one line of class, tab and
  // path. The hooks reject integers outside int64, doubles that overflow and doubles with non-zero
  // digits that come out as 0. walk counts depth as the parser does, with the root at 0 and 128
  // allowed, and finds lone surrogates because they cannot be encoded as UTF-8.
  const char *classify = R"PY(
import json, os, sys
sys.setrecursionlimit(10000)
class Refuse(Exception): pass
def pint(s):
    v = int(s)
    if not -2**63 <= v < 2**63: raise Refuse('int')
    return v
def pfloat(s):
    v = float(s)
    if v in (float('inf'), float('-inf')): raise Refuse('double')
    m = s.lower().split('e')[0]
    if v == 0.0 and any(c in '123456789' for c in m): raise Refuse('double')
    return v
def pconst(s): raise ValueError('constant')
def walk(v, d, info):
    if d > 128: raise Refuse('depth')
    if isinstance(v, str):
        try: v.encode('utf-8')
        except UnicodeEncodeError: raise Refuse('surrogate')
        if '\0' in v: info['nul'] = True
    elif isinstance(v, list):
        for x in v: walk(x, d + 1, info)
    elif isinstance(v, dict):
        for k, x in v.items():
            walk(k, 0, info)  # names are not values: only their text counts
            walk(x, d + 1, info)
out = open(sys.argv[1], 'w')
for root in ('/usr/share', '/usr/lib'):
    for dp, dns, fns in os.walk(root):
        for fn in fns:
            if not fn.endswith('.json'): continue
            p = os.path.join(dp, fn)
            if os.path.islink(p) or not os.path.isfile(p): continue
            try: raw = open(p, 'rb').read()
            except OSError: continue
            info = {}
            try:
                if raw.startswith(b'\xef\xbb\xbf'): raise Refuse('bom')
                doc = json.loads(raw.decode('utf-8'), parse_int=pint, parse_float=pfloat, parse_constant=pconst)
                walk(doc, 0, info)
                cls = 'nul' if info.get('nul') else 'ok'
            except Refuse as e:
                cls = str(e)
            except UnicodeDecodeError:
                cls = 'enc'  # not UTF-8: bytes inside strings are not checked here
            except (ValueError, RecursionError):
                cls = 'bad'
            out.write(cls + '\t' + p + '\n')
)PY";
  std::string list = dir.file("list.txt");
  auto r = run_shell("python3 -c " + shell_quote(classify) + " " + shell_quote(list));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string text = testkit::read_file(list);
  size_t files = 0, written = 0, parsed = 0;
  std::string compare_list;
  // The script ends every line with a newline, so find succeeds on each turn and pos moves on to
  // the next line or to the end.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    size_t tab = line.find('\t');
    std::string cls = line.substr(0, tab), path = line.substr(tab + 1);
    std::string data = testkit::read_file(path);
    // A separate arena for each file, not the fixture's arena_, keeps the trees of the whole walk
    // from piling up in one arena.
    morvek_arena_ptr arena(morvek_arena_new(0));
    const morvek_json_value_t *root = nullptr;
    int rc = morvek_json_parse(data.data(), data.size(), arena.get(), &root);
    files++;
    // The script would class an empty file as "bad", but its exact code is known, so it is checked
    // here before the classes are looked at.
    if (data.empty()) {
      EXPECT_EQ(rc, MORVEK_JSON_EEOF) << path;
      continue;
    }
    if (cls == "ok" || cls == "nul") {
      EXPECT_EQ(rc, 0) << path;
      if (rc != 0) continue;
      parsed++;
      if (cls == "nul") continue;
      morvek_json_writer_t *w = morvek_json_writer_new(arena.get());
      morvek_json_writer_value(w, root);
      const char *out = morvek_json_writer_finish(w);
      ASSERT_TRUE(out) << path;
      std::string mine = dir.file("w" + std::to_string(written++) + ".json");
      testkit::write_file(mine, std::string(out, w->len));
      compare_list += path + "\t" + mine + "\n";
    } else if (cls == "int") {
      EXPECT_EQ(rc, MORVEK_JSON_ERANGE) << path;
    } else if (cls == "depth") {
      EXPECT_EQ(rc, MORVEK_JSON_EDEPTH) << path;
    } else if (cls == "bom" || cls == "surrogate" || cls == "double") {
      // These three refusals share one code, so the class is added to the message to show which
      // was expected. A file classed "enc" matches no branch: the parser may accept or refuse it.
      EXPECT_EQ(rc, MORVEK_JSON_ESYNTAX) << path << " (" << cls << ")";
    } else if (cls == "bad") {
      // The script says just that the text is not valid JSON, not where it goes wrong, so any
      // error code will do; they are all negative.
      EXPECT_LT(rc, 0) << path;
    }
  }
  std::string pairs = dir.file("pairs.txt");
  testkit::write_file(pairs, compare_list);
  // Loads both files of each pair without the hooks and compares the values. For repeated names
  // Python keeps the last one on both sides, which works because the writer puts out duplicates in
  // their original order.
  const char *cmp = R"PY(
import json, sys
sys.setrecursionlimit(10000)
bad = 0
for line in open(sys.argv[1], encoding='utf-8', errors='surrogateescape'):
    a, b = line.rstrip('\n').split('\t')
    if json.loads(open(a, 'rb').read().decode('utf-8')) != json.load(open(b, encoding='utf-8')):
        bad += 1
        print('differs:', a)
print('bad', bad)
)PY";
  r = run_shell("python3 -c " + shell_quote(cmp) + " " + shell_quote(pairs));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bad 0\n");
  // The checks above also hold when no JSON file is found, so the counts show how much this run
  // really covered.
  printf("system JSON files: %zu seen, %zu parsed, %zu compared through the writer\n", files, parsed, written);
}

}  // namespace
