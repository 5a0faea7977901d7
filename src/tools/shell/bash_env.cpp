// The bash child's argument vector (plain shell, the user's wrapper, the
// bwrap sandbox, or the sandbox around the wrapper) and its environment, from
// which our own settings, loader variables and credential-looking names are
// removed. The sandbox caches here are unlocked (bash runs one call at a
// time); the passthrough switch is atomic, as the git and svn runners share it.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/shell/shell.h"

// Prepares what the bash child is started with. morvek_bash_build_argv splits the wrapper, settles
// the sandbox mode, lets morvek_bash_sandbox_argv write the bwrap prefix and then adds the shell
// and the command. The vector holds pointers into the caller's wrap_buf and pool, so both must
// live as long as argv is used. morvek_bash_child_env separately filters the inherited variables
// and merges in those of the call. Probe result, one-time warning and passthrough switch are
// remembered until morvek_bash_env_reset.
extern char **environ;

namespace {

const char s_bash_sandbox_denied_dirs[][8] = {"/bin",   "/boot", "/dev", "/etc",  "/lib",
                                              "/lib32", "/lib64", "/libx32", "/proc", "/root",
                                              "/run",   "/sbin",  "/sys",    "/usr"};

// Matched by exact name. Some entries, such as AWS_ACCESS_KEY_ID and AZURE_OPENAI_KEY, contain
// none of the fragments in s_secret_parts and are caught only here.
const char s_bash_secret_env_names[][32] = {
    "OPENAI_API_KEY",      "OPENAI_ORG_ID",         "OPENAI_ORGANIZATION",      "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN", "AWS_ACCESS_KEY_ID",    "AWS_SECRET_ACCESS_KEY",    "AWS_SESSION_TOKEN",
    "GOOGLE_APPLICATION_CREDENTIALS", "GOOGLE_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_KEY",
    "GH_TOKEN",            "GITHUB_TOKEN",          "GITLAB_TOKEN",             "NPM_TOKEN",
    "PYPI_TOKEN",          "HF_TOKEN",              "HUGGINGFACE_TOKEN",        "HUGGINGFACEHUB_API_TOKEN",
    "GEMINI_API_KEY",      "MISTRAL_API_KEY",       "COHERE_API_KEY",           "TOGETHER_API_KEY",
    "REPLICATE_API_TOKEN", "FIREWORKS_API_KEY",     "GROQ_API_KEY",             "DEEPSEEK_API_KEY",
    "PERPLEXITY_API_KEY",  "XAI_API_KEY",           "OPENROUTER_API_KEY"};
// Adding or removing a name means changing this count too, or the build stops.
static_assert(sizeof s_bash_secret_env_names / sizeof s_bash_secret_env_names[0] == 31);

// Matched anywhere in a name and case-sensitively, so MY_TOKENIZER is held back as well as
// MY_TOKEN. The longest fragment, PRIVATE_KEY, fills the 12 bytes including its NUL.
const char s_secret_parts[][12] = {"TOKEN",       "SECRET",     "PASSWORD", "PASSWD",
                                   "PASSPHRASE",  "API_KEY",    "PRIVATE_KEY", "CREDENTIAL",
                                   "BEARER",      "OAUTH",      "MNEMONIC"};

char s_probe_path[4096];
// -1 means not probed yet, 0 unusable, 1 usable. The value holds only for the path kept in
// s_probe_path.
int s_probe_result = -1;
bool s_auto_warned = false;
// Read on first use; the git read tools may ask from several threads at once.
std::atomic<int> s_passthrough{-1};

// sandbox_mode checks the configured number against MODE_AUTO and MODE_ON as lower and upper
// bound, so these must stay the smallest and largest values.
enum { MODE_AUTO = 0, MODE_OFF = 1, MODE_ON = 2 };

// Compares whole paths only: "/usr" is denied and "/usr/src" is not. Callers must pass a realpath
// result, because "/usr/" or a symlink to it would not compare equal.
bool denied_dir(const char *path) {
  if (strcmp(path, "/") == 0) return true;
  for (const char *d : s_bash_sandbox_denied_dirs)
    if (strcmp(path, d) == 0) return true;
  return false;
}

// Appends one entry; false when the vector would pass its prefix capacity.
bool push(char **argv, int *count, const char *word) {
  if (*count > MORVEK_BASH_PREFIX_MAX || *count + 1 >= MORVEK_BASH_PREFIX_MAX + 1) return false;
  argv[(*count)++] = const_cast<char *>(word);
  return true;
}

// Copies text into the pool; NULL when it does not fit.
char *pool_put(char *pool, size_t *used, const char *text) {
  size_t n = strlen(text) + 1;
  if (*used + n > MORVEK_BASH_POOL) return nullptr;
  char *p = pool + *used;
  memcpy(p, text, n);
  *used += n;
  return p;
}

// Finding the binary does not prove that it can set up its namespaces, so this runs the shell
// no-op ":" in a sandbox and requires exit code 0 within 5 seconds. The answer is cached per path.
int sandbox_probe(const char *bwrap) {
  if (s_probe_result >= 0 && strcmp(s_probe_path, bwrap) == 0) return s_probe_result;
  // Failure is recorded before the trial, so a failed spawn is cached as well and not retried on
  // each command.
  s_probe_result = 0;
  snprintf(s_probe_path, sizeof s_probe_path, "%s", bwrap);
  const char *words[] = {bwrap,   "--ro-bind", "/",     "/",       "--dev", "/dev",
                         "--proc", "/proc",    "--tmpfs", "/tmp",  "--unshare-net",
                         "--die-with-parent", "--new-session", "--", "/bin/sh", "-c", ":", nullptr};
  morvek_proc_t *proc = nullptr;
  morvek_spawn_opts_t opts{};
  if (morvek_sys_spawn(bwrap, const_cast<char *const *>(words), false, &opts, &proc) != 0) return 0;
  char buf[256];
  uint64_t len = 0;
  int code = -1;
  morvek_collect_opts_t co{};
  co.capacity = sizeof buf;
  co.timeout_ms = 5000;
  int st = morvek_sys_proc_collect(proc, &co, buf, &len, &code);
  if (st == 0 && code == 0) s_probe_result = 1;
  return s_probe_result;
}

bool true_word(const char *v) {
  return v && (strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0);
}

int sandbox_mode(const morvek_harness_config_t *cfg) {
  // The configured mode (off unless the record carries one); the variable
  // overrides it per call.
  int mode = MODE_OFF;
  if (cfg && cfg->sandbox_set && cfg->sandbox_mode >= MODE_AUTO && cfg->sandbox_mode <= MODE_ON)
    mode = cfg->sandbox_mode;
  // An unrecognised value changes nothing: the configured mode stays in force.
  const char *v = getenv("MORVEK_SANDBOX");
  if (v && *v) {
    if (strcasecmp(v, "auto") == 0)
      mode = MODE_AUTO;
    else if (strcasecmp(v, "on") == 0 || strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0)
      mode = MODE_ON;
    else if (strcasecmp(v, "off") == 0 || strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0)
      mode = MODE_OFF;
  }
  return mode;
}

}  // namespace

void morvek_bash_env_reset(void) {
  s_probe_path[0] = '\0';
  s_probe_result = -1;
  s_auto_warned = false;
  s_passthrough = -1;
}

// Needs an out buffer of 4096 bytes and writes to it only on success. The first executable hit in
// PATH order wins.
int morvek_bash_find_bwrap(char *out) {
  const char *path = getenv("PATH");
  if (!path || !*path) path = "/usr/local/bin:/usr/bin:/bin";
  const char *p = path;
  for (;;) {
    const char *end = strchr(p, ':');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    char cand[4096];
    // An empty PATH element stands for the current directory: "/usr/bin::/bin" tries "./bwrap"
    // second.
    int w = n == 0 ? snprintf(cand, sizeof cand, "./bwrap")
                   : snprintf(cand, sizeof cand, "%.*s/%s", static_cast<int>(n), p, "bwrap");
    // A candidate that was cut off by snprintf is skipped, since its shortened path would name
    // something else.
    if (w > 0 && static_cast<size_t>(w) < sizeof cand && access(cand, X_OK) == 0) {
      memcpy(out, cand, static_cast<size_t>(w) + 1);
      return 0;
    }
    if (!end) break;
    p = end + 1;
  }
  return -1;
}

// A relative directory is joined to the current one, and null or empty means the current one
// itself. realpath then resolves symlinks and dot segments, which denied_dir relies on, and makes
// a missing directory fail. out must have room for PATH_MAX bytes.
int morvek_bash_resolve_workdir(const char *workdir, char *out) {
  char joined[4096];
  if (workdir && *workdir == '/') {
    if (strlen(workdir) >= sizeof joined) return -1;
    snprintf(joined, sizeof joined, "%s", workdir);
  } else {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) return -1;
    int w = workdir && *workdir ? snprintf(joined, sizeof joined, "%s/%s", cwd, workdir)
                                : snprintf(joined, sizeof joined, "%s", cwd);
    if (w < 0 || static_cast<size_t>(w) >= sizeof joined) return -1;
  }
  return realpath(joined, out) ? 0 : -1;
}

// Reports only that an executable bwrap is on the PATH. It does not run the probe, so a sandbox
// may still turn out unusable in morvek_bash_sandbox_argv.
int morvek_bash_sandbox_available(char *buf, size_t size) {
  char path[4096];
  int ok = morvek_bash_find_bwrap(path) == 0;
  if (buf && size) snprintf(buf, size, "%s", ok ? "bwrap" : "");
  return ok ? 1 : 0;
}

// Returns 0 when the prefix is written, 1 when no sandbox can be had and -1 when its setup fails.
// With 1, neither *count nor *pool_used has changed, so the caller can carry on without a sandbox.
int morvek_bash_sandbox_argv(const char *workdir, char **argv, int *count, char *pool, size_t *pool_used) {
  // Two buffers of 4096 bytes are taken straight from the pool, one for the bwrap path and one for
  // the resolved directory, because argv will point at both.
  if (MORVEK_BASH_POOL - *pool_used < 8192) return 1;
  char *bw = pool + *pool_used;
  char *cwd = bw + 4096;
  if (morvek_bash_find_bwrap(bw) != 0) return 1;
  if (!sandbox_probe(bw)) return 1;
  *pool_used += 8192;
  if (morvek_bash_resolve_workdir(workdir, cwd) != 0 || denied_dir(cwd)) return -1;
  // The tmpfs goes before the working directory's bind: mounts apply in
  // order, and a working directory under /tmp must stay visible.
  const char *head[] = {bw, "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs", "/tmp",
                        "--bind", cwd, cwd};
  for (const char *w : head)
    if (!push(argv, count, w)) return -1;
  // The scratch folder is the child's TMPDIR: keep it writable.
  char scratch[4096];
  // Only an existing folder is bound, since bwrap fails on a missing bind source.
  if (morvek_tools_scratch_dir(scratch, sizeof scratch) == 0 && access(scratch, F_OK) == 0) {
    char *s = pool_put(pool, pool_used, scratch);
    if (!s || !push(argv, count, "--bind") || !push(argv, count, s) || !push(argv, count, s)) return -1;
  }
  const char *binds = getenv("MORVEK_SANDBOX_BIND_RW");
  if (binds && *binds) {
    // strtok_r and the trimming write into the text, and the string from getenv must not be
    // modified.
    char *copy = pool_put(pool, pool_used, binds);
    if (!copy) return -1;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
      while (*tok == ' ' || *tok == '\t') tok++;
      size_t n = strlen(tok);
      while (n && (tok[n - 1] == ' ' || tok[n - 1] == '\t')) tok[--n] = '\0';
      // Blank entries are ignored: " /data , ,/srv" yields "/data" and "/srv".
      if (!n) continue;
      char real[4096];
      // One unresolvable or denied entry fails the whole setup instead of being dropped from the
      // list.
      if (!realpath(tok, real) || denied_dir(real)) return -1;
      // The resolved path sits in a loop-local buffer, so it is copied to the pool before argv
      // points to it.
      char *r = pool_put(pool, pool_used, real);
      if (!r || !push(argv, count, "--bind") || !push(argv, count, r) || !push(argv, count, r)) return -1;
    }
  }
  if (!true_word(getenv("MORVEK_SANDBOX_ALLOW_NET")) && !push(argv, count, "--unshare-net")) return -1;
  // The closing "--" ends bwrap's own options; the wrapper words and the shell that follow are
  // taken as the program to run.
  if (!push(argv, count, "--die-with-parent") || !push(argv, count, "--new-session") || !push(argv, count, "--"))
    return -1;
  return 0;
}

// Returns the number of prefix words, which is also the index of the shell in argv; 0 means a
// plain shell and -1 failure. *msg can still be null on failure, as when the wrapper text is too
// long or has more than 96 words.
int morvek_bash_build_argv(const char *command, const char *workdir, const morvek_harness_config_t *cfg,
                           char **argv, const char **msg, char *wrap_buf, char *pool) {
  *msg = nullptr;
  int count = 0;
  int wrap_words = 0;
  char *words[97];
  const char *wrap = getenv("MORVEK_BASH_WRAP");
  if (wrap && *wrap) {
    size_t n = strlen(wrap);
    if (n >= MORVEK_BASH_WRAP_BUF) return -1;
    memcpy(wrap_buf, wrap, n + 1);
    // Splits on spaces only, with no quoting: "nice -n 10" gives three words. Each word is ended
    // when the next round overwrites the space behind it with NUL.
    for (char *p = wrap_buf; *p;) {
      while (*p == ' ') *p++ = '\0';
      if (!*p) break;
      if (wrap_words == 96) return -1;
      words[wrap_words++] = p;
      while (*p && *p != ' ') p++;
    }
  }
  int mode = sandbox_mode(cfg);
  // A wrapper replaces the sandbox in modes auto and off; a required sandbox
  // is kept and runs the wrapper inside it.
  bool sandbox = wrap_words == 0 ? mode != MODE_OFF : mode == MODE_ON;
  if (sandbox) {
    size_t used = 0;
    int r = morvek_bash_sandbox_argv(workdir, argv, &count, pool, &used);
    // A sandbox that was found but could not be set up is an error even in auto mode. Only result
    // 1, no usable bwrap, falls back to running without it.
    if (r < 0) {
      *msg = "bash sandbox argv setup failed";
      return -1;
    }
    if (r == 1) {
      if (mode == MODE_ON) {
        *msg = "bash sandbox requested but bwrap is not available or usable";
        return -1;
      }
      if (!s_auto_warned) {
        s_auto_warned = true;
        morvek_tools_notice(cfg, "%s", "warning: bash sandbox auto disabled: bwrap not available or usable");
      }
      count = 0;
    }
  }
  for (int i = 0; i < wrap_words; i++)
    if (!push(argv, &count, words[i])) {
      *msg = "bash sandbox argv setup failed";
      return -1;
    }
  if (count == 0) {
    argv[0] = const_cast<char *>("sh");
    argv[1] = const_cast<char *>("-c");
    argv[2] = const_cast<char *>(command);
    argv[3] = nullptr;
    return 0;
  }
  // The prefix can reach MORVEK_BASH_PREFIX_MAX words and these four entries are stored without a
  // check, so argv needs room for that many plus 4.
  argv[count] = const_cast<char *>("/bin/sh");
  argv[count + 1] = const_cast<char *>("-c");
  argv[count + 2] = const_cast<char *>(command);
  argv[count + 3] = nullptr;
  return count;
}

int morvek_bash_is_secret_name(const char *name) {
  if (!name) return 0;
  for (const char *s : s_bash_secret_env_names)
    if (strcmp(name, s) == 0) return 1;
  for (const char *s : s_secret_parts)
    if (strstr(name, s)) return 1;
  return 0;
}

int morvek_bash_env_name_blocked(const char *name) {
  if (!name) return 0;
  if (strncmp(name, "MORVEK_", 7) == 0 || strncmp(name, "LD_", 3) == 0) return 1;
  return morvek_bash_is_secret_name(name);
}

// The result is either environ itself, when passthrough is on and the call sets nothing, or an
// array from the arena. Callers should therefore neither change nor free it. Null means an
// allocation failed.
char **morvek_bash_child_env(morvek_arena_t *arena, const morvek_json_value_t *env) {
  int passthrough = s_passthrough.load(std::memory_order_relaxed);
  // Threads that get here together read the same variable and store the same value, so relaxed
  // ordering is enough.
  if (passthrough < 0) {
    const char *v = getenv("MORVEK_BASH_ENV_PASSTHROUGH");
    passthrough = v && (v[0] == '1' || v[0] == 't' || v[0] == 'T') ? 1 : 0;
    s_passthrough.store(passthrough, std::memory_order_relaxed);
  }
  size_t members = env && env->type == MORVEK_JSON_OBJECT ? env->object.count : 0;
  if (passthrough && members == 0) return environ;
  size_t nproc = 0;
  for (char **e = environ; e && *e; e++) nproc++;
  // The two extra entries are for the added TMPDIR and the closing null.
  char **out = static_cast<char **>(morvek_arena_alloc(arena, (nproc + members + 2) * sizeof(char *)));
  if (!out) return nullptr;
  size_t n = 0;
  for (char **e = environ; e && *e; e++) {
    const char *eq = strchr(*e, '=');
    if (!eq) {
      out[n++] = *e;
      continue;
    }
    size_t nl = static_cast<size_t>(eq - *e);
    // The name buffer holds 127 characters and a NUL; a variable with a longer name is left out,
    // even with passthrough on.
    if (nl > 127) continue;
    char name[128];
    memcpy(name, *e, nl);
    name[nl] = '\0';
    if (!passthrough && morvek_bash_env_name_blocked(name)) continue;
    bool overridden = false;
    // Drops the inherited entry when the call names the same variable, so the child does not
    // receive it twice.
    for (size_t i = 0; i < members && !overridden; i++) overridden = strcmp(env->object.keys[i], name) == 0;
    if (overridden) continue;
    out[n++] = *e;
  }
  for (size_t i = 0; i < members; i++) {
    const char *key = env->object.keys[i];
    const morvek_json_value_t *val = &env->object.values[i];
    // Blocked names are refused here even with passthrough on: that switch covers inherited
    // variables, not those the call supplies.
    if (!*key || morvek_bash_env_name_blocked(key)) continue;
    bool bad = false;
    // An '=' inside the key would move the border between name and value, and control bytes are
    // rejected with it.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p && !bad; p++)
      bad = *p == '=' || *p < 0x20 || *p == 0x7F;
    // A non-string value adds nothing, but the inherited entry was already dropped above. Passing
    // null for PAGER thus removes PAGER from the child.
    if (bad || val->type != MORVEK_JSON_STRING) continue;
    char *kv = morvek_arena_printf(arena, "%s=%s", key, val->string.str);
    if (!kv) return nullptr;
    out[n++] = kv;
  }
  bool has_tmp = false;
  // A TMPDIR that was inherited or set by the call wins. Otherwise the child gets the scratch
  // folder, the same one the sandbox binds writable.
  for (size_t i = 0; i < n && !has_tmp; i++) has_tmp = strncmp(out[i], "TMPDIR=", 7) == 0;
  char scratch[4096];
  if (!has_tmp && morvek_tools_scratch_dir(scratch, sizeof scratch) == 0) {
    char *kv = morvek_arena_printf(arena, "TMPDIR=%s", scratch);
    if (!kv) return nullptr;
    out[n++] = kv;
  }
  out[n] = nullptr;
  return out;
}
