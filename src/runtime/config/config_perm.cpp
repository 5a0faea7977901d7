// Permission rules and approval-gate settings of the configuration file:
// reading rule lines in file order, the built-in must_ask table for
// credential files, appending a rule, and the per-category gate time-outs.
// A malformed action never widens access (it becomes ask), and a rule is
// only written when it will read back exactly as given.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "runtime/config/config.h"
#include "runtime/config/config_internal.h"

using std::string;
using std::string_view;
using namespace morvek_cfg;

// Turns "permission." lines into rule records, appends new ones, and keeps gate time-outs per
// category. The rule loader and the gate parser read the same kind of line and share the prefix: a
// left side made of a category and a "gate_" name is left out by the loader and is meant for the
// gate parser. The writer tests its input against the reader's limits first, then takes the lock,
// reads the old text, appends one line and replaces the whole file. Loaded rules are a heap array
// that the caller hands back to be freed, while the built-in table is static storage.
static const char s_prefix[] = "permission.";
static const size_t s_prefix_len = sizeof(s_prefix) - 1;
static const size_t s_left_max = 511;  // longest left side the reader takes

static const char s_categories[][8] = {"read", "edit", "bash",   "web",   "git",
                                        "svn",  "memory", "misc", "write", "media"};
// Indexed by MORVEK_PERM_ACTION_*.
static const char s_action_words[][12] = {"allow", "deny", "ask", "must_ask"};

// The length is passed separately because callers hand in slices of a line, which have no
// terminator of their own. Built-in names must match whole and in lower case.
int morvek_config_is_category(const char *name, size_t len) {
  if (!name) return 0;
  string_view n(name, len);
  for (const char *c : s_categories)
    if (n == c) return 1;
  // At least one character must follow the colon, so a bare "mcp:" is no category.
  if (n.size() > 4 && n.substr(0, 4) == "mcp:") {
    for (char ch : n.substr(4)) {
      // A dot passes here, but the line parsers cut the name at its first dot, so a name taken
      // from the file never contains one.
      bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_';
      if (!ok) return 0;
    }
    return 1;
  }
  return 0;
}

static bool is_gate_pattern(string_view name, string_view pattern) {
  // The size test asks for at least one character after "gate_". For example, "bash" with
  // "gate_timeout_ms" is a gate setting, while the tool name "write_file" with the same pattern
  // stays an ordinary rule.
  return morvek_config_is_category(name.data(), name.size()) && pattern.size() > 5 &&
         pattern.substr(0, 5) == "gate_";
}

// "~/" patterns take HOME in place of the "~"; false when that cannot be done.
static bool expand_home(string_view pattern, string *out) {
  // Just a leading "~/" is expanded; a lone "~" or a tilde further in is kept as plain text.
  if (pattern.substr(0, 2) != "~/") {
    *out = string(pattern);
    return true;
  }
  const char *home = getenv("HOME");
  // Without HOME the pattern cannot be resolved: parse_rule then drops the line and the writer
  // refuses the rule.
  if (!home) return false;
  *out = string(home) + string(pattern.substr(1));
  // The limit is on the expanded text, since that is what parse_rule copies into the record.
  return out->size() <= 4095;
}

static int parse_action(string_view word, bool *known) {
  *known = true;
  // The position in the word table is the action's value, so the table order is part of the
  // contract. Case counts: "Allow" is unknown and gives ask.
  for (int i = 0; i < 4; i++)
    if (word == s_action_words[i]) return i;
  *known = false;
  return MORVEK_PERM_ACTION_ASK;
}

// Fills *rule from one line; false when the line is not a rule.
static bool parse_rule(const char *line, morvek_permission_rule_t *rule) {
  string_view l(line);
  if (l.substr(0, s_prefix_len) != s_prefix) return false;  // first column only
  // The first "=" splits the line, which is why the writer refuses patterns that contain one.
  size_t eq = l.find('=');
  if (eq == string_view::npos) return false;
  string_view left = trim_right(l.substr(0, eq));
  // An overlong left side drops the rule instead of cutting it, because a cut pattern would match
  // other things.
  if (left.size() > s_left_max) return false;
  string_view rest = left.substr(s_prefix_len);
  // Only the first dot separates, so later dots belong to the pattern: "permission.edit.*.env"
  // gives the name "edit" and the pattern "*.env".
  size_t dot = rest.find('.');
  string_view name = dot == string_view::npos ? rest : rest.substr(0, dot);
  bool has_pattern = dot != string_view::npos;
  string_view pat = has_pattern ? rest.substr(dot + 1) : string_view("*");
  if (has_pattern && is_gate_pattern(name, pat)) return false;  // a gate line
  if (name.empty() || name.size() > 63 || pat.empty() || pat.size() > 4095) return false;
  string expanded;
  if (!expand_home(pat, &expanded)) return false;
  // The zeroed record supplies the terminators, since the two memcpy calls below copy none.
  memset(rule, 0, sizeof(*rule));
  memcpy(rule->name, name.data(), name.size());
  memcpy(rule->pattern, expanded.data(), expanded.size());
  // A line without a pattern counts as a category rule whatever its name is; with a pattern, the
  // name must be a known category or it is taken as a tool name.
  rule->is_category = !has_pattern || morvek_config_is_category(name.data(), name.size());
  string_view word = trim(l.substr(eq + 1));
  bool known = false;
  rule->action = parse_action(word, &known);
  if (!known)
    fprintf(stderr, "morvek: config: permission rule has unknown action \"%.*s\" \u2014 using ask (fail-safe)\n",
            static_cast<int>(word.size()), word.data());
  return true;
}

// A file without rules gives 0 with a NULL array and a count of 0. On failure both outputs stay
// cleared, so the caller has nothing to free.
int morvek_config_load_permissions(const char *path, morvek_permission_rule_t **rules, size_t *count) {
  if (!rules || !count) return MORVEK_CONFIG_EINVAL;
  *rules = nullptr;
  *count = 0;
  int rc = 0;
  FILE *f = open_read(path_or_default(path), &rc);
  if (!f) return rc;
  string buf(MORVEK_CONFIG_LINE_MAX, '\0');
  bool too_long = false;
  morvek_permission_rule_t *arr = nullptr;
  size_t n = 0, cap = 0;
  morvek_permission_rule_t rule;
  while (read_line(f, buf.data(), buf.size(), &too_long)) {
    if (too_long || !parse_rule(buf.c_str(), &rule)) continue;
    if (n == cap) {
      // Capacity runs 8, 16, 32 and so on. When realloc fails the old block is still allocated, so
      // it is freed here and no partial list is returned.
      size_t ncap = cap ? cap * 2 : 8;
      auto *grown = static_cast<morvek_permission_rule_t *>(realloc(arr, ncap * sizeof(*arr)));
      if (!grown) {
        free(arr);
        fclose(f);
        return MORVEK_CONFIG_ENOMEM;
      }
      arr = grown;
      cap = ncap;
    }
    arr[n++] = rule;
  }
  fclose(f);
  *rules = arr;
  *count = n;
  return 0;
}

// NULL is fine, which matters because an empty list is returned as NULL.
void morvek_config_free_permissions(morvek_permission_rule_t *rules) { free(rules); }

const morvek_permission_rule_t *morvek_config_builtin_permissions(size_t *count) {
  static const char patterns[18][24] = {
      "*.env",        "*.env.*",           "*/.envrc",        "*id_rsa",        "*id_ed25519",
      "*id_ecdsa",    "*/.ssh/*",          "*.pem",           "*.key",          "*/.aws/credentials",
      "*/.aws/config", "*/.netrc",         "*/.gnupg/*",      "*/.kube/config", "*/.docker/config.json",
      "*/.azure/*",   "*/.config/gcloud/*", "*/.config/gh/hosts.yml"};
  static const char full_tools[][16] = {"write_file", "edit_file", "delete_file", "move_file"};
  static const int multi_edit_rows[8] = {0, 1, 2, 6, 7, 8, 9, 10};
  // Built once; the records are large and mostly empty, so they stay out of
  // the program file.
  static const morvek_permission_rule_t *table = [] {
    // The lists fill 4 * 18 + 8 = 80 rows. The reported count is the constant and not n, so the
    // constant must change together with the lists.
    static morvek_permission_rule_t t[MORVEK_CONFIG_BUILTIN_RULES];
    size_t n = 0;
    auto add = [&](const char *tool, const char *pattern) {
      snprintf(t[n].name, sizeof(t[n].name), "%s", tool);
      snprintf(t[n].pattern, sizeof(t[n].pattern), "%s", pattern);
      t[n].action = MORVEK_PERM_ACTION_MUST_ASK;
      t[n].is_category = false;
      n++;
    };
    for (const char *tool : full_tools)
      for (const char *p : patterns) add(tool, p);
    for (int row : multi_edit_rows) add("multi_edit", patterns[row]);
    return t;
  }();
  if (count) *count = MORVEK_CONFIG_BUILTIN_RULES;
  return table;
}

int morvek_config_add_permission(const char *path, const char *name, const char *pattern, int action) {
  // The action indexes s_action_words further down, so its range is checked before anything else.
  if (!name || !pattern || action < 0 || action > 3) return MORVEK_CONFIG_EWRITE;
  string_view n(name), p(pattern);
  // Refuse anything the reader would split, cut, drop or read differently.
  if (n.empty() || n.size() > 63 || n.find_first_of(".=\r\n") != string_view::npos) return MORVEK_CONFIG_EWRITE;
  if (p.empty() || p.size() > 899 || p.find_first_of("=\r\n") != string_view::npos) return MORVEK_CONFIG_EWRITE;
  // The reader trims blanks before the "=", so a pattern ending in one would come back shorter.
  if (p.back() == ' ' || p.back() == '\t') return MORVEK_CONFIG_EWRITE;
  // The prefix takes 11 characters and the dot one, which leaves 499 for name and pattern
  // together.
  if (s_prefix_len + n.size() + 1 + p.size() > s_left_max) return MORVEK_CONFIG_EWRITE;
  if (is_gate_pattern(n, p)) return MORVEK_CONFIG_EWRITE;
  // Expansion is just a trial here; the file gets the pattern as given, with its "~/", and HOME is
  // applied at each load.
  string expanded;
  if (!expand_home(p, &expanded)) return MORVEK_CONFIG_EWRITE;

  const char *file = path_or_default(path);
  // The folder has to exist before the lock, whose lock file stands beside the target.
  if (make_parent_dir(file) != 0) return MORVEK_CONFIG_EWRITE;
  // Held from the read to the replacement, so a rule added by another process in between is not
  // overwritten.
  write_lock lock(file);
  if (lock.rc() != 0) return lock.rc();
  char *old = nullptr;
  size_t old_len = 0;
  if (morvek_config_read_file(file, &old, &old_len) != 0) return MORVEK_CONFIG_EWRITE;
  string text = old ? string(old, old_len) : string();
  free(old);
  // A last line without a line feed would otherwise run together with the new rule.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += s_prefix;
  text.append(n);
  text += '.';
  text.append(p);
  text += " = ";
  text += s_action_words[action];
  text += '\n';
  return replace_file(file, text) == 0 ? 0 : MORVEK_CONFIG_EWRITE;
}

// ---- Gate settings ------------------------------------------------------------------

void morvek_config_gate_set(morvek_gate_config_t *gate, const char *category, int ro_timeout_ms, int timeout_ms,
                            int timeout_default) {
  if (!gate || !category || !*category) return;
  char name[32];
  snprintf(name, sizeof(name), "%s", category);
  morvek_gate_category_t *e = nullptr;
  for (int64_t i = 0; i < gate->category_count; i++)
    if (strcmp(gate->categories[i].name, name) == 0) {
      e = &gate->categories[i];
      break;
    }
  if (!e) {
    if (gate->category_count >= MORVEK_CONFIG_GATE_CATEGORIES) return;  // the value is dropped
    e = &gate->categories[gate->category_count++];
    memcpy(e->name, name, sizeof(name));
    // -1 means not set for this category, so the lookup falls back to the general value.
    e->ro_timeout_ms = e->timeout_ms = e->timeout_default = -1;
  }
  // A negative argument leaves the stored value alone, which lets a caller change one setting at a
  // time. Zero is a real value.
  if (ro_timeout_ms >= 0) e->ro_timeout_ms = ro_timeout_ms;
  if (timeout_ms >= 0) e->timeout_ms = timeout_ms;
  if (timeout_default >= 0) e->timeout_default = timeout_default ? 1 : 0;
}

void morvek_config_gate_timeouts(const morvek_gate_config_t *gate, const char *category, int *ro_timeout_ms,
                                 int *timeout_ms, int *timeout_default) {
  int ro = 0, gen = 0, def = 0;
  if (gate) {
    ro = gate->gate_ro_timeout_ms;
    gen = gate->gate_timeout_ms;
    def = gate->gate_timeout_default ? 1 : 0;
    // Category values override the general ones field by field. With a general time-out of 30000,
    // a category holding -1 yields 30000 and one holding 0 yields 0.
    if (category && *category) {
      for (int64_t i = 0; i < gate->category_count; i++) {
        const morvek_gate_category_t &e = gate->categories[i];
        if (strcmp(e.name, category) != 0) continue;
        if (e.ro_timeout_ms >= 0) ro = e.ro_timeout_ms;
        if (e.timeout_ms >= 0) gen = e.timeout_ms;
        if (e.timeout_default >= 0) def = e.timeout_default;
        break;
      }
    }
  }
  if (ro_timeout_ms) *ro_timeout_ms = ro;
  if (timeout_ms) *timeout_ms = gen;
  if (timeout_default) *timeout_default = def;
}

// Returns 1 when the line was a known gate setting, even if its value was ignored, and 0 when it
// is something else.
int morvek_config_gate_parse_line(morvek_gate_config_t *gate, const char *line) {
  if (!gate || !line) return 0;
  string_view l = trim_left(string_view(line));
  if (l.substr(0, s_prefix_len) != s_prefix) return 0;
  size_t eq = l.find('=');
  if (eq == string_view::npos) return 0;
  string_view rest = l.substr(s_prefix_len, eq - s_prefix_len);
  size_t dot = rest.find('.');
  if (dot == string_view::npos) return 0;
  string_view cat = rest.substr(0, dot);
  if (cat.size() > 39 || !morvek_config_is_category(cat.data(), cat.size())) return 0;
  string_view setting = trim_right(rest.substr(dot + 1));
  if (setting.substr(0, 5) != "gate_" || setting.empty() || setting.size() > 63) return 0;
  string value(trim_left(l.substr(eq + 1)));
  string category(cat);
  if (setting == "gate_ro_timeout_ms" || setting == "gate_timeout_ms") {
    errno = 0;
    // "30s" gives 30 and "abc" gives 0. Overlarge numbers saturate in strtoll and are then brought
    // down to the int maximum below.
    long long v = strtoll(value.c_str(), nullptr, 10);  // leading number, 0 when none
    // A negative number is consumed without effect, so an earlier value stays.
    if (v < 0) return 1;
    if (v > 2147483647LL) v = 2147483647LL;
    if (setting == "gate_ro_timeout_ms")
      morvek_config_gate_set(gate, category.c_str(), static_cast<int>(v), -1, -1);
    else
      morvek_config_gate_set(gate, category.c_str(), -1, static_cast<int>(v), -1);
    return 1;
  }
  if (setting == "gate_timeout_default") {
    // The first character decides: "true", "Yes" and "1" turn it on, and an empty value turns it
    // off.
    char c = value.empty() ? '\0' : value[0];
    bool yes = c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
    morvek_config_gate_set(gate, category.c_str(), -1, -1, yes ? 1 : 0);
    return 1;
  }
  return 0;
}
