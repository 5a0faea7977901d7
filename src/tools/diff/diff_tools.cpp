// diff_files and diff_dirs: compare two files (or a file and inline text) as a
// unified diff, or two folder trees by path, kind and size, without a shell.
// Both only read; the walk keeps its own stack and never follows a link
// unless asked.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "runtime/platform/sys.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

namespace {

// A null `text` comes from a morvek_arena_printf that could not allocate, so callers can pass its
// result straight in. The pointer is stored as it is and must be static or live in the arena.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

const char *arg(const morvek_json_value_t *args, const char *key) {
  return morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
}

// A double is cut toward zero, so 3.9 reads as 3, and a missing key or another type gives `def`.
// No range is applied here; the handlers bound the value themselves.
int64_t int_arg(const morvek_json_value_t *args, const char *key, int64_t def) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (v && v->type == MORVEK_JSON_INT) return v->integer;
  if (v && v->type == MORVEK_JSON_DOUBLE) return static_cast<int64_t>(v->number);
  return def;
}

}  // namespace

// ---- diff_files ----------------------------------------------------------------------

static int diff_files_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                              morvek_tool_output_t *out, void *) {
  const char *a = arg(args, "path_a");
  if (!a || !a[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path_a'");
  const morvek_json_value_t *pb = morvek_json_object_get(args, "path_b");
  const morvek_json_value_t *cb = morvek_json_object_get(args, "content_b");
  // This tests presence, not content: an empty path_b beside content_b is refused too.
  if (pb && cb) return fail(out, MORVEK_TOOLS_EINVAL, "path_b and content_b are mutually exclusive");
  // The clamp works on 64 bits before the cast, so a request for 5000000000 lines becomes 32
  // instead of wrapping to some other int.
  int ctx = static_cast<int>(std::clamp<int64_t>(int_arg(args, "context_lines", 3), 0, 32));
  char ra[MORVEK_POLICY_PATH_MAX], rb[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(a, ra) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "cannot resolve path_a: %s", a));
  const char *b = arg(args, "path_b");
  // `tmp` stays empty until the temporary file exists, and the guard unlinks nothing while it is
  // empty. The guard holds a reference to `tmp`, so it must be declared after it and be destroyed
  // first. From then on each return below removes the file.
  std::string tmp;
  struct remove_tmp {
    std::string &p;
    ~remove_tmp() {
      if (!p.empty()) unlink(p.c_str());
    }
  } guard{tmp};
  // An empty path_b counts as absent, so on its own it ends in the missing-argument message of the
  // other branch.
  if (b && b[0]) {
    if (morvek_policy_resolve_path(b, rb) != 0)
      return fail(out, -1, morvek_arena_printf(arena, "cannot resolve path_b: %s", b));
  } else {
    if (!cb || cb->type != MORVEK_JSON_STRING) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path_b' or 'content_b'");
    char dir[4096];
    if (morvek_tools_scratch_dir(dir, sizeof dir) != 0)
      return fail(out, -1, "cannot resolve morvek scratch directory for content_b temp file");
    // mkostemp rewrites the XXXXXX in place, which is why the name is built in a string whose
    // buffer can be changed.
    std::string name = std::string(dir) + "/morvek-diff-XXXXXX";
    if (name.size() >= 4096) return fail(out, -1, "scratch dir too long for content_b temporary file");
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(out, -1, morvek_arena_printf(arena, "mkstemp() failed for content_b: %s", strerror(errno)));
    // Set after mkostemp has succeeded, so the guard never unlinks a name that this call did not
    // create.
    tmp = name;
    // Empty content skips the write and leaves an empty file, which compares as an empty right
    // side.
    ssize_t w = cb->string.len ? write(fd, cb->string.str, cb->string.len) : 0;
    close(fd);
    // A single write has to take the whole content. The descriptor is closed before this test, so
    // the failing return has just the guard's unlink left to do.
    if (w != static_cast<ssize_t>(cb->string.len)) return fail(out, -1, "short write to content_b temporary file");
    // From here on the temporary file is treated like a given path_b, so its name also reaches the
    // diff as the right side's label.
    snprintf(rb, sizeof rb, "%s", tmp.c_str());
  }
  size_t la = 0, lb = 0;
  const char *ta = morvek_diff_read_file(ra, arena, &la);
  if (!ta) return fail(out, -1, morvek_arena_printf(arena, "diff_files: failed to read path_a: %s", ra));
  const char *tb = morvek_diff_read_file(rb, arena, &lb);
  if (!tb) return fail(out, -1, morvek_arena_printf(arena, "diff_files: failed to read path_b: %s", rb));
  const char *d = morvek_diff_make_unified(ta, tb, ra, rb, ctx, arena);
  if (!d) return fail(out, -1, "diff_files: failed to generate unified diff");
  // An empty diff string means no difference; null was already handled as a failure.
  out->text = d[0] ? d : "Files are identical.";
  return 0;
}

// ---- diff_dirs ---------------------------------------------------------------------------

struct morvek_diffdirs_entry_t {
  const char *path;  // relative to the root, "/"-joined
  int64_t size;      // 0 for folders
  int dir;
};

struct morvek_diffdirs_walk_t {
  std::vector<morvek_diffdirs_entry_t> entries;
  // `oom` makes the handler drop the whole result, while the other two flags keep what was
  // gathered and choose the closing hint.
  bool oom = false, depth_capped = false, interrupted = false;
  bool follow = false;
  int max_depth = 64;
};

// Failure is reported through `oom` alone; the returned entry count looks the same either way. The
// path is copied because the caller's string ends with its loop pass, while the entries are read
// after the walk.
static size_t morvek_diffdirs_add(morvek_diffdirs_walk_t *w, morvek_arena_t *arena, const char *rel, int64_t size, int dir) {
  const char *copy = morvek_arena_strdup(arena, rel);
  if (!copy) {
    w->oom = true;
    return w->entries.size();
  }
  try {
    if (w->entries.capacity() == 0) w->entries.reserve(64);
    w->entries.push_back({copy, size, dir});
  } catch (...) {
    w->oom = true;
  }
  return w->entries.size();
}

// Plain byte order. The merge in diff_dirs_handler compares with the same strcmp, and the two must
// stay alike or entries present on both sides would be reported as removed and added.
static int morvek_diffdirs_cmp(const morvek_diffdirs_entry_t *a, const morvek_diffdirs_entry_t *b) {
  return strcmp(a->path, b->path);
}

// Visits folders from an explicit stack, so depth costs heap and not call stack. The last folder
// pushed is read first, which leaves the entries in no useful order until the handler sorts them.
// The root has depth 0 and the empty relative path, and is not recorded itself.
static void morvek_diffdirs_walk(const char *root, morvek_diffdirs_walk_t *w, morvek_arena_t *arena) {
  struct frame {
    std::string abs, rel;
    int depth;
  };
  std::vector<frame> stack;
  try {
    stack.reserve(32);
    stack.push_back({root, "", 0});
    while (!stack.empty() && !w->oom) {
      // Checked once for each folder taken from the stack; the entries found so far stay in `w`.
      if (morvek_intr_check()) {
        w->interrupted = true;
        return;
      }
      frame f = std::move(stack.back());
      stack.pop_back();
      morvek_sys_dir_t *d = morvek_sys_opendir(f.abs.c_str());
      if (!d) continue;  // unreadable folders are skipped
      while (const morvek_sys_dirent_t *e = morvek_sys_readdir(d)) {
        std::string name(e->name, e->len);
        if (name == "." || name == "..") continue;
        std::string abs = f.abs + "/" + name;
        std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
        // Longer paths are left out. With `rel` at most 4095 bytes, the handler's longest line
        // (two 19-digit sizes) takes 4150 bytes and fits its 4224-byte buffer.
        if (abs.size() >= 4096 || rel.size() >= 4096) continue;
        struct stat st;
        // With lstat a link is seen as itself, so its size is the length of its target text. With
        // stat the target counts, a broken link fails and is skipped, and a link to a folder is
        // entered; a loop of links then ends at max_depth.
        if ((w->follow ? ::stat(abs.c_str(), &st) : lstat(abs.c_str(), &st)) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          morvek_diffdirs_add(w, arena, rel.c_str(), 0, 1);
          // A folder is recorded before this test, so one at the limit is listed but not entered.
          // With max_depth 1, a folder in the root gives 0 + 1 < 1, which is false, and sets
          // `depth_capped` even if that folder is empty.
          if (f.depth + 1 < w->max_depth)
            stack.push_back({abs, rel, f.depth + 1});
          else
            w->depth_capped = true;
        } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
          // Sockets, pipes and devices match neither branch and are not compared.
          morvek_diffdirs_add(w, arena, rel.c_str(), st.st_size, 0);
        }
        // Leaves the inner loop instead of returning, so the folder handle is closed before the
        // outer condition sees `oom`.
        if (w->oom) break;
      }
      morvek_sys_closedir(d);
    }
  } catch (...) {
    w->oom = true;
  }
}

static int diff_dirs_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const char *a = arg(args, "path_a"), *b = arg(args, "path_b");
  if (!a || !a[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path_a'");
  if (!b || !b[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path_b'");
  // Has a lower bound alone here; the upper figure stands in the schema. At least one line can
  // thus be printed.
  int64_t max_entries = std::max<int64_t>(int_arg(args, "max_entries", 5000), 1);
  int max_depth = static_cast<int>(std::clamp<int64_t>(int_arg(args, "max_depth", 64), 1, 1024));
  bool follow = morvek_json_as_bool(morvek_json_object_get(args, "follow_symlinks"), false);
  char ra[MORVEK_POLICY_PATH_MAX], rb[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(a, ra) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "compare_dirs: cannot resolve path_a: %s", a));
  if (morvek_policy_resolve_path(b, rb) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "compare_dirs: cannot resolve path_b: %s", b));
  struct stat st;
  // stat follows links, so a root may itself be a link to a folder even when follow_symlinks is
  // off.
  if (::stat(ra, &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "compare_dirs: path_a is not a directory: %s", ra));
  if (::stat(rb, &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "compare_dirs: path_b is not a directory: %s", rb));
  morvek_diffdirs_walk_t wa, wb;
  wa.follow = wb.follow = follow;
  wa.max_depth = wb.max_depth = max_depth;
  morvek_diffdirs_walk(ra, &wa, arena);
  morvek_diffdirs_walk(rb, &wb, arena);
  if (wa.oom || wb.oom) return fail(out, -1, "compare_dirs: out of memory while walking");
  auto less = [](const morvek_diffdirs_entry_t &x, const morvek_diffdirs_entry_t &y) {
    return morvek_diffdirs_cmp(&x, &y) < 0;
  };
  // Both lists need the same order before the merge below can walk them side by side.
  std::sort(wa.entries.begin(), wa.entries.end(), less);
  std::sort(wb.entries.begin(), wb.entries.end(), less);

  std::string text = std::string("[compare_dirs] path_a=") + ra + " path_b=" + rb + "\n";
  size_t added = 0, removed = 0, modified = 0, lines = 0;
  bool capped = false, interrupted = false;
  char buf[4224];
  // Appends the line in `buf`, or refuses once max_entries lines are out. `capped` is set by the
  // first line that does not fit, so a result with exactly max_entries differences is not marked
  // as cut.
  auto emit = [&]() {
    if (static_cast<int64_t>(lines) >= max_entries) {
      capped = true;
      return false;
    }
    text += buf;
    lines++;
    return true;
  };
  // A merge of two sorted lists. For a, b on the left and b, c on the right: a is smaller and
  // gives "- a", b meets b and both indexes move, then the left side is used up and c gives "+ c".
  size_t i = 0, j = 0;
  while (i < wa.entries.size() || j < wb.entries.size()) {
    if (morvek_intr_check()) {
      interrupted = true;
      break;
    }
    // A side that is used up counts as greater, so the rest of the other side drains as removed or
    // added. Each index is tested before its entry is read.
    int c = i == wa.entries.size() ? 1 : j == wb.entries.size() ? -1 : strcmp(wa.entries[i].path, wb.entries[j].path);
    // The right list is sorted too, so a smaller left path cannot appear later on the right and is
    // gone from it.
    if (c < 0) {
      const morvek_diffdirs_entry_t &e = wa.entries[i++];
      removed++;
      if (e.dir) snprintf(buf, sizeof buf, "- %s/\n", e.path);
      else snprintf(buf, sizeof buf, "- %s  (size=%lld)\n", e.path, static_cast<long long>(e.size));
      if (!emit()) break;
    } else if (c > 0) {
      const morvek_diffdirs_entry_t &e = wb.entries[j++];
      added++;
      if (e.dir) snprintf(buf, sizeof buf, "+ %s/\n", e.path);
      else snprintf(buf, sizeof buf, "+ %s  (size=%lld)\n", e.path, static_cast<long long>(e.size));
      if (!emit()) break;
    } else {
      const morvek_diffdirs_entry_t &x = wa.entries[i++], &y = wb.entries[j++];
      // A folder on both sides is equal as such; changes inside it show up through the entries
      // below it.
      if (x.dir && y.dir) continue;
      // A change of kind is reported before sizes are looked at, because a folder's stored size is
      // 0 and says nothing.
      if (x.dir != y.dir) {
        snprintf(buf, sizeof buf, "~ %s  (%s -> %s)\n", x.path, x.dir ? "dir" : "file", y.dir ? "dir" : "file");
      } else if (x.size != y.size) {
        snprintf(buf, sizeof buf, "~ %s  (%lld -> %lld bytes)\n", x.path, static_cast<long long>(x.size),
                 static_cast<long long>(y.size));
      } else {
        continue;
      }
      modified++;
      if (!emit()) break;
    }
  }
  // The counters cover the entries merged so far, so after an early stop they are not totals for
  // the two trees.
  text += "---\nadded: " + std::to_string(added) + "  removed: " + std::to_string(removed) +
          "  modified: " + std::to_string(modified) + "\n";
  // One hint is given, and the order is the priority: the line cap, then the depth cap, then an
  // interrupt in the merge or in either walk.
  const char *hint = nullptr;
  if (capped) hint = "compare_dirs hit max_entries; raise the cap or narrow path_a/path_b";
  else if (wa.depth_capped || wb.depth_capped)
    hint = "compare_dirs hit max_depth; raise the cap or narrow path_a/path_b \xE2\x80\x94 deeper subdirs were not "
           "descended into";
  else if (interrupted || wa.interrupted || wb.interrupted)
    hint = "compare_dirs interrupted by user";
  if (hint) {
    const char *marker = morvek_toolout_truncation_marker(arena, "results", lines, 0, hint);
    if (marker) text += std::string(marker) + "\n";
  }
  out->text = morvek_arena_strndup(arena, text.data(), text.size());
  if (!out->text) out->text = "(empty)";
  return 0;
}

// ---- Records ---------------------------------------------------------------------------------

static const morvek_tool_def_t s_diff_files = {
    "diff_files",
    "Compare two files and return a unified diff. Safe and read-only. Uses the program's own diff engine (no "
    "outside program); the right side may be given inline as content_b. Returns 'Files are identical.' when there "
    "is no difference.",
    R"J({"type":"object","required":["path_a"],"additionalProperties":false,"properties":{)J"
    R"J("path_a":{"type":"string","description":"Absolute path to the first file (left side)."},)J"
    R"J("path_b":{"type":"string","description":"Absolute path to the second file (right side). Mutually exclusive with content_b."},)J"
    R"J("content_b":{"type":"string","description":"Inline string content for the right side. The tool writes it to a temporary file and diffs against path_a. Mutually exclusive with path_b."},)J"
    R"J("context_lines":{"type":"integer","minimum":0,"maximum":32,"default":3,"description":"Context lines around each hunk (default 3)."}}})J",
    diff_files_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_diff_dirs = {
    "diff_dirs",
    "Recursively compare two directory trees and report added (+), removed (-) and size-modified (~) paths "
    "relative to each side, one line per non-identical path, then a summary footer. Files of equal size count as "
    "identical; use diff_files to confirm a single path byte by byte. The walk keeps its own stack and stops "
    "descending at max_depth. Symlinks are recorded as plain files unless follow_symlinks=true. Truncates at "
    "max_entries / max_depth / Ctrl-C with the standard [morvek-truncated:] marker; the hint names the specific cap "
    "that fired so the caller can paginate by raising the matching limit or narrowing path_a/path_b.",
    R"J({"type":"object","required":["path_a","path_b"],"additionalProperties":false,"properties":{)J"
    R"J("path_a":{"type":"string","description":"Absolute path to the left directory."},)J"
    R"J("path_b":{"type":"string","description":"Absolute path to the right directory."},)J"
    R"J("max_entries":{"type":"integer","minimum":1,"maximum":100000,"default":5000,"description":"Most difference lines reported (added + removed + modified)."},)J"
    R"J("max_depth":{"type":"integer","minimum":1,"maximum":1024,"default":64,"description":"Depth cap, 1 = top level only; folders below the cap are listed but not entered."},)J"
    R"J("follow_symlinks":{"type":"boolean","default":false,"description":"Follow links during the walk (the target's type and size); without it a link is a file of its own size."}}})J",
    diff_dirs_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Returns 1 for the single record added, or the registry's own code.
int morvek_tool_diff_dirs_register(void) {
  int rc = morvek_tools_register(&s_diff_dirs);
  return rc ? rc : 1;
}

int morvek_tool_diff_files_register(void) {
  int rc = morvek_tools_register(&s_diff_files);
  return rc ? rc : 1;
}
