// Host resolver (see resolver.h): literals, the hosts file, then DNS to the
// servers of the resolver configuration with its search list.
// Must never accept a reply that does not echo the query's id and question,
// never take records of names outside the query's CNAME chain, and never
// block longer than 100 ms without looking at the interrupt flag.
#include "net/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/crypto/hmac.h"
#include "runtime/platform/sys.h"
#include "runtime/platform/sys_resolve.h"

namespace {

// The record types use their DNS wire numbers. kMaxCandidates is kMaxSearch plus one: every search
// suffix, and the name as it was typed.
enum { kMaxServers = 3, kMaxSearch = 6, kMaxCandidates = 7, kTypeA = 1, kTypeCname = 5, kTypeAaaa = 28 };

// Filled by read_resolv_conf over the defaults given here. The two arrays start uninitialised, so
// entries at or past nservers and nsearch must not be read. timeout_ms applies to one exchange
// with one server, and attempts counts rounds over the whole server list.
struct settings_t {
  morvek_resolv_server_t servers[kMaxServers];
  int nservers = 0;
  char search[kMaxSearch][128];
  int nsearch = 0;
  // A name with at least this many dots is tried as typed before the search suffixes; one with
  // fewer is tried as typed last.
  int ndots = 1;
  int timeout_ms = 5000;
  int attempts = 1;
};

// -1 when the system has no entropy: a guessable id would invite spoofing.
int query_id() {
  // Unpredictable ids make blind spoofing a guessing game of 1 in 65536 per
  // datagram; the echo checks on the question do the rest.
  uint8_t b[2] = {0, 0};
  if (morvek_rand_bytes(b, sizeof b) < 0) return -1;
  return b[0] << 8 | b[1];
}

// A variable that is set but empty counts as unset. The result points into the environment or at
// the fallback, so it is not to be freed.
const char *env_or(const char *name, const char *fallback) {
  const char *v = getenv(name);
  return (v && *v) ? v : fallback;
}

// Any value that is not a plain decimal from 1 to 65535 falls back to 53: "0", "80a" and "70000"
// all give 53. The range check inside the loop stops at the first excess digit, so a long string
// of digits cannot overflow n.
int env_port() {
  const char *v = getenv("MORVEK_DNS_PORT");
  if (!v || !*v) return 53;
  long n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return 53;
    n = n * 10 + (*p - '0');
    if (n > 65535) return 53;
  }
  return (n >= 1) ? (int)n : 53;
}

// a4 and a6 are two views of the same storage; the family that parses decides which one is filled
// and what len is. The port is set to 53 here, and read_resolv_conf overwrites it later when
// another port is configured. Host names are refused, since resolving them would need this
// resolver.
bool parse_server(const char *text, morvek_resolv_server_t *s) {
  memset(s, 0, sizeof *s);
  struct sockaddr_in *a4 = (struct sockaddr_in *)&s->addr;
  struct sockaddr_in6 *a6 = (struct sockaddr_in6 *)&s->addr;
  if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(53);
    s->len = sizeof *a4;
    return true;
  }
  if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(53);
    s->len = sizeof *a6;
    return true;
  }
  return false;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Strips leading blanks and one trailing line feed; NULL for lines to skip.
char *trim_line(char *line, bool semicolon_comments) {
  char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  // The tests run before the line feed is cut, so a blank line is recognised by its '\n'. The
  // result points into the caller's buffer and lasts until the next line is read into it.
  if (*p == '\0' || *p == '\n' || *p == '#' || (semicolon_comments && *p == ';')) return nullptr;
  size_t n = strlen(p);
  if (n > 0 && p[n - 1] == '\n') p[n - 1] = '\0';
  return p;
}

// A file that cannot be opened is not an error: the defaults stay and the loopback server below is
// used. Unknown keywords, and keywords with no value, are passed over.
void read_resolv_conf(settings_t *st) {
  FILE *f = fopen(env_or("MORVEK_DNS_RESOLV_CONF", "/etc/resolv.conf"), "re");
  if (f) {
    char line[512];
    while (fgets(line, sizeof line, f)) {
      char *p = trim_line(line, true);
      if (!p) continue;
      char *sp = strpbrk(p, " \t");
      if (!sp) continue;
      *sp = '\0';
      char *val = sp + 1;
      while (*val == ' ' || *val == '\t') val++;
      size_t n = strlen(val);
      while (n > 0 && strchr(" \t\r\n", val[n - 1])) val[--n] = '\0';
      if (strcmp(p, "nameserver") == 0) {
        // The address is parsed straight into the next free slot, but the slot is counted only on
        // success, so a bad address is overwritten by the next nameserver line. Servers after the
        // third are ignored.
        if (st->nservers < kMaxServers && parse_server(val, &st->servers[st->nservers])) st->nservers++;
      } else if (strcmp(p, "search") == 0 || strcmp(p, "domain") == 0) {
        // "domain" takes its whole value as one suffix, while "search" is split at blanks. Both
        // add to the same list, in file order.
        bool whole = strcmp(p, "domain") == 0;
        char *save = nullptr;
        for (char *w = whole ? val : strtok_r(val, " \t", &save); w && *w;
             w = whole ? nullptr : strtok_r(nullptr, " \t", &save)) {
          if (st->nsearch >= kMaxSearch) break;
          // The precision of 127 leaves room for the terminating NUL in the 128-byte slot; a
          // longer suffix is cut.
          snprintf(st->search[st->nsearch++], sizeof st->search[0], "%.127s", w);
        }
      } else if (strcmp(p, "options") == 0) {
        char *save = nullptr;
        for (char *w = strtok_r(val, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
          // atoi yields 0 for text that is not a number, and clamp then lifts it to the lower
          // bound. "timeout:" is in seconds: 2 becomes 2000 ms, 0 becomes 1000 ms and 90 becomes
          // 60000 ms.
          if (strncmp(w, "ndots:", 6) == 0)
            st->ndots = clamp(atoi(w + 6), 0, 15);
          else if (strncmp(w, "timeout:", 8) == 0)
            st->timeout_ms = clamp(atoi(w + 8), 1, 60) * 1000;
          else if (strncmp(w, "attempts:", 9) == 0)
            st->attempts = clamp(atoi(w + 9), 1, 10);
        }
      }
    }
    fclose(f);
  }
  // From here on there is at least one server, which the query loop needs in order to send
  // anything.
  if (st->nservers == 0) {
    parse_server("127.0.0.1", &st->servers[0]);
    st->nservers = 1;
  }
  // The override applies to every server, the loopback default included, so it has to come after
  // the list is complete.
  int port = env_port();
  if (port != 53)
    for (int i = 0; i < st->nservers; i++) {
      if (st->servers[i].addr.ss_family == AF_INET)
        ((struct sockaddr_in *)&st->servers[i].addr)->sin_port = htons((uint16_t)port);
      else
        ((struct sockaddr_in6 *)&st->servers[i].addr)->sin6_port = htons((uint16_t)port);
    }
}

// Encodes the query; its length, or -1 when the name breaks the label rules.
int build_query(const char *name, int qtype, int id, uint8_t *q, size_t cap) {
  // The 512 limit in the checks below is fixed, so a smaller buffer is refused up front. For
  // "example.com" the result is 12 header bytes, 1+7 and 1+3 for the labels, 1 for the root and 4
  // for type and class, 29 in all.
  if (cap < 512) return -1;
  size_t n = 0;
  // The id goes first, high byte first. 0x01 in the third byte is the recursion-desired bit: the
  // configured server is asked to do the full lookup. The count that follows announces one
  // question.
  uint8_t hdr[12] = {(uint8_t)(id >> 8), (uint8_t)id, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(q, hdr, 12);
  n = 12;
  const char *p = name;
  size_t len = strlen(name);
  // One trailing dot is dropped, so "example.com." and "example.com" encode alike. An empty name
  // or "." skips the loop and asks for the root.
  if (len > 0 && name[len - 1] == '.') len--;
  size_t i = 0;
  while (i < len) {
    size_t j = i;
    while (j < len && p[j] != '.') j++;
    size_t lab = j - i;
    if (lab < 1 || lab > 63) return -1;
    // The 5 bytes kept free are the root label plus type and class, which are written after the
    // loop.
    if (n + 1 + lab + 5 > 512) return -1;
    q[n++] = (uint8_t)lab;
    memcpy(q + n, p + i, lab);
    n += lab;
    i = j + 1;
    // With "a..", one dot is stripped above and "a." is left. After label "a", j is 1 and i
    // becomes 2, equal to len, so the loop would end without having seen the empty label.
    if (j < len && i == len) return -1;  // "a..": empty label after a dot
  }
  if (n + 5 > 512) return -1;
  q[n++] = 0;
  q[n++] = (uint8_t)(qtype >> 8);
  q[n++] = (uint8_t)qtype;
  q[n++] = 0;
  q[n++] = 1;
  return (int)n;
}

// Reads the (possibly compressed) name at `off` as lower-case dotted text
// without the trailing dot. False on any malformed encoding.
bool read_name(const uint8_t *msg, size_t len, size_t off, std::string *out) {
  // An empty result together with true means the root name.
  out->clear();
  int jumps = 0;
  while (true) {
    if (off >= len) return false;
    uint8_t c = msg[off];
    if (c == 0) return true;
    if ((c & 0xc0) == 0xc0) {
      // The jump limit is what ends a chain of pointers that loops back on itself.
      if (off + 1 >= len || ++jumps > 16) return false;
      // A pointer holds a 14-bit offset from the start of the message: bytes c0 0c lead to offset
      // 12, where the question's name starts.
      off = (size_t)((c & 0x3f) << 8 | msg[off + 1]);
      continue;
    }
    // Top bits 01 and 10 are neither a plain label nor a pointer, so the name counts as malformed.
    // From here on c is at most 63.
    if (c & 0xc0) return false;
    if (off + 1 + c > len) return false;
    if (!out->empty()) out->push_back('.');
    for (size_t k = 0; k < c; k++) {
      char ch = (char)msg[off + 1 + k];
      if (ch >= 'A' && ch <= 'Z') ch = (char)(ch - 'A' + 'a');
      out->push_back(ch);
    }
    if (out->size() > 1024) return false;
    off += 1 + c;
  }
}

// Gives the same form as read_name, lower case and no trailing dot, so names can be compared byte
// by byte: "Example.COM." becomes "example.com".
std::string lower_name(const char *name) {
  std::string s(name);
  if (!s.empty() && s.back() == '.') s.pop_back();
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// A reply belongs to our query only when its id, response bit and question
// echo what was sent; anything else is someone else's datagram.
bool reply_echoes(const uint8_t *r, size_t n, int id, const std::string &qname, int qtype) {
  // Twelve bytes is the fixed DNS header. Callers rely on this check when they later read the flag
  // bytes of an accepted reply without testing its size again.
  if (n < 12 || be16(r) != id || !(r[2] & 0x80) || be16(r + 4) != 1) return false;
  std::string got;
  if (!read_name(r, n, 12, &got) || got != qname) return false;
  // read_name gives the text but not where the name ends, so the name is walked a second time to
  // find the type and class behind it. Class 1 is Internet, as build_query asks.
  int off = morvek_resolv_skip_name(r, n, 12);
  if (off < 0 || (size_t)off + 4 > n) return false;
  return be16(r + off) == qtype && be16(r + off + 2) == 1;
}

void free_list(struct addrinfo *ai) { morvek_resolv_freeaddrinfo(ai); }

// Parses a reply already known to echo the query. Returns records appended
// or a MORVEK_RESOLV_ code; the caller moves on to the next server on -2/-3.
int take_answers(const uint8_t *r, size_t n, const std::string &qname, int qtype, struct addrinfo ***tail,
                 int socktype, int protocol) {
  // The low four bits of the fourth byte are the response code. 3 says the name does not exist,
  // which is a final answer; any other non-zero code only says that this server could not help.
  int rcode = r[3] & 0x0f;
  if (rcode == 3) return MORVEK_RESOLV_NXDOMAIN;
  if (rcode != 0) return MORVEK_RESOLV_NO_ANSWER;
  int qd = be16(r + 4), an = be16(r + 6);
  size_t off = 12;
  for (int i = 0; i < qd; i++) {
    int o = morvek_resolv_skip_name(r, n, off);
    if (o < 0 || (size_t)o + 4 > n) return MORVEK_RESOLV_MALFORMED;
    off = (size_t)o + 4;
  }
  // data and dlen locate the record's payload inside the message. Offsets are kept, not a copy of
  // the payload, because a CNAME target may hold compression pointers that make sense only within
  // the whole message.
  struct rec_t {
    std::string owner;
    int type;
    size_t data, dlen;
  };
  std::vector<rec_t> recs;
  for (int i = 0; i < an; i++) {
    rec_t rec;
    if (!read_name(r, n, off, &rec.owner)) return MORVEK_RESOLV_MALFORMED;
    int o = morvek_resolv_skip_name(r, n, off);
    // The 10 bytes after the owner are type (2), class (2), time to live (4) and data length (2).
    if (o < 0 || (size_t)o + 10 > n) return MORVEK_RESOLV_MALFORMED;
    rec.type = be16(r + o);
    int cls = be16(r + o + 2);
    rec.dlen = be16(r + o + 8);
    rec.data = (size_t)o + 10;
    if (rec.data + rec.dlen > n) return MORVEK_RESOLV_MALFORMED;
    off = rec.data + rec.dlen;
    // A record of another class is dropped here, after off has moved past it, so the ones behind
    // it are still read correctly.
    if (cls == 1) recs.push_back(rec);
  }
  // The CNAME chain from the queried name; only its names may own addresses.
  std::vector<std::string> chain{qname};
  // Each pass follows one CNAME from the chain's last name, so the records may come in any order.
  // With www -> web and web -> host, the chain grows to www, web, host and the third pass finds
  // nothing to follow. A target already in the chain ends the walk, and 16 passes bound its
  // length.
  for (size_t step = 0; step < 16; step++) {
    bool moved = false;
    for (const rec_t &rec : recs) {
      if (rec.type != kTypeCname || rec.owner != chain.back()) continue;
      std::string target;
      if (!read_name(r, n, rec.data, &target)) return MORVEK_RESOLV_MALFORMED;
      bool seen = false;
      for (const std::string &c : chain) seen = seen || c == target;
      if (seen) break;
      chain.push_back(target);
      moved = true;
      break;
    }
    if (!moved) break;
  }
  int added = 0;
  for (const rec_t &rec : recs) {
    if (rec.type != qtype) continue;
    bool in_chain = false;
    for (const std::string &c : chain) in_chain = in_chain || c == rec.owner;
    if (!in_chain) continue;
    struct addrinfo *ai = nullptr;
    // The payload size must fit the type before 4 or 16 bytes are copied from it. A record of the
    // wrong size is skipped without failing the reply. The port stays 0 until set_port runs.
    if (qtype == kTypeA && rec.dlen == 4)
      ai = morvek_resolv_ai_v4(r + rec.data, 0, socktype, protocol);
    else if (qtype == kTypeAaaa && rec.dlen == 16)
      ai = morvek_resolv_ai_v6(r + rec.data, 0, socktype, protocol);
    if (!ai) continue;
    **tail = ai;
    *tail = &ai->ai_next;
    added++;
  }
  // 0 is a valid result: the server answered but has no address of this type for the name.
  return added;
}

// Waits up to the deadline for `events`, in slices of at most 100 ms so that
// an interrupt is seen. 1 ready, 0 deadline passed, -4 interrupted, -1 error.
int wait_fd(int fd, short events, int64_t deadline) {
  while (true) {
    // The flag is looked at before the deadline, so an interrupt wins when both apply. With 250 ms
    // left, the polls last about 100, 100 and 50 ms.
    if (morvek_intr_check()) return -4;
    int64_t left = deadline - morvek_sys_now_ms();
    if (left <= 0) return 0;
    struct pollfd pfd = {fd, events, 0};
    int rc = poll(&pfd, 1, (int)(left < 100 ? left : 100));
    // Ready also covers an error or hang-up on the descriptor; the caller's next send, recv or
    // getsockopt reports which it was.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

// One UDP exchange with one server. Replies that fail the echo check are
// dropped and the wait goes on to the deadline. Result codes as the query;
// 1 in *truncated asks for the TCP retry.
int udp_exchange(const morvek_resolv_server_t *srv, const uint8_t *q, int qlen, int id, const std::string &qname,
                 int qtype, int timeout_ms, std::vector<uint8_t> *reply, bool *interrupted) {
  int fd = socket(srv->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return MORVEK_RESOLV_NO_ANSWER;
  // connect on a datagram socket sends nothing. It makes the kernel pass on only datagrams from
  // this server's address and port, and lets an unreachable port show up as a recv error.
  if (connect(fd, (const struct sockaddr *)&srv->addr, srv->len) != 0 || send(fd, q, (size_t)qlen, 0) != qlen) {
    close(fd);
    return MORVEK_RESOLV_NO_ANSWER;
  }
  // The deadline is absolute, so a stream of unrelated datagrams cannot prolong the wait.
  int64_t deadline = morvek_sys_now_ms() + timeout_ms;
  uint8_t buf[4096];
  while (true) {
    int w = wait_fd(fd, POLLIN, deadline);
    if (w <= 0) {
      close(fd);
      if (w == -4) *interrupted = true;
      return MORVEK_RESOLV_NO_ANSWER;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // Readiness may turn out to be false. As the socket does not block, recv then returns at
      // once and the loop goes back to wait_fd, where interrupt and deadline are checked.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      close(fd);  // e.g. ICMP port unreachable
      return MORVEK_RESOLV_NO_ANSWER;
    }
    if (!reply_echoes(buf, (size_t)n, id, qname, qtype)) continue;
    close(fd);
    reply->assign(buf, buf + n);
    return 0;
  }
}

// Moves exactly len bytes or fails; partial transfers are continued from done. When reading, a
// peer that closes early gives n == 0 and counts as failure. MSG_NOSIGNAL turns a closed
// connection into an error return where SIGPIPE could end the process.
bool tcp_io(int fd, uint8_t *buf, size_t len, bool writing, int64_t deadline, bool *interrupted) {
  size_t done = 0;
  while (done < len) {
    int w = wait_fd(fd, writing ? POLLOUT : POLLIN, deadline);
    if (w <= 0) {
      if (w == -4) *interrupted = true;
      return false;
    }
    ssize_t n = writing ? send(fd, buf + done, len - done, MSG_NOSIGNAL) : recv(fd, buf + done, len - done, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += (size_t)n;
  }
  return true;
}

// The same question over TCP (2-byte length framing) after a truncated reply.
int tcp_exchange(const morvek_resolv_server_t *srv, const uint8_t *q, int qlen, int id, const std::string &qname,
                 int qtype, int timeout_ms, std::vector<uint8_t> *reply, bool *interrupted) {
  int fd = socket(srv->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return MORVEK_RESOLV_NO_ANSWER;
  // This one deadline covers the connect, the send and both reads together.
  int64_t deadline = morvek_sys_now_ms() + timeout_ms;
  int rc = connect(fd, (const struct sockaddr *)&srv->addr, srv->len);
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd);
    return MORVEK_RESOLV_NO_ANSWER;
  }
  // A non-blocking connect is normally still in progress here. The socket turns writable when the
  // attempt ends, whether it worked or not, so SO_ERROR has to be read to learn the outcome.
  if (rc != 0) {
    int w = wait_fd(fd, POLLOUT, deadline);
    int err = 0;
    socklen_t el = sizeof err;
    if (w <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) {
      if (w == -4) *interrupted = true;
      close(fd);
      return MORVEK_RESOLV_NO_ANSWER;
    }
  }
  // Prefix and query go out from one buffer. A query of 300 bytes gets the prefix 1, 44, since 1 *
  // 256 + 44 = 300.
  std::vector<uint8_t> out(2 + (size_t)qlen);
  out[0] = (uint8_t)(qlen >> 8);
  out[1] = (uint8_t)qlen;
  memcpy(out.data() + 2, q, (size_t)qlen);
  uint8_t lenb[2];
  bool ok = tcp_io(fd, out.data(), out.size(), true, deadline, interrupted) &&
            tcp_io(fd, lenb, 2, false, deadline, interrupted);
  if (ok) {
    // The prefix has 16 bits, so a reply takes at most 65535 bytes. A length of 0 passes the read
    // and is then refused by reply_echoes as shorter than a header.
    reply->resize(be16(lenb));
    ok = tcp_io(fd, reply->data(), reply->size(), false, deadline, interrupted);
  }
  close(fd);
  if (!ok) return MORVEK_RESOLV_NO_ANSWER;
  // A stream carries only our answer, so a mismatch means a broken server.
  if (!reply_echoes(reply->data(), reply->size(), id, qname, qtype)) return MORVEK_RESOLV_MALFORMED;
  return 0;
}

// Node and socket address are two separate allocations, and morvek_resolv_freeaddrinfo releases
// both. calloc leaves ai_next and ai_canonname NULL, which the list walk and the free depend on.
struct addrinfo *new_ai(int family, const void *addr, uint16_t port_be, int socktype, int protocol) {
  struct addrinfo *ai = (struct addrinfo *)calloc(1, sizeof *ai);
  if (!ai) return nullptr;
  socklen_t len = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
  struct sockaddr *sa = (struct sockaddr *)calloc(1, len);
  if (!sa) {
    free(ai);
    return nullptr;
  }
  if (family == AF_INET) {
    struct sockaddr_in *a = (struct sockaddr_in *)sa;
    a->sin_family = AF_INET;
    a->sin_port = port_be;
    memcpy(&a->sin_addr, addr, 4);
  } else {
    struct sockaddr_in6 *a = (struct sockaddr_in6 *)sa;
    a->sin6_family = AF_INET6;
    a->sin6_port = port_be;
    memcpy(&a->sin6_addr, addr, 16);
  }
  ai->ai_family = family;
  ai->ai_socktype = socktype;
  ai->ai_protocol = protocol;
  ai->ai_addrlen = len;
  ai->ai_addr = sa;
  return ai;
}

void set_port(struct addrinfo *list, uint16_t port_be) {
  for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) ((struct sockaddr_in *)ai->ai_addr)->sin_port = port_be;
    if (ai->ai_family == AF_INET6) ((struct sockaddr_in6 *)ai->ai_addr)->sin6_port = port_be;
  }
}

// *tail is the address of the slot that ends the list, either the head pointer or the last node's
// ai_next. Filling the slot and moving *tail to the new node keeps the order without walking the
// list. A NULL node, from a failed allocation, is left out.
void append(struct addrinfo ***tail, struct addrinfo *ai) {
  if (!ai) return;
  **tail = ai;
  *tail = &ai->ai_next;
}

void read_hosts(const char *node, bool want4, bool want6, int socktype, int protocol, struct addrinfo ***tail) {
  FILE *f = fopen(env_or("MORVEK_DNS_HOSTS", "/etc/hosts"), "re");
  if (!f) return;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    char *p = trim_line(line, false);
    if (!p) continue;
    char *save = nullptr;
    char *addr = strtok_r(p, " \t", &save);
    if (!addr) continue;
    for (char *name = strtok_r(nullptr, " \t", &save); name; name = strtok_r(nullptr, " \t", &save)) {
      // After a match the rest of the line is skipped, but later lines are still read, so a host
      // listed once with an IPv4 and once with an IPv6 address yields both, in file order.
      if (strcasecmp(name, node) != 0) continue;
      uint8_t buf[16];
      if (want4 && inet_pton(AF_INET, addr, buf) == 1)
        append(tail, morvek_resolv_ai_v4(buf, 0, socktype, protocol));
      else if (want6 && inet_pton(AF_INET6, addr, buf) == 1)
        append(tail, morvek_resolv_ai_v6(buf, 0, socktype, protocol));
      break;
    }
  }
  fclose(f);
}

// Turns a query result into a getaddrinfo error. Counts of 0 and above give 0, meaning that no
// error is to be remembered.
int outcome_code(int r) {
  switch (r) {
    case MORVEK_RESOLV_NXDOMAIN: return EAI_NONAME;
    case MORVEK_RESOLV_NO_ANSWER: return EAI_AGAIN;
    case MORVEK_RESOLV_MALFORMED: return EAI_FAIL;
    default: return 0;
  }
}

}  // namespace

int morvek_resolv_skip_name(const uint8_t *msg, size_t len, size_t off) {
  if (!msg) return -1;
  int jumps = 0;
  size_t after_first_ptr = 0;
  while (true) {
    if (off >= len) return -1;
    uint8_t c = msg[off];
    // The result is where the name ends in its original place. A plain "www" at offset 12 ends at
    // 17: one length byte, three letters and the zero. A name that is a pointer at 30 ends at 32,
    // wherever it points.
    if (c == 0) return (int)(jumps ? after_first_ptr : off + 1);
    if ((c & 0xc0) == 0xc0) {
      if (off + 1 >= len) return -1;
      size_t target = (size_t)((c & 0x3f) << 8 | msg[off + 1]);
      if (target >= len || ++jumps > 16) return -1;
      // Only the first pointer fixes the end, since it is the last part of the name stored in
      // place; later jumps happen elsewhere in the message.
      if (jumps == 1) after_first_ptr = off + 2;
      off = target;
      continue;
    }
    if (c & 0xc0) return -1;
    off += 1 + c;
    if (off >= len) return -1;
  }
}

struct addrinfo *morvek_resolv_ai_v4(const void *addr4, uint16_t port_be, int socktype, int protocol) {
  return addr4 ? new_ai(AF_INET, addr4, port_be, socktype, protocol) : nullptr;
}

struct addrinfo *morvek_resolv_ai_v6(const void *addr16, uint16_t port_be, int socktype, int protocol) {
  return addr16 ? new_ai(AF_INET6, addr16, port_be, socktype, protocol) : nullptr;
}

void morvek_resolv_freeaddrinfo(struct addrinfo *list) {
  while (list) {
    struct addrinfo *next = list->ai_next;
    free(list->ai_addr);
    free(list->ai_canonname);
    free(list);
    list = next;
  }
}

// Asks each server in turn, for the given number of rounds, until one gives a usable answer.
// Returns the number of records added at *tail, 0 included, or the latest failure code. With three
// silent servers, one attempt and 5000 ms, the wait adds up to about 15 seconds.
int morvek_resolv_udp_query(const char *name, int qtype, const morvek_resolv_server_t *servers, int count,
                            int timeout_ms, int attempts, struct addrinfo ***tail, int socktype, int protocol) {
  if (!name || !tail || !*tail) return MORVEK_RESOLV_MALFORMED;
  uint8_t q[512];
  int id = query_id();
  if (id < 0) return MORVEK_RESOLV_NO_ANSWER;
  // The query is built once, so every server and every round gets the same bytes and id. A name
  // that cannot be encoded is reported before anything is sent.
  int qlen = build_query(name, qtype, id, q, sizeof q);
  if (qlen < 0) return MORVEK_RESOLV_MALFORMED;
  if (attempts < 1 || !servers || count < 1) return MORVEK_RESOLV_NO_ANSWER;
  std::string qname = lower_name(name);
  int last = MORVEK_RESOLV_NO_ANSWER;
  for (int a = 0; a < attempts; a++) {
    for (int s = 0; s < count; s++) {
      if (morvek_intr_check()) return MORVEK_RESOLV_NO_ANSWER;
      std::vector<uint8_t> reply;
      bool intr = false;
      int rc = udp_exchange(&servers[s], q, qlen, id, qname, qtype, timeout_ms, &reply, &intr);
      if (intr) return MORVEK_RESOLV_NO_ANSWER;
      // 0x02 is the truncation bit. Reading the third byte is fine here because a result of 0
      // means that reply_echoes accepted at least 12 bytes.
      if (rc == 0 && (reply[2] & 0x02)) {
        // Truncated: the full answer only comes over TCP.
        rc = tcp_exchange(&servers[s], q, qlen, id, qname, qtype, timeout_ms, &reply, &intr);
        if (intr) return MORVEK_RESOLV_NO_ANSWER;
      }
      if (rc != 0) {
        last = rc;
        continue;
      }
      struct addrinfo *first = nullptr, **t = &first;
      int got = take_answers(reply.data(), reply.size(), qname, qtype, &t, socktype, protocol);
      // A statement that the name does not exist ends the query at once; the other failures go on
      // to the next server.
      if (got == MORVEK_RESOLV_NXDOMAIN) return got;
      if (got < 0) {
        free_list(first);
        last = got;
        continue;
      }
      // With no records, t still points at the local variable first, and handing that to the
      // caller would leave its tail dangling after return. Once there is a node, t points into the
      // last one on the heap.
      if (first) {
        **tail = first;
        *tail = t;
      }
      return got;
    }
  }
  return last;
}

int morvek_resolv_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                              struct addrinfo **out) {
  if (!out) return EAI_FAIL;
  *out = nullptr;
  int family = 0, socktype = SOCK_STREAM, protocol = IPPROTO_TCP, flags = 0;
  if (hints) {
    // A family of 0 is AF_UNSPEC, so a call without hints asks for both IPv4 and IPv6.
    family = hints->ai_family;
    flags = hints->ai_flags;
    if ((hints->ai_socktype == 0 && hints->ai_protocol == 0) || hints->ai_socktype == SOCK_STREAM) {
      socktype = SOCK_STREAM;
      protocol = IPPROTO_TCP;
    } else if (hints->ai_socktype == SOCK_DGRAM) {
      socktype = SOCK_DGRAM;
      protocol = IPPROTO_UDP;
    } else {
      socktype = hints->ai_socktype;
      protocol = hints->ai_protocol;
    }
  }
  bool want4 = family == AF_UNSPEC || family == AF_INET;
  bool want6 = family == AF_UNSPEC || family == AF_INET6;

  uint16_t port_be = 0;
  if (service && *service) {
    long v = 0;
    for (const char *p = service; *p; p++) {
      // Only numeric services are known: "443" works, "https" gives EAI_NONAME. As in env_port,
      // the limit inside the loop prevents overflow.
      if (*p < '0' || *p > '9') return EAI_NONAME;
      v = v * 10 + (*p - '0');
      if (v > 65535) return EAI_NONAME;
    }
    port_be = htons((uint16_t)v);
  }

  struct addrinfo *list = nullptr, **tail = &list;
  if (!node) {
    static const uint8_t any4[4] = {0, 0, 0, 0}, lo4[4] = {127, 0, 0, 1};
    static const uint8_t any6[16] = {0}, lo6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Without a node, a passive caller gets the wildcard address to bind to and any other caller
    // gets loopback.
    bool passive = flags & AI_PASSIVE;
    if (want4) append(&tail, morvek_resolv_ai_v4(passive ? any4 : lo4, port_be, socktype, protocol));
    if (want6) append(&tail, morvek_resolv_ai_v6(passive ? any6 : lo6, port_be, socktype, protocol));
    if (!list) return EAI_FAMILY;
    *out = list;
    return 0;
  }
  if (!want4 && !want6) return EAI_NONAME;

  uint8_t buf[16];
  if (want4 && inet_pton(AF_INET, node, buf) == 1) {
    *out = morvek_resolv_ai_v4(buf, port_be, socktype, protocol);
    return *out ? 0 : EAI_MEMORY;
  }
  if (want6 && inet_pton(AF_INET6, node, buf) == 1) {
    *out = morvek_resolv_ai_v6(buf, port_be, socktype, protocol);
    return *out ? 0 : EAI_MEMORY;
  }

  // A match in the hosts file settles the lookup, even if it covers just one of the wanted
  // families; DNS is then not asked.
  read_hosts(node, want4, want6, socktype, protocol, &tail);
  if (list) {
    set_port(list, port_be);
    *out = list;
    return 0;
  }

  settings_t st;
  read_resolv_conf(&st);

  std::vector<std::string> names;
  int dots = 0;
  for (const char *p = node; *p; p++) dots += *p == '.';
  if (st.nsearch == 0) {
    names.emplace_back(node);
  } else if (dots >= st.ndots) {
    names.emplace_back(node);
    for (int i = 0; i < st.nsearch && (int)names.size() < kMaxCandidates - 1; i++)
      names.push_back(std::string(node) + "." + st.search[i]);
  } else {
    for (int i = 0; i < st.nsearch; i++) names.push_back(std::string(node) + "." + st.search[i]);
    names.emplace_back(node);
  }

  int outcome = 0;
  for (const std::string &name : names) {
    if (morvek_intr_check()) {
      outcome = EAI_AGAIN;
      break;
    }
    if (want4) {
      int r = morvek_resolv_udp_query(name.c_str(), kTypeA, st.servers, st.nservers, st.timeout_ms, st.attempts,
                                      &tail, socktype, protocol);
      if (r > 0) {
        // Once the name has IPv4 addresses, it is the chosen candidate. IPv6 addresses are added
        // behind them if there are any, and a failure of this second query is ignored because the
        // lookup has already succeeded.
        if (want6)
          morvek_resolv_udp_query(name.c_str(), kTypeAaaa, st.servers, st.nservers, st.timeout_ms, st.attempts,
                                  &tail, socktype, protocol);
        break;
      }
      outcome = outcome_code(r);
    }
    if (want6) {
      int r = morvek_resolv_udp_query(name.c_str(), kTypeAaaa, st.servers, st.nservers, st.timeout_ms,
                                      st.attempts, &tail, socktype, protocol);
      if (r > 0) break;
      // Overwrites the result of earlier queries, so the error returned at the end is that of the
      // last one made.
      outcome = outcome_code(r);
    }
  }
  if (list) {
    // Records from hosts and DNS are built with port 0; the requested port goes into all of them
    // here, once the list is final.
    set_port(list, port_be);
    *out = list;
    return 0;
  }
  // outcome is 0 when the last query was answered without a matching record; that too is reported
  // as name not known.
  return outcome ? outcome : EAI_NONAME;
}

namespace {
// The table's address is handed to the platform layer, so it needs static storage. It is constant
// data, ready before the installer's constructor runs.
const morvek_sys_resolver_t s_table = {morvek_resolv_getaddrinfo, morvek_resolv_freeaddrinfo};
// Installed when the program starts, so nothing has to remember a step.
const struct installer {
  installer() { morvek_resolv_install(); }
} s_installer;
}  // namespace

void morvek_resolv_install(void) { morvek_sys_set_resolver(&s_table); }

// The linked-in TLS library names the system resolver for its own host
// lookups; the link sends those names here (see the build's --wrap list), so
// no lookup in the program bypasses this resolver and its fixtures.
extern "C" {
// C linkage keeps these names unmangled, as the linker's wrap option expects. The definitions
// below take it over from these declarations.
int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **out);
void __wrap_freeaddrinfo(struct addrinfo *list);
int __wrap_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                       socklen_t servlen, int flags);
struct hostent *__wrap_gethostbyname(const char *name);
}

int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **out) {
  return morvek_resolv_getaddrinfo(node, service, hints, out);
}

// Lists from __wrap_getaddrinfo come from new_ai, so they have to be released by the matching
// function here.
void __wrap_freeaddrinfo(struct addrinfo *list) { morvek_resolv_freeaddrinfo(list); }

// Numeric answers only: there is no reverse lookup.
int __wrap_getnameinfo(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen, char *serv,
                       socklen_t servlen, int flags) {
  if (!sa) return EAI_FAIL;
  // A caller that insists on a name cannot be served, so it gets an error and not a number.
  if (flags & NI_NAMEREQD) return EAI_NONAME;
  const void *addr = nullptr;
  uint16_t port_be = 0;
  // The length is checked before the cast, so a short address structure is refused with EAI_FAMILY
  // and not read past its end.
  if (sa->sa_family == AF_INET && salen >= static_cast<socklen_t>(sizeof(struct sockaddr_in))) {
    const auto *in4 = reinterpret_cast<const struct sockaddr_in *>(sa);
    addr = &in4->sin_addr;
    port_be = in4->sin_port;
  } else if (sa->sa_family == AF_INET6 && salen >= static_cast<socklen_t>(sizeof(struct sockaddr_in6))) {
    const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
    addr = &in6->sin6_addr;
    port_be = in6->sin6_port;
  } else {
    return EAI_FAMILY;
  }
  if (host && hostlen && !inet_ntop(sa->sa_family, addr, host, hostlen)) return EAI_OVERFLOW;
  if (serv && servlen) {
    int n = snprintf(serv, servlen, "%u", static_cast<unsigned>(ntohs(port_be)));
    // snprintf returns the length the text needs without the NUL. Port 8080 in a 4-byte buffer
    // returns 4, which is not below 4, so the cut text is reported as overflow; 5 bytes are
    // enough.
    if (n < 0 || static_cast<socklen_t>(n) >= servlen) return EAI_OVERFLOW;
  }
  return 0;
}

// Fails for every name, so code linked to this old call gets no lookup; the error is left in
// h_errno, where callers of gethostbyname look for it.
struct hostent *__wrap_gethostbyname(const char *name) {
  (void)name;
  h_errno = NO_RECOVERY;
  return nullptr;
}
