// Spilled tool results (see spill.h). Every file is written to a unique
// temporary name in a private folder and renamed into place, so readers and
// other threads only ever see complete files.
#include "tools/framework/spill.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "runtime/platform/sys.h"

// Long tool output is swapped for a short excerpt while its full text goes to disk under a name
// computed from the text itself. The result function measures the output, has the text stored
// through the id, folder and path helpers, then builds the excerpt in the arena. The id printed in
// the excerpt's header is also the file name, so one leads to the other. Nothing is kept in memory
// between calls: the folder is the only shared state, and pruning walks it by file name and age.
int morvek_tools_home_dir(char *buf, size_t cap) { return morvek_sys_account_home(buf, cap); }

int morvek_tools_results_dir(char *buf, size_t cap) {
  char home[4096];
  if (morvek_tools_home_dir(home, sizeof home) < 0) return -1;
  int n = snprintf(buf, cap, "%s/.local/share/morvek/tool_results", home);
  // The 511 limit holds whatever cap is, so the folder fits the 512-byte buffers used here. A full
  // path is then at most 511 + 1 + 16 characters, below the 600 bytes the spill code reserves.
  return n > 0 && static_cast<size_t>(n) < cap && n <= 511 ? 0 : -1;
}

int morvek_tools_result_path(uint64_t id, char *buf, size_t cap) {
  char dir[512];
  if (morvek_tools_results_dir(dir, sizeof dir) != 0) return -1;
  int n = snprintf(buf, cap, "%s/%016llx", dir, static_cast<unsigned long long>(id));
  return n > 0 && static_cast<size_t>(n) < cap ? 0 : -1;
}

// Xor comes before the multiplication, as FNV-1a requires, and the product wraps modulo 2^64.
// Equal texts get equal ids, which lets a repeated spill reuse its file.
uint64_t morvek_tools_result_id(const char *text, size_t len) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < len; i++) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  return h;
}

static bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// 0 when the file holds the text afterwards (written now or already there).
static int store(const char *path, const char *dir, const char *text, size_t len) {
  struct stat st;
  // The name is the text's hash, so a regular file found there is accepted without being read.
  // lstat does not follow links, so a symlink at that path gives -1.
  if (lstat(path, &st) == 0) return S_ISREG(st.st_mode) ? 0 : -1;
  // The temporary file sits in the target folder because rename is atomic only within one file
  // system. Its name is not 16 hex digits, so pruning passes over it.
  std::string tmpl = std::string(dir) + "/.spill-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC | O_NOFOLLOW);  // O_EXCL, mode 0600
  if (fd < 0) return -1;
  bool ok = write_all(fd, text, len);
  // close can report a delayed write error, so it is checked before the rename publishes the file.
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmpl.c_str(), path) != 0) {
    unlink(tmpl.c_str());
    return -1;
  }
  return 0;
}

int morvek_tools_spill_text(const char *text, size_t len, uint64_t *id) {
  if (!text) return -1;
  uint64_t h = morvek_tools_result_id(text, len);
  // The id is set before any file work, so the caller has it even when storing fails.
  if (id) *id = h;
  char dir[512], path[600];
  if (morvek_tools_results_dir(dir, sizeof dir) != 0 || morvek_tools_result_path(h, path, sizeof path) != 0)
    return -1;
  morvek_sys_mkdir_p(dir, 0700);
  return store(path, dir, text, len);
}

static bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

int morvek_tools_spill_result(morvek_tool_result_t *result, morvek_arena_t *arena) {
  if (!result || !result->output) return 0;
  const char *text = result->output;
  size_t n = strlen(text);
  if (n <= MORVEK_TOOLS_SPILL_LIMIT) return 0;
  uint64_t id = 0;
  if (morvek_tools_spill_text(text, n, &id) != 0) return -1;

  const size_t keep = MORVEK_TOOLS_SPILL_KEEP;
  // The head ends just after the last newline in the first 1000 bytes: a newline at index 950
  // gives head 951. Without one the cut is at 1000, moved back while it would split a UTF-8
  // character.
  size_t head = 0;
  for (size_t i = keep; i > 0; i--)
    if (text[i - 1] == '\n') {
      head = i;
      break;
    }
  if (head == 0) {
    head = keep;
    while (head > 0 && cont(static_cast<unsigned char>(text[head]))) head--;
  }
  // The tail starts after the first newline in the last 1000 bytes. With n = 20000 the search
  // starts at 19000; a newline at 19040 gives tail 19041, and with head 951 the marker reports
  // 18090 bytes elided.
  size_t tail = n - keep > head ? n - keep : head;
  if (const char *nl = static_cast<const char *>(memchr(text + tail, '\n', n - tail)))
    tail = static_cast<size_t>(nl - text) + 1;
  else
    while (tail < n && cont(static_cast<unsigned char>(text[tail]))) tail++;

  const char *hdr = morvek_arena_printf(arena, "[morvek-tool-result: id=%016llx bytes=%zu]\n",
                                        static_cast<unsigned long long>(id), n);
  if (!hdr) hdr = "";
  const char *out;
  if (tail <= head)
    out = morvek_arena_printf(arena, "%s%s", hdr, text);
  else
    out = morvek_arena_printf(arena, "%s%.*s[\xE2\x80\xA6 %zu bytes elided \xE2\x80\xA6]\n%s", hdr,
                              static_cast<int>(head), text, tail - head, text + tail);
  // If the arena is exhausted the full output stays in place and the call still returns 0, since
  // the text is already stored.
  if (out) result->output = out;
  return 0;
}

// Accepts just what %016llx can print, lower case included, so pruning leaves other entries in the
// folder alone.
static bool spill_name(const char *name) {
  if (strlen(name) != 16) return false;
  for (const char *p = name; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

int morvek_tools_prune_results(long max_age) {
  if (max_age < 0) max_age = MORVEK_TOOLS_SPILL_MAX_AGE;
  char dir[512];
  if (morvek_tools_results_dir(dir, sizeof dir) != 0) return 0;
  DIR *d = opendir(dir);
  if (!d) return 0;
  time_t now = time(nullptr);
  int removed = 0;
  while (struct dirent *e = readdir(d)) {
    if (!spill_name(e->d_name)) continue;
    std::string p = std::string(dir) + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The age limit is inclusive and a max_age of 0 also takes files written this second. A failed
    // unlink is not counted and does not stop the walk.
    if (now - st.st_mtime >= max_age && unlink(p.c_str()) == 0) removed++;
  }
  closedir(d);
  return removed;
}
