// Platform layer's name-resolution wrappers.
// They forward to the resolver installed by the network layer and to nothing
// else, so no name-service switch or system resolver library is ever involved.
#include "runtime/platform/sys_resolve.h"

#include <atomic>

#include "runtime/core/startup_data.h"

namespace {
MORVEK_STARTUP_BSS std::atomic<const morvek_sys_resolver_t *> s_resolver{nullptr};
}

void morvek_sys_set_resolver(const morvek_sys_resolver_t *resolver) { s_resolver.store(resolver); }

int morvek_sys_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **out) {
  const morvek_sys_resolver_t *r = s_resolver.load();
  if (out) *out = nullptr;
  if (!r || !r->getaddrinfo) return EAI_FAIL;
  return r->getaddrinfo(node, service, hints, out);
}

void morvek_sys_freeaddrinfo(struct addrinfo *list) {
  const morvek_sys_resolver_t *r = s_resolver.load();
  if (list && r && r->freeaddrinfo) r->freeaddrinfo(list);
}
