// Collecting 1 GiB of child output with capacity 0 (read and discarded)
// against `cat f | cat >/dev/null` on the same file, both timed in this run.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>

#include "runtime/proc/proc.h"

int main(int argc, char **argv) {
  // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
  // ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  long long mib = argc > 1 ? atoll(argv[1]) : 1024;
  const char *tmp = getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-collect.bin";
  // head reads the M suffix as 1048576 bytes, so the default of 1024 makes 1 GiB.
  std::string make = "head -c " + std::to_string(mib) + "M /dev/urandom > '" + file + "'";
  if (system(make.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", file.c_str());
    return 1;
  }
  using clk = std::chrono::steady_clock;
  // Both start far above any plausible time, so the first round replaces them.
  double best_ours = 1e9, best_peer = 1e9;
  for (int round = 0; round < 3; round++) {
    // The clock starts before the spawn, because the peer's time likewise includes starting its
    // shell and processes.
    auto t0 = clk::now();
    const char *av[] = {"cat", file.c_str(), nullptr};
    morvek_proc_t *p = nullptr;
    if (morvek_sys_spawn("cat", const_cast<char *const *>(av), true, nullptr, &p) != 0) return 1;
    morvek_collect_opts_t o{0, 0, false, nullptr, nullptr};
    uint64_t len = 0;
    int code = -1;
    int st = morvek_sys_proc_collect(p, &o, nullptr, &len, &code);
    auto t1 = clk::now();
    // With no room to keep output, truncation is the expected status here, together with exit code
    // 0. Anything else is reported, but the round's time still counts.
    if (st != MORVEK_PROC_TRUNCATED || code != 0) fprintf(stderr, "unexpected status %d exit %d\n", st, code);
    std::string peer = "cat '" + file + "' | cat >/dev/null";
    if (system(peer.c_str()) != 0) fprintf(stderr, "peer failed\n");
    // t1 ends our interval and starts the peer's, so the two runs sit next to each other in each
    // round.
    auto t2 = clk::now();
    double a = std::chrono::duration<double>(t1 - t0).count();
    double b = std::chrono::duration<double>(t2 - t1).count();
    if (a < best_ours) best_ours = a;
    if (b < best_peer) best_peer = b;
  }
  remove(file.c_str());
  printf("collect %lld MiB (capacity 0): ours %.3fs  cat|cat %.3fs  ratio ours/peer %.2fx (target <= 1.5x)\n", mib,
         best_ours, best_peer, best_ours / best_peer);
  return 0;
}
