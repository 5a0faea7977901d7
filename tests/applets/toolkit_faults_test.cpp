// Faults of grep, sed, diff, gzip and bzip2 met when they run as users run
// them (huge context counts, endless scripts, bytes after a NUL, closed pipes,
// patch round trips), each compared with the system tool where both agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

std::string m() { return shell_quote(testkit::morvek_bin()); }

class Faults : public ::testing::Test {
 protected:
  testkit::RunResult sh(const std::string &cmd, const std::string &input = {}) {
    return run_shell("cd " + shell_quote(dir.path()) + " && export LC_ALL=C M=" + m() + " && " + cmd, input);
  }
  void write(const char *name, const std::string &data) { testkit::write_file(dir.file(name), data); }
  std::string read(const char *name) { return testkit::read_file(dir.file(name)); }
  // No temporary of ours is left in the folder.
  void expect_no_temporaries() {
    testkit::RunResult r = sh("ls -a | grep morvek- || true");
    EXPECT_EQ(r.out, "") << "left behind";
  }
  testkit::TempDir dir;
};

std::string ten_lines() {
  std::string s;
  for (int i = 1; i <= 10; i++) s += std::to_string(i) + "\n";
  return s;
}

// A leading-context count far beyond the input shows what there is.
TEST_F(Faults, HugeLeadingContextShowsWhatThereIs) {
  write("f", ten_lines());
  for (const char *opt : {"-B 2147483647", "-C 2147483647", "-B 100000000", "-2147483647"}) {
    testkit::RunResult r = sh("$M grep " + std::string(opt) + " 5 f");
    EXPECT_EQ(r.status, 0) << opt << ": " << r.err;
    EXPECT_EQ(r.out.substr(0, 10), "1\n2\n3\n4\n5\n") << opt;
  }
  if (testkit::have_tool("grep")) {
    testkit::RunResult ours = sh("$M grep -C 2147483647 5 f"), sys = sh("grep -C 2147483647 5 f");
    EXPECT_EQ(ours.out, sys.out);
  }
}

// A script that branches forever still ends on SIGTERM: what was written
// stays, the status is the interrupt status, and in place nothing changes.
TEST_F(Faults, EndlessSedScriptStopsOnTerm) {
  testkit::RunResult r = sh("echo X | timeout --preserve-status -s TERM 1 $M sed ':a;=;ba' >out");
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.err, "morvek sed: interrupted\n");
  EXPECT_EQ(read("out").substr(0, 4), "1\n1\n");
  write("f", "keep\n");
  r = sh("timeout --preserve-status -s TERM 1 $M sed -i.bak ':a;s/x*/x/;ba' f");
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(read("f"), "keep\n");
  EXPECT_NE(access(dir.file("f.bak").c_str(), F_OK), 0);
  expect_no_temporaries();
  // A restart that never reads input (D on a pattern space holding a newline)
  // is a loop too.
  r = sh("echo a | timeout --preserve-status -s TERM 1 $M sed 's/^/x\\n/;D' >/dev/null");
  EXPECT_EQ(r.status, 130) << r.err;
}

}  // namespace
