// The edit approval prompts in their line form (MORVEK_NO_PICKER=1, answers
// on stdin) and the handler-level approvals of the content and file-system
// tools, called directly as a caller outside the dispatcher does: answers,
// asking again, the editor round trip (and its refusal of shell syntax),
// "Always" adding a session rule only, the diff printers and texts; and
// the picker form on a pseudo-terminal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/files/edit.h"
#include "tools/files/files_env.h"
#include "ui/pty.h"

namespace {

// Each test gets a fresh fixture with an empty set of session rules and no typed answers. Standard
// input is replaced by a file of answers, the prompts are read back from captured stderr, and what
// the tools show through the ui callbacks is collected in notices and styled. cfg points at ui and
// rules inside this object, so it must not be used after the fixture is gone.
struct Ask : FilesTest {
  std::vector<std::string> notices;
  // The line kind as morvek_ask_diff_kind numbers it, then the text: 1 added, 2 removed, 3 hunk
  // header, 4 "+++", 5 "---", 0 the rest.
  std::vector<std::pair<int, std::string>> styled;
  morvek_tools_ui_t ui{};
  morvek_session_rules_t rules{};
  // Taken at construction, before answers() first replaces descriptor 0; TearDown puts it back and
  // closes this copy.
  int saved_stdin = dup(0);
  testkit::TempDir scratch;
  // Kept as a copy, since a later setenv may invalidate the pointer that getenv returned.
  std::string saved_path = getenv("PATH") ? getenv("PATH") : "";

  void SetUp() override {
    FilesTest::SetUp();
    env.set("MORVEK_NO_PICKER", "1");
    // A callback without captures converts to a plain function pointer, so the fixture travels
    // through self. The text comes with a length and is copied, one notice for each call.
    ui.tool_output = [](const char *t, size_t n, int, void *self) {
      static_cast<Ask *>(self)->notices.emplace_back(t, n);
    };
    ui.self = this;
    cfg.ui = &ui;
    cfg.interactive = 1;
    cfg.session_rules = &rules;
    // In this mode an edit needs an answer or a rule, which is what the tests are about.
    cfg.permission_mode = MORVEK_PERM_ASK;
  }
  void TearDown() override {
    // Descriptor 0 belongs to the whole process, so without this the next test would read from an
    // answers file in a scratch folder that is gone.
    dup2(saved_stdin, 0);
    close(saved_stdin);
    setenv("PATH", saved_path.c_str(), 1);
    FilesTest::TearDown();
  }
  // Replaces standard input with a file holding exactly this text. Whatever an earlier call left
  // unread is dropped, and after the last byte the reader meets end of file, so an empty text
  // stands for a user who gives no answer at all.
  void answers(const std::string &text) {
    std::string f = scratch.file("answers");
    testkit::write_file(f, text);
    int fd = open(f.c_str(), O_RDONLY);
    dup2(fd, 0);
    // Descriptor 0 keeps the file open after this one is closed.
    close(fd);
  }
  // The handler run directly (the in-dispatch flag clear), stderr captured.
  int direct(const char *tool, const std::string &args, std::string *text, std::string *err = nullptr) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(args.c_str(), 0, arena, &v), 0);
    morvek_tool_output_t out{};
    // Only the handler's own run is captured. The capture has to end before the next one starts,
    // as GoogleTest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    int rc = morvek_tools_find(tool)->handler(v, arena, &cfg, &out, nullptr);
    std::string e = testing::internal::GetCapturedStderr();
    // The capture is ended even when the caller does not want the text, so prompts do not leak
    // into the test log.
    if (err) *err = e;
    *text = out.text ? out.text : "";
    return rc;
  }
  // Compares whole notices, not parts of them: "(session allow)" matches only a notice that is
  // exactly that text.
  bool has_notice(const std::string &n) const {
    for (const std::string &s : notices)
      if (s == n) return true;
    return false;
  }
  // An editor script that replaces the file's text.
  std::string editor_writing(const std::string &name, const std::string &text) {
    std::string p = scratch.file(name);
    testkit::write_file(p, "#!/bin/sh\nprintf '%s' '" + text + "' > \"$1\"\n");
    // The script is started by its path, so it needs the execute bit.
    chmod(p.c_str(), 0755);
    return p;
  }
};

TEST_F(Ask, LinePromptAnswers) {
  // One typed input with the answers expected from the single prompt and from the multi prompt.
  struct row {
    const char *typed;
    int single, multi;
  };
  // An empty line takes the default, yes, and capitals count like small letters. End of file is a
  // no. The prompts differ in two rows: "s" is a skip only for the multi form, and after the
  // unknown "q" the single form returns no at once while the multi form reads on and finds "y".
  const row rows[] = {
      {"\n", 'y', 'y'}, {"Y\n", 'y', 'y'}, {"e\n", 'e', 'e'}, {"A\n", 'a', 'a'},
      {"n\n", 'n', 'n'}, {"s\n", 'n', 's'}, {"", 'n', 'n'},    {"q\ny\n", 'n', 'y'},
  };
  for (const row &w : rows) {
    answers(w.typed);
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_ask_approve_edit("ok? ", &cfg), w.single) << w.typed;
    testing::internal::GetCapturedStderr();
    // The first prompt has used up the input, so the same answer is laid out again for the second.
    answers(w.typed);
    testing::internal::CaptureStderr();
    EXPECT_EQ(morvek_ask_approve_edit_multi("ok? ", nullptr, nullptr, &cfg), w.multi) << w.typed;
    std::string shown = testing::internal::GetCapturedStderr();
    if (std::string(w.typed) == "q\ny\n") {
      EXPECT_EQ(shown, "ok? ok? ");  // an unknown letter asks again
    }
  }
  // "d" shows the diff again, then asks again.
  write("old", "a\n");
  write("new", "b\n");
  // Without a ui the diff goes to stderr, where the capture can see it next to the prompt.
  cfg.ui = nullptr;
  // "d" is not an answer in itself: the loop goes round once more and "s" is what comes back.
  answers("d\ns\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_ask_approve_edit_multi("ok? ", path("old").c_str(), path("new").c_str(), &cfg), 's');
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("-a\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("+b\n"), std::string::npos);
}

TEST_F(Ask, DiffPrintersAndTexts) {
  write("f", "one\ntwo\n");
  ui.styled_line = [](const char *t, size_t n, int kind, void *self) {
    static_cast<Ask *>(self)->styled.emplace_back(kind, std::string(t, n));
  };
  // The result is 1 for a difference, 0 for equal files and -1 when a side cannot be read. With
  // /dev/null as the old side the whole file counts as added.
  EXPECT_EQ(morvek_ask_print_diff("/dev/null", path("f").c_str(), &cfg), 1);
  // Two file headers, one hunk header and the two added lines; no empty line is reported after the
  // last newline.
  ASSERT_EQ(styled.size(), 5u);
  EXPECT_EQ(styled[0], std::make_pair(5, std::string("--- /dev/null")));
  EXPECT_EQ(styled[1].first, 4);
  EXPECT_EQ(styled[2].first, 3);
  EXPECT_EQ(styled[3], std::make_pair(1, std::string("+one")));
  EXPECT_EQ(styled[4], std::make_pair(1, std::string("+two")));
  EXPECT_EQ(morvek_ask_print_diff(path("f").c_str(), path("f").c_str(), &cfg), 0);
  EXPECT_EQ(morvek_ask_print_diff(path("missing").c_str(), path("f").c_str(), &cfg), -1);
  // Equal files give a null pointer, not an empty string, so callers have to test for it.
  EXPECT_EQ(morvek_ask_diff_text(path("f").c_str(), path("f").c_str(), arena), nullptr);
  const char *plain = morvek_ask_diff_plain("/dev/null", path("f").c_str(), arena);
  ASSERT_NE(plain, nullptr);
  // The plain form carries no escape byte, so it holds no terminal colours.
  EXPECT_EQ(std::string(plain).find('\x1b'), std::string::npos);
  EXPECT_NE(std::string(plain).find("+one\n+two\n"), std::string::npos);
  struct kind_row {
    const char *line;
    int kind;
  };
  // The three-character headers win over the single sign: "+++ b" is 4, not 1. A sign with nothing
  // after it counts as 0, as does an empty line.
  for (const kind_row &k : {kind_row{"+++ b", 4}, {"--- a", 5}, {"+x", 1}, {"-x", 2}, {"@@ -1 +1 @@", 3}, {" c", 0},
                            {"+", 0}, {"", 0}})
    EXPECT_EQ(morvek_ask_diff_kind(k.line, strlen(k.line)), k.kind) << k.line;
  char tmp[4200];
  // The function creates the file and writes its name into tmp. The file outlives the call, so the
  // caller removes it.
  ASSERT_EQ(morvek_ask_write_diff_temp("abc", 3, tmp, sizeof tmp), 0);
  EXPECT_EQ(testkit::read_file(tmp), "abc");
  EXPECT_NE(std::string(tmp).find("/.morvek_diff_"), std::string::npos);
  unlink(tmp);
}

TEST_F(Ask, EditorRoundTrip) {
  setenv("VISUAL", editor_writing("ed.sh", "edited text").c_str(), 1);
  char buf[64];
  // The result is the length of the edited text: "edited text" has 11 bytes.
  EXPECT_EQ(morvek_ask_edit_in_editor(buf, sizeof buf, "orig", 4, &cfg), 11);
  EXPECT_STREQ(buf, "edited text");
  // Five bytes of room hold four characters and the closing NUL, and the result is the cut length,
  // not the full 11.
  EXPECT_EQ(morvek_ask_edit_in_editor(buf, 5, "orig", 4, &cfg), 4);  // cut to the buffer
  EXPECT_STREQ(buf, "edit");
  // A value with shell syntax runs vi instead (here a stand-in on PATH).
  std::string bin = scratch.file("bin");
  mkdir(bin.c_str(), 0755);
  std::string vi = editor_writing("bin/vi", "from vi");
  // The scratch folder goes first on PATH so that this vi is found before an installed one. The
  // old PATH stays behind it because the scripts and the shell still need their usual commands.
  setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  // The pipe makes the value more than a plain command. If it ran after all, the buffer would hold
  // "never" instead of "from vi".
  setenv("VISUAL", (editor_writing("ed2.sh", "never") + " | cat").c_str(), 1);
  EXPECT_EQ(morvek_ask_edit_in_editor(buf, sizeof buf, "orig", 4, &cfg), 7);
  EXPECT_STREQ(buf, "from vi");
  // Ask itself puts back PATH but not VISUAL, so each test that sets VISUAL clears it.
  unsetenv("VISUAL");
}

TEST_F(Ask, EditFileAlwaysMeansThisSession) {
  write("e.txt", "hello world\n");
  ASSERT_EQ(call("read_file", obj("file_path", path("e.txt"))).rc, 0);
  const std::string args = "{\"file_path\":\"" + esc(path("e.txt")) + "\",\"old_string\":\"world\",\"new_string\":\"there\"}";
  std::string text, err;
  answers("a\n");
  ASSERT_EQ(direct("edit_file", args, &text, &err), 0) << text;
  EXPECT_NE(err.find("apply edit to " + path("e.txt") + "? [Y/a/n/e/d/s]: "), std::string::npos) << err;
  EXPECT_TRUE(has_notice("--- edit_file: " + path("e.txt") + " ---"));
  EXPECT_TRUE(has_notice("\xE2\x9C\x93 session allow: edit_file, " + path("e.txt")));
  EXPECT_EQ(testkit::read_file(path("e.txt")), "hello there\n");
  // Exactly one rule was added, and it lives in the fixture's rules; the next check shows that no
  // config file was created for it.
  EXPECT_EQ(morvek_policy_session_count(&rules), 1u);
  EXPECT_NE(access(env.config().c_str(), F_OK), 0);  // nothing persisted
  // The session rule answers the next edit without a question.
  notices.clear();
  // With no input a question would end as a no and the edit would fail, so success proves that
  // nothing was asked.
  answers("");
  const std::string back = "{\"file_path\":\"" + esc(path("e.txt")) + "\",\"old_string\":\"there\",\"new_string\":\"again\"}";
  ASSERT_EQ(direct("edit_file", back, &text, &err), 0) << text;
  EXPECT_TRUE(has_notice("--- edit_file: " + path("e.txt") + " (session allow) ---"));
  EXPECT_EQ(err.find("apply edit"), std::string::npos);
  // Refusals leave the file alone.
  rules = {};
  // End of file counts as a cancel, like "n"; only "s" reports a skip. In each case the handler
  // returns -1.
  for (const char *typed : {"n\n", "s\n", ""}) {
    answers(typed);
    const std::string a = "{\"file_path\":\"" + esc(path("e.txt")) + "\",\"old_string\":\"again\",\"new_string\":\"x\"}";
    EXPECT_EQ(direct("edit_file", a, &text), -1);
    EXPECT_EQ(text, std::string(typed) == "s\n" ? "edit skipped by user" : "edit cancelled by user");
  }
  EXPECT_EQ(testkit::read_file(path("e.txt")), "hello again\n");
  // "e" takes new_string from the editor.
  setenv("VISUAL", editor_writing("ed.sh", "EDITED").c_str(), 1);
  answers("e\n");
  // The x in the request is discarded: "again" becomes EDITED, and the line keeps its own newline
  // since the editor script writes none.
  ASSERT_EQ(direct("edit_file", "{\"file_path\":\"" + esc(path("e.txt")) + "\",\"old_string\":\"again\",\"new_string\":\"x\"}",
                   &text),
            0);
  unsetenv("VISUAL");
  EXPECT_EQ(testkit::read_file(path("e.txt")), "hello EDITED\n");
  // Inside the dispatcher the handler never asks.
  cfg.in_dispatch = 1;
  // A question would read this "n" and cancel the edit, as in the loop above. Success means that
  // the input was not consulted.
  answers("n\n");
  EXPECT_EQ(direct("edit_file", "{\"file_path\":\"" + esc(path("e.txt")) + "\",\"old_string\":\"EDITED\",\"new_string\":\"d\"}",
                   &text),
            0);
}

TEST_F(Ask, MultiEditAndWriteFileApprovals) {
  write("m.txt", "a b\n");
  ASSERT_EQ(call("read_file", obj("file_path", path("m.txt"))).rc, 0);
  const std::string args = "{\"file_path\":\"" + esc(path("m.txt")) + "\",\"edits\":[{\"old_string\":\"a\",\"new_string\":\"A\"}]}";
  std::string text, err;
  // The prompt offers "e" here too, but multi_edit has several replacements and no single text to
  // hand to an editor, so it refuses and asks for a new call.
  for (const char *typed : {"e\n", "s\n", "n\n"}) {
    answers(typed);
    EXPECT_EQ(direct("multi_edit", args, &text, &err), -1);
    EXPECT_EQ(text, typed[0] == 'e'   ? "multi_edit edit not supported; rerun with adjusted edits"
                    : typed[0] == 's' ? "multi_edit skipped by user"
                                      : "multi_edit cancelled by user");
  }
  EXPECT_EQ(testkit::read_file(path("m.txt")), "a b\n");
  // ls -A includes dot files, so the count of 0 shows that refused edits leave no temporary file
  // in the project folder.
  EXPECT_EQ(sh("ls -A " + env.project() + " | grep -c '^.morvek_'"), "0\n");
  answers("y\n");
  ASSERT_EQ(direct("multi_edit", args, &text, &err), 0);
  EXPECT_NE(err.find("apply multi_edit to " + path("m.txt") + "? [Y/a/n/e/d/s]: "), std::string::npos);
  EXPECT_EQ(testkit::read_file(path("m.txt")), "A b\n");

  answers("a\n");
  // In the raw string \n stays two characters, and the JSON parser turns it into a line break. The
  // folder w does not exist before this call, so the write has to create it.
  ASSERT_EQ(direct("write_file", obj("file_path", path("w/new.txt"), R"("content":"l1\nl2\n")"), &text, &err), 0);
  EXPECT_NE(err.find("write to " + path("w/new.txt") + "? [Y/a]es/[n]o/[e]dit: "), std::string::npos);
  // The content is shown line by line, each line as a notice of its own.
  EXPECT_TRUE(has_notice("l1"));
  EXPECT_TRUE(has_notice("\xE2\x9C\x93 session allow: write_file, " + path("w/new.txt")));
  EXPECT_NE(access(env.config().c_str(), F_OK), 0);
  // The "a" above covered w/new.txt only. Another path is asked about again, and a refusal creates
  // no file.
  answers("n\n");
  EXPECT_EQ(direct("write_file", obj("file_path", path("other.txt"), R"("content":"x")"), &text), -1);
  EXPECT_EQ(text, "write cancelled by user");
  EXPECT_NE(access(path("other.txt").c_str(), F_OK), 0);
}

TEST_F(Ask, MoveAndDeleteConfirm) {
  write("s", "S");
  write("d", "D");
  std::string text, err;
  // overwrite lets the move replace an existing file, but it does not stand in for the user's
  // consent.
  const std::string mv = "{\"source\":\"" + esc(path("s")) + "\",\"destination\":\"" + esc(path("d")) + "\",\"overwrite\":true}";
  answers("n\n");
  EXPECT_EQ(direct("move_file", mv, &text, &err), -1);
  EXPECT_EQ(text, "move cancelled by user");
  EXPECT_TRUE(has_notice("--- move_file: " + path("s") + " -> " + path("d") + " (destination exists) ---"));
  EXPECT_NE(err.find("overwrite " + path("d") + "? [Y/a]es/[n]o: "), std::string::npos);
  answers("a\n");
  ASSERT_EQ(direct("move_file", mv, &text), 0);
  // The rule is kept for the destination, the file that would be lost, not for the source.
  EXPECT_TRUE(has_notice("\xE2\x9C\x93 session allow: move_file, " + path("d")));
  EXPECT_NE(access(env.config().c_str(), F_OK), 0);
  // Asked no more for that destination in this session.
  write("s", "S2");
  answers("");
  ASSERT_EQ(direct("move_file", mv, &text), 0);
  EXPECT_TRUE(has_notice("(session allow)"));
  EXPECT_EQ(testkit::read_file(path("d")), "S2");

  // The session rule for this path was given to move_file. delete_file has to ask for itself, so
  // rules hold for one tool only.
  answers("n\n");
  EXPECT_EQ(direct("delete_file", obj("file_path", path("d")), &text, &err), -1);
  EXPECT_EQ(text, "delete cancelled by user");
  EXPECT_NE(err.find("delete " + path("d") + "? [Y/a]es/[n]o: "), std::string::npos);
  // A bare Enter means yes here as well, so it deletes the file.
  answers("\n");
  EXPECT_EQ(direct("delete_file", obj("file_path", path("d")), &text), 0);
  EXPECT_NE(access(path("d").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// The picker form on a terminal: a reason typed on "No" reaches the
// feedback buffer; "No" by its key leaves it empty.
TEST(AskPicker, NoWithAReasonFillsTheFeedback) {
  // The keys sent, the answer letter expected back, and whether a reason should arrive with it.
  struct picked {
    const char *keys;
    int key;
    bool feedback;
  };
  // Two cursor-down sequences move from the first choice to "No", Tab opens the reason, and Enter
  // sends it. The letters "n" and "a" choose at once, without Enter.
  for (const picked &p : {picked{"\033[B\033[B\t because\r", 'n', true}, picked{"n", 'n', false},
                          picked{"a", 'a', false}}) {
    uitest::PtyRun r = uitest::run_in_pty(
        [] {
          // Has to be unset before the prompt, since this variable selects the line form.
          unsetenv("MORVEK_NO_PICKER");
          char fb[64] = "";
          morvek_harness_config_t cfg{};
          cfg.feedback = fb;
          cfg.feedback_cap = sizeof fb;
          int k = morvek_ask_approve_edit("apply edit? ", &cfg);
          // The result is printed because the check only sees what the terminal received. The
          // brackets make an empty reason visible as FB=[].
          printf("\nKEY=%c FB=[%s]\n", k, fb);
          return 0;
        },
        {{0, p.keys, 0, "\033[?25l"}});
    EXPECT_NE(r.out.find(std::string("KEY=") + static_cast<char>(p.key)), std::string::npos) << r.out;
    // The closing bracket pins the end of the reason. The blank typed before it is left open by
    // this check.
    if (p.feedback)
      EXPECT_NE(r.out.find("because]"), std::string::npos) << r.out;
    else
      EXPECT_NE(r.out.find("FB=[]"), std::string::npos) << r.out;
  }
}

}  // namespace

namespace {

// The dispatcher's previews of the content tools: the diff of old and new
// text, of the file and its edited content, or the head of a new file.
TEST_F(Ask, ContentToolPreviews) {
  ui.styled_line = [](const char *t, size_t n, int kind, void *self) {
    static_cast<Ask *>(self)->styled.emplace_back(kind, std::string(t, n));
  };
  // Calls the preview alone, so no file is changed and nothing is asked. Both lists are cleared
  // first, so each check sees the lines of one preview. A failed ASSERT leaves only this lambda,
  // not the test.
  auto preview = [&](const char *tool, const std::string &args) {
    styled.clear();
    notices.clear();
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(args.c_str(), 0, arena, &v), 0);
    morvek_tools_find(tool)->preview(v, arena, &cfg);
  };
  auto has_line = [&](int kind, const std::string &text) {
    for (auto &s : styled)
      if (s.first == kind && s.second == text) return true;
    return false;
  };
  // No file x is written: the diff is made from the two strings, and the common line "a" is
  // neither added nor removed.
  preview("edit_file", R"({"file_path":"x","old_string":"a\nb\n","new_string":"a\nc\n"})");
  EXPECT_TRUE(has_line(2, "-b"));
  EXPECT_TRUE(has_line(1, "+c"));
  write("p.txt", "one\ntwo\n");
  preview("multi_edit", "{\"file_path\":\"" + esc(path("p.txt")) +
                            "\",\"edits\":[{\"old_string\":\"two\",\"new_string\":\"2\"}]}");
  EXPECT_TRUE(has_line(1, "+2"));
  // An edit whose old text is absent cannot be applied, so there is no edited content to compare
  // and no diff line appears.
  preview("multi_edit", "{\"file_path\":\"" + esc(path("p.txt")) +
                            "\",\"edits\":[{\"old_string\":\"absent\",\"new_string\":\"2\"}]}");
  EXPECT_TRUE(styled.empty());
  // The file still reads "one, two", as previews do not write, so dropping the second line shows
  // up as a removal.
  preview("write_file", "{\"file_path\":\"" + esc(path("p.txt")) + "\",\"content\":\"one\\n\"}");
  EXPECT_TRUE(has_line(2, "-two"));
  std::string content;
  for (int i = 1; i <= 45; i++) content += "l" + std::to_string(i) + "\\n";
  preview("write_file", "{\"file_path\":\"" + esc(path("fresh.txt")) + "\",\"content\":\"" + content + "\"}");
  // For a new file the head is shown as plain notices: 40 of the 45 lines and one closing count.
  ASSERT_EQ(notices.size(), 41u);
  EXPECT_EQ(notices[39], "l40");
  // The lines l41 to l45 are left out, each three characters and a newline: 5 * 4 = 20 bytes.
  EXPECT_EQ(notices[40], "... (20 bytes more)");
  EXPECT_EQ(sh("ls -A " + env.project() + " | grep -c '^.morvek_'"), "0\n");
}

// Previews name the target file (relative to the working folder when
// inside it) on both sides, number hunks by the file's own lines, and stop
// after 40 lines with a count of the rest.
TEST_F(Ask, PreviewsShowTheFileItsLinesAndAreBounded) {
  ui.styled_line = [](const char *t, size_t n, int kind, void *self) {
    static_cast<Ask *>(self)->styled.emplace_back(kind, std::string(t, n));
  };
  auto preview = [&](const char *tool, const std::string &args) {
    styled.clear();
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(args.c_str(), 0, arena, &v), 0);
    morvek_tools_find(tool)->preview(v, arena, &cfg);
  };
  // Picks the texts of one kind in the order they were printed, so headers and hunk lines can be
  // checked apart from the rest.
  auto lines_of = [&](int kind) {
    std::vector<std::string> out;
    for (auto &l : styled)
      if (l.first == kind) out.push_back(l.second);
    return out;
  };
  std::string text;
  for (int i = 1; i <= 12; i++) text += "line " + std::to_string(i) + "\n";
  write("twelve.txt", text);
  std::string file = path("twelve.txt");
  // With a null buffer getcwd allocates the result, so it is copied and then freed.
  char *cwd = getcwd(nullptr, 0);
  std::string here = cwd ? cwd : "";
  free(cwd);
  // rfind from position 0 is a prefix test. The slash added to the folder keeps a sibling such as
  // /a/bc from passing as a file inside /a/b.
  std::string shown = file.rfind(here + "/", 0) == 0 ? file.substr(here.size() + 1) : file;

  preview("edit_file", "{\"file_path\":\"" + esc(file) +
                           "\",\"old_string\":\"line 8\\nline 9\\n\",\"new_string\":\"eight\\nnine\\n\"}");
  ASSERT_EQ(lines_of(5).size(), 1u);
  EXPECT_EQ(lines_of(5)[0].rfind("--- " + shown, 0), 0u) << lines_of(5)[0];
  ASSERT_EQ(lines_of(4).size(), 1u);
  EXPECT_EQ(lines_of(4)[0].rfind("+++ " + shown, 0), 0u) << lines_of(4)[0];
  ASSERT_EQ(lines_of(3).size(), 1u);
  EXPECT_EQ(lines_of(3)[0].rfind("@@ -5,8 +5,8 @@", 0), 0u) << lines_of(3)[0];

  preview("write_file", "{\"file_path\":\"" + esc(file) + "\",\"content\":\"x\\n\"}");
  ASSERT_EQ(lines_of(4).size(), 1u);
  EXPECT_EQ(lines_of(4)[0].rfind("+++ " + shown, 0), 0u) << lines_of(4)[0];

  // A long line is cut; a long change shows 40 lines and counts the rest.
  std::string big(3000, 'w');
  preview("write_file", "{\"file_path\":\"" + esc(file) + "\",\"content\":\"" + big + "\\n\"}");
  ASSERT_FALSE(styled.empty());
  // The limit holds for every printed line, headers included, although the new line is 3000
  // characters long.
  for (auto &l : styled) EXPECT_LE(l.second.size(), 255u);
  std::string many;
  for (int i = 0; i < 100; i++) many += "n" + std::to_string(i) + "\\n";
  preview("write_file", "{\"file_path\":\"" + esc(file) + "\",\"content\":\"" + many + "\"}");
  // The full diff has two file headers, a hunk header, 12 removals and 100 additions. The headers
  // count towards the 40 lines shown, and the 41st entry tells how many lines are left.
  ASSERT_EQ(styled.size(), 41u);
  EXPECT_NE(styled.back().second.find(" more lines"), std::string::npos);
}

}  // namespace
