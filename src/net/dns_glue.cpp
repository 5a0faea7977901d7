// Gives the DNS library, which sits below this layer, the network policy and
// the TLS client through its table of network services.
// Never loosens the policy: every switch is read from the policy as it is.
#include <netinet/in.h>

#include "dns/dns.h"
#include "net/dns_cmd.h"
#include "net/netpolicy.h"
#include "net/transport.h"

namespace {

int is_private(const struct sockaddr *addr) {
  if (!addr) return 0;
  if (addr->sa_family == AF_INET)
    return morvek_netpolicy_is_private_ipv4(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
  if (addr->sa_family == AF_INET6)
    return morvek_netpolicy_is_private_ipv6(&reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr);
  return 0;
}

int tls_open(int fd, const char *host, int verify, void **conn) {
  morvek_transport_t *t = nullptr;
  int rc = morvek_tls_client(fd, host, verify, nullptr, nullptr, 0, &t);
  if (rc != 0 || !t) return rc ? rc : -12;
  *conn = t;
  return 0;
}

ssize_t tls_read(void *conn, void *buf, size_t len) {
  auto *t = static_cast<morvek_transport_t *>(conn);
  return t->read(t, buf, len);
}

ssize_t tls_write(void *conn, const void *buf, size_t len) {
  auto *t = static_cast<morvek_transport_t *>(conn);
  return t->write(t, buf, len);
}

void tls_close(void *conn) { morvek_tls_close(static_cast<morvek_transport_t *>(conn)); }

const morvek_dns_net_t s_dns_net = {
    morvek_netpolicy_no_network, morvek_netpolicy_allow_local, is_private, tls_open, tls_read, tls_write, tls_close,
};

}  // namespace

void morvek_net_dns_install(void) { morvek_dns_set_net(&s_dns_net); }
