// The MCP client core: starts the configured servers, shakes hands, turns
// their tools into "server:tool" records, forwards calls, refreshes, checks
// health and stops everything. One lock per server slot covers a request and
// its reply; the registry lock covers start, refresh, health check and stop.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "ext/mcp.h"
#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"
#include "runtime/term/init_tracker.h"
#include "runtime/term/spinner.h"
#include "runtime/text/wildmatch.h"
#include "words/version.h"

// Keeps the process-wide table of connected servers and their tools, and talks to each server
// through its transport, stdio or HTTP. Init loads the config, and start fills one slot per
// server: open, handshake, then import, which registers records whose user data points into this
// table. A tool call runs from such a record to its slot, sends the request there and hands the
// text back. Refresh and health check drop the records and import them again, reusing the same
// entries. Where both locks are held, the registry's is taken before the slot's.
struct morvek_mcp_registry_t {
  morvek_mcp_server_t servers[MORVEK_MCP_MAX_SERVERS];
  int32_t server_count;
  morvek_tool_def_t tools[MORVEK_MCP_MAX_TOOLS];
  // Entry k belongs to tools[k], whose user_data points at it, so the array must stay in place
  // while records are registered.
  morvek_mcp_call_ctx_t ctx[MORVEK_MCP_MAX_TOOLS];
  int32_t tool_count;
  // Owns the names, groups, descriptions and schemas of the registered records; free it only after
  // they are unregistered.
  morvek_arena_t *strings;
  morvek_mutex_t *lock;  // recursive: import runs under start, refresh and health check
};

namespace {

// Null until the first start and again after shutdown; readers take null to mean no servers.
morvek_mcp_registry_t *s_reg = nullptr;
// Guards the registry pointer itself (made and freed once per start/stop).
morvek_mutex_t *s_reg_ptr_lock = morvek_mutex_new(0);

// Used by the health probe in place of the server's own timeout_ms. The restart message spells out
// "5s", so the two change together.
constexpr int kHealthMs = 5000;

struct free_deleter {
  void operator()(char *p) const { free(p); }
};
using heap_buf = std::unique_ptr<char, free_deleter>;
// May return null, so callers test it. The unique_ptr frees the buffer on each early return.
heap_buf new_buf() { return heap_buf(static_cast<char *>(malloc(MORVEK_MCP_BUF))); }

// A null mutex is passed over on both ends. Copying is deleted because a second guard on the same
// mutex would unlock it twice.
struct lock_guard {
  morvek_mutex_t *m;
  explicit lock_guard(morvek_mutex_t *mm) : m(mm) {
    if (m) morvek_mutex_lock(m);
  }
  ~lock_guard() {
    if (m) morvek_mutex_unlock(m);
  }
  lock_guard(const lock_guard &) = delete;
  lock_guard &operator=(const lock_guard &) = delete;
};

morvek_mcp_registry_t *registry() {
  lock_guard g(s_reg_ptr_lock);
  return s_reg;
}

// The test and the creation share one hold of the lock, so two threads cannot each make a
// registry. If creation fails the pointer stays null and the next call tries again.
morvek_mcp_registry_t *registry_get_or_make() {
  lock_guard g(s_reg_ptr_lock);
  if (!s_reg) s_reg = morvek_mcp_registry_new();
  return s_reg;
}

// Empties a slot for reuse; its lock stays.
void clear_slot(morvek_mcp_server_t *s) {
  // The caller holds this lock while the slot is wiped, so the pointer has to survive the memset.
  morvek_mutex_t *lock = s->lock;
  memset(static_cast<void *>(s), 0, sizeof *s);
  s->lock = lock;
  // Zero is a valid descriptor, so after the memset both must become -1, or close_fd would close
  // standard input.
  s->wfd = -1;
  s->rfd = -1;
}

void close_fd(int32_t &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Unregisters a server's records and empties its list.
void unregister_server(morvek_mcp_server_t *s) {
  for (int i = 0; i < s->registered_count; i++) morvek_tools_unregister(s->registered[i]);
  s->registered_count = 0;
}

// The records' strings live in the arena, so they are unregistered before it is freed. With
// strings null the next import makes a new arena, and with tool_count at 0 it fills the table from
// the start.
void unregister_all(morvek_mcp_registry_t *r) {
  for (int i = 0; i < r->server_count; i++) unregister_server(&r->servers[i]);
  r->tool_count = 0;
  morvek_arena_free(r->strings);
  r->strings = nullptr;
}

// A handshake that failed: the child goes at once, without the polite wait.
void drop_started(morvek_mcp_server_t *s) {
  // A server without a child has pid 0, and a kill on 0 would reach our own process group.
  if (s->pid > 0) {
    morvek_sys_kill(s->pid, SIGKILL);
    int st;
    // Reaps the child so that no zombie stays behind; a wait broken by a signal is simply
    // repeated.
    while (waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(s->wfd);
  close_fd(s->rfd);
  free(s->rbuf);
  s->rbuf = nullptr;
  s->pid = 0;
}

// Zero and negative values mean "not set" and give the default; values above the maximum are cut
// to it.
int32_t timeout_of(int32_t t) {
  if (t > MORVEK_MCP_TIMEOUT_MAX) return MORVEK_MCP_TIMEOUT_MAX;
  return t > 0 ? t : MORVEK_MCP_TIMEOUT_DEFAULT;
}

// Folds only A to Z and ignores the locale; other bytes, such as those of UTF-8 letters, must be
// equal as they stand.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A whole token of the name (runs of ASCII letters and digits) equals the word.
bool name_holds(const char *name, const char *word) {
  // A null name holds no word, so a server without a name adds nothing to the risk. As an example,
  // "stop_job" splits into "stop" and "job" and holds "stop", while "stopwatch" is one token and
  // does not.
  if (!name) return false;
  const char *p = name;
  while (*p) {
    while (*p && !is_alnum(*p)) p++;
    const char *b = p;
    while (*p && is_alnum(*p)) p++;
    if (p > b && ascii_ieq(std::string_view(b, static_cast<size_t>(p - b)), word)) return true;
  }
  return false;
}

bool text_contains(const char *text, const char *word) {
  if (!text) return false;
  size_t wl = strlen(word), tl = strlen(text);
  // Written as a sum because the sizes are unsigned: with a 6-letter word and a 4-letter text, tl
  // - wl would wrap to a huge number, while 0 + 6 <= 4 just ends the loop.
  for (size_t i = 0; i + wl <= tl; i++)
    if (ascii_ieq(std::string_view(text + i, wl), word)) return true;
  return false;
}

const char *const s_critical_words[] = {"admin", "root", "sudo", "exec", "eval", "shell"};
const char *const s_destructive_words[] = {
    "delete",   "remove",    "drop",     "destroy",    "purge",  "wipe",     "revoke",   "truncate", "forget",
    "clear",    "cancel",    "unsubscribe", "archive", "rollback", "overwrite", "kill",   "terminate", "stop",
    "shutdown", "expire",    "invalidate", "send",     "post",   "publish",  "deploy",   "push",     "charge",
    "pay",      "payment",   "transfer", "withdraw",   "email",  "sms",      "notify"};

// The call's own wait result as the model sees it.
const char *call_failure_text(int rc, const char *err) {
  switch (rc) {
    case MORVEK_ERR_MCP_SERVER:
      return err && *err ? err : "MCP tool call failed";
    case MORVEK_ERR_MCP_TIMEOUT:
      return "MCP response timeout";
    case MORVEK_ERR_MCP_HTTP:
      return "MCP HTTP request failed";
    case -4:
      return "MCP call interrupted";
    default:
      // A receive that knows more (an over-long reply) says so.
      return err && *err ? err : "MCP protocol error";
  }
}

}  // namespace

// ---- Messages ---------------------------------------------------------------------

int morvek_mcp_parse_reply(const char *line, int want_id, morvek_arena_t *arena, const morvek_json_value_t **result,
                           const char **err) {
  // Both outputs are cleared first, so they are null on each return that does not set them.
  // Returns 0 for our result, -1 for an error reply to our id, and 1 for a line that is not our
  // reply. The result points into the parsed tree and lasts as long as the arena.
  if (result) *result = nullptr;
  if (err) *err = nullptr;
  const morvek_json_value_t *root = nullptr;
  if (!line || !arena || morvek_json_parse(line, 0, arena, &root) != 0 || root->type != MORVEK_JSON_OBJECT) return 1;
  // A message with a method is the server's request or notification, never
  // our reply: its ids count up like ours and may equal the one we wait for.
  if (morvek_json_object_get(root, "method")) return 1;
  const morvek_json_value_t *id = morvek_json_object_get(root, "id");
  if (!id) return 1;
  // An id sent back as 7 or as 7.0 matches 7. An id of another type, such as the string "7",
  // becomes -1, which our ids never equal since they count up from 1.
  double v = id->type == MORVEK_JSON_INT ? static_cast<double>(id->integer)
             : id->type == MORVEK_JSON_DOUBLE ? id->number
                                              : -1;
  if (v != static_cast<double>(want_id)) return 1;
  if (const morvek_json_value_t *res = morvek_json_object_get(root, "result")) {
    if (result) *result = res;
    return 0;
  }
  if (err) {
    const morvek_json_value_t *e = morvek_json_object_get(root, "error");
    const char *msg = morvek_json_as_string(morvek_json_object_get(e, "message"), nullptr);
    *err = morvek_arena_strdup(arena, msg && *msg ? msg : "MCP server returned an error response");
  }
  return -1;
}

// Gives the reply line for a request from the server, or null when none is due: a notification has
// no id and a reply has no method. The id is written back as the parsed value, so a string id
// stays a string. The empty roots list fits the roots capability sent in the handshake, and
// methods not handled here get an error, so the server is not left waiting.
const char *morvek_mcp_server_request_answer(const char *line, morvek_arena_t *arena) {
  const morvek_json_value_t *root = nullptr;
  if (!line || !arena || morvek_json_parse(line, 0, arena, &root) != 0 || root->type != MORVEK_JSON_OBJECT)
    return nullptr;
  const morvek_json_value_t *id = morvek_json_object_get(root, "id");
  const char *method = morvek_json_as_string(morvek_json_object_get(root, "method"), nullptr);
  if (!id || !method) return nullptr;
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "jsonrpc");
  morvek_json_writer_string(w, "2.0");
  morvek_json_writer_key(w, "id");
  morvek_json_writer_value(w, id);
  if (strcmp(method, "roots/list") == 0) {
    morvek_json_writer_key(w, "result");
    morvek_json_writer_raw(w, "{\"roots\":[]}");
  } else if (strcmp(method, "ping") == 0) {
    morvek_json_writer_key(w, "result");
    morvek_json_writer_raw(w, "{}");
  } else {
    morvek_json_writer_key(w, "error");
    morvek_json_writer_raw(w, "{\"code\":-32601,\"message\":\"Method not found\"}");
  }
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

// ---- Filter and risk --------------------------------------------------------------

bool morvek_mcp_tool_filter(const char *name, char *const *include, size_t ninclude, char *const *exclude,
                            size_t nexclude) {
  // An empty include list lets every name through, and exclude has the last word. With include
  // "get_*" and exclude "get_key", "get_user" passes, "get_key" is dropped by the exclude and
  // "set_user" already fails the include. Null patterns are skipped.
  if (!name || !*name) return false;
  if (include && ninclude > 0) {
    bool hit = false;
    for (size_t i = 0; i < ninclude && !hit; i++)
      hit = include[i] && morvek_wildmatch_match(include[i], name, 0) == MORVEK_WILDMATCH_MATCH;
    if (!hit) return false;
  }
  for (size_t i = 0; exclude && i < nexclude; i++)
    if (exclude[i] && morvek_wildmatch_match(exclude[i], name, 0) == MORVEK_WILDMATCH_MATCH) return false;
  return true;
}

// Returns 3 when the server or tool name holds a critical word, 2 for a destructive word or a
// telling description, and 1 otherwise; destructive is set for 2 and 3. The server's name counts
// too, so all tools of a server called "admin" get 3.
int morvek_mcp_tool_risk(const char *server, const char *tool, const char *description, int *destructive) {
  if (destructive) *destructive = 0;
  if (!tool || !*tool) return 1;
  for (const char *w : s_critical_words)
    if (name_holds(server, w) || name_holds(tool, w)) {
      if (destructive) *destructive = 1;
      return 3;
    }
  // Descriptions are searched for substrings, not whole tokens, so short words are left out:
  // "post" would hit "postal" and "exec" would hit "execute". From the critical list only "admin"
  // and "shell" are long enough, and in a description they raise the risk to 2, not 3.
  bool risky = false;
  for (const char *w : s_destructive_words)
    risky = risky || name_holds(server, w) || name_holds(tool, w) || (strlen(w) >= 6 && text_contains(description, w));
  for (const char *w : s_critical_words)
    risky = risky || (strlen(w) >= 5 && text_contains(description, w));
  if (!risky) return 1;
  if (destructive) *destructive = 1;
  return 2;
}

// ---- Registry ---------------------------------------------------------------------

morvek_mcp_registry_t *morvek_mcp_registry_new(void) {
  auto *r = static_cast<morvek_mcp_registry_t *>(calloc(1, sizeof(morvek_mcp_registry_t)));
  if (!r) return nullptr;
  // The registry lock is made with 1 and the slot locks with 0. Import relies on this: it takes
  // the registry lock again under its callers, but leaves the slot lock to them.
  r->lock = morvek_mutex_new(1);
  bool ok = r->lock != nullptr;
  for (auto &s : r->servers) {
    // After one failure the remaining locks are not made and the whole registry is undone below,
    // so a caller gets a complete registry or null.
    s.lock = ok ? morvek_mutex_new(0) : nullptr;
    ok = ok && s.lock;
    s.wfd = s.rfd = -1;
  }
  if (!ok) {
    for (auto &s : r->servers) morvek_mutex_free(s.lock);
    morvek_mutex_free(r->lock);
    free(r);
    return nullptr;
  }
  return r;
}

void morvek_mcp_registry_free(morvek_mcp_registry_t *r) {
  if (!r) return;
  morvek_mutex_lock(r->lock);
  for (int i = 0; i < r->server_count; i++) {
    morvek_mcp_server_t *s = &r->servers[i];
    lock_guard g(s->lock);
    // Records go before the connection and the memory: their user data points into this registry
    // and their names into its arena.
    unregister_server(s);
    morvek_mcp_server_close(s);
    close_fd(s->rfd);
  }
  r->server_count = 0;
  r->tool_count = 0;
  morvek_arena_free(r->strings);
  r->strings = nullptr;
  // Each lock must be released before it is freed; the slot guards have already ended with their
  // loop passes.
  morvek_mutex_unlock(r->lock);
  for (auto &s : r->servers) morvek_mutex_free(s.lock);
  morvek_mutex_free(r->lock);
  free(r);
}

int morvek_mcp_server_count(void) {
  morvek_mcp_registry_t *r = registry();
  if (!r) return 0;
  lock_guard g(r->lock);
  return r->server_count;
}

const char *morvek_mcp_server_name(int index) {
  morvek_mcp_registry_t *r = registry();
  if (!r) return nullptr;
  lock_guard g(r->lock);
  if (index < 0 || index >= r->server_count) return nullptr;
  // This is the pointer taken from the config, not a copy; the lock covers the lookup only.
  return r->servers[index].name;
}

void morvek_mcp_summary_names(char *buf, size_t cap) {
  if (!buf || cap == 0) return;
  buf[0] = '\0';
  size_t len = 0;
  int count = morvek_mcp_server_count();
  for (int i = 0; i < count; i++) {
    const char *n = morvek_mcp_server_name(i);
    if (!n) continue;
    size_t nl = strlen(n);
    // Keeps the line near 92 bytes. At len 90 a 3-byte name makes 93, so an ellipsis takes its
    // place and the list ends. The separator is not counted, so len can reach 94; past 91 the list
    // ends without an ellipsis. A first name over 92 bytes leaves only the ellipsis.
    if (len + nl > 92) {
      if (len <= 91) snprintf(buf + len, cap - len, "…");
      break;
    }
    len += static_cast<size_t>(snprintf(buf + len, cap - len, "%s%s", len ? ", " : "", n));
    // snprintf returns the length it wanted to write, so len can pass cap when the text is cut.
    // Going on would wrap cap - len.
    if (len >= cap) break;
  }
  if (!buf[0]) snprintf(buf, cap, "?");
}

// ---- Handshake and tools ----------------------------------------------------------

int morvek_mcp_initialize(morvek_mcp_server_t *s, morvek_arena_t *arena) {
  if (!s || !s->transport || !arena) return MORVEK_ERR_MCP_PROTOCOL;
  heap_buf line = new_buf();
  if (!line) return -12;
  // No "sampling" member: we offer none, and servers reject a null there.
  char params[256];
  snprintf(params, sizeof params,
           "{\"protocolVersion\":\"2024-11-05\",\"capabilities\":{\"roots\":{\"listChanged\":false}},"
           "\"clientInfo\":{\"name\":\"morvek\",\"version\":\"%s\"}}",
           MORVEK_VERSION);
  int id = s->next_id++;
  int rc = s->transport->request(s, id, "initialize", params);
  if (rc < 0) return rc == -4 ? -4 : MORVEK_ERR_MCP_PROTOCOL;
  const morvek_json_value_t *result = nullptr;
  rc = s->transport->receive(s, line.get(), MORVEK_MCP_BUF, s->timeout_ms, id, arena, &result, nullptr);
  if (rc != 0) return rc;
  if (!result) return MORVEK_ERR_MCP_PROTOCOL;
  // Goes out only after a good reply to initialize, as the protocol asks, and before the first
  // tools/list.
  s->transport->notify(s, "notifications/initialized", nullptr);
  return 0;
}

// The caller must hold the slot's lock, since next_id and the transport are used here without
// taking it. Returns the number of tools registered; if a later page fails, those already imported
// stay and their count is returned, and an error code comes back only when there are none.
int morvek_mcp_import_tools(morvek_mcp_server_t *s, int index, morvek_arena_t *) {
  morvek_mcp_registry_t *r = registry_get_or_make();
  if (!r || !s || !s->transport) return -12;
  lock_guard g(r->lock);
  if (!r->strings && !(r->strings = morvek_arena_new(0))) return -12;
  heap_buf line = new_buf();
  if (!line) return -12;
  morvek_arena_t *sa = r->strings;
  int count = 0;
  const char *params = "{}";
  std::string cursor_params;
  while (true) {
    int id = s->next_id++;
    if (s->transport->request(s, id, "tools/list", params) < 0) return count ? count : MORVEK_ERR_MCP_PROTOCOL;
    // One arena per page, freed at the end of each pass, so a long listing does not pile up in
    // memory. Whatever must outlast the page is copied into the registry's arena.
    morvek_arena_ptr page(morvek_arena_new(0));
    if (!page) return count ? count : -12;
    const morvek_json_value_t *result = nullptr;
    int rc = s->transport->receive(s, line.get(), MORVEK_MCP_BUF, s->timeout_ms, id, page.get(), &result, nullptr);
    if (rc != 0 || !result) return count ? count : MORVEK_ERR_MCP_TIMEOUT;
    const morvek_json_value_t *tools = morvek_json_object_get(result, "tools");
    for (size_t i = 0; tools && tools->type == MORVEK_JSON_ARRAY && i < tools->array.count; i++) {
      const morvek_json_value_t *t = &tools->array.items[i];
      if (t->type != MORVEK_JSON_OBJECT) continue;
      const char *tname = morvek_json_as_string(morvek_json_object_get(t, "name"), nullptr);
      if (!tname || !*tname || !morvek_mcp_tool_filter(tname, s->include, s->include_count, s->exclude, s->exclude_count))
        continue;
      if (r->tool_count >= MORVEK_MCP_MAX_TOOLS) break;
      // Beyond 64 a record could not be unregistered again: left out.
      if (s->registered_count >= MORVEK_MCP_MAX_SERVER_TOOLS) break;
      // The entry is claimed only once registration succeeds and tool_count goes up. After a
      // failed copy or registration, the next tool overwrites the same entry.
      int k = r->tool_count;
      morvek_tool_def_t *d = &r->tools[k];
      morvek_mcp_call_ctx_t *c = &r->ctx[k];
      *d = morvek_tool_def_t{};
      c->server = index;
      // The bare name is kept for the server; the model sees the prefixed one. Tool "read" of
      // server "files" is registered as "files:read" in group "mcp:files", but the call sends
      // "read".
      snprintf(c->tool, sizeof c->tool, "%s", tname);
      const char *desc = morvek_json_as_string(morvek_json_object_get(t, "description"), "");
      const morvek_json_value_t *schema = morvek_json_object_get(t, "inputSchema");
      const char *params_text = "{\"type\":\"object\",\"properties\":{}}";
      if (schema && (schema->type == MORVEK_JSON_OBJECT || schema->type == MORVEK_JSON_ARRAY)) {
        morvek_json_writer_t *w = morvek_json_writer_new(page.get());
        morvek_json_writer_value(w, schema);
        const char *txt = morvek_json_writer_finish(w);
        params_text = txt ? txt : "{\"type\":\"object\"}";
      }
      char namebuf[320];
      snprintf(namebuf, sizeof namebuf, "%s:%s", s->name ? s->name : "", tname);
      char *full = morvek_arena_strdup(sa, namebuf);
      char groupbuf[96];
      snprintf(groupbuf, sizeof groupbuf, "mcp:%s", s->name ? s->name : "");
      char *group = morvek_arena_strdup(sa, groupbuf);
      char *description = morvek_arena_strdup(sa, desc);
      char *parameters = morvek_arena_strdup(sa, params_text);
      if (!full || !group || !description || !parameters) continue;
      int destructive = 0;
      d->name = full;
      d->description = description;
      d->parameters = parameters;
      d->handler = morvek_mcp_tool_handler;
      d->user_data = c;
      d->risk = morvek_mcp_tool_risk(s->name, tname, desc, &destructive);
      d->destructive = static_cast<uint8_t>(destructive);
      d->mcp = 1;
      d->no_persist = 1;
      d->group = group;
      if (morvek_tools_register(d) != 0) continue;
      r->tool_count++;
      // unregister_server finds records by this full name, so each registered tool needs its entry
      // here.
      snprintf(s->registered[s->registered_count++], sizeof s->registered[0], "%s", full);
      count++;
    }
    const char *next = morvek_json_as_string(morvek_json_object_get(result, "nextCursor"), nullptr);
    if (!next || !*next) return count;
    morvek_json_writer_t *w = morvek_json_writer_new(page.get());
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "cursor");
    morvek_json_writer_string(w, next);
    morvek_json_writer_end_object(w);
    const char *txt = morvek_json_writer_finish(w);
    if (!txt) return count;
    // Copied because txt lies in the page arena, which is freed before the next request reads
    // params.
    cursor_params = txt;
    params = cursor_params.c_str();
  }
}

int morvek_mcp_start_servers(const morvek_mcp_server_config_t *defs, size_t count, morvek_arena_t *arena) {
  morvek_mcp_registry_t *r = registry_get_or_make();
  if (!r) return -12;
  lock_guard g(r->lock);
  int total = 0;
  for (size_t i = 0; defs && i < count && r->server_count < MORVEK_MCP_MAX_SERVERS; i++) {
    const morvek_mcp_server_config_t &d = defs[i];
    // Takes a definition only if exactly one of command and url is set: with both or neither, the
    // two negations are equal and it is skipped.
    if (!d.name || !d.command == !d.url) continue;
    // The index is not used up until the handshake succeeds, so a server that fails leaves its
    // slot to the next definition and the table has no gaps.
    int index = r->server_count;
    morvek_mcp_server_t *s = &r->servers[index];
    lock_guard sg(s->lock);
    clear_slot(s);
    // The slot keeps the config's pointers, here and for the lists below, so the strings and
    // arrays behind them must outlive the slot.
    s->name = d.name;
    s->next_id = 1;
    s->timeout_ms = timeout_of(d.timeout_ms);
    if (d.url) {
      s->url = d.url;
      s->header_names = d.header_names;
      s->header_values = d.header_values;
      s->header_count = d.header_count > size_t{MORVEK_MCP_LIST_MAX} ? size_t{MORVEK_MCP_LIST_MAX} : d.header_count;
      s->transport = &morvek_mcp_http_ops;
    } else {
      s->command = d.command;
      s->transport = &morvek_mcp_stdio_ops;
    }
    s->include = d.include;
    s->include_count = d.include_count;
    s->exclude = d.exclude;
    s->exclude_count = d.exclude_count;
    s->env_names = d.env_names;
    s->env_values = d.env_values;
    s->env_count = d.env_count;
    if (s->transport->open(s, arena) != 0) {
      fprintf(stderr, "morvek: MCP server '%s' failed to start (transport open)\n", *d.name ? d.name : "(?)");
      clear_slot(s);
      continue;
    }
    if (morvek_mcp_initialize(s, arena) != 0) {
      drop_started(s);
      clear_slot(s);
      continue;
    }
    // Counted before the import and whatever its outcome, so a server that gave no tools stays
    // connected, and a later refresh can ask it again.
    r->server_count++;
    int n = morvek_mcp_import_tools(s, index, arena);
    if (n > 0) total += n;
  }
  return total;
}

// ---- Calls ------------------------------------------------------------------------

int morvek_mcp_tool_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                            morvek_tool_output_t *out, void *user_data) {
  morvek_mcp_registry_t *r = registry();
  // Sets the output text and passes the code through, so each exit gives the model a message. The
  // text must be a literal or live in the caller's arena.
  auto say = [&](const char *text, int rc) {
    if (out) out->text = text;
    return rc;
  };
  if (!r || !user_data) return say("invalid MCP tool context", MORVEK_ERR_MCP_SERVER);
  // The context is copied under the registry lock: a refresh may refill it.
  morvek_mcp_server_t *s = nullptr;
  char tool[256];
  {
    lock_guard g(r->lock);
    const auto *c = static_cast<const morvek_mcp_call_ctx_t *>(user_data);
    if (c->server < 0 || c->server >= r->server_count) return say("invalid MCP tool context", MORVEK_ERR_MCP_SERVER);
    s = &r->servers[c->server];
    snprintf(tool, sizeof tool, "%s", c->tool);
  }
  heap_buf line = new_buf();
  morvek_arena_ptr call(morvek_arena_new(0));
  if (!line || !call || !arena) return say("out of memory", -12);
  morvek_json_writer_t *w = morvek_json_writer_new(call.get());
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "name");
  morvek_json_writer_string(w, tool);
  morvek_json_writer_key(w, "arguments");
  if (args && args->type == MORVEK_JSON_OBJECT)
    morvek_json_writer_value(w, args);
  else
    morvek_json_writer_raw(w, "{}");
  morvek_json_writer_end_object(w);
  const char *params = morvek_json_writer_finish(w);
  if (!params) return say("MCP request serialisation failed (out of memory)", MORVEK_ERR_MCP_PROTOCOL);

  // The registry lock is already released, so a slow tool holds up only its own server's slot.
  // This path never holds both locks, so it cannot clash with the registry-then-slot order used
  // elsewhere.
  lock_guard sg(s->lock);
  if (!s->transport) return say("MCP send failed", MORVEK_ERR_MCP_PROTOCOL);
  int id = s->next_id++;
  int rc = s->transport->request(s, id, "tools/call", params);
  if (rc < 0) return rc == -4 ? say("MCP call interrupted", -4) : say("MCP send failed", MORVEK_ERR_MCP_PROTOCOL);
  const morvek_json_value_t *result = nullptr;
  const char *err = nullptr;
  rc = s->transport->receive(s, line.get(), MORVEK_MCP_BUF, s->timeout_ms, id, call.get(), &result, &err);
  if (rc != 0) {
    // err may point into the call's arena, which is freed on return, so the text is copied into
    // the caller's.
    const char *text = morvek_arena_strdup(arena, call_failure_text(rc, err));
    return say(text ? text : "MCP protocol error", rc);
  }
  if (!result) return say("MCP protocol error", MORVEK_ERR_MCP_PROTOCOL);
  const char *text = nullptr;
  const morvek_json_value_t *content = morvek_json_object_get(result, "content");
  if (content && content->type == MORVEK_JSON_ARRAY) {
    // Takes the first non-empty text item and ignores the rest. If there is none, as in a reply
    // that carries only an image, the model gets the raw reply line instead.
    for (size_t i = 0; i < content->array.count && !text; i++) {
      const char *t = morvek_json_as_string(morvek_json_object_get(&content->array.items[i], "text"), nullptr);
      if (t && *t) text = t;
    }
  }
  const char *copy = morvek_arena_strdup(arena, text ? text : line.get());
  if (!copy) return say("out of memory", -12);
  // A tool's own failure is a failure, whatever text it carries.
  const morvek_json_value_t *is_error = morvek_json_object_get(result, "isError");
  bool failed = is_error && is_error->type == MORVEK_JSON_BOOL && is_error->boolean;
  return say(copy, failed ? MORVEK_ERR_MCP_SERVER : 0);
}

int morvek_mcp_refresh(morvek_arena_t *arena) {
  morvek_mcp_registry_t *r = registry();
  if (!r) return 0;
  lock_guard g(r->lock);
  // Drops the records of all servers at once, because they share one table and one string arena;
  // each connected server is then asked for its list again.
  unregister_all(r);
  int total = 0;
  for (int i = 0; i < r->server_count; i++) {
    morvek_mcp_server_t *s = &r->servers[i];
    lock_guard sg(s->lock);
    if (!s->rbuf) continue;  // a server whose restart failed has no tools
    int n = morvek_mcp_import_tools(s, i, arena);
    if (n > 0) total += n;
  }
  return total;
}

int morvek_mcp_healthcheck(morvek_arena_t *arena) {
  morvek_mcp_registry_t *r = registry();
  if (!r) return 0;
  lock_guard g(r->lock);
  heap_buf line = new_buf();
  morvek_arena_ptr probe(morvek_arena_new(0));
  if (!line || !probe) return 0;
  int restarted = 0;
  for (int i = 0; i < r->server_count; i++) {
    morvek_mcp_server_t *s = &r->servers[i];
    lock_guard sg(s->lock);
    const char *reason = nullptr;
    int id = s->next_id++;
    // A slot without rbuf has no live connection, so it counts as a failed send. A server whose
    // restart failed is therefore tried again at each health check.
    if (!s->rbuf || s->transport->request(s, id, "tools/list", "{}") < 0) {
      reason = "send failed";
    } else {
      const morvek_json_value_t *result = nullptr;
      int rc = s->transport->receive(s, line.get(), MORVEK_MCP_BUF, kHealthMs, id, probe.get(), &result, nullptr);
      // An error reply passes this test but carries no result, so the next branch gives it a
      // reason and it is restarted as well.
      if (rc != 0 && rc != MORVEK_ERR_MCP_SERVER) reason = "no response within 5s";
      else if (!result) reason = "id mismatch or error response";
    }
    // The arena serves the next server's probe; result is no longer needed, and reason points to a
    // literal.
    morvek_arena_reset(probe.get());
    if (!reason) continue;
    fprintf(stderr, "morvek: MCP healthcheck — restarting server '%s' (%s)\n", s->name && *s->name ? s->name : "(?)",
            reason);
    morvek_mcp_server_close(s);
    close_fd(s->rfd);
    // The new connection starts a new session, so the old counter and session id must not carry
    // over into its handshake.
    s->next_id = 1;
    s->session_id[0] = '\0';
    if (s->transport->open(s, arena ? arena : probe.get()) == 0) {
      if (morvek_mcp_initialize(s, arena ? arena : probe.get()) == 0) {
        restarted++;
      } else {
        morvek_mcp_server_close(s);
        close_fd(s->rfd);
      }
    }
  }
  // Runs even when nothing was restarted. Clearing empties the table for all servers, so each live
  // one is imported again, not just those restarted.
  unregister_all(r);
  for (int i = 0; i < r->server_count; i++) {
    morvek_mcp_server_t *s = &r->servers[i];
    lock_guard sg(s->lock);
    if (s->rbuf) morvek_mcp_import_tools(s, i, arena);
  }
  return restarted;
}

void morvek_mcp_shutdown(void) {
  morvek_mcp_registry_t *r;
  {
    // The pointer is taken out first, so new callers find no registry. The freeing, which may wait
    // for a call to finish on a slot, then runs without holding the pointer lock.
    lock_guard g(s_reg_ptr_lock);
    r = s_reg;
    s_reg = nullptr;
  }
  morvek_mcp_registry_free(r);
}

void morvek_mcp_init(void) {
  morvek_arena_t *defs_arena = morvek_mcp_config_arena();
  if (!defs_arena) return;
  static morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t n = morvek_mcp_config_load(defs_arena, defs, MORVEK_MCP_MAX_DEFS);
  // With no servers configured nothing is printed and no registry is made here.
  if (n == 0) return;
  char label[96];
  snprintf(label, sizeof label, "Connecting MCP servers… (%zu)", n);
  // Under the start-up tracker its tree owns those lines: the summary
  // becomes the step's note instead of a spinner's last line.
  morvek_init_tracker_t *tracker = morvek_init_tracker_current();
  morvek_spinner_t *sp = tracker ? nullptr : morvek_spinner_start(stderr, label);
  struct timespec t0, t1;
  morvek_sys_clock_monotonic(&t0);
  morvek_arena_ptr work(morvek_arena_new(0));
  int tools = work ? morvek_mcp_start_servers(defs, n, work.get()) : -12;
  morvek_sys_clock_monotonic(&t1);
  // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 - 800 =
  // 1200 ms.
  long ms = static_cast<long>((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000);
  // A failed start shows as 0 tools in the summary, and the program's start-up goes on.
  if (tools < 0) tools = 0;
  char names[128];
  morvek_mcp_summary_names(names, sizeof names);
  char final_line[256];
  snprintf(final_line, sizeof final_line, "✓ MCP: %s — %d tool%s, %ldms", names, tools, tools == 1 ? "" : "s", ms);
  if (tracker) morvek_init_tracker_note(tracker, "%s", final_line);
  morvek_spinner_stop(sp, final_line);
  morvek_spinner_free(sp);
}
