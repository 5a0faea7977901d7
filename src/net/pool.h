// Connect and the keep-alive connection pool: turns a host, a port and a TLS
// choice into an open HTTP connection (the program's own resolver, a sliced
// non-blocking connect, socket time-outs, a plain or TLS transport), and keeps
// idle provider connections per host for reuse. Never resolves through the
// system resolver and never holds a pool lock while connecting.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "net/http.h"

// Opens a connection to host:port. Resolution goes through the program's
// resolver (AI_ADDRCONFIG, an IPv4-only retry on EAI_NONAME); the addresses
// are tried in order, each with a non-blocking connect that waits in 100 ms
// slices running `poll` (may be NULL). `timeout_ms` below 1 means 600000 and
// no request deadline; otherwise it is the socket time-out and the deadline
// of the first request. 0 with *out set, or -1111 (unresolvable), -1110 (no
// address connected), -1112 (connect or handshake timed out; `info`, when
// given, says which), -1117 (interrupted), -1100/-1101 (TLS), -12; *out is
// NULL on failure.
int morvek_http_connect(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                        morvek_http_poll_fn poll, morvek_http_conn_t **out, morvek_http_error_info_t *info);
// As morvek_http_connect; on a TLS failure `tls_err` (size `tls_errlen`, may
// be NULL and 0) receives the TLS library's message.
int morvek_http_connect_ex(const char *host, uint16_t port, int use_tls, int insecure, int timeout_ms,
                           morvek_http_poll_fn poll, morvek_http_conn_t **out, morvek_http_error_info_t *info,
                           char *tls_err, size_t tls_errlen);
// The address the connection's socket is connected to (getpeername). 0, a
// negative errno, or -22 for NULL arguments or a closed socket.
int morvek_http_peer_address(morvek_http_conn_t *c, struct sockaddr *addr, socklen_t *len);
// Closes the transport and frees the connection. NULL is ignored.
void morvek_http_close(morvek_http_conn_t *c);
// 1 when the connection may carry another request: keep-alive still set,
// socket open, nothing buffered or unsolicited from the server, not closed by
// it. Else 0.
int morvek_http_conn_reusable(morvek_http_conn_t *c);

// Connection pool configuration.
struct morvek_http_pool_config_t {
  int per_host;        // 1..8 tracked connections per host entry
  int idle_timeout_s;  // below 1: no age limit
  uint8_t use_tls;
  uint8_t insecure;
  int default_timeout_ms;  // used by acquire when its time-out is below 1
};
struct morvek_http_pool_t;

// A pool with at most 16 host entries, or NULL when the per-host limit is
// outside 1..8 or memory or a mutex cannot be had.
morvek_http_pool_t *morvek_http_pool_new(const morvek_http_pool_config_t *cfg);
// An idle connection for host, port, TLS and insecure that passes the reuse
// test, or a new one. Either way the connection's time-outs and request
// deadline are armed from `timeout_ms` (below 1: the pool's default), so a
// reused connection never carries an earlier caller's time-out, and its
// transport gets `poll`. NULL on any failure (callers report -1110). Safe
// from any thread.
morvek_http_conn_t *morvek_http_pool_acquire(morvek_http_pool_t *pool, const char *host, uint16_t port, int use_tls,
                                             int insecure, int timeout_ms, morvek_http_poll_fn poll);
// Gives a connection back: it becomes idle when it passes the reuse test and
// the pool tracks it, else it is closed. NULL pool closes it.
void morvek_http_pool_release(morvek_http_pool_t *pool, morvek_http_conn_t *c);
// Closes every idle connection; those in use stay with their users.
void morvek_http_pool_prune(morvek_http_pool_t *pool);
// morvek_http_pool_prune with a NULL check.
void morvek_http_pool_prune_idle(morvek_http_pool_t *pool);
// Prunes and frees the pool. Connections still in use stay open and belong
// to their users, who must close them with morvek_http_close (the pool is
// gone). NULL is ignored.
void morvek_http_pool_free(morvek_http_pool_t *pool);
