// The process-wide registry of tool records, their lookup by the names a
// model may send, the request's tool array and the built-in registration
// order. It holds pointers only: records are never copied or freed here.
#include <stdio.h>
#include <string.h>

#include <string>

#include "runtime/json/json.h"
#include "tools/families.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

// Holds the table of registered tools and serves everything that reads it: name lookup, iteration
// and the JSON array describing the tools. Registration checks a record and appends its pointer,
// so each record must outlive its stay in the table. Lookup goes from the exact name to aliases
// and then to rewritten separators, which undoes the common case of the spelling that the wire
// name gives to MCP tools. A second table describes tool groups that depend on an external
// program, and it is used to report on groups whether or not their tools are registered. The
// terminal and redraw hooks at the end are independent of both tables.
static const morvek_tool_def_t *s_tools[MORVEK_TOOLS_MAX];
// Slots 0 to s_count - 1 hold non-null records with unique names. No lock guards the table or the
// count, so callers have to keep changes apart from concurrent reads.
static int s_count = 0;

// Names are inline so the table stays in plain read-only data (no relocation at start-up).
struct alias_row {
  // Each name has to fit in 19 characters plus the terminator; the longest target,
  // "ask_user_question", takes 17.
  char alias[20], target[20];
};
static const alias_row s_aliases[] = {
    {"Bash", "bash"},         {"Read", "read_file"},      {"Write", "write_file"},
    {"Edit", "edit_file"},    {"MultiEdit", "multi_edit"}, {"LS", "list_dir"},
    {"Grep", "search_files"}, {"Glob", "glob"},           {"TodoWrite", "todo_write"},
    {"AskUserQuestion", "ask_user_question"},             {"WebFetch", "web_fetch"},
    {"WebSearch", "web_search"},
};

// The sample tool stands for its whole group: the group counts as present when that one name is
// registered.
static const morvek_tool_group_t s_groups[] = {
    {"git", "git", morvek_git_tool_count, morvek_git_tool_foreach, "git_diff"},
    {"svn", "svn", morvek_svn_tool_count, morvek_svn_tool_foreach, "svn_diff"},
    {"clangd", "lsp", morvek_lsp_tool_count, morvek_lsp_tool_foreach, "lsp_diagnostics"},
};

const morvek_tool_group_t *morvek_tools_groups(size_t *count) {
  if (count) *count = sizeof s_groups / sizeof s_groups[0];
  return s_groups;
}

static const morvek_tool_def_t *find_exact(const char *name) {
  for (int i = 0; i < s_count; i++)
    if (strcmp(s_tools[i]->name, name) == 0) return s_tools[i];
  return nullptr;
}

// Checks the record before touching the table, so a refused tool leaves it unchanged. A full table
// is reported before a duplicate name.
int morvek_tools_register(const morvek_tool_def_t *tool) {
  if (!tool || !tool->name || !tool->handler || !tool->parameters || !tool->parameters[0])
    return MORVEK_TOOLS_EINVAL;
  {
    // The parse is only a syntax test and its tree is thrown away with the arena. It matters
    // because the schema text is later written into the tool array unparsed, where one malformed
    // schema would spoil the whole array.
    morvek_arena_t *tmp = morvek_arena_new(0);
    if (!tmp) return MORVEK_TOOLS_EINVAL;
    const morvek_json_value_t *v = nullptr;
    int rc = morvek_json_parse(tool->parameters, 0, tmp, &v);
    morvek_arena_free(tmp);
    if (rc != MORVEK_JSON_OK) return MORVEK_TOOLS_EINVAL;
  }
  // An MCP name needs a ':' because the wire name turns it into "__" and the lookup turns that
  // back.
  if (tool->mcp && !strchr(tool->name, ':')) return MORVEK_TOOLS_EINVAL;
  if (s_count >= MORVEK_TOOLS_MAX) return MORVEK_TOOLS_EFULL;
  if (find_exact(tool->name)) return MORVEK_TOOLS_EDUPLICATE;
  s_tools[s_count++] = tool;
  return 0;
}

int morvek_tools_unregister(const char *name) {
  if (!name) return MORVEK_TOOLS_ENOTFOUND;
  for (int i = 0; i < s_count; i++) {
    if (strcmp(s_tools[i]->name, name) != 0) continue;
    // The last record fills the gap, so order is not kept: removing a from [a, b, c] leaves [c,
    // b]. When the removed record is the last one, it is copied onto itself and then cleared.
    s_tools[i] = s_tools[s_count - 1];
    s_tools[--s_count] = nullptr;
    return 0;
  }
  return MORVEK_TOOLS_ENOTFOUND;
}

const char *morvek_tools_alias_target(const char *name) {
  if (!name) return nullptr;
  for (const alias_row &a : s_aliases)
    if (strcmp(a.alias, name) == 0) return a.target;
  return nullptr;
}

// prefix + sep + rest, cut to 255 bytes, looked up exactly.
static const morvek_tool_def_t *find_joined(const char *name, size_t prefix, size_t skip, const char *sep) {
  // Takes the first prefix bytes of name, then sep, then whatever follows the skip bytes of the
  // old separator. With "srv__get", prefix 3, skip 2 and ":" this gives "srv:get".
  std::string built(name, prefix);
  built += sep;
  built += name + prefix + skip;
  if (built.size() > MORVEK_TOOLS_NAME_MAX) built.resize(MORVEK_TOOLS_NAME_MAX);
  return find_exact(built.c_str());
}

// Returns the first match in a fixed order, so a registered name wins over an alias of the same
// spelling. A known alias ends the search even if its target is not registered.
const morvek_tool_def_t *morvek_tools_find(const char *name) {
  if (!name) return nullptr;
  if (const morvek_tool_def_t *t = find_exact(name)) return t;
  if (const char *target = morvek_tools_alias_target(name)) return find_exact(target);
  // Splits at the first "__" only, so "a__b__c" is tried as "a:b__c" and then as "a::b__c".
  if (const char *u = strstr(name, "__"); u && u - name <= 254) {
    size_t p = static_cast<size_t>(u - name);
    if (const morvek_tool_def_t *t = find_joined(name, p, 2, ":")) return t;
    // A 254-byte prefix leaves room for ":" within the 255-byte limit but not for "::", which the
    // cut would reduce to a single colon.
    if (p < 254)
      if (const morvek_tool_def_t *t = find_joined(name, p, 2, "::")) return t;
  }
  // Accepts a doubled colon for a tool registered with one: "srv::get" finds "srv:get".
  if (const char *c = strstr(name, "::"); c && c - name <= 254)
    return find_joined(name, static_cast<size_t>(c - name), 2, ":");
  return nullptr;
}

int morvek_tools_count(void) { return s_count; }

void morvek_tools_foreach(morvek_tool_each_fn fn, void *ctx) {
  if (!fn) return;
  // The count is read again on each step, so a tool registered by the callback is visited as well.
  // Unregistering the current tool from the callback would skip the one moved into its slot.
  for (int i = 0; i < s_count; i++) fn(s_tools[i], ctx);
}

static bool wire_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Ordinary names are copied as they are and only shortened to fit. MCP names are reduced to
// letters, digits, '-' and '_': "my srv:get" becomes "my_srv__get". The result is terminated
// whenever the buffer has room for at least one byte.
void morvek_tools_wire_name(const morvek_tool_def_t *tool, char *buf, size_t cap) {
  if (!buf || cap == 0) return;
  buf[0] = 0;
  if (!tool || !tool->name) return;
  // Leaves one byte for the terminator, so writing at buf[lim] stays in bounds.
  size_t lim = cap - 1 < size_t(MORVEK_TOOLS_NAME_MAX) ? cap - 1 : size_t(MORVEK_TOOLS_NAME_MAX);
  size_t n = 0;
  if (!tool->mcp) {
    n = strnlen(tool->name, lim);
    memcpy(buf, tool->name, n);
    buf[n] = 0;
    return;
  }
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(tool->name); *p && n < lim; p++) {
    if (wire_safe(*p)) {
      buf[n++] = static_cast<char>(*p);
    } else if (*p == ':') {
      // With a 6-byte buffer lim is 5, so "abcd:e" stops at "abcd" rather than ending in half a
      // separator.
      if (n + 2 > lim) break;  // a separator that does not fit ends the name
      buf[n++] = '_';
      buf[n++] = '_';
    } else if (n == 0 || buf[n - 1] != '_') {
      buf[n++] = '_';
    }
  }
  buf[n] = 0;
}

// Writes one function object per tool in table order; the text is built with the caller's arena.
// An empty table gives an empty array, and a tool without a description simply lacks that key.
const char *morvek_tools_schema_json(morvek_arena_t *arena) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  char name[MORVEK_TOOLS_NAME_MAX + 1];
  morvek_json_writer_begin_array(w);
  for (int i = 0; i < s_count; i++) {
    const morvek_tool_def_t *t = s_tools[i];
    morvek_tools_wire_name(t, name, sizeof name);
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "type");
    morvek_json_writer_string(w, "function");
    morvek_json_writer_key(w, "function");
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "name");
    morvek_json_writer_string(w, name);
    if (t->description) {
      morvek_json_writer_key(w, "description");
      morvek_json_writer_string(w, t->description);
    }
    if (t->parameters) {
      morvek_json_writer_key(w, "parameters");
      // Inserted as raw JSON because it is already an object in text form; writing it as a string
      // would quote it.
      morvek_json_writer_raw(w, t->parameters);
    }
    morvek_json_writer_end_object(w);
    morvek_json_writer_end_object(w);
  }
  morvek_json_writer_end_array(w);
  return morvek_json_writer_finish(w);
}

// ---- Built-in families ------------------------------------------------------------

static bool program_on_path(const char *name) { return morvek_tools_on_path(name); }
// An absent program yields 0, which adds no tools and does not stop the built-in registration as a
// negative code would.
static int git_if_present(void) { return program_on_path("git") ? morvek_git_register() : 0; }
static int svn_if_present(void) { return program_on_path("svn") ? morvek_svn_register() : 0; }

// The order here becomes the order of the table, and so of the tool array.
static int (*const s_registrars[])(void) = {
    morvek_tool_task_register,      morvek_tool_media_register,   morvek_tool_todo_register,
    morvek_tool_notify_register,    morvek_tool_introspect_register, morvek_tool_env_register,
    morvek_tool_memory_register,    morvek_tool_process_register, morvek_bash_register,
    morvek_tool_files_register,     morvek_tool_inspect_register, morvek_tool_watch_register,
    morvek_tool_archive_register,   morvek_tool_pdf_register,     morvek_tool_image_register,
    morvek_tool_test_register,      morvek_tool_json_register,    morvek_tool_text_register,
    morvek_tool_hash_register,      morvek_calc_register,         morvek_tool_build_register,
    morvek_yaml_register,           morvek_web_register,          morvek_tool_attach_register,
    morvek_tool_diff_dirs_register, morvek_tool_diff_files_register, git_if_present,
    svn_if_present,                 morvek_tool_coord_register,   morvek_parallel_register,
};

int morvek_tools_register_builtin(void) {
  // Any registered tool makes this a no-op, so the built-ins have to go in before tools from
  // elsewhere.
  if (s_count > 0) return 0;
  int sum = 0;
  for (auto reg : s_registrars) {
    int rc = reg();
    // Stops at the first error; tools registered by earlier families stay in the table.
    if (rc < 0) return rc;
    sum += rc;
  }
  return sum;
}

// ---- Command-backed groups ----------------------------------------------------------

static int list_groups(char *buf, size_t size, bool present) {
  if (buf && size > 0) buf[0] = 0;
  int sum = 0;
  size_t used = 0;
  bool first = true;
  for (const morvek_tool_group_t &g : s_groups) {
    if ((find_exact(g.sample_tool) != nullptr) != present) continue;
    int n = g.count ? g.count() : 0;
    sum += n;
    if (!buf || size == 0 || used + 1 >= size) continue;
    int w = snprintf(buf + used, size - used, "%s%s (%d)", first ? "" : ", ", g.category, n);
    first = false;
    // snprintf returns the length it wanted to write, so on truncation used is pinned to size - 1
    // and later groups add only to the sum.
    if (w > 0) used = used + static_cast<size_t>(w) < size ? used + static_cast<size_t>(w) : size - 1;
  }
  return sum;
}

int morvek_tools_integrations_present(char *buf, size_t size) { return list_groups(buf, size, true); }
int morvek_tools_integrations_missing(char *buf, size_t size) { return list_groups(buf, size, false); }

void morvek_tools_foreach_unavailable_tool(morvek_tool_each_fn fn, void *ctx) {
  for (const morvek_tool_group_t &g : s_groups)
    if (!program_on_path(g.program) && g.for_each) g.for_each(fn, ctx);
}

namespace {
struct integration_search {
  const char *name;
  const morvek_tool_def_t *found;
};
}  // namespace

static void match_integration(const morvek_tool_def_t *t, void *ctx) {
  auto *s = static_cast<integration_search *>(ctx);
  // The iteration cannot be stopped from a callback, so the first hit is kept and later ones are
  // ignored.
  if (!s->found && t && t->name && strcmp(t->name, s->name) == 0) s->found = t;
}

// Searches only groups whose program is not on the path, so a hit names a tool that exists but
// lacks its program. When nothing is found, *program is left untouched.
const morvek_tool_def_t *morvek_tools_find_integration(const char *name, const char **program) {
  if (!name || !name[0]) return nullptr;
  for (const morvek_tool_group_t &g : s_groups) {
    if (program_on_path(g.program) || !g.for_each) continue;
    integration_search s{name, nullptr};
    g.for_each(match_integration, &s);
    if (s.found) {
      if (program) *program = g.program;
      return s.found;
    }
  }
  return nullptr;
}

// ---- Terminal hand-off and redraw -----------------------------------------------------

static morvek_tools_handoff_fn s_before, s_after;
// One pointer serves both hand-off hooks, so they are set together. Passing null hooks turns the
// calls into no-ops.
static void *s_handoff_data;
static void (*s_redraw)(void *);
static void *s_redraw_data;

void morvek_tools_set_terminal_handoff(morvek_tools_handoff_fn before, morvek_tools_handoff_fn after,
                                       void *user_data) {
  s_before = before;
  s_after = after;
  s_handoff_data = user_data;
}
void morvek_tools_handoff_before(void *a, void *b, void *c, void *d, void *e) {
  if (s_before) s_before(s_handoff_data, a, b, c, d, e);
}
void morvek_tools_handoff_after(void *a, void *b, void *c, void *d, void *e) {
  if (s_after) s_after(s_handoff_data, a, b, c, d, e);
}
void morvek_tools_set_redraw_hook(void (*fn)(void *), void *user_data) {
  s_redraw = fn;
  s_redraw_data = user_data;
}
void morvek_tools_request_redraw(void) {
  if (s_redraw) s_redraw(s_redraw_data);
}

// Gives an empty string for null text or a failed escape, so callers can use the result without a
// null check.
const char *morvek_tools_json_escape_n(morvek_arena_t *arena, const char *text, size_t len) {
  if (!text) return "";
  const char *r = morvek_json_escape_dup_n(arena, text, len);
  return r ? r : "";
}

const char *morvek_tools_json_escape(morvek_arena_t *arena, const char *text) {
  return text ? morvek_tools_json_escape_n(arena, text, strlen(text)) : "";
}
