// Fuzz target: the FastCGI gateway reading a responder's records. A backend
// thread on a Unix socket in the process's own folder answers each request
// with the input bytes; the reply goes to one end of a socket pair that is
// drained after each input.
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <mutex>
#include <string>

#include "fuzz_support.h"
#include "net/httpd.h"
#include "net/serve.h"
#include "runtime/core/arena.h"

namespace {

// The current input, copied: the backend may still be sending to a
// connection the gateway has given up on when the next input begins.
std::mutex g_mu;
std::string g_reply;

void *backend(void *arg) {
  int ls = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) continue;
    std::string reply;
    {
      std::lock_guard<std::mutex> hold(g_mu);
      reply = g_reply;
    }
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(c, SHUT_WR);
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  }
  return nullptr;
}

const std::string &socket_path() {
  static const std::string s_path = [] {
    std::string p = fuzz::work_dir() + "/fcgi.sock";
    int ls = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(ls, 4) != 0) abort();
    pthread_t t;
    pthread_create(&t, nullptr, backend, reinterpret_cast<void *>(static_cast<intptr_t>(ls)));
    pthread_detach(t);
    return p;
  }();
  return s_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;  // the reply fits the socket pair's buffer
  const std::string &sock = socket_path();
  {
    std::lock_guard<std::mutex> hold(g_mu);
    g_reply.assign(reinterpret_cast<const char *>(data), size);
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_fcgi_config_t cfg{sock.c_str(), fuzz::work_dir().c_str(), 4096, 2000};
  morvek_httpd_request_t req{};
  req.method = size & 1 ? "HEAD" : "GET";
  req.path = "/index.php";
  req.target = "/index.php?a=1";
  req.query = "a=1";
  req.minor_version = 1;
  req.body = "x=1";
  req.body_len = 3;
  req.arena = arena;
  morvek_httpd_conn_t conn{pair[0], nullptr, 0};
  morvek_httpd_response_t resp{};
  resp.arena = arena;
  resp.conn = &conn;
  resp.chunked = (size >> 1) & 1;
  if (arena) morvek_fcgi_handler(&req, &resp, &cfg);
  char buf[65536];
  while (read(pair[1], buf, sizeof buf) > 0) {
  }
  close(pair[0]);
  close(pair[1]);
  morvek_arena_free(arena);
  return 0;
}
