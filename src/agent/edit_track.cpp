// Edit tracking: derives the paths a tool call touched from its arguments,
// keeps the turn's owned paths, restores file snapshots after a compaction
// and runs the file-change hook. It reads files only through a descriptor
// opened without following a final link, and never writes one.
#include "agent/edit_track.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "agent/agent_options.h"
#include "agent/hooks.h"
#include "agent/task_state.h"
#include "runtime/json/json.h"
#include "runtime/platform/fswatch.h"
#include "runtime/text/utf8.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"

namespace {

// Names are inline so the table stays in plain read-only data (no relocation at start-up).
struct family_row_t {
  // Holds a name of at most 23 characters plus its NUL; a longer literal in the table does not
  // compile.
  char name[24];
  int family;
};

// A tool absent from this table has no family, so morvek_touched_note_tool returns before it even
// parses the arguments. A new file tool needs a row here to show up among the touched files.
const family_row_t s_families[] = {
    {"write_file", MORVEK_TOOL_FAMILY_WRITER},       {"edit_file", MORVEK_TOOL_FAMILY_WRITER},
    {"multi_edit", MORVEK_TOOL_FAMILY_WRITER},       {"edit_files", MORVEK_TOOL_FAMILY_WRITER},
    {"delete_file", MORVEK_TOOL_FAMILY_WRITER},      {"move_file", MORVEK_TOOL_FAMILY_WRITER},
    {"copy_file", MORVEK_TOOL_FAMILY_WRITER},        {"mkdir", MORVEK_TOOL_FAMILY_WRITER},
    {"apply_context_patch", MORVEK_TOOL_FAMILY_WRITER}, {"apply_unified_diff", MORVEK_TOOL_FAMILY_WRITER},
    {"chmod", MORVEK_TOOL_FAMILY_WRITER},            {"symlink", MORVEK_TOOL_FAMILY_WRITER},
    {"read_file", MORVEK_TOOL_FAMILY_READER},        {"list_dir", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"tree", MORVEK_TOOL_FAMILY_INSPECTOR},          {"search_files", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"glob", MORVEK_TOOL_FAMILY_INSPECTOR},          {"file_stat", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"file_hash", MORVEK_TOOL_FAMILY_INSPECTOR},     {"resolve_path", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"lsp_diagnostics", MORVEK_TOOL_FAMILY_INSPECTOR}, {"lsp_hover", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"lsp_definition", MORVEK_TOOL_FAMILY_INSPECTOR}, {"lsp_references", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"lsp_implementation", MORVEK_TOOL_FAMILY_INSPECTOR}, {"lsp_type_definition", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"lsp_document_symbols", MORVEK_TOOL_FAMILY_INSPECTOR}, {"lsp_code_actions", MORVEK_TOOL_FAMILY_INSPECTOR},
    {"lsp_call_hierarchy", MORVEK_TOOL_FAMILY_INSPECTOR},
};

// Each prefix ends in its blank, so the text after strlen(header) characters starts right at the
// path.
const char s_patch_headers[][20] = {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "};

// The working directory, read once per process.
const std::string &cwd_cache() {
  // Stays empty when getcwd fails, and morvek_path_key then leaves absolute paths absolute. A
  // later chdir is not noticed, which keeps keys made at different times comparable.
  static std::string cwd;
  static std::once_flag once;
  std::call_once(once, [] {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) cwd = buf;
  });
  return cwd;
}

// Null stands for every unusable input alike: no text, no arena, invalid JSON or a top-level value
// other than an object. Callers therefore need a single check.
const morvek_json_value_t *parse_object(const char *args, morvek_arena_t *arena) {
  if (!args || !arena) return nullptr;
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args, strlen(args), arena, &v) != 0 || !v || v->type != MORVEK_JSON_OBJECT) return nullptr;
  return v;
}

// An absent key, a value of another type, an empty string and "/dev/null" all give null, so a
// caller can hand the result straight to touch or own, which ignore null.
const char *str_member(const morvek_json_value_t *obj, const char *key) {
  const morvek_json_value_t *m = morvek_json_object_get(obj, key);
  if (!m || m->type != MORVEK_JSON_STRING || m->string.len == 0) return nullptr;
  if (strcmp(m->string.str, "/dev/null") == 0) return nullptr;
  return m->string.str;
}

// strchr also finds the terminator of the set, so trailing NUL bytes are removed along with the
// listed characters.
std::string rtrim(std::string s, const char *set) {
  while (!s.empty() && strchr(set, s.back())) s.pop_back();
  return s;
}

// Calls fn(line) for every line of the text.
template <typename F>
void each_line(const char *text, F fn) {
  if (!text) return;
  const char *p = text;
  while (*p) {
    const char *nl = strchr(p, '\n');
    size_t n = nl ? (size_t)(nl - p) : strlen(p);
    // The line is passed without its newline but with any carriage return, which is why the
    // callers trim paths. "a\n\nb\n" gives "a", "" and "b"; the final newline does not start a
    // further empty line.
    fn(std::string(p, n));
    if (!nl) break;
    p = nl + 1;
  }
}

// Reads the number of leading path components a unified diff wants removed. Without a number it is
// 1, which fits the usual "a/" and "b/" prefixes; other values are held within 0 to 16.
int strip_count(const morvek_json_value_t *args) {
  const morvek_json_value_t *m = morvek_json_object_get(args, "strip");
  int64_t n = 1;
  if (m && (m->type == MORVEK_JSON_INT || m->type == MORVEK_JSON_DOUBLE)) n = morvek_json_as_int(m, 1);
  if (n < 0) n = 0;
  if (n > 16) n = 16;
  return (int)n;
}

// Removes n leading components; "" when the path has fewer than n slashes
// or nothing is left after them.
std::string strip_components(const std::string &path, int n) {
  // With n = 1, "a/src/x.c" becomes "src/x.c", while "x.c" and "a/" both give "". With n = 0 the
  // path comes back whole.
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    size_t s = path.find('/', pos);
    if (s == std::string::npos) return "";
    pos = s + 1;
  }
  return path.substr(pos);
}

// Turns the family into the modified, read and inspected flags, of which one is set per call.
// force_read overrides the family for a file that a writer tool only reads, such as the source of
// a copy.
void touch(morvek_conv_t *conv, const char *path, int family, bool force_read = false) {
  if (!path || !*path) return;
  if (force_read) {
    morvek_conv_touch_file(conv, path, 0, 1, 0);
    return;
  }
  morvek_conv_touch_file(conv, path, family == MORVEK_TOOL_FAMILY_WRITER, family == MORVEK_TOOL_FAMILY_READER,
                         family == MORVEK_TOOL_FAMILY_INSPECTOR);
}

}  // namespace

// The match is exact and case-sensitive, and a null name counts as no family.
int morvek_tool_family(const char *name) {
  if (!name) return MORVEK_TOOL_FAMILY_NONE;
  for (const family_row_t &r : s_families)
    if (strcmp(r.name, name) == 0) return r.family;
  return MORVEK_TOOL_FAMILY_NONE;
}

int morvek_tool_is_writer(const char *name) { return morvek_tool_family(name) == MORVEK_TOOL_FAMILY_WRITER; }

// Gives one spelling to paths that name the same place below the working directory. With "/work"
// as that directory, "/work/src/a.c", "./src/a.c" and "src/a.c" all become "src/a.c", and "/work"
// itself becomes "". The result points into `path` or to a constant, so it lives no longer than
// `path` and must not be freed. The work is purely textual: ".." and links are not resolved.
const char *morvek_path_key(const char *path) {
  if (!path) return "";
  const std::string &cwd = cwd_cache();
  const char *p = path;
  if (path[0] == '/' && !cwd.empty() && strncmp(path, cwd.c_str(), cwd.size()) == 0) {
    const char *rest = path + cwd.size();
    if (*rest == '\0') return "";
    // The prefix counts only when it ends at a component boundary: with "/work" as the directory,
    // "/workshop/a" keeps its absolute form. The root directory is a case apart because its own
    // text already ends in the slash.
    if (*rest == '/') p = rest + 1;
    else if (cwd == "/") p = rest;
  }
  while (p[0] == '.' && p[1] == '/') p += 2;
  if (p[0] == '/') {
    // "/./a" is "/a": skip the dot-slash pairs right after the leading slash,
    // returning a pointer one before them so the slash stays.
    const char *q = p;
    while (q[1] == '.' && q[2] == '/') q += 2;
    p = q;
  }
  return p;
}

void morvek_touched_note_tool(morvek_conv_t *conv, const char *tool, const char *arguments, morvek_arena_t *arena) {
  int family = morvek_tool_family(tool);
  // Past this check `tool` is known to be non-null, since a null name has no family; the strcmp
  // calls below rely on that.
  if (!conv || family == MORVEK_TOOL_FAMILY_NONE) return;
  const morvek_json_value_t *args = parse_object(arguments, arena);
  if (!args) return;
  if (strcmp(tool, "copy_file") == 0) {
    // The source of a copy is not changed, so it is noted as read although the tool is a writer.
    touch(conv, str_member(args, "source"), family, true);
    touch(conv, str_member(args, "destination"), family);
  } else if (strcmp(tool, "move_file") == 0) {
    // A move changes both ends: the source disappears and the destination appears, so both count
    // as modified.
    touch(conv, str_member(args, "source"), family);
    touch(conv, str_member(args, "destination"), family);
  } else if (strcmp(tool, "symlink") == 0) {
    touch(conv, str_member(args, "link_path"), family);
  } else if (strcmp(tool, "edit_files") == 0) {
    const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
    // The conditions in the loop head cover an absent or non-array "edits", which simply gives no
    // rounds.
    for (size_t i = 0; edits && edits->type == MORVEK_JSON_ARRAY && i < edits->array.count; i++) {
      const morvek_json_value_t *e = &edits->array.items[i];
      if (e->type != MORVEK_JSON_OBJECT) continue;
      // Both spellings of the key are tried; the one that is absent yields null and touch skips
      // it.
      touch(conv, str_member(e, "file_path"), family);
      touch(conv, str_member(e, "path"), family);
    }
  } else if (strcmp(tool, "apply_context_patch") == 0) {
    each_line(str_member(args, "patch"), [&](const std::string &line) {
      for (const char *h : s_patch_headers) {
        size_t hl = strlen(h);
        // compare clips the range to the line's length, so a line shorter than the header just
        // differs and needs no length check.
        if (line.compare(0, hl, h) != 0) continue;
        std::string path = rtrim(line.substr(hl), " \t\r");
        if (path.size() > 4095) path.resize(4095);
        if (!path.empty() && path != "/dev/null") touch(conv, path.c_str(), family);
      }
    });
  } else if (strcmp(tool, "apply_unified_diff") == 0) {
    int strip = strip_count(args);
    each_line(str_member(args, "patch"), [&](const std::string &line) {
      if (line.compare(0, 4, "--- ") != 0 && line.compare(0, 4, "+++ ") != 0) return;
      std::string path = line.substr(4);
      // Diff headers may carry a timestamp after a tab; only what precedes it is the path.
      size_t tab = path.find('\t');
      if (tab != std::string::npos) path.resize(tab);
      path = rtrim(path, " \t\r");
      if (path.empty() || path.size() > 4095 || path == "/dev/null") return;
      std::string stripped = strip_components(path, strip);
      // When stripping leaves nothing, the unstripped path is noted instead: with strip 1,
      // "a/src/x.c" is noted as "src/x.c" and a bare "x.c" as "x.c".
      touch(conv, (stripped.empty() ? path : stripped).c_str(), family);
    });
  } else {
    touch(conv, str_member(args, "file_path"), family);
    touch(conv, str_member(args, "path"), family);
  }
}

// Appends a copy of path and owner: 0, -22 for a null table or path, -12 when memory runs out. The
// path is stored as given, so callers must pass it through morvek_path_key first or lookups will
// not match. Duplicates are not merged.
int morvek_owned_paths_add(morvek_owned_paths_t *t, const char *path, const char *owner) {
  if (!t || !path) return -22;
  if (t->count == t->capacity) {
    size_t cap = t->capacity ? t->capacity * 2 : 8;
    // realloc leaves the old block valid when it fails, so the table's pointer is replaced only
    // after the check.
    auto *grown = (morvek_owned_path_t *)realloc(t->entries, cap * sizeof(morvek_owned_path_t));
    if (!grown) return -12;
    t->entries = grown;
    t->capacity = cap;
  }
  char *k = strdup(path);
  char *o = strdup(owner ? owner : "");
  if (!k || !o) {
    free(k);
    free(o);
    return -12;
  }
  // The stamp lies one ahead of the current generation, so an entry outlives one advance. Added at
  // generation 5 it gets 6, still counts at 6, and is stale from 7 on.
  t->entries[t->count++] = {k, o, t->generation + 1};
  return 0;
}

namespace {

void own(morvek_owned_paths_t *t, const std::string &path, const char *owner) {
  if (path.size() > 4095) return;
  const char *key = morvek_path_key(path.c_str());
  // The empty key, which is the working directory itself, must not be stored: as a zero-length
  // prefix it would match every absolute key in morvek_owned_paths_lookup.
  if (*key) morvek_owned_paths_add(t, key, owner);
}

void own(morvek_owned_paths_t *t, const char *path, const char *owner) {
  if (path) own(t, std::string(path), owner);
}

// The "+++ " targets of a unified diff, following hunk line counts so that
// content lines that look like headers are never taken for them.
void own_unified(morvek_owned_paths_t *t, const char *patch, int strip, const char *owner) {
  long old_left = 0, new_left = 0;
  bool prev_minus = false;
  each_line(patch, [&](const std::string &line) {
    // Inside a hunk, each line is charged to the side it belongs to until both counts are used up.
    // After "@@ -1,2 +1,3 @@" the counts are 2 and 3; two context lines and one "+" line bring
    // both to 0, and the next line is read as a header again.
    if (old_left > 0 || new_left > 0) {
      // An empty line is taken as an empty context line whose leading blank was lost, so it counts
      // on both sides.
      char c = line.empty() ? ' ' : line[0];
      if (c == '-') old_left--;
      else if (c == '+') new_left--;
      else if (c == '\\') return;
      else {
        old_left--;
        new_left--;
      }
      prev_minus = false;
      return;
    }
    if (line.compare(0, 3, "@@ ") == 0) {
      // A hunk header may leave out a count, which then means one line: "@@ -5 +5 @@" keeps b and
      // d at 1. The start lines a and c are parsed only to move past them.
      long a = 0, b = 1, c = 0, d = 1;
      const char *s = line.c_str() + 3;
      if (*s == '-') {
        char *end;
        a = strtol(s + 1, &end, 10);
        s = end;
        if (*s == ',') {
          b = strtol(s + 1, &end, 10);
          s = end;
        }
        while (*s == ' ') s++;
        if (*s == '+') {
          c = strtol(s + 1, &end, 10);
          s = end;
          if (*s == ',') d = strtol(s + 1, &end, 10);
        }
      }
      (void)a;
      (void)c;
      // Negative counts become 0 and very large ones 1000000, which also bounds what strtol
      // returns on overflow.
      old_left = b < 0 ? 0 : (b > 1000000 ? 1000000 : b);
      new_left = d < 0 ? 0 : (d > 1000000 ? 1000000 : d);
      prev_minus = false;
      return;
    }
    // A "+++ " line names a target only directly after a "--- " line, the pair that opens a file
    // section.
    if (line.compare(0, 4, "+++ ") == 0 && prev_minus) {
      prev_minus = false;
      std::string path = line.substr(4);
      size_t tab = path.find('\t');
      if (tab != std::string::npos) path.resize(tab);
      path = rtrim(path, " \r");
      // "/dev/null" as the target marks a deletion, which leaves no new path to own.
      if (path.empty() || path == "/dev/null" || path.size() > 4095) return;
      // Absolute paths are kept whole whatever the strip count, since removing their first
      // component would only drop the leading slash.
      if (path[0] == '/' || strip < 1) {
        own(t, path, owner);
        return;
      }
      std::string rest = strip_components(path, strip);
      // Here a path with too few components is dropped, whereas morvek_touched_note_tool falls
      // back to the unstripped one.
      if (!rest.empty()) own(t, rest, owner);
      return;
    }
    prev_minus = line.compare(0, 4, "--- ") == 0;
  });
}

}  // namespace

// Records the paths a writer tool changes, with the tool's name as the owner. Tools that match no
// branch, readers among them, add nothing. The arena can end with this call because
// morvek_owned_paths_add copies both strings.
void morvek_owned_paths_note_tool(morvek_owned_paths_t *t, const char *tool, const char *arguments) {
  if (!t || !tool) return;
  morvek_arena_ptr arena(morvek_arena_new(0));
  const morvek_json_value_t *args = parse_object(arguments, arena.get());
  if (!args) return;
  // "file_path" wins over "path" when both are given, so each object yields at most one owned
  // path.
  auto first = [&](const morvek_json_value_t *o) {
    const char *p = str_member(o, "file_path");
    return p ? p : str_member(o, "path");
  };
  static const char *const s_simple[] = {"write_file", "edit_file", "multi_edit", "delete_file", "mkdir", "chmod"};
  for (const char *n : s_simple)
    if (strcmp(tool, n) == 0) return own(t, first(args), tool);
  if (strcmp(tool, "move_file") == 0) {
    own(t, str_member(args, "source"), tool);
    own(t, str_member(args, "destination"), tool);
  } else if (strcmp(tool, "copy_file") == 0) {
    // Only the destination is written by a copy, so the source does not become owned.
    own(t, str_member(args, "destination"), tool);
  } else if (strcmp(tool, "symlink") == 0) {
    own(t, str_member(args, "link_path"), tool);
  } else if (strcmp(tool, "edit_files") == 0) {
    const morvek_json_value_t *edits = morvek_json_object_get(args, "edits");
    for (size_t i = 0; edits && edits->type == MORVEK_JSON_ARRAY && i < edits->array.count; i++)
      if (edits->array.items[i].type == MORVEK_JSON_OBJECT) own(t, first(&edits->array.items[i]), tool);
  } else if (strcmp(tool, "apply_context_patch") == 0) {
    each_line(str_member(args, "patch"), [&](const std::string &line) {
      for (const char *h : s_patch_headers) {
        size_t hl = strlen(h);
        if (line.compare(0, hl, h) == 0) own(t, rtrim(line.substr(hl), " \r"), tool);
      }
    });
  } else if (strcmp(tool, "apply_unified_diff") == 0) {
    own_unified(t, str_member(args, "patch"), strip_count(args), tool);
  }
}

// Returns the owner of the first live entry that equals the path or is a directory above it, else
// null. The text belongs to the table, so it must not be used after an expire that removes the
// entry or after the free.
const char *morvek_owned_paths_lookup(const morvek_owned_paths_t *t, const char *path) {
  if (!t || !path) return nullptr;
  const char *key = morvek_path_key(path);
  size_t kl = strlen(key);
  for (size_t i = 0; i < t->count; i++) {
    const morvek_owned_path_t &e = t->entries[i];
    // Stale entries may still be present, because advancing the generation does not remove them by
    // itself; they are passed over here.
    if (e.generation < t->generation) continue;
    size_t el = strlen(e.key);
    // The slash test keeps a prefix match to whole components: the key "src" covers "src/a.c" but
    // not "srcs/a.c".
    if (strcmp(e.key, key) == 0 || (el < kl && strncmp(e.key, key, el) == 0 && key[el] == '/')) return e.owner;
  }
  return nullptr;
}

// Removes entries stamped before the current generation. It does not advance the generation; that
// has to happen before the call for anything to expire.
void morvek_owned_paths_expire(morvek_owned_paths_t *t) {
  if (!t) return;
  for (size_t i = 0; i < t->count;) {
    if (t->entries[i].generation >= t->generation) {
      i++;
      continue;
    }
    free(t->entries[i].key);
    free(t->entries[i].owner);
    // The last entry fills the gap, and the index stays put so that this moved entry is examined
    // too. The order of entries is therefore not kept.
    t->entries[i] = t->entries[--t->count];
  }
}

// Frees the entries but not the table struct, which is left zeroed and so can be filled again or
// freed twice without harm.
void morvek_owned_paths_free(morvek_owned_paths_t *t) {
  if (!t) return;
  for (size_t i = 0; i < t->count; i++) {
    free(t->entries[i].key);
    free(t->entries[i].owner);
  }
  free(t->entries);
  *t = morvek_owned_paths_t{};
}

// These three tests rank the flags: modified outweighs read, and read outweighs inspected. An
// entry with at least one flag set passes exactly one of them.
bool morvek_touched_is_modified(const morvek_conv_touched_file_t *e) { return e && e->modified; }
bool morvek_touched_is_read_only(const morvek_conv_touched_file_t *e) { return e && e->read && !e->modified; }
bool morvek_touched_is_inspected_only(const morvek_conv_touched_file_t *e) {
  return e && !e->modified && !e->read && e->inspected;
}

// A file whose first 8 KiB hold a NUL byte or are not UTF-8 (a character cut
// by the 8 KiB end aside) is no text to show the model.
static bool looks_binary(const std::string &content) {
  size_t n = content.size() < 8192 ? content.size() : 8192;
  if (memchr(content.data(), 0, n)) return true;
  // The cut can split a character only when text follows it; shorter content is checked to its
  // very end.
  if (content.size() > n) n = morvek_utf8_floor(content.data(), content.size(), n);
  return n > 0 && !morvek_utf8_valid(content.data(), n);
}

// Adds the current content of touched files to the conversation as user messages, in the order of
// the entries, and returns how many were added. Entries that are filtered out, blocked,
// unreadable, empty or binary do not use up the limit, so later ones can still fill it.
int morvek_compact_restore_snapshots(morvek_conv_t *conv, morvek_arena_t *arena, morvek_readreg_t *registry,
                                     const morvek_conv_touched_file_t *entries, size_t count, int limit,
                                     morvek_touched_filter_fn filter) {
  if (!conv || !entries || limit <= 0) return 0;
  morvek_arena_ptr own_arena;
  if (!arena) {
    own_arena.reset(morvek_arena_new(0));
    arena = own_arena.get();
    if (!arena) return 0;
  }
  // The entries may live in the conversation, which the appends below do
  // not touch, but copy the paths first all the same.
  int restored = 0;
  for (size_t i = 0; i < count && restored < limit; i++) {
    // An interrupt ends the work between files; the snapshots already added stay and are counted.
    if (morvek_intr_check()) break;
    const morvek_conv_touched_file_t *e = &entries[i];
    if (filter && !filter(e)) continue;
    if (!e->path[0]) continue;
    std::string path(e->path);
    const char *reason = nullptr;
    if (morvek_policy_path_blocked(path.c_str(), &reason) != 0) continue;
    // The path is wrapped as the arguments of a read call, because the precheck takes a parsed
    // object. Escaping keeps a quote or backslash in the name from breaking that JSON.
    const char *args_text = morvek_arena_printf(arena, "{\"file_path\":\"%s\"}", morvek_json_escape_dup(arena, path.c_str()));
    const morvek_json_value_t *args = parse_object(args_text, arena);
    if (!args || morvek_policy_precheck_read(args, nullptr, nullptr) != 0) continue;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
    // fail when the last component is a symbolic link.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    // The type is checked on the open descriptor, so it holds for the very file that is read below
    // even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    std::string content;
    char buf[8192];
    bool stop = false;
    while (content.size() < 51200) {
      // Never asks for more than the rest of the 51200-byte cap: after six full reads (49152
      // bytes) it wants 2048. A longer file is cut there.
      size_t want = 51200 - content.size();
      ssize_t n = read(fd, buf, want < sizeof buf ? want : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      content.append(buf, (size_t)n);
      if (morvek_intr_check()) {
        stop = true;
        break;
      }
    }
    close(fd);
    // A file interrupted in the middle of reading is discarded, so no partial snapshot is added.
    if (stop) break;
    if (content.empty()) continue;
    if (looks_binary(content)) {
      // The model reads text: an executable or an image stays on disk.
      const char *note = morvek_arena_printf(arena, "[restored file snapshot: %s] skipped: binary file", path.c_str());
      // The note tells the model why the content is absent; it does not count as a restored file.
      if (note) morvek_conv_add_user(conv, note);
      continue;
    }
    const char *msg = morvek_arena_printf(arena, "[restored file snapshot: %s]\n```\n%s\n```", path.c_str(),
                                          content.c_str());
    if (!msg || morvek_conv_add_user(conv, msg) != 0) continue;
    if (registry) {
      char resolved[4096];
      // The registry gets the resolved path, or the given one when resolving fails. The time comes
      // from the fstat made before the read, so it is not later than the text it goes with.
      morvek_readreg_record(registry, morvek_policy_resolve_path(path.c_str(), resolved) == 0 ? resolved : path.c_str(),
                            (int64_t)st.st_mtime);
    }
    restored++;
  }
  return restored;
}

// Reports the file changes since *cursor to the configured hook as one JSON object with an
// "events" array. Does nothing without a hook command or a watcher; notify_watcher is preferred
// when both watchers are set.
void morvek_turn_file_change_hook(const morvek_agent_options_t *opts, uint64_t *cursor) {
  if (!opts || !cursor || !opts->hook_file_change || !opts->hook_file_change[0]) return;
  morvek_fswatch_t *w = opts->notify_watcher ? opts->notify_watcher : opts->fswatch;
  if (!w) return;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return;
  morvek_fswatch_event_t *events = nullptr;
  uint64_t n = 0, next = *cursor;
  // A failed poll leaves the cursor alone, so the next call asks from the same position. After a
  // successful one it moves on before the hook runs, so events are not reported again even if the
  // payload or the hook fails.
  if (morvek_fswatch_poll(w, arena.get(), *cursor, &events, &n, &next) != 0) return;
  *cursor = next;
  if (n == 0) return;
  morvek_json_writer_t *jw = morvek_json_writer_new(arena.get());
  if (!jw) return;
  morvek_json_writer_begin_object(jw);
  morvek_json_writer_key(jw, "events");
  morvek_json_writer_begin_array(jw);
  for (uint64_t i = 0; i < n; i++) {
    // The type is compared as a whole value, so one that equals none of the cases, such as 3, is
    // reported as "unknown".
    const char *kind = "unknown";
    switch (events[i].type) {
      case 1: kind = "created"; break;
      case 2: kind = "modified"; break;
      case 4: kind = "deleted"; break;
      case 8: kind = "moved"; break;
      case 16: kind = "overflow"; break;
      default: break;
    }
    morvek_json_writer_begin_object(jw);
    morvek_json_writer_key(jw, "path");
    morvek_json_writer_string(jw, events[i].path ? events[i].path : "");
    morvek_json_writer_key(jw, "kind");
    morvek_json_writer_string(jw, kind);
    morvek_json_writer_key(jw, "is_dir");
    morvek_json_writer_bool(jw, events[i].is_dir != 0);
    morvek_json_writer_end_object(jw);
  }
  morvek_json_writer_end_array(jw);
  morvek_json_writer_end_object(jw);
  const char *payload = morvek_json_writer_finish(jw);
  // The writer's error state is checked after finishing, so a payload that could not be built
  // completely never reaches the hook.
  if (!payload || morvek_json_writer_error(jw)) return;
  char out[1024], err[1024];
  int status = 0;
  // The hook's output, status and return value are dropped: it is only informed and cannot
  // influence the turn through them.
  morvek_hooks_run(opts->hook_file_change, payload, out, sizeof out, err, sizeof err, &status, nullptr);
}
