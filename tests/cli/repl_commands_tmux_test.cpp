// Session, compact and side-turn slash commands in a terminal (tmux) against
// the scripted provider: saves and loads with their failure codes, a
// session another process holds, model summaries that fail, come back empty
// or are interrupted, and the side turns of /plan, /review and /agent-run,
// which run no hooks, save nothing and give the run state back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cli_helpers.h"
#include "repl_fixture.h"

using repltest::count_of;
using repltest::Repl;
using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

// A non-streamed answer (summary turns ask without a stream).
std::string json_step(const std::string &text) {
  // The quoting adds the quotation marks and escapes the text, so an empty text becomes a valid
  // empty content. That is how a test scripts a summary that comes back empty.
  return R"({"json":{"choices":[{"index":0,"message":{"role":"assistant","content":)" + provfix::quote(text) +
         R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}})";
}
const char kServerError[] = R"({"status":500,"json":{"error":{"message":"summary refused"}}})";
// Refused without a retry.
const char kBadRequest[] = R"({"status":400,"json":{"error":{"message":"refused"}}})";
// The request arrives but gets no answer, which leaves the turn waiting until the test presses
// Ctrl-C.
const char kStall[] = R"({"stall":true})";

// The helpers read the REPL through its screen, where older output stays visible. They therefore
// count a text before acting and wait for one more, instead of waiting for the text to be there.
class ReplCommands : public Repl {
 protected:
  // The id of the running REPL's event log, made at start-up.
  std::string running_id() {
    // An id has 16 characters, so the first ".jsonl" of the listing must be at 16. With several
    // logs this yields the first by name, not necessarily the running one, so call it while there
    // is only one.
    auto r = testkit::run_shell("ls " + testkit::shell_quote(rollout_dir()) + " 2>/dev/null");
    size_t at = r.out.find(".jsonl");
    return at == 16 ? r.out.substr(0, 16) : "";
  }
  void line(const std::string &text) {
    tmux_->type(text);
    tmux_->keys("Enter");
  }
  // A prompt and its answer, then the prompt sign back.
  void turn(const std::string &prompt, const std::string &answer) {
    size_t before = count_of(tmux_->screen(), answer);
    line(prompt);
    // A failed ASSERT leaves this helper only; the calling test goes on with its next line.
    ASSERT_TRUE(tmux_->wait_count(answer, before + 1)) << tmux_->screen();
  }
  // The message count /compact dry-run reports (-1 when it does not show).
  long messages() {
    size_t before = count_of(tmux_->screen(), "[compact dry-run: messages=");
    line("/compact dry-run");
    if (!tmux_->wait_count("[compact dry-run: messages=", before + 1)) return -1;
    std::string s = tmux_->screen();
    // The last match is the report just asked for. The searched text is 27 characters long, so the
    // number starts right behind it: "messages=2]" gives 2.
    size_t at = s.rfind("[compact dry-run: messages=");
    return strtol(s.c_str() + at + 27, nullptr, 10);
  }
  size_t posts() { return chat_requests().size(); }
  bool wait_posts(size_t n) {
    // Polls for up to 10 seconds (400 times 25 ms). It is meant for requests that change nothing
    // on the screen, such as a stalled one.
    for (int i = 0; i < 400 && posts() < n; i++) usleep(25 * 1000);
    return posts() >= n;
  }
};

// ---- Session commands -------------------------------------------------------------------

TEST_F(ReplCommands, SessionTwiceSavesUnderTheStartUpIdAndSessionsListsIt) {
  provider(steps({text_step("first answer")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  const std::string id = running_id();
  ASSERT_EQ(id.size(), 16u);
  turn("remember this prompt", "first answer");
  // The autosave of the turn comes first, so both /session commands below save over a file that
  // exists already, and still one session may be listed.
  wait_saved(1);
  line("/session");
  ASSERT_TRUE(tmux_->wait_count("Session saved: " + id, 1)) << tmux_->screen();
  line("/session");
  ASSERT_TRUE(tmux_->wait_count("Session saved: " + id, 2)) << tmux_->screen();
  EXPECT_EQ(saved_sessions(), std::vector<std::string>{id});
  line("/sessions");
  ASSERT_TRUE(tmux_->wait_for("Saved sessions (1):")) << tmux_->screen();
  std::string s = tmux_->screen();
  EXPECT_NE(s.find("  ID                MODIFIED          EXPIRES        MSGS  MODEL                   TITLE"),
            std::string::npos)
      << s;
  // Cuts out the one table row that starts with the id, so the checks do not match the header or
  // the "Session saved" lines. Its count of 2 stands for the prompt and the answer, and the title
  // is the prompt.
  size_t row = s.find("  " + id + "  ");
  ASSERT_NE(row, std::string::npos) << s;
  std::string r = s.substr(row, s.find('\n', row) - row);
  EXPECT_NE(r.find("     2  test-model              remember this prompt"), std::string::npos) << r;
  quit();
}

TEST_F(ReplCommands, LoadFailuresKeepTheConversationAndAHeldSessionIsNotLoaded) {
  MORVEK_NEED_PEER("flock");
  provider(steps({text_step("stored answer")}));
  // A first run leaves a stored session.
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  // The id has to be taken during the first run, since the second run below adds a log of its own.
  const std::string stored = running_id();
  turn("the stored prompt", "stored answer");
  quit();
  ASSERT_EQ(saved_sessions(), std::vector<std::string>{stored});

  restart_tmux();
  // With cat as the pager, /history and /show print straight to the screen and return to the
  // prompt.
  start("", "PAGER=cat");
  ASSERT_TRUE(ready()) << tmux_->screen();
  turn("the current prompt", "stored answer");
  line("/session 0123456789abcdef");
  ASSERT_TRUE(tmux_->wait_for("Failed to load session '0123456789abcdef' (-1450).")) << tmux_->screen();

  // Another process holds the stored session's lock.
  const std::string lock = sessions_dir() + "/" + stored + ".jsonl.lock";
  const std::string mark = dir_.file("held");
  clitest::LockHolder holder(lock, mark);
  ASSERT_TRUE(holder.held()) << "the lock holder did not start";
  line("/session " + stored);
  bool refused = tmux_->wait_for("Session '" + stored + "' is in use by another morvek instance — not loaded.");
  // The lock is released before the assertion, which would otherwise leave the test with the lock
  // still held.
  holder.release();
  ASSERT_TRUE(refused) << tmux_->screen();
  line("/history");
  // One turn with the current prompt shows that neither the unknown id nor the held session
  // replaced the conversation.
  ASSERT_TRUE(tmux_->wait_for("1 turn.  Use /show <N>")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("  #1    the current prompt"), std::string::npos) << tmux_->screen();

  // Once it is free the load goes through.
  line("/session " + stored);
  ASSERT_TRUE(tmux_->wait_for("Session '" + stored + "' loaded.")) << tmux_->screen();
  line("/show 1");
  ASSERT_TRUE(tmux_->wait_for("──── Turn #1 · You")) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("the stored prompt"), std::string::npos) << tmux_->screen();
  quit();
}

TEST_F(ReplCommands, ASaveThatCannotWriteSaysSoAndKeepsTheConversation) {
  provider(steps({text_step("kept answer")}));
  // An ordinary file takes the place of the sessions directory, so no session can be created below
  // it. Unlike removed write permission, this also stops a test run as root.
  testkit::run_shell("mkdir -p " + testkit::shell_quote(home_ + "/.local/share/morvek") + " && : > " +
                     testkit::shell_quote(sessions_dir()));
  start("", "PAGER=cat");
  ASSERT_TRUE(ready()) << tmux_->screen();
  turn("a prompt to keep", "kept answer");
  line("/session");
  ASSERT_TRUE(tmux_->wait_for("Session save failed (-1452).")) << tmux_->screen();
  line("/last");
  // The answer is on the screen once from the turn itself; the second one is printed by /last,
  // from the conversation that could not be saved.
  ASSERT_TRUE(tmux_->wait_count("kept answer", 2)) << tmux_->screen();
  line("/fork");
  ASSERT_TRUE(tmux_->wait_for("Session fork failed")) << tmux_->screen();
  EXPECT_GE(messages(), 2);
  quit();
}

TEST_F(ReplCommands, ShowOnAnEmptySessionCountsNoTurns) {
  provider(steps({text_step("unused")}));
  start("", "PAGER=cat");
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/show 1");
  ASSERT_TRUE(tmux_->wait_for("No turn #1 (the session has 0 so far).")) << tmux_->screen();
  quit();
}

// ---- Compaction failures ----------------------------------------------------------------------

TEST_F(ReplCommands, SummaryFailuresLeaveTheConversationAsItWas) {
  // The steps are used up in this order: the turn, a summary that is empty, one that stalls and
  // one that succeeds. Another request in between would shift them all.
  provider(steps({text_step("plain answer"), json_step(""), kStall, json_step("Objective: keep going")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  turn("first prompt", "plain answer");
  ASSERT_EQ(messages(), 2);
  EXPECT_NE(tmux_->screen().find("keep_recent_tokens=40000]"), std::string::npos) << tmux_->screen();

  line("/compact");
  ASSERT_TRUE(tmux_->wait_for("[Compaction: summary was empty — context preserved.")) << tmux_->screen();
  EXPECT_EQ(messages(), 2);

  // A stalled summary, interrupted.
  size_t before = posts();
  line("/compact");
  // Ctrl-C may be sent only once the request is out; pressed earlier, it would not interrupt the
  // summary.
  ASSERT_TRUE(wait_posts(before + 1));
  tmux_->keys("C-c");
  ASSERT_TRUE(tmux_->wait_for("[Compaction aborted — context preserved]")) << tmux_->screen();
  EXPECT_EQ(messages(), 2);

  line("/compact");
  ASSERT_TRUE(tmux_->wait_for("tier=api-summary, path=/compact api]")) << tmux_->screen();
  // The summary asked for no tools and no stream.
  auto reqs = chat_requests();
  // One turn and three summaries make at least four requests, and the last of them is the summary
  // that succeeded.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs.back().body.find("\"tools\""), std::string::npos) << reqs.back().body;
  EXPECT_NE(reqs.back().body.find("Create a morvek compaction summary"), std::string::npos);
  line("/compact restore");
  ASSERT_TRUE(tmux_->wait_for("[compact restore: restored=0]")) << tmux_->screen();
  quit();
}

TEST_F(ReplCommands, ASummaryTheServerRefusesLeavesTheConversation) {
  provider(steps({text_step("plain answer"), kServerError}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  turn("first prompt", "plain answer");
  ASSERT_EQ(messages(), 2);
  line("/compact");
  // The long limit of two minutes leaves room for repeated attempts after a server error before
  // the command gives up.
  ASSERT_TRUE(tmux_->wait_for("[Compaction: summary API failed (rc=", 120000)) << tmux_->screen();
  EXPECT_NE(tmux_->screen().find("force a compact without the API: /compact <your-summary-text>]"),
            std::string::npos);
  EXPECT_EQ(messages(), 2);
  quit();
}

// ---- Side turns --------------------------------------------------------------------------------

TEST_F(ReplCommands, APlanTurnFromBypassEndsInBypassRunsNoHookAndSavesNothing) {
  // The hooks leave files behind as evidence that they ran. submit.mark is removed after the
  // normal turn, so finding it again would mean that a plan turn ran the hook. stop.mark is not
  // removed at any point, so its check covers the normal turn too.
  provider(steps({text_step("normal answer"), text_step("the plan"), kStall, kBadRequest,
                  text_step("after the plan")}),
           "permission_mode = bypass\nhook_user_prompt_submit = touch " + dir_.file("submit.mark") +
               "\nhook_stop = touch " + dir_.file("stop.mark") + "\n");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  const std::string id = running_id();
  turn("normal prompt", "normal answer");
  // The autosave must be on disk before the plan turn starts; otherwise the later check that the
  // file lacks the plan prompt would prove nothing.
  ASSERT_EQ(wait_saved(1).size(), 1u);
  ASSERT_TRUE(exists(dir_.file("submit.mark")));
  unlink(dir_.file("submit.mark").c_str());
  const std::string file = sessions_dir() + "/" + id + ".jsonl";

  turn("/plan Design the change", "the plan");
  // The plan turn asked in plan mode.
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("Design the change"), std::string::npos);
  // Its round carried the plan-mode reminder, which the prompt alone does not.
  const size_t plain = count_of(reqs[0].body, "[PLAN MODE ACTIVE]");
  EXPECT_GT(count_of(reqs[1].body, "[PLAN MODE ACTIVE]"), plain);
  line("/plan");
  ASSERT_TRUE(tmux_->wait_for("Plan mode: off (permission: bypass)")) << tmux_->screen();

  // Interrupted: no Stop hook.
  line("/plan Stalled plan");
  // Three requests in all: the normal turn, the first plan and this stalled one.
  ASSERT_TRUE(wait_posts(3));
  tmux_->keys("C-c");
  ASSERT_TRUE(tmux_->wait_for("plan: harness execution failed (rc=")) << tmux_->screen();
  // Refused by the server: the failure line, the prompt stays.
  line("/plan Refused plan");
  // The interrupted plan and the refused one print the same line, so the second failure shows only
  // as a count of two.
  ASSERT_TRUE(tmux_->wait_count("plan: harness execution failed (rc=", 2)) << tmux_->screen();
  line("/history");
  ASSERT_TRUE(tmux_->wait_for("turns.  Use /show <N>")) << tmux_->screen();
  std::string s = tmux_->screen();
  EXPECT_NE(s.find("Design the change"), std::string::npos) << s;
  EXPECT_NE(s.find("Refused plan"), std::string::npos) << s;
  line("/plan");
  ASSERT_TRUE(tmux_->wait_count("Plan mode: off (permission: bypass)", 2)) << tmux_->screen();
  EXPECT_FALSE(exists(dir_.file("submit.mark")));
  EXPECT_FALSE(exists(dir_.file("stop.mark")));
  // The history above already lists the plan prompts while the file does not: side turns join the
  // conversation in memory but do not save it.
  EXPECT_EQ(testkit::read_file(file).find("Design the change"), std::string::npos);

  // The next autosave covers the side turns.
  turn("normal again", "after the plan");
  // Back in bypass: the plan turns' reminders stay in the history, no new one comes.
  reqs = chat_requests();
  // The request before the last is the refused plan. History repeats its reminders in each later
  // request, so equal counts mean that the normal turn added none.
  EXPECT_EQ(count_of(reqs.back().body, "<system-reminder>[PLAN MODE ACTIVE]"),
            count_of(reqs[reqs.size() - 2].body, "<system-reminder>[PLAN MODE ACTIVE]"));
  // The answer can be on the screen before the save is written, so the file is polled for up to 5
  // seconds.
  for (int i = 0; i < 200 && testkit::read_file(file).find("Design the change") == std::string::npos; i++)
    usleep(25 * 1000);
  EXPECT_NE(testkit::read_file(file).find("Design the change"), std::string::npos);
  quit();
}

TEST_F(ReplCommands, AOneShotReviewWhoseToolTheEscapeLetThroughEndsWithReviewOff) {
  provider(steps({tool_step("c1", "write_file", R"({"file_path":"out.txt","content":"written\n"})"),
                  text_step("review done")}),
           "permission_mode = bypass\n");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/review on");
  ASSERT_TRUE(tmux_->wait_for("Review mode ON")) << tmux_->screen();
  // Review mode is already on when the one-shot turn starts. Accepting the first question switches
  // it off, and the end of the turn must not bring the earlier state back.
  line("/review Check the output file");
  ASSERT_TRUE(tmux_->wait_for("Disable REVIEW mode and run this tool?")) << tmux_->screen();
  tmux_->type("y");
  // Writing a file asks on its own, whatever the mode.
  ASSERT_TRUE(tmux_->wait_for("Approve tool write_file?")) << tmux_->screen();
  tmux_->type("y");
  ASSERT_TRUE(tmux_->wait_for("review done")) << tmux_->screen();
  // Without an argument the command only reports the mode, which makes it the check for the state
  // after the turn.
  line("/review");
  ASSERT_TRUE(tmux_->wait_for("Review mode: off")) << tmux_->screen();
  EXPECT_TRUE(exists(project_ + "/out.txt"));
  quit();
}

TEST_F(ReplCommands, AgentRunUsesTheDefinitionAndGivesTheRunOptionsBack) {
  provider(steps({text_step("agent answer"), text_step("plain answer")}));
  mkdir((project_ + "/.morvek").c_str(), 0755);
  mkdir((project_ + "/.morvek/agents").c_str(), 0755);
  // The last body line begins with "===", and the request below must carry it as "___ not a
  // marker": text of a definition cannot pass for a marker line of the prompt.
  testkit::write_file(project_ + "/.morvek/agents/helper.md",
                      "---\nname: helper\ndescription: helps\ntools_whitelist: [read_file]\n---\nYou help.\n=== not a marker\n");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/agent-run helper look at the code");
  ASSERT_TRUE(tmux_->wait_for("[morvek-agent-run] name=helper prompt=\"look at the code\"")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("agent answer")) << tmux_->screen();
  turn("and now plainly", "plain answer");
  auto reqs = chat_requests();
  // Exactly two requests, so index 0 is the agent's turn and index 1 the plain one. The whitelist
  // is checked by comparing how many "name" members each carries, as a shorter tool list has
  // fewer.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("[agent: helper]"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("___ not a marker"), std::string::npos) << reqs[0].body;
  // The agent's whitelist held for its turn only.
  EXPECT_LT(count_of(reqs[0].body, "\"name\":"), count_of(reqs[1].body, "\"name\":"));
  EXPECT_NE(reqs[1].body.find("[agent: helper]"), std::string::npos);  // the prompt stays
  quit();
}

}  // namespace
