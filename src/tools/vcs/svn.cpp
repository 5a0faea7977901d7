// The svn tools: read the working copy (status, info, log, diff) and change
// it (add, delete, revert, copy, move, update, commit, cleanup) through one
// runner that starts svn without a shell, non-interactive, with the bash
// child's filtered environment. Paths always follow "--"; URL arguments that
// would act on the server directly are refused by the pre-checks, and a
// path list that does not fit is refused whole, never cut.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/proc/proc.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"
#include "tools/vcs/vcs.h"

namespace {

// One string option of the common rule: skipped when absent or empty; -1301
// with the table's message when too long or holding CR/LF. `joined` is the
// "--opt=" prefix; otherwise `option` goes in a word of its own before the value.
struct Opt {
  // Both the argument member that is read and the name quoted in a refusal, so it must match the
  // spelling in the tool's schema.
  const char *key;
  // Compared with strlen, so it counts bytes: a value of exactly `limit` bytes passes, and a
  // letter that takes two bytes in UTF-8 uses up two of them.
  size_t limit;
  const char *joined;  // "--depth=" form, or NULL
  // One of `joined` and `option` has to be set. `joined` is tested first and wins if both are, and
  // with neither the list would get a NULL word, which the runner reads as its end.
  const char *option;  // "--revision" form, or NULL
};

// Returns 0 both when the option was added and when it was absent, so a handler can chain calls.
// On any other value `out` already holds the answer and the handler must return it at once, before
// svn is started.
int add_opt(morvek_vcs_words_t *l, const morvek_json_value_t *args, const char *tool, const Opt &o, morvek_arena_t *arena,
            morvek_tool_output_t *out, const char *limit_text = nullptr) {
  // Absent, empty and non-string members come back as NULL here, so a number given for "depth" is
  // skipped rather than refused.
  const char *v = morvek_vcs_text(args, o.key);
  if (!v) return 0;
  if (strlen(v) > o.limit || strpbrk(v, "\r\n")) {
    // `limit_text` replaces just the part in parentheses. Tool name and key are still filled in,
    // so it must not repeat them.
    if (limit_text) return morvek_vcs_refuse(out, arena, "%s: '%s' invalid (%s)", tool, o.key, limit_text);
    return morvek_vcs_refuse(out, arena, "%s: '%s' invalid (max %zu chars, no CR/LF)", tool, o.key, o.limit);
  }
  if (o.joined) {
    // The joined form keeps option and value in one word: depth "files" becomes "--depth=files",
    // and a value that starts with "-" cannot be read as another option.
    const char *w = morvek_arena_printf(arena, "%s%s", o.joined, v);
    if (!w) {
      out->text = "out of memory";
      return -1;
    }
    morvek_vcs_word(l, w);
  } else {
    // The two words must stay next to each other, as svn takes the word after the option as its
    // value. "12:20" gives "--revision" then "12:20", and uses two of the 92 words instead of one.
    morvek_vcs_word(l, o.option);
    morvek_vcs_word(l, v);
  }
  return 0;
}

// Shared by the handlers that take a depth. The value is not checked against svn's list of depths,
// so svn itself reports an unknown one.
const Opt kDepth = {"depth", 32, "--depth=", nullptr};
const Opt kRevision = {"revision", 64, nullptr, "--revision"};

// "--" and the paths of `node`; -1301 when they do not fit.
int add_paths(morvek_vcs_words_t *l, const morvek_json_value_t *node, const char *tool, morvek_arena_t *arena,
              morvek_tool_output_t *out) {
  // Ends option parsing, so a path such as "-x" is read as a file name. Flags must therefore be
  // added before this call. The "--" counts toward the limit: "add" and "--" take two words and
  // leave room for 90 paths.
  morvek_vcs_word(l, "--");
  // Writes straight into the handler's array behind the words already there. The limit of 92 is
  // below the array's 95 slots, so run() still has a slot for its terminator.
  int next = morvek_svn_collect_paths(l->w, l->n, node);
  if (next < 0) return morvek_vcs_refuse(out, arena, "%s: too many paths (at most 92 arguments per svn command)", tool);
  l->n = next;
  return 0;
}

// For tools whose paths are optional. An empty string or empty array still counts as given here,
// unlike in missing_paths(); a missing member or another type leaves out "--" as well, and svn
// then works on the current directory.
bool given_paths(const morvek_json_value_t *node) {
  return node && (node->type == MORVEK_JSON_STRING || node->type == MORVEK_JSON_ARRAY);
}

// For tools that must not fall back to a default target. An absent member, "", [] and any type
// other than string or array count as missing, so the handler refuses before it builds a command.
bool missing_paths(const morvek_json_value_t *node) {
  if (!node) return true;
  if (node->type == MORVEK_JSON_STRING) return node->string.len == 0;
  if (node->type == MORVEK_JSON_ARRAY) return node->array.count == 0;
  return true;
}

// Number for the dry-run text. The null case can be reached from svn_commit, whose paths are
// optional; add, delete and revert have refused a missing list by then.
int dry_count(const morvek_json_value_t *node) {
  if (!node) return 0;
  if (node->type == MORVEK_JSON_STRING) return 1;
  return node->type == MORVEK_JSON_ARRAY ? static_cast<int>(node->array.count) : 0;
}

// Takes the result of morvek_arena_printf directly, so the NULL of an exhausted arena is handled
// here once for the dry runs: it becomes "out of memory" and -1.
int dry_answer(morvek_tool_output_t *out, const char *text) {
  out->text = text ? text : "out of memory";
  return text ? 0 : -1;
}

// Last step of the handlers: closes the list, runs svn and turns its exit status into the tool's
// result. The list must be complete, since nothing can be added behind the terminator.
int run(morvek_vcs_words_t *l, int deadline, morvek_arena_t *arena, morvek_tool_output_t *out) {
  // morvek_svn_run finds the length by walking to the NULL, so this must come before the call. It
  // needs n below 95, which the 92-word limit on paths keeps.
  l->w[l->n] = nullptr;
  const char *text = nullptr;
  int code = morvek_svn_run(l->w, deadline, arena, &text);
  // The value returned is not svn's exit status: an svn that ran and failed with 1 gives 0 here,
  // with "[exit code: 1]" in the text. -1 is kept for runs that gave no usable status.
  return morvek_svn_result(arena, &out->text, text, code);
}

bool any_url(const morvek_json_value_t *node) {
  if (!node) return false;
  if (node->type == MORVEK_JSON_STRING) return morvek_svn_is_url(node->string.str);
  // Array items that are not strings are passed over below, which matches
  // morvek_svn_collect_paths: it does not hand them to svn either.
  if (node->type != MORVEK_JSON_ARRAY) return false;
  for (size_t i = 0; i < node->array.count; i++)
    if (node->array.items[i].type == MORVEK_JSON_STRING && morvek_svn_is_url(node->array.items[i].string.str))
      return true;
  return false;
}

// ---- Handlers -------------------------------------------------------------------------

int svn_status(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "status");
  morvek_vcs_flag(&l, args, "verbose", "--verbose");
  // The flag's value is kept because --show-updates makes svn ask the server. That run gets 60
  // seconds, while a purely local status gets 30.
  bool updates = morvek_vcs_flag(&l, args, "show_updates", "--show-updates");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  morvek_vcs_flag(&l, args, "no_ignore", "--no-ignore");
  morvek_vcs_flag(&l, args, "ignore_externals", "--ignore-externals");
  morvek_vcs_flag(&l, args, "xml", "--xml");
  if (int rc = add_opt(&l, args, "svn_status", kDepth, arena, out)) return rc;
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  // Must stay the last addition to the list, because it writes "--" and svn takes whatever follows
  // as a path.
  if (given_paths(path))
    if (int rc = add_paths(&l, path, "svn_status", arena, out)) return rc;
  return run(&l, updates ? 60000 : 30000, arena, out);
}

int svn_info(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "info");
  if (int rc = add_opt(&l, args, "svn_info", kRevision, arena, out)) return rc;
  if (int rc = add_opt(&l, args, "svn_info", kDepth, arena, out)) return rc;
  morvek_vcs_flag(&l, args, "xml", "--xml");
  // The temporary Opt lives until the call has ended, which is long enough because add_opt keeps
  // no reference to it.
  if (int rc = add_opt(&l, args, "svn_info", {"show_item", 64, "--show-item=", nullptr}, arena, out)) return rc;
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  if (given_paths(path))
    if (int rc = add_paths(&l, path, "svn_info", arena, out)) return rc;
  // A URL target needs the server, so it doubles the deadline. any_url accepts NULL, so an absent
  // path gives 30 seconds.
  return run(&l, any_url(path) ? 60000 : 30000, arena, out);
}

int svn_log(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
            morvek_tool_output_t *out, void *) {
  // The word list stores pointers, so this buffer must stay in scope until run() has returned; do
  // not move it into an inner block. Sixteen bytes are ample for the largest value, "1000".
  char limit[16];
  // A number outside 1 to 1000 gives the default and not the nearest bound: 5000 becomes "--limit
  // 20". A limit is passed on every call, so the log is bounded even when the caller asks for
  // none.
  snprintf(limit, sizeof limit, "%d", morvek_vcs_int(args, "limit", 1, 1000, 20));
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "log");
  morvek_vcs_word(&l, "--limit");
  morvek_vcs_word(&l, limit);
  morvek_vcs_flag(&l, args, "verbose", "--verbose");
  morvek_vcs_flag(&l, args, "stop_on_copy", "--stop-on-copy");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  morvek_vcs_flag(&l, args, "diff", "--diff");
  morvek_vcs_flag(&l, args, "xml", "--xml");
  if (int rc = add_opt(&l, args, "svn_log", kRevision, arena, out)) return rc;
  if (int rc = add_opt(&l, args, "svn_log", {"search", 256, "--search=", nullptr}, arena, out)) return rc;
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  if (given_paths(path))
    if (int rc = add_paths(&l, path, "svn_log", arena, out)) return rc;
  // The log is read from the repository, so the longer deadline applies whatever the arguments
  // are.
  return run(&l, 60000, arena, out);
}

int svn_diff(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "diff");
  // "change" and "revision" exclude each other. When "change" is present "revision" is not even
  // read, so a bad revision next to a good change is not refused.
  const char *change = morvek_vcs_text(args, "change");
  bool slow = false;
  if (change) {
    // Skips one sign so that the loop below sees digits alone. "-42", which svn takes as the
    // reverse of change 42, leaves "42"; a lone "+" leaves an empty string and is refused.
    const char *d = change + (change[0] == '+' || change[0] == '-' ? 1 : 0);
    if (!*d || strlen(change) > 64 || strpbrk(change, "\r\n"))
      return morvek_vcs_refuse(out, arena, "svn_diff: 'change' invalid (digits with optional leading +/-, max 64, no CR/LF)");
    // Narrower than svn's own -c: lists and ranges such as "3,5" or "3-5" stop at the first
    // character that is not a digit, and so does "r42".
    for (const char *p = d; *p; p++)
      if (*p < '0' || *p > '9')
        return morvek_vcs_refuse(out, arena, "svn_diff: 'change' must be a revision number (digits with optional leading +/-)");
    morvek_vcs_word(&l, "-c");
    // Passes the value with its sign, not `d`, since the sign gives the direction. As a word of
    // its own behind "-c", "-42" is taken as the value and not as an option.
    morvek_vcs_word(&l, change);
    slow = true;
  } else {
    if (int rc = add_opt(&l, args, "svn_diff", kRevision, arena, out)) return rc;
    // A revision may need text from the server, so its presence selects 60 seconds. A plain diff
    // compares with the pristine copies in the working copy and keeps 30.
    slow = morvek_vcs_text(args, "revision") != nullptr;
  }
  // The key serves as the option name too: "old" with "a@5" becomes "--old=a@5". Another key added
  // here must therefore be spelled like svn's long option.
  for (const char *key : {"old", "new"}) {
    const char *v = morvek_vcs_text(args, key);
    if (!v) continue;
    // Stricter than add_opt, which has no rule about a leading "-". These values name targets, so
    // they have their own limit of 512 bytes and their own message.
    if (v[0] == '-' || strlen(v) > 512 || strpbrk(v, "\r\n"))
      return morvek_vcs_refuse(out, arena, "svn_diff: '%s' invalid (no leading '-', max 512, no CR/LF)", key);
    morvek_vcs_word(&l, morvek_arena_printf(arena, "--%s=%s", key, v));
    slow = true;
  }
  morvek_vcs_flag(&l, args, "git_format", "--git");
  morvek_vcs_flag(&l, args, "summarize", "--summarize");
  // Passes its own limit text, so the refusal reads "(max 256, no CR/LF)" without the word "chars"
  // of the default message.
  if (int rc = add_opt(&l, args, "svn_diff", {"extensions", 256, "--extensions=", nullptr}, arena, out,
                       "max 256, no CR/LF"))
    return rc;
  const morvek_json_value_t *path = morvek_json_object_get(args, "path");
  if (given_paths(path))
    if (int rc = add_paths(&l, path, "svn_diff", arena, out)) return rc;
  return run(&l, slow ? 60000 : 30000, arena, out);
}

int svn_cleanup(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "cleanup");
  morvek_vcs_flag(&l, args, "include_externals", "--include-externals");
  // Takes a single string, not a list. Without one, svn cleans up the current directory; an array
  // here is treated as absent.
  if (const char *path = morvek_vcs_text(args, "path")) {
    morvek_vcs_word(&l, "--");
    morvek_vcs_word(&l, path);
  }
  return run(&l, 30000, arena, out);
}

int svn_add(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
            morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  // Required members are checked first, so a call without paths gets this message and not one
  // about its other options.
  if (missing_paths(paths)) return morvek_vcs_refuse(out, arena, "svn_add: 'paths' is required");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "add");
  morvek_vcs_flag(&l, args, "force", "--force");
  morvek_vcs_flag(&l, args, "no_ignore", "--no-ignore");
  morvek_vcs_flag(&l, args, "parents", "--parents");
  if (int rc = add_opt(&l, args, "svn_add", kDepth, arena, out)) return rc;
  if (int rc = add_paths(&l, paths, "svn_add", arena, out)) return rc;
  // Placed after the whole list is built, so a dry run refuses the same bad options and too long
  // path lists as a real run. svn is not started, so whether the paths exist stays unchecked.
  if (morvek_tools_args_dry_run(args))
    return dry_answer(out, morvek_arena_printf(arena,
                                               "[dry_run] svn_add: would schedule %d path(s) for addition.\nRun "
                                               "without dry_run=true to apply.",
                                               dry_count(paths)));
  return run(&l, 30000, arena, out);
}

int svn_delete(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  // The member is "path" here, not "paths" as in add and revert, though it also takes an array.
  // morvek_svn_precheck_delete looks for URLs under the same key, so the two must be changed
  // together.
  const morvek_json_value_t *paths = morvek_json_object_get(args, "path");
  if (missing_paths(paths)) return morvek_vcs_refuse(out, arena, "svn_delete: 'path' is required");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "delete");
  morvek_vcs_flag(&l, args, "force", "--force");
  morvek_vcs_flag(&l, args, "keep_local", "--keep-local");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  if (int rc = add_opt(&l, args, "svn_delete", kDepth, arena, out)) return rc;
  if (int rc = add_paths(&l, paths, "svn_delete", arena, out)) return rc;
  // The test must stay before run(): from there on svn changes the working copy. Without
  // --keep-local, svn delete also removes the files from disk.
  if (morvek_tools_args_dry_run(args))
    return dry_answer(out, morvek_arena_printf(arena,
                                               "[dry_run] svn_delete: would schedule %d path(s) for deletion.\nRun "
                                               "without dry_run=true to apply.",
                                               dry_count(paths)));
  return run(&l, 30000, arena, out);
}

int svn_revert(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  if (missing_paths(paths)) return morvek_vcs_refuse(out, arena, "svn_revert: 'paths' is required");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "revert");
  morvek_vcs_flag(&l, args, "recursive", "--recursive");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  if (int rc = add_opt(&l, args, "svn_revert", kDepth, arena, out)) return rc;
  // Narrows the revert to members of one changelist. The paths are still required, so the
  // changelist alone does not choose what is reverted.
  if (int rc = add_opt(&l, args, "svn_revert", {"changelist", 256, "--changelist=", nullptr}, arena, out)) return rc;
  if (int rc = add_paths(&l, paths, "svn_revert", arena, out)) return rc;
  // Last exit before local edits are lost. svn keeps no copy of what revert discards, which is why
  // the text says so instead of just giving a number.
  if (morvek_tools_args_dry_run(args))
    return dry_answer(out, morvek_arena_printf(arena,
                                               "[dry_run] svn_revert: would revert %d path(s) \xE2\x80\x94 local "
                                               "changes permanently discarded.\nRun without dry_run=true to apply.",
                                               dry_count(paths)));
  return run(&l, 30000, arena, out);
}

// svn_copy and svn_move: the same shape, move adding --force.
int copy_or_move(bool move, const morvek_json_value_t *args, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *tool = move ? "svn_move" : "svn_copy";
  // morvek_vcs_text gives NULL for "", so an empty source or destination is refused like a missing
  // one and svn is not given an empty path.
  const char *src = morvek_vcs_text(args, "src");
  if (!src) return morvek_vcs_refuse(out, arena, "%s: 'src' is required", tool);
  const char *dst = morvek_vcs_text(args, "dst");
  if (!dst) return morvek_vcs_refuse(out, arena, "%s: 'dst' is required", tool);
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, move ? "move" : "copy");
  // svn copy has no --force option, so the flag is looked up for a move alone, in step with the
  // two schemas.
  if (move) morvek_vcs_flag(&l, args, "force", "--force");
  morvek_vcs_flag(&l, args, "parents", "--parents");
  if (int rc = add_opt(&l, args, tool, kRevision, arena, out)) return rc;
  // Goes through add_opt, so unlike the message of svn_commit it must be a single line and at most
  // 1024 bytes.
  if (int rc = add_opt(&l, args, tool, {"message", 1024, nullptr, "-m"}, arena, out)) return rc;
  // The two operands are added directly, with no check against the limit. The longest list is
  // "move", two flags, two options of two words each, "--", source and destination: ten words.
  morvek_vcs_word(&l, "--");
  // Source before destination: svn tells the two apart by position alone.
  morvek_vcs_word(&l, src);
  morvek_vcs_word(&l, dst);
  if (morvek_tools_args_dry_run(args))
    return dry_answer(out, morvek_arena_printf(arena,
                                               "[dry_run] %s: would %s '%s' \xE2\x86\x92 '%s'.\nRun without "
                                               "dry_run=true to apply.",
                                               tool, move ? "rename" : "copy", src, dst));
  return run(&l, 30000, arena, out);
}

int svn_copy(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  return copy_or_move(false, args, arena, out);
}

int svn_move(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
             morvek_tool_output_t *out, void *) {
  return copy_or_move(true, args, arena, out);
}

int svn_update(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "update");
  if (int rc = add_opt(&l, args, "svn_update", kRevision, arena, out)) return rc;
  if (int rc = add_opt(&l, args, "svn_update", kDepth, arena, out)) return rc;
  // Not the same as "depth": --depth limits this one update, while --set-depth changes the depth
  // the working copy keeps from then on.
  if (int rc = add_opt(&l, args, "svn_update", {"set_depth", 32, "--set-depth=", nullptr}, arena, out)) return rc;
  morvek_vcs_flag(&l, args, "ignore_externals", "--ignore-externals");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  morvek_vcs_flag(&l, args, "parents", "--parents");
  // With --non-interactive svn cannot ask how to settle a conflict, so this option is the way to
  // choose an action beforehand.
  if (int rc = add_opt(&l, args, "svn_update", {"accept", 64, "--accept=", nullptr}, arena, out)) return rc;
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  if (given_paths(paths))
    if (int rc = add_paths(&l, paths, "svn_update", arena, out)) return rc;
  return run(&l, 60000, arena, out);
}

int svn_commit(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
               morvek_tool_output_t *out, void *) {
  // Fetches the member itself besides its text, because the size check needs the stored length.
  const morvek_json_value_t *mv = morvek_json_object_get(args, "message");
  const char *message = morvek_vcs_text(args, "message");
  // Also guards the next line: a non-NULL text means that the member exists and is a string, so
  // `mv` can be read without a test of its own.
  if (!message) return morvek_vcs_refuse(out, arena, "svn_commit: 'message' is required");
  // Exactly 16384 bytes pass, 16385 are refused. The check is written out here because add_opt
  // would also refuse line breaks, which a commit message may hold.
  if (mv->string.len > 16384) return morvek_vcs_refuse(out, arena, "svn_commit: 'message' exceeds 16 KiB limit");
  morvek_vcs_words_t l{};
  morvek_vcs_word(&l, "commit");
  morvek_vcs_word(&l, "-m");
  morvek_vcs_word(&l, message);
  morvek_vcs_flag(&l, args, "no_unlock", "--no-unlock");
  morvek_vcs_flag(&l, args, "quiet", "--quiet");
  if (int rc = add_opt(&l, args, "svn_commit", kDepth, arena, out)) return rc;
  const morvek_json_value_t *paths = morvek_json_object_get(args, "paths");
  // Without paths svn commits the changes below the current directory, so leaving them out widens
  // the commit.
  if (given_paths(paths))
    if (int rc = add_paths(&l, paths, "svn_commit", arena, out)) return rc;
  if (morvek_tools_args_dry_run(args))
    return dry_answer(out, morvek_arena_printf(arena,
                                               "[dry_run] svn_commit: would commit %d path(s) to server.\nRun "
                                               "without dry_run=true to apply.",
                                               dry_count(paths)));
  return run(&l, 60000, arena, out);
}

// The macros build JSON by joining adjacent string literals at compile time. A description must
// therefore be a literal, and any quote or backslash in it needs escaping for JSON as well as for
// C++.
#define PATHS_SCHEMA(desc) \
  "{\"oneOf\":[{\"type\":\"string\"},{\"type\":\"array\",\"items\":{\"type\":\"string\"}}],\"description\":\"" desc "\"}"
#define BOOL(desc) "{\"type\":\"boolean\",\"description\":\"" desc "\"}"
#define STR(desc) "{\"type\":\"string\",\"description\":\"" desc "\"}"
// `req` is either "" or a "required" member with its own trailing comma, because
// "additionalProperties" follows directly. Without that comma the schema would not be valid JSON.
#define OBJ(props, req) "{\"type\":\"object\",\"properties\":{" props "}," req "\"additionalProperties\":false}"

// Ties each tool's name, schema and handler to its pre-check, if it has one. The fields are
// positional, so their order must follow morvek_tool_def_t. Registration and
// morvek_svn_tool_foreach go through the table in this order and pass out pointers to its records,
// which exist for the whole run of the program. A member a handler reads must also be in its
// schema, as the schemas allow no others.
const morvek_tool_def_t s_records[] = {
    {"svn_diff", "Show SVN diff for the working copy or a revision range.",
     OBJ("\"path\":" PATHS_SCHEMA("Paths or URLs to diff (after --)")
         ",\"revision\":" STR("--revision value (N, N:M, HEAD). Max 64 chars, no CR/LF.")
         ",\"change\":" STR("-c revision: digits with optional leading +/-. Max 64. Overrides revision.")
         ",\"git_format\":" BOOL("--git") ",\"summarize\":" BOOL("--summarize")
         ",\"extensions\":" STR("--extensions value for the diff program. Max 256, no CR/LF.")
         ",\"old\":" STR("--old target. No leading '-', max 512, no CR/LF.")
         ",\"new\":" STR("--new target. No leading '-', max 512, no CR/LF."), ""),
     svn_diff, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"svn_status", "Show the SVN working copy status.",
     OBJ("\"path\":" PATHS_SCHEMA("Paths to check (after --)") ",\"verbose\":" BOOL("--verbose")
         ",\"show_updates\":" BOOL("--show-updates (contacts the server)") ",\"quiet\":" BOOL("--quiet")
         ",\"no_ignore\":" BOOL("--no-ignore") ",\"ignore_externals\":" BOOL("--ignore-externals")
         ",\"depth\":" STR("--depth (empty, files, immediates, infinity). Max 32 chars, no CR/LF.")
         ",\"xml\":" BOOL("--xml"), ""),
     svn_status, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"svn_log", "Show SVN revision log.",
     OBJ("\"limit\":{\"type\":\"integer\",\"default\":20,\"description\":\"--limit, 1 to 1000 (default 20)\"}"
         ",\"path\":" PATHS_SCHEMA("Paths or URLs (after --)") ",\"verbose\":" BOOL("--verbose")
         ",\"revision\":" STR("--revision value. Max 64 chars, no CR/LF.") ",\"stop_on_copy\":" BOOL("--stop-on-copy")
         ",\"quiet\":" BOOL("--quiet") ",\"search\":" STR("--search pattern. Max 256 chars, no CR/LF.")
         ",\"diff\":" BOOL("--diff") ",\"xml\":" BOOL("--xml"), ""),
     svn_log, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"svn_info", "Show SVN working copy or URL metadata.",
     OBJ("\"path\":" PATHS_SCHEMA("Paths or URLs (after --)")
         ",\"revision\":" STR("--revision value. Max 64 chars, no CR/LF.")
         ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.") ",\"xml\":" BOOL("--xml")
         ",\"show_item\":" STR("--show-item (kind, url, revision, ...). Max 64 chars, no CR/LF."), ""),
     svn_info, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"svn_add", "Schedule files/directories for addition to the repository.",
     OBJ("\"paths\":" PATHS_SCHEMA("Paths to add (after --)") ",\"force\":" BOOL("--force")
         ",\"no_ignore\":" BOOL("--no-ignore") ",\"parents\":" BOOL("--parents")
         ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.") ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"paths\"],"),
     svn_add, 0, 0, 0, nullptr, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"svn_revert",
     "Discard local modifications and restore files from the repository. Irreversible \xE2\x80\x94 no staging "
     "area. Requires explicit paths.",
     OBJ("\"paths\":" PATHS_SCHEMA("Paths to revert (after --)") ",\"recursive\":" BOOL("--recursive")
         ",\"quiet\":" BOOL("--quiet") ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.")
         ",\"changelist\":" STR("--changelist name. Max 256 chars, no CR/LF.")
         ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"paths\"],"),
     svn_revert, 0, 0, 1, morvek_svn_precheck_confirm, nullptr, 0, 2, nullptr, 0, 0, "edit", 0},
    {"svn_delete",
     "Schedule working copy files for deletion (requires commit). URL-format paths are rejected to prevent bypass "
     "of svn_commit gate.",
     OBJ("\"path\":" PATHS_SCHEMA("Working copy paths to delete (after --); URLs are refused")
         ",\"force\":" BOOL("--force") ",\"keep_local\":" BOOL("--keep-local") ",\"quiet\":" BOOL("--quiet")
         ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.") ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"path\"],"),
     svn_delete, 0, 0, 1, morvek_svn_precheck_delete, nullptr, 0, 2, nullptr, 0, 0, "edit", 0},
    {"svn_commit",
     "Commit working copy changes to the repository server. Unlike git commit, this is immediately permanent on the "
     "server.",
     OBJ("\"message\":" STR("Commit message (-m); line breaks allowed. Max 16 KiB.")
         ",\"paths\":" PATHS_SCHEMA("Paths to commit (after --)") ",\"no_unlock\":" BOOL("--no-unlock")
         ",\"quiet\":" BOOL("--quiet") ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.")
         ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"message\"],"),
     svn_commit, 0, 0, 0, morvek_svn_precheck_confirm, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"svn_update", "Update the working copy from the repository server.",
     OBJ("\"paths\":" PATHS_SCHEMA("Paths to update (after --)")
         ",\"revision\":" STR("--revision value. Max 64 chars, no CR/LF.")
         ",\"depth\":" STR("--depth. Max 32 chars, no CR/LF.")
         ",\"set_depth\":" STR("--set-depth. Max 32 chars, no CR/LF.") ",\"ignore_externals\":" BOOL("--ignore-externals")
         ",\"quiet\":" BOOL("--quiet") ",\"accept\":" STR("--accept conflict action. Max 64 chars, no CR/LF.")
         ",\"parents\":" BOOL("--parents"), ""),
     svn_update, 0, 0, 1, morvek_svn_precheck_confirm, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"svn_move",
     "Rename or move a working copy file/directory preserving SVN history. URL-format paths are rejected to "
     "prevent direct server modification.",
     OBJ("\"src\":" STR("Working copy source; URLs are refused") ",\"dst\":" STR("Working copy destination; URLs are refused")
         ",\"force\":" BOOL("--force") ",\"message\":" STR("-m message. Max 1024 chars, no CR/LF.")
         ",\"revision\":" STR("--revision value. Max 64 chars, no CR/LF.") ",\"parents\":" BOOL("--parents")
         ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"src\",\"dst\"],"),
     svn_move, 0, 0, 1, morvek_svn_precheck_move, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"svn_cleanup",
     "Clean up working copy locks left by interrupted SVN operations. Safe recovery tool \xE2\x80\x94 does not "
     "modify versioned content.",
     OBJ("\"path\":" STR("Working copy path (default the current directory)")
         ",\"include_externals\":" BOOL("--include-externals"), ""),
     svn_cleanup, 0, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "svn", 0},
    {"svn_copy",
     "Copy a working copy file/directory preserving SVN history. URL-format paths are rejected to prevent direct "
     "server modification.",
     OBJ("\"src\":" STR("Working copy source; URLs are refused") ",\"dst\":" STR("Working copy destination; URLs are refused")
         ",\"message\":" STR("-m message. Max 1024 chars, no CR/LF.")
         ",\"revision\":" STR("--revision value. Max 64 chars, no CR/LF.") ",\"parents\":" BOOL("--parents")
         ",\"dry_run\":" BOOL("Report without running svn"),
         "\"required\":[\"src\",\"dst\"],"),
     svn_copy, 0, 0, 0, morvek_svn_precheck_copy, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
};
constexpr int kSvnTools = sizeof s_records / sizeof s_records[0];
// Stops the build when a record is added or dropped without a deliberate change of this number,
// which is also what morvek_svn_register returns.
static_assert(kSvnTools == 12);

}  // namespace

// ---- Runner ---------------------------------------------------------------------------

int morvek_svn_run(const char *const *words, int timeout_ms, morvek_arena_t *arena, const char **text) {
  *text = "";
  // A NULL list counts as zero words, so svn would then be started with its fixed words alone.
  size_t count = 0;
  while (words && words[count]) count++;
  // Checked again here because the words may come from a caller that did not use
  // morvek_svn_collect_paths. It also protects the fixed-size array below, so it must come before
  // the copy.
  if (count > MORVEK_SVN_WORDS_MAX) {
    *text = "svn: too many arguments (max 92)";
    return -1;
  }
  // 3 + 92 + 1 = 96 slots: a full list fills 3 to 94 and the NULL goes into 95. The three initial
  // words must agree in number with MORVEK_SVN_FIXED_WORDS, or the copy would overwrite one or
  // leave a gap.
  const char *argv[MORVEK_SVN_FIXED_WORDS + MORVEK_SVN_WORDS_MAX + 1] = {"svn", "--non-interactive",
                                                                         "--no-auth-cache"};
  for (size_t i = 0; i < count; i++) argv[MORVEK_SVN_FIXED_WORDS + i] = words[i];
  argv[MORVEK_SVN_FIXED_WORDS + count] = nullptr;
  char **env = morvek_bash_child_env(arena, nullptr);
  // A NULL environment ends the run instead of being passed on, so svn is not started without the
  // filtered one.
  if (!env) {
    *text = "out of memory";
    return -1;
  }
  // The three texts are, in order, the hint for output over the cap, the hint for a passed
  // deadline and the text for a failed start. They are all plain strings, so a swap would compile
  // unnoticed.
  return morvek_vcs_spawn("svn", argv, env, timeout_ms,
                          "svn output exceeded cap; narrow the request (specific paths, --limit, etc.)",
                          "svn did not finish within the deadline", "posix_spawnp(svn) failed", arena, text);
}

// Separates "svn ran and reported a failure", which is an answer the caller should read, from
// "there is no exit status", which is an error of the tool.
int morvek_svn_result(morvek_arena_t *arena, const char **text, const char *svn_text, int code) {
  if (!svn_text) svn_text = "";
  // Both cases pass the text through unchanged: after 0 there is nothing to add, and with -1 the
  // text already states the reason.
  if (code == 0 || code == -1) {
    *text = svn_text;
    return code;
  }
  // Text "x" with code 1 becomes "x\n[exit code: 1]" and the function returns 0, so the failure
  // shows in the text alone.
  const char *t = morvek_arena_printf(arena, "%s\n[exit code: %d]", svn_text, code);
  *text = t ? t : "out of memory";
  // If the trailer cannot be built, svn's output is dropped too and the call fails, so a failed
  // svn is not shown as a success.
  return t ? 0 : -1;
}

// Stores pointers into the JSON tree, not copies, so the arguments must outlive the svn run. The
// caller provides an array with room for 92 entries plus its terminator.
int morvek_svn_collect_paths(const char **vector, int next, const morvek_json_value_t *node) {
  // A negative index is handed back as it is, so an earlier refusal survives a further call and is
  // not used as an index.
  if (!node || next < 0) return next;
  if (node->type == MORVEK_JSON_STRING) {
    // With next at 91 the path takes the last place and 92 is returned; with next at 92 the result
    // is -1. A lone string is added even when empty, unlike an empty array item.
    if (next + 1 > MORVEK_SVN_WORDS_MAX) return -1;
    vector[next] = node->string.str;
    return next + 1;
  }
  if (node->type != MORVEK_JSON_ARRAY) return next;
  // Counts before writing, so a refused list leaves the array untouched. With next at 2 and 91
  // usable strings, need reaches 93 and the answer is -1; with 90 it is 92 and they all fit.
  int need = next;
  for (size_t i = 0; i < node->array.count; i++)
    if (node->array.items[i].type == MORVEK_JSON_STRING && node->array.items[i].string.len > 0) need++;
  if (need > MORVEK_SVN_WORDS_MAX) return -1;
  // The condition must stay the same as in the counting loop, as the writes have no bounds check
  // of their own.
  for (size_t i = 0; i < node->array.count; i++)
    if (node->array.items[i].type == MORVEK_JSON_STRING && node->array.items[i].string.len > 0)
      vector[next++] = node->array.items[i].string.str;
  return next;
}

bool morvek_svn_is_url(const char *text) {
  static const char *const s_schemes[] = {"svn://", "http://", "https://", "file://", "svn+ssh://"};
  if (!text) return false;
  for (const char *s : s_schemes)
    if (strncasecmp(text, s, strlen(s)) == 0) return true;
  return false;
}

// ---- Pre-checks -------------------------------------------------------------------------

static bool url_member(const morvek_json_value_t *args, const char *key) {
  // A value that is not a string gives false, which is enough here: copy_or_move refuses such a
  // src or dst as missing, so it does not reach svn.
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_STRING && morvek_svn_is_url(v->string.str);
}

int morvek_svn_precheck_copy(const morvek_json_value_t *args, const morvek_harness_config_t *,
                             const morvek_harness_config_t *) {
  // One URL on either side is enough to deny, since svn copy with a URL destination commits on the
  // server at once. The keys must match those read in copy_or_move.
  return url_member(args, "src") || url_member(args, "dst") ? MORVEK_TOOLS_DENY : MORVEK_TOOLS_ASK;
}

int morvek_svn_precheck_move(const morvek_json_value_t *args, const morvek_harness_config_t *,
                             const morvek_harness_config_t *) {
  // The same test as for a copy, but local paths give the stronger MUST_ASK, because a move also
  // removes the source.
  return url_member(args, "src") || url_member(args, "dst") ? MORVEK_TOOLS_DENY : MORVEK_TOOLS_MUST_ASK;
}

int morvek_svn_precheck_delete(const morvek_json_value_t *args, const morvek_harness_config_t *,
                               const morvek_harness_config_t *) {
  // Uses any_url because "path" may be an array: a single URL among many local paths denies the
  // whole call.
  return any_url(morvek_json_object_get(args, "path")) ? MORVEK_TOOLS_DENY : MORVEK_TOOLS_MUST_ASK;
}

// Used by revert, commit and update. It looks at neither arguments nor configuration, so a call
// with dry_run=true gives the same answer as a real one.
int morvek_svn_precheck_confirm(const morvek_json_value_t *, const morvek_harness_config_t *,
                                const morvek_harness_config_t *) {
  return MORVEK_TOOLS_MUST_ASK;
}

// ---- Registration -------------------------------------------------------------------------

int morvek_svn_register(void) {
  // Stops at the first record that is refused and returns its code. Records registered before it
  // are not taken back here.
  for (const morvek_tool_def_t &d : s_records) {
    int rc = morvek_tools_register(&d);
    if (rc != 0) return rc;
  }
  // Success is the number of tools, 12, and not 0, so a caller must not take every non-zero value
  // for a failure.
  return kSvnTools;
}

// Comes from the table and not from the registry, so it is right before morvek_svn_register has
// run, or if that failed.
int morvek_svn_tool_count(void) { return kSvnTools; }

// Visits the records in table order, whether or not they are registered. `ctx` is handed to `fn`
// untouched, and a visit cannot end the loop early.
void morvek_svn_tool_foreach(morvek_tool_each_fn fn, void *ctx) {
  for (const morvek_tool_def_t &d : s_records) fn(&d, ctx);
}
