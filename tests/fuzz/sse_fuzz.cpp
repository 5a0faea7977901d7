// Fuzz target: the server-sent-events parser fed in slices of varying size
// with small caps, and every event applied to a chat reply. Overflows must be
// reported, never written past the caps.
#include <string.h>

#include "net/sse.h"
#include "runtime/core/arena.h"

namespace {

struct ctx_t {
  morvek_arena_t *arena;
  morvek_arena_t *scratch;
  morvek_api_result_t result;
  size_t event_cap;
};

int on_event(const morvek_sse_event_t *ev, void *user) {
  auto *c = static_cast<ctx_t *>(user);
  if (!ev->data || ev->data[ev->len] != '\0' || ev->len > c->event_cap) __builtin_trap();
  if (ev->name && strlen(ev->name) >= MORVEK_SSE_NAME_MAX) __builtin_trap();
  morvek_api_chat_chunk_ex(ev, c->scratch, c->arena, &c->result);
  return 0;
}

size_t reply_bytes(const morvek_api_result_t &r) {
  size_t n = r.content_len + r.reasoning_len + r.refusal_len;
  for (size_t i = 0; i < r.tool_call_count; i++) n += r.tool_calls[i].arguments_len;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  ctx_t c;
  memset(&c, 0, sizeof c);
  c.arena = morvek_arena_new(0);
  c.scratch = morvek_arena_new(0);
  const size_t line_cap = 64 + data[0] * 4, event_cap = 128 + data[0] * 16;
  c.event_cap = event_cap;
  const size_t slice = 1 + data[1] % 61;
  data += 2;
  size -= 2;
  morvek_sse_parser_t *p = morvek_sse_parser_new(c.arena, on_event, &c, line_cap, event_cap);
  if (p) {
    for (size_t off = 0; off < size; off += slice) {
      size_t n = size - off < slice ? size - off : slice;
      if (morvek_sse_parser_feed(p, data + off, n) < 0) break;
      // Quoting is tracked only in data lines, and an overflowed line is never
      // held open by it.
      if (p->line_kind == 2 && (p->in_string || p->escape)) __builtin_trap();
      if (p->line_len >= line_cap) __builtin_trap();
    }
    if (reply_bytes(c.result) > MORVEK_API_REPLY_MAX) __builtin_trap();
    morvek_sse_parser_truncated(p);
    morvek_api_chat_finish(&c.result, c.scratch);
  }
  morvek_arena_free(c.scratch);
  morvek_arena_free(c.arena);
  return 0;
}
