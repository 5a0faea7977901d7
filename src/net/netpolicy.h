// Network access policy: the process-wide switches that decide which outgoing
// connections the agent's own tools may make (no-network, allowed hosts, web
// byte limit, allow-local) and the private-address tests. Written once at
// start-up on the main thread and read without locks afterwards.
#pragma once
#include <stdint.h>

struct morvek_netpolicy_t {
  uint8_t no_network;
  char allowed_hosts[1024];  // comma-separated wildcard patterns; empty = any
  uint64_t web_max_bytes;    // 0 = the caller's own default
  uint8_t allow_local;
};

// Stores the no-network flag and byte limit; a non-empty host list is copied
// (cut at 1023 bytes), NULL or empty clears it.
void morvek_netpolicy_set_web_policy(int no_network, const char *allowed_hosts, uint64_t max_bytes);
void morvek_netpolicy_set_allow_local(int allow);
int morvek_netpolicy_no_network(void);
int morvek_netpolicy_allow_local(void);
uint64_t morvek_netpolicy_web_max_bytes(void);
// 1 when the list is empty or one of its patterns matches `host`, else 0.
int morvek_netpolicy_host_allowed(const char *host);
// `addr` points at 4 bytes in network order. 1 when private.
int morvek_netpolicy_is_private_ipv4(const void *addr);
// `addr` points at 16 bytes. 1 when private (the unspecified address included).
int morvek_netpolicy_is_private_ipv6(const void *addr);
// 1 when `host` is, or resolves to, a private address, or cannot be resolved.
int morvek_netpolicy_is_private_host(const char *host);
