// Stub lookups, exchanges and zone transfers of the DNS library against
// scripted servers on loopback: tools/dns_fixture.py for lookups (spoofed,
// truncated, failing replies) and tests/fixtures/dns/xfr_fixture.py for
// transfers (cut, split, refused, up-to-date).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

// A fixture script that prints its port first; killed on scope end.
class Script {
 public:
  explicit Script(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char *> av;
      for (std::string &a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      execvp(av[0], av.data());
      _exit(127);
    }
    close(fds[1]);
    std::string line;
    char c;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = atoi(line.c_str());
  }
  ~Script() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string source(const char *rel) { return std::string(MORVEK_TEST_SOURCE_DIR) + "/" + rel; }

sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A DNS fixture with a zone of its own and a query log.
struct Dns {
  testkit::TempDir dir;
  std::unique_ptr<Script> script;
  explicit Dns(const std::string &zone) {
    testkit::write_file(dir.file("zone.json"), zone);
    script = std::make_unique<Script>(std::vector<std::string>{
        "python3", source("tools/dns_fixture.py"), "--zone", dir.file("zone.json"), "--log", dir.file("log")});
  }
  int port() const { return script->port(); }
  std::string log() const { return testkit::read_file(dir.file("log")); }
};

struct Lookup {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  std::vector<uint8_t> reply = std::vector<uint8_t>(65535);
  size_t len = 0;
  morvek_dns_msg_t m{};
  int rc = 0;
  Lookup(const morvek_dns_query_opts_t &q, const char *name, uint16_t type = 1) {
    rc = morvek_dns_resolve(&q, name, type, 1, arena.get(), reply.data(), reply.size(), &len, &m);
  }
  std::string first_answer() const {
    char out[256];
    if (m.ancount == 0) return "";
    const char *t = morvek_dns_format_rdata(reply.data(), len, &m.answers[0], 0, out, sizeof out);
    return t ? t : "";
  }
};

// Settings naming only the fixture (timeouts short, one attempt).
struct Opts {
  morvek_dns_conf_t conf{};
  sockaddr_in addr{};
  morvek_dns_query_opts_t q{};
  explicit Opts(int port, int transport = 0) {
    conf.server_count = 1;
    addr = loopback(port);
    memcpy(&conf.servers[0], &addr, sizeof addr);
    conf.server_len[0] = sizeof addr;
    conf.ndots = 1;
    conf.timeout_ms = 1500;
    conf.attempts = 1;
    q.conf = &conf;
    q.port = port;
    q.flags = MORVEK_DNS_FLAG_RD;
    q.transport = transport;
  }
};

const char *kZone = R"({"records": [["host.test", "A", "192.0.2.1"], ["alias.test", "CNAME", "host.test"],
  ["spoof.test", "A", "192.0.2.7"], ["tcpspoof.test", "A", "192.0.2.8"], ["db.corp.test", "A", "192.0.2.9"]],
  "spoof": ["spoof.test"], "tcp_spoof": ["tcpspoof.test"], "servfail": ["broken.test"]})";

TEST(DnsResolve, AnswersCodesAndSearchList) {
  Dns dns(kZone);
  ASSERT_GT(dns.port(), 0);
  Opts o(dns.port());
  Lookup a(o.q, "host.test");
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.first_answer(), "192.0.2.1");
  Lookup cname(o.q, "alias.test");
  ASSERT_EQ(cname.rc, 0);
  EXPECT_EQ(cname.m.ancount, 2);
  EXPECT_EQ(Lookup(o.q, "missing.test").rc, MORVEK_ERR_DNS_NXDOMAIN);
  EXPECT_EQ(Lookup(o.q, "broken.test").rc, MORVEK_ERR_DNS_SERVFAIL);
  EXPECT_EQ(Lookup(o.q, "a..test").rc, MORVEK_ERR_DNS_FORMAT);

  // Search list: a single label asks the joined name first.
  snprintf(o.conf.search[0], sizeof o.conf.search[0], "corp.test");
  o.conf.search_count = 1;
  o.q.use_search = true;
  Lookup db(o.q, "db");
  ASSERT_EQ(db.rc, 0);
  EXPECT_EQ(db.first_answer(), "192.0.2.9");
  std::string log = dns.log();
  EXPECT_NE(log.find("udp db.corp.test 1\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("udp db 1\n"), std::string::npos) << log;  // found at once
  // A name over 255 bytes is refused, never cut into another name; a search
  // domain that would make it too long is left out.
  std::string long_name;
  for (int i = 0; i < 5; i++) long_name += std::string(60, 'a' + i) + ".";
  long_name += "test";
  EXPECT_EQ(Lookup(o.q, long_name.c_str()).rc, MORVEK_ERR_DNS_FORMAT);
  EXPECT_EQ(dns.log().find("aaaa"), std::string::npos);
  std::string near = std::string(60, 'x') + "." + std::string(60, 'y') + "." + std::string(60, 'z') + ".host";
  snprintf(o.conf.search[0], sizeof o.conf.search[0], "%s", (std::string(63, 'w') + "." + std::string(40, 'v')).c_str());
  o.conf.ndots = 9;  // joined names first
  EXPECT_EQ(Lookup(o.q, near.c_str()).rc, MORVEK_ERR_DNS_NXDOMAIN);
  EXPECT_EQ(dns.log().find("wwww"), std::string::npos);
  EXPECT_NE(dns.log().find(near), std::string::npos);
  o.conf.ndots = 1;
  snprintf(o.conf.search[0], sizeof o.conf.search[0], "corp.test");
  // A trailing dot: asked as it is, without the search list.
  EXPECT_EQ(Lookup(o.q, "db.").rc, MORVEK_ERR_DNS_NXDOMAIN);
  EXPECT_NE(dns.log().find("udp db 1\n"), std::string::npos);
}

// A failing server ends the attempt; the second server is asked only on the
// next attempt. Servers keep their own ports when no port is asked for.
TEST(DnsResolve, ServerFailureAndAttempts) {
  Dns first(kZone), second(R"({"records": [["broken.test", "A", "192.0.2.5"]]})");
  Opts o(first.port());
  o.q.port = 0;
  sockaddr_in b = loopback(second.port());
  memcpy(&o.conf.servers[1], &b, sizeof b);
  o.conf.server_len[1] = sizeof b;
  o.conf.server_count = 2;
  EXPECT_EQ(Lookup(o.q, "broken.test").rc, MORVEK_ERR_DNS_SERVFAIL);
  EXPECT_EQ(second.log(), "");
  o.conf.attempts = 2;
  Lookup again(o.q, "broken.test");
  EXPECT_EQ(again.rc, MORVEK_ERR_DNS_SERVFAIL);  // each attempt starts with the first server
  EXPECT_EQ(second.log(), "");
  // A name error ends the candidate at once.
  EXPECT_EQ(Lookup(o.q, "missing.test").rc, MORVEK_ERR_DNS_NXDOMAIN);
  EXPECT_EQ(second.log(), "");
  // An unreachable first server moves on to the second.
  sockaddr_in closed = loopback(1);
  memcpy(&o.conf.servers[0], &closed, sizeof closed);
  Lookup moved(o.q, "broken.test");
  ASSERT_EQ(moved.rc, 0);
  EXPECT_EQ(moved.first_answer(), "192.0.2.5");
}

// Forged datagrams (other id, other name, type or class, no QR bit) come
// first; the lookup waits them out and takes the real reply.
TEST(DnsResolve, SpoofedUdpRepliesAreDropped) {
  Dns dns(kZone);
  Opts o(dns.port(), 1);
  Lookup r(o.q, "spoof.test");
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.m.ancount, 1);
  EXPECT_EQ(r.first_answer(), "192.0.2.7");
  // A TCP reply with another id is refused, not used.
  Opts t(dns.port(), 2);
  EXPECT_EQ(Lookup(t.q, "tcpspoof.test").rc, MORVEK_ERR_DNS_FORMAT);
}

// A server that only ever sends forged replies: the exchange keeps waiting
// until its time-out instead of taking one.
TEST(DnsResolve, OnlyForgedRepliesTimeOut) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &al);
  std::atomic<bool> stop{false};
  std::thread forger([&] {
    while (!stop) {
      uint8_t buf[512];
      sockaddr_in from;
      socklen_t fl = sizeof from;
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
      if (n < 12) continue;
      buf[2] |= 0x80;
      buf[1] ^= 0x01;  // wrong id
      sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
      buf[1] ^= 0x01;
      buf[n - 3] ^= 0x01;  // right id, other type
      sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), fl);
      sendto(fd, buf, 5, 0, reinterpret_cast<sockaddr *>(&from), fl);  // too short
    }
  });
  Opts o(ntohs(a.sin_port), 1);
  o.conf.timeout_ms = 1000;
  EXPECT_EQ(Lookup(o.q, "host.test").rc, MORVEK_ERR_DNS_TIMEOUT);
  stop = true;
  forger.join();
  close(fd);
}

TEST(DnsResolve, TruncationFallbackAndIgnore) {
  std::string zone = R"({"records": [)";
  for (int i = 1; i <= 60; i++) zone += std::string(i > 1 ? "," : "") + R"(["big.test", "A", "192.0.3.)" + std::to_string(i) + "\"]";
  zone += "]}";
  Dns dns(zone);
  Opts o(dns.port());
  Lookup whole(o.q, "big.test");
  ASSERT_EQ(whole.rc, 0);
  EXPECT_EQ(whole.m.ancount, 60);
  EXPECT_NE(dns.log().find("tcp big.test 1"), std::string::npos);
  Opts udp(dns.port(), 1);
  EXPECT_EQ(Lookup(udp.q, "big.test").rc, MORVEK_ERR_DNS_TRUNCATED);
  // A TCP reply longer than the caller's buffer.
  uint8_t query[64], small[200];
  size_t qlen = morvek_dns_build_query(query, sizeof query, 7, 0x100, "big.test", 1, 1), rlen = 0;
  sockaddr_in a = loopback(dns.port());
  EXPECT_EQ(morvek_dns_tcp_exchange(reinterpret_cast<sockaddr *>(&a), sizeof a, query, qlen, small, sizeof small,
                                    &rlen, 1500),
            MORVEK_ERR_DNS_TRUNCATED);
  udp.q.ignore_truncation = true;
  Lookup cut(udp.q, "big.test");
  ASSERT_EQ(cut.rc, 0);
  EXPECT_TRUE(cut.m.flags & MORVEK_DNS_FLAG_TC);
  EXPECT_EQ(cut.m.ancount, 0);
}

// The network layer's switches reach every entry point through the hook table.
TEST(DnsResolve, PolicyHooks) {
  static int no_net = 0, allow_local = 0;
  static const morvek_dns_net_t net = {
      [] { return no_net; }, [] { return allow_local; }, [](const sockaddr *) { return 1; }, nullptr, nullptr,
      nullptr, nullptr};
  morvek_dns_set_net(&net);
  Dns dns(kZone);
  Opts o(dns.port());
  no_net = 1;
  EXPECT_EQ(Lookup(o.q, "host.test").rc, MORVEK_ERR_DNS_POLICY);
  sockaddr_in a = loopback(dns.port());
  auto cb = [](int, const uint8_t *, size_t, const morvek_dns_msg_t *, void *) { return 0; };
  EXPECT_EQ(morvek_dns_axfr(reinterpret_cast<sockaddr *>(&a), sizeof a, "x.test", 1000, 0, cb, nullptr),
            MORVEK_ERR_DNS_POLICY);
  morvek_dns_trace_opts_t t = {};
  Lookup dummy(o.q, "host.test");
  EXPECT_EQ(morvek_dns_trace(&t, "host.test", 1, 1, dummy.arena.get(), dummy.reply.data(), dummy.reply.size(),
                             &dummy.len, &dummy.m, nullptr, nullptr),
            MORVEK_ERR_DNS_POLICY);
  no_net = 0;
  o.q.server = reinterpret_cast<sockaddr *>(&a);
  o.q.server_len = sizeof a;
  o.q.check_server = true;
  EXPECT_EQ(Lookup(o.q, "host.test").rc, MORVEK_ERR_DNS_POLICY);  // private server refused
  allow_local = 1;
  EXPECT_EQ(Lookup(o.q, "host.test").rc, 0);
  // Without a TLS client in the table, DNS over TLS fails cleanly.
  uint8_t query[64], reply[512];
  size_t qlen = morvek_dns_build_query(query, sizeof query, 1, 0x100, "host.test", 1, 1), rlen = 0;
  EXPECT_EQ(morvek_dns_tls_exchange(reinterpret_cast<sockaddr *>(&a), sizeof a, "", 0, query, qlen, reply,
                                    sizeof reply, &rlen, 1000),
            MORVEK_ERR_DNS_IO);
  morvek_dns_set_net(nullptr);
}

TEST(DnsTrace, StepCallbackAndFinalReply) {
  Dns dns(kZone);
  Opts o(dns.port());
  sockaddr_in a = loopback(dns.port());
  morvek_dns_trace_opts_t t = {};
  t.conf = &o.conf;
  t.start = reinterpret_cast<sockaddr *>(&a);
  t.start_len = sizeof a;
  t.timeout_ms = 1500;
  t.port = dns.port();
  Lookup out(o.q, "host.test");
  int steps = 0;
  auto count = [](int, const sockaddr *, socklen_t, const uint8_t *, size_t, const morvek_dns_msg_t *, void *u) {
    ++*static_cast<int *>(u);
    return 0;
  };
  ASSERT_EQ(morvek_dns_trace(&t, "host.test", 1, 1, out.arena.get(), out.reply.data(), out.reply.size(), &out.len,
                             &out.m, count, &steps),
            0);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(out.m.ancount, 1);
  auto stop = [](int, const sockaddr *, socklen_t, const uint8_t *, size_t, const morvek_dns_msg_t *, void *) {
    return 1;
  };
  EXPECT_EQ(morvek_dns_trace(&t, "host.test", 1, 1, out.arena.get(), out.reply.data(), out.reply.size(), &out.len,
                             &out.m, stop, nullptr),
            MORVEK_ERR_DNS_IO);
  // The trace asks without recursion.
  EXPECT_NE(dns.log().find("udp host.test 1"), std::string::npos);
}

struct Xfr {
  int rc = 0;
  int messages = 0;
  std::vector<std::string> owners;
};

Xfr transfer(const char *scenario, uint16_t type, uint32_t serial = 0) {
  Script s({"python3", source("tests/fixtures/dns/xfr_fixture.py"), scenario});
  Xfr x;
  if (s.port() <= 0) {
    x.rc = 1;
    return x;
  }
  sockaddr_in a = loopback(s.port());
  auto cb = [](int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *m, void *u) {
    auto *x = static_cast<Xfr *>(u);
    EXPECT_EQ(index, x->messages);
    x->messages++;
    for (uint16_t i = 0; i < m->ancount; i++) {
      char data[256];
      const char *t = morvek_dns_format_rdata(msg, len, &m->answers[i], 0, data, sizeof data);
      x->owners.push_back(std::string(m->answers[i].name) + " " + (m->answers[i].type == 6 ? "SOA" : t ? t : ""));
    }
    return 0;
  };
  x.rc = morvek_dns_zone_transfer(reinterpret_cast<sockaddr *>(&a), sizeof a, type, "x.test", serial, 3000, 0, cb,
                                  &x);
  return x;
}

TEST(DnsTransfer, EndsOnlyAtTheClosingSoa) {
  struct Case {
    const char *scenario;
    uint16_t type;
    uint32_t serial;
    int rc;
    int messages;
    size_t records;
    const char *last;
  } cases[] = {
      {"axfr", 252, 0, 0, 1, 4, "x.test SOA"},
      {"axfr-cut", 252, 0, MORVEK_ERR_DNS_TRUNCATED, 1, 3, "b.x.test 192.0.2.2"},
      {"close", 252, 0, MORVEK_ERR_DNS_TRUNCATED, 0, 0, nullptr},
      {"refused", 252, 0, MORVEK_ERR_DNS_SERVFAIL, 0, 0, nullptr},
      {"uptodate", 251, 7, 0, 1, 1, "x.test SOA"},
      {"ixfr", 251, 2, 0, 1, 6, "x.test SOA"},
      // The SOA opening the additions carries the new serial: not the end.
      {"ixfr-split", 251, 2, 0, 2, 6, "x.test SOA"},
      {"ixfr-multi", 251, 2, 0, 2, 10, "x.test SOA"},
      {"wrong-id", 252, 0, 0, 1, 4, "x.test SOA"},
      {"wrong-name", 252, 0, MORVEK_ERR_DNS_FORMAT, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    Xfr x = transfer(c.scenario, c.type, c.serial);
    EXPECT_EQ(x.rc, c.rc) << c.scenario;
    EXPECT_EQ(x.messages, c.messages) << c.scenario;
    EXPECT_EQ(x.owners.size(), c.records) << c.scenario;
    if (c.last && !x.owners.empty()) {
      EXPECT_EQ(x.owners.back(), c.last) << c.scenario;
    }
  }
  // The later additions of a split IXFR are all delivered.
  Xfr multi = transfer("ixfr-multi", 251, 2);
  EXPECT_NE(std::find(multi.owners.begin(), multi.owners.end(), "c.x.test 192.0.2.3"), multi.owners.end());
  // An up-to-date answer to an older serial is not complete: the server's
  // single SOA is newer, so more must follow (here the stream ends).
  EXPECT_EQ(transfer("uptodate", 251, 6).rc, MORVEK_ERR_DNS_TRUNCATED);
}

}  // namespace
