// Permission decision (see policy.h): the tool's pre-check, the mode,
// automatic approval and the rule tables (configuration, session, built-in
// credential rules, categories) give allow, deny, ask or must ask. No
// shortcut of bypass or automatic approval passes a rule that denies or
// must ask. It only reads; the session table changes on the prompt's thread.
#include <ctype.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/core/startup_data.h"
#include "runtime/platform/sys.h"
#include "runtime/text/wildmatch.h"
#include "tools/framework/policy.h"

// ---- The one store of configuration rules ---------------------------------------------

MORVEK_STARTUP_BSS static const morvek_permission_rule_t *s_rules = nullptr;
MORVEK_STARTUP_BSS static size_t s_rule_count = 0;

// The two assignments take no lock, so call this while no other thread is deciding. A null table
// forces the count to 0, which keeps the pair consistent for the loops that index it.
void morvek_perm_set_rules(const morvek_permission_rule_t *rules, size_t count) {
  s_rules = rules;
  s_rule_count = rules ? count : 0;
}

const morvek_permission_rule_t *morvek_perm_rules(size_t *count) {
  if (count) *count = s_rule_count;
  return s_rules;
}

// ---- Subjects and matching -------------------------------------------------------

static const char s_subject_keys[][16] = {"command", "path", "file_path", "pattern", "source", "destination", "url"};

// Walks the keys in table order and takes the first non-empty string, so
// {"path":"","pattern":"*.c"} gives "*.c". The result points into `args` (or to the literal "*")
// and must not outlive it.
static const char *primary(const morvek_json_value_t *args, bool *is_path) {
  if (is_path) *is_path = false;
  if (!args || args->type != MORVEK_JSON_OBJECT) return "*";
  for (const char *key : s_subject_keys) {
    const morvek_json_value_t *v = morvek_json_object_get(args, key);
    if (v && v->type == MORVEK_JSON_STRING && v->string.len > 0) {
      // Tells canonical_of to resolve the subject even if nothing exists there yet. A command,
      // pattern or URL stays false and is resolved only when it looks like a path.
      if (is_path)
        *is_path = !strcmp(key, "path") || !strcmp(key, "file_path") || !strcmp(key, "source") ||
                   !strcmp(key, "destination");
      return v->string.str;
    }
  }
  return "*";
}

const char *morvek_policy_primary_arg(const morvek_json_value_t *args) { return primary(args, nullptr); }

// Every result other than a match counts as no match.
static bool wm(const char *pattern, const char *text) {
  return morvek_wildmatch_match(pattern, text, 0) == MORVEK_WILDMATCH_MATCH;
}

// The host of a URL subject, lower-cased, without user-info and port.
static bool url_host(const char *subject, std::string &host) {
  const char *p = strstr(subject, "://");
  if (!p) return false;
  p += 3;
  size_t auth_end = strcspn(p, "/?#");
  const char *at = static_cast<const char *>(memchr(p, '@', auth_end));
  if (at) p = at + 1;
  size_t n;
  // A bracketed IPv6 address contains colons, so it ends at ']' and not at ':'; "[::1]:80" gives
  // "::1".
  if (*p == '[') {
    p++;
    n = strcspn(p, "]");
  } else {
    n = strcspn(p, ":/?#");
  }
  // Without a usable host the caller's "web:" rule does not match, whatever its pattern.
  if (n == 0 || n > 255) return false;
  host.assign(p, n);
  for (char &c : host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return true;
}

// Where a path subject really lands, or "" when the subject names no path
// (a subject known to be a path argument is always resolved).
static std::string canonical_of(const char *subject, bool is_path = false) {
  // "*" is what primary() returns for a call without a subject, so it must not be looked up as a
  // file name.
  if (!subject || !subject[0] || strcmp(subject, "*") == 0) return {};
  // Guesses from the first character, or from the text naming something that exists from the
  // working directory. A relative path to a file not created yet passes neither test, which is why
  // callers that know better set is_path.
  bool pathlike =
      is_path || subject[0] == '/' || subject[0] == '~' || subject[0] == '.' || access(subject, F_OK) == 0;
  if (!pathlike) return {};
  char out[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(subject, out) != 0) return {};
  return out;
}

// Tests one rule against the subject as spelled and as resolved. An empty pattern stands for "*",
// and an empty `canonical` means that there is just the spelled form to test.
static bool pattern_matches(const morvek_permission_rule_t &r, const char *subject, const std::string &canonical,
                            bool web_form) {
  const char *pat = r.pattern[0] ? r.pattern : "*";
  if (web_form && strncmp(pat, "web:", 4) == 0) {
    std::string host;
    return subject && url_host(subject, host) && wm(pat + 4, host.c_str());
  }
  if (!subject) subject = "";
  // An allow rule must hold where the call really lands: "/tmp/../home/u/x"
  // spells a match for "/tmp/*" but does not reach it. Stricter rules apply
  // when either form matches.
  if (r.action == MORVEK_PERM_ACTION_ALLOW && !canonical.empty()) return wm(pat, canonical.c_str());
  if (wm(pat, subject)) return true;
  return !canonical.empty() && canonical != subject && wm(pat, canonical.c_str());
}

// Returns the action of the first row that fits, so the order of a table matters: a narrow row has
// to stand before a broad one to have an effect. A row without a name fits every tool, and a null
// `tool` fits just such rows.
static int match_tool(const morvek_permission_rule_t *rules, size_t count, const char *tool, const char *subject,
                      const std::string &canonical) {
  for (size_t i = 0; rules && i < count; i++) {
    const morvek_permission_rule_t &r = rules[i];
    // Tool rows and category rows share one table; each matcher skips the other kind.
    if (r.is_category) continue;
    if (r.name[0] && (!tool || strcmp(r.name, tool) != 0)) continue;
    if (pattern_matches(r, subject, canonical, true)) return r.action;
  }
  return -1;
}

// Like match_tool, but compares the row's name with the tool's group. A tool without a group gets
// -1 here, even if the table has category rows without a name.
static int match_category(const morvek_permission_rule_t *rules, size_t count, const char *category,
                          const char *subject, const std::string &canonical) {
  if (!category || !category[0]) return -1;
  for (size_t i = 0; rules && i < count; i++) {
    const morvek_permission_rule_t &r = rules[i];
    if (!r.is_category) continue;
    if (r.name[0] && strcmp(r.name, category) != 0) continue;
    if (!r.pattern[0] || strcmp(r.pattern, "*") == 0 || pattern_matches(r, subject, canonical, false))
      return r.action;
  }
  return -1;
}

int morvek_policy_match_tool_rules(const morvek_permission_rule_t *rules, size_t count, const char *tool,
                                   const char *subject) {
  // The subject comes without its argument name here, so canonical_of has to guess whether it is a
  // path. The decision itself goes through rule_action, which passes that knowledge on.
  return match_tool(rules, count, tool, subject, canonical_of(subject));
}

int morvek_policy_match_category_rules(const morvek_permission_rule_t *rules, size_t count, const char *category,
                                       const char *subject) {
  return match_category(rules, count, category, subject, canonical_of(subject));
}

static size_t live_count(const morvek_session_rules_t *t) {
  // Caps the stored count at the size of the array, so a count out of range cannot send the
  // matchers past its end.
  return t ? (t->count < MORVEK_TOOLS_SESSION_RULES ? static_cast<size_t>(t->count) : size_t(MORVEK_TOOLS_SESSION_RULES)) : 0;
}

// ---- Session rules ------------------------------------------------------------------

int morvek_policy_session_allow(morvek_session_rules_t *table, const char *tool, const char *pattern, int action) {
  // Lengths are checked before anything is written, because the copies below include the
  // terminating zero: at most 64 bytes of name and 4096 of pattern.
  if (!table || !tool || !tool[0] || strlen(tool) > 63) return -22;
  if (pattern && strlen(pattern) > 4095) return -22;
  if (action < MORVEK_PERM_ACTION_ALLOW || action > MORVEK_PERM_ACTION_ASK) return -22;
  if (table->count >= MORVEK_TOOLS_SESSION_RULES) return MORVEK_TOOLS_EFULL;
  morvek_permission_rule_t &r = table->rules[table->count];
  // Clearing the table resets just the count, so the slot may still hold an old row. Zeroing it
  // also leaves is_category false, which makes every row added here a tool rule that
  // match_category skips.
  memset(&r, 0, sizeof r);
  memcpy(r.name, tool, strlen(tool) + 1);
  const char *p = pattern && pattern[0] ? pattern : "*";
  memcpy(r.pattern, p, strlen(p) + 1);
  r.action = action;
  // The count goes up last: a row becomes live once it is complete, and a refused call leaves the
  // table as it was.
  table->count++;
  return 0;
}

// True when the first matching row is an allow. An earlier ask or deny row for the same subject
// hides a later allow.
bool morvek_policy_session_allowed(const morvek_session_rules_t *table, const char *tool, const char *subject) {
  if (!table) return false;
  return match_tool(table->rules, live_count(table), tool, subject, canonical_of(subject)) == MORVEK_PERM_ACTION_ALLOW;
}

void morvek_policy_session_clear(morvek_session_rules_t *table) {
  if (table) table->count = 0;
}

size_t morvek_policy_session_count(const morvek_session_rules_t *table) { return table ? table->count : 0; }

// Puts a backslash before each wildcard character: "rm *.o" becomes "rm \*.o", which matches that
// command and not "rm a.o". An empty argument gives "*", which matches every subject, so a rule
// made from it covers the whole tool.
const char *morvek_policy_literal_pattern(morvek_arena_t *arena, const char *arg) {
  if (!arg || !arg[0]) return "*";
  std::string out;
  for (const char *p = arg; *p; p++) {
    if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') out += '\\';
    out += *p;
  }
  return morvek_arena_strdup(arena, out.c_str());
}

// ---- Decision --------------------------------------------------------------------------

static int code_of(int action) {
  switch (action) {
    case MORVEK_PERM_ACTION_ALLOW: return 0;
    case MORVEK_PERM_ACTION_DENY: return MORVEK_TOOLS_DENY;
    case MORVEK_PERM_ACTION_MUST_ASK: return MORVEK_TOOLS_MUST_ASK;
    default: return MORVEK_TOOLS_ASK;  // ask, and any unknown action (fail-safe)
  }
}

// The rule tables in their order, first match of each; -1 when none matched.
static int rule_action(const morvek_tool_def_t *tool, const morvek_harness_config_t &c, const char *subject,
                       bool is_path) {
  // Resolved once for all tables, since it reads the file system.
  std::string canonical = canonical_of(subject, is_path);
  const char *name = tool ? tool->name : nullptr;
  const morvek_permission_rule_t *rules = c.rules;
  size_t count = c.rule_count;
  // The process-wide table steps in when the context has neither a pointer nor a count. A context
  // with a non-null table and a count of 0 therefore runs without configuration rules.
  if (!rules && count == 0) rules = morvek_perm_rules(&count);
  const morvek_session_rules_t *st = c.session_rules;
  size_t sn = live_count(st);
  int a = match_tool(rules, count, name, subject, canonical);
  // Session rows are read when no configuration tool row matched, so a session allow cannot
  // overrule a configured tool deny.
  if (a < 0 && st) a = match_tool(st->rules, sn, name, subject, canonical);
  if (a < 0) {
    size_t bn = 0;
    // The built-in credential rules come after the user's own tables, so a configured or session
    // rule that matches the same path decides before them.
    const morvek_permission_rule_t *b = morvek_config_builtin_permissions(&bn);
    a = match_tool(b, bn, name, subject, canonical);
  }
  // Categories come last: a tool row in any of the three tables beats a category row, even one
  // from the configuration. The built-in table is not searched for categories.
  if (a < 0 && tool && tool->group && tool->group[0]) {
    a = match_category(rules, count, tool->group, subject, canonical);
    if (a < 0 && st) a = match_category(st->rules, sn, tool->group, subject, canonical);
  }
  return a;
}

// The mode's own answer when no rule matched. Plan and bypass are handled before this is reached,
// so the default case is for unknown mode values, which ask. The read-only flag counts in ask mode
// alone.
static int fallback(int mode, bool ro) {
  switch (mode) {
    case MORVEK_PERM_ALLOW: return 0;
    case MORVEK_PERM_DENY: return MORVEK_TOOLS_DENY;
    case MORVEK_PERM_ASK: return ro ? 0 : MORVEK_TOOLS_ASK;
    default: return MORVEK_TOOLS_ASK;
  }
}

// Runs from the strictest answer to the loosest. A deny or must ask from the pre-check returns
// before any rule is read, so no allow rule lifts it; after that come plan mode, the bypass and
// automatic-approval shortcut, and last the rules with the mode as fallback.
int morvek_policy_decide(const morvek_tool_def_t *tool, const morvek_json_value_t *args,
                         const morvek_harness_config_t *cfg) {
  morvek_harness_config_t zero{};
  // A null `cfg` reads as the zeroed record here, but the pre-check below still receives the null
  // pointer itself.
  const morvek_harness_config_t &c = cfg ? *cfg : zero;
  const int mode = c.permission_mode;
  const bool autoa = c.auto_approve != 0;
  const bool ro = tool && tool->read_only;
  bool is_path = false;
  const char *subject = primary(args, &is_path);

  // The bypass and automatic-approval shortcuts: a matching rule still
  // decides first (a user's allow wins as in ask mode); only without one is
  // the call allowed outright.
  auto shortcut = [&]() {
    int a = rule_action(tool, c, subject, is_path);
    return a >= 0 ? code_of(a) : 0;
  };
  // Plan mode: read-only tools run unless a rule denies or must ask;
  // everything else is denied whatever the rules say.
  auto plan = [&]() {
    if (!ro) return static_cast<int>(MORVEK_TOOLS_DENY);
    int a = rule_action(tool, c, subject, is_path);
    // An ask rule does not stop a read-only tool in plan mode: the call runs without a prompt.
    if (a == MORVEK_PERM_ACTION_DENY || a == MORVEK_PERM_ACTION_MUST_ASK) return code_of(a);
    return 0;
  };
  auto rules_then_mode = [&](bool use_ro) {
    int a = rule_action(tool, c, subject, is_path);
    return a >= 0 ? code_of(a) : fallback(mode, use_ro && ro);
  };

  if (!tool) {
    if (mode == MORVEK_PERM_PLAN || mode == MORVEK_PERM_BYPASS || autoa) return shortcut();
    return rules_then_mode(false);
  }

  if (tool->precheck) {
    // An answer that none of the tests below handles, 0 included, falls through to the mode and
    // the rules.
    int pc = tool->precheck(args, cfg, cfg);
    if (pc == MORVEK_TOOLS_DENY) return MORVEK_TOOLS_DENY;
    if (pc == MORVEK_TOOLS_MUST_ASK) {
      // Plan mode denies a tool that is not read-only, so there is no point in asking the user
      // first.
      if (mode == MORVEK_PERM_PLAN && !ro) return MORVEK_TOOLS_DENY;
      return MORVEK_TOOLS_MUST_ASK;  // neither bypass nor automatic approval skips it
    }
    // The tool's risk decides how much a risky ask weighs. A write outside the project (-1307) by
    // a tool of risk 2 becomes must ask (-1306) even in bypass mode; at risk 1 it is an ordinary
    // ask, which bypass settles through the rules.
    if (pc == MORVEK_TOOLS_ASK_RISKY && tool->risk > 1) {
      if (mode == MORVEK_PERM_PLAN && !ro) return MORVEK_TOOLS_DENY;
      return MORVEK_TOOLS_MUST_ASK;
    }
    if (pc == MORVEK_TOOLS_ASK || pc == MORVEK_TOOLS_ASK_RISKY) {
      if (mode == MORVEK_PERM_PLAN) return plan();
      if (mode == MORVEK_PERM_BYPASS || autoa) return shortcut();
      if (mode == MORVEK_PERM_ASK) return MORVEK_TOOLS_ASK;
      return rules_then_mode(true);
    }
  }
  // Plan is tested before automatic approval, so with both set a tool that is not read-only is
  // still denied.
  if (mode == MORVEK_PERM_PLAN) return plan();
  if (mode == MORVEK_PERM_BYPASS || autoa) return shortcut();
  return rules_then_mode(true);
}

// ---- Access classes ---------------------------------------------------------------------

namespace {
// Names are inline so the table stays in plain read-only data (no relocation at start-up).
struct access_row {
  // Room for 27 characters and the terminating zero; a longer name does not compile.
  char name[28];
  int cls;
};
}  // namespace

// The numbers are the MORVEK_ACCESS_ values. A new tool needs a row here and a higher
// MORVEK_ACCESS_ROWS, and a network tool that changes local files also needs an entry in
// s_network_writers. Without a row the tool counts as utility but is not run in parallel.
static const access_row s_access[] = {
    {"now", 0}, {"read_env", 0}, {"string_hash", 0}, {"crc_string", 0}, {"random_bytes", 0}, {"uuid_v4", 0},
    {"calculate", 0}, {"json_extract", 0}, {"json_validate", 0}, {"yaml_validate", 0}, {"yaml_to_json", 0},
    {"text_transform", 0}, {"regex_test", 0}, {"regex_replace", 0}, {"suggestion", 0},
    {"read_file", 1}, {"hex_dump", 1}, {"list_dir", 1}, {"tree", 1}, {"glob", 1}, {"search_files", 1},
    {"diff_files", 1}, {"diff_dirs", 1}, {"file_stat", 1}, {"file_hash", 1}, {"resolve_path", 1},
    {"watch_files", 1}, {"file_meta", 1}, {"wc", 1}, {"archive_list", 1}, {"pdf_read", 1}, {"pdf_metadata", 1},
    {"pdf_info", 1}, {"pdf_image_extract", 1}, {"pdf_convert", 1}, {"repository_map", 1}, {"attach_file", 1},
    {"git_blame", 1}, {"git_diff", 1}, {"git_log", 1}, {"git_show", 1}, {"git_status", 1}, {"svn_diff", 1},
    {"svn_info", 1}, {"svn_status", 1},
    {"image_convert", 2}, {"write_file", 2}, {"edit_file", 2}, {"multi_edit", 2}, {"edit_files", 2},
    {"apply_context_patch", 2}, {"apply_unified_diff", 2}, {"delete_file", 2}, {"move_file", 2},
    {"copy_file", 2}, {"mkdir", 2}, {"chmod", 2}, {"symlink", 2}, {"json_patch", 2}, {"archive_create", 2},
    {"archive_extract", 2}, {"pdf_create", 2}, {"pdf_embed_image", 2}, {"git_add", 2}, {"git_branch", 2},
    {"git_checkout", 2}, {"git_commit", 2}, {"git_merge", 2}, {"git_reset", 2}, {"git_stash", 2},
    {"git_tag", 2}, {"git_remote", 2}, {"svn_add", 2}, {"svn_cleanup", 2}, {"svn_copy", 2}, {"svn_delete", 2},
    {"svn_move", 2}, {"svn_revert", 2},
    {"bash", 3}, {"parallel", 3}, {"build", 3}, {"run_tests", 3}, {"process_list", 3}, {"process_output", 3},
    {"process_status", 3}, {"process_wait", 3}, {"process_kill", 3}, {"process_input", 3},
    {"memory_read", 4}, {"memory_write", 4}, {"memory_delete", 4}, {"memory_search", 4},
    {"context_compact", 4}, {"todo_write", 4}, {"session_status", 4}, {"list_tools", 4}, {"tool_info", 4},
    {"read_tool_result", 4}, {"search_tool_result", 4}, {"ask_user_question", 4}, {"notify_user", 4},
    {"tool_task_run", 4}, {"tool_task_run_batch", 4}, {"tool_task_run_chain", 4},
    {"agent_shared_memory_set", 4}, {"agent_shared_memory_get", 4}, {"agent_broadcast", 4},
    {"agent_barrier", 4}, {"agent_reduce", 4},
    {"web_search", 5}, {"web_fetch", 5}, {"web_save", 5}, {"image_generate", 5}, {"audio_speak", 5},
    {"video_generate", 5}, {"git_fetch", 5}, {"git_push", 5}, {"svn_commit", 5}, {"svn_log", 5},
    {"svn_update", 5},
};
// morvek_policy_access_class_at checks its index against the same constant, so the two must stay
// equal.
static_assert(sizeof s_access / sizeof s_access[0] == MORVEK_ACCESS_ROWS, "one row per built-in tool");

// Network tools that change local files (saved pages, generated media, a
// fetched or updated working copy) must not run beside other calls.
static const char s_network_writers[][16] = {"web_save", "image_generate", "audio_speak", "video_generate",
                                             "git_fetch", "git_push", "svn_commit", "svn_update"};

static const access_row *find_row(const char *name) {
  if (!name) return nullptr;
  for (const access_row &r : s_access)
    if (strcmp(r.name, name) == 0) return &r;
  return nullptr;
}

// A result of 0 does not tell a utility tool from an unknown one. Code that must know the
// difference has to look for the row, as morvek_policy_parallel_safe does.
int morvek_policy_access_class(const morvek_tool_def_t *tool) {
  const access_row *r = tool ? find_row(tool->name) : nullptr;
  return r ? r->cls : MORVEK_ACCESS_UTILITY;
}

bool morvek_policy_is_read_class(int cls) { return cls == MORVEK_ACCESS_READ; }
bool morvek_policy_is_write_class(int cls) { return cls == MORVEK_ACCESS_WRITE; }

bool morvek_policy_parallel_safe(const morvek_tool_def_t *tool) {
  const access_row *r = tool ? find_row(tool->name) : nullptr;
  if (!r) return false;  // unknown tools may write anything
  if (r->cls == MORVEK_ACCESS_UTILITY || r->cls == MORVEK_ACCESS_READ) return true;
  // Write, execute and agent tools stop here, even those that only read: "memory_read" is class 4
  // and gives false. Of the network class, "web_search" passes and "web_save" is caught by the
  // list below.
  if (r->cls != MORVEK_ACCESS_NETWORK) return false;
  for (const char *w : s_network_writers)
    if (strcmp(w, r->name) == 0) return false;
  return true;
}

// For walking the table: count up from 0 until the result is -1. Either output may be null, and
// both stay untouched on -1.
int morvek_policy_access_class_at(int index, const char **name, int *cls) {
  if (index < 0 || index >= MORVEK_ACCESS_ROWS) return -1;
  if (name) *name = s_access[index].name;
  if (cls) *cls = s_access[index].cls;
  return 0;
}
