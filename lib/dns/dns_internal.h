// Internal to the DNS library: socket helpers shared by the exchanges, the
// trace and zone transfers. Not part of the library's interface.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace dnsi {

// The network layer's no-network switch (off when no layer is installed).
bool no_network();
// True when `addr` is private and local targets are not allowed.
bool refused_private(const struct sockaddr *addr);
// Monotonic deadline `timeout_ms` from now; 0 (none) for 0 or less.
int64_t deadline_after(int timeout_ms);
// Waits for `events` in 100 ms slices polling the interrupt flag: 1 ready,
// -110 deadline passed, -4 interrupted, negative errno.
int wait_fd(int fd, short events, int64_t deadline);
// Stream socket with send and receive time-outs, connected; -1 on failure.
int connect_stream(const struct sockaddr *server, socklen_t slen, int timeout_ms);
// 0, -1138 timed out, -1129 failed (never raises SIGPIPE).
int send_all(int fd, const uint8_t *p, size_t n, int64_t deadline);
// 1 all read, 0 end of stream first, negative on failure; *got counts bytes.
int read_full(int fd, uint8_t *p, size_t n, int64_t deadline, size_t *got);

}  // namespace dnsi
