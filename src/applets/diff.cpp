// The diff applet: compares two files, standard input with a file, or two
// directory trees and prints normal, unified, context, ed, RCS, #ifdef or
// format-driven output. Exit 0 no differences, 1 differences, 2 trouble; it
// never changes a file and reports every failure with a message.
#include "applets/diff.h"

#include "applets/applet.h"
#include "applets/applets.h"
#include "words/opts.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "runtime/core/arena.h"
#include "runtime/text/regex.h"
#include "words/usage.h"
#include "runtime/term/term.h"
#include "runtime/text/wildmatch.h"

// ---- Help ----------------------------------------------------------------

const char morvek_diff_help[] =
    "Usage: %s diff [OPTIONS] FILE1 FILE2\n"
    "Compare files line by line (\"-\" is standard input).\n"
    "\n"
    "  -q, --brief                  report only when files differ\n"
    "  -s                           report when two files are the same\n"
    "  -u, -U NUM, --unified[=NUM]  unified format with NUM (3) lines of context\n"
    "  -c, -C NUM, --context[=NUM]  context format with NUM (3) lines of context\n"
    "  -e, --ed                     ed script\n"
    "  -n, --rcs                    RCS format\n"
    "  -D NAME, --ifdef=NAME        merged file with #ifdef NAME\n"
    "  --GTYPE-group-format=GFMT, --line-format=LFMT, --LTYPE-line-format=LFMT\n"
    "                               format-driven output (GTYPE old, new, changed,\n"
    "                               unchanged; LTYPE old, new, unchanged)\n"
    "  -p, --show-c-function        show the enclosing function of each hunk\n"
    "  -F RE, --show-function-line=RE  same\n"
    "  -L LABEL, --label=LABEL      use LABEL instead of a file name (twice: both)\n"
    "  -t, --expand-tabs, --tabsize=NUM  expand tabs in the output\n"
    "  -i, --ignore-case            ignore case differences\n"
    "  -E, --ignore-tab-expansion   ignore changes due to tab expansion\n"
    "  -Z, --ignore-trailing-space  ignore white space at line end\n"
    "  -b, --ignore-space-change    ignore changes in the amount of white space\n"
    "  -w, --ignore-all-space       ignore all white space\n"
    "  -B, --ignore-blank-lines     ignore changes whose lines are all blank\n"
    "  -I RE, --ignore-matching-lines=RE  ignore changes whose lines all match RE\n"
    "  --strip-trailing-cr          strip a trailing carriage return on input\n"
    "  -a, --text                   treat all files as text\n"
    "  -r, --recursive              compare subdirectories recursively\n"
    "  -N, --new-file               treat absent files as empty\n"
    "  --unidirectional-new-file    treat absent first files as empty\n"
    "  -x PAT, -X FILE              exclude names matching PAT or the patterns in FILE\n"
    "  --color[=WHEN]               colour the output (never, always, auto)\n"
    "  -d, --minimal, --binary      accepted\n"
    "  -v, --version                print the version\n"
    "Exit status: 0 no differences, 1 differences, 2 trouble.\n";

namespace {

// The attribute names argument 1 as the format string and argument 2 as the first value, so GCC
// and Clang check the calls like a printf. It sits on a separate declaration because GCC rejects
// it in this place on a definition.
void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_TERM, "morvek diff", fmt, ap);
  va_end(ap);
}

int oom() {
  err("out of memory\n");
  return 2;
}


// Whole decimal number >= min that fits an int32.
bool parse_count(const char *s, int min, int32_t *out) {
  if (!s || !*s) return false;
  int64_t v = 0;
  for (const char *p = s; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v far inside int64 however long the text is. For "2147483648"
    // v is 214748364 before the last digit and 2147483648 after it, one above INT32_MAX, so the
    // result is false and *out stays untouched. A sign fails the digit test; leading zeros pass.
    if (v > INT32_MAX) return false;
  }
  if (v < min) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Styles for --color=always when the terminal layer keeps colour off (output
// not on a terminal): the plain escapes of the same six roles.
struct DiffStyles {
  // Both initialisers in styles_for_output are positional, so the order of these fields must match
  // them. The struct holds pointers to strings it does not own.
  const char *context, *add, *del, *hunk, *new_file, *old_file, *reset;
};

DiffStyles styles_for_output() {
  DiffStyles s{morvek_term_style_diff_context(), morvek_term_style_diff_add(), morvek_term_style_diff_del(),
               morvek_term_style_diff_hunk(),    morvek_term_style_diff_new_file(), morvek_term_style_diff_old_file(),
               morvek_term_style_reset()};
  // An empty reset string is the sign that the layer has colour off. The set is replaced as a
  // whole, so these escapes never mix with the layer's.
  if (!*s.reset) s = DiffStyles{"\033[2m", "\033[42;30m", "\033[41;30m", "\033[36m", "\033[1;32m", "\033[1;31m", "\033[0m"};
  return s;
}

}  // namespace

// One output line with colour (diff text, not diagnostics: no glyph fallback).
static void morvek_diff_print_line(const char *line, size_t len, bool has_newline, const DiffStyles *st) {
  if (!st) {
    fwrite(line, 1, len + (has_newline ? 1 : 0), stdout);
    return;
  }
  const char *style;
  // The two header tests come first because "+++ " and "--- " also begin with the single
  // characters tested further down. Each test looks at len before the bytes, since the line is a
  // slice of a larger text and has no NUL at its end.
  if (len > 3 && strncmp(line, "+++ ", 4) == 0) style = st->new_file;
  else if (len >= 4 && strncmp(line, "--- ", 4) == 0) style = st->old_file;
  else if (len > 0 && line[0] == '@') style = st->hunk;
  else if (len > 0 && line[0] == '+') style = st->add;
  else if (len > 0 && line[0] == '-') style = st->del;
  else style = st->context;
  fputs(style, stdout);
  fwrite(line, 1, len, stdout);
  if (has_newline) {
    fputc('\n', stdout);
    fputs(st->reset, stdout);
  } else {
    fputs(st->reset, stdout);
    fputc('\n', stdout);
  }
}

// Writer output may hold NUL bytes (-a), so it goes by its length.
static void print_text(const char *text, const morvek_diff_opts_t *o) {
  const size_t total = morvek_diff_rendered_length(text);
  if (!o->colour) {
    fwrite(text, 1, total, stdout);
    return;
  }
  const DiffStyles st = styles_for_output();
  const char *end = text + total;
  for (const char *p = text; p < end;) {
    // The search is bounded by end, not by a NUL. For "a", newline, "bc" total is 4: the first
    // round prints 1 byte and its newline and moves p by 2, the second finds no newline, takes 2
    // bytes and reaches end. A text that ends in a newline leaves p at end, so no empty line
    // follows.
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const size_t len = nl ? static_cast<size_t>(nl - p) : static_cast<size_t>(end - p);
    morvek_diff_print_line(p, len, nl != nullptr, &st);
    p += len + (nl ? 1 : 0);
  }
}

// -I: a changed line is ignorable when the expression matches anywhere in it.
static int morvek_diff_ignore_line(const char *text, size_t length, void *user, uint32_t) {
  // user is the compiled expression that morvek_diff_main stores in filter.ignore_user, so that
  // object must live as long as the filter can run.
  return morvek_regex_test(static_cast<const morvek_regex_t *>(user), text, length) ? 1 : 0;
}

// Patterns are tried against the bare entry name, not its path, so one pattern applies at any
// depth. The first match decides; with no patterns nothing is excluded.
static bool morvek_diff_is_excluded(const morvek_diff_opts_t *o, const char *name) {
  for (size_t i = 0; i < o->exclude_count; i++)
    if (morvek_wildmatch_match(o->exclude[i], name, 0) == MORVEK_WILDMATCH_MATCH) return true;
  return false;
}

// dir + "/" + name without a doubled slash; "" gives the name alone.
static char *morvek_diff_join_path(morvek_arena_t *arena, const char *dir, const char *name) {
  // Has to come before the slash test: with n = 0, dir[n - 1] would read in front of the string.
  // Otherwise "src" and "src/" joined with "a.c" both give "src/a.c".
  if (!*dir) return morvek_arena_strdup(arena, name);
  const size_t n = strlen(dir);
  return morvek_arena_printf(arena, "%s%s%s", dir, dir[n - 1] == '/' ? "" : "/", name);
}

// One directory entry: its name and the type the directory reported
// (DT_UNKNOWN when the file system gives none).
struct morvek_diff_entry_t {
  char *name;
  unsigned char type;
};

// Sorted (byte order) entries of a directory without "." and "..". 0, or a
// positive errno (ENOMEM when the arena runs out).
static int morvek_diff_list_dir(morvek_arena_t *arena, const char *path, morvek_diff_entry_t **out,
                                size_t *count) {
  DIR *d = opendir(path);
  // Zero means success to the callers, so a failed open must never return it.
  if (!d) return errno ? errno : EIO;
  size_t n = 0, cap = 64;
  auto *names = static_cast<morvek_diff_entry_t *>(morvek_arena_alloc(arena, cap * sizeof(morvek_diff_entry_t)));
  if (!names) {
    closedir(d);
    return ENOMEM;
  }
  // readdir returns NULL both at the end and on an error, and only errno tells them apart. It is
  // cleared here and again after each stored entry, because the arena calls in between may set it.
  errno = 0;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The array doubles from 64 to 128 to 256 entries. The old block is left behind in the arena
    // and goes when the arena does.
    if (n == cap) {
      auto *grown =
          static_cast<morvek_diff_entry_t *>(morvek_arena_alloc(arena, cap * 2 * sizeof(morvek_diff_entry_t)));
      if (!grown) {
        closedir(d);
        return ENOMEM;
      }
      memcpy(grown, names, n * sizeof(morvek_diff_entry_t));
      names = grown;
      cap *= 2;
    }
    names[n].type = e->d_type;
    if (!(names[n++].name = morvek_arena_strdup(arena, e->d_name))) {
      closedir(d);
      return ENOMEM;
    }
    errno = 0;
  }
  // Saved first, since closedir may change errno. A listing cut short by a read error is returned
  // as a failure instead of passing for a complete one.
  const int read_errno = errno;
  closedir(d);
  if (read_errno) return read_errno;
  // morvek_diff_dirs merges two of these lists with strcmp, so the sort must use that same order.
  // A locale-aware order here would make it miss pairs and report them as one-sided.
  std::sort(names, names + n,
            [](const morvek_diff_entry_t &a, const morvek_diff_entry_t &b) { return strcmp(a.name, b.name) < 0; });
  *out = names;
  *count = n;
  return 0;
}

namespace {

// Why a comparison failed after the inputs were read: the line limit first,
// then an interrupt, otherwise memory.
int report_compare_failure(const morvek_diff_lines_t *a, const morvek_diff_lines_t *b, const char *old_name,
                           const char *new_name) {
  if (a && a->count > MORVEK_DIFF_MAX_LINES) err("%s: more than %d lines\n", old_name, MORVEK_DIFF_MAX_LINES);
  else if (b && b->count > MORVEK_DIFF_MAX_LINES) err("%s: more than %d lines\n", new_name, MORVEK_DIFF_MAX_LINES);
  else if (morvek_intr_check()) err("interrupted\n");
  else err("out of memory\n");
  return 2;
}

// Decides whether morvek_diff_file_pair compares normalised lines or the raw ones. A new
// normalising option has no effect on its own until it is tested here too.
bool any_norm(const morvek_diff_norm_opts_t &n) {
  return n.ignore_case || n.ignore_all_space || n.ignore_space_change || n.ignore_trailing_space ||
         n.ignore_tab_expansion || n.strip_trailing_cr;
}

}  // namespace

namespace {
bool render_and_print(const morvek_diff_result_t *r, const morvek_diff_lines_t *a, const morvek_diff_lines_t *b,
                      const morvek_diff_opts_t *o, morvek_arena_t *ar);

// A device or pipe, read to its end (interrupt-aware) into the arena; NULL
// with errno set on failure.
char *read_whole(const char *path, morvek_arena_t *ar, size_t *len) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string data;
  int err = 0;
  const int rc = morvek_applet_read_all(fd, 8192, &data, &err);
  close(fd);
  if (rc != 0) {
    // Turns the reader's result into errno, which the caller prints: an I/O failure keeps its own
    // code, an interrupt becomes EINTR and anything else counts as lack of memory.
    errno = rc == MORVEK_APPLET_READ_EIO ? err : rc == MORVEK_APPLET_READ_EINTR ? EINTR : ENOMEM;
    return nullptr;
  }
  // The string dies with this function, so the bytes move to the arena, which belongs to the
  // caller. The extra byte holds a NUL that *len does not count; the text itself may contain NULs.
  char *copy = static_cast<char *>(morvek_arena_alloc(ar, data.size() + 1));
  if (!copy) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(copy, data.data(), data.size());
  copy[data.size()] = '\0';
  *len = data.size();
  return copy;
}
}  // namespace

// Compares one pair and returns 0, 1 or 2. Each side is a text already in memory (is_text), a path
// to read, or, with neither, an absent file that counts as empty. The stages run in order: byte
// equality, the binary test, the line comparison, the filter, then the output. What it reads and
// computes lives in an arena local to the call, so nothing of a pair stays in memory after it.
// Passing a name switches off label handling for that side.
int morvek_diff_file_pair(const char *old_path, const char *old_text, size_t old_len, bool old_is_text,
                          const char *new_path, const char *new_text, size_t new_len, bool new_is_text,
                          const char *old_name, const char *new_name, const morvek_diff_opts_t *o) {
  // These stay false when the caller passes a name. The directory walk does so, which keeps
  // --label out of it and lets the time stamps and absent marks below be set.
  bool old_labelled = false, new_labelled = false;
  if (!old_name) {
    old_labelled = o->old_label != nullptr;
    old_name = o->old_label ? o->old_label : old_is_text ? "/dev/stdin" : old_path ? old_path : "/dev/null";
  }
  if (!new_name) {
    new_labelled = o->new_label != nullptr;
    new_name = o->new_label ? o->new_label : new_is_text ? "/dev/stdin" : new_path ? new_path : "/dev/null";
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return oom();
  morvek_arena_t *ar = arena.get();

  struct Side {
    const char *path, *text;
    size_t len;
    bool is_text;
  } sides[2] = {{old_path, old_text, old_len, old_is_text}, {new_path, new_text, new_len, new_is_text}};
  for (Side &s : sides) {
    if (s.is_text) {
      // The memcmp below needs a valid pointer even for length 0, so a null text becomes the empty
      // string.
      if (!s.text) s.text = "";
      continue;
    }
    if (!s.path) {
      s.text = "";
      s.len = 0;
      continue;
    }
    struct stat sst;
    // whole_specials is 1 for operands named on the command line and 0 inside a directory walk.
    // Regular files, directories and paths whose stat fails go to the other reader either way.
    if (o->whole_specials && stat(s.path, &sst) == 0 && !S_ISREG(sst.st_mode) && !S_ISDIR(sst.st_mode))
      s.text = read_whole(s.path, ar, &s.len);
    else
      s.text = morvek_diff_read_file(s.path, ar, &s.len);
    if (!s.text) {
      // A pipe read whole ends early on Ctrl-C: that is the user's interrupt,
      // not an input error.
      if (errno == EINTR && morvek_intr_check()) err("interrupted\n");
      else err("%s: %s\n", s.path, strerror(errno ? errno : EIO));
      return 2;
    }
  }
  const Side &A = sides[0], &B = sides[1];
  // -D and the format options print a merged file, which for equal inputs
  // is the old file itself rather than nothing.
  const bool merged = !o->brief && (o->output_format == MORVEK_DIFF_FMT_IFDEF ||
                                    (o->output_format == MORVEK_DIFF_FMT_NORMAL && o->formats_given));
  // Equal bytes settle the matter whatever the options, before any splitting. Two empty or absent
  // sides land here as well, with length 0.
  if (A.len == B.len && memcmp(A.text, B.text, A.len) == 0) {
    if (o->report_identical) printf("Files %s and %s are identical.\n", old_name, new_name);
    if (!merged) return 0;
    morvek_diff_lines_t a{};
    // A zeroed result has no hunks, and the one line list serves as both sides. The status is
    // still 0 once the merged text is printed.
    morvek_diff_result_t none{};
    if (morvek_diff_split_lines_ex(A.text, A.len, MORVEK_DIFF_SPLIT_LF_ONLY, ar, &a) != 0)
      return report_compare_failure(nullptr, nullptr, old_name, new_name);
    return render_and_print(&none, &a, &a, o, ar) ? 0 : 2;
  }
  // Comes after the equality test, so equal binary files give 0. One binary side is enough, and
  // with -a both go on to the line comparison.
  if (!o->text && (morvek_diff_is_binary(A.text, A.len) || morvek_diff_is_binary(B.text, B.len))) {
    printf("Binary files %s and %s differ\n", old_name, new_name);
    return 1;
  }

  morvek_diff_lines_t a{}, b{};
  morvek_diff_result_t r{};
  // Only a CR before LF ends nothing: line endings are compared and printed
  // as they are, so CRLF against LF is a difference (--strip-trailing-cr
  // folds it through the normaliser).
  if (morvek_diff_split_lines_ex(A.text, A.len, MORVEK_DIFF_SPLIT_LF_ONLY, ar, &a) != 0 ||
      morvek_diff_split_lines_ex(B.text, B.len, MORVEK_DIFF_SPLIT_LF_ONLY, ar, &b) != 0)
    return report_compare_failure(nullptr, nullptr, old_name, new_name);
  int rc;
  // Inputs over the line limit skip the normalising, so no copies of their lines are built, and a
  // failure below is then reported with the limit as its cause.
  if (any_norm(o->norm) && a.count <= MORVEK_DIFF_MAX_LINES && b.count <= MORVEK_DIFF_MAX_LINES) {
    morvek_diff_norm_lines_t nl{};
    nl.ignore_missing_newline = o->norm.ignore_all_space;
    rc = morvek_diff_normalize_lines(&a, ar, &o->norm, &nl.old_texts, &nl.old_lengths);
    if (rc == 0) rc = morvek_diff_normalize_lines(&b, ar, &o->norm, &nl.new_texts, &nl.new_lengths);
    if (rc == 0) rc = morvek_diff_compute_ex(&a, &b, ar, &r, morvek_diff_cmp_normalized, &nl);
  } else {
    rc = morvek_diff_compute(&a, &b, ar, &r);
  }
  if (rc != 0) return report_compare_failure(&a, &b, old_name, new_name);
  r.old_label = old_name;
  r.new_label = new_name;
  struct stat st;
  // A --label replaces the name and its time stamp.
  if (!old_is_text && old_path && !old_labelled && stat(old_path, &st) == 0) r.old_mtime = st.st_mtime;
  if (!new_is_text && new_path && !new_labelled && stat(new_path, &st) == 0) r.new_mtime = st.st_mtime;
  // A side that -N made absent (no path, no text) is a file created or removed.
  r.old_absent = !old_is_text && !old_path && !old_labelled;
  r.new_absent = !new_is_text && !new_path && !new_labelled;
  if (o->filter.flags || o->filter.ignore) {
    morvek_diff_result_t filtered;
    if (morvek_diff_filter_hunks(&r, ar, &o->filter, &filtered) != 0)
      return report_compare_failure(&a, &b, old_name, new_name);
    r = filtered;
  }
  // Hunks may be missing because normalising made the lines equal or because the filter dropped
  // them; both count as no difference and give 0. For merged output the two fields are set to the
  // shape of the zeroed result used for equal bytes.
  if (r.identical || r.hunk_count == 0) {
    if (o->report_identical) printf("Files %s and %s are identical.\n", old_name, new_name);
    if (!merged) return 0;
    r.identical = false;
    r.hunk_count = 0;
    return render_and_print(&r, &a, &b, o, ar) ? 0 : 2;
  }
  // Tested after the filter, so -q does not report a pair whose changes are all ignored.
  if (o->brief) {
    printf("Files %s and %s differ\n", old_name, new_name);
    return 1;
  }
  return render_and_print(&r, &a, &b, o, ar) ? 1 : 2;
}

namespace {

// Renders the result in the chosen format and prints it; false (after the
// message) when the writer failed.
bool render_and_print(const morvek_diff_result_t *rp, const morvek_diff_lines_t *ap, const morvek_diff_lines_t *bp,
                      const morvek_diff_opts_t *o, morvek_arena_t *ar) {
  morvek_diff_result_t r = *rp;
  const morvek_diff_lines_t &a = *ap, &b = *bp;
  morvek_diff_render_opts_t ro{o->tab_size >= 1 ? o->tab_size : 0, static_cast<uint8_t>(o->minimal != 0),
                               static_cast<uint8_t>(o->show_function != 0),
                               static_cast<uint8_t>(o->show_function_line != 0)};
  const char *text = nullptr;
  switch (o->output_format) {
    case MORVEK_DIFF_FMT_UNIFIED: text = morvek_diff_render_unified(&r, &a, &b, o->context_lines, &ro, ar); break;
    case MORVEK_DIFF_FMT_CONTEXT: text = morvek_diff_render_context(&r, &a, &b, o->context_lines, &ro, ar); break;
    case MORVEK_DIFF_FMT_ED: text = morvek_diff_render_ed(&r, ar); break;
    case MORVEK_DIFF_FMT_RCS: text = morvek_diff_render_rcs(&r, ar); break;
    case MORVEK_DIFF_FMT_IFDEF: text = morvek_diff_render_ifdef(&r, &a, o->ifdef_name, ar); break;
    // Reached for the normal format. Format strings count only here, so "--line-format=X -u"
    // prints a unified diff and the format string is ignored.
    default:
      text = o->formats_given
                 ? morvek_diff_render_formats(&r, &a, &b, o->old_group_fmt, o->new_group_fmt, o->changed_group_fmt,
                                              o->unchanged_group_fmt, o->line_fmt, o->old_line_fmt,
                                              o->new_line_fmt, o->unchanged_line_fmt, ar)
                 : morvek_diff_render_normal(&r, ar);
  }
  // Nothing has been printed at this point: the text is rendered in full first, so a failure
  // leaves no half of a diff behind.
  if (!text) {
    if (morvek_intr_check()) err("interrupted\n");
    else oom();
    return false;
  }
  print_text(text, o);
  return true;
}

}  // namespace

namespace {

int stat_or_report(const char *path, struct stat *st) {
  if (stat(path, st) == 0) return 0;
  err("%s: %s\n", path, strerror(errno));
  return 2;
}

// A file or directory present on one side only, compared against nothing.
int one_sided_entry(const char *present, const char *missing, int side, const morvek_diff_opts_t *o,
                    bool *differences) {
  // side 0 means the entry exists in the old tree, 1 in the new one, and decides which path stays
  // null. An empty file against nothing has equal bytes and gives 0, so it does not raise
  // *differences. A directory goes to morvek_diff_dir_one_side, which calls back here for its
  // entries.
  struct stat st;
  if (stat_or_report(present, &st) != 0) return 2;
  if (S_ISDIR(st.st_mode)) return morvek_diff_dir_one_side(present, missing, side, o, differences);
  const int rc = side == 0 ? morvek_diff_file_pair(present, nullptr, 0, false, nullptr, nullptr, 0, false, present,
                                                   missing, o)
                           : morvek_diff_file_pair(nullptr, nullptr, 0, false, present, nullptr, 0, false, missing,
                                                   present, o);
  if (rc == 1) *differences = true;
  return rc;
}

}  // namespace

// Walks two sorted listings side by side and recurses into directories found in both. Two results
// go up: the return value, the highest status of a compared entry, and *differences, which is also
// set for an "Only in" line that leaves the status at 0; a caller needs both. The listings are
// read and their handles closed before anything is compared, so a deep tree holds no open
// directory per level, but each level keeps its arena until it returns.
int morvek_diff_dirs(const char *old_dir, const char *new_dir, const char *rel, const morvek_diff_opts_t *o,
                     bool *differences) {
  (void)rel;
  if (morvek_intr_check()) return 2;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return oom();
  morvek_arena_t *ar = arena.get();
  morvek_diff_entry_t *on = nullptr, *nn = nullptr;
  size_t oc = 0, nc = 0;
  if (int e = morvek_diff_list_dir(ar, old_dir, &on, &oc)) {
    err("%s: %s\n", old_dir, strerror(e));
    return 2;
  }
  if (int e = morvek_diff_list_dir(ar, new_dir, &nn, &nc)) {
    err("%s: %s\n", new_dir, strerror(e));
    return 2;
  }
  int status = 0;
  size_t i = 0, j = 0;
  while (i < oc || j < nc) {
    if (morvek_intr_check()) {
      err("interrupted\n");
      return 2;
    }
    // An exhausted list counts as larger than any name. With a, b, d on the old side and b, c on
    // the new one, c is negative for a, 0 for b, positive for c, and then -1 for d once the new
    // list is used up.
    const int c = i >= oc ? 1 : j >= nc ? -1 : strcmp(on[i].name, nn[j].name);
    const char *name = c <= 0 ? on[i].name : nn[j].name;
    // Both sides named a plain file or a directory themselves (not through
    // a link): their kinds are known without a status query.
    const unsigned char unknown = DT_UNKNOWN;
    // Read before i and j move on. Types are looked at only for a name on both sides; links, other
    // kinds and DT_UNKNOWN make known false and fall back to stat, which follows links.
    const unsigned char ot = c == 0 ? on[i].type : unknown, nt = c == 0 ? nn[j].type : unknown;
    const bool known = ot == nt && (ot == DT_REG || ot == DT_DIR);
    if (c <= 0) i++;
    if (c >= 0) j++;
    // Skipping is allowed only after i and j have advanced; testing earlier would meet the same
    // entry for ever.
    if (morvek_diff_is_excluded(o, name)) continue;
    char *op = morvek_diff_join_path(ar, old_dir, name);
    char *np = morvek_diff_join_path(ar, new_dir, name);
    char *rp = morvek_diff_join_path(ar, rel ? rel : "", name);
    if (!op || !np || !rp) return oom();
    int rc = 0;
    if (c < 0) {
      if (o->new_file) rc = one_sided_entry(op, np, 0, o, differences);
      else {
        printf("Only in %s: %s\n", old_dir, name);
        *differences = true;
      }
    } else if (c > 0) {
      if (o->new_file && !o->unidirectional) rc = one_sided_entry(np, op, 1, o, differences);
      else {
        printf("Only in %s: %s\n", new_dir, name);
        *differences = true;
      }
    } else {
      struct stat so, sn;
      bool od = ot == DT_DIR, nd = od;
      if (!known) {
        if (stat_or_report(op, &so) != 0 || stat_or_report(np, &sn) != 0) return 2;
        od = S_ISDIR(so.st_mode);
        nd = S_ISDIR(sn.st_mode);
      }
      if (od && nd) {
        rc = morvek_diff_dirs(op, np, rp, o, differences);
      } else if (od != nd) {
        err("%s: Is a directory, while %s is not\n", od ? op : np, od ? np : op);
        return 2;
      } else {
        rc = morvek_diff_file_pair(op, nullptr, 0, false, np, nullptr, 0, false, op, np, o);
        if (rc == 1) *differences = true;
      }
    }
    // Trouble ends the walk at once, and the caller one level up does the same, so it reaches the
    // top as 2.
    if (rc == 2) return 2;
    status = std::max(status, rc);
  }
  return status;
}

// Lists a directory that has no counterpart. The path under missing is built just for the names in
// the output; it is passed on and never opened. An empty directory, or one whose entries are all
// excluded, returns 0 and leaves *differences as it was.
int morvek_diff_dir_one_side(const char *dir, const char *missing, int side, const morvek_diff_opts_t *o,
                             bool *differences) {
  if (morvek_intr_check()) return 2;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return oom();
  morvek_diff_entry_t *names = nullptr;
  size_t n = 0;
  if (int e = morvek_diff_list_dir(arena.get(), dir, &names, &n)) {
    err("%s: %s\n", dir, strerror(e));
    return 2;
  }
  int status = 0;
  for (size_t i = 0; i < n; i++) {
    if (morvek_diff_is_excluded(o, names[i].name)) continue;
    char *present = morvek_diff_join_path(arena.get(), dir, names[i].name);
    char *absent = morvek_diff_join_path(arena.get(), missing, names[i].name);
    if (!present || !absent) return oom();
    const int rc = one_sided_entry(present, absent, side, o, differences);
    if (rc == 2) return 2;
    status = std::max(status, rc);
  }
  return status;
}

namespace {

// Long options: values after "=", else (by kind) the next word; letters take
// their own id. Letters that take a value: -C -D -F -I -L -U -X -x.
enum LongId {
  // Starting at 256 keeps these ids clear of the letters, which use their own character code as id
  // in the same table.
  L_HELP = 256, L_VERSION, L_UNIFIED, L_CONTEXT, L_BRIEF, L_RECURSIVE, L_NEW_FILE, L_UNI_NEW_FILE, L_ICASE,
  L_ALL_SPACE, L_SPACE_CHANGE, L_TRAILING_SPACE, L_TAB_EXPANSION, L_STRIP_CR, L_BLANK_LINES, L_ED, L_RCS,
  L_IFDEF, L_OLD_GROUP, L_NEW_GROUP, L_CHANGED_GROUP, L_UNCHANGED_GROUP, L_LINE, L_OLD_LINE, L_NEW_LINE,
  L_UNCHANGED_LINE, L_IGNORE_MATCHING, L_COLOR, L_LABEL, L_EXPAND_TABS, L_TABSIZE, L_TEXT, L_MINIMAL,
  L_BINARY, L_SHOW_C_FUNCTION, L_SHOW_FUNCTION_LINE
};


// A long row has letter 0 and a short row an empty name; parse tells the two apart by that letter.
// The rows h, S, T, W and y exist so that short_opt can answer "not supported yet" instead of
// "unrecognized".
const morvek_applet_opt_t s_opts[] = {
    {L_HELP, 0, "help", MORVEK_ARG_NONE},
    {L_VERSION, 0, "version", MORVEK_ARG_NONE},
    {L_UNIFIED, 0, "unified", MORVEK_ARG_OPTIONAL_NODASH},
    {L_CONTEXT, 0, "context", MORVEK_ARG_OPTIONAL_NODASH},
    {L_BRIEF, 0, "brief", MORVEK_ARG_NONE},
    {L_RECURSIVE, 0, "recursive", MORVEK_ARG_NONE},
    {L_NEW_FILE, 0, "new-file", MORVEK_ARG_NONE},
    {L_UNI_NEW_FILE, 0, "unidirectional-new-file", MORVEK_ARG_NONE},
    {L_ICASE, 0, "ignore-case", MORVEK_ARG_NONE},
    {L_ALL_SPACE, 0, "ignore-all-space", MORVEK_ARG_NONE},
    {L_SPACE_CHANGE, 0, "ignore-space-change", MORVEK_ARG_NONE},
    {L_TRAILING_SPACE, 0, "ignore-trailing-space", MORVEK_ARG_NONE},
    {L_TAB_EXPANSION, 0, "ignore-tab-expansion", MORVEK_ARG_NONE},
    {L_STRIP_CR, 0, "strip-trailing-cr", MORVEK_ARG_NONE},
    {L_BLANK_LINES, 0, "ignore-blank-lines", MORVEK_ARG_NONE},
    {L_ED, 0, "ed", MORVEK_ARG_NONE},
    {L_RCS, 0, "rcs", MORVEK_ARG_NONE},
    {L_IFDEF, 0, "ifdef", MORVEK_ARG_REQUIRED_NODASH},
    {L_OLD_GROUP, 0, "old-group-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_NEW_GROUP, 0, "new-group-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_CHANGED_GROUP, 0, "changed-group-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_UNCHANGED_GROUP, 0, "unchanged-group-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_LINE, 0, "line-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_OLD_LINE, 0, "old-line-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_NEW_LINE, 0, "new-line-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_UNCHANGED_LINE, 0, "unchanged-line-format", MORVEK_ARG_REQUIRED_NODASH},
    {L_IGNORE_MATCHING, 0, "ignore-matching-lines", MORVEK_ARG_REQUIRED},
    {L_COLOR, 0, "color", MORVEK_ARG_EQ_ONLY},
    {L_LABEL, 0, "label", MORVEK_ARG_REQUIRED},
    {L_EXPAND_TABS, 0, "expand-tabs", MORVEK_ARG_NONE},
    {L_TABSIZE, 0, "tabsize", MORVEK_ARG_REQUIRED_NODASH},
    {L_TEXT, 0, "text", MORVEK_ARG_NONE},
    {L_MINIMAL, 0, "minimal", MORVEK_ARG_NONE},
    {L_BINARY, 0, "binary", MORVEK_ARG_NONE},
    {L_SHOW_C_FUNCTION, 0, "show-c-function", MORVEK_ARG_NONE},
    {L_SHOW_FUNCTION_LINE, 0, "show-function-line", MORVEK_ARG_OPTIONAL_NODASH},
    {'C', 'C', "", MORVEK_ARG_REQUIRED},
    {'D', 'D', "", MORVEK_ARG_REQUIRED},
    {'F', 'F', "", MORVEK_ARG_REQUIRED},
    {'I', 'I', "", MORVEK_ARG_REQUIRED},
    {'L', 'L', "", MORVEK_ARG_REQUIRED},
    {'U', 'U', "", MORVEK_ARG_REQUIRED},
    {'X', 'X', "", MORVEK_ARG_REQUIRED},
    {'x', 'x', "", MORVEK_ARG_REQUIRED},
    {'a', 'a', "", MORVEK_ARG_NONE}, {'B', 'B', "", MORVEK_ARG_NONE}, {'b', 'b', "", MORVEK_ARG_NONE}, {'c', 'c', "", MORVEK_ARG_NONE}, {'d', 'd', "", MORVEK_ARG_NONE}, {'E', 'E', "", MORVEK_ARG_NONE}, {'e', 'e', "", MORVEK_ARG_NONE}, {'i', 'i', "", MORVEK_ARG_NONE},
    {'N', 'N', "", MORVEK_ARG_NONE}, {'n', 'n', "", MORVEK_ARG_NONE}, {'p', 'p', "", MORVEK_ARG_NONE}, {'q', 'q', "", MORVEK_ARG_NONE}, {'r', 'r', "", MORVEK_ARG_NONE}, {'s', 's', "", MORVEK_ARG_NONE}, {'t', 't', "", MORVEK_ARG_NONE}, {'u', 'u', "", MORVEK_ARG_NONE},
    {'v', 'v', "", MORVEK_ARG_NONE}, {'w', 'w', "", MORVEK_ARG_NONE}, {'Z', 'Z', "", MORVEK_ARG_NONE}, {'h', 'h', "", MORVEK_ARG_NONE}, {'S', 'S', "", MORVEK_ARG_NONE}, {'T', 'T', "", MORVEK_ARG_NONE}, {'W', 'W', "", MORVEK_ARG_NONE}, {'y', 'y', "", MORVEK_ARG_NONE},
};

// Applies the options to *o as they are read and keeps what must wait until the end, such as the
// operands, the -I text and the --color word. Its parsing methods return false to stop, with the
// status in exit_now: 2 after an error, 0 after help or version. Option values are stored as
// pointers, not copies, apart from exclusion patterns, so the argument strings must outlive the
// parser and the options.
struct Parser {
  morvek_diff_opts_t *o;
  morvek_arena_t *arena;
  const char *operands[2] = {nullptr, nullptr};
  int operand_count = 0;
  const char *ignore_re = nullptr;  // the last -I counts
  const char *color_when = nullptr;
  bool color_given = false;
  int labels = 0;
  int exit_now = -1;  // >= 0: stop with this status

  bool fail() {
    exit_now = 2;
    return false;
  }
  bool add_operand(const char *a) {
    if (operand_count == 2) {
      err("extra operand '%s'\n", a);
      return fail();
    }
    operands[operand_count++] = a;
    return true;
  }
  bool add_exclude(const char *pat) {
    if (o->exclude_count == SIZE_MAX / sizeof(char *)) {
      err("too many exclusion patterns\n");
      return fail();
    }
    // Each pattern gets a new array one slot longer; the old one stays in the arena. The pattern
    // is copied because read_exclude_file reuses its line buffer.
    char **grown = static_cast<char **>(morvek_arena_alloc(arena, (o->exclude_count + 1) * sizeof(char *)));
    char *copy = morvek_arena_strdup(arena, pat);
    if (!grown || !copy) {
      err("out of memory\n");
      return fail();
    }
    // With no patterns yet o->exclude is null, which memcpy must not get even for 0 bytes.
    if (o->exclude_count) memcpy(grown, o->exclude, o->exclude_count * sizeof(char *));
    grown[o->exclude_count++] = copy;
    o->exclude = grown;
    return true;
  }
  bool read_exclude_file(const char *path) {
    FILE *f = fopen(path, "re");
    if (!f) {
      err("cannot open '%s': %s\n", path, strerror(errno));
      return fail();
    }
    char line[1026];
    bool ok = true;
    while (ok && fgets(line, sizeof(line), f)) {
      // "*.o" followed by CR and LF has n = 5 and is cut to 3, so lists with either line ending
      // work. What is then empty or starts with # is no pattern.
      size_t n = strlen(line);
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      if (n == 0 || line[0] == '#') continue;
      ok = add_exclude(line);
    }
    fclose(f);
    return ok;
  }
  // --label and its short form -L: the old side's name, then the new side's.
  bool add_label(const char *value) {
    if (labels == 2) {
      err("extra --label option\n");
      return fail();
    }
    (labels++ == 0 ? o->old_label : o->new_label) = value;
    return true;
  }
  void set_context(int fmt, int32_t n) {
    o->output_format = fmt;
    o->context_lines = n;
  }

  // One letter with its value (NULL for a flag).
  bool short_opt(char c, const char *value) {
    // Flags add up, while the format letters overwrite output_format, so the last one wins. -c and
    // -u leave context_lines alone: "-U 5 -c" gives a context diff with 5 lines.
    switch (c) {
      case 'a': o->text = 1; o->binary = 0; break;
      case 'B': o->filter.flags = 1; break;
      case 'b': o->norm.ignore_space_change = 1; break;
      case 'C':
      case 'U': {
        int32_t n;
        if (!parse_count(value, 0, &n)) {
          err("invalid -%c value '%s'\n", c, value);
          return fail();
        }
        set_context(c == 'C' ? MORVEK_DIFF_FMT_CONTEXT : MORVEK_DIFF_FMT_UNIFIED, n);
        break;
      }
      case 'c': o->output_format = MORVEK_DIFF_FMT_CONTEXT; break;
      case 'D': o->output_format = MORVEK_DIFF_FMT_IFDEF; o->ifdef_name = value; break;
      case 'd': o->minimal = 1; break;
      case 'E': o->norm.ignore_tab_expansion = 1; break;
      case 'e': o->output_format = MORVEK_DIFF_FMT_ED; break;
      case 'F': o->show_function_line = 1; break;
      case 'I': ignore_re = value; break;
      case 'i': o->norm.ignore_case = 1; break;
      case 'L': return add_label(value);
      case 'N': o->new_file = 1; break;
      case 'n': o->output_format = MORVEK_DIFF_FMT_RCS; break;
      case 'p': o->show_function = 1; break;
      case 'q': o->brief = 1; break;
      case 'r': o->recursive = 1; break;
      case 's': o->report_identical = 1; break;
      // Keeps a size set earlier: "--tabsize=4 -t" stays at 4, and "-t --tabsize=4" goes from 8 to
      // 4, so the order does not matter.
      case 't': if (o->tab_size == 0) o->tab_size = 8; break;
      case 'u': o->output_format = MORVEK_DIFF_FMT_UNIFIED; break;
      case 'v': morvek_cli_print_version(stdout); exit_now = 0; return false;
      case 'w': o->norm.ignore_all_space = 1; break;
      case 'X': return read_exclude_file(value);
      case 'x': return add_exclude(value);
      case 'Z': o->norm.ignore_trailing_space = 1; break;
      case 'h': case 'S': case 'T': case 'W': case 'y':
        err("option '-%c' not supported yet (see `morvek diff --help`)\n", c);
        return fail();
      default:
        err("unrecognized option '-%c'\n", c);
        return fail();
    }
    return true;
  }

  bool long_opt(const morvek_applet_opt_t *lo, const char *value) {
    // The cast and the missing default let the compiler's -Wswitch name a LongId that has no case.
    // Short rows do not come here, since parse sends them to short_opt.
    switch (static_cast<LongId>(lo->id)) {
      case L_HELP: morvek_cli_print_subcommand_help(stdout, nullptr, "diff"); exit_now = 0; return false;
      case L_VERSION: morvek_cli_print_version(stdout); exit_now = 0; return false;
      case L_UNIFIED:
      case L_CONTEXT: {
        const int fmt = lo->id == L_UNIFIED ? MORVEK_DIFF_FMT_UNIFIED : MORVEK_DIFF_FMT_CONTEXT;
        // Without a value the number in force stays, 3 from morvek_diff_main or that of an earlier
        // -U or -C; parse_count writes n only on success.
        int32_t n = o->context_lines;
        if (value && !parse_count(value, 0, &n)) {
          err("invalid --%s value '%s'\n", lo->name, value);
          return fail();
        }
        set_context(fmt, n);
        break;
      }
      case L_BRIEF: o->brief = 1; break;
      case L_RECURSIVE: o->recursive = 1; break;
      case L_NEW_FILE: o->new_file = 1; break;
      case L_UNI_NEW_FILE: o->new_file = 1; o->unidirectional = 1; break;
      case L_ICASE: o->norm.ignore_case = 1; break;
      case L_ALL_SPACE: o->norm.ignore_all_space = 1; break;
      case L_SPACE_CHANGE: o->norm.ignore_space_change = 1; break;
      case L_TRAILING_SPACE: o->norm.ignore_trailing_space = 1; break;
      case L_TAB_EXPANSION: o->norm.ignore_tab_expansion = 1; break;
      case L_STRIP_CR: o->norm.strip_trailing_cr = 1; break;
      case L_BLANK_LINES: o->filter.flags = 1; break;
      case L_ED: o->output_format = MORVEK_DIFF_FMT_ED; break;
      case L_RCS: o->output_format = MORVEK_DIFF_FMT_RCS; break;
      case L_IFDEF: o->output_format = MORVEK_DIFF_FMT_IFDEF; o->ifdef_name = value; break;
      case L_OLD_GROUP: o->old_group_fmt = value; o->formats_given = 1; break;
      case L_NEW_GROUP: o->new_group_fmt = value; o->formats_given = 1; break;
      case L_CHANGED_GROUP: o->changed_group_fmt = value; o->formats_given = 1; break;
      case L_UNCHANGED_GROUP: o->unchanged_group_fmt = value; o->formats_given = 1; break;
      case L_LINE: o->line_fmt = value; o->formats_given = 1; break;
      case L_OLD_LINE: o->old_line_fmt = value; o->formats_given = 1; break;
      case L_NEW_LINE: o->new_line_fmt = value; o->formats_given = 1; break;
      case L_UNCHANGED_LINE: o->unchanged_line_fmt = value; o->formats_given = 1; break;
      case L_IGNORE_MATCHING: ignore_re = value; break;
      case L_COLOR: color_given = true; color_when = value; break;
      case L_LABEL: return add_label(value);
      case L_EXPAND_TABS: if (o->tab_size == 0) o->tab_size = 8; break;
      case L_TABSIZE: {
        int32_t n;
        // The minimum is 1 because 0 in tab_size means that no size was chosen.
        if (!parse_count(value, 1, &n)) {
          err("invalid --tabsize value '%s'\n", value);
          return fail();
        }
        o->tab_size = n;
        break;
      }
      case L_TEXT: o->text = 1; o->binary = 0; break;
      case L_MINIMAL: o->minimal = 1; break;
      case L_BINARY: o->binary = 1; break;
      case L_SHOW_C_FUNCTION: o->show_function = 1; break;
      case L_SHOW_FUNCTION_LINE: o->show_function_line = 1; break;
    }
    return true;
  }

  bool parse(int argc, char **argv) {
    morvek_applet_opts_t p;
    morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                            MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH);
    for (;;) {
      morvek_applet_opt_result_t r;
      const int k = morvek_applet_opts_next(&p, &r);
      if (k == MORVEK_OPTS_END) return true;
      if (k == MORVEK_OPTS_OPERAND) {
        if (!add_operand(r.text)) return false;
        continue;
      }
      if (r.letter) {
        if (k == MORVEK_OPTS_EUNKNOWN) {
          err("unrecognized option '-%c'\n", r.letter);
          return fail();
        }
        if (k == MORVEK_OPTS_EMISSING) {
          if (r.letter == 'L') err("--label needs an argument\n");
          else err("-%c requires an argument\n", r.letter);
          return fail();
        }
        if (!short_opt(r.letter, r.value)) return false;
        continue;
      }
      if (k == MORVEK_OPTS_EUNKNOWN || k == MORVEK_OPTS_EVALUE) {
        const char *body = r.text + 2;
        const char *eq = strchr(body, '=');
        // For "--foo=bar" body is "foo=bar", the "=" is at offset 3 and name_len is 3, so the
        // value does not count towards the limit that picks the message.
        const size_t name_len = eq ? static_cast<size_t>(eq - body) : strlen(body);
        if (name_len > 63) err("unrecognized option '%s'\n", r.text);
        else err("option '%s' not supported yet (see `morvek diff --help`)\n", r.text);
        return fail();
      }
      if (k == MORVEK_OPTS_EMISSING) {
        err("--%s needs an argument\n", r.row->name);
        return fail();
      }
      if (!long_opt(r.row, r.value)) return false;
    }
  }

  void resolve_colour() {
    // Without --color there is no colour, even on a terminal. An unknown word is only a warning
    // and then behaves like auto: coloured on a terminal, plain elsewhere.
    const bool tty = isatty(1) == 1;
    if (!color_given) o->colour = 0;
    else if (!color_when || strcmp(color_when, "auto") == 0) o->colour = tty;
    else if (strcmp(color_when, "always") == 0) o->colour = 1;
    else if (strcmp(color_when, "never") == 0) o->colour = 0;
    else {
      err("warning: unknown --color value '%s' (using %s)\n", color_when, tty ? "auto" : "never");
      o->colour = tty;
    }
  }
};

// A failed write of the output is trouble, not a result; a reader that went
// away (EPIPE, as in `| head`) needs no message.
int finish(int status) {
  // Buffered output may fail only when flushed, so the flush comes first; ferror catches a write
  // that failed earlier. Either one replaces the status by 2, also for EPIPE.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    morvek_applet_stdout_failed(errno);
    if (errno != EPIPE) err("write error: %s\n", strerror(errno));
    return 2;
  }
  return status;
}

}  // namespace

int morvek_diff_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  argc -= word_index;
  argv += word_index;
  if (argc <= 1) {
    err("need two file operands (got %d)\n", 0);
    return 2;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return oom();
  morvek_diff_opts_t o{};
  o.context_lines = 3;
  o.whole_specials = 1;
  Parser p{&o, arena.get()};
  // Goes through finish even for --help and --version, whose text may still sit in the buffer and
  // fail to be written.
  if (!p.parse(argc, argv)) return finish(p.exit_now >= 0 ? p.exit_now : 2);
  p.resolve_colour();
  // Comes after resolve_colour, so the global switch beats --color=always.
  if (opts && opts->no_color) o.colour = 0;
  if (p.operand_count != 2) {
    err("need two file operands (got %d)\n", p.operand_count);
    return 2;
  }
  morvek_regex_t *re = nullptr;
  if (p.ignore_re) {
    const char *why = nullptr;
    if (morvek_regex_compile(&re, arena.get(), p.ignore_re, nullptr, &why) != 0) {
      err("invalid -I regex '%s'%s%s\n", p.ignore_re, why ? ": " : "", why ? why : "");
      return 2;
    }
    o.filter.ignore = morvek_diff_ignore_line;
    o.filter.ignore_user = re;
  }
  // Frees the expression on each return below. Declared after arena, it is destroyed before it,
  // which matters because the expression was compiled with that arena.
  struct ReFree {
    morvek_regex_t *re;
    ~ReFree() { morvek_regex_free(re); }
  } re_guard{re};

  const char *A = p.operands[0], *B = p.operands[1];
  const bool a_in = strcmp(A, "-") == 0, b_in = strcmp(B, "-") == 0;
  if (a_in || b_in) {
    std::string input;
    // Standard input is read once, whichever side it stands for. input has to stay alive through
    // the comparison, which works on its bytes in place.
    if (morvek_applet_read_all(0, 8192, &input, nullptr) != 0) {
      err("error reading stdin\n");
      return 2;
    }
    const char *in = input.c_str();
    const size_t len = input.size();
    // Both operands name the same input, so it is compared with itself.
    if (a_in && b_in) return finish(morvek_diff_file_pair(nullptr, in, len, true, nullptr, in, len, true, nullptr,
                                                         nullptr, &o));
    const char *other = a_in ? B : A;
    struct stat st;
    bool missing = false;
    if (stat(other, &st) != 0) {
      if (!o.new_file) {
        err("%s: %s\n", other, strerror(errno));
        return 2;
      }
      missing = true;
    } else if (S_ISDIR(st.st_mode)) {
      err("%s: Is a directory\n", other);
      return 2;
    }
    const char *path = missing ? nullptr : other;
    // For a missing file the name is given outright, its label or else the operand; left null it
    // would be shown as /dev/null when there is no label.
    const char *name = missing ? ((a_in ? o.new_label : o.old_label) ? (a_in ? o.new_label : o.old_label) : other)
                               : nullptr;
    const int rc = a_in ? morvek_diff_file_pair(nullptr, in, len, true, path, nullptr, 0, false, nullptr, name, &o)
                        : morvek_diff_file_pair(path, nullptr, 0, false, nullptr, in, len, true, name, nullptr, &o);
    return finish(rc);
  }

  struct stat sa, sb;
  const bool ea = stat(A, &sa) == 0;
  // Saved because the second stat may overwrite errno. The value means something only if ea is
  // false.
  const int errno_a = errno;
  const bool eb = stat(B, &sb) == 0;
  const int errno_b = errno;
  // Two missing operands are an error even with -N; only the first is named.
  if (!ea && !eb) {
    err("%s: %s\n", A, strerror(errno_a));
    return 2;
  }
  if (!ea || !eb) {
    const char *present = ea ? A : B;
    const struct stat &sp = ea ? sa : sb;
    if (!o.new_file) {
      err("%s: %s\n", ea ? B : A, strerror(ea ? errno_b : errno_a));
      return 2;
    }
    if (S_ISDIR(sp.st_mode)) {
      err("%s: Is a directory\n", present);
      return 2;
    }
    const char *missing_name = ea ? (o.new_label ? o.new_label : B) : (o.old_label ? o.old_label : A);
    const int rc = ea ? morvek_diff_file_pair(A, nullptr, 0, false, nullptr, nullptr, 0, false, nullptr, missing_name, &o)
                      : morvek_diff_file_pair(nullptr, nullptr, 0, false, B, nullptr, 0, false, missing_name, nullptr, &o);
    return finish(rc);
  }
  const bool da = S_ISDIR(sa.st_mode), db = S_ISDIR(sb.st_mode);
  if (da && db) {
    if (!o.recursive) {
      err("%s: Is a directory (use -r to compare)\n", A);
      return 2;
    }
    bool differences = false;
    // Inside the walk devices and pipes are not handed to read_whole, whose open would wait on a
    // pipe that has no writer.
    o.whole_specials = 0;
    const int rc = morvek_diff_dirs(A, B, "", &o, &differences);
    // The flag is consulted because "Only in" lines do not show in rc; trouble outranks it.
    return finish(rc == 2 ? 2 : differences ? 1 : 0);
  }
  if (da || db) {
    err("%s: Is a directory\n", da ? A : B);
    return 2;
  }
  return finish(morvek_diff_file_pair(A, nullptr, 0, false, B, nullptr, 0, false, nullptr, nullptr, &o));
}
