// The parallel command: reads options, the command words and the input groups
// (::: words, :::: files, -a files), runs the job engine with our standard
// streams and turns its result into the exit code. Without command words each
// input is itself a command; otherwise inputs are only ever data.
#include "applets/parallel.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "parallel/parallel.h"
#include "runtime/core/arena.h"

namespace {

// Turns a command line into an options record, one command template and an ordered list of input
// sources, then hands them to the job engine. Options are parsed first; the remaining words are
// walked by a small mode switch that builds the template or fills sources. File sources are only
// reserved during both passes and are read afterwards, in their original position. The source
// helpers own heap copies of the items, while the engine gets plain views of them, so the list
// must outlive the run. Helpers report failure as negative numbers, which the main function turns
// into messages and exit codes.
const char s_usage_head[] =
    "Usage: morvek parallel [options] command [::: args | :::: file] ...\n\nRun command on each input in parallel.";
const char s_usage_note[] = "  Only the options listed below are understood.";
// Printed with fputs, so the percent signs in this text are literal; as a printf format they would
// be read as conversions.
const char s_usage_body[] =
    "\n\nInput sources:\n"
    "  (default)        read from stdin (one item per line)\n"
    "  -a FILE          read items from FILE (repeatable for multi-source)\n"
    "  ::: args ...     inline arguments become a source (split on newlines)\n"
    "  :::: FILE        read items from FILE (same as -a)\n"
    "\nReplacement strings:\n"
    "  {}   full input    {.}  no extension    {/}  basename\n"
    "  {//} dirname       {/.} base no ext     {#}  job seq    {%}  slot\n"
    "  {n}  nth column    {.n} {/n} {//n} {/.n}  (n=1..)\n"
    "  {col}  named column (with --header + --colsep)\n"
    "\nOptions:\n"
    "  -j N, --jobs N      parallelism (0=unlimited, N%=ratio, default=ncpu)\n"
    "  -k, --keep-order    keep output in input order\n"
    "  --line-buffer       output lines as they arrive (overrides --keep-order)\n"
    "  --tag               prefix output lines with the input value\n"
    "  --tagstring S       custom tag template\n"
    "  -C RE, --colsep RE  split input into columns by regex\n"
    "  --header            first line names the columns\n"
    "  --xapply            zip multi-sources (shortest wins)\n"
    "  --dry-run           print commands without running\n"
    "  --results DIR       save each job's output under DIR\n"
    "  --joblog FILE       append job log (Seq\\tStart\\tRuntime\\tExit\\tSlot)\n"
    "  --timeout SEC       kill jobs after SEC seconds\n"
    "  --retries N         retry failed jobs up to N times\n"
    "  --delay SEC         delay between job starts\n"
    "  --shuf              shuffle input order\n"
    "  -0, --null          NUL-separated input\n"
    "  -N N, --max-args N  pass N items per command\n"
    "  -L N, --max-lines N pass N lines per command\n"
    "  --pipe              feed stdin in blocks to commands\n"
    "  --block SIZE        block size for --pipe (default 1M)\n"  // cloexec: a usage line, no call
    "  --bar               show progress bar\n"
    "  --eta               show estimated time\n"
    "  --progress          show progress counter\n"
    "  --halt WHEN         halt policy (now,fail=N / soon,success=N)\n"
    "  -h, --help          show this help\n"
    "\n";

// The short and long spellings of an option share one id, so a single case serves both.
enum opt_id {
  O_HELP, O_JOBS, O_ARGFILE, O_COLSEP, O_MAXARGS, O_MAXLINES, O_TAGSTRING, O_RESULTS, O_JOBLOG, O_TIMEOUT,
  O_RETRIES, O_DELAY, O_BLOCK, O_HALT, O_KEEP, O_LINEBUF, O_TAG, O_HEADER, O_XAPPLY, O_DRYRUN, O_SHUF, O_NULL,
  O_PIPE, O_BAR, O_ETA, O_PROGRESS
};

// Exact spellings only: no "--name=value", and an attached value only for
// -j, -C, -N and -L.
static const morvek_applet_opt_t s_opts[] = {
    {O_HELP, 'h', "", MORVEK_ARG_NONE},          {O_HELP, 0, "help", MORVEK_ARG_NONE},
    {O_JOBS, 'j', "", MORVEK_ARG_REQUIRED},      {O_JOBS, 0, "jobs", MORVEK_ARG_REQUIRED},
    {O_ARGFILE, 'a', "", MORVEK_ARG_REQUIRED},   {O_ARGFILE, 0, "arg-file", MORVEK_ARG_REQUIRED},
    {O_COLSEP, 'C', "", MORVEK_ARG_REQUIRED},    {O_COLSEP, 0, "colsep", MORVEK_ARG_REQUIRED},
    {O_MAXARGS, 'N', "", MORVEK_ARG_REQUIRED},   {O_MAXARGS, 0, "max-args", MORVEK_ARG_REQUIRED},
    {O_MAXLINES, 'L', "", MORVEK_ARG_REQUIRED},  {O_MAXLINES, 0, "max-lines", MORVEK_ARG_REQUIRED},
    {O_TAGSTRING, 0, "tagstring", MORVEK_ARG_REQUIRED}, {O_RESULTS, 0, "results", MORVEK_ARG_REQUIRED},
    {O_JOBLOG, 0, "joblog", MORVEK_ARG_REQUIRED},     {O_TIMEOUT, 0, "timeout", MORVEK_ARG_REQUIRED},
    {O_RETRIES, 0, "retries", MORVEK_ARG_REQUIRED},   {O_DELAY, 0, "delay", MORVEK_ARG_REQUIRED},
    {O_BLOCK, 0, "block", MORVEK_ARG_REQUIRED},       {O_HALT, 0, "halt", MORVEK_ARG_REQUIRED},
    {O_KEEP, 'k', "", MORVEK_ARG_NONE},          {O_KEEP, 0, "keep-order", MORVEK_ARG_NONE},
    {O_LINEBUF, 0, "line-buffer", MORVEK_ARG_NONE},   {O_TAG, 0, "tag", MORVEK_ARG_NONE},
    {O_HEADER, 0, "header", MORVEK_ARG_NONE},         {O_XAPPLY, 0, "xapply", MORVEK_ARG_NONE},
    {O_DRYRUN, 0, "dry-run", MORVEK_ARG_NONE},        {O_SHUF, 0, "shuf", MORVEK_ARG_NONE},
    {O_NULL, '0', "", MORVEK_ARG_NONE},          {O_NULL, 0, "null", MORVEK_ARG_NONE},
    {O_PIPE, 0, "pipe", MORVEK_ARG_NONE},             {O_BAR, 0, "bar", MORVEK_ARG_NONE},
    {O_ETA, 0, "eta", MORVEK_ARG_NONE},               {O_PROGRESS, 0, "progress", MORVEK_ARG_NONE},
};

const char s_label[] = "morvek parallel";

// 130 follows the shell custom of 128 plus the signal number, with 2 for SIGINT. MAX_FAILED_EXIT
// bounds the engine's positive results.
enum { EXIT_USAGE = 2, EXIT_FAIL = 1, EXIT_INTERRUPTED = 130, MAX_FAILED_EXIT = 101 };

// Accepts a whole string that is a decimal number in the 32-bit range, and leaves *out untouched
// on failure. The sign is allowed, so callers that need a positive count can't rely on this check.
bool parse_int(const char *s, int32_t *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  // strtol reports overflow through errno but doesn't clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(s, &end, 10);
  // The test on *end refuses trailing text such as "12x", and the range test matters where long is
  // wider than 32 bits.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Reads a decimal number with an optional one-letter unit: "1.5m" gives 90 and "2h" gives 7200.
// Without a unit the number is seconds.
bool parse_seconds(const char *s, double *out) {
  if (!s || !*s) return false;
  char *end = nullptr;
  double v = strtod(s, &end);
  // Without this test a bare "m" would pass as zero minutes, since strtod leaves end at the start
  // when it finds no number.
  if (end == s) return false;
  if (*end == 'm' && end[1] == '\0') v *= 60;
  else if (*end == 'h' && end[1] == '\0') v *= 3600;
  else if (*end != '\0') return false;
  *out = v;
  return true;
}

// Reads a byte count with an optional binary unit in either case, so "4k" is 4 shifted left by 10,
// or 4096.
bool parse_block(const char *s, int64_t *out) {
  // The first character must be a digit because strtoull also takes leading blanks and a minus
  // sign, and would turn "-1" into a huge value.
  if (!s || *s < '0' || *s > '9') return false;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s, &end, 10);
  int shift = 0;
  if (*end == 'k' || *end == 'K') shift = 10;
  else if (*end == 'm' || *end == 'M') shift = 20;
  else if (*end == 'g' || *end == 'G') shift = 30;
  if (shift) end++;
  // Comparing with the limit shifted right tests for overflow before the multiplication happens.
  // For "k" the largest accepted number is 9007199254740991. Text after the unit, as in "4kb", is
  // refused here too.
  if (errno || *end || v > (static_cast<unsigned long long>(INT64_MAX) >> shift)) return false;
  *out = v == 0 ? 1048576 : static_cast<int64_t>(v << shift);
  return true;
}

// The two vectors run side by side: entry i of files tells where entry i of sources gets its
// items, so both must be pushed together. The destructor frees the items on each way out of the
// main function.
struct source_list {
  std::vector<morvek_parallel_cmd_source_t> sources;
  std::vector<const char *> files;  // per source: the file to read, or NULL
  ~source_list() {
    for (auto &s : sources) morvek_parallel_source_free(&s);
  }
};

// Adds one inline word to a source: one item with the NUL option, else the
// word without trailing newlines, cut at each newline.
int add_inline(morvek_parallel_cmd_source_t *src, const char *word, bool null_sep) {
  // With NUL separation newlines are ordinary data, so the word is kept whole, trailing newlines
  // included.
  if (null_sep) return morvek_parallel_source_add(src, word);
  std::string_view w(word);
  while (!w.empty() && w.back() == '\n') w.remove_suffix(1);
  // An empty word, or one made only of newlines, still counts as one empty item.
  if (w.empty()) return morvek_parallel_source_add(src, "");
  size_t start = 0;
  while (true) {
    size_t nl = w.find('\n', start);
    // The copy supplies the terminator that a slice of the view lacks. For "a\n\nb\n" the items
    // are "a", an empty one and "b": inner blank lines stay, the trailing newline doesn't count.
    std::string item(w.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (morvek_parallel_source_add(src, item.c_str()) != 0) return -12;
    if (nl == std::string_view::npos) return 0;
    start = nl + 1;
  }
}

// A jobs value is empty, or a decimal number with an optional "%".
bool jobs_text_ok(const char *s) {
  // Empty text passes because morvek_parallel_parse_jobs maps it to the default count.
  if (*s == '\0') return true;
  // One sign at most is skipped and a digit must follow, so "-1" and "+50%" pass while "+-4" and
  // "%" fail.
  if (*s == '-' || *s == '+') s++;
  if (*s < '0' || *s > '9') return false;
  while (*s >= '0' && *s <= '9') s++;
  return *s == '\0' || (*s == '%' && s[1] == '\0');
}

int value_error(const char *opt, const char *value) {
  morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "invalid value '%s' for %s\n", value, opt);
  return EXIT_USAGE;
}

// Prints the same "error" form that the main function uses for negative engine results, with the
// -12 that the source helpers return.
int out_of_memory_parsing() {
  morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "error %d\n", -12);
  return EXIT_FAIL;
}

}  // namespace

// Appends a private copy of text, so the caller may reuse or free its buffer afterwards. Null text
// is stored as an empty item. Returns 0, -22 for a null source or -12 when memory runs out.
int morvek_parallel_source_add(morvek_parallel_cmd_source_t *source, const char *text) {
  if (!source) return -22;
  // One slot is kept for the closing null pointer: 16 slots hold 15 items, and adding the
  // sixteenth doubles the array to 32.
  if (source->count + 1 >= source->capacity) {
    size_t cap = source->capacity ? source->capacity * 2 : 16;
    // The result goes to a separate pointer first, so after a failure the old array is still owned
    // by the source and can be freed.
    auto **p = static_cast<char **>(realloc(source->items, cap * sizeof(char *)));
    if (!p) return -12;
    source->items = p;
    source->capacity = cap;
  }
  char *copy = strdup(text ? text : "");
  if (!copy) return -12;
  source->items[source->count++] = copy;
  source->items[source->count] = nullptr;
  return 0;
}

// Leaves the source empty with null pointers, so it can be freed again or filled anew.
void morvek_parallel_source_free(morvek_parallel_cmd_source_t *source) {
  if (!source) return;
  for (size_t i = 0; i < source->count; i++) free(source->items[i]);
  free(source->items);
  *source = {};
}

// Appends the file's items to whatever the source already holds. Returns 0, -1 when the file can't
// be opened or read, or the negative code of a failed append; items added before a failure stay in
// the source.
int morvek_parallel_read_file(const char *path, morvek_parallel_cmd_source_t *source, bool null_sep) {
  // The "e" in the mode asks for close-on-exec, which keeps the descriptor out of programs started
  // later. A null path takes the same way out as a failed open.
  FILE *f = path ? fopen(path, "rbe") : nullptr;
  if (!f) return -1;
  struct stat st;
  bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  int rc = 0;
  if (null_sep && regular) {
    std::string all;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.append(chunk, n);
    if (ferror(f)) rc = -1;
    size_t start = 0;
    // A NUL ends an item, so "a\0b\0" gives two items and no empty third one: start then equals
    // the size. Two NULs in a row do give an empty item.
    while (rc == 0 && start < all.size()) {
      size_t end = all.find('\0', start);
      // The last item may lack its NUL; the end of the data closes it.
      if (end == std::string::npos) end = all.size();
      rc = morvek_parallel_source_add(source, all.substr(start, end - start).c_str());
      start = end + 1;
    }
  } else {
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (rc == 0 && (n = getline(&line, &cap, f)) >= 0) {
      size_t len = static_cast<size_t>(n);
      // Removes one line feed and then one carriage return, in that order, so "abc\r\n" becomes
      // "abc". A last line without a line feed is kept, and a blank line becomes an empty item.
      if (len > 0 && line[len - 1] == '\n') len--;
      if (len > 0 && line[len - 1] == '\r') len--;
      line[len] = '\0';
      rc = morvek_parallel_source_add(source, line);
    }
    // getline returns -1 both at the end and on a read error, so ferror tells them apart. An
    // earlier append failure keeps its own code.
    if (rc == 0 && ferror(f)) rc = -1;
    // getline reuses one growing buffer that belongs to the caller, so it is freed once, even if
    // no line was read.
    free(line);
  }
  fclose(f);
  return rc;
}

// Turns a jobs value into a count, with empty text giving the default. The text is not validated
// here: characters after the number are ignored, except for a "%" directly behind it.
int morvek_parallel_parse_jobs(const char *text, int processors) {
  if (!text || !*text) return morvek_parallel_default_jobs();
  char *end = nullptr;
  long long n = strtoll(text, &end, 10);
  if (*end == '%') {
    // With 8 processors "50%" gives 4 and "150%" gives 12; fractions are dropped and a negative
    // ratio counts as zero.
    long long v = (n > 0 ? n : 0) * processors / 100;
    return v > 100000 ? 100000 : static_cast<int>(v);
  }
  // A negative plain number means one job per processor. Zero passes through unchanged, and larger
  // numbers stop at 100000.
  if (n < 0) return processors;
  return n > 100000 ? 100000 : static_cast<int>(n);
}

// Grows a heap string without storing its capacity: the size is worked out again from the length
// on each call. So *text must be null or come from this function, as a buffer of another size
// would be overrun. If memory runs out, the old text stays as it was.
void morvek_parallel_str_append(char **text, const char *piece) {
  if (!text || !piece) return;
  size_t have = *text ? strlen(*text) : 0;
  size_t add = strlen(piece);
  auto cap_for = [](size_t need) {
    // The steps are 128, 256, 512 and so on, counting the terminator: a need of 128 stays at 128
    // and 129 moves to 256.
    if (need <= 128) return static_cast<size_t>(128);
    size_t c = 256;
    while (c < need) c *= 2;
    return c;
  };
  size_t need = have + add + 1;
  // Reallocates only when the new length falls in a higher step. Growing from 100 to 120 bytes
  // stays within 128, while 120 to 140 moves to 256.
  if (!*text || cap_for(need) != cap_for(have + 1)) {
    char *p = static_cast<char *>(realloc(*text, cap_for(need)));
    if (!p) return;
    if (!*text) p[0] = '\0';
    *text = p;
  }
  // Copies the piece with its terminator, which replaces the old one.
  memcpy(*text + have, piece, add + 1);
}

// Runs in fixed stages: options, remaining words, file reading, then the engine. Values such as
// the log path or the column regex are kept as pointers and not copied.
int morvek_parallel_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  morvek_parallel_opts_t o{};
  // Zero is a count that -j can give, so -1 marks that no -j was read.
  o.jobs = -1;
  o.honour_interrupt = true;
  const int processors = morvek_parallel_default_jobs();
  // Declared before the engine and the views built from it, and so destroyed after them, since
  // locals are destroyed in reverse order.
  source_list sl;
  struct text_guard {
    char *p = nullptr;
    ~text_guard() { free(p); }
  } tmpl;
  // WORDS joins words into the template, INLINE adds them to the newest source, and IGNORE drops
  // what follows the file name of a :::: group until the next separator.
  enum { WORDS, INLINE, IGNORE } mode = WORDS;

  // Options come first; the first other word starts the command or an input
  // group, and from there on the words are read here.
  morvek_applet_opts_t parser;
  morvek_applet_opts_init(&parser, argc - word_index, argv + word_index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_STOP_AT_OPERAND);
  // Stays at argc when the options use up all the words, which makes the second loop run zero
  // times.
  int first_word = argc;
  while (true) {
    morvek_applet_opt_result_t r;
    int kind = morvek_applet_opts_next(&parser, &r);
    if (kind == MORVEK_OPTS_END) break;
    if (kind == MORVEK_OPTS_OPERAND) {
      // The parser counts from word_index and already stands past the operand. With word_index 1
      // and index 3, the first word is argv[3].
      first_word = word_index + parser.index - 1;
      break;
    }
    const morvek_applet_opt_t *row = r.row;
    const char *value = r.value;
    const char *w = r.text;
    if (kind == MORVEK_OPTS_EMISSING && row->id == O_ARGFILE) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "-a needs a file\n");
      return EXIT_USAGE;
    }
    // A value inside the option's own word was attached to it.
    auto at = [](const char *q) { return reinterpret_cast<uintptr_t>(q); };
    // For "-j4" the value points inside the option's word; for "-j 4" it points to another string.
    // The upper bound includes the terminator, so an empty value after "=" counts as attached.
    // Integers are compared because ordering pointers into unrelated strings has no defined
    // result.
    bool attached = kind == MORVEK_OPTS_OPTION && value && at(value) > at(w) && at(value) <= at(w) + strlen(w);
    // The row is tested first because it can be null here. Requiring a letter limits attached
    // values to the short spellings, so "-j4" is taken and "--jobs=4" is refused.
    bool may_attach = row && (row->id == O_JOBS || row->id == O_COLSEP || row->id == O_MAXARGS ||
                              row->id == O_MAXLINES) && row->letter;
    if (kind != MORVEK_OPTS_OPTION || (attached && !may_attach)) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "unknown option '%s'\n", w);
      return EXIT_USAGE;
    }
    // Error messages name the bare option: for "-j4x" the word itself would repeat the value. Long
    // spellings are shown as typed.
    const char *name = row->letter == 'j' ? "-j" : row->letter == 'N' ? "-N" : row->letter == 'L' ? "-L" : w;
    switch (row->id) {
      case O_HELP:
        fputs(s_usage_head, stdout);
        fputs(s_usage_note, stdout);
        fputs(s_usage_body, stdout);
        return 0;
      case O_JOBS:
        // The spelling is checked first because the conversion ignores trailing text.
        if (!jobs_text_ok(value)) return value_error(name, value);
        o.jobs = morvek_parallel_parse_jobs(value, processors);
        break;
      case O_ARGFILE:
        // The place is reserved now, so sources keep the order in which -a, ::: and :::: were
        // written.
        sl.sources.push_back({});
        sl.files.push_back(value);
        break;
      case O_COLSEP: o.colsep = value; break;
      case O_MAXARGS:
        if (!parse_int(value, &o.max_args)) return value_error(name, value);
        break;
      case O_MAXLINES:
        if (!parse_int(value, &o.max_lines)) return value_error(name, value);
        break;
      case O_TAGSTRING: o.tagstring = value; break;
      case O_RESULTS: o.results_dir = value; break;
      case O_JOBLOG: o.joblog = value; break;
      case O_TIMEOUT: {
        double sec = 0;
        if (!parse_seconds(value, &sec)) return value_error(name, value);
        double ms = sec * 1000.0;
        // The limit is tested before the cast, since converting a double outside the integer range
        // is undefined. "1000h" is 3600000000 ms and becomes INT32_MAX.
        o.timeout_ms = ms >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
        break;
      }
      case O_RETRIES:
        if (!parse_int(value, &o.retries)) return value_error(name, value);
        break;
      case O_DELAY: {
        char *end = nullptr;
        o.delay_sec = strtod(value, &end);
        // Unlike --timeout, this takes no unit: "0.5" passes and "1m" is refused.
        if (end == value || *end) return value_error(name, value);
        break;
      }
      case O_BLOCK:
        if (!parse_block(value, &o.block_size)) return value_error(name, value);
        break;
      case O_HALT: o.halt = value; break;
      case O_KEEP: o.keep_order = true; break;
      case O_LINEBUF: o.line_buffer = true; break;
      case O_TAG: o.tag = true; break;
      case O_HEADER: o.header = true; break;
      case O_XAPPLY: o.xapply = true; break;
      case O_DRYRUN: o.dry_run = true; break;
      case O_SHUF: o.shuf = true; break;
      case O_NULL: o.null_sep = true; break;
      case O_PIPE: o.pipe = true; break;
      // The three progress styles share one field, so the last one given wins.
      case O_BAR: o.progress = MORVEK_PARALLEL_PROGRESS_BAR; break;
      case O_ETA: o.progress = MORVEK_PARALLEL_PROGRESS_ETA; break;
      case O_PROGRESS: o.progress = MORVEK_PARALLEL_PROGRESS_COUNT; break;
    }
  }

  for (int i = first_word; i < argc; i++) {
    const char *w = argv[i];
    if (strcmp(w, ":::") == 0 || strcmp(w, "::::") == 0) {
      // Index 3 is the terminator of ":::" and the fourth colon of "::::", so it is readable in
      // both cases.
      bool file = w[3] == ':';
      if (file && i + 1 >= argc) {
        morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, ":::: needs a file\n");
        return EXIT_USAGE;
      }
      sl.sources.push_back({});
      // Stepping over the file name here keeps it from being read as a word, even if it is spelled
      // like a separator.
      sl.files.push_back(file ? argv[++i] : nullptr);
      mode = file ? IGNORE : INLINE;
      continue;
    }
    if (mode == INLINE) {
      // INLINE is entered only after a source was pushed, so back() has an element.
      if (add_inline(&sl.sources.back(), w, o.null_sep) != 0) return out_of_memory_parsing();
      continue;
    }
    if (mode == IGNORE) continue;
    // The pointer, not the length, tells whether a command word was seen, so an empty word also
    // starts a template. Words are joined by single spaces with no quoting added.
    if (tmpl.p) morvek_parallel_str_append(&tmpl.p, " ");
    morvek_parallel_str_append(&tmpl.p, w);
    if (!tmpl.p) return out_of_memory_parsing();
  }

  // Files are read once every option is known, so -0 holds wherever it stands.
  for (size_t s = 0; s < sl.sources.size(); s++) {
    const char *path = sl.files[s];
    // Sources without a path were filled from inline words in the loop above.
    if (!path) continue;
    int rc = morvek_parallel_read_file(path, &sl.sources[s], o.null_sep);
    // Running out of memory is reported apart, since the message below describes a file error
    // through errno.
    if (rc == -12) return out_of_memory_parsing();
    if (rc != 0) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "cannot open '%s': %s\n", path, strerror(errno));
      return EXIT_FAIL;
    }
  }
  // Without command words each input is a command of its own.
  if (!tmpl.p) {
    // Set before the engine is created from the record, as are the other options.
    o.raw_values = true;
    morvek_parallel_str_append(&tmpl.p, "{}");
  }
  std::unique_ptr<morvek_parallel_t, decltype(&morvek_parallel_free)> engine(morvek_parallel_new(&o),
                                                                             morvek_parallel_free);
  if (!engine || !tmpl.p) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "out of memory\n");
    return EXIT_FAIL;
  }
  std::vector<morvek_parallel_source_t> srcs;
  // These views borrow the item arrays, so nothing may be added to or freed from the sources until
  // the run is over.
  for (auto &s : sl.sources) srcs.push_back({s.items, s.count});

  // Polling works even when no start-up code installed a flag for us.
  static volatile int s_local_flag = 0;
  // A flag that is already installed is kept. The local one is static because its address stays
  // registered after this function returns.
  if (!morvek_intr_current()) morvek_intr_install(&s_local_flag);
  // Descriptor 0 is handed over only with --pipe, and -1 otherwise. With no sources the engine
  // gets a null pointer and a count of zero.
  int rc = morvek_parallel_run(engine.get(), tmpl.p, srcs.empty() ? nullptr : srcs.data(), srcs.size(),
                               o.pipe ? 0 : -1, stdout, stderr);
  int capped = morvek_parallel_capped_jobs(engine.get());
  if (capped > 0)
    morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "[morvek-truncated: output \xE2\x80\x94 %d job(s) exceeded cap]\n",
                      capped);
  fflush(stdout);
  // Tested before the general negative case, so that an interrupt ends with 130 and not with 1.
  if (rc == MORVEK_ERR_PARALLEL_INTERRUPTED) return EXIT_INTERRUPTED;
  if (rc < 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, s_label, "error %d\n", rc);
    return EXIT_FAIL;
  }
  // An exit status keeps only eight bits, so a result of 256 would read as success; capped, it
  // gives 101.
  return rc > MAX_FAILED_EXIT ? MAX_FAILED_EXIT : rc;
}
