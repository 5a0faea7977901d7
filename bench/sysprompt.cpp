// Building the system prompt with 32 project documents of 128 KiB (a git
// repository 32 folders deep, run from the deepest), against `cat` reading the
// same files in this run (best of five each; target well under 100 ms).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "bench.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "system_prompt/sysprompt.h"

int main() {
  char tmpl[] = "/tmp/morvek-bench-sysprompt-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl, files;
  if (mkdir((dir + "/.git").c_str(), 0700) != 0) return 1;
  std::string doc;
  for (int i = 0; doc.size() < 128 * 1024; i++) doc += "- rule " + std::to_string(i) + ": keep the \u00e9dition tidy\n";
  doc.resize(128 * 1024);
  for (int level = 0; level < 32; level++) {
    if (level) {
      dir += "/d" + std::to_string(level);
      if (mkdir(dir.c_str(), 0700) != 0) return 1;
    }
    std::string path = dir + "/AGENTS.md";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f || fwrite(doc.data(), 1, doc.size(), f) != doc.size()) return 1;
    fclose(f);
    files += " '" + path + "'";
  }
  if (chdir(dir.c_str()) != 0) return 1;
  morvek_config_t cfg = {};
  morvek_sysprompt_opts_t opts = {};
  opts.quiet = true;
  size_t len = 0;
  double ours = bench::best_of(5, [&] {
    morvek_arena_t *a = morvek_arena_new(0);
    char *p = morvek_sysprompt_build(a, &cfg, &opts, nullptr);
    len = p ? strlen(p) : 0;
    morvek_arena_free(a);
  });
  std::string cat = "cat" + files + " >/dev/null";
  double peer = bench::best_of(5, [&] {
    if (system(cat.c_str()) != 0) fprintf(stderr, "cat failed\n");
  });
  printf("system prompt, 32 documents of 128 KiB: %zu bytes in %.1f ms (target < 100 ms); cat %.1f ms; ratio %.2f\n",
         len, ours * 1e3, peer * 1e3, ours / peer);
  system(("rm -rf '" + std::string(tmpl) + "'").c_str());
  return len > 32u * 128 * 1024 ? 0 : 1;
}
