// json_patch and json_extract: agreement with python3-jsonpatch and jq, the
// divergences listed, the file left byte-identical on every failure, the
// write policy, and the serialiser that keeps a file's layout and numbers.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "runtime/crypto/sha2.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/tools_env.h"
#include "tools/data/data_kit.h"

namespace {

// Runs json_patch on real files in a temporary directory and json_extract on strings, then checks
// return code, answer text and what the file holds afterwards. The patch() helper builds the
// argument object and calls the handler directly; one test goes through the dispatcher instead.
// Peer tests feed the same input to python or jq and compare parsed values, since spacing may
// differ, while layout tests compare exact text. This helper hashes a file's content, so a hash
// taken before a refused patch and one taken after it show whether the file changed.
std::string sha(const std::string &path) {
  std::string data = testkit::read_file(path);
  // 64 hex digits and the terminating NUL.
  char hex[65];
  morvek_sha256_hex(data.data(), data.size(), hex);
  return hex;
}

// gtest builds a new fixture for each test, so every test starts with its own directory.
struct JsonTools : DataTest {
  testkit::TempDir dir;
  void SetUp() override { use(morvek_tool_json_register, 2, {"json_extract", "json_patch"}); }
  // The path is quoted with jstr, but ops is pasted in as raw JSON, which lets a test send a patch
  // of the wrong shape. dry_run is left out when false, so ordinary calls also exercise its
  // default.
  DataCall patch(const std::string &file, const std::string &ops, bool dry = false) {
    return call("json_patch", "{\"path\":" + jstr(file) + ",\"patch\":" + ops + (dry ? ",\"dry_run\":true" : "") + "}");
  }
};

TEST_F(JsonTools, PatchEdgeCases) {
  std::string f = dir.file("doc.json");
  // One document, one patch and the expected outcome; a row does not depend on the file left by
  // the row before.
  struct patch_case {
    const char *doc, *ops;
    int rc;
    const char *out;    // the answer, or its start when it ends with "*"
    const char *after;  // the file afterwards (NULL: unchanged)
  };
  // Return codes fall in two groups: MORVEK_TOOLS_EINVAL for a malformed operation, such as an
  // unknown op or a missing value, and -1 for a well-formed one the document cannot satisfy. In a
  // two-element array, index 2 appends and index 3 is out of range. In a path ~1 stands for '/'
  // and ~0 for '~', so /a~1b names the key "a/b". A null value counts as present. Replacing an
  // absent key reports the error of the remove step.
  const patch_case cases[] = {
      {R"({"a":[1]})", R"([{"op":"add","path":"/a/-","value":"x"}])", 0, "*", R"({"a":[1,"x"]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/1","value":9}])", 0, "*", R"({"a":[1,9,2]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/2","value":9}])", 0, "*", R"({"a":[1,2,9]})"},
      {R"({"a":[1,2]})", R"([{"op":"add","path":"/a/3","value":9}])", -1,
       "json_patch: op #0: json_patch: add: array index out of range", nullptr},
      {R"({"a/b":1,"m~n":2})", R"([{"op":"replace","path":"/a~1b","value":3},{"op":"remove","path":"/m~0n"}])", 0, "*",
       R"({"a/b":3})"},
      {R"({"x":1})", R"([{"op":"test","path":"/x","value":1.0}])", 0, "*", R"({"x":1})"},
      {R"({"x":1})", R"([{"op":"test","path":"/y","value":1}])", -1, "json_patch: op #0 test failed at /y", nullptr},
      {R"({"x":1})", R"([{"op":"move","from":"/x","path":"/y"}])", MORVEK_TOOLS_EINVAL,
       "json_patch: op #0 unknown op 'move' (supported: add, remove, replace, test)", nullptr},
      {R"({"x":1})", R"([{"op":"remove","path":""}])", -1, "json_patch: op #0 cannot remove document root", nullptr},
      {R"({"x":1})", R"([{"op":"replace","path":"","value":[1]}])", 0, "*", "[1]"},
      {R"({"x":1})", R"([{"op":"test","path":"","value":{"x":1.0}}])", 0, "*", R"({"x":1})"},
      {R"({"b":1,"c":2})", R"([{"op":"replace","path":"/b","value":5}])", 0, "*", R"({"b":5,"c":2})"},
      {R"({"b":1})", R"([{"op":"replace","path":"/z","value":5}])", -1,
       "json_patch: op #0: json_patch: remove: object key not found", nullptr},
      {R"({"a":[1]})", R"([{"op":"remove","path":"/a/1"}])", -1,
       "json_patch: op #0: json_patch: remove: array index out of range", nullptr},
      {R"({"a":5})", R"([{"op":"add","path":"/a/b","value":1}])", -1,
       "json_patch: op #0: json_patch: add: parent is not object or array", nullptr},
      {R"({"a":1})", R"([{"op":"add","path":"/q/r","value":1}])", -1, "json_patch: op #0 path not found: /q/r", nullptr},
      {R"({"a":1})", R"([{"op":"add","path":"a","value":1}])", MORVEK_TOOLS_EINVAL, "json_patch: op #0 invalid path: a",
       nullptr},
      {R"({"a":1})", R"([{"op":"add","path":"/b"}])", MORVEK_TOOLS_EINVAL, "json_patch: op #0 add missing 'value'", nullptr},
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":null},{"op":"test","path":"/b"}])", MORVEK_TOOLS_EINVAL,
       "json_patch: op #1 test missing 'value'", nullptr},
      {R"({"a":1})", R"([5])", MORVEK_TOOLS_EINVAL, "json_patch: op #0 is not an object", nullptr},
      {R"({"a":1})", R"([{"op":"add"}])", MORVEK_TOOLS_EINVAL, "json_patch: op #0 missing 'op' or 'path'", nullptr},
      // The second op fails: the first one's change must not reach the file.
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2},{"op":"test","path":"/a","value":2}])", -1,
       "json_patch: op #1 test failed at /a", nullptr},
      {R"({"a":1})", R"([])", 0, "json_patch: *", R"({"a":1})"},
  };
  for (const patch_case &c : cases) {
    // The document is rewritten for every row because earlier rows may have patched it.
    testkit::write_file(f, c.doc);
    std::string before = sha(f);
    DataCall r = patch(f, c.ops);
    EXPECT_EQ(r.rc, c.rc) << c.ops;
    std::string want = c.out;
    // A trailing '*' asks for a prefix match: "json_patch: *" compares the first 12 characters,
    // and a lone "*" leaves an empty prefix that accepts any answer. rfind with position 0 can
    // match only at the start.
    if (want.back() == '*') EXPECT_EQ(r.out.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.ops << " gave " << r.out;
    else EXPECT_EQ(r.out, want) << c.ops;
    // Successful rows compare the whole text, so member order and compact spacing count too. Rows
    // with no expected text must leave the old hash.
    if (c.after) EXPECT_EQ(testkit::read_file(f), c.after) << c.ops;
    else EXPECT_EQ(sha(f), before) << c.ops;
  }
  testkit::write_file(f, R"({"a":1})");
  DataCall r = patch(f, R"([{"op":"add","path":"/b","value":2}])");
  // {"a":1} is 7 bytes and ,"b":2 adds 6, which gives the 13 reported; no newline is added to a
  // file that had none.
  EXPECT_EQ(r.out, "json_patch: " + f + " \xE2\x80\x94 1 op(s) applied, 13 bytes written");
}

TEST_F(JsonTools, PatchRefusals) {
  std::string f = dir.file("doc.json");
  std::string ops;
  // Builds 257 comma-separated operations, one more than the limit of 256; i is 0 for the first,
  // which gets no comma.
  for (int i = 0; i < 257; i++) ops += std::string(i ? "," : "") + R"({"op":"test","path":"","value":1})";
  // Refused before the file is read: the file need not exist.
  DataCall r = patch(dir.file("absent.json"), "[" + ops + "]");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.out, "json_patch: too many ops (257 > 256)");
  EXPECT_EQ(call("json_patch", R"({"patch":[]})").out, "missing 'path'");
  // doc.json has not been written yet in this test, so the wrong patch type is reported ahead of
  // the absent file.
  EXPECT_EQ(call("json_patch", "{\"path\":" + jstr(f) + ",\"patch\":{}}").out,
            "json_patch: 'patch' must be an array of operations");
  // An empty patch still opens its target, so an absent file is an error even with nothing to
  // apply.
  r = patch(dir.file("absent.json"), "[]");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "json_patch: open: " + dir.file("absent.json") + " (No such file or directory)");
  // Not JSON: comments, trailing commas, an integer past int64, nothing at all.
  for (const char *bad : {"{\"a\":1 // note\n}", "{\"a\":[1,2,],}", "{\"n\":9223372036854775808}", ""}) {
    // 9223372036854775808 is one more than the largest int64, and the last entry leaves a file of
    // zero bytes.
    testkit::write_file(f, bad);
    std::string before = sha(f);
    r = patch(f, R"([{"op":"add","path":"/b","value":1}])");
    EXPECT_EQ(r.rc, -1) << bad;
    EXPECT_EQ(r.out, "json_patch: " + f + " is not valid JSON") << bad;
    EXPECT_EQ(sha(f), before) << bad;
  }
  // A dry run shows the result and writes nothing.
  testkit::write_file(f, R"({"a":1})");
  r = patch(f, R"([{"op":"add","path":"/b","value":2}])", true);
  EXPECT_EQ(r.rc, 0);
  // The byte count covers the resulting document alone, not the summary line above it.
  EXPECT_EQ(r.out, "[dry_run] json_patch: 1 op(s) applied, 13 output bytes\n{\"a\":1,\"b\":2}");
  EXPECT_EQ(testkit::read_file(f), R"({"a":1})");
  // No temporary file is left beside the target, after success or failure.
  patch(f, R"([{"op":"add","path":"/c","value":3}])");
  // /c holds 3 from the patch before, so testing for 4 fails after the file has been read and
  // parsed, which covers the late failure path.
  patch(f, R"([{"op":"test","path":"/c","value":4}])");
  // ls -A also lists dot files, so a hidden temporary file would show up here.
  EXPECT_EQ(testkit::run_shell("ls -A " + dir.path()).out, "doc.json\n");
}

TEST_F(JsonTools, SystemFoldersRefusedWithTheSwitch) {
  // The variable takes effect at the reload, so it has to be set first.
  setenv("MORVEK_PATH_DENY_SYSTEM", "1", 1);
  morvek_policy_reload();
  std::string before = sha("/etc/passwd");
  DataCall r = patch("/etc/passwd", R"([{"op":"add","path":"/x","value":1}])");
  // The policy is process-wide, so the switch is removed and the policy reloaded before the
  // checks; otherwise later tests would run with it on.
  unsetenv("MORVEK_PATH_DENY_SYSTEM");
  morvek_policy_reload();
  // /etc/passwd is not JSON either, so the DENY code is what tells a policy refusal from an open
  // or parse failure, which return -1.
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.out;
  EXPECT_EQ(r.out.rfind("json_patch: /etc/passwd: ", 0), 0u) << r.out;
  EXPECT_EQ(sha("/etc/passwd"), before);
}

TEST_F(JsonTools, PatchKeepsTheFilesLayout) {
  std::string f = dir.file("package.json");
  // An empty patch on a file python wrote with indent=2 leaves it byte-identical.
  MORVEK_NEED_PEER("python3");
  // The document mixes number spellings (1.0, 1e-05, 1.5e+16), empty containers, nesting and
  // escapes, so a serialiser that normalises any of them breaks the byte comparison below.
  testkit::RunResult py = testkit::run_shell(
      system_python() + " -c " +
      testkit::shell_quote("import json, sys\n"
                           "v = {'name': 'demo', 'version': '1.0.0', 'private': True, 'weight': 1.0, 'ratio': 0.1,"
                           " 'tiny': 0.0001, 'small': 1e-05, 'big': 1.5e+16, 'neg': -2.5, 'n': None, 'count': 42,"
                           " 'scripts': {'build': 'tsc -p .', 'test': 'jest \"a\\\\b\"'}, 'files': [], 'cfg': {},"
                           " 'list': [1, [2, 3], {'k': 'v'}], 'esc': 'tab\\tnl\\ncr\\r\\u0001'}\n"
                           "open(sys.argv[1], 'w').write(json.dumps(v, indent=2) + '\\n')") +
      " " + f);
  ASSERT_EQ(py.status, 0) << py.err;
  std::string original = testkit::read_file(f);
  // With no operations the output depends only on parsing and serialising, so a difference here is
  // a layout fault and not a patch fault.
  DataCall r = patch(f, "[]");
  EXPECT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(testkit::read_file(f), original);
  // replace keeps the member's place; numbers stay as written.
  r = patch(f, R"([{"op":"replace","path":"/version","value":"1.2.0"},{"op":"add","path":"/scripts/lint","value":"eslint ."}])");
  ASSERT_EQ(r.rc, 0) << r.out;
  // The expected text is the original with two edits made by hand, which proves that everything
  // around them stayed as it was.
  std::string want = original;
  // 7 is the length of "1.0.0" with its quotes.
  want.replace(want.find("\"1.0.0\""), 7, "\"1.2.0\"");
  // This finds the end of the scripts object, the one closed just before "files". Inserting there
  // makes lint its last member, indented four spaces for depth two.
  size_t at = want.find("\n  },\n  \"files\"");
  // Inserting at npos would throw, so the test stops here if the layout is not as expected.
  ASSERT_NE(at, std::string::npos);
  want.insert(at, ",\n    \"lint\": \"eslint .\"");
  EXPECT_EQ(testkit::read_file(f), want);
  // A tab-indented file keeps its tabs; a compact one stays compact; no final LF stays none.
  testkit::write_file(f, "{\n\t\"a\": [\n\t\t1\n\t]\n}");
  EXPECT_EQ(patch(f, R"([{"op":"add","path":"/a/-","value":2}])").rc, 0);
  // The appended element takes the two-tab indent of its neighbour, and the file still ends
  // without a newline.
  EXPECT_EQ(testkit::read_file(f), "{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t]\n}");
  // Even an empty patch writes the document out again: spaces after commas go and 1e300 becomes
  // 1e+300, while 1.0 keeps its fraction, -0.0 its sign and the file its final newline.
  testkit::write_file(f, "{\"a\":1.0,\"b\":[0.1, 100.0, 1e300, -0.0]}\n");
  EXPECT_EQ(patch(f, "[]").rc, 0);
  EXPECT_EQ(testkit::read_file(f), "{\"a\":1.0,\"b\":[0.1,100.0,1e+300,-0.0]}\n");
  // The file's mode is kept.
  chmod(f.c_str(), 0600);
  EXPECT_EQ(patch(f, R"([{"op":"add","path":"/c","value":true}])").rc, 0);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  // 0600 is narrower than the mode a new file usually gets, so a replacement that did not copy the
  // mode would be noticed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Canonical tokens on which both sides agree; each case gives the document,
// the patch, and whether it applies.
struct peer_case {
  // A row holds no verdict of its own; the peer's answer to the same pair decides whether the
  // patch should apply.
  const char *doc, *ops;
};
// Rows that apply are mixed with rows that must be refused, such as a failed test, an absent key
// and an index past the end.
const peer_case kPeerCases[] = {
    {R"({"a":1})", R"([{"op":"add","path":"/b","value":{"c":[1,2]}}])"},
    {R"({"a":[1,2,3]})", R"([{"op":"add","path":"/a/0","value":0},{"op":"add","path":"/a/-","value":4}])"},
    {R"({"a":[1,2,3]})", R"([{"op":"remove","path":"/a/1"}])"},
    {R"({"a":{"b":{"c":1}}})", R"([{"op":"replace","path":"/a/b/c","value":"x"}])"},
    {R"({"a":{"b":1}})", R"([{"op":"remove","path":"/a/b"},{"op":"add","path":"/a/d","value":null}])"},
    {R"({"a":[{"n":1}]})", R"([{"op":"test","path":"/a/0/n","value":1},{"op":"replace","path":"/a/0/n","value":2}])"},
    {R"({"a":1})", R"([{"op":"test","path":"/a","value":2}])"},
    {R"({"a":1})", R"([{"op":"remove","path":"/zz"}])"},
    {R"({"a":[1]})", R"([{"op":"add","path":"/a/5","value":1}])"},
    {R"({"a":[1]})", R"([{"op":"remove","path":"/a/1"}])"},
    {R"({"a":{"x":[1,{"y":2}]}})", R"([{"op":"test","path":"/a","value":{"x":[1,{"y":2}]}}])"},
    {R"({"a":"s"})", R"([{"op":"test","path":"/a","value":"t"}])"},
    {R"([1,2])", R"([{"op":"replace","path":"/1","value":[3]}])"},
    {R"({"k~":1})", R"([{"op":"replace","path":"/k~0","value":2}])"},
};

// Document and patch arrive on stdin split by a NUL, which JSON text cannot contain unescaped. A
// refused patch prints "error" and still exits with 0, so it stays distinct from a script that
// could not run.
const char *const kPyPatch =
    "import sys, json, jsonpatch\n"
    "doc, ops = sys.stdin.read().split('\\0')\n"
    "try:\n"
    "    print(json.dumps(jsonpatch.apply_patch(json.loads(doc), json.loads(ops))))\n"
    "except Exception as e:\n"
    "    print('error')\n";

// A script failure comes back as text that is not JSON, so in the agreement loop it fails the
// comparison instead of passing for a refusal.
std::string py_patch(const std::string &doc, const std::string &ops) {
  testkit::RunResult r = testkit::run_shell(system_python() + " -c " + testkit::shell_quote(kPyPatch), doc + '\0' + ops);
  return r.status == 0 ? r.out : "python failed: " + r.err;
}

// Compares as python values: member order, spacing and number spelling do not matter, and 1 equals
// 1.0. If either text fails to parse, the script prints nothing and the result is false.
bool same_json(const std::string &a, const std::string &b) {
  testkit::RunResult r = testkit::run_shell(
      system_python() + " -c " +
          testkit::shell_quote("import sys, json\na, b = sys.stdin.read().split('\\0')\nprint(json.loads(a) == json.loads(b))"),
      a + '\0' + b);
  return r.out == "True\n";
}

TEST_F(JsonTools, PatchAgreesWithPythonJsonpatch) {
  MORVEK_NEED_PY_MODULE("jsonpatch");
  std::string f = dir.file("doc.json");
  for (const peer_case &c : kPeerCases) {
    testkit::write_file(f, c.doc);
    DataCall r = patch(f, c.ops);
    std::string theirs = py_patch(c.doc, c.ops);
    // print adds the newline, so this is the exact output for a refusal. A refusal by the peer
    // requires both a failing code and an untouched file from json_patch.
    if (theirs == "error\n") {
      EXPECT_NE(r.rc, 0) << c.ops;
      EXPECT_EQ(testkit::read_file(f), c.doc) << c.ops;
    } else {
      EXPECT_EQ(r.rc, 0) << c.ops << r.out;
      // The peer prints {"a": 1} where the file holds {"a":1}, so the texts cannot be compared
      // directly.
      EXPECT_TRUE(same_json(testkit::read_file(f), theirs)) << c.ops << " ours " << testkit::read_file(f) << " theirs " << theirs;
    }
  }
  // Divergences: index tokens read as strtol reads them, and test keeps types apart.
  struct diverge {
    const char *doc, *ops, *ours;  // ours: the file afterwards, or NULL for a refusal
    bool peer_refuses;               // python3-jsonpatch 1.32 takes "01" as 1
  };
  // "/a/ 1" and "/a/+1" both read as index 1, so removing it from [1,2] leaves [1]. In the last
  // two rows a boolean does not equal a number here, while python holds True == 1 and False == 0.
  const diverge cases[] = {
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/ 1"}])", R"({"a":[1]})", true},
      {R"({"a":[1,2]})", R"([{"op":"remove","path":"/a/+1"}])", R"({"a":[1]})", true},
      {R"({"a":[1,2]})", R"([{"op":"replace","path":"/a/01","value":5}])", R"({"a":[1,5]})", false},
      {R"({"a":true})", R"([{"op":"test","path":"/a","value":1}])", nullptr, false},
      {R"({"a":0})", R"([{"op":"test","path":"/a","value":false}])", nullptr, false},
  };
  for (const diverge &d : cases) {
    testkit::write_file(f, d.doc);
    DataCall r = patch(f, d.ops);
    std::string theirs = py_patch(d.doc, d.ops);
    if (d.ours) {
      EXPECT_EQ(r.rc, 0) << d.ops << r.out;
      EXPECT_EQ(testkit::read_file(f), d.ours) << d.ops;
      // Both sides are booleans, so the peer's behaviour is pinned either way and a module that
      // starts or stops accepting a token fails the test.
      EXPECT_EQ(theirs == "error\n", d.peer_refuses) << d.ops << theirs;
    } else {
      EXPECT_EQ(r.rc, -1) << d.ops;
      EXPECT_NE(theirs, "error\n") << d.ops;  // python's True == 1
    }
  }
}

// The agent's path: the dispatcher checks the arguments against the schema,
// runs the write pre-check and, with auto-approve, the handler.
TEST_F(JsonTools, PatchThroughTheDispatcher) {
  ToolsEnv env;
  // The file lies in the project directory of ToolsEnv, not in the fixture's own temporary
  // directory.
  std::string f = env.project() + "/tsconfig.json";
  testkit::write_file(f, "{\n  \"compilerOptions\": {\n    \"strict\": false\n  }\n}\n");
  morvek_harness_config_t c{};
  c.auto_approve = 1;
  std::string args = "{\"path\":" + jstr(f) +
                     ",\"patch\":[{\"op\":\"replace\",\"path\":\"/compilerOptions/strict\",\"value\":true}]}";
  morvek_api_tool_call_t tc{};
  tc.id = "call_1";
  tc.name = "json_patch";
  // Only a pointer into args is stored, so args must outlive the dispatch. The arguments go in as
  // unparsed text, unlike in call(), which parses them first.
  tc.arguments = args.c_str();
  morvek_tool_result_t r{};
  int rc = morvek_tools_dispatch(&tc, arena, &c, &r);
  EXPECT_EQ(rc, 0) << (r.output ? r.output : "");
  EXPECT_FALSE(r.is_error) << r.output;
  // Only false turns into true; indentation and final newline survive this route as well.
  EXPECT_EQ(testkit::read_file(f), "{\n  \"compilerOptions\": {\n    \"strict\": true\n  }\n}\n");
}

TEST_F(JsonTools, ExtractAgreesWithJq) {
  MORVEK_NEED_PEER("jq");
  const std::string doc =
      R"({"items":[{"name":"a","v":0.1},{"x":1},{"name":"b","v":[1,2.5,1e300]}],"users":{"u1":{"email":"p@x"},"u2":{"email":"q@y"}},"n":null,"s":"caf\u00e9 \"q\""})";
  // path is in the tool's dotted syntax, jq the filter that should give the same value.
  struct extract_case {
    const char *path, *jq;
  };
  // A '*' gathers matches into an array and skips elements without the key: items.*.name gives
  // ["a","b"], passing over {"x":1}. No match under a wildcard gives [] and not an error. Empty
  // segments are ignored, so .items..0. means items.0, and an empty path returns the whole
  // document.
  const extract_case cases[] = {
      {"items.0.name", ".items[0].name"},
      {"items.*.name", "[.items[] | select(has(\"name\")) | .name]"},
      {"items.*.v", "[.items[] | select(has(\"v\")) | .v]"},
      {"users.*.email", "[.users[].email]"},
      {"*.u1.email", "[.[] | objects | select(has(\"u1\")) | .u1.email]"},
      {"", "."},
      {".items..0.", ".items[0]"},
      {"items.2.v.1", ".items[2].v[1]"},
      {"items.2.v.2", ".items[2].v[2]"},
      {"n", ".n"},
      {"s", ".s"},
      {"items.*.zz", "[.items[] | select(has(\"zz\")) | .zz]"},
      {"*.*", "[.[] | (arrays, objects) | .[]]"},
  };
  for (const extract_case &c : cases) {
    DataCall r = call("json_extract", "{\"input\":" + jstr(doc) + ",\"path\":" + jstr(c.path) + "}");
    EXPECT_EQ(r.rc, 0) << c.path << r.out;
    testkit::RunResult jq = testkit::run_shell("jq -c " + testkit::shell_quote(c.jq), doc);
    ASSERT_EQ(jq.status, 0) << c.jq << jq.err;
    // Compared by value, because the two programs may spell a number such as 1e300 differently.
    EXPECT_TRUE(same_json(r.out, jq.out)) << c.path << " ours " << r.out << " jq " << jq.out;
  }
  // Without a wildcard, a path that leads nowhere is an error, unlike the [] above.
  DataCall r = call("json_extract", R"({"input":"{\"items\":[1,2,3]}","path":"items.5"})");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "json_extract: path not found: items.5");
  // A negative index does not count from the end, as it would in jq.
  EXPECT_EQ(call("json_extract", R"({"input":"{\"a\":[1]}","path":"a.-1"})").out, "json_extract: path not found: a.-1");
  EXPECT_EQ(call("json_extract", R"({"input":"{bad","path":"a"})").out, "json_extract: input is not valid JSON");
  EXPECT_EQ(call("json_extract", R"({"path":"a"})").out, "missing 'input'");
  // An absent path is refused, although an empty one is accepted and selects the whole input.
  EXPECT_EQ(call("json_extract", R"({"input":"1"})").out, "missing 'path'");
}

}  // namespace
