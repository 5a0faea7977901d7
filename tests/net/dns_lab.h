// A loopback DNS laboratory for the dig and nslookup tests, started by the
// tests themselves and killed when the test program ends:
//   127.0.0.3  nsd, authoritative for morvek.test (AXFR and IXFR allowed),
//              noglue.test, and refused.test (transfers refused);
//   127.0.0.2  nsd, a fake root delegating morvek.test with glue and
//              noglue.test without;
//   127.0.0.1  unbound, resolving only through those (root hints point at
//              127.0.0.2, stub zones at 127.0.0.3), and DNS over TLS on 853
//              with a test certificate for 127.0.0.1.
// Every server listens on port 53 (853 for TLS), so the lab needs root and a
// network namespace of its own; it reports why when it cannot start.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace dnslab {

inline const char *kAuth = "127.0.0.3";
inline const char *kRoot = "127.0.0.2";
inline const char *kRecursor = "127.0.0.1";
inline const char *kSerial = "2024010101";

inline std::string zone_morvek() {
  std::string z =
      "$ORIGIN morvek.test.\n"
      "$TTL 3600\n"
      "@ IN SOA ns1.morvek.test. hostmaster.morvek.test. 2024010101 7200 900 1209600 300\n"
      "@ IN NS ns1.morvek.test.\n"
      "ns1 IN A 127.0.0.3\n"
      "ns IN A 127.0.0.3\n"
      "www IN A 192.0.2.10\n"
      "www IN AAAA 2001:db8::10\n"
      "multi IN A 192.0.2.21\n"
      "multi IN A 192.0.2.22\n"
      "@ IN MX 10 mail.morvek.test.\n"
      "@ IN MX 20 mail2.morvek.test.\n"
      "mail IN A 192.0.2.25\n"
      "txt IN TXT \"hello world\" \"with \\\"quotes\\\"\" \"tab\\009here\" \"back\\\\slash\"\n"
      "_sip._udp IN SRV 0 5 5060 sip.morvek.test.\n"
      "naptr IN NAPTR 100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:info@example.com!\" .\n"
      "naptr2 IN NAPTR 10 20 \"s\" \"SIP+D2U\" \"\" _sip._udp.morvek.test.\n"
      "@ IN CAA 0 issue \"ca.example.net\"\n"
      "ssh IN SSHFP 1 1 e8b9f665f844bf5da8294a1282fd740a4b17d2a6\n"
      "_443._tcp.www IN TLSA 3 1 1 16058D40FF834E025AD15EC37EE5C0ED9DF770C37BA2491CC5D8FC0DB93696EB\n"
      "sub IN DS 12345 8 2 F9C7AF7EBCBF098B9F5F37361D1B168BB2E5B98D930CEEF0F055377A8C94DB61\n"
      "sub IN NS ns1.morvek.test.\n"
      "esc\\027x IN A 192.0.2.27\n";
  for (int i = 1; i <= 60; i++)
    z += "big IN TXT \"record " + std::to_string(i) + " of the sixty-record set\"\n";
  return z;
}

// A child program, killed with everything it started (and reaped) on scope end.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv, const std::string &log) {
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ > 0) setpgid(pid_, pid_);  // also here: the end may come before the child runs
    if (pid_ == 0) {
      // A server must not outlive a test program that crashed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      setpgid(0, 0);  // its own group: the end kills the server's workers too
      FILE *f = freopen(log.c_str(), "a", stdout);
      (void)f;
      dup2(1, 2);
      std::vector<char *> av;
      for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
      av.push_back(nullptr);
      execvp(av[0], av.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// True once a TCP connection to addr:port succeeds (within ~10 s).
inline bool wait_tcp(const char *addr, int port) {
  for (int i = 0; i < 200; i++) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &sa.sin_addr);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    close(fd);
    if (rc == 0) return true;
    usleep(50000);
  }
  return false;
}

// True when nothing listens on addr:53 yet and the address can be bound.
inline bool port_free(const char *addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  int rc = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  close(fd);
  return rc == 0;
}

class Lab {
 public:
  Lab() {
    for (const char *tool : {"nsd", "unbound", "openssl"})
      if (!testkit::have_tool(tool) && access((std::string("/usr/sbin/") + tool).c_str(), X_OK) != 0) {
        why_ = std::string("needs ") + tool;
        return;
      }
    if (geteuid() != 0) {
      why_ = "needs root to serve DNS on port 53";
      return;
    }
    // Test programs run in parallel share the namespace's port 53: one lab
    // at a time, held until this program ends.
    const char *tmp = getenv("TMPDIR");
    std::string lock = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-dnslab.lock";
    lock_fd_ = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX) != 0) {
      why_ = "could not take " + lock;
      return;
    }
    // The lab before this one (another test program) may still be letting
    // go of the ports: its servers' workers exit a moment after the lock
    // is released.
    for (const char *a : {kAuth, kRoot, kRecursor})
      for (int i = 0; i < 200 && !port_free(a); i++) usleep(50000);
    for (const char *a : {kAuth, kRoot, kRecursor})
      if (!port_free(a)) {
        why_ = std::string("needs ") + a + ":53 free (run inside unshare -n)";
        return;
      }
    const std::string d = dir_.path();
    testkit::write_file(dir_.file("morvek.test.zone"), zone_morvek());
    testkit::write_file(dir_.file("noglue.test.zone"),
                        "$ORIGIN noglue.test.\n$TTL 3600\n"
                        "@ IN SOA ns.morvek.test. hostmaster.morvek.test. 5 7200 900 1209600 300\n"
                        "@ IN NS ns.morvek.test.\nwww IN A 192.0.2.99\n");
    testkit::write_file(dir_.file("refused.test.zone"),
                        "$ORIGIN refused.test.\n$TTL 3600\n"
                        "@ IN SOA ns1.morvek.test. hostmaster.morvek.test. 1 7200 900 1209600 300\n"
                        "@ IN NS ns1.morvek.test.\nwww IN A 192.0.2.50\n");
    testkit::write_file(dir_.file("root.zone"),
                        "$ORIGIN .\n$TTL 86400\n"
                        ". IN SOA a.root. hostmaster.root. 1 1800 900 604800 86400\n"
                        ". IN NS a.root.\na.root. IN A 127.0.0.2\n"
                        "morvek.test. IN NS ns1.morvek.test.\nns1.morvek.test. IN A 127.0.0.3\n"
                        "noglue.test. IN NS ns.morvek.test.\n");
    auto nsd_conf = [&](const char *name, const char *addr, const std::string &zones) {
      std::string sub = d + "/" + name;
      mkdir(sub.c_str(), 0700);
      std::string c = "server:\n  ip-address: " + std::string(addr) +
                      "\n  port: 53\n  username: \"\"\n  chroot: \"\"\n  zonesdir: \"" + d +
                      "\"\n  database: \"\"\n  pidfile: \"" + sub + "/nsd.pid\"\n  xfrdfile: \"" + sub +
                      "/xfrd.state\"\n  zonelistfile: \"" + sub + "/zone.list\"\n  xfrdir: \"" + sub +
                      "\"\n  logfile: \"" + sub + "/nsd.log\"\n  verbosity: 1\n  server-count: 1\n"
                      "  do-ip6: no\n  hide-version: yes\nremote-control:\n  control-enable: no\n" +
                      zones;
      std::string path = sub + "/nsd.conf";
      testkit::write_file(path, c);
      return path;
    };
    std::string auth = nsd_conf("auth", kAuth,
                                "zone:\n  name: morvek.test\n  zonefile: morvek.test.zone\n"
                                "  provide-xfr: 127.0.0.0/8 NOKEY\n"
                                "zone:\n  name: noglue.test\n  zonefile: noglue.test.zone\n"
                                "zone:\n  name: refused.test\n  zonefile: refused.test.zone\n");
    std::string root = nsd_conf("root", kRoot, "zone:\n  name: \".\"\n  zonefile: root.zone\n");
    std::string ca = testkit::shell_quote(std::string(MORVEK_TEST_SOURCE_DIR) + "/tools/make_test_ca.sh");
    if (testkit::run_shell("sh " + ca + " " + testkit::shell_quote(d)).status != 0) {
      why_ = "could not make the test certificates";
      return;
    }
    testkit::write_file(dir_.file("root.hints"), ". 3600000 NS a.root.\na.root. 3600000 A 127.0.0.2\n");
    testkit::write_file(dir_.file("unbound.conf"),
                        "server:\n  interface: 127.0.0.1@53\n  interface: 127.0.0.1@853\n  tls-port: 853\n"
                        "  tls-service-key: \"" + d + "/server.key\"\n  tls-service-pem: \"" + d +
                            "/server.pem\"\n  do-ip6: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + d +
                            "\"\n  pidfile: \"" + d + "/unbound.pid\"\n  use-syslog: no\n  logfile: \"" + d +
                            "/unbound.log\"\n  verbosity: 1\n  do-daemonize: no\n"
                            "  access-control: 127.0.0.0/8 allow\n  do-not-query-localhost: no\n"
                            "  module-config: \"iterator\"\n  root-hints: \"" + d +
                            "/root.hints\"\n  num-threads: 1\n  qname-minimisation: no\n"
                            "  harden-glue: no\n  domain-insecure: \".\"\n"
                            // unbound answers the reserved test. names itself unless told not to.
                            "  local-zone: \"test.\" nodefault\n"
                            "stub-zone:\n  name: \"morvek.test\"\n  stub-addr: 127.0.0.3\n"
                            "stub-zone:\n  name: \"noglue.test\"\n  stub-addr: 127.0.0.3\n"
                            "remote-control:\n  control-enable: no\n");
    auto find = [](const char *tool) {
      std::string p = std::string("/usr/sbin/") + tool;
      return access(p.c_str(), X_OK) == 0 ? p : std::string(tool);
    };
    auth_ = std::make_unique<Child>(std::vector<std::string>{find("nsd"), "-d", "-c", auth}, d + "/auth.out");
    root_ = std::make_unique<Child>(std::vector<std::string>{find("nsd"), "-d", "-c", root}, d + "/root.out");
    unbound_ = std::make_unique<Child>(
        std::vector<std::string>{find("unbound"), "-d", "-c", dir_.file("unbound.conf")}, d + "/unbound.out");
    if (!wait_tcp(kAuth, 53) || !wait_tcp(kRoot, 53) || !wait_tcp(kRecursor, 53) || !wait_tcp(kRecursor, 853)) {
      why_ = "the DNS servers did not start: " + testkit::read_file(d + "/auth/nsd.log") +
             testkit::read_file(d + "/unbound.log");
      return;
    }
    // Every lookup names the recursor, never the system's resolver.
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
    testkit::write_file(dir_.file("hosts"), "127.0.0.1 localhost\n");
    setenv("MORVEK_DNS_RESOLV_CONF", dir_.file("resolv.conf").c_str(), 1);
    setenv("MORVEK_DNS_HOSTS", dir_.file("hosts").c_str(), 1);
    ready_ = true;
  }
  bool ready() const { return ready_; }
  const std::string &why() const { return why_; }
  std::string file(const char *name) const { return dir_.file(name); }

 private:
  testkit::TempDir dir_;
  std::unique_ptr<Child> auth_, root_, unbound_;
  bool ready_ = false;
  std::string why_;
  int lock_fd_ = -1;  // released when the program ends
};

// One lab for the whole test program.
inline Lab &lab() {
  static Lab l;  // its servers are killed at exit
  return l;
}

}  // namespace dnslab

#define DNSLAB_NEED()                                                 \
  do {                                                                \
    if (!::dnslab::lab().ready()) GTEST_SKIP() << ::dnslab::lab().why(); \
  } while (0)
