// Network access policy: private-address table, host list matching and the
// private-host test through the program's resolver.
#include "net/netpolicy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net_fixture.h"

namespace {

// Covers the address classifiers, the host list with its neighbouring settings, and the
// private-host test that also resolves names. priv turns text into raw address bytes and picks the
// IPv4 or IPv6 classifier by which parse succeeds, so one table serves both families. The policy
// setters change state that outlives the call, which is why the list test ends by putting open
// settings back.
int priv(const char *text) {
  uint8_t buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return morvek_netpolicy_is_private_ipv4(buf);
  if (inet_pton(AF_INET6, text, buf) == 1) return morvek_netpolicy_is_private_ipv6(buf);
  ADD_FAILURE() << "not an address: " << text;
  // Neither expected value is -1, so a mistyped address also fails the comparison in the table.
  return -1;
}

}  // namespace

TEST(NetPolicy, PrivateAddressTable) {
  struct Case {
    const char *addr;
    int priv;
  } cases[] = {
      {"0.1.2.3", 1},       {"10.255.0.1", 1},      {"100.64.0.1", 1},   {"100.127.255.255", 1},
      {"100.128.0.0", 0},   {"127.3.4.5", 1},       {"169.254.1.1", 1},  {"172.16.0.0", 1},
      {"172.31.255.255", 1}, {"172.32.0.0", 0},     {"192.168.9.9", 1},  {"192.169.0.1", 0},
      {"8.8.8.8", 0},       {"224.0.0.1", 0},       {"255.255.255.255", 0},
      {"::1", 1},           {"::", 1},  // "::" reaches the local host on Linux
      {"fc00::1", 1},       {"fdff::1", 1},         {"fe80::1", 1},      {"febf::1", 1},
      {"fec0::1", 0},       {"2001:db8::1", 0},     {"::ffff:10.1.2.3", 1}, {"::ffff:8.8.8.8", 0},
      {"::ffff:127.0.0.1", 1}, {"::2", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(priv(c.addr), c.priv) << c.addr;
}

TEST(NetPolicy, AllowedHostsList) {
  morvek_netpolicy_set_web_policy(0, "*.example.test, exact.test", 0);
  EXPECT_EQ(morvek_netpolicy_host_allowed("a.example.test"), 1);
  EXPECT_EQ(morvek_netpolicy_host_allowed("a.b.example.test"), 1);
  EXPECT_EQ(morvek_netpolicy_host_allowed("exact.test"), 1);
  EXPECT_EQ(morvek_netpolicy_host_allowed("other.test"), 0);
  // The wildcard needs a label in front of the suffix, so the bare domain does not match.
  EXPECT_EQ(morvek_netpolicy_host_allowed("example.test"), 0);
  // A list holding nothing but separators still restricts and admits no host, while a null list
  // lifts the restriction.
  morvek_netpolicy_set_web_policy(0, " , ,\t,", 0);
  EXPECT_EQ(morvek_netpolicy_host_allowed("exact.test"), 0);
  morvek_netpolicy_set_web_policy(0, nullptr, 0);
  EXPECT_EQ(morvek_netpolicy_host_allowed("anything.test"), 1);

  std::string big(1500, 'x');
  morvek_netpolicy_set_web_policy(1, big.c_str(), 12345);
  EXPECT_EQ(morvek_netpolicy_no_network(), 1);
  EXPECT_EQ(morvek_netpolicy_web_max_bytes(), 12345u);
  // Only the first 1023 bytes are kept; entries cut at 255 go on as the next.
  EXPECT_EQ(morvek_netpolicy_host_allowed(std::string(255, 'x').c_str()), 1);
  // 1023 - 4 * 255 is 3, so "xxx" must match as the fifth entry.
  EXPECT_EQ(morvek_netpolicy_host_allowed(std::string(1023 - 4 * 255, 'x').c_str()), 1);
  morvek_netpolicy_set_allow_local(1);
  EXPECT_EQ(morvek_netpolicy_allow_local(), 1);
  morvek_netpolicy_set_allow_local(0);
  morvek_netpolicy_set_web_policy(0, nullptr, 0);
}

TEST(NetPolicy, PrivateHostByLiteralHostsFileOrFailure) {
  testkit::TempDir dir;
  netfix::Resolv r(dir, "127.0.0.9 local.test\n100.128.0.1 public.test\n10.0.0.1 mixed.test\n8.8.4.4 mixed.test\n",
                   "nameserver 127.0.0.1\noptions timeout:1\n", "9");  // port 9: nothing answers
  EXPECT_EQ(morvek_netpolicy_is_private_host("10.1.2.3"), 1);
  EXPECT_EQ(morvek_netpolicy_is_private_host("8.8.8.8"), 0);
  EXPECT_EQ(morvek_netpolicy_is_private_host("::ffff:8.8.8.8"), 0);
  EXPECT_EQ(morvek_netpolicy_is_private_host("::"), 1);
  EXPECT_EQ(morvek_netpolicy_is_private_host("local.test"), 1);
  EXPECT_EQ(morvek_netpolicy_is_private_host("public.test"), 0);
  EXPECT_EQ(morvek_netpolicy_is_private_host("mixed.test"), 1);
  EXPECT_EQ(morvek_netpolicy_is_private_host("nowhere.invalid"), 1);  // unresolvable counts as private
}
