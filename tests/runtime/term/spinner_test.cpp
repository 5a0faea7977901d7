// Spinner drawing, the key decoder, raw keyboard mode and the attribute
// stack. Drawing and raw mode need a terminal: those cases run this binary
// again as a helper on a fresh pseudo-terminal (see term_helpers.h).
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "support/testkit.h"
#include "term_helpers.h"

using termtest::contains;
using termtest::Env;
using termtest::HelperOpts;

// Lets a helper make reading terminal attributes fail while the descriptor
// still is a terminal (isatty does not go through this symbol).
static int g_fail_tcgetattr = 0;
extern "C" int tcgetattr(int fd, struct termios *t) {
  if (g_fail_tcgetattr) {
    errno = EIO;
    return -1;
  }
  using fn_t = int (*)(int, struct termios *);
  static fn_t real = reinterpret_cast<fn_t>(dlsym(RTLD_NEXT, "tcgetattr"));
  return real(fd, t);
}

namespace {

const char kModeVar[] = "MORVEK_SPINNER_TEST_HELPER";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- Helper modes ----------------------------------------------------------------------

int h_spin() {
  printf("BEGIN\n");
  fflush(stdout);
  morvek_spinner_t *sp = morvek_spinner_start(stdout, "working");
  sleep_ms(1120);
  morvek_spinner_set_label(sp, "still");
  sleep_ms(400);  // several ticks, so a loaded runner still draws the new label
  morvek_spinner_stop(sp, "done");
  printf("flag=%d|", morvek_term_line_flag(stdout));
  morvek_spinner_free(sp);
  printf("\nEND\n");
  return 0;
}

int h_spin_midline() {
  printf("BEGIN\n");
  fflush(stdout);
  morvek_term_puts(stdout, "partial");
  morvek_term_flush(stdout);
  morvek_spinner_t *sp = morvek_spinner_start(stdout, "x");
  morvek_spinner_stop(sp, nullptr);
  morvek_spinner_free(sp);
  printf("|\nEND\n");
  return 0;
}

// A line written while the spinner shows takes the spinner's place; the next
// tick draws the spinner again below it.
int h_spin_yield() {
  printf("BEGIN\n");
  fflush(stdout);
  morvek_spinner_t *sp = morvek_spinner_start(stdout, "wait");
  morvek_term_printf(stdout, "[note]\n");
  sleep_ms(350);
  morvek_spinner_stop(sp, nullptr);
  morvek_spinner_free(sp);
  printf("|\nEND\n");
  return 0;
}

int g_shift_tabs = 0;
void on_shift_tab(void *) { g_shift_tabs++; }

// Pumps until `done` or 5 s pass.
template <typename F>
void pump_until(F done) {
  for (int i = 0; i < 500 && !done(); i++) {
    morvek_keys_pump();
    sleep_ms(10);
  }
}

int h_keys() {
  morvek_sig_install();
  struct termios before;
  tcgetattr(0, &before);
  printf("BEGIN\n");
  fflush(stdout);
  int flag = 0;
  morvek_key_watch_t w = {&flag, on_shift_tab, nullptr, 0};
  int rc = morvek_keys_raw_on(&w);
  struct termios raw;
  tcgetattr(0, &raw);
  printf("rc=%d icanon=%d echo=%d again=%d watch=%d\n", rc, (raw.c_lflag & ICANON) != 0,
         (raw.c_lflag & ECHO) != 0, morvek_keys_raw_on(nullptr), morvek_keys_get_watch(nullptr));
  printf("READY1\n");
  fflush(stdout);
  pump_until([&] { return flag != 0; });
  printf("esc=%d\nREADY2\n", flag);
  fflush(stdout);
  flag = 0;
  pump_until([&] { return morvek_sig_interrupt_level != 0; });
  printf("level=%d\nREADY3\n", morvek_sig_interrupt_level);
  fflush(stdout);
  pump_until([&] { return g_shift_tabs != 0; });
  printf("tabs=%d\nREADY4\n", g_shift_tabs);
  fflush(stdout);
  // An arrow key: nothing may happen.
  for (int i = 0; i < 40; i++) morvek_keys_pump(), sleep_ms(10);
  printf("after_arrow flag=%d tabs=%d\n", flag, g_shift_tabs);
  morvek_keys_suspend();
  struct termios cooked;
  tcgetattr(0, &cooked);
  morvek_keys_resume();
  tcgetattr(0, &raw);
  printf("suspended_icanon=%d resumed_icanon=%d\n", (cooked.c_lflag & ICANON) != 0, (raw.c_lflag & ICANON) != 0);
  morvek_keys_raw_off();
  struct termios after;
  tcgetattr(0, &after);
  printf("restored=%d watch=%d ticker=%d", after.c_lflag == before.c_lflag, morvek_keys_get_watch(nullptr),
         morvek_spinner_ticker_running());
  printf("\nEND\n");
  return 0;
}

// Raw mode left on when a child ends (normally or by a crash): the terminal
// attributes must be back afterwards.
int raw_then(bool crash) {
  struct termios before;
  tcgetattr(0, &before);
  printf("BEGIN\n");
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (crash) morvek_sig_install();
    if (morvek_keys_raw_on(nullptr) != 0) _exit(3);
    if (crash) raise(SIGSEGV);
    exit(0);  // no raw_off: the exit hook restores
  }
  int st = 0;
  waitpid(pid, &st, 0);
  struct termios after;
  tcgetattr(0, &after);
  printf("|status=%d same=%d\nEND\n", WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
         after.c_lflag == before.c_lflag && after.c_cc[VMIN] == before.c_cc[VMIN]);
  return 0;
}

int h_raw_exit() { return raw_then(false); }
int h_raw_crash() { return raw_then(true); }

int h_raw_fail() {
  struct termios before, after;
  int have = tcgetattr(0, &before) == 0;
  g_fail_tcgetattr = getenv("FAIL_ATTR") ? 1 : 0;
  int rc = morvek_keys_raw_on(nullptr);
  g_fail_tcgetattr = 0;
  int same = have ? (tcgetattr(0, &after) == 0 && after.c_lflag == before.c_lflag) : 1;
  printf("BEGIN\nrc=%d watch=%d ticker=%d same=%d\nEND\n", rc, morvek_keys_get_watch(nullptr),
         morvek_spinner_ticker_running(), same);
  return 0;
}

const termtest::HelperEntry s_helpers[] = {
    {"spin", h_spin},         {"spin_midline", h_spin_midline}, {"keys", h_keys}, {"spin_yield", h_spin_yield},
    {"raw_exit", h_raw_exit}, {"raw_crash", h_raw_crash},       {"raw_fail", h_raw_fail},
};
const int s_dispatch = termtest::dispatch_helper(kModeVar, s_helpers, sizeof s_helpers / sizeof s_helpers[0]);

std::string run(const std::string &mode, const Env &env, const HelperOpts &opts = {}) {
  termtest::HelperRun r = termtest::run_helper(kModeVar, mode, env, opts);
  EXPECT_EQ(r.status, 0) << mode << " output: " << r.out;
  return termtest::between_markers(r.out);
}

// ---- Spinner ----------------------------------------------------------------------------

TEST(Spinner, DrawsFramesAndElapsedTimeOnATerminal) {
  std::string out = run("spin", {{{"LANG", "C.UTF-8"}}});
  EXPECT_EQ(out.rfind("\u280B working [0.0s]", 0), 0u) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\u2819 working \\[[0-9]+\\.[0-9]s\\]"))) << out;
  // Later frames carry the elapsed time, however late a loaded runner draws them.
  EXPECT_TRUE(std::regex_search(out, std::regex(" working \\[[1-9][0-9]*\\.[0-9]s\\]"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(" still \\[[1-9][0-9]*\\.[0-9]s\\]"))) << out;
  // Stop erases the drawn columns and writes the final text and a line feed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("(\b+)( +)(\b+)done\nflag=0\\|$"))) << out;
  EXPECT_EQ(m[1].length(), m[2].length());
  EXPECT_EQ(m[2].length(), m[3].length());
  // Columns of the last frame drawn, "F still [1.2s]" (the braille frame is one column).
  std::smatch last;
  std::string before = out.substr(0, static_cast<size_t>(m.position(0)));
  ASSERT_TRUE(std::regex_search(before, last, std::regex("(?:\xe2..|.) (still \\[[0-9]+\\.[0-9]s\\])$"))) << out;
  EXPECT_EQ(m[1].length(), 2 + last[1].length());
}

TEST(Spinner, AsciiFramesInAsciiMode) {
  std::string out = run("spin", {{{"LANG", "C.UTF-8"}, {"MORVEK_ASCII", "1"}}});
  EXPECT_EQ(out.rfind("| working [0.0s]", 0), 0u) << out;
  EXPECT_TRUE(contains(out, "/ working [0.")) << out;
  EXPECT_TRUE(contains(out, "\\ working [0.")) << out;
  EXPECT_FALSE(contains(out, "\xe2\xa0")) << out;
}

TEST(Spinner, NothingWhenNotATerminalOrDumb) {
  HelperOpts piped;
  piped.pty = false;
  EXPECT_EQ(run("spin", {}, piped), "flag=0|");
  EXPECT_EQ(run("spin", {{{"TERM", "dumb"}}}), "flag=0|");
}

TEST(Spinner, StartsOnAFreshLineWhenMidLine) {
  std::string out = run("spin_midline", {{{"LANG", "C.UTF-8"}}});
  EXPECT_EQ(out.rfind("partial\n\u280B x [0.0s]", 0), 0u) << out;
  // No final text: the erased line is left to whatever comes next.
  EXPECT_EQ(out.substr(out.size() - 2), "\b|");
}

TEST(Spinner, ALineWrittenMeanwhileTakesItsPlace) {
  std::string out = run("spin_yield", {{{"LANG", "C.UTF-8"}}});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("^\xe2\xa0\x8b wait \\[0\\.0s\\](\b+)( +)(\b+)\\[note\\]\n"))) << out;
  EXPECT_EQ(m[1].length(), m[2].length());
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[note\\]\n\xe2..? wait \\["))) << out;
}

TEST(Spinner, FormatAndElapsedText) {
  struct {
    long ms;
    const char *text;
  } cases[] = {{-5, "0.0s"},     {0, "0.0s"},      {49, "0.0s"},      {50, "0.1s"},        {949, "0.9s"},
               {950, "1.0s"},    {12345, "12.3s"}, {59949, "59.9s"},  {59950, "1:00m"},    {125000, "2:05m"},
               {3599949, "59:59m"}, {3600000, "1:00:00h"}, {3725000, "1:02:05h"}};
  for (const auto &c : cases) {
    char out[32];
    morvek_spinner_elapsed_text(out, sizeof out, c.ms);
    EXPECT_STREQ(out, c.text) << c.ms;
  }
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[MORVEK_SPINNER_LINE_MAX];
  int w = morvek_spinner_format(line, 13, "lbl", &now);
  EXPECT_EQ(std::string(line), std::string(morvek_spinner_frame(3)) + " lbl [0.0s]");
  EXPECT_EQ(w, 12);
  EXPECT_STREQ(morvek_spinner_frame(10), morvek_spinner_frame(0));
  EXPECT_STREQ(morvek_spinner_frame(-1), morvek_spinner_frame(0));
  std::string long_label(300, 'L');
  w = morvek_spinner_format(line, 0, long_label.c_str(), &now);
  EXPECT_EQ(strlen(line), 255u);
  EXPECT_EQ(w, morvek_term_unicode_ok() ? 253 : 255);
}

TEST(Spinner, InactiveSpinnerOnAPipeKeepsItsLabel) {
  FILE *f = tmpfile();
  std::string label(200, 'a');
  morvek_spinner_t *sp = morvek_spinner_start(f, label.c_str());
  ASSERT_TRUE(sp);
  EXPECT_FALSE(sp->active);
  EXPECT_EQ(strlen(sp->label), 95u);
  EXPECT_EQ(morvek_spinner_current(), sp);
  // A label cut inside a UTF-8 character loses the whole character.
  std::string utf(94, 'b');
  utf += "\u00E9\u00E9";
  morvek_spinner_set_label(sp, utf.c_str());
  EXPECT_EQ(std::string(sp->label), std::string(94, 'b'));
  morvek_spinner_set_label(sp, nullptr);
  EXPECT_STREQ(sp->label, "");
  morvek_spinner_tick(sp);
  EXPECT_EQ(sp->frame, 1);
  morvek_spinner_stop(sp, "final");
  EXPECT_EQ(morvek_spinner_current(), nullptr);
  morvek_spinner_free(sp);
  EXPECT_EQ(ftell(f), 0L);  // nothing written
  fclose(f);
  morvek_spinner_stop(nullptr, "x");
  morvek_spinner_free(nullptr);
}

// ---- Key decoder ----------------------------------------------------------------------------

TEST(Keys, Decoder) {
  struct {
    std::string bytes;
    int interrupt;
    int shift_tabs;
  } cases[] = {
      {"\x03", 1, 0},
      {"ab\x03" "cd", 1, 0},
      {"\x1b", 1, 0},          // a lone ESC at the end of the buffer
      {"abc\x1b", 1, 0},
      {"\x1bx", 1, 0},         // ESC + another byte (Alt-x)
      {"\x1b[", 0, 0},         // cut off after the bracket: ignored
      {"\x1b[Z", 0, 1},        // Shift-Tab
      {"\x1b[9;2u", 0, 1},     // Shift-Tab, keyboard protocol
      {"\x1b[Z\x1b[9;2u", 0, 2},
      {"\x1b[A", 0, 0},        // arrow keys do nothing
      {"\x1b[1;5C\x1b[B", 0, 0},
      {"\x1b[99;5u", 1, 0},    // Ctrl-c
      {"\x1b[67;5u", 1, 0},    // Ctrl-C
      {"\x1b[99;6u", 1, 0},    // Ctrl-Shift-c
      {"\x1b[99;2u", 0, 0},    // Shift-c only
      {"\x1b[99u", 0, 0},      // no modifier counts as 1
      {"\x1b[99;u", 0, 0},     // an empty modifier counts as 0
      {"\x1b[99;5:1u", 1, 0},  // with an event type
      {"\x1b[27u", 1, 0},      // ESC
      {"\x1b[3u", 1, 0},
      {"\x1b[9u", 0, 0},       // plain Tab
      {"\x1b[99;5", 0, 0},     // sequence cut off
      {"\x1b[Ax\x03", 1, 0},   // decoding goes on after a skipped sequence
      {"\x1b\x1b[Z", 1, 1},    // ESC ESC: the second starts its own sequence
  };
  for (const auto &c : cases) {
    int flag = 0;
    int tabs = 0;
    morvek_key_watch_t w = {&flag, [](void *ud) { ++*static_cast<int *>(ud); }, &tabs, 0};
    EXPECT_EQ(morvek_keys_feed(&w, reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()), 0);
    std::string shown;
    for (char ch : c.bytes) shown += ch == 0x1b ? std::string("ESC") : std::string(1, ch);
    EXPECT_EQ(flag, c.interrupt) << shown;
    EXPECT_EQ(tabs, c.shift_tabs) << shown;
  }
  EXPECT_EQ(morvek_keys_feed(nullptr, nullptr, 0), 1);
  const unsigned char esc = 0x1b;
  EXPECT_EQ(morvek_keys_feed(nullptr, &esc, 1), 0);  // no watch: nothing to raise
  morvek_key_watch_t no_flag = {nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(morvek_keys_feed(&no_flag, &esc, 0), 1);
  morvek_keys_idle();
}

// ---- Raw mode ----------------------------------------------------------------------------------

TEST(Keys, RawModeOnATerminal) {
  HelperOpts o;
  o.typed = {{"READY1", "\x1b"}, {"READY2", "\x03"}, {"READY3", "\x1b[Z"}, {"READY4", "\x1b[A"}};
  std::string out = run("keys", {}, o);
  EXPECT_TRUE(contains(out, "rc=0 icanon=0 echo=0 again=0 watch=1")) << out;
  EXPECT_TRUE(contains(out, "esc=1")) << out;
  EXPECT_TRUE(contains(out, "level=1")) << out;  // the typed Ctrl-C became SIGINT
  EXPECT_TRUE(contains(out, "tabs=1")) << out;
  EXPECT_TRUE(contains(out, "after_arrow flag=0 tabs=1")) << out;
  EXPECT_TRUE(contains(out, "suspended_icanon=1 resumed_icanon=0")) << out;
  EXPECT_TRUE(contains(out, "restored=1 watch=0 ticker=0")) << out;
  EXPECT_FALSE(contains(out, "\033[>1u"));  // plain xterm: no keyboard protocol
}

TEST(Keys, RawModeSwitchesTheKeyboardProtocolOnKitty) {
  HelperOpts o;
  o.typed = {{"READY1", "\x1b"}, {"READY2", "\x03"}, {"READY3", "\x1b[9;2u"}, {"READY4", "\x1b[A"}};
  std::string out = run("keys", {{{"TERM", "xterm-kitty"}}}, o);
  size_t on = out.find("\033[>1u\033[>4;2m");
  size_t off = out.find("\033[<1u\033[>4;0m");
  ASSERT_NE(on, std::string::npos) << out;
  ASSERT_NE(off, std::string::npos) << out;
  EXPECT_LT(on, off);
  EXPECT_TRUE(contains(out, "tabs=1")) << out;
}

TEST(Keys, RawModeFailuresChangeNothing) {
  HelperOpts piped;
  piped.pty = false;
  EXPECT_EQ(run("raw_fail", {}, piped), "rc=-1030 watch=0 ticker=0 same=1");
  EXPECT_EQ(run("raw_fail", {{{"FAIL_ATTR", "1"}}}), "rc=-1031 watch=0 ticker=0 same=1");
  EXPECT_EQ(run("raw_fail", {}), "rc=0 watch=1 ticker=1 same=0");  // the control case
}

TEST(Keys, RawModeIsUndoneWhenTheProcessExits) {
  EXPECT_EQ(run("raw_exit", {}), "|status=0 same=1");
  std::string kitty = run("raw_exit", {{{"TERM", "xterm-kitty"}}});
  EXPECT_EQ(kitty, "\033[>1u\033[>4;2m\033[<1u\033[>4;0m|status=0 same=1");
}

TEST(Keys, RawModeIsUndoneByTheCrashHandler) {
  std::string out = run("raw_crash", {{{"TERM", "xterm-kitty"}}});
  EXPECT_TRUE(contains(out, "\033[<1u\033[>4;0m")) << out;
  EXPECT_TRUE(contains(out, "fatal signal")) << out;
  EXPECT_TRUE(contains(out, "|status=139 same=1")) << out;
}

// ---- Attribute stack ---------------------------------------------------------------------------

TEST(Keys, TermiosStackHoldsEight) {
  ASSERT_EQ(morvek_term_termios_depth(), 0);
  for (int i = 0; i < 8; i++) EXPECT_EQ(morvek_term_termios_push(nullptr), 0);
  EXPECT_EQ(morvek_term_termios_push(nullptr), -1);
  EXPECT_EQ(morvek_term_termios_depth(), 8);
  for (int i = 0; i < 9; i++) morvek_term_termios_pop();  // popping an empty stack does nothing
  EXPECT_EQ(morvek_term_termios_depth(), 0);
}

TEST(Keys, PumpHook) {
  int calls = 0;
  morvek_keys_set_pump_hook([](void *ud) { ++*static_cast<int *>(ud); }, &calls);
  morvek_keys_pump();
  morvek_keys_call_pump_hook();
  morvek_keys_set_pump_hook(nullptr, nullptr);
  morvek_keys_pump();
  EXPECT_EQ(calls, 2);
}

}  // namespace
