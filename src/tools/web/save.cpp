// web_save: an HTTP(S) GET streamed into a file, following up to five
// redirects, under the network policy and the write policy. The body goes to
// a temporary sibling that replaces the target only when it arrived whole
// within the cap; the target is never truncated or partly written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "net/netpolicy.h"
#include "net/pool.h"
#include "runtime/platform/file_lock.h"
#include "runtime/term/spinner.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"
#include "tools/web/web_internal.h"

namespace {

// 256 * 1024 * 1024 bytes, the 256 MiB the schema quotes; used when
// morvek_netpolicy_web_max_bytes() returns 0.
constexpr uint64_t kDefaultCap = 268435456;
// The count is tested before it is raised, so five redirects are followed and a sixth redirect
// answer ends the call, after six GETs.
constexpr int kMaxRedirects = 5;
const char *const kHeaders = "User-Agent: morvek/web_download\r\nAccept: */*\r\n";

// Stores the text and hands back the code, so that any exit is one return statement; success uses
// it too, with code 0. A null text comes from a failed arena allocation and is replaced, so
// out->text is not left null.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Releases the lock on every return path. m stays null until the acquire has succeeded, so a
// failed or skipped acquire releases nothing. path is borrowed and must outlive the guard.
struct lock_guard {
  file_lock_manager_t *m = nullptr;
  const char *path = nullptr;
  ~lock_guard() {
    if (m) file_lock_manager_release(m, path);
  }
};

// The temporary file of one hop; removed unless it was renamed.
struct temp_file {
  // Empty means there is nothing to unlink: not yet created, already discarded, or renamed to the
  // target.
  std::string name;
  FILE *f = nullptr;
  // fclose flushes the buffered bytes, so a full disk may show up only in this result; it has to
  // be tested before the rename. Clearing f makes a second call return 0 instead of closing twice.
  int close() {
    int rc = f ? fclose(f) : 0;
    f = nullptr;
    return rc;
  }
  void discard() {
    close();
    if (!name.empty()) unlink(name.c_str());
    name.clear();
  }
  ~temp_file() { discard(); }
};

// Other 3xx answers, such as 304, are not followed and end as an HTTP status failure.
bool is_redirect(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// The next URL of a redirect from `cur`, or "" when the Location is unusable.
std::string resolve_location(const morvek_url_t &cur, const char *loc) {
  // An absolute Location may change host or scheme; web_save puts the result through the gate
  // before it connects.
  if (!strncmp(loc, "http://", 7) || !strncmp(loc, "https://", 8)) return loc;
  const char *scheme = cur.tls ? "https" : "http";
  bool v6 = strchr(cur.host, ':') != nullptr;  // a literal needs its brackets back
  std::string origin(scheme);
  origin.append("://").append(v6 ? "[" : "").append(cur.host).append(v6 ? "]" : "");
  // A default port is left out: https on 443 adds nothing, https on 8443 adds ":8443".
  if (cur.port != (cur.tls ? 443 : 80)) origin.append(":").append(std::to_string(cur.port));
  if (origin.size() > 287) return "";
  // The old query is cut first, so a '/' inside it is not taken for the last directory slash. From
  // "/a/b?x=/c", Location "d" gives "/a/d" and "?y=1" gives "/a/b?y=1".
  std::string path(cur.path);
  size_t q = path.find('?');
  if (q != std::string::npos) path.resize(q);
  // Must come before the test for a single '/', or "//host/x" would be appended to the old origin
  // as a path.
  if (!strncmp(loc, "//", 2)) return std::string(scheme) + ":" + loc;
  if (loc[0] == '/') return origin + loc;
  if (loc[0] == '?') return origin + path + loc;
  size_t slash = path.rfind('/');
  return origin + (slash == std::string::npos ? std::string("/") : path.substr(0, slash + 1)) + loc;
}

// Refuses null, empty, and any value with a space, control byte or DEL, which would corrupt the
// next request line. Bytes are read as unsigned so that those above 127 do not turn negative and
// fail the <= 32 test.
bool location_ok(const char *loc) {
  if (!loc || !loc[0]) return false;
  for (const unsigned char *p = (const unsigned char *)loc; *p; p++)
    if (*p <= 32 || *p == 127) return false;
  return true;
}

// Arguments, lock, URL gate, write policy and cap are settled before the first connection. Each
// pass of the loop is then one hop with its own connection and temporary file; a redirect starts
// another pass, and every other outcome returns.
int web_save(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
             morvek_tool_output_t *out, void *) {
  const char *url = morvek_json_as_string(morvek_json_object_get(args, "url"), nullptr);
  const char *target = morvek_json_as_string(morvek_json_object_get(args, "save_to_path"), nullptr);
  if (!url || !url[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'url'");
  if (!target || !target[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'save_to_path'");
  lock_guard lock;
  if (cfg && cfg->locks) {
    if (file_lock_manager_acquire(cfg->locks, target, nullptr) != 0)
      return fail(out, -1, morvek_arena_printf(arena, "web_download: failed to acquire lock on %s", target));
    lock.m = cfg->locks;
    lock.path = target;
  }
  morvek_url_t u;
  const char *err = nullptr;
  if (int rc = morvek_web_gate("web_download", url, true, &u, arena, &err)) return fail(out, rc, err);
  char resolved[MORVEK_POLICY_PATH_MAX];
  // An unresolvable path is not an error by itself: the text as given is used, and the write check
  // below judges that.
  if (morvek_policy_resolve_path(target, resolved) != 0) snprintf(resolved, sizeof resolved, "%s", target);
  const char *reason = nullptr;
  if (morvek_policy_check_write(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY,
                morvek_arena_printf(arena, "web_download: %s: %s", resolved, reason ? reason : "write refused"));

  uint64_t cap = morvek_netpolicy_web_max_bytes() ? morvek_netpolicy_web_max_bytes() : kDefaultCap;
  // The argument can only lower the cap. With a policy cap of 1000, max_bytes 500 gives 500, while
  // 5000, 0 or a negative number leave 1000. Comparing before the cast keeps a huge number out of
  // the integer conversion.
  double want = morvek_json_as_number(morvek_json_object_get(args, "max_bytes"), 0);
  if (want > 0 && want < (double)cap) cap = (uint64_t)want;
  int timeout = morvek_web_timeout_arg(args);
  // Sits after the gate and the write check, so a dry run reports their refusals, and before
  // anything is connected or created.
  if (morvek_tools_args_dry_run(args))
    return fail(out, 0,
                morvek_arena_printf(arena,
                                    "[dry_run] web_download: would GET %s://%s:%u%s \xE2\x86\x92 %s (cap=%zu bytes, "
                                    "timeout=%dms)",
                                    u.tls ? "https" : "http", u.host, (unsigned)u.port, u.path[0] ? u.path : "/",
                                    resolved, (size_t)cap, timeout));

  // The new file's mode: the existing target's, else 0644.
  mode_t mode = 0644;
  struct stat st;
  if (stat(resolved, &st) == 0 && (st.st_mode & 0777)) mode = st.st_mode & 0777;
  std::string dir(resolved);
  // The temporary file goes into the target's own directory because rename() cannot cross file
  // systems. "/tmp/a.bin" gives "/tmp/.morvek_web_XXXXXX"; a bare "a.bin" gives a name in the
  // working directory.
  size_t slash = dir.rfind('/');
  std::string tmpl = slash == std::string::npos ? std::string(".morvek_web_XXXXXX")
                                                : (slash == 0 ? std::string("/") : dir.substr(0, slash)) +
                                                      "/.morvek_web_XXXXXX";

  std::string cur = url;
  int redirects = 0;
  while (true) {
    // Repeated for each hop, since a redirect can lead to a host the first call did not judge. It
    // also refills u, the base for resolve_location.
    if (int rc = morvek_web_gate("web_download", cur.c_str(), true, &u, arena, &err)) return fail(out, rc, err);
    morvek_http_conn_t *c = nullptr;
    int rc = morvek_http_connect(u.host, u.port, u.tls, 0, timeout, morvek_keys_pump, &c, nullptr);
    if (rc != 0 || !c)
      return fail(out, -1, morvek_arena_printf(arena, "connect failed: %s:%u (rc=%d)", u.host, (unsigned)u.port, rc));
    // Judges the live connection before any request is sent. No guard owns c, so each early return
    // from here until the close after the request must close it by hand.
    if ((rc = morvek_web_check_peer("web_download", c, arena, &err))) {
      morvek_http_close(c);
      return fail(out, rc, err);
    }
    if (tmpl.size() > 4095) {
      morvek_http_close(c);
      return fail(out, -1, morvek_arena_printf(arena, "web_download: destination path too long: %s", resolved));
    }
    temp_file tmp;
    // mkostemp overwrites the X's in place, so every hop needs a fresh copy of the template.
    std::string name = tmpl;
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, because closing the connection may change errno before strerror reads it.
      int e = errno;
      morvek_http_close(c);
      return fail(out, -1, morvek_arena_printf(arena, "web_download: cannot create temporary file for '%s': %s",
                                               resolved, strerror(e)));
    }
    // From here the destructor unlinks the file, but the descriptor must be closed by hand until
    // fdopen has taken it over.
    tmp.name = name;
    // mkostemp creates files as 0600, and fchmod is not subject to the umask, so the mode applies
    // exactly.
    if (fchmod(fd, mode) != 0) {
      int e = errno;
      close(fd);
      morvek_http_close(c);
      return fail(out, -1, morvek_arena_printf(arena, "web_download: cannot set mode on temporary file for '%s': %s",
                                               resolved, strerror(e)));
    }
    tmp.f = fdopen(fd, "wb");
    if (!tmp.f) {
      int e = errno;
      close(fd);
      morvek_http_close(c);
      return fail(out, -1, morvek_arena_printf(arena, "web_download: cannot open temporary file for '%s': %s",
                                               resolved, strerror(e)));
    }
    // A new sink per hop means that redirect bodies do not count against the final body's cap.
    morvek_web_download_sink_t sink{tmp.f, 0, (size_t)cap, 0, 0};
    morvek_http_response_t resp{};
    int64_t announced = -1;
    rc = morvek_http_get_stream_head(c, u.path, kHeaders, arena, &resp, &announced, morvek_web_download_sink, &sink);
    morvek_http_close(c);
    int status = resp.status;
    // Closing before the status is looked at brings out late write errors, which outrank any
    // status.
    if (tmp.close() != 0 || sink.write_error)
      return fail(out, -1, morvek_arena_printf(arena, "web_download: write failed for %s", resolved));
    if (is_redirect(status)) {
      tmp.discard();
      const char *loc = morvek_http_response_header(&resp, "Location");
      if (!loc)
        return fail(out, -1, morvek_arena_printf(arena, "HTTP %d redirect without Location for %s", status, cur.c_str()));
      if (redirects >= kMaxRedirects)
        return fail(out, -1, morvek_arena_printf(arena, "web_download: too many redirects for %s", url));
      // cur changes only after these checks, so the error names the URL that sent the bad
      // Location.
      std::string next = location_ok(loc) ? resolve_location(u, loc) : "";
      morvek_url_t probe;
      if (next.empty() || next.size() > 2047 || morvek_url_parse(next.c_str(), &probe) != 0)
        return fail(out, -1, morvek_arena_printf(arena, "web_download: invalid redirect Location for %s", cur.c_str()));
      redirects++;
      cur = next;
      continue;
    }
    bool ok2xx = status >= 200 && status <= 299;
    // MORVEK_HTTP_ERR_STATUS passes so that the status itself is reported below. A transfer
    // stopped by the cap passes too: a 2xx gets the cap message, anything else the HTTP one.
    if (rc != 0 && rc != MORVEK_HTTP_ERR_STATUS && !(sink.cap_exceeded && ok2xx)) {
      if (!sink.cap_exceeded)
        return fail(out, -1,
                    morvek_arena_printf(arena, "GET %s failed (rc=%d, status=%d)", cur.c_str(), rc, status));
    }
    // Returning before the rename leaves the old target in place; the destructor removes the
    // partial file. A body of exactly cap bytes does not come here.
    if (ok2xx && sink.cap_exceeded) {
      const char *cl = announced >= 0 ? morvek_arena_printf(arena, "%lld", (long long)announced) : "unknown";
      return fail(out, -1,
                  morvek_arena_printf(arena,
                                      "web_download: max_bytes_exceeded cap=%zu captured=%zu content_length=%s "
                                      "path=\"%s\"; no file written. Ask the user before raising "
                                      "MORVEK_WEB_MAX_BYTES, or choose a narrower URL/source.",
                                      (size_t)cap, sink.written, cl ? cl : "unknown",
                                      morvek_tools_json_escape(arena, resolved)));
    }
    if (!ok2xx) return fail(out, -1, morvek_arena_printf(arena, "HTTP %d for %s", status, cur.c_str()));
    if (rename(tmp.name.c_str(), resolved) != 0) {
      int e = errno;
      return fail(out, -1, morvek_arena_printf(arena, "web_download: cannot replace '%s': %s", resolved, strerror(e)));
    }
    // The name no longer refers to a temporary file, so the destructor must not unlink it.
    tmp.name.clear();
    const char *path_j = morvek_tools_json_escape(arena, resolved);
    const char *text = redirects
                           ? morvek_arena_printf(arena, "{\"path\":\"%s\",\"status\":%d,\"size\":%zu,\"redirects\":%d,"
                                                        "\"url\":\"%s\"}",
                                                 path_j, status, sink.written, redirects,
                                                 morvek_tools_json_escape(arena, cur.c_str()))
                           : morvek_arena_printf(arena, "{\"path\":\"%s\",\"status\":%d,\"size\":%zu}", path_j, status,
                                                 sink.written);
    return fail(out, 0, text);
  }
}

// Tests only the write scope of the resolved path. A missing or unresolvable path returns 0 here,
// and web_save makes its own checks when it runs.
int web_save_check(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                   const morvek_harness_config_t *) {
  const char *p = morvek_json_as_string(morvek_json_object_get(args, "save_to_path"), nullptr);
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (!p || !p[0] || morvek_policy_resolve_path(p, resolved) != 0) return 0;
  return morvek_policy_check_write_scope(resolved, cfg);
}

const morvek_tool_def_t s_web_save = {
    "web_save",
    "Download a URL via HTTP(S) GET, streaming the body directly to a file. Use this for binary or large content "
    "where web_fetch's text return is wasteful. save_to_path is checked against the write path policy. If "
    "max_bytes is exceeded, no final file is written; ask the user before raising MORVEK_WEB_MAX_BYTES or choose a "
    "narrower URL/source.",
    R"J({"type":"object","required":["url","save_to_path"],"additionalProperties":false,"properties":{)J"
    R"J("url":{"type":"string","description":"HTTP/HTTPS URL to fetch."},)J"
    R"J("save_to_path":{"type":"string","description":"Absolute filesystem path. Body is written here. Subject to write path policy."},)J"
    R"J("max_bytes":{"type":"integer","description":"Cap response size (defaults to network policy max, otherwise 256 MiB)."},)J"
    R"J("timeout_ms":{"type":"integer","description":"Connect/read timeout in milliseconds (1000-600000, default 600000)"},)J"
    R"J("dry_run":{"type":"boolean","default":false,"description":"Validate the URL, host policy and write permission without connecting or writing."}}})J",
    web_save, 1, 0, 0, web_save_check, nullptr, 0, 1, nullptr, 0, 0, "web", 0};

}  // namespace

// Returns 0 to go on and -1 to stop the transfer. With cap 10 and 8 bytes written, a chunk of 5
// stores 2, sets cap_exceeded and returns -1, so written never passes the cap.
int morvek_web_download_sink(const void *bytes, size_t len, void *user) {
  auto *s = static_cast<morvek_web_download_sink_t *>(user);
  if (!s || s->write_error) return -1;
  // The comparison keeps the unsigned subtraction from wrapping.
  size_t room = s->written < s->cap ? s->cap - s->written : 0;
  size_t take = len < room ? len : room;
  if (take) {
    size_t w = fwrite(bytes, 1, take, s->file);
    s->written += w;
    if (w != take) {
      s->write_error = 1;
      return -1;
    }
  }
  if (take < len) {
    s->cap_exceeded = 1;
    return -1;
  }
  return 0;
}

int morvek_web_save_register(void) { return morvek_tools_register(&s_web_save); }
