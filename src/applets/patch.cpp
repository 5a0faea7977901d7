// patch: applies a unified, context, normal or ed diff to files, section by
// section, with fuzz, rejects, backups and version control. Names taken from
// the patch never reach outside the run's directory (no absolute paths, no
// "..", no symbolic link on the way out or as the target), and a file is only
// ever replaced whole through a temporary sibling: a failed write leaves it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "diff/patch.h"
#include "runtime/core/arena.h"
#include "words/usage.h"

// Reads one patch, parses it into file sections held in an arena, and applies the sections in
// order. morvek_patch_main fills run_state from the command line, enters the -d directory, and
// calls run, which loads, parses and optionally reverses the patch. patch_section picks a target,
// builds the new text in memory and then touches the disk in a fixed order: rejects, backup, and
// last the replacement or removal. Trouble in one section is recorded in run_state.status while
// the loop goes on to the next, and a recorded 2 is not lowered to 1 by a later rejected hunk.
const char morvek_patch_help[] =
    "Usage: %s patch [OPTIONS] [-i PATCHFILE] [FILE]\n"
    "       %s patch [OPTIONS] FILE PATCHFILE\n"
    "Apply a diff (unified, context, normal or ed) to files.\n"
    "\n"
    "  -p N, --strip N          strip N leading path components (default 1; -1 keeps the last)\n"
    "  -F N, --fuzz N           allow up to N context lines to differ (default 2)\n"
    "  -u, -c, -n, -e           read the patch as unified, context, normal or ed\n"
    "      --unified --context --normal --ed\n"
    "  -i F, --input F          read the patch from F\n"
    "  -o F, --output F         write the result to F (one file section only)\n"
    "  -r F, --reject-file F    write rejected hunks to F (one file section only)\n"
    "  -d DIR, --directory DIR  change to DIR first\n"
    "  -R, --reverse            apply the patch in reverse\n"
    "  -f, --force, -t, --batch a missing target starts empty\n"
    "      --dry-run            show what would happen; change nothing\n"
    "  -E, --remove-empty-files remove files that end up empty\n"
    "  -b, --backup             keep a backup of each patched file\n"
    "  -B P, --prefix P         backup name prefix\n"
    "  -z S, --suffix S         backup name suffix (default .orig)\n"
    "  -V W, --version-control W  numbered (t), existing (nil) or simple backups\n"
    "      --backup-if-mismatch --no-backup-if-mismatch\n"
    "  -D NAME, --ifdef NAME    merge the change as #ifdef NAME blocks\n"
    "  -l, --ignore-whitespace  ignore blanks at both ends of context lines\n"
    "      --merge              write failed hunks as conflict blocks\n"
    "  -N, --forward            accepted\n"
    "  -s, --quiet, --silent    no progress lines\n"
    "      --verbose, -v        more progress lines (-v prints the version)\n"
    "  -h, --help               this help\n"
    "\n"
    "Exit status: 0 all hunks applied, 1 some hunks failed, 2 trouble.\n";

// The run's settings, filled by the option parser.
struct morvek_patch_settings_t {
  // -1 is the one negative value the parser lets through, and keeps just the last path component.
  int strip = 1;
  int fuzz = 2;
  // Left unknown, the format is detected from the patch text, with unified as the fallback.
  int format = MORVEK_PATCH_FMT_UNKNOWN;
  // These strings are borrowed pointers, not copies, so the option text must stay alive for the
  // whole run. A null input or "-" means standard input.
  const char *input = nullptr;
  const char *output = nullptr;
  // When null, rejects for a target such as a.c go to a.c.rej.
  const char *reject = nullptr;
  const char *directory = nullptr;
  // A prefix wins over both version_control and suffix in backup_name.
  const char *prefix = nullptr;
  const char *suffix = ".orig";
  // The word is kept as typed and compared in backup_name; one that matches none of the known
  // words gives a simple suffix backup.
  const char *version_control = nullptr;
  const char *ifdef = nullptr;
  // force and batch have one effect here: a target that does not exist is treated as empty text
  // instead of an error.
  bool reverse = false, force = false, batch = false, dry_run = false, remove_empty = false, backup = false;
  // no_backup_if_mismatch beats backup_if_mismatch whichever came last on the command line, but
  // does not cancel an explicit backup.
  bool verbose = false, quiet = false, ignore_ws = false, backup_if_mismatch = false, no_backup_if_mismatch = false;
  bool merge = false, version = false;
  bool strip_given = false;  // -p was given: no fallback to the last component
};

int morvek_patch_backup(const char *path, const morvek_patch_settings_t *s);
int morvek_patch_write_whole(const char *path, const char *data, size_t length);
void morvek_patch_restore_cwd(int saved);

namespace {

// Ids that tie a long and a short spelling in s_opts to one case in parse_options. Their order
// carries no meaning, since they are used by name.
enum {
  P_HELP, P_IFDEF, P_UNIFIED, P_NORMAL, P_ED, P_CONTEXT, P_MERGE, P_NO_BACKUP_MISMATCH, P_BACKUP_MISMATCH,
  P_IGNORE_WS, P_FORWARD, P_QUIET, P_VERBOSE, P_BACKUP, P_REMOVE_EMPTY, P_DRY_RUN, P_BATCH, P_FORCE, P_REVERSE,
  P_VERSION_CONTROL, P_SUFFIX, P_PREFIX, P_DIRECTORY, P_FUZZ, P_REJECT, P_OUTPUT, P_INPUT, P_STRIP, P_VERSION,
};

// Each row holds either a long name with letter 0 or a letter with an empty name. The
// missing-argument message in parse_options tests the row's letter to choose between "-p" and
// "--strip" style, so a row holding both would be reported by its letter.
const morvek_applet_opt_t s_opts[] = {
    {P_HELP, 0, "help", MORVEK_ARG_NONE},
    {P_IFDEF, 0, "ifdef", MORVEK_ARG_REQUIRED},
    {P_UNIFIED, 0, "unified", MORVEK_ARG_NONE},
    {P_NORMAL, 0, "normal", MORVEK_ARG_NONE},
    {P_ED, 0, "ed", MORVEK_ARG_NONE},
    {P_CONTEXT, 0, "context", MORVEK_ARG_NONE},
    {P_MERGE, 0, "merge", MORVEK_ARG_NONE},
    {P_NO_BACKUP_MISMATCH, 0, "no-backup-if-mismatch", MORVEK_ARG_NONE},
    {P_BACKUP_MISMATCH, 0, "backup-if-mismatch", MORVEK_ARG_NONE},
    {P_IGNORE_WS, 0, "ignore-whitespace", MORVEK_ARG_NONE},
    {P_FORWARD, 0, "forward", MORVEK_ARG_NONE},
    {P_QUIET, 0, "silent", MORVEK_ARG_NONE},
    {P_QUIET, 0, "quiet", MORVEK_ARG_NONE},
    {P_VERBOSE, 0, "verbose", MORVEK_ARG_NONE},
    {P_BACKUP, 0, "backup", MORVEK_ARG_NONE},
    {P_REMOVE_EMPTY, 0, "remove-empty-files", MORVEK_ARG_NONE},
    {P_DRY_RUN, 0, "dry-run", MORVEK_ARG_NONE},
    {P_BATCH, 0, "batch", MORVEK_ARG_NONE},
    {P_FORCE, 0, "force", MORVEK_ARG_NONE},
    {P_REVERSE, 0, "reverse", MORVEK_ARG_NONE},
    {P_VERSION_CONTROL, 0, "version-control", MORVEK_ARG_REQUIRED},
    {P_SUFFIX, 0, "suffix", MORVEK_ARG_REQUIRED},
    {P_PREFIX, 0, "prefix", MORVEK_ARG_REQUIRED},
    {P_DIRECTORY, 0, "directory", MORVEK_ARG_REQUIRED},
    {P_FUZZ, 0, "fuzz", MORVEK_ARG_REQUIRED},
    {P_REJECT, 0, "reject-file", MORVEK_ARG_REQUIRED},
    {P_OUTPUT, 0, "output", MORVEK_ARG_REQUIRED},
    {P_INPUT, 0, "input", MORVEK_ARG_REQUIRED},
    {P_STRIP, 0, "strip", MORVEK_ARG_REQUIRED},
    {P_PREFIX, 'B', "", MORVEK_ARG_REQUIRED},
    {P_IFDEF, 'D', "", MORVEK_ARG_REQUIRED},
    {P_FUZZ, 'F', "", MORVEK_ARG_REQUIRED},
    {P_VERSION_CONTROL, 'V', "", MORVEK_ARG_REQUIRED},
    {P_DIRECTORY, 'd', "", MORVEK_ARG_REQUIRED},
    {P_INPUT, 'i', "", MORVEK_ARG_REQUIRED},
    {P_OUTPUT, 'o', "", MORVEK_ARG_REQUIRED},
    {P_REJECT, 'r', "", MORVEK_ARG_REQUIRED},
    {P_SUFFIX, 'z', "", MORVEK_ARG_REQUIRED},
    {P_STRIP, 'p', "", MORVEK_ARG_REQUIRED},
    {P_REMOVE_EMPTY, 'E', "", MORVEK_ARG_NONE},
    {P_FORWARD, 'N', "", MORVEK_ARG_NONE},
    {P_REVERSE, 'R', "", MORVEK_ARG_NONE},
    {P_BACKUP, 'b', "", MORVEK_ARG_NONE},
    {P_CONTEXT, 'c', "", MORVEK_ARG_NONE},
    {P_ED, 'e', "", MORVEK_ARG_NONE},
    {P_FORCE, 'f', "", MORVEK_ARG_NONE},
    {P_IGNORE_WS, 'l', "", MORVEK_ARG_NONE},
    {P_NORMAL, 'n', "", MORVEK_ARG_NONE},
    {P_QUIET, 's', "", MORVEK_ARG_NONE},
    {P_BATCH, 't', "", MORVEK_ARG_NONE},
    {P_UNIFIED, 'u', "", MORVEK_ARG_NONE},
    {P_VERSION, 'v', "", MORVEK_ARG_NONE},
    {P_HELP, 'h', "", MORVEK_ARG_NONE},
};

const char s_label[] = "morvek patch";

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) {
  // Progress lines sit in the stdout buffer, so they are flushed first to keep them ahead of the
  // message they led up to.
  fflush(stdout);
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_STDIO, s_label, fmt, ap);
  va_end(ap);
}

// A whole decimal number within [lo, INT_MAX].
bool parse_int(const char *text, long lo, int *out) {
  // An empty text must be refused here, because strtol would turn it into 0 without an error.
  if (!text || !*text) return false;
  char *end;
  // strtol reports overflow through errno alone and does not clear it on success, so a stale value
  // would reject a good number.
  errno = 0;
  long v = strtol(text, &end, 10);
  // A nonzero *end means text was left over, as in "12x". With lo at -1, "-1" passes and "-2"
  // fails; out is written just on success, so a default survives a bad value.
  if (errno || *end || v < lo || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// -1 to go on, else the exit code.
int parse_options(int argc, char **argv, morvek_patch_settings_t *s, const char **pos, int *npos) {
  // Results go straight into s, so when an option is repeated the later value replaces the earlier
  // one. Help ends the parse at once with 0, whereas -v just sets a flag, so a bad option after it
  // still gives 2.
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
  morvek_applet_opt_result_t r;
  for (int k; (k = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (k == MORVEK_OPTS_OPERAND) {
      // pos has room for two operands; further ones are dropped, and npos stays at 2.
      if (*npos < 2) pos[(*npos)++] = r.text;
      continue;
    }
    if (k == MORVEK_OPTS_EUNKNOWN || k == MORVEK_OPTS_EVALUE) {
      // A nonzero letter marks a short option; otherwise the word is quoted as it was given.
      if (r.letter) err("unrecognized option '-%c'\n", r.letter);
      else err("unrecognized option '%s'\n", r.text);
      return 2;
    }
    if (k == MORVEK_OPTS_EMISSING) {
      if (r.row->letter) err("-%c requires an argument\n", r.row->letter);
      else err("--%s requires an argument\n", r.row->name);
      return 2;
    }
    switch (r.row->id) {
      case P_HELP: morvek_cli_print_subcommand_help(stdout, nullptr, "patch"); return 0;
      case P_IFDEF: s->ifdef = r.value; break;
      case P_UNIFIED: s->format = MORVEK_PATCH_FMT_UNIFIED; break;
      case P_CONTEXT: s->format = MORVEK_PATCH_FMT_CONTEXT; break;
      case P_NORMAL: s->format = MORVEK_PATCH_FMT_NORMAL; break;
      case P_ED: s->format = MORVEK_PATCH_FMT_ED; break;
      case P_MERGE: s->merge = true; break;
      case P_NO_BACKUP_MISMATCH: s->no_backup_if_mismatch = true; break;
      case P_BACKUP_MISMATCH: s->backup_if_mismatch = true; break;
      case P_IGNORE_WS: s->ignore_ws = true; break;
      // Accepted with no effect on the run.
      case P_FORWARD: break;
      case P_QUIET: s->quiet = true; break;
      case P_VERBOSE: s->verbose = true; break;
      case P_BACKUP: s->backup = true; break;
      case P_REMOVE_EMPTY: s->remove_empty = true; break;
      case P_DRY_RUN: s->dry_run = true; break;
      case P_BATCH: s->batch = true; break;
      case P_FORCE: s->force = true; break;
      case P_REVERSE: s->reverse = true; break;
      case P_VERSION_CONTROL: s->version_control = r.value; break;
      case P_SUFFIX: s->suffix = r.value; break;
      case P_PREFIX: s->prefix = r.value; break;
      case P_DIRECTORY: s->directory = r.value; break;
      case P_REJECT: s->reject = r.value; break;
      case P_OUTPUT: s->output = r.value; break;
      case P_INPUT: s->input = r.value; break;
      case P_VERSION: s->version = true; break;
      case P_FUZZ:
        if (!parse_int(r.value, 0, &s->fuzz)) {
          err("invalid fuzz factor '%s'\n", r.value);
          return 2;
        }
        break;
      case P_STRIP:
        // The lower bound of -1 admits the "keep the last component" form, which the fuzz option
        // above does not have.
        if (!parse_int(r.value, -1, &s->strip)) {
          err("invalid strip count '%s'\n", r.value);
          return 2;
        }
        // Recorded apart from the number, because an explicit "-p 1" must switch off the
        // last-component fallback although it equals the default.
        s->strip_given = true;
        break;
    }
  }
  return -1;
}

// Uses lstat, so a symbolic link counts as existing even when what it points to is gone.
bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// The backup name, or "" (errno set) when none can be had.
std::string backup_name(const char *path, const morvek_patch_settings_t *s) {
  // Finds the first free number: with a.c.~1~ and a.c.~2~ present, the result is a.c.~3~. With
  // only_when_some set and no a.c.~1~, the first probe already settles on the plain suffix, giving
  // a.c.orig by default.
  auto numbered = [&](bool only_when_some) -> std::string {
    bool some = false;
    for (int n = 1; n <= 9999; n++) {
      std::string name = std::string(path) + ".~" + std::to_string(n) + "~";
      struct stat st;
      if (lstat(name.c_str(), &st) == 0) {
        some = true;
        continue;
      }
      // Only "no such file" proves that the name is free; another lstat error ends the search.
      if (errno != ENOENT) break;
      if (only_when_some && !some) return std::string(path) + s->suffix;
      return name;
    }
    if (only_when_some && !some) return std::string(path) + s->suffix;
    // errno is set by hand because the last lstat may have succeeded, and morvek_patch_backup
    // returns -errno for an empty name.
    errno = ENAMETOOLONG;
    return "";
  };
  const char *vc = s->version_control;
  // The prefix goes in front of the whole path, not the last component: "old/" and "src/a.c" give
  // "old/src/a.c".
  if (s->prefix) return std::string(s->prefix) + path;
  if (vc && (strcmp(vc, "numbered") == 0 || strcmp(vc, "t") == 0)) return numbered(false);
  if (vc && (strcmp(vc, "existing") == 0 || strcmp(vc, "nil") == 0)) return numbered(true);
  return std::string(path) + s->suffix;
}

// Refuses a name from the patch that could reach outside the run's
// directory: absolute, with a ".." component, through a symbolic link that
// leads out, or naming a symbolic link itself.
bool unsafe_name(const char *name, const std::string &root) {
  if (name[0] == '/') return true;
  for (const char *p = name; *p;) {
    const char *e = strchr(p, '/');
    size_t n = e ? static_cast<size_t>(e - p) : strlen(p);
    // Compares whole components, so "a/../b" is refused while "..a" or "a..b" is an ordinary name.
    if (n == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!e) break;
    p = e + 1;
  }
  struct stat st;
  // lstat looks at the name itself, so a link is refused here even if it points inside the root.
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) return true;
  std::string dir = name;
  for (;;) {
    // Climbs to the nearest parent that exists, since a patch may create directories. For
    // "a/b/c.txt" with just "a" present, it tries "a/b", then stops at "a". A name without a slash
    // is checked against ".".
    size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    if (dir.empty()) dir.push_back('.');  // appended, not assigned: g++ 12's false overlap warning at -O3
    if (lstat(dir.c_str(), &st) == 0 || dir == ".") break;
  }
  char real[PATH_MAX];
  // Resolves links in the parent path. A parent that cannot be resolved, such as a dangling link,
  // is refused.
  if (!realpath(dir.c_str(), real)) return true;
  const size_t rl = root.size();
  // The prefix must end at a component boundary: with root "/w/run", "/w/run/a" passes but
  // "/w/runner" fails, as the character after the prefix is 'n'. Root "/" needs its own case
  // because its slash is already part of the prefix.
  return !(strncmp(real, root.c_str(), rl) == 0 && (real[rl] == '\0' || real[rl] == '/' || root == "/"));
}

// State shared by the sections of one run. The arena is borrowed from morvek_patch_main, which
// keeps it alive until run has returned.
struct run_state {
  morvek_patch_settings_t s;
  morvek_arena_t *arena;
  const char *file = nullptr;  // the target FILE: every section applies to it
  // The resolved directory of the run, taken after any -d change; unsafe_name measures the patch's
  // names against it.
  std::string root;
  int status = 0;
  int total_rejects = 0;
};

// One section; returns false when the run must end at once (interrupt).
bool patch_section(run_state *rs, const morvek_patch_file_t *f) {
  const morvek_patch_settings_t &s = rs->s;
  morvek_arena_t *arena = rs->arena;
  // Checked before the section does any work, so an interrupt seen here leaves its target
  // untouched.
  if (morvek_intr_check()) {
    err("interrupted\n");
    rs->status = 2;
    return false;
  }
  if (!s.quiet && (rs->file || f->new_name)) printf("patching file %s\n", rs->file ? rs->file : f->new_name);
  // True when the target comes from the patch and not from the command line. Just these names are
  // stripped and passed through unsafe_name; a FILE operand is used as given.
  const bool named = !rs->file && (f->old_name || f->new_name);
  const char *target = nullptr;
  if (!named) {
    target = rs->file;
  } else {
    // A created file has no old side to look for, so the new name is used; otherwise the old name
    // says what is on disk.
    const char *name = f->creates_file ? f->new_name : f->old_name;
    target = morvek_patch_strip_path(name, s.strip);
    // Without -p a nested name whose stripped form is missing falls back on
    // its last component, as a patch made elsewhere in a tree usually means.
    if (target && *target && !s.strip_given && !f->creates_file && !exists(target)) {
      // For example "a/src/x.c" strips to "src/x.c"; if that is missing but "x.c" exists here,
      // "x.c" becomes the target. If neither exists, the stripped name stays, so the error shows
      // it.
      const char *last = morvek_patch_strip_path(name, -1);
      if (last && *last && exists(last)) target = last;
    }
  }
  if (!target || !*target) {
    err("cannot determine target file name\n");
    rs->status = 2;
    return true;
  }
  // This must follow the fallback above, so that the name checked is the one that will be opened
  // and written.
  if (named && unsafe_name(target, rs->root)) {
    err("refusing unsafe file name %s\n", target);
    rs->status = 2;
    return true;
  }
  const char *old_text = "";
  size_t old_len = 0;
  bool existed = false;
  if (f->creates_file) {
    if (s.verbose && !s.quiet) printf("morvek patch: creating file %s\n", target);
  } else {
    old_text = morvek_diff_read_file(target, arena, &old_len);
    if (old_text) {
      existed = true;
    } else {
      // Saved at once, before another call can change errno, since both the test and the message
      // need it.
      int e = errno;
      // Only a missing file may start empty; a permission error, for instance, is still reported
      // under --force.
      if (e == ENOENT && (s.force || s.batch)) {
        old_text = "";
        old_len = 0;
      } else {
        err("can't find file to patch: %s: %s\n", target, strerror(e));
        rs->status = 2;
        return true;
      }
    }
  }
  char *text;
  size_t len;
  morvek_diff_result_t rejects;
  // Works purely in memory. rejects is read further down only when rc is nonzero and not one of
  // the errors that return early.
  int rc = morvek_patch_apply_file(old_text, old_len, f, s.fuzz, s.ignore_ws, s.merge, target, arena, &text, &len,
                                   &rejects);
  if (rc == MORVEK_ERR_DIFF_CANCELLED) {
    err("interrupted\n");
    rs->status = 2;
    return true;
  }
  if (rc < 0 && rc != MORVEK_ERR_DIFF_NO_MATCH) {
    err("error applying to %s\n", target);
    rs->status = 2;
    return true;
  }
  bool want_backup = false, failed = false;
  if (rc == 0) {
    // An empty result is left alone so that the removal test below still sees len == 0. If
    // splitting, comparing or rendering fails, the plain patched text is kept.
    if (s.ifdef && len) {
      morvek_diff_lines_t a, b;
      morvek_diff_result_t d;
      if (morvek_diff_split_lines_ex(old_text, old_len, MORVEK_DIFF_SPLIT_DEFAULT, arena, &a) == 0 &&
          morvek_diff_split_lines_ex(text, len, MORVEK_DIFF_SPLIT_DEFAULT, arena, &b) == 0 &&
          morvek_diff_compute(&a, &b, arena, &d) == 0) {
        char *merged = morvek_diff_render_ifdef(&d, &a, s.ifdef, arena);
        if (merged) {
          text = merged;
          len = morvek_diff_rendered_length(merged);
        }
      }
    }
    want_backup = s.backup;
  } else {
    if (rc == MORVEK_ERR_DIFF_NO_MATCH) err("all hunks failed for %s\n", target);
    failed = true;
    char *rej = morvek_patch_reject_text(f, &rejects, arena);
    if (rej && *rej) {
      std::string rpath = s.reject ? std::string(s.reject) : std::string(target) + ".rej";
      // Returns before the target is written, so the section leaves it as it was; an earlier
      // status 2 is kept.
      if (rpath.size() >= 4096) {
        err("reject path too long for %s\n", target);
        rs->status = rs->status == 2 ? 2 : 1;
        return true;
      }
      if (!s.dry_run && morvek_patch_write_whole(rpath.c_str(), rej, strlen(rej)) != 0)
        err("cannot write reject file %s\n", rpath.c_str());
      printf("morvek patch: %d hunk(s) rejected -> %s\n", rejects.hunk_count, rpath.c_str());
    }
    rs->total_rejects += rejects.hunk_count;
    // With failed hunks the mismatch option can also ask for a backup, which a clean apply makes
    // only under -b.
    want_backup = s.backup || (s.backup_if_mismatch && !s.no_backup_if_mismatch);
  }
  if (s.dry_run) {
    if (!s.quiet) printf("morvek patch: (dry-run) would patch %s\n", target);
  } else if ((f->deletes_file || (s.remove_empty && existed)) && len == 0) {
    if (want_backup && exists(target)) {
      int b = morvek_patch_backup(target, &s);
      if (b) {
        // A failed backup ends the section here, before the target is removed.
        err("backup failed for %s: %s\n", target, strerror(-b));
        rs->status = 2;
        return true;
      }
    }
    if (unlink(target) != 0) {
      err("cannot remove %s: %s\n", target, strerror(errno));
      rs->status = 2;
      return true;
    }
    if (s.verbose) printf("morvek patch: removed %s\n", target);
  } else {
    if (want_backup && exists(target)) {
      int b = morvek_patch_backup(target, &s);
      if (b) {
        err("backup failed for %s: %s\n", target, strerror(-b));
        rs->status = 2;
        return true;
      }
    }
    // With -o the target keeps its old text and the result goes to the other path.
    const char *dest = s.output ? s.output : target;
    int w = morvek_patch_write_whole(dest, text, len);
    if (w) {
      err("cannot write %s: %s\n", dest, strerror(-w));
      rs->status = 2;
      return true;
    }
    if (s.verbose) printf("morvek patch: patched %s\n", dest);
  }
  // Applied hunks are the total less the rejected ones: 5 hunks with 2 rejected print "3/5".
  if (failed && !s.quiet)
    printf("morvek patch: %d/%d hunk(s) applied to %s\n", f->hunk_count - rejects.hunk_count, f->hunk_count,
           f->new_name ? f->new_name : "?");
  if (failed && rs->status != 2) rs->status = 1;
  return true;
}

// Loads and parses the whole patch before the first section runs, so a malformed patch changes no
// file. Its result is the exit status: 2 for trouble, 1 for rejects or no sections, 0 otherwise.
int run(run_state *rs) {
  const morvek_patch_settings_t &s = rs->s;
  const char *input = s.input ? s.input : "-";
  char *patch = nullptr;
  if (strcmp(input, "-") == 0) {
    std::string all;
    int e = 0;
    if (morvek_applet_read_all(0, 8192, &all, &e) != 0 || !(patch = morvek_arena_strndup(rs->arena, all.data(), all.size()))) {
      err("cannot read patch input\n");
      return 2;
    }
  } else {
    size_t n;
    patch = morvek_diff_read_file(input, rs->arena, &n);
    if (!patch) {
      err("cannot read patch input\n");
      return 2;
    }
  }
  if (!*patch) {
    if (!s.quiet) printf("morvek patch: empty patch\n");
    return 0;
  }
  // A zero format counts as unset, both for the option and for the detected value.
  const int format = s.format ? s.format : morvek_patch_detect_format(patch);
  morvek_patch_set_t set;
  if (morvek_patch_parse_multi(patch, format ? format : MORVEK_PATCH_FMT_UNIFIED, rs->arena, &set) != 0) {
    err("malformed patch (parse error)\n");
    return 2;
  }
  if (set.count == 0) {
    if (!s.quiet) printf("morvek patch: no file sections found in patch\n");
    return 1;
  }
  if (s.reverse)
    for (int32_t i = 0; i < set.count; i++) morvek_patch_reverse_file(&set.files[i]);
  // One output, reject file or target cannot stand for several sections: with -o, each section
  // would replace the result of the one before. Checked before any section is applied.
  if (set.count > 1 && (s.output || s.reject || rs->file)) {
    err("%s cannot be used with multiple files\n", s.output ? "-o" : s.reject ? "-r" : "a target FILE");
    return 2;
  }
  for (int32_t i = 0; i < set.count; i++)
    if (!patch_section(rs, &set.files[i])) return 2;
  if (!s.quiet) {
    if (rs->total_rejects) printf("morvek patch: %d reject(s)\n", rs->total_rejects);
    else if (s.verbose) printf("morvek patch: all hunks applied successfully\n");
  }
  return rs->status;
}

}  // namespace

// Copies path to its backup name and returns 0 or a negative errno-style code, which the callers
// negate for strerror. A path that is not there needs no backup and gives 0.
int morvek_patch_backup(const char *path, const morvek_patch_settings_t *s) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  std::string name = backup_name(path, s);
  if (name.empty()) return -errno;
  if (name.size() >= 4096) return -36;
  int in = open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -errno;
  // O_NOFOLLOW makes the open fail if the backup name is a symbolic link, so the copy cannot land
  // in another file. O_TRUNC lets a simple backup replace an earlier one.
  int out = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    int e = errno;
    close(in);
    return -e;
  }
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = -errno;
      break;
    }
    if (n == 0) break;
    ssize_t w = write(out, buf, static_cast<size_t>(n));
    // A short write counts as failure and is not resumed.
    if (w != n) {
      rc = w < 0 ? -errno : -5;
      break;
    }
  }
  close(in);
  // Delayed write errors can surface at close, so its result counts too, unless an earlier error
  // is already recorded.
  if (close(out) != 0 && rc == 0) rc = -errno;
  // Removes the incomplete copy, so that it cannot be mistaken for a full backup.
  if (rc) unlink(name.c_str());
  return rc;
}

// Shared by patched files and reject files. 0 means success; callers negate any other result to
// get the error text.
int morvek_patch_write_whole(const char *path, const char *data, size_t length) {
  return morvek_patch_replace_file(path, data, length, 0666,
                                   MORVEK_PATCH_REPLACE_KEEP_MODE | MORVEK_PATCH_REPLACE_MKDIRS, nullptr);
}

// Takes ownership of the descriptor and closes it. -1 means the directory was never changed; a
// failed return only warns and leaves the exit code alone.
void morvek_patch_restore_cwd(int saved) {
  if (saved < 0) return;
  if (fchdir(saved) != 0) err("warning: cannot restore cwd: %s\n", strerror(errno));
  close(saved);
}

int morvek_patch_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  argc -= word_index;
  argv += word_index;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    err("out of memory\n");
    return 2;
  }
  run_state rs;
  rs.arena = arena.get();
  const char *pos[2] = {nullptr, nullptr};
  int npos = 0;
  int rc = parse_options(argc, argv, &rs.s, pos, &npos);
  if (rc >= 0) return rc;
  // One word is the file to patch (the patch comes from -i or standard
  // input); a second one is the patch file.
  if (npos >= 1) rs.file = pos[0];
  // An explicit -i wins over the second operand.
  if (npos == 2 && !rs.s.input) rs.s.input = pos[1];
  int saved = -1;
  if (rs.s.directory) {
    // An open descriptor, unlike a saved path, still leads back if the directory is renamed during
    // the run.
    saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved < 0) {
      err("cannot save cwd: %s\n", strerror(errno));
      return 2;
    }
    // Happens before run opens anything, so relative names for the patch, the target and the
    // output are resolved inside DIR.
    if (chdir(rs.s.directory) != 0) {
      err("cannot chdir to %s: %s\n", rs.s.directory, strerror(errno));
      close(saved);
      return 2;
    }
  }
  if (rs.s.version) {
    morvek_cli_print_version(stdout);
    morvek_patch_restore_cwd(saved);
    return 0;
  }
  char real[PATH_MAX];
  // The fallback is a path that real directories should not match, so if the root cannot be
  // resolved, names from the patch are refused.
  rs.root = realpath(".", real) ? real : "/nonexistent";
  rc = run(&rs);
  fflush(stdout);
  morvek_patch_restore_cwd(saved);
  return rc;
}
