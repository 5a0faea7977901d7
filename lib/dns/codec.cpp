// DNS wire codec: dotted names to labels and back, queries with an optional
// OPT record, parsing a message into records in an arena, and the reply check
// that ties an answer to its query.
// Every read of a received message is bounds-checked; nothing here trusts a
// count, a length or a pointer taken from the wire.
#include <string.h>

#include "dns/dns.h"
#include "runtime/core/arena.h"
#include "runtime/crypto/hmac.h"

namespace {

// Wire integers are big-endian. These helpers do no bounds check; the caller must have made sure
// the bytes exist.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t *p) {
  // Widened before shifting, because a top byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Folds ASCII letters only and ignores the locale, so other byte values in a label pass unchanged.
int lower(int c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// The name at `off` in uncompressed wire form (length bytes, labels, the
// final zero) and the offset after it where it is stored; false when
// malformed. Names compare label by label this way, so a dot or a NUL inside
// a label cannot make two different names look alike.
bool flatten_name(const uint8_t *msg, size_t len, size_t off, uint8_t out[256], size_t *out_len, size_t *next) {
  size_t n = 0, pos = off;
  bool jumped = false;
  for (int jumps = 0;;) {
    if (pos >= len) return false;
    uint8_t b = msg[pos];
    // Two set top bits mark a compression pointer, whose other 14 bits are an offset from the
    // start of the message: C0 0C points to offset 12.
    if ((b & 0xC0) == 0xC0) {
      // A pointer may lead back to itself, so the limit of 16 jumps is what ends a loop.
      if (pos + 1 >= len || ++jumps > 16) return false;
      size_t target = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
      if (target >= len) return false;
      // Only the first pointer fixes next: the stored name ends after its two bytes, wherever the
      // later labels are.
      if (!jumped) *next = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (b & 0xC0) return false;
    // The 255 limit on the whole name, length bytes and final zero included, also keeps the copy
    // inside out[256].
    if (pos + 1 + b > len || n + 1 + b > 255) return false;
    // Copies the length byte with its label; for the final zero this is just that one byte.
    memcpy(out + n, msg + pos, 1 + static_cast<size_t>(b));
    n += 1 + static_cast<size_t>(b);
    pos += 1 + b;
    if (b == 0) break;
  }
  if (!jumped) *next = pos;
  *out_len = n;
  return true;
}

}  // namespace

// Returns the number of bytes written, or 0 on failure. "example.com" becomes 7, "example", 3,
// "com", 0, which is 13 bytes. Both "" and "." give the root name, a single zero.
size_t morvek_dns_name_encode(const char *name, uint8_t *out, size_t cap) {
  if (!name || !out || cap < 1) return 0;
  if (name[0] == '\0' || (name[0] == '.' && name[1] == '\0')) {
    out[0] = 0;
    return 1;
  }
  size_t pos = 0;
  const char *p = name;
  while (*p) {
    const char *dot = strchr(p, '.');
    size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
    // An empty label fails, which rejects "a..b" and a leading dot. 63 is the largest length that
    // leaves the top two bits clear.
    if (n < 1 || n > 63) return 0;
    // Room for the length byte, the label and the final zero, so the write after the loop needs no
    // check.
    if (pos + n + 2 > cap) return 0;
    out[pos++] = static_cast<uint8_t>(n);
    memcpy(out + pos, p, n);
    pos += n;
    if (!dot) break;
    p = dot + 1;  // a dot at the very end leaves p at the NUL
  }
  out[pos++] = 0;
  return pos;
}

// Writes the name as dotted text and sets next to the offset after its stored form. Labels are
// copied byte for byte; on failure out may hold the labels decoded so far and next is left alone.
int morvek_dns_name_decode(const uint8_t *msg, size_t len, size_t off, char *out, size_t cap, size_t *next) {
  if (!msg || !out) return -22;
  if (cap > 0) out[0] = '\0';
  if (off >= len) return MORVEK_ERR_DNS_FORMAT;
  size_t text = 0, pos = off, end = 0;
  int jumps = 0;
  bool jumped = false;
  while (true) {
    if (pos >= len) return MORVEK_ERR_DNS_FORMAT;
    uint8_t b = msg[pos];
    if (b == 0) {
      // After a jump, end already points behind the first pointer and must not follow the target.
      if (!jumped) end = pos + 1;
      break;
    }
    if ((b & 0xC0) == 0xC0) {
      if (pos + 1 >= len) return MORVEK_ERR_DNS_FORMAT;
      size_t target = static_cast<size_t>(b & 0x3F) << 8 | msg[pos + 1];
      if (target >= len) return MORVEK_ERR_DNS_FORMAT;
      if (++jumps > 16) return MORVEK_ERR_DNS_FORMAT;
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (b & 0xC0) return MORVEK_ERR_DNS_FORMAT;  // 0x40..0xBF: other label kinds
    // The label must end before the end of the message (a terminator follows).
    if (pos + 1 + b >= len) return MORVEK_ERR_DNS_FORMAT;
    // Each label but the first needs a dot. With "www" written and "example" next, need is 3 + 1 +
    // 7 = 11, so cap must be at least 12 to fit the NUL.
    size_t need = text + (text ? 1 : 0) + b;
    if (need + 1 > cap) return MORVEK_ERR_DNS_FORMAT;
    if (text) out[text++] = '.';
    memcpy(out + text, msg + pos + 1, b);
    text += b;
    out[text] = '\0';
    pos += 1 + b;
  }
  // No labels means the root, written as "." so that it differs from an empty string.
  if (text == 0) {
    if (cap < 2) return MORVEK_ERR_DNS_FORMAT;
    out[0] = '.';
    out[1] = '\0';
  }
  if (next) *next = end;
  return 0;
}

size_t morvek_dns_build_query(uint8_t *buf, size_t cap, uint16_t id, uint16_t flags, const char *name, uint16_t type,
                              uint16_t rclass) {
  if (!buf || !name || cap <= 16) return 0;
  memset(buf, 0, 12);
  wr16(buf, id);
  // The low four bits hold the response code, which a query leaves at zero.
  wr16(buf + 2, static_cast<uint16_t>(flags & ~0x000F));
  wr16(buf + 4, 1);
  // Holds back 16 bytes: 12 for the header and 4 for type and class. A query for "example.com"
  // takes 12 + 13 + 4 = 29 bytes.
  size_t n = morvek_dns_name_encode(name, buf + 12, cap - 16);
  if (n == 0) return 0;
  wr16(buf + 12 + n, type);
  wr16(buf + 14 + n, rclass);
  return 12 + n + 4;
}

// Builds the OPT record, or returns 0 if something does not fit. Options are gathered in a local
// buffer first, so their total size is known before anything is written to buf.
size_t morvek_dns_build_opt(const morvek_dns_edns_t *edns, uint8_t *buf, size_t cap) {
  if (!edns || !buf || cap <= 10) return 0;
  uint8_t opts[512];
  size_t n = 0;
  auto put_option = [&](uint16_t code, const uint8_t *data, size_t dlen) -> bool {
    if (n + 4 + dlen > sizeof opts) return false;
    wr16(opts + n, code);
    wr16(opts + n + 2, static_cast<uint16_t>(dlen));
    if (dlen) memcpy(opts + n + 4, data, dlen);
    n += 4 + dlen;
    return true;
  };
  // An empty NSID option is the request; the server fills it in its reply.
  if (edns->nsid && !put_option(3, nullptr, 0)) return 0;
  if (edns->cookie && !put_option(10, edns->client_cookie, 8)) return 0;
  if (edns->subnet) {
    uint8_t d[4 + 16];
    wr16(d, edns->subnet_family);
    d[2] = edns->subnet_prefix;
    d[3] = 0;
    // Only the bytes the prefix covers are sent: /24 gives 3, /25 gives 4. The cap by family keeps
    // the copy within d.
    size_t bytes = (static_cast<size_t>(edns->subnet_prefix) + 7) / 8;
    size_t most = edns->subnet_family == 2 ? 16 : 4;
    if (bytes > most) bytes = most;
    memcpy(d + 4, edns->subnet_addr, bytes);
    if (!put_option(8, d, 4 + bytes)) return 0;
  }
  if (edns->padding) {
    // Padding shares opts with the options before it and needs a 4-byte header, so it can be at
    // most 508 bytes even when alone.
    static const uint8_t zeros[512] = {};
    if (edns->padding > 512 || !put_option(12, zeros, edns->padding)) return 0;
  }
  // The fixed part is 11 bytes: root name 1, type 2, class 2, TTL 4, data length 2.
  if (cap < 11 + n) return 0;
  buf[0] = 0;
  wr16(buf + 1, 41);
  // OPT reuses the class field for the UDP payload size and the TTL for extended code, version and
  // flags.
  wr16(buf + 3, edns->udp_size ? edns->udp_size : 1232);
  buf[5] = 0;  // extended response code
  buf[6] = edns->version;
  wr16(buf + 7, edns->do_bit ? 0x8000 : 0);
  wr16(buf + 9, static_cast<uint16_t>(n));
  memcpy(buf + 11, opts, n);
  return 11 + n;
}

size_t morvek_dns_build_query_edns(uint8_t *buf, size_t cap, uint16_t id, uint16_t flags, const char *name,
                                   uint16_t type, uint16_t rclass, const morvek_dns_edns_t *edns) {
  size_t n = morvek_dns_build_query(buf, cap, id, flags, name, type, rclass);
  if (n == 0 || !edns || !edns->enabled) return n;
  size_t o = morvek_dns_build_opt(edns, buf + n, cap - n);
  // Fails as a whole rather than return a query lacking the options asked for.
  if (o == 0) return 0;
  // The additional count is raised only once the OPT record is in place.
  wr16(buf + 10, 1);
  return n + o;
}

namespace {

// Moves pos past each record, so sections must be parsed in wire order. A failure part way leaves
// the records already read in out.
int parse_section(morvek_arena_t *arena, const uint8_t *msg, size_t len, size_t *pos, uint16_t count,
                  morvek_dns_rr_t **out) {
  if (count == 0) return 0;
  auto *rrs = static_cast<morvek_dns_rr_t *>(morvek_arena_calloc(arena, sizeof(morvek_dns_rr_t) * count));
  if (!rrs) return -12;
  *out = rrs;
  for (uint16_t i = 0; i < count; i++) {
    size_t next = 0;
    int rc = morvek_dns_name_decode(msg, len, *pos, rrs[i].name, sizeof rrs[i].name, &next);
    if (rc != 0) return rc;
    // Type, class, TTL and data length take 10 bytes after the name.
    if (next + 10 > len) return MORVEK_ERR_DNS_FORMAT;
    rrs[i].type = rd16(msg + next);
    rrs[i].rclass = rd16(msg + next + 2);
    rrs[i].ttl = rd32(msg + next + 4);
    rrs[i].rdlength = rd16(msg + next + 8);
    // Record data is not copied, only located, so the message must be kept to read it.
    rrs[i].rdoffset = next + 10;
    if (rrs[i].rdoffset + rrs[i].rdlength > len) return MORVEK_ERR_DNS_FORMAT;
    *pos = rrs[i].rdoffset + rrs[i].rdlength;
  }
  return 0;
}

}  // namespace

int morvek_dns_parse(morvek_arena_t *arena, const uint8_t *msg, size_t len, int accept_queries, morvek_dns_msg_t *out) {
  if (!arena || !msg || !out) return -22;
  memset(out, 0, sizeof *out);
  if (len < 12) return MORVEK_ERR_DNS_FORMAT;
  out->id = rd16(msg);
  out->flags = rd16(msg + 2);
  out->qdcount = rd16(msg + 4);
  out->ancount = rd16(msg + 6);
  out->nscount = rd16(msg + 8);
  out->arcount = rd16(msg + 10);
  // A clear QR bit marks a query, refused unless the caller accepts them.
  if (!(out->flags & MORVEK_DNS_FLAG_QR) && !accept_queries) return MORVEK_ERR_DNS_FORMAT;
  size_t pos = 12;
  if (out->qdcount) {
    out->questions = static_cast<morvek_dns_question_t *>(
        morvek_arena_calloc(arena, sizeof(morvek_dns_question_t) * out->qdcount));
    if (!out->questions) return -12;
    for (uint16_t i = 0; i < out->qdcount; i++) {
      morvek_dns_question_t *q = &out->questions[i];
      size_t next = 0;
      int rc = morvek_dns_name_decode(msg, len, pos, q->name, sizeof q->name, &next);
      if (rc != 0) return rc;
      if (next + 4 > len) return MORVEK_ERR_DNS_FORMAT;
      q->type = rd16(msg + next);
      q->rclass = rd16(msg + next + 2);
      pos = next + 4;
    }
  }
  int rc = parse_section(arena, msg, len, &pos, out->ancount, &out->answers);
  if (rc == 0) rc = parse_section(arena, msg, len, &pos, out->nscount, &out->authority);
  if (rc == 0) rc = parse_section(arena, msg, len, &pos, out->arcount, &out->additional);
  return rc;
}

// Reads the first OPT record among the additional ones, or returns -1 if there is none. msg must
// be the message that parsed came from, as the offsets refer to it.
int morvek_dns_parse_opt(const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed, morvek_dns_opt_info_t *out) {
  if (!msg || !parsed || !out) return -1;
  memset(out, 0, sizeof *out);
  for (uint16_t i = 0; i < parsed->arcount && parsed->additional; i++) {
    const morvek_dns_rr_t *rr = &parsed->additional[i];
    if (rr->type != MORVEK_DNS_TYPE_OPT) continue;
    if (rr->rdoffset + rr->rdlength > len) return -1;
    out->udp_size = rr->rclass;
    // A TTL of 0x01008000 gives extended code 1, version 0 and do_bit set.
    out->ext_rcode = static_cast<uint8_t>(rr->ttl >> 24);
    out->version = static_cast<uint8_t>(rr->ttl >> 16);
    out->do_bit = (rr->ttl & 0x8000) != 0;
    const uint8_t *p = msg + rr->rdoffset;
    size_t n = rr->rdlength, at = 0;
    while (at + 4 <= n) {
      uint16_t code = rd16(p + at), olen = rd16(p + at + 2);
      // An option running past the record ends the walk, yet the call still succeeds with what was
      // read before it.
      if (at + 4 + olen > n) break;
      const uint8_t *data = p + at + 4;
      if (code == 3) {
        // Longer data is cut to the size of the field.
        out->nsid_len = olen > sizeof out->nsid ? sizeof out->nsid : olen;
        memcpy(out->nsid, data, out->nsid_len);
        out->nsid_present = true;
      } else if (code == 10) {
        out->cookie_len = olen > sizeof out->cookie ? sizeof out->cookie : olen;
        memcpy(out->cookie, data, out->cookie_len);
        out->cookie_present = true;
      }
      at += 4 + olen;
    }
    return 0;
  }
  return -1;
}

int morvek_dns_new_id(uint16_t *id) {
  if (!id) return -22;
  uint8_t b[2];
  if (morvek_rand_bytes(b, sizeof b) != 0) return MORVEK_ERR_DNS_IO;
  *id = rd16(b);
  return 0;
}

int morvek_dns_reply_matches(const uint8_t *query, size_t qlen, const uint8_t *reply, size_t rlen,
                             int question_optional) {
  if (!query || !reply || qlen < 12 || rlen < 12) return 0;
  if (rd16(query) != rd16(reply)) return 0;
  if (!(rd16(reply + 2) & MORVEK_DNS_FLAG_QR)) return 0;
  uint16_t qd = rd16(reply + 4);
  // With question_optional, a reply without a question is accepted on its ID and QR bit alone.
  if (qd == 0 && question_optional) return 1;
  if (qd != 1 || rd16(query + 4) != 1) return 0;
  uint8_t qname[256], rname[256];
  size_t qn = 0, rn = 0, qnext = 0, rnext = 0;
  // Both names are flattened because the reply may spell its name with compression pointers; the
  // question starts right after the 12-byte header.
  if (!flatten_name(query, qlen, 12, qname, &qn, &qnext) || !flatten_name(reply, rlen, 12, rname, &rn, &rnext))
    return 0;
  if (qnext + 4 > qlen || rnext + 4 > rlen || qn != rn) return 0;
  // Letter case may differ between query and reply. Folding leaves length bytes alone, since they
  // are at most 63 and 'A' is 65.
  for (size_t i = 0; i < qn; i++)
    if (lower(qname[i]) != lower(rname[i])) return 0;
  // The 4 bytes after each name are type and class, which must be identical.
  return memcmp(query + qnext, reply + rnext, 4) == 0 ? 1 : 0;
}
