// File watcher back ends (inotify, polling) over one bounded event queue.
// It never follows symbolic links while scanning, never reports an event
// twice to one cursor, and never drops an event without an events-lost mark.
#include "runtime/platform/fswatch.h"
#include "runtime/platform/fswatch_internal.h"
#include "runtime/platform/sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

// The queue's bound; tests lower it (fswatch_internal.h) to reach overflow.
constexpr size_t kQueueMaxDefault = 1048576;
std::atomic<size_t> s_queue_max{kQueueMaxDefault};
constexpr uint32_t kInotifyMask = 0xFC6;  // modify attrib moved_from moved_to create delete delete_self move_self

static const char s_default_ignores[][16] = {".git",        "build",  "target", "node_modules", "dist",  "vendor",
                                             "__pycache__", ".cache", ".venv",  "venv",         ".next", ".nuxt",
                                             "coverage"};

// ---- Event queue (both back ends) --------------------------------------------------

size_t queue_max() { return s_queue_max.load(std::memory_order_relaxed); }

struct queued {
  char *path;  // heap copy
  int32_t type;
  int32_t is_dir;
  uint64_t seq;
};

// A ring of events in sequence order; the oldest is dropped at the bound.
struct event_queue {
  queued *ring = nullptr;
  size_t cap = 0, head = 0, count = 0;
  uint64_t counter = 1;
  uint64_t lost_before = 0;

  ~event_queue() {
    for (size_t i = 0; i < count; i++) free(at(i).path);
    free(ring);
  }
  queued &at(size_t i) { return ring[(head + i) % cap]; }

  bool grow() {
    const size_t max = queue_max();
    size_t ncap = cap ? cap * 2 : (max < 64 ? max : 64);
    if (ncap > max) ncap = max;
    auto *n = static_cast<queued *>(malloc(ncap * sizeof(queued)));
    if (!n) return false;
    for (size_t i = 0; i < count; i++) n[i] = at(i);
    free(ring);
    ring = n;
    cap = ncap;
    head = 0;
    return true;
  }
  void drop_oldest() {
    queued &q = at(0);
    if (q.seq > lost_before) lost_before = q.seq;
    free(q.path);
    head = (head + 1) % cap;
    count--;
  }
  // When not even an entry can be kept: a sequence number of its own marks
  // the loss, so readers behind it see one events-lost entry, and a reader
  // at the returned cursor sees none.
  void mark_lost_now() { lost_before = ++counter; }
  // Events were lost: an entry every reader sees once, in order.
  void push_lost() {
    if (push("", MORVEK_FSWATCH_LOST, 0) != 0) mark_lost_now();
  }

  int push(const char *path, int32_t type, int32_t is_dir) {
    if (count == cap) {
      if (cap >= queue_max() || !grow()) {
        if (count == 0) {
          mark_lost_now();
          return MORVEK_FSWATCH_ERR_NOMEM;
        }
        drop_oldest();
      }
    }
    char *copy = strdup(path);
    if (!copy) {
      mark_lost_now();
      return MORVEK_FSWATCH_ERR_NOMEM;
    }
    counter++;
    ring[(head + count) % cap] = {copy, type, is_dir, counter};
    count++;
    return 0;
  }

  // Everything newer than `since` into the arena.
  int read(morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events, uint64_t *out_count,
           uint64_t *next) {
    *next = counter;
    if (events) *events = nullptr;
    if (out_count) *out_count = 0;
    if (since == 0 || !events) return 0;
    bool lost = since < lost_before;
    // Sequence numbers rise through the ring: find the first above `since`.
    size_t lo = 0, hi = count;
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (at(mid).seq <= since)
        lo = mid + 1;
      else
        hi = mid;
    }
    size_t n = (count - lo) + (lost ? 1 : 0);
    if (n == 0) return 0;
    auto *ev = static_cast<morvek_fswatch_event_t *>(morvek_arena_alloc(arena, n * sizeof(morvek_fswatch_event_t)));
    if (!ev) return MORVEK_FSWATCH_ERR_NOMEM;
    size_t k = 0;
    if (lost) {
      ev[k++] = {morvek_arena_strdup(arena, ""), MORVEK_FSWATCH_LOST, 0};
      if (!ev[0].path) return MORVEK_FSWATCH_ERR_NOMEM;
    }
    for (size_t i = lo; i < count; i++) {
      queued &q = at(i);
      char *p = morvek_arena_strdup(arena, q.path);
      if (!p) return MORVEK_FSWATCH_ERR_NOMEM;
      ev[k++] = {p, q.type, q.is_dir};
    }
    *events = ev;
    *out_count = n;
    return 0;
  }
};

// ---- Ignored names (both back ends) --------------------------------------------------

struct ignore_list {
  std::vector<std::string> names;
  // 1 when the name is new and was added.
  int add(const char *name) {
    for (const auto &n : names)
      if (n == name) return 0;
    names.emplace_back(name);
    return 1;
  }
  bool has(const char *name, size_t len) const {
    for (const auto &n : names)
      if (n.size() == len && memcmp(n.data(), name, len) == 0) return true;
    return false;
  }
  bool has(const char *name) const { return has(name, strlen(name)); }
  bool path_has(const char *path) const {
    const char *p = path;
    while (true) {
      const char *slash = strchr(p, '/');
      size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
      if (len && has(p, len)) return true;
      if (!slash) return false;
      p = slash + 1;
    }
  }
};

std::string join(const std::string &dir, const char *name) {
  std::string s;
  s.reserve(dir.size() + 1 + strlen(name));
  s = dir;
  if (s.empty() || s.back() != '/') s += '/';
  s += name;
  return s;
}

// ---- Polling back end ------------------------------------------------------------------

struct snap_entry {
  std::string path;
  int64_t mtime_ns;
  int64_t size;
  uint64_t ino;
  bool is_dir;
};

struct polling_state {
  struct watched {
    std::string path;
    int flags;
  };
  std::vector<watched> paths;
  ignore_list ignores;
  std::vector<snap_entry> snapshot;
  bool valid = false;
  event_queue queue;
};

snap_entry make_entry(std::string path, const struct stat &st) {
  return {std::move(path), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), S_ISDIR(st.st_mode)};
}

// Lists the directory `dfd` (named `path`) into `out`, descending when recursive.
// Takes ownership of dfd.
void scan_dir(int dfd, const std::string &path, bool recursive, const ignore_list &ign, std::vector<snap_entry> &out) {
  DIR *d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return;
  }
  std::vector<std::string> subdirs;
  while (struct dirent *de = readdir(d)) {
    const char *name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (ign.has(name)) continue;
    struct stat st;
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(make_entry(join(path, name), st));
    if (recursive && S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  for (const std::string &name : subdirs) {
    int sub = openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) scan_dir(sub, join(path, name.c_str()), true, ign, out);
  }
  closedir(d);
}

int polling_add(void *s, const char *path, int flags) {
  auto *st = static_cast<polling_state *>(s);
  for (auto &w : st->paths) {
    if (w.path == path) {
      w.flags = flags;
      return 0;
    }
  }
  st->paths.push_back({path, flags});
  st->valid = false;
  return 0;
}

int polling_remove(void *s, const char *path) {
  auto *st = static_cast<polling_state *>(s);
  for (size_t i = 0; i < st->paths.size(); i++) {
    if (st->paths[i].path == path) {
      st->paths.erase(st->paths.begin() + static_cast<long>(i));
      st->valid = false;
      return 0;
    }
  }
  return MORVEK_FSWATCH_ERR_NOT_WATCHED;
}

int polling_add_ignore(void *s, const char *name) {
  auto *st = static_cast<polling_state *>(s);
  st->ignores.add(name);
  st->valid = false;  // a new baseline: what the name now hides is no deletion
  return 0;
}

int polling_is_ignored(void *s, const char *path) {
  return static_cast<polling_state *>(s)->ignores.path_has(path) ? 1 : 0;
}

int polling_fd(void *) { return -1; }

int polling_poll(void *s, morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events, uint64_t *count,
                 uint64_t *next) {
  auto *st = static_cast<polling_state *>(s);
  std::vector<snap_entry> now;
  now.reserve(st->snapshot.size() + 16);
  for (const auto &w : st->paths) {
    struct stat sb;
    if (lstat(w.path.c_str(), &sb) != 0) continue;
    now.push_back(make_entry(w.path, sb));
    if (S_ISDIR(sb.st_mode)) {
      int dfd = open(w.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd >= 0) scan_dir(dfd, w.path, (w.flags & MORVEK_FSWATCH_RECURSIVE) != 0, st->ignores, now);
    }
  }
  std::sort(now.begin(), now.end(), [](const snap_entry &a, const snap_entry &b) { return a.path < b.path; });
  // Two watched paths may overlap: keep one entry per path.
  now.erase(std::unique(now.begin(), now.end(), [](const snap_entry &a, const snap_entry &b) { return a.path == b.path; }),
            now.end());

  int rc = 0;
  if (st->valid) {
    const auto &old = st->snapshot;
    size_t i = 0, j = 0;
    while (rc == 0 && (i < old.size() || j < now.size())) {
      int c = i == old.size() ? 1 : j == now.size() ? -1 : old[i].path.compare(now[j].path);
      int r = 0;
      if (c < 0) {
        r = st->queue.push(old[i].path.c_str(), MORVEK_FSWATCH_DELETED, old[i].is_dir);
        i++;
      } else if (c > 0) {
        r = st->queue.push(now[j].path.c_str(), MORVEK_FSWATCH_CREATED, now[j].is_dir);
        j++;
      } else {
        const snap_entry &a = old[i], &b = now[j];
        if (a.mtime_ns != b.mtime_ns || a.size != b.size || a.ino != b.ino)
          r = st->queue.push(b.path.c_str(), MORVEK_FSWATCH_MODIFIED, b.is_dir);
        i++;
        j++;
      }
      // A lost copy is already marked for readers; other failures stop the walk.
      if (r != 0 && r != MORVEK_FSWATCH_ERR_NOMEM) rc = r;
    }
  }
  st->snapshot.swap(now);
  st->valid = true;
  if (rc != 0) return rc;
  return st->queue.read(arena, since, events, count, next);
}

void polling_close(void *s) { delete static_cast<polling_state *>(s); }

const morvek_fswatch_ops_t s_polling_ops = {polling_add, polling_remove, polling_add_ignore, polling_is_ignored,
                                            polling_fd,  polling_poll,   polling_close};

// ---- inotify back end --------------------------------------------------------------------

constexpr size_t kScanMax = 10000;     // entries reported by one scan of a new folder
constexpr int64_t kRearmEveryMs = 1000;  // how often a vanished root is looked for

int64_t now_ms() { return morvek_sys_now_ms(); }

struct inotify_state {
  // Read buffer of the poll; here rather than thread-local storage, which
  // every thread and every run would zero at start.
  alignas(struct inotify_event) char buf[65536];
  struct watch {
    int wd;  // -1: removed (or waiting, below)
    std::string path;
    int flags;
    bool root;
    bool recursive;
    bool is_dir;
    bool moved = false;      // moved within the tree: its move-self is no deletion
    bool waiting = false;    // a root that vanished, looked for again at rearm_at
    int64_t rearm_at = 0;
  };
  // A folder's moved-from, until its moved-to (same cookie) is seen.
  struct pending_move {
    uint32_t cookie;
    std::string from;
  };
  int fd = -1;
  std::vector<watch> watches;
  std::vector<pending_move> moves;
  size_t room = 16;
  ignore_list ignores;
  event_queue queue;
  ~inotify_state() {
    if (fd >= 0) close(fd);
  }
};

inotify_state::watch *find_live(inotify_state *st, const std::string &path) {
  for (auto &w : st->watches)
    if (w.wd >= 0 && w.path == path) return &w;
  return nullptr;
}

inotify_state::watch *find_wd(inotify_state *st, int wd) {
  for (auto &w : st->watches)
    if (w.wd == wd) return &w;
  return nullptr;
}

// Appends a table entry, compacting removed entries first when the table is
// full and at least half of it is removed ones, else doubling its room.
void append_watch(inotify_state *st, inotify_state::watch w) {
  if (st->watches.size() >= st->room) {
    size_t removed = 0;
    for (const auto &x : st->watches) removed += x.wd < 0 && !x.waiting;
    if (removed * 2 >= st->watches.size()) {
      st->watches.erase(std::remove_if(st->watches.begin(), st->watches.end(),
                                       [](const inotify_state::watch &x) { return x.wd < 0 && !x.waiting; }),
                        st->watches.end());
    } else {
      st->room *= 2;
    }
  }
  st->watches.push_back(std::move(w));
}

// One kernel watch. ENOENT (gone meanwhile) is skipped silently.
bool below(const std::string &path, const std::string &top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// Every live entry at `from` or below it takes the same place under `to`.
void rename_subtree(inotify_state *st, const std::string &from, const std::string &to) {
  for (auto &w : st->watches)
    if (w.wd >= 0 && (w.path == from || below(w.path, from))) w.path = to + w.path.substr(from.size());
}

// Removes the kernel watches of `top` and everything below it.
void drop_subtree(inotify_state *st, const std::string &top) {
  for (auto &w : st->watches) {
    if (w.wd < 0 || !(w.path == top || below(w.path, top))) continue;
    inotify_rm_watch(st->fd, w.wd);
    w.wd = -1;
  }
}

// One kernel watch. ENOENT (gone meanwhile) is skipped silently. The kernel
// hands back the descriptor it already has for the same inode (a folder moved
// or watched twice): that entry is kept, at this path, with both adds' flags.
int watch_one(inotify_state *st, const std::string &path, int flags, bool root, bool recursive, bool is_dir) {
  if (find_live(st, path)) return 0;
  int wd = inotify_add_watch(st->fd, path.c_str(), kInotifyMask);
  if (wd < 0) return errno == ENOENT ? 0 : MORVEK_FSWATCH_ERR_SYSCALL;
  if (inotify_state::watch *old = find_wd(st, wd)) {
    if (old->path != path) rename_subtree(st, old->path, path);
    old->flags |= flags;
    old->root = old->root || root;
    old->recursive = old->recursive || recursive;
    return 0;
  }
  append_watch(st, {wd, path, flags, root, recursive, is_dir});
  return 0;
}

// Watches every directory below `dir` (not `dir` itself).
int watch_subdirs(inotify_state *st, const std::string &dir, int flags) {
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  int rc = 0;
  std::vector<std::string> subs;
  while (struct dirent *de = readdir(d)) {
    const char *name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (st->ignores.has(name)) continue;
    bool isdir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat sb;
      isdir = fstatat(dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode);
    }
    if (isdir) subs.push_back(join(dir, name));
  }
  closedir(d);
  for (const std::string &sub : subs) {
    int r = watch_one(st, sub, flags, false, true, true);
    if (r == 0) r = watch_subdirs(st, sub, flags);
    if (r != 0 && rc == 0) rc = r;
  }
  return rc;
}

// A folder that appeared below a recursive watch: watched with what lies
// below it, and what it already holds reported as created (the kernel only
// tells of what comes after the watch). At most kScanMax entries, then an
// events-lost entry; a watch that cannot be added is an events-lost entry too.
void adopt_new_dir(inotify_state *st, const std::string &dir, int flags, size_t *budget) {
  if (watch_one(st, dir, flags, false, true, true) != 0) {
    st->queue.push_lost();
    return;
  }
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subs;
  while (struct dirent *de = readdir(d)) {
    const char *name = de->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (st->ignores.has(name)) continue;
    bool isdir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat sb;
      isdir = fstatat(dirfd(d), name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(sb.st_mode);
    }
    if (*budget == 0) {
      st->queue.push_lost();
      break;
    }
    (*budget)--;
    std::string path = join(dir, name);
    st->queue.push(path.c_str(), MORVEK_FSWATCH_CREATED, isdir);
    if (isdir) subs.push_back(std::move(path));
  }
  closedir(d);
  for (const std::string &sub : subs) {
    if (*budget == 0) break;
    adopt_new_dir(st, sub, flags, budget);
  }
}

int inotify_add(void *s, const char *path, int flags) {
  auto *st = static_cast<inotify_state *>(s);
  if (find_live(st, path)) return 0;
  struct stat sb;
  if (lstat(path, &sb) != 0) return MORVEK_FSWATCH_ERR_SYSCALL;
  bool isdir = S_ISDIR(sb.st_mode);
  bool recursive = isdir && (flags & MORVEK_FSWATCH_RECURSIVE);
  int rc = watch_one(st, path, flags, true, recursive, isdir);
  if (rc == 0 && recursive) rc = watch_subdirs(st, path, flags);
  return rc;
}

int inotify_remove(void *s, const char *path) {
  auto *st = static_cast<inotify_state *>(s);
  size_t len = strlen(path);
  bool any = false;
  for (auto &w : st->watches) {
    if (w.waiting && w.path == path) {  // a vanished root: no longer looked for
      w.waiting = false;
      any = true;
      continue;
    }
    if (w.wd < 0) continue;
    if (w.path == path || (w.path.size() > len && w.path.compare(0, len, path) == 0 && w.path[len] == '/')) {
      inotify_rm_watch(st->fd, w.wd);
      w.wd = -1;
      any = true;
    }
  }
  return any ? 0 : MORVEK_FSWATCH_ERR_NOT_WATCHED;
}

int inotify_add_ignore(void *s, const char *name) {
  static_cast<inotify_state *>(s)->ignores.add(name);
  return 0;
}

int inotify_is_ignored(void *s, const char *path) {
  return static_cast<inotify_state *>(s)->ignores.path_has(path) ? 1 : 0;
}

int inotify_fd(void *s) { return static_cast<inotify_state *>(s)->fd; }

void handle_event(inotify_state *st, const struct inotify_event *ev) {
  if (ev->mask & IN_Q_OVERFLOW) st->queue.push_lost();
  inotify_state::watch *w = find_wd(st, ev->wd);
  if (!w || ev->wd < 0) return;
  bool named = ev->len > 0 && ev->name[0] != '\0';
  std::string path = named ? join(w->path, ev->name) : w->path;
  bool isdir = (ev->mask & IN_ISDIR) != 0;
  bool ignored_dir = named && isdir && st->ignores.has(ev->name);
  if (!ignored_dir) {
    if (ev->mask & (IN_MOVED_TO | IN_CREATE)) {
      st->queue.push(path.c_str(), MORVEK_FSWATCH_CREATED, isdir);
      if (isdir && w->recursive) {
        int flags = w->flags;
        // A folder moved within the tree keeps its watches, under the new path.
        inotify_state::watch *moved = nullptr;
        if (ev->mask & IN_MOVED_TO) {
          for (size_t i = 0; i < st->moves.size() && !moved; i++) {
            if (st->moves[i].cookie != ev->cookie) continue;
            moved = find_live(st, st->moves[i].from);
            if (moved) {
              moved->moved = true;
              rename_subtree(st, st->moves[i].from, path);
            }
            st->moves.erase(st->moves.begin() + static_cast<long>(i));
          }
        }
        // The table may move under adopt_new_dir: `w` is not used after this.
        if (!moved) {
          size_t budget = kScanMax;
          adopt_new_dir(st, path, flags, &budget);
        }
        w = find_wd(st, ev->wd);
        if (!w) return;
      }
    }
    if (ev->mask & (IN_MOVED_FROM | IN_DELETE)) {
      st->queue.push(path.c_str(), MORVEK_FSWATCH_DELETED, isdir);
      if ((ev->mask & IN_MOVED_FROM) && isdir) st->moves.push_back({ev->cookie, path});
    }
    if (ev->mask & (IN_MODIFY | IN_ATTRIB)) st->queue.push(path.c_str(), MORVEK_FSWATCH_MODIFIED, isdir);
  }
  if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    if ((ev->mask & IN_MOVE_SELF) && w->moved) {
      w->moved = false;  // renamed within the tree: still watched
      return;
    }
    st->queue.push(w->path.c_str(), MORVEK_FSWATCH_DELETED, w->is_dir);
    if (w->root) {
      // Deleted or replaced (rename over it, how files are saved): looked for
      // again once a second; readers rescan after the events-lost entry.
      drop_subtree(st, w->path);  // the root's own watch too; the table does not move
      w->waiting = true;
      w->rearm_at = now_ms() + kRearmEveryMs;
      st->queue.push_lost();
      return;
    }
    inotify_rm_watch(st->fd, w->wd);
    w->wd = -1;
  }
  if ((ev->mask & IN_IGNORED) && w->wd >= 0) w->wd = -1;
}

// Folders moved out of the tree (a moved-from with no moved-to): their
// watches and those below them go.
void settle_moves(inotify_state *st) {
  for (const auto &m : st->moves) drop_subtree(st, m.from);
  st->moves.clear();
}

// Vanished roots that exist again are watched again, with an events-lost
// entry so readers rescan what they hold.
void rearm_roots(inotify_state *st) {
  int64_t now = now_ms();
  for (size_t i = 0; i < st->watches.size(); i++) {
    inotify_state::watch &w = st->watches[i];
    if (!w.waiting || now < w.rearm_at) continue;
    struct stat sb;
    if (lstat(w.path.c_str(), &sb) != 0) {
      w.rearm_at = now + kRearmEveryMs;
      continue;
    }
    w.waiting = false;
    std::string path = w.path;
    int flags = w.flags;
    bool isdir = S_ISDIR(sb.st_mode);
    bool recursive = isdir && (flags & MORVEK_FSWATCH_RECURSIVE);
    // The table may move below: `w` is not used after this.
    if (watch_one(st, path, flags, true, recursive, isdir) == 0 && recursive) watch_subdirs(st, path, flags);
    st->queue.push_lost();
  }
}

int inotify_poll(void *s, morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events, uint64_t *count,
                 uint64_t *next) {
  auto *st = static_cast<inotify_state *>(s);
  char *buf = st->buf;
  rearm_roots(st);
  while (true) {
    ssize_t n = read(st->fd, buf, sizeof st->buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return MORVEK_FSWATCH_ERR_SYSCALL;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
      handle_event(st, ev);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  settle_moves(st);
  return st->queue.read(arena, since, events, count, next);
}

void inotify_close(void *s) { delete static_cast<inotify_state *>(s); }

const morvek_fswatch_ops_t s_inotify_ops = {inotify_add, inotify_remove, inotify_add_ignore, inotify_is_ignored,
                                            inotify_fd,  inotify_poll,   inotify_close};

morvek_fswatch_t *start(int kind) {
  auto *w = new (std::nothrow) morvek_fswatch_t;
  if (!w) return nullptr;
  if (kind == MORVEK_FSWATCH_POLLING) {
    auto *st = new (std::nothrow) polling_state;
    if (!st) {
      delete w;
      return nullptr;
    }
    *w = {MORVEK_FSWATCH_POLLING, "polling", st, s_polling_ops};
    return w;
  }
  if (kind == MORVEK_FSWATCH_INOTIFY) {
    auto *st = new (std::nothrow) inotify_state;
    if (!st) {
      delete w;
      return nullptr;
    }
    st->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (st->fd < 0) {  // the back end is unavailable
      delete st;
      delete w;
      return nullptr;
    }
    *w = {MORVEK_FSWATCH_INOTIFY, "inotify", st, s_inotify_ops};
    return w;
  }
  delete w;  // kqueue has no implementation here
  return nullptr;
}

// Runs a back-end call, turning a failed allocation into the watcher's code.
template <typename F>
int guarded(F &&f) {
  try {
    return f();
  } catch (const std::bad_alloc &) {
    return MORVEK_FSWATCH_ERR_NOMEM;
  }
}

}  // namespace

// ---- Public functions ------------------------------------------------------------------

morvek_fswatch_t *morvek_fswatch_new(int kind) {
  if (kind == MORVEK_FSWATCH_AUTO) {
    const char *env = getenv("MORVEK_FSWATCH_BACKEND");
    if (env && *env) {
      if (strcmp(env, "polling") == 0) return start(MORVEK_FSWATCH_POLLING);
      if (strcmp(env, "inotify") == 0) return start(MORVEK_FSWATCH_INOTIFY);
      if (strcmp(env, "kqueue") == 0)
        fputs("morvek: MORVEK_FSWATCH_BACKEND=kqueue but kqueue backend was not compiled in; ignoring.\n", stderr);
      else
        fprintf(stderr, "morvek: MORVEK_FSWATCH_BACKEND=%s unrecognised (expected polling|inotify|kqueue); ignoring.\n",
                env);
    }
    return start(MORVEK_FSWATCH_INOTIFY);
  }
  if (kind == MORVEK_FSWATCH_POLLING || kind == MORVEK_FSWATCH_INOTIFY) return start(kind);
  return nullptr;
}

void morvek_fswatch_free(morvek_fswatch_t *w) {
  if (!w) return;
  if (w->ops.close) w->ops.close(w->state);
  delete w;
}

int morvek_fswatch_backend(const morvek_fswatch_t *w) { return w ? w->kind : 0; }

int morvek_fswatch_add(morvek_fswatch_t *w, const char *path, int flags) {
  if (!w || !path || !*path) return MORVEK_FSWATCH_ERR_INVALID;
  return guarded([&] { return w->ops.add(w->state, path, flags); });
}

int morvek_fswatch_remove(morvek_fswatch_t *w, const char *path) {
  if (!w || !path) return MORVEK_FSWATCH_ERR_INVALID;
  return guarded([&] { return w->ops.remove(w->state, path); });
}

int morvek_fswatch_add_ignore(morvek_fswatch_t *w, const char *name) {
  if (!w || !name || !*name) return MORVEK_FSWATCH_ERR_INVALID;
  return guarded([&] { return w->ops.add_ignore(w->state, name); });
}

int morvek_fswatch_ignore_defaults(morvek_fswatch_t *w) {
  if (!w) return MORVEK_FSWATCH_ERR_INVALID;
  return guarded([&] {
    for (const char *name : s_default_ignores) {
      int rc = w->ops.add_ignore(w->state, name);
      if (rc != 0) return rc;
    }
    return 0;
  });
}

int morvek_fswatch_is_ignored(morvek_fswatch_t *w, const char *path) {
  if (!w || !path || !*path) return 0;
  return w->ops.is_ignored(w->state, path);
}

int morvek_fswatch_fd(morvek_fswatch_t *w) { return w ? w->ops.fd(w->state) : -1; }

int morvek_fswatch_poll(morvek_fswatch_t *w, morvek_arena_t *arena, uint64_t since, morvek_fswatch_event_t **events,
                        uint64_t *count, uint64_t *next) {
  if (!w || !arena || !next || (!events) != (!count)) return MORVEK_FSWATCH_ERR_INVALID;
  return guarded([&] { return w->ops.poll(w->state, arena, since, events, count, next); });
}

void morvek_fswatch_set_queue_max(size_t max) { s_queue_max.store(max ? max : kQueueMaxDefault); }
