// The dig applet: DNS lookups with the classic dig command line and output,
// over UDP/TCP, DNS over TLS, iterative trace and zone transfers.
// Prints what the server sent only through the library's formatters, which
// escape wire bytes; never trusts a reply that does not echo its query.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <new>

#include "dns/dns.h"
#include "net/dns_cmd.h"
#include "net/netpolicy.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"

// Parses the command line into a single dig_state, left to right, so a later option overrides an
// earlier one. Defaults go in first, and steps that depend on several options, such as the reverse
// name and the server text, wait until parsing is over. One of four routes then runs, tried in the
// order TLS, zone transfer, trace and plain lookup. Each gets wire replies from the DNS library,
// hands them to its formatters and writes the text to stdout. Errors go to stderr with exit code
// 1, except that a name that does not exist exits with 0.
const char morvek_dig_help[] =
    "Usage: %s dig [@server] [name] [-t type] [-c class] [-p port] [-x addr] [+opt ...]\n"
    "\n"
    "  -t TYPE       query type (A, AAAA, MX, NS, TXT, SOA, ...)\n"
    "  -c CLASS      query class (IN, CH, HS, ANY)\n"
    "  -p PORT       server port (default 53)\n"
    "  -x ADDR       reverse lookup of IP address\n"
    "  +short        short output (rdata only)\n"
    "  +[no]answer, +[no]authority, +[no]additional, +[no]question,\n"
    "    +[no]comments, +[no]stats, +[no]all\n"
    "  +multiline    multi-line record presentation\n"
    "  +identify     annotate responding server\n"
    "  +tcp / +ignore  force TCP / ignore truncation\n"
    "  +tls / +tlsverify  DNS-over-TLS / verify TLS certificate\n"
    "  +[no]recurse, +aa, +ad, +cd\n"
    "  +search, +ndots=N, +domain=NAME\n"
    "  +time=N, +tries=N\n"
    "  +unknownformat\n"
    "\n";

namespace {

// A length prefix on a DNS stream has 16 bits, so no single message can be larger than this;
// buffers of this size come from the heap, not the stack.
constexpr size_t kReplyCap = 65535;

// Lives on the stack of morvek_dig_main for the whole run. q.server, q.conf and d.server are set
// to point at members of this same object, so a copy would still refer to the original.
struct dig_state {
  morvek_dns_query_opts_t q{};
  const char *name = nullptr;
  uint16_t type = MORVEK_DNS_TYPE_A;
  uint16_t rclass = MORVEK_DNS_CLASS_IN;
  uint32_t serial = 0;
  const char *reverse = nullptr;
  morvek_dns_display_t d{};
  bool has_server = false;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  char server_addr[64] = "";
  char server_text[80] = "";
  bool tls = false, tls_verify = false, trace = false, nssearch = false;
  // -1 means not given, because 0 is a valid setting.
  int ndots = -1;
  // Kept apart from the text so that an empty +domain= still counts as given.
  bool has_domain = false;
  char domain[128] = "";
  morvek_dns_conf_t conf{};
};

// fmt goes straight to fprintf with one string argument, so it must be a literal with at most one
// %s. Text from the command line goes in arg, where a '%' in it has no effect.
void err(const char *fmt, const char *arg = "") {
  fputs("morvek dig: ", stderr);
  fprintf(stderr, fmt, arg);
}


long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Decimal with nothing after it (no sign); false otherwise.
bool parse_decimal(const char *p, long *out) {
  // An empty string has no digits and is refused, so '+time=' is an invalid option rather than 0.
  if (!*p) return false;
  long v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    // Stops adding digits once v has nine, which keeps it from overflowing: 4294967295 comes out
    // as 429496729. Callers that clamp still land on their upper limit, but the exact value of a
    // longer number is lost.
    if (v < 100000000) v = v * 10 + (*p - '0');
  }
  *out = v;
  return true;
}


}  // namespace

// +WORD sets, +noWORD clears; 0 when `opt` is neither.
int morvek_dig_opt_flag(const char *opt, const char *word, bool *value);
// On no match *value is left alone, which lets dig_option pass the address of a live setting and
// try one word after another. For word 'tcp', 'tcp' gives true and 'notcp' gives false.
int morvek_dig_opt_flag(const char *opt, const char *word, bool *value) {
  if (strcmp(opt, word) == 0) {
    *value = true;
    return 1;
  }
  if (strncmp(opt, "no", 2) == 0 && strcmp(opt + 2, word) == 0) {
    *value = false;
    return 1;
  }
  return 0;
}

// +WORD=N or +WORD:N with a plain decimal N; 0 when `opt` is not that form.
int morvek_dig_opt_number(const char *opt, const char *word, long *value);
int morvek_dig_opt_number(const char *opt, const char *word, long *value) {
  size_t n = strlen(word);
  if (strncmp(opt, word, n) != 0 || (opt[n] != '=' && opt[n] != ':')) return 0;
  return parse_decimal(opt + n + 1, value) ? 1 : 0;
}

// IXFR=SERIAL or a type text; 0, or -1 when it is neither.
int morvek_dig_parse_type(const char *text, uint16_t *type, uint32_t *serial);
int morvek_dig_parse_type(const char *text, uint16_t *type, uint32_t *serial) {
  if (strncasecmp(text, "IXFR=", 5) == 0) {
    long v = 0;
    const char *p = text + 5;
    // parse_decimal only checks for digits here, since it can lose the tenth one; strtoull
    // supplies the value. Ten characters are enough for 4294967295, the largest serial, and
    // 4294967296 is stopped by the range test.
    if (!*p || strlen(p) > 10 || !parse_decimal(p, &v) || strtoull(p, nullptr, 10) > 0xFFFFFFFFull) return -1;
    *type = MORVEK_DNS_TYPE_IXFR;
    *serial = static_cast<uint32_t>(strtoull(p, nullptr, 10));
    return 0;
  }
  return morvek_dns_type_parse(text, type);
}

namespace {

// One +option; false when it is empty, unknown or malformed.
bool dig_option(dig_state *s, const char *opt) {
  morvek_dns_display_t &d = s->d;
  bool v = false;
  long n = 0;
  if (morvek_dig_opt_flag(opt, "all", &v)) {
    // Sets six sections at once, so order matters: '+noall +answer' prints just the answer
    // section, while '+answer +noall' turns it off again.
    d.comments = d.question = d.answer = d.authority = d.additional = d.stats = v;
    return true;
  }
  if (morvek_dig_opt_flag(opt, "short", &v)) {
    d.short_form = v;
    if (v) d.comments = false;
    return true;
  }
  const struct {
    const char *word;
    bool *flag;
  } s_switches[] = {
      {"comments", &d.comments},     {"question", &d.question},   {"answer", &d.answer},
      {"authority", &d.authority},   {"additional", &d.additional}, {"stats", &d.stats},
      {"multiline", &d.multiline},   {"unknownformat", &d.unknown_format}, {"tlsverify", &s->tls_verify},
      {"ignore", &s->q.ignore_truncation}, {"search", &s->q.use_search}, {"trace", &s->trace},
      {"nssearch", &s->nssearch},
  };
  for (const auto &sw : s_switches)
    if (morvek_dig_opt_flag(opt, sw.word, sw.flag)) return true;
  if (morvek_dig_opt_flag(opt, "identify", &v)) return true;
  if (morvek_dig_opt_flag(opt, "tcp", &v)) {
    s->q.transport = v ? 2 : 0;
    return true;
  }
  if (morvek_dig_opt_flag(opt, "tls", &v)) {
    s->tls = v;
    if (!v) s->q.transport = 0;
    return true;
  }
  const struct {
    const char *word;
    uint16_t bit;
  } s_bits[] = {{"recurse", MORVEK_DNS_FLAG_RD}, {"aa", MORVEK_DNS_FLAG_AA}, {"ad", MORVEK_DNS_FLAG_AD},
                {"cd", MORVEK_DNS_FLAG_CD}};
  for (const auto &b : s_bits)
    if (morvek_dig_opt_flag(opt, b.word, &v)) {
      s->q.flags = static_cast<uint16_t>(v ? s->q.flags | b.bit : s->q.flags & ~b.bit);
      return true;
    }
  if (morvek_dig_opt_number(opt, "ndots", &n)) {
    s->ndots = static_cast<int>(clamp(n, 0, 15));
    return true;
  }
  if (morvek_dig_opt_number(opt, "time", &n)) {
    // Seconds to milliseconds, so +time=5 gives 5000. The limit of 86400 comes before the
    // multiplication and keeps the result, at most 86400000, within 32 bits.
    s->q.timeout_ms = static_cast<int32_t>(clamp(n, 0, 86400) * 1000);
    return true;
  }
  if (morvek_dig_opt_number(opt, "tries", &n) || morvek_dig_opt_number(opt, "retry", &n)) {
    s->q.attempts = static_cast<int32_t>(clamp(n, 0, 100));
    return true;
  }
  if (morvek_dig_opt_number(opt, "bufsize", &n)) {
    // The UDP size travels in the EDNS record, so asking for one turns EDNS on. A later +noedns
    // turns it off but keeps the size.
    s->q.edns.enabled = true;
    s->q.edns.udp_size = static_cast<uint16_t>(clamp(n, 0, 65535));
    return true;
  }
  if (morvek_dig_opt_number(opt, "port", &n)) {
    s->q.port = static_cast<int32_t>(clamp(n, 0, 65535));
    return true;
  }
  if (morvek_dig_opt_flag(opt, "edns", &v)) {
    s->q.edns.enabled = v;
    return true;
  }
  if (morvek_dig_opt_flag(opt, "do", &v)) {
    s->q.edns.do_bit = v;
    if (v) s->q.edns.enabled = true;
    return true;
  }
  if (morvek_dig_opt_flag(opt, "nsid", &v)) {
    s->q.edns.nsid = v;
    if (v) s->q.edns.enabled = true;
    return true;
  }
  if (strncmp(opt, "subnet=", 7) == 0) {
    const char *spec = opt + 7;
    const char *slash = strchr(spec, '/');
    size_t alen = slash ? static_cast<size_t>(slash - spec) : strlen(spec);
    if (alen > 63) return false;
    char addr[64];
    memcpy(addr, spec, alen);
    addr[alen] = '\0';
    morvek_dns_edns_t &e = s->q.edns;
    long prefix = -1;
    if (slash && !parse_decimal(slash + 1, &prefix)) return false;
    if (inet_pton(AF_INET, addr, e.subnet_addr) == 1) {
      e.subnet_family = 1;
      // No slash left prefix at -1 and means the whole address, 32 bits. '/24' gives 24 and '/40'
      // is brought down to 32.
      e.subnet_prefix = static_cast<uint8_t>(prefix < 0 ? 32 : clamp(prefix, 0, 32));
    } else if (inet_pton(AF_INET6, addr, e.subnet_addr) == 1) {
      e.subnet_family = 2;
      e.subnet_prefix = static_cast<uint8_t>(prefix < 0 ? 128 : clamp(prefix, 0, 128));
    } else {
      return false;
    }
    e.subnet = e.enabled = true;
    return true;
  }
  if (strncmp(opt, "domain", 6) == 0 && (opt[6] == '=' || opt[6] == ':')) {
    snprintf(s->domain, sizeof s->domain, "%s", opt + 7);
    s->has_domain = true;
    return true;
  }
  return false;
}

void write_text(const char *text, size_t n) {
  if (n) fwrite(text, 1, n, stdout);
}

int truncated() {
  err("output truncated (response too large for buffer)\n");
  return 1;
}

// Carries borrowed pointers through the library's user_data; dig_trace owns the text buffer, which
// every step reuses.
struct trace_ctx {
  dig_state *s;
  char *text;
  size_t cap;
};

}  // namespace

int morvek_dig_trace_step(int step, const struct sockaddr *server, socklen_t slen, const uint8_t *reply, size_t rlen,
                          const morvek_dns_msg_t *parsed, void *user_data);
int morvek_dig_trace_step(int step, const struct sockaddr *server, socklen_t slen, const uint8_t *reply, size_t rlen,
                          const morvek_dns_msg_t *parsed, void *user_data) {
  (void)step, (void)server, (void)slen;
  auto *t = static_cast<trace_ctx *>(user_data);
  // Works on a copy, so the changes for this step do not reach the settings that dig_trace uses
  // later for the SOA replies.
  morvek_dns_display_t d = t->s->d;
  d.server = t->s->server_text;
  d.query_time_ms = 0;
  size_t n = morvek_dns_format_message(reply, rlen, static_cast<unsigned>(rlen), parsed, &d, t->text, t->cap);
  if (n == 0) n = strlen(t->text);
  write_text(t->text, n);
  return 0;
}

int morvek_dig_xfr_print(int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed, void *user_data);
int morvek_dig_xfr_print(int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed, void *user_data) {
  (void)index;
  auto *s = static_cast<dig_state *>(user_data);
  char line[8192];
  // Prints each answer record as it comes and keeps none, so the size of a zone is not bounded by
  // a buffer here; just one record has to fit in line.
  for (uint16_t i = 0; i < parsed->ancount; i++) {
    size_t n = morvek_dns_format_rr_text(msg, len, &parsed->answers[i], s->d.unknown_format, s->d.multiline, line,
                                         sizeof line);
    write_text(line, n);
  }
  return 0;
}

namespace {

const char *code_text(int rc) {
  switch (rc) {
    case MORVEK_ERR_DNS_SERVFAIL: return "server returned an error";
    case MORVEK_ERR_DNS_TIMEOUT: return "query timed out";
    case MORVEK_ERR_DNS_TRUNCATED: return "response truncated";
    case MORVEK_ERR_DNS_NXDOMAIN: return "name does not exist (NXDOMAIN)";
    case MORVEK_ERR_DNS_IO: return "network I/O failure";
    case MORVEK_ERR_DNS_POLICY: return "network policy denied";
    default: return "lookup failed";
  }
}

int print_message(const uint8_t *reply, size_t rlen, const morvek_dns_msg_t *m, const morvek_dns_display_t *d) {
  std::unique_ptr<char[]> text(new (std::nothrow) char[16384]);
  if (!text) {
    err("out of memory\n");
    return 1;
  }
  size_t n = morvek_dns_format_message(reply, rlen, static_cast<unsigned>(rlen), m, d, text.get(), 16384);
  if (n == 0) {
    write_text(text.get(), strlen(text.get()));
    // Zero can also mean there was nothing to print. With no answers and comments switched off, as
    // after +noall, empty output is a success; otherwise it is reported as cut off.
    if (m->ancount || d->comments) return truncated();
    return 0;
  }
  write_text(text.get(), n);
  return 0;
}

// Goes round morvek_dns_resolve: picks the server, builds the query, exchanges it and checks the
// reply itself before anything is printed.
int dig_tls(dig_state *s) {
  int port = s->q.port ? s->q.port : 853;
  if (morvek_netpolicy_no_network()) {
    err("network policy denied\n");
    return 1;
  }
  sockaddr_storage server;
  socklen_t slen = 0;
  char host[64] = "";
  if (s->has_server) {
    slen = morvek_dns_addr_with_port(reinterpret_cast<sockaddr *>(&s->server), s->server_len, port == 53 ? 0 : port,
                                     &server);
    snprintf(host, sizeof host, "%s", s->server_addr);
  } else {
    morvek_dns_conf_t conf;
    morvek_dns_conf_load(&conf, nullptr);
    if (conf.server_count > 0)
      slen = morvek_dns_addr_with_port(reinterpret_cast<sockaddr *>(&conf.servers[0]), conf.server_len[0], 853,
                                       &server);
    if (slen == 0) {
      err("no server for +tls\n");
      return 1;
    }
    morvek_dns_addr_text(reinterpret_cast<sockaddr *>(&server), host, sizeof host);
  }
  uint8_t query[4096];
  uint16_t id = 0;
  size_t qlen = morvek_dns_new_id(&id) == 0 ? morvek_dns_build_query_edns(query, sizeof query, id, s->q.flags, s->name,
                                                                          s->type, s->rclass, &s->q.edns)
                                            : 0;
  if (qlen == 0) {
    err("query build failed\n");
    return 1;
  }
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplyCap]);
  morvek_arena_ptr arena(morvek_arena_new(8192));
  if (!reply || !arena) {
    err("out of memory\n");
    return 1;
  }
  size_t rlen = 0;
  if (morvek_dns_tls_exchange(reinterpret_cast<sockaddr *>(&server), slen, host, s->tls_verify, query, qlen,
                              reply.get(), kReplyCap, &rlen, s->q.timeout_ms) != 0) {
    err("DoT query failed\n");
    return 1;
  }
  // Parsing allocates from the arena and the formatter reads the raw reply again, so both must
  // live until the printing is done.
  morvek_dns_msg_t m;
  // A reply that does not echo the query is refused like a malformed one.
  if (!morvek_dns_reply_matches(query, qlen, reply.get(), rlen, 0) ||
      morvek_dns_parse(arena.get(), reply.get(), rlen, 0, &m) != 0) {
    err("DoT response parse failed\n");
    return 1;
  }
  morvek_dns_display_t d = s->d;
  d.query_time_ms = 0;
  return print_message(reply.get(), rlen, &m, &d);
}

// Records are printed by the callback while the transfer runs, so a failure half way leaves the
// earlier ones on stdout and still returns 1.
int dig_transfer(dig_state *s) {
  const char *what = s->type == MORVEK_DNS_TYPE_AXFR ? "AXFR" : "IXFR";
  morvek_arena_ptr arena(morvek_arena_new(8192));
  if (!arena) {
    err("out of memory\n");
    return 1;
  }
  // Does not fall back on the configured resolver, which is seldom the server that holds the zone.
  if (!s->has_server) {
    err("%s requires an explicit @server\n", what);
    return 1;
  }
  const sockaddr *sa = reinterpret_cast<sockaddr *>(&s->server);
  int rc = s->type == MORVEK_DNS_TYPE_AXFR
               ? morvek_dns_axfr(sa, s->server_len, s->name, s->q.timeout_ms, s->q.port, morvek_dig_xfr_print, s)
               : morvek_dns_ixfr(sa, s->server_len, s->name, s->serial, s->q.timeout_ms, s->q.port,
                                 morvek_dig_xfr_print, s);
  // Pushes out the records first, so that an error on unbuffered stderr does not show up ahead of
  // them.
  fflush(stdout);
  if (rc == 0) return 0;
  err("%s\n", rc == MORVEK_ERR_DNS_POLICY     ? "network policy denied"
              : rc == MORVEK_ERR_DNS_SERVFAIL ? "transfer refused"
                                              : "zone transfer failed");
  return 1;
}

int dig_trace(dig_state *s) {
  morvek_dns_trace_opts_t t = {};
  if (s->has_server) {
    t.start = reinterpret_cast<sockaddr *>(&s->server);
    t.start_len = s->server_len;
  }
  t.timeout_ms = s->q.timeout_ms;
  t.attempts = s->q.attempts;
  t.port = s->q.port;
  std::unique_ptr<char[]> text(new (std::nothrow) char[16384]);
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplyCap]);
  morvek_arena_ptr arena(morvek_arena_new(8192));
  if (!text || !reply || !arena) {
    err("out of memory\n");
    return 1;
  }
  trace_ctx ctx = {s, text.get(), 16384};
  size_t rlen = 0;
  morvek_dns_msg_t m;
  int rc = morvek_dns_trace(&t, s->name, s->type, s->rclass, arena.get(), reply.get(), kReplyCap, &rlen, &m,
                            morvek_dig_trace_step, &ctx);
  if (rc != 0) {
    fflush(stdout);
    err("%s\n", rc == MORVEK_ERR_DNS_POLICY ? "network policy denied" : "trace failed");
    return 1;
  }
  // The rest is for +nssearch: it takes the NS records in the authority section of the last reply
  // and asks for the SOA record by each of their names.
  if (!s->nssearch) return 0;
  for (uint16_t i = 0; i < m.nscount; i++) {
    if (m.authority[i].type != MORVEK_DNS_TYPE_NS) continue;
    char ns[256];
    // Names in a message may be compressed into pointers to earlier bytes, so decoding needs the
    // whole reply and not just the record.
    if (morvek_dns_name_decode(reply.get(), rlen, m.authority[i].rdoffset, ns, sizeof ns, nullptr) != 0) continue;
    // A second buffer, because reply must stay intact for decoding the names still to come.
    std::unique_ptr<uint8_t[]> soa(new (std::nothrow) uint8_t[kReplyCap]);
    if (!soa) break;
    size_t slen = 0;
    morvek_dns_msg_t sm;
    if (morvek_dns_resolve(&s->q, ns, MORVEK_DNS_TYPE_SOA, MORVEK_DNS_CLASS_IN, arena.get(), soa.get(), kReplyCap,
                           &slen, &sm) != 0)
      continue;
    char out[4096];
    size_t n = morvek_dns_format_message(soa.get(), slen, static_cast<unsigned>(slen), &sm, &s->d, out, sizeof out);
    write_text(out, n ? n : strlen(out));
  }
  return 0;
}

int dig_lookup(dig_state *s) {
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplyCap]);
  morvek_arena_ptr arena(morvek_arena_new(8192));
  if (!reply || !arena) {
    err("out of memory\n");
    return 1;
  }
  size_t rlen = 0;
  morvek_dns_msg_t m;
  // Measured around the whole call, so retries and time-outs inside it count towards the printed
  // query time.
  int64_t start = morvek_sys_now_ms();
  int rc = morvek_dns_resolve(&s->q, s->name, s->type, s->rclass, arena.get(), reply.get(), kReplyCap, &rlen, &m);
  s->d.query_time_ms = static_cast<int32_t>(morvek_sys_now_ms() - start);
  if (rc != 0) {
    err("%s\n", code_text(rc));
    // The server did answer, so the message goes to stderr but the exit code is 0.
    return rc == MORVEK_ERR_DNS_NXDOMAIN ? 0 : 1;
  }
  if (s->d.short_form) {
    char text[8192];
    size_t n = morvek_dns_format_short(reply.get(), rlen, &m, text, sizeof text);
    write_text(text, n);
    if (n == 0 && m.ancount) return truncated();
    return 0;
  }
  return print_message(reply.get(), rlen, &m, &s->d);
}

}  // namespace

int morvek_dig_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  (void)opts;
  // Has to come before any query, since it gives the library the network policy and the TLS
  // client.
  morvek_net_dns_install();
  dig_state st;
  dig_state *s = &st;
  s->q.flags = MORVEK_DNS_FLAG_RD;
  s->d.comments = s->d.question = s->d.answer = s->d.authority = s->d.additional = s->d.stats = true;
  s->d.query_time_ms = -1;
  int positional = 0;
  for (int i = word_index + 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      printf(morvek_dig_help, "morvek");
      return 0;
    }
    if (a[0] == '@') {
      if (morvek_dns_addr_parse(a + 1, &s->server, &s->server_len) != 0) {
        err("bad server '%s'\n", a + 1);
        return 1;
      }
      s->has_server = true;
      snprintf(s->server_addr, sizeof s->server_addr, "%s", a + 1);
      continue;
    }
    if (a[0] == '-') {
      // Takes exactly one letter after the dash, so '-tMX' is refused. For a lone '-' the letter
      // test fails first and a[2], past the ending zero, is not read.
      bool known = (a[1] == 't' || a[1] == 'c' || a[1] == 'p' || a[1] == 'x') && a[2] == '\0';
      if (!known || i + 1 >= argc) {
        err("unexpected argument '%s'\n", a);
        return 1;
      }
      // Steps over the value, so it is taken as it is even if it starts with '-', '+' or '@'.
      const char *v = argv[++i];
      if (a[1] == 't' && morvek_dig_parse_type(v, &s->type, &s->serial) != 0) {
        err("unknown type '%s'\n", v);
        return 1;
      }
      if (a[1] == 'c' && morvek_dns_class_parse(v, &s->rclass) != 0) {
        err("unknown class '%s'\n", v);
        return 1;
      }
      if (a[1] == 'p') s->q.port = static_cast<int32_t>(clamp(strtol(v, nullptr, 10), 0, 65535));
      if (a[1] == 'x') s->reverse = v;
      continue;
    }
    if (a[0] == '+') {
      if (!a[1] || !dig_option(s, a + 1)) {
        err("invalid option '+%s'\n", a + 1);
        return 1;
      }
      continue;
    }
    if (positional == 0) {
      s->name = a;
    } else if (positional == 1) {
      if (morvek_dig_parse_type(a, &s->type, &s->serial) != 0) {
        err("unknown type '%s'\n", a);
        return 1;
      }
    } else if (positional == 2) {
      if (morvek_dns_class_parse(a, &s->rclass) != 0) {
        err("unknown class '%s'\n", a);
        return 1;
      }
    }
    positional++;
  }
  // Declared outside the block because s->name points at it until the query is done.
  char rev[128];
  if (s->reverse) {
    if (morvek_dns_reverse_name(s->reverse, rev, sizeof rev) != 0) {
      err("invalid IP for -x '%s'\n", s->reverse);
      return 1;
    }
    // Comes after the loop, so -x replaces the name and type wherever they stood on the command
    // line.
    s->name = rev;
    s->type = MORVEK_DNS_TYPE_PTR;
  }
  if (!s->name) {
    err("no name to query\n");
    return 1;
  }
  int shown_port = s->q.port ? s->q.port : 53;
  if (s->has_server) {
    snprintf(s->server_text, sizeof s->server_text, "%.63s#%d", s->server_addr, shown_port);
    s->q.server = reinterpret_cast<sockaddr *>(&s->server);
    s->q.server_len = s->server_len;
  } else {
    // Loaded just to show an address in the output; q.server is not set, so the choice of server
    // stays with the library.
    morvek_dns_conf_t conf;
    morvek_dns_conf_load(&conf, nullptr);
    char addr[64];
    morvek_dns_addr_text(reinterpret_cast<sockaddr *>(&conf.servers[0]), addr, sizeof addr);
    snprintf(s->server_text, sizeof s->server_text, "%.63s#%d", addr, shown_port);
  }
  s->d.server = s->server_text;
  // Starts from the loaded configuration and replaces only what was given, so the servers and
  // other settings stay. Without either option q.conf is left unset.
  if (s->ndots >= 0 || s->has_domain) {
    morvek_dns_conf_load(&s->conf, nullptr);
    if (s->ndots >= 0) s->conf.ndots = s->ndots;
    if (s->has_domain) {
      snprintf(s->conf.search[0], sizeof s->conf.search[0], "%.127s", s->domain);
      s->conf.search_count = 1;
    }
    s->q.conf = &s->conf;
  }
  int rc;
  // The order decides when several apply: '+tls +trace' makes a single TLS query, and an AXFR with
  // +trace is a transfer.
  if (s->tls)
    rc = dig_tls(s);
  else if (s->type == MORVEK_DNS_TYPE_AXFR || s->type == MORVEK_DNS_TYPE_IXFR)
    rc = dig_transfer(s);
  else if (s->trace || s->nssearch)
    rc = dig_trace(s);
  else
    rc = dig_lookup(s);
  fflush(stdout);
  return rc;
}
