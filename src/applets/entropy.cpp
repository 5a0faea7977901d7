// entropy: min-entropy estimate of a byte sequence (file, standard input, hex
// or base64) with IID tests, the estimators of the track, a bitstring pass and
// the restart test. It never prints a figure built from partial values: an
// interrupt, an error or a failed restart test leaves no estimate behind.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "entropy/entropy.h"
#include "runtime/core/arena.h"
#include "runtime/text/base64.h"
#include "words/usage.h"

// The UTF-8 escapes are split from a following 6, 3 or C by closing and reopening the literal. A
// hex escape takes in every hex digit after it, so joining "\xa7" and "6.3" would change the
// character. The exit codes listed at the end must agree with the kExit constants.
const char morvek_entropy_help[] =
     "Usage: %s entropy [OPTIONS] [FILE]\n"
     "\n"
     "Estimate the min-entropy of a byte sequence using\n"
     "NIST SP 800-90B estimators (\xc2\xa7""6.3).\n"
     "\n"
     "Input methods (mutually exclusive):\n"
     "  -f, --file FILE         Read raw bytes from FILE\n"
     "      --hex=<string>      Input as hex-encoded string\n"
     "      --b64=<string>      Input as base64-encoded string\n"
     "                          (default: read raw bytes from stdin)\n"
     "\n"
     "Options:\n"
     "      --estimator=NAME    Run only the named estimator (repeatable)\n"
     "                          Names: mcv, collision, markov, compression,\n"
     "                                 t-tuple, lrs, multimcw, lag,\n"
     "                                 multimmc, lz78y\n"
     "                          (default: all applicable)\n"
     "      --no-iid            Skip IID testing (default: enabled)\n"
     "      --iid-only          Run only IID tests, no estimation\n"
     "      --restart-rows N    Run \xc2\xa7""3.1.4 restart test (N restart rows,\n"
     "                          input interpreted as N\xc3\x97""C row-major matrix)\n"
     "      --initial-entropy=H Restart test against H bits/sample (0 to 8)\n"
     "  -n N,  --limit NBYTES   Read at most NBYTES (default: 4 MiB)\n"
     "      --verbose           Show per-estimator internal statistics\n"
     "      --alphabet SIZE     Set alphabet size k (default: 256)\n"
     "  -h, --help              Show this usage\n"
     "\n"
     "NIST SP 800-90B estimators:\n"
     "  mcv            Most Common Value (frequency-based)\n"
     "  collision      Collision Estimate (binary data only)\n"
     "  markov         Markov Estimate (binary data only)\n"
     "  compression    Compression Estimate (binary only, Maurer stat)\n"
     "  t-tuple        t-Tuple Estimate (overlapping tuples)\n"
     "  lrs            Longest Repeated Substring\n"
     "  multimcw       Multi MCW Prediction\n"
     "  lag            Lag Prediction\n"
     "  multimmc       MultiMMC Prediction\n"
     "  lz78y          LZ78Y Prediction\n"
     "\n"
     "Output: per-estimator min-entropy in bits/sample.\n"
     "Final SUMMARY shows the conservative estimate (min of all).\n"
     "\n"
     "Exit codes:\n"
     "  0  Success\n"
     "  1  Restart test failed\n"
     "  2  Trouble (I/O error, invalid input)\n"
     "  130  Interrupted\n";

namespace {

// The short and long spellings of an option have separate rows in s_opts but share one id here, so
// parse() handles both in one case.
enum option_id {
  OPT_HELP, OPT_FILE, OPT_HEX, OPT_B64, OPT_VERBOSE, OPT_NO_IID, OPT_IID_ONLY, OPT_LIMIT, OPT_ALPHABET,
  OPT_RESTART_ROWS, OPT_INITIAL, OPT_ESTIMATOR,
};

// The alphabet, restart rows, initial entropy and estimators only in their
// "=" forms: a separate value word after them is an unknown option.
const morvek_applet_opt_t s_opts[] = {
    {OPT_HELP, 'h', "", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
    {OPT_FILE, 'f', "", MORVEK_ARG_REQUIRED},
    {OPT_FILE, 0, "file", MORVEK_ARG_REQUIRED},
    {OPT_HEX, 0, "hex", MORVEK_ARG_REQUIRED},
    {OPT_B64, 0, "b64", MORVEK_ARG_REQUIRED},
    {OPT_VERBOSE, 0, "verbose", MORVEK_ARG_NONE},
    {OPT_NO_IID, 0, "no-iid", MORVEK_ARG_NONE},
    {OPT_IID_ONLY, 0, "iid-only", MORVEK_ARG_NONE},
    {OPT_LIMIT, 'n', "", MORVEK_ARG_REQUIRED},
    {OPT_LIMIT, 0, "limit", MORVEK_ARG_REQUIRED},
    {OPT_ALPHABET, 0, "alphabet", MORVEK_ARG_EQ_ONLY},
    {OPT_RESTART_ROWS, 0, "restart-rows", MORVEK_ARG_EQ_ONLY},
    {OPT_INITIAL, 0, "initial-entropy", MORVEK_ARG_EQ_ONLY},
    {OPT_ESTIMATOR, 0, "estimator", MORVEK_ARG_EQ_ONLY},
};

// 4 * 1024 * 1024, the 4 MiB that the help text promises; change both together.
constexpr size_t kDefaultLimit = 4194304;
// Used for the --iid-only run and for the IID tests inside the full assessment, so both apply the
// same effort.
constexpr int kPermutations = 10000;
// 130 follows the shell convention of 128 plus the signal number, here 2 for SIGINT.
constexpr int kExitFailed = 1, kExitTrouble = 2, kExitInterrupted = 130;

// The help text above, through the word table, which `entropy --help` reads too.
void print_usage(FILE *f, const char *prog) { morvek_cli_print_subcommand_help(f, prog, "entropy"); }

// The messages written with fprintf below spell this prefix out again, so a change here has to be
// repeated there.
constexpr const char *kLabel = "morvek entropy";

// Returns the exit code so that a caller can report and leave in one statement. The format may
// hold at most one %s, since only one argument is passed; messages without one use the default.
int fail(const char *fmt, const char *arg = "") {
  morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, fmt, arg);
  return kExitTrouble;
}

// Standard output is flushed first so that the report lines already printed come out before the
// message.
int interrupted() {
  fflush(stdout);
  morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "interrupted\n");
  return kExitInterrupted;
}

enum input_kind { IN_STDIN, IN_FILE, IN_HEX, IN_B64 };

// The defaults describe a run without options: standard input, 256 symbols, no restart test and no
// estimator picked by name.
struct options_t {
  input_kind input = IN_STDIN;
  const char *value = nullptr;  // file path or encoded text
  bool verbose = false, no_iid = false, iid_only = false;
  // Applies to standard input and to files that are not regular; regular files, hex and base64
  // text are taken whole.
  size_t limit = kDefaultLimit;
  int alphabet = 256;
  // Kept apart from the value because an explicit 256 differs from the default 256: only the
  // explicit one sets a bit width in the main function.
  bool alphabet_given = false;
  // 0 means no restart test; the parser refuses values below 2, so 0 can't come from the command
  // line.
  size_t restart_rows = 0;
  bool initial_given = false;
  double initial_h = 0;
  // One bit per estimator id, added up over repeated --estimator options. 0 means none was named,
  // which stands for the full set.
  int mask = 0;
};

// Accepts plain decimal digits only and leaves *out untouched on failure.
bool parse_unsigned(const char *s, unsigned long long *out) {
  // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (!s || !*s || *s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  // errno catches overflow, which is why it is cleared before the call; *end catches trailing text
  // such as the k in "12k".
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Accepts a decimal from 0 to 8, the range of entropy one byte can carry.
bool parse_entropy_value(const char *s, double *out) {
  if (!s || !*s) return false;
  // Digits and dots only: this keeps out the signs, exponents, hex forms, "inf" and "nan" that
  // strtod would accept.
  for (const char *p = s; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  // The filter above still lets "1.2.3" and a lone "." through. strtod stops at the second dot of
  // the first and converts nothing in the other, so *end is not the terminator in either case.
  if (errno || *end || !(v >= 0 && v <= 8)) return false;
  *out = v;
  return true;
}

// -1 to go on, else the exit code.
int parse(int argc, char **argv, int word_index, const char *prog, options_t &o) {
  morvek_applet_opts_t p;
  // The vector is shifted so that the parser's first word is the applet word, not the program
  // name.
  morvek_applet_opts_init(&p, argc - word_index, argv + word_index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_DASH_IS_OPTION);
  morvek_applet_opt_result_t r;
  for (int k; (k = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (k == MORVEK_OPTS_OPERAND) {
      // An operand is taken as the file only while no input has been chosen, so further operands
      // are ignored. An input option met later still replaces it.
      if (o.input == IN_STDIN) o.input = IN_FILE, o.value = r.text;
      continue;
    }
    if (k == MORVEK_OPTS_EMISSING) {
      switch (r.row->id) {
        case OPT_FILE: return fail("%s requires a file argument\n", r.text);
        case OPT_HEX: return fail("--hex requires a value\n");
        case OPT_B64: return fail("--b64 requires a value\n");
        default: return fail("%s requires a numeric arg\n", r.text);
      }
    }
    // A "=" form of an option that takes no value, or a value option
    // without its "=": both are words this command does not know.
    if (k != MORVEK_OPTS_OPTION || (r.row->arg == MORVEK_ARG_EQ_ONLY && !r.value)) {
      // The code returned by fail() is dropped here because the usage text has to follow the
      // message.
      fail("unknown option: %s\n", r.text);
      print_usage(stderr, prog);
      return kExitTrouble;
    }
    const char *v = r.value;
    unsigned long long n = 0;
    switch (r.row->id) {
      // Ends the parse at once: later words are not looked at, and the 0 makes the main function
      // return success without reading input.
      case OPT_HELP: print_usage(stdout, prog); return 0;
      // The three input options overwrite the same two fields, so the last one given decides the
      // input.
      case OPT_FILE: o.input = IN_FILE, o.value = v; break;
      case OPT_HEX: o.input = IN_HEX, o.value = v; break;
      case OPT_B64: o.input = IN_B64, o.value = v; break;
      case OPT_VERBOSE: o.verbose = true; break;
      case OPT_NO_IID: o.no_iid = true; break;
      case OPT_IID_ONLY: o.iid_only = true; break;
      case OPT_LIMIT:
        if (!parse_unsigned(v, &n)) return fail("invalid limit: %s\n", v);
        o.limit = static_cast<size_t>(n);
        break;
      case OPT_ALPHABET:
        // Samples are single bytes, so no alphabet can exceed 256 symbols.
        if (!parse_unsigned(v, &n) || n < 1 || n > 256) return fail("invalid alphabet size: %s\n", v);
        o.alphabet = static_cast<int>(n), o.alphabet_given = true;
        break;
      case OPT_RESTART_ROWS:
        if (!parse_unsigned(v, &n) || n < 2) return fail("invalid restart-rows (min 2): %s\n", v);
        o.restart_rows = static_cast<size_t>(n);
        break;
      case OPT_INITIAL:
        if (!parse_entropy_value(v, &o.initial_h)) return fail("invalid initial entropy: %s\n", v);
        o.initial_given = true;
        break;
      case OPT_ESTIMATOR: {
        int id = morvek_entropy_estimator_id(v);
        if (id < 0) return fail("unknown estimator: %s\n", v);
        // The id is a bit position: naming two estimators sets two bits, and naming one twice
        // changes nothing.
        o.mask |= 1 << id;
        break;
      }
    }
  }
  // The checks on combinations wait until every word has been read, so the order of the options
  // doesn't matter.
  if (o.iid_only && o.restart_rows) return fail("--iid-only and --restart-rows are mutually exclusive\n");
  if (o.initial_given && !o.restart_rows) return fail("--initial-entropy requires --restart-rows\n");
  return -1;
}

// Reads up to `limit` bytes; false on a read error (errno set). An interrupt
// ends the read early; the caller checks the flag.
bool read_capped(int fd, size_t limit, std::vector<uint8_t> &out) {
  // On return the vector holds exactly the bytes that arrived, also after an error or an
  // interrupt. A limit of 0 reads nothing and succeeds.
  out.clear();
  size_t got = 0;
  while (got < limit && !morvek_intr_check()) {
    // The buffer grows with what arrives, so a large limit costs nothing.
    size_t room = std::min<size_t>(limit - got, std::max<size_t>(got, 1 << 16));
    try {
      // Room starts at 65536 bytes and then matches what has been read: with 131072 bytes in hand
      // the next read may bring 131072 more, cut to what the limit leaves.
      out.resize(got + room);
    } catch (...) {
      // Turns the failed allocation into an errno value, so the caller reports it like a read
      // error.
      errno = ENOMEM;
      return false;
    }
    ssize_t r = read(fd, out.data() + got, room);
    // A signal that interrupted the read leads back to the loop condition, which stops if the
    // interrupt flag is set and otherwise reads again.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out.resize(got);
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return true;
}

// Returns -1 for a character that is no hex digit, so callers must test the sign before shifting.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The input bytes and their label; -1 to go on, else the exit code.
int load_input(const options_t &o, std::vector<uint8_t> &data, std::string &label, morvek_arena_t *arena) {
  switch (o.input) {
    case IN_STDIN:
      label = "stdin";
      if (!read_capped(STDIN_FILENO, o.limit, data)) {
        fprintf(stderr, "morvek entropy: cannot read 'stdin': %s\n", strerror(errno));
        return kExitTrouble;
      }
      return -1;
    case IN_FILE: {
      label = o.value;
      // The "e" flag closes the descriptor on exec and "b" asks for binary mode.
      FILE *f = fopen(o.value, "rbe");
      if (!f) {
        fprintf(stderr, "morvek entropy: cannot open '%s': %s\n", o.value, strerror(errno));
        return kExitTrouble;
      }
      // A regular file is read whole, whatever the limit; a pipe or device
      // only up to it.
      struct stat st;
      // If fstat fails, the file counts as not regular and is read under the limit.
      bool ok, regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
      int err = 0;
      if (regular) {
        std::string whole;
        int rc = morvek_applet_read_all(fileno(f), static_cast<size_t>(st.st_size) + 1, &whole, &err);
        ok = rc == 0 || rc == MORVEK_APPLET_READ_EINTR;  // the caller checks the interrupt flag
        // Running out of memory has its own return code, so err is set here to give strerror the
        // right text.
        if (rc == MORVEK_APPLET_READ_ENOMEM) err = ENOMEM;
        data.assign(whole.begin(), whole.end());
      } else {
        ok = read_capped(fileno(f), o.limit, data);
        // Saved before fclose, which may change errno; it is only used when the read failed.
        err = errno;
      }
      fclose(f);
      if (!ok) {
        fprintf(stderr, "morvek entropy: cannot read '%s': %s\n", o.value, strerror(err));
        return kExitTrouble;
      }
      return -1;
    }
    case IN_HEX: {
      label = "hex input";
      size_t len = strlen(o.value);
      // Two digits make one byte, so an odd length can't be valid. Separators or an "0x" prefix
      // fail the digit test below.
      if (len % 2) return fail("invalid hex input\n");
      data.resize(len / 2);
      for (size_t i = 0; i < len; i += 2) {
        int hi = hex_digit(o.value[i]), lo = hex_digit(o.value[i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex input\n");
        // "4f" gives hi 4 and lo 15, so 4 << 4 | 15 = 79 is stored; i steps by 2, hence the halved
        // index.
        data[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return -1;
    }
    case IN_B64: {
      label = "base64 input";
      ptrdiff_t n = 0;
      unsigned char *bytes = morvek_b64_decode(arena, o.value, strlen(o.value), &n);
      // A null result has three meanings, told apart in order: a negative count is malformed text,
      // non-empty text is a failed allocation, and otherwise the text was empty and the data is
      // left empty.
      if (!bytes && n < 0) return fail("invalid base64 input\n");
      if (!bytes && *o.value) return fail("out of memory\n");
      data.assign(bytes, bytes + (bytes ? n : 0));
      return -1;
    }
  }
  return -1;
}

// Joins the names of the set flags with commas: IID and binary together give "IID, binary-only".
std::string flags_text(int flags) {
  std::string t;
  auto add = [&](const char *s) {
    if (!t.empty()) t += ", ";
    t += s;
  };
  if (flags & MORVEK_ENTROPY_IID) add("IID");
  if (flags & MORVEK_ENTROPY_NON_IID) add("non-IID");
  if (flags & MORVEK_ENTROPY_BINARY) add("binary-only");
  return t;
}

// Entries carry a name, not an id, so the name is looked up again. An unknown name gives a
// negative id, which falls to the default case in the switches below.
int id_of(const morvek_entropy_estimate_t &e) { return morvek_entropy_estimator_id(e.name); }

// Why an entry did not run: its estimator needs binary data and the data had
// more than two values, or there was no estimate to give.
bool not_binary(const morvek_entropy_estimate_t &e, const morvek_entropy_stats_t &st) {
  // Only these three estimators record a binary-only flag in their statistics; for the others the
  // reason printed is "no estimate".
  switch (id_of(e)) {
    case MORVEK_ENTROPY_COLLISION: return st.collision.binary_only;
    case MORVEK_ENTROPY_MARKOV: return st.markov.binary_only;
    case MORVEK_ENTROPY_COMPRESSION: return st.compression.binary_only;
    default: return false;
  }
}

// Prints one line per entry that ran. Skipped entries get a line with the reason in verbose mode
// and are otherwise only counted in a closing note.
void print_entries(const morvek_entropy_estimate_t *e, int count, const morvek_entropy_stats_t &st, bool verbose,
                   const char *unit) {
  int skipped = 0;
  for (int i = 0; i < count; i++) {
    if (e[i].ran) {
      printf("  %-12s %10.4f %s\n", e[i].name, e[i].value, unit);
    } else {
      skipped++;
      if (verbose)
        printf("  %-12s %10s (n/a, %s)\n", e[i].name, "", not_binary(e[i], st) ? "binary only" : "no estimate");
    }
  }
  if (!verbose && skipped) printf("  (%d estimator(s) not applicable -- use --verbose for details)\n", skipped);
}

void print_predictor(const morvek_entropy_predictor_stats_t &p) {
  printf("    p_global=%.4f  p_global_upper=%.4f  p_local=%.4f  longest_run=%d\n", p.p_global, p.p_global_upper,
         p.p_local, p.longest_run);
}

// Entries that did not run are passed over; print_entries has already given their reason, as this
// is called in verbose mode only.
void print_stats(const morvek_entropy_estimate_t *e, int count, const morvek_entropy_stats_t &st) {
  for (int i = 0; i < count; i++) {
    if (!e[i].ran) continue;
    printf("  %-12s stats: [%s]\n", e[i].name, flags_text(e[i].flags).c_str());
    switch (id_of(e[i])) {
      case MORVEK_ENTROPY_MCV:
        printf("    max_freq=%llu  p_hat=%.6f  p_upper=%.6f\n", static_cast<unsigned long long>(st.mcv.max_freq),
               st.mcv.p_hat, st.mcv.p_upper);
        break;
      case MORVEK_ENTROPY_COLLISION:
        printf("    mean=%.4f  stddev=%.4f  mean_lower=%.4f  binary_only=%d\n", st.collision.mean,
               st.collision.stddev, st.collision.mean_lower, st.collision.binary_only);
        break;
      case MORVEK_ENTROPY_MARKOV:
        printf("    P0=%.4f  P1=%.4f  P00=%.4f  P01=%.4f  P10=%.4f  P11=%.4f  binary_only=%d\n", st.markov.P0,
               st.markov.P1, st.markov.P00, st.markov.P01, st.markov.P10, st.markov.P11, st.markov.binary_only);
        break;
      case MORVEK_ENTROPY_COMPRESSION:
        printf("    mean_log=%.4f  stddev_log=%.4f  mean_lower=%.4f  binary_only=%d\n", st.compression.mean_log,
               st.compression.stddev_log, st.compression.mean_lower, st.compression.binary_only);
        break;
      case MORVEK_ENTROPY_TTUPLE:
        printf("    t=%d  p_hat=%.6f  p_upper=%.6f\n", st.ttuple.t, st.ttuple.p_hat, st.ttuple.p_upper);
        break;
      case MORVEK_ENTROPY_LRS:
        printf("    U=%d  V=%d  p_hat=%.6f  p_upper=%.6f\n", st.lrs.U, st.lrs.V, st.lrs.p_hat, st.lrs.p_upper);
        break;
      case MORVEK_ENTROPY_MULTIMCW: print_predictor(st.multimcw); break;
      case MORVEK_ENTROPY_LAG: print_predictor(st.lag); break;
      case MORVEK_ENTROPY_MULTIMMC: print_predictor(st.multimmc); break;
      case MORVEK_ENTROPY_LZ78Y: print_predictor(st.lz78y); break;
      default: break;
    }
  }
}

// Number of bits needed to write v: 255 gives 8, 4 gives 3 and 0 gives 0.
int bit_count(unsigned v) {
  int w = 0;
  while (v) w++, v >>= 1;
  return w;
}

}  // namespace

// Runs in stages: parse, load, print the header, then either the IID tests alone or the assessment
// with an optional restart test. Results are printed only after all calculations have succeeded,
// so each earlier return leaves just the header behind.
int morvek_entropy_main(int argc, char **argv, int word_index) {
  const char *prog = (argv && argv[0]) ? argv[0] : "morvek";
  options_t o;
  // -1 means go on; 0 is an exit code too, returned after --help.
  if (int rc = parse(argc, argv, word_index, prog, o); rc >= 0) return rc;

  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return fail("out of memory\n");
  std::vector<uint8_t> data;
  std::string label;
  if (int rc = load_input(o, data, label, arena.get()); rc >= 0) return rc;
  // An interrupted read returns as a success with partial data, so without this check a truncated
  // input would be assessed.
  if (morvek_intr_check()) return interrupted();
  size_t n = data.size();

  printf("morvek entropy \xe2\x80\x94 NIST SP 800-90B min-entropy estimation\n");
  printf("  input        %s (%zu bytes, %.2f bits)\n", label.c_str(), n, static_cast<double>(n) * 8);
  printf("  alphabet     %zu symbols\n", static_cast<size_t>(o.alphabet));
  if (o.input != IN_STDIN && n < o.limit) printf("  read         %zu of %zu byte limit\n", n, o.limit);
  printf("\n");
  // The calculations can take long and errors go to the unbuffered stderr, so the header is pushed
  // out first.
  fflush(stdout);

  // data() of an empty vector may be null; this gives the calls below a valid pointer with a
  // length of 0.
  const uint8_t *s = data.empty() ? reinterpret_cast<const uint8_t *>("") : data.data();
  if (o.iid_only) {
    bool passed = false;
    int rc = morvek_entropy_iid_test(s, n, o.alphabet, kPermutations, &passed, arena.get());
    // The flag is checked as well as the code, so an interrupt takes precedence over any other
    // outcome of the call.
    if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
    if (rc != 0) {
      printf("  IID test error: %d (insufficient data?)\n", rc);
      return kExitTrouble;
    }
    printf("  IID assumption: %s\n", passed ? "ACCEPTED" : "REJECTED");
    // A rejected IID assumption is a result, not an error, so the exit code is 0 either way.
    return 0;
  }

  size_t rows = o.restart_rows, cols = 0;
  if (rows) {
    // The input must fill the matrix exactly: 1000 bytes in 10 rows give 100 columns, while 1001
    // bytes are refused. Empty input passes this test but is stopped below with 0 columns.
    if (n % rows != 0) {
      fprintf(stderr, "morvek entropy: input length (%zu) not divisible by restart-rows (%zu)\n", n, rows);
      return kExitTrouble;
    }
    cols = n / rows;
    if (cols < 2) {
      fprintf(stderr, "morvek entropy: restart-rows too large (cols=%zu < 2)\n", cols);
      return kExitTrouble;
    }
  }

  // Inputs under 1000 bytes go without the IID tests even if --no-iid was not given.
  bool iid = !o.no_iid && n >= 1000;
  // The width covers the largest symbol, alphabet - 1: 16 symbols give bit_count(15) = 4, and a
  // single symbol gives 0, raised to 1. Without --alphabet 0 is passed, and the width to print is
  // read back from the result.
  int width = o.alphabet_given ? std::max(1, bit_count(static_cast<unsigned>(o.alphabet - 1))) : 0;
  // The values are positional and must stay in the order of the struct's fields.
  morvek_entropy_options_t eo{static_cast<uint64_t>(o.alphabet), iid, kPermutations, o.mask, width};
  morvek_entropy_result_t res;
  morvek_entropy_stats_t st;
  int rc = morvek_entropy_assess(s, n, o.alphabet, &eo, &res, &st, arena.get());
  if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
  if (rc != 0) {
    fprintf(stderr, "morvek entropy: assessment failed (rc=%d)\n", rc);
    return kExitTrouble;
  }

  // Restart test: the sanity check at the initial figure, then the row and
  // column datasets must each keep at least half of it.
  double figure = res.min_entropy;
  // Without --initial-entropy the data is tested against its own estimate.
  double h_initial = o.initial_given ? o.initial_h : res.min_entropy;
  bool validated = false, restart_ok = true;
  double h_row = 0, h_col = 0;
  if (rows) {
    bool passed = false;
    rc = morvek_entropy_restart_test(s, rows, cols, o.alphabet, &passed, h_initial);
    if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
    if (rc != 0) {
      fprintf(stderr, "morvek entropy: restart test failed (rc=%d)\n", rc);
      return kExitTrouble;
    }
    // If the sanity check fails, the column assessment is skipped and no row or column figure is
    // printed.
    restart_ok = passed;
    if (passed) {
      // Transposes the matrix so that each column's samples lie together: with 2 rows and 3
      // columns, "abcdef" becomes "adbecf". The input itself already is the row dataset, so its
      // estimate serves as the row figure.
      std::vector<uint8_t> columns(n);
      for (size_t c = 0; c < cols; c++)
        for (size_t r = 0; r < rows; r++) columns[c * rows + r] = s[r * cols + c];
      morvek_entropy_options_t co = eo;
      co.iid = false;  // the same track as the input's
      // With the IID tests off, the columns would not follow the input onto the IID track by
      // themselves, so the mask is narrowed to the most common value estimator, provided the
      // user's choice includes it.
      if (res.iid_track) co.estimator_mask = (o.mask ? o.mask : ~0) & (1 << MORVEK_ENTROPY_MCV);
      // A choice such as --estimator=lag leaves 0 here, which would mean every estimator instead
      // of none.
      if (res.iid_track && co.estimator_mask == 0) co.estimator_mask = 1 << 30;  // selects nothing
      morvek_entropy_result_t cres;
      // No statistics are requested, since only the minimum for the columns is used.
      rc = morvek_entropy_assess(columns.data(), n, o.alphabet, &co, &cres, nullptr, arena.get());
      if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
      if (rc != 0) {
        fprintf(stderr, "morvek entropy: restart test failed (rc=%d)\n", rc);
        return kExitTrouble;
      }
      validated = true;
      h_row = res.min_entropy;
      h_col = cres.min_entropy;
      // With an initial figure of 6.0 the floor is 3.0: a column figure of 2.9 fails, exactly 3.0
      // passes.
      if (std::min(h_row, h_col) < h_initial / 2) restart_ok = false;
      // The most cautious of the three is reported: 6.0, 5.2 and 4.8 give 4.8. After a failure the
      // summary leaves it out.
      figure = std::min({h_initial, h_row, h_col});
    }
    res.restart_ran = true;
    res.restart_passed = restart_ok;
  }

  // The count is 0 when the tests did not run; the track then appears only in the summary line.
  if (res.iid_tests > 0) {
    printf("  IID tests    %s (%d/%d passed)\n", res.iid_passed ? "ACCEPTED" : "REJECTED", res.iid_passed_tests,
           res.iid_tests);
    printf("  Track        %s\n\n", res.iid_track ? "IID" : "non-IID");
  }
  printf("  Min-entropy estimates (bits/sample):\n");
  print_entries(res.estimates, res.estimate_count, st, o.verbose, "bits/sample");
  if (res.bit_width > 1) {
    printf("\n  Bitstring estimates (%d bits/sample, %zu bits):\n", res.bit_width,
           static_cast<size_t>(res.bitstring_bits));
    print_entries(res.bitstring, res.bitstring_count, res.bitstring_stats, o.verbose, "bits/bit");
  }
  if (o.verbose) {
    printf("\n  --- verbose statistics ---\n");
    print_stats(res.estimates, res.estimate_count, st);
    if (res.bit_width > 1) {
      printf("\n  --- bitstring statistics ---\n");
      print_stats(res.bitstring, res.bitstring_count, res.bitstring_stats);
    }
  }
  // Counts sample and bitstring entries together: 7 of 10 and 10 of 10 would show as 17/20.
  int ran = 0, all = res.estimate_count + res.bitstring_count;
  for (int i = 0; i < res.estimate_count; i++) ran += res.estimates[i].ran;
  for (int i = 0; i < res.bitstring_count; i++) ran += res.bitstring[i].ran;
  printf("\n");
  if (rows && !restart_ok) {
    printf("  SUMMARY   no valid estimate (restart test FAILED)\n");
  } else {
    printf("  SUMMARY   min-entropy = %.4f bits/sample  (%s track, %d/%d estimates)\n", figure,
           res.iid_track ? "IID" : "non-IID", ran, all);
    // Each byte is one sample, so 4.8 bits/sample over 1000 bytes gives 4800 bits, or 600 bytes.
    double total = figure * static_cast<double>(n);
    printf("            total       = %.2f bits (%.2f bytes)\n", total, total / 8);
  }
  if (rows) {
    printf("  Restart     %s (%zu rows x %zu cols, initial_H=%.4f", restart_ok ? "PASSED" : "FAILED", rows, cols,
           h_initial);
    // Both figures exist only if the column assessment finished; a failed sanity check leaves them
    // at their initial 0.
    if (validated) printf(", row_H=%.4f, col_H=%.4f", h_row, h_col);
    printf(")\n");
  }
  // restart_ok is also true when no restart test was asked for, so 1 is returned only for a test
  // that ran and failed.
  return rows && !restart_ok ? kExitFailed : 0;
}
