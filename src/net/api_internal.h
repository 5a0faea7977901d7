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

// ---- Pieces every request road shares (chat, Responses, models, auxiliary) ----

// The stderr line for a key with a control byte, with "%02x" for the byte.
extern const char morvek_api_key_control_line[];
// 0 when the key (NULL or empty included) holds no byte below 0x20 and no
// DEL; else -1212 after printing `line` (a format taking the byte; NULL:
// nothing printed).
int morvek_api_key_unusable(const char *key, const char *line);
// A serialised request body made ready to send, in place: invalid UTF-8
// removed (the new length in *len), the cap checked, and the first raw
// control byte reported once (it is still sent). 0 or -1225.
int morvek_api_body_ready(char *body, size_t *len);
// The extra header lines of a provider request in the arena: the bearer line
// when a key is set, the User-Agent line, and the options' client header when
// `client_header` is set (skipped with a message when it holds CR or LF).
// NULL when memory runs out.
const char *morvek_api_header_lines(const morvek_api_options_t *opts, morvek_arena_t *arena, int client_header);
// Before anything is opened: -1210 (refusal printed) when the key would go
// in clear to an address literal that is neither loopback nor private; else 0.
int morvek_api_clear_key_precheck(const char *host, int tls, const char *key);
// After the connect: -1210 (refusal printed) when the key would go in clear
// to the peer actually reached; else 0. The caller closes the connection.
int morvek_api_clear_key_postcheck(morvek_http_conn_t *c, const char *host, int tls, const char *key);

// Holds the call's key for the reports of this thread while a call runs.
struct morvek_api_report_key_scope {
  explicit morvek_api_report_key_scope(const char *key) { morvek_api_set_report_key(key); }
  ~morvek_api_report_key_scope() { morvek_api_set_report_key(nullptr); }
  morvek_api_report_key_scope(const morvek_api_report_key_scope &) = delete;
  morvek_api_report_key_scope &operator=(const morvek_api_report_key_scope &) = delete;
};
