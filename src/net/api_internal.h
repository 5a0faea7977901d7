// Internals the provider roads share (chat call, worker pool, retry policy):
// the rule for sending the key over plain TCP, and the key a failure report
// must never print. Internal to net.
#pragma once
#include <sys/socket.h>

#include "net/api.h"

// 1 when the key may travel unencrypted to this peer: a loopback or private
// address of the network policy's table (allow-local, allowed hosts and
// no-network play no part). 0 otherwise, also for families other than IPv4
// and IPv6.
int morvek_api_clear_key_peer_ok(const struct sockaddr *addr);
// For a host that is an address literal: 1 when the key may travel
// unencrypted to it, 0 when not. -1 for a name (only the connected peer can
// tell).
int morvek_api_clear_key_literal(const char *host);
// The same rule for the peer an open connection actually reached; 0 when the
// peer cannot be read.
int morvek_api_clear_key_conn_ok(morvek_http_conn_t *c);
// The one stderr line of a refusal to send the key unencrypted to `host`.
void morvek_api_print_clear_key_refusal(const char *host);

// The key of the provider call running on this thread (NULL: none), which
// the failure report and body dumps replace with "[redacted]". Set for the
// length of one call.
void morvek_api_set_report_key(const char *key);
const char *morvek_api_report_key(void);
