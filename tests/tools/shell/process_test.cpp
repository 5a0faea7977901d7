// Background runs and the process tools: stdin kept on a pipe, paged log
// reads, refusals of exited and untracked pids, signals to the whole group,
// the tracker's limit of live children, and log clean-up at exit.
#include <signal.h>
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

struct Proc : shellkit::ShellTools {
  // Writing to a pipe whose reader has gone would otherwise kill the test process; with the signal
  // ignored the write returns an error that can be checked.
  Proc() { signal(SIGPIPE, SIG_IGN); }
  // Returns the pid parsed from the reply. The fixed prefix is 25 characters long, so the digits
  // begin at offset 25 and atoi stops at the first character after them. A reply too short to hold
  // a pid gives -1.
  int start(const std::string &cmd, bool keep_stdin = false) {
    Reply r = call("bash", "{\"command\":" + json_str(cmd) + ",\"run_in_background\":true" +
                               (keep_stdin ? ",\"keep_stdin\":true" : "") + "}");
    EXPECT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(r.text.compare(0, 25, "[background started: PID="), 0) << r.text;
    return r.text.size() > 25 ? atoi(r.text.c_str() + 25) : -1;
  }
  // The tool's own timeout bounds the wait; passing 0 turns the call into a poll of the current
  // state.
  Reply wait(int pid, int ms = 20000) {
    return call("process_wait", "{\"pid\":" + std::to_string(pid) + ",\"timeout_ms\":" + std::to_string(ms) + "}");
  }
};

TEST_F(Proc, KeepStdinFeedsTheChild) {
  int pid = start("cat > f", true);
  ASSERT_GT(pid, 0);
  // cat ends only at end of file, so without the close the wait below would run into its timeout.
  Reply r = call("process_input", "{\"pid\":" + std::to_string(pid) + ",\"data\":\"hi\",\"close\":true}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "[wrote 2 bytes to PID " + std::to_string(pid) + "; stdin closed]");
  r = wait(pid);
  EXPECT_NE(r.text.find("\"state\":\"exited\",\"exit_code\":0,\"timed_out\":false"), std::string::npos) << r.text;
  // The command names a relative file, and it turns up in the project folder, where background
  // runs start.
  EXPECT_EQ(testkit::read_file(env.project() + "/f"), "hi");
  r = call("process_list", "{}");
  EXPECT_NE(r.text.find("PID " + std::to_string(pid) + "  exited(0)"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("    command: cat > f\n"), std::string::npos);

  int plain = start("sleep 30");
  r = call("process_input", "{\"pid\":" + std::to_string(plain) + ",\"data\":\"x\"}");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "PID " + std::to_string(plain) + " was not started with keep_stdin=true; stdin is /dev/null");
  call("process_kill", "{\"pid\":" + std::to_string(plain) + ",\"signal\":\"SIGKILL\"}");

  // A child that closed its stdin: -32 once, then no pipe at all (-60).
  int closer = start("exec 0<&-; sleep 30", true);
  // Gives the shell time to close its stdin; a write before that would land in the pipe and
  // succeed.
  usleep(300000);
  // The first write finds no reader and gets the negated EPIPE. The tracker then drops its end, so
  // the second write reports that there is no pipe.
  EXPECT_EQ(morvek_bgproc_write_stdin(closer, "x", 1), -32);
  EXPECT_EQ(morvek_bgproc_write_stdin(closer, "x", 1), -60);
  morvek_bgproc_signal(closer, SIGKILL);
}

TEST_F(Proc, OutputPages) {
  int pid = start("head -c 300000 /dev/zero | tr '\\0' a");
  ASSERT_GT(pid, 0);
  // Waiting first makes the total final and the state exited(0), on which the exact header texts
  // below depend.
  wait(pid);
  Reply r = call("process_output", "{\"pid\":" + std::to_string(pid) + "}");
  ASSERT_EQ(r.rc, 0);
  // One page holds at most 262144 bytes, so of 300000 bytes 37856 are left for the second page,
  // and more=yes announces them.
  std::string head = "[PID " + std::to_string(pid) +
                     " exited(0) | offset=0 bytes_read=262144 next_offset=262144 total=300000 more=yes]\n";
  ASSERT_EQ(r.text.compare(0, head.size(), head), 0) << r.text.substr(0, 200);
  EXPECT_EQ(r.text.substr(head.size(), 262144), std::string(262144, 'a'));
  EXPECT_EQ(r.text.substr(head.size() + 262144, 41), "\n[morvek-truncated: kind=output captured=");
  // Reading resumes at the next_offset of the first page. This page reaches the end, so neither
  // more=yes nor a truncation marker appears.
  r = call("process_output", "{\"pid\":" + std::to_string(pid) + ",\"offset\":262144}");
  head = "[PID " + std::to_string(pid) +
         " exited(0) | offset=262144 bytes_read=37856 next_offset=300000 total=300000]\n";
  EXPECT_EQ(r.text, head + std::string(37856, 'a'));
  // An offset equal to the total is valid and returns an empty page, so a caller can keep asking
  // at the end of a log; one byte further is an argument error.
  r = call("process_output", "{\"pid\":" + std::to_string(pid) + ",\"offset\":300000}");
  EXPECT_EQ(r.text, "[PID " + std::to_string(pid) +
                        " exited(0) | offset=300000 bytes_read=0 next_offset=300000 total=300000]\n");
  r = call("process_output", "{\"pid\":" + std::to_string(pid) + ",\"offset\":300001}");
  EXPECT_EQ(r.rc, -1301);
  EXPECT_EQ(call("process_output", "{\"pid\":" + std::to_string(pid) + ",\"offset\":-1}").rc, -1301);
}

TEST_F(Proc, RefusesExitedAndUntrackedPids) {
  int done = start("exit 0");
  wait(done);
  // The parent is a real, live process the tracker never started, so a refusal here cannot be
  // explained by the pid being dead.
  int untracked = getppid();
  for (int pid : {done, untracked}) {
    std::string p = std::to_string(pid);
    Reply r = call("process_kill", "{\"pid\":" + p + "}");
    EXPECT_EQ(r.rc, -1304) << p;
    EXPECT_EQ(r.text, "PID " + p + " is not a live morvek background process");
    r = call("process_input", "{\"pid\":" + p + ",\"data\":\"x\"}");
    EXPECT_EQ(r.rc, -1304) << p;
  }
  std::string u = std::to_string(untracked);
  for (const char *tool : {"process_output", "process_wait", "process_status"})
    EXPECT_EQ(call(tool, "{\"pid\":" + u + "}").rc, -1304) << tool;
  EXPECT_EQ(kill(untracked, 0), 0);  // and it was left alone
  // For the system call, pid 0 means the caller's own process group, so it has to be rejected as
  // an argument before any signal is sent.
  EXPECT_EQ(call("process_kill", "{\"pid\":0}").rc, -1301);
  EXPECT_EQ(call("process_kill", "{\"pid\":0}").text, "missing or invalid 'pid'");

  int live = start("sleep 30");
  Reply r = call("process_kill", "{\"pid\":" + std::to_string(live) + ",\"signal\":\"SIGSTOP\"}");
  EXPECT_EQ(r.rc, -1301);
  EXPECT_EQ(r.text, "'signal' must be one of SIGHUP/SIGINT/SIGQUIT/SIGUSR1/SIGUSR2/SIGTERM/SIGKILL/SIGCONT");
  // The tracker enforces the signal list by itself as well, answering with the negated EINVAL, so
  // callers that bypass the tool are bound by it too.
  EXPECT_EQ(morvek_bgproc_signal(live, SIGSTOP), -22);
  r = call("process_status", "{\"pid\":" + std::to_string(live) + "}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.text.find("state=alive"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("proc_state="), std::string::npos);
  // With a timeout of 0 a live child comes back at once as alive and timed out.
  r = wait(live, 0);
  EXPECT_NE(r.text.find("\"state\":\"alive\",\"timed_out\":true"), std::string::npos) << r.text;
  // Without a signal argument the tool sends SIGTERM, which the wait below reports as signal 15.
  r = call("process_kill", "{\"pid\":" + std::to_string(live) + "}");
  EXPECT_EQ(r.text, "[signaled PID " + std::to_string(live) + " with SIGTERM]");
  r = wait(live);
  EXPECT_NE(r.text.find("\"state\":\"killed\",\"signal\":15"), std::string::npos) << r.text;
  r = call("process_status", "{\"pid\":" + std::to_string(live) + "}");
  EXPECT_NE(r.text.find("(process has exited; resource counters no longer available)"), std::string::npos);
}

TEST_F(Proc, KillReachesTheWholeGroup) {
  // The command makes the shell stay as parent of sleep. Signalling only the shell would leave
  // sleep behind, and signalling only sleep would let the shell go on and print "done".
  int pid = start("sleep 300; echo done");
  ASSERT_GT(pid, 0);
  usleep(200000);
  Reply r = call("process_kill", "{\"pid\":" + std::to_string(pid) + "}");
  EXPECT_EQ(r.rc, 0) << r.text;
  wait(pid);
  bool left = true;
  for (int i = 0; i < 100 && left; i++) {
    // A negative pid addresses the group, and the probe succeeds as long as any member exists. The
    // orphaned sleep may take a moment to disappear, hence up to 100 tries of 20 ms.
    left = kill(-pid, 0) == 0;
    if (left) usleep(20000);
  }
  EXPECT_FALSE(left) << "a process of group " << pid << " survived";
  Reply out = call("process_output", "{\"pid\":" + std::to_string(pid) + "}");
  EXPECT_EQ(out.text.find("done"), std::string::npos);
}

TEST_F(Proc, LimitOfLiveChildren) {
  std::vector<int> pids;
  // Children left alive by earlier tests in this process take up slots, so only the remaining ones
  // are filled.
  int have = morvek_bgproc_count_alive();
  for (int i = have; i < MORVEK_BGPROC_MAX; i++) pids.push_back(start("sleep 60"));
  ASSERT_EQ(morvek_bgproc_count_alive(), MORVEK_BGPROC_MAX);
  testkit::TempDir d;
  std::string marker = d.file("ran");
  Reply r = call("bash", "{\"command\":" + json_str("touch " + marker) + ",\"run_in_background\":true}");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text,
            "bash: background process limit reached (64 live); end one with process_kill or wait with process_wait");
  EXPECT_EQ(morvek_bgproc_reserve(), MORVEK_ERR_BGPROC_FULL);
  // A child started by mistake would need a moment to create the marker, so an immediate check
  // could pass wrongly.
  usleep(200000);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);  // nothing was started
  morvek_bgproc_info_t info[MORVEK_BGPROC_MAX];
  EXPECT_EQ(morvek_bgproc_list(info, MORVEK_BGPROC_MAX), MORVEK_BGPROC_MAX);

  // One ended child makes room: the one that started first is evicted with its log.
  morvek_bgproc_info_t first;
  ASSERT_EQ(morvek_bgproc_get(pids[0], &first), 0);
  // The path is copied now because the record is gone after the eviction, and the log has to be
  // looked up afterwards.
  std::string first_log = first.log_path;
  morvek_bgproc_signal(pids[0], SIGKILL);
  wait(pids[0]);
  int next = start("true");
  EXPECT_GT(next, 0);
  // The evicted pid is unknown to the tracker, not merely exited.
  EXPECT_EQ(morvek_bgproc_get(pids[0], &first), -2);
  EXPECT_NE(access(first_log.c_str(), F_OK), 0);
  // All are signalled before the first wait, so they end side by side and the waits stay short.
  for (size_t i = 1; i < pids.size(); i++) morvek_bgproc_signal(pids[i], SIGKILL);
  for (size_t i = 1; i < pids.size(); i++) wait(pids[i]);
}

TEST_F(Proc, CleanupKeepsLogsOfLiveChildren) {
  int live = start("sleep 30");
  int ended = start("echo x");
  // The child must be known as ended before the clean-up, or its log would be kept like that of
  // the live one.
  wait(ended);
  morvek_bgproc_info_t a, b;
  ASSERT_EQ(morvek_bgproc_get(live, &a), 0);
  ASSERT_EQ(morvek_bgproc_get(ended, &b), 0);
  std::string live_log = a.log_path, ended_log = b.log_path;
  morvek_bgproc_cleanup();
  EXPECT_EQ(access(live_log.c_str(), F_OK), 0);
  EXPECT_NE(access(ended_log.c_str(), F_OK), 0);
  EXPECT_EQ(kill(live, 0), 0);  // the child itself runs on
  morvek_bgproc_signal(live, SIGKILL);
  wait(live);
}

TEST_F(Proc, NoProcessesListed) {
  // Other tests leave their records behind, so the empty answer can only be checked when this test
  // has a fresh process.
  if (morvek_bgproc_count() != 0) GTEST_SKIP() << "tracker already used in this process";
  EXPECT_EQ(call("process_list", "{}").text, "no background processes tracked");
}

}  // namespace
