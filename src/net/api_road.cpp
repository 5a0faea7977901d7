// Pieces every provider road shares (chat completions, the worker pool, the
// retry policy): the terminal input pump, the interrupt install, the base URL
// parse, the rule for the key over plain TCP and the key reports redact. Kept apart so the roads call down into this file and never back
// into one another.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "net/api.h"
#include "net/api_internal.h"
#include "net/netpolicy.h"
#include "net/pool.h"
#include "net/url.h"
#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"

// On Linux the thread id equals the process id only in the main thread, so the test needs no
// stored state. On other threads the call does nothing.
void morvek_api_pump(void) {
  // The terminal belongs to the main thread; subagent threads must not read keys.
  if ((pid_t)syscall(SYS_gettid) == getpid()) morvek_keys_pump();
}

// Uses the caller's flag, or the process-wide one when none is given. The returned pointer is the
// one installed, so the caller polls the same flag.
volatile int *morvek_api_install_interrupt(const morvek_api_options_t *opts) {
  volatile int *flag = (opts && opts->interrupt) ? opts->interrupt : &morvek_sig_interrupt_level;
  morvek_intr_install(flag);
  return flag;
}

// On failure the output is left untouched, since it is cleared only after the URL has parsed.
int morvek_api_parse_base(const char *api_base, morvek_api_endpoint_t *out) {
  if (!api_base || !out) return -22;
  morvek_url_t u;
  if (morvek_url_parse(api_base, &u) != 0) return -22;
  memset(out, 0, sizeof *out);
  snprintf(out->host, sizeof out->host, "%s", u.host);
  out->port = u.port;
  out->tls = u.tls;
  // Trailing slashes go because callers append paths that begin with one: "/v1/" becomes "/v1" and
  // then "/v1/responses", while a bare "/" becomes empty.
  std::string path = u.path;
  if (path == "/") path.clear();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  snprintf(out->base_path, sizeof out->base_path, "%s", path.c_str());
  return 0;
}

// ---- The key in clear --------------------------------------------------------------

int morvek_api_clear_key_peer_ok(const struct sockaddr *addr) {
  if (!addr) return 0;
  if (addr->sa_family == AF_INET)
    return morvek_netpolicy_is_private_ipv4(&((const struct sockaddr_in *)addr)->sin_addr) ? 1 : 0;
  if (addr->sa_family == AF_INET6)
    return morvek_netpolicy_is_private_ipv6(&((const struct sockaddr_in6 *)addr)->sin6_addr) ? 1 : 0;
  // Address families other than IPv4 and IPv6 are refused.
  return 0;
}

// Three answers: 1 for a private address, 0 for any other address or a null host, and -1 for a
// name. "localhost" gives -1, because inet_pton reads only numeric forms and no lookup is made.
int morvek_api_clear_key_literal(const char *host) {
  if (!host) return 0;
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, host, &a4) == 1) return morvek_netpolicy_is_private_ipv4(&a4) ? 1 : 0;
  if (inet_pton(AF_INET6, host, &a6) == 1) return morvek_netpolicy_is_private_ipv6(&a6) ? 1 : 0;
  return -1;
}

int morvek_api_clear_key_conn_ok(morvek_http_conn_t *c) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // If the peer address cannot be had, the answer is no, so the key stays unsent.
  if (morvek_http_peer_address(c, (struct sockaddr *)&ss, &len) != 0) return 0;
  return morvek_api_clear_key_peer_ok((const struct sockaddr *)&ss);
}

void morvek_api_print_clear_key_refusal(const char *host) {
  morvek_term_printf(stderr,
                     "[api] refusing to send the API key to %s: it would travel unencrypted over plain HTTP to a "
                     "non-local address; an https:// api_base is needed.\n",
                     host ? host : "(null)");
}

namespace {
// One pointer per thread, so calls running side by side do not replace each other's key. The text
// is not copied and must outlive its use here.
thread_local const char *t_report_key = nullptr;
}

void morvek_api_set_report_key(const char *key) { t_report_key = key; }
const char *morvek_api_report_key(void) { return t_report_key; }

// ---- Checks and headers of every request ------------------------------------------

const char morvek_api_key_control_line[] =
    "[api] api_key contains a control character (0x%02x). Edit ~/.config/morvek/config or run 'morvek setup' "
    "to reconfigure.\n";

// A null or empty key passes. The line is a format string that takes the offending byte, and null
// keeps the check quiet. Bytes are read as unsigned so that those from 0x80 up do not turn
// negative and look like control characters.
int morvek_api_key_unusable(const char *key, const char *line) {
  if (!key) return 0;
  for (const unsigned char *k = (const unsigned char *)key; *k; k++)
    if (*k < 0x20 || *k == 0x7f) {
      if (line) morvek_term_printf(stderr, line, *k);
      return MORVEK_API_ERR_AUTH;
    }
  return 0;
}

int morvek_api_body_ready(char *body, size_t *len) {
  size_t n = morvek_utf8_strip_invalid(body);
  *len = n;
  // The limit applies to the length after stripping, which is stored even when the body is
  // refused.
  if (n > MORVEK_API_BODY_MAX) return MORVEK_API_ERR_BODY_SIZE;
  for (size_t i = 0; i < n; i++) {
    if ((unsigned char)body[i] < 0x20) {
      // The context is up to 32 bytes either side, clamped to the body: offset 10 in a long body
      // shows bytes 0 to 41. Only the first such byte is reported, and the request still goes
      // ahead.
      size_t from = i > 32 ? i - 32 : 0, to = i + 32 < n ? i + 32 : n;
      morvek_term_printf(stderr, "[api] BUG: unescaped control char 0x%02x at request body offset %zu; context: %.*s\n",
                         (unsigned char)body[i], i, (int)(to - from), body + from);
      break;
    }
  }
  return 0;
}

const char *morvek_api_header_lines(const morvek_api_options_t *o, morvek_arena_t *arena, int client_header) {
  std::string h;
  try {
    if (o->api_key && *o->api_key) h += std::string("Authorization: Bearer ") + o->api_key + "\r\n";
    h += "User-Agent: morvek/0.1\r\n";
    if (client_header && o->client_header_name && *o->client_header_name && o->client_header_value) {
      // A line break in the name or value would start another header line, so this header is left
      // out and the request continues without it.
      if (morvek_api_has_crlf(o->client_header_name) || morvek_api_has_crlf(o->client_header_value))
        morvek_term_printf(stderr, "[api] client_header contains CR/LF, skipped.\n");
      else
        h += std::string(o->client_header_name) + ": " + o->client_header_value + "\r\n";
    }
  } catch (...) {
    // Building the strings may throw when memory runs out; callers get null instead of an
    // exception.
    return nullptr;
  }
  return morvek_arena_strndup(arena, h.data(), h.size());
}

int morvek_api_clear_key_precheck(const char *host, int tls, const char *key) {
  // Only a result of 0 is refused here. A name gives -1 and passes, to be judged by
  // morvek_api_clear_key_postcheck.
  if (tls || !key || !*key || morvek_api_clear_key_literal(host) != 0) return 0;
  morvek_api_print_clear_key_refusal(host);
  return MORVEK_API_ERR_REQUEST;
}

int morvek_api_clear_key_postcheck(morvek_http_conn_t *c, const char *host, int tls, const char *key) {
  // Judges the address actually connected to, so a name that resolves to a public address is
  // caught before the key is sent.
  if (tls || !key || !*key || morvek_api_clear_key_conn_ok(c)) return 0;
  morvek_api_print_clear_key_refusal(host);
  return MORVEK_API_ERR_REQUEST;
}
