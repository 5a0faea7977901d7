// Fuzz target: the DNS message parser and every formatter over what it
// parsed. Nothing may read outside the message or write outside a buffer,
// and every text must come back NUL-terminated.
#include <string.h>

#include "dns/dns.h"
#include "runtime/core/arena.h"

// Parses the input as one DNS message and, if that succeeds, prints it whole, in short form and
// record by record, with the OPT data last. Reply matching and name decoding then run on the raw
// bytes whether or not the parse succeeded. The parsed message m is filled only by a successful
// parse, so its uses stay inside that branch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(4096);
  if (!arena) return 0;
  morvek_dns_msg_t m;
  static char text[16384];
  if (morvek_dns_parse(arena, data, size, 1, &m) == 0) {
    morvek_dns_display_t d = {};
    d.comments = d.question = d.answer = d.authority = d.additional = d.stats = true;
    d.query_time_ms = 1;
    d.server = "x";
    for (int multiline = 0; multiline < 2; multiline++) {
      d.multiline = multiline;
      morvek_dns_format_message(data, size, (unsigned)size, &m, &d, text, sizeof text);
      if (!memchr(text, 0, sizeof text)) __builtin_trap();
    }
    morvek_dns_format_short(data, size, &m, text, 64);
    if (!memchr(text, 0, 64)) __builtin_trap();
    const morvek_dns_rr_t *sections[] = {m.answers, m.authority, m.additional};
    const uint16_t counts[] = {m.ancount, m.nscount, m.arcount};
    for (int s = 0; s < 3; s++)
      for (uint16_t i = 0; i < counts[s]; i++) {
        char small[40];
        for (int generic = 0; generic < 2; generic++) {
          // At 40 bytes, longer record data cannot fit, so the terminator is checked on cut-off
          // text too.
          if (morvek_dns_format_rdata(data, size, &sections[s][i], generic, small, sizeof small) &&
              !memchr(small, 0, sizeof small))
            __builtin_trap();
          morvek_dns_format_rr_text(data, size, &sections[s][i], generic, 1, small, sizeof small);
        }
      }
    morvek_dns_opt_info_t opt;
    if (morvek_dns_parse_opt(data, size, &m, &opt) == 0) morvek_dns_format_opt(&opt, text, sizeof text);
  }
  morvek_dns_reply_matches(data, size, data, size, 1);
  char name[256];
  // Starting at each of the first 64 offsets makes arbitrary bytes act as label lengths and
  // compression pointers.
  for (size_t off = 0; off < size && off < 64; off++) morvek_dns_name_decode(data, size, off, name, sizeof name, 0);
  morvek_arena_free(arena);
  return 0;
}
