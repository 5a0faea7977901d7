// Which language servers exist, which one serves a file, and how a server is
// found, started, initialized, restarted after it died, and stopped. The
// state is process-wide and every public operation holds one recursive lock.
// A server never gets the program's credentials in its environment, and a
// file's request never goes to another language's server.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "ext/child_env.h"
#include "ext/lsp_internal.h"
#include "runtime/config/config.h"
#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"

namespace {

// Picks a language server for a path by its extension and keeps the matching child process in a
// slot. morvek_lsp_server_for_file finds the definition, then morvek_lsp_server_slot returns the
// live slot or spawns a process, runs the handshake and marks the slot live. When a server is
// marked gone, the end of an LspCall saves the paths of its open documents and clears the slot, so
// the next start can open them again. This all hangs on g_state, which is created on first use and
// must hold an arena before a server can start.
const char *const s_no_markers[] = {nullptr};

// Extensions keep their leading dot because the lookup compares them with what strrchr finds, dot
// included. The null at the end stops the loops.
const char *const s_clangd_ext[] = {".c", ".cc", ".cpp", ".cxx", ".c++", ".h", ".hh", ".hpp", ".hxx", ".h++", ".m", ".mm", nullptr};
// The order of markers in a list does not change the result: morvek_lsp_find_root tries the whole
// list in one directory before it moves up.
const char *const s_clangd_roots[] = {"compile_commands.json", "compile_flags.txt", nullptr};
const char *const s_ts_ext[] = {".ts", ".tsx", ".js", ".jsx", ".mts", ".cts", ".mjs", ".cjs", nullptr};
const char *const s_ts_roots[] = {"tsconfig.json", "jsconfig.json", "package.json", nullptr};
const char *const s_py_ext[] = {".py", ".pyi", nullptr};
const char *const s_py_roots[] = {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "Pipfile", nullptr};
const char *const s_go_ext[] = {".go", nullptr};
const char *const s_go_roots[] = {"go.mod", "go.work", "go.sum", nullptr};
const char *const s_rs_ext[] = {".rs", nullptr};
const char *const s_rs_roots[] = {"Cargo.toml", "rust-project.json", "Cargo.lock", nullptr};
const char *const s_lua_ext[] = {".lua", nullptr};
const char *const s_lua_roots[] = {".luarc.json", ".luarc.jsonc", "stylua.toml", "selene.toml", ".luacheckrc", nullptr};
const char *const s_sh_ext[] = {".sh", ".bash", ".bats", nullptr};
const char *const s_sh_roots[] = {".bashrc", "bashly.yml", nullptr};
const char *const s_yaml_ext[] = {".yml", ".yaml", nullptr};
const char *const s_yaml_roots[] = {".yamllint", ".yamllint.yml", ".yamllint.yaml", nullptr};
const char *const s_json_ext[] = {".json", ".jsonc", nullptr};

}  // namespace

// The order matters twice. The first enabled entry with a matching extension wins, and entry 0
// must stay clangd, since spawn and initialize fall back to it and an explicit clangd path applies
// to it alone. The position is also the index into starts and reopen.
static const morvek_lsp_server_def_t s_lsp_builtin_servers[MORVEK_LSP_BUILTINS] = {
    {"clangd", "clangd", s_clangd_ext, s_clangd_roots, morvek_lsp_argv_clangd, nullptr},
    {"tsserver", "typescript-language-server", s_ts_ext, s_ts_roots, morvek_lsp_argv_stdio, nullptr},
    {"pyright", "pyright-langserver", s_py_ext, s_py_roots, morvek_lsp_argv_stdio, nullptr},
    {"gopls", "gopls", s_go_ext, s_go_roots, nullptr, nullptr},
    {"rust-analyzer", "rust-analyzer", s_rs_ext, s_rs_roots, nullptr, nullptr},
    {"lua-ls", "lua-language-server", s_lua_ext, s_lua_roots, nullptr, nullptr},
    {"bash-ls", "bash-language-server", s_sh_ext, s_sh_roots, morvek_lsp_argv_start, nullptr},
    {"yaml-ls", "yaml-language-server", s_yaml_ext, s_yaml_roots, morvek_lsp_argv_stdio, nullptr},
    {"json-ls", "vscode-json-languageserver", s_json_ext, s_no_markers, morvek_lsp_argv_stdio, nullptr},
};

// Stands for "no items" so that null can mean out of memory. It is told apart by address and is
// static, so free_list must skip it.
static char *s_empty_list[] = {nullptr};
static morvek_lsp_state_t *g_state = nullptr;
static int g_start_error = 0;  // why the latest start failed

// Worth reading only right after a start returned null and while the lock is still held: a
// successful start leaves MORVEK_ERR_LSP_NO_SERVER here.
int lsp_start_error(void) { return g_start_error; }

// Made on the first call; the language guarantees that a local static is set up once even when
// threads race. The lock has to be recursive because locked functions call each other, as
// morvek_lsp_server_for_file calls morvek_lsp_server_slot.
static morvek_mutex_t *lsp_mutex() {
  static morvek_mutex_t *m = morvek_mutex_new(1);
  return m;
}

void morvek_lsp_lock(void) { morvek_mutex_lock(lsp_mutex()); }
void morvek_lsp_unlock(void) { morvek_mutex_unlock(lsp_mutex()); }

namespace {
struct Lock {
  Lock() { morvek_lsp_lock(); }
  ~Lock() { morvek_lsp_unlock(); }
};

// The length test comes first, so a prefix is no match: ".c" with length 2 fails against ".cc"
// with length 3. The first text needs no terminator.
bool ieq(const char *a, size_t an, const char *b) { return an == strlen(b) && lsp_ieq_n(a, b, an); }

// Stops at the first null, so a list that was only partly filled can be passed too.
void free_list(char **list) {
  if (!list || list == s_empty_list) return;
  for (char **p = list; *p; p++) free(*p);
  free(list);
}

// Items between commas, trimmed, empty ones dropped; the shared empty list
// when none; NULL when out of memory.
char **split_list(const char *text) {
  std::string_view s = text ? text : "";
  size_t count = 0;
  // Enough for the worst case: n characters hold at most (n + 1) / 2 items, and "a,b" gets 5
  // pointers for 2 items. calloc keeps the list terminated at each step, which the cleanup after a
  // failed strndup relies on.
  char **out = (char **)calloc(s.size() / 1 + 2, sizeof(char *));
  if (!out) return nullptr;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) i++;
    size_t j = i;
    while (j < s.size() && s[j] != ',') j++;
    size_t e = j;
    while (e > i && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    // For " .c , .h" the first round has i=1, j=4, e=3 and stores ".c"; the next skips the comma
    // and stores ".h". Nothing is left here only when the text ended in commas or blanks.
    if (e > i) {
      out[count] = strndup(s.data() + i, e - i);
      if (!out[count]) {
        free_list(out);
        return nullptr;
      }
      count++;
    }
    i = j;
  }
  if (count == 0) {
    free(out);
    return s_empty_list;
  }
  return out;
}

// Also takes a half-built record, since null members are harmless to free. The wipe matters
// because def points at the strings just freed.
void free_user(morvek_lsp_user_def_t *u) {
  free(u->name);
  free(u->cmd);
  free_list(u->extensions);
  free_list(u->root_markers);
  free_list(u->args);
  memset(u, 0, sizeof *u);
}

}  // namespace

morvek_lsp_state_t *morvek_lsp_state_new(void) { return new (std::nothrow) morvek_lsp_state_t(); }

// The test and the assignment are separate steps, so callers hold the lock. Null means out of
// memory.
morvek_lsp_state_t *lsp_state(void) {
  if (!g_state) g_state = morvek_lsp_state_new();
  return g_state;
}

morvek_lsp_state_t *lsp_state_peek(void) { return g_state; }

// Compares addresses, not names, so a copy of a definition is not found. Built-in servers come
// first and user servers follow in the order they were added; -1 means null or unknown.
int lsp_def_index(const morvek_lsp_server_def_t *def) {
  if (!def) return -1;
  for (int i = 0; i < MORVEK_LSP_BUILTINS; i++)
    if (def == &s_lsp_builtin_servers[i]) return i;
  if (g_state)
    for (int i = 0; i < g_state->user_count; i++)
      if (def == &g_state->users[i].def) return MORVEK_LSP_BUILTINS + i;
  return -1;
}

// ---- Disabled names ------------------------------------------------------------

void morvek_lsp_set_disabled(const char *text) {
  Lock lock;
  morvek_lsp_state_t *st = lsp_state();
  if (!st) return;
  snprintf(st->disabled, sizeof st->disabled, "%s", text ? text : "");
}

bool morvek_lsp_is_disabled(const char *name) {
  Lock lock;
  morvek_lsp_state_t *st = lsp_state();
  if (!st || !name) return false;
  std::string_view list = st->disabled;
  size_t i = 0;
  // The bound includes the end so that the last item is seen. In "gopls, clangd" the second item
  // spans 6 to 13 and is trimmed to start at 7; then i becomes 14 and the loop ends. Empty items
  // match no name.
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    size_t a = i, b = j;
    while (a < b && (list[a] == ' ' || list[a] == '\t')) a++;
    while (b > a && (list[b - 1] == ' ' || list[b - 1] == '\t')) b--;
    if (b > a && ieq(list.data() + a, b - a, name)) return true;
    i = j + 1;
  }
  return false;
}

// ---- User servers ---------------------------------------------------------------

int morvek_lsp_add_user_server(const morvek_lsp_user_server_t *s) {
  if (!s || !s->name || !s->name[0] || !s->cmd || !s->cmd[0] || !s->extensions || !s->extensions[0]) return -22;
  Lock lock;
  morvek_lsp_state_t *st = lsp_state();
  if (!st) return -12;
  if (st->user_count >= MORVEK_LSP_USERS) return -12;
  size_t nlen = strlen(s->name);
  // Names must be unique across both tables because the disabled list knows servers by name alone.
  for (const auto &b : s_lsp_builtin_servers)
    if (ieq(s->name, nlen, b.name)) return -22;
  for (int i = 0; i < st->user_count; i++)
    if (ieq(s->name, nlen, st->users[i].name)) return -22;
  morvek_lsp_user_def_t u{};
  u.name = strdup(s->name);
  u.cmd = strdup(s->cmd);
  u.extensions = split_list(s->extensions);
  u.root_markers = split_list(s->root_markers);
  u.args = split_list(s->args);
  // Missing markers or arguments give the shared empty list, not null, so null here means that an
  // allocation failed. The table has not been touched yet.
  if (!u.name || !u.cmd || !u.extensions || !u.root_markers || !u.args) {
    free_user(&u);
    return -12;
  }
  // A text such as " , " passes the check at the top but holds no extension, and such a server
  // could not be chosen for a file.
  if (u.extensions == s_empty_list) {
    free_user(&u);
    return -22;
  }
  // def borrows the strings owned by the record. They live on the heap, so the pointers stay good
  // when the record is copied into the table.
  u.def = {u.name, u.cmd, u.extensions, u.root_markers, nullptr, u.args == s_empty_list ? nullptr : u.args};
  st->users[st->user_count++] = u;
  return 0;
}

// Returns how many servers were added; a file that cannot be read counts as 0. A section is
// collected in local strings and handed in when the next header or the end of the text is reached.
int morvek_lsp_load_user_servers(const char *config_path) {
  // The account's own configuration file only: a file of another user, or one
  // others may write, is refused by the reader, so no planted command runs.
  const char *path = config_path ? config_path : morvek_config_path();
  char *text = nullptr;
  size_t len = 0;
  if (!path || morvek_config_read_file(path, &text, &len) != 0 || !text) {
    free(text);
    return 0;
  }
  int added = 0;
  bool active = false;
  std::string name, cmd, ext, roots, args;
  bool have_cmd = false, have_ext = false;
  auto complete = [&]() {
    if (active && !name.empty() && have_cmd && have_ext) {
      morvek_lsp_user_server_t s{name.c_str(), cmd.c_str(), ext.c_str(), roots.empty() ? nullptr : roots.c_str(),
                                 args.empty() ? nullptr : args.c_str()};
      if (morvek_lsp_add_user_server(&s) == 0) added++;
    }
    active = false;
  };
  std::string_view all(text, len);
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.size() > 1023) line = line.substr(0, 1023);
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t')) line.remove_prefix(1);
    while (!line.empty() && strchr(" \t\r\n", line.back())) line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // A header of any kind closes the section before it, so keys under an unrelated header are not
    // taken for a server's.
    if (line[0] == '[') {
      complete();
      static const char kPrefix[] = "[lsp.servers.";
      // The prefix has 13 characters. In "[lsp.servers.zls]" the bracket is at 16, so the name is
      // the 3 characters from 13 on, "zls".
      size_t close = line.find(']');
      if (line.substr(0, sizeof kPrefix - 1) == kPrefix && close != std::string_view::npos &&
          close >= sizeof kPrefix - 1) {
        active = true;
        name = std::string(line.substr(sizeof kPrefix - 1, close - (sizeof kPrefix - 1)));
        cmd.clear(), ext.clear(), roots.clear(), args.clear();
        have_cmd = have_ext = false;
      }
      continue;
    }
    if (!active) continue;
    // Splits at the first equals sign, so a value may contain more: "args = --log=error" gives the
    // value "--log=error".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
    if (key == "cmd") cmd = value, have_cmd = true;
    else if (key == "extensions") ext = value, have_ext = true;
    else if (key == "root_markers") roots = value;
    else if (key == "args") args = value;
  }
  // The last section has no header after it to close it.
  complete();
  free(text);
  return added;
}

// ---- Finding servers ---------------------------------------------------------------

bool morvek_lsp_which(const char *command) {
  if (!command || !command[0]) return false;
  const char *path = getenv("PATH");
  if (!path || !path[0]) return false;
  std::string_view p = path;
  size_t i = 0;
  // An empty item stands for the current directory: with PATH "/usr/bin::/bin" the command is
  // tried in /usr/bin, then in ".", then in /bin.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string_view::npos) j = p.size();
    std::string cand = j == i ? std::string("./") + command : std::string(p.substr(i, j - i)) + "/" + command;
    if (cand.size() < 4096 && access(cand.c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

bool morvek_lsp_find_clangd(const char *explicit_path) {
  // A given path is tested alone; if it fails, PATH is not tried.
  if (explicit_path && explicit_path[0]) return access(explicit_path, X_OK) == 0;
  return morvek_lsp_which("clangd");
}

const morvek_lsp_server_def_t *morvek_lsp_first_available(const char *explicit_clangd) {
  for (const auto &d : s_lsp_builtin_servers) {
    if (morvek_lsp_is_disabled(d.name)) continue;
    bool found = &d == &s_lsp_builtin_servers[0] ? morvek_lsp_find_clangd(explicit_clangd) : morvek_lsp_which(d.command);
    if (found) return &d;
  }
  return nullptr;
}

static bool has_ext(const char *const *list, const char *ext) {
  size_t n = strlen(ext);
  for (; list && *list; list++)
    if (ieq(ext, n, *list)) return true;
  return false;
}

// Built-in servers are asked before user servers, so a user server gets a built-in extension only
// when that built-in one is disabled. The last dot counts: "x.d.ts" is looked up as ".ts". Whether
// the command is installed is not checked here.
const morvek_lsp_server_def_t *morvek_lsp_server_for_path(const char *path) {
  const char *dot = path ? strrchr(path, '.') : nullptr;
  if (!dot) return nullptr;
  Lock lock;
  for (const auto &d : s_lsp_builtin_servers)
    if (!morvek_lsp_is_disabled(d.name) && has_ext(d.extensions, dot)) return &d;
  morvek_lsp_state_t *st = lsp_state();
  if (!st) return nullptr;
  for (int i = 0; i < st->user_count; i++)
    if (!morvek_lsp_is_disabled(st->users[i].name) && has_ext(st->users[i].def.extensions, dot))
      return &st->users[i].def;
  return nullptr;
}

const char *morvek_lsp_server_name_for_path(const char *path) {
  const morvek_lsp_server_def_t *d = morvek_lsp_server_for_path(path);
  return d ? d->name : nullptr;
}

// Writes start to the output first, so 0 is returned with start itself when no marker is found.
// Otherwise the nearest directory wins: from "/w/app/src" a Cargo.toml in "/w/app" hides one in
// "/w".
int morvek_lsp_find_root(const char *start, const char *const *markers, char *out, size_t size) {
  if (!start || !start[0] || !out || !size) return -1;
  snprintf(out, size, "%s", start);
  if (!markers || !markers[0]) return 0;
  std::string dir = start;
  for (int depth = 0; depth < 64; depth++) {
    for (const char *const *m = markers; *m; m++) {
      std::string cand = dir + "/" + *m;
      struct stat st;
      if (cand.size() < 4096 && stat(cand.c_str(), &st) == 0) {
        snprintf(out, size, "%s", dir.c_str());
        return 0;
      }
    }
    // Stops below the file system root: for "/w" the slash is at 0, so "/" is not searched.
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  return 0;
}

int morvek_lsp_root_for_path(const char *path, const char *start, char *out, size_t size) {
  if (!out || !size || !start || !start[0]) return -1;
  const morvek_lsp_server_def_t *d = morvek_lsp_server_for_path(path);
  return morvek_lsp_find_root(start, d ? d->root_markers : nullptr, out, size);
}

// ---- Arguments --------------------------------------------------------------------------

static int add_arg(char **argv, int next, int cap, const char *arg) {
  // Keeps one place for the final null: with cap 8 the last argument goes to index 6. A negative
  // index is passed through, so calls can be chained and checked once.
  if (next < 0 || next + 1 >= cap) return -1;
  argv[next] = (char *)arg;
  return next + 1;
}

int morvek_lsp_argv_stdio(char **argv, int next, int cap, char *, size_t) {
  return add_arg(argv, next, cap, "--stdio");
}

int morvek_lsp_argv_start(char **argv, int next, int cap, char *, size_t) {
  return add_arg(argv, next, cap, "start");
}

int morvek_lsp_argv_clangd(char **argv, int next, int cap, char *scratch, size_t scratch_size) {
  std::string db;
  char cwd[4032];
  if (getcwd(cwd, sizeof cwd)) {
    std::string dir = cwd;
    // Looks in the working directory and up to four parents, in each one first directly and then
    // in build.
    for (int i = 0; i < 5 && db.empty(); i++) {
      struct stat st;
      if (stat((dir + "/compile_commands.json").c_str(), &st) == 0) db = dir;
      else if (stat((dir + "/build/compile_commands.json").c_str(), &st) == 0) db = dir + "/build";
      size_t slash = dir.rfind('/');
      if (slash == std::string::npos) break;
      dir = slash == 0 ? "/" : dir.substr(0, slash);
    }
  }
  const char *bg = getenv("MORVEK_LSP_BACKGROUND_INDEX");
  bool index;
  // A set variable decides alone, and text other than the four words means off. Unset or empty,
  // indexing is on only when a compile database was found.
  if (bg && bg[0]) {
    index = false;
    for (const char *yes : {"1", "on", "yes", "true"})
      if (ieq(bg, strlen(bg), yes)) index = true;
  } else {
    index = !db.empty();
  }
  next = add_arg(argv, next, cap, index ? "--background-index=true" : "--background-index=false");
  next = add_arg(argv, next, cap, "--log=error");
  if (next < 0) return -1;
  if (!db.empty()) {
    // A returned length that reaches the buffer size means the text was cut, and a cut directory
    // name must not be passed on. The argument points into scratch, so the caller keeps that
    // buffer until the spawn.
    if (!scratch || (size_t)snprintf(scratch, scratch_size, "--compile-commands-dir=%s", db.c_str()) >= scratch_size)
      return -1;
    next = add_arg(argv, next, cap, scratch);
  }
  return next;
}

// ---- Starting and stopping ---------------------------------------------------------------

int morvek_lsp_spawn(morvek_lsp_slot_t *slot) {
  if (!slot) return MORVEK_ERR_LSP_START;
  const morvek_lsp_server_def_t *def = slot->def ? slot->def : &s_lsp_builtin_servers[0];
  // Room for the command, up to six arguments and the final null.
  char *argv[8] = {};
  // The longest clangd option fits: 23 characters of option name, at most 4031 of directory and 6
  // for "/build" make 4060.
  char scratch[4200];
  argv[0] = (char *)def->command;
  int next = 1;
  if (def->argv_builder) {
    next = def->argv_builder(argv, next, 8, scratch, sizeof scratch);
    if (next < 0) return MORVEK_ERR_LSP_START;
  } else if (def->args) {
    for (const char *const *a = def->args; *a; a++) {
      if (next >= 7) return MORVEK_ERR_LSP_START;
      argv[next++] = (char *)*a;
    }
  }
  argv[next] = nullptr;
  morvek_arena_ptr arena(morvek_arena_new(0));
  // The environment lives in the arena, which must outlast the spawn below. If it cannot be built,
  // the server is not started.
  char **env = arena ? morvek_ext_child_env(arena.get(), nullptr, nullptr, 0) : nullptr;
  if (!env) return MORVEK_ERR_LSP_START;
  pid_t pid = -1;
  int in = -1, out = -1;
  if (morvek_sys_spawn_pipes(def->command, argv, 1, env, &pid, &in, &out) != 0) return MORVEK_ERR_LSP_START;
  slot->pid = pid;
  slot->to_server = in;
  slot->from_server = out;
  return 0;
}

// The order is fixed by the protocol: the request, its answer, then the "initialized"
// notification. A failure leaves the process running, and the caller tears the slot down.
int morvek_lsp_initialize(morvek_lsp_slot_t *slot) {
  if (!slot) return MORVEK_ERR_LSP_IO;
  const morvek_lsp_server_def_t *def = slot->def ? slot->def : &s_lsp_builtin_servers[0];
  char cwd[4096], root[4096];
  if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "/");
  morvek_lsp_find_root(cwd, def->root_markers, root, sizeof root);
  char uri[MORVEK_LSP_URI_MAX];
  if (morvek_lsp_uri_from_path(root, uri, sizeof uri) < 0) return MORVEK_ERR_LSP_IO;
  char *quri = morvek_lsp_json_quote(uri, strlen(uri));
  if (!quri) return MORVEK_ERR_LSP_IO;
  std::string params = "{\"processId\":" + std::to_string((long long)getpid()) + ",\"rootUri\":" + quri +
                       ",\"capabilities\":{\"general\":{\"positionEncodings\":[\"utf-8\",\"utf-16\"]},"
                       "\"textDocument\":{\"diagnostic\":{\"dynamicRegistration\":false},"
                       "\"hover\":{\"contentFormat\":[\"markdown\",\"plaintext\"]},\"definition\":{},"
                       "\"references\":{}}},\"clientInfo\":{\"name\":\"morvek\",\"version\":\"0\"}}";
  free(quri);
  int id = 0;
  int rc = morvek_lsp_send_request(slot, "initialize", params.c_str(), &id);
  if (rc != 0) return rc;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return MORVEK_ERR_LSP_IO;
  const morvek_json_value_t *res = nullptr;
  rc = morvek_lsp_wait_response(slot, id, arena.get(), &res, MORVEK_LSP_REQUEST_MS);
  if (rc != 0) return rc;
  // The answer "utf-8" clears utf16 and "utf-16" sets it; another name is an error in both modes.
  // A server that names no encoding is refused only when this variable starts with 1.
  const char *strict = getenv("MORVEK_LSP_STRICT_ENCODING");
  bool strict_on = strict && strict[0] == '1';
  const morvek_json_value_t *caps = morvek_json_object_get(res, "capabilities");
  const char *enc = morvek_json_as_string(morvek_json_object_get(caps, "positionEncoding"), nullptr);
  // Without an answer the protocol's default holds: UTF-16 code units.
  if (enc && strcmp(enc, "utf-8") == 0) slot->utf16 = 0;
  else if (enc && strcmp(enc, "utf-16") == 0) slot->utf16 = 1;
  else if (enc || strict_on) return MORVEK_ERR_LSP_ENCODING;
  else slot->utf16 = 1;
  slot->pull_diagnostics = morvek_json_object_get(caps, "diagnosticProvider") ? 1 : 0;
  if (morvek_lsp_send_notification(slot, "initialized", "{}") != 0) return MORVEK_ERR_LSP_IO;
  return 0;
}

// Leaves the freed pointers in place, so both callers wipe the slot right afterwards.
static void free_slot_heap(morvek_lsp_slot_t *slot) {
  free(slot->rbuf);
  for (int i = 0; i < slot->doc_count; i++) {
    free(slot->docs[i].diagnostics);
    free(slot->docs[i].text);
  }
}

void lsp_slot_teardown(morvek_lsp_slot_t *slot) {
  if (!slot) return;
  // A wiped slot has 0 in both descriptors, and closing those would close standard input. A
  // positive pid shows that the pipes belong to the slot.
  if (slot->pid > 0) {
    if (slot->to_server >= 0) close(slot->to_server);
    if (slot->from_server >= 0) close(slot->from_server);
    if (morvek_sys_try_wait(slot->pid, nullptr, nullptr) == 0) {
      morvek_sys_kill(slot->pid, SIGKILL);
      while (waitpid(slot->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  free_slot_heap(slot);
  memset(slot, 0, sizeof *slot);
}

// The paths must be saved before the teardown, which frees the documents. The start count is left
// alone, so the limit on starts holds across restarts.
void lsp_slot_reap_if_gone(morvek_lsp_slot_t *slot) {
  if (!slot || !slot->gone || slot->pid <= 0) return;
  int idx = lsp_def_index(slot->def);
  if (idx >= 0 && g_state) {
    auto &list = g_state->reopen[idx];
    list.clear();
    for (int i = 0; i < slot->doc_count; i++)
      if (slot->docs[i].opened) {
        char *p = nullptr;
        morvek_arena_ptr a(morvek_arena_new(0));
        if (a && (p = morvek_lsp_path_from_uri(a.get(), slot->docs[i].uri))) list.emplace_back(p);
      }
  }
  lsp_slot_teardown(slot);
}

morvek_lsp_slot_t *morvek_lsp_server_slot(const morvek_lsp_server_def_t *def) {
  Lock lock;
  morvek_lsp_state_t *st = lsp_state();
  g_start_error = MORVEK_ERR_LSP_NO_SERVER;
  if (!st || !def || !st->arena) return nullptr;
  for (auto &s : st->slots)
    if (s.live && s.def == def) return &s;
  int idx = lsp_def_index(def);
  // Counts starts per definition over the life of the state. A missing command does not count, but
  // a failed handshake does, since the counter goes up before initialize.
  if (idx < 0 || st->starts[idx] >= MORVEK_LSP_MAX_STARTS) return nullptr;
  morvek_lsp_slot_t *slot = nullptr;
  for (auto &s : st->slots)
    if (!s.live) {
      slot = &s;
      break;
    }
  if (!slot) return nullptr;
  lsp_slot_teardown(slot);
  slot->def = def;
  slot->arena = st->arena;
  // Descriptor 0 is valid, so "none" has to be -1.
  slot->to_server = slot->from_server = -1;
  // Nothing is owned yet at this point, so wiping is enough; after the spawn a failure needs the
  // full teardown.
  if (!morvek_lsp_which(def->command) || morvek_lsp_spawn(slot) != 0) {
    memset(slot, 0, sizeof *slot);
    return nullptr;
  }
  st->starts[idx]++;
  if (int rc = morvek_lsp_initialize(slot); rc != 0) {
    g_start_error = rc;
    lsp_slot_teardown(slot);
    return nullptr;
  }
  slot->live = 1;
  // A successor of a server that died gets the documents it had open.
  std::vector<std::string> reopen;
  // The swap empties the stored list, so a path is handed over once.
  reopen.swap(st->reopen[idx]);
  for (const auto &path : reopen) {
    char uri[MORVEK_LSP_URI_MAX];
    if (morvek_lsp_uri_from_path(path.c_str(), uri, sizeof uri) >= 0)
      morvek_lsp_did_open(slot, path.c_str(), uri, nullptr);
  }
  // Opening the documents can show that the new server has died as well. Those marked open are
  // then saved again for the next attempt.
  if (slot->gone) {
    lsp_slot_reap_if_gone(slot);
    return nullptr;
  }
  return slot;
}

morvek_lsp_slot_t *morvek_lsp_server_for_file(const char *path) {
  Lock lock;
  g_start_error = MORVEK_ERR_LSP_NO_SERVER;
  const morvek_lsp_server_def_t *def = morvek_lsp_server_for_path(path);
  return def ? morvek_lsp_server_slot(def) : nullptr;
}

// Asks first and forces later: up to 1500 ms for the shutdown answer, then about 1500 ms for the
// exit, polled every 20 ms, then SIGKILL. The reading end is closed last, so a server that still
// writes while it exits does not hit a broken pipe.
static void stop_slot(morvek_lsp_slot_t *slot) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  int id = 0;
  if (arena && morvek_lsp_send_request(slot, "shutdown", "null", &id) == 0)
    morvek_lsp_wait_response(slot, id, arena.get(), nullptr, 1500);
  morvek_lsp_send_notification(slot, "exit", "null");
  close(slot->to_server);
  slot->to_server = -1;
  int64_t t0 = morvek_sys_now_ms();
  for (;;) {
    int r = morvek_sys_try_wait(slot->pid, nullptr, nullptr);
    if (r != 0) break;
    if (morvek_sys_now_ms() - t0 > 1500) {
      morvek_sys_kill(slot->pid, SIGKILL);
      while (waitpid(slot->pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    struct timespec ts = {0, 20 * 1000000};
    nanosleep(&ts, nullptr);
  }
  close(slot->from_server);
  free_slot_heap(slot);
  memset(slot, 0, sizeof *slot);
}

void morvek_lsp_shutdown_servers(morvek_lsp_state_t *state) {
  if (!state) return;
  Lock lock;
  for (auto &s : state->slots) {
    if (s.live) stop_slot(&s);
    else if (s.pid > 0) lsp_slot_teardown(&s);
  }
  // Comes after the servers were stopped because a slot's def may point into this table.
  for (int i = 0; i < state->user_count; i++) free_user(&state->users[i]);
  state->user_count = 0;
}

void morvek_lsp_shutdown_state(morvek_lsp_state_t *state) {
  if (!state) return;
  Lock lock;
  morvek_lsp_shutdown_servers(state);
  // Cleared before the delete, so lsp_state cannot hand out a freed object.
  if (state == g_state) g_state = nullptr;
  delete state;
}

void morvek_lsp_shutdown(void) {
  if (!g_state) return;  // nothing ever used the client (every applet run)
  Lock lock;
  morvek_lsp_shutdown_state(g_state);
  g_state = nullptr;
}

int morvek_lsp_server_pids(int *out, int cap) {
  Lock lock;
  int n = 0;
  if (g_state)
    for (auto &s : g_state->slots)
      if (s.live && n < cap) out[n++] = s.pid;
  return n;
}

// ---- One call ----------------------------------------------------------------------------

LspCall::LspCall() {
  morvek_lsp_lock();
  scratch_ = morvek_arena_new(0);
}

// A server that died during the call is cleared here, so slots the call is using stay in place
// until its end. The unlock comes last because the cleanup changes shared state.
LspCall::~LspCall() {
  if (g_state)
    for (auto &s : g_state->slots) lsp_slot_reap_if_gone(&s);
  morvek_arena_free(scratch_);
  morvek_lsp_unlock();
}
