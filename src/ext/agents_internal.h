// Shared by the agent registry and the AGENT.md loader: the built-in agents
// and the one file reader both use.
#pragma once
#include <stdint.h>

#include <string>

struct morvek_agents_builtin_t {
  const char *name, *description, *prompt;
  uint8_t hidden;
};

extern const morvek_agents_builtin_t morvek_agents_builtins[];

// Reads a whole regular file (never blocking on a FIFO). A project file must
// belong to the user or root. 0, or a negative errno.
int morvek_agents_read_file(const char *path, bool project, std::string *out);
