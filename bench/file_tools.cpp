// search_files and file_hash through the dispatcher against their peers in
// the same run (best of three, files cached): the own engine over a tree
// (argv[1], default /usr/include) against grep -rE, the rg path against rg,
// and file_hash of a file of argv[2] MiB (default 1024) against sha256sum
// with the hardware SHA extensions masked (OPENSSL_ia32cap).
// Targets: own engine within 3x of grep, with rg within 1.5x of rg, file_hash
// within 1.5x of sha256sum.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench.h"
#include "runtime/core/arena.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

size_t dispatch(const char *tool, const std::string &args) {
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_api_tool_call_t call{};
  call.id = "bench";
  call.name = tool;
  call.arguments = args.c_str();
  morvek_tool_result_t r;
  morvek_tools_dispatch(&call, a, nullptr, &r);
  size_t n = strlen(r.output);
  morvek_arena_free(a);
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  std::string tree = argc > 1 ? argv[1] : "/usr/include";
  size_t mib = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1024;
  if (morvek_tool_files_register() < 0 || morvek_tool_inspect_register() < 0) return 1;
  // A pattern that never matches: every file is read and scanned.
  const std::string pat = "zq_never_[0-9]+_matched|qqzz_absent";
  std::string args = "{\"path\":\"" + tree + "\",\"pattern\":\"" + pat + "\"}";

  std::string path_env = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);  // no rg: the own engine
  double t_own = bench::best_of(3, [&] { dispatch("search_files", args); });
  setenv("PATH", path_env.c_str(), 1);
  double t_grep = bench::best_of(3, [&] { run("grep -rE '" + pat + "' '" + tree + "' 2>/dev/null"); });
  printf("search_files own engine over %s: %.3f s  grep -rE %.3f s  ratio %.2fx (target <= 3x)\n", tree.c_str(), t_own,
         t_grep, t_own / t_grep);
  if (!run("command -v rg").empty()) {
    double t_ours = bench::best_of(3, [&] { dispatch("search_files", args); });
    double t_rg = bench::best_of(3, [&] { run("rg '" + pat + "' '" + tree + "' 2>/dev/null"); });
    printf("search_files with rg: %.3f s  rg %.3f s  ratio %.2fx (target <= 1.5x)\n", t_ours, t_rg, t_ours / t_rg);
  }

  const char *tmp = getenv("TMPDIR");
  std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-file-hash.bin";
  {
    FILE *f = fopen(file.c_str(), "wb");
    std::vector<unsigned char> chunk(1 << 20);
    uint64_t x = 88172645463325252ULL;
    for (size_t m = 0; f && m < mib; m++) {
      for (auto &c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<unsigned char>(x);
      }
      if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) break;
    }
    if (!f || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", file.c_str());
      return 1;
    }
  }
  std::string hargs = "{\"path\":\"" + file + "\"}";
  double t_hash = bench::best_of(3, [&] { dispatch("file_hash", hargs); });
  double t_sum = bench::best_of(3, [&] { run("OPENSSL_ia32cap=:~0x20000000 sha256sum '" + file + "'"); });
  printf("file_hash %zu MiB: %.3f s  sha256sum (no SHA extensions) %.3f s  ratio %.2fx (target <= 1.5x)\n", mib,
         t_hash, t_sum, t_hash / t_sum);
  remove(file.c_str());
  return 0;
}
