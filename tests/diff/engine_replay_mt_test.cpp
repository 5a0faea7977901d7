// The forward pass with its wide steps shared among threads, held against
// the plain reference (random small pairs, pairs that force recomputation
// between kept rows, normalised pairs, last-line pairs) and against the
// one-threaded engine on a pair wide enough to thread by itself; and an
// interrupt that arrives while the workers run.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "diff/engine_internal.h"
#include "replay_support.h"

namespace {

using namespace replay;

struct Config {
  int participants;
  int32_t min_width;  // 0: every step threaded; more: the workers join mid-pass
  int scalar;
};

const Config s_configs[] = {{4, 0, 0}, {2, 0, 1}, {3, 7, 0}, {4, 13, 1}};

// Runs fn under each threaded configuration, restoring the defaults after.
template <typename F>
void threaded_paths(F &&fn) {
  for (const Config &c : s_configs) {
    morvek_diff_engine_force_threads(c.participants, c.min_width);
    const int was = morvek_diff_engine_force_scalar(c.scalar);
    fn(c);
    morvek_diff_engine_force_scalar(was);
    morvek_diff_engine_force_threads(-1, -1);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string describe(const Config &c) {
  return "participants " + std::to_string(c.participants) + " from width " + std::to_string(c.min_width) +
         " scalar " + std::to_string(c.scalar);
}

TEST(DiffReplayThreads, RandomSmallPairsMatchTheReference) {
  std::mt19937 rng(5);
  threaded_paths([&](const Config &c) { check_random_small_pairs(rng, 3000, false, describe(c)); });
}

TEST(DiffReplayThreads, LongPairsRecomputeBetweenKeptRows) {
  std::mt19937 rng(11);
  threaded_paths([&](const Config &c) { check_long_pairs(rng, 2, describe(c)); });
}

TEST(DiffReplayThreads, NormalisedPairsMatchTheReference) {
  std::mt19937 rng(23);
  const std::vector<morvek_diff_norm_opts_t> modes = {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}};
  threaded_paths([&](const Config &c) { check_normalised_pairs(rng, 600, modes, describe(c)); });
}

TEST(DiffReplayThreads, LastLinePairs) {
  threaded_paths([&](const Config &c) { check_last_line_pairs(describe(c)); });
}

// Distinct lines but for a few in common: an edit distance in the
// thousands, so steps grow past the width at which the engine threads on
// its own.
std::string wide_text(std::mt19937 &rng, int lines, const char *tag) {
  std::string s;
  for (int i = 0; i < lines; i++) {
    if (rng() % 8 == 0) s += "shared " + std::to_string(rng() % 50) + "\n";
    else s += std::string(tag) + std::to_string(i) + "\n";
  }
  return s;
}

TEST(DiffReplayThreads, WidePairAgreesWithOneThread) {
  std::mt19937 rng(17);
  Pair p(wide_text(rng, 3000, "old "), wide_text(rng, 3200, "new "));
  for (int scalar : {0, 1}) {
    const int was = morvek_diff_engine_force_scalar(scalar);
    morvek_diff_engine_force_threads(1, -1);
    morvek_diff_result_t one{};
    ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &one), 0);
    const auto want = engine_edits(one);
    ASSERT_GT(want.size(), 5000u);  // steps wide enough to thread by default
    for (int participants : {2, 4}) {
      morvek_diff_engine_force_threads(participants, -1);
      int threaded_steps = 0;
      morvek_diff_engine_step_hook(
          [](int32_t, void *u) {
            ++*static_cast<int *>(u);
            return 0;
          },
          &threaded_steps);
      morvek_diff_result_t r{};
      ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
      morvek_diff_engine_step_hook(nullptr, nullptr);
      EXPECT_GT(threaded_steps, 0) << "the default width never threaded";
      EXPECT_EQ(engine_edits(r), want) << participants << " participants, scalar " << scalar;
    }
    morvek_diff_engine_force_threads(-1, -1);
    morvek_diff_engine_force_scalar(was);
  }
}

// The threads stop part way (as when they do not pay on a loaded machine)
// and the caller finishes the pass alone: the same edits.
TEST(DiffReplayThreads, ThreadsStoppingMidPassAgreeWithOneThread) {
  std::mt19937 rng(31);
  Pair p(wide_text(rng, 2500, "old "), wide_text(rng, 2600, "new "));
  morvek_diff_engine_force_threads(1, -1);
  morvek_diff_result_t one{};
  ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &one), 0);
  const auto want = engine_edits(one);
  struct Stop {
    int32_t at, first = -1, last = -1;
  };
  for (int32_t after : {0, 1, 7, 300}) {
    morvek_diff_engine_force_threads(4, 64);
    Stop stop{after};
    morvek_diff_engine_step_hook(
        [](int32_t d, void *u) {
          auto *s = static_cast<Stop *>(u);
          if (s->first < 0) s->first = d;
          s->last = d;
          return d - s->first >= s->at ? 1 : 0;
        },
        &stop);
    morvek_diff_result_t r{};
    ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), 0);
    morvek_diff_engine_step_hook(nullptr, nullptr);
    EXPECT_EQ(stop.last - stop.first, after) << "the hook ran after the threads stopped";
    EXPECT_EQ(engine_edits(r), want) << "threads stopped after " << after << " steps";
  }
  morvek_diff_engine_force_threads(-1, -1);
}

// The interrupt arrives from another thread while the threaded steps run:
// the watcher starts once the first threaded step is due, and the pass
// waits for it at a later step at the latest, so the flag lands somewhere
// between the two. The call fails, every worker is gone, and the next call
// gives the whole result.
struct InterruptAt {
  std::atomic<int> started{0};
  std::atomic<int> seen{0};
  int32_t first = -1;
};

int interrupt_hook(int32_t d, void *user) {
  auto *w = static_cast<InterruptAt *>(user);
  if (w->first < 0) {
    w->first = d;
    w->started.store(1);
  }
  if (d == w->first + 40)
    while (!morvek_intr_check()) sched_yield();
  w->seen.fetch_add(1);
  return 0;
}

TEST(DiffReplayThreads, InterruptDuringTheThreadedPass) {
  std::mt19937 rng(29);
  Pair p(wide_text(rng, 2000, "old "), wide_text(rng, 2000, "new "));
  volatile int flag = 0;
  morvek_intr_install(&flag);
  morvek_diff_engine_force_threads(1, -1);
  morvek_diff_result_t one{};
  ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &one), 0);
  const auto want = engine_edits(one);
  for (int participants : {2, 4}) {
    morvek_diff_engine_force_threads(participants, 100);
    InterruptAt at;
    morvek_diff_engine_step_hook(interrupt_hook, &at);
    std::thread watcher([&] {
      while (!at.started.load()) sched_yield();
      morvek_intr_install(&flag);
      morvek_intr_set(1);
      morvek_intr_install(nullptr);
    });
    morvek_diff_result_t r{};
    EXPECT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &r), -1) << participants;
    at.started.store(1);  // releases the watcher even if no step ran threaded
    watcher.join();
    morvek_diff_engine_step_hook(nullptr, nullptr);
    EXPECT_GE(at.first, 0) << "no step ran on several threads";
    EXPECT_GE(at.seen.load(), 1);
    EXPECT_LE(at.seen.load(), 41);  // stopped at the step after the flag at the latest
    morvek_intr_clear();
    morvek_diff_result_t again{};
    ASSERT_EQ(morvek_diff_compute(&p.a, &p.b, p.ar.get(), &again), 0);
    EXPECT_EQ(engine_edits(again), want) << participants;
  }
  morvek_diff_engine_force_threads(-1, -1);
  morvek_intr_install(nullptr);
}

}  // namespace
