// Child programs spawned from several threads at once: no child inherits
// another thread's pipe ends (which would hold back its end of output), and
// every collect returns its own child's output.
#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/text/base64.h"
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

// Threads open files, sockets and temporaries through the program's calls
// while others spawn children: a descriptor opened without close-on-exec at
// the moment of a spawn would show up in that child (a config file holding
// the API key, say). Every child must see exactly what a lone child sees.
TEST(ProcThreads, DescriptorsOpenedMeanwhileNeverReachAChild) {
  const int base = baseline_fds();
  ASSERT_GE(base, 4);
  testkit::TempDir dir;
  const std::string cfg = dir.file("config");
  testkit::write_file(cfg, "model = m\napi_key = sk-secret\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> openers;
  for (int t = 0; t < 3; t++) {
    openers.emplace_back([&, t] {
      int n = 0;
      while (!stop.load()) {
        // Held open a moment, as a real reader would, so spawns fall inside.
        int fd = morvek_sys_open(cfg.c_str(), O_RDONLY, 0);
        FILE *f = morvek_sys_fopen(cfg.c_str(), "r");
        usleep(500);
        if (fd >= 0) close(fd);
        if (f) fclose(f);
        morvek_config_t c;
        morvek_config_defaults(&c);
        morvek_config_load(cfg.c_str(), &c);
        std::string tmpl = dir.file("t" + std::to_string(t) + "-" + std::to_string(n++) + "-XXXXXX.log");
        int tfd = morvek_sys_mkstemps(tmpl.data(), 4);
        int sfd = morvek_sys_socket(AF_INET, SOCK_STREAM, 0);
        usleep(500);
        if (tfd >= 0) {
          close(tfd);
          unlink(tmpl.c_str());
        }
        if (sfd >= 0) close(sfd);
        morvek_file_write_atomic(dir.file("w" + std::to_string(t)).c_str(), "x", 1, 0);
        morvek_b64_decode_to_file("eA==", 4, dir.file("b" + std::to_string(t)).c_str(), nullptr);
      }
    });
  }
  int leaked = 0, failed = 0;
  std::vector<std::thread> spawners;
  std::atomic<int> leaks{0}, fails{0};
  for (int t = 0; t < 3; t++) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 40; i++) {
        const char *argv[] = {"sh", "-c", "ls /proc/self/fd | wc -l", nullptr};
        morvek_proc_t *p = nullptr;
        if (morvek_sys_spawn("/bin/sh", const_cast<char *const *>(argv), false, nullptr, &p) != 0) {
          fails++;
          continue;
        }
        char buf[64];
        uint64_t len = 0;
        int code = -1;
        morvek_collect_opts_t o{sizeof buf, 20000, false, nullptr, nullptr};
        if (morvek_sys_proc_collect(p, &o, buf, &len, &code) != MORVEK_PROC_FINISHED || code != 0) {
          fails++;
          continue;
        }
        if (std::stoi(std::string(buf, len)) != base) leaks++;
      }
    });
  }
  for (auto &th : spawners) th.join();
  stop = true;
  for (auto &th : openers) th.join();
  leaked = leaks.load();
  failed = fails.load();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(leaked, 0) << "children saw descriptors opened by other threads";
}

}  // namespace
