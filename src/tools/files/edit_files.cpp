// edit_files: exact replacements across several files, all or nothing while
// staging: every file's new content is written (and synced) beside it before
// any target is renamed. The paths are locked together, in the lock
// manager's fixed order, from before the first read to after the last rename.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/platform/file_lock.h"
#include "runtime/platform/sys.h"
#include "tools/files/edit.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/toolout.h"

// Applies one batch of literal replacements to several files in phases. Edits are first grouped by
// resolved path and checked against policy and the read registry, then the paths are locked if
// there is a lock manager. Each file is loaded into memory, run through its edits in order and
// staged as a temporary file; only when every group is staged are the temporaries renamed over
// their targets. A failure while staging removes the temporaries, whereas a failed rename leaves
// earlier files changed. A dry run takes no locks, skips the write policy check and shows diffs in
// place of the renames.
enum : size_t { EF_EDITS_MAX = 256, EF_FILES_MAX = 64, EF_FILE_MAX = 1073741824 };

namespace {

// One target file with its run of consecutive edits. An instance moves from grouped (tmp empty) to
// staged (tmp names the temporary) to committed, and cleanup relies on those two fields to know
// what is left on disk.
struct group_t {
  const char *path;
  size_t first, count;
  char tmp[4112];
  int committed;
};

// An empty file_path counts as absent and falls back to path; the result is null when neither
// holds text.
const char *item_path(const morvek_json_value_t *item) {
  const char *p = morvek_json_as_string(morvek_json_object_get(item, "file_path"), nullptr);
  if (!p || !p[0]) p = morvek_json_as_string(morvek_json_object_get(item, "path"), nullptr);
  return p && p[0] ? p : nullptr;
}

// Sets *len on both paths, to 0 with a null result when the key is missing or not a string.
const char *str_of(const morvek_json_value_t *item, const char *key, size_t *len) {
  const morvek_json_value_t *v = morvek_json_object_get(item, key);
  if (!v || v->type != MORVEK_JSON_STRING) return *len = 0, nullptr;
  *len = v->string.len;
  return v->string.str;
}

}  // namespace

// Reduces the write-scope verdicts of the paths to one: a deny returns at once, a must-ask
// replaces a milder verdict, and otherwise the first nonzero one stays. Malformed input or an
// unresolvable path adds no verdict here because the handler reports it itself.
int morvek_edit_files_precheck(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                               const morvek_harness_config_t *) {
  const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
  if (!edits || edits->type != MORVEK_JSON_ARRAY) return 0;
  int worst = 0;
  for (size_t i = 0; i < edits->array.count; i++) {
    const char *p = item_path(&edits->array.items[i]);
    char r[MORVEK_POLICY_PATH_MAX];
    if (!p || morvek_policy_resolve_path(p, r) != 0) continue;
    int rc = morvek_policy_check_write_scope(r, cfg);
    if (rc == MORVEK_TOOLS_DENY) return rc;
    // A must-ask path outranks an outside-the-project one.
    if (rc == MORVEK_TOOLS_MUST_ASK || (rc && !worst)) worst = rc;
  }
  return worst;
}

static int edit_files_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                              morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
  if (!edits || edits->type != MORVEK_JSON_ARRAY || edits->array.count == 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "edit_files: 'edits' must be a non-empty array");
  const size_t n = edits->array.count;
  if (n > EF_EDITS_MAX)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                            morvek_arena_printf(arena, "edit_files: too many edits (%zu > %d)", n,
                                                static_cast<int>(EF_EDITS_MAX)));
  const bool dry = morvek_tools_args_dry_run(args);

  // Sized for the maximum at once; entries are uninitialised until the grouping loop fills them,
  // so only the first ng may be read.
  group_t *groups = static_cast<group_t *>(morvek_arena_alloc(arena, sizeof(group_t) * EF_FILES_MAX));
  if (!groups) return morvek_edit_fail(out, -1, "out of memory");
  size_t ng = 0;
  for (size_t i = 0; i < n; i++) {
    const morvek_json_value_t *item = &edits->array.items[i];
    if (item->type != MORVEK_JSON_OBJECT)
      return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                              morvek_arena_printf(arena, "edit_files: edit #%zu is not an object", i));
    const char *given = item_path(item);
    if (!given)
      return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                              morvek_arena_printf(arena, "edit_files: edit #%zu missing 'file_path'", i));
    char r[MORVEK_POLICY_PATH_MAX];
    if (morvek_policy_resolve_path(given, r) != 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "edit_files: edit #%zu cannot resolve path: %s", i, given));
    const char *reason = nullptr;
    if (!dry && morvek_policy_check_write(r, &reason) != 0)
      return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                              morvek_arena_printf(arena, "edit_files: %s: %s", r, reason ? reason : ""));
    // Groups are keyed by the resolved path, so two spellings that resolve alike share a group.
    size_t g = 0;
    while (g < ng && strcmp(groups[g].path, r) != 0) g++;
    if (g < ng) {
      // An edit must continue its group's run. For files A, A, B, A the last edit has index 3
      // while A's run ends at 0 + 2 = 2, so the batch is refused.
      if (groups[g].first + groups[g].count != i)
        return morvek_edit_fail(
            out, MORVEK_TOOLS_EINVAL,
            morvek_arena_printf(arena, "edit_files: edits for %s are not contiguous (group all edits for one file "
                                       "together)",
                                groups[g].path));
      groups[g].count++;
      continue;
    }
    if (ng == EF_FILES_MAX)
      return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                              morvek_arena_printf(arena, "edit_files: too many distinct files (max %d)",
                                                  static_cast<int>(EF_FILES_MAX)));
    // r is a local of this loop pass, so the group needs a copy that outlives it.
    const char *copy = morvek_arena_strdup(arena, r);
    if (!copy) return morvek_edit_fail(out, -1, "out of memory");
    groups[ng] = {copy, i, 1, "", 0};
    ng++;
  }

  // Applies to dry runs too. Only a never-read verdict stops the batch; other registry verdicts
  // pass.
  if (cfg && cfg->read_paths) {
    for (size_t g = 0; g < ng; g++) {
      morvek_sys_stat_t st;
      // A path that cannot be examined is left to staging, whose own stat reports the error.
      if (morvek_sys_stat(groups[g].path, &st) != 0) continue;
      const char *reason = nullptr;
      if (morvek_readreg_check(cfg->read_paths, groups[g].path, st.mtime, &reason) == MORVEK_READREG_NEVER_READ)
        return morvek_edit_fail(out, -1,
                                morvek_arena_printf(arena, "edit_files: %s: %s", groups[g].path,
                                                    reason ? reason : "read-before-write violation"));
    }
  }

  std::vector<const char *> keys(ng);
  for (size_t g = 0; g < ng; g++) keys[g] = groups[g].path;  // already resolved
  file_lock_manager_t *locks = !dry && cfg ? cfg->locks : nullptr;
  if (locks && file_lock_manager_acquire_many(locks, keys.data(), ng, nullptr) != 0)
    return morvek_edit_fail(out, -1, "edit_files: failed to acquire the file locks; no changes written");
  // Releases the locks on every return below. It holds keys by reference, so it must be declared
  // after keys to be destroyed first, and after the acquire so that a failed acquire releases
  // nothing.
  struct release_t {
    file_lock_manager_t *m;
    std::vector<const char *> &k;
    ~release_t() {
      if (m) file_lock_manager_release_many(m, k.data(), k.size());
    }
  } release{locks, keys};
  // Deletes the staged files from the given group on. Committed ones are skipped since the rename
  // consumed their temporary, and clearing tmp makes a repeated call pass over the rest.
  auto remove_staged = [&](size_t from) {
    for (size_t g = from; g < ng; g++)
      if (groups[g].tmp[0] && !groups[g].committed) {
        unlink(groups[g].tmp);
        groups[g].tmp[0] = 0;
      }
  };

  // Staging: nothing outside the temporary files changes here.
  for (size_t g = 0; g < ng; g++) {
    const char *path = groups[g].path;
    // Callers build the message, including strerror(errno), before this runs, so the unlinks
    // cannot disturb it. A null message is reported as out of memory.
    auto fail = [&](const char *why) {
      remove_staged(0);
      return morvek_edit_fail(out, -1,
                              morvek_arena_printf(arena, "edit_files: %s \xE2\x80\x94 no changes written",
                                                  why ? why : "out of memory"));
    };
    struct stat st;
    if (::stat(path, &st) != 0) return fail(morvek_arena_printf(arena, "stat(%s): %s", path, strerror(errno)));
    if (static_cast<uint64_t>(st.st_size) > EF_FILE_MAX)
      return fail(morvek_arena_printf(arena, "%s: file too large for batch edit", path));
    FILE *f = morvek_tools_open_read(path);
    if (!f) return fail(morvek_arena_printf(arena, "open(%s): %s", path, strerror(errno)));
    morvek_edit_buf_t cur{};
    {
      char chunk[65536];
      size_t got;
      bool oom = false;
      // One byte beyond the reported size holds the NUL that is kept after the data.
      cur.data = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1));
      if (cur.data) {
        cur.capacity = static_cast<size_t>(st.st_size) + 1;
        cur.data[0] = 0;
      } else {
        oom = true;
      }
      // Reads to end of file instead of stopping at st_size, so a file that grew since the stat is
      // still taken in whole.
      while (!oom && (got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (cur.length + got + 1 > cur.capacity) {
          // Takes the larger of double the capacity and the exact need: capacity 1 with 100 bytes
          // read gives 101, not 2.
          size_t cap = cur.capacity * 2 > cur.length + got + 1 ? cur.capacity * 2 : cur.length + got + 1;
          char *d = static_cast<char *>(realloc(cur.data, cap));
          // A failed realloc leaves the old block in cur, which is freed after the loop.
          if (!d) {
            oom = true;
            break;
          }
          cur.data = d, cur.capacity = cap;
        }
        memcpy(cur.data + cur.length, chunk, got);
        cur.length += got;
        cur.data[cur.length] = 0;
      }
      bool err = ferror(f);
      fclose(f);
      if (oom || err) {
        morvek_edit_buf_free(&cur);
        return fail(oom ? "out of memory" : morvek_arena_printf(arena, "open(%s): %s", path, strerror(EIO)));
      }
    }
    // Each edit searches the text left by the one before, so a later old_string can match text an
    // earlier edit inserted. k counts within this file's group and is the number shown in the
    // messages.
    for (size_t k = 0; k < groups[g].count; k++) {
      const morvek_json_value_t *item = &edits->array.items[groups[g].first + k];
      size_t ol = 0, nl = 0;
      const char *o = str_of(item, "old_string", &ol);
      const char *nw = str_of(item, "new_string", &nl);
      if (!nw) nw = "", nl = 0;
      const bool all = morvek_json_as_bool(morvek_json_object_get(item, "replace_all"), false);
      auto fail_here = [&](const char *why) {
        morvek_edit_buf_free(&cur);
        return fail(why);
      };
      if (!o || !ol) return fail_here(morvek_arena_printf(arena, "%s: edit %zu missing old_string", path, k));
      // Exact matching with the default options: CR LF files match LF text.
      morvek_edit_match_options_t opts;
      // morvek_edit_parse_options leaves opts unfilled when args is null, so an empty value is
      // passed to obtain the defaults.
      static const morvek_json_value_t s_empty{};
      morvek_edit_parse_options(&s_empty, &opts);
      morvek_edit_match_t m;
      const char *text = cur.data ? cur.data : "";
      if (int rc = morvek_edit_find(arena, text, cur.length, o, ol, MORVEK_EDIT_EXACT, &opts, nullptr, &m); rc != 0)
        return fail_here(morvek_arena_printf(arena, "%s: edit %zu match failed: %s", path, k,
                                             m.error ? m.error : "unknown error"));
      if (!m.found) {
        const char *why = nullptr;
        // With no config passed, only the sentence in why is used; it becomes the failure text.
        morvek_edit_diag_not_found(nullptr, arena, morvek_arena_printf(arena, "edits[%zu]", k), "old_string", path, o,
                                   ol, text, cur.length, &why);
        return fail_here(why);
      }
      // m.count covers non-overlapping matches in the whole text, as no location is given.
      if (m.count > 1 && !all)
        return fail_here(morvek_arena_printf(arena,
                                             "%s: edit %zu pattern appears %d times; set replace_all=true or refine "
                                             "old_string",
                                             path, k, m.count));
      morvek_edit_buf_t next{};
      int rc = morvek_edit_replace(arena, text, cur.length, o, ol, nw, nl, MORVEK_EDIT_EXACT, &opts, nullptr, all, &next);
      // Zero replacements is also a failure here, because the search just found a match.
      if (rc <= 0) {
        morvek_edit_buf_free(&next);
        return fail_here(rc == -4 ? "interrupted" : morvek_arena_printf(arena, "%s: edit %zu replacement failed", path, k));
      }
      // text points into cur, so cur may be freed only after the replacement is built. next then
      // hands its buffer over and must not be freed.
      morvek_edit_buf_free(&cur);
      cur = next;
    }
    const char *what = nullptr;
    int rc = morvek_edit_stage(path, ".morvek_ef_", nullptr, cur.data ? cur.data : "", cur.length, st.st_mode & 0777,
                               groups[g].tmp, sizeof groups[g].tmp, &what);
    // Saved before the free, which could change errno ahead of the messages below.
    int e = errno;
    morvek_edit_buf_free(&cur);
    if (rc != 0) {
      groups[g].tmp[0] = 0;
      if (strcmp(what, "mkstemp") == 0) return fail(morvek_arena_printf(arena, "%s: mkstemp: %s", path, strerror(e)));
      if (strcmp(what, "fdopen") == 0) return fail(morvek_arena_printf(arena, "%s: fdopen: %s", path, strerror(e)));
      if (strcmp(what, "write") == 0) return fail(morvek_arena_printf(arena, "%s: write error", path));
      return fail(morvek_arena_printf(arena, "%s: flush error: %s", path, strerror(e)));
    }
  }

  // Staging already ran in full, so the preview compares real temporary files with their targets
  // and then deletes them one by one.
  if (dry) {
    std::string text = "[dry_run] edit_files: would update " + std::to_string(ng) + " file(s)\n\n";
    for (size_t g = 0; g < ng; g++) {
      const char *d = morvek_ask_diff_plain(groups[g].path, groups[g].tmp, arena);
      text += std::string("=== ") + groups[g].path + "\n" + (d ? d : "  (no changes)") + "\n";
      unlink(groups[g].tmp);
      groups[g].tmp[0] = 0;
    }
    out->text = morvek_arena_strndup(arena, text.data(), text.size());
    return out->text ? 0 : morvek_edit_fail(out, -1, "out of memory");
  }

  size_t done = 0;
  for (size_t g = 0; g < ng; g++) {
    // From here the batch can end half done: files renamed earlier stay updated, while this and
    // later temporaries are removed.
    if (rename(groups[g].tmp, groups[g].path) != 0) {
      // Kept because the unlinks in the cleanup may overwrite errno.
      int e = errno;
      remove_staged(g);
      return morvek_edit_fail(
          out, -1,
          morvek_arena_printf(arena,
                              "edit_files: rename(%s) failed after %zu/%zu commits: %s \xE2\x80\x94 earlier files are "
                              "already updated, later files unchanged",
                              groups[g].path, done, ng, strerror(e)));
    }
    groups[g].committed = 1;
    done++;
  }
  out->text = morvek_arena_printf(arena, "edit_files: %zu file(s) updated, %zu edit(s) applied", ng, n);
  return 0;
}

// maxItems repeats EF_EDITS_MAX and has to change with it. Neither path field is listed as
// required since either one will do; the handler insists on one.
static const char s_edit_files_schema[] =
    R"J({"type":"object","required":["edits"],"additionalProperties":false,"properties":{)J"
    R"J("edits":{"type":"array","minItems":1,"maxItems":256,"description":"Array of edit operations. Each edit specifies a file path and the string replacement to apply. Edits for the same file are applied sequentially in input order.","items":{"type":"object","required":["old_string","new_string"],"additionalProperties":false,"properties":{)J"
    R"J("file_path":{"type":"string","minLength":1,"description":"Absolute path to the file to edit. Must be read in this session before editing (read-before-write contract)."},)J"
    R"J("path":{"type":"string","minLength":1,"description":"(Deprecated: use file_path) Legacy field name for the file path. Still accepted for backward compatibility."},)J"
    R"J("old_string":{"type":"string","minLength":1,"description":"Exact literal text to find and replace. Must appear exactly once unless replace_all=true. Read the file first to get the exact text; include 2-3 lines of surrounding context for uniqueness. Only literal matching is supported (no match_mode, match_options, or location \u2014 use edit_file or multi_edit for those)."},)J"
    R"J("new_string":{"type":"string","description":"Replacement text. Use empty string to delete the matched text."},)J"
    R"J("replace_all":{"type":"boolean","default":false,"description":"If true, replace all occurrences of old_string. If false (default), old_string must appear exactly once or the edit fails."}}}},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, validate edits and show preview diffs without writing to disk. Default false."}}})J";

// Members are filled by position, so their order must follow the type's declaration. The limits
// quoted in the description repeat the EF_ constants.
const morvek_tool_def_t morvek_edit_files_tool = {
    "edit_files",
    "Apply edits across multiple files in a single call. Each edit item carries its own 'file_path' field "
    "(deprecated alias 'path') to distinguish per-edit targets. Edits for the same file must be contiguous in input "
    "\xE2\x80\x94 group all edits for one file together before moving to another, or the batch fails. Per-file "
    "atomic via mkstemp + rename. All-or-nothing at staging: if any group fails its in-memory pass, no file is "
    "rewritten. Mid-rename failure (rare) leaves earlier files committed and reports the abort point; later files "
    "unchanged.\n"
    "  Matching: only exact literal string match (no regex/fuzzy/line_anchor). Use edit_file or multi_edit for "
    "pattern-based edits. replace_all controls single vs global replacement within each file.\n"
    "  Limits: max 256 edits total, max 64 distinct files, per-file size \xE2\x89\xA4"
    "1 GB.",
    s_edit_files_schema,
    edit_files_handler,
    0,
    0,
    0,
    morvek_edit_files_precheck,
    nullptr,
    0,
    1,
    nullptr,
    0,
    0,
    "edit",
    0};
