// Read-only requests of the language-server client and the text rows their
// results become: diagnostics (pulled, else pushed), hover, locations,
// symbols, code actions and the call hierarchy. Each call returns one text in
// the caller's arena; nothing parsed outlives the call, and no position is
// printed in the server's units when they are not UTF-8 bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ext/lsp_internal.h"
#include "runtime/json/json.h"
#include "tools/framework/toolout.h"

namespace {

// Lookups are chained without checks in between, as in get(get(d, "range"), "start"), so the code
// here depends on a missing member, or a lookup in one, coming back as null. One null test at the
// end then covers the whole chain.
const morvek_json_value_t *get(const morvek_json_value_t *n, const char *k) { return morvek_json_object_get(n, k); }

bool is_obj(const morvek_json_value_t *n) { return n && n->type == MORVEK_JSON_OBJECT; }

int num(const morvek_json_value_t *n, int def) { return (int)morvek_json_as_number(n, def); }

// A diagnostic without a severity reaches this as 0 and is labelled "info", which differs from the
// "information" given for 3.
const char *severity_label(int sev) {
  switch (sev) {
    case 1: return "error";
    case 2: return "warning";
    case 3: return "information";
    case 4: return "hint";
    default: return "info";
  }
}

// Lower numbers are more severe, so a filter keeps its own level and those below it: "warning"
// keeps 1 and 2 and drops 3. A missing severity counts as 0, which passes "warning" and "hint" but
// not "error". A NULL or unknown filter keeps everything.
bool severity_keeps(const char *filter, int sev) {
  if (!filter || strcmp(filter, "all") == 0) return true;
  if (strcmp(filter, "error") == 0) return sev == 1;
  if (strcmp(filter, "warning") == 0) return sev <= 2;
  if (strcmp(filter, "hint") == 0) return sev <= 4;
  return true;
}

void append(morvek_lsp_buf_t *b, const char *row) { morvek_lsp_buf_append(b, row, strlen(row)); }

// Diagnostic rows; columns converted for `path` when a call and slot are given.
const char *format_diags(LspCall *call, morvek_lsp_slot_t *slot, const char *path, const morvek_json_value_t *diags,
                         const char *severity, morvek_arena_t *arena) {
  morvek_lsp_buf_t b{};
  if (diags && diags->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < diags->array.count; i++) {
      const morvek_json_value_t *d = &diags->array.items[i];
      // The lookup comes before the is_obj test, but its result is used only once both checks have
      // passed. An entry without a start position is dropped, since its row could not name a
      // place.
      const morvek_json_value_t *start = get(get(d, "range"), "start");
      if (!is_obj(d) || !start) continue;
      int sev = num(get(d, "severity"), 0);
      if (!severity_keeps(severity, sev)) continue;
      const char *msg = morvek_json_as_string(get(d, "message"), "");
      int line = num(get(start, "line"), 0), ch = num(get(start, "character"), 0);
      if (call) ch = lsp_col_in(*call, slot, path, line, ch);
      char row[8192];
      snprintf(row, sizeof row, "%s:%d:%d: %s\n", severity_label(sev), line + 1, ch + 1, msg);
      append(&b, row);
    }
  }
  // This covers a missing or non-array list, an empty one, and one whose entries were all filtered
  // out or incomplete.
  if (!b.length) {
    morvek_lsp_buf_free(&b);
    // morvek_lsp_workspace_diagnostics compares reports with this exact text to leave out files
    // that have nothing to show, so both places must change together.
    return morvek_arena_strdup(arena, "(no diagnostics)");
  }
  return lsp_buf_take(arena, &b);
}

// The start of a range member chosen from the first present of `keys`.
const morvek_json_value_t *range_start(const morvek_json_value_t *n, std::initializer_list<const char *> keys) {
  // The first key that is present ends the search, even when its value has no "start". The result
  // is then null and the later keys are not tried.
  for (const char *k : keys)
    if (const morvek_json_value_t *r = get(n, k)) return get(r, "start");
  return nullptr;
}

// One location row for a Location or LocationLink; false when incomplete.
bool location_row(LspCall &call, morvek_lsp_slot_t *slot, const morvek_json_value_t *e, morvek_lsp_buf_t *b,
                  morvek_arena_t *scratch) {
  if (!is_obj(e)) return false;
  const char *uri = morvek_json_as_string(get(e, "uri"), nullptr);
  const morvek_json_value_t *start = nullptr;
  if (uri) {
    // The order of the keys decides which position is printed. A link prefers targetSelectionRange
    // to targetRange, so the row points at the target's name rather than at the start of its whole
    // extent.
    start = range_start(e, {"range", "targetSelectionRange", "targetRange"});
  } else if ((uri = morvek_json_as_string(get(e, "targetUri"), nullptr))) {
    start = range_start(e, {"targetSelectionRange", "targetRange", "range"});
  }
  if (!uri || !start) return false;
  const morvek_json_value_t *ln = get(start, "line"), *cn = get(start, "character");
  if (!ln || !cn) return false;
  const char *path = morvek_lsp_path_from_uri(scratch, uri);
  if (!path) return false;
  // The target may lie in another file than the one asked about, so the column is converted
  // against the text of the decoded path, not that of the request.
  int line = num(ln, 0), ch = lsp_col_in(call, slot, path, line, num(cn, 0));
  char row[4160];
  snprintf(row, sizeof row, "%s:%d:%d\n", path, line + 1, ch + 1);
  append(b, row);
  return true;
}

void symbol_row(LspCall &call, morvek_lsp_slot_t *slot, morvek_lsp_buf_t *b, const char *path,
                const morvek_json_value_t *start, int kind, const char *name) {
  int line = num(get(start, "line"), 0);
  int ch = lsp_col_in(call, slot, path, line, num(get(start, "character"), 0));
  char row[4224];
  snprintf(row, sizeof row, "%s\t%d\t%d\t%d\t%s\n", path, line + 1, ch + 1, kind, name);
  append(b, row);
}

// Walks the tree depth first and writes a parent before its children, so the rows come out flat,
// with no sign of nesting. A missing or non-array list ends the recursion.
void document_symbol_tree(LspCall &call, morvek_lsp_slot_t *slot, const morvek_json_value_t *arr, const char *path,
                          morvek_lsp_buf_t *b) {
  if (!arr || arr->type != MORVEK_JSON_ARRAY) return;
  for (size_t i = 0; i < arr->array.count; i++) {
    const morvek_json_value_t *s = &arr->array.items[i];
    const char *name = morvek_json_as_string(get(s, "name"), nullptr);
    const morvek_json_value_t *start = range_start(s, {"selectionRange", "range"});
    if (is_obj(s) && name && start) symbol_row(call, slot, b, path, start, num(get(s, "kind"), 0), name);
    // The children are visited even when their parent gave no row, so one incomplete symbol does
    // not hide those nested in it.
    document_symbol_tree(call, slot, get(s, "children"), path, b);
  }
}

// A push that arrived after the document's latest text, for the version
// sent when the server names one.
bool push_current(void *ctx) {
  const morvek_lsp_doc_t *d = (const morvek_lsp_doc_t *)ctx;
  // If version 4 was sent last, a late push naming version 3 fails the test and the wait goes on.
  // A push without a version is stored as a negative number and is judged by its generation alone.
  return d->diag_gen > d->sent_gen && (d->diag_version < 0 || d->diag_version == d->version);
}

// Asks the server for the diagnostics when the slot allows it, and otherwise falls back to those
// the server pushes. The report is placed in `arena`, which may be the call's own scratch arena,
// as it is for the workspace report.
int diagnostics_in(LspCall &call, const char *path, const char *severity, morvek_arena_t *arena, const char **out) {
  morvek_lsp_slot_t *slot = nullptr;
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, &slot, uri, nullptr);
  if (rc != 0) return rc;
  morvek_lsp_doc_t *doc = morvek_lsp_doc_entry(slot, uri);
  if (!doc) return MORVEK_ERR_LSP_IO;
  if (slot->pull_diagnostics) {
    std::string params = "{\"textDocument\":{\"uri\":" + lsp_quote(uri) + "}}";
    const morvek_json_value_t *res = nullptr;
    rc = lsp_request(call, slot, "textDocument/diagnostic", params.c_str(), &res);
    if (rc == 0) {
      const morvek_json_value_t *items = get(res, "items");
      if (!items) items = get(res, "diagnostics");
      *out = format_diags(&call, slot, path, items, severity, arena);
      return *out ? 0 : MORVEK_ERR_LSP_IO;
    }
    // Only an error answer from the server leads to the push path; other failures, such as a
    // timeout, go back to the caller. Clearing the flag on the slot makes later calls for any file
    // of this server skip the pull request.
    if (rc != MORVEK_ERR_LSP_SERVER_ERROR) return rc;
    slot->pull_diagnostics = 0;
  }
  // Stored diagnostics of the text the server has are used at once; else
  // the wait ends at the first push for that text.
  rc = lsp_wait_for(slot, call.scratch(), MORVEK_LSP_PUSH_WAIT_MS, push_current, doc);
  // A timeout is not a failure here. Whatever is stored for the document is formatted, and when
  // nothing is stored the report reads "(no diagnostics)".
  if (rc != 0 && rc != MORVEK_ERR_LSP_TIMEOUT) return rc;
  const morvek_json_value_t *diags = nullptr;
  if (doc->diagnostics && morvek_json_parse(doc->diagnostics, 0, call.scratch(), &diags) != 0) diags = nullptr;
  *out = format_diags(&call, slot, path, diags, severity, arena);
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

// Serves the four location queries, which differ in the method and in the text given when there is
// nothing to list. `none` is also the answer when the server sent entries but none was complete
// enough for a row.
int position_request(const char *path, int line, int character, const char *method, morvek_arena_t *arena,
                     const char **out, const char *none) {
  // Declared before the other locals, so it is destroyed after them on each return. The parsed
  // result lives in its scratch arena, which is why the rows must be copied to `arena` before the
  // function ends.
  LspCall call;
  if (!arena || !out) return MORVEK_ERR_LSP_IO;
  // A references request needs an extra context member saying whether the declaration itself is
  // listed. It is asked for here, so the declaration may appear among the rows.
  bool refs = strcmp(method, "textDocument/references") == 0;
  morvek_lsp_slot_t *slot = nullptr;
  const morvek_json_value_t *res = nullptr;
  int rc = lsp_position_call(call, path, line, character, method,
                             refs ? ",\"context\":{\"includeDeclaration\":true}" : "", &slot, &res);
  if (rc != 0) return rc;
  morvek_lsp_buf_t b{};
  // The protocol allows a list, a single location or null. Null matches neither branch, leaves the
  // buffer empty and ends in the `none` text.
  if (res && res->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < res->array.count; i++) location_row(call, slot, &res->array.items[i], &b, call.scratch());
  } else if (is_obj(res)) {
    location_row(call, slot, res, &b, call.scratch());
  }
  if (!b.length) {
    morvek_lsp_buf_free(&b);
    *out = morvek_arena_strdup(arena, none);
  } else {
    *out = lsp_buf_take(arena, &b);
  }
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

// Writes the numbers as they are, so the columns must already be in the server's units. Lines and
// columns are zero-based.
std::string range_json(int l0, int c0, int l1, int c1) {
  return "{\"start\":{\"line\":" + std::to_string(l0) + ",\"character\":" + std::to_string(c0) +
         "},\"end\":{\"line\":" + std::to_string(l1) + ",\"character\":" + std::to_string(c1) + "}}";
}

}  // namespace

// ---- Shared steps --------------------------------------------------------------------

int lsp_begin_file(LspCall &call, const char *path, morvek_lsp_slot_t **out_slot, char *uri, int *sent) {
  // Cleared before the first check, so the caller reads 0 after any failure. `*out_slot`, in
  // contrast, is written only on success.
  if (sent) *sent = 0;
  // A bad path starts nothing and opens nothing.
  if (!path || path[0] != '/' || !call.scratch()) return MORVEK_ERR_LSP_IO;
  if (morvek_lsp_uri_from_path(path, uri, MORVEK_LSP_URI_MAX) < 0) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = morvek_lsp_server_for_file(path);
  // A server that answered with positions this client cannot use says so.
  if (!slot) return lsp_start_error() == MORVEK_ERR_LSP_ENCODING ? MORVEK_ERR_LSP_ENCODING : MORVEK_ERR_LSP_NO_SERVER;
  morvek_lsp_doc_t *doc = morvek_lsp_doc_entry(slot, uri);
  if (!doc) return MORVEK_ERR_LSP_IO;
  // Both values are read before the two steps below, since either of them may send text and change
  // the entry.
  bool was_open = doc->opened;
  int version = doc->version;
  int rc = morvek_lsp_sync_documents(slot);
  if (rc != 0) return rc;
  rc = morvek_lsp_did_open(slot, path, uri, nullptr);
  if (rc != 0) return rc;
  // A document that was closed before counts as sent. One that was open counts only if its version
  // moved: from 3 to 4 gives 1, still 3 gives 0.
  if (sent) *sent = !was_open || doc->version != version;
  *out_slot = slot;
  return 0;
}

// Opens the file, converts the column and sends the request, in that order. `out_slot` must not be
// NULL, because the slot is read back through it for the conversion and the request.
int lsp_position_call(LspCall &call, const char *path, int line, int character, const char *method,
                      const std::string &extra, morvek_lsp_slot_t **out_slot, const morvek_json_value_t **out_result) {
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, out_slot, uri, nullptr);
  if (rc != 0) return rc;
  // The column has to be counted in the text the server holds, so this must follow lsp_begin_file,
  // which brings that text up to date.
  int col = lsp_col_out(call, *out_slot, path, line, character);
  std::string params = "{\"textDocument\":{\"uri\":" + lsp_quote(uri) + "},\"position\":{\"line\":" +
                       std::to_string(line) + ",\"character\":" + std::to_string(col) + "}" + extra + "}";
  return lsp_request(call, *out_slot, method, params.c_str(), out_result);
}

// The quoted text is a heap string that must be freed here once it is copied. NULL, or a failed
// quote, becomes an empty JSON string, so the params built around it stay well formed.
std::string lsp_quote(const char *text) {
  char *q = morvek_lsp_json_quote(text ? text : "", text ? strlen(text) : 0);
  std::string r = q ? q : "\"\"";
  free(q);
  return r;
}

int lsp_request(LspCall &call, morvek_lsp_slot_t *slot, const char *method, const char *params,
                const morvek_json_value_t **out_result, int timeout_ms) {
  int id = 0;
  // The id filled in by the send is what matches the reply to this request. If the send fails, its
  // code is returned and nothing is waited for.
  int rc = morvek_lsp_send_request(slot, method, params, &id);
  if (rc != 0) return rc;
  return morvek_lsp_wait_response(slot, id, call.scratch(), out_result, timeout_ms);
}

// Works on an array the caller already has. With no call or slot there is nothing to convert
// columns with, so they are printed as they stand in the array, plus one.
const char *morvek_lsp_format_diagnostics(const morvek_json_value_t *diagnostics, const char *severity,
                                          morvek_arena_t *arena) {
  return format_diags(nullptr, nullptr, nullptr, diagnostics, severity, arena);
}

// ---- Diagnostics -----------------------------------------------------------------------

int morvek_lsp_diagnostics(const char *path, const char *severity, morvek_arena_t *arena, const char **out) {
  LspCall call;
  if (!arena || !out) return MORVEK_ERR_LSP_IO;
  return diagnostics_in(call, path, severity, arena, out);
}

// Joins the reports of several files, each under a "=== path ===" header. Files with no
// diagnostics are left out. A file that fails gets an error line in its block instead of ending
// the run.
int morvek_lsp_workspace_diagnostics(const char *const *paths, int count, const char *severity, int max_lines,
                                     morvek_arena_t *arena, const char **out) {
  LspCall call;
  if (!paths || count < 1 || !arena || !out) return MORVEK_ERR_LSP_IO;
  // Only the first path decides whether the call as a whole fails for want of a server. A later
  // path without one shows up as an error line.
  if (!paths[0] || !morvek_lsp_server_for_file(paths[0])) return MORVEK_ERR_LSP_NO_SERVER;
  morvek_lsp_buf_t b{};
  int lines = 0;
  for (int i = 0; i < count; i++) {
    const char *p = paths[i];
    if (!p || !p[0]) continue;
    // The limit is tested between files, so a report is not cut in the middle. With max_lines 5
    // and three files of three rows each, the count is 4 after the first file and 8 after the
    // second, and the marker replaces the third. A limit below 1 means no limit.
    if (max_lines >= 1 && lines >= max_lines) {
      const char *m = morvek_toolout_truncation_marker(arena, "results", (size_t)lines, 0,
                                                       "raise max_lines or narrow the paths list");
      if (m) append(&b, m);
      append(&b, "\n");
      break;
    }
    const char *report = nullptr;
    char err[64];
    // The single reports go to the scratch arena, as their text is copied into the joined buffer.
    // The caller's arena receives just the result and the truncation marker.
    int rc = diagnostics_in(call, p, severity, call.scratch(), &report);
    if (rc != 0) {
      snprintf(err, sizeof err, "(lsp error rc=%d)\n", rc);
      report = err;
    }
    if (strcmp(report, "(no diagnostics)") == 0) continue;
    append(&b, "=== ");
    append(&b, p);
    append(&b, " ===\n");
    append(&b, report);
    size_t n = strlen(report);
    if (n == 0 || report[n - 1] != '\n') append(&b, "\n");
    append(&b, "\n");
    // Counts the rows of the report, plus one for its header. The blank line between blocks is not
    // counted.
    for (const char *q = report; *q; q++) lines += *q == '\n';
    lines++;
  }
  if (!b.length) {
    morvek_lsp_buf_free(&b);
    *out = morvek_arena_strdup(arena, "(no diagnostics)");
  } else {
    *out = lsp_buf_take(arena, &b);
  }
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

// ---- Hover and locations ----------------------------------------------------------------

int morvek_lsp_hover(const char *path, int line, int character, morvek_arena_t *arena, const char **out) {
  LspCall call;
  if (!arena || !out) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  const morvek_json_value_t *res = nullptr;
  int rc = lsp_position_call(call, path, line, character, "textDocument/hover", "", &slot, &res);
  if (rc != 0) return rc;
  // The contents may be an object with a "value", a plain string, or a list mixing both. A null
  // result has no contents, so the text stays empty and the fixed answer is returned.
  const morvek_json_value_t *c = get(res, "contents");
  std::string text;
  if (is_obj(c)) {
    text = morvek_json_as_string(get(c, "value"), "");
  } else if (c && c->type == MORVEK_JSON_STRING) {
    text.assign(c->string.str, c->string.len);
  } else if (c && c->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < c->array.count; i++) {
      const morvek_json_value_t *e = &c->array.items[i];
      // Each list element with text is followed by a newline: "a" and {"value":"b"} become two
      // lines. Elements without text add nothing.
      const char *s = e->type == MORVEK_JSON_STRING ? e->string.str : morvek_json_as_string(get(e, "value"), nullptr);
      if (s) text += std::string(s) + "\n";
    }
  }
  *out = morvek_arena_strdup(arena, text.empty() ? "(no hover info)" : text.c_str());
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

int morvek_lsp_definition(const char *path, int line, int character, morvek_arena_t *arena, const char **out) {
  return position_request(path, line, character, "textDocument/definition", arena, out, "(no definition)");
}

int morvek_lsp_references(const char *path, int line, int character, morvek_arena_t *arena, const char **out) {
  return position_request(path, line, character, "textDocument/references", arena, out, "(no references)");
}

int morvek_lsp_implementation(const char *path, int line, int character, morvek_arena_t *arena, const char **out) {
  return position_request(path, line, character, "textDocument/implementation", arena, out, "(no implementations)");
}

int morvek_lsp_type_definition(const char *path, int line, int character, morvek_arena_t *arena,
                               const char **out) {
  return position_request(path, line, character, "textDocument/typeDefinition", arena, out, "(no type definition)");
}

// ---- Symbols ------------------------------------------------------------------------------

int morvek_lsp_workspace_symbol(const char *query, morvek_arena_t *arena, const char **out) {
  LspCall call;
  morvek_lsp_state_t *st = lsp_state();
  if (!st) return MORVEK_ERR_LSP_NO_SERVER;
  // There is no path to choose a server by, so a live first slot is used, and otherwise the slot
  // of the first available server definition.
  morvek_lsp_slot_t *slot = st->slots[0].live ? &st->slots[0] : nullptr;
  if (!slot) slot = morvek_lsp_server_slot(morvek_lsp_first_available(nullptr));
  if (!slot) return MORVEK_ERR_LSP_NO_SERVER;
  if (!out || !arena) return MORVEK_ERR_LSP_IO;
  // Done before the query so that the server searches the current texts of the open documents.
  int rc = morvek_lsp_sync_documents(slot);
  if (rc != 0) return rc;
  std::string params = "{\"query\":" + lsp_quote(query ? query : "") + "}";
  const morvek_json_value_t *res = nullptr;
  rc = lsp_request(call, slot, "workspace/symbol", params.c_str(), &res);
  if (rc != 0) return rc;
  morvek_lsp_buf_t b{};
  if (res && res->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < res->array.count; i++) {
      const morvek_json_value_t *s = &res->array.items[i];
      const char *name = morvek_json_as_string(get(s, "name"), nullptr);
      const morvek_json_value_t *loc = get(s, "location");
      const char *uri = morvek_json_as_string(get(loc, "uri"), nullptr);
      const morvek_json_value_t *start = get(get(loc, "range"), "start");
      // Entries without a range give no position to print, and URIs of other schemes name no file
      // on disk, so both are skipped.
      if (!is_obj(s) || !name || !uri || !start || strncmp(uri, "file://", 7) != 0) continue;
      const char *path = morvek_lsp_path_from_uri(call.scratch(), uri);
      if (path) symbol_row(call, slot, &b, path, start, num(get(s, "kind"), 0), name);
    }
  }
  *out = lsp_buf_take(arena, &b);
  // Finding no symbol is a success with an empty text, unlike the location queries, which return a
  // phrase. NULL means that the copy into the arena failed.
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

int morvek_lsp_document_symbols(const char *path, morvek_arena_t *arena, const char **out) {
  LspCall call;
  if (!arena || !out) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, &slot, uri, nullptr);
  if (rc != 0) return rc;
  std::string params = "{\"textDocument\":{\"uri\":" + lsp_quote(uri) + "}}";
  const morvek_json_value_t *res = nullptr;
  rc = lsp_request(call, slot, "textDocument/documentSymbol", params.c_str(), &res);
  if (rc != 0) return rc;
  morvek_lsp_buf_t b{};
  if (res && res->type == MORVEK_JSON_ARRAY && res->array.count) {
    const morvek_json_value_t *first = &res->array.items[0];
    // Servers answer with either a flat list, whose entries have a "location", or a tree with
    // "children". The first entry decides how the whole reply is read. Both forms print the path
    // that was asked for.
    if (is_obj(first) && get(first, "location")) {
      for (size_t i = 0; i < res->array.count; i++) {
        const morvek_json_value_t *s = &res->array.items[i];
        const char *name = morvek_json_as_string(get(s, "name"), nullptr);
        const morvek_json_value_t *start = get(get(get(s, "location"), "range"), "start");
        if (is_obj(s) && name && start) symbol_row(call, slot, &b, path, start, num(get(s, "kind"), 0), name);
      }
    } else {
      document_symbol_tree(call, slot, res, path, &b);
    }
  }
  *out = lsp_buf_take(arena, &b);
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

// ---- Code actions and calls -----------------------------------------------------------------

std::string lsp_code_action_params(LspCall &call, morvek_lsp_slot_t *slot, const char *path, const char *uri,
                                   int line, int character, int end_line, int end_character) {
  // A negative end line makes an empty range at the start position, whatever the end column was:
  // start 7:3 with end -1:9 gives 7:3 to 7:3. This must come before the next line, which turns an
  // end of 8:-1 into 8:0.
  if (end_line < 0) end_line = line, end_character = character;
  if (end_character < 0) end_character = 0;
  // Start and end are converted separately, because the conversion depends on the text of the line
  // each one is on.
  int c0 = lsp_col_out(call, slot, path, line, character);
  int c1 = lsp_col_out(call, slot, path, end_line, end_character);
  return "{\"textDocument\":{\"uri\":" + lsp_quote(uri) + "},\"range\":" + range_json(line, c0, end_line, c1) +
         ",\"context\":{\"diagnostics\":[]}}";
}

int morvek_lsp_code_actions(const char *path, int line, int character, int end_line, int end_character,
                            morvek_arena_t *arena, const char **out) {
  LspCall call;
  // The start is checked here because lsp_code_action_params corrects negative values for the end
  // alone.
  if (!arena || !out || line < 0 || character < 0) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, &slot, uri, nullptr);
  if (rc != 0) return rc;
  std::string params = lsp_code_action_params(call, slot, path, uri, line, character, end_line, end_character);
  const morvek_json_value_t *res = nullptr;
  rc = lsp_request(call, slot, "textDocument/codeAction", params.c_str(), &res);
  if (rc != 0) return rc;
  morvek_lsp_buf_t b{};
  if (res && res->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < res->array.count; i++) {
      const morvek_json_value_t *a = &res->array.items[i];
      const char *title = morvek_json_as_string(get(a, "title"), nullptr);
      if (!is_obj(a) || !title) continue;
      char row[4096];
      // An action without a kind leaves the first field empty but keeps the tab, so the title
      // stays in the second column.
      snprintf(row, sizeof row, "%s\t%s\n", morvek_json_as_string(get(a, "kind"), ""), title);
      append(&b, row);
    }
  }
  *out = lsp_buf_take(arena, &b);
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}

int morvek_lsp_call_hierarchy(const char *path, int line, int character, const char *direction,
                              morvek_arena_t *arena, const char **out) {
  const char *method, *member;
  // The direction is settled before the call object exists, so an unknown word returns without
  // taking the lock or starting a server. NULL or an empty string means outgoing.
  if (!direction || !direction[0] || strcmp(direction, "outgoing") == 0) {
    method = "callHierarchy/outgoingCalls", member = "to";
  } else if (strcmp(direction, "incoming") == 0) {
    method = "callHierarchy/incomingCalls", member = "from";
  } else {
    return MORVEK_ERR_LSP_IO;
  }
  LspCall call;
  if (!arena || !out) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  const morvek_json_value_t *items = nullptr;
  int rc = lsp_position_call(call, path, line, character, "textDocument/prepareCallHierarchy", "", &slot, &items);
  // An error answer from the server to the prepare step is reported as success with an empty text,
  // as if there were no calls. Other failures keep their code.
  if (rc == MORVEK_ERR_LSP_SERVER_ERROR) {
    *out = morvek_arena_strdup(arena, "");
    return *out ? 0 : MORVEK_ERR_LSP_IO;
  }
  if (rc != 0) return rc;
  morvek_lsp_buf_t b{};
  // Positions are read without conversion, because the item goes back to the same server that
  // counted them.
  auto pos = [](const morvek_json_value_t *r, const char *k, const char *m) {
    return num(get(get(r, k), m), 0);
  };
  auto range_of = [&](const morvek_json_value_t *r) {
    return range_json(pos(r, "start", "line"), pos(r, "start", "character"), pos(r, "end", "line"),
                      pos(r, "end", "character"));
  };
  for (size_t i = 0; items && items->type == MORVEK_JSON_ARRAY && i < items->array.count; i++) {
    const morvek_json_value_t *it = &items->array.items[i];
    const morvek_json_value_t *r = get(it, "range"), *sr = get(it, "selectionRange");
    const char *name = morvek_json_as_string(get(it, "name"), nullptr);
    const char *iuri = morvek_json_as_string(get(it, "uri"), nullptr);
    // The follow-up request needs all of these members, so an item lacking one is skipped rather
    // than sent with invented values.
    if (!is_obj(it) || !name || !get(it, "kind") || !iuri || !get(r, "start") || !get(r, "end") ||
        !get(sr, "start") || !get(sr, "end"))
      continue;
    std::string item = "{\"name\":" + lsp_quote(name) + ",\"kind\":" + std::to_string(num(get(it, "kind"), 0)) +
                       ",\"uri\":" + lsp_quote(iuri) + ",\"range\":" + range_of(r) + ",\"selectionRange\":" +
                       range_of(sr) + "}";
    std::string p = "{\"item\":" + item + "}";
    const morvek_json_value_t *calls = nullptr;
    rc = lsp_request(call, slot, method, p.c_str(), &calls);
    // One refused item does not lose the rows gathered from the others. Any other failure ends the
    // query, and the buffer must then be freed by hand, since lsp_buf_take is not reached.
    if (rc == MORVEK_ERR_LSP_SERVER_ERROR) continue;
    if (rc != 0) {
      morvek_lsp_buf_free(&b);
      return rc;
    }
    for (size_t j = 0; calls && calls->type == MORVEK_JSON_ARRAY && j < calls->array.count; j++) {
      const morvek_json_value_t *c = get(&calls->array.items[j], member);
      const char *cname = morvek_json_as_string(get(c, "name"), nullptr);
      const char *curi = morvek_json_as_string(get(c, "uri"), nullptr);
      // The row gives the place where the other function is declared, preferably its name, and not
      // the place of the call.
      const morvek_json_value_t *start = range_start(c, {"selectionRange", "range"});
      if (!is_obj(c) || !cname || !curi || strncmp(curi, "file://", 7) != 0 || !start) continue;
      const char *cpath = morvek_lsp_path_from_uri(call.scratch(), curi);
      if (cpath) symbol_row(call, slot, &b, cpath, start, num(get(c, "kind"), 0), cname);
    }
  }
  *out = lsp_buf_take(arena, &b);
  return *out ? 0 : MORVEK_ERR_LSP_IO;
}
