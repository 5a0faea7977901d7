// DNS presentation: type, class, response-code and opcode names, record data
// per type, zone-file lines, the classic reply layout and the short form,
// all written through a bounded text sink.
// Never prints, and never puts a byte from the wire on the screen unescaped:
// names are escaped here, at output time, while the codec keeps them raw.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "dns/dns.h"

namespace {

// The mnemonic inline, so the tables need no relocation at start-up.
struct type_row {
  // The longest mnemonic, NSEC3PARAM, takes 10 characters and a NUL. A new name may have at most
  // 11 characters, or it loses its terminator.
  char name[12];
  uint16_t number;
};

// Searched in this order, mnemonic to number and back.
const type_row s_types[] = {
    {"A", 1},        {"NS", 2},      {"CNAME", 5},  {"SOA", 6},     {"PTR", 12},     {"MX", 15},
    {"TXT", 16},     {"AAAA", 28},   {"SRV", 33},   {"NAPTR", 35},  {"DNAME", 39},   {"DS", 43},
    {"SSHFP", 44},   {"RRSIG", 46},  {"NSEC", 47},  {"DNSKEY", 48}, {"NSEC3", 50},   {"NSEC3PARAM", 51},
    {"TLSA", 52},    {"CAA", 257},   {"AXFR", 252}, {"IXFR", 251},  {"ANY", 255},    {"OPT", 41},
};

// Indexed by the response code itself, so the order of the rows is fixed.
const char s_rcodes[][10] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED"};

// Reads network byte order at any alignment: 01 02 gives 258. The caller must have checked that
// both bytes exist.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) {
  // The top byte is widened before its shift, because 0x80 or more shifted by 24 would overflow a
  // signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// Appends one piece of at most `limit` bytes; a longer piece, or one that
// does not fit with a NUL, is dropped but counted.
__attribute__((format(printf, 3, 4))) void sink_printf(morvek_dns_sink_t *s, size_t limit, const char *fmt, ...) {
  char piece[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(piece, sizeof piece, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole piece needs, even when it had to cut the text.
  size_t len = static_cast<size_t>(n);
  // No limit in use exceeds 4095, so a cut piece is refused here and memcpy stays inside the local
  // buffer. With cap 10 and 7 bytes written, a piece of 2 still fits and one of 3 does not.
  if (len <= limit && s->len + len + 1 <= s->cap) memcpy(s->buf + s->len, piece, len);
  // Counting a piece that found no room pushes the length to cap or beyond. Later pieces, however
  // short, are then refused as well, and sink_finish can report the failure.
  s->len += len;
}

// Terminates the text; true when it fitted.
bool sink_finish(morvek_dns_sink_t *s) {
  // There is no byte for a terminator, and cap - 1 below would wrap round.
  if (s->cap == 0) return false;
  // With cap 10, a length of 9 puts the NUL at index 9 and succeeds. A length of 10 puts it there
  // too, but the function returns false.
  s->buf[s->len < s->cap ? s->len : s->cap - 1] = '\0';
  return s->len + 1 <= s->cap;
}

// A name of 255 bytes, each escaped to four characters, makes 1021 with its final dot and still
// passes this limit.
constexpr size_t kDataPiece = 1023;
// One less than the buffer in sink_printf, which leaves room for the NUL. The two must change
// together.
constexpr size_t kLinePiece = 4095;

// Escapes bytes so that a name from the wire cannot drive the terminal.
size_t escape_bytes(const uint8_t *p, size_t n, char *out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    // The longest escape, such as \255, is four characters and a NUL.
    char tmp[5];
    int w;
    // A backslash is doubled so that it cannot be read as the start of an escape. Space lies
    // outside the kept range and becomes \032, so a printed name holds no blanks.
    if (p[i] == '\\')
      w = snprintf(tmp, sizeof tmp, "\\\\");
    else if (p[i] < 0x21 || p[i] > 0x7E)
      w = snprintf(tmp, sizeof tmp, "\\%03u", p[i]);
    else
      w = snprintf(tmp, sizeof tmp, "%c", p[i]);
    // An escape goes in whole or not at all, and one byte stays free for the NUL.
    if (o + static_cast<size_t>(w) + 1 > cap) break;
    memcpy(out + o, tmp, static_cast<size_t>(w));
    o += static_cast<size_t>(w);
  }
  if (cap) out[o < cap ? o : cap - 1] = '\0';
  // This is the length written, not the length needed: text cut for lack of room is not counted,
  // unlike in a sink.
  return o;
}

// A character string, quoted: \" and \\ escaped, 0x20..0x7E kept, others \DDD.
void quote(morvek_dns_sink_t *s, const uint8_t *p, size_t n) {
  // A character string has at most 255 bytes. With all of them escaped that is 1020 characters,
  // two quotes and a NUL, so it leaves as a single piece.
  char text[256 * 4 + 3];
  size_t o = 0;
  text[o++] = '"';
  for (size_t i = 0; i < n; i++) {
    uint8_t c = p[i];
    if (c == '"' || c == '\\') {
      text[o++] = '\\';
      text[o++] = static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      // Space can stay as it is here, because the quotes mark where the value ends.
      text[o++] = static_cast<char>(c);
    } else {
      // The code has three digits even for small values, 7 giving \007, so a digit that follows in
      // the text is not taken for part of it.
      o += static_cast<size_t>(snprintf(text + o, 5, "\\%03u", c));
    }
    if (o > sizeof text - 6) {  // only for values longer than a character string
      text[o] = '\0';
      sink_printf(s, kDataPiece, "%s", text);
      o = 0;
    }
  }
  text[o++] = '"';
  text[o] = '\0';
  sink_printf(s, kDataPiece, "%s", text);
}

// A compressed name inside record data, printed with its trailing dot.
bool put_name(morvek_dns_sink_t *s, const uint8_t *msg, size_t len, size_t off, size_t *next) {
  // The worst case of 255 escaped bytes, a dot and a NUL needs 1022 bytes.
  char raw[256], shown[1024];
  // Decoding takes the whole message, since a compression pointer may lead to an earlier name
  // outside this record. On failure nothing has been written to the sink.
  if (morvek_dns_name_decode(msg, len, off, raw, sizeof raw, next) != 0) return false;
  sink_printf(s, kDataPiece, "%s", morvek_dns_name_print(raw, 1, shown, sizeof shown));
  return true;
}

// The space comes before each byte, so the hex follows directly on the numbers already printed,
// and empty data adds nothing.
void put_hex_upper(morvek_dns_sink_t *s, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; i++) sink_printf(s, kDataPiece, " %02X", p[i]);
}

// Writes the typed form; false when the data is malformed for its type.
bool typed_rdata(morvek_dns_sink_t *s, const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr) {
  // The caller has checked that the record data lies inside the message. Each case below still
  // checks its own length before it reads from d.
  const uint8_t *d = msg + rr->rdoffset;
  size_t n = rr->rdlength;
  size_t end = rr->rdoffset + n;
  size_t next = 0;
  // A case may return false after it has written some pieces, so the caller has to rewind the sink
  // before it writes anything else.
  switch (rr->type) {
    case MORVEK_DNS_TYPE_A:
      if (n != 4) return false;
      sink_printf(s, kDataPiece, "%u.%u.%u.%u", d[0], d[1], d[2], d[3]);
      return true;
    case MORVEK_DNS_TYPE_AAAA: {
      if (n != 16) return false;
      char text[INET6_ADDRSTRLEN];
      if (!inet_ntop(AF_INET6, d, text, sizeof text)) return false;
      sink_printf(s, kDataPiece, "%s", text);
      return true;
    }
    case MORVEK_DNS_TYPE_NS:
    case MORVEK_DNS_TYPE_CNAME:
    case MORVEK_DNS_TYPE_PTR:
    case MORVEK_DNS_TYPE_DNAME:
      // With empty data the decoder would start on bytes that belong to whatever follows the
      // record.
      return n > 0 && put_name(s, msg, len, rr->rdoffset, &next);
    case MORVEK_DNS_TYPE_MX:
      // Two bytes of preference and at least one byte of name; the root name is a single zero
      // byte.
      if (n <= 2) return false;
      sink_printf(s, kDataPiece, "%u ", rd16(d));
      return put_name(s, msg, len, rr->rdoffset + 2, &next);
    case MORVEK_DNS_TYPE_SOA: {
      char a[256], b[256], sa[1024], sb[1024];
      size_t n1 = 0, n2 = 0;
      if (morvek_dns_name_decode(msg, len, rr->rdoffset, a, sizeof a, &n1) != 0) return false;
      if (morvek_dns_name_decode(msg, len, n1, b, sizeof b, &n2) != 0) return false;
      // Five 32-bit numbers follow the second name, and this keeps their reads inside the message.
      if (n2 + 20 > len) return false;
      const uint8_t *t = msg + n2;
      sink_printf(s, kDataPiece, "%s %s %u %u %u %u %u", morvek_dns_name_print(a, 1, sa, sizeof sa),
                  morvek_dns_name_print(b, 1, sb, sizeof sb), rd32(t), rd32(t + 4), rd32(t + 8), rd32(t + 12),
                  rd32(t + 16));
      return true;
    }
    case MORVEK_DNS_TYPE_SRV:
      // Three 16-bit numbers come first, then a name of at least one byte.
      if (n <= 6) return false;
      sink_printf(s, kDataPiece, "%u %u %u ", rd16(d), rd16(d + 2), rd16(d + 4));
      return put_name(s, msg, len, rr->rdoffset + 6, &next);
    case MORVEK_DNS_TYPE_TXT: {
      if (n == 0) return false;
      // The data is a run of strings, each behind its length byte. For 02 68 69 00 the first pass
      // prints "hi" and moves to offset 3, and the second prints an empty pair of quotes and ends
      // at 4.
      for (size_t at = 0; at < n;) {
        size_t sl = d[at];
        // A length byte that points past the data makes the whole record malformed, even if
        // earlier strings were already written.
        if (at + 1 + sl > n) return false;
        if (at) sink_printf(s, kDataPiece, " ");
        quote(s, d + at + 1, sl);
        at += 1 + sl;
      }
      return true;
    }
    case MORVEK_DNS_TYPE_NAPTR: {
      if (n <= 4) return false;
      sink_printf(s, kDataPiece, "%u %u ", rd16(d), rd16(d + 2));
      size_t at = 4;
      // Three character strings follow the two numbers: flags, services and regular expression. An
      // empty one is printed as a pair of quotes.
      for (int i = 0; i < 3; i++) {
        // The order of the two tests matters: d[at] may be read only once at is known to be inside
        // the data.
        if (at >= n || at + 1 + d[at] > n) return false;
        quote(s, d + at + 1, d[at]);
        sink_printf(s, kDataPiece, " ");
        at += 1 + d[at];
      }
      if (at >= n) return false;  // a replacement must follow
      // A lone zero byte is the root. The loop below would print nothing for it.
      if (d[at] == 0) {
        sink_printf(s, kDataPiece, ".");
        return true;
      }
      for (bool first = true; at < n && d[at] != 0; first = false) {
        size_t ll = d[at];
        // A length above 63 is no plain label, so compression pointers are refused here. The >=
        // demands one more byte after the label, which is either the next length or the
        // terminating zero.
        if (ll > 63 || at + 1 + ll >= n) return false;
        char shown[64 * 4 + 1];
        escape_bytes(d + at + 1, ll, shown, sizeof shown);
        sink_printf(s, kDataPiece, "%s%s", first ? "" : ".", shown);
        at += 1 + ll;
      }
      return at < n;  // the terminating zero lies inside the data
    }
    case MORVEK_DNS_TYPE_DS:
    case MORVEK_DNS_TYPE_DNSKEY:
      // Both types begin with a 16-bit number and two single bytes. Exactly four bytes is accepted
      // and prints the numbers alone.
      if (n <= 3) return false;
      sink_printf(s, kDataPiece, "%u %u %u", rd16(d), d[2], d[3]);
      put_hex_upper(s, d + 4, n - 4);
      return true;
    case MORVEK_DNS_TYPE_SSHFP:
      if (n < 2) return false;
      sink_printf(s, kDataPiece, "%u %u", d[0], d[1]);
      put_hex_upper(s, d + 2, n - 2);
      return true;
    case MORVEK_DNS_TYPE_TLSA:
      if (n < 3) return false;
      sink_printf(s, kDataPiece, "%u %u %u", d[0], d[1], d[2]);
      put_hex_upper(s, d + 3, n - 3);
      return true;
    case MORVEK_DNS_TYPE_CAA: {
      if (n <= 1) return false;
      size_t tl = d[1];
      // The second byte gives the length of the tag, and the value is whatever remains, with no
      // length of its own. A tag of 5 bytes puts the value at offset 7.
      if (2 + tl > n) return false;
      char tag[256 * 4 + 1];
      escape_bytes(d + 2, tl, tag, sizeof tag);
      sink_printf(s, kDataPiece, "%u %s ", d[0], tag);
      quote(s, d + 2 + tl, n - 2 - tl);
      return true;
    }
    default:
      (void)end;
      // Types with a mnemonic but no case above, such as RRSIG or NSEC, end here and appear in the
      // generic form.
      return false;
  }
}

void generic_rdata(morvek_dns_sink_t *s, const uint8_t *d, size_t n) {
  sink_printf(s, kDataPiece, "\\# %zu", n);
  for (size_t i = 0; i < n; i++) sink_printf(s, kDataPiece, " %02x", d[i]);
}

// The text lives in `out`, so it lasts no longer than the caller's buffer. A null name gives empty
// text, not the root.
const char *name_or_root(const char *name, char *out, size_t cap) { return morvek_dns_name_print(name, 1, out, cap); }

}  // namespace

// The result points either at the static table or at scratch, so callers must keep scratch alive
// while they use it and must not free the result.
const char *morvek_dns_type_name(uint16_t type, char *scratch, size_t cap) {
  for (const type_row &r : s_types)
    if (r.number == type) return r.name;
  // The longest form, TYPE65535, needs 10 bytes.
  if (scratch && cap) snprintf(scratch, cap, "TYPE%u", type);
  return scratch ? scratch : "";
}

// Tries the mnemonics first and then the numeric TYPE form, both without regard to case. `out` is
// written only on success.
int morvek_dns_type_parse(const char *text, uint16_t *out) {
  if (!text || !out) return -1;
  for (const type_row &r : s_types)
    if (strcasecmp(r.name, text) == 0) {
      *out = r.number;
      return 0;
    }
  if (strncasecmp(text, "TYPE", 4) != 0) return -1;
  const char *p = text + 4;
  unsigned long v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    // Testing after each digit keeps v small, so a long run of digits cannot overflow it.
    // TYPE65536 passes 6553 and fails on the last digit.
    if (v > 65535) return -1;
  }
  *out = static_cast<uint16_t>(v);
  return 0;
}

const char *morvek_dns_class_name(uint16_t rclass, char *scratch, size_t cap) {
  switch (rclass) {
    case 1: return "IN";
    case 3: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case 255: return "ANY";
    default:
      if (scratch && cap) snprintf(scratch, cap, "CLASS%u", rclass);
      return scratch ? scratch : "";
  }
}

int morvek_dns_class_parse(const char *text, uint16_t *out) {
  // Only these four mnemonics are accepted; a numeric CLASS form returns -1.
  static const type_row s_classes[] = {{"IN", 1}, {"CH", 3}, {"HS", 4}, {"ANY", 255}};
  if (!text || !out) return -1;
  for (const type_row &c : s_classes)
    if (strcasecmp(text, c.name) == 0) {
      *out = c.number;
      return 0;
    }
  return -1;
}

const char *morvek_dns_rcode_name(unsigned rcode, char *scratch, size_t cap) {
  // Codes past the table are printed as plain decimals, so 9 gives "9".
  if (rcode < sizeof s_rcodes / sizeof s_rcodes[0]) return s_rcodes[rcode];
  if (scratch && cap) snprintf(scratch, cap, "%u", rcode);
  return scratch ? scratch : "";
}

// Returns string literals, so no scratch buffer is needed. Opcode 3 falls to the default.
const char *morvek_dns_opcode_name(unsigned opcode) {
  switch (opcode) {
    case 0: return "QUERY";
    case 1: return "IQUERY";
    case 2: return "STATUS";
    case 4: return "NOTIFY";
    case 5: return "UPDATE";
    default: return "UNKNOWN";
  }
}

// Does not return null, so the result can go straight into a %s argument.
const char *morvek_dns_name_print(const char *name, int dot, char *out, size_t cap) {
  if (!out || cap == 0) return "";
  out[0] = '\0';
  if (!name) return out;
  // Both spellings of the root print as one dot, whatever `dot` says. Without this case "." with a
  // trailing dot would become two dots.
  if (name[0] == '\0' || strcmp(name, ".") == 0) {
    if (cap >= 2) snprintf(out, cap, ".");
    return out;
  }
  size_t o = escape_bytes(reinterpret_cast<const uint8_t *>(name), strlen(name), out, cap);
  // Both the dot and a new NUL must fit; otherwise the name stays as escape_bytes ended it.
  if (dot && o + 2 <= cap) {
    out[o] = '.';
    out[o + 1] = '\0';
  }
  return out;
}

const char *morvek_dns_format_rdata(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic, char *out,
                                    size_t cap) {
  if (!msg || !rr || !out || cap == 0) return nullptr;
  // typed_rdata and generic_rdata rely on this check and do not repeat it.
  if (rr->rdoffset + rr->rdlength > len) return nullptr;
  morvek_dns_sink_t s = {out, cap, 0};
  if (generic || !typed_rdata(&s, msg, len, rr)) {
    // Resetting the count is enough, because the generic text overwrites the buffer from its
    // start. A TXT record with a good first string and a bad second one gets here with text
    // already written.
    s.len = 0;  // a malformed record is shown whole in the generic form
    generic_rdata(&s, msg + rr->rdoffset, rr->rdlength);
  }
  // Text that did not fit yields null, although `out` then holds a terminated fragment.
  return sink_finish(&s) ? out : nullptr;
}

// Appends to a sink that the caller owns and does not terminate it, which lets one sink collect
// many records. The caller must run sink_finish afterwards.
void morvek_dns_format_rr(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic, int multiline,
                          morvek_dns_sink_t *sink) {
  if (!msg || !rr || !sink) return;
  char owner[1024], data[4096], cls[16], typ[16];
  const char *text = morvek_dns_format_rdata(msg, len, rr, generic, data, sizeof data);
  // Owner, class and type each have a buffer of their own, because all three results must be
  // intact at the same time.
  sink_printf(sink, kLinePiece, "%s\t%u\t%s\t%s\t", name_or_root(rr->name, owner, sizeof owner), rr->ttl,
              morvek_dns_class_name(rr->rclass, cls, sizeof cls), morvek_dns_type_name(rr->type, typ, sizeof typ));
  if (multiline)
    sink_printf(sink, kLinePiece, "%u (\n\t\t\t\t%s )\n", rr->rdlength, text ? text : "");
  else
    sink_printf(sink, kLinePiece, "%s\n", text ? text : "\\# 0");
}

size_t morvek_dns_format_rr_text(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic,
                                 int multiline, char *out, size_t cap) {
  if (!msg || !rr || !out || cap == 0) return 0;
  morvek_dns_sink_t s = {out, cap, 0};
  morvek_dns_format_rr(msg, len, rr, generic, multiline, &s);
  // The length leaves out the NUL. Zero stands for text that did not fit as well as for missing
  // arguments.
  return sink_finish(&s) ? s.len : 0;
}

size_t morvek_dns_format_message(const uint8_t *msg, size_t len, unsigned rcvd, const morvek_dns_msg_t *m,
                                 const morvek_dns_display_t *d, char *out, size_t cap) {
  if (!msg || !m || !d || !out || cap == 0) return 0;
  morvek_dns_sink_t s = {out, cap, 0};
  char name[1024], cls[16], typ[16], rc[16];
  // A message may carry no question. The banner then falls back to the root name, class IN and
  // type 0, which prints as TYPE0.
  const morvek_dns_question_t *q0 = m->qdcount && m->questions ? &m->questions[0] : nullptr;
  if (d->comments && !d->header_only) {
    sink_printf(&s, kLinePiece, ";; <<>> %s %s %s\n;; global options: +cmd\n",
                name_or_root(q0 ? q0->name : ".", name, sizeof name),
                morvek_dns_class_name(q0 ? q0->rclass : 1, cls, sizeof cls),
                morvek_dns_type_name(q0 ? q0->type : 0, typ, sizeof typ));
  }
  if (d->comments || d->header_only) {
    // The opcode is the four bits from bit 11, the status the lowest four. Flags of 0x8183 give
    // opcode 0, QUERY, and status 3, NXDOMAIN.
    sink_printf(&s, kLinePiece, ";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n",
                morvek_dns_opcode_name((m->flags >> 11) & 0xF), morvek_dns_rcode_name(m->flags & 0xF, rc, sizeof rc),
                m->id);
    // Table order is print order. Each name brings its own leading space, so with no flag set the
    // line reads cleanly as ";; flags:;".
    static const struct {
      uint16_t bit;
      const char *name;
    } s_flags[] = {{MORVEK_DNS_FLAG_QR, " qr"}, {MORVEK_DNS_FLAG_AA, " aa"}, {MORVEK_DNS_FLAG_TC, " tc"},
                   {MORVEK_DNS_FLAG_RD, " rd"}, {MORVEK_DNS_FLAG_RA, " ra"}, {MORVEK_DNS_FLAG_AD, " ad"},
                   {MORVEK_DNS_FLAG_CD, " cd"}};
    sink_printf(&s, kLinePiece, ";; flags:");
    for (const auto &f : s_flags)
      if (m->flags & f.bit) sink_printf(&s, kLinePiece, "%s", f.name);
    sink_printf(&s, kLinePiece, "; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n", m->qdcount, m->ancount,
                m->nscount, m->arcount);
    if (m->qdcount) sink_printf(&s, kLinePiece, ";; QUESTION SECTION:\n");
    if (d->header_only) return sink_finish(&s) ? s.len : 0;
  }
  if (d->question) {
    for (uint16_t i = 0; i < m->qdcount && m->questions; i++) {
      const morvek_dns_question_t *q = &m->questions[i];
      sink_printf(&s, kLinePiece, ";%s\t\t%s\t%s\n", name_or_root(q->name, name, sizeof name),
                  morvek_dns_class_name(q->rclass, cls, sizeof cls), morvek_dns_type_name(q->type, typ, sizeof typ));
    }
    sink_printf(&s, kLinePiece, "\n");
  }
  // Built on each call, since the switches, counts and record pointers come from the arguments.
  const struct {
    bool on;
    uint16_t count;
    const morvek_dns_rr_t *rrs;
    const char *title;
  } sections[] = {{d->answer, m->ancount, m->answers, "ANSWER"},
                  {d->authority, m->nscount, m->authority, "AUTHORITY"},
                  {d->additional, m->arcount, m->additional, "ADDITIONAL"}};
  for (const auto &sec : sections) {
    // A section that is skipped leaves no heading and no blank line behind.
    if (!sec.on || sec.count == 0 || !sec.rrs) continue;
    if (d->comments) sink_printf(&s, kLinePiece, ";; %s SECTION:\n", sec.title);
    for (uint16_t i = 0; i < sec.count; i++)
      morvek_dns_format_rr(msg, len, &sec.rrs[i], d->unknown_format, d->multiline, &s);
    sink_printf(&s, kLinePiece, "\n");
  }
  if (d->stats) {
    // A negative time means there is none to show; zero is printed.
    if (d->query_time_ms >= 0) sink_printf(&s, kLinePiece, ";; Query time: %d msec\n", d->query_time_ms);
    if (d->server) sink_printf(&s, kLinePiece, ";; SERVER: %s\n", d->server);
    sink_printf(&s, kLinePiece, ";; MSG SIZE  rcvd: %u\n", rcvd);
  }
  return sink_finish(&s) ? s.len : 0;
}

size_t morvek_dns_format_short(const uint8_t *msg, size_t len, const morvek_dns_msg_t *m, char *out, size_t cap) {
  if (!out || cap == 0) return 0;
  // Set before the other checks, so that a return of 0 leaves `out` as a valid empty string.
  out[0] = '\0';
  if (!msg || !m || m->ancount == 0 || !m->answers) return 0;
  morvek_dns_sink_t s = {out, cap, 0};
  for (uint16_t i = 0; i < m->ancount; i++) {
    char data[4096];
    const char *text = morvek_dns_format_rdata(msg, len, &m->answers[i], 0, data, sizeof data);
    // A record that cannot be formatted becomes an empty line, so there is still one line per
    // answer.
    sink_printf(&s, kLinePiece, "%s\n", text ? text : "");
  }
  // Partial output is wiped, so that a cut list of answers is not mistaken for a complete one.
  if (!sink_finish(&s)) {
    out[0] = '\0';
    return 0;
  }
  return s.len;
}

size_t morvek_dns_format_opt(const morvek_dns_opt_info_t *opt, char *out, size_t cap) {
  if (!opt || !out || cap == 0) return 0;
  morvek_dns_sink_t s = {out, cap, 0};
  sink_printf(&s, kLinePiece, ";; OPT PSEUDOSECTION:\n;; EDNS: version: %u, flags:%s; udp: %u\n", opt->version,
              opt->do_bit ? " do" : "", opt->udp_size);
  if (opt->nsid_present) {
    // Room for 256 identifier bytes at two digits each, and a NUL; nsid_len must not exceed that.
    char hex[513];
    // Each NUL that snprintf adds is overwritten by the next pair of digits.
    for (size_t i = 0; i < opt->nsid_len; i++) snprintf(hex + 2 * i, 3, "%02x", opt->nsid[i]);
    hex[2 * opt->nsid_len] = '\0';
    sink_printf(&s, kLinePiece, ";; NSID: %s\n", hex);
  }
  return sink_finish(&s) ? s.len : 0;
}
