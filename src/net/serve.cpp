// The serve command and its static-file handler: options checked and turned
// into a server configuration, a router with an optional FastCGI prefix, and
// files sent whole (up to 256 KiB) or streamed in 32 KiB pieces. A file is
// served only when it is a regular file whose real path is inside the root.
#include "net/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <string_view>

#include "runtime/core/signals.h"
#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"

namespace {

// The first two limits split the static replies: a file of 262144 bytes is read whole before it is
// sent, one of 262145 is streamed. FCGI_PREFIX_MAX and FCGI_DIR_MAX count text without its ending
// NUL, while FCGI_BACKEND_CAP counts the NUL too.
enum {
  WHOLE_FILE_MAX = 262144,
  STREAM_PIECE = 32768,
  FCGI_PREFIX_MAX = 255,
  FCGI_DIR_MAX = 4095,
  FCGI_BACKEND_CAP = 128,
};

// The text is inline (no pointers), so the table needs no relocation at
// start-up.
struct content_type {
  // Each text must fit with its NUL, so an extension may have up to 7 characters and a type up to
  // 31.
  char ext[8];
  char type[32];
};
const content_type s_content_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
};

const char *type_of(const char *path) {
  const char *dot = strrchr(path, '.');
  // The last dot decides and case counts: "a.tar.json" is JSON, while "A.HTML" falls through to
  // the octet-stream default. A dot in a folder name, as in "/v1.2/readme", yields ".2/readme",
  // which matches nothing.
  if (dot)
    for (const content_type &c : s_content_types)
      if (strcmp(dot, c.ext) == 0) return c.type;
  return "application/octet-stream";
}

int answer(morvek_httpd_response_t *resp, int status) {
  // The 0 tells the server that the request was answered, so error replies return it as well.
  morvek_httpd_set_status(resp, status);
  return 0;
}

int status_for_errno(int e) { return e == EACCES ? 403 : 404; }

bool inside(const char *real, const char *root) {
  size_t n = strlen(root);
  // The root "/" needs its own case: for "/etc/x" the byte after the prefix is 'e', which the test
  // below would refuse.
  if (n == 1 && root[0] == '/') return true;
  // The byte after the prefix must end the path or start a new component. With root "/srv/www",
  // "/srv/www/a" passes but "/srv/www2/a" does not, since '2' follows the prefix.
  return strncmp(real, root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

// Real path of an open descriptor, falling back to the path itself.
bool real_path_of(int fd, const char *path, char *out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, MORVEK_SYS_PATH_MAX - 1);
  // readlink adds no NUL, which is why one byte of the buffer was held back. A result that does
  // not start with '/' is not a file path, so the path is resolved instead.
  if (n > 0 && out[0] == '/') {
    out[n] = '\0';
    return true;
  }
  return morvek_sys_realpath(path, out) == 0;
}

// Whole read of `size` bytes; false when the file gives fewer.
bool read_all(int fd, char *buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before `size` bytes counts as failure too, because the caller announces the full
    // length.
    if (n <= 0) return false;
    got += (size_t)n;
  }
  return true;
}

// Closes the descriptor on every return path of the handler; a negative one, from a failed open,
// is skipped.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

int morvek_serve_parse_int(const char *text, long lo, long hi, int32_t *out) {
  if (!text || !*text || !out) return -22;
  long v = 0;
  const char *end = text + strlen(text);
  auto [p, ec] = std::from_chars(text, end, v, 10);
  // from_chars takes no leading space or '+', and p != end refuses trailing text, so " 80", "+80"
  // and "80x" all fail. *out is written only on success, which lets callers preload it with a
  // default.
  if (ec != std::errc() || p != end || v < lo || v > hi) return -22;
  *out = (int32_t)v;
  return 0;
}

// Maps the request path to a file under the root, opens it, and judges the opened descriptor
// before any content is sent. Returns 0 for every reply it completes, errors included, and -1 only
// when reading fails in the middle of a stream.
int morvek_serve_static_handler(const morvek_httpd_request_t *req, morvek_httpd_response_t *resp, void *user) {
  const char *root = static_cast<const char *>(user);
  bool head = strcmp(req->method, "HEAD") == 0;
  if (!head && strcmp(req->method, "GET") != 0) {
    morvek_httpd_set_status(resp, 405);
    morvek_httpd_add_header(resp, "Allow", "GET, HEAD");
    return 0;
  }
  std::string_view path(req->path);
  // Only whole ".." components are refused here, so "/a..b" passes and "/x/.." does not. Links are
  // dealt with later, by comparing real paths.
  if (path.find("/../") != std::string_view::npos || path == "/.." || path.ends_with("/..")) return answer(resp, 403);

  char file[MORVEK_SYS_PATH_MAX];
  int n = snprintf(file, sizeof file, "%s%s", root, req->path);
  // A result as long as the buffer means snprintf cut the path, and a cut path could name a
  // different file.
  if (n < 0 || n >= (int)sizeof file) return answer(resp, 404);
  struct stat st;
  bool slash = path.ends_with("/");
  // A path ending in '/' skips this stat, as index.html is appended in any case. "/docs/" and a
  // folder "/docs" both end up at "/docs/index.html".
  int src = slash ? -1 : stat(file, &st);
  if (slash || (src == 0 && S_ISDIR(st.st_mode))) {
    // No redirect: a folder is answered with its index directly.
    n = snprintf(file, sizeof file, "%s%s%sindex.html", root, req->path, slash ? "" : "/");
    if (n < 0 || n >= (int)sizeof file) return answer(resp, 404);
    src = stat(file, &st);
  }
  // errno still belongs to the last stat, since no other call comes between. Keep it that way, or
  // the 403/404 choice reads a stale value.
  if (src != 0) return answer(resp, status_for_errno(errno));
  if (!S_ISREG(st.st_mode)) return answer(resp, 403);
  // The containment check reads the descriptor actually opened, so a link
  // swapped in between the check and the read cannot escape the root.
  fd_closer f{open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the stat, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  if (f.fd < 0) return answer(resp, status_for_errno(errno));
  char real[MORVEK_SYS_PATH_MAX];
  if (!real_path_of(f.fd, file, real) || !inside(real, root)) return answer(resp, 403);
  struct stat fst;
  // Type and size are taken again from the descriptor, because the path may have named another
  // file when it was checked above.
  if (fstat(f.fd, &fst) != 0 || !S_ISREG(fst.st_mode)) return answer(resp, 403);

  size_t size = (size_t)fst.st_size;
  morvek_httpd_set_status(resp, 200);
  // Uses the final path, so a folder request gets the type of its index.html.
  morvek_httpd_add_header(resp, "Content-Type", type_of(file));
  if (head) {
    // The server sends the head only, so the length may exceed the bytes.
    morvek_httpd_set_body(resp, "", 0);
    // Set after set_body so that the real file size is the length that remains.
    resp->body_len = size;
    return 0;
  }
  if (size <= WHOLE_FILE_MAX) {
    // An empty file allocates nothing and is sent as "". The buffer belongs to the request's arena
    // and is not freed here.
    char *buf = size ? static_cast<char *>(morvek_arena_alloc(req->arena, size)) : nullptr;
    if (size && !buf) return answer(resp, 500);
    // Reading everything before the body is set means a short read can still become a 500.
    if (size && !read_all(f.fd, buf, size)) return answer(resp, 500);
    morvek_httpd_set_body(resp, size ? buf : "", size);
    return 0;
  }
  // One buffer serves all pieces, so memory stays at 32 KiB for any file size: 300000 bytes go out
  // as nine full pieces and one of 5088 when reads come back full. It is allocated before the
  // stream begins, while a 500 is still possible.
  char *piece = static_cast<char *>(morvek_arena_alloc(req->arena, STREAM_PIECE));
  if (!piece) return answer(resp, 500);
  if (morvek_httpd_begin_stream(resp) != 0) return 0;
  for (;;) {
    ssize_t got = read(f.fd, piece, STREAM_PIECE);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;  // cut short: the client must not see an ending
    if (got == 0) return 0;
    if (morvek_httpd_write_chunk(resp, piece, (size_t)got) != 0) return 0;
  }
}

namespace {

// Parsed --fcgi PREFIX=DIR@ADDR.
struct fcgi_option {
  char prefix[FCGI_PREFIX_MAX + 1];
  char dir[MORVEK_SYS_PATH_MAX];
  // This resolved form goes to the FastCGI handler; `dir` keeps the text as typed for the error
  // message.
  char real_dir[MORVEK_SYS_PATH_MAX];
  char backend[FCGI_BACKEND_CAP];
};

const char s_fcgi_format[] =
    "morvek serve: invalid --fcgi (expected PREFIX=DIR@HOST:PORT, e.g. /=./www@127.0.0.1:9000)\n";

// 0, or the exit code after printing why.
int parse_fcgi(const char *text, fcgi_option *out) {
  std::string_view v(text);
  size_t eq = v.find('=');
  size_t at = eq == std::string_view::npos ? std::string_view::npos : v.find('@', eq + 1);
  // v[0] is tested last: an empty text has already matched the missing '=' and is never indexed.
  if (eq == 0 || eq == std::string_view::npos || at == std::string_view::npos || at == eq + 1 ||
      at + 1 >= v.size() || v[0] != '/') {
    fputs(s_fcgi_format, stderr);
    return MORVEK_SERVE_EXIT_USAGE;
  }
  std::string_view prefix = v.substr(0, eq), dir = v.substr(eq + 1, at - eq - 1), backend = v.substr(at + 1);
  if (prefix.size() > FCGI_PREFIX_MAX || dir.size() > FCGI_DIR_MAX || backend.size() >= FCGI_BACKEND_CAP) {
    fputs("morvek serve: --fcgi value too long\n", stderr);
    return MORVEK_SERVE_EXIT_USAGE;
  }
  // The views are not NUL-terminated, so each part is copied by length and ended by hand.
  memcpy(out->prefix, prefix.data(), prefix.size());
  out->prefix[prefix.size()] = '\0';
  memcpy(out->dir, dir.data(), dir.size());
  out->dir[dir.size()] = '\0';
  memcpy(out->backend, backend.data(), backend.size());
  out->backend[backend.size()] = '\0';
  if (morvek_sys_realpath(out->dir, out->real_dir) != 0) {
    fprintf(stderr, "morvek serve: --fcgi docroot not accessible: %s\n", out->dir);
    return MORVEK_SERVE_EXIT_USAGE;
  }
  return 0;
}

// Shared between morvek_serve_main, which owns it on its stack, and the thread running the server.
struct serve_run {
  morvek_httpd_t *server;
  int rc;
  int done;  // set once the workers have ended
};

void *serve_thread(void *arg) {
  serve_run *run = static_cast<serve_run *>(arg);
  run->rc = morvek_httpd_run(run->server);
  // The release store pairs with the acquire loads in morvek_serve_main, so whoever sees done as 1
  // also sees the final rc.
  __atomic_store_n(&run->done, 1, __ATOMIC_RELEASE);
  return nullptr;
}

bool stop_requested() { return morvek_sig_interrupt_level != 0 || morvek_sig_terminate_requested != 0; }

}  // namespace

int morvek_serve_main(const morvek_serve_options_t *opts, const char *positional) {
  morvek_serve_options_t none = {};
  if (!opts) opts = &none;
  const char *docroot = opts->docroot ? opts->docroot : positional ? positional : ".";

  morvek_httpd_config_t cfg;
  morvek_httpd_config_init(&cfg);
  cfg.port = 8080;
  cfg.keepalive_timeout_ms = 5000;
  if (opts->bind) cfg.host = opts->bind;
  struct int_option {
    const char *text;
    const char *name;
    long lo, hi;
    int32_t *field;
  };
  // Each row points into cfg, so an option that was not given leaves the default there untouched.
  // Port 0 is allowed and lets the system pick a free port.
  const int_option ints[] = {
      {opts->port, "port", 0, 65535, &cfg.port},
      {opts->threads, "threads", 1, 1024, &cfg.threads},
      {opts->keepalive_timeout, "keepalive-timeout", 0, 3600000, &cfg.keepalive_timeout_ms},
  };
  for (const int_option &o : ints) {
    if (o.text && morvek_serve_parse_int(o.text, o.lo, o.hi, o.field) != 0) {
      fprintf(stderr, "morvek serve: invalid --%s: %s\n", o.name, o.text);
      return MORVEK_SERVE_EXIT_USAGE;
    }
  }
  // The negations turn both pointers into truth values, which differ exactly when one of the two
  // is missing.
  if (!opts->cert != !opts->key) {
    fputs("morvek serve: --cert and --key must be given together.\n", stderr);
    return MORVEK_SERVE_EXIT_USAGE;
  }
  cfg.cert_file = opts->cert;
  cfg.key_file = opts->key;

  // Must be the real path, as inside() compares against it byte by byte. The handler keeps a
  // pointer to this array, so it has to outlive the server.
  char root[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_realpath(docroot, root) != 0) {
    fprintf(stderr, "morvek serve: docroot not accessible: %s\n", docroot);
    return MORVEK_SERVE_EXIT_USAGE;
  }
  // Declaration order matters: locals are destroyed in reverse, so the server goes first, then the
  // FastCGI option and the router it refers to.
  std::unique_ptr<morvek_httpd_router_t, morvek_httpd_router_deleter> router(morvek_httpd_router_new());
  if (!router) {
    fputs("morvek serve: out of memory\n", stderr);
    return MORVEK_SERVE_EXIT_SOFTWARE;
  }
  std::unique_ptr<fcgi_option> fcgi;
  morvek_fcgi_config_t fcgi_cfg = {};
  if (opts->fcgi) {
    fcgi.reset(new (std::nothrow) fcgi_option());
    if (!fcgi) {
      fputs("morvek serve: out of memory\n", stderr);
      return MORVEK_SERVE_EXIT_SOFTWARE;
    }
    int rc = parse_fcgi(opts->fcgi, fcgi.get());
    if (rc) return rc;
    fcgi_cfg.backend = fcgi->backend;
    fcgi_cfg.docroot = fcgi->real_dir;
    if (morvek_httpd_router_add(router.get(), nullptr, fcgi->prefix, 1, morvek_fcgi_handler, &fcgi_cfg) != 0) {
      fputs("morvek serve: out of memory\n", stderr);
      return MORVEK_SERVE_EXIT_SOFTWARE;
    }
  }
  morvek_httpd_router_set_default(router.get(), morvek_serve_static_handler, root);

  std::unique_ptr<morvek_httpd_t, morvek_httpd_deleter> server(
      morvek_httpd_new(&cfg, morvek_httpd_router_dispatch, router.get()));
  if (!server) {
    fputs("morvek serve: out of memory\n", stderr);
    return MORVEK_SERVE_EXIT_SOFTWARE;
  }
  int rc = morvek_httpd_listen(server.get());
  if (rc != 0) {
    const char *why = morvek_httpd_error_text(server.get());
    fprintf(stderr, "morvek serve: cannot start on %s:%u: %s\n", cfg.host, (unsigned)cfg.port,
            why ? why : strerror(-rc));
    return MORVEK_SERVE_EXIT_UNAVAILABLE;
  }
  // Prints the port asked of the server rather than cfg.port, which may be 0.
  printf("morvek serve: %s://%s:%u  docroot=%s  threads=%d  (Ctrl-C to stop)\n", opts->cert ? "https" : "http",
         cfg.host, morvek_httpd_port(server.get()), root, cfg.threads);
  if (opts->fcgi) printf("  fcgi=%s\n", opts->fcgi);
  fflush(stdout);

  // The thread uses this stack record, so every return after a successful create must join first.
  serve_run run = {server.get(), 0, 0};
  morvek_thread_t tid;
  if (morvek_thread_create(&tid, 0, serve_thread, &run) != 0) {
    fputs("morvek serve: cannot start workers\n", stderr);
    return MORVEK_SERVE_EXIT_SOFTWARE;
  }
  // Workers that could not start end the run at once; otherwise wait for
  // Ctrl-C or SIGTERM.
  while (!stop_requested() && !__atomic_load_n(&run.done, __ATOMIC_ACQUIRE)) {
    // A stop request is noticed within about 200 ms; a signal that cuts the sleep short only
    // brings the next check forward.
    struct timespec ts = {0, 200 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  // A run that ended by itself with rc 0 is not an error and takes the normal shutdown path below.
  if (__atomic_load_n(&run.done, __ATOMIC_ACQUIRE) && run.rc != 0) {
    morvek_thread_join(tid, nullptr);
    fputs("morvek serve: cannot start workers\n", stderr);
    return MORVEK_SERVE_EXIT_SOFTWARE;
  }
  printf("\nmorvek serve: shutting down\n");
  fflush(stdout);
  // Stop has to precede the join, which otherwise waits for a run nobody has told to end.
  morvek_httpd_stop(server.get());
  morvek_thread_join(tid, nullptr);
  return MORVEK_SERVE_EXIT_OK;
}
