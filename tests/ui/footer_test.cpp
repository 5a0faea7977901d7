// Status footer: what its lines say (in-process), and what a real terminal
// shows (tmux pane, pty child): which sizes get a footer, resizes, the
// unchanged draw that writes nothing, the round marker, and a crash that
// still gives the terminal back.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pty.h"
#include "runtime/config/settings.h"
#include "runtime/platform/sys.h"
#include "runtime/text/utf8.h"
#include "tmux.h"
#include "ui/footer.h"
#include "ui/ui_ops.h"
#include "ui_drivers.h"

// A child started by the tmux tests runs its driver instead of the tests.
namespace {
struct driver_gate {
  // Runs during static initialization, before main, so a child with MORVEK_UI_DRIVER set leaves
  // before any test starts. _exit skips the usual stdio cleanup, which is why stdout is flushed by
  // hand first.
  driver_gate() {
    if (const char *d = getenv("MORVEK_UI_DRIVER")) {
      int rc = uitest::run_driver(d);
      fflush(stdout);
      _exit(rc);
    }
  }
} s_driver_gate;

using uitest::fake_conv;

// Composes the current record and returns just the lines in use, with escapes stripped so tests
// can compare plain text. The buffer is static and cleared on each call, so this helper must stay
// on one thread.
std::vector<std::string> compose_plain(int *count = nullptr) {
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  int n = morvek_footer_compose(lines);
  if (count) *count = n;
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(uitest::strip_escapes(lines[i]));
  return out;
}

// A footer record as an installed one on a terminal of rows x cols; nothing
// is drawn (stdout is no terminal here) but every field and text works.
class FooterText : public ::testing::Test {
 protected:
  // The footer record is shared by the whole process, so each test starts from a reset 24x80 one.
  // Blink is set to show the state glyph, and the folder is fixed so the expected text does not
  // depend on where the tests run.
  void SetUp() override {
    morvek_footer_set_sources(uitest::fake_sources());
    morvek_footer_reset(24, 80);
    morvek_footer_state()->blink = 1;
    snprintf(morvek_footer_state()->cwd, sizeof morvek_footer_state()->cwd, "~/proj");
  }
  // Clears installed after the reset so that a later test does not inherit a footer marked as
  // drawn, then drops the fake sources. A record pointing at conv must not be composed after this,
  // because conv dies with the fixture.
  void TearDown() override {
    morvek_footer_reset(24, 80);
    morvek_footer_state()->installed = 0;
    morvek_footer_set_sources(nullptr);
  }
  fake_conv conv;
};

}  // namespace

TEST_F(FooterText, SegmentsInOrderOnOneLine) {
  morvek_footer_state_t *f = morvek_footer_state();
  // The numbers give 2048 / 8192 = 25% context and 250 / 1000 = 25% cache, with 2048 and 8192
  // printed as 2Ki and 8Ki. The 200 columns set below keep the segments on a single line.
  conv.used = 2048;
  conv.window = 8192;
  conv.prompt = 1000;
  conv.cached = 250;
  conv.compactions = 2;
  f->conv = uitest::as_conv(&conv);
  snprintf(f->model_label, sizeof f->model_label, "m1");
  snprintf(f->session_id, sizeof f->session_id, "%s", "0123456789abcdef");
  f->max_tokens = 512;
  f->cols = 200;
  int n = 0;
  std::vector<std::string> l = compose_plain(&n);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(l[0],
            "\u25CF ready \u00B7 sid 0123456789abcdef \u00B7 perm ask \u00B7 ctx 25% | 2Ki/8Ki | cpt 2 \u00B7 "
            "cache 25% \u00B7 out 512 \u00B7 m1 \u00B7 ~/proj");
}

TEST_F(FooterText, OptionalSegments) {
  morvek_footer_state_t *f = morvek_footer_state();
  // Each row changes the record directly, without going through the setters, and names the text
  // that must then appear somewhere in the footer.
  struct row {
    const char *what;
    void (*set)(morvek_footer_state_t *);
    const char *expect;
  };
  static const row s_rows[] = {
      {"auto-approve marks the mode", [](morvek_footer_state_t *r) { r->auto_approve = 1; }, "perm ask!"},
      {"offline", [](morvek_footer_state_t *r) { r->offline = 1; }, "net off"},
      {"review", [](morvek_footer_state_t *r) { r->review = 1; }, "REVIEW"},
      {"review once", [](morvek_footer_state_t *r) { r->review = 2; }, "REVIEW ONCE"},
      {"subagents", [](morvek_footer_state_t *r) { r->subagent_count = 3; }, "subagent 3"},
      {"nested subagents",
       [](morvek_footer_state_t *r) {
         r->subagent_count = 3;
         r->subagent_depth = 2;
       },
       "subagent d2 3"},
      {"rate limited", [](morvek_footer_state_t *r) { r->api_status = 3; }, "\u26A0 api:429"},
      {"auth", [](morvek_footer_state_t *r) { r->api_status = 2; }, "\u2717 api:auth"},
      {"tool state",
       [](morvek_footer_state_t *r) {
         r->state = 5;
         snprintf(r->state_detail, sizeof r->state_detail, "bash");
       },
       "\u25CF tool:bash"},
      {"blink off hides the glyph", [](morvek_footer_state_t *r) { r->state = 3, r->blink = 0; }, "  waiting"},
  };
  // The reset removes what the previous row set. Blink is turned on before the row's own change,
  // so the last row can still turn it off and expect blanks in place of the glyph.
  for (const row &r : s_rows) {
    morvek_footer_reset(24, 200);
    f->blink = 1;
    r.set(f);
    // The lines are joined so that a segment is found whichever line it was placed on.
    std::string all;
    for (const std::string &s : compose_plain()) all += s;
    EXPECT_NE(all.find(r.expect), std::string::npos) << r.what << ": " << all;
  }
  // A cut sending label keeps only 24 bytes of "sending:...".
  morvek_footer_reset(24, 200);
  f->blink = 1;
  f->state = 2;
  // The detail has 27 characters. "sending:" takes 8 of the 24 bytes, which leaves 16, so the
  // label ends after "0123456789abcdef" and the last 11 are lost.
  snprintf(f->state_detail, sizeof f->state_detail, "0123456789abcdefghijklmnopq");
  std::string all = compose_plain()[0];
  EXPECT_NE(all.find("\u25CF sending:0123456789abcdef \u00B7"), std::string::npos) << all;
}

TEST_F(FooterText, NarrowTerminalWrapsOntoMoreLinesAndRowsGrow) {
  morvek_footer_state_t *f = morvek_footer_state();
  // At 40 columns the optional segments, a long session id and a long folder cannot share one
  // line, so compose has to return at least two.
  morvek_footer_reset(24, 40);
  f->offline = 1;
  f->review = 2;
  f->subagent_count = 2;
  f->api_status = 5;
  snprintf(f->session_id, sizeof f->session_id, "abcdef0123456789");
  snprintf(f->cwd, sizeof f->cwd, "~/some/deep/folder/of/the/project");
  int n = 0;
  std::vector<std::string> l = compose_plain(&n);
  ASSERT_GE(n, 2);
  for (const std::string &s : l) {
    int rows = 0, col = 0;
    // Measured against a width of 1 << 20 so that nothing wraps and col is the line's true printed
    // width. The limit of 37 is three columns short of the 40 available.
    morvek_term_measure(s.data(), s.size(), 1 << 20, 0, &rows, &col);
    EXPECT_LE(col, 37) << s;
  }
  morvek_footer_reserve_rows();
  // The footer takes one row more than its text lines, for the separator. Two status lines
  // therefore reserve three rows.
  EXPECT_EQ(f->footer_rows, n + 1);
  // Never more than 8 lines, however narrow.
  morvek_footer_reset(24, 8);
  f->offline = 1;
  f->review = 2;
  f->subagent_count = 2;
  f->api_status = 5;
  n = 0;
  l = compose_plain(&n);
  EXPECT_LE(n, MORVEK_FOOTER_MAX_LINES);
  morvek_footer_reserve_rows();
  EXPECT_LE(f->footer_rows, MORVEK_FOOTER_MAX_LINES + 1);
}

TEST(FooterFormat, TokensContextHomeAndAppend) {
  struct tok {
    size_t n;
    const char *text;
  };
  // The pairs sit on both sides of each unit change. Ki is rounded to a whole number, so 1048575
  // gives 1024Ki and not 1023Ki, while one more token switches to Mi with one decimal.
  static const tok s_tok[] = {{0, "0"},          {1023, "1023"},       {1024, "1Ki"},
                              {1048575, "1024Ki"}, {1048576, "1.0Mi"}, {3 * 1048576 / 2, "1.5Mi"}};
  char b[64];
  for (const tok &t : s_tok) {
    morvek_footer_format_tokens(b, t.n);
    EXPECT_STREQ(b, t.text) << t.n;
  }
  // A compaction count of 0 drops the last part entirely; 3 adds "cpt 3".
  morvek_footer_format_ctx(b, sizeof b, 50, 2048, 4096, 0);
  EXPECT_STREQ(b, "ctx 50% | 2Ki/4Ki");
  morvek_footer_format_ctx(b, sizeof b, 50, 2048, 4096, 3);
  EXPECT_STREQ(b, "ctx 50% | 2Ki/4Ki | cpt 3");

  const char *old = getenv("HOME");
  // Copied because the setenv below may invalidate the pointer getenv returned. The pointer is
  // later used only to tell an unset HOME from an empty one, so that the right one is put back.
  std::string saved = old ? old : "";
  setenv("HOME", "/home/u", 1);
  char p[256];
  morvek_footer_abbrev_home(p, sizeof p, "/home/u/src");
  EXPECT_STREQ(p, "~/src");
  morvek_footer_abbrev_home(p, sizeof p, "/home/u");
  EXPECT_STREQ(p, "~");
  // "/home/user2/x" begins with the same bytes as HOME, "/home/u", but is not inside it. The match
  // has to end at a slash or at the end of the path.
  morvek_footer_abbrev_home(p, sizeof p, "/home/user2/x");
  EXPECT_STREQ(p, "/home/user2/x");
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");

  static char line[MORVEK_FOOTER_LINE_MAX];
  line[0] = '\0';
  // Appending 2000 characters keeps 1023 and the terminator, and a further append to the full line
  // changes nothing. Text that is too long is cut, not refused.
  std::string big(2000, 'x');
  morvek_footer_append(line, big.c_str());
  EXPECT_EQ(strlen(line), 1023u);
  morvek_footer_append(line, "y");
  EXPECT_EQ(strlen(line), 1023u);
}

TEST_F(FooterText, SettersCompareAndClamp) {
  morvek_footer_state_t *f = morvek_footer_state();
  // The id keeps its first 16 characters, so "XYZ" is dropped, and a null id empties the field.
  morvek_footer_set_session_id("0123456789abcdefXYZ");
  EXPECT_STREQ(f->session_id, "0123456789abcdef");
  morvek_footer_set_session_id(nullptr);
  EXPECT_STREQ(f->session_id, "");
  // A review value outside the known range is stored as 0, not as the nearest allowed value.
  morvek_footer_set_review(7);
  EXPECT_EQ(f->review, 0);
  morvek_footer_set_review(2);
  EXPECT_EQ(f->review, 2);
  morvek_footer_set_subagents(1, 4);
  EXPECT_EQ(f->subagent_count, 4);
  // The signature stands for what was last drawn. Setting a value the record already holds must
  // keep it, so the next redraw can be skipped; a real change empties it to force a repaint.
  snprintf(f->drawn_signature, sizeof f->drawn_signature, "x");
  morvek_footer_set_offline(0);  // unchanged: nothing forgotten
  EXPECT_STREQ(f->drawn_signature, "x");
  morvek_footer_set_offline(1);
  EXPECT_STREQ(f->drawn_signature, "");
}

TEST_F(FooterText, StateSpinnerAndPromptHook) {
  morvek_footer_state_t *f = morvek_footer_state();
  morvek_footer_set_state(MORVEK_FOOTER_TOOL, "bash");
  EXPECT_EQ(f->state, 5);
  EXPECT_STREQ(f->state_detail, "bash");
  // Ticks: the first after 500 ms steps the frame and flips the glyph.
  f->last_tick_ms = morvek_sys_now_ms() - 600;
  morvek_footer_tick();
  EXPECT_EQ(f->title_frame, 1);
  EXPECT_EQ(f->blink, 0);
  int64_t last = f->last_tick_ms;
  morvek_footer_tick();  // too soon: nothing
  EXPECT_EQ(f->title_frame, 1);
  EXPECT_EQ(f->last_tick_ms, last);
  // The same tool keeps the spinner running; another restarts it.
  morvek_footer_set_state(MORVEK_FOOTER_TOOL, "bash");
  EXPECT_EQ(f->title_frame, 1);
  morvek_footer_set_state(MORVEK_FOOTER_TOOL, "grep");
  EXPECT_EQ(f->title_frame, 0);
  EXPECT_EQ(f->blink, 1);
  EXPECT_STREQ(f->state_detail, "grep");
  // A prompt in between returns to tool:grep.
  morvek_footer_on_prompt(1);
  EXPECT_EQ(f->state, MORVEK_FOOTER_AWAITING);
  EXPECT_EQ(morvek_footer_awaiting_input(), 1);
  morvek_footer_on_prompt(0);
  EXPECT_EQ(f->state, MORVEK_FOOTER_TOOL);
  EXPECT_STREQ(f->state_detail, "grep");
  EXPECT_EQ(morvek_footer_awaiting_input(), 0);
  // Ready is not busy: ticks change nothing.
  morvek_footer_set_state(MORVEK_FOOTER_READY, "ignored");
  EXPECT_STREQ(f->state_detail, "");
  // The tick time is moved back again so that the ready state, and not the 500 ms limit, is what
  // holds the frame still.
  f->last_tick_ms = morvek_sys_now_ms() - 600;
  int frame = f->title_frame;
  morvek_footer_tick();
  EXPECT_EQ(f->title_frame, frame);
}

TEST_F(FooterText, TitleFramesAsciiUnderPuttyOrTheSwitch) {
  struct row {
    const char *term, *ascii;
    int frames;
  };
  // Frames is the length of the spinner's cycle. The switch must be exactly "1", since "1x" keeps
  // the 10-frame set, and an unset TERM gets 10 as well.
  static const row s_rows[] = {
      {"xterm-256color", nullptr, 10}, {"putty-256color", nullptr, 4}, {"xterm", "1", 4}, {"xterm", "1x", 10},
      {nullptr, nullptr, 10},
  };
  const char *old_term = getenv("TERM");
  std::string saved = old_term ? old_term : "";
  morvek_footer_state_t *f = morvek_footer_state();
  for (const row &r : s_rows) {
    if (r.term)
      setenv("TERM", r.term, 1);
    else
      unsetenv("TERM");
    if (r.ascii)
      setenv("MORVEK_ASCII_TITLE", r.ascii, 1);
    else
      unsetenv("MORVEK_ASCII_TITLE");
    // Going through ready first makes waiting a real change, which restarts the frame at 0.
    // Without it the frame left at 1 by the previous row would carry over.
    morvek_footer_set_state(MORVEK_FOOTER_READY, nullptr);
    morvek_footer_set_state(MORVEK_FOOTER_WAITING, nullptr);
    // As many ticks as there are frames must come back to 0. A wrong set shows: 10 ticks over a
    // 4-frame cycle would end on frame 2. The extra tick after the loop proves that the frame
    // moves at all.
    for (int i = 0; i < r.frames; i++) {
      f->last_tick_ms = morvek_sys_now_ms() - 600;
      morvek_footer_tick();
    }
    EXPECT_EQ(f->title_frame, 0) << (r.term ? r.term : "(unset)") << " " << (r.ascii ? r.ascii : "");
    f->last_tick_ms = morvek_sys_now_ms() - 600;
    morvek_footer_tick();
    EXPECT_EQ(f->title_frame, 1);
  }
  unsetenv("MORVEK_ASCII_TITLE");
  if (old_term)
    setenv("TERM", saved.c_str(), 1);
  else
    unsetenv("TERM");
}

TEST_F(FooterText, CompactionMarkerExpires) {
  morvek_footer_state_t *f = morvek_footer_state();
  // The marker shows while the deadline lies ahead, here by 5 seconds.
  f->compaction_kind = 3;
  f->compaction_until_ms = morvek_sys_now_ms() + 5000;
  f->cols = 200;
  std::string all = compose_plain()[0];
  EXPECT_NE(all.find("compacted short-llm"), std::string::npos) << all;
  // With the deadline passed, composing both leaves the marker out and sets the deadline to 0, so
  // compose changes the record as well as reading it.
  f->compaction_until_ms = morvek_sys_now_ms() - 1;
  all = compose_plain()[0];
  EXPECT_EQ(all.find("compacted"), std::string::npos) << all;
  EXPECT_EQ(f->compaction_until_ms, 0);
}

// ---- On a terminal ------------------------------------------------------------------

// An unchanged footer draw writes nothing; a forgotten one repaints.
TEST(FooterPty, UnchangedDrawWritesNothing) {
  uitest::PtyRun r = uitest::run_in_pty([] {
    static fake_conv conv;
    morvek_footer_set_sources(uitest::fake_sources());
    morvek_cli_opts_t opts;
    memset(&opts, 0, sizeof opts);
    morvek_footer_install(uitest::as_conv(&conv), nullptr, &opts);
    // A separate exit status, so that a footer that was not installed is told apart from a failed
    // comparison in the parent.
    if (!morvek_footer_is_installed()) return 3;
    // Each marker is flushed at once so that it takes its true place among the footer's own bytes;
    // left in the buffer, it could come out after a later draw.
    printf("<A>");
    fflush(stdout);
    morvek_footer_redraw();
    morvek_footer_redraw();
    printf("<B>");
    fflush(stdout);
    morvek_footer_invalidate();
    morvek_footer_redraw();
    printf("<C>");
    fflush(stdout);
    morvek_footer_uninstall();
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.out;
  size_t a = r.out.find("<A>"), b = r.out.find("<B>"), c = r.out.find("<C>");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  // "<A>" is 3 bytes long, so "<B>" at a + 3 means that the two redraws wrote nothing between
  // them. After the invalidate, more than 20 bytes must follow "<B>" before "<C>" appears.
  EXPECT_EQ(b, a + 3) << "bytes written by an unchanged draw";
  EXPECT_GT(c, b + 3 + 20);
  // The restore bytes at uninstall: scroll region reset, cursor shown.
  std::string tail = r.out.substr(c);
  EXPECT_NE(tail.find("\033[r"), std::string::npos);
  EXPECT_NE(tail.find("\033[?25h"), std::string::npos);
}

// ---- In a tmux pane --------------------------------------------------------------------

namespace {

bool starts_with(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

// Trailing blanks would count as columns when the separator's width is checked.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

const std::vector<std::string> kMarginEnv = {"MORVEK_TERMINAL_RIGHT_MARGIN=0"};

// The separator's row: the last line starting with "─", or -1.
int separator_row(const std::vector<std::string> &l) {
  // Searches upward from the bottom, so the lowest separator is found even when an old one is
  // still on the screen.
  for (int i = static_cast<int>(l.size()) - 1; i >= 0; i--)
    if (starts_with(l[i], "\u2500")) return i;
  return -1;
}

// The footer sits at the bottom: its first status line on the last row and
// the separator at most 8 rows above it, with only status lines between.
bool footer_at_bottom(const std::vector<std::string> &l) {
  int sep = separator_row(l);
  int separators = 0;
  // Each line adds 0 or 1. The total must be exactly one, because a badly handled resize can leave
  // an old separator higher up.
  for (const std::string &line : l) separators += starts_with(line, "\u2500");
  if (separators != 1) return false;  // a stale footer left behind
  if (sep < 0 || l.empty() || !starts_with(l.back(), "\u25CF ready")) return false;
  // On 24 rows with a one-line footer the separator is at index 22 and the last row at 23, a
  // distance of 1. The sizes are cast to int so that the subtraction stays signed.
  if (static_cast<int>(l.size()) - 1 - sep > MORVEK_FOOTER_MAX_LINES) return false;
  // Driver output below the separator would mean that scrolled text had run into the footer area.
  for (size_t i = static_cast<size_t>(sep) + 1; i < l.size(); i++)
    if (starts_with(l[i], "line ") || starts_with(l[i], "installed")) return false;
  return true;
}

}  // namespace

TEST(FooterTmux, OnlyTerminalsOfTenByFortyGetOne) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  struct row {
    int cols, rows;
    bool shown;
  };
  // 40x10 is the smallest size that gets a footer. The first two rows each miss one limit by one
  // while meeting the other.
  static const row s_rows[] = {{80, 9, false}, {39, 24, false}, {40, 10, true}, {80, 24, true}};
  for (const row &r : s_rows) {
    uitest::Tmux t("footer", r.cols, r.rows, kMarginEnv);
    ASSERT_TRUE(t.ok());
    // "installed=" matches both outcomes, so the sizes without a footer do not have to wait for a
    // timeout.
    ASSERT_TRUE(t.wait_for("installed=")) << t.screen_text();
    std::vector<std::string> s = t.screen();
    ASSERT_EQ(static_cast<int>(s.size()), r.rows);
    std::string text = t.screen_text();
    SCOPED_TRACE(std::to_string(r.rows) + "x" + std::to_string(r.cols) + "\n" + text);
    if (!r.shown) {
      EXPECT_NE(text.find("installed=0"), std::string::npos);
      EXPECT_EQ(text.find("\u2500\u2500\u2500"), std::string::npos);
      continue;
    }
    EXPECT_NE(text.find("installed=1 rows="), std::string::npos);
    EXPECT_TRUE(t.wait_until(footer_at_bottom)) << t.screen_text();
    t.key("q");
    EXPECT_EQ(t.status(), 0);
  }
}

// Resizes the window and waits until the driver has laid out for the new
// size and the footer stands at the bottom. Waiting on the screen alone is
// not enough: tmux's reflow keeps the old footer at the bottom when a window
// grows, so the screen can look settled before the program has seen the
// resize, and a key typed then races the redraw.
bool resize_and_settle(const uitest::Tmux &t, int cols, int rows) {
  t.resize(cols, rows);
  const std::string want = std::to_string(cols) + "x" + std::to_string(rows);
  // Waits up to 2000 x 10 ms, about 20 seconds, for the driver to report the new size. The screen
  // is looked at only after that.
  for (int i = 0; i < 2000 && t.file("size") != want; i++) uitest::sleep_ms(10);
  if (t.file("size") != want) return false;
  return t.wait_until([&](const std::vector<std::string> &l) {
    // The row count is compared too, so a capture taken at the old height is not accepted.
    return static_cast<int>(l.size()) == rows && footer_at_bottom(l);
  });
}

TEST(FooterTmux, ResizeRedrawsAtTheNewBottomAndRoundsShow) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  uitest::Tmux t("footer", 80, 24, kMarginEnv);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_for("installed=1")) << t.screen_text();
  ASSERT_TRUE(t.wait_until(footer_at_bottom)) << t.screen_text();
  ASSERT_TRUE(resize_and_settle(t, 80, 15)) << t.file("size") << "\n" << t.screen_text();
  // Exactly one footer on the screen, and the scrolled text above it.
  std::string text = t.screen_text();
  EXPECT_EQ(uitest::count(text, "ready"), 1u) << text;
  // Narrower and lower at once: the old rows rewrap.
  ASSERT_TRUE(resize_and_settle(t, 50, 12)) << t.file("size") << "\n" << t.screen_text();
  ASSERT_TRUE(resize_and_settle(t, 60, 20)) << t.file("size") << "\n" << t.screen_text();
  EXPECT_EQ(uitest::count(t.screen_text(), "ready"), 1u) << t.screen_text();
  // Lines printed later stay above the footer.
  t.type("l");
  ASSERT_TRUE(t.wait_for("line 31")) << t.screen_text();
  std::vector<std::string> s = t.screen();
  EXPECT_TRUE(footer_at_bottom(s)) << t.screen_text();
  // Twelve rounds: "─[ r12 ]" and "─" to the right edge.
  t.type("r");
  ASSERT_TRUE(t.wait_until([](const std::vector<std::string> &l) {
    int sep = separator_row(l);
    return sep >= 0 && starts_with(l[sep], "\u2500[ r12 ]\u2500");
  })) << t.screen_text();
  std::vector<std::string> now = t.screen();
  std::string sep = rtrim(now[separator_row(now)]);
  // Counts characters, not bytes, since each "─" is three bytes in UTF-8. The result must equal
  // the current window width of 60.
  EXPECT_EQ(morvek_utf8_count(sep.c_str(), 0), 60u) << sep;
  t.key("q");
  EXPECT_EQ(t.status(), 0);
  EXPECT_TRUE(t.wait_for("uninstalled"));
  // tmux counts rows from 0, so 19 is the last of the 20 rows: after the uninstall the whole
  // window scrolls again.
  EXPECT_EQ(t.format("#{scroll_region_lower}"), "19");
}

TEST(FooterTmux, CrashGivesTheTerminalBack) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  uitest::Tmux t("footer", 80, 24, kMarginEnv);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_for("installed=1")) << t.screen_text();
  // The footer takes the last 2 of 24 rows, indexes 22 and 23, which leaves 21 as the lowest
  // scrolling row.
  EXPECT_EQ(t.format("#{scroll_region_lower}"), "21");
  t.type("t");  // a busy state: the title spinner
  ASSERT_TRUE(t.wait_for("tool:bash")) << t.screen_text();
  int pid = atoi(t.file("pid").c_str());
  // atoi gives 0 for an empty or unreadable pid, and kill with pid 0 would signal the test's own
  // process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  // 139 is 128 + 11, the shell's way of reporting SIGSEGV, so the crash must still show as one
  // after the terminal has been restored.
  EXPECT_EQ(t.status(), 139);
  std::string err = t.stderr_text();
  EXPECT_NE(err.find("[tui_footer] fatal signal\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[tui_footer] faulting pc: 0x"), std::string::npos) << err;
  // The scroll region covers all 24 rows again, the cursor is visible, and the title has lost its
  // spinner frame.
  EXPECT_EQ(t.format("#{scroll_region_upper} #{scroll_region_lower}"), "0 23");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_EQ(t.format("#{pane_title}"), "morvek");
  // The footer area is erased.
  EXPECT_EQ(t.screen_text().find("tool:bash"), std::string::npos) << t.screen_text();
}

// Footer records held by sessions: attached, changed, freed; a record that
// is not the drawn one leaves the process footer alone.
TEST_F(FooterText, SessionRecords) {
  struct fake_session {
    morvek_footer_state_t *footer = nullptr;
  };
  // A copy of the fake table, so the two session callbacks can be replaced without affecting other
  // tests. It is static because the footer is handed its address.
  static morvek_footer_sources_t s = *uitest::fake_sources();
  s.session_footer = [](morvek_session_t *x) { return reinterpret_cast<fake_session *>(x)->footer; };
  s.session_attach_footer = [](morvek_session_t *x, morvek_footer_state_t *f) {
    reinterpret_cast<fake_session *>(x)->footer = f;
  };
  morvek_footer_set_sources(&s);
  fake_session fs;
  auto *session = reinterpret_cast<morvek_session_t *>(&fs);
  // Until a record is attached, the session calls have to cope with a null footer: the query
  // answers 0 and the setter does nothing.
  EXPECT_EQ(morvek_footer_session_installed(session), 0);
  morvek_footer_session_set_api_status(session, 3);  // no record: nothing
  morvek_footer_state_t *r = morvek_footer_session_new(session);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(fs.footer, r);
  EXPECT_EQ(r->footer_rows, 2);
  EXPECT_EQ(r->blink, 1);
  morvek_footer_session_set_api_status(session, 3);
  morvek_footer_session_set_review(session, 9);
  morvek_footer_session_set_session_id(session, "0123456789abcdefghij");
  morvek_footer_session_set_subagents(session, 2, 5);
  morvek_footer_session_set_compaction(session, 2);
  EXPECT_EQ(r->api_status, 3);
  EXPECT_EQ(r->review, 0);
  EXPECT_STREQ(r->session_id, "0123456789abcdef");
  EXPECT_EQ(r->subagent_count, 5);
  EXPECT_EQ(r->compaction_kind, 2);
  EXPECT_GT(r->compaction_until_ms, 0);
  // The session's record now holds 3, yet the process footer keeps 0, because this record is not
  // marked as installed. For the same reason its row count is reported as 0.
  EXPECT_EQ(morvek_footer_state()->api_status, 0) << "not the drawn record";
  EXPECT_EQ(morvek_footer_session_rows(session), 0);
  // Marked as the drawn record, changes reach the process footer too.
  r->installed = 1;
  morvek_footer_session_set_api_status(session, 4);
  EXPECT_EQ(morvek_footer_state()->api_status, 4);
  EXPECT_EQ(morvek_footer_session_rows(session), 2);
  // Freeing must also detach the record, or the session would keep a pointer to released memory.
  morvek_footer_session_free(session);
  EXPECT_EQ(fs.footer, nullptr);
}

TEST_F(FooterText, UiHooksReachTheFooter) {
  // The UI layer reaches the footer through this table of function pointers, so the test calls the
  // entries and checks the process record behind them.
  const morvek_ui_footer_hooks_t *h = morvek_footer_ui_hooks();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->rows(), 2);
  h->set_state(MORVEK_FOOTER_TOOL, "grep");
  EXPECT_EQ(morvek_footer_state()->state, MORVEK_FOOTER_TOOL);
  h->set_api_status(3);
  EXPECT_EQ(morvek_footer_state()->api_status, 3);
  // The hook turns status 1 into 0 before it is stored, whereas 3 passes through unchanged.
  h->set_api_status(1);  // "no trouble"
  EXPECT_EQ(morvek_footer_state()->api_status, 0);
  h->set_subagents(1, 2);
  EXPECT_EQ(morvek_footer_state()->subagent_count, 2);
}

// A folder or tool name holding control characters cannot reach the
// terminal as a sequence from inside the footer.
TEST_F(FooterText, ControlCharactersInNamesAreShownAsQuestionMarks) {
  morvek_footer_state_t *f = morvek_footer_state();
  f->cols = 200;
  // ESC becomes one question mark. BEL, DEL and the two-byte pair C2 9B, which is the single
  // control character U+009B, give the three at the end.
  snprintf(f->cwd, sizeof f->cwd, "~/evil\033]52;c;SGVsbG8=\a\x7f\xc2\x9b");
  f->state = MORVEK_FOOTER_TOOL;
  snprintf(f->state_detail, sizeof f->state_detail, "x\033[2Jy");
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  int n = morvek_footer_compose(lines);
  ASSERT_GE(n, 1);
  std::string all;
  for (int i = 0; i < n; i++) all += lines[i];
  std::string plain = uitest::strip_escapes(all);
  EXPECT_NE(plain.find("~/evil?]52;c;SGVsbG8=???"), std::string::npos) << plain;
  EXPECT_NE(plain.find("tool:x?[2Jy"), std::string::npos) << plain;
  // Checked on the raw text, since stripping the escapes could hide the very sequence being looked
  // for. The footer's own styling escapes are still allowed there.
  EXPECT_EQ(all.find("\033]52"), std::string::npos);
  EXPECT_EQ(all.find('\a'), std::string::npos);
}

// The REPL's arrangement: typing above the footer, a resize while a line is
// half typed, then Enter.
TEST(FooterTmux, EditorAboveTheFooterSurvivesAResize) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  uitest::Tmux t("both", 80, 24, {"MORVEK_TERMINAL_RIGHT_MARGIN=0", "HOME=/nonexistent"});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_until(footer_at_bottom)) << t.screen_text();
  t.type("half typed");
  ASSERT_TRUE(t.wait_for("> half typed")) << t.screen_text();
  std::vector<std::string> s = t.screen();
  EXPECT_TRUE(footer_at_bottom(s)) << t.screen_text();
  // The resize arrives with "half typed" still in the editor, so both the input line and the
  // footer have to be laid out again without losing the text.
  t.resize(70, 16);
  ASSERT_TRUE(t.wait_until([](const std::vector<std::string> &l) { return l.size() == 16 && footer_at_bottom(l); }))
      << t.screen_text();
  t.type(" line");
  t.key("Enter");
  // The text typed before and after the resize must arrive as one line.
  ASSERT_TRUE(t.wait_for("GOT[half typed line]")) << t.screen_text();
  EXPECT_TRUE(t.wait_until(footer_at_bottom)) << t.screen_text();
  // A second "> half typed" would be a copy of the input line left behind when it was redrawn at
  // the new size.
  EXPECT_EQ(uitest::count(t.screen_text(), "> half typed"), 1u) << t.screen_text();
  t.type("quit");
  t.key("Enter");
  EXPECT_EQ(t.status(), 0);
}
