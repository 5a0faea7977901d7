// HTTP client against the python HTTP/1.1 fixture: buffered and streamed
// bodies (plain, chunked with extensions and trailers, unknown length), the
// response head rules, malformed replies, request-head refusals, multipart,
// time-outs, interrupts and the per-request deadline.
#include "net/http.h"
#include "net/pool.h"

#include <gtest/gtest.h>

#include <string>

#include "net/url.h"
#include "net_fixture.h"

namespace {

using netfix::Conn;
using netfix::get;
using netfix::Reply;
using netfix::sink_append;

// The data goes through a temporary file, so the digest comes from the system's sha256sum rather
// than from project code. sha256sum prints the digest followed by the file name; cut keeps the 64
// hex digits. The directory has to outlive the command, and it does: the return value is built
// before d is destroyed.
std::string sha256(const std::string &data) {
  testkit::TempDir d;
  testkit::write_file(d.file("x"), data);
  return testkit::run_shell("sha256sum " + testkit::shell_quote(d.file("x")) + " | cut -c1-64").out;
}

}  // namespace

TEST(Http, FiveMiBFileAndChunkedRepliesGiveTheSameBytes) {
  netfix::Http srv;
  std::string data = testkit::pseudo_random_bytes(5 * 1024 * 1024, 7);
  srv.put("big.bin", data);
  Conn conn(srv.port());
  ASSERT_EQ(conn.rc, 0);
  Reply plain = get(conn.c, "/file/big.bin");
  ASSERT_EQ(plain.rc, 0);
  EXPECT_EQ(plain.r.status, 200);
  EXPECT_EQ(sha256(plain.body()), sha256(data));
  EXPECT_EQ(plain.body(), data);
  EXPECT_STREQ(plain.r.etag, "\"v1\"");
  Reply chunked = get(conn.c, "/chunked/big.bin");
  ASSERT_EQ(chunked.rc, 0);
  EXPECT_EQ(chunked.body(), data);
  // Streamed, on the same connection.
  std::string streamed;
  int status = 0;
  int64_t len = 0;
  EXPECT_EQ(morvek_http_get_stream(conn.c, "/chunked/big.bin", nullptr, &status, &len, sink_append, &streamed), 0);
  EXPECT_EQ(status, 200);
  // A chunked reply announces no total, so the length comes back as -1; the /file reply below
  // carries one and reports the exact size.
  EXPECT_EQ(len, -1);
  EXPECT_EQ(streamed, data);
  // The sink adds to the same string, so without this the second body would follow the first and
  // the comparison would fail.
  streamed.clear();
  EXPECT_EQ(morvek_http_get_stream(conn.c, "/file/big.bin", nullptr, &status, &len, sink_append, &streamed), 0);
  EXPECT_EQ(len, (int64_t)data.size());
  EXPECT_EQ(streamed, data);
  // Four bodies have now crossed this one connection. It counts as reusable only if the last one
  // was read exactly to its end.
  EXPECT_EQ(morvek_http_conn_reusable(conn.c), 1);
}

TEST(Http, HostsFileNameConnectsWithoutDns) {
  netfix::Http srv;
  netfix::Dns dns(R"({"records": []})");
  testkit::TempDir dir;
  // The name exists only in this hosts file, and the DNS server holds no records, so a successful
  // connect must have used the file.
  netfix::Resolv r(dir, "127.0.0.1 fixture.test\n", "nameserver 127.0.0.1\n", dns.port().c_str());
  Conn conn(srv.port(), 5000, "fixture.test");
  ASSERT_EQ(conn.rc, 0);
  Reply rep = get(conn.c, "/echo");
  EXPECT_EQ(rep.rc, 0);
  EXPECT_NE(rep.body().find("Host: fixture.test\r\n"), std::string::npos) << rep.body();
  // This has to be checked before the nowhere.test connect below: that name is absent from the
  // hosts file, so its lookup may reach the DNS server.
  EXPECT_EQ(dns.queries(), "");
  morvek_http_conn_t *c = nullptr;
  EXPECT_EQ(morvek_http_connect("nowhere.test", (uint16_t)srv.port(), 0, 0, 1000, nullptr, &c, nullptr),
            MORVEK_HTTP_ERR_RESOLVE);
  // A failed connect hands back no connection, so there is nothing to close on this path.
  EXPECT_EQ(c, nullptr);
}

TEST(Http, StatusCodesAndBodilessReplies) {
  netfix::Http srv;
  srv.put("f", std::string(5000, 'x'));
  Conn conn(srv.port());
  // The body of /conn identifies the connection it came over. It is kept here and compared at the
  // end, which would expose a silent reconnect.
  Reply first = get(conn.c, "/conn");
  Reply nf = get(conn.c, "/status/404");
  EXPECT_EQ(nf.rc, MORVEK_HTTP_ERR_STATUS);
  EXPECT_EQ(nf.r.status, 404);
  EXPECT_EQ(nf.body(), "status body 404");
  Reply head = get(conn.c, "/file/f", nullptr, "HEAD");  // Content-Length 5000, no body
  EXPECT_EQ(head.rc, 0);
  EXPECT_EQ(head.r.body_len, 0u);
  // Neither 304 nor 204 has a body, yet they differ in result: 304 counts as a status error and
  // 204 as success. Waiting for body bytes after one of them would stall the next request.
  EXPECT_EQ(get(conn.c, "/status/304").rc, MORVEK_HTTP_ERR_STATUS);
  EXPECT_EQ(get(conn.c, "/status/204").rc, 0);
  // The error replies were read whole: the same connection carries on.
  EXPECT_EQ(get(conn.c, "/conn").body(), first.body());
}

TEST(Http, ResponseHeadRules) {
  netfix::Http srv;
  std::string many = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  // One header more than the response keeps. The checks below expect X-H1 to X-H32 to fill the 32
  // slots and X-H33 to be dropped, which also means that the Content-Length sent before them takes
  // no slot.
  for (int i = 1; i <= 33; i++) many += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  // These two arrive when the slots are already full. They must still be read past, or the
  // two-byte body "ok" would not be found.
  many += std::string(64, 'N') + ": long name\r\nX-Big: " + std::string(1024, 'v') + "\r\n\r\nok";
  srv.put("many", many);
  // An over-long header line costs only itself: it is dropped, and the headers after it are still
  // honoured. An over-long status line, by contrast, fails the whole reply in the malformed cases
  // further down.
  srv.put("longline", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(1100, 'a') +
                          "\r\nContent-Type: text/x-after\r\nRetry-After: 120\r\nContent-Length: 2\r\n\r\nok");
  // Chunked framing must win over the Content-Length of 999. The size 1a is hex for 26, the
  // extension after the semicolon is ignored, and the trailer is consumed without becoming part of
  // the body.
  srv.put("both", "HTTP/1.1 200 OK\r\nContent-Length: 999\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=v\r\n" +
                      std::string(26, 'z') + "\r\n0\r\nTrailer: x\r\n\r\n");
  // A coding list other than plain "chunked" is not de-chunked here. Content-Length then decides,
  // and the body is the raw five bytes: '5', CR, LF, 'a', 'b'.
  srv.put("gzipfirst", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n5\r\nab");
  srv.put("retry", "HTTP/1.1 503 Busy\r\nRetry-After: 86400\r\nContent-Length: 0\r\n\r\n");
  srv.put("tolen", "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  struct Case {
    const char *name;
    int rc;
    std::string body;
  } cases[] = {
      {"many", 0, "ok"},
      {"longline", 0, "ok"},
      {"both", 0, std::string(26, 'z')},
      {"gzipfirst", 0, "5\r\nab"},
      {"retry", MORVEK_HTTP_ERR_STATUS, ""},
      {"tolen", 0, "until the end"},
  };
  for (const Case &c : cases) {
    // A new connection for each case, because some of these replies end only when the server
    // closes and would leave nothing to reuse.
    Conn conn(srv.port());
    Reply r = get(conn.c, ("/raw/" + std::string(c.name)).c_str());
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.body(), c.body) << c.name;
    if (std::string(c.name) == "many") {
      EXPECT_EQ(r.r.header_count, 32);
      // The lookup ignores case: the header was sent as X-H32.
      EXPECT_STREQ(morvek_http_response_header(&r.r, "x-h32"), "v32");
      EXPECT_EQ(morvek_http_response_header(&r.r, "X-H33"), nullptr);
      EXPECT_EQ(morvek_http_response_header(&r.r, "X-Big"), nullptr);
    }
    if (std::string(c.name) == "longline") {
      EXPECT_STREQ(r.r.content_type, "text/x-after");
      EXPECT_EQ(r.r.retry_after, 120);
      EXPECT_EQ(morvek_http_response_header(&r.r, "X-Long"), nullptr);
    }
    if (std::string(c.name) == "retry") {
      // A wait of 86400 seconds is reported as 0, the same value as for no usable header, so a
      // caller cannot be told to sleep for a day.
      EXPECT_EQ(r.r.retry_after, 0);
    }
  }
}

TEST(Http, MalformedRepliesGiveTheirCodes) {
  netfix::Http srv;
  srv.put("longstatus", "HTTP/1.1 200 " + std::string(1100, 'O') + "\r\nContent-Length: 0\r\n\r\n");
  // "HTTP/1.1 200 " is 13 characters, so 1010 more give a status line of 1023, the longest
  // accepted. The next case has 1011, makes 1024 and is refused. The CR LF is not counted.
  srv.put("status1023", "HTTP/1.1 200 " + std::string(1010, 'O') + "\r\nContent-Length: 0\r\n\r\n");
  srv.put("status1024", "HTTP/1.1 200 " + std::string(1011, 'O') + "\r\nContent-Length: 0\r\n\r\n");
  srv.put("control", "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n");
  // DEL counts as a control byte too, and header values are checked as well as the status line.
  srv.put("del", "HTTP/1.1 200 OK\r\nX: a\x7f\r\nContent-Length: 0\r\n\r\n");
  srv.put("notstatus", "HTTX/1.1 200 OK\r\n\r\n");
  srv.put("empty", "");
  // Ten bytes arrive of the 100 announced. The short body must be an error and not be passed off
  // as a complete one.
  srv.put("early", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
  srv.put("nohex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n");
  // The size 10 is hex, so 16 bytes are promised and three arrive. A cut chunk and the unreadable
  // size "zz" above share one code.
  srv.put("chunkcut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc");
  // This one is expected to succeed: once a valid status line has been read, a close in the middle
  // of a header line ends the head without an error.
  srv.put("headcut", "HTTP/1.1 200 OK\r\nContent-Len");
  struct Case {
    const char *name;
    int rc;
  } cases[] = {
      {"longstatus", -22}, {"status1023", 0}, {"status1024", -22},   {"control", MORVEK_HTTP_ERR_CONTROL},
      {"del", MORVEK_HTTP_ERR_CONTROL}, {"notstatus", -22}, {"empty", -22},
      {"early", MORVEK_HTTP_ERR_EARLY_CLOSE}, {"nohex", MORVEK_HTTP_ERR_EARLY_CLOSE},
      {"chunkcut", MORVEK_HTTP_ERR_EARLY_CLOSE}, {"headcut", 0},
  };
  for (const Case &c : cases) {
    Conn conn(srv.port());
    Reply r = get(conn.c, ("/raw/" + std::string(c.name)).c_str());
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (c.rc != 0) {
      // After a failure the position in the byte stream is unknown, so the connection must not
      // carry another request.
      EXPECT_EQ(conn.c->keep_alive, 0) << c.name;
    }
  }
}

// A buffered body stops at 64 MiB, however it is framed; exactly 64 MiB of a
// body of unknown length still fits, as a known length of 64 MiB does.
TEST(Http, BufferedBodiesStopAtTheCap) {
  netfix::Http srv;
  const size_t cap = MORVEK_HTTP_BODY_MAX;
  // Only three body bytes follow, so the too-long code can come only from the announced length. A
  // client that read first and counted later would report an early close instead.
  srv.put("biglen", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\nabc");
  // 4000001 in hex is 67108865, one byte over 64 MiB. The refusal has to come from the size line,
  // since just three bytes of the chunk are sent.
  srv.put("bigchunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\nabc");
  srv.put("hugechunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc");
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  srv.put("tolen_cap", head + std::string(cap, 'c'));
  // Nothing announces the size here, so the client finds out only by receiving one byte more than
  // the cap.
  srv.put("tolen_over", head + std::string(cap + 1, 'c'));
  struct Case {
    const char *name;
    int rc;
    size_t len;
  } cases[] = {
      {"biglen", MORVEK_HTTP_ERR_TOO_LONG, 0},
      {"bigchunk", MORVEK_HTTP_ERR_TOO_LONG, 0},
      {"hugechunk", MORVEK_HTTP_ERR_EARLY_CLOSE, 0},  // a size past 63 bits is a malformed chunk
      {"tolen_cap", 0, cap},
      {"tolen_over", MORVEK_HTTP_ERR_TOO_LONG, 0},
  };
  for (const Case &c : cases) {
    Conn conn(srv.port());
    Reply r = get(conn.c, ("/raw/" + std::string(c.name)).c_str());
    EXPECT_EQ(r.rc, c.rc) << c.name;
    if (c.rc == 0) {
      // The length is compared for successful rows only; for the others the return code is the
      // whole check.
      EXPECT_EQ(r.r.body_len, c.len) << c.name;
    }
  }
}

// The capped request keeps at most the limit, says when it cut, and leaves a
// cut connection unusable whatever the framing; a whole body keeps it usable.
TEST(Http, CappedRequestsKeepTheStartAndReportTheCut) {
  netfix::Http srv;
  // With no framing the body ends at the close. At a limit of 9000 the client must therefore see
  // the end of the stream before it can report that nothing was cut; at 8999 one byte remains and
  // the cut is reported.
  srv.put("close", "HTTP/1.1 200 OK\r\n\r\n" + std::string(9000, 'z'));
  // The rows pair a limit that just fits with one that is a byte short. With limit 0, a GET for
  // ten bytes is cut to nothing, while a HEAD expects no body and so reports no cut. The 404 row
  // shows that an error status still delivers the first bytes of its body.
  struct Case {
    std::string path;
    const char *method;
    uint64_t limit;
    int rc, cut;
    size_t len;
  } cases[] = {
      {"/gen?n=5000", "GET", 5000, 0, 0, 5000},
      {"/gen?n=5001", "GET", 5000, 0, 1, 5000},
      {"/gen?n=300000&chunked=1", "GET", 70000, 0, 1, 70000},
      {"/gen?n=300000&chunked=1", "POST", 300000, 0, 0, 300000},
      {"/raw/close", "GET", 8999, 0, 1, 8999},
      {"/raw/close", "GET", 9000, 0, 0, 9000},
      {"/gen?n=10", "GET", 0, 0, 1, 0},
      {"/gen?n=10", "HEAD", 0, 0, 0, 0},
      {"/status/404", "GET", 6, MORVEK_HTTP_ERR_STATUS, 1, 6},
  };
  for (const Case &c : cases) {
    Conn conn(srv.port());
    Reply r;
    // Neither expected value is -1, so a call that forgot to set the flag would fail the
    // comparison.
    int cut = -1;
    r.rc = morvek_http_request_capped(conn.c, c.method, c.path.c_str(), nullptr, nullptr, 0, nullptr, c.limit,
                                      r.arena.get(), &r.r, &cut);
    EXPECT_EQ(r.rc, c.rc) << c.path << " " << c.limit;
    EXPECT_EQ(cut, c.cut) << c.path << " " << c.limit;
    EXPECT_EQ(r.r.body_len, c.len) << c.path;
    // The body pointer is set and ends in a NUL even when the length is 0. This is asserted first
    // because the next line dereferences it.
    ASSERT_TRUE(r.r.body);
    EXPECT_EQ(r.r.body[r.r.body_len], '\0');
    if (c.path.rfind("/gen", 0) == 0 && c.len) {
      // In /gen the byte at index i is i & 255, so for 5000 bytes the last is 4999 & 255 = 135. A
      // match shows that the start of the body was kept. The cast is needed because values above
      // 127 may be negative in a plain char.
      EXPECT_EQ((unsigned char)r.r.body[c.len - 1], (c.len - 1) & 255) << c.path;
    }
    // (The fixture's /gen sends a body even to a HEAD, so that one proves nothing here.)
    bool framed = c.path != "/raw/close" && strcmp(c.method, "HEAD") != 0;
    // A cut leaves unread bytes behind, so reuse must be refused. A whole, framed body leaves
    // none. The remaining rows, an uncut read to close and the HEAD, are not judged.
    if (c.cut || framed) {
      EXPECT_EQ(morvek_http_conn_reusable(conn.c), c.cut ? 0 : 1) << c.path;
    }
  }
  // A null connection is refused before the other null pointers, the arena, response and cut flag,
  // are touched.
  EXPECT_EQ(morvek_http_request_capped(nullptr, "GET", "/", nullptr, nullptr, 0, nullptr, 1, nullptr, nullptr, nullptr),
            -22);
}

TEST(Http, RetryAfterValues) {
  // A fixed "now" keeps the date cases independent of the clock. 22:14:50 is 90 seconds after
  // 22:13:20, and 22:12:50 is 30 seconds before it, which gives 0 rather than a negative wait.
  time_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(morvek_http_parse_retry_after("120", now), 120);
  // Blanks before the number and text after a blank are tolerated, but a letter directly after the
  // digits, as in "12x", voids the value.
  EXPECT_EQ(morvek_http_parse_retry_after("  7 extra", now), 7);
  EXPECT_EQ(morvek_http_parse_retry_after("86400", now), 0);
  EXPECT_EQ(morvek_http_parse_retry_after("0", now), 0);
  EXPECT_EQ(morvek_http_parse_retry_after("12x", now), 0);
  EXPECT_EQ(morvek_http_parse_retry_after("Tue, 14 Nov 2023 22:14:50 GMT", now), 90);
  EXPECT_EQ(morvek_http_parse_retry_after("Xyz, 14 Nov 2023 22:14:50 GMT", now), 90);  // weekday unchecked
  EXPECT_EQ(morvek_http_parse_retry_after("Tue, 14 Nov 2023 22:12:50 GMT", now), 0);
  // Month names are matched with their exact case, unlike the weekday, which is not looked at. The
  // next two lines check real calendar limits: 2023 has no 29 February, and hours stop at 23.
  EXPECT_EQ(morvek_http_parse_retry_after("Tue, 14 nov 2023 22:14:50 GMT", now), 0);
  EXPECT_EQ(morvek_http_parse_retry_after("Tue, 29 Feb 2023 22:14:50 GMT", now), 0);
  EXPECT_EQ(morvek_http_parse_retry_after("Tue, 14 Nov 2023 24:14:50 GMT", now), 0);
}

// Nothing a caller passes may end the head early or add a header line.
TEST(Http, BadRequestHeadsNeverReachTheSocket) {
  netfix::Http srv;
  Conn conn(srv.port());
  Reply first = get(conn.c, "/conn");
  // Extra headers must be whole "Name: value" lines, each ending in CR LF. The entries break that
  // with a bare LF, a lone CR, a blank line that would start a second request, a missing colon, a
  // missing line end, and an empty line by itself.
  const char *bad_extra[] = {"X-A: 1\n",          "\nX-A: 1\r\n",     "X-A: 1\rX-B: 2\r\n", "X-A: 1\r\n\r\nGET / HTTP/1.1\r\n",
                             "NoColon\r\n",        "X-A: 1",           "\r\n"};
  for (const char *extra : bad_extra) EXPECT_EQ(get(conn.c, "/echo", extra).rc, -22) << extra;
  EXPECT_EQ(get(conn.c, "/echo x").rc, -22);
  EXPECT_EQ(get(conn.c, "/echo\r\n").rc, -22);
  Reply ct;
  // The content type is copied into a header line, so a CR LF inside it would add a header of its
  // own. It gets the same refusal as the extra block.
  EXPECT_EQ(morvek_http_request(conn.c, "POST", "/echo", "text/plain\r\nX-Injected: 1", "a", 1, nullptr,
                                ct.arena.get(), &ct.r),
            -22);
  // The value alone is 16384 bytes, which is too much for the head. The 16000-byte one below
  // leaves room for the request line and the other headers.
  std::string huge = "X-Big: " + std::string(16384, 'a') + "\r\n";
  EXPECT_EQ(get(conn.c, "/echo", huge.c_str()).rc, -22);
  std::string fits = "X-Big: " + std::string(16000, 'a') + "\r\n";
  EXPECT_EQ(get(conn.c, "/echo", fits.c_str()).rc, 0);
  // All refused before sending: the connection still serves the next request.
  Reply ok = get(conn.c, "/echo", "X-A: 1\r\nX-B: two\r\n");
  EXPECT_EQ(ok.rc, 0);
  // rfind with position 0 is a prefix test. It pins the exact head: request line, Host, the
  // caller's lines in their given order, then Connection and the blank line.
  EXPECT_EQ(ok.body().rfind("GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\nX-B: two\r\nConnection: keep-alive\r\n\r\n", 0),
            0u)
      << ok.body();
  EXPECT_EQ(get(conn.c, "/conn").body(), first.body());
}

TEST(Http, MultipartEscapesNamesAndRefusesControlBytes) {
  netfix::Http srv;
  Conn conn(srv.port());
  // The first part has no file name and no type, so its output must lack the filename attribute
  // and fall back to application/octet-stream. The second tries to break out of the quotes and
  // start a header line through its file name.
  morvek_http_part_t parts[2] = {
      {"field\"x", nullptr, nullptr, "value", 5},
      {"file", "a\"b\r\nContent-Type: evil.txt", "text/plain", "DATA", 4},
  };
  Reply r;
  r.rc = morvek_http_post_multipart(conn.c, "/echo", parts, 2, nullptr, r.arena.get(), &r.r);
  ASSERT_EQ(r.rc, 0);
  std::string b = r.body();
  size_t bpos = b.find("boundary=morvek_");
  ASSERT_NE(bpos, std::string::npos);
  // The test does not choose the boundary, so it is read back from the echoed head: skip the 9
  // characters of "boundary=", then take the 7 of "morvek_" and the 32 that follow.
  std::string boundary = b.substr(bpos + 9, 7 + 32);
  // A quote becomes %22 and CR LF becomes %0D%0A, so the hostile file name stays inside its quoted
  // string. Spaces and colons pass unchanged.
  std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"field%22x\"\r\n" +
                     "Content-Type: application/octet-stream\r\n\r\nvalue\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AContent-Type: evil.txt\"\r\n" +
                     "Content-Type: text/plain\r\n\r\nDATA\r\n--" + boundary + "--\r\n";
  // The blank line in front ties the first delimiter to the very start of the body.
  EXPECT_NE(b.find("\r\n\r\n" + want), std::string::npos) << b;
  // A content type is not escaped as names are: control bytes in it make the call fail.
  parts[1].content_type = "text/plain\r\nX-Evil: 1";
  EXPECT_EQ(morvek_http_post_multipart(conn.c, "/echo", parts, 2, nullptr, r.arena.get(), &r.r), -22);
  EXPECT_EQ(morvek_http_post_multipart(conn.c, "/echo", parts, 0, nullptr, r.arena.get(), &r.r), -22);
}

TEST(Http, StreamingPostEmptyRepliesAndErrors) {
  netfix::Http srv;
  Conn conn(srv.port());
  int status = 0, retry = 0;
  char err[64];
  std::string got;
  // A 200 reply with no bytes at all is an error for the streaming POST, while the 204 below,
  // which may not have a body, is a success.
  EXPECT_EQ(morvek_http_post_stream_job(conn.c, "/gen?n=0&chunked=1", "application/json", "{}", 2, nullptr, &status,
                                        err, sizeof err, &retry, sink_append, &got),
            MORVEK_HTTP_ERR_EMPTY);
  Conn c2(srv.port());
  EXPECT_EQ(morvek_http_post_stream_job(c2.c, "/status/204", "application/json", "{}", 2, nullptr, &status, err,
                                        sizeof err, &retry, sink_append, &got),
            0);
  EXPECT_EQ(status, 204);
  Conn c3(srv.port());
  EXPECT_EQ(morvek_http_post_stream_job(c3.c, "/status/429", "application/json", "{}", 2, nullptr, &status, err,
                                        sizeof err, &retry, sink_append, &got),
            MORVEK_HTTP_ERR_STATUS);
  EXPECT_EQ(status, 429);
  // On an error status the text of the reply ends up in the caller's buffer, which is how a caller
  // gets at the server's explanation.
  EXPECT_STREQ(err, "status body 429");
  EXPECT_EQ(c3.c->keep_alive, 0);
  Conn c4(srv.port());
  got.clear();
  EXPECT_EQ(morvek_http_post_stream_job(c4.c, "/gen?n=10000&chunked=1", "application/json", "{}", 2, nullptr, &status,
                                        err, sizeof err, &retry, sink_append, &got),
            0);
  EXPECT_EQ(got.size(), 10000u);
  // A sink that says stop.
  Conn c5(srv.port());
  // A non-zero return from the sink ends the transfer and comes back unchanged as the result. The
  // rest of the body is unread at that point, so the connection cannot be kept.
  auto stop = [](const void *, size_t, void *) { return -77; };
  EXPECT_EQ(morvek_http_get_stream(c5.c, "/gen?n=100000", nullptr, &status, nullptr, stop, nullptr), -77);
  EXPECT_EQ(c5.c->keep_alive, 0);
}

TEST(Http, SilentServerTimesOutAndInterruptEndsTheRead) {
  netfix::Http srv;
  {
    Conn conn(srv.port(), 400);
    int64_t start = netfix::now_ms();
    EXPECT_EQ(get(conn.c, "/silent").rc, MORVEK_HTTP_ERR_TIMEOUT);
    EXPECT_LT(netfix::now_ms() - start, 2000);
    // The socket time-out and the request deadline both derive from the same 400 ms, so either may
    // fire first and both kinds are accepted.
    EXPECT_EQ(morvek_http_error_info(conn.c)->kind == MORVEK_HTTP_TMO_RECV ||
                  morvek_http_error_info(conn.c)->kind == MORVEK_HTTP_TMO_DEADLINE,
              true);
  }
  {
    Conn conn(srv.port(), 0);  // 600 s socket time-out, no deadline
    int64_t start = netfix::now_ms();
    int rc;
    {
      // With 600 seconds on the socket and no deadline, only this interrupt can end the read in
      // time. The result is stored outside the block so that the interrupt is gone before the
      // checks run.
      netfix::AlarmInterrupt intr(200);
      rc = get(conn.c, "/silent").rc;
    }
    EXPECT_EQ(rc, MORVEK_HTTP_ERR_CANCELLED);
    EXPECT_LT(netfix::now_ms() - start, 200 + 150);
  }
}

// A connect that never completes (the listener's queue is full, so SYNs are
// dropped) times out with kind 1, and an interrupt ends it at once.
TEST(Http, ConnectTimeOutAndInterrupt) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, (struct sockaddr *)&a, sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);
  socklen_t len = sizeof a;
  // Port 0 was bound, so the kernel picked one; this reads it back for the fillers and the client.
  getsockname(l, (struct sockaddr *)&a, &len);
  int port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; i++) {
    // Non-blocking, because once the queue is full a blocking connect here would itself hang. The
    // results are ignored, and the sockets stay open until the end so that the queue stays full.
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, (struct sockaddr *)&a, sizeof a);
    fillers.push_back(f);
  }
  usleep(100000);
  morvek_http_conn_t *c = nullptr;
  morvek_http_error_info_t info = {};
  int64_t start = netfix::now_ms();
  int rc = morvek_http_connect("127.0.0.1", (uint16_t)port, 0, 0, 500, nullptr, &c, &info);
  int64_t took = netfix::now_ms() - start;
  // Queue handling differs between kernels. A connect that succeeds cannot show a time-out, so the
  // test is skipped instead of failed.
  if (rc == 0) {
    morvek_http_close(c);
    GTEST_SKIP() << "this kernel completed the connect despite the full queue";
  }
  EXPECT_EQ(rc, MORVEK_HTTP_ERR_CONNECT_TIMEOUT);
  EXPECT_EQ(info.kind, MORVEK_HTTP_TMO_CONNECT);
  EXPECT_EQ(info.timeout_ms, 500);
  // The lower bound shows that the call really waited, with 50 ms of slack, and did not fail at
  // once.
  EXPECT_GE(took, 450);
  start = netfix::now_ms();
  {
    netfix::AlarmInterrupt intr(200);
    // The 10-second time-out is far beyond the 350 ms allowed below, so only the interrupt can
    // satisfy the check.
    rc = morvek_http_connect("127.0.0.1", (uint16_t)port, 0, 0, 10000, nullptr, &c, nullptr);
  }
  EXPECT_EQ(rc, MORVEK_HTTP_ERR_CANCELLED);
  EXPECT_LT(netfix::now_ms() - start, 200 + 150);
  for (int f : fillers) close(f);
  close(l);
}

// The deadline is per request: a connection older than its time-out still
// carries a request.
TEST(Http, DeadlineIsRenewedForEachRequest) {
  netfix::Http srv;
  Conn conn(srv.port(), 300);
  ASSERT_EQ(get(conn.c, "/conn").rc, 0);
  // Sleeping 450 ms outlasts the 300 ms limit. A deadline fixed at connect time would already have
  // passed.
  usleep(450000);
  Reply r = get(conn.c, "/conn");
  EXPECT_EQ(r.rc, 0);
  // The body "1" shows that the request used the server's first connection, not a fresh one opened
  // behind the caller's back.
  EXPECT_EQ(r.body(), "1");
}

TEST(Https, ClientOverTlsFixture) {
  MORVEK_NEED_PEER("openssl");
  const std::string &ca = netfix::test_ca_dir();
  netfix::Http srv({"--tls", ca + "/server.pem", ca + "/server.key"});
  std::string data = testkit::pseudo_random_bytes(300000, 3);
  srv.put("d", data);
  netfix::Env bundle("MORVEK_CA_BUNDLE", (ca + "/ca.pem").c_str());
  morvek_http_conn_t *c = nullptr;
  char err[256];
  // The argument after the TLS flag is 0 here, which keeps certificate checking on; the connect
  // succeeds because the bundle names the test CA.
  ASSERT_EQ(morvek_http_connect_ex("127.0.0.1", (uint16_t)srv.port(), 1, 0, 5000, nullptr, &c, nullptr, err, sizeof err), 0)
      << err;
  Reply r = get(c, "/chunked/d");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.body(), data);
  EXPECT_EQ(get(c, "/file/d").body(), data);
  morvek_http_close(c);
  // Hides the bundle for the rest of the scope. The same server is now signed by an unknown CA,
  // and the handshake must be refused with the reason in err.
  netfix::Env nobundle("MORVEK_CA_BUNDLE", nullptr);
  EXPECT_EQ(morvek_http_connect_ex("127.0.0.1", (uint16_t)srv.port(), 1, 0, 5000, nullptr, &c, nullptr, err, sizeof err),
            MORVEK_HTTP_ERR_TLS_REFUSED);
  EXPECT_NE(std::string(err).find("certificate verify failed"), std::string::npos) << err;
  // Only the argument after the TLS flag changes, from 0 to 1: the certificate that was just
  // refused is now accepted.
  ASSERT_EQ(morvek_http_connect_ex("127.0.0.1", (uint16_t)srv.port(), 1, 1, 5000, nullptr, &c, nullptr, err, sizeof err), 0);
  EXPECT_EQ(get(c, "/file/d").body(), data);
  morvek_http_close(c);
}

// The hosts file lists an address nobody listens on first: connect moves on
// to the next one.
TEST(Http, RefusedFirstAddressFallsBackToTheNext) {
  netfix::Http srv;
  testkit::TempDir dir;
  netfix::Resolv r(dir, "127.0.0.2 two.test\n127.0.0.1 two.test\n", "nameserver 127.0.0.1\n", "9");
  Conn conn(srv.port(), 3000, "two.test");
  ASSERT_EQ(conn.rc, 0);
  EXPECT_EQ(get(conn.c, "/conn").rc, 0);
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  ASSERT_EQ(morvek_http_peer_address(conn.c, (struct sockaddr *)&peer, &len), 0);
  EXPECT_EQ(ntohl(((struct sockaddr_in *)&peer)->sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(morvek_http_peer_address(nullptr, (struct sockaddr *)&peer, &len), -22);
}

TEST(Http, TimeOutZeroMeansSixHundredSecondsAndNoDeadline) {
  netfix::Http srv;
  Conn conn(srv.port(), 0);
  ASSERT_EQ(conn.rc, 0);
  struct timeval tv = {};
  socklen_t len = sizeof tv;
  getsockopt(conn.c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 600);
  EXPECT_EQ(conn.c->timeout_ms, 600000);
  // An all-zero deadline stands for none, so only the 600-second socket time-out limits a request.
  EXPECT_EQ(conn.c->deadline.tv_sec, 0);
  EXPECT_EQ(conn.c->deadline.tv_nsec, 0);
  // This deadline runs out during the sleep. The request still succeeds because it starts a new
  // 200 ms period of its own.
  morvek_http_set_deadline(conn.c, 200);
  usleep(300000);
  EXPECT_EQ(get(conn.c, "/conn").rc, 0);  // renewed at the request's start
  morvek_http_set_deadline(conn.c, 0);
  EXPECT_EQ(conn.c->deadline.tv_sec, 0);
  // Clearing the deadline alone would not be enough: a leftover period would set it again at the
  // next request.
  EXPECT_EQ(conn.c->request_ms, 0);
}
