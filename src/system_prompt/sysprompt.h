// System prompt of a chat: who the agent is, its tools by category, its rules,
// the machine it runs on and the project's own documents and instructions.
// Stateless: every call builds fresh text in the caller's arena. Text taken
// from files never gets to fake the prompt's own "=== " section lines.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "ext/instructions.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"

struct stat;

enum {
  MORVEK_SYSPROMPT_DOC_MAX = 131072,      // bytes taken from one project document or -f file
  MORVEK_SYSPROMPT_DOCS_MAX = 32,         // project documents, and levels climbed
  MORVEK_SYSPROMPT_INSTR_BUDGET = 16384,  // bytes of instruction bodies per scope
  MORVEK_SYSPROMPT_DESIGN_MAX = 16384     // bytes of the DESIGN.md heading index
};

struct morvek_sysprompt_opts_t {
  const char *api_base, *api_key;  // not read here
  const char *model;               // named on the command line, or NULL
  bool no_tls, insecure;           // not read here
  bool interactive;
  bool no_tools;
  bool no_network;
  bool no_system_prompt;
  bool minimal;
  bool tool_prompt_compat;
  const char *tool_schema_mode;    // not read here
  bool review;
  bool quiet;                      // no progress display
  int32_t reserved;
  const char *const *extra_files;  // -f/--file
  int32_t extra_file_count;
};

// The growing prompt text: appends never pass `cap`; overflow cuts at a
// character boundary and sets `truncated`.
struct morvek_sysprompt_buf_t {
  char *buf;
  size_t cap, len;
  bool truncated;
  bool warned;
};

// ---- Builder --------------------------------------------------------------------

// The prompt text in the arena, or NULL for a missing argument, with
// no_system_prompt, or when the buffer cannot be allocated. `truncated` is
// written when given.
char *morvek_sysprompt_build(morvek_arena_t *arena, const morvek_config_t *cfg, const morvek_sysprompt_opts_t *opts,
                             bool *truncated);
// Category index of a built-in tool name (0 "File:" .. 9 "Other:"), or -1.
int morvek_sysprompt_tool_category(const char *name);
// Bounded printf-style append.
void morvek_sysprompt_append(morvek_sysprompt_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends `len` bytes verbatim (no formatting), with the same bounds.
void morvek_sysprompt_append_raw(morvek_sysprompt_buf_t *b, const char *text, size_t len);

// ---- Sources ---------------------------------------------------------------------

// Every AGENTS.md from the project top down to the working directory, outermost
// first, each under "\n\n=== <full path> ===\n"; NULL when there is none.
// The project top is the nearest folder with a repository marker; without one
// it is HOME when the working folder lies below it, else the working folder.
char *morvek_sysprompt_project_docs(morvek_arena_t *arena);
// The project's folders, innermost first, from `start` (NULL: the working
// folder) up to the first ".git" or ".svn" marker; without one up to the home
// folder when `start` is below it; else `start` alone. Paths are absolute, in
// the arena. 0 (count 0 when the start cannot be resolved), or -1 for a
// missing argument or when the arena runs out.
int morvek_sysprompt_project_dirs(const char *start, morvek_arena_t *arena, const char ***dirs, int32_t *count);
// True when a file or folder belongs to the user or root: anyone else's could
// steer the agent.
bool morvek_sysprompt_trusted_owner(const struct stat *st);
// "## " and "### " lines of the nearest DESIGN.md (same climb), or NULL.
char *morvek_sysprompt_design_index(morvek_arena_t *arena);
void morvek_sysprompt_trim_instructions(morvek_instruction_t *entries, int32_t count, morvek_instr_stats_t *stats,
                                        size_t budget);
size_t morvek_sysprompt_instructions_size(const morvek_instruction_t *entries, int32_t count);
void morvek_sysprompt_instructions(morvek_sysprompt_buf_t *b, morvek_arena_t *arena, const char *heading,
                                   const char *scope, const morvek_instruction_t *entries, int32_t count,
                                   const morvek_instr_stats_t *stats);
void morvek_sysprompt_environment(morvek_sysprompt_buf_t *b, const morvek_config_t *cfg,
                                  const morvek_sysprompt_opts_t *opts);
// "git", "svn" or NULL, for the working directory itself.
const char *morvek_sysprompt_vcs_kind(void);
int morvek_git_dir(char *buf, size_t size);
int morvek_git_branch(char *buf, size_t size);
bool morvek_git_has_github_remote(void);
void morvek_text_printable_copy(char *buf, size_t size, const char *text);
size_t morvek_utf8_complete_len(const char *bytes, size_t len);
// Copy of `len` bytes with every "=== " at a line start turned into "___ ".
char *morvek_sysprompt_escape(morvek_arena_t *arena, const char *text, size_t len);
