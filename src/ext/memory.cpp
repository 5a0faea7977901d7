// Memory store over plain files: memory files are replaced whole through the
// atomic writer; MEMORY.md is read and rewritten under a flock on
// "MEMORY.md.lock" so that two writers of one scope, in one process or in
// several, never drop each other's lines. It never keeps state between calls
// and never writes outside the scope's folder.
#include "ext/memory.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"

// Stores notes as Markdown files, one folder per type, with a link index beside those folders.
// Writing and deleting change the note file first and then go through update_index, which holds
// index_lock while it reads, edits and replaces the index. Reading and listing build paths from
// the array below, load bytes with read_bounded and split header from body in
// morvek_memory_read_file. Results go to the caller's arena, while scratch arenas carry index text
// and the notes gathered for the prompt. The array's order decides which type wins when a name is
// looked up without one.
const char *const morvek_memory_types[4] = {"user", "feedback", "project", "reference"};

namespace {

constexpr int kLockWaitMs = 5000;
// The fixed header words, a 64-byte name, the longest type and a final LF come to 110 bytes in
// morvek_memory_write, so 256 covers them. A longer name limit or more header keys must still fit
// in this room.
constexpr size_t kSizeSlack = 256;  // front matter room within a memory file

bool valid_scope(int scope) { return scope == MORVEK_MEMORY_SCOPE_GLOBAL || scope == MORVEK_MEMORY_SCOPE_PROJECT; }

// Scope and folder numbers run in opposite order, so a scope must pass through here before
// morvek_memory_dir. Anything but the global scope maps to the project folder, which is why
// callers check valid_scope first.
int kind_of(int scope) { return scope == MORVEK_MEMORY_SCOPE_GLOBAL ? MORVEK_MEMORY_DIR_GLOBAL : MORVEK_MEMORY_DIR_PROJECT; }

// Expects a non-null type; the callers test for NULL before they get here.
bool known_type(const char *type) {
  for (const char *t : morvek_memory_types)
    if (strcmp(t, type) == 0) return true;
  return false;
}

// "%s/%s..." into a path buffer; false when it does not fit whole (a cut path
// would name another file).
template <class... A>
bool join(char (&out)[MORVEK_MEMORY_PATH_MAX], const char *fmt, A... args) {
  // snprintf returns the length the whole text would have had, so a result equal to the buffer
  // size already means that the last byte was cut.
  int n = snprintf(out, sizeof out, fmt, args...);
  return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// At most `cap` bytes of a regular file, NUL-terminated, in the arena; NULL
// when it is no regular file, cannot be read, or the arena fails.
char *read_bounded(const char *path, size_t cap, morvek_arena_t *arena, size_t *len) {
  morvek_sys_stat_t st;
  // The check comes before the open because opening a FIFO for reading can block until a writer
  // appears.
  if (morvek_sys_stat(path, &st) != 0 || !st.is_file) return nullptr;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // A file of 100 bytes under a cap of 65536 gives 100, while one of 70000 bytes gives 65536 and
  // its tail is left unread. A negative size falls back to the cap.
  size_t want = st.size >= 0 && static_cast<uint64_t>(st.size) < cap ? static_cast<size_t>(st.size) : cap;
  char *buf = static_cast<char *>(morvek_arena_alloc(arena, want + 1));
  size_t got = 0;
  // A failed allocation skips the loop and a read error clears buf, so both still reach the close
  // below before NULL is returned. Reading 0 bytes means the file shrank after the stat; the
  // shorter text is then kept.
  while (buf && got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) buf = nullptr;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (!buf) return nullptr;
  buf[got] = '\0';
  *len = got;
  return buf;
}

// The text of a whole index file read into a scratch arena, "" when missing.
std::string read_index_text(const char *path, size_t cap) {
  // The text is copied into a std::string, so the scratch arena can be freed here and the caller
  // has nothing to release. An unreadable file gives the same empty string as a missing one.
  morvek_arena_t *tmp = morvek_arena_new(0);
  if (!tmp) return {};
  size_t len = 0;
  const char *text = read_bounded(path, cap, tmp, &len);
  std::string out = text ? std::string(text, len) : std::string();
  morvek_arena_free(tmp);
  return out;
}

// Exclusive flock on "<folder>/MEMORY.md.lock" for the life of the record.
// Waits at most 5 s; after that, or when the file cannot be opened, the index
// update goes on unlocked rather than being dropped.
class index_lock {
 public:
  explicit index_lock(const char *folder) {
    char path[MORVEK_MEMORY_PATH_MAX];
    if (!join(path, "%s/MEMORY.md.lock", folder)) return;
    // The lock sits on a file of its own because update_index may replace or unlink MEMORY.md, and
    // a lock on a removed file would not stop a writer that opens the new one. A flock belongs to
    // the open file, so two threads that each open it here also exclude each other.
    fd_ = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const int64_t end = morvek_sys_now_ms() + kLockWaitMs;
    while (true) {
      int rc = morvek_sys_flock(fd_, MORVEK_SYS_LOCK_EX | MORVEK_SYS_LOCK_NB);
      if (rc == 0) {
        held_ = true;
        return;
      }
      // Only a lock held elsewhere or an interrupted call is tried again, every 10 ms until the
      // deadline. Other errors end the wait at once with held_ still false.
      if ((rc != -EWOULDBLOCK && rc != -EINTR) || morvek_sys_now_ms() >= end) return;
      struct timespec ts = {0, 10 * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  ~index_lock() {
    // The unlock depends on held_ and the close on fd_, since a wait that timed out leaves an open
    // descriptor without a lock.
    if (held_) morvek_sys_flock(fd_, MORVEK_SYS_LOCK_UN);
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor twice and release the lock while the other record still
  // counts on it.
  index_lock(const index_lock &) = delete;
  index_lock &operator=(const index_lock &) = delete;

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Drops the lines of `name` from folder/MEMORY.md and appends `line`; with
// nothing left the index is removed. Failures leave the index as it was.
void update_index(const char *folder, const char *name, std::string_view line) {
  char path[MORVEK_MEMORY_PATH_MAX];
  if (!join(path, "%s/MEMORY.md", folder)) return;
  // The lock has to be taken before the read and last until the new text is in place. Were it
  // taken later, two writers could start from the same old text and the second would drop the
  // first one's line. It is released when the function returns.
  index_lock lock(folder);
  std::string old = read_index_text(path, MORVEK_MEMORY_INDEX_MAX);
  morvek_arena_t *tmp = morvek_arena_new(0);
  if (!tmp) return;
  size_t len = 0;
  char *text = morvek_memory_index_replace(tmp, old.data(), old.size(), name, line.data(), line.size(), &len);
  // An empty result is a valid pointer with length 0 and removes the index, while NULL means the
  // edit failed and leaves the file untouched.
  if (text && len > 0)
    morvek_file_write_atomic(path, text, len, 0);
  else if (text)
    morvek_sys_unlink(path);
  morvek_arena_free(tmp);
}

// Calls fn(path, file name, entry) for every file of folder/type that a
// listing takes: a name of 4 bytes or more ending in ".md", not starting with
// '.', that reads successfully. Unopenable folders give nothing.
template <class F>
void each_memory(const char *folder, const char *type, morvek_arena_t *arena, F fn) {
  char dir_path[MORVEK_MEMORY_PATH_MAX];
  if (!join(dir_path, "%s/%s", folder, type)) return;
  morvek_sys_dir_t *dir = morvek_sys_opendir(dir_path);
  if (!dir) return;
  while (const morvek_sys_dirent_t *d = morvek_sys_readdir(dir)) {
    // Four bytes is the shortest name with something before the suffix, as in "a.md". The length
    // test also keeps the suffix pointer inside the name.
    if (d->len < 4 || d->name[0] == '.' || strcmp(d->name + d->len - 3, ".md") != 0) continue;
    char path[MORVEK_MEMORY_PATH_MAX];
    if (!join(path, "%s/%s", dir_path, d->name)) continue;
    morvek_memory_entry_t e{};
    // A file that fails to read is passed over and the listing goes on. The text of each file read
    // stays in the arena, body included, even when fn keeps only the description.
    if (morvek_memory_read_file(path, arena, &e) != 0) continue;
    // fn returns false to end this folder only. A caller that loops over the types must check for
    // its own failure after the call.
    if (!fn(path, d->name, e)) break;
  }
  morvek_sys_closedir(dir);
}

// The description as the index shows it: up to its first CR, LF or NUL,
// without trailing spaces and tabs.
std::string_view index_description(const char *description) {
  if (!description) return {};
  // The cut differs from the one in the file: a description "a\nb" is stored as "a b" in the front
  // matter but shown as "a" in the index, which keeps each memory on one line.
  size_t n = strcspn(description, "\r\n");
  while (n > 0 && (description[n - 1] == ' ' || description[n - 1] == '\t')) n--;
  return {description, n};
}

}  // namespace

// Builds the global path in a local buffer and copies it only when it fits whole, so out holds an
// empty string after a failure. The project path is relative and follows the working directory of
// the moment.
int morvek_memory_dir(int kind, char *out) {
  if (!out) return -1;
  out[0] = '\0';
  char path[MORVEK_MEMORY_PATH_MAX];
  if (kind == MORVEK_MEMORY_DIR_PROJECT) {
    memcpy(out, "./.morvek/memories", sizeof "./.morvek/memories");
    return 0;
  }
  if (kind != MORVEK_MEMORY_DIR_GLOBAL) return -1;
  // The home the configuration file and sessions use: HOME, else the
  // password entry's home, so an unset HOME does not hide the memories.
  char home[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_account_home(home, sizeof home) < 0 || !home[0]) return -1;
  if (!join(path, "%s/.config/morvek/memories", home)) return -1;
  memcpy(out, path, strlen(path) + 1);
  return 0;
}

// Names become file names, and with '/' and '.' excluded a name cannot step out of its type
// folder. The plain range tests do not depend on the locale.
int morvek_memory_valid_name(const char *name) {
  if (!name) return 0;
  size_t n = 0;
  for (; name[n]; n++) {
    unsigned char c = static_cast<unsigned char>(name[n]);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // n is the index of the current byte, so 64 valid bytes pass and the 65th, at n = 64, fails.
    if (!ok || n >= MORVEK_MEMORY_NAME_MAX) return 0;
  }
  return n > 0 ? 1 : 0;
}

const char *morvek_memory_front_matter_get(const char *fm, const char *key, morvek_arena_t *arena) {
  if (!fm || !key || !arena) return nullptr;
  size_t klen = strlen(key);
  for (const char *line = fm; *line;) {
    const char *end = strchr(line, '\n');
    size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
    // The key must start the line and be followed directly by ':', so "name" matches neither
    // "names: x" nor " name: x". Testing len > klen first keeps line[klen] inside the line.
    if (len > klen && strncmp(line, key, klen) == 0 && line[klen] == ':') {
      const char *v = line + klen + 1;
      const char *stop = line + len;
      while (v < stop && (*v == ' ' || *v == '\t')) v++;
      while (stop > v && (stop[-1] == ' ' || stop[-1] == '\r')) stop--;
      // A key with nothing after the colon gives an empty string, which callers can tell from the
      // NULL of an absent key.
      return morvek_arena_strndup(arena, v, static_cast<size_t>(stop - v));
    }
    if (!end) break;
    line = end + 1;
  }
  return nullptr;
}

int morvek_memory_read_file(const char *path, morvek_arena_t *arena, morvek_memory_entry_t *out) {
  if (!path || !arena || !out) return MORVEK_MEMORY_EIO;
  *out = morvek_memory_entry_t{};
  size_t len = 0;
  char *text = read_bounded(path, MORVEK_MEMORY_FILE_MAX, arena, &len);
  if (!text) return MORVEK_MEMORY_EIO;
  std::string_view all(text, len);
  size_t open_len = 0;
  std::string_view close_marker;
  // The closing marker must use the same line ends as the opening line. A file that opens with LF
  // and closes with CRLF is treated as having no front matter.
  if (all.substr(0, 4) == "---\n") {
    open_len = 4;
    close_marker = "\n---\n";
  } else if (all.substr(0, 5) == "---\r\n") {
    open_len = 5;
    close_marker = "\r\n---\r\n";
  }
  // For "---\nname: a\n---\nhi" the search starts at 4 and finds the marker at 11. The front
  // matter is then the 8 bytes "name: a\n", and the body starts at 11 + 5 = 16.
  size_t at = open_len ? all.find(close_marker, open_len) : std::string_view::npos;
  if (at == std::string_view::npos) {
    out->body = text;
    return 0;
  }
  // The front matter keeps the line end before the closing "---".
  size_t fm_end = at + (close_marker.size() == 5 ? 1 : 2);
  char *fm = morvek_arena_strndup(arena, text + open_len, fm_end - open_len);
  if (!fm) return MORVEK_MEMORY_ENOMEM;
  out->name = morvek_memory_front_matter_get(fm, "name", arena);
  out->description = morvek_memory_front_matter_get(fm, "description", arena);
  out->type = morvek_memory_front_matter_get(fm, "type", arena);
  // The body points into the text that was read and is not a copy, so it lives as long as the
  // arena.
  out->body = text + at + close_marker.size();
  return 0;
}

int morvek_memory_read(int scope, const char *type, const char *name, morvek_arena_t *arena,
                       morvek_memory_entry_t *out) {
  if (!valid_scope(scope) || !morvek_memory_valid_name(name) || !arena || !out) return MORVEK_MEMORY_EINVAL;
  char folder[MORVEK_MEMORY_PATH_MAX];
  if (morvek_memory_dir(kind_of(scope), folder) != 0) return MORVEK_MEMORY_EINVAL;
  for (const char *t : morvek_memory_types) {
    // An unknown type is not rejected here; it equals none of the four words, so the loop ends in
    // "not found".
    if (type && *type && strcmp(type, t) != 0) continue;
    char path[MORVEK_MEMORY_PATH_MAX];
    morvek_sys_stat_t st;
    if (!join(path, "%s/%s/%s.md", folder, t, name) || morvek_sys_stat(path, &st) != 0 || !st.is_file) continue;
    return morvek_memory_read_file(path, arena, out);
  }
  return MORVEK_MEMORY_ENOENT;
}

// Gathers rows through each_memory, one type at a time, and sets the outputs only after the last
// type, so a failure leaves NULL and 0 behind.
int morvek_memory_list(int scope, morvek_arena_t *arena, morvek_memory_list_entry_t **out, size_t *count) {
  if (!valid_scope(scope) || !arena || !out || !count) return MORVEK_MEMORY_EINVAL;
  *out = nullptr;
  *count = 0;
  char folder[MORVEK_MEMORY_PATH_MAX];
  if (morvek_memory_dir(kind_of(scope), folder) != 0) return MORVEK_MEMORY_EINVAL;
  morvek_memory_list_entry_t *rows = nullptr;
  size_t n = 0, cap = 0;
  int rc = 0;
  for (const char *t : morvek_memory_types) {
    each_memory(folder, t, arena, [&](const char *path, const char *file, const morvek_memory_entry_t &e) {
      if (n == cap) {
        // Capacity goes 16, 32, 64 and so on. An outgrown block is not given back on its own; it
        // stays in the arena.
        size_t grown = cap ? cap * 2 : 16;
        auto *bigger = static_cast<morvek_memory_list_entry_t *>(
            morvek_arena_alloc(arena, grown * sizeof(morvek_memory_list_entry_t)));
        if (!bigger) {
          rc = MORVEK_MEMORY_ENOMEM;
          return false;
        }
        if (n) memcpy(bigger, rows, n * sizeof *rows);
        rows = bigger;
        cap = grown;
      }
      morvek_memory_list_entry_t &r = rows[n];
      r.scope = scope;
      // The type is the folder's word and the name comes from the file name, not from the front
      // matter, so a row can be passed back to morvek_memory_read even when the header says
      // something else.
      r.type = t;
      r.name = morvek_arena_strndup(arena, file, strlen(file) - 3);
      r.description = e.description;
      r.path = morvek_arena_strdup(arena, path);
      if (!r.name || !r.path) {
        rc = MORVEK_MEMORY_ENOMEM;
        return false;
      }
      n++;
      return true;
    });
    if (rc) return rc;
  }
  *out = rows;
  *count = n;
  return 0;
}

// Validates first, then replaces the memory file, then updates the index. The index comes last so
// that a failed file write adds no link to it.
int morvek_memory_write(int scope, const char *type, const char *name, const char *description, const char *body) {
  if (!type || !known_type(type) || !morvek_memory_valid_name(name) || !valid_scope(scope))
    return MORVEK_MEMORY_EINVAL;
  char folder[MORVEK_MEMORY_PATH_MAX];
  if (morvek_memory_dir(kind_of(scope), folder) != 0) return MORVEK_MEMORY_ENOENT;
  size_t dlen = description ? strlen(description) : 0;
  size_t blen = body ? strlen(body) : 0;
  // Checked before the folder is created, so a note that is too large leaves nothing on disk. The
  // limit matches what the reader loads, so a written file is read back whole.
  if (dlen + blen + kSizeSlack > MORVEK_MEMORY_FILE_MAX) return MORVEK_MEMORY_EFBIG;
  char type_dir[MORVEK_MEMORY_PATH_MAX], path[MORVEK_MEMORY_PATH_MAX];
  if (!join(type_dir, "%s/%s", folder, type) || !join(path, "%s/%s.md", type_dir, name)) return MORVEK_MEMORY_EIO;
  if (morvek_sys_mkdir_p(type_dir, 0755) != 0) return MORVEK_MEMORY_EIO;

  std::string text;
  text.reserve(dlen + blen + kSizeSlack);
  text.append("---\nname: ").append(name).append("\ndescription: ");
  // A line break in the description would start a new front matter line and could pass for another
  // key or for the closing marker, so CR and LF become spaces.
  for (size_t i = 0; i < dlen; i++) text.push_back(description[i] == '\r' || description[i] == '\n' ? ' ' : description[i]);
  text.append("\ntype: ").append(type).append("\n---\n");
  if (blen) {
    text.append(body, blen);
    if (body[blen - 1] != '\n') text.push_back('\n');
  }
  int rc = morvek_file_write_atomic(path, text.data(), text.size(), 0);
  if (rc != 0) return rc;

  // The line must begin exactly as the prefix in morvek_memory_index_replace, or the next write
  // would not find it. Name "a" of type "user" gives "- [a](user/a.md)".
  std::string line = std::string("- [") + name + "](" + type + "/" + name + ".md)";
  std::string_view shown = index_description(description);
  if (!shown.empty()) line.append(" \u2014 ").append(shown);
  line.push_back('\n');
  update_index(folder, name, line);
  return 0;
}

// Tries the types in order and stops at the first file it removes, so a name stored under two
// types loses only the earlier one when no type is given.
int morvek_memory_delete(int scope, const char *type, const char *name) {
  if (!morvek_memory_valid_name(name) || !valid_scope(scope)) return MORVEK_MEMORY_EINVAL;
  char folder[MORVEK_MEMORY_PATH_MAX];
  if (morvek_memory_dir(kind_of(scope), folder) != 0) return MORVEK_MEMORY_ENOENT;
  if (type && *type && !known_type(type)) return MORVEK_MEMORY_ENOENT;
  for (const char *t : morvek_memory_types) {
    if (type && *type && strcmp(type, t) != 0) continue;
    char path[MORVEK_MEMORY_PATH_MAX];
    if (!join(path, "%s/%s/%s.md", folder, t, name)) continue;
    int rc = morvek_sys_unlink(path);
    // A missing file moves the search to the next type, while any other error ends it before the
    // index is touched.
    if (rc == -ENOENT) continue;
    if (rc != 0) return MORVEK_MEMORY_EIO;
    update_index(folder, name, {});
    return 0;
  }
  return MORVEK_MEMORY_ENOENT;
}

char *morvek_memory_index_replace(morvek_arena_t *arena, const char *old_text, size_t old_len, const char *name,
                                  const char *line, size_t line_len, size_t *out_len) {
  if (out_len) *out_len = 0;
  if (!arena || !name || (!old_text && old_len) || (!line && line_len)) return nullptr;
  // Closing the bracket in the prefix keeps "a" from matching "- [ab](". The type comes after the
  // prefix, so a line of this name under any type is dropped.
  std::string prefix = std::string("- [") + name + "](";
  std::string_view old(old_text ? old_text : "", old_len);
  std::string kept;
  kept.reserve(old_len + line_len + 1);
  for (size_t at = 0; at < old.size();) {
    size_t end = old.find('\n', at);
    // Each slice keeps its own LF, so kept lines are copied byte for byte and in order. The new
    // line goes to the end, not to the place of the old one.
    size_t next = end == std::string_view::npos ? old.size() : end + 1;
    std::string_view l = old.substr(at, next - at);
    if (l.substr(0, prefix.size()) != prefix) kept.append(l);
    at = next;
  }
  // Without this, an index whose last line lacks an LF would run into the appended line.
  if (!kept.empty() && kept.back() != '\n') kept.push_back('\n');
  if (line_len) kept.append(line, line_len);
  char *out = morvek_arena_strndup(arena, kept.data(), kept.size());
  if (out && out_len) *out_len = kept.size();
  return out;
}

const char *morvek_memory_read_index(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  std::string parts[2];
  const int kinds[2] = {MORVEK_MEMORY_DIR_PROJECT, MORVEK_MEMORY_DIR_GLOBAL};
  for (int i = 0; i < 2; i++) {
    char folder[MORVEK_MEMORY_PATH_MAX], path[MORVEK_MEMORY_PATH_MAX];
    // A folder that cannot be resolved leaves its part empty, so one scope still shows when the
    // other is unavailable.
    if (morvek_memory_dir(kinds[i], folder) == 0 && join(path, "%s/MEMORY.md", folder))
      parts[i] = read_index_text(path, MORVEK_MEMORY_INDEX_SHOW);
  }
  if (parts[0].empty() && parts[1].empty()) return nullptr;
  std::string text = parts[0];
  if (!parts[0].empty() && !parts[1].empty()) text.push_back('\n');
  text += parts[1];
  return morvek_arena_strndup(arena, text.data(), text.size());
}

// Joins the index and the full text of the readable memories. Files are read into a scratch arena
// and copied into block, so the caller's arena receives the index and the final string but not
// each file.
const char *morvek_memory_prompt_block(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  std::string block;
  if (const char *index = morvek_memory_read_index(arena)) block.append("=== Memory Index ===\n").append(index);
  const int kinds[2] = {MORVEK_MEMORY_DIR_PROJECT, MORVEK_MEMORY_DIR_GLOBAL};
  morvek_arena_t *tmp = morvek_arena_new(0);
  // Without a scratch arena the bodies are left out, and the index alone is returned if there is
  // one.
  if (!tmp) return block.empty() ? nullptr : morvek_arena_strndup(arena, block.data(), block.size());
  for (int kind : kinds) {
    char folder[MORVEK_MEMORY_PATH_MAX];
    if (morvek_memory_dir(kind, folder) != 0) continue;
    for (const char *t : morvek_memory_types) {
      each_memory(folder, t, tmp, [&](const char *, const char *file, const morvek_memory_entry_t &e) {
        // The header's name is preferred; a file without one is shown under its file name, ".md"
        // included.
        block.append("\n\n=== Memory: ").append(e.name ? e.name : file);
        if (e.type && *e.type) block.append(" (").append(e.type).append(")");
        block.append(" ===\n");
        if (e.description && *e.description) block.append(e.description).append("\n\n");
        if (e.body) block.append(e.body);
        return true;
      });
      // The entries' strings die with this reset, which is possible because the callback has
      // already copied them into block. It bounds the scratch memory to one type folder.
      morvek_arena_reset(tmp);
    }
  }
  morvek_arena_free(tmp);
  if (block.empty()) return nullptr;
  return morvek_arena_strndup(arena, block.data(), block.size());
}
