// Connection pool: reuse of one server-side connection, replacement of
// connections the server closed, per-request deadlines on old connections,
// the per-host and host-entry limits, and concurrent use from threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/pool.h"
#include "net_fixture.h"

namespace {

// Drives the connection pool against a local server whose /conn reply identifies the connection:
// the same number again means reuse, a new one means a fresh connection. Tests acquire from the
// pool, send requests through get_body and release to the same pool. get_body copies the body out
// of its own arena and yields an empty string on failure, so tests that need the cause also take
// the return code. The server is declared before the pool and therefore outlives it.
std::string get_body(morvek_http_conn_t *c, const char *path, int *rc_out = nullptr) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_http_response_t r = {};
  int rc = morvek_http_get(c, path, nullptr, arena.get(), &r);
  if (rc_out) *rc_out = rc;
  return rc == 0 ? std::string(r.body, r.body_len) : "";
}

struct Pool {
  morvek_http_pool_t *p;
  explicit Pool(int per_host = 4, int idle_s = 60, int timeout_ms = 5000) {
    // The initialiser is positional, so it depends on the order of the fields in the config type.
    morvek_http_pool_config_t cfg = {per_host, idle_s, 0, 0, timeout_ms};
    p = morvek_http_pool_new(&cfg);
  }
  ~Pool() { morvek_http_pool_free(p); }
};

}  // namespace

TEST(Pool, TwentySequentialRequestsShareOneConnection) {
  netfix::Http srv;
  Pool pool;
  ASSERT_NE(pool.p, nullptr);
  std::string first;
  for (int i = 0; i < 20; i++) {
    morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    std::string id = get_body(c, "/conn");
    if (i == 0) first = id;
    EXPECT_EQ(id, first) << i;
    morvek_http_pool_release(pool.p, c);
  }
  // Comparing rounds with each other would also pass if every body were empty; the fixed "1" rules
  // that out.
  EXPECT_EQ(first, "1");
}

TEST(Pool, ConnectionClosedByServerIsReplaced) {
  netfix::Http srv;
  Pool pool;
  morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(get_body(c, "/conn"), "1");
  EXPECT_EQ(get_body(c, "/close"), "bye");
  morvek_http_pool_release(pool.p, c);  // may still look alive here
  // Gives the server's close time to arrive, so that the next acquire can notice it and connect
  // anew.
  usleep(100000);
  c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  int rc = 0;
  EXPECT_EQ(get_body(c, "/conn", &rc), "2");
  EXPECT_EQ(rc, 0);
  // A connection whose keep-alive flag was cleared is closed at release.
  c->keep_alive = 0;
  morvek_http_pool_release(pool.p, c);
  c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  EXPECT_EQ(get_body(c, "/conn"), "3");
  morvek_http_pool_release(pool.p, c);
}

// The first request after the connect-time deadline must not fail.
TEST(Pool, ConnectionOlderThanItsTimeOutStillWorks) {
  netfix::Http srv;
  Pool pool(4, 60, 300);
  morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(get_body(c, "/conn"), "1");
  morvek_http_pool_release(pool.p, c);
  // 500 ms is past the 300 ms limit. If the deadline still counted from the connect, the next
  // request would fail; the repeated "1" shows that the old connection itself was used.
  usleep(500000);
  c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  ASSERT_NE(c, nullptr);
  int rc = -1;
  EXPECT_EQ(get_body(c, "/conn", &rc), "1");
  EXPECT_EQ(rc, 0);
  morvek_http_pool_release(pool.p, c);
}

TEST(Pool, IdleTimeOutDropsOldConnections) {
  netfix::Http srv;
  Pool pool(4, 1, 5000);
  morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  EXPECT_EQ(get_body(c, "/conn"), "1");
  morvek_http_pool_release(pool.p, c);
  // Three seconds against an idle limit of one leaves slack for coarse clocks.
  sleep(3);
  c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  EXPECT_EQ(get_body(c, "/conn"), "2");
  morvek_http_pool_release(pool.p, c);
}

TEST(Pool, Limits) {
  // Nine and zero connections per host must both be refused at creation, with no pool returned
  // that would need freeing.
  morvek_http_pool_config_t bad = {9, 60, 0, 0, 1000};
  EXPECT_EQ(morvek_http_pool_new(&bad), nullptr);
  bad.per_host = 0;
  EXPECT_EQ(morvek_http_pool_new(&bad), nullptr);

  netfix::Http srv;
  {
    // Per-host limit 1: a second connection in use at once is untracked
    // and closed at release; the tracked one stays.
    Pool pool(1);
    morvek_http_conn_t *a = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
    morvek_http_conn_t *b = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::string ida = get_body(a, "/conn"), idb = get_body(b, "/conn");
    EXPECT_NE(ida, idb);
    // The extra connection goes back first, so the test would notice if releasing it disturbed the
    // tracked one, whose number must come up again below.
    morvek_http_pool_release(pool.p, b);
    morvek_http_pool_release(pool.p, a);
    morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
    EXPECT_EQ(get_body(c, "/conn"), ida);
    morvek_http_pool_release(pool.p, c);
  }
  {
    // Sixteen host entries; a seventeenth combination gets nothing.
    Pool pool(2, 60, 500);
    netfix::SilentListener dead[16];
    for (auto &d : dead) close(d.fd), d.fd = -1;  // refused ports: entries made, connects fail
    for (auto &d : dead)
      EXPECT_EQ(morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)d.port, 0, 0, 0, nullptr), nullptr);
    // This server is listening, so a null here comes from the full host table and not from a
    // refused connect. It also shows that failed connects keep their entries.
    EXPECT_EQ(morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr), nullptr);
  }
}

TEST(Pool, ThreadsShareThePool) {
  netfix::Http srv;
  Pool pool(2);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
        // A failed acquire is not retried; it shows up as a shortfall in the final count.
        if (!c) continue;
        int rc = -1;
        get_body(c, "/conn", &rc);
        if (rc == 0) ok++;
        morvek_http_pool_release(pool.p, c);
      }
    });
  // The threads use the pool and the counter by reference, so they must be joined before the count
  // is read and the pool is freed.
  for (auto &t : threads) t.join();
  // Four threads times ten rounds make 40. Up to four connections can be wanted at once with a
  // limit of two, so going over the limit must not cost a request.
  EXPECT_EQ(ok.load(), 40);
  // Pruning after heavy use must leave the pool able to hand out a connection.
  morvek_http_pool_prune_idle(pool.p);
  morvek_http_conn_t *c = morvek_http_pool_acquire(pool.p, "127.0.0.1", (uint16_t)srv.port(), 0, 0, 0, nullptr);
  EXPECT_NE(c, nullptr);
  morvek_http_pool_release(pool.p, c);
}
