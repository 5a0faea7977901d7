// File lock manager under threads: exclusion per path, recursion, growth of
// the table, try-acquire, overlapping acquire_many without deadlock, the
// interrupt flag, and is_locked/owner read beside running acquisitions.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// LeakSanitizer's switch works per thread, so the pair has to surround the allocation in the
// thread that makes it.
#define LEAK_ON_PURPOSE_BEGIN() __lsan_disable()
#define LEAK_ON_PURPOSE_END() __lsan_enable()
#else
// The empty form is still an expression, so a use followed by a semicolon compiles the same in
// both builds.
#define LEAK_ON_PURPOSE_BEGIN() (void)0
#define LEAK_ON_PURPOSE_END() (void)0
#endif

#include "runtime/core/arena.h"
#include "runtime/platform/file_lock.h"
#include "support/testkit.h"

namespace {

using namespace std::chrono_literals;

// The returned pointer owns the manager. EXPECT is used because gtest's ASSERT macros need a
// function returning void, so a failed creation is recorded and a null pointer still goes back to
// the test.
file_lock_manager_ptr make() {
  file_lock_manager_ptr m(file_lock_manager_new());
  EXPECT_NE(m, nullptr);
  return m;
}

TEST(FileLock, SecondThreadWaitsForTheFirst) {
  auto m = make();
  morvek_mutex_t *mx = nullptr;
  ASSERT_EQ(file_lock_manager_acquire(m.get(), "/a", &mx), 0);
  EXPECT_NE(mx, nullptr);
  std::atomic<bool> got{false};
  std::thread t([&] {
    EXPECT_EQ(file_lock_manager_try_acquire(m.get(), "/a"), 0);  // held elsewhere: at once 0
    ASSERT_EQ(file_lock_manager_acquire(m.get(), "/a", nullptr), 0);
    got = true;
    EXPECT_EQ(file_lock_manager_owner(m.get(), "/a"), morvek_thread_self());
    file_lock_manager_release(m.get(), "/a");
  });
  // Gives the thread time to block in its acquire. The flag is set only after that acquire
  // returns, so a thread that starts late cannot make the next check fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  EXPECT_EQ(file_lock_manager_owner(m.get(), "/a"), morvek_thread_self());
  // Other paths stay free while a thread waits for this one.
  ASSERT_EQ(file_lock_manager_acquire(m.get(), "/b", nullptr), 0);
  file_lock_manager_release(m.get(), "/b");
  // Must come before the join: the thread cannot finish until this path is free.
  file_lock_manager_release(m.get(), "/a");
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(file_lock_manager_is_locked(m.get(), "/a"), 0);
  EXPECT_EQ(file_lock_manager_owner(m.get(), "/a"), morvek_thread_t{0});
}

TEST(FileLock, RecursionNeedsOneReleaseEach) {
  auto m = make();
  ASSERT_EQ(file_lock_manager_acquire(m.get(), "p", nullptr), 0);
  // The hold depth is now 2. The first release takes it to 1, so other threads still find the path
  // locked, and the last one takes it to 0.
  ASSERT_EQ(file_lock_manager_try_acquire(m.get(), "p"), 1);  // the holder may take it again
  std::thread([&] { EXPECT_EQ(file_lock_manager_is_locked(m.get(), "p"), 1); }).join();
  EXPECT_EQ(file_lock_manager_release(m.get(), "p"), 0);
  std::thread([&] {
    EXPECT_EQ(file_lock_manager_is_locked(m.get(), "p"), 1);
    EXPECT_EQ(file_lock_manager_try_acquire(m.get(), "p"), 0);
    // A thread that does not hold the path cannot release it.
    EXPECT_NE(file_lock_manager_release(m.get(), "p"), 0);
  }).join();
  EXPECT_EQ(file_lock_manager_release(m.get(), "p"), 0);
  EXPECT_EQ(file_lock_manager_is_locked(m.get(), "p"), 0);
  // Releasing a path that was never acquired counts as success, unlike releasing one that another
  // thread holds.
  EXPECT_EQ(file_lock_manager_release(m.get(), "unknown"), 0);
}

TEST(FileLock, ArgumentsAndGrowth) {
  auto m = make();
  // Starts as a non-null junk value, so finding null afterwards proves that the failed acquire
  // wrote to it.
  morvek_mutex_t *mx = reinterpret_cast<morvek_mutex_t *>(1);
  EXPECT_EQ(file_lock_manager_acquire(nullptr, "x", &mx), -1);
  EXPECT_EQ(mx, nullptr);
  EXPECT_EQ(file_lock_manager_acquire(m.get(), nullptr, nullptr), -1);
  EXPECT_EQ(file_lock_manager_try_acquire(m.get(), nullptr), -1);
  EXPECT_EQ(file_lock_manager_is_locked(nullptr, "x"), 0);
  EXPECT_EQ(file_lock_manager_release(nullptr, "x"), 0);
  // Each path is released before the next is taken, yet the count ends at 257: entries outlive
  // their release. One entry past 256 is expected to leave a capacity of 512.
  for (int i = 0; i < 257; i++) {
    std::string p = "/f" + std::to_string(i);
    ASSERT_EQ(file_lock_manager_acquire(m.get(), p.c_str(), nullptr), 0);
    file_lock_manager_release(m.get(), p.c_str());
  }
  EXPECT_EQ(m->count, 257u);
  EXPECT_EQ(m->capacity, 512u);
}

TEST(FileLock, OverlappingAcquireManyNeverDeadlocks) {
  auto m = make();
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) names.push_back("/tree/file" + std::to_string(i));
  std::atomic<int> inside[12] = {};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 300; round++) {
        // Each thread takes a rotating, overlapping window, in its own order.
        const char *set[4];
        int idx[4];
        for (int k = 0; k < 4; k++) {
          // Thread 0 in round 3 gets 3, 4, 5, 6 and, stored back to front, asks for 6, 5, 4, 3.
          // Thread 2 in round 4 steps by 3, gets 6, 9, 0, 3 and asks for 3, 0, 9, 6. Locked in the
          // order given, one could hold 6 and wait for 3 while the other held 3 and waited for 6.
          idx[k] = (t + round + k * (t % 3 + 1)) % 12;
          set[3 - k] = names[idx[k]].c_str();
        }
        morvek_mutex_t *mx[4];
        ASSERT_EQ(file_lock_manager_acquire_many(m.get(), set, 4, mx), 0);
        for (int k = 0; k < 4; k++) {
          EXPECT_NE(mx[k], nullptr);
          // A path repeated within one set is counted once, or a thread would take its own second
          // hold for another thread's.
          bool dup = false;
          for (int j = 0; j < k; j++) dup |= idx[j] == idx[k];
          if (!dup && inside[idx[k]].fetch_add(1) != 0) overlap = true;
        }
        // The counters go down while the locks are still held. After the release, the next holder
        // could see an old count and report a false overlap.
        for (int k = 0; k < 4; k++) {
          bool dup = false;
          for (int j = 0; j < k; j++) dup |= idx[j] == idx[k];
          if (!dup) inside[idx[k]].fetch_sub(1);
        }
        file_lock_manager_release_many(m.get(), set, 4);
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_FALSE(overlap.load()) << "two threads held one path at once";
  for (const auto &n : names) EXPECT_EQ(file_lock_manager_is_locked(m.get(), n.c_str()), 0);
}

TEST(FileLock, PresetInterruptHoldsNothing) {
  auto m = make();
  const char *set[] = {"/x", "/y", "/z"};
  morvek_mutex_t *mx[3];
  volatile int flag = 1;
  morvek_intr_install(&flag);
  EXPECT_EQ(file_lock_manager_acquire_many(m.get(), set, 3, mx), FILE_LOCK_ERR_INTERRUPTED);
  // The flag is a local variable, so it is uninstalled before it goes out of scope. The zero-count
  // call below then gets its -1 without an interrupt pending.
  morvek_intr_install(nullptr);
  for (const char *p : set) EXPECT_EQ(file_lock_manager_is_locked(m.get(), p), 0);
  // The array was never initialised, so nulls here show that the interrupted call cleared every
  // slot.
  for (auto *x : mx) EXPECT_EQ(x, nullptr);
  EXPECT_EQ(file_lock_manager_acquire_many(m.get(), set, 0, mx), -1);
}

TEST(FileLock, ReadersBesideAcquireAreRaceFree) {
  auto m = make();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each round moves the depth through 1, 2, 1 and 0, so the reader can meet the entry in any of
    // these states.
    for (int i = 0; i < 2000; i++) {
      file_lock_manager_acquire(m.get(), "/hot", nullptr);
      file_lock_manager_acquire(m.get(), "/hot", nullptr);
      file_lock_manager_release(m.get(), "/hot");
      file_lock_manager_release(m.get(), "/hot");
    }
    done = true;
  });
  std::thread reader([&] {
    // The answers are dropped because either may be out of date once returned; the test is about
    // reading during changes, and only the final state is checked.
    while (!done.load()) {
      (void)file_lock_manager_is_locked(m.get(), "/hot");
      (void)file_lock_manager_owner(m.get(), "/hot");
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(file_lock_manager_is_locked(m.get(), "/hot"), 0);
}

TEST(FileLock, FreeSkipsAnEntryHeldElsewhere) {
  // A raw pointer, because the test frees the manager itself and an owning pointer would free it
  // again.
  file_lock_manager_t *m = file_lock_manager_new();
  ASSERT_NE(m, nullptr);
  file_lock_manager_acquire(m, "/mine", nullptr);
  file_lock_manager_release(m, "/mine");
  std::atomic<bool> held{false}, release{false};
  std::thread t([&] {
    LEAK_ON_PURPOSE_BEGIN();  // the manager must leave this entry behind
    file_lock_manager_acquire(m, "/busy", nullptr);
    LEAK_ON_PURPOSE_END();
    held = true;
    // Held until after the free; the skipped entry is never freed (by design).
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  while (!held.load()) std::this_thread::sleep_for(1ms);
  testing::internal::CaptureStderr();
  file_lock_manager_free(m);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("morvek: file_lock_manager_free: entry \"/busy\" still locked, skipping (contract violation)"),
            std::string::npos)
      << err;
  // Set only after the free, so the entry is held throughout it. The thread then ends without
  // releasing its path, since the manager it would pass is gone.
  release = true;
  t.join();
}

}  // namespace
