// Internal to the archive library: writing members under a destination
// through descriptors. The destination is opened once; each member's folder
// is reached part by part with O_NOFOLLOW, so a folder swapped for a link
// after the path check cannot redirect a write outside the destination.
#pragma once
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace archive_internal {

// A descriptor that closes itself.
class fd_holder {
 public:
  fd_holder() = default;
  explicit fd_holder(int fd) : fd_(fd) {}
  fd_holder(const fd_holder &) = delete;
  fd_holder &operator=(const fd_holder &) = delete;
  fd_holder(fd_holder &&o) noexcept : fd_(o.release()) {}
  fd_holder &operator=(fd_holder &&o) noexcept;
  ~fd_holder();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class dest_tree {
 public:
  // `root` is the destination (the canonical base of the path check when it
  // exists). With make_root a missing root is made with its parents (mode
  // 0755) on first use, as the TAR extractor does; else a missing root fails.
  dest_tree(const char *root, bool make_root) : root_path_(root ? root : ""), make_root_(make_root) {}
  dest_tree(const dest_tree &) = delete;
  dest_tree &operator=(const dest_tree &) = delete;

  // The folder that holds the last part of `rel` (a member name; a trailing
  // '/' is ignored), its missing parts made with mode 0755 when `create`.
  // 0 with *dir owned by the caller and *leaf the last part ("" for the root
  // itself); -1004 when a part is a link or not a folder; -errno otherwise.
  int parent(const char *rel, bool create, fd_holder *dir, std::string *leaf);
  // The folder `rel` itself, made (with its parents) when missing. *made
  // tells whether the last part was new. Codes as parent().
  int folder(const char *rel, mode_t mode, fd_holder *out, bool *made);
  // A new file for `rel`: with overwrite an existing one is unlinked first,
  // then created with O_CREAT|O_EXCL|O_NOFOLLOW. The descriptor, or a code as
  // parent() (-17 when something is still in the way).
  int create_file(const char *rel, int overwrite, mode_t mode, fd_holder *dir, std::string *leaf);

 private:
  int root(fd_holder *out);
  std::string root_path_;
  bool make_root_;
};

// Writes all n bytes (EINTR retried). 0, or -1006.
int write_all(int fd, const uint8_t *p, uint64_t n);

// The common start of a reader's open: a zeroed heap record with the path
// copied and the archive's stream open ("rbe"), its open flag set. 0, -12 or
// -errno (nothing allocated then).
template <typename R>
int reader_start(const char *path, R **out) {
  auto *r = static_cast<R *>(calloc(1, sizeof(R)));
  if (!r) return -12;
  snprintf(r->path, sizeof r->path, "%s", path);
  r->stream = fopen(path, "rbe");
  if (!r->stream) {
    int e = errno;
    free(r);
    return -e;
  }
  r->open = 1;
  *out = r;
  return 0;
}

}  // namespace archive_internal
