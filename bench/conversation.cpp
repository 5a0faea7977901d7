// Byte count and tier check of a conversation of 5000 messages holding
// 20 MiB, against one memchr pass over the same bytes in this run (best of
// five each). Target: within 3x of the memchr pass (linear, no re-scan).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/conversation.h"
#include "bench.h"

int main() {
  const size_t messages = 5000, total = 20u << 20, each = total / messages;
  morvek_conv_t *c = morvek_conv_new();
  morvek_conv_set_context_window(c, 1u << 30);  // large enough that no tier applies
  morvek_conv_set_request_byte_budget(c, 1ull << 40);
  std::string text(each, 'x');
  for (size_t i = 0; i < messages; i++) morvek_conv_add_tool_message(c, "id", text.c_str());
  volatile size_t sink = 0;
  double ours = bench::best_of(5, [&] {
    sink = morvek_conv_byte_count(c);
    int tier = -1;
    morvek_context_manage(c, 0, nullptr, nullptr, true, &tier);
    sink = sink + static_cast<size_t>(tier);
  });
  double peer = bench::best_of(5, [&] {
    size_t n = 0;
    for (size_t i = 0; i < morvek_conv_count(c); i++) {
      const char *s = morvek_conv_message(c, i)->content;
      n += static_cast<size_t>(static_cast<const char *>(memchr(s, 0, each + 1)) - s);
    }
    sink = n;
  });
  printf("conversation byte count + tier check over %zu MiB in %zu messages: %.4f s; memchr pass %.4f s; ratio %.2f\n",
         total >> 20, messages, ours, peer, ours / peer);
  morvek_conv_free(c);
  return 0;
}
