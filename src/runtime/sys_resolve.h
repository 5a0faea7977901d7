// Platform layer's name resolution: the program's own host resolver behind
// the familiar getaddrinfo shape. Never reaches the system's resolver.
#pragma once
#include <netdb.h>

// Forwards to morvek_resolv_getaddrinfo (same arguments and codes).
int morvek_sys_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                           struct addrinfo **out);
// Forwards to morvek_resolv_freeaddrinfo; NULL is ignored.
void morvek_sys_freeaddrinfo(struct addrinfo *list);
