// What the REPL leaves on the screen and in the scrollback (tmux) against the
// scripted provider: spinner lines gone once their wait ends, tool headers and
// diagnostic lines each on a line of their own, /clear leaving no copy of the
// footer behind, and the marks and texts that end tool calls and turns.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "repl_fixture.h"

using repltest::Repl;
using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

std::vector<std::string> lines_of(const std::string &screen) {
  std::vector<std::string> out;
  std::stringstream ss(screen);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// A streamed text followed by a tool call in the same reply.
std::string text_then_tool(const std::string &text, const std::string &id, const std::string &name,
                           const std::string &args_json) {
  return R"({"sse":[)" + provfix::content(text) + R"(,{"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + provfix::quote(args_json) +
         R"(}}]},"finish_reason":"tool_calls"}]}]})";
}

size_t count_of(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

class ReplScreen : public Repl {
 protected:
  void quit() {
    tmux_->type("/quit");
    tmux_->keys("Enter");
    EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  }
  void say(const std::string &prompt, const std::string &until) {
    tmux_->type(prompt);
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for(until, 20000)) << tmux_->screen();
    ASSERT_TRUE(tmux_->wait_for("● ready", 10000)) << tmux_->screen();
  }
};

TEST_F(ReplScreen, SpinnersLeaveNothingAndHeadersStartTheirLine) {
  // A refused first request (a retry while the spinner waits), then a text
  // with a tool call, then the answer.
  provider(steps({R"({"status":500,"json":{"error":{"message":"busy"}}})",
                  text_then_tool("I'll run it.", "c1", "bash", R"({"command":"echo ran"})"), text_step("Finished.")}));
  start("--auto-approve");
  ASSERT_TRUE(ready()) << tmux_->screen();
  say("go", "Finished.");
  std::string screen = tmux_->screen();
  for (const char *spin : {"Preparing...", "Sending...", "Waiting..."})
    EXPECT_EQ(screen.find(spin), std::string::npos) << spin << "\n" << screen;
  bool header = false, retry = false, blank_before = false, turn = false;
  for (const std::string &l : lines_of(screen)) {
    // From the prompt on, an erased spinner leaves no empty line behind: at
    // most the one blank line that separates blocks.
    bool blank = l.find_first_not_of(' ') == std::string::npos;
    if (turn) {
      EXPECT_FALSE(blank && blank_before) << screen;
    }
    turn = turn || l.rfind("❯ go", 0) == 0;
    blank_before = blank;
    if (l.find("╭─") != std::string::npos) {
      header = true;
      EXPECT_EQ(l.rfind("╭─", 0), 0u) << l;
    }
    if (l.find("[retry 1/") != std::string::npos) {
      retry = true;
      EXPECT_EQ(l.rfind("[retry 1/", 0), 0u) << l;
    }
  }
  EXPECT_TRUE(header) << screen;
  EXPECT_TRUE(retry) << screen;
  quit();
}

TEST_F(ReplScreen, RoundLinesStartTheirLine) {
  provider(steps({text_then_tool("Checking.", "c1", "bash", R"({"command":"true"})"), text_step("All clear.")}));
  start("--auto-approve -v");
  ASSERT_TRUE(ready()) << tmux_->screen();
  say("go", "[round result 2");
  std::string screen = tmux_->screen();
  int rounds = 0;
  for (const std::string &l : lines_of(screen))
    for (const char *what : {"[request round ", "[round result "})
      if (l.find(what) != std::string::npos) {
        rounds++;
        EXPECT_EQ(l.rfind(what, 0), 0u) << l << "\n" << screen;
      }
  EXPECT_EQ(rounds, 4) << screen;
  quit();
}

TEST_F(ReplScreen, ClearLeavesOneFooter) {
  provider(steps({text_step("Hello there.")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  say("hi", "Hello there.");
  tmux_->type("/clear");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Context cleared.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("● ready")) << tmux_->screen();
  // The screen and its scrollback hold the footer's status row once.
  std::string all = tmux_->screen();
  EXPECT_EQ(count_of(all, " · sid "), 1u) << all;
  quit();
}

// Stop at the repeated-tool question ends the turn with the loop guard's text.
TEST_F(ReplScreen, RepeatedToolStopSaysWhy) {
  provider(steps({tool_step("c1", "bash", R"({"command":"true"})")}));  // the same call, again and again
  start("--auto-approve");
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("loop");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Same tool repeatedly called (bash x 10). Continue?", 30000)) << tmux_->screen();
  tmux_->keys("s");
  EXPECT_TRUE(tmux_->wait_for("Error -1422: Same tool repeated — aborted (suspected infinite loop)")) << tmux_->screen();
  quit();
}

// The banner's eight digits are enough to resume.
TEST_F(ReplScreen, ResumeByTheBannersPrefix) {
  provider(steps({text_step("first answer")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  say("hello", "first answer");
  quit();
  auto ids = wait_saved(1);
  ASSERT_EQ(ids.size(), 1u);
  tmux_->run("kill-server");
  tmux_ = std::make_unique<repltest::Tmux>(dir_.path());
  start("--session " + ids[0].substr(0, 8));
  EXPECT_TRUE(tmux_->wait_for("Resumed session '" + ids[0] + "'.")) << tmux_->screen();
  ASSERT_TRUE(ready()) << tmux_->screen();
  quit();
}

// The result line of each call tells what happened to it: a command that
// exits 3 failed, one with 3 among its expected codes succeeded, a subagent's
// time is its own (its child's request takes 400 ms), and a call the user
// interrupts says so.
TEST_F(ReplScreen, ToolResultMarksAndDurations) {
  provider(steps({tool_step("c1", "bash", R"({"command":"exit 3"})"),
                  tool_step("c2", "bash", R"({"command":"exit 3","expected_exit_codes":[0,3]})"),
                  tool_step("c3", "tool_task_run", R"({"prompt":"look around","phase":"explore"})"),
                  R"({"delay_ms":400,"sse":[)" + provfix::content("child report") +
                      R"(,{"choices":[{"delta":{},"finish_reason":"stop"}]}]})",
                  tool_step("c4", "bash", R"({"command":"touch started; exec sleep 60"})"), text_step("never")}));
  start("--auto-approve");
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("go");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("sleep 60", 30000)) << tmux_->screen();
  for (int i = 0; i < 400 && !exists(project_ + "/started"); i++) usleep(50 * 1000);
  tmux_->keys("C-c");
  ASSERT_TRUE(tmux_->wait_for("● ready", 15000)) << tmux_->screen();
  std::vector<std::string> results;
  for (const std::string &l : lines_of(tmux_->screen()))
    if (l.find("╰─▶") != std::string::npos) results.push_back(l);
  ASSERT_EQ(results.size(), 4u) << tmux_->screen();
  EXPECT_NE(results[0].find("✗ failed · "), std::string::npos) << results[0];
  EXPECT_NE(results[0].find(" · exit:3"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("✓ done · "), std::string::npos) << results[1];
  EXPECT_NE(results[1].find(" · exit:3"), std::string::npos) << results[1];
  size_t at = results[2].find("✓ done · ");
  ASSERT_NE(at, std::string::npos) << results[2];
  EXPECT_GE(atol(results[2].c_str() + at + strlen("✓ done · ")), 400) << results[2];
  EXPECT_NE(results[3].find("✗ interrupted · "), std::string::npos) << results[3];
  EXPECT_EQ(results[3].find("exit:-1"), std::string::npos) << results[3];
  quit();
}

// With standard output piped (`morvek | tee log`) the user still answers the
// approval at the terminal, and the answer counts.
TEST_F(ReplScreen, ApprovalsWithStdoutPiped) {
  std::string target = project_ + "/piped.txt";
  provider(steps({tool_step("c1", "write_file", "{\"file_path\":" + provfix::quote(target) + ",\"content\":\"via tee\\n\"}"),
                  text_step("Written through the pipe.")}));
  start("| tee " + testkit::shell_quote(dir_.file("out.log")));
  // No banner goes to a pipe; the start-up tracker on stderr says when.
  ASSERT_TRUE(tmux_->wait_for("morvek ready")) << tmux_->screen();
  tmux_->type("write it");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Approve tool write_file?", 20000)) << tmux_->screen();
  // The picker draws on stderr beside the prompt, so a piped stdout keeps it.
  ASSERT_TRUE(tmux_->wait_for("allow once (y)", 20000)) << tmux_->screen();
  tmux_->type("y");
  ASSERT_TRUE(tmux_->wait_for("Written through the pipe.", 20000)) << tmux_->screen();
  EXPECT_EQ(testkit::read_file(target), "via tee\n");
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

}  // namespace
