// The grep applet: command line, pattern list, inputs and the directory walk.
// It never follows symbolic links inside a walk unless asked (-R), never walks
// the same directory twice on one chain, and never returns a negative status.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <new>

#include <string>
#include <utility>
#include <vector>

#include "applets/grep.h"
#include "applets/applet.h"
#include "applets/applets.h"
#include "words/opts.h"
#include "words/usage.h"
#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "runtime/text/wildmatch.h"

// ---- Help ----------------------------------------------------------------

const char morvek_grep_help[] =
    "Usage: %s grep [OPTIONS] PATTERN [FILE...]\n"
    "Search for PATTERN in each FILE (standard input when none is given).\n"
    "\n"
    "Pattern selection:\n"
    "  -E, --extended-regexp     PATTERN is an extended regular expression\n"
    "  -F, --fixed-strings       PATTERN is a set of fixed strings\n"
    "  -G, --basic-regexp        PATTERN is a basic regular expression (default)\n"
    "  -e PATTERN                use PATTERN (may be repeated)\n"
    "  -f FILE, --file=FILE      take patterns from FILE, one per line\n"
    "  -i, --ignore-case         ignore case distinctions (--no-ignore-case undoes)\n"
    "  -w, --word-regexp         match only whole words\n"
    "  -x, --line-regexp         match only whole lines\n"
    "\n"
    "Output control:\n"
    "  -v, --invert-match        select non-matching lines\n"
    "  -c, --count               print only a count of selected lines per file\n"
    "  -l, --files-with-matches  print only names of files with selected lines\n"
    "  -L, --files-without-match print only names of files without any\n"
    "  -o, --only-matching       print only the matched parts of lines\n"
    "  -q, --quiet               print nothing; the exit status tells\n"
    "  -s, --no-messages         suppress messages about unreadable files\n"
    "  -m N, --max-count=N       stop after N selected lines (0: no limit)\n"
    "  -n, --line-number         prefix lines with their line number\n"
    "  -b, --byte-offset         prefix lines with their byte offset\n"
    "  -H, --with-filename       prefix lines with the file name\n"
    "  -h, --no-filename         never prefix lines with the file name\n"
    "      --label=NAME          name shown for standard input\n"
    "  -Z, --null                a NUL byte after each file name\n"
    "  -z, --null-data           records end in NUL bytes instead of newlines\n"
    "  -T, --initial-tab         a tab before the line text\n"
    "      --color[=WHEN]        highlight matches: always, auto or never\n"
    "      --line-buffered       flush the output after every line\n"
    "\n"
    "Context:\n"
    "  -A N, --after-context=N   N lines after each selected line\n"
    "  -B N, --before-context=N  N lines before each selected line\n"
    "  -C N, -N, --context=N     N lines before and after\n"
    "      --group-separator=SEP printed between context groups (default --)\n"
    "      --no-group-separator  no separator between groups\n"
    "\n"
    "Files and directories:\n"
    "  -a, --text                search binary files as text\n"
    "  -I                        skip binary files\n"
    "      --binary-files=TYPE   binary, text or without-match\n"
    "  -r, --recursive           search directories recursively\n"
    "  -R, --dereference-recursive  the same, following symbolic links\n"
    "  -d, --directories=ACTION  read, recurse or skip\n"
    "  -D, --devices=ACTION      read or skip devices, FIFOs and sockets\n"
    "      --include=GLOB        in a walk, search only files whose name matches\n"
    "      --exclude=GLOB        in a walk, skip files whose name matches\n"
    "      --exclude-from=FILE   add the wildcards in FILE to --exclude\n"
    "      --exclude-dir=GLOB    in a walk, skip directories whose name matches\n"
    "\n"
    "  -V                        print the program's version\n"
    "      --version             print grep's version\n"
    "      --help                print this help\n"
    "\n"
    "Exit status: 0 a line was selected, 1 none was, 2 an error occurred.\n";

namespace {

// The printf format attribute lets the compiler check every call's arguments against its format
// string, which a plain variadic function would not get. The "morvek grep" prefix is added here,
// so callers pass just the text and their own newline.
void msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_TERM, "morvek grep", fmt, ap);
  va_end(ap);
}

// Long options: the names that reach each one. Values are taken from the
// next word when no "=" is given, except for --binary-files and --color.
enum LongId {
  // These ids run from 0 to 44 and share the table's id field with the letters, which start at 'A'
  // (65), and with K_DIGITS (1000). The ranges must stay apart, because parse tells the rows apart
  // by id.
  L_FILE, L_E, L_F, L_G, L_I, L_NOI, L_V, L_W, L_X, L_C, L_L, L_LL, L_O, L_Q, L_S, L_N, L_B, L_H, L_NOH, L_Z,
  L_ZZ, L_T, L_A, L_BIN, L_II, L_R, L_RR, L_DIRS, L_DEVS, L_MAX, L_AFTER, L_BEFORE, L_CONTEXT, L_COLOR, L_LABEL,
  L_GSEP, L_NOGSEP, L_LBUF, L_INCL, L_EXCL, L_EXDIR, L_EXFROM, L_VERSION, L_HELP, L_PERL
};
// Every spelling of every option, exactly: long names (one-letter long
// aliases such as --x included) with their kind, letters with the letter
// itself as id, and -NUM.
constexpr int K_DIGITS = 1000;
// One-letter long names are separate rows from the letters, and the two can differ: "--h" is
// L_HELP and prints the help, while "-h" is the letter 'h' and turns file names off. A new flag
// needs a row here and also a case in apply_short or apply_long.
const morvek_applet_opt_t s_opts[] = {
    {L_FILE, 0, "file", MORVEK_ARG_REQUIRED},
    {L_FILE, 0, "f", MORVEK_ARG_REQUIRED},
    {L_E, 0, "extended-regexp", MORVEK_ARG_NONE},
    {L_E, 0, "E", MORVEK_ARG_NONE},
    {L_F, 0, "fixed-strings", MORVEK_ARG_NONE},
    {L_F, 0, "F", MORVEK_ARG_NONE},
    {L_G, 0, "basic-regexp", MORVEK_ARG_NONE},
    {L_G, 0, "G", MORVEK_ARG_NONE},
    {L_I, 0, "ignore-case", MORVEK_ARG_NONE},
    {L_I, 0, "icase", MORVEK_ARG_NONE},
    {L_I, 0, "i", MORVEK_ARG_NONE},
    {L_NOI, 0, "no-ignore-case", MORVEK_ARG_NONE},
    {L_V, 0, "invert-match", MORVEK_ARG_NONE},
    {L_V, 0, "v", MORVEK_ARG_NONE},
    {L_W, 0, "word-regexp", MORVEK_ARG_NONE},
    {L_W, 0, "w", MORVEK_ARG_NONE},
    {L_X, 0, "line-regexp", MORVEK_ARG_NONE},
    {L_X, 0, "x", MORVEK_ARG_NONE},
    {L_C, 0, "count", MORVEK_ARG_NONE},
    {L_C, 0, "c", MORVEK_ARG_NONE},
    {L_L, 0, "files-with-matches", MORVEK_ARG_NONE},
    {L_L, 0, "l", MORVEK_ARG_NONE},
    {L_LL, 0, "files-without-match", MORVEK_ARG_NONE},
    {L_LL, 0, "L", MORVEK_ARG_NONE},
    {L_O, 0, "only-matching", MORVEK_ARG_NONE},
    {L_O, 0, "o", MORVEK_ARG_NONE},
    {L_Q, 0, "quiet", MORVEK_ARG_NONE},
    {L_Q, 0, "q", MORVEK_ARG_NONE},
    {L_S, 0, "no-messages", MORVEK_ARG_NONE},
    {L_S, 0, "s", MORVEK_ARG_NONE},
    {L_N, 0, "line-number", MORVEK_ARG_NONE},
    {L_N, 0, "n", MORVEK_ARG_NONE},
    {L_B, 0, "byte-offset", MORVEK_ARG_NONE},
    {L_B, 0, "b", MORVEK_ARG_NONE},
    {L_H, 0, "with-filename", MORVEK_ARG_NONE},
    {L_H, 0, "H", MORVEK_ARG_NONE},
    {L_NOH, 0, "no-filename", MORVEK_ARG_NONE},
    {L_Z, 0, "null", MORVEK_ARG_NONE},
    {L_Z, 0, "Z", MORVEK_ARG_NONE},
    {L_ZZ, 0, "null-data", MORVEK_ARG_NONE},
    {L_ZZ, 0, "z", MORVEK_ARG_NONE},
    {L_T, 0, "initial-tab", MORVEK_ARG_NONE},
    {L_T, 0, "T", MORVEK_ARG_NONE},
    {L_A, 0, "text", MORVEK_ARG_NONE},
    {L_A, 0, "a", MORVEK_ARG_NONE},
    {L_BIN, 0, "binary-files", MORVEK_ARG_EQ_ONLY},
    {L_II, 0, "I", MORVEK_ARG_NONE},
    {L_R, 0, "recursive", MORVEK_ARG_NONE},
    {L_R, 0, "r", MORVEK_ARG_NONE},
    {L_RR, 0, "dereference-recursive", MORVEK_ARG_NONE},
    {L_DIRS, 0, "directories", MORVEK_ARG_REQUIRED},
    {L_DEVS, 0, "devices", MORVEK_ARG_REQUIRED},
    {L_MAX, 0, "max-count", MORVEK_ARG_REQUIRED},
    {L_MAX, 0, "m", MORVEK_ARG_REQUIRED},
    {L_AFTER, 0, "after-context", MORVEK_ARG_REQUIRED},
    {L_AFTER, 0, "A", MORVEK_ARG_REQUIRED},
    {L_BEFORE, 0, "before-context", MORVEK_ARG_REQUIRED},
    {L_BEFORE, 0, "B", MORVEK_ARG_REQUIRED},
    {L_CONTEXT, 0, "context", MORVEK_ARG_REQUIRED},
    {L_CONTEXT, 0, "C", MORVEK_ARG_REQUIRED},
    {L_COLOR, 0, "color", MORVEK_ARG_EQ_ONLY},
    {L_COLOR, 0, "colour", MORVEK_ARG_EQ_ONLY},
    {L_LABEL, 0, "label", MORVEK_ARG_REQUIRED},
    {L_GSEP, 0, "group-separator", MORVEK_ARG_REQUIRED},
    {L_NOGSEP, 0, "no-group-separator", MORVEK_ARG_NONE},
    {L_LBUF, 0, "line-buffered", MORVEK_ARG_NONE},
    {L_INCL, 0, "include", MORVEK_ARG_REQUIRED},
    {L_EXCL, 0, "exclude", MORVEK_ARG_REQUIRED},
    {L_EXDIR, 0, "exclude-dir", MORVEK_ARG_REQUIRED},
    {L_EXFROM, 0, "exclude-from", MORVEK_ARG_REQUIRED},
    {L_VERSION, 0, "version", MORVEK_ARG_NONE},
    {L_HELP, 0, "help", MORVEK_ARG_NONE},
    {L_HELP, 0, "h", MORVEK_ARG_NONE},
    {L_PERL, 0, "perl-regexp", MORVEK_ARG_NONE},
    {L_PERL, 0, "P", MORVEK_ARG_NONE},
    {'e', 'e', "", MORVEK_ARG_REQUIRED},
    {'f', 'f', "", MORVEK_ARG_REQUIRED},
    {'m', 'm', "", MORVEK_ARG_REQUIRED},
    {'A', 'A', "", MORVEK_ARG_REQUIRED},
    {'B', 'B', "", MORVEK_ARG_REQUIRED},
    {'C', 'C', "", MORVEK_ARG_REQUIRED},
    {'d', 'd', "", MORVEK_ARG_REQUIRED},
    {'D', 'D', "", MORVEK_ARG_REQUIRED},
    {'E', 'E', "", MORVEK_ARG_NONE}, {'F', 'F', "", MORVEK_ARG_NONE}, {'G', 'G', "", MORVEK_ARG_NONE}, {'i', 'i', "", MORVEK_ARG_NONE}, {'v', 'v', "", MORVEK_ARG_NONE}, {'w', 'w', "", MORVEK_ARG_NONE}, {'x', 'x', "", MORVEK_ARG_NONE}, {'c', 'c', "", MORVEK_ARG_NONE}, {'l', 'l', "", MORVEK_ARG_NONE},
    {'L', 'L', "", MORVEK_ARG_NONE}, {'o', 'o', "", MORVEK_ARG_NONE}, {'q', 'q', "", MORVEK_ARG_NONE}, {'s', 's', "", MORVEK_ARG_NONE}, {'n', 'n', "", MORVEK_ARG_NONE}, {'b', 'b', "", MORVEK_ARG_NONE}, {'H', 'H', "", MORVEK_ARG_NONE}, {'h', 'h', "", MORVEK_ARG_NONE}, {'Z', 'Z', "", MORVEK_ARG_NONE},
    {'z', 'z', "", MORVEK_ARG_NONE}, {'T', 'T', "", MORVEK_ARG_NONE}, {'a', 'a', "", MORVEK_ARG_NONE}, {'I', 'I', "", MORVEK_ARG_NONE}, {'r', 'r', "", MORVEK_ARG_NONE}, {'R', 'R', "", MORVEK_ARG_NONE}, {'V', 'V', "", MORVEK_ARG_NONE},
    {K_DIGITS, 0, "", MORVEK_ARG_DIGITS},
};

// Message for a long option whose value is missing.
const char *missing_text(LongId id) {
  // Reached for long options alone; parse words the message for letters itself. L_BIN comes here
  // by a separate test in parse, since its row lets the value be absent.
  switch (id) {
    case L_FILE: return "-f requires a file";
    case L_DIRS: return "--directories requires an argument";
    case L_DEVS: return "--devices requires an argument";
    case L_MAX: return "-m requires an argument";
    case L_AFTER: return "-A requires an argument";
    case L_BEFORE: return "-B requires an argument";
    case L_CONTEXT: return "-C requires an argument";
    case L_LABEL: return "--label requires an argument";
    case L_GSEP: return "--group-separator requires an argument";
    case L_INCL: return "--include requires a pattern";
    case L_EXCL: return "--exclude requires a pattern";
    case L_EXDIR: return "--exclude-dir requires a pattern";
    case L_EXFROM: return "--exclude-from requires a file";
    case L_BIN: return "--binary-files requires an argument";
    default: return "option requires an argument";
  }
}

// Options are written straight into *o in command-line order, so for settings that overwrite each
// other the last one wins. When parse returns false, exit_now holds the status to leave with.
// Settings that depend on the whole command line, such as color and context, are settled
// afterwards by grep_run.
struct Parser {
  morvek_grep_opts_t *o;
  // Kept in order and not split into pattern and files yet: a later -e can still turn the first
  // operand from the pattern into an input.
  std::vector<const char *> operands;
  // Null when --color was not given, which grep_run treats as "auto". The word is checked there,
  // not here.
  const char *color_when = nullptr;
  // The pattern list can't answer this by itself: after an empty -f file it is empty, yet the
  // first operand must still be taken as a file.
  bool pattern_given = false;  // -e or -f seen, even an empty -f file
  int exit_now = -1;  // set when the run ends during parsing

  // Records the status but does not stop anything. The caller must also return false, which is
  // what makes parse give up.
  void fail(int status) { exit_now = status; }

  // Adds every line of F (4095 bytes per read) as a pattern.
  bool pattern_file(const char *path) {
    // "-" takes the patterns from standard input. The "e" in the mode sets close-on-exec, so a
    // child process does not inherit the descriptor.
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "re");
    if (!f) {
      // With -s the message is dropped but the run still ends with status 2.
      if (!o->no_messages) msg("%s: %s\n", path, strerror(errno));
      fail(2);
      return false;
    }
    char buf[4096];
    while (fgets(buf, sizeof buf, f)) {
      size_t n = strlen(buf);
      while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
      // An empty line is kept as an empty pattern, unlike in exclude_file. A line "abc" ending in
      // CR LF is stored as "abc", so files with either line ending give the same patterns.
      o->patterns.emplace_back(buf, n);
    }
    // Standard input belongs to the process and stays open.
    if (f != stdin) fclose(f);
    return true;
  }

  // Adds to the same list as --exclude, so the two sources mix freely. "-" has no special meaning
  // here and is opened as a file of that name.
  bool exclude_file(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) {
      if (!o->no_messages) msg("%s: %s\n", path, strerror(errno));
      fail(2);
      return false;
    }
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) {
      size_t n = strlen(buf);
      while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
      // Blank lines and lines starting with "#" are not wildcards. The "#" must be the first byte;
      // after a leading space it is part of the wildcard.
      if (n == 0 || buf[0] == '#') continue;
      o->exclude.emplace_back(buf, n);
    }
    fclose(f);
    return true;
  }

  // Applies a short option letter with its value (empty for flags).
  bool apply_short(char c, const char *v) {
    // Every false return follows a call to fail, so parse can stop with a known status. Messages
    // look at no_messages as it stands at that moment, so -s silences what comes after it on the
    // command line.
    switch (c) {
      // The text may hold newlines; grep_run later splits it into one pattern per line.
      case 'e': pattern_given = true; o->patterns.emplace_back(v); return true;
      case 'f': pattern_given = true; return pattern_file(v);
      // A bad number does not end the run: morvek_grep_parse_count reports it and gives 0, which
      // for -m means no limit.
      case 'm': o->max_count = morvek_grep_parse_count(v, "-m", o->no_messages); return true;
      case 'A': o->after = morvek_grep_parse_count(v, "-A", o->no_messages); return true;
      case 'B': o->before = morvek_grep_parse_count(v, "-B", o->no_messages); return true;
      case 'C':
        // Kept apart from after and before. The flag is needed because 0 is a valid count, so the
        // value alone can't show that -C was given.
        o->context = morvek_grep_parse_count(v, "-C", o->no_messages);
        o->context_given = 1;
        return true;
      case 'd':
        // "skip" leaves recursive as it is, and grep_run tests directories == 2 first, so a
        // skipped directory is not walked even with -r. "read" clears both settings.
        if (strcmp(v, "recurse") == 0) o->recursive = 1;
        else if (strcmp(v, "read") == 0) o->recursive = 0, o->directories = 0;
        else if (strcmp(v, "skip") == 0) o->directories = 2;
        return true;
      case 'D':
        if (strcmp(v, "read") == 0) o->devices = 0;
        else if (strcmp(v, "skip") == 0) o->devices = 1;
        else {
          if (!o->no_messages) msg("unknown -D mode '%s'\n", v);
          fail(2);
          return false;
        }
        return true;
      // Exactly one of the three syntax flags is left set, so the last of -E, -F and -G decides:
      // "-E -F" searches for fixed strings.
      case 'E': o->extended = 1, o->fixed = 0, o->basic = 0; return true;
      case 'F': o->fixed = 1, o->extended = 0, o->basic = 0; return true;
      case 'G': o->basic = 1, o->extended = 0, o->fixed = 0; return true;
      case 'i': o->ignore_case = 1; return true;
      case 'v': o->invert = 1; return true;
      case 'w': o->word = 1; return true;
      case 'x': o->line = 1; return true;
      case 'c': o->count = 1; return true;
      case 'l': o->files_with_matches = 1; return true;
      case 'L': o->files_without_match = 1; return true;
      case 'o': o->only_matching = 1; return true;
      case 'q': o->quiet = 1; return true;
      case 's': o->no_messages = 1; return true;
      case 'n': o->line_number = 1; return true;
      case 'b': o->byte_offset = 1; return true;
      case 'H': o->with_filename = 1; return true;
      case 'h': o->no_filename = 1; return true;
      case 'Z': o->null = 1; return true;
      case 'z': o->null_data = 1; return true;
      case 'T': o->initial_tab = 1; return true;
      case 'a': o->text = 1; return true;
      case 'I': o->binary_without_match = 1; return true;
      case 'r': o->recursive = 1; return true;
      // dereference makes walk_dir query the target of a symbolic link instead of the link itself,
      // so linked files and directories are taken in.
      case 'R': o->recursive = 1, o->dereference = 1; return true;
      case 'V':
        // The false return with status 0 ends the run as a success, and the rest of the command
        // line is not read.
        morvek_cli_print_version(stdout);
        fail(0);
        return false;
      default:
        if (!o->no_messages) msg("unrecognized option '-%c'\n", c);
        fail(2);
        return false;
    }
  }

  // Handles the options that take values or have no matching letter and hands the plain flags to
  // apply_short, so each flag's effect is written once. The value can be null: a bare --color has
  // none.
  bool apply_long(const morvek_applet_opt_t &lo, const char *v) {
    switch (static_cast<LongId>(lo.id)) {
      case L_FILE: pattern_given = true; return pattern_file(v);
      case L_NOI: o->ignore_case = 0; return true;
      case L_NOH: o->no_filename = 1; return true;
      case L_BIN:
        // The last value does not undo everything before it: "binary" clears text but leaves
        // binary_without_match as it was.
        if (strcmp(v, "without-match") == 0) o->binary_without_match = 1;
        else if (strcmp(v, "text") == 0) o->text = 1;
        else if (strcmp(v, "binary") == 0) o->text = 0;
        return true;
      case L_RR: o->recursive = 1, o->dereference = 1; return true;
      case L_DIRS:
        if (strcmp(v, "recurse") == 0) o->recursive = 1;
        else if (strcmp(v, "read") == 0) o->recursive = 0, o->directories = 0;
        else if (strcmp(v, "skip") == 0) o->directories = 2;
        else {
          msg("unknown --directories mode '%s'\n", v);
          fail(2);
          return false;
        }
        return true;
      case L_DEVS:
        if (strcmp(v, "read") == 0) o->devices = 0;
        else if (strcmp(v, "skip") == 0) o->devices = 1;
        else {
          msg("unknown --devices mode '%s'\n", v);
          fail(2);
          return false;
        }
        return true;
      case L_MAX: o->max_count = morvek_grep_parse_count(v, "-m", o->no_messages); return true;
      case L_AFTER:
        // strcmp gives nonzero when the name differs from "A", so "--after-context=x" is reported
        // under its long name and "--A=x" as -A. The before and context cases work the same way.
        o->after = morvek_grep_parse_count(v, strcmp(lo.name, "A") ? "--after-context" : "-A", o->no_messages);
        return true;
      case L_BEFORE:
        o->before = morvek_grep_parse_count(v, strcmp(lo.name, "B") ? "--before-context" : "-B", o->no_messages);
        return true;
      case L_CONTEXT:
        o->context = morvek_grep_parse_count(v, strcmp(lo.name, "C") ? "--context" : "-C", o->no_messages);
        o->context_given = 1;
        return true;
      // A bare --color means "auto", the same as not giving it, so it can undo an earlier
      // --color=always.
      case L_COLOR: color_when = v ? v : "auto"; return true;
      case L_LABEL: o->label = v; return true;
      case L_GSEP: o->group_separator = v; return true;
      // Null means no separator at all, which differs from an empty one given as
      // "--group-separator=". The later of the two options wins.
      case L_NOGSEP: o->group_separator = nullptr; return true;
      case L_LBUF: o->line_buffered = 1; return true;
      case L_INCL: o->include.emplace_back(v); return true;
      case L_EXCL: o->exclude.emplace_back(v); return true;
      case L_EXDIR: o->exclude_dir.emplace_back(v); return true;
      case L_EXFROM: return exclude_file(v);
      case L_VERSION:
        // The version is joined by the compiler to the strings around it, so MORVEK_VERSION must
        // expand to a string literal.
        fputs("morvek grep (morvek) " MORVEK_VERSION "\n", stdout);
        fail(0);
        return false;
      case L_HELP:
        morvek_grep_print_usage(stdout);
        fail(0);
        return false;
      case L_PERL:
        // Refused with status 2 instead of being read in another syntax, where the same pattern
        // could select different lines.
        if (!o->no_messages) msg("-P/--perl-regexp is not supported (use -E for ERE or -F for fixed strings)\n");
        fail(2);
        return false;
      default: {
        // Flags that share their letter with a short option.
        static const struct {
          LongId id;
          char c;
        } s_flag_letters[] = {{L_E, 'E'}, {L_F, 'F'}, {L_G, 'G'}, {L_I, 'i'}, {L_V, 'v'}, {L_W, 'w'}, {L_X, 'x'},
                              {L_C, 'c'}, {L_L, 'l'}, {L_LL, 'L'}, {L_O, 'o'}, {L_Q, 'q'}, {L_S, 's'}, {L_N, 'n'},
                              {L_B, 'b'}, {L_H, 'H'}, {L_Z, 'Z'}, {L_ZZ, 'z'}, {L_T, 'T'}, {L_A, 'a'}, {L_II, 'I'},
                              {L_R, 'r'}};
        // The null value is fine because no letter in this table reads it. A letter whose case
        // uses its value, such as 'm', must not be added here.
        for (const auto &f : s_flag_letters)
          if (f.id == lo.id) return apply_short(f.c, nullptr);
        // All ids in s_opts have either a case above or an entry in the letter table. A new id
        // with neither would be accepted here and do nothing.
        return true;
      }
    }
  }

  // Options and operands may be mixed; "--" ends the options; letters bundle.
  bool parse(int argc, char **argv) {
    // The reader hands back one item per call, and each is applied before the next is fetched.
    // Returns true at the end of the arguments; on false, exit_now has been set.
    morvek_applet_opts_t p;
    morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                            MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
    for (;;) {
      morvek_applet_opt_result_t r;
      const int k = morvek_applet_opts_next(&p, &r);
      if (k == MORVEK_OPTS_END) return true;
      if (k == MORVEK_OPTS_OPERAND) {
        operands.push_back(r.text);
        continue;
      }
      if (k == MORVEK_OPTS_EUNKNOWN) {
        if (!o->no_messages) {
          // A nonzero letter marks a short option, possibly from the middle of a bundle, so just
          // that letter is named. For a long one the whole text is shown.
          if (r.letter) msg("unrecognized option '-%c'\n", r.letter);
          else msg("unrecognized option '%s'\n", r.text);
        }
        fail(2);
        return false;
      }
      if (k == MORVEK_OPTS_EMISSING) {
        // Unlike an unknown option, a missing value is reported even after -s.
        if (r.letter == 'e') msg("-e requires a pattern\n");
        else if (r.letter) msg("-%c requires an argument\n", r.letter);
        else msg("%s\n", missing_text(static_cast<LongId>(r.row->id)));
        fail(2);
        return false;
      }
      // A flag given "=VALUE" ignores the value.
      const char *v = k == MORVEK_OPTS_EVALUE ? nullptr : r.value;
      bool ok;
      // This id is neither a letter nor a LongId, so it must be caught before the two apply
      // functions. "-5" sets context to 5, just as "-C 5" does.
      if (r.row->id == K_DIGITS) {  // "-NUM" is -C NUM
        o->context = morvek_grep_parse_count(v, "-C", o->no_messages);
        o->context_given = 1;
        ok = true;
      } else if (r.letter) {
        // An empty string stands in for a null value because the letters that take one pass it to
        // strcmp, fopen or a std::string, none of which may be given null.
        ok = apply_short(r.letter, v ? v : "");
      } else {
        // The row allows "--binary-files" without "=", so the reader does not report it as
        // missing. It has to be stopped here, since apply_long would pass the null value to
        // strcmp.
        if (r.row->id == L_BIN && !v) {
          msg("%s\n", missing_text(L_BIN));
          fail(2);
          return false;
        }
        ok = apply_long(*r.row, v);
      }
      if (!ok) return false;
    }
  }
};

// ---- Required literal ---------------------------------------------------------

// Skips a bracket expression starting at p[i] == '['; returns the index after it.
size_t skip_bracket(const std::string &p, size_t i) {
  // For "[]a]" at 0 the result is 4. When the bracket is never closed the result lies past the end
  // of the pattern, so callers must compare it with the size before indexing.
  size_t j = i + 1;
  if (j < p.size() && p[j] == '^') j++;
  // A "]" straight after "[" or "[^" is a member of the set and does not close it, so it is
  // stepped over before the search for the end.
  if (j < p.size() && p[j] == ']') j++;
  while (j < p.size() && p[j] != ']') {
    // Classes such as [:digit:] hold a "]" of their own that must not end the bracket. In
    // "[[:digit:]]" e stops at 8, j becomes 10 at the outer "]", and the result is 11.
    if (p[j] == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      char k = p[j + 1];
      size_t e = j + 2;
      while (e + 1 < p.size() && !(p[e] == k && p[e + 1] == ']')) e++;
      j = e + 2;
      continue;
    }
    j++;
  }
  return j + 1;
}

// The longest run of ordinary characters that every match must contain, and
// whether the pattern is nothing but that run. Conservative: anything it does
// not understand ends a run; an alternation at the top level means none.
void required_literal(const std::string &p, bool ere, std::string *best, bool *pure) {
  // Walks the pattern once, collecting ordinary characters in cur and keeping the longest run in
  // best. "foo.*barbaz" gives "barbaz" and not pure, while "a\.b" gives "a.b" and pure. The result
  // may be too short or empty, but must never hold a character that some match lacks, or the
  // search would skip matching records.
  best->clear();
  *pure = true;
  std::string cur;
  int depth = 0;
  auto flush = [&] {
    // The strict comparison keeps the earlier of two runs of the same length.
    if (cur.size() > best->size()) *best = cur;
    cur.clear();
  };
  auto quant_at = [&](size_t j) -> size_t {  // length of a quantifier at j, 0 if none
    // Callers care just whether the result is zero. In basic syntax a bare "+" or "?" is an
    // ordinary character and the escaped form is the operator, the reverse of extended syntax.
    if (j >= p.size()) return 0;
    if (p[j] == '*') return 1;
    if (ere && (p[j] == '+' || p[j] == '?' || p[j] == '{')) return 1;
    if (!ere && p[j] == '\\' && j + 1 < p.size() && strchr("{+?", p[j + 1])) return 2;
    return 0;
  };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    bool literal = false;
    char lit = 0;
    // The bytes this step takes up, so that an escape, bracket or interval is passed as one unit.
    size_t adv = 1;
    if (c == '\\') {
      // A lone backslash at the end escapes nothing, so the run before it is kept and the scan
      // stops.
      if (i + 1 >= p.size()) {
        *pure = false;
        flush();
        break;
      }
      char d = p[i + 1];
      adv = 2;
      // An escaped operator stands for itself and joins the run without its backslash. Any other
      // escape, such as "\w", is not one known character and ends the run.
      if (strchr(".[]*^$\\/", d) || (ere && strchr("(){}|+?", d))) {
        literal = true;
        lit = d;
      } else if (!ere && d == '|') {
        // With "foo\|bar" a match may hold either side, so no run is required and what was
        // collected so far is thrown away. Inside a group this doesn't matter, since nothing there
        // is collected.
        if (depth == 0) {
          best->clear();
          *pure = false;
          return;
        }
      } else if (!ere && d == '(') {
        depth++;
      } else if (!ere && d == ')') {
        depth--;
      } else if (!ere && d == '{') {
        // Jumps over the whole interval, so the digits in "a\{2\}" are not taken for text. Without
        // a closing "\}" the rest of the pattern is given up.
        size_t e = p.find("\\}", i + 2);
        adv = e == std::string::npos ? p.size() - i : e + 2 - i;
      }
    } else if (c == '[') {
      // adv may reach past the end of the pattern here; the loop condition and the bounds test in
      // quant_at both allow for that.
      adv = skip_bracket(p, i) - i;
    } else if (ere && c == '|') {
      if (depth == 0) {
        best->clear();
        *pure = false;
        return;
      }
    } else if (ere && c == '(') {
      depth++;
    } else if (ere && c == ')') {
      depth--;
    } else if (ere && c == '{') {
      // The same jump for extended syntax, where the braces are bare.
      size_t e = p.find('}', i);
      adv = e == std::string::npos ? p.size() - i : e + 1 - i;
    } else if (!strchr(".*^$", c) && !(ere && strchr("+?", c))) {
      // In basic syntax a bare "+", "?", "|", "(", ")" or "{" also gets here and counts as text.
      literal = true;
      lit = c;
    }
    // A character with a quantifier may be absent, so it is left out and the run ends before it:
    // "abc*" gives "ab". Text in a group is left out too, since the group may be optional or hold
    // alternatives: "ab(cd)?ef" gives "ab".
    if (literal && depth == 0 && quant_at(i + adv) == 0) {
      cur += lit;
    } else {
      *pure = false;
      flush();
    }
    i += adv;
  }
  flush();
  // Unbalanced groups mean the depth was wrong somewhere along the way, so nothing collected can
  // be relied on.
  if (depth != 0) {
    best->clear();
    *pure = false;
  }
}

// Bytes that are operators in either syntax (and "-", kept out for safety):
// a pattern free of them is its own bytes.
const char s_regex_specials[] = "$()*+-.?[\\]^{|}";

// Splits an expression of the form w1|w2|... (w1\|w2\|... in basic syntax)
// into its words; false unless there are two or more, none empty and none
// holding an operator.
bool plain_alternation(const std::string &p, bool ere, std::vector<std::string> *out) {
  // With ere set, "foo|bar|baz" gives three words. When the result is false, out may hold the
  // words found before the failure and must not be used.
  out->clear();
  // Basic syntax uses the two-byte "\|". Without -E, "foo|bar" is therefore one word holding "|",
  // which the operator test rejects.
  const std::string bar = ere ? "|" : "\\|";
  size_t at = 0;
  while (true) {
    const size_t e = p.find(bar, at);
    std::string w = p.substr(at, e == std::string::npos ? std::string::npos : e - at);
    // This also covers an escaped bar in extended syntax: "a\|b" splits into "a\" and "b", and the
    // backslash rejects the first word. An empty word, as in "a||b", would match everywhere and is
    // rejected as well.
    if (w.empty() || w.find_first_of(s_regex_specials) != std::string::npos) return false;
    out->push_back(std::move(w));
    if (e == std::string::npos) break;
    at = e + bar.size();
  }
  // A single word is left to the regex path in morvek_grep_compile, which has its own literal
  // shortcut.
  return out->size() >= 2;
}

// Looks at escapes in pairs, so in "\\1" the second backslash is used up by the first and the "1"
// is plain text. A digit escape inside a bracket also counts, which costs no more than compiling
// that pattern by itself.
bool has_backref(const std::string &p) {
  for (size_t i = 0; i + 1 < p.size(); i++) {
    if (p[i] != '\\') continue;
    if (p[i + 1] >= '1' && p[i + 1] <= '9') return true;
    i++;
  }
  return false;
}

// ---- Walk ----------------------------------------------------------------------

struct Walk {
  // Everything that stays the same at all levels of a walk. The pointers are borrowed from
  // grep_run and must outlive it; first_flag is the same int that is passed for files named on the
  // command line.
  const morvek_grep_opts_t *o;
  const morvek_grep_matcher_t *m;
  FILE *out;
  int *first_flag;
};

// Callers pass the entry's own name, not its path, so a wildcard can't select by parent directory.
// An empty list matches nothing.
bool name_matches(const std::vector<std::string> &list, const char *name) {
  for (const std::string &w : list)
    if (morvek_wildmatch_match(w.c_str(), name, 0) == MORVEK_WILDMATCH_MATCH) return true;
  return false;
}

// Searches one directory and calls itself for those below. Returns 0 when a line was selected, 1
// when none was and 2 on an error. chain holds the device and inode of the subdirectories entered
// on the way down to this one.
int walk_dir(const Walk &w, const char *path, const std::vector<std::pair<dev_t, ino_t>> &chain) {
  DIR *d = opendir(path);
  if (!d) return 2;
  // The descriptor belongs to d and is closed by closedir, so it must not be closed separately.
  // Each level keeps its directory open while it walks those below, so the depth of the tree costs
  // descriptors.
  const int dfd = dirfd(d);
  bool error = false, matched = false;
  char buf[4096];
  while (struct dirent *ent = readdir(d)) {
    const char *name = ent->d_name;
    // Following ".." would climb out of the tree being walked.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t pl = strlen(path);
    // Avoids a doubled slash when the path already ends in one, as an operand "src/" or "/" does.
    bool slash = pl > 0 && path[pl - 1] == '/';
    int n = snprintf(buf, sizeof buf, slash ? "%s%s" : "%s/%s", path, name);
    // A path of 4096 bytes or more is passed over, because its cut form would name something else.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    // Leaves the loop instead of returning, so the directory is still closed and the result so far
    // is passed up.
    if (morvek_intr_check()) break;
    struct stat st;
    // Relative to the open directory: the kernel resolves one name, not the
    // whole path, for the status query and the open.
    int rc = fstatat(dfd, name, &st, w.o->dereference ? 0 : AT_SYMLINK_NOFOLLOW);
    // One entry that can't be queried does not end the walk. It still makes the result 2, with or
    // without -s. With -R a link whose target is gone ends up here.
    if (rc != 0) {
      if (!w.o->no_messages) msg("%s: %s\n", buf, strerror(errno));
      error = true;
      continue;
    }
    // Just directories and regular files are handled. Without -R a symbolic link is reported as a
    // link and matches neither branch, and devices, FIFOs and sockets are passed over whatever -D
    // says.
    if (S_ISDIR(st.st_mode)) {
      bool loop = false;
      // Both numbers are needed, since an inode number is unique only within one file system.
      for (const auto &v : chain)
        if (v.first == st.st_dev && v.second == st.st_ino) loop = true;
      if (loop || name_matches(w.o->exclude_dir, name)) continue;
      // A copy, so that directories side by side don't see each other's entries. Only a directory
      // that is its own ancestor in chain is a loop; one reached through two separate links is
      // walked both times.
      std::vector<std::pair<dev_t, ino_t>> next = chain;
      next.emplace_back(st.st_dev, st.st_ino);
      int r = walk_dir(w, buf, next);
      if (r == 2) error = true;
      else if (r == 0) matched = true;
    } else if (S_ISREG(st.st_mode)) {
      // Tested before --include, so a file matched by both lists is skipped.
      if (name_matches(w.o->exclude, name)) continue;
      // name_matches is false for an empty list, so without this emptiness test a walk with no
      // --include would search nothing.
      if (!w.o->include.empty() && !name_matches(w.o->include, name)) continue;
      int r = morvek_grep_search_file_at(dfd, name, buf, &st, w.o, w.m, w.out, w.first_flag);
      if (r == 2) error = true;
      else if (r == 0) matched = true;
    }
  }
  closedir(d);
  // An error outranks a match, so one failed entry makes the whole directory report 2.
  return error ? 2 : matched ? 0 : 1;
}

}  // namespace

void morvek_grep_print_usage(FILE *stream) { morvek_cli_print_subcommand_help(stream, nullptr, "grep"); }

// Never fails towards the caller: a missing, malformed or negative count gives 0, and silent just
// drops the message.
int morvek_grep_parse_count(const char *text, const char *option_name, int silent) {
  if (!text || !*text) {
    if (!silent) msg("%s requires a numeric argument\n", option_name);
    return 0;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  // "12k" fails because end stops at the "k", and "-3" because it is below zero.
  // 99999999999999999999 does not fit a long long and is rejected too.
  if (errno == ERANGE || *end != '\0' || end == text || v < 0) {
    if (!silent) msg("invalid count '%s' for %s\n", text, option_name);
    return 0;
  }
  // A number that fits a long long but not an int is cut to the largest int: 3000000000 becomes
  // 2147483647.
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

// Fills m in one of two ways: with a literal set, or with compiled expressions plus, for a single
// pattern, a literal to look for first. Returns 0, or -1 on failure. The patterns must already be
// split at newlines and o->color settled, since both affect what is compiled.
int morvek_grep_compile(morvek_grep_matcher_t *m, const morvek_grep_opts_t *o) {
  // Many plain patterns (every -F list; without -F, patterns holding no
  // operator of either syntax) go to the literal-set matcher: the joined
  // expression would cost the regex library memory and time far beyond the
  // patterns' size. Case folding there is ASCII, exact for single-byte sets
  // and for ASCII patterns.
  auto use_literals = [&](const std::vector<std::string> &lits, bool word) {
    m->literals = std::make_unique<morvek_grep_literals_t>();
    m->literals->word = word;
    if (!morvek_grep_literals_build(m->literals.get(), lits, o->ignore_case != 0)) return -1;
    // The fprint part is optional. When its init declines these literals m->fprint is left alone,
    // and that is not an error.
    auto fp = std::make_unique<morvek_grep_fprint_t>();
    if (morvek_grep_fprint_init(fp.get(), lits, o->ignore_case != 0)) m->fprint = std::move(fp);
    return 0;
  };
  if (o->patterns.size() >= 2) {
    bool plain = true, ascii = true;
    for (const std::string &p : o->patterns) {
      // Under -F operators are ordinary text, so they don't count against a pattern there.
      if (!o->fixed && p.find_first_of(s_regex_specials) != std::string::npos) plain = false;
      for (unsigned char c : p) ascii = ascii && c < 0x80;
    }
    // With -i, a pattern holding bytes of 0x80 or above in a multibyte locale goes to the regex
    // path, as ASCII folding would miss its other case.
    if (plain && (!o->ignore_case || ascii || MB_CUR_MAX == 1)) return use_literals(o->patterns, o->word != 0);
  }
  // One expression that only alternates plain words matches exactly where
  // the literal set does, leftmost and then longest; -w keeps the
  // expression's rule (the leftmost-longest match must be the whole word),
  // so the set is asked without its own word test.
  // In a multibyte locale the expression reads the text as characters, so
  // only ASCII words are sure to match exactly where their bytes do.
  std::vector<std::string> alts;
  if (o->patterns.size() == 1 && !o->fixed && plain_alternation(o->patterns[0], o->extended != 0, &alts)) {
    bool ascii = true;
    for (unsigned char c : o->patterns[0]) ascii = ascii && c < 0x80;
    if (MB_CUR_MAX == 1 || (ascii && !o->ignore_case)) return use_literals(alts, false);
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  // Fixed strings are compiled as extended expressions once escaped, so they can be joined with a
  // bare "|".
  const bool ere = o->extended || o->fixed;
  // The last flag is set just when -o, -w, -x and color are all off. Those need to know where a
  // match lies, not merely that there is one.
  morvek_regex_options_t flags{ere, o->ignore_case != 0, false,
                               !(o->only_matching || o->word || o->line || o->color)};
  std::vector<std::string> shared;
  std::vector<std::string> alone;
  for (const std::string &p : o->patterns) {
    if (o->fixed) {
      const char *e = morvek_regex_escape(arena.get(), p.data(), p.size());
      if (!e) return -1;
      shared.emplace_back(e);
    } else if (has_backref(p)) {
      // A back-reference counts groups from the start of its expression. Joined with others inside
      // an outer group, the "\1" of "\(a\)\1" would point at that outer group, so such a pattern
      // is compiled by itself.
      alone.push_back(p);
    } else {
      shared.push_back(p);
    }
  }
  const char *open = ere ? "(" : "\\(", *bar = ere ? "|" : "\\|", *close = ere ? ")" : "\\)";
  std::vector<std::string> exprs;
  if (shared.size() == 1) {
    // An empty pattern becomes an empty group, which matches in every record.
    exprs.push_back(shared[0].empty() ? std::string(open) + close : shared[0]);
  } else if (shared.size() > 1) {
    // With -E, "foo" and "ba." become "(foo|ba.)"; in basic syntax the group and bar are escaped.
    // One joined expression means one regex run per record instead of one per pattern.
    std::string j = open;
    for (size_t i = 0; i < shared.size(); i++) {
      if (i) j += bar;
      j += shared[i];
    }
    j += close;
    exprs.push_back(std::move(j));
  }
  for (std::string &a : alone) exprs.push_back(std::move(a));
  for (const std::string &e : exprs) {
    morvek_regex_t *re = nullptr;
    const char *why = nullptr;
    if (morvek_regex_compile_list(&re, arena.get(), e.c_str(), &flags, &why) != 0) {
      if (!o->no_messages) {
        // Under -F the expression is the escaped and joined form, not what the user typed, so it
        // is not shown.
        if (o->fixed) msg("pattern compilation failed\n");
        else msg("invalid pattern '%s'%s%s\n", e.c_str(), why ? ": " : "", why ? why : "");
      }
      return -1;
    }
    m->regexes.push_back(re);
  }

  // A literal every match contains lets the search skip records. Case folding
  // is exact only for single-byte character sets.
  if (o->patterns.size() == 1 && !o->patterns[0].empty() && (!o->ignore_case || MB_CUR_MAX == 1)) {
    std::string lit;
    bool pure = false;
    if (o->fixed) {
      lit = o->patterns[0];
      pure = true;
    } else {
      required_literal(o->patterns[0], o->extended != 0, &lit, &pure);
    }
    // The regex library was given a C string, which ends at the first NUL, so a literal holding
    // one could demand more than the expression does.
    if (lit.find('\0') != std::string::npos) lit.clear();
    if (!lit.empty()) {
      if (o->ignore_case) {
        // The literal is lowered before the needle is built from it, and literal_icase tells the
        // search to ignore case. 'A' (65) plus 32 is 'a' (97).
        for (char &c : lit)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        m->literal_icase = 1;
      }
      m->literal = lit;
      m->pure = pure;
      morvek_grep_needle_init(&m->needle, lit, m->literal_icase != 0);
    }
  }
  return 0;
}

namespace {

// Runs the applet in a fixed order: parse, buffering, color, pattern list, inputs, compile,
// search, flush. Later steps rely on earlier ones; compiling reads o.color and the split patterns,
// for instance.
int grep_run(const morvek_cli_opts_t *opts, int argc, char **argv) {
  const bool tty = isatty(1) == 1;
  morvek_grep_opts_t o;
  Parser p{&o, {}, nullptr, false, -1};
  if (!p.parse(argc, argv)) {
    // --help and --version also end up here, with their text possibly still in the buffer.
    fflush(stdout);
    return p.exit_now >= 0 ? p.exit_now : 2;
  }
  // Static because stdout keeps using the buffer after this function has returned, up to the flush
  // at exit. setvbuf has to come before the search writes anything.
  static char s_outbuf[1 << 16];
  if (o.line_buffered) setvbuf(stdout, nullptr, _IOLBF, 0);
  else setvbuf(stdout, s_outbuf, _IOFBF, sizeof s_outbuf);
  // Done after parsing, so -C sets both sides whatever the order: "-A 5 -C 2" gives 2 lines before
  // and 2 after.
  if (o.context_given) o.before = o.after = o.context;

  const char *when = p.color_when ? p.color_when : "auto";
  if (strcmp(when, "always") == 0) o.color = 1;
  else if (strcmp(when, "auto") == 0) o.color = tty;
  else if (strcmp(when, "never") == 0) o.color = 0;
  else {
    // An unknown word is a warning, not an error, and acts like "auto".
    if (!o.no_messages) msg("warning: unknown --color value '%s' (using %s)\n", when, tty ? "auto" : "never");
    o.color = tty;
  }
  // Comes last, so the program-wide switch beats even --color=always.
  if (opts && opts->no_color) o.color = 0;

  size_t first_operand = 0;
  // Once -e or -f was seen, all operands are inputs; otherwise the first one is the pattern.
  if (!p.pattern_given) {
    if (p.operands.empty()) {
      msg("no pattern specified\n");
      return 2;
    }
    o.patterns.emplace_back(p.operands[0]);
    first_operand = 1;
  }
  // A pattern holding newlines is a list of patterns, one per line (a
  // newline can never match inside a record, so as one it finds nothing).
  std::vector<std::string> listed;
  for (const std::string &pat : o.patterns) {
    for (size_t from = 0;;) {
      // "foo\nbar" gives "foo" (nl is 3) and then "bar" from 4. A trailing newline leaves from at
      // the end of the text and adds an empty pattern, which matches every record.
      const size_t nl = pat.find('\n', from);
      if (nl == std::string::npos) {
        listed.emplace_back(pat, from);
        break;
      }
      listed.emplace_back(pat, from, nl - from);
      from = nl + 1;
    }
  }
  o.patterns.swap(listed);
  // Reached when the patterns came from an -f file with no lines in it.
  if (o.patterns.empty()) {
    msg("no pattern specified\n");
    return 2;
  }
  std::vector<const char *> inputs(p.operands.begin() + static_cast<long>(first_operand), p.operands.end());
  // With no operand the input is standard input, even under -r; the current directory is not
  // walked.
  if (inputs.empty()) o.recursive = 0;
  // Names go with the lines for more than one operand, whether or not each
  // exists (so a script's output keeps one format), or for a directory.
  if (!o.with_filename && !o.no_filename && !inputs.empty()) {
    struct stat st;
    // With two or more operands the first test settles it and no file is queried.
    if (inputs.size() > 1 || (stat(inputs[0], &st) == 0 && S_ISDIR(st.st_mode))) o.with_filename = 1;
  }

  morvek_grep_matcher_t m;
  if (morvek_grep_compile(&m, &o) != 0) return 2;

  int status_matched = 0, errors = 0;
  int first_flag = 1;
  auto do_stdin = [&]() {
    // Standard input is read to its end before the search starts, so nothing is printed for it
    // until then and the whole text is held in memory.
    std::string text;
    morvek_applet_read_all(0, 16384, &text, nullptr);  // a failed or interrupted read keeps what came
    if (morvek_grep_search_stdin(text.data(), text.size(), &m, &o, stdout) == 0) status_matched = 1;
  };
  if (inputs.empty()) {
    do_stdin();
  } else {
    for (const char *in : inputs) {
      // Under -q one selected line already settles the status, so the remaining inputs need not be
      // opened.
      if (morvek_intr_check() || (o.quiet && status_matched)) break;
      morvek_applet_check_stdout(stdout, errno);  // the reader went away: no need to go on
      // A file really named "-" can be reached as "./-".
      if (strcmp(in, "-") == 0) {
        do_stdin();
        continue;
      }
      struct stat st;
      // stat follows links, so a symbolic link named as an operand is followed even without -R;
      // that option matters inside a walk.
      if (stat(in, &st) != 0) {
        if (!o.no_messages) msg("%s: %s\n", in, strerror(errno));
        errors++;
        continue;
      }
      int r;
      if (S_ISDIR(st.st_mode)) {
        // A skipped directory counts as neither a match nor an error.
        if (o.directories == 2) continue;
        if (!o.recursive) {
          if (!o.no_messages) msg("%s: Is a directory (use -r to search recursively)\n", in);
          // Not being allowed to search a named directory is an error, so the final status is 2
          // even under -s or when other files matched, except when -q has its match.
          errors++;
          continue;
        }
        Walk w{&o, &m, stdout, &first_flag};
        r = walk_dir(w, in, {});
      } else if (S_ISREG(st.st_mode) || o.devices != 1) {
        // Regular files are searched whatever -D says. Devices, FIFOs and sockets named as
        // operands are searched too unless -D skip was given.
        r = morvek_grep_search_file(in, &st, &o, &m, stdout, &first_flag);
      } else {
        continue;
      }
      if (r == 2) errors++;
      else if (r == 0) status_matched = 1;
    }
  }
  // Up to 64 KiB of output may still be waiting in the buffer, so a full disk or a closed pipe may
  // first show up here.
  if (fflush(stdout) != 0) {
    morvek_applet_stdout_failed(errno);
    if (errno != EPIPE) errors++;
  }
  // Under -q a selected line is the answer, whatever else failed.
  if (o.quiet && status_matched) return 0;
  // Otherwise an error outranks a match, so a script can tell an incomplete search from a complete
  // one.
  if (errors) return 2;
  return status_matched ? 0 : 1;
}

}  // namespace

// grep_run gets the arguments from word_index on, so argv[word_index] becomes its argv[0]: 5 words
// with index 1 leave 4.
int morvek_grep_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  // No allocation failure leaves the applet as an exception.
  try {
    return grep_run(opts, argc - word_index, argv + word_index);
  } catch (const std::bad_alloc &) {
    // Lines already selected are written out before the message and are not lost.
    fflush(stdout);
    msg("out of memory\n");
    return 2;
  }
}
