// Host resolver against hosts-file fixtures and the python DNS fixture: the
// lookup order, search lists, reply checks (spoofed datagrams, names outside
// the CNAME chain), the TCP retry after truncation, and interrupts.
#include "net/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net_fixture.h"
#include "runtime/platform/sys_resolve.h"

namespace {

std::vector<std::string> addrs(const struct addrinfo *list) {
  std::vector<std::string> out;
  for (const struct addrinfo *ai = list; ai; ai = ai->ai_next) {
    char buf[64];
    int port = 0;
    if (ai->ai_family == AF_INET) {
      auto *a = (const struct sockaddr_in *)ai->ai_addr;
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else {
      auto *a = (const struct sockaddr_in6 *)ai->ai_addr;
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    out.push_back(std::string(buf) + "#" + std::to_string(port));
  }
  return out;
}

// Resolves through the platform wrapper; the addresses, or the error code.
std::vector<std::string> lookup(const char *node, const char *service = "80", int family = AF_UNSPEC,
                                int *rc_out = nullptr) {
  struct addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *list = nullptr;
  int rc = morvek_sys_getaddrinfo(node, service, &hints, &list);
  if (rc_out) *rc_out = rc;
  std::vector<std::string> out = addrs(list);
  morvek_sys_freeaddrinfo(list);
  if (rc != 0) {
    EXPECT_EQ(list, nullptr);
  }
  return out;
}

const char *kZone = R"({
  "records": [["db.test", "A", "127.0.0.7"], ["db.test", "AAAA", "::7"],
              ["alias.test", "CNAME", "db.test"],
              ["db.internal.test", "A", "127.0.0.8"],
              ["spoof.test", "A", "127.0.0.9"],
              ["owner.test", "A", "127.0.0.10"]],
  "inject": {"owner.test": [["evil.test", "A", "6.6.6.6"]]},
  "spoof": ["spoof.test"]
})";

}  // namespace

// Nothing imports the system's lookups; the program exports its own under
// their names, for the TLS library it loads later to bind to.
TEST(Resolver, LinkedProgramImportsNoSystemResolver) {
  MORVEK_NEED_PEER("nm");
  std::string bin = testkit::shell_quote(testkit::morvek_bin());
  auto r = testkit::run_shell("nm -D --undefined-only " + bin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" U "), std::string::npos) << r.out;
  for (const char *bad : {" getaddrinfo", " freeaddrinfo", " gethostbyname", " res_", " __res_", " getnameinfo"})
    EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << " is imported";
  auto defined = testkit::run_shell("nm -D --defined-only " + bin);
  ASSERT_EQ(defined.status, 0) << defined.err;
  for (const char *own : {" T getaddrinfo\n", " T freeaddrinfo\n", " T gethostbyname\n", " T getnameinfo\n"})
    EXPECT_NE(defined.out.find(own), std::string::npos) << own << " is not exported";
}

TEST(Resolver, LiteralsAndNullNode) {
  EXPECT_EQ(lookup("127.0.0.1", "443"), std::vector<std::string>{"127.0.0.1#443"});
  EXPECT_EQ(lookup("::1", "8"), std::vector<std::string>{"::1#8"});
  EXPECT_EQ(lookup(nullptr, "5"), (std::vector<std::string>{"127.0.0.1#5", "::1#5"}));
  struct addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  struct addrinfo *list = nullptr;
  ASSERT_EQ(morvek_resolv_getaddrinfo(nullptr, nullptr, &hints, &list), 0);
  EXPECT_EQ(addrs(list), std::vector<std::string>{"0.0.0.0#0"});
  EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
  EXPECT_EQ(list->ai_protocol, IPPROTO_TCP);
  morvek_resolv_freeaddrinfo(list);
  hints.ai_family = 12345;
  EXPECT_EQ(morvek_resolv_getaddrinfo(nullptr, nullptr, &hints, &list), EAI_FAMILY);
  EXPECT_EQ(morvek_resolv_getaddrinfo("x", nullptr, &hints, &list), EAI_NONAME);
}

TEST(Resolver, ServiceMustBeAPlainPortNumber) {
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "");
  for (const char *bad : {"443x", "-1", "65536", "http", " 80"}) {
    int rc = 0;
    lookup("127.0.0.1", bad, AF_UNSPEC, &rc);
    EXPECT_EQ(rc, EAI_NONAME) << bad;
  }
  EXPECT_EQ(lookup("127.0.0.1", "0"), std::vector<std::string>{"127.0.0.1#0"});
  EXPECT_EQ(lookup("127.0.0.1", ""), std::vector<std::string>{"127.0.0.1#0"});
  EXPECT_EQ(lookup("127.0.0.1", nullptr), std::vector<std::string>{"127.0.0.1#0"});
}

TEST(Resolver, HostsFileAnswersWithoutAnyDnsPacket) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  netfix::Resolv r(dir,
                   "# comment\n127.0.0.1 localhost\n  ::1\tlocalhost ip6-localhost\n"
                   "10.0.0.1 Alpha beta # not a comment\n",
                   "nameserver 127.0.0.1\n", dns.port().c_str());
  EXPECT_EQ(lookup("localhost", "80"), (std::vector<std::string>{"127.0.0.1#80", "::1#80"}));
  EXPECT_EQ(lookup("localhost", "80", AF_INET6), std::vector<std::string>{"::1#80"});
  for (const char *n : {"ALPHA", "alpha", "beta", "#"}) EXPECT_EQ(lookup(n, "1"), std::vector<std::string>{"10.0.0.1#1"}) << n;
  EXPECT_EQ(dns.queries(), "");
  // 127.0.0.1 asked for IPv6 is a name, so it goes on to DNS (and fails there).
  int rc = 0;
  EXPECT_TRUE(lookup("127.0.0.1", "80", AF_INET6, &rc).empty());
  EXPECT_EQ(rc, EAI_NONAME);
  EXPECT_NE(dns.queries().find("udp 127.0.0.1 28"), std::string::npos);
}

TEST(Resolver, SearchListAndDnsPort) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "search test\nnameserver 127.0.0.1\noptions timeout:2\n", dns.port().c_str());
  // db has fewer dots than ndots: db.test first, which answers.
  EXPECT_EQ(lookup("db", "80"), (std::vector<std::string>{"127.0.0.7#80", "::7#80"}));
  EXPECT_EQ(lookup("db", "80"), lookup("db.test", "80"));
  // db.internal: the name itself first, then with the search domain.
  EXPECT_EQ(lookup("db.internal", "81", AF_INET), std::vector<std::string>{"127.0.0.8#81"});
  std::string q = dns.queries();
  size_t plain = q.find("udp db.internal 1"), joined = q.find("udp db.internal.test 1");
  ASSERT_NE(plain, std::string::npos) << q;
  ASSERT_NE(joined, std::string::npos) << q;
  EXPECT_LT(plain, joined);
  // Through a CNAME chain.
  EXPECT_EQ(lookup("alias.test", "1", AF_INET), std::vector<std::string>{"127.0.0.7#1"});
  int rc = 0;
  EXPECT_TRUE(lookup("missing", "1", AF_UNSPEC, &rc).empty());
  EXPECT_EQ(rc, EAI_NONAME);
}

// Datagrams with a wrong id, a question of another name, type or class, or
// no response bit are dropped, and the wait goes on to the real reply.
TEST(Resolver, SpoofedRepliesAreIgnored) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "nameserver 127.0.0.1\noptions timeout:2\n", dns.port().c_str());
  EXPECT_EQ(lookup("spoof.test", "1", AF_INET), std::vector<std::string>{"127.0.0.9#1"});
}

// Address records owned by a name outside the query's CNAME chain are dropped.
TEST(Resolver, RecordsOfOtherOwnersAreDropped) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "nameserver 127.0.0.1\n", dns.port().c_str());
  EXPECT_EQ(lookup("owner.test", "1", AF_INET), std::vector<std::string>{"127.0.0.10#1"});
}

// An answer too big for a UDP datagram arrives truncated and is fetched whole
// over TCP from the same server.
TEST(Resolver, TruncatedReplyIsRetriedOverTcp) {
  std::string zone = R"({"records": [)";
  for (const char *owner : {"big.test", "bigspoof.test"})
    for (int i = 1; i <= 60; i++)
      zone += std::string(zone.back() == '[' ? "" : ",") + "[\"" + owner + R"(", "A", "127.1.0.)" + std::to_string(i) + "\"]";
  zone += R"(], "tcp_spoof": ["bigspoof.test"]})";
  netfix::Dns dns(zone);
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "nameserver 127.0.0.1\n", dns.port().c_str());
  std::vector<std::string> got = lookup("big.test", "1", AF_INET);
  ASSERT_EQ(got.size(), 60u);
  EXPECT_EQ(got.front(), "127.1.0.1#1");
  EXPECT_EQ(got.back(), "127.1.0.60#1");
  std::string q = dns.queries();
  EXPECT_NE(q.find("udp big.test 1"), std::string::npos) << q;
  EXPECT_NE(q.find("tcp big.test 1"), std::string::npos) << q;
  // The TCP answer must echo the query's id as well.
  int rc = 0;
  EXPECT_TRUE(lookup("bigspoof.test", "1", AF_INET, &rc).empty());
  EXPECT_NE(rc, 0);
  EXPECT_NE(dns.queries().find("tcp bigspoof.test 1"), std::string::npos);
}

TEST(Resolver, BadNamesFailWithoutTraffic) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "nameserver 127.0.0.1\n", dns.port().c_str());
  int rc = 0;
  lookup((std::string(64, 'a') + ".test").c_str(), "1", AF_INET, &rc);
  EXPECT_EQ(rc, EAI_FAIL);
  lookup("a..test", "1", AF_INET, &rc);
  EXPECT_EQ(rc, EAI_FAIL);
  EXPECT_EQ(dns.queries(), "");
}

// A server that never answers: the wait is sliced, so an interrupt ends it
// long before the 5 s time-out.
TEST(Resolver, InterruptEndsTheWaitPromptly) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, (struct sockaddr *)&a, sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr *)&a, &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "nameserver 127.0.0.1\noptions timeout:5\n", port.c_str());
  int64_t start = netfix::now_ms();
  int rc = 0;
  {
    netfix::AlarmInterrupt intr(300);
    lookup("silent.test", "1", AF_INET, &rc);
  }
  int64_t took = netfix::now_ms() - start;
  EXPECT_EQ(rc, EAI_AGAIN);
  EXPECT_LT(took, 300 + 150);
  close(fd);
}

TEST(Resolver, SkipName) {
  const uint8_t plain[] = {3, 'w', 'w', 'w', 0, 1, 2};
  EXPECT_EQ(morvek_resolv_skip_name(plain, sizeof plain, 0), 5);
  const uint8_t ptr[] = {3, 'a', 'b', 'c', 0, 0xc0, 0};
  EXPECT_EQ(morvek_resolv_skip_name(ptr, sizeof ptr, 5), 7);
  const uint8_t loop[] = {0xc0, 0};
  EXPECT_EQ(morvek_resolv_skip_name(loop, sizeof loop, 0), -1);
  const uint8_t ext[] = {0x41, 0};
  EXPECT_EQ(morvek_resolv_skip_name(ext, sizeof ext, 0), -1);
  const uint8_t past[] = {5, 'a'};
  EXPECT_EQ(morvek_resolv_skip_name(past, sizeof past, 0), -1);
  EXPECT_EQ(morvek_resolv_skip_name(plain, sizeof plain, 7), -1);
}

TEST(Resolver, OptionsAndCandidateOrder) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  // ndots:2 puts the search domain first for a name with one dot.
  netfix::Resolv r(dir, "", "search test\noptions ndots:2 attempts:3 timeout:1\nnameserver 127.0.0.1\n",
                   dns.port().c_str());
  EXPECT_EQ(lookup("db.internal", "1", AF_INET), std::vector<std::string>{"127.0.0.8#1"});
  std::string q = dns.queries();
  EXPECT_EQ(q.rfind("udp db.internal.test 1\n", 0), 0u) << q;
  EXPECT_EQ(q.find("udp db.internal 1"), std::string::npos) << q;
}

// A CNAME without addresses counts as no address, and the next candidate
// is tried.
TEST(Resolver, CnameWithoutAddressesGoesOnToTheNextCandidate) {
  netfix::Dns dns(R"({"records": [["lonely.test", "CNAME", "gone.test"], ["lonely", "A", "127.0.0.11"]]})");
  testkit::TempDir dir;
  netfix::Resolv r(dir, "", "search test\nnameserver 127.0.0.1\n", dns.port().c_str());
  morvek_resolv_server_t srv = {};
  auto *a = (struct sockaddr_in *)&srv.addr;
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)dns.server.port());
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  srv.len = sizeof *a;
  struct addrinfo *list = nullptr, **tail = &list;
  EXPECT_EQ(morvek_resolv_udp_query("lonely.test", 1, &srv, 1, 2000, 1, &tail, SOCK_STREAM, IPPROTO_TCP), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(morvek_resolv_udp_query("nothere.test", 1, &srv, 1, 2000, 1, &tail, SOCK_STREAM, IPPROTO_TCP),
            MORVEK_RESOLV_NXDOMAIN);
  EXPECT_EQ(lookup("lonely", "2", AF_INET), std::vector<std::string>{"127.0.0.11#2"});
}

TEST(Resolver, BadDnsPortValuesMeanPort53) {
  netfix::Dns dns(kZone);
  testkit::TempDir dir;
  for (const char *bad : {"0", "70000", "53x"}) {
    netfix::Resolv r(dir, "", "nameserver 127.0.0.1\noptions timeout:1\n", bad);
    int rc = 0;
    lookup("db.test", "1", AF_INET, &rc);
    EXPECT_NE(rc, 0) << bad;  // port 53 on loopback has no server here
  }
  EXPECT_EQ(dns.queries(), "");
}
