// wc: newline, word, character and byte counts and the widest line of each
// input, plus an optional total. Inputs are streamed through a fixed buffer,
// so a file larger than memory or an endless pipe never has to fit anywhere;
// the state of a line and a word is carried across reads.
#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "words/usage.h"
#include "words/version.h"

const char morvek_wc_help[] =
    "Usage: %s wc [OPTION]... [FILE]...\n"
    "  or:  %s wc [OPTION]... --files0-from=F\n"
    "Print newline, word, and byte counts for each FILE, and a total line if\n"
    "more than one FILE is specified.  A word is a non-zero-length sequence of\n"
    "printable characters delimited by white space.\n"
    "\n"
    "With no FILE, or when FILE is -, read standard input.\n"
    "\n"
    "The options below may be used to select which counts are printed, always in\n"
    "the following order: newline, word, character, byte, maximum line length.\n"
    "  -c, --bytes            print the byte counts\n"
    "  -m, --chars            print the character counts\n"
    "  -l, --lines            print the newline counts\n"
    "      --files0-from=F    read input from the files specified by\n"
    "                           NUL-terminated names in file F;\n"
    "                           If F is - then read names from standard input\n"
    "  -L, --max-line-length  print the maximum display width\n"
    "  -w, --words            print the word counts\n"
    "      --total=WHEN       when to print a line with total counts;\n"
    "                           WHEN can be: auto, always, only, never\n"
    "      --help        display this help and exit\n"
    "      --version     output version information and exit\n";

namespace {

enum { OPT_BYTES, OPT_CHARS, OPT_LINES, OPT_WORDS, OPT_MAXLEN, OPT_FILES0, OPT_TOTAL, OPT_HELP, OPT_VERSION };

const morvek_applet_opt_t s_opts[] = {
    {OPT_BYTES, 'c', "", MORVEK_ARG_NONE},        {OPT_BYTES, 0, "bytes", MORVEK_ARG_NONE},
    {OPT_CHARS, 'm', "", MORVEK_ARG_NONE},        {OPT_CHARS, 0, "chars", MORVEK_ARG_NONE},
    {OPT_LINES, 'l', "", MORVEK_ARG_NONE},        {OPT_LINES, 0, "lines", MORVEK_ARG_NONE},
    {OPT_WORDS, 'w', "", MORVEK_ARG_NONE},        {OPT_WORDS, 0, "words", MORVEK_ARG_NONE},
    {OPT_MAXLEN, 'L', "", MORVEK_ARG_NONE},       {OPT_MAXLEN, 0, "max-line-length", MORVEK_ARG_NONE},
    {OPT_FILES0, 0, "files0-from", MORVEK_ARG_REQUIRED}, {OPT_TOTAL, 0, "total", MORVEK_ARG_REQUIRED},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},            {OPT_VERSION, 0, "version", MORVEK_ARG_NONE},
};

enum { SEL_LINES = 1, SEL_WORDS = 2, SEL_CHARS = 4, SEL_BYTES = 8, SEL_MAXLEN = 16 };

struct counts {
  uint64_t lines = 0, words = 0, chars = 0, bytes = 0, max_width = 0;
};

// How one byte that is a character of its own counts (also a NUL, and a
// byte of an invalid or incomplete sequence).
inline void count_byte(counts &c, uint64_t &width, bool &in_word, unsigned char b) {
  bool space = b == ' ' || (b >= '\t' && b <= '\r');
  if (b == '\n') {
    c.lines++;
    if (width > c.max_width) c.max_width = width;
    width = 0;
  } else if (b == '\t') {
    width = (width / 8 + 1) * 8;
  } else if (b >= 32 && b <= 126) {
    width++;
  }
  if (!space && !in_word) c.words++;
  in_word = !space;
}

// The state carried from one read to the next.
struct counter {
  counts c;
  uint64_t width = 0;
  bool in_word = false;
  unsigned char last = '\n';
  // Characters of several bytes (a UTF-8 locale, for -m and -L): the
  // conversion state, and the start of a character cut by the end of a read.
  bool multibyte = false;
  bool utf8 = false;
  mbstate_t state{};
  unsigned char carry[2 * MB_LEN_MAX];
  size_t carried = 0;

  void feed(const unsigned char *p, size_t n) {
    if (n) last = p[n - 1];
    if (multibyte) return feed_chars(p, n);
    // Every byte one character of width 0 or 1 (high bytes do not decode in
    // the POSIX locale), so a byte loop gives exactly the locale's counts.
    c.chars += n;
    c.bytes += n;
    for (size_t i = 0; i < n; i++) count_byte(c, width, in_word, p[i]);
  }

  // Decodes one character at s. The bytes it took, or 0 when the text ends
  // inside a character and more may follow (nothing counted then).
  size_t step(const unsigned char *s, size_t avail, bool final) {
    if (utf8 && s[0] < 0x80) {
      c.chars++, c.bytes++;
      count_byte(c, width, in_word, s[0]);
      return 1;
    }
    wchar_t wc;
    mbstate_t before = state;
    size_t r = mbrtowc(&wc, reinterpret_cast<const char *>(s), avail, &state);
    if (r == static_cast<size_t>(-2) && !final) {
      state = before;
      return 0;
    }
    c.chars++;
    const bool invalid = r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2);
    if (invalid) state = mbstate_t{};
    if (invalid || r <= 1) {
      c.bytes++;
      count_byte(c, width, in_word, s[0]);
      return 1;
    }
    c.bytes += r;
    int w = wcwidth(wc);
    if (w > 0) width += static_cast<uint64_t>(w);
    if (!in_word) c.words++;
    in_word = true;
    return r;
  }

  void feed_chars(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (carried && n) {
      // The cut character, completed from this read.
      unsigned char joined[sizeof carry * 2];
      size_t take = n < sizeof joined - carried ? n : sizeof joined - carried;
      memcpy(joined, carry, carried);
      memcpy(joined + carried, p, take);
      size_t used = step(joined, carried + take, false);
      if (!used) {  // still cut: this whole read joins it
        memcpy(carry + carried, p, take);
        carried += take;
        return;
      }
      if (used >= carried) {
        i = used - carried;
        carried = 0;
      } else {
        memmove(carry, carry + used, carried - used);
        carried -= used;
      }
    }
    while (i < n) {
      size_t used = step(p + i, n - i, false);
      if (!used) {
        memcpy(carry, p + i, n - i);
        carried = n - i;
        return;
      }
      i += used;
    }
  }

  void finish() {
    // A character cut by the end of the input counts byte by byte.
    for (size_t used; carried; carried -= used) {
      used = step(carry, carried, true);
      memmove(carry, carry + used, carried - used);
    }
    if (last != '\n' && width > c.max_width) c.max_width = width;
  }
};

// wc decodes characters in the environment's LC_CTYPE for its own run (-m
// and -L only), and puts back the locale it found.
class ctype_from_environment {
 public:
  ctype_from_environment() {
    const char *now = setlocale(LC_CTYPE, nullptr);
    saved_ = now ? now : "C";
    setlocale(LC_CTYPE, "");
  }
  ~ctype_from_environment() { setlocale(LC_CTYPE, saved_.c_str()); }
  ctype_from_environment(const ctype_from_environment &) = delete;
  ctype_from_environment &operator=(const ctype_from_environment &) = delete;

 private:
  std::string saved_;
};

// One selected count of one input is the bare number ("26 file"); every
// other layout keeps columns seven wide.
void print_counts(const counts &c, unsigned sel, const char *name, bool bare) {
  const uint64_t values[] = {c.lines, c.words, c.chars, c.bytes, c.max_width};
  const unsigned bits[] = {SEL_LINES, SEL_WORDS, SEL_CHARS, SEL_BYTES, SEL_MAXLEN};
  std::string line;
  char num[32];
  for (int i = 0; i < 5; i++) {
    if (!(sel & bits[i])) continue;
    snprintf(num, sizeof num, bare ? "%s%ju" : "%s%7ju", line.empty() ? "" : " ", static_cast<uintmax_t>(values[i]));
    line += num;
  }
  if (name) {
    line += ' ';
    line += name;
  }
  line += '\n';
  morvek_term_printf(stdout, "%s", line.c_str());
}

// Counts one input through a 64 KiB buffer. 0, or the errno of the failure.
int count_input(const char *name, bool multibyte, counts *out) {
  bool is_stdin = strcmp(name, "-") == 0;
  int fd = is_stdin ? 0 : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  counter k;
  k.multibyte = multibyte;
  k.utf8 = multibyte && strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  // On the heap: a thread-local buffer is zeroed at every program start.
  std::unique_ptr<unsigned char[]> owned(new (std::nothrow) unsigned char[65536]);
  if (!owned) {
    if (!is_stdin) close(fd);
    return ENOMEM;
  }
  unsigned char *buf = owned.get();
  int err = 0;
  while (true) {
    ssize_t n = read(fd, buf, 65536);
    if (n < 0) {
      if (errno == EINTR && !morvek_intr_check()) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    k.feed(buf, static_cast<size_t>(n));
    if (morvek_intr_check()) {
      err = EINTR;
      break;
    }
  }
  if (!is_stdin) close(fd);
  if (err) return err;
  k.finish();
  *out = k.c;
  return 0;
}

bool read_files0(const char *from, std::vector<std::string> *names, int *err) {
  int fd = strcmp(from, "-") == 0 ? 0 : open(from, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  std::string all;
  int rc = morvek_applet_read_all(fd, 4096, &all, err);
  if (fd != 0) close(fd);
  if (rc != 0) {
    if (rc != MORVEK_APPLET_READ_EIO) *err = rc == MORVEK_APPLET_READ_EINTR ? EINTR : ENOMEM;
    return false;
  }
  size_t start = 0;
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    if (nul > start) names->push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  return true;
}

// 0 auto, 1 always, 2 only, 3 never; -1 for anything else.
int morvek_wc_parse_total(const char *text) {
  static const char *const s_modes[] = {"auto", "always", "only", "never"};
  for (int i = 0; i < 4; i++)
    if (text && strcmp(text, s_modes[i]) == 0) return i;
  return -1;
}

}  // namespace


int morvek_wc_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    morvek_term_printf(stderr, "morvek wc: out of memory\n");
    return 1;
  }
  // Options start after the word "wc", searched from the word index: a link
  // named wc found on PATH has argv[0] "wc" too, and that word is the
  // program's name, not the applet's.
  int first = word_index;
  for (int i = word_index; i < argc; i++)
    if (argv[i] && strcmp(argv[i], "wc") == 0) {
      first = i;
      break;
    }
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - first, argv + first, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH | MORVEK_OPTS_STOP_AT_OPERAND);
  unsigned sel = 0;
  int total = 0;
  bool help = false, version = false;
  const char *files0 = nullptr;
  std::vector<std::string> names;
  morvek_applet_opt_result_t r;
  for (int k; (k = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (k == MORVEK_OPTS_OPERAND) {
      names.emplace_back(r.text);
      continue;
    }
    if (k == MORVEK_OPTS_EUNKNOWN || k == MORVEK_OPTS_EVALUE) {
      if (r.letter)
        morvek_term_printf(stderr, "morvek wc: unrecognized option '-%c'\n", r.letter);
      else
        morvek_term_printf(stderr, "morvek wc: unrecognized option '%s'\n", r.text);
      return 1;
    }
    const int id = r.row->id;
    if (k == MORVEK_OPTS_EMISSING || ((id == OPT_FILES0 || id == OPT_TOTAL) && r.value && !*r.value)) {
      morvek_term_printf(stderr, "morvek wc: %s requires an argument\n", id == OPT_FILES0 ? "--files0-from" : "--total");
      return 1;
    }
    switch (id) {
      case OPT_BYTES: sel |= SEL_BYTES; break;
      case OPT_CHARS: sel |= SEL_CHARS; break;
      case OPT_LINES: sel |= SEL_LINES; break;
      case OPT_WORDS: sel |= SEL_WORDS; break;
      case OPT_MAXLEN: sel |= SEL_MAXLEN; break;
      case OPT_FILES0: files0 = r.value; break;
      case OPT_TOTAL:
        if ((total = morvek_wc_parse_total(r.value)) < 0) {
          morvek_term_printf(stderr, "morvek wc: invalid --total argument: %s\n", r.value);
          return 1;
        }
        break;
      case OPT_HELP: help = true; break;
      case OPT_VERSION: version = true; break;
    }
  }
  if (help) {
    morvek_cli_print_subcommand_help(stdout, "morvek", "wc");
    return 0;
  }
  if (version) {
    morvek_term_printf(stdout, "%s (morvek) %s\n", "morvek wc", MORVEK_VERSION);
    morvek_term_printf(stdout, "Counts newlines, words, characters, bytes and line widths.\n");
    morvek_term_printf(stdout, "Part of the morvek toolkit; see 'morvek help'.\n");
    return 0;
  }
  if (!sel) sel = SEL_LINES | SEL_WORDS | SEL_BYTES;
  std::optional<ctype_from_environment> ctype;
  if (sel & (SEL_CHARS | SEL_MAXLEN)) ctype.emplace();
  const bool multibyte = ctype && MB_CUR_MAX > 1;
  // Standard input read for want of an operand is unnamed; an operand "-" keeps its name.
  bool unnamed = false;
  if (files0) {
    names.clear();
    int err = 0;
    if (!read_files0(files0, &names, &err)) {
      morvek_term_printf(stderr, "morvek wc: cannot read --files0-from file '%s': %s\n", files0, strerror(err));
      return 1;
    }
  } else if (names.empty()) {
    names.emplace_back("-");
    unnamed = true;
  }
  const bool bare = names.size() == 1 && (sel & (sel - 1)) == 0;
  counts sum;
  int status = 0;
  for (const std::string &name : names) {
    if (morvek_intr_check()) return 130;
    counts c;
    int err = count_input(name.c_str(), multibyte, &c);
    if (err) {
      morvek_term_printf(stderr, "morvek wc: %s: %s\n", name.c_str(), strerror(err));
      if (names.size() == 1 && !files0) return 1;
      status = 1;
      continue;
    }
    sum.lines += c.lines, sum.words += c.words, sum.chars += c.chars, sum.bytes += c.bytes;
    if (c.max_width > sum.max_width) sum.max_width = c.max_width;
    if (total != 2) print_counts(c, sel, unnamed ? nullptr : name.c_str(), bare);
  }
  if (total == 2 || ((total == 0 || total == 1) && names.size() >= 2)) print_counts(sum, sel, "total", bare);
  return status;
}
