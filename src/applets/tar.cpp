// tar: create, list, extract, compare, append to, update, catenate and delete
// from TAR archives through the archive library. Extraction never writes
// outside its destination (the library checks every member), a new archive
// replaces its target only when it is complete, and no excluded file is
// taken in. Messages go to standard error, listings to standard output.
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tar.h"
#include "compress/codec.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "applets/applet.h"
#include "applets/applets.h"
#include "words/usage.h"

// ---- Help ----------------------------------------------------------------------

const char morvek_tar_help[] =
    "Usage: %s tar MODE [OPTIONS] [FILE]...\n"
    "Create, list, extract or change TAR archives (plain, or whole-file gzip,\n"
    "bzip2, xz, zstd or compress; reading detects the compression itself).\n"
    "\n"
    "Modes:\n"
    "  -c, --create          create an archive from FILEs\n"
    "  -x, --extract, --get  extract members (all, or those named)\n"
    "  -t, --list            list members\n"
    "  -d, --diff, --compare compare members with the file system\n"
    "  -r, --append          add FILEs to the end of a plain archive\n"
    "  -u, --update          add FILEs newer than their copy in the archive\n"
    "  -A, --catenate        append the members of other archives\n"
    "      --delete          remove the named members from a plain archive\n"
    "\n"
    "Options:\n"
    "  -f, --file=ARCHIVE    the archive (default or -: standard input or output)\n"
    "  -C, --directory=DIR   extract into, or create from, DIR\n"
    "  -T, --files-from=FILE read further FILE names from FILE (one per line)\n"
    "      --null            -T names end with NUL instead of a newline\n"
    "  -z, --gzip  -j, --bzip2  -J, --xz  -Z, --compress  --zstd\n"
    "                        compress a new archive (default: by its name)\n"
    "  -v, --verbose         name each member\n"
    "  -k, --keep-old-files  never overwrite existing files\n"
    "  -m, --touch           do not restore modification times\n"
    "  -O, --to-stdout       extract file contents to standard output\n"
    "  -p, --preserve-permissions  extract with the recorded modes exactly\n"
    "      --strip-components=N, --strip=N  drop N leading components of member names\n"
    "      --exclude=PATTERN skip names (or last components) matching PATTERN\n"
    "      --exclude-from=FILE   skip the patterns in FILE, one per line\n"
    "      --exclude-vcs     skip version-control folders and files\n"
    "      --no-recursion    do not descend into folders\n"
    "      --one-file-system stay on the file system of each FILE\n"
    "      --owner=NAME[:UID] --group=NAME[:GID] --mode=OCTAL --mtime=[@]SECONDS\n"
    "                        set these in new members\n"
    "      --numeric-owner   owners and groups by number only\n"
    "  -V, --version         print the version\n"
    "      --help            print this help\n"
    "\n"
    "Exit status: 0 success, 1 a member or the archive failed, 2 a usage error.\n";

namespace {

// ---- Options ----------------------------------------------------------------

enum tar_mode { MODE_NONE, MODE_CREATE, MODE_EXTRACT, MODE_LIST, MODE_DIFF, MODE_APPEND, MODE_CATENATE,
                MODE_UPDATE, MODE_DELETE };

// Caps the operands taken from the command line: parse refuses the 513th with status 2. Names that
// read_files_from adds later are not counted against it.
constexpr size_t kMaxOperands = 512;

// Filled by parse through apply_option and then carried in run_t. Every later step reads its
// settings here, and read_files_from still appends to operands after parsing.
struct tar_opts_t {
  int mode = MODE_NONE;
  std::string archive;
  // Tells an absent -f from one that was given. archive_is_stdio treats an absent, an empty and a
  // "-" archive alike.
  bool archive_set = false;
  std::string dir;
  // Each flag is 0 or 1 and is set, not counted, so compression_kind can add them up to see how
  // many different formats were asked for. Giving -z twice still counts as one.
  int gzip = 0, bzip2 = 0, xz = 0, compress = 0, zstd = 0;
  int verbose = 0, keep = 0, no_recursion = 0, to_stdout = 0;
  // Only the paths are kept while parsing. The files are opened by read_files_from afterwards, so
  // --null works whether it comes before or after -T.
  std::vector<std::string> files_from;
  // One list for --exclude, --exclude-from and --exclude-vcs. The order does not matter, because
  // one matching pattern is enough to exclude a name.
  std::vector<std::string> excludes;
  int version = 0, help = 0;
  int strip = 0;
  int touch = 0;
  // These flags record that an option was given, so an empty value can be told from no value. The
  // texts stay unconverted until apply_overrides has an open writer to put them in.
  bool owner_set = false, group_set = false, mode_set = false, mtime_set = false;
  std::string owner, group, mode_text, mtime_text;
  int one_file_system = 0, null_names = 0;
  int preserve = 0, numeric_owner = 0;
  std::vector<std::string> operands;
};

// Names and files of the usual version-control systems.
const char s_vcs_names[][16] = {".git",      ".gitignore", ".gitattributes", ".gitmodules", ".svn",      ".hg",
                                 ".hgignore", ".hgtags",    ".bzr",           ".bzrignore",  ".bzrtags",  "CVS",
                                 ".cvsignore", "RCS",       "SCCS",           "_darcs",      ".arch-ids", "{arch}"};

// ---- Option table -------------------------------------------------------------

enum opt_id {
  // The ids on this line double as indexes into s_modes in apply_option. Their order must match
  // that table, and OPT_DELETE must stay the last mode id because "id <= OPT_DELETE" is the test
  // for a mode option.
  OPT_CREATE, OPT_EXTRACT, OPT_LIST, OPT_DIFF, OPT_APPEND, OPT_UPDATE, OPT_CATENATE, OPT_DELETE,
  OPT_FILE, OPT_DIRECTORY, OPT_FILES_FROM, OPT_EXCLUDE, OPT_EXCLUDE_FROM, OPT_STRIP,
  OPT_OWNER, OPT_GROUP, OPT_MODE, OPT_MTIME, OPT_FORMAT,
  OPT_GZIP, OPT_BZIP2, OPT_XZ, OPT_COMPRESS, OPT_ZSTD,
  OPT_VERBOSE, OPT_KEEP, OPT_OVERWRITE, OPT_TOUCH, OPT_TO_STDOUT, OPT_NO_RECURSION, OPT_RECURSION,
  OPT_VERSION, OPT_HELP, OPT_NULL, OPT_ONE_FS, OPT_EXCLUDE_VCS, OPT_REFUSED, OPT_IGNORED,
  OPT_PRESERVE, OPT_NO_PRESERVE, OPT_NUMERIC, OPT_NO_NUMERIC,
};

// Each row is either a letter with an empty name or a long name with letter 0; parse relies on
// this to choose between "-%c" and "--%s" in its messages. Several rows may share one id, which is
// how aliases such as --get and --extract reach the same case in apply_option.
const morvek_applet_opt_t s_opts[] = {
    {OPT_CREATE, 'c', "", MORVEK_ARG_NONE},      {OPT_EXTRACT, 'x', "", MORVEK_ARG_NONE},
    {OPT_LIST, 't', "", MORVEK_ARG_NONE},        {OPT_DIFF, 'd', "", MORVEK_ARG_NONE},
    {OPT_APPEND, 'r', "", MORVEK_ARG_NONE},      {OPT_UPDATE, 'u', "", MORVEK_ARG_NONE},
    {OPT_CATENATE, 'A', "", MORVEK_ARG_NONE},    {OPT_FILE, 'f', "", MORVEK_ARG_REQUIRED},
    {OPT_DIRECTORY, 'C', "", MORVEK_ARG_REQUIRED}, {OPT_FILES_FROM, 'T', "", MORVEK_ARG_REQUIRED},
    {OPT_GZIP, 'z', "", MORVEK_ARG_NONE},        {OPT_BZIP2, 'j', "", MORVEK_ARG_NONE},
    {OPT_XZ, 'J', "", MORVEK_ARG_NONE},          {OPT_COMPRESS, 'Z', "", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 'v', "", MORVEK_ARG_NONE},     {OPT_KEEP, 'k', "", MORVEK_ARG_NONE},
    {OPT_TOUCH, 'm', "", MORVEK_ARG_NONE},       {OPT_TO_STDOUT, 'O', "", MORVEK_ARG_NONE},
    {OPT_VERSION, 'V', "", MORVEK_ARG_NONE},     {OPT_HELP, '?', "", MORVEK_ARG_NONE},
    {OPT_PRESERVE, 'p', "", MORVEK_ARG_NONE},
    {OPT_CREATE, 0, "create", MORVEK_ARG_NONE},     {OPT_EXTRACT, 0, "extract", MORVEK_ARG_NONE},
    {OPT_EXTRACT, 0, "get", MORVEK_ARG_NONE},       {OPT_LIST, 0, "list", MORVEK_ARG_NONE},
    {OPT_DIFF, 0, "diff", MORVEK_ARG_NONE},         {OPT_DIFF, 0, "compare", MORVEK_ARG_NONE},
    {OPT_APPEND, 0, "append", MORVEK_ARG_NONE},     {OPT_CATENATE, 0, "catenate", MORVEK_ARG_NONE},
    {OPT_CATENATE, 0, "concatenate", MORVEK_ARG_NONE}, {OPT_UPDATE, 0, "update", MORVEK_ARG_NONE},
    {OPT_DELETE, 0, "delete", MORVEK_ARG_NONE},
    {OPT_FILE, 0, "file", MORVEK_ARG_REQUIRED},     {OPT_DIRECTORY, 0, "directory", MORVEK_ARG_REQUIRED},
    {OPT_FILES_FROM, 0, "files-from", MORVEK_ARG_REQUIRED}, {OPT_EXCLUDE, 0, "exclude", MORVEK_ARG_REQUIRED},
    {OPT_EXCLUDE_FROM, 0, "exclude-from", MORVEK_ARG_REQUIRED},
    {OPT_STRIP, 0, "strip-components", MORVEK_ARG_REQUIRED}, {OPT_STRIP, 0, "strip", MORVEK_ARG_REQUIRED},
    {OPT_OWNER, 0, "owner", MORVEK_ARG_REQUIRED},   {OPT_GROUP, 0, "group", MORVEK_ARG_REQUIRED},
    {OPT_MODE, 0, "mode", MORVEK_ARG_REQUIRED},     {OPT_MTIME, 0, "mtime", MORVEK_ARG_REQUIRED},
    {OPT_FORMAT, 0, "format", MORVEK_ARG_REQUIRED},
    {OPT_GZIP, 0, "gzip", MORVEK_ARG_NONE},         {OPT_BZIP2, 0, "bzip2", MORVEK_ARG_NONE},
    {OPT_XZ, 0, "xz", MORVEK_ARG_NONE},             {OPT_COMPRESS, 0, "compress", MORVEK_ARG_NONE},
    {OPT_COMPRESS, 0, "uncompress", MORVEK_ARG_NONE}, {OPT_ZSTD, 0, "zstd", MORVEK_ARG_NONE},
    {OPT_VERBOSE, 0, "verbose", MORVEK_ARG_NONE},   {OPT_KEEP, 0, "keep-old-files", MORVEK_ARG_NONE},
    {OPT_OVERWRITE, 0, "overwrite", MORVEK_ARG_NONE}, {OPT_NO_RECURSION, 0, "no-recursion", MORVEK_ARG_NONE},
    {OPT_RECURSION, 0, "recursion", MORVEK_ARG_NONE}, {OPT_TOUCH, 0, "touch", MORVEK_ARG_NONE},
    {OPT_TO_STDOUT, 0, "to-stdout", MORVEK_ARG_NONE}, {OPT_VERSION, 0, "version", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},         {OPT_HELP, 0, "usage", MORVEK_ARG_NONE},
    {OPT_NULL, 0, "null", MORVEK_ARG_NONE},         {OPT_ONE_FS, 0, "one-file-system", MORVEK_ARG_NONE},
    {OPT_EXCLUDE_VCS, 0, "exclude-vcs", MORVEK_ARG_NONE},
    {OPT_REFUSED, 0, "exclude-vcs-ignores", MORVEK_ARG_NONE}, {OPT_REFUSED, 0, "dereference", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-same-owner", MORVEK_ARG_NONE}, {OPT_IGNORED, 0, "same-owner", MORVEK_ARG_NONE},
    {OPT_NUMERIC, 0, "numeric-owner", MORVEK_ARG_NONE}, {OPT_NO_NUMERIC, 0, "no-numeric-owner", MORVEK_ARG_NONE},
    {OPT_PRESERVE, 0, "same-permissions", MORVEK_ARG_NONE}, {OPT_PRESERVE, 0, "preserve-permissions", MORVEK_ARG_NONE},
    {OPT_NO_PRESERVE, 0, "no-same-permissions", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-overwrite-dir", MORVEK_ARG_NONE}, {OPT_IGNORED, 0, "overwrite-dir", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-same-times", MORVEK_ARG_NONE}, {OPT_IGNORED, 0, "no-xattrs", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-acls", MORVEK_ARG_NONE},   {OPT_IGNORED, 0, "no-selinux", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "anchored", MORVEK_ARG_NONE},  {OPT_IGNORED, 0, "no-anchored", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "wildcards", MORVEK_ARG_NONE}, {OPT_IGNORED, 0, "no-wildcards", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "wildcards-match-slash", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-wildcards-match-slash", MORVEK_ARG_NONE},
    {OPT_IGNORED, 0, "no-dereference", MORVEK_ARG_NONE}, {OPT_IGNORED, 0, "hard-dereference", MORVEK_ARG_NONE},
};

// Parse outcome: -1 go on, else the exit status.
constexpr int kGoOn = -1;

// The format attribute makes the compiler check each call's arguments against its format string,
// as it does for printf.
void msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_STDIO, "morvek tar", fmt, ap);
  va_end(ap);
}

// Reads one pattern per line (CR and LF removed, empty lines skipped).
int read_patterns(const char *path, std::vector<std::string> &out) {
  // The "e" opens the file close-on-exec. A pattern file that cannot be opened counts as a usage
  // error, so the caller gets 2 and parsing stops.
  FILE *f = fopen(path, "re");
  if (!f) {
    msg("%s: %s\n", path, strerror(errno));
    return 2;
  }
  // getline allocates this buffer and enlarges it as needed, reusing it for each line, so one free
  // after the loop is enough.
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, f)) >= 0) {
    std::string s(line, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) out.push_back(s);
  }
  free(line);
  fclose(f);
  return kGoOn;
}

// Stores one parsed option and returns kGoOn, or an exit status that ends the run. value is read
// only in the cases whose table rows require an argument; word is used only to name a refused
// option.
int apply_option(tar_opts_t &o, int id, const char *value, const char *word) {
  static const int s_modes[] = {MODE_CREATE, MODE_EXTRACT, MODE_LIST, MODE_DIFF,
                                MODE_APPEND, MODE_UPDATE,  MODE_CATENATE, MODE_DELETE};
  // A later mode option replaces an earlier one without complaint: "-c -x" extracts.
  if (id <= OPT_DELETE) {
    o.mode = s_modes[id];
    return kGoOn;
  }
  switch (id) {
    case OPT_FILE: o.archive = value; o.archive_set = true; break;
    case OPT_DIRECTORY: o.dir = value; break;
    // Repeated -T and --exclude options add up, while a repeated -f or -C replaces the earlier
    // value.
    case OPT_FILES_FROM: o.files_from.emplace_back(value); break;
    case OPT_EXCLUDE: o.excludes.emplace_back(value); break;
    case OPT_EXCLUDE_FROM: return read_patterns(value, o.excludes);
    case OPT_STRIP: {
      char *end = nullptr;
      errno = 0;
      long v = strtol(value, &end, 10);
      // Each test covers a different bad input: an empty value, trailing text ("3x" leaves end at
      // "x"), a number too big for long (errno is ERANGE), a negative one, and one that fits long
      // but not the int it is stored in. 0 is accepted and means no stripping.
      if (!*value || *end || errno || v < 0 || v > INT_MAX) {
        msg("--strip-components: invalid number '%s'\n", value);
        return 2;
      }
      o.strip = static_cast<int>(v);
      break;
    }
    case OPT_OWNER: o.owner = value; o.owner_set = true; break;
    case OPT_GROUP: o.group = value; o.group_set = true; break;
    case OPT_MODE: o.mode_text = value; o.mode_set = true; break;
    case OPT_MTIME: o.mtime_text = value; o.mtime_set = true; break;
    case OPT_GZIP: o.gzip = 1; break;
    case OPT_BZIP2: o.bzip2 = 1; break;
    case OPT_XZ: o.xz = 1; break;
    case OPT_COMPRESS: o.compress = 1; break;
    case OPT_ZSTD: o.zstd = 1; break;
    case OPT_VERBOSE: o.verbose = 1; break;
    case OPT_KEEP: o.keep = 1; break;
    // Undoes an earlier -k, so the last of the two on the command line wins. --recursion,
    // --no-same-permissions and --no-numeric-owner work the same way on their own fields.
    case OPT_OVERWRITE: o.keep = 0; break;
    case OPT_TOUCH: o.touch = 1; break;
    case OPT_TO_STDOUT: o.to_stdout = 1; break;
    case OPT_NO_RECURSION: o.no_recursion = 1; break;
    case OPT_RECURSION: o.no_recursion = 0; break;
    case OPT_VERSION: o.version = 1; break;
    case OPT_HELP: o.help = 1; break;
    case OPT_NULL: o.null_names = 1; break;
    case OPT_ONE_FS: o.one_file_system = 1; break;
    case OPT_PRESERVE: o.preserve = 1; break;
    case OPT_NO_PRESERVE: o.preserve = 0; break;
    case OPT_NUMERIC: o.numeric_owner = 1; break;
    case OPT_NO_NUMERIC: o.numeric_owner = 0; break;
    case OPT_EXCLUDE_VCS:
      // The names become ordinary exclude patterns. None contains a character that fnmatch treats
      // as a wildcard, braces included, so each matches only itself.
      for (const char *v : s_vcs_names) o.excludes.emplace_back(v);
      break;
    case OPT_REFUSED: msg("--%s: not supported\n", word); return 2;
    default: break;  // --format's value and the accepted no-op options
  }
  return kGoOn;
}

// The long options whose absent argument parse passes over instead of ending with status 2. None
// of them has a one-letter form in s_opts, so the letter test that comes first in parse does not
// catch them.
bool soft_value(int id) { return id == OPT_OWNER || id == OPT_GROUP || id == OPT_MODE || id == OPT_MTIME || id == OPT_FORMAT; }

// argv[0] is the word "tar". An old-style first word without '-' (tar cvf
// a.tar ...) is read as keys, with its own message for an unknown one; its
// argument keys (f, C, T) take the words after it in the order of the
// letters (tar czfv out.tgz dir, tar xvCf dest a.tar).
int parse(tar_opts_t &o, int argc, char **argv) {
  // The command line is rebuilt here so that old-style keys and ordinary options go through the
  // same option reader. The vector holds pointers only: into argv, and into the strings of keys,
  // which must therefore outlive the parse loop.
  std::vector<char *> words;
  std::vector<std::string> keys;  // one "-X" per key letter
  // The first word is read as keys only if it has no leading '-' and holds at least one mode
  // letter. "czf" qualifies through its c; "foo" holds none and stays an operand.
  const bool old_style = argc > 1 && argv[1][0] != '-' && strpbrk(argv[1], "Acdrtux");
  int next = 2;  // the first word not yet taken
  words.push_back(argv[0]);
  if (old_style) {
    keys.reserve(strlen(argv[1]));
    for (const char *k = argv[1]; *k; k++) keys.push_back(std::string("-") + *k);
    // Pointers into keys are taken only after all of its strings exist. Adding strings later could
    // move them, and a short string keeps its text inside the object, so earlier pointers would
    // dangle.
    for (std::string &key : keys) {
      words.push_back(key.data());
      // For "tar czfv out.tgz dir" this builds tar -c -z -f out.tgz -v, and the insert below adds
      // dir. With "xvCf dest a.tar" the C takes dest and the f takes a.tar, giving -x -v -C dest
      // -f a.tar. If no word is left, the key goes in without an argument.
      if (strchr("fCT", key[1]) && next < argc) words.push_back(argv[next++]);
    }
  } else {
    next = 1;
  }
  // Everything not taken by a key follows unchanged, so ordinary options may still come after an
  // old-style first word.
  words.insert(words.end(), argv + next, argv + argc);
  // Compares addresses, not text. A "-f" typed later on the command line has the same characters
  // as a key's word but another address, so it gets the wording for options and not the one for
  // keys.
  auto from_key_word = [&](const char *text) {
    for (const std::string &key : keys)
      if (text == key.data()) return true;
    return false;
  };
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, static_cast<int>(words.size()), words.data(), s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_BUNDLE | MORVEK_OPTS_DASHDASH | MORVEK_OPTS_DASH_IS_OPTION);
  for (;;) {
    morvek_applet_opt_result_t r;
    int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) break;
    bool from_keys = old_style && r.text && from_key_word(r.text);
    if (k == MORVEK_OPTS_OPERAND) {
      if (o.operands.size() >= kMaxOperands) {
        msg("too many operands\n");
        return 2;
      }
      o.operands.emplace_back(r.text);
      continue;
    }
    // The table has a '?' row for help, so the reader accepts that letter. As an old-style key it
    // is turned back into an unknown letter, and "tar t?" reports an invalid key.
    if (k == MORVEK_OPTS_OPTION && from_keys && r.letter == '?') k = MORVEK_OPTS_EUNKNOWN;
    if (k == MORVEK_OPTS_EMISSING) {
      // A row with a letter means the short form was used. Long rows have letter 0 and go on to
      // the soft_value test.
      if (r.row->letter) {
        msg("-%c: missing argument\n", r.row->letter);
        return 2;
      }
      if (soft_value(r.row->id)) continue;  // a missing owner, group, mode, mtime or format is ignored
      msg("--%s: missing argument\n", r.row->name);
      return 2;
    }
    // A non-zero letter means a short option or key was not recognised. An unknown long option,
    // and every other result that is not a plain option, falls to the next test, which prints the
    // whole word.
    if (k == MORVEK_OPTS_EUNKNOWN && r.letter) {
      if (from_keys)
        msg("invalid key \xe2\x80\x94 %c\n", r.letter);
      else
        msg("invalid option \xe2\x80\x94 -%c\n", r.letter);
      return 2;
    }
    if (k != MORVEK_OPTS_OPTION) {
      msg("invalid option \xe2\x80\x94 %s\n", r.text ? r.text : "");
      return 2;
    }
    int rc = apply_option(o, r.row->id, r.value, r.row->name);
    if (rc != kGoOn) return rc;
  }
  return kGoOn;
}

// ---- Shared pieces --------------------------------------------------------------

struct run_t {
  // Not const, because read_files_from adds the -T names to its operands and the later steps then
  // treat both sources alike.
  tar_opts_t o;
  // Set to 1 when a single member or operand fails, so that the rest can still be processed.
  // Failures that stop the whole run return their status directly instead.
  int status = 0;
  FILE *info = stdout;          // verbose names: stderr when the archive or data go to stdout
  std::string stripped_notice;  // the leading part already announced
};

// Tells whether an operand names this member or a folder above it. "src" selects "src", "src/" and
// "src/a.c" but not "srcs/a.c", because the character after the prefix must be '/'. "src/" selects
// "src/" and what lies below it, but not a member recorded as plain "src".
bool operand_selects(const std::string &op, std::string_view name) {
  if (name == op) return true;
  if (!op.empty() && op.back() == '/' && name.substr(0, op.size()) == op) return true;
  return name.size() > op.size() && name.substr(0, op.size()) == op && name[op.size()] == '/';
}

bool excluded(const tar_opts_t &o, std::string_view name) {
  if (o.excludes.empty()) return false;
  std::string whole(name);
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  size_t slash = whole.rfind('/');
  std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
  for (const std::string &p : o.excludes)
    if (fnmatch(p.c_str(), last.c_str(), 0) == 0 || fnmatch(p.c_str(), whole.c_str(), 0) == 0) return true;
  return false;
}

// Sets *kind from an explicit option, else from the archive's name, else to 0, and returns kGoOn
// or 2. run_tar calls it for every mode, so conflicting options are refused everywhere, though
// only create and delete receive the result.
int compression_kind(const tar_opts_t &o, int *kind) {
  int flags = o.gzip + o.bzip2 + o.xz + o.compress + o.zstd;
  if (flags > 1) {
    msg("conflicting compression options\n");
    return 2;
  }
  if (o.gzip) *kind = MORVEK_TAR_COMPRESS_GZIP;
  else if (o.bzip2) *kind = MORVEK_TAR_COMPRESS_BZIP2;
  else if (o.compress) *kind = MORVEK_TAR_COMPRESS_COMPRESS;
  else if (o.xz) *kind = MORVEK_TAR_COMPRESS_XZ;
  else if (o.zstd) *kind = MORVEK_TAR_COMPRESS_ZSTD;
  else {
    // The kinds in this table are written as numbers but fill the same *kind as the named
    // constants above, so the two must agree.
    struct suffix_kind {  // the text inline: no relocation at start-up
      char suffix[12];
      int kind;
    };
    static const suffix_kind s_suffixes[] = {
        {".tar.gz", 1}, {".tgz", 1}, {".tar.bz2", 2}, {".tbz2", 2}, {".tbz", 2}, {".tar.Z", 3},
        {".tar.z", 3},  {".taz", 3}, {".tar.xz", 4},  {".txz", 4},  {".tar.zst", 5}};
    *kind = 0;
    // The name must be longer than the suffix: "out.tgz" gives 1, while a file called just ".tgz"
    // gives 0. The comparison respects case. No suffix in the table is the tail of another, so at
    // most one row matches and the order is free.
    std::string_view a = o.archive;
    for (const suffix_kind &s : s_suffixes)
      if (a.size() > strlen(s.suffix) && a.ends_with(s.suffix)) *kind = s.kind;
  }
  return kGoOn;
}

bool archive_is_stdio(const tar_opts_t &o) { return !o.archive_set || o.archive.empty() || o.archive == "-"; }

// Half of physical memory: the most a compressed archive may decode to.
int64_t memory_cap() {
  // sysconf gives -1 for a value it cannot tell, and both are checked before use. The cast comes
  // before the multiplication so that the product is formed in 64 bits even where long has 32.
  // With 1048576 pages of 4096 bytes the result is 2147483648.
  long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<int64_t>(pages) * page / 2;
}

// A temporary file in the process's private folder; its descriptor or -1.
int make_temp(std::string &path) {
  char dir[4096];
  if (morvek_sys_tmpdir(dir, sizeof dir) != 0) {
    msg("cannot create temp file: %s\n", strerror(errno ? errno : EIO));
    return -1;
  }
  std::string tmpl = std::string(dir) + "/morvek-tar-XXXXXX";
  // The name is built in a writable, NUL-terminated copy because the call below replaces the
  // XXXXXX in place. That call returns a negative errno on failure, hence strerror(-fd).
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = morvek_sys_mkstemps(buf.data(), 0);
  if (fd < 0) {
    msg("cannot create temp file: %s\n", strerror(-fd));
    return -1;
  }
  // Set only once the file exists. Callers pass the path of a temp_file, which therefore has
  // nothing to delete when creation failed.
  path = buf.data();
  return fd;
}

// write may take fewer bytes than asked, so this goes on from where it stopped, and starts again
// when a signal interrupts it. On false, errno still holds the cause for the caller's message.
bool write_fully(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Standard input copied into a temporary file, for the readers.
int spool_stdin(std::string &path) {
  // Returns 0 or an exit status of 1. Once make_temp has succeeded, path stays set even if the
  // copy fails, so the owner of path removes the partial file.
  int fd = make_temp(path);
  if (fd < 0) return 1;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    ssize_t n = read(0, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      msg("stdin: read error: %s\n", strerror(errno));
      close(fd);
      return 1;
    }
    if (n == 0) break;
    if (!write_fully(fd, buf.data(), static_cast<size_t>(n))) {
      msg("%s: write error: %s\n", path.c_str(), strerror(errno));
      close(fd);
      return 1;
    }
  }
  close(fd);
  return 0;
}

// Removes its file when it goes out of scope, which covers every early return and an exception. An
// empty path means there is nothing to remove.
struct temp_file {
  std::string path;
  ~temp_file() {
    if (!path.empty()) unlink(path.c_str());
  }
};

// Holds all that an open archive needs, in an order that matters. The destructor's body closes the
// reader first; then the members go in reverse, so the spooled file is removed and the arena freed
// last. Entry lists taken from r are used only while the box is alive.
struct reader_box {
  // The arena starts at 4 MiB. It may be null when memory is short, so each user tests it before
  // opening an archive.
  morvek_arena_ptr arena{morvek_arena_new(4 << 20)};
  morvek_tar_reader_t *r = nullptr;
  temp_file spooled;
  ~reader_box() { morvek_tar_close(r); }
};

// Opens the archive for extract, list and diff, and returns 0 or exit status 1 after printing the
// reason. The library opens by path, so standard input is first spooled to a file that the box
// owns.
int open_archive(run_t &run, reader_box &box) {
  if (!box.arena) {
    msg("out of memory\n");
    return 1;
  }
  std::string path = run.o.archive;
  if (archive_is_stdio(run.o)) {
    int rc = spool_stdin(box.spooled.path);
    if (rc) return rc;
    path = box.spooled.path;
  }
  int64_t cap = memory_cap();
  int rc = morvek_tar_open_ex(path.c_str(), box.arena.get(), cap, &box.r);
  // Messages say "stdin" for a spooled archive, since the temporary file's name would mean nothing
  // to the user.
  const char *label = archive_is_stdio(run.o) ? "stdin" : run.o.archive.c_str();
  // Handled apart from the other errors because the message has to give the limit itself.
  if (rc == MORVEK_ERR_ARCHIVE_LIMIT) {
    msg("%s: decoded archive exceeds %llu bytes (memory limit)\n", label,
            static_cast<unsigned long long>(cap));
    return 1;
  }
  if (rc) {
    msg("%s: %s\n", label, morvek_archive_strerror(rc));
    return 1;
  }
  // The reader's setting is the reverse of the option: -m turns the restoring of times off.
  morvek_tar_set_mtime_restore(box.r, run.o.touch ? 0 : 1);
  morvek_tar_set_preserve_modes(box.r, run.o.preserve);
  return 0;
}

// '5' is the type flag for a folder in the tar format.
bool is_dir_entry(const morvek_tar_entry_t &e) { return e.typeflag == '5'; }

// Gives the slash to print after a folder's name, and only when the name lacks one, so "src" and
// "src/" are both shown as "src/".
const char *dir_slash(const morvek_tar_entry_t &e) {
  size_t n = strlen(e.name);
  return is_dir_entry(e) && (n == 0 || e.name[n - 1] != '/') ? "/" : "";
}

// Selection by operands and excludes; records which operands matched.
struct selector {
  // A reference, so the options must outlive the selector. matched is sized once, in the
  // constructor, so no operand may be added after that.
  const tar_opts_t &o;
  std::vector<char> matched;
  explicit selector(const tar_opts_t &opts) : o(opts), matched(opts.operands.size(), 0) {}
  bool select(std::string_view name) {
    bool any = o.operands.empty();
    // Goes on after the first hit so that every operand covering the name gets marked. The mark is
    // made before the exclude test, so an operand whose members were all excluded still counts as
    // matched.
    for (size_t k = 0; k < o.operands.size(); k++)
      if (operand_selects(o.operands[k], name)) {
        matched[k] = 1;
        any = true;
      }
    return any && !excluded(o, name);
  }
  // True only when operands were given and not one of them matched. With operands a and b, finding
  // a alone is enough for false.
  bool none_matched() const {
    if (o.operands.empty()) return false;
    for (char m : matched)
      if (m) return false;
    return true;
  }
};

int no_match() {
  msg("no entries matched the requested member names\n");
  return 2;
}

// ---- Extract -----------------------------------------------------------------

struct extract_ctx {
  run_t *run;
  selector *sel;
  // extract_select hands the library a pointer into this string, so it has to live in the context
  // and not in the callback. The next stripped entry overwrites it.
  std::string name;  // the stripped name of the entry in hand
};

int extract_select(const morvek_tar_entry_t *e, const char **name, void *context) {
  auto *c = static_cast<extract_ctx *>(context);
  // Operands and excludes are matched against the name recorded in the archive, before components
  // are dropped. Returning 0 skips the entry and 1 takes it.
  if (!c->sel->select(e->name)) return 0;
  int strip = c->run->o.strip;
  if (strip > 0) {
    std::string_view n = e->name;
    // With strip 1, "pkg/src/a.c" becomes "src/a.c". "README" has no slash left to cut at and is
    // skipped, and "pkg/" becomes empty and is skipped below.
    for (int k = 0; k < strip; k++) {
      size_t slash = n.find('/');
      if (slash == std::string_view::npos) return 0;
      n.remove_prefix(slash + 1);
    }
    if (n.empty()) return 0;
    c->name.assign(n);
    *name = c->name.c_str();
  }
  return 1;
}

void extract_done(const morvek_tar_entry_t *e, const char *name, int rc, void *context) {
  auto *c = static_cast<extract_ctx *>(context);
  if (c->run->o.verbose) {
    size_t n = strlen(name);
    fprintf(c->run->info, "%s%s\n", name, is_dir_entry(*e) && (n == 0 || name[n - 1] != '/') ? "/" : "");
  }
  // An interrupt is left out here because do_extract reports it once for the whole run. Any other
  // failure marks the run but does not stop it from this side.
  if (rc && rc != MORVEK_CODEC_EINTR) {
    msg("%s: %s\n", name, morvek_archive_strerror(rc));
    c->run->status = 1;
  }
}

// Receives a member's data block by block for -O. A short write becomes -EIO, which do_extract
// sees as the result of reading that member.
int stdout_sink(const uint8_t *p, size_t n, void *) {
  return fwrite(p, 1, n, stdout) == n ? 0 : -EIO;
}

int do_extract(run_t &run) {
  const tar_opts_t &o = run.o;
  std::string dest = o.dir.empty() ? "." : o.dir;
  // Extracting to standard output needs no folder. When making the folder fails, the run still
  // goes on if the path already is one.
  if (!o.to_stdout && morvek_sys_mkdir_p(dest.c_str(), 0755) != 0) {
    struct stat st;
    if (stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      msg("cannot create destination %s: %s\n", dest.c_str(), strerror(errno));
      return 1;
    }
  }
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  selector sel(o);
  if (o.to_stdout) {
    // Standard output carries the file data here, so verbose names move to standard error.
    run.info = stderr;
    uint32_t count = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
    for (uint32_t i = 0; i < count; i++) {
      if (morvek_intr_check()) {
        msg("interrupted\n");
        return 1;
      }
      if (!sel.select(e[i].name)) continue;
      // Only regular files have contents to print: '0', the NUL of old archives, and '7' for
      // contiguous files. The test comes after select, so an operand that names a folder still
      // counts as matched.
      if (e[i].typeflag != '0' && e[i].typeflag != '\0' && e[i].typeflag != '7') continue;
      if (o.verbose) fprintf(run.info, "%s\n", e[i].name);
      int r = morvek_tar_entry_read(box.r, &e[i], stdout_sink, nullptr);
      if (r) {
        msg("%s: %s\n", e[i].name, morvek_archive_strerror(r));
        run.status = 1;
      }
    }
    // fwrite only fills a buffer, so an error such as a full disk may not show before this flush.
    if (fflush(stdout) != 0) {
      morvek_applet_stdout_failed(errno);  // a reader that went away: SIGPIPE, no message
      msg("stdout: write error: %s\n", strerror(errno));
      run.status = 1;
    }
  } else {
    // The library calls extract_select for the choice and the name, and extract_done for the
    // outcome; both reach the run and the selector through ctx. Failures of single members come
    // back through run.status.
    extract_ctx ctx{&run, &sel, {}};
    morvek_tar_extract_ops_t ops{extract_select, extract_done, &ctx};
    rc = morvek_tar_extract_select(box.r, dest.c_str(), o.keep ? 0 : 1, 0, &ops);
    if (rc == MORVEK_CODEC_EINTR) {
      msg("interrupted\n");
      return 1;
    }
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- List ---------------------------------------------------------------------

void mode_string(const morvek_tar_entry_t &e, char out[11]) {
  // Indexed by type flag minus '1': '1' gives h for a hard link, '2' gives l for a symbolic link,
  // '5' gives d for a folder. '3' and '4', like every flag outside the range, show as '-'.
  static const char s_types[] = "hl--d";
  out[0] = e.typeflag >= '1' && e.typeflag <= '5' ? s_types[e.typeflag - '1'] : '-';
  static const char s_rwx[] = "rwxrwxrwx";
  // The mask starts at owner read (0400) and moves right one bit per column, so mode 0644 becomes
  // "rw-r--r--". Bits above 0777 are not shown.
  for (int i = 0; i < 9; i++) out[1 + i] = (e.mode & (0400u >> i)) ? s_rwx[i] : '-';
  out[10] = '\0';
}

int do_list(run_t &run) {
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  selector sel(run.o);
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  for (uint32_t i = 0; i < count; i++) {
    if (!sel.select(e[i].name)) continue;
    if (!run.o.verbose) {
      printf("%s%s\n", e[i].name, dir_slash(e[i]));
      continue;
    }
    char mode[11];
    mode_string(e[i], mode);
    char when[32];
    time_t t = static_cast<time_t>(e[i].mtime);
    struct tm tm;
    // A time that cannot be converted is shown as 16 blanks, the width of "YYYY-MM-DD HH:MM",
    // which keeps the names in their column.
    if (!localtime_r(&t, &tm) || strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm) == 0)
      snprintf(when, sizeof when, "%16s", "");
    // Owner and group by the header's names when it has them.
    const bool names = !run.o.numeric_owner;
    // The number stands in when --numeric-owner is given or the entry has no name.
    std::string user = names && e[i].uname ? e[i].uname : std::to_string(e[i].uid);
    std::string group = names && e[i].gname ? e[i].gname : std::to_string(e[i].gid);
    printf("%s %s/%s %8llu %s %s%s", mode, user.c_str(), group.c_str(), static_cast<unsigned long long>(e[i].size),
           when, e[i].name, dir_slash(e[i]));
    if (e[i].typeflag == '2') printf(" -> %s", e[i].linkname ? e[i].linkname : "");
    printf("\n");
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- Diff ---------------------------------------------------------------------

struct compare_ctx {
  // Opened and closed by do_diff. The sink only reads on from the current position, so the blocks
  // must arrive in file order.
  int fd;
  bool differ;
  std::vector<uint8_t> buf;
};

// Compares each archived block with the next bytes of the file on disk, in pieces of up to 8192: a
// block of 20000 is read as 8192, 8192 and 3616. It returns 0 even on a difference, so that
// do_diff can tell a mismatch, kept in differ, from a failure to read the archive.
int compare_sink(const uint8_t *p, size_t n, void *context) {
  auto *c = static_cast<compare_ctx *>(context);
  while (n && !c->differ) {
    size_t want = n > 8192 ? 8192 : n;
    c->buf.resize(want);
    ssize_t got = read(c->fd, c->buf.data(), want);
    // End of file and a read error both count as a difference. A short read is fine: only the
    // bytes received are compared, and the loop fetches the rest.
    if (got <= 0 || memcmp(c->buf.data(), p, static_cast<size_t>(got)) != 0) {
      c->differ = true;
      break;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// Checks each selected member from cheap to costly: existence, type, link target or size, time,
// and contents last. The first difference found is the one reported. A difference or an unreadable
// file gives status 1, and the remaining members are still checked.
int do_diff(run_t &run) {
  reader_box box;
  int rc = open_archive(run, box);
  if (rc) return rc;
  std::string base = run.o.dir.empty() ? "." : run.o.dir;
  selector sel(run.o);
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  for (uint32_t i = 0; i < count; i++) {
    if (morvek_intr_check()) {
      msg("interrupted\n");
      return 1;
    }
    if (!sel.select(e[i].name)) continue;
    std::string path = base + "/" + e[i].name;
    struct stat st;
    // lstat looks at a symbolic link itself, which is what a link member has to be compared with.
    if (lstat(path.c_str(), &st) != 0) {
      msg("%s: Warning: Cannot stat: %s\n", e[i].name, strerror(errno));
      run.status = 1;
      continue;
    }
    char type = e[i].typeflag;
    bool regular = type == '0' || type == '\0' || type == '7';
    bool differs = false;
    // Setting differs makes the later tests for this member skip themselves, so each member gets
    // at most one line.
    auto report = [&](const char *what) {
      printf("%s: %s\n", e[i].name, what);
      differs = true;
    };
    if ((type == '5' && !S_ISDIR(st.st_mode)) || (type == '2' && !S_ISLNK(st.st_mode)) ||
        (regular && !S_ISREG(st.st_mode))) {
      report("Type differs");
    } else if (type == '2') {
      char target[4096];
      // readlink does not add a terminating NUL, so the lengths are compared first and then
      // exactly that many bytes.
      ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      const char *want = e[i].linkname ? e[i].linkname : "";
      if (n < 0 || static_cast<size_t>(n) != strlen(want) || memcmp(target, want, static_cast<size_t>(n)) != 0)
        report("Symlink differs");
    } else if (regular && static_cast<uint64_t>(st.st_size) != e[i].size) {
      report("Size differs");
    }
    if (!differs && (regular || type == '2' || type == '5')) {
      // A difference of one second either way is accepted: a delta of 1 passes and a delta of 2 is
      // reported.
      int64_t delta = static_cast<int64_t>(st.st_mtime) - e[i].mtime;
      if (delta > 1 || delta < -1) report("Mod time differs");
    }
    if (!differs && regular) {
      // O_NOFOLLOW makes the open fail if the file has been replaced by a symbolic link since the
      // lstat above.
      compare_ctx c{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW), false, {}};
      if (c.fd < 0) {
        msg("%s: Warning: Cannot open: %s\n", e[i].name, strerror(errno));
        run.status = 1;
        continue;
      }
      int r = morvek_tar_entry_read(box.r, &e[i], compare_sink, &c);
      uint8_t extra;
      // The sink reads only as many bytes as the archive delivers, so a longer file would go
      // unnoticed without this one extra read.
      if (!c.differ && read(c.fd, &extra, 1) > 0) c.differ = true;  // the file grew
      close(c.fd);
      // When the archive itself could not be read, the comparison proves nothing, so that error is
      // reported in place of a difference.
      if (r) {
        msg("%s: %s\n", e[i].name, morvek_archive_strerror(r));
        run.status = 1;
        continue;
      }
      if (c.differ) report("Contents differ");
    }
    if (differs) {
      run.status = 1;
    } else if (run.o.verbose) {
      printf("%s\n", e[i].name);
    }
  }
  if (sel.none_matched()) return no_match();
  return run.status;
}

// ---- Create, append, update -----------------------------------------------------------

// Operand names lose their leading '/' and "../" parts, announced once.
std::string member_name(run_t &run, const std::string &operand) {
  // "/../etc/x" loses "/" and then "../", leaving "etc/x" with "/../" as the announced part. Only
  // the start is cleaned: "a/../b" is returned as it is, and so is "..a". Operands such as "/" and
  // ".." leave an empty name, which add_operand_member has to handle.
  size_t at = 0;
  for (;;) {
    if (at < operand.size() && operand[at] == '/') {
      at++;
    } else if (operand.compare(at, 3, "../") == 0) {
      at += 3;
    } else if (operand.compare(at, std::string::npos, "..") == 0) {
      at += 2;
    } else {
      break;
    }
  }
  if (at == 0) return operand;
  std::string lead = operand.substr(0, at);
  // Only the first stripped part is announced. Later operands are shortened silently, even if they
  // lose a different part.
  if (run.stripped_notice.empty()) {
    msg("removing leading '%s' from member names\n", lead.c_str());
    run.stripped_notice = lead;
  }
  return operand.substr(at);
}

struct add_ctx {
  run_t *run;
  morvek_tar_writer_t *w;
  const std::map<std::string, int64_t> *archived;  // update: name to newest mtime
};

// Tells whether update can leave a file out because the archive holds a copy at least as new.
// Equal times count as current. With no map (create and append), an unknown name or a failed lstat
// the answer is false, and the file goes on to be added.
bool is_current(const add_ctx &c, const std::string &name, const char *disk) {
  if (!c.archived) return false;
  std::string key = name;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  auto it = c.archived->find(key);
  if (it == c.archived->end()) return false;
  struct stat st;
  if (lstat(disk, &st) != 0) return false;
  return it->second >= static_cast<int64_t>(st.st_mtime);
}

// Called for each path found below a folder operand; 0 leaves it out. Folders are not tested for
// being current, since an unchanged folder time says nothing about newer files deeper down.
int walk_filter(const char *disk, const char *member, int is_dir, void *context) {
  auto *c = static_cast<add_ctx *>(context);
  if (excluded(c->run->o, member)) {
    if (c->run->o.verbose) fprintf(c->run->info, "%s (excluded)\n", member);
    return 0;
  }
  if (!is_dir && is_current(*c, member, disk)) return 0;
  return 1;
}

void walk_added(const char *member, void *context) {
  auto *c = static_cast<add_ctx *>(context);
  if (c->run->o.verbose) fprintf(c->run->info, "%s\n", member);
}

// Adds one operand and everything below it. A failure is reported and sets run.status, but returns
// normally, so the remaining operands are still added.
void add_operand_member(add_ctx &c, const std::string &operand) {
  run_t &run = *c.run;
  struct stat st;
  if (lstat(operand.c_str(), &st) != 0) {
    msg("%s: %s\n", operand.c_str(), strerror(errno));
    run.status = 1;
    return;
  }
  std::string name = member_name(run, operand);
  // An operand such as "/" has an empty member name, so the patterns are tried on the operand
  // itself.
  if (excluded(run.o, name.empty() ? operand : name)) return;
  // Keeps the archive from taking itself in. The check goes by device and inode, so it holds
  // whatever path leads to the file.
  if (morvek_tar_writer_is_own(c.w, st.st_dev, st.st_ino)) return;
  int rc = 0;
  bool added = true;
  if (S_ISDIR(st.st_mode)) {
    if (run.o.no_recursion) {
      rc = morvek_tar_writer_add_dir_from(c.w, name.empty() ? "." : name.c_str(), operand.c_str());
    } else {
      morvek_tar_walk_t walk{walk_filter, walk_added, &c, run.o.one_file_system};
      rc = morvek_tar_writer_add_tree_ex(c.w, operand.c_str(), name.c_str(), &walk);
      added = false;  // the walk names its members itself
    }
  } else if (is_current(c, name, operand.c_str())) {
    return;
  } else if (S_ISREG(st.st_mode)) {
    rc = morvek_tar_writer_add_file(c.w, name.c_str(), operand.c_str());
  } else if (S_ISLNK(st.st_mode)) {
    rc = morvek_tar_writer_add_symlink(c.w, name.c_str(), operand.c_str());
  } else {
    return;  // devices, pipes and sockets are not archived
  }
  if (rc) {
    msg("%s: %s\n", operand.c_str(), morvek_archive_strerror(rc == -EINTR ? -4 : rc));
    run.status = 1;
    return;
  }
  if (added && run.o.verbose) fprintf(run.info, "%s\n", name.c_str());
}

// "name:id" sets both; a number is the id and gets its name from the
// database (none when it has none); a name gets its id from the database, or
// keeps each file's own id (-1) when the database does not know it.
template <typename IdOf, typename NameOf>
void parse_owner(const std::string &text, int32_t *id, char *name, IdOf id_of, NameOf name_of) {
  // "build:1000" gives name build and id 1000 without a lookup. "1000" gives id 1000 and asks
  // name_of for the name; "build" keeps the name and asks id_of for the id.
  size_t colon = text.find(':');
  const bool number = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (colon != std::string::npos) {
    std::string digits = text.substr(colon + 1);
    *id = digits.empty() ? 0 : static_cast<int32_t>(strtol(digits.c_str(), nullptr, 10));
    // The name field must have room for 32 bytes: at most 31 characters are copied, plus the NUL.
    snprintf(name, 32, "%.31s", text.substr(0, colon).c_str());
  } else if (number) {
    *id = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
    name_of(*id, name, 32);
  } else {
    *id = id_of(text.c_str());
    snprintf(name, 32, "%.31s", text.c_str());
  }
}

// Moves the --owner, --group, --mode, --mtime and --numeric-owner settings into the writer. Both
// callers run it after opening the writer and before adding the first operand, so that every new
// member gets them.
void apply_overrides(const tar_opts_t &o, morvek_tar_writer_t *w) {
  w->over.numeric_owner = o.numeric_owner;
  if (o.owner_set) {
    w->over.owner_set = 1;
    parse_owner(
        o.owner, &w->over.uid, w->over.uname,
        [](const char *n) {
          uid_t u;
          return morvek_tar_user_id(n, &u) == 0 ? static_cast<int32_t>(u) : -1;
        },
        [](int32_t u, char *n, size_t cap) { morvek_tar_user_name(static_cast<uid_t>(u), n, cap); });
  }
  if (o.group_set) {
    w->over.group_set = 1;
    parse_owner(
        o.group, &w->over.gid, w->over.gname,
        [](const char *n) {
          gid_t g;
          return morvek_tar_group_id(n, &g) == 0 ? static_cast<int32_t>(g) : -1;
        },
        [](int32_t g, char *n, size_t cap) { morvek_tar_group_name(static_cast<gid_t>(g), n, cap); });
  }
  if (o.mode_set) {
    w->over.mode_set = 1;
    // Read in base 8, so "644" is stored as 420, the value of 0644.
    w->over.mode = static_cast<int32_t>(strtol(o.mode_text.c_str(), nullptr, 8));
  }
  if (o.mtime_set) {
    w->over.mtime_set = 1;
    const char *t = o.mtime_text.c_str();
    // The '@' is optional: "@1000" and "1000" both mean 1000 seconds.
    if (*t == '@') t++;
    w->over.mtime = strtoll(t, nullptr, 10);
  }
}

// -T names: lines (CR and LF removed) or, with --null, NUL-terminated names.
int read_files_from(run_t &run) {
  // The names are added after the command-line operands, in file order. Callers run this before
  // enter_dir, so a -T path is relative to the starting folder while the names in it are looked up
  // after -C.
  for (const std::string &path : run.o.files_from) {
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "re");
    if (!f) {
      msg("%s: %s\n", path.c_str(), strerror(errno));
      return 1;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getdelim(&line, &cap, run.o.null_names ? '\0' : '\n', f)) >= 0) {
      std::string s(line, static_cast<size_t>(n));
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '\0')) s.pop_back();
      if (!s.empty()) run.o.operands.push_back(s);
    }
    free(line);
    // Standard input, chosen with "-", is not opened here and so is not closed here.
    if (f != stdin) fclose(f);
  }
  return 0;
}

// Copies a finished temporary archive to standard output.
int copy_to_stdout(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) {
    msg("cannot reopen %s: %s\n", path.c_str(), strerror(errno));
    return 1;
  }
  std::vector<uint8_t> buf(65536);
  size_t n;
  int status = 0;
  while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
    if (fwrite(buf.data(), 1, n, stdout) != n) {
      morvek_applet_stdout_failed(errno);  // a reader that went away: SIGPIPE, no message
      msg("stdout: write error: %s\n", strerror(errno));
      status = 1;
      break;
    }
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart, so a
  // truncated copy is not taken for a full one.
  if (status == 0 && ferror(f)) {
    msg("%s: read error: %s\n", path.c_str(), strerror(errno));
    status = 1;
  }
  if (status == 0 && fflush(stdout) != 0) {
    morvek_applet_stdout_failed(errno);  // a reader that went away: SIGPIPE, no message
    msg("stdout: write error: %s\n", strerror(errno));
    status = 1;
  }
  fclose(f);
  return status;
}

// An absolute form of the archive path, taken before -C changes the folder.
int absolute_archive(std::string &path) {
  // With /work as the current folder and no out.tar there yet, "out.tar" becomes "/work/out.tar".
  // An absolute path that cannot be resolved is kept as it is.
  char buf[4096];
  if (morvek_sys_realpath(path.c_str(), buf) == 0) {
    path = buf;
  } else if (path[0] != '/') {
    if (!getcwd(buf, sizeof buf)) {
      msg("getcwd: %s\n", strerror(errno));
      return 1;
    }
    path = std::string(buf) + "/" + path;
  }
  if (path.size() > 4095) {
    msg("archive path too long\n");
    return 1;
  }
  return 0;
}

// Changes the folder of the whole process, so every relative path used afterwards is looked up
// there. That is why -T files are read, and the archive path made absolute, beforehand.
int enter_dir(const tar_opts_t &o) {
  if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) {
    msg("cannot chdir to %s: %s\n", o.dir.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

void add_operands(run_t &run, add_ctx &c) {
  for (const std::string &op : run.o.operands) {
    if (morvek_intr_check()) {
      msg("interrupted\n");
      run.status = 1;
      break;
    }
    add_operand_member(c, op);
  }
}

// The order of the steps matters: read the names, fix the target path, change folder, open the
// writer, set the overrides, add, close. Names and target must be settled before the folder
// changes, and overrides must be in place before the first member.
int do_create(run_t &run, int kind) {
  tar_opts_t &o = run.o;
  if (read_files_from(run)) return 1;
  // An empty -T list is an empty archive (build scripts archive such lists);
  // no names at all is a mistake.
  if (o.operands.empty() && o.files_from.empty()) {
    msg("refusing to create an empty archive (no operands)\n");
    return 2;
  }
  bool to_stdout = archive_is_stdio(o);
  temp_file out;
  std::string target = o.archive;
  // The writer works on a path, so an archive for standard output is first built in a temporary
  // file that out removes on every return. The descriptor is closed at once because the writer
  // opens the file by name.
  if (to_stdout) {
    run.info = stderr;
    int fd = make_temp(out.path);
    if (fd < 0) return 1;
    close(fd);
    target = out.path;
  } else if (!o.dir.empty() && absolute_archive(target)) {
    return 1;
  }
  if (enter_dir(o)) return 1;
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_open(&w, target.c_str(), kind);
  if (rc) {
    msg("cannot create archive: %s\n", morvek_archive_strerror(rc));
    return 1;
  }
  apply_overrides(o, &w);
  add_ctx c{&run, &w, nullptr};
  add_operands(run, c);
  // The close completes the archive and can fail on its own, so its result decides the status even
  // when every operand was added.
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    msg("finalize failed: %s\n", morvek_archive_strerror(rc));
    return 1;
  }
  // The copy starts only if every operand succeeded; otherwise nothing reaches standard output.
  if (to_stdout && run.status == 0) return copy_to_stdout(out.path);
  return run.status;
}

// Serves -r and -u. They differ only in the map of archived times, which is passed to is_current
// for an update and left null for an append.
int do_append(run_t &run, bool update) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    msg("-r/-u requires an archive file (not stdin)\n");
    return 2;
  }
  if (read_files_from(run)) return 1;
  std::map<std::string, int64_t> archived;
  if (update) {
    // The box lives in this inner block so that the reader is closed before the writer opens the
    // same file. The map keeps its own copies of the names.
    reader_box box;
    // A failed open is not reported here. The map stays empty, and the append below gives the
    // message if it cannot use the archive either.
    if (box.arena && morvek_tar_open(o.archive.c_str(), box.arena.get(), &box.r) == 0) {
      uint32_t count = 0;
      const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
      for (uint32_t i = 0; i < count; i++) {
        std::string key = e[i].name;
        while (key.size() > 1 && key.back() == '/') key.pop_back();
        auto it = archived.find(key);
        // An archive may hold several copies of a name, and the newest time counts: copies from
        // 100 and 250 leave 250. Keys lose their trailing slashes just as in is_current, or folder
        // names would not be found.
        if (it == archived.end() || it->second < e[i].mtime) archived[key] = e[i].mtime;
      }
    }
  }
  std::string target = o.archive;
  if (!o.dir.empty() && absolute_archive(target)) return 1;
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_append(&w, target.c_str());
  if (rc == MORVEK_ERR_ARCHIVE_UNSUPPORTED) {
    msg("cannot append to compressed archive %s\n", o.archive.c_str());
    return 1;
  }
  if (rc) {
    msg("%s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  if (enter_dir(o)) {
    // The writer is already open at this point, so it has to be closed before leaving.
    morvek_tar_writer_close(&w);
    return 1;
  }
  apply_overrides(o, &w);
  add_ctx c{&run, &w, update ? &archived : nullptr};
  add_operands(run, c);
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    msg("%s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  return run.status;
}

// End of an archive's last member (headers and data), from its entry list.
uint64_t members_end(const morvek_tar_entry_t *e, uint32_t count) {
  // An entry takes one 512-byte header plus its data rounded up to whole blocks. An offset of 1024
  // and a size of 700 give 1024 + 512 + 1024 = 2560. An empty list gives 0, so do_catenate copies
  // nothing.
  if (count == 0) return 0;
  const morvek_tar_entry_t &last = e[count - 1];
  return last.header_offset + 512 + (last.size + 511) / 512 * 512;
}

// Appends the operand archives as raw bytes, headers included, without unpacking their members.
// The copy stops at members_end, leaving out the zero blocks that end each operand, because a
// reader would stop at those and miss what follows.
int do_catenate(run_t &run) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    msg("-A requires an archive file (not stdin)\n");
    return 2;
  }
  if (o.operands.empty()) {
    msg("-A requires at least one tar file to append\n");
    return 2;
  }
  morvek_tar_writer_t w;
  int rc = morvek_tar_writer_append(&w, o.archive.c_str());
  if (rc == MORVEK_ERR_ARCHIVE_UNSUPPORTED) {
    msg("cannot append to compressed archive %s\n", o.archive.c_str());
    return 1;
  }
  if (rc) {
    msg("%s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  for (const std::string &op : o.operands) {
    // The operand's members end where its scan says, not at the first zero
    // block: a member's data may hold zero blocks.
    reader_box box;
    rc = box.arena ? morvek_tar_open(op.c_str(), box.arena.get(), &box.r) : -ENOMEM;
    // Raw copying makes sense only for plain archives, so a compressed operand is refused even
    // though the reader can open it.
    if (rc == 0 && morvek_tar_kind(box.r) != MORVEK_TAR_COMPRESS_NONE) rc = MORVEK_ERR_ARCHIVE_UNSUPPORTED;
    if (rc) {
      msg("%s: %s\n", op.c_str(), morvek_archive_strerror(rc));
      // An operand that cannot be read is skipped and the others are still appended. A failed
      // write further down ends the loop instead, since the output is at fault.
      run.status = 1;
      continue;
    }
    uint32_t count = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
    uint64_t end = members_end(e, count);
    FILE *f = fopen(op.c_str(), "rbe");
    bool ok = f != nullptr;
    std::vector<uint8_t> buf(8192);
    for (uint64_t done = 0; ok && done < end;) {
      // Limits the last read to what is left, so nothing beyond the members is copied: an end of
      // 20480 is read as 8192, 8192 and 4096.
      size_t want = end - done > buf.size() ? buf.size() : static_cast<size_t>(end - done);
      size_t n = fread(buf.data(), 1, want, f);
      if (n == 0) {
        // Data cut short at the end: pad, as readers of the original would see zeros.
        memset(buf.data(), 0, want);
        n = want;
      }
      ok = fwrite(buf.data(), 1, n, w.stream) == n;
      // These writes go straight to the stream and bypass the writer's own functions, so its byte
      // count has to be kept in step by hand.
      w.bytes_written += static_cast<int64_t>(n);
      done += n;
    }
    if (f) fclose(f);
    if (!ok) {
      msg("write error appending %s\n", op.c_str());
      run.status = 1;
      break;
    }
    if (o.verbose) printf("%s\n", op.c_str());
  }
  rc = morvek_tar_writer_close(&w);
  if (rc) {
    msg("%s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  return run.status;
}

// Copies len bytes starting at offset from to the current end of out. pread does not move the
// position of in, so do_delete can mix these copies with its own header reads. On false, errno
// holds the cause.
bool pcopy(int in, int out, uint64_t from, uint64_t len) {
  std::vector<uint8_t> buf(65536);
  while (len) {
    size_t want = len > buf.size() ? buf.size() : static_cast<size_t>(len);
    ssize_t n = pread(in, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      memset(buf.data(), 0, want);  // data cut short: zeros, as the reader sees them
      n = static_cast<ssize_t>(want);
    }
    if (!write_fully(out, buf.data(), static_cast<size_t>(n))) return false;
    from += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

// Writes a new archive without the named members into a temporary file and puts it in place of the
// old one as the last step. Every failure before that leaves the archive as it was.
int do_delete(run_t &run, int kind) {
  tar_opts_t &o = run.o;
  if (archive_is_stdio(o)) {
    msg("--delete requires an archive file (not stdin)\n");
    return 2;
  }
  if (kind != MORVEK_TAR_COMPRESS_NONE) {
    msg("--delete is not supported on compressed archives\n");
    return 1;
  }
  reader_box box;
  int rc = box.arena ? morvek_tar_open(o.archive.c_str(), box.arena.get(), &box.r) : -ENOMEM;
  if (rc) {
    msg("%s: %s\n", o.archive.c_str(), morvek_archive_strerror(rc));
    return 1;
  }
  // The first check goes by the options and the file name. This one uses what the reader found in
  // the data, and so catches a compressed archive with a plain name.
  if (morvek_tar_kind(box.r) != MORVEK_TAR_COMPRESS_NONE) {
    msg("--delete is not supported on compressed archives\n");
    return 1;
  }
  int in = open(o.archive.c_str(), O_RDONLY | O_CLOEXEC);
  // The size and times are not needed; the mode is, so that the new file gets the permissions of
  // the old one.
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) {
    msg("%s: %s\n", o.archive.c_str(), strerror(errno));
    if (in >= 0) close(in);
    return 1;
  }
  morvek_applet_temp_t temp;
  rc = morvek_applet_temp_create(o.archive, MORVEK_APPLET_TEMP_PID, &temp);
  if (rc) {
    msg("cannot create temp %s: %s\n", temp.path.empty() ? o.archive.c_str() : temp.path.c_str(), strerror(-rc));
    close(in);
    return 1;
  }
  int out = temp.fd;
  // Each member owns the span from the end of the one before: its pax and
  // long-name headers go with it.
  uint32_t count = 0;
  const morvek_tar_entry_t *e = morvek_tar_list(box.r, &count);
  bool ok = true;
  // If the first member's header is at 1024 after its extra headers and it holds 10 bytes, its
  // span is 0 to 2048 and the next one starts at 2048.
  uint64_t span_start = 0;
  for (uint32_t i = 0; i < count && ok; i++) {
    uint64_t end = e[i].header_offset + 512 + (e[i].size + 511) / 512 * 512;
    bool drop = false;
    for (const std::string &op : o.operands)
      if (operand_selects(op, e[i].name)) drop = true;
    if (drop) {
      if (o.verbose) printf("Deleting %s\n", e[i].name);
      // Global pax headers in the span describe the whole archive: they stay.
      for (uint64_t at = span_start; ok && at < e[i].header_offset;) {
        uint8_t h[512];
        // The scan steps through the extra headers that come before the dropped member's own
        // header. It ends early if a full header cannot be read or its size field does not parse.
        if (pread(in, h, sizeof h, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof h)) break;
        int64_t size = 0;
        if (morvek_tar_parse_number(h + 124, 12, 0, &size) != 0) break;
        // One header plus the data in whole blocks: a size of 30 gives 512 + 512 = 1024. In a tar
        // header the size is the 12-byte field at offset 124 and the type is the byte at 156,
        // where 'g' marks a global pax header.
        uint64_t len = 512 + (static_cast<uint64_t>(size) + 511) / 512 * 512;
        if (h[156] == 'g') ok = pcopy(in, out, at, len);
        at += len;
      }
    } else {
      // A kept member is copied byte for byte with its extra headers, so nothing in it is
      // rewritten.
      ok = pcopy(in, out, span_start, end - span_start);
    }
    // Moves on for dropped members too; otherwise the next kept member would bring the dropped
    // bytes back.
    span_start = end;
  }
  // Two 512-byte zero blocks mark the end of a tar archive. The spans stop at the last member, so
  // the marker has to be written anew.
  static const uint8_t zeros[1024] = {0};
  if (ok) ok = write_fully(out, zeros, sizeof zeros);
  // Saved before close, which may change errno.
  int err = ok ? 0 : errno;
  close(in);
  if (ok) {
    int c = morvek_applet_temp_close(&temp, st.st_mode & 07777, true);
    if (c) {
      ok = false;
      err = -c;
    }
  }
  if (!ok) {
    msg("%s: %s\n", o.archive.c_str(), strerror(err ? err : EIO));
    // Removes the unfinished file, so a failed run leaves neither a changed archive nor a
    // leftover.
    morvek_applet_temp_discard(&temp);
    return 1;
  }
  rc = morvek_applet_temp_commit(&temp, o.archive.c_str());
  if (rc) {
    msg("cannot replace %s: %s\n", o.archive.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&temp);
    return 1;
  }
  return 0;
}

// Version and help come before the mode check, so both work without a mode, and version wins if
// both are given. Parsing errors still come first.
int run_tar(int argc, char **argv) {
  run_t run;
  int rc = parse(run.o, argc, argv);
  if (rc != kGoOn) return rc;
  if (run.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (run.o.help) {
    morvek_cli_print_subcommand_help(stdout, nullptr, "tar");
    return 0;
  }
  if (run.o.mode == MODE_NONE) {
    msg("you must specify one of -c, -x, -t, -d, -r, -A, -u or --delete\n"
            "Try `morvek tar --help' for more information.\n");
    return 2;
  }
  int kind = 0;
  rc = compression_kind(run.o, &kind);
  if (rc != kGoOn) return rc;
  switch (run.o.mode) {
    case MODE_CREATE: return do_create(run, kind);
    case MODE_EXTRACT: return do_extract(run);
    case MODE_LIST: return do_list(run);
    case MODE_DIFF: return do_diff(run);
    case MODE_APPEND: return do_append(run, false);
    case MODE_UPDATE: return do_append(run, true);
    case MODE_CATENATE: return do_catenate(run);
    // Only MODE_DELETE gets here, since MODE_NONE was refused above.
    default: return do_delete(run, kind);
  }
}

}  // namespace

int morvek_tar_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  morvek_applet_ignore_file_size_limit();  // past a size limit a write fails; the error path cleans up
  (void)opts;
  // -1 is not an exit status of tar; it tells the caller that the arguments of this call were
  // unusable.
  if (!argv || word_index < 0 || word_index >= argc) return -1;
  // The strings and vectors used throughout throw when memory runs out. Unwinding to this point
  // runs the destructors of temp_file and reader_box, so temporary files are removed before the
  // message.
  try {
    // Shifts the arguments so that argv[0] is the applet's own word, as parse expects.
    return run_tar(argc - word_index, argv + word_index);
  } catch (const std::bad_alloc &) {
    msg("out of memory\n");
    return 1;
  }
}
