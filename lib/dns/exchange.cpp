// Query transports of the DNS library (one exchange over UDP, TCP or TLS) and
// the stub lookup with search list, servers, attempts and TCP fallback.
// A reply is taken only when it answers the query: same identifier, QR set
// and the query's one question echoed. Over UDP anything else is dropped and
// the wait goes on, so a stray or forged datagram cannot end a lookup early.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "dns/dns.h"
#include "dns/dns_internal.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"

namespace {

const morvek_dns_net_t *s_net = nullptr;  // set once at start-up by the network layer

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive every later call into the library. A
// null pointer brings back the defaults for a missing layer.
void morvek_dns_set_net(const morvek_dns_net_t *net) { s_net = net; }

namespace dnsi {

bool no_network() { return s_net && s_net->no_network && s_net->no_network(); }

bool refused_private(const struct sockaddr *addr) {
  if (!s_net || !s_net->is_private) return false;
  if (s_net->allow_local && s_net->allow_local()) return false;
  return s_net->is_private(addr) != 0;
}

int64_t deadline_after(int timeout_ms) { return timeout_ms > 0 ? morvek_sys_now_ms() + timeout_ms : 0; }

// Each round checks the interrupt flag first, so an interrupt is noticed within about 100 ms even
// without a deadline. With 250 ms left the slices are roughly 100, 100 and 50 ms. A slice that
// runs out, or a poll broken by a signal, simply starts another round.
int wait_fd(int fd, short events, int64_t deadline) {
  while (true) {
    if (morvek_intr_check()) return -4;
    int slice = 100;
    if (deadline) {
      int64_t left = deadline - morvek_sys_now_ms();
      if (left < 1) return -110;
      if (left < slice) slice = static_cast<int>(left);
    }
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, slice);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -errno;
  }
}

// These kernel time-outs bound what no deadline here covers: the blocking connect and the TLS
// layer's use of the socket. 1500 ms becomes 1 second and 500000 microseconds; 0 or less sets no
// limit.
static void set_timeouts(int fd, int timeout_ms) {
  if (timeout_ms <= 0) return;
  struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  morvek_sys_setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  morvek_sys_setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_stream(const struct sockaddr *server, socklen_t slen, int timeout_ms) {
  int fd = morvek_sys_socket(server->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeouts(fd, timeout_ms);
  if (morvek_sys_connect(fd, server, slen) != 0) {
    morvek_sys_close(fd);
    return -1;
  }
  return fd;
}

int send_all(int fd, const uint8_t *p, size_t n, int64_t deadline) {
  while (n) {
    int w = wait_fd(fd, POLLOUT, deadline);
    if (w != 1) return w == -110 ? MORVEK_ERR_DNS_TIMEOUT : MORVEK_ERR_DNS_IO;
    // Even after poll reports the socket writable, the send must not block past the deadline,
    // hence MSG_DONTWAIT. A full buffer or a signal goes back to waiting, and a partial send
    // advances p until n reaches 0.
    ssize_t k = morvek_sys_send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k == -EAGAIN || k == -EINTR) continue;
    if (k <= 0) return MORVEK_ERR_DNS_IO;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

// Does one read of whatever is there and returns the byte count, 0 at the end of a stream, or a
// negative code from the wait or the receive. Poll can announce a datagram that the kernel then
// discards, so the receive does not block and the wait starts again.
static ssize_t recv_some(int fd, uint8_t *p, size_t n, int64_t deadline) {
  while (true) {
    int w = wait_fd(fd, POLLIN, deadline);
    if (w != 1) return w;
    ssize_t k = morvek_sys_recv(fd, p, n, MSG_DONTWAIT);
    if (k == -EAGAIN || k == -EINTR) continue;
    return k;
  }
}

// Loops because TCP may deliver the n bytes in pieces. *got counts what was stored even when the
// stream ends or fails early.
int read_full(int fd, uint8_t *p, size_t n, int64_t deadline, size_t *got) {
  *got = 0;
  while (*got < n) {
    ssize_t k = recv_some(fd, p + *got, n - *got, deadline);
    if (k == 0) return 0;  // end of stream
    if (k < 0) return static_cast<int>(k);
    *got += static_cast<size_t>(k);
  }
  return 1;
}

}  // namespace dnsi

using namespace dnsi;

int morvek_dns_udp_exchange(const struct sockaddr *server, socklen_t slen, const uint8_t *query, size_t qlen,
                            uint8_t *reply, size_t cap, size_t *rlen, int timeout_ms) {
  if (!server || !query || !reply || !rlen) return -22;
  *rlen = 0;
  if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
  int fd = morvek_sys_socket(server->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MORVEK_ERR_DNS_IO;
  int rc = MORVEK_ERR_DNS_IO;
  int64_t deadline = deadline_after(timeout_ms);
  // Connecting a UDP socket makes the kernel deliver only datagrams from this server's address and
  // port, and lets a refused port show up as a receive error instead of a time-out.
  if (morvek_sys_connect(fd, server, slen) == 0 &&
      morvek_sys_send(fd, query, qlen, MSG_NOSIGNAL) == static_cast<ssize_t>(qlen)) {
    while (true) {
      ssize_t k = recv_some(fd, reply, cap, deadline);
      if (k == -110) {
        rc = MORVEK_ERR_DNS_TIMEOUT;
        break;
      }
      if (k < 0) break;  // refused, interrupted, failed
      size_t n = static_cast<size_t>(k);
      // A datagram that does not answer this query is dropped unseen.
      if (n >= 12 && morvek_dns_reply_matches(query, qlen, reply, n, 0)) {
        *rlen = n;
        rc = 0;
        break;
      }
    }
  }
  morvek_sys_close(fd);
  return rc;
}

int morvek_dns_tcp_exchange(const struct sockaddr *server, socklen_t slen, const uint8_t *query, size_t qlen,
                            uint8_t *reply, size_t cap, size_t *rlen, int timeout_ms) {
  if (!server || !query || !reply || !rlen) return -22;
  *rlen = 0;
  if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
  if (qlen > 65535) return MORVEK_ERR_DNS_FORMAT;
  int fd = connect_stream(server, slen, timeout_ms);
  if (fd < 0) return MORVEK_ERR_DNS_IO;
  int64_t deadline = deadline_after(timeout_ms);
  // DNS over TCP puts a two-byte length before the message, high byte first, which is why longer
  // queries were turned away above. A 300-byte query is announced as 1, 44.
  uint8_t hdr[2] = {static_cast<uint8_t>(qlen >> 8), static_cast<uint8_t>(qlen)};
  int rc = send_all(fd, hdr, 2, deadline);
  if (rc == 0) rc = send_all(fd, query, qlen, deadline);
  if (rc != 0) {
    morvek_sys_close(fd);
    return MORVEK_ERR_DNS_IO;
  }
  size_t got = 0;
  int r = read_full(fd, hdr, 2, deadline, &got);
  if (r != 1) {
    morvek_sys_close(fd);
    return r == 0 ? MORVEK_ERR_DNS_TRUNCATED : MORVEK_ERR_DNS_IO;
  }
  size_t want = static_cast<size_t>(hdr[0] << 8 | hdr[1]);
  // The announced length is checked before any of the body is read, since read_full stores as many
  // bytes as it is asked for.
  if (want > cap) {
    morvek_sys_close(fd);
    return MORVEK_ERR_DNS_TRUNCATED;
  }
  r = read_full(fd, reply, want, deadline, &got);
  morvek_sys_close(fd);
  if (r != 1 && got < 12) return r == 0 ? MORVEK_ERR_DNS_TRUNCATED : MORVEK_ERR_DNS_IO;
  *rlen = got;
  return 0;
}

int morvek_dns_tls_exchange(const struct sockaddr *server, socklen_t slen, const char *host, int verify,
                            const uint8_t *query, size_t qlen, uint8_t *reply, size_t cap, size_t *rlen,
                            int timeout_ms) {
  if (!server || !query || !reply || !rlen) return -22;
  *rlen = 0;
  if (qlen > 65535) return MORVEK_ERR_DNS_FORMAT;
  if (!s_net || !s_net->tls_open || !s_net->tls_read || !s_net->tls_write || !s_net->tls_close)
    return MORVEK_ERR_DNS_IO;
  int fd = connect_stream(server, slen, timeout_ms);
  if (fd < 0) return MORVEK_ERR_DNS_IO;
  void *conn = nullptr;
  int hs = s_net->tls_open(fd, host ? host : "", verify, &conn);
  // Until the handshake succeeds the descriptor belongs to this function. Afterwards tls_close
  // closes it along with the connection, so closing it here as well could hit a descriptor number
  // already in use again.
  if (hs != 0 || !conn) {
    morvek_sys_close(fd);
    if (hs == -12) return -12;
    return hs == -110 ? MORVEK_ERR_DNS_TIMEOUT : MORVEK_ERR_DNS_IO;
  }
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[qlen + 2]);
  if (!out) {
    s_net->tls_close(conn);
    return -12;
  }
  out[0] = static_cast<uint8_t>(qlen >> 8);
  out[1] = static_cast<uint8_t>(qlen);
  memcpy(out.get() + 2, query, qlen);
  int rc = 0;
  if (s_net->tls_write(conn, out.get(), qlen + 2) != static_cast<ssize_t>(qlen + 2)) rc = MORVEK_ERR_DNS_IO;
  // Fills exactly n bytes, since one TLS read may return fewer. The end of the stream counts as a
  // failure.
  auto read_n = [&](uint8_t *p, size_t n) -> bool {
    for (size_t got = 0; got < n;) {
      ssize_t k = s_net->tls_read(conn, p + got, n - got);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  };
  uint8_t hdr[2];
  size_t want = 0;
  if (rc == 0 && !read_n(hdr, 2)) rc = MORVEK_ERR_DNS_IO;
  if (rc == 0) {
    want = static_cast<size_t>(hdr[0] << 8 | hdr[1]);
    if (want > cap) rc = MORVEK_ERR_DNS_TRUNCATED;
  }
  if (rc == 0 && !read_n(reply, want)) rc = MORVEK_ERR_DNS_IO;
  s_net->tls_close(conn);
  if (rc == 0) *rlen = want;
  return rc;
}

namespace {

// The servers one lookup asks, with the port already applied. Only addresses that could be copied
// are counted, so entries 0 to count - 1 are filled.
struct server_list {
  sockaddr_storage addr[8];
  socklen_t len[8];
  int count = 0;
};

// Candidate names in the order they are asked (at most 7). A name that does
// not fit 255 bytes is never cut into another name: a joined one is left
// out, the name itself gives an empty candidate that fails to build.
int candidates(const char *name, const morvek_dns_conf_t *conf, bool use_search, char out[7][256]) {
  int c = 0;
  // snprintf returns the length it wanted, so a value below 256 means the name fitted with its
  // terminator. A joined name that is too long leaves c alone, and the next put overwrites its
  // slot.
  auto put = [&](const char *a, const char *b) {
    int n = b ? snprintf(out[c], 256, "%s.%s", a, b) : snprintf(out[c], 256, "%s", a);
    if (n >= 0 && n < 256)
      c++;
    else if (!b)
      out[c++][0] = '\0';
  };
  size_t n = strlen(name);
  if ((n && name[n - 1] == '.') || !use_search || conf->search_count == 0) {
    put(name, nullptr);
    return c;
  }
  int dots = 0;
  for (const char *p = name; *p; p++) dots += *p == '.';
  if (dots >= conf->ndots) put(name, nullptr);
  for (int i = 0; i < conf->search_count && c < 7; i++) put(name, conf->search[i]);
  if (dots < conf->ndots && c < 7) put(name, nullptr);
  return c;
}

}  // namespace

int morvek_dns_resolve(const morvek_dns_query_opts_t *opts, const char *name, uint16_t type, uint16_t rclass,
                       morvek_arena_t *arena, uint8_t *reply, size_t cap, size_t *rlen, morvek_dns_msg_t *out) {
  if (!opts || !name || !arena || !reply || !rlen || !out) return -22;
  *rlen = 0;
  if (no_network()) return MORVEK_ERR_DNS_POLICY;
  morvek_dns_conf_t local;
  const morvek_dns_conf_t *conf = opts->conf;
  if (!conf) {
    if (morvek_dns_conf_load(&local, nullptr) != 0) return -22;
    conf = &local;
  }
  int timeout = opts->timeout_ms ? opts->timeout_ms : conf->timeout_ms;
  int attempts = opts->attempts ? opts->attempts : conf->attempts;
  // A server keeps its own port unless another than 53 is asked for.
  int port = opts->port && opts->port != 53 ? opts->port : 0;
  server_list servers;
  if (opts->server) {
    // The private check applies only to a server given by the caller. Configured servers, such as
    // the loopback fallback, are used as they are.
    if (opts->check_server && refused_private(opts->server)) return MORVEK_ERR_DNS_POLICY;
    servers.len[0] = morvek_dns_addr_with_port(opts->server, opts->server_len, port, &servers.addr[0]);
    if (servers.len[0]) servers.count = 1;
  } else {
    for (int i = 0; i < conf->server_count && i < 8; i++) {
      socklen_t l = morvek_dns_addr_with_port(reinterpret_cast<const sockaddr *>(&conf->servers[i]),
                                              conf->server_len[i], port, &servers.addr[servers.count]);
      // A server of another family gives length 0 and is passed over, its slot reused by the next
      // one. With no server left the loops below ask nobody, and the result is the initial -1129.
      if (l) servers.len[servers.count++] = l;
    }
  }
  char names[7][256];
  int ncand = candidates(name, conf, opts->use_search, names);
  // Replies land in scratch space first: the caller's buffer keeps the last
  // reply that parsed, which its parsed records point into.
  std::unique_ptr<uint8_t[]> query(new (std::nothrow) uint8_t[65535]);
  std::unique_ptr<uint8_t[]> got_buf(new (std::nothrow) uint8_t[cap ? cap : 1]);
  if (!query || !got_buf) return -12;
  uint8_t *got = got_buf.get();
  int outcome = MORVEK_ERR_DNS_IO;
  for (int c = 0; c < ncand; c++) {
    if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
    if (!names[c][0] && name[0]) return MORVEK_ERR_DNS_FORMAT;  // too long to ask
    uint16_t id = 0;
    // The query is built once per candidate, so one identifier serves all its servers and
    // attempts.
    if (morvek_dns_new_id(&id) != 0) return MORVEK_ERR_DNS_IO;
    size_t qlen = opts->edns.enabled
                      ? morvek_dns_build_query_edns(query.get(), 65535, id, opts->flags, names[c], type, rclass,
                                                    &opts->edns)
                      : morvek_dns_build_query(query.get(), 65535, id, opts->flags, names[c], type, rclass);
    if (qlen == 0) return MORVEK_ERR_DNS_FORMAT;
    bool next_candidate = false;
    for (int a = 0; a < attempts && !next_candidate; a++) {
      for (int s = 0; s < servers.count; s++) {
        if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
        const sockaddr *sa = reinterpret_cast<const sockaddr *>(&servers.addr[s]);
        size_t n = 0;
        int rc;
        bool tcp = opts->transport == 2;
        if (tcp) {
          rc = morvek_dns_tcp_exchange(sa, servers.len[s], query.get(), qlen, got, cap, &n, timeout);
        } else {
          rc = morvek_dns_udp_exchange(sa, servers.len[s], query.get(), qlen, got, cap, &n, timeout);
          // Any UDP failure, a time-out included, is followed by a try over TCP with the same
          // server, so a silent server can cost both waits. Setting tcp sends the reply through
          // the match check below, which the TCP exchange leaves to its caller.
          if (rc != 0 && opts->transport == 0 && !morvek_intr_check()) {
            rc = morvek_dns_tcp_exchange(sa, servers.len[s], query.get(), qlen, got, cap, &n, timeout);
            tcp = true;
          }
        }
        // Byte 2 is the high half of the flags word, so TC (0x0200) is bit 0x02 there. With UDP
        // only, the next server is tried; otherwise the same server is asked again over TCP for
        // the whole reply.
        if (rc == 0 && !tcp && n > 3 && (got[2] & 0x02) && !opts->ignore_truncation) {
          if (opts->transport != 0) {
            outcome = MORVEK_ERR_DNS_TRUNCATED;
            continue;
          }
          if (morvek_intr_check()) return MORVEK_ERR_DNS_IO;
          rc = morvek_dns_tcp_exchange(sa, servers.len[s], query.get(), qlen, got, cap, &n, timeout);
          tcp = true;
        }
        if (rc != 0) {
          outcome = rc;
          continue;
        }
        // Over UDP the exchange already dropped what does not answer the query.
        if (n < 12 || (tcp && !morvek_dns_reply_matches(query.get(), qlen, got, n, 0))) {
          outcome = MORVEK_ERR_DNS_FORMAT;
          continue;
        }
        morvek_dns_msg_t m;
        rc = morvek_dns_parse(arena, got, n, 0, &m);
        if (rc != 0) {
          outcome = rc;
          continue;
        }
        // Parsed records hold offsets into the message rather than pointers, so they stay valid
        // once the same bytes are copied to the caller's buffer.
        memcpy(reply, got, n);
        *rlen = n;
        *out = m;
        unsigned rcode = m.flags & 0xF;
        if (rcode == 0) return 0;
        // The server says the name does not exist, so the remaining attempts for it are skipped
        // and the next candidate is asked.
        if (rcode == 3) {
          outcome = MORVEK_ERR_DNS_NXDOMAIN;
          next_candidate = true;
        } else {
          outcome = MORVEK_ERR_DNS_SERVFAIL;  // next attempt, from the first server
        }
        break;
      }
    }
  }
  return outcome;
}
