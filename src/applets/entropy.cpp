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

#include "entropy/entropy.h"
#include "runtime/core/arena.h"
#include "runtime/text/base64.h"
#include "words/usage.h"

// Entry points: the word table's form (argv[word_index] is "entropy") and the
// applet table's (argv[0] is the word).
int morvek_entropy_main(int argc, char **argv, int word_index);
int morvek_entropy_applet_main(int argc, char **argv);

namespace {


constexpr size_t kDefaultLimit = 4194304;
constexpr int kPermutations = 10000;
constexpr int kExitFailed = 1, kExitTrouble = 2, kExitInterrupted = 130;

// The usage text lives in the program's help table, which `entropy --help`
// also prints.
void print_usage(FILE *f, const char *prog) { morvek_cli_print_subcommand_help(f, prog, "entropy"); }

int fail(const char *fmt, const char *arg = nullptr) {
  fputs("morvek entropy: ", stderr);
  fprintf(stderr, fmt, arg);
  return kExitTrouble;
}

int interrupted() {
  fflush(stdout);
  fputs("morvek entropy: interrupted\n", stderr);
  return kExitInterrupted;
}

enum input_kind { IN_STDIN, IN_FILE, IN_HEX, IN_B64 };

struct options_t {
  input_kind input = IN_STDIN;
  const char *value = nullptr;  // file path or encoded text
  bool verbose = false, no_iid = false, iid_only = false;
  size_t limit = kDefaultLimit;
  int alphabet = 256;
  bool alphabet_given = false;
  size_t restart_rows = 0;
  bool initial_given = false;
  double initial_h = 0;
  int mask = 0;
};

bool parse_unsigned(const char *s, unsigned long long *out) {
  if (!s || !*s || *s < '0' || *s > '9') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(s, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

bool parse_entropy_value(const char *s, double *out) {
  if (!s || !*s) return false;
  for (const char *p = s; *p; p++)
    if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
  char *end = nullptr;
  errno = 0;
  double v = strtod(s, &end);
  if (errno || *end || !(v >= 0 && v <= 8)) return false;
  *out = v;
  return true;
}

const char *value_after(const char *arg, const char *prefix) {
  size_t n = strlen(prefix);
  return strncmp(arg, prefix, n) == 0 ? arg + n : nullptr;
}

// -1 to go on, else the exit code.
int parse(int argc, char **argv, int word_index, const char *prog, options_t &o) {
  for (int i = word_index + 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v;
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      print_usage(stdout, prog);
      return 0;
    } else if (!strcmp(a, "-f") || !strcmp(a, "--file")) {
      if (i + 1 >= argc) return fail("%s requires a file argument\n", a);
      o.input = IN_FILE, o.value = argv[++i];
    } else if ((v = value_after(a, "--hex="))) {
      o.input = IN_HEX, o.value = v;
    } else if (!strcmp(a, "--hex")) {
      if (i + 1 >= argc) return fail("--hex requires a value\n");
      o.input = IN_HEX, o.value = argv[++i];
    } else if ((v = value_after(a, "--b64="))) {
      o.input = IN_B64, o.value = v;
    } else if (!strcmp(a, "--b64")) {
      if (i + 1 >= argc) return fail("--b64 requires a value\n");
      o.input = IN_B64, o.value = argv[++i];
    } else if (!strcmp(a, "--verbose")) {
      o.verbose = true;
    } else if (!strcmp(a, "--no-iid")) {
      o.no_iid = true;
    } else if (!strcmp(a, "--iid-only")) {
      o.iid_only = true;
    } else if (!strcmp(a, "-n") || !strcmp(a, "--limit")) {
      if (i + 1 >= argc) return fail("%s requires a numeric arg\n", a);
      unsigned long long n = 0;
      if (!parse_unsigned(argv[++i], &n)) return fail("invalid limit: %s\n", argv[i]);
      o.limit = static_cast<size_t>(n);
    } else if ((v = value_after(a, "--alphabet="))) {
      unsigned long long n = 0;
      if (!parse_unsigned(v, &n) || n < 1 || n > 256) return fail("invalid alphabet size: %s\n", v);
      o.alphabet = static_cast<int>(n), o.alphabet_given = true;
    } else if ((v = value_after(a, "--restart-rows="))) {
      unsigned long long n = 0;
      if (!parse_unsigned(v, &n) || n < 2) return fail("invalid restart-rows (min 2): %s\n", v);
      o.restart_rows = static_cast<size_t>(n);
    } else if ((v = value_after(a, "--initial-entropy="))) {
      if (!parse_entropy_value(v, &o.initial_h)) return fail("invalid initial entropy: %s\n", v);
      o.initial_given = true;
    } else if ((v = value_after(a, "--estimator="))) {
      int id = morvek_entropy_estimator_id(v);
      if (id < 0) return fail("unknown estimator: %s\n", v);
      o.mask |= 1 << id;
    } else if (a[0] == '-') {
      fail("unknown option: %s\n", a);
      print_usage(stderr, prog);
      return kExitTrouble;
    } else if (o.input == IN_STDIN) {
      o.input = IN_FILE, o.value = a;
    }
  }
  if (o.iid_only && o.restart_rows) return fail("--iid-only and --restart-rows are mutually exclusive\n");
  if (o.initial_given && !o.restart_rows) return fail("--initial-entropy requires --restart-rows\n");
  return -1;
}

// Reads up to `limit` bytes; false on a read error (errno set).
bool read_capped(FILE *f, size_t limit, std::vector<uint8_t> &out) {
  out.clear();
  try {
    out.resize(limit);
  } catch (...) {
    errno = ENOMEM;
    return false;
  }
  size_t got = 0;
  while (got < limit) {
    if (morvek_intr_check()) break;
    size_t r = fread(out.data() + got, 1, limit - got, f);
    got += r;
    if (r == 0) {
      if (ferror(f) && errno == EINTR && !morvek_intr_check()) {
        clearerr(f);
        continue;
      }
      if (ferror(f)) return false;
      break;
    }
  }
  out.resize(got);
  return true;
}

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
      if (!read_capped(stdin, o.limit, data)) {
        fprintf(stderr, "morvek entropy: cannot read 'stdin': %s\n", strerror(errno));
        return kExitTrouble;
      }
      return -1;
    case IN_FILE: {
      label = o.value;
      FILE *f = fopen(o.value, "rb");
      if (!f) {
        fprintf(stderr, "morvek entropy: cannot open '%s': %s\n", o.value, strerror(errno));
        return kExitTrouble;
      }
      struct stat st;
      size_t cap = o.limit;
      if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) cap = static_cast<size_t>(st.st_size);
      bool ok = read_capped(f, cap, data);
      int err = errno;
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
      if (len % 2) return fail("invalid hex input\n");
      data.resize(len / 2);
      for (size_t i = 0; i < len; i += 2) {
        int hi = hex_digit(o.value[i]), lo = hex_digit(o.value[i + 1]);
        if (hi < 0 || lo < 0) return fail("invalid hex input\n");
        data[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return -1;
    }
    case IN_B64: {
      label = "base64 input";
      ptrdiff_t n = 0;
      unsigned char *bytes = morvek_b64_decode(arena, o.value, strlen(o.value), &n);
      if (!bytes && n < 0) return fail("invalid base64 input\n");
      if (!bytes && *o.value) return fail("out of memory\n");
      data.assign(bytes, bytes + (bytes ? n : 0));
      return -1;
    }
  }
  return -1;
}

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

int id_of(const morvek_entropy_estimate_t &e) { return morvek_entropy_estimator_id(e.name); }

// Why an entry did not run: its estimator needs binary data and the data had
// more than two values, or there was no estimate to give.
bool not_binary(const morvek_entropy_estimate_t &e, const morvek_entropy_stats_t &st) {
  switch (id_of(e)) {
    case MORVEK_ENTROPY_COLLISION: return st.collision.binary_only;
    case MORVEK_ENTROPY_MARKOV: return st.markov.binary_only;
    case MORVEK_ENTROPY_COMPRESSION: return st.compression.binary_only;
    default: return false;
  }
}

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

int bit_count(unsigned v) {
  int w = 0;
  while (v) w++, v >>= 1;
  return w;
}

}  // namespace

int morvek_entropy_main(int argc, char **argv, int word_index) {
  const char *prog = (argv && argv[0]) ? argv[0] : "morvek";
  options_t o;
  if (int rc = parse(argc, argv, word_index, prog, o); rc >= 0) return rc;

  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return fail("out of memory\n");
  std::vector<uint8_t> data;
  std::string label;
  if (int rc = load_input(o, data, label, arena.get()); rc >= 0) return rc;
  if (morvek_intr_check()) return interrupted();
  size_t n = data.size();

  printf("morvek entropy \xe2\x80\x94 NIST SP 800-90B min-entropy estimation\n");
  printf("  input        %s (%zu bytes, %.2f bits)\n", label.c_str(), n, static_cast<double>(n) * 8);
  printf("  alphabet     %zu symbols\n", static_cast<size_t>(o.alphabet));
  if (o.input != IN_STDIN && n < o.limit) printf("  read         %zu of %zu byte limit\n", n, o.limit);
  printf("\n");
  fflush(stdout);

  const uint8_t *s = data.empty() ? reinterpret_cast<const uint8_t *>("") : data.data();
  if (o.iid_only) {
    bool passed = false;
    int rc = morvek_entropy_iid_test(s, n, o.alphabet, kPermutations, &passed, arena.get());
    if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
    if (rc != 0) {
      printf("  IID test error: %d (insufficient data?)\n", rc);
      return kExitTrouble;
    }
    printf("  IID assumption: %s\n", passed ? "ACCEPTED" : "REJECTED");
    return 0;
  }

  size_t rows = o.restart_rows, cols = 0;
  if (rows) {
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

  bool iid = !o.no_iid && n >= 1000;
  int width = o.alphabet_given ? std::max(1, bit_count(static_cast<unsigned>(o.alphabet - 1))) : 0;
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
    restart_ok = passed;
    if (passed) {
      std::vector<uint8_t> columns(n);
      for (size_t c = 0; c < cols; c++)
        for (size_t r = 0; r < rows; r++) columns[c * rows + r] = s[r * cols + c];
      morvek_entropy_options_t co = eo;
      co.iid = false;  // the same track as the input's
      if (res.iid_track) co.estimator_mask = (o.mask ? o.mask : ~0) & (1 << MORVEK_ENTROPY_MCV);
      if (res.iid_track && co.estimator_mask == 0) co.estimator_mask = 1 << 30;  // selects nothing
      morvek_entropy_result_t cres;
      rc = morvek_entropy_assess(columns.data(), n, o.alphabet, &co, &cres, nullptr, arena.get());
      if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return interrupted();
      if (rc != 0) {
        fprintf(stderr, "morvek entropy: restart test failed (rc=%d)\n", rc);
        return kExitTrouble;
      }
      validated = true;
      h_row = res.min_entropy;
      h_col = cres.min_entropy;
      if (std::min(h_row, h_col) < h_initial / 2) restart_ok = false;
      figure = std::min({h_initial, h_row, h_col});
    }
    res.restart_ran = true;
    res.restart_passed = restart_ok;
  }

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
  int ran = 0, all = res.estimate_count + res.bitstring_count;
  for (int i = 0; i < res.estimate_count; i++) ran += res.estimates[i].ran;
  for (int i = 0; i < res.bitstring_count; i++) ran += res.bitstring[i].ran;
  printf("\n");
  if (rows && !restart_ok) {
    printf("  SUMMARY   no valid estimate (restart test FAILED)\n");
  } else {
    printf("  SUMMARY   min-entropy = %.4f bits/sample  (%s track, %d/%d estimates)\n", figure,
           res.iid_track ? "IID" : "non-IID", ran, all);
    double total = figure * static_cast<double>(n);
    printf("            total       = %.2f bits (%.2f bytes)\n", total, total / 8);
  }
  if (rows) {
    printf("  Restart     %s (%zu rows x %zu cols, initial_H=%.4f", restart_ok ? "PASSED" : "FAILED", rows, cols,
           h_initial);
    if (validated) printf(", row_H=%.4f, col_H=%.4f", h_row, h_col);
    printf(")\n");
  }
  return rows && !restart_ok ? kExitFailed : 0;
}

// Entry through the applet table, whose argv[0] is the applet's own word.
int morvek_entropy_applet_main(int argc, char **argv) {
  std::vector<char *> args;
  static char s_prog[] = "morvek";
  args.push_back(s_prog);
  for (int i = 0; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  return morvek_entropy_main(argc + 1, args.data(), 1);
}
