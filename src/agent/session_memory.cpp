// The session memory file and the git change summary. The memory file is
// replaced through the atomic writer; git's output is read, never trusted as
// a command: only a hexadecimal baseline is ever put back on a command line.
#include "agent/session_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "agent/session_store.h"
#include "runtime/platform/atomic_file.h"

namespace {

// One less than the 32768 bytes morvek_session_memory_write keeps, so a text built by the update
// is not cut there.
constexpr size_t kMaxMemory = 32767;
const char s_head[] = "---\nversion: 1\n---\n# Session Memory\n\n";
// Empty means no baseline was recorded, and the summary then prints nothing.
char s_baseline[128];

// The part of an earlier file after its head.
std::string body_of(const std::string &prev) {
  // Returns an empty string when the first line has no newline, as nothing follows it.
  auto after_first_line = [](const std::string &s) -> std::string {
    size_t nl = s.find('\n');
    return nl == std::string::npos ? std::string() : s.substr(nl + 1);
  };
  if (prev.rfind("---", 0) == 0) {
    size_t end = prev.find("\n---\n", 3);
    // A head that is never closed is taken as ordinary text, so nothing of it is lost.
    if (end == std::string::npos) return prev;
    // Skips the 5 bytes of the closing marker with both its newlines. For the head written here
    // the marker is found at 14, so the body starts at 19, on the title line, which is removed
    // next. Otherwise each update would stack one more title.
    std::string body = prev.substr(end + 5);
    return body.rfind("# Session Memory", 0) == 0 ? after_first_line(body) : body;
  }
  if (prev.rfind("# Session Memory", 0) == 0) return after_first_line(prev);
  return prev;
}

bool in_git_tree() {
  // Only whether anything was printed matters, so a path cut to 7 bytes is enough.
  char line[8];
  return morvek_run_first_line("git rev-parse --git-dir 2>/dev/null", line, sizeof line) == 0 && line[0];
}

}  // namespace

int morvek_session_memory_path(const char *id, char *buf, size_t size) {
  // An id that is not valid falls back to the default name and never becomes part of a path.
  const char *name = id && morvek_session_id_valid(id) ? id : "default";
  return snprintf(buf, size, "%s/%s.memory.md", morvek_sessions_dir(), name);
}

char *morvek_session_memory_read(const char *id, morvek_arena_t *arena, int *found) {
  if (found) *found = 0;
  // A NULL id reads the default file, but an invalid one is refused instead of quietly reading
  // that file.
  if (!arena || (id && !morvek_session_id_valid(id))) return nullptr;
  char path[1024];
  morvek_session_memory_path(id, path, sizeof path);
  FILE *f = fopen(path, "rbe");
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
    fclose(f);
    return nullptr;
  }
  size_t want = st.st_size > 32768 ? 32768 : static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(morvek_arena_alloc(arena, want + 1));
  size_t got = text ? fread(text, 1, want, f) : 0;
  fclose(f);
  if (!text || got == 0) return nullptr;
  text[got] = '\0';
  if (found) *found = 1;
  return text;
}

int morvek_session_memory_write(const char *id, const char *text) {
  // Unlike the read, this needs an id, so the default file is not written through here.
  if (!id || !text || !morvek_session_id_valid(id)) return -22;
  const char *dir = morvek_sessions_dir();
  if (!*dir || morvek_sys_mkdir_p(dir, 0700) != 0) return -5;
  char path[1024];
  morvek_session_memory_path(id, path, sizeof path);
  size_t n = strlen(text);
  if (n > 32768) n = 32768;
  return morvek_file_write_atomic(path, text, n, 1);
}

int morvek_session_memory_update(const morvek_conv_t *, const char *id, const char *activity) {
  if (!id) return -22;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -12;
  int found = 0;
  char *prev_text = morvek_session_memory_read(id, arena.get(), &found);
  std::string prev = found && prev_text ? std::string(prev_text) : std::string();
  // The read can return 32768 bytes, one more than the limit used here.
  if (prev.size() > kMaxMemory) prev.resize(kMaxMemory);
  arena.reset();
  std::string out = s_head;
  // The 59 is 37 bytes of head, 20 of section title and 2 closing newlines. An activity that would
  // pass the limit is left out whole.
  if (activity && *activity && strlen(activity) + 59 <= kMaxMemory) {
    out += "## Recent Activity\n\n";
    out += activity;
    out += "\n\n";
  }
  if (!prev.empty()) {
    std::string body = body_of(prev);
    // Earlier sections are likewise kept whole or not at all.
    if (!body.empty() && out.size() + body.size() <= kMaxMemory) out += body;
  }
  return morvek_session_memory_write(id, out.c_str());
}

// The command's exit status is not looked at: -1 means it could not be started or printed nothing.
// An empty first line still gives 0, which is why callers also test the first byte.
int morvek_run_first_line(const char *command, char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = '\0';
  if (!command) return -1;
  FILE *p = popen(command, "re");
  if (!p) return -1;
  bool got = fgets(buf, static_cast<int>(size), p) != nullptr;
  // Drain the rest so the command is not killed by a closed pipe mid-write.
  char sink[256];
  while (fgets(sink, sizeof sink, p)) {
  }
  pclose(p);
  if (!got) {
    buf[0] = '\0';
    return -1;
  }
  size_t n = strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
  return 0;
}

void morvek_session_git_baseline(void) {
  s_baseline[0] = '\0';
  if (!in_git_tree()) return;
  // "git stash create" records uncommitted changes as a commit without touching the tree or the
  // stash list. It prints nothing when there are none, and then HEAD is the baseline.
  if (morvek_run_first_line("git stash create 2>/dev/null", s_baseline, sizeof s_baseline) != 0 || !s_baseline[0])
    morvek_run_first_line("git rev-parse HEAD 2>/dev/null", s_baseline, sizeof s_baseline);
}

void morvek_session_git_summary(void) {
  if (!s_baseline[0]) return;
  for (const char *p = s_baseline; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return;
  if (!in_git_tree()) return;
  char cmd[200], line[128];
  // A baseline has at most 127 characters, so the command needs 21 + 127 + 12 = 160 bytes plus the
  // terminator.
  snprintf(cmd, sizeof cmd, "git diff --shortstat %s 2>/dev/null", s_baseline);
  if (morvek_run_first_line(cmd, line, sizeof line) == 0 && line[0])
    fprintf(stderr, "[session change summary: %s]\n", line);
}
