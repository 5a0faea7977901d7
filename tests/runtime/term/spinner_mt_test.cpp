// The spinner against its ticker thread: the owner changes the label and
// ticks while the ticker redraws, stop and free wait for a tick in progress,
// the tick hook and countdown run on the ticker. Run under ThreadSanitizer.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "support/testkit.h"
#include "term_helpers.h"

namespace {

// Tests a terminal spinner that its owner thread and a background ticker thread use at the same
// time. The fixture draws into a memory stream that counts as a terminal, so the written bytes can
// be compared. Hooks run on the ticker and report through atomics, which the main thread polls
// before it stops, frees or clears something. The case that shuts the ticker down for good runs in
// a helper process, so the other tests keep a usable ticker.
const char kModeVar[] = "MORVEK_SPINNER_MT_HELPER";

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

template <typename F>
bool wait_for(F done, int ms = 5000) {
  // Polls every 5 ms, so the default of 5000 gives 1000 rounds. With ms below 5 only the last
  // check runs.
  for (int i = 0; i < ms / 5; i++) {
    if (done()) return true;
    sleep_ms(5);
  }
  return done();
}

// After shutdown nothing starts the ticker again (a helper process: the
// shutdown is for the rest of the process).
int h_shutdown() {
  morvek_spinner_ticker_on();
  int ran = morvek_spinner_ticker_running();
  morvek_spinner_ticker_shutdown();
  morvek_spinner_ticker_on();
  morvek_term_set_virtual_tty(1);
  char *buf = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buf, &size);
  morvek_spinner_t *sp = morvek_spinner_start(f, "late");
  int active = sp->active;
  // Both ticker calls come after the shutdown, so their evaluation order does not matter. The
  // expected ensure=-1 is the refusal, while active=1 shows that a spinner still starts without a
  // ticker.
  printf("BEGIN\nran=%d after=%d ensure=%d active=%d\nEND\n", ran, morvek_spinner_ticker_running(),
         morvek_spinner_ticker_ensure(), active);
  morvek_spinner_free(sp);
  fclose(f);
  free(buf);
  return 0;
}

const termtest::HelperEntry s_helpers[] = {{"shutdown", h_shutdown}};
// Runs during static initialisation. With the variable set, the process runs the helper and exits
// here; otherwise this yields 0 and the tests follow.
const int s_dispatch = termtest::dispatch_helper(kModeVar, s_helpers, 1);

// A spinner drawn on a stream without descriptor, counted as a terminal.
class VirtualTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *t = getenv("TERM");
    // A dumb terminal would keep the spinner from drawing, even on the virtual terminal.
    if (t && strcmp(t, "dumb") == 0) setenv("TERM", "xterm", 1);
    morvek_term_set_virtual_tty(1);
    f_ = open_memstream(&buf_, &size_);
    ASSERT_TRUE(f_);
  }
  void TearDown() override {
    // The ticker must stop before the stream closes, also when a failed ASSERT left a test early.
    morvek_spinner_ticker_off();
    morvek_term_set_virtual_tty(0);
    if (f_) fclose(f_);
    free(buf_);
  }
  std::string output() {
    morvek_spinner_ui_lock();
    // Flushing is what brings buf_ and size_ up to date; the lock keeps the ticker from writing
    // until the copy is made.
    fflush(f_);
    std::string s(buf_, size_);
    morvek_spinner_ui_unlock();
    return s;
  }
  FILE *f_ = nullptr;
  char *buf_ = nullptr;
  size_t size_ = 0;
};

TEST_F(VirtualTerminal, OwnerAndTickerDrawTheSameSpinner) {
  morvek_spinner_t *sp = morvek_spinner_start(f_, "start");
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->active);
  EXPECT_EQ(morvek_spinner_ticker_running(), 1);
  char label[32];
  for (int i = 0; i < 300; i++) {
    snprintf(label, sizeof label, "step %d", i);
    morvek_spinner_set_label(sp, label);
    if (i % 3 == 0) morvek_spinner_tick(sp);
    if (i % 7 == 0) morvek_spinner_tick_current();
    std::this_thread::sleep_for(std::chrono::microseconds(700));
  }
  morvek_spinner_stop(sp, "finished");
  EXPECT_EQ(morvek_spinner_ticker_running(), 0);
  std::string out = output();
  // Round 299 makes no tick of its own (299 % 3 is 2, 299 % 7 is 5), so this text does not come
  // from an owner tick.
  EXPECT_NE(out.find("step 299 ["), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 9), "finished\n");
  morvek_spinner_free(sp);
}

std::atomic<int> g_in_hook{0};
// Keeps counting across tests, so compare it with an earlier reading, not with a fixed number.
std::atomic<int> g_hook_calls{0};
void slow_hook() {
  g_in_hook.store(1);
  g_hook_calls.fetch_add(1);
  // Holds the tick open long enough that a stop returning too early would still read g_in_hook as
  // 1.
  sleep_ms(150);
  g_in_hook.store(0);
}

TEST_F(VirtualTerminal, StopAndFreeWaitForARunningTick) {
  for (bool use_free : {false, true}) {
    morvek_spinner_t *sp = morvek_spinner_start(f_, "waiting");
    ASSERT_TRUE(sp);
    morvek_spinner_set_tick_hook(slow_hook);
    ASSERT_TRUE(wait_for([] { return g_in_hook.load() == 1; }));
    if (use_free) {
      morvek_spinner_free(sp);
    } else {
      morvek_spinner_stop(sp, nullptr);
      morvek_spinner_free(sp);
    }
    EXPECT_EQ(g_in_hook.load(), 0) << (use_free ? "free" : "stop") << " returned during a tick";
    morvek_spinner_set_tick_hook(nullptr);
  }
}

TEST_F(VirtualTerminal, ClearingTheTickHookWaitsForItsCall) {
  morvek_spinner_ticker_on();
  morvek_spinner_set_tick_hook(slow_hook);
  ASSERT_TRUE(wait_for([] { return g_in_hook.load() == 1; }));
  morvek_spinner_set_tick_hook(nullptr);
  EXPECT_EQ(g_in_hook.load(), 0);
  int calls = g_hook_calls.load();
  // Longer than one 150 ms hook call, with the ticker still on, so a late call would show in the
  // count.
  sleep_ms(250);
  EXPECT_EQ(g_hook_calls.load(), calls);
  morvek_spinner_ticker_sync();
  morvek_spinner_ticker_off();
}

TEST_F(VirtualTerminal, ManySpinnersStartedAndFreedWhileTicking) {
  morvek_spinner_ticker_on();
  for (int i = 0; i < 200; i++) {
    morvek_spinner_t *sp = morvek_spinner_start(f_, "short");
    ASSERT_TRUE(sp);
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (i % 3)
      morvek_spinner_free(sp);
    else
      morvek_spinner_stop(sp, "x"), morvek_spinner_free(sp);
  }
  // The last round, 199, frees without a stop (199 % 3 is 1), so free alone must clear the current
  // spinner.
  EXPECT_EQ(morvek_spinner_current(), nullptr);
}

std::atomic<int> g_reconciling_calls{0};
void hook_using_ticker_controls() {
  morvek_spinner_ticker_on();
  morvek_spinner_ticker_sync();  // returns at once on the ticker thread
  morvek_spinner_ticker_update();
  g_reconciling_calls.fetch_add(1);
}

TEST_F(VirtualTerminal, TickHookMayUseTheTickerControls) {
  morvek_spinner_ticker_on();
  morvek_spinner_set_tick_hook(hook_using_ticker_controls);
  for (int i = 0; i < 60; i++) {
    morvek_spinner_ticker_sync();  // the main thread waits while the hook reconciles
    sleep_ms(5);
  }
  EXPECT_TRUE(wait_for([] { return g_reconciling_calls.load() > 2; }));
  morvek_spinner_set_tick_hook(nullptr);
  // One off must be enough, although the hook has called on many times.
  morvek_spinner_ticker_off();
  EXPECT_EQ(morvek_spinner_ticker_running(), 0);
}

TEST(SpinnerTicker, CountdownRunsOnTheTicker) {
  int counter = 3, expired = 0;
  morvek_spinner_set_countdown(&counter, &expired);
  morvek_spinner_ticker_on();
  // The ticker thread writes this local, hence the atomic load. The plain read of counter below is
  // made only after the ticker is off.
  EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&expired, __ATOMIC_ACQUIRE) == 1; }));
  morvek_spinner_ticker_off();
  // The registered pointers refer to this function's locals and must be dropped before it returns.
  morvek_spinner_set_countdown(nullptr, nullptr);
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(morvek_spinner_ticker_running(), 0);
}

TEST(SpinnerTicker, NothingStartsTheTickerAfterShutdown) {
  termtest::HelperOpts o;
  o.pty = false;
  termtest::HelperRun r = termtest::run_helper(kModeVar, "shutdown", {}, o);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(termtest::between_markers(r.out), "ran=1 after=0 ensure=-1 active=1");
}

}  // namespace
