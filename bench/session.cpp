// Save plus load of a 20 MiB session against `jq -c . f >/dev/null` on the
// same file in this run (best of three each; target within 3x), and the
// listing of 200 sessions of 1 MiB (target well under 2 s).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "agent/conversation.h"
#include "agent/session_store.h"
#include "bench.h"

namespace {

// Makes a conversation of equally long messages, rounding the length down: 20 MiB over 2000
// messages gives 10485 bytes each. The caller owns the result and frees it with morvek_conv_free.
// messages must not be zero, as it is the divisor.
morvek_conv_t *filled(size_t bytes, size_t messages) {
  morvek_conv_t *c = morvek_conv_new();
  std::string text(bytes / messages, 'x');
  // A newline every 61 bytes gives the JSON writer and reader escapes to handle, not just one
  // plain run.
  for (size_t i = 0; i < text.size(); i += 61) text[i] = '\n';
  for (size_t i = 0; i < messages; i++) {
    if (i % 2)
      morvek_conv_add_tool_message(c, "call", text.c_str());
    else
      morvek_conv_add_user(c, text.c_str());
  }
  return c;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/morvek-bench-session-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  morvek_conv_t *c = filled(20u << 20, 2000);
  morvek_session_info_t info = {};
  snprintf(info.id, sizeof info.id, "%s", "00000000000000ab");
  // One round is a full save and load; the loaded copy is freed within the round, so copies do not
  // pile up.
  double ours = bench::best_of(3, [&] {
    morvek_session_save(c, &info, dir.c_str());
    morvek_conv_t *back = nullptr;
    morvek_session_load(info.id, dir.c_str(), nullptr, &back, nullptr);
    morvek_conv_free(back);
  });
  // jq reads the file left by the last save, so this measurement has to follow ours.
  const std::string file = dir + "/" + info.id + ".jsonl";
  double peer = bench::best_of(3, [&] { (void)!system(("jq -c . '" + file + "' >/dev/null").c_str()); });
  printf("save + load of a 20 MiB session: %.3f s; jq -c . %.3f s; ratio %.2f\n", ours, peer, ours / peer);
  morvek_conv_free(c);
  morvek_session_unlock_all();

  morvek_conv_t *small = filled(1u << 20, 20);
  for (int i = 0; i < 200; i++) {
    // Each pass needs its own id, or the saves would land on the same session: i = 0 gives
    // 0000000000001000 and i = 199 gives 00000000000010c7.
    snprintf(info.id, sizeof info.id, "%016x", 0x1000 + i);
    morvek_session_save(small, &info, dir.c_str());
  }
  morvek_session_unlock_all();
  // Each round lists into a fresh arena, so no round starts with memory filled by the one before.
  double list = bench::best_of(3, [&] {
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_session_info_t *out = nullptr;
    size_t n = 0;
    morvek_session_list(dir.c_str(), arena.get(), 0, &out, &n);
  });
  printf("listing 200 sessions of 1 MiB: %.3f s (target well under 2 s)\n", list);
  morvek_conv_free(small);
  (void)!system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
