// tree, glob and list_dir: the shape of a folder for the model, and the
// directory lister that read_file shows for a folder. None of them follows a
// symbolic link into a folder, and every cut list says so with a marker.
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/text/wildmatch.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

// Builds three text answers from directory reads. Each handler checks its arguments, resolves the
// path, asks the policy about it, then runs a recursive walk that appends to a growing buffer,
// which is finally copied into the arena. The walks share running state down the recursion (an
// entry count, the identities of folders, a line prefix), so one limit holds for the whole walk
// and not for each folder. Append results are mostly ignored in the walks because the buffer
// remembers a failure, and the handlers test that flag at the end. Error texts come from the
// arena, so a null text is reported here as out of memory.
static int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Flags are 0 for both tree's exclude patterns and glob's path patterns, so a change here alters
// the matching of both tools.
static bool wm(const char *pattern, const char *text) {
  return morvek_wildmatch_match(pattern, text, 0) == MORVEK_WILDMATCH_MATCH;
}

// Device and inode together identify a folder whatever path leads to it, which is how a loop is
// noticed. The scan is linear, which suits the small fixed limits on these lists.
static bool seen_has(const morvek_dirlist_seen_t *seen, size_t n, dev_t dev, ino_t ino) {
  for (size_t i = 0; i < n; i++)
    if (seen[i].dev == dev && seen[i].ino == ino) return true;
  return false;
}

// The buffer must hold 32 bytes. It is emptied first, so a time that cannot be converted prints as
// an empty string instead of uninitialised bytes.
static void local_time(char out[32], time_t t) {
  struct tm tm;
  out[0] = 0;
  if (localtime_r(&t, &tm)) strftime(out, 32, "%Y-%m-%d %H:%M", &tm);
}

// ---- Directory lister -----------------------------------------------------------------

void morvek_dirlist_walk(const char *dir, int depth, int max_depth, morvek_hexdump_buf_t *out, int *count,
                         morvek_dirlist_seen_t *seen, size_t *seen_count) {
  // A folder that cannot be opened adds no lines and raises no error, so one unreadable subfolder
  // does not spoil the listing around it.
  morvek_sys_dir_t *d = morvek_sys_opendir(dir);
  if (!d) return;
  char indent[64];
  // Two spaces a level, held to 63 so that the terminator still fits in the 64 bytes. Depth 3
  // gives 6 spaces; from depth 32 on the indent stops growing.
  size_t ind = std::min<size_t>(63, static_cast<size_t>(depth) * 2);
  memset(indent, ' ', ind);
  indent[ind] = 0;
  // Counts only this folder's left-out entries, unlike *count, which runs across the whole walk.
  // Each folder that was cut therefore ends with its own marker and its own number.
  int skipped = 0;
  std::string child;
  for (const morvek_sys_dirent_t *e; (e = morvek_sys_readdir(d));) {
    // Drops "." and ".." along with every hidden name. They are not counted as skipped either.
    if (e->name[0] == '.') continue;
    child.assign(dir).append("/").append(e->name, e->len);
    struct stat st;
    // lstat describes the link itself, which the link branch below relies on. An entry that
    // vanished since readdir is passed over before it can use up a place or be counted as skipped.
    if (lstat(child.c_str(), &st) != 0) continue;
    // After the limit the loop goes on reading just to learn how many entries are left out.
    // Folders met now are not entered, because the continue comes before the recursion.
    if (*count >= MORVEK_DIRLIST_MAX_ENTRIES) {
      skipped++;
      continue;
    }
    ++*count;
    char name[512];
    // 500 bytes of name, a 3-byte ellipsis and the terminator take 504 bytes, which fits the
    // 512-byte array.
    if (e->len > 500)
      snprintf(name, sizeof name, "%.500s\xE2\x80\xA6", e->name);
    else
      snprintf(name, sizeof name, "%s", e->name);
    char when[32];
    local_time(when, st.st_mtime);
    morvek_hexdump_append(out, indent, ind);
    if (S_ISLNK(st.st_mode)) {
      morvek_hexdump_appendf(out, "[l] %s", name);
      char target[4096];
      size_t tlen = 0;
      // If the link cannot be read, the line keeps just its name and no arrow.
      if (morvek_sys_readlink(child.c_str(), target, sizeof target, &tlen) == 0) {
        struct stat ts;
        // Here stat follows the link, to compare the folder it leads to with those entered so far.
        // A dangling link makes stat fail and so shows its target text.
        bool circular = stat(child.c_str(), &ts) == 0 && seen_has(seen, *seen_count, ts.st_dev, ts.st_ino);
        morvek_hexdump_appendf(out, " \xE2\x86\x92 %s", circular ? "[circular link]" : target);
      }
      morvek_hexdump_append(out, "\n", 1);
    } else if (S_ISDIR(st.st_mode)) {
      morvek_hexdump_appendf(out, "[d] %s/  %s\n", name, when);
      // Lines are printed for folders at max_depth, but their contents are not. With max_depth 1,
      // depth 0 descends once and depth 1 does not.
      if (depth < max_depth && !seen_has(seen, *seen_count, st.st_dev, st.st_ino)) {
        // The folder is recorded before its contents are walked, so links inside it that lead back
        // are recognised. When the array is full the folder is still walked, just not remembered;
        // max_depth then remains the bound on the recursion.
        if (*seen_count < MORVEK_DIRLIST_SEEN_MAX) seen[(*seen_count)++] = {st.st_dev, st.st_ino};
        morvek_dirlist_walk(child.c_str(), depth + 1, max_depth, out, count, seen, seen_count);
      }
    } else {
      morvek_hexdump_appendf(out, "[f] %lu  %s  %s\n", static_cast<unsigned long>(st.st_size), when, name);
    }
  }
  morvek_sys_closedir(d);
  // Written after the folder's own entries at the same indent, so the marker reads as belonging to
  // this folder.
  if (skipped > 0) {
    morvek_hexdump_append(out, indent, ind);
    morvek_hexdump_appendf(out, "[%d more entries]\n", skipped);
  }
}

static int list_dir_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                            morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  // Out-of-range depths are pulled into 1..10 and not refused: 0 becomes 1 and 50 becomes 10.
  int depth = std::clamp(morvek_files_arg_int(morvek_json_object_get(args, "depth"), 1), 1, 10);
  char resolved[MORVEK_POLICY_PATH_MAX];
  // If resolving fails, the path is used as given. The policy check and the walk below both use
  // this same string, so what is checked is what is opened.
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "list_dir: %s: %s", path, reason ? reason : ""));
  struct stat st;
  // stat follows links, so a link to a folder is accepted as the starting point even though links
  // met during the walk are not entered.
  if (stat(path, &st) != 0) return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(out, -1, morvek_arena_printf(arena, "%s: not a directory", path));
  morvek_hexdump_buf_t buf{};
  morvek_dirlist_seen_t seen[MORVEK_DIRLIST_SEEN_MAX];
  size_t seen_count = 0;
  // The root goes in first, so a link anywhere below that leads back to it is shown as circular.
  seen[seen_count++] = {st.st_dev, st.st_ino};
  int count = 0;
  // The walk counts levels from 0, hence the minus one: depth 1 becomes max_depth 0 and lists only
  // the folder's own entries, while depth 3 allows levels 0, 1 and 2.
  morvek_dirlist_walk(path, 0, depth - 1, &buf, &count, seen, &seen_count);
  if (buf.failed) {
    morvek_hexdump_release(&buf);
    return fail(out, -1, "out of memory");
  }
  // This call releases the buffer whether or not the copy succeeds, so there is nothing to free on
  // the way out. An empty folder gives an empty text, not an error.
  const char *text = morvek_hexdump_finish(&buf, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// ---- tree -----------------------------------------------------------------------------

static const char s_tree_excludes[][16] = {".git",  ".svn",   ".hg",           "node_modules", "__pycache__",
                                           ".cache", ".venv", "venv",          "target",       "build",
                                           "dist",  ".pytest_cache", ".mypy_cache", ".tox",   ".idea",
                                           ".vscode", "*.o",  "*.pyc",         "*.class"};

// The prefix and chain limits are backstops. As the handler allows at most 15 levels, the prefix
// gets at most 15 pieces of up to 6 bytes, 90 in all, and the chain at most 16 folders.
enum { TREE_EXCLUDES_MAX = 64, TREE_PREFIX_MAX = 512, TREE_FOLDER_MAX = 1024, TREE_CHAIN_MAX = 64 };

namespace {
// State of one tree call. The limits, the two flags and the arena have no default values, so the
// handler must set them before walk runs. The prefix and chain describe the folder being drawn and
// are restored after each descent.
struct tree_walk {
  morvek_hexdump_buf_t out{};
  int count = 1;  // the root line
  int max_depth, max_entries;
  bool hidden, defaults;
  std::vector<std::string> excludes;
  std::string prefix;
  // Only the folders above the current one: a link cycle must climb back
  // into one of them, and siblings stay expandable however many there are.
  std::vector<morvek_dirlist_seen_t> chain;
  morvek_arena_t *arena;

  // Patterns are tested against the base name alone, for files and folders alike. An excluded
  // folder is never listed, so its whole subtree disappears with it.
  bool excluded(const char *name) const {
    if (defaults)
      for (const char *p : s_tree_excludes)
        if (wm(p, name)) return true;
    for (const std::string &p : excludes)
      if (wm(p.c_str(), name)) return true;
    return false;
  }

  // Works in two passes: read and close the folder, then sort and print. Sorting needs the full
  // list, and closing before the recursion keeps only one directory handle open at a time. Depth 1
  // stands for the root's own entries.
  void walk(const std::string &dir, int depth) {
    if (depth > max_depth || count >= max_entries) return;
    if (morvek_intr_check()) {
      // Pretending the limit is reached makes every outer level stop at its next test, and makes
      // the handler add the truncation marker to what was drawn.
      count = max_entries;
      return;
    }
    morvek_sys_dir_t *d = morvek_sys_opendir(dir.c_str());
    if (!d) return;
    struct entry {
      std::string name;
      bool is_dir;
    };
    std::vector<entry> entries;
    bool folder_cut = false;
    std::string child;
    for (const morvek_sys_dirent_t *e; (e = morvek_sys_readdir(d));) {
      if (strcmp(e->name, ".") == 0 || strcmp(e->name, "..") == 0) continue;
      if (e->name[0] == '.' && !hidden) continue;
      if (excluded(e->name)) continue;
      // Child paths longer than 4095 bytes, slash included, are left out.
      if (dir.size() + 1 + e->len > 4095) continue;
      child.assign(dir).append("/").append(e->name, e->len);
      struct stat st;
      if (lstat(child.c_str(), &st) != 0) continue;
      // Tested after the filters, so exactly 1024 visible entries count as complete and only the
      // next visible one marks the folder as cut. Which 1024 are kept depends on the directory's
      // own order, since sorting comes later.
      if (entries.size() >= TREE_FOLDER_MAX) {
        folder_cut = true;
        break;
      }
      // The type comes from lstat, so a link to a folder is stored as a plain entry: no trailing
      // slash and no descent.
      entries.push_back({std::string(e->name, e->len), S_ISDIR(st.st_mode)});
    }
    morvek_sys_closedir(d);
    // Folders come before other entries, and names compare byte by byte within each group. For
    // example "src" as a folder precedes "a.c", and "Z.c" precedes "a.c".
    std::sort(entries.begin(), entries.end(), [](const entry &a, const entry &b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    });
    bool stopped = false;
    for (size_t i = 0; i < entries.size(); i++) {
      if (count >= max_entries) {
        stopped = true;
        break;
      }
      // The last entry gets the corner glyph, and its subtree is indented with spaces instead of a
      // vertical bar, since nothing follows below it on this level.
      bool last = i + 1 == entries.size();
      const entry &en = entries[i];
      morvek_hexdump_appendf(&out, "%s%s%s%s\n", prefix.c_str(), last ? "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 "
                                                                      : "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ",
                             en.name.c_str(), en.is_dir ? "/" : "");
      count++;
      if (!en.is_dir || count >= max_entries) continue;
      const char *cont = last ? "    " : "\xE2\x94\x82   ";
      if (prefix.size() + strlen(cont) > TREE_PREFIX_MAX - 1) continue;
      child.assign(dir).append("/").append(en.name);
      struct stat st;
      // Fetches the identity for the loop check, which the entry list does not keep. A folder that
      // has gone by now keeps its line but is not opened.
      if (stat(child.c_str(), &st) != 0) continue;
      if (chain.size() >= TREE_CHAIN_MAX || seen_has(chain.data(), chain.size(), st.st_dev, st.st_ino)) continue;
      // The prefix is one string shared by all levels. Its old length is kept so that it can be
      // cut back after the child; without that, later siblings would be drawn too deep.
      size_t keep = prefix.size();
      prefix += cont;
      // The push and the pop below must stay paired, with no exit between them, or later folders
      // would be compared with ones that are not their ancestors.
      chain.push_back({st.st_dev, st.st_ino});
      walk(child, depth + 1);
      chain.pop_back();
      prefix.resize(keep);
    }
    // The note about this folder is given only while lines remain in the overall limit. Otherwise
    // the handler's own marker already ends the output.
    if (folder_cut && !stopped && count < max_entries) {
      const char *m = morvek_toolout_truncation_marker(arena, "results", TREE_FOLDER_MAX, 0,
                                                       "folder holds more entries than tree reads; use glob or "
                                                       "list_dir on it");
      if (m) morvek_hexdump_appendf(&out, "%s%s\n", prefix.c_str(), m);
      else out.failed = true;
    }
  }
};
}  // namespace

static int tree_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                        morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  // Exclude patterns are checked before the path is touched, so a malformed argument is reported
  // even when the path is bad too.
  tree_walk w;
  w.arena = arena;
  w.max_depth = std::clamp(morvek_files_arg_int(morvek_json_object_get(args, "max_depth"), 5), 1, 15);
  w.max_entries = std::clamp(morvek_files_arg_int(morvek_json_object_get(args, "max_entries"), 200), 1, 2000);
  w.hidden = morvek_json_as_bool(morvek_json_object_get(args, "include_hidden"), false);
  w.defaults = morvek_json_as_bool(morvek_json_object_get(args, "default_excludes"), true);
  static const char s_bad_exclude[] =
      "tree: 'exclude' must be a string (CSV) or array of strings, up to 64 patterns";
  if (const morvek_json_value_t *ex = morvek_json_object_get(args, "exclude")) {
    if (ex->type == MORVEK_JSON_STRING) {
      const char *p = ex->string.str;
      // Skips blanks and commas, then takes text up to the next comma, so empty fields vanish. "
      // *.o, ,tmp" gives "*.o" and "tmp".
      while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        if (!*p) break;
        const char *end = strchr(p, ',');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n > 0) w.excludes.emplace_back(p, n);
        p += n;
      }
    } else if (ex->type == MORVEK_JSON_ARRAY) {
      // Items that are not strings, or are empty, are ignored; only an 'exclude' that is neither
      // string nor array is refused.
      for (size_t i = 0; i < ex->array.count; i++) {
        const morvek_json_value_t *it = &ex->array.items[i];
        if (it->type == MORVEK_JSON_STRING && it->string.len > 0) w.excludes.emplace_back(it->string.str);
      }
    } else {
      return fail(out, MORVEK_TOOLS_EINVAL, s_bad_exclude);
    }
    // Checked once for both forms, after parsing: 64 patterns pass and 65 are refused.
    if (w.excludes.size() > TREE_EXCLUDES_MAX) return fail(out, MORVEK_TOOLS_EINVAL, s_bad_exclude);
  }
  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "tree: %s: %s", path, reason ? reason : ""));
  struct stat st;
  if (stat(path, &st) != 0) return fail(out, -1, morvek_arena_printf(arena, "tree: %s: %s", path, strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "tree: not a directory: %s", path));
  morvek_hexdump_appendf(&w.out, "%s/\n", path);
  // The root has to be in the chain before the walk so that a folder leading back to it is not
  // expanded again.
  w.chain.push_back({st.st_dev, st.st_ino});
  w.walk(path, 1);
  // Reached through the entry limit or through an interrupt, which sets count to the limit. Lines
  // already drawn are kept in both cases.
  if (w.count >= w.max_entries) {
    const char *m = morvek_toolout_truncation_marker(arena, "results", static_cast<size_t>(w.max_entries), 0,
                                                     "raise max_entries or descend a subdirectory to see more entries");
    // A missing marker counts as a memory failure, because a cut list must not be returned without
    // saying so.
    if (!m) w.out.failed = true;
    else morvek_hexdump_appendf(&w.out, "%s\n", m);
  }
  if (w.out.failed) {
    morvek_hexdump_release(&w.out);
    return fail(out, -1, "out of memory");
  }
  const char *text = morvek_hexdump_finish(&w.out, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// ---- glob -----------------------------------------------------------------------------

enum { GLOB_DEPTH_MAX = 32, GLOB_DEFAULT_MAX = 1000 };

namespace {
// State of one glob call; pattern and max_results must be set before walk. Paths come out in
// directory order, unsorted, and the directory of each level stays open while its subfolders are
// walked.
struct glob_walk {
  const char *pattern;
  int max_results;
  int count = 0;
  bool more = false;  // a match beyond the cap exists
  morvek_hexdump_buf_t out{};

  void walk(const std::string &full, const std::string &rel, int depth) {
    // Once more is set, every level unwinds without reading further. The depth limit lets the
    // root, at depth 0, and 32 levels below it be read.
    if (more || depth > GLOB_DEPTH_MAX) return;
    morvek_sys_dir_t *d = morvek_sys_opendir(full.c_str());
    if (!d) return;
    // more is tested before readdir, so when a nested walk sets it this level stops without
    // fetching another entry.
    for (const morvek_sys_dirent_t *e; !more && (e = morvek_sys_readdir(d));) {
      const char *n = e->name;
      if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) continue;
      // These names are skipped only directly under the root. The same names deeper down are
      // searched like other folders.
      if (depth == 0 && (strcmp(n, ".git") == 0 || strcmp(n, "node_modules") == 0 || strcmp(n, ".svn") == 0))
        continue;
      std::string cf = (full + "/").append(n, e->len);
      // Two paths grow side by side: the full one for the file system and the output, and the one
      // relative to the root for matching. Under root "/w", the file "/w/src/a.c" is matched as
      // "src/a.c".
      std::string cr = depth == 0 ? std::string(n, e->len) : (rel + "/").append(n, e->len);
      if (cf.size() > 4095) cf.resize(4095);
      if (cr.size() > 4095) cr.resize(4095);
      struct stat st;
      // With lstat a symbolic link is neither a folder nor a regular file, so it is neither
      // entered nor listed.
      if (lstat(cf.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        walk(cf, cr, depth + 1);
      } else if (S_ISREG(st.st_mode) && wm(pattern, cr.c_str())) {
        // The limit is tested on a match, before adding it. With max_results 2 and exactly two
        // matches more stays false; a third match sets it and is not written.
        if (count >= max_results) {
          more = true;
          break;
        }
        // The newline goes before every path but the first, so the text has no trailing newline
        // and the handler's marker brings its own.
        if (out.length) morvek_hexdump_append(&out, "\n", 1);
        morvek_hexdump_append(&out, cf.data(), cf.size());
        count++;
      }
    }
    morvek_sys_closedir(d);
  }
};
}  // namespace

static int glob_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                        morvek_tool_output_t *out, void *) {
  const char *pattern = morvek_json_as_string(morvek_json_object_get(args, "pattern"), nullptr);
  if (!pattern || !pattern[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'pattern'");
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), ".");
  if (!given[0]) given = ".";
  int max = morvek_files_arg_int(morvek_json_object_get(args, "max_results"), GLOB_DEFAULT_MAX);
  // Zero and negative values mean the default of 1000 here, unlike the limits in tree, which are
  // clamped. No upper bound is applied.
  if (max < 1) max = GLOB_DEFAULT_MAX;
  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *root = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(root, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "glob: %s: %s", root, reason ? reason : ""));
  glob_walk w;
  w.pattern = pattern;
  w.max_results = max;
  // A root of "/" must not give "//name".
  std::string base = strcmp(root, "/") == 0 ? std::string() : std::string(root);
  w.walk(base.empty() ? "/" : base, "", 0);
  // Finding nothing is a normal answer with code 0. A root that is missing or unreadable also ends
  // here, since the walk just returns. A failed append still raises count, so memory failure goes
  // on to the check below.
  if (w.count == 0) {
    morvek_hexdump_release(&w.out);
    const char *t = morvek_arena_printf(arena, "no matches for pattern '%s' under '%s'", pattern, root);
    return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
  }
  if (w.more) {
    const char *m = morvek_toolout_truncation_marker(arena, "results", static_cast<size_t>(max), 0,
                                                     "raise max_results or narrow the pattern to see more paths");
    if (!m) w.out.failed = true;
    else morvek_hexdump_appendf(&w.out, "\n%s", m);
  }
  if (w.out.failed) {
    morvek_hexdump_release(&w.out);
    return fail(out, -1, "out of memory");
  }
  const char *text = morvek_hexdump_finish(&w.out, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// ---- Records and registration ---------------------------------------------------------

static const char s_list_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["path"],"properties":{)"
    R"("path":{"type":"string","description":"Directory to list."},)"
    R"("depth":{"type":"number","default":1,"description":"Levels to descend (1..10); 1 lists only the directory's own entries."}}})";

// The sentence that '*' also matches '/' describes the matching done by wm with flags 0; the two
// have to change together.
static const char s_glob_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["pattern"],"properties":{)"
    R"("pattern":{"type":"string","description":"Wildcard matched against each file's path relative to 'path': *, ? and [...] (no brace expansion); * also matches '/'.","examples":["**/*.c","src/tools_*.c","tests/test_*.c"]},)"
    R"("path":{"type":"string","default":".","description":"Folder to search from (default: the working directory)."},)"
    R"("max_results":{"type":"number","default":1000,"description":"Most paths to return (default 1000)."}}})";

// The minimum, maximum and default values repeat those in tree_handler, which clamps on its own.
// Change both places at once, or the model is told limits that do not hold.
static const char s_tree_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["path"],"properties":{)"
    R"("path":{"type":"string","description":"Directory to draw."},)"
    R"("max_depth":{"type":"integer","minimum":1,"maximum":15,"default":5,"description":"Levels to descend."},)"
    R"("max_entries":{"type":"integer","minimum":1,"maximum":2000,"default":200,"description":"Most lines to draw, the root included."},)"
    R"("include_hidden":{"type":"boolean","default":false,"description":"Show names that begin with a dot."},)"
    R"("default_excludes":{"type":"boolean","default":true,"description":"Skip the built-in patterns (.git, node_modules, build, *.o, ...)."},)"
    R"("exclude":{"type":["string","array"],"description":"More base-name patterns to skip: a comma-separated string or an array of strings, up to 64."}}})";

// The fields are set by position, so a new field in the middle of the record type would shift the
// values here and in the two records below.
static const morvek_tool_def_t s_list_dir_tool = {
    "list_dir",
    "List directory contents as an indented tree. Use this for current-directory or folder inspection requests.",
    s_list_schema, list_dir_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_glob_tool = {
    "glob",
    "List file paths matching a glob pattern (e.g. 'src/*.c').  Related: search_files (content match), list_dir "
    "(one directory only), tree (hierarchical view).",
    s_glob_schema, glob_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_tree_tool = {
    "tree",
    "Render a directory tree with built-in exclude patterns (.git, node_modules, __pycache__, build, dist, *.o, "
    "*.pyc, ...). Custom excludes via the 'exclude' arg (fnmatch on basename). Caps via max_depth (default 5) and "
    "max_entries (default 200). Hidden entries are skipped unless include_hidden=true. Use this instead of bash "
    "'find' or 'tree' to inspect project structure.",
    s_tree_schema, tree_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Stops at the first non-zero result and passes it up; tools registered before that are not taken
// back. The 4 must equal the number of records in the loop, as morvek_tool_files_register adds it
// to its total.
int morvek_tool_search_register(void) {
  for (const morvek_tool_def_t *t : {&s_list_dir_tool, &morvek_search_files_tool, &s_glob_tool, &s_tree_tool})
    if (int rc = morvek_tools_register(t); rc != 0) return rc;
  return 4;
}
