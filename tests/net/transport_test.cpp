// Plain and TLS transports: verification against a test CA served by
// openssl s_server, refusals (no trust, partial wildcard, TLS 1.1), time-outs
// and interrupts of reads and handshakes, and the server-side pieces.
#include "net/transport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "net_fixture.h"

namespace {

std::string ca(const char *name) { return netfix::test_ca_dir() + "/" + name; }

// Port 0 leaves the choice to the kernel, so callers take the number from port(). With -www the
// server answers a GET with a status page, the reply handshake() reads.
std::unique_ptr<netfix::Server> s_server(const char *cert, const char *key, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", ca(cert),
                                   "-key",    ca(key),    "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<netfix::Server>(argv);
}

// Handshake against the server on `port`; the result code, the error text.
int handshake(int port, const char *host, int verify, std::string *err = nullptr, int timeout_ms = 5000) {
  int fd = netfix::tcp_connect(port);
  if (fd < 0) return -9999;
  // The socket's receive timeout bounds the handshake as well as the read below: with 400 ms, the
  // silent server makes morvek_tls_client return -110.
  netfix::set_rcvtimeo(fd, timeout_ms);
  char buf[256] = "";
  morvek_transport_t *t = nullptr;
  int rc = morvek_tls_client(fd, host, verify, nullptr, buf, sizeof buf, &t);
  if (err) *err = buf;
  // On success the transport owns the socket; on failure there is no transport to close and fd is
  // still the caller's.
  if (rc == 0) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(t->write(t, req, sizeof req - 1), (ssize_t)(sizeof req - 1));
    char resp[64] = "";
    ssize_t n = t->read(t, resp, 15);
    EXPECT_GT(n, 0);
    // "HTTP/1.0 200" is 12 characters, so the 15 bytes asked for can hold it. The guard on n keeps
    // a failed read's -1 from becoming a huge length.
    EXPECT_EQ(std::string(resp, n > 0 ? (size_t)n : 0).rfind("HTTP/1.0 200", 0), 0u) << resp;
    morvek_tls_close(t);  // closes the socket too
  } else {
    close(fd);
  }
  return rc;
}

}  // namespace

TEST(Tls, VerificationWithTheTestCaBundle) {
  MORVEK_NEED_PEER("openssl");
  auto srv = s_server("server.pem", "server.key");
  ASSERT_GT(srv->port(), 0);
  {
    netfix::Env bundle("MORVEK_CA_BUNDLE", ca("ca.pem").c_str());
    EXPECT_EQ(handshake(srv->port(), "localhost", 1), 0);
    EXPECT_EQ(handshake(srv->port(), "127.0.0.1", 1), 0);
    std::string err;
    EXPECT_EQ(handshake(srv->port(), "wrong.test", 1, &err), MORVEK_TLS_ERR_REFUSED);
    // An address literal is checked against the certificate's IP names.
    EXPECT_EQ(handshake(srv->port(), "127.0.0.2", 1, &err), MORVEK_TLS_ERR_REFUSED);
  }
  {
    // No bundle: the server and the name that passed above are now refused for lack of trust, and
    // turning verification off lets the same handshake through.
    netfix::Env bundle("MORVEK_CA_BUNDLE", nullptr);
    std::string err;
    EXPECT_EQ(handshake(srv->port(), "localhost", 1, &err), MORVEK_TLS_ERR_REFUSED);
    EXPECT_NE(err.find("certificate verify failed"), std::string::npos) << err;
    EXPECT_EQ(handshake(srv->port(), "localhost", 0), 0);  // insecure
  }
  {
    // A bundle that does not exist is no failure by itself.
    netfix::Env bundle("MORVEK_CA_BUNDLE", "/nonexistent/ca.pem");
    EXPECT_EQ(handshake(srv->port(), "localhost", 1), MORVEK_TLS_ERR_REFUSED);
    EXPECT_EQ(handshake(srv->port(), "localhost", 0), 0);
  }
}

TEST(Tls, PartialWildcardIsRefused) {
  MORVEK_NEED_PEER("openssl");
  auto srv = s_server("partial.pem", "partial.key");
  netfix::Env bundle("MORVEK_CA_BUNDLE", ca("ca.pem").c_str());
  std::string err;
  EXPECT_EQ(handshake(srv->port(), "foo.example.test", 1, &err), MORVEK_TLS_ERR_REFUSED);
  EXPECT_FALSE(err.empty());
}

TEST(Tls, Tls11OnlyServerIsRefused) {
  MORVEK_NEED_PEER("openssl");
  // OpenSSL 3 allows TLS 1.1 only at security level 0, so the cipher string lowers it; otherwise
  // the server could not complete such a handshake with a willing client either.
  auto srv = s_server("server.pem", "server.key", {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  ASSERT_GT(srv->port(), 0);
  // The server really speaks TLS 1.1 to a client that allows it.
  auto peer = testkit::run_shell("echo | timeout 5 openssl s_client -connect 127.0.0.1:" + std::to_string(srv->port()) +
                                 " -tls1_1 -cipher 'DEFAULT:@SECLEVEL=0' 2>&1");
  ASSERT_NE(peer.out.find("TLSv1.1"), std::string::npos) << peer.out;
  netfix::Env bundle("MORVEK_CA_BUNDLE", ca("ca.pem").c_str());
  std::string err;
  EXPECT_EQ(handshake(srv->port(), "localhost", 1, &err), MORVEK_TLS_ERR_REFUSED);
  EXPECT_EQ(handshake(srv->port(), "localhost", 0), MORVEK_TLS_ERR_REFUSED);
}

TEST(Tls, SilentServerTimesOutAndInterruptEndsHandshake) {
  netfix::SilentListener silent;
  EXPECT_EQ(handshake(silent.port, "localhost", 0, nullptr, 400), -110);
  int64_t start = netfix::now_ms();
  int rc;
  {
    // The alarm is set for 200 ms and the receive timeout for 10 s, so a handshake that slept
    // through the interrupt would end far too late. The limit of 350 ms leaves 150 ms to notice
    // it.
    netfix::AlarmInterrupt intr(200);
    rc = handshake(silent.port, "localhost", 0, nullptr, 10000);
  }
  EXPECT_EQ(rc, -4);
  EXPECT_LT(netfix::now_ms() - start, 200 + 150);
}

TEST(Transport, PlainReadTimesOutAndIsInterruptible) {
  netfix::SilentListener silent;
  int fd = netfix::tcp_connect(silent.port);
  ASSERT_GE(fd, 0);
  netfix::set_rcvtimeo(fd, 300);
  morvek_transport_t *t = morvek_tls_plain_transport(fd, nullptr);
  char b[8];
  int64_t start = netfix::now_ms();
  EXPECT_EQ(t->read(t, b, sizeof b), -110);
  // The lower bound, 50 ms under the 300 ms timeout, catches a read that reports a time-out
  // without waiting.
  EXPECT_GE(netfix::now_ms() - start, 250);
  // A receive timeout of 0 means no limit, so the interrupt is the only thing set up here to end
  // the next read.
  netfix::set_rcvtimeo(fd, 0);
  start = netfix::now_ms();
  {
    netfix::AlarmInterrupt intr(200);
    EXPECT_EQ(t->read(t, b, sizeof b), -4);
  }
  EXPECT_LT(netfix::now_ms() - start, 200 + 150);
  morvek_tls_close(t);
}

TEST(TlsServer, ContextChecksAndRoundTrip) {
  MORVEK_NEED_PEER("openssl");
  char err[256];
  EXPECT_EQ(morvek_tls_server_ctx(ca("server.pem").c_str(), ca("other.key").c_str(), err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err).rfind("certificate and private key do not match", 0), 0u) << err;
  EXPECT_EQ(morvek_tls_server_ctx("/nonexistent.pem", ca("server.key").c_str(), err, sizeof err), nullptr);
  EXPECT_EQ(std::string(err).rfind("load certificate", 0), 0u) << err;
  morvek_tls_server_ctx_t *ctx = morvek_tls_server_ctx(ca("server.pem").c_str(), ca("server.key").c_str(), err, sizeof err);
  ASSERT_NE(ctx, nullptr) << err;

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pid_t pid = fork();
  // The child is the server and reports through its exit code, a different one for each step that
  // fails. It leaves with _exit so that the parent's test cleanup does not run twice.
  if (pid == 0) {
    signal(SIGPIPE, SIG_IGN);  // the program ignores it too; the client may be gone at close
    // Each side closes the other's end. If the child kept its copy of sv[0], the parent's close
    // would not show up as end of file on sv[1].
    close(sv[0]);
    morvek_tls_server_conn_t *c = morvek_tls_accept(ctx, sv[1], 5000, nullptr, nullptr);
    if (!c) _exit(2);
    char buf[64];
    ssize_t n = morvek_tls_server_read(c, buf, sizeof buf, 5000, nullptr, nullptr);
    if (n != 4 || memcmp(buf, "ping", 4) != 0) _exit(3);
    // Two replies in one record: the client's second read finds them buffered.
    if (morvek_tls_server_write(c, "hello world", 11, nullptr, nullptr) != 11) _exit(4);
    n = morvek_tls_server_read(c, buf, sizeof buf, 5000, nullptr, nullptr);  // until the client closes
    morvek_tls_server_close(c);
    _exit(n == 0 ? 0 : 5);
  }
  close(sv[1]);
  netfix::set_rcvtimeo(sv[0], 3000);
  morvek_transport_t *t = nullptr;
  ASSERT_EQ(morvek_tls_client(sv[0], nullptr, 0, nullptr, err, sizeof err, &t), 0) << err;
  EXPECT_EQ(t->write(t, "ping", 4), 4);
  char b[16] = "";
  EXPECT_EQ(t->read(t, b, 5), 5);
  int64_t start = netfix::now_ms();
  // The first read took "hello" and left 6 of the 11 bytes decrypted inside the TLS layer, with no
  // more data due on the socket. A read that waited for the socket first would sit until the 3000
  // ms timeout, which the 500 ms limit catches.
  ssize_t n = t->read(t, b + 5, 10);
  EXPECT_EQ(n, 6);
  EXPECT_LT(netfix::now_ms() - start, 500);
  EXPECT_EQ(std::string(b, 11), "hello world");
  // Close before waiting: the child's last read is meant to return 0 when the client goes, and
  // until the child exits waitpid blocks.
  morvek_tls_close(t);
  int status = -1;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  morvek_tls_server_ctx_free(ctx);
}
