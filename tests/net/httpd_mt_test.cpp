// The embedded HTTP server on loopback, driven by a raw client: framing of
// whole and streamed replies, keep-alive rules, body limits, path refusals,
// the request time-out, a handler that fails mid-stream, and stopping.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"
#include "net/httpd.h"

namespace {

using httpdfix::Client;
using httpdfix::Running;

// One handler, its behaviour chosen by the path.
int behaviour(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *) {
  // Setter results are handed straight back from most branches, so a setter that fails turns into
  // a failed handler, which the server answers as it does for /fail201.
  std::string p = req->path;
  static const char ten[] = "0123456789";
  if (p == "/ten") return morvek_httpd_set_body(resp, ten, 10);
  // Everything set here must vanish: a handler that fails before sending gets a bare 500 with no
  // X-Gone header and an empty body.
  if (p == "/fail201") {
    morvek_httpd_set_status(resp, 201);
    morvek_httpd_add_header(resp, "X-Gone", "1");
    morvek_httpd_set_body(resp, ten, 10);
    return -1;
  }
  // Both headers belong to the server. The tests expect Content-Length 3 and the server's own
  // Connection line, with the lower-case name matched as well.
  if (p == "/owncl") {
    morvek_httpd_add_header(resp, "Content-Length", "99");
    morvek_httpd_add_header(resp, "connection", "upgrade");
    return morvek_httpd_set_body(resp, ten, 3);
  }
  if (p == "/206") return morvek_httpd_set_status(resp, 206);
  if (p == "/stream" || p == "/cut") {
    morvek_httpd_add_header(resp, "Content-Type", "text/plain");
    if (morvek_httpd_begin_stream(resp) != 0) return 0;
    // Once the stream has begun the head is fixed, so late changes must report an error instead of
    // being silently lost.
    EXPECT_EQ(morvek_httpd_set_status(resp, 500), MORVEK_HTTPD_ESTARTED);
    EXPECT_EQ(morvek_httpd_add_header(resp, "A", "b"), MORVEK_HTTPD_ESTARTED);
    morvek_httpd_write_chunk(resp, "hello ", 6);
    // In chunked coding a zero-length chunk ends the body, so passing this one through would cut
    // off "world". It must leave no trace on the wire.
    morvek_httpd_write_chunk(resp, "", 0);
    morvek_httpd_write_chunk(resp, "world", 5);
    return p == "/cut" ? -1 : 0;
  }
  if (p == "/echo") {
    // The query is null when the target has no "?", and a header value is needed either way.
    morvek_httpd_add_header(resp, "X-Query", req->query ? req->query : "(none)");
    morvek_httpd_add_header(resp, "X-Path", req->path);
    return morvek_httpd_set_body(resp, req->body ? req->body : "", (size_t)req->body_len);
  }
  if (p == "/headers") {
    // A line break in a name or value would start a header of its own. These two refusals must
    // also not use up any of the 32 places filled below.
    EXPECT_EQ(morvek_httpd_add_header(resp, "Bad", "a\r\nInjected: 1"), MORVEK_HTTPD_EINVAL);
    EXPECT_EQ(morvek_httpd_add_header(resp, "Bad\n", "a"), MORVEK_HTTPD_EINVAL);
    int rc = 0;
    // Results are OR-ed together so that one failure among the 32 calls still shows.
    for (int i = 0; i < 32; i++) rc |= morvek_httpd_add_header(resp, ("X-" + std::to_string(i)).c_str(), "v");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(morvek_httpd_add_header(resp, "X-33", "v"), MORVEK_HTTPD_ETOOMANY);
    EXPECT_EQ(morvek_httpd_write_chunk(resp, "x", 1), MORVEK_HTTPD_EINVAL);  // no stream begun
    return 0;
  }
  // The path test leans on this: a target the server lets through ends here as 404, which tells it
  // apart from the server's own 400.
  return morvek_httpd_set_status(resp, 404);
}

// With a keep-alive time of 0 the server closes after one reply. A connection occupies a worker
// while it is open, so threads must cover the connections a test holds at once.
morvek_httpd_config_t config(int keepalive_ms = 0, int threads = 4) {
  morvek_httpd_config_t c;
  morvek_httpd_config_init(&c);
  c.keepalive_timeout_ms = keepalive_ms;
  c.threads = threads;
  return c;
}

// Each line in extra must bring its own CRLF, as the last "\r\n" here is the blank line that ends
// the head. The path goes out as given, without escaping.
std::string get(const std::string &path, const std::string &extra = "", const char *version = "HTTP/1.1",
                const char *method = "GET") {
  return std::string(method) + " " + path + " " + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

TEST(HttpdServer, DefaultConfigAnswersOnceAndCloses) {
  morvek_httpd_config_t c = config();
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok()) << srv.listen_rc();
  EXPECT_GT(srv.port(), 0);
  Client cl(srv.port());
  ASSERT_TRUE(cl.send(get("/ten") + get("/ten")));  // the second is never read
  // Comparing every byte up to the close also proves that no second reply followed.
  std::string all = cl.until_close();
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
}

// All requests share one connection, so a reply with a wrong length would leave stray or missing
// bytes and upset the next comparison.
TEST(HttpdServer, ResponsesAreFramedByTheServer) {
  morvek_httpd_config_t c = config(5000);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  Client cl(srv.port());

  // HEAD announces the length that GET would have, 10, but sends no body bytes.
  ASSERT_TRUE(cl.send(get("/ten", "", "HTTP/1.1", "HEAD")));
  EXPECT_EQ(cl.response(true), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n");

  ASSERT_TRUE(cl.send(get("/fail201")));
  EXPECT_EQ(cl.response(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");

  ASSERT_TRUE(cl.send(get("/owncl")));
  EXPECT_EQ(cl.response(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n012");

  // The server has no reason phrase for 206 and falls back to the word "Status".
  ASSERT_TRUE(cl.send(get("/206")));
  EXPECT_EQ(cl.response(), "HTTP/1.1 206 Status\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n");

  ASSERT_TRUE(cl.send(get("/headers")));
  std::string r = cl.response();
  // X-31 is the last of the 32 accepted headers, so a full table is sent to its end.
  EXPECT_NE(r.find("X-31: v\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Injected"), std::string::npos);

  ASSERT_TRUE(cl.send(get("/stream")));
  r = cl.response();
  EXPECT_NE(r.find("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n"), std::string::npos) << r;
  EXPECT_EQ(httpdfix::dechunk(r), "hello world");

  // Still the same connection after all of them.
  ASSERT_TRUE(cl.send(get("/echo?q=1")));
  EXPECT_NE(cl.response().find("X-Query: q=1"), std::string::npos);
}

// When the connection will close, the close itself marks the end of the body. The stream then goes
// out without chunk sizes or a Transfer-Encoding header.
TEST(HttpdServer, StreamOnAClosingConnectionIsRaw) {
  morvek_httpd_config_t c = config();
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  Client cl(srv.port());
  ASSERT_TRUE(cl.send(get("/stream")));
  EXPECT_EQ(cl.until_close(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhello world");
}

TEST(HttpdServer, HandlerFailingMidStreamLeavesTheBodyUnended) {
  // Keep-alive has to be on here, since it makes the stream chunked. In a raw stream a client
  // could not tell a cut body from a finished one.
  morvek_httpd_config_t c = config(5000);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  Client cl(srv.port());
  ASSERT_TRUE(cl.send(get("/cut")));
  std::string all = cl.until_close();
  EXPECT_NE(all.find("6\r\nhello \r\n5\r\nworld\r\n"), std::string::npos) << all;
  // The closing zero chunk must be missing even though the connection ends, because that is the
  // client's only sign that the body is incomplete.
  EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << all;
  EXPECT_EQ(httpdfix::dechunk(all), "!");
}

TEST(HttpdServer, KeepAliveFollowsVersionConnectionAndLimit) {
  struct Case {
    const char *name;
    int max_requests;
    std::string first;
    bool kept;
  } cases[] = {
      {"1.1 default", 0, get("/ten"), true},
      {"1.1 close", 0, get("/ten", "Connection: close\r\n"), false},
      {"1.1 close in a list", 0, get("/ten", "Connection: TE, Close\r\n"), false},
      {"1.0 default", 0, get("/ten", "", "HTTP/1.0"), false},
      {"1.0 keep-alive", 0, get("/ten", "Connection: keep-alive\r\n", "HTTP/1.0"), true},
      {"limit of one", 1, get("/ten"), false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Keep-alive is enabled in every case, so a close can only come from the request or from the
    // limit. A limit of 0 does not stop a second request.
    morvek_httpd_config_t c = config(5000);
    c.max_requests_per_conn = k.max_requests;
    Running srv(c, behaviour, nullptr);
    ASSERT_TRUE(srv.ok());
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(k.first));
    std::string r = cl.response();
    EXPECT_NE(r.find(k.kept ? "Connection: keep-alive" : "Connection: close"), std::string::npos) << r;
    // The header is only a promise, so the connection itself is tried too: either a second request
    // is answered or the peer has closed.
    if (k.kept) {
      ASSERT_TRUE(cl.send(get("/ten")));
      EXPECT_NE(cl.response().find("0123456789"), std::string::npos);
    } else {
      EXPECT_TRUE(cl.closed_by_peer());
    }
  }
}

TEST(HttpdServer, BodiesAndTheirLimits) {
  morvek_httpd_config_t c = config(5000);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  {
    Client cl(srv.port());
    std::string body(100000, 'b');
    std::string req = "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
    // The head with part of the body, then the rest later.
    ASSERT_TRUE(cl.send(req + body.substr(0, 10)));
    // The pause lets the server meet the head with just 10 body bytes. It must keep those and wait
    // for the other 99990.
    usleep(50000);
    ASSERT_TRUE(cl.send(body.substr(10)));
    std::string r = cl.response();
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), body);
  }
  // The first request declares 2 MiB but sends none of it, so the refusal must come from the
  // declared length alone. A chunked request body is refused whatever its size.
  struct {
    std::string req;
    const char *status;
  } refused[] = {
      {"POST /echo HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", "HTTP/1.1 413 Content Too Large\r\n"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto &r : refused) {
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(r.req));
    std::string all = cl.until_close();
    // Searching backwards from position 0 can match only at the start, so this means "begins
    // with".
    EXPECT_EQ(all.rfind(r.status, 0), 0u) << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(HttpdServer, PathsThatClimbOrHideANulAreRefused) {
  morvek_httpd_config_t c = config();
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  // The check applies to the decoded path: "%2e%2e" counts as "..", and "%00" as a NUL. Only a
  // whole ".." segment climbs, so "/a..b/..c" passes. In "/echo%3Fx?y" the query is split off
  // before decoding, leaving the path "/echo?x".
  struct {
    const char *target;
    bool refused;
  } cases[] = {
      {"/%2e%2e/etc/passwd", true}, {"/a/%2E%2E", true}, {"/..", true},     {"/a/../b", true},
      {"/x%00.txt", true},          {"*", true},         {"http://h/", true}, {"/a..b/..c", false},
      {"/echo%3Fx?y", false},
  };
  for (const auto &k : cases) {
    Client cl(srv.port());
    ASSERT_TRUE(cl.send(get(k.target)));
    std::string all = cl.until_close();
    EXPECT_EQ(all.rfind("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", 0) == 0,
              k.refused)
        << k.target << ": " << all;
  }
  Client cl(srv.port());
  // "%68" is "h", so the request reaches the /echo branch only if the handler sees the decoded
  // path.
  ASSERT_TRUE(cl.send(get("/ec%68o?a%20b?c")));
  std::string all = cl.until_close();
  EXPECT_NE(all.find("X-Path: /echo\r\n"), std::string::npos) << all;  // decoded
  EXPECT_NE(all.find("X-Query: a%20b?c\r\n"), std::string::npos) << all;  // raw, after the first "?"
}

TEST(HttpdServer, RequestTimeOutAnswers408OnlyForAStartedHead) {
  morvek_httpd_config_t c = config(0, 4);
  c.request_timeout_ms = 300;
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  // Three connections held at once, each on its own worker.
  Client half(srv.port()), bare_lf(srv.port()), silent(srv.port());
  // The blank line is missing, so the head has started but never ends.
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  // A head with bare LFs never completes, so it times out too.
  ASSERT_TRUE(bare_lf.send("GET / HTTP/1.1\nHost: x\n\n"));
  const char *timeout = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The three time-outs run side by side, and a reply waits in its socket until it is read, so the
  // order of these reads does not matter.
  EXPECT_EQ(half.until_close(), timeout);
  EXPECT_EQ(bare_lf.until_close(), timeout);
  // This client never sent a byte, so there is no request to answer and the connection just
  // closes.
  EXPECT_EQ(silent.until_close(), "");
}

TEST(HttpdServer, StopEndsWorkersHoldingIdleConnections) {
  // The 60 s keep-alive is far above the 5 s bound below, so stop cannot pass merely because the
  // idle connection expired.
  morvek_httpd_config_t c = config(60000, 3);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  // One connection rests between two requests and the other is stuck inside a head, the two places
  // where a worker waits for input.
  Client idle(srv.port()), waiting(srv.port());
  ASSERT_TRUE(idle.send(get("/ten")));
  ASSERT_FALSE(idle.response().empty());
  ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n"));
  usleep(100000);
  EXPECT_LT(srv.stop(), 5000);  // about 200 ms; bounded loosely for loaded runners
  EXPECT_TRUE(idle.closed_by_peer());
}

TEST(HttpdServer, ListenFailuresAreReported) {
  morvek_httpd_config_t c = config();
  Running first(c, behaviour, nullptr);
  ASSERT_TRUE(first.ok());
  {
    morvek_httpd_config_t again = config();
    again.port = first.port();
    // Another listener on the same port is refused (SO_REUSEADDR does not share a live listener).
    Running second(again, behaviour, nullptr);
    // On Linux 98 is EADDRINUSE; listen returns system errors as negative errno values.
    EXPECT_EQ(second.listen_rc(), -98);
  }
  {
    testkit::TempDir dir;
    // The file exists and can be read, so the failure must come from parsing the certificate.
    testkit::write_file(dir.file("cert.pem"), "not a certificate\n");
    morvek_httpd_config_t tls = config();
    std::string cert = dir.file("cert.pem");
    tls.cert_file = cert.c_str();
    tls.key_file = cert.c_str();
    std::unique_ptr<morvek_httpd_t, morvek_httpd_deleter> s(morvek_httpd_new(&tls, behaviour, nullptr));
    ASSERT_TRUE(s);
    EXPECT_EQ(morvek_httpd_listen(s.get()), MORVEK_HTTPD_EINVAL);
    ASSERT_NE(morvek_httpd_error_text(s.get()), nullptr);
    EXPECT_EQ(std::string(morvek_httpd_error_text(s.get())).rfind("load certificate", 0), 0u);
  }
  // A handler is required, and creation fails without one.
  EXPECT_EQ(morvek_httpd_new(&c, nullptr, nullptr), nullptr);
  std::unique_ptr<morvek_httpd_t, morvek_httpd_deleter> idle(morvek_httpd_new(nullptr, behaviour, nullptr));
  EXPECT_EQ(morvek_httpd_run(idle.get()), MORVEK_HTTPD_EINVAL);  // not listening
}

TEST(HttpdServer, ManyClientsAtOnce) {
  // Each client keeps its connection for all 50 requests, so there is one worker per client.
  morvek_httpd_config_t c = config(5000, 8);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  std::vector<std::thread> clients;
  // Each thread writes only its own element and the vector never grows, so no lock is needed. The
  // counts are read after the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; t++) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, t] {
      Client cl(srv.port());
      for (int i = 0; i < 50; i++) {
        if (!cl.send(get("/echo?n=" + std::to_string(i)))) return;
        // The trailing CRLF keeps "n=1" from matching a reply for "n=10".
        if (cl.response().find("X-Query: n=" + std::to_string(i) + "\r\n") == std::string::npos) return;
        good[t]++;
      }
    });
  }
  for (std::thread &t : clients) t.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(good[t], 50) << "client " << t;
}

// Running out of descriptors for a moment must not cost the server its
// workers: once descriptors are free again, a waiting client is served.
TEST(HttpdServer, WorkersOutliveAShortageOfDescriptors) {
  morvek_httpd_config_t c = config(0, 2);
  Running srv(c, behaviour, nullptr);
  ASSERT_TRUE(srv.ok());
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // The client socket is made before the descriptors run out; connecting it later needs no new
  // one.
  int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  struct rlimit low = old;
  // The server runs in this process and shares its limit. Only the soft limit is lowered, which
  // may be raised again without privilege.
  low.rlim_cur = 256;
  if (low.rlim_cur > old.rlim_cur) low.rlim_cur = old.rlim_cur;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  // Duplicates descriptor 0, which must be open, until the limit refuses another.
  for (int fd; (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) filler.push_back(fd);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)srv.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection through the listen backlog, without an accept. The result
  // is checked only after the limit is restored, so a failure does not starve later tests.
  int connected = connect(client, (struct sockaddr *)&a, sizeof a);
  usleep(700000);  // every worker has tried to accept and failed meanwhile
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(connected, 0);
  // If no worker survived, the read gives up after 10 s and the test fails instead of hanging.
  netfix::set_rcvtimeo(client, 10000);
  std::string req = get("/ten");
  ASSERT_EQ(send(client, req.data(), req.size(), MSG_NOSIGNAL), (ssize_t)req.size());
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(client, buf, sizeof buf, 0)) > 0;) got.append(buf, (size_t)n);
  close(client);
  EXPECT_NE(got.find("0123456789"), std::string::npos) << got;
}

}  // namespace
