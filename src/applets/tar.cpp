// tar: create, list, extract, compare, append to, update, catenate and delete
// from TAR archives through the archive library. Extraction never writes
// outside its destination (the library checks every member), a new archive
// replaces its target only when it is complete, and no excluded file is
// taken in. Messages go to standard error, listings to standard output.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar.h"
#include "compress/codec.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "words/usage.h"

namespace {

// ---- Options ----------------------------------------------------------------

enum tar_mode { MODE_NONE, MODE_CREATE, MODE_EXTRACT, MODE_LIST, MODE_DIFF, MODE_APPEND, MODE_CATENATE,
                MODE_UPDATE, MODE_DELETE };

constexpr size_t kMaxOperands = 512;

struct tar_opts_t {
  int mode = MODE_NONE;
  std::string archive;
  bool archive_set = false;
  std::string dir;
  int gzip = 0, bzip2 = 0, xz = 0, compress = 0, zstd = 0;
  int verbose = 0, keep = 0, no_recursion = 0, to_stdout = 0;
  std::vector<std::string> files_from;
  std::vector<std::string> excludes;
  int version = 0, help = 0;
  int strip = 0;
  int touch = 0;
  bool owner_set = false, group_set = false, mode_set = false, mtime_set = false;
  std::string owner, group, mode_text, mtime_text;
  int one_file_system = 0, null_names = 0;
  std::vector<std::string> operands;
};

// Names and files of the usual version-control systems.
const char *const s_vcs_names[] = {".git",   ".gitignore", ".gitattributes", ".gitmodules", ".svn",  ".hg",
                                   ".hgignore", ".hgtags", ".bzr",          ".bzrignore",  ".bzrtags", "CVS",
                                   ".cvsignore", "RCS",    "SCCS",          "_darcs",      ".arch-ids", "{arch}"};

// Key letters: their mode or flag.
struct key_row {
  char key;
  int mode;          // MODE_NONE when the key is a flag
  int tar_opts_t::*flag;
  int takes_arg;     // 'f', 'C', 'T'
};

const key_row s_keys[] = {
    {'c', MODE_CREATE, nullptr, 0},   {'x', MODE_EXTRACT, nullptr, 0}, {'t', MODE_LIST, nullptr, 0},
    {'d', MODE_DIFF, nullptr, 0},     {'r', MODE_APPEND, nullptr, 0},  {'u', MODE_UPDATE, nullptr, 0},
    {'A', MODE_CATENATE, nullptr, 0}, {'f', MODE_NONE, nullptr, 1},    {'C', MODE_NONE, nullptr, 1},
    {'T', MODE_NONE, nullptr, 1},     {'z', MODE_NONE, &tar_opts_t::gzip, 0},
    {'j', MODE_NONE, &tar_opts_t::bzip2, 0}, {'J', MODE_NONE, &tar_opts_t::xz, 0},
    {'Z', MODE_NONE, &tar_opts_t::compress, 0}, {'v', MODE_NONE, &tar_opts_t::verbose, 0},
    {'k', MODE_NONE, &tar_opts_t::keep, 0},  {'m', MODE_NONE, &tar_opts_t::touch, 0},
    {'O', MODE_NONE, &tar_opts_t::to_stdout, 0}, {'V', MODE_NONE, &tar_opts_t::version, 0},
    {'p', MODE_NONE, nullptr, 0},
};

// Long options.
enum long_kind { L_MODE, L_FLAG, L_UNFLAG, L_ARG, L_SOFT_ARG, L_IGNORE, L_IGNORE_ARG, L_REFUSE };

struct long_row {
  const char *name;
  long_kind kind;
  int mode;
  int tar_opts_t::*flag;
};

const long_row s_longs[] = {
    {"--create", L_MODE, MODE_CREATE, nullptr},     {"--extract", L_MODE, MODE_EXTRACT, nullptr},
    {"--get", L_MODE, MODE_EXTRACT, nullptr},       {"--list", L_MODE, MODE_LIST, nullptr},
    {"--diff", L_MODE, MODE_DIFF, nullptr},         {"--compare", L_MODE, MODE_DIFF, nullptr},
    {"--append", L_MODE, MODE_APPEND, nullptr},     {"--catenate", L_MODE, MODE_CATENATE, nullptr},
    {"--concatenate", L_MODE, MODE_CATENATE, nullptr}, {"--update", L_MODE, MODE_UPDATE, nullptr},
    {"--delete", L_MODE, MODE_DELETE, nullptr},
    {"--file", L_ARG, 0, nullptr},                  {"--directory", L_ARG, 0, nullptr},
    {"--files-from", L_ARG, 0, nullptr},            {"--exclude", L_ARG, 0, nullptr},
    {"--strip-components", L_ARG, 0, nullptr},      {"--exclude-from", L_ARG, 0, nullptr},
    {"--owner", L_SOFT_ARG, 0, nullptr},            {"--group", L_SOFT_ARG, 0, nullptr},
    {"--mode", L_SOFT_ARG, 0, nullptr},             {"--mtime", L_SOFT_ARG, 0, nullptr},
    {"--gzip", L_FLAG, 0, &tar_opts_t::gzip},       {"--bzip2", L_FLAG, 0, &tar_opts_t::bzip2},
    {"--xz", L_FLAG, 0, &tar_opts_t::xz},           {"--compress", L_FLAG, 0, &tar_opts_t::compress},
    {"--uncompress", L_FLAG, 0, &tar_opts_t::compress}, {"--zstd", L_FLAG, 0, &tar_opts_t::zstd},
    {"--verbose", L_FLAG, 0, &tar_opts_t::verbose}, {"--keep-old-files", L_FLAG, 0, &tar_opts_t::keep},
    {"--overwrite", L_UNFLAG, 0, &tar_opts_t::keep}, {"--no-recursion", L_FLAG, 0, &tar_opts_t::no_recursion},
    {"--recursion", L_UNFLAG, 0, &tar_opts_t::no_recursion}, {"--touch", L_FLAG, 0, &tar_opts_t::touch},
    {"--to-stdout", L_FLAG, 0, &tar_opts_t::to_stdout}, {"--version", L_FLAG, 0, &tar_opts_t::version},
    {"--help", L_FLAG, 0, &tar_opts_t::help},       {"--usage", L_FLAG, 0, &tar_opts_t::help},
    {"--null", L_FLAG, 0, &tar_opts_t::null_names}, {"--one-file-system", L_FLAG, 0, &tar_opts_t::one_file_system},
    {"--format", L_IGNORE_ARG, 0, nullptr},         {"--exclude-vcs", L_IGNORE, 0, nullptr},
    {"--exclude-vcs-ignores", L_REFUSE, 0, nullptr}, {"--dereference", L_REFUSE, 0, nullptr},
    {"--no-same-owner", L_IGNORE, 0, nullptr},      {"--same-owner", L_IGNORE, 0, nullptr},
    {"--numeric-owner", L_IGNORE, 0, nullptr},      {"--no-numeric-owner", L_IGNORE, 0, nullptr},
    {"--same-permissions", L_IGNORE, 0, nullptr},   {"--no-same-permissions", L_IGNORE, 0, nullptr},
    {"--no-overwrite-dir", L_IGNORE, 0, nullptr},   {"--overwrite-dir", L_IGNORE, 0, nullptr},
    {"--no-same-times", L_IGNORE, 0, nullptr},      {"--no-xattrs", L_IGNORE, 0, nullptr},
    {"--no-acls", L_IGNORE, 0, nullptr},            {"--no-selinux", L_IGNORE, 0, nullptr},
    {"--anchored", L_IGNORE, 0, nullptr},           {"--no-anchored", L_IGNORE, 0, nullptr},
    {"--wildcards", L_IGNORE, 0, nullptr},          {"--no-wildcards", L_IGNORE, 0, nullptr},
    {"--wildcards-match-slash", L_IGNORE, 0, nullptr}, {"--no-wildcards-match-slash", L_IGNORE, 0, nullptr},
    {"--no-dereference", L_IGNORE, 0, nullptr},     {"--hard-dereference", L_IGNORE, 0, nullptr},
};

// Parse outcome: -1 go on, else the exit status.
constexpr int kGoOn = -1;

int usage_error(const char *fmt, const char *text) {
  fprintf(stderr, fmt, text);
  return 2;
}

// Reads one pattern per line (CR and LF removed, empty lines skipped).
int read_patterns(const char *path, std::vector<std::string> &out) {
  FILE *f = fopen(path, "re");
  if (!f) {
    fprintf(stderr, "morvek tar: %s: %s\n", path, strerror(errno));
    return 2;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    std::string s(line, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) out.push_back(s);
  }
  free(line);
  fclose(f);
  return kGoOn;
}

int set_arg(tar_opts_t &o, const std::string &name, const char *value) {
  if (name == "--file") {
    o.archive = value;
    o.archive_set = true;
  } else if (name == "--directory") {
    o.dir = value;
  } else if (name == "--files-from") {
    o.files_from.emplace_back(value);
  } else if (name == "--exclude") {
    o.excludes.emplace_back(value);
  } else if (name == "--exclude-from") {
    return read_patterns(value, o.excludes);
  } else if (name == "--strip-components") {
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    if (!*value || *end || errno || v < 0 || v > INT_MAX)
      return usage_error("morvek tar: --strip-components: invalid number '%s'\n", value);
    o.strip = static_cast<int>(v);
  } else if (name == "--owner") {
    o.owner = value;
    o.owner_set = true;
  } else if (name == "--group") {
    o.group = value;
    o.group_set = true;
  } else if (name == "--mode") {
    o.mode_text = value;
    o.mode_set = true;
  } else if (name == "--mtime") {
    o.mtime_text = value;
    o.mtime_set = true;
  }
  return kGoOn;
}

int add_operand(tar_opts_t &o, const char *word) {
  if (o.operands.size() >= kMaxOperands) {
    fprintf(stderr, "morvek tar: too many operands\n");
    return 2;
  }
  o.operands.emplace_back(word);
  return kGoOn;
}

// One word of keys (a '-' word, or an old-style first word). *i may advance
// past the words that key arguments take.
int parse_keys(tar_opts_t &o, int argc, char **argv, int *i, const char *keys, bool dashed) {
  for (const char *p = keys; *p; p++) {
    if (*p == '?' && dashed) {
      o.help = 1;
      continue;
    }
    const key_row *row = nullptr;
    for (const key_row &k : s_keys)
      if (k.key == *p) row = &k;
    if (!row) {
      char c[2] = {*p, 0};
      return usage_error(dashed ? "morvek tar: invalid option \xe2\x80\x94 -%s\n" : "morvek tar: invalid key \xe2\x80\x94 %s\n", c);
    }
    if (row->mode != MODE_NONE) o.mode = row->mode;
    if (row->flag) o.*(row->flag) = 1;
    if (!row->takes_arg) continue;
    const char *value;
    if (p[1]) {
      value = p + 1;
    } else if (*i + 1 < argc) {
      value = argv[++*i];
    } else {
      char c[2] = {*p, 0};
      return usage_error("morvek tar: -%s: missing argument\n", c);
    }
    static const char *const s_long_of[] = {"--file", "--directory", "--files-from"};
    const char *name = *p == 'f' ? s_long_of[0] : *p == 'C' ? s_long_of[1] : s_long_of[2];
    int rc = set_arg(o, name, value);
    if (rc != kGoOn) return rc;
    break;  // the argument ends the word
  }
  return kGoOn;
}

int parse_long(tar_opts_t &o, int argc, char **argv, int *i) {
  std::string word = argv[*i];
  std::string name = word;
  const char *inline_value = nullptr;
  size_t eq = word.find('=');
  if (eq != std::string::npos) {
    name = word.substr(0, eq);
    inline_value = argv[*i] + eq + 1;
  }
  const long_row *row = nullptr;
  for (const long_row &l : s_longs)
    if (name == l.name) row = &l;
  if (!row || (inline_value && row->kind != L_ARG && row->kind != L_SOFT_ARG && row->kind != L_IGNORE_ARG))
    return usage_error("morvek tar: invalid option \xe2\x80\x94 %s\n", argv[*i]);
  switch (row->kind) {
    case L_MODE: o.mode = row->mode; break;
    case L_FLAG: o.*(row->flag) = 1; break;
    case L_UNFLAG: o.*(row->flag) = 0; break;
    case L_IGNORE:
      if (name == "--exclude-vcs")
        for (const char *v : s_vcs_names) o.excludes.emplace_back(v);
      break;
    case L_REFUSE: return usage_error("morvek tar: %s: not supported\n", name.c_str());
    case L_IGNORE_ARG:
      if (!inline_value && *i + 1 < argc) ++*i;
      break;
    case L_ARG:
    case L_SOFT_ARG: {
      const char *value = inline_value;
      if (!value) {
        if (*i + 1 < argc) {
          value = argv[++*i];
        } else if (row->kind == L_SOFT_ARG) {
          break;  // a missing owner, group, mode or mtime is ignored
        } else {
          return usage_error("morvek tar: %s: missing argument\n", name.c_str());
        }
      }
      return set_arg(o, name, value);
    }
  }
  return kGoOn;
}

int parse(tar_opts_t &o, int argc, char **argv) {
  bool operands_only = false;
  for (int i = 1; i < argc; i++) {
    const char *w = argv[i];
    int rc = kGoOn;
    if (operands_only) {
      rc = add_operand(o, w);
    } else if (strcmp(w, "--") == 0) {
      operands_only = true;
    } else if (strncmp(w, "--", 2) == 0 || strcmp(w, "-") == 0) {
      rc = parse_long(o, argc, argv, &i);
    } else if (w[0] == '-') {
      rc = parse_keys(o, argc, argv, &i, w + 1, true);
    } else if (i == 1 && strpbrk(w, "Acdrtux")) {
      rc = parse_keys(o, argc, argv, &i, w, false);
    } else {
      rc = add_operand(o, w);
    }
    if (rc != kGoOn) return rc;
  }
  return kGoOn;
}

// ---- Shared pieces --------------------------------------------------------------

struct run_t {
  tar_opts_t o;
  int status = 0;
  FILE *info = stdout;          // verbose names: stderr when the archive or data go to stdout
  std::string stripped_notice;  // the leading part already announced
};

bool operand_selects(const std::string &op, std::string_view name) {
  if (name == op) return true;
  if (!op.empty() && op.back() == '/' && name.substr(0, op.size()) == op) return true;
  return name.size() > op.size() && name.substr(0, op.size()) == op && name[op.size()] == '/';
}

bool excluded(const tar_opts_t &o, std::string_view name) {
  if (o.excludes.empty()) return false;
  std::string whole(name);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  size_t slash = whole.rfind('/');
  std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
  for (const std::string &p : o.excludes)
    if (fnmatch(p.c_str(), last.c_str(), 0) == 0 || fnmatch(p.c_str(), whole.c_str(), 0) == 0) return true;
  return false;
}

int compression_kind(const tar_opts_t &o, int *kind) {
  int flags = o.gzip + o.bzip2 + o.xz + o.compress + o.zstd;
  if (flags > 1) {
    fprintf(stderr, "morvek tar: conflicting compression options\n");
    return 2;
  }
  if (o.gzip) *kind = MORVEK_TAR_COMPRESS_GZIP;
  else if (o.bzip2) *kind = MORVEK_TAR_COMPRESS_BZIP2;
  else if (o.compress) *kind = MORVEK_TAR_COMPRESS_COMPRESS;
  else if (o.xz) *kind = MORVEK_TAR_COMPRESS_XZ;
  else if (o.zstd) *kind = MORVEK_TAR_COMPRESS_ZSTD;
  else {
    struct suffix_kind {
      const char *suffix;
      int kind;
    };
    static const suffix_kind s_suffixes[] = {
        {".tar.gz", 1}, {".tgz", 1}, {".tar.bz2", 2}, {".tbz2", 2}, {".tbz", 2}, {".tar.Z", 3},
        {".tar.z", 3},  {".taz", 3}, {".tar.xz", 4},  {".txz", 4},  {".tar.zst", 5}};
    *kind = 0;
    std::string_view a = o.archive;
    for (const suffix_kind &s : s_suffixes)
      if (a.size() > strlen(s.suffix) && a.ends_with(s.suffix)) *kind = s.kind;
  }
  return kGoOn;
}

bool archive_is_stdio(const tar_opts_t &o) { return !o.archive_set || o.archive.empty() || o.archive == "-"; }

// Half of physical memory: the most a compressed archive may decode to.
int64_t memory_cap() {
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<int64_t>(pages) * page / 2;
}

// A temporary file in the process's private folder; its descriptor or -1.
int make_temp(std::string &path) {
  char dir[4096];
  if (morvek_sys_tmpdir(dir, sizeof dir) != 0) {
    fprintf(stderr, "morvek tar: cannot create temp file: %s\n", strerror(errno ? errno : EIO));
    return -1;
  }
  std::string tmpl = std::string(dir) + "/morvek-tar-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = morvek_sys_mkstemps(buf.data(), 0);
  if (fd < 0) {
    fprintf(stderr, "morvek tar: cannot create temp file: %s\n", strerror(-fd));
    return -1;
  }
  path = buf.data();
  return fd;
}

bool write_fully(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Standard input copied into a temporary file, for the readers.
int spool_stdin(std::string &path) {
  int fd = make_temp(path);
  if (fd < 0) return 1;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "morvek tar: stdin: read error: %s\n", strerror(errno));
      close(fd);
      return 1;
    }
    if (n == 0) break;
    if (!write_fully(fd, buf.data(), static_cast<size_t>(n))) {
      fprintf(stderr, "morvek tar: %s: write error: %s\n", path.c_str(), strerror(errno));
      close(fd);
      return 1;
    }
  }
  close(fd);
  return 0;
}

struct temp_file {
  std::string path;
  ~temp_file() {
    if (!path.empty()) unlink(path.c_str());
  }
};

struct reader_box {
  morvek_arena_ptr arena{morvek_arena_new(4 << 20)};
  morvek_tar_reader_t *r = nullptr;
  temp_file spooled;
  ~reader_box() { morvek_tar_close(r); }
};

int open_archive(run_t &run, reader_box &box) {
  if (!box.arena) {
    fprintf(stderr, "morvek tar: out of memory\n");
    return 1;
  }
  std::string path = run.o.archive;
  if (archive_is_stdio(run.o)) {
    int rc = spool_stdin(box.spooled.path);
    if (rc) return rc;
    path = box.spooled.path;
  }
  int64_t cap = memory_cap();
  int rc = morvek_tar_open_ex(path.c_str(), box.arena.get(), cap, &box.r);
  const char *label = archive_is_stdio(run.o) ? "stdin" : run.o.archive.c_str();
  if (rc == MORVEK_ERR_ARCHIVE_LIMIT) {
    fprintf(stderr, "morvek tar: %s: decoded archive exceeds %llu bytes (memory limit)\n", label,
            static_cast<unsigned long long>(cap));
    return 1;
  }
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", label, morvek_archive_strerror(rc));
    return 1;
  }
  morvek_tar_set_mtime_restore(box.r, run.o.touch ? 0 : 1);
  return 0;
}

bool is_dir_entry(const morvek_tar_entry_t &e) { return e.typeflag == '5'; }

const char *dir_slash(const morvek_tar_entry_t &e) {
  size_t n = strlen(e.name);
  return is_dir_entry(e) && (n == 0 || e.name[n - 1] != '/') ? "/" : "";
}

// Selection by operands and excludes; records which operands matched.
struct selector {
  const tar_opts_t &o;
  std::vector<char> matched;
  explicit selector(const tar_opts_t &opts) : o(opts), matched(opts.operands.size(), 0) {}
  bool select(std::string_view name) {
    bool any = o.operands.empty();
    for (size_t k = 0; k < o.operands.size(); k++)
      if (operand_selects(o.operands[k], name)) {
        matched[k] = 1;
        any = true;
      }
    return any && !excluded(o, name);
  }
  bool none_matched() const {
    if (o.operands.empty()) return false;
    for (char m : matched)
      if (m) return false;
    return true;
  }
};

int no_match() {
  fprintf(stderr, "morvek tar: no entries matched the requested member names\n");
  return 2;
}

// ---- Extract -----------------------------------------------------------------

struct extract_ctx {
  run_t *run;
  selector *sel;
  std::string name;  // the stripped name of the entry in hand
};

int extract_select(const morvek_tar_entry_t *e, const char **name, void *context) {
  auto *c = static_cast<extract_ctx *>(context);
  if (!c->sel->select(e->name)) return 0;
  int strip = c->run->o.strip;
  if (strip > 0) {
    std::string_view n = e->name;
    for (int k = 0; k < strip; k++) {
      size_t slash = n.find('/');
      if (slash == std::string_view::npos) return 0;
      n.remove_prefix(slash + 1);
    }
    if (n.empty()) return 0;
    c->name.assign(n);
    *name = c->name.c_str();
  }
  return 1;
}

void extract_done(const morvek_tar_entry_t *e, const char *name, int rc, void *context) {
  auto *c = static_cast<extract_ctx *>(context);
  if (c->run->o.verbose) {
    size_t n = strlen(name);
    fprintf(c->run->info, "%s%s\n", name, is_dir_entry(*e) && (n == 0 || name[n - 1] != '/') ? "/" : "");
  }
  if (rc && rc != MORVEK_CODEC_EINTR) {
    fprintf(stderr, "morvek tar: %s: %s\n", name, morvek_archive_strerror(rc));
    c->run->status = 1;
  }
}

int stdout_sink(const uint8_t *p, size_t n, void *) {
  return fwrite(p, 1, n, stdout) == n ? 0 : -EIO;
}

int do_extract(run_t &run) {
  const tar_opts_t &o = run.o;
  std::string dest = o.dir.empty() ? "." : o.dir;
  if (!o.to_stdout && morvek_sys_mkdir_p(dest.c_str(), 0755) != 0) {
    struct stat st;
    if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "morvek tar: cannot create destination %s: %s\n", dest.c_str(), strerror(errno));
      return 1;
    }
  }
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  selector sel(o);
  if (o.to_stdout) {
    run.info = stderr;
    uint32_t count = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
    for (uint32_t i = 0; i < count; i++) {
      if (morvek_intr_check()) {
        fprintf(stderr, "morvek tar: interrupted\n");
        return 1;
      }
      if (!sel.select(e[i].name)) continue;
      if (e[i].typeflag != '0' && e[i].typeflag != '\0' && e[i].typeflag != '7') continue;
      if (o.verbose) fprintf(run.info, "%s\n", e[i].name);
      int r = morvek_tar_entry_read(box.r, &e[i], stdout_sink, nullptr);
      if (r) {
        fprintf(stderr, "morvek tar: %s: %s\n", e[i].name, morvek_archive_strerror(r));
        run.status = 1;
      }
    }
    if (fflush(stdout) != 0) {
      fprintf(stderr, "morvek tar: stdout: write error: %s\n", strerror(errno));
      run.status = 1;
    }
  } else {
    extract_ctx ctx{&run, &sel, {}};
    morvek_tar_extract_ops_t ops{extract_select, extract_done, &ctx};
    rc = morvek_tar_extract_select(box.r, dest.c_str(), o.keep ? 0 : 1, 0, &ops);
    if (rc == MORVEK_CODEC_EINTR) {
      fprintf(stderr, "morvek tar: interrupted\n");
      return 1;
    }
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- List ---------------------------------------------------------------------

void mode_string(const morvek_tar_entry_t &e, char out[11]) {
  static const char s_types[] = "hl--d";
  out[0] = e.typeflag >= '1' && e.typeflag <= '5' ? s_types[e.typeflag - '1'] : '-';
  static const char s_rwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out[1 + i] = (e.mode & (0400u >> i)) ? s_rwx[i] : '-';
  out[10] = '\0';
}

int do_list(run_t &run) {
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  selector sel(run.o);
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  for (uint32_t i = 0; i < count; i++) {
    if (!sel.select(e[i].name)) continue;
    if (!run.o.verbose) {
      printf("%s%s\n", e[i].name, dir_slash(e[i]));
      continue;
    }
    char mode[11];
    mode_string(e[i], mode);
    char when[32];
    time_t t = static_cast<time_t>(e[i].mtime);
    struct tm tm;
    if (!localtime_r(&t, &tm) || strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm) == 0)
      snprintf(when, sizeof when, "%16s", "");
    printf("%s %u/%u %8llu %s %s%s", mode, e[i].uid, e[i].gid, static_cast<unsigned long long>(e[i].size), when,
           e[i].name, dir_slash(e[i]));
    if (e[i].typeflag == '2') printf(" -> %s", e[i].linkname ? e[i].linkname : "");
    printf("\n");
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- Diff ---------------------------------------------------------------------

struct compare_ctx {
  int fd;
  bool differ;
  std::vector<uint8_t> buf;
};

int compare_sink(const uint8_t *p, size_t n, void *context) {
  auto *c = static_cast<compare_ctx *>(context);
  while (n && !c->differ) {
    size_t want = n > 8192 ? 8192 : n;
    c->buf.resize(want);
    ssize_t got = read(c->fd, c->buf.data(), want);
    if (got <= 0 || memcmp(c->buf.data(), p, static_cast<size_t>(got)) != 0) {
      c->differ = true;
      break;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

int do_diff(run_t &run) {
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  std::string base = run.o.dir.empty() ? "." : run.o.dir;
  selector sel(run.o);
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  for (uint32_t i = 0; i < count; i++) {
    if (morvek_intr_check()) {
      fprintf(stderr, "morvek tar: interrupted\n");
      return 1;
    }
    if (!sel.select(e[i].name)) continue;
    std::string path = base + "/" + e[i].name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      fprintf(stderr, "morvek tar: %s: Warning: Cannot stat: %s\n", e[i].name, strerror(errno));
      run.status = 1;
      continue;
    }
    char type = e[i].typeflag;
    bool regular = type == '0' || type == '\0' || type == '7';
    bool differs = false;
    auto report = [&](const char *what) {
      printf("%s: %s\n", e[i].name, what);
      differs = true;
    };
    if ((type == '5' && !S_ISDIR(st.st_mode)) || (type == '2' && !S_ISLNK(st.st_mode)) ||
        (regular && !S_ISREG(st.st_mode))) {
      report("Type differs");
    } else if (type == '2') {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      const char *want = e[i].linkname ? e[i].linkname : "";
      if (n < 0 || static_cast<size_t>(n) != strlen(want) || memcmp(target, want, static_cast<size_t>(n)) != 0)
        report("Symlink differs");
    } else if (regular && static_cast<uint64_t>(st.st_size) != e[i].size) {
      report("Size differs");
    }
    if (!differs && (regular || type == '2' || type == '5')) {
      int64_t delta = static_cast<int64_t>(st.st_mtime) - e[i].mtime;
      if (delta > 1 || delta < -1) report("Mod time differs");
    }
    if (!differs && regular) {
      compare_ctx c{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW), false, {}};
      if (c.fd < 0) {
        fprintf(stderr, "morvek tar: %s: Warning: Cannot open: %s\n", e[i].name, strerror(errno));
        run.status = 1;
        continue;
      }
      int r = morvek_tar_entry_read(box.r, &e[i], compare_sink, &c);
      uint8_t extra;
      if (!c.differ && read(c.fd, &extra, 1) > 0) c.differ = true;  // the file grew
      close(c.fd);
      if (r) {
        fprintf(stderr, "morvek tar: %s: %s\n", e[i].name, morvek_archive_strerror(r));
        run.status = 1;
        continue;
      }
      if (c.differ) report("Contents differ");
    }
    if (differs) {
      run.status = 1;
    } else if (run.o.verbose) {
      printf("%s\n", e[i].name);
    }
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- Create, append, update -----------------------------------------------------------

// Operand names lose their leading '/' and "../" parts, announced once.
std::string member_name(run_t &run, const std::string &operand) {
  size_t at = 0;
  for (;;) {
    if (at < operand.size() && operand[at] == '/') {
      at++;
    } else if (operand.compare(at, 3, "../") == 0) {
      at += 3;
    } else if (operand.compare(at, std::string::npos, "..") == 0) {
      at += 2;
    } else {
      break;
    }
  }
  if (at == 0) return operand;
  std::string lead = operand.substr(0, at);
  if (run.stripped_notice.empty()) {
    fprintf(stderr, "morvek tar: removing leading '%s' from member names\n", lead.c_str());
    run.stripped_notice = lead;
  }
  return operand.substr(at);
}

struct add_ctx {
  run_t *run;
  morvek_tar_writer_t *w;
  const std::map<std::string, int64_t> *archived;  // update: name to newest mtime
};

bool is_current(const add_ctx &c, const std::string &name, const char *disk) {
  if (!c.archived) return false;
  std::string key = name;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  auto it = c.archived->find(key);
  if (it == c.archived->end()) return false;
  struct stat st;
  if (lstat(disk, &st) != 0) return false;
  return it->second >= static_cast<int64_t>(st.st_mtime);
}

int walk_filter(const char *disk, const char *member, int is_dir, void *context) {
  auto *c = static_cast<add_ctx *>(context);
  if (excluded(c->run->o, member)) {
    if (c->run->o.verbose) fprintf(c->run->info, "%s (excluded)\n", member);
    return 0;
  }
  if (!is_dir && is_current(*c, member, disk)) return 0;
  return 1;
}

void walk_added(const char *member, void *context) {
  auto *c = static_cast<add_ctx *>(context);
  if (c->run->o.verbose) fprintf(c->run->info, "%s\n", member);
}

void add_operand_member(add_ctx &c, const std::string &operand) {
  run_t &run = *c.run;
  struct stat st;
  if (lstat(operand.c_str(), &st) != 0) {
    fprintf(stderr, "morvek tar: %s: %s\n", operand.c_str(), strerror(errno));
    run.status = 1;
    return;
  }
  std::string name = member_name(run, operand);
  if (excluded(run.o, name.empty() ? operand : name)) return;
  if (morvek_tar_writer_is_own(c.w, st.st_dev, st.st_ino)) return;
  int rc = 0;
  bool added = true;
  if (S_ISDIR(st.st_mode)) {
    if (run.o.no_recursion) {
      rc = morvek_tar_writer_add_dir_from(c.w, name.empty() ? "." : name.c_str(), operand.c_str());
    } else {
      morvek_tar_walk_t walk{walk_filter, walk_added, &c, run.o.one_file_system};
      rc = morvek_tar_writer_add_tree_ex(c.w, operand.c_str(), name.c_str(), &walk);
      added = false;  // the walk names its members itself
    }
  } else if (is_current(c, name, operand.c_str())) {
    return;
  } else if (S_ISREG(st.st_mode)) {
    rc = morvek_tar_writer_add_file(c.w, name.c_str(), operand.c_str());
  } else if (S_ISLNK(st.st_mode)) {
    rc = morvek_tar_writer_add_symlink(c.w, name.c_str(), operand.c_str());
  } else {
    return;  // devices, pipes and sockets are not archived
  }
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", operand.c_str(), morvek_archive_strerror(rc == -EINTR ? -4 : rc));
    run.status = 1;
    return;
  }
  if (added && run.o.verbose) fprintf(run.info, "%s\n", name.c_str());
}

// "name:id", all digits (an id), or a name.
void parse_owner(const std::string &text, int32_t *id, char *name) {
  size_t colon = text.find(':');
  std::string n = text, digits;
  if (colon != std::string::npos) {
    n = text.substr(0, colon);
    digits = text.substr(colon + 1);
  } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    n.clear();
    digits = text;
  }
  *id = digits.empty() ? 0 : static_cast<int32_t>(strtol(digits.c_str(), nullptr, 10));
  snprintf(name, 32, "%.31s", n.c_str());
}

void apply_overrides(const tar_opts_t &o, morvek_tar_writer_t *w) {
  if (o.owner_set) {
    w->over.owner_set = 1;
    parse_owner(o.owner, &w->over.uid, w->over.uname);
  }
  if (o.group_set) {
    w->over.group_set = 1;
    parse_owner(o.group, &w->over.gid, w->over.gname);
  }
  if (o.mode_set) {
    w->over.mode_set = 1;
    w->over.mode = static_cast<int32_t>(strtol(o.mode_text.c_str(), nullptr, 8));
  }
  if (o.mtime_set) {
    w->over.mtime_set = 1;
    const char *t = o.mtime_text.c_str();
    if (*t == '@') t++;
    w->over.mtime = strtoll(t, nullptr, 10);
  }
}

// -T names: lines (CR and LF removed) or, with --null, NUL-terminated names.
int read_files_from(run_t &run) {
  for (const std::string &path : run.o.files_from) {
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "re");
    if (!f) {
      fprintf(stderr, "morvek tar: %s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getdelim(&line, &cap, run.o.null_names ? '\0' : '\n', f)) >= 0) {
      std::string s(line, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\0')) s.pop_back();
      if (!s.empty()) run.o.operands.push_back(s);
    }
    free(line);
    if (f != stdin) fclose(f);
  }
  return 0;
}

// Copies a finished temporary archive to standard output.
int copy_to_stdout(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) {
    fprintf(stderr, "morvek tar: cannot reopen %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::vector<uint8_t> buf(65536);
  size_t n;
  int status = 0;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
    if (fwrite(buf.data(), 1, n, stdout) != n) {
      fprintf(stderr, "morvek tar: stdout: write error: %s\n", strerror(errno));
      status = 1;
      break;
    }
  if (status == 0 && ferror(f)) {
    fprintf(stderr, "morvek tar: %s: read error: %s\n", path.c_str(), strerror(errno));
    status = 1;
  }
  if (status == 0 && fflush(stdout) != 0) {
    fprintf(stderr, "morvek tar: stdout: write error: %s\n", strerror(errno));
    status = 1;
  }
  fclose(f);
  return status;
}

// An absolute form of the archive path, taken before -C changes the folder.
int absolute_archive(std::string &path) {
  char buf[4096];
  if (morvek_sys_realpath(path.c_str(), buf) == 0) {
    path = buf;
  } else if (path[0] != '/') {
    if (!getcwd(buf, sizeof buf)) {
      fprintf(stderr, "morvek tar: getcwd: %s\n", strerror(errno));
      return 1;
    }
    path = std::string(buf) + "/" + path;
  }
  if (path.size() > 4095) {
    fprintf(stderr, "morvek tar: archive path too long\n");
    return 1;
  }
  return 0;
}

int enter_dir(const tar_opts_t &o) {
  if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) {
    fprintf(stderr, "morvek tar: cannot chdir to %s: %s\n", o.dir.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

void add_operands(run_t &run, add_ctx &c) {
  for (const std::string &op : run.o.operands) {
    if (morvek_intr_check()) {
      fprintf(stderr, "morvek tar: interrupted\n");
      run.status = 1;
      break;
    }
    add_operand_member(c, op);
  }
}

int do_create(run_t &run, int kind) {
  tar_opts_t &o = run.o;
  if (read_files_from(run)) return 1;
  if (o.operands.empty()) {
    fprintf(stderr, "morvek tar: refusing to create an empty archive (no operands)\n");
    return 2;
  }
  bool to_stdout = archive_is_stdio(o);
  temp_file out;
  std::string target = o.archive;
  if (to_stdout) {
    run.info = stderr;
    int fd = make_temp(out.path);
    if (fd < 0) return 1;
    close(fd);
    target = out.path;
  } else if (!o.dir.empty() && absolute_archive(target)) {
    return 1;
  }
  if (enter_dir(o)) return 1;
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_open(&w, target.c_str(), kind);
  if (rc) {
    fprintf(stderr, "morvek tar: cannot create archive: %s\n", morvek_archive_strerror(rc));
    return 1;
  }
  apply_overrides(o, &w);
  add_ctx c{&run, &w, nullptr};
  add_operands(run, c);
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    fprintf(stderr, "morvek tar: finalize failed: %s\n", morvek_archive_strerror(rc));
    return 1;
  }
  if (to_stdout && run.status == 0) return copy_to_stdout(out.path);
  return run.status;
}

int do_append(run_t &run, bool update) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    fprintf(stderr, "morvek tar: -r/-u requires an archive file (not stdin)\n");
    return 2;
  }
  if (read_files_from(run)) return 1;
  std::map<std::string, int64_t> archived;
  if (update) {
    reader_box box;
    if (box.arena && morvek_tar_open(o.archive.c_str(), box.arena.get(), &box.r) == 0) {
      uint32_t count = 0;
      const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
      for (uint32_t i = 0; i < count; i++) {
        std::string key = e[i].name;
        while (key.size() > 1 && key.back() == '/') key.pop_back();
        auto it = archived.find(key);
        if (it == archived.end() || it->second < e[i].mtime) archived[key] = e[i].mtime;
      }
    }
  }
  std::string target = o.archive;
  if (!o.dir.empty() && absolute_archive(target)) return 1;
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_append(&w, target.c_str());
  if (rc == MORVEK_ERR_ARCHIVE_UNSUPPORTED) {
    fprintf(stderr, "morvek tar: cannot append to compressed archive %s\n", o.archive.c_str());
    return 1;
  }
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  if (enter_dir(o)) {
    morvek_tar_writer_close(&w);
    return 1;
  }
  apply_overrides(o, &w);
  add_ctx c{&run, &w, update ? &archived : nullptr};
  add_operands(run, c);
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  return run.status;
}

// End of an archive's last member (headers and data), from its entry list.
uint64_t members_end(const morvek_tar_entry_t *e, uint32_t count) {
  if (count == 0) return 0;
  const morvek_tar_entry_t &last = e[count - 1];
  return last.header_offset + 512 + (last.size + 511) / 512 * 512;
}

int do_catenate(run_t &run) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    fprintf(stderr, "morvek tar: -A requires an archive file (not stdin)\n");
    return 2;
  }
  if (o.operands.empty()) {
    fprintf(stderr, "morvek tar: -A requires at least one tar file to append\n");
    return 2;
  }
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_append(&w, o.archive.c_str());
  if (rc == MORVEK_ERR_ARCHIVE_UNSUPPORTED) {
    fprintf(stderr, "morvek tar: cannot append to compressed archive %s\n", o.archive.c_str());
    return 1;
  }
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  for (const std::string &op : o.operands) {
    // The operand's members end where its scan says, not at the first zero
    // block: a member's data may hold zero blocks.
    reader_box box;
    rc = box.arena ? morvek_tar_open(op.c_str(), box.arena.get(), &box.r) : -ENOMEM;
    if (rc == 0 && morvek_tar_kind(box.r) != MORVEK_TAR_COMPRESS_NONE) rc = MORVEK_ERR_ARCHIVE_UNSUPPORTED;
    if (rc) {
      fprintf(stderr, "morvek tar: %s: %s\n", op.c_str(), morvek_archive_strerror(rc));
      run.status = 1;
      continue;
    }
    uint32_t count = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
    uint64_t end = members_end(e, count);
    FILE *f = fopen(op.c_str(), "rbe");
    bool ok = f != nullptr;
    std::vector<uint8_t> buf(8192);
    for (uint64_t done = 0; ok && done < end;) {
      size_t want = end - done > buf.size() ? buf.size() : static_cast<size_t>(end - done);
      size_t n = fread(buf.data(), 1, want, f);
      if (n == 0) {
        // Data cut short at the end: pad, as readers of the original would see zeros.
        memset(buf.data(), 0, want);
        n = want;
      }
      ok = fwrite(buf.data(), 1, n, w.stream) == n;
      w.bytes_written += static_cast<int64_t>(n);
      done += n;
    }
    if (f) fclose(f);
    if (!ok) {
      fprintf(stderr, "morvek tar: write error appending %s\n", op.c_str());
      run.status = 1;
      break;
    }
    if (o.verbose) printf("%s\n", op.c_str());
  }
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  return run.status;
}

bool pcopy(int in, int out, uint64_t from, uint64_t len) {
  std::vector<uint8_t> buf(65536);
  while (len) {
    size_t want = len > buf.size() ? buf.size() : static_cast<size_t>(len);
    ssize_t n = pread(in, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      memset(buf.data(), 0, want);  // data cut short: zeros, as the reader sees them
      n = static_cast<ssize_t>(want);
    }
    if (!write_fully(out, buf.data(), static_cast<size_t>(n))) return false;
    from += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

int do_delete(run_t &run, int kind) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    fprintf(stderr, "morvek tar: --delete requires an archive file (not stdin)\n");
    return 2;
  }
  if (kind != MORVEK_TAR_COMPRESS_NONE) {
    fprintf(stderr, "morvek tar: --delete is not supported on compressed archives\n");
    return 1;
  }
  reader_box box;
  int rc = box.arena ? morvek_tar_open(o.archive.c_str(), box.arena.get(), &box.r) : -ENOMEM;
  if (rc) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  if (morvek_tar_kind(box.r) != MORVEK_TAR_COMPRESS_NONE) {
    fprintf(stderr, "morvek tar: --delete is not supported on compressed archives\n");
    return 1;
  }
  int in = open(o.archive.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), strerror(errno));
    if (in >= 0) close(in);
    return 1;
  }
  char temp[4120];
  int out = morvek_tar_sibling_create(o.archive.c_str(), temp, sizeof temp);
  if (out < 0) {
    fprintf(stderr, "morvek tar: cannot create temp %s: %s\n", temp[0] ? temp : o.archive.c_str(), strerror(-out));
    close(in);
    return 1;
  }
  // Each member owns the span from the end of the one before: its pax and
  // long-name headers go with it.
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  bool ok = true;
  uint64_t span_start = 0;
  for (uint32_t i = 0; i < count && ok; i++) {
    uint64_t end = e[i].header_offset + 512 + (e[i].size + 511) / 512 * 512;
    bool drop = false;
    for (const std::string &op : o.operands)
      if (operand_selects(op, e[i].name)) drop = true;
    if (drop) {
      if (o.verbose) printf("Deleting %s\n", e[i].name);
    } else {
      ok = pcopy(in, out, span_start, end - span_start);
    }
    span_start = end;
  }
  static const uint8_t zeros[1024] = {0};
  if (ok) ok = write_fully(out, zeros, sizeof zeros);
  if (ok) ok = fchmod(out, st.st_mode & 07777) == 0 && fsync(out) == 0;
  int err = errno;
  if (close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  close(in);
  if (!ok) {
    fprintf(stderr, "morvek tar: %s: %s\n", o.archive.c_str(), strerror(err));
    unlink(temp);
    return 1;
  }
  if (rename(temp, o.archive.c_str()) != 0) {
    fprintf(stderr, "morvek tar: cannot replace %s: %s\n", o.archive.c_str(), strerror(errno));
    unlink(temp);
    return 1;
  }
  return 0;
}

int run_tar(int argc, char **argv) {
  run_t run;
  int rc = parse(run.o, argc, argv);
  if (rc != kGoOn) return rc;
  if (run.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (run.o.help) {
    morvek_cli_print_subcommand_help(stdout, nullptr, "tar");
    return 0;
  }
  if (run.o.mode == MODE_NONE) {
    fprintf(stderr,
            "morvek tar: you must specify one of -c, -x, -t, -d, -r, -A, -u or --delete\n"
            "Try `morvek tar --help' for more information.\n");
    return 2;
  }
  int kind = 0;
  rc = compression_kind(run.o, &kind);
  if (rc != kGoOn) return rc;
  switch (run.o.mode) {
    case MODE_CREATE: return do_create(run, kind);
    case MODE_EXTRACT: return do_extract(run);
    case MODE_LIST: return do_list(run);
    case MODE_DIFF: return do_diff(run);
    case MODE_APPEND: return do_append(run, false);
    case MODE_UPDATE: return do_append(run, true);
    case MODE_CATENATE: return do_catenate(run);
    default: return do_delete(run, kind);
  }
}

}  // namespace

// Entry of the word "tar"; argv[0] is the word itself.
int morvek_tar_main(int argc, char **argv);
int morvek_tar_main(int argc, char **argv) {
  try {
    return run_tar(argc, argv);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "morvek tar: out of memory\n");
    return 1;
  }
}
