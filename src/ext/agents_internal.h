// Shared by the agent registry and the AGENT.md loader: the built-in agents
// and the one file reader both use.
#pragma once
#include <stdint.h>

#include <string>

#include "ext/file_read_internal.h"

struct morvek_agents_builtin_t {
  const char *name, *description, *prompt;
  uint8_t hidden;
};

extern const morvek_agents_builtin_t morvek_agents_builtins[];

// Reads a whole agent file (never blocking on a FIFO); a project file must
// belong to the user or root. 0, or a negative errno.
inline int morvek_agents_read(const char *path, bool project, std::string *out) {
  return morvek_ext_read_file(path, SIZE_MAX, project ? MORVEK_EXT_READ_TRUSTED : 0, out, nullptr);
}
