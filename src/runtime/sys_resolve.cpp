// Platform layer's name-resolution wrappers.
// They must forward to the program's own resolver and to nothing else, so no
// name-service switch or system resolver library is ever involved.
#include "runtime/sys_resolve.h"

#include "net/resolver.h"

int morvek_sys_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **out) {
  return morvek_resolv_getaddrinfo(node, service, hints, out);
}

void morvek_sys_freeaddrinfo(struct addrinfo *list) { morvek_resolv_freeaddrinfo(list); }
