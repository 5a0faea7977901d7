// What every part of the configuration code shares: the file's location, the
// line reader, trimming and field copies, the whole-file reader and the atomic
// replace. Kept apart so the file, permission and provider readers never call
// one another for them.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "runtime/config/config.h"
#include "runtime/config/config_internal.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"

using std::string;
using std::string_view;

// ---- Location -------------------------------------------------------------------

const char *morvek_config_path(void) {
  const char *env = getenv("MORVEK_CONFIG_PATH");
  if (env && *env) {
    // Each distinct value is kept once so the text outlives later changes of
    // the variable.
    static std::mutex mu;
    static std::set<string> seen;
    std::lock_guard<std::mutex> lock(mu);
    return seen.insert(env).first->c_str();
  }
  static const string def = [] {
    // Without HOME the account's own home folder, never a shared one such
    // as /tmp: any local user could plant a file there with hook commands
    // or an endpoint of their choice, or read the key written into it.
    const char *suffix = "/.config/morvek/config";
    const char *home = getenv("HOME");
    if (home && *home && strlen(home) + strlen(suffix) < 1024) return string(home) + suffix;
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/' && strlen(found->pw_dir) + strlen(suffix) < 1024)
      return string(found->pw_dir) + suffix;
    return string("/tmp/morvek-config");
  }();
  return def.c_str();
}

// ---- Shared helpers -------------------------------------------------------------

namespace morvek_cfg {

int read_line(FILE *f, char *buf, size_t cap, bool *too_long) {
  *too_long = false;
  // Byte by byte rather than fgets: a NUL inside a line must not make a full
  // buffer look like a short line, or the rest would be read as a line.
  size_t n = 0;
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
    if (n + 1 < cap)
      buf[n++] = static_cast<char>(c);
    else
      *too_long = true;  // skip the rest of it whole, then report it
  }
  if (c == EOF && n == 0 && !*too_long) return 0;
  buf[*too_long ? 0 : n] = '\0';
  return 1;
}

void warn_long_line(const char *path, int line_no) {
  fprintf(stderr, "morvek: config: %s:%d: line longer than %d bytes skipped\n", path, line_no,
          MORVEK_CONFIG_LINE_MAX - 1);
}

string_view trim_left(string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) i++;
  return s.substr(i);
}

string_view trim_right(string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) n--;
  return s.substr(0, n);
}

int make_parent_dir(const char *path) {
  const char *slash = strrchr(path, '/');
  if (!slash || slash == path) return 0;
  string dir(path, static_cast<size_t>(slash - path));
  if (morvek_sys_mkdir_p(dir.c_str(), 0700) != 0) return MORVEK_CONFIG_EMKDIR;
  return 0;
}

int replace_file(const char *path, const string &text) {
  morvek_atomic_file_t af;
  if (morvek_file_atomic_begin(&af, path) != 0) return MORVEK_CONFIG_EWRITE;
  FILE *out = morvek_file_atomic_stream(&af);
  if (!text.empty() && fwrite(text.data(), 1, text.size(), out) != text.size()) {
    morvek_file_atomic_abort(&af);
    return MORVEK_CONFIG_EWRITE;
  }
  if (morvek_file_atomic_commit(&af, 1) != 0) return MORVEK_CONFIG_EWRITE;
  return 0;
}

bool has_line_break(string_view s) { return s.find_first_of("\r\n") != string_view::npos; }

void copy_field(char *field, size_t cap, string_view text) {
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

FILE *open_read(const char *path, int *rc) {
  morvek_sys_stat_t st;
  int src = morvek_sys_stat(path, &st);
  if (src == -ENOENT || src == -ENOTDIR) {
    *rc = MORVEK_CONFIG_ENOTFOUND;
    return nullptr;
  }
  if (src == 0 && st.is_dir) {
    *rc = MORVEK_CONFIG_EPARSE;
    return nullptr;
  }
  FILE *f = fopen(path, "re");
  if (!f) *rc = (errno == ENOENT || errno == ENOTDIR) ? MORVEK_CONFIG_ENOTFOUND : MORVEK_CONFIG_EPARSE;
  return f;
}

}  // namespace morvek_cfg


// ---- Whole-file helpers -----------------------------------------------------------
using namespace morvek_cfg;

int morvek_config_read_file(const char *path, char **text, size_t *len) {
  if (!text || !len) return MORVEK_CONFIG_EINVAL;
  *text = nullptr;
  *len = 0;
  FILE *f = fopen(path_or_default(path), "rbe");
  if (!f) return (errno == ENOENT || errno == ENOTDIR) ? 0 : MORVEK_CONFIG_EWRITE;
  string data;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return MORVEK_CONFIG_EWRITE;
  if (data.empty()) return 0;
  char *buf = static_cast<char *>(malloc(data.size() + 1));
  if (!buf) return MORVEK_CONFIG_ENOMEM;
  memcpy(buf, data.data(), data.size());
  buf[data.size()] = '\0';
  *text = buf;
  *len = data.size();
  return 0;
}
