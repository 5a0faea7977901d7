// The footer drawn at once from the main thread, the spinner ticker and a
// third thread: every draw holds the one UI lock, so the records stay
// consistent (the thread checker watches) and the cursor save/restore pairs
// of two draws never interleave on the terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/footer.h"

namespace {

// The test passes the address of this struct as a morvek_conv_t pointer. The rounds callback in
// sources() casts it back, so other code must treat that pointer as opaque.
struct fake_conv {
  int rounds = 0;
};

const morvek_footer_sources_t *sources() {
  // Static, so the returned pointer stays good. The one filled slot loads rounds atomically
  // because draws on other threads can read it while the main loop stores it.
  static const morvek_footer_sources_t s = {
      nullptr, nullptr, nullptr, nullptr,
      [](const morvek_conv_t *c) { return __atomic_load_n(&reinterpret_cast<const fake_conv *>(c)->rounds, __ATOMIC_RELAXED); },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

}  // namespace

TEST(FooterThreads, DrawsFromThreeThreadsNeverInterleave) {
  int master = -1, slave = -1;
  struct winsize ws = {24, 80, 0, 0};
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  fflush(stdout);
  int saved = dup(1);
  ASSERT_GE(saved, 0);
  dup2(slave, 1);

  std::atomic<bool> stop_reader{false};
  std::string out;
  // Drains the pty during the draws, since a full terminal buffer would block the writers. The 50
  // ms poll timeout lets the loop notice stop_reader, and out needs no lock because the main
  // thread reads it only after the join.
  std::thread reader([&] {
    char buf[65536];
    while (!stop_reader.load()) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  });

  static fake_conv conv;
  morvek_footer_set_sources(sources());
  morvek_cli_opts_t opts;
  memset(&opts, 0, sizeof opts);
  morvek_footer_install(reinterpret_cast<morvek_conv_t *>(&conv), nullptr, &opts);
  bool installed = morvek_footer_is_installed();

  morvek_spinner_set_tick_hook(morvek_footer_tick);
  morvek_spinner_ticker_on();
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop.load(); i++) {
      morvek_footer_set_subagents(1, i % 3);
      morvek_footer_tick();
      morvek_footer_set_api_status(i % 2 ? 3 : 0);
    }
  });
  for (int i = 0; i < 400; i++) {
    morvek_footer_set_state(i % 2 ? MORVEK_FOOTER_TOOL : MORVEK_FOOTER_SENDING, i % 3 ? "bash" : "grep");
    __atomic_store_n(&conv.rounds, i, __ATOMIC_RELAXED);
    morvek_footer_redraw();
    char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX] = {};
    morvek_footer_compose(lines);
    if (i % 50 == 0) morvek_footer_refresh();
  }
  stop.store(true);
  other.join();
  morvek_footer_uninstall();
  morvek_spinner_set_tick_hook(nullptr);
  morvek_footer_set_sources(nullptr);

  // The flush comes while descriptor 1 is still the pty, so buffered footer bytes land in the
  // capture and not on the real stdout.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(slave);
  usleep(200 * 1000);
  stop_reader.store(true);
  reader.join();
  close(master);

  // Checked this late because an early return would destroy joinable threads, which ends the
  // process, and would leave stdout on the pty.
  ASSERT_TRUE(installed);
  // Cursor saves and restores alternate: one draw at a time.
  int depth = 0, pairs = 0;
  // ESC 7 saves the cursor and ESC 8 restores it. The order 7 8 7 8 counts two pairs, while 7 7 8
  // 8 fails at the second save and again at the second restore.
  for (size_t i = 0; i + 1 < out.size(); i++) {
    if (out[i] != '\033') continue;
    if (out[i + 1] == '7') {
      EXPECT_EQ(depth, 0) << "a draw began inside another at byte " << i;
      depth = 1;
    } else if (out[i + 1] == '8') {
      EXPECT_EQ(depth, 1) << "a restore without its save at byte " << i;
      depth = 0;
      pairs++;
    }
  }
  EXPECT_EQ(depth, 0);
  EXPECT_GT(pairs, 10);
}
