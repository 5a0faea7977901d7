// Results longer than 16000 bytes go to a file named after their FNV-1a hash
// under the user's data folder; the model sees a header, the head and the
// tail. The read_tool_result and search_tool_result tools find the file
// through the same path function. A spill never leaves a partial file.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"
#include "tools/framework/tool.h"

enum {
  MORVEK_TOOLS_SPILL_LIMIT = 16000,       // outputs up to this many bytes stay inline
  MORVEK_TOOLS_SPILL_KEEP = 1000,         // bytes of head and of tail shown
  MORVEK_TOOLS_SPILL_MAX_AGE = 604800     // seconds a spill file is kept
};

// The home folder: HOME when set and not empty, else the account's own from
// the password database (never a shared folder). The length, or -1.
int morvek_tools_home_dir(char *buf, size_t cap);
// "<home>/.local/share/morvek/tool_results"; 0, or -1.
int morvek_tools_results_dir(char *buf, size_t cap);
// "<folder>/%016lx"; 0, or -1.
int morvek_tools_result_path(uint64_t id, char *buf, size_t cap);
uint64_t morvek_tools_result_id(const char *text, size_t len);

// Stores a text under its id whatever its length (0, or -1).
int morvek_tools_spill_text(const char *text, size_t len, uint64_t *id);
// 0 (also when nothing was to spill), or -1 with the output unchanged.
int morvek_tools_spill_result(morvek_tool_result_t *result, morvek_arena_t *arena);
// Deletes spill files (names of 16 hex digits) at least max_age seconds old;
// a negative age means the default of 604800 s, so a fresh start never takes
// the live files of another running session. The number deleted.
int morvek_tools_prune_results(long max_age);
