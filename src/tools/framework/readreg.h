// Read-before-edit registry: which files the agent read in this run and at
// which modification time, so the edit tools can refuse to change a file the
// model never looked at. One plain mutex guards each whole operation; paths
// are resolved before it is taken.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct morvek_readreg_t;

enum { MORVEK_READREG_NEVER_READ = -1, MORVEK_READREG_CHANGED = -2 };

morvek_readreg_t *morvek_readreg_new(void);
void morvek_readreg_free(morvek_readreg_t *reg);
void morvek_readreg_clear(morvek_readreg_t *reg);
void morvek_readreg_record(morvek_readreg_t *reg, const char *path, int64_t mtime);
// 0 allowed (also for a NULL registry or path), -1 never read, -2 changed
// since read, with a static reason.
int morvek_readreg_check(morvek_readreg_t *reg, const char *path, int64_t mtime, const char **reason);
// 1 with the hint written, 0 for a NULL buffer or size 0.
int morvek_readreg_hint(morvek_readreg_t *reg, const char *path, char *buf, size_t size);
// 0, or -1 past the end; the path stays owned by the registry.
int morvek_readreg_entry(morvek_readreg_t *reg, size_t index, const char **path, int64_t *mtime);
size_t morvek_readreg_count(morvek_readreg_t *reg);
