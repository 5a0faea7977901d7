// Stand-in permission check over the configured rules (see the header): the
// tool framework replaces it. It reads rules only; it never writes them.
#include "tools/permission_consumer.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "runtime/text/wildmatch.h"

static std::vector<morvek_permission_rule_t> s_rules;  // set on the main thread before tools run

int morvek_perm_set_rules(const morvek_permission_rule_t *rules, size_t count) {
  try {
    s_rules.assign(rules, rules ? rules + count : rules);
  } catch (...) {
    s_rules.clear();
    return MORVEK_CONFIG_ENOMEM;
  }
  return 0;
}

const morvek_permission_rule_t *morvek_perm_rules(size_t *count) {
  if (count) *count = s_rules.size();
  return s_rules.empty() ? nullptr : s_rules.data();
}

static bool pattern_matches(const char *pattern, int action, const char *subject, const char *canonical) {
  if (!pattern[0] || strcmp(pattern, "*") == 0) return true;
  // An allow rule must hold for the place the call really reaches: with
  // "/tmp/../home/u/.bashrc" the spelled path matches "/tmp/*" but the
  // canonical one does not. Stricter rules apply when either matches.
  if (action == MORVEK_PERM_ACTION_ALLOW && canonical)
    return morvek_wildmatch_match(pattern, canonical, 0) == MORVEK_WILDMATCH_MATCH;
  if (subject && morvek_wildmatch_match(pattern, subject, 0) == MORVEK_WILDMATCH_MATCH) return true;
  return canonical && (!subject || strcmp(canonical, subject) != 0) &&
         morvek_wildmatch_match(pattern, canonical, 0) == MORVEK_WILDMATCH_MATCH;
}

int morvek_perm_first_match(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                            const char *category, const char *subject, const char *canonical) {
  for (size_t i = 0; rules && i < count; i++) {
    const morvek_permission_rule_t &r = rules[i];
    const char *want = r.is_category ? category : tool;
    if (r.name[0] && (!want || strcmp(r.name, want) != 0)) continue;
    if (pattern_matches(r.pattern, r.action, subject, canonical)) return r.action;
  }
  return -1;
}

// deny > must_ask > ask > allow
static int strictness(int action) {
  switch (action) {
    case MORVEK_PERM_ACTION_DENY: return 3;
    case MORVEK_PERM_ACTION_MUST_ASK: return 2;
    case MORVEK_PERM_ACTION_ASK: return 1;
    case MORVEK_PERM_ACTION_ALLOW: return 0;
    default: return -1;  // no match
  }
}

int morvek_perm_decide(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                       const char *category, const char *subject, const char *canonical, int mode) {
  size_t nb = 0;
  const morvek_permission_rule_t *builtin = morvek_config_builtin_permissions(&nb);
  int user = morvek_perm_first_match(rules, count, tool, category, subject, canonical);
  int fixed = morvek_perm_first_match(builtin, nb, tool, category, subject, canonical);
  if (user >= 0 || fixed >= 0) return strictness(user) >= strictness(fixed) ? user : fixed;
  switch (mode) {
    case MORVEK_PERM_ALLOW:
    case MORVEK_PERM_BYPASS: return MORVEK_PERM_ACTION_ALLOW;
    case MORVEK_PERM_DENY: return MORVEK_PERM_ACTION_DENY;
    default: return MORVEK_PERM_ACTION_ASK;
  }
}
