// Internal to the web tools: the network-policy gate every request passes
// before it connects, and the peer check after it has connected.
#pragma once
#include "net/url.h"
#include "tools/web/web.h"

// The checks before connecting, with `tool` as the message prefix: the
// no-network switch, the URL, the host allow-list and, unless local targets
// are allowed, a private or loopback host. 0 with *u filled; else -1301 or
// -1304 with the message in *err (arena text). `hint` adds the allow-local
// advice to the private-target message.
int morvek_web_gate(const char *tool, const char *url, bool hint, morvek_url_t *u, morvek_arena_t *arena,
                    const char **err);
// Unless local targets are allowed: 0 when the connection's peer is public
// (or cannot be read), else -1304 with the rebinding message in *err.
int morvek_web_check_peer(const char *tool, morvek_http_conn_t *c, morvek_arena_t *arena, const char **err);
// The "timeout_ms" argument clamped to 1000..600000; 0 when absent.
int morvek_web_timeout_arg(const morvek_json_value_t *args);
// Registers web_save (the family registrar calls it between the other two).
int morvek_web_save_register(void);
