// Resolver configuration reader, reverse names and root hints.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "dns/dns.h"
#include "support/testkit.h"

namespace {

std::string addr_of(const morvek_dns_conf_t &c, int i) {
  char text[64];
  return morvek_dns_addr_text(reinterpret_cast<const sockaddr *>(&c.servers[i]), text, sizeof text);
}

int port_of(const morvek_dns_conf_t &c, int i) {
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&c.servers[i]);
  // The address family decides which structure the stored bytes are read as. Ports are kept in
  // network order, so both branches convert.
  if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(sa)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port);
}

TEST(DnsConf, DefaultsAndLimits) {
  testkit::TempDir dir;
  morvek_dns_conf_t c;
  // A missing file is not an error: the load succeeds and fills in a loopback server and the
  // default options.
  ASSERT_EQ(morvek_dns_conf_load(&c, dir.file("missing").c_str()), 0);
  ASSERT_EQ(c.server_count, 1);
  EXPECT_EQ(addr_of(c, 0), "127.0.0.1");
  EXPECT_EQ(port_of(c, 0), 53);
  EXPECT_EQ(c.ndots, 1);
  EXPECT_EQ(c.timeout_ms, 5000);
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(c.search_count, 0);
  EXPECT_EQ(morvek_dns_conf_load(nullptr, nullptr), -22);

  std::string text;
  for (int i = 1; i <= 9; i++) text += "nameserver 127.0.0." + std::to_string(i) + "\n";
  text += "nameserver ::1\n";  // a tenth: over the limit
  // Domains from `search` and `domain` lines add up in one list, in file order. The sixth place
  // goes to f.test, so g.test and h.test are dropped; blanks, the tab and the carriage return
  // around e.test are trimmed.
  text += "search a.test b.test c.test d.test\n  domain e.test\t \r\nsearch f.test g.test\ndomain h.test\n";
  // A `nameserver` without an address is skipped, and out-of-range options are clamped: 0 seconds
  // to 1, 99 attempts to 10, -2 dots to 0.
  text += "# comment\n; comment\nnameserver\noptions timeout:0 attempts:99 ndots:-2 rotate\n";
  testkit::write_file(dir.file("resolv.conf"), text);
  ASSERT_EQ(morvek_dns_conf_load(&c, dir.file("resolv.conf").c_str()), 0);
  EXPECT_EQ(c.server_count, 8);
  EXPECT_EQ(addr_of(c, 7), "127.0.0.8");
  ASSERT_EQ(c.search_count, 6);
  EXPECT_STREQ(c.search[4], "e.test");
  EXPECT_STREQ(c.search[5], "f.test");
  EXPECT_EQ(c.timeout_ms, 1000);
  EXPECT_EQ(c.attempts, 10);
  EXPECT_EQ(c.ndots, 0);

  testkit::write_file(dir.file("v6.conf"), "nameserver fe80::1%eth0\nnameserver ::1\nnameserver bogus\n"
                                           "options ndots:20 timeout:90 attempts:x\nsearch " +
                                               std::string(200, 'x') + "\n");
  // The same structure is loaded again, and nothing of the eight earlier servers may remain. The
  // scoped address and the bogus one are skipped, leaving ::1 first. An unreadable attempts value
  // keeps the default 1.
  ASSERT_EQ(morvek_dns_conf_load(&c, dir.file("v6.conf").c_str()), 0);
  ASSERT_EQ(c.server_count, 1);
  EXPECT_EQ(addr_of(c, 0), "::1");
  EXPECT_EQ(c.server_len[0], sizeof(sockaddr_in6));
  EXPECT_EQ(c.ndots, 15);
  EXPECT_EQ(c.timeout_ms, 60000);
  EXPECT_EQ(c.attempts, 1);
  EXPECT_EQ(strlen(c.search[0]), 127u);
}

TEST(DnsConf, ReverseNamesAndRootHints) {
  char out[128];
  ASSERT_EQ(morvek_dns_reverse_name("192.0.2.1", out, sizeof out), 0);
  EXPECT_STREQ(out, "1.2.0.192.in-addr.arpa");
  ASSERT_EQ(morvek_dns_reverse_name("::1", out, sizeof out), 0);
  std::string v6 = out;
  EXPECT_EQ(v6.rfind("1.0.0.0.", 0), 0u);
  // An IPv6 address has 32 hex digits, each followed by a dot, which makes 64 characters before
  // the 8 of "ip6.arpa".
  EXPECT_EQ(v6.size(), 64u + 8u);
  EXPECT_EQ(v6.substr(64), "ip6.arpa");
  EXPECT_EQ(morvek_dns_reverse_name("2001:db8::abcd", out, sizeof out), 0);
  EXPECT_EQ(std::string(out).rfind("d.c.b.a.0.0.0.0.", 0), 0u);
  EXPECT_EQ(morvek_dns_reverse_name("not-an-ip", out, sizeof out), -1);
  // The full name needs 22 characters and a NUL, so 10 bytes must give an error and not a
  // shortened name.
  EXPECT_EQ(morvek_dns_reverse_name("192.0.2.1", out, 10), -1);

  sockaddr_storage a[14];
  socklen_t l[14];
  // There is room for 14, so 13 is the size of the built-in list and not the caller's limit.
  EXPECT_EQ(morvek_dns_root_hints(a, l, 14), 13);
  char text[64];
  EXPECT_STREQ(morvek_dns_addr_text(reinterpret_cast<sockaddr *>(&a[0]), text, sizeof text), "198.41.0.4");
  EXPECT_STREQ(morvek_dns_addr_text(reinterpret_cast<sockaddr *>(&a[12]), text, sizeof text), "202.12.27.33");
  EXPECT_EQ(l[0], sizeof(sockaddr_in));
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(&a[5])->sin_port), 53);
}

}  // namespace
