// The event log. The file is opened with O_APPEND, O_NOFOLLOW and mode 0600
// in a folder of the user's own (never a shared /tmp), and each line goes out
// in one write so appends from several processes never interleave.
#include "agent/rollout.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "agent/session_store.h"
#include "runtime/platform/sys.h"

namespace {

std::mutex s_mu;
int s_fd = -1;
char s_name[17];

void write_line(const char *event, const char *members) {
  char ts[32];
  morvek_rollout_time(ts);
  std::string line = std::string("{\"ev\":\"") + event + "\",\"ts\":\"" + ts + "\"";
  if (members && *members) line += std::string(",") + members;
  line += "}\n";
  // One write per line: appends from other processes land between lines.
  (void)!write(s_fd, line.data(), line.size());
}

}  // namespace

void morvek_rollout_time(char out[32]) {
  time_t now = time(nullptr);
  struct tm tm;
  if (!gmtime_r(&now, &tm) || strftime(out, 32, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(out, 32, "%s", "1970-01-01T00:00:00Z");
}

const char *morvek_rollout_dir(void) {
  static const std::string dir = [] {
    char home[512];
    if (morvek_sys_account_home(home, sizeof home) < 0 || !home[0]) return std::string();
    return std::string(home) + "/.local/share/morvek/rollout";
  }();
  return dir.c_str();
}

int morvek_rollout_path(char *buf, size_t size, const char *name) {
  if (!buf || size == 0) return -1;
  const char *dir = morvek_rollout_dir();
  int n = snprintf(buf, size, "%s/%s.jsonl", dir, name && *name ? name : "default");
  if (!*dir || n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int morvek_rollout_open(const char *name) {
  if (!name || !*name) return -1;
  // Names become file names: only what the store makes, or the default log.
  if (!morvek_session_id_valid(name) && strcmp(name, "default") != 0) return -1;
  std::lock_guard<std::mutex> g(s_mu);
  if (s_fd >= 0) {
    write_line("session_close", nullptr);
    close(s_fd);
    s_fd = -1;
    s_name[0] = '\0';
  }
  const char *dir = morvek_rollout_dir();
  if (!*dir || morvek_sys_mkdir_p(dir, 0700) != 0) return -1;
  char path[640];
  if (morvek_rollout_path(path, sizeof path, name) != 0) return -1;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  s_fd = fd;
  snprintf(s_name, sizeof s_name, "%s", name);
  write_line("session_open", nullptr);
  return 0;
}

int morvek_rollout_event(const char *name, const char *members) {
  if (!name || !*name) return 0;
  std::lock_guard<std::mutex> g(s_mu);
  if (s_fd >= 0) write_line(name, members);
  return 0;
}

int morvek_rollout_close(void) {
  std::lock_guard<std::mutex> g(s_mu);
  if (s_fd >= 0) {
    write_line("session_close", nullptr);
    close(s_fd);
    s_fd = -1;
    s_name[0] = '\0';
  }
  return 0;
}

int morvek_rollout_prune(const char *dir) { return morvek_store_prune_dir(dir && *dir ? dir : morvek_rollout_dir()); }
