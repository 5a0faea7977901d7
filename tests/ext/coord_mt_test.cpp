// The coordination store across threads: barrier rounds, a receiver woken by
// a post, producers and consumers on a small ring, and concurrent writers on a
// small store.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/coord.h"

namespace {

TEST(CoordThreads, ThreeThreadsMeetAtABarrierAndTheNextCallStartsAGeneration) {
  morvek_coord_t *c = morvek_coord_new(256);
  ASSERT_NE(c, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; i++)
    ts.emplace_back([&] {
      if (morvek_coord_barrier_wait(c, "x", 3, 0) == 0) released++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(released.load(), 3);
  morvek_mutex_lock(c->mutex);
  EXPECT_EQ(c->barriers[0].generation, 1);
  EXPECT_EQ(c->barriers[0].arrived, 0u);
  morvek_mutex_unlock(c->mutex);
  // A fourth caller alone opens generation 1 and, with a timeout, gives up.
  EXPECT_EQ(morvek_coord_barrier_wait(c, "x", 2, 30), MORVEK_COORD_FAIL);
  morvek_coord_free(c);
}

TEST(CoordThreads, ManyRoundsOfOneBarrierStayInStep) {
  morvek_coord_t *c = morvek_coord_new(16);
  std::atomic<int> fails{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int r = 0; r < 200; r++)
        if (morvek_coord_barrier_wait(c, "round", 4, 0) != 0) fails++;
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(fails.load(), 0);
  EXPECT_EQ(c->barriers[0].generation, 200);
  morvek_coord_free(c);
}

TEST(CoordThreads, ReceiverWaitingWithoutLimitIsWokenByAPost) {
  morvek_coord_t *c = morvek_coord_new(8);
  std::string got;
  std::thread rx([&] {
    morvek_coord_event_t ev{};
    if (morvek_coord_receive(c, &ev, -1) == 0) got = ev.payload ? ev.payload : "";
    morvek_coord_event_clear(&ev);
  });
  morvek_coord_event_t ev{};
  ev.payload = const_cast<char *>("hello");
  ASSERT_EQ(morvek_coord_post(c, &ev), 0);
  rx.join();
  EXPECT_EQ(got, "hello");
  morvek_coord_free(c);
}

TEST(CoordThreads, ProducersAndConsumersLoseNoEvent) {
  morvek_coord_t *c = morvek_coord_new(32);
  std::atomic<int> received{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < 4; p++)
    ts.emplace_back([&, p] {
      for (int i = 0; i < 250;) {
        std::string s = std::to_string(p * 1000 + i);
        morvek_coord_event_t ev{};
        ev.payload = const_cast<char *>(s.c_str());
        if (morvek_coord_post(c, &ev) == 0) i++;
        else std::this_thread::yield();
      }
    });
  for (int q = 0; q < 2; q++)
    ts.emplace_back([&] {
      while (received.load() < 1000) {
        morvek_coord_event_t ev{};
        if (morvek_coord_receive(c, &ev, 20) == 0) received++;
        morvek_coord_event_clear(&ev);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_EQ(received.load(), 1000);
  EXPECT_EQ(morvek_coord_empty(c), 1);
  morvek_coord_free(c);
}

TEST(CoordThreads, ConcurrentWritersKeepTheStoreConsistent) {
  morvek_coord_shared_t *s = morvek_coord_shared_new(8);
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        std::string k = "k" + std::to_string((t + i) % 12);
        morvek_coord_shared_set(s, k.c_str(), std::to_string(i).c_str());
        free(morvek_coord_shared_get(s, k.c_str()));
        if (i % 7 == 0) morvek_coord_shared_delete(s, k.c_str());
        size_t n = 0;
        char **keys = morvek_coord_shared_keys(s, &n);
        morvek_coord_shared_keys_free(keys, n);
      }
    });
  for (auto &t : ts) t.join();
  EXPECT_LE(morvek_coord_shared_count(s), 8u);
  morvek_coord_shared_free(s);
}

// Keys handed out stay valid while another thread deletes and rewrites the
// entries they came from (the sanitizers see any use after free).
TEST(CoordThreads, KeysTakenWhileAnotherThreadDeletesStayValid) {
  morvek_coord_shared_t *s = morvek_coord_shared_new(16);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; !done.load() && i < 200000; i++) {
      std::string k = "key" + std::to_string(i % 16);
      morvek_coord_shared_set(s, k.c_str(), "v");
      morvek_coord_shared_delete(s, k.c_str());
    }
  });
  for (int round = 0; round < 2000; round++) {
    size_t n = 0;
    char **keys = morvek_coord_shared_keys(s, &n);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(std::string(keys[i]).rfind("key", 0), 0u);
    morvek_coord_shared_keys_free(keys, n);
  }
  done = true;
  churn.join();
  morvek_coord_shared_free(s);
}

// A barrier without a time limit is abandoned when its stop callback says so:
// the arrival is withdrawn and the result is -4, within a slice.
TEST(CoordThreads, StopCallbackEndsAnUnlimitedBarrierWait) {
  morvek_coord_t *c = morvek_coord_new(16);
  std::atomic<int> stop{0};
  std::atomic<int> rc{1};
  std::thread waiter([&] {
    rc = morvek_coord_barrier_wait_stop(c, "b", 2, 0, [](void *p) { return static_cast<std::atomic<int> *>(p)->load(); },
                                        &stop);
  });
  // Wait until the arrival is counted, then raise the stop flag.
  for (;;) {
    morvek_mutex_lock(c->mutex);
    const bool arrived = c->barriers[0].used && c->barriers[0].arrived == 1;
    morvek_mutex_unlock(c->mutex);
    if (arrived) break;
    std::this_thread::yield();
  }
  const auto t0 = std::chrono::steady_clock::now();
  stop = 1;
  waiter.join();
  EXPECT_EQ(rc.load(), MORVEK_COORD_STOPPED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  morvek_mutex_lock(c->mutex);
  EXPECT_EQ(c->barriers[0].arrived, 0u);
  morvek_mutex_unlock(c->mutex);
  // A release through the stoppable form still returns 0.
  std::atomic<int> never{0};
  std::thread other([&] { EXPECT_EQ(morvek_coord_barrier_wait(c, "b", 2, 0), 0); });
  EXPECT_EQ(morvek_coord_barrier_wait_stop(c, "b", 2, 0, [](void *p) { return static_cast<std::atomic<int> *>(p)->load(); },
                                           &never),
            0);
  other.join();
  morvek_coord_free(c);
}

}  // namespace
