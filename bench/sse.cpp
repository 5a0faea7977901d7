// Stream parsing benchmark: SSE parser throughput on 4 KiB blocks against a
// plain memchr line scan of the same bytes, the delay from an event's bytes
// to its callback, and the arena cost of a 1 MiB reply in 100k deltas.
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <string>

#include "net/sse.h"

namespace {

double now_s() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// State handed to on_event through its user pointer. The two arenas come first because the
// benchmarks set them by position in braces, leaving the rest at its defaults.
struct Acc {
  morvek_arena_t *arena, *scratch;
  morvek_api_result_t r{};
  size_t events = 0;
  double first_cb = 0;
};

int on_event(const morvek_sse_event_t *ev, void *user) {
  auto *a = (Acc *)user;
  // The time is taken before the event's JSON is handled, and for the first event only, so the
  // delay covers the parser and not the accumulator.
  if (a->events++ == 0) a->first_cb = now_s();
  if (a->arena) morvek_api_chat_chunk_ex(ev, a->scratch, a->arena, &a->r);
  return 0;
}

// Does as little as possible per event, so the first measurement is the parser's own cost.
int count_only(const morvek_sse_event_t *, void *user) {
  ++*(size_t *)user;
  return 0;
}

// Appends whole events until target is reached, so the stream ends on an event boundary and may
// run slightly past target. With piece = 40 an event is 178 bytes, and 8 MiB takes 47128 of them.
std::string make_stream(size_t target, size_t piece) {
  std::string s;
  std::string text(piece, 'x');
  for (size_t i = 0; s.size() < target; i++) {
    s += "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,\"delta\":{"
         "\"content\":\"";
    s += text;
    // The escaped newline and quotes make the JSON string need real unescaping, and the CRLF pairs
    // exercise the two-byte line end.
    s += "\\n \\\"q\\\"\"},\"finish_reason\":null}]}\r\n\r\n";
  }
  return s;
}

}  // namespace

int main() {
  const size_t total = 256u << 20;
  std::string stream = make_stream(8u << 20, 40);
  // Rounds down: the stream is a little over 8 MiB, so 256 MiB gives 31 passes rather than 32.
  size_t reps = total / stream.size();

  // Parser alone, 4 KiB blocks.
  morvek_arena_ptr arena(morvek_arena_new(0));
  size_t events = 0;
  morvek_sse_parser_t *p = morvek_sse_parser_new(arena.get(), count_only, &events, 0, 0);
  double t0 = now_s();
  // One parser takes all passes as a single long stream. That works because each pass ends with a
  // blank line, so the next begins a new event; the 4 KiB cuts fall anywhere, often inside a line.
  for (size_t r = 0; r < reps; r++)
    for (size_t off = 0; off < stream.size(); off += 4096)
      morvek_sse_parser_feed(p, stream.data() + off, stream.size() - off < 4096 ? stream.size() - off : 4096);
  double parse_s = now_s() - t0;

  // Peer: find every line end with memchr, nothing else.
  size_t lines = 0;
  t0 = now_s();
  for (size_t r = 0; r < reps; r++)
    for (size_t off = 0; off < stream.size(); off += 4096) {
      const char *b = stream.data() + off;
      size_t n = stream.size() - off < 4096 ? stream.size() - off : 4096;
      const char *e = b + n;
      // memchr returns null when the block has no further newline, which ends the loop. After a
      // newline in the last byte, b equals e and the search length is zero, which also gives null.
      while ((b = (const char *)memchr(b, '\n', (size_t)(e - b)))) {
        lines++;
        b++;
      }
    }
  double scan_s = now_s() - t0;
  double mb = (double)(reps * stream.size()) / 1e6;
  // The ratio is the parser's speed as a share of the scan's: 0.25 means that the scan is four
  // times as fast.
  printf("sse parse, 4 KiB blocks: %.0f MB/s (%zu events); memchr line scan: %.0f MB/s (%zu lines); ratio %.2f\n",
         mb / parse_s, events, mb / scan_s, lines, scan_s / parse_s);

  // Parser plus accumulator.
  morvek_arena_ptr call(morvek_arena_new(0)), scratch(morvek_arena_new(0));
  Acc acc{call.get(), scratch.get()};
  morvek_sse_parser_t *p2 = morvek_sse_parser_new(call.get(), on_event, &acc, 0, 0);
  t0 = now_s();
  // A single pass here, since the accumulated reply grows with each event.
  for (size_t off = 0; off < stream.size(); off += 4096)
    morvek_sse_parser_feed(p2, stream.data() + off, stream.size() - off < 4096 ? stream.size() - off : 4096);
  double acc_s = now_s() - t0;
  // Each event's content stands for 45 characters once unescaped: 40 of text, then a newline, a
  // space and a quoted q.
  printf("parse + accumulate: %.0f MB/s, reply %zu bytes\n", stream.size() / 1e6 / acc_s, acc.r.content_len);

  // First callback: the first event's bytes to its callback.
  std::string first = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n";
  morvek_arena_ptr a3(morvek_arena_new(0)), s3(morvek_arena_new(0));
  Acc acc3{a3.get(), s3.get()};
  morvek_sse_parser_t *p3 = morvek_sse_parser_new(a3.get(), on_event, &acc3, 794624, 1581056);
  // Taken right before the feed, so building the parser and its arenas is not part of the delay.
  t0 = now_s();
  morvek_sse_parser_feed(p3, first.data(), first.size());
  printf("first event to callback: %.1f us (parser with the default 128k-window caps)\n", (acc3.first_cb - t0) * 1e6);

  // A 1 MiB reply in 100k deltas of ~10 bytes.
  std::string deltas;
  // Ten characters in each of 100000 events make a reply of 1000000 bytes.
  for (int i = 0; i < 100000; i++) deltas += "data: {\"choices\":[{\"delta\":{\"content\":\"0123456789\"}}]}\n\n";
  deltas += "data: [DONE]\n\n";
  morvek_arena_ptr a4(morvek_arena_new(0)), s4(morvek_arena_new(0));
  Acc acc4{a4.get(), s4.get()};
  morvek_sse_parser_t *p4 = morvek_sse_parser_new(a4.get(), on_event, &acc4, 0, 0);
  // Read after the parser is created, so that what it took from the arena at the start is left out
  // of the reported growth.
  uint64_t before = morvek_arena_used(a4.get());
  t0 = now_s();
  for (size_t off = 0; off < deltas.size(); off += 4096)
    morvek_sse_parser_feed(p4, deltas.data() + off, deltas.size() - off < 4096 ? deltas.size() - off : 4096);
  double d_s = now_s() - t0;
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the peak of the whole process,
  // so the earlier streams and arenas count too.
  printf("1 MB reply in 100k deltas: %.1f ms, call arena %.2f MiB (reply %.2f MiB), scratch %.1f KiB, peak RSS %.1f MiB\n",
         d_s * 1e3, (morvek_arena_used(a4.get()) - before) / 1048576.0, acc4.r.content_len / 1048576.0,
         morvek_arena_used(s4.get()) / 1024.0, ru.ru_maxrss / 1024.0);
  return 0;
}
