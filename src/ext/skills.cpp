// Skills: lookup by name, the listing for the system prompt, SKILL.md loading
// and the built-in table. A project folder (or file) that belongs to someone
// other than the user or root is passed over: a cloned or shared tree must not
// hand the model procedures that another account planted.
#include "ext/skills.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "ext/file_read_internal.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "system_prompt/sysprompt.h"

namespace {

// Turns skills from two folders and a compiled-in table into morvek_skill_t records whose strings
// live in an arena. morvek_skills_find and morvek_skills_list both visit the project scope, then
// the user scope, then the table. For the two scopes they take the folder from morvek_skills_dir
// and read SKILL.md through load, which splits off the front matter and picks three keys from it.
// Ownership is tested for the project scope alone, first on the skill's folder and then on the
// file. No state is kept between calls, so edits on disk show up in the next one.
struct Builtin {
  const char *name, *description, *when, *body;
};

// The row order is the order of the built-in entries in the listing. The name must match exactly
// what the user calls, and it is also what a skill on disk has to show to push the row out of the
// listing.
static const Builtin s_builtins[] = {
    {"init", "Create AGENTS.md for the current project", "When starting to use morvek on a new codebase",
     "Explore the target project and write an AGENTS.md that helps AI agents work in it.\n"
     "\n"
     "Steps:\n"
     "1. Read key files: README, top-level sources, build config (Makefile, CMakeLists.txt, package.json, etc.).\n"
     "2. Identify: project purpose, build/test commands, code style, important constraints.\n"
     "3. Write AGENTS.md covering: overview, build/test instructions, allowed and forbidden actions, conventions.\n"
     "4. Show the draft and ask for confirmation before writing the file.\n"},
    {"review", "Review pending code changes", "When you want a thorough review of uncommitted or staged changes",
     "Review pending changes in this repository.\n"
     "\n"
     "1. Run git diff HEAD (and git diff --staged) to identify changed files.\n"
     "2. Read each changed file.\n"
     "3. Report: correctness issues, security concerns, style violations, missing tests, stale docs.\n"
     "4. Suggest concrete fixes for each finding.\n"},
    {"security-review", "Security-focused review of pending changes",
     "When you want to check changes for security vulnerabilities before committing",
     "Perform a security-focused review of pending changes.\n"
     "\n"
     "1. Use git diff HEAD to identify all modified code.\n"
     "2. Check for: injection (shell, SQL, path traversal), memory safety issues,\n"
     "   unsafe functions (strcpy, sprintf, system()), integer overflows, race conditions,\n"
     "   hardcoded credentials, insecure crypto, improper error handling.\n"
     "3. Report each finding: severity (CRITICAL/HIGH/MEDIUM/LOW), file/line, description, fix.\n"},
    {"commit", "Draft and run a git commit with a well-formed message",
     "When you want help writing a commit message for staged changes",
     "Help write a commit message for staged changes.\n"
     "\n"
     "1. Run git diff --staged to examine what will be committed.\n"
     "2. Draft a message: imperative subject <= 72 chars, optional body explaining WHY, wrapped at 72 chars.\n"
     "3. Present the draft. On approval, run git commit.\n"},
};

bool trusted(const struct stat &st) { return morvek_sysprompt_trusted_owner(&st); }

// stat follows symbolic links, so the type and owner judged are those of the link's target. A
// missing path gives false, like a foreign owner.
bool is_trusted_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted(st);
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads a SKILL.md; a project skill's file must also belong to the user or root.
int load(const std::string &path, bool project, morvek_arena_t *arena, morvek_skill_t *out) {
  std::string text;
  uint64_t size = 0;
  if (morvek_ext_read_file(path.c_str(), MORVEK_SKILL_FILE_MAX, project ? MORVEK_EXT_READ_TRUSTED : 0, &text,
                           &size) != 0)
    return -1;
  if (size > MORVEK_SKILL_FILE_MAX)
    morvek_term_printf(stderr, "morvek: skill file %s exceeded %d KiB and was truncated\n", path.c_str(),
                       MORVEK_SKILL_FILE_MAX / 1024);
  *out = {};
  const char *fm = nullptr;
  size_t fm_len = 0, body = 0;
  // Without front matter the split returns false with body at 0, so the whole text becomes the
  // body and the name, description and whenToUse stay NULL.
  if (morvek_frontmatter_split(text.data(), text.size(), &fm, &fm_len, &body)) {
    // morvek_frontmatter_get needs a NUL-terminated block, while fm points into the middle of the
    // file's text, hence the copy.
    const char *block = morvek_arena_strndup(arena, fm, fm_len);
    if (!block) return -1;
    out->name = morvek_frontmatter_get(block, "name", arena);
    out->description = morvek_frontmatter_get(block, "description", arena);
    out->whenToUse = morvek_frontmatter_get(block, "whenToUse", arena);
  }
  out->body = morvek_arena_strndup(arena, text.data() + body, text.size() - body);
  out->path = morvek_arena_strdup(arena, path.c_str());
  // Only the body and the path are required here; a missing key and a failed copy of its value
  // both leave NULL and still count as success.
  return out->body && out->path ? 0 : -1;
}

// The strings are copied although the table is static, so that a built-in skill has the same
// lifetime as one read from disk. One failed copy fails the whole record, which morvek_skills_find
// reports as -12.
bool builtin_into(const Builtin &b, morvek_arena_t *arena, morvek_skill_t *out) {
  *out = {};
  out->name = morvek_arena_strdup(arena, b.name);
  out->description = morvek_arena_strdup(arena, b.description);
  out->whenToUse = morvek_arena_strdup(arena, b.when);
  out->body = morvek_arena_strdup(arena, b.body);
  out->path = morvek_arena_strdup(arena, "<built-in>");
  return out->name && out->description && out->whenToUse && out->body && out->path;
}

// The line break goes in front of every entry but the first, so the listing has no trailing break.
// A NULL or empty description or hint drops its punctuation too: name "x", no description, when
// "y" gives "- x" and then "  (use when: y)" on the next line.
void append_entry(std::string &out, const char *name, const char *desc, const char *when, bool builtin) {
  if (!out.empty()) out += "\n";
  out += "- ";
  out += name;
  if (desc && *desc) {
    out += " \u2014 ";
    out += desc;
  }
  if (builtin) out += " (built-in)";
  if (when && *when) {
    out += "\n  (use when: ";
    out += when;
    out += ")";
  }
}

}  // namespace

// The name becomes a path component in morvek_skills_find, so excluding '/' and '.' keeps it from
// leaving the skills folder. The length test runs before n is raised: the 64th character is seen
// with n at 63 and passes, the 65th with n at 64 and fails.
bool morvek_skills_valid_name(const char *name) {
  if (!name) return false;
  size_t n = 0;
  for (const char *p = name; *p; p++, n++) {
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || n >= MORVEK_SKILL_NAME_MAX) return false;
  }
  return n >= 1;
}

// For "---\nname: x\n---\nHi" open is 4 and the closing mark is found at 11, so the block is the 7
// bytes "name: x" and body is 16, where "Hi" starts. The closing line must use the same kind of
// line break as the opening one.
bool morvek_frontmatter_split(const char *text, size_t len, const char **fm, size_t *fm_len, size_t *body) {
  if (fm) *fm = text;
  if (fm_len) *fm_len = 0;
  if (body) *body = 0;
  if (!text) return false;
  const std::string_view t(text, len);
  const bool crlf = t.starts_with("---\r\n");
  if (!crlf && !t.starts_with("---\n")) return false;
  const size_t open = crlf ? 5 : 4;
  const std::string_view close = crlf ? "\r\n---\r\n" : "\n---\n";
  // Searching from the opening line's own break lets an empty block close at once.
  size_t at = t.find(close, 3), after = at + close.size();
  if (at == std::string_view::npos) {
    // The closing line may lack its break at the very end of the text.
    const std::string_view last = close.substr(0, close.size() - (crlf ? 2 : 1));
    if (t.size() < 3 + last.size() || !t.ends_with(last)) return false;
    at = t.size() - last.size();
    after = t.size();
  }
  // In an empty block such as "---\n---\n" the mark is found at 3, before open at 4. Subtracting
  // would wrap the unsigned length, so this case yields length 0.
  if (fm) *fm = text + (at >= open ? open : at);
  if (fm_len) *fm_len = at >= open ? at - open : 0;
  if (body) *body = after;
  return true;
}

const char *morvek_frontmatter_get(const char *fm, const char *key, morvek_arena_t *arena) {
  if (!fm || !key || !*key || !arena) return nullptr;
  std::string_view block(fm), k(key);
  size_t pos = 0;
  // A block ending in a line break leaves pos equal to the size, where substr still returns an
  // empty line; that line cannot match and the loop ends.
  while (pos <= block.size()) {
    size_t eol = block.find('\n', pos);
    std::string_view line = block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // The colon must follow the key at once, so "name" matches neither "names: a" nor an indented
    // "  name: a". The size test comes first to keep the index inside the line.
    if (line.size() > k.size() && line.starts_with(k) && line[k.size()] == ':') {
      std::string_view v = line.substr(k.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\r')) v.remove_suffix(1);
      return morvek_arena_strndup(arena, v.empty() ? "" : v.data(), v.size());
    }
    if (eol == std::string_view::npos) break;
    pos = eol + 1;
  }
  return nullptr;
}

int morvek_skills_load_file(const char *path, morvek_arena_t *arena, morvek_skill_t *out) {
  if (!path || !arena || !out) return -1;
  return load(path, false, arena, out);
}

// path is emptied first, so a caller that passed a buffer finds "" in it after a failure. Success
// does not mean that the folder exists.
int morvek_skills_dir(int scope, char *path) {
  if (!path) return -1;
  path[0] = '\0';
  if (scope == MORVEK_SKILLS_SCOPE_USER) {
    char home[MORVEK_SYS_PATH_MAX];
    if (morvek_sys_account_home(home, sizeof home) < 0) return -1;
    const int n = snprintf(path, MORVEK_SKILL_DIR_MAX, "%s/.config/morvek/skills", home);
    // A result that does not fit has already left a cut path in the buffer; it is cleared so that
    // no other folder is opened by mistake.
    if (n < 0 || n >= MORVEK_SKILL_DIR_MAX) {
      path[0] = '\0';
      return -1;
    }
    return 0;
  }
  if (scope != MORVEK_SKILLS_SCOPE_PROJECT) return -1;
  morvek_arena_t *a = morvek_arena_new(0);
  if (!a) return -1;
  const char **dirs = nullptr;
  int32_t count = 0;
  std::string found;
  if (morvek_sysprompt_project_dirs(nullptr, a, &dirs, &count) == 0)
    for (int32_t i = 0; i < count && found.empty(); i++) {
      if (strcmp(dirs[i], "/") == 0) continue;  // the root folder itself is not a project
      std::string cand = std::string(dirs[i]) + "/.morvek/skills";
      // The first match ends the loop, so the order of dirs decides which folder wins. found owns
      // its text and therefore survives the release of the arena below.
      if (is_trusted_dir(cand)) found = cand;
    }
  morvek_arena_free(a);
  if (found.empty()) found = "./.morvek/skills";
  if (found.size() >= MORVEK_SKILL_DIR_MAX) return -1;
  memcpy(path, found.c_str(), found.size() + 1);
  return 0;
}

int morvek_skills_find(const char *name, morvek_arena_t *arena, morvek_skill_t *out) {
  if (!arena || !out || !morvek_skills_valid_name(name)) return -22;
  char dir[MORVEK_SKILL_DIR_MAX];
  for (int scope : {MORVEK_SKILLS_SCOPE_PROJECT, MORVEK_SKILLS_SCOPE_USER}) {
    if (morvek_skills_dir(scope, dir) != 0) continue;
    const bool project = scope == MORVEK_SKILLS_SCOPE_PROJECT;
    const std::string folder = std::string(dir) + "/" + name;
    if (project && !is_trusted_dir(folder)) continue;
    // Any failure to load moves on to the next scope, so an unreadable project skill does not
    // block a user or built-in skill of the same name.
    if (load(folder + "/SKILL.md", project, arena, out) == 0) return 0;
  }
  for (const Builtin &b : s_builtins)
    if (strcmp(b.name, name) == 0) return builtin_into(b, arena, out) ? 0 : -12;
  return -2;
}

const char *morvek_skills_list(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  // The loaded records, bodies included, are needed just long enough to format an entry, so they
  // go into a scratch arena and the caller's receives the final listing alone.
  morvek_arena_t *scratch = morvek_arena_new(0);
  if (!scratch) return nullptr;
  std::string out;
  std::vector<std::string> names;
  char dir[MORVEK_SKILL_DIR_MAX];
  for (int scope : {MORVEK_SKILLS_SCOPE_PROJECT, MORVEK_SKILLS_SCOPE_USER}) {
    if (morvek_skills_dir(scope, dir) != 0) continue;
    const bool project = scope == MORVEK_SKILLS_SCOPE_PROJECT;
    // morvek_skills_dir may return its fallback path, which it has not tested, so the folder is
    // checked here before it is opened.
    if (project && !is_trusted_dir(dir)) continue;
    DIR *d = opendir(dir);
    if (!d) continue;
    while (struct dirent *e = readdir(d)) {
      // Besides hidden folders this skips "." and "..", which readdir also returns.
      if (e->d_name[0] == '.') continue;
      const std::string folder = std::string(dir) + "/" + e->d_name;
      if (project ? !is_trusted_dir(folder) : !is_dir(folder)) continue;
      morvek_skill_t sk;
      if (load(folder + "/SKILL.md", project, scratch, &sk) != 0) continue;
      // The front matter's name is preferred and the folder's name stands in when it is absent or
      // empty. The shown name is the one compared with the table below.
      const char *shown = sk.name && *sk.name ? sk.name : e->d_name;
      names.emplace_back(shown);
      append_entry(out, shown, sk.description, sk.whenToUse, false);
    }
    closedir(d);
  }
  morvek_arena_free(scratch);
  for (const Builtin &b : s_builtins) {
    bool hidden = false;
    // The comparison is exact and case-sensitive: a skill shown as "review" removes that built-in
    // row and leaves the other three.
    for (const std::string &n : names) hidden |= n == b.name;
    if (!hidden) append_entry(out, b.name, b.description, b.when, true);
  }
  if (out.empty()) return nullptr;
  return morvek_arena_strndup(arena, out.data(), out.size());
}
