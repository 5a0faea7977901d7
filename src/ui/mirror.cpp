// The live mirror's ring, tee, input pipe and HTTP routes. Writers never
// wait for viewers: each viewer keeps its own ring position and only loses
// old bytes. Requests from pages of other sites, with a foreign Host, or
// from a peer that keeps guessing passwords are refused before anything else.
#include "ui/mirror.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "net/httpd.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/text/base64.h"

namespace {

// Mirrors terminal output to browsers and carries their keystrokes back. Output enters through the
// tee or a direct write and lands in a ring; each event stream reads it from its own position, and
// the ring condition wakes those that wait. Input posted by a page goes into a pipe for the
// program to read, except for the interrupt byte, which calls a hook. Requests pass the front
// handler, then the router, then a route that checks the login. The ring, the input pipe and the
// table of failed logins each have their own lock, so a slow pipe write does not hold up output.
struct lock_guard {
  morvek_mutex_t *m;
  explicit lock_guard(morvek_mutex_t *mu) : m(mu) { morvek_mutex_lock(m); }
  ~lock_guard() { morvek_mutex_unlock(m); }
};

// NULL and the empty string count as blank too.
bool blank(const char *s) {
  for (; s && *s; s++)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r' && *s != '\f' && *s != '\v') return false;
  return true;
}

int64_t now_seconds() {
  struct timespec ts;
  // The monotonic clock keeps the back-off periods right when the wall clock is set.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec;
}

}  // namespace

// ---- Lifetime -----------------------------------------------------------------------

morvek_mirror_t *morvek_mirror_new(void) {
  auto *m = static_cast<morvek_mirror_t *>(calloc(1, sizeof(morvek_mirror_t)));
  if (!m) return nullptr;
  // Set before anything can fail: calloc leaves 0 here, and morvek_mirror_free would then close
  // descriptor 0.
  m->input_read_fd = m->input_write_fd = -1;
  m->ring = static_cast<char *>(malloc(MORVEK_MIRROR_RING));
  m->input_lock = morvek_mutex_new(0);
  m->ring_lock = morvek_mutex_new(0);
  m->peers_lock = morvek_mutex_new(0);
  m->ring_cond = morvek_cond_new(1);
  if (!m->ring || !m->input_lock || !m->ring_lock || !m->peers_lock || !m->ring_cond) {
    morvek_mirror_free(m);
    return nullptr;
  }
  int fds[2];
  // A failed pipe is tolerated: both ends stay -1, output still works and morvek_mirror_input
  // returns -1. Because the pipe is non-blocking, a full one makes the write fail instead of
  // stalling the request.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    m->input_read_fd = fds[0];
    m->input_write_fd = fds[1];
  }
  return m;
}

// Neither stops the server nor ends the tee, and both use m, so morvek_mirror_stop_server and
// morvek_mirror_tee_off have to come first.
void morvek_mirror_free(morvek_mirror_t *m) {
  if (!m) return;
  if (m->input_read_fd >= 0) close(m->input_read_fd);
  if (m->input_write_fd >= 0) close(m->input_write_fd);
  morvek_cond_free(m->ring_cond);
  morvek_mutex_free(m->input_lock);
  morvek_mutex_free(m->ring_lock);
  morvek_mutex_free(m->peers_lock);
  free(m->ring);
  // The password is wiped before the memory goes back.
  explicit_bzero(m->password, sizeof m->password);
  free(m);
}

int morvek_mirror_set_credentials(morvek_mirror_t *m, const char *user, const char *password) {
  if (!m || !user || !password || !*user || !*password || blank(user) || blank(password)) return -1;
  // The strict limit keeps at least one zero after each value.
  if (strlen(user) >= sizeof m->user || strlen(password) >= sizeof m->password) return -1;
  // The whole buffers are cleared, not just overwritten: morvek_mirror_equal_secret compares up to
  // the full capacity, so a leftover tail of a longer old value would make the right answer fail.
  // No lock is held, so set both before the server starts.
  memset(m->user, 0, sizeof m->user);
  explicit_bzero(m->password, sizeof m->password);
  memcpy(m->user, user, strlen(user));
  memcpy(m->password, password, strlen(password));
  return 0;
}

void morvek_mirror_set_interrupt(morvek_mirror_t *m, void (*fn)(void)) {
  if (m) m->on_interrupt = fn;
}

// ---- Ring -----------------------------------------------------------------------------

void morvek_mirror_write(morvek_mirror_t *m, const char *bytes, size_t len) {
  if (!m || !bytes || len == 0) return;
  lock_guard g(m->ring_lock);
  // Output after closing is dropped, so a farewell from morvek_mirror_send_end must be written
  // before the ring is closed.
  if (m->closed) return;
  // Only the last ring's worth can survive. Total still advances by the part left out, so
  // positions keep counting every byte ever written and viewers notice the gap.
  if (len >= MORVEK_MIRROR_RING) {
    m->total += len - MORVEK_MIRROR_RING;
    bytes += len - MORVEK_MIRROR_RING;
    len = MORVEK_MIRROR_RING;
  }
  // The position modulo the ring size is the place in the buffer. Were the ring 8 bytes, 5 bytes
  // written at place 6 would put 2 at the end and 3 at the start.
  size_t at = (size_t)(m->total % MORVEK_MIRROR_RING);
  size_t first = len < MORVEK_MIRROR_RING - at ? len : MORVEK_MIRROR_RING - at;
  memcpy(m->ring + at, bytes, first);
  if (first < len) memcpy(m->ring, bytes + first, len - first);
  m->total += len;
  morvek_cond_broadcast(m->ring_cond);
}

void morvek_mirror_close(morvek_mirror_t *m) {
  if (!m) return;
  lock_guard g(m->ring_lock);
  // Readers still get what they have not yet read; morvek_mirror_read reports the end only once
  // they have caught up.
  m->closed = 1;
  morvek_cond_broadcast(m->ring_cond);
}

void morvek_mirror_oldest_pos(morvek_mirror_t *m, uint64_t *pos) {
  if (!m || !pos) return;
  lock_guard g(m->ring_lock);
  *pos = m->total > MORVEK_MIRROR_RING ? m->total - MORVEK_MIRROR_RING : 0;
}

int morvek_mirror_read(morvek_mirror_t *m, uint64_t *pos, char *buf, size_t cap, size_t *count, int wait_ms) {
  if (!m || !pos || !buf || !count) return -1;
  *count = 0;
  lock_guard g(m->ring_lock);
  // Returns 1 with data, 0 when nothing came in time and -1 when the ring is closed and fully
  // read. Testing the position before the closed flag is what lets the last bytes through.
  if (*pos == m->total) {
    if (m->closed) return -1;
    if (wait_ms < 1) return 0;
    struct timespec deadline;
    // The deadline is fixed once, so wakeups that bring nothing new do not lengthen the wait.
    morvek_cond_deadline(m->ring_cond, wait_ms, &deadline);
    while (*pos == m->total && !m->closed)
      if (morvek_cond_timedwait(m->ring_cond, m->ring_lock, &deadline) == MORVEK_THREAD_ETIMEDOUT) break;
    // Tested again after the wait, because bytes may have arrived just as it timed out.
    if (*pos == m->total) return m->closed ? -1 : 0;
  }
  uint64_t oldest = m->total > MORVEK_MIRROR_RING ? m->total - MORVEK_MIRROR_RING : 0;
  // The writer has overwritten what this viewer wanted. It jumps to the oldest byte still held,
  // and the jump is counted.
  if (*pos < oldest) {
    *pos = oldest;
    m->lag_jumps++;
  }
  uint64_t avail = m->total - *pos;
  size_t n = avail < cap ? (size_t)avail : cap;
  size_t at = (size_t)(*pos % MORVEK_MIRROR_RING);
  size_t first = n < MORVEK_MIRROR_RING - at ? n : MORVEK_MIRROR_RING - at;
  // The copy is made under the lock, so a writer cannot overwrite these bytes halfway through.
  memcpy(buf, m->ring + at, first);
  if (first < n) memcpy(buf + first, m->ring, n - first);
  *pos += n;
  *count = n;
  return 1;
}

void morvek_mirror_send_end(morvek_mirror_t *m, const char *message) {
  // Clears the screen and the scrollback and moves the cursor home, so the message stands alone in
  // the viewer's terminal.
  static const char clear[] = "\033[2J\033[3J\033[H";
  morvek_mirror_write(m, clear, sizeof clear - 1);
  if (message && *message) {
    morvek_mirror_write(m, message, strlen(message));
    morvek_mirror_write(m, "\r\n", 2);
  }
}

// ---- Input ------------------------------------------------------------------------------

int morvek_mirror_input(morvek_mirror_t *m, const char *bytes, size_t len) {
  if (!m || !bytes || m->input_write_fd < 0) return -1;
  // Held across the whole loop so that the bytes of two requests do not mix when a write is cut
  // short.
  lock_guard g(m->input_lock);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(m->input_write_fd, bytes + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    // A full pipe ends up here as well. The bytes already written stay in the pipe, so -1 does not
    // mean that nothing was delivered.
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  return 0;
}

// ---- Queries ------------------------------------------------------------------------------

int morvek_mirror_input_fd(const morvek_mirror_t *m) { return m ? m->input_read_fd : -1; }
unsigned morvek_mirror_port(const morvek_mirror_t *m) { return m ? (unsigned)m->port : 0; }
int morvek_mirror_is_running(const morvek_mirror_t *m) { return m && m->running; }

unsigned morvek_mirror_viewers(morvek_mirror_t *m) {
  if (!m) return 0;
  lock_guard g(m->ring_lock);
  return (unsigned)m->viewers;
}

uint64_t morvek_mirror_lag_jumps(morvek_mirror_t *m) {
  if (!m) return 0;
  lock_guard g(m->ring_lock);
  return m->lag_jumps;
}

void morvek_mirror_viewer_join(morvek_mirror_t *m) {
  if (!m) return;
  lock_guard g(m->ring_lock);
  m->viewers++;
}

void morvek_mirror_viewer_leave(morvek_mirror_t *m) {
  if (!m) return;
  lock_guard g(m->ring_lock);
  // The guard keeps an unmatched leave from pushing the count below zero.
  if (m->viewers > 0) m->viewers--;
}

// ---- Tee ---------------------------------------------------------------------------------

static void tee_chunk(const char *data, size_t len, void *user) {
  morvek_mirror_write(static_cast<morvek_mirror_t *>(user), data, len);
}

void morvek_mirror_tee_on(morvek_mirror_t *m) {
  // A second call must not get further: it would save the tee streams as the originals, and
  // tee_off could then not restore the real ones.
  if (!m || m->tee_stdout || m->tee_stderr) return;
  m->saved_stdout = stdout;
  m->saved_stderr = stderr;
  m->tee_stdout = morvek_sys_tee_stream(1, tee_chunk, m);
  m->tee_stderr = morvek_sys_tee_stream(2, tee_chunk, m);
  // What is still buffered in the old streams goes out before they are replaced, so it stays ahead
  // of the text written through the tee.
  fflush(stdout);
  fflush(stderr);
  if (m->tee_stdout) stdout = m->tee_stdout;
  // Either tee may fail alone; that stream then simply stays as it was.
  if (m->tee_stderr) stderr = m->tee_stderr;
  if (m->tee_stdout || m->tee_stderr) morvek_term_set_virtual_tty(1);
}

void morvek_mirror_tee_off(morvek_mirror_t *m) {
  if (!m || (!m->tee_stdout && !m->tee_stderr)) return;
  morvek_term_set_virtual_tty(0);
  if (m->tee_stdout) {
    // Flushed first so that the last text still reaches the ring, and the global is restored
    // before the tee is closed so that it does not name a closed stream.
    fflush(m->tee_stdout);
    stdout = m->saved_stdout;
    fclose(m->tee_stdout);
    m->tee_stdout = nullptr;
  }
  if (m->tee_stderr) {
    fflush(m->tee_stderr);
    stderr = m->saved_stderr;
    fclose(m->tee_stderr);
    m->tee_stderr = nullptr;
  }
}

// ---- Requests: Host, Origin, back-off, authentication ---------------------------------------

int morvek_mirror_equal_secret(const char *stored, size_t stored_cap, const char *given, size_t given_len) {
  // Runs over the full capacity without leaving early, so the time taken does not show where the
  // first difference lies. It needs stored to be zero-filled after its text, since missing given
  // bytes count as 0. For "abc" against "abd" the lengths cancel out and 'c' ^ 'd' leaves 7, so
  // the result is 0.
  size_t stored_len = strnlen(stored, stored_cap);
  unsigned diff = (unsigned)(stored_len ^ given_len);
  for (size_t i = 0; i < stored_cap; i++) {
    unsigned char g = i < given_len ? (unsigned char)given[i] : 0;
    diff |= (unsigned char)stored[i] ^ g;
  }
  return diff == 0;
}

// The Host values a request may name: loopback always; on every interface
// also a literal IPv4 address or this machine's name.
static bool host_ok(const morvek_mirror_t *m, const char *host) {
  if (!host || !*host) return false;
  const char *colon = strrchr(host, ':');
  // The port must be there and be the one served. The digit check is needed because strtoul alone
  // would also accept a sign, blanks or trailing text.
  if (!colon || strtoul(colon + 1, nullptr, 10) != (unsigned long)m->port ||
      strspn(colon + 1, "0123456789") != strlen(colon + 1))
    return false;
  std::string name(host, (size_t)(colon - host));
  if (name == "127.0.0.1" || morvek_httpd_strcaseeq(name.c_str(), "localhost")) return true;
  // Bound to a single address, the server answers only to the loopback names above; another name
  // that merely resolves to this machine is refused.
  if (!m->all_interfaces) return false;
  struct in_addr a;
  if (inet_pton(AF_INET, name.c_str(), &a) == 1) return true;
  char me[256];
  return morvek_sys_hostname(me, sizeof me) == 0 && me[0] && morvek_httpd_strcaseeq(name.c_str(), me);
}

static int plain(morvek_httpd_response_t *resp, int status, const char *text) {
  morvek_httpd_set_status(resp, status);
  morvek_httpd_add_header(resp, "Content-Type", "text/plain");
  morvek_httpd_set_body(resp, text, strlen(text));
  return 0;
}

static bool peer_blocked(morvek_mirror_t *m, const char *peer) {
  // Without a peer address there is nothing to count against, so the request is let through to the
  // login check.
  if (!peer) return false;
  lock_guard g(m->peers_lock);
  int64_t now = now_seconds();
  // The pause runs from the last failure. Requests refused during it do not reach check_auth, so
  // they do not prolong it.
  for (const morvek_mirror_peer_t &p : m->peers)
    if (p.address[0] && strcmp(p.address, peer) == 0)
      return p.fails >= MORVEK_MIRROR_BACKOFF_FAILS && now - p.last < MORVEK_MIRROR_BACKOFF_SECONDS;
  return false;
}

static void peer_failed(morvek_mirror_t *m, const char *peer) {
  if (!peer) return;
  lock_guard g(m->peers_lock);
  int64_t now = now_seconds();
  morvek_mirror_peer_t *slot = nullptr;
  for (morvek_mirror_peer_t &p : m->peers)
    if (p.address[0] && strcmp(p.address, peer) == 0) slot = &p;
  if (!slot) {
    // A new peer takes the first free slot or, when all are in use, the one whose last failure is
    // oldest. The table therefore never grows, and the evicted peer starts again from zero.
    slot = &m->peers[0];
    for (morvek_mirror_peer_t &p : m->peers) {
      if (!p.address[0]) {
        slot = &p;
        break;
      }
      if (p.last < slot->last) slot = &p;
    }
    *slot = morvek_mirror_peer_t{};
    snprintf(slot->address, sizeof slot->address, "%s", peer);
  }
  // Failures are counted within a window that opens with the first one; once it has run out, the
  // next failure starts a new count at 1.
  if (slot->fails == 0 || now - slot->first >= MORVEK_MIRROR_BACKOFF_SECONDS) {
    slot->fails = 0;
    slot->first = now;
  }
  slot->fails++;
  slot->last = now;
}

// Runs before every route: Host and Origin, then the back-off.
static int front(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  auto *m = static_cast<morvek_mirror_t *>(user);
  if (!m) return plain(resp, 500, "Internal error\n");
  const char *host = morvek_httpd_request_header(req->head, "host");
  const char *origin = morvek_httpd_request_header(req->head, "origin");
  bool ok = host_ok(m, host);
  if (ok && origin) ok = strncmp(origin, "http://", 7) == 0 && strcmp(origin + 7, host) == 0;
  if (!ok) return plain(resp, 403, "Forbidden — bad Host or Origin.\n");
  if (peer_blocked(m, req->peer)) {
    morvek_httpd_add_header(resp, "Retry-After", "60");
    return plain(resp, 429, "Too many failed logins.\n");
  }
  return morvek_httpd_router_dispatch(req, resp, m->router);
}

static bool check_auth(morvek_mirror_t *m, const morvek_httpd_request_t *req) {
  // With no login set, every request is refused and no failure is counted.
  if (!m->user[0] || !m->password[0]) return false;
  const char *v = morvek_httpd_request_header(req->head, "authorization");
  if (!v) return false;
  bool good = false;
  // Reading v[5] is valid because five characters matched, so it is at worst the terminating zero.
  // Any other scheme counts as a failed login.
  if (strncasecmp(v, "basic", 5) == 0 && (v[5] == ' ' || v[5] == '\t')) {
    const char *b = v + 5;
    while (*b == ' ' || *b == '\t') b++;
    ptrdiff_t n = 0;
    unsigned char *dec = morvek_b64_decode(req->arena, b, strlen(b), &n);
    const char *text = reinterpret_cast<const char *>(dec);
    // The first colon ends the user name, so a password may contain colons: "user:pa:ss" has 10
    // bytes, ulen is 4 and the password is the remaining 5. Working by length keeps a zero byte
    // from cutting it short.
    const void *colon = dec && n > 0 ? memchr(text, ':', (size_t)n) : nullptr;
    if (colon) {
      size_t ulen = (size_t)(static_cast<const char *>(colon) - text);
      int u = morvek_mirror_equal_secret(m->user, sizeof m->user, text, ulen);
      int p = morvek_mirror_equal_secret(m->password, sizeof m->password, text + ulen + 1, (size_t)n - ulen - 1);
      // Both comparisons have already run and are joined without a shortcut, so the time does not
      // tell which of the two was wrong.
      good = (u & p) != 0;
    }
  }
  // A wrong answer counts against its peer; a request without one does not
  // (browsers ask first, and event streams reconnect).
  if (!good) peer_failed(m, req->peer);
  return good;
}

static int unauthorized(morvek_httpd_response_t *resp) {
  // This header is what makes a browser ask for the user name and password.
  morvek_httpd_add_header(resp, "WWW-Authenticate", "Basic realm=\"morvek webmirror\"");
  return plain(resp, 401, "Unauthorized — HTTP Basic Auth required.\n");
}

// ---- Routes -------------------------------------------------------------------------------

namespace {
struct size_state {
  // No real size is -1, so the first send_size for a viewer sends its event.
  int cols = -1, rows = -1, footer = -1;
};
}  // namespace

// "event: size" when the terminal changed since this viewer's last one.
static int send_size(morvek_httpd_response_t *resp, size_state *last) {
  int cols = 0, rows = 0;
  if (morvek_sys_term_size(1, &cols, &rows) != 0 || cols <= 0 || rows <= 0) {
    // Without a usable terminal size the viewer is told 80 by 24.
    cols = 80;
    rows = 24;
  }
  int footer = morvek_term_get_footer_rows();
  if (cols == last->cols && rows == last->rows && footer == last->footer) return 0;
  *last = {cols, rows, footer};
  char ev[96];
  // Four ints of at most 11 characters, three commas and 20 fixed characters make 67, so the text
  // fits ev and n is its real length.
  int n = snprintf(ev, sizeof ev, "event: size\ndata: %d,%d,%d,%d\n\n", cols, rows, morvek_term_ambiguous_width(),
                   footer);
  return morvek_httpd_write_chunk(resp, ev, (size_t)n);
}

static int stream_route(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  auto *m = static_cast<morvek_mirror_t *>(user);
  if (!m) return plain(resp, 500, "Internal error\n");
  if (!check_auth(m, req)) return unauthorized(resp);
  uint64_t pos = 0;
  // A new viewer starts at the oldest byte held and so sees the recent output before anything
  // live.
  morvek_mirror_oldest_pos(m, &pos);
  // The arena is created before joining, so this early return has no viewer count to take back;
  // every path after the join reaches the leave at the end.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return plain(resp, 500, "Internal error\n");
  morvek_mirror_viewer_join(m);
  morvek_httpd_set_status(resp, 200);
  morvek_httpd_add_header(resp, "Content-Type", "text/event-stream");
  morvek_httpd_add_header(resp, "Cache-Control", "no-cache");
  size_state last;
  int rc = morvek_httpd_begin_stream(resp);
  // A line starting with a colon is a comment in an event stream, so the page gets no event from
  // it.
  if (rc == 0) rc = morvek_httpd_write_chunk(resp, ": morvek term\n\n", 15);
  if (rc == 0) rc = send_size(resp, &last);
  // One pair per thread, so streams served by different threads do not share buffers, and about 49
  // KB stays off the stack.
  static thread_local char raw[16384];
  static thread_local char line[32800];
  while (rc == 0 && !(req->stop && __atomic_load_n(req->stop, __ATOMIC_RELAXED))) {
    size_t got = 0;
    // Waiting at most a second bounds how long a stop request can go unnoticed while there is no
    // output.
    int r = morvek_mirror_read(m, &pos, raw, sizeof raw, &got, 1000);
    if (r < 0) break;
    if (r == 0) {
      rc = send_size(resp, &last);
      // The ping keeps a quiet stream in use; if writing it fails, rc ends the loop and the viewer
      // is no longer counted.
      if (rc == 0) rc = morvek_httpd_write_chunk(resp, ": ping\n\n", 8);
      continue;
    }
    morvek_arena_reset(arena.get());
    // Base64 is needed because a newline ends a field in an event stream and terminal output is
    // full of them. 16384 bytes become 21848 characters, which fit line together with the 8 around
    // them.
    char *b64 = morvek_b64_encode(arena.get(), raw, got, false);
    if (!b64) break;
    int n = snprintf(line, sizeof line, "data: %s\n\n", b64);
    rc = morvek_httpd_write_chunk(resp, line, (size_t)n);
  }
  morvek_mirror_viewer_leave(m);
  return 0;
}

static int page_route(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  auto *m = static_cast<morvek_mirror_t *>(user);
  if (!m) return plain(resp, 500, "Internal error\n");
  if (!check_auth(m, req)) return unauthorized(resp);
  morvek_httpd_set_status(resp, 200);
  morvek_httpd_add_header(resp, "Content-Type", "text/html; charset=utf-8");
  if (morvek_httpd_begin_stream(resp) != 0) return 0;
  morvek_httpd_write_chunk(resp, morvek_mirror_page, morvek_mirror_page_len);
  return 0;
}

static int input_route(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  auto *m = static_cast<morvek_mirror_t *>(user);
  if (!m) return plain(resp, 500, "Internal error\n");
  if (!check_auth(m, req)) return unauthorized(resp);
  // A page of another site cannot add this header without a preflight, and
  // the preflight's foreign Origin is refused in front.
  const char *mark = morvek_httpd_request_header(req->head, "x-morvek-input");
  if (!mark || strcmp(mark, "1") != 0) return plain(resp, 403, "Forbidden — missing X-Morvek-Input header.\n");
  const char *b = req->body;
  size_t n = req->body ? (size_t)req->body_len : 0, from = 0;
  for (size_t i = 0; i < n; i++) {
    // Byte 3 is Ctrl-C. It calls the hook at once instead of waiting in the pipe, and the bytes
    // around it keep their order: "ab", Ctrl-C, "cd" gives a write, the hook and another write.
    if (b[i] != 3) continue;
    if (i > from) morvek_mirror_input(m, b + from, i - from);
    if (m->on_interrupt) m->on_interrupt();
    from = i + 1;
  }
  if (n > from) morvek_mirror_input(m, b + from, n - from);
  morvek_httpd_set_status(resp, 204);
  return 0;
}

// ---- Server ----------------------------------------------------------------------------------

static void *serve(void *arg) {
  // Occupies its own thread until morvek_httpd_stop ends the run.
  morvek_httpd_run(static_cast<morvek_mirror_t *>(arg)->server);
  return nullptr;
}

int morvek_mirror_start(morvek_mirror_t *m, const char *address, int port) {
  if (!m || m->running || !m->user[0] || !m->password[0]) return -1;
  if (!address) address = "127.0.0.1";
  m->router = morvek_httpd_router_new();
  if (!m->router || morvek_httpd_router_add(m->router, "GET", "/stream", 0, stream_route, m) != 0 ||
      morvek_httpd_router_add(m->router, "GET", "/", 0, page_route, m) != 0 ||
      morvek_httpd_router_add(m->router, "POST", "/input", 0, input_route, m) != 0) {
    morvek_httpd_router_free(m->router);
    m->router = nullptr;
    return -1;
  }
  morvek_httpd_config_t cfg;
  morvek_httpd_config_init(&cfg);
  cfg.host = address;
  cfg.port = port;
  // Only this literal address widens the Host values that host_ok accepts.
  m->all_interfaces = strcmp(address, "0.0.0.0") == 0;
  m->server = morvek_httpd_new(&cfg, front, m);
  bool ok = m->server && morvek_httpd_listen(m->server) == 0;
  if (ok) {
    // Stored before the thread starts, because host_ok compares the port of every request with it.
    m->port = (int)morvek_httpd_port(m->server);
    {
      lock_guard g(m->ring_lock);
      // An earlier stop has closed the ring. Left closed, it would drop new output and end each
      // stream as soon as it had caught up.
      m->closed = 0;
    }
    ok = morvek_thread_create(&m->thread, 0, serve, m) == 0;
  }
  if (!ok) {
    morvek_httpd_free(m->server);
    m->server = nullptr;
    morvek_httpd_router_free(m->router);
    m->router = nullptr;
    m->port = 0;
    return -1;
  }
  m->running = 1;
  return 0;
}

void morvek_mirror_stop_server(morvek_mirror_t *m) {
  if (!m || !m->running) return;
  // The order matters: the stop request comes first, closing the ring wakes streams waiting in
  // morvek_mirror_read, and only after the join are the server and the router it dispatches to
  // freed.
  morvek_httpd_stop(m->server);
  morvek_mirror_close(m);
  morvek_thread_join(m->thread, nullptr);
  morvek_httpd_free(m->server);
  m->server = nullptr;
  morvek_httpd_router_free(m->router);
  m->router = nullptr;
  m->running = 0;
}
