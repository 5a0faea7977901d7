// Minimal permission decision over the configuration's rules, standing in
// for the tool framework's permission check until that lands: user rules in
// file order and the built-in credential table, first match each, the
// stricter of the two; the permission mode when nothing matches. It never
// lets a rule or mode widen what the stricter source allows.
#pragma once
#include <stddef.h>

#include "runtime/config/config.h"

// The process-wide user rules, loaded once at start-up (the array is copied).
// 0, or MORVEK_CONFIG_ENOMEM.
int morvek_perm_set_rules(const morvek_permission_rule_t *rules, size_t count);
const morvek_permission_rule_t *morvek_perm_rules(size_t *count);

// The action (MORVEK_PERM_ACTION_*) of the first rule in `rules` that
// matches, or -1 when none does. A category rule applies when its name is
// empty or equals `category`, a tool rule when its name is empty or equals
// `tool`; a pattern that is empty or "*" matches any subject, else it is
// matched against `subject` and then `canonical` (may be NULL).
int morvek_perm_first_match(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                            const char *category, const char *subject, const char *canonical);

// User rules (may be NULL) with the built-in table, then the mode
// (MORVEK_PERM_*): allow and bypass allow, deny denies, ask and plan ask.
int morvek_perm_decide(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                       const char *category, const char *subject, const char *canonical, int mode);
