// edit_file through the dispatcher against its peer in the same run (best of
// three, files cached): an exact one-token edit of a file of argv[1] MiB
// (default 100) against sed -i 's/OLD/NEW/' on a copy of the same file, and a
// fuzzy edit at the matcher's limits (512-byte needle, 16 KiB region, an
// occurrence number set, so every position and window size is measured).
// Targets: exact within 3x of sed -i; the fuzzy edit under 2 s.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>

#include "bench.h"
#include "runtime/core/arena.h"
#include "tools/files/files.h"
#include "tools/framework/dispatch.h"

namespace {

int dispatch(const char *tool, const std::string &args, std::string *out = nullptr) {
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_api_tool_call_t call{};
  call.id = "bench";
  call.name = tool;
  call.arguments = args.c_str();
  morvek_harness_config_t cfg{};
  cfg.auto_approve = 1;
  morvek_tool_result_t r;
  int rc = morvek_tools_dispatch(&call, a, &cfg, &r);
  if (out) *out = r.output;
  morvek_arena_free(a);
  return rc;
}

bool write_all(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100;
  if (morvek_tool_edit_register() < 0) return 1;
  char dir_tmpl[] = "/tmp/morvek-bench-edit-XXXXXX";
  if (!mkdtemp(dir_tmpl)) return 1;
  std::string dir = dir_tmpl;

  // A text file with one OLDTOKEN line in its middle.
  std::string text;
  text.reserve(mib << 20);
  bool placed = false;
  for (size_t i = 0; text.size() < (mib << 20); i++) {
    text += "line " + std::to_string(i) + " of some ordinary source text, nothing to see here\n";
    if (!placed && text.size() >= (mib << 19)) text += "the OLDTOKEN sits here\n", placed = true;
  }
  std::string ours = dir + "/ours.txt", peer = dir + "/peer.txt";
  if (!write_all(ours, text) || !write_all(peer, text)) return 1;
  const char *swap[2][2] = {{"OLDTOKEN", "NEWTOKEN"}, {"NEWTOKEN", "OLDTOKEN"}};
  int turn = 0, failures = 0;
  double t_ours = bench::best_of(3, [&] {
    const char **s = swap[turn++ % 2];
    std::string args = std::string("{\"file_path\":\"") + ours + "\",\"old_string\":\"" + s[0] +
                       "\",\"new_string\":\"" + s[1] + "\"}";
    std::string out;
    if (dispatch("edit_file", args, &out) != 0) {
      failures++;
      fprintf(stderr, "edit_file: %s\n", out.c_str());
    }
  });
  turn = 0;
  double t_sed = bench::best_of(3, [&] {
    const char **s = swap[turn++ % 2];
    std::string cmd = std::string("sed -i 's/") + s[0] + "/" + s[1] + "/' '" + peer + "'";
    if (system(cmd.c_str()) != 0) failures++;
  });
  printf("exact edit, %zu MiB: morvek %.3f s, sed -i %.3f s, ratio %.2f (target <= 3.00)\n", mib, t_ours, t_sed,
         t_sed > 0 ? t_ours / t_sed : 0.0);

  // Fuzzy at the limits: the whole 16 KiB file is the region.
  std::mt19937 rng(11);
  std::string region;
  while (region.size() < 16384 - 1) region += static_cast<char>('a' + rng() % 26);
  region += '\n';
  std::string needle = region.substr(8000, 512);
  needle[100] = '#';  // a typo: the match is fuzzy
  std::string fz = dir + "/fuzzy.txt";
  if (!write_all(fz, region)) return 1;
  std::string out;
  double t_fuzzy = bench::best_of(3, [&] {
    std::string args = "{\"file_path\":\"" + fz + "\",\"old_string\":\"" + needle +
                       "\",\"new_string\":\"X\",\"match_mode\":\"fuzzy\",\"location\":{\"nth_occurrence\":1},"
                       "\"dry_run\":true}";
    if (dispatch("edit_file", args, &out) != 0) {
      failures++;
      fprintf(stderr, "fuzzy edit_file: %.200s\n", out.c_str());
    }
  });
  printf("fuzzy edit, 512-byte needle over 16384 bytes with nth_occurrence: %.3f s (target < 2.00 s)\n", t_fuzzy);

  unlink(ours.c_str());
  unlink(peer.c_str());
  unlink(fz.c_str());
  rmdir(dir.c_str());
  return failures ? 1 : 0;
}
