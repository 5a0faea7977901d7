// JSON parse of a generated file (about 100 MB by default, or argv[1] MB) of
// objects, strings with escapes, integers and doubles, against python3's
// json.load on the same file in this run (best of three each, reading the file
// included on both sides). Target: faster than python3. Also times the writer.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "runtime/json/json.h"

namespace {

using clk = std::chrono::steady_clock;

// Has python3 generate a JSON file, then in three rounds reads it whole, parses it into an arena
// and writes the tree back out as text. Parsing and writing are timed separately and each keeps
// its shortest time. A python3 child then loads the same file three times and prints its own best.
// The file is removed only after that child has ended.
std::string slurp(const std::string &path) {
  std::string data;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return data;
  char buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

}  // namespace

int main(int argc, char **argv) {
  int mb = argc > 1 ? atoi(argv[1]) : 100;
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-json.json";
  std::string gen =
      "python3 -c 'import json, random, sys\n"
      "random.seed(1)\n"
      "words = [\"alpha\", \"beta\", \"gamma\", \"caf\\u00e9\", \"line\\nbreak\", \"quote\\\"d\", \"\\u4e2d\\u6587\"]\n"
      "def rec(i):\n"
      " return {\"id\": i, \"name\": random.choice(words) * random.randrange(1, 6), \"score\": random.random() * 1000,\n"
      "  \"tags\": [random.choice(words) for _ in range(4)], \"ok\": i % 3 == 0, \"none\": None,\n"
      "  \"pos\": [random.uniform(-180, 180), random.uniform(-90, 90)], \"n\": random.randrange(-10**12, 10**12)}\n"
      "out = open(sys.argv[1], \"w\", encoding=\"utf-8\")\n"
      "out.write(\"[\")\n"
      "size, i = 0, 0\n"
      "while size < " +
      std::to_string(mb) +
      " * 1000000:\n"
      " s = (\",\" if i else \"\") + json.dumps(rec(i), ensure_ascii=(i % 2 == 0))\n"
      " out.write(s); size += len(s.encode()); i += 1\n"
      "out.write(\"]\")' '" +
      path + "'";
  if (system(gen.c_str()) != 0) {
    fprintf(stderr, "cannot generate %s\n", path.c_str());
    return 1;
  }

  double best = 1e9, best_write = 1e9;
  size_t bytes = 0, out_len = 0;
  for (int round = 0; round < 3; round++) {
    // Reading the file and creating the arena fall inside the parse time. The arena is new in each
    // round and is released at the end of the loop body, after the last timestamp.
    auto t0 = clk::now();
    std::string data = slurp(path);
    morvek_arena_ptr arena(morvek_arena_new(1 << 20));
    const morvek_json_value_t *root = nullptr;
    int rc = morvek_json_parse(data.data(), data.size(), arena.get(), &root);
    auto t1 = clk::now();
    if (rc != 0) {
      fprintf(stderr, "parse failed: %d\n", rc);
      return 1;
    }
    // The writer shares the arena with the parsed tree, so both last until the round ends; its
    // length has to be read before then.
    morvek_json_writer_t *w = morvek_json_writer_new(arena.get());
    morvek_json_writer_value(w, root);
    const char *text = morvek_json_writer_finish(w);
    auto t2 = clk::now();
    if (!text) return 1;
    bytes = data.size();
    out_len = w->len;
    double s = std::chrono::duration<double>(t1 - t0).count();
    double ws = std::chrono::duration<double>(t2 - t1).count();
    if (s < best) best = s;
    if (ws < best_write) best_write = ws;
  }

  // The timer covers opening, decoding and parsing, to match the read on our side, but not the
  // interpreter's start.
  std::string py = "python3 -c 'import json, sys, time\nb = 1e9\nfor i in range(3):\n"
                   " t = time.perf_counter(); json.load(open(sys.argv[1], encoding=\"utf-8\"));"
                   " b = min(b, time.perf_counter() - t)\nprint(b)' '" +
                   path + "'";
  FILE *p = popen(py.c_str(), "r");
  double peer = -1;
  // If python cannot be started or prints no number, peer is -1 and the ratio below prints as
  // 0.00.
  if (!p || fscanf(p, "%lf", &peer) != 1) peer = -1;
  if (p) pclose(p);
  remove(path.c_str());

  // Rates use decimal megabytes: 100 MB in 0.5 s prints 200 MB/s.
  printf("json parse %.1f MB: ours %.3fs (%.0f MB/s)  python3 json.load %.3fs  ratio ours/peer %.2fx (target < 1x)\n",
         bytes / 1e6, best, bytes / 1e6 / best, peer, peer > 0 ? best / peer : 0.0);
  // The rate is based on the length of the text written, which need not equal the input's.
  printf("json write %.1f MB: ours %.3fs (%.0f MB/s)\n", out_len / 1e6, best_write, out_len / 1e6 / best_write);
  return 0;
}
