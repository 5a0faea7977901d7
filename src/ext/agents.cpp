// The agent registry: definitions from the user's agents folder, the working
// folder's .morvek/agents and four built-in agents, held in the registry's own
// arena. A bad file is reported and passed over; it never stops the load.
#include "ext/agents.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "ext/agents_internal.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "system_prompt/sysprompt.h"

// Loads agent definitions into a table that is searched by name or index, and offers small checks
// on tool lists and nesting depth. morvek_agents_load walks the folders, and each file passes
// through the front matter parser and fill_def before add_def appends it. The first definition of
// a name wins, so load order is precedence. The table grows in the registry's own arena, but the
// strings it points at live in the arena given to morvek_agents_load, which must therefore last as
// long as the definitions are used. Create the registry first, load it, then look things up.
struct morvek_agents_registry_t {
  morvek_arena_t *arena;
  morvek_agent_def_t *defs;
  int32_t count, capacity;
};

namespace {

// Lengths are in bytes. An overlong key drops its line and an overlong value is cut, while surplus
// keys and list items are dropped without an error.
constexpr size_t kKeyMax = 63, kValueMax = 1023, kKeysMax = 32, kItemsMax = 32, kPathMax = 4095;

// Returns a view into the same text, so the result lives no longer than its source.
std::string_view trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view unquote(std::string_view s) {
  // Removes one matching pair and leaves escapes alone. The size test keeps a lone quote from
  // being taken as both ends.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) return s.substr(1, s.size() - 2);
  return s;
}

std::string_view cut(std::string_view s, size_t max) { return s.size() > max ? s.substr(0, max) : s; }

bool all_digits(std::string_view s) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // Eighteen digits always fit a long long, so the later strtoll cannot overflow; a longer number
  // stays a string.
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

morvek_json_value_t string_node(morvek_arena_t *a, std::string_view v, bool *ok) {
  morvek_json_value_t n{};
  n.type = MORVEK_JSON_STRING;
  n.string.str = morvek_arena_strndup(a, v.empty() ? "" : v.data(), v.size());
  n.string.len = v.size();
  // ok is cleared here but never set back to true, so a caller can build several nodes and test it
  // once.
  if (!n.string.str) *ok = false;
  return n;
}

// The value arrives with its quotes already removed, so "12" and 12 both become integers.
morvek_json_value_t scalar_node(morvek_arena_t *a, std::string_view v, bool *ok) {
  morvek_json_value_t n{};
  if (v == "true" || v == "false") {
    n.type = MORVEK_JSON_BOOL;
    n.boolean = v == "true";
    return n;
  }
  if (all_digits(v)) {
    n.type = MORVEK_JSON_INT;
    n.integer = strtoll(std::string(v).c_str(), nullptr, 10);
    return n;
  }
  return string_node(a, v, ok);
}

const char *str_or_null(const morvek_json_value_t *obj, const char *key, morvek_arena_t *a) {
  const morvek_json_value_t *v = morvek_json_object_get(obj, key);
  // A value of another type and an empty string are both treated as absent.
  if (!v || v->type != MORVEK_JSON_STRING || v->string.len == 0) return nullptr;
  return morvek_arena_strndup(a, v->string.str, v->string.len);
}

int32_t clamp_int(const morvek_json_value_t *v, int32_t lo, int32_t hi, int32_t def) {
  if (!v || v->type != MORVEK_JSON_INT) return def;
  // Compared at full width before the cast, so a huge number is clamped and does not wrap: with
  // 1..100, 250 gives 100 and -5 gives 1. A missing or non-integer value gives def.
  return v->integer < lo ? lo : v->integer > hi ? hi : (int32_t)v->integer;
}

// The file's front matter into a definition. 0 or a registry code.
int fill_def(const std::string &text, morvek_arena_t *arena, morvek_agent_def_t *d) {
  const morvek_json_value_t *fm = nullptr;
  size_t prompt = 0;
  if (int rc = morvek_agents_frontmatter_parse(text.data(), text.size(), arena, &fm, &prompt)) return rc;
  *d = {};
  const morvek_json_value_t *name = morvek_json_object_get(fm, "name");
  // A name such as 42 or true is parsed as a number or a boolean, so it is refused here.
  if (!name || name->type != MORVEK_JSON_STRING || name->string.len == 0) return MORVEK_AGENTS_ERR_FORMAT;
  d->name = str_or_null(fm, "name", arena);
  d->description = str_or_null(fm, "description", arena);
  d->version = str_or_null(fm, "version", arena);
  d->author = str_or_null(fm, "author", arena);
  d->model = str_or_null(fm, "model_override", arena);
  d->max_rounds = clamp_int(morvek_json_object_get(fm, "max_rounds"), 1, 100, 100);
  d->depth_limit = clamp_int(morvek_json_object_get(fm, "depth_limit"), 1, 3, 1);
  const morvek_json_value_t *hidden = morvek_json_object_get(fm, "hidden");
  d->hidden = hidden && hidden->type == MORVEK_JSON_BOOL && hidden->boolean;
  const morvek_json_value_t *wl = morvek_json_object_get(fm, "tools_whitelist");
  // An array comes from "- item" lines. An inline "[a, b]" is a string node, so it sets no list.
  if (wl && wl->type == MORVEK_JSON_ARRAY) {
    auto **names = static_cast<const char **>(morvek_arena_calloc(arena, sizeof(char *) * (wl->array.count + 1)));
    if (!names) return MORVEK_AGENTS_ERR_FULL;
    int32_t n = 0;
    for (size_t i = 0; i < wl->array.count; i++) {
      const morvek_json_value_t &it = wl->array.items[i];
      // The pointers are shared with the parsed tree, which lives in the same arena. Empty items
      // are left out, so the count can be lower than the array's.
      if (it.type == MORVEK_JSON_STRING && it.string.len > 0) names[n++] = it.string.str;
    }
    d->tools_whitelist = names;
    d->tools_whitelist_count = n;
  }
  // body stays null when nothing but blanks follows the front matter.
  if (prompt < text.size()) d->body = morvek_arena_strndup(arena, text.data() + prompt, text.size() - prompt);
  // The key was checked above, so a null name here means the copy failed.
  if (!d->name) return MORVEK_AGENTS_ERR_FULL;
  return 0;
}

int add_def(morvek_agents_registry_t *reg, const morvek_agent_def_t &d) {
  // Refusing a known name is what makes the first loaded definition win.
  if (morvek_agents_find(reg, d.name)) return MORVEK_AGENTS_ERR_DUPLICATE;
  if (reg->count == reg->capacity) {
    // The limit is tested before doubling: capacity goes 0, 16, 32 and so on until it has reached
    // MORVEK_AGENTS_MAX.
    if (reg->capacity >= MORVEK_AGENTS_MAX) return MORVEK_AGENTS_ERR_FULL;
    const int32_t cap = reg->capacity ? reg->capacity * 2 : 16;
    auto *grown = static_cast<morvek_agent_def_t *>(morvek_arena_alloc(reg->arena, sizeof(morvek_agent_def_t) * cap));
    if (!grown) return MORVEK_AGENTS_ERR_FULL;
    if (reg->count) memcpy(grown, reg->defs, sizeof(morvek_agent_def_t) * reg->count);
    // The old block stays in the arena until the registry is freed, so pointers handed out earlier
    // remain readable but refer to the old copy.
    reg->defs = grown;
    reg->capacity = cap;
  }
  reg->defs[reg->count++] = d;
  return 0;
}

// Reads a definition file; a project file must belong to the user or root.
int parse_def(const std::string &path, bool project, morvek_arena_t *arena, morvek_agent_def_t *d) {
  std::string text;
  if (int rc = morvek_agents_read(path.c_str(), project, &text)) return rc;
  return fill_def(text, arena, d);
}

// scope is stored by pointer in each definition, so it must outlive the registry; the callers pass
// literals. A missing folder, or a project folder that fails the owner test, is passed over
// without a message.
void load_dir(morvek_agents_registry_t *reg, const char *folder, const char *scope, morvek_arena_t *arena) {
  const bool project = strcmp(scope, "project") == 0;
  struct stat st;
  if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (project && !morvek_sysprompt_trusted_owner(&st)) return;
  DIR *dir = opendir(folder);
  if (!dir) return;
  while (struct dirent *e = readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = std::string(folder) + "/" + e->d_name;
    // st is reused from here on and now describes the entry, no longer the folder.
    if (path.size() > kPathMax || stat(path.c_str(), &st) != 0) continue;
    std::string file;
    if (S_ISREG(st.st_mode) && n.size() >= 4 && n.ends_with(".md") && n != "README.md") {
      file = path;
    } else if (S_ISDIR(st.st_mode)) {
      // In a project the agent's own folder must pass the owner test too, besides the outer folder
      // and the file.
      if (project && !morvek_sysprompt_trusted_owner(&st)) continue;
      std::string inner = path + "/AGENT.md";
      if (stat(inner.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      file = inner;
    } else {
      continue;
    }
    morvek_agent_def_t d{};
    int rc = parse_def(file, project, arena, &d);
    if (rc == 0) {
      // source and scope must be set after parsing, because fill_def resets the whole definition.
      d.source = morvek_arena_strdup(arena, file.c_str());
      d.scope = scope;
      rc = add_def(reg, d);
    }
    // Duplicates arrive here as well, so a project agent that repeats a global name draws a
    // warning and the global one stays.
    if (rc != 0) morvek_term_printf(stderr, "morvek: warning: failed to load agent %s: %s\n", e->d_name, strerror(-rc));
  }
  closedir(dir);
}

}  // namespace

int morvek_agents_frontmatter_parse(const char *text, size_t len, morvek_arena_t *arena,
                                    const morvek_json_value_t **out, size_t *prompt) {
  if (!text || !arena || !out) return -22;
  const std::string_view t(text, len);
  if (t.empty() || t.front() != '-') return MORVEK_AGENTS_ERR_FORMAT;
  // The end: the first line break after the first line directly preceded by "---".
  const size_t first = t.find('\n');
  if (first == std::string_view::npos) return MORVEK_AGENTS_ERR_FORMAT;
  size_t end = std::string_view::npos;
  // The closing marker needs a line break after it. In "---\nname: a\n---\nGo", first is 3, the
  // break at 11 follows "a" and is passed over, and the one at 15 follows "---", so end is 15.
  for (size_t i = t.find('\n', first + 1); i != std::string_view::npos; i = t.find('\n', i + 1))
    if (i >= 3 && t.substr(i - 3, 3) == "---" && i - 3 >= first) {
      end = i;
      break;
    }
  if (end == std::string_view::npos) return MORVEK_AGENTS_ERR_FORMAT;
  // At most 4, so text after "--- " on the opening line is read as the block's first line. In the
  // example above the block runs from 4 for 8 bytes, "name: a\n"; two markers in a row give an
  // empty block.
  const size_t open = first + 1 < 4 ? first + 1 : 4;
  std::string_view block = end - 3 > open ? t.substr(open, end - 3 - open) : std::string_view();
  std::vector<std::pair<std::string_view, morvek_json_value_t>> members;
  bool ok = true;
  auto has = [&](std::string_view k) {
    for (auto &m : members)
      if (m.first == k) return true;
    return false;
  };
  // These are views into the caller's text, which is why keys and strings are copied into the
  // arena before returning.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < block.size();) {
    size_t eol = block.find('\n', pos);
    if (eol == std::string_view::npos) eol = block.size();
    lines.push_back(block.substr(pos, eol - pos));
    pos = eol + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string_view line = lines[i];
    // Indented lines are not read as keys; those that belong to a list are consumed by the list
    // loop below.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon), " \t");
    if (key.empty() || key.size() > kKeyMax) continue;
    const std::string_view value = cut(unquote(trim(line.substr(colon + 1), " \t\r\n")), kValueMax);
    morvek_json_value_t node{};
    // Tests the raw text and not value, whose quotes are gone: key: "" is an empty string, not the
    // start of a list.
    if (trim(line.substr(colon + 1), " \t\r\n").empty()) {
      // An empty value starts a list of "- item" lines.
      std::vector<std::string_view> items;
      while (i + 1 < lines.size()) {
        const std::string_view next = trim(lines[i + 1], " \t");
        if (next.empty() || next.front() != '-') break;
        // Moving i here keeps the outer loop from reading the items again as keys. Items past the
        // limit are still consumed, and a blank line ends the list.
        i++;
        if (items.size() < kItemsMax) items.push_back(cut(unquote(trim(next.substr(1), " \t\r\n")), kValueMax));
      }
      node.type = MORVEK_JSON_ARRAY;
      node.array.count = items.size();
      node.array.items =
          static_cast<morvek_json_value_t *>(morvek_arena_calloc(arena, sizeof(morvek_json_value_t) * (items.size() + 1)));
      if (!node.array.items) return MORVEK_AGENTS_ERR_FULL;
      for (size_t k = 0; k < items.size(); k++) node.array.items[k] = string_node(arena, items[k], &ok);
    } else {
      node = scalar_node(arena, value, &ok);
    }
    if (!ok) return MORVEK_AGENTS_ERR_FULL;
    // The first use of a key wins, and a repeated one is dropped along with its list.
    if (members.size() < kKeysMax && !has(key)) members.emplace_back(key, node);
  }
  auto *obj = static_cast<morvek_json_value_t *>(morvek_arena_calloc(arena, sizeof(morvek_json_value_t)));
  auto **keys = static_cast<const char **>(morvek_arena_calloc(arena, sizeof(char *) * (members.size() + 1)));
  auto *values =
      static_cast<morvek_json_value_t *>(morvek_arena_calloc(arena, sizeof(morvek_json_value_t) * (members.size() + 1)));
  if (!obj || !keys || !values) return MORVEK_AGENTS_ERR_FULL;
  for (size_t i = 0; i < members.size(); i++) {
    keys[i] = morvek_arena_strndup(arena, members[i].first.data(), members[i].first.size());
    if (!keys[i]) return MORVEK_AGENTS_ERR_FULL;
    values[i] = members[i].second;
  }
  obj->type = MORVEK_JSON_OBJECT;
  obj->object.keys = keys;
  obj->object.values = values;
  obj->object.count = members.size();
  *out = obj;
  if (prompt) {
    // Skips the blanks before the prompt. The offset may equal the text's length, which fill_def
    // takes as no body.
    size_t p = end + 1;
    while (p < t.size() && (t[p] == '\n' || t[p] == '\r' || t[p] == ' ' || t[p] == '\t')) p++;
    *prompt = p;
  }
  return 0;
}

int morvek_agents_global_dir(char *buf, size_t cap) {
  if (!buf || cap == 0) return -1;
  buf[0] = '\0';
  char home[MORVEK_SYS_PATH_MAX];
  // Uses the account's home without consulting HOME, unlike the user_home helper of the file
  // loader.
  if (morvek_sys_account_home(home, sizeof home) < 0) return -1;
  const int n = snprintf(buf, cap, "%s/.config/morvek/agents", home);
  // snprintf returns the length it wanted, so n >= cap means a cut path; it is cleared so that
  // nobody opens the wrong folder.
  if (n < 0 || (size_t)n >= cap || (size_t)n > kPathMax) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int morvek_agents_project_dir(char *buf, size_t cap) {
  if (!buf || cap == 0) return -1;
  buf[0] = '\0';
  char cwd[MORVEK_SYS_PATH_MAX];
  // The working folder itself is used, with no walk up to a project root.
  if (!getcwd(cwd, sizeof cwd)) return -1;
  const int n = snprintf(buf, cap, "%s/.morvek/agents", cwd);
  if (n < 0 || (size_t)n >= cap || (size_t)n > kPathMax) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

morvek_agents_registry_t *morvek_agents_registry_new(void) {
  // Zeroed memory is the valid empty state: add_def takes capacity 0 as the sign to allocate its
  // first block.
  auto *reg = static_cast<morvek_agents_registry_t *>(calloc(1, sizeof(morvek_agents_registry_t)));
  if (!reg) return nullptr;
  reg->arena = morvek_arena_new(65536);
  if (!reg->arena) {
    free(reg);
    return nullptr;
  }
  return reg;
}

// Frees the table and the registry. The strings in the arena given to morvek_agents_load remain
// the caller's to release.
void morvek_agents_registry_free(morvek_agents_registry_t *reg) {
  if (!reg) return;
  morvek_arena_free(reg->arena);
  free(reg);
}

// Fills the registry in order of precedence: global, project, built-ins. Past the argument check
// the result is 0 even if no file could be read. A second call on the same registry meets its own
// names again and reports those files as duplicates.
int morvek_agents_load(morvek_agents_registry_t *reg, morvek_arena_t *arena) {
  if (!reg || !arena) return -22;
  char dir[kPathMax + 1];
  if (morvek_agents_global_dir(dir, sizeof dir) == 0) load_dir(reg, dir, "global", arena);
  if (morvek_agents_project_dir(dir, sizeof dir) == 0) load_dir(reg, dir, "project", arena);
  for (int i = 0; i < MORVEK_AGENTS_BUILTIN_COUNT; i++) {
    const morvek_agents_builtin_t &b = morvek_agents_builtins[i];
    // Needed besides the test in add_def: its duplicate code would reach the break below and leave
    // out the remaining built-ins.
    if (morvek_agents_find(reg, b.name)) continue;
    morvek_agent_def_t d{};
    d.name = b.name;
    d.description = b.description;
    d.body = b.prompt;
    d.max_rounds = 100;
    d.depth_limit = 1;
    d.hidden = b.hidden;
    d.source = "<built-in>";
    d.scope = "builtin";
    if (add_def(reg, d) != 0) break;  // full: the built-ins stop without a word
  }
  return 0;
}

// An exact, case-sensitive linear search. The result points into the table, so fetch it again
// after another load, which may move the table.
const morvek_agent_def_t *morvek_agents_find(const morvek_agents_registry_t *reg, const char *name) {
  if (!reg || !name) return nullptr;
  for (int32_t i = 0; i < reg->count; i++)
    if (reg->defs[i].name && strcmp(reg->defs[i].name, name) == 0) return &reg->defs[i];
  return nullptr;
}

int morvek_agents_count(const morvek_agents_registry_t *reg) { return reg ? reg->count : 0; }

// Indexes follow load order, and one out of range gives null.
const morvek_agent_def_t *morvek_agents_get(const morvek_agents_registry_t *reg, int index) {
  if (!reg || index < 0 || index >= reg->count) return nullptr;
  return &reg->defs[index];
}

// Checks that each requested name is in the allowed list: names a, b against a alone give -1 at b.
// Null entries in either list are skipped.
int morvek_agents_check_whitelist(const char *const *names, int32_t count, const char *const *allowed,
                                  int32_t allowed_count) {
  // An empty or null list on either side means there is nothing to compare, and the answer is 0.
  if (!names || count <= 0 || !allowed || allowed_count <= 0) return 0;
  for (int32_t i = 0; i < count; i++) {
    if (!names[i]) continue;
    bool found = false;
    for (int32_t j = 0; j < allowed_count && !found; j++) found = allowed[j] && strcmp(names[i], allowed[j]) == 0;
    if (!found) return -1;
  }
  return 0;
}

int morvek_agents_child_depth(int32_t parent_depth, int32_t depth_limit) {
  // The limit is held to 1..3 and then added to the parent's depth: parent 0 with limit 2 gives 2,
  // while parent 2 with limit 2 gives 4, which is past 3 and returns -1. A parent at depth 3 can
  // have no child.
  const int32_t limit = depth_limit < 1 ? 1 : depth_limit > 3 ? 3 : depth_limit;
  const int32_t depth = parent_depth + limit;
  return depth > 3 ? -1 : depth;
}
