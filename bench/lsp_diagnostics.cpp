// lsp_workspace_diagnostics over argv[1] (default 50) small C files with one
// error each, through clangd started fresh for the run, against
// `clang -fsyntax-only` run on the same files one after another, in the same
// run. The first call includes clangd's start; a second call over the
// unchanged files answers from the diagnostics already pushed.
// Targets: first call at most 2x the peer; second call at most 0.1x.
//
// Figures of this stop (Release, 15-core machine shared with other builds; three runs):
//   50 files: clang 3.09 s, first call 2.10 s (0.68x), second call 0.0032 s (0.0010x)
//             clang 3.17 s, first call 2.50 s (0.79x), second call 0.0083 s (0.0026x)
//             clang 3.45 s, first call 2.17 s (0.63x), second call 0.0033 s (0.0010x)
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench.h"
#include "ext/lsp.h"
#include "runtime/core/arena.h"

extern char **environ;

namespace {

bool write_all(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wbe");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

int run(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const auto &w : words) argv.push_back(const_cast<char *>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

}  // namespace

int main(int argc, char **argv) {
  int files = argc > 1 ? atoi(argv[1]) : 50;
  if (files < 1 || files > 50) files = 50;
  char tmpl[] = "/tmp/morvek-bench-lsp-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  write_all(dir + "/compile_flags.txt", "-std=c11\n");
  std::vector<std::string> paths;
  for (int i = 0; i < files; i++) {
    std::string p = dir + "/f" + std::to_string(i) + ".c";
    std::string text = "#include <stdio.h>\n\nstatic int helper" + std::to_string(i) +
                       "(int x) { return x * 2; }\n\nint entry" + std::to_string(i) +
                       "(void) {\n  printf(\"%d\\n\", helper" + std::to_string(i) + "(3));\n  return missing_" +
                       std::to_string(i) + ";\n}\n";
    write_all(p, text);
    paths.push_back(p);
  }
  if (chdir(dir.c_str()) != 0) return 1;
  setenv("MORVEK_LSP_BACKGROUND_INDEX", "0", 1);

  double peer = bench::best_of(1, [&] {
    for (const auto &p : paths) run({"clang", "-fsyntax-only", "-std=c11", p});
  });

  morvek_arena_t *tools = morvek_arena_new(0);
  if (morvek_lsp_register_tools(nullptr, tools) != 0) {
    fprintf(stderr, "needs clangd on PATH\n");
    return 1;
  }
  std::vector<const char *> list;
  for (const auto &p : paths) list.push_back(p.c_str());
  const char *text = nullptr;
  int errors = 0;
  auto call = [&] {
    morvek_arena_t *a = morvek_arena_new(0);
    int rc = morvek_lsp_workspace_diagnostics(list.data(), (int)list.size(), "error", 0, a, &text);
    errors = 0;
    if (rc == 0)
      for (const char *q = text; (q = strstr(q, "error:")); q++) errors++;
    morvek_arena_free(a);
    return rc;
  };
  auto t0 = bench::clk::now();
  int rc1 = call();
  double first = bench::seconds_since(t0);
  int errors1 = errors;
  t0 = bench::clk::now();
  int rc2 = call();
  double second = bench::seconds_since(t0);
  morvek_lsp_shutdown();
  morvek_arena_free(tools);

  printf("lsp_workspace_diagnostics over %d files (one error each)\n", files);
  printf("  clang -fsyntax-only, one after another: %.3f s\n", peer);
  printf("  first call (clangd started fresh):     %.3f s  ratio %.2fx  (rc=%d, %d errors)\n", first, first / peer,
         rc1, errors1);
  printf("  second call, files unchanged:          %.4f s  ratio %.4fx  (rc=%d, %d errors)\n", second, second / peer,
         rc2, errors);
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return rc1 == 0 && rc2 == 0 && errors1 == files && errors == files ? 0 : 1;
}
