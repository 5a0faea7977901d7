// The FastCGI gateway against a scripted responder on loopback: the records
// and parameters it sends (no HTTP_PROXY, the body on STDIN in pieces), how
// it turns the CGI head into the reply, its 502s, a backend that dies
// mid-body, and the script-path containment check.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "httpd_fixture.h"
#include "net/serve.h"

namespace {

using httpdfix::Client;
using httpdfix::Running;

// Builds FastCGI records by hand and plays them back from a one-thread server, so tests can fix
// the exact bytes the gateway turns into an HTTP reply. A test gives Backend its canned bytes,
// starts a Gateway at that address, sends raw HTTP text, then checks the reply and what Backend
// recorded. Where both exist, Backend is declared first, so the gateway is torn down before it.
// Records have an eight-byte header with request id 1 and a two-byte big-endian length, so content
// must not exceed 65535 bytes.
std::string record(int type, const std::string &content, int padding = 0) {
  std::string r;
  r += (char)1;
  r += (char)type;
  r += (char)0;
  r += (char)1;
  r += (char)(content.size() >> 8);
  r += (char)(content.size() & 0xff);
  r += (char)padding;
  r += (char)0;
  return r + content + std::string((size_t)padding, '\0');
}

std::string stdout_rec(const std::string &s) { return record(6, s); }
// An end-of-request record: eight zero bytes mean exit status 0 and a request completed normally.
const std::string kEnd = record(3, std::string(8, '\0'));

// A FastCGI responder that answers every connection with the same bytes and
// keeps what the last request sent.
class Backend {
 public:
  // The port is left at zero so the kernel picks a free one, which getsockname then reads back.
  // The thread starts last, once the socket listens and the port is known.
  explicit Backend(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, (struct sockaddr *)&a, sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, (struct sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Backend() {
    // The flag covers a thread busy in serve(), while the shutdown wakes one blocked in accept().
    // The descriptor is closed only after the join, so the thread cannot call accept() on a number
    // that has been reused.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // Returns a copy taken under the lock, so the caller's map stays the same when a later request
  // replaces the stored one.
  std::map<std::string, std::string> params() {
    std::lock_guard<std::mutex> g(m_);
    return params_;
  }
  std::string body() {
    std::lock_guard<std::mutex> g(m_);
    return stdin_;
  }
  size_t largest_stdin_record() {
    std::lock_guard<std::mutex> g(m_);
    return largest_;
  }
  uint8_t role_flags() {
    std::lock_guard<std::mutex> g(m_);
    return flags_;
  }

 private:
  // Loops because recv may return fewer bytes than asked for. False means the peer closed or an
  // error occurred before n bytes came; n of zero succeeds without touching the socket, which
  // suits empty content and padding.
  static bool read_n(int fd, std::string &out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd, &out[got], n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  // Decodes a FastCGI name or value length and moves i past it. Below 128 it is one byte;
  // otherwise four, big-endian, with the top bit as a marker. For example 80 00 01 2C gives 0x12C,
  // or 300.
  static size_t len_at(const std::string &s, size_t &i) {
    unsigned char c = (unsigned char)s[i];
    if (c < 128) {
      i++;
      return c;
    }
    size_t v = ((size_t)(c & 0x7f) << 24) | ((size_t)(unsigned char)s[i + 1] << 16) |
               ((size_t)(unsigned char)s[i + 2] << 8) | (unsigned char)s[i + 3];
    i += 4;
    return v;
  }
  void serve(int c) {
    std::string params, body;
    size_t largest = 0;
    // Starts at a value other than zero, so a request without a begin record cannot pass for one
    // whose flags are 0.
    uint8_t flags = 0xff;
    for (;;) {
      std::string h, content, pad;
      // A connection that ends early returns here, leaving the previous request's data in place
      // and sending no reply.
      if (!read_n(c, h, 8)) return;
      size_t len = ((size_t)(unsigned char)h[4] << 8) | (unsigned char)h[5];
      if (!read_n(c, content, len) || !read_n(c, pad, (unsigned char)h[6])) return;
      // The begin record's body opens with a two-byte role, so the flags are its third byte.
      if (h[1] == 1) flags = (uint8_t)content[2];
      // Parameter records are joined before parsing, because a name or value may be split across
      // two of them.
      if (h[1] == 4) params += content;
      if (h[1] == 5) {
        // An empty STDIN record marks the end of the request body; nothing is answered until it
        // arrives.
        if (len == 0) break;
        body += content;
        largest = std::max(largest, len);
      }
    }
    std::map<std::string, std::string> parsed;
    for (size_t i = 0; i < params.size();) {
      // Both lengths come before the name and the value. The declarators are evaluated left to
      // right, so the name's length is read first.
      size_t nl = len_at(params, i), vl = len_at(params, i);
      parsed[params.substr(i, nl)] = params.substr(i + nl, vl);
      i += nl + vl;
    }
    {
      // The results are stored before the reply goes out, so a test that has received the reply
      // reads this request's data and not the one before.
      std::lock_guard<std::mutex> g(m_);
      params_ = parsed;
      stdin_ = body;
      largest_ = largest;
      flags_ = flags;
    }
    // The gateway may hang up before taking all of it, as with an oversized head; without
    // MSG_NOSIGNAL the resulting SIGPIPE would end the test program.
    send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  }
  void loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted on accept, before anything is read, so even a connection that sends no request
      // shows up.
      connections_++;
      serve(c);
      close(c);
    }
  }
  std::string reply_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  // Guards the four fields below, which the server thread writes and the test thread reads.
  std::mutex m_;
  std::map<std::string, std::string> params_;
  std::string stdin_;
  size_t largest_ = 0;
  uint8_t flags_ = 0;
};

// A gateway for every path on a server of its own, scripts under `root`.
struct Gateway {
  morvek_fcgi_config_t cfg = {};
  std::string backend, root;
  morvek_httpd_config_t hc;
  // Declared last and so destroyed first, while the configuration and the strings it points into
  // still exist.
  std::unique_ptr<Running> srv;
  Gateway(const std::string &address, const std::string &docroot, int keepalive_ms = 5000)
      : backend(address), root(docroot) {
    // cfg holds bare pointers into this object's own strings, so neither string may be changed or
    // replaced while the server runs.
    cfg.backend = backend.c_str();
    cfg.docroot = root.c_str();
    cfg.timeout_ms = 5000;
    morvek_httpd_config_init(&hc);
    hc.keepalive_timeout_ms = keepalive_ms;
    srv = std::make_unique<Running>(hc, morvek_fcgi_handler, &cfg);
  }
  std::string ask(const std::string &request) {
    Client cl(srv->port());
    cl.send(request);
    // A reply to HEAD has no body even when its headers give a length, so the reader must be told
    // not to expect one.
    bool head = request.rfind("HEAD ", 0) == 0;
    return cl.response(head);
  }
};

// Resolves symbolic links in the temporary directory's path, so expected paths are built from its
// real location. Falls back to the path as given if that fails.
std::string real_tmp(const testkit::TempDir &d) {
  char buf[4096];
  return realpath(d.path().c_str(), buf) ? buf : d.path();
}

TEST(Fcgi, SendsTheCgiParametersAndTheBody) {
  Backend be(stdout_rec("Content-Type: text/plain\r\n\r\nok") + kEnd);
  testkit::TempDir dir;
  Gateway gw(be.address(), real_tmp(dir));
  // With records of at most 32768 bytes, 70000 bytes need at least three, so the body has to be
  // split.
  std::string body(70000, 'x');
  std::string long_value(300, 'v');
  std::string r = gw.ask("POST /app/index.php/extra?a=1&b=%20 HTTP/1.1\r\nHost: h\r\nX-Foo-Bar: baz\r\n"
                         "proxy: http://evil.example/\r\nContent-Type: text/plain\r\nX-Long: " +
                         long_value + "\r\nContent-Length: 70000\r\n\r\n" + body);
  EXPECT_EQ(httpdfix::dechunk(r), "ok");
  auto p = be.params();
  // The directory is empty, so no index.php exists to split the path at; the whole path, /extra
  // included, is the script.
  EXPECT_EQ(p["SCRIPT_FILENAME"], gw.root + "/app/index.php/extra");
  EXPECT_EQ(p["SCRIPT_NAME"], "/app/index.php/extra");
  EXPECT_EQ(p["DOCUMENT_ROOT"], gw.root);
  EXPECT_EQ(p["REQUEST_METHOD"], "POST");
  EXPECT_EQ(p["QUERY_STRING"], "a=1&b=%20");
  EXPECT_EQ(p["REQUEST_URI"], "/app/index.php/extra?a=1&b=%20");
  EXPECT_EQ(p["SERVER_PROTOCOL"], "HTTP/1.1");
  EXPECT_EQ(p["GATEWAY_INTERFACE"], "CGI/1.1");
  EXPECT_EQ(p["SERVER_SOFTWARE"], "morvek");
  EXPECT_EQ(p["REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(p["CONTENT_TYPE"], "text/plain");
  EXPECT_EQ(p["CONTENT_LENGTH"], "70000");
  EXPECT_EQ(p["HTTP_X_FOO_BAR"], "baz");
  EXPECT_EQ(p["HTTP_HOST"], "h");
  EXPECT_EQ(p["HTTP_X_LONG"], long_value);  // a four-byte length
  // Absence is tested with count(), since indexing the map would insert an empty entry. The
  // request did send a proxy header, in lower case.
  EXPECT_EQ(p.count("HTTP_PROXY"), 0u);
  EXPECT_EQ(p.count("HTTP_CONTENT_TYPE"), 0u);
  EXPECT_EQ(p.count("HTTP_CONTENT_LENGTH"), 0u);
  EXPECT_EQ(be.body(), body);
  EXPECT_EQ(be.largest_stdin_record(), 32768u);
  EXPECT_EQ(be.role_flags(), 0);  // the backend closes after the request

  // The same backend serves a second request, and its stored parameters are replaced as a whole,
  // so nothing from the POST can linger.
  r = gw.ask("GET /x HTTP/1.0\r\n\r\n");
  p = be.params();
  EXPECT_EQ(p["SERVER_PROTOCOL"], "HTTP/1.0");
  EXPECT_EQ(p["QUERY_STRING"], "");
  EXPECT_EQ(p.count("CONTENT_LENGTH"), 0u);
  EXPECT_EQ(p.count("CONTENT_TYPE"), 0u);
}

TEST(Fcgi, CgiHeadBecomesTheReply) {
  // The first case splits a header name from its value and puts a padded stderr record between
  // them, so the head must be joined from STDOUT alone. The last two differ only in the end
  // record: with it the head is malformed, without it the backend failed.
  struct Case {
    const char *name;
    std::string reply;
    std::string request;
    const char *status_line;
    std::string body;  // de-chunked; "" for whole replies
    const char *header;  // a header line the reply must carry, or NULL
  } cases[] = {
      {"status and headers over several records",
       stdout_rec("Status: 404 Not Found\r\nX-A") + record(7, "warning on stderr", 3) +
           stdout_rec(": 1\r\n\r\nbo") + stdout_rec("dy") + kEnd,
       "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "body", "X-A: 1\r\n"},
      {"LF LF head", stdout_rec("Content-Type: text/x\nX-B:\tz\n\nhello") + kEnd, "GET /s HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "hello", "X-B: z\r\n"},
      {"status out of range and lines without a colon",
       stdout_rec("Status: 99\r\njunk line\r\nX-C: 2\r\n\r\n") + kEnd, "GET /s HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "", "X-C: 2\r\n"},
      {"HEAD drops the body", stdout_rec("X-D: 3\r\n\r\nbody") + kEnd, "HEAD /s HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n", "", "Content-Length: 0\r\n"},
      {"no output", kEnd, "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Status\r\n",
       "malformed CGI response (no header separator)", nullptr},
      {"head never ends", stdout_rec("X: y\r\n") + kEnd, "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Status\r\n",
       "malformed CGI response (no header separator)", nullptr},
      {"closed before the head ended", stdout_rec("X: y\r\n"), "GET /s HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Status\r\n",
       "FastCGI backend error", nullptr},
  };
  testkit::TempDir dir;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Backend be(k.reply);
    Gateway gw(be.address(), real_tmp(dir));
    std::string r = gw.ask(k.request);
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(r.rfind(k.status_line, 0), 0u) << r;
    if (k.header) {
      EXPECT_NE(r.find(k.header), std::string::npos) << r;
    }
    bool chunked = r.find("Transfer-Encoding: chunked") != std::string::npos;
    EXPECT_EQ(chunked ? httpdfix::dechunk(r) : r.substr(r.find("\r\n\r\n") + 4), k.body);
  }
}

TEST(Fcgi, OversizedHeadAndDeadBackend) {
  testkit::TempDir dir;
  std::string big;
  // 65535 is the most one record can carry. Sixteen would give 1048560 bytes, 16 short of 1 MiB;
  // seventeen give 1114095.
  for (int i = 0; i < 17; i++) big += stdout_rec(std::string(65535, 'h'));  // over 1 MiB, no blank line
  {
    Backend be(big + kEnd);
    Gateway gw(be.address(), real_tmp(dir));
    std::string r = gw.ask("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 502", 0), 0u);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "CGI headers too large");
  }
  int port;
  {
    netfix::SilentListener gone;  // a port nobody serves once it is closed
    port = gone.port;
  }
  // A closed port, the same port with no host, a socket path that does not exist and a string with
  // no port must all end in the same 502.
  for (std::string address : {"127.0.0.1:" + std::to_string(port), ":" + std::to_string(port),
                              dir.file("no.sock"), std::string("no-port")}) {
    Gateway gw(address, real_tmp(dir));
    std::string r = gw.ask("GET /s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 502", 0), 0u) << address;
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "FastCGI backend connection failed") << address;
  }
}

TEST(Fcgi, BackendDyingMidBodyCutsTheReply) {
  testkit::TempDir dir;
  Backend be(stdout_rec("X: 1\r\n\r\npart one") + stdout_rec("part two"));  // no end record
  Gateway gw(be.address(), real_tmp(dir));
  Client cl(gw.srv->port());
  cl.send("GET /s HTTP/1.1\r\n\r\n");
  // Reads until the connection closes, since the reply has no final chunk to stop at. The status
  // line has already gone out, so the cut itself is what tells the client.
  std::string all = cl.until_close();
  EXPECT_NE(all.find("part two"), std::string::npos) << all;
  EXPECT_EQ(httpdfix::dechunk(all), "!") << all;  // never the last chunk
}

TEST(Fcgi, ScriptPathOutsideTheDirectoryIsRefusedBeforeConnecting) {
  testkit::TempDir dir, outside;
  std::string root = real_tmp(dir);
  ASSERT_EQ(mkdir((root + "/php").c_str(), 0755), 0);
  testkit::write_file(root + "/php/index.php", "<?php\n");
  testkit::write_file(outside.file("x.php"), "<?php\n");
  ASSERT_EQ(symlink(outside.path().c_str(), (root + "/php/link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (root + "/php/dangling").c_str()), 0);
  // The link names itself, so resolving any path through it fails.
  ASSERT_EQ(symlink("loop", (root + "/php/loop").c_str()), 0);
  Backend be(stdout_rec("X: 1\r\n\r\nran") + kEnd);
  Gateway gw(be.address(), root);
  struct {
    const char *path;
    bool runs;
  } cases[] = {
      {"/php/link/x.php/extra", false},  {"/php/link/x.php", false},     {"/php/link/missing.php", false},
      {"/php/loop/x.php", false},        {"/php/index.php/a/b", true},   {"/php/front/controller", true},
      {"/php/dangling", true},           {"/php/index.php", true},
  };
  for (const auto &k : cases) {
    // Taken afresh for each case, because the paths that run raise the count.
    int before = be.connections();
    std::string r = gw.ask(std::string("GET ") + k.path + " HTTP/1.1\r\n\r\n");
    if (k.runs) {
      EXPECT_EQ(httpdfix::dechunk(r), "ran") << k.path;
    } else {
      EXPECT_EQ(r, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n") << k.path;
      EXPECT_EQ(be.connections(), before) << k.path;
    }
  }
}

}  // namespace
