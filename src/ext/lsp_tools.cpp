// The fourteen lsp_* tool records, their handlers, their one-time
// registration and the tool-group functions the registry lists them by. A
// handler holds the client's lock for its whole run, so calls of a parallel
// batch take turns; no file is written before every affected path passed
// the write policy, and a server's text is brought up to date after each
// write.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ext/lsp_internal.h"
#include "runtime/term/term.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

namespace {

// Turns the JSON arguments of a tool call into a request to the LSP client, and the client's
// answer into tool output. Handlers take the lock, check their arguments, run the operation and
// finish through reply or fmt. Rename and code actions share write_edits, which checks the paths
// of all edits before it writes the first. The table s_lsp_tools ties names, schemas, handlers and
// pre-checks together. morvek_lsp_register_tools registers it and gives the shared state the arena
// without which no server starts.
struct Lock {
  Lock() { morvek_lsp_lock(); }
  ~Lock() { morvek_lsp_unlock(); }
};

const morvek_json_value_t *arg(const morvek_json_value_t *a, const char *k) { return morvek_json_object_get(a, k); }

// An empty string becomes null, so "" gets the same "missing" reply as an absent argument.
const char *str_arg(const morvek_json_value_t *a, const char *k) {
  const char *s = morvek_json_as_string(arg(a, k), nullptr);
  return s && s[0] ? s : nullptr;
}

// Used for positions and ranges, where a missing line or column falls back to the default the
// caller gives.
int int_arg(const morvek_json_value_t *a, const char *k, int def) { return (int)morvek_json_as_int(arg(a, k), def); }

// Used for limits and sizes such as max_results, max_lines and tab_size; positions go through
// int_arg.
int num_arg(const morvek_json_value_t *a, const char *k, int def) {
  return (int)morvek_json_as_number(arg(a, k), def);
}

// A null text means that an allocation failed earlier, so the result is -1 even when the caller
// passed 0. The pointer is stored without a copy: it must be a literal or live in the arena, not
// in a local string.
int reply(morvek_tool_output_t *out, int rc, const char *text) {
  out->text = text ? text : "out of memory";
  return text ? rc : -1;
}

// The attribute lets the compiler check the arguments against the format, which is the fourth
// parameter; the values start at the fifth.
int fmt(morvek_tool_output_t *out, morvek_arena_t *arena, int rc, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int fmt(morvek_tool_output_t *out, morvek_arena_t *arena, int rc, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  // After a failure the content of the pointer is undefined, so it is reset before the copy and
  // the free below look at it.
  if (vasprintf(&text, format, ap) < 0) text = nullptr;
  va_end(ap);
  // The text moves from the heap to the arena so that it outlives the handler. If either step
  // fails, the copy is null and reply reports out of memory.
  const char *copy = text ? morvek_arena_strdup(arena, text) : nullptr;
  free(text);
  return reply(out, rc, copy);
}

// An argument fault: the text and -1301.
int invalid(morvek_tool_output_t *out, const char *text) {
  out->text = text;
  return MORVEK_TOOLS_EINVAL;
}

int missing_path(morvek_tool_output_t *out) { return invalid(out, "missing 'path'"); }

// The cap when in range, else the default.
int cap_of(const morvek_json_value_t *args, int lo, int hi, int def) {
  // A value out of range is replaced by the default, not moved to the nearest limit: with 1 to 500
  // and default 100, both 0 and 900 give 100.
  int v = num_arg(args, "max_results", def);
  return v >= lo && v <= hi ? v : def;
}

// Keeps the first `cap` rows; *dropped when more text followed.
std::string keep_rows(const char *text, int cap, bool *dropped) {
  *dropped = false;
  // Walks over whole lines. "a\nb\nc\n" with cap 2 stops at "c", returns "a\nb\n" and sets
  // dropped; with cap 3 it reaches the end and does not. A last line without a newline counts as a
  // row.
  const char *p = text;
  for (int i = 0; i < cap && *p; i++) {
    const char *nl = strchr(p, '\n');
    p = nl ? nl + 1 : p + strlen(p);
  }
  *dropped = *p != 0;
  return std::string(text, (size_t)(p - text));
}

// ---- Read tools ---------------------------------------------------------------------------

int h_diagnostics(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                  morvek_tool_output_t *out, void *) {
  // Taken before the arguments are read and held until the return, so the server's state cannot
  // change between the request and the use of its answer.
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  const char *sev = morvek_json_as_string(arg(args, "severity"), "all");
  const char *text = nullptr;
  int rc = morvek_lsp_diagnostics(path, sev, arena, &text);
  // The client's own code appears only in the text; the tool result is -1 for whatever went wrong
  // there.
  if (rc != 0) return fmt(out, arena, -1, "lsp_diagnostics failed (rc=%d)", rc);
  return reply(out, 0, text);
}

int h_workspace_diagnostics(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                            morvek_tool_output_t *out, void *) {
  Lock lock;
  const morvek_json_value_t *paths = arg(args, "paths");
  // The type is tested before paths->array is read, because that member has a meaning only for an
  // array.
  if (!paths || paths->type != MORVEK_JSON_ARRAY)
    return invalid(out, "missing 'paths' (array of absolute path strings)");
  if (paths->array.count == 0) return invalid(out, "'paths' is empty");
  // The same limit stands as maxItems in kWsDiagSchema, so change both together.
  if (paths->array.count > 50) return invalid(out, "'paths' exceeds 50 entries \xE2\x80\x94 narrow the list");
  // Borrows the strings from the arguments, which outlive the call. Entries that are not strings
  // are left out, as precheck_paths also does.
  std::vector<const char *> list;
  for (size_t i = 0; i < paths->array.count; i++)
    if (paths->array.items[i].type == MORVEK_JSON_STRING) list.push_back(paths->array.items[i].string.str);
  const char *sev = morvek_json_as_string(arg(args, "severity"), "all");
  int max_lines = num_arg(args, "max_lines", 500);
  const char *text = nullptr;
  // If no entry was a string, the client is not called and the I/O error is reported instead of an
  // empty report.
  int rc = list.empty() ? MORVEK_ERR_LSP_IO
                        : morvek_lsp_workspace_diagnostics(list.data(), (int)list.size(), sev, max_lines, arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "lsp_workspace_diagnostics failed (rc=%d)", rc);
  return reply(out, 0, text);
}

// The shape shared by the five position operations: path, line, character, arena and the place for
// the text.
typedef int (*position_fn)(const char *, int, int, morvek_arena_t *, const char **);

// Common body of the five position handlers; name is used just for the error text. A missing line
// or character is taken as 0, the start of the file or of the line.
int position_tool(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_tool_output_t *out, position_fn fn,
                  const char *name) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  const char *text = nullptr;
  int rc = fn(path, int_arg(args, "line", 0), int_arg(args, "character", 0), arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "%s failed (rc=%d)", name, rc);
  return reply(out, 0, text);
}

// The handler signature has no place for an operation, so a small function is made for each tool
// that passes its operation and name on to position_tool.
#define POSITION_HANDLER(fn_name, op, tool)                                                           \
  int fn_name(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,     \
              morvek_tool_output_t *out, void *) {                                                    \
    return position_tool(args, arena, out, op, tool);                                                 \
  }
POSITION_HANDLER(h_hover, morvek_lsp_hover, "lsp_hover")
POSITION_HANDLER(h_definition, morvek_lsp_definition, "lsp_definition")
POSITION_HANDLER(h_references, morvek_lsp_references, "lsp_references")
POSITION_HANDLER(h_implementation, morvek_lsp_implementation, "lsp_implementation")
POSITION_HANDLER(h_type_definition, morvek_lsp_type_definition, "lsp_type_definition")
#undef POSITION_HANDLER

int h_workspace_symbol(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                       morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *query = str_arg(args, "query");
  if (!query) return invalid(out, "missing 'query'");
  // The range and the default repeat what kWsSymbolSchema promises; the two must agree.
  int cap = cap_of(args, 1, 500, 100);
  const char *text = nullptr;
  int rc = morvek_lsp_workspace_symbol(query, arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "lsp_workspace_symbol: request failed (rc=%d)", rc);
  // No match is a normal result and returns 0. The text names the query, so the empty answer is
  // not mistaken for a failed request.
  if (!text[0]) return fmt(out, arena, 0, "lsp_workspace_symbol: (no matches for query=%s)", query);
  bool dropped;
  std::string rows = keep_rows(text, cap, &dropped);
  // The marker stays null when nothing was dropped. A null marker adds nothing to the output, not
  // even the newline before it.
  const char *marker =
      dropped ? morvek_toolout_truncation_marker(arena, "results", (size_t)cap, 0, "raise max_results or narrow the query")
              : nullptr;
  return fmt(out, arena, 0, "[lsp_workspace_symbol] query=%s rows=%d\n%s%s%s", query, cap, rows.c_str(),
             marker ? "\n" : "", marker ? marker : "");
}

// Shared ending of lsp_document_symbols and lsp_code_actions. When rows are dropped, the kept ones
// end in a newline, so the marker starts on its own line; hint tells the caller how to see more.
int rows_with_marker(morvek_tool_output_t *out, morvek_arena_t *arena, const char *text, int cap, const char *hint) {
  bool dropped;
  std::string rows = keep_rows(text, cap, &dropped);
  // rows is a local string, so its text has to be copied to the arena. A failed copy gives null,
  // which reply turns into an error.
  if (!dropped) return reply(out, 0, morvek_arena_strdup(arena, rows.c_str()));
  const char *marker = morvek_toolout_truncation_marker(arena, "results", (size_t)cap, 0, hint);
  return fmt(out, arena, 0, "%s%s\n", rows.c_str(), marker ? marker : "");
}

int h_document_symbols(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                       morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  // Up to 2000 rows with a default of 200, as in kDocSymbolSchema; a larger request falls back to
  // 200.
  int cap = cap_of(args, 1, 2000, 200);
  const char *text = nullptr;
  int rc = morvek_lsp_document_symbols(path, arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "lsp_document_symbols failed (rc=%d)", rc);
  if (!text[0]) return fmt(out, arena, 0, "lsp_document_symbols: (no symbols in %s)", path);
  return rows_with_marker(out, arena, text, cap, "raise max_results or narrow scope to a different file");
}

// The range of the code-action tools: a point unless end_line is given.
void action_range(const morvek_json_value_t *args, int *line, int *ch, int *end_line, int *end_ch) {
  *line = int_arg(args, "line", 0);
  *ch = int_arg(args, "character", 0);
  if (arg(args, "end_line")) {
    *end_line = int_arg(args, "end_line", *line);
    *end_ch = int_arg(args, "end_character", *ch);
  } else {
    *end_line = *line;
    *end_ch = *ch;
  }
}

// Lists the titles that lsp_apply_code_action takes. Both tools compute the range with
// action_range, so the same arguments select the same range. A row cut off by the cap is only
// missing from this list.
int h_code_actions(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  int line, ch, el, ec;
  action_range(args, &line, &ch, &el, &ec);
  int cap = cap_of(args, 1, 2000, 200);
  const char *text = nullptr;
  int rc = morvek_lsp_code_actions(path, line, ch, el, ec, arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "lsp_code_actions failed (rc=%d)", rc);
  if (!text[0]) return fmt(out, arena, 0, "lsp_code_actions: (no actions at %s:%d:%d)", path, line, ch);
  return rows_with_marker(out, arena, text, cap, "raise max_results or narrow the range");
}

int h_call_hierarchy(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                     morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  // The default matches the one in kCallHierarchySchema. The word goes to the client as given and
  // appears again in the text for an empty result.
  const char *dir = morvek_json_as_string(arg(args, "direction"), "outgoing");
  int line = int_arg(args, "line", 0), ch = int_arg(args, "character", 0);
  const char *text = nullptr;
  int rc = morvek_lsp_call_hierarchy(path, line, ch, dir, arena, &text);
  if (rc != 0) return fmt(out, arena, -1, "lsp_call_hierarchy failed (rc=%d)", rc);
  if (!text[0]) return fmt(out, arena, 0, "lsp_call_hierarchy: (no %s calls at %s:%d:%d)", dir, path, line, ch);
  return reply(out, 0, text);
}

// ---- Edit tools -----------------------------------------------------------------------------

int h_format(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  // The defaults 2 and true are also written in kFormatSchema; keep them the same.
  int tab = num_arg(args, "tab_size", 2);
  bool spaces = morvek_json_as_bool(arg(args, "insert_spaces"), true);
  char resolved[MORVEK_POLICY_PATH_MAX];
  // The record of this tool has no pre-check, so the write policy is applied here. It is asked
  // about the resolved path, which is the same one that is later formatted and written, not about
  // the path as the caller typed it.
  if (morvek_policy_resolve_path(path, resolved) != 0) return fmt(out, arena, -1, "lsp_format: path_resolve failed");
  const char *reason = nullptr;
  if (morvek_policy_check_write(resolved, &reason) != 0)
    return fmt(out, arena, MORVEK_TOOLS_DENY, "lsp_format: %s: %s", resolved, reason ? reason : "denied");
  // Taken before the request for the old size, which serves the comparison below and the byte
  // counts in the messages.
  struct stat st;
  if (stat(resolved, &st) != 0) return fmt(out, arena, -1, "lsp_format: stat(%s): %s", resolved, strerror(errno));
  const char *text = nullptr;
  size_t len = 0;
  int rc = morvek_lsp_format_document(resolved, tab, spaces, arena, &text, &len);
  if (rc != 0) return fmt(out, arena, -1, "lsp_format: clangd request failed (rc=%d)", rc);
  if (!text) return fmt(out, arena, -1, "lsp_format: empty result from clangd");
  bool dry = morvek_tools_args_dry_run(args);
  // Equal sizes are a cheap first filter: a change from 120 to 118 bytes cannot be the same text,
  // so the file is not read. With equal sizes the bytes decide. If the file cannot be read, it
  // counts as changed and the code goes on.
  if ((long long)len == (long long)st.st_size) {
    char *old = nullptr;
    size_t old_len = 0;
    bool same = morvek_lsp_read_file(resolved, &old, &old_len) == 0 && old_len == len && memcmp(old, text, len) == 0;
    free(old);
    if (same)
      return fmt(out, arena, 0, "%slsp_format: %s already formatted (no changes)", dry ? "[dry_run] " : "", resolved);
  }
  // Comes after the comparison, so a dry run can also report that nothing would change, and before
  // the write, so the file is not touched.
  if (dry)
    return fmt(out, arena, 0, "[dry_run] lsp_format: %s would rewrite (%lld \xE2\x86\x92 %zu bytes)", resolved,
               (long long)st.st_size, len);
  const char *msg = nullptr;
  if (morvek_lsp_write_file_atomic(arena, resolved, text, len, &msg) != 0)
    return reply(out, -1, msg ? msg : "lsp_format: write failed");
  // The server may still hold the text from before the write, and later positions would then refer
  // to old lines. The file is already written at this point, so the result of this call does not
  // alter the reply.
  morvek_lsp_sync_path(resolved);
  return fmt(out, arena, 0, "lsp_format: %s rewritten (%lld \xE2\x86\x92 %zu bytes)", resolved, (long long)st.st_size,
             len);
}

// Pre-flight, list, dry run and the writes shared by rename and code actions.
int write_edits(morvek_tool_output_t *out, morvek_arena_t *arena, const char *tool, const morvek_lsp_file_edit_t *edits,
                size_t count, bool dry, const std::string &dry_head, const std::string &done_head) {
  // A separate pass over all edits before the first write: if one path is refused, no file has
  // changed. It runs for a dry run as well, so the preview is refused where the real call would
  // be. A rename can reach files the caller did not name, so checking the path argument would not
  // be enough.
  for (size_t i = 0; i < count; i++) {
    const char *reason = nullptr;
    if (morvek_policy_check_write(edits[i].path, &reason) != 0)
      return fmt(out, arena, MORVEK_TOOLS_DENY, "%s: %s: %s (no files written)", tool, edits[i].path,
                 reason ? reason : "denied");
  }
  // Built before the writes because the dry run and the finished call show the same list under
  // different heads.
  std::string list;
  for (size_t i = 0; i < count; i++) {
    char line[4200];
    snprintf(line, sizeof line, "  %s (%zu bytes)\n", edits[i].path, edits[i].length);
    list += line;
  }
  if (dry) return reply(out, 0, morvek_arena_strdup(arena, (dry_head + list).c_str()));
  // Files are written one after the other and the first failure ends the loop. If the third of
  // five fails, i is 2 and the text says "after 2/5 files committed"; those two keep their new
  // content.
  for (size_t i = 0; i < count; i++) {
    const char *msg = nullptr;
    if (morvek_lsp_write_file_atomic(arena, edits[i].path, edits[i].text, edits[i].length, &msg) != 0)
      return fmt(out, arena, -1, "%s: %s (after %zu/%zu files committed)", tool, msg ? msg : "write failed", i, count);
    // Done after each file, not once at the end, so the files written before a failure are up to
    // date in the server too.
    morvek_lsp_sync_path(edits[i].path);
  }
  return reply(out, 0, morvek_arena_strdup(arena, (done_head + list).c_str()));
}

// The new name is put into the heads of the result, where a line break would split the line and
// could look like an extra row of the file list.
bool has_line_break(const char *s) { return strchr(s, '\r') || strchr(s, '\n'); }

int h_rename(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  const char *name = str_arg(args, "new_name");
  if (!name) return invalid(out, "missing 'new_name'");
  if (has_line_break(name)) return invalid(out, "lsp_rename: 'new_name' contains CR/LF");
  char resolved[MORVEK_POLICY_PATH_MAX];
  // Only resolves the path for the request. The policy check follows in write_edits, when the
  // files the rename touches are known.
  if (morvek_policy_resolve_path(path, resolved) != 0) return fmt(out, arena, -1, "lsp_rename: path_resolve failed");
  int line = int_arg(args, "line", 0), ch = int_arg(args, "character", 0);
  morvek_lsp_file_edit_t *edits = nullptr;
  size_t count = 0;
  int rc = morvek_lsp_rename(resolved, line, ch, name, arena, &edits, &count);
  if (rc != 0) return fmt(out, arena, -1, "lsp_rename: clangd request failed (rc=%d)", rc);
  // A count of 0 is a success with nothing to do, so write_edits is not reached and no empty list
  // is shown.
  if (count == 0) return fmt(out, arena, 0, "lsp_rename: clangd reports no changes for %s at %d:%d", path, line, ch);
  std::string n = name, files = std::to_string(count);
  // Both heads are made here, and write_edits picks one after the checks, depending on the dry
  // run.
  std::string head = "[dry_run] lsp_rename: '" + n + "' would rename across " + files + " file(s):\n";
  std::string done = "lsp_rename: renamed to '" + n + "' across " + files + " file(s)\n";
  return write_edits(out, arena, "lsp_rename", edits, count, morvek_tools_args_dry_run(args), head, done);
}

int h_apply_code_action(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                        morvek_tool_output_t *out, void *) {
  Lock lock;
  const char *path = str_arg(args, "path");
  if (!path) return missing_path(out);
  const char *title = str_arg(args, "title");
  // Without a title there is nothing to select by, so the message points to the tool that lists
  // the titles.
  if (!title) return invalid(out, "missing 'title' (run lsp_code_actions first to enumerate)");
  int line, ch, el, ec;
  action_range(args, &line, &ch, &el, &ec);
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, resolved) != 0)
    return fmt(out, arena, -1, "lsp_apply_code_action: path_resolve failed");
  morvek_lsp_file_edit_t *edits = nullptr;
  size_t count = 0;
  // Turns the title into the new content of the affected files without writing them; that is left
  // to write_edits.
  int rc = morvek_lsp_resolve_code_action(resolved, line, ch, el, ec, title, arena, &edits, &count);
  if (rc != 0)
    return fmt(out, arena, -1,
               "lsp_apply_code_action: %s (rc=%d) \xE2\x80\x94 Command-based actions and WorkspaceEdit resource ops "
               "are not yet supported; reproduce the change via edit_file if needed",
               "clangd request or unsupported action shape", rc);
  // The two cases named in the text cannot be told apart here, since both come back as rc 0 with a
  // count of 0.
  if (count == 0)
    return fmt(out, arena, 0,
               "lsp_apply_code_action: no action titled '%s' at %s:%d:%d (or matched action produced no edits)", title,
               path, line, ch);
  std::string t = title;
  std::string head = "[dry_run] lsp_apply_code_action: '" + t + "' would apply across " + std::to_string(count) +
                     " file(s):\n";
  std::string done = "lsp_apply_code_action: applied '" + t + "' across " + std::to_string(count) + " file(s)\n";
  return write_edits(out, arena, "lsp_apply_code_action", edits, count, morvek_tools_args_dry_run(args), head, done);
}

// ---- Pre-checks ---------------------------------------------------------------------------------

// Every string of "paths" through the read check, one at a time.
int precheck_paths(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                   const morvek_harness_config_t *cfg2) {
  const morvek_json_value_t *paths = arg(args, "paths");
  // A missing or wrong "paths" passes, because the handler rejects it with a message that says
  // what was expected.
  if (!paths || paths->type != MORVEK_JSON_ARRAY) return 0;
  for (size_t i = 0; i < paths->array.count; i++) {
    const morvek_json_value_t *e = &paths->array.items[i];
    // The handler drops such entries as well, so they do not reach the client.
    if (e->type != MORVEK_JSON_STRING) continue;
    // morvek_policy_precheck_read is the check used for tools with a single "path", so each entry
    // is wrapped in an object of that form: "/a.c" becomes {"path": "/a.c"}. Key, value and object
    // are borrowed or on the stack, so there is nothing to free, and the object is valid only
    // during the call.
    const char *key = "path";
    morvek_json_value_t obj{};
    obj.type = MORVEK_JSON_OBJECT;
    obj.object.keys = &key;
    obj.object.values = const_cast<morvek_json_value_t *>(e);
    obj.object.count = 1;
    int rc = morvek_policy_precheck_read(&obj, cfg, cfg2);
    // The first refusal ends the loop and stands for the whole call, even if the other paths would
    // pass.
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Records ------------------------------------------------------------------------------------

#define POS_SCHEMA(line_desc, col_desc)                                                                  \
  "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"line\":{\"type\":\"integer\","  \
  "\"minimum\":0,\"description\":\"" line_desc "\"},\"character\":{\"type\":\"integer\",\"minimum\":0,"  \
  "\"description\":\"" col_desc "\"}},\"required\":[\"path\",\"line\",\"character\"],"                   \
  "\"additionalProperties\":false}"

// A run of properties without the outer braces, so a schema can add its own after a comma. It is
// joined by literal pasting, so point_desc has to be a string literal that is already escaped for
// JSON.
#define RANGE_PROPS(point_desc)                                                                                   \
  "\"path\":{\"type\":\"string\"},\"line\":{\"type\":\"integer\",\"minimum\":0,\"description\":\"0-based start " \
  "line.\"},\"character\":{\"type\":\"integer\",\"minimum\":0,\"description\":\"0-based UTF-8 start column.\"},"  \
  "\"end_line\":{\"type\":\"integer\",\"minimum\":0,\"description\":\"0-based end line.  " point_desc "\"},"      \
  "\"end_character\":{\"type\":\"integer\",\"minimum\":0,\"description\":\"0-based UTF-8 end column.  Ignored "   \
  "when end_line is omitted.\"}"

const char kDiagSchema[] =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":\"Absolute path to a source "
    "file.\"},\"severity\":{\"type\":\"string\",\"enum\":[\"error\",\"warning\",\"hint\",\"all\"],\"description\":"
    "\"Filter; default 'all'.\"}},\"required\":[\"path\"],\"additionalProperties\":false}";

// The limit of 50 paths and the default of 500 lines are applied by h_workspace_diagnostics from
// its own constants; a change here needs one there.
const char kWsDiagSchema[] =
    "{\"type\":\"object\",\"properties\":{\"paths\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},"
    "\"minItems\":1,\"maxItems\":50,\"description\":\"List of absolute source-file paths (1..50). Each is fed "
    "through the per-file diagnostics pipeline and the reports are stitched under '=== <path> ===' headers. Files "
    "with zero diagnostics are silently omitted.\"},\"severity\":{\"type\":\"string\",\"enum\":[\"error\","
    "\"warning\",\"hint\",\"all\"],\"description\":\"Filter applied to every file; default 'all'.\"},"
    "\"max_lines\":{\"type\":\"integer\",\"minimum\":0,\"description\":\"Cap on aggregate output lines (default "
    "500). When reached, the report is truncated with a [morvek-truncated:] marker.\"}},\"required\":[\"paths\"],"
    "\"additionalProperties\":false}";

// Shared by the five tools that go through position_tool. All three values are required, though
// position_tool would take a missing line or column as 0.
const char kPosSchema[] = POS_SCHEMA("0-based line.", "0-based UTF-8 column.");

const char kFormatSchema[] =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":\"Absolute path to a source "
    "file clangd can serve.\"},\"tab_size\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":16,\"description\":"
    "\"FormattingOptions.tabSize (default 2).\"},\"insert_spaces\":{\"type\":\"boolean\",\"description\":"
    "\"FormattingOptions.insertSpaces \xE2\x80\x94 true uses soft tabs (default true).\"},\"dry_run\":{\"type\":"
    "\"boolean\",\"description\":\"If true, query clangd for the formatted body but do not write the file.  Returns "
    "a preview prefixed with [dry_run].\"}},\"required\":[\"path\"],\"additionalProperties\":false}";

// The dry run still asks the server and still checks the write policy, so it can fail like the
// real call; it stops before the first write.
const char kRenameSchema[] =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"line\":{\"type\":\"integer\",\"minimum\":"
    "0,\"description\":\"0-based line of the symbol to rename.\"},\"character\":{\"type\":\"integer\",\"minimum\":0,"
    "\"description\":\"0-based UTF-8 column of the symbol.\"},\"new_name\":{\"type\":\"string\",\"description\":"
    "\"Replacement identifier. Caller is responsible for ensuring it is a legal identifier for the target "
    "language.\"},\"dry_run\":{\"type\":\"boolean\",\"description\":\"If true, query clangd for the WorkspaceEdit "
    "and run the pre-flight write deny-list check, but do not touch any file.  Returns a per-file summary prefixed "
    "with [dry_run].\"}},\"required\":[\"path\",\"line\",\"character\",\"new_name\"],\"additionalProperties\":false}";

const char kWsSymbolSchema[] =
    "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\",\"description\":\"Substring to match symbol "
    "names. clangd does its own fuzzy matching; queries shorter than 3 chars often return zero results.\"},"
    "\"max_results\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":500,\"description\":\"Cap the row count "
    "(default 100). Excess rows are dropped from the tail.\"}},\"required\":[\"query\"],\"additionalProperties\":"
    "false}";

// Row limits of 1 to 2000 and the default of 200 are the values given to cap_of in
// h_document_symbols.
const char kDocSymbolSchema[] =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\",\"description\":\"Absolute path to a source "
    "file clangd can serve.\"},\"max_results\":{\"type\":\"integer\",\"minimum\":1,\"maximum\":2000,\"description\":"
    "\"Cap on row count (default 200).  Excess rows are dropped from the tail and a truncate marker is emitted so "
    "the agent can decide whether to raise the cap or refine its query.  Guards against context blowup on "
    "auto-generated headers with thousands of symbols.\"}},\"required\":[\"path\"],\"additionalProperties\":false}";

// The range properties come from the macro, and max_results is added behind them with its own
// leading comma. lsp_apply_code_action uses the same macro, so both tools describe the range
// alike.
const char kCodeActionsSchema[] =
    "{\"type\":\"object\",\"properties\":{" RANGE_PROPS(
        "Omit to collapse the range to a single point at (line, character).") ",\"max_results\":{\"type\":"
    "\"integer\",\"minimum\":1,\"maximum\":2000,\"description\":\"Cap on row count (default 200).  Excess rows are "
    "dropped from the tail and a truncate marker is emitted.  Mirrors the lsp_document_symbols / "
    "lsp_workspace_symbol pagination contract so a single regex grep handles all three.\"}},\"required\":[\"path\","
    "\"line\",\"character\"],\"additionalProperties\":false}";

const char kCallHierarchySchema[] =
    "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"},\"line\":{\"type\":\"integer\",\"minimum\":"
    "0,\"description\":\"0-based line of the symbol to anchor on.\"},\"character\":{\"type\":\"integer\","
    "\"minimum\":0,\"description\":\"0-based UTF-8 column.\"},\"direction\":{\"type\":\"string\",\"enum\":["
    "\"incoming\",\"outgoing\"],\"default\":\"outgoing\",\"description\":\"'incoming' = who calls the symbol at the "
    "cursor.  'outgoing' = what the symbol calls.  Default 'outgoing'.\"}},\"required\":[\"path\",\"line\","
    "\"character\"],\"additionalProperties\":false}";

// Requires the title besides the start position. The end of the range stays optional and then
// collapses to a point, as action_range does.
const char kApplySchema[] =
    "{\"type\":\"object\",\"properties\":{" RANGE_PROPS(
        "Omit to collapse to a point at (line, character).") ",\"title\":{\"type\":\"string\",\"description\":"
    "\"Exact title of the action to apply (run lsp_code_actions first to enumerate titles).  Case-sensitive.\"},"
    "\"dry_run\":{\"type\":\"boolean\",\"description\":\"If true, resolve the WorkspaceEdit and run the pre-flight "
    "write deny-list check, but do not touch any file.  Returns a per-file summary prefixed with [dry_run].\"}},"
    "\"required\":[\"path\",\"line\",\"character\",\"title\"],\"additionalProperties\":false}";

// Fills the record by position, with the fields these tools do not use set to null or 0. If the
// fields of morvek_tool_def_t change order, this line must follow.
#define RECORD(name, desc, schema, handler, safe, ro, destr, pre, risk, group) \
  {name, desc, schema, handler, safe, ro, destr, pre, nullptr, 0, risk, nullptr, 0, 0, group, 0}

// The eleven read tools carry 1, 1, 0, risk 0 and the group "read"; the three edit tools have 0 in
// the first two flags, a risk of 1 or 2 and the group "edit". Edit tools have no pre-check because
// their handlers ask the write policy themselves, and lsp_workspace_symbol has none because it
// takes no path. Registration compares the addresses of these entries, so they must stay in one
// static table.
const morvek_tool_def_t s_lsp_tools[] = {
    RECORD("lsp_diagnostics",
           "List compile diagnostics (errors/warnings/hints) for a source file via clangd. Read-only; safe in Plan "
           "mode.",
           kDiagSchema, h_diagnostics, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_workspace_diagnostics",
           "Aggregate compile diagnostics across a list of source files (up to 50). Each path is fed through the "
           "per-file pipeline and the reports are stitched under '=== <path> ===' headers; clean files are silently "
           "omitted. Output is capped at max_lines (default 500) with a truncation marker on overflow. Read-only; "
           "safe in Plan mode.",
           kWsDiagSchema, h_workspace_diagnostics, 1, 1, 0, precheck_paths, 0, "read"),
    RECORD("lsp_hover",
           "Return the type signature / docstring at (line, character) via clangd. 0-based UTF-8 offsets. Read-only.",
           kPosSchema, h_hover, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_definition",
           "Return the definition location of the symbol at (line, character). Each match: '<path>:<line>:<col>'. "
           "Read-only.",
           kPosSchema, h_definition, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_references",
           "Return reference locations for the symbol at (line, character), including the declaration. Read-only.",
           kPosSchema, h_references, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_implementation",
           "Return implementation locations for the symbol at (line, character) \xE2\x80\x94 the concrete "
           "implementations of an interface / abstract / virtual method. In C, where there is no such thing, this "
           "usually equals lsp_definition. Read-only.",
           kPosSchema, h_implementation, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_type_definition",
           "Return the type-definition location for the symbol at (line, character): where the type of a variable "
           "or expression is declared, whereas lsp_definition goes to the symbol itself. Read-only.",
           kPosSchema, h_type_definition, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_format",
           "Format a source file via clangd (textDocument/formatting). Picks up .clang-format from the project. Writes "
           "the file atomically and shows the byte delta in the approval preview. Use this instead of running "
           "clang-format via bash to keep the change inside the approval gate.",
           kFormatSchema, h_format, 0, 0, 0, nullptr, 1, "edit"),
    RECORD("lsp_rename",
           "Rename the symbol at (line, character) via clangd (textDocument/rename). Affects every file that "
           "references the symbol across the workspace. The unified approval gate runs once with a per-file "
           "summary; cross-file rollback is best-effort, so after approval expect every file in the summary to be "
           "rewritten.",
           kRenameSchema, h_rename, 0, 0, 1, nullptr, 2, "edit"),
    RECORD("lsp_workspace_symbol",
           "Search clangd's workspace symbol index by name (substring / fuzzy). Returns TAB-separated rows: "
           "<abs_path>\\t<line>\\t<col>\\t<kind>\\t<name>. This is the same source as the LSP rows that "
           "repository_map prepends. Read-only.",
           kWsSymbolSchema, h_workspace_symbol, 1, 1, 0, nullptr, 0, "read"),
    RECORD("lsp_document_symbols",
           "Enumerate symbols defined in a source file via clangd (textDocument/documentSymbol).  Output is "
           "TAB-separated rows: <abs_path>\\t<line>\\t<col>\\t<kind>\\t<name>. Children follow their parent. "
           "Read-only.",
           kDocSymbolSchema, h_document_symbols, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_code_actions",
           "List code actions (quick-fixes, refactors, source actions) available for a range via clangd "
           "(textDocument/codeAction).  Output is one row per action: <kind>\\t<title>. READ-ONLY \xE2\x80\x94 this "
           "tool only lists; it does not apply any action. To make a change, reproduce it with edit_file or "
           "apply_unified_diff, or apply it by title with lsp_apply_code_action.",
           kCodeActionsSchema, h_code_actions, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_call_hierarchy",
           "Resolve incoming or outgoing calls at (line, character) via the LSP call hierarchy protocol "
           "(prepareCallHierarchy + incomingCalls / outgoingCalls). direction='incoming' lists who calls the symbol "
           "at the cursor; direction='outgoing' lists what it calls. Rows use the same format as the symbol tools: "
           "<abs_path>\\t<line>\\t<col>\\t<kind>\\t<name>. Read-only.",
           kCallHierarchySchema, h_call_hierarchy, 1, 1, 0, morvek_policy_precheck_read, 0, "read"),
    RECORD("lsp_apply_code_action",
           "Apply a code action selected by exact title (use lsp_code_actions first to enumerate available titles for "
           "the range). The WorkspaceEdit is resolved via codeAction/resolve when needed; each file is written "
           "atomically (mkstemp+rename); a pre-flight path-policy check rejects the whole request if any file fails "
           "the write deny-list. LIMITATIONS: Command-based actions (those with only a 'command' field, no 'edit') "
           "and WorkspaceEdit resource ops (create/rename/delete file) are rejected.",
           kApplySchema, h_apply_code_action, 0, 0, 1, nullptr, 2, "edit"),
};
#undef RECORD

// Derived from the table, so a new record is counted, registered and listed without another
// change.
const size_t kToolCount = sizeof s_lsp_tools / sizeof s_lsp_tools[0];

}  // namespace

// Returns the number of records in the table, including those that were registered before. On a
// failure it returns the registry's code at once, and records registered earlier in the loop stay.
int morvek_lsp_register_all(void) {
  for (size_t i = 0; i < kToolCount; i++) {
    // A record already in the registry stays: registering twice is no error.
    if (morvek_tools_find(s_lsp_tools[i].name) == &s_lsp_tools[i]) continue;
    // A different record under the same name does not match the address test above, so it gets
    // here and the registry decides what happens.
    int rc = morvek_tools_register(&s_lsp_tools[i]);
    if (rc != 0) return rc;
  }
  return (int)kToolCount;
}

// Safe to repeat: once the arena is set, later calls return 0 without looking for a server again.
// When no server is available the arena stays unset, so a later call can try once more.
int morvek_lsp_register_tools(const char *explicit_clangd, morvek_arena_t *arena) {
  Lock lock;
  morvek_lsp_state_t *st = lsp_state();
  if (!st || !arena) return MORVEK_ERR_LSP_IO;
  if (st->arena) return 0;
  if (!morvek_lsp_first_available(explicit_clangd)) return MORVEK_ERR_LSP_START;
  // This is what allows morvek_lsp_server_slot to start servers. New slots take over the same
  // pointer, so the arena has to live until the servers are shut down.
  st->arena = arena;
  int rc = morvek_lsp_register_all();
  if (rc < 0)
    morvek_term_printf(stderr, "\xE2\x9A\xA0  LSP tools registration failed (rc=%d); no tools registered\n", rc);
  return 0;
}

bool morvek_lsp_tools_registered(void) {
  Lock lock;
  // Peeks instead of calling lsp_state, so that merely asking does not create the state.
  morvek_lsp_state_t *st = lsp_state_peek();
  return st && st->arena;
}

// Counts the table, not the registry, so the number is the same before and after registration.
int morvek_lsp_tool_count(void) { return (int)kToolCount; }

// Visits the records in table order, whether or not they are registered. The table is constant, so
// no lock is needed; a null function does nothing.
void morvek_lsp_tool_foreach(morvek_tool_each_fn fn, void *ctx) {
  if (!fn) return;
  for (size_t i = 0; i < kToolCount; i++) fn(&s_lsp_tools[i], ctx);
}
