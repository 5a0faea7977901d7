// Process-wide runtime settings that the front end sets and many modules
// read: verbosity, the permission and plan modes used where no session
// exists, and the registered provider table. Plain values only; the provider
// table is filled at start-up before other threads read it.
#pragma once
#include <stddef.h>

#include "runtime/config/config.h"

enum { MORVEK_VERBOSE_OFF = 0, MORVEK_VERBOSE_INFO = 1, MORVEK_VERBOSE_DEBUG = 2 };

int morvek_settings_get_verbose(void);
void morvek_settings_set_verbose(int level);
// "debug" for 2 and above, "info" for 1, "off" otherwise.
const char *morvek_settings_verbose_name(int level);

int morvek_settings_get_permission_mode(void);  // MORVEK_PERM_*, initially ask
void morvek_settings_set_permission_mode(int mode);
int morvek_settings_get_plan_mode(void);  // 0 or 1, initially 0
void morvek_settings_set_plan_mode(int on);

// Copies min(n, 16) records; NULL and 0 empty the table.
void morvek_settings_set_providers(const morvek_provider_t *providers, size_t n);
// The table, or NULL when empty; the count is stored when `count` is given.
const morvek_provider_t *morvek_settings_get_providers(size_t *count);
