// The sed applet: command line, script assembly, inputs and in-place editing.
// An edited file is replaced only by a temporary file that was written,
// flushed and closed without error, and carries the original's mode.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "applets/sed.h"
#include "applets/applet.h"
#include "applets/applets.h"
#include "words/usage.h"
#include "runtime/term/term.h"

// ---- Help ----------------------------------------------------------------

const char morvek_sed_help[] =
    "Usage: %s sed [OPTIONS] SCRIPT [FILE...]\n"
    "Edit each FILE (standard input when none is given) with SCRIPT.\n"
    "\n"
    "  -n, --quiet, --silent     print only what the script prints\n"
    "  -e SCRIPT                 add SCRIPT (may be repeated)\n"
    "  -f FILE                   add the script in FILE\n"
    "  -E, -r, --regexp-extended use extended regular expressions\n"
    "  -i[SUF], --in-place[=SUF] edit files in place (backup with suffix SUF)\n"
    "  -s, --separate            treat files as separate streams\n"
    "  -z, --null-data           records end in NUL bytes instead of newlines\n"
    "  -l N                      wrap width of the l command\n"
    "  -u, --unbuffered          flush output after every line\n"
    "  -b, --binary              accepted\n"
    "      --follow-symlinks     edit the file a link points to\n"
    "  -V, --version             print the version\n"
    "  -h, --help                print this help\n";

namespace {

constexpr int kExitInterrupted = 130;

void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_TERM, "morvek sed", fmt, ap);
  va_end(ap);
}

struct Options {
  int quiet = 0, extended = 0, binary = 0, unbuffered = 0, null_data = 0, separate = 0;
  int follow_symlinks = 0, help = 0, version = 0;
  int in_place = 0;  // 0 off, 1 in place, 2 with a backup
  std::string suffix;
  int wrap = 70;
  std::vector<const char *> scripts, files;
  const char *script_word = nullptr;
  int first_operand = 0;
};

enum {
  K_QUIET = 256, K_EXTENDED, K_IN_PLACE, K_SEPARATE, K_UNBUFFERED, K_NULL_DATA, K_BINARY, K_FOLLOW, K_HELP,
  K_VERSION,
};

// Every spelling, exactly; letters take their own id. -e, -f and -l take the
// rest of the word or the next word, -i only the rest of the word.
const morvek_applet_opt_t s_opts[] = {
    {K_QUIET, 0, "quiet", MORVEK_ARG_NONE},          {K_QUIET, 0, "silent", MORVEK_ARG_NONE},
    {K_EXTENDED, 0, "regexp-extended", MORVEK_ARG_NONE},
    {K_IN_PLACE, 0, "in-place", MORVEK_ARG_EQ_ONLY},
    {K_SEPARATE, 0, "separate", MORVEK_ARG_NONE},    {K_UNBUFFERED, 0, "unbuffered", MORVEK_ARG_NONE},
    {K_NULL_DATA, 0, "null-data", MORVEK_ARG_NONE},  {K_BINARY, 0, "binary", MORVEK_ARG_NONE},
    {K_FOLLOW, 0, "follow-symlinks", MORVEK_ARG_NONE},
    {K_HELP, 0, "help", MORVEK_ARG_NONE},            {K_VERSION, 0, "version", MORVEK_ARG_NONE},
    {'e', 'e', "", MORVEK_ARG_REQUIRED},        {'f', 'f', "", MORVEK_ARG_REQUIRED},
    {'l', 'l', "", MORVEK_ARG_REQUIRED},        {'i', 'i', "", MORVEK_ARG_ATTACHED},
    {'n', 'n', "", MORVEK_ARG_NONE}, {'E', 'E', "", MORVEK_ARG_NONE}, {'r', 'r', "", MORVEK_ARG_NONE},
    {'s', 's', "", MORVEK_ARG_NONE}, {'u', 'u', "", MORVEK_ARG_NONE}, {'z', 'z', "", MORVEK_ARG_NONE},
    {'b', 'b', "", MORVEK_ARG_NONE}, {'h', 'h', "", MORVEK_ARG_NONE}, {'V', 'V', "", MORVEK_ARG_NONE},
};

void set_in_place(Options *o, const char *suffix) {
  o->suffix.assign(suffix, std::min<size_t>(strlen(suffix), 63));
  o->in_place = o->suffix.empty() ? 1 : 2;
}

// Options and operands mix until the script word; the word after it ends the
// options, as does "--" (everything after it is an input). 0 to go on, else
// the exit status.
int parse(int argc, char **argv, Options *o) {
  bool have_script = false;
  o->first_operand = argc;
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
  for (;;) {
    morvek_applet_opt_result_t r;
    const int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) return 0;
    if (k == MORVEK_OPTS_OPERAND) {
      if (!p.ended && !have_script) {
        o->script_word = r.text;
        have_script = true;
        continue;
      }
      o->first_operand = p.index - 1;
      return 0;
    }
    if (k == MORVEK_OPTS_EUNKNOWN || k == MORVEK_OPTS_EVALUE) {
      if (r.letter) err("unknown option '-%c'\n", r.letter);
      else err("unknown option '%s'\n", r.text);
      return 1;
    }
    if (k == MORVEK_OPTS_EMISSING) {
      err("-%c requires argument\n", r.letter);
      return 1;
    }
    switch (r.row->id) {
      case 'e': o->scripts.push_back(r.value), have_script = true; break;
      case 'f': o->files.push_back(r.value), have_script = true; break;
      case 'l': o->wrap = atoi(r.value); break;
      case 'i': set_in_place(o, r.value); break;
      case K_IN_PLACE:
        if (r.value) set_in_place(o, r.value);
        else o->in_place = 1;
        break;
      case 'n': case K_QUIET: o->quiet = 1; break;
      case 'E': case 'r': case K_EXTENDED: o->extended = 1; break;
      case 's': case K_SEPARATE: o->separate = 1; break;
      case 'u': case K_UNBUFFERED: o->unbuffered = 1; break;
      case 'z': case K_NULL_DATA: o->null_data = 1; break;
      case 'b': case K_BINARY: o->binary = 1; break;
      case K_FOLLOW: o->follow_symlinks = 1; break;
      case 'h': case K_HELP: o->help = 1; break;
      case 'V': case K_VERSION: o->version = 1; break;
    }
  }
}

// Copies a file byte for byte (the backup when a hard link cannot be made).
bool copy_file(const char *from, const char *to, mode_t mode) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += w;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  if (!ok) unlink(to);
  return ok;
}

// Finishes an in-place edit: the temporary file is checked, given the
// original's mode, synced, the backup made, and only then renamed over the
// target. The status of the operand.
int commit(morvek_applet_temp_t *tmp, const char *target, const Options &o) {
  struct stat st;
  bool have_mode = stat(target, &st) == 0;
  const std::string tmp_name = tmp->path;
  int rc = morvek_applet_temp_close(tmp, have_mode ? st.st_mode : 0600, true);
  if (rc) {
    err("cannot write %s: %s\n", tmp_name.c_str(), strerror(-rc));
    morvek_applet_temp_discard(tmp);
    return 2;
  }
  if (o.in_place == 2) {
    std::string backup = std::string(target) + o.suffix;
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
      err("cannot create backup %s: %s\n", backup.c_str(), strerror(errno));
      morvek_applet_temp_discard(tmp);
      return 4;
    }
    if (link(target, backup.c_str()) != 0 && !copy_file(target, backup.c_str(), have_mode ? st.st_mode : 0600)) {
      err("cannot create backup %s: %s\n", backup.c_str(), strerror(errno));
      morvek_applet_temp_discard(tmp);
      return 4;
    }
  }
  if (int e = morvek_applet_temp_commit(tmp, target); e != 0) {
    err("cannot replace %s: %s\n", target, strerror(-e));
    morvek_applet_temp_discard(tmp);
    return 2;
  }
  return 0;
}

}  // namespace

int morvek_sed_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  argc -= word_index;
  argv += word_index;
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  if (o.unbuffered) setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.in_place) morvek_applet_ignore_file_size_limit();
  if (o.help) {
    morvek_cli_print_subcommand_help(stdout, nullptr, "sed");
    return 0;
  }
  if (o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    err("out of memory\n");
    return 2;
  }
  std::string script;
  if (o.scripts.empty() && o.files.empty()) {
    if (!o.script_word) {
      err("no script given\n");
      return 1;
    }
    morvek_sed_append_script(&script, o.script_word, strlen(o.script_word));
  } else {
    for (const char *s : o.scripts) morvek_sed_append_script(&script, s, strlen(s));
    for (const char *f : o.files) {
      size_t n = 0;
      char *t = morvek_sed_read_file(f, &n, arena.get());
      if (!t) {
        err("cannot read script file '%s'\n", f);
        return 1;
      }
      morvek_sed_append_script(&script, t, n);
    }
  }
  morvek_sed_cmd_t *program = nullptr;
  int prc = morvek_sed_parse(script.data(), script.size(), o.extended, arena.get(), &program);
  struct Release {
    morvek_sed_cmd_t **p;
    ~Release() { morvek_sed_release(*p); }
  } release{&program};
  if (prc != 0) return 1;

  std::vector<const char *> inputs;
  for (int i = o.first_operand; i < argc; i++) inputs.push_back(argv[i]);
  // With -e/-f, a word taken as the script word is really the first operand.
  if ((!o.scripts.empty() || !o.files.empty()) && o.script_word) inputs.insert(inputs.begin(), o.script_word);
  if (inputs.empty()) inputs.push_back("-");

  morvek_sed_state_t st{};
  st.arena = arena.get();
  st.program = program;
  st.autoprint = !o.quiet;
  st.null_data = o.null_data;
  // Each file edited in place is its own stream: run on into the next file,
  // "1i" or "$d" would edit only the first or last file, and -n with "$p"
  // would leave every file but the last empty.
  st.separate = o.separate || o.in_place;
  st.wrap = o.wrap;
  st.file_count = static_cast<int>(inputs.size());
  int status = 0;
  bool interrupted = false;
  for (size_t k = 0; k < inputs.size() && !st.quit; k++) {
    const char *operand = inputs[k];
    const bool is_stdin = strcmp(operand, "-") == 0;
    st.file_index = static_cast<int>(k);
    std::string target = operand;
    char real[PATH_MAX];
    struct stat lst;
    if (o.in_place && o.follow_symlinks && !is_stdin && lstat(operand, &lst) == 0 && S_ISLNK(lst.st_mode) &&
        realpath(operand, real))
      target = real;
    st.file_name = operand;
    if (st.separate) st.line = 0;
    st.last_line = 0;
    FILE *in = is_stdin ? stdin : fopen(operand, o.binary ? "rbe" : "re");
    int op_status = 0;
    if (!in) {
      err("cannot open %s: %s\n", operand, strerror(errno));
      if (!status) status = 2;
      continue;
    }
    morvek_applet_temp_t tmp;
    if (o.in_place && !is_stdin) {
      int rc = morvek_applet_temp_create(target, MORVEK_APPLET_TEMP_RANDOM, &tmp);
      if (rc) {
        err("cannot create temp file: %s\n", strerror(-rc));
        fclose(in);
        if (!status) status = 2;
        continue;
      }
      rc = morvek_applet_temp_stream(&tmp);
      if (rc) {
        err("cannot open temp stream: %s\n", strerror(-rc));
        morvek_applet_temp_discard(&tmp);
        fclose(in);
        if (!status) status = 2;
        continue;
      }
    }
    st.in = in;
    st.out = tmp.stream ? tmp.stream : stdout;
    morvek_sed_run_input(&st);
    if (!is_stdin) fclose(in);
    // Each in-place file is its own stream: a terminator it owes is never written.
    if (tmp.stream) morvek_sed_stream_closed(&st, tmp.stream);
    st.in = nullptr;
    // A failed read or an interrupt leaves only part of the output: in
    // place, that part is thrown away and the original stays as it was.
    const int read_error = st.read_error;
    st.read_error = 0;
    if (st.no_previous_re) {  // the run ended there, after the message
      morvek_applet_temp_discard(&tmp);
      status = 1;
      break;
    }
    if (read_error || st.interrupted) {
      morvek_applet_temp_discard(&tmp);
      if (st.interrupted) {
        interrupted = true;
        break;
      }
      err("read error on %s: %s\n", operand, strerror(read_error));
      if (!status) status = 2;
      continue;
    }
    if (tmp.stream) op_status = commit(&tmp, target.c_str(), o);
    if (!op_status && st.quit && st.exit_code) op_status = st.exit_code;
    if (!status) status = op_status;
  }
  free(st.linebuf);
  if (fflush(stdout) != 0) morvek_applet_stdout_failed(errno);
  if (ferror(stdout) && errno != EPIPE) {
    err("cannot write standard output: %s\n", strerror(errno));
    if (!status) status = 2;
  }
  // What was written stays written; in place, the target and any backup
  // are untouched (the temporary is gone).
  if (interrupted) {
    err("interrupted\n");
    return kExitInterrupted;
  }
  return status;
}
