// The argument schema validator: each keyword's first failure and its
// message, as a table. Where the validator and python3-jsonschema are meant
// to agree, the same table is checked by it as a peer; the cases where they
// knowingly differ are listed separately with the reason.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/schema.h"

namespace {

struct schema_case {
  const char *schema, *value;
  const char *message;  // nullptr: passes
};

const schema_case s_agreed[] = {
    {R"({"type":"object","properties":{"count":{"type":"integer"}}})", R"({"count":"3"})",
     "$.count: expected integer, got string"},
    {R"({"type":"object","properties":{"count":{"type":"integer"}}})", R"({"count":3})", nullptr},
    {R"({"type":"number"})", "3.5", nullptr},
    {R"({"type":"number"})", "3", nullptr},
    {R"({"type":["string","integer"]})", "true", "$: expected string or integer, got boolean"},
    {R"({"type":["string","integer"]})", "7", nullptr},
    {R"({"type":"object"})", "[1]", "$: expected object, got array"},
    {R"({"type":"string"})", "null", "$: expected string, got null"},
    {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "1", nullptr},
    {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "1", "$: value matches multiple allowed schemas"},
    {R"({"oneOf":[{"type":"string"},{"type":"boolean"}]})", "1", "$: value matches no allowed schemas"},
    {R"({"enum":["a","b"]})", R"("b")", nullptr},
    {R"({"enum":["a","b"]})", R"("c")", "$: value is not in enum"},
    {R"({"enum":[1,null,true]})", "null", nullptr},
    {R"({"minimum":2,"maximum":5})", "1", "$: number below minimum"},
    {R"({"minimum":2,"maximum":5})", "5.5", "$: number above maximum"},
    {R"({"minimum":2,"maximum":5})", "5", nullptr},
    {R"({"minLength":2})", R"("a")", "$: string shorter than minLength"},
    {R"({"maxLength":3})", R"("abcd")", "$: string longer than maxLength"},
    {R"({"pattern":"^[a-z]+$"})", R"("abc")", nullptr},
    {R"({"pattern":"^[a-z]+$"})", R"("ab1")", "$: string does not match required pattern"},
    {R"({"pattern":"b"})", R"("abc")", nullptr},  // found anywhere
    {R"({"minItems":1})", "[]", "$: array shorter than minItems"},
    {R"({"maxItems":1})", "[1,2]", "$: array longer than maxItems"},
    {R"({"required":["path"]})", R"({"x":1})", "$: missing 'path'"},
    {R"({"required":["path"]})", R"("not an object")", nullptr},
    {R"({"additionalProperties":false})", "{}", nullptr},
    {R"({"additionalProperties":false})", R"({"a":1})", "$: unexpected property 'a'"},
    {R"({"properties":{"a":{}},"additionalProperties":false})", R"({"a":1,"b":2})", "$: unexpected property 'b'"},
    {R"({"items":{"type":"string"}})", R"(["a",2])", "$[1]: expected string, got number"},
    {R"({"properties":{"e":{"type":"array","items":{"properties":{"p":{"type":"string"}}}}}})",
     R"({"e":[{"p":"x"},{"p":1}]})", "$.e[1].p: expected string, got number"},
    {R"({"description":"ignored","default":3,"examples":[1]})", R"("x")", nullptr},
};

// Where this validator and the JSON Schema standard knowingly part ways.
const schema_case s_differ[] = {
    // A floating-point 3.0 is not an integer here; the standard counts it.
    {R"({"type":"integer"})", "3.0", "$: expected integer, got number"},
    // Lengths are bytes: two two-byte characters are 4 long; the standard counts characters.
    {R"({"maxLength":3})", "\"\xC3\xA9\xC3\xA9\"", "$: string longer than maxLength"},
    // An integer never equals a floating-point enum entry; the standard compares numbers.
    {R"({"enum":[1.0]})", "1", "$: value is not in enum"},
    // Arrays and objects never equal an enum entry; the standard compares them deeply.
    {R"({"enum":[[1]]})", "[1]", "$: value is not in enum"},
    // Unknown type names, "null" among them, accept every value.
    {R"({"type":"null"})", "1", nullptr},
    {R"({"type":"whatever"})", "1", nullptr},
    // Entries of oneOf that are no objects are skipped, not failed.
    {R"({"oneOf":[true,{"type":"integer"}]})", "1", nullptr},
    // "pattern" is a POSIX extended expression: \d is no digit class there.
    {R"({"pattern":"^\\d+$"})", R"("12")", "$: string does not match required pattern"},
    // A pattern too complex to compile (a remote tool's schema could make the
    // system's compiler take gigabytes) is ignored like any that does not compile.
    {R"({"pattern":"^(xy){1,2002}$"})", R"("abc")", nullptr},
};

void check(const schema_case &c) {
  morvek_arena_t *a = morvek_arena_new(0);
  const morvek_json_value_t *s = nullptr, *v = nullptr;
  ASSERT_EQ(morvek_json_parse(c.schema, 0, a, &s), 0) << c.schema;
  ASSERT_EQ(morvek_json_parse(c.value, 0, a, &v), 0) << c.value;
  const char *msg = nullptr;
  int rc = morvek_schema_validate(s, v, "$", a, &msg);
  if (c.message) {
    EXPECT_EQ(rc, MORVEK_TOOLS_EINVAL) << c.schema << " " << c.value;
    EXPECT_STREQ(msg, c.message) << c.schema << " " << c.value;
  } else {
    EXPECT_EQ(rc, 0) << c.schema << " " << c.value << ": " << (msg ? msg : "");
  }
  morvek_arena_free(a);
}

TEST(ToolSchema, Keywords) {
  for (const schema_case &c : s_agreed) check(c);
}

TEST(ToolSchema, KnownDifferencesFromTheStandard) {
  for (const schema_case &c : s_differ) check(c);
}

TEST(ToolSchema, AgreesWithPythonJsonschema) {
  if (testkit::run_shell("python3 -c 'import jsonschema'").status != 0) GTEST_SKIP() << "needs python3-jsonschema";
  std::string lines;
  for (const schema_case &c : s_agreed) lines += std::string(c.schema) + "\t" + c.value + "\n";
  testkit::TempDir d;
  testkit::write_file(d.file("cases"), lines);
  testkit::RunResult r = testkit::run_shell(
      "python3 -c '\n"
      "import sys, json, jsonschema\n"
      "for line in open(sys.argv[1]):\n"
      "    s, v = line.rstrip(\"\\n\").split(\"\\t\")\n"
      "    ok = jsonschema.Draft7Validator(json.loads(s)).is_valid(json.loads(v))\n"
      "    print(1 if ok else 0)\n"
      "' " + testkit::shell_quote(d.file("cases")));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  for (const schema_case &c : s_agreed) want += c.message ? "0\n" : "1\n";
  EXPECT_EQ(r.out, want);
}

TEST(ToolSchema, ToolRecordSchema) {
  morvek_arena_t *a = morvek_arena_new(0);
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse("{}", 0, a, &v), 0);
  morvek_tool_def_t t{};
  t.name = "broken";
  const char *msg = nullptr;
  EXPECT_EQ(morvek_tools_validate_args(&t, v, a, &msg), 0);  // no schema
  t.parameters = "[1]";
  EXPECT_EQ(morvek_tools_validate_args(&t, v, a, &msg), 0);  // root no object
  t.parameters = "{oops";
  EXPECT_EQ(morvek_tools_validate_args(&t, v, a, &msg), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(msg, "broken: internal tool schema is invalid");
  t.parameters = R"({"type":"object","required":["path"]})";
  EXPECT_EQ(morvek_tools_validate_args(&t, v, a, &msg), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(msg, "$: missing 'path'");
  EXPECT_EQ(morvek_tools_validate_args(nullptr, v, a, &msg), 0);
  morvek_arena_free(a);
}

}  // namespace
