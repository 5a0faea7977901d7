// Prompt sections about the project and the machine: project documents, the
// DESIGN.md heading index, instruction blocks and the environment with its
// version-control probes. Nothing here keeps state; every file read is bounded.
// The upward climb never leaves the project: past the repository root, or,
// without a repository, past HOME (or past the working folder when it is not
// below HOME), so documents in /tmp, /home or / are never taken.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "system_prompt/sysprompt.h"
#include "tools/framework/policy.h"

namespace {

// The host a remote URL must name to count as GitHub.
constexpr const char *kGithubHost = "github.com";
// Limits the heading lines alone. The truncation marker is appended after this limit is hit, so
// the gap below MORVEK_SYSPROMPT_DESIGN_MAX leaves room for it.
constexpr size_t kDesignSoftCap = MORVEK_SYSPROMPT_DESIGN_MAX - 1 - 257;

bool is_dir(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat for .git, so a symbolic link of that name doesn't count, while a regular file does,
// as in git worktrees and submodules. The root folder becomes an empty base, which gives "/.git"
// and not "//.git".
bool has_repo_marker(const std::string &dir) {
  struct stat st;
  std::string base = dir == "/" ? "" : dir;
  if (lstat((base + "/.git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
  return is_dir(base + "/.svn");
}

// Takes "/home/ann" to "/home" and "/home" to "/". The root is its own parent, so a climbing loop
// must test for "/" itself.
std::string parent_of(const std::string &dir) {
  size_t slash = dir.find_last_of('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return dir.substr(0, slash);
}

std::string join(const std::string &dir, const char *name) { return (dir == "/" ? "" : dir) + "/" + name; }

// Folders from `start` (the working directory when NULL) up to the project
// top, innermost first: up to the first repository marker; without one up to
// the home folder when `start` is below it; else `start` alone. A shared
// folder such as /tmp above an unmarked working folder is never climbed into.
std::vector<std::string> project_dirs(const char *start = nullptr) {
  std::vector<std::string> dirs;
  char cwd[MORVEK_SYS_PATH_MAX];
  // Both branches leave an absolute path with links resolved in cwd. The comparison with the
  // resolved home folder below relies on that.
  if (start) {
    if (!realpath(start, cwd)) return dirs;
  } else if (!getcwd(cwd, sizeof cwd)) {
    return dirs;
  }
  std::vector<std::string> climb;
  bool marked = false;
  // The level cap also bounds the search for a marker: a repository whose top lies further up is
  // not found, and the home folder rule then applies.
  for (std::string d = cwd; climb.size() < MORVEK_SYSPROMPT_DOCS_MAX; d = parent_of(d)) {
    climb.push_back(d);
    if (has_repo_marker(d)) {
      marked = true;
      break;
    }
    if (d == "/") break;
  }
  if (marked) return climb;
  // No repository: the home folder bounds the climb when the working folder is below it.
  char home[MORVEK_SYS_PATH_MAX], home_real[PATH_MAX];
  // Home is resolved because cwd is. A home of "/" is refused, since every folder lies below it
  // and the climb would have no bound.
  if (morvek_sys_account_home(home, sizeof home) >= 0 && realpath(home, home_real) && strcmp(home_real, "/") != 0) {
    std::string h = home_real;
    std::string c = cwd;
    // The slash test keeps a mere name prefix from matching: with home "/home/ann",
    // "/home/ann/src" is below it but "/home/annex" is not.
    if (c == h || (c.size() > h.size() && c.compare(0, h.size(), h) == 0 && c[h.size()] == '/')) {
      for (const std::string &d : climb) {
        dirs.push_back(d);
        if (d == h) return dirs;
      }
      // Reached when the level cap ended the climb before home; the levels gathered so far all lie
      // below home.
      return dirs;
    }
  }
  dirs.push_back(cwd);
  return dirs;
}

// A project document is taken only when it is a regular file owned by the
// user or root: anyone else's file could steer the agent.
bool trusted_file(const std::string &path, struct stat *st) {
  // stat follows links, so type and owner are those of the target. On success st stays filled, and
  // the callers take device, inode and size from it.
  if (stat(path.c_str(), st) != 0 || !S_ISREG(st->st_mode)) return false;
  return morvek_sysprompt_trusted_owner(st);
}

// Returns false only when the file can't be opened. A read error ends the loop just as end of file
// does, keeping the bytes already read, so an empty result with true is possible.
bool read_prefix(const std::string &path, size_t max, std::string *out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->resize(max);
  size_t got = 0;
  // read may deliver less than asked for, so it is repeated until max bytes or the end; an
  // interrupted call is simply retried.
  while (got < max) {
    ssize_t n = read(fd, out->data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  out->resize(got);
  return true;
}

// An unreadable file and an empty first line both give an empty string. Trimming the end also
// removes the carriage return of CRLF files.
std::string read_first_line(const std::string &path) {
  std::string text;
  if (!read_prefix(path, 4096, &text)) return "";
  size_t eol = text.find('\n');
  if (eol != std::string::npos) text.resize(eol);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

// Returns the length without a character cut off at the end. For the bytes 61 E2 82 it steps back
// over 82, finds lead E2 needing 3 bytes with only 2 present, and returns 1. Only the tail is
// examined; malformed text elsewhere is left alone.
size_t morvek_utf8_complete_len(const char *bytes, size_t len) {
  if (!bytes || len == 0) return 0;
  size_t i = len, back = 0;
  while (i > 0 && back < 4 && ((unsigned char)bytes[i - 1] & 0xC0) == 0x80) {
    i--;
    back++;
  }
  // Nothing but continuation bytes: there is no lead byte to judge by, so the length stays as it
  // is.
  if (i == 0) return len;
  unsigned char lead = (unsigned char)bytes[i - 1];
  size_t need = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (lead >= 0x80 && back + 1 < need) return i - 1;
  return len;
}

// Turns "=== " at a line start into "___ ", so quoted text can't pass for a section heading of the
// prompt. The length doesn't change, which lets callers keep using their own count with the
// returned copy. Returns null when the arena can't supply the memory.
char *morvek_sysprompt_escape(morvek_arena_t *arena, const char *text, size_t len) {
  char *out = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
  if (!out) return nullptr;
  memcpy(out, text, len);
  out[len] = 0;
  for (size_t i = 0; i + 4 <= len; i++) {
    // A lone carriage return counts as a line start too. The loop bound keeps the four-byte
    // comparison inside the text.
    if ((i == 0 || out[i - 1] == '\n' || out[i - 1] == '\r') && memcmp(out + i, "=== ", 4) == 0) memcpy(out + i, "___", 3);
  }
  return out;
}

// Control bytes, newline and tab included, become "_", so a value can't open a new line in the
// prompt. Bytes from 0x80 up pass through, which keeps UTF-8 intact, and null text gives an empty
// string.
void morvek_text_printable_copy(char *buf, size_t size, const char *text) {
  if (!buf || size == 0) return;
  size_t n = 0;
  for (const char *p = text ? text : ""; *p && n + 1 < size; p++, n++) {
    unsigned char c = (unsigned char)*p;
    buf[n] = c < 0x20 || c == 0x7F ? '_' : (char)c;
  }
  buf[n] = 0;
  morvek_utf8_truncate(buf, n);
}

char *morvek_sysprompt_project_docs(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  struct Doc {
    std::string path;
    size_t size;
  };
  // Outermost first; a link to a document higher up keeps that document's
  // place and path (same device and inode: taken once).
  std::vector<std::string> dirs = project_dirs();
  std::vector<Doc> docs;
  std::vector<std::pair<dev_t, ino_t>> seen;
  // The folders come innermost first, so walking backwards puts the outermost document first and
  // the one nearest the working folder last.
  for (auto it = dirs.rbegin(); it != dirs.rend() && docs.size() < MORVEK_SYSPROMPT_DOCS_MAX; ++it) {
    std::string path = join(*it, "AGENTS.md");
    struct stat st;
    if (!trusted_file(path, &st)) continue;
    bool dup = false;
    for (auto &s : seen) dup |= s.first == st.st_dev && s.second == st.st_ino;
    if (dup) continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    // The size noted here bounds the later read, so a file that grows in between is still cut at
    // this length.
    size_t size = (size_t)st.st_size;
    if (size > MORVEK_SYSPROMPT_DOC_MAX) {
      morvek_term_printf(stderr, "Warning: %s exceeds %d bytes and was truncated.\n", path.c_str(),
                         MORVEK_SYSPROMPT_DOC_MAX);
      size = MORVEK_SYSPROMPT_DOC_MAX;
    }
    docs.push_back({path, size});
  }
  std::string out, text;
  for (const Doc &doc : docs) {
    if (!read_prefix(doc.path, doc.size, &text)) continue;
    // Cutting at the size limit can split a character; the incomplete rest is dropped before
    // escaping.
    size_t n = morvek_utf8_complete_len(text.data(), text.size());
    char *esc = morvek_sysprompt_escape(arena, text.data(), n);
    if (!esc) return nullptr;
    // The heading is added outside the escaped text, so only headings written here keep their "===
    // " at a line start.
    out += "\n\n=== " + doc.path + " ===\n";
    out.append(esc, n);
  }
  if (out.empty()) return nullptr;
  return morvek_arena_strndup(arena, out.data(), out.size());
}

// Unlike the project documents, which are gathered from all levels, only the innermost eligible
// DESIGN.md is used. Null means no file, no headings or no memory.
char *morvek_sysprompt_design_index(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  std::string path;
  for (const std::string &dir : project_dirs()) {
    struct stat st;
    std::string p = join(dir, "DESIGN.md");
    if (trusted_file(p, &st)) {
      path = p;
      break;
    }
  }
  if (path.empty()) return nullptr;
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) return nullptr;
  std::string out;
  size_t kept = 0;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "## ", 3) != 0 && strncmp(line, "### ", 4) != 0) continue;
    size_t n = strlen(line);
    // Tested before appending, so a heading is never cut by the cap. The first one that doesn't
    // fit ends the scan, even if a shorter one further down would fit.
    if (out.size() + n > kDesignSoftCap) {
      char marker[320];
      snprintf(marker, sizeof marker,
               "[morvek-truncated: kind=output captured=%zu total=unknown hint=\"DESIGN.md ##/### index hit the 16 "
               "KiB system_prompt cap; read DESIGN.md directly for omitted sections\"]\n",
               kept);
      out += marker;
      morvek_term_printf(stderr,
                         "Warning: DESIGN.md \u00a7-index truncated at 16 KiB (%zu headers captured before cap; "
                         "review-mode reviewer will see a [morvek-truncated: \u2026] marker)\n",
                         kept);
      break;
    }
    out.append(line, n);
    kept++;
  }
  fclose(f);
  if (kept == 0) return nullptr;
  size_t n = morvek_utf8_complete_len(out.data(), out.size());
  return morvek_sysprompt_escape(arena, out.data(), n);
}

// Drops whole entries, lowest priority first, until the bodies fit the budget; names and headings
// aren't counted. Each pass deactivates one entry and adds up again, so the loop ends at the
// latest when none is active.
void morvek_sysprompt_trim_instructions(morvek_instruction_t *entries, int32_t count, morvek_instr_stats_t *stats,
                                        size_t budget) {
  if (!entries || count <= 0) return;
  for (;;) {
    size_t total = 0;
    int32_t victim = -1;
    long victim_prio = 0;
    for (int32_t i = 0; i < count; i++) {
      const morvek_instruction_t &e = entries[i];
      if (!e.active || !e.body || !*e.body) continue;
      total += strlen(e.body);
      long prio = e.priority && *e.priority ? strtol(e.priority, nullptr, 10) : 0;
      // The "<=" lets the later entry lose a tie. With priorities 5, 1, 1, bodies of 100 bytes
      // each and a budget of 200, the third entry goes and the next pass returns. A missing or
      // non-numeric priority counts as 0.
      if (victim < 0 || prio <= victim_prio) {
        victim = i;
        victim_prio = prio;
      }
    }
    if (total <= budget || victim < 0) return;
    entries[victim].active = 0;
    if (stats) {
      if (stats->applied > 0) stats->applied--;
      stats->skipped++;
      stats->trimmed = true;
    }
  }
}

// Counts entries by the same test that morvek_sysprompt_instructions uses for writing, and gives 0
// when that would write nothing.
size_t morvek_sysprompt_instructions_size(const morvek_instruction_t *entries, int32_t count) {
  size_t size = 0;
  for (int32_t i = 0; entries && i < count; i++) {
    const morvek_instruction_t &e = entries[i];
    if (e.active && e.body && *e.body) size += strlen(e.body) + (e.name ? strlen(e.name) : 0) + 16;
  }
  return size ? size + 128 : 0;
}

void morvek_sysprompt_instructions(morvek_sysprompt_buf_t *b, morvek_arena_t *arena, const char *heading,
                                   const char *scope, const morvek_instruction_t *entries, int32_t count,
                                   const morvek_instr_stats_t *stats) {
  if (!b || !arena || !entries) return;
  int written = 0;
  for (int32_t i = 0; i < count; i++) {
    const morvek_instruction_t &e = entries[i];
    if (!e.active || !e.body || !*e.body) continue;
    // The heading waits for the first entry that is really written, so a list with only inactive
    // or empty entries leaves no trace in the prompt.
    if (written++ == 0) morvek_sysprompt_append(b, "\n\n=== %s ===\n", heading);
    size_t n = strlen(e.body);
    const char *body = morvek_sysprompt_escape(arena, e.body, n);
    if (!body) return;
    morvek_sysprompt_append(b, "\n=== morvek-instr/%s ===\n", e.name ? e.name : "");
    morvek_sysprompt_append_raw(b, body, n);
    // Empty bodies were skipped above, so n is at least 1 and the index is valid.
    if (body[n - 1] != '\n') morvek_sysprompt_append_raw(b, "\n", 1);
  }
  if (!written) return;
  // Without stats, the number of entries written here stands in for applied, and files and skipped
  // are reported as 0.
  int files = stats ? stats->files : 0, applied = stats ? stats->applied : written, skipped = stats ? stats->skipped : 0;
  if (skipped >= 1)
    morvek_sysprompt_append(b, "\n=== morvek-instructions-meta: scope=%s files=%d applied=%d skipped=%d ===\n", scope,
                            files, applied, skipped);
  else
    morvek_sysprompt_append(b, "\n=== morvek-instructions-meta: scope=%s files=%d applied=%d ===\n", scope, files,
                            applied);
}

// Looks only in the working folder, without climbing, and git wins when both markers exist. The
// result is a string literal or null, so nothing has to be freed.
const char *morvek_sysprompt_vcs_kind(void) {
  struct stat st;
  if (lstat(".git", &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return "git";
  if (is_dir(".svn")) return "svn";
  return nullptr;
}

// For a .git file, gives the path after "gitdir:". A relative path is passed on unchanged, so
// callers must open it from the same working folder.
int morvek_git_dir(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  struct stat st;
  if (lstat(".git", &st) != 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    if (size <= 4) return -1;
    snprintf(buf, size, "%s", ".git");
    return 0;
  }
  if (!S_ISREG(st.st_mode)) return -1;
  std::string line = read_first_line(".git");
  if (line.compare(0, 7, "gitdir:") != 0) return -1;
  std::string_view rest = std::string_view(line).substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  // A path that doesn't fit is refused, because a shortened one would name another folder.
  if (rest.empty() || rest.size() >= size) return -1;
  memcpy(buf, rest.data(), rest.size());
  buf[rest.size()] = 0;
  return 0;
}

int morvek_git_branch(char *buf, size_t size) {
  char dir[MORVEK_SYS_PATH_MAX];
  if (!buf || size == 0 || morvek_git_dir(dir, sizeof dir) != 0) return -1;
  std::string head = read_first_line(std::string(dir) + "/HEAD");
  std::string name;
  // "ref: refs/heads/feature/x" gives "feature/x" with its slash kept; a ref outside refs/heads
  // gives only its last component.
  if (head.compare(0, 5, "ref: ") == 0) {
    std::string ref = head.substr(5);
    if (ref.compare(0, 11, "refs/heads/") == 0)
      name = ref.substr(11);
    else
      name = ref.substr(ref.find_last_of('/') == std::string::npos ? 0 : ref.find_last_of('/') + 1);
  } else if (head.size() == 40 && head.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    // A detached HEAD holds a bare 40-digit hash; the first 7 digits are enough to show it.
    name = "detached@" + head.substr(0, 7);
  } else {
    return -1;
  }
  if (name.empty() || name.size() >= size) return -1;
  memcpy(buf, name.data(), name.size() + 1);
  return (int)name.size();
}

bool morvek_git_has_github_remote(void) {
  char dir[MORVEK_SYS_PATH_MAX];
  if (morvek_git_dir(dir, sizeof dir) != 0) return false;
  std::string text;
  if (!read_prefix(std::string(dir) + "/config", 1u << 20, &text)) return false;
  // Carries the current section across lines, so a github.com address in another section, such as
  // a url rewrite rule, doesn't count as a remote.
  bool in_remote = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = std::string_view(text).substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    pos = eol == std::string::npos ? text.size() : eol + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("[")) {
      in_remote = line.starts_with("[remote ") || line.starts_with("[remote\"") || line.starts_with("[remote]");
      continue;
    }
    if (in_remote && line.find("url") != std::string_view::npos && line.find(kGithubHost) != std::string_view::npos)
      return true;
  }
  return false;
}

void morvek_sysprompt_environment(morvek_sysprompt_buf_t *b, const morvek_config_t *cfg,
                                  const morvek_sysprompt_opts_t *opts) {
  if (!b) return;
  // Null, empty and emptied values all become "unknown", so the fixed lines of the block never
  // have a blank value.
  auto clean = [](char *out, size_t cap, const char *value) {
    if (!value || !*value) value = "unknown";
    morvek_text_printable_copy(out, cap, value);
    if (!*out) snprintf(out, cap, "unknown");
  };
  // Scratch space shared by several probes below; each result must be copied out by clean before
  // the next probe overwrites it.
  char raw[MORVEK_SYS_PATH_MAX];
  char cwd[4096], home[4096], tmp[4096], shell[256], os[256], arch[65], date[64], branch[256], model[256],
      locale[128];
  clean(cwd, sizeof cwd, getcwd(raw, sizeof raw));
  clean(home, sizeof home, getenv("HOME"));
  clean(tmp, sizeof tmp, morvek_tools_scratch_dir(raw, sizeof raw) >= 0 ? raw : nullptr);
  bool have_tmp = strcmp(tmp, "unknown") != 0;
  clean(shell, sizeof shell, getenv("SHELL"));
  clean(os, sizeof os, morvek_sys_os_version(raw, sizeof raw) >= 0 ? raw : nullptr);
  clean(arch, sizeof arch, morvek_sys_machine(raw, sizeof raw) >= 0 ? raw : nullptr);
  time_t now = time(nullptr);
  struct tm tm;
  // Stays empty when the local time can't be determined, and clean then reports the date as
  // "unknown".
  char when[64] = "";
  if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &tm);
  clean(date, sizeof date, when);
  morvek_sysprompt_append(b,
                          "\n\nEnvironment\n- cwd: %s\n- home: %s\n- tmpdir: %s\n- shell: %s\n- platform: %s\n- arch: "
                          "%s\n- os: %s\n- is_root: %s\n- date: %s\n",
                          cwd, home, tmp, shell, morvek_sys_platform_name(), arch, os,
                          morvek_sys_is_root() == 1 ? "true" : "false", date);
  if (const char *vcs = morvek_sysprompt_vcs_kind()) {
    morvek_sysprompt_append(b, "- vcs: %s\n", vcs);
    // The branch call returns the name's length or -1, so on failure the line is left out instead
    // of showing "unknown".
    if (strcmp(vcs, "git") == 0 && morvek_git_branch(raw, sizeof raw) > 0) {
      clean(branch, sizeof branch, raw);
      morvek_sysprompt_append(b, "- branch: %s\n", branch);
    }
  }
  const char *m = opts && opts->model && *opts->model ? opts->model : cfg ? cfg->model : nullptr;
  clean(model, sizeof model, m);
  morvek_sysprompt_append(b, "- model: %s\n", model);
  const char *loc = nullptr;
  // Follows the POSIX order of precedence for message locales, with an empty variable treated as
  // unset.
  for (const char *var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *v = getenv(var);
    if (v && *v) {
      loc = v;
      break;
    }
  }
  if (loc) {
    clean(locale, sizeof locale, loc);
    morvek_sysprompt_append(b, "- locale: %s\n", locale);
  }
  if (have_tmp)
    morvek_sysprompt_append(b,
                            "\nUse \"%s\" for scratch files and temporary artifacts: create it with the mkdir tool when "
                            "needed, and keep throwaway files there instead of scattering them in the project tree or "
                            "the system temp directory.\n",
                            tmp);
}

// An unresolvable start folder is no error: it returns 0 with a null list and count 0. Bad
// arguments or lack of memory give -1. The array and its strings come from the arena and last as
// long as it does.
int morvek_sysprompt_project_dirs(const char *start, morvek_arena_t *arena, const char ***dirs, int32_t *count) {
  if (!arena || !dirs || !count) return -1;
  *dirs = nullptr;
  *count = 0;
  std::vector<std::string> found = project_dirs(start);
  if (found.empty()) return 0;
  auto **out = static_cast<const char **>(morvek_arena_calloc(arena, sizeof(char *) * (found.size() + 1)));
  if (!out) return -1;
  for (size_t i = 0; i < found.size(); i++)
    if (!(out[i] = morvek_arena_strndup(arena, found[i].data(), found[i].size()))) return -1;
  *dirs = out;
  *count = (int32_t)found.size();
  return 0;
}

// Compares with the effective user ID, the one that file access is checked against. st must not be
// null.
bool morvek_sysprompt_trusted_owner(const struct stat *st) { return st->st_uid == geteuid() || st->st_uid == 0; }
