// Terminal core and output family: widths, cuts and measuring, detection,
// geometry accessors, resize handling, glyph fallbacks, colour and control
// sequences. Cases that depend on a once-per-process switch run in a helper
// process on a pipe or a pseudo-terminal (see term_helpers.h).
#include "runtime/term/term.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testkit.h"
#include "term_helpers.h"

using termtest::contains;
using termtest::Env;
using termtest::HelperOpts;

namespace {

// Both sides of the helper mechanism use this name: s_dispatch hands it to dispatch_helper and
// run() hands it to run_helper, so the two calls must keep sharing the one constant.
const char kModeVar[] = "MORVEK_TERM_TEST_HELPER";

// ---- Helper modes (run in a fresh process) ---------------------------------------

int h_glyphs() {
  // run() returns only what between_markers cuts out between BEGIN and END, so a helper prints
  // both markers around the output it wants compared.
  printf("BEGIN\n");
  // Pushes the marker out before the library writes, so that BEGIN comes first even if the library
  // bypasses the stdio buffer.
  fflush(stdout);
  morvek_term_puts(stdout,
                   "\u256D\u2500\u256E \u2570\u2500\u256F \u251C\u2524\u2514 \u250C\u2510\u2518 \u00E9 \u2713 done\n");
  // Puts one glyph in an argument and one in the format itself: ASCII mode has to translate both,
  // giving "-> 7...".
  morvek_term_printf(stdout, "%s %d\u2026\n", "\u2192", 7);
  morvek_term_flush(stdout);
  printf("END\n");
  return 0;
}

// Everything colour-related; with colour off none of it may write an escape.
int h_styles() {
  printf("BEGIN\n");
  // Sums the lengths of the strings the getters return. The tests look for "getter_bytes=0" in the
  // summary line, which proves that the getters themselves return empty strings with colour off,
  // not merely that nothing was printed.
  size_t getter_bytes = 0;
  for (const char *s : {morvek_term_style_reset(), morvek_term_style_dim(), morvek_term_style_bold(),
                        morvek_term_style_normal(), morvek_term_style_default_fg(), morvek_term_style_strike()})
    getter_bytes += strlen(s), fputs(s, stdout);
  for (int k = 0; k < 8; k++) {
    // The braced list keeps the four returned structs alive until the inner loop ends, so c.text
    // may be read through the reference.
    for (const morvek_term_color_t &c : {morvek_term_style_fg(k), morvek_term_style_bright_fg(k),
                                         morvek_term_style_bg(k), morvek_term_style_bright_bg(k)})
      getter_bytes += strlen(c.text), fputs(c.text, stdout);
  }
  for (morvek_term_style_fn f : s_term_styles) getter_bytes += strlen(f()), fputs(f(), stdout);
  // Kind 0 has no escape of its own, so its styled text comes out as "k0", a reset and then "p";
  // the colour test looks for exactly that run.
  for (int kind = 0; kind <= 13; kind++) {
    morvek_term_write_style(stdout, kind);
    morvek_term_message_style(stdout, kind);
    morvek_term_printf_styled(stdout, kind, "k%d", kind);
    morvek_term_puts_styled(stdout, kind, "p");
  }
  morvek_term_write_reset(stdout);
  morvek_term_write_bold(stdout);
  morvek_term_write_dim(stdout);
  morvek_term_write_normal(stdout);
  morvek_term_write_default_fg(stdout);
  morvek_term_write_strike(stdout);
  morvek_term_write_fg(stdout, 1);
  morvek_term_write_bright_fg(stdout, 2);
  morvek_term_write_bg(stdout, 3);
  morvek_term_write_bright_bg(stdout, 4);
  // The lines differ in their last byte only, so with colour the shared "ab" is plain red or green
  // and just "c" and "d" are wrapped in reverse video.
  morvek_term_inline_diff(stdout, "abc", 3, "abd", 3);
  // One byte over the 1024-byte limit, to reach the plain form that inline_diff falls back to for
  // long lines.
  std::string long_old(1025, 'o'), long_new(1025, 'n');
  morvek_term_inline_diff(stdout, long_old.data(), long_old.size(), long_new.data(), long_new.size());
  // The leading newline sets the summary apart from the diff text before it.
  printf("\ngetter_bytes=%zu level=%d\n", getter_bytes, morvek_term_color_level());
  fflush(stdout);
  printf("END\n");
  return 0;
}

// Every terminal-tested control sequence, on stdout.
int h_controls() {
  printf("BEGIN\n");
  fflush(stdout);
  FILE *o = stdout;
  morvek_term_cursor_show(o);
  morvek_term_cursor_hide(o);
  morvek_term_cursor_save(o);
  morvek_term_cursor_restore(o);
  // A count of 1 is written without its number, "\033[A", while 3 gives "\033[3A"; the pairs of
  // calls here cover both spellings.
  morvek_term_cursor_up(o, 1);
  morvek_term_cursor_up(o, 3);
  morvek_term_cursor_down(o, 1);
  morvek_term_cursor_down(o, 2);
  morvek_term_cursor_prev_line(o, 1);
  morvek_term_cursor_next_line(o, 4);
  morvek_term_cursor_column(o, 5);
  morvek_term_cursor_move(o, 2, 3);
  morvek_term_erase_line(o);
  morvek_term_erase_to_eol(o);
  morvek_term_erase_below(o);
  morvek_term_clear_screen(o);
  morvek_term_write_scroll_region(o, 1, 20);
  morvek_term_reset_scroll_region(o);
  morvek_term_bracketed_paste_on(o);
  morvek_term_bracketed_paste_off(o);
  morvek_term_set_title(o, "title");
  morvek_term_prompt_mark(o, 'A');
  // 'E' is a mark that must produce no output; the test checks that "133;E" never appears while
  // the 'A' mark does.
  morvek_term_prompt_mark(o, 'E');
  morvek_term_keyboard_protocol_on(o);
  morvek_term_keyboard_protocol_off(o);
  morvek_term_clear_line(o);
  // The copy runs while the arguments are evaluated, so its escape sequence lands in front of the
  // "osc52=" text. The test relies on that order when it looks for the sequence directly followed
  // by "osc52=0".
  printf("osc52=%d", morvek_term_osc52_copy(o, "hi", 2));
  morvek_term_sync_begin(o);
  morvek_term_sync_end(o);
  fflush(o);
  printf("\nEND\n");
  return 0;
}

// Only the control characters go; the printable rest of an embedded sequence stays as text, so
// "]0;evil" and "31m" survive in the expected title. The literal is split after several hex
// escapes because such an escape takes in any hex digits that follow: "\x07b" would be one
// character, not BEL and 'b'.
int h_title_filter() {
  printf("BEGIN\n");
  fflush(stdout);
  // ESC, BEL, DEL, C0 and the C1 code point U+009B (CSI) are dropped; é and
  // the em dash (whose continuation bytes are 0x80 and 0x94) stay.
  morvek_term_set_title(stdout,
                        "a\x1b]0;evil\x07"
                        "b\xc2\x9b"
                        "31mc\x7f\x01\x1f"
                        "d \xc3\xa9\xe2\x80\x94");
  printf("\nEND\n");
  return 0;
}

// Prints the width with the default margin, then with margin 0, then the margin that is really in
// force after asking for 50. On 80 columns the test expects 79, 80 and 10: a default margin of 1,
// no margin, and a request cut down to 10.
int h_width() {
  printf("BEGIN\n");
  printf("width=%d", morvek_term_width());
  morvek_term_set_right_margin(0);
  printf(" width0=%d", morvek_term_width());
  morvek_term_set_right_margin(50);
  printf(" margin=%d", morvek_term_right_margin());
  printf("\nEND\n");
  return 0;
}

// Counters for the resize callback. They are never reset, which works because each helper that
// uses them runs in a process of its own.
int g_calls = 0, g_last_cols = 0;
void count_resize(int cols, void *) {
  g_calls++;
  g_last_cols = cols;
}

// Resizes the terminal on descriptor 1, so the helper needs a pseudo-terminal there. The kernel
// signals only when the size really changes, which is why the callers step the columns with each
// call.
void set_size(int cols, int rows) {
  struct winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(1, TIOCSWINSZ, &ws);  // the kernel sends us SIGWINCH
}

int h_resize_many() {
  // Three footer rows make the scroll bottom predictable: the last size has 49 rows, and 49 - 3
  // gives the expected 46.
  morvek_term_set_footer_rows(3);
  morvek_term_set_resize_callback(count_resize, nullptr);
  // Sends 20 sizes, 100x30 up to 119x49. The ring holds 16, so the queue count read next is 16 and
  // not 20.
  for (int i = 0; i < 20; i++) set_size(100 + i, 30 + i);
  // The queue count and the pending flag are read before the poll, because the poll clears what is
  // pending.
  int queued = morvek_term_state()->ring_count;
  int pending = morvek_term_state()->resize_state;
  // Kept in a variable instead of being called inside the printf: the order in which arguments are
  // evaluated is unspecified, and the size, counters and state printed below have to reflect this
  // finished poll. The second poll in the argument list finds nothing left to do.
  int polled = morvek_term_poll_resize();
  printf("BEGIN\nqueued=%d pending=%d poll=%d calls=%d cols=%d rows=%d bottom=%d state=%d again=%d\nEND\n", queued,
         pending, polled, g_calls, g_last_cols, morvek_term_rows(), morvek_term_scroll_bottom(),
         morvek_term_state()->resize_state, morvek_term_poll_resize());
  return 0;
}

// Queues 17 sizes, 100 to 116 columns, one more than the ring holds, and pops them directly
// instead of polling. The oldest is overwritten, so 16 events come out, oldest first, from 101 to
// 116.
int h_resize_ring() {
  morvek_term_set_resize_callback(count_resize, nullptr);
  for (int i = 0; i < 17; i++) set_size(100 + i, 30);
  printf("BEGIN\n");
  morvek_term_resize_event_t ev;
  // The -1 values show up in the output if nothing was popped, so an empty ring cannot pass for a
  // real size.
  int n = 0, first = -1, last = -1;
  while (morvek_term_pop_resize(&ev)) {
    if (n == 0) first = ev.cols;
    last = ev.cols;
    n++;
  }
  printf("popped=%d first=%d last=%d\nEND\n", n, first, last);
  return 0;
}

// Calls the handler as a plain function, so a resize is recorded while the library state is still
// untouched. The later poll must pick it up, run the callback once with the real terminal's
// columns, and report nothing the second time.
int h_resize_before_init() {
  morvek_term_sigwinch_handler(SIGWINCH);  // before anything initialised the state
  morvek_term_set_resize_callback(count_resize, nullptr);
  int polled = morvek_term_poll_resize();
  printf("BEGIN\npoll=%d calls=%d cols=%d again=%d\nEND\n", polled, g_calls, g_last_cols, morvek_term_poll_resize());
  return 0;
}

// Prints two ambiguous code points, then a wide one and a plain letter as controls: an ambiguous
// width of 2 must change the first two numbers and leave the 2 and the 1 alone.
int h_ambiguous() {
  printf("BEGIN\n%d %d %d %d\nEND\n", morvek_term_codepoint_width(0xB1), morvek_term_codepoint_width(0x2192),
         morvek_term_codepoint_width(0x4E2D), morvek_term_codepoint_width('a'));
  return 0;
}

// Shows how bright colours depend on the depth. At 256 they use codes of their own (91 and 102);
// at 16 the foreground becomes bold plus the base colour (1;31) and the background drops to the
// base colour (42).
int h_bright() {
  printf("BEGIN\n");
  fputs(morvek_term_style_bright_fg(1).text, stdout);
  fputs(morvek_term_style_bright_bg(2).text, stdout);
  fputs(morvek_term_style_diff_add(), stdout);
  printf("|%d\nEND\n", morvek_term_color_level());
  return 0;
}

// The names on the left are the mode strings that the tests pass to run(); a helper missing here
// cannot be reached by its name.
const termtest::HelperEntry s_helpers[] = {
    {"glyphs", h_glyphs},
    {"styles", h_styles},
    {"controls", h_controls},
    {"title_filter", h_title_filter},
    {"width", h_width},
    {"resize_many", h_resize_many},
    {"resize_ring", h_resize_ring},
    {"resize_before_init", h_resize_before_init},
    {"ambiguous", h_ambiguous},
    {"bright", h_bright},
};

// Initialising this constant is what makes the call, so it happens before main and before gtest
// starts. It has to stay below s_helpers, since objects in one source file are initialised in the
// order they are defined.
const int s_dispatch = termtest::dispatch_helper(kModeVar, s_helpers, sizeof s_helpers / sizeof s_helpers[0]);

// Runs one mode in a new process and returns the text between its markers. A bad exit status is
// recorded with EXPECT and not ASSERT, since ASSERT needs a function returning void; the caller
// still gets the text and goes on to compare it.
std::string run(const std::string &mode, const Env &env, const HelperOpts &opts = {}) {
  termtest::HelperRun r = termtest::run_helper(kModeVar, mode, env, opts);
  EXPECT_EQ(r.status, 0) << mode << " output: " << r.out;
  return termtest::between_markers(r.out);
}

// Options for a helper whose stdout is a pipe, for cases that must not see a terminal or do not
// need one.
HelperOpts piped() {
  HelperOpts o;
  o.pty = false;
  return o;
}

// Writes to fd 1 go into a pipe for the life of this object.
class CaptureStdout {
 public:
  CaptureStdout() {
    // Text already buffered belongs to the real stdout; without this flush it would surface in the
    // captured output.
    fflush(stdout);
    saved_ = dup(1);
    if (pipe(p_) == 0) {
      // Only the read end is non-blocking, so take() cannot hang waiting for more. The write end
      // still blocks, and nothing reads before take(), so the captured output must fit into the
      // pipe's capacity.
      fcntl(p_[0], F_SETFL, O_NONBLOCK);
      dup2(p_[1], 1);
    }
  }
  ~CaptureStdout() { restore(); }
  std::string take() {
    // Comes before the reading: it flushes the last buffered text into the pipe and closes the
    // write end, so the loop below sees everything that was written and then the end of the data.
    restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  // Can run twice, from take() and again from the destructor: saved_ drops to -1 after the first
  // pass and the second returns at once.
  void restore() {
    if (saved_ < 0) return;
    // Has to precede the dup2, or text still buffered by stdio would go to the real stdout instead
    // of the pipe.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(p_[1]);
    saved_ = -1;
  }
  int saved_ = -1;
  int p_[2] = {-1, -1};
};

// ---- Widths, cuts and measuring -------------------------------------------------

TEST(TermWidth, CodepointWidths) {
  // Asked from the library instead of fixed at 1, because this process may have been started with
  // either ambiguous width in its environment.
  int amb = morvek_term_ambiguous_width();
  struct {
    uint32_t cp;
    int width;
  } cases[] = {
      {'A', 1},      {0x0301, 0},   {0x1160, 0},   {0x200B, 0}, {0xFEFF, 0},  {0x1100, 2},
      {0x115F, 2},   {0x4E2D, 2},   {0xAC00, 2},   {0xFF01, 2}, {0x1F600, 2}, {0x20000, 2},
      {0x00B1, amb}, {0x2192, amb}, {0x25A0, amb}, {0x3042, 2}, {0x0400, 1},  {0x10FFFF, 1},
  };
  for (const auto &c : cases) EXPECT_EQ(morvek_term_codepoint_width(c.cp), c.width) << std::hex << c.cp;
  // Control characters count zero columns here, C1 included. The cutting function treats them
  // differently: TruncateCols below gives them one column each.
  EXPECT_EQ(morvek_term_char_width(0x1F), 0);
  EXPECT_EQ(morvek_term_char_width(0x7F), 0);
  EXPECT_EQ(morvek_term_char_width(0x85), 0);
  EXPECT_EQ(morvek_term_char_width(0x9F), 0);
  EXPECT_EQ(morvek_term_char_width('x'), 1);
  EXPECT_EQ(morvek_term_char_width(0x4E2D), 2);
}

// A leading 2 is enough, so "22" counts as 2, while "3" falls back to 1 like an unset variable.
// Each row needs a fresh process because the width is a once-per-process choice.
TEST(TermWidth, AmbiguousWidthFromEnvironment) {
  struct {
    const char *value;
    const char *expect;
  } cases[] = {{nullptr, "1 1 2 1"}, {"2", "2 2 2 1"}, {"22", "2 2 2 1"}, {"3", "1 1 2 1"}, {"1", "1 1 2 1"}};
  for (const auto &c : cases) {
    Env env;
    if (c.value) env.set.push_back({"MORVEK_AMBIGUOUS_WIDTH", c.value});
    EXPECT_EQ(run("ambiguous", env, piped()), c.expect) << (c.value ? c.value : "(unset)");
  }
}

// A text fits only if it is narrower than max_cols: "ab" passes at 3, but "abc" is cut to two
// letters and the one-column marker. The byte limit works alike: with 6 bytes, 3 go to the marker
// and 1 to the terminator, leaving room for "ab"; with 3 bytes nothing fits and the result is
// empty. A wide character is never halved: at 4 columns the first takes 2, the marker 1, and the
// second no longer fits.
TEST(TermWidth, TruncateCols) {
  struct {
    const char *text;
    int max_cols;
    size_t out_size;
    const char *expect;
  } cases[] = {
      {"abc", 3, 64, "ab\u2026"},
      {"ab", 3, 64, "ab"},
      {"abcd", 10, 64, "abcd"},
      {"a\tb\x01"
       "c\x7f"
       "d",
       20, 64, "a b c d"},  // each control byte one blank
      {"\u4E2D\u6587\u5B57", 4, 64, "\u4E2D\u2026"},
      {"\u4E2D\u6587", 5, 64, "\u4E2D\u6587"},
      {"a\xc2\x85"
       "b",
       10, 64,
       "a\xc2\x85"
       "b"},                           // C1 kept, one column
      {"abcdef", 100, 6, "ab\u2026"},  // out too small: cut with marker
      {"abcdef", 100, 3, ""},          // not even one character fits with 4 spare bytes
      {"abc", 0, 64, ""},
      {"", 5, 64, ""},
      {"x\xff"
       "y",
       10, 64,
       "x\xff"
       "y"},  // undecodable byte passes as one column
  };
  for (const auto &c : cases) {
    char out[64];
    // Filling the buffer with a letter makes a missing terminator show up as trailing text in the
    // string comparison.
    memset(out, 'Z', sizeof out);
    size_t n = morvek_term_truncate_cols(out, c.out_size, c.text, c.max_cols);
    EXPECT_STREQ(out, c.expect) << c.text << " @" << c.max_cols;
    EXPECT_EQ(n, strlen(c.expect)) << c.text;
  }
  // With size 0 not even a terminator may be written, so the old content must survive. That check
  // has to come before the last call, which is given a real size and a null text and therefore
  // empties the buffer.
  char out[8] = "keep";
  EXPECT_EQ(morvek_term_truncate_cols(out, 0, "abc", 3), 0u);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(morvek_term_truncate_cols(nullptr, 8, "abc", 3), 0u);
  EXPECT_EQ(morvek_term_truncate_cols(out, sizeof out, nullptr, 3), 0u);
  EXPECT_STREQ(out, "");
}

// The wrap is delayed: 80 letters on 80 columns end at row 0, column 80, and only the 81st moves
// to row 1, column 1. Escape sequences take no columns, tabs go to the next multiple of 8 (so
// "a\tb" ends at 9), and a newline starts a new row at column 0.
TEST(TermWidth, Measure) {
  std::string a81(81, 'a');
  struct {
    std::string text;
    // Start is the column the cursor already stands in; "abc" from column 5 ends at 8.
    int width, start;
    // Rows counts the row changes below the starting row, so text that stays on its line gives 0;
    // col is where the cursor ends up.
    int rows, col;
  } cases[] = {
      {a81, 80, 0, 1, 1},
      {std::string(80, 'a'), 80, 0, 0, 80},
      {"\033[31mabc\033[0m", 80, 0, 0, 3},
      {"\033]0;a title\007ab", 80, 0, 0, 2},
      {"\033]8;;x\033\\ab", 80, 0, 0, 2},
      {"\033(Bab", 80, 0, 0, 3},  // ESC + one byte: both skipped
      {"ab\033[3", 80, 0, 0, 2},  // cut-off sequence ends the walk
      {"ab\ncd", 80, 0, 1, 2},
      {"abc\rd", 80, 0, 0, 1},
      {"a\tb", 80, 0, 0, 9},
      {"\t", 10, 9, 1, 1},  // the right edge comes before the tab stop
      {"\t", 80, 75, 0, 80},
      {"\u4E2D\u6587", 80, 0, 0, 4},
      {"a\u4E2D", 2, 0, 1, 2},  // a wide character that does not fit starts the next row
      {"abc", 80, 5, 0, 8},
      {"a\x01\x7f"
       "b",
       80, 0, 0, 2},
      {"x\xffy", 80, 0, 0, 3},
      {"abc", 0, 0, 0, 3},  // width 0 means 80
  };
  for (const auto &c : cases) {
    // Starting both at -1, which is not a valid result, exposes an output that the call leaves
    // unwritten.
    int rows = -1, col = -1;
    morvek_term_measure(c.text.data(), c.text.size(), c.width, c.start, &rows, &col);
    EXPECT_EQ(rows, c.rows) << c.text;
    EXPECT_EQ(col, c.col) << c.text;
  }
  int rows = -1, col = -1;
  // A null text measures as empty whatever length is passed: no rows, and the start column comes
  // back unchanged.
  morvek_term_measure(nullptr, 5, 80, 7, &rows, &col);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(col, 7);
}

// ---- Detection ------------------------------------------------------------------

class ScopedEnv {
 public:
  // Unsets the steering variables first and then applies the given ones, so a test sees only what
  // it asked for. Cached detection results are not dropped here; a test that reads
  // morvek_term_info() has to reset it after constructing this object.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>> &vars) {
    for (const char *v : termtest::kSteeringVars) save(v), unsetenv(v);
    for (const auto &[k, v] : vars) save(k), setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable in both lists is saved twice, the second time as already unset. Going backwards
    // restores its original value last, so that one wins.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An unset variable and one set to an empty string are different states, and some tests
      // depend on that (NO_COLOR="" turns colour off), so each is restored as it was.
      if (it->second.first)
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
    // Comes after the environment is back, so that the next detection cannot return results cached
    // from this test's variables.
    morvek_term_info_reset();
  }

 private:
  void save(const std::string &k) {
    const char *v = getenv(k.c_str());
    saved_.push_back({k, {v != nullptr, v ? v : ""}});
  }
  // Holds the name, whether the variable was set, and its old value, in the order of saving. The
  // values are copies because a pointer from getenv does not outlive a change to the variable.
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// The near misses matter most here: VTE_VERSION 6800 turns synchronized output on and 6799 does
// not; "foot-extra" counts as foot and "footx" does not. A dumb terminal gets no features whatever
// TERM_PROGRAM says, tmux takes synchronized output away but leaves the keyboard protocol, and a
// 40-character program name comes back shortened.
TEST(TermDetect, Table) {
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    // The kitty column is checked against two fields, kitty_keyboard and modify_other_keys, which
    // go on and off together in these rows.
    int sync, kitty, tmux, screen, ide, direct;
    const char *program;
  } cases[] = {
      {{{"TERM", "xterm-kitty"}}, 1, 1, 0, 0, 0, 0, ""},
      {{{"TERM", "dumb"}, {"TERM_PROGRAM", "kitty"}}, 0, 0, 0, 0, 0, 1, "kitty"},
      {{{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "WarpTerminal"}}, 1, 0, 0, 0, 0, 1, "WarpTerminal"},
      {{{"TERM", "xterm-kitty"}, {"TMUX", "/tmp/t,1,0"}}, 0, 1, 1, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"VTE_VERSION", "6799"}}, 0, 0, 0, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"VTE_VERSION", "6800"}}, 1, 0, 0, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"VTE_VERSION", ""}}, 0, 0, 0, 0, 0, 0, ""},
      {{{"TERM", "screen-256color"}, {"TERM_PROGRAM", "iTerm.app"}}, 1, 1, 0, 1, 0, 0, "iTerm.app"},
      {{{"TERM", "foot"}}, 1, 1, 0, 0, 0, 0, ""},
      {{{"TERM", "foot-extra"}}, 1, 1, 0, 0, 0, 0, ""},
      {{{"TERM", "footx"}}, 0, 0, 0, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"TERM_PROGRAM", "vscode"}}, 1, 1, 0, 0, 1, 1, "vscode"},
      {{{"TERM", "xterm"}, {"TERMINAL_EMULATOR", "JetBrains-JediTerm"}}, 0, 0, 0, 0, 1, 1, "intellij"},
      {{{"TERM", "xterm"}, {"CURSOR_TRACE_ID", "x"}}, 0, 0, 0, 0, 1, 0, ""},
      {{{"TERM", "xterm"}, {"KITTY_WINDOW_ID", "3"}}, 1, 1, 0, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"WT_SESSION", "x"}, {"TERM_PROGRAM", "Apple_Terminal"}},
       1,
       0,
       0,
       0,
       0,
       1,
       "Apple_Terminal"},
      {{{"TERM", "xterm"}, {"ZED_TERM", "1"}}, 1, 0, 0, 0, 0, 0, ""},
      {{{"TERM", "xterm"}, {"TERM_PROGRAM", std::string(40, 'p')}},
       0,
       0,
       0,
       0,
       0,
       1,
       "ppppppppppppppppppppppppppppppp"},
  };
  for (const auto &c : cases) {
    // Built anew in each round, so one row's variables are gone before the next row's are set. The
    // reset below must follow it, or detection would still answer for the previous environment.
    ScopedEnv env(c.env);
    morvek_term_info_reset();
    const morvek_term_info_t *i = morvek_term_info();
    std::string label = c.env[0].second + (c.env.size() > 1 ? " " + c.env[1].first + "=" + c.env[1].second : "");
    EXPECT_EQ(i->sync_output, c.sync) << label;
    EXPECT_EQ(i->kitty_keyboard, c.kitty) << label;
    EXPECT_EQ(i->modify_other_keys, c.kitty) << label;
    EXPECT_EQ(i->in_tmux, c.tmux) << label;
    EXPECT_EQ(i->in_screen, c.screen) << label;
    EXPECT_EQ(i->ide_terminal, c.ide) << label;
    EXPECT_EQ(i->direct, c.direct) << label;
    EXPECT_STREQ(i->program, c.program) << label;
    EXPECT_EQ(i->reserved, 0);
  }
}

// The part after the semicolon is the background. 7, 15 and 250 count as light, 0 and 249 as dark;
// a value without a semicolon, or with nothing after it, is not light.
TEST(TermDetect, LightBackground) {
  struct {
    const char *value;
    int light;
  } cases[] = {{"0;15", 1}, {"15;0", 0}, {"0;7", 1}, {"12;250", 1}, {"0;249", 0}, {"7", 0}, {"0;", 0}, {nullptr, 0}};
  for (const auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> vars;
    if (c.value) vars.push_back({"COLORFGBG", c.value});
    ScopedEnv env(vars);
    EXPECT_EQ(morvek_term_light_background(), c.light) << (c.value ? c.value : "(unset)");
  }
}

// MORVEK_COLOR_DEPTH beats COLORTERM, and a value it does not know is ignored, so the "bogus" row
// falls through to TERM and gets 256. Full colour is reported as 16777216, which is 2 to the power
// of 24.
TEST(TermDetect, ColorDepth) {
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    int depth;
  } cases[] = {
      {{{"MORVEK_COLOR_DEPTH", "16"}, {"COLORTERM", "truecolor"}}, 16},
      {{{"MORVEK_COLOR_DEPTH", "256"}}, 256},
      {{{"MORVEK_COLOR_DEPTH", "true"}}, 16777216},
      {{{"MORVEK_COLOR_DEPTH", "24bit"}}, 16777216},
      {{{"MORVEK_COLOR_DEPTH", "bogus"}, {"TERM", "xterm-256color"}}, 256},
      {{{"COLORTERM", "24bit"}}, 16777216},
      {{{"TERM", "xterm"}}, 16},
  };
  for (const auto &c : cases) {
    ScopedEnv env(c.env);
    EXPECT_EQ(morvek_term_color_depth(), c.depth) << c.env[0].first << "=" << c.env[0].second;
  }
}

// ---- Geometry, handles and listeners ---------------------------------------------

struct FakeSession {
  // The numbers all differ, so an accessor wired to the wrong slot returns a value that fails its
  // check.
  int cols = 120, rows = 40, top = 2, bottom = 30, footer = 5, a = 7, b = 9, resize = 1;
  morvek_term_state_t saved = {};
  // Starts at a value the save is not expected to deliver, so the later check for 0 proves that
  // the save slot was really called.
  int saved_unqueued = -5;
};

FakeSession *fs(void *h) { return static_cast<FakeSession *>(h); }

// Initialised by position, so the order must match the members of morvek_term_ops_t. Many slots
// have the same signature, and swapping two of those would still compile.
const morvek_term_ops_t s_fake_ops = {
    [](void *h) { return fs(h)->cols; },
    [](void *h) { return fs(h)->rows; },
    [](void *h) { return fs(h)->top; },
    [](void *h) { return fs(h)->bottom; },
    [](void *h) { return fs(h)->footer; },
    [](void *h) { return fs(h)->a; },
    [](void *h) { return fs(h)->b; },
    [](void *h) { return fs(h)->resize; },
    [](void *h, int n) { fs(h)->footer = n, fs(h)->bottom = std::max(fs(h)->rows - n, 1); },
    [](void *h, int t, int b) { fs(h)->top = t, fs(h)->bottom = b; },
    [](void *h, int a, int b) { fs(h)->a = a, fs(h)->b = b; },
    [](void *h, const morvek_term_state_t *st, int unq) { fs(h)->saved = *st, fs(h)->saved_unqueued = unq; },
    [](void *h, morvek_term_state_t *st, int *unq) {
      // Hands back only the two fields the test changes; the rest of *st stays as the caller
      // passed it in.
      st->footer_rows = fs(h)->saved.footer_rows;
      st->trailing_a = fs(h)->saved.trailing_a;
      if (unq) *unq = fs(h)->saved_unqueued;
    },
};

TEST(TermGeometry, HandleAccessorsUseTheSlotsElseTheGlobalState) {
  // The table is process-wide and has to be removed again before the test ends, or later tests
  // would call slots that expect a FakeSession.
  morvek_term_set_ops(&s_fake_ops);
  FakeSession s;
  EXPECT_EQ(morvek_term_width_of(&s), 120);
  EXPECT_EQ(morvek_term_height_of(&s), 40);
  EXPECT_EQ(morvek_term_scroll_top_of(&s), 2);
  EXPECT_EQ(morvek_term_scroll_bottom_of(&s), 30);
  EXPECT_EQ(morvek_term_footer_rows_of(&s), 5);
  EXPECT_EQ(morvek_term_region_a_of(&s), 7);
  EXPECT_EQ(morvek_term_region_b_of(&s), 9);
  EXPECT_EQ(morvek_term_resize_state_of(&s), 1);
  // Has no slot of its own and is derived from the other two, both ends included: 30 - 2 + 1 = 29.
  EXPECT_EQ(morvek_term_scroll_height_of(&s), 29);
  morvek_term_set_footer_rows_of(&s, 4);
  // The fake works the bottom out from its own rows, 40 - 4 = 36.
  EXPECT_EQ(s.bottom, 36);
  morvek_term_set_scroll_region_of(&s, 3, 33);
  EXPECT_EQ(s.top, 3);
  morvek_term_set_region_of(&s, 11, 12);
  EXPECT_EQ(s.b, 12);

  // Without a handle: the global state, which the handle's copy does not touch.
  morvek_term_set_footer_rows(2);
  // Read from the library because the terminal this process runs in is not known; the bottom is
  // then checked relative to it and never below 1.
  int rows = morvek_term_rows();
  EXPECT_EQ(morvek_term_footer_rows_of(nullptr), 2);
  EXPECT_EQ(morvek_term_scroll_bottom_of(nullptr), std::max(rows - 2, 1));
  EXPECT_EQ(morvek_term_height_of(nullptr), rows);
  morvek_term_set_scroll_region_of(nullptr, 1, 10);
  EXPECT_EQ(morvek_term_scroll_height(), 10);
  morvek_term_set_region_of(nullptr, 4, 5);
  EXPECT_EQ(morvek_term_region_a_of(nullptr), 4);

  // Copies the global state into the session. Its footer is the 2 set above, not the session's own
  // 4, and the -1 values show that setting the region on the global state left the trailing pair
  // alone.
  morvek_term_save_state(&s);
  EXPECT_EQ(s.saved.footer_rows, 2);
  EXPECT_EQ(s.saved.trailing_a, -1);
  EXPECT_EQ(s.saved.trailing_b, -1);
  EXPECT_EQ(s.saved_unqueued, 0);
  // Changes the saved copy only, so the values found after the load must have come back through
  // the load slot.
  s.saved.footer_rows = 6;
  s.saved.trailing_a = 42;
  morvek_term_load_state(&s);
  EXPECT_EQ(morvek_term_get_footer_rows(), 6);
  EXPECT_EQ(morvek_term_state()->trailing_a, 42);
  // Without a table the handle is ignored: the next call returns the 6 just loaded into the global
  // state, although the session itself still says 4.
  morvek_term_set_ops(nullptr);
  EXPECT_EQ(morvek_term_footer_rows_of(&s), 6);  // no table: the global state
  // The global state outlives this test, so the two values it changed by loading are put back for
  // the tests that follow.
  morvek_term_set_footer_rows(0);
  morvek_term_state()->trailing_a = -1;
}

struct Calls {
  std::vector<std::string> seen;
};
// The prefix records which listener ran, so the test can check the order of the calls as well as
// their number.
void listener_one(int w, void *ud) { static_cast<Calls *>(ud)->seen.push_back("one:" + std::to_string(w)); }
void listener_two(int w, void *ud) { static_cast<Calls *>(ud)->seen.push_back("two:" + std::to_string(w)); }
const morvek_term_resize_listener_t s_one = {listener_one};
const morvek_term_resize_listener_t s_two = {listener_two};

TEST(TermResize, ListenerRegistry) {
  // Empties the registry first, so that listeners registered earlier in this process cannot use up
  // any of the 16 places.
  morvek_term_resize_dispatch_stop();
  static morvek_term_resize_listener_t many[16];
  // Only the addresses matter: they serve as user data to tell the registrations apart, and
  // nothing reads the integers.
  int data[17];
  for (int i = 0; i < 16; i++) {
    many[i].fn = listener_one;
    EXPECT_EQ(morvek_term_add_resize_listener(&many[i], &data[i]), 0);
  }
  // Succeeds although the table is full, so the search for an existing entry has to come before
  // the check for a free place.
  EXPECT_EQ(morvek_term_add_resize_listener(&many[0], &data[0]), 0);  // present already
  EXPECT_EQ(morvek_term_add_resize_listener(&s_one, &data[16]), -1);  // the 17th
  EXPECT_EQ(morvek_term_add_resize_listener(nullptr, nullptr), -1);
  EXPECT_EQ(morvek_term_resize_listener_count(), 16);
  morvek_term_resize_dispatch_stop();
  EXPECT_EQ(morvek_term_resize_listener_count(), 0);

  Calls calls;
  // Registers two before one, so the order of the calls below can only come from the order of
  // registration. The repeated registration of s_one succeeds but adds nothing, and the count
  // stays 2.
  EXPECT_EQ(morvek_term_add_resize_listener(&s_two, &calls), 0);
  EXPECT_EQ(morvek_term_add_resize_listener(&s_one, &calls), 0);
  EXPECT_EQ(morvek_term_add_resize_listener(&s_one, &calls), 0);
  EXPECT_EQ(morvek_term_resize_listener_count(), 2);
  morvek_term_resize_dispatch_start();
  // raise() returns only after the handler has run, so the poll on the next line already finds the
  // queued size without any waiting.
  raise(SIGWINCH);  // our handler queues the size; the poll runs the listeners
  EXPECT_EQ(morvek_term_poll_resize(), 1);
  int w = morvek_term_width();
  // ASSERT and not EXPECT, because the next lines index the vector and must not run if it is
  // shorter.
  ASSERT_EQ(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[0], "two:" + std::to_string(w));
  EXPECT_EQ(calls.seen[1], "one:" + std::to_string(w));
  morvek_term_remove_resize_listener(&s_two, &calls);
  // Forgets the first round, so the single entry expected next can only come from the second
  // signal.
  calls.seen.clear();
  raise(SIGWINCH);
  EXPECT_EQ(morvek_term_poll_resize(), 1);
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].substr(0, 4), "one:");
  morvek_term_resize_dispatch_stop();
  EXPECT_EQ(morvek_term_resize_listener_count(), 0);
  EXPECT_EQ(morvek_term_poll_resize(), 0);
}

TEST(TermResize, ManySignalsBeforeOnePollGiveOneCallbackWithTheLastSize) {
  std::string out = run("resize_many", {});
  EXPECT_EQ(out, "queued=16 pending=1 poll=1 calls=1 cols=119 rows=49 bottom=46 state=0 again=0");
}

TEST(TermResize, RingKeepsTheSixteenNewest) { EXPECT_EQ(run("resize_ring", {}), "popped=16 first=101 last=116"); }

TEST(TermResize, ResizeBeforeInitialisationIsHandledByTheNextPoll) {
  HelperOpts o;
  // An unusual width, so that 91 in the output can only have come from the helper's own terminal
  // and not from a default.
  o.cols = 91;
  EXPECT_EQ(run("resize_before_init", {}, o), "poll=1 calls=1 cols=91 again=0");
}

// One column is kept free by default and two inside tmux or screen, hence 79 and 78 of 80. Margin
// 0 and the limit of 10 are the same in all three environments.
TEST(TermGeometry, RightMarginUnderMultiplexers) {
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    const char *expect;
  } cases[] = {
      {{}, "width=79 width0=80 margin=10"},
      {{{"TMUX", "/tmp/tmux-0/default,1,0"}}, "width=78 width0=80 margin=10"},
      {{{"STY", "1.pts-0.host"}}, "width=78 width0=80 margin=10"},
  };
  for (const auto &c : cases) EXPECT_EQ(run("width", {c.env}), c.expect);
}

// ---- Glyphs -----------------------------------------------------------------------

TEST(TermGlyphs, Translation) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {
      {"\u256D\u256E\u2570\u256F", "++++"},
      {"\u251C\u2524\u2514", "+++"},
      {"\u250C\u2510\u2518", "\u250C\u2510\u2518"},  // not in the table
      {"caf\u00E9", "caf\u00E9"},
      {"\u2713 done", "+ done"},
      {"a \u2192 b \u2190 c \u2194", "a -> b <- c <>"},
      {"\u2026\u2014\u2013\u2502\u2500", "...---|-"},
      {"20\u00B0 \u00B1 \u00D7 \u00B7 \u2212", "20deg +/- x . -"},
      {"\u2260\u2264\u2265\u2248", "!=<=>=~"},
      {"\u276F\u2717\u2716\u26A0\u2139\u25CF\u25CB\u25A0\u25C6\u25C7\u25B6\u25C0\u2588\u2591\u2022\u2191\u2193",
       ">xx!!i*o#*o><#-*^v"},
      {"\xe2\x9c", "\xe2\x9c"},  // a glyph cut by the end of the input passes
  };
  for (const auto &c : cases) {
    char out[256];
    // The return value is the length without the terminator. It may exceed the input's, as when
    // two bytes for the degree sign become "deg", so the buffer cannot be sized by the input
    // alone.
    int n = morvek_term_glyphs_to_ascii(out, sizeof out, c.in, strlen(c.in));
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
  }
  char small[4];
  EXPECT_EQ(morvek_term_glyphs_to_ascii(small, 3, "\u2026", 3), -1);  // "..." plus NUL needs 4
  // Four bytes are exactly enough for the three dots and the terminator, the counterpart to the
  // failing call with 3.
  EXPECT_EQ(morvek_term_glyphs_to_ascii(small, sizeof small, "\u2026", 3), 3);
  EXPECT_EQ(morvek_term_glyphs_to_ascii(small, sizeof small, "ab\u2713", 5), 3);
  // Indexes outside the table, above it or negative, give an empty string rather than a null
  // pointer, so callers can print the result directly.
  EXPECT_STREQ(morvek_term_glyph(42), "");
  EXPECT_STREQ(morvek_term_glyph(-1), "");
}

TEST(TermGlyphs, AsciiModeAgainstLocale) {
  const std::string unicode =
      "\u256D\u2500\u256E \u2570\u2500\u256F \u251C\u2524\u2514 \u250C\u2510\u2518 \u00E9 \u2713 done\n\u2192 7\u2026";
  // Same text as above after translation. The square corners and the accented letter are not in
  // the glyph table, so they stay as they are even in ASCII mode.
  const std::string ascii = "+-+ +-+ +++ \u250C\u2510\u2518 \u00E9 + done\n-> 7...";
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    bool unicode;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "en_US.UTF-8"}, {"MORVEK_ASCII", "1"}}, false},  // beats the locale
      {{{"LANG", "en_US.UTF-8"}, {"TERM", "dumb"}}, false},
      {{{"TERM", "dumb"}, {"MORVEK_ASCII", "0"}}, true},
      {{{"LC_ALL", "C"}, {"LANG", "de_DE.utf8"}}, true},  // a set variable without UTF-8 does not stop the search
      {{{"LC_CTYPE", "C.UTF-8"}}, true},
      {{}, false},
      {{{"LANG", "C"}}, false},
  };
  for (const auto &c : cases) {
    std::string label;
    for (const auto &[k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(run("glyphs", {c.env}, piped()), c.unicode ? unicode : ascii) << label;
  }
}

TEST(TermGlyphs, GlyphRowsFollowTheMode) {
  ScopedEnv env({{std::string("MORVEK_ASCII"), std::string("1")}});
  // The mode is decided once and then kept, so the reset has to come after the environment is set.
  morvek_term_unicode_reset();
  EXPECT_EQ(morvek_term_unicode_ok(), 0);
  EXPECT_STREQ(morvek_term_glyph(1), "+");
  EXPECT_STREQ(morvek_term_glyph(22), "|");
  EXPECT_STREQ(morvek_term_glyph(41), "~");
  setenv("MORVEK_ASCII", "0", 1);
  EXPECT_EQ(morvek_term_unicode_ok(), 0);  // decided once
  morvek_term_unicode_reset();
  EXPECT_EQ(morvek_term_unicode_ok(), 1);
  EXPECT_STREQ(morvek_term_glyph(1), "\u2713");
  // Drops the mode chosen here, so the next use in this process decides afresh from the restored
  // environment.
  morvek_term_unicode_reset();
}

TEST(TermGlyphs, LongTextsUseTheHeapBuffers) {
  ScopedEnv env({{std::string("MORVEK_ASCII"), std::string("1")}});
  morvek_term_unicode_reset();
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  ASSERT_TRUE(f);
  std::string in, expect;
  // Each sign grows from 2 bytes to 3, so 6000 bytes of input become 9000 of output and a buffer
  // sized for the input would not do.
  for (int i = 0; i < 3000; i++) in += "\u00B1", expect += "+/-";  // grows by half
  morvek_term_puts(f, in.c_str());
  int n = morvek_term_printf(f, "[%s]", in.c_str());
  // Closing the stream brings buf and size up to date; the memory then belongs to the test, which
  // frees it below.
  fclose(f);
  // The result counts the formatted text before translation, 6000 bytes plus two brackets, and not
  // the 9002 bytes that reach the stream.
  EXPECT_EQ(n, static_cast<int>(in.size()) + 2);
  EXPECT_EQ(std::string(buf, size), expect + "[" + expect + "]");
  free(buf);
  morvek_term_unicode_reset();
}

// ---- Mid-line flags -------------------------------------------------------------------

TEST(TermOutput, MidLineFlags) {
  // Both printf paths: straight to the stream (Unicode) and through the buffer (ASCII).
  for (const char *ascii : {"0", "1"}) {
    ScopedEnv env({{std::string("MORVEK_ASCII"), std::string(ascii)}});
    morvek_term_unicode_reset();
    // gtest reports on stdout too: note the flags while stdout is captured,
    // check them afterwards.
    std::vector<std::pair<std::string, int>> seen;
    // Stores the flag at the moment of the call, because the next write to stdout changes it.
    auto note = [&](const std::string &what) { seen.push_back({what, morvek_term_line_flag(stdout)}); };
    // Whatever ends the output decides, a literal or a conversion's text.
    struct {
      // The flag is 0 when the last byte written is a newline or a carriage return, else 1. An
      // empty conversion writes nothing, so "x%s" is decided by the x and "%.0s\r" by the carriage
      // return. Padding counts as output: "%5s" pads in front and ends with the newline, while
      // "%-3s|" ends with the bar.
      const char *fmt;
      const char *arg;
      int mid;
    } ends[] = {
        {"%s", "a\n", 0},   {"%s", "a", 1},     {"x%s", "", 1},   {"%s\n", "a", 0},
        {"%%", "", 1},      {"\n%%", "", 1},    {"%%\n", "", 0},  {"%%%s", "\n", 0},
        {"%-3s|", "\n", 1}, {"%.0s\r", "q", 0}, {"%5s", "\n", 0}, {"%s%%", "\n", 1},
    };
    std::string big(5000, 'b');
    int n_abc, n_big1, n_big2;
    FILE *tmp = tmpfile();
    int tmp_flag;
    std::string out;
    {
      // Lives in a block of its own so that the real stdout is back before the first EXPECT can
      // print.
      CaptureStdout cap;
      n_abc = morvek_term_printf(stdout, "%s", "abc");
      note("printf abc");
      morvek_term_puts(stdout, "\n");
      note("puts LF");
      morvek_term_putc(stdout, 'x');
      note("putc x");
      morvek_term_write(stdout, "y\r", 2);
      note("write y CR");
      // An empty write must leave the flag as it was, here 0 from the carriage return before it.
      morvek_term_puts(stdout, "");
      note("empty puts");
      morvek_term_puts_styled(stdout, 3, "warn");
      note("puts_styled");
      morvek_term_printf_styled(stdout, 3, "%s\n", "w");
      note("printf_styled LF");
      // Longer than the stack buffer: the last byte written still decides.
      n_big1 = morvek_term_printf(stdout, "%s%c", big.c_str(), 'z');
      note("big z");
      n_big2 = morvek_term_printf(stdout, "%s\n", big.c_str());
      note("big LF");
      for (const auto &e : ends) {
        morvek_term_puts(stdout, e.mid ? "\n" : "x");  // start from the opposite flag
        morvek_term_printf(stdout, e.fmt, e.arg);
        note(e.fmt);
      }
      morvek_term_puts(stdout, "\n");
      // A stream other than stdout and stderr is not tracked.
      tmp_flag = morvek_term_line_flag(tmp);
      // The flag of stdout was just set to 0 by a newline; it must still be 0 after this x goes to
      // another stream.
      morvek_term_puts(tmp, "x");
      note("other stream");
      out = cap.take();
    }
    fclose(tmp);
    EXPECT_EQ(n_abc, 3);
    EXPECT_EQ(n_big1, 5001);
    EXPECT_EQ(n_big2, 5001);
    EXPECT_EQ(tmp_flag, -1);
    // Expected flags for the nine fixed steps in the order they were noted. A step added above
    // needs its value here, and the offset 9 in the checks below has to move with it.
    const int expect_fixed[] = {1, 0, 1, 0, 0, 1, 0, 1, 0};
    ASSERT_EQ(seen.size(), 9 + sizeof ends / sizeof ends[0] + 1);
    for (size_t i = 0; i < 9; i++) EXPECT_EQ(seen[i].second, expect_fixed[i]) << seen[i].first << " ascii=" << ascii;
    for (size_t i = 0; i < sizeof ends / sizeof ends[0]; i++)
      EXPECT_EQ(seen[9 + i].second, ends[i].mid) << seen[9 + i].first << " ascii=" << ascii;
    EXPECT_EQ(seen.back().second, 0) << seen.back().first;
    EXPECT_EQ(out.substr(0, 7), "abc\nxy\r");
    // Null streams and null texts must be ignored; there is nothing to compare, the calls only
    // have to return.
    morvek_term_puts(nullptr, "x");
    morvek_term_puts(stdout, nullptr);
  }
  morvek_term_unicode_reset();
}

TEST(TermOutput, ControlSequencesOnAVirtualTerminal) {
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);  // no descriptor: a terminal only when virtual
  morvek_term_cursor_up(f, 1);
  // A memory stream updates size only on a flush or close, so without this the check for 0 bytes
  // would pass whatever had been written.
  fflush(f);
  EXPECT_EQ(size, 0u);
  // This switch holds for the whole process, so it is turned off again as soon as the sequences
  // are written.
  morvek_term_set_virtual_tty(1);
  morvek_term_cursor_up(f, 1);
  morvek_term_cursor_up(f, 3);
  morvek_term_cursor_prev_line_if(f, 2, 1);
  // The last argument is the condition: with 0 nothing is written, so the expected text holds just
  // one "\033[2F".
  morvek_term_cursor_prev_line_if(f, 2, 0);
  morvek_term_erase_below_if(f, 1);
  EXPECT_EQ(morvek_term_osc52_copy(f, "hi", 2), 0);
  morvek_term_set_virtual_tty(0);
  fclose(f);
  EXPECT_EQ(std::string(buf, size), "\033[A\033[3A\033[2F\033[J\033]52;c;aGk=\007");
  free(buf);
  EXPECT_TRUE(morvek_term_isatty(-1) == 0);
}

TEST(TermOutput, Osc52SendsAtMost102400BytesInBase64) {
  MORVEK_NEED_PEER("base64");
  testkit::TempDir dir;
  std::string data = testkit::pseudo_random_bytes(200000, 7);
  // The peer encodes only the first 102400 bytes of the data, while the library is given all
  // 200000 and has to cut at the same point. That length leaves one byte over after groups of
  // three, so the long case ends in padding too.
  testkit::write_file(dir.file("in"), data.substr(0, 102400));
  testkit::RunResult peer = testkit::run_shell("base64 -w0 " + testkit::shell_quote(dir.file("in")));
  ASSERT_EQ(peer.status, 0);
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  morvek_term_set_virtual_tty(1);
  EXPECT_EQ(morvek_term_osc52_copy(f, data.data(), data.size()), 0);
  // One and two bytes cover the two ways base64 pads its last group, "YQ==" and "YWI=".
  EXPECT_EQ(morvek_term_osc52_copy(f, "a", 1), 0);
  EXPECT_EQ(morvek_term_osc52_copy(f, "ab", 2), 0);
  morvek_term_set_virtual_tty(0);
  fclose(f);
  EXPECT_EQ(std::string(buf, size), "\033]52;c;" + peer.out + "\007\033]52;c;YQ==\007\033]52;c;YWI=\007");
  free(buf);
  EXPECT_EQ(morvek_term_osc52_copy(nullptr, "a", 1), MORVEK_TERM_ENULL);
  EXPECT_EQ(morvek_term_osc52_copy(stdout, nullptr, 1), MORVEK_TERM_ENULL);
  // A real file has a descriptor but is no terminal, which gives the ENOTTY result instead of the
  // null-argument one.
  FILE *tmp = tmpfile();
  EXPECT_EQ(morvek_term_osc52_copy(tmp, "a", 1), MORVEK_TERM_ENOTTY);
  fclose(tmp);
}

// ---- Colour and control sequences per environment ----------------------------------------

bool has_escape(const std::string &s) { return contains(s, "\033"); }

TEST(TermColour, OnOnATerminal) {
  std::string out = run("styles", {{{"LANG", "C"}}});
  EXPECT_TRUE(contains(out, "\033[1;31mk1\033[0m")) << out;
  EXPECT_TRUE(contains(out, "\033[33mp\033[0m"));
  EXPECT_TRUE(contains(out, "\033[31m-ab\033[7mc\033[27m\033[0m\n\033[32m+ab\033[7md\033[27m\033[0m\n"));
  // Lines over 1024 bytes get the plain form even with colour.
  EXPECT_TRUE(contains(out, "\n-" + std::string(1025, 'o') + "\n+" + std::string(1025, 'n') + "\n"));
  EXPECT_TRUE(contains(out, "level=16"));
  EXPECT_FALSE(contains(out, "getter_bytes=0"));
  EXPECT_TRUE(contains(out, "k0\033[0mp"));  // kind 0 has no escape of its own
}

// NO_COLOR counts as soon as it is set, even when empty. The rows on a pseudo-terminal prove that
// the variable alone turns colour off; the last row sets nothing and relies on the pipe.
TEST(TermColour, OffForNoColorPipesAndDumbTerminals) {
  struct {
    std::vector<std::pair<std::string, std::string>> env;
    bool pty;
  } cases[] = {
      {{{"NO_COLOR", ""}}, true},
      {{{"NO_COLOR", "1"}}, true},
      {{{"TERM", "dumb"}}, true},
      {{}, false},
  };
  for (const auto &c : cases) {
    HelperOpts o;
    o.pty = c.pty;
    std::string out = run("styles", {c.env}, o);
    std::string label = c.env.empty() ? "piped" : c.env[0].first + "=" + c.env[0].second;
    EXPECT_FALSE(has_escape(out)) << label << ": " << out;
    EXPECT_TRUE(contains(out, "getter_bytes=0 level=0")) << label;
    // Without colour the diff still has its minus and plus lines, so the change stays readable.
    EXPECT_TRUE(contains(out, "-abc\n+abd\n")) << label;
  }
}

TEST(TermColour, BrightColoursFollowTheDepth) {
  EXPECT_EQ(run("bright", {{{"MORVEK_COLOR_DEPTH", "256"}}}), "\033[91m\033[102m\033[102;30m|256");
  EXPECT_EQ(run("bright", {{{"MORVEK_COLOR_DEPTH", "16"}}}), "\033[1;31m\033[42m\033[42;30m|16");
}

TEST(TermControls, WrittenOnlyToTerminals) {
  std::string tty = run("controls", {});
  // Looks for the sequences anywhere in the output, not in order. The failure message skips the
  // first byte of the sequence, so that reporting a missing one does not send a live escape to the
  // terminal.
  for (const char *seq : {"\033[?25h",        "\033[?25l",      "\0337",       "\0338",
                          "\033[A",           "\033[3A",        "\033[B",      "\033[2B",
                          "\033[F",           "\033[4E",        "\033[5G",     "\033[2;3H",
                          "\033[2K",          "\033[K",         "\033[J",      "\033[2J",
                          "\033[1;20r",       "\033[r",         "\033[?2004h", "\033[?2004l",
                          "\033]0;title\007", "\033]133;A\007", "\r\033[2K",   "\033]52;c;aGk=\007osc52=0"})
    EXPECT_TRUE(contains(tty, seq)) << "missing " << seq + 1;
  EXPECT_FALSE(contains(tty, "133;E"));
  EXPECT_FALSE(contains(tty, "\033[>1u"));    // plain xterm: no keyboard protocol
  EXPECT_FALSE(contains(tty, "\033[?2026"));  // nor synchronized output

  std::string piped_out = run("controls", {}, piped());
  EXPECT_FALSE(has_escape(piped_out)) << piped_out;
  EXPECT_TRUE(contains(piped_out, "osc52=-1030"));

  // On a dumb terminal the title and bracketed paste are withheld while cursor movement is still
  // written, so the sequences do not all share one condition.
  std::string dumb = run("controls", {{{"TERM", "dumb"}}});
  EXPECT_FALSE(contains(dumb, "\033]0;"));
  EXPECT_FALSE(contains(dumb, "\033[?2004"));
  EXPECT_TRUE(contains(dumb, "\033[3A"));

  // The value is looked at, not just the presence of the variable: "yes" silences the marks and
  // "no" leaves them on.
  std::string marks_off = run("controls", {{{"MORVEK_NO_PROMPT_MARKS", "yes"}}});
  EXPECT_FALSE(contains(marks_off, "133;"));
  EXPECT_TRUE(contains(run("controls", {{{"MORVEK_NO_PROMPT_MARKS", "no"}}}), "\033]133;A\007"));

  std::string kitty = run("controls", {{{"TERM", "xterm-kitty"}}});
  // Matching on and off as one string also proves their order and that nothing is written between
  // them.
  EXPECT_TRUE(contains(kitty, "\033[>1u\033[>4;2m\033[<1u\033[>4;0m"));
  EXPECT_TRUE(contains(kitty, "\033[?2026h\033[?2026l"));
  EXPECT_FALSE(contains(run("controls", {{{"TERM", "xterm-kitty"}, {"TMUX", "/t,1,0"}}}), "\033[?2026"));
  // Synchronized output has no terminal test of its own.
  EXPECT_TRUE(contains(run("controls", {{{"TERM_PROGRAM", "WezTerm"}}}, piped()), "\033[?2026h"));
}

TEST(TermControls, TitleCannotCarryEscapeSequences) {
  // The ESC at the front and the BEL at the end belong to the title sequence itself; none from the
  // title text may remain between them, or the terminal would end the title early and act on the
  // rest.
  EXPECT_EQ(run("title_filter", {}), "\033]0;a]0;evilb31mcd \u00E9\u2014\007");
}

}  // namespace
