// The applets' shared library (applet.h): option parsing by table, messages
// with a label, private temporaries beside a target, and whole-input reads.
// It never decides an applet's exit status and never prints an applet's
// error texts; those stay with each applet.
#include "applets/applet.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/core/startup_data.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"

// ---- Options ----------------------------------------------------------------

void morvek_applet_opts_init(morvek_applet_opts_t *p, int argc, char **argv, const morvek_applet_opt_t *rows,
                             size_t count, unsigned flags) {
  *p = morvek_applet_opts_t{};
  p->argc = argc;
  p->argv = argv;
  // The table and argv are kept by pointer, and results point into both, so they must outlive the
  // parser and any result still in use.
  p->rows = rows;
  p->count = count;
  p->flags = flags;
}

// Letters still unread in the current bundle are dropped, not handed back as an operand. Once
// ended is set, later words come back as operands, even "--".
void morvek_applet_opts_stop(morvek_applet_opts_t *p) {
  p->ended = true;
  p->bundle = nullptr;
}

int morvek_applet_word_help_rule(int rc, const morvek_applet_opt_result_t *r, int help_id) {
  if (rc != MORVEK_OPTS_OPTION || !r->text) return rc;
  const bool dashdash = r->text[0] == '-' && r->text[1] == '-';
  // The parser looks up "--name" in the same rows as "-name", so a two-dash spelling of a one-dash
  // option matches its row; it is turned down here by its text. "--help=x" fails the comparison
  // too.
  if (dashdash && strcmp(r->text, "--help") != 0) return MORVEK_OPTS_EUNKNOWN;
  // A one-dash word such as "-help" can match the help row by name; of the one-dash spellings only
  // "-h" passes.
  if (!dashdash && r->row->id == help_id && strcmp(r->text, "-h") != 0) return MORVEK_OPTS_EUNKNOWN;
  return rc;
}

namespace {

const morvek_applet_opt_t *find_letter(const morvek_applet_opts_t *p, char c) {
  // Long-name and digit rows are passed over, and the first row with the letter wins, so a
  // repeated letter later in the table has no effect.
  for (size_t i = 0; i < p->count; i++)
    if (p->rows[i].letter == c && !p->rows[i].name[0] && p->rows[i].arg != MORVEK_ARG_DIGITS) return &p->rows[i];
  return nullptr;
}

const morvek_applet_opt_t *find_long(const morvek_applet_opts_t *p, const char *name, size_t len) {
  for (size_t i = 0; i < p->count; i++) {
    const char *n = p->rows[i].name;
    // The length is compared because the name may run on into "=value". The n[0] test keeps an
    // empty name, as in "--=x", from matching letter rows, whose name is "".
    if (n[0] && strlen(n) == len && memcmp(n, name, len) == 0) return &p->rows[i];
  }
  return nullptr;
}

const morvek_applet_opt_t *find_digits(const morvek_applet_opts_t *p) {
  for (size_t i = 0; i < p->count; i++)
    if (p->rows[i].arg == MORVEK_ARG_DIGITS) return &p->rows[i];
  return nullptr;
}

// The next word as a value: any word, or only one that does not start with "-".
const char *take_next(morvek_applet_opts_t *p, bool nodash) {
  if (p->index >= p->argc) return nullptr;
  const char *w = p->argv[p->index];
  if (nodash && w[0] == '-') return nullptr;
  p->index++;
  return w;
}

// A value for `row` given `attached` (the rest of the word or the text after
// "=", NULL when there is none).
int take_value(morvek_applet_opts_t *p, morvek_applet_opt_result_t *r, const char *attached) {
  switch (r->row->arg) {
    case MORVEK_ARG_NONE:
      if (attached) {
        // The unwanted value is still handed back, so the caller can name it in its message.
        r->value = attached;
        return MORVEK_OPTS_EVALUE;
      }
      return MORVEK_OPTS_OPTION;
    case MORVEK_ARG_REQUIRED:
    case MORVEK_ARG_REQUIRED_NODASH:
      r->value = attached ? attached : take_next(p, r->row->arg == MORVEK_ARG_REQUIRED_NODASH);
      return r->value ? MORVEK_OPTS_OPTION : MORVEK_OPTS_EMISSING;
    case MORVEK_ARG_OPTIONAL_NODASH:
      r->value = attached ? attached : take_next(p, true);
      return MORVEK_OPTS_OPTION;
    case MORVEK_ARG_ATTACHED:
      // The letter tells the two cases apart: a bare "-i" gives "", while a long name without "="
      // leaves letter at 0 and gives NULL. Callers must therefore set r->letter before this call.
      r->value = attached ? attached : (r->letter ? "" : nullptr);
      return MORVEK_OPTS_OPTION;
    default:  // MORVEK_ARG_EQ_ONLY
      r->value = attached;
      return MORVEK_OPTS_OPTION;
  }
}

// One letter of a bundle at p->bundle.
int next_letter(morvek_applet_opts_t *p, morvek_applet_opt_result_t *r) {
  const char *q = p->bundle;
  r->letter = *q;
  // The index moved past this word when the bundle was opened and stays put while letters remain,
  // so index - 1 is still the bundle's word.
  r->text = p->argv[p->index - 1];
  const char *rest = q + 1;
  // Moving on before the lookup lets a caller continue after an unknown letter: in "-axb" with no
  // row for x, the call after the error returns b.
  p->bundle = *rest ? rest : nullptr;
  r->row = find_letter(p, *q);
  if (!r->row) return MORVEK_OPTS_EUNKNOWN;
  if (r->row->arg == MORVEK_ARG_NONE || r->row->arg == MORVEK_ARG_EQ_ONLY) return MORVEK_OPTS_OPTION;
  // With n a flag and A a value letter, "-nA5" gives n first, then A with "5". For "-nA" the rest
  // is empty, so A may look at the next word according to its kind.
  p->bundle = nullptr;  // a value letter takes the rest of the word
  return take_value(p, r, *rest ? rest : nullptr);
}

}  // namespace

int morvek_applet_opts_next(morvek_applet_opts_t *p, morvek_applet_opt_result_t *r) {
  *r = morvek_applet_opt_result_t{};
  // An open bundle comes before anything else, so its letters are used up before the next word is
  // looked at.
  if (p->bundle) return next_letter(p, r);
  for (;;) {
    if (p->index >= p->argc) return MORVEK_OPTS_END;
    const char *w = p->argv[p->index];
    const bool dash = w[0] == '-' && (w[1] != '\0' || (p->flags & MORVEK_OPTS_DASH_IS_OPTION));
    if (p->ended || !dash) {
      p->index++;
      if (p->flags & MORVEK_OPTS_STOP_AT_OPERAND) p->ended = true;
      r->text = w;
      return MORVEK_OPTS_OPERAND;
    }
    // Stepping over the word before parsing it makes take_next see the word after it, and leaves
    // the parser past a word that ends in an error.
    p->index++;
    if ((p->flags & MORVEK_OPTS_DASHDASH) && strcmp(w, "--") == 0) {
      p->ended = true;
      continue;
    }
    r->text = w;
    if (w[1] == '-') {
      const char *name = w + 2;
      const char *eq = strchr(name, '=');
      r->row = find_long(p, name, eq ? static_cast<size_t>(eq - name) : strlen(name));
      if (!r->row) return MORVEK_OPTS_EUNKNOWN;
      return take_value(p, r, eq ? eq + 1 : nullptr);
    }
    const char *body = w + 1;
    if (p->flags & MORVEK_OPTS_WORD_NAMES) {
      r->row = find_long(p, body, strlen(body));
      if (!r->row) return MORVEK_OPTS_EUNKNOWN;
      return take_value(p, r, nullptr);
    }
    const char *digit = body;  // a loop, not strspn: one C library call fewer in every applet run
    while (*digit >= '0' && *digit <= '9') digit++;
    // The whole word must be digits: "-12" can match the digit row, while "-1a" goes on to the
    // letter rules. This comes before the letter lookup, so a digit row wins over a row for the
    // letter "1"; without a digit row the word is tried as letters.
    if (*body && !*digit) {
      if (const morvek_applet_opt_t *d = find_digits(p)) {
        r->row = d;
        r->value = body;
        return MORVEK_OPTS_OPTION;
      }
    }
    // Only a lone "-" under MORVEK_OPTS_DASH_IS_OPTION gets here with an empty body. It has to
    // stop here, since next_letter reads the character after the current one and would step past
    // the terminator.
    if (!*body) return MORVEK_OPTS_EUNKNOWN;
    if (p->flags & MORVEK_OPTS_BUNDLE) {
      p->bundle = body;
      return next_letter(p, r);
    }
    // Without bundles a word is one letter, or a value letter with its value.
    r->row = find_letter(p, body[0]);
    if (!r->row) return MORVEK_OPTS_EUNKNOWN;
    r->letter = body[0];
    const bool flag = r->row->arg == MORVEK_ARG_NONE || r->row->arg == MORVEK_ARG_EQ_ONLY;
    // Without bundles "-nx" is not -n followed by x. The row and letter are cleared so that the
    // result describes the whole word, not a letter that did exist.
    if (flag && body[1]) {
      r->row = nullptr;
      r->letter = 0;
      return MORVEK_OPTS_EUNKNOWN;
    }
    if (flag) return MORVEK_OPTS_OPTION;
    return take_value(p, r, body[1] ? body + 1 : nullptr);
  }
}

// ---- Messages ---------------------------------------------------------------

void morvek_applet_vmsg(int route, const char *label, const char *fmt, va_list ap) {
  if (route == MORVEK_APPLET_TERM) {
    if (label) morvek_term_printf(stderr, "%s: ", label);
    morvek_term_vprintf(stderr, fmt, ap);
    return;
  }
  if (label) fprintf(stderr, "%s: ", label);
  vfprintf(stderr, fmt, ap);
}

void morvek_applet_msg(int route, const char *label, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(route, label, fmt, ap);
  va_end(ap);
}

// ---- Output replacement -----------------------------------------------------

namespace {

// The temporaries of this run that exist now, so that a run ended by a
// closed output removes them (a few at a time; more are simply not listed).
MORVEK_STARTUP_BSS morvek_applet_temp_t *s_live[16];

// The list holds the record's address, so a record must stay where it is until it is untracked.
// When all 16 slots are taken the record simply goes unlisted; its destructor still removes the
// file.
void track(morvek_applet_temp_t *t) {
  for (morvek_applet_temp_t *&slot : s_live)
    if (!slot) {
      slot = t;
      return;
    }
}

void untrack(morvek_applet_temp_t *t) {
  for (morvek_applet_temp_t *&slot : s_live)
    if (slot == t) slot = nullptr;
}

MORVEK_STARTUP_BSS bool s_standalone = false;
MORVEK_STARTUP_BSS std::vector<std::string> s_paths;

}  // namespace

// The record must not already hold a temporary: path and fd are overwritten without closing or
// removing what they named.
int morvek_applet_temp_create(const std::string &target, int pattern, morvek_applet_temp_t *t) {
  if (pattern == MORVEK_APPLET_TEMP_RANDOM) {
    std::string name = target + ".morvek-sed-XXXXXX";
    // mkostemp writes the chosen letters over the X's in place, so name holds the real path
    // afterwards.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    t->path = name;
    t->fd = fd;
    track(t);
    return 0;
  }
  for (int attempt = 0; attempt < 100; attempt++) {
    char suffix[64];
    if (attempt == 0)
      snprintf(suffix, sizeof suffix, ".morvek-tmp-%d", static_cast<int>(getpid()));
    else
      snprintf(suffix, sizeof suffix, ".morvek-tmp-%d.%d", static_cast<int>(getpid()), attempt);
    std::string p = target + suffix;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name clash is worth another try. For process 42 and target "out" the names run from
      // "out.morvek-tmp-42" through "out.morvek-tmp-42.1" to "out.morvek-tmp-42.99".
      if (errno == EEXIST) continue;
      return -errno;
    }
    t->path = p;
    t->fd = fd;
    track(t);
    return 0;
  }
  return -EEXIST;
}

int morvek_applet_temp_stream(morvek_applet_temp_t *t) {
  // On failure the stream stays NULL and the descriptor stays open in t->fd, so discard still
  // closes it. On success t->fd keeps its number for fchmod and fsync, but must be closed only
  // through the stream.
  t->stream = fdopen(t->fd, "wb");
  return t->stream ? 0 : -errno;
}

void morvek_applet_temp_discard(morvek_applet_temp_t *t) {
  // fclose also closes the descriptor, so only one of the two may run; a second close could hit an
  // unrelated file that was given the same number.
  if (t->stream) fclose(t->stream);
  else if (t->fd >= 0) close(t->fd);
  t->stream = nullptr;
  t->fd = -1;
  // A commit clears the path, so the destructor of a committed record removes nothing.
  if (!t->path.empty()) unlink(t->path.c_str());
  t->path.clear();
  untrack(t);
}

int morvek_applet_temp_close(morvek_applet_temp_t *t, mode_t mode, bool sync) {
  int rc = 0;
  if (t->stream) {
    // Flushing first repeats a failed write, which names its cause.
    errno = 0;
    if (fflush(t->stream) != 0) rc = errno ? -errno : -EIO;
    // The stream's error flag survives from an earlier failed write, even when this flush has
    // nothing left to write and succeeds.
    if (!rc && ferror(t->stream)) rc = -EIO;
  }
  // The mask drops the file type bits, so a whole st_mode can be passed: 0100644 becomes 0644.
  if (!rc && fchmod(t->fd, mode & 07777) != 0) rc = -errno;
  // The sync follows the flush because fsync covers only data that has left the stdio buffer.
  if (!rc && sync) {
    int s = morvek_sys_fsync(t->fd);
    if (s < 0 && s != -EINVAL) rc = s;
  }
  // The close runs whatever failed before, and the first error is the one returned. The path is
  // kept, so after a failure the caller can still discard the file.
  int closed = t->stream ? fclose(t->stream) : close(t->fd);
  if (closed != 0 && !rc) rc = errno ? -errno : -EIO;
  t->stream = nullptr;
  t->fd = -1;
  return rc;
}

int morvek_applet_temp_commit(morvek_applet_temp_t *t, const char *target) {
  if (rename(t->path.c_str(), target) != 0) return -errno;
  // Clearing the path hands the file over; otherwise a later discard would try to unlink the old
  // name.
  t->path.clear();
  untrack(t);
  return 0;
}

int morvek_applet_temp_commit_noreplace(morvek_applet_temp_t *t, const char *target) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, t->path.c_str(), AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
    t->path.clear();
    untrack(t);
    return 0;
  }
  // Only errors that mean the call or flag is unsupported lead to the hard link. Others, EEXIST
  // among them, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -errno;
#endif
  // link gives the finished file its second name and fails with EEXIST if the target exists, so
  // the no-replace rule holds here too.
  if (link(t->path.c_str(), target) != 0) return -errno;
  unlink(t->path.c_str());
  t->path.clear();
  untrack(t);
  return 0;
}

// ---- A closed standard output -----------------------------------------------

void morvek_applet_set_standalone(bool on) { s_standalone = on; }

void morvek_applet_track_path(const std::string &path) {
  try {
    s_paths.push_back(path);
  } catch (const std::bad_alloc &) {
  }
}

void morvek_applet_untrack_path(const std::string &path) {
  // Every equal entry goes, not just the first. The i-- makes up for the shift after an erase; at
  // index 0 it wraps round, and the loop's i++ brings it back to 0.
  for (size_t i = 0; i < s_paths.size(); i++)
    if (s_paths[i] == path) s_paths.erase(s_paths.begin() + static_cast<long>(i--));
}

void morvek_applet_stdout_failed(int err) {
  // Inside the agent the process must live on, so the caller has to handle the return as an
  // ordinary write failure.
  if (err != EPIPE || !s_standalone) return;
  for (const std::string &p : s_paths) unlink(p.c_str());
  morvek_sys_tmpdir_remove();  // the run's private folder, if it made one
  for (morvek_applet_temp_t *&t : s_live)
    if (t) {
      if (!t->path.empty()) unlink(t->path.c_str());
      t = nullptr;
    }
  // Getting EPIPE means SIGPIPE did not end the process, so it may be ignored or blocked. Both are
  // undone before raise, or the signal would not take effect.
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
  // Reached only if raise returns; 128 + 13 gives the same 141 a shell reports for the signal.
  _exit(128 + SIGPIPE);
}

void morvek_applet_ignore_file_size_limit(void) {
  // sigaction, which every run calls anyway: signal() would be one more
  // C library function to look up in each applet run.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  // The setting covers the whole process, and a program started by exec inherits it.
  sigaction(SIGXFSZ, &sa, nullptr);
}

void morvek_applet_check_stdout(FILE *f, int err) {
  // The stream records that a write failed but not why, so the caller must save errno right after
  // the write and pass it in.
  if (f == stdout && ferror(stdout)) morvek_applet_stdout_failed(err);
}

// ---- Whole input ------------------------------------------------------------

int morvek_applet_read_all(int fd, size_t first, std::string *out, int *err) {
  if (err) *err = 0;
  out->clear();
  size_t len = 0;
  try {
    // A zero size needs the fallback, since doubling zero would never grow the buffer.
    out->resize(first ? first : 8192);
    for (;;) {
      // The buffer must have room before each read: a zero-length read returns 0 and would pass
      // for the end. An input of exactly 8192 bytes therefore grows the default buffer to 16384
      // before the end is seen.
      if (len == out->size()) out->resize(out->size() * 2);
      ssize_t n = read(fd, out->data() + len, out->size() - len);
      if (n < 0 && errno == EINTR) {
        if (morvek_intr_check()) break;
        continue;
      }
      if (n < 0) {
        if (err) *err = errno;
        out->resize(len);
        return MORVEK_APPLET_READ_EIO;
      }
      if (n == 0) break;
      len += static_cast<size_t>(n);
      if (morvek_intr_check()) {
        out->resize(len);
        return MORVEK_APPLET_READ_EINTR;
      }
    }
  } catch (const std::bad_alloc &) {
    // A failed resize leaves the string as it was, and len is never above its size, so this only
    // trims unused space and needs no memory.
    out->resize(len);
    return MORVEK_APPLET_READ_ENOMEM;
  }
  out->resize(len);
  return morvek_intr_check() ? MORVEK_APPLET_READ_EINTR : 0;
}
