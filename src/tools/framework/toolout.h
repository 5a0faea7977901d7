// Stateless output helpers shared by every tool family: the in-band
// truncation marker, the binary test and hex preview, sanitising captured
// terminal output, diagnostic lines, call summaries, display classes and the
// PATH lookup. None keeps state; all are safe from any thread.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"

struct morvek_harness_config_t;

// "[morvek-truncated: kind=K captured=C total=T|unknown[ hint=\"H\"]]", no
// newline; a NULL or empty kind is "output", a total of 0 is unknown. NULL
// when the arena is exhausted.
const char *morvek_toolout_truncation_marker(morvek_arena_t *arena, const char *kind, size_t captured,
                                             size_t total, const char *hint);
// The boolean member "dry_run"; false when missing or not a boolean.
bool morvek_tools_args_dry_run(const morvek_json_value_t *args);
bool morvek_toolout_is_binary(const char *data, size_t len);
// Header, up to 16 hex rows and a trailer, within 1408 bytes.
const char *morvek_toolout_binary_preview(const char *data, size_t size, morvek_arena_t *arena);
// In place: keeps colour sequences, shows other control sequences visibly;
// never longer, NUL written after it.
void morvek_toolout_sanitize(char *buf, size_t *len_inout);
// One diagnostic line through the context's UI table (flag 1), when its
// verbose level is at least `level`.
void morvek_toolout_diag(const morvek_harness_config_t *cfg, int level, const char *prefix, const char *text);
void morvek_toolout_summary(char *buf, size_t size, const char *args_text);
bool morvek_toolout_bash_read_only(const char *args_text);
bool morvek_toolout_show_full(const char *name, const char *args_text, int verbose);
bool morvek_toolout_is_agent_tool(const char *name, const char *args_text, int verbose);
bool morvek_tools_on_path(const char *name);
