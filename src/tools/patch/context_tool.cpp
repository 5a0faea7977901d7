// apply_context_patch: several files from a "*** Begin Patch" text whose
// changes are placed by their context, never by line numbers. Pass 1 checks
// policy, existence and the read-before-edit registry and applies every chunk
// in memory; phase 1 writes each new content beside its target; phase 2
// renames. Nothing but temporary files exists before phase 2, and the paths
// stay locked (in byte order) until the call returns.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "diff/diff.h"
#include "runtime/platform/file_lock.h"
#include "runtime/platform/sys.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/toolout.h"
#include "tools/patch/patch_tools.h"

namespace {

// The kind steers both phases: ADD and UPDATE get a temporary file that is renamed onto the
// target, DELETE gets none and is a plain unlink in phase 2. Only UPDATE collects chunks; ADD
// takes its "+" lines straight into the content.
enum op_kind { OP_ADD, OP_DELETE, OP_UPDATE };

// One file operation, kept in patch order. The content is the whole future text of the file: it
// starts empty for ADD, starts as the text on disk for UPDATE and is replaced after each chunk
// that applies. move_to stays empty unless the file moves, and temp is set only from the creation
// of the temporary file until its rename or removal.
struct op {
  op(op_kind k, const std::string &p, mode_t m) : kind(k), path(p), mode(m) {}
  op_kind kind;
  std::string path, move_to, temp;
  std::string content;
  mode_t mode = 0;
  int64_t mtime = 0;
  int chunks = 0;
  // Lines keep their leading " ", "-" or "+" and wait here until "@@", the next file header or the
  // end of the text flushes them.
  std::vector<std::string> chunk;  // the pending chunk's lines (UPDATE)
};

// The attribute makes the compiler check the arguments against the format; 3 and 4 are the
// positions of fmt and of the first variable argument.
const char *set_text(morvek_tool_output_t *out, morvek_arena_t *arena, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Measures first, then prints: the one-byte call only yields the needed length, so "abc" gives 3
// and 4 bytes are taken from the arena. If measuring or allocating fails a literal is used, so
// out->text is never null afterwards.
const char *set_text(morvek_tool_output_t *out, morvek_arena_t *arena, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[1];
  // vsnprintf uses up the list it is given, so the measuring call works on a copy and ap stays
  // fresh for the real print.
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap2);
  va_end(ap2);
  char *buf = n >= 0 ? static_cast<char *>(morvek_arena_alloc(arena, static_cast<size_t>(n) + 1)) : nullptr;
  if (buf) vsnprintf(buf, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  out->text = buf ? buf : "out of memory";
  return out->text;
}

bool starts(std::string_view l, std::string_view p) { return l.substr(0, p.size()) == p; }

// Line number (1-based) of a byte offset.
size_t line_of(const char *text, size_t off) {
  size_t n = 1;
  for (size_t i = 0; i < off; i++) n += text[i] == '\n';
  return n;
}

// The first line of a block, for the notices.
std::string first_line(const char *b, size_t n) {
  const char *nl = static_cast<const char *>(memchr(b, '\n', n));
  return std::string(b, nl ? static_cast<size_t>(nl - b) : n);
}

// Best window of the needle's lines over the file's lines: the share of
// equal lines, and where it starts.
void closest_match(const char *needle, size_t nlen, const char *file, size_t flen, size_t *pct, size_t *line) {
  // The views point into the caller's text and leave out the newline. A final newline opens no
  // further line: "a\nb\n" gives two entries, an empty text none.
  auto split = [](const char *t, size_t n) {
    std::vector<std::string_view> v;
    size_t p = 0;
    while (p < n) {
      const char *nl = static_cast<const char *>(memchr(t + p, '\n', n - p));
      size_t e = nl ? static_cast<size_t>(nl - t) : n;
      v.emplace_back(t + p, e - p);
      p = e + 1;
    }
    return v;
  };
  std::vector<std::string_view> a = split(needle, nlen), b = split(file, flen);
  *pct = 0;
  *line = 1;
  if (a.empty()) return;
  for (size_t s = 0; s < b.size(); s++) {
    size_t same = 0;
    // Near the end of the file the window is cut short, but the share is still taken of all needle
    // lines: 2 equal lines out of 3 give 200 / 3 = 66.
    for (size_t k = 0; k < a.size() && s + k < b.size(); k++) same += a[k] == b[s + k];
    size_t p = same * 100 / a.size();
    // Strictly greater, so the earliest of several equally good windows is the one reported.
    if (p > *pct) *pct = p, *line = s + 1;
  }
}

// Reports the same finding twice, as notices through cfg and as one line in out. A literal
// replaces the line if the arena print fails, so out is set on each path; the result is -1
// whatever happens.
int diag_not_found(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *label, const char *what,
                   const char *path, const char *needle, size_t nlen, const char *file, size_t flen,
                   const char **out) {
  if (!needle || !file) {
    *out = "needle not found";
    return -1;
  }
  size_t pct, line;
  closest_match(needle, nlen, file, flen, &pct, &line);
  morvek_tools_notice(cfg, "%s: not found in %s", label, path);
  morvek_tools_notice(cfg, "  %s: %s", what, first_line(needle, nlen).c_str());
  morvek_tools_notice(cfg, "  closest match: %zu%% at line %zu", pct, line);
  const char *t = morvek_arena_printf(arena, "%s: '%s' not found in %s (closest match: %zu%% at line %zu)", label, what,
                                      path, pct, line);
  *out = t ? t : "needle not found";
  return -1;
}

int diag_ambiguous(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *label, const char *what,
                   const char *path, const char *needle, size_t nlen, const char *file, size_t flen,
                   const char **out) {
  // An empty needle is answered here, because find would report it at every offset of the file.
  if (!needle || !file || nlen == 0) {
    *out = "needle is ambiguous";
    return -1;
  }
  std::string_view hay(file, flen), nd(needle, nlen);
  std::string where;
  size_t count = 0;
  // Steps on by one byte and not by the needle's length, so overlapping matches count as well:
  // "aa" is found twice in "aaa".
  for (size_t p = hay.find(nd); p != std::string_view::npos; p = hay.find(nd, p + 1)) {
    count++;
    // Only the list of places is bounded: nothing is added once it has reached 400 characters,
    // while the count still covers every match.
    if (where.size() < 400) where += (where.empty() ? "" : ", ") + std::string("line ") + std::to_string(line_of(file, p));
  }
  morvek_tools_notice(cfg, "%s: matches %zu times in %s", label, count, path);
  morvek_tools_notice(cfg, "  %s: %s", what, first_line(needle, nlen).c_str());
  morvek_tools_notice(cfg, "  locations: %s", where.c_str());
  const char *t = morvek_arena_printf(arena, "%s: '%s' matches %zu times in %s; widen the context to make it unique",
                                      label, what, count, path);
  *out = t ? t : "needle is ambiguous";
  return -1;
}

// Whole regular file opened without following a link.
bool read_nofollow(const std::string &path, std::string *out, struct stat *st) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // The check is made on the open descriptor, so the mode and mtime handed back in st belong to
  // the same file whose bytes are read below. A directory or a device gives false.
  bool ok = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
  out->clear();
  char buf[65536];
  while (ok) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// Unlinks the temporary files from index `from` on. Operations without one (deletes, or files
// already renamed) have an empty name and are skipped, and clearing the name makes a second call
// harmless.
void remove_temps(std::vector<op> &ops, size_t from = 0) {
  for (size_t i = from; i < ops.size(); i++)
    if (!ops[i].temp.empty()) {
      unlink(ops[i].temp.c_str());
      ops[i].temp.clear();
    }
}

// Holds the locks of a call and releases them on every exit.
struct lock_set {
  file_lock_manager_t *m = nullptr;
  std::vector<std::string> held;
  // Only locks really acquired are in held, so a call that fails on its third path gives back
  // exactly the first two, last one first. m may be null as long as held is empty.
  ~lock_set() {
    for (auto it = held.rbegin(); it != held.rend(); ++it) file_lock_manager_release(m, it->c_str());
  }
};

// Pass 1 as a state machine over the patch lines. The last entry of ops is the current file, to
// which chunk lines, "+" lines and a move belong. A method that returns false has already set
// out->text and rc, and the caller only has to return rc.
struct parser {
  morvek_arena_t *arena;
  morvek_harness_config_t *cfg;
  morvek_tool_output_t *out;
  std::vector<op> ops;
  int rc = 0;

  bool fail(int code) {
    rc = code;
    return false;
  }
  // Comes before any lstat or open in the methods below, so a denied path is answered as denied
  // whether or not it exists.
  bool policy(const std::string &path, const char *role) {
    const char *reason = nullptr;
    if (morvek_policy_check_write(path.c_str(), &reason) == 0) return true;
    set_text(out, arena, "apply_patch: %s %s: %s", role, path.c_str(), reason ? reason : "denied by policy");
    return fail(MORVEK_TOOLS_DENY);
  }
  // The pending chunk of the current UPDATE, applied to its content.
  bool flush_chunk() {
    // Nothing to do is a success: the "@@" that opens the first chunk of a file flushes an empty
    // chunk and does not raise the chunk counter.
    if (ops.empty() || ops.back().kind != OP_UPDATE || ops.back().chunk.empty()) return true;
    op &o = ops.back();
    std::vector<const char *> ptrs;
    // These pointers borrow from the strings in o.chunk, so the chunk may be cleared only after
    // the apply call has returned.
    for (const std::string &l : o.chunk) ptrs.push_back(l.c_str());
    char *nt;
    size_t nl;
    const char *old_block;
    size_t old_len;
    // Counted before the attempt, so that a failure in the first chunk is labelled "hunk 1".
    o.chunks++;
    int c = morvek_patch_apply_chunk(o.content.data(), o.content.size(), ptrs.data(), ptrs.size(), arena, &nt, &nl,
                                     &old_block, &old_len);
    o.chunk.clear();
    if (c == 0) {
      // The next chunk is searched in this new text, not in the file on disk. Its old block must
      // therefore fit, and be unique in, what the earlier chunks left behind.
      o.content.assign(nt, nl);
      return true;
    }
    const char *text;
    morvek_patch_chunk_failure(c, cfg, arena, o.path.c_str(), o.chunks, old_block, old_len, o.content.data(),
                               o.content.size(), &text);
    out->text = text;
    return fail(-1);
  }
  bool add(const std::string &path) {
    if (!policy(path, "target")) return false;
    struct stat st;
    // lstat sees the name itself, so even a symbolic link that points nowhere counts as an
    // existing target.
    if (lstat(path.c_str(), &st) == 0) {
      set_text(out, arena, "apply_patch: add target exists: %s", path.c_str());
      return fail(-1);
    }
    // Only "no such entry" proves that the name is free; any other error, such as a directory that
    // may not be searched, stops the patch.
    if (errno != ENOENT) {
      set_text(out, arena, "apply_patch: %s: %s", path.c_str(), strerror(errno));
      return fail(-1);
    }
    ops.push_back(op(OP_ADD, path, 0644));
    return true;
  }
  // Records the removal only; the unlink waits for phase 2. lstat looks at the entry itself, so a
  // link to a directory is not taken for a directory and the link is what would be removed.
  bool del(const std::string &path) {
    if (!policy(path, "target")) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      set_text(out, arena, "apply_patch: delete target missing: %s (%s)", path.c_str(), strerror(errno));
      return fail(-1);
    }
    if (S_ISDIR(st.st_mode)) {
      set_text(out, arena, "apply_patch: refusing to delete directory: %s", path.c_str());
      return fail(-1);
    }
    ops.push_back(op(OP_DELETE, path, 0));
    return true;
  }
  bool update(const std::string &path) {
    if (!policy(path, "target")) return false;
    op o(OP_UPDATE, path, 0);
    struct stat st;
    if (!read_nofollow(path, &o.content, &st)) {
      set_text(out, arena, "apply_patch: %s: cannot read", path.c_str());
      return fail(-1);
    }
    // Keeps the permission bits with setuid, setgid and sticky but drops the file type. Phase 1
    // gives them to the temporary file, since the rename replaces the old file together with its
    // mode.
    o.mode = st.st_mode & 07777;
    o.mtime = static_cast<int64_t>(st.st_mtime);
    if (cfg && cfg->read_paths) {
      const char *reason = nullptr;
      if (morvek_readreg_check(cfg->read_paths, path.c_str(), o.mtime, &reason) == MORVEK_READREG_NEVER_READ) {
        set_text(out, arena, "apply_patch: %s: %s", path.c_str(), reason ? reason : "read-before-write violation");
        return fail(-1);
      }
    }
    ops.push_back(std::move(o));
    return true;
  }
  // Works on the last operation, so it may be called only while an UPDATE is current. Naming the
  // file's own path is allowed: the existence check is skipped then, and phase 2 leaves out the
  // unlink of the source.
  bool move(const std::string &path) {
    if (!policy(path, "move target")) return false;
    op &o = ops.back();
    if (path != o.path) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) {
        set_text(out, arena, "apply_patch: move target exists: %s", path.c_str());
        return fail(-1);
      }
      if (errno != ENOENT) {
        set_text(out, arena, "apply_patch: %s: %s", path.c_str(), strerror(errno));
        return fail(-1);
      }
    }
    o.move_to = path;
    return true;
  }
};

// Shows each change and asks once, for an interactive session that did not
// approve everything already. True to go on.
bool confirm(const morvek_harness_config_t *cfg, std::vector<op> &ops, morvek_arena_t *arena) {
  // Without a configuration, or in a session that is not interactive, there is nobody to ask and
  // the patch goes on.
  if (!cfg || !cfg->interactive || cfg->auto_approve || cfg->permission_mode == MORVEK_PERM_BYPASS) return true;
  for (const op &o : ops) {
    // The old side is read from disk again because content already holds the new text. For ADD it
    // stays empty, for DELETE the new side is emptied.
    std::string before, after = o.content;
    struct stat st;
    if (o.kind != OP_ADD) read_nofollow(o.path, &before, &st);
    if (o.kind == OP_DELETE) after.clear();
    const char *d = morvek_diff_make_unified(before.c_str(), after.c_str(), o.kind == OP_ADD ? "/dev/null" : o.path.c_str(),
                                             o.kind == OP_DELETE ? "/dev/null" : (o.move_to.empty() ? o.path : o.move_to).c_str(),
                                             3, arena);
    if (d && cfg->ui && cfg->ui->tool_output) cfg->ui->tool_output(d, strlen(d), 0, cfg->ui->self);
    else if (d) fputs(d, stderr);
  }
  fprintf(stderr, "apply patch (%zu file(s))? [Y]es/[n]o: ", ops.size());
  fflush(stderr);
  int key = morvek_tools_read_key(0, 'y');
  fputc('\n', stderr);
  return key == 'y' || key == 'Y' || key == 'a' || key == 'A';
}

}  // namespace

// Builds the old block from context and "-" lines and the new block from context and "+" lines,
// then swaps one for the other at its only place in the text. The search compares bytes, so blanks
// and tabs must agree exactly. Lines with any other first character are ignored.
int morvek_patch_apply_chunk(const char *text, size_t length, const char *const *lines, size_t line_count,
                             morvek_arena_t *arena, char **out_text, size_t *out_length, const char **old_block,
                             size_t *old_length) {
  *out_text = nullptr;
  *out_length = 0;
  std::string oldb, newb;
  for (size_t i = 0; i < line_count; i++) {
    const char *l = lines[i];
    const char c = l[0];
    if (c == '\0' || c == ' ') {
      // An empty line stands for empty context; it has no marker to skip, and l + 1 would step
      // past its terminator.
      const char *t = c ? l + 1 : l;
      oldb += t, oldb += '\n';
      newb += t, newb += '\n';
    } else if (c == '-') {
      oldb += l + 1, oldb += '\n';
    } else if (c == '+') {
      newb += l + 1, newb += '\n';
    }
  }
  // The caller needs the old block for its failure text after oldb is gone, so a copy goes into
  // the arena before any of the returns.
  char *ob = morvek_arena_strndup(arena, oldb.data(), oldb.size());
  *old_block = ob ? ob : "";
  *old_length = ob ? oldb.size() : 0;
  // A chunk of nothing but "+" lines has no context to place it by and is refused.
  if (oldb.empty()) return -1;
  // Without its last newline the block also matches at the end of a file that has no final
  // newline. The new block loses its own too, and the newline in the text, if there is one, stays
  // with the tail.
  oldb.pop_back();
  if (!newb.empty()) newb.pop_back();
  std::string_view hay(text, length);
  size_t at = hay.find(oldb);
  if (at == std::string_view::npos) return -1;
  // Searching from at + 1 also catches a second match that overlaps the first.
  if (hay.find(oldb, at + 1) != std::string_view::npos) return -2;
  // Head, new block and tail. Changing "int b = 1;" to "int b = 2;" under the context "int a;" in
  // an 18-byte text at offset 0 gives 0 + 17 + (18 - 0 - 17) = 18.
  const size_t total = at + newb.size() + (length - at - oldb.size());
  char *o = static_cast<char *>(morvek_arena_alloc(arena, total + 1));
  if (!o) return -1;
  memcpy(o, text, at);
  memcpy(o + at, newb.data(), newb.size());
  memcpy(o + at + newb.size(), text + at + oldb.size(), length - at - oldb.size());
  o[total] = '\0';
  *out_text = o;
  *out_length = total;
  return 0;
}

int morvek_patch_chunk_failure(int code, const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *path,
                               int chunk, const char *old_block, size_t old_length, const char *file_text,
                               size_t file_length, const char **out_text) {
  char label[32];
  snprintf(label, sizeof label, "hunk %d", chunk);
  if (code == -2)
    return diag_ambiguous(cfg, arena, label, "context", path, old_block, old_length, file_text, file_length, out_text);
  return diag_not_found(cfg, arena, label, "context", path, old_block, old_length, file_text, file_length, out_text);
}

// Stores the pointer and not a copy, so the path must live as long as the list. A full list, like
// a duplicate, returns the count unchanged.
size_t morvek_patch_list_add(const char **list, size_t count, size_t cap, const char *path) {
  if (!list || !path || !*path || count >= cap) return count;
  for (size_t i = 0; i < count; i++)
    if (strcmp(list[i], path) == 0) return count;
  list[count] = path;
  return count + 1;
}

int morvek_patch_tool_apply_context(const morvek_json_value_t *args, morvek_arena_t *arena,
                                    morvek_harness_config_t *cfg, morvek_tool_output_t *out, void *) {
  const char *patch = morvek_json_as_string(morvek_json_object_get(args, "patch"), nullptr);
  if (!patch || !*patch) {
    out->text = "missing 'patch'";
    return MORVEK_TOOLS_EINVAL;
  }
  const bool dry_run = morvek_tools_args_dry_run(args);
  parser ps{arena, cfg, out, {}};
  bool begun = false, ended = false;
  const size_t total = strlen(patch);
  for (size_t pos = 0; pos < total;) {
    const char *nl = static_cast<const char *>(memchr(patch + pos, '\n', total - pos));
    const size_t n = nl ? static_cast<size_t>(nl - (patch + pos)) : total - pos;
    std::string_view line(patch + pos, n);
    pos += n + (nl ? 1 : 0);
    // Checked for lines before the begin marker too, so one overlong line refuses the whole call.
    if (n > 8191) {
      out->text = "apply_patch: patch line exceeds 8191 bytes";
      return MORVEK_TOOLS_EINVAL;
    }
    // Anything before the begin marker is skipped, and the loop ends at the end marker, so text
    // around the patch does no harm.
    if (!begun) {
      begun = line == "*** Begin Patch";
      continue;
    }
    if (line == "*** End Patch") {
      ended = true;
      break;
    }
    // Plain locals: a static view holds a pointer the loader would relocate at start-up.
    constexpr std::string_view head_add = "*** Add File: ", head_del = "*** Delete File: ",
                               head_upd = "*** Update File: ", head_move = "*** Move to: ";
    const bool in_update = !ps.ops.empty() && ps.ops.back().kind == OP_UPDATE;
    bool ok = true;
    if (starts(line, head_add) || starts(line, head_del) || starts(line, head_upd)) {
      const std::string_view head = starts(line, head_add) ? head_add : starts(line, head_del) ? head_del : head_upd;
      std::string path(line.substr(head.size()));
      if (path.size() > 4095) path.resize(4095);
      // The flush must come first: each of the three calls may append an operation, after which
      // ops.back() would no longer be the file the waiting chunk belongs to.
      ok = ps.flush_chunk() && (head == head_add ? ps.add(path) : head == head_del ? ps.del(path) : ps.update(path));
    } else if (in_update && starts(line, head_move)) {
      std::string path(line.substr(head_move.size()));
      if (path.size() > 4095) path.resize(4095);
      ok = ps.move(path);
    } else if (line == "*** End of File") {
    } else if (in_update && starts(line, "@@")) {
      // Only ends the chunk before it; whatever follows "@@" on the line is not used to place the
      // next one.
      ok = ps.flush_chunk();
    } else if (in_update && (line.empty() || line[0] == ' ' || line[0] == '-' || line[0] == '+')) {
      // A completely empty line inside an UPDATE counts as a blank context line, so it has to be
      // present in the file as well.
      ps.ops.back().chunk.emplace_back(line);
    } else if (!ps.ops.empty() && ps.ops.back().kind == OP_ADD && !line.empty() && line[0] == '+') {
      // Each line gets a newline, so an added file that is not empty ends with one. Lines without
      // a "+" are passed over.
      ps.ops.back().content.append(line.substr(1)).push_back('\n');
    }
    if (!ok) return ps.rc;
  }
  // The last chunk has no header after it to flush it. Without a begin marker ops is empty and
  // this does nothing, so the checks below still get their turn.
  if (!ps.flush_chunk()) return ps.rc;
  if (!begun) {
    out->text = "apply_patch: missing '*** Begin Patch' header";
    return MORVEK_TOOLS_EINVAL;
  }
  // A text that was cut off is refused as a whole, even if everything up to the cut applied.
  if (!ended) {
    out->text = "apply_patch: missing '*** End Patch' footer";
    return MORVEK_TOOLS_EINVAL;
  }
  std::vector<op> &ops = ps.ops;
  if (ops.empty()) {
    out->text = "apply_patch: no file operations";
    return MORVEK_TOOLS_EINVAL;
  }
  // Lock every distinct path, resolved so two spellings of one file meet.
  lock_set locks;
  if (cfg && cfg->locks) {
    locks.m = cfg->locks;
    std::vector<std::string> paths;
    for (const op &o : ops)
      for (const std::string *p : {&o.path, &o.move_to}) {
        if (p->empty()) continue;
        char r[MORVEK_POLICY_PATH_MAX];
        // A path that cannot be resolved is locked under the spelling given in the patch.
        std::string key = morvek_policy_resolve_path(p->c_str(), r) == 0 ? std::string(r) : *p;
        if (std::find(paths.begin(), paths.end(), key) == paths.end()) paths.push_back(key);
      }
    // One common order for all calls: two patches that share files then cannot each hold a lock
    // the other is waiting for.
    std::sort(paths.begin(), paths.end());
    for (const std::string &p : paths) {
      if (file_lock_manager_acquire(cfg->locks, p.c_str(), nullptr) != 0) {
        set_text(out, arena, "apply_patch: failed to acquire lock on %s", p.c_str());
        return -1;
      }
      locks.held.push_back(p);
    }
  }
  if (dry_run) {
    std::string report = "[dry_run] apply_patch: pass-1 validation succeeded\n";
    for (const op &o : ops) {
      // Room for the longest line: two paths of 4095 bytes, at most 20 digits and 24 bytes of
      // fixed text make 8234.
      char line[8320];
      if (o.kind == OP_ADD)
        snprintf(line, sizeof line, "  %-6s %s  (%zu bytes)\n", "ADD", o.path.c_str(), o.content.size());
      else if (o.kind == OP_DELETE)
        snprintf(line, sizeof line, "  %-6s %s\n", "DELETE", o.path.c_str());
      else if (!o.move_to.empty())
        snprintf(line, sizeof line, "  %-6s %s -> %s  (%zu bytes)\n", "UPDATE", o.path.c_str(), o.move_to.c_str(),
                 o.content.size());
      else
        snprintf(line, sizeof line, "  %-6s %s  (%zu bytes)\n", "UPDATE", o.path.c_str(), o.content.size());
      report += line;
    }
    // The report goes through "%s" because a path may itself contain a percent sign.
    set_text(out, arena, "%s", report.c_str());
    return 0;
  }
  // Phase 1: every new content in a temporary file beside its target.
  for (op &o : ops) {
    if (o.kind == OP_DELETE) continue;
    const std::string &target = o.move_to.empty() ? o.path : o.move_to;
    const size_t slash = target.find_last_of('/');
    std::string tmpl;
    int e = 0;
    if (slash != std::string::npos) {
      // For "/x" the slash is at 0, and the length 1 keeps "/" as the directory instead of an
      // empty name. For "a/b.c" it is "a".
      std::string dir = target.substr(0, slash ? slash : 1);
      if (morvek_sys_mkdir_p(dir.c_str(), 0755) != 0) e = errno ? errno : EIO;
      tmpl = target.substr(0, slash) + "/.morvek_patch_XXXXXX";
    } else {
      tmpl = ".morvek_patch_XXXXXX";
    }
    int fd = -1;
    if (!e) {
      fd = morvek_sys_mkstemps(tmpl.data(), 0);
      if (fd < 0) e = -fd;
    }
    if (fd >= 0) {
      // Recorded as soon as the file exists, so that remove_temps finds it if a write, the close
      // or the chmod fails.
      o.temp = tmpl;
      size_t done = 0;
      while (!e && done < o.content.size()) {
        ssize_t w = write(fd, o.content.data() + done, o.content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write that takes no bytes is turned into EIO; otherwise the loop would never end.
        if (w <= 0) e = w < 0 ? errno : EIO;
        else done += static_cast<size_t>(w);
      }
      // close can report a late write error, so it counts as a failure, but an earlier error is
      // kept as the cause.
      if (close(fd) != 0 && !e) e = errno;
      if (!e && chmod(o.temp.c_str(), o.mode ? o.mode : 0644) != 0) e = errno;
    }
    if (e) {
      remove_temps(ops);
      set_text(out, arena, "%s: prepare failed: %s", target.c_str(), strerror(e));
      return -1;
    }
  }
  // The question comes after phase 1, so a refusal has to remove the temporary files. The locks
  // stay held while the user decides.
  if (!confirm(cfg, ops, arena)) {
    remove_temps(ops);
    out->text = "apply_patch cancelled by user";
    return -1;
  }
  // Phase 2: renames and removals, in patch order.
  for (size_t i = 0; i < ops.size(); i++) {
    op &o = ops[i];
    const char *what = nullptr;
    // Operations before this one are complete and are not rolled back. If the second of three
    // fails to rename, i is 1 and the text says "partial: 1/3".
    size_t done = i;
    int e = 0;
    if (o.kind == OP_DELETE) {
      if (unlink(o.path.c_str()) != 0) what = "unlink", e = errno;
    } else {
      const std::string &target = o.move_to.empty() ? o.path : o.move_to;
      if (rename(o.temp.c_str(), target.c_str()) != 0) {
        what = "rename", e = errno;
      } else {
        // The temporary name is gone after the rename and must not be unlinked by a later
        // remove_temps.
        o.temp.clear();
        // The source of a move goes only once the new file is in place. If this unlink fails both
        // files exist, and the operation is counted as done because the new content has arrived.
        if (!o.move_to.empty() && o.move_to != o.path && unlink(o.path.c_str()) != 0)
          what = "unlink", e = errno, done = i + 1;
      }
    }
    if (what) {
      remove_temps(ops, i);
      char reason[64];
      snprintf(reason, sizeof reason, "%s", strerror(e));
      set_text(out, arena, "%s: %s: %s (partial: %zu/%zu)", o.path.c_str(), what, reason, done, ops.size());
      return -1;
    }
  }
  set_text(out, arena, "applied %zu file(s)", ops.size());
  return 0;
}
