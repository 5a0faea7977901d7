// Instruction files: the user's and the project's instructions folders, read
// into entries for the system prompt. The least loader the prompt needs; it
// never writes, and reads only "*.md" regular files of the one folder.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

enum { MORVEK_INSTR_SCOPE_PROJECT = 0, MORVEK_INSTR_SCOPE_USER = 1, MORVEK_INSTR_MAX = 64 };

struct morvek_instruction_t {
  const char *name;         // front matter "name", else the file name without ".md"
  const char *description;  // "" when absent (every text field is non-NULL)
  const char *mode;         // "plan", "repl", "exec" or ""
  const char *apply_to;     // comma-separated wildcard patterns or ""
  const char *priority;     // decimal text or ""
  const char *body;         // text after the front matter
  uint8_t active;
};

struct morvek_instr_stats_t {
  int32_t files, applied, skipped, deferred;
  bool trimmed;  // set by the prompt's budget trim
};

// Loads one scope's folder (user: ~/.config/morvek/instructions, project:
// ./.morvek/instructions) in file-name order. Count 0 when the folder or HOME
// is missing. 0, or -22 for a missing argument, -12 when the arena runs out.
int morvek_instructions_load_scope(int scope, const char *mode_word, morvek_arena_t *arena,
                                   morvek_instruction_t **entries, int32_t *count, morvek_instr_stats_t *stats);
// Folder of a scope into buf; 0, or -1 when it cannot be named.
int morvek_instructions_dir(int scope, char *buf, size_t cap);
// True when `path` matches one of the entry's applyTo patterns.
bool morvek_instructions_applies_to(const morvek_instruction_t *entry, const char *path);
