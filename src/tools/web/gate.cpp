// The network-policy gate of the web tools: one place decides whether a URL
// may be reached and whether the peer a connection reached is acceptable,
// so web_fetch, web_save and web_search can never disagree.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "net/netpolicy.h"
#include "net/pool.h"
#include "tools/web/web_internal.h"

namespace {

// Decides by policy whether a web tool may go on, in two steps around the connection. The gate
// parses the URL and judges the host name before connecting, and the peer check then judges the
// address that was really reached. Both return 0 to go on, or an error code with a message in
// *err. The reader held here replaces the normal peer lookup while it is set, so a test can choose
// the address.
morvek_web_peer_fn s_peer_reader = nullptr;

}  // namespace

// Passing null brings back the normal peer lookup.
void morvek_web_set_peer_reader_for_test(morvek_web_peer_fn fn) { s_peer_reader = fn; }

// The parse has to come before the host tests, which read u->host. The hint flag changes only the
// wording of the private-host message, not the decision.
int morvek_web_gate(const char *tool, const char *url, bool hint, morvek_url_t *u, morvek_arena_t *arena,
                    const char **err) {
  if (morvek_netpolicy_no_network()) {
    *err = morvek_arena_printf(arena, "%s: network access is disabled (--no-network or MORVEK_NO_NETWORK=1)", tool);
    return MORVEK_TOOLS_DENY;
  }
  if (!url || morvek_url_parse(url, u) != 0) {
    *err = morvek_arena_printf(arena, "invalid URL (must be http:// or https://): %s", url ? url : "");
    return MORVEK_TOOLS_EINVAL;
  }
  if (!morvek_netpolicy_host_allowed(u->host)) {
    *err = morvek_arena_printf(arena, "%s: host not in allowlist: %s (set MORVEK_WEB_ALLOWED_HOSTS to permit)", tool,
                               u->host);
    return MORVEK_TOOLS_DENY;
  }
  // Being on the allowlist does not lift this test: a private host also needs local access to be
  // allowed.
  if (!morvek_netpolicy_allow_local() && morvek_netpolicy_is_private_host(u->host)) {
    *err = morvek_arena_printf(arena, "%s: refused to connect to private/loopback target: %s%s", tool, u->host,
                               hint ? " (use --allow-local or set MORVEK_WEB_ALLOW_LOCAL=1 to permit)" : "");
    return MORVEK_TOOLS_DENY;
  }
  return 0;
}

int morvek_web_check_peer(const char *tool, morvek_http_conn_t *c, morvek_arena_t *arena, const char **err) {
  if (morvek_netpolicy_allow_local()) return 0;
  // Large enough for an IPv4 or an IPv6 address; the family field then tells which one was filled
  // in.
  struct sockaddr_storage ss {};
  socklen_t len = sizeof ss;
  int rc = s_peer_reader ? s_peer_reader(c, (struct sockaddr *)&ss, &len)
                         : morvek_http_peer_address(c, (struct sockaddr *)&ss, &len);
  if (rc != 0) return 0;
  char text[INET6_ADDRSTRLEN] = "";
  bool priv = false;
  if (ss.ss_family == AF_INET) {
    auto *a = (struct sockaddr_in *)&ss;
    priv = morvek_netpolicy_is_private_ipv4(&a->sin_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    auto *a = (struct sockaddr_in6 *)&ss;
    priv = morvek_netpolicy_is_private_ipv6(&a->sin6_addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  if (!priv) return 0;
  *err = morvek_arena_printf(arena,
                             "%s: connected peer is private/loopback (possible DNS rebinding): %s (use --allow-local or "
                             "set MORVEK_WEB_ALLOW_LOCAL=1 to permit)",
                             tool, text);
  return MORVEK_TOOLS_DENY;
}

// Returns 0 when no number was given. Clamping is done in double before the cast, so a huge value
// cannot overflow int: 50 becomes 1000 and 900000 becomes 600000.
int morvek_web_timeout_arg(const morvek_json_value_t *args) {
  const morvek_json_value_t *v = morvek_json_object_get(args, "timeout_ms");
  if (!v || (v->type != MORVEK_JSON_INT && v->type != MORVEK_JSON_DOUBLE)) return 0;
  double ms = morvek_json_as_number(v, 0);
  return (int)std::clamp(ms, 1000.0, 600000.0);
}
