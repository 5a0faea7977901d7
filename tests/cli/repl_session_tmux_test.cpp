// Sessions held by another instance, in a terminal (tmux) against the
// scripted provider: a second REPL cannot resume a session the first one
// holds, and a save that the lock refuses is reported once, not per turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "repl_fixture.h"

using repltest::count_of;
using repltest::Repl;
using repltest::steps;
using repltest::text_step;

namespace {

// The id of the one event log of the running REPL (made when it starts).
std::string running_id(const std::string &rollout_dir) {
  auto r = testkit::run_shell("ls " + testkit::shell_quote(rollout_dir) + " 2>/dev/null");
  size_t at = r.out.find(".jsonl");
  return at == 16 ? r.out.substr(0, 16) : "";
}

TEST_F(Repl, ASessionHeldByAnotherReplIsNotResumed) {
  provider(steps({text_step("first instance answer")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("hello from the first");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("first instance answer")) << tmux_->screen();
  auto ids = wait_saved(1);
  ASSERT_EQ(ids.size(), 1u);
  const std::string held = ids[0];

  // The first REPL keeps running and holds its session.
  mkdir((dir_.path() + "/second").c_str(), 0700);
  repltest::Tmux second(dir_.path() + "/second");
  start_in(second, "--session " + held);
  ASSERT_TRUE(second.wait_for("Failed to load session '" + held + "' (-1453).")) << second.screen();
  ASSERT_TRUE(second.wait_for("Type /help for commands")) << second.screen();
  EXPECT_EQ(second.screen().find("Resumed session"), std::string::npos);
  second.type("hello from the second");
  second.keys("Enter");
  ASSERT_TRUE(second.wait_for("first instance answer")) << second.screen();
  // The second goes on under a session of its own, saved without a word.
  ids = wait_saved(2);
  ASSERT_EQ(ids.size(), 2u);
  second.type("/quit");
  second.keys("Enter");
  ASSERT_TRUE(second.wait_for("EXITED rc=0")) << second.screen();
  EXPECT_EQ(second.screen().find("Session save"), std::string::npos) << second.screen();

  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  ASSERT_EQ(saved_sessions().size(), 2u);
  std::string first_file = testkit::read_file(sessions_dir() + "/" + held + ".jsonl");
  EXPECT_NE(first_file.find("hello from the first"), std::string::npos);
  EXPECT_EQ(first_file.find("hello from the second"), std::string::npos);
  for (const std::string &id : saved_sessions()) {
    if (id == held) continue;
    std::string other = testkit::read_file(sessions_dir() + "/" + id + ".jsonl");
    EXPECT_NE(other.find("hello from the second"), std::string::npos) << other;
    EXPECT_EQ(other.find("hello from the first"), std::string::npos) << other;
  }
}

TEST_F(Repl, ASaveRefusedByTheLockIsReportedOncePerKind) {
  provider(steps({text_step("answered")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  const std::string id = running_id(rollout_dir());
  ASSERT_EQ(id.size(), 16u);

  // Another process holds the session's lock (python3's flock is flock(2)).
  testkit::run_shell("mkdir -p " + testkit::shell_quote(sessions_dir()));
  const std::string lock = sessions_dir() + "/" + id + ".jsonl.lock";
  const std::string ready_mark = dir_.file("held");
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    execlp("python3", "python3", "-c",
           "import fcntl,sys,time\n"
           "f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX); open(sys.argv[2],'w').close(); time.sleep(120)\n",
           lock.c_str(), ready_mark.c_str(), (char *)nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200 && !exists(ready_mark); i++) usleep(50 * 1000);
  ASSERT_TRUE(exists(ready_mark)) << "the lock holder did not start";

  for (size_t turn = 0; turn < 3; turn++) {
    tmux_->type("prompt " + std::to_string(turn));
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_count("answered", turn + 1)) << tmux_->screen();
    ASSERT_TRUE(tmux_->wait_for("Session save skipped: another morvek instance is using session '" + id + "'."))
        << tmux_->screen();
  }
  // The third turn's save has run once its prompt is back.
  ASSERT_TRUE(tmux_->wait_count("❯", 4)) << tmux_->screen();
  EXPECT_TRUE(saved_sessions().empty());
  EXPECT_EQ(count_of(tmux_->screen(), "Session save skipped"), 1u) << tmux_->screen();

  // Once the other process lets go, the save at quit writes every turn.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  ASSERT_EQ(saved_sessions().size(), 1u);
  std::string file = testkit::read_file(sessions_dir() + "/" + id + ".jsonl");
  EXPECT_NE(file.find("prompt 2"), std::string::npos) << file;
}

}  // namespace
