// The repository map against Universal Ctags run alone with the map's own
// argument list, on a generated tree whose ctags output stays below 2000
// entries (so neither the entry limit nor the time-out cuts a run). In one
// run, interleaved, best of each: a cold morvek_repomap_build (collect, rank,
// format) and a warm morvek_repomap_cached query (rank and format only).
// Targets: build <= 1.5x ctags, warm query <= 0.2x ctags.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench.h"
#include "ext/repomap.h"
#include "ext/repomap_cache.h"
#include "runtime/core/arena.h"
#include "runtime/core/thread.h"
#include "runtime/proc/proc.h"

namespace {

// 48 C files of 12 functions and 2 structs, 24 Python files of 8 functions
// and a class, in a few folders: about 1100 tags.
bool make_tree(const std::string &root) {
  std::string make = "rm -rf '" + root + "' && mkdir -p '" + root + "' && cd '" + root +
                     "' && python3 -c '\n"
                     "import os\n"
                     "for d in range(6):\n"
                     "  os.makedirs(\"src/mod%d\" % d, exist_ok=True)\n"
                     "  os.makedirs(\"py/pkg%d\" % d, exist_ok=True)\n"
                     "for f in range(48):\n"
                     "  with open(\"src/mod%d/file%02d.c\" % (f % 6, f), \"w\") as o:\n"
                     "    o.write(\"#include <stdio.h>\\n\\n\")\n"
                     "    for s in range(2):\n"
                     "      o.write(\"struct rec_%d_%d {\\n  int a;\\n  char *b;\\n};\\n\\n\" % (f, s))\n"
                     "    for i in range(12):\n"
                     "      o.write(\"int parse_item_%d_%d(const char *text, int len) {\\n\" % (f, i))\n"
                     "      o.write(\"  int n = 0;\\n  for (int k = 0; k < len; k++) n += text[k];\\n\")\n"
                     "      o.write(\"  return n;\\n}\\n\\n\")\n"
                     "for f in range(24):\n"
                     "  with open(\"py/pkg%d/mod%02d.py\" % (f % 6, f), \"w\") as o:\n"
                     "    o.write(\"class Loader%d:\\n    pass\\n\\n\" % f)\n"
                     "    for i in range(8):\n"
                     "      o.write(\"def load_config_%d_%d(path, mode):\\n    return path\\n\\n\" % (f, i))\n"
                     "'";
  return system(make.c_str()) == 0;
}

// Ctags with the map's argument list, its output read and dropped.
bool run_ctags_alone(const char *ctags, uint64_t *lines) {
  morvek_spawn_opts_t so{MORVEK_STDERR_NULL, nullptr, nullptr};
  morvek_proc_t *p = nullptr;
  if (morvek_sys_spawn(ctags, const_cast<char *const *>(morvek_repomap_ctags_argv()), false, &so, &p) != 0)
    return false;
  morvek_collect_opts_t co{};
  co.on_line = [](const char *, size_t, void *user) {
    ++*static_cast<uint64_t *>(user);
    return 0;
  };
  co.user_data = lines;
  uint64_t len = 0;
  int code = -1;
  return morvek_sys_proc_collect(p, &co, nullptr, &len, &code) == MORVEK_PROC_FINISHED && code == 0;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 15;
  if (!morvek_repomap_have_ctags()) {
    fprintf(stderr, "needs Universal Ctags\n");
    return 1;
  }
  const char *ctags = morvek_repomap_ctags_path();
  const char *tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-repomap";
  if (!make_tree(root) || chdir(root.c_str()) != 0) {
    fprintf(stderr, "cannot make the tree\n");
    return 1;
  }
  uint64_t tags = 0;
  if (!run_ctags_alone(ctags, &tags)) {
    fprintf(stderr, "ctags failed\n");
    return 1;
  }
  const char *query = "parse item config";
  morvek_repomap_cache_t *cache = morvek_repomap_cache_new();
  morvek_mutex_t *mu = morvek_mutex_new(0);
  morvek_arena_t *arena = morvek_arena_new(0);
  size_t map_bytes = strlen(morvek_repomap_cached(cache, mu, arena, query, 0, nullptr));
  size_t cached_entries = cache->count;

  double best_ctags = 1e300, best_build = 1e300, best_warm = 1e300;
  for (int r = 0; r < rounds; r++) {
    uint64_t n = 0;
    best_ctags = std::min(best_ctags, bench::best_of(1, [&] { run_ctags_alone(ctags, &n); }));
    best_build = std::min(best_build, bench::best_of(1, [&] {
      morvek_arena_reset(arena);
      morvek_repomap_build(arena, query, 0, nullptr);
    }));
    best_warm = std::min(best_warm, bench::best_of(1, [&] {
      morvek_arena_reset(arena);
      morvek_repomap_cached(cache, mu, arena, query, 0, nullptr);
    }));
  }
  morvek_arena_free(arena);
  morvek_repomap_cache_free(cache);
  morvek_mutex_free(mu);
  if (chdir("/") == 0) {
    std::string clean = "rm -rf '" + root + "'";
    if (system(clean.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", root.c_str());
  }
  printf("repomap over %llu ctags entries (%zu cached, map %zu bytes), best of %d:\n", (unsigned long long)tags,
         cached_entries, map_bytes, rounds);
  printf("  ctags alone            %8.2f ms\n", best_ctags * 1e3);
  printf("  morvek_repomap_build   %8.2f ms  ratio %.2fx (target <= 1.5x)\n", best_build * 1e3,
         best_build / best_ctags);
  printf("  warm cached query      %8.2f ms  ratio %.3fx (target <= 0.2x)\n", best_warm * 1e3,
         best_warm / best_ctags);
  return 0;
}
