// edit_file, multi_edit and write_file: change one file's content through a
// synced temporary file beside it that one rename puts in place, holding the
// path's lock from the read to the rename. A failed call leaves the target as
// it was; an edit never touches a file the session has not read.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "diff/diff.h"
#include "runtime/json/json.h"
#include "runtime/platform/file_lock.h"
#include "runtime/platform/sys.h"
#include "tools/files/edit.h"
#include "tools/files/files.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/toolout.h"

// The limits are 1 GiB for a file to be edited, 512 MiB for new content, and 65535 bytes for text
// sent to the editor, so that the buffer with one more byte is exactly 64 KiB.
enum : size_t { EDIT_FILE_MAX = 1073741824, WRITE_CONTENT_MAX = 536870912, EDITOR_MAX = 65535 };

// ---- Shared pieces ---------------------------------------------------------------------

int morvek_edit_fail(morvek_tool_output_t *out, int code, const char *text) {
  // A null `text` means the caller's morvek_arena_printf had no memory, so the fixed words take
  // its place. The string is stored without a copy and has to be static or live in the arena.
  out->text = text ? text : "out of memory";
  return code;
}

// Writes the optional mark and the data to a new file in the target's own folder, since rename
// cannot cross file systems. On 0 the finished file's name is in `tmp`, and the caller must rename
// or unlink it. On -1 the failed step has removed its file, errno holds the cause, and `*what`
// names the step, which callers compare to choose their message.
int morvek_edit_stage(const char *target, const char *prefix, const char *bom, const char *data, size_t len,
                      unsigned mode, char *tmp, size_t cap, const char **what) {
  *what = "mkstemp";
  // The text before the last slash becomes the folder. With the prefix ".morvek_", "/a/b.txt"
  // gives "/a/.morvek_XXXXXX", "/b.txt" gives "/.morvek_XXXXXX", and a bare "b.txt" gives a name
  // in the current folder.
  const char *slash = strrchr(target, '/');
  int n;
  if (!slash)
    n = snprintf(tmp, cap, "%sXXXXXX", prefix);
  else if (slash == target)
    n = snprintf(tmp, cap, "/%sXXXXXX", prefix);
  else
    n = snprintf(tmp, cap, "%.*s/%sXXXXXX", static_cast<int>(slash - target), target, prefix);
  // snprintf returns the length it wanted, so a value of `cap` or more means the name was cut.
  // mkostemp needs the six X at the end, so a cut name is refused; the step is still reported as
  // mkstemp.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // On success `tmp` holds the real name, and O_CLOEXEC keeps the descriptor from programs started
  // meanwhile.
  int fd = mkostemp(tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  FILE *f = fdopen(fd, "w");
  if (!f) {
    // close and unlink may change errno, so the cause is saved first and put back for the caller.
    int e = errno;
    close(fd);
    unlink(tmp);
    errno = e;
    *what = "fdopen";
    return -1;
  }
  // A null `bom` writes no mark, and a length of 0 skips fwrite so that `data` is not looked at.
  bool ok = (!bom || fwrite(bom, 1, strlen(bom), f) == strlen(bom)) && (len == 0 || fwrite(data, 1, len, f) == len);
  if (!ok) {
    int e = errno;
    fclose(f);
    unlink(tmp);
    // An errno of 0 would make the caller's strerror report success, so EIO stands in for it.
    errno = e ? e : EIO;
    *what = "write";
    return -1;
  }
  // Synced before the rename: a crash must never leave an empty target.
  ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && fchmod(fileno(f), mode & 07777) == 0;
  // Taken before fclose, so the first failure keeps its errno. fclose has to run in either case,
  // and its own error counts only when the flush, sync and mode change had worked.
  int e = errno;
  if (fclose(f) != 0 && ok) ok = false, e = errno;
  if (!ok) {
    unlink(tmp);
    errno = e ? e : EIO;
    *what = "flush";
    return -1;
  }
  return 0;
}

// Lock keys are compared as text, so the path is resolved first and spellings that resolve alike
// share one lock. A path that cannot be resolved is its own key.
std::string morvek_edit_lock_key(const char *path) {
  char r[MORVEK_POLICY_PATH_MAX];
  return morvek_policy_resolve_path(path, r) == 0 ? std::string(r) : std::string(path);
}

namespace {

// Holds one path's lock until the end of the scope.
struct path_lock {
  // Stays null until a lock is really held, so the destructor releases nothing after a failed or
  // skipped `take`.
  file_lock_manager_t *m = nullptr;
  std::string key;
  // Without a config or a lock manager this succeeds and holds nothing, so callers need no special
  // case. The key is kept because the release must name the same text as the acquire.
  int take(const morvek_harness_config_t *cfg, const char *path) {
    if (!cfg || !cfg->locks) return 0;
    key = morvek_edit_lock_key(path);
    if (file_lock_manager_acquire(cfg->locks, key.c_str(), nullptr) != 0) return -1;
    m = cfg->locks;
    return 0;
  }
  ~path_lock() {
    if (m) file_lock_manager_release(m, key.c_str());
  }
};

// Removes a scratch file at the end of the scope.
struct scratch {
  // Empty means there is no file to remove.
  char path[4200] = "";
  ~scratch() {
    if (path[0]) unlink(path);
  }
  // After a failure the path is emptied, so the destructor does not unlink whatever the helper
  // left in the buffer.
  bool write(const char *text, size_t len) {
    if (morvek_ask_write_diff_temp(text, len, path, sizeof path) == 0) return true;
    path[0] = 0;
    return false;
  }
};

// Gives null for a missing key or a value of another type, with the length set to 0. The length
// comes from the JSON value and not from strlen, so bytes after an embedded NUL still count. `len`
// may be null when the caller wants just the pointer.
const char *str_arg(const morvek_json_value_t *args, const char *key, size_t *len) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v || v->type != MORVEK_JSON_STRING) {
    if (len) *len = 0;
    return nullptr;
  }
  if (len) *len = v->string.len;
  return v->string.str;
}

// Only a JSON true counts; the string "true" or the number 1 reads as false, like a missing key.
bool bool_arg(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_BOOL && v->boolean;
}

// Whole file into the arena, NUL-terminated. NULL with errno on failure.
char *read_all(const char *path, int64_t hint, morvek_arena_t *arena, size_t *len, bool *read_error) {
  *read_error = false;
  FILE *f = morvek_tools_open_read(path);
  if (!f) return nullptr;
  // One byte more than expected lets the first fread find the end of the file: for 10 bytes the
  // cap is 11, fread returns 10, and the loop stops without growing. The further byte in the
  // allocation is for the closing NUL. A hint of 0 or less starts at a cap of 1.
  size_t cap = static_cast<size_t>(hint > 0 ? hint : 0) + 1;
  char *buf = static_cast<char *>(morvek_arena_alloc(arena, cap + 1));
  size_t n = 0;
  while (buf) {
    n += fread(buf + n, 1, cap - n, f);
    if (n < cap) break;
    // A full buffer means there may be more, as when the file grew after its size was taken. The
    // cap doubles, 11 to 22 to 44, and the older buffers remain in the arena. When the arena gives
    // null, `buf` turns null and ends the loop.
    char *bigger = static_cast<char *>(morvek_arena_alloc(arena, cap * 2 + 1));
    if (bigger) memcpy(bigger, buf, n);
    buf = bigger;
    cap *= 2;
  }
  // The error flag and errno are read before fclose, which ends the stream and may change errno.
  bool err = ferror(f);
  int e = errno;
  fclose(f);
  if (!buf) {
    errno = ENOMEM;
    return nullptr;
  }
  if (err) {
    *read_error = true;
    errno = e ? e : EIO;
    return nullptr;
  }
  buf[n] = 0;
  *len = n;
  return buf;
}

bool handler_approval_applies(const morvek_harness_config_t *cfg) {
  // Any one of these turns the handler's own question off: no config, a session that is not
  // interactive, automatic approval, a call already inside dispatch, or bypass mode.
  return cfg && cfg->interactive && !cfg->auto_approve && !cfg->in_dispatch && cfg->permission_mode != MORVEK_PERM_BYPASS;
}

}  // namespace

// The session rule of a handler-level "Always" answer: this tool on this
// path, for the rest of the session only, as the answer's label promises.
void morvek_edit_session_allow(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool,
                               const char *path) {
  // When no pattern can be made, the path itself serves as one. `cfg` is used unchecked; the
  // handlers here call this after handler_approval_applies, which requires a config.
  const char *pattern = morvek_policy_literal_pattern(arena, path);
  if (morvek_policy_session_allow(cfg->session_rules, tool, pattern ? pattern : path, MORVEK_PERM_ACTION_ALLOW) == 0)
    morvek_tools_notice(cfg, "\xE2\x9C\x93 session allow: %s, %s", tool, path);
  else
    morvek_tools_notice(cfg, "\xE2\x9C\x97 session rule NOT added \xE2\x80\x94 session table full (this call still "
                             "proceeds).");
}

// The first `max` lines of a new file's content, each cut to 255 bytes.
static void show_head(const morvek_harness_config_t *cfg, const char *content, size_t len) {
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  size_t p = 0;
  // `p` moves past the whole line even when just 255 bytes of it were shown, so the closing count
  // covers the bytes after the last line visited, not the cut ends. For "ab\ncd" the first pass
  // shows 2 bytes and sets `p` to 3, and the second shows "cd" and sets it to 5, the length.
  for (int line = 0; line < 40 && p < len; line++) {
    const char *nl = static_cast<const char *>(memchr(content + p, '\n', len - p));
    size_t e = nl ? static_cast<size_t>(nl - content) : len;
    size_t n = e - p > 255 ? 255 : e - p;
    if (ui && ui->tool_output) ui->tool_output(content + p, n, 0, ui->self);
    p = nl ? e + 1 : len;
  }
  if (p < len) morvek_tools_notice(cfg, "... (%zu bytes more)", len - p);
}

// ---- The per-edit step ------------------------------------------------------------

int morvek_edit_apply_one(const char *content, size_t len, const char *old_s, size_t old_len, const char *new_s,
                          size_t new_len, const morvek_json_value_t *item, bool all, morvek_edit_buf_t *out,
                          int *count, morvek_arena_t *arena, const char **msg) {
  const char *mode_name = morvek_json_as_string(morvek_json_object_get(item, "match_mode"), nullptr);
  int mode = morvek_edit_parse_mode(mode_name);
  if (mode < 0) {
    *msg = morvek_arena_printf(arena, "invalid match_mode '%s': must be exact/fuzzy/regex/line_anchor", mode_name);
    return MORVEK_TOOLS_EINVAL;
  }
  morvek_edit_match_options_t opts;
  morvek_edit_location_t loc;
  morvek_edit_parse_options(item, &opts);
  morvek_edit_parse_location(item, &loc);
  morvek_edit_match_t m;
  // The search runs first as a check, and the replacement below gets the same mode, options and
  // location. They must stay the same, or the match count tested here would not describe what is
  // replaced.
  int rc = morvek_edit_find(arena, content, len, old_s, old_len, mode, &opts, &loc, &m);
  if (rc != 0) {
    *msg = morvek_arena_printf(arena, "match failed: %s", m.error ? m.error : "unknown error");
    return rc;
  }
  // multi_edit_handler looks for the words "not found" in this message to choose its fuller
  // diagnosis, so rewording it changes that path.
  if (!m.found) {
    *msg = "pattern not found";
    return -1;
  }
  // Several matches are ambiguous unless replace_all takes them all or nth_occurrence picks one.
  // With 3 matches and neither set, the edit is refused before anything is replaced.
  if (m.count > 1 && !all && loc.nth_occurrence <= 0) {
    *msg = morvek_arena_printf(arena,
                               "pattern appears %d times; use replace_all=true, make it unique, or set "
                               "location.nth_occurrence",
                               m.count);
    return -1;
  }
  *out = {};
  // A positive result is the number of replacements, 0 means nothing was replaced, and -4 is an
  // interrupt, passed on unchanged. The buffer is freed on the failing paths, so the caller owns
  // `out` only after a return of 0.
  rc = morvek_edit_replace(arena, content, len, old_s, old_len, new_s, new_len, mode, &opts, &loc, all, out);
  if (rc == -4) {
    morvek_edit_buf_free(out);
    *msg = "interrupted";
    return -4;
  }
  if (rc <= 0) {
    morvek_edit_buf_free(out);
    *msg = rc == 0 ? "replacement failed: nothing was replaced" : "replacement failed";
    return -1;
  }
  *count = rc;
  return 0;
}

// ---- edit_file -----------------------------------------------------------------------

// The preview is the change to the file itself, so its hunks carry the
// file's own line numbers; when the text is not found there as written the
// two snippets are compared instead, still under the file's name.
void morvek_edit_file_preview(const morvek_json_value_t *args, morvek_arena_t *arena,
                              const morvek_harness_config_t *cfg) {
  size_t ol = 0, nl = 0;
  const char *path = str_arg(args, "file_path", nullptr);
  const char *o = str_arg(args, "old_string", &ol);
  const char *n = str_arg(args, "new_string", &nl);
  // An empty old_string has nothing to find, and with a length of 0 the loop below would not move
  // forward.
  if (!o || !ol) return;
  if (!n) n = "", nl = 0;
  const char *label = path && path[0] ? path : nullptr;
  size_t flen = 0;
  const char *file = label && arena ? morvek_diff_read_file(path, arena, &flen) : nullptr;
  // A literal search by length, whatever match_mode says. Text that matches just by the fuzzy or
  // regex rules is not found here and goes to the comparison of the two snippets.
  const char *at = file ? static_cast<const char *>(memmem(file, flen, o, ol)) : nullptr;
  if (at) {
    bool all = morvek_json_as_bool(morvek_json_object_get(args, "replace_all"), false);
    std::string changed;
    size_t p = 0;
    // Copies the gap before each match, then the new text, and searches on in the original, so
    // inserted text is never matched again. For "aXbXc" with X to YY and replace_all: the match at
    // 1 gives "aYY", the one at 3 gives "aYYbYY", and the rest after the loop makes "aYYbYYc".
    // Without replace_all the loop runs once.
    while (at) {
      size_t i = static_cast<size_t>(at - file);
      changed.append(file + p, i - p);
      changed.append(n, nl);
      p = i + ol;
      at = all ? static_cast<const char *>(memmem(file + p, flen - p, o, ol)) : nullptr;
    }
    changed.append(file + p, flen - p);
    scratch b;
    if (b.write(changed.data(), changed.size())) morvek_ask_print_diff_as(path, b.path, label, cfg);
    return;
  }
  scratch a, b;
  // A preview that cannot be staged is dropped without a message; the destructors remove whichever
  // file was written.
  if (!a.write(o, ol) || !b.write(n, nl)) return;
  if (label) morvek_ask_print_diff_as(a.path, b.path, label, cfg);
  else morvek_ask_print_diff(a.path, b.path, cfg);
}

// Asks before a direct caller's edit; 0 to go on (new_string may change), or
// the refusal code with the text set. *shown tells whether a diff was shown.
static int edit_file_approval(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *path,
                              const char *old_s, size_t old_len, const char **new_s, size_t *new_len, bool *shown,
                              morvek_tool_output_t *out) {
  // A session rule for this tool and path answers the question, so no diff is shown. `*shown`
  // stays false, and commit can still store the diff.
  if (morvek_policy_session_allowed(cfg->session_rules, "edit_file", path)) {
    morvek_tools_notice(cfg, "--- edit_file: %s (session allow) ---", path);
    return 0;
  }
  morvek_tools_notice(cfg, "--- edit_file: %s ---", path);
  // The block below ends the life of both scratch files once the key is known. They must exist
  // while the prompt runs, because it is given their paths.
  int key;
  {
    scratch a, b;
    // The -1 stands for a scratch file that could not be written. Any value but 1 leads to the
    // plain form: at most 80 bytes of each string and a prompt without the diff keys.
    int printed = a.write(old_s, old_len) && b.write(*new_s, *new_len) ? morvek_ask_print_diff(a.path, b.path, cfg) : -1;
    if (printed == 1) {
      *shown = true;
      key = morvek_ask_approve_edit_multi(morvek_arena_printf(arena, "apply edit to %s? [Y/a/n/e/d/s]: ", path), a.path,
                                          b.path, cfg);
    } else {
      morvek_tools_notice(cfg, "- old: %.80s", old_s);
      morvek_tools_notice(cfg, "+ new: %.80s", *new_s);
      key = morvek_ask_approve_edit(
          morvek_arena_printf(arena, "apply edit to %s? [Y/a]es/[n]o/[e]dit new_string: ", path), cfg);
    }
  }
  switch (key) {
    case 'e': {
      // The edited text goes back through `new_s` and is used long after this function has
      // returned, so its buffer comes from the arena. old_string stays as it was, so the later
      // match is not affected.
      char *buf = static_cast<char *>(morvek_arena_alloc(arena, EDITOR_MAX + 1));
      long got = buf ? morvek_ask_edit_in_editor(buf, EDITOR_MAX + 1, *new_s,
                                                 *new_len > EDITOR_MAX ? EDITOR_MAX : *new_len, cfg)
                     : -1;
      if (got < 0) return morvek_edit_fail(out, -1, "editor failed");
      *new_s = buf;
      *new_len = static_cast<size_t>(got);
      return 0;
    }
    case 'n': return morvek_edit_fail(out, -1, "edit cancelled by user");
    case 's': return morvek_edit_fail(out, -1, "edit skipped by user");
    case 'a':
    // The rule is added before the edit is tried, so it stays in force for the session even if
    // this edit then fails.
    case 'A': morvek_edit_session_allow(cfg, arena, "edit_file", path); return 0;
    default: return 0;
  }
}

// Stages `data` beside the target, shows or stores its diff, and renames it
// in place; the result text on success is left to the caller.
static int commit(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *path, const char *bom,
                  const char *data, size_t len, unsigned mode, bool diff_shown, morvek_tool_output_t *out,
                  const char *tool) {
  char tmp[4112];
  const char *what = nullptr;
  // On failure there is no temporary file left to remove, so these branches just word the error.
  if (morvek_edit_stage(path, ".morvek_", bom, data, len, mode, tmp, sizeof tmp, &what) != 0) {
    // Saved at once, because formatting the message may change errno.
    int e = errno;
    if (strcmp(what, "mkstemp") == 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: mkstemp: %s", path, strerror(e)));
    if (strcmp(what, "fdopen") == 0)
      return morvek_edit_fail(out, -1, strcmp(tool, "write_file") == 0
                                           ? morvek_arena_printf(arena, "%s: fdopen: %s", path, strerror(e))
                                           : "fdopen failed");
    if (strcmp(what, "write") == 0)
      return morvek_edit_fail(out, -1, strcmp(tool, "write_file") == 0
                                           ? morvek_arena_printf(arena, "%s: write error: %s", path, strerror(e))
                                           : morvek_arena_printf(arena, "%s: write error", path));
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: flush error: %s", path, strerror(e)));
  }
  // Has to come before the rename: afterwards the path holds the new content and there would be
  // nothing to compare. A target that does not exist yet is compared with /dev/null, so the whole
  // content shows as added. Skipped when the user has already seen the diff.
  if (!diff_shown && cfg && cfg->detail_slot) {
    struct stat st;
    const char *d = morvek_ask_diff_text_as(::stat(path, &st) == 0 ? path : "/dev/null", tmp, path, arena);
    if (d) *cfg->detail_slot = d;
  }
  // The rename swaps the file in one step, so a reader opening the path gets the old content or
  // the new, not a mixture. If it fails the target stands and the temporary file is removed.
  if (rename(tmp, path) != 0) {
    int e = errno;
    unlink(tmp);
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: rename: %s", path, strerror(e)));
  }
  return 0;
}

// The dry-run diff for the model: plain text, no colour.
static const char *dry_diff(const char *path, const char *content, size_t len, morvek_arena_t *arena) {
  // The scratch file is unlinked on return, so the diff must be finished text by then.
  scratch s;
  if (!s.write(content, len)) return nullptr;
  return morvek_ask_diff_plain(path, s.path, arena);
}

static const char *s_dry_warning =
    "[dry_run warning] target file was not recorded as read in this session; a real edit would be rejected until "
    "read_file succeeds.\n";

// stat, size limit and the read-before-edit check shared by both edit tools.
static int examine(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool, const char *path,
                   bool dry, morvek_sys_stat_t *st, bool *warn, morvek_tool_output_t *out) {
  // morvek_sys_stat returns a negated errno, hence the sign change for strerror.
  if (int rc = morvek_sys_stat(path, st); rc != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(-rc)));
  // Checked before `load`, which would otherwise take that much memory from the arena.
  if (st->size > static_cast<int64_t>(EDIT_FILE_MAX))
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: file too large", path));
  // Without a registry the check is skipped. The never-read verdict is the one that stops a call
  // here; other verdicts pass. A dry run sets `*warn` and goes on, since it leaves the target
  // alone, and the handler puts the warning before its result.
  if (cfg && cfg->read_paths) {
    const char *reason = nullptr;
    if (morvek_readreg_check(cfg->read_paths, path, st->mtime, &reason) == MORVEK_READREG_NEVER_READ) {
      if (dry) {
        *warn = true;
      } else {
        char hint[4400];
        const char *why = reason ? reason : "read-before-write violation";
        // The registry may have a hint for this path; it is added in brackets when there is one.
        if (morvek_readreg_hint(cfg->read_paths, path, hint, sizeof hint) && hint[0])
          return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: %s: %s (%s)", tool, path, why, hint));
        return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: %s: %s", tool, path, why));
      }
    }
  }
  return 0;
}

static int load(morvek_arena_t *arena, const char *path, int64_t size, char **text, size_t *len,
                morvek_tool_output_t *out) {
  // `size` is a starting guess for read_all, which still reads to the end if the file has grown.
  bool read_error = false;
  *text = read_all(path, size, arena, len, &read_error);
  if (*text) return 0;
  int e = errno;
  // The flag tells a read that broke off from a file that could not be opened or a lack of memory;
  // both cases take their detail from errno.
  if (read_error) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: read error: %s", path, strerror(e)));
  return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(e)));
}

static unsigned fresh_mode(const char *path, unsigned def) {
  // Asked just before staging, so a mode changed since the file was examined is kept. The mask
  // leaves the nine permission bits and drops set-id and sticky bits; `def` applies when the file
  // is not there.
  struct stat st;
  return ::stat(path, &st) == 0 ? (st.st_mode & 0777) : def;
}

static int edit_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                             morvek_tool_output_t *out, void *) {
  size_t old_len = 0, new_len = 0;
  const char *path = str_arg(args, "file_path", nullptr);
  const char *old_s = str_arg(args, "old_string", &old_len);
  const char *new_s = str_arg(args, "new_string", &new_len);
  // A missing new_string means deletion: the match is replaced by nothing.
  if (!new_s) new_s = "", new_len = 0;
  const bool all = bool_arg(args, "replace_all"), dry = morvek_tools_args_dry_run(args);
  const char *mode_name = morvek_json_as_string(morvek_json_object_get(args, "match_mode"), nullptr);
  int mode = morvek_edit_parse_mode(mode_name);
  // The mode is checked before the path, so a bad match_mode is reported first when both are
  // wrong.
  if (mode < 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                            morvek_arena_printf(arena, "invalid match_mode '%s': must be exact/fuzzy/regex/line_anchor",
                                                mode_name));
  morvek_edit_match_options_t opts;
  morvek_edit_location_t loc;
  morvek_edit_parse_options(args, &opts);
  morvek_edit_parse_location(args, &loc);
  if (!path || !path[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  const char *reason = nullptr;
  // The policy is asked before the user and before the file is looked at, so a denied path leads
  // to no prompt. This applies to dry runs as well.
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "edit_file: %s: %s", path, reason ? reason : ""));
  if (!old_s) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'old_string'");
  if (!old_len) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "'old_string' must not be empty");

  bool shown = false;
  // The question comes before the lock, so a user who takes a minute to answer holds up no other
  // call on this path. The file is read after the answer, so the match is made against its content
  // at that time. The user may have changed new_string here.
  if (!dry && handler_approval_applies(cfg)) {
    if (int rc = edit_file_approval(cfg, arena, path, old_s, old_len, &new_s, &new_len, &shown, out)) return rc;
  }
  // Declared outside the condition so that the lock lasts until the handler returns, past the
  // rename. A dry run takes none.
  path_lock lock;
  if (!dry && lock.take(cfg, path) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "edit_file %s: failed to acquire lock", path));
  morvek_sys_stat_t st;
  bool warn = false;
  // Runs under the lock, as do the read and the commit after it, so another caller that takes the
  // same lock cannot change the file between the check and the rename.
  if (int rc = examine(cfg, arena, "edit_file", path, dry, &st, &warn, out)) return rc;
  char *text = nullptr;
  size_t len = 0;
  if (int rc = load(arena, path, st.size, &text, &len, out)) return rc;

  morvek_edit_match_t m;
  if (int rc = morvek_edit_find(arena, text, len, old_s, old_len, mode, &opts, &loc, &m); rc != 0)
    return morvek_edit_fail(out, rc, morvek_arena_printf(arena, "match failed: %s", m.error ? m.error : "unknown error"));
  if (!m.found) {
    if (mode == MORVEK_EDIT_REGEX) {
      // A copy for the notice: at most 80 bytes, with each byte below 32 turned into a space so
      // that the pattern stays on one line. For example, a tab between a and b is shown as "a b".
      char pat[81];
      size_t n = old_len < 80 ? old_len : 80;
      for (size_t i = 0; i < n; i++) pat[i] = static_cast<unsigned char>(old_s[i]) < 32 ? ' ' : old_s[i];
      pat[n] = 0;
      morvek_tools_notice(cfg, "edit_file (regex): pattern not found in %s", path);
      morvek_tools_notice(cfg, "  pattern: %s", pat);
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "edit_file (regex): pattern not found in %s", path));
    }
    // Any location limit wins over the mode in the label, because the text may well exist outside
    // the range that was searched.
    const char *label = loc.line_start > 0 || loc.line_end > 0 || loc.after_marker || loc.before_marker
                            ? "edit_file (location)"
                            : mode == MORVEK_EDIT_FUZZY ? "edit_file (fuzzy)" : "edit_file";
    const char *msg = nullptr;
    morvek_edit_diag_not_found(cfg, arena, label, "old_string", path, old_s, old_len, text, len, &msg);
    return morvek_edit_fail(out, -1, msg);
  }
  // The same rule as in morvek_edit_apply_one, worded with the path because there is no item
  // number to name.
  if (m.count > 1 && !all && loc.nth_occurrence <= 0)
    return morvek_edit_fail(
        out, -1,
        morvek_arena_printf(arena,
                            "%s: pattern appears %d times; use replace_all=true, make it unique, or set "
                            "location.nth_occurrence",
                            path, m.count));
  morvek_edit_buf_t next{};
  int count = morvek_edit_replace(arena, text, len, old_s, old_len, new_s, new_len, mode, &opts, &loc, all, &next);
  // Set up right after the replacement, so each return below frees the buffer. `data` points into
  // that buffer and is valid until the handler ends.
  std::unique_ptr<morvek_edit_buf_t, void (*)(morvek_edit_buf_t *)> hold(&next, morvek_edit_buf_free);
  if (count == -4) return morvek_edit_fail(out, -4, "interrupted");
  if (count < 0) return morvek_edit_fail(out, -1, "replacement failed");
  if (count == 0) return morvek_edit_fail(out, -1, "replacement failed: nothing was replaced");
  // An edit that removes the whole content may leave no buffer; the empty string gives the later
  // calls a valid pointer for length 0.
  const char *data = next.data ? next.data : "";

  // A dry run ends here, before anything is staged beside the target.
  if (dry) {
    const char *w = warn ? s_dry_warning : "";
    const char *d = dry_diff(path, data, next.length, arena);
    out->text = d ? morvek_arena_printf(arena, "%s[dry_run] edit_file %s: would replace %d occurrence(s); diff follows.\n%s",
                                        w, path, count, d)
                  : morvek_arena_printf(arena,
                                        "%s[dry_run] edit_file %s: %d occurrence(s) found but resulting content is "
                                        "identical to the original",
                                        w, path, count);
    return out->text ? 0 : morvek_edit_fail(out, -1, "out of memory");
  }
  // No mark is passed because the text was read whole: a byte-order mark in the file is part of
  // `text` and comes through the replacement with the rest.
  if (int rc = commit(cfg, arena, path, nullptr, data, next.length, fresh_mode(path, 0644), shown, out, "edit_file"))
    return rc;
  out->text = morvek_arena_printf(arena, "replaced %d occurrence(s) in %s", count, path);
  return 0;
}

// ---- multi_edit ----------------------------------------------------------------------

// Applies every item to the content in turn; 0 with the final content in
// *result, or the failing item's code with *index and *msg (and the content
// it was matched against in *against, when that is wanted).
static int apply_all(const char *text, size_t len, const morvek_json_value_t *edits, morvek_arena_t *arena,
                     morvek_edit_buf_t *result, int *total, size_t *index, const char **msg, const char **against,
                     size_t *against_len) {
  // `cur` owns the content as it stands after the edits so far. Empty input leaves its data null,
  // which is why the uses below fall back to an empty string.
  morvek_edit_buf_t cur{};
  if (len) {
    cur.data = static_cast<char *>(malloc(len + 1));
    if (!cur.data) {
      *msg = "out of memory";
      return -1;
    }
    memcpy(cur.data, text, len);
    cur.data[len] = 0;
    cur.length = cur.capacity = len;
  }
  *total = 0;
  // Each item works on the result of the one before. From "a b", a to b gives "b b"; a second item
  // b to c then finds 2 matches and is refused unless replace_all is set, in which case the result
  // is "c c" and the total is 1 + 2 = 3. `*index` is set first, so a failure names its item.
  for (size_t i = 0; i < edits->array.count; i++) {
    *index = i;
    const morvek_json_value_t *item = &edits->array.items[i];
    // `cur` is freed on each failing path here, so a caller has nothing to release unless the
    // result is 0.
    if (item->type != MORVEK_JSON_OBJECT) {
      morvek_edit_buf_free(&cur);
      *msg = morvek_arena_printf(arena, "edits[%zu]: not an object", i);
      return MORVEK_TOOLS_EINVAL;
    }
    size_t ol = 0, nl = 0;
    const char *o = str_arg(item, "old_string", &ol);
    const char *n = str_arg(item, "new_string", &nl);
    if (!o || !ol) {
      morvek_edit_buf_free(&cur);
      *msg = morvek_arena_printf(arena, "edits[%zu]: missing or empty 'old_string'", i);
      return MORVEK_TOOLS_EINVAL;
    }
    morvek_edit_buf_t next{};
    int count = 0;
    const char *why = nullptr;
    int rc = morvek_edit_apply_one(cur.data ? cur.data : "", cur.length, o, ol, n ? n : "", n ? nl : 0, item,
                                   bool_arg(item, "replace_all"), &next, &count, arena, &why);
    if (rc != 0) {
      // The content this item was matched against is about to be freed, so a copy goes to the
      // arena. The diagnosis has to search this text and not the file, which lacks the earlier
      // edits.
      if (against) {
        *against = morvek_arena_strndup(arena, cur.data ? cur.data : "", cur.length);
        *against_len = cur.length;
      }
      morvek_edit_buf_free(&cur);
      *msg = why;
      return rc;
    }
    // The old buffer is released, and the assignment then hands the new one to `cur`; `next` must
    // not be freed as well.
    morvek_edit_buf_free(&cur);
    cur = next;
    *total += count;
  }
  *result = cur;
  return 0;
}

void morvek_multi_edit_preview(const morvek_json_value_t *args, morvek_arena_t *arena,
                               const morvek_harness_config_t *cfg) {
  const char *path = str_arg(args, "file_path", nullptr);
  const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
  // The preview returns without a word on bad input, since the handler checks the same arguments
  // and reports the error.
  if (!path || !path[0] || !edits || edits->type != MORVEK_JSON_ARRAY) return;
  morvek_sys_stat_t st;
  if (morvek_sys_stat(path, &st) != 0 || st.size > static_cast<int64_t>(EDIT_FILE_MAX)) return;
  char *text = nullptr;
  size_t len = 0;
  bool rerr = false;
  if (!(text = read_all(path, st.size, arena, &len, &rerr))) return;
  morvek_edit_buf_t res{};
  int total = 0;
  size_t idx = 0;
  const char *msg = nullptr;
  // If any item fails there is no result to show, and apply_all has already released its buffer.
  if (apply_all(text, len, edits, arena, &res, &total, &idx, &msg, nullptr, nullptr) != 0) return;
  char tmp[4112];
  const char *what = nullptr;
  // Mode 0600 is enough because this copy is shown and then unlinked, and never becomes the
  // target.
  int rc = morvek_edit_stage(path, ".morvek_", nullptr, res.data ? res.data : "", res.length, 0600, tmp, sizeof tmp,
                             &what);
  // Freed before the result is tested, so both outcomes release the content; the staged file holds
  // its own copy.
  morvek_edit_buf_free(&res);
  if (rc != 0) return;
  morvek_ask_print_diff_as(path, tmp, path, cfg);
  unlink(tmp);
}

static int multi_edit_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                              morvek_tool_output_t *out, void *) {
  const char *path = str_arg(args, "file_path", nullptr);
  const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
  const bool dry = morvek_tools_args_dry_run(args);
  if (!path || !path[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  if (!edits || edits->type != MORVEK_JSON_ARRAY) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'edits' array");
  // An empty list would leave the content as it is and still rewrite the file.
  if (edits->array.count == 0) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "'edits' must not be empty");
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "multi_edit: %s: %s", path, reason ? reason : ""));
  // Taken before the read and, unlike in edit_file, held while the user decides, because the diff
  // shown is already computed from this content. Asking first would let the file change beneath an
  // approved diff.
  path_lock lock;
  if (!dry && lock.take(cfg, path) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "multi_edit %s: failed to acquire lock", path));
  morvek_sys_stat_t st;
  bool warn = false;
  if (int rc = examine(cfg, arena, "multi_edit", path, dry, &st, &warn, out)) return rc;
  char *text = nullptr;
  size_t len = 0;
  if (int rc = load(arena, path, st.size, &text, &len, out)) return rc;

  morvek_edit_buf_t res{};
  int total = 0;
  size_t idx = 0;
  const char *msg = nullptr, *against = nullptr;
  size_t against_len = 0;
  int rc = apply_all(text, len, edits, arena, &res, &total, &idx, &msg, &against, &against_len);
  if (rc != 0) {
    // Relies on the wording in morvek_edit_apply_one. The diagnosis gets `against`, the text after
    // the earlier edits, which is set whenever an item fails in that step.
    if (rc == -1 && msg && strstr(msg, "not found")) {
      size_t ol = 0;
      const char *o = str_arg(&edits->array.items[idx], "old_string", &ol);
      const char *diag = nullptr;
      morvek_edit_diag_not_found(cfg, arena, morvek_arena_printf(arena, "edits[%zu]", idx), "old_string", path, o, ol,
                                 against, against_len, &diag);
      return morvek_edit_fail(out, rc, diag);
    }
    // The item checks in apply_all already begin their messages with the item number, as in
    // "edits[2]: not an object". Other messages, such as an invalid match_mode, get that prefix on
    // the next line.
    if (rc == MORVEK_TOOLS_EINVAL && msg && strncmp(msg, "edits[", 6) == 0) return morvek_edit_fail(out, rc, msg);
    return morvek_edit_fail(out, rc, morvek_arena_printf(arena, "edits[%zu]: %s", idx, msg ? msg : "match failed"));
  }
  // Placed after the failure branch because there is a buffer to own only once apply_all has
  // succeeded.
  std::unique_ptr<morvek_edit_buf_t, void (*)(morvek_edit_buf_t *)> hold(&res, morvek_edit_buf_free);
  const char *data = res.data ? res.data : "";
  const size_t items = edits->array.count;
  if (dry) {
    const char *w = warn ? s_dry_warning : "";
    const char *d = dry_diff(path, data, res.length, arena);
    out->text = d ? morvek_arena_printf(arena,
                                        "%s[dry_run] multi_edit %s: %zu edit(s) would apply (%d total replacement(s)); "
                                        "diff follows.\n%s",
                                        w, path, items, total, d)
                  : morvek_arena_printf(arena, "%s[dry_run] multi_edit %s: %zu edit(s) yielded identical content", w,
                                        path, items);
    return out->text ? 0 : morvek_edit_fail(out, -1, "out of memory");
  }

  char tmp[4112];
  const char *what = nullptr;
  // Staged before the question, because the diff and the prompt both compare the target with this
  // file. What the user approves is therefore the very file that is renamed.
  if (morvek_edit_stage(path, ".morvek_", nullptr, data, res.length, fresh_mode(path, 0644), tmp, sizeof tmp, &what) !=
      0) {
    int e = errno;
    if (strcmp(what, "mkstemp") == 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: mkstemp: %s", path, strerror(e)));
    if (strcmp(what, "fdopen") == 0) return morvek_edit_fail(out, -1, "fdopen failed");
    if (strcmp(what, "write") == 0) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: write error", path));
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: flush error: %s", path, strerror(e)));
  }
  // Removes the staged file on each way out until `keep` is set: a refusal, an unsupported answer,
  // or a failed rename.
  struct unlink_tmp {
    char *p;
    bool keep = false;
    ~unlink_tmp() {
      if (!keep) unlink(p);
    }
  } guard{tmp};
  bool shown = false;
  if (handler_approval_applies(cfg)) {
    if (morvek_policy_session_allowed(cfg->session_rules, "multi_edit", path)) {
      morvek_tools_notice(cfg, "--- multi_edit: %s (session allow) ---", path);
    } else {
      int printed = morvek_ask_print_diff_as(path, tmp, path, cfg);
      // Any other result, a failed diff included, leaves `shown` false, so the diff is still
      // offered to the detail slot below.
      if (printed == 1) shown = true;
      else morvek_tools_notice(cfg, "(no changes)");
      int key = morvek_ask_approve_edit_multi(morvek_arena_printf(arena, "apply multi_edit to %s? [Y/a/n/e/d/s]: ", path),
                                              path, tmp, cfg);
      // Going on takes 'y', 'a' or 'A'; a key not named here ends in the cancel branch. 'e' is
      // refused because there is no single new_string to open in an editor.
      if (key == 'a' || key == 'A') {
        morvek_edit_session_allow(cfg, arena, "multi_edit", path);
      } else if (key == 'e') {
        return morvek_edit_fail(out, -1, "multi_edit edit not supported; rerun with adjusted edits");
      } else if (key == 's') {
        return morvek_edit_fail(out, -1, "multi_edit skipped by user");
      } else if (key != 'y') {
        return morvek_edit_fail(out, -1, "multi_edit cancelled by user");
      }
    }
  }
  // Must run before the rename, while the path still holds the old content.
  if (!shown && cfg && cfg->detail_slot) {
    if (const char *d = morvek_ask_diff_text_as(path, tmp, path, arena)) *cfg->detail_slot = d;
  }
  if (rename(tmp, path) != 0) {
    int e = errno;
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "%s: rename: %s", path, strerror(e)));
  }
  // After the rename the temporary name is no longer this call's, so the guard must not unlink it.
  guard.keep = true;
  out->text = morvek_arena_printf(arena, "applied %zu edits (%d replacements) to %s", items, total, path);
  return 0;
}

// ---- write_file ------------------------------------------------------------------------

void morvek_write_file_preview(const morvek_json_value_t *args, morvek_arena_t *, const morvek_harness_config_t *cfg) {
  const char *path = str_arg(args, "file_path", nullptr);
  if (!path || !path[0]) return;
  size_t len = 0;
  const char *content = str_arg(args, "content", &len);
  if (!content) content = "", len = 0;
  scratch s;
  if (!s.write(content, len)) return;
  struct stat st;
  // An existing file gets a diff against the scratch copy. A new one has nothing to compare with,
  // so the start of its content is shown.
  if (::stat(path, &st) == 0)
    morvek_ask_print_diff_as(path, s.path, path, cfg);
  else
    show_head(cfg, content, len);
}

static int write_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                              morvek_tool_output_t *out, void *) {
  const char *path = str_arg(args, "file_path", nullptr);
  size_t len = 0;
  const char *content = str_arg(args, "content", &len);
  // Missing content is written as an empty file.
  if (!content) content = "", len = 0;
  if (!path || !path[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "write_file: %s: %s", path, reason ? reason : ""));
  if (len > WRITE_CONTENT_MAX)
    return morvek_edit_fail(out, -1,
                            morvek_arena_printf(arena, "content too large: %zu bytes (limit %zu)", len,
                                                static_cast<size_t>(WRITE_CONTENT_MAX)));
  struct stat st;
  // Decides what a dry run reports and which question is asked. The file may appear or vanish
  // while the user thinks, so the mode further down is taken from a second stat.
  const bool exists = ::stat(path, &st) == 0;
  // Returns before the question, the lock and the creation of parent folders, so none of these
  // happens in a dry run.
  if (morvek_tools_args_dry_run(args)) {
    if (!exists) {
      out->text = morvek_arena_printf(arena, "[dry_run] write_file %s: would create new file (%zu bytes)", path, len);
      return 0;
    }
    const char *d = dry_diff(path, content, len, arena);
    out->text = d ? morvek_arena_printf(arena, "[dry_run] write_file %s: would replace existing (%lld bytes); diff "
                                               "follows.\n%s",
                                        path, static_cast<long long>(st.st_size), d)
                  : morvek_arena_printf(arena, "[dry_run] write_file %s: no changes (content identical)", path);
    return 0;
  }

  bool shown = false;
  if (handler_approval_applies(cfg)) {
    // A session rule asks nothing, so the key must already mean yes.
    int key = 'y';
    if (morvek_policy_session_allowed(cfg->session_rules, "write_file", path)) {
      morvek_tools_notice(cfg, "--- write_file: %s (session allow) ---", path);
    } else if (!exists) {
      show_head(cfg, content, len);
      key = morvek_ask_approve_edit(morvek_arena_printf(arena, "write to %s? [Y/a]es/[n]o/[e]dit: ", path), cfg);
    } else {
      // Lives until the end of this branch, since the prompt is given its path after the diff has
      // been printed.
      scratch s;
      int printed = s.write(content, len) ? morvek_ask_print_diff(path, s.path, cfg) : -1;
      if (printed == 1) {
        shown = true;
        key = morvek_ask_approve_edit_multi(morvek_arena_printf(arena, "write to %s? [Y/a/n/e/d/s]: ", path), path,
                                            s.path, cfg);
      } else {
        if (printed == 0) morvek_tools_notice(cfg, "(no changes)");
        key = morvek_ask_approve_edit(morvek_arena_printf(arena, "write to %s? [Y/a]es/[n]o/[e]dit: ", path), cfg);
      }
    }
    switch (key) {
      case 'e': {
        char *buf = static_cast<char *>(morvek_arena_alloc(arena, EDITOR_MAX + 1));
        if (!buf) return morvek_edit_fail(out, -1, "out of memory");
        long got = morvek_ask_edit_in_editor(buf, EDITOR_MAX + 1, content, len > EDITOR_MAX ? EDITOR_MAX : len, cfg);
        if (got < 0) return morvek_edit_fail(out, -1, "editor failed");
        // The arena buffer replaces the argument, so the line-ending and byte-order-mark steps
        // below work on the edited text.
        content = buf;
        len = static_cast<size_t>(got);
        break;
      }
      case 'a':
      case 'A': morvek_edit_session_allow(cfg, arena, "write_file", path); break;
      case 'n': return morvek_edit_fail(out, -1, "write cancelled by user");
      case 's': return morvek_edit_fail(out, -1, "write skipped by user");
      default: break;
    }
  }

  // Taken after the answer, so a waiting prompt holds no lock. What the file is now, its mark,
  // line endings and mode, is read below under the lock.
  path_lock lock;
  if (lock.take(cfg, path) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "write_file %s: failed to acquire lock", path));
  // The replaced file's conventions: byte-order mark and CR LF majority.
  bool bom = false;
  // Declared outside the block because `content` may point into it until commit has written the
  // data.
  std::string conv;
  if (FILE *f = morvek_tools_open_read(path)) {
    // The first 4096 bytes decide for the whole file, which keeps the check cheap for a large one.
    char head[4096];
    size_t n = fread(head, 1, sizeof head, f);
    fclose(f);
    bom = n >= 3 && memcmp(head, "\xEF\xBB\xBF", 3) == 0;
    // Counts newlines with and without a carriage return before them. "a\r\nb\n" has one of each,
    // and the strict test below then leaves the new content as it came.
    size_t pairs = 0, bare = 0;
    if (n >= 2)
      for (size_t i = 0; i < n; i++)
        if (head[i] == '\n') (i > 0 && head[i - 1] == '\r') ? pairs++ : bare++;
    if (pairs > bare) {
      try {
        // Room for one added byte in 16 and a little more: 1600 bytes reserve 1716, so 116
        // newlines can be converted before the string has to grow.
        conv.reserve(len + len / 16 + 16);
        for (size_t i = 0; i < len; i++) {
          // Adds a carriage return only where there is none, so "a\nb\r\n" becomes "a\r\nb\r\n"
          // and not a doubled one. The test for 0 keeps a leading newline from reading before the
          // buffer.
          if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r')) conv += '\r';
          conv += content[i];
        }
      } catch (...) {
        return morvek_edit_fail(out, -1, "out of memory during CRLF conversion");
      }
      content = conv.data();
      len = conv.size();
    }
  }
  const char *slash = strrchr(path, '/');
  // A bare name and a file directly under the root have no parent folder to create.
  if (slash && slash != path) {
    std::string dir(path, static_cast<size_t>(slash - path));
    morvek_sys_mkdir_p(dir.c_str(), 0755);  // a failure shows as the mkstemp error
  }
  // A mark already at the start of the new content is not added twice.
  const bool add_bom = bom && !(len > 2 && memcmp(content, "\xEF\xBB\xBF", 3) == 0);
  struct stat cur;
  // Taken again after the lock, so the mode belongs to the file that is about to be replaced; a
  // new file gets 0644.
  unsigned mode = ::stat(path, &cur) == 0 ? (cur.st_mode & 0777) : 0644;
  if (int rc = commit(cfg, arena, path, add_bom ? "\xEF\xBB\xBF" : nullptr, content, len, mode, shown, out, "write_file"))
    return rc;
  // `len` is the size after line-ending conversion but without an added mark: "a\nb\n" is 4 bytes,
  // reported as 6 once converted, and the 3 bytes of the mark are not counted.
  out->text = morvek_arena_printf(arena, "wrote %zu bytes to %s", len, path);
  return 0;
}

// ---- Records ------------------------------------------------------------------------

static const char s_edit_file_schema[] =
    R"J({"type":"object","required":["file_path","old_string","new_string"],"additionalProperties":false,"properties":{)J"
    R"J("file_path":{"type":"string","description":"Absolute path to the file. Must be read in this session before real edits; dry_run may preview with a warning."},)J"
    R"J("old_string":{"type":"string","description":"Exact literal text to replace. Must appear exactly once unless replace_all=true, match_mode is not 'exact', or location.nth_occurrence is set. Read the file first to get the exact text."},)J"
    R"J("new_string":{"type":"string","description":"Replacement string"},)J"
    R"J("match_mode":{"type":"string","enum":["exact","fuzzy","regex","line_anchor"],"default":"exact","description":"Match strategy: exact (strstr for precise replacements), fuzzy (Levenshtein distance for typo tolerance, use 85-90% threshold), regex (POSIX ERE for pattern matching), line_anchor (line numbers and marker strings for location-based edits)"},)J"
    R"J("match_options":{"type":"object","properties":{"case_sensitive":{"type":"boolean","default":true},"ignore_whitespace":{"type":"boolean","default":false},"ignore_indent":{"type":"boolean","default":false},"normalize_unicode":{"type":"boolean","default":false},"normalize_crlf":{"type":"boolean","default":true},"normalize_escape":{"type":"boolean","default":false},"fuzzy_threshold":{"type":"integer","minimum":50,"maximum":100,"default":85},"regex_flags":{"type":"string","default":"","description":"POSIX ERE flags: 'i' (case-insensitive), 'm' (multi-line, ^/$ match line boundaries)"}}},)J"
    R"J("location":{"type":"object","properties":{"line_start":{"type":"integer","minimum":1},"line_end":{"type":"integer","minimum":1},"after_marker":{"type":"string"},"before_marker":{"type":"string"},"nth_occurrence":{"type":"integer","minimum":1}}},)J"
    R"J("replace_all":{"type":"boolean","description":"Replace all occurrences (default false)"},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, return the diff without touching the file."}}})J";

// minItems and minLength here mirror refusals that multi_edit_handler and apply_all make
// themselves, so the two sides should change together.
static const char s_multi_edit_schema[] =
    R"J({"type":"object","required":["file_path","edits"],"additionalProperties":false,"properties":{)J"
    R"J("file_path":{"type":"string","minLength":1,"description":"Absolute path to the file. Must be read in this session before real edits; dry_run may preview with a warning."},)J"
    R"J("edits":{"type":"array","minItems":1,"description":"Edits applied sequentially. All-or-nothing.","items":{"type":"object","required":["old_string","new_string"],"additionalProperties":false,"properties":{)J"
    R"J("old_string":{"type":"string","minLength":1,"description":"Exact literal text to replace. Must appear exactly once unless replace_all=true, match_mode is not 'exact', or location.nth_occurrence is set. Read the file first to get the exact text."},)J"
    R"J("new_string":{"type":"string","description":"Replacement string"},)J"
    R"J("match_mode":{"type":"string","enum":["exact","fuzzy","regex","line_anchor"],"default":"exact","description":"Match strategy: exact (strstr), fuzzy (Levenshtein), regex (POSIX ERE), line_anchor (line numbers + markers)"},)J"
    R"J("match_options":{"type":"object","properties":{"case_sensitive":{"type":"boolean","default":true},"ignore_whitespace":{"type":"boolean","default":false},"ignore_indent":{"type":"boolean","default":false},"normalize_unicode":{"type":"boolean","default":false},"normalize_crlf":{"type":"boolean","default":true},"normalize_escape":{"type":"boolean","default":false},"fuzzy_threshold":{"type":"integer","minimum":50,"maximum":100,"default":85},"regex_flags":{"type":"string","default":"","description":"POSIX ERE flags: 'i' (case-insensitive), 'm' (multi-line, ^/$ match line boundaries)"}}},)J"
    R"J("location":{"type":"object","properties":{"line_start":{"type":"integer","minimum":1},"line_end":{"type":"integer","minimum":1},"after_marker":{"type":"string"},"before_marker":{"type":"string"},"nth_occurrence":{"type":"integer","minimum":1}}},)J"
    R"J("replace_all":{"type":"boolean","description":"Replace all occurrences (default false)"}}}},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, apply edits in-memory and return the resulting diff without touching the file."}}})J";

// The 512 MiB limit on content is not stated here; write_file_handler enforces it.
static const char s_write_file_schema[] =
    R"J({"type":"object","required":["file_path","content"],"additionalProperties":false,"properties":{)J"
    R"J("file_path":{"type":"string","description":"Absolute path to write. Uses the same file_path parameter as read_file / edit_file / multi_edit for consistency."},)J"
    R"J("content":{"type":"string","description":"Content to write. Overwrites the entire file \u2014 prefer edit_file or multi_edit for small changes to existing files (they show diffs and preserve unchanged content)."},)J"
    R"J("dry_run":{"type":"boolean","description":"If true, return the diff (or new-file preview) without touching the filesystem."}}})J";

// Each record ties a schema to its handler, the write-policy precheck and the preview shown for
// the call. Handler and preview read the arguments separately, so a renamed argument has to change
// in the schema and in both.
static const morvek_tool_def_t s_edit_tools[] = {
    {"write_file",
     "Create or overwrite a file with the given content, creating parent directories as needed. Prefer edit_file for "
     "modifying existing files.  Related: edit_file (small string replace), multi_edit (N edits atomic on one file), "
     "apply_context_patch (multi-file V4A diff).  Anti-pattern: rewriting an existing large file to change a few "
     "lines \xE2\x80\x94 use edit_file or multi_edit so the diff stays small and the unchanged content is not "
     "re-serialised through the model.",
     s_write_file_schema, write_file_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1,
     morvek_write_file_preview, 1, 0, "edit", 0},
    {"edit_file",
     "Replace a string in a file. By default old_string must appear exactly once.  Supports match_mode "
     "(exact/fuzzy/regex/line_anchor), match_options (case_sensitive, ignore_whitespace, ignore_indent, "
     "normalize_unicode, normalize_crlf, normalize_escape, fuzzy_threshold, regex_flags), and location "
     "(line_start/line_end, after_marker/before_marker, nth_occurrence).  Related: write_file (overwrite), multi_edit "
     "(batch on one file), apply_context_patch (V4A multi-file), json_patch (RFC 6902 for JSON).  Anti-pattern: "
     "passing a one-line snippet that appears multiple times in the file \xE2\x80\x94 grep with search_files first to "
     "confirm uniqueness, widen old_string with surrounding context, pass replace_all=true, or set "
     "location.nth_occurrence to target a specific match.",
     s_edit_file_schema, edit_file_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1,
     morvek_edit_file_preview, 1, 0, "edit", 0},
    {"multi_edit",
     "Apply multiple sequential string edits to one file in a single call. All-or-nothing: nothing is written if any "
     "edit fails. Each edit supports match_mode (exact/fuzzy/regex/line_anchor), match_options (case_sensitive, "
     "ignore_whitespace, ignore_indent, normalize_unicode, normalize_crlf, normalize_escape), and location specifiers "
     "(line_start/line_end, after_marker/before_marker, nth_occurrence). Anti-pattern: chaining edits whose "
     "old_strings overlap or whose order depends on a prior edit's output \xE2\x80\x94 each edit is matched against "
     "the file state after previous edits, so verify the sequence by reading the diff preview before approving.",
     s_multi_edit_schema, multi_edit_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1,
     morvek_multi_edit_preview, 1, 0, "edit", 0},
};

// Registers the table in its order, then the record defined elsewhere. The first refusal stops the
// run, and earlier records are not taken back. The 4 is the table's three plus that one, and must
// be changed by hand when the table grows.
int morvek_tool_edit_register(void) {
  for (const morvek_tool_def_t &t : s_edit_tools)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  if (int rc = morvek_tools_register(&morvek_edit_files_tool); rc != 0) return rc;
  return 4;
}
