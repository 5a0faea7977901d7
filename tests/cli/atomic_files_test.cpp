// The configuration file and mcp.json are replaced whole: inotifywait on
// their folders sees each target arrive by a rename and never written in
// place (temporary and ".lock" siblings may come and go).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "config_cmd_fixture.h"
#include "support/testkit.h"

using cfgtest::contains;

namespace {

class AtomicFiles : public cfgtest::Cmd {};

TEST_F(AtomicFiles, TargetsArriveByRenameOnly) {
  MORVEK_NEED_PEER("inotifywait");
  std::string mcp_dir = home_ + "/.config/morvek";
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(mcp_dir)).status, 0);
  ASSERT_EQ(run("config set timeout_ms 7").status, 0);
  ASSERT_EQ(run("mcp add fetch srv").status, 0);
  std::string log = dir_.file("events.log"), ready = dir_.file("ready");
  // The watcher runs for the commands below and is stopped by its pid.
  std::string script = "inotifywait -m --format '%w%f %e' -e modify -e close_write -e moved_to -e create " +
                       testkit::shell_quote(dir_.path()) + " " + testkit::shell_quote(mcp_dir) + " > " +
                       testkit::shell_quote(log) + " 2> " + testkit::shell_quote(ready) + " & w=$!; i=0; until grep -q established " +
                       testkit::shell_quote(ready) + " || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done; " +
                       "cd " + testkit::shell_quote(project_) + " && " + env_words(config_) + " " +
                       testkit::shell_quote(testkit::morvek_bin()) + " config set timeout_ms 9 && " +
                       env_words(config_) + " " + testkit::shell_quote(testkit::morvek_bin()) +
                       " mcp env srv A=b && " + env_words(config_) + " " +
                       testkit::shell_quote(testkit::morvek_bin()) + " mcp add memory >/dev/null; rc=$?; i=0; " +
                       "until [ $(grep -c 'mcp.json MOVED_TO' " + testkit::shell_quote(log) +
                       ") -ge 2 ] || [ $i -ge 400 ]; do sleep 0.05; i=$((i+1)); done; " +
                       "kill $w; wait $w 2>/dev/null; exit $rc";
  auto r = testkit::run_shell(script);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string events = testkit::read_file(log);
  const std::string targets[] = {config_, mcp_dir + "/mcp.json"};
  for (const std::string &t : targets) {
    EXPECT_TRUE(contains(events, t + " MOVED_TO")) << t << "\n" << events;
    EXPECT_FALSE(contains(events, t + " MODIFY")) << t << "\n" << events;
    EXPECT_FALSE(contains(events, t + " CLOSE_WRITE")) << t << "\n" << events;
  }
}

}  // namespace
