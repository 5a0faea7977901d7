// Bounded reads of the small text files the extension loaders take in.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ext/file_read_internal.h"
#include "system_prompt/sysprompt.h"

int morvek_ext_read_file(const char *path, size_t max, unsigned flags, std::string *out, uint64_t *size) {
  out->clear();
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (flags & MORVEK_EXT_READ_NOFOLLOW ? O_NOFOLLOW : 0));
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ((flags & MORVEK_EXT_READ_TRUSTED) && !morvek_sysprompt_trusted_owner(&st))) {
    close(fd);
    return -EACCES;
  }
  if (size) *size = (uint64_t)st.st_size;
  const size_t want = (uint64_t)st.st_size < max ? (size_t)st.st_size : max;
  out->resize(want);
  size_t got = 0;
  // Read to the end (or `max`): a file that grew since fstat is still taken whole.
  for (;;) {
    if (got == out->size()) {
      if (got >= max) break;
      out->resize(got + 8192 < max ? got + 8192 : max);
    }
    const ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      out->clear();
      return -e;
    }
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  out->resize(got);
  return 0;
}
