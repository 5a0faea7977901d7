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
#include "words/usage.h"
#include "runtime/term/term.h"

namespace {

void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("morvek sed: ", stderr);
  morvek_term_vprintf(stderr, fmt, ap);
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

// 0 to go on, else the exit status.
int parse(int argc, char **argv, Options *o) {
  int i = 1;
  bool have_script = false;
  o->first_operand = argc;
  for (; i < argc; i++) {
    const char *w = argv[i];
    if (strcmp(w, "--") == 0) {
      o->first_operand = i + 1;
      return 0;
    }
    if (w[0] != '-' || w[1] == '\0') {
      if (!have_script) {
        o->script_word = w;
        have_script = true;
        continue;
      }
      o->first_operand = i;
      return 0;
    }
    if (w[1] == '-') {
      const char *n = w + 2;
      if (!strcmp(n, "quiet") || !strcmp(n, "silent")) o->quiet = 1;
      else if (!strcmp(n, "regexp-extended")) o->extended = 1;
      else if (!strcmp(n, "in-place")) o->in_place = 1;
      else if (!strncmp(n, "in-place=", 9)) {
        o->suffix.assign(n + 9, std::min<size_t>(strlen(n + 9), 63));
        o->in_place = o->suffix.empty() ? 1 : 2;
      } else if (!strcmp(n, "separate")) o->separate = 1;
      else if (!strcmp(n, "unbuffered")) o->unbuffered = 1;
      else if (!strcmp(n, "null-data")) o->null_data = 1;
      else if (!strcmp(n, "binary")) o->binary = 1;
      else if (!strcmp(n, "follow-symlinks")) o->follow_symlinks = 1;
      else if (!strcmp(n, "help")) o->help = 1;
      else if (!strcmp(n, "version")) o->version = 1;
      else {
        err("unknown option '%s'\n", w);
        return 1;
      }
      continue;
    }
    for (const char *p = w + 1; *p; p++) {
      char c = *p;
      if (c == 'e' || c == 'f' || c == 'l') {
        const char *v = p[1] ? p + 1 : nullptr;
        if (!v) {
          if (i + 1 >= argc) {
            err("-%c requires argument\n", c);
            return 1;
          }
          v = argv[++i];
        }
        if (c == 'e') o->scripts.push_back(v), have_script = true;
        else if (c == 'f') o->files.push_back(v), have_script = true;
        else o->wrap = atoi(v);
        break;
      }
      if (c == 'i') {
        o->suffix.assign(p + 1, std::min<size_t>(strlen(p + 1), 63));
        o->in_place = o->suffix.empty() ? 1 : 2;
        break;
      }
      switch (c) {
        case 'n': o->quiet = 1; break;
        case 'E':
        case 'r': o->extended = 1; break;
        case 's': o->separate = 1; break;
        case 'u': o->unbuffered = 1; break;
        case 'z': o->null_data = 1; break;
        case 'b': o->binary = 1; break;
        case 'h': o->help = 1; break;
        case 'V': o->version = 1; break;
        default: err("unknown option '-%c'\n", c); return 1;
      }
    }
  }
  return 0;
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
// original's mode, the backup made, and only then renamed over the target.
// The status of the operand.
int commit(FILE *tmp, const std::string &tmp_name, const char *target, const Options &o) {
  struct stat st;
  bool have_mode = stat(target, &st) == 0;
  int fd = fileno(tmp);
  int werr = 0;
  if (ferror(tmp)) werr = EIO;
  if (!werr && fflush(tmp) != 0) werr = errno ? errno : EIO;
  if (!werr && have_mode && fchmod(fd, st.st_mode & 07777) != 0) werr = errno;
  if (!werr && fsync(fd) != 0 && errno != EINVAL) werr = errno;
  if (fclose(tmp) != 0 && !werr) werr = errno ? errno : EIO;
  if (werr) {
    err("cannot write %s: %s\n", tmp_name.c_str(), strerror(werr));
    unlink(tmp_name.c_str());
    return 2;
  }
  if (o.in_place == 2) {
    std::string backup = std::string(target) + o.suffix;
    if (unlink(backup.c_str()) != 0 && errno != ENOENT) {
      err("cannot create backup %s: %s\n", backup.c_str(), strerror(errno));
      unlink(tmp_name.c_str());
      return 4;
    }
    if (link(target, backup.c_str()) != 0 && !copy_file(target, backup.c_str(), have_mode ? st.st_mode : 0600)) {
      err("cannot create backup %s: %s\n", backup.c_str(), strerror(errno));
      unlink(tmp_name.c_str());
      return 4;
    }
  }
  if (rename(tmp_name.c_str(), target) != 0) {
    err("cannot replace %s: %s\n", target, strerror(errno));
    unlink(tmp_name.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int morvek_sed_main(int argc, char **argv) {
  Options o;
  if (int rc = parse(argc, argv, &o)) return rc;
  if (o.unbuffered) setvbuf(stdout, nullptr, _IOLBF, 0);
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
    FILE *in = is_stdin ? stdin : fopen(operand, o.binary ? "rb" : "r");
    int op_status = 0;
    if (!in) {
      err("cannot open %s: %s\n", operand, strerror(errno));
      if (!status) status = 2;
      continue;
    }
    FILE *tmp = nullptr;
    std::string tmp_name;
    if (o.in_place && !is_stdin) {
      tmp_name = target + ".morvek-sed-XXXXXX";
      std::vector<char> tmpl(tmp_name.begin(), tmp_name.end());
      tmpl.push_back('\0');
      int fd = mkstemp(tmpl.data());
      if (fd < 0) {
        err("cannot create temp file: %s\n", strerror(errno));
        fclose(in);
        if (!status) status = 2;
        continue;
      }
      tmp_name = tmpl.data();
      tmp = fdopen(fd, "wb");
      if (!tmp) {
        err("cannot open temp stream: %s\n", strerror(errno));
        close(fd);
        unlink(tmp_name.c_str());
        fclose(in);
        if (!status) status = 2;
        continue;
      }
    }
    st.in = in;
    st.out = tmp ? tmp : stdout;
    morvek_sed_run_input(&st);
    if (!is_stdin) fclose(in);
    st.in = nullptr;
    // A failed read or an interrupt leaves only part of the output: in
    // place, that part is thrown away and the original stays as it was.
    const int read_error = st.read_error;
    st.read_error = 0;
    if (read_error || st.interrupted) {
      if (read_error) err("read error on %s: %s\n", operand, strerror(read_error));
      else err("%s: interrupted\n", operand);
      if (tmp) {
        fclose(tmp);
        unlink(tmp_name.c_str());
      }
      if (!status) status = 2;
      if (st.interrupted) break;
      continue;
    }
    if (tmp) op_status = commit(tmp, tmp_name, target.c_str(), o);
    if (!op_status && st.quit && st.exit_code) op_status = st.exit_code;
    if (!status) status = op_status;
  }
  free(st.linebuf);
  if (fflush(stdout) != 0 && errno != EPIPE) {
    err("cannot write standard output: %s\n", strerror(errno));
    if (!status) status = 2;
  }
  return status;
}
