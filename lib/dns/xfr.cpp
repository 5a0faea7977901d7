// Iterative trace (root servers or one start server, no recursion, following
// referrals with or without glue) and zone transfers (AXFR and IXFR over one
// TCP connection, one callback per message).
// A transfer succeeds only when its closing SOA arrives: a stream that ends
// early is a failure, never a shorter zone.
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>

#include "dns/dns.h"
#include "dns/dns_internal.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"

namespace {

uint32_t rd32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
// Network byte order: 0x0102 is stored as 01 02.
void wr16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t *p, uint32_t v) {
  wr16(p, static_cast<uint16_t>(v >> 16));
  wr16(p + 2, static_cast<uint16_t>(v));
}

// Only the first `count` entries are set; the rest are uninitialised and must not be read.
struct server_list {
  sockaddr_storage addr[8];
  socklen_t len[8];
  int count = 0;
};

// Appends the address of an A or AAAA record and ignores other types, wrong lengths and anything
// beyond eight entries. `msg` must be the buffer the record was parsed from, because the data is
// fetched by offset.
void add_addr(server_list *list, const morvek_dns_rr_t *rr, const uint8_t *msg, int port) {
  if (list->count >= 8) return;
  sockaddr_storage *slot = &list->addr[list->count];
  // Clears the fields not set below, such as the IPv6 scope and flow information.
  memset(slot, 0, sizeof *slot);
  uint16_t p = htons(static_cast<uint16_t>(port ? port : 53));
  if (rr->type == MORVEK_DNS_TYPE_A && rr->rdlength == 4) {
    auto *a = reinterpret_cast<sockaddr_in *>(slot);
    a->sin_family = AF_INET;
    a->sin_port = p;
    memcpy(&a->sin_addr, msg + rr->rdoffset, 4);
    // The count rises only once the slot is filled, so a rejected record leaves the slot for the
    // next one.
    list->len[list->count++] = sizeof(sockaddr_in);
  } else if (rr->type == MORVEK_DNS_TYPE_AAAA && rr->rdlength == 16) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(slot);
    a->sin6_family = AF_INET6;
    a->sin6_port = p;
    memcpy(&a->sin6_addr, msg + rr->rdoffset, 16);
    list->len[list->count++] = sizeof(sockaddr_in6);
  }
}

// Addresses of a glue-less name server, asked of the configured resolver.
void lookup_ns(const morvek_dns_conf_t *conf, const char *ns, int timeout, int attempts, int port,
               server_list *list) {
  // Failures are not reported. The caller learns the outcome by comparing the list's count before
  // and after.
  morvek_dns_query_opts_t q = {};
  q.conf = conf;
  q.flags = MORVEK_DNS_FLAG_RD;
  q.timeout_ms = timeout;
  q.attempts = attempts;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[65535]);
  if (!buf) return;
  // A is asked first, so IPv4 addresses stand ahead of IPv6 ones and are tried earlier.
  for (uint16_t type : {MORVEK_DNS_TYPE_A, MORVEK_DNS_TYPE_AAAA}) {
    morvek_arena_ptr arena(morvek_arena_new(8192));
    if (!arena) return;
    morvek_dns_msg_t m;
    size_t n = 0;
    // A failed lookup for one type still leaves the other its chance.
    if (morvek_dns_resolve(&q, ns, type, MORVEK_DNS_CLASS_IN, arena.get(), buf.get(), 65535, &n, &m) != 0) continue;
    // Answers may include aliases on the way to the address; add_addr passes over them.
    for (uint16_t i = 0; i < m.ancount; i++) add_addr(list, &m.answers[i], buf.get(), port);
  }
}

// SOA serial of a record whose data is well formed, else false.
bool soa_serial(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, uint32_t *serial) {
  // The five numbers alone take 20 bytes, so shorter data cannot be an SOA.
  if (rr->type != MORVEK_DNS_TYPE_SOA || rr->rdlength < 20) return false;
  char name[256];
  size_t n1 = 0, n2 = 0;
  // Only the offset after each name matters here, so both names share one buffer.
  if (morvek_dns_name_decode(msg, len, rr->rdoffset, name, sizeof name, &n1) != 0) return false;
  if (morvek_dns_name_decode(msg, len, n1, name, sizeof name, &n2) != 0) return false;
  if (n2 + 20 > len) return false;
  *serial = rd32(msg + n2);
  return true;
}

// Serial-number arithmetic: true when `a` is newer than `b`.
bool serial_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

// Each step puts the same question to the current servers, shows the reply to `step`, and either
// ends with it or replaces the list with the servers it refers to. The final reply is copied to
// the caller's buffer.
int morvek_dns_trace(const morvek_dns_trace_opts_t *opts, const char *name, uint16_t type, uint16_t rclass,
                     morvek_arena_t *arena, uint8_t *reply, size_t cap, size_t *rlen, morvek_dns_msg_t *out,
                     morvek_dns_trace_step_fn step, void *user_data) {
  if (!opts || !name || !arena || !reply || !rlen || !out) return -22;
  *rlen = 0;
  if (dnsi::no_network()) return MORVEK_ERR_DNS_POLICY;
  // Declared at function level because conf may point to it until the trace ends.
  morvek_dns_conf_t local;
  const morvek_dns_conf_t *conf = opts->conf;
  if (!conf) {
    if (morvek_dns_conf_load(&local, nullptr) != 0) return -22;
    conf = &local;
  }
  int timeout = opts->timeout_ms ? opts->timeout_ms : conf->timeout_ms;
  int attempts = opts->attempts ? opts->attempts : conf->attempts;
  int port = opts->port && opts->port != 53 ? opts->port : 0;  // 0: servers keep their port
  int limit = opts->step_limit ? opts->step_limit : 16;
  server_list list;
  if (opts->start) {
    list.len[0] = morvek_dns_addr_with_port(opts->start, opts->start_len, port, &list.addr[0]);
    if (list.len[0]) list.count = 1;
  } else {
    list.count = morvek_dns_root_hints(list.addr, list.len, 8);
    for (int i = 0; i < list.count; i++) {
      // The hint is copied first, so that source and destination are not the same storage.
      sockaddr_storage hint = list.addr[i];
      morvek_dns_addr_with_port(reinterpret_cast<sockaddr *>(&hint), list.len[i], port, &list.addr[i]);
    }
  }
  std::unique_ptr<uint8_t[]> got(new (std::nothrow) uint8_t[65535]);
  if (!got) return -12;
  uint8_t query[512];
  for (int s = 0; s < limit; s++) {
    if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
    uint16_t id = 0;
    if (morvek_dns_new_id(&id) != 0) return MORVEK_ERR_DNS_IO;
    // One query with one id serves every server and every retry within this step.
    size_t qlen = morvek_dns_build_query(query, sizeof query, id, 0, name, type, rclass);
    if (qlen == 0) return MORVEK_ERR_DNS_FORMAT;
    size_t n = 0;
    int from = -1;
    // Servers are tried in list order, each up to `attempts` times, until one gives a usable
    // reply.
    for (int i = 0; i < list.count && from < 0; i++) {
      const sockaddr *sa = reinterpret_cast<const sockaddr *>(&list.addr[i]);
      for (int a = 0; a < attempts; a++) {
        if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
        if (morvek_dns_udp_exchange(sa, list.len[i], query, qlen, got.get(), 65535, &n, timeout) != 0 || n <= 3)
          continue;
        // The truncation bit: the same server is asked again over TCP for the full reply.
        if (got[2] & 0x02) {
          if (morvek_dns_tcp_exchange(sa, list.len[i], query, qlen, got.get(), 65535, &n, timeout) != 0) continue;
          if (!morvek_dns_reply_matches(query, qlen, got.get(), n, 0)) continue;  // as a wrong id: try again
        }
        // Anything shorter than a DNS header counts as a failed attempt.
        if (n < 12) continue;
        from = i;
        break;
      }
    }
    // Also reached when the list is empty, for example because the start address was not usable.
    if (from < 0) return MORVEK_ERR_DNS_IO;
    // Freed at the end of each step. What the next step needs, the addresses, is copied into
    // `next` by value.
    morvek_arena_ptr step_arena(morvek_arena_new(4096));
    if (!step_arena) return -12;
    morvek_dns_msg_t m;
    if (morvek_dns_parse(step_arena.get(), got.get(), n, 0, &m) != 0) return MORVEK_ERR_DNS_FORMAT;
    // Called before the reply is judged, so it sees referrals and the final reply alike. The
    // message and its buffers last only for the call; a nonzero result stops the trace.
    if (step && step(s, reinterpret_cast<const sockaddr *>(&list.addr[from]), list.len[from], got.get(), n, &m,
                     user_data) != 0)
      return MORVEK_ERR_DNS_IO;
    server_list next;
    // Final means authoritative, or with answers, or without an authority section to follow. A
    // reply with AA clear, no answers and 13 NS records is a referral.
    bool final = (m.flags & MORVEK_DNS_FLAG_AA) || m.ancount > 0 || m.nscount == 0;
    if (!final) {
      for (uint16_t i = 0; i < m.nscount && next.count < 8; i++) {
        const morvek_dns_rr_t *ns = &m.authority[i];
        if (ns->type != MORVEK_DNS_TYPE_NS) continue;
        char nsname[256];
        if (morvek_dns_name_decode(got.get(), n, ns->rdoffset, nsname, sizeof nsname, nullptr) != 0) continue;
        int before = next.count;
        for (uint16_t j = 0; j < m.arcount; j++)
          if (strcasecmp(m.additional[j].name, nsname) == 0) add_addr(&next, &m.additional[j], got.get(), port);
        // An unchanged count means the reply held no usable glue for this server, so its address
        // is looked up.
        if (next.count == before) lookup_ns(conf, nsname, timeout, attempts, port, &next);
      }
    }
    // A referral that leads to no address ends the trace with the referral itself as the result.
    if (final || next.count == 0) {
      if (n > cap) return MORVEK_ERR_DNS_TRUNCATED;
      memcpy(reply, got.get(), n);
      *rlen = n;
      // Parsed again from the caller's buffer into the caller's arena, because the step's own
      // buffer and arena are about to go.
      return morvek_dns_parse(arena, reply, n, 0, out);
    }
    list = next;
  }
  // The step limit ran out while servers were still referring onward, as in a referral loop.
  return MORVEK_ERR_DNS_IO;
}

// Sends one query over TCP and hands each message to `cb` as it arrives. Messages may therefore
// have been delivered before a failure, and the caller must treat them as provisional until the
// result is 0.
int morvek_dns_zone_transfer(const struct sockaddr *server, socklen_t slen, uint16_t type, const char *zone,
                             uint32_t serial, int timeout_ms, int port, morvek_dns_xfr_msg_fn cb, void *user_data) {
  if (!zone || !cb || !server) return -22;
  if (dnsi::no_network()) return MORVEK_ERR_DNS_POLICY;
  sockaddr_storage addr;
  socklen_t alen = morvek_dns_addr_with_port(server, slen, port == 53 ? 0 : port, &addr);
  if (alen == 0) return MORVEK_ERR_DNS_IO;
  bool ixfr = type == MORVEK_DNS_TYPE_IXFR;

  // The first two bytes are the TCP length prefix and m is the message behind it. The query stays
  // intact, since replies are compared with it later.
  uint8_t q[2 + 512];
  uint8_t *m = q + 2;
  uint16_t id = 0;
  if (morvek_dns_new_id(&id) != 0) return MORVEK_ERR_DNS_IO;
  memset(m, 0, 12);
  wr16(m, id);
  wr16(m + 4, 1);
  // The authority count, which announces the SOA added below for IXFR.
  wr16(m + 8, ixfr ? 1 : 0);
  // 496 is 512 less the 12-byte header and the 4 bytes of type and class.
  size_t nl = morvek_dns_name_encode(zone, m + 12, 496);
  if (nl == 0) return MORVEK_ERR_DNS_FORMAT;
  size_t qlen = 12 + nl;
  wr16(m + qlen, type);
  wr16(m + qlen + 2, MORVEK_DNS_CLASS_IN);
  qlen += 4;
  if (ixfr) {
    // RFC 1995: the client's current SOA in the authority section; servers
    // read only its serial.
    static const size_t kSoa = 2 + 2 + 2 + 4 + 2 + 1 + 1 + 20;
    // The record takes 34 bytes: 12 up to its data, then 22 of data.
    if (qlen + kSoa > 512) return MORVEK_ERR_DNS_FORMAT;
    uint8_t *p = m + qlen;
    // A compression pointer to offset 12, where the zone name in the question starts.
    p[0] = 0xC0;
    p[1] = 12;
    wr16(p + 2, MORVEK_DNS_TYPE_SOA);
    wr16(p + 4, MORVEK_DNS_CLASS_IN);
    wr32(p + 6, 0);
    // Data length: two root names of one byte each and five 32-bit numbers.
    wr16(p + 10, 22);
    p[12] = 0;
    p[13] = 0;
    wr32(p + 14, serial);
    memset(p + 18, 0, 16);
    qlen += kSoa;
  }
  // The prefix does not count itself: a message of 29 bytes is sent as 31.
  wr16(q, static_cast<uint16_t>(qlen));

  int fd = dnsi::connect_stream(reinterpret_cast<sockaddr *>(&addr), alen, timeout_ms);
  if (fd < 0) return MORVEK_ERR_DNS_IO;
  // Closes the socket on every return below.
  struct closer {
    int fd;
    ~closer() { morvek_sys_close(fd); }
  } close_fd{fd};
  if (dnsi::send_all(fd, q, qlen + 2, dnsi::deadline_after(timeout_ms)) != 0) return MORVEK_ERR_DNS_IO;

  // The largest length a two-byte prefix can announce, so a message fits whatever the server
  // sends.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[65535]);
  if (!buf) return -12;
  bool have_first = false;
  uint32_t first_serial = 0;
  int soas_after = 0, count = 0;
  while (true) {
    if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
    // Renewed for each message, so the timeout bounds the wait for one message and not the whole
    // transfer.
    int64_t deadline = dnsi::deadline_after(timeout_ms);
    uint8_t hdr[2];
    size_t got = 0;
    // The stream ending (or failing) before the closing SOA cuts the zone.
    if (dnsi::read_full(fd, hdr, 2, deadline, &got) != 1) return MORVEK_ERR_DNS_TRUNCATED;
    size_t len = static_cast<size_t>(hdr[0] << 8 | hdr[1]);
    if (len == 0) return MORVEK_ERR_DNS_FORMAT;
    if (dnsi::read_full(fd, buf.get(), len, deadline, &got) != 1) return MORVEK_ERR_DNS_TRUNCATED;
    if (len < 12) return MORVEK_ERR_DNS_FORMAT;
    if (buf[0] != m[0] || buf[1] != m[1]) continue;  // another exchange's message
    if (!morvek_dns_reply_matches(m, qlen, buf.get(), len, 1)) return MORVEK_ERR_DNS_FORMAT;
    // Any nonzero response code is reported as the same error.
    if (buf[3] & 0x0F) return MORVEK_ERR_DNS_SERVFAIL;
    // A new arena per message keeps memory use flat on large zones. The parsed message is gone
    // after the callback returns.
    morvek_arena_ptr arena(morvek_arena_new(8192));
    if (!arena) return -12;
    morvek_dns_msg_t msg;
    int rc = morvek_dns_parse(arena.get(), buf.get(), len, 0, &msg);
    if (rc != 0) return rc == -12 ? -12 : MORVEK_ERR_DNS_FORMAT;
    // Runs before the search for the closing SOA, so the last message is delivered too.
    if (cb(count, buf.get(), len, &msg, user_data) != 0) return MORVEK_ERR_DNS_IO;
    bool end = false;
    for (uint16_t i = 0; i < msg.ancount && !end; i++) {
      uint32_t s = 0;
      if (!soa_serial(buf.get(), len, &msg.answers[i], &s)) continue;
      if (!have_first) {
        // The opening SOA fixes the serial that the closing one must repeat.
        have_first = true;
        first_serial = s;
        // RFC 1995: a lone SOA not newer than ours says we are up to date.
        if (ixfr && count == 0 && msg.ancount == 1 && !serial_newer(s, serial)) end = true;
        continue;
      }
      // The closing SOA stands where a deletions block would begin: the 1st,
      // 3rd, 5th ... SOA after the opening one (the 2nd, 4th ... open
      // additions and may carry the new serial too).
      soas_after++;
      // AXFR of serial 9 ends at the first later SOA with 9. IXFR from 7 to 9 brings 9, 7, 9, 9:
      // the 7 is odd but differs, the next 9 is even, and the last is third and matches.
      if ((soas_after & 1) && s == first_serial) end = true;
    }
    // Caps a stream that does not close. The test comes before `end`, so message 4097 fails even
    // if it holds the closing SOA.
    if (++count > 4096) return MORVEK_ERR_DNS_FORMAT;
    if (end) return 0;
  }
}

int morvek_dns_axfr(const struct sockaddr *server, socklen_t slen, const char *zone, int timeout_ms, int port,
                    morvek_dns_xfr_msg_fn cb, void *user_data) {
  // The serial is read only for IXFR, so 0 is a mere filler.
  return morvek_dns_zone_transfer(server, slen, MORVEK_DNS_TYPE_AXFR, zone, 0, timeout_ms, port, cb, user_data);
}

// `serial` is the version the caller already holds. A server with nothing newer may answer with a
// single SOA, which also returns 0, so the callback has to tell that case from a real transfer.
int morvek_dns_ixfr(const struct sockaddr *server, socklen_t slen, const char *zone, uint32_t serial, int timeout_ms,
                    int port, morvek_dns_xfr_msg_fn cb, void *user_data) {
  return morvek_dns_zone_transfer(server, slen, MORVEK_DNS_TYPE_IXFR, zone, serial, timeout_ms, port, cb, user_data);
}
