// yaml_to_json of a generated 1 MiB subset document (mappings, sequences,
// quoted and plain scalars, flow collections, block scalars) against
// python3-yaml's safe_load followed by json.dumps on the same file, timed in
// the same run (best of five, interpreter start excluded). Target: faster.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "bench.h"
#include "tools/families.h"

// Generates a YAML document, converts it through the tool handler in this process, then has a
// Python child time its own conversion of the same text. The handler receives the document as an
// escaped JSON string, while Python reads it from a temporary file and prints its best time, which
// is read back through a pipe. Only speed is compared; the two JSON results are not checked
// against each other.
int main() {
  std::string doc = "# generated\n";
  // A record runs to about 330 bytes at four-digit indexes, so stopping 400 short keeps the
  // document under 1 MiB.
  for (int i = 0; doc.size() < 1048576 - 400; i++) {
    doc += "item" + std::to_string(i) + ":\n";
    doc += "  name: \"entry " + std::to_string(i) + " with \\\"quotes\\\" and caf\\u00e9\"\n";
    doc += "  enabled: " + std::string(i % 2 ? "true" : "false") + "\n";
    doc += "  count: " + std::to_string(i * 37) + "\n";
    doc += "  ratio: 0." + std::to_string(i % 1000) + "\n";
    doc += "  tags: [alpha, beta, 'gamma delta', " + std::to_string(i) + "]\n";
    doc += "  owner: {id: " + std::to_string(i) + ", login: user" + std::to_string(i) + "}\n";
    doc += "  steps:\n    - run: make all\n      timeout: 30\n    - plain text value here\n";
    // Inside a block scalar the # belongs to the text, so it must survive the conversion.
    doc += "  notes: |\n    first line of notes\n    second line # not a comment\n";
  }
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-yaml.yaml";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f || fwrite(doc.data(), 1, doc.size(), f) != doc.size() || fclose(f) != 0) return 1;

  if (morvek_yaml_register() != 2) return 1;
  const morvek_tool_def_t *tool = morvek_tools_find("yaml_to_json");
  morvek_arena_t *arena = morvek_arena_new(0);
  std::string args = std::string("{\"text\":\"") + morvek_json_escape_dup_n(arena, doc.data(), doc.size()) + "\"}";
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args.c_str(), args.size(), arena, &v) != 0) return 1;
  size_t out_len = 0;
  morvek_harness_config_t cfg{};
  double ours = bench::best_of(5, [&] {
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_tool_output_t out{};
    if (tool->handler(v, a, &cfg, &out, nullptr) != 0) {
      fprintf(stderr, "yaml_to_json failed: %.200s\n", out.text);
      exit(1);
    }
    out_len = strlen(out.text);
    morvek_arena_free(a);
  });
  morvek_arena_free(arena);

  const char *py = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // The script sits in single quotes for the shell, so it must contain none itself. Imports and
  // the file read come before the clock starts.
  std::string cmd = std::string(py) +
                    " -c 'import sys, time, json, yaml\n"
                    "text = open(sys.argv[1]).read()\n"
                    "best = 1e9\n"
                    "for _ in range(5):\n"
                    "    t = time.perf_counter(); json.dumps(yaml.safe_load(text)); best = min(best, time.perf_counter() - t)\n"
                    "print(best)' " + path;
  FILE *p = popen(cmd.c_str(), "r");
  double theirs = 0;
  // If the yaml import fails, Python prints no number to stdout and the scan fails here.
  if (!p || fscanf(p, "%lf", &theirs) != 1) {
    fprintf(stderr, "needs python3-yaml\n");
    if (p) pclose(p);
    remove(path.c_str());
    return 1;
  }
  pclose(p);
  remove(path.c_str());
  // Here the peer's time is divided by ours, so 3.0 means the handler took a third of Python's
  // time.
  printf("yaml_to_json %zu bytes -> %zu bytes: %.4f s; python3-yaml safe_load + json.dumps: %.4f s; ratio %.1fx faster\n",
         doc.size(), out_len, ours, theirs, theirs / ours);
  return 0;
}
