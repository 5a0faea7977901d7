// Shared pieces of the fuzz targets that write files or run programs: a
// fresh folder of the process's own to work in, emptied after each input,
// and a watchdog that raises the interrupt flag when one input runs too long.
#pragma once
#include <dirent.h>
#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/core/arena.h"

namespace fuzz {

// Output cap of the one-shot decoders under test.
const uint64_t kCap = 1 << 20;

typedef int (*capped_fn)(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len, uint64_t max_out);

// A capped one-shot decoder must end in a code, with no more than the cap.
inline void one_shot_capped(capped_fn fn, const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return;
  uint8_t *out = nullptr;
  uint64_t len = 0;
  if (fn(data, size, arena, &out, &len, kCap) == 0 && len > kCap) __builtin_trap();
  morvek_arena_free(arena);
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// Removes everything below `dir`, the folder itself kept.
inline void empty_dir(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = dir + "/" + e->d_name;
    chmod(p.c_str(), 0700);  // members may have come without write permission
    nftw(p.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  closedir(d);
}

// The process's own fresh folder under TMPDIR (or /tmp), made the current
// directory on first use and removed at exit.
inline const std::string &work_dir() {
  static const std::string s_dir = [] {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/morvek-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) abort();
    static std::string s_keep = tmpl;
    atexit([] {
      empty_dir(s_keep);
      rmdir(s_keep.c_str());
    });
    return tmpl;
  }();
  return s_dir;
}

// Names of the entries of a folder, "." and ".." left out.
inline std::string entries(const std::string &dir) {
  std::string names;
  DIR *d = opendir(dir.c_str());
  if (!d) return "?";
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names += std::string(e->d_name) + "\n";
  closedir(d);
  return names;
}

inline int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Raises *flag once the armed deadline passes, or when `over` says the input
// has grown too much (both looked at every millisecond by a thread of its
// own); the engines under test poll the flag and stop with -4.
class watchdog {
 public:
  explicit watchdog(volatile int *flag, bool (*over)() = nullptr) : flag_(flag), over_(over) {
    std::thread([this] {
      for (;;) {
        int64_t d = deadline_.load();
        if (d && (now_ms() > d || (over_ && over_()))) *flag_ = 1;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
      }
    }).detach();
  }
  void arm(int ms) {
    *flag_ = 0;
    deadline_.store(now_ms() + ms);
  }
  void disarm() {
    deadline_.store(0);
    *flag_ = 0;
  }

 private:
  volatile int *flag_;
  bool (*over_)();
  std::atomic<int64_t> deadline_{0};
};

}  // namespace fuzz
