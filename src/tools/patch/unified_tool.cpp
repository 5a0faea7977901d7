// apply_unified_diff: changes, creates or deletes one file from a standard
// unified diff, in the program itself. Every hunk is applied in memory first;
// nothing is written unless all apply, and the file is then replaced whole
// through a temporary sibling (a creation never overwrites a file that
// appeared meanwhile). This file also holds the family's preview and
// registration.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "diff/patch.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"
#include "tools/files/files.h"
#include "tools/patch/patch_tools.h"

namespace {

// The descriptions and schemas are what a caller of the tools gets to read, so limits named there
// have to agree with the handlers' code.
const char s_unified_description[] =
    "Apply a standard single-file unified diff (the output of `diff -u` or `git diff`) to one file, in morvek "
    "itself with no outside program: the file is changed, created (old side /dev/null) or deleted (new side "
    "/dev/null), and nothing is written unless every hunk applies. For morvek's V4A markup use "
    "apply_context_patch instead. Set dry_run=true to validate without writing. Anti-pattern: hand-writing line "
    "numbers in the hunk headers \xe2\x80\x94 always generate the diff from a fresh `diff -u old new` (or `git "
    "diff`) so the numbers and context match the on-disk file.";

// The range 0 to 16 and the default 1 of "strip" are repeated in clamp_strip; change both
// together.
const char s_unified_schema[] =
    "{\"type\":\"object\",\"properties\":{"
    "\"patch\":{\"type\":\"string\",\"description\":\"Unified-diff patch body (output of `diff -u` or `git diff`). "
    "Headers may include `--- a/file` and `+++ b/file`.\",\"examples\":[\"--- a/src/foo.c\\n+++ b/src/foo.c\\n@@ "
    "-1,3 +1,3 @@\\n #include <stdio.h>\\n-int x = 1;\\n+int x = 2;\\n int y;\\n\"]},"
    "\"strip\":{\"type\":\"integer\",\"minimum\":0,\"maximum\":16,\"default\":1,\"description\":\"Path strip level. "
    "0 = literal paths; 1 strips the leading directory (typical for `git diff`). Default 1.\"},"
    "\"dry_run\":{\"type\":\"boolean\",\"default\":false,\"description\":\"If true, verify the patch applies "
    "cleanly without modifying any file. Default false.\"}},"
    "\"required\":[\"patch\"],\"additionalProperties\":false}";

const char s_context_description[] =
    "Apply a multi-file patch in *** Begin Patch / *** End Patch format (per-file atomic; prepares all temps in "
    "Phase 1, then renames in Phase 2).  Anti-pattern: applying a patch whose context lines were derived from a "
    "stale read_file \xe2\x80\x94 re-read each target file immediately before constructing the patch, or use "
    "dry_run=true first to surface context-mismatch errors without touching the filesystem.";

// Names the two arguments the context handler reads, "patch" and "dry_run". There is no strip
// level here: paths in this format are taken as written.
const char s_context_schema[] =
    "{\"type\":\"object\",\"properties\":{"
    "\"patch\":{\"type\":\"string\",\"description\":\"Context-based patch text (begins with '*** Begin Patch')\","
    "\"examples\":["
    "\"*** Begin Patch\\n*** Update File: src/foo.c\\n@@\\n int a;\\n-int b = 1;\\n+int b = 2;\\n*** End Patch\\n\","
    "\"*** Begin Patch\\n*** Add File: notes/TODO.md\\n+# TODO\\n+- first item\\n*** End Patch\\n\","
    "\"*** Begin Patch\\n*** Delete File: tmp/scratch.txt\\n*** End Patch\\n\"]},"
    "\"dry_run\":{\"type\":\"boolean\",\"description\":\"If true, validate the patch and report which "
    "ADD/UPDATE/DELETE operations would run, without touching any file.\"}},"
    "\"required\":[\"patch\"],\"additionalProperties\":false}";

// Filled by position, so the order must follow morvek_tool_def_t. The record ties together the
// handler, the check of the write scope and the preview.
const morvek_tool_def_t s_unified_tool = {
    "apply_unified_diff", s_unified_description, s_unified_schema, morvek_patch_tool_apply_unified,
    0, 0, 1, morvek_patch_check_unified, nullptr, 0, 1, morvek_patch_preview, 0, 1, "edit", 0,
};

// Shares the preview with the other tool but has its own pre-check, since the targets stand in
// "***" headers and not in "---" and "+++" lines.
const morvek_tool_def_t s_context_tool = {
    "apply_context_patch", s_context_description, s_context_schema, morvek_patch_tool_apply_context,
    0, 0, 1, morvek_policy_precheck_patch, nullptr, 0, 1, morvek_patch_preview, 1, 1, "edit", 0,
};

int fail(morvek_tool_output_t *out, morvek_arena_t *arena, int code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Sets the answer text and returns the code it was given, which lets each exit be a single return;
// successes use it too, with code 0. Text beyond 8191 bytes is cut. The copy into the arena is
// needed because buf ends with the call.
int fail(morvek_tool_output_t *out, morvek_arena_t *arena, int code, const char *fmt, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char *t = morvek_arena_strdup(arena, buf);
  out->text = t ? t : "out of memory";
  return code;
}

// Used by the handler and by the pre-check, so both strip a path alike. A missing value gives 1,
// -3 gives 0 and 40 gives 16; the limits are applied before the value is narrowed to int.
int clamp_strip(const morvek_json_value_t *args) {
  int64_t s = morvek_json_as_int(morvek_json_object_get(args, "strip"), 1);
  return s < 0 ? 0 : s > 16 ? 16 : static_cast<int>(s);
}

// A header line's path: after the four header bytes, cut at the first TAB,
// without trailing spaces and CRs.
void header_path(const char *line, const char *eol, const char **b, const char **e) {
  // The line must have at least four bytes. The result points into the line and is not terminated.
  // `diff -u` puts a timestamp after the TAB, which is why the path ends there.
  const char *p = line + 4, *q = p;
  while (q < eol && *q != '\t') q++;
  while (q > p && (q[-1] == ' ' || q[-1] == '\r')) q--;
  *b = p;
  *e = q;
}

bool is_dev_null(const char *b, const char *e) { return e - b == 9 && memcmp(b, "/dev/null", 9) == 0; }

// The first header line ("--- " or "+++ ") before the first hunk whose path
// names a file, stripped; false when there is none or stripping fails.
bool header_target(const char *text, const char *prefix, int strip, char *out) {
  for (const char *line = text; line && *line;) {
    const char *nl = strchr(line, '\n');
    const char *eol = nl ? nl : line + strlen(line);
    // Inside a hunk a removed line "-- x" reads "--- x" and would look like a header, so the
    // search ends at the first hunk.
    if (strncmp(line, "@@", 2) == 0) return false;
    if (eol - line >= 4 && memcmp(line, prefix, 4) == 0) {
      const char *b, *e;
      header_path(line, eol, &b, &e);
      // A /dev/null header does not end the search, but the first real path decides the result,
      // even when stripping it fails.
      if (!is_dev_null(b, e)) return morvek_patch_strip_prefix(b, e, strip, out) == 0;
    }
    line = nl ? nl + 1 : nullptr;
  }
  return false;
}

// The two counts of a hunk header ("@@ -S[,C] +S[,C]"; 1 when omitted).
bool hunk_counts(const char *line, long long *oc, long long *nc) {
  // Skips the "@@" and reads the old side, then the new one. "@@ -5 +5,2 @@" gives 1 and 2, "@@
  // -1,3 +1,4 @@" gives 3 and 4. On false one count may already be written, so the caller must not
  // use them.
  const char *p = line + 2;
  long long *counts[2] = {oc, nc};
  for (int side = 0; side < 2; side++) {
    while (*p == ' ') p++;
    // Indexing "-+" picks the sign expected on this side. The digit has to be checked by hand
    // because strtoll would also accept blanks or a second sign.
    if (*p != "-+"[side] || p[1] < '0' || p[1] > '9') return false;
    char *e;
    // Called only to find the end of the start line number, whose value is not needed.
    strtoll(p + 1, &e, 10);
    *counts[side] = 1;
    if (*e == ',') {
      if (e[1] < '0' || e[1] > '9') return false;
      *counts[side] = strtoll(e + 1, &e, 10);
    }
    p = e;
  }
  return true;
}

}  // namespace

// With a count of 1 "a/src/foo.c" becomes "src/foo.c". A count larger than the number of
// directories stops at the last slash, so 5 gives "foo.c".
int morvek_patch_strip_prefix(const char *start, const char *end, int count, char *out) {
  if (!start || !end || end < start || !out) return -1;
  const char *p = start;
  if (*p != '/') {
    for (int i = 0; i < count; i++) {
      const char *s = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(end - p)));
      if (!s) break;
      p = s + 1;
    }
  }
  const size_t n = static_cast<size_t>(end - p);
  // 4095 bytes and the terminator just fill the caller's 4096. A path such as "a/" with a count of
  // 1 has nothing left and is refused.
  if (n < 1 || n > 4095) return -1;
  memcpy(out, p, n);
  out[n] = '\0';
  return 0;
}

// Parses the diff, finds the one target, checks the policy, applies the hunks in memory and only
// then touches the disk.
int morvek_patch_tool_apply_unified(const morvek_json_value_t *args, morvek_arena_t *arena,
                                    morvek_harness_config_t *, morvek_tool_output_t *out, void *) {
  const char *patch = morvek_json_as_string(morvek_json_object_get(args, "patch"), nullptr);
  if (!patch || !*patch) return fail(out, arena, MORVEK_TOOLS_EINVAL, "missing 'patch'");
  const int strip = clamp_strip(args);
  const bool dry_run = morvek_tools_args_dry_run(args);
  morvek_diff_result_t r;
  int rc = morvek_patch_parse_unified(patch, arena, &r);
  if (rc) return fail(out, arena, -1, "failed to parse unified diff (error %d)", rc);
  const char *on = r.old_label, *nn = r.new_label;
  const bool old_null = on && strcmp(on, "/dev/null") == 0, new_null = nn && strcmp(nn, "/dev/null") == 0;
  enum { UPDATE, CREATE, DELETE } kind;
  const char *side;  // "+++ " or "--- ": the header that names the target
  const char *name;
  // /dev/null on the old side means a creation named by the new side, and the reverse a deletion
  // named by the old side. With two real names the new one is the target; with a single label that
  // one is. Two /dev/null sides, or no label, name no file and are refused.
  if (old_null && nn && !new_null) {
    kind = CREATE, side = "+++ ", name = nn;
  } else if (new_null && on && !old_null) {
    kind = DELETE, side = "--- ", name = on;
  } else if (on && nn && !old_null && !new_null) {
    kind = UPDATE, side = "+++ ", name = nn;
  } else if ((on && !nn && !old_null) || (nn && !on && !new_null)) {
    kind = UPDATE, side = nn ? "+++ " : "--- ", name = nn ? nn : on;
  } else {
    return fail(out, arena, -1, "unified diff missing target path");
  }
  char stripped[4096];
  // The path is taken from the header in the patch text; the parser's label is the fallback when
  // no usable header is found.
  if (!header_target(patch, side, strip, stripped) &&
      morvek_patch_strip_prefix(name, name + strlen(name), strip, stripped) != 0)
    return fail(out, arena, -1, "failed to apply strip=%d to path '%s'", strip, name);
  char path[MORVEK_POLICY_PATH_MAX];
  // Resolved before the policy check, so that the path that is judged is the same one that is read
  // and written below.
  if (morvek_policy_resolve_path(stripped, path) != 0)
    return fail(out, arena, -1, "failed to resolve path '%s'", stripped);
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return fail(out, arena, MORVEK_TOOLS_DENY, "apply_unified_diff: write refused for '%s': %s", path,
                reason ? reason : "denied by policy");
  size_t len = 0;
  const char *text = morvek_diff_read_file(path, arena, &len);
  // For a creation a failed read is the expected case, and the hunks then start from an empty
  // text.
  if (kind == CREATE) {
    if (text) return fail(out, arena, -1, "cannot create new file '%s': target exists", path);
    text = "";
    len = 0;
  } else if (!text) {
    return fail(out, arena, -1, "failed to read '%s'", path);
  }
  char *cur = const_cast<char *>(text);
  for (int32_t i = r.hunk_count - 1; i >= 0; i--) {
    char *next;
    size_t nlen;
    rc = morvek_patch_apply_hunk(cur, len, &r.hunks[i], arena, &next, &nlen);
    if (rc) return fail(out, arena, -1, "hunk %d failed to apply (error %d: context mismatch)", i + 1, rc);
    cur = next;
    len = nlen;
  }
  // Placed after every hunk has been applied and before the first unlink or replace, so a dry run
  // finds each mismatch without changing the file.
  if (dry_run) return fail(out, arena, 0, "[dry_run] Patch validates: 1 file(s), %d hunk(s).", r.hunk_count);
  if (kind == DELETE) {
    // The hunks of a deletion must remove the whole text. Anything left shows that the diff was
    // made from different content, and the file is kept.
    if (len != 0) return fail(out, arena, -1, "delete patch for '%s' did not produce an empty file", path);
    if (unlink(path) != 0) return fail(out, arena, -1, "failed to delete '%s': %s", path, strerror(errno));
    return fail(out, arena, 0, "Patch applied successfully to '%s' (deleted, %d hunk(s)).", path, r.hunk_count);
  }
  int stage = 0;
  // A creation must not replace a file that appeared since the read above, while an update keeps
  // the mode of the file it replaces.
  const unsigned flags = kind == CREATE ? MORVEK_PATCH_REPLACE_NOREPLACE : MORVEK_PATCH_REPLACE_KEEP_MODE;
  rc = morvek_patch_replace_file(path, cur, len, 0666, flags, &stage);
  if (rc) {
    // The target appeared after the first check; the answer is the same text as there.
    if (kind == CREATE && rc == -EEXIST && stage == 3)
      return fail(out, arena, -1, "cannot create new file '%s': target exists", path);
    if (stage <= 1) return fail(out, arena, -1, "failed to open '%s' for write: %s", path, strerror(-rc));
    if (stage == 2) return fail(out, arena, -1, "short write to '%s'", path);
    return fail(out, arena, -1, "failed to replace '%s': %s", path, strerror(-rc));
  }
  return fail(out, arena, 0, "Patch applied successfully to '%s' (%d hunk(s)).", path, r.hunk_count);
}

// Walks the whole patch and checks each "---"/"+++" pair, stopping at the first refusal. The
// counts from the hunk headers tell hunk lines from file headers, so a removed line that looks
// like "--- x" is not taken for one.
int morvek_patch_check_unified(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                               const morvek_harness_config_t *) {
  const char *patch = morvek_json_as_string(morvek_json_object_get(args, "patch"), nullptr);
  // A missing patch passes here; the handler itself answers it with MORVEK_TOOLS_EINVAL.
  if (!patch || !*patch) return 0;
  const int strip = clamp_strip(args);
  int64_t old_left = 0, new_left = 0;
  const char *prev = nullptr, *prev_eol = nullptr;  // the "--- " line just before
  for (const char *line = patch; line && *line;) {
    const char *nl = strchr(line, '\n');
    const char *eol = nl ? nl : line + strlen(line);
    const bool in_hunk = old_left > 0 || new_left > 0;
    const char *this_minus = nullptr;
    // Tested before the hunk body because lines of a body start with " ", "-" or "+"; "@@"
    // therefore begins a new hunk even if the last one was shorter than announced.
    if (strncmp(line, "@@", 2) == 0) {
      long long oc, nc;
      if (hunk_counts(line, &oc, &nc)) {
        old_left = oc > 1000000 ? 1000000 : oc;
        new_left = nc > 1000000 ? 1000000 : nc;
      } else {
        old_left = new_left = 0;
      }
    } else if (in_hunk) {
      if (*line == ' ') old_left--, new_left--;
      else if (*line == '-') old_left--;
      else if (*line == '+') new_left--;
    } else if (strncmp(line, "+++ ", 4) == 0 && prev) {
      const char *b, *e;
      header_path(line, eol, &b, &e);
      // In a deletion the new side is /dev/null, so the file to check is the one named on the "---
      // " line before.
      if (is_dev_null(b, e)) header_path(prev, prev_eol, &b, &e);
      char stripped[4096], resolved[MORVEK_POLICY_PATH_MAX];
      if (!is_dev_null(b, e) && morvek_patch_strip_prefix(b, e, strip, stripped) == 0 &&
          morvek_policy_resolve_path(stripped, resolved) == 0) {
        int rc = morvek_policy_check_write_scope(resolved, cfg);
        if (rc) return rc;
      }
    } else if (strncmp(line, "--- ", 4) == 0) {
      this_minus = line;
    }
    // Holds for one line only: a "+++ " line counts as a header just when it directly follows its
    // "--- " line.
    prev = this_minus;
    prev_eol = eol;
    line = nl ? nl + 1 : nullptr;
  }
  return 0;
}

void morvek_patch_preview(const morvek_json_value_t *args, morvek_arena_t *, const morvek_harness_config_t *cfg) {
  if (!cfg || !cfg->ui || !cfg->ui->tool_output) return;
  const morvek_json_value_t *v = morvek_json_object_get(args, "patch");
  const char *patch = morvek_json_as_string(v, nullptr);
  if (!patch) return;
  const size_t total = v->string.len;
  size_t pos = 0;
  for (int shown = 0; shown < 40 && pos < total; shown++) {
    const char *nl = static_cast<const char *>(memchr(patch + pos, '\n', total - pos));
    size_t n = nl ? static_cast<size_t>(nl - (patch + pos)) : total - pos;
    // Shows at most 255 bytes of a line, without its newline. The position still moves past the
    // whole line, so the cut part does not turn up as a line of its own.
    cfg->ui->tool_output(patch + pos, n > 255 ? 255 : n, 0, cfg->ui->self);
    pos += n + (nl ? 1 : 0);
  }
  // The number counts the bytes after the last line shown, not what was cut from long lines.
  if (pos < total) {
    char more[64];
    int n = snprintf(more, sizeof more, "... (%zu bytes more)", total - pos);
    cfg->ui->tool_output(more, static_cast<size_t>(n), 0, cfg->ui->self);
  }
}

// Stops at the first error. If the second registration fails, the first is not taken back.
int morvek_patch_tools_register(void) {
  int rc = morvek_tools_register(&s_context_tool);
  if (rc) return rc;
  rc = morvek_tools_register(&s_unified_tool);
  return rc ? rc : 2;
}

// Must agree with the number of records the for-each below hands out; the context tool is in
// neither.
int morvek_patch_tool_count(void) { return 1; }

void morvek_patch_tool_foreach(morvek_tool_each_fn fn, void *ctx) {
  if (fn) fn(&s_unified_tool, ctx);
}

// The patch step of the file tools' registration.
int morvek_tool_patch_register(void) { return morvek_patch_tools_register(); }
