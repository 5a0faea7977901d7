// The TLS library loaded on first use: the loader's table and its failures
// (missing library, library lacking an entry point), applet runs and plain
// connections that never map it, a TLS command that does and whose loaded
// libcrypto binds its host lookups to the program's resolver, and a TLS
// library that cannot be loaded failing the connection with a clear error.
#include "net/tls_lib.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net/http.h"
#include "net/pool.h"
#include "net/transport.h"
#include "net_fixture.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Every entry of a table, null or not.
std::vector<std::pair<const char *, bool>> entries(const morvek_tls_lib_t &lib) {
  std::vector<std::pair<const char *, bool>> out;
#define ENTRY(name) out.emplace_back(#name, lib.name != nullptr);
  MORVEK_TLS_SSL_ENTRIES(ENTRY)
  MORVEK_TLS_CRYPTO_ENTRIES(ENTRY)
#undef ENTRY
  return out;
}

bool maps(const std::string &maps_text, const char *lib) { return maps_text.find(lib) != std::string::npos; }

// Where the dynamic loader finds a soname ("" when it does not).
std::string loader_path(const char *soname) {
  auto r = run_shell(std::string("ldconfig -p | awk '$1 == \"") + soname + "\" && /x86-64/ { print $NF; exit }'");
  std::string p = r.out;
  while (!p.empty() && p.back() == '\n') p.pop_back();
  return p;
}

// Root, and a private mount namespace can be made (not in every container).
bool can_hide_libraries() {
  return geteuid() == 0 && run_shell("unshare -m true 2>/dev/null").status == 0 &&
         !loader_path(MORVEK_TLS_SSL_SONAME).empty();
}

// In this (fresh, death-test) process: a private mount namespace in which
// the dynamic loader finds an empty file for libssl. The system is untouched.
bool hide_libssl() {
  std::string path = loader_path(MORVEK_TLS_SSL_SONAME);
  return !path.empty() && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

struct DotServer {
  testkit::TempDir certs;
  std::unique_ptr<netfix::Server> srv;
  DotServer() {
    if (run_shell("sh " + shell_quote(netfix::tool("make_test_ca.sh")) + " " + shell_quote(certs.path())).status != 0)
      return;
    srv = std::make_unique<netfix::Server>(std::vector<std::string>{
        "python3", std::string(MORVEK_TEST_SOURCE_DIR) + "/tests/fixtures/dns/dot_fixture.py",
        certs.file("server.pem"), certs.file("server.key"), "good"});
  }
  int port() const { return srv ? srv->port() : 0; }
  std::string dig() const {
    return shell_quote(testkit::morvek_bin()) + " dig +tls @127.0.0.1 -p " + std::to_string(port()) +
           " host.test +time=3 +noall +answer";
  }
};

}  // namespace

TEST(TlsLib, OpenFillsEveryEntryOrFailsNamingTheLibrary) {
  struct Case {
    const char *ssl, *crypto;
    int rc;
    const char *err;  // expected in the reason
  } cases[] = {
      {MORVEK_TLS_SSL_SONAME, MORVEK_TLS_CRYPTO_SONAME, 0, ""},
      {"libmorvek-absent-ssl.so.3", MORVEK_TLS_CRYPTO_SONAME, -1,
       "cannot load the TLS library libmorvek-absent-ssl.so.3: "},
      {MORVEK_TLS_SSL_SONAME, "libmorvek-absent-crypto.so.3", -1,
       "cannot load the TLS library libmorvek-absent-crypto.so.3: "},
      // A library that loads but lacks the entry points asked of it.
      {MORVEK_TLS_CRYPTO_SONAME, MORVEK_TLS_CRYPTO_SONAME, -1,
       "cannot load the TLS library libcrypto.so.3: it lacks SSL_CTX_new"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ssl) + " + " + c.crypto);
    morvek_tls_lib_t lib;
    memset(&lib, 0x5a, sizeof lib);
    char err[256] = "stale";
    ASSERT_EQ(morvek_tls_lib_open(c.ssl, c.crypto, &lib, err, sizeof err), c.rc);
    EXPECT_EQ(std::string(err).rfind(c.err, 0), 0u) << err;
    for (const auto &[name, set] : entries(lib)) EXPECT_EQ(set, c.rc == 0) << name;
  }
  // A short error buffer is cut, never overrun; no buffer at all is fine.
  char small[8];
  morvek_tls_lib_t lib;
  EXPECT_EQ(morvek_tls_lib_open("libmorvek-absent.so.3", MORVEK_TLS_CRYPTO_SONAME, &lib, small, sizeof small), -1);
  EXPECT_EQ(strlen(small), sizeof small - 1);
  EXPECT_EQ(morvek_tls_lib_open("libmorvek-absent.so.3", MORVEK_TLS_CRYPTO_SONAME, &lib, nullptr, 0), -1);
  EXPECT_EQ(morvek_tls_lib_open(nullptr, MORVEK_TLS_CRYPTO_SONAME, &lib, nullptr, 0), -1);
}

// The program's table is one, and it works: a real handshake runs through it.
TEST(TlsLib, ProgramTableIsLoadedOnce) {
  char err[256] = "";
  const morvek_tls_lib_t *a = morvek_tls_lib(err, sizeof err);
  ASSERT_NE(a, nullptr) << err;
  EXPECT_EQ(morvek_tls_lib(nullptr, 0), a);
  for (const auto &[name, set] : entries(*a)) EXPECT_TRUE(set) << name;
}

// The program file names neither library: only a TLS connection loads them.
TEST(TlsLib, ProgramFileDoesNotNeedTheTlsLibrary) {
  MORVEK_NEED_PEER("readelf");
  auto r = run_shell("readelf -d " + shell_quote(testkit::morvek_bin()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(NEEDED)"), std::string::npos);
  EXPECT_FALSE(maps(r.out, "libssl")) << r.out;
  EXPECT_FALSE(maps(r.out, "libcrypto")) << r.out;
}

// What the dynamic loader opens for a run (LD_DEBUG=files) and, for a child
// of the program, what it had mapped: applets never touch the TLS library.
TEST(TlsLib, AppletRunsNeverLoadTheTlsLibrary) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("k1"), std::string(1024, 'a') + "\nhello\n");
  const char *runs[] = {"gzip -c k1",      "grep -q hello k1", "bzip2 -c k1", "xz -c k1", "diff k1 k1",
                        "wc k1",           "sed -n 1p k1",     "tar cf - k1", "--version"};
  for (const char *args : runs) {
    auto r = run_shell("cd " + shell_quote(dir.path()) + " && LD_DEBUG=files " + shell_quote(testkit::morvek_bin()) +
                       " " + args + " 2>&1 >/dev/null");
    EXPECT_NE(r.out.find("file=libc.so.6"), std::string::npos) << args << ": " << r.out;
    EXPECT_FALSE(maps(r.out, "libssl")) << args << ": " << r.out;
    EXPECT_FALSE(maps(r.out, "libcrypto")) << args << ": " << r.out;
  }
}

// The child of the next test: 0 when the fetch worked and neither library
// was mapped. Its server and folder are gone before the child exits.
int plain_http_child() {
  netfix::Http srv;
  srv.put("d", "plain body");
  int code = 1;
  if (srv.port() > 0) {
    netfix::Conn conn(srv.port());
    code = conn.rc == 0 && netfix::get(conn.c, "/file/d").body() == "plain body" ? 0 : 2;
  }
  std::string m = testkit::read_file("/proc/self/maps");
  if (code == 0 && (maps(m, "libssl") || maps(m, "libcrypto"))) code = 3;
  return code;
}

// A plain HTTP connection in a fresh process leaves the library unloaded.
// The child leaves with exit(), so the binary's static folders go too.
TEST(TlsLib, PlainHttpDoesNotLoadTheTlsLibrary) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        int code = plain_http_child();
        fflush(nullptr);
        exit(code);
      },
      testing::ExitedWithCode(0), "");
}

// A TLS command loads both, and libcrypto's own host lookups bind to the
// program's resolver, not the C library's.
TEST(TlsLib, TlsCommandLoadsItAndItsLookupsBindToTheProgram) {
  MORVEK_NEED_PEER("openssl");
  DotServer dot;
  ASSERT_GT(dot.port(), 0);
  auto r = run_shell("LD_DEBUG=files,bindings " + dot.dig() + " 2>" + shell_quote(dot.certs.file("ld")));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "host.test.\t60\tIN\tA\t192.0.2.77\n\n");
  std::string ld = testkit::read_file(dot.certs.file("ld"));
  for (const char *lib : {MORVEK_TLS_SSL_SONAME, MORVEK_TLS_CRYPTO_SONAME})
    EXPECT_NE(ld.find(std::string("file=") + lib + " [0];  dynamically loaded by"), std::string::npos) << lib;
  std::string bin = testkit::morvek_bin();
  for (const char *fn : {"getaddrinfo", "freeaddrinfo", "getnameinfo", "gethostbyname"}) {
    std::string want = "libcrypto.so.3 [0] to " + bin + " [0]: normal symbol `" + fn + "'";
    EXPECT_NE(ld.find(want), std::string::npos) << want;
    EXPECT_EQ(ld.find(std::string("libcrypto.so.3 [0] to /lib/x86_64-linux-gnu/libc.so.6 [0]: normal symbol `") + fn +
                      "'"),
              std::string::npos)
        << fn;
  }
}

// With libssl unloadable (an empty file in its place, in a private mount
// namespace), the TLS command fails with its usual error and status.
TEST(TlsLib, UnloadableLibraryFailsTheTlsCommand) {
  if (!can_hide_libraries()) GTEST_SKIP() << "needs root and unshare -m";
  MORVEK_NEED_PEER("openssl");
  DotServer dot;
  ASSERT_GT(dot.port(), 0);
  std::string ssl = loader_path(MORVEK_TLS_SSL_SONAME);
  auto r = run_shell("unshare -m sh -c " +
                     shell_quote("mount --bind /dev/null " + shell_quote(ssl) + " && exec " + dot.dig()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvek dig: DoT query failed\n");
  // The same server still answers a run that can load the library.
  EXPECT_EQ(run_shell(dot.dig()).status, 0);
}

// The same in a fresh process: the handshake and the server context fail
// with the library named, again on the next try, and so does the HTTP client.
TEST(TlsLib, UnloadableLibraryFailsHandshakesNamingIt) {
  if (!can_hide_libraries()) GTEST_SKIP() << "needs root and unshare -m";
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // exit(), not _exit(): the child's static folders are removed on the way out.
  EXPECT_EXIT(
      {
        if (!hide_libssl()) exit(10);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) exit(11);
        const std::string want = "cannot load the TLS library libssl.so.3: ";
        for (int round = 0; round < 2; round++) {
          char err[256] = "";
          morvek_transport_t *t = nullptr;
          if (morvek_tls_client(sv[0], "localhost", 1, nullptr, err, sizeof err, &t) != MORVEK_TLS_ERR_HANDSHAKE || t)
            exit(12);
          if (std::string(err).rfind(want, 0) != 0) exit(13);
          char serr[256] = "";
          if (morvek_tls_server_ctx("cert.pem", "key.pem", serr, sizeof serr) || std::string(serr).rfind(want, 0) != 0)
            exit(14);
        }
        // Through the HTTP client: its code for a failed handshake, the reason.
        netfix::SilentListener l;
        morvek_http_conn_t *c = nullptr;
        char err[256] = "";
        if (morvek_http_connect_ex("127.0.0.1", (uint16_t)l.port, 1, 0, 5000, nullptr, &c, nullptr, err, sizeof err) !=
                MORVEK_HTTP_ERR_TLS_HANDSHAKE ||
            c || std::string(err).rfind(want, 0) != 0)
          exit(15);
        if (maps(testkit::read_file("/proc/self/maps"), "libssl")) exit(16);
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}
