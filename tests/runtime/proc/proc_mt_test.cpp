// Child programs spawned from several threads at once: no child inherits
// another thread's pipe ends (which would hold back its end of output), and
// every collect returns its own child's output.
#include <string>
#include <thread>
#include <vector>

#include "runtime/proc/proc.h"
#include "support/testkit.h"

namespace {

// Lines of `ls /proc/self/fd` in a child spawned while nothing else runs:
// what every child inherits from the test process itself.
int baseline_fds() {
  const char *argv[] = {"sh", "-c", "ls /proc/self/fd | wc -l", nullptr};
  morvek_proc_t *p = nullptr;
  if (morvek_sys_spawn("/bin/sh", const_cast<char *const *>(argv), false, nullptr, &p) != 0) return -1;
  char buf[64];
  uint64_t len = 0;
  int code = -1;
  morvek_collect_opts_t o{sizeof buf, 20000, false, nullptr, nullptr};
  morvek_sys_proc_collect(p, &o, buf, &len, &code);
  return std::stoi(std::string(buf, len));
}

TEST(ProcThreads, ConcurrentSpawnsKeepTheirPipesToThemselves) {
  const int base = baseline_fds();
  ASSERT_GE(base, 4);
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([t, base, &bad] {
      for (int i = 0; i < 25; i++) {
        std::string tag = std::to_string(t) + ":" + std::to_string(i);
        std::string script = "echo " + tag + "; ls /proc/self/fd | wc -l";
        const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
        morvek_proc_t *p = nullptr;
        if (morvek_sys_spawn("/bin/sh", const_cast<char *const *>(argv), false, nullptr, &p) != 0) {
          bad[t]++;
          continue;
        }
        char buf[256];
        uint64_t len = 0;
        int code = -1;
        morvek_collect_opts_t o{sizeof buf, 20000, false, nullptr, nullptr};
        int st = morvek_sys_proc_collect(p, &o, buf, &len, &code);
        std::string out(buf, len);
        // More descriptors than a lone child has means another thread's pipe leaked in.
        if (st != MORVEK_PROC_FINISHED || code != 0 || out.rfind(tag + "\n", 0) != 0 ||
            std::stoi(out.substr(tag.size() + 1)) != base)
          bad[t]++;
      }
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < 6; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
