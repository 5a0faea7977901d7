// Archive tools: archive_list, archive_create and archive_extract, through the
// program's own ZIP, TAR and 7z engine (no outside program runs). Every path
// the tools read or write goes through the same policy checks as the file
// tools; extraction validates every member before the first file is written,
// and creation never leaves a partial archive in place of a good one.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/sevenz.h"
#include "archive/tar.h"
#include "archive/zip.h"
#include "runtime/platform/file_lock.h"
#include "runtime/platform/sys.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// The two defaults also appear in the JSON schemas of the tool table below, which have to be kept
// equal to them.
constexpr long kDefaultMaxFiles = 10000;
constexpr long long kDefaultMaxBytes = 1073741824LL;  // 1 GiB
// Upper bound on the text list_handler gathers, in bytes and not in members.
constexpr size_t kListCap = 65536;
// The same number is the maxItems of `source` in the schema; create_handler tests it again itself.
constexpr size_t kMaxSources = 4096;

// Treats an empty string like an absent argument, so callers need only one null check for
// "missing".
const char *str_arg(const morvek_json_value_t *args, const char *key) {
  const char *v = morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
  return v && v[0] ? v : nullptr;
}

// False unless the value is a real JSON true; a string "true" or the number 1 does not switch an
// option on.
bool bool_arg(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_BOOL && v->boolean;
}

// A number argument; `def` when absent, not a number, or below 1.
long long num_arg(const morvek_json_value_t *args, const char *key, long long def) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v) return def;
  double d = 0;
  if (v->type == MORVEK_JSON_INT)
    d = static_cast<double>(v->integer);
  else if (v->type == MORVEK_JSON_DOUBLE)
    d = v->number;
  else
    return def;
  // Written as a negated comparison so that NaN, for which every comparison is false, also falls
  // back to the default.
  if (!(d >= 1)) return def;
  // Converting a double beyond the range of long long is undefined, so values near its end (about
  // 9.22e18) take the default before the cast.
  if (d > 9.2e18) return def;
  return static_cast<long long>(d);
}

// Callers pass the result of morvek_arena_printf directly. The fallback literal means the tool
// still has a message when that call returned null.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "archive: out of memory";
  return code;
}

// Holds the per-path lock of the call for the whole operation.
struct path_lock {
  file_lock_manager_t *m = nullptr;
  std::string path;
  bool held = false;
  // With no lock manager the operation goes ahead unlocked and reports success. `held` is set only
  // after a successful acquire, so the destructor never releases a lock that was not taken.
  int take(file_lock_manager_t *manager, const char *p) {
    if (!manager) return 0;
    m = manager;
    // A copy of the path is kept because the release must name the same key as the acquire.
    path = p;
    if (file_lock_manager_acquire(m, path.c_str(), nullptr) != 0) return -1;
    held = true;
    return 0;
  }
  // Releasing here covers every early return of the handlers, provided the object is declared
  // before the work it protects.
  ~path_lock() {
    if (held) file_lock_manager_release(m, path.c_str());
  }
};

// Spelling for error messages; format_text gives the lower-case form for the format= field of a
// listing.
const char *kind_text(int kind) {
  return kind == MORVEK_ARCHIVE_KIND_ZIP ? "ZIP" : kind == MORVEK_ARCHIVE_KIND_7Z ? "7z" : "TAR";
}

// Any kind other than ZIP and 7z reads as "tar", so the compression around a TAR does not show in
// the listing.
const char *format_text(int kind) {
  return kind == MORVEK_ARCHIVE_KIND_ZIP ? "zip" : kind == MORVEK_ARCHIVE_KIND_7Z ? "7z" : "tar";
}

// One opened archive of any kind, with its member names.
struct opened {
  int kind = MORVEK_ARCHIVE_KIND_UNKNOWN;
  // start() fills at most one of the three readers, chosen by `kind`; every other method must go
  // through the same choice.
  morvek_zip_reader_t *zip = nullptr;
  morvek_7z_reader_t *sz = nullptr;
  morvek_tar_reader_t *tar = nullptr;
  // All three close calls run each time, so the readers that were not opened are passed as null.
  ~opened() {
    morvek_zip_close(zip);
    morvek_7z_close(sz);
    morvek_tar_close(tar);
  }
  // `kind` is set before opening, so it is valid even if the open fails. tar_cap reaches only the
  // TAR reader; the other two formats get their byte limit at extraction.
  int start(int k, const char *path, morvek_arena_t *arena, int64_t tar_cap) {
    kind = k;
    if (k == MORVEK_ARCHIVE_KIND_ZIP) return morvek_zip_open(path, arena, &zip);
    if (k == MORVEK_ARCHIVE_KIND_7Z) return morvek_7z_open(path, arena, &sz);
    return morvek_tar_open_ex(path, arena, tar_cap, &tar);
  }
  // The entry list's presence and count; NULL name of the list function when missing.
  const char *count(uint32_t *n) {
    *n = 0;
    if (kind == MORVEK_ARCHIVE_KIND_ZIP) return morvek_zip_list(zip, n) ? nullptr : "morvek_zip_list";
    if (kind == MORVEK_ARCHIVE_KIND_7Z) return morvek_7z_list(sz, n) ? nullptr : "morvek_7z_list";
    // A TAR without members may give a null list with a count of 0, which is accepted as empty.
    // For ZIP and 7z a null list is an error whatever the count.
    const morvek_tar_entry_t *e = morvek_tar_list(tar, n);
    return (e || *n == 0) ? nullptr : "morvek_tar_list";
  }
  // Call it only after start() and count() succeeded and with i below that count: the list is
  // indexed without a check.
  const char *name(uint32_t i) {
    uint32_t n = 0;
    if (kind == MORVEK_ARCHIVE_KIND_ZIP) return morvek_zip_list(zip, &n)[i].name;
    if (kind == MORVEK_ARCHIVE_KIND_7Z) {
      const char *s = morvek_7z_list(sz, &n)[i].name;
      // A 7z entry may have no name. The empty string keeps strlen and the text building in
      // list_handler from meeting null.
      return s ? s : "";
    }
    return morvek_tar_list(tar, &n)[i].name;
  }
};

// The archive at `path` opened by its extension, with its member count
// checked against max_files. 0, or the failure set on `out`.
int open_checked(const char *tool, const char *path, morvek_arena_t *arena, int64_t tar_cap, long max_files,
                 opened *a, uint32_t *count, int *kind_out, morvek_tool_output_t *out) {
  // The format comes from the file name alone; a ZIP named data.tar is handed to the TAR reader
  // and left to fail there.
  const int kind = morvek_archive_kind_from_name(path);
  *kind_out = kind;
  if (kind == MORVEK_ARCHIVE_KIND_UNKNOWN)
    return fail(out, MORVEK_TOOLS_EINVAL,
                morvek_arena_printf(arena,
                                    "%s: unrecognised archive format: %s (expected .zip / .tar / .tar.gz / .tar.bz2 / "
                                    ".tar.xz / .tar.zst / .7z)",
                                    tool, path));
  // The reader belongs to the caller's `opened` object, so no clean-up is needed on this or the
  // later failures.
  if (int rc = a->start(kind, path, arena, tar_cap))
    return fail(out, -1,
                morvek_arena_printf(arena, "%s: failed to open %s archive: %s (error %d)", tool, kind_text(kind), path, rc));
  if (const char *fn = a->count(count))
    return fail(out, -1, morvek_arena_printf(arena, "%s: %s returned NULL", tool, fn));
  // The limit itself is allowed: with 10000, an archive of 10000 members passes and one of 10001
  // is refused. Both handlers rely on this before they loop over the members.
  if (*count > static_cast<uint64_t>(max_files))
    return fail(out, -1,
                morvek_arena_printf(arena, "%s: archive contains %u members (exceeds %ld limit, zip-bomb defence)", tool,
                                    *count, max_files));
  return 0;
}

// ---- Pre-checks ------------------------------------------------------------------

int precheck_list(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                  const morvek_harness_config_t *) {
  // The path goes to the policy as the call gave it, or as null when missing; list_handler
  // resolves it and checks it again.
  return morvek_policy_read_rule(str_arg(args, "archive_path"), cfg);
}

int precheck_extract(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                     const morvek_harness_config_t *) {
  // Unpacking an archive read from a credential folder copies it out.
  int rc = morvek_policy_read_rule(str_arg(args, "archive_path"), cfg);
  // Two verdicts are joined, one for reading the archive and one for writing to the folder, and
  // the stronger one decides. The members are not known yet; extract_handler checks them in its
  // first pass.
  return morvek_policy_stronger(rc, morvek_policy_write_scope(str_arg(args, "dest_dir"), cfg));
}

int precheck_source(const char *src, const morvek_harness_config_t *cfg) {
  // A missing or empty source gives no verdict here, so the handler can refuse it with a clearer
  // message.
  if (!src) return 0;
  const char *reason = nullptr;
  // A blocked path is denied at once; only other paths are put to the credential rule.
  if (morvek_policy_path_blocked(src, &reason) != 0) return MORVEK_TOOLS_DENY;
  return morvek_policy_read_rule(src, cfg);
}

int precheck_create(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                    const morvek_harness_config_t *) {
  int rc = morvek_policy_write_scope(str_arg(args, "archive_path"), cfg);
  const morvek_json_value_t *src = morvek_json_object_get(args, "source");
  // `source` may be one string or an array, and both forms get the same check. Other types add
  // nothing here and are refused by create_handler.
  if (src && src->type == MORVEK_JSON_STRING) {
    rc = morvek_policy_stronger(rc, precheck_source(str_arg(args, "source"), cfg));
  } else if (src && src->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < src->array.count; i++) {
      const char *s = morvek_json_as_string(&src->array.items[i], nullptr);
      // Every entry is checked, so one denied source among many decides the verdict for the whole
      // call.
      rc = morvek_policy_stronger(rc, precheck_source(s && s[0] ? s : nullptr, cfg));
    }
  }
  return rc;
}

// ---- archive_list --------------------------------------------------------------------

int list_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  const char *path = str_arg(args, "archive_path");
  if (!path) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'archive_path'");
  long max_files = static_cast<long>(num_arg(args, "max_files", kDefaultMaxFiles));
  char resolved[MORVEK_POLICY_PATH_MAX];
  // Path checks use the resolved form, and the same resolved string is then opened, so what was
  // checked is what is read.
  if (morvek_policy_resolve_path(path, resolved) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_list: cannot resolve archive_path: %s", path));
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "archive_list: %s: %s", resolved, reason ? reason : ""));
  opened a;
  uint32_t count = 0;
  int kind = 0;
  // The same decoded-size cap as archive_extract's default.
  if (int rc = open_checked("archive_list", resolved, arena, kDefaultMaxBytes, max_files, &a, &count, &kind, out))
    return rc;
  std::string lines;
  uint32_t listed = 0;
  bool cut = false;
  // `listed` keeps its value after the loop: it is the number of whole names in the text, and
  // equals `count` when nothing was cut.
  for (; listed < count; listed++) {
    const char *name = a.name(listed);
    size_t n = strlen(name);
    // Stops before a name that would not fit, so names are never split. With 65000 bytes gathered,
    // a name of 533 gives 65535 and still fits, while 534 ends the listing.
    if (lines.size() + n + 2 > kListCap - 1) {
      cut = true;
      break;
    }
    lines.append(name, n);
    lines.push_back('\n');
  }
  if (cut) {
    const char *marker = morvek_toolout_truncation_marker(arena, "results", listed, count,
                                                          "archive listing exceeded internal buffer cap");
    // The plus sign after the count tells the reader that more members exist than are shown; the
    // marker gives the total.
    out->text = morvek_arena_printf(arena, "[archive_list] format=%s count=%ld+ path=%s\n%.*s%s", format_text(kind),
                                    static_cast<long>(listed), resolved, static_cast<int>(lines.size()),
                                    lines.data(), marker ? marker : "");
  } else {
    // The explicit length lets the text be printed without depending on a terminating zero; it
    // fits an int because of kListCap.
    out->text = morvek_arena_printf(arena, "[archive_list] format=%s count=%ld path=%s\n%.*s", format_text(kind),
                                    static_cast<long>(count), resolved, static_cast<int>(lines.size()), lines.data());
  }
  if (!out->text) out->text = "archive_list: out of memory";
  return 0;
}

// ---- archive_create --------------------------------------------------------------------

const char *base_name(const char *path) {
  // Gives the name a source gets inside the archive: "/home/u/docs" is stored as "docs". If
  // nothing follows the last slash the path is returned whole, so the result is not empty.
  const char *slash = strrchr(path, '/');
  return slash && slash[1] ? slash + 1 : path;
}

// What the format's walk takes in: ZIP skips links, TAR keeps them as members.
bool walk_takes(const struct stat &st, bool zip) {
  if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) return true;
  return !zip && S_ISLNK(st.st_mode);
}

// Only an outright denial counts as secret; other verdicts of the read rule do not stop the
// archive.
bool is_secret(const char *path, const morvek_harness_config_t *cfg) {
  return morvek_policy_read_rule(path, cfg) == MORVEK_TOOLS_DENY;
}

// The first walk over a source folder, before anything is written: the path
// of the first credential file or folder it would add, or "".
std::string first_secret_below(const std::string &dir, bool zip, const morvek_harness_config_t *cfg, int depth) {
  if (depth > 256) return "";
  std::vector<std::string> names;
  // All names are collected and the folder closed before the recursion starts, so only one
  // directory handle is open at a time however deep the tree is.
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *de = readdir(d))
      if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
    closedir(d);
  }
  for (const std::string &n : names) {
    std::string child = dir + "/" + n;
    struct stat st;
    // lstat does not follow links, so a link to a folder is not walked into and cannot make the
    // recursion loop. Entries the format would leave out are passed over.
    if (lstat(child.c_str(), &st) != 0 || !walk_takes(st, zip)) continue;
    // Tested before descending: a folder that is itself denied is reported by its own path,
    // without reading what is in it.
    if (is_secret(child.c_str(), cfg)) return child;
    if (S_ISDIR(st.st_mode)) {
      std::string below = first_secret_below(child, zip, cfg, depth + 1);
      if (!below.empty()) return below;
    }
  }
  return "";
}

struct secret_filter {
  const morvek_harness_config_t *cfg;
  // Empty until a credential path is met; afterwards it holds the first one and doubles as the
  // signal that the archive must be dropped.
  std::string hit;
};

// Called by the writers' tree walks for each path. It repeats the credential check at the time of
// packing, so a file that appeared after first_secret_below is still caught. It returns 1 to take
// the path in and 0 to leave it out.
int secret_filter_fn(const char *disk_path, const char *, int, void *context) {
  auto *f = static_cast<secret_filter *>(context);
  // After the first hit nothing more is taken in, as create_handler will discard the archive
  // anyway.
  if (!f->hit.empty()) return 0;
  if (is_secret(disk_path, f->cfg)) {
    f->hit = disk_path;
    return 0;
  }
  return 1;
}

const char *secret_text(morvek_arena_t *arena, const char *path) {
  return morvek_arena_printf(arena,
                             "archive_create: %s: secret-file path blocked (use MORVEK_READ_ALLOW_SECRETS=1 to override)",
                             path);
}

int create_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  const char *path = str_arg(args, "archive_path");
  if (!path) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'archive_path'");
  const morvek_json_value_t *src = morvek_json_object_get(args, "source");
  if (!src) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'source'");
  const bool overwrite = bool_arg(args, "overwrite");
  const bool dry = morvek_tools_args_dry_run(args);

  const char *format = str_arg(args, "format");
  // An explicit format wins over the file name, so a name without a known extension works as long
  // as `format` is given.
  if (!format) {
    format = morvek_archive_format_from_name(path);
    if (!format)
      return fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena,
                                      "archive_create: cannot infer format from '%s' (pass 'format': 'zip' / 'tar' / "
                                      "'tar.gz' / 'tar.bz2' / 'tar.xz' / 'tar.zst')",
                                      path));
  }
  // The order matters, because the position gives the number handed to the TAR writer. The loop
  // bound of 7 has to follow the table's length.
  static const char *const formats[] = {"zip", "tar", "tar.gz", "tar.bz2", "tar.Z", "tar.xz", "tar.zst"};
  int tar_kind = -1;
  // "tar" at position 1 gives 0 and "tar.xz" at position 5 gives 4.
  for (int i = 0; i < 7; i++)
    if (strcmp(format, formats[i]) == 0) tar_kind = i - 1;  // zip -1, then the TAR kinds 0..5 in order
  // tar_kind cannot show a bad format, since it is -1 both for zip and for no match. The separate
  // search catches names outside the table, such as "7z".
  bool known = false;
  for (const char *f : formats) known = known || strcmp(format, f) == 0;
  if (!known)
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "archive_create: unrecognised format '%s'", format));
  const bool zip = strcmp(format, "zip") == 0;

  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, resolved) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_create: cannot resolve archive_path: %s", path));
  const char *reason = nullptr;
  if (morvek_policy_check_write(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "archive_create: %s: %s", resolved, reason ? reason : ""));
  // Taken before the target is looked at, so another call that uses the same lock cannot change it
  // between the test for an existing file and the end of the write.
  path_lock lock;
  if (lock.take(cfg ? cfg->locks : nullptr, resolved) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_create: failed to acquire lock on %s", resolved));

  struct stat st;
  // lstat makes a symbolic link count as existing even if it points nowhere; the regular-file test
  // below then refuses it.
  const bool exists = lstat(resolved, &st) == 0;
  if (exists) {
    // A dry run answers this case with success and a prefixed text, since it only reports what
    // would happen; a real run fails.
    if (!overwrite) {
      out->text = morvek_arena_printf(arena, "%sarchive_create: %s exists (pass overwrite=true to replace)",
                                      dry ? "[dry_run] " : "", resolved);
      return dry ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode))
      return fail(out, -1, morvek_arena_printf(arena, "archive_create: %s exists and is not a regular file", resolved));
    // Needed even with overwrite=true: when `format` is given explicitly, the target could be any
    // file. "notes.txt" is refused here so that a mistyped path does not destroy a document.
    if (!morvek_archive_format_from_name(resolved))
      return fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena,
                                      "archive_create: refusing to overwrite '%s' because its name does not look like an "
                                      "archive (no recognised extension)",
                                      resolved));
  }

  std::vector<const char *> given;
  if (src->type == MORVEK_JSON_STRING) {
    const char *s = morvek_json_as_string(src, nullptr);
    if (!s || !s[0]) return fail(out, MORVEK_TOOLS_EINVAL, "archive_create: 'source' string is empty");
    given.push_back(s);
  } else if (src->type == MORVEK_JSON_ARRAY) {
    if (src->array.count == 0) return fail(out, MORVEK_TOOLS_EINVAL, "archive_create: 'source' array is empty");
    if (src->array.count > kMaxSources)
      return fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "archive_create: too many source entries (%zu > %d)", src->array.count,
                                      static_cast<int>(kMaxSources)));
    // Non-string and empty entries are refused by index instead of being skipped, so a call cannot
    // quietly produce an archive with something left out.
    for (size_t i = 0; i < src->array.count; i++) {
      const char *s = morvek_json_as_string(&src->array.items[i], nullptr);
      if (!s || !s[0])
        return fail(out, MORVEK_TOOLS_EINVAL,
                    morvek_arena_printf(arena, "archive_create: source[%zu] must be a non-empty string", i));
      given.push_back(s);
    }
  } else {
    return fail(out, MORVEK_TOOLS_EINVAL, "archive_create: 'source' must be a string or array of strings");
  }
  std::vector<std::string> sources;
  for (const char *s : given) {
    char r[MORVEK_POLICY_PATH_MAX];
    if (morvek_policy_resolve_path(s, r) != 0)
      return fail(out, -1, morvek_arena_printf(arena, "archive_create: cannot resolve source: %s", s));
    if (morvek_policy_path_blocked(r, &reason) != 0)
      return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "archive_create: %s: %s", r, reason ? reason : ""));
    struct stat ss;
    // A missing source ends the call here, before the writer has been opened, so nothing needs
    // undoing.
    if (lstat(r, &ss) != 0)
      return fail(out, -1, morvek_arena_printf(arena, "archive_create: stat(%s): %s", r, strerror(errno)));
    sources.emplace_back(r);
  }
  // Every path the walks will add passes the read credential rule, before the
  // writer opens and in dry runs too.
  for (const std::string &s : sources) {
    if (is_secret(s.c_str(), cfg)) return fail(out, MORVEK_TOOLS_DENY, secret_text(arena, s.c_str()));
    struct stat ss;
    // stat follows a link given as a source itself, just as the packing loop does later, so a link
    // to a folder has that folder's contents checked too.
    if (stat(s.c_str(), &ss) == 0 && S_ISDIR(ss.st_mode)) {
      std::string hit = first_secret_below(s, zip, cfg, 0);
      if (!hit.empty()) return fail(out, MORVEK_TOOLS_DENY, secret_text(arena, hit.c_str()));
    }
  }
  // Placed after all checks, so a dry run reports the same refusals as a real run, and before the
  // writer opens, so it leaves nothing on disk.
  if (dry) {
    out->text = morvek_arena_printf(arena, "[dry_run] archive_create: would write %s (format=%s) from %zu source%s%s",
                                    resolved, format, sources.size(), sources.size() == 1 ? "" : "s",
                                    exists ? " (overwriting existing archive)" : "");
    return 0;
  }

  // Only one of the two writers is opened, as `zip` decides; the same flag must choose every later
  // add, abort and close.
  morvek_zip_writer_t zw{};
  morvek_tar_writer_t tw{};
  int rc = zip ? morvek_zip_writer_open(&zw, resolved) : morvek_tar_writer_open(&tw, resolved, tar_kind);
  if (rc)
    return fail(out, -1,
                morvek_arena_printf(arena, "archive_create: failed to create %s archive: %s (error %d)",
                                    zip ? "ZIP" : "TAR", resolved, rc));
  // On any failure the unfinished archive is dropped: the target stays as it was.
  auto abort_with = [&](int code, const char *text) {
    if (zip)
      morvek_zip_writer_abort(&zw);
    else
      morvek_tar_writer_abort(&tw);
    return fail(out, code, text);
  };
  // One filter serves all sources, so the context pointer in `walk` must stay valid until the loop
  // has ended.
  secret_filter filter{cfg, ""};
  morvek_tar_walk_t walk{};
  walk.filter = secret_filter_fn;
  walk.context = &filter;
  for (const std::string &s : sources) {
    const char *name = base_name(s.c_str());
    struct stat ss;
    // The source is looked at again because it may have changed since it was checked. The message
    // argument is built before abort_with runs, so the abort cannot disturb errno.
    if (stat(s.c_str(), &ss) != 0)
      return abort_with(-1, morvek_arena_printf(arena, "archive_create: stat(%s): %s", s.c_str(), strerror(errno)));
    if (S_ISDIR(ss.st_mode)) {
      rc = zip ? morvek_archive_zip_add_tree_ex(&zw, s.c_str(), name, &walk)
               : morvek_tar_writer_add_tree_ex(&tw, s.c_str(), name, &walk);
    } else if (S_ISREG(ss.st_mode)) {
      // A single file is added under its base name and without the walk filter; its own path
      // passed is_secret earlier.
      rc = zip ? morvek_zip_writer_add_file(&zw, name, s.c_str()) : morvek_tar_writer_add_file(&tw, name, s.c_str());
    } else {
      return abort_with(-1, morvek_arena_printf(arena,
                                                "archive_create: %s is not a regular file or directory (skipping "
                                                "FIFO/device/socket)",
                                                s.c_str()));
    }
    // Comes before the test of `rc`: leaving a path out need not make the walk fail, and if it
    // does, the caller should see the credential denial instead of a bare error number.
    if (!filter.hit.empty()) return abort_with(MORVEK_TOOLS_DENY, secret_text(arena, filter.hit.c_str()));
    if (rc)
      return abort_with(-1, morvek_arena_printf(arena, "archive_create: failed to add %s to %s (error %d)", s.c_str(),
                                                zip ? "ZIP" : "TAR", rc));
  }
  // The archive is complete only once this succeeds, so the size is read afterwards.
  rc = zip ? morvek_zip_writer_finish(&zw) : morvek_tar_writer_close(&tw);
  if (rc)
    return fail(out, -1,
                morvek_arena_printf(arena, "archive_create: failed to finalize %s archive (error %d)", zip ? "ZIP" : "TAR",
                                    rc));
  // A failing stat does not turn a finished archive into an error; the size is just reported as 0.
  long long size = stat(resolved, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
  out->text = morvek_arena_printf(arena, "archive_create: wrote %lld bytes to %s (format=%s, %zu source%s)", size,
                                  resolved, format, sources.size(), sources.size() == 1 ? "" : "s");
  return 0;
}

// ---- archive_extract --------------------------------------------------------------------

struct member_view {
  // A common form for the three entry types, so that the first pass in extract_handler has one set
  // of checks. It borrows its pointers from the open reader and lives for one loop turn.
  const char *name;
  // The size the archive states for the unpacked member; the first pass adds these up before
  // anything is unpacked.
  uint64_t size;
  char type;         // TAR type flag, 0 for the other formats
  const char *link;  // TAR link target
  uint32_t method;   // ZIP method
};

int extract_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                    morvek_tool_output_t *out, void *) {
  const char *path = str_arg(args, "archive_path");
  if (!path) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'archive_path'");
  const char *dest_arg = str_arg(args, "dest_dir");
  if (!dest_arg) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'dest_dir'");
  const bool overwrite = bool_arg(args, "overwrite");
  const bool dry = morvek_tools_args_dry_run(args);
  long max_files = static_cast<long>(num_arg(args, "max_files", kDefaultMaxFiles));
  // Serves twice: as the cap on decoded TAR data while opening, and as the limit on the summed
  // member sizes.
  long long max_bytes = num_arg(args, "max_total_bytes", kDefaultMaxBytes);

  char archive[MORVEK_POLICY_PATH_MAX], dest[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, archive) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_extract: cannot resolve archive_path: %s", path));
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(archive, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "archive_extract: %s: %s", archive, reason ? reason : ""));
  if (morvek_policy_resolve_path(dest_arg, dest) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_extract: cannot resolve dest_dir: %s", dest_arg));
  if (morvek_policy_check_write(dest, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "archive_extract: %s: %s", dest, reason ? reason : ""));
  // The lock is on the destination, not the archive, because that is what gets changed. Being
  // declared before the reader, it is released after the reader has been closed.
  path_lock lock;
  if (lock.take(cfg ? cfg->locks : nullptr, dest) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "archive_extract: failed to acquire lock on %s", dest));

  struct stat st;
  // Remembered for later: a missing folder is not created until all members have passed, and a dry
  // run mentions that it would be made.
  const bool dest_exists = stat(dest, &st) == 0;
  if (dest_exists && !S_ISDIR(st.st_mode))
    return fail(out, -1, morvek_arena_printf(arena, "archive_extract: dest_dir exists and is not a directory: %s", dest));

  opened a;
  uint32_t count = 0;
  int kind = 0;
  // On failure the message is already in `out`, so only the code is passed on.
  if (int rc = open_checked("archive_extract", archive, arena, max_bytes, max_files, &a, &count, &kind, out)) return rc;

  // Pass 1: every member, before anything is written.
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; i++) {
    member_view m{};
    uint32_t n = 0;
    if (kind == MORVEK_ARCHIVE_KIND_ZIP) {
      const morvek_zip_entry_t &e = morvek_zip_list(a.zip, &n)[i];
      m = {e.name, e.uncompressed_size, 0, nullptr, e.method};
    } else if (kind == MORVEK_ARCHIVE_KIND_7Z) {
      const morvek_7z_entry_t &e = morvek_7z_list(a.sz, &n)[i];
      // A missing 7z name becomes empty here, so the path check decides about it and the messages
      // never print null.
      m = {e.name ? e.name : "", e.size, 0, nullptr, 0};
    } else {
      const morvek_tar_entry_t &e = morvek_tar_list(a.tar, &n)[i];
      m = {e.name, e.size, e.typeflag, e.linkname, 0};
    }
    // Runs before the name is joined to the destination, as a name like "../../x" would point
    // outside the folder.
    if (!morvek_archive_path_is_safe(m.name, dest))
      return fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena,
                                      "archive_extract: rejected unsafe member path: %s (absolute, contains '..', or "
                                      "escapes dest_dir)",
                                      m.name));
    // In TAR, '1' marks a hard link and '2' a symbolic link. Their targets need checking too,
    // since a later member could be written through a link that leads out of the folder.
    if (m.type == '1' || m.type == '2') {
      // An empty or missing target is refused. A symbolic link is judged together with the
      // member's own name, because its target is relative to where the link lies; a hard link
      // names another member, so it gets the plain member path check.
      bool ok = m.link && m.link[0] &&
                (m.type == '2' ? morvek_archive_symlink_is_safe(m.name, m.link, dest)
                               : morvek_archive_path_is_safe(m.link, dest));
      if (!ok)
        return fail(out, MORVEK_TOOLS_DENY,
                    morvek_arena_printf(arena, "archive_extract: rejected unsafe TAR link target: %s -> %s", m.name,
                                        m.link ? m.link : "(null)"));
    }
    // The destination passed its check already, but a member may land on a protected file below
    // it, so each full path is tested on its own.
    std::string full = std::string(dest) + "/" + m.name;
    if (morvek_policy_check_write(full.c_str(), &reason) != 0)
      return fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena, "archive_extract: %s: %s", full.c_str(), reason ? reason : ""));
    int scope = morvek_policy_check_write_scope(full.c_str(), cfg);
    if (scope == MORVEK_TOOLS_DENY)
      return fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena, "archive_extract: %s: credential file path blocked", full.c_str()));
    // The pre-check saw only dest_dir, so a path that would need a question is refused here
    // instead of being written without an answer.
    if (scope == MORVEK_TOOLS_MUST_ASK)
      return fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena, "archive_extract: %s: configuration path needs confirmation", full.c_str()));
    // An unsigned sum wraps around: 10 plus 2^64 - 5 gives 5, which is below 10. Without this test
    // such a size would slip under the limit that follows.
    if (total + m.size < total) return fail(out, -1, "archive_extract: archive uncompressed size overflow");
    total += m.size;
    // A total equal to the limit still passes.
    if (total > static_cast<uint64_t>(max_bytes))
      return fail(out, -1,
                  morvek_arena_printf(arena, "archive_extract: archive uncompressed size %llu exceeds %lld limit",
                                      static_cast<unsigned long long>(total), max_bytes));
    // 0 is STORED and 8 is DEFLATE in the ZIP format. Finding another method now avoids stopping
    // halfway with some files already written.
    if (kind == MORVEK_ARCHIVE_KIND_ZIP && m.method != 0 && m.method != 8)
      return fail(out, MORVEK_ERR_ARCHIVE_UNSUPPORTED,
                  morvek_arena_printf(arena,
                                      "archive_extract: unsupported compression method %u for entry %s (supported "
                                      "methods: STORED, DEFLATE)",
                                      m.method, m.name));
  }
  // All members have passed at this point, so the count in the preview is the archive's full
  // member count. The folder is not created.
  if (dry) {
    out->text = morvek_arena_printf(arena, "[dry_run] archive_extract: would extract %u safe members from %s into %s%s",
                                    count, archive, dest, dest_exists ? "" : " (would create dest_dir)");
    return 0;
  }
  // Only now, with every member validated, is a missing dest_dir made (one level).
  if (!dest_exists) {
    // The call returns a negative errno, hence the sign in the comparison and in strerror. -EEXIST
    // is accepted because the folder may have been made since the earlier stat.
    int mk = morvek_sys_mkdir(dest, 0755);
    if (mk != 0 && mk != -EEXIST)
      return fail(out, -1, morvek_arena_printf(arena, "archive_extract: mkdir(%s) failed: %s", dest, strerror(-mk)));
  }
  int rc;
  // ZIP and 7z are given both limits again for the real unpacking. TAR takes only the file limit,
  // as its byte cap was set when it was opened.
  if (kind == MORVEK_ARCHIVE_KIND_ZIP)
    rc = morvek_zip_extract_all(a.zip, dest, overwrite, static_cast<int>(max_files), static_cast<uint64_t>(max_bytes));
  else if (kind == MORVEK_ARCHIVE_KIND_7Z)
    rc = morvek_7z_extract_all(a.sz, dest, overwrite, static_cast<int>(max_files), static_cast<uint64_t>(max_bytes));
  else
    rc = morvek_tar_extract(a.tar, dest, overwrite, static_cast<int>(max_files));
  // A failure here comes after writing may have begun, and nothing is removed: files already
  // unpacked stay in the destination.
  if (rc) return fail(out, -1, morvek_arena_printf(arena, "archive_extract: extraction failed (error %d)", rc));
  out->text = morvek_arena_printf(arena, "Extracted %u members from %s into %s", count, archive, dest);
  return 0;
}

// Ties each handler to its pre-check and schema. The schemas repeat numbers from the code: 10000
// and 1073741824 are the defaults above and 4096 is kMaxSources, so change them together. The
// maximum of 100000 for max_files stands only here.
const morvek_tool_def_t s_archive_tools[] = {
    {"archive_extract",
     "Safely extract a .zip, .tar, .tar.gz, .tar.bz2, .tar.Z, .tar.xz, .tar.zst or .7z archive into dest_dir. "
     "Member paths are validated in a first pass (absolute paths, '..' segments and zip-slip targets are rejected) "
     "before any file is written. Uses internal morvek_archive APIs (no external binaries).",
     R"J({"type":"object","required":["archive_path","dest_dir"],"additionalProperties":false,"properties":{"archive_path":{"type":"string","description":"Supported formats: .zip, .tar, .tar.gz/.tgz, .tar.bz2/.tbz2, .tar.Z/.Z, .tar.xz/.txz, .tar.zst/.tzst, .7z. Detected by extension."},"dest_dir":{"type":"string","description":"Directory to extract into. Created if missing. Subject to the write deny-list."},"overwrite":{"type":"boolean","default":false},"max_files":{"type":"integer","minimum":1,"maximum":100000,"default":10000},"max_total_bytes":{"type":"integer","minimum":1,"default":1073741824},"dry_run":{"type":"boolean","description":"run Pass 1 validation only \u2014 list members and check path safety, but do not create dest_dir or extract any file. Returns a preview prefixed with [dry_run]."}}})J",
     extract_handler, 0, 0, 0, precheck_extract, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"archive_create",
     "Pack files and directories into a .zip, .tar, .tar.gz, .tar.xz or .tar.zst archive using internal "
     "morvek_archive APIs. source may be one path or an array of paths. The archive path goes through the write "
     "deny-list and each source through the read deny-list. An existing archive path is refused unless overwrite is "
     "true and its name already looks like an archive.",
     R"J({"type":"object","required":["archive_path","source"],"additionalProperties":false,"properties":{"archive_path":{"type":"string","minLength":1,"description":"Output archive path. Extension picks the format unless 'format' overrides it."},"source":{"oneOf":[{"type":"string","minLength":1},{"type":"array","minItems":1,"maxItems":4096,"items":{"type":"string","minLength":1}}],"description":"File or directory to archive. String for a single path or array of strings. Each entry must pass the read deny-list."},"format":{"type":"string","enum":["zip","tar","tar.gz","tar.bz2","tar.Z","tar.xz","tar.zst"],"description":"Explicit format override. Required when the archive_path extension is unrecognised."},"overwrite":{"type":"boolean","default":false},"dry_run":{"type":"boolean","description":"Returns the resolved command summary prefixed with [dry_run]."}}})J",
     create_handler, 0, 0, 0, precheck_create, nullptr, 0, 1, nullptr, 0, 0, "edit", 0},
    {"archive_list",
     "List members of a .zip / .tar / .tar.gz / .tar.bz2 / .tar.xz / .tar.zst / .7z archive without extracting. One "
     "path per line, prefixed by a metadata header. Honours the same zip-bomb cap as archive_extract.",
     R"J({"type":"object","required":["archive_path"],"additionalProperties":false,"properties":{"archive_path":{"type":"string","description":"Path to the archive. Same formats as archive_extract."},"max_files":{"type":"integer","minimum":1,"maximum":100000,"description":"Reject archives containing more than this many members (default 10000, zip-bomb defence)."}}})J",
     list_handler, 1, 1, 0, precheck_list, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
};

}  // namespace

// Hands out the address of each table entry; the table has static storage, so those addresses stay
// valid. The first error ends the loop and is returned as it is.
int morvek_tool_archive_register(void) {
  for (const morvek_tool_def_t &t : s_archive_tools)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  // Equals the number of entries in s_archive_tools and is written by hand, so it must be raised
  // when a tool is added.
  return 3;
}
