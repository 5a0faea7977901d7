// Path mention completion: lists one folder's entries that start with the
// typed prefix, as "@" words for the line editor. Build output, object files
// and version-control folders are never offered, nor a path the policy refuses.
#include "ui/mention.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <string_view>

#include "runtime/platform/sys.h"

// Completes a typed path by listing one folder and turning each entry that starts with the typed
// prefix into an "@" word. The text is split at its last slash into the folder to open, the folder
// part to show and the prefix; each entry then passes the skip lists, the length limits and the
// installed filter. The words go into static slots that the returned list points to, so a result
// is valid only until the next call, and calls must not overlap.
static const char *const s_skip_names[] = {"node_modules", ".git",   "build",  "dist",   "__pycache__",
                                           ".svn",         ".hg",    ".bzr",   "venv",   ".venv",
                                           "target",       "out",    ".morvek", ".config", ".local"};
static const char *const s_skip_exts[] = {".o",  ".pyc", ".pyo", ".so",   ".a",    ".la",
                                          ".lo", ".dll", ".dylib", ".gcno", ".gcda"};

static char s_slots[MORVEK_MENTION_MAX][MORVEK_MENTION_PATH_MAX];
static char *s_list[MORVEK_MENTION_MAX + 1];
// Atomic, so the filter can be replaced while a completion runs; that call loads it once and keeps
// to it throughout.
static std::atomic<morvek_mention_blocked_fn> s_blocked{nullptr};

void morvek_mention_set_path_filter(morvek_mention_blocked_fn fn) { s_blocked.store(fn); }

static bool skipped(std::string_view name) {
  for (const char *n : s_skip_names)
    if (name == n) return true;
  for (const char *e : s_skip_exts) {
    size_t el = strlen(e);
    // The name must be longer than the extension, so a file called just ".a" is not skipped here.
    // Only the end counts: "x.so" goes, "x.so.1" stays.
    if (name.size() > el && name.substr(name.size() - el) == e) return true;
  }
  return false;
}

int morvek_mention_complete(const char *text, char ***out, int flags) {
  (void)flags;
  if (!out) return 0;
  *out = nullptr;
  std::string_view t = text ? text : "";
  std::string folder;  // what is opened ("" = the working folder)
  std::string shown;   // the folder part of the completion, after "@" (or "@~")
  std::string_view prefix;
  bool home_used = false;
  if (t.empty()) {
    prefix = "";
  } else if (t == "~" || t.substr(0, 2) == "~/") {
    home_used = true;
    const char *home = getenv("HOME");
    folder = home && *home ? home : "/";
    // Names are appended directly to folder, so it has to end in a slash.
    if (folder.back() != '/') folder += '/';
    size_t slash = t.rfind('/');
    if (slash != std::string_view::npos) {
      // For "~/src/ma" the last slash is at 5: rest is "/src/" and loses its first slash because
      // folder already ends in one, shown keeps "/src/", and the prefix is "ma".
      std::string_view rest = t.substr(1, slash);  // after "~", through the last "/"
      if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      folder.append(rest);
      shown.assign(t.data() + 1, slash);
      prefix = t.substr(slash + 1);
    } else {
      // A bare "~" lists the home folder with words such as "@~/name".
      shown.assign(1, '/');
    }
  } else if (size_t slash = t.rfind('/'); slash != std::string_view::npos) {
    if (slash + 1 >= MORVEK_MENTION_PATH_MAX) return 0;
    folder.assign(t.data(), slash + 1);
    shown.assign(t.data(), slash + 1);
    prefix = t.substr(slash + 1);
  } else {
    prefix = t;
  }
  // A dot anywhere in the typed text, even in its folder part, brings in the names that start with
  // a dot.
  bool hidden = t.find('.') != std::string_view::npos;

  morvek_sys_dir_t *dir = morvek_sys_opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  morvek_mention_blocked_fn blocked = s_blocked.load();
  int n = 0;
  std::string path, word;
  while (n < MORVEK_MENTION_MAX) {
    const morvek_sys_dirent_t *e = morvek_sys_readdir(dir);
    if (!e) break;
    std::string_view name(e->name, e->len);
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !hidden) continue;
    if (skipped(name)) continue;
    if (name.substr(0, prefix.size()) != prefix) continue;
    path = folder;
    path.append(name);
    if (path.size() >= MORVEK_MENTION_PATH_MAX) continue;
    // The filter sees the path as it would be opened, with "~" already replaced, and is asked
    // before the entry is looked up.
    if (blocked && blocked(path.c_str()) != 0) continue;
    morvek_sys_stat_t st;
    // When the lookup fails the entry is still offered, just without the slash that marks a
    // folder.
    bool is_dir = morvek_sys_stat(path.c_str(), &st) == 0 && st.is_dir;
    word = home_used ? "@~" : "@";
    word += shown;
    word.append(name);
    if (is_dir) word += '/';
    // Staying below the limit leaves room in the slot for the terminating zero copied next.
    if (word.size() >= MORVEK_MENTION_PATH_MAX) continue;
    memcpy(s_slots[n], word.c_str(), word.size() + 1);
    n++;
  }
  morvek_sys_closedir(dir);
  if (n == 0) return 0;
  // The list has one place more than there are slots, so the closing NULL fits even when all are
  // used.
  for (int i = 0; i < n; i++) s_list[i] = s_slots[i];
  s_list[n] = nullptr;
  *out = s_list;
  return n;
}
