// The bash tool's foreground capture of just under 4 MiB against
// `sh -c CMD >/dev/null` (target: at most 1.5x the peer plus 0.1 s), and the
// delay between an interrupt and the tool's return (target: within 0.7 s).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "bench.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/shell/shell.h"

namespace {

int run_bash(const std::string &cmd) {
  morvek_arena_t *a = morvek_arena_new(0);
  std::string json = "{\"command\":\"" + cmd + "\"}";
  const morvek_json_value_t *args = nullptr;
  morvek_json_parse(json.c_str(), json.size(), a, &args);
  morvek_tool_output_t out{};
  int rc = morvek_bash_handler(args, a, nullptr, &out, nullptr);
  morvek_arena_free(a);
  return rc;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const std::string cmd = "head -c 4190000 /dev/zero | tr '\\\\0' a";
  double ours = bench::best_of(5, [&] { run_bash(cmd); });
  std::string peer_cmd = "sh -c \"head -c 4190000 /dev/zero | tr '\\\\0' a\" >/dev/null";
  double peer = bench::best_of(5, [&] {
    if (system(peer_cmd.c_str()) != 0) fprintf(stderr, "peer failed\n");
  });
  printf("bash capture 4190000 bytes: ours %.3fs  sh %.3fs  ratio %.2fx (target <= 1.5x + 0.1 s: %s)\n", ours, peer,
         ours / peer, ours <= 1.5 * peer + 0.1 ? "met" : "missed");

  static volatile int flag = 0;
  morvek_intr_install(&flag);
  bench::clk::time_point set_at;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    set_at = bench::clk::now();
    flag = 1;
  });
  run_bash("sleep 10");
  double delay = bench::seconds_since(set_at);
  t.join();
  printf("interrupt honoured after %.3fs (target <= 0.7 s: %s)\n", delay, delay <= 0.7 ? "met" : "missed");
  return 0;
}
