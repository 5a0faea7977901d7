// Requests whose results change files: formatting, rename and a code action
// chosen by title. Their edits are applied in memory to the files' current
// text, one new text per file; only the atomic writer at the end touches a
// file, and only when the tools call it after their checks. Overlapping or
// incomplete edits fail the whole request, so no file is half rewritten.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "ext/lsp_internal.h"
#include "runtime/platform/atomic_file.h"

namespace {

const morvek_json_value_t *get(const morvek_json_value_t *n, const char *k) { return morvek_json_object_get(n, k); }

bool is_obj(const morvek_json_value_t *n) { return n && n->type == MORVEK_JSON_OBJECT; }

// File edits of a WorkspaceEdit, one per URI in the reply's order.
int workspace_edit(const morvek_json_value_t *we, int utf16, morvek_arena_t *arena, morvek_lsp_file_edit_t **out,
                   size_t *count) {
  *out = nullptr;
  *count = 0;
  // "documentChanges" is looked at only when "changes" is missing or empty; the two are never
  // merged.
  const morvek_json_value_t *changes = get(we, "changes");
  if (is_obj(changes) && changes->object.count) {
    size_t n = changes->object.count;
    auto *edits = (morvek_lsp_file_edit_t *)morvek_arena_calloc(arena, n * sizeof(morvek_lsp_file_edit_t));
    if (!edits) return MORVEK_ERR_LSP_IO;
    // One file that fails makes the whole request fail. The output is set only after the loop, so
    // the caller never sees the files done before it.
    for (size_t i = 0; i < n; i++) {
      int rc = morvek_lsp_apply_uri_edits(arena, changes->object.keys[i], &changes->object.values[i], utf16, &edits[i]);
      if (rc != 0) return rc;
    }
    *out = edits;
    *count = n;
    return 0;
  }
  const morvek_json_value_t *dc = get(we, "documentChanges");
  if (dc && dc->type == MORVEK_JSON_ARRAY && dc->array.count) {
    size_t n = dc->array.count;
    auto *edits = (morvek_lsp_file_edit_t *)morvek_arena_calloc(arena, n * sizeof(morvek_lsp_file_edit_t));
    if (!edits) return MORVEK_ERR_LSP_IO;
    for (size_t i = 0; i < n; i++) {
      const morvek_json_value_t *e = &dc->array.items[i];
      const morvek_json_value_t *kind = get(e, "kind");
      // An entry with a kind creates, renames or deletes a file. Only text edits can be expressed
      // in the result, so such an entry fails the request instead of being skipped.
      if (!is_obj(e) || (kind && kind->type != MORVEK_JSON_NULL)) return MORVEK_ERR_LSP_IO;
      const char *uri = morvek_json_as_string(get(get(e, "textDocument"), "uri"), nullptr);
      const morvek_json_value_t *list = get(e, "edits");
      if (!uri || !list) return MORVEK_ERR_LSP_IO;
      int rc = morvek_lsp_apply_uri_edits(arena, uri, list, utf16, &edits[i]);
      if (rc != 0) return rc;
    }
    *out = edits;
    *count = n;
    return 0;
  }
  // Neither form holds an edit: a success with a count of 0.
  return 0;
}

}  // namespace

// Offsets at which lines begin, in a malloc'd array the caller frees. "ab\ncd\n" gives 0, 3 and 6:
// a final newline opens one more, empty line. Empty text has one line, at 0.
size_t *morvek_lsp_line_starts(const char *text, size_t length, size_t *out_count) {
  if (!out_count || (!text && length)) return nullptr;
  size_t cap = 256, n = 0;
  size_t *starts = (size_t *)malloc(cap * sizeof *starts);
  if (!starts) return nullptr;
  starts[n++] = 0;
  for (size_t i = 0; i < length; i++) {
    if (text[i] != '\n') continue;
    if (n == cap) {
      size_t *ns = (size_t *)realloc(starts, cap * 2 * sizeof *starts);
      if (!ns) {
        free(starts);
        return nullptr;
      }
      // Both are updated only after realloc succeeded; until then starts is still the block to
      // free.
      starts = ns;
      cap *= 2;
    }
    starts[n++] = i + 1;
  }
  *out_count = n;
  return starts;
}

// Turns the server's line and character ranges into byte ranges, in the server's order, and
// returns their number or -1 if one is malformed. The new texts are not copied: they point into
// the JSON tree, which must outlive the ranges.
int morvek_lsp_edits_to_ranges(const morvek_json_value_t *edits, const char *text, const size_t *line_starts,
                               size_t count, size_t text_length, int utf16, morvek_lsp_range_edit_t *out,
                               size_t capacity) {
  if (!edits || edits->type != MORVEK_JSON_ARRAY || edits->array.count > capacity || !line_starts) return -1;
  auto offset = [&](const morvek_json_value_t *pos, size_t *off) {
    // The default of -1 makes a missing position or member fail the test below.
    double l = morvek_json_as_number(get(pos, "line"), -1), c = morvek_json_as_number(get(pos, "character"), -1);
    if (l < 0 || c < 0) return false;
    size_t line = (size_t)l, ch = (size_t)c;
    // A line after the last one means the end of the text. A server may end a range there to
    // replace the whole file.
    if (line >= count) {
      *off = text_length;
      return true;
    }
    size_t ls = line_starts[line];
    // Characters are bytes unless the server counts in UTF-16. The conversion sees the text from
    // the start of the line, so it stops at that line's newline.
    if (utf16 && text) ch = (size_t)morvek_lsp_utf16_to_utf8(text + ls, text_length - ls, (int)ch);
    *off = std::min(text_length, ls + ch);
    return true;
  };
  for (size_t i = 0; i < edits->array.count; i++) {
    const morvek_json_value_t *e = &edits->array.items[i];
    const morvek_json_value_t *range = get(e, "range"), *nt = get(e, "newText");
    if (!is_obj(e) || !range || !nt || nt->type != MORVEK_JSON_STRING) return -1;
    size_t s, en;
    // A range that ends before it starts is refused here, because morvek_lsp_apply_ranges
    // subtracts start from end without asking.
    if (!offset(get(range, "start"), &s) || !offset(get(range, "end"), &en) || en < s) return -1;
    out[i] = {s, en, nt->string.str, nt->string.len};
  }
  return (int)edits->array.count;
}

// Builds the new text in the arena from ranges that all refer to the old one, so no offset has to
// be shifted by earlier edits. The caller's array is left sorted by start. Returns null for
// overlapping or out-of-range edits.
char *morvek_lsp_apply_ranges(morvek_arena_t *arena, const char *text, size_t length,
                              morvek_lsp_range_edit_t *ranges, size_t count, size_t *out_length) {
  if (!arena || (!text && length) || (!ranges && count)) return nullptr;
  // Same-start edits keep the server's order (two inserts at one place).
  std::stable_sort(ranges, ranges + count,
                   [](const morvek_lsp_range_edit_t &a, const morvek_lsp_range_edit_t &b) { return a.start < b.start; });
  size_t total = length;
  for (size_t i = 0; i < count; i++) {
    // After sorting, comparing neighbours is enough to find any overlap. Ranges that only touch
    // are allowed.
    if (ranges[i].end > length || (i > 0 && ranges[i].start < ranges[i - 1].end)) return nullptr;
    // The difference may wrap below zero, but the unsigned sum comes out right: 10 bytes with 3
    // replaced by 1 gives 8.
    total += ranges[i].text_len - (ranges[i].end - ranges[i].start);
  }
  char *out = (char *)morvek_arena_alloc(arena, total + 1);
  if (!out) return nullptr;
  size_t at = 0, from = 0;
  for (size_t i = 0; i < count; i++) {
    // Copies the untouched bytes before the edit, then its text, then skips the old bytes. With
    // "hello" and "X" for 1 to 3 that is "h", "X" and, after the loop, "lo".
    memcpy(out + at, text + from, ranges[i].start - from);
    at += ranges[i].start - from;
    memcpy(out + at, ranges[i].text, ranges[i].text_len);
    at += ranges[i].text_len;
    from = ranges[i].end;
  }
  memcpy(out + at, text + from, length - from);
  at += length - from;
  out[at] = 0;
  if (out_length) *out_length = at;
  return out;
}

// Applies one file's edits to its text as it is on disk now; the file itself is only read. The
// path and the new text live in the arena.
int morvek_lsp_apply_uri_edits(morvek_arena_t *arena, const char *uri, const morvek_json_value_t *edits, int utf16,
                               morvek_lsp_file_edit_t *out) {
  if (!arena || !uri || !out || !edits || edits->type != MORVEK_JSON_ARRAY) return MORVEK_ERR_LSP_IO;
  char *path = morvek_lsp_path_from_uri(arena, uri);
  char *text = nullptr;
  size_t len = 0;
  if (!path || morvek_lsp_read_file(path, &text, &len) != 0) return MORVEK_ERR_LSP_IO;
  size_t nstarts = 0;
  size_t *starts = morvek_lsp_line_starts(text, len, &nstarts);
  // At least one element, so that an empty list doesn't ask malloc for 0 bytes and take a null
  // result for a failure. An empty list then yields the text unchanged.
  size_t cap = edits->array.count ? edits->array.count : 1;
  auto *ranges = (morvek_lsp_range_edit_t *)malloc(cap * sizeof(morvek_lsp_range_edit_t));
  int n = starts && ranges ? morvek_lsp_edits_to_ranges(edits, text, starts, nstarts, len, utf16, ranges, cap) : -1;
  size_t new_len = 0;
  char *result = n >= 0 ? morvek_lsp_apply_ranges(arena, text, len, ranges, (size_t)n, &new_len) : nullptr;
  // The result is a separate copy in the arena, so all three can go before it is checked, on
  // success and failure alike.
  free(starts);
  free(ranges);
  free(text);
  if (!result) return MORVEK_ERR_LSP_IO;
  *out = {path, result, new_len};
  return 0;
}

int morvek_lsp_format_document(const char *path, int tab_size, bool insert_spaces, morvek_arena_t *arena,
                               const char **out_text, size_t *out_length) {
  LspCall call;
  if (!arena || !out_text || !out_length) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, &slot, uri, nullptr);
  if (rc != 0) return rc;
  // A tab size below 1 is replaced by 2 before it reaches the server.
  if (tab_size < 1) tab_size = 2;
  std::string params = "{\"textDocument\":{\"uri\":" + lsp_quote(uri) + "},\"options\":{\"tabSize\":" +
                       std::to_string(tab_size) + ",\"insertSpaces\":" + (insert_spaces ? "true" : "false") + "}}";
  const morvek_json_value_t *res = nullptr;
  rc = lsp_request(call, slot, "textDocument/formatting", params.c_str(), &res);
  if (rc != 0) return rc;
  char *text = nullptr;
  size_t len = 0;
  if (morvek_lsp_read_file(path, &text, &len) != 0) return MORVEK_ERR_LSP_IO;
  const char *result = nullptr;
  size_t new_len = len;
  // A null reply or an empty list means the file is already formatted: the text comes back
  // unchanged, as a success.
  if (!res || res->type == MORVEK_JSON_NULL || (res->type == MORVEK_JSON_ARRAY && res->array.count == 0)) {
    result = morvek_arena_strndup(arena, text, len);
  } else if (res->type == MORVEK_JSON_ARRAY) {
    morvek_lsp_file_edit_t fe{};
    // The file's URI as this client writes it: the edits apply to its text.
    if (morvek_lsp_apply_uri_edits(call.scratch(), uri, res, slot->utf16, &fe) == 0) {
      // The edited text was built in the call's scratch arena, so it is copied into the caller's
      // before the call ends.
      result = morvek_arena_strndup(arena, fe.text, fe.length);
      new_len = fe.length;
    }
  }
  free(text);
  // Reached without a result when the reply is neither null nor a list, when its edits can't be
  // applied, or when the copy failed.
  if (!result) return MORVEK_ERR_LSP_IO;
  *out_text = result;
  *out_length = new_len;
  return 0;
}

int morvek_lsp_rename(const char *path, int line, int character, const char *new_name, morvek_arena_t *arena,
                      morvek_lsp_file_edit_t **out_edits, size_t *out_count) {
  LspCall call;
  if (!arena || !out_edits || !out_count) return MORVEK_ERR_LSP_IO;
  *out_edits = nullptr;
  *out_count = 0;
  if (!new_name || !new_name[0]) return MORVEK_ERR_LSP_IO;
  morvek_lsp_slot_t *slot = nullptr;
  const morvek_json_value_t *res = nullptr;
  // The extra member starts with a comma because it is added after the position members of the
  // same object.
  int rc = lsp_position_call(call, path, line, character, "textDocument/rename",
                             ",\"newName\":" + lsp_quote(new_name), &slot, &res);
  if (rc != 0) return rc;
  // A null reply is a success with no edits, unlike a reply of another type, which is an error.
  if (!res || res->type == MORVEK_JSON_NULL) return 0;
  if (!is_obj(res)) return MORVEK_ERR_LSP_IO;
  return workspace_edit(res, slot->utf16, arena, out_edits, out_count);
}

int morvek_lsp_resolve_code_action(const char *path, int line, int character, int end_line, int end_character,
                                   const char *title, morvek_arena_t *arena, morvek_lsp_file_edit_t **out_edits,
                                   size_t *out_count) {
  LspCall call;
  if (!arena || !out_edits || !out_count) return MORVEK_ERR_LSP_IO;
  *out_edits = nullptr;
  *out_count = 0;
  morvek_lsp_slot_t *slot = nullptr;
  char uri[MORVEK_LSP_URI_MAX];
  int rc = lsp_begin_file(call, path, &slot, uri, nullptr);
  if (rc != 0) return rc;
  if (!title || !title[0]) return MORVEK_ERR_LSP_IO;
  std::string params = lsp_code_action_params(call, slot, path, uri, line, character, end_line, end_character);
  const morvek_json_value_t *res = nullptr;
  rc = lsp_request(call, slot, "textDocument/codeAction", params.c_str(), &res);
  if (rc != 0) return rc;
  // A reply that is no list offers no actions; the caller sees success with a count of 0, the same
  // as when no title matches.
  if (!res || res->type != MORVEK_JSON_ARRAY) return 0;
  const morvek_json_value_t *action = nullptr;
  for (size_t i = 0; i < res->array.count && !action; i++) {
    const char *t = morvek_json_as_string(get(&res->array.items[i], "title"), nullptr);
    // The title must match byte for byte, and the first match wins.
    if (is_obj(&res->array.items[i]) && t && strcmp(t, title) == 0) action = &res->array.items[i];
  }
  if (!action) return 0;
  const morvek_json_value_t *edit = get(action, "edit");
  const morvek_json_value_t *command = get(action, "command");
  // An action that has only a command can't be turned into file edits, so it fails instead of
  // looking like one without changes.
  if (!edit && command && command->type != MORVEK_JSON_NULL) return MORVEK_ERR_LSP_IO;
  // A server may leave out the edit until the action is resolved, so it is asked for here. A
  // resolved action that still has none is an error.
  if (!edit) {
    const char *kind = morvek_json_as_string(get(action, "kind"), nullptr);
    std::string p = "{\"title\":" + lsp_quote(title) + (kind ? ",\"kind\":" + lsp_quote(kind) : std::string()) +
                    ",\"diagnostics\":[]}";
    const morvek_json_value_t *resolved = nullptr;
    rc = lsp_request(call, slot, "codeAction/resolve", p.c_str(), &resolved);
    if (rc != 0) return rc;
    if (!is_obj(resolved) || !(edit = get(resolved, "edit"))) return MORVEK_ERR_LSP_IO;
  }
  // An edit that is present but null means there is nothing to change.
  if (edit->type == MORVEK_JSON_NULL) return 0;
  if (!is_obj(edit)) return MORVEK_ERR_LSP_IO;
  return workspace_edit(edit, slot->utf16, arena, out_edits, out_count);
}

// Writes the text to a temporary file and puts it in place of the target at commit, so a failure
// before that leaves the old file as it was. Returns 0 or -1, with a message from the arena when
// out_message is given.
int morvek_lsp_write_file_atomic(morvek_arena_t *arena, const char *path, const char *text, size_t length,
                                 const char **out_message) {
  auto fail = [&](const char *step, int err) {
    // An error number of 0 or less has no text of its own and is reported as EIO.
    if (out_message) *out_message = morvek_arena_printf(arena, "lsp write: %s(%s): %s", step, path ? path : "",
                                                        strerror(err > 0 ? err : EIO));
    return -1;
  };
  if (out_message) *out_message = nullptr;
  if (!path || (!text && length)) return fail("mkstemp", EINVAL);
  struct stat st;
  // 0777 keeps only the read, write and execute bits of an existing file. A path that can't be
  // examined gets 0644.
  unsigned mode = stat(path, &st) == 0 ? (unsigned)(st.st_mode & 0777) : 0644;
  morvek_atomic_file_t f{};
  int rc = morvek_file_atomic_begin(&f, path);
  // The atomic file functions report errors as negative numbers, hence the change of sign.
  if (rc != 0) return fail("mkstemp", -rc);
  FILE *s = morvek_file_atomic_stream(&f);
  if (length && fwrite(text, 1, length, s) != length) {
    // errno is saved first, because the clean-up in abort may overwrite it.
    int err = errno;
    morvek_file_atomic_abort(&f);
    return fail("fwrite", err);
  }
  // The target keeps its permission bits (an executable stays one).
  if (fchmod(fileno(s), mode) != 0) {
    int err = errno;
    morvek_file_atomic_abort(&f);
    return fail("chmod", err);
  }
  // The permissions are set by now, so the file never appears under its final name with the wrong
  // ones.
  rc = morvek_file_atomic_commit(&f, 0);
  if (rc != 0) return fail("rename", -rc);
  return 0;
}
