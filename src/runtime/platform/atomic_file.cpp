// Atomic file replacement through a temporary sibling and one rename.
// Must never write through a planted link, touch the target before the
// rename succeeds, or leave a temporary file after a failure.
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/atomic_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/crypto/hmac.h"

namespace {

int neg_errno() { return errno ? -errno : MORVEK_ATOMIC_EIO; }

// Closes the stream, removes the temporary file and deactivates; keeps errno.
void discard(morvek_atomic_file_t *f) {
  int e = errno;
  if (f->stream) fclose(f->stream);
  f->stream = nullptr;
  unlink(f->tmp);
  f->active = 0;
  errno = e;
}

// Makes the rename itself durable; failures are ignored by the caller.
void sync_parent(const char *path) {
  char dir[4096];
  const char *slash = strrchr(path, '/');
  if (!slash) {
    strcpy(dir, ".");
  } else if (slash == path) {
    strcpy(dir, "/");
  } else {
    size_t n = static_cast<size_t>(slash - path);
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

constexpr int kTempTries = 8;

void random_suffix(char *text) { morvek_rand_hex(text, 8); }
std::atomic<morvek_atomic_suffix_fn> s_suffix{random_suffix};

}  // namespace

void morvek_file_atomic_set_suffix_source(morvek_atomic_suffix_fn fn) { s_suffix.store(fn ? fn : random_suffix); }

int morvek_file_atomic_begin(morvek_atomic_file_t *f, const char *target) {
  if (!f || !target || !*target) return MORVEK_ATOMIC_EINVAL;
  size_t len = strlen(target);
  if (len >= sizeof f->target) return MORVEK_ATOMIC_ENAMETOOLONG;
  *f = {};
  memcpy(f->target, target, len + 1);
  // A random part in the name, so a temporary left by a killed process with
  // the same id (pid 1 in a container) or a name planted in advance only
  // costs a try; O_EXCL|O_NOFOLLOW never writes through what is there.
  int fd = -1;
  for (int attempt = 0; attempt < kTempTries && fd < 0; attempt++) {
    char suffix[9];
    s_suffix.load()(suffix);
    int n = snprintf(f->tmp, sizeof f->tmp, "%s.tmp.%d.%s", target, static_cast<int>(getpid()), suffix);
    if (n < 0 || static_cast<size_t>(n) >= sizeof f->tmp) return MORVEK_ATOMIC_ENAMETOOLONG;
    errno = 0;
    fd = open(f->tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST && errno != ELOOP) return neg_errno();
  }
  if (fd < 0) return MORVEK_ATOMIC_EEXIST;
  // The umask must not loosen or tighten the mode the new file is promised.
  if (fchmod(fd, 0600) != 0) {
    int rc = neg_errno();
    close(fd);
    unlink(f->tmp);
    return rc;
  }
  f->stream = fdopen(fd, "wb");
  if (!f->stream) {
    int rc = neg_errno();
    close(fd);
    unlink(f->tmp);
    return rc;
  }
  f->active = 1;
  return 0;
}

FILE *morvek_file_atomic_stream(morvek_atomic_file_t *f) {
  return f && f->active ? f->stream : nullptr;
}

int morvek_file_atomic_commit(morvek_atomic_file_t *f, int sync) {
  if (!f || !f->active) return MORVEK_ATOMIC_EINVAL;
  // A write that failed earlier leaves the error flag even when the final
  // flush has nothing left to fail on: the temporary is incomplete.
  if (ferror(f->stream)) {
    discard(f);
    return MORVEK_ATOMIC_EIO;
  }
  errno = 0;
  if (sync) {
    // A flush or fsync that fails means the data may not be on disk: the
    // old target is better than an unverified new one.
    if (fflush(f->stream) != 0 || fsync(fileno(f->stream)) != 0) {
      int rc = neg_errno();
      discard(f);
      return rc;
    }
  }
  FILE *stream = f->stream;
  f->stream = nullptr;
  if (fclose(stream) != 0 || rename(f->tmp, f->target) != 0) {
    int rc = neg_errno();
    discard(f);
    return rc;
  }
  f->active = 0;
  if (sync) sync_parent(f->target);
  return 0;
}

void morvek_file_atomic_abort(morvek_atomic_file_t *f) {
  if (!f || !f->active) return;
  discard(f);
}

int morvek_file_write_atomic(const char *target, const void *data, size_t len, int sync) {
  if (!data && len > 0) return MORVEK_ATOMIC_EINVAL;
  morvek_atomic_file_t f;
  int rc = morvek_file_atomic_begin(&f, target);
  if (rc != 0) return rc;
  if (len > 0 && fwrite(data, 1, len, f.stream) != len) {
    discard(&f);
    return MORVEK_ATOMIC_EIO;
  }
  return morvek_file_atomic_commit(&f, sync);
}

FILE *morvek_file_fopen(const char *path, const char *mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return morvek_sys_fopen(path, mode);
}

FILE *morvek_file_open_temp(const char *target, const char *mode, char *name, size_t cap) {
  if (!target || !mode || strcmp(mode, "wb") != 0 || !name) {
    errno = EINVAL;
    return nullptr;
  }
  char tmpl[4096];
  int n = snprintf(tmpl, sizeof tmpl, "%s.tmp.%d.XXXXXX", target, static_cast<int>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof tmpl) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int fd = mkostemp(tmpl, O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *stream = nullptr;
  int e = 0;
  if (fchmod(fd, 0600) != 0 || !(stream = fdopen(fd, "wb"))) {
    e = errno;
  } else if (static_cast<size_t>(n) >= cap) {
    e = ENAMETOOLONG;
  } else {
    memcpy(name, tmpl, static_cast<size_t>(n) + 1);
    return stream;
  }
  if (stream) {
    fclose(stream);
  } else {
    close(fd);
  }
  unlink(tmpl);
  errno = e;
  return nullptr;
}
