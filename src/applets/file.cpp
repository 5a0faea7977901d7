// file: one line per named path with its description, MIME type or encoding,
// as the detector finds them. Names may also come from a list file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "applets/file.h"
#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "words/usage.h"
#include "words/version.h"

// Turns the command line into a list of names and prints an answer for them one by one.
// morvek_file_main walks the parser's results, setting flags in a morvek_file_opts_t and handing
// operands to add_name, while morvek_file_read_list feeds the same list from a file. The names,
// their array and the detector's descriptions live in one arena, which has to outlast the output
// loop. Parsing ends before that loop starts, so an output flag also applies to names given before
// it. The loop calls morvek_file_detect, picks one of its three answers and writes the line.
const char morvek_file_help[] =
    "Usage: %s file [OPTION...] FILE...\n"
    "  Identify file types. Provides a GNU file(1) compatible surface.\n"
    "  Backend is libmorvek_mime + a built-in magic signature detection engine.\n"
    "\n"
    "Options:\n"
    "  -b, --brief              do not prepend filenames to output lines\n"
    "  -i, --mime               output MIME type strings with the charset\n"
    "      --mime-type          output the MIME type only\n"
    "      --mime-encoding      output the MIME encoding only\n"
    "  -L, --dereference        follow symbolic links\n"
    "  -h                       do not follow symbolic links (the default)\n"
    "  -z, --uncompress         accepted; no effect\n"
    "  -s, --special-files      accepted; no effect (devices are never read)\n"
    "  -f, --files-from FILE    read the names to examine from FILE\n"
    "  -F, --separator SEP      use SEP between the name and the answer\n"
    "  -N, --no-pad             accepted; no effect (names are never padded)\n"
    "  -0, --print0             end each line with a NUL byte\n"
    "  -k, --keep-going         go on after a failure\n"
    "  -r, --raw                accepted; no effect (names are never escaped)\n"
    "  -v, --version            print the version and exit\n"
    "      --help               print this help and exit\n"
    "\n"
    "Exit codes:\n"
    "  0  All files processed successfully\n"
    "  1  Some files failed to process\n"
    "  2  Command-line error\n"
    "\n"
    "Examples:\n"
    "  %s file /bin/ls\n"
    "  %s file -i document.pdf\n"
    "  %s file -b -i *.png\n"
    "  %s file -L /usr/bin/morvek\n";

namespace {

// The ids join the rows of s_opts to the switch in morvek_file_main. OPT_IGNORE and
// OPT_IGNORE_VALUE have no case there and end in its default branch.
enum {
  OPT_BRIEF, OPT_MIME, OPT_MIME_TYPE, OPT_MIME_ENCODING, OPT_DEREF, OPT_IGNORE, OPT_PRINT0, OPT_KEEP,
  OPT_SEPARATOR, OPT_FILES_FROM, OPT_IGNORE_VALUE, OPT_HELP, OPT_VERSION, OPT_NO_DEREF
};

// A row carries either a letter or a long spelling, with 0 or "" in the other place, so an option
// with both takes two rows sharing an id. The "e" row is ignored too, but must be marked as taking
// an argument, or its value would be taken for a file name.
const morvek_applet_opt_t s_opts[] = {
    {OPT_BRIEF, 'b', "", MORVEK_ARG_NONE},          {OPT_BRIEF, 0, "brief", MORVEK_ARG_NONE},
    {OPT_MIME, 'i', "", MORVEK_ARG_NONE},           {OPT_MIME, 0, "mime", MORVEK_ARG_NONE},
    {OPT_MIME_TYPE, 0, "mime-type", MORVEK_ARG_NONE},    {OPT_MIME_ENCODING, 0, "mime-encoding", MORVEK_ARG_NONE},
    {OPT_DEREF, 'L', "", MORVEK_ARG_NONE},          {OPT_DEREF, 0, "dereference", MORVEK_ARG_NONE},
    {OPT_IGNORE, 'z', "", MORVEK_ARG_NONE},         {OPT_IGNORE, 0, "uncompress", MORVEK_ARG_NONE},
    {OPT_IGNORE, 's', "", MORVEK_ARG_NONE},         {OPT_IGNORE, 0, "special-files", MORVEK_ARG_NONE},
    {OPT_IGNORE, 'N', "", MORVEK_ARG_NONE},         {OPT_IGNORE, 0, "no-pad", MORVEK_ARG_NONE},
    {OPT_PRINT0, '0', "", MORVEK_ARG_NONE},         {OPT_PRINT0, 0, "print0", MORVEK_ARG_NONE},
    {OPT_KEEP, 'k', "", MORVEK_ARG_NONE},           {OPT_KEEP, 0, "keep-going", MORVEK_ARG_NONE},
    {OPT_IGNORE, 'r', "", MORVEK_ARG_NONE},         {OPT_IGNORE, 0, "raw", MORVEK_ARG_NONE},
    {OPT_SEPARATOR, 'F', "", MORVEK_ARG_REQUIRED},  {OPT_SEPARATOR, 0, "separator", MORVEK_ARG_REQUIRED},
    {OPT_FILES_FROM, 'f', "", MORVEK_ARG_REQUIRED}, {OPT_FILES_FROM, 0, "files-from", MORVEK_ARG_REQUIRED},
    {OPT_IGNORE, 0, "apple", MORVEK_ARG_NONE},           {OPT_IGNORE, 0, "parameter", MORVEK_ARG_NONE},
    {OPT_IGNORE, 0, "extension", MORVEK_ARG_NONE},       {OPT_IGNORE_VALUE, 'e', "", MORVEK_ARG_REQUIRED},
    {OPT_NO_DEREF, 'h', "", MORVEK_ARG_NONE},       {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
    {OPT_VERSION, 'v', "", MORVEK_ARG_NONE},        {OPT_VERSION, 0, "version", MORVEK_ARG_NONE},
};

// Appends a copy of name, since morvek_file_read_list reuses its line buffer for the next name.
// count goes up only after the copy succeeds, so a failure leaves the list as long as it was.
bool add_name(morvek_file_opts_t *o, morvek_arena_t *arena, const char *name) {
  if (o->count == o->cap) {
    // Capacity runs 16, 32, 64: the 17th name finds count and cap both 16, gets room for 32 and
    // has 16 pointers copied over. The old array is simply left in the arena.
    size_t cap = o->cap ? o->cap * 2 : 16;
    auto *grown = static_cast<const char **>(morvek_arena_alloc(arena, cap * sizeof(const char *)));
    if (!grown) return false;
    // On the first growth names is still NULL, which memcpy must not be given even for zero bytes.
    if (o->count) memcpy(grown, o->names, o->count * sizeof(const char *));
    o->names = grown;
    o->cap = cap;
  }
  const char *copy = morvek_arena_strdup(arena, name);
  if (!copy) return false;
  o->names[o->count++] = copy;
  return true;
}

// Returns the command-line error code, so a caller can print the hint and leave in one statement.
int try_line(const char *program) {
  morvek_term_printf(stderr, "Try '%s file --help' for more information.\n", program);
  return 2;
}

}  // namespace

int morvek_file_read_list(morvek_file_opts_t *into, const char *path, morvek_arena_t *arena) {
  // The "e" in the mode asks for close-on-exec.
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "re");
  if (!f) return -errno;
  char line[8192];
  while (fgets(line, sizeof line, f)) {
    size_t n = strlen(line);
    // A last line without a newline is kept whole. A carriage return is not stripped and stays
    // part of the name.
    if (n && line[n - 1] == '\n') line[--n] = '\0';
    if (n == 0) continue;
    if (!add_name(into, arena, line)) break;
  }
  // Standard input belongs to the process, so it is left open.
  if (f != stdin) fclose(f);
  return 0;
}

int morvek_file_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  const char *program = argc > 0 && argv[0] ? argv[0] : "morvek";
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) return 1;
  // Zeroing gives an empty list with cap 0, which add_name takes as the sign to make its first
  // array, and links not followed.
  morvek_file_opts_t o = {};
  o.separator = ": ";
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - word_index, argv + word_index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
  morvek_applet_opt_result_t r;
  int status = 0;
  // Names join the list in the order the parser reports them, so those from a list file land at
  // the place of their option among the operands.
  for (int k; (k = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (k == MORVEK_OPTS_OPERAND) {
      if (!add_name(&o, arena.get(), r.text)) return 1;
      continue;
    }
    if (k == MORVEK_OPTS_EUNKNOWN || k == MORVEK_OPTS_EVALUE) {
      if (r.letter)
        morvek_term_printf(stderr, "morvek file: invalid option -- '%c'\n", r.letter);
      else
        morvek_term_printf(stderr, "morvek file: unrecognized option '%s'\n", r.text);
      return try_line(program);
    }
    if (k == MORVEK_OPTS_EMISSING) {
      const bool letter = r.letter != 0;
      // Three ids in s_opts require an argument, and the third has no long spelling, so "-e" is
      // what remains after the first two.
      const char *what = r.row->id == OPT_SEPARATOR ? (letter ? "-F" : "--separator")
                         : r.row->id == OPT_FILES_FROM ? (letter ? "-f" : "--files-from")
                                                       : "-e";
      morvek_term_printf(stderr, "morvek file: %s requires an argument\n", what);
      return 2;
    }
    switch (r.row->id) {
      // Help and version return at once, before a name is examined and before later arguments are
      // parsed.
      case OPT_HELP: morvek_cli_print_subcommand_help(stdout, program, "file"); return 0;
      case OPT_VERSION: morvek_term_printf(stdout, "morvek file (morvek) %s\n", MORVEK_VERSION); return 0;
      case OPT_BRIEF: o.brief = 1; break;
      case OPT_MIME: o.mime = 1; break;
      case OPT_MIME_TYPE: o.mime_type = 1; break;
      case OPT_MIME_ENCODING: o.mime_encoding = 1; break;
      case OPT_DEREF: o.dereference = 1; break;
      case OPT_NO_DEREF: o.dereference = 0; break;
      case OPT_PRINT0: o.print0 = 1; break;
      case OPT_KEEP: o.keep_going = 1; break;
      // The pointer is stored as it is, so the argument text has to stay in place until the output
      // loop is done.
      case OPT_SEPARATOR: o.separator = r.value; break;
      case OPT_FILES_FROM: {
        int rc = morvek_file_read_list(&o, r.value, arena.get());
        if (rc != 0) {
          morvek_term_printf(stderr, "morvek file: cannot open '%s': %s\n", r.value, strerror(-rc));
          // keep_going is read as it stands at this moment, so it matters whether the option was
          // parsed before this list file. When going on, the failure is remembered in status.
          if (!o.keep_going) return 1;
          status = 1;
        }
        break;
      }
      default: break;
    }
  }
  // With no names at all, also after a list file that held none, standard input is examined.
  if (o.count == 0 && !add_name(&o, arena.get(), "-")) return 1;
  const char end = o.print0 ? '\0' : '\n';
  for (size_t i = 0; i < o.count; i++) {
    if (morvek_intr_check()) break;
    const char *name = o.names[i];
    const char *d = nullptr, *m = nullptr, *e = nullptr;
    // "-" reads standard input and is shown as the device it came through.
    const char *shown = strcmp(name, "-") == 0 ? "/dev/stdin" : name;
    // Brief output drops the separator along with the name.
    std::string line = o.brief ? std::string() : std::string(shown) + o.separator;
    if (morvek_file_detect(name, &o, arena.get(), &d, &m, &e) != 0) {
      if (!o.keep_going) return 1;
      status = 1;
      line += "ERROR";
    } else {
      // The detector may leave its answers NULL, as for a symbolic link's MIME type and encoding,
      // so each form below has a fallback text. If several forms were asked for, the order of the
      // tests decides: mime, then mime_type, then mime_encoding, then the description.
      const char *enc = e ? e : "binary";
      if (o.mime)
        line += m ? std::string(m) + "; charset=" + enc : std::string("application/octet-stream; charset=binary");
      else if (o.mime_type)
        line += m ? m : "application/octet-stream";
      else if (o.mime_encoding)
        line += enc;
      else
        line += d ? d : "cannot determine";
    }
    line += end;
    // Written by length because the line may end in a NUL byte, which a string function would take
    // as the end and not print.
    fwrite(line.data(), 1, line.size(), stdout);
  }
  fflush(stdout);
  return status;
}
