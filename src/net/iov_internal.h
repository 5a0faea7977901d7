// Scatter-gather bookkeeping shared by the HTTP server and the FastCGI
// gateway: after a partial sendmsg, drop what went out.
#pragma once
#include <stddef.h>
#include <sys/uio.h>

// Skips `sent` bytes of the `*n` buffers at `*iov`, leaving the first unsent
// one trimmed to its remainder.
inline void morvek_iov_consume(struct iovec **iov, int *n, size_t sent) {
  while (*n > 0 && sent >= (*iov)[0].iov_len) {
    sent -= (*iov)[0].iov_len;
    (*iov)++;
    (*n)--;
  }
  if (*n > 0) {
    (*iov)[0].iov_base = static_cast<char *>((*iov)[0].iov_base) + sent;
    (*iov)[0].iov_len -= sent;
  }
}
