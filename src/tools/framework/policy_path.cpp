// Path safety policy (see policy.h): canonical paths and the fixed lists that
// keep tools away from process memory, credentials, system folders and the
// program's own configuration. It never opens or changes the paths it checks.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/core/startup_data.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/text/wildmatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

// ---- Process-wide state, set once --------------------------------------------------

namespace {
// Filled by load_state and then read without a lock, so it must not change while tools run.
struct policy_state {
  bool deny_system, allow_write_config, read_allow_secrets, write_allow_outside;
  std::string root;  // empty: no project root
  bool have_root;
};
}  // namespace

// Not constinit: clang 14 cannot evaluate libstdc++ 12's std::string
// constructor as a constant. Both compilers still initialise these before any
// code runs (the constructors are constexpr), so no order problem arises.
static policy_state s_state{};
static std::once_flag s_once;
static std::mutex s_lists_mu;
static std::string s_allow, s_deny;

// Looks at the first character alone: "1", "true" and "T" switch on, while "yes", "on" and an
// unset variable do not.
static bool env_true(const char *name) {
  const char *v = getenv(name);
  return v && (v[0] == '1' || v[0] == 't' || v[0] == 'T');
}

static void load_state(void) {
  s_state.deny_system = env_true("MORVEK_PATH_DENY_SYSTEM");
  s_state.allow_write_config = env_true("MORVEK_ALLOW_WRITE_CONFIG");
  s_state.read_allow_secrets = env_true("MORVEK_READ_ALLOW_SECRETS");
  s_state.write_allow_outside = env_true("MORVEK_WRITE_ALLOW_OUTSIDE");
  // A reload runs this again, so the old root must go first; otherwise it would survive when git
  // finds none.
  s_state.root.clear();
  s_state.have_root = false;
  char buf[4096];
  // Writable arrays, because the argument vector takes plain char pointers and string literals are
  // constant.
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "git rev-parse --show-toplevel 2>/dev/null";
  char *argv[] = {sh, c, cmd, nullptr};
  int code = -1;
  long n = morvek_sys_run_capture("/bin/sh", argv, buf, sizeof buf, &code);
  // Without git, or outside a repository, the exit code is not 0 and the working directory below
  // becomes the root.
  if (n > 0 && code == 0) {
    std::string line(buf, static_cast<size_t>(n));
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    s_state.root = line;
  }
  if (s_state.root.empty() && getcwd(buf, sizeof buf)) s_state.root = buf;
  // If getcwd fails as well there is no root. Then morvek_policy_in_project is false for every
  // path, and each write counts as outside the project.
  s_state.have_root = !s_state.root.empty();
}

// Threads that arrive during the first call wait until load_state is done, so none sees a
// half-filled state.
static const policy_state &state(void) {
  std::call_once(s_once, load_state);
  return s_state;
}

void morvek_policy_reload(void) {
  // Uses up the once flag, so a later state() does not load a second time. If the flag is already
  // spent, this does nothing.
  std::call_once(s_once, [] {});
  load_state();
}

// ---- Lists ----------------------------------------------------------------------

static const char s_proc[][20] = {"/proc/*/environ", "/proc/self/environ", "/proc/*/mem", "/proc/self/mem",
                                  "/proc/kcore"};
// Patterns of credential files for the write check. read_cred reuses the list but leaves out three
// entries by comparing their exact text, so a change to "*.key", "*.env" or "*.env.*" must be made
// there too.
static const char s_cred_write[][24] = {
    "*/.aws/credentials", "*/.aws/config",     "*/.ssh/id_*",   "*/.ssh/*_key",        "*/.netrc",
    "*/.gnupg/*",         "*/.config/gh/hosts.yml", "*/.kube/config", "*/.docker/config.json", "*/.azure/*",
    "*/.config/gcloud/*", "*.pem",             "*.key",         "*.env",               "*.env.*",
    "*/.envrc",           "*/.config/morvek/config"};
// Folder names without a trailing part; in_cred_dir matches both the folder and everything below
// it.
static const char s_cred_dirs[][20] = {"*/.aws",  "*/.ssh",    "*/.gnupg",  "*/.config/gcloud",
                                       "*/.kube", "*/.azure",  "*/.docker", "*/.config/morvek"};
static const char s_system[][16] = {"/etc",  "/etc/*",  "/private/etc", "/private/etc/*", "/usr",
                                    "/usr/*", "/boot",  "/boot/*",      "/sys",           "/sys/*",
                                    "/proc", "/proc/*", "/dev",         "/dev/*",         "/private/dev",
                                    "/private/dev/*", "/root", "/root/*"};

static bool wm(const char *pattern, const char *text) {
  return morvek_wildmatch_match(pattern, text, 0) == MORVEK_WILDMATCH_MATCH;
}

// Row count and row width are deduced from the array, so lists of different widths share this
// function and need no end marker.
template <size_t N, size_t W>
static bool any(const char (&list)[N][W], const char *path) {
  for (const char *p : list)
    if (wm(p, path)) return true;
  return false;
}

static bool read_cred(const char *path) {
  for (const char *p : s_cred_write) {
    // Keys and environment files stay readable although writing them is refused: "/p/app.env" is
    // no match here, but morvek_policy_check_write_scope answers -1304 for it. "*.pem" stays on
    // both sides.
    if (!strcmp(p, "*.key") || !strcmp(p, "*.env") || !strcmp(p, "*.env.*")) continue;
    if (wm(p, path)) return true;
  }
  return false;
}

static bool in_cred_dir(const char *path) {
  for (const char *d : s_cred_dirs) {
    if (wm(d, path)) return true;
    std::string below = std::string(d) + "/*";
    if (wm(below.c_str(), path)) return true;
  }
  return false;
}

// ---- Resolve ----------------------------------------------------------------------

int morvek_policy_resolve_path(const char *path, char *out) {
  if (!path || !path[0] || !out) return -1;
  // A failure after this point leaves an empty string in `out`; with a null or empty path the
  // buffer is not touched.
  out[0] = 0;
  std::string full;
  // Other users' homes are not expanded: "~bob/x" is taken as a relative path below the working
  // directory.
  if (path[0] == '~' && (path[1] == 0 || path[1] == '/')) {
    const char *home = getenv("HOME");
    if (!home || !home[0]) return -1;
    full = std::string(home) + (path + 1);
  } else if (path[0] == '/') {
    full = path;
  } else {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    full = std::string(cwd) + "/" + path;
  }
  // 4095 bytes and the terminating zero fill the 4096-byte buffer. The length is tested again
  // after each step that can change the text.
  if (full.size() > 4095) return -1;

  std::vector<std::string> parts;
  size_t i = 0;
  // Splits at '/' and drops empty and "." parts. "/a/./b/../c" collects a and b, loses b at "..",
  // and ends as "/a/c"; a ".." at the root has nothing to remove, so "/../x" gives "/x". This
  // happens before links are followed, so the original spelling may lead elsewhere and the result
  // is the path to open.
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
      if (parts.size() > 2047) return -1;
    }
    i = j + 1;
  }
  std::string lex;
  for (const std::string &p : parts) {
    lex += '/';  // appended in two steps: g++ 12 misreads "/" + p as an overlapping copy at -O3
    lex += p;
  }
  // No parts are left for "/" or "/..", and the root must still be a valid path.
  if (lex.empty()) lex.push_back('/');
  if (lex.size() > 4095) return -1;

  // Links are resolved over the longest prefix that exists, so a file not
  // created yet below a linked folder is judged where it would really land.
  char real[PATH_MAX];
  // Starts with all parts and drops one from the end until a prefix resolves. For
  // "/p/link/new.txt", where link points to /data and new.txt is missing, k = 3 fails, k = 2 gives
  // "/data", and the remaining part makes "/data/new.txt".
  for (size_t k = parts.size() + 1; k-- > 0;) {
    std::string prefix;
    for (size_t m = 0; m < k; m++) {
      prefix += '/';
      prefix += parts[m];
    }
    if (prefix.empty()) prefix.push_back('/');
    if (morvek_sys_realpath(prefix.c_str(), real) != 0) continue;
    std::string result = real;
    for (size_t m = k; m < parts.size(); m++) {
      // The root already ends in a slash, so adding one would give "//x", which the patterns would
      // not match.
      if (result != "/") result += '/';
      result += parts[m];
    }
    // Following a link can make the path longer than the text that was checked before.
    if (result.size() > 4095) return -1;
    memcpy(out, result.c_str(), result.size() + 1);
    return 0;
  }
  // Reached when not even "/" could be resolved; the lexical form is then the answer.
  memcpy(out, lex.c_str(), lex.size() + 1);
  return 0;
}

// ---- Checks -------------------------------------------------------------------------

int morvek_policy_path_blocked(const char *path, const char **reason) {
  // On success the reason stays null. Otherwise it points to a string literal that the caller must
  // not free.
  if (reason) *reason = nullptr;
  if (!path || !path[0]) {
    if (reason) *reason = "empty path";
    return -1;
  }
  if (any(s_proc, path)) {
    if (reason) *reason = "proc introspection path blocked (API key exposure risk)";
    return -1;
  }
  // The same list over the resolved form: "/proc/./self/environ" or a link
  // to it reads the same memory.
  char r[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, r) == 0 && any(s_proc, r)) {
    if (reason) *reason = "proc introspection path blocked (API key exposure risk)";
    return -1;
  }
  return 0;
}

// Judges the resolved path, so a link "notes.txt" that points to "~/.ssh/id_rsa" counts as secret.
bool morvek_policy_is_secret_path(const char *path) {
  char r[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, r) != 0) return false;
  return read_cred(r) || in_cred_dir(r);
}

// The pointer leads into the shared state and becomes invalid at the next reload.
const char *morvek_policy_project_root(void) {
  const policy_state &s = state();
  return s.have_root ? s.root.c_str() : nullptr;
}

// Expects a resolved path, since it compares text and does not follow links or "..".
bool morvek_policy_in_project(const char *path) {
  const char *root = morvek_policy_project_root();
  if (!root || !path) return false;
  size_t n = strlen(root);
  // For the root "/" the test below would look for a second slash at path[1] and turn down "/x".
  if (strcmp(root, "/") == 0) return path[0] == '/';
  // The character after the prefix must end a folder name: with the root "/w/app", "/w/app/x" and
  // "/w/app" are inside and "/w/apple" is not.
  return strncmp(path, root, n) == 0 && (path[n] == '/' || path[n] == 0);
}

// The first path must already be resolved; the second is resolved here. A null or empty second
// path equals nothing.
static bool resolved_equal(const char *a_resolved, const char *b) {
  char r[MORVEK_POLICY_PATH_MAX];
  if (!b || !b[0]) return false;
  if (morvek_policy_resolve_path(b, r) != 0) return strcmp(a_resolved, b) == 0;
  return strcmp(a_resolved, r) == 0;
}

int morvek_policy_check_write(const char *path, const char **reason) {
  if (reason) *reason = nullptr;
  if (!path || !path[0]) {
    if (reason) *reason = "empty path";
    return -1;
  }
  char r[MORVEK_POLICY_PATH_MAX];
  const char *p = morvek_policy_resolve_path(path, r) == 0 ? r : path;
  {
    // The lock covers just the two lists, which morvek_policy_set_path_lists may replace from
    // another thread.
    std::lock_guard<std::mutex> lock(s_lists_mu);
    if (!s_allow.empty() || !s_deny.empty()) {
      if (morvek_policy_glob_list_match(s_deny.c_str(), p)) {
        if (reason) *reason = "denied by path policy";
        return -1;
      }
      if (!s_allow.empty() && !morvek_policy_glob_list_match(s_allow.c_str(), p)) {
        if (reason) *reason = "not in path allowlist";
        return -1;
      }
    }
  }
  const policy_state &s = state();
  if (!s.allow_write_config && resolved_equal(p, morvek_config_path())) {
    if (reason) *reason = "morvek config file write blocked (ISS-003)";
    return -1;
  }
  if (s.deny_system && any(s_system, p)) {
    if (reason) *reason = "system path (MORVEK_PATH_DENY_SYSTEM is active)";
    return -1;
  }
  return 0;
}

// The user configuration folder (that of the configuration file) and the
// project's settings file: writing them could raise the agent's own
// permissions, so the user must confirm each write.
static bool config_area(const char *resolved) {
  char r[MORVEK_POLICY_PATH_MAX];
  std::string dir = morvek_config_path();
  size_t slash = dir.rfind('/');
  // Cuts the file name off to get the folder. For a file directly below the root the text stays
  // whole, because cutting it would leave an empty path.
  if (slash != std::string::npos && slash > 0) dir.resize(slash);
  if (morvek_policy_resolve_path(dir.c_str(), r) == 0) {
    size_t n = strlen(r);
    // The same boundary test as in morvek_policy_in_project, so a sibling folder whose name merely
    // starts the same does not count.
    if (strncmp(resolved, r, n) == 0 && (resolved[n] == '/' || resolved[n] == 0)) return true;
  }
  // A relative name, so it is looked up from the working directory, not from the project root.
  return resolved_equal(resolved, ".morvek/settings.json");
}

// The order matters. Credential files are denied before any switch is read, and the configuration
// area comes before the project test because ./.morvek/settings.json usually lies inside the
// project and would pass there.
int morvek_policy_check_write_scope(const char *resolved, const morvek_harness_config_t *cfg) {
  if (!resolved) return 0;
  // Holds the message text and a path of 4095 bytes; snprintf cuts anything longer.
  char line[4200];
  if (any(s_cred_write, resolved)) {
    snprintf(line, sizeof line, "Security: credential file detected \xE2\x80\x94 %s", resolved);
    morvek_toolout_diag(cfg, 0, "\xE2\x9A\xA0", line);
    return MORVEK_TOOLS_DENY;
  }
  const policy_state &s = state();
  if (!s.allow_write_config && config_area(resolved)) return MORVEK_TOOLS_MUST_ASK;
  // MORVEK_WRITE_ALLOW_OUTSIDE lifts just this last rule, not the two before it.
  if (s.write_allow_outside || morvek_policy_in_project(resolved)) return 0;
  snprintf(line, sizeof line, "Writing outside project scope: %s", resolved);
  morvek_toolout_diag(cfg, 0, "\xE2\x9A\xA0", line);
  return MORVEK_TOOLS_ASK_RISKY;
}

int morvek_policy_check_watch_path(const char *path, const char **reason) {
  auto no = [&](const char *why) {
    if (reason) *reason = why;
    return -1;
  };
  if (reason) *reason = nullptr;
  if (!path || !path[0]) return no("empty path");
  char r[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, r) != 0) return no("path does not resolve");
  // Both spellings are tested, as in morvek_policy_path_blocked.
  if (any(s_proc, r) || any(s_proc, path)) return no("proc introspection path blocked");
  if (any(s_system, r)) return no("system path blocked (metadata leak via watcher)");
  const policy_state &s = state();
  if (!s.read_allow_secrets && (read_cred(r) || in_cred_dir(r)))
    return no("secret-file path blocked (use MORVEK_READ_ALLOW_SECRETS=1 to override)");
  // Watching shares the switch for writes outside the project; there is no separate one.
  if (!s.write_allow_outside && !morvek_policy_in_project(r))
    return no("path outside project (use MORVEK_WRITE_ALLOW_OUTSIDE=1 to override)");
  return 0;
}

int morvek_policy_check_symlink(const char *target, const char *link_path, const char **reason) {
  auto no = [&](const char *why) {
    if (reason) *reason = why;
    return -1;
  };
  if (reason) *reason = nullptr;
  if (!target || !target[0]) return no("empty target");
  if (!link_path || !link_path[0]) return no("empty link_path");
  char link[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(link_path, link) != 0) return no("link_path cannot be resolved");
  std::string t = target;
  // The system reads a relative link target from the folder of the link, not from the working
  // directory. For the link "/w/a/l" and the target "../k" this builds "/w/a/../k", which resolves
  // to "/w/k".
  if (target[0] != '/' && target[0] != '~') {
    std::string dir = link;
    size_t slash = dir.rfind('/');
    // A link directly below the root keeps the "/" as its folder; the next line then drops it so
    // that the joined path does not start with "//".
    dir.resize(slash == 0 ? 1 : slash);
    t = (dir == "/" ? "" : dir) + "/" + target;
    if (t.size() > 4095) return no("target path too long after relative resolution");
  }
  char r[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(t.c_str(), r) != 0) return no("target cannot be resolved");
  if (any(s_proc, r)) return no("proc introspection target blocked (API key exposure risk)");
  if (read_cred(r)) return no("credential target blocked (symlink would expose secrets to later reads)");
  // Adds the patterns that read_cred leaves out, such as "*.key". The order of the two tests
  // selects the message.
  if (any(s_cred_write, r)) return no("credential target blocked (symlink would let later writes clobber)");
  if (any(s_system, r)) return no("system path target blocked (symlink follow would escalate)");
  // Writing through the link would change the target, so the target must pass the write rules too.
  return morvek_policy_check_write(r, reason);
}

// ---- Pre-checks ------------------------------------------------------------------

int morvek_policy_precheck_read(const morvek_json_value_t *args, const morvek_harness_config_t *,
                                const morvek_harness_config_t *) {
  if (state().read_allow_secrets) return 0;
  // Each of the four names is tested, not just the first one present, because a comparing tool
  // passes two paths and either may be secret.
  for (const char *key : {"file_path", "path", "path_a", "path_b"}) {
    const char *v = morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
    if (v && v[0] && morvek_policy_is_secret_path(v)) return MORVEK_TOOLS_DENY;
  }
  return 0;
}

// A missing, empty or unresolvable path gives 0, which means no objection from this check and not
// a permission.
static int scope_of(const char *path, const morvek_harness_config_t *cfg) {
  char r[MORVEK_POLICY_PATH_MAX];
  if (!path || !path[0] || morvek_policy_resolve_path(path, r) != 0) return 0;
  return morvek_policy_check_write_scope(r, cfg);
}

int morvek_policy_precheck_write(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *) {
  const char *p = morvek_json_as_string(morvek_json_object_get(args, "file_path"), nullptr);
  // "path" is read when "file_path" is missing or empty; if both are given, "file_path" is the one
  // judged.
  if (!p || !p[0]) p = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  return scope_of(p, cfg);
}

int morvek_policy_precheck_move(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                const morvek_harness_config_t *) {
  // The source is judged like a write as well, because a move removes the file from there.
  for (const char *key : {"source", "destination"}) {
    int rc = scope_of(morvek_json_as_string(morvek_json_object_get(args, key), nullptr), cfg);
    if (rc) return rc;
  }
  return 0;
}

int morvek_policy_precheck_patch(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *) {
  static const char *const heads[] = {"*** Add File: ", "*** Delete File: ", "*** Update File: ", "*** Move to: "};
  const char *text = morvek_json_as_string(morvek_json_object_get(args, "patch"), nullptr);
  // Goes through the patch line by line; without a "patch" string the loop does not start. The
  // last line may lack its newline, in which case `end` is null and ends the loop.
  for (const char *line = text; line && *line;) {
    const char *end = strchr(line, '\n');
    size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
    for (const char *h : heads) {
      size_t hl = strlen(h);
      // The header must stand at the very start of the line with its exact spelling, so an added
      // line such as "+*** Add File: x" is not taken for one.
      if (len < hl || strncmp(line, h, hl) != 0) continue;
      std::string p(line + hl, len - hl);
      while (!p.empty() && (p.back() == ' ' || p.back() == '\r')) p.pop_back();
      if (!p.empty() && p.size() <= 4095) {
        int rc = scope_of(p.c_str(), cfg);
        if (rc) return rc;
      }
      break;  // only the first header of a line counts
    }
    line = end ? end + 1 : nullptr;
  }
  return 0;
}

// ---- Configured lists -------------------------------------------------------------

static void set_list(std::string &dst, const char *text, const char *which) {
  // Runs with s_lists_mu held by the caller.
  dst = text ? text : "";
  if (dst.size() > 4095) {
    dst.resize(4095);
    fprintf(stderr, "[tools] path %s truncated to %zu bytes.\n", which, dst.size());
  }
}

void morvek_policy_set_path_lists(const char *allow, const char *deny) {
  // One lock spans both changes, so a check on another thread sees the old pair or the new pair
  // and not a mix.
  std::lock_guard<std::mutex> lock(s_lists_mu);
  set_list(s_allow, allow, "allowlist");
  set_list(s_deny, deny, "denylist");
}

// Takes no lock itself: morvek_policy_check_write calls it with s_lists_mu held, and a std::mutex
// must not be locked twice by one thread. An empty list matches nothing.
bool morvek_policy_glob_list_match(const char *list, const char *path) {
  if (!list || !path) return false;
  for (const char *p = list; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    if (!*p) break;
    size_t n = strcspn(p, ",");
    // An entry is compared by its first 255 bytes, but `p` moves on by the full length, so the
    // rest is not read as another entry.
    std::string e(p, n < 255 ? n : 255);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.pop_back();
    if (!e.empty() && wm(e.c_str(), path)) return true;
    p += n;
  }
  return false;
}

// ---- Scratch directory ---------------------------------------------------------------

// The runtime creates and caches the folder without a lock; the first calls
// may come from several fan-out threads at once.
MORVEK_STARTUP_BSS static std::mutex s_scratch_mu;

int morvek_tools_scratch_dir(char *buf, size_t size) {
  std::lock_guard<std::mutex> lock(s_scratch_mu);
  return morvek_sys_tmpdir(buf, size);
}
// Shares the lock with morvek_tools_scratch_dir, so a sweep does not overlap with another thread
// asking for the folder.
int morvek_tools_scratch_sweep(void) {
  std::lock_guard<std::mutex> lock(s_scratch_mu);
  return morvek_sys_tmpdir_sweep();
}
int morvek_tools_scratch_remove(void) {
  // Most runs never make the folder: they skip the lock (a C library call).
  if (!morvek_sys_tmpdir_made()) return 0;
  std::lock_guard<std::mutex> lock(s_scratch_mu);
  return morvek_sys_tmpdir_remove();
}
void morvek_tools_scratch_forget(void) {
  std::lock_guard<std::mutex> lock(s_scratch_mu);
  morvek_sys_tmpdir_forget();
}

// Wraps the path in an object with the single member "path" and hands it to
// morvek_policy_precheck_read, so both follow one rule. The object lives on the stack and borrows
// `path`, which must stay valid during the call.
int morvek_policy_read_rule(const char *path, const morvek_harness_config_t *cfg) {
  if (!path) return 0;
  const char *const keys[] = {"path"};  // on the stack: a static pointer would be relocated at start-up
  morvek_json_value_t v{};
  v.type = MORVEK_JSON_STRING;
  v.string.str = path;
  v.string.len = strlen(path);
  morvek_json_value_t obj{};
  obj.type = MORVEK_JSON_OBJECT;
  obj.object.keys = keys;
  obj.object.values = &v;
  obj.object.count = 1;
  return morvek_policy_precheck_read(&obj, cfg, cfg);
}

int morvek_policy_write_scope(const char *path, const morvek_harness_config_t *cfg) { return scope_of(path, cfg); }

int morvek_policy_stronger(int a, int b) {
  // The codes cannot be compared as numbers, so each gets a rank: deny 3, must ask 2, any other
  // code 1, and 0 for 0. Of -1307 and -1306 the result is -1306; on a tie, as with -1305 and
  // -1307, the first argument wins.
  auto rank = [](int c) { return c == MORVEK_TOOLS_DENY ? 3 : c == MORVEK_TOOLS_MUST_ASK ? 2 : c ? 1 : 0; };
  return rank(b) > rank(a) ? b : a;
}
