// text_transform sort of 1 MiB of generated lines against LC_ALL=C sort on
// the same bytes, in the same run (best of five each; the peer's process
// start is part of its time, as a shell user would pay it). Target: within 2x.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench.h"
#include "tools/families.h"

// Builds reproducible random text, sorts it once through the tool handler and once through the
// system command, and compares both speed and result. The same bytes travel two ways: written to a
// temporary file for the command, and escaped into JSON arguments for the handler. The last output
// of each side is kept, so a fast but different sort fails the run with exit status 1.
int main() {
  std::string text;
  unsigned seed = 12345;
  // A line is 4 to 43 characters plus its newline, so the last one adds at most 44 bytes and the
  // 64-byte margin keeps the text under 1 MiB.
  while (text.size() < 1048576 - 64) {
    seed = seed * 1103515245 + 12345;
    int len = 4 + static_cast<int>((seed >> 16) % 40);
    for (int k = 0; k < len; k++) {
      seed = seed * 1103515245 + 12345;
      text += static_cast<char>(' ' + (seed >> 16) % 95);
    }
    text += '\n';
  }
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-sort.txt";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) return 1;

  if (morvek_tool_text_register() != 4) return 1;
  const morvek_tool_def_t *tool = morvek_tools_find("text_transform");
  morvek_arena_t *arena = morvek_arena_new(0);
  // The lines draw on printable ASCII from space to '~', quotes and backslashes included, so
  // unescaped text would break the JSON.
  std::string args = std::string("{\"op\":\"sort\",\"input\":\"") +
                     morvek_json_escape_dup_n(arena, text.data(), text.size()) + "\"}";
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args.c_str(), args.size(), arena, &v) != 0) return 1;
  morvek_harness_config_t cfg{};
  std::string ours_text;
  double ours = bench::best_of(5, [&] {
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_tool_output_t out{};
    if (tool->handler(v, a, &cfg, &out, nullptr) != 0) exit(1);
    // Copied while this run's arena is still alive, for the comparison at the end.
    ours_text = out.text;
    morvek_arena_free(a);
  });
  std::string cmd = "LC_ALL=C sort " + path + " > " + path + ".out";
  double theirs = bench::best_of(5, [&] {
    if (system(cmd.c_str()) != 0) exit(1);
  });
  FILE *o = fopen((path + ".out").c_str(), "rb");
  std::string peer;
  char buf[65536];
  size_t n;
  while (o && (n = fread(buf, 1, sizeof buf, o)) > 0) peer.append(buf, n);
  if (o) fclose(o);
  remove(path.c_str());
  remove((path + ".out").c_str());
  morvek_arena_free(arena);
  printf("text_transform sort %zu bytes: %.4f s; LC_ALL=C sort: %.4f s; ratio %.2f (target <= 2.0)%s\n", text.size(),
         ours, theirs, ours / theirs, peer == ours_text ? "" : "  OUTPUT DIFFERS");
  return peer == ours_text ? 0 : 1;
}
