// HTTP client benchmark against curl on the same loopback fixture server:
// a streamed 512 MiB GET over plain HTTP and over TLS (curl -o /dev/null),
// and 100 requests through the connection pool against 100 fresh curl runs.
// Prints throughputs and the ratio morvek/curl (higher is better).
// Usage: bench_http [MiB, default 512]
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench.h"
#include "net/http.h"
#include "net/pool.h"

namespace {

// Starts a plain and a TLS fixture server as child processes, then downloads the same generated
// body from each with both clients. The stream helpers return seconds, or -1 for a failed run, and
// best_of drops the failures. The pool section sends its 100 requests one after another and
// compares the total with that of 100 curl processes. The certificate script has to run before the
// servers, as the TLS one loads its certificate and key from that directory.
double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}


int run(const std::string &cmd) { return system(cmd.c_str()); }

// Adds each chunk's length to the uint64_t behind user and drops the data, so the total can be
// checked without storing the body.
int count_sink(const void *, size_t len, void *user) {
  *static_cast<uint64_t *>(user) += len;
  return 0;
}

// The connection is opened before the timer starts, so connecting is not in the result. The byte
// count must match exactly; otherwise a stream cut short would pass for a fast one.
double morvek_stream(int port, int tls, uint64_t bytes) {
  morvek_http_conn_t *c = nullptr;
  if (morvek_http_connect("127.0.0.1", (uint16_t)port, tls, 0, 0, nullptr, &c, nullptr) != 0) return -1;
  std::string path = "/gen?n=" + std::to_string(bytes);
  uint64_t got = 0;
  int status = 0;
  double t0 = now_s();
  int rc = morvek_http_get_stream(c, path.c_str(), nullptr, &status, nullptr, count_sink, &got);
  double t = now_s() - t0;
  morvek_http_close(c);
  if (rc != 0 || got != bytes) {
    fprintf(stderr, "morvek stream failed: %d, %llu bytes\n", rc, (unsigned long long)got);
    return -1;
  }
  return t;
}

// The time covers the whole command: shell, curl start, connection and transfer.
double curl_stream(int port, int tls, uint64_t bytes, const std::string &ca) {
  std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
                    "/gen?n=" + std::to_string(bytes);
  std::string cmd = "curl -s -o /dev/null " + (tls ? "--cacert '" + ca + "' " : std::string()) + "'" + url + "'";
  double t0 = now_s();
  if (run(cmd) != 0) return -1;
  return now_s() - t0;
}

// Here f returns its own time, unlike the helper in bench.h. Results of -1, 0.42 and 0.40 give
// 0.40; if no run succeeds the result is -1.
template <class F>
double best_of(int n, F f) {
  double best = -1;
  for (int i = 0; i < n; i++) {
    double t = f();
    if (t > 0 && (best < 0 || t < best)) best = t;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = argc > 1 ? strtoull(argv[1], nullptr, 10) : 512;
  uint64_t bytes = mib << 20;
  // A missing tool ends the run with status 0, so it counts as skipped rather than failed.
  if (run("command -v curl >/dev/null && command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
    printf("needs curl, openssl and python3\n");
    return 0;
  }
  // Without this, writing to a connection the server has closed could kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  // CMake compiles with absolute paths: the source tree is two levels up.
  std::string src = __FILE__;
  // Cuts at the last "/bench/": /src/x/bench/http.cpp becomes /src/x.
  src = src.substr(0, src.rfind("/bench/"));
  char tmpl[] = "/tmp/bench_http.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  run("sh '" + src + "/tools/make_test_ca.sh' '" + dir + "'");
  std::string fixture = src + "/tools/http_fixture.py";
  // The constructor waits for the server's first output line, so the port is filled in before the
  // next statement. The destructor kills the server when main returns.
  bench::Child plain({"python3", fixture, "--root", dir});
  bench::Child tls({"python3", fixture, "--root", dir, "--tls", dir + "/server.pem", dir + "/server.key"});
  setenv("MORVEK_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);

  for (int t = 0; t <= 1; t++) {
    int port = t ? tls.port : plain.port;
    double m = best_of(3, [&] { return morvek_stream(port, t, bytes); });
    double c = best_of(3, [&] { return curl_stream(port, t, bytes, dir + "/ca.pem"); });
    // The ratio is curl's time over ours: 0.8 s against 0.5 s prints 1.60.
    printf("streamed GET %llu MiB %-5s morvek %7.1f MiB/s  curl %7.1f MiB/s  ratio %.2f\n", (unsigned long long)mib,
           t ? "TLS" : "plain", mib / m, mib / c, c / m);
  }

  morvek_http_pool_config_t cfg = {4, 60, 0, 0, 10000};
  morvek_http_pool_t *pool = morvek_http_pool_new(&cfg);
  morvek_arena_ptr arena(morvek_arena_new(0));
  double t0 = now_s();
  int failures = 0;
  for (int i = 0; i < 100; i++) {
    morvek_http_conn_t *c = morvek_http_pool_acquire(pool, "127.0.0.1", (uint16_t)plain.port, 0, 0, 0, nullptr);
    morvek_http_response_t r;
    if (!c || morvek_http_get(c, "/conn", nullptr, arena.get(), &r) != 0) failures++;
    // Giving the connection back on each turn lets the next acquire reuse it; no more than one is
    // out at a time.
    morvek_http_pool_release(pool, c);
    morvek_arena_reset(arena.get());
  }
  double tm = now_s() - t0;
  morvek_http_pool_free(pool);
  std::string url = "http://127.0.0.1:" + std::to_string(plain.port) + "/conn";
  t0 = now_s();
  // The comparison binds tighter than +=, so a failed run adds 1 whatever its exit status.
  for (int i = 0; i < 100; i++) failures += run("curl -s -o /dev/null '" + url + "'") != 0;
  double tc = now_s() - t0;
  printf("100 requests   pooled morvek %.3f s  100 curl runs %.3f s  ratio %.2f%s\n", tm, tc, tc / tm,
         failures ? "  (with failures)" : "");
  run("rm -rf '" + dir + "'");
  return 0;
}
