// run_tests and build: detection, the commands they start, the target
// checks (metacharacters and leading dashes), stderr joined into the output,
// the filtered environment, caps and summaries.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell_kit.h"
#include "support/testkit.h"

namespace {

using shellkit::json_str;
using shellkit::Reply;

// Runs the build and test tools in a scratch project and compares the text they return, then
// checks how the built-in tools are registered. A test writes marker files with file() and puts
// fake programs first on PATH with fake(), so the returned text shows the exact command line that
// was started. The base fixture supplies call() and puts PATH and the other variables it saved
// back afterwards. The summary function is also called directly, and the registration test uses no
// fixture and empties the registry itself.
struct Runners : shellkit::ShellTools {
  void file(const std::string &name, const std::string &text) { testkit::write_file(env.project() + "/" + name, text); }
  // A fake program along PATH that prints its arguments.
  void fake(const std::string &prog) {
    std::string bin = env.root() + "/bin";
    // The result is ignored because a second fake() in the same test finds the folder already
    // there.
    mkdir(bin.c_str(), 0755);
    std::string p = bin + "/" + prog;
    testkit::write_file(p, "#!/bin/sh\necho \"" + prog + " $*\"\n");
    chmod(p.c_str(), 0755);
    // The folder goes in front, so the fake wins over an installed program of the same name, while
    // the shell's own tools stay reachable behind it.
    std::string path = bin + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
};

TEST_F(Runners, MakeCheckFailureShowsStderr) {
  if (access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "needs make";
  file("Makefile", "check:\n\t@echo running\n\t@echo 'boom: assertion failed' >&2\n\t@exit 2\nall:\n\t@echo built\n");
  Reply r = call("run_tests", "{}");
  // A failing check is still a completed tool call: rc stays 0 and make's status 2 appears in the
  // header and the trailer.
  EXPECT_EQ(r.rc, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.text.rfind("[run_tests] framework=make exit=2\n", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("boom: assertion failed"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("running"), std::string::npos);
  EXPECT_EQ(r.text.substr(r.text.size() - 14), "[exit code: 2]");
  r = call("build", "{}");
  EXPECT_EQ(r.text, "[build] framework=make exit=0\nbuilt\n\n[exit code: 0]");
}

TEST_F(Runners, EnvironmentIsFiltered) {
  if (access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "needs make";
  file("Makefile", "check:\n\t@env\n");
  setenv("OPENAI_API_KEY", "sk-test", 1);
  Reply r = call("run_tests", "{}");
  EXPECT_EQ(r.text.find("OPENAI_API_KEY"), std::string::npos) << r.text;
  // HOME passes the filter. The newline ties the match to the start of a line, and the header line
  // guarantees one even before the first variable.
  EXPECT_NE(r.text.find("\nHOME="), std::string::npos);
  setenv("MORVEK_BASH_ENV_PASSTHROUGH", "1", 1);
  // The switch is cached after its first read, so without this reset the second call would still
  // filter.
  morvek_bash_env_reset();
  r = call("run_tests", "{}");
  EXPECT_NE(r.text.find("OPENAI_API_KEY=sk-test"), std::string::npos);
  unsetenv("OPENAI_API_KEY");
}

TEST_F(Runners, TargetChecks) {
  fake("make");
  fake("cargo");
  // An empty Makefile is enough, since detection goes by the file's presence and the fake make
  // never reads it.
  file("Makefile", "");
  // One row is a call with its expected code and whole text. A target with a space passes and
  // becomes two words, as in "make a b". The exact word --release is let through for a cargo
  // build, but not for run_tests, and --releasex is refused. The $(x) row is an ordinary string
  // because its )" would end a raw one.
  struct Case {
    const char *tool, *args;
    int rc;
    const char *text;
  } cases[] = {
      {"run_tests", R"({"target":"a;b"})", -1301,
       "run_tests: 'target' contains shell metacharacters; use the bash tool for complex invocations"},
      {"build", "{\"target\":\"$(x)\"}", -1301,
       "build: 'target' contains shell metacharacters; use the bash tool for complex invocations"},
      {"run_tests", R"({"target":"-f x"})", -1301, "run_tests: 'target' must not start with '-' (use the bash tool)"},
      {"build", R"({"target":"--release"})", -1301, "build: 'target' must not start with '-' (use the bash tool)"},
      {"run_tests", R"({"framework":"cargo","target":"--release"})", -1301,
       "run_tests: 'target' must not start with '-' (use the bash tool)"},
      {"build", R"({"framework":"cargo","target":"--release"})", 0,
       "[build] framework=cargo exit=0\ncargo build --release\n\n[exit code: 0]"},
      {"build", R"({"framework":"cargo","target":"--releasex"})", -1301,
       "build: 'target' must not start with '-' (use the bash tool)"},
      {"run_tests", R"({"target":"a b"})", 0, "[run_tests] framework=make exit=0\nmake a b\n\n[exit code: 0]"},
      {"run_tests", R"({"target":"tests/test_x.py::TestY"})", 0,
       "[run_tests] framework=make exit=0\nmake tests/test_x.py::TestY\n\n[exit code: 0]"},
      {"run_tests", "{}", 0, "[run_tests] framework=make exit=0\nmake check\n\n[exit code: 0]"},
      {"build", "{}", 0, "[build] framework=make exit=0\nmake all\n\n[exit code: 0]"},
      {"run_tests", R"({"framework":"ant"})", -1301, "run_tests: unknown framework: ant"},
      {"build", R"({"framework":"pytest"})", -1301, "build: unknown framework: pytest"},
  };
  for (const Case &c : cases) {
    Reply r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.tool << " " << c.args;
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.args;
  }
}

TEST_F(Runners, Detection) {
  fake("make");
  fake("npm");
  fake("cargo");
  // The project is still empty here, so there is no marker to detect and the call fails with -1.
  Reply r = call("run_tests", "{}");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text.rfind("run_tests: no test framework detected in cwd ", 0), 0u) << r.text;
  file("package.json", "{}");
  file("Cargo.toml", "");
  // Both marker files exist now, yet the tools choose differently: npm for the tests and cargo for
  // the build.
  EXPECT_NE(call("run_tests", "{}").text.find("\nnpm test\n"), std::string::npos);
  EXPECT_NE(call("build", "{}").text.find("\ncargo build\n"), std::string::npos);
  // A Makefile outranks the two markers already present, for both tools.
  file("Makefile", "");
  EXPECT_NE(call("run_tests", "{}").text.find("\nmake check\n"), std::string::npos);
  EXPECT_NE(call("build", "{}").text.find("\nmake all\n"), std::string::npos);
  // A named framework overrides the Makefile. The target follows "--" so that npm hands it to the
  // test script instead of reading it itself.
  EXPECT_NE(call("run_tests", R"({"framework":"npm","target":"x.test.js"})").text.find("\nnpm test -- x.test.js\n"),
            std::string::npos);
  r = call("run_tests", R"({"framework":"go"})");
  // The failure is asserted only when go is missing from both usual places, because an installed
  // go would really run.
  if (access("/usr/bin/go", X_OK) != 0 && access("/usr/local/go/bin/go", X_OK) != 0) {
    EXPECT_EQ(r.rc, -1);
  }
}

TEST_F(Runners, FailSummaryAndCap) {
  // Three lines begin with FAILED or ERROR. The last one has FAILED in the middle and must not
  // count.
  std::string out = "ok\nFAILED tests/a.py::t1 - x\nERROR tests/b.py\nFAILED tests/c.py::t3\nnot FAILED\n";
  char buf[8192];
  int n = -1;
  EXPECT_EQ(morvek_test_fail_summary(out.c_str(), "pytest", buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 3);
  EXPECT_STREQ(buf, "FAILED tests/a.py::t1 - x\nERROR tests/b.py\nFAILED tests/c.py::t3\n");
  // Only the first line counts for npm: "FAILED x" is another word, and a bare FAIL names no file.
  morvek_test_fail_summary("FAIL src/a.test.js\nFAILED x\nFAIL\n", "npm", buf, sizeof buf, &n);
  EXPECT_EQ(n, 1);
  morvek_test_fail_summary("test a::b ... FAILED\ntest c ... ok\n", "cargo", buf, sizeof buf, &n);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(buf, "test a::b ... FAILED\n");
  morvek_test_fail_summary(out.c_str(), "make", buf, sizeof buf, &n);
  EXPECT_EQ(n, 0);
  // The three lines need just 65 bytes, yet a 256-byte buffer gives a count of 0 with a success
  // code. A missing buffer, below, is an error.
  EXPECT_EQ(morvek_test_fail_summary(out.c_str(), "pytest", buf, 256, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(morvek_test_fail_summary(out.c_str(), "pytest", nullptr, 0, &n), -1);

  // A fake pytest whose failures come back summarised, and a build past the cap.
  std::string bin = env.root() + "/bin";
  mkdir(bin.c_str(), 0755);
  testkit::write_file(bin + "/pytest", "#!/bin/sh\nprintf 'FAILED a\\nFAILED b\\nFAILED c\\n'; exit 1\n");
  // 1100000 bytes is more than the cap of 1048576, so the output has to be cut.
  testkit::write_file(bin + "/make", "#!/bin/sh\nhead -c 1100000 /dev/zero | tr '\\0' x\n");
  chmod((bin + "/pytest").c_str(), 0755);
  chmod((bin + "/make").c_str(), 0755);
  // The system folders stay on PATH because the fake make needs head and tr.
  setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  Reply r = call("run_tests", R"({"framework":"pytest"})");
  EXPECT_EQ(r.text.rfind("[run_tests] framework=pytest exit=1 failures=3\n[run_tests fail summary]\n", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("[run_tests fail summary]\nFAILED a\nFAILED b\nFAILED c\n\n[run_tests full output]\n"),
            std::string::npos);
  r = call("build", R"({"framework":"make"})");
  // The header "[build] framework=make exit=0" and its newline take 30 bytes, so the marker must
  // start right after exactly 1048576 captured bytes.
  EXPECT_EQ(r.text.find("\n[morvek-truncated: kind=output captured=1048576"), 30 + 1048576) << r.text.substr(0, 40);
  EXPECT_EQ(r.text.substr(r.text.size() - 14), "[exit code: 0]");
}

}  // namespace

namespace {

// Collects tool names as the context of a registry walk; the callbacks capture nothing and reach
// it through the void pointer.
struct CountTools {
  std::vector<std::string> names;
};

TEST(ShellRegistration, BuiltinOrderAndRecords) {
  CountTools old;  // start from an empty registry, whatever ran before
  morvek_tools_foreach([](const morvek_tool_def_t *t, void *ctx) { static_cast<CountTools *>(ctx)->names.push_back(t->name); }, &old);
  // Removal works from the copied names after the walk has ended, so the registry does not change
  // while it is being iterated.
  for (auto &name : old.names) morvek_tools_unregister(name.c_str());
  int n = morvek_tools_register_builtin();
  ASSERT_GE(n, 9);
  CountTools c;
  morvek_tools_foreach([](const morvek_tool_def_t *t, void *ctx) { static_cast<CountTools *>(ctx)->names.push_back(t->name); }, &c);
  std::string order;
  // Other tool families are skipped, so adding one elsewhere does not disturb the order checked
  // here.
  for (auto &x : c.names)
    if (x.rfind("process_", 0) == 0 || x == "bash" || x == "run_tests" || x == "build") order += x + " ";
  EXPECT_EQ(order, "process_list process_output process_kill process_input process_wait process_status bash run_tests build ");
  const morvek_tool_def_t *b = morvek_tools_find("bash");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->precheck, &morvek_bash_classify);
  EXPECT_EQ(b->risk, 1);
  EXPECT_STREQ(b->group, "bash");
  EXPECT_FALSE(b->concurrency_safe);
  const morvek_tool_def_t *l = morvek_tools_find("process_list");
  EXPECT_TRUE(l->concurrency_safe && l->read_only);
  EXPECT_FALSE(morvek_tools_find("process_kill")->read_only);
}

}  // namespace
