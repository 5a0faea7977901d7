// The bash tool end to end: trailers and the stderr block, the output cap
// through the dispatcher's spill, deadlines (also after the pipes closed),
// line cuts, a shell that leaves a server behind, the child environment as
// the child sees it, and the sandbox on a host where bwrap works.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "shell_kit.h"
#include "net/api.h"
#include "support/testkit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/spill.h"
#include "tools/framework/toolout.h"

namespace {

using shellkit::json_str;
using shellkit::Reply;

// The extra argument is pasted unescaped just before the closing brace, so it must begin with a
// comma and hold complete members, as in ,"timeout_ms":1000.
struct Bash : shellkit::ShellTools {
  Reply run(const std::string &cmd, const std::string &extra = "") {
    return call("bash", "{\"command\":" + json_str(cmd) + extra + "}");
  }
};

// The size test must come first: both sizes are unsigned, so a suffix longer than the text would
// otherwise make the subtraction wrap around.
bool ends_with(const std::string &s, const std::string &t) {
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

TEST_F(Bash, TrailerAndStderrBlock) {
  // Exit 3 is in the expected list, so the run counts as accepted and the stderr block is left out
  // even though the command wrote to stderr.
  Reply r = run("echo e >&2; exit 3", ",\"expected_exit_codes\":[0,3]");
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(ends_with(r.text, "[exit code: 3 ; expected: 0,3 ; status: accepted]")) << r.text;
  EXPECT_EQ(r.text.find("[morvek-stderr]"), std::string::npos);

  r = run("echo out; echo e >&2; exit 1");
  // On a failing exit the stderr text shows up twice: once within the merged output and again in
  // its own block.
  EXPECT_EQ(r.text, "out\ne\n\n[morvek-stderr]\ne\n[/morvek-stderr]\n[exit code: 1]") << r.text;
  r = run("exit 1");
  // With nothing printed there is no stderr block either; the newline before the trailer stays
  // although the body is empty.
  EXPECT_EQ(r.text, "\n[exit code: 1]");
  r = run("true");
  EXPECT_EQ(r.text, "\n[exit code: 0]");
  r = run("echo e >&2; exit 4", ",\"expected_exit_codes\":[0,3]");
  EXPECT_TRUE(ends_with(r.text, "[/morvek-stderr]\n[exit code: 4 ; expected: 0,3 ; status: rejected]")) << r.text;
}

TEST_F(Bash, ArgumentChecks) {
  EXPECT_EQ(call("bash", "{}").rc, -1301);
  EXPECT_EQ(call("bash", "{}").text, "missing 'command'");
  Reply r = call("bash", R"({"command":"echo a\u0000b"})");
  EXPECT_EQ(r.rc, -1301);
  EXPECT_EQ(r.text, "'command' must not contain NUL bytes");
  // The word takes 4 bytes and the padding 65532, which lands exactly on the limit of 65536; the
  // one extra space below is the first length refused.
  std::string ok = "true" + std::string(65536 - 4, ' ');
  EXPECT_EQ(run(ok).rc, 0);
  r = run(ok + " ");
  EXPECT_EQ(r.rc, -1301);
  EXPECT_EQ(r.text, "'command' exceeds 65536 byte limit");
}

TEST_F(Bash, OutputCapIsSpilledWhole) {
  // This produces 5 MiB against a cap of 4 MiB, so the cap is certain to be reached.
  const char *cmd = "yes 0123456789abcdef | head -c 5242880";
  Reply r = run(cmd);
  ASSERT_EQ(r.rc, 0);
  std::string body;
  while (body.size() < 4194304) body += "0123456789abcdef\n";
  // Lines are 17 bytes, so the loop stops at 246724 * 17 = 4194308 and four bytes are dropped
  // here. The expected body thus ends in the middle of a line, after "0123456789abc".
  body.resize(4194304);
  const char *marker = morvek_toolout_truncation_marker(
      arena, "output", 4194304, 0, "bash captured output exceeded cap; narrow the command or pipe through head/grep");
  // Reaching the cap replaces the command's own status with -1 in the trailer, while the call
  // itself still returns 0.
  std::string want = body + "\n" + marker + "\n[exit code: -1]";
  ASSERT_EQ(r.text.size(), want.size());
  // A plain boolean check keeps a mismatch from printing two strings of 4 MiB each.
  EXPECT_TRUE(r.text == want);

  morvek_harness_config_t cfg{};
  cfg.auto_approve = 1;
  cfg.permission_mode = MORVEK_PERM_ALLOW;
  morvek_api_tool_call_t c{};
  c.id = "c1";
  c.name = "bash";
  std::string args = std::string("{\"command\":") + json_str(cmd) + "}";
  c.arguments = args.c_str();
  c.arguments_len = args.size();
  morvek_tool_result_t res{};
  morvek_tools_dispatch(&c, arena, &cfg, &res);
  char path[600];
  // The path is computed from the expected text, not taken from the result, so the file is only
  // found if the dispatcher spilled under the id of these very bytes, marker and trailer included.
  ASSERT_EQ(morvek_tools_result_path(morvek_tools_result_id(want.data(), want.size()), path, sizeof path), 0);
  EXPECT_TRUE(testkit::read_file(path) == want);
  EXPECT_EQ(res.exit_code, -1);
}

TEST_F(Bash, TimeoutAndLongLines) {
  auto t0 = std::chrono::steady_clock::now();
  Reply r = run("sleep 5", ",\"timeout_ms\":1000");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The bound lies between the deadline of 1 s and the 5 s the command would need, so passing
  // means the run was cut short.
  EXPECT_LT(s, 2.0);
  EXPECT_NE(r.text.find("[morvek-truncated: kind=timeout"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("[timeout=1000ms]"), std::string::npos);
  EXPECT_TRUE(ends_with(r.text, "\n[exit code: -1]")) << r.text;

  // 1000 two-byte characters plus one three-byte one: the cut at 2000 bytes
  // would split nothing, at 2001 it must stop before the euro sign.
  std::string line = "x";
  // The single x shifts everything by one: 1 + 999 * 2 = 1999 bytes come before the euro sign,
  // which fills bytes 1999 to 2001. A limit of 2000 therefore falls inside it.
  for (int i = 0; i < 999; i++) line += "\xC3\xA9";
  line += "\xE2\x82\xAC";
  while (line.size() < 3000) line += "\xC3\xA9";
  testkit::TempDir d;
  std::string f = d.file("line.txt");
  testkit::write_file(f, line + "\nnext\n");
  r = run("cat " + f);
  // The cut backs up to 1999 bytes, yet the marker names the limit of 2000. The rest of the long
  // line is dropped up to its newline, and the following line comes through untouched.
  std::string want = line.substr(0, 1999) + "[morvek-truncated: kind=line bytes=2000]\nnext\n\n[exit code: 0]";
  EXPECT_EQ(r.text, want);
}

TEST_F(Bash, ClosedPipesStillHonourTheDeadline) {
  auto t0 = std::chrono::steady_clock::now();
  // The shell closes both of its output ends at once, so the reader sees end of file long before
  // the deadline; the time limit has to cover the wait for the exit as well.
  Reply r = run("exec >&- 2>&-; sleep 30", ",\"timeout_ms\":800");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(s, 5.0);
  EXPECT_NE(r.text.find("[timeout=800ms]"), std::string::npos) << r.text;
  EXPECT_TRUE(ends_with(r.text, "[exit code: -1]"));
}

TEST_F(Bash, ShellThatLeavesAServerReturns) {
  testkit::TempDir d;
  std::string pidfile = d.file("pid");
  auto t0 = std::chrono::steady_clock::now();
  // A child in the shell's group holds the pipes; one in its own session too.
  Reply r = run("sleep 60 & echo started; (setsid sh -c 'echo $$ > " + pidfile + "; exec sleep 60' &) ; exit 7");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Both sleeps inherit the output pipes and hold them for 60 s, so a run that waited for end of
  // file would miss this bound by far.
  EXPECT_LT(s, 10.0);
  // The code is the shell's own, not that of anything it left running.
  EXPECT_TRUE(ends_with(r.text, "\n[exit code: 7]")) << r.text;
  EXPECT_EQ(r.text.compare(0, 8, "started\n"), 0);
  // The server in its own session keeps running.
  std::string pid;
  // The detached shell may write its pid after the call has returned, so the file is polled for up
  // to 50 * 20 ms = 1 s.
  for (int i = 0; i < 50 && pid.empty(); i++) {
    pid = testkit::read_file(pidfile);
    if (pid.empty()) usleep(20000);
  }
  ASSERT_FALSE(pid.empty());
  int p = atoi(pid.c_str());
  // Signal 0 delivers nothing and only tests that the process exists. The pid written by the inner
  // shell stays valid because exec puts sleep in its place under the same pid.
  EXPECT_EQ(kill(p, 0), 0);
  kill(p, SIGKILL);
}

TEST_F(Bash, ChildEnvironmentAsSeen) {
  // TMPDIR has to be absent here, since the tool fills in the scratch folder only when the caller
  // has none; the later run with /var/tmp shows a set value passing through unchanged.
  unsetenv("TMPDIR");
  setenv("OPENAI_API_KEY", "sk-x", 1);
  setenv("MORVEK_LEAK", "1", 1);
  setenv("LD_BIND_NOW", "1", 1);
  setenv("PLAIN_ONE", "yes", 1);
  // GITHUB_TOKEN is handed over explicitly in the call and is still removed, while FOO from the
  // same object arrives.
  Reply r = run("env", R"(,"env":{"GITHUB_TOKEN":"t","FOO":"1"})");
  char scratch[4096];
  ASSERT_EQ(morvek_tools_scratch_dir(scratch, sizeof scratch), 0);
  for (const char *gone : {"OPENAI_API_KEY=", "MORVEK_LEAK=", "LD_BIND_NOW=", "GITHUB_TOKEN="})
    EXPECT_EQ(r.text.find(std::string("\n") + gone), std::string::npos) << gone;
  EXPECT_NE(r.text.find("PLAIN_ONE=yes\n"), std::string::npos);
  EXPECT_NE(r.text.find("FOO=1\n"), std::string::npos);
  EXPECT_NE(r.text.find(std::string("TMPDIR=") + scratch + "\n"), std::string::npos) << r.text;
  setenv("TMPDIR", "/var/tmp", 1);
  r = run("echo $TMPDIR");
  EXPECT_EQ(r.text, "/var/tmp\n\n[exit code: 0]");
  unsetenv("OPENAI_API_KEY");
  unsetenv("MORVEK_LEAK");
  unsetenv("LD_BIND_NOW");
  unsetenv("PLAIN_ONE");
}

TEST_F(Bash, WrapperAndStripAnsi) {
  // The value is split into words and put in front of the shell, so env runs first and sets the
  // variable the command prints.
  setenv("MORVEK_BASH_WRAP", "env WRAPPED=1", 1);
  Reply r = run("echo $WRAPPED");
  EXPECT_EQ(r.text, "1\n\n[exit code: 0]");
  setenv("MORVEK_BASH_WRAP", "/no/such/wrapper", 1);
  r = run("true");
  // A wrapper that cannot be executed fails the call; the command is not run without it.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "MORVEK_BASH_WRAP exec failed: /no/such/wrapper: No such file or directory");
  unsetenv("MORVEK_BASH_WRAP");

  // Four forms are covered: colour sequences, a title sequence ended by BEL, a two-byte escape,
  // and a sequence cut off by the end of the text.
  std::string s = "a\x1b[31mred\x1b[0m b\x1b]0;title\x07 c\x1bZd\x1b[12";
  size_t n = s.size();
  morvek_bash_strip_ansi(s.data(), &n);
  // Stripping works in place and only lowers n; the string object keeps its old size, hence the
  // comparison of the first n bytes.
  EXPECT_EQ(s.substr(0, n), "ared b cd");
}

TEST_F(Bash, InterruptEndsTheRun) {
  static volatile int flag = 0;
  // The flag is static and keeps its value between runs of this test in one process, so it is
  // cleared before it is installed.
  flag = 0;
  morvek_intr_install(&flag);
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flag = 1;
  });
  auto t0 = std::chrono::steady_clock::now();
  Reply r = run("echo before; sleep 30");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.join();
  // The flag is still 1 at this point; leaving it installed would interrupt later runs in the same
  // process.
  morvek_intr_install(nullptr);
  EXPECT_LT(s, 10.0);
  // Output collected before the interrupt is kept, and the notice goes between it and the trailer.
  EXPECT_EQ(r.text, "before\n\n[user interrupted]\n[exit code: -1]");
}

// ---- Sandbox -------------------------------------------------------------------------

struct Sandbox : Bash {
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on a working
    // bwrap.
    if (!shellkit::bwrap_usable()) GTEST_SKIP() << "needs a usable bwrap (user namespaces)";
    setenv("MORVEK_SANDBOX", "on", 1);
  }
  // Runs the same expectations for one work folder, so that a folder under the temporary directory
  // and one outside it are held to the same rules.
  void check_in(const std::string &work) {
    SCOPED_TRACE(work);
    char outside_t[] = "/var/tmp/morvek-sbx-out-XXXXXX";
    char bind_t[] = "/var/tmp/morvek-sbx-bind-XXXXXX";
    ASSERT_NE(mkdtemp(outside_t), nullptr);
    ASSERT_NE(mkdtemp(bind_t), nullptr);
    std::string outside = outside_t, bind = bind_t;
    testkit::write_file(work + "/seen.txt", "visible");
    std::string wd = ",\"workdir\":" + json_str(work);
    Reply r = run("cat seen.txt && echo new > made.txt", wd);
    // The file has no final newline, so the newline that belongs to the trailer directly follows
    // the word.
    EXPECT_EQ(r.text, "visible\n[exit code: 0]") << r.text;
    EXPECT_EQ(testkit::read_file(work + "/made.txt"), "new\n");
    r = run("echo x > " + outside + "/f", wd);
    EXPECT_EQ(r.text.find("[exit code: 0]"), std::string::npos) << r.text;
    // The exit code alone could come from another failure, so the host side is checked for the
    // file too.
    EXPECT_NE(access((outside + "/f").c_str(), F_OK), 0);
    // The private /tmp is writable but the host never sees it.
    r = run("echo p > /tmp/morvek-sbx-private && cat /tmp/morvek-sbx-private", wd);
    EXPECT_EQ(r.text, "p\n\n[exit code: 0]");
    EXPECT_NE(access("/tmp/morvek-sbx-private", F_OK), 0);
    // The scratch folder stays writable: TMPDIR and mktemp work.
    r = run("f=$(mktemp) && echo m > \"$f\" && cat \"$f\" && echo \"$f\"", wd);
    char scratch[4096];
    ASSERT_EQ(morvek_tools_scratch_dir(scratch, sizeof scratch), 0);
    EXPECT_EQ(r.text.compare(0, 2, "m\n"), 0) << r.text;
    // The path printed by mktemp must contain the scratch folder, which shows that TMPDIR reached
    // the command inside the sandbox.
    EXPECT_NE(r.text.find(scratch), std::string::npos) << r.text;
    EXPECT_TRUE(ends_with(r.text, "[exit code: 0]"));
    setenv("MORVEK_SANDBOX_BIND_RW", bind.c_str(), 1);
    morvek_bash_env_reset();
    r = run("echo b > " + bind + "/f", wd);
    EXPECT_EQ(r.text, "\n[exit code: 0]") << r.text;
    EXPECT_EQ(testkit::read_file(bind + "/f"), "b\n");
    unsetenv("MORVEK_SANDBOX_BIND_RW");
    system(("rm -rf " + outside + " " + bind).c_str());
  }
};

TEST_F(Sandbox, WorkdirUnderTmpAndElsewhere) {
  check_in(env.project());  // the test folders live under the temporary folder
  char other[] = "/var/tmp/morvek-sbx-work-XXXXXX";
  ASSERT_NE(mkdtemp(other), nullptr);
  check_in(other);
  system((std::string("rm -rf ") + other).c_str());
}

TEST_F(Sandbox, NetworkCutUnlessAllowed) {
  // The path /dev/tcp is a feature of bash itself, not a device, so another shell could not make
  // the connection.
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is zero from the initializer, so the kernel picks a free one, and getsockname reads
  // it back for the command.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes connections into the backlog, which has room for
  // those made here.
  ASSERT_EQ(listen(s, 8), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  std::string cmd = "bash -c 'echo hi > /dev/tcp/127.0.0.1/" + std::to_string(ntohs(a.sin_port)) + "' 2>/dev/null";
  // Without the sandbox the host's server answers.
  setenv("MORVEK_SANDBOX", "off", 1);
  EXPECT_EQ(run(cmd).text, "\n[exit code: 0]");
  setenv("MORVEK_SANDBOX", "on", 1);
  // Loopback inside the cut-off sandbox does not reach the host's listener, so the redirection
  // fails and bash exits with 1.
  EXPECT_EQ(run(cmd).text, "\n[exit code: 1]");
  setenv("MORVEK_SANDBOX_ALLOW_NET", "1", 1);
  EXPECT_EQ(run(cmd).text, "\n[exit code: 0]");
  close(s);
}

TEST_F(Bash, SandboxOnWithoutBwrapFails) {
  testkit::TempDir empty;
  // An empty folder as the whole PATH makes sure no bwrap can be found, even on a host that has
  // one.
  setenv("PATH", empty.path().c_str(), 1);
  setenv("MORVEK_SANDBOX", "on", 1);
  Reply r = run("true");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "bash sandbox requested but bwrap is not available or usable");
  // A configured wrapper does not stand in for the sandbox: the refusal stays the same.
  setenv("MORVEK_BASH_WRAP", "nice", 1);
  r = run("true");
  EXPECT_EQ(r.text, "bash sandbox requested but bwrap is not available or usable");
}

}  // namespace
