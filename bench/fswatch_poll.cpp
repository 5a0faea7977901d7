// A polling snapshot of 50k files against `find . -printf '%T@ %s %i\n'` over
// the same tree, both timed in this run (best of five).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "runtime/core/arena.h"
#include "runtime/platform/fswatch.h"

// Builds a tree of 100 directories, watches it recursively in polling mode, and times five polls,
// each followed by a find run over the same files. Each side keeps its shortest time. The cursor
// returned by one poll goes into the next, so the rounds form one continuing sequence. The tree is
// deleted before the result is printed.
int main(int argc, char **argv) {
  int files = argc > 1 ? atoi(argv[1]) : 50000;
  const char *tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-fswatch";
  // Clears what an earlier run left, then spreads the files by i % 100: file 12345 goes to
  // d45/file12345.txt, and 50000 files make 500 per directory.
  std::string make = "rm -rf '" + root + "' && mkdir -p '" + root + "' && cd '" + root +
                     "' && for d in $(seq 0 99); do mkdir d$d; done && "
                     "python3 -c 'import sys\nfor i in range(" +
                     std::to_string(files) + "): open(\"d%d/file%05d.txt\" % (i % 100, i), \"w\").write(\"x\")'";
  if (system(make.c_str()) != 0) {
    fprintf(stderr, "cannot make the tree\n");
    return 1;
  }
  using clk = std::chrono::steady_clock;
  // Creating the watcher and adding the root happen before the first timestamp, so only the polls
  // are measured.
  morvek_fswatch_ptr w(morvek_fswatch_new(MORVEK_FSWATCH_POLLING));
  morvek_fswatch_add(w.get(), root.c_str(), MORVEK_FSWATCH_RECURSIVE);
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint64_t cursor = 0;
  double best_ours = 1e9, best_peer = 1e9;
  for (int round = 0; round < 5; round++) {
    auto t0 = clk::now();
    morvek_fswatch_event_t *ev = nullptr;
    uint64_t n = 0;
    if (morvek_fswatch_poll(w.get(), arena.get(), cursor, &ev, &n, &cursor) != 0) return 1;
    auto t1 = clk::now();
    // Modification time, size and inode make find look up each file's metadata, not just its name.
    // This time includes starting the shell and find.
    std::string peer = "cd '" + root + "' && find . -printf '%T@ %s %i\\n' >/dev/null";
    if (system(peer.c_str()) != 0) fprintf(stderr, "peer failed\n");
    auto t2 = clk::now();
    double a = std::chrono::duration<double>(t1 - t0).count();
    double b = std::chrono::duration<double>(t2 - t1).count();
    if (a < best_ours) best_ours = a;
    if (b < best_peer) best_peer = b;
    morvek_arena_reset(arena.get());
  }
  system(("rm -rf '" + root + "'").c_str());
  printf("polling snapshot of %d files: ours %.3fs  find %.3fs  ratio ours/peer %.2fx (target <= 2x)\n", files,
         best_ours, best_peer, best_ours / best_peer);
  return 0;
}
