// The image engine's file input and output: whole-file reads for the
// decoders, and the replace-as-a-whole output every encoder writes through.
// Nothing here leaves a temporary behind or changes a target on failure.
#include "image/image_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/platform/sys.h"

namespace imgio {

int read_file(const char *path, int no_errno, buffer_ptr *data, size_t *len) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno ? -errno : no_errno;
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) != 0 || static_cast<uint64_t>(end) > SIZE_MAX / 2) {
    ::close(fd);
    return -5;
  }
  size_t size = static_cast<size_t>(end);
  buffer_ptr buf(static_cast<uint8_t *>(malloc(size ? size : 1)));
  if (!buf) {
    ::close(fd);
    return -12;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf.get() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return -5;
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  *data = std::move(buf);
  *len = size;
  return 0;
}

namespace {

// The file a chain of symbolic links ends at (the path itself when it is
// none); a chain longer than the system allows gives -ELOOP.
int follow_links(const char *path, std::string *out) {
  std::string cur = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *out = cur;
      return 0;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), target, sizeof target - 1);
    if (n < 0) return errno ? -errno : -5;
    target[n] = 0;
    if (target[0] == '/') {
      cur = target;
    } else {
      size_t slash = cur.rfind('/');
      cur = slash == std::string::npos ? std::string(target) : cur.substr(0, slash + 1) + target;
    }
  }
  return -ELOOP;
}

}  // namespace

int output_t::start(const char *path) {
  std::string target;
  if (int rc = follow_links(path, &target)) return rc;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      direct = fopen(target.c_str(), "wbe");
      return direct ? 0 : (errno ? -errno : -5);
    }
    mode = st.st_mode & 07777;
  } else {
    mode = 0666 & ~morvek_sys_umask();
  }
  return morvek_file_atomic_begin(&atomic, target.c_str());
}

void output_t::write(const void *data, size_t len) {
  if (failed || len == 0) return;
  FILE *f = direct ? direct : morvek_file_atomic_stream(&atomic);
  if (!f || fwrite(data, 1, len, f) != len) failed = true;
}

int output_t::commit() {
  if (direct) {
    int rc = failed || fflush(direct) != 0 ? -5 : 0;
    if (fclose(direct) != 0 && rc == 0) rc = errno ? -errno : -5;
    direct = nullptr;
    return rc;
  }
  FILE *f = morvek_file_atomic_stream(&atomic);
  if (!f) return -22;
  if (failed || fflush(f) != 0) {
    int rc = errno ? -errno : -5;
    morvek_file_atomic_abort(&atomic);
    return rc;
  }
  // The atomic writer creates 0600; the replacement keeps the old file's mode.
  if (fchmod(fileno(f), mode) != 0) {
    int rc = errno ? -errno : -5;
    morvek_file_atomic_abort(&atomic);
    return rc;
  }
  return morvek_file_atomic_commit(&atomic, 0);
}

void output_t::abort() {
  if (direct) {
    fclose(direct);
    direct = nullptr;
  }
  morvek_file_atomic_abort(&atomic);
}

}  // namespace imgio
