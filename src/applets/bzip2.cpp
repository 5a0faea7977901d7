// bzip2, bunzip2 and bzcat: whole-file compression and decompression with
// the bzip2 codec. An output appears under its final name only once it is
// complete, and an input is removed only after its output is in place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "applets/applet_io.h"
#include "words/usage.h"
#include "compress/bzip2.h"
#include "runtime/core/arena.h"

int morvek_bzip2_run(int argc, char **argv, int index, int decompress, int to_stdout);
int morvek_bzip2_main(int argc, char **argv);
int morvek_bunzip2_main(int argc, char **argv);
int morvek_bzcat_main(int argc, char **argv);

namespace {

constexpr size_t kMaxOperands = 256;
constexpr size_t kMaxPath = 4095;
constexpr size_t kChunk = 65536;

struct bz_options {
  int force, keep, test, to_stdout, verbose, quiet, small, decompress, level, version, license, help;
};

enum opt_kind {
  OPT_FORCE, OPT_KEEP, OPT_TEST, OPT_STDOUT, OPT_VERBOSE, OPT_QUIET, OPT_SMALL,
  OPT_DECOMPRESS, OPT_COMPRESS, OPT_VERSION, OPT_LICENSE, OPT_FAST, OPT_BEST, OPT_HELP, OPT_LEVEL,
};

struct opt_row {
  const char *text;
  opt_kind kind;
};

const opt_row s_options[] = {
    {"-f", OPT_FORCE},        {"--force", OPT_FORCE},           {"-k", OPT_KEEP},
    {"--keep", OPT_KEEP},     {"-t", OPT_TEST},                 {"--test", OPT_TEST},
    {"-c", OPT_STDOUT},       {"--stdout", OPT_STDOUT},         {"--to-stdout", OPT_STDOUT},
    {"-v", OPT_VERBOSE},      {"--verbose", OPT_VERBOSE},       {"-q", OPT_QUIET},
    {"--quiet", OPT_QUIET},   {"-s", OPT_SMALL},                {"--small", OPT_SMALL},
    {"-d", OPT_DECOMPRESS},   {"--decompress", OPT_DECOMPRESS}, {"--uncompress", OPT_DECOMPRESS},
    {"-z", OPT_COMPRESS},     {"--compress", OPT_COMPRESS},     {"-V", OPT_VERSION},
    {"--version", OPT_VERSION}, {"-L", OPT_LICENSE},            {"--license", OPT_LICENSE},
    {"--fast", OPT_FAST},     {"--best", OPT_BEST},             {"-h", OPT_HELP},
    {"--help", OPT_HELP},
};

// Applies one option word; false when it is not one.
bool apply_option(const char *a, bz_options &o) {
  if (a[0] == '-' && a[1] >= '1' && a[1] <= '9' && a[2] == '\0') {
    o.level = a[1] - '0';
    return true;
  }
  for (const opt_row &r : s_options) {
    if (strcmp(r.text, a) != 0) continue;
    switch (r.kind) {
      case OPT_FORCE: o.force = 1; break;
      case OPT_KEEP: o.keep = 1; break;
      case OPT_TEST: o.test = 1; break;
      case OPT_STDOUT: o.to_stdout = 1; break;
      case OPT_VERBOSE: o.verbose = 1; break;
      case OPT_QUIET: o.quiet = 1; break;
      case OPT_SMALL: o.small = 1; break;
      case OPT_DECOMPRESS: o.decompress = 1; break;
      case OPT_COMPRESS: o.decompress = 0; break;
      case OPT_VERSION: o.version = 1; break;
      case OPT_LICENSE: o.license = 1; break;
      case OPT_FAST: o.level = 1; break;
      case OPT_BEST: o.level = 9; break;
      case OPT_HELP: o.help = 1; break;
      case OPT_LEVEL: break;
    }
    return true;
  }
  return false;
}

// The bunzip2 texts of the codec's codes; anything else is a system error.
const char *decode_error_text(int rc) {
  if (rc <= MORVEK_ERR_BZIP2_MAGIC && rc >= MORVEK_ERR_BZIP2_BWT) return morvek_codec_error_text(rc);
  return strerror(-rc);
}

int write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    size_t step = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    ssize_t w = write(fd, p, step);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (w == 0) return -EIO;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

struct run_ctx {
  bz_options o;
  const char *label;  // "morvek bzip2", "morvek bunzip2" or "morvek bzcat"
};

// Reads a whole input (the operand, or standard input for "-"). 0 or 1.
int read_input(const char *name, bool is_stdin, std::vector<uint8_t> &buf) {
  int fd = is_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "morvek bzip2: %s: %s\n", name, strerror(errno));
    return 1;
  }
  int result = 0;
  size_t len = 0;
  try {
    buf.resize(kChunk);
    for (;;) {
      if (morvek_intr_check()) {
        fprintf(stderr, "morvek bzip2: %s: interrupted\n", name);
        result = 1;
        break;
      }
      if (buf.size() - len < kChunk) buf.resize(buf.size() * 2);
      ssize_t r = read(fd, buf.data() + len, kChunk);
      if (r < 0) {
        if (errno == EINTR) continue;  // the flag is checked at the top
        fprintf(stderr, "morvek bzip2: %s: read error: %s\n", name, strerror(errno));
        result = 1;
        break;
      }
      if (r == 0) break;
      len += static_cast<size_t>(r);
    }
    buf.resize(len);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "morvek bzip2: %s: out of memory\n", name);
    result = 1;
  }
  if (!is_stdin) close(fd);
  return result;
}

// Puts a finished temporary in place: mode, close, rename. 0 or 1.
int finish_temp(morvek_applet_temp_t &t, const std::string &target, mode_t mode, const char *who) {
  int rc = morvek_applet_temp_close(&t, mode, false);
  if (rc) {
    fprintf(stderr, "%s: %s: write error: %s\n", who, t.path.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (rename(t.path.c_str(), target.c_str()) != 0) {
    fprintf(stderr, "%s: cannot rename %s -> %s: %s\n", who, t.path.c_str(), target.c_str(), strerror(errno));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  t.path.clear();
  return 0;
}

int write_stdout(const uint8_t *p, uint64_t n, const char *name, const char *who) {
  if ((n && fwrite(p, 1, n, stdout) != n) || fflush(stdout) != 0) {
    fprintf(stderr, "%s: %s: write error: %s\n", who, name, strerror(errno ? errno : EIO));
    return 1;
  }
  return 0;
}

int compress_one(run_ctx &c, const char *name, bool is_stdin, mode_t mode) {
  const bz_options &o = c.o;
  std::vector<uint8_t> in;
  if (read_input(name, is_stdin, in)) return 1;
  const bool to_stdout = o.to_stdout || is_stdin;
  std::string target;
  morvek_applet_temp_t t;
  if (!to_stdout) {
    target = std::string(name) + ".bz2";
    if (target.size() > kMaxPath) {
      fprintf(stderr, "morvek bzip2: %s: path too long for output\n", name);
      return 1;
    }
    struct stat st;
    if (!o.force && lstat(target.c_str(), &st) == 0) {
      if (!o.quiet) fprintf(stderr, "morvek bzip2: %s already exists; not compressed (use -f)\n", target.c_str());
      return 1;
    }
    int rc = morvek_applet_temp_create(target, &t);
    if (rc) {
      fprintf(stderr, "morvek bzip2: cannot create %s: %s\n", target.c_str(), strerror(-rc));
      return 1;
    }
  }
  morvek_arena_ptr arena(morvek_arena_new(4u << 20));
  if (!arena) {
    fprintf(stderr, "morvek bzip2: out of memory\n");
    morvek_applet_temp_discard(&t);
    return 1;
  }
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  int rc = morvek_bzip2_compress(in.data(), in.size(), o.level, arena.get(), &out, &out_len);
  if (rc) {
    fprintf(stderr, "morvek bzip2: %s: compression error: %s\n", name, strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (to_stdout) return write_stdout(out, out_len, name, "morvek bzip2");
  rc = write_all(t.fd, out, out_len);
  if (rc) {
    fprintf(stderr, "morvek bzip2: %s: write error: %s\n", target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (finish_temp(t, target, mode, "morvek bzip2")) return 1;
  if (!o.keep) unlink(name);
  if (o.verbose) {
    double saved = in.empty() ? 0.0 : 100.0 - static_cast<double>(out_len) * 100.0 / static_cast<double>(in.size());
    fprintf(stderr, "%s: %.1f%%\n", name, saved);
  }
  return 0;
}

// Output name for decompression: ".tbz2" and ".tbz" become ".tar", ".bz2"
// and ".bz" are dropped. Empty when no suffix applies.
std::string strip_suffix(const std::string &name) {
  static const struct {
    const char *suffix;
    const char *replacement;
  } s_suffixes[] = {{".tbz2", ".tar"}, {".tbz", ".tar"}, {".bz2", ""}, {".bz", ""}};
  for (const auto &s : s_suffixes) {
    size_t n = strlen(s.suffix);
    if (name.size() > n && name.compare(name.size() - n, n, s.suffix) == 0)
      return name.substr(0, name.size() - n) + s.replacement;
  }
  return std::string();
}

int decompress_one(run_ctx &c, const char *name, bool is_stdin, mode_t mode) {
  const bz_options &o = c.o;
  std::vector<uint8_t> in;
  if (read_input(name, is_stdin, in)) return 1;
  const bool to_stdout = (o.to_stdout || is_stdin) && !o.test;
  const bool to_file = !to_stdout && !o.test;
  std::string target;
  morvek_applet_temp_t t;
  if (to_file) {
    target = strip_suffix(name);
    if (target.empty()) {
      if (!o.force) {
        if (!o.quiet) fprintf(stderr, "morvek bunzip2: %s: doesn't have a .bz2 suffix (use -f)\n", name);
        return 1;
      }
      target = name;
    }
    struct stat st;
    if (!o.force && lstat(target.c_str(), &st) == 0) {
      if (!o.quiet) fprintf(stderr, "morvek bunzip2: %s already exists; not overwritten (use -f)\n", target.c_str());
      return 1;
    }
    int rc = morvek_applet_temp_create(target, &t);
    if (rc) {
      fprintf(stderr, "morvek bunzip2: cannot create %s: %s\n", target.c_str(), strerror(-rc));
      return 1;
    }
  }
  morvek_arena_ptr arena(morvek_arena_new(4u << 20));
  if (!arena) {
    fprintf(stderr, "morvek bunzip2: out of memory\n");
    morvek_applet_temp_discard(&t);
    return 1;
  }
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  int rc = morvek_bzip2_uncompress(in.data(), in.size(), arena.get(), &out, &out_len);
  if (rc) {
    fprintf(stderr, "morvek bunzip2: %s: %s\n", name, decode_error_text(rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  in.clear();
  in.shrink_to_fit();
  if (o.test) {
    if (o.verbose) fprintf(stderr, "%s: done\n", name);
    return 0;
  }
  if (to_stdout) {
    if (write_stdout(out, out_len, name, "morvek bunzip2")) return 1;
    if (o.verbose) fprintf(stderr, "%s: done\n", name);
    return 0;
  }
  rc = write_all(t.fd, out, out_len);
  if (rc) {
    fprintf(stderr, "morvek bunzip2: %s: write error: %s\n", target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (finish_temp(t, target, mode, "morvek bunzip2")) return 1;
  if (o.verbose) fprintf(stderr, "%s: done\n", name);
  if (!o.keep && target != name) unlink(name);
  return 0;
}

int process_operand(run_ctx &c, const char *name) {
  const bool is_stdin = strcmp(name, "-") == 0;
  const char *who = c.o.decompress ? "morvek bunzip2" : "morvek bzip2";
  mode_t mode = 0644;
  if (!is_stdin) {
    struct stat st;
    if (lstat(name, &st) != 0) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: %s\n", who, name, strerror(errno));
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: is a directory\n", who, name);
      return 1;
    }
    if (!S_ISREG(st.st_mode)) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: not a regular file\n", who, name);
      return 0;
    }
    mode = st.st_mode;
  }
  return c.o.decompress ? decompress_one(c, name, is_stdin, mode) : compress_one(c, name, is_stdin, mode);
}

}  // namespace

int morvek_bzip2_run(int argc, char **argv, int index, int decompress, int to_stdout) {
  run_ctx c{};
  c.o.level = 9;
  c.o.decompress = decompress;
  c.label = to_stdout ? "morvek bzcat" : decompress ? "morvek bunzip2" : "morvek bzip2";
  std::vector<const char *> operands;
  try {
    operands.reserve(16);
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "%s: out of memory\n", c.label);
    return 1;
  }
  for (int i = index + 1; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] == '-') {
      if (!apply_option(a, c.o)) {
        fprintf(stderr, "morvek bzip2: invalid option -- %s\n", a);
        return 1;
      }
      continue;
    }
    if (operands.size() == kMaxOperands) {
      fprintf(stderr, "morvek bzip2: too many input files\n");
      return 1;
    }
    operands.push_back(a);
  }
  if (to_stdout) c.o.to_stdout = 1;
  if (c.o.test) c.o.decompress = 1;  // a test reads compressed input and writes nothing

  if (c.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (c.o.license) {
    printf("morvek bzip2 %s\n", MORVEK_VERSION);
    printf("A block-sorting compressor, part of the morvek toolkit.\n");
    printf("This is free software with NO WARRANTY.\n");
    return 0;
  }
  if (c.o.help) {
    morvek_cli_print_subcommand_help(stdout, nullptr, argc > 0 && argv[index] ? argv[index] : "bzip2");
    return 0;
  }

  if (operands.empty()) {
    if (isatty(STDIN_FILENO)) {
      fprintf(stderr, "%s: no files\n", c.label);
      return 1;
    }
    operands.push_back("-");
    c.o.to_stdout = 1;
  }
  int result = 0;
  for (const char *name : operands) {
    int r = process_operand(c, name);
    if (r > result) result = r;
    if (morvek_intr_check()) break;
  }
  return result;
}

int morvek_bzip2_main(int argc, char **argv) { return morvek_bzip2_run(argc, argv, 0, 0, 0); }
int morvek_bunzip2_main(int argc, char **argv) { return morvek_bzip2_run(argc, argv, 0, 1, 0); }
int morvek_bzcat_main(int argc, char **argv) { return morvek_bzip2_run(argc, argv, 0, 1, 1); }
