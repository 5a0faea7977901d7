// Thin wrappers of descriptor, stream and socket calls: one system call each,
// turning -1/errno into the negated errno. They add no retries or buffering
// and never resolve host names; every descriptor they open is close-on-exec,
// so a child spawned meanwhile by another thread inherits none of them.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/platform/sys.h"

namespace {

// Must run before another call can change errno. The fallback covers a failure that left errno at
// 0: negating that would give 0, which callers read as success.
int neg_errno() { return errno ? -errno : MORVEK_SYS_EIO; }

// Sets errno as well as returning the code, so a refused argument looks the same to a caller that
// reads either one.
int fail_inval() {
  errno = EINVAL;
  return MORVEK_SYS_EINVAL;
}

// fopen with "e" added to the mode (close-on-exec).
FILE *fopen_cloexec(const char *path, const char *mode) {
  char m[16];
  size_t n = strlen(mode);
  // The 2 is room for the added 'e' and the terminator: a mode of 14 characters just fills m, and
  // one of 15 goes to fopen unchanged.
  if (strchr(mode, 'e') || n + 2 > sizeof m) return fopen(path, mode);  // cloexec: asked for, or no such mode
  memcpy(m, mode, n);
  m[n] = 'e';
  m[n + 1] = '\0';
  return fopen(path, m);  // cloexec: "e" added above
}

// T is the call's own result type, so a byte count or 64-bit offset is not narrowed on the way
// through. A read that gives 5 stays 5; one that fails with EBADF (9) becomes -9. T must be
// signed, or the test for failure could not hold.
template <typename T>
T checked(T r) {
  return r < 0 ? static_cast<T>(neg_errno()) : r;
}

}  // namespace

int morvek_sys_open(const char *path, int flags, unsigned mode) {
  if (!path) return fail_inval();
  return checked(open(path, flags | O_CLOEXEC, mode));  // never inherited by children
}

int morvek_sys_creat(const char *path, int flags, unsigned mode) {
  if (!path) return fail_inval();
  // The caller's flags must still carry the access mode: O_CREAT and O_TRUNC do not imply writing,
  // and flags of 0 mean O_RDONLY.
  return checked(open(path, flags | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
}

int morvek_sys_close(int fd) { return checked(close(fd)); }

ssize_t morvek_sys_read(int fd, void *buf, size_t len) {
  if (!buf) return fail_inval();
  // May give fewer bytes than len, and 0 at end of file; a caller that needs the full length has
  // to loop.
  return checked(read(fd, buf, len));
}

ssize_t morvek_sys_write(int fd, const void *buf, size_t len) {
  if (!buf) return fail_inval();
  return checked(write(fd, buf, len));
}

ssize_t morvek_sys_pread(int fd, void *buf, size_t len, int64_t offset) {
  if (!buf) return fail_inval();
  return checked(pread(fd, buf, len, offset));
}

ssize_t morvek_sys_pwrite(int fd, const void *buf, size_t len, int64_t offset) {
  if (!buf) return fail_inval();
  return checked(pwrite(fd, buf, len, offset));
}

int64_t morvek_sys_lseek(int fd, int64_t offset, int whence) {
  return checked(static_cast<int64_t>(lseek(fd, offset, whence)));
}

int morvek_sys_ftruncate(int fd, int64_t length) { return checked(ftruncate(fd, length)); }

int morvek_sys_access(const char *path, int how) {
  if (!path) return fail_inval();
  return checked(access(path, how));
}

int morvek_sys_fcntl(int fd, int cmd, long arg) { return checked(fcntl(fd, cmd, arg)); }

// ---- Streams -------------------------------------------------------------------

FILE *morvek_sys_fopen(const char *path, const char *mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  return fopen_cloexec(path, mode);
}

int morvek_sys_fclose(FILE *f) {
  if (!f) return fail_inval();
  // Buffered bytes are written out here, so a full disk may show up only in this result. The
  // stream is gone even on failure and must not be closed again.
  return fclose(f) == 0 ? 0 : neg_errno();
}

FILE *morvek_sys_fdopen(int fd, const char *mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  // On success the stream owns fd, and morvek_sys_fclose closes both; on failure fd is still the
  // caller's to close.
  return fdopen(fd, mode);
}

int morvek_sys_fileno(FILE *f) {
  if (!f) return fail_inval();
  return checked(fileno(f));
}

size_t morvek_sys_fread(void *buf, size_t size, size_t count, FILE *f) {
  if (!buf || !f) {
    errno = EINVAL;
    return 0;
  }
  // A short count means either end of file or an error; morvek_sys_feof tells them apart.
  return fread(buf, size, count, f);
}

size_t morvek_sys_fwrite(const void *buf, size_t size, size_t count, FILE *f) {
  if (!buf || !f) {
    errno = EINVAL;
    return 0;
  }
  return fwrite(buf, size, count, f);
}

int morvek_sys_fseek(FILE *f, int64_t offset, int whence) {
  if (!f) return fail_inval();
  return fseeko(f, offset, whence) == 0 ? 0 : neg_errno();
}

int64_t morvek_sys_ftell(FILE *f) {
  if (!f) return fail_inval();
  return checked(static_cast<int64_t>(ftello(f)));
}

// No null check, unlike its neighbours: fflush(NULL) is valid and flushes all open output streams.
int morvek_sys_fflush(FILE *f) { return fflush(f) == 0 ? 0 : neg_errno(); }

int morvek_sys_feof(FILE *f) {
  if (!f) return fail_inval();
  // With the null case above there are three results, so compare with 1: a plain truth test would
  // take the negative code for end of file.
  return feof(f) ? 1 : 0;
}

// ---- Sockets -------------------------------------------------------------------

int morvek_sys_socket(int domain, int type, int protocol) {
  return checked(socket(domain, type | SOCK_CLOEXEC, protocol));
}

int morvek_sys_connect(int fd, const struct sockaddr *addr, socklen_t len) {
  if (!addr) return fail_inval();
  // On a non-blocking socket -EINPROGRESS means the attempt is still under way: poll for POLLOUT,
  // then read SO_ERROR for the outcome.
  return checked(connect(fd, addr, len));
}

int morvek_sys_bind(int fd, const struct sockaddr *addr, socklen_t len) {
  if (!addr) return fail_inval();
  return checked(bind(fd, addr, len));
}

int morvek_sys_listen(int fd, int backlog) { return checked(listen(fd, backlog)); }

int morvek_sys_accept(int fd, struct sockaddr *addr, socklen_t *len) {
  // A null addr is allowed, for callers that do not want the peer's address; an addr without len
  // is not, since its size would be unknown.
  if (addr && !len) return fail_inval();
  // accept4 rather than accept, so the descriptor is close-on-exec from birth.
  return checked(accept4(fd, addr, len, SOCK_CLOEXEC));
}

ssize_t morvek_sys_send(int fd, const void *buf, size_t len, int flags) {
  if (!buf) return fail_inval();
  return checked(send(fd, buf, len, flags));
}

ssize_t morvek_sys_recv(int fd, void *buf, size_t len, int flags) {
  if (!buf) return fail_inval();
  return checked(recv(fd, buf, len, flags));
}

int morvek_sys_setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  if (!value) return fail_inval();
  return checked(setsockopt(fd, level, name, value, len));
}

int morvek_sys_getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
  if (!value || !len) return fail_inval();
  return checked(getsockopt(fd, level, name, value, len));
}

int morvek_sys_shutdown(int fd, int how) { return checked(shutdown(fd, how)); }

int morvek_sys_getsockname(int fd, struct sockaddr *addr, socklen_t *len) {
  if (!addr || !len) return fail_inval();
  return checked(getsockname(fd, addr, len));
}

int morvek_sys_getpeername(int fd, struct sockaddr *addr, socklen_t *len) {
  if (!addr || !len) return fail_inval();
  return checked(getpeername(fd, addr, len));
}

int morvek_sys_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
  // A null array with a count of 0 is let through: poll then just waits out the timeout.
  if (!fds && count > 0) return fail_inval();
  return checked(poll(fds, count, timeout_ms));
}

int morvek_sys_inet_pton(int af, const char *text, void *out) {
  if (!text || !out) return fail_inval();
  // Success is 1 here, not 0: text that is no valid address gives 0, and an unsupported family
  // gives a negative code.
  return checked(inet_pton(af, text, out));
}

const char *morvek_sys_inet_ntop(int af, const void *addr, char *buf, socklen_t cap) {
  if (!addr || !buf) {
    errno = EINVAL;
    return nullptr;
  }
  // Gives buf itself on success; when cap is too small it gives null with errno ENOSPC.
  return inet_ntop(af, addr, buf, cap);
}

// gai_strerror only maps codes to texts; it resolves nothing.
const char *morvek_sys_strerror(int code) { return gai_strerror(code); }
