/*
 * Drives the list picker and the answer line editor as a user would, mostly in a child process on
 * a pseudo-terminal that is sent scripted keys. The child returns its result plus 10 as exit
 * status, since results can be negative and an exit status cannot. Status 200 means that the
 * terminal attributes changed, 201 that they could not be read. Steps can wait for given output
 * before they send keys, which ties them to the picker's state and not to time alone. Refusals,
 * scrolling and piped input are tested without a pseudo-terminal where none is needed.
 */
#include "ui/picker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pty.h"
#include "runtime/core/arena.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/ask.h"

namespace {

// The tests count on the order: index 1 has the shortcut y, and index 11 has q, which would
// otherwise cancel.
const morvek_picker_item_t s_twelve[] = {
    {"one", "first", nullptr, 0, 0},   {"two", nullptr, nullptr, 'y', 0}, {"three", nullptr, nullptr, 0, 0},
    {"four", nullptr, nullptr, 0, 0},  {"five", nullptr, nullptr, 0, 0},  {"six", nullptr, nullptr, 0, 0},
    {"seven", nullptr, nullptr, 0, 0}, {"eight", nullptr, nullptr, 0, 0}, {"nine", nullptr, nullptr, 0, 0},
    {"ten", nullptr, nullptr, 0, 0},   {"eleven", nullptr, nullptr, 0, 0}, {"twelve", nullptr, nullptr, 'q', 0}};

// Written by the picker right after it has put the terminal in raw mode.
const char s_raw_on[] = "\033[?25l";

// Runs a picker over the twelve items in a pty; the exit status is the result + 10.
// The child also checks that the terminal attributes came back unchanged.
// The first keys wait until the picker has hidden the cursor, which it does
// once raw mode is on.
uitest::PtyRun pick(std::vector<uitest::Step> keys, int timeout_ms = 0, int auto_index = -1, int rows = 30) {
  // A first step that names its own wait text keeps it.
  if (!keys.empty() && keys[0].wait_for.empty()) keys[0].wait_for = s_raw_on;
  return uitest::run_in_pty(
      [=] {
        struct termios before, after;
        if (tcgetattr(0, &before) != 0) return 201;
        morvek_picker_t p{};
        p.title = "Pick one";
        p.items = s_twelve;
        p.count = 12;
        p.auto_timeout_ms = timeout_ms;
        p.auto_index = auto_index;
        int r = morvek_picker_run(&p);
        if (tcgetattr(0, &after) != 0) return 201;
        if (!uitest::same_termios(before, after)) return 200;
        return r + 10;
      },
      keys, 80, rows);
}

// Each key string ends in a choice, and the expected value is a zero-based index: the digit 3
// gives 2, and G goes to 11 before k moves up to 10.
TEST(Picker, NumbersShortcutsAndKeys) {
  struct Case {
    const char *name;
    std::string keys;
    int want;
  } cases[] = {
      {"digit", "3", 2},
      {"shortcut upper case", "Y", 1},
      {"shortcut q wins over cancel", "q", 11},
      {"escape sequence down", "\033[B\r", 1},
      {"j j enter", "jj\r", 2},
      {"end then up", "G" "k\r", 10},
  };
  for (const Case &c : cases) {
    auto r = pick({{300, c.keys}});
    EXPECT_EQ(r.status, c.want + 10) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("\033[?25l"), std::string::npos) << c.name;
    EXPECT_NE(r.out.rfind("\033[?25h"), std::string::npos) << c.name << ": the cursor comes back";
  }
  // Thirty rows leave room for all twelve items, so the numbering can be checked past the ninth.
  auto r = pick({{300, "1"}});
  EXPECT_NE(r.out.find("9. "), std::string::npos);
  EXPECT_EQ(r.out.find("10. "), std::string::npos) << "items after nine carry no number";
  EXPECT_NE(uitest::strip_escapes(r.out).find("   ten"), std::string::npos);
  EXPECT_NE(r.out.find("[1/12]"), std::string::npos);
}

TEST(Picker, CtrlCCancelsAndTheTerminalComesBack) {
  // Signals stay on in raw mode: Ctrl-C arrives as SIGINT, whose handler
  // raises the interrupt flag the picker polls.
  auto r = uitest::run_in_pty(
      [] {
        // Static, because a signal handler without captures can reach only static storage.
        static volatile int flag = 0;
        morvek_intr_install(&flag);
        struct sigaction sa {};
        sa.sa_handler = [](int) { flag = 1; };
        sigaction(SIGINT, &sa, nullptr);
        struct termios before, after;
        if (tcgetattr(0, &before) != 0) return 201;
        morvek_picker_t p{};
        p.items = s_twelve;
        p.count = 12;
        int rc = morvek_picker_run(&p);
        if (tcgetattr(0, &after) != 0) return 201;
        if (!uitest::same_termios(before, after)) return 200;
        return rc + 10;
      },
      {{100, "\003", 0, s_raw_on}});
  // A cancel returns -1.
  EXPECT_EQ(r.status, -1 + 10) << r.out;
  EXPECT_NE(r.out.rfind("\033[?25h"), std::string::npos);
}

TEST(Picker, TheTerminalComesBackWhenTheProcessEndsInside) {
  // A host hook may end the process while the picker is open: the exit hook
  // puts the attributes back. The parent shell of the pty compares them.
  auto r = uitest::run_in_pty([] {
    struct termios before, after;
    if (tcgetattr(0, &before) != 0) return 201;
    pid_t pid = fork();
    if (pid == 0) {
      // exit runs the registered exit hooks, while the _exit below would skip them. Status 3 would
      // mean that the picker returned without ever calling the hook, and the parent reports that
      // as 202.
      morvek_keys_set_pump_hook([](void *) { exit(0); }, nullptr);
      morvek_picker_t p{};
      p.items = s_twelve;
      p.count = 12;
      morvek_picker_run(&p);
      _exit(3);
    }
    int st = 0;
    // The attributes may be compared only once the child is gone, since it shares this terminal.
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return 202;
    if (tcgetattr(0, &after) != 0) return 201;
    return uitest::same_termios(before, after) ? 10 : 200;
  });
  EXPECT_EQ(r.status, 10) << r.out;
}

TEST(Picker, ResizeRedrawsAtTheNewWidthAndCallsBack) {
  auto r = uitest::run_in_pty(
      [] {
        // Started before the picker opens so that a size change during it is noticed.
        morvek_term_resize_dispatch_start();
        static int resized = 0;
        morvek_picker_t p{};
        p.title = "Pick one";
        p.items = s_twelve;
        p.count = 12;
        p.on_resize = [](void *) { resized++; };
        int rc = morvek_picker_run(&p);
        printf("\nRESIZED=%d\n", resized);
        return rc + 10;
      },
      {{100, "", 100, s_raw_on}, {400, "2"}});
  EXPECT_EQ(r.status, 1 + 10) << r.out;
  EXPECT_NE(r.out.find("RESIZED=1"), std::string::npos) << r.out;
}

// An escape byte also starts the arrow key sequences, so it counts as cancel only when nothing
// follows it.
TEST(Picker, LoneEscapeCancelsAfterItsWait) {
  auto r = pick({{300, "\033"}});
  EXPECT_EQ(r.status, -1 + 10) << r.out;
}

TEST(Picker, CountdownAndAutoSelect) {
  // Seconds are rounded up: 2500 ms shows as 3s, and 1200 ms below as 2s. With the index -1 the
  // timeout cancels, otherwise it picks that item.
  auto none = pick({}, 2500, -1);
  EXPECT_EQ(none.status, -1 + 10);
  EXPECT_NE(none.out.find("[3s]"), std::string::npos) << none.out;
  auto chosen = pick({}, 1200, 4);
  EXPECT_EQ(chosen.status, 4 + 10);
  EXPECT_NE(chosen.out.find("auto: five in 2s"), std::string::npos) << chosen.out;
}

TEST(Picker, EditLineStopsTheAutoSelect) {
  auto r = uitest::run_in_pty(
      [] {
        static const morvek_picker_item_t items[] = {{"yes", nullptr, nullptr, 0, 0},
                                                     {"no, because", nullptr, nullptr, 0, MORVEK_PICKER_EDITABLE}};
        char buf[64] = "";
        morvek_picker_t p{};
        p.items = items;
        p.count = 2;
        // Starts on the editable item while the timeout would pick the other one, so a timeout
        // that still fired would return 0 and not 1.
        p.default_index = 1;
        p.auto_timeout_ms = 2000;
        p.auto_index = 0;
        p.edit_buf = buf;
        p.edit_cap = sizeof buf;
        int rc = morvek_picker_run(&p);
        printf("\nBUF=[%s]\n", buf);
        return rc + 10;
      },
      // The second step waits for the redraw without a countdown: the
      // deadline has passed while the line was being edited.
      {{0, "\t", 0, s_raw_on}, {0, " late", 0, "\033[2m  [2/2]"}, {200, "\r"}});
  EXPECT_EQ(r.status, 1 + 10) << r.out;
  // The edit begins with the item's label, and the typed text is added at its end.
  EXPECT_NE(r.out.find("BUF=[no, because late]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Edit: no, because"), std::string::npos);
}

TEST(Picker, RefusesWithoutATerminalOrRoom) {
  // Not a terminal: stdin on /dev/null in a child.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open("/dev/null", O_RDONLY);
    dup2(fd, 0);
    morvek_picker_t p{};
    p.items = s_twelve;
    p.count = 12;
    // The child leaves with _exit so that it does not run the rest of the test program.
    _exit(morvek_picker_run(&p) + 10);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), -2 + 10);

  morvek_picker_t bad{};
  // A null picker and one without items are both refused before the terminal matters.
  EXPECT_EQ(morvek_picker_run(nullptr), MORVEK_PICKER_EBAD);
  EXPECT_EQ(morvek_picker_run(&bad), MORVEK_PICKER_EBAD);

  // Eight rows, two reserved by the host: too small, and nothing is drawn.
  auto r = uitest::run_in_pty(
      [] {
        // The third hook returns the rows the host keeps for itself: 8 minus 2 leaves 6, which is
        // too few.
        static morvek_picker_host_hooks_t hooks = {nullptr, nullptr, [](void *) { return 2; }};
        morvek_picker_set_host_hooks(&hooks);
        int host = 0;
        morvek_picker_t p{};
        p.items = s_twelve;
        p.count = 12;
        p.host = &host;
        return morvek_picker_run(&p) + 10;
      },
      {}, 80, 8);
  EXPECT_EQ(r.status, -3 + 10);
  EXPECT_EQ(r.out.find("\033[?25l"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("one"), std::string::npos);
}

TEST(PickerWindow, ClampsAndPages) {
  morvek_picker_window_t w;
  morvek_picker_window_init(&w, 10, 4, 0);
  // Scrolls no further than needed: with 4 rows, showing index 4 puts the top at 1, and showing
  // index 9 puts it at 6.
  morvek_picker_window_page_down(&w);
  EXPECT_EQ(w.selected, 4);
  EXPECT_EQ(w.top, 1);
  morvek_picker_window_end(&w);
  EXPECT_EQ(w.selected, 9);
  EXPECT_EQ(w.top, 6);
  // Stops at the last item instead of wrapping to the first.
  morvek_picker_window_down(&w);
  EXPECT_EQ(w.selected, 9);
  // The window never has more rows than items, and with all ten visible the top returns to 0.
  morvek_picker_window_set_rows(&w, 40);
  EXPECT_EQ(w.rows, 10);
  EXPECT_EQ(w.top, 0);
  EXPECT_EQ(morvek_picker_find_shortcut(s_twelve, 12, 'Y'), 1);
  // A key code beyond a single byte matches no shortcut.
  EXPECT_EQ(morvek_picker_find_shortcut(s_twelve, 12, 300), -1);
}

// ---- answer line editor ------------------------------------------------------------

uitest::PtyRun ask(const std::vector<uitest::Step> &keys, int deadline, const char *def) {
  // The lambda owns a copy of the default, and the flag keeps "no default" apart from a default
  // that is given.
  std::string d = def ? def : "";
  bool has = def != nullptr;
  return uitest::run_in_pty(
      [=] {
        morvek_ask_buf_t b{};
        int rc = morvek_ask_read_line(&b, deadline, has ? d.c_str() : nullptr, -1);
        printf("\nANSWER=[%s]\n", b.text ? b.text : "");
        // The caller owns the text and frees it; it can be null when nothing was stored.
        free(b.text);
        return rc + 10;
      },
      keys);
}

// The result is 0 for an answer, -2 for a deadline without a default and -3 for a cancel. At the
// deadline typed text is dropped, even when a default takes its place, but after an escape it is
// still in the buffer.
TEST(AnswerEditor, Answers) {
  struct Case {
    const char *name;
    std::vector<uitest::Step> keys;
    int deadline;
    const char *def;
    int rc;
    const char *answer;
  } cases[] = {
      {"typed", {{200, "hello\r"}}, 0, nullptr, 0, "hello"},
      {"empty takes the default", {{200, "\r"}}, 0, "dflt", 0, "dflt"},
      {"deadline drops typed text", {{100, "abc"}}, 600, "dflt", 0, "dflt"},
      {"deadline without default", {{100, "abc"}}, 600, nullptr, -2, ""},
      {"ctrl-d on empty cancels", {{200, "\004"}}, 0, nullptr, -3, ""},
      {"ctrl-d deletes forward", {{200, "abc\001\004\r"}}, 0, nullptr, 0, "bc"},
      {"edit keys", {{200, "one two\027three\033[D\033[DX\r"}}, 0, nullptr, 0, "one thrXee"},
      {"kill to start and end", {{200, "abcdef\033[D\033[D\013\001\033[C\025\r"}}, 0, nullptr, 0, "bcd"},
      {"utf-8 backspace", {{200, "a\xe6\xbc\xa2\x7f" "b\r"}}, 0, nullptr, 0, "ab"},
      {"escape cancels", {{200, "x\033"}}, 0, nullptr, -3, "x"},
  };
  // The edit cases traced: Ctrl-W turns "one two" into "one ", then "three", two steps left and X
  // give "one thrXee". In "abcdef", two steps left and Ctrl-K leave "abcd"; Ctrl-A, one step right
  // and Ctrl-U then remove the a, which leaves "bcd". Ctrl-D deletes the character under the
  // cursor, but cancels on an empty line.
  for (const Case &c : cases) {
    auto r = ask(c.keys, c.deadline, c.def);
    EXPECT_EQ(r.status, c.rc + 10) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("ANSWER=[") + c.answer + "]"), std::string::npos) << c.name << "\n" << r.out;
  }
}

TEST(AnswerEditor, WideCharacterBackspaceMovesTwoColumns) {
  // The three UTF-8 bytes form one character two columns wide, so erasing it must move the cursor
  // back twice.
  auto r = ask({{200, "\xe6\xbc\xa2\x7f\r"}}, 0, nullptr);
  EXPECT_NE(r.out.find("\b\b"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Without a terminal the answer is one plain line from stdin.
int ask_from_pipe(const std::string &input, const char *def, std::string *answer) {
  int in[2], out[2];
  // Lies outside the range of real results, so a failed setup cannot pass for one.
  if (pipe(in) != 0 || pipe(out) != 0) return -100;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    // While the child held this write end itself, its stdin could never reach end of file.
    close(in[1]);
    morvek_ask_buf_t b{};
    int rc = morvek_ask_read_line(&b, 5000, def, -1);
    (void)!write(out[1], b.text ? b.text : "", b.len);
    _exit(rc + 10);
  }
  close(in[0]);
  // Without this the read loop below would not end, because the parent itself would keep the
  // output pipe open.
  close(out[1]);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) answer->append(buf, (size_t)n);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // Takes off the 10 that the child added.
  return WEXITSTATUS(st) - 10;
}

TEST(AnswerEditor, PlainLineWithoutATerminal) {
  std::string a;
  // Only the first line is the answer, without its carriage return and newline.
  EXPECT_EQ(ask_from_pipe("typed text\r\nrest\n", nullptr, &a), 0);
  EXPECT_EQ(a, "typed text");
  a.clear();
  EXPECT_EQ(ask_from_pipe("\n", "dflt", &a), 0);
  EXPECT_EQ(a, "dflt");
}

}  // namespace
