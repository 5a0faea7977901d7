// Archive result texts and the member-path safety check. The check decides
// only; it never creates, opens for writing or changes anything, and it
// allocates nothing (four path buffers on the stack).
#include "archive/archive.h"
#include "archive/archive_internal.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "compress/codec.h"
#include "runtime/platform/sys.h"

namespace {

// The text inline, so the table needs no relocation at start-up.
struct code_text {
  int code;
  char text[28];
};

const code_text s_archive_texts[] = {
    {MORVEK_ERR_ARCHIVE_FORMAT, "invalid archive format"},
    {MORVEK_ERR_ARCHIVE_TRUNCATED, "unexpected end of archive"},
    {MORVEK_ERR_ARCHIVE_UNSUPPORTED, "unsupported archive feature"},
    {MORVEK_ERR_ARCHIVE_UNSAFE_PATH, "unsafe member path"},
    {MORVEK_ERR_ARCHIVE_LIMIT, "archive size limit exceeded"},
    {MORVEK_ERR_ARCHIVE_IO, "archive read or write error"},
    {MORVEK_ERR_ARCHIVE_CHECKSUM, "checksum mismatch"},
    {MORVEK_ERR_ARCHIVE_DECODER, "decompression failed"},
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Rules 1 to 5: the name alone.
bool name_is_lexically_safe(const char *name) {
  if (!*name || name[0] == '/' || name[0] == '\\') return false;
  if (strchr(name, '\\')) return false;
  if (is_letter(name[0]) && name[1] == ':') return false;
  const char *p = name;
  while (*p) {
    const char *slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (len == 0) return false;
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return false;
    if (!slash) break;
    if (slash[1] == '\0') break;  // a directory member's single trailing '/'
    p = slash + 1;
  }
  return true;
}

// Rule 6 when the destination cannot be made canonical: its existing leading
// components must be directories (or links) that resolve.
bool dest_prefixes_ok(const char *dest) {
  size_t n = strlen(dest);
  char prefix[MORVEK_SYS_PATH_MAX];
  char canon[MORVEK_SYS_PATH_MAX];
  for (size_t i = 1; i < n; i++) {
    if (dest[i] != '/') continue;
    memcpy(prefix, dest, i);
    prefix[i] = '\0';
    struct stat st;
    if (lstat(prefix, &st) != 0) {
      if (errno == ENOENT) return true;
      return false;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
    if (morvek_sys_realpath(prefix, canon) != 0) return false;
  }
  return true;
}

bool within(const char *path, const char *base, size_t base_len) {
  if (strncmp(path, base, base_len) != 0) return false;
  if (base_len == 1 && base[0] == '/') return true;
  return path[base_len] == '/' || path[base_len] == '\0';
}

}  // namespace

const char *morvek_archive_strerror(int code) {
  for (const code_text &t : s_archive_texts)
    if (t.code == code) return t.text;
  return morvek_codec_strerror(code);
}

namespace archive_internal {

int resolve_base(const char *dest, char *base) {
  if (!dest || !*dest) return 0;
  if (morvek_sys_realpath(dest, base) != 0) {
    if (errno != ENOENT) return 0;
    if (dest[0] != '/') return 0;
    if (strlen(dest) > MORVEK_ARCHIVE_PATH_MAX) return 0;
    if (!dest_prefixes_ok(dest)) return 0;
    memcpy(base, dest, strlen(dest) + 1);
  }
  return strlen(base) <= MORVEK_ARCHIVE_PATH_MAX ? 1 : 0;
}

int path_is_safe_in(const char *name, const char *base) {
  if (!name || !base || !*base) return 0;
  if (!name_is_lexically_safe(name)) return 0;
  size_t base_len = strlen(base);
  size_t name_len = strlen(name);
  if (base_len > MORVEK_ARCHIVE_PATH_MAX || base_len + 1 + name_len > MORVEK_ARCHIVE_PATH_MAX) return 0;

  char full[MORVEK_SYS_PATH_MAX];
  memcpy(full, base, base_len);
  full[base_len] = '/';
  memcpy(full + base_len + 1, name, name_len + 1);
  size_t full_len = base_len + 1 + name_len;

  // Rule 8: every existing component on the way must be a real directory.
  // The name has no "." or ".." segments, so a chain of real directories
  // below the canonical base is canonical itself and stays inside it.
  struct stat st;
  bool all_real = true;  // every component so far exists and is a real directory
  for (size_t i = base_len + 1; i < full_len; i++) {
    if (full[i] != '/') continue;
    full[i] = '\0';
    int r = lstat(full, &st);
    int e = errno;
    full[i] = '/';
    if (r != 0) {
      if (e == ENOENT) {
        all_real = false;
        continue;
      }
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return 0;
    if (!all_real) {
      // Existing below a missing component cannot happen lexically; resolve to be sure.
      char prefix[MORVEK_SYS_PATH_MAX], canon[MORVEK_SYS_PATH_MAX];
      memcpy(prefix, full, i);
      prefix[i] = '\0';
      if (morvek_sys_realpath(prefix, canon) != 0 || !within(canon, base, base_len)) return 0;
    }
  }

  // Rule 9: the path itself must not be a link; anything else of that name
  // is inside (its parents are real directories, or missing).
  if (lstat(full, &st) == 0) return S_ISLNK(st.st_mode) ? 0 : 1;
  return errno == ENOENT ? 1 : 0;
}

}  // namespace archive_internal

int morvek_archive_path_is_safe(const char *name, const char *dest) {
  if (!name || !dest || !*dest) return 0;
  if (!name_is_lexically_safe(name)) return 0;
  char base[MORVEK_SYS_PATH_MAX];
  if (!archive_internal::resolve_base(dest, base)) return 0;
  return archive_internal::path_is_safe_in(name, base);
}

namespace archive_internal {

int symlink_is_safe_in(const char *link_name, const char *target, const char *base) {
  if (!link_name || !target || !base || !*target) return 0;
  if (target[0] == '/' || strchr(target, '\\')) return 0;
  if (is_letter(target[0]) && target[1] == ':') return 0;

  // The link's folder as components (the name passed the lexical rules).
  std::string_view name(link_name);
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t cut = name.rfind('/');
  std::string folder = cut == std::string_view::npos ? std::string() : std::string(name.substr(0, cut));

  std::string_view rest(target);
  size_t ups = 0;
  while (rest == ".." || rest.substr(0, 3) == "../") {
    ups++;
    rest.remove_prefix(rest.size() > 2 ? 3 : 2);
  }
  // What follows the leading ".." run must be plain segments.
  if (!rest.empty() && !name_is_lexically_safe(std::string(rest).c_str())) return 0;

  for (size_t i = 0; i < ups; i++) {
    if (folder.empty()) return 0;  // climbs above the destination
    size_t s = folder.rfind('/');
    folder = s == std::string::npos ? std::string() : folder.substr(0, s);
  }
  std::string joined = folder;
  if (!rest.empty()) joined = joined.empty() ? std::string(rest) : joined + "/" + std::string(rest);
  if (joined.empty()) return 1;  // the destination itself
  return path_is_safe_in(joined.c_str(), base);
}

}  // namespace archive_internal

int morvek_archive_symlink_is_safe(const char *link_name, const char *target, const char *dest) {
  char base[MORVEK_SYS_PATH_MAX];
  if (!dest || !archive_internal::resolve_base(dest, base)) return 0;
  return archive_internal::symlink_is_safe_in(link_name, target, base);
}

namespace {

bool ends_with_nocase(const char *name, const char *suffix) {
  size_t n = strlen(name), s = strlen(suffix);
  if (s > n) return false;
  return strcasecmp(name + n - s, suffix) == 0;
}

}  // namespace

int morvek_archive_kind_from_name(const char *name) {
  if (!name) return MORVEK_ARCHIVE_KIND_UNKNOWN;
  if (ends_with_nocase(name, ".7z")) return MORVEK_ARCHIVE_KIND_7Z;
  if (ends_with_nocase(name, ".zip")) return MORVEK_ARCHIVE_KIND_ZIP;
  static const char *const tar_suffixes[] = {".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.z",
                                             ".z",   ".tar.xz", ".txz", ".tar.zst", ".tzst"};
  for (const char *s : tar_suffixes)
    if (ends_with_nocase(name, s)) return MORVEK_ARCHIVE_KIND_TAR;
  return MORVEK_ARCHIVE_KIND_UNKNOWN;
}

const char *morvek_archive_format_from_name(const char *name) {
  if (!name) return nullptr;
  struct row {
    const char *suffix;
    const char *format;
  };
  // Longer suffixes first, so ".tar.gz" is not taken for ".gz"-less ".tar".
  static const row rows[] = {{".tar.bz2", "tar.bz2"}, {".tbz2", "tar.bz2"}, {".tar.zst", "tar.zst"},
                             {".tzst", "tar.zst"},    {".tar.Z", "tar.Z"},    {".Z", "tar.Z"},
                             {".tar.gz", "tar.gz"},   {".tgz", "tar.gz"},     {".tar.xz", "tar.xz"},
                             {".txz", "tar.xz"},      {".tar", "tar"},        {".zip", "zip"}};
  for (const row &r : rows)
    if (ends_with_nocase(name, r.suffix)) return r.format;
  return nullptr;
}
