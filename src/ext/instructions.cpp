// Instruction file loader: "*.md" files with an optional "---" front matter of
// "key: value" lines (name, description, mode, applyTo, priority). Files over
// 1 MiB, unreadable files, symbolic links, README.md and files owned by
// another user are skipped.
#include "ext/instructions.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/sys.h"
#include "runtime/text/wildmatch.h"

namespace {

constexpr size_t kFileMax = 1u << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

bool read_small(const std::string &path, std::string *out) {
  // A link is passed over: a cloned project must not point the prompt at a
  // file elsewhere (a key under ~/.ssh, say). Non-blocking, so a planted
  // FIFO cannot stall the open; fstat then checks what was opened.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (off_t)kFileMax ||
      (st.st_uid != geteuid() && st.st_uid != 0)) {
    close(fd);
    return false;
  }
  out->resize((size_t)st.st_size);
  size_t n = 0;
  while (n < out->size()) {
    ssize_t r = read(fd, out->data() + n, out->size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += (size_t)r;
  }
  close(fd);
  out->resize(n);
  return true;
}

const char *dup(morvek_arena_t *a, std::string_view s) { return morvek_arena_strndup(a, s.empty() ? "" : s.data(), s.size()); }

}  // namespace

int morvek_instructions_dir(int scope, char *buf, size_t cap) {
  if (!buf || cap == 0) return -1;
  if (scope == MORVEK_INSTR_SCOPE_USER) {
    const char *home = morvek_sys_getenv("HOME");
    if (!home || !*home) return -1;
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
  DIR *d = opendir(dir);
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string_view n = e->d_name;
    // README.md is the folder's guide for the user, not a rule for the model.
    if (n.size() > 3 && n.substr(n.size() - 3) == ".md" && n[0] != '.' && n != "README.md") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  if (names.size() > MORVEK_INSTR_MAX) names.resize(MORVEK_INSTR_MAX);
  auto *out = static_cast<morvek_instruction_t *>(morvek_arena_calloc(arena, sizeof(morvek_instruction_t) * (names.size() + 1)));
  if (!out) return -12;
  int32_t n_out = 0;
  std::string text;
  for (const std::string &file : names) {
    if (!read_small(std::string(dir) + "/" + file, &text)) continue;
    stats->files++;
    morvek_instruction_t &e = out[n_out];
    std::string_view name = std::string_view(file).substr(0, file.size() - 3), desc, mode, apply, prio;
    std::string_view body = text;
    if (body.starts_with("---\n") || body.starts_with("---\r\n")) {
      size_t pos = body.find('\n') + 1;
      while (pos < body.size()) {
        size_t eol = body.find('\n', pos);
        std::string_view line = body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? body.size() : eol + 1;
        if (trim(line) == "---") {
          body = body.substr(pos);
          break;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (key == "name" && !value.empty()) name = value;
        else if (key == "description") desc = value;
        else if (key == "mode") mode = value;
        else if (key == "applyTo") apply = value;
        else if (key == "priority") prio = value;
      }
    }
    e.name = dup(arena, name);
    e.description = dup(arena, desc);
    e.mode = dup(arena, mode);
    e.apply_to = dup(arena, apply);
    e.priority = dup(arena, prio);
    e.body = dup(arena, body);
    if (!e.name || !e.description || !e.mode || !e.apply_to || !e.priority || !e.body) return -12;
    if (!apply.empty()) {
      stats->deferred++;
    } else if (!mode.empty() && (!mode_word || mode != mode_word)) {
      stats->skipped++;
    } else {
      e.active = 1;
      stats->applied++;
    }
    n_out++;
  }
  *entries = out;
  *count = n_out;
  return 0;
}

bool morvek_instructions_applies_to(const morvek_instruction_t *entry, const char *path) {
  if (!entry || !entry->apply_to || !path) return false;
  std::string_view list = entry->apply_to;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string pat(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!pat.empty() && morvek_wildmatch_match(pat.c_str(), path, 0) == 0) return true;
  }
  return false;
}
