// The two ways to reach an MCP server: a child started through /bin/sh that
// speaks newline-delimited JSON-RPC on its stdin and stdout, and an HTTP
// endpoint that takes one POST per message. Waits are sliced so the input
// pump runs and an interrupt ends them; no connection outlives one message.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <vector>

#include "ext/child_env.h"
#include "ext/mcp.h"
#include "net/http.h"
#include "net/netpolicy.h"
#include "net/pool.h"
#include "net/sse.h"
#include "net/url.h"
#include "runtime/core/signals.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/term/spinner.h"

// Offers two interchangeable sets of calls for exchanging JSON-RPC messages with a server, one
// over the pipes of a child process and one over HTTP. A caller opens the server, sends a request
// and then receives with the same id. Over pipes, receive does the waiting and keeps unread bytes
// in the server's buffer between calls. Over HTTP, the request already stores the whole reply in
// that buffer and receive only picks the matching message out of it. Requests that the server
// sends by itself are answered on the way, and closing frees the buffer and ends the child if
// there is one.
const morvek_mcp_transport_ops_t morvek_mcp_stdio_ops = {morvek_mcp_stdio_open, morvek_mcp_stdio_request,
                                                         morvek_mcp_stdio_receive, morvek_mcp_stdio_notify};
const morvek_mcp_transport_ops_t morvek_mcp_http_ops = {morvek_mcp_http_open, morvek_mcp_http_request,
                                                        morvek_mcp_http_receive, morvek_mcp_http_notify};

namespace {

// The longest single wait in poll, and so roughly the longest time that an interrupt goes
// unnoticed.
constexpr int kSliceMs = 200;
// One byte less than the buffer, which leaves room for the NUL behind an HTTP body.
constexpr size_t kLineLimit = MORVEK_MCP_BUF - 1;
// The number is written out in the text, so it has to be changed together with MORVEK_MCP_BUF.
constexpr const char *kTooLarge = "MCP reply too large (limit 262143 bytes)";

struct free_deleter {
  // The buffers come from malloc, so the default delete would be the wrong way to release them.
  void operator()(char *p) const { free(p); }
};
using heap_text = std::unique_ptr<char, free_deleter>;

bool interrupted() { return morvek_intr_check() || morvek_sig_interrupt_level > 0; }

const char *name_of(const morvek_mcp_server_t *s) { return s->name && *s->name ? s->name : "(?)"; }

// The message text into a fresh heap buffer; NULL when it does not fit.
heap_text format_message(bool line, int id, const char *method, const char *params, bool is_request) {
  // The method and params go in unescaped, so params must already be valid JSON. On the pipe they
  // must not contain a raw newline either, because it would end the message early. Without params
  // a request carries {} and a notification leaves the member out.
  heap_text buf(static_cast<char *>(malloc(MORVEK_MCP_BUF)));
  if (!buf) return nullptr;
  const char *nl = line ? "\n" : "";
  int n;
  if (is_request)
    n = snprintf(buf.get(), MORVEK_MCP_BUF, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"%s\",\"params\":%s}%s", id,
                 method, params ? params : "{}", nl);
  else if (params)
    n = snprintf(buf.get(), MORVEK_MCP_BUF, "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":%s}%s", method, params,
                 nl);
  else
    n = snprintf(buf.get(), MORVEK_MCP_BUF, "{\"jsonrpc\":\"2.0\",\"method\":\"%s\"}%s", method, nl);
  // snprintf returns the length it needed, so a message that was cut is recognised and not sent.
  if (n < 0 || static_cast<size_t>(n) >= MORVEK_MCP_BUF) return nullptr;
  return buf;
}

int write_all(int fd, const char *p, size_t len) {
  if (fd < 0) return MORVEK_ERR_MCP_PROTOCOL;
  // A pipe may take only part of the data, so the rest is offered again from where the last write
  // stopped.
  while (len > 0) {
    ssize_t w = write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since repeating it could loop for ever.
    if (w <= 0) return MORVEK_ERR_MCP_PROTOCOL;
    p += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

void drop_front(morvek_mcp_server_t *s, size_t n) {
  // The two ranges may overlap, hence memmove. n must not exceed rlen, or the unsigned length
  // would wrap.
  memmove(s->rbuf, s->rbuf + n, s->rlen - n);
  s->rlen -= n;
}

void sleep_ms(int ms) {
  // The whole wait is put into nanoseconds, which must stay below one second, so ms has to be
  // under 1000.
  struct timespec ts = {0, static_cast<long>(ms) * 1000000L};
  // nanosleep stores the time left back in ts, so a signal does not lengthen the wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- stdio ------------------------------------------------------------------------

int morvek_mcp_stdio_open(morvek_mcp_server_t *s, morvek_arena_t *arena) {
  if (!s || !s->command || !arena) return MORVEK_ERR_MCP_OPEN;
  // The buffer is made before the child, so a failed allocation leaves no process to clean up.
  s->rbuf = static_cast<char *>(malloc(MORVEK_MCP_BUF));
  if (!s->rbuf) return MORVEK_ERR_MCP_OPEN;
  s->rlen = 0;
  s->discarding = 0;
  char **env = morvek_ext_child_env(arena, s->env_names, s->env_values, s->env_count);
  // The shell interprets the command, so it may contain arguments, quotes and pipes.
  const char *argv[] = {"sh", "-c", s->command, nullptr};
  pid_t pid = -1;
  int in = -1, out = -1;
  if (!env ||
      morvek_sys_spawn_pipes("/bin/sh", const_cast<char *const *>(argv), false, env, &pid, &in, &out) != 0) {
    free(s->rbuf);
    s->rbuf = nullptr;
    return MORVEK_ERR_MCP_OPEN;
  }
  s->pid = pid;
  // Named from our side: wfd leads to the child's stdin and rfd comes from its stdout.
  s->wfd = in;
  s->rfd = out;
  return 0;
}

int morvek_mcp_stdio_request(morvek_mcp_server_t *s, int id, const char *method, const char *params) {
  if (!s || !method) return MORVEK_ERR_MCP_PROTOCOL;
  heap_text line = format_message(true, id, method, params, true);
  if (!line) return MORVEK_ERR_MCP_PROTOCOL;
  int rc = write_all(s->wfd, line.get(), strlen(line.get()));
  // Success gives the id, not 0 as in a notification, and the caller then waits for that id.
  return rc == 0 ? id : rc;
}

int morvek_mcp_stdio_notify(morvek_mcp_server_t *s, const char *method, const char *params) {
  if (!s || !method) return MORVEK_ERR_MCP_PROTOCOL;
  heap_text line = format_message(true, 0, method, params, false);
  if (!line) return MORVEK_ERR_MCP_PROTOCOL;
  return write_all(s->wfd, line.get(), strlen(line.get()));
}

// Handles the lines already held, then polls for more, until the wanted reply, an error, an
// interrupt or the timeout. Messages that are not the wanted reply do not restart the timeout. A
// reply already in the buffer is returned even if no time is left, because the clock is read only
// after the held lines.
int morvek_mcp_stdio_receive(morvek_mcp_server_t *s, char *line, size_t cap, int timeout_ms, int want_id,
                             morvek_arena_t *arena, const morvek_json_value_t **result, const char **err) {
  if (result) *result = nullptr;
  if (err) *err = nullptr;
  if (!s || !s->rbuf || !line || s->rfd < 0) return MORVEK_ERR_MCP_PROTOCOL;
  int64_t start = morvek_sys_now_ms();
  int64_t last_pump = start;
  bool own_long_line = false;  // the over-long line began during this call
  while (true) {
    // Whole lines already held come first.
    while (s->rlen > 0) {
      char *nl = static_cast<char *>(memchr(s->rbuf, '\n', s->rlen));
      if (s->discarding) {
        // The rest of an over-long line is dropped, so the next call starts
        // at the next message instead of failing on the same bytes.
        if (!nl) {
          s->rlen = 0;
          break;
        }
        drop_front(s, static_cast<size_t>(nl - s->rbuf) + 1);
        s->discarding = 0;
        // A line left over from an earlier, timed-out call is only dropped:
        // this call goes on waiting for its own reply.
        if (!own_long_line) continue;
        if (err) *err = kTooLarge;
        return MORVEK_ERR_MCP_PROTOCOL;
      }
      if (!nl) {
        // A full buffer without a newline means the line is too long. Emptying it lets reading go
        // on until the line ends, and only then is the error reported.
        if (s->rlen >= kLineLimit) {
          s->discarding = 1;
          own_long_line = true;
          s->rlen = 0;
        }
        break;
      }
      size_t n = static_cast<size_t>(nl - s->rbuf);
      // The line is removed even if the caller's buffer is too small, so the next call does not
      // meet it again.
      if (cap < n + 1) {
        drop_front(s, n + 1);
        if (err) *err = kTooLarge;
        return MORVEK_ERR_MCP_PROTOCOL;
      }
      memcpy(line, s->rbuf, n);
      line[n] = '\0';
      drop_front(s, n + 1);
      if (const char *answer = morvek_mcp_server_request_answer(line, arena)) {
        // A request of the server's own (roots/list, ping): answered at once,
        // and we go on waiting for our reply.
        std::string out(answer);
        out += '\n';
        write_all(s->wfd, out.data(), out.size());
        continue;
      }
      // Zero is the wanted reply and a negative value an error from the server. A positive value
      // is some other message, which is passed over by going round again.
      int m = morvek_mcp_parse_reply(line, want_id, arena, result, err);
      if (m == 0) return 0;
      if (m < 0) return MORVEK_ERR_MCP_SERVER;
    }
    int64_t now = morvek_sys_now_ms();
    int64_t remaining = timeout_ms - (now - start);
    if (remaining <= 0) return MORVEK_ERR_MCP_TIMEOUT;
    // The shorter of the two limits decides the wait. With a timeout of 1000 ms, 950 gone and the
    // last pump 120 ms ago, 50 remain in total and 80 in the slice, so poll waits 50.
    int64_t slice_left = kSliceMs - (now - last_pump);
    if (slice_left <= 0) {
      morvek_keys_pump();
      if (interrupted()) return -4;
      last_pump = morvek_sys_now_ms();
      // Pumping may have taken time, so the remaining time is worked out again before waiting.
      continue;
    }
    int wait = static_cast<int>(remaining < slice_left ? remaining : slice_left);
    struct pollfd pfd = {s->rfd, POLLIN, 0};
    int pr = poll(&pfd, 1, wait);
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return MORVEK_ERR_MCP_PROTOCOL;
    if (pr == 0) continue;  // the slice ran out: the pump runs at the top
    // A hang-up without readable data ends the exchange. If data is still there POLLIN is set as
    // well, and it is read first.
    if (!(pfd.revents & POLLIN)) return MORVEK_ERR_MCP_PROTOCOL;
    // The length is never zero here, because a full buffer was emptied above. A zero length would
    // make read return 0 and look like the end of the stream.
    ssize_t r = read(s->rfd, s->rbuf + s->rlen, kLineLimit - s->rlen);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return MORVEK_ERR_MCP_PROTOCOL;
    s->rlen += static_cast<size_t>(r);
  }
}

void morvek_mcp_server_close(morvek_mcp_server_t *s) {
  if (!s) return;
  free(s->rbuf);
  s->rbuf = nullptr;
  s->rlen = 0;
  s->discarding = 0;
  // An HTTP server has pid 0, so for it closing ends with the buffer.
  if (s->pid < 1) return;
  // Closing the child's stdin comes first, as the end of input lets a well-behaved server finish
  // by itself.
  if (s->wfd >= 0) close(s->wfd);
  s->wfd = -1;
  auto gone_within = [&](int tries) {
    for (int i = 0; i < tries; i++) {
      int r = morvek_sys_try_wait(s->pid, nullptr, nullptr);
      // Any nonzero result ends the polling, not just a child that was reaped.
      if (r != 0) return true;
      sleep_ms(10);
    }
    return false;
  };
  // 100 tries of 10 ms give the child about one second. After SIGTERM it gets about half a second
  // more, then SIGKILL follows.
  if (!gone_within(100)) {
    morvek_sys_kill(s->pid, SIGTERM);
    if (!gone_within(50)) {
      morvek_sys_kill(s->pid, SIGKILL);
      int st;
      // SIGKILL cannot be caught, so a blocking wait is used here; it also collects the exit
      // status, so no zombie stays behind.
      while (waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // Makes a second close return early instead of signalling a process number that may have been
  // reused.
  s->pid = 0;
}

// ---- HTTP -------------------------------------------------------------------------

int morvek_mcp_http_policy_check(const morvek_url_t *url) {
  if (!url) return MORVEK_ERR_MCP_HTTP;
  if (morvek_netpolicy_no_network()) return MORVEK_ERR_MCP_HTTP;
  if (!morvek_netpolicy_host_allowed(url->host)) return MORVEK_ERR_MCP_HTTP;
  // This judges the host as written in the URL. The address really reached is tested after
  // connecting, in morvek_mcp_http_post.
  if (!morvek_netpolicy_allow_local() && morvek_netpolicy_is_private_host(url->host)) return MORVEK_ERR_MCP_HTTP;
  return 0;
}

int morvek_mcp_http_open(morvek_mcp_server_t *s, morvek_arena_t *) {
  if (!s) return MORVEK_ERR_MCP_HTTP;
  // No connection is made here. These values mark the server as having no child, which
  // morvek_mcp_server_close relies on.
  s->rfd = -1;
  s->wfd = -1;
  s->pid = 0;
  // Cleared so that the first message does not carry the id of an earlier session.
  s->session_id[0] = '\0';
  morvek_url_t u;
  if (!s->url || morvek_url_parse(s->url, &u) != 0) return MORVEK_ERR_MCP_HTTP;
  if (morvek_mcp_http_policy_check(&u) != 0) return MORVEK_ERR_MCP_HTTP;
  s->rbuf = static_cast<char *>(malloc(MORVEK_MCP_BUF));
  if (!s->rbuf) return MORVEK_ERR_MCP_HTTP;
  s->rlen = 0;
  s->rbuf[0] = '\0';
  return 0;
}

namespace {

bool peer_private(morvek_http_conn_t *c) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // If the address cannot be found out, or is of another family, the peer counts as private and is
  // refused.
  if (morvek_http_peer_address(c, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0) return true;
  if (ss.ss_family == AF_INET)
    return morvek_netpolicy_is_private_ipv4(&reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr);
  if (ss.ss_family == AF_INET6)
    return morvek_netpolicy_is_private_ipv6(&reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr);
  return true;
}

int send_message(morvek_mcp_server_t *s, int id, const char *method, const char *params, bool is_request) {
  if (!s || !method) return MORVEK_ERR_MCP_PROTOCOL;
  morvek_url_t u;
  // Each message opens its own connection, so the policy is asked again each time and not just at
  // open.
  if (!s->url || morvek_url_parse(s->url, &u) != 0 || morvek_mcp_http_policy_check(&u) != 0)
    return MORVEK_ERR_MCP_HTTP;
  heap_text body = format_message(false, id, method, params, is_request);
  if (!body) return MORVEK_ERR_MCP_PROTOCOL;
  int rc = morvek_mcp_http_post(s, &u, method, body.get(), strlen(body.get()), is_request);
  if (!is_request) return rc;
  return rc == 0 ? id : rc;
}

}  // namespace

int morvek_mcp_http_post(morvek_mcp_server_t *s, const morvek_url_t *url, const char *method, const char *body,
                         size_t len, int is_request) {
  if (!s || !url || !body || !s->rbuf) return MORVEK_ERR_MCP_PROTOCOL;
  const char *mname = method ? method : "?";
  char headers[2048];
  size_t hl = 0;
  auto add = [&](const char *name, const char *value) {
    // A line break inside a name or value would start a header of its own, so the whole post is
    // given up.
    if (strpbrk(name, "\r\n") || strpbrk(value, "\r\n")) return false;
    int n = snprintf(headers + hl, sizeof headers - hl, "%s: %s\r\n", name, value);
    // A header that does not fit fails the post; a block cut in the middle is not sent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof headers - hl) return false;
    hl += static_cast<size_t>(n);
    return true;
  };
  headers[0] = '\0';
  bool ok = add("Accept", "application/json, text/event-stream");
  if (ok && s->session_id[0]) ok = add("Mcp-Session-Id", s->session_id);
  for (size_t i = 0; ok && i < s->header_count; i++)
    if (s->header_names && s->header_values && s->header_names[i] && s->header_values[i])
      ok = add(s->header_names[i], s->header_values[i]);
  if (!ok) return MORVEK_ERR_MCP_HTTP;

  morvek_http_conn_t *c = nullptr;
  int rc = morvek_http_connect(url->host, url->port, url->tls, 0, s->timeout_ms, morvek_keys_pump, &c, nullptr);
  if (rc != 0) {
    // An interrupt gives -4, the same value as on the pipe, so callers can tell it from a failed
    // connection.
    if (rc == -1117 || interrupted()) return -4;  // the user stopped the wait
    fprintf(stderr, "morvek: MCP[http] %s: %s -> connect failed\n", name_of(s), mname);
    return MORVEK_ERR_MCP_HTTP;
  }
  // A public host name may resolve to a private address, so the peer is tested once it is known
  // and before anything is sent.
  if (!morvek_netpolicy_allow_local() && peer_private(c)) {
    morvek_http_close(c);
    fprintf(stderr, "morvek: MCP[http] %s: refused private/loopback peer (SSRF)\n", name_of(s));
    return MORVEK_ERR_MCP_HTTP;
  }
  // The response lives in this arena, which ends with the function, so the session id and the body
  // are copied into the server below.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    morvek_http_close(c);
    return -12;
  }
  morvek_http_response_t resp{};
  rc = morvek_http_post(c, url->path, "application/json", body, len, headers, arena.get(), &resp);
  if (getenv("MORVEK_MCP_AUDIT")) fprintf(stderr, "morvek: MCP[http] %s: %s -> HTTP %d\n", name_of(s), mname, resp.status);
  // A complete reply of any status is a reply; the JSON-RPC layer judges it.
  if (rc != 0 && rc != -1113) {
    morvek_http_close(c);
    return rc == -1117 || rc == -4 || interrupted() ? -4 : MORVEK_ERR_MCP_HTTP;
  }
  // Header names ignore case: servers send the session id as they like.
  const char *sid = morvek_http_response_header(&resp, "Mcp-Session-Id");
  // An id too long for the limit is ignored and not cut, since a shortened id would name no
  // session. Without a new id the old one stays.
  if (sid && *sid && strlen(sid) <= 1023) snprintf(s->session_id, sizeof s->session_id, "%s", sid);
  // Only a reply to a request is kept. Answers posted during morvek_mcp_http_receive pass 0 here,
  // so they do not disturb the buffer or the stream flag of the reply being handled.
  if (is_request) {
    // Searched for as a part, because the type may be followed by parameters such as a charset. A
    // missing type counts as plain JSON.
    s->event_stream = resp.content_type && strstr(resp.content_type, "text/event-stream") ? 1 : 0;
    if (resp.body_len > kLineLimit) {
      fprintf(stderr, "morvek: MCP[http] %s: response too large (%zu bytes, max %d)\n", name_of(s),
              static_cast<size_t>(resp.body_len), MORVEK_MCP_BUF);
      morvek_http_close(c);
      return MORVEK_ERR_MCP_PROTOCOL;
    }
    size_t n = resp.body ? static_cast<size_t>(resp.body_len) : 0;
    if (n) memcpy(s->rbuf, resp.body, n);
    s->rbuf[n] = '\0';
    s->rlen = n;
  }
  morvek_http_close(c);
  return 0;
}

int morvek_mcp_http_request(morvek_mcp_server_t *s, int id, const char *method, const char *params) {
  return send_message(s, id, method, params, true);
}

int morvek_mcp_http_notify(morvek_mcp_server_t *s, const char *method, const char *params) {
  return send_message(s, 0, method, params, false);
}

namespace {

// Carries the wanted id and the caller's buffer into the event callback and the outcome back, as
// the callback gets a single user pointer.
struct sse_match {
  int want = 0;
  morvek_arena_t *arena = nullptr;
  char *line = nullptr;
  size_t cap = 0;
  const morvek_json_value_t *result = nullptr;
  const char *err = nullptr;
  bool want_err = false;
  bool found = false, error = false;
  std::vector<const char *> answers;  // responses to the server's own requests
};

int sse_event(const morvek_sse_event_t *ev, void *user) {
  auto *m = static_cast<sse_match *>(user);
  if (!ev->data || !ev->len) return 0;
  if (const char *answer = morvek_mcp_server_request_answer(ev->data, m->arena)) {
    // Answers are collected here and sent by post_answers after parsing, so no connection is
    // opened in the middle of the stream.
    m->answers.push_back(answer);
    return 0;
  }
  const morvek_json_value_t *res = nullptr;
  const char *err = nullptr;
  int r = morvek_mcp_parse_reply(ev->data, m->want, m->arena, &res, m->want_err ? &err : nullptr);
  // Some other message, such as a notification or a reply to another id, so the search goes on.
  if (r == 1) return 0;
  if (r < 0) {
    m->error = true;
    m->err = err;
    return -1;
  }
  // The raw text is copied only when it fits with its NUL. The parsed result is handed over in
  // both cases.
  if (ev->len + 1 <= m->cap) {
    memcpy(m->line, ev->data, ev->len);
    m->line[ev->len] = '\0';
  }
  m->found = true;
  m->result = res;
  return -1;
}

// Answers go out once the reply body has been read, each as its own POST.
void post_answers(morvek_mcp_server_t *s, const std::vector<const char *> &answers) {
  morvek_url_t u;
  if (answers.empty() || !s->url || morvek_url_parse(s->url, &u) != 0 || morvek_mcp_http_policy_check(&u) != 0)
    return;
  // The results are not looked at: a failed answer does not change the outcome of the request in
  // hand.
  for (const char *a : answers) morvek_mcp_http_post(s, &u, "response", a, strlen(a), 0);
}

}  // namespace

// The timeout has no name because nothing is waited for: the request has already put the complete
// reply into the buffer, so it must have been sent before.
int morvek_mcp_http_receive(morvek_mcp_server_t *s, char *line, size_t cap, int, int want_id, morvek_arena_t *arena,
                            const morvek_json_value_t **result, const char **err) {
  if (result) *result = nullptr;
  if (err) *err = nullptr;
  if (!s || !s->rbuf || !line || !arena) return MORVEK_ERR_MCP_PROTOCOL;
  if (!s->event_stream) {
    if (cap < s->rlen + 1) return MORVEK_ERR_MCP_PROTOCOL;
    memcpy(line, s->rbuf, s->rlen);
    line[s->rlen] = '\0';
    if (const char *answer = morvek_mcp_server_request_answer(line, arena)) {
      // The body held a request of the server's and nothing else. It is answered, but no reply can
      // follow on this closed connection, so the call fails.
      post_answers(s, {answer});
      return MORVEK_ERR_MCP_PROTOCOL;
    }
    int m = morvek_mcp_parse_reply(line, want_id, arena, result, err);
    if (m == 0) return 0;
    // A reply to another id is an error here, unlike on the pipe, because no further message will
    // come.
    return m > 0 ? MORVEK_ERR_MCP_PROTOCOL : MORVEK_ERR_MCP_SERVER;
  }
  sse_match m;
  m.want = want_id;
  m.arena = arena;
  m.line = line;
  m.cap = cap;
  m.want_err = err != nullptr;
  morvek_sse_parser_t *p = morvek_sse_parser_new(arena, sse_event, &m, 0, 0);
  if (!p) return MORVEK_ERR_MCP_PROTOCOL;
  morvek_sse_parser_feed(p, s->rbuf, s->rlen);
  // A blank line ends an event. If the body stops without one, these two newlines complete the
  // last event, which might be the reply.
  if (!m.found && !m.error) morvek_sse_parser_feed(p, "\n\n", 2);
  // Sent before the outcome is judged, so the server gets its answers even when its reply is an
  // error or is missing.
  post_answers(s, m.answers);
  if (m.error) {
    if (err) *err = m.err;
    return MORVEK_ERR_MCP_SERVER;
  }
  if (m.found) {
    if (result) *result = m.result;
    return 0;
  }
  // The stream was read to its end without the wanted reply, which is reported in the same way as
  // a reply that came too late.
  return MORVEK_ERR_MCP_TIMEOUT;
}
