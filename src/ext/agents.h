// Agent definitions. Two independent readers of agent files:
// - the registry that subagents start from (the user's agents folder, the
//   working folder's .morvek/agents and four built-in agents; a user
//   definition wins over a project one, both over a built-in);
// - the AGENT.md loader that resolves one agent by name for /agent-run and
//   lists every resolvable agent (project before user).
// Neither writes a file. With no home no user folder is read; a project
// folder or file that belongs to another account is passed over.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"

enum {
  MORVEK_AGENTS_MAX = 64,
  MORVEK_AGENTS_ERR_FORMAT = -1431,     // no front matter or no name
  MORVEK_AGENTS_ERR_DUPLICATE = -1432,  // a definition of that name is registered
  MORVEK_AGENTS_ERR_FULL = -1435,       // out of memory or 64 definitions
  MORVEK_AGENTS_BUILTIN_COUNT = 4
};

// One registry definition; strings live in the arena given to morvek_agents_load.
struct morvek_agent_def_t {
  const char *name;
  const char *description;  // or NULL
  const char *version;      // or NULL
  const char *author;       // or NULL
  const char *const *tools_whitelist;  // NULL-terminated, or NULL when not given
  int32_t tools_whitelist_count;
  const char *model;  // model override, or NULL
  int32_t max_rounds;   // 1..100, default 100
  int32_t depth_limit;  // 1..3, default 1
  uint8_t hidden;
  const char *body;    // the prompt after the front matter, or NULL when empty
  const char *source;  // the file, or "<built-in>"
  const char *scope;   // "global", "project" or "builtin"
};

struct morvek_agents_registry_t;

// An empty registry with its own 64 KiB arena, or NULL.
morvek_agents_registry_t *morvek_agents_registry_new(void);
void morvek_agents_registry_free(morvek_agents_registry_t *reg);
// Loads the user's folder, then the working folder's, then the built-ins not
// yet named. Bad files are reported one by one on stderr and passed over.
// 0, or -22 for a missing argument.
int morvek_agents_load(morvek_agents_registry_t *reg, morvek_arena_t *arena);
const morvek_agent_def_t *morvek_agents_find(const morvek_agents_registry_t *reg, const char *name);
int morvek_agents_count(const morvek_agents_registry_t *reg);
const morvek_agent_def_t *morvek_agents_get(const morvek_agents_registry_t *reg, int index);
// 0 when every non-NULL name is among the allowed ones (or either list is
// empty), else -1.
int morvek_agents_check_whitelist(const char *const *names, int32_t count, const char *const *allowed,
                                  int32_t allowed_count);
// The parent depth plus the limit clamped to 1..3, or -1 above 3.
int morvek_agents_child_depth(int32_t parent_depth, int32_t depth_limit);
// The registry's front-matter block of `text` as a JSON object (booleans,
// integers, strings, arrays of strings) in the arena, and the offset of the
// prompt (line breaks and blanks after the block skipped). 0, -1431 without a
// block, or -1435 when the arena runs out.
int morvek_agents_frontmatter_parse(const char *text, size_t len, morvek_arena_t *arena,
                                    const morvek_json_value_t **out, size_t *prompt);
// The registry's folders: the user's (under the account's home; -1 with no
// home) and the project's (the working folder's .morvek/agents). 0 or -1.
int morvek_agents_global_dir(char *buf, size_t cap);
int morvek_agents_project_dir(char *buf, size_t cap);

// ---- AGENT.md loader ----------------------------------------------------------

struct morvek_agent_file_t {
  const char *name;
  const char *description;
  const char *whenToUse;
  const char *model;
  const char **tools_whitelist;
  int32_t tools_whitelist_count;
  int32_t max_rounds;  // 1..100, default 100
  int32_t priority;    // default 10
  uint8_t parallel;
  uint8_t resume;
  uint8_t hidden;      // built-in agents only
  const char *prompt;  // text after the front matter, or the whole file
  const char *path;    // the file, or "<built-in>"
};

// Reads the agent `name` as resolved from `start` (NULL: the working folder):
// the project's AGENT.md, the user's AGENT.md, the project's NAME.md, the
// user's NAME.md, then a built-in. 0; -22 missing argument or refused file;
// -2 no such agent; -12 out of memory; a negative errno when the file cannot
// be read.
int morvek_agents_parse_file(const char *name, const char *start, morvek_arena_t *arena, morvek_agent_file_t *out);
// Every resolvable agent, project folder first, then user, then built-ins.
// 0; -22 missing arguments; the negative errno of a folder that exists but
// cannot be read. `*entries` is set only when at least one was found.
int morvek_agents_list_files(const char *start, morvek_arena_t *arena, morvek_agent_file_t ***entries,
                             int32_t *count);
// 1 when the name resolves (built-in agents included), else 0.
int morvek_agents_file_exists(const char *name, const char *start);
int morvek_agents_builtin_count(void);
const char *morvek_agents_builtin_name(int index);
