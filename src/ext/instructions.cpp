// Instruction file loader: "*.md" files of the user's and the project's
// instructions folders, with an optional "---" front matter (description,
// mode, applyTo, priority, always, and the loader's own name). README.md,
// hidden files, symbolic links, files owned by another user and a folder that
// is itself a link are passed over: a cloned project must not point the prompt
// at a file elsewhere. Never writes.
#include "ext/instructions.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ext/file_read_internal.h"
#include "ext/skills.h"
#include "runtime/platform/sys.h"
#include "runtime/text/wildmatch.h"

namespace {

// The two limits act differently: a pattern longer than 511 bytes is cut and still matched, while
// a file whose full path exceeds 2047 bytes is left out.
constexpr size_t kPatternMax = 511, kPathMax = 2047;

// Callers pass views into locals such as `text`, which the next file overwrites, so every kept
// string has to be copied into the arena. An empty view may hold a null pointer, hence the ""
// stand-by.
const char *dup(morvek_arena_t *a, std::string_view s) {
  return morvek_arena_strndup(a, s.empty() ? "" : s.data(), s.size());
}

const char *value_or_empty(const char *v) { return v ? v : ""; }

}  // namespace

// Any scope other than USER gets the project path, which is relative to the working directory.
// snprintf returns the length it needed, so n >= cap means the path was cut and is refused:
// ".morvek/instructions" has 20 characters and needs a cap of at least 21.
int morvek_instructions_dir(int scope, char *buf, size_t cap) {
  if (!buf || cap == 0) return -1;
  if (scope == MORVEK_INSTR_SCOPE_USER) {
    char home[MORVEK_SYS_PATH_MAX];
    if (morvek_sys_account_home(home, sizeof home) < 0) return -1;
    int n = snprintf(buf, cap, "%s/.config/morvek/instructions", home);
    return n > 0 && (size_t)n < cap ? 0 : -1;
  }
  int n = snprintf(buf, cap, "%s", ".morvek/instructions");
  return n > 0 && (size_t)n < cap ? 0 : -1;
}

int morvek_instructions_load_scope(int scope, const char *mode_word, morvek_arena_t *arena,
                                   morvek_instruction_t **entries, int32_t *count, morvek_instr_stats_t *stats) {
  if (!arena || !entries || !count) return -22;
  *entries = nullptr;
  *count = 0;
  morvek_instr_stats_t local = {};
  if (!stats) stats = &local;
  *stats = {};
  char dir[MORVEK_SYS_PATH_MAX];
  if (morvek_instructions_dir(scope, dir, sizeof dir) != 0) return 0;
  struct stat dst;
  // lstat reports a link as a link, so a linked folder fails S_ISDIR here; stat would look through
  // it. A missing folder is a normal, empty result.
  if (lstat(dir, &dst) != 0 || !S_ISDIR(dst.st_mode)) return 0;
  DIR *d = opendir(dir);
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    if (names.size() >= MORVEK_INSTR_COLLECT_MAX) break;
    std::string_view n = e->d_name;
    // README.md is the folder's guide for the user, not a rule for the model.
    if (n.size() >= 4 && n.ends_with(".md") && n[0] != '.' && n != "README.md") names.emplace_back(n);
  }
  closedir(d);
  // The order is bytewise, so "10-a.md" comes before "9-b.md". Sorting has to precede the cut to
  // 32, which then drops the last names rather than arbitrary ones.
  std::sort(names.begin(), names.end());
  if (names.size() > MORVEK_INSTR_LOAD_MAX) {
    names.resize(MORVEK_INSTR_LOAD_MAX);
    stats->truncated = true;
  }
  // The extra element keeps the size above zero when no name was found. The zeroed memory matters
  // too: the deferred branch below never sets `active` or `always`.
  auto *out =
      static_cast<morvek_instruction_t *>(morvek_arena_calloc(arena, sizeof(morvek_instruction_t) * (names.size() + 1)));
  if (!out) return -12;
  int32_t n_out = 0;
  std::string text;
  for (const std::string &file : names) {
    const std::string path = std::string(dir) + "/" + file;
    // A link is passed over: a cloned project must not point the prompt at a
    // file elsewhere (a key under ~/.ssh, say).
    if (path.size() > kPathMax ||
        morvek_ext_read_file(path.c_str(), MORVEK_INSTR_FILE_MAX, MORVEK_EXT_READ_NOFOLLOW | MORVEK_EXT_READ_TRUSTED,
                             &text, nullptr) != 0)
      continue;
    // The slot is claimed only by n_out++ at the end of the loop body, so files passed over leave
    // no gaps.
    morvek_instruction_t &e = out[n_out];
    const char *fm = nullptr;
    size_t fm_len = 0, body = 0;
    const bool has_fm = morvek_frontmatter_split(text.data(), text.size(), &fm, &fm_len, &body);
    // `fm` points into `text` and has a separate length, but the lookup takes no length, so it
    // gets a copy of just the block.
    const char *block = has_fm ? dup(arena, std::string_view(fm, fm_len)) : nullptr;
    if (has_fm && !block) return -12;
    auto get = [&](const char *key) { return has_fm ? morvek_frontmatter_get(block, key, arena) : nullptr; };
    const char *name = get("name");
    // An empty "name" counts as absent. "10-style.md" then becomes "10-style"; the size check
    // during collection leaves at least one character.
    e.name = name && *name ? name : dup(arena, std::string_view(file).substr(0, file.size() - 3));
    e.file = dup(arena, file);
    e.description = value_or_empty(get("description"));
    e.mode = value_or_empty(get("mode"));
    e.apply_to = value_or_empty(get("applyTo"));
    e.priority = value_or_empty(get("priority"));
    const char *always = get("always");
    e.body = dup(arena, std::string_view(text).substr(body));
    if (!e.name || !e.file || !e.body) return -12;
    stats->files++;
    // The order of the branches decides. With mode "exec" and applyTo "*.c", an entry is deferred
    // even when mode_word is "exec", because applyTo is tested first. With mode alone, a null
    // mode_word makes it skipped. A header with neither key applies at once.
    if (!has_fm || (always && strcasecmp(always, "true") == 0)) {
      e.always = 1;
      e.active = 1;
      stats->applied++;
    } else if (*e.apply_to) {
      stats->deferred++;
    } else if (*e.mode) {
      e.active = mode_word && strcmp(e.mode, mode_word) == 0;
      if (e.active) stats->applied++;
      else stats->skipped++;
    } else {
      e.active = 1;
      stats->applied++;
    }
    n_out++;
  }
  *entries = n_out ? out : nullptr;
  *count = n_out;
  return 0;
}

// Runs the scope loader for the user, then the project, and keeps entries by applyTo alone,
// whatever their `active` flag; that is why no mode word is passed. A failure in either scope
// discards the whole result.
int morvek_instructions_load_all(int include_project, morvek_instruction_t **entries, int32_t *count,
                                 morvek_arena_t *arena) {
  if (!entries || !count || !arena) return -1;
  *entries = nullptr;
  *count = 0;
  std::vector<morvek_instruction_t> kept;
  for (int scope : {MORVEK_INSTR_SCOPE_USER, MORVEK_INSTR_SCOPE_PROJECT}) {
    if (scope == MORVEK_INSTR_SCOPE_PROJECT && include_project != 1) continue;
    morvek_instruction_t *e = nullptr;
    int32_t n = 0;
    if (morvek_instructions_load_scope(scope, nullptr, arena, &e, &n, nullptr) != 0) return -1;
    for (int32_t i = 0; i < n && kept.size() < MORVEK_INSTR_MAX; i++)
      if (e[i].apply_to && *e[i].apply_to) kept.push_back(e[i]);
  }
  if (kept.empty()) return 0;
  auto *out = static_cast<morvek_instruction_t *>(morvek_arena_alloc(arena, sizeof(morvek_instruction_t) * kept.size()));
  if (!out) return -1;
  // Only the structs are copied; their strings already live in the same arena and stay valid as
  // long as it does.
  std::copy(kept.begin(), kept.end(), out);
  *entries = out;
  *count = (int32_t)kept.size();
  return 0;
}

// For the list "'*.c',docs/x.md" and the path "src/a.c", the first piece loses its quotes and
// matches the last component "a.c". A null or empty path matches nothing.
bool morvek_instructions_applies_to(const morvek_instruction_t *entry, const char *path) {
  if (!entry || !entry->apply_to || !path || !*path) return false;
  const char *slash = strrchr(path, '/');
  const char *last = slash ? slash + 1 : path;
  std::string_view list = entry->apply_to;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view pat = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!pat.empty() && (pat.front() == ' ' || pat.front() == '\t' || pat.front() == ',')) pat.remove_prefix(1);
    while (!pat.empty() && (pat.back() == ' ' || pat.back() == '\t')) pat.remove_suffix(1);
    if (pat.size() > kPatternMax) pat = pat.substr(0, kPatternMax);
    // The size check keeps a lone quote character from being taken as its own pair. A quoted empty
    // pattern becomes empty and is skipped below.
    if (pat.size() >= 2 && (pat.front() == '"' || pat.front() == '\'') && pat.back() == pat.front())
      pat = pat.substr(1, pat.size() - 2);
    if (pat.empty()) continue;
    const std::string p(pat);
    if (morvek_wildmatch_match(p.c_str(), path, 0) == 0 || morvek_wildmatch_match(p.c_str(), last, 0) == 0)
      return true;
  }
  return false;
}
