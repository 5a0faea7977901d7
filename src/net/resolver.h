// Host resolver: host name or literal plus port to a list of socket
// addresses, read from the hosts file and asked of the configured DNS servers
// over UDP (TCP when a reply is truncated). It stands in for the system's
// getaddrinfo for the whole program and never calls the system resolver.
#pragma once
#include <netdb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// One name server: an IPv4 or IPv6 socket address with its length.
struct morvek_resolv_server_t {
  struct sockaddr_storage addr;
  socklen_t len;
};

// Results of morvek_resolv_udp_query when nothing was appended.
enum {
  MORVEK_RESOLV_NXDOMAIN = -1,   // the name does not exist
  MORVEK_RESOLV_NO_ANSWER = -2,  // no server gave a usable answer (or interrupted)
  MORVEK_RESOLV_MALFORMED = -3,  // name cannot be encoded, or reply malformed
};

// 0 and a list the caller frees with morvek_resolv_freeaddrinfo; else
// EAI_NONAME, EAI_AGAIN, EAI_FAIL or EAI_FAMILY with *out NULL. Only the
// family, socket type, protocol and AI_PASSIVE of `hints` are read.
int morvek_resolv_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                              struct addrinfo **out);
void morvek_resolv_freeaddrinfo(struct addrinfo *list);
// Makes this resolver the one behind the platform layer's morvek_sys_getaddrinfo.
// Idempotent; it also runs when the program starts, and callers that resolve
// through the platform layer call it first so it is always linked in.
void morvek_resolv_install(void);

// One DNS question (type 1 = A, 28 = AAAA) asked of the servers in order,
// `attempts` rounds, each exchange bounded by `timeout_ms`. Address records
// of the name (or its CNAME chain) are appended at **tail with port 0 and
// *tail advanced. Returns the number appended, or a MORVEK_RESOLV_ code.
int morvek_resolv_udp_query(const char *name, int qtype, const morvek_resolv_server_t *servers, int count,
                            int timeout_ms, int attempts, struct addrinfo ***tail, int socktype, int protocol);

// Offset just past the name at `off` in a message of `len` bytes, or -1.
int morvek_resolv_skip_name(const uint8_t *msg, size_t len, size_t off);

// New single records (port in network order), or NULL when memory runs out.
struct addrinfo *morvek_resolv_ai_v4(const void *addr4, uint16_t port_be, int socktype, int protocol);
struct addrinfo *morvek_resolv_ai_v6(const void *addr16, uint16_t port_be, int socktype, int protocol);
