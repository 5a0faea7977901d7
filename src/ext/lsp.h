// Language-server client: the connection to one server (framing, messages,
// documents), the registry that picks, starts and stops servers, the
// read-only queries, the edits worked out from server replies, and the
// lsp_* tool records. Every public operation takes one process-wide
// recursive lock, so tools on several threads never share a pipe at once.
// Positions shown to and taken from callers are 0-based UTF-8 byte columns;
// a server that counts in UTF-16 is converted at the edge.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// ---- Codes ----------------------------------------------------------------------
enum {
  MORVEK_ERR_LSP_START = -1370,         // no server command, or it could not be spawned
  MORVEK_ERR_LSP_IO = -1371,            // I/O or protocol error, bad argument, unusable reply
  MORVEK_ERR_LSP_TIMEOUT = -1372,       // deadline passed
  MORVEK_ERR_LSP_NO_SERVER = -1373,     // no running server for the request
  MORVEK_ERR_LSP_ENCODING = -1374,      // the server's position encoding is not usable
  MORVEK_ERR_LSP_SERVER_ERROR = -1375   // the answer had "error", or no "result"
};

enum {
  MORVEK_LSP_SLOTS = 8,
  MORVEK_LSP_DOCS = 256,
  MORVEK_LSP_USERS = 16,
  MORVEK_LSP_BUILTINS = 9,
  MORVEK_LSP_URI_MAX = 4112,            // encoded URIs stay below this
  MORVEK_LSP_FILE_MAX = 4194304,        // largest file or message
  MORVEK_LSP_MAX_STARTS = 4,            // a definition is started at most this often
  MORVEK_LSP_REQUEST_MS = 30000,
  MORVEK_LSP_PUSH_WAIT_MS = 3000
};

// ---- Records --------------------------------------------------------------------

typedef int (*morvek_lsp_argv_fn)(char **argv, int next, int cap, char *scratch, size_t scratch_size);

struct morvek_lsp_server_def_t {
  const char *name;
  const char *command;
  const char *const *extensions;    // NULL-terminated, with the dot
  const char *const *root_markers;  // NULL-terminated, may be empty
  morvek_lsp_argv_fn argv_builder;  // built-in arguments, or NULL
  const char *const *args;          // fixed arguments of a user server, or NULL
};

// One document a server knows. Plain data: a free entry is all zero; the
// heap texts are released by the slot's teardown.
struct morvek_lsp_doc_t {
  char uri[MORVEK_LSP_URI_MAX];  // percent-encoded, as sent
  char *diagnostics;             // compact JSON of the latest pushed array, or NULL
  uint32_t diag_gen;             // pushes stored so far
  uint32_t sent_gen;             // diag_gen when the latest text was sent
  int32_t diag_version;          // "version" of the latest push, -1 when absent
  uint8_t opened;
  int32_t version;               // version of the text last sent
  int64_t mtime_ns, size;        // of the file when that text was read
  uint64_t ino;
  char *text;                    // the text last sent (heap), for column conversion
  size_t text_len;
};

struct morvek_lsp_slot_t {
  uint8_t live;
  int32_t pid;
  int32_t to_server;
  int32_t from_server;
  int32_t last_id;
  uint8_t pull_diagnostics;
  morvek_arena_t *arena;  // the tool arena; messages are parsed into per-call arenas
  char *rbuf;
  size_t rbuf_len, rbuf_cap;
  morvek_lsp_doc_t docs[MORVEK_LSP_DOCS];
  int32_t doc_count;
  const morvek_lsp_server_def_t *def;
  uint8_t utf16;  // the server counts columns in UTF-16 code units
  uint8_t gone;   // the server hung up: the slot is torn down after the call
};

struct morvek_lsp_state_t;

// Growable text, always NUL-terminated once anything was appended.
struct morvek_lsp_buf_t {
  char *data;
  size_t length, capacity;
};

struct morvek_lsp_range_edit_t {
  size_t start, end;
  const char *text;
  size_t text_len;
};

struct morvek_lsp_file_edit_t {
  const char *path;
  const char *text;
  size_t length;
};

struct morvek_lsp_user_server_t {
  const char *name, *cmd, *extensions, *root_markers, *args;  // the last three comma lists
};

// ---- Connection ---------------------------------------------------------------------

int morvek_lsp_write_frame(morvek_lsp_slot_t *slot, const char *body, size_t length);
int morvek_lsp_send_request(morvek_lsp_slot_t *slot, const char *method, const char *params, int *out_id);
int morvek_lsp_send_notification(morvek_lsp_slot_t *slot, const char *method, const char *params);
// One framed message as a new heap string the caller frees.
int morvek_lsp_read_message(morvek_lsp_slot_t *slot, char **out_body, size_t *out_length, int timeout_ms);
// The "result" of request `id`, parsed into `arena` (a null result is a
// null node). Pushed diagnostics met on the way are stored; -4 when the
// thread's interrupt flag is raised while waiting.
int morvek_lsp_wait_response(morvek_lsp_slot_t *slot, int id, morvek_arena_t *arena,
                             const morvek_json_value_t **out_result, int timeout_ms);
// The entry of a URI (compared after decoding), appended when new; NULL
// when it is new and the table is full.
morvek_lsp_doc_t *morvek_lsp_doc_entry(morvek_lsp_slot_t *slot, const char *uri);
void morvek_lsp_store_diagnostics(morvek_lsp_slot_t *slot, const morvek_json_value_t *message);
// didOpen once per document; sets *sent when a text went out.
int morvek_lsp_did_open(morvek_lsp_slot_t *slot, const char *path, const char *uri, int *sent);
// didChange for every opened document whose file changed since its text was
// sent; a file that can no longer be read gets didClose.
int morvek_lsp_sync_documents(morvek_lsp_slot_t *slot);
// The same for the one document of `path` in every live slot (after a write).
void morvek_lsp_sync_path(const char *path);
// Heap string, or NULL.
char *morvek_lsp_json_quote(const char *bytes, size_t length);
char *morvek_lsp_position_params(const char *uri, int line, int character);
int morvek_lsp_buf_append(morvek_lsp_buf_t *buf, const char *bytes, size_t n);
void morvek_lsp_buf_free(morvek_lsp_buf_t *buf);
// Regular file of at most 4 MiB into a heap string. 0 or -1.
int morvek_lsp_read_file(const char *path, char **out_text, size_t *out_length);
// "file://" and the percent-encoded absolute path: the length, or -1 when
// it does not fit `cap` bytes (at most MORVEK_LSP_URI_MAX).
int morvek_lsp_uri_from_path(const char *path, char *out, size_t cap);
// The decoded path of a "file://" URI in the arena (a URI without the
// scheme is decoded as it is); NULL when out of memory.
char *morvek_lsp_path_from_uri(morvek_arena_t *arena, const char *uri);
const char *morvek_lsp_language_id(const char *path);
// Column conversion within one line's bytes (`line` points at the line's
// start, `avail` bytes to the end of the text): UTF-8 byte column to UTF-16
// units, and back (a column past the line's end runs on as bytes).
int morvek_lsp_utf8_to_utf16(const char *line, size_t avail, int byte_col);
int morvek_lsp_utf16_to_utf8(const char *line, size_t avail, int unit_col);

// ---- Registry and lifecycle -------------------------------------------------------

morvek_lsp_state_t *morvek_lsp_state_new(void);
void morvek_lsp_set_disabled(const char *text);
bool morvek_lsp_is_disabled(const char *name);
int morvek_lsp_load_user_servers(const char *config_path);
int morvek_lsp_add_user_server(const morvek_lsp_user_server_t *server);
bool morvek_lsp_which(const char *command);
bool morvek_lsp_find_clangd(const char *explicit_path);
const morvek_lsp_server_def_t *morvek_lsp_first_available(const char *explicit_clangd);
const morvek_lsp_server_def_t *morvek_lsp_server_for_path(const char *path);
const char *morvek_lsp_server_name_for_path(const char *path);
int morvek_lsp_find_root(const char *start, const char *const *markers, char *out, size_t size);
int morvek_lsp_root_for_path(const char *path, const char *start, char *out, size_t size);
int morvek_lsp_argv_stdio(char **argv, int next, int cap, char *scratch, size_t scratch_size);
int morvek_lsp_argv_start(char **argv, int next, int cap, char *scratch, size_t scratch_size);
int morvek_lsp_argv_clangd(char **argv, int next, int cap, char *scratch, size_t scratch_size);
int morvek_lsp_spawn(morvek_lsp_slot_t *slot);
int morvek_lsp_initialize(morvek_lsp_slot_t *slot);
// A live slot for the definition, started when needed; NULL when it cannot
// be had (also once it was started MORVEK_LSP_MAX_STARTS times).
morvek_lsp_slot_t *morvek_lsp_server_slot(const morvek_lsp_server_def_t *def);
// The live slot of the file's own server, or NULL (callers give -1373).
morvek_lsp_slot_t *morvek_lsp_server_for_file(const char *path);
void morvek_lsp_shutdown_servers(morvek_lsp_state_t *state);
void morvek_lsp_shutdown_state(morvek_lsp_state_t *state);
void morvek_lsp_shutdown(void);
// Process ids of the live servers into `out` (at most `cap`): their number.
int morvek_lsp_server_pids(int *out, int cap);
// The process-wide lock every public operation holds.
void morvek_lsp_lock(void);
void morvek_lsp_unlock(void);

// ---- Queries ---------------------------------------------------------------------------

int morvek_lsp_diagnostics(const char *path, const char *severity, morvek_arena_t *arena, const char **out);
int morvek_lsp_workspace_diagnostics(const char *const *paths, int count, const char *severity, int max_lines,
                                     morvek_arena_t *arena, const char **out);
int morvek_lsp_hover(const char *path, int line, int character, morvek_arena_t *arena, const char **out);
int morvek_lsp_definition(const char *path, int line, int character, morvek_arena_t *arena, const char **out);
int morvek_lsp_references(const char *path, int line, int character, morvek_arena_t *arena, const char **out);
int morvek_lsp_implementation(const char *path, int line, int character, morvek_arena_t *arena, const char **out);
int morvek_lsp_type_definition(const char *path, int line, int character, morvek_arena_t *arena,
                               const char **out);
int morvek_lsp_workspace_symbol(const char *query, morvek_arena_t *arena, const char **out);
int morvek_lsp_document_symbols(const char *path, morvek_arena_t *arena, const char **out);
int morvek_lsp_code_actions(const char *path, int line, int character, int end_line, int end_character,
                            morvek_arena_t *arena, const char **out);
int morvek_lsp_call_hierarchy(const char *path, int line, int character, const char *direction,
                              morvek_arena_t *arena, const char **out);
// Rows of a diagnostics array (positions as the server sent them).
const char *morvek_lsp_format_diagnostics(const morvek_json_value_t *diagnostics, const char *severity,
                                          morvek_arena_t *arena);

// ---- Edits -------------------------------------------------------------------------------

size_t *morvek_lsp_line_starts(const char *text, size_t length, size_t *out_count);
// `utf16` 1 when the positions count UTF-16 units.
int morvek_lsp_edits_to_ranges(const morvek_json_value_t *edits, const char *text, const size_t *line_starts,
                               size_t count, size_t text_length, int utf16, morvek_lsp_range_edit_t *out,
                               size_t capacity);
char *morvek_lsp_apply_ranges(morvek_arena_t *arena, const char *text, size_t length,
                              morvek_lsp_range_edit_t *ranges, size_t count, size_t *out_length);
int morvek_lsp_apply_uri_edits(morvek_arena_t *arena, const char *uri, const morvek_json_value_t *edits,
                               int utf16, morvek_lsp_file_edit_t *out);
int morvek_lsp_format_document(const char *path, int tab_size, bool insert_spaces, morvek_arena_t *arena,
                               const char **out_text, size_t *out_length);
int morvek_lsp_rename(const char *path, int line, int character, const char *new_name, morvek_arena_t *arena,
                      morvek_lsp_file_edit_t **out_edits, size_t *out_count);
int morvek_lsp_resolve_code_action(const char *path, int line, int character, int end_line, int end_character,
                                   const char *title, morvek_arena_t *arena, morvek_lsp_file_edit_t **out_edits,
                                   size_t *out_count);
int morvek_lsp_write_file_atomic(morvek_arena_t *arena, const char *path, const char *text, size_t length,
                                 const char **out_message);

// ---- Tools ----------------------------------------------------------------------------------

int morvek_lsp_register_tools(const char *explicit_clangd, morvek_arena_t *arena);
int morvek_lsp_register_all(void);
bool morvek_lsp_tools_registered(void);
int morvek_lsp_tool_count(void);
void morvek_lsp_tool_foreach(morvek_tool_each_fn fn, void *ctx);
