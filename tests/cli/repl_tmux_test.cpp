// The REPL in a terminal (tmux) against the scripted provider: leaving with
// Ctrl-C twice, completion, help suggestions, Shift-Tab, an approved tool
// call with its session file and event log, resuming, an interrupted turn,
// the UserPromptSubmit hook, and what quitting leaves on disk.
#include <gtest/gtest.h>

#include <string>

#include "repl_fixture.h"

using repltest::Repl;
using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

// Both presses happen at an untouched prompt. The test waits for the hint before pressing again,
// so the second Ctrl-C is known to reach a REPL that has already handled the first.
TEST_F(Repl, CtrlCTwiceAtAnEmptyPromptLeaves) {
  provider(steps({text_step("hi")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->keys("C-c");
  ASSERT_TRUE(tmux_->wait_for("Press Ctrl-C once more to exit.")) << tmux_->screen();
  tmux_->keys("C-c");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  // Nothing was said: no session file and no event log stay behind.
  EXPECT_TRUE(saved_sessions().empty());
  // grep -c prints 0 when ls lists nothing, and also when the folder doesn't exist, since the
  // error from ls is discarded. The check is on the printed count because grep exits with 1 when
  // it counts no match.
  auto r = testkit::run_shell("ls " + testkit::shell_quote(rollout_dir()) + " 2>/dev/null | grep -c jsonl");
  EXPECT_EQ(r.out, "0\n");
}

// No prompt is sent to the provider here; the scripted "hi" only gives the fixture something to
// serve.
TEST_F(Repl, CompletionHelpAndModeCycle) {
  provider(steps({text_step("hi")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("/clea");
  tmux_->keys("Tab");
  ASSERT_TRUE(tmux_->wait_for("❯ /clear")) << tmux_->screen();
  // Ctrl-U empties the input line. Without it the completed /clear would still be there and the
  // next text would be added to it.
  tmux_->keys("C-u");
  tmux_->type("/help comapct");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Unknown command: /comapct.  Did you mean /compact?")) << tmux_->screen();

  // Shift-Tab at the prompt: ask -> bypass -> plan -> ask, shown in the footer.
  ASSERT_TRUE(tmux_->wait_for("perm ask")) << tmux_->screen();
  // Waiting for each label before the next press pins the order of the modes, and the third press
  // shows that the cycle wraps round to where it began.
  for (const char *want : {"perm bypass", "perm plan", "perm ask"}) {
    tmux_->keys("BTab");
    EXPECT_TRUE(tmux_->wait_for(want, 5000)) << want << "\n" << tmux_->screen();
  }
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// The target lies in a folder "deep" that the test itself never creates, so the write is expected
// to succeed for a nested path as well.
TEST_F(Repl, ApprovedWriteFileWritesTheContent) {
  std::string target = project_ + "/deep/new.txt";
  // The first request is answered with the tool call, the next one with the closing text. The path
  // goes through quote() to become a JSON string, and the doubled backslashes leave \n escapes in
  // the JSON, which turn into real newlines in the written file.
  provider(steps({tool_step("call_w", "write_file",
                            "{\"file_path\":" + provfix::quote(target) + ",\"content\":\"line one\\nline two\\n\"}"),
                  text_step("Written.")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("write it");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("write_file")) << tmux_->screen();
  // That something did not happen can't be waited for. The pause gives a call that ran too early
  // time to create the file, so the check below would catch it.
  usleep(300 * 1000);
  EXPECT_FALSE(exists(target)) << "ran before the answer";
  tmux_->type("y");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Written.")) << tmux_->screen();
  // The closing text is the answer to the tool's result, so once it is on the screen the file must
  // already be complete.
  EXPECT_EQ(testkit::read_file(target), "line one\nline two\n");
  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  EXPECT_EQ(saved_sessions().size(), 1u);
}

// One session goes through its whole life: a question, an approved call, the saved files, and a
// second process that carries on from them.
TEST_F(Repl, ApprovedToolCallIsSavedAndResumes) {
  // The command writes to a relative path, and the file is later looked for under project_. This
  // also pins the project folder as the tool's working directory.
  provider(steps({tool_step("call_1", "bash", R"({"command":"printf made > made.txt"})"), text_step("All done.")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("make a file");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Approve tool bash?")) << tmux_->screen();
  // Nothing runs before the user answers.
  usleep(300 * 1000);
  EXPECT_FALSE(exists(project_ + "/made.txt"));
  tmux_->type("y");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("All done.")) << tmux_->screen();
  EXPECT_EQ(testkit::read_file(project_ + "/made.txt"), "made");
  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();

  // The files are read only after the exit, when the process has finished writing. The same id
  // names both the session file and the event log, in two different folders.
  auto ids = saved_sessions();
  ASSERT_EQ(ids.size(), 1u);
  std::string file = testkit::read_file(sessions_dir() + "/" + ids[0] + ".jsonl");
  EXPECT_NE(file.find("make a file"), std::string::npos);
  EXPECT_NE(file.find("All done."), std::string::npos);
  std::string log = testkit::read_file(rollout_dir() + "/" + ids[0] + ".jsonl");
  EXPECT_NE(log.find("\"ev\":\"tool_begin\""), std::string::npos);

  // Resuming sends the earlier conversation with the next prompt.
  tmux_->run("kill-server");
  // The new terminal uses the same directory, so the saved files are still there, but its screen
  // starts empty. The old "EXITED rc=0" can't satisfy the wait at the end of the second run.
  tmux_ = std::make_unique<repltest::Tmux>(dir_.path());
  // Counted before the second start, so that the later comparison proves the resumed process sent
  // a request of its own. It also makes sure that reqs.back() belongs to this run.
  size_t before = chat_requests().size();
  start("--session " + ids[0]);
  ASSERT_TRUE(tmux_->wait_for("Resumed session '" + ids[0] + "'.")) << tmux_->screen();
  ASSERT_TRUE(ready());
  tmux_->type("and now?");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("All done.", 10000));
  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  auto reqs = chat_requests();
  ASSERT_GT(reqs.size(), before);
  // Both prompts have to be in the same body: the old one comes from the saved file, the new one
  // from the keyboard.
  EXPECT_NE(reqs.back().body.find("make a file"), std::string::npos);
  EXPECT_NE(reqs.back().body.find("and now?"), std::string::npos);
  // Still one file: the resumed conversation is saved under its old id. A resume that opened a new
  // session would leave two.
  EXPECT_EQ(saved_sessions().size(), 1u);
}

// --auto-approve lets the command start without a question, so Ctrl-C arrives while a tool is
// running and not while an approval is pending. The second scripted step, "never", is there for a
// turn that would go on after the interrupt.
TEST_F(Repl, InterruptedTurnIsSavedWithEveryCallAnswered) {
  provider(steps({tool_step("call_9", "bash", R"({"command":"sleep 30"})"), text_step("never")}),
           "hook_stop = echo stop >> " + dir_.file("hooks.log") + "\nhook_session_end = echo end >> " +
               dir_.file("hooks.log") + "\n");
  start("--auto-approve");
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("wait a while");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("sleep 30")) << tmux_->screen();
  // The command's text can be on the screen before the process runs; the half second lets sleep
  // get started. The ready footer is then awaited for 15 seconds at most, well short of the 30 the
  // command would take, so it can't come from sleep ending by itself.
  usleep(500 * 1000);
  tmux_->keys("C-c");
  // Back at the prompt: the footer says ready again.
  ASSERT_TRUE(tmux_->wait_for("● ready", 15000)) << tmux_->screen();
  auto ids = wait_saved(1);
  ASSERT_EQ(ids.size(), 1u) << tmux_->screen();
  std::string file = testkit::read_file(sessions_dir() + "/" + ids[0] + ".jsonl");
  // The assistant's call and a tool message answering it.
  size_t first = file.find("call_9");
  // This assertion guards the search below, which starts at first + 1 to step past the first hit.
  // If "call_9" is found again, the id occurs twice, and one occurrence alone would mean a call
  // left without its answer.
  ASSERT_NE(first, std::string::npos) << file;
  EXPECT_NE(file.find("call_9", first + 1), std::string::npos) << file;
  EXPECT_NE(file.find("\"role\":\"tool\""), std::string::npos) << file;
  tmux_->type("/quit");
  tmux_->keys("Enter");
  // hooks.log is compared only after the exit, because the second hook doesn't write until then.
  // Comparing the whole text also proves the order and that each hook ran once.
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  // The Stop hook ran for the interrupted turn, SessionEnd at the exit.
  EXPECT_EQ(testkit::read_file(dir_.file("hooks.log")), "stop\nend\n");
}

TEST_F(Repl, UserPromptSubmitHookRejectsOrReplaces) {
  // The script covers the three outcomes by exit status: 1 rejects the prompt, 2 replaces it with
  // what the script prints, and 0 lets it through. It reads the payload from standard input and
  // picks the outcome by a word in the prompt.
  testkit::write_file(dir_.file("hook.sh"),
                      "#!/bin/sh\n"
                      "payload=$(cat)\n"
                      "case \"$payload\" in *forbidden*) exit 1;; *rewrite*) echo replaced-prompt; exit 2;; esac\n"
                      "exit 0\n");
  // The config names the script itself as the command, so it needs the execute bit.
  chmod(dir_.file("hook.sh").c_str(), 0755);
  provider(steps({text_step("answer")}), "hook_user_prompt_submit = " + dir_.file("hook.sh") + "\n");
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("this is forbidden");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("UserPromptSubmit hook rejected the input.")) << tmux_->screen();
  // Gives a request sent in spite of the rejection time to reach the provider before the list is
  // checked.
  usleep(200 * 1000);
  EXPECT_TRUE(chat_requests().empty());
  tmux_->type("please rewrite me");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("answer")) << tmux_->screen();
  auto reqs = chat_requests();
  // Exactly one request: the rejected line sent nothing, so reqs[0] is the rewritten prompt. The
  // two checks after this show that the replacement was sent in place of the typed text, not along
  // with it.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("replaced-prompt"), std::string::npos);
  EXPECT_EQ(reqs[0].body.find("please rewrite me"), std::string::npos);
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// Emptying the conversation after it was saved (/clear, or /undo of its only
// turn) and then quitting keeps the saved session and its event log.
TEST_F(Repl, EmptiedThenQuitKeepsTheSavedSession) {
  // Each pair holds the command and the text that confirms it. Both commands have to lead to the
  // same result, so they share one body, and SCOPED_TRACE names the command in a failure.
  for (auto [command, said] : {std::pair{"/clear", "Context cleared."}, std::pair{"/undo", "Undone."}}) {
    SCOPED_TRACE(command);
    // The second round must not see anything of the first. The old terminal is stopped, then the
    // data under .local is removed; otherwise the first round's session would still count in
    // wait_saved(1).
    tmux_->run("kill-server");
    tmux_ = std::make_unique<repltest::Tmux>(dir_.path());
    testkit::run_shell("rm -rf " + testkit::shell_quote(home_ + "/.local"));
    provider(steps({text_step("first answer")}));
    start();
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type("hello");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("first answer")) << tmux_->screen();
    // The save has to come before the command. If the conversation were emptied first, there would
    // be no saved session for the exit to keep.
    auto ids = wait_saved(1);
    ASSERT_EQ(ids.size(), 1u);
    tmux_->type(command);
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for(said)) << tmux_->screen();
    tmux_->type("/quit");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
    // Comparing the lists of ids rules out two mistakes at once: a deleted session and an
    // additional empty one. The next check makes sure the file wasn't overwritten with the emptied
    // conversation.
    EXPECT_EQ(saved_sessions(), ids);
    EXPECT_NE(testkit::read_file(sessions_dir() + "/" + ids[0] + ".jsonl").find("first answer"), std::string::npos);
    EXPECT_TRUE(exists(rollout_dir() + "/" + ids[0] + ".jsonl"));
  }
}

// Three unknown lines take the three ways out of the question: cancelled, sent by choice, and sent
// by the time-out. The script holds two answers because only two of them reach the provider.
TEST_F(Repl, UnknownCommandIsOfferedAndTheTimeOutSends) {
  provider(steps({text_step("got it"), text_step("timed out into a prompt")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("/nope one");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Unknown command. What would you like to do?")) << tmux_->screen();
  // The hint names the highlighted default, the one the time-out takes.
  EXPECT_TRUE(tmux_->wait_for("auto: Send as prompt in")) << tmux_->screen();
  // A single key answers the question, with no Enter. After "c" the short pause would let a
  // request show up if the line had been sent anyway.
  tmux_->keys("c");
  usleep(300 * 1000);
  EXPECT_TRUE(chat_requests().empty());
  // Chosen explicitly, the whole line goes out with its slash.
  tmux_->type("/nope two");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("auto: Send as prompt in")) << tmux_->screen();
  tmux_->keys("s");
  ASSERT_TRUE(tmux_->wait_for("got it")) << tmux_->screen();
  auto reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("/nope two"), std::string::npos);
  // The cancelled line must not travel along with the next one, either as a prompt of its own or
  // as part of the history.
  EXPECT_EQ(reqs[0].body.find("/nope one"), std::string::npos);
  // Left alone for its 30 seconds, the question sends the line.
  tmux_->type("/nope three");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("auto: Send as prompt in")) << tmux_->screen();
  // The limit of 60 seconds is twice the countdown, so a slow machine still gets there. No key is
  // pressed meanwhile.
  ASSERT_TRUE(tmux_->wait_for("timed out into a prompt", 60000)) << tmux_->screen();
  reqs = chat_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("/nope three"), std::string::npos);
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// The settings file is written before the start, because the question is asked ahead of the first
// prompt. The scripted read_file call then shows whether the project's hook is in force.
TEST_F(Repl, ProjectSettingsNeedTrustOnceAndKeepIt) {
  // The project's PreToolUse hook leaves a mark each time it runs.
  provider(steps({tool_step("c1", "read_file", R"({"file_path":"notes.txt"})"), text_step("read it")}));
  testkit::write_file(project_ + "/notes.txt", "n\n");
  mkdir((project_ + "/.morvek").c_str(), 0755);
  testkit::write_file(project_ + "/.morvek/settings.json",
                      "{\"hooks\": {\"pre_tool_use\": \"echo x >> hook.marks\"}}\n");

  start();
  ASSERT_TRUE(tmux_->wait_for("Trust this project's settings?")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("sets hooks.")) << tmux_->screen();
  tmux_->keys("t");
  ASSERT_TRUE(ready()) << tmux_->screen();
  // The answer is kept in the user's config, outside the project.
  EXPECT_NE(testkit::read_file(dir_.file("config")).find("[trusted-projects]"), std::string::npos);
  tmux_->type("read my notes");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("read it")) << tmux_->screen();
  // One mark for one tool call: the trust counts in the very run in which it was given, and the
  // hook doesn't run twice.
  EXPECT_EQ(testkit::read_file(project_ + "/hook.marks"), "x\n");
  tmux_->type("/quit");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();

  // The next start honours the answer without asking.
  tmux_->run("kill-server");
  // A fresh screen is needed for the check on the missing question below, which would otherwise
  // find the text of the first run.
  tmux_ = std::make_unique<repltest::Tmux>(dir_.path());
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  // Checked only once the prompt is ready, by which time the question would have been shown.
  EXPECT_EQ(tmux_->screen().find("Trust this project"), std::string::npos);
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// Same project and same script as the test above, but the question is answered with "n". Only the
// settings are ignored; the session and its tools go on working.
TEST_F(Repl, UntrustedProjectSettingsStayIgnored) {
  provider(steps({tool_step("c1", "read_file", R"({"file_path":"notes.txt"})"), text_step("read it")}));
  testkit::write_file(project_ + "/notes.txt", "n\n");
  mkdir((project_ + "/.morvek").c_str(), 0755);
  testkit::write_file(project_ + "/.morvek/settings.json",
                      "{\"hooks\": {\"pre_tool_use\": \"echo x >> hook.marks\"}}\n");
  start();
  ASSERT_TRUE(tmux_->wait_for("Trust this project's settings?")) << tmux_->screen();
  tmux_->keys("n");
  ASSERT_TRUE(ready()) << tmux_->screen();
  // The refusal leaves no trusted-projects section in the config.
  EXPECT_EQ(testkit::read_file(dir_.file("config")).find("[trusted-projects]"), std::string::npos);
  tmux_->type("read my notes");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("read it")) << tmux_->screen();
  // The tool call has finished by now, so a missing file means that the hook was skipped, not that
  // it is still to come.
  EXPECT_FALSE(exists(project_ + "/hook.marks"));
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// The two flags together show that review mode wins over --auto-approve: the call is held back
// although approvals are switched off.
TEST_F(Repl, ReviewModeEscapeAsksForTheBlockedTool) {
  provider(steps({tool_step("c1", "bash", R"({"command":"printf x > reviewed.txt"})"), text_step("after review")}));
  start("--review --auto-approve");
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("change something");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("REVIEW mode is active. `bash` is not read-only.")) << tmux_->screen();
  EXPECT_FALSE(exists(project_ + "/reviewed.txt"));
  // "y" leaves review mode and lets the same held call go on. The scripted text comes only after
  // its result, and the file then proves that the command ran.
  tmux_->keys("y");
  ASSERT_TRUE(tmux_->wait_for("Review mode disabled; continuing tool call.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("after review")) << tmux_->screen();
  EXPECT_EQ(testkit::read_file(project_ + "/reviewed.txt"), "x");
  tmux_->type("/quit");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

TEST_F(Repl, FirstRunWithTheWizardCancelledEndsCleanly) {
  provider(steps({text_step("x")}));
  // The config is removed after provider() has been called, since that call also takes config
  // lines. With no config there is no API key, which is what brings up the setup.
  unlink(dir_.file("config").c_str());
  start();
  ASSERT_TRUE(tmux_->wait_for("Welcome to morvek. No API key is configured — entering setup.")) << tmux_->screen();
  ASSERT_TRUE(tmux_->wait_for("Pick a provider preset")) << tmux_->screen();
  tmux_->keys("Escape");
  EXPECT_TRUE(tmux_->wait_for("Cancelled.")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("You can configure later with 'morvek setup'.")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  // A cancelled setup counts as a normal exit and leaves no half-filled config behind.
  EXPECT_FALSE(exists(dir_.file("config")));
}

// There is no wait for the prompt, because the refusal comes before it. The process still ends
// with status 0.
TEST_F(Repl, SessionStartHookCanRefuseTheSession) {
  provider(steps({text_step("x")}), "hook_session_start = exit 1\n");
  start();
  ASSERT_TRUE(tmux_->wait_for("SessionStart hook rejected the session.")) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(Repl, CtrlDLeavesAndOldFilesAreCollected) {
  provider(steps({text_step("x")}));
  // The planted file holds just "{}", with no dates inside, so its age can only come from the
  // file's modification time, which touch sets back below. Eight days is one past the limit of
  // seven.
  std::string sessions = sessions_dir(), old = sessions + "/00000000000000aa.jsonl";
  testkit::run_shell("mkdir -p " + testkit::shell_quote(sessions));
  testkit::write_file(old, "{}\n");
  testkit::run_shell("touch -d '8 days ago' " + testkit::shell_quote(old));
  start();
  ASSERT_TRUE(tmux_->wait_for("gc: 1 session removed (>7d old)")) << tmux_->screen();
  ASSERT_TRUE(ready()) << tmux_->screen();
  EXPECT_FALSE(exists(old));
  tmux_->type("/verbose status");
  tmux_->keys("Enter");
  EXPECT_TRUE(tmux_->wait_for("Permission:      ask")) << tmux_->screen();
  tmux_->keys("C-d");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

// The exit takes two presses with nothing in between. The test arms it, sends a line, and expects
// the next press to count as a first one again.
TEST_F(Repl, ALineBetweenTwoCtrlCsDisarmsTheExit) {
  provider(steps({text_step("answered")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->keys("C-c");
  ASSERT_TRUE(tmux_->wait_for("Press Ctrl-C once more to exit.")) << tmux_->screen();
  tmux_->type("hello");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("answered")) << tmux_->screen();
  // Waits until the turn has been saved, so that the next Ctrl-C meets an idle prompt and not a
  // running turn.
  wait_saved(1);
  // The window was disarmed: this Ctrl-C arms it again instead of leaving.
  tmux_->keys("C-c");
  usleep(500 * 1000);
  std::string screen = tmux_->screen();
  EXPECT_EQ(screen.find("EXITED"), std::string::npos) << screen;
  // The hint from before "hello" is still on the screen, so one match proves nothing. A second one
  // after it shows that the exit was armed anew.
  size_t first = screen.find("Press Ctrl-C once more to exit.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(screen.find("Press Ctrl-C once more to exit.", first + 1), std::string::npos) << screen;
  tmux_->keys("C-c");
  EXPECT_TRUE(tmux_->wait_for("EXITED rc=0")) << tmux_->screen();
}

}  // namespace
