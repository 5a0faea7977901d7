// Private temporaries for the compressor front ends; see applet_io.h.
#include "applets/applet_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

// Manages the life of a temporary file that sits beside its target: create it, write through its
// descriptor, then either close it for a rename or discard it. The path and descriptor in the
// struct are the shared state, and an empty path or a descriptor of -1 means there is nothing to
// release. Close keeps the path, so a discard after it still removes the file.
int morvek_applet_temp_create(const std::string &target, morvek_applet_temp_t *t) {
  for (int attempt = 0; attempt < 100; attempt++) {
    char suffix[64];
    if (attempt == 0)
      snprintf(suffix, sizeof suffix, ".morvek-tmp-%d", static_cast<int>(getpid()));
    else
      snprintf(suffix, sizeof suffix, ".morvek-tmp-%d.%d", static_cast<int>(getpid()), attempt);
    std::string p = target + suffix;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    t->path = p;
    t->fd = fd;
    return 0;
  }
  return -EEXIST;
}

void morvek_applet_temp_discard(morvek_applet_temp_t *t) {
  if (t->fd >= 0) close(t->fd);
  t->fd = -1;
  if (!t->path.empty()) unlink(t->path.c_str());
  t->path.clear();
}

int morvek_applet_temp_close(morvek_applet_temp_t *t, mode_t mode, bool sync) {
  int rc = 0;
  if (sync && fsync(t->fd) != 0) rc = -errno;
  if (!rc && fchmod(t->fd, mode & 0777) != 0) rc = -errno;
  // A close error is recorded only when nothing failed before it, so the caller gets the first
  // cause.
  if (close(t->fd) != 0 && !rc) rc = -errno;
  t->fd = -1;
  return rc;
}
