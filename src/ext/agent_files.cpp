// The AGENT.md loader: resolves one agent by name (project folder found
// upward within the project, then the user's folder, then the built-ins) and
// lists every agent that resolves. Independent of the registry: its own keys,
// its own precedence (project first). Never writes a file.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "ext/agents.h"
#include "ext/agents_internal.h"
#include "runtime/platform/sys.h"
#include "system_prompt/sysprompt.h"

namespace {

// Turns an agent's name into a filled morvek_agent_file_t, or gathers such entries for a listing.
// A lookup by name runs resolve first, which picks a file or a built-in, then either reads the
// file and hands its text to parse_text or fills the entry from the built-in table. The listing
// collects names from two folders and sends each through that same lookup, then adds the built-ins
// not yet listed. Nothing is cached between calls, so each lookup searches the disk again. Copied
// strings go into the caller's arena, and failures come back as negative numbers.
constexpr size_t kNameMax = 255;

// stat follows symbolic links, so a link to a folder passes, and the owner test looks at the
// link's target.
bool is_dir(const std::string &p, bool trusted_only) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (!trusted_only || morvek_sysprompt_trusted_owner(&st));
}

bool is_reg(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name becomes part of a path: it may not climb or name a folder.
bool valid_name(const char *name) {
  if (!name || !*name || strlen(name) > kNameMax || strchr(name, '/')) return false;
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// HOME, then USERPROFILE, then the account's home from the password database.
bool user_home(std::string *out) {
  // A variable that is set but empty counts as unset, and the next source is tried.
  for (const char *var : {"HOME", "USERPROFILE"}) {
    const char *v = getenv(var);
    if (v && *v) {
      *out = v;
      return true;
    }
  }
  char buf[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_account_home(buf, sizeof buf) < 0) return false;
  *out = buf;
  return true;
}

// Null and "" both mean the working folder; "." stands in when getcwd fails.
std::string start_dir(const char *start) {
  if (start && *start) return start;
  char cwd[MORVEK_SYS_PATH_MAX];
  return getcwd(cwd, sizeof cwd) ? cwd : ".";
}

// The project root: the innermost project folder holding .morvek/agents; the
// walk ends at a folder with ".git", ".svn" or ".morvek".
bool project_root(const std::string &start, std::string *root) {
  // A scratch arena for the folder list. The chosen path is copied into *root before the arena is
  // freed, so nothing points into it afterwards.
  morvek_arena_t *a = morvek_arena_new(0);
  if (!a) return false;
  const char **dirs = nullptr;
  int32_t count = 0;
  bool found = false;
  if (start.size() < 4096 && morvek_sysprompt_project_dirs(start.c_str(), a, &dirs, &count) == 0) {
    for (int32_t i = 0; i < count && !found; i++) {
      // "/" becomes "" so that joining gives "/.morvek/agents" and not "//.morvek/agents"; *root
      // gets "/" back below.
      const std::string d = strcmp(dirs[i], "/") == 0 ? "" : dirs[i];
      // This test must come before the stop test: a folder holding both .git and .morvek/agents is
      // a match, not the end of the walk.
      if (is_dir(d + "/.morvek/agents", true)) {
        *root = d.empty() ? "/" : d;
        found = true;
        break;
      }
      // An agents folder that fails the owner test above also ends the walk here, because its
      // parent .morvek is a folder.
      if (is_dir(d + "/.git", false) || is_dir(d + "/.svn", false) || is_dir(d + "/.morvek", false)) break;
    }
  }
  morvek_arena_free(a);
  return found;
}

struct Resolved {
  std::string path;  // empty: not found; "<built-in>" for a built-in
  bool project = false;
  // Index into morvek_agents_builtins, or -1 when the path is a file or nothing was found.
  int builtin = -1;
};

Resolved resolve(const char *name, const std::string &start) {
  Resolved r;
  std::string root, home;
  const bool has_root = project_root(start, &root);
  const bool has_home = user_home(&home);
  const std::string proj = has_root ? (root == "/" ? "" : root) + "/.morvek/agents/" : "";
  const std::string user = has_home ? home + "/.config/morvek/agents/" : "";
  // The order here is the precedence. The folder form is tried in both places before the
  // single-file form, so for "rev" the user's rev/AGENT.md wins over the project's rev.md. ok
  // masks the candidates whose base folder is unknown, since their path would otherwise be a bare
  // relative name.
  const struct {
    bool ok, project;
    std::string path;
  } cands[] = {
      {has_root, true, proj + name + "/AGENT.md"},
      {has_home, false, user + name + "/AGENT.md"},
      {has_root, true, proj + name + ".md"},
      {has_home, false, user + name + ".md"},
  };
  for (const auto &c : cands)
    if (c.ok && is_reg(c.path)) {
      r.path = c.path;
      r.project = c.project;
      return r;
    }
  // Reached when no candidate is a regular file, so a file on disk hides a built-in of the same
  // name.
  for (int i = 0; i < MORVEK_AGENTS_BUILTIN_COUNT; i++)
    if (strcmp(morvek_agents_builtins[i].name, name) == 0) {
      r.path = "<built-in>";
      r.builtin = i;
    }
  return r;
}

// A scalar: a double-quoted value up to the next unescaped quote (escapes
// kept), a single-quoted one up to the next quote, else up to '#' or the end
// with trailing blanks removed. Empty: unset.
std::string_view scalar(std::string_view v) {
  if (v.empty()) return v;
  if (v.front() == '"') {
    // The escape test looks one byte back: "a\"b" x yields a\"b, with the backslash still in
    // place.
    for (size_t i = 1; i < v.size(); i++)
      if (v[i] == '"' && v[i - 1] != '\\') return v.substr(1, i - 1);
    // With no closing quote the rest of the line is the value, trailing blanks included.
    return v.substr(1);
  }
  if (v.front() == '\'') {
    const size_t q = v.find('\'', 1);
    return q == std::string_view::npos ? v.substr(1) : v.substr(1, q - 1);
  }
  // An unquoted '#' cuts wherever it stands: C# expert becomes C. Quoting the value keeps it
  // whole.
  const size_t hash = v.find('#');
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// A prefix test on the raw value, so true # note counts as true, while "true" in quotes and True
// do not.
bool flag(std::string_view v) { return v.starts_with("true") || v.starts_with("yes") || v.starts_with("on"); }

int32_t decimal_prefix(std::string_view v) {
  // The copy supplies the terminator strtol needs. Text with no leading number gives 0, and 12 #
  // note gives 12.
  std::string s(v);
  return (int32_t)strtol(s.c_str(), nullptr, 10);
}

// "[a, "b", 'c']" into names; false for anything else between items or a
// missing ']'.
bool bracket_list(std::string_view v, std::vector<std::string> *out) {
  // Starts past the '[', which the caller has already checked. Text after the closing ']' is not
  // looked at.
  size_t i = 1;
  auto blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
  };
  blanks();
  if (i < v.size() && v[i] == ']') return true;
  for (;;) {
    blanks();
    if (i >= v.size()) return false;
    std::string item;
    if (v[i] == '"' || v[i] == '\'') {
      const char q = v[i++];
      while (i < v.size() && v[i] != q) {
        // Unlike scalar, this drops the backslash and keeps the next character as it is, so a\"b
        // becomes a"b.
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        item += v[i++];
      }
      if (i >= v.size()) return false;
      i++;
    } else {
      while (i < v.size() && v[i] != ',' && v[i] != ']') item += v[i++];
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r')) item.pop_back();
    }
    // Empty items are kept: [a,] yields "a" and "".
    out->push_back(item);
    blanks();
    if (i >= v.size()) return false;
    if (v[i] == ']') return true;
    if (v[i] != ',') return false;
    i++;
  }
}

const char *dup(morvek_arena_t *a, std::string_view s) {
  // An empty view may carry a null data pointer, so "" is passed in its place.
  return morvek_arena_strndup(a, s.empty() ? "" : s.data(), s.size());
}

int parse_text(const std::string &text, morvek_arena_t *arena, morvek_agent_file_t *e) {
  const std::string_view t = text;
  if (!t.starts_with("---")) {
    // Without front matter the whole text is the prompt. This returns before the check for name
    // and description, which stay null.
    e->prompt = dup(arena, t);
    return e->prompt ? 0 : -12;
  }
  // Searching from 3 lets the closing marker follow the opening one at once. For "---\nname:
  // a\n---\nGo", end is 11, fm is "\nname: a" and the prompt is "\nGo", its line break kept.
  const size_t end = t.find("\n---", 3);
  if (end == std::string_view::npos) return -22;
  const std::string_view fm = t.substr(3, end - 3);
  e->prompt = dup(arena, t.substr(end + 4));
  if (!e->prompt) return -12;
  std::vector<std::string> tools;
  bool has_tools = false;
  size_t pos = 0;
  while (pos < fm.size()) {
    while (pos < fm.size() && (fm[pos] == ' ' || fm[pos] == '\t' || fm[pos] == '\r' || fm[pos] == '\n')) pos++;
    if (pos >= fm.size()) break;
    size_t eol = fm.find('\n', pos);
    if (eol == std::string_view::npos) eol = fm.size();
    const std::string_view line = fm.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (line.front() == '#' || colon == std::string_view::npos) {
      pos = eol;
      continue;
    }
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    // The value may start on the next line when its own is empty.
    const size_t after_colon = pos + colon + 1;
    // Blanks and line breaks are both skipped, so "description:" followed by an indented "Reads
    // code" gives "Reads code". Parsing resumes after the value's line, so that line is not read
    // again as a key.
    size_t vs = after_colon;
    while (vs < fm.size() && (fm[vs] == ' ' || fm[vs] == '\t' || fm[vs] == '\r' || fm[vs] == '\n')) vs++;
    const bool same_line = fm.substr(after_colon, vs - after_colon).find('\n') == std::string_view::npos;
    size_t ve = fm.find('\n', vs);
    if (ve == std::string_view::npos) ve = fm.size();
    const std::string_view value = fm.substr(vs, ve - vs);
    pos = ve;
    const std::string_view sc = scalar(value);
    // An empty value becomes null, and a repeated key replaces what the earlier one set.
    const char *sv = sc.empty() ? nullptr : dup(arena, sc);
    if (!sc.empty() && !sv) return -12;
    if (key == "name") e->name = sv;
    else if (key == "description") e->description = sv;
    else if (key == "whenToUse") e->whenToUse = sv;
    else if (key == "model") e->model = sv;
    else if (key == "max_rounds") {
      const int32_t n = decimal_prefix(value);
      // Held to 1..100: 250 becomes 100, and text without a number reads as 0 and becomes 1.
      e->max_rounds = n < 1 ? 1 : n > 100 ? 100 : n;
    } else if (key == "priority") e->priority = decimal_prefix(value);
    else if (key == "parallel") e->parallel = flag(value);
    else if (key == "resume") e->resume = flag(value);
    else if (key == "tools_whitelist" && same_line && !value.empty() && value.front() == '[') {
      // Only a bracket list on the key's own line counts.
      tools.clear();
      if (!bracket_list(value, &tools)) return -22;
      has_tools = true;
    }
  }
  if (has_tools) {
    // The spare slot keeps the request above zero bytes for "[]", which leaves a non-null list
    // with count 0, distinct from a missing key.
    auto **names = static_cast<const char **>(morvek_arena_calloc(arena, sizeof(char *) * (tools.size() + 1)));
    if (!names) return -12;
    for (size_t i = 0; i < tools.size(); i++)
      if (!(names[i] = dup(arena, tools[i]))) return -12;
    e->tools_whitelist = names;
    e->tools_whitelist_count = (int32_t)tools.size();
  }
  // Both keys are required once there is front matter. The name is not compared with the one the
  // caller asked for.
  if (!e->name || !*e->name || !e->description || !*e->description) return -22;
  return 0;
}

// Must run before parse_text, which sets a field just when its key appears and relies on these
// defaults for the rest.
void init_entry(morvek_agent_file_t *e) {
  *e = {};
  e->max_rounds = 100;
  e->priority = 10;
}

int builtin_entry(int index, morvek_arena_t *arena, morvek_agent_file_t *e) {
  const morvek_agents_builtin_t &b = morvek_agents_builtins[index];
  init_entry(e);
  // These pointers refer to the built-in table itself; the path is the one string copied into the
  // arena.
  e->name = b.name;
  e->description = b.description;
  e->prompt = b.prompt;
  e->hidden = b.hidden;
  e->path = morvek_arena_strdup(arena, "<built-in>");
  return e->path ? 0 : -12;
}

}  // namespace

int morvek_agents_builtin_count(void) { return MORVEK_AGENTS_BUILTIN_COUNT; }

const char *morvek_agents_builtin_name(int index) {
  return index >= 0 && index < MORVEK_AGENTS_BUILTIN_COUNT ? morvek_agents_builtins[index].name : nullptr;
}

// Returns -22 for bad arguments or a bad name and -2 when nothing resolves, leaving *out untouched
// in both cases. Once a file is chosen, a read or parse error is returned as it is, without
// falling back to a lower candidate, and *out may be partly filled.
int morvek_agents_parse_file(const char *name, const char *start, morvek_arena_t *arena, morvek_agent_file_t *out) {
  if (!name || !arena || !out || !valid_name(name)) return -22;
  const Resolved r = resolve(name, start_dir(start));
  if (r.path.empty()) return -2;
  if (r.builtin >= 0) return builtin_entry(r.builtin, arena, out);
  init_entry(out);
  out->path = morvek_arena_strdup(arena, r.path.c_str());
  if (!out->path) return -12;
  std::string text;
  if (int rc = morvek_agents_read(r.path.c_str(), r.project, &text)) return rc;
  return parse_text(text, arena, out);
}

// Tells whether the name resolves; the file is not parsed, so morvek_agents_parse_file can still
// fail on it.
int morvek_agents_file_exists(const char *name, const char *start) {
  if (!valid_name(name)) return 0;
  return resolve(name, start_dir(start)).path.empty() ? 0 : 1;
}

int morvek_agents_list_files(const char *start, morvek_arena_t *arena, morvek_agent_file_t ***entries,
                             int32_t *count) {
  if (!arena || !entries || !count) return -22;
  *count = 0;
  // Names are gathered from start's own .morvek/agents without walking upward. The walk happens
  // later, inside morvek_agents_parse_file.
  const std::string from = start && *start ? start : ".";
  std::vector<std::string> folders;
  std::vector<bool> project;
  folders.push_back(from + "/.morvek/agents");
  project.push_back(true);
  std::string home;
  if (user_home(&home)) {
    folders.push_back(home + "/.config/morvek/agents");
    project.push_back(false);
  }
  std::vector<std::string> names;
  std::vector<morvek_agent_file_t *> found;
  for (size_t f = 0; f < folders.size(); f++) {
    struct stat st;
    if (stat(folders[f].c_str(), &st) != 0) continue;
    if (project[f] && !morvek_sysprompt_trusted_owner(&st)) continue;
    DIR *d = opendir(folders[f].c_str());
    if (!d) {
      // The folder may vanish between stat and opendir, which is treated like a missing one. Other
      // errors end the listing.
      if (errno == ENOENT) continue;
      return -errno;
    }
    while (struct dirent *e = readdir(d)) {
      const std::string_view n = e->d_name;
      if (n.empty() || n.front() == '.' || n == "README.md") continue;
      std::string agent;
      // The folder form keeps the entry's full name, while the file form loses its last three
      // characters: review.md gives "review".
      if (is_reg(folders[f] + "/" + e->d_name + "/AGENT.md")) agent = n;
      else if (n.size() > 3 && n.ends_with(".md") && is_reg(folders[f] + "/" + e->d_name) && n.size() - 3 <= kNameMax)
        agent = n.substr(0, n.size() - 3);
      if (agent.empty()) continue;
      bool seen = false;
      // Duplicates are judged by the name taken from the disk, not by the name inside the file.
      // rev/ and rev.md thus make one entry.
      for (const std::string &s : names) seen |= s == agent;
      if (seen) continue;
      auto *entry = static_cast<morvek_agent_file_t *>(morvek_arena_calloc(arena, sizeof(morvek_agent_file_t)));
      if (!entry) {
        closedir(d);
        return -12;
      }
      // A failed file is skipped and its name is not recorded, so a built-in of that name can
      // still be listed below.
      if (morvek_agents_parse_file(agent.c_str(), start, arena, entry) != 0) continue;
      names.push_back(agent);
      found.push_back(entry);
    }
    closedir(d);
  }
  for (int i = 0; i < MORVEK_AGENTS_BUILTIN_COUNT; i++) {
    bool seen = false;
    for (const std::string &s : names) seen |= s == morvek_agents_builtins[i].name;
    if (seen) continue;
    auto *entry = static_cast<morvek_agent_file_t *>(morvek_arena_calloc(arena, sizeof(morvek_agent_file_t)));
    if (!entry || builtin_entry(i, arena, entry) != 0) return -12;
    found.push_back(entry);
  }
  // With nothing found, *count is 0 and *entries keeps its old value.
  if (found.empty()) return 0;
  auto **arr = static_cast<morvek_agent_file_t **>(morvek_arena_calloc(arena, sizeof(void *) * (found.size() + 1)));
  if (!arr) return -12;
  for (size_t i = 0; i < found.size(); i++) arr[i] = found[i];
  *entries = arr;
  *count = (int32_t)found.size();
  return 0;
}
