// Platform layer's name resolution: the program's own host resolver behind
// the familiar getaddrinfo shape. Never reaches the system's resolver.
// The resolver lives in a higher layer, which installs itself here.
#pragma once
#include <netdb.h>

struct morvek_sys_resolver_t {
  int (*getaddrinfo)(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **out);
  void (*freeaddrinfo)(struct addrinfo *list);
};

// Installs the resolver the wrappers forward to (NULL removes it). The table
// must stay valid for the life of the process.
void morvek_sys_set_resolver(const morvek_sys_resolver_t *resolver);
// Forwards to the installed resolver (same arguments and codes); EAI_FAIL when
// none is installed, never the system resolver.
int morvek_sys_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **out);
// Forwards to the installed resolver; NULL is ignored.
void morvek_sys_freeaddrinfo(struct addrinfo *list);
