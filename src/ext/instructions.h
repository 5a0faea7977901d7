// Instruction files: the user's and the project's instructions folders, read
// into entries for the system prompt, and the scaffolding that creates those
// folders with their README.md files. The loader never writes; the
// scaffolding never changes a file that exists.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

enum { MORVEK_INSTR_SCOPE_PROJECT = 0, MORVEK_INSTR_SCOPE_USER = 1, MORVEK_INSTR_MAX = 64 };

struct morvek_instruction_t {
  const char *name;         // front matter "name", else the file name without ".md"
  const char *description;  // "" when absent (every text field is non-NULL); quotes kept
  const char *mode;         // "plan", "repl", "exec" or ""
  const char *apply_to;     // comma-separated wildcard patterns or ""
  const char *priority;     // decimal text or ""
  const char *body;         // text after the front matter, or the whole text
  uint8_t active;           // applies now without a file match
  uint8_t always;           // no front matter, or "always: true" (any case)
  const char *file;         // the file name
};

// files: every loaded file; applied: active ones; deferred: inactive with an
// applyTo; skipped: the other inactive ones. The prompt's budget trim moves
// entries from applied to skipped and sets `trimmed`.
struct morvek_instr_stats_t {
  int32_t files, applied, skipped, deferred;
  bool trimmed;    // set by the prompt's budget trim
  bool truncated;  // the folder held more than 32 instruction files
};

enum { MORVEK_INSTR_COLLECT_MAX = 512, MORVEK_INSTR_LOAD_MAX = 32, MORVEK_INSTR_FILE_MAX = 131072 };

// Loads one scope's folder (user: ~/.config/morvek/instructions under the
// account's home, project: ./.morvek/instructions; a folder that is a link is
// not read) in file-name order: at most 32 of up to 512 names, the first
// 128 KiB of each. Count 0 when the folder or the home is missing. 0, or -22
// for a missing argument, -12 when the arena runs out.
int morvek_instructions_load_scope(int scope, const char *mode_word, morvek_arena_t *arena,
                                   morvek_instruction_t **entries, int32_t *count, morvek_instr_stats_t *stats);
// The entries bound to file patterns (a non-empty applyTo) of the user scope
// and, when `include_project` is 1, of the project scope: at most 64, user
// entries first. 0, or -1 for missing arguments or when memory runs out.
int morvek_instructions_load_all(int include_project, morvek_instruction_t **entries, int32_t *count,
                                 morvek_arena_t *arena);
// Folder of a scope into buf; 0, or -1 when it cannot be named.
int morvek_instructions_dir(int scope, char *buf, size_t cap);
// True when one of the entry's applyTo patterns (split at commas, one pair of
// quotes dropped) matches the whole path or its last component.
bool morvek_instructions_applies_to(const morvek_instruction_t *entry, const char *path);

// Creates HOME's configuration folder ".config/morvek" with instructions/,
// agents/, memories/ and skills/ (mode 0700) and a README.md (mode 0600) in
// each of the five folders where none exists. The number of READMEs written
// (0 to 5), or -1 when home is NULL or empty or instructions/ cannot be made.
// Below the configuration folder no symbolic link is followed.
int morvek_instructions_scaffold_user(const char *home);
// Creates "FOLDER/instructions" (mode 0755) and its README.md: 1 written,
// 0 when one existed already, -1 when the folder is NULL or empty,
// instructions/ cannot be made or the README cannot be written.
int morvek_instructions_scaffold_project(const char *folder);
