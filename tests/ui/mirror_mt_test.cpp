// The live mirror over loopback HTTP: Basic authentication, the Host and
// Origin checks, the input header and pipe, the failed-login back-off, the
// stream's replay of the last 1 MiB, and a stop that ends every stream;
// plus the ring's lag accounting and the constant-time comparison.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "runtime/core/arena.h"
#include "runtime/text/base64.h"
#include "ui/mirror.h"

namespace {

const char kUser[] = "viewer";
// The colons inside the password check that the user name ends at the first colon and the rest is
// all password.
const char kPass[] = "long:enough:secret";

std::string b64(const std::string &s) {
  // The std::string is built before the arena is released at the end of the function, so the
  // caller holds no arena memory.
  morvek_arena_ptr a(morvek_arena_new(0));
  return morvek_b64_encode(a.get(), s.data(), s.size(), false);
}

// Returns a connected blocking socket that the caller must close, or -1 when the connection is
// refused.
int connect_to(const char *ip, unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or `limit` bytes).
std::string read_all(int fd, size_t limit = 1 << 26) {
  std::string out;
  char buf[65536];
  // The limit is tested before each read, so the result can exceed it by less than one buffer.
  while (out.size() < limit) {
    pollfd p{fd, POLLIN, 0};
    // A silent server ends the loop after 20 seconds, which turns a hang into a failed check.
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, (size_t)n);
  }
  return out;
}

// A status of 0 means that no usable reply arrived.
struct Reply {
  int status = 0;
  std::string head, body;
};

Reply parse(const std::string &raw) {
  Reply r;
  // Without the blank line everything counts as head and the body stays empty.
  size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // The status follows the nine characters of "HTTP/1.0 ", and more than 12 bytes guarantee that
  // all three digits are there.
  if (raw.size() > 12) r.status = atoi(raw.c_str() + 9);
  return r;
}

class Mirror : public testing::Test {
 protected:
  void SetUp() override {
    m_ = morvek_mirror_new();
    ASSERT_NE(m_, nullptr);
    ASSERT_EQ(morvek_mirror_set_credentials(m_, kUser, kPass), 0);
    // The counter is static and outlives each test, so it must start again from zero.
    s_interrupts = 0;
    morvek_mirror_set_interrupt(m_, [] { s_interrupts++; });
  }
  void TearDown() override {
    // The server stops before the mirror it uses is freed. A test may already have stopped it, so
    // a second stop must do no harm.
    morvek_mirror_stop_server(m_);
    morvek_mirror_free(m_);
  }
  // Port 0 lets the system choose a free port, which is why host() and the requests ask the mirror
  // for the real one.
  void start(const char *address = nullptr) { ASSERT_EQ(morvek_mirror_start(m_, address, 0), 0); }
  std::string host() const { return "127.0.0.1:" + std::to_string(morvek_mirror_port(m_)); }
  std::string auth(const std::string &user = kUser, const std::string &pass = kPass) const {
    return "Authorization: Basic " + b64(user + ":" + pass) + "\r\n";
  }
  // One HTTP/1.0 request (the reply ends at close): method, path, extra head
  // lines, body; Host names this mirror unless `host_line` says otherwise.
  Reply request(const std::string &method, const std::string &path, const std::string &extra,
                const std::string &body = "", const char *host_line = nullptr, const char *ip = "127.0.0.1") {
    int fd = connect_to(ip, morvek_mirror_port(m_));
    // The empty Reply has status 0, which matches no expected status.
    if (fd < 0) return {};
    std::string req = method + " " + path + " HTTP/1.0\r\n" +
                      (host_line ? std::string(host_line) : "Host: " + host() + "\r\n") + extra;
    // A POST states its length even when the body is empty.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t sent = 0;
    // send may take only part of a large body, so the loop continues from what was accepted.
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE that would kill
    // the test, and the reply is still read after a break.
    while (sent < req.size()) {
      ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);  // a 413 may close first
      if (n <= 0) break;
      sent += (size_t)n;
    }
    Reply r = parse(read_all(fd, 1 << 20));
    close(fd);
    return r;
  }
  // Drains what the server has passed on so far. The loop relies on the read end not blocking,
  // since tests also call it when the pipe should be empty, and on the input being in the pipe
  // before the reply is sent.
  std::string pipe_bytes() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(morvek_mirror_input_fd(m_), buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
  }

  morvek_mirror_t *m_ = nullptr;
  // Static because a callback without captures cannot reach the fixture, and atomic because it can
  // run while the test thread waits for the reply.
  static std::atomic<int> s_interrupts;
};
std::atomic<int> Mirror::s_interrupts{0};

TEST_F(Mirror, BasicAuthenticationCases) {
  start();
  Reply none = request("GET", "/", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_NE(none.head.find("WWW-Authenticate: Basic realm=\"morvek webmirror\""), std::string::npos) << none.head;
  EXPECT_EQ(none.body, "Unauthorized — HTTP Basic Auth required.\n");
  // Bytes, not characters: the dash takes three bytes in UTF-8, so 41 characters make 43.
  EXPECT_EQ(none.body.size(), 43u);
  Reply page = request("GET", "/", auth());
  EXPECT_NE(page.body.find("<title>morvek terminal</title>"), std::string::npos);
  EXPECT_NE(page.head.find("text/html; charset=utf-8"), std::string::npos);
  // Five refusals in a row: exactly what the back-off allows.
  struct Case {
    std::string header;
    int status;
  };
  // The accepted forms come first, because after five counted refusals even the right login gets
  // 429. They show that the scheme name ignores case and may be followed by several spaces. The
  // last two refusals differ from the real login by the case of one letter and by one missing
  // letter.
  const Case cases[] = {
      {auth(), 200},
      {"Authorization: bAsIc   " + b64(std::string(kUser) + ":" + kPass) + "\r\n", 200},
      {"Authorization: Bearer " + b64(std::string(kUser) + ":" + kPass) + "\r\n", 401},
      {"Authorization: Basic !!!not-base64!!!\r\n", 401},
      {"Authorization: Basic " + b64("no-colon-at-all") + "\r\n", 401},
      {auth(kUser, "long:enough:secreT"), 401},
      {auth("viewe", kPass), 401},
  };
  for (const Case &c : cases) EXPECT_EQ(request("GET", "/", c.header).status, c.status) << c.header;
}

TEST_F(Mirror, HostAndOriginAreChecked) {
  start();
  const std::string h = host();
  struct Case {
    std::string host_line, extra;
    int status;
  };
  const Case cases[] = {
      {"", "", 403},  // no Host at all
      {"Host: evil.example:" + std::to_string(morvek_mirror_port(m_)) + "\r\n", "", 403},
      {"Host: 127.0.0.1:1\r\n", "", 403},
      {"Host: localhost:" + std::to_string(morvek_mirror_port(m_)) + "\r\n", "", 200},
      {"Host: " + h + "\r\n", "Origin: http://evil.example\r\n", 403},
      {"Host: " + h + "\r\n", "Origin: http://" + h + "\r\n", 200},
      {"Host: 127.0.0.2:" + std::to_string(morvek_mirror_port(m_)) + "\r\n", "", 403},
  };
  for (const Case &c : cases) {
    // A non-null host_line replaces the default Host line instead of adding a second one.
    Reply r = request("GET", "/", c.extra + auth(), "", c.host_line.c_str());
    EXPECT_EQ(r.status, c.status) << c.host_line << c.extra;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden — bad Host or Origin.\n");
    }
  }
  // A preflight from another site never gets an Access-Control answer.
  Reply pre = request("OPTIONS", "/input", "Origin: http://evil.example\r\n");
  EXPECT_EQ(pre.status, 403);
  EXPECT_EQ(pre.head.find("Access-Control"), std::string::npos);
}

TEST_F(Mirror, AllInterfacesAcceptsLiteralAddresses) {
  // Bound to all interfaces, the server can be reached at addresses it does not know in advance,
  // so a literal IP address with the right port passes as Host while a foreign name is still
  // refused.
  start("0.0.0.0");
  const std::string port = std::to_string(morvek_mirror_port(m_));
  std::string h = "Host: 127.0.0.2:" + port + "\r\n";
  EXPECT_EQ(request("GET", "/", auth(), "", h.c_str(), "127.0.0.2").status, 200);
  h = "Host: evil.example:" + port + "\r\n";
  EXPECT_EQ(request("GET", "/", auth(), "", h.c_str(), "127.0.0.2").status, 403);
}

TEST_F(Mirror, InputNeedsTheHeaderAndPassesCtrlCAsAnInterrupt) {
  start();
  // A valid login alone is not enough: without the input header the request is refused and nothing
  // reaches the pipe.
  EXPECT_EQ(request("POST", "/input", auth(), "ls\r").status, 403);
  EXPECT_EQ(pipe_bytes(), "");
  Reply r = request("POST", "/input", auth() + "X-Morvek-Input: 1\r\n", "ls\r");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(pipe_bytes(), "ls\r");
  // The literal is split because "\x03b" would be read as one hex escape. The length 4 covers a,
  // Ctrl-C, b, Ctrl-C: the two letters go to the pipe and each Ctrl-C becomes one interrupt call.
  r = request("POST", "/input", auth() + "X-Morvek-Input: 1\r\n", std::string("a\x03" "b\x03", 4));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(pipe_bytes(), "ab");
  EXPECT_EQ(s_interrupts.load(), 2);
  // One byte over 1 MiB refuses the whole body, so no part of it may show up in the pipe.
  r = request("POST", "/input", auth() + "X-Morvek-Input: 1\r\n", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(pipe_bytes(), "");
}

TEST_F(Mirror, WrongPasswordsBackOffButMissingHeadersDoNotCount) {
  start();
  // Eight requests are more than the five failures allowed, so the 200 that follows proves that a
  // missing header is not counted.
  for (int i = 0; i < 8; i++) EXPECT_EQ(request("GET", "/", "").status, 401);
  EXPECT_EQ(request("GET", "/", auth()).status, 200);
  for (int i = 0; i < 5; i++) EXPECT_EQ(request("GET", "/", auth(kUser, "wrong-password-here")).status, 401) << i;
  // The right password is refused too: the back-off is decided without regard to the login being
  // correct.
  Reply r = request("GET", "/", auth());
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.head.find("Retry-After: 60"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "Too many failed logins.\n");
}

// Decoded "data:" events of a raw (unchunked) event stream.
std::string decode_events(const std::string &raw, bool *sized) {
  std::string out;
  morvek_arena_ptr a(morvek_arena_new(0));
  size_t at = 0;
  // Base64 text contains no spaces, so this marker cannot occur inside a payload.
  while ((at = raw.find("data: ", at)) != std::string::npos) {
    size_t end = raw.find("\n\n", at);
    // The last event may have arrived only in part; it is left out until a later call sees the
    // rest.
    if (end == std::string::npos) break;
    std::string v = raw.substr(at + 6, end - at - 6);
    // The 12 bytes before the data line tell a size event from terminal output. Such an event only
    // sets the flag and adds nothing to the result. The flag is never cleared here, so the caller
    // must set it to false first.
    if (at >= 12 && raw.compare(at - 12, 12, "event: size\n") == 0) {
      *sized = true;
    } else {
      ptrdiff_t n = 0;
      unsigned char *d = morvek_b64_decode(a.get(), v.data(), v.size(), &n);
      if (d && n > 0) out.append(reinterpret_cast<char *>(d), (size_t)n);
    }
    at = end;
  }
  return out;
}

TEST_F(Mirror, AStreamReplaysTheLastMebibyteAndEndsAtStop) {
  start();
  std::string all;
  // Writes 3 MiB before anyone connects, so the viewer can get only the newest part. The running
  // number and the changing line length make a shifted or torn replay differ from the expected
  // text.
  for (int i = 0; all.size() < 3u * 1048576; i++) {
    std::string chunk = "line " + std::to_string(i) + " " + std::string(i % 97, 'z') + "\n";
    all += chunk;
    morvek_mirror_write(m_, chunk.data(), chunk.size());
  }
  int fd = connect_to("127.0.0.1", morvek_mirror_port(m_));
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream HTTP/1.0\r\nHost: " + host() + "\r\n" + auth() + "\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
  std::string raw;
  bool sized = false;
  char buf[65536];
  // Decodes everything received so far on each pass, because a read can end in the middle of an
  // event.
  while (decode_events(raw, &sized).size() < 1048576) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0) << "the stream stalled";
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    raw.append(buf, (size_t)n);
  }
  EXPECT_NE(raw.find("text/event-stream"), std::string::npos);
  EXPECT_NE(raw.find("\r\n\r\n: morvek term\n\n"), std::string::npos);
  EXPECT_TRUE(sized);
  // The replay must be exactly the last 1048576 bytes, starting mid-line if the cut falls there.
  EXPECT_EQ(decode_events(raw, &sized), all.substr(all.size() - 1048576));
  EXPECT_EQ(morvek_mirror_viewers(m_), 1u);
  // The stream is still open at this point, so the stop itself has to end it; otherwise the next
  // read would wait for its timeout.
  morvek_mirror_stop_server(m_);
  read_all(fd);  // returns at the server's close
  close(fd);
  EXPECT_EQ(morvek_mirror_viewers(m_), 0u);
}

// A viewer that reads nothing holds no writer back; once it reads again it
// skips what the ring lost and the jump is counted.
TEST_F(Mirror, AViewerThatStopsReadingOnlyLosesOldBytes) {
  start();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  // Set before connect so that the small window applies from the start and the server soon finds
  // the socket full.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)morvek_mirror_port(m_));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  std::string req = "GET /stream HTTP/1.0\r\nHost: " + host() + "\r\n" + auth() + "\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), (ssize_t)req.size());
  // Waits up to 4 seconds for the stream to be registered. Writes made earlier would count as
  // replay and not as output that this viewer missed.
  for (int i = 0; i < 400 && morvek_mirror_viewers(m_) == 0; i++) usleep(10 * 1000);
  ASSERT_EQ(morvek_mirror_viewers(m_), 1u);
  const std::string chunk(4096, 'w');
  // This thread is also the only reader, so a write that waited for the viewer would hang the
  // test.
  for (int i = 0; i < 6 * 256; i++) morvek_mirror_write(m_, chunk.data(), chunk.size());  // 6 MiB, never blocked
  morvek_mirror_write(m_, "THE-END", 7);
  std::string raw;
  bool sized = false;
  char buf[65536];
  // The chunks hold only the letter w, so the marker can match nothing but the final write.
  while (decode_events(raw, &sized).find("THE-END") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 20000), 0) << "the stream stalled";
    ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0);
    raw.append(buf, (size_t)n);
  }
  close(fd);
  EXPECT_GE(morvek_mirror_lag_jumps(m_), 1u);
  // A viewer that had lost nothing would hold 6 MiB plus the 7 marker bytes.
  EXPECT_LT(decode_events(raw, &sized).size(), 6u * 1048576);
}

TEST(MirrorRing, LagJumpsWaitsAndClose) {
  morvek_mirror_t *m = morvek_mirror_new();
  ASSERT_NE(m, nullptr);
  uint64_t pos = 0;
  char buf[16];
  // A value the call must overwrite: with no data and no wait it returns 0 and sets n to 0.
  size_t n = 99;
  EXPECT_EQ(morvek_mirror_read(m, &pos, buf, sizeof buf, &n, 0), 0);
  EXPECT_EQ(n, 0u);
  // Ten bytes more than the ring holds, so exactly the first ten are lost.
  std::string big(MORVEK_MIRROR_RING + 10, 'q');
  big.replace(big.size() - 3, 3, "end");
  morvek_mirror_write(m, big.data(), big.size());
  ASSERT_EQ(morvek_mirror_read(m, &pos, buf, sizeof buf, &n, 0), 1);
  EXPECT_EQ(morvek_mirror_lag_jumps(m), 1u);
  // The reader at 0 jumps to the oldest byte at 10 and then takes 16 bytes, which leaves it at 26.
  EXPECT_EQ(pos, 10u + sizeof buf);
  uint64_t oldest = 0;
  morvek_mirror_oldest_pos(m, &oldest);
  EXPECT_EQ(oldest, 10u);
  pos = big.size() - 3;
  ASSERT_EQ(morvek_mirror_read(m, &pos, buf, sizeof buf, &n, 0), 1);
  EXPECT_EQ(std::string(buf, n), "end");
  morvek_mirror_close(m);
  // The reader has used up all data, so a closed ring reports -1 even though a wait was allowed.
  EXPECT_EQ(morvek_mirror_read(m, &pos, buf, sizeof buf, &n, 1000), -1);
  morvek_mirror_write(m, "late", 4);  // dropped once closed
  // Had the late write been stored, this read would return its four bytes.
  EXPECT_EQ(morvek_mirror_read(m, &pos, buf, sizeof buf, &n, 0), -1);
  morvek_mirror_free(m);
}

TEST(MirrorCredentials, RefusedForms) {
  morvek_mirror_t *m = morvek_mirror_new();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(morvek_mirror_set_credentials(m, "   ", "password-long"), -1);
  EXPECT_EQ(morvek_mirror_set_credentials(m, "u", " \t"), -1);
  // The longest accepted forms are 63 bytes for the user and 127 for the password; one byte more
  // is refused, as is text of blanks only.
  EXPECT_EQ(morvek_mirror_set_credentials(m, std::string(64, 'u').c_str(), "p"), -1);
  EXPECT_EQ(morvek_mirror_set_credentials(m, "u", std::string(128, 'p').c_str()), -1);
  EXPECT_EQ(morvek_mirror_set_credentials(m, std::string(63, 'u').c_str(), std::string(127, 'p').c_str()), 0);
  morvek_mirror_free(m);
  morvek_mirror_t *bare = morvek_mirror_new();
  EXPECT_EQ(morvek_mirror_start(bare, nullptr, 0), -1);  // no credentials
  morvek_mirror_free(bare);
}

TEST(MirrorSecret, EqualOnlyForTheSameBytesAndLength) {
  // The rest of the 16-byte array is zero, so the stored secret is shorter than the size passed
  // with it.
  char stored[16] = "secret";
  EXPECT_EQ(morvek_mirror_equal_secret(stored, sizeof stored, "secret", 6), 1);
  EXPECT_EQ(morvek_mirror_equal_secret(stored, sizeof stored, "secre", 5), 0);
  EXPECT_EQ(morvek_mirror_equal_secret(stored, sizeof stored, "secretx", 7), 0);
  EXPECT_EQ(morvek_mirror_equal_secret(stored, sizeof stored, "Secret", 6), 0);
  // The seventh byte equals the zero padding in the array, so comparing bytes alone would match;
  // the length has to differ too.
  EXPECT_EQ(morvek_mirror_equal_secret(stored, sizeof stored, std::string("secret\0", 7).c_str(), 7), 0);
}

}  // namespace
