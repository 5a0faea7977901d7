// What every part of the configuration code shares: the file's location, the
// line reader, trimming and field copies, the whole-file reader and the atomic
// replace. Kept apart so the file, permission and provider readers never call
// one another for them.
#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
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
    char home[1024];
    if (morvek_sys_account_home(home, sizeof home) >= 0 && strlen(home) + strlen(suffix) < 1024)
      return string(home) + suffix;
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

string resolve_target(const char *path) {
  struct stat ls;
  if (lstat(path, &ls) == 0 && S_ISLNK(ls.st_mode)) {
    char buf[MORVEK_SYS_PATH_MAX];
    if (morvek_sys_realpath(path, buf) == 0) return buf;
  }
  return path;
}

int replace_file(const char *path, const string &text) {
  // Through a link, the target is replaced (in its own folder) and the link kept.
  const string target = resolve_target(path);
  morvek_atomic_file_t af;
  if (morvek_file_atomic_begin(&af, target.c_str()) != 0) return MORVEK_CONFIG_EWRITE;
  FILE *out = morvek_file_atomic_stream(&af);
  if (!text.empty() && fwrite(text.data(), 1, text.size(), out) != text.size()) {
    morvek_file_atomic_abort(&af);
    return MORVEK_CONFIG_EWRITE;
  }
  if (morvek_file_atomic_commit(&af, 1) != 0) return MORVEK_CONFIG_EWRITE;
  return 0;
}

namespace {

// Why a file (or its folder) of the user's configuration cannot be trusted,
// or NULL. Only the user and root may own it, and nobody else may be able to
// write it or swap it in its folder (a sticky folder such as /tmp is fine).
const char *untrusted_reason(const char *path, bool *group_writable) {
  struct stat ls, st, ds;
  if (lstat(path, &ls) != 0) return nullptr;  // missing: nothing to trust
  const uid_t me = getuid();
  if (S_ISLNK(ls.st_mode) && ls.st_uid != me && ls.st_uid != 0) return "the link is owned by another user";
  if (stat(path, &st) != 0) return nullptr;
  if (st.st_uid != me && st.st_uid != 0) return "it is owned by another user";
  if (st.st_mode & S_IWOTH) return "it is writable by other users";
  const string target = resolve_target(path);
  const char *slash = strrchr(target.c_str(), '/');
  const string dir = slash ? (slash == target.c_str() ? string("/") : target.substr(0, slash - target.c_str())) : ".";
  if (stat(dir.c_str(), &ds) == 0 && (ds.st_mode & S_IWOTH) && !(ds.st_mode & S_ISVTX))
    return "its folder is writable by other users";
  if (group_writable) *group_writable = (st.st_mode & S_IWGRP) != 0;
  return nullptr;
}

// One warning line per file and reason for the life of the process.
void warn_once(const char *path, const char *text) {
  static std::mutex mu;
  static std::set<string> seen;
  std::lock_guard<std::mutex> lock(mu);
  if (seen.insert(string(path) + '\n' + text).second) fprintf(stderr, "morvek: %s: %s\n", path, text);
}

}  // namespace

bool file_trusted(const char *path) {
  bool group_writable = false;
  if (const char *why = untrusted_reason(path, &group_writable)) {
    warn_once(path, (string("ignored, ") + why).c_str());
    return false;
  }
  if (group_writable) warn_once(path, "writable by its group; loaded anyway");
  return true;
}

// ---- Writers' lock ------------------------------------------------------------------

namespace {
std::recursive_mutex s_write_mu;
thread_local int t_write_depth = 0;
thread_local int t_write_fd = -1;
constexpr int kLockWaitMs = 5000;
}  // namespace

write_lock::write_lock(const char *path) {
  // try_lock in short steps rather than a timed lock: the same 5 s bound, on
  // calls every thread checker understands.
  const int64_t give_up = morvek_sys_now_ms() + kLockWaitMs;
  bool got = s_write_mu.try_lock();
  while (!got && morvek_sys_now_ms() < give_up) {
    struct timespec ts = {0, 2 * 1000000L};
    nanosleep(&ts, nullptr);
    got = s_write_mu.try_lock();
  }
  if (!got) {
    fprintf(stderr, "morvek: the configuration is locked by another process (%s.lock)\n", path);
    rc_ = MORVEK_CONFIG_EWRITE;
    return;
  }
  held_ = true;
  if (t_write_depth++ > 0) return;  // an outer writer of this thread holds the file lock
  if (!file_trusted(path)) {
    rc_ = MORVEK_CONFIG_EWRITE;
    return;
  }
  const string lock_path = resolve_target(path) + ".lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && make_parent_dir(path) == 0)
    fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // no lock to be had here (read-only folder): the write itself will tell
  const int64_t end = morvek_sys_now_ms() + kLockWaitMs;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || morvek_sys_now_ms() >= end) {
      fprintf(stderr, "morvek: the configuration is locked by another process (%s)\n", lock_path.c_str());
      close(fd);
      rc_ = MORVEK_CONFIG_EWRITE;
      return;
    }
    struct timespec ts = {0, 10 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  t_write_fd = fd;
}

write_lock::~write_lock() {
  if (!held_) return;
  if (--t_write_depth == 0 && t_write_fd >= 0) {
    flock(t_write_fd, LOCK_UN);
    close(t_write_fd);
    t_write_fd = -1;
  }
  s_write_mu.unlock();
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
  if ((src == 0 && st.is_dir) || !file_trusted(path)) {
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

int morvek_cfg::read_file_unchecked(const char *path, char **text, size_t *len) {
  if (!text || !len) return MORVEK_CONFIG_EINVAL;
  *text = nullptr;
  *len = 0;
  FILE *f = fopen(path, "rbe");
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

int morvek_config_read_file(const char *path, char **text, size_t *len) {
  if (!text || !len) return MORVEK_CONFIG_EINVAL;
  *text = nullptr;
  *len = 0;
  const char *p = path_or_default(path);
  if (!file_trusted(p)) return MORVEK_CONFIG_EPARSE;
  return read_file_unchecked(p, text, len);
}
