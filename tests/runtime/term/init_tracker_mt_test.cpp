// Start-up tracker under the ticker thread: the main thread changes steps
// while ticks redraw, and ready / free run while the ticker is busy. Run
// under ThreadSanitizer.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/term/init_tracker.h"
#include "runtime/term/spinner.h"

namespace {

TEST(InitTrackerMt, StepsChangeWhileTheTickerDraws) {
  ASSERT_EQ(morvek_spinner_ticker_ensure(), 0);
  FILE *out = tmpfile();
  ASSERT_NE(out, nullptr);
  for (int round = 0; round < 3; round++) {
    morvek_init_tracker_t *t = morvek_init_tracker_new(out);
    ASSERT_NE(t, nullptr);
    std::atomic<bool> stop{false};
    // Ticks from a second thread as well as from the ticker.
    std::thread extra([&] {
      while (!stop.load()) morvek_init_tracker_tick();
    });
    // Up to the 32 children a step may have, each with a child of its own.
    for (int i = 0; i < 32; i++) {
      morvek_init_tracker_begin(t, "Step");
      morvek_init_tracker_note(t, "item %d", i);
      morvek_init_tracker_begin(t, "Sub");
      usleep(5000);
      morvek_init_tracker_end(t, "Sub", MORVEK_INIT_SKIPPED, nullptr);
      morvek_init_tracker_end(t, "Step", MORVEK_INIT_DONE, "ok");
    }
    usleep(150000);  // at least one tick of the ticker thread
    if (round == 1) {
      morvek_init_tracker_free(t);
    } else {
      morvek_init_tracker_ready(t);
      morvek_init_tracker_ready(t);  // already gone: does nothing
    }
    stop.store(true);
    extra.join();
    EXPECT_EQ(morvek_init_tracker_current(), nullptr);
  }
  morvek_spinner_ticker_off();
  fclose(out);
}

}  // namespace
