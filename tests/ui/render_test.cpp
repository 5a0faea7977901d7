/*
 * Checks the renderer's exact output in two ways. Where captured bytes are enough, a State runs it
 * in this process and its Sink keeps stdout and stderr text apart; where a real terminal, timing
 * or a key press matters, uitest::run_in_pty runs it in a child and returns the bytes drawn plus
 * an exit status. Ops puts the callback table on top of a State, so tool calls go through the same
 * start and finish pair each time. Width and glyph choice come from process-wide environment
 * variables, so a test that sets one removes it again before the next test runs.
 */
#include "ui/render.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pty.h"
#include "runtime/term/term.h"
#include "support/testkit.h"
#include "ui/ui_ops.h"
#include "ui/ui_text.h"

namespace {

// Collects what the renderer writes, stream by stream.
struct Sink {
  std::string out, err;
  // Counts calls to the third callback and ignores its argument, so one redraw that moves up many
  // rows still adds one.
  int ups = 0;
  // The lambdas capture nothing, so they convert to plain function pointers; the Sink is found
  // again through the last field, which holds `this`. A Sink must therefore stay at its address
  // while a renderer state uses it.
  morvek_ui_sink_t rec{
      [](void *u, const char *b, size_t n) { static_cast<Sink *>(u)->out.append(b, n); },
      [](void *u, const char *b, size_t n) { static_cast<Sink *>(u)->err.append(b, n); },
      [](void *u, int) { static_cast<Sink *>(u)->ups++; }, nullptr, this};
};

// Owns one renderer state together with the sink it writes to. The destructor body runs before the
// members are destroyed, so the sink is still alive while the state is being freed.
struct State {
  morvek_ui_state_t *st = morvek_ui_state_new();
  Sink sink;
  State(int tty, int interactive = 1) {
    morvek_ui_set_sink(st, &sink.rec);
    morvek_ui_set_tty(st, tty);
    morvek_ui_set_interactive(st, interactive);
    // Comes last, so the reset already runs with the test's sink and terminal setting in place.
    morvek_ui_state_reset(st);
  }
  ~State() { morvek_ui_state_free(st); }
};

// Splits at newlines without inventing a last empty line: "a\n" gives one entry, "a\n\nb" gives
// three with an empty one in the middle, and "" gives none. Row counts in the box tests rely on
// this.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    if (b == std::string::npos) b = s.size();
    v.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return v;
}

TEST(StreamRenderer, EmphasisAcrossChunksCodeNamesAndTitlesOnATerminal) {
  auto r = uitest::run_in_pty([] {
    morvek_ui_state_t *st = morvek_ui_state_new();
    morvek_ui_set_tty(st, 1);
    // The first break falls inside a bold word whose closing stars are still to come, and the last
    // chunk ends in a star that could still open emphasis.
    for (const char *c : {"say **bo", "ld** then snake_case and `co*de` ", "\033]0;EVILTITLE\007x\033[2J*"})
      morvek_ui_stream_text(st, c);
    morvek_ui_stream_finish(st);
    morvek_ui_state_free(st);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  // Answer text is itself drawn with attribute 1, so a styled span is reset, coloured, reset, and
  // then attribute 1 is switched on again for " then".
  EXPECT_NE(r.out.find("\033[0m\033[32mbold\033[0m\033[1m then"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("snake_case"), std::string::npos);
  // The star inside the code span stays literal and opens no emphasis.
  EXPECT_NE(r.out.find("\033[0m\033[36mco*de\033[0m\033[1m"), std::string::npos);
  EXPECT_EQ(r.out.find("EVILTITLE"), std::string::npos);
  EXPECT_EQ(r.out.find("\033[2J"), std::string::npos);
  // The lone star at the end is written when the answer closes.
  EXPECT_NE(r.out.find("x*"), std::string::npos);
}

// Escape sequences split over chunks, at every byte: a title never shows,
// a colour passes whole once its final byte came, a cursor move is dropped.
TEST(StreamRenderer, EscapeSequencesSplitAcrossChunks) {
  // Holds a title ended by BEL, a title ended by ESC backslash, a colour that must pass and a
  // screen erase that must not. It is 39 bytes long, so the cuts run from 1 to 38 and neither
  // chunk is ever empty.
  const std::string text = "a\033]0;TITLE\007b\033]2;OTHER\033\\c\033[31md\033[0m\033[2Je";
  auto r = uitest::run_in_pty([text] {
    for (size_t cut = 1; cut < text.size(); cut++) {
      morvek_ui_state_t *st = morvek_ui_state_new();
      morvek_ui_set_tty(st, 1);
      printf("<%zu>", cut);
      // Flushed so that the marker reaches the terminal ahead of this cut's rendered text; the
      // parent slices the output by these markers.
      fflush(stdout);
      morvek_ui_stream_text(st, text.substr(0, cut).c_str());
      morvek_ui_stream_text(st, text.substr(cut).c_str());
      morvek_ui_stream_finish(st);
      morvek_ui_state_free(st);
    }
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("TITLE"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("OTHER"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\033[2J"), std::string::npos) << r.out;
  // Catches a leaked title prefix even if the title text itself was dropped. The markers cannot
  // match, since a digit in them is followed by another digit or ">".
  EXPECT_EQ(r.out.find("0;"), std::string::npos) << r.out;
  for (size_t cut = 1; cut < text.size(); cut++) {
    size_t at = r.out.find("<" + std::to_string(cut) + ">");
    ASSERT_NE(at, std::string::npos) << cut;
    // The closing ">" keeps "<1>" from matching "<10>". The last cut has no following marker, so
    // its slice runs to the end of the output.
    size_t end = r.out.find("<" + std::to_string(cut + 1) + ">", at);
    std::string one = r.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_NE(one.find("\033[31md"), std::string::npos) << cut << ": " << one;
    // The second title sits between b and c, so finding them side by side shows that nothing of it
    // was left behind.
    EXPECT_NE(one.find("bc"), std::string::npos) << cut << ": " << one;
    EXPECT_NE(one.find("e"), std::string::npos) << cut << ": " << one;
  }
}

TEST(StreamRenderer, HeldBackChunksReachTheTerminalWithoutAnotherCall) {
  // Chunks faster than a frame are written together; the last of a burst must
  // still arrive while the stream pauses (here: the child never writes again
  // and ends without flushing).
  auto r = uitest::run_in_pty(
      [] {
        morvek_ui_state_t *st = morvek_ui_state_new();
        morvek_ui_set_tty(st, 1);
        for (int i = 0; i < 200; i++) morvek_ui_stream_text(st, "chunk ");
        morvek_ui_stream_text(st, "LAST-OF-BURST");
        // Gives the held text time to appear with no further renderer call. _exit then ends the
        // child without flushing stdio or running exit handlers, so leaving cannot deliver the
        // text instead.
        sleep(3);
        _exit(0);
        // Not reached, but it gives the lambda the int result type that run_in_pty needs.
        return 0;
      },
      {{1500, ""}});
  EXPECT_NE(r.out.find("LAST-OF-BURST"), std::string::npos) << r.out;
  // An exact count catches chunks written twice as well as chunks lost.
  EXPECT_EQ(uitest::count(r.out, "chunk "), 200u);
}

TEST(StreamRenderer, SubduedUnderscoresAndStrike) {
  auto r = uitest::run_in_pty([] {
    morvek_ui_state_t *st = morvek_ui_state_new();
    morvek_ui_set_tty(st, 1);
    morvek_ui_stream_text(st, "a _soft_ b ~~gone~~ c");
    morvek_ui_stream_finish(st);
    morvek_ui_state_free(st);
    return 0;
  });
  // Single underscores give the faint attribute (2) and double tildes give strike-through (9);
  // after both, attribute 1 is restored.
  EXPECT_NE(r.out.find("\033[0m\033[2msoft\033[0m\033[1m b "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\033[9mgone\033[0m\033[1m c"), std::string::npos) << r.out;
}

TEST(StreamRenderer, RedirectedOutputHoldsTablesBackUntilCloseAndKeepsNothing) {
  State s(0);
  morvek_ui_stream_text(s.st, "plain ");
  morvek_ui_stream_text(s.st, "text\n");
  EXPECT_EQ(s.sink.out, "plain text\n");
  morvek_ui_stream_text(s.st, "| a | b |\n");
  // The last row has no newline yet, so the table could still grow at this point.
  morvek_ui_stream_text(s.st, "|---|---|\n| 1 | 2 |");
  EXPECT_EQ(s.sink.out, "plain text\n");
  morvek_ui_stream_text(s.st, "\nafter");
  EXPECT_EQ(s.sink.out, "plain text\n");
  morvek_ui_stream_finish(s.st);
  // Finishing writes the table, then the text that was waiting behind it, and adds the missing
  // final newline. One-character cells are widened to three columns plus a space on each side,
  // which makes the five dashes per column.
  EXPECT_EQ(s.sink.out, "plain text\n┌─────┬─────┐\n│  a  │  b  │\n├─────┼─────┤\n│ 1   │ 2   │\n└─────┴─────┘\nafter\n");
  EXPECT_TRUE(s.sink.err.empty());
}

TEST(StreamRenderer, ReasoningPrefixAndSeparatorAfterAToolResult) {
  State s(0);
  morvek_ui_stream_text(s.st, "answer");
  morvek_ui_stream_reasoning(s.st, "thinking");
  EXPECT_EQ(s.sink.out, "answer\n◆ r: thinking");
  morvek_ui_tool_header(s.st, "read_file", "", 0);
  morvek_ui_tool_result(s.st, 1, 0, "1ms");
  // The header and result above have already written to stderr, so only bytes past this offset
  // belong to the next call.
  size_t err_before = s.sink.err.size();
  morvek_ui_stream_text(s.st, "next");
  EXPECT_EQ(s.sink.err.substr(err_before), "\n");  // the separator, on stderr
  EXPECT_EQ(s.sink.out, "answer\n◆ r: thinking\nnext");
}

TEST(BlockRenderer, AnswersOnStdoutBoxesAndCursorMovesOnStderr) {
  testkit::TempDir tmp;
  std::string errfile = tmp.file("err");
  auto r = uitest::run_in_pty([&] {
    int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Only stderr goes to the file; stdout stays on the pseudo-terminal, so the parent can tell
    // the two streams apart although a terminal would normally mix them.
    dup2(fd, 2);
    morvek_ui_state_t *st = morvek_ui_state_new();
    morvek_ui_set_tty(st, 1);
    // There is no explicit finish after this text: one of the later calls closes the answer, and
    // that is when the finished table is drawn.
    morvek_ui_stream_text(st, "ANSWER-TEXT\n| a | b |\n|---|---|\n| 1 | 2 |\n");
    morvek_ui_tool_header(st, "TOOLNAME", "summary", 0);
    morvek_ui_tool_output(st, "OUTPUT-LINE", 11, 0);
    morvek_ui_tool_result(st, 1, 0, "5ms");
    morvek_ui_error(st, "ERROR-TEXT");
    morvek_ui_state_free(st);
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  std::string err = testkit::read_file(errfile);
  EXPECT_NE(r.out.find("ANSWER-TEXT"), std::string::npos);
  EXPECT_NE(r.out.find("┌"), std::string::npos) << "the table redraw at close";
  for (const char *s : {"TOOLNAME", "OUTPUT-LINE", "ERROR-TEXT", "╭─■", "╰─▶"}) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    EXPECT_NE(err.find(s), std::string::npos) << s;
  }
  // The table redraw moves the cursor up on stderr, never on stdout.
  EXPECT_NE(err.find("\033[J"), std::string::npos);
  EXPECT_EQ(r.out.find("\033[J"), std::string::npos);
}

TEST(BlockRenderer, BoxWidthFollowsTheVariable) {
  State s(0);
  unsetenv("MORVEK_BOX_WIDTH");
  int base = morvek_ui_box_width(s.st);
  EXPECT_GT(base, 0);
  EXPECT_LE(base, 120);
  // With stdout on a terminal the base depends on its real size, so then only the range above is
  // checked.
  if (!isatty(1)) {
    EXPECT_EQ(base, 80) << "an unknown width counts as 80";
  }
  // Values from 40 are taken and capped at 120, so 200 gives 120. Smaller, empty or partly numeric
  // values such as "7x" fall back to the base width.
  struct {
    const char *value;
    int want;
  } cases[] = {{"30", base}, {"39", base}, {"40", 40}, {"60", 60}, {"200", 120}, {"", base}, {"7x", base}};
  for (auto &c : cases) {
    setenv("MORVEK_BOX_WIDTH", c.value, 1);
    EXPECT_EQ(morvek_ui_box_width(s.st), c.want) << c.value;
  }
  unsetenv("MORVEK_BOX_WIDTH");
}

TEST(BlockRenderer, ClosedBoxRowsAreExactlyTheBoxWidth) {
  setenv("MORVEK_BOX_WIDTH", "60", 1);
  State s(0);
  morvek_ui_tool_header(s.st, "read_file", "path=/etc/hosts", 0);
  morvek_ui_tool_output(s.st, std::string(56, 'x').c_str(), 56, 0);   // exactly the usable width
  morvek_ui_tool_output(s.st, std::string(57, 'y').c_str(), 57, 0);   // one more wraps
  morvek_ui_tool_output(s.st, "a\tb", 3, 0);
  morvek_ui_tool_result(s.st, 0, 0, "12ms · exit:1");
  // Removed before the ASSERT below, which may leave the test early.
  unsetenv("MORVEK_BOX_WIDTH");
  auto l = lines(s.sink.err);
  // Six rows: the header, one row of x, two rows of y, the tab row and the footer. Of the 60
  // columns, "│ " and " │" take four, which leaves 56 for text.
  ASSERT_EQ(l.size(), 6u) << s.sink.err;
  // Measured in display columns, because the frame glyphs take several bytes each in UTF-8.
  for (auto &line : l) EXPECT_EQ(morvek_ui_text_width(line.data(), line.size()), 60) << line;
  EXPECT_EQ(l[0].rfind("╭─■ read_file  path=/etc/hosts ■", 0), 0u) << l[0];
  EXPECT_EQ(l[3].rfind("│ y", 0), 0u);
  // "│ " fills columns 0 and 1 and the a sits in column 2, so reaching the stop at column 8 takes
  // five spaces.
  EXPECT_EQ(l[4].rfind("│ a     b", 0), 0u) << l[4];  // the tab stop counts the "│ "
  EXPECT_EQ(l[5].rfind("╰─▶ ✗ failed · 12ms · exit:1 ◀", 0), 0u) << l[5];
}

TEST(BlockRenderer, AsciiModeDrawsFallbackGlyphs) {
  setenv("MORVEK_ASCII", "1", 1);
  // The glyph decision is reset after each change of the variable, here and at the end, so that
  // neither this test nor a later one works with the earlier choice.
  morvek_term_unicode_reset();
  {
    State s(0);
    morvek_ui_tool_header(s.st, "bash", "ls", 0);
    morvek_ui_tool_result(s.st, 1, 0, "3ms");
    morvek_ui_stream_text(s.st, "| a | b |\n|---|---|\n| 1 | 2 |\n");
    morvek_ui_stream_finish(s.st);
    // The loop variable below must be unsigned: where plain char is signed, UTF-8 bytes would be
    // negative and pass the comparison.
    for (const std::string *t : {&s.sink.err, &s.sink.out})
      for (unsigned char c : *t) EXPECT_LT(c, 0x80) << *t;
  }
  unsetenv("MORVEK_ASCII");
  morvek_term_unicode_reset();
}

TEST(BlockRenderer, NarrowHeaderStatusLinesAndRewind) {
  setenv("MORVEK_BOX_WIDTH", "40", 1);
  State s(0);
  morvek_ui_status_line(s.st, 0, 0, 0, 0, 0);
  EXPECT_EQ(morvek_ui_mark(s.st), 0u) << "all zero adds nothing";
  morvek_ui_status_line(s.st, 10, 20, 0, 0, 0);
  EXPECT_NE(s.sink.err.find("◇ [↑10 ↓20 +"), std::string::npos) << s.sink.err;
  // The arguments do not appear in call order: the fourth (3) becomes "r3" in front, the fifth (7)
  // is "c:7" and the third (5) is "r:5". Zero values are left out, as the line before shows.
  morvek_ui_status_line(s.st, 10, 20, 5, 3, 7);
  EXPECT_NE(s.sink.err.find("◇ r3 [↑10 ↓20 c:7 r:5 +"), std::string::npos) << s.sink.err;
  size_t mark = morvek_ui_mark(s.st);
  // A mark beyond the end is ignored rather than extending or clearing what is recorded.
  morvek_ui_rewind(s.st, mark + 5);
  EXPECT_EQ(morvek_ui_mark(s.st), mark);
  morvek_ui_info(s.st, "preview");
  morvek_ui_rewind(s.st, mark);
  EXPECT_EQ(morvek_ui_mark(s.st), mark);
  unsetenv("MORVEK_BOX_WIDTH");
}

// Walks through the return values: 0 redrawn, 1 size stored but nothing redrawn, 2 nothing to do,
// and separate codes for no blocks and for a null or non-terminal state.
TEST(BlockRenderer, ReflowRedrawsOnlyWhatFits) {
  State s(1);
  EXPECT_EQ(morvek_ui_reflow(nullptr), MORVEK_UI_ENOREFLOW);
  EXPECT_EQ(morvek_ui_reflow(s.st), 2) << "no resize pending";
  morvek_ui_mark_resized(s.st);
  EXPECT_EQ(morvek_ui_reflow(s.st), MORVEK_UI_ENOBLOCKS);
  morvek_ui_info(s.st, "one");
  morvek_ui_info(s.st, "two");
  s.sink.err.clear();
  morvek_ui_mark_resized(s.st);
  EXPECT_EQ(morvek_ui_reflow(s.st), 0);
  EXPECT_EQ(s.sink.ups, 1);
  EXPECT_NE(s.sink.err.find("one\n"), std::string::npos);
  morvek_ui_mark_resized(s.st);
  EXPECT_EQ(morvek_ui_reflow(s.st), 2) << "same size";
  // Taller than the screen (24 rows when unknown, 3 reserved): size stored only.
  for (int i = 0; i < 300; i++) morvek_ui_info(s.st, "line");
  // Pretends the last drawn width was different; otherwise the call would stop at the same-size
  // answer and not reach the height check.
  s.st->last_width = 1;
  morvek_ui_mark_resized(s.st);
  EXPECT_EQ(morvek_ui_reflow(s.st), 1);
  EXPECT_EQ(s.sink.ups, 1);
  State off(0);
  morvek_ui_mark_resized(off.st);
  EXPECT_EQ(morvek_ui_reflow(off.st), MORVEK_UI_ENOREFLOW);
  // The request is cleared even when reflow is refused, so it does not stay pending.
  EXPECT_EQ(off.st->resize_pending, 0);
}

// ---- the callback table -----------------------------------------------------------

struct Ops {
  // Declared before the table because the table is set up on this state. The destructor resets the
  // table in its body, before the state is freed.
  State s{0};
  morvek_ui_ops_t ops;
  Ops() {
    setenv("MORVEK_BOX_WIDTH", "80", 1);
    morvek_ui_ops_init(&ops, s.st);
    morvek_ui_turn_begin(&ops);
  }
  ~Ops() {
    morvek_ui_ops_reset(&ops);
    unsetenv("MORVEK_BOX_WIDTH");
  }
  // Runs one whole tool call and returns only what it drew on stderr, since the sink is cleared
  // first. Start and finish carry the same name and id; the result is a copy, so a later call does
  // not change it.
  std::string finish(const char *name, int ok, const char *output, const char *detail = nullptr) {
    s.sink.err.clear();
    ops.tool_start(name, "id1", "{\"path\":\"a.txt\"}", 0, ops.self);
    ops.tool_finish(name, "id1", ok, 7, output, detail, ops.self);
    return s.sink.err;
  }
};

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += "line" + std::to_string(i) + "\n";
  return s;
}

TEST(UiOps, ToolOutputHeadMarkerTail) {
  Ops o;
  std::string nine = o.finish("read_file", 1, numbered(9).c_str());
  // The space after the number keeps "line1" from matching "line10".
  for (int i = 1; i <= 9; i++) EXPECT_NE(nine.find("line" + std::to_string(i) + " "), std::string::npos) << i;
  EXPECT_EQ(nine.find("more lines"), std::string::npos);
  std::string ten = o.finish("read_file", 1, numbered(10).c_str());
  // Ten lines show the first five and the last three, so 10 - 5 - 3 = 2 are hidden and the marker
  // says so. Nine lines would hide just one and are shown whole.
  for (int i : {1, 2, 3, 4, 5, 8, 9, 10}) EXPECT_NE(ten.find("line" + std::to_string(i) + " "), std::string::npos) << i;
  for (int i : {6, 7}) EXPECT_EQ(ten.find("line" + std::to_string(i) + " "), std::string::npos) << i;
  EXPECT_NE(ten.find("… (2 more lines)"), std::string::npos) << ten;
  EXPECT_NE(ten.find("bytes"), std::string::npos);
}

TEST(UiOps, SummariesFollowTheOutput) {
  struct Case {
    const char *name;
    int ok;
    const char *output, *want;
  } cases[] = {
      {"bash", 1, "built\n[exit code: 2]", "ms · exit:2"},
      {"bash", 0, "boom\n[exit code: -1]", "ms · exit:-1"},
      {"search_files", 1, "x\n(found, 3 results)", "ms · 3 results"},
      {"search_files", 1, "x\n(found, 1 results)", "ms · 1 result"},
      {"read_file", 1, "", "ms · 0 bytes"},
      {"read_file", 0, "no such file", "ms · no such file"},
      {"notify_user", 1, "shown", "ok"},
  };
  for (auto &c : cases) {
    char out[320];
    morvek_ui_tool_summary(out, sizeof out, c.name, c.ok, 7, c.output);
    EXPECT_NE(std::string(out).find(c.want), std::string::npos) << c.output << " -> " << out;
  }
  Ops o;
  std::string box = o.finish("bash", 1, "built\n[exit code: 2]");
  EXPECT_NE(box.find("│ built"), std::string::npos);
  // The trailer is taken out of the body; its code shows up only in the closing summary.
  EXPECT_EQ(box.find("[exit code"), std::string::npos) << box;
  EXPECT_NE(box.find("exit:2"), std::string::npos);
  std::string notice = o.finish("notify_user", 1, "shown");
  EXPECT_EQ(notice.find("shown"), std::string::npos) << "a notice shows no output lines";
}

// Whether a command's trailer says its run failed: only the trailer that
// ends the output counts, and expected codes decide when they are given.
TEST(UiOps, CommandTrailerTellsAFailedRun) {
  // With an expected list the code is judged against it: 3 passes for "0,3", while 0 fails when
  // only 3 is expected. One newline after the trailer is accepted, but it must start its own line,
  // so "quoted [exit code: 3]" does not count.
  struct {
    const char *output;
    int failed;
  } cases[] = {
      {"ok\n[exit code: 0]", 0},
      {"ok\n[exit code: 0]\n", 0},
      {"bad\n[exit code: 3]", 1},
      {"[exit code: 1]", 1},
      {"killed\n[exit code: -1]", 1},
      {"x\n[exit code: 3 ; expected: 0,3 ; status: accepted]", 0},
      {"x\n[exit code: 0 ; expected: 3 ; status: rejected]", 1},
      {"file text\n[exit code: 3]\nmore text", 0},
      {"quoted [exit code: 3]", 0},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(morvek_ui_tool_run_failed(c.output), c.failed) << c.output;
  // The failed run keeps its output lines and shows its code; an
  // interrupted call says so and shows no code.
  Ops o;
  std::string failed = o.finish("bash", 0, "broke\n[exit code: 3]");
  EXPECT_NE(failed.find("│ broke"), std::string::npos) << failed;
  EXPECT_NE(failed.find("✗ failed · "), std::string::npos) << failed;
  EXPECT_NE(failed.find("exit:3"), std::string::npos) << failed;
  std::string stopped = o.finish("bash", MORVEK_UI_TOOL_INTERRUPTED, "[user interrupted]\n[exit code: -1]");
  EXPECT_NE(stopped.find("✗ interrupted · "), std::string::npos) << stopped;
  EXPECT_EQ(stopped.find("exit:-1"), std::string::npos) << stopped;
}

TEST(UiOps, NoticeLevelsAndDetailStyles) {
  Ops o;
  struct {
    const char *args;
    // An unknown or absent level falls back to 2. The level holds only between start and finish,
    // which puts it back to 0.
    int level;
  } cases[] = {{"{\"level\":\"error\"}", 3}, {"{\"level\":\"info\"}", 1}, {"{\"level\":\"odd\"}", 2}, {"{}", 2}};
  for (auto &c : cases) {
    o.ops.tool_start("notify_user", "id", c.args, 0, o.ops.self);
    EXPECT_EQ(o.s.st->current_level, c.level) << c.args;
    o.ops.tool_finish("notify_user", "id", 1, 1, "", nullptr, o.ops.self);
    EXPECT_EQ(o.s.st->current_level, 0);
  }
  std::string box = o.finish("edit_file", 1, "ok", "\033[36minfo line\033[0m\n+added\n-removed\n\n@@ -1 +1 @@");
  EXPECT_NE(box.find("info line"), std::string::npos);
  EXPECT_NE(box.find("+added"), std::string::npos);
  EXPECT_NE(box.find("@@ -1 +1 @@"), std::string::npos);
}

TEST(UiOps, EmptyChunkDrawsNothingAndQuestionsStopWithoutATerminal) {
  Ops o;
  EXPECT_EQ(o.ops.assistant_text("", o.ops.self), 0);
  EXPECT_EQ(o.ops.output_started, 0);
  EXPECT_TRUE(o.s.sink.out.empty());
  // ctest runs detached with stdin on /dev/null: no picker, at once "stop".
  if (isatty(0) && isatty(1) && isatty(2)) GTEST_SKIP() << "needs a run without a terminal";
  EXPECT_EQ(o.ops.ask_round_limit(3, o.ops.self), 0);
  EXPECT_EQ(o.ops.ask_repeated_tool("bash", 3, o.ops.self), 0);
}

TEST(UiOps, UnansweredQuestionsTakeTheHighlightedDefault) {
  // Round limit: Continue is highlighted and taken after one second per round.
  auto round = uitest::run_in_pty([] {
    morvek_ui_ops_t ops;
    morvek_ui_ops_init(&ops, nullptr);
    // The answer travels back as the child's exit status: 1 means continue, 0 means stop.
    return ops.ask_round_limit(1, ops.self);
  });
  EXPECT_EQ(round.status, 1) << round.out;
  EXPECT_NE(round.out.find("Round limit reached (1 rounds so far). Continue?"), std::string::npos);
  // Repeated tool: Stop is highlighted, and its time-out takes Stop too.
  auto repeated = uitest::run_in_pty([] {
    morvek_ui_ops_t ops;
    morvek_ui_ops_init(&ops, nullptr);
    return ops.ask_repeated_tool("bash", 1, ops.self);
  });
  EXPECT_EQ(repeated.status, 0) << repeated.out;
  EXPECT_NE(repeated.out.find("auto: Stop in"), std::string::npos) << repeated.out;
  // Answered with "c" it continues.
  auto answered = uitest::run_in_pty(
      [] {
        morvek_ui_ops_t ops;
        morvek_ui_ops_init(&ops, nullptr);
        return ops.ask_repeated_tool("bash", 5, ops.self);
      },
      {{300, "c"}});
  // A time-out would give 0 here, so 1 shows that the key was read.
  EXPECT_EQ(answered.status, 1) << answered.out;
}

}  // namespace
