// The hook runner with real /bin/sh scripts: exit status and captured
// streams, the payload on stdin, a hook past its deadline killed with its
// whole process group, output cut at the buffer (exit -1 and the markers in
// the stderr buffer), and the session payloads as a JSON peer reads them.
// Hooks from the project's settings run only for a trusted project.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/hooks.h"
#include "runtime/config/config.h"
#include "support/testkit.h"

namespace {

struct Hooks : ::testing::Test {
  testkit::TempDir dir;
  Hooks() { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(Hooks, StatusStreamsAndPayload) {
  char out[256], err[256];
  int status = 99;
  ASSERT_EQ(morvek_hooks_run("cat; echo oops >&2; exit 3", "{\"a\":1}", out, sizeof out, err, sizeof err, &status,
                             nullptr),
            0);
  EXPECT_EQ(status, 3);
  EXPECT_STREQ(out, "{\"a\":1}");
  EXPECT_STREQ(err, "oops\n");
  ASSERT_EQ(morvek_hooks_run("exit 0", nullptr, nullptr, 0, nullptr, 0, &status, nullptr), 0);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(morvek_hooks_run("kill -9 $$", "", out, sizeof out, err, sizeof err, &status, nullptr), 0);
  EXPECT_EQ(status, -1);
}

TEST_F(Hooks, DeadlineKillsTheWholeGroup) {
  std::string pidfile = dir.file("pid");
  std::string cmd = "sleep 30 & echo $! > " + testkit::shell_quote(pidfile) + "; sleep 30";
  char out[64], err[128];
  int status = 0;
  ASSERT_EQ(morvek_hooks_run_ms(cmd.c_str(), "", out, sizeof out, err, sizeof err, &status, nullptr, 300), 0);
  EXPECT_EQ(status, -1);
  EXPECT_STREQ(err, "hook timed out after 300 ms");
  pid_t child = atoi(testkit::read_file(pidfile).c_str());
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    gone = kill(child, 0) != 0 || testkit::read_file("/proc/" + std::to_string(child) + "/stat").find(" Z ") != std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "the hook's background child survived";
}

TEST_F(Hooks, OutputCutAtTheBuffer) {
  char out[64], err[256];
  int status = 0;
  ASSERT_EQ(morvek_hooks_run("head -c 100 /dev/zero | tr '\\0' x; exit 2", "", out, sizeof out, err, sizeof err,
                             &status, nullptr),
            0);
  EXPECT_EQ(status, -1);  // a cut reply is no reply
  EXPECT_STREQ(err, "[morvek-truncated: kind=hook-stdout]");
  // 600 bytes of short lines into 256: the end of what was kept, from a line
  // start, a space and the marker.
  std::string lines;
  for (int i = 0; i < 60; i++) lines += "line " + std::to_string(100 + i) + "\n";
  std::string f = dir.file("lines");
  testkit::write_file(f, lines);
  ASSERT_EQ(morvek_hooks_run(("cat " + testkit::shell_quote(f) + " >&2").c_str(), "", out, sizeof out, err, sizeof err,
                             &status, nullptr),
            0);
  EXPECT_EQ(status, 0);
  std::string e = err;
  const std::string marker = " [morvek-truncated: kind=hook-stderr]";
  ASSERT_GE(e.size(), marker.size());
  EXPECT_EQ(e.substr(e.size() - marker.size()), marker);
  EXPECT_EQ(e.rfind("line ", 0), 0u) << e;
  EXPECT_LT(e.size(), 256u);
  // The kept text is the end of the first 255 bytes captured.
  std::string kept = e.substr(0, e.size() - marker.size());
  std::string captured = lines.substr(0, 255);
  EXPECT_EQ(captured.substr(captured.size() - kept.size()), kept);
}

TEST_F(Hooks, SessionPayloads) {
  MORVEK_NEED_PEER("jq");
  morvek_arena_t *a = morvek_arena_new(0);
  const char *start = morvek_hooks_session_start_payload(a, "abc", "m\"x");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(testkit::run_shell("jq -e '.event == \"SessionStart\" and .sessionId == \"abc\" and .model == \"m\\\"x\" and "
                               "(.cwd | length > 0) and (keys_unsorted == [\"event\",\"sessionId\",\"model\",\"cwd\"])'",
                               start)
                .status,
            0)
      << start;
  EXPECT_STREQ(morvek_hooks_user_prompt_payload(a, nullptr), "{\"event\":\"UserPromptSubmit\",\"prompt\":\"\"}");
  EXPECT_STREQ(morvek_hooks_stop_payload(a, "i"), "{\"event\":\"Stop\",\"sessionId\":\"i\"}");
  EXPECT_STREQ(morvek_hooks_session_end_payload(a, "i", 4),
               "{\"event\":\"SessionEnd\",\"sessionId\":\"i\",\"messages\":4}");
  // With the working directory gone, the cwd reads ".".
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  std::string gone = dir.file("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  std::string p = morvek_hooks_session_start_payload(a, "", "");
  ASSERT_EQ(chdir(old), 0);
  EXPECT_NE(p.find("\"cwd\":\".\""), std::string::npos) << p;
  morvek_arena_free(a);
}

TEST_F(Hooks, ProjectHooksOnlyForATrustedProject) {
  std::string home = dir.file("home"), proj = dir.file("proj");
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(home + "/.config/morvek") + " " +
                               testkit::shell_quote(proj + "/.morvek"))
                .status,
            0);
  std::string cfgfile = home + "/.config/morvek/config";
  testkit::write_file(cfgfile, "");
  testkit::write_file(proj + "/.morvek/settings.json",
                      R"({"hooks":{"pre_tool_use":"touch /tmp/x","post_tool_use":"p","file_change":"f"}})");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(proj.c_str()), 0);
  morvek_config_t cfg;
  testing::internal::CaptureStderr();
  morvek_config_load(cfgfile.c_str(), &cfg);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(cfg.hook_pre_tool_use, "");
  EXPECT_STREQ(cfg.hook_post_tool_use, "");
  EXPECT_STREQ(cfg.hook_file_change, "");
  ASSERT_EQ(morvek_config_trust_project(cfgfile.c_str(), nullptr), 0);
  morvek_config_load(cfgfile.c_str(), &cfg);
  EXPECT_STREQ(cfg.hook_pre_tool_use, "touch /tmp/x");
  EXPECT_STREQ(cfg.hook_file_change, "f");
  ASSERT_EQ(chdir(old), 0);
}

}  // namespace
