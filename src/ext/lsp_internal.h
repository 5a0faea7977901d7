// Internal to the language-server client (src/ext/lsp_*.cpp): the
// process-wide state, the per-call context and the helpers the queries and
// edits share. Nothing outside the client includes it.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "ext/lsp.h"

struct morvek_lsp_user_def_t {
  morvek_lsp_server_def_t def;
  char *name, *cmd;
  char **extensions, **root_markers, **args;
};

struct morvek_lsp_state_t {
  morvek_lsp_slot_t slots[MORVEK_LSP_SLOTS];
  char disabled[256];
  morvek_arena_t *arena;
  morvek_lsp_user_def_t users[MORVEK_LSP_USERS];
  int user_count;
  // Per definition (built-ins first, then users): how often it was started,
  // and the documents a dead server had open, reopened by its successor.
  int starts[MORVEK_LSP_BUILTINS + MORVEK_LSP_USERS];
  std::vector<std::string> reopen[MORVEK_LSP_BUILTINS + MORVEK_LSP_USERS];
};

// The process-wide state, created on first use (NULL only when out of memory).
morvek_lsp_state_t *lsp_state(void);
// The state when it exists, without creating it.
morvek_lsp_state_t *lsp_state_peek(void);
// Closes the pipes, reaps the child (killing it when still running), frees
// the slot's heap texts and zeroes it.
void lsp_slot_teardown(morvek_lsp_slot_t *slot);
// A slot whose server hung up is torn down; its open documents are kept for
// the next start of the same definition.
void lsp_slot_reap_if_gone(morvek_lsp_slot_t *slot);
int lsp_def_index(const morvek_lsp_server_def_t *def);

// The lock and a scratch arena for one public operation. Messages are parsed
// into the scratch arena, which dies with the call; file texts read for
// column conversion are cached here too. When the call ends, a server that
// hung up meanwhile is reaped and its slot freed.
class LspCall {
 public:
  LspCall();
  ~LspCall();
  LspCall(const LspCall &) = delete;
  LspCall &operator=(const LspCall &) = delete;
  morvek_arena_t *scratch() const { return scratch_; }
  // Text of a file for column conversion: as last sent to the slot's
  // server, else from disk; NULL when it cannot be read.
  const std::string *text_of(morvek_lsp_slot_t *slot, const char *path);

 private:
  morvek_arena_t *scratch_;
  std::unordered_map<std::string, std::string> texts_;
};

// The common start of a per-file request: the file's server, the URI, the
// documents synchronised and this one opened. `*sent` (may be NULL) is set
// when this call sent the document's text.
int lsp_begin_file(LspCall &call, const char *path, morvek_lsp_slot_t **out_slot, char *uri, int *sent);
// A request sent and its result awaited in the call's scratch arena.
int lsp_request(LspCall &call, morvek_lsp_slot_t *slot, const char *method, const char *params,
                const morvek_json_value_t **out_result, int timeout_ms = MORVEK_LSP_REQUEST_MS);
// A position as the server counts it, from a UTF-8 column of `path`.
int lsp_col_out(LspCall &call, morvek_lsp_slot_t *slot, const char *path, int line, int col);
// A position the server sent, as a UTF-8 column of `path`.
int lsp_col_in(LspCall &call, morvek_lsp_slot_t *slot, const char *path, int line, int col);
// The byte offset where line `line` starts, or the text's length.
size_t lsp_line_offset(const std::string &text, int line);
// An arena copy of a buffer's text ("" when empty).
const char *lsp_buf_take(morvek_arena_t *arena, morvek_lsp_buf_t *buf);
// Reads messages (storing pushes) until `done` says stop or the time is up.
int lsp_wait_for(morvek_lsp_slot_t *slot, morvek_arena_t *arena, int timeout_ms, bool (*done)(void *), void *ctx);
// The params of "textDocument/codeAction" for a range of UTF-8 columns.
std::string lsp_code_action_params(LspCall &call, morvek_lsp_slot_t *slot, const char *path, const char *uri,
                                   int line, int character, int end_line, int end_character);
// The code of the latest failed start of a server (-1373 when it was not
// started at all, else the initialize failure such as -1374).
int lsp_start_error(void);
// The common start, then a request at a UTF-8 position of `path`: params
// {"textDocument":{"uri":..},"position":{..}} with `extra` members appended
// (",\"newName\":..." or empty). The slot is stored for later columns.
int lsp_position_call(LspCall &call, const char *path, int line, int character, const char *method,
                      const std::string &extra, morvek_lsp_slot_t **out_slot, const morvek_json_value_t **out_result);
// The text as a quoted JSON string.
std::string lsp_quote(const char *text);
// The first n bytes equal, ignoring ASCII case.
bool lsp_ieq_n(const char *a, const char *b, size_t n);
