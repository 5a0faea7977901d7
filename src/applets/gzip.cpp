// gzip, gunzip and zcat: compress and decompress files and pipes in the gzip
// format through the container's streaming writer and reader. An operand is
// replaced only after its output is complete; a failure or interrupt never
// leaves a partial output or a temporary file behind, and keeps the input.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "words/usage.h"
#include "compress/gzip.h"
#include "runtime/core/arena.h"

// ---- Help ----------------------------------------------------------------

// The options gunzip and zcat share.
#define MORVEK_GUNZIP_OPTIONS \
     "\n" \
     "  -c, --stdout      write to standard output, keep the input files\n" \
     "  -f, --force       overwrite existing outputs; accept names without the suffix\n" \
     "  -k, --keep        keep the input files\n" \
     "  -l, --list        list compressed and uncompressed sizes\n" \
     "  -q, --quiet       suppress skip and refusal messages\n" \
     "  -r, --recursive   descend into directories\n" \
     "  -S, --suffix=SUF  use suffix SUF instead of .gz\n" \
     "  -t, --test        check compressed files, write nothing\n" \
     "  -v, --verbose     report each file\n" \
     "  -V, --version     print the version\n" \
     "  -h, --help        print this help\n" \
     "With no FILE, or when FILE is -, read standard input.\n"

// Turns the command lines of three commands into one option set and runs each operand through a
// compressor or a decompressor. gzip_run parses the options before it touches an operand,
// run_operand chooses by file type, walk descends directories, and compress_one or decompress_one
// handles a single stream. Both write to standard output or to a temporary beside the target,
// which is closed, given the input's times and renamed into place; only then may the input be
// unlinked. The options travel by reference in gzip_ctx_t, and the largest result of the operands
// becomes the exit status.
const char morvek_gzip_help[] =
    "Usage: %s gzip [OPTIONS] FILE...\n"
    "Compress FILEs (by default, in place) in the gzip format.\n"
    "\n"
    "  -c, --stdout      write to standard output, keep the input files\n"
    "  -d, --decompress  decompress\n"
    "  -f, --force       overwrite existing outputs; decompress names without the suffix\n"
    "  -k, --keep        keep the input files\n"
    "  -l, --list        list compressed and uncompressed sizes\n"
    "  -n, --no-name     store no file name and time (-N stores them)\n"
    "  -q, --quiet       suppress skip and refusal messages\n"
    "  -r, --recursive   descend into directories\n"
    "  -S, --suffix=SUF  use suffix SUF instead of .gz\n"
    "  -t, --test        check compressed files, write nothing\n"
    "  -v, --verbose     report each file\n"
    "  -1 ... -9         compression level (--fast is -1, --best is -9; default -6)\n"
    "  -V, --version     print the version\n"
    "  -L, --license     print the licence\n"
    "  -h, --help        print this help\n"
    "With no FILE, or when FILE is -, read standard input.\n";
// Adjacent string literals paste the shared option block in here and in the zcat text, so an edit
// to the macro changes both.
const char morvek_gunzip_help[] =
    "Usage: %s gunzip [OPTIONS] FILE...\n"
    "Decompress gzip FILEs (by default, in place).\n"
    MORVEK_GUNZIP_OPTIONS;
const char morvek_zcat_help[] =
    "Usage: %s zcat [OPTIONS] FILE...\n"
    "Decompress gzip FILEs to standard output.\n"
    MORVEK_GUNZIP_OPTIONS;

namespace {

// The 257th operand ends the run with an error before a file is touched, because operands are
// processed only after parsing.
constexpr int kMaxOperands = 256;
// Bound for paths joined in walk: the longest one handled has 4095 characters, which leaves room
// for a terminating null.
constexpr size_t kSlot = 4096;
// Longest output name compress_one accepts, and longest operand decompress_one accepts when it has
// to derive a name.
constexpr size_t kPathMax = 4095;

// Zeroed by gzip_run, then filled in command-line order, so the later of two conflicting options
// wins: -n before -N stores the name, -1 before -9 gives level 9.
struct gzip_opts_t {
  int force, keep, test, list, to_stdout, recursive, verbose, quiet, no_name, decompress, level;
  // Never empty: it starts as ".gz", and set_suffix refuses an empty or overlong replacement.
  char suffix[64];
  // Points into argv, and stays null unless --name came with a value.
  const char *name_value;
  // no_name_long is apart from no_name because it drops only the stored name, while no_name drops
  // the time as well.
  int name_given, no_name_long, version, license, help, synchronous, rsyncable;
};

struct gzip_ctx_t {
  gzip_opts_t o;
  const char *label;  // "morvek gzip", "morvek gunzip" or "morvek zcat"
  const char *side;   // "morvek gunzip" when decompressing, else "morvek gzip"
};

// Row ids for s_opts. Spellings with the same effect share an id, and the ten digit rows share
// OPT_LEVEL because the level is taken from the matched letter.
enum flag_field { OPT_FORCE, OPT_KEEP, OPT_TEST, OPT_LIST, OPT_STDOUT, OPT_RECURSIVE, OPT_VERBOSE, OPT_QUIET, OPT_NONAME_ON,
                  OPT_NONAME_OFF, OPT_DECOMPRESS, OPT_FAST, OPT_BEST, OPT_NAME, OPT_NONAME_LONG, OPT_VERSION, OPT_LICENSE, OPT_HELP,
                  OPT_SYNC, OPT_RSYNC, OPT_SUFFIX, OPT_LEVEL };

// Every spelling, exactly. Letters bundle (-cd, -9c: each as if given alone;
// -S takes the rest of the word or the next word), "--" ends the options and
// "-" is standard input; -0 .. -9 set the level.
const morvek_applet_opt_t s_opts[] = {
    {OPT_FORCE, 'f', "", MORVEK_ARG_NONE},
    {OPT_FORCE, 0, "force", MORVEK_ARG_NONE},
    {OPT_KEEP, 'k', "", MORVEK_ARG_NONE},
    {OPT_KEEP, 0, "keep", MORVEK_ARG_NONE},
    {OPT_TEST, 't', "", MORVEK_ARG_NONE},
    {OPT_TEST, 0, "test", MORVEK_ARG_NONE},
    {OPT_LIST, 'l', "", MORVEK_ARG_NONE},
    {OPT_LIST, 0, "list", MORVEK_ARG_NONE},
    {OPT_STDOUT, 'c', "", MORVEK_ARG_NONE},
    {OPT_STDOUT, 0, "stdout", MORVEK_ARG_NONE},
    {OPT_STDOUT, 0, "to-stdout", MORVEK_ARG_NONE},
    {OPT_RECURSIVE, 'r', "", MORVEK_ARG_NONE},
    {OPT_RECURSIVE, 0, "recursive", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 'v', "", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 0, "verbose", MORVEK_ARG_NONE},
    {OPT_QUIET, 'q', "", MORVEK_ARG_NONE},
    {OPT_QUIET, 0, "quiet", MORVEK_ARG_NONE},
    {OPT_NONAME_ON, 'n', "", MORVEK_ARG_NONE},
    {OPT_NONAME_OFF, 'N', "", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 'd', "", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 0, "decompress", MORVEK_ARG_NONE},
    {OPT_DECOMPRESS, 0, "uncompress", MORVEK_ARG_NONE},
    {OPT_FAST, 0, "fast", MORVEK_ARG_NONE},
    {OPT_BEST, 0, "best", MORVEK_ARG_NONE},
    {OPT_NAME, 0, "name", MORVEK_ARG_EQ_ONLY},
    {OPT_NONAME_LONG, 0, "no-name", MORVEK_ARG_NONE},
    {OPT_VERSION, 'V', "", MORVEK_ARG_NONE},
    {OPT_VERSION, 0, "version", MORVEK_ARG_NONE},
    {OPT_LICENSE, 'L', "", MORVEK_ARG_NONE},
    {OPT_LICENSE, 0, "license", MORVEK_ARG_NONE},
    {OPT_HELP, 'h', "", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
    {OPT_SYNC, 0, "synchronous", MORVEK_ARG_NONE},
    {OPT_RSYNC, 0, "rsyncable", MORVEK_ARG_NONE},
    {OPT_SUFFIX, 'S', "", MORVEK_ARG_REQUIRED},
    {OPT_SUFFIX, 0, "suffix", MORVEK_ARG_REQUIRED},
    {OPT_LEVEL, '0', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '1', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '2', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '3', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '4', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '5', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '6', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '7', "", MORVEK_ARG_NONE},
    {OPT_LEVEL, '8', "", MORVEK_ARG_NONE}, {OPT_LEVEL, '9', "", MORVEK_ARG_NONE},
};

// Handles the options that need no value. gzip_run deals with the level, the suffix and a --name
// that has a value itself, so only a bare --name arrives here.
void apply(gzip_opts_t &o, flag_field f) {
  switch (f) {
    case OPT_FORCE: o.force = 1; break;
    case OPT_KEEP: o.keep = 1; break;
    case OPT_TEST: o.test = 1; break;
    case OPT_LIST: o.list = 1; break;
    case OPT_STDOUT: o.to_stdout = 1; break;
    case OPT_RECURSIVE: o.recursive = 1; break;
    case OPT_VERBOSE: o.verbose = 1; break;
    case OPT_QUIET: o.quiet = 1; break;
    case OPT_NONAME_ON: o.no_name = 1; break;
    // Undoes an earlier -n but not --no-name, which is kept in its own field.
    case OPT_NONAME_OFF: o.no_name = 0; break;
    case OPT_DECOMPRESS: o.decompress = 1; break;
    // Writes the same field as the digit options, so "-9 --fast" ends at level 1.
    case OPT_FAST: o.level = 1; break;
    case OPT_BEST: o.level = 9; break;
    case OPT_NAME: o.name_given = 1; break;
    case OPT_NONAME_LONG: o.no_name_long = 1; break;
    case OPT_VERSION: o.version = 1; break;
    case OPT_LICENSE: o.license = 1; break;
    case OPT_HELP: o.help = 1; break;
    case OPT_SYNC: o.synchronous = 1; break;
    case OPT_RSYNC: o.rsyncable = 1; break;
    default: break;  // -S and the level carry values
  }
}

// Returns 0 once the suffix is stored, or 1 after printing the reason, on which gzip_run stops
// before processing an operand.
int set_suffix(gzip_opts_t &o, const char *s) {
  // An empty suffix would make the output the input itself.
  if (!*s) {
    fprintf(stderr, "morvek gzip: invalid suffix ''\n");
    return 1;
  }
  // 63 characters and the terminating null fill the field exactly, so the copy below cannot cut
  // the suffix short.
  if (strlen(s) > 63) {
    fprintf(stderr, "morvek gzip: suffix too long\n");
    return 1;
  }
  snprintf(o.suffix, sizeof o.suffix, "%s", s);
  return 0;
}

// Text for a reader code; `stage` picks the wording the step uses.
enum class stage { open, read, close };
// The same code means different things at different steps: a format error at open says the input
// is not gzip, while at read or close it is reported as a size mismatch. Codes without special
// wording here fall through to the codec's own text.
const char *code_text(int rc, stage st) {
  switch (rc) {
    case MORVEK_ERR_GZIP_FORMAT: return st == stage::open ? "not in gzip format" : "ISIZE mismatch";
    case MORVEK_ERR_GZIP_TRUNCATED:
      return st == stage::open ? "truncated input" : st == stage::read ? "truncated data" : "truncated trailer";
    default: break;
  }
  return morvek_codec_strerror(rc);
}

// Tenths of a percent saved, printed with its sign.
void print_ratio(FILE *f, long long tenths) {
  // The sign is split off because integer division would lose it for small values: -5 prints as
  // "-0.5", though -5 / 10 is 0. A value of 704 prints as "70.4".
  unsigned long long a = tenths < 0 ? static_cast<unsigned long long>(-tenths) : static_cast<unsigned long long>(tenths);
  fprintf(f, "%s%llu.%u", tenths < 0 ? "-" : "", a / 10, static_cast<unsigned>(a % 10));
}

// Adding n / 2 rounds to the nearest tenth. For 300 packed bytes out of 1000, (300000 + 500) /
// 1000 is 300, so 700 tenths are saved, or 70.0%. Output that grew to 1100 bytes gives -100. n
// must not be zero; callers test for an empty file first.
long long saved_tenths(long long packed, long long n) { return 1000 - (packed * 1000 + n / 2) / n; }

// Temporary output beside the target, written through stdio.
int create_temp(const std::string &target, morvek_applet_temp_t *t) {
  // Returns 0 or a negative errno, which callers negate for strerror. A failure in either step is
  // cleaned up here, so the caller has nothing to discard.
  int rc = morvek_applet_temp_create(target, MORVEK_APPLET_TEMP_PID, t);
  if (!rc) rc = morvek_applet_temp_stream(t);
  if (rc) morvek_applet_temp_discard(t);
  return rc;
}

// Also true when s is nothing but the suffix, so a caller that strips it must compare the lengths
// too or risk an empty name.
bool ends_with(const std::string &s, const char *suf) {
  size_t n = strlen(suf);
  return s.size() >= n && s.compare(s.size() - n, n, suf) == 0;
}

// Uses lstat so that a dangling symbolic link counts as an existing entry. A failed lookup of
// whatever kind reads as absent.
bool entry_exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// An output file takes its input's access and modification times, so jobs
// that age files out (log rotation) see the data's age, not the run's. A
// file system that cannot keep them costs nothing more than the times.
void copy_times(const std::string &path, const struct stat &st) {
  // Both callers fill st right after opening the input and before reading it, so the access time
  // kept is the one from before this run's own reads.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Returns a pointer into path, not a copy, so path must outlive the result. "a/b.txt" gives
// "b.txt", and a path without a slash comes back whole.
const char *base_of(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// ---- Compression ----------------------------------------------------------------

int compress_one(gzip_ctx_t &c, const char *operand, bool is_stdin) {
  const gzip_opts_t &o = c.o;
  // Standard input has no name to build an output name from, so it always goes to standard output.
  bool to_stdout = o.to_stdout || is_stdin;
  std::string out_name;
  morvek_applet_temp_t tmp;
  FILE *out = stdout;
  if (!to_stdout) {
    // The suffix is appended whatever the operand ends in: "a.txt" becomes "a.txt.gz", and "a.gz"
    // becomes "a.gz.gz".
    out_name = std::string(operand) + o.suffix;
    if (out_name.size() > kPathMax) {
      fprintf(stderr, "morvek gzip: %s: path too long for output\n", operand);
      return 1;
    }
    // Tested before the temporary is made, so a refusal leaves nothing to clean up.
    if (!o.force && entry_exists(out_name)) {
      if (!o.quiet) fprintf(stderr, "morvek gzip: %s already exists; not compressed (use -f)\n", out_name.c_str());
      return 1;
    }
    // The temporary exists before the input is opened, so from here on each failing return has to
    // discard it.
    int rc = create_temp(out_name, &tmp);
    if (rc) {
      fprintf(stderr, "morvek gzip: cannot create %s.morvek-tmp-%d: %s\n", out_name.c_str(), static_cast<int>(getpid()),
              strerror(-rc));
      return 1;
    }
    out = tmp.stream;
  }
  FILE *in = stdin;
  if (!is_stdin) {
    in = fopen(operand, "rbe");
    if (!in) {
      fprintf(stderr, "morvek gzip: %s: %s\n", operand, strerror(errno));
      morvek_applet_temp_discard(&tmp);
      return 1;
    }
  }
  // Time and mode come from the file opened (a link's target, a pipe).
  const int in_fd = is_stdin ? STDIN_FILENO : fileno(in);
  struct stat st{};
  // When this is false, the header time is 0, the output mode falls back to 0644, no times are
  // copied, and -v reports 0.0%.
  bool have_stat = !is_stdin && fstat(in_fd, &st) == 0;
  // The header carries the bare file name: directory parts stay private.
  const char *name = is_stdin ? nullptr : base_of(operand);
  // The gzip header has 32 bits for the time, and 0 there means that no time is stored.
  uint32_t mtime = have_stat ? static_cast<uint32_t>(st.st_mtime) : 0;
  // A --name value beats both -n and --no-name, and keeps the file's time. Otherwise -n clears
  // name and time, and --no-name clears the name alone.
  if (o.name_value) {
    name = o.name_value;
  } else if (o.no_name) {
    name = nullptr;
    mtime = 0;
  }
  if (o.no_name_long && !o.name_value) name = nullptr;
  // Standard input is not opened here, so it is left open for whatever runs next.
  auto close_in = [&] {
    if (in != stdin) fclose(in);
  };
  // Once the open succeeds, the writer must reach morvek_gzip_writer_finish. That is why errors in
  // the loop set failed and break instead of returning.
  morvek_gzip_writer_t *w = nullptr;
  int rc = morvek_gzip_writer_open_level(out, name, mtime, o.level, &w);
  if (rc) {
    fprintf(stderr, "morvek gzip: encoder init failed: %d\n", rc);
    close_in();
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  // Reads go straight into the writer's buffer: the input is held whole
  // anyway, so a bounce buffer would only add a copy.
  constexpr size_t kChunk = size_t(1) << 20;
  // A small regular file asks for its size and one byte more: the room then
  // comes from the heap, not a fresh mapping, and the short read ends it.
  // Standard input counts too when it is a file. Its size is enough: read
  // from a later offset, the file only leaves part of the room unused.
  size_t chunk = kChunk;
  // st is filled only for named files, so standard input needs its own query. If no status is
  // available, the pointer is null and the chunk stays at 1 MiB.
  struct stat ist{};
  const struct stat *is = is_stdin ? (fstat(in_fd, &ist) == 0 ? &ist : nullptr) : have_stat ? &st : nullptr;
  // A 500-byte file asks for 501 bytes: one read returns 500, the next returns 0, and the short
  // total ends the loop without a second request for space.
  if (is && S_ISREG(is->st_mode) && is->st_size >= 0 && static_cast<uint64_t>(is->st_size) < kChunk)
    chunk = static_cast<size_t>(is->st_size) + 1;
  bool failed = false;
  // Only the first pass uses the reduced size. If the file has grown and fills it, later passes go
  // on with full chunks.
  for (;; chunk = kChunk) {
    if (morvek_intr_check()) {
      fprintf(stderr, "morvek gzip: %s: interrupted\n", operand);
      failed = true;
      break;
    }
    // Space is reserved at full size, but the commit passes on only the bytes that were read, so a
    // short last chunk adds no stray data.
    uint8_t *dst = morvek_gzip_writer_space(w, chunk);
    if (!dst) {
      fprintf(stderr, "morvek gzip: %s: compression error: %d\n", operand, MORVEK_CODEC_ENOMEM);
      failed = true;
      break;
    }
    // Straight from the descriptor: nothing reads this stream through its
    // buffer, and a buffer would only add an allocation and a copy.
    size_t got = 0;
    bool read_failed = false;
    // A pipe may deliver less than was asked for, so reading goes on until the chunk is full.
    // Below, got < chunk can therefore only mean end of input or an error.
    while (got < chunk) {
      const ssize_t k = read(in_fd, dst + got, chunk - got);
      if (k > 0) {
        got += static_cast<size_t>(k);
      } else if (k == 0) {
        break;
      } else if (errno != EINTR || morvek_intr_check()) {
        // A signal that did not raise the interrupt flag just repeats the read; another error, or
        // EINTR with the flag raised, stops it.
        read_failed = true;
        break;
      }
    }
    // Nothing is committed for an empty input, or for the last pass when the size is a multiple of
    // the chunk: a 2 MiB file fills two passes and reads 0 bytes in the third.
    if (got) {
      rc = morvek_gzip_writer_commit(w, got);
      if (rc) {
        fprintf(stderr, "morvek gzip: %s: compression error: %d\n", operand, rc);
        failed = true;
        break;
      }
    }
    if (got < chunk) {
      if (read_failed) {
        if (morvek_intr_check()) {
          fprintf(stderr, "morvek gzip: %s: interrupted\n", operand);
        } else {
          fprintf(stderr, "morvek gzip: %s: read error: %s\n", operand, strerror(errno));
        }
        failed = true;
      }
      break;
    }
  }
  uint64_t zlen = 0;
  if (failed) {
    morvek_gzip_writer_finish(w, nullptr);  // frees it; its output is thrown away below
  } else {
    rc = morvek_gzip_writer_finish(w, &zlen);
    // errno is handed over before the messages below, whose own output could change it.
    if (rc && to_stdout) morvek_applet_check_stdout(stdout, errno);
    if (rc == MORVEK_CODEC_EINTR) {
      fprintf(stderr, "morvek gzip: %s: interrupted\n", operand);
      failed = true;
    } else if (rc) {
      fprintf(stderr, "morvek gzip: %s: finalize error: %d\n", operand, rc);
      failed = true;
    }
  }
  // Closed before the result is examined, so success and failure both release the input.
  close_in();
  if (failed) {
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  // Output to a stream ends here, ahead of the unlink below, so the input stays even without -k.
  if (to_stdout) {
    // The last bytes leave only now; a failed write is no success.
    if (fflush(stdout) != 0) {
      morvek_applet_stdout_failed(errno);
      fprintf(stderr, "morvek gzip: %s: %s\n", operand, strerror(errno));
      return 1;
    }
    return 0;
  }
  // The mask keeps the permission bits only: an input with mode 04755 yields an output with 0755,
  // without the set-user-ID bit.
  rc = morvek_applet_temp_close(&tmp, (have_stat ? st.st_mode : 0644) & 0777, o.synchronous);
  if (rc) {
    fprintf(stderr, "morvek gzip: %s: %s\n", tmp.path.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  // Done after the close, since a later write would move the modification time again, and before
  // the rename, so the final name appears with its times already set.
  if (have_stat) copy_times(tmp.path, st);
  if (int e = morvek_applet_temp_commit(&tmp, out_name.c_str()); e != 0) {
    fprintf(stderr, "morvek gzip: cannot rename %s -> %s: %s\n", tmp.path.c_str(), out_name.c_str(), strerror(-e));
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  // Each earlier failure has returned by now, so the input is removed only when the output stands
  // under its final name.
  if (!o.keep) unlink(operand);
  if (o.verbose && entry_exists(out_name)) {
    long long n = have_stat ? static_cast<long long>(st.st_size) : 0;
    // An empty or unknown size is printed as 0.0%, because saved_tenths would divide by zero.
    if (n == 0) {
      fprintf(stderr, "%s: 0.0%%\n", operand);
    } else {
      fprintf(stderr, "%s: ", operand);
      print_ratio(stderr, saved_tenths(static_cast<long long>(zlen) + 18, n));
      fprintf(stderr, "%%\n");
    }
  }
  return 0;
}

// ---- Decompression --------------------------------------------------------------

struct sink_ctx_t {
  FILE *f;  // NULL: discard
};

// Callback that receives the decompressed data. Returns 0 on success, else a negative errno, or
// MORVEK_CODEC_EIO when errno gives no reason.
int write_sink(const uint8_t *bytes, uint64_t n, void *ctx) {
  FILE *f = static_cast<sink_ctx_t *>(ctx)->f;
  if (!f) return 0;
  // Cleared so that a stale value from an earlier call is not taken for the cause of a short
  // write.
  errno = 0;
  if (fwrite(bytes, 1, n, f) != n) {
    morvek_applet_check_stdout(f, errno);
    return errno ? -errno : MORVEK_CODEC_EIO;
  }
  return 0;
}

// Works in one of four modes: test, list, standard output or file. All of them decompress the
// whole stream and check the result of closing the reader, so a target file is replaced only after
// both steps succeed.
int decompress_one(gzip_ctx_t &c, const char *operand, bool is_stdin) {
  const gzip_opts_t &o = c.o;
  // -t and -l override -c: with either one, both flags are false, out stays null and the sink
  // discards the data.
  bool to_stdout = !o.test && !o.list && (o.to_stdout || is_stdin);
  bool to_file = !o.test && !o.list && !to_stdout;
  std::string out_name;
  // Listing writes no file but goes through the same name check, so -l refuses an operand without
  // the suffix unless -f is given. Testing and standard output accept names of any form.
  if ((to_file || o.list) && !is_stdin) {
    std::string op(operand);
    if (op.size() > kPathMax) {
      fprintf(stderr, "morvek gunzip: %s: path too long\n", operand);
      return 1;
    }
    size_t sl = strlen(o.suffix);
    // The strict comparison rejects an operand that is only the suffix, which would leave an empty
    // output name. "logs.tar.gz" becomes "logs.tar".
    if (op.size() > sl && ends_with(op, o.suffix)) {
      out_name = op.substr(0, op.size() - sl);
    } else if (o.force) {
      // With -f, a name that has no suffix to strip is kept as it is, which makes the output path
      // the same as the input path.
      out_name = ends_with(op, o.suffix) && op.size() > sl ? op.substr(0, op.size() - sl) : op;
    } else {
      if (!o.quiet) fprintf(stderr, "morvek gunzip: %s: doesn't end with %s suffix (use -f)\n", operand, o.suffix);
      return 1;
    }
  }
  // True when -f keeps the operand's own name. The rename then replaces the input itself, so the
  // unlink at the end must be skipped or it would delete the new output.
  bool in_place = to_file && out_name == operand;
  if (to_file && !in_place && !o.force && entry_exists(out_name)) {
    if (!o.quiet) fprintf(stderr, "morvek gunzip: %s already exists; not overwritten (use -f)\n", out_name.c_str());
    return 1;
  }
  morvek_applet_temp_t tmp;
  FILE *out = nullptr;
  if (to_file) {
    int rc = create_temp(out_name, &tmp);
    if (rc) {
      fprintf(stderr, "morvek gunzip: cannot create %s.morvek-tmp-%d: %s\n", out_name.c_str(),
              static_cast<int>(getpid()), strerror(-rc));
      return 1;
    }
    out = tmp.stream;
  } else if (to_stdout) {
    out = stdout;
  }
  FILE *in = stdin;
  // Stays zeroed for standard input, so the file type test further down fails and the compressed
  // size counts as unknown.
  struct stat st{};
  if (!is_stdin) {
    in = fopen(operand, "rbe");
    if (!in) {
      fprintf(stderr, "morvek gunzip: %s: %s\n", operand, strerror(errno));
      morvek_applet_temp_discard(&tmp);
      return 1;
    }
    fstat(fileno(in), &st);
  }
  // Shared exit while the input is still open. It does not close the reader, so a path that has
  // one must do that first.
  auto fail = [&](void) {
    if (in != stdin) fclose(in);
    morvek_applet_temp_discard(&tmp);
    return 1;
  };
  morvek_gzip_header_t hdr{};
  morvek_gzip_reader_t *r = nullptr;
  int rc = morvek_gzip_reader_open(in, &hdr, &r);
  if (rc) {
    fprintf(stderr, "morvek gunzip: %s: %s\n", operand, code_text(rc, stage::open));
    return fail();
  }
  // The header's strings live in the reader, which close frees.
  const bool ascii = hdr.flags & 1;
  // A header without a stored name falls back to the operand as typed.
  const std::string stored_name = hdr.name ? hdr.name : operand;
  sink_ctx_t sink{out};
  // Success is MORVEK_GZIP_END, not 0, so a result of 0 would be treated as a failure too.
  rc = morvek_gzip_reader_read(r, nullptr, write_sink, &sink);
  if (rc != MORVEK_GZIP_END) {
    if (o.list) {
      fprintf(stderr, "morvek gunzip: %s: decompression error during --list\n", operand);
    } else if (rc == MORVEK_CODEC_EINTR) {
      fprintf(stderr, "morvek gunzip: %s: interrupted\n", operand);
    } else {
      fprintf(stderr, "morvek gunzip: %s: %s\n", operand, code_text(rc, stage::read));
    }
    morvek_gzip_reader_close(r, nullptr);
    return fail();
  }
  // Fetched now because closing frees the reader.
  uint64_t total = morvek_gzip_reader_total(r);
  uint64_t trailer = 0;
  // The close can still report a bad or truncated trailer. A target file is untouched at that
  // point, but data already sent to standard output cannot be taken back.
  rc = morvek_gzip_reader_close(r, &trailer);
  if (rc) {
    fprintf(stderr, "morvek gunzip: %s: %s\n", operand, code_text(rc, stage::close));
    return fail();
  }
  // Pointing in back at stdin afterwards keeps a closed stream from being closed a second time
  // through fail.
  if (in != stdin) fclose(in);
  in = stdin;
  // -1 stands for an unknown size, and -l prints it as such for standard input, pipes and devices.
  long long csize = is_stdin || !S_ISREG(st.st_mode) ? -1 : static_cast<long long>(st.st_size);
  if (o.list) {
    // The default covers empty content, where a ratio would divide by zero. The text is formatted
    // as in print_ratio, but into a buffer so that the column can be padded.
    char ratio[48] = "0.0";
    if (total) {
      long long t = saved_tenths(csize, static_cast<long long>(total));
      unsigned long long a = t < 0 ? static_cast<unsigned long long>(-t) : static_cast<unsigned long long>(t);
      snprintf(ratio, sizeof ratio, "%s%llu.%u", t < 0 ? "-" : "", a / 10, static_cast<unsigned>(a % 10));
    }
    printf("%10lld   %10llu   %6s%%   %s   %s\n", csize, static_cast<unsigned long long>(total), ratio,
           ascii ? "ascii" : "binary", stored_name.c_str());
    return 0;
  }
  if (o.verbose) {
    // An empty result gets "ok" as well, because the percentage below divides by total.
    if (o.test || is_stdin || total == 0) {
      fprintf(stderr, "%s: ok\n", operand);
    } else {
      fprintf(stderr, "%s: ", operand);
      print_ratio(stderr, saved_tenths(csize, static_cast<long long>(total)));
      fprintf(stderr, "%%\n");
    }
  }
  if (to_stdout) {
    if (fflush(stdout) != 0) {
      morvek_applet_stdout_failed(errno);
      fprintf(stderr, "morvek gunzip: %s: %s\n", operand, strerror(errno));
      return 1;
    }
    return 0;
  }
  // Only -t gets this far without a target; listing and standard output have already returned.
  if (!to_file) return 0;
  rc = morvek_applet_temp_close(&tmp, st.st_mode & 0777, o.synchronous);
  if (rc) {
    fprintf(stderr, "morvek gunzip: %s: %s\n", tmp.path.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  copy_times(tmp.path, st);
  if (int e = morvek_applet_temp_commit(&tmp, out_name.c_str()); e != 0) {
    fprintf(stderr, "morvek gunzip: cannot rename %s -> %s: %s\n", tmp.path.c_str(), out_name.c_str(),
            strerror(-e));
    morvek_applet_temp_discard(&tmp);
    return 1;
  }
  // Comes last for the same reason as in compress_one: the input goes only after the rename has
  // succeeded.
  if (!o.keep && !in_place) unlink(operand);
  return 0;
}

// For named files only; run_operand sends standard input straight to the two workers with is_stdin
// set.
int process_file(gzip_ctx_t &c, const char *path) {
  return c.o.decompress ? decompress_one(c, path, false) : compress_one(c, path, false);
}

// Handles the tree depth first and returns the largest result, so one failing file does not stop
// its neighbours. Entries are examined with lstat: symbolic links are neither followed nor
// processed, which also keeps link loops out of the recursion.
int walk(gzip_ctx_t &c, const char *dir) {
  DIR *d = opendir(dir);
  if (!d) {
    if (!c.o.quiet) fprintf(stderr, "%s: %s: %s\n", c.side, dir, strerror(errno));
    return 1;
  }
  int result = 0;
  while (struct dirent *e = readdir(d)) {
    // Without this the recursion would re-enter the same directory and its parent.
    if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
    std::string p = std::string(dir) + "/" + e->d_name;
    if (p.size() >= kSlot) continue;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    int r = 0;
    if (S_ISDIR(st.st_mode)) {
      r = walk(c, p.c_str());
    } else if (S_ISREG(st.st_mode)) {
      r = process_file(c, p.c_str());
    }
    if (r > result) result = r;
    // Each level tests the same flag after its nested call returns, so an interrupt unwinds the
    // whole recursion, and every level still closes its directory.
    if (morvek_intr_check()) break;
  }
  closedir(d);
  return result;
}

// Only the exact word "-" means standard input; a file of that name can be reached as "./-". The
// type checks below are skipped for it.
int run_operand(gzip_ctx_t &c, const char *operand) {
  if (!strcmp(operand, "-")) return c.o.decompress ? decompress_one(c, "-", true) : compress_one(c, "-", true);
  // Writing no file (to standard output, or -t, -l), an operand is read as
  // it opens: through a link, a pipe or a device. In place, only regular
  // files are replaced, and skipping another is a failure.
  const bool writes_files = !c.o.to_stdout && !c.o.test && !c.o.list;
  struct stat st;
  // In place, a symbolic link to a regular file is seen as a link and refused, even with -f; with
  // -c the same operand is followed and read.
  if ((writes_files ? lstat(operand, &st) : stat(operand, &st)) != 0) {
    if (!c.o.quiet) fprintf(stderr, "%s: %s: %s\n", c.side, operand, strerror(errno));
    return 1;
  }
  // A directory needs -r in every mode, including -c, -t and -l.
  if (S_ISDIR(st.st_mode)) {
    if (c.o.recursive) return walk(c, operand);
    if (!c.o.quiet) fprintf(stderr, "%s: %s: is a directory\n", c.side, operand);
    return 1;
  }
  if (S_ISREG(st.st_mode) || !writes_files) return process_file(c, operand);
  if (!c.o.quiet) fprintf(stderr, "%s: %s: not a regular file\n", c.side, operand);
  return 1;
}

}  // namespace


namespace {

// Parses the whole command line first and runs the operands afterwards, so each option applies to
// all of them. decompress and to_stdout are the presets of the command; options can turn them on
// but not off.
int gzip_run(int argc, char **argv, int index, int decompress, int to_stdout) {
  morvek_applet_ignore_file_size_limit();
  gzip_ctx_t c{};
  c.o.level = 6;
  c.o.decompress = decompress;
  c.o.to_stdout = to_stdout;
  snprintf(c.o.suffix, sizeof c.o.suffix, ".gz");
  // Taken from the presets, not the options, so "gunzip -c" is not labelled as zcat.
  const bool zcat = decompress && to_stdout;
  // Operands point into argv, which outlives the run.
  const char *slots[kMaxOperands];
  int n = 0;
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - index, argv + index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
  for (;;) {
    morvek_applet_opt_result_t r;
    const int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) break;
    if (k == MORVEK_OPTS_OPERAND) {
      if (n == kMaxOperands) {
        morvek_applet_msg(MORVEK_APPLET_STDIO, "morvek gzip", "too many input files\n");
        return 1;
      }
      slots[n++] = r.text;
      continue;
    }
    if (k == MORVEK_OPTS_EMISSING) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, "morvek gzip", "%s: missing argument\n", r.letter ? "-S" : r.text);
      return 1;
    }
    if (k != MORVEK_OPTS_OPTION) {  // a bad letter is named alone
      const char bad[3] = {'-', r.letter, '\0'};
      morvek_applet_msg(MORVEK_APPLET_STDIO, "morvek gzip", "invalid option \u2014 %s\n", r.letter ? bad : r.text);
      return 1;
    }
    // The cast relies on every row of s_opts using a flag_field value as its id.
    const flag_field f = static_cast<flag_field>(r.row->id);
    if (f == OPT_LEVEL) {
      // Only the digit rows carry this id, so the result lies between 0 and 9: '7' - '0' is 7.
      c.o.level = r.letter - '0';
    } else if (f == OPT_SUFFIX) {
      if (set_suffix(c.o, r.value)) return 1;
    } else if (f == OPT_NAME && r.value) {
      // A --name without a value fails the test above and goes to apply, which sets name_given
      // alone.
      c.o.name_given = 1;
      c.o.name_value = r.value;
    } else {
      apply(c.o, f);
    }
  }
  if (zcat) c.o.to_stdout = 1;
  // Testing and listing read compressed data; they never compress.
  if (c.o.test || c.o.list) c.o.decompress = 1;
  // Computed once decompress is final, because -d, -t and -l can turn a gzip run into
  // decompression; "gzip -d" then reports as gunzip.
  c.label = zcat ? "morvek zcat" : c.o.decompress ? "morvek gunzip" : "morvek gzip";
  c.side = c.o.decompress ? "morvek gunzip" : "morvek gzip";
  // Version, licence and help are answered in this order, and each ends the run before a file or
  // standard input is read.
  if (c.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (c.o.license) {
    printf("morvek gzip %s\n", MORVEK_VERSION);
    printf("Part of the morvek toolkit; the DEFLATE engine is its own code.\n");
    printf("This is free software with NO WARRANTY.\n");
    return 0;
  }
  if (c.o.help) {
    // The help follows the final mode: "gzip -d -h" shows the gunzip text, while the zcat text
    // depends on the preset, not on -c.
    morvek_cli_print_subcommand_help(stdout, nullptr, !c.o.decompress ? "gzip" : to_stdout ? "zcat" : "gunzip");
    return 0;
  }
  // Polling works even when no start-up code installed a flag for us.
  static volatile int s_local_flag = 0;
  // A flag that is already installed is left in place. The local one is static because its address
  // stays registered after this function returns.
  if (!morvek_intr_current()) morvek_intr_install(&s_local_flag);
  if (n == 0) {
    // With no operands, a terminal is refused instead of waiting for typed input; an explicit "-"
    // still reads from it.
    if (isatty(STDIN_FILENO)) {
      fprintf(stderr, "%s: no files\n", c.label);
      return 1;
    }
    c.o.to_stdout = 1;
    return run_operand(c, "-");
  }
  int result = 0;
  for (int i = 0; i < n; i++) {
    // A failed operand does not stop the rest; the largest result is kept for the exit status.
    int r = run_operand(c, slots[i]);
    if (r > result) result = r;
  }
  return result;
}

}  // namespace

// The last two arguments preset decompression and standard output: 0, 0 for gzip, 1, 0 for gunzip
// and 1, 1 for zcat.
int morvek_gzip_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return gzip_run(argc, argv, word_index, 0, 0);
}
int morvek_gunzip_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return gzip_run(argc, argv, word_index, 1, 0);
}
int morvek_zcat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return gzip_run(argc, argv, word_index, 1, 1);
}
