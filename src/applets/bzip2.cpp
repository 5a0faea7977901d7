// bzip2, bunzip2 and bzcat: streaming compression and decompression with
// the bzip2 codec, its blocks on worker threads. An output file appears under
// its final name only once it is complete, and an input is removed only after
// its output is in place.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "words/usage.h"
#include "compress/bzip2.h"
#include "runtime/core/arena.h"


// ---- Help ----------------------------------------------------------------

// The options the three words share.
#define MORVEK_BZIP2_OPTIONS \
     "\n" \
     "  -z, --compress      compress (the default)\n" \
     "  -d, --decompress    decompress\n" \
     "  -t, --test          check the integrity of compressed files, write nothing\n" \
     "  -c, --stdout        write to standard output, keep the input\n" \
     "  -k, --keep          keep the input files\n" \
     "  -f, --force         overwrite existing outputs, decompress any name\n" \
     "  -v, --verbose       report on each file\n" \
     "  -q, --quiet         suppress messages about files\n" \
     "  -s, --small         accepted for compatibility\n" \
     "  -1 .. -9            block size of 100k .. 900k (default -9)\n" \
     "      --fast, --best  the same as -1 and -9\n" \
     "  -L, --license       print the license\n" \
     "  -V, --version       print the version\n" \
     "  -h, --help          print this help\n" \
     "\n" \
     "Letters may be combined (-dc). With no FILE, or when standard input is\n" \
     "not a terminal, standard input is processed; \"-\" is standard input.\n"

// Runs the three bzip2 words through one path. bzip2_run parses the options and collects the
// operands, process_operand checks what each one is, and compress_one or decompress_one opens the
// input, picks the output and calls run_stream. The codec then pulls and pushes data through
// stream_read and stream_write, which record in stream_io which side failed so that the message
// can name it. For a file output the order is fixed: write the temporary, set its mode and close
// it, rename it, and only then remove the input.
const char morvek_bzip2_help[] =
    "Usage: %s bzip2 [OPTIONS] FILE...\n"
    "Compress FILEs with bzip2 (to FILE.bz2), or decompress them with -d.\n"
    MORVEK_BZIP2_OPTIONS;
// Like its two siblings, this text holds one %s and is meant as a printf format with a single
// string argument. A literal percent sign added to it or to the shared options must be doubled.
const char morvek_bunzip2_help[] =
    "Usage: %s bunzip2 [OPTIONS] FILE...\n"
    "Decompress bzip2 FILEs (by default, FILE.bz2 to FILE).\n"
    MORVEK_BZIP2_OPTIONS;
const char morvek_bzcat_help[] =
    "Usage: %s bzcat [OPTIONS] FILE...\n"
    "Decompress bzip2 FILEs to standard output.\n"
    MORVEK_BZIP2_OPTIONS;

namespace {

// Limits one call: the 257th operand ends the run with an error before any file has been touched,
// because operands are processed only after all of them are collected.
constexpr size_t kMaxOperands = 256;
// Longest output name compress_one accepts, in bytes without the terminating zero. A 4091-byte
// input name plus ".bz2" gives 4095 and passes; one byte more is refused.
constexpr size_t kMaxPath = 4095;

// Flags are 0 or 1 and level is 1 to 9. bzip2_run zeroes the struct, then sets level and
// decompress, so those two have defaults that depend on more than the zeroing.
struct bz_options {
  int force, keep, test, to_stdout, verbose, quiet, small, decompress, level, version, license, help;
};

// Row ids for the option table. Several spellings share an id, and all nine digits share
// OPT_LEVEL, where the letter of the result tells them apart.
enum opt_kind {
  OPT_FORCE, OPT_KEEP, OPT_TEST, OPT_STDOUT, OPT_VERBOSE, OPT_QUIET, OPT_SMALL,
  OPT_DECOMPRESS, OPT_COMPRESS, OPT_VERSION, OPT_LICENSE, OPT_FAST, OPT_BEST, OPT_HELP, OPT_LEVEL,
};

// Every spelling, exactly. Letters bundle (-dc, -9k: each as if given
// alone), "--" ends the options and "-" is standard input; -1 .. -9 set the
// block size.
const morvek_applet_opt_t s_options[] = {
    {OPT_FORCE, 'f', "", MORVEK_ARG_NONE},
    {OPT_FORCE, 0, "force", MORVEK_ARG_NONE},
    {OPT_KEEP, 'k', "", MORVEK_ARG_NONE},
    {OPT_KEEP, 0, "keep", MORVEK_ARG_NONE},
    {OPT_TEST, 't', "", MORVEK_ARG_NONE},
    {OPT_TEST, 0, "test", MORVEK_ARG_NONE},
    {OPT_STDOUT, 'c', "", MORVEK_ARG_NONE},
    {OPT_STDOUT, 0, "stdout", MORVEK_ARG_NONE},
    {OPT_STDOUT, 0, "to-stdout", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 'v', "", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 0, "verbose", MORVEK_ARG_NONE},
    {OPT_QUIET, 'q', "", MORVEK_ARG_NONE},
    {OPT_QUIET, 0, "quiet", MORVEK_ARG_NONE},
    {OPT_SMALL, 's', "", MORVEK_ARG_NONE},
    {OPT_SMALL, 0, "small", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 'd', "", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 0, "decompress", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 0, "uncompress", MORVEK_ARG_NONE},
    {OPT_COMPRESS, 'z', "", MORVEK_ARG_NONE},
    {OPT_COMPRESS, 0, "compress", MORVEK_ARG_NONE},
    {OPT_VERSION, 'V', "", MORVEK_ARG_NONE},
    {OPT_VERSION, 0, "version", MORVEK_ARG_NONE},
    {OPT_LICENSE, 'L', "", MORVEK_ARG_NONE},
    {OPT_LICENSE, 0, "license", MORVEK_ARG_NONE},
    {OPT_FAST, 0, "fast", MORVEK_ARG_NONE},
    {OPT_BEST, 0, "best", MORVEK_ARG_NONE},
    {OPT_HELP, 'h', "", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
    {OPT_LEVEL, '1', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '2', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '3', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '4', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '5', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '6', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '7', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '8', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '9', "", MORVEK_ARG_NONE},
};

// Applies one parsed option.
void apply_option(const morvek_applet_opt_result_t &r, bz_options &o) {
  // The digit itself is the level: for -7, '7' - '0' gives 7. Levels overwrite each other, so in
  // "-9 --fast" the last one wins and the level is 1.
  if (r.row->id == OPT_LEVEL) {
    o.level = r.letter - '0';
    return;
  }
  switch (static_cast<opt_kind>(r.row->id)) {
    case OPT_FORCE: o.force = 1; break;
    case OPT_KEEP: o.keep = 1; break;
    case OPT_TEST: o.test = 1; break;
    case OPT_STDOUT: o.to_stdout = 1; break;
    case OPT_VERBOSE: o.verbose = 1; break;
    case OPT_QUIET: o.quiet = 1; break;
    case OPT_SMALL: o.small = 1; break;
    case OPT_DECOMPRESS: o.decompress = 1; break;
    // Clears the flag instead of setting one of its own, so the last of -d and -z decides. A -t
    // anywhere overrides both once parsing is done.
    case OPT_COMPRESS: o.decompress = 0; break;
    case OPT_VERSION: o.version = 1; break;
    case OPT_LICENSE: o.license = 1; break;
    case OPT_FAST: o.level = 1; break;
    case OPT_BEST: o.level = 9; break;
    case OPT_HELP: o.help = 1; break;
    // Handled before the switch; the case is listed so that the switch names every enumerator and
    // a compiler can warn when a new one is left out.
    case OPT_LEVEL: break;
  }
}

// The bunzip2 texts of the codec's codes; anything else is a system error.
const char *decode_error_text(int rc) {
  // The codes are negative, so the magic error is the upper end of the range and the BWT error the
  // lower. A codec code added outside these two would be shown as a system error.
  if (rc <= MORVEK_ERR_BZIP2_MAGIC && rc >= MORVEK_ERR_BZIP2_BWT) return morvek_codec_error_text(rc);
  return strerror(-rc);
}

// Writes all n bytes or returns a negative errno. A short write is normal for pipes, so the loop
// moves on by what was really taken.
int write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    // Caps one call at 1 GiB, which keeps the count within what size_t and the signed result can
    // hold. A 3 GiB buffer takes at least three calls.
    size_t step = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    ssize_t w = write(fd, p, step);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // No progress and no errno: treated as an I/O error, since retrying could loop forever.
    if (w == 0) return -EIO;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

// Filled by bzip2_run before the first operand and only read after that, so one operand cannot
// change the options of the next.
struct run_ctx {
  bz_options o;
  const char *label;  // "morvek bzip2", "morvek bunzip2" or "morvek bzcat"
};

// One operand's input and output as the streaming codec sees them. The
// callbacks note which side failed, so that the message names it.
struct stream_io {
  // Closed by run_stream unless it is standard input. Paths that return before run_stream must
  // close it themselves.
  int in_fd = -1;
  // A copy of the temporary's descriptor. The temporary owns it and closes it, so nothing may
  // close it through this struct.
  int out_fd = -1;           // -1: standard output (or nothing, when testing)
  bool discard = false;      // -t: decode and write nothing
  int read_err = 0;          // errno of a failed read
  bool read_intr = false;    // the interrupt came while reading
  bool read_failed = false;
  bool write_failed = false;
  int write_err = 0;
};

// Read callback: returns the bytes read, 0 at end of input, or a negative code after noting the
// failure in stream_io.
int64_t stream_read(void *user, uint8_t *buf, uint64_t cap) {
  auto *s = static_cast<stream_io *>(user);
  for (;;) {
    // Checked before every read, including the retry after EINTR, so a signal that breaks a
    // blocked read is noticed here instead of the read simply starting again.
    if (morvek_intr_check()) {
      s->read_failed = s->read_intr = true;
      return MORVEK_CODEC_EINTR;
    }
    ssize_t n = read(s->in_fd, buf, cap > (1u << 30) ? (1u << 30) : static_cast<size_t>(cap));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    s->read_failed = true;
    s->read_err = errno;
    return -errno;
  }
}

int stream_write(void *user, const uint8_t *data, uint64_t len) {
  auto *s = static_cast<stream_io *>(user);
  // A test still decodes everything, so errors in the data are found; only the output is dropped,
  // and it counts as written.
  if (s->discard) return 0;
  int rc = 0;
  if (s->out_fd >= 0) {
    rc = write_all(s->out_fd, data, len);
    // Kept as a positive errno for strerror, while the codec gets the negative value.
    if (rc) s->write_err = -rc;
  } else if (fwrite(data, 1, len, stdout) != len || fflush(stdout) != 0) {
    // Flushing after each piece makes a full disk or closed pipe show up at this call and not at
    // exit. EIO stands in when errno is 0, because rc must not be 0 after a failure.
    s->write_err = errno ? errno : EIO;
    morvek_applet_stdout_failed(errno);
    rc = -s->write_err;
  }
  if (rc) s->write_failed = true;
  return rc;
}

// Opens an operand for reading (standard input for "-"). The descriptor, or
// -1 after the message.
int open_input(const char *name, bool is_stdin) {
  int fd = is_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) fprintf(stderr, "morvek bzip2: %s: %s\n", name, strerror(errno));
  return fd;
}

// The message for a failed read. These texts read "bzip2" in both directions.
void report_read(const stream_io &s, const char *name) {
  if (s.read_intr)
    fprintf(stderr, "morvek bzip2: %s: interrupted\n", name);
  else
    fprintf(stderr, "morvek bzip2: %s: read error: %s\n", name, strerror(s.read_err));
}

// Puts a finished temporary in place: mode, close, rename. 0 or 1.
int finish_temp(morvek_applet_temp_t &t, const std::string &target, mode_t mode, const char *who) {
  // The mode comes from st_mode, which also holds the file type: 0100640 becomes 0640. The mask
  // drops the setuid, setgid and sticky bits as well.
  int rc = morvek_applet_temp_close(&t, mode & 0777, false);
  if (rc) {
    // Printed before the discard, which clears the path.
    fprintf(stderr, "%s: %s: write error: %s\n", who, t.path.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (int e = morvek_applet_temp_commit(&t, target.c_str()); e != 0) {
    fprintf(stderr, "%s: cannot rename %s -> %s: %s\n", who, t.path.c_str(), target.c_str(), strerror(-e));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  return 0;
}

// Runs the streaming codec over one operand; the input is closed here.
int run_stream(bool decompress, int level, stream_io &s, bool is_stdin, uint64_t *in_total, uint64_t *out_total) {
  // The codec hands the last member back to both callbacks as their user pointer, so s must
  // outlive the call. The level matters only for compression; decompress_one passes 0 and null
  // totals.
  const morvek_bzip2_io_t io{stream_read, stream_write, &s};
  const int threads = morvek_bzip2_default_threads();
  int rc = decompress ? morvek_bzip2_decode_stream(&io, threads, in_total, out_total)
                      : morvek_bzip2_encode_stream(&io, level, threads, in_total, out_total);
  // Closed on success and failure alike, so callers have only the temporary left to clean up.
  if (!is_stdin) close(s.in_fd);
  return rc;
}

int compress_one(run_ctx &c, const char *name, bool is_stdin, mode_t mode) {
  const bz_options &o = c.o;
  // Standard input has no name to build an output name from, so its result goes to standard output
  // even without -c.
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
    // lstat looks at the entry itself, so a dangling link also counts as an existing output. With
    // -f the check is skipped and the final rename replaces the entry.
    if (!o.force && lstat(target.c_str(), &st) == 0) {
      if (!o.quiet) fprintf(stderr, "morvek bzip2: %s already exists; not compressed (use -f)\n", target.c_str());
      return 1;
    }
  }
  stream_io s;
  // Opened before the temporary is created, so an unreadable input leaves nothing behind.
  s.in_fd = open_input(name, is_stdin);
  if (s.in_fd < 0) return 1;
  if (!to_stdout) {
    int rc = morvek_applet_temp_create(target, MORVEK_APPLET_TEMP_PID, &t);
    if (rc) {
      fprintf(stderr, "morvek bzip2: cannot create %s: %s\n", target.c_str(), strerror(-rc));
      if (!is_stdin) close(s.in_fd);
      return 1;
    }
    s.out_fd = t.fd;
  }
  uint64_t in_total = 0, out_total = 0;
  int rc = run_stream(false, o.level, s, is_stdin, &in_total, &out_total);
  if (rc) {
    // The side flags come first because a failed callback also makes the codec return an error.
    // Only when neither side failed is rc about the compression itself.
    if (s.read_failed)
      report_read(s, name);
    else if (s.write_failed)
      fprintf(stderr, "morvek bzip2: %s: write error: %s\n", to_stdout ? name : target.c_str(), strerror(s.write_err));
    else if (rc == MORVEK_CODEC_ENOMEM)
      fprintf(stderr, "morvek bzip2: %s: out of memory\n", name);
    else
      fprintf(stderr, "morvek bzip2: %s: compression error: %s\n", name, strerror(-rc));
    // Also reached when writing to standard output. The temporary then has an empty path and a
    // descriptor of -1, and the discard does nothing.
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (to_stdout) return 0;
  if (finish_temp(t, target, mode, "morvek bzip2")) return 1;
  // Reached only after the rename succeeded; with standard output the function has already
  // returned, so -c keeps the input even without -k.
  if (!o.keep) unlink(name);
  if (o.verbose) {
    // Space saved in percent: 1000 bytes in and 250 out give 75.0, while 100 in and 140 out give
    // -40.0. Empty input is set to 0 to avoid dividing by zero.
    double saved = in_total == 0 ? 0.0 : 100.0 - static_cast<double>(out_total) * 100.0 / static_cast<double>(in_total);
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
    // The name must be longer than the suffix, so a file called just ".bz2" does not end up with
    // an empty output name. Each suffix has its only dot at the front, so no name matches two rows
    // and their order does not matter.
    if (name.size() > n && name.compare(name.size() - n, n, s.suffix) == 0)
      return name.substr(0, name.size() - n) + s.replacement;
  }
  return std::string();
}

int decompress_one(run_ctx &c, const char *name, bool is_stdin, mode_t mode) {
  const bz_options &o = c.o;
  // With -t both this and to_file are false and the output is discarded, so -t wins over -c.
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
      // With -f and no known suffix the output takes the input's own name, and the rename replaces
      // the compressed file with the decoded one.
      target = name;
    }
    struct stat st;
    if (!o.force && lstat(target.c_str(), &st) == 0) {
      if (!o.quiet) fprintf(stderr, "morvek bunzip2: %s already exists; not overwritten (use -f)\n", target.c_str());
      return 1;
    }
  }
  stream_io s;
  s.in_fd = open_input(name, is_stdin);
  if (s.in_fd < 0) return 1;
  s.discard = o.test;
  if (to_file) {
    int rc = morvek_applet_temp_create(target, MORVEK_APPLET_TEMP_PID, &t);
    if (rc) {
      fprintf(stderr, "morvek bunzip2: cannot create %s: %s\n", target.c_str(), strerror(-rc));
      if (!is_stdin) close(s.in_fd);
      return 1;
    }
    s.out_fd = t.fd;
  }
  // Blocks reach standard output as they are decoded: a late error leaves
  // the good ones written and fails the run; a file output is only put in
  // place whole.
  int rc = run_stream(true, 0, s, is_stdin, nullptr, nullptr);
  if (rc) {
    if (s.read_failed)
      report_read(s, name);
    else if (s.write_failed)
      fprintf(stderr, "morvek bunzip2: %s: write error: %s\n", to_file ? target.c_str() : name, strerror(s.write_err));
    else
      fprintf(stderr, "morvek bunzip2: %s: %s\n", name, decode_error_text(rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (o.verbose) fprintf(stderr, "%s: done\n", name);
  if (!to_file) return 0;
  if (finish_temp(t, target, mode, "morvek bunzip2")) return 1;
  // When the output took the input's name, the name now belongs to the new file, and removing it
  // would delete the result.
  if (!o.keep && target != name) unlink(name);
  return 0;
}

int process_operand(run_ctx &c, const char *name) {
  const bool is_stdin = strcmp(name, "-") == 0;
  const char *who = c.o.decompress ? "morvek bunzip2" : "morvek bzip2";
  // Only a placeholder for standard input, which never produces a file; for a named operand it is
  // replaced by the file's own mode.
  mode_t mode = 0644;
  if (!is_stdin) {
    // Writing no file (to standard output, or -t), an operand is read as it
    // opens: through a link, a pipe or a device. In place, only regular
    // files are replaced, and skipping another is a failure.
    const bool writes_files = !c.o.to_stdout && !c.o.test;
    struct stat st;
    // When files are written, lstat makes a symbolic link show up as a link, so it is refused as
    // not regular. Otherwise stat follows it to the file behind.
    if ((writes_files ? lstat(name, &st) : stat(name, &st)) != 0) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: %s\n", who, name, strerror(errno));
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: is a directory\n", who, name);
      return 1;
    }
    if (!S_ISREG(st.st_mode) && writes_files) {
      if (!c.o.quiet) fprintf(stderr, "%s: %s: not a regular file\n", who, name);
      return 1;
    }
    mode = st.st_mode;
  }
  return c.o.decompress ? decompress_one(c, name, is_stdin, mode) : compress_one(c, name, is_stdin, mode);
}

}  // namespace

namespace {

int bzip2_run(int argc, char **argv, int index, int decompress, int to_stdout) {
  morvek_applet_ignore_file_size_limit();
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
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - index, argv + index, s_options, sizeof s_options / sizeof s_options[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
  for (;;) {
    morvek_applet_opt_result_t r;
    const int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) break;
    if (k == MORVEK_OPTS_OPTION) {
      apply_option(r, c.o);
      continue;
    }
    if (k != MORVEK_OPTS_OPERAND) {  // a bad letter is named alone
      // A bad letter inside a bundle is reported on its own: "-dx" names "-x". Without a letter it
      // was a long option, and its text is shown as given.
      const char bad[3] = {'-', r.letter, '\0'};
      morvek_applet_msg(MORVEK_APPLET_STDIO, "morvek bzip2", "invalid option -- %s\n", r.letter ? bad : r.text);
      return 1;
    }
    if (operands.size() == kMaxOperands) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, "morvek bzip2", "too many input files\n");
      return 1;
    }
    operands.push_back(r.text);
  }
  if (to_stdout) c.o.to_stdout = 1;
  // Applied after the loop so that the place of -t among the options does not matter, not even
  // with a -z after it.
  if (c.o.test) c.o.decompress = 1;  // a test reads compressed input and writes nothing

  // Version, license and help are answered in that order and before any operand is touched, so "-V
  // file" leaves the file alone. A bad option has already ended the run by then.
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
    // Piped input with no operands behaves as if "-" had been given; at a terminal the run would
    // only wait for typed data, so it stops with a message.
    operands.push_back("-");
    c.o.to_stdout = 1;
  }
  int result = 0;
  for (const char *name : operands) {
    int r = process_operand(c, name);
    // Keeps the highest status: one failed operand makes the run fail, but the ones after it are
    // still processed.
    if (r > result) result = r;
    // An interrupt stops the whole list, not just the operand during which it came.
    if (morvek_intr_check()) break;
  }
  return result;
}

}  // namespace

// The flags here and in the next two entries are the starting direction and whether standard
// output is forced; the toolkit's own options are not used.
int morvek_bzip2_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return bzip2_run(argc, argv, word_index, 0, 0);
}
int morvek_bunzip2_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return bzip2_run(argc, argv, word_index, 1, 0);
}
int morvek_bzcat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return bzip2_run(argc, argv, word_index, 1, 1);
}
