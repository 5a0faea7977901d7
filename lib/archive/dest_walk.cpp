/*
 * Puts archive members on disk through folder descriptors: each path part is opened relative to
 * the folder before it, and a link below the destination is refused, not followed. parent() opens
 * the destination anew on each call, walks the folder parts and hands back the last part unopened;
 * folder() and create_file() build on that walk. Nothing here looks for "..", so a name must pass
 * the path check before it comes here. Descriptors sit in fd_holder, so an early return closes
 * them.
 */
#include "archive/dest_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "archive/archive.h"
#include "runtime/platform/sys.h"

namespace archive_internal {

fd_holder &fd_holder::operator=(fd_holder &&o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

fd_holder::~fd_holder() { reset(); }

void fd_holder::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

namespace {

// A part that exists but cannot be entered as a folder without following a
// link is the attack this walk is for; anything else keeps its errno.
int walk_code(int e) { return (e == ELOOP || e == ENOTDIR) ? MORVEK_ERR_ARCHIVE_UNSAFE_PATH : -e; }

int open_dir_at(int at, const char *name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

int dest_tree::root(fd_holder *out) {
  if (root_path_.empty()) return -EINVAL;
  int fd = open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && make_root_) {
    if (morvek_sys_mkdir_p(root_path_.c_str(), 0755) != 0) return errno ? -errno : -EIO;
    fd = open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return -errno;
  out->reset(fd);
  return 0;
}

int dest_tree::parent(const char *rel, bool create, fd_holder *dir, std::string *leaf) {
  fd_holder cur;
  int rc = root(&cur);
  if (rc) return rc;
  std::string name(rel ? rel : "");
  while (name.size() > 0 && name.back() == '/') name.pop_back();
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) break;
    std::string part = name.substr(start, slash - start);
    start = slash + 1;
    // Leading and doubled slashes give empty parts, which are dropped: "/a//b/c" opens a, then b,
    // and leaves c as the leaf.
    if (part.empty()) continue;
    int fd = open_dir_at(cur.get(), part.c_str());
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means someone else made the part since the failed open; the second open still
      // refuses it if it is a link or not a folder.
      if (mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
      fd = open_dir_at(cur.get(), part.c_str());
    }
    if (fd < 0) return walk_code(errno);
    cur.reset(fd);
  }
  *leaf = name.substr(start);
  *dir = std::move(cur);
  return 0;
}

int dest_tree::folder(const char *rel, mode_t mode, fd_holder *out, bool *made) {
  fd_holder dir;
  std::string leaf;
  int rc = parent(rel, true, &dir, &leaf);
  if (rc) return rc;
  if (made) *made = false;
  if (leaf.empty()) {
    *out = std::move(dir);
    return 0;
  }
  if (mkdirat(dir.get(), leaf.c_str(), mode) == 0) {
    if (made) *made = true;
  } else if (errno != EEXIST) {
    return -errno;
  }
  int fd = open_dir_at(dir.get(), leaf.c_str());
  if (fd < 0) return walk_code(errno);
  out->reset(fd);
  return 0;
}

int dest_tree::create_file(const char *rel, int overwrite, mode_t mode, fd_holder *dir, std::string *leaf) {
  int rc = parent(rel, true, dir, leaf);
  if (rc) return rc;
  if (leaf->empty()) return -EISDIR;
  // Unlinking takes away a link itself, not its target. A folder in the way passes here with
  // EISDIR and then makes the O_EXCL open fail with EEXIST.
  if (overwrite && unlinkat(dir->get(), leaf->c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) return -errno;
  int fd = openat(dir->get(), leaf->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  return fd;
}

int write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n) {
    size_t piece = n > (1u << 20) ? (1u << 20) : static_cast<size_t>(n);
    ssize_t w = write(fd, p, piece);
    if (w < 0) {
      if (errno == EINTR) continue;
      return MORVEK_ERR_ARCHIVE_IO;
    }
    // write() may take less than the piece, so the pointer and the rest move by what was really
    // written.
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace archive_internal
