// The task list, notification and question tools: the task list through a
// real session, the bell, and the question in every situation it can meet:
// piped input, auto-approval, and a pseudo-terminal where the user presses
// Esc or lets a timeout run out.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "tools/agent/agent_tools_fixture.h"
#include "tools/families.h"
#include "tools/tools_env.h"
#include "ui/pty.h"

namespace {

using agentfix::call;
using agentfix::Family;

// Calls the handlers directly, without the dispatcher's schema check, and compares their return
// code and text. Each test gets its own registered families, arena, zeroed config and session,
// which run() uses in the test process. Cases that need a terminal run in a child instead: it
// builds its own arena and config and prints the reply as "rc=N [text]" for the parent to search.
// The session reaches a tool only after attach().
struct AskTools : ::testing::Test {
  ToolsEnv env;
  Family todo{morvek_tool_todo_register};
  Family notify{morvek_tool_notify_register};
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  agentfix::SessionRef s;
  ~AskTools() override { morvek_arena_free(a); }
  agentfix::Reply run(const char *name, const std::string &args) { return call(name, args, &cfg, a); }
};

TEST_F(AskTools, RegistrarsAndRecords) {
  EXPECT_EQ(todo.rc(), 1);
  EXPECT_EQ(notify.rc(), 2);
  EXPECT_EQ(notify.names(), (std::vector<std::string>{"ask_user_question", "notify_user"}));
  for (const char *n : {"todo_write", "notify_user", "ask_user_question"}) {
    const morvek_tool_def_t *d = morvek_tools_find(n);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->read_only);
    EXPECT_EQ(d->concurrency_safe != 0, strcmp(n, "notify_user") == 0) << n;
    EXPECT_STREQ(d->group, "read");
  }
}

TEST_F(AskTools, TodoWriteStoresTheFirst64ItemsCompactedWithKnownStatuses) {
  s.attach(&cfg);
  std::string todos = "[";
  for (int i = 0; i < 70; i++) {
    const char *status = i == 0 ? "done" : i == 1 ? "completed" : i == 2 ? "in_progress" : "pending";
    // Items 3 and 5 have no content: they are skipped and leave no hole.
    std::string content = i == 3 ? "" : "step " + std::to_string(i);
    // Item 3 has an empty content string and item 5 lacks the key, so both forms of a missing text
    // are tried.
    if (i == 5)
      todos += std::string(i ? "," : "") + R"({"status":"pending"})";
    else
      todos += std::string(i ? "," : "") + R"({"content":")" + content + R"(","status":")" + status + "\"}";
  }
  todos += "]";
  auto r = run("todo_write", R"({"todos":)" + todos + "}");
  ASSERT_EQ(r.rc, 0) << r.text;
  // 64 input items considered, two of them empty: 62 stored at 0..61.
  EXPECT_EQ(s.session->todo_count, 62);
  EXPECT_STREQ(s.session->todo[0].status, "pending");  // "done" is no status of the list
  EXPECT_STREQ(s.session->todo[1].status, "completed");
  // Slot 3 holds step 4 because step 3 was skipped. After step 5 the shift is two, so step 6 lands
  // in slot 4 and step 63 in slot 61.
  EXPECT_STREQ(s.session->todo[3].label, "step 4");
  EXPECT_STREQ(s.session->todo[4].label, "step 6");
  EXPECT_STREQ(s.session->todo[61].label, "step 63");
  // The 60 pending are the 62 stored items less one completed and one in progress, with item 0
  // counted as pending despite its "done". Searching backwards from position 0 can match only at
  // the start, so this is a prefix check.
  EXPECT_EQ(r.text.rfind("Todos updated: 62 total (60 pending, 1 in_progress, 1 done)\n\n[ ] step 0\n[x] step 1\n"
                         "[>] step 2\n[ ] step 4\n[ ] step 6\n",
                         0),
            0u)
      << r.text;
  EXPECT_EQ(r.text.find("\n\n\n"), std::string::npos);
  // The last 12 characters are exactly this line with its newline, so nothing from step 64 onwards
  // follows.
  EXPECT_EQ(r.text.substr(r.text.size() - 12), "[ ] step 63\n");

  // Without a session only the header comes back.
  morvek_harness_config_t bare{};
  auto none = call("todo_write", R"({"todos":[{"content":"x","status":"pending"}]})", &bare, a);
  EXPECT_EQ(none.text, "Todos updated: 0 total (0 pending, 0 in_progress, 0 done)\n\n");
  auto bad = run("todo_write", R"({"todos":{}})");
  EXPECT_EQ(bad.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(bad.text, "missing 'todos' array");
  EXPECT_EQ(s.session->todo_count, 62);  // a refused call leaves the list alone
}

TEST_F(AskTools, NotifyRingsTheBellForWarningAndErrorOnly) {
  agentfix::UiLines ui;
  // The last row leaves out the level and still expects the bell, so an absent level is not
  // treated as "info".
  static const struct {
    const char *args;
    bool bell;
  } cases[] = {{R"({"message":"m","level":"info"})", false},
               {R"({"message":"m","level":"warning"})", true},
               {R"({"message":"m","level":"error","title":"Heads up"})", true},
               {R"({"message":"m"})", true}};
  // The bell is expected on standard error in both passes: a UI table does not take its place.
  for (bool with_ui : {false, true}) {
    for (const auto &c : cases) {
      cfg = morvek_harness_config_t{};
      if (with_ui) cfg.ui = &ui.ui;
      testing::internal::CaptureStderr();
      auto r = run("notify_user", c.args);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.text, "ok");
      EXPECT_EQ(err.find('\a') != std::string::npos, c.bell) << c.args;
    }
  }
  // The titled notice: a header line (flag 1) with the glyph, then the message.
  bool header = false;
  // The recorder outlives the loop and holds the lines of all four calls made with the table. Only
  // the error row has a title, so a match must come from it.
  for (auto &l : ui.lines)
    header = header || (l.first == 1 && l.second.find("\xE2\x9C\x96  Heads up") != std::string::npos);
  EXPECT_TRUE(header) << ui.all();
  auto bad = run("notify_user", R"({"message":""})");
  EXPECT_EQ(bad.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(bad.text, "missing 'message'");
}

TEST_F(AskTools, QuestionWithoutTerminal) {
  // No row expects this line back: a reply of "typed answer" would mean the tool took piped text
  // for a user's reply.
  agentfix::StdinPipe in("typed answer\n");
  agentfix::UiLines ui;
  // An empty default is still a default: the second row succeeds with an empty text, while the
  // third, with none, is denied. In the fourth the auto_approve reason is reported rather than the
  // missing terminal.
  static const struct {
    const char *args;
    uint8_t auto_approve;
    int rc;
    const char *text;
  } cases[] = {
      {R"({"question":"Ship?","default":"yes"})", 0, 0, "yes"},
      {R"({"question":"Ship?","default":""})", 0, 0, ""},
      {R"({"question":"Ship?"})", 0, MORVEK_TOOLS_DENY, "ask_user_question: no TTY; no default provided"},
      {R"({"question":"Ship?"})", 1, MORVEK_TOOLS_DENY, "ask_user_question: auto_approve is on; no default provided"},
      {R"({"question":""})", 0, MORVEK_TOOLS_EINVAL, "missing 'question'"},
  };
  for (const auto &c : cases) {
    cfg = morvek_harness_config_t{};
    cfg.ui = &ui.ui;
    // With the flag set, a refusal here cannot be put down to a non-interactive context, which has
    // a text of its own.
    cfg.interactive = 1;
    cfg.auto_approve = c.auto_approve;
    testing::internal::CaptureStderr();
    auto r = run("ask_user_question", c.args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(r.text, c.text) << c.args;
    EXPECT_EQ(err, "") << c.args;  // nothing is shown when nobody can answer
  }
  EXPECT_TRUE(ui.lines.empty()) << ui.all();
}

// Runs a question in a child on a pseudo-terminal and prints "rc=N [text]".
// With a UI table, its countdown slot's calls follow as "countdown=N".
uitest::PtyRun ask_in_pty(const std::string &args, const std::vector<uitest::Step> &steps, bool with_ui = false) {
  return uitest::run_in_pty(
      [&] {
        morvek_arena_t *arena = morvek_arena_new(0);
        agentfix::UiLines ui;
        morvek_harness_config_t c{};
        c.interactive = 1;
        // The zeroed config would leave 0 here, which is the number of standard input; -1 names no
        // descriptor.
        c.picker_input_fd = -1;
        if (with_ui) c.ui = &ui.ui;
        auto r = call("ask_user_question", args, &c, arena);
        // The brackets bound the answer, so a search for "[no]" cannot match a longer one such as
        // "[now]". The leading newline keeps the result off the prompt's line.
        printf("\nrc=%d [%s]\n", r.rc, r.text.c_str());
        for (int n : ui.countdowns) printf("countdown=%d\n", n);
        return 0;
      },
      steps);
}

TEST_F(AskTools, EscInThePickerAnswersTheDefaultOption) {
  // The default names an option by its value, and the answer is that value, "no", not the label
  // "No, abort". Esc therefore ends with rc 0 here instead of cancelling.
  auto r = ask_in_pty(R"({"question":"Proceed?","default":"no","options":[{"label":"Yes, proceed","value":"yes"},)"
                      R"({"label":"No, abort","value":"no"},{"label":"Later"}]})",
                      {{300, "\x1b", 0, "No, abort"}});
  EXPECT_NE(r.out.find("rc=0 [no]"), std::string::npos) << uitest::strip_escapes(r.out);
  EXPECT_NE(r.out.find("Proceed?"), std::string::npos);
}

TEST_F(AskTools, EnterInThePickerAnswersTheValueOrTheLabel) {
  // Down twice reaches "Later", which has no value: its label answers.
  auto r =
      ask_in_pty(R"({"question":"When?","options":[{"label":"Now","value":"now"},{"label":"Soon"},{"label":"Later"}]})",
                 {{200, "\x1b[B", 0, "Later"}, {100, "\x1b[B", 0, ""}, {100, "\r", 0, ""}});
  EXPECT_NE(r.out.find("rc=0 [Later]"), std::string::npos) << uitest::strip_escapes(r.out);
}

TEST_F(AskTools, ThePickerTakesTheFirst16OptionsAndOneOptionIsFreeText) {
  std::string opts;
  // The trailing "x" keeps the labels apart: "opt1" would also be found inside "opt10", but
  // "opt1x" is not.
  for (int i = 1; i <= 20; i++) opts += std::string(i > 1 ? "," : "") + R"({"label":"opt)" + std::to_string(i) + "x\"}";
  // Option 16 is the last one kept and, having no value, is matched by its label. Enter without
  // moving returns it, while option 17 must not appear.
  auto many = ask_in_pty(R"({"question":"Pick","default":"opt16x","options":[)" + opts + "]}", {{300, "\r", 0, "opt16x"}});
  std::string plain = uitest::strip_escapes(many.out);
  EXPECT_NE(plain.find("rc=0 [opt16x]"), std::string::npos) << plain;  // the cursor starts on the default
  EXPECT_EQ(plain.find("opt17x"), std::string::npos) << plain;
  auto one = ask_in_pty(R"({"question":"Pick","options":[{"label":"only"}]})", {{300, "\x1b", 0, " > "}});
  EXPECT_NE(one.out.find("rc=-1 [ask_user_question: cancelled]"), std::string::npos) << uitest::strip_escapes(one.out);
}

TEST_F(AskTools, EscInFreeTextCancels) {
  auto r = ask_in_pty(R"({"question":"Name?"})", {{300, "\x1b", 0, " > "}});
  EXPECT_NE(r.out.find("rc=-1 [ask_user_question: cancelled]"), std::string::npos) << uitest::strip_escapes(r.out);
}

TEST_F(AskTools, TimeoutShowsTheCountdownThenAnswersTheDefault) {
  // No keys are sent, so only the timeout can end the question. Its 1500 ms are shown as 2 s,
  // rounded up to whole seconds.
  auto r = ask_in_pty(R"({"question":"Name?","default":"anon","timeout_ms":1500})", {});
  std::string plain = uitest::strip_escapes(r.out);
  EXPECT_NE(plain.find(" > [2s] "), std::string::npos) << plain;
  EXPECT_NE(plain.find("default: anon"), std::string::npos) << plain;
  EXPECT_NE(plain.find("rc=0 [anon]"), std::string::npos) << plain;
  // A front end draws the countdown itself: the header goes to its table.
  auto boxed = ask_in_pty(R"({"question":"Name?","default":"anon","timeout_ms":1500})", {}, true);
  plain = uitest::strip_escapes(boxed.out);
  EXPECT_NE(plain.find("rc=0 [anon]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("countdown=2"), std::string::npos) << plain;
  // Of what the table records, the child prints only the countdown numbers, so a " > " here could
  // come only from a prompt written straight to the terminal.
  EXPECT_EQ(plain.find(" > "), std::string::npos) << plain;
}

TEST_F(AskTools, TypedLineIsTheAnswerAndAnEmptyLineTheDefault) {
  auto typed = ask_in_pty(R"({"question":"Name?","default":"anon"})", {{200, "zoe\r", 0, " > "}});
  EXPECT_NE(typed.out.find("rc=0 [zoe]"), std::string::npos) << uitest::strip_escapes(typed.out);
  auto empty = ask_in_pty(R"({"question":"Name?","default":"anon"})", {{200, "\r", 0, " > "}});
  EXPECT_NE(empty.out.find("rc=0 [anon]"), std::string::npos) << uitest::strip_escapes(empty.out);
}

TEST_F(AskTools, OnATerminalModesDecideWhetherToAsk) {
  // Without the interactive flag a default comes back at once, as in plan
  // mode; without one the call is refused unless bypass mode asks anyway.
  auto r = uitest::run_in_pty([&] {
    morvek_arena_t *arena = morvek_arena_new(0);
    // The second row is interactive, so plan mode alone must be what keeps it from asking.
    const struct {
      int interactive, mode;
      const char *args;
    } cases[] = {{0, 0, R"({"question":"Q1","default":"d1"})"},
                 {1, MORVEK_PERM_PLAN, R"({"question":"Q2","default":"d2"})"},
                 {0, 0, R"({"question":"Q3"})"}};
    for (const auto &k : cases) {
      morvek_harness_config_t c{};
      c.interactive = k.interactive;
      c.permission_mode = k.mode;
      auto res = call("ask_user_question", k.args, &c, arena);
      printf("\nrc=%d [%s]\n", res.rc, res.text.c_str());
    }
    return 0;
  });
  EXPECT_NE(r.out.find("rc=0 [d1]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rc=0 [d2]"), std::string::npos) << r.out;
  // The code is matched as printed decimal text, so a change to its numeric value has to be made
  // here too.
  EXPECT_NE(r.out.find("rc=-1304 [ask_user_question: non-interactive context; no default provided]"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Q1"), std::string::npos);  // no prompt was shown
}

}  // namespace
