// The REPL's endpoint commands (/model, /models, /provider, /api-base) and
// the endpoint refresh they, /setup and /config end in.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct morvek_repl_t;

// After endpoint values changed: the options rebuilt from the configuration
// (when `rebuild`), the model copied into the REPL's own buffer, the
// footer's API trouble cleared, the capability cache warmed and the context
// window synchronised.
void morvek_repl_endpoint_refresh(morvek_repl_t *r, int rebuild);
// The conversation's context window and bytes-per-token from the resolved
// capabilities and the configuration.
void morvek_repl_sync_context(morvek_repl_t *r);
// Sets, refreshes and persists a model name, and says where it went.
void morvek_repl_set_model(morvek_repl_t *r, const char *name);

int morvek_slash_model(const char *args, intptr_t data);
int morvek_slash_models(const char *args, intptr_t data);
int morvek_slash_provider(const char *args, intptr_t data);
int morvek_slash_api_base(const char *args, intptr_t data);

// /doctor api: the four endpoint probes. A probe's request follows the
// resolved capabilities (no stream options, no tool_choice where they are
// not supported); the result of morvek_api_chat comes back.
struct morvek_arena_t;
int morvek_slash_doctor(const char *args, intptr_t data);
int morvek_doctor_probe_chat(morvek_arena_t *arena, int streaming, int with_tool);
// "ok   LABEL", or "fail LABEL: TEXT (CODE)" and the provider client's hints.
void morvek_doctor_report(const char *label, int code);

// /config: list, keys, get, set and unset over the key table; each change
// is written at once, one key over the user's file.
struct morvek_config_key_t;
int morvek_slash_config(const char *args, intptr_t data);
// Writes one changed key of the running configuration and reports it with
// its apply group's note ("saved" or "reset" as the verb).
void morvek_repl_config_persist(morvek_repl_t *r, const morvek_config_key_t *k, const char *verb);

// /mcp: servers, tools, refresh and healthcheck, and the mcp.json edits
// (refused in plan mode).
int morvek_slash_mcp(const char *args, intptr_t data);
// When mcp.json changed since the last look (and tools are on): every
// server restarted and the reload line on stderr; 1 then, else 0.
int morvek_repl_mcp_reload_if_changed(int no_tools);

// The next word of *p (blanks and tabs separate; cut to cap - 1 bytes) into
// `out`; *p moves past it and the blanks after it.
void morvek_repl_take_word(const char **p, char *out, size_t cap);
