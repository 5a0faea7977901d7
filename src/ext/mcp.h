// The MCP client: server definitions (mcp.json and "mcp.server." lines), the
// two transports (a child's stdin/stdout, or HTTP POSTs answered with JSON or
// an event stream) and the registry of running servers whose tools become
// "server:tool" records. Calls to one server are serialised by its slot's
// lock; nothing here spawns a thread or outlives morvek_mcp_shutdown.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

enum {
  MORVEK_ERR_MCP_OPEN = -1350,      // transport could not be opened
  MORVEK_ERR_MCP_PROTOCOL = -1351,  // protocol or I/O failure
  MORVEK_ERR_MCP_TIMEOUT = -1352,   // no matching reply in time
  MORVEK_ERR_MCP_SERVER = -1353,    // the server replied with an error
  MORVEK_ERR_MCP_HTTP = -1354       // HTTP failed or the network policy refused it
};

enum {
  MORVEK_MCP_MAX_SERVERS = 16,
  MORVEK_MCP_MAX_DEFS = 32,
  MORVEK_MCP_MAX_TOOLS = 1024,
  MORVEK_MCP_MAX_SERVER_TOOLS = 64,
  MORVEK_MCP_LIST_MAX = 16,
  MORVEK_MCP_BUF = 262144,
  MORVEK_MCP_TIMEOUT_DEFAULT = 10000,
  MORVEK_MCP_TIMEOUT_MAX = 600000
};

// ---- Definitions ------------------------------------------------------------------

struct morvek_mcp_server_config_t {
  char *name;
  char *command;  // stdio server's command line, or NULL
  int32_t timeout_ms;  // 0: not set
  char *url;      // HTTP endpoint, or NULL
  char **header_names, **header_values;
  size_t header_count;
  char **include;
  size_t include_count;
  char **exclude;
  size_t exclude_count;
  char **env_names, **env_values;
  size_t env_count;
};

// mcp.json's path under the account's home into buf. 0, or -1 (no home, or
// the path does not fit).
int morvek_mcp_config_file_path(char *buf, size_t cap);
// The start-up load: mcp.json, then the "mcp.server." lines of the main
// configuration file, merged by name, compacted to the definitions with a
// command or a url. Remembers mcp.json's modification time. The count.
size_t morvek_mcp_config_load(morvek_arena_t *arena, morvek_mcp_server_config_t *out, size_t cap);
// 1 when mcp.json exists and its modification time differs from the
// remembered one (which is updated), else 0.
int morvek_mcp_config_changed(void);
void morvek_mcp_config_reset_stamp(void);
// The process-wide arena of the definitions morvek_mcp_init loads, emptied
// for a new load (the servers that pointed into it are stopped by then).
morvek_arena_t *morvek_mcp_config_arena(void);
// Frees the definitions morvek_mcp_init loaded (running servers point into them).
void morvek_mcp_config_free(void);
// Editing operations: 0, or -1 with errno (2 no such server, 5 file
// unreadable or not saved, 12 out of memory or 32 servers, 17 name exists,
// 22 invalid input or no home). The file is unchanged on failure.
int morvek_mcp_config_read(morvek_arena_t *arena, morvek_mcp_server_config_t *out, size_t cap, size_t *count);
int morvek_mcp_config_find(morvek_arena_t *arena, const char *name, morvek_mcp_server_config_t *out);
int morvek_mcp_config_add(const morvek_mcp_server_config_t *def);
int morvek_mcp_config_remove(const char *name);
// Given members replace stored ones (an empty command or url removes it);
// lists given with entries replace stored lists. `changes->name` is unused.
int morvek_mcp_config_update(const char *name, const morvek_mcp_server_config_t *changes);
int morvek_mcp_kv_set(morvek_arena_t *arena, char **names, char **values, size_t count, const char *name,
                      const char *value, char ***out_names, char ***out_values, size_t *out_count);
int morvek_mcp_list_union(morvek_arena_t *arena, char **a, size_t na, char **b, size_t nb, char ***out,
                          size_t *out_count);
int morvek_mcp_config_mkdir(void);
// Atomic, synced, mode 0600; 0 or -1.
int morvek_mcp_config_save(const char *path, const char *text, size_t len);
const char *morvek_mcp_config_to_json(morvek_arena_t *arena, const morvek_mcp_server_config_t *defs, size_t count);
// Words separated by blanks, tabs and commas, quotes kept together, '#' at a
// word's start ends the list; at most `cap` (16) words. The count.
size_t morvek_mcp_split_words(morvek_arena_t *arena, const char *text, char **out, size_t cap);

// ---- Server slots and transports ----------------------------------------------------

struct morvek_mcp_server_t;

struct morvek_mcp_transport_ops_t {
  int (*open)(morvek_mcp_server_t *s, morvek_arena_t *arena);
  int (*request)(morvek_mcp_server_t *s, int id, const char *method, const char *params);
  int (*receive)(morvek_mcp_server_t *s, char *line, size_t cap, int timeout_ms, int want_id, morvek_arena_t *arena,
                 const morvek_json_value_t **result, const char **err);
  int (*notify)(morvek_mcp_server_t *s, const char *method, const char *params);
};

struct morvek_mutex_t;

struct morvek_mcp_server_t {
  char *name;
  char *command;
  const morvek_mcp_transport_ops_t *transport;
  int32_t pid;
  int32_t wfd, rfd;
  int32_t next_id;
  int32_t timeout_ms;
  char registered[MORVEK_MCP_MAX_SERVER_TOOLS][320];
  int32_t registered_count;
  char *rbuf;
  size_t rlen;
  char *url;
  char **header_names, **header_values;
  size_t header_count;
  uint8_t event_stream;
  char session_id[1024];
  char **include;
  size_t include_count;
  char **exclude;
  size_t exclude_count;
  char **env_names, **env_values;
  size_t env_count;
  // Set while the rest of an over-long stdio line is being dropped, so a
  // receive that timed out in the middle goes on dropping it next time.
  uint8_t discarding;
  // Held from sending a request until its reply is read.
  morvek_mutex_t *lock;
};

extern const morvek_mcp_transport_ops_t morvek_mcp_stdio_ops;
extern const morvek_mcp_transport_ops_t morvek_mcp_http_ops;

int morvek_mcp_stdio_open(morvek_mcp_server_t *s, morvek_arena_t *arena);
int morvek_mcp_stdio_request(morvek_mcp_server_t *s, int id, const char *method, const char *params);
// 0 with the result; -1351 (I/O, end of file, a line beyond the limit: its
// text "MCP reply too large (limit 262143 bytes)" when err is asked for),
// -1352 timeout, -1353 error reply, -4 interrupted. Requests from the server
// are answered on the way.
int morvek_mcp_stdio_receive(morvek_mcp_server_t *s, char *line, size_t cap, int timeout_ms, int want_id,
                             morvek_arena_t *arena, const morvek_json_value_t **result, const char **err);
int morvek_mcp_stdio_notify(morvek_mcp_server_t *s, const char *method, const char *params);
int morvek_mcp_http_open(morvek_mcp_server_t *s, morvek_arena_t *arena);
int morvek_mcp_http_request(morvek_mcp_server_t *s, int id, const char *method, const char *params);
int morvek_mcp_http_receive(morvek_mcp_server_t *s, char *line, size_t cap, int timeout_ms, int want_id,
                            morvek_arena_t *arena, const morvek_json_value_t **result, const char **err);
int morvek_mcp_http_notify(morvek_mcp_server_t *s, const char *method, const char *params);
struct morvek_url_t;
int morvek_mcp_http_post(morvek_mcp_server_t *s, const morvek_url_t *url, const char *method, const char *body,
                         size_t len, int is_request);
int morvek_mcp_http_policy_check(const morvek_url_t *url);
// Frees the read buffer; a child gets end of input, then SIGTERM, then
// SIGKILL, and is reaped. The read descriptor is the caller's to close.
void morvek_mcp_server_close(morvek_mcp_server_t *s);

// ---- Messages ---------------------------------------------------------------------

// 0 the wanted reply with a result; 1 anything else (another id, a
// notification, a request from the server, not JSON); -1 the wanted reply
// without a result (*err set when asked for).
int morvek_mcp_parse_reply(const char *line, int want_id, morvek_arena_t *arena, const morvek_json_value_t **result,
                           const char **err);
// The response to a request the server sent (a message with "id" and
// "method"): roots/list gets no roots, ping an empty result, anything else
// -32601. NULL when the message is no such request.
const char *morvek_mcp_server_request_answer(const char *line, morvek_arena_t *arena);

// ---- Client -----------------------------------------------------------------------

struct morvek_mcp_call_ctx_t {
  int32_t server;
  char tool[256];
};

struct morvek_mcp_registry_t;

void morvek_mcp_init(void);
int morvek_mcp_start_servers(const morvek_mcp_server_config_t *defs, size_t count, morvek_arena_t *arena);
int morvek_mcp_initialize(morvek_mcp_server_t *s, morvek_arena_t *arena);
int morvek_mcp_import_tools(morvek_mcp_server_t *s, int index, morvek_arena_t *arena);
int morvek_mcp_tool_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                            morvek_tool_output_t *out, void *user_data);
bool morvek_mcp_tool_filter(const char *name, char *const *include, size_t ninclude, char *const *exclude,
                            size_t nexclude);
int morvek_mcp_tool_risk(const char *server, const char *tool, const char *description, int *destructive);
int morvek_mcp_refresh(morvek_arena_t *arena);
int morvek_mcp_healthcheck(morvek_arena_t *arena);
void morvek_mcp_shutdown(void);
int morvek_mcp_server_count(void);
const char *morvek_mcp_server_name(int index);
// "name1, name2" within 92 bytes, "…" when cut, "?" with none running.
void morvek_mcp_summary_names(char *buf, size_t cap);
morvek_mcp_registry_t *morvek_mcp_registry_new(void);
void morvek_mcp_registry_free(morvek_mcp_registry_t *r);
