// The nslookup applet: one lookup from the command line, or an interactive
// session of commands (set, server, root, ls, view, help, exit) on stdin.
// Names from the wire are printed escaped, never raw.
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
#include "runtime/core/arena.h"

// Resolves names and prints the answers, either once from the arguments or in a loop over commands
// read from stdin. Both modes share one settings record: options and commands change it, and each
// lookup builds its query from it, so a setting lasts until it is changed again. Zone listing
// takes a separate path that transfers the zone and prints its records through a callback. Results
// go to stdout and most errors to stderr, with stdout flushed before the failure reports that may
// follow output.
const char morvek_nslookup_help[] =
    "Usage: %s nslookup [-type=TYPE] name [server]\n"
    "       %s nslookup            (interactive mode)\n"
    "\n"
    "  Non-interactive DNS lookup (nslookup-compatible).\n"
    "  -type=TYPE   query type (A, AAAA, MX, NS, TXT, SOA, ...)\n"
    "  name         name to look up (omit for interactive)\n"
    "  server       resolver to query (default: /etc/resolv.conf)\n"
    "\n"
    "  Interactive commands: set, server, root, ls, view, help, exit.\n";

// The defaults are those of a plain lookup. While has_server is false the server fields mean
// nothing and no server is passed to the resolver; a port of 0 means none was chosen.
struct morvek_nslookup_state_t {
  uint16_t type = MORVEK_DNS_TYPE_A;
  uint16_t rclass = MORVEK_DNS_CLASS_IN;
  int32_t port = 0;
  int32_t timeout_ms = 5000;
  int32_t retry = 2;
  bool recurse = true;
  bool debug = false;
  bool vc = false;
  sockaddr_storage server{};
  socklen_t server_len = 0;
  bool has_server = false;
  char server_text[64] = "";
};

namespace {


const char s_commands[] =
    "Commands (nslookup-compatible subset):\n"
    "  NAME              look up NAME with current settings\n"
    "  set KEY[=VAL]     type, class, port, timeout, retry, recurse,\n"
    "                    norecurse, debug, nodebug, vc, novc, all\n"
    "  server NAME       set the default resolver\n"
    "  lserver NAME      same as server\n"
    "  root              set server to a root server (use `server`)\n"
    "  ls [-t TYPE] ZONE list zone via AXFR\n"
    "  view ZONE         same as ls\n"
    "  help | ?          this message\n"
    "  exit | quit       leave\n";

// A DNS message length fits in 16 bits, so this holds the largest reply. The buffer is allocated
// on the heap for each lookup.
constexpr size_t kReplyCap = 65535;


long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Strips blanks (spaces, tabs, line ends) at both ends, in place.
char *morvek_nslookup_trim(char *text);
// Writes a terminator into the text, so the buffer must be writable. The result points into that
// same buffer and is not to be freed on its own; text made only of blanks gives an empty string.
char *morvek_nslookup_trim(char *text) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') text++;
  size_t n = strlen(text);
  while (n && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' || text[n - 1] == '\r')) n--;
  text[n] = '\0';
  return text;
}

// 0, or -1 after "bad server" with the settings unchanged.
int morvek_nslookup_set_server(morvek_nslookup_state_t *st, const char *text);
int morvek_nslookup_set_server(morvek_nslookup_state_t *st, const char *text) {
  // Parsed into locals first, so that a bad address leaves the previous server in force.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (morvek_dns_addr_parse(text, &ss, &len) != 0) {
    fprintf(stderr, "morvek nslookup: bad server '%s'\n", text);
    return -1;
  }
  st->server = ss;
  st->server_len = len;
  st->has_server = true;
  // The text as typed is kept for the "set all" display; queries use the binary address.
  snprintf(st->server_text, sizeof st->server_text, "%s", text);
  return 0;
}

void morvek_nslookup_print_server(const morvek_nslookup_state_t *st);
void morvek_nslookup_print_server(const morvek_nslookup_state_t *st) {
  char addr[64] = "";
  if (st->has_server) {
    morvek_dns_addr_text(reinterpret_cast<const sockaddr *>(&st->server), addr, sizeof addr);
  } else {
    // With no chosen server, the first one from the loaded resolver configuration is shown. The
    // settings are not changed by this.
    morvek_dns_conf_t conf;
    if (morvek_dns_conf_load(&conf, nullptr) == 0 && conf.server_count > 0)
      morvek_dns_addr_text(reinterpret_cast<const sockaddr *>(&conf.servers[0]), addr, sizeof addr);
  }
  if (!addr[0]) snprintf(addr, sizeof addr, "(unresolved)");
  printf("Server:\t\t%s\nAddress:\t%s#53\n\n", addr, addr);
}

int morvek_nslookup_lookup(const morvek_nslookup_state_t *st, const char *name);
// Returns the exit status: 0 for a reply, even one without answers, and 1 when the lookup or an
// allocation fails.
int morvek_nslookup_lookup(const morvek_nslookup_state_t *st, const char *name) {
  morvek_arena_ptr arena(morvek_arena_new(8192));
  std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kReplyCap]);
  if (!arena || !reply) {
    fprintf(stderr, "morvek nslookup: out of memory\n");
    return 1;
  }
  morvek_dns_query_opts_t q = {};
  // The query borrows the address inside the settings record, which outlives the call.
  if (st->has_server) {
    q.server = reinterpret_cast<const sockaddr *>(&st->server);
    q.server_len = st->server_len;
  }
  q.transport = st->vc ? 2 : 0;
  q.flags = st->recurse ? MORVEK_DNS_FLAG_RD : 0;
  q.timeout_ms = st->timeout_ms;
  q.attempts = st->retry;
  q.port = st->port;
  size_t rlen = 0;
  morvek_dns_msg_t m;
  int rc = morvek_dns_resolve(&q, name, st->type, st->rclass, arena.get(), reply.get(), kReplyCap, &rlen, &m);
  if (rc != 0) {
    const char *text = rc == MORVEK_ERR_DNS_NXDOMAIN  ? "can't find name: NXDOMAIN"
                       : rc == MORVEK_ERR_DNS_SERVFAIL ? "server reported failure"
                       : rc == MORVEK_ERR_DNS_TIMEOUT  ? "query timed out"
                       : rc == MORVEK_ERR_DNS_POLICY   ? "network policy denied"
                                                       : "lookup failed";
    // Flushing first keeps the server heading ahead of the error when both streams go to the same
    // place.
    fflush(stdout);
    fprintf(stderr, "morvek nslookup: %s\n", text);
    return 1;
  }
  if (m.ancount == 0) {
    printf("*** No answers for %s\n", name);
    return 0;
  }
  // The heading appears when the reply lacks the authoritative-answer bit, which means the server
  // did not answer from its own zone data.
  if (!(m.flags & MORVEK_DNS_FLAG_AA)) printf("Non-authoritative answer:\n");
  for (uint16_t i = 0; i < m.ancount; i++) {
    const morvek_dns_rr_t *rr = &m.answers[i];
    char owner[1024];
    morvek_dns_name_print(rr->name, 0, owner, sizeof owner);
    // Record data is found by its offset into the raw reply, so that buffer has to live until the
    // last record is printed.
    const uint8_t *d = reply.get() + rr->rdoffset;
    // The length is checked along with the type because inet_ntop reads 4 or 16 bytes whatever the
    // record holds. An address record of another size takes the general formatter below.
    if ((rr->type == MORVEK_DNS_TYPE_A && rr->rdlength == 4) ||
        (rr->type == MORVEK_DNS_TYPE_AAAA && rr->rdlength == 16)) {
      char addr[64];
      inet_ntop(rr->type == MORVEK_DNS_TYPE_A ? AF_INET : AF_INET6, d, addr, sizeof addr);
      printf("Name:\t%s\nAddress: %s\n", owner, addr);
      continue;
    }
    char data[4096], cls[16], typ[16];
    const char *text = morvek_dns_format_rdata(reply.get(), rlen, rr, 0, data, sizeof data);
    // A record whose data cannot be turned into text still gets its line, with the last column
    // empty.
    printf("%s\t%u\t%s\t%s\t%s\n", owner, rr->ttl, morvek_dns_class_name(rr->rclass, cls, sizeof cls),
           morvek_dns_type_name(rr->type, typ, sizeof typ), text ? text : "");
  }
  return 0;
}

namespace {

// Carries the listing's state through the transfer callback. A filter of 0 lets every type
// through, and printed stays set across calls, so the caller can tell an empty listing from a full
// one.
struct ls_ctx {
  uint16_t filter;
  bool printed;
};

}  // namespace

int morvek_nslookup_ls_print(int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed,
                             void *user_data);
// Prints the records of one transferred message that pass the filter. The user data must be the
// ls_ctx of the running listing.
int morvek_nslookup_ls_print(int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed,
                             void *user_data) {
  (void)index;
  auto *c = static_cast<ls_ctx *>(user_data);
  char line[8192];
  for (uint16_t i = 0; i < parsed->ancount; i++) {
    if (c->filter && parsed->answers[i].type != c->filter) continue;
    size_t n = morvek_dns_format_rr_text(msg, len, &parsed->answers[i], 0, 0, line, sizeof line);
    if (n) fwrite(line, 1, n, stdout);
    c->printed = true;
  }
  return 0;
}

void morvek_nslookup_ls(const morvek_nslookup_state_t *st, const char *zone, uint16_t filter);
void morvek_nslookup_ls(const morvek_nslookup_state_t *st, const char *zone, uint16_t filter) {
  // The transfer needs an explicit address, so unlike a lookup it cannot fall back on the resolver
  // configuration.
  if (!st->has_server) {
    fprintf(stderr, "morvek nslookup: ls requires a server (use `server ADDR`)\n");
    return;
  }
  ls_ctx c = {filter, false};
  int rc = morvek_dns_axfr(reinterpret_cast<const sockaddr *>(&st->server), st->server_len, zone, st->timeout_ms,
                           st->port, morvek_nslookup_ls_print, &c);
  // The callback has written records to stdout by now, so they are flushed ahead of a possible
  // error.
  fflush(stdout);
  if (rc != 0)
    fprintf(stderr, "morvek nslookup: zone transfer failed\n");
  else if (!c.printed)
    printf("*** Can't list %s: transfer empty\n", zone);
}

namespace {

// Splits "KEY=VAL" at the first '=' and compares the key without regard to case. An option that
// needs a value but has none falls through to the unknown-option message, except type, which
// reports an unknown type.
void set_command(morvek_nslookup_state_t *st, char *arg) {
  char *eq = strchr(arg, '=');
  const char *value = eq ? eq + 1 : nullptr;
  char key[1024];
  size_t kl = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
  // The copy relies on the argument being shorter than the key buffer. That holds because it comes
  // from the command line in interactive, whose buffer has the same 1024 bytes.
  memcpy(key, arg, kl);
  key[kl] = '\0';
  auto is = [&](const char *k) { return strcasecmp(key, k) == 0; };
  if (is("type") || is("querytype")) {
    uint16_t t = 0;
    // Parsed into a local so that an unknown type leaves the current one untouched.
    if (!value || morvek_dns_type_parse(value, &t) != 0)
      fprintf(stderr, "morvek nslookup: unknown type '%s'\n", value ? value : "");
    else
      st->type = t;
  } else if (is("class") && value) {
    morvek_dns_class_parse(value, &st->rclass);
  } else if (is("port") && value) {
    st->port = static_cast<int32_t>(clamp(strtol(value, nullptr, 10), 0, 65535));
  } else if (is("timeout") && value) {
    // Entered in seconds and stored in milliseconds: 90 is limited to 60 and becomes 60000, while
    // text without digits reads as 0 and becomes 1000. Limiting before the cast keeps large input
    // from being truncated.
    st->timeout_ms = static_cast<int32_t>(clamp(strtol(value, nullptr, 10), 1, 60) * 1000);
  } else if (is("retry") && value) {
    st->retry = static_cast<int32_t>(clamp(strtol(value, nullptr, 10), 0, 100));
  } else if (is("recurse") || is("norecurse")) {
    // The first letter tells the pair apart: "norecurse" starts with 'n' and gives false,
    // "recurse" gives true. The debug and vc pairs work the same way.
    st->recurse = key[0] != 'n' && key[0] != 'N';
  } else if (is("debug") || is("nodebug")) {
    st->debug = key[0] != 'n' && key[0] != 'N';
  } else if (is("vc") || is("novc")) {
    st->vc = key[0] != 'n' && key[0] != 'N';
  } else if (is("all")) {
    char typ[16], cls[16];
    printf("Default server:  %s\n", st->has_server ? st->server_text : "(resolv.conf)");
    printf("Default type:    %s\n", morvek_dns_type_name(st->type, typ, sizeof typ));
    printf("Default class:   %s\n", morvek_dns_class_name(st->rclass, cls, sizeof cls));
    printf("Default recurse: %s\n", st->recurse ? "yes" : "no");
    printf("Default vc:      %s\n", st->vc ? "yes" : "no");
    // A stored port of 0 is shown as 53, the standard DNS port.
    printf("Default port:    %d\n", st->port ? st->port : 53);
    printf("Default timeout: %d seconds\n", st->timeout_ms / 1000);
    printf("Default retry:   %d\n", st->retry);
  } else {
    fprintf(stderr, "morvek nslookup: unknown set option '%s'\n", arg);
  }
}

// "ls [-t TYPE] ZONE": the type filter, then the zone.
void ls_command(morvek_nslookup_state_t *st, char *arg, bool allow_type) {
  uint16_t filter = 0;
  // The option counts only when a blank or the end follows "-t"; in "-test" the third character is
  // 'e', so the whole word is taken as the zone.
  if (allow_type && strncmp(arg, "-t", 2) == 0 && (arg[2] == ' ' || arg[2] == '\t' || arg[2] == '\0')) {
    char *p = morvek_nslookup_trim(arg + 2);
    char *end = p;
    while (*end && *end != ' ' && *end != '\t') end++;
    char saved = *end;
    *end = '\0';
    // For "-t MX zone" p is "MX" here, cut off by the temporary terminator. A bare "-t" leaves it
    // empty and is rejected as an unknown type.
    if (!*p || morvek_dns_type_parse(p, &filter) != 0) {
      fprintf(stderr, "morvek nslookup: unknown type '%s'\n", p);
      return;
    }
    *end = saved;
    // Works only because the saved blank was put back first; with the terminator still in place
    // the zone behind it would look empty.
    arg = morvek_nslookup_trim(end);
    if (!*arg) {
      fprintf(stderr, "usage: ls [-t TYPE] ZONE\n");
      return;
    }
  }
  morvek_nslookup_ls(st, arg, filter);
}

// Runs until an exit word or the end of input and then returns 0, even if lookups failed on the
// way. Errors in a command are printed and the session goes on.
int interactive(morvek_nslookup_state_t *st) {
  morvek_nslookup_print_server(st);
  char buf[1024];
  while (true) {
    fputs("> ", stdout);
    fflush(stdout);
    if (!fgets(buf, sizeof buf, stdin)) return 0;
    char *line = morvek_nslookup_trim(buf);
    if (!*line) continue;
    char *arg = line;
    while (*arg && *arg != ' ' && *arg != '\t') arg++;
    // Cuts the line into command word and argument. Without a blank arg rests on the terminator,
    // so it is an empty string and never null.
    if (*arg) *arg++ = '\0';
    arg = morvek_nslookup_trim(arg);
    auto is = [&](const char *w) { return strcasecmp(line, w) == 0; };
    // "^D" here is the typed pair of characters; a real end of input is caught by fgets above.
    if (is("exit") || is("quit") || is("^D")) return 0;
    if (is("help") || is("?")) {
      fputs(s_commands, stdout);
    } else if (is("server") || is("lserver")) {
      // Without an argument the command only shows the current server. After a bad address the
      // display shows the old one, which is still in force.
      if (*arg) morvek_nslookup_set_server(st, arg);
      morvek_nslookup_print_server(st);
    } else if (is("root")) {
      sockaddr_storage hints[1];
      socklen_t lens[1];
      char addr[64];
      // Asks for a single root address and passes it on as text, so set_server updates the binary
      // address and the displayed text together.
      if (morvek_dns_root_hints(hints, lens, 1) == 1)
        morvek_nslookup_set_server(st, morvek_dns_addr_text(reinterpret_cast<sockaddr *>(&hints[0]), addr,
                                                            sizeof addr));
      morvek_nslookup_print_server(st);
    } else if (is("set")) {
      if (*arg) set_command(st, arg);
    } else if (is("ls")) {
      if (!*arg)
        fprintf(stderr, "usage: ls [-t TYPE] ZONE\n");
      else
        ls_command(st, arg, true);
    } else if (is("view")) {
      // Unlike ls, view passes its whole argument on as the zone, so "-t" has no special meaning.
      if (*arg) ls_command(st, arg, false);
    } else {
      // A first word that is no command is taken as a name to look up; words after it are ignored.
      morvek_nslookup_lookup(st, line);
    }
    fflush(stdout);
  }
}

}  // namespace

// Reads all arguments before doing any lookup, so -type may stand before or after the name.
// Scanning starts behind word_index, the position of the applet's own word.
int morvek_nslookup_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  (void)opts;
  morvek_net_dns_install();
  morvek_nslookup_state_t st;
  const char *name = nullptr;
  int positional = 0;
  for (int i = word_index + 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      // The help text is a format string with two %s places, so it needs exactly these two program
      // names.
      printf(morvek_nslookup_help, "morvek", "morvek");
      return 0;
    }
    if (strncmp(a, "-type=", 6) == 0) {
      if (morvek_dns_type_parse(a + 6, &st.type) != 0) {
        fprintf(stderr, "morvek nslookup: unknown type '%s'\n", a + 6);
        return 1;
      }
      continue;
    }
    if (a[0] == '-') {
      fprintf(stderr, "morvek nslookup: unknown option '%s'\n", a);
      return 1;
    }
    // The first plain argument is the name and the second the server; further ones are counted but
    // ignored.
    if (positional == 0)
      name = a;
    else if (positional == 1 && morvek_nslookup_set_server(&st, a) != 0)
      return 1;
    positional++;
  }
  // Options still apply without a name: "-type=MX" alone opens a session that starts with MX
  // queries.
  if (!name) return interactive(&st);
  morvek_nslookup_print_server(&st);
  int rc = morvek_nslookup_lookup(&st, name);
  fflush(stdout);
  return rc;
}
