// The git remote tools against a local bare repository added by path: a push
// of a new branch, a refused refspec, a remote-edit dry run that starts no
// git, a push to master approved at the line prompt, the switch to a branch
// that exists only on the remote, and a fetch that meets its deadline.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tools/vcs/vcs_kit.h"

namespace {

class GitRemote : public vcskit::VcsTest {
 protected:
  std::string bare;
  void SetUp() override {
    MORVEK_NEED_PEER("git");
    if (!morvek_tools_find("git_status")) {
      ASSERT_EQ(morvek_git_register(), 16);
    }
    bare = env.root() + "/remote.git";
    sh("git init -q --bare " + testkit::shell_quote(bare));
    sh("git init -q -b master . && git config user.email t@example.invalid && git config user.name T && "
       "git config commit.gpgsign false && echo one > a.txt && git add a.txt && git commit -q -m first");
    vcskit::Reply r = call("git_remote", R"({"op":"add","name":"origin","url":")" + bare + "\"}");
    ASSERT_EQ(r.rc, 0) << r.text;
  }
  void TearDown() override {
    size_t n = 0;
    for (auto table : {morvek_git_inspect_records, morvek_git_change_records, morvek_git_remote_records}) {
      const morvek_tool_def_t *d = table(&n);
      for (size_t i = 0; i < n; i++) morvek_tools_unregister(d[i].name);
    }
  }
  std::string remote_ref(const std::string &ref) {
    testkit::RunResult r = testkit::run_shell("git --git-dir=" + testkit::shell_quote(bare) + " rev-parse --verify -q " +
                                              testkit::shell_quote(ref));
    return r.status == 0 ? r.out : "";
  }
};

TEST_F(GitRemote, PushOfANewBranchCreatesTheRef) {
  sh("git checkout -q -b feature && echo two >> a.txt && git commit -q -am second");
  EXPECT_EQ(decide("git_push", R"({"branch":"feature"})", MORVEK_PERM_ASK), MORVEK_TOOLS_ASK);
  vcskit::Reply r = call("git_push", R"({"branch":"feature"})");
  EXPECT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text.find("[exit code:"), std::string::npos) << r.text;
  EXPECT_EQ(remote_ref("refs/heads/feature"), sh("git rev-parse feature"));
}

TEST_F(GitRemote, RefspecBranchIsRefusedAndChangesNothing) {
  for (int mode : {MORVEK_PERM_ASK, MORVEK_PERM_BYPASS}) {
    vcskit::Reply r = dispatch("git_push", R"({"branch":"master:b"})", mode, "y\n");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << r.text;
  }
  EXPECT_EQ(remote_ref("refs/heads/b"), "");
  EXPECT_EQ(remote_ref("refs/heads/master"), "");
}

TEST_F(GitRemote, RemoteEditDryRunStartsNoGit) {
  wrap("git");
  vcskit::Reply r = call("git_remote", R"({"op":"add","name":"other","url":"/nowhere","dry_run":true})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "[dry_run] git_remote add: would run 'git remote add'. Run without dry_run=true to apply.");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(decide("git_remote", R"({"op":"add","name":"other","url":"/nowhere"})", MORVEK_PERM_ASK),
            MORVEK_TOOLS_ASK);
  // A push dry run is git's own and carries its own line, never the trailer.
  vcskit::Reply d = call("git_push", R"({"dry_run":true,"branch":"nosuch"})");
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.text.rfind("[dry_run] git_push: --dry-run output below; no refs updated on remote.\n", 0), 0u);
  EXPECT_EQ(d.text.find("[exit code:"), std::string::npos) << d.text;
  EXPECT_EQ(calls().size(), 1u);
}

// A must-ask push runs only after "y" at the prompt, also in bypass mode.
TEST_F(GitRemote, PushToMasterIsApprovedAtThePrompt) {
  vcskit::Reply no = dispatch("git_push", R"({"branch":"master"})", MORVEK_PERM_BYPASS, "n\n");
  EXPECT_NE(no.rc, 0);
  EXPECT_EQ(remote_ref("refs/heads/master"), "");
  vcskit::Reply yes = dispatch("git_push", R"({"branch":"master"})", MORVEK_PERM_BYPASS, "y\n");
  EXPECT_EQ(yes.rc, 0) << yes.text;
  EXPECT_EQ(remote_ref("refs/heads/master"), sh("git rev-parse master"));
}

TEST_F(GitRemote, SwitchReachesABranchThatExistsOnlyOnTheRemote) {
  sh("git push -q origin master:only-there && git fetch -q origin");
  vcskit::Reply r = call("git_branch", R"({"op":"switch","name":"only-there"})");
  EXPECT_EQ(r.text.find("[exit code:"), std::string::npos) << r.text;
  EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD"), "only-there\n");
}

// git:// to a listener that accepts and never answers: the run ends at its
// 60000 ms deadline (Ctrl-C is not polled) with the timeout marker.
TEST_F(GitRemote, FetchEndsAtItsDeadline) {
  MORVEK_NEED_PEER("python3");
  std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(4)\n"
      "sys.stdout.write(str(s.getsockname()[1])+'\\n'); sys.stdout.flush()\n"
      "held=[]\n"
      "while True: held.append(s.accept()[0])\n";
  std::string py = env.root() + "/listener.py";
  testkit::write_file(py, script);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    execlp("python3", "python3", py.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string port;  // the listener prints its port once it listens
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') port += c;
  close(fds[0]);
  if (port.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the listener did not start";
  }
  sh("git remote add slow git://127.0.0.1:" + port + "/x");
  vcskit::Reply r = call("git_fetch", R"({"remote":"slow"})");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.rc, -1) << r.text;
  EXPECT_NE(r.text.find("[morvek-truncated: kind=timeout captured="), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("hint=\"git did not finish within the deadline\"] [timeout=60000ms]"), std::string::npos)
      << r.text;
}

}  // namespace
