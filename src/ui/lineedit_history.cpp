// The line editor's history: the in-memory list (newest 1000 entries, no
// consecutive repeats) and its file, one escaped entry a line. The save never
// rewrites the file in place and never drops what another REPL saved
// meanwhile: under a lock file it re-reads, merges and renames a new copy in.
// A line that sets a secret configuration key is never kept.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"
#include "ui/lineedit.h"

namespace {

// Appends with the add rule to a plain list (array, count, capacity).
bool list_add(char ***arr, int *count, int *cap, const char *line) {
  if (*count > 0 && strcmp((*arr)[*count - 1], line) == 0) return false;
  char *copy = strdup(line);
  if (!copy) return false;
  if (*count >= MORVEK_LINEEDIT_HISTORY_MAX) {
    free((*arr)[0]);
    memmove(*arr, *arr + 1, sizeof(char *) * static_cast<size_t>(*count - 1));
    (*count)--;
  }
  if (*count >= *cap) {
    int ncap = *cap > 0 ? *cap * 2 : 64;
    auto *grown = static_cast<char **>(realloc(*arr, sizeof(char *) * static_cast<size_t>(ncap)));
    if (!grown) {
      free(copy);
      return false;
    }
    *arr = grown;
    *cap = ncap;
  }
  (*arr)[(*count)++] = copy;
  return true;
}

void list_free(char **arr, int count) {
  for (int i = 0; i < count; i++) free(arr[i]);
  free(arr);
}

std::string_view next_word(std::string_view &s) {
  size_t i = 0;
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) i++;
  size_t j = i;
  while (j < s.size() && !isspace(static_cast<unsigned char>(s[j])) && s[j] != '=') j++;
  std::string_view w = s.substr(i, j - i);
  s.remove_prefix(j);
  return w;
}

// Reads every line of the file through `fn` (decoded); false when it cannot be opened.
template <typename Fn>
bool read_file(const char *path, Fn fn) {
  FILE *f = morvek_sys_fopen(path, "re");
  if (!f) return false;
  char *line = nullptr;
  size_t size = 0;
  ssize_t n;
  while ((n = morvek_sys_getline(&line, &size, f)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    morvek_lineedit_history_decode(line);
    fn(line);
  }
  free(line);
  morvek_sys_fclose(f);
  return true;
}

std::string parent_of(const char *path) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(p.substr(0, slash));
}

}  // namespace

int morvek_lineedit_history_is_secret(const char *line) {
  if (!line) return 0;
  std::string_view s(line);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  if (s.substr(0, 1) != "/") return 0;
  s.remove_prefix(1);
  std::string_view command = next_word(s);
  // Whatever follows, an MCP server's environment is no line to keep.
  if (command == "mcp") return next_word(s) == "env" ? 1 : 0;
  if (command != "config") return 0;
  if (next_word(s) != "set") return 0;
  std::string key(next_word(s));
  if (key.empty()) return 0;
  const morvek_config_key_t *row = morvek_config_find_key(key.c_str());
  return row && row->secret ? 1 : 0;
}

void morvek_lineedit_history_decode(char *line) {
  if (!line) return;
  char *w = line;
  for (const char *r = line; *r; r++) {
    if (r[0] == '\\' && r[1] == '\\') {
      *w++ = '\\';
      r++;
    } else if (r[0] == '\\' && r[1] == 'n') {
      *w++ = '\n';
      r++;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
}

void morvek_lineedit_history_add(morvek_lineedit_t *ed, const char *line) {
  if (!ed || !line || !*line) return;
  if (morvek_lineedit_history_is_secret(line)) return;
  bool full = ed->history_count >= MORVEK_LINEEDIT_HISTORY_MAX;
  if (list_add(&ed->history, &ed->history_count, &ed->history_capacity, line) && full &&
      ed->history_loaded > 0)
    ed->history_loaded--;  // the oldest loaded entry fell out
}

void morvek_lineedit_history_load(morvek_lineedit_t *ed) {
  if (!ed || !ed->history_path) return;
  read_file(ed->history_path, [&](const char *line) { morvek_lineedit_history_add(ed, line); });
  ed->history_loaded = ed->history_count;
}

static int write_entries(FILE *f, char *const *arr, int count) {
  for (int i = 0; i < count; i++) {
    for (const char *p = arr[i]; *p; p++) {
      if (*p == '\\')
        fputs("\\\\", f);
      else if (*p == '\n')
        fputs("\\n", f);
      else
        fputc(*p, f);
    }
    fputc('\n', f);
  }
  return ferror(f) ? -5 : 0;
}

int morvek_lineedit_history_save(morvek_lineedit_t *ed) {
  if (!ed || !ed->history_path) return -22;
  const char *path = ed->history_path;
  std::string folder = parent_of(path);
  if (!folder.empty()) {
    morvek_sys_stat_t st;
    if (morvek_sys_stat(folder.c_str(), &st) != 0 && morvek_sys_mkdir_p(folder.c_str(), 0700) != 0)
      return errno ? -errno : -5;
  }
  // Two REPLs leaving at once take turns; a holder that never lets go costs
  // at most a few seconds, after which this run's lines are given up.
  std::string lock_path = std::string(path) + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return -errno;
  int locked = -1;
  for (int i = 0; i < 100; i++) {
    locked = morvek_sys_flock(lock, MORVEK_SYS_LOCK_EX | MORVEK_SYS_LOCK_NB);
    if (locked == 0) break;
    usleep(50 * 1000);
  }
  if (locked != 0) {
    close(lock);
    return -11;
  }
  // The file as it is now (what we loaded and whatever others added since),
  // then the lines entered in this run.
  char **merged = nullptr;
  int count = 0, cap = 0;
  read_file(path, [&](const char *line) {
    if (*line && !morvek_lineedit_history_is_secret(line)) list_add(&merged, &count, &cap, line);
  });
  int first_own = ed->history_loaded < 0 ? 0 : ed->history_loaded;
  if (first_own > ed->history_count) first_own = ed->history_count;
  for (int i = first_own; i < ed->history_count; i++) list_add(&merged, &count, &cap, ed->history[i]);

  morvek_atomic_file_t af;
  int rc = morvek_file_atomic_begin(&af, path);
  if (rc == 0) {
    rc = write_entries(morvek_file_atomic_stream(&af), merged, count);
    if (rc == 0)
      rc = morvek_file_atomic_commit(&af, 1);
    else
      morvek_file_atomic_abort(&af);
  }
  if (rc == 0) {
    // A second save in this run must not add its lines twice.
    list_free(ed->history, ed->history_count);
    ed->history = merged;
    ed->history_count = count;
    ed->history_capacity = cap;
    ed->history_loaded = count;
    merged = nullptr;
  }
  list_free(merged, merged ? count : 0);
  morvek_sys_flock(lock, MORVEK_SYS_LOCK_UN);
  close(lock);
  return rc;
}
