// The tracker under parallel callers: readers (which reap), holders of a
// slot and adders at once, with every tracked pid found throughout.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/shell/shell.h"

extern char **environ;

namespace {

// POSIX_SPAWN_SETSID makes the child leader of its own session and group, so its pid is also its
// group id and a signal to that group cannot hit the test.
int spawn_sleep() {
  pid_t pid = -1;
  char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawnp(&pid, "sleep", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns an error number instead of setting errno, so only zero means that pid was
  // filled in.
  return rc == 0 ? pid : -1;
}

TEST(BgprocThreads, ReadersHoldersAndAddersTogether) {
  // This list is complete before the first thread starts and is not changed afterwards, so the
  // readers may walk it without a lock.
  std::vector<int> pids;
  for (int i = 0; i < 8; i++) {
    int pid = spawn_sleep();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(morvek_bgproc_reserve(), 0);
    ASSERT_EQ(morvek_bgproc_add(pid, "sleep 30", "", nullptr), 0);
    pids.push_back(pid);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&] {
      morvek_bgproc_info_t infos[MORVEK_BGPROC_MAX];
      while (!stop) {
        int n = morvek_bgproc_list(infos, MORVEK_BGPROC_MAX);
        if (n > MORVEK_BGPROC_MAX) misses++;
        for (int pid : pids) {
          morvek_bgproc_info_t info;
          // The children sleep for 30 s, so during the loops a pid that is absent or reported dead
          // can only come from the tracker. Misses are counted and checked once after the threads
          // have joined.
          if (morvek_bgproc_get(pid, &info) != 0 || !info.alive) misses++;
        }
        morvek_bgproc_count_alive();
      }
    });
  std::thread holder([&] {
    for (int i = 0; i < 500; i++) {
      // Release is paired only with a successful reserve, otherwise the holder would give back a
      // slot it never got.
      if (morvek_bgproc_reserve() == 0) morvek_bgproc_release();
    }
  });
  // Later pids go to a separate list because the readers are iterating over the first one.
  std::vector<int> more;
  for (int i = 0; i < 8; i++) {
    int pid = spawn_sleep();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(morvek_bgproc_add(pid, "sleep 30", "", nullptr), 0);
    more.push_back(pid);
  }
  holder.join();
  stop = true;
  for (auto &t : readers) t.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(morvek_bgproc_count(), 16);  // every held slot was given back
  for (int pid : pids) EXPECT_EQ(morvek_bgproc_signal(pid, SIGKILL), 0);
  for (int pid : more) EXPECT_EQ(morvek_bgproc_signal(pid, SIGKILL), 0);
  for (int pid : pids) {
    morvek_bgproc_info_t info;
    // Exit is noticed some time after the signal, so each pid is polled for up to 200 * 10 ms = 2
    // s.
    for (int k = 0; k < 200 && morvek_bgproc_get(pid, &info) == 0 && !info.exited; k++) usleep(10000);
    EXPECT_TRUE(info.exited);
  }
}

}  // namespace
