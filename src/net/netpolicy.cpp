// Network access policy (see netpolicy.h).
// Must never call a host public on doubt: an unresolvable host, an empty
// answer or an answer without IP addresses counts as private.
#include "net/netpolicy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "net/resolver.h"
#include "runtime/text/wildmatch.h"

namespace {

// Keeps one policy record and answers questions about it: whether a host fits the allow list, and
// whether an address or host is private. Nothing here blocks a connection; callers ask and act on
// the answer. The host test ends in the IPv4 and IPv6 byte tests, so literal, mapped and resolved
// addresses meet the same rules. Before any setter runs the record is all zero: network on, any
// host allowed, local access not allowed.
morvek_netpolicy_t s_policy;

struct v4_net {
  // Two bytes are enough because no prefix in the table is longer than 16; the remaining bytes
  // count as zero.
  uint8_t a, b;
  int prefix;
};
// Private IPv4 networks, first two bytes and prefix length.
static const v4_net s_private_v4[] = {
    {0, 0, 8}, {10, 0, 8}, {100, 64, 10}, {127, 0, 8}, {169, 254, 16}, {172, 16, 12}, {192, 168, 16},
};

}  // namespace

void morvek_netpolicy_set_web_policy(int no_network, const char *allowed_hosts, uint64_t max_bytes) {
  s_policy.no_network = no_network ? 1 : 0;
  s_policy.web_max_bytes = max_bytes;
  if (allowed_hosts && *allowed_hosts)
    snprintf(s_policy.allowed_hosts, sizeof s_policy.allowed_hosts, "%s", allowed_hosts);
  else
    s_policy.allowed_hosts[0] = '\0';
}

void morvek_netpolicy_set_allow_local(int allow) { s_policy.allow_local = allow ? 1 : 0; }
int morvek_netpolicy_no_network(void) { return s_policy.no_network ? 1 : 0; }
int morvek_netpolicy_allow_local(void) { return s_policy.allow_local ? 1 : 0; }
uint64_t morvek_netpolicy_web_max_bytes(void) { return s_policy.web_max_bytes; }

// A list holding only separators, such as ",", is not empty, so it matches no host and refuses
// them all.
int morvek_netpolicy_host_allowed(const char *host) {
  const char *p = s_policy.allowed_hosts;
  if (!*p) return 1;
  if (!host) return 0;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (!*p) break;
    char entry[256];
    size_t n = 0;
    while (*p && *p != ',' && n < 255) entry[n++] = *p++;
    while (n > 0 && (entry[n - 1] == ' ' || entry[n - 1] == '\t')) n--;
    entry[n] = '\0';
    if (n > 0 && morvek_wildmatch_match(entry, host, 0) == 0) return 1;
  }
  return 0;
}

int morvek_netpolicy_is_private_ipv4(const void *addr) {
  if (!addr) return 0;
  const uint8_t *b = (const uint8_t *)addr;
  uint32_t ip = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  for (const v4_net &n : s_private_v4) {
    uint32_t net = (uint32_t)n.a << 24 | (uint32_t)n.b << 16;
    uint32_t mask = ~0u << (32 - n.prefix);
    if ((ip & mask) == net) return 1;
  }
  return 0;
}

int morvek_netpolicy_is_private_ipv6(const void *addr) {
  if (!addr) return 0;
  const uint8_t *b = (const uint8_t *)addr;
  static const uint8_t zero[16] = {0};
  // "::" reaches the local host on Linux, so it is private like "::1".
  if (memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return 1;
  if ((b[0] & 0xfe) == 0xfc) return 1;                   // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return 1;   // fe80::/10
  if (memcmp(b, zero, 10) == 0 && b[10] == 0xff && b[11] == 0xff) return morvek_netpolicy_is_private_ipv4(b + 12);
  return 0;
}

int morvek_netpolicy_is_private_host(const char *host) {
  if (!host || !*host) return 1;
  uint8_t buf[16];
  // Address literals are settled here without asking the resolver.
  if (inet_pton(AF_INET, host, buf) == 1) return morvek_netpolicy_is_private_ipv4(buf);
  if (inet_pton(AF_INET6, host, buf) == 1) return morvek_netpolicy_is_private_ipv6(buf);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  if (morvek_resolv_getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return 1;
  int seen_ip = 0, priv = 0;
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      seen_ip = 1;
      // One private answer marks the whole host private, even beside public ones.
      if (morvek_netpolicy_is_private_ipv4(&((struct sockaddr_in *)ai->ai_addr)->sin_addr)) priv = 1;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr) {
      seen_ip = 1;
      if (morvek_netpolicy_is_private_ipv6(&((struct sockaddr_in6 *)ai->ai_addr)->sin6_addr)) priv = 1;
    }
  }
  morvek_resolv_freeaddrinfo(list);
  return (priv || !seen_ip) ? 1 : 0;
}
