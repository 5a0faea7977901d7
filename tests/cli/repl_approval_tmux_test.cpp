// The approval prompt inside the REPL, in a terminal (tmux) against the
// scripted provider: the list picker and its keys, Ctrl-C at the picker and
// at the line prompt, the edit round trip through $EDITOR, session and
// persistent rules that cover the next identical call at once, and keys
// typed before the prompt appeared.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "repl_fixture.h"

using repltest::count_of;
using repltest::Repl;
using repltest::steps;
using repltest::text_step;
using repltest::tool_step;

namespace {

class Approvals : public Repl {
 protected:
  // The configuration where a user keeps it, outside the project (a file
  // beside the project would make the whole project its configuration area).
  void SetUp() override {
    Repl::SetUp();
    if (IsSkipped()) return;
    testkit::run_shell("mkdir -p " + testkit::shell_quote(home_ + "/.config/morvek"));
    config_ = home_ + "/.config/morvek/config";
  }
  std::string file(const std::string &name) const { return project_ + "/" + name; }
};

// The picker offers the five answers with their keys.
TEST_F(Approvals, ThePickerListsTheFiveAnswers) {
  provider(steps({tool_step("c1", "bash", R"({"command":"printf x > picked.txt"})"), text_step("done")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->type("go");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("Session \xE2\x80\x94 trust for this session only")) << tmux_->screen();
  std::string screen = tmux_->screen();
  for (const char *item : {"Yes     \xE2\x80\x94 allow once", "Always  \xE2\x80\x94 always allow (persist to disk)",
                           "Edit    \xE2\x80\x94 modify arguments in $EDITOR", "No      \xE2\x80\x94 deny",
                           "y/s/a/e/n \xC2\xB7 1-5", "Approve tool bash?", "Args: printf x > picked.txt"})
    EXPECT_NE(screen.find(item), std::string::npos) << item << "\n" << screen;
  EXPECT_FALSE(exists(file("picked.txt")));
  // Down twice and Enter chooses the third item, Always: the rule is saved.
  tmux_->keys("Down");
  tmux_->keys("Down");
  tmux_->keys("Enter");
  ASSERT_TRUE(tmux_->wait_for("done")) << tmux_->screen();
  EXPECT_EQ(testkit::read_file(file("picked.txt")), "x");
  EXPECT_NE(testkit::read_file(config_).find("permission.bash.printf x > picked.txt = allow"),
            std::string::npos);
  quit();
}

// "s" and "a" cover the same call at once: the second identical bash call
// and the second write of the same file run without a prompt.
TEST_F(Approvals, SessionAndAlwaysRulesApplyAtOnce) {
  for (const char *key : {"s", "a"}) {
    SCOPED_TRACE(key);
    restart_tmux();
    const std::string target = file(std::string("w_") + key + ".txt");
    const std::string write = "{\"file_path\":" + provfix::quote(target) + ",\"content\":\"v\\n\"}";
    const std::string cmd = std::string("{\"command\":\"echo ") + key + " >> count.txt\"}";
    provider(steps({tool_step("c1", "bash", cmd), tool_step("c2", "write_file", write), text_step("first done"),
                    tool_step("c3", "bash", cmd), tool_step("c4", "write_file", write), text_step("second done")}));
    unlink(file("count.txt").c_str());
    start();
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type("first");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("Approve tool bash?")) << tmux_->screen();
    tmux_->type(key);
    ASSERT_TRUE(tmux_->wait_for("Approve tool write_file?")) << tmux_->screen();
    tmux_->type(key);
    ASSERT_TRUE(tmux_->wait_for("first done")) << tmux_->screen();
    std::string screen = tmux_->screen();
    EXPECT_EQ(screen.find("session table full"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("restart morvek"), std::string::npos) << screen;

    const char *added = *key == 's' ? "\xE2\x9C\x93 session rule added: " : "\xE2\x9C\x93 rule added: permission.";
    EXPECT_EQ(count_of(screen, added), 2u) << screen;

    // No key is pressed for the second turn: it runs both calls by itself.
    tmux_->type("second");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("second done")) << tmux_->screen();
    EXPECT_EQ(testkit::read_file(file("count.txt")), std::string(key) + "\n" + key + "\n");
    EXPECT_EQ(testkit::read_file(target), "v\n");
    std::string config = testkit::read_file(config_);
    bool persisted = config.find(std::string("permission.bash.echo ") + key + " >> count.txt = allow") !=
                     std::string::npos;
    EXPECT_EQ(persisted, std::string(key) == "a") << config;
    quit();
  }
}

// Ctrl-C at the picker or at the line prompt refuses the call and ends the
// turn as an interrupted one; nothing of the call runs, then or later.
TEST_F(Approvals, CtrlCAtThePromptRefusesAndEndsTheTurn) {
  for (const char *env : {"", "MORVEK_NO_PICKER=1"}) {
    SCOPED_TRACE(env);
    restart_tmux();
    const std::string target = file("aborted.txt");
    provider(steps({tool_step("c1", "write_file",
                              "{\"file_path\":" + provfix::quote(target) + ",\"content\":\"no\\n\"}"),
                    text_step("should not be asked for")}));
    start("", env);
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type("write it");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("Approve tool write_file?")) << tmux_->screen();
    tmux_->keys("C-c");
    ASSERT_TRUE(tmux_->wait_for("● ready", 10000)) << tmux_->screen();
    // An Enter afterwards reaches the prompt of the REPL, not the call.
    tmux_->keys("Enter");
    usleep(500 * 1000);
    EXPECT_FALSE(exists(target)) << tmux_->screen();
    EXPECT_EQ(chat_requests().size(), 1u);
    quit();
    // The interrupted turn was saved with its call answered as refused.
    auto ids = saved_sessions();
    ASSERT_EQ(ids.size(), 1u);
    std::string saved = testkit::read_file(sessions_dir() + "/" + ids[0] + ".jsonl");
    EXPECT_NE(saved.find("PERMISSION_DENIED"), std::string::npos) << saved;
    testkit::run_shell("rm -rf " + testkit::shell_quote(home_ + "/.local"));
  }
}

// "e" opens $EDITOR; the prompt comes back below the whole preview of the
// edited arguments and waits for a key; the edited call is the one that
// runs; the terminal is left as the REPL needs it.
TEST_F(Approvals, TheEditRoundTripAsksAgain) {
  for (const char *env : {"", "MORVEK_NO_PICKER=1"}) {
    SCOPED_TRACE(env);
    restart_tmux();
    unlink(file("edited.txt").c_str());
    // Like a full-screen editor: the alternate screen, and bracketed paste
    // off as it leaves.
    testkit::write_file(dir_.file("editor.sh"), "#!/bin/sh\nprintf '\\033[?1049h\\033[2Jediting' > /dev/tty\n"
                                                "sed -i 's/one/two/' \"$1\"\n"
                                                "printf '\\033[?1049l\\033[?2004l' > /dev/tty\n");
    chmod(dir_.file("editor.sh").c_str(), 0755);
    provider(steps({tool_step("c1", "write_file", R"({"file_path":"edited.txt","content":"l1\nl2\nl3 one\nl4\n"})"),
                    text_step("edit done")}));
    start("", std::string(env) + " EDITOR=" + testkit::shell_quote(dir_.file("editor.sh")) + " VISUAL=");
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type("write it");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("Args: edited.txt")) << tmux_->screen();
    tmux_->type("e");
    if (*env) tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("l3 two")) << tmux_->screen();
    // The prompt waits: nothing ran and the turn is still on.
    usleep(700 * 1000);
    std::string screen = tmux_->screen();
    EXPECT_FALSE(exists(file("edited.txt"))) << screen;
    EXPECT_EQ(screen.find("edit done"), std::string::npos) << screen;
    // The preview was drawn again whole, in place of the first one.
    EXPECT_EQ(count_of(screen, "\xE2\x94\x82 l1"), 1u) << screen;
    EXPECT_EQ(screen.find("l3 one\n"), std::string::npos) << screen;
    EXPECT_EQ(count_of(screen, "Approve tool write_file?"), 1u) << screen;
    tmux_->type("y");
    if (*env) tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("edit done")) << tmux_->screen();
    EXPECT_EQ(testkit::read_file(file("edited.txt")), "l1\nl2\nl3 two\nl4\n");
    screen = tmux_->screen();
    EXPECT_NE(screen.find("\xE2\x95\xB0\xE2\x94\x80\xE2\x96\xB6 \xE2\x9C\x93 done"), std::string::npos) << screen;
    // One footer, below the answer.
    EXPECT_EQ(count_of(screen, project_ + "\n"), 1u) << screen;
    // A pasted line break stays in the line editor until Enter.
    tmux_->run("set-buffer -b p " + testkit::shell_quote("pasted one\npasted two"));
    tmux_->run("paste-buffer -p -b p");
    usleep(500 * 1000);
    EXPECT_EQ(chat_requests().size(), 2u) << tmux_->screen();
    tmux_->keys("Escape");
    usleep(300 * 1000);
    quit();
  }
}

// An Enter typed while an earlier call still ran (the terminal holds it) is
// not taken as the answer to the prompt that comes after it.
TEST_F(Approvals, KeysTypedBeforeThePromptDoNotAnswerIt) {
  for (const char *env : {"", "MORVEK_NO_PICKER=1"}) {
    SCOPED_TRACE(env);
    restart_tmux();
    const std::string target = file("later.txt");
    unlink(target.c_str());
    std::string two_calls =
        R"({"sse":[{"choices":[{"delta":{"tool_calls":[)"
        R"({"index":0,"id":"c1","type":"function","function":{"name":"bash","arguments":"{\"command\":\"sleep 2\"}"}},)"
        R"({"index":1,"id":"c2","type":"function","function":{"name":"write_file","arguments":)" +
        provfix::quote("{\"file_path\":" + provfix::quote(target) + ",\"content\":\"x\"}") +
        R"(}}]},"finish_reason":"tool_calls"}]}]})";
    provider(steps({two_calls, text_step("both done")}), "permission.bash.sleep 2 = allow\n");
    start("", env);
    ASSERT_TRUE(ready()) << tmux_->screen();
    tmux_->type("go");
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("sleep 2")) << tmux_->screen();
    tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("Approve tool write_file?")) << tmux_->screen();
    usleep(700 * 1000);
    EXPECT_FALSE(exists(target)) << tmux_->screen();
    EXPECT_EQ(tmux_->screen().find("both done"), std::string::npos) << tmux_->screen();
    tmux_->type("y");
    if (*env) tmux_->keys("Enter");
    ASSERT_TRUE(tmux_->wait_for("both done")) << tmux_->screen();
    EXPECT_EQ(testkit::read_file(target), "x");
    quit();
  }
}

}  // namespace
